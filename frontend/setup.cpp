/*
 * Connects the encoder to its surroundings: output and input modules, filters, timing and
 * per-frame overrides. cli_open_output and cli_open_input pick a module by name or extension, copy
 * it to the caller and open it; cli_init_filters then stacks filters on the opened input until the
 * chain owns it. For timing, cli_apply_timebase and cli_setup_pulldown settle the timebase,
 * cli_ticks_per_frame derives a step from it, and cli_timestamps_t carries that step and the
 * latest timestamps from picture to picture. Setup errors are logged and returned as -1, while a
 * bad qpfile line just ends the use of that file.
 */
#include "frontend/setup.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "common/base.h"
#include "filters/filters.h"
#include "frontend/input.h"

// The index is the pulldown number and entry 0 means none. Each fps_factor must equal the mean of
// the durations its pattern selects: pattern 2 gives 1.5 + 1 + 1.5 + 1 = 5 periods over 4
// pictures, hence 1.25. If the two disagree, timestamps drift away from the timebase.
const cli_pulldown_t cli_pulldown_patterns[7] =
{
    { 0,  { 0 }, 0 },
    { 1,  { 4 }, 1.0f },
    { 4,  { 6, 5, 7, 4 }, 1.25f },
    { 2,  { 8, 9 }, 2.5f },
    { 1,  { 8 }, 2.0f },
    { 1,  { 9 }, 3.0f },
    { 24, { 6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4 }, 25.0f / 24.0f },
};

/* The highest QP a qpfile line may ask for. */
#define CLI_QP_MAX 69

const float cli_pic_struct_durations[10] = { 0, 1, 0.5, 0.5, 1, 1, 1.5, 1.5, 2, 3 };

// Returns from the enclosing function, so it fits only functions that report failure as -1, and it
// releases nothing acquired before it. The do/while makes it one statement, usable in an unbraced
// if.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "pellix", QENC_LOG_ERROR, __VA_ARGS__ ); return -1; } } while( 0 )

// Returns a pointer into the argument, so nothing is to be freed. "a.b.mkv" gives "mkv"; a name
// without a dot is returned whole.
static const char *extension_of( const char *filename )
{
    const char *dot = strrchr( filename, '.' );
    return dot ? dot + 1 : filename;
}

int cli_open_output( const char *filename, const char *muxer, qenc_param_t *param,
                     cli_output_opt_t *opt, cli_output_t *output, hnd_t *handle )
{
    const char *ext = extension_of( filename );
    // Standard output has no extension, so "-" with "auto" stays "auto", matches no branch below
    // and ends up as raw output.
    if( strcmp( filename, "-" ) && !strcasecmp( muxer, "auto" ) )
        muxer = ext;
    if( !strcasecmp( muxer, "mp4" ) )
    {
        *output = mp4_output;
        // MP4 keeps length-prefixed NAL units and stores the parameter sets in its header, so
        // start codes and repeated headers are turned off.
        param->b_annexb = 0;
        param->b_repeat_headers = 0;
        // Both CBR modes draw the warning, but only real CBR is changed to VBR; the fake mode is
        // kept as it is.
        if( param->i_nal_hrd == QENC_NAL_HRD_CBR || param->i_nal_hrd == QENC_NAL_HRD_FAKE_CBR )
        {
            cli_log( "pellix", QENC_LOG_WARNING, "cbr nal-hrd is not compatible with mp4\n" );
            if( param->i_nal_hrd == QENC_NAL_HRD_CBR )
                param->i_nal_hrd = QENC_NAL_HRD_VBR;
        }
    }
    else if( !strcasecmp( muxer, "mkv" ) || !strcasecmp( muxer, "flv" ) )
    {
        *output = strcasecmp( muxer, "mkv" ) ? flv_output : mkv_output;
        param->b_annexb = 0;
        param->b_repeat_headers = 0;
    }
    else if( !strcasecmp( muxer, "ts" ) )
    {
        *output = ts_output;
        param->b_aud = 1;
        // Checked before the file is opened, so a refused configuration creates no output file.
        FAIL_IF_ERROR( !param->rc.i_vbv_bufsize || !param->i_nal_hrd,
                       "transport stream muxing must have VBV and NAL HRD parameters enabled\n" );
    }
    else
        *output = raw_output;
    // Runs after the stream flags are adapted, so those changes to param remain even when opening
    // fails.
    FAIL_IF_ERROR( output->open_file( (char *)filename, handle, opt ), "could not open output file `%s'\n", filename );
    return 0;
}

