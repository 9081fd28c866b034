/* Weighted-prediction analysis.  The variance ratio of the two frames gives
 * the scale, the means the offset; a few offsets around the guess are
 * costed and the cheapest kept when it saves enough over no weighting.
 * Luma is costed on the lowres planes (the lookahead's own vectors line the
 * reference up), chroma on 8x8 block sums at full chroma resolution. */
#include "encoder/weights.h"

#include <math.h>

#include "common/bitstream.h"
#include "encoder/analyse.h"
#include "encoder/slicetype.h"

namespace {

// qenc_weights_analyse drives the rest: it clears fenc's three weights, derives a scale per plane
// from picture statistics, builds a prediction from ref, costs it unweighted and then with
// candidate offsets, and stores a weight that wins clearly. A non-null weightfn is the sign that a
// weight is in force. The buffer h->mb.p_weight_buf[0] serves in turn for the luma prediction, the
// chroma predictions and the weighted lowres copy, so these steps must keep their order. Luma also
// comes first because chroma is tried only once luma has a weight.
const int16_t lowres_mv_unsearched = 0x7FFF;
const qenc_weight_t weight_nothing = {};

void weight_set( qenc_t *h, qenc_weight_t *w, int scale, int denom, int offset )
{
    // The three numbers must be in place before weight_cache, which is handed the whole weight;
    // nothing else here can give it a weightfn.
    w->i_scale = scale;
    w->i_denom = denom;
    w->i_offset = offset;
    h->mc.weight_cache( h, w );
}

void weight_none( qenc_weight_t *w )
{
    // Scale 1 over 2^0 with offset 0 leaves samples unchanged, but it is the null weightfn that
    // the cost functions and the analysis test.
    w->i_scale = 1;
    w->i_denom = 0;
    w->i_offset = 0;
    w->weightfn = NULL;
}

/* fenc's list-0 lowres vectors against ref, or none. */
int16_t (*lowres_vectors( qenc_frame_t *fenc, qenc_frame_t *ref ))[2]
{
    // Vectors are stored by distance less one: frame 7 predicted from frame 4 has distance 3 and
    // uses entry 2. A reference at or after fenc gives a distance below 1 and so no vectors.
    int dist = fenc->i_frame - ref->i_frame;
    if( dist < 1 || dist > QENC_BFRAME_MAX + 1 || !fenc->lowres_mvs[0][dist - 1] )
        return NULL;
    int16_t (*mvs)[2] = fenc->lowres_mvs[0][dist - 1];
    // The first vector speaks for the whole field: if its x component holds the unsearched mark,
    // none of them is used.
    return mvs[0][0] == lowres_mv_unsearched ? NULL : mvs;
}

/* The lowres intra cost of fenc, as the lookahead computes it. */
void lowres_intra_cost( qenc_t *h, qenc_frame_t *fenc )
{
    qenc_mb_analysis_t a;
    qenc_lookahead_analysis_init( h, &a );
    qenc_frame_t *frames[1] = { fenc };
    // The array holds just fenc, so 0 is the only valid frame index. The returned cost is dropped;
    // what is wanted is fenc->i_intra_cost, which qenc_weight_cost_luma uses as its cap.
    qenc_lookahead_frame_cost( h, &a, frames, 0, 0, 0, 0 );
}

} // namespace

void qenc_weight_luma_scale( float guess, int *scale_out, int *denom_out )
{
    int scale = (int)roundf( guess * 128.f );
    int denom = 7;
    // A guess of 1.5 starts as 192/128 and is halved down to 3/2; 0.9 gives 115/128, which is odd
    // and in range, and stays. For 1.1 the start is 141, too large, so the first halving loses a
    // bit (70/64) and the next gives 35/32. A guess of 200 still stands at 200 when the
    // denominator reaches 0 and is then cut to 127.
    while( denom > 0 && ( scale > 127 || !( scale & 1 ) ) )
    {
        scale /= 2;
        denom--;
    }
    *scale_out = QENC_MIN( scale, 127 );
    *denom_out = denom;
}

int qenc_weight_slice_header_cost( qenc_t *h, const qenc_weight_t *w, int b_chroma )
{
    // A fixed slice count takes precedence over a macroblock limit. The limit rounds up: 8160
    // macroblocks at 1000 per slice make 9 slices, and each of their headers repeats the weight.
    int slices;
    if( h->param.i_slices )
        slices = h->param.i_slices;
    else if( h->param.i_slice_max_mbs )
        slices = ( h->mb.i_mb_width * h->mb.i_mb_height + h->param.i_slice_max_mbs - 1 ) / h->param.i_slice_max_mbs;
    else
        slices = 1;
    int denom_bits = ( 2 - b_chroma ) * bs_size_ue( w->i_denom );
    // Scale 3, denominator 1 and offset -2 take 5, 3 and 5 bits as Exp-Golomb codes, so luma pays
    // 10 + 6 + 2 * (5 + 5) = 36 bits per slice. Chroma counts the denominator once and pays 33.
    return slices * ( 10 + denom_bits + 2 * ( bs_size_se( w->i_scale ) + bs_size_se( w->i_offset ) ) );
}

