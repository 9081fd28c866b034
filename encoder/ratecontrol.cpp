/* Rate control: constant QP.  I pictures are coded 6 log2(ipratio) below the
 * P QP and B pictures 6 log2(pbratio) above it; nothing adapts yet. */
#include "encoder/ratecontrol.h"

#include <math.h>

struct qenc_ratecontrol_t
{
    int qp_constant[3];     /* by slice type */
    int qp;                 /* QP of the picture being coded */
    int64_t i_qp_sum;       /* sum of macroblock QPs of the picture */
    int i_mbs;
};

int ratecontrol_init( qenc_t *h )
{
    int n = h->param.i_threads + !!h->param.i_sync_lookahead;
    if( n < 1 )
        n = 1;
    qenc_ratecontrol_t *rc = (qenc_ratecontrol_t *)qenc_malloc( n * (int)sizeof(qenc_ratecontrol_t) );
    if( !rc )
        return -1;
    memset( rc, 0, n * sizeof(qenc_ratecontrol_t) );

    int qp = h->param.rc.i_qp;
    float ip = h->param.rc.f_ipratio > 0 ? h->param.rc.f_ipratio : 1.f;
    float pb = h->param.rc.f_pbratio > 0 ? h->param.rc.f_pbratio : 1.f;
    int qp_i = (int)floorf( qp - 6.f * log2f( ip ) + 0.5f );
    int qp_b = (int)floorf( qp + 6.f * log2f( pb ) + 0.5f );
    for( int i = 0; i < n; i++ )
    {
        rc[i].qp_constant[SLICE_TYPE_P] = qenc_clip3( qp, 0, QENC_QP_MAX );
        rc[i].qp_constant[SLICE_TYPE_I] = qenc_clip3( qp_i, 0, QENC_QP_MAX );
        rc[i].qp_constant[SLICE_TYPE_B] = qenc_clip3( qp_b, 0, QENC_QP_MAX );
    }
    for( int i = 0; i < n; i++ )
        if( h->thread[i] )
            h->thread[i]->rc = rc + i;
    h->rc = rc;
    h->mb.b_qp_varies = h->param.rc.i_aq_mode != 0;
    return 0;
}

void qenc_ratecontrol_start( qenc_t *h, int i_force_qp, int overhead )
{
    (void)overhead;
    qenc_ratecontrol_t *rc = h->rc;
    if( i_force_qp > 0 )
        rc->qp = qenc_clip3( i_force_qp - 1, 0, QENC_QP_MAX );
    else
        rc->qp = rc->qp_constant[h->sh.i_type];
    rc->i_qp_sum = 0;
    rc->i_mbs = 0;
}

int qenc_ratecontrol_qp( qenc_t *h )
{
    return h->rc->qp;
}

/* The picture's QP plus the macroblock's adaptive-quantisation offset (the
 * macroblock-tree one on reference pictures), faded out above QP 51. */
int qenc_ratecontrol_mb_qp( qenc_t *h )
{
    float qp = (float)h->rc->qp;
    if( h->param.rc.i_aq_mode && h->fenc->f_qp_offset )
    {
        float *offsets = h->fdec->b_kept_as_ref ? h->fenc->f_qp_offset : h->fenc->f_qp_offset_aq;
        float qp_offset = offsets[h->mb.i_mb_xy];
        if( qp > QENC_QP_MAX_STANDARD )
            qp_offset *= ( QENC_QP_MAX - qp ) * ( 1.f / ( QENC_QP_MAX - QENC_QP_MAX_STANDARD ) );
        qp += qp_offset;
    }
    return qenc_clip3( (int)( qp + 0.5f ), h->param.rc.i_qpmin, h->param.rc.i_qpmax );
}

int qenc_ratecontrol_mb( qenc_t *h, int bits )
{
    (void)bits;
    h->rc->i_qp_sum += h->mb.i_qp;
    h->rc->i_mbs++;
    return 0;
}

int ratecontrol_end( qenc_t *h, int bits, int *filler )
{
    (void)bits;
    qenc_ratecontrol_t *rc = h->rc;
    qenc_frame_stat_t *st = &h->stat.frame;
    *filler = 0;

    st->i_mb_count_i = st->i_mb_count[I_4x4] + st->i_mb_count[I_8x8]
                     + st->i_mb_count[I_16x16] + st->i_mb_count[I_PCM];
    st->i_mb_count_skip = st->i_mb_count[P_SKIP] + st->i_mb_count[B_SKIP];
    st->i_mb_count_p = h->mb.i_mb_count - st->i_mb_count_i - st->i_mb_count_skip;

    double avg = rc->i_mbs ? (double)rc->i_qp_sum / rc->i_mbs : rc->qp;
    h->fdec->f_qp_avg_rc = (float)avg;
    h->fdec->f_qp_avg_aq = (float)avg;
    h->fenc->hrd_timing.cpb_initial_arrival_time = 0;
    h->fenc->hrd_timing.cpb_final_arrival_time = 0;
    h->fenc->hrd_timing.cpb_removal_time = 0;
    h->fenc->hrd_timing.dpb_output_time = 0;
    return 0;
}

/* Constant QP never signals an HRD. */
void qenc_ratecontrol_hrd_fullness( qenc_t *h )
{
    (void)h;
}

void qenc_ratecontrol_summary( qenc_t *h )
{
    (void)h;
}

void qenc_ratecontrol_delete( qenc_t *h )
{
    qenc_free( h->rc );
    h->rc = NULL;
}

/* Constant QP carries nothing from picture to picture. */
void qenc_thread_sync_ratecontrol( qenc_t *cur, qenc_t *prev, qenc_t *next )
{
    (void)cur;
    (void)prev;
    (void)next;
}

void qenc_threads_distribute_ratecontrol( qenc_t *h )
{
    for( int i = 1; i < h->param.i_threads; i++ )
    {
        qenc_ratecontrol_t *t = h->thread[i]->rc;
        t->qp = h->rc->qp;
        t->i_qp_sum = 0;
        t->i_mbs = 0;
    }
}

void qenc_threads_merge_ratecontrol( qenc_t *h )
{
    for( int i = 1; i < h->param.i_threads; i++ )
    {
        qenc_ratecontrol_t *t = h->thread[i]->rc;
        h->rc->i_qp_sum += t->i_qp_sum;
        h->rc->i_mbs += t->i_mbs;
    }
}

/* Nothing of constant QP depends on rates. */
void qenc_ratecontrol_reconfigure( qenc_t *h, int b_init )
{
    (void)h;
    (void)b_init;
}
