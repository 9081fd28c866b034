/* Lowres costs: what a frame would cost as I, as P from an earlier frame or
 * as B between two frames, estimated on the half-resolution planes with one
 * 8x8 lowres block standing for each macroblock.  Costs are cached in the
 * frame per (distance back, distance forward); the per-macroblock results
 * (best cost and lists, vectors and their scores, intra cost, row sums) stay
 * in the frame for the macroblock-tree, rate control and the main encode's
 * vector prediction. */
#include "encoder/slicetype.h"
#include "encoder/weights.h"

#include "common/predict.h"
#include "encoder/adaptive_quant.h"
#include "encoder/lookahead_workers.h"

#include <atomic>

namespace {

const qenc_weight_t lowres_weight_none = {};

/* The mark of a list and distance whose vectors are not searched yet. */
const int16_t LOWRES_MV_UNSEARCHED = 0x7FFF;

/* Every macroblock is visited when the macroblock-tree or the VBV plan needs
 * every row and macroblock cost, and on pictures too small to have an
 * interior; otherwise only the scored interior. */
int lowres_visit_all( qenc_t *h )
{
    return h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize > 0
        || h->mb.i_mb_width <= 2 || h->mb.i_mb_height <= 2;
}

int lowres_mb_scored( qenc_t *h, int x, int y )
{
    if( h->mb.i_mb_width <= 2 || h->mb.i_mb_height <= 2 )
        return 1;
    return x > 0 && x < h->mb.i_mb_width - 1 && y > 0 && y < h->mb.i_mb_height - 1;
}

int lowres_num_mbs( qenc_t *h )
{
    if( h->mb.i_mb_width <= 2 || h->mb.i_mb_height <= 2 )
        return h->mb.i_mb_width * h->mb.i_mb_height;
    return ( h->mb.i_mb_width - 2 ) * ( h->mb.i_mb_height - 2 );
}

/* Whether the macroblock at (x, y) is visited by the frame-cost walk. */
int lowres_mb_visited( qenc_t *h, int x, int y )
{
    if( x < 0 || y < 0 || x >= h->mb.i_mb_width || y >= h->mb.i_mb_height )
        return 0;
    return lowres_visit_all( h ) || lowres_mb_scored( h, x, y );
}

int lowres_aq_weight( qenc_t *h, qenc_frame_t *fenc, int cost, int mb_xy )
{
    if( !h->param.rc.i_aq_mode || !fenc->i_inv_qscale_factor )
        return cost;
    return ( cost * fenc->i_inv_qscale_factor[mb_xy] + 128 ) >> 8;
}

int median3( int a, int b, int c )
{
    return QENC_MAX( QENC_MIN( a, b ), QENC_MIN( QENC_MAX( a, b ), c ) );
}

/* The state of one macroblock's cost. */
struct lowres_mb_t
{
    qenc_t *h;
    qenc_frame_t *fenc;
    qenc_frame_t *fref[2];
    int i_pel_offset;
    int i_stride;
    int i_bipred_weight;
    const qenc_weight_t *w;
    pixel *fenc_buf;
    int i_bcost;
    int list_used;
};

/* Cost of the bi-prediction of vectors mv0 (list 0) and mv1 (list 1) plus
 * penalty; the best so far when cheaper. */
void lowres_try_bidir( lowres_mb_t *s, qenc_me_t m[2], const int16_t mv0[2], const int16_t mv1[2], int penalty )
{
    qenc_t *h = s->h;
    ALIGNED_16( pixel pix1[16*8] );
    ALIGNED_16( pixel pix2[16*8] );
    pixel *src1, *src2;
    int stride1 = 16, stride2 = 16;
    if( h->param.analyse.i_subme <= 1 )
    {
        /* Half-pel vectors read the half-pel planes directly. */
        int i0 = ( ( mv0[0] & 2 ) >> 1 ) + ( mv0[1] & 2 );
        int i1 = ( ( mv1[0] & 2 ) >> 1 ) + ( mv1[1] & 2 );
        stride1 = stride2 = s->i_stride;
        src1 = s->fref[0]->lowres[i0] + s->i_pel_offset + ( mv0[0] >> 2 ) + ( mv0[1] >> 2 ) * s->i_stride;
        src2 = s->fref[1]->lowres[i1] + s->i_pel_offset + ( mv1[0] >> 2 ) + ( mv1[1] >> 2 ) * s->i_stride;
    }
    else
    {
        src1 = h->mc.get_ref( pix1, &stride1, m[0].p_ref_plane, s->i_stride, mv0[0], mv0[1], 8, 8, s->w );
        src2 = h->mc.get_ref( pix2, &stride2, m[1].p_ref_plane, s->i_stride, mv1[0], mv1[1], 8, 8, s->w );
    }
    h->mc.avg[QENC_PIXEL_8x8]( pix1, 16, src1, stride1, src2, stride2, s->i_bipred_weight );
    int cost = penalty + h->pixf.mb_cmp[QENC_PIXEL_8x8]( s->fenc_buf, QENC_FENC_STRIDE, pix1, 16 );
    if( cost < s->i_bcost )
    {
        s->i_bcost = cost;
        s->list_used = 3;
    }
}

/* The vector candidates of list l from the macroblocks visited before this
 * one (right, then below, below-left and below-right), and their predictor. */
int lowres_candidates( qenc_t *h, int16_t (*fenc_mvs)[2], int x, int y, int16_t mvc[4][2], int16_t mvp[2] )
{
    const int w = h->mb.i_mb_width;
    const int mb_xy = x + y * w;
    int i_mvc = 0;
    memset( mvc, 0, 4 * sizeof(mvc[0]) );
    if( lowres_mb_visited( h, x + 1, y ) )
    {
        mvc[i_mvc][0] = fenc_mvs[mb_xy + 1][0];
        mvc[i_mvc][1] = fenc_mvs[mb_xy + 1][1];
        i_mvc++;
    }
    if( lowres_mb_visited( h, x, y + 1 ) )
    {
        static const int dx[3] = { 0, -1, 1 };
        for( int k = 0; k < 3; k++ )
            if( lowres_mb_visited( h, x + dx[k], y + 1 ) )
            {
                mvc[i_mvc][0] = fenc_mvs[mb_xy + w + dx[k]][0];
                mvc[i_mvc][1] = fenc_mvs[mb_xy + w + dx[k]][1];
                i_mvc++;
            }
    }
    if( i_mvc > 1 )
    {
        mvp[0] = (int16_t)median3( mvc[0][0], mvc[1][0], mvc[2][0] );
        mvp[1] = (int16_t)median3( mvc[0][1], mvc[1][1], mvc[2][1] );
    }
    else
    {
        mvp[0] = mvc[0][0];
        mvp[1] = mvc[0][1];
    }
    return i_mvc;
}

/* Lowres intra cost of the macroblock, penalty included. */
int lowres_intra_cost( qenc_t *h, qenc_mb_analysis_t *a, lowres_mb_t *s )
{
    ALIGNED_16( pixel pix_buf[9*QENC_FDEC_STRIDE] );
    ALIGNED_16( pixel edge[36] );
    pixel *pix = &pix_buf[8 + QENC_FDEC_STRIDE];
    const pixel *src = &s->fenc->lowres[0][s->i_pel_offset];
    int satds[3];

    memcpy( pix - QENC_FDEC_STRIDE - 1, src - s->i_stride - 1, 17 * sizeof(pixel) );
    for( int i = 0; i < 8; i++ )
        pix[i * QENC_FDEC_STRIDE - 1] = src[i * s->i_stride - 1];

    h->pixf.intra_mb_cmp_x3_8x8c( s->fenc_buf, pix, satds );
    int i_icost = QENC_MIN3( satds[0], satds[1], satds[2] );

    if( h->param.analyse.i_subme > 1 )
    {
        h->predict_8x8c[QENC_PRED_CHROMA_P]( pix );
        int satd = h->pixf.mb_cmp[QENC_PIXEL_8x8]( s->fenc_buf, QENC_FENC_STRIDE, pix, QENC_FDEC_STRIDE );
        i_icost = QENC_MIN( i_icost, satd );
        h->predict_8x8_filter( pix, edge, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT | QENC_MB_TOPLEFT,
                               QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT );
        for( int i = QENC_PRED_8x8_DDL; i <= QENC_PRED_8x8_HU; i++ )
        {
            h->predict_8x8[i]( pix, edge );
            satd = h->pixf.mb_cmp[QENC_PIXEL_8x8]( s->fenc_buf, QENC_FENC_STRIDE, pix, QENC_FDEC_STRIDE );
            i_icost = QENC_MIN( i_icost, satd );
        }
    }
    return i_icost + 5 * a->i_lambda;
}

/* Searches (or reuses) the best vector of list l and makes it the best
 * prediction when it is cheaper. */
void lowres_list_search( qenc_t *h, qenc_mb_analysis_t *a, lowres_mb_t *s, qenc_me_t *m, int l,
                         int16_t (*fenc_mvs)[2], int *fenc_costs, int b_search )
{
    const int mb_xy = h->mb.i_mb_x + h->mb.i_mb_y * h->mb.i_mb_width;
    int i_cost;
    if( b_search )
    {
        int16_t mvc[4][2];
        int16_t mvp[2];
        int i_mvc = lowres_candidates( h, fenc_mvs, h->mb.i_mb_x, h->mb.i_mb_y, mvc, mvp );
        int b_zero_exit = 0;
        if( !mvp[0] && !mvp[1] )
        {
            i_cost = h->pixf.mb_cmp[QENC_PIXEL_8x8]( s->fenc_buf, QENC_FENC_STRIDE, m->p_ref_weighted, s->i_stride );
            b_zero_exit = i_cost < 64;
        }
        if( b_zero_exit )
        {
            m->mv[0] = m->mv[1] = 0;
        }
        else
        {
            m->mvp[0] = mvp[0];
            m->mvp[1] = mvp[1];
            qenc_me_search( h, m, mvc, i_mvc, NULL );
            i_cost = m->cost - 2 * a->p_cost_mv[0];
            if( m->mv[0] || m->mv[1] )
                i_cost += 5 * a->i_lambda;
        }
        fenc_mvs[mb_xy][0] = m->mv[0];
        fenc_mvs[mb_xy][1] = m->mv[1];
        fenc_costs[mb_xy] = i_cost;
    }
    else
    {
        m->mv[0] = fenc_mvs[mb_xy][0];
        m->mv[1] = fenc_mvs[mb_xy][1];
        i_cost = fenc_costs[mb_xy];
    }
    if( i_cost < s->i_bcost )
    {
        s->i_bcost = i_cost;
        s->list_used = l + 1;
    }
}

/* The vector limits of the lowres search for the macroblock at (x, y). */
void lowres_mv_limits( qenc_t *h, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    mb->mv_min_fpel[0] = -8 * x - 4;
    mb->mv_max_fpel[0] = 8 * ( mb->i_mb_width - 1 - x ) + 4;
    mb->mv_min_spel[0] = 4 * ( mb->mv_min_fpel[0] - 8 );
    mb->mv_max_spel[0] = 4 * ( mb->mv_max_fpel[0] + 8 );
    /* The vertical ones depend on the row only; set on every macroblock, so
     * a macroblock costed on its own gets them too. */
    mb->mv_min_fpel[1] = -8 * y - 4;
    mb->mv_max_fpel[1] = 8 * ( mb->i_mb_height - 1 - y ) + 4;
    mb->mv_min_spel[1] = 4 * ( mb->mv_min_fpel[1] - 8 );
    mb->mv_max_spel[1] = 4 * ( mb->mv_max_fpel[1] + 8 );
}

/* The list-0 vector of frames[p1] at distance p1 - p0 for this macroblock,
 * zero when that frame was never searched at that distance. */
void lowres_ref_mv( qenc_t *h, qenc_frame_t *fref1, int dist, int mb_xy, int16_t mvr[2] )
{
    mvr[0] = mvr[1] = 0;
    if( dist < 1 || dist > h->param.i_bframes + 1 || dist > QENC_BFRAME_MAX + 1 )
        return;
    int16_t (*mvs)[2] = fref1->lowres_mvs[0][dist - 1];
    if( !mvs || mvs[0][0] == LOWRES_MV_UNSEARCHED )
        return;
    mvr[0] = mvs[mb_xy][0];
    mvr[1] = mvs[mb_xy][1];
}

/* The list-0 weight of a P frame's lowres search: the weight analysis in
 * lookahead mode (luma only), which also makes fenc's weighted lowres copy
 * of the reference. */
const qenc_weight_t *lowres_weights( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref )
{
    qenc_weights_analyse( h, fenc, ref, 1 );
    return fenc->weight[0][0].weightfn ? &fenc->weight[0][0] : &lowres_weight_none;
}

}   // namespace

