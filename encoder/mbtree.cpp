/* The macroblock-tree: how much of each macroblock's information later
 * frames inherit through motion compensation, turned into QP offsets that
 * lower the quantiser where much of the future depends on a macroblock.
 *
 * The window is walked backwards from its last non-B frame.  Each frame's
 * amount (its own propagated-in amount plus its intra cost, scaled by the
 * share of the intra cost that inter prediction saves) is spread along its
 * lowres vectors over the macroblocks of the frames it predicts from. */
#include "encoder/mbtree.h"

#include <math.h>
#include <string.h>

#include <utility>

#include "encoder/adaptive_quant.h"
#include "encoder/slicetype.h"

namespace {

// Clipping to these bounds before dividing keeps a ratio of two durations between 1/100 and 100,
// with no division by zero.
const float MIN_DURATION = 0.01f;
const float MAX_DURATION = 1.00f;

float mbtree_clip_duration( qenc_t *h, float d )
{
    float lo = MIN_DURATION, hi = MAX_DURATION;
    // Both limits are halved together, so the 1:100 span between them stays the same.
    if( h->param.i_frame_packing == 5 )
    {
        lo *= 0.5f;
        hi *= 0.5f;
    }
    return qenc_clip3f( d, lo, hi );
}

// The sum is formed in 64 bits and capped before narrowing, so 65000 + 1000 stores 65535 instead
// of wrapping to a small number. There is no lower cap: v must not be negative.
inline void add_sat( uint16_t *dst, int64_t v )
{
    *dst = (uint16_t)QENC_MIN( *dst + v, (int64_t)65535 );
}

/* Spreads one row's amounts along the row's vectors of one list: a whole
 * vector lands on one macroblock, otherwise the four it overlaps share it
 * bilinearly (vectors are in 1/32 macroblock). */
void mbtree_spread_row( qenc_t *h, const int32_t *amounts, const uint16_t *lowres_costs,
                        int16_t (*mvs[2])[2], uint16_t *ref_costs[2], const int bipred_weights[2],
                        int mb_y )
{
    const int width = h->mb.i_mb_width, height = h->mb.i_mb_height;
    for( int mb_x = 0; mb_x < width; mb_x++ )
    {
        const int mb_xy = mb_x + mb_y * width;
        // Widened because the bilinear weights below multiply it by up to 1024.
        int64_t amount = amounts[mb_x];
        if( amount <= 0 )
            continue;
        // The top two bits of a lowres cost are a list mask: 1 for list 0, 2 for list 1, 3 for
        // both. With 0 the macroblock passes nothing on.
        int lists = lowres_costs[mb_xy] >> 14;
        for( int l = 0; l < 2; l++ )
        {
            // This test also guards the vectors: mvs[l] is NULL when the frame is its own
            // reference on that side, so the mask must not name that list.
            if( !( lists & ( 1 << l ) ) )
                continue;
            // The two weights sum to 64. With weights 43 and 21, an amount of 100 splits into 67
            // and 33.
            int64_t listamount = lists == 3 ? ( amount * bipred_weights[l] + 32 ) >> 6 : amount;
            int x = mvs[l][mb_xy][0], y = mvs[l][mb_xy][1];
            if( !x && !y )
            {
                add_sat( &ref_costs[l][mb_xy], listamount );
                continue;
            }
            // The shift rounds down and the mask leaves a remainder of 0 to 31, so negative
            // vectors work too: x = -5 gives column -1 and fx = 27. For x = 40, y = 0 the block
            // starts one column right with fx = 8, the weights are 768, 256, 0, 0, and an amount
            // of 100 lands as 75 and 25.
            int mbx = ( x >> 5 ) + mb_x, mby = ( y >> 5 ) + mb_y;
            int fx = x & 31, fy = y & 31;
            int idx0weight = ( 32 - fy ) * ( 32 - fx );
            int idx1weight = ( 32 - fy ) * fx;
            int idx2weight = fy * ( 32 - fx );
            int idx3weight = fy * fx;
            int64_t w[4] = { ( listamount * idx0weight + 512 ) >> 10, ( listamount * idx1weight + 512 ) >> 10,
                         ( listamount * idx2weight + 512 ) >> 10, ( listamount * idx3weight + 512 ) >> 10 };
            uint16_t *dst = ref_costs[l];
            // The limits stop one short of the last column and row because base + 1 and base +
            // width are written without further tests.
            if( mbx >= 0 && mbx < width - 1 && mby >= 0 && mby < height - 1 )
            {
                int base = mbx + mby * width;
                add_sat( &dst[base], w[0] );
                add_sat( &dst[base + 1], w[1] );
                add_sat( &dst[base + width], w[2] );
                add_sat( &dst[base + width + 1], w[3] );
                continue;
            }
            // At the border the targets are tested one by one, and a share falling outside the
            // picture is dropped.
            for( int k = 0; k < 4; k++ )
            {
                int tx = mbx + ( k & 1 ), ty = mby + ( k >> 1 );
                if( tx >= 0 && tx < width && ty >= 0 && ty < height )
                    add_sat( &dst[tx + ty * width], w[k] );
            }
        }
    }
}

} // namespace

