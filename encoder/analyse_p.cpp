/* P macroblock partition analysis: the 16x16 search over every list-0
 * reference, the four 8x8 searches with one or mixed references, the sub-8x8
 * choice inside each 8x8, and the 16x8 / 8x16 halves. */
#include "encoder/analyse_p.h"

#include "encoder/macroblock.h"
#include "encoder/rdo.h"

#include <assert.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Column and row of a 4x4 block in coding order; analyse_sub8x8 multiplies them by 4 for pixels,
// so block 9 lies at (4, 8).
const uint8_t blk_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t blk_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

/* Bit cost of each P sub-partition (4x4, 8x4, 4x8, 8x8), times lambda. */
const uint8_t sub_mb_p_cost[4] = { 5, 3, 3, 1 };

// Packs both vector components into one word, so a vector can be compared or filled into the cache
// in one go. The copy avoids reading int16_t storage through a 32-bit pointer.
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

inline int ref_cost( const qenc_mb_analysis_t *a, int i_ref )
{
    return a->p_cost_ref[0][i_ref];
}

// Width and height count 4x4 cells, so 4 by 4 covers the macroblock and 2 by 2 one 8x8 block.
inline void cache_ref( qenc_t *h, int idx, int w, int hgt, int i_ref )
{
    qenc_cache_fill1( &h->mb.cache.ref[0][qenc_block_cache_index[idx]], w, hgt, (uint8_t)i_ref );
}

inline void cache_mv( qenc_t *h, int idx, int w, int hgt, const int16_t *mv )
{
    qenc_cache_fill4( &h->mb.cache.mv[0][qenc_block_cache_index[idx]], w, hgt, mv32( mv ) );
}

inline void copy_me( qenc_t *h, qenc_me_t *dst, const qenc_me_t *src )
{
    h->mc.memcpy_aligned( dst, src, sizeof(qenc_me_t) );
}

/* Bits the early skip probe sees: the search found (about) the skip vector
 * with a small residual. */
int early_skip( qenc_t *h, qenc_mb_analysis_t *a, const qenc_me_t *m )
{
    // Vectors may differ by one unit in one component: against a skip vector of (4, 0), (5, 0)
    // passes and (5, 1) does not. The call has to come before the reference cost is added to
    // m->cost, as only the vector cost is taken off. The probe runs last, after the cheap tests.
    const int16_t *skip = h->mb.cache.pskip_mv;
    return a->b_try_skip && m->cost - m->cost_mv < 300 * a->i_lambda
        && abs( m->mv[0] - skip[0] ) + abs( m->mv[1] - skip[1] ) <= 1
        && qenc_macroblock_probe_skip( h, 0 );
}

} // namespace

// Prepares a search for the block at pixel (x, y) of the macroblock. The vector m->mv is left as
// it was, which analyse_half depends on, and the reference cost is only noted: callers add it
// after the search.
void qenc_analysis_me_load( qenc_t *h, qenc_mb_analysis_t *a, qenc_me_t *m, int i_pixel,
                            int i_ref, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    int sy = mb->i_stride[0], sc = mb->i_stride[1];
    m->i_pixel = i_pixel;
    m->p_cost_mv = a->p_cost_mv;
    m->i_ref_cost = ref_cost( a, i_ref );
    m->i_ref = i_ref;
    m->weight = h->sh.weight[i_ref];
    /* Planes that do not exist (the half-pixel ones without sub-pixel
     * search) stay null. */
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
        m->p_ref_plane[k] = mb->p_fref[0][i_ref][k] ? mb->p_fref[0][i_ref][k] + x + y*sy : NULL;
    // Reference chroma is interleaved, so x chroma bytes span x luma pixels and only y is halved.
    // The source chroma planes are separate, so there both are halved.
    m->p_ref_plane[4] = mb->p_fref[0][i_ref][4] + x + ( y >> 1 )*sc;
    m->p_ref_plane[5] = NULL;
    m->p_ref_weighted = mb->p_fref_w[i_ref] + x + y*sy;
    m->p_src[0] = mb->p_fenc[0] + x + y*QENC_FENC_STRIDE;
    m->p_src[1] = mb->p_fenc[1] + ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
    m->p_src[2] = mb->p_fenc[2] + ( x >> 1 ) + ( y >> 1 )*QENC_FENC_STRIDE;
    // The index is checked first, so the table is not read for references from 16 up.
    m->p_integral = i_ref < 16 && mb->p_integral[0][i_ref] ? mb->p_integral[0][i_ref] + x + y*sy : NULL;
    m->i_ref_stride[0] = sy;
    m->i_ref_stride[1] = sc;
}

