/* Macroblock mode decision for I and P slices: skip probes, the partition
 * searches, intra candidates, rate-distortion choices, and the decided
 * modes into the cache. */
#include "encoder/analyse.h"

#include "encoder/analyse_b.h"
#include "encoder/analyse_p.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Sixteen rows in the reconstruction buffer's stride, so it can stand where the transform
// functions expect a 16x16 prediction; subtracting it leaves the source pixels as they are.
ALIGNED_16( const pixel zero_pixels[16*QENC_FDEC_STRIDE] ) = {};

/* Types whose residual may use the 8x8 transform (P_8x8 only with four 8x8
 * sub-partitions, checked separately). */
const uint8_t transform_8x8_by_type[QENC_MBTYPE_MAX] =
{
    0, 0, 0, 0, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0
};

// Packs both vector components into one word, so a single compare or a single fill value handles x
// and y together. The memcpy avoids an aliased or misaligned 32-bit read of an int16_t array.
inline uint32_t mv32( const int16_t *mv )
{
    uint32_t v;
    memcpy( &v, mv, 4 );
    return v;
}

// The comparison is strict: on equal costs the value already held stays, so the order in which
// candidates are offered decides ties.
inline void copy2_if_lt( int &cost, int c, int &a, int va )
{
    if( c < cost )
    {
        cost = c;
        a = va;
    }
}

/* An intra candidate replaces the inter choice when strictly cheaper. */
void choose_intra( const qenc_mb_analysis_t *a, int *i_cost, int *i_type )
{
    copy2_if_lt( *i_cost, a->i_cost_i16x16, *i_type, I_16x16 );
    copy2_if_lt( *i_cost, a->i_cost_i8x8, *i_type, I_8x8 );
    copy2_if_lt( *i_cost, a->i_cost_i4x4, *i_type, I_4x4 );
    copy2_if_lt( *i_cost, a->i_cost_pcm, *i_type, I_PCM );
}

// Judges the type, and for P_8x8 the sub-partitions, that mb holds at the moment of the call, so
// both must be set to the final choice first. The comparison with 1 also turns away the table's
// value 2, which marks a type that needs the separate check above it.
int transform_8x8_allowed( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    if( !h->pps->b_transform_8x8_mode || !h->param.analyse.b_8x8dct )
        return 0;
    if( mb->i_type == P_8x8 )
        return mb->i_sub_partition[0] == PART_L0_8x8 && mb->i_sub_partition[1] == PART_L0_8x8
            && mb->i_sub_partition[2] == PART_L0_8x8 && mb->i_sub_partition[3] == PART_L0_8x8;
    return transform_8x8_by_type[mb->i_type] == 1;
}

/* Source luma transformed against a zero prediction, for psy trellis. */
void psy_trellis_source( qenc_t *h, int b_8x8, int b_4x4 )
{
    qenc_mb_t *mb = &h->mb;
    if( b_8x8 )
        h->dctf.sub16x16_dct8( mb->fenc_dct8, mb->p_fenc[0], zero_pixels );
    if( b_4x4 )
        h->dctf.sub16x16_dct( mb->fenc_dct4, mb->p_fenc[0], zero_pixels );
}

/* Transform-size retry of an RD-decided inter type: the other size is kept
 * only when strictly cheaper. */
void transform_size_retry( qenc_t *h, qenc_mb_analysis_t *a, int *i_satd, int *i_rd )
{
    qenc_mb_t *mb = &h->mb;
    if( !transform_8x8_allowed( h ) )
        return;
    // The RD trials leave the cache as the last candidate tried had it; the chosen type and
    // partition are written back so that only the transform size differs between the two costs.
    qenc_analysis_update_cache( h, a );
    mb->b_transform_8x8 ^= 1;
    int i_rd8 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    if( *i_rd <= i_rd8 )
        mb->b_transform_8x8 ^= 1;
    else
    {
        // The caller derives its intra threshold from the SATD cost, so that is scaled by the same
        // ratio as the RD cost: SATD 1000 with RD falling from 2000 to 1800 becomes 900. The
        // product is formed in 64 bits to avoid overflow, and a zero RD cost is not divided by.
        if( *i_rd > 0 )
            *i_satd = (int)( (int64_t)*i_satd * i_rd8 / *i_rd );
        *i_rd = i_rd8;
    }
}

/* RD costs of the P candidates within reach of the best SATD cost. */
void qenc_p_rd_mode_decision( qenc_t *h, qenc_mb_analysis_t *a, int i_satd )
{
    qenc_mb_t *mb = &h->mb;
    // On entry the i_cost fields hold SATD costs; on return they hold RD costs, or COST_MAX for a
    // shape that was out of reach. A best SATD of 1000 lets in shapes up to 1250.
    int thresh = i_satd * 5 / 4;

    mb->i_type = P_L0;
    // 16x16 gets a wider reach than the other shapes, 1500 for a best SATD of 1000. An RD cost
    // other than COST_MAX is already known and is not measured again.
    if( a->l0.i_rd16x16 == COST_MAX && a->l0.me16x16.cost <= i_satd * 3 / 2 )
    {
        mb->i_partition = PART_16x16;
        qenc_analysis_update_cache( h, a );
        a->l0.i_rd16x16 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    }
    if( a->l0.i_cost16x8 <= thresh )
    {
        mb->i_partition = PART_16x8;
        qenc_analysis_update_cache( h, a );
        a->l0.i_cost16x8 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    }
    else
        a->l0.i_cost16x8 = COST_MAX;
    if( a->l0.i_cost8x16 <= thresh )
    {
        mb->i_partition = PART_8x16;
        qenc_analysis_update_cache( h, a );
        a->l0.i_cost8x16 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    }
    else
        a->l0.i_cost8x16 = COST_MAX;

    // This return leaves mb set to whatever was tried last, so the caller has to set type and
    // partition again from the costs.
    if( a->l0.i_cost8x8 > thresh )
    {
        a->l0.i_cost8x8 = COST_MAX;
        return;
    }
    mb->i_type = P_8x8;
    mb->i_partition = PART_8x8;
    if( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 )
    {
#pragma GCC unroll 4
        // This path does not go through qenc_analysis_update_cache, so the references of all four
        // blocks are written here before the first block is costed; the loop below only changes
        // vectors.
        for( int i = 0; i < 4; i++ )
            qenc_cache_fill1( &mb->cache.ref[0][qenc_block_cache_index[4*i]], 2, 2,
                              (uint8_t)a->l0.me8x8[i].i_ref );
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            // Entry k of order names the sub-partition whose SATD cost is costs[k]; the two arrays
            // must stay in step. 8x8 comes last so that the loop knows by then whether anything
            // else was tried.
            static const uint8_t order[4] = { PART_L0_4x4, PART_L0_8x4, PART_L0_4x8, PART_L0_8x8 };
            const int costs[4] = { a->l0.i_cost4x4[i], a->l0.i_cost8x4[i], a->l0.i_cost4x8[i],
                                   a->l0.me8x8[i].cost };
            int t = QENC_MIN( QENC_MIN( costs[0], costs[1] ), QENC_MIN( costs[2], costs[3] ) ) * 5 / 4;
            uint64_t best = COST_MAX64;
            int best_part = PART_L0_8x8, last = -1, tried = 0;
#pragma GCC unroll 4
            for( int k = 0; k < 4; k++ )
            {
                // A lone 8x8 needs no RD trial, as there is nothing to compare it with. For costs
                // 900, 900, 900 and 700 the limit t is 875, so the first three drop out and 8x8 is
                // taken untested; with 850 in place of one 900, that one and 8x8 are both
                // measured.
                if( costs[k] > t || ( k == 3 && !tried ) )
                    continue;
                mb->i_sub_partition[i] = order[k];
                qenc_analysis_cache_p8x8_mv( h, a, i );
                uint64_t c = qenc_rd_cost_inter_8x8( h, a->i_lambda2, 4*i );
                tried++;
                last = order[k];
                if( c < best )
                {
                    best = c;
                    best_part = order[k];
                }
            }
            mb->i_sub_partition[i] = (uint8_t)best_part;
            // The cache holds the vectors of the last trial, so they are rewritten when another
            // one won. When no trial ran, last is still -1 and the 8x8 vector gets written here
            // too.
            if( best_part != last )
                qenc_analysis_cache_p8x8_mv( h, a, i );
        }
    }
    else
        qenc_analysis_update_cache( h, a );
    // The block costs above only choose sub-partitions; the whole macroblock is measured once more
    // so that the figure compares with the other shapes' RD costs.
    a->l0.i_cost8x8 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
}

