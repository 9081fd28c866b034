/* Refinements judged by the rate-distortion cost of the partition: the
 * quarter-pixel refinement of one vector, and the RD form of the joint
 * refinement of a bi-predicted pair. */
#include "encoder/me.h"

#include <stdlib.h>
#include <string.h>

#include "encoder/me_common.h"
#include "encoder/rdo.h"

namespace {

inline int block_x4( int i4 ) { return ( i4 & 1 ) + ( ( i4 >> 2 ) & 1 ) * 2; }
inline int block_y4( int i4 ) { return ( ( i4 >> 1 ) & 1 ) + ( ( i4 >> 3 ) & 1 ) * 2; }

/* The state of one RD refinement of a vector. */
struct rd_search_t
{
    qenc_t *h;
    qenc_me_t *m;
    int i_pixel, bw, bh;
    int i4, i_list, i_lambda2;
    int b_chroma, chroma_dy;
    pixel *pix[3];            /* prediction targets in the reconstruction buffer */
    const uint16_t *cost_x, *cost_y;
    int bsatd;
    uint64_t bcost;
    int bmx, bmy;
    int b_hit;
};

/* SATD of v; when close enough to the best SATD, its RD cost, v becoming
 * the best when strictly lower. */
void rd_try( rd_search_t *s, int mx, int my )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    qenc_mb_t *mb = &h->mb;
    h->mc.mc_luma( s->pix[0], QENC_FDEC_STRIDE, m->p_ref_plane, m->i_ref_stride[0], mx, my, s->bw, s->bh, &m->weight[0] );
    int satd = h->pixf.mb_cmp[s->i_pixel]( m->p_src[0], QENC_FENC_STRIDE, s->pix[0], QENC_FDEC_STRIDE )
             + s->cost_x[mx] + s->cost_y[my];
    s->bsatd = QENC_MIN( s->bsatd, satd );
    if( satd > s->bsatd * 17 >> 4 )
        return;
    int16_t *mv = mb->cache.mv[s->i_list][qenc_block_cache_index[s->i4]];
    mv[0] = (int16_t)mx;
    mv[1] = (int16_t)my;
    if( s->b_chroma )
    {
        const int cw = s->bw >> 1, ch = s->bh >> 1;
        h->mc.mc_chroma( s->pix[1], s->pix[2], QENC_FDEC_STRIDE, m->p_ref_plane[4], m->i_ref_stride[1],
                         mx, my + s->chroma_dy, cw, ch );
        for( int p = 1; p < 3; p++ )
            if( m->weight[p].weightfn )
                m->weight[p].weightfn[cw >> 2]( s->pix[p], QENC_FDEC_STRIDE, s->pix[p], QENC_FDEC_STRIDE, &m->weight[p], ch );
    }
    uint64_t cost = qenc_rd_cost_partition( h, s->i_lambda2, s->i4, s->i_pixel );
    if( cost < s->bcost )
    {
        s->bcost = cost;
        s->bmx = mx;
        s->bmy = my;
        s->b_hit = 1;
    }
}

/* The points O + d[k] (k in [k0, k1)) that are not the skipped vector;
 * returns the index of the last one that became the best, or -1. */
int rd_pattern( rd_search_t *s, const int8_t (*d)[2], int k0, int k1, int skip_x, int skip_y )
{
    const int ox = s->bmx, oy = s->bmy;
    int hit = -1;
    for( int k = k0; k < k1; k++ )
    {
        int mx = ox + d[k][0], my = oy + d[k][1];
        if( mx == skip_x && my == skip_y )
            continue;
        s->b_hit = 0;
        rd_try( s, mx, my );
        if( s->b_hit )
            hit = k;
    }
    return hit;
}

}   // namespace