int qenc_analyse_p16x16( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    qenc_me_t m;
    ALIGNED_4( int16_t mvc[9][2] );
    int i_mvc;
    int i_halfpel_thresh = INT_MAX;
    // The threshold carries the best result so far from one reference to the next, so it is passed
    // only when there is more than one.
    int *p_halfpel_thresh = mb->i_fref[0] > 1 ? &i_halfpel_thresh : NULL;

    mb->i_partition = PART_16x16;
    a->l0.me16x16.cost = INT_MAX;
    for( int i_ref = 0; i_ref < mb->i_fref[0]; i_ref++ )
    {
        qenc_analysis_me_load( h, a, &m, QENC_PIXEL_16x16, i_ref, 0, 0 );
        // The searches compare costs without the reference cost, so this reference's share is
        // taken off here and added again afterwards. Between references the threshold therefore
        // includes it.
        i_halfpel_thresh -= m.i_ref_cost;
        cache_ref( h, 0, 4, 4, i_ref );
        qenc_predict_mv_16x16( h, 0, i_ref, m.mvp );
        // Reference 0 has been searched by the time its duplicate comes up, so its vector is there
        // to start from.
        if( mb->ref_blind_dupe == i_ref )
        {
            /* A weighted copy of reference 0: refine its vector only. */
            cp32( m.mv, a->l0.mvc[0][0] );
            qenc_me_refine_qpel_dupref( h, &m, p_halfpel_thresh );
        }
        else
        {
            qenc_predict_mv_candidates( h, 0, i_ref, mvc, &i_mvc );
            qenc_me_search( h, &m, mvc, i_mvc, p_halfpel_thresh );
        }
        /* Neighbours and the 8x8 searches predict from this reference's vector. */
        cp32( mb->ref_mv16x16[0][i_ref][mb->i_mb_xy], m.mv );
        cp32( a->l0.mvc[i_ref][0], m.mv );

        // Only reference 0 can lead to a skip, because a skipped P macroblock predicts from index
        // 0. Returning 1 tells the caller that the type is settled; l0.me16x16 has not been filled
        // then.
        if( i_ref == 0 && early_skip( h, a, &m ) )
        {
            mb->i_type = P_SKIP;
            qenc_analysis_update_cache( h, a );
            assert( mb->cache.pskip_mv[1] <= mb->mv_max_spel[1] || h->i_thread_frames == 1 );
            return 1;
        }
        // From here the cost includes the reference index, so references can be compared with each
        // other.
        m.cost += m.i_ref_cost;
        i_halfpel_thresh += m.i_ref_cost;
        if( m.cost < a->l0.me16x16.cost )
            copy_me( h, &a->l0.me16x16, &m );
    }
    assert( a->l0.me16x16.mv[1] <= mb->mv_max_spel[1] || h->i_thread_frames == 1 );

    // The loop leaves the last reference tried in the cache, so the winner is written back.
    cache_ref( h, 0, 4, 4, a->l0.me16x16.i_ref );
    mb->i_type = P_L0;
    if( a->i_mbrd )
    {
        qenc_analysis_rd_cache_setup( h, a, a->i_mbrd >= 2 || ( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 ) );
        // Same reference and vector as a skip: if the trial encode then leaves no luma or chroma
        // coefficients, the macroblock is coded as P_SKIP.
        if( a->l0.me16x16.i_ref == 0 && mv32( a->l0.me16x16.mv ) == mv32( mb->cache.pskip_mv )
            && !a->b_force_intra )
        {
            mb->i_partition = PART_16x16;
            cache_mv( h, 0, 4, 4, a->l0.me16x16.mv );
            a->l0.i_rd16x16 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
            if( !( mb->i_cbp_luma | mb->i_cbp_chroma ) )
                mb->i_type = P_SKIP;
        }
    }
    return 0;
}