/* RD costs of the intra candidates within reach of thresh. */
void qenc_intra_rd_mode_decision( qenc_t *h, qenc_mb_analysis_t *a, int thresh )
{
    qenc_mb_t *mb = &h->mb;
    // As with the P shapes, each i_cost field turns from a SATD cost into an RD cost, with
    // COST_MAX for a candidate beyond thresh.
    if( a->i_cost_i16x16 <= thresh )
    {
        mb->i_type = I_16x16;
        qenc_analysis_update_cache( h, a );
        a->i_cost_i16x16 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    }
    else
        a->i_cost_i16x16 = COST_MAX;
    // Intra slices pass COST_MAX as thresh, which even a cost of COST_MAX satisfies; the second
    // test keeps out a candidate that has no real cost.
    if( a->i_cost_i4x4 <= thresh && a->i_cost_i4x4 < COST_MAX )
    {
        mb->i_type = I_4x4;
        qenc_analysis_update_cache( h, a );
        a->i_cost_i4x4 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
    }
    else
        a->i_cost_i4x4 = COST_MAX;
    if( a->i_cost_i8x8 <= thresh && a->i_cost_i8x8 < COST_MAX )
    {
        mb->i_type = I_8x8;
        qenc_analysis_update_cache( h, a );
        a->i_cost_i8x8 = qenc_rd_cost_macroblock( h, a->i_lambda2 );
        // Taken straight after this candidate's own trial, while mb still holds the pattern
        // belonging to it.
        a->i_cbp_i8x8_luma = mb->i_cbp_luma;
    }
    else
        a->i_cost_i8x8 = COST_MAX;
}

// Decides among intra types alone, for intra slices and for P macroblocks sent on by a return of
// 2. The modes are analysed without a cost limit, measured by RD when that is enabled, and the
// cheapest is kept, with I_16x16 winning ties. The RD caches are set up first because every RD
// cost after that depends on them.
void intra_slice_decision( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    if( a->i_mbrd )
        qenc_analysis_rd_cache_setup( h, a, a->i_mbrd >= 2 );
    qenc_analyse_intra_modes( h, a, COST_MAX );
    if( a->i_mbrd )
        qenc_intra_rd_mode_decision( h, a, COST_MAX );

    int i_type = I_16x16, i_cost = a->i_cost_i16x16;
    copy2_if_lt( i_cost, a->i_cost_i4x4, i_type, I_4x4 );
    copy2_if_lt( i_cost, a->i_cost_i8x8, i_type, I_8x8 );
    mb->i_type = i_type;
    // I_PCM has to be strictly cheaper than the best predicted type, and it has no prediction mode
    // to refine, so the refinement sits in the other branch.
    if( a->i_cost_pcm < i_cost )
        mb->i_type = I_PCM;
    else if( a->i_mbrd >= 2 )
        qenc_intra_rd_refine( h, a );
}

/* Non-RD quarter-pel refinement of the chosen P partitions: the refined cost. */
int p_refine_qpel( qenc_t *h, qenc_mb_analysis_t *a, int i_partition )
{
    qenc_mb_t *mb = &h->mb;
    qenc_mb_analysis_list_t *l0 = &a->l0;
    int cost = 0;
    switch( i_partition )
    {
        case PART_16x16:
            qenc_me_refine_qpel( h, &l0->me16x16 );
            return l0->me16x16.cost;
        case PART_16x8:
        case PART_8x16:
        {
            // Both shapes have two parts in identical arrays, so one path refines either; the
            // macroblock's cost is the sum of the two.
            qenc_me_t *m = i_partition == PART_16x8 ? l0->me16x8 : l0->me8x16;
            qenc_me_refine_qpel( h, &m[0] );
            qenc_me_refine_qpel( h, &m[1] );
            return m[0].cost + m[1].cost;
        }
        default:
            break;
    }
#pragma GCC unroll 4
    // Each 8x8 block may be split differently, so the block's own sub-partition selects the array
    // and the number of vectors, from one for 8x8 to four for 4x4.
    for( int i = 0; i < 4; i++ )
    {
        int n = 0;
        qenc_me_t *m = NULL;
        switch( mb->i_sub_partition[i] )
        {
            case PART_L0_8x8: m = &l0->me8x8[i]; n = 1; break;
            case PART_L0_8x4: m = l0->me8x4[i]; n = 2; break;
            case PART_L0_4x8: m = l0->me4x8[i]; n = 2; break;
            case PART_L0_4x4: m = l0->me4x4[i]; n = 4; break;
            default:
                // After this message n is still 0, so the loop below does not touch the null m and
                // the block adds nothing to the cost.
                qenc_log( h, QENC_LOG_ERROR, "internal error (!8x8 && !4x4)\n" );
                break;
        }
        for( int k = 0; k < n; k++ )
        {
            qenc_me_refine_qpel( h, &m[k] );
            cost += m[k].cost;
        }
    }
    return cost;
}

/* RD refinement of the chosen P vectors. */
void p_refine_rd( qenc_t *h, qenc_mb_analysis_t *a, int i_partition, int i_cost )
{
    qenc_mb_t *mb = &h->mb;
    qenc_mb_analysis_list_t *l0 = &a->l0;
    int8_t *ref = mb->cache.ref[0];
    const uint8_t *ci = qenc_block_cache_index;
    if( i_partition == PART_16x16 )
    {
        qenc_cache_fill1( &ref[ci[0]], 4, 4, (uint8_t)l0->me16x16.i_ref );
        // The search left a SATD-based cost here; the RD refinement compares RD costs, so it is
        // given the RD cost of the chosen mode to start from.
        l0->me16x16.cost = i_cost;
        qenc_me_refine_qpel_rd( h, &l0->me16x16, a->i_lambda2, 0, 0 );
    }
    else if( i_partition == PART_16x8 )
    {
        // The P_8x8 trials may have left split sub-partitions behind; each half is now made of
        // whole 8x8 blocks, and the array has to say so before anything is costed block by block.
        memset( mb->i_sub_partition, PART_L0_8x8, 4 );
        qenc_cache_fill1( &ref[ci[0]], 4, 2, (uint8_t)l0->me16x8[0].i_ref );
        qenc_cache_fill1( &ref[ci[8]], 4, 2, (uint8_t)l0->me16x8[1].i_ref );
        qenc_me_refine_qpel_rd( h, &l0->me16x8[0], a->i_lambda2, 0, 0 );
        // The position argument is a 4x4 block index counted 8x8 block by 8x8 block, so the lower
        // half starts at 8; the right half of an 8x16 split starts at 4.
        qenc_me_refine_qpel_rd( h, &l0->me16x8[1], a->i_lambda2, 8, 0 );
    }
    else if( i_partition == PART_8x16 )
    {
        memset( mb->i_sub_partition, PART_L0_8x8, 4 );
        qenc_cache_fill1( &ref[ci[0]], 2, 4, (uint8_t)l0->me8x16[0].i_ref );
        qenc_cache_fill1( &ref[ci[4]], 2, 4, (uint8_t)l0->me8x16[1].i_ref );
        qenc_me_refine_qpel_rd( h, &l0->me8x16[0], a->i_lambda2, 0, 0 );
        qenc_me_refine_qpel_rd( h, &l0->me8x16[1], a->i_lambda2, 4, 0 );
    }
    else if( i_partition == PART_8x8 )
    {
        // The references and vectors of all four blocks go in before the first is refined, so that
        // each block is costed beside the neighbours that were really chosen.
        qenc_analysis_update_cache( h, a );
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            switch( mb->i_sub_partition[i] )
            {
                case PART_L0_8x8:
                    qenc_me_refine_qpel_rd( h, &l0->me8x8[i], a->i_lambda2, 4*i, 0 );
                    break;
                case PART_L0_8x4:
                    qenc_me_refine_qpel_rd( h, &l0->me8x4[i][0], a->i_lambda2, 4*i, 0 );
                    // Within an 8x8 block the 4x4 blocks run left to right, then down. The lower
                    // 8x4 therefore starts two blocks in and the right 4x8 one block in: for i = 1
                    // these are 6 and 5.
                    qenc_me_refine_qpel_rd( h, &l0->me8x4[i][1], a->i_lambda2, 4*i + 2, 0 );
                    break;
                case PART_L0_4x8:
                    qenc_me_refine_qpel_rd( h, &l0->me4x8[i][0], a->i_lambda2, 4*i, 0 );
                    qenc_me_refine_qpel_rd( h, &l0->me4x8[i][1], a->i_lambda2, 4*i + 1, 0 );
                    break;
                case PART_L0_4x4:
#pragma GCC unroll 4
                    for( int j = 0; j < 4; j++ )
                        qenc_me_refine_qpel_rd( h, &l0->me4x4[i][j], a->i_lambda2, 4*i + j, 0 );
                    break;
                default:
                    break;
            }
        }
    }
}

/* Whether the skip vector is out of bounds: rows another frame thread has not
 * reconstructed, or, left of an intra-refresh bar, columns right of the
 * reference's bar (a skip there would carry unrefreshed pixels into the
 * refreshed area). */
int skip_vector_invalid( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    if( h->i_thread_frames > 1 && mb->cache.pskip_mv[1] > mb->mv_max_spel[1] )
        return 1;
    return h->param.b_intra_refresh && mb->cache.pskip_mv[0] > mb->mv_max_spel[0];
}

// Clears the 16x16 vectors stored for this macroblock from reference i_first of list 0 upward.
// Callers pass 0 when no search ran at all and 1 when only the first reference was searched, whose
// vector stays.
void zero_ref_mv16x16( qenc_t *h, int i_first )
{
    qenc_mb_t *mb = &h->mb;
    for( int r = i_first; r < mb->i_fref[0]; r++ )
        mb->ref_mv16x16[0][r][mb->i_mb_xy][0] = mb->ref_mv16x16[0][r][mb->i_mb_xy][1] = 0;
}

