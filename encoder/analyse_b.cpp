/* B macroblock partition analysis: the 16x16 searches of both lists with
 * the bi-predicted pair and the fast exit to B_SKIP, the four 8x8 blocks
 * with a list (or direct) choice each, the 16x8 / 8x16 halves with a list
 * choice each, and the RD costs of the candidates near the best. */
#include "encoder/analyse_b.h"

#include "encoder/analyse_p.h"
#include "encoder/macroblock.h"
#include "encoder/me_common.h"
#include "encoder/rdo.h"

#include <assert.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* B slices carry no explicit weights: the searches compare plain planes. */
const qenc_weight_t weight_none[3] = {};

/* Bit cost of a two-part type B_L0_L0 .. B_BI_BI, times lambda. */
const uint8_t b_two_part_cost[9] = { 5, 7, 7, 7, 5, 7, 9, 9, 9 };

inline uint32_t mv32( const int16_t *mv )
{
    uint32_t v;
    memcpy( &v, mv, 4 );
    return v;
}

inline void cp32( int16_t *dst, const int16_t *src )
{
    memcpy( dst, src, 4 );
}

inline qenc_mb_analysis_list_t *list_of( qenc_mb_analysis_t *a, int l )
{
    return l ? &a->l1 : &a->l0;
}

inline void copy_me( qenc_t *h, qenc_me_t *dst, const qenc_me_t *src )
{
    h->mc.memcpy_aligned( dst, src, sizeof(qenc_me_t) );
}

inline void cache_ref( qenc_t *h, int l, int idx, int w, int hgt, int i_ref )
{
    qenc_cache_fill1( &h->mb.cache.ref[l][qenc_block_cache_index[idx]], w, hgt, (uint8_t)i_ref );
}

inline void cache_mv( qenc_t *h, int l, int idx, int w, int hgt, const int16_t *mv )
{
    qenc_cache_fill4( &h->mb.cache.mv[l][qenc_block_cache_index[idx]], w, hgt, mv32( mv ) );
}

/* A part that does not use list l: reference -1, no vector. */
inline void cache_unused( qenc_t *h, int l, int idx, int w, int hgt )
{
    int c = qenc_block_cache_index[idx];
    qenc_cache_fill1( &h->mb.cache.ref[l][c], w, hgt, (uint8_t)-1 );
    qenc_cache_fill4( &h->mb.cache.mv[l][c], w, hgt, 0 );
    qenc_cache_fill2( &h->mb.cache.mvd[l][c], w, hgt, 0 );
}

/* Cost of the vector (x, y) against the search's predictor. */
inline int mv_cost( const qenc_me_t *m, int x, int y )
{
    return m->p_cost_mv[x - m->mvp[0]] + m->p_cost_mv[y - m->mvp[1]];
}

/* Distortion of the bi-prediction of a block at (x, y) pixels of the
 * macroblock from search records m0 and m1 (their planes point at the
 * block) with the vectors mv0 and mv1: luma, and chroma when the analysis
 * compares chroma. */