void qenc_lookahead_analysis_init( qenc_t *h, qenc_mb_analysis_t *a )
{
    memset( (void *)a, 0, sizeof(*a) );
    a->i_qp = QENC_LOOKAHEAD_QP;
    a->i_lambda = qenc_lambda_table[a->i_qp];
    a->i_lambda2 = qenc_lambda2_table[a->i_qp];
    qenc_analysis_load_costs( h, a );
    if( h->param.analyse.i_subme > 1 )
    {
        h->mb.i_me_method = QENC_MIN( QENC_ME_HEX, h->param.analyse.i_me );
        h->mb.i_subpel_refine = 4;
    }
    else
    {
        h->mb.i_me_method = QENC_ME_DIA;
        h->mb.i_subpel_refine = 2;
    }
    h->mb.b_chroma_me = 0;
}

void qenc_lookahead_mb_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                             int p0, int p1, int b, int dist_scale_factor, int do_search[2],
                             const qenc_weight_t *w, qenc_lowres_sums_t *sums )
{
    qenc_frame_t *fenc = frames[b];
    const int b_bidir = b < p1;
    const int i_mb_x = h->mb.i_mb_x;
    const int i_mb_y = h->mb.i_mb_y;
    const int mb_xy = i_mb_x + i_mb_y * h->mb.i_mb_width;
    const int b_scored = lowres_mb_scored( h, i_mb_x, i_mb_y );

    lowres_mb_t s;
    s.h = h;
    s.fenc = fenc;
    s.fref[0] = frames[p0];
    s.fref[1] = frames[p1];
    s.i_stride = fenc->i_stride_lowres;
    s.i_pel_offset = 8 * ( i_mb_x + i_mb_y * s.i_stride );
    s.i_bipred_weight = h->param.analyse.b_weightb ? 64 - ( dist_scale_factor >> 2 ) : 32;
    s.w = w ? w : &lowres_weight_none;
    s.fenc_buf = h->mb.fenc_buf;
    s.i_bcost = COST_MAX;
    s.list_used = 0;

    h->mc.copy[QENC_PIXEL_8x8]( s.fenc_buf, QENC_FENC_STRIDE, &fenc->lowres[0][s.i_pel_offset], s.i_stride, 8 );

    if( p0 != p1 )
    {
        lowres_mv_limits( h, i_mb_x, i_mb_y );

        qenc_me_t m[2];
        for( int l = 0; l < 2; l++ )
        {
            qenc_frame_t *fref = s.fref[l];
            memset( (void *)&m[l], 0, sizeof(m[l]) );
            m[l].i_pixel = QENC_PIXEL_8x8;
            m[l].p_cost_mv = a->p_cost_mv;
            m[l].i_ref = 0;
            m[l].i_ref_stride[0] = m[l].i_ref_stride[1] = s.i_stride;
            m[l].p_src[0] = s.fenc_buf;
            for( int k = 0; k < 4; k++ )
                m[l].p_ref_plane[k] = &fref->lowres[k][s.i_pel_offset];
            m[l].weight = l ? &lowres_weight_none : s.w;
            m[l].p_ref_weighted = m[l].p_ref_plane[0];
        }
        /* A weighted list-0 reference is searched full-pel on fenc's
         * weighted lowres copy of it. */
        if( s.w->weightfn && fenc->weighted_lowres )
            m[0].p_ref_weighted = &fenc->weighted_lowres[s.i_pel_offset];

        int16_t (*fenc_mvs[2])[2] = {
            b != p0 ? fenc->lowres_mvs[0][b - p0 - 1] : NULL,
            b != p1 ? fenc->lowres_mvs[1][p1 - b - 1] : NULL };
        int *fenc_costs[2] = {
            b != p0 ? fenc->lowres_mv_scores[0][b - p0 - 1] : NULL,
            b != p1 ? fenc->lowres_mv_scores[1][p1 - b - 1] : NULL };

        if( b_bidir )
        {
            int16_t mvr[2], dmv[2][2];
            lowres_ref_mv( h, frames[p1], p1 - p0, mb_xy, mvr );
            for( int c = 0; c < 2; c++ )
            {
                dmv[0][c] = (int16_t)qenc_clip3( ( mvr[c] * dist_scale_factor + 128 ) >> 8,
                                                 h->mb.mv_min_spel[c], h->mb.mv_max_spel[c] );
                dmv[1][c] = (int16_t)qenc_clip3( ( ( mvr[c] * dist_scale_factor + 128 ) >> 8 ) - mvr[c],
                                                 h->mb.mv_min_spel[c], h->mb.mv_max_spel[c] );
                if( h->param.analyse.i_subme <= 1 )
                {
                    dmv[0][c] = (int16_t)( dmv[0][c] & ~1 );
                    dmv[1][c] = (int16_t)( dmv[1][c] & ~1 );
                }
            }
            lowres_try_bidir( &s, m, dmv[0], dmv[1], 0 );
            if( dmv[0][0] || dmv[0][1] || dmv[1][0] || dmv[1][1] )
            {
                static const int16_t zero[2] = { 0, 0 };
                lowres_try_bidir( &s, m, zero, zero, 0 );
            }
        }

        for( int l = 0; l < 1 + b_bidir; l++ )
            lowres_list_search( h, a, &s, &m[l], l, fenc_mvs[l], fenc_costs[l], do_search[l] );

        if( b_bidir && ( m[0].mv[0] || m[0].mv[1] || m[1].mv[0] || m[1].mv[1] ) )
            lowres_try_bidir( &s, m, m[0].mv, m[1].mv, 5 * a->i_lambda );
    }

    if( !fenc->b_intra_calculated )
    {
        int i_icost = lowres_intra_cost( h, a, &s );
        fenc->i_intra_cost[mb_xy] = (uint16_t)QENC_MIN( i_icost, 65535 );
        int i_icost_aq = lowres_aq_weight( h, fenc, i_icost, mb_xy );
        fenc->i_row_satds[0][0][i_mb_y] += i_icost_aq;
        if( b_scored )
        {
            sums->i_intra_cost += i_icost;
            sums->i_intra_cost_aq += i_icost_aq;
        }
    }

    if( !b_bidir )
    {
        /* P and I: intra may win; B frames never choose intra. */
        int i_icost = fenc->i_intra_cost[mb_xy];
        if( i_icost < s.i_bcost )
        {
            s.i_bcost = i_icost;
            s.list_used = 0;
            if( b_scored )
                sums->i_intra_mbs++;
        }
    }

    if( p0 != p1 )
    {
        int i_bcost_aq = lowres_aq_weight( h, fenc, s.i_bcost, mb_xy );
        fenc->i_row_satds[b - p0][p1 - b][i_mb_y] += i_bcost_aq;
        if( b_scored )
        {
            sums->i_cost += s.i_bcost;
            sums->i_cost_aq += i_bcost_aq;
        }
    }

    fenc->lowres_costs[b - p0][p1 - b][mb_xy] = (uint16_t)( QENC_MIN( s.i_bcost, 16383 ) + ( s.list_used << 14 ) );
}