/* The input counts as a regular file unless it is standard input or its
 * status says otherwise; a status that cannot be read counts as regular. */
static int is_regular_input( const char *filename )
{
    if( !strcmp( filename, "-" ) )
        return 0;
    struct stat st;
    // The status is looked at first because opening a FIFO for reading can block until a writer
    // appears.
    if( !stat( filename, &st ) && !S_ISREG( st.st_mode ) )
        return 0;
    FILE *fh = fopen( filename, "r" );
    if( fh )
    {
        int b_regular = cli_is_regular_file( fh );
        fclose( fh );
        return b_regular;
    }
    return 1;
}

int cli_open_input( char *filename, const char *demuxer, cli_input_opt_t *opt, cli_input_t *input,
                    hnd_t *handle, cli_video_info_t *info, const char **module_name )
{
    int b_auto = !strcasecmp( demuxer, "auto" );
    // The extension counts only under "auto"; with a named demuxer, a d2v, dga or yuv file name
    // has no influence on the choice. Standard input under "auto" is taken as raw.
    const char *ext = b_auto ? ( strcmp( filename, "-" ) ? extension_of( filename ) : "raw" ) : "";
    const char *module = b_auto ? ext : demuxer;
    if( !strcasecmp( module, "avs" ) || !strcasecmp( ext, "d2v" ) || !strcasecmp( ext, "dga" ) ||
        !strcasecmp( module, "y4m" ) || !strcasecmp( module, "raw" ) || !strcasecmp( ext, "yuv" ) )
    {
        int b_avs = !strcasecmp( module, "avs" ) || !strcasecmp( ext, "d2v" ) || !strcasecmp( ext, "dga" );
        int b_y4m = !b_avs && !strcasecmp( module, "y4m" );
        *input = b_avs ? avs_input : b_y4m ? y4m_input : raw_input;
        *module_name = b_avs ? "avs" : b_y4m ? "y4m" : "raw";
        FAIL_IF_ERROR( input->open_file( filename, handle, info, opt ), "could not open input file `%s'\n", filename );
    }
    else
    {
        /* Libav, then Avisynth for regular files, then raw. */
        int b_regular = is_regular_input( filename );
        int b_opened = 0;
        // An explicit "lavf" gets this single attempt, since both fallbacks also require b_auto. A
        // demuxer name known to no branch tries nothing and reaches the error below. Under "auto",
        // *input and *module_name end up describing the last module tried.
        if( b_auto || !strcasecmp( demuxer, "lavf" ) )
        {
            *input = lavf_input;
            *module_name = "lavf";
            b_opened = !input->open_file( filename, handle, info, opt );
            if( b_opened )
                b_auto = 0;
        }
        if( !b_opened && b_regular && b_auto )
        {
            *input = avs_input;
            *module_name = "avs";
            b_opened = !input->open_file( filename, handle, info, opt );
        }
        if( !b_opened && b_auto )
        {
            *input = raw_input;
            *module_name = "raw";
            b_opened = !input->open_file( filename, handle, info, opt );
        }
        FAIL_IF_ERROR( !b_opened, "could not open input file `%s' via any method!\n", filename );
    }

    qenc_reduce_fraction( &info->sar_width, &info->sar_height );
    qenc_reduce_fraction( &info->fps_num, &info->fps_den );
    cli_log( *module_name, QENC_LOG_INFO, "%dx%d%c %u:%u @ %u/%u fps (%cfr)\n", info->width, info->height,
             info->interlaced ? 'i' : 'p', info->sar_width, info->sar_height, info->fps_num, info->fps_den,
             info->vfr ? 'v' : 'c' );
    return 0;
}

