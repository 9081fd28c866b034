/* Frame threads and sliced threads. */
#include "encoder/threads.h"

#include <errno.h>
#include <sched.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "encoder/encoder.h"
#include "encoder/lookahead.h"
#include "encoder/lookahead_workers.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

int qenc_thread_lower_priority( int step )
{
    pthread_t self = pthread_self();
    struct sched_param sp;
    int policy;
    if( !pthread_getschedparam( self, &policy, &sp ) )
    {
        int lo = sched_get_priority_min( policy );
        int hi = sched_get_priority_max( policy );
        if( hi > lo )
        {
            sp.sched_priority = QENC_MAX( sp.sched_priority - step, lo );
            return pthread_setschedparam( self, policy, &sp ) ? -1 : 0;
        }
    }
    /* Under a policy without priorities (SCHED_OTHER) the nice value of this
     * one thread orders it against the others. */
    id_t tid = (id_t)syscall( SYS_gettid );
    errno = 0;
    int nice = getpriority( PRIO_PROCESS, tid );
    if( nice == -1 && errno )
        return -1;
    return setpriority( PRIO_PROCESS, tid, QENC_MIN( nice + step, 19 ) ) ? -1 : 0;
}

void *qenc_encoder_thread_init_arg( const qenc_t *h )
{
    intptr_t flags = 0;
    /* Only when the workers, the lookahead's threads (the thread and its
     * helpers, one per frame thread up to their maximum) and the caller's
     * thread outnumber the processors can the workers take the lookahead's
     * processor time.  With a processor for each of them there is nothing
     * to prefer, and a lowered nice value would only make every worker
     * yield to the machine's other programs: a worker held back stalls
     * every picture that waits for its rows (medium at 1080p on 8 threads
     * took 20.7 and 33.8 s instead of 11.9 and 13.0 s beside other loads). */
    int lookahead_threads = QENC_MIN( h->param.i_threads, QENC_LOOKAHEAD_WORKERS_MAX );
    if( h->param.i_sync_lookahead && h->param.i_threads + lookahead_threads + 1 > qenc_cpu_num_processors() )
        flags |= QENC_THREAD_INIT_LOWER_PRIORITY;
    if( h->param.cpu & QENC_CPU_SSEMISALIGN )
        flags |= QENC_THREAD_INIT_MISALIGN;
    return (void *)flags;
}

void qenc_encoder_thread_init( void *arg )
{
    intptr_t flags = (intptr_t)arg;
    /* The lookahead thread decides what every worker codes next: let it run
     * first.  Failing to lower the priority changes nothing else. */
    if( flags & QENC_THREAD_INIT_LOWER_PRIORITY )
        (void)qenc_thread_lower_priority( 10 );
    if( flags & QENC_THREAD_INIT_MISALIGN )
        qenc_cpu_mask_misalign();
}

static void copy_range( qenc_t *dst, const qenc_t *src, size_t from, size_t to )
{
    memcpy( (char *)dst + from, (const char *)src + from, to - from );
}

void qenc_thread_sync_context( qenc_t *dst, qenc_t *src )
{
    if( dst == src )
        return;

    /* Holders: dst takes over src's references and reconstruction and lets go
     * of its own. */
    for( qenc_frame_t **f = src->frames.reference; *f; f++ )
        (*f)->i_reference_count++;
    for( qenc_frame_t **f = dst->frames.reference; *f; f++ )
        qenc_frame_push_unused( src, *f );
    src->fdec->i_reference_count++;
    qenc_frame_push_unused( src, dst->fdec );

    /* Everything from the frame counters up to the per-picture macroblock
     * arrays, which each frame context owns.  src's own job may still be
     * running: what it writes meanwhile (the slice bounds and QP of the
     * header, the current macroblock's position, settings and neighbours,
     * the picture's counters) is set again for every slice and macroblock,
     * so it is left out rather than read while it changes. */
    copy_range( dst, src, offsetof(qenc_t, i_frame), offsetof(qenc_t, sh) );
    copy_range( dst, src, offsetof(qenc_t, sh), offsetof(qenc_t, sh.i_first_mb) );
    copy_range( dst, src, offsetof(qenc_t, sh.i_pps_id), offsetof(qenc_t, sh.i_qp) );
    copy_range( dst, src, offsetof(qenc_t, sh.b_sp_for_swidth), offsetof(qenc_t, b_sh_backup) );
    copy_range( dst, src, offsetof(qenc_t, b_sh_backup), offsetof(qenc_t, mb) );
    copy_range( dst, src, offsetof(qenc_t, mb), offsetof(qenc_t, mb.i_mb_x) );
    dst->param = src->param;
    qenc_thread_sync_stat( dst, src );
    /* Reconfiguration may have chosen other comparison routines. */
    dst->pixf = src->pixf;
}