pixel *qenc_weight_ref_luma_lowres( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, pixel *dst )
{
    int16_t (*mvs)[2] = lowres_vectors( fenc, ref );
    // Without vectors dst stays untouched and ref's own plane is returned, so callers must read
    // through the returned pointer and not write to it.
    if( !mvs )
        return ref->lowres[0];
    int stride = fenc->i_stride_lowres;
    for( int y = 0, b = 0; y < fenc->i_lines_lowres; y += 8 )
        for( int x = 0; x < fenc->i_width_lowres; x += 8, b++ )
        {
            // Vectors are relative to their block and in quarter samples, so the block position is
            // added times 4: x = 16 with a vector of -3 gives 61, which is 15.25 samples. b counts
            // the blocks in raster order, one vector each.
            int mvx = mvs[b][0] + 4 * x;
            int mvy = mvs[b][1] + 4 * y;
            h->mc.mc_luma( dst + y * stride + x, stride, ref->lowres, stride, mvx, mvy, 8, 8, &weight_nothing );
        }
    return dst;
}

void qenc_weight_ref_chroma_lowres( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, pixel *dstu, pixel *dstv )
{
    int16_t (*mvs)[2] = lowres_vectors( fenc, ref );
    int stride = fenc->i_stride[1];
    // The prediction fills the left half of each output line and fenc's source the right half, so
    // this width has to fit in half a stride.
    int width = 8 * h->mb.i_mb_width, height = 8 * h->mb.i_mb_height;
    if( !mvs )
        h->mc.plane_copy_deinterleave( dstu, stride, dstv, stride, ref->plane[1], stride, width, height );
    else
        for( int y = 0, b = 0; y < height; y += 8 )
            for( int x = 0; x < width; x += 8, b++ )
            {
                /* A lowres vector is in quarter samples of a plane the size
                 * of the chroma planes; chroma compensation takes eighths. */
                int mvx = 2 * mvs[b][0];
                int mvy = 2 * mvs[b][1];
                // A vector of 6 is 1.5 samples and becomes 12 eighths. Unlike the luma case, the
                // block position goes into the pointers and not into the vector; ref's chroma is
                // interleaved, hence 2 * x there.
                h->mc.mc_chroma( dstu + y * stride + x, dstv + y * stride + x, stride,
                                 ref->plane[1] + y * stride + 2 * x, stride, mvx, mvy, 8, 8 );
            }
    h->mc.plane_copy_deinterleave( dstu + stride / 2, stride, dstv + stride / 2, stride, fenc->plane[1], stride, width, height );
}

unsigned qenc_weight_cost_luma( qenc_t *h, qenc_frame_t *fenc, pixel *mcbuf, const qenc_weight_t *w )
{
    unsigned cost = 0;
    int stride = fenc->i_stride_lowres;
    pixel *src = fenc->lowres[0];
    ALIGNED_16( pixel buf[8 * 8] );
    for( int y = 0, b = 0; y < fenc->i_lines_lowres; y += 8 )
        for( int x = 0; x < fenc->i_width_lowres; x += 8, b++ )
        {
            int pixoff = y * stride + x;
            int cmp;
            if( w && w->weightfn )
            {
                // The weighted block goes to a scratch buffer, so mcbuf stays intact for the next
                // candidate. The function table is indexed by block width / 4.
                w->weightfn[8 >> 2]( buf, 8, &mcbuf[pixoff], stride, w, 8 );
                cmp = h->pixf.mb_cmp[QENC_PIXEL_8x8]( buf, 8, &src[pixoff], stride );
            }
            else
                cmp = h->pixf.mb_cmp[QENC_PIXEL_8x8]( &mcbuf[pixoff], stride, &src[pixoff], stride );
            // A block that predicts badly, say 900 against an intra cost of 400, counts as 400, so
            // it cannot dominate the choice of a weight. The intra costs must be filled in before
            // this runs.
            cost += QENC_MIN( cmp, (int)fenc->i_intra_cost[b] );
        }
    if( w && w->weightfn )
        cost += qenc_weight_slice_header_cost( h, w, 0 );
    return cost;
}

