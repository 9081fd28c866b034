/* Gives variable-rate pictures strictly increasing timestamps from 0 and a
 * duration each: a picture lasts until the next input timestamp. */
#include "filters/filters.h"

#include <stdlib.h>

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;
    cli_pic_t holder;       /* copy of the frame being output */
    cli_pic_t lookahead;    /* the frame after it */
    int holder_alloc;
    int held_frame;         /* frame in the look-ahead picture, -1 none */
    int held_result;        /* result of reading it */
    int64_t pts;
    int64_t last_duration;
} fix_vfr_pts_hnd_t;

static int fix_vfr_pts_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    (void)param;
    (void)opt_string;
    if( !info->vfr )
        return 0;
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)calloc( 1, sizeof(fix_vfr_pts_hnd_t) );
    if( !h )
        return -1;
    h->held_frame = -1;
    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = fix_vfr_pts_filter;
    return 0;
}

static int fix_vfr_pts_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    if( h->held_frame == frame )
    {
        if( h->held_result )
            return h->held_result;
    }
    else
    {
        if( h->held_frame > 0 && h->held_frame < frame &&
            h->prev_filter.release_frame( h->prev_hnd, &h->lookahead, h->held_frame ) )
            return -1;
        h->held_frame = -1;
        if( h->prev_filter.get_frame( h->prev_hnd, &h->lookahead, frame ) )
            return -1;
    }

    if( h->lookahead.duration )
        *output = h->lookahead;
    else
    {
        if( !h->holder_alloc )
        {
            if( cli_pic_alloc( &h->holder, h->lookahead.img.csp, h->lookahead.img.width, h->lookahead.img.height ) )
                return -1;
            h->holder_alloc = 1;
        }
        h->held_frame = frame + 1;
        if( cli_pic_copy( &h->holder, &h->lookahead ) ||
            h->prev_filter.release_frame( h->prev_hnd, &h->lookahead, frame ) )
            return -1;
        h->held_result = h->prev_filter.get_frame( h->prev_hnd, &h->lookahead, frame + 1 );
        if( !h->held_result )
        {
            h->last_duration = h->lookahead.pts - h->holder.pts;
            if( h->last_duration <= 0 )
                h->last_duration = 1;
        }
        /* The last frame keeps the duration of the one before it. */
        h->holder.duration = h->last_duration;
        *output = h->holder;
    }

    output->pts = h->pts;
    h->pts += output->duration;
    return 0;
}

static int fix_vfr_pts_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    /* A frame whose copy was output went back when the copy was taken. */
    if( h->held_frame == frame + 1 )
        return 0;
    return h->prev_filter.release_frame( h->prev_hnd, pic, frame );
}

static void fix_vfr_pts_free( hnd_t handle )
{
    fix_vfr_pts_hnd_t *h = (fix_vfr_pts_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    if( h->holder_alloc )
        cli_pic_clean( &h->holder );
    free( h );
}

cli_filter_t fix_vfr_pts_filter = { "fix_vfr_pts", NULL, fix_vfr_pts_init, fix_vfr_pts_get_frame, fix_vfr_pts_release_frame, fix_vfr_pts_free, NULL };