void qenc_thread_sync_stat( qenc_t *dst, qenc_t *src )
{
    if( dst == src )
        return;
    memcpy( (char *)&dst->stat + sizeof(dst->stat.frame), (char *)&src->stat + sizeof(src->stat.frame),
            sizeof(dst->stat) - sizeof(dst->stat.frame) );
}

static intptr_t slices_write_aligned( void *h, void *, void * )
{
    return qenc_slices_write( (qenc_t *)h );
}

void *qenc_slices_write_job( void *h )
{
    return (void *)qenc_stack_align( slices_write_aligned, h, NULL, NULL );
}

void qenc_thread_band( int rows, int b_interlaced, int i_slices, int i, int n, int *start, int *end )
{
    int height = rows >> b_interlaced;
    int s = i_slices / 2;
    *start = ( ( height * i + s ) / n ) << b_interlaced;
    *end = ( ( height * ( i + 1 ) + s ) / n ) << b_interlaced;
}

void qenc_frame_stat_add( qenc_frame_stat_t *dst, const qenc_frame_stat_t *src )
{
    /* Field by field: the record mixes int, 64-bit and floating-point
     * counters. */
    dst->i_mv_bits += src->i_mv_bits;
    dst->i_tex_bits += src->i_tex_bits;
    dst->i_misc_bits += src->i_misc_bits;
    for( int i = 0; i < QENC_MBTYPE_MAX; i++ )
        dst->i_mb_count[i] += src->i_mb_count[i];
    dst->i_mb_count_i += src->i_mb_count_i;
    dst->i_mb_count_p += src->i_mb_count_p;
    dst->i_mb_count_skip += src->i_mb_count_skip;
    for( int i = 0; i < 2; i++ )
        dst->i_mb_count_8x8dct[i] += src->i_mb_count_8x8dct[i];
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 32; i++ )
            dst->i_mb_count_ref[l][i] += src->i_mb_count_ref[l][i];
    for( int i = 0; i < QENC_PARTTYPE_MAX; i++ )
        dst->i_mb_partition[i] += src->i_mb_partition[i];
    for( int i = 0; i < 6; i++ )
        dst->i_mb_cbp[i] += src->i_mb_cbp[i];
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 13; j++ )
            dst->i_mb_pred_mode[i][j] += src->i_mb_pred_mode[i][j];
    for( int i = 0; i < 3; i++ )
        dst->i_mb_field[i] += src->i_mb_field[i];
    for( int i = 0; i < 2; i++ )
        dst->i_direct_score[i] += src->i_direct_score[i];
    for( int i = 0; i < 3; i++ )
        dst->i_ssd[i] += src->i_ssd[i];
    dst->f_ssim += src->f_ssim;
}

/* Weights the rows of the weighted reference planes the bands may reach, up
 * to pixel row `end` of the picture (all weighted references share the rows
 * of the first one's source). */
static intptr_t threads_weight_rows( void *arg, void *p_end, void * )
{
    qenc_t *h = (qenc_t *)arg;
    int end = (int)(intptr_t)p_end;
    for( int j = 0; j < h->i_ref[0]; j++ )
    {
        if( !h->sh.weight[j][0].weightfn )
            continue;
        qenc_frame_t *frame = h->fref[0][j];
        int stride = frame->i_stride[0];
        int width = frame->i_width[0] + 2 * QENC_PADH;
        int i_padv = QENC_PADV << h->param.b_interlaced;
        pixel *src = frame->filtered[0] - stride * i_padv - QENC_PADH;
        int height = QENC_MIN( 16 + end + i_padv, frame->i_lines[0] + 2 * i_padv ) - h->fenc->i_lines_weighted;
        int offset = h->fenc->i_lines_weighted * stride;
        if( height > 0 )
        {
            h->fenc->i_lines_weighted += height;
            for( int k = j; k < h->i_ref[0]; k++ )
                if( h->sh.weight[k][0].weightfn )
                {
                    pixel *dst = h->fenc->weighted[k] - stride * i_padv - QENC_PADH;
                    qenc_weight_scale_plane( h, dst + offset, stride, src + offset, stride, width, height,
                                             &h->sh.weight[k][0] );
                }
        }
        break;
    }
    return 0;
}