/* The P inter search and choice.  Returns 1 when the macroblock is decided
 * and the common end is not to run, 2 to go on as intra (forced intra). */
int p_slice_decision( qenc_t *h, qenc_mb_analysis_t *a, int i_qp )
{
    qenc_mb_t *mb = &h->mb;
    const unsigned flags = h->param.analyse.inter;
    int b_skip = 0;

    /* The planes rotate with the column; the half-pixel ones do not exist
     * without sub-pixel search. */
    if( mb->p_fref[0][0][mb->i_mb_x & 3] )
        h->mc.prefetch_ref( mb->p_fref[0][0][mb->i_mb_x & 3], mb->i_stride[0], 0 );
    a->b_try_skip = 0;
    if( a->b_force_intra )
    {
        // Without psy optimisation a forced intra macroblock skips the whole inter search and goes
        // on at the intra QP, which is the given QP less the intra offset but not below the
        // minimum. With psy the inter search does run, and its result is used near the end of this
        // function. Neither case gets a skip probe.
        if( !h->param.analyse.b_psy )
        {
            qenc_analysis_init_qp( h, a, QENC_MAX( i_qp - mb->i_intra_qp_offset, h->param.rc.i_qpmin ) );
            return 2;
        }
    }
    else
    {
        int skip_invalid = skip_vector_invalid( h );
        if( 16 * mb->i_mb_y >= h->param.i_height && !mb->b_interlaced )
            b_skip = !skip_invalid;
        else if( h->param.analyse.b_fast_pskip && !skip_invalid )
        {
            // From subme 3 on, the probe is left to the 16x16 search through b_try_skip. Below
            // that it is made at once, but only if a neighbouring macroblock was skipped, which
            // makes a skip here likelier.
            if( h->param.analyse.i_subme >= 3 )
                a->b_try_skip = 1;
            else if( mb->i_mb_type_left[0] == P_SKIP || mb->i_mb_type_top == P_SKIP
                     || mb->i_mb_type_topleft == P_SKIP || mb->i_mb_type_topright == P_SKIP )
                b_skip = qenc_macroblock_probe_skip( h, 0 );
        }
    }
    if( mb->p_fref[0][0][mb->i_mb_x & 3] )
        h->mc.prefetch_ref( mb->p_fref[0][0][mb->i_mb_x & 3], mb->i_stride[0], 1 );

    if( b_skip )
    {
        mb->i_type = P_SKIP;
        mb->i_partition = PART_16x16;
        assert( mb->cache.pskip_mv[1] <= mb->mv_max_spel[1] || h->i_thread_frames == 1 );
        // No reference was searched, so the vectors of all of them are cleared. The return of 0
        // still lets common_end write the skip vector into the cache.
        zero_ref_mv16x16( h, 0 );
        return 0;
    }

    // The searches and trials that follow do not leave a finished prediction in the reconstruction
    // buffer, so the flag that claims one is taken back.
    mb->b_skip_mc = 0;
    qenc_analysis_load_costs( h, a );
    // A non-zero result, or the type P_SKIP just below, means that the 16x16 search settled the
    // macroblock itself, and the remaining candidates and common_end are bypassed.
    if( qenc_analyse_p16x16( h, a ) )
    {
        /* References after the first were not searched: no stale vector is
         * left for later macroblocks to start from. */
        zero_ref_mv16x16( h, 1 );
        return 1;
    }
    if( mb->i_type == P_SKIP )
    {
        zero_ref_mv16x16( h, 1 );
        return 1;
    }

    if( flags & QENC_ANALYSE_PSUB16x16 )
    {
        if( h->param.analyse.b_mixed_refs )
            qenc_analyse_p8x8_mixed_ref( h, a );
        else
            qenc_analyse_p8x8( h, a );
    }

    int i_type = P_L0, i_partition = PART_16x16, i_cost = a->l0.me16x16.cost;
    // The 8x8 cost is read only when the 8x8 search ran; otherwise it says nothing about this
    // macroblock.
    if( ( flags & QENC_ANALYSE_PSUB16x16 ) && a->l0.i_cost8x8 < a->l0.me16x16.cost )
    {
        i_type = P_8x8;
        i_partition = PART_8x8;
        i_cost = a->l0.i_cost8x8;
        // Smaller sub-partitions are searched only after plain 8x8 has beaten 16x16. The cost is
        // read again afterwards because that search may lower it.
        if( flags & QENC_ANALYSE_PSUB8x8 )
        {
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                qenc_analyse_p_sub8x8( h, a, i );
            i_cost = a->l0.i_cost8x8;
        }
    }

    // A two-part shape needs fewer vectors than four 8x8 blocks, so it may win even where 8x8
    // narrowly lost. With 16x16 at 1000 and vector costs of 30 and 40 for blocks 1 and 2, an 8x8
    // cost of 1050 lies below 1070 and both shapes are searched.
    if( ( flags & QENC_ANALYSE_PSUB16x16 )
        && a->l0.i_cost8x8 < a->l0.me16x16.cost + a->l0.me8x8[1].cost_mv + a->l0.me8x8[2].cost_mv )
    {
        // The best cost so far is handed in as the limit and lowered after each win, so 8x16 is
        // measured against the result of 16x8.
        qenc_analyse_p16x8( h, a, i_cost );
        if( a->l0.i_cost16x8 < i_cost )
        {
            i_cost = a->l0.i_cost16x8;
            i_type = P_L0;
            i_partition = PART_16x8;
        }
        qenc_analyse_p8x16( h, a, i_cost );
        if( a->l0.i_cost8x16 < i_cost )
        {
            i_cost = a->l0.i_cost8x16;
            i_type = P_L0;
            i_partition = PART_8x16;
        }
    }

    mb->i_partition = i_partition;
    // Vectors are refined here only without RD; with RD the choice may still change, and
    // p_refine_rd handles the winner at the end.
    if( !a->i_mbrd && mb->i_subpel_refine )
        i_cost = p_refine_qpel( h, a, i_partition );

    if( mb->b_chroma_me )
    {
        qenc_analyse_intra_chroma( h, a );
        // With chroma motion estimation the inter cost covers chroma as well. The luma modes are
        // therefore analysed against what remains after the chroma cost, 1000 for an inter cost of
        // 1200 and a chroma cost of 200, and the chroma cost is then added to each type so that
        // the totals compare.
        qenc_analyse_intra_modes( h, a, i_cost - a->i_cost_chroma );
        a->i_cost_i16x16 += a->i_cost_chroma;
        a->i_cost_i8x8 += a->i_cost_chroma;
        a->i_cost_i4x4 += a->i_cost_chroma;
    }
    else
        qenc_analyse_intra_modes( h, a, i_cost );
    // Kept apart because i_cost becomes an RD cost below, while the intra threshold still has to
    // be a SATD cost.
    int i_satd_inter = i_cost;

    if( a->i_mbrd )
    {
        // The reach is measured from the best SATD cost of any kind, so a clearly better intra
        // type spares the inter candidates their RD trials.
        int thresh = QENC_MIN( QENC_MIN( i_satd_inter, a->i_cost_i16x16 ),
                               QENC_MIN( a->i_cost_i8x8, a->i_cost_i4x4 ) );
        qenc_p_rd_mode_decision( h, a, thresh );
        // From here the fields hold RD costs, and the choice starts afresh from 16x16 with ties
        // going to the shape offered first. The SATD winner found above no longer counts.
        i_type = P_L0;
        i_partition = PART_16x16;
        i_cost = a->l0.i_rd16x16;
        copy2_if_lt( i_cost, a->l0.i_cost16x8, i_partition, PART_16x8 );
        copy2_if_lt( i_cost, a->l0.i_cost8x16, i_partition, PART_8x16 );
        if( a->l0.i_cost8x8 < i_cost )
        {
            i_cost = a->l0.i_cost8x8;
            i_partition = PART_8x8;
            i_type = P_8x8;
        }
        mb->i_type = i_type;
        mb->i_partition = i_partition;
        // COST_MAX means that no inter shape came within reach, so there is nothing to retry with
        // the other transform size.
        if( i_cost < COST_MAX )
            transform_size_retry( h, a, &i_satd_inter, &i_cost );
        // An inter SATD cost of 1000 lets intra types up to 1250 be measured; the figure may
        // already have been scaled down by the transform retry.
        qenc_intra_rd_mode_decision( h, a, i_satd_inter * 5 / 4 );
    }

    choose_intra( a, &i_cost, &i_type );
    mb->i_type = i_type;

    if( a->b_force_intra && !IS_INTRA( i_type ) )
    {
        /* Intra masking: code the inter prediction, then code that as intra. */
        qenc_analysis_update_cache( h, a );
        // The full encode leaves the reconstruction in p_fdec. Copying it over p_fenc makes the
        // intra decision that follows approximate the look of the inter-coded block instead of the
        // true source.
        qenc_macroblock_encode( h );
        h->mc.copy[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE, 16 );
        h->mc.copy[QENC_PIXEL_8x8]( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE, 8 );
        h->mc.copy[QENC_PIXEL_8x8]( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE, 8 );
        // The analysis state is built again because the macroblock now goes through the intra
        // decision at the intra QP, and results from the inter pass must not carry over.
        qenc_analysis_init_qp( h, a, QENC_MAX( i_qp - mb->i_intra_qp_offset, h->param.rc.i_qpmin ) );
        return 2;
    }

    if( a->i_mbrd >= 2 && mb->i_type != I_PCM )
    {
        if( IS_INTRA( mb->i_type ) )
            qenc_intra_rd_refine( h, a );
        else
            p_refine_rd( h, a, i_partition, i_cost );
    }
    return 0;
}