int bipred_distortion( qenc_t *h, int i_pixel, int x, int y, const qenc_me_t *m0, const int16_t *mv0,
                       const qenc_me_t *m1, const int16_t *mv1 )
{
    qenc_mb_t *mb = &h->mb;
    const int bw = qenc_pixel_size[i_pixel][0], bh = qenc_pixel_size[i_pixel][1];
    const int weight = mb->bipred_weight[m0->i_ref][m1->i_ref];
    ALIGNED_16( pixel pix0[16*16] );
    ALIGNED_16( pixel pix1[16*16] );
    ALIGNED_16( pixel bi[16*16] );
    int stride0 = 16, stride1 = 16;
    pixel *src0 = h->mc.get_ref( pix0, &stride0, (pixel **)m0->p_ref_plane, m0->i_ref_stride[0],
                                 mv0[0], mv0[1], bw, bh, weight_none );
    pixel *src1 = h->mc.get_ref( pix1, &stride1, (pixel **)m1->p_ref_plane, m1->i_ref_stride[0],
                                 mv1[0], mv1[1], bw, bh, weight_none );
    h->mc.avg[i_pixel]( bi, 16, src0, stride0, src1, stride1, weight );
    int cost = h->pixf.mb_cmp[i_pixel]( mb->p_fenc[0] + x + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE, bi, 16 );
    if( mb->b_chroma_me )
    {
        const int cw = bw >> 1, ch = bh >> 1;
        const int oenc = ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
        /* U at the left of each buffer, V 8 pixels to the right. */
        h->mc.mc_chroma( pix0, pix0 + 8, 16, m0->p_ref_plane[4], m0->i_ref_stride[1],
                         mv0[0], mv0[1] + qenc_me_chroma_offset( h, m0->i_ref ), cw, ch );
        h->mc.mc_chroma( pix1, pix1 + 8, 16, m1->p_ref_plane[4], m1->i_ref_stride[1],
                         mv1[0], mv1[1] + qenc_me_chroma_offset( h, m1->i_ref ), cw, ch );
        h->mc.avg[i_pixel + 3]( bi, 16, pix0, 16, pix1, 16, weight );
        h->mc.avg[i_pixel + 3]( bi + 8, 16, pix0 + 8, 16, pix1 + 8, 16, weight );
        cost += h->pixf.mb_cmp[i_pixel + 3]( mb->p_fenc[1] + oenc, QENC_FENC_STRIDE, bi, 16 )
              + h->pixf.mb_cmp[i_pixel + 3]( mb->p_fenc[2] + oenc, QENC_FENC_STRIDE, bi + 8, 16 );
    }
    return cost;
}

/* The bi-prediction cost of the pair at their own vectors: distortion, both
 * vector costs and both reference costs. */
int bipred_cost( qenc_t *h, int i_pixel, int x, int y, const qenc_me_t *m0, const qenc_me_t *m1 )
{
    return bipred_distortion( h, i_pixel, x, y, m0, m0->mv, m1, m1->mv )
         + m0->cost_mv + m1->cost_mv + m0->i_ref_cost + m1->i_ref_cost;
}

/* One 16x16 search of list l against reference i_ref. */
void search_16x16( qenc_t *h, qenc_mb_analysis_t *a, int l, int i_ref, int *p_halfpel_thresh )
{
    qenc_mb_t *mb = &h->mb;
    qenc_mb_analysis_list_t *ll = list_of( a, l );
    qenc_me_t m;
    ALIGNED_4( int16_t mvc[9][2] );
    int i_mvc;
    qenc_analysis_me_load_list( h, a, &m, QENC_PIXEL_16x16, l, i_ref, 0, 0 );
    if( p_halfpel_thresh )
        *p_halfpel_thresh -= m.i_ref_cost;
    /* The cache keeps the direct prediction: the candidates read it. */
    qenc_predict_mv_16x16( h, l, i_ref, m.mvp );
    qenc_predict_mv_candidates( h, l, i_ref, mvc, &i_mvc );
    qenc_me_search( h, &m, mvc, i_mvc, p_halfpel_thresh );
    m.cost += m.i_ref_cost;
    if( p_halfpel_thresh )
        *p_halfpel_thresh += m.i_ref_cost;
    cp32( ll->mvc[i_ref][0], m.mv );
    cp32( mb->ref_mv16x16[l][i_ref][mb->i_mb_xy], m.mv );
    if( m.cost < ll->me16x16.cost )
        copy_me( h, &ll->me16x16, &m );
}

/* After reference 0 of list l: whether the list's best vector still lies
 * within a quarter pixel of the direct one. */
int near_direct( qenc_t *h, qenc_mb_analysis_t *a, int l )
{
    const int16_t *mv = list_of( a, l )->me16x16.mv;
    const int16_t *d = h->mb.cache.direct_mv[l][0];
    return abs( mv[0] - d[0] ) + abs( mv[1] - d[1] ) <= 1;
}

/* The 8x8 block i's choice among list 0, list 1, bi and direct, its cost
 * added to the 8x8 total and written into the cache. */