unsigned qenc_weight_cost_chroma( qenc_t *h, qenc_frame_t *fenc, pixel *mcbuf, const qenc_weight_t *w )
{
    unsigned cost = 0;
    int stride = fenc->i_stride[1];
    pixel *src = mcbuf + stride / 2;
    ALIGNED_16( pixel buf[8 * 8] );
    // A SAD against zero is the plain sum of a block's samples. A prediction sum of 6400 against a
    // source sum of 6720 adds 320 however the samples are arranged, so detail and small
    // misalignments inside a block do not disturb the comparison of brightness.
    ALIGNED_16( static const pixel zero[8 * 8] ) = {};
    for( int y = 0; y < fenc->i_lines[1]; y += 8 )
        for( int x = 0; x < fenc->i_width[1]; x += 8 )
        {
            int pixoff = y * stride + x;
            int pred;
            if( w && w->weightfn )
            {
                w->weightfn[8 >> 2]( buf, 8, &mcbuf[pixoff], stride, w, 8 );
                pred = h->pixf.sad[QENC_PIXEL_8x8]( buf, 8, zero, 8 );
            }
            else
                pred = h->pixf.sad[QENC_PIXEL_8x8]( &mcbuf[pixoff], stride, zero, 8 );
            int orig = h->pixf.sad[QENC_PIXEL_8x8]( &src[pixoff], stride, zero, 8 );
            cost += (unsigned)abs( pred - orig );
        }
    if( w && w->weightfn )
        cost += qenc_weight_slice_header_cost( h, w, 1 );
    return cost;
}

/* The best offset around the guess for one plane's scale and denominator;
 * *found tells whether any offset beat the unweighted cost. */
static unsigned weights_search_offset( qenc_t *h, qenc_frame_t *fenc, int plane, pixel *mcbuf, qenc_weight_t *w,
                                       int scale, int denom, float fenc_mean, float ref_mean, int b_lookahead,
                                       unsigned orig, int *best_offset, int *found )
{
    // With means of 90.7 and 100 and a scale of 3/4 the difference is 15.7. Full-resolution mode
    // truncates it to 15 and has 14 to 16 as its range; the lookahead adds a half first, gets 16
    // and tries that one only.
    int guess_offset = (int)( fenc_mean + 0.5f * b_lookahead - (float)scale * ref_mean / (float)( 1 << denom ) );
    int lo = qenc_clip3( b_lookahead ? guess_offset : guess_offset - 1, -128, 127 );
    int hi = qenc_clip3( b_lookahead ? guess_offset : guess_offset + 1, -128, 127 );
    unsigned best = orig;
    *best_offset = 0;
    *found = 0;
    for( int offset = lo; offset <= hi; offset++ )
    {
        // Each try overwrites w, so after the loop it holds the last offset tried, which need not
        // be the best; the caller has to set it again.
        weight_set( h, w, scale, denom, offset );
        unsigned cost = plane ? qenc_weight_cost_chroma( h, fenc, mcbuf, w ) : qenc_weight_cost_luma( h, fenc, mcbuf, w );
        // Strictly less: on a tie the earlier offset stays, or no weight at all if the tie is with
        // orig.
        if( cost < best )
        {
            best = cost;
            *best_offset = offset;
            *found = 1;
        }
        /* Costs rise away from the best: once the first offset holds, the
         * others are not worth trying. */
        if( *best_offset == lo && offset != lo )
            break;
    }
    return best;
}

