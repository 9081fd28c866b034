/*
 * Supplies the portable block-comparison routines and builds the function table through which
 * callers reach them or their SIMD replacements. Small templates do the arithmetic for each block
 * size, and thin named wrappers give them addresses that the table can hold. The SATD, SA8D and
 * AC-energy routines share two Hadamard helpers that return raw sums, and each caller applies its
 * own scaling. qenc_pixel_init writes the portable set first and then lets the CPU flags overwrite
 * entries, so the last matching assignment wins and the order of the blocks decides the result.
 */
#include "common/pixel.h"

#include <stdlib.h>

#include "common/cpu.h"
#if QENC_HAVE_SIMD
#include "common/x86/pixel.h"
#endif

// The first seven sizes are the ones qenc_pixel_init installs routines for; the last three, 4x2,
// 2x4 and 2x2, have no entry filled there.
const uint8_t qenc_pixel_size[10][2] =
{
    { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 4, 2 }, { 2, 4 }, { 2, 2 }
};

namespace {

// Both strides are counted in pixels and may differ. The largest case, 16x16 with every difference
// at 255, sums to 65280, far inside an int.
template<int W, int H>
int sad_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    int i_sum = 0;
    for( int y = 0; y < H; y++, pix1 += i_stride1, pix2 += i_stride2 )
        for( int x = 0; x < W; x++ )
            i_sum += abs( pix1[x] - pix2[x] );
    return i_sum;
}

// With 8-bit samples a 16x16 block reaches at most 256 * 65025 = 16646400, so an int accumulator
// is enough for every size instantiated here. Whole planes need the 64-bit totals kept by the
// picture-level callers.
template<int W, int H>
int ssd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    int i_sum = 0;
    for( int y = 0; y < H; y++, pix1 += i_stride1, pix2 += i_stride2 )
        for( int x = 0; x < W; x++ )
        {
            int d = pix1[x] - pix2[x];
            i_sum += d * d;
        }
    return i_sum;
}

/* Sum of the absolute coefficients of the 4x4 Hadamard transform of d. */
int hadamard4_abs( const int d[4][4] )
{
    // Holds the result of the horizontal pass. The transform is separable, so rows are done first
    // and the columns of this array afterwards.
    int t[4][4];
    for( int y = 0; y < 4; y++ )
    {
        // Two butterfly stages per row: neighbouring samples are added and subtracted, then the
        // halves are combined. Column 0 of t receives the plain row sum. A row of 1, 1, 1, 1 gives
        // a0 = a2 = 2 and a1 = a3 = 0, so t holds 4, 0, 0, 0.
        int a0 = d[y][0] + d[y][1], a1 = d[y][0] - d[y][1];
        int a2 = d[y][2] + d[y][3], a3 = d[y][2] - d[y][3];
        t[y][0] = a0 + a2; t[y][1] = a1 + a3;
        t[y][2] = a0 - a2; t[y][3] = a1 - a3;
    }
    int i_sum = 0;
    for( int x = 0; x < 4; x++ )
    {
        // The same butterflies run down each column, and the absolute values are added at once
        // because nobody needs single coefficients. For x = 0 the term b0 + b2 is the sum of all
        // 16 inputs, the DC coefficient, which hadamard_ac_8x8_raw later subtracts. A block of all
        // ones therefore yields 16 from DC and 0 from the rest.
        int b0 = t[0][x] + t[1][x], b1 = t[0][x] - t[1][x];
        int b2 = t[2][x] + t[3][x], b3 = t[2][x] - t[3][x];
        i_sum += abs( b0 + b2 ) + abs( b1 + b3 ) + abs( b0 - b2 ) + abs( b1 - b3 );
    }
    return i_sum;
}

/* The same for the 8x8 Hadamard transform. */
int hadamard8_abs( const int d[8][8] )
{
    // Holds the horizontal results, as in the 4x4 version, but with three butterfly stages per row
    // because 8 is two to the third power.
    int t[8][8];
    for( int y = 0; y < 8; y++ )
    {
        int a[8], b[8];
        // First stage: the sums of neighbouring pairs go to a[0..3] and their differences to
        // a[4..7], so the later stages can treat the two halves alike.
        for( int i = 0; i < 4; i++ ) { a[i] = d[y][2*i] + d[y][2*i+1]; a[i+4] = d[y][2*i] - d[y][2*i+1]; }
        for( int i = 0; i < 2; i++ )
        {
            // Second stage: sums land in b[0..1] and b[4..5], differences in b[2..3] and b[6..7].
            // That placement puts the partners of the final stage next to each other, which is why
            // the last step works on the pairs (0,1), (2,3), (4,5) and (6,7).
            b[i]   = a[2*i] + a[2*i+1];     b[i+2] = a[2*i] - a[2*i+1];
            b[i+4] = a[4+2*i] + a[4+2*i+1]; b[i+6] = a[4+2*i] - a[4+2*i+1];
        }
        // Third stage. t[y][0] is the sum of the whole row; the order of the other coefficients
        // has no effect on the result, since only their absolute values are added up in the end.
        t[y][0] = b[0] + b[1]; t[y][1] = b[0] - b[1]; t[y][2] = b[2] + b[3]; t[y][3] = b[2] - b[3];
        t[y][4] = b[4] + b[5]; t[y][5] = b[4] - b[5]; t[y][6] = b[6] + b[7]; t[y][7] = b[6] - b[7];
    }
    int i_sum = 0;
    for( int x = 0; x < 8; x++ )
    {
        int a[8], b[8];
        // Vertical pass over column x of t, with the same three stages and the same index layout
        // as the horizontal one. A change to the pairing in one stage must be matched in the stage
        // after it.
        for( int i = 0; i < 4; i++ ) { a[i] = t[2*i][x] + t[2*i+1][x]; a[i+4] = t[2*i][x] - t[2*i+1][x]; }
        for( int i = 0; i < 2; i++ )
        {
            b[i]   = a[2*i] + a[2*i+1];     b[i+2] = a[2*i] - a[2*i+1];
            b[i+4] = a[4+2*i] + a[4+2*i+1]; b[i+6] = a[4+2*i] - a[4+2*i+1];
        }
        // Final vertical stage, folded into the sum. At x = 0 and i = 0, b[0] + b[1] is the total
        // of all 64 inputs, the DC term that the AC-energy code takes off again.
        for( int i = 0; i < 8; i += 2 )
            i_sum += abs( b[i] + b[i+1] ) + abs( b[i] - b[i+1] );
    }
    return i_sum;
}

/* Sum of |H4 D H4'| over one 4x4 difference block; always even. */
int satd_4x4_raw( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // Differences are signed, from -255 to 255 for 8-bit samples, so they are widened to int
    // before the transform.
    int d[4][4];
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            d[y][x] = pix1[y*i_stride1+x] - pix2[y*i_stride2+x];
    // The result is even because every coefficient is the same 16 differences added with varying
    // signs. All 16 therefore share one parity, and adding 16 numbers of equal parity gives an
    // even total.
    return hadamard4_abs( d );
}

// Tiles the block with 4x4 transforms, so W and H must be multiples of 4. Larger sizes are not
// transformed as a whole: a 16x16 result comes from sixteen separate 4x4 sums.
template<int W, int H>
int satd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    int i_sum = 0;
    for( int y = 0; y < H; y += 4 )
        for( int x = 0; x < W; x += 4 )
            i_sum += satd_4x4_raw( pix1 + y*i_stride1 + x, i_stride1, pix2 + y*i_stride2 + x, i_stride2 );
    // Halving once at the end loses nothing, because each 4x4 raw sum is even. A 4x4 block whose
    // differences are all 1 has a raw sum of 16 and returns 8; a single difference of 1 also
    // spreads to sixteen coefficients of size 1 and returns 8.
    return i_sum >> 1;
}