void qenc_analyse_p8x8( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int i_ref = a->l0.me16x16.i_ref;
    // The duplicate shares its picture with reference 0, so the 8x8 searches use index 0, which is
    // cheaper to code.
    if( i_ref == mb->ref_blind_dupe )
        i_ref = 0;
    // CAVLC has a P_8x8 form without reference indices when all are 0, so that case costs nothing.
    int i_ref_cost = h->param.b_cabac || i_ref ? ref_cost( a, i_ref ) : 0;
    int16_t (*mvc)[2] = a->l0.mvc[i_ref];
    int b_sub_cost = !h->param.b_cabac || ( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 );

    cp32( mvc[0], a->l0.me16x16.mv );
    mb->i_partition = PART_8x8;
    a->l0.i_cost8x8 = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        qenc_me_t *m = &a->l0.me8x8[i];
        qenc_analysis_me_load( h, a, m, QENC_PIXEL_8x8, i_ref, 8*( i & 1 ), 8*( i >> 1 ) );
        m->i_ref_cost = i_ref_cost;
        cache_ref( h, 4*i, 2, 2, i_ref );
        qenc_predict_mv_partition( h, 0, 4*i, 2, m->mvp );
        // Block i gets i + 1 candidates: the 16x16 vector and those of the blocks before it. Block
        // 2, for example, gets three.
        qenc_me_search( h, m, mvc, i + 1, NULL );
        // The predictor of the next block reads this vector from the cache.
        cache_mv( h, 4*i, 2, 2, m->mv );
        cp32( mvc[i+1], m->mv );
        // Taken before the reference and sub-type costs are added, so it is the pure block
        // difference that analyse_halves builds its estimate on.
        a->i_satd8x8[0][i] = m->cost - m->cost_mv;
        m->cost += i_ref_cost;
        if( b_sub_cost )
            m->cost += a->i_lambda * sub_mb_p_cost[PART_L0_8x8];
        a->l0.i_cost8x8 += m->cost;
    }
    /* Three reference costs model CABAC's cost of four indices better. */
    if( h->param.b_cabac )
        a->l0.i_cost8x8 -= i_ref_cost;
    memset( mb->i_sub_partition, PART_L0_8x8, 4 );
}

