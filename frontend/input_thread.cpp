/* Read-ahead input: wraps another input and reads the next picture on a
 * worker thread while the encoder works on the current one.  The worker
 * owns the spare picture from the run at the end of one read to the wait at
 * the start of the next; the caller's picture and the spare are exchanged,
 * never copied. */
#include <stdlib.h>
#include <string.h>

#include "common/base.h"
#include "frontend/input.h"

namespace {

struct thread_job_t
{
    cli_input_t *input;     /* the wrapped module */
    hnd_t hin;
    cli_pic_t *pic;
    int i_frame;
    int status;
};

struct thread_hnd_t
{
    cli_input_t input;      /* the wrapped module's record */
    hnd_t p_handle;         /* the wrapped handle */
    cli_pic_t pic;          /* the spare picture */
    qenc_threadpool_t *pool;
    int next_frame;         /* the frame being read ahead; -1 none */
    int frame_total;        /* 0 unknown */
    thread_job_t *next_args;
};

void *read_frame_thread_int( void *arg )
{
    thread_job_t *j = (thread_job_t *)arg;
    j->status = j->input->read_frame( j->pic, j->hin, j->i_frame );
    return NULL;
}

int thread_in_close_file( hnd_t handle );

int thread_in_open_file( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt )
{
    (void)psz_filename;
    (void)opt;
    thread_hnd_t *h = (thread_hnd_t *)calloc( 1, sizeof(thread_hnd_t) );
    if( !h || cli_input.picture_alloc( &h->pic, info->csp, info->width, info->height ) )
    {
        cli_log( "qenc", QENC_LOG_ERROR, "malloc failed\n" );
        free( h );
        return -1;
    }
    h->input = cli_input;
    h->p_handle = *p_handle;
    h->next_frame = -1;
    h->frame_total = info->num_frames;
    h->next_args = (thread_job_t *)calloc( 1, sizeof(thread_job_t) );
    if( !h->next_args || qenc_threadpool_init( &h->pool, 1, NULL, NULL ) )
    {
        /* The wrapped input stays open: it is still the caller's. */
        h->input.picture_clean( &h->pic );
        free( h->next_args );
        free( h );
        return -1;
    }
    h->next_args->input = &h->input;
    h->next_args->hin = h->p_handle;
    h->next_args->pic = &h->pic;
    thread_input.picture_alloc = h->input.picture_alloc;
    thread_input.picture_clean = h->input.picture_clean;
    *p_handle = h;
    return 0;
}

int thread_in_read_frame( cli_pic_t *p_pic, hnd_t handle, int i_frame )
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    int ret = 0;
    if( h->next_frame >= 0 )
    {
        qenc_threadpool_wait( h->pool, h->next_args );
        ret |= h->next_args->status;
    }
    if( h->next_frame == i_frame )
    {
        cli_pic_t tmp = *p_pic;
        *p_pic = h->pic;
        h->pic = tmp;
    }
    else
    {
        /* The read-ahead was of another frame: what it holds is let go. */
        if( h->next_frame >= 0 && h->input.release_frame && !h->next_args->status )
            h->input.release_frame( &h->pic, h->p_handle );
        ret = h->input.read_frame( p_pic, h->p_handle, i_frame );
    }
    if( !h->frame_total || i_frame + 1 < h->frame_total )
    {
        h->next_args->i_frame = i_frame + 1;
        h->next_args->status = 0;
        qenc_threadpool_run( h->pool, read_frame_thread_int, h->next_args );
        h->next_frame = i_frame + 1;
    }
    else
        h->next_frame = -1;
    return ret;
}

int thread_in_release_frame( cli_pic_t *pic, hnd_t handle )
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    if( h->input.release_frame )
        return h->input.release_frame( pic, h->p_handle );
    return 0;
}

int thread_in_close_file( hnd_t handle )
{
    thread_hnd_t *h = (thread_hnd_t *)handle;
    if( h->next_frame >= 0 )
    {
        /* The frame read ahead and never asked for. */
        qenc_threadpool_wait( h->pool, h->next_args );
        if( h->input.release_frame && !h->next_args->status )
            h->input.release_frame( &h->pic, h->p_handle );
    }
    qenc_threadpool_delete( h->pool );
    h->input.close_file( h->p_handle );
    h->input.picture_clean( &h->pic );
    free( h->next_args );
    free( h );
    return 0;
}

} // namespace

cli_input_t thread_input = { thread_in_open_file, NULL, thread_in_read_frame, thread_in_release_frame, NULL,
                             thread_in_close_file };