// Returns the sum without scaling, so that the 8x8 and 16x16 wrappers can each round exactly once
// over everything they cover.
int sa8d_8x8_raw( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    int d[8][8];
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
            d[y][x] = pix1[y*i_stride1+x] - pix2[y*i_stride2+x];
    return hadamard8_abs( d );
}

/* AC energies of one 8x8 block: s4 in the low, s8 in the high half, unshifted. */
uint64_t hadamard_ac_8x8_raw( const pixel *pix, int i_stride )
{
    // The samples themselves are transformed here, not a difference of two blocks. They are copied
    // into an int array because both Hadamard helpers take int input, and the 4x4 and 8x8 passes
    // then read the same copy.
    int x8[8][8];
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
            x8[y][x] = pix[y*i_stride+x];
    uint32_t s4 = 0;
    // Visits the four 4x4 quadrants and adds up their 4x4 transform energy in s4.
    for( int by = 0; by < 8; by += 4 )
        for( int bx = 0; bx < 8; bx += 4 )
        {
            // dc collects the plain sum of the quadrant, which equals its DC coefficient.
            int b[4][4], dc = 0;
            for( int y = 0; y < 4; y++ )
                for( int x = 0; x < 4; x++ )
                {
                    b[y][x] = x8[by+y][bx+x];
                    dc += b[y][x];
                }
            // Samples are not negative, so the DC coefficient equals its own absolute value and
            // can be subtracted directly. What remains is the energy of the 15 other coefficients,
            // never below zero. A flat quadrant of value 10 has a transform sum of 160 and a dc of
            // 160, giving 0.
            s4 += hadamard4_abs( b ) - dc;
        }
    int dc8 = 0;
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
            dc8 += x8[y][x];
    // The same subtraction for the single 8x8 transform: dc8 is the sum of all 64 samples, and a
    // flat block again gives 0.
    uint32_t s8 = hadamard8_abs( x8 ) - dc8;
    // The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
    return s4 + ((uint64_t)s8 << 32);
}

// Tiles the block with 8x8 units, so W and H must be multiples of 8. The packed results are added
// as whole 64-bit numbers, which works because the low halves stay far below 2^32 even for four
// units and so never carry into the high half.
template<int W, int H>
uint64_t hadamard_ac_wxh( const pixel *pix, int i_stride )
{
    uint64_t sum = 0;
    for( int y = 0; y < H; y += 8 )
        for( int x = 0; x < W; x += 8 )
            sum += hadamard_ac_8x8_raw( pix + y*i_stride + x, i_stride );
    // Scales each half on its own: the 4x4 energy by 2, as satd_wxh does, and the 8x8 energy by 4,
    // as sa8d does but without the rounding term. Accumulated halves of 10 and 20 come back as 5
    // in the low half and 5 in the high half. Shifting the packed value as a whole would let bits
    // of the high half drop into the low one.
    return ((uint32_t)sum >> 1) + ((sum >> 32 >> 2) << 32);
}

// Returns raw material, not a variance: the sample sum in the low 32 bits and the sum of squares
// in the high 32 bits. A caller derives the variance as the squares minus sum * sum / (W*H).
template<int W, int H>
uint64_t var_wxh( const pixel *pix, int i_stride )
{
    // For 16x16 blocks of 8-bit samples the sums reach at most 65280 and 16646400, so neither half
    // can overflow and the packing below stays exact.
    uint32_t i_sum = 0, i_sqr = 0;
    for( int y = 0; y < H; y++, pix += i_stride )
        for( int x = 0; x < W; x++ )
        {
            i_sum += pix[x];
            i_sqr += pix[x] * pix[x];
        }
    // Widening before the shift moves the squares into the upper half, and the addition cannot
    // carry because i_sum fits in the lower one. An 8x8 block of value 2 gives 128 in the low half
    // and 256 in the high half.
    return i_sum + ((uint64_t)i_sqr << 32);
}

} // namespace

// The templates are private to this file, so these wrappers provide the external names for seven
// sizes. The portable stage of qenc_pixel_init stores them in both sad and sad_aligned.
int qenc_pixel_sad_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_sad_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return sad_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 ); }

// Squared-error wrappers for the same seven sizes. qenc_pixel_ssd_wxh reaches the 16x16, 8x16 and
// 8x8 members through the table, so a replacement must return exactly the same sums or the plane
// totals would change with the CPU.
int qenc_pixel_ssd_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_ssd_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return ssd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 ); }

// Each wrapper returns the halved sum, so the results of smaller blocks add up to that of a larger
// one. Two 8x8 values, for example, equal the 16x8 value over the same area, because no halving
// drops a bit.
int qenc_pixel_satd_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 ); }
int qenc_pixel_satd_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 ) { return satd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 ); }

// Adds 2 before dividing by 4 to round to nearest. Differences that are all 1 give a raw sum of 64
// and a result of 16.
int qenc_pixel_sa8d_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ( sa8d_8x8_raw( pix1, i_stride1, pix2, i_stride2 ) + 2 ) >> 2;
}

/* The four quadrants' raw sums are added before the one rounding. */
int qenc_pixel_sa8d_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // The +8 and 8*stride offsets select the right and lower quadrants; the strides stay those of
    // the full planes. These are four separate 8x8 transforms, not one 16x16 transform.
    int i_sum = sa8d_8x8_raw( pix1, i_stride1, pix2, i_stride2 )
              + sa8d_8x8_raw( pix1 + 8, i_stride1, pix2 + 8, i_stride2 )
              + sa8d_8x8_raw( pix1 + 8*i_stride1, i_stride1, pix2 + 8*i_stride2, i_stride2 )
              + sa8d_8x8_raw( pix1 + 8*i_stride1 + 8, i_stride1, pix2 + 8*i_stride2 + 8, i_stride2 );
    return ( i_sum + 2 ) >> 2;
}

// Only sizes with both dimensions divisible by 8 exist, because the 8x8 transform is the smallest
// unit that hadamard_ac_wxh handles.
uint64_t qenc_pixel_hadamard_ac_16x16( const pixel *pix, int i_stride ) { return hadamard_ac_wxh<16, 16>( pix, i_stride ); }
uint64_t qenc_pixel_hadamard_ac_16x8( const pixel *pix, int i_stride ) { return hadamard_ac_wxh<16, 8>( pix, i_stride ); }
uint64_t qenc_pixel_hadamard_ac_8x16( const pixel *pix, int i_stride ) { return hadamard_ac_wxh<8, 16>( pix, i_stride ); }
uint64_t qenc_pixel_hadamard_ac_8x8( const pixel *pix, int i_stride ) { return hadamard_ac_wxh<8, 8>( pix, i_stride ); }

// Only the two square sizes are provided, matching the two var entries that qenc_pixel_init fills.
uint64_t qenc_pixel_var_16x16( const pixel *pix, int i_stride ) { return var_wxh<16, 16>( pix, i_stride ); }
uint64_t qenc_pixel_var_8x8( const pixel *pix, int i_stride ) { return var_wxh<8, 8>( pix, i_stride ); }

