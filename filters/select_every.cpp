/* Selects frames by a repeating pattern of offsets into each step. */
#include "filters/filters.h"

#include <stdlib.h>
#include <string.h>

#include "common/base.h"

// Turns a step size and a list of offsets into a map from output to input frame numbers, and
// serves the frames so chosen from the filter before it. Setup parses the list, puts a cache below
// itself sized to the pattern's backward steps, and rescales frame count, frame rate and timebase.
// Fetching and releasing go through the same map, so both name the same input frame. With variable
// frame rate, timestamps are a running sum in the handle, which ties fetching to output order.
#define NAME "select_every"
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( NAME, QENC_LOG_ERROR, __VA_ARGS__ ); goto fail; } } while( 0 )

#define MAX_PATTERN_SIZE 100

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;
    int *pattern;
    int pattern_len;
    int step_size;
    int vfr;
    int64_t pts;
} selvry_hnd_t;

static void select_every_help( int longhelp )
{
    printf( "      " NAME ":step,offset1[,...]\n" );
    if( !longhelp )
        return;
    printf( "            apply a selection pattern to input frames\n"
            "            step: the number of frames in the pattern\n"
            "            offsets: the offset into the step to select a frame\n"
            "            see: the SelectEvery filter of Avisynth's documentation\n" );
}

/* A fraction of 64-bit terms reduced, then brought back to 32 bits: when it
 * still does not fit, both terms are scaled down together. */
static void reduce_to_32( uint64_t n, uint64_t d, uint32_t *pn, uint32_t *pd )
{
    qenc_reduce_fraction64( &n, &d );
    while( n > UINT32_MAX || d > UINT32_MAX )
    {
        // Halving both terms nearly keeps the ratio and loses low bits: 6000000000/1001 becomes
        // 3000000000/500. The lower bound of 1 below keeps a small term from being shifted away to
        // zero.
        n >>= 1;
        d >>= 1;
    }
    *pn = (uint32_t)QENC_MAX( n, 1 );
    *pd = (uint32_t)QENC_MAX( d, 1 );
}

static int select_every_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    selvry_hnd_t *h = (selvry_hnd_t *)calloc( 1, sizeof(selvry_hnd_t) );
    char *opts = NULL;
    if( !h )
        return -1;
    h->pattern = (int *)calloc( MAX_PATTERN_SIZE, sizeof(int) );
    if( !h->pattern || !opt_string )
        goto fail_quiet;
    // strtok_r writes into the string it splits, so a copy is cut up and the caller's text stays
    // intact.
    opts = strdup( opt_string );
    if( !opts )
        goto fail_quiet;
    {
        char *save = NULL;
        char *tok = strtok_r( opts, ",", &save );
        FAIL_IF_ERROR( !tok, "no step size provided\n" );
        h->step_size = filters_option_to_int( tok, -1 );
        FAIL_IF_ERROR( h->step_size <= 0, "invalid step `%s'\n", tok );
        int max_rewind = 0, min = h->step_size;
        while( ( tok = strtok_r( NULL, ",", &save ) ) )
        {
            FAIL_IF_ERROR( h->pattern_len == MAX_PATTERN_SIZE, "max pattern size %d reached\n", MAX_PATTERN_SIZE );
            int offset = filters_option_to_int( tok, -1 );
            // Offsets below the step keep one pass of the pattern inside its own group of input
            // frames, so a later group never reaches back into an earlier one. The rewind computed
            // below relies on this.
            FAIL_IF_ERROR( offset < 0 || offset >= h->step_size, "invalid offset `%s'\n", tok );
            h->pattern[h->pattern_len++] = offset;
        }
        FAIL_IF_ERROR( !h->pattern_len, "no offsets supplied\n" );

        /* The cache must reach back from the highest frame read so far to
         * the lowest one still to come. */
        for( int i = h->pattern_len - 1; i >= 0; i-- )
        {
            // min is the lowest offset from i to the end. For step 4 and offsets 0,3,1, i = 2
            // gives 3 - 1 + 1 = 3 frames to keep; ascending offsets give 0, a directly repeated
            // one gives 1.
            min = QENC_MIN( min, h->pattern[i] );
            if( i )
                max_rewind = QENC_MAX( max_rewind, h->pattern[i-1] - min + 1 );
            if( max_rewind == h->step_size )
                break;
        }
        // The number travels in the option string argument as a pointer-sized integer, not as
        // text. Nothing after this call jumps to the fail path, so that path has no finished cache
        // to take down.
        if( filters_init_by_name( "cache", handle, filter, info, param, (char *)(intptr_t)max_rewind ) )
            goto fail_quiet;
    }

    if( h->pattern_len != h->step_size )
    {
        // With 2 offsets in a step of 4, 100 frames become 50 and 30000/1001 fps becomes
        // 15000/1001; the count rounds down.
        info->num_frames = (int)( (uint64_t)info->num_frames * h->pattern_len / h->step_size );
        reduce_to_32( (uint64_t)info->fps_num * h->pattern_len, (uint64_t)info->fps_den * h->step_size,
                      &info->fps_num, &info->fps_den );
        // The timebase grows by the inverse ratio, since the summed durations cover fewer frames:
        // 50 frames of 40 ticks at 1/500 last as long as 100 at 1/1000.
        if( info->vfr )
            reduce_to_32( (uint64_t)info->timebase_num * h->step_size, (uint64_t)info->timebase_den * h->pattern_len,
                          &info->timebase_num, &info->timebase_den );
    }

    free( opts );
    h->vfr = info->vfr;
    h->pts = 0;
    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = select_every_filter;
    return 0;
fail:
fail_quiet:
    free( opts );
    free( h->pattern );
    free( h );
    return -1;
}

/* The input frame of output frame n; -1 beyond the range of frame numbers. */
static int select_every_map( selvry_hnd_t *h, int frame )
{
    // For step 4 and offsets 0,3, output frame 5 is entry 1 of group 2: 3 + 2 * 4 = 11. The cast
    // widens the product before it can overflow.
    int64_t n = h->pattern[frame % h->pattern_len] + (int64_t)( frame / h->pattern_len ) * h->step_size;
    return n > INT32_MAX ? -1 : (int)n;
}

static int select_every_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    int pat_frame = select_every_map( h, frame );
    if( pat_frame < 0 || h->prev_filter.get_frame( h->prev_hnd, output, pat_frame ) )
        return -1;
    // Selected frames would carry timestamps with gaps or backward jumps, so the sum of the
    // durations handed out so far replaces them. This needs every output frame to be fetched once
    // and in order.
    if( h->vfr )
    {
        output->pts = h->pts;
        h->pts += output->duration;
    }
    return 0;
}

static int select_every_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    int pat_frame = select_every_map( h, frame );
    if( pat_frame < 0 )
        return -1;
    return h->prev_filter.release_frame( h->prev_hnd, pic, pat_frame );
}

static void select_every_free( hnd_t handle )
{
    selvry_hnd_t *h = (selvry_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    free( h->pattern );
    free( h );
}

cli_filter_t select_every_filter = { NAME, select_every_help, select_every_init, select_every_get_frame, select_every_release_frame, select_every_free, NULL };