int cli_apply_timebase( cli_video_info_t *info, const char *timebase, double *multiplier )
{
    *multiplier = 0;
    if( !info->vfr )
    {
        // One tick becomes one frame: 25/1 fps gives timebase 1/25. This has to come first, since
        // the multiplier below is computed from this timebase.
        info->timebase_num = info->fps_den;
        info->timebase_den = info->fps_num;
    }
    if( !timebase )
        return 0;
    uint64_t i_user_timebase_num, i_user_timebase_den;
    int ret = sscanf( timebase, "%" SCNu64 "/%" SCNu64, &i_user_timebase_num, &i_user_timebase_den );
    FAIL_IF_ERROR( ret < 1, "invalid argument: timebase = %s\n", timebase );
    // A single number is the denominator and the stream's numerator is kept. With a 1/25 stream,
    // "1000" means 1/1000 and the multiplier is (1/1) * (1000/25) = 40, so input timestamp 3
    // becomes 120.
    if( ret == 1 )
    {
        i_user_timebase_den = strtoull( timebase, NULL, 10 );
        i_user_timebase_num = info->timebase_num;
    }
    // Tested in 64 bits, before the casts below could cut a larger value down to a plausible one.
    FAIL_IF_ERROR( i_user_timebase_num > UINT32_MAX || i_user_timebase_den > UINT32_MAX,
                   "timebase you specified exceeds H.264 maximum\n" );
    /* Zero terms would divide by zero below and in every timestamp after. */
    FAIL_IF_ERROR( !i_user_timebase_num || !i_user_timebase_den || !info->timebase_num || !info->timebase_den,
                   "invalid argument: timebase = %s\n", timebase );
    *multiplier = ( (long double)info->timebase_num / i_user_timebase_num ) *
                  ( (long double)i_user_timebase_den / info->timebase_den );
    info->timebase_num = (uint32_t)i_user_timebase_num;
    info->timebase_den = (uint32_t)i_user_timebase_den;
    info->vfr = 1;
    return 0;
}

int cli_setup_pulldown( qenc_param_t *param, int pulldown )
{
    // An index outside the table or variable-rate input leaves param untouched and still counts as
    // success.
    if( pulldown <= 0 || pulldown >= 7 || param->b_vfr_input )
        return 0;
    param->b_pulldown = 1;
    param->b_pic_struct = 1;
    param->i_timebase_num = param->i_fps_den;
    // The timebase counts output frame periods, so its denominator must be whole: 24000/1001 with
    // pattern 2 gives 24000 * 1.25 = 30000 and timebase 1001/30000, while 25/1 gives 31.25 and is
    // refused.
    float fps = (float)param->i_fps_num * cli_pulldown_patterns[pulldown].fps_factor;
    FAIL_IF_ERROR( fps != floorf( fps ) || fps <= 0 || fps > (float)UINT32_MAX,
                   "unsupported framerate for chosen pulldown\n" );
    param->i_timebase_den = (uint32_t)fps;
    return 0;
}

int64_t cli_ticks_per_frame( const qenc_param_t *param )
{
    // Both values are divisors below, so zero has to be caught here.
    if( !param->i_timebase_num || !param->i_fps_num )
    {
        /* Variable-rate timestamps need no frame period; a constant rate does. */
        if( param->b_vfr_input && param->i_timebase_num )
            return 1;
        cli_log( "pellix", QENC_LOG_ERROR, "ticks_per_frame invalid: frame rate %u/%u, timebase %u/%u\n",
                 param->i_fps_num, param->i_fps_den, param->i_timebase_num, param->i_timebase_den );
        return -1;
    }
    // Timebase 1/1000 at 25/1 fps gives 1000 * 1 / 1 / 25 = 40 ticks. The division truncates, so
    // 30000/1001 fps gives 33. The product is formed in 64 bits to keep it from wrapping.
    int64_t ticks = (int64_t)( (uint64_t)param->i_timebase_den * param->i_fps_den / param->i_timebase_num / param->i_fps_num );
    // Zero means the frame rate is finer than the timebase. Constant-rate frames would then share
    // timestamps, so this is an error; variable-rate input gets a step of 1 instead.
    if( !ticks && !param->b_vfr_input )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "ticks_per_frame invalid: %" PRId64 "\n", ticks );
        return -1;
    }
    return QENC_MAX( ticks, 1 );
}

