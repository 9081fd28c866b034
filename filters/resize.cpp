/* Scales pictures and converts colour spaces through libswscale. */
#include "filters/filters.h"

#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/base.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#define NAME "resize"
// Needs a label named fail in the function that uses it. The do/while form keeps the macro a
// single statement, so it can follow an if without braces.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( NAME, QENC_LOG_ERROR, __VA_ARGS__ ); goto fail; } } while( 0 )

// Three ints leave no padding, so check_resizer can compare two of these with memcmp. pix_fmt
// holds a libavutil number, not a front-end colour space.
typedef struct
{
    int width;
    int height;
    int pix_fmt;
} frame_prop_t;

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;

    // The single output picture, overwritten by each conversion; it is allocated on the first real
    // need and kept until the filter is freed.
    cli_pic_t buffer;
    int buffer_allocated;
    int dst_csp;
    // Stays null as long as the input already has the output's size and format; pictures then pass
    // through unscaled.
    struct SwsContext *ctx;
    int ctx_flags;
    int pre_swap_chroma;   /* input is yv12 */
    int post_swap_chroma;  /* output is yv12 */
    int variable_input;    /* input may change size or format between pictures */
    int working;           /* a picture has been converted */
    frame_prop_t dst;      /* output properties */
    frame_prop_t scale;    /* input properties the context was built for */
} resizer_hnd_t;

static void resize_help( int longhelp )
{
    printf( "      " NAME ":[width,height][,sar][,fittobox][,csp][,method]\n" );
    if( !longhelp )
        return;
    printf( "            resizes frames based on the given criteria:\n"
            "            - resolution only: resizes and adapts sar to avoid stretching\n"
            "            - sar only: sets the sar and resizes to avoid stretching\n"
            "            - resolution and sar: resizes to given resolution and sets the sar\n"
            "            - fittobox: resizes the video based on the desired contraints\n"
            "               - width, height, both\n"
            "            - fittobox and sar: same as above except with specified sar\n"
            "            - csp: convert to the given csp. syntax: [name][:depth]\n"
            "               - valid csp names [keep current]: " );
    for( int i = CLI_CSP_NONE + 1; i < CLI_CSP_MAX; i++ )
        printf( "%s%s", cli_csps[i].name, i < CLI_CSP_MAX - 1 ? ", " : "" );
    printf( "\n"
            "               - depth: 8 or 16 bits per pixel [keep current]\n"
            "            note: not all depths are supported by all csps.\n"
            "            - method: use resizer method [\"bicubic\"]\n"
            "               - fastbilinear, bilinear, bicubic, experimental, point,\n"
            "               - area, bicublin, gauss, sinc, lanczos, spline\n" );
}

static int convert_method_to_flag( const char *name )
{
    static const struct { const char *name; int flag; } methods[] =
    {
        { "fastbilinear", SWS_FAST_BILINEAR },
        { "bilinear",     SWS_BILINEAR },
        { "bicubic",      SWS_BICUBIC },
        { "experimental", SWS_X },
        { "point",        SWS_POINT },
        { "area",         SWS_AREA },
        { "bicublin",     SWS_BICUBLIN },
        { "guass",        SWS_GAUSS },
        { "sinc",         SWS_SINC },
        { "lanczos",      SWS_LANCZOS },
        { "spline",       SWS_SPLINE },
    };
    // Bicubic is the answer for a null name and for one that matches no table entry; no error is
    // raised.
    int flag = SWS_BICUBIC;
    if( name )
        for( size_t i = 0; i < sizeof(methods) / sizeof(methods[0]); i++ )
            if( !strcasecmp( name, methods[i].name ) )
                flag = methods[i].flag;
    return flag;
}

/* Pixel formats are looked up by name: their numbers are those of the
 * libavutil the program runs with. */
static int pix_fmt_by_name( const char *name )
{
    return name ? (int)av_get_pix_fmt( name ) : (int)AV_PIX_FMT_NONE;
}

