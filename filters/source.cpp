/* The first filter of every chain: reads pictures from the input module. */
#include "filters/filters.h"

#include <stdlib.h>

/* The current input module; main copies the chosen module here. */
cli_input_t cli_input;

// One picture buffer serves the whole run: source_init sizes it from the video information, and
// each read overwrites it.
typedef struct
{
    cli_pic_t pic;
    hnd_t hin;
    int cur_frame;
} source_hnd_t;

static int source_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    (void)param;
    (void)opt_string;
    source_hnd_t *h = (source_hnd_t *)calloc( 1, sizeof(source_hnd_t) );
    if( !h )
        return -1;
    if( cli_input.picture_alloc( &h->pic, info->csp, info->width, info->height ) )
    {
        free( h );
        return -1;
    }
    // *handle arrives as the input module's handle and is kept here before the filter puts its own
    // in its place; source_free closes it.
    h->hin = *handle;
    // Lets frame 0 pass the test that a requested frame lies beyond the last one read.
    h->cur_frame = -1;
    *handle = h;
    *filter = source_filter;
    return 0;
}

static int source_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    source_hnd_t *h = (source_hnd_t *)handle;
    /* Frames are read strictly forward. */
    if( frame <= h->cur_frame || cli_input.read_frame( &h->pic, h->hin, frame ) )
        return -1;
    // Set after a successful read, so a failed frame may be asked for again. Gaps are accepted but
    // steps back are not, which is why select_every puts a cache in between.
    h->cur_frame = frame;
    *output = h->pic;
    return 0;
}

static int source_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    (void)pic;
    (void)frame;
    source_hnd_t *h = (source_hnd_t *)handle;
    // The callback is optional; an input without one has nothing to do per frame.
    if( cli_input.release_frame && cli_input.release_frame( &h->pic, h->hin ) )
        return -1;
    return 0;
}

static void source_free( hnd_t handle )
{
    source_hnd_t *h = (source_hnd_t *)handle;
    cli_input.picture_clean( &h->pic );
    cli_input.close_file( h->hin );
    free( h );
}

cli_filter_t source_filter = { "source", NULL, source_init, source_get_frame, source_release_frame, source_free, NULL };