/* Vectors of a list about to be searched start from zero, so macroblocks
 * the walk does not visit (the outer ring) read zero vectors later, never
 * what an earlier use of the frame left there. */
static void lowres_start_search( qenc_t *h, qenc_frame_t *fenc, int l, int dist )
{
    const size_t n = (size_t)h->mb.i_mb_width * h->mb.i_mb_height;
    memset( (void *)fenc->lowres_mvs[l][dist - 1], 0, n * sizeof(fenc->lowres_mvs[l][dist - 1][0]) );
    memset( (void *)fenc->lowres_mv_scores[l][dist - 1], 0, n * sizeof(int) );
}

/* One frame-cost walk: the pair, the search switches, the part of the
 * picture visited and the sums its rows add up. */
struct lowres_walk_t
{
    qenc_mb_analysis_t *a;
    qenc_frame_t **frames;
    int p0, p1, b;
    int dist_scale_factor;
    int do_search[2];
    const qenc_weight_t *w;

    int b_intra;                /* the intra costs are computed on the way */
    int x_start, x_end, y_start, y_end;
    qenc_lookahead_workers_t *workers;  /* NULL: the rows run one after another */
    std::atomic<int> i_cost, i_cost_aq, i_intra_cost, i_intra_cost_aq, i_intra_mbs;
};