/* ---- B slices ---- */

void zero_ref_mv16x16_b( qenc_t *h, int i_first )
{
    // Both lists are cleared, with i_first used as in the P version: 0 when nothing was searched,
    // 1 to keep the vectors of the first reference.
    qenc_mb_t *mb = &h->mb;
#pragma GCC unroll 2
    for( int l = 0; l < 2; l++ )
        for( int r = i_first; r < mb->i_fref[l]; r++ )
            mb->ref_mv16x16[l][r][mb->i_mb_xy][0] = mb->ref_mv16x16[l][r][mb->i_mb_xy][1] = 0;
}

/* Distortion of the direct prediction in the reconstruction buffer coded
 * as B_SKIP: luma with its psy term, chroma by the chroma weight. */
int b_skip_cost( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int64_t luma = qenc_rd_ssd_psy( h, QENC_PIXEL_16x16, 0, 0, 0 );
    int64_t chroma = (int64_t)qenc_rd_ssd_psy( h, QENC_PIXEL_8x8, 1, 0, 0 ) + qenc_rd_ssd_psy( h, QENC_PIXEL_8x8, 2, 0, 0 );
    // The chroma weight is a fixed-point factor with 256 as one, rounded by the 128. Luma 500 and
    // chroma 100 give 600 at a weight of 256 and 700 at 512. The sum is held in 64 bits and capped
    // at COST_MAX, so the returned int cannot overflow.
    return (int)QENC_MIN( luma + ( ( chroma * mb->i_chroma_lambda2_offset + 128 ) >> 8 ), (int64_t)COST_MAX );
}

/* The direct prediction of the slice's mode, with automatic mode choice
 * also of the other mode, each probed for a skip and scored.  Returns the
 * probe's answer for the slice's mode (0 without a probe). */
int b_direct_setup( qenc_t *h, qenc_mb_analysis_t *a, int *b_mc_done )
{
    qenc_mb_t *mb = &h->mb;
    int b_skip = 0;
    *b_mc_done = 0;
    // With a fixed direct mode there is a single prediction and no probe. b_mc_done stays 0, which
    // tells the caller to compensate the prediction itself.
    if( !mb->b_direct_auto_write )
    {
        a->b_direct_available = qenc_predict_mv_direct( h, NULL );
        return 0;
    }
    /* Toggled twice: the second prediction is the slice's own mode.  It
     * may reuse the first one's compensation and probe only when the first
     * was available in this macroblock: otherwise the saved direct vectors
     * it is compared with belong to an earlier macroblock, and the
     * prediction buffer does not hold this one's direct prediction. */
#pragma GCC unroll 2
    for( int i = 0; i < 2; i++ )
    {
        int b_changed = 1;
        // Only the second pass can reuse anything, and only if the first was available; passing
        // NULL leaves b_changed at 1, which forces compensation and a new probe.
        int b_reuse = i && a->b_direct_available;
        h->sh.b_direct_spatial_mv_pred ^= 1;
        a->b_direct_available = qenc_predict_mv_direct( h, b_reuse ? &b_changed : NULL );
        if( a->b_direct_available )
        {
            // If both modes gave the same vectors, the buffer already holds this prediction and
            // b_skip keeps the first pass's answer, which then counts for both modes.
            if( b_changed )
            {
                qenc_mb_mc( h );
                b_skip = qenc_macroblock_probe_skip( h, 1 );
            }
            // Adds one to the score of the mode in use when its probe succeeded, so the frame
            // totals show how often each mode allowed a skip.
            h->stat.frame.i_direct_score[h->sh.b_direct_spatial_mv_pred] += b_skip;
        }
        else
            b_skip = 0;
    }
    *b_mc_done = a->b_direct_available;
    return b_skip;
}

// Returns the search result of half i in list l, for either two-part shape; anything but PART_16x8
// is taken as 8x16.
inline qenc_me_t *b_half_me( qenc_mb_analysis_t *a, int l, int i_partition, int i )
{
    qenc_mb_analysis_list_t *ll = l ? &a->l1 : &a->l0;
    return i_partition == PART_16x8 ? &ll->me16x8[i] : &ll->me8x16[i];
}

/* Quarter-pel refinement of the chosen B parts when no RD follows; returns
 * the best cost after it. */
int b_refine_qpel( qenc_t *h, qenc_mb_analysis_t *a, int i_type, int i_partition, int i_cost )
{
    qenc_mb_t *mb = &h->mb;
    // The 16x16 costs include 3 * i_lambda that does not depend on the vector. It is taken out for
    // the refinement and put back into the result: with i_lambda 4, a cost of 500 goes in as 488,
    // and if refined to 470 comes back as 482.
    const int l3 = 3 * a->i_lambda;
    if( i_partition == PART_16x16 )
    {
        a->l0.me16x16.cost -= l3;
        a->l1.me16x16.cost -= l3;
        if( i_type == B_L0_L0 )
        {
            qenc_me_refine_qpel( h, &a->l0.me16x16 );
            i_cost = a->l0.me16x16.cost + l3;
        }
        else if( i_type == B_L1_L1 )
        {
            qenc_me_refine_qpel( h, &a->l1.me16x16 );
            i_cost = a->l1.me16x16.cost + l3;
        }
        else if( i_type == B_BI_BI )
        {
            // Each vector is refined on its own here, which gives no new cost for the pair, so the
            // cost passed in is returned unchanged; the same holds for the two-part shapes below.
            qenc_me_refine_qpel( h, &a->l0.bi16x16 );
            qenc_me_refine_qpel( h, &a->l1.bi16x16 );
        }
    }
    else if( i_partition == PART_16x8 || i_partition == PART_8x16 )
    {
        const int *parts = i_partition == PART_16x8 ? a->i_mb_partition16x8 : a->i_mb_partition8x16;
#pragma GCC unroll 2
        for( int i = 0; i < 2; i++ )
        {
            // Testing against the other list's type lets a bi-predicted half pass both conditions,
            // so both of its vectors are refined.
            if( parts[i] != PART_L1_8x8 )
                qenc_me_refine_qpel( h, b_half_me( a, 0, i_partition, i ) );
            if( parts[i] != PART_L0_8x8 )
                qenc_me_refine_qpel( h, b_half_me( a, 1, i_partition, i ) );
        }
    }
    else if( i_partition == PART_8x8 )
    {
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            const int part = mb->i_sub_partition[i];
            if( part == PART_DIRECT_8x8 )
                continue;
#pragma GCC unroll 2
            for( int l = 0; l < 2; l++ )
            {
                if( ( l == 0 && part == PART_L1_8x8 ) || ( l == 1 && part == PART_L0_8x8 ) )
                    continue;
                qenc_me_t *m = l ? &a->l1.me8x8[i] : &a->l0.me8x8[i];
                m->cost -= l3;
                const int before = m->cost;
                qenc_me_refine_qpel( h, m );
                // For a block using one list, its own gain is the gain of the macroblock total.
                // For a bi-predicted block the cost of a single list is not the cost of the pair,
                // so the total is left alone.
                if( part != PART_BI_8x8 )
                    a->i_cost8x8bi += m->cost - before;
            }
        }
        i_cost = a->i_cost8x8bi;
    }
    return i_cost;
}

// The bi-prediction weight depends on the pair of references, so it is looked up from the two
// searches' own reference indices.
inline int b_weight( qenc_t *h, const qenc_me_t *m0, const qenc_me_t *m1 )
{
    return h->mb.bipred_weight[m0->i_ref][m1->i_ref];
}

/* Joint SATD refinement of every bi-predicted part of the decision. */
void b_refine_bidir_satd( qenc_t *h, qenc_mb_analysis_t *a, int i_type, int i_partition )
{
    qenc_mb_t *mb = &h->mb;
    if( i_type == B_BI_BI )
        qenc_me_refine_bidir_satd( h, &a->l0.bi16x16, &a->l1.bi16x16, b_weight( h, &a->l0.bi16x16, &a->l1.bi16x16 ) );
    else if( i_partition == PART_16x8 || i_partition == PART_8x16 )
    {
        const int *parts = i_partition == PART_16x8 ? a->i_mb_partition16x8 : a->i_mb_partition8x16;
#pragma GCC unroll 2
        for( int i = 0; i < 2; i++ )
            if( parts[i] == PART_BI_8x8 )
            {
                qenc_me_t *m0 = b_half_me( a, 0, i_partition, i ), *m1 = b_half_me( a, 1, i_partition, i );
                qenc_me_refine_bidir_satd( h, m0, m1, b_weight( h, m0, m1 ) );
            }
    }
    else if( i_type == B_8x8 )
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
            if( mb->i_sub_partition[i] == PART_BI_8x8 )
                qenc_me_refine_bidir_satd( h, &a->l0.me8x8[i], &a->l1.me8x8[i],
                                           b_weight( h, &a->l0.me8x8[i], &a->l1.me8x8[i] ) );
}