// Needs p0 < p1, since their distance is a divisor, and b from p0 + 1 to p1. When b is referenced,
// the frames predicted from it must have been propagated first, or its own amount is still
// incomplete. The scratch buffer holds one row of amounts, spread before the next row overwrites
// it.
void qenc_mbtree_propagate( qenc_t *h, qenc_frame_t **frames, float average_duration,
                            int p0, int p1, int b, int referenced )
{
    qenc_frame_t *fenc = frames[b];
    uint16_t *ref_costs[2] = { frames[p0]->i_propagate_cost, frames[p1]->i_propagate_cost };
    // The position of b between its references in 1/256, rounded. For p0 = 0, b = 1, p1 = 3 it is
    // 257 / 3 = 85, so w0 = 64 - 21 = 43 and the nearer reference gets the larger share.
    int dist_scale_factor = ( ( ( b - p0 ) << 8 ) + ( ( p1 - p0 ) >> 1 ) ) / ( p1 - p0 );
    int w0 = h->param.analyse.b_weightb ? 64 - ( dist_scale_factor >> 2 ) : 32;
    const int bipred_weights[2] = { w0, 64 - w0 };
    int16_t (*mvs[2])[2] = { b != p0 ? fenc->lowres_mvs[0][b - p0 - 1] : NULL,
                             b != p1 ? fenc->lowres_mvs[1][p1 - b - 1] : NULL };
    const uint16_t *lowres_costs = fenc->lowres_costs[b - p0][p1 - b];
    float fps_factor = mbtree_clip_duration( h, fenc->f_duration_seconds )
                     / mbtree_clip_duration( h, average_duration );
    const int width = h->mb.i_mb_width;
    int32_t *amounts = (int32_t *)h->scratch_buffer;

    /* A non-reference frame receives nothing: one cleared row serves as its
     * propagated-in amount for every row. */
    uint16_t *propagate_in = fenc->i_propagate_cost;
    if( !referenced )
        memset( propagate_in, 0, width * sizeof(uint16_t) );

    for( int mb_y = 0; mb_y < h->mb.i_mb_height; mb_y++ )
    {
        int mb_xy = mb_y * width;
        h->mc.mbtree_propagate_cost( amounts, propagate_in, fenc->i_intra_cost + mb_xy,
                                     lowres_costs + mb_xy, fenc->i_inv_qscale_factor + mb_xy,
                                     &fps_factor, width );
        if( referenced )
            propagate_in += width;
        mbtree_spread_row( h, amounts, lowres_costs, mvs, ref_costs, bipred_weights, mb_y );
    }

    // The amounts of b are final by now, so its offsets can be set at once. Only a frame predicted
    // purely from p0 passes its distance; a middle B frame passes 0 and gets no weighting gain.
    if( h->param.rc.i_vbv_bufsize && h->param.rc.i_rc_lookahead && referenced )
        qenc_mbtree_finish( h, fenc, average_duration, b == p1 ? b - p0 : 0 );
}

void qenc_mbtree_finish( qenc_t *h, qenc_frame_t *frame, float average_duration, int ref0_distance )
{
    // The inverse of the ratio used when propagating, in 1/256: a frame of average duration gives
    // 256, one twice as long 128.
    int fps_factor = (int)lrintf( mbtree_clip_duration( h, average_duration )
                                  / mbtree_clip_duration( h, frame->f_duration_seconds ) * 256.0f );
    float weightdelta = 0.0f;
    if( ref0_distance > 0 && frame->f_weighted_cost_delta[ref0_distance - 1] > 0 )
        weightdelta = 1.0f - frame->f_weighted_cost_delta[ref0_distance - 1];
    // A qcomp of 0.6 gives 2.0; at 1.0 the strength is 0 and the adaptive-quantiser offsets pass
    // through unchanged.
    float strength = 5.0f * ( 1.0f - h->param.rc.f_qcomp );

    for( int mb_xy = 0; mb_xy < h->mb.i_mb_count; mb_xy++ )
    {
        uint32_t intra = ( (uint32_t)frame->i_intra_cost[mb_xy] * frame->i_inv_qscale_factor[mb_xy] + 128 ) >> 8;
        // A zero intra cost has no logarithm; the macroblock keeps the offset it already had.
        if( !intra )
            continue;
        uint32_t propagate = (uint32_t)( ( (int64_t)frame->i_propagate_cost[mb_xy] * fps_factor + 128 ) >> 8 );
        // With intra 100, propagate 300 and no weighting gain the ratio is log2(4) = 2, so at
        // strength 2.0 the offset ends about 4 below the adaptive-quantiser one.
        float log2_ratio = qenc_log2( intra + propagate ) - qenc_log2( intra ) + weightdelta;
        frame->f_qp_offset[mb_xy] = frame->f_qp_offset_aq[mb_xy] - strength * log2_ratio;
    }
}