/* Walks below this many rows stay on one thread. */
static const int LOWRES_PARALLEL_MIN_ROWS = 4;
/* A row that has to sleep for the row below wakes once that row is this
 * many macroblocks further than needed. */
static const int LOWRES_WAKE_MARGIN = 6;

/* Row number row of the walk (0 = the bottom row visited), right to left,
 * on h.  A macroblock's vector candidates include those found below-left,
 * below and below-right of it, so with workers the row below must have
 * passed the column to the left first; intra costs read only the picture. */
static void lowres_walk_row( void *arg, qenc_t *h, int row )
{
    lowres_walk_t *walk = (lowres_walk_t *)arg;
    qenc_frame_t *fenc = walk->frames[walk->b];
    const int d0 = walk->b - walk->p0, d1 = walk->p1 - walk->b;
    const int y = walk->y_start - row;
    const int n = walk->x_start - walk->x_end + 1;
    const int b_wait = walk->workers && row > 0 && walk->p0 != walk->p1;
    qenc_lowres_sums_t sums = {};

    h->mb.i_mb_y = y;
    /* Row sums start from zero on every visited row (only the full walk
     * fills the first row, whose entry marks the sums as computed); the
     * interior walk's are not read, but stay free of what an earlier use of
     * the frame left. */
    fenc->i_row_satds[d0][d1][y] = 0;
    if( walk->b_intra )
        fenc->i_row_satds[0][0][y] = 0;
    for( int i = 0; i < n; i++ )
    {
        if( b_wait )
            qenc_lookahead_workers_wait_row( walk->workers, row - 1, QENC_MIN( i + 2, n ),
                                             QENC_MIN( i + 2 + LOWRES_WAKE_MARGIN, n ) );
        h->mb.i_mb_x = walk->x_start - i;
        qenc_lookahead_mb_cost( h, walk->a, walk->frames, walk->p0, walk->p1, walk->b,
                                walk->dist_scale_factor, walk->do_search, walk->w, &sums );
        if( walk->workers )
            qenc_lookahead_workers_row_done( walk->workers, row, i + 1 );
    }
    walk->i_cost += sums.i_cost;
    walk->i_cost_aq += sums.i_cost_aq;
    walk->i_intra_cost += sums.i_intra_cost;
    walk->i_intra_cost_aq += sums.i_intra_cost_aq;
    walk->i_intra_mbs += sums.i_intra_mbs;
    /* The MMX metrics leave the x87 state in use; whatever this thread
     * computes in floating point next must not inherit it. */
    qenc_cpu_emms();
}

