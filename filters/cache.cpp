/* Keeps a window of recent pictures so that later filters can read behind
 * the current frame.  Its init takes the window size itself as the option
 * argument (not a text). */
#include "filters/filters.h"

#include <stdlib.h>
#include <string.h>

#include "common/base.h"

// A sliding window of copied pictures sits between the previous filter and the next. A request
// past the window makes cache_fill shift it and read until it is full or the source fails; one
// inside it is served from memory, and one before it is an error. Output shares the cached planes,
// so releasing does nothing and a picture handed out lasts until its slot is reused.
#define NAME "cache"

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;
    int max_size;
    int first_frame;  /* frame number of cache[0] */
    // Has one slot more than max_size, left null, so that freeing finds the end even after a
    // partial allocation.
    cli_pic_t **cache;
    int cur_size;
    int eof;          /* 0, or the first frame that could not be read */
} cache_hnd_t;

static void cache_free_pictures( cache_hnd_t *h )
{
    if( !h->cache )
        return;
    for( int i = 0; h->cache[i]; i++ )
    {
        cli_pic_clean( h->cache[i] );
        free( h->cache[i] );
    }
    free( h->cache );
    h->cache = NULL;
}

static int cache_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    (void)param;
    intptr_t size = (intptr_t)opt_string;
    // A size of 0 or less succeeds without joining the chain.
    if( size <= 0 )
        return 0;
    cache_hnd_t *h = (cache_hnd_t *)calloc( 1, sizeof(cache_hnd_t) );
    if( !h )
        return -1;
    h->max_size = (int)size;
    h->cache = (cli_pic_t **)calloc( h->max_size + 1, sizeof(cli_pic_t *) );
    if( !h->cache )
    {
        free( h );
        return -1;
    }
    for( int i = 0; i < h->max_size; i++ )
    {
        h->cache[i] = (cli_pic_t *)calloc( 1, sizeof(cli_pic_t) );
        if( !h->cache[i] || cli_pic_alloc( h->cache[i], info->csp, info->width, info->height ) )
        {
            cache_free_pictures( h );
            free( h );
            return -1;
        }
    }
    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = cache_filter;
    return 0;
}

static void cache_fill( cache_hnd_t *h, int last_frame, int shift )
{
    // With 5 slots holding frames 1 to 5, a request for 6 drops one picture and reads 6. A request
    // for 20 drops them all and reads from 16, skipping frames that would not stay in the window.
    int cur_frame = QENC_MAX( h->first_frame + h->cur_size, last_frame + shift - h->max_size + 1 );
    h->first_frame = QENC_MIN( h->first_frame + shift, cur_frame );
    h->cur_size = QENC_MAX( h->cur_size - shift, 0 );
    while( h->cur_size < h->max_size )
    {
        cli_pic_t temp;
        /* The oldest picture is taken for the new frame, then moved to the end. */
        cli_pic_t *cache = h->cache[0];
        if( h->prev_filter.get_frame( h->prev_hnd, &temp, cur_frame ) ||
            cli_pic_copy( cache, &temp ) ||
            h->prev_filter.release_frame( h->prev_hnd, &temp, cur_frame ) )
        {
            h->eof = cur_frame;
            return;
        }
        // Only pointers move, which keeps the newest picture in the last slot.
        memmove( h->cache, h->cache + 1, ( h->max_size - 1 ) * sizeof(cli_pic_t *) );
        h->cache[h->max_size - 1] = cache;
        cur_frame++;
        h->cur_size++;
    }
}

static int cache_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    cache_hnd_t *h = (cache_hnd_t *)handle;
    if( frame < h->first_frame )
    {
        cli_log( NAME, QENC_LOG_ERROR, "frame %d is before first cached frame %d \n", frame, h->first_frame );
        return -1;
    }
    int last_frame = h->first_frame + h->cur_size - 1;
    int shift = frame - last_frame;
    if( shift > 0 && !h->eof )
        cache_fill( h, last_frame, shift );
    if( frame > h->first_frame + h->cur_size - 1 )
        return -1; /* end of the stream */
    // After the end, frame eof - 1 is in the last slot even if the window never filled: 3 frames
    // in 5 slots give eof 3, and frame 0 is found at 0 - (3 - 5) = 2.
    int idx = frame - ( h->eof ? h->eof - h->max_size : h->first_frame );
    *output = *h->cache[idx];
    return 0;
}

static int cache_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    (void)handle;
    (void)pic;
    (void)frame;
    return 0;
}

static void cache_free( hnd_t handle )
{
    cache_hnd_t *h = (cache_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    cache_free_pictures( h );
    free( h );
}

cli_filter_t cache_filter = { NAME, NULL, cache_init, cache_get_frame, cache_release_frame, cache_free, NULL };