void qenc_analyse_p8x8_mixed_ref( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int i_maxref = mb->i_fref[0] - 1;
    int b_sub_cost = !h->param.b_cabac || ( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 );

    /* 8x8 blocks search no reference older than their neighbours use. */
    if( i_maxref > 0 && ( a->l0.me16x16.i_ref == 0 || a->l0.me16x16.i_ref == mb->ref_blind_dupe )
        && mb->i_mb_type_top > 0 && mb->i_mb_type_left[0] > 0 )
    {
        // Offsets in the 8-wide cache from the first luma cell: top-left, two above, top-right,
        // left, and the left neighbour two rows down (2 * 8 - 1 = 15). Negative references never
        // exceed the starting 0 and so do not count.
        static const int8_t neighbours[6] = { -9, -8, -6, -4, -1, 15 };
        const int8_t *ref = &mb->cache.ref[0][qenc_block_cache_index[0]];
        i_maxref = 0;
#pragma GCC unroll 6
        for( int k = 0; k < 6; k++ )
        {
            int r = ref[neighbours[k]];
            if( r > i_maxref && r != mb->ref_blind_dupe )
                i_maxref = r;
        }
    }
    for( int r = 0; r <= i_maxref; r++ )
        cp32( a->l0.mvc[r][0], mb->ref_mv16x16[0][r][mb->i_mb_xy] );

    mb->i_partition = PART_8x8;
    a->l0.i_cost8x8 = 0;
    int b_all_ref0 = 1;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        qenc_me_t *l0m = &a->l0.me8x8[i];
        qenc_me_t m;
        int x = 8*( i & 1 ), y = 8*( i >> 1 );
        l0m->cost = INT_MAX;
        // Visits 0 to i_maxref and then jumps to the duplicate if it lies beyond: with i_maxref 1
        // and duplicate 3 the order is 0, 1, 3. Reference 0 always comes first, so the duplicate
        // can start from its vector.
        for( int i_ref = 0; i_ref <= i_maxref || i_ref == mb->ref_blind_dupe; )
        {
            qenc_analysis_me_load( h, a, &m, QENC_PIXEL_8x8, i_ref, x, y );
            cache_ref( h, 4*i, 2, 2, i_ref );
            qenc_predict_mv_partition( h, 0, 4*i, 2, m.mvp );
            if( i_ref == mb->ref_blind_dupe )
            {
                cp32( m.mv, a->l0.mvc[0][i+1] );
                qenc_me_refine_qpel_dupref( h, &m, NULL );
            }
            else
                qenc_me_search( h, &m, a->l0.mvc[i_ref], i + 1, NULL );
            m.cost += m.i_ref_cost;
            cp32( a->l0.mvc[i_ref][i+1], m.mv );
            if( m.cost < l0m->cost )
                copy_me( h, l0m, &m );
            // The jump is made only for a duplicate above i_maxref; one within the range is met in
            // the normal count, so it is not tried twice.
            if( i_ref == i_maxref && i_maxref < mb->ref_blind_dupe )
                i_ref = mb->ref_blind_dupe;
            else
                i_ref++;
        }
        // The trials leave the last reference in the cache, so the winner's vector and reference
        // are stored for the next block's predictor.
        cache_mv( h, 4*i, 2, 2, l0m->mv );
        cache_ref( h, 4*i, 2, 2, l0m->i_ref );
        // Here the reference cost is already part of the total, so it is taken off together with
        // the vector cost.
        a->i_satd8x8[0][i] = l0m->cost - ( l0m->cost_mv + l0m->i_ref_cost );
        if( b_sub_cost )
            l0m->cost += a->i_lambda * sub_mb_p_cost[PART_L0_8x8];
        a->l0.i_cost8x8 += l0m->cost;
        b_all_ref0 &= l0m->i_ref == 0;
    }
    /* A CAVLC P_8x8 with every reference 0 codes no reference index. */
    if( !h->param.b_cabac && b_all_ref0 )
        a->l0.i_cost8x8 -= 4 * ref_cost( a, 0 );
    memset( mb->i_sub_partition, PART_L0_8x8, 4 );
}

void qenc_analysis_cache_p8x8_mv( qenc_t *h, qenc_mb_analysis_t *a, int i )
{
    qenc_mb_analysis_list_t *l0 = &a->l0;
    switch( h->mb.i_sub_partition[i] )
    {
        case PART_L0_8x8:
            cache_mv( h, 4*i, 2, 2, l0->me8x8[i].mv );
            break;
        case PART_L0_8x4:
            // Within an 8x8 the 4x4 cells run left to right, then down: the lower 8x4 starts at
            // cell 2 and the right 4x8 at cell 1.
            cache_mv( h, 4*i, 2, 1, l0->me8x4[i][0].mv );
            cache_mv( h, 4*i + 2, 2, 1, l0->me8x4[i][1].mv );
            break;
        case PART_L0_4x8:
            cache_mv( h, 4*i, 1, 2, l0->me4x8[i][0].mv );
            cache_mv( h, 4*i + 1, 1, 2, l0->me4x8[i][1].mv );
            break;
        case PART_L0_4x4:
#pragma GCC unroll 4
            for( int j = 0; j < 4; j++ )
                cache_mv( h, 4*i + j, 1, 1, l0->me4x4[i][j].mv );
            break;
        default:
            qenc_log( h, QENC_LOG_ERROR, "internal error\n" );
            break;
    }
}