/* RD refinement of the chosen B vectors: one list by the quarter-pel RD
 * search, bi-predicted parts jointly. */
void b_refine_rd( qenc_t *h, qenc_mb_analysis_t *a, int i_cost )
{
    qenc_mb_t *mb = &h->mb;
    const int i_type = mb->i_type, i_partition = mb->i_partition;
    // Both lists must hold the chosen vectors before any RD cost is taken, since the trials before
    // this may have left another candidate in the cache.
    qenc_analysis_update_cache( h, a );
    if( i_partition == PART_16x16 )
    {
        if( i_type == B_BI_BI )
            qenc_me_refine_bidir_rd( h, &a->l0.bi16x16, &a->l1.bi16x16,
                                     b_weight( h, &a->l0.bi16x16, &a->l1.bi16x16 ), 0, a->i_lambda2 );
        else
        {
            const int l = i_type == B_L1_L1;
            qenc_me_t *m = l ? &a->l1.me16x16 : &a->l0.me16x16;
            // As in the P refinement, the starting cost is replaced by the RD cost of the chosen
            // mode.
            m->cost = i_cost;
            qenc_me_refine_qpel_rd( h, m, a->i_lambda2, 0, l );
        }
    }
    else if( i_partition == PART_16x8 || i_partition == PART_8x16 )
    {
        const int b_16x8 = i_partition == PART_16x8;
        const int *parts = b_16x8 ? a->i_mb_partition16x8 : a->i_mb_partition8x16;
#pragma GCC unroll 2
        for( int i = 0; i < 2; i++ )
        {
            // Converts the half to an 8x8 block index, so the second half is block 2 for 16x8 and
            // block 1 for 8x16. The bi-predicted refinement takes that index, while the
            // single-list one takes the 4x4 index, four times as large.
            const int i8 = b_16x8 ? 2*i : i;
            if( parts[i] == PART_BI_8x8 )
            {
                qenc_me_t *m0 = b_half_me( a, 0, i_partition, i ), *m1 = b_half_me( a, 1, i_partition, i );
                qenc_me_refine_bidir_rd( h, m0, m1, b_weight( h, m0, m1 ), i8, a->i_lambda2 );
            }
            else
            {
                const int l = parts[i] == PART_L1_8x8;
                qenc_me_refine_qpel_rd( h, b_half_me( a, l, i_partition, i ), a->i_lambda2, 4*i8, l );
            }
        }
    }
    else if( i_partition == PART_8x8 )
    {
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            // Direct blocks match none of the branches: their vectors are predicted, so there is
            // nothing to refine.
            const int part = mb->i_sub_partition[i];
            if( part == PART_BI_8x8 )
                qenc_me_refine_bidir_rd( h, &a->l0.me8x8[i], &a->l1.me8x8[i],
                                         b_weight( h, &a->l0.me8x8[i], &a->l1.me8x8[i] ), i, a->i_lambda2 );
            else if( part == PART_L0_8x8 )
                qenc_me_refine_qpel_rd( h, &a->l0.me8x8[i], a->i_lambda2, 4*i, 0 );
            else if( part == PART_L1_8x8 )
                qenc_me_refine_qpel_rd( h, &a->l1.me8x8[i], a->i_lambda2, 4*i, 1 );
        }
    }
}

/* The 8x8, 16x8 and 8x16 candidates of a B macroblock against the best so
 * far (type, partition, cost). */
void b_partitions( qenc_t *h, qenc_mb_analysis_t *a, int *i_type, int *i_partition, int *i_cost )
{
    if( h->param.analyse.b_mixed_refs )
        qenc_analyse_b_8x8_mixed_ref( h, a );
    else
        qenc_analyse_b_8x8( h, a );
    if( a->i_cost8x8bi < *i_cost )
    {
        *i_cost = a->i_cost8x8bi;
        *i_type = B_8x8;
        *i_partition = PART_8x8;
    }

    // The 8x8 search has to come first, as these estimates are meant to judge the two-part shapes
    // before their own searches are paid for.
    qenc_b_partition_estimates( h, a );
    const int est16x8 = a->i_cost_est16x8[0] + a->i_cost_est16x8[1];
    const int est8x16 = a->i_cost_est8x16[0] + a->i_cost_est8x16[1];
    // Shared by two call sites so that 16x8 can be searched before or after 8x16.
    auto try_16x8 = [&]()
    {
        qenc_analyse_b_16x8( h, a, *i_cost );
        if( a->i_cost16x8bi < *i_cost )
        {
            *i_cost = a->i_cost16x8bi;
            *i_type = a->i_mb_type16x8;
            *i_partition = PART_16x8;
        }
    };
    int b_16x8_done = 0;
    // The shape with the lower estimate goes first, so that its result can rule out the other.
    // With a best cost of 1000 and estimates of 900 for 16x8 and 950 for 8x16, a 16x8 result of
    // 920 means 8x16 is not searched at all.
    if( est16x8 < est8x16 && est16x8 < *i_cost )
    {
        try_16x8();
        b_16x8_done = 1;
    }
    if( est8x16 < *i_cost )
    {
        qenc_analyse_b_8x16( h, a, *i_cost );
        if( a->i_cost8x16bi < *i_cost )
        {
            *i_cost = a->i_cost8x16bi;
            *i_type = a->i_mb_type8x16;
            *i_partition = PART_8x16;
        }
    }
    if( !b_16x8_done && est16x8 < *i_cost )
        try_16x8();
}

/* The B inter search and choice.  Returns 1 when the macroblock is decided
 * and the common end is not to run. */
