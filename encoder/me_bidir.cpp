/* The joint refinement of the two vectors of a bi-predicted block: both
 * move at once in quarter-pixel steps, each combination judged by the
 * averaged prediction (by SATD, or by the partition's RD cost). */
#include "encoder/me_common.h"

#include <stdlib.h>

/* Moves of a vector pair: the zero move, then every change of one or two
 * of the four components (list-0 x, y, list-1 x, y) by a quarter pixel. */
const int8_t qenc_dia4d[33][4] =
{
    {0,0,0,0},
    {0,0,0,1}, {0,0,0,-1}, {0,0,1,0}, {0,0,-1,0},
    {0,1,0,0}, {0,-1,0,0}, {1,0,0,0}, {-1,0,0,0},
    {0,0,1,1}, {0,0,-1,-1}, {0,1,1,0}, {0,-1,-1,0},
    {1,1,0,0}, {-1,-1,0,0}, {1,0,0,1}, {-1,0,0,-1},
    {0,1,0,1}, {0,-1,0,-1}, {1,0,1,0}, {-1,0,-1,0},
    {0,0,-1,1}, {0,0,1,-1}, {0,-1,1,0}, {0,1,-1,0},
    {-1,1,0,0}, {1,-1,0,0}, {1,0,0,-1}, {-1,0,0,1},
    {0,-1,0,1}, {0,1,0,-1}, {-1,0,1,0}, {1,0,-1,0},
};

namespace {

/* The nine predictions of one list around its current vector (position
 * 4 + 3 dx + dy for the offset (dx, dy) of qenc_square1), with chroma for
 * the RD form. */
struct bidir_list_t
{
    // Storage get_ref is given for a luma prediction. Readers go through src and stride as a pair,
    // because the call returns its own pointer and can change the stride.
    ALIGNED_16( pixel luma[9][16*16] );
    ALIGNED_16( pixel u[9][8*8] );
    ALIGNED_16( pixel v[9][8*8] );
    pixel *src[9];
    int stride[9];
};

// Fetches the block at (mx, my) and its eight quarter-pixel neighbours once, so that the 33 pair
// moves of a pass need only averaging.
void bidir_predict( qenc_t *h, const qenc_me_t *m, bidir_list_t *l, int mx, int my, int bw, int bh,
                    int b_rd, int chroma_dy )
{
    // An all-zero weight: single predictions stay unweighted, and i_weight enters only when the
    // two lists are averaged.
    static const qenc_weight_t none = {};
#pragma GCC unroll 9
    for( int k = 0; k < 9; k++ )
    {
        const int dx = qenc_square1[k][0], dy = qenc_square1[k][1];
        // The offset (-1, 0) lands at 1, (0, 0) at 4 and (1, 1) at 8; the caller computes the same
        // index from a move.
        const int pos = 4 + 3*dx + dy;
        l->stride[pos] = 16;
        l->src[pos] = h->mc.get_ref( l->luma[pos], &l->stride[pos], (pixel **)m->p_ref_plane, m->i_ref_stride[0],
                                     mx + dx, my + dy, bw, bh, &none );
        if( b_rd )
            h->mc.mc_chroma( l->u[pos], l->v[pos], 8, m->p_ref_plane[4], m->i_ref_stride[1],
                             mx + dx, my + dy + chroma_dy, bw >> 1, bh >> 1 );
    }
}

}   // namespace

