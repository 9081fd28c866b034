/* Converts 16-bit pictures to 8 bits with error-diffusion dither. */
#include "filters/filters.h"

#include <stdlib.h>
#include <string.h>

#include "common/base.h"

// depth_init works out the target format from the option or from param, and joins the chain only
// when high-depth input has to become 8-bit. depth_get_frame then fetches a picture, dithers its
// planes into the filter's single buffer and points the output there, so a result lasts only until
// the next frame is fetched. The planes also share one error row, which is cleared for each of
// them to keep them independent.
#define NAME "depth"
#define BUILD_BIT_DEPTH 8

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;
    int bit_depth;
    int dst_csp;
    cli_pic_t buffer;
    int16_t *error_buf;   /* width + 1 values, in the same block as the state */
} depth_hnd_t;

static int depth_filter_csp_is_supported( int csp )
{
    int csp_mask = csp & CLI_CSP_MASK;
    return csp_mask == CLI_CSP_I420 || csp_mask == CLI_CSP_YV12 || csp_mask == CLI_CSP_NV12 ||
           csp_mask == CLI_CSP_I422 || csp_mask == CLI_CSP_I444;
}

static int depth_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    // The XOR leaves the high-depth bit set only if input and param differ in it, and applying it
    // to info->csp flips just that bit. High-depth input with an 8-bit param thus gives an 8-bit
    // csp and a bit_depth of 8.
    int change_fmt = ( info->csp ^ param->i_csp ) & CLI_CSP_HIGH_DEPTH;
    int csp = info->csp ^ change_fmt;
    int bit_depth = 8 * cli_csp_depth_factor( csp );
    int refused = 0;

    if( opt_string )
    {
        static const char * const optlist[] = { "bit_depth", NULL };
        char **opts = filters_split_options( opt_string, optlist );
        if( !opts )
            return -1;
        // The option overrides what param asked for. The fallback of -1 is below 8 and so ends up
        // refused.
        bit_depth = filters_option_to_int( filters_get_option( "bit_depth", opts ), -1 );
        filters_free_string_array( opts );
        if( bit_depth > 8 )
            csp = info->csp | CLI_CSP_HIGH_DEPTH;
        else
            csp = info->csp & ~CLI_CSP_HIGH_DEPTH;
        change_fmt = ( info->csp ^ csp ) & CLI_CSP_HIGH_DEPTH;
        refused = bit_depth < 8 || bit_depth > 16;
    }

    if( refused )
    {
        cli_log( NAME, QENC_LOG_ERROR, "unsupported bit depth conversion.\n" );
        return -1;
    }
    // Past this check the target is 8-bit, so a change_fmt that is still set can only mean
    // high-depth input.
    if( bit_depth != BUILD_BIT_DEPTH )
    {
        cli_log( NAME, QENC_LOG_ERROR, "this build supports only bit depth %d\n", BUILD_BIT_DEPTH );
        return -1;
    }

    /* Nothing to do: the stream is 8-bit already. */
    if( !change_fmt )
        return 0;

    if( !depth_filter_csp_is_supported( info->csp ) )
    {
        cli_log( NAME, QENC_LOG_ERROR, "unsupported colorspace.\n" );
        return -1;
    }
    // Keeps the allocation size below within the range of an int and rules out empty rows.
    if( info->width <= 0 || info->width > ( INT32_MAX - (int)sizeof(depth_hnd_t) ) / 2 - 16 )
        return -1;

    // State and error row share one block and are freed together. The row has one entry more than
    // the width because the last column reads err[x+1].
    depth_hnd_t *h = (depth_hnd_t *)qenc_malloc( sizeof(depth_hnd_t) + ( info->width + 1 ) * sizeof(int16_t) );
    if( !h )
        return -1;
    memset( h, 0, sizeof(depth_hnd_t) );
    h->error_buf = (int16_t *)( h + 1 );
    h->dst_csp = csp;
    h->bit_depth = bit_depth;
    if( cli_pic_alloc( &h->buffer, h->dst_csp, info->width, info->height ) )
    {
        qenc_free( h );
        return -1;
    }

    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = depth_filter;
    // Tells the filters added later which format they will receive.
    info->csp = h->dst_csp;
    return 0;
}