int b_slice_decision( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    // Stays at COST_MAX unless the skip is really measured, so an unmeasured skip cannot win the
    // comparisons below.
    int i_skip_cost = COST_MAX;
    int b_mc_done;

    // Has to precede b_skip_cost, whose psy term would otherwise meet source values cached for an
    // earlier macroblock.
    if( a->i_mbrd )
        qenc_analysis_rd_cache_setup( h, a, a->i_mbrd >= 2 );

    mb->i_type = B_SKIP;
    int b_skip = b_direct_setup( h, a, &b_mc_done );
    a->b_try_skip = 0;
    if( a->b_direct_available )
    {
        // The cost and the probe below both read the reconstruction buffer, so it must hold the
        // direct prediction by then; automatic mode choice has already put it there.
        if( !b_mc_done )
            qenc_mb_mc( h );
        if( 16 * mb->i_mb_y >= h->param.i_height && !mb->b_interlaced )
            b_skip = 1;
        else if( a->i_mbrd )
        {
            i_skip_cost = b_skip_cost( h );
            /* Six bits: the smallest coded B macroblock. */
            if( ( 6 * a->i_lambda2 + 128 ) >> 8 >= i_skip_cost )
            {
                b_skip = 1;
                mb->b_skip_mc = 1;
            }
        }
        else if( !mb->b_direct_auto_write )
        {
            // With automatic mode choice the probe was already made in b_direct_setup and its
            // answer stands. Here it is made now, but acted on at once only below subme 3; from
            // there on it is passed to the 16x16 search through b_try_skip.
            b_skip = qenc_macroblock_probe_skip( h, 1 );
            a->b_try_skip = b_skip;
            b_skip &= h->param.analyse.i_subme < 3;
        }
    }
    else
        b_skip = 0;
    if( b_skip )
    {
        zero_ref_mv16x16_b( h, 0 );
        return 0;
    }

    mb->b_skip_mc = 0;
    mb->i_type = B_DIRECT;
    qenc_analysis_load_costs( h, a );
    if( a->b_direct_available )
        qenc_analyse_b_direct( h, a );
    qenc_analyse_b_16x16( h, a );
    // The 16x16 search may itself settle on a skip. Only the first references keep their vectors
    // in that case, and common_end is not run.
    if( mb->i_type == B_SKIP )
    {
        zero_ref_mv16x16_b( h, 1 );
        return 1;
    }

    // Ties favour the earlier candidate, in the order list 0, list 1, bi-predicted, direct.
    int i_type = B_L0_L0, i_partition = PART_16x16, i_cost = a->l0.me16x16.cost;
    copy2_if_lt( i_cost, a->l1.me16x16.cost, i_type, B_L1_L1 );
    copy2_if_lt( i_cost, a->i_cost16x16bi, i_type, B_BI_BI );
    copy2_if_lt( i_cost, a->i_cost16x16direct, i_type, B_DIRECT );

    // When direct comes within 1/32 of the best SATD cost, up to 990 for 960, RD costs are taken
    // early, because a skip may then win and save the partition searches.
    if( a->i_mbrd && a->i_cost16x16direct <= i_cost * 33 / 32 )
    {
        qenc_b_rd_mode_decision( h, a, i_cost );
        if( i_skip_cost < a->i_rd16x16direct && i_skip_cost < a->i_rd16x16bi
            && i_skip_cost < a->l0.i_rd16x16 && i_skip_cost < a->l1.i_rd16x16 )
        {
            // The skip must be strictly cheaper than all four 16x16 candidates. As 1 is returned
            // and common_end does not run, the cache is brought up to date right here.
            mb->i_type = B_SKIP;
            qenc_analysis_update_cache( h, a );
            return 1;
        }
    }

    if( h->param.analyse.inter & QENC_ANALYSE_BSUB16x16 )
        b_partitions( h, a, &i_type, &i_partition, &i_cost );

    if( !a->i_mbrd && mb->i_subpel_refine )
        i_cost = b_refine_qpel( h, a, i_type, i_partition, i_cost );
    const int i_satd_inter_b = i_cost;

    if( a->i_mbrd )
    {
        // Candidates are measured against the best SATD cost after the partition searches. The
        // choice then starts from the skip; if that was not measured, its COST_MAX gives way to
        // any candidate with a real cost.
        qenc_b_rd_mode_decision( h, a, i_satd_inter_b );
        i_type = B_SKIP;
        i_partition = PART_16x16;
        i_cost = i_skip_cost;
        copy2_if_lt( i_cost, a->l0.i_rd16x16, i_type, B_L0_L0 );
        copy2_if_lt( i_cost, a->l1.i_rd16x16, i_type, B_L1_L1 );
        copy2_if_lt( i_cost, a->i_rd16x16bi, i_type, B_BI_BI );
        copy2_if_lt( i_cost, a->i_rd16x16direct, i_type, B_DIRECT );
        if( a->i_rd16x8bi < i_cost )
        {
            i_cost = a->i_rd16x8bi;
            i_type = a->i_mb_type16x8;
            i_partition = PART_16x8;
        }
        if( a->i_rd8x16bi < i_cost )
        {
            i_cost = a->i_rd8x16bi;
            i_type = a->i_mb_type8x16;
            i_partition = PART_8x16;
        }
        if( a->i_rd8x8bi < i_cost )
        {
            i_cost = a->i_rd8x8bi;
            i_type = B_8x8;
            i_partition = PART_8x8;
        }
        mb->i_type = i_type;
        mb->i_partition = i_partition;
    }

    int i_satd_inter = i_satd_inter_b;
    if( mb->b_chroma_me )
    {
        qenc_analyse_intra_chroma( h, a );
        // As in the P decision, the luma limit leaves out the chroma cost, which is added to every
        // intra type afterwards.
        qenc_analyse_intra_modes( h, a, i_satd_inter - a->i_cost_chroma );
        a->i_cost_i16x16 += a->i_cost_chroma;
        a->i_cost_i8x8 += a->i_cost_chroma;
        a->i_cost_i4x4 += a->i_cost_chroma;
    }
    else
        qenc_analyse_intra_modes( h, a, i_satd_inter );

    if( a->i_mbrd )
    {
        // The transform retry works on the type and partition in mb, so the inter winner is put
        // there before it runs.
        mb->i_type = i_type;
        mb->i_partition = i_partition;
        if( i_cost < COST_MAX )
            transform_size_retry( h, a, &i_satd_inter, &i_cost );
        // Intra gets a narrower reach than in P slices: an inter SATD cost of 1600 admits intra
        // types up to 1700.
        qenc_intra_rd_mode_decision( h, a, i_satd_inter * 17 / 16 );
    }
    choose_intra( a, &i_cost, &i_type );
    mb->i_type = i_type;
    mb->i_partition = i_partition;

    if( IS_INTRA( i_type ) )
    {
        if( a->i_mbrd >= 2 && i_type != I_PCM )
            qenc_intra_rd_refine( h, a );
        return 0;
    }
    if( IS_SKIP( i_type ) )
        return 0;
    // The pair of vectors in a bi-predicted part was so far refined separately at most; here both
    // move together, with or without RD.
    if( mb->i_subpel_refine >= 5 )
        b_refine_bidir_satd( h, a, i_type, i_partition );
    // The range covers the types that carry searched vectors; direct has none of its own to
    // refine.
    if( a->i_mbrd >= 2 && i_type >= B_L0_L0 && i_type <= B_8x8 )
        b_refine_rd( h, a, i_cost );
    return 0;
}

/* The per-macroblock QP search of the highest RD level: type, partitions and
 * vectors stay, the QP moves while the RD cost improves. */
void analyse_qp_rd( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int qp_max = QENC_MIN( h->param.rc.i_qpmax, QENC_QP_MAX_STANDARD );
    int orig_qp = mb->i_qp, bqp = orig_qp;
    int last_qp_tried = 0;
    /* The intra analysis's reconstruction belongs to the starting QP. */
    mb->i_skip_intra = 0;
    // All costs in this search use the same i_lambda2, although the QP changes, so that they can
    // be compared with one another.
    int origcost = qenc_rd_cost_macroblock( h, a->i_lambda2 ), bcost = origcost;
    int origcbp = mb->cbp[mb->i_mb_xy];

    // With coefficients present the search goes up first and then down. An empty macroblock is
    // only searched downward, since a coarser quantiser would not bring coefficients back.
    for( int direction = origcbp ? 1 : -1; direction >= -1; direction -= 2 )
    {
        // The number of successive steps without gain that is tolerated: none at first, one more
        // with psy RD, and one more in the direction of the previous QP. With a last QP of 28, a
        // start at 30 and psy on, it is 2 going down and 1 going up.
        int threshold = !!mb->i_psy_rd;
        if( ( mb->i_last_qp < orig_qp && direction == -1 ) || ( mb->i_last_qp > orig_qp && direction == 1 ) )
            threshold++;
        mb->i_qp = orig_qp;
        int failures = 0, prevcost = origcost;
        int checked_qp = -1, checked_cost = COST_MAX;
        if( direction == -1 && !origcbp )
        {
            /* An empty macroblock: a few QPs lower at once, or none at all. */
            mb->i_qp = QENC_MAX( orig_qp - threshold - 1, h->param.rc.i_qpmin );
            mb->i_chroma_qp = h->chroma_qp_table[mb->i_qp];
            checked_cost = qenc_rd_cost_macroblock( h, a->i_lambda2 );
            if( !mb->cbp[mb->i_mb_xy] )
            {
                // The previous QP lies above one that already gave an empty macroblock, so testing
                // it separately later would show nothing new.
                if( mb->i_last_qp > mb->i_qp )
                    last_qp_tried = 1;
                break;
            }
            // The cost is kept so that the downward walk, which starts again next to the original
            // QP, does not measure this QP a second time.
            checked_qp = mb->i_qp;
            mb->i_qp = orig_qp;
        }

        mb->i_qp += direction;
        while( mb->i_qp >= h->param.rc.i_qpmin && mb->i_qp <= qp_max )
        {
            int cost;
            if( mb->i_last_qp == mb->i_qp )
                last_qp_tried = 1;
            if( mb->i_qp == checked_qp )
                cost = checked_cost;
            else
            {
                mb->i_chroma_qp = h->chroma_qp_table[mb->i_qp];
                cost = qenc_rd_cost_macroblock( h, a->i_lambda2 );
            }
            if( cost < bcost )
            {
                bcost = cost;
                bqp = mb->i_qp;
            }
            // Each step is compared with the one before it, not with the best. With a threshold of
            // 1 and costs 100, 98, 99, 100 the count reaches 2 at the last value and the walk
            // stops, while bcost keeps 98.
            failures = cost < prevcost ? 0 : failures + 1;
            prevcost = cost;
            if( failures > threshold )
                break;
            // Once the macroblock is empty on the way up, a higher QP has nothing more to remove.
            if( direction == 1 && !mb->cbp[mb->i_mb_xy] )
                break;
            mb->i_qp += direction;
        }
    }

    // Keeping the previous macroblock's QP avoids signalling a change, so it may pay even if the
    // walks stopped before reaching it.
    if( !last_qp_tried )
    {
        mb->i_qp = mb->i_last_qp;
        mb->i_chroma_qp = h->chroma_qp_table[mb->i_qp];
        int cost = qenc_rd_cost_macroblock( h, a->i_lambda2 );
        if( cost < bcost )
        {
            bcost = cost;
            bqp = mb->i_qp;
        }
    }

    mb->i_qp = bqp;
    // The chroma QP follows from the luma QP by table and must be set with each change; here the
    // last trial may have left another value.
    mb->i_chroma_qp = h->chroma_qp_table[mb->i_qp];
    // The transform size was chosen at the original QP. If the QP has moved, the other size is
    // tried once more and kept only when strictly cheaper.
    if( mb->i_qp != orig_qp && transform_8x8_allowed( h ) )
    {
        mb->b_transform_8x8 ^= 1;
        int cost = qenc_rd_cost_macroblock( h, a->i_lambda2 );
        if( cost >= bcost )
            mb->b_transform_8x8 ^= 1;
    }
}