int qenc_analysis_sub8x8_chroma_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t *fref, int i8x8, int size )
{
    (void)fref;
    qenc_mb_t *mb = &h->mb;
    // One buffer with 16 bytes per row holds both planes, the first in the left half and the
    // second 8 bytes further on.
    ALIGNED_16( pixel pix1[16*8] );
    pixel *pix2 = pix1 + 8;
    int i_stride = mb->i_stride[1];
    int i_ref = a->l0.me8x8[i8x8].i_ref;
    /* Chroma of the 8x8 block: 4 pixels across (8 bytes interleaved), 4 down. */
    int oref = 8*( i8x8 & 1 ) + 2*( i8x8 & 2 )*i_stride;
    int oenc = 4*( i8x8 & 1 ) + 2*( i8x8 & 2 )*QENC_FENC_STRIDE;
    const qenc_weight_t *weight = h->sh.weight[i_ref];
    const pixel *src = mb->p_fref[0][i_ref][4] + oref;

    // Predicts one sub-block of both planes; x, y, w and hgt are in chroma pixels, so the
    // interleaved source advances by 2 * x.
    auto mc = [&]( const qenc_me_t *me, int x, int y, int w, int hgt )
    {
        int mvy = me->mv[1];
        // In field coding an odd index means the field of opposite parity, whose chroma lines are
        // offset, so the vertical vector is shifted by 2 in a direction set by the macroblock row.
        if( mb->b_interlaced && ( i_ref & 1 ) )
            mvy += ( mb->i_mb_y & 1 ) ? 2 : -2;
        h->mc.mc_chroma( &pix1[x + y*16], &pix2[x + y*16], 16, src + 2*x + y*i_stride, i_stride,
                         me->mv[0], mvy, w, hgt );
        // Weights 1 and 2 belong to the chroma planes and are applied in place. The function is
        // picked by width: 2 >> 2 = 0 and 4 >> 2 = 1.
        for( int p = 1; p < 3; p++ )
            if( weight[p].weightfn )
            {
                pixel *d = ( p == 1 ? pix1 : pix2 ) + x + y*16;
                weight[p].weightfn[w >> 2]( d, 16, d, 16, &weight[p], hgt );
            }
    };

    qenc_mb_analysis_list_t *l0 = &a->l0;
    if( size == QENC_PIXEL_4x4 )
    {
        mc( &l0->me4x4[i8x8][0], 0, 0, 2, 2 );
        mc( &l0->me4x4[i8x8][1], 2, 0, 2, 2 );
        mc( &l0->me4x4[i8x8][2], 0, 2, 2, 2 );
        mc( &l0->me4x4[i8x8][3], 2, 2, 2, 2 );
    }
    else if( size == QENC_PIXEL_8x4 )
    {
        mc( &l0->me8x4[i8x8][0], 0, 0, 4, 2 );
        mc( &l0->me8x4[i8x8][1], 0, 2, 4, 2 );
    }
    else
    {
        mc( &l0->me4x8[i8x8][0], 0, 0, 2, 4 );
        mc( &l0->me4x8[i8x8][1], 2, 0, 2, 4 );
    }
    return h->pixf.mb_cmp[QENC_PIXEL_4x4]( mb->p_fenc[1] + oenc, QENC_FENC_STRIDE, pix1, 16 )
         + h->pixf.mb_cmp[QENC_PIXEL_4x4]( mb->p_fenc[2] + oenc, QENC_FENC_STRIDE, pix2, 16 );
}

namespace {

/* Searches of the sub-blocks of one 8x8: n blocks of i_pixel at the given
 * block numbers, each with its predictor; the first gets one candidate. */
int analyse_sub8x8( qenc_t *h, qenc_mb_analysis_t *a, qenc_me_t *ms, int n, const int *idx,
                    int w, int i_pixel, int16_t *cand, int i8x8 )
{
    int i_ref = a->l0.me8x8[i8x8].i_ref;
    int cost = 0;
    for( int k = 0; k < n; k++ )
    {
        qenc_me_t *m = &ms[k];
        int b = idx[k];
        // Height in 4x4 cells: only the 4x8 shape is two cells tall.
        int hgt = i_pixel == QENC_PIXEL_8x4 ? 1 : i_pixel == QENC_PIXEL_4x8 ? 2 : 1;
        qenc_analysis_me_load( h, a, m, i_pixel, i_ref, 4*blk_x[b], 4*blk_y[b] );
        qenc_predict_mv_partition( h, 0, b, w, m->mvp );
        ALIGNED_4( int16_t mvc[1][2] );
        cp32( mvc[0], cand );
        // The comparison doubles as the candidate count: 1 for the first block and 0 for the rest,
        // which rely on their predictors.
        qenc_me_search( h, m, mvc, k == 0, NULL );
        cache_mv( h, b, w, hgt, m->mv );
        cost += m->cost;
    }
    // All sub-blocks of an 8x8 share one reference index, so its cost is added once, not per
    // block.
    return cost + ref_cost( a, i_ref );
}

} // namespace