void qenc_weights_analyse( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, int b_lookahead )
{
    qenc_weight_t *weights = fenc->weight[0];
    int dist_index = fenc->i_frame - ref->i_frame - 1;
    // Cleared up front, so that a plane skipped or an early exit below leaves no weight behind.
    for( int i = 0; i < 3; i++ )
        weight_none( &weights[i] );

    if( !h->mb.p_weight_buf[0] )
        return;
    pixel *mcbuf = NULL;
    int b_chroma_ready = 0;
    // Shares its memory with the luma prediction, which is no longer needed once the loop reaches
    // chroma.
    pixel *dstu = h->mb.p_weight_buf[0];
    pixel *dstv = dstu + fenc->i_stride[1] * fenc->i_lines[1];
    int planes = b_lookahead ? 1 : 3;
    for( int plane = 0; plane < planes; plane++ )
    {
        if( plane && !weights[0].weightfn )
            break;
        // A flat reference has nothing to divide by. Adding 1 to both sides avoids that and gives
        // a ratio of 1 when fenc is flat too.
        int flag = ref->i_pixel_ssd[plane] == 0;
        float fenc_var = (float)( fenc->i_pixel_ssd[plane] + flag );
        float ref_var = (float)( ref->i_pixel_ssd[plane] + flag );
        // Variance grows with the square of a scale, hence the root: 400 against 100 suggests a
        // scale of 2.
        float guess = sqrtf( fenc_var / ref_var );
        float pixels = (float)fenc->i_width[!!plane] * (float)fenc->i_lines[!!plane];
        float fenc_mean = (float)fenc->i_pixel_sum[plane] / pixels;
        float ref_mean = (float)ref->i_pixel_sum[plane] / pixels;

        /* Same brightness and contrast: nothing to weight. */
        if( fabsf( ref_mean - fenc_mean ) < 0.5f && fabsf( 1.f - guess ) < 1.f / 128 )
            continue;

        int scale, denom;
        if( plane )
        {
            denom = 6;
            // A guess of 1.25 gives 80/64, while 2.0 gives 128 and fails the check below. If it is
            // plane 2 that fails, the weight plane 1 may already have is thrown away as well.
            scale = qenc_clip3( (int)roundf( guess * 64.f ), 0, 255 );
            /* Beyond what a signed 8-bit scale can say at this denominator:
             * no chroma weights at all. */
            if( scale > 127 )
            {
                weight_none( &weights[1] );
                weight_none( &weights[2] );
                break;
            }
        }
        else
            qenc_weight_luma_scale( guess, &scale, &denom );

        unsigned orig;
        if( !plane )
        {
            // The luma cost is capped by the intra costs, so they have to exist before the first
            // costing.
            if( !fenc->b_intra_calculated )
                lowres_intra_cost( h, fenc );
            mcbuf = qenc_weight_ref_luma_lowres( h, fenc, ref, h->mb.p_weight_buf[0] );
            orig = qenc_weight_cost_luma( h, fenc, mcbuf, NULL );
        }
        else
        {
            /* Filled for the first chroma plane that gets this far: the
             * other may have been passed over without a cost. */
            if( !b_chroma_ready )
                qenc_weight_ref_chroma_lowres( h, fenc, ref, dstu, dstv );
            b_chroma_ready = 1;
            mcbuf = plane == 1 ? dstu : dstv;
            orig = qenc_weight_cost_chroma( h, fenc, mcbuf, NULL );
        }
        // No weight can cost less than zero, and the ratio taken further down needs a divisor.
        if( !orig )
        {
            weight_none( &weights[plane] );
            continue;
        }

        int best_offset, found;
        unsigned best = weights_search_offset( h, fenc, plane, mcbuf, &weights[plane], scale, denom,
                                               fenc_mean, ref_mean, b_lookahead, orig, &best_offset, &found );
        // A weight is dropped if no offset won, if it is the identity (such as 64/64 with offset
        // 0), or if it saves less than about 0.2 percent: against 10000, a best of 9990 is not
        // enough and 9900 is.
        if( !found || ( scale == 1 << denom && best_offset == 0 ) || (float)best / (float)orig > 0.998f )
        {
            weight_none( &weights[plane] );
            continue;
        }
        weight_set( h, &weights[plane], scale, denom, best_offset );
        if( !plane && h->param.analyse.i_weightp == -1 && dist_index >= 0 && dist_index < QENC_BFRAME_MAX + 2 )
            fenc->f_weighted_cost_delta[dist_index] = (float)best / (float)orig;
    }

    /* Both chroma planes share one denominator in the slice header. */
    if( weights[1].weightfn && weights[2].weightfn && weights[1].i_denom != weights[2].i_denom )
    {
        int m = QENC_MIN( weights[1].i_denom, weights[2].i_denom );
        for( int i = 1; i <= 2; i++ )
        {
            int scale = qenc_clip3( weights[i].i_scale >> ( weights[i].i_denom - m ), 0, 255 );
            weight_set( h, &weights[i], scale, m, weights[i].i_offset );
        }
    }

    if( b_lookahead )
    {
        // Reset first, so that without a luma weight no earlier copy stays in use.
        fenc->weighted_lowres = NULL;
        if( weights[0].weightfn )
        {
            /* The lowres search compares against this weighted copy. */
            int stride = ref->i_stride_lowres;
            // Both planes start at the corner of their padding, so the border is weighted too and
            // a search may run past the picture edge.
            pixel *src = ref->lowres[0] - stride * QENC_PADV - QENC_PADH;
            pixel *dst = h->mb.p_weight_buf[0];
            qenc_weight_scale_plane( h, dst, stride, src, stride, ref->i_width_lowres + 2 * QENC_PADH,
                                     ref->i_lines_lowres + 2 * QENC_PADV, &weights[0] );
            // Steps over the padding to the first picture sample. The copy lives in the shared
            // weight buffer, so it lasts only until that buffer is written again.
            fenc->weighted_lowres = dst + stride * QENC_PADV + QENC_PADH;
        }
    }
}