void choose_8x8( qenc_t *h, qenc_mb_analysis_t *a, int i )
{
    qenc_mb_t *mb = &h->mb;
    qenc_me_t *m0 = &a->l0.me8x8[i], *m1 = &a->l1.me8x8[i];
    const int x = 8*( i & 1 ), y = 8*( i >> 1 );
    /* The bi-prediction's distortion, kept for the 16x8 / 8x16 estimates. */
    a->i_satd8x8[2][i] = bipred_distortion( h, QENC_PIXEL_8x8, x, y, m0, m0->mv, m1, m1->mv );
    int i_bi = a->i_satd8x8[2][i] + m0->cost_mv + m1->cost_mv + m0->i_ref_cost + m1->i_ref_cost
             + 5 * a->i_lambda;
    m0->cost += 3 * a->i_lambda;
    m1->cost += 3 * a->i_lambda;

    int part = PART_L0_8x8, cost = m0->cost;
    if( m1->cost < cost )
    {
        part = PART_L1_8x8;
        cost = m1->cost;
    }
    if( i_bi < cost )
    {
        part = PART_BI_8x8;
        cost = i_bi;
    }
    if( a->i_cost8x8direct[i] < cost )
    {
        part = PART_DIRECT_8x8;
        cost = a->i_cost8x8direct[i];
    }
    mb->i_sub_partition[i] = (uint8_t)part;
    a->i_cost8x8bi += cost;
    qenc_analysis_cache_b8x8( h, a, i );
}

/* Largest reference list l's neighbours use, when its 16x16 search chose
 * reference 0 and the neighbours are inter; else its last reference. */
int mixed_ref_limit( qenc_t *h, qenc_mb_analysis_t *a, int l )
{
    qenc_mb_t *mb = &h->mb;
    int i_maxref = mb->i_fref[l] - 1;
    if( i_maxref > 0 && list_of( a, l )->me16x16.i_ref == 0
        && mb->i_mb_type_top > 0 && mb->i_mb_type_left[0] > 0 )
    {
        /* top-left, above columns 0 and 2, the top-right macroblock's first
         * column, left of rows 0 and 2 */
        static const int8_t neighbours[6] = { -9, -8, -6, -4, -1, 15 };
        const int8_t *ref = &mb->cache.ref[l][qenc_block_cache_index[0]];
        i_maxref = 0;
#pragma GCC unroll 6
        for( int k = 0; k < 6; k++ )
            i_maxref = QENC_MAX( i_maxref, (int)ref[neighbours[k]] );
    }
    return i_maxref;
}

/* The search of list l for one half of a 16x8 (b_16x8) or 8x16 macroblock:
 * the references of the list's searches of the half's two 8x8 blocks. */
void search_half( qenc_t *h, qenc_mb_analysis_t *a, int b_16x8, int i, int l )
{
    qenc_mb_analysis_list_t *ll = list_of( a, l );
    const int b0 = b_16x8 ? 2*i : i, b1 = b_16x8 ? 2*i + 1 : i + 2;
    const int idx = b_16x8 ? 8*i : 4*i;
    const int w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;
    const int i_pixel = b_16x8 ? QENC_PIXEL_16x8 : QENC_PIXEL_8x16;
    const int x = b_16x8 ? 0 : 8*i, y = b_16x8 ? 8*i : 0;
    const int refs[2] = { ll->me8x8[b0].i_ref, ll->me8x8[b1].i_ref };
    const int n_ref = refs[0] == refs[1] ? 1 : 2;
    qenc_me_t *best = b_16x8 ? &ll->me16x8[i] : &ll->me8x16[i];
    qenc_me_t m;
    ALIGNED_4( int16_t mvc[3][2] );

    best->cost = INT_MAX;
    for( int j = 0; j < n_ref; j++ )
    {
        const int i_ref = refs[j];
        qenc_analysis_me_load_list( h, a, &m, i_pixel, l, i_ref, x, y );
        cp32( mvc[0], ll->mvc[i_ref][0] );
        cp32( mvc[1], ll->mvc[i_ref][b0 + 1] );
        cp32( mvc[2], ll->mvc[i_ref][b1 + 1] );
        cache_ref( h, l, idx, w, hgt, i_ref );
        qenc_predict_mv_partition( h, l, idx, w, m.mvp );
        qenc_me_search( h, &m, mvc, 3, NULL );
        m.cost += m.i_ref_cost;
        if( m.cost < best->cost )
            copy_me( h, best, &m );
    }
}