void qenc_analyse_p_sub8x8( qenc_t *h, qenc_mb_analysis_t *a, int i )
{
    qenc_mb_t *mb = &h->mb;
    qenc_mb_analysis_list_t *l0 = &a->l0;
    // With interlaced coding two field indices map to one frame, so the index is halved.
    qenc_frame_t *fref = h->fref[0][l0->me8x8[i].i_ref >> mb->b_interlaced];
    mb->i_partition = PART_8x8;

    int b4[4] = { 4*i, 4*i + 1, 4*i + 2, 4*i + 3 };
    l0->i_cost4x4[i] = analyse_sub8x8( h, a, l0->me4x4[i], 4, b4, 1, QENC_PIXEL_4x4, l0->me8x8[i].mv, i )
                     + a->i_lambda * sub_mb_p_cost[PART_L0_4x4];
    if( mb->b_chroma_me )
        l0->i_cost4x4[i] += qenc_analysis_sub8x8_chroma_cost( h, a, fref, i, QENC_PIXEL_4x4 );

    int i_cost = l0->me8x8[i].cost;
    // 8x4 and 4x8 are searched only if 4x4 already beats the whole 8x8, and they start from the
    // first 4x4 vector.
    if( l0->i_cost4x4[i] < l0->me8x8[i].cost )
    {
        i_cost = l0->i_cost4x4[i];
        mb->i_sub_partition[i] = PART_L0_4x4;

        int b84[2] = { 4*i, 4*i + 2 };
        l0->i_cost8x4[i] = analyse_sub8x8( h, a, l0->me8x4[i], 2, b84, 2, QENC_PIXEL_8x4, l0->me4x4[i][0].mv, i )
                         + a->i_lambda * sub_mb_p_cost[PART_L0_8x4];
        if( mb->b_chroma_me )
            l0->i_cost8x4[i] += qenc_analysis_sub8x8_chroma_cost( h, a, fref, i, QENC_PIXEL_8x4 );
        if( l0->i_cost8x4[i] < i_cost )
        {
            i_cost = l0->i_cost8x4[i];
            mb->i_sub_partition[i] = PART_L0_8x4;
        }

        int b48[2] = { 4*i, 4*i + 1 };
        l0->i_cost4x8[i] = analyse_sub8x8( h, a, l0->me4x8[i], 2, b48, 1, QENC_PIXEL_4x8, l0->me4x4[i][0].mv, i )
                         + a->i_lambda * sub_mb_p_cost[PART_L0_4x8];
        if( mb->b_chroma_me )
            l0->i_cost4x8[i] += qenc_analysis_sub8x8_chroma_cost( h, a, fref, i, QENC_PIXEL_4x8 );
        if( l0->i_cost4x8[i] < i_cost )
        {
            i_cost = l0->i_cost4x8[i];
            mb->i_sub_partition[i] = PART_L0_4x8;
        }
        // Only the difference goes into the macroblock total: if the block falls from 900 to 820,
        // i_cost8x8 falls by 80. The cost in me8x8 itself stays that of the undivided block.
        l0->i_cost8x8 += i_cost - l0->me8x8[i].cost;
    }
    // The searches have overwritten the cached vectors, so the chosen partition is written back
    // even when the 8x8 stays whole.
    qenc_analysis_cache_p8x8_mv( h, a, i );
}