// Reads frames[0] to frames[num_frames] inclusive. Going backwards, a reference's amounts are
// cleared before anything is added to them, and a frame is propagated only after the frames that
// predict from it.
void qenc_mbtree_analyse( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                          int num_frames, int b_intra )
{
    // The first index the walk may reach: frame 0 takes part itself only when b_intra is set.
    const int idx = !b_intra;
    const int i_mb_count = h->mb.i_mb_count;
    float total_duration = 0.0f;
    for( int j = 0; j <= num_frames; j++ )
        total_duration += frames[j]->f_duration_seconds;
    float average_duration = total_duration / ( num_frames + 1 );

    // The walk never costs frame 0 as the predicted frame, so it is costed here against itself.
    if( b_intra )
        qenc_lookahead_frame_cost( h, a, frames, 0, 0, 0, 0 );

    // B frames at the end have no later reference inside the window and are left out, though they
    // still count in the average duration.
    int last_nonb = num_frames;
    while( last_nonb > 0 && IS_QENC_TYPE_B( frames[last_nonb]->i_type ) )
        last_nonb--;

    if( !h->param.rc.i_rc_lookahead )
    {
        if( b_intra )
        {
            memset( frames[0]->i_propagate_cost, 0, i_mb_count * sizeof(uint16_t) );
            memcpy( frames[0]->f_qp_offset, frames[0]->f_qp_offset_aq, i_mb_count * sizeof(float) );
            return;
        }
        // Without lookahead, the amounts stored with frame 0 stand in for what later frames would
        // pass to last_nonb, and frame 0 gets a cleared buffer to collect into.
        std::swap( frames[last_nonb]->i_propagate_cost, frames[0]->i_propagate_cost );
        memset( frames[0]->i_propagate_cost, 0, i_mb_count * sizeof(uint16_t) );
    }
    else
    {
        if( last_nonb < idx )
            return;
        memset( frames[last_nonb]->i_propagate_cost, 0, i_mb_count * sizeof(uint16_t) );
    }

    int bframes = 0;
    int i = last_nonb;
    // The inner loops leave i at cur_nonb, which is also the new last_nonb, so this decrement
    // steps to the frame just before it.
    while( i-- > idx )
    {
        int cur_nonb = i;
        while( cur_nonb > 0 && IS_QENC_TYPE_B( frames[cur_nonb]->i_type ) )
            cur_nonb--;
        // Only B frames remain down to index 1; they are skipped and last_nonb stays the earliest
        // non-B frame.
        if( cur_nonb < idx )
            break;
        qenc_lookahead_frame_cost( h, a, frames, cur_nonb, last_nonb, last_nonb, 0 );
        memset( frames[cur_nonb]->i_propagate_cost, 0, i_mb_count * sizeof(uint16_t) );
        bframes = last_nonb - cur_nonb - 1;
        if( h->param.i_b_pyramid && bframes > 1 )
        {
            // For non-B frames at 4 and 8, bframes is 3 and middle is 6: frame 7 is then predicted
            // from 6 and 8, frame 5 from 4 and 6.
            int middle = cur_nonb + ( bframes + 1 ) / 2;
            qenc_lookahead_frame_cost( h, a, frames, cur_nonb, last_nonb, middle, 0 );
            memset( frames[middle]->i_propagate_cost, 0, i_mb_count * sizeof(uint16_t) );
            while( i > cur_nonb )
            {
                int p0 = i > middle ? middle : cur_nonb;
                int p1 = i < middle ? middle : last_nonb;
                if( i != middle )
                {
                    qenc_lookahead_frame_cost( h, a, frames, p0, p1, i, 0 );
                    qenc_mbtree_propagate( h, frames, average_duration, p0, p1, i, 0 );
                }
                i--;
            }
            // Propagated after the other B frames, because they have just added their amounts to
            // it.
            qenc_mbtree_propagate( h, frames, average_duration, cur_nonb, last_nonb, middle, 1 );
        }
        else
        {
            while( i > cur_nonb )
            {
                qenc_lookahead_frame_cost( h, a, frames, cur_nonb, last_nonb, i, 0 );
                qenc_mbtree_propagate( h, frames, average_duration, cur_nonb, last_nonb, i, 0 );
                i--;
            }
        }
        // Last in the group, once its B frames have added their share to last_nonb.
        qenc_mbtree_propagate( h, frames, average_duration, cur_nonb, last_nonb, last_nonb, 1 );
        last_nonb = cur_nonb;
    }

    if( !h->param.rc.i_rc_lookahead )
    {
        qenc_lookahead_frame_cost( h, a, frames, 0, last_nonb, last_nonb, 0 );
        qenc_mbtree_propagate( h, frames, average_duration, 0, last_nonb, last_nonb, 1 );
        // The amounts just gathered in frame 0 move to last_nonb, where the finish below reads
        // them.
        std::swap( frames[last_nonb]->i_propagate_cost, frames[0]->i_propagate_cost );
    }

    qenc_mbtree_finish( h, frames[last_nonb], average_duration, last_nonb );
    // bframes still describes the group right after last_nonb, so this index is that group's
    // middle frame.
    if( h->param.i_b_pyramid && bframes > 1 && !h->param.rc.i_vbv_bufsize )
        qenc_mbtree_finish( h, frames[last_nonb + ( bframes + 1 ) / 2], average_duration, 0 );
}