// Final steps for every decision that was not settled early. The order matters: the cache must
// hold the decision before the partition merge and the transform choice read it, and the QP search
// needs both. The trellis and noise flags come last, so the RD trials above run without the
// settings meant for the final encode.
void common_end( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    // With frame threads this call may turn an inter macroblock into I_16x16, which is why the
    // tests below read the type from mb again.
    qenc_analysis_update_cache( h, a );

    /* Refinement may have led the parts back to one vector. */
    if( a->i_mbrd >= 2 && mb->i_partition != PART_16x16
        && ( mb->i_type == P_L0 || mb->i_type == B_L0_L0 || mb->i_type == B_L1_L1 ) )
    {
        // Blocks 0 and 12 are the top-left and bottom-right 8x8 corners, which lie in different
        // parts for both 16x8 and 8x16. Comparing these two therefore covers either shape, and
        // equal vectors and references allow the cheaper 16x16 partition.
        int l = mb->i_type == B_L1_L1;
        int c0 = qenc_block_cache_index[0], c12 = qenc_block_cache_index[12];
        if( mv32( mb->cache.mv[l][c0] ) == mv32( mb->cache.mv[l][c12] )
            && mb->cache.ref[l][c0] == mb->cache.ref[l][c12] )
            mb->i_partition = PART_16x16;
    }

    // Without RD no transform retry has been made, so the size is chosen by comparing 8x8 and 4x4
    // Hadamard costs of the same residual, with a tie going to 4x4. The prediction made for this
    // stays in the reconstruction buffer, and b_skip_mc notes that it need not be made again.
    if( !a->i_mbrd && transform_8x8_allowed( h ) && !mb->b_lossless )
    {
        qenc_mb_mc( h );
        int i_cost8 = h->pixf.sa8d[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE );
        int i_cost4 = h->pixf.satd[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE );
        mb->b_skip_mc = 1;
        mb->b_transform_8x8 = i_cost8 < i_cost4;
    }

    if( a->i_mbrd == 3 && !IS_SKIP( mb->i_type ) )
        analyse_qp_rd( h, a );

    mb->b_trellis = h->param.analyse.i_trellis;
    if( !mb->b_noise_reduction )
        mb->b_noise_reduction = h->param.analyse.i_nr && !IS_INTRA( mb->i_type );

    // Trellis level 1 works in the final encode only, so just the transform size finally chosen is
    // needed. For level 2 the source transforms were made in qenc_analysis_rd_cache_setup.
    if( !IS_SKIP( mb->i_type ) && mb->i_psy_trellis && h->param.analyse.i_trellis == 1 )
        psy_trellis_source( h, mb->b_transform_8x8, !mb->b_transform_8x8 );

    // The reconstruction kept from the intra analysis was made without these steps, so it cannot
    // be reused and the final encode must build it again.
    if( mb->b_trellis == 1 || mb->b_noise_reduction )
        mb->i_skip_intra = 0;
}

} // namespace

// Prepares the source-side data that psy costs read, once per macroblock source and before the
// first RD cost. b_satd asks for the SATD cache as well, which the callers in this file do from
// i_mbrd 2 on.
void qenc_analysis_rd_cache_setup( qenc_t *h, qenc_mb_analysis_t *a, int b_satd )
{
    qenc_mb_t *mb = &h->mb;
    (void)a;
    if( h->param.analyse.i_trellis == 2 && mb->i_psy_trellis )
    {
        // With the 8x8 transform enabled, the trials may switch size at any time, so both sets are
        // computed in advance.
        if( h->param.analyse.b_8x8dct )
            psy_trellis_source( h, 1, 1 );
        else
            psy_trellis_source( h, mb->b_transform_8x8, !mb->b_transform_8x8 );
    }
    if( mb->i_psy_rd )
    {
        // The caches hold values derived from the source pixels, so anything left from an earlier
        // macroblock has to go.
        memset( mb->fenc_hadamard_cache, 0, sizeof(mb->fenc_hadamard_cache) );
        if( b_satd )
            memset( mb->fenc_satd_cache, 0, sizeof(mb->fenc_satd_cache) );
    }
}

// Copies the stored direct prediction of one 8x8 block into both lists. An 8x8 block is 2x2 cache
// cells, and 4*i8x8 is the index of its first 4x4 block.
void qenc_cache_direct_8x8( qenc_t *h, int i8x8 )
{
    qenc_mb_t *mb = &h->mb;
    int c = qenc_block_cache_index[4*i8x8];
#pragma GCC unroll 2
    for( int l = 0; l < 2; l++ )
    {
        qenc_cache_fill1( &mb->cache.ref[l][c], 2, 2, (uint8_t)mb->cache.direct_ref[l][i8x8] );
        qenc_cache_fill4( &mb->cache.mv[l][c], 2, 2, mv32( mb->cache.direct_mv[l][i8x8] ) );
    }
}

// Writes one block of a B_8x8 macroblock into the cache according to its sub-partition. It can be
// called repeatedly while candidates are tried, because each branch resets what the other may have
// left.
void qenc_analysis_cache_b8x8( qenc_t *h, qenc_mb_analysis_t *a, int i )
{
    qenc_mb_t *mb = &h->mb;
    int c = qenc_block_cache_index[4*i];
    int part = mb->i_sub_partition[i];
    if( part == PART_DIRECT_8x8 )
    {
        qenc_cache_direct_8x8( h, i );
#pragma GCC unroll 2
        // A direct block codes no vector differences, so zeros are stored for the blocks that
        // later take their contexts from it.
        for( int l = 0; l < 2; l++ )
            qenc_cache_fill2( &mb->cache.mvd[l][c], 2, 2, 0 );
        qenc_cache_fill1( &mb->cache.direct[c], 2, 2, 1 );
        return;
    }
    /* A block chosen otherwise after a direct trial must not keep the flag:
     * the reference-index contexts of the blocks after it read it. */
    qenc_cache_fill1( &mb->cache.direct[c], 2, 2, 0 );
#pragma GCC unroll 2
    for( int l = 0; l < 2; l++ )
    {
        qenc_mb_analysis_list_t *ll = l ? &a->l1 : &a->l0;
        int uses = l == 0 ? ( part == PART_L0_8x8 || part == PART_BI_8x8 )
                          : ( part == PART_L1_8x8 || part == PART_BI_8x8 );
        if( uses )
        {
            qenc_cache_fill1( &mb->cache.ref[l][c], 2, 2, (uint8_t)ll->me8x8[i].i_ref );
            qenc_cache_fill4( &mb->cache.mv[l][c], 2, 2, mv32( ll->me8x8[i].mv ) );
        }
        else
        {
            // Minus one in every byte reads back as a negative reference, the mark for a list not
            // in use. Vector and difference are zeroed along with it, so that prediction from this
            // block finds no stale values.
            qenc_cache_fill1( &mb->cache.ref[l][c], 2, 2, (uint8_t)-1 );
            qenc_cache_fill4( &mb->cache.mv[l][c], 2, 2, 0 );
            qenc_cache_fill2( &mb->cache.mvd[l][c], 2, 2, 0 );
        }
    }
}