/* Visits the macroblocks from the bottom row to the top and, in each row,
 * from right to left (the vectors found serve as candidates of the
 * macroblocks visited later), and adds the sums to the frame's.  On the
 * lookahead's workers when the walk is long enough: the same costs and
 * vectors, the sums added in another order. */
static void lowres_walk( qenc_t *h, lowres_walk_t *walk )
{
    qenc_frame_t *fenc = walk->frames[walk->b];
    const int d0 = walk->b - walk->p0, d1 = walk->p1 - walk->b;
    const int b_all = lowres_visit_all( h );
    walk->x_end = b_all ? 0 : 1;
    walk->x_start = b_all ? h->mb.i_mb_width - 1 : h->mb.i_mb_width - 2;
    walk->y_end = b_all ? 0 : 1;
    walk->y_start = b_all ? h->mb.i_mb_height - 1 : h->mb.i_mb_height - 2;
    walk->b_intra = !fenc->b_intra_calculated;
    walk->i_cost = walk->i_cost_aq = walk->i_intra_cost = walk->i_intra_cost_aq = walk->i_intra_mbs = 0;
    const int rows = walk->y_start - walk->y_end + 1;

    qenc_lookahead_workers_t *workers = h->lookahead ? h->lookahead->workers : NULL;
    if( workers && qenc_lookahead_workers_owner( workers ) == h && rows >= LOWRES_PARALLEL_MIN_ROWS )
    {
        walk->workers = workers;
        /* Intra, P and B walks differ in work per row. */
        const int kind = walk->p0 == walk->p1 ? 0 : walk->b == walk->p1 ? 1 : 2;
        qenc_lookahead_workers_run( workers, h, lowres_walk_row, walk, rows, kind );
        /* What the walk on one thread leaves in the context: the position
         * and vector limits of its last macroblock. */
        h->mb.i_mb_x = walk->x_end;
        h->mb.i_mb_y = walk->y_end;
        if( walk->p0 != walk->p1 )
            lowres_mv_limits( h, walk->x_end, walk->y_end );
    }
    else
    {
        walk->workers = NULL;
        for( int row = 0; row < rows; row++ )
            lowres_walk_row( walk, h, row );
    }

    fenc->i_cost_est[d0][d1] += walk->i_cost;
    fenc->i_cost_est_aq[d0][d1] += walk->i_cost_aq;
    fenc->i_cost_est[0][0] += walk->i_intra_cost;
    fenc->i_cost_est_aq[0][0] += walk->i_intra_cost_aq;
    fenc->i_intra_mbs[d0] += walk->i_intra_mbs;
}