// Returns 64 times the variance of the difference between two 8x8 blocks, and stores the plain
// squared error through ssd, which must therefore be a valid pointer. If all differences are 3,
// the sum is 192 and the squares total 576; 192 * 192 >> 6 is also 576, so the function returns 0
// while *ssd is 576. A constant offset between the blocks thus costs nothing in the return value.
int qenc_pixel_var2_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int *ssd )
{
    int i_sum = 0, i_sqr = 0;
    for( int y = 0; y < 8; y++, pix1 += i_stride1, pix2 += i_stride2 )
        for( int x = 0; x < 8; x++ )
        {
            int d = pix1[x] - pix2[x];
            // The differences keep their sign here, so opposite errors cancel in i_sum while both
            // still count in i_sqr. The squared sum never exceeds 64 times i_sqr, so the returned
            // value cannot be negative.
            i_sum += d;
            i_sqr += d * d;
        }
    *ssd = i_sqr;
    /* |sum| <= 64 * 255, so its square fits unsigned 32 bits */
    return i_sqr - (int)( ((uint32_t)(i_sum * i_sum)) >> 6 );
}

/* Long by design: the table is filled level by level, portable routines
 * first, each instruction-set level then replacing the members it has, so
 * the whole ladder of every member reads in one place. */
void qenc_pixel_init( uint32_t cpu, qenc_pixel_functions_t *pixf )
{
    // Clearing first makes every entry that no stage fills read as null instead of holding
    // whatever the caller's memory contained.
    memset( pixf, 0, sizeof(*pixf) );

    // The portable stage begins here and does not depend on the cpu argument, so a value of 0
    // gives a table made of these routines alone.
    pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16;
    pixf->sad[QENC_PIXEL_16x8]  = qenc_pixel_sad_16x8;
    pixf->sad[QENC_PIXEL_8x16]  = qenc_pixel_sad_8x16;
    pixf->sad[QENC_PIXEL_8x8]   = qenc_pixel_sad_8x8;
    pixf->sad[QENC_PIXEL_8x4]   = qenc_pixel_sad_8x4;
    pixf->sad[QENC_PIXEL_4x8]   = qenc_pixel_sad_4x8;
    pixf->sad[QENC_PIXEL_4x4]   = qenc_pixel_sad_4x4;
    pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16;
    pixf->ssd[QENC_PIXEL_16x8]  = qenc_pixel_ssd_16x8;
    pixf->ssd[QENC_PIXEL_8x16]  = qenc_pixel_ssd_8x16;
    pixf->ssd[QENC_PIXEL_8x8]   = qenc_pixel_ssd_8x8;
    pixf->ssd[QENC_PIXEL_8x4]   = qenc_pixel_ssd_8x4;
    pixf->ssd[QENC_PIXEL_4x8]   = qenc_pixel_ssd_4x8;
    pixf->ssd[QENC_PIXEL_4x4]   = qenc_pixel_ssd_4x4;
    pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16;
    pixf->satd[QENC_PIXEL_16x8]  = qenc_pixel_satd_16x8;
    pixf->satd[QENC_PIXEL_8x16]  = qenc_pixel_satd_8x16;
    pixf->satd[QENC_PIXEL_8x8]   = qenc_pixel_satd_8x8;
    pixf->satd[QENC_PIXEL_8x4]   = qenc_pixel_satd_8x4;
    pixf->satd[QENC_PIXEL_4x8]   = qenc_pixel_satd_4x8;
    pixf->satd[QENC_PIXEL_4x4]   = qenc_pixel_satd_4x4;
    /* sa8d and var at 16x8 and 8x16 stay null: nothing calls them */
    pixf->sa8d[QENC_PIXEL_16x16] = qenc_pixel_sa8d_16x16;
    pixf->sa8d[QENC_PIXEL_8x8]   = qenc_pixel_sa8d_8x8;
    // The portable code has no alignment requirement, so the aligned entries can reuse the
    // ordinary routines. SIMD stages may install different code here, so callers of sad_aligned
    // must not count on this tolerance.
    pixf->sad_aligned[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16;
    pixf->sad_aligned[QENC_PIXEL_16x8]  = qenc_pixel_sad_16x8;
    pixf->sad_aligned[QENC_PIXEL_8x16]  = qenc_pixel_sad_8x16;
    pixf->sad_aligned[QENC_PIXEL_8x8]   = qenc_pixel_sad_8x8;
    pixf->sad_aligned[QENC_PIXEL_8x4]   = qenc_pixel_sad_8x4;
    pixf->sad_aligned[QENC_PIXEL_4x8]   = qenc_pixel_sad_4x8;
    pixf->sad_aligned[QENC_PIXEL_4x4]   = qenc_pixel_sad_4x4;
    // This routine has a fixed width of 16 and takes its height as an argument, so it is a single
    // pointer and not an array over block sizes.
    pixf->vsad = qenc_pixel_vsad;
    pixf->var2_8x8 = qenc_pixel_var2_8x8;
    pixf->var[QENC_PIXEL_16x16] = qenc_pixel_var_16x16;
    pixf->var[QENC_PIXEL_8x8]   = qenc_pixel_var_8x8;
    pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16;
    pixf->hadamard_ac[QENC_PIXEL_16x8]  = qenc_pixel_hadamard_ac_16x8;
    pixf->hadamard_ac[QENC_PIXEL_8x16]  = qenc_pixel_hadamard_ac_8x16;
    pixf->hadamard_ac[QENC_PIXEL_8x8]   = qenc_pixel_hadamard_ac_8x8;
    // These three are the kernels that the plane-level functions call through the table.
    // qenc_pixel_ssd_nv12 passes only widths that are multiples of 8 and handles the rest itself,
    // so a replacement need not deal with other widths from that caller.
    pixf->ssd_nv12_core   = qenc_pixel_ssd_nv12_core;
    pixf->ssim_4x4x2_core = qenc_pixel_ssim_4x4x2_core;
    pixf->ssim_end4       = qenc_pixel_ssim_end4;
    pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16;
    pixf->sad_x3[QENC_PIXEL_16x8]  = qenc_pixel_sad_x3_16x8;
    pixf->sad_x3[QENC_PIXEL_8x16]  = qenc_pixel_sad_x3_8x16;
    pixf->sad_x3[QENC_PIXEL_8x8]   = qenc_pixel_sad_x3_8x8;
    pixf->sad_x3[QENC_PIXEL_8x4]   = qenc_pixel_sad_x3_8x4;
    pixf->sad_x3[QENC_PIXEL_4x8]   = qenc_pixel_sad_x3_4x8;
    pixf->sad_x3[QENC_PIXEL_4x4]   = qenc_pixel_sad_x3_4x4;
    pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16;
    pixf->sad_x4[QENC_PIXEL_16x8]  = qenc_pixel_sad_x4_16x8;
    pixf->sad_x4[QENC_PIXEL_8x16]  = qenc_pixel_sad_x4_8x16;
    pixf->sad_x4[QENC_PIXEL_8x8]   = qenc_pixel_sad_x4_8x8;
    pixf->sad_x4[QENC_PIXEL_8x4]   = qenc_pixel_sad_x4_8x4;
    pixf->sad_x4[QENC_PIXEL_4x8]   = qenc_pixel_sad_x4_4x8;
    pixf->sad_x4[QENC_PIXEL_4x4]   = qenc_pixel_sad_x4_4x4;
    pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16;
    pixf->satd_x3[QENC_PIXEL_16x8]  = qenc_pixel_satd_x3_16x8;
    pixf->satd_x3[QENC_PIXEL_8x16]  = qenc_pixel_satd_x3_8x16;
    pixf->satd_x3[QENC_PIXEL_8x8]   = qenc_pixel_satd_x3_8x8;
    pixf->satd_x3[QENC_PIXEL_8x4]   = qenc_pixel_satd_x3_8x4;
    pixf->satd_x3[QENC_PIXEL_4x8]   = qenc_pixel_satd_x3_4x8;
    pixf->satd_x3[QENC_PIXEL_4x4]   = qenc_pixel_satd_x3_4x4;
    pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16;
    pixf->satd_x4[QENC_PIXEL_16x8]  = qenc_pixel_satd_x4_16x8;
    pixf->satd_x4[QENC_PIXEL_8x16]  = qenc_pixel_satd_x4_8x16;
    pixf->satd_x4[QENC_PIXEL_8x8]   = qenc_pixel_satd_x4_8x8;
    pixf->satd_x4[QENC_PIXEL_8x4]   = qenc_pixel_satd_x4_8x4;
    pixf->satd_x4[QENC_PIXEL_4x8]   = qenc_pixel_satd_x4_4x8;
    pixf->satd_x4[QENC_PIXEL_4x4]   = qenc_pixel_satd_x4_4x4;
    // Only three sizes are set at each stage; the other four are copied from them at the very end
    // of this function.
    pixf->ads[QENC_PIXEL_16x16] = qenc_pixel_ads4;
    pixf->ads[QENC_PIXEL_16x8]  = qenc_pixel_ads2;
    pixf->ads[QENC_PIXEL_8x8]   = qenc_pixel_ads1;
    // The intra members are single pointers, one for each block kind. The 8x8 luma-style entry
    // pairs SAD with SA8D, whereas the other kinds pair it with SATD.
    pixf->intra_satd_x3_16x16 = qenc_pixel_intra_satd_x3_16x16;
    pixf->intra_sad_x3_16x16  = qenc_pixel_intra_sad_x3_16x16;
    pixf->intra_satd_x3_8x8c  = qenc_pixel_intra_satd_x3_8x8c;
    pixf->intra_sad_x3_8x8c   = qenc_pixel_intra_sad_x3_8x8c;
    pixf->intra_satd_x3_4x4   = qenc_pixel_intra_satd_x3_4x4;
    pixf->intra_sad_x3_4x4    = qenc_pixel_intra_sad_x3_4x4;
    pixf->intra_sa8d_x3_8x8   = qenc_pixel_intra_sa8d_x3_8x8;
    pixf->intra_sad_x3_8x8    = qenc_pixel_intra_sad_x3_8x8;

#if QENC_HAVE_SIMD
    /* MMX */
    if( cpu&QENC_CPU_MMX )
    {
        // Covers all seven sizes. The SSE2 and AVX stages bring no 4x8 or 4x4 version, so those
        // two stay in use until the SSSE3 stage replaces them, if it does.
        pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_mmx;
        pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_mmx;
        pixf->ssd[QENC_PIXEL_8x16] = qenc_pixel_ssd_8x16_mmx;
        pixf->ssd[QENC_PIXEL_8x8] = qenc_pixel_ssd_8x8_mmx;
        pixf->ssd[QENC_PIXEL_8x4] = qenc_pixel_ssd_8x4_mmx;
        pixf->ssd[QENC_PIXEL_4x8] = qenc_pixel_ssd_4x8_mmx;
        pixf->ssd[QENC_PIXEL_4x4] = qenc_pixel_ssd_4x4_mmx;
    }
    /* MMXEXT */
    if( cpu&QENC_CPU_MMX2 )
    {
        // This stage replaces nearly everything except the ssd entries set above and ssim_end4,
        // which keeps its portable version until SSE2.
        pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_mmx2;
        pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_mmx2;
        pixf->sad[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_mmx2;
        pixf->sad[QENC_PIXEL_8x8] = qenc_pixel_sad_8x8_mmx2;
        pixf->sad[QENC_PIXEL_8x4] = qenc_pixel_sad_8x4_mmx2;
        pixf->sad[QENC_PIXEL_4x8] = qenc_pixel_sad_4x8_mmx2;
        pixf->sad[QENC_PIXEL_4x4] = qenc_pixel_sad_4x4_mmx2;
        // The aligned entries get the same routines as sad. The cache-line variants chosen further
        // down change only sad, sad_x3 and sad_x4, so the aligned entries keep these.
        pixf->sad_aligned[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_mmx2;
        pixf->sad_aligned[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_mmx2;
        pixf->sad_aligned[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_mmx2;
        pixf->sad_aligned[QENC_PIXEL_8x8] = qenc_pixel_sad_8x8_mmx2;
        pixf->sad_aligned[QENC_PIXEL_8x4] = qenc_pixel_sad_8x4_mmx2;
        pixf->sad_aligned[QENC_PIXEL_4x8] = qenc_pixel_sad_4x8_mmx2;
        pixf->sad_aligned[QENC_PIXEL_4x4] = qenc_pixel_sad_4x4_mmx2;
        pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_mmx2;
        pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_mmx2;
        pixf->sad_x3[QENC_PIXEL_8x16] = qenc_pixel_sad_x3_8x16_mmx2;
        pixf->sad_x3[QENC_PIXEL_8x8] = qenc_pixel_sad_x3_8x8_mmx2;
        pixf->sad_x3[QENC_PIXEL_8x4] = qenc_pixel_sad_x3_8x4_mmx2;
        pixf->sad_x3[QENC_PIXEL_4x8] = qenc_pixel_sad_x3_4x8_mmx2;
        pixf->sad_x3[QENC_PIXEL_4x4] = qenc_pixel_sad_x3_4x4_mmx2;
        pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_mmx2;
        pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_mmx2;
        pixf->sad_x4[QENC_PIXEL_8x16] = qenc_pixel_sad_x4_8x16_mmx2;
        pixf->sad_x4[QENC_PIXEL_8x8] = qenc_pixel_sad_x4_8x8_mmx2;
        pixf->sad_x4[QENC_PIXEL_8x4] = qenc_pixel_sad_x4_8x4_mmx2;
        pixf->sad_x4[QENC_PIXEL_4x8] = qenc_pixel_sad_x4_4x8_mmx2;
        pixf->sad_x4[QENC_PIXEL_4x4] = qenc_pixel_sad_x4_4x4_mmx2;
        pixf->vsad = qenc_pixel_vsad_mmx2;
        pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16_mmx2;
        pixf->satd[QENC_PIXEL_16x8] = qenc_pixel_satd_16x8_mmx2;
        pixf->satd[QENC_PIXEL_8x16] = qenc_pixel_satd_8x16_mmx2;
        pixf->satd[QENC_PIXEL_8x8] = qenc_pixel_satd_8x8_mmx2;
        pixf->satd[QENC_PIXEL_8x4] = qenc_pixel_satd_8x4_mmx2;
        pixf->satd[QENC_PIXEL_4x8] = qenc_pixel_satd_4x8_mmx2;
        pixf->satd[QENC_PIXEL_4x4] = qenc_pixel_satd_4x4_mmx2;
        pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16_mmx2;
        pixf->satd_x3[QENC_PIXEL_16x8] = qenc_pixel_satd_x3_16x8_mmx2;
        pixf->satd_x3[QENC_PIXEL_8x16] = qenc_pixel_satd_x3_8x16_mmx2;
        pixf->satd_x3[QENC_PIXEL_8x8] = qenc_pixel_satd_x3_8x8_mmx2;
        pixf->satd_x3[QENC_PIXEL_8x4] = qenc_pixel_satd_x3_8x4_mmx2;
        pixf->satd_x3[QENC_PIXEL_4x8] = qenc_pixel_satd_x3_4x8_mmx2;
        pixf->satd_x3[QENC_PIXEL_4x4] = qenc_pixel_satd_x3_4x4_mmx2;
        pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16_mmx2;
        pixf->satd_x4[QENC_PIXEL_16x8] = qenc_pixel_satd_x4_16x8_mmx2;
        pixf->satd_x4[QENC_PIXEL_8x16] = qenc_pixel_satd_x4_8x16_mmx2;
        pixf->satd_x4[QENC_PIXEL_8x8] = qenc_pixel_satd_x4_8x8_mmx2;
        pixf->satd_x4[QENC_PIXEL_8x4] = qenc_pixel_satd_x4_8x4_mmx2;
        pixf->satd_x4[QENC_PIXEL_4x8] = qenc_pixel_satd_x4_4x8_mmx2;
        pixf->satd_x4[QENC_PIXEL_4x4] = qenc_pixel_satd_x4_4x4_mmx2;
        pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16_mmx2;
        pixf->hadamard_ac[QENC_PIXEL_16x8] = qenc_pixel_hadamard_ac_16x8_mmx2;
        pixf->hadamard_ac[QENC_PIXEL_8x16] = qenc_pixel_hadamard_ac_8x16_mmx2;
        pixf->hadamard_ac[QENC_PIXEL_8x8] = qenc_pixel_hadamard_ac_8x8_mmx2;
        // The three routines set here also serve the remaining sizes through the copies at the
        // end, so each stage needs to supply no more than these.
        pixf->ads[QENC_PIXEL_16x16] = qenc_pixel_ads4_mmx2;
        pixf->ads[QENC_PIXEL_16x8] = qenc_pixel_ads2_mmx2;
        pixf->ads[QENC_PIXEL_8x8] = qenc_pixel_ads1_mmx2;
        pixf->var[QENC_PIXEL_16x16] = qenc_pixel_var_16x16_mmx2;
        pixf->var[QENC_PIXEL_8x8] = qenc_pixel_var_8x8_mmx2;
        pixf->ssd_nv12_core = qenc_pixel_ssd_nv12_core_mmx2;
        pixf->sa8d[QENC_PIXEL_16x16] = qenc_pixel_sa8d_16x16_mmx2;
        pixf->sa8d[QENC_PIXEL_8x8] = qenc_pixel_sa8d_8x8_mmx2;
        pixf->intra_sa8d_x3_8x8 = qenc_pixel_intra_sa8d_x3_8x8_mmx2;
        pixf->ssim_4x4x2_core = qenc_pixel_ssim_4x4x2_core_mmx2;
        pixf->var2_8x8 = qenc_pixel_var2_8x8_mmx2;
        if( cpu&QENC_CPU_CACHE32 )
        {
            // Overrides the plain routines installed a few lines earlier, so it has to follow
            // them. There is no variant for the 4-wide sizes, nor for 8x4 in sad_x3 and sad_x4;
            // those keep the plain MMX2 code.
            pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_cache32_mmx2;
            pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_cache32_mmx2;
            pixf->sad[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_cache32_mmx2;
            pixf->sad[QENC_PIXEL_8x8] = qenc_pixel_sad_8x8_cache32_mmx2;
            pixf->sad[QENC_PIXEL_8x4] = qenc_pixel_sad_8x4_cache32_mmx2;
            pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_cache32_mmx2;
            pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_cache32_mmx2;
            pixf->sad_x3[QENC_PIXEL_8x16] = qenc_pixel_sad_x3_8x16_cache32_mmx2;
            pixf->sad_x3[QENC_PIXEL_8x8] = qenc_pixel_sad_x3_8x8_cache32_mmx2;
            pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_cache32_mmx2;
            pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_cache32_mmx2;
            pixf->sad_x4[QENC_PIXEL_8x16] = qenc_pixel_sad_x4_8x16_cache32_mmx2;
            pixf->sad_x4[QENC_PIXEL_8x8] = qenc_pixel_sad_x4_8x8_cache32_mmx2;
        }
        // The 32-byte flag takes precedence: if both flags are set, only the block above applies.
        // With neither set, the plain MMX2 routines remain.
        if( !(cpu&QENC_CPU_CACHE32) && (cpu&QENC_CPU_CACHE64) )
        {
            pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_cache64_mmx2;
            pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_cache64_mmx2;
            pixf->sad[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_cache64_mmx2;
            pixf->sad[QENC_PIXEL_8x8] = qenc_pixel_sad_8x8_cache64_mmx2;
            pixf->sad[QENC_PIXEL_8x4] = qenc_pixel_sad_8x4_cache64_mmx2;
            pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_cache64_mmx2;
            pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_cache64_mmx2;
            pixf->sad_x3[QENC_PIXEL_8x16] = qenc_pixel_sad_x3_8x16_cache64_mmx2;
            pixf->sad_x3[QENC_PIXEL_8x8] = qenc_pixel_sad_x3_8x8_cache64_mmx2;
            pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_cache64_mmx2;
            pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_cache64_mmx2;
            pixf->sad_x4[QENC_PIXEL_8x16] = qenc_pixel_sad_x4_8x16_cache64_mmx2;
            pixf->sad_x4[QENC_PIXEL_8x8] = qenc_pixel_sad_x4_8x8_cache64_mmx2;
        }
        // Placed outside the cache-line tests, so these apply to every CPU with the MMX2 flag.
        pixf->intra_satd_x3_16x16 = qenc_pixel_intra_satd_x3_16x16_mmx2;
        pixf->intra_satd_x3_8x8c = qenc_pixel_intra_satd_x3_8x8c_mmx2;
        pixf->intra_satd_x3_4x4 = qenc_pixel_intra_satd_x3_4x4_mmx2;
        pixf->intra_sad_x3_16x16 = qenc_pixel_intra_sad_x3_16x16_mmx2;
        pixf->intra_sad_x3_8x8c = qenc_pixel_intra_sad_x3_8x8c_mmx2;
        pixf->intra_sad_x3_8x8 = qenc_pixel_intra_sad_x3_8x8_mmx2;
        pixf->intra_sad_x3_4x4 = qenc_pixel_intra_sad_x3_4x4_mmx2;
    }
    /* SSE2 */
    if( cpu&QENC_CPU_SSE2 )
    {
        // Applies to all SSE2 CPUs, including those flagged slow. The 4-wide ssd sizes are left as
        // the earlier stages set them.
        pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_sse2;
        pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_sse2;
        pixf->ssd[QENC_PIXEL_8x16] = qenc_pixel_ssd_8x16_sse2;
        pixf->ssd[QENC_PIXEL_8x8] = qenc_pixel_ssd_8x8_sse2;
        pixf->ssd[QENC_PIXEL_8x4] = qenc_pixel_ssd_8x4_sse2;
        // Only the 16-wide sizes get a dedicated aligned version; the narrower ones keep the
        // routines from before.
        pixf->sad_aligned[QENC_PIXEL_16x16] = qenc_pixel_sad_aligned_16x16_sse2;
        pixf->sad_aligned[QENC_PIXEL_16x8] = qenc_pixel_sad_aligned_16x8_sse2;
        // Only the 16x16 entry changes here. The 8x8 one follows in the next block, which CPUs
        // flagged as slow do not enter.
        pixf->var[QENC_PIXEL_16x16] = qenc_pixel_var_16x16_sse2;
        pixf->ssd_nv12_core = qenc_pixel_ssd_nv12_core_sse2;
        pixf->ssim_4x4x2_core = qenc_pixel_ssim_4x4x2_core_sse2;
        pixf->ssim_end4 = qenc_pixel_ssim_end4_sse2;
        pixf->sa8d[QENC_PIXEL_16x16] = qenc_pixel_sa8d_16x16_sse2;
        pixf->sa8d[QENC_PIXEL_8x8] = qenc_pixel_sa8d_8x8_sse2;
        pixf->var2_8x8 = qenc_pixel_var2_8x8_sse2;
        pixf->vsad = qenc_pixel_vsad_sse2;
    }
    /* SSE2, not flagged slow */
    if( (cpu&QENC_CPU_SSE2) && !(cpu&QENC_CPU_SSE2SLOW) )
    {
        // Replaces the 16-wide routines, including cache-line variants chosen in the MMX2 stage.
        // The CACHE64 test below then puts suitable variants back, while a CPU with only the
        // 32-byte flag keeps these plain ones for the 16-wide sizes.
        pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_sse2;
        pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_sse2;
        pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_sse2;
        pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_sse2;
        pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_sse2;
        pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_sse2;
        pixf->intra_sad_x3_16x16 = qenc_pixel_intra_sad_x3_16x16_sse2;
        // No 4x4 version is set at this stage, so satd, satd_x3 and satd_x4 keep their MMX2
        // routine for that size.
        pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16_sse2;
        pixf->satd[QENC_PIXEL_16x8] = qenc_pixel_satd_16x8_sse2;
        pixf->satd[QENC_PIXEL_8x16] = qenc_pixel_satd_8x16_sse2;
        pixf->satd[QENC_PIXEL_8x8] = qenc_pixel_satd_8x8_sse2;
        pixf->satd[QENC_PIXEL_8x4] = qenc_pixel_satd_8x4_sse2;
        pixf->satd[QENC_PIXEL_4x8] = qenc_pixel_satd_4x8_sse2;
        pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16_sse2;
        pixf->satd_x3[QENC_PIXEL_16x8] = qenc_pixel_satd_x3_16x8_sse2;
        pixf->satd_x3[QENC_PIXEL_8x16] = qenc_pixel_satd_x3_8x16_sse2;
        pixf->satd_x3[QENC_PIXEL_8x8] = qenc_pixel_satd_x3_8x8_sse2;
        pixf->satd_x3[QENC_PIXEL_8x4] = qenc_pixel_satd_x3_8x4_sse2;
        pixf->satd_x3[QENC_PIXEL_4x8] = qenc_pixel_satd_x3_4x8_sse2;
        pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16_sse2;
        pixf->satd_x4[QENC_PIXEL_16x8] = qenc_pixel_satd_x4_16x8_sse2;
        pixf->satd_x4[QENC_PIXEL_8x16] = qenc_pixel_satd_x4_8x16_sse2;
        pixf->satd_x4[QENC_PIXEL_8x8] = qenc_pixel_satd_x4_8x8_sse2;
        pixf->satd_x4[QENC_PIXEL_8x4] = qenc_pixel_satd_x4_8x4_sse2;
        pixf->satd_x4[QENC_PIXEL_4x8] = qenc_pixel_satd_x4_4x8_sse2;
        // The same test guards the hadamard_ac entries in the SSSE3, SSE4.1 and AVX stages. With
        // the flag set, all four are skipped and the MMX2 versions stay, however new the CPU is. A
        // further stage should repeat the test to keep that behaviour.
        if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        {
            pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16_sse2;
            pixf->hadamard_ac[QENC_PIXEL_16x8] = qenc_pixel_hadamard_ac_16x8_sse2;
            pixf->hadamard_ac[QENC_PIXEL_8x16] = qenc_pixel_hadamard_ac_8x16_sse2;
            pixf->hadamard_ac[QENC_PIXEL_8x8] = qenc_pixel_hadamard_ac_8x8_sse2;
        }
        pixf->ads[QENC_PIXEL_16x16] = qenc_pixel_ads4_sse2;
        pixf->ads[QENC_PIXEL_16x8] = qenc_pixel_ads2_sse2;
        pixf->ads[QENC_PIXEL_8x8] = qenc_pixel_ads1_sse2;
        pixf->var[QENC_PIXEL_8x8] = qenc_pixel_var_8x8_sse2;
        if( cpu&QENC_CPU_CACHE64 )
        {
            // Must come after the plain SSE2 assignments it overrides. The ssd entries may change
            // again in the SSSE3 stage, which decides between its own code and these mask
            // versions.
            pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_sse2_mask;
            pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_sse2_mask;
            pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_cache64_sse2;
            pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_cache64_sse2;
            pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_cache64_sse2;
            pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_cache64_sse2;
            pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_cache64_sse2;
            pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_cache64_sse2;
            // This is the counterpart of the later SSE2 fast block, which is skipped when CACHE64
            // is set. Here only the 8x16 multi-candidate entries move to SSE2; 8x8 and 8x4 stay
            // with MMX2.
            if( cpu&QENC_CPU_SSE2FAST )
            {
                pixf->sad_x3[QENC_PIXEL_8x16] = qenc_pixel_sad_x3_8x16_cache64_sse2;
                pixf->sad_x4[QENC_PIXEL_8x16] = qenc_pixel_sad_x4_8x16_cache64_sse2;
            }
        }
        // Comes after the cache-line choice, so for the 16-wide sad_x3 and sad_x4 it wins when
        // both flags are set. The single-candidate sad entries are not touched and keep the
        // cache-line version.
        if( cpu&QENC_CPU_SSEMISALIGN )
        {
            pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_sse2_misalign;
            pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_sse2_misalign;
            pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_sse2_misalign;
            pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_sse2_misalign;
        }
    }
    /* SSE2 fast */
    if( (cpu&QENC_CPU_SSE2FAST) && !(cpu&QENC_CPU_CACHE64) )
    {
        // Extends SSE2 to the 8-wide sizes. Single-candidate sad changes only for 8x16; its 8x8
        // and 8x4 entries keep the MMX2 code.
        pixf->sad[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_sse2;
        pixf->sad_aligned[QENC_PIXEL_8x16] = qenc_pixel_sad_8x16_sse2;
        pixf->sad_x3[QENC_PIXEL_8x16] = qenc_pixel_sad_x3_8x16_sse2;
        pixf->sad_x3[QENC_PIXEL_8x8] = qenc_pixel_sad_x3_8x8_sse2;
        pixf->sad_x3[QENC_PIXEL_8x4] = qenc_pixel_sad_x3_8x4_sse2;
        pixf->sad_x4[QENC_PIXEL_8x16] = qenc_pixel_sad_x4_8x16_sse2;
        pixf->sad_x4[QENC_PIXEL_8x8] = qenc_pixel_sad_x4_8x8_sse2;
        pixf->sad_x4[QENC_PIXEL_8x4] = qenc_pixel_sad_x4_8x4_sse2;
    }
    /* SSE3 with 64-byte lines */
    if( (cpu&QENC_CPU_SSE3) && (cpu&QENC_CPU_CACHE64) )
    {
        // Overrides the cache-line and misaligned choices of the SSE2 stage for the same six
        // entries. If SSSE3 is also present, its own CACHE64 block replaces all six once more.
        pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_sse3;
        pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_sse3;
        pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_sse3;
        pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_sse3;
        pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_sse3;
        pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_sse3;
    }
    /* SSSE3 */
    if( cpu&QENC_CPU_SSSE3 )
    {
        if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        {
            pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16_ssse3;
            pixf->hadamard_ac[QENC_PIXEL_16x8] = qenc_pixel_hadamard_ac_16x8_ssse3;
            pixf->hadamard_ac[QENC_PIXEL_8x16] = qenc_pixel_hadamard_ac_8x16_ssse3;
            pixf->hadamard_ac[QENC_PIXEL_8x8] = qenc_pixel_hadamard_ac_8x8_ssse3;
        }
        // Set without regard to SLOWATOM, unlike the ssd, sa8d and satd groups that follow.
        pixf->ads[QENC_PIXEL_16x16] = qenc_pixel_ads4_ssse3;
        pixf->ads[QENC_PIXEL_16x8] = qenc_pixel_ads2_ssse3;
        pixf->ads[QENC_PIXEL_8x8] = qenc_pixel_ads1_ssse3;
        // A CPU with this flag keeps its earlier ssd, sa8d and satd routines at this point. The
        // SSE4.1 and AVX stages do not test the flag, so they would still replace satd.
        if( !(cpu&QENC_CPU_SLOWATOM) )
        {
            pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_ssse3;
            pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_ssse3;
            pixf->ssd[QENC_PIXEL_8x16] = qenc_pixel_ssd_8x16_ssse3;
            pixf->ssd[QENC_PIXEL_8x8] = qenc_pixel_ssd_8x8_ssse3;
            pixf->ssd[QENC_PIXEL_8x4] = qenc_pixel_ssd_8x4_ssse3;
            pixf->ssd[QENC_PIXEL_4x8] = qenc_pixel_ssd_4x8_ssse3;
            pixf->ssd[QENC_PIXEL_4x4] = qenc_pixel_ssd_4x4_ssse3;
            pixf->sa8d[QENC_PIXEL_16x16] = qenc_pixel_sa8d_16x16_ssse3;
            pixf->sa8d[QENC_PIXEL_8x8] = qenc_pixel_sa8d_8x8_ssse3;
            pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16_ssse3;
            pixf->satd[QENC_PIXEL_16x8] = qenc_pixel_satd_16x8_ssse3;
            pixf->satd[QENC_PIXEL_8x16] = qenc_pixel_satd_8x16_ssse3;
            pixf->satd[QENC_PIXEL_8x8] = qenc_pixel_satd_8x8_ssse3;
            pixf->satd[QENC_PIXEL_8x4] = qenc_pixel_satd_8x4_ssse3;
            pixf->satd[QENC_PIXEL_4x8] = qenc_pixel_satd_4x8_ssse3;
            pixf->satd[QENC_PIXEL_4x4] = qenc_pixel_satd_4x4_ssse3;
            pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16_ssse3;
            pixf->satd_x3[QENC_PIXEL_16x8] = qenc_pixel_satd_x3_16x8_ssse3;
            pixf->satd_x3[QENC_PIXEL_8x16] = qenc_pixel_satd_x3_8x16_ssse3;
            pixf->satd_x3[QENC_PIXEL_8x8] = qenc_pixel_satd_x3_8x8_ssse3;
            pixf->satd_x3[QENC_PIXEL_8x4] = qenc_pixel_satd_x3_8x4_ssse3;
            pixf->satd_x3[QENC_PIXEL_4x8] = qenc_pixel_satd_x3_4x8_ssse3;
            pixf->satd_x3[QENC_PIXEL_4x4] = qenc_pixel_satd_x3_4x4_ssse3;
            pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16_ssse3;
            pixf->satd_x4[QENC_PIXEL_16x8] = qenc_pixel_satd_x4_16x8_ssse3;
            pixf->satd_x4[QENC_PIXEL_8x16] = qenc_pixel_satd_x4_8x16_ssse3;
            pixf->satd_x4[QENC_PIXEL_8x8] = qenc_pixel_satd_x4_8x8_ssse3;
            pixf->satd_x4[QENC_PIXEL_8x4] = qenc_pixel_satd_x4_8x4_ssse3;
            pixf->satd_x4[QENC_PIXEL_4x8] = qenc_pixel_satd_x4_4x8_ssse3;
            pixf->satd_x4[QENC_PIXEL_4x4] = qenc_pixel_satd_x4_4x4_ssse3;
        }
        // These are installed on every SSSE3 CPU, slow Atom included. The SAD versions for 4x4 and
        // 8x8 have no SSSE3 form and change only in the SSE4.1 stage.
        pixf->intra_satd_x3_16x16 = qenc_pixel_intra_satd_x3_16x16_ssse3;
        pixf->intra_satd_x3_8x8c = qenc_pixel_intra_satd_x3_8x8c_ssse3;
        pixf->intra_satd_x3_4x4 = qenc_pixel_intra_satd_x3_4x4_ssse3;
        pixf->intra_sad_x3_16x16 = qenc_pixel_intra_sad_x3_16x16_ssse3;
        pixf->intra_sad_x3_8x8c = qenc_pixel_intra_sad_x3_8x8c_ssse3;
        pixf->var2_8x8 = qenc_pixel_var2_8x8_ssse3;
        if( cpu&QENC_CPU_CACHE64 )
        {
            // The last word on 16-wide sad, sad_x3 and sad_x4 for CPUs with 64-byte lines, since
            // neither the SSE4.1 nor the AVX stage sets them.
            pixf->sad[QENC_PIXEL_16x16] = qenc_pixel_sad_16x16_cache64_ssse3;
            pixf->sad[QENC_PIXEL_16x8] = qenc_pixel_sad_16x8_cache64_ssse3;
            pixf->sad_x3[QENC_PIXEL_16x16] = qenc_pixel_sad_x3_16x16_cache64_ssse3;
            pixf->sad_x3[QENC_PIXEL_16x8] = qenc_pixel_sad_x3_16x8_cache64_ssse3;
            pixf->sad_x4[QENC_PIXEL_16x16] = qenc_pixel_sad_x4_16x16_cache64_ssse3;
            pixf->sad_x4[QENC_PIXEL_16x8] = qenc_pixel_sad_x4_16x8_cache64_ssse3;
        }
        // True when shuffles are not flagged fast or the CPU is a slow Atom. It has to run after
        // the SSSE3 ssd assignments because it takes five of them back. Without either flag, 16x16
        // to 8x4 end up with the mask versions while 4x8 and 4x4 keep the SSSE3 ones; on a slow
        // Atom those two still have whatever was installed before SSSE3.
        if( !((cpu&QENC_CPU_FASTSHUFFLE) && !(cpu&QENC_CPU_SLOWATOM)) )
        {
            pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_sse2_mask;
            pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_sse2_mask;
            pixf->ssd[QENC_PIXEL_8x16] = qenc_pixel_ssd_8x16_sse2_mask;
            pixf->ssd[QENC_PIXEL_8x8] = qenc_pixel_ssd_8x8_sse2_mask;
            pixf->ssd[QENC_PIXEL_8x4] = qenc_pixel_ssd_8x4_sse2_mask;
        }
    }
    /* SSE4.1 */
    if( cpu&QENC_CPU_SSE4 )
    {
        // Covers all seven sizes with no further test, so whatever the SSSE3 conditions decided
        // for satd is overridden here.
        pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16_sse4;
        pixf->satd[QENC_PIXEL_16x8] = qenc_pixel_satd_16x8_sse4;
        pixf->satd[QENC_PIXEL_8x16] = qenc_pixel_satd_8x16_sse4;
        pixf->satd[QENC_PIXEL_8x8] = qenc_pixel_satd_8x8_sse4;
        pixf->satd[QENC_PIXEL_8x4] = qenc_pixel_satd_8x4_sse4;
        pixf->satd[QENC_PIXEL_4x8] = qenc_pixel_satd_4x8_sse4;
        pixf->satd[QENC_PIXEL_4x4] = qenc_pixel_satd_4x4_sse4;
        pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16_sse4;
        pixf->satd_x3[QENC_PIXEL_16x8] = qenc_pixel_satd_x3_16x8_sse4;
        pixf->satd_x3[QENC_PIXEL_8x16] = qenc_pixel_satd_x3_8x16_sse4;
        pixf->satd_x3[QENC_PIXEL_8x8] = qenc_pixel_satd_x3_8x8_sse4;
        pixf->satd_x3[QENC_PIXEL_8x4] = qenc_pixel_satd_x3_8x4_sse4;
        pixf->satd_x3[QENC_PIXEL_4x8] = qenc_pixel_satd_x3_4x8_sse4;
        pixf->satd_x3[QENC_PIXEL_4x4] = qenc_pixel_satd_x3_4x4_sse4;
        pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16_sse4;
        pixf->satd_x4[QENC_PIXEL_16x8] = qenc_pixel_satd_x4_16x8_sse4;
        pixf->satd_x4[QENC_PIXEL_8x16] = qenc_pixel_satd_x4_8x16_sse4;
        pixf->satd_x4[QENC_PIXEL_8x8] = qenc_pixel_satd_x4_8x8_sse4;
        pixf->satd_x4[QENC_PIXEL_8x4] = qenc_pixel_satd_x4_8x4_sse4;
        pixf->satd_x4[QENC_PIXEL_4x8] = qenc_pixel_satd_x4_4x8_sse4;
        pixf->satd_x4[QENC_PIXEL_4x4] = qenc_pixel_satd_x4_4x4_sse4;
        if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        {
            pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16_sse4;
            pixf->hadamard_ac[QENC_PIXEL_16x8] = qenc_pixel_hadamard_ac_16x8_sse4;
            pixf->hadamard_ac[QENC_PIXEL_8x16] = qenc_pixel_hadamard_ac_8x16_sse4;
            pixf->hadamard_ac[QENC_PIXEL_8x8] = qenc_pixel_hadamard_ac_8x8_sse4;
        }
        pixf->sa8d[QENC_PIXEL_16x16] = qenc_pixel_sa8d_16x16_sse4;
        pixf->sa8d[QENC_PIXEL_8x8] = qenc_pixel_sa8d_8x8_sse4;
        // Together with the SSSE3 entries for the other block kinds, these two complete the newer
        // SAD versions; their predecessors are the MMX2 routines.
        pixf->intra_sad_x3_4x4 = qenc_pixel_intra_sad_x3_4x4_sse4;
        pixf->intra_sad_x3_8x8 = qenc_pixel_intra_sad_x3_8x8_sse4;
    }
    /* AVX (installs no sa8d: the SSE4.1 members stay) */
    if( cpu&QENC_CPU_AVX )
    {
        // Relies on being the last stage: every entry it sets is final on an AVX CPU, and every
        // entry it omits keeps the best earlier choice.
        pixf->satd[QENC_PIXEL_16x16] = qenc_pixel_satd_16x16_avx;
        pixf->satd[QENC_PIXEL_16x8] = qenc_pixel_satd_16x8_avx;
        pixf->satd[QENC_PIXEL_8x16] = qenc_pixel_satd_8x16_avx;
        pixf->satd[QENC_PIXEL_8x8] = qenc_pixel_satd_8x8_avx;
        pixf->satd[QENC_PIXEL_8x4] = qenc_pixel_satd_8x4_avx;
        pixf->satd[QENC_PIXEL_4x8] = qenc_pixel_satd_4x8_avx;
        pixf->satd[QENC_PIXEL_4x4] = qenc_pixel_satd_4x4_avx;
        pixf->satd_x3[QENC_PIXEL_16x16] = qenc_pixel_satd_x3_16x16_avx;
        pixf->satd_x3[QENC_PIXEL_16x8] = qenc_pixel_satd_x3_16x8_avx;
        pixf->satd_x3[QENC_PIXEL_8x16] = qenc_pixel_satd_x3_8x16_avx;
        pixf->satd_x3[QENC_PIXEL_8x8] = qenc_pixel_satd_x3_8x8_avx;
        pixf->satd_x3[QENC_PIXEL_8x4] = qenc_pixel_satd_x3_8x4_avx;
        pixf->satd_x3[QENC_PIXEL_4x8] = qenc_pixel_satd_x3_4x8_avx;
        pixf->satd_x3[QENC_PIXEL_4x4] = qenc_pixel_satd_x3_4x4_avx;
        pixf->satd_x4[QENC_PIXEL_16x16] = qenc_pixel_satd_x4_16x16_avx;
        pixf->satd_x4[QENC_PIXEL_16x8] = qenc_pixel_satd_x4_16x8_avx;
        pixf->satd_x4[QENC_PIXEL_8x16] = qenc_pixel_satd_x4_8x16_avx;
        pixf->satd_x4[QENC_PIXEL_8x8] = qenc_pixel_satd_x4_8x8_avx;
        pixf->satd_x4[QENC_PIXEL_8x4] = qenc_pixel_satd_x4_8x4_avx;
        pixf->satd_x4[QENC_PIXEL_4x8] = qenc_pixel_satd_x4_4x8_avx;
        pixf->satd_x4[QENC_PIXEL_4x4] = qenc_pixel_satd_x4_4x4_avx;
        // No AVX version exists for the 8x8 entry, so it keeps the earlier one, and the 4x4 entry
        // copied from it at the end does too.
        pixf->ads[QENC_PIXEL_16x16] = qenc_pixel_ads4_avx;
        pixf->ads[QENC_PIXEL_16x8] = qenc_pixel_ads2_avx;
        if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        {
            pixf->hadamard_ac[QENC_PIXEL_16x16] = qenc_pixel_hadamard_ac_16x16_avx;
            pixf->hadamard_ac[QENC_PIXEL_16x8] = qenc_pixel_hadamard_ac_16x8_avx;
            pixf->hadamard_ac[QENC_PIXEL_8x16] = qenc_pixel_hadamard_ac_8x16_avx;
            pixf->hadamard_ac[QENC_PIXEL_8x8] = qenc_pixel_hadamard_ac_8x8_avx;
        }
        // Overrides the choice between SSSE3 and mask versions made earlier. As in the SSE2 stage,
        // 4x8 and 4x4 are not included.
        pixf->ssd[QENC_PIXEL_16x16] = qenc_pixel_ssd_16x16_avx;
        pixf->ssd[QENC_PIXEL_16x8] = qenc_pixel_ssd_16x8_avx;
        pixf->ssd[QENC_PIXEL_8x16] = qenc_pixel_ssd_8x16_avx;
        pixf->ssd[QENC_PIXEL_8x8] = qenc_pixel_ssd_8x8_avx;
        pixf->ssd[QENC_PIXEL_8x4] = qenc_pixel_ssd_8x4_avx;
        pixf->ssd_nv12_core = qenc_pixel_ssd_nv12_core_avx;
        pixf->var[QENC_PIXEL_16x16] = qenc_pixel_var_16x16_avx;
        pixf->var[QENC_PIXEL_8x8] = qenc_pixel_var_8x8_avx;
        pixf->ssim_4x4x2_core = qenc_pixel_ssim_4x4x2_core_avx;
        pixf->ssim_end4 = qenc_pixel_ssim_end4_avx;
        pixf->intra_sad_x3_4x4 = qenc_pixel_intra_sad_x3_4x4_avx;
        pixf->intra_sad_x3_8x8 = qenc_pixel_intra_sad_x3_8x8_avx;
    }
#else
    (void)cpu;
#endif

    /* The remaining candidate filters share the routine of the size with the
     * same number of sub-blocks, whatever stage installed it. */
    pixf->ads[QENC_PIXEL_8x16] = pixf->ads[QENC_PIXEL_16x8];
    // The copies must come after every stage. Made among the portable assignments, they would keep
    // pointing at portable code after the source entry had been replaced.
    pixf->ads[QENC_PIXEL_8x4]  = pixf->ads[QENC_PIXEL_16x8];
    pixf->ads[QENC_PIXEL_4x8]  = pixf->ads[QENC_PIXEL_16x8];
    // The smallest size takes the one-sum filter of 8x8. On a CPU with both SSSE3 and AVX flags
    // this is the SSSE3 routine, while the three copies above it receive the AVX one.
    pixf->ads[QENC_PIXEL_4x4]  = pixf->ads[QENC_PIXEL_8x8];
}
