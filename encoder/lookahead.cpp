/* The lookahead.  Frames enter in display order (through input_list when the
 * lookahead has a thread of its own, else straight into work_list), have the
 * types of their next group decided on work_list, and leave through
 * output_list in coded order, one group at a time, for the encoder's current
 * list.
 *
 * Locks are always taken in the order output_list, input_list, work_list.
 * The thread decides without holding the input mutex, so the encoder can keep
 * handing frames in while a decision runs. */
#include "encoder/lookahead.h"
#include "encoder/slicetype.h"
#include "common/macroblock.h"

#include <assert.h>

/* Moves count frames from the front of src to the end of dst; the caller
 * holds both lists' mutexes. */
static void lookahead_shift( qenc_sync_frame_list_t *dst, qenc_sync_frame_list_t *src, int count )
{
    int i = count;
    while( i-- )
    {
        assert( dst->i_size < dst->i_max_size );
        assert( src->i_size );
        dst->list[dst->i_size++] = qenc_frame_shift( src->list );
        src->i_size--;
    }
    if( count )
    {
        pthread_cond_broadcast( &dst->cv_fill );
        pthread_cond_broadcast( &src->cv_empty );
    }
}

/* References the thread let go of.  The frame pools are the encoder
 * thread's, and the frame may be in the encoder's hands, so the thread only
 * queues them (under the output mutex) and the encoder drops them. */
static void lookahead_release_frames( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    while( look->release_list[0] )
        qenc_frame_push_unused( h, qenc_frame_shift( look->release_list ) );
}

/* Hands the first group of output_list to the encoder; the caller holds the
 * output mutex when the lookahead is threaded. */
static void lookahead_move_to_encoder( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    if( !look->output_list.i_size )
        return;
    int count = look->output_list.list[0]->i_bframe_count + 1;
    for( int i = 0; i < count; i++ )
    {
        qenc_frame_push( h->frames.current, qenc_frame_shift( look->output_list.list ) );
        look->output_list.i_size--;
    }
    pthread_cond_broadcast( &look->output_list.cv_empty );
}

static intptr_t lookahead_decide_aligned( void *a, void *, void * )
{
    qenc_slicetype_decide( (qenc_t *)a );
    return 0;
}

static intptr_t lookahead_analyse_keyframe_aligned( void *a, void *, void * )
{
    qenc_slicetype_analyse( (qenc_t *)a, 1 );
    return 0;
}

/* One decision: the next group of work_list gets its types and coded order
 * and moves to output_list (and on to the encoder when unthreaded). */
static void lookahead_decision_step( qenc_t *h, int b_threaded )
{
    qenc_lookahead_t *look = h->lookahead;
    qenc_stack_align( lookahead_decide_aligned, h, NULL, NULL );

    qenc_frame_t *previous = look->last_nonb;
    look->last_nonb = look->work_list.list[0];
    look->last_nonb->i_reference_count++;
    int count = look->last_nonb->i_bframe_count + 1;

    if( b_threaded )
    {
        pthread_mutex_lock( &look->output_list.mutex );
        /* The whole group must fit: waiting only for one free entry would
         * fill the list to the brim and leave nothing for the drain at
         * close. */
        while( look->output_list.i_size + count > look->output_list.i_max_size )
            pthread_cond_wait( &look->output_list.cv_empty, &look->output_list.mutex );
        if( previous )
            qenc_frame_push( look->release_list, previous );
    }
    else if( previous )
        qenc_frame_push_unused( h, previous );

    pthread_mutex_lock( &look->work_list.mutex );
    lookahead_shift( &look->output_list, &look->work_list, count );
    pthread_mutex_unlock( &look->work_list.mutex );

    if( look->b_analyse_keyframe && IS_QENC_TYPE_I( look->last_nonb->i_type ) )
        qenc_stack_align( lookahead_analyse_keyframe_aligned, h, NULL, NULL );

    if( b_threaded )
        pthread_mutex_unlock( &look->output_list.mutex );
    else
        lookahead_move_to_encoder( h );
}