void cli_timestamps_init( cli_timestamps_t *ts, int pulldown, double multiplier, int64_t ticks_per_frame )
{
    memset( ts, 0, sizeof(*ts) );
    ts->pulldown = pulldown;
    ts->multiplier = multiplier;
    ts->ticks_per_frame = ticks_per_frame;
    // Starting at -1 lets a first timestamp of 0 pass the increase test in cli_timestamps_next.
    ts->largest_pts = ts->second_largest_pts = -1;
}

// Must be called once per picture in input order, because pulldown_pts accumulates from call to
// call. Pulldown takes precedence over the multiplier.
int64_t cli_timestamps_next( cli_timestamps_t *ts, const qenc_param_t *param, int i, int64_t in_pts, int *pic_struct )
{
    int64_t pts = param->b_vfr_input ? in_pts : i;
    if( ts->pulldown > 0 && !param->b_vfr_input )
    {
        const cli_pulldown_t *p = &cli_pulldown_patterns[ts->pulldown];
        *pic_struct = p->pattern[i % p->mod];
        // The picture gets the time reached before its own duration is added. Pattern 2
        // accumulates 0, 1.5, 2.5, 4, 5, which rounds to 0, 2, 3, 4, 5.
        pts = (int64_t)( ts->pulldown_pts + 0.5 );
        ts->pulldown_pts += cli_pic_struct_durations[*pic_struct];
    }
    else if( ts->multiplier )
        pts = (int64_t)( pts * ts->multiplier + 0.5 );

    if( pts <= ts->largest_pts )
    {
        // The first three repairs are reported singly, the fourth announces the silence and later
        // ones are only counted. At debug level every repair is reported.
        if( ts->warnings < 3 || cli_log_level >= QENC_LOG_DEBUG )
            cli_log( "pellix", QENC_LOG_WARNING, "non-strictly-monotonic pts at frame %d (%" PRId64 " <= %" PRId64 ")\n",
                     i, pts, ts->largest_pts );
        else if( ts->warnings == 3 )
            cli_log( "pellix", QENC_LOG_WARNING, "too many nonmonotonic pts warnings, suppressing further ones\n" );
        ts->warnings++;
        // With 100 as the largest so far and a step of 40, an incoming 90 becomes 140. A following
        // 130 is then also too small and becomes 180. The step is at least 1 when it comes from
        // cli_ticks_per_frame, so the result increases.
        pts = ts->largest_pts + ts->ticks_per_frame;
    }
    ts->second_largest_pts = ts->largest_pts;
    ts->largest_pts = pts;
    return pts;
}

void cli_timestamps_finish( cli_timestamps_t *ts )
{
    // Three warnings were printed singly, so 10 repairs are summed up as 7 suppressed.
    if( ts->warnings > 3 && cli_log_level < QENC_LOG_DEBUG )
        cli_log( "pellix", QENC_LOG_WARNING, "%d suppressed nonmonotonic pts warnings\n", ts->warnings - 3 );
}