void analyse_b_halves( qenc_t *h, qenc_mb_analysis_t *a, int b_16x8, int i_best_satd )
{
    qenc_mb_t *mb = &h->mb;
    int *total = b_16x8 ? &a->i_cost16x8bi : &a->i_cost8x16bi;
    int *parts = b_16x8 ? a->i_mb_partition16x8 : a->i_mb_partition8x16;
    const int *est = b_16x8 ? a->i_cost_est16x8 : a->i_cost_est8x16;
    const int i_pixel = b_16x8 ? QENC_PIXEL_16x8 : QENC_PIXEL_8x16;
    const int w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;

    mb->i_partition = b_16x8 ? PART_16x8 : PART_8x16;
    *total = 0;
#pragma GCC unroll 2
    for( int i = 0; i < 2; i++ )
    {
        const int idx = b_16x8 ? 8*i : 4*i;
        const int x = b_16x8 ? 0 : 8*i, y = b_16x8 ? 8*i : 0;
        search_half( h, a, b_16x8, i, 0 );
        search_half( h, a, b_16x8, i, 1 );
        qenc_me_t *m0 = b_16x8 ? &a->l0.me16x8[i] : &a->l0.me8x16[i];
        qenc_me_t *m1 = b_16x8 ? &a->l1.me16x8[i] : &a->l1.me8x16[i];
        const int i_bi = bipred_cost( h, i_pixel, x, y, m0, m1 );

        int part = PART_L0_8x8, cost = m0->cost;
        if( m1->cost < cost )
        {
            part = PART_L1_8x8;
            cost = m1->cost;
        }
        /* Bi-prediction codes a second vector: it must win by more than
         * one bit. */
        if( i_bi + a->i_lambda < cost )
        {
            part = PART_BI_8x8;
            cost = i_bi;
        }
        parts[i] = part;
        *total += cost;

        if( i == 0 )
        {
            const int scale = 16 + !!a->i_mbrd + !!mb->i_psy_rd;
            if( (int64_t)*total + est[1] > (int64_t)scale * i_best_satd / 16 )
            {
                *total = COST_MAX;
                return;
            }
        }
        if( part != PART_L1_8x8 )
        {
            cache_ref( h, 0, idx, w, hgt, m0->i_ref );
            cache_mv( h, 0, idx, w, hgt, m0->mv );
        }
        else
            cache_unused( h, 0, idx, w, hgt );
        if( part != PART_L0_8x8 )
        {
            cache_ref( h, 1, idx, w, hgt, m1->i_ref );
            cache_mv( h, 1, idx, w, hgt, m1->mv );
        }
        else
            cache_unused( h, 1, idx, w, hgt );
    }
    const int type = B_L0_L0 + 3 * ( parts[0] >> 2 ) + ( parts[1] >> 2 );
    if( b_16x8 )
        a->i_mb_type16x8 = type;
    else
        a->i_mb_type8x16 = type;
    *total += a->i_lambda * b_two_part_cost[type - B_L0_L0];
}

/* RD cost of one candidate, once (the marker 2^28 means not computed). */
void rd_candidate( qenc_t *h, qenc_mb_analysis_t *a, int i_satd, int thresh, int *p_rd, int i_type,
                   int i_partition )
{
    qenc_mb_t *mb = &h->mb;
    if( i_satd > thresh || *p_rd != COST_MAX )
        return;
    mb->i_type = i_type;
    mb->i_partition = i_partition;
    qenc_analysis_update_cache( h, a );
    *p_rd = qenc_rd_cost_macroblock( h, a->i_lambda2 );
}

} // namespace