static int resize_csp_to_pix_fmt( int csp )
{
    // With CLI_CSP_OTHER set, the masked bits already are the libavutil format number and need no
    // lookup.
    if( csp & CLI_CSP_OTHER )
        return csp & CLI_CSP_MASK;
    int high = csp & CLI_CSP_HIGH_DEPTH;
    const char *name = NULL;
    // A null name marks a depth for which the layout has no format here, and becomes
    // AV_PIX_FMT_NONE at the end. YV12 shares its format with I420; the plane swaps in
    // resize_get_frame make up for the difference in chroma order.
    switch( csp & CLI_CSP_MASK )
    {
        case CLI_CSP_I420:
        case CLI_CSP_YV12: name = high ? "yuv420p16le" : "yuv420p"; break;
        case CLI_CSP_NV12: name = high ? NULL : "nv12"; break;
        case CLI_CSP_I422: name = high ? "yuv422p16le" : "yuv422p"; break;
        case CLI_CSP_I444: name = high ? "yuv444p16le" : "yuv444p"; break;
        case CLI_CSP_BGR:  name = high ? NULL : "bgr24"; break;
        case CLI_CSP_BGRA: name = high ? NULL : "bgra"; break;
        case CLI_CSP_RGB:  name = high ? "rgb48le" : "rgb24"; break;
        default: break;
    }
    return pix_fmt_by_name( name );
}

static const char *pix_fmt_name( int pix_fmt )
{
    const char *name = av_get_pix_fmt_name( (enum AVPixelFormat)pix_fmt );
    // Gives the log calls a printable string even for AV_PIX_FMT_NONE.
    return name ? name : "none";
}

/* The closest front-end colour space of a Libav pixel format. */
static int pick_closest_supported_csp( int pix_fmt, int width, int height )
{
    // Both byte orders of a 16-bit format map to one colour space, which resize_csp_to_pix_fmt
    // turns into the little-endian format, so a big-endian input is converted by the scaler.
    static const struct { const char *name; int csp; } map[] =
    {
        { "yuyv422", CLI_CSP_I422 }, { "uyvy422", CLI_CSP_I422 }, { "yuv422p", CLI_CSP_I422 },
        { "rgb24", CLI_CSP_RGB }, { "rgb565be", CLI_CSP_RGB }, { "rgb565le", CLI_CSP_RGB },
        { "rgb555be", CLI_CSP_RGB }, { "rgb555le", CLI_CSP_RGB },
        { "bgr24", CLI_CSP_BGR }, { "bgr565be", CLI_CSP_BGR }, { "bgr565le", CLI_CSP_BGR },
        { "bgr555be", CLI_CSP_BGR }, { "bgr555le", CLI_CSP_BGR },
        { "yuv444p", CLI_CSP_I444 },
        { "nv12", CLI_CSP_NV12 }, { "nv21", CLI_CSP_NV12 },
        { "argb", CLI_CSP_BGRA }, { "rgba", CLI_CSP_BGRA }, { "abgr", CLI_CSP_BGRA }, { "bgra", CLI_CSP_BGRA },
        { "rgb48be", CLI_CSP_RGB | CLI_CSP_HIGH_DEPTH }, { "rgb48le", CLI_CSP_RGB | CLI_CSP_HIGH_DEPTH },
        { "yuv420p16le", CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH }, { "yuv420p16be", CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH },
        { "yuv422p16le", CLI_CSP_I422 | CLI_CSP_HIGH_DEPTH }, { "yuv422p16be", CLI_CSP_I422 | CLI_CSP_HIGH_DEPTH },
        { "yuv444p16le", CLI_CSP_I444 | CLI_CSP_HIGH_DEPTH }, { "yuv444p16be", CLI_CSP_I444 | CLI_CSP_HIGH_DEPTH },
    };
    const char *name = av_get_pix_fmt_name( (enum AVPixelFormat)pix_fmt );
    if( name )
        for( size_t i = 0; i < sizeof(map) / sizeof(map[0]); i++ )
            if( !strcmp( name, map[i].name ) )
                return map[i].csp;
    /* 4:2:0 cannot carry an odd size. */
    if( width & 1 )
        return CLI_CSP_I444;
    // 4:2:2 halves the chroma only horizontally, so an odd height is fine once the width is known
    // to be even. An unlisted format of 1279x720 becomes I444, 1280x719 becomes I422 and 1280x720
    // becomes I420.
    if( height & 1 )
        return CLI_CSP_I422;
    return CLI_CSP_I420;
}