namespace {

/* One half of a 16x8 (b_16x8) or 8x16 macroblock: the references of its two
 * 8x8 blocks are tried, the smaller first. */
void analyse_half( qenc_t *h, qenc_mb_analysis_t *a, int b_16x8, int i, qenc_me_t *l0m )
{
    qenc_mb_t *mb = &h->mb;
    // The two 8x8 blocks under this half: for the second half, 2 and 3 in a 16x8 split, 1 and 3 in
    // an 8x16 split.
    int b0 = b_16x8 ? 2*i : i, b1 = b_16x8 ? 2*i + 1 : i + 2;
    int r0 = a->l0.me8x8[b0].i_ref, r1 = a->l0.me8x8[b1].i_ref;
    int ref8[2] = { QENC_MIN( r0, r1 ), QENC_MAX( r0, r1 ) };
    int n_ref = ref8[0] == ref8[1] ? 1 : 2;
    int idx = b_16x8 ? 8*i : 4*i;
    int w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;
    int i_pixel = b_16x8 ? QENC_PIXEL_16x8 : QENC_PIXEL_8x16;
    int x = b_16x8 ? 0 : 8*i, y = b_16x8 ? 8*i : 0;
    qenc_me_t m;
    ALIGNED_4( int16_t mvc[3][2] );

    // The vector outlives one pass of the loop: the duplicate's refinement starts from the one
    // that reference 0 left in m.
    m.mv[0] = m.mv[1] = 0;
    l0m->cost = INT_MAX;
    for( int j = 0; j < n_ref; j++ )
    {
        int i_ref = ref8[j];
        qenc_analysis_me_load( h, a, &m, i_pixel, i_ref, x, y );
        cp32( mvc[0], a->l0.mvc[i_ref][0] );
        cp32( mvc[1], a->l0.mvc[i_ref][b0 + 1] );
        cp32( mvc[2], a->l0.mvc[i_ref][b1 + 1] );
        cache_ref( h, idx, w, hgt, i_ref );
        qenc_predict_mv_partition( h, 0, idx, w, m.mvp );
        /* The duplicate of reference 0 keeps the vector just found on it. */
        if( mb->ref_blind_dupe == i_ref && !ref8[0] )
            qenc_me_refine_qpel_dupref( h, &m, NULL );
        else
            qenc_me_search( h, &m, mvc, 3, NULL );
        m.cost += m.i_ref_cost;
        if( m.cost < l0m->cost )
            copy_me( h, l0m, &m );
    }
}

void analyse_halves( qenc_t *h, qenc_mb_analysis_t *a, int b_16x8, int i_best_satd )
{
    qenc_mb_t *mb = &h->mb;
    int s0 = b_16x8 ? 2 : 1, s1 = 3;
    int *est = b_16x8 ? a->i_cost_est16x8 : a->i_cost_est8x16;
    qenc_me_t *me = b_16x8 ? a->l0.me16x8 : a->l0.me8x16;
    int *total = b_16x8 ? &a->l0.i_cost16x8 : &a->l0.i_cost8x16;
    const qenc_me_t *m0 = &a->l0.me8x8[s0], *m1 = &a->l0.me8x8[s1];

    // Estimates the second half before searching it: the differences of its two 8x8 blocks plus
    // half their vector and reference costs, as one vector replaces two. Differences of 200 and
    // 220 with costs of 40 and 30 give 420 + ( 71 >> 1 ) = 455.
    est[1] = a->i_satd8x8[0][s0] + a->i_satd8x8[0][s1]
           + ( ( m0->cost_mv + m0->i_ref_cost + m1->cost_mv + m1->i_ref_cost + 1 ) >> 1 );
    mb->i_partition = b_16x8 ? PART_16x8 : PART_8x16;
#pragma GCC unroll 2
    for( int i = 0; i < 2; i++ )
    {
        analyse_half( h, a, b_16x8, i, &me[i] );
        // Gives up after the first half if it and the estimate exceed the best SATD so far, or 5/4
        // of it with rate-distortion decisions: 1250 for a best of 1000.
        if( !i && me[0].cost + est[1] > i_best_satd * ( 4 + !!a->i_mbrd ) / 4 )
        {
            *total = COST_MAX;
            return;
        }
        int idx = b_16x8 ? 8*i : 4*i;
        int w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;
        // The second half takes its vector predictor from these cells, so they must hold the first
        // half's winner by then.
        cache_mv( h, idx, w, hgt, me[i].mv );
        cache_ref( h, idx, w, hgt, me[i].i_ref );
    }
    *total = me[0].cost + me[1].cost;
}

} // namespace

// One of the 8x8 analyses must have run before: this split takes its references, candidate vectors
// and estimate from their results.
void qenc_analyse_p16x8( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd )
{
    analyse_halves( h, a, 1, i_best_satd );
}

void qenc_analyse_p8x16( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd )
{
    analyse_halves( h, a, 0, i_best_satd );
}