void qenc_analysis_me_load_list( qenc_t *h, qenc_mb_analysis_t *a, qenc_me_t *m, int i_pixel,
                                 int l, int i_ref, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    int sy = mb->i_stride[0], sc = mb->i_stride[1];
    m->i_pixel = i_pixel;
    m->p_cost_mv = a->p_cost_mv;
    m->i_ref_cost = a->p_cost_ref[l][i_ref];
    m->i_ref = i_ref;
    m->weight = weight_none;
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
        m->p_ref_plane[k] = mb->p_fref[l][i_ref][k] ? mb->p_fref[l][i_ref][k] + x + y*sy : NULL;
    m->p_ref_plane[4] = mb->p_fref[l][i_ref][4] + x + ( y >> 1 )*sc;
    m->p_ref_plane[5] = NULL;
    m->p_ref_weighted = m->p_ref_plane[0];
    m->p_src[0] = mb->p_fenc[0] + x + y*QENC_FENC_STRIDE;
    m->p_src[1] = mb->p_fenc[1] + ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
    m->p_src[2] = mb->p_fenc[2] + ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
    m->p_integral = i_ref < 16 && mb->p_integral[l][i_ref] ? mb->p_integral[l][i_ref] + x + y*sy : NULL;
    m->i_ref_stride[0] = sy;
    m->i_ref_stride[1] = sc;
}

void qenc_analyse_b_direct( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    /* B_Direct_16x16 and the direct sub-type are the one-bit codes. */
    a->i_cost16x16direct = a->i_lambda;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        const int x = 8*( i & 1 ), y = 8*( i >> 1 );
        int cost = h->pixf.mb_cmp[QENC_PIXEL_8x8]( mb->p_fenc[0] + x + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE,
                                                  mb->p_fdec[0] + x + y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE );
        if( mb->b_chroma_me )
        {
            const int oenc = ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
            const int odec = ( x >> 1 ) + ( y >> 1 )*QENC_FDEC_STRIDE;
            cost += h->pixf.mb_cmp[QENC_PIXEL_4x4]( mb->p_fenc[1] + oenc, QENC_FENC_STRIDE, mb->p_fdec[1] + odec, QENC_FDEC_STRIDE )
                  + h->pixf.mb_cmp[QENC_PIXEL_4x4]( mb->p_fenc[2] + oenc, QENC_FENC_STRIDE, mb->p_fdec[2] + odec, QENC_FDEC_STRIDE );
        }
        a->i_cost16x16direct += cost;
        a->i_cost8x8direct[i] = cost + a->i_lambda;
    }
}

void qenc_analyse_b_16x16( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int thresh[2] = { INT_MAX, INT_MAX };
    int *p_thresh[2] = { mb->i_fref[0] > 1 ? &thresh[0] : NULL, mb->i_fref[1] > 1 ? &thresh[1] : NULL };

    mb->i_partition = PART_16x16;
    a->l0.me16x16.cost = a->l1.me16x16.cost = INT_MAX;

    /* List 1 reference 0 and list 0 reference 0 first: a macroblock that
     * follows its direct prediction leaves after these two. */
    search_16x16( h, a, 1, 0, p_thresh[1] );
    if( a->b_try_skip && !near_direct( h, a, 1 ) )
        a->b_try_skip = 0;
    int i_next_l1 = 1;
    if( !a->b_try_skip )
    {
        for( ; i_next_l1 < mb->i_fref[1]; i_next_l1++ )
            search_16x16( h, a, 1, i_next_l1, p_thresh[1] );
    }
    search_16x16( h, a, 0, 0, p_thresh[0] );
    if( a->b_try_skip )
    {
        if( !near_direct( h, a, 0 ) )
            a->b_try_skip = 0;
        else
        {
            mb->i_type = B_SKIP;
            qenc_analysis_update_cache( h, a );
            return;
        }
    }
    for( int r = 1; r < mb->i_fref[0]; r++ )
        search_16x16( h, a, 0, r, p_thresh[0] );
    for( ; i_next_l1 < mb->i_fref[1]; i_next_l1++ )
        search_16x16( h, a, 1, i_next_l1, p_thresh[1] );
    assert( a->l0.me16x16.mv[1] <= mb->mv_max_spel[1] || h->i_thread_frames == 1 );
    assert( a->l1.me16x16.mv[1] <= mb->mv_max_spel[1] || h->i_thread_frames == 1 );

    copy_me( h, &a->l0.bi16x16, &a->l0.me16x16 );
    copy_me( h, &a->l1.bi16x16, &a->l1.me16x16 );
    qenc_me_t *b0 = &a->l0.bi16x16, *b1 = &a->l1.bi16x16;
    a->i_cost16x16bi = bipred_cost( h, QENC_PIXEL_16x16, 0, 0, b0, b1 );

    /* The pair at zero vectors: static areas often average best there. */
    if( mv32( b0->mv ) | mv32( b1->mv ) )
    {
        static const int16_t zero[2] = { 0, 0 };
        const int zc0 = mv_cost( b0, 0, 0 ), zc1 = mv_cost( b1, 0, 0 );
        const int cost00 = bipred_distortion( h, QENC_PIXEL_16x16, 0, 0, b0, zero, b1, zero )
                         + zc0 + zc1 + b0->i_ref_cost + b1->i_ref_cost;
        if( cost00 < a->i_cost16x16bi )
        {
            cp32( b0->mv, zero );
            cp32( b1->mv, zero );
            b0->cost_mv = zc0;
            b1->cost_mv = zc1;
            a->i_cost16x16bi = cost00;
        }
    }

    a->i_cost16x16bi += 5 * a->i_lambda;
    a->l0.me16x16.cost += 3 * a->i_lambda;
    a->l1.me16x16.cost += 3 * a->i_lambda;
}