/* Nearest integer, halves away from zero, clamped to the int range. */
static int round_to_int( long double v )
{
    v = roundl( v );
    if( v > INT_MAX )
        return INT_MAX;
    if( v < INT_MIN )
        return INT_MIN;
    return (int)v;
}

// Turns the options into h->dst_csp, h->dst.width, h->dst.height and the new sar in info. Expects
// h->dst_csp to hold the input colour space already, and optlist to keep its order, because the
// keys are picked by index. The colour space is settled first since its mod_width and mod_height
// steer the rounding of sizes further down. Returns -1 when an option is refused.
static int handle_opts( const char * const *optlist, char **opts, cli_video_info_t *info, resizer_hnd_t *h )
{
    uint32_t out_sar_w, out_sar_h;

    char *str_width  = filters_get_option( optlist[0], opts );
    char *str_height = filters_get_option( optlist[1], opts );
    char *str_sar    = filters_get_option( optlist[2], opts );
    char *fittobox   = filters_get_option( optlist[3], opts );
    char *str_csp    = filters_get_option( optlist[4], opts );
    int width        = filters_option_to_int( str_width, -1 );
    int height       = filters_option_to_int( str_height, -1 );

    int csp_only = 0;
    uint32_t in_sar_w = info->sar_width;
    uint32_t in_sar_h = info->sar_height;

    if( str_csp )
    {
        /* Colour space with an optional depth after ':'. */
        char *copy = strdup( str_csp );
        if( !copy )
            return -1;
        int depth = ( info->csp & CLI_CSP_HIGH_DEPTH ) ? 16 : 8;
        char *colon = strchr( copy, ':' );
        if( colon )
        {
            *colon = 0;
            // Text that is not a number turns into -1 and is refused by the same test as a wrong
            // depth.
            depth = filters_option_to_int( colon + 1, -1 );
            if( depth != 8 && depth != 16 )
            {
                cli_log( NAME, QENC_LOG_ERROR, "unsupported bit depth %d\n", depth );
                free( copy );
                return -1;
            }
        }
        // An empty name keeps the current layout, so ":16" changes the depth alone. The mask also
        // drops the flip flag, which resize_init puts back.
        int csp = info->csp & CLI_CSP_MASK;
        if( *copy )
        {
            csp = cli_csp_from_name( copy );
            if( !csp )
            {
                cli_log( NAME, QENC_LOG_ERROR, "unsupported colorspace `%s'\n", copy );
                free( copy );
                return -1;
            }
        }
        free( copy );
        h->dst_csp = csp | ( depth == 16 ? CLI_CSP_HIGH_DEPTH : 0 );
    }

    const cli_csp_t *csp = cli_get_csp( h->dst_csp );
    int mod_w = csp ? csp->mod_width : 1;
    int mod_h = csp ? csp->mod_height : 1;

    // An unknown input sar is treated as square pixels, which also keeps zeros out of the ratios
    // below.
    if( !in_sar_w || !in_sar_h )
        in_sar_w = in_sar_h = 1;
    if( str_sar )
    {
        // Both 4:3 and 4/3 are accepted; the second scan overwrites whatever the first one stored.
        if( sscanf( str_sar, "%u:%u", &out_sar_w, &out_sar_h ) != 2 &&
            sscanf( str_sar, "%u/%u", &out_sar_w, &out_sar_h ) != 2 )
        {
            cli_log( NAME, QENC_LOG_ERROR, "invalid sar `%s'\n", str_sar );
            return -1;
        }
        if( !out_sar_w || !out_sar_h )
        {
            /* A zero term would divide by zero below. */
            cli_log( NAME, QENC_LOG_ERROR, "invalid sar `%s'\n", str_sar );
            return -1;
        }
    }
    else
        out_sar_w = out_sar_h = 1;

    // Without a sar option the fitted picture gets square pixels, because out_sar_w and out_sar_h
    // are 1 here.
    if( fittobox )
    {
        if( !strcasecmp( fittobox, "both" ) )
        {
            if( width <= 0 || height <= 0 )
            {
                cli_log( NAME, QENC_LOG_ERROR, "invalid box resolution %sx%s\n",
                         str_width ? str_width : "<unset>", str_height ? str_height : "<unset>" );
                return -1;
            }
        }
        else if( !strcasecmp( fittobox, "width" ) )
        {
            if( width <= 0 )
            {
                cli_log( NAME, QENC_LOG_ERROR, "invalid box width `%s'\n", str_width ? str_width : "<unset>" );
                return -1;
            }
            // INT_MAX stands for a side without a bound; the fit below replaces it with a real
            // size.
            height = INT_MAX;
        }
        else if( !strcasecmp( fittobox, "height" ) )
        {
            if( height <= 0 )
            {
                cli_log( NAME, QENC_LOG_ERROR, "invalid box height `%s'\n", str_height ? str_height : "<unset>" );
                return -1;
            }
            width = INT_MAX;
        }
        else
        {
            cli_log( NAME, QENC_LOG_ERROR, "invalid fittobox mode `%s'\n", fittobox );
            return -1;
        }

        /* Keep the box a multiple of what the colour space needs. */
        width -= width % mod_w;
        height -= height % mod_h;
        // Rounding down can empty a small box: a width of 1 with mod_w 2 becomes 0.
        if( width <= 0 || height <= 0 )
        {
            cli_log( NAME, QENC_LOG_ERROR, "invalid box resolution %sx%s\n",
                     str_width ? str_width : "<unset>", str_height ? str_height : "<unset>" );
            return -1;
        }

        /* The largest picture of the output sar inside the box. */
        long double a = (long double)out_sar_w * info->height * in_sar_h;
        long double b = (long double)out_sar_h * info->width * in_sar_w;
        // The output display shape is width to height as b is to a, and the cross product tells
        // which side of the box is too long. A 1920x1080 source with square pixels in a 1280x1280
        // box has a = 1080 and b = 1920; 1080*1280 is below 1920*1280, so the width stays and with
        // mod_h 2 the height becomes 2 * round(1080*1280 / (1920*2)) = 720.
        if( a * width > b * height )
            width = QENC_MIN( width, mod_w * round_to_int( b * height / ( a * mod_w ) ) );
        else
            height = QENC_MIN( height, mod_h * round_to_int( a * width / ( b * mod_h ) ) );
        info->sar_width = out_sar_w;
        info->sar_height = out_sar_h;
    }
    else if( str_width || str_height )
    {
        // Both sides are required in this mode; one left out is -1 and ends here.
        if( width <= 0 || height <= 0 )
        {
            cli_log( NAME, QENC_LOG_ERROR, "invalid resolution %sx%s\n",
                     str_width ? str_width : "<unset>", str_height ? str_height : "<unset>" );
            return -1;
        }
        if( !str_sar )
        {
            /* Keep the display aspect ratio. */
            uint64_t num = (uint64_t)in_sar_w * height * info->width;
            // Going from 1920x1080 with square pixels to 1280x1080 gives 2073600/1382400, reduced
            // to 3:2, and 1280 * 3/2 shows the same 1920 wide picture.
            uint64_t den = (uint64_t)in_sar_h * width * info->height;
            qenc_reduce_fraction64( &num, &den );
            // The sar fields take 32 bits. Halving both terms together keeps the ratio nearly the
            // same while bringing them into range.
            while( num > UINT32_MAX || den > UINT32_MAX )
            {
                num >>= 1;
                den >>= 1;
            }
            // The shifts can bring a small term down to 0, which would make the sar invalid, hence
            // the lower bound of 1.
            out_sar_w = (uint32_t)QENC_MAX( num, 1 );
            out_sar_h = (uint32_t)QENC_MAX( den, 1 );
            uint64_t n2 = out_sar_w, d2 = out_sar_h;
            // Shifting drops low bits and can leave a new common factor, so the pair is reduced
            // once more.
            qenc_reduce_fraction64( &n2, &d2 );
            out_sar_w = (uint32_t)n2;
            out_sar_h = (uint32_t)d2;
        }
        info->sar_width = out_sar_w;
        info->sar_height = out_sar_h;
    }
    else
    {
        csp_only = 1;
        if( str_sar )
        {
            /* Change the size so that the display aspect ratio stays. */
            uint64_t k = (uint64_t)in_sar_h * out_sar_w;
            uint64_t l = (uint64_t)in_sar_w * out_sar_h;
            // Only one side is shrunk, so the picture is not enlarged apart from rounding. For
            // 1920x1080, input sar 1:1 and output sar 2:1, k is 2 and l is 1, and with mod_w 2 the
            // width becomes 2 * round(1920 / 4) = 960. With output sar 1:2 the height is halved to
            // 540 instead.
            if( k > l )
                width = mod_w * round_to_int( (long double)l * info->width / ( (long double)k * mod_w ) );
            else
                height = mod_h * round_to_int( (long double)k * info->height / ( (long double)l * mod_h ) );
            info->sar_width = out_sar_w;
            info->sar_height = out_sar_h;
            csp_only = 0;
        }
    }

    if( csp_only )
    {
        width = info->width;
        height = info->height;
    }
    else
    {
        // After a sar-only request the side that was not computed is still -1 and takes the input
        // size.
        if( width <= 0 )
            width = info->width;
        if( height <= 0 )
            height = info->height;
    }
    // Catches a fit that rounded down to 0 and a side that stayed at, or was clamped to, INT_MAX.
    if( width == INT_MAX || height == INT_MAX || width <= 0 || height <= 0 )
    {
        cli_log( NAME, QENC_LOG_ERROR, "invalid resolution %dx%d\n", width, height );
        return -1;
    }
    h->dst.width = width;
    h->dst.height = height;
    return 0;
}