int qenc_lookahead_frame_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                               int p0, int p1, int b, int b_intra_penalty )
{
    qenc_frame_t *fenc = frames[b];
    const int d0 = b - p0, d1 = p1 - b;
    int i_score;

    if( fenc->i_cost_est[d0][d1] >= 0 && ( h->param.rc.i_vbv_bufsize <= 0 || fenc->i_row_satds[d0][d1][0] != -1 ) )
        i_score = fenc->i_cost_est[d0][d1];
    else
    {
        int do_search[2];
        const qenc_weight_t *w = &lowres_weight_none;
        do_search[0] = b != p0 && fenc->lowres_mvs[0][d0 - 1][0][0] == LOWRES_MV_UNSEARCHED;
        do_search[1] = b != p1 && fenc->lowres_mvs[1][d1 - 1][0][0] == LOWRES_MV_UNSEARCHED;
        if( do_search[0] )
        {
            if( h->param.analyse.i_weightp && b == p1 )
                w = lowres_weights( h, fenc, frames[p0] );
            lowres_start_search( h, fenc, 0, d0 );
        }
        if( do_search[1] )
            lowres_start_search( h, fenc, 1, d1 );
        if( b == p1 )
            fenc->i_intra_mbs[d0] = 0;
        if( !fenc->b_intra_calculated )
        {
            fenc->i_cost_est[0][0] = 0;
            fenc->i_cost_est_aq[0][0] = 0;
        }

        const int dist_scale_factor = p1 != p0 ? ( ( d0 << 8 ) + ( ( p1 - p0 ) >> 1 ) ) / ( p1 - p0 ) : 128;
        fenc->i_cost_est[d0][d1] = 0;
        fenc->i_cost_est_aq[d0][d1] = 0;

        lowres_walk_t walk;
        walk.a = a;
        walk.frames = frames;
        walk.p0 = p0;
        walk.p1 = p1;
        walk.b = b;
        walk.dist_scale_factor = dist_scale_factor;
        walk.do_search[0] = do_search[0];
        walk.do_search[1] = do_search[1];
        walk.w = w;
        lowres_walk( h, &walk );

        i_score = fenc->i_cost_est[d0][d1];
        if( b != p1 )
            i_score = (int)( (int64_t)i_score * 100 / ( 120 + h->param.i_b_bias ) );
        else
            fenc->b_intra_calculated = 1;
        fenc->i_cost_est[d0][d1] = i_score;
    }

    if( b_intra_penalty )
    {
        /* A little bonus for intra macroblocks, which code better than
         * their SATD suggests. */
        int num_mbs = lowres_num_mbs( h );
        i_score += (int)( (int64_t)i_score * fenc->i_intra_mbs[d0] / ( num_mbs * 8 ) );
    }
    return i_score;
}