void qenc_analyse_b_8x8( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    mb->i_partition = PART_8x8;
    a->i_cost8x8bi = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        const int x = 8*( i & 1 ), y = 8*( i >> 1 );
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
        {
            qenc_mb_analysis_list_t *ll = list_of( a, l );
            qenc_me_t *m = &ll->me8x8[i];
            const int i_ref = ll->me16x16.i_ref;
            qenc_analysis_me_load_list( h, a, m, QENC_PIXEL_8x8, l, i_ref, x, y );
            cache_ref( h, l, 4*i, 2, 2, i_ref );
            qenc_predict_mv_partition( h, l, 4*i, 2, m->mvp );
            ALIGNED_4( int16_t mvc[1][2] );
            cp32( mvc[0], ll->me16x16.mv );
            qenc_me_search( h, m, mvc, 1, NULL );
            a->i_satd8x8[l][i] = m->cost - m->cost_mv;
            m->cost += m->i_ref_cost;
            /* The 16x8 and 8x16 searches start from the 8x8 vectors of their
             * halves: they must be this macroblock's, not whatever an earlier
             * record left in the candidate list. */
            cp32( ll->mvc[i_ref][i + 1], m->mv );
            cache_mv( h, l, 4*i, 2, 2, m->mv );
        }
        choose_8x8( h, a, i );
    }
    a->i_cost8x8bi += 9 * a->i_lambda;
}

void qenc_analyse_b_8x8_mixed_ref( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int i_maxref[2];
#pragma GCC unroll 2
    for( int l = 0; l < 2; l++ )
    {
        i_maxref[l] = mixed_ref_limit( h, a, l );
        qenc_mb_analysis_list_t *ll = list_of( a, l );
        for( int r = 0; r <= i_maxref[l]; r++ )
            cp32( ll->mvc[r][0], mb->ref_mv16x16[l][r][mb->i_mb_xy] );
    }

    mb->i_partition = PART_8x8;
    a->i_cost8x8bi = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        const int x = 8*( i & 1 ), y = 8*( i >> 1 );
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
        {
            qenc_mb_analysis_list_t *ll = list_of( a, l );
            qenc_me_t *best = &ll->me8x8[i];
            qenc_me_t m;
            best->cost = INT_MAX;
            for( int r = 0; r <= i_maxref[l]; r++ )
            {
                qenc_analysis_me_load_list( h, a, &m, QENC_PIXEL_8x8, l, r, x, y );
                cache_ref( h, l, 4*i, 2, 2, r );
                qenc_predict_mv_partition( h, l, 4*i, 2, m.mvp );
                qenc_me_search( h, &m, ll->mvc[r], i + 1, NULL );
                m.cost += m.i_ref_cost;
                cp32( ll->mvc[r][i + 1], m.mv );
                if( m.cost < best->cost )
                {
                    copy_me( h, best, &m );
                    a->i_satd8x8[l][i] = m.cost - m.cost_mv - m.i_ref_cost;
                }
            }
            cache_ref( h, l, 4*i, 2, 2, best->i_ref );
            cache_mv( h, l, 4*i, 2, 2, best->mv );
        }
        choose_8x8( h, a, i );
    }
    a->i_cost8x8bi += 9 * a->i_lambda;
}