// Brings the scaler in line with the properties of one input picture. Does nothing while they
// equal h->scale, so it is cheap to call for every picture; otherwise it creates what is missing
// and initialises the context for the new input. resize_init calls it once for a fixed input,
// resize_get_frame calls it per picture for a variable one.
static int check_resizer( resizer_hnd_t *h, cli_pic_t *in )
{
    frame_prop_t input_prop = { in->img.width, in->img.height, resize_csp_to_pix_fmt( in->img.csp ) };
    // resize_init sets h->scale to the output properties, so an input that already matches them
    // returns here and no context is ever built for it.
    if( !memcmp( &input_prop, &h->scale, sizeof(frame_prop_t) ) )
        return 0;
    // The first set-up is no change of the stream and stays silent. working covers the case where
    // earlier pictures passed through without a context.
    if( h->ctx || h->working )
        cli_log( NAME, QENC_LOG_WARNING, "stream properties changed at pts %" PRId64 "\n", in->pts );
    h->scale = input_prop;
    if( !h->buffer_allocated )
    {
        /* swscale writes whole vectors: on narrow pictures past the end of
         * a row and of the plane.  Rows of a multiple of 64 samples and two
         * rows more keep those writes inside the buffer. */
        if( cli_pic_alloc( &h->buffer, h->dst_csp, ( h->dst.width + 63 ) & ~63, h->dst.height + 2 ) )
            return -1;
        // The allocation was rounded up, for example from 1270 to 1280 samples. Consumers must see
        // the real size, while the strides keep describing the wider rows.
        h->buffer.img.width = h->dst.width;
        h->buffer.img.height = h->dst.height;
        h->buffer_allocated = 1;
    }
    if( !h->ctx )
    {
        h->ctx = sws_alloc_context();
        if( !h->ctx )
        {
            cli_log( NAME, QENC_LOG_ERROR, "swscale init failed\n" );
            return -1;
        }
        // The output side is set only when the context is created, since h->dst no longer changes
        // after resize_init; the source side below is set again on each change.
        av_opt_set_int( h->ctx, "sws_flags", h->ctx_flags, 0 );
        av_opt_set_int( h->ctx, "dstw", h->dst.width, 0 );
        av_opt_set_int( h->ctx, "dsth", h->dst.height, 0 );
        av_opt_set_int( h->ctx, "dst_format", h->dst.pix_fmt, 0 );
        av_opt_set_int( h->ctx, "dst_range", 0, 0 );
    }
    av_opt_set_int( h->ctx, "srcw", h->scale.width, 0 );
    av_opt_set_int( h->ctx, "srch", h->scale.height, 0 );
    av_opt_set_int( h->ctx, "src_format", h->scale.pix_fmt, 0 );
    av_opt_set_int( h->ctx, "src_range", 0, 0 );
    // Both ranges are 0, the limited range, and both sides use the default coefficients.
    // Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point, for contrast and saturation
    // leave the levels unaltered.
    sws_setColorspaceDetails( h->ctx, sws_getCoefficients( SWS_CS_DEFAULT ), 0,
                              sws_getCoefficients( SWS_CS_DEFAULT ), 0, 0, 1 << 16, 1 << 16 );
    if( sws_init_context( h->ctx, NULL, NULL ) < 0 )
    {
        cli_log( NAME, QENC_LOG_ERROR, "swscale init failed\n" );
        return -1;
    }
    return 0;
}