namespace {

/* One part of a B 16x16/16x8/8x16 block: list l used with search m, or cleared. */
void cache_b_part( qenc_t *h, int l, int idx, int w, int hgt, const qenc_me_t *m )
{
    qenc_mb_t *mb = &h->mb;
    int c = qenc_block_cache_index[idx];
    if( m )
    {
        qenc_cache_fill1( &mb->cache.ref[l][c], w, hgt, (uint8_t)m->i_ref );
        qenc_cache_fill4( &mb->cache.mv[l][c], w, hgt, mv32( m->mv ) );
    }
    else
    {
        qenc_cache_fill1( &mb->cache.ref[l][c], w, hgt, (uint8_t)-1 );
        qenc_cache_fill4( &mb->cache.mv[l][c], w, hgt, 0 );
        qenc_cache_fill2( &mb->cache.mvd[l][c], w, hgt, 0 );
    }
}

void update_cache_b( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    switch( mb->i_partition )
    {
        case PART_16x16:
            // The bi-predicted pair has its own vectors, separate from the best single-list ones,
            // since the two may have been moved together.
            if( mb->i_type == B_BI_BI )
            {
                cache_b_part( h, 0, 0, 4, 4, &a->l0.bi16x16 );
                cache_b_part( h, 1, 0, 4, 4, &a->l1.bi16x16 );
            }
            else
            {
                cache_b_part( h, 0, 0, 4, 4, mb->i_type == B_L0_L0 ? &a->l0.me16x16 : NULL );
                cache_b_part( h, 1, 0, 4, 4, mb->i_type == B_L1_L1 ? &a->l1.me16x16 : NULL );
            }
            break;
        case PART_16x8:
        case PART_8x16:
        {
            int b_16x8 = mb->i_partition == PART_16x8;
#pragma GCC unroll 2
            for( int i = 0; i < 2; i++ )
            {
                // The second half starts at 4x4 block 8 with 4x2 cells for 16x8, and at block 4
                // with 2x4 cells for 8x16.
                int idx = b_16x8 ? 8*i : 4*i, w = b_16x8 ? 4 : 2, hgt = b_16x8 ? 2 : 4;
#pragma GCC unroll 2
                for( int l = 0; l < 2; l++ )
                {
                    qenc_mb_analysis_list_t *ll = l ? &a->l1 : &a->l0;
                    const qenc_me_t *m = b_16x8 ? &ll->me16x8[i] : &ll->me8x16[i];
                    // The type alone tells which half uses which list; an unused one is passed as
                    // NULL and is cleared in the cache.
                    cache_b_part( h, l, idx, w, hgt, qenc_mb_type_list_use[mb->i_type][l][i] ? m : NULL );
                }
            }
            break;
        }
        default:
            qenc_log( h, QENC_LOG_ERROR, "internal error (invalid MB type)\n" );
            break;
    }
}

/* Frame threads: a vector that reaches reference rows not yet reconstructed
 * turns the macroblock into I_16x16. */
void thread_range_check( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    int f = mb->b_interlaced;
    for( int l = 0; l <= ( h->sh.i_type == SLICE_TYPE_B ); l++ )
    {
        // A negative reference means that this list is unused, so it has no rows to wait for.
        int ref = mb->cache.ref[l][qenc_block_cache_index[0]];
        if( ref < 0 )
            continue;
        // In field mode two reference indices share one frame, so the index is halved to find it.
        qenc_frame_t *src = h->fref[l][ref >> f]->orig;
        // The row count is advanced by the thread that reconstructs the reference, so it is read
        // under that frame's lock.
        pthread_mutex_lock( &src->mutex );
        int completed = src->i_lines_completed;
        pthread_mutex_unlock( &src->mutex );
        const int16_t *mv = mb->cache.mv[l][qenc_block_cache_index[15]];
        // Converts the quarter-pel vector to frame lines: a shift of 2 for frames, but of 1 for
        // fields, where each field line spans two frame lines. A vertical vector of 40 in
        // macroblock row 10 gives 10 + 160 = 170, which fails if only 168 lines are complete.
        int y = ( mv[1] >> ( 2 - f ) ) + 16 * mb->i_mb_y;
        if( completed < y )
        {
            qenc_log( h, QENC_LOG_WARNING, "internal error (MV out of thread range)\n" );
            qenc_log( h, QENC_LOG_DEBUG, "mb type: %d \n", mb->i_type );
            qenc_log( h, QENC_LOG_DEBUG, "mv: l%dr%d (%d,%d) \n", l, ref, mv[0], mv[1] );
            qenc_log( h, QENC_LOG_DEBUG, "limit: %d \n", mb->mv_max_spel[1] );
            qenc_log( h, QENC_LOG_DEBUG, "mb_xy: %d,%d \n", mb->i_mb_x, mb->i_mb_y );
            qenc_log( h, QENC_LOG_DEBUG, "completed: %d \n", completed );
            qenc_log( h, QENC_LOG_WARNING, "recovering by using intra mode\n" );
            // The earlier intra analysis may have stopped at a cost limit, or not have run, so it
            // is repeated without one to make sure that a 16x16 mode exists.
            qenc_analyse_intra_modes( h, a, COST_MAX );
            mb->i_type = I_16x16;
            mb->i_intra16x16_pred_mode = a->i_mode_i16x16;
            qenc_analyse_intra_chroma( h, a );
            return;
        }
    }
}

} // namespace

// Writes the decision named by mb's type and partition from the analysis results into the cache,
// where cost measurement and coding read it. Callers set those two fields first, both for a trial
// and for the final choice, and after several trials they call it again for the winner.
void qenc_analysis_update_cache( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    const uint8_t *ci = qenc_block_cache_index;
    switch( mb->i_type )
    {
        case I_4x4:
#pragma GCC unroll 16
            for( int i = 0; i < 16; i++ )
                mb->cache.intra4x4_pred_mode[ci[i]] = (int8_t)a->i_mode_i4x4[i];
            qenc_analyse_intra_chroma( h, a );
            break;
        case I_8x8:
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
            {
                int8_t *p = &mb->cache.intra4x4_pred_mode[ci[4*i]];
                // An 8x8 mode covers four 4x4 cells; the cache is eight cells wide, so offsets 8
                // and 9 are the two cells in the row below.
                p[0] = p[1] = p[8] = p[9] = (int8_t)a->i_mode_i8x8[i];
            }
            qenc_analyse_intra_chroma( h, a );
            break;
        case I_16x16:
            mb->i_intra16x16_pred_mode = a->i_mode_i16x16;
            qenc_analyse_intra_chroma( h, a );
            break;
        case I_PCM:
            break;
        case P_L0:
            switch( mb->i_partition )
            {
                case PART_16x16:
                    qenc_cache_fill1( &mb->cache.ref[0][ci[0]], 4, 4, (uint8_t)a->l0.me16x16.i_ref );
                    qenc_cache_fill4( &mb->cache.mv[0][ci[0]], 4, 4, mv32( a->l0.me16x16.mv ) );
                    break;
                case PART_16x8:
#pragma GCC unroll 2
                    for( int i = 0; i < 2; i++ )
                    {
                        qenc_cache_fill1( &mb->cache.ref[0][ci[8*i]], 4, 2, (uint8_t)a->l0.me16x8[i].i_ref );
                        qenc_cache_fill4( &mb->cache.mv[0][ci[8*i]], 4, 2, mv32( a->l0.me16x8[i].mv ) );
                    }
                    break;
                case PART_8x16:
#pragma GCC unroll 2
                    for( int i = 0; i < 2; i++ )
                    {
                        qenc_cache_fill1( &mb->cache.ref[0][ci[4*i]], 2, 4, (uint8_t)a->l0.me8x16[i].i_ref );
                        qenc_cache_fill4( &mb->cache.mv[0][ci[4*i]], 2, 4, mv32( a->l0.me8x16[i].mv ) );
                    }
                    break;
                default:
                    qenc_log( h, QENC_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb->i_partition );
                    break;
            }
            break;
        case P_8x8:
#pragma GCC unroll 4
            // References and vectors are written in separate passes, so that the references of all
            // four blocks are in place before any vector is.
            for( int i = 0; i < 4; i++ )
                qenc_cache_fill1( &mb->cache.ref[0][ci[4*i]], 2, 2, (uint8_t)a->l0.me8x8[i].i_ref );
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                qenc_analysis_cache_p8x8_mv( h, a, i );
            break;
        case P_SKIP:
            mb->i_partition = PART_16x16;
            // A P skip uses the first reference and its predicted vector, and does not look at the
            // search results.
            qenc_cache_fill1( &mb->cache.ref[0][ci[0]], 4, 4, 0 );
            qenc_cache_fill4( &mb->cache.mv[0][ci[0]], 4, 4, mv32( mb->cache.pskip_mv ) );
            break;
        case B_SKIP:
        case B_DIRECT:
            // The partition comes from the direct prediction, which may be finer than 16x16, so
            // the vectors are copied for each 8x8 block.
            mb->i_partition = mb->cache.direct_partition;
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                qenc_cache_direct_8x8( h, i );
            break;
        case B_8x8:
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                qenc_analysis_cache_b8x8( h, a, i );
            break;
        default:
            update_cache_b( h, a );
            break;
    }
    /* Only B_8x8 has direct blocks among coded reference indices. */
    if( mb->i_type >= B_L0_L0 && mb->i_type <= B_BI_BI )
    {
#pragma GCC unroll 4
        for( int i = 0; i < 16; i += 4 )
            qenc_cache_fill1( &mb->cache.direct[ci[i]], 2, 2, 0 );
    }

    // Intra types read no reference rows, and without frame threads the references are complete,
    // so neither needs the check.
    if( h->i_thread_frames > 1 && !IS_INTRA( mb->i_type ) )
        thread_range_check( h, a );
}

// Entry point for one macroblock: it picks a QP, sets up the analysis, runs the decision for the
// slice type and finishes in common_end, unless that decision reports that the macroblock is
// already settled.
void qenc_macroblock_mode_decision( qenc_t *h )
{
    qenc_mb_analysis_t analysis;
    qenc_mb_analysis_t *a = &analysis;
    int i_qp = qenc_ratecontrol_mb_qp( h );
    /* An adaptive-quantisation step of one is not worth its QP delta; the RD
     * QP search (subme 10) makes its own choice. */
    if( h->param.rc.i_aq_mode && h->param.analyse.i_subme < 10 && abs( i_qp - h->mb.i_last_qp ) == 1 )
        i_qp = h->mb.i_last_qp;

    qenc_analysis_init( h, a, i_qp );

    if( h->sh.i_type == SLICE_TYPE_P )
    {
        int r = p_slice_decision( h, a, i_qp );
        if( r == 1 )
            return;
        // A forced intra P macroblock goes on like one of an intra slice, by now with the intra QP
        // and, with psy, with its source replaced by the coded inter picture.
        if( r == 2 )
            intra_slice_decision( h, a );
    }
    else if( h->sh.i_type == SLICE_TYPE_B )
    {
        if( b_slice_decision( h, a ) )
            return;
    }
    else
        intra_slice_decision( h, a );
    common_end( h, a );
}