/* The thread, on the lookahead's private context. */
static void *lookahead_thread_main( void *arg )
{
    qenc_t *h = (qenc_t *)arg;
    qenc_lookahead_t *look = h->lookahead;
    if( h->param.cpu & QENC_CPU_SSEMISALIGN )
        qenc_cpu_mask_misalign();

    pthread_mutex_lock( &look->input_list.mutex );
    while( !look->b_exit_thread )
    {
        pthread_mutex_lock( &look->work_list.mutex );
        int shift = QENC_MIN( look->input_list.i_size, look->work_list.i_max_size - look->work_list.i_size );
        lookahead_shift( &look->work_list, &look->input_list, shift );
        pthread_mutex_unlock( &look->work_list.mutex );
        /* Only this thread changes the work list, so its size stays put. */
        if( look->work_list.i_size > look->i_slicetype_length + h->param.b_vfr_input )
        {
            pthread_mutex_unlock( &look->input_list.mutex );
            lookahead_decision_step( h, 1 );
            pthread_mutex_lock( &look->input_list.mutex );
        }
        else
            while( !look->input_list.i_size && !look->b_exit_thread )
                pthread_cond_wait( &look->input_list.cv_fill, &look->input_list.mutex );
    }

    /* Flushing: everything left is decided, down to the last frame. */
    pthread_mutex_lock( &look->work_list.mutex );
    lookahead_shift( &look->work_list, &look->input_list, look->input_list.i_size );
    pthread_mutex_unlock( &look->work_list.mutex );
    pthread_mutex_unlock( &look->input_list.mutex );
    while( look->work_list.i_size )
        lookahead_decision_step( h, 1 );

    pthread_mutex_lock( &look->output_list.mutex );
    look->b_thread_running = 0;
    pthread_cond_broadcast( &look->output_list.cv_fill );
    pthread_mutex_unlock( &look->output_list.mutex );
    return NULL;
}

/* Participants in the thread's frame-cost walks: the thread and its
 * helpers, one per frame thread up to a few (a lowres row is a short job,
 * and the frame threads need the processors more). */
static int lookahead_worker_count( qenc_t *h )
{
    return QENC_MIN( h->param.i_threads, QENC_LOOKAHEAD_WORKERS_MAX );
}

/* The thread's private context: a copy of the encoder context with its own
 * macroblock arrays, in the lookahead form (no intra borders, no deblocking
 * rows, no bitstream). */
static qenc_t *lookahead_context_new( qenc_t *h )
{
    qenc_t *look_h = (qenc_t *)qenc_malloc( sizeof(qenc_t) );
    if( !look_h )
        return NULL;
    memcpy( (void *)look_h, (void *)h, sizeof(qenc_t) );
    look_h->out.p_bitstream = NULL;
    look_h->out.nal = NULL;
    look_h->nal_buffer = NULL;
    for( int k = 0; k < 5; k++ )
        look_h->intra_border_backup[k][0] = look_h->intra_border_backup[k][1] = NULL;
    look_h->deblock_strength[0] = look_h->deblock_strength[1] = NULL;
    look_h->scratch_buffer = NULL;
    memset( (char *)look_h + offsetof(qenc_t, mb.type), 0,
            offsetof(qenc_t, mb.i_type) - offsetof(qenc_t, mb.type) );
    look_h->sps = &look_h->sps_array[0];
    look_h->pps = &look_h->pps_array[0];
    look_h->mb.b_lookahead_context = 1;
    if( qenc_macroblock_cache_allocate( look_h ) < 0 || qenc_macroblock_thread_allocate( look_h, 1 ) < 0 )
    {
        qenc_macroblock_cache_free( look_h );
        qenc_macroblock_thread_free( look_h, 1 );
        qenc_free( look_h );
        return NULL;
    }
    return look_h;
}

static void lookahead_context_delete( qenc_t *look_h )
{
    qenc_macroblock_cache_free( look_h );
    qenc_macroblock_thread_free( look_h, 1 );
    qenc_free( look_h );
}

