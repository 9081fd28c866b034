/* Multi-candidate comparisons, intra three-mode costs and the exhaustive-search
 * candidate filters. */
#include "common/pixel.h"

#include <stdlib.h>

#include "common/predict.h"

// Compares one source block with several candidates and reports a score for each, leaving the
// choice to the caller. The x3 and x4 functions score three or four reference positions by SAD or
// SATD, in candidate order. The ads functions serve an exhaustive search: they use precomputed
// block sums to drop positions that cannot beat a threshold, so fewer need a full comparison. The
// intra functions build three predictions in turn and score each before the next overwrites it.
// The functions share no state.
void qenc_pixel_sad_x3_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    // The source block has the fixed row distance QENC_FENC_STRIDE, while the candidates share the
    // single i_stride, so they must come from planes with equal strides. The result is the bare
    // SAD: the caller has to add any motion vector cost before comparing candidates.
    scores[0] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
// The array size in the parameter is not enforced, since it decays to a pointer; passing a
// three-entry array meant for an x3 function would let scores[3] write past its end.
void qenc_pixel_sad_x4_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x16( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// Pointers name the top-left sample of the partition itself, so the lower half of a macroblock is
// scored by advancing fenc by 8 * QENC_FENC_STRIDE and each candidate by 8 * i_stride.
void qenc_pixel_sad_x3_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_16x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// The strides do not shrink with the block: they are distances between rows in the buffers, not
// block widths. For the right half of a macroblock, the pointers move 8 samples right and the
// strides stay the same.
void qenc_pixel_sad_x3_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x16( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// The candidates are read-only and independent, so they may overlap or even be the same position;
// duplicates simply get equal scores.
void qenc_pixel_sad_x3_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// Shapes are named width by height, so this covers 8 columns and 4 rows. The 4x8 version has an
// identical signature, and swapping the two compiles but scores the wrong samples.
void qenc_pixel_sad_x3_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_8x4( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_sad_x3_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_4x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_sad_x3_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_sad_x4_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_sad_4x4( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// SATD transforms the differences before summing their magnitudes, so its scores are on another
// scale than SAD. A best score kept from the SAD versions must not serve as the limit for these.
void qenc_pixel_satd_x3_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
// The parameters match those of the SAD x4 version, so both can be reached through one function
// pointer type when a search switches metric.
void qenc_pixel_satd_x4_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_16x16( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_satd_x3_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_16x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_satd_x3_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_8x16( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_satd_x3_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_8x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_satd_x3_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_8x4( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
// Each side of a comparison keeps its own stride; pairing fenc with i_stride would still compile
// but read rows from the wrong places.
void qenc_pixel_satd_x3_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_4x8( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}
void qenc_pixel_satd_x3_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] )
{
    scores[0] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}
void qenc_pixel_satd_x4_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = qenc_pixel_satd_4x4( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

/* The sum part is a lower bound of the block's SAD: |sum a - sum b| never
 * exceeds sum |a - b| over each sub-block. */
int qenc_pixel_ads4( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh )
{
    // Doubles as the write position in mvs and the count returned. When every position passes it
    // reaches i_width, so mvs needs room for that many entries.
    int i_nmv = 0;
    // A width of zero or less examines nothing and returns 0. Indexes are stored as 16-bit values,
    // so i_width must not exceed 32768.
    for( int i = 0; i < i_width; i++ )
    {
        // The four sums form a 2x2 arrangement: 8 entries apart across and i_delta entries apart
        // down. With enc_dc 100, 200, 300, 400 against sums 90, 210, 300, 405 and a vector cost of
        // 5, the result is 10 + 10 + 0 + 5 + 5 = 30. For a positive i_delta, sums must be readable
        // up to index i_width - 1 + i_delta + 8.
        int i_cost = abs( enc_dc[0] - sums[i] ) + abs( enc_dc[1] - sums[i+8] )
                   + abs( enc_dc[2] - sums[i+i_delta] ) + abs( enc_dc[3] - sums[i+i_delta+8] )
                   + cost_mvx[i];
        // The test is strict: a cost of 30 passes a threshold of 31 but not one of 30. Survivors
        // still need a full comparison, because the bound can be far below the SAD: samples 10, 20
        // against 20, 10 have equal sums but a SAD of 20.
        if( i_cost < i_thresh )
            mvs[i_nmv++] = (int16_t)i;
    }
    // Survivors are in ascending index order, and entries of mvs past this count are left
    // untouched.
    return i_nmv;
}

// Two-part form of the filter. i_delta alone sets where the second sum lies, so the same code can
// serve halves placed side by side or one above the other. Just the first two entries of enc_dc
// are read.
int qenc_pixel_ads2( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh )
{
    int i_nmv = 0;
    for( int i = 0; i < i_width; i++ )
    {
        int i_cost = abs( enc_dc[0] - sums[i] ) + abs( enc_dc[1] - sums[i+i_delta] ) + cost_mvx[i];
        if( i_cost < i_thresh )
            mvs[i_nmv++] = (int16_t)i;
    }
    return i_nmv;
}

// Compares a single sum, which gives the cheapest and loosest bound of the three filters. If one
// half of a block is 10 brighter in total and the other 10 darker, the two-sum form counts 20
// while this one counts 0.
int qenc_pixel_ads1( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh )
{
    (void)i_delta;
    int i_nmv = 0;
    for( int i = 0; i < i_width; i++ )
    {
        int i_cost = abs( enc_dc[0] - sums[i] ) + cost_mvx[i];
        if( i_cost < i_thresh )
            mvs[i_nmv++] = (int16_t)i;
    }
    return i_nmv;
}

/* The three cheapest intra predictions scored in one call.  The portable
 * versions build each prediction in place with the portable predictors and
 * score it with the portable metric; the block area of fdec keeps the last
 * prediction, which callers must not rely on. */
void qenc_pixel_intra_satd_x3_16x16( const pixel *fenc, pixel *fdec, int res[3] )
{
    // The predictor is given no separate neighbours, so it takes them from the samples bordering
    // the block in fdec, which must be in place before the call. They have to survive each
    // prediction, because the next mode reads them again.
    qenc_predict_16x16_v( fdec );
    res[0] = qenc_pixel_satd_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_16x16_h( fdec );
    res[1] = qenc_pixel_satd_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    // Index 0 is vertical, 1 horizontal and 2 DC, which are the H.264 mode numbers for 16x16 luma,
    // so the index of the lowest cost can serve as the mode.
    qenc_predict_16x16_dc( fdec );
    res[2] = qenc_pixel_satd_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

// Same predictions and index order as the SATD version; DC is again the one that remains in the
// block.
void qenc_pixel_intra_sad_x3_16x16( const pixel *fenc, pixel *fdec, int res[3] )
{
    qenc_predict_16x16_v( fdec );
    res[0] = qenc_pixel_sad_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_16x16_h( fdec );
    res[1] = qenc_pixel_sad_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_16x16_dc( fdec );
    res[2] = qenc_pixel_sad_16x16( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

// Chroma uses another order: DC first, horizontal second, vertical last, matching the H.264 chroma
// mode numbers. Reading res with the luma order would swap the DC and vertical costs.
void qenc_pixel_intra_satd_x3_8x8c( const pixel *fenc, pixel *fdec, int res[3] )
{
    qenc_predict_8x8c_dc( fdec );
    res[0] = qenc_pixel_satd_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8c_h( fdec );
    res[1] = qenc_pixel_satd_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    // Here the vertical prediction, not DC, is what stays in fdec, so a caller that picks a mode
    // must predict it again.
    qenc_predict_8x8c_v( fdec );
    res[2] = qenc_pixel_satd_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

void qenc_pixel_intra_sad_x3_8x8c( const pixel *fenc, pixel *fdec, int res[3] )
{
    qenc_predict_8x8c_dc( fdec );
    res[0] = qenc_pixel_sad_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8c_h( fdec );
    res[1] = qenc_pixel_sad_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8c_v( fdec );
    res[2] = qenc_pixel_sad_8x8( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

// Back to the luma order of vertical, horizontal, DC. A neighbouring 4x4 block may predict from
// this one, so the chosen mode has to be rebuilt and reconstructed in fdec before that block is
// scored.
void qenc_pixel_intra_satd_x3_4x4( const pixel *fenc, pixel *fdec, int res[3] )
{
    qenc_predict_4x4_v( fdec );
    res[0] = qenc_pixel_satd_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_4x4_h( fdec );
    res[1] = qenc_pixel_satd_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_4x4_dc( fdec );
    res[2] = qenc_pixel_satd_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

// The scores hold distortion alone; the cost of signalling a mode is left for the caller to add.
void qenc_pixel_intra_sad_x3_4x4( const pixel *fenc, pixel *fdec, int res[3] )
{
    qenc_predict_4x4_v( fdec );
    res[0] = qenc_pixel_sad_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_4x4_h( fdec );
    res[1] = qenc_pixel_sad_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_4x4_dc( fdec );
    res[2] = qenc_pixel_sad_4x4( fdec, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

/* 8x8 luma predicts from the edge array into a scratch block; the
 * reconstruction is not touched. */
void qenc_pixel_intra_sa8d_x3_8x8( const pixel *fenc, pixel *edge, int res[3] )
{
    // The scratch block is laid out with rows QENC_FDEC_STRIDE samples apart, the same stride the
    // metric is given, so eight rows need this much room although 8 samples of each are scored.
    ALIGNED_16( pixel pix[8 * QENC_FDEC_STRIDE] );
    // The caller has to fill edge with the neighbouring samples beforehand; the same array feeds
    // the three predictions.
    qenc_predict_8x8_v( pix, edge );
    res[0] = qenc_pixel_sa8d_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8_h( pix, edge );
    res[1] = qenc_pixel_sa8d_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8_dc( pix, edge );
    res[2] = qenc_pixel_sa8d_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}

// Differs from the sa8d version in the metric alone, keeping the order vertical, horizontal, DC;
// costs from the two must not be compared with each other.
void qenc_pixel_intra_sad_x3_8x8( const pixel *fenc, pixel *edge, int res[3] )
{
    ALIGNED_16( pixel pix[8 * QENC_FDEC_STRIDE] );
    qenc_predict_8x8_v( pix, edge );
    res[0] = qenc_pixel_sad_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8_h( pix, edge );
    res[1] = qenc_pixel_sad_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
    qenc_predict_8x8_dc( pix, edge );
    res[2] = qenc_pixel_sad_8x8( pix, QENC_FDEC_STRIDE, fenc, QENC_FENC_STRIDE );
}