// Also serves the failure path of resize_init, where the context or the buffer may not exist yet.
// The previous filter is not touched here.
static void resize_free_state( resizer_hnd_t *h )
{
    if( h->ctx )
        sws_freeContext( h->ctx );
    if( h->buffer_allocated )
        cli_pic_clean( &h->buffer );
    free( h );
}

// Runs in three ways: with "normcsp" it turns a raw libavutil format into a front-end colour
// space, with no option text it matches the stream to param, and with other text it follows the
// user's options. The first two return 0 without inserting anything when there is nothing to
// convert. handle and filter are replaced only at the very end, so a failure leaves the chain as
// it was.
static int resize_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    static const char * const optlist[] = { "width", "height", "sar", "fittobox", "csp", "method", NULL };
    char **opts = NULL;
    resizer_hnd_t *h = NULL;
    int input_fmt, output_fmt;
    int input_depth = ( info->csp & CLI_CSP_HIGH_DEPTH ) ? 16 : 8;
    int output_depth;

    /* Which of the three uses this is. */
    int normcsp = opt_string && !strcmp( opt_string, "normcsp" );
    if( normcsp )
    {
        if( !( info->csp & CLI_CSP_OTHER ) )
            return 0;
    }
    else if( !opt_string )
    {
        if( param->i_width == info->width && param->i_height == info->height && param->i_csp == info->csp )
            return 0;
    }

    h = (resizer_hnd_t *)calloc( 1, sizeof(resizer_hnd_t) );
    if( !h )
        return -1;

    if( normcsp )
    {
        // Properties may differ from picture to picture here, so the scaler is not set up until
        // the first picture arrives, and trouble in setting it up shows in resize_get_frame.
        h->variable_input = 1;
        h->dst_csp = pick_closest_supported_csp( info->csp & CLI_CSP_MASK, info->width, info->height );
        h->dst.width = info->width;
        h->dst.height = info->height;
    }
    else if( !opt_string )
    {
        h->dst_csp = param->i_csp;
        h->dst.width = param->i_width;
        h->dst.height = param->i_height;
    }
    else
    {
        opts = filters_split_options( opt_string, optlist );
        if( !opts )
            goto fail_quiet;
        // The input values serve as defaults; handle_opts overrides the colour space only when one
        // is named.
        h->dst_csp = info->csp;
        h->dst.width = info->width;
        h->dst.height = info->height;
        if( handle_opts( optlist, opts, info, h ) )
            goto fail_quiet;
    }

    h->ctx_flags = convert_method_to_flag( opts ? filters_get_option( optlist[5], opts ) : NULL );
    // The fast method keeps its bare flag; the others add full chroma interpolation and accurate
    // rounding, trading speed for precision.
    if( h->ctx_flags != SWS_FAST_BILINEAR )
        h->ctx_flags |= SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    h->dst.pix_fmt = resize_csp_to_pix_fmt( h->dst_csp );
    // Marks the input as equal to the output until check_resizer finds otherwise; without this a
    // matching input would get a needless context.
    h->scale = h->dst;
    h->pre_swap_chroma = ( info->csp & CLI_CSP_MASK ) == CLI_CSP_YV12;
    h->post_swap_chroma = ( h->dst_csp & CLI_CSP_MASK ) == CLI_CSP_YV12;

    input_fmt = resize_csp_to_pix_fmt( info->csp );
    output_fmt = h->dst.pix_fmt;
    output_depth = ( h->dst_csp & CLI_CSP_HIGH_DEPTH ) ? 16 : 8;
    {
        // The inner block limits the scope of its variables, because C++ does not let the earlier
        // gotos jump past their initialisation to the labels. Flipping the depth bit tells a
        // layout that merely lacks this depth from one that is unknown: NV12 at 16 bits has no
        // format, but at 8 bits it has.
        int input_other = resize_csp_to_pix_fmt( info->csp ^ CLI_CSP_HIGH_DEPTH );
        FAIL_IF_ERROR( input_fmt == AV_PIX_FMT_NONE && input_other != AV_PIX_FMT_NONE && !( info->csp & CLI_CSP_OTHER ),
                       "input colorspace %s with bit depth %d is not supported\n", pix_fmt_name( input_other ), input_depth );
        FAIL_IF_ERROR( !sws_isSupportedInput( (enum AVPixelFormat)input_fmt ), "input colorspace %s is not supported\n", pix_fmt_name( input_fmt ) );
        int output_other = resize_csp_to_pix_fmt( h->dst_csp ^ CLI_CSP_HIGH_DEPTH );
        FAIL_IF_ERROR( output_fmt == AV_PIX_FMT_NONE && output_other != AV_PIX_FMT_NONE,
                       "input colorspace %s with bit depth %d is not supported\n", pix_fmt_name( output_other ), output_depth );
        FAIL_IF_ERROR( !sws_isSupportedOutput( (enum AVPixelFormat)output_fmt ), "output colorspace %s is not supported\n", pix_fmt_name( output_fmt ) );
        // Interlaced lines belong alternately to two fields, and scaling the height would mix
        // them. A change of width alone is allowed.
        FAIL_IF_ERROR( h->dst.height != info->height && info->interlaced,
                       "swscale is not compatible with interlaced vertical resizing\n" );
        const cli_csp_t *csp = cli_get_csp( h->dst_csp );
        // Sizes that did not go through the rounding in handle_opts, such as an explicit
        // resolution or the one in param, are checked against the colour space here.
        FAIL_IF_ERROR( !csp || h->dst.width % csp->mod_width || h->dst.height % csp->mod_height,
                       "resolution %dx%d is not compliant with colorspace %s\n", h->dst.width, h->dst.height,
                       csp ? csp->name : "none" );
    }

    if( h->dst.width != info->width || h->dst.height != info->height )
        cli_log( NAME, QENC_LOG_INFO, "resizing to %dx%d\n", h->dst.width, h->dst.height );
    if( h->dst.pix_fmt != input_fmt )
        cli_log( NAME, QENC_LOG_WARNING, "converting from %s to %s\n", pix_fmt_name( input_fmt ), pix_fmt_name( h->dst.pix_fmt ) );
    // The scaler does not flip, so the output keeps the input's row order flag. This has to come
    // before check_resizer, which passes dst_csp to the buffer allocation.
    h->dst_csp |= info->csp & CLI_CSP_VFLIP;

    if( !h->variable_input )
    {
        // A picture without planes is enough, since check_resizer looks only at size and colour
        // space. Doing this now reports a scaler failure before the first frame is read.
        cli_pic_t input_pic = {};
        input_pic.img.width = info->width;
        input_pic.img.height = info->height;
        input_pic.img.csp = info->csp;
        if( check_resizer( h, &input_pic ) )
            goto fail_quiet;
    }

    // The last option string was used by now; those returned by filters_get_option point into this
    // array.
    filters_free_string_array( opts );
    // Later filters are initialised from info, so it must describe what this filter puts out.
    info->height = h->dst.height;
    info->width = h->dst.width;
    info->csp = h->dst_csp;

    // Saved before the two are overwritten below, as they are the only link to the earlier part of
    // the chain.
    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = resize_filter;
    return 0;