int qenc_threaded_slices_write( qenc_t *h )
{
    int n = h->param.i_threads;
    int width = h->mb.i_mb_width;

    for( int i = 0; i < n; i++ )
    {
        qenc_t *t = h->thread[i];
        if( i )
        {
            t->param = h->param;
            /* Each band keeps its own intra borders, strength rows and
             * scratch buffer; everything before them is the picture's. */
            memcpy( (char *)t + offsetof(qenc_t, i_frame), (char *)h + offsetof(qenc_t, i_frame),
                    offsetof(qenc_t, intra_border_backup) - offsetof(qenc_t, i_frame) );
            qenc_noise_reduction_band_start( t );
        }
        qenc_thread_band( h->mb.i_mb_height, h->param.b_interlaced, h->param.i_slices, i, n,
                          &t->i_threadslice_start, &t->i_threadslice_end );
        t->sh.i_first_mb = t->i_threadslice_start * width;
        t->sh.i_last_mb = t->i_threadslice_end * width - 1;
    }

    /* Every band may reach every row of the references. */
    if( h->sh.i_type == SLICE_TYPE_P )
        qenc_stack_align( threads_weight_rows, h, (void *)(intptr_t)( 16 * h->mb.i_mb_height ), NULL );

    qenc_threads_distribute_ratecontrol( h );

    for( int i = 0; i < n; i++ )
    {
        qenc_threadpool_run( h->threadpool, qenc_slices_write_job, h->thread[i] );
        h->thread[i]->b_thread_active = 1;
    }
    int ret = 0;
    for( int i = 0; i < n; i++ )
    {
        h->thread[i]->b_thread_active = 0;
        if( qenc_threadpool_wait( h->threadpool, h->thread[i] ) )
            ret = -1;
    }
    if( ret )
        return -1;

    /* Border extension and half-pixel planes of the rows above each seam
     * needed the band below it. */
    for( int i = 1; i < n; i++ )
    {
        qenc_t *t = h->thread[i];
        qenc_fdec_filter_row( t, t->i_threadslice_start + 1, 0 );
        if( h->sh.b_mbaff )
            qenc_fdec_filter_row( t, t->i_threadslice_start + 2, 0 );
    }

    qenc_threads_merge_ratecontrol( h );
    for( int i = 1; i < n; i++ )
        qenc_noise_reduction_band_gather( h, h->thread[i] );

    for( int i = 1; i < n; i++ )
    {
        qenc_t *t = h->thread[i];
        for( int j = 0; j < t->out.i_nal; j++ )
        {
            h->out.nal[h->out.i_nal] = t->out.nal[j];
            h->out.i_nal++;
            if( qenc_nal_check_buffer( h ) )
                return -1;
        }
        qenc_frame_stat_add( &h->stat.frame, &t->stat.frame );
    }
    return 0;
}

int qenc_encoder_delayed_frames( qenc_t *h )
{
    int delayed_frames = 0;
    if( h->i_thread_frames > 1 )
    {
        for( int i = 0; i < h->i_thread_frames; i++ )
            delayed_frames += h->thread[i]->b_thread_active;
        h = h->thread[h->i_thread_phase];
    }
    for( int i = 0; h->frames.current[i]; i++ )
        delayed_frames++;
    qenc_lookahead_t *look = h->lookahead;
    pthread_mutex_lock( &look->output_list.mutex );
    pthread_mutex_lock( &look->input_list.mutex );
    pthread_mutex_lock( &look->work_list.mutex );
    delayed_frames += look->output_list.i_size + look->input_list.i_size + look->work_list.i_size;
    pthread_mutex_unlock( &look->work_list.mutex );
    pthread_mutex_unlock( &look->input_list.mutex );
    pthread_mutex_unlock( &look->output_list.mutex );
    return delayed_frames;
}