int qenc_lookahead_frame_cost_aq( qenc_t *h, qenc_frame_t **frames, int p0, int p1, int b )
{
    qenc_frame_t *fenc = frames[b];
    const int d0 = b - p0, d1 = p1 - b;
    const float *qp_offset = IS_QENC_TYPE_B( fenc->i_type ) ? fenc->f_qp_offset_aq : fenc->f_qp_offset;
    int i_score = 0;
    for( int y = h->mb.i_mb_height - 1; y >= 0; y-- )
    {
        fenc->i_row_satds[d0][d1][y] = 0;
        for( int x = h->mb.i_mb_width - 1; x >= 0; x-- )
        {
            const int mb_xy = x + y * h->mb.i_mb_width;
            int i_mb_cost = fenc->lowres_costs[d0][d1][mb_xy] & 0x3FFF;
            int i_factor = qp_offset ? qenc_exp2fix8( qp_offset[mb_xy] ) : 256;
            int i_mb_cost_aq = ( i_mb_cost * i_factor + 128 ) >> 8;
            fenc->i_row_satds[d0][d1][y] += i_mb_cost_aq;
            if( lowres_mb_scored( h, x, y ) )
                i_score += i_mb_cost_aq;
        }
    }
    return i_score;
}

int qenc_lookahead_vbv_frame_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                                   int p0, int p1, int b )
{
    int i_cost = qenc_lookahead_frame_cost( h, a, frames, p0, p1, b, 0 );
    if( h->param.rc.i_aq_mode )
    {
        if( h->param.rc.b_mbtree )
            return qenc_lookahead_frame_cost_aq( h, frames, p0, p1, b );
        return frames[b]->i_cost_est_aq[b - p0][p1 - b];
    }
    return i_cost;
}