fail:
fail_quiet:
    // Reached from the macro after its message, or through fail_quiet when a called function
    // failed. opts may still be null, which the free function accepts.
    filters_free_string_array( opts );
    resize_free_state( h );
    return -1;
}

// Pulls the frame from the previous filter and converts it within the same output structure. With
// a context the planes returned are those of h->buffer, so they hold good only until the next
// call; a caller that needs two pictures at once has to copy.
static int resize_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    resizer_hnd_t *h = (resizer_hnd_t *)handle;
    if( h->prev_filter.get_frame( h->prev_hnd, output, frame ) )
        return -1;
    // Must come before the scaling, so that the context fits the picture just read.
    if( h->variable_input && check_resizer( h, output ) )
        return -1;
    h->working = 1;
    // The scaler expects the I420 plane order, while YV12 stores its two chroma planes the other
    // way round. Swapping the pointers avoids copying samples.
    if( h->pre_swap_chroma )
    {
        uint8_t *t = output->img.plane[1];
        output->img.plane[1] = output->img.plane[2];
        output->img.plane[2] = t;
    }
    if( h->ctx )
    {
        sws_scale( h->ctx, (const uint8_t * const *)output->img.plane, output->img.stride,
                   0, output->img.height, h->buffer.img.plane, h->buffer.img.stride );
        output->img = h->buffer.img; /* the pts, duration and module word stay */
    }
    else
        output->img.csp = h->dst_csp;
    // The swap touches only the pointers in output, not those in h->buffer, so the next conversion
    // still writes in the usual order. For YV12 passing through unscaled, this undoes the first
    // swap.
    if( h->post_swap_chroma )
    {
        uint8_t *t = output->img.plane[1];
        output->img.plane[1] = output->img.plane[2];
        output->img.plane[2] = t;
    }
    return 0;
}

// The buffer is reused and not handed out per picture, so nothing of this filter's own needs
// returning; frame numbers are the same on both sides.
static int resize_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    resizer_hnd_t *h = (resizer_hnd_t *)handle;
    return h->prev_filter.release_frame( h->prev_hnd, pic, frame );
}

// The previous filter is called through the copy held in h, so h has to be freed last.
static void resize_free( hnd_t handle )
{
    resizer_hnd_t *h = (resizer_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    resize_free_state( h );
}

cli_filter_t resize_filter = { NAME, resize_help, resize_init, resize_get_frame, resize_release_frame, resize_free, NULL };