static void lookahead_free( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    /* After the thread (the only one walking on them) has ended. */
    qenc_lookahead_workers_delete( look->workers );
    look->workers = NULL;
    qenc_sync_frame_list_delete( &look->input_list );
    qenc_sync_frame_list_delete( &look->work_list );
    if( look->release_list )
        lookahead_release_frames( h );
    if( look->last_nonb )
        qenc_frame_push_unused( h, look->last_nonb );
    look->last_nonb = NULL;
    qenc_sync_frame_list_delete( &look->output_list );
    qenc_free( look->release_list );
    qenc_free( look );
    for( int i = 0; i <= h->param.i_threads && i <= QENC_THREAD_MAX; i++ )
        if( h->thread[i] )
            h->thread[i]->lookahead = NULL;
    h->lookahead = NULL;
}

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
    look->b_analyse_keyframe = ( h->param.rc.b_mbtree || ( h->param.rc.i_vbv_bufsize && h->param.rc.i_rc_lookahead ) )
                               && !h->param.rc.b_stat_read;
    look->i_slicetype_length = i_slicetype_length;

    int size = h->frames.i_delay + 3;
    look->release_list = (qenc_frame_t **)qenc_malloc( ( size + 2 ) * (int)sizeof(qenc_frame_t *) );
    if( !look->release_list ||
        qenc_sync_frame_list_init( &look->input_list, h->param.i_sync_lookahead + 3 ) ||
        qenc_sync_frame_list_init( &look->work_list, size ) ||
        qenc_sync_frame_list_init( &look->output_list, size ) )
        goto fail;
    memset( look->release_list, 0, ( size + 2 ) * sizeof(qenc_frame_t *) );

    if( !h->param.i_sync_lookahead )
        return 0;

    {
        qenc_t *look_h = lookahead_context_new( h );
        if( !look_h )
            goto fail;
        look_h->lookahead = look;
        h->thread[h->param.i_threads] = look_h;
        /* The thread's frame-cost walks are shared with a few helpers;
         * without them (threads that cannot be made) they run on the
         * thread alone, with the same results. */
        look->workers = qenc_lookahead_workers_new( look_h, lookahead_worker_count( h ), h->mb.i_mb_height );
        look->b_thread_running = 1;
        if( pthread_create( &look->thread_handle, NULL, lookahead_thread_main, look_h ) )
        {
            look->b_thread_running = 0;
            qenc_lookahead_workers_delete( look->workers );
            look->workers = NULL;
            h->thread[h->param.i_threads] = NULL;
            lookahead_context_delete( look_h );
            goto fail;
        }
        look->b_thread_started = 1;
    }
    return 0;

fail:
    lookahead_free( h );
    return -1;
}

void qenc_lookahead_delete( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    if( !look )
        return;
    if( look->b_thread_started )
    {
        pthread_mutex_lock( &look->input_list.mutex );
        look->b_exit_thread = 1;
        pthread_cond_broadcast( &look->input_list.cv_fill );
        pthread_mutex_unlock( &look->input_list.mutex );
        pthread_join( look->thread_handle, NULL );
        look->b_thread_started = 0;
        lookahead_context_delete( h->thread[h->param.i_threads] );
        h->thread[h->param.i_threads] = NULL;
    }
    lookahead_free( h );
}

void qenc_lookahead_put_frame( qenc_t *h, qenc_frame_t *frame )
{
    if( h->param.i_sync_lookahead )
        qenc_sync_frame_list_push( &h->lookahead->input_list, frame );
    else
        qenc_sync_frame_list_push( &h->lookahead->work_list, frame );
}

void qenc_lookahead_get_frames( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    if( h->param.i_sync_lookahead )
    {
        pthread_mutex_lock( &look->output_list.mutex );
        while( !look->output_list.i_size && look->b_thread_running )
            pthread_cond_wait( &look->output_list.cv_fill, &look->output_list.mutex );
        lookahead_release_frames( h );
        lookahead_move_to_encoder( h );
        pthread_mutex_unlock( &look->output_list.mutex );
        return;
    }
    /* Encode asks only once the lookahead holds more frames than its delay,
     * or while flushing: the decision sees a full window or the last
     * frames. */
    if( h->frames.current[0] || !look->work_list.i_size )
        return;
    lookahead_decision_step( h, 0 );
}

int qenc_lookahead_is_empty( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    pthread_mutex_lock( &look->output_list.mutex );
    pthread_mutex_lock( &look->work_list.mutex );
    int b_empty = !look->output_list.i_size && !look->work_list.i_size;
    pthread_mutex_unlock( &look->work_list.mutex );
    pthread_mutex_unlock( &look->output_list.mutex );
    return b_empty;
}
