/* The lookahead, synchronous form: every picture is decided on the encoding
 * thread as soon as it is asked for.  The first picture and every picture
 * keyint or more after the last keyframe is an IDR picture, all others are P
 * pictures; a picture forced to IDR, I or keyframe starts a new closed GOP.
 * With intra refresh only the first picture is an IDR picture. */
#include "encoder/lookahead.h"

int qenc_lookahead_init( qenc_t *h, int i_slicetype_length )
{
    qenc_lookahead_t *look = (qenc_lookahead_t *)qenc_malloc( sizeof(qenc_lookahead_t) );
    if( !look )
        return -1;
    memset( (void *)look, 0, sizeof(qenc_lookahead_t) );
    h->lookahead = look;
    for( int i = 0; i < h->param.i_threads; i++ )
        if( h->thread[i] )
            h->thread[i]->lookahead = look;

    look->i_last_keyframe = -h->param.i_keyint;
    look->i_slicetype_length = i_slicetype_length;
    int size = h->frames.i_delay + 3;
    if( qenc_sync_frame_list_init( &look->input_list, size ) ||
        qenc_sync_frame_list_init( &look->work_list, size ) ||
        qenc_sync_frame_list_init( &look->output_list, size ) )
        return -1;
    return 0;
}

void qenc_lookahead_delete( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    if( !look )
        return;
    if( look->input_list.list )
        qenc_sync_frame_list_delete( &look->input_list );
    if( look->work_list.list )
        qenc_sync_frame_list_delete( &look->work_list );
    if( look->output_list.list )
        qenc_sync_frame_list_delete( &look->output_list );
    qenc_free( look );
    h->lookahead = NULL;
}

void qenc_lookahead_put_frame( qenc_t *h, qenc_frame_t *frame )
{
    qenc_sync_frame_list_push( &h->lookahead->work_list, frame );
}

static void lookahead_decide( qenc_t *h, qenc_frame_t *frame )
{
    qenc_lookahead_t *look = h->lookahead;
    int forced = frame->i_type;
    /* With intra refresh only the first picture is an IDR picture; the
     * refresh itself makes the later keyframes. */
    int b_idr_due = h->param.b_intra_refresh ? frame->i_frame == 0
                  : frame->i_frame - look->i_last_keyframe >= h->param.i_keyint;
    if( forced == QENC_TYPE_IDR || forced == QENC_TYPE_I || forced == QENC_TYPE_KEYFRAME || b_idr_due )
    {
        frame->i_type = QENC_TYPE_IDR;
        frame->b_keyframe = 1;
        look->i_last_keyframe = frame->i_frame;
    }
    else
    {
        frame->i_type = QENC_TYPE_P;
        frame->b_keyframe = 0;
    }
    frame->i_bframe_count = 0;
    double fps = h->param.i_fps_num && h->param.i_fps_den
               ? (double)h->param.i_fps_num / h->param.i_fps_den : 25.0;
    frame->f_duration_seconds = 1.0 / fps;
}

void qenc_lookahead_get_frames( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    /* Decide the oldest waiting picture and hand it on.  Only one at a time:
     * the lookahead may hold far more pictures (its delay) than the list of
     * decided pictures has room for, and encode asks again once that list is
     * empty. */
    if( h->frames.current[0] )
        return;
    pthread_mutex_lock( &look->work_list.mutex );
    qenc_frame_t *frame = look->work_list.i_size ? qenc_frame_shift( look->work_list.list ) : NULL;
    if( frame )
    {
        look->work_list.i_size--;
        pthread_cond_broadcast( &look->work_list.cv_empty );
    }
    pthread_mutex_unlock( &look->work_list.mutex );
    if( !frame )
        return;
    lookahead_decide( h, frame );
    frame->i_coded_number = frame->i_frame;
    qenc_frame_push( h->frames.current, frame );
}

int qenc_lookahead_is_empty( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    pthread_mutex_lock( &look->output_list.mutex );
    int b_empty = !look->output_list.i_size;
    pthread_mutex_unlock( &look->output_list.mutex );
    pthread_mutex_lock( &look->work_list.mutex );
    b_empty = b_empty && !look->work_list.i_size;
    pthread_mutex_unlock( &look->work_list.mutex );
    return b_empty;
}