// *qpfile must be open on entry, so the caller has to stop calling once it is NULL. Frames are to
// be asked for in ascending order, since lines already passed are not revisited.
void cli_read_qpfile( FILE **qpfile, qenc_picture_t *pic, int i_frame )
{
    FILE *f = *qpfile;
    int num = -1, qp, ret;
    char type;
    for( ;; )
    {
        // Remembered so that a line read too early can be put back for the call that needs it.
        off_t file_pos = ftello( f );
        qp = -1;
        pic->i_type = QENC_TYPE_AUTO;
        pic->i_qpplus1 = 0;
        // The skipped blanks do not count in ret: "12 I 20" gives 3, while "12 I" gives 2 and
        // leaves qp at -1, meaning no QP was asked for.
        ret = fscanf( f, "%d %c%*[ \t]%d\n", &num, &type, &qp );
        if( ret == EOF || ( ret >= 1 && num > i_frame ) )
        {
            /* The line belongs to a later frame. */
            if( file_pos >= 0 )
                fseeko( f, file_pos, SEEK_SET );
            return;
        }
        if( ret >= 2 && num < i_frame )
            continue;
        break;
    }
    // The field holds QP plus one so that 0 can mean automatic; QP 0 is stored as 1.
    if( ret == 3 && qp >= 0 )
        pic->i_qpplus1 = qp + 1;
    if( ret >= 2 )
        switch( type )
        {
            case 'I': pic->i_type = QENC_TYPE_IDR; break;
            case 'i': pic->i_type = QENC_TYPE_I; break;
            case 'K': pic->i_type = QENC_TYPE_KEYFRAME; break;
            case 'P': pic->i_type = QENC_TYPE_P; break;
            case 'B': pic->i_type = QENC_TYPE_BREF; break;
            case 'b': pic->i_type = QENC_TYPE_B; break;
            // Clearing ret sends an unknown type letter into the error branch below.
            default: ret = 0; break;
        }
    if( ret < 2 || qp < -1 || qp > CLI_QP_MAX )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "can't parse qpfile for frame %d\n", i_frame );
        fclose( f );
        *qpfile = NULL;
        // The type or QP may already have been set from the bad line, for example by QP 70, so
        // both go back to automatic.
        pic->i_type = QENC_TYPE_AUTO;
        pic->i_qpplus1 = 0;
    }
}

int cli_init_filters( const char *vf, hnd_t *handle, cli_filter_t *filter,
                      cli_video_info_t *info, qenc_param_t *param )
{
    filters_register_all();
    // Until the source filter exists no chain owns the input, so it is closed directly here. Later
    // failures free the chain instead, which closes the input with it.
    if( filters_init_by_name( "source", handle, filter, info, param, NULL ) )
    {
        cli_input.close_file( *handle );
        return -1;
    }
    char normcsp[] = "normcsp";
    int ret = filters_init_by_name( "resize", handle, filter, info, param, normcsp ) ||
              filters_init_by_name( "fix_vfr_pts", handle, filter, info, param, NULL );
    char **chain = ret ? NULL : filters_split_string( vf, "/", 0 );
    for( int i = 0; chain && chain[i] && !ret; i++ )
    {
        char *name = chain[i];
        // Cut at the first colon only; any further colons stay in the option text.
        char *opts = strchr( name, ':' );
        if( opts )
            *opts++ = 0;
        else
            opts = name + strlen( name ); /* no options: an empty text */
        /* The source and the cache are inserted by the front end and the
         * filters themselves: a second source would read from the chain as
         * if it were the input module, and the cache takes its window size
         * in place of an option text. */
        if( !strcasecmp( name, "source" ) || !strcasecmp( name, "cache" ) )
        {
            cli_log( "qenc", QENC_LOG_ERROR, "filter `%s' is internal and cannot be used in --vf\n", name );
            ret = -1;
            break;
        }
        ret = filters_init_by_name( name, handle, filter, info, param, opts );
    }
    filters_free_string_array( chain );
    if( !ret )
    {
        // The chain's final size is adopted only if neither dimension was given; a single given
        // one leaves both as they are.
        if( !param->i_width && !param->i_height )
        {
            param->i_width = info->width;
            param->i_height = info->height;
        }
        // The mask removes flags such as high depth for the comparison. Formats other than these
        // three 4:2:0 layouts become I420, with the depth flag carried over.
        int csp = info->csp & CLI_CSP_MASK;
        if( csp == CLI_CSP_I420 || csp == CLI_CSP_YV12 || csp == CLI_CSP_NV12 )
            param->i_csp = info->csp;
        else
            param->i_csp = CLI_CSP_I420 | ( info->csp & CLI_CSP_HIGH_DEPTH );
        char depth[32];
        snprintf( depth, sizeof(depth), "bit_depth=%d", 8 );
        // Size and colour space are converted first and the depth reduction ends the chain, so the
        // encoder receives 8-bit pictures.
        ret = filters_init_by_name( "resize", handle, filter, info, param, NULL ) ||
              filters_init_by_name( "depth", handle, filter, info, param, depth );
    }
    if( ret )
    {
        filter->free( *handle );
        *handle = NULL;
        return -1;
    }
    return 0;
}