void qenc_me_refine_qpel_rd( qenc_t *h, qenc_me_t *m, int i_lambda2, int i4, int i_list )
{
    qenc_mb_t *mb = &h->mb;
    rd_search_t s;
    s.h = h;
    s.m = m;
    s.i_pixel = m->i_pixel;
    s.bw = qenc_pixel_size[m->i_pixel][0];
    s.bh = qenc_pixel_size[m->i_pixel][1];
    s.i4 = i4;
    s.i_list = i_list;
    s.i_lambda2 = i_lambda2;
    s.b_chroma = m->i_pixel <= QENC_PIXEL_8x8;
    s.chroma_dy = qenc_me_chroma_offset( h, m->i_ref );
    const int i8 = i4 >> 2;
    s.pix[0] = mb->p_fdec[0] + 4*block_x4( i4 ) + 4*block_y4( i4 ) * QENC_FDEC_STRIDE;
    s.pix[1] = mb->p_fdec[1] + 4*( i8 & 1 ) + 4*( i8 >> 1 ) * QENC_FDEC_STRIDE;
    s.pix[2] = mb->p_fdec[2] + 4*( i8 & 1 ) + 4*( i8 >> 1 ) * QENC_FDEC_STRIDE;

    /* The prediction goes straight into the reconstruction buffer. */
    mb->b_skip_mc = 1;
    /* Earlier partitions may have moved since the search. */
    if( m->i_pixel != QENC_PIXEL_16x16 && i4 )
        qenc_predict_mv_partition( h, i_list, i4, s.bw >> 2, m->mvp );
    int pmx = m->mvp[0], pmy = m->mvp[1];
    s.cost_x = m->p_cost_mv - m->mvp[0];
    s.cost_y = m->p_cost_mv - m->mvp[1];

    s.bmx = m->mv[0];
    s.bmy = m->mv[1];
    s.bsatd = COST_MAX;
    if( m->i_pixel != QENC_PIXEL_16x16 )
    {
        s.bcost = COST_MAX64;
        rd_try( &s, s.bmx, s.bmy );
    }
    else
    {
        s.bcost = (uint32_t)m->cost;
        h->mc.mc_luma( s.pix[0], QENC_FDEC_STRIDE, m->p_ref_plane, m->i_ref_stride[0], s.bmx, s.bmy, s.bw, s.bh, &m->weight[0] );
        s.bsatd = h->pixf.mb_cmp[s.i_pixel]( m->p_src[0], QENC_FENC_STRIDE, s.pix[0], QENC_FDEC_STRIDE )
                + s.cost_x[s.bmx] + s.cost_y[s.bmy];
    }

    const int *mn = mb->mv_min_spel, *mx = mb->mv_max_spel;
    if( ( pmx != s.bmx || pmy != s.bmy ) && pmx >= mn[0] && pmx <= mx[0] && pmy >= mn[1] && pmy <= mx[1] )
    {
        s.b_hit = 0;
        rd_try( &s, pmx, pmy );
        /* Once the predictor is the best, the patterns below skip the
         * starting vector instead. */
        if( s.b_hit )
        {
            pmx = m->mv[0];
            pmy = m->mv[1];
        }
    }

    if( s.bmy < mn[1] + 3 || s.bmy > mx[1] - 3 || s.bmx < mn[0] + 3 || s.bmx > mx[0] - 3 )
    {
        mb->b_skip_mc = 0;
        return;
    }

    /* Point k of qenc_hex2 lies in direction k - 1; half hexagons go on in
     * the direction of the last move. */
    int hit = rd_pattern( &s, qenc_hex2, 1, 7, pmx, pmy );
    for( int i = 0; hit >= 0 && i < 9; i++ )
    {
        const int odir = qenc_mod6m1[hit];
        if( s.bmy <= mn[1] + 2 || s.bmy >= mx[1] - 2 )
            break;
        hit = rd_pattern( &s, qenc_hex2, odir, odir + 3, pmx, pmy );
    }
    rd_pattern( &s, qenc_square1, 1, 9, pmx, pmy );

    m->cost = (int)(uint32_t)s.bcost;
    m->mv[0] = (int16_t)s.bmx;
    m->mv[1] = (int16_t)s.bmy;
    qenc_cache_fill4( &mb->cache.mv[i_list][qenc_block_cache_index[i4]], s.bw >> 2, s.bh >> 2,
                      qenc_pack16to32( s.bmx, s.bmy ) );
    qenc_cache_fill2( &mb->cache.mvd[i_list][qenc_block_cache_index[i4]], s.bw >> 2, s.bh >> 2,
                      qenc_pack8to16( QENC_MIN( abs( s.bmx - m->mvp[0] ), 66 ), QENC_MIN( abs( s.bmy - m->mvp[1] ), 66 ) ) );
    mb->b_skip_mc = 0;
}


void qenc_me_refine_bidir_rd( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight, int i8, int i_lambda2 )
{
    qenc_me_refine_bidir( h, m0, m1, i_weight, i8, i_lambda2, qenc_rd_cost_partition );
}