void qenc_analyse_b_16x8( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd )
{
    analyse_b_halves( h, a, 1, i_best_satd );
}

void qenc_analyse_b_8x16( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd )
{
    analyse_b_halves( h, a, 0, i_best_satd );
}

void qenc_b_partition_estimates( qenc_t *h, qenc_mb_analysis_t *a )
{
    for( int b_16x8 = 1; b_16x8 >= 0; b_16x8-- )
    {
        int *parts = b_16x8 ? a->i_mb_partition16x8 : a->i_mb_partition8x16;
        int *est = b_16x8 ? a->i_cost_est16x8 : a->i_cost_est8x16;
#pragma GCC unroll 2
        for( int i = 0; i < 2; i++ )
        {
            const int b0 = b_16x8 ? 2*i : i, b1 = b_16x8 ? 2*i + 1 : i + 2;
            int rate[2], cost[3];
#pragma GCC unroll 2
            for( int l = 0; l < 2; l++ )
            {
                const qenc_mb_analysis_list_t *ll = list_of( a, l );
                const qenc_me_t *m0 = &ll->me8x8[b0], *m1 = &ll->me8x8[b1];
                rate[l] = ( m0->cost_mv + m0->i_ref_cost + m1->cost_mv + m1->i_ref_cost + 1 ) >> 1;
                cost[l] = a->i_satd8x8[l][b0] + a->i_satd8x8[l][b1] + rate[l];
            }
            cost[2] = a->i_satd8x8[2][b0] + a->i_satd8x8[2][b1] + rate[0] + rate[1];
            int part = PART_L0_8x8, best = cost[0];
            if( cost[1] < best )
            {
                part = PART_L1_8x8;
                best = cost[1];
            }
            if( cost[2] < best )
            {
                part = PART_BI_8x8;
                best = cost[2];
            }
            parts[i] = part;
            est[i] = best;
        }
        const int type = B_L0_L0 + 3 * ( parts[0] >> 2 ) + ( parts[1] >> 2 );
        est[1] += a->i_lambda * b_two_part_cost[type - B_L0_L0];
        (void)h;
    }
}

void qenc_b_rd_mode_decision( qenc_t *h, qenc_mb_analysis_t *a, int i_satd_inter )
{
    qenc_mb_t *mb = &h->mb;
    const int thresh = mb->i_psy_rd ? i_satd_inter * 18 / 16 : i_satd_inter * 17 / 16;

    if( a->b_direct_available && a->i_rd16x16direct == COST_MAX )
    {
        mb->i_type = B_DIRECT;
        /* The direct prediction is already in the reconstruction. */
        mb->b_skip_mc = 1;
        qenc_analysis_update_cache( h, a );
        a->i_rd16x16direct = qenc_rd_cost_macroblock( h, a->i_lambda2 );
        mb->b_skip_mc = 0;
    }

    mb->i_partition = PART_16x16;
    rd_candidate( h, a, a->l0.me16x16.cost, thresh, &a->l0.i_rd16x16, B_L0_L0, PART_16x16 );
    rd_candidate( h, a, a->l1.me16x16.cost, thresh, &a->l1.i_rd16x16, B_L1_L1, PART_16x16 );
    rd_candidate( h, a, a->i_cost16x16bi, thresh, &a->i_rd16x16bi, B_BI_BI, PART_16x16 );
    if( a->i_cost8x8bi <= thresh && a->i_rd8x8bi == COST_MAX )
    {
        rd_candidate( h, a, a->i_cost8x8bi, thresh, &a->i_rd8x8bi, B_8x8, PART_8x8 );
        /* The skip flags of the direct blocks belong to this trial only. */
#pragma GCC unroll 16
        for( int i = 0; i < 16; i++ )
            mb->cache.direct[qenc_block_cache_index[i]] = 0;
    }
    rd_candidate( h, a, a->i_cost16x8bi, thresh, &a->i_rd16x8bi, a->i_mb_type16x8, PART_16x8 );
    rd_candidate( h, a, a->i_cost8x16bi, thresh, &a->i_rd8x16bi, a->i_mb_type8x16, PART_8x16 );
}