// Each pass scores the moves around the current pair and steps to the best one, until none
// improves or eight passes are done. The vectors in m0 and m1 change only at the end.
void qenc_me_refine_bidir( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight, int i8, int i_lambda2,
                           qenc_rd_cost_partition_fn rd_cost )
{
    const int b_rd = !!rd_cost;
    qenc_mb_t *mb = &h->mb;
    const int i_pixel = m0->i_pixel;
    const int bw = qenc_pixel_size[i_pixel][0], bh = qenc_pixel_size[i_pixel][1];
    const int *mn = mb->mv_min_spel, *mx = mb->mv_max_spel;
    qenc_me_t *m[2] = { m0, m1 };
#pragma GCC unroll 2
    // A pass moves a component by at most one, so the last pass starts within 7 of the input and
    // fetches within 8. The margin of 8 keeps every fetch in range without further checks; a pair
    // closer to the limit is left unchanged.
    for( int l = 0; l < 2; l++ )
#pragma GCC unroll 2
        for( int c = 0; c < 2; c++ )
            if( m[l]->mv[c] < mn[c] + 8 || m[l]->mv[c] > mx[c] - 8 )
                return;

    const int i4 = 4 * i8;
    const int ci = qenc_block_cache_index[i4];
    // The predictors depend on neighbouring partitions whose vectors may have changed since the
    // search, so they are renewed before any vector cost or difference uses them.
    if( b_rd && i_pixel != QENC_PIXEL_16x16 && i8 )
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            qenc_predict_mv_partition( h, l, i4, bw >> 2, m[l]->mvp );
    int chroma_dy[2] = { 0, 0 };
    if( b_rd )
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            chroma_dy[l] = qenc_me_chroma_offset( h, mb->cache.ref[l][ci] );

    pixel *dst = mb->p_fdec[0] + 8*( i8 & 1 ) + 8*( i8 >> 1 ) * QENC_FDEC_STRIDE;
    pixel *dstu = mb->p_fdec[1] + 4*( i8 & 1 ) + 4*( i8 >> 1 ) * QENC_FDEC_STRIDE;
    pixel *dstv = mb->p_fdec[2] + 4*( i8 & 1 ) + 4*( i8 >> 1 ) * QENC_FDEC_STRIDE;
    bidir_list_t lists[2];
    // One bit per pair, indexed by the low three bits of each component: 13 and -3 both give 5.
    ALIGNED_16( uint8_t visited[8][8][8] );
    h->mc.memzero_aligned( visited, sizeof(visited) );

    int bm[2][2] = { { m0->mv[0], m0->mv[1] }, { m1->mv[0], m1->mv[1] } };
    // 64 bits wide because COST_MAX * 17 in the threshold below exceeds a 32-bit int.
    int64_t bcost = COST_MAX;
    uint64_t bcost_rd = ~0ULL;
    int b_predict[2] = { 1, 1 };
    if( b_rd )
        mb->b_skip_mc = 1;

#pragma GCC unroll 8
    for( int pass = 0; pass < 8; pass++ )
    {
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            if( b_predict[l] )
                bidir_predict( h, m[l], &lists[l], bm[l][0], bm[l][1], bw, bh, b_rd, chroma_dy[l] );
        int bestj = 0;
        // The zero move is scored only in the first pass; later the centre is the previous winner,
        // whose cost is already held.
        for( int j = pass ? 1 : 0; j < 33; j++ )
        {
            const int8_t *d = qenc_dia4d[j];
            const int m0x = bm[0][0] + d[0], m0y = bm[0][1] + d[1];
            const int m1x = bm[1][0] + d[2], m1y = bm[1][1] + d[3];
            uint8_t *bit = &visited[m0x & 7][m0y & 7][m1x & 7];
            if( pass && ( *bit & ( 1 << ( m1y & 7 ) ) ) )
                continue;
            *bit |= (uint8_t)( 1 << ( m1y & 7 ) );
            // The move {1,0,0,-1} takes entry 7 of list 0 and entry 3 of list 1.
            const int i0 = 4 + 3*d[0] + d[1], i1 = 4 + 3*d[2] + d[3];
            h->mc.avg[i_pixel]( dst, QENC_FDEC_STRIDE, lists[0].src[i0], lists[0].stride[i0],
                                lists[1].src[i1], lists[1].stride[i1], i_weight );
            // The cost tables are indexed by the difference from the predictor, which may be
            // negative since p_cost_mv points at the table's centre.
            const int cost = h->pixf.mb_cmp[i_pixel]( m0->p_src[0], QENC_FENC_STRIDE, dst, QENC_FDEC_STRIDE )
                           + m0->p_cost_mv[m0x - m0->mvp[0]] + m0->p_cost_mv[m0y - m0->mvp[1]]
                           + m1->p_cost_mv[m1x - m1->mvp[0]] + m1->p_cost_mv[m1y - m1->mvp[1]];
            if( !b_rd )
            {
                if( cost < bcost )
                {
                    bcost = cost;
                    bestj = j;
                }
                continue;
            }
            // SATD filters the costly RD step: with a best of 1600, a candidate at 1699 goes on
            // and one at 1700 is dropped.
            if( cost >= bcost * 17 / 16 )
                continue;
            // This tracks the lowest SATD cost so far, even if that candidate then loses on RD
            // cost.
            bcost = QENC_MIN( bcost, (int64_t)cost );
            // Only the partition's first cache entry takes the candidate; the fill after the loop
            // replaces it with the winner over the whole partition.
            mb->cache.mv[0][ci][0] = (int16_t)m0x;
            mb->cache.mv[0][ci][1] = (int16_t)m0y;
            mb->cache.mv[1][ci][0] = (int16_t)m1x;
            mb->cache.mv[1][ci][1] = (int16_t)m1y;
            h->mc.avg[i_pixel + 3]( dstu, QENC_FDEC_STRIDE, lists[0].u[i0], 8, lists[1].u[i1], 8, i_weight );
            h->mc.avg[i_pixel + 3]( dstv, QENC_FDEC_STRIDE, lists[0].v[i0], 8, lists[1].v[i1], 8, i_weight );
            uint64_t cost_rd = rd_cost( h, i_lambda2, i4, i_pixel );
            if( cost_rd < bcost_rd )
            {
                bcost_rd = cost_rd;
                bestj = j;
            }
        }
        // The best costs carry over between passes, so zero means no move beat the current pair.
        if( !bestj )
            break;
        const int8_t *d = qenc_dia4d[bestj];
        bm[0][0] += d[0];
        bm[0][1] += d[1];
        bm[1][0] += d[2];
        bm[1][1] += d[3];
        // A list that did not move keeps its nine predictions; {1,-1,0,0} refetches list 0 only.
        b_predict[0] = d[0] || d[1];
        b_predict[1] = d[2] || d[3];
    }

    if( b_rd )
    {
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
        {
            qenc_cache_fill4( &mb->cache.mv[l][ci], bw >> 2, bh >> 2, qenc_pack16to32( bm[l][0], bm[l][1] ) );
            // Differences are stored as magnitudes capped at 66, so 80 becomes 66.
            qenc_cache_fill2( &mb->cache.mvd[l][ci], bw >> 2, bh >> 2,
                              qenc_pack8to16( QENC_MIN( abs( bm[l][0] - m[l]->mvp[0] ), 66 ),
                                              QENC_MIN( abs( bm[l][1] - m[l]->mvp[1] ), 66 ) ) );
        }
        mb->b_skip_mc = 0;
    }
#pragma GCC unroll 2
    for( int l = 0; l < 2; l++ )
    {
        m[l]->mv[0] = (int16_t)bm[l][0];
        m[l]->mv[1] = (int16_t)bm[l][1];
    }
}

void qenc_me_refine_bidir_satd( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight )
{
    // Block 0 makes the top left of the reconstruction buffer the scratch area for any partition,
    // and leaves the predictors as the caller set them.
    qenc_me_refine_bidir( h, m0, m1, i_weight, 0, 0, nullptr );
}