/* One plane (or one half of an interleaved plane) from 16 to 8 bits.  The
 * error of each sample goes to its right neighbour and to the two samples
 * below it. */
static void dither_plane( uint8_t *dst, int i_dst, int dst_step, const uint8_t *src, int i_src, int src_step,
                          int width, int height, int16_t *err )
{
    // The entry past the last column stays zero for the whole plane, so no error comes in from
    // beyond the right edge.
    memset( err, 0, ( width + 1 ) * sizeof(int16_t) );
    for( int y = 0; y < height; y++ )
    {
        const uint16_t *s = (const uint16_t *)( src + (intptr_t)y * i_src );
        uint8_t *d = dst + (intptr_t)y * i_dst;
        int e = 0;
        for( int x = 0; x < width; x++ )
        {
            int v = s[x * src_step];
            // err[x] and err[x+1] still hold errors of the row above. With the left neighbour's
            // error counted twice the weights add up to 4, matching 4 * v. A first sample of 1000
            // with no errors gives 5024 * 255 >> 18 = 4.
            int t = ( err[x] + err[x+1] + 4 * v + 2 * e + 1024 ) * 255;
            int out = qenc_clip3( t >> 18, 0, 255 );
            // An output of 255 stands for 255 * 257 = 65535, so the error is in 16-bit units: 1000
            // - 4 * 257 = -28. It may replace err[x] only now that the old value has been used.
            e = v - 257 * out;
            err[x] = (int16_t)e;
            d[x * dst_step] = (uint8_t)out;
        }
    }
}

static int depth_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    if( h->prev_filter.get_frame( h->prev_hnd, output, frame ) )
        return -1;
    const cli_csp_t *csp = cli_get_csp( output->img.csp );
    // The buffer was sized at init, so a picture of another size or layout is refused; only the
    // depth bit may differ.
    if( !csp || output->img.width != h->buffer.img.width || output->img.height != h->buffer.img.height ||
        ( output->img.csp & ~CLI_CSP_HIGH_DEPTH ) != ( h->dst_csp & ~CLI_CSP_HIGH_DEPTH ) )
        return -1;
    for( int i = 0; i < output->img.planes; i++ )
    {
        int width = (int)( output->img.width * csp->width[i] );
        int height = (int)( output->img.height * csp->height[i] );
        if( ( output->img.csp & CLI_CSP_MASK ) == CLI_CSP_NV12 && i == 1 )
        {
            /* Interleaved chroma: each component diffuses its own error. */
            for( int k = 0; k < 2; k++ )
                dither_plane( h->buffer.img.plane[i] + k, h->buffer.img.stride[i], 2,
                              output->img.plane[i] + 2 * k, output->img.stride[i], 2,
                              width / 2, height, h->error_buf );
        }
        else
            dither_plane( h->buffer.img.plane[i], h->buffer.img.stride[i], 1,
                          output->img.plane[i], output->img.stride[i], 1, width, height, h->error_buf );
    }
    // Width and height already match the buffer, so only the format, the planes and the strides
    // are redirected.
    output->img.csp = h->buffer.img.csp;
    output->img.planes = h->buffer.img.planes;
    memcpy( output->img.plane, h->buffer.img.plane, sizeof(output->img.plane) );
    memcpy( output->img.stride, h->buffer.img.stride, sizeof(output->img.stride) );
    return 0;
}

static int depth_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    return h->prev_filter.release_frame( h->prev_hnd, pic, frame );
}

static void depth_free( hnd_t handle )
{
    depth_hnd_t *h = (depth_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    cli_pic_clean( &h->buffer );
    // Takes the error row with it, so error_buf must not be freed by itself.
    qenc_free( h );
}

cli_filter_t depth_filter = { NAME, NULL, depth_init, depth_get_frame, depth_release_frame, depth_free, NULL };
