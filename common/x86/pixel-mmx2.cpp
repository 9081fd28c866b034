/* MMXEXT versions of SATD, SA8D, Hadamard AC, variance, the interleaved-chroma
 * SSD, SSIM sums, the candidate filters and the intra SATD/SA8D costs.  One
 * 4x4 block per set of four registers.  The MMX state is left in use:
 * callers clear it. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <xmmintrin.h>

#include "common/pixel.h"

namespace {

inline __m64 zero64() { return _mm_setzero_si64(); }
inline __m64 ones64() { return _mm_set1_pi16( 1 ); }

inline __m64 load8( const pixel *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}

// Reads four bytes and no more, which keeps 4-wide blocks at the edge of a buffer within bounds.
inline __m64 load4( const pixel *p )
{
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si64( v );
}

inline __m64 widen4( const pixel *p ) { return _mm_unpacklo_pi8( load4( p ), zero64() ); }

// Takes the larger of x and -x in signed lanes. -32768 would stay negative, but the transforms
// here stay far below that: sixteen 8-bit differences sum to at most 4080 in magnitude.
inline __m64 abs16( __m64 x ) { return _mm_max_pi16( x, _mm_sub_pi16( zero64(), x ) ); }

// The lanes are added as unsigned, so a sum that wraps is well defined. qenc_pixel_var2_8x8_mmx2
// relies on this when it adds negative lanes and casts the result back to int.
inline uint32_t hsum32( __m64 v )
{
    return (uint32_t)_mm_cvtsi64_si32( v ) + (uint32_t)_mm_cvtsi64_si32( _mm_srli_si64( v, 32 ) );
}

// Works on four values per lane, one from each register. Outputs come in the order of the code
// below, not by rising frequency: inputs 1, 2, 3, 4 give s01 = 3, d01 = -1, s23 = 7, d23 = -1 and
// so 10, -4, -2, 0. hadamard4_1d must keep the same order.
inline void hadamard4_regs( __m64 &x0, __m64 &x1, __m64 &x2, __m64 &x3 )
{
    __m64 s01 = _mm_add_pi16( x0, x1 ), d01 = _mm_sub_pi16( x0, x1 );
    __m64 s23 = _mm_add_pi16( x2, x3 ), d23 = _mm_sub_pi16( x2, x3 );
    x0 = _mm_add_pi16( s01, s23 );
    x1 = _mm_sub_pi16( s01, s23 );
    x2 = _mm_add_pi16( d01, d23 );
    x3 = _mm_sub_pi16( d01, d23 );
}

/* The 2-D 4x4 transform of the rows in r. */
inline void hadamard4( __m64 r[4] )
{
    // The first pass combines the rows, which transforms each column. The result is then
    // transposed so that the same lane-wise butterfly can transform the other direction.
    hadamard4_regs( r[0], r[1], r[2], r[3] );
    __m64 t0 = _mm_unpacklo_pi16( r[0], r[1] ), t1 = _mm_unpackhi_pi16( r[0], r[1] );
    __m64 t2 = _mm_unpacklo_pi16( r[2], r[3] ), t3 = _mm_unpackhi_pi16( r[2], r[3] );
    // After these four unpacks register k holds what was lane k of all four rows. The second pass
    // does not transpose back, so the coefficients stay in transposed layout; the intra costs
    // depend on that layout.
    r[0] = _mm_unpacklo_pi32( t0, t2 );
    r[1] = _mm_unpackhi_pi32( t0, t2 );
    r[2] = _mm_unpacklo_pi32( t1, t3 );
    r[3] = _mm_unpackhi_pi32( t1, t3 );
    hadamard4_regs( r[0], r[1], r[2], r[3] );
}

// Each row reads just four pixels from either source. The differences are exact signed 16-bit
// values, since both sides are widened before the subtraction.
inline void load_diff4x4( __m64 r[4], const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        r[i] = _mm_sub_pi16( widen4( pix1 + i*i_stride1 ), widen4( pix2 + i*i_stride2 ) );
}

// Adds magnitudes down the registers in 16-bit lanes, then multiplies by one to widen pairs into
// two 32-bit lanes. Madd treats its input as signed, so a lane must stay below 32768: four
// coefficients of at most 4080 give 16320. The caller still has to fold the two lanes with hsum32.
inline __m64 abs_sum4( const __m64 r[4] )
{
    __m64 s = _mm_add_pi16( _mm_add_pi16( abs16( r[0] ), abs16( r[1] ) ), _mm_add_pi16( abs16( r[2] ), abs16( r[3] ) ) );
    return _mm_madd_pi16( s, ones64() );
}

// W and H must be multiples of 4. A block that differs in one pixel by 1 has sixteen coefficients
// of magnitude 1, so its sum is 16 and its SATD 8.
template<int W, int H>
int satd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m64 acc = zero64(), r[4];
    for( int y = 0; y < H; y += 4 )
        for( int x = 0; x < W; x += 4 )
        {
            load_diff4x4( r, pix1 + y*i_stride1 + x, i_stride1, pix2 + y*i_stride2 + x, i_stride2 );
            hadamard4( r );
            acc = _mm_add_pi32( acc, abs_sum4( r ) );
        }
    // The sixteen coefficients of a 4x4 block share one parity, so each block's sum is even and
    // halving the total once loses nothing against halving per block.
    return (int)( hsum32( acc ) >> 1 );
}

/* Half the sum of |8x8 coefficients| from the four 4x4 transforms (upper
 * left, upper right, lower left, lower right), the last butterfly in max form. */
/* The part of hadamard8_half from register k of the four blocks. */
inline __m64 hadamard8_term( __m64 c00, __m64 c01, __m64 c10, __m64 c11 )
{
    // The full last step would need |p+r| + |p-r|, which equals 2 * max(|p|, |r|): for p = 3 and r
    // = -5 that is 2 + 8 = 10 = 2 * 5. Taking the maximum alone yields half the sum and saves a
    // butterfly. It also limits m to 16320, so the signed madd below is still valid.
    __m64 p = _mm_add_pi16( c00, c01 ), q = _mm_sub_pi16( c00, c01 );
    __m64 r = _mm_add_pi16( c10, c11 ), s = _mm_sub_pi16( c10, c11 );
    __m64 m = _mm_add_pi16( _mm_max_pi16( abs16( p ), abs16( r ) ), _mm_max_pi16( abs16( q ), abs16( s ) ) );
    return _mm_madd_pi16( m, ones64() );
}

// Register k must mean the same frequency in all four blocks, as the last butterflies join equal
// positions. The result is still split over two 32-bit lanes.
inline __m64 hadamard8_half( const __m64 c00[4], const __m64 c01[4], const __m64 c10[4], const __m64 c11[4] )
{
    __m64 acc = zero64();
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
        acc = _mm_add_pi32( acc, hadamard8_term( c00[k], c01[k], c10[k], c11[k] ) );
    return acc;
}

// Returns the unrounded half sum, so that a caller can add several blocks before rounding.
uint32_t sa8d_8x8_half( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m64 c[4][4];
#pragma GCC unroll 4
    for( int b = 0; b < 4; b++ )
    {
        // Bit 0 of b picks the right half and bit 1 the lower half, giving the block order
        // hadamard8_half expects: b = 2 is ox = 0, oy = 4, the lower left.
        int ox = 4 * ( b & 1 ), oy = 4 * ( b >> 1 );
        load_diff4x4( c[b], pix1 + oy*i_stride1 + ox, i_stride1, pix2 + oy*i_stride2 + ox, i_stride2 );
        hadamard4( c[b] );
    }
    return hsum32( hadamard8_half( c[0], c[1], c[2], c[3] ) );
}

// The input is already half the coefficient sum, so one more rounded halving makes a quarter of
// it. A single pixel differing by 1 gives 64 coefficients of magnitude 1, a half sum of 32 and a
// result of 16.
int sa8d_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return (int)( ( sa8d_8x8_half( pix1, i_stride1, pix2, i_stride2 ) + 1 ) >> 1 );
}

// Adds to *s4 and *s8 rather than setting them, so the caller must zero both first. The four 4x4
// transforms are used twice: summed directly for *s4 and combined into the 8x8 transform for *s8.
void hadamard_ac_8x8( const pixel *pix, int i_stride, uint32_t *s4, uint32_t *s8 )
{
    __m64 c[4][4], dc = zero64(), sum4 = zero64();
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        dc = _mm_add_pi32( dc, _mm_sad_pu8( load8( pix + y*i_stride ), zero64() ) );
#pragma GCC unroll 4
    for( int b = 0; b < 4; b++ )
    {
        const pixel *p = pix + 4 * ( b >> 1 ) * i_stride + 4 * ( b & 1 );
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
            c[b][i] = widen4( p + i*i_stride );
        hadamard4( c[b] );
        sum4 = _mm_add_pi32( sum4, abs_sum4( c[b] ) );
    }
    // The DC of a 4x4 transform is the sum of its pixels, so the four DCs together equal the pixel
    // sum of the 8x8 block, which is also the 8x8 DC. One value therefore serves both
    // subtractions. A flat block of ones has d = 64 and both coefficient sums 64, leaving 0. The
    // SAD result sits in the low half of the register, so no lane folding is needed.
    uint32_t d = (uint32_t)_mm_cvtsi64_si32( dc );
    *s4 += hsum32( sum4 ) - d;
    *s8 += 2 * hsum32( hadamard8_half( c[0], c[1], c[2], c[3] ) ) - d;
}

// W and H must be multiples of 8.
template<int W, int H>
uint64_t hadamard_ac_wxh( const pixel *pix, int i_stride )
{
    uint32_t s4 = 0, s8 = 0;
    for( int y = 0; y < H; y += 8 )
        for( int x = 0; x < W; x += 8 )
            hadamard_ac_8x8( pix + y*i_stride + x, i_stride, &s4, &s8 );
    // The 4x4 total goes in the low 32 bits and the 8x8 total in the high 32. The scaling follows
    // SATD and SA8D, a half and a quarter, but is applied once to the whole block and truncates.
    // After its shift s4 is below 2^31, so the addition cannot carry into the upper half.
    return ( s4 >> 1 ) + ( (uint64_t)( s8 >> 2 ) << 32 );
}

// Packs the pixel sum into the low 32 bits and the sum of squares into the high 32. For 16x16
// these reach at most 65280 and 16646400, so neither field can spill over.
template<int W, int H>
uint64_t var_wxh( const pixel *pix, int i_stride )
{
    __m64 sum = zero64(), sqr = zero64();
    for( int y = 0; y < H; y++ )
        for( int x = 0; x < W; x += 8 )
        {
            __m64 a = load8( pix + y*i_stride + x );
            // SAD against zero is the plain sum of the eight bytes, left in the low lane; the
            // squares need widening first and use both lanes.
            sum = _mm_add_pi32( sum, _mm_sad_pu8( a, zero64() ) );
            __m64 lo = _mm_unpacklo_pi8( a, zero64() ), hi = _mm_unpackhi_pi8( a, zero64() );
            sqr = _mm_add_pi32( sqr, _mm_add_pi32( _mm_madd_pi16( lo, lo ), _mm_madd_pi16( hi, hi ) ) );
        }
    return (uint32_t)_mm_cvtsi64_si32( sum ) + ( (uint64_t)hsum32( sqr ) << 32 );
}

// The subtraction that would go below zero saturates to 0, so the OR returns the other one: 3 and
// 10 give 0 | 7 = 7. This works over the full unsigned range, where a signed difference could
// overflow.
inline __m64 absdiff_u16( __m64 a, __m64 b )
{
    return _mm_or_si64( _mm_subs_pu16( a, b ), _mm_subs_pu16( b, a ) );
}

/* As the 16-byte version: four candidates per step in saturating 16-bit
 * lanes, thresholds above 65535 by the portable routine, the tail in plain code. */
template<int N>
int ads( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
         int16_t *mvs, int i_width, int i_thresh )
{
    // Everything compared in the vector loop must fit an unsigned 16-bit lane. A negative or
    // larger enc_dc would be cut by the cast to short and match the wrong sums, so such input
    // takes the portable path as well.
    bool b_range = i_thresh <= 65535;
    for( int k = 0; k < N; k++ )
        b_range &= enc_dc[k] >= 0 && enc_dc[k] <= 65535;
    if( !b_range )
        return N == 4 ? qenc_pixel_ads4( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh )
             : N == 2 ? qenc_pixel_ads2( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh )
             :          qenc_pixel_ads1( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
    // Costs are sums of magnitudes and unsigned table values, so none can be below a threshold of
    // zero or less. This must come before the threshold is cast to 16 bits, where -1 would turn
    // into 65535.
    if( i_thresh <= 0 )
        return 0;
    // Positions in sums for each DC: N = 4 uses 0, 8, i_delta and i_delta + 8, N = 2 uses 0 and
    // i_delta, and N = 1 uses just 0. All are counted in 16-bit elements, not bytes.
    const int offs[4] = { 0, N == 4 ? 8 : i_delta, i_delta, i_delta + 8 };
    __m64 dc[4];
    for( int k = 0; k < N; k++ )
        dc[k] = _mm_set1_pi16( (short)enc_dc[k] );
    const __m64 thresh = _mm_set1_pi16( (short)i_thresh );
    // At most one entry is written per candidate, so mvs needs room for i_width entries. Positions
    // are stored as int16_t, which limits the range of i.
    int i_nmv = 0, i = 0;
    for( ; i + 4 <= i_width; i += 4 )
    {
        // The cast to pixel serves load8's signature; the eight bytes are four 16-bit sums.
        __m64 cost = absdiff_u16( load8( (const pixel *)( sums + i + offs[0] ) ), dc[0] );
        for( int k = 1; k < N; k++ )
            cost = _mm_adds_pu16( cost, absdiff_u16( load8( (const pixel *)( sums + i + offs[k] ) ), dc[k] ) );
        // Saturating adds keep the test correct: a cost clipped to 65535 is still not below any
        // threshold that reaches this loop.
        cost = _mm_adds_pu16( cost, load8( (const pixel *)( cost_mvx + i ) ) );
        // Lanes become all ones where cost >= thresh, so despite its name keep marks the rejected
        // candidates; the complement on the next line turns it round. With thresh 100 and costs
        // 99, 100, 40, 200 the differences are 1, 0, 60, 0, the mask is 1010 in binary, and m =
        // 0101 selects i and i + 2.
        __m64 keep = _mm_cmpeq_pi16( _mm_subs_pu16( thresh, cost ), zero64() );
        int m = ~_mm_movemask_pi8( _mm_packs_pi16( keep, zero64() ) ) & 0xf;
        while( m )
        {
            // Taking the lowest set bit first keeps the positions in mvs in ascending order,
            // continuing into the tail loop.
            int j = __builtin_ctz( m );
            mvs[i_nmv++] = (int16_t)( i + j );
            m &= m - 1;
        }
    }
    // The last zero to three candidates are handled singly, so the vector loads do not read past
    // i_width. The strict comparison matches the vector test: a cost equal to the threshold is
    // rejected.
    for( ; i < i_width; i++ )
    {
        int i_cost = cost_mvx[i];
        for( int k = 0; k < N; k++ )
            i_cost += abs( enc_dc[k] - sums[i + offs[k]] );
        if( i_cost < i_thresh )
            mvs[i_nmv++] = (int16_t)i;
    }
    return i_nmv;
}

/* The 1-D transform of four values, in the coefficient order of hadamard4_regs. */
void hadamard4_1d( const int x[4], int t[4] )
{
    int s01 = x[0] + x[1], d01 = x[0] - x[1], s23 = x[2] + x[3], d23 = x[2] - x[3];
    t[0] = s01 + s23;
    t[1] = s01 - s23;
    t[2] = d01 + d23;
    t[3] = d01 - d23;
}

/* Intra costs without building the predictions: the encode block is
 * transformed once and each prediction's sparse transform is subtracted.
 * After hadamard4, register k lane j holds horizontal frequency k and
 * vertical frequency j; a V prediction has only vertical frequency 0 (4 x the
 * transform of the row above), an H prediction only horizontal frequency 0
 * (4 x the transform of the left column), a DC prediction only the DC
 * (16 x dc).  cost: V, H, DC before the final halving. */
template<int W, int H>
void intra_satd_costs( const pixel *fenc, const pixel *fdec, const int dc[4][4], uint32_t cost[3] )
{
    // The arrays hold 16 neighbours, the upper limit for W and H; both must be multiples of 4.
    int top[16], left[16], ttop[16], tleft[16];
    // The neighbours are read from the decoded picture itself, one row above and one column left
    // of fdec, so those pixels must be valid before the call.
    for( int i = 0; i < W; i++ )
        top[i] = fdec[i - QENC_FDEC_STRIDE];
    for( int i = 0; i < H; i++ )
        left[i] = fdec[i*QENC_FDEC_STRIDE - 1];
    // Each group of four neighbours is transformed once here and reused by the whole column of
    // blocks below it, or, for the left side, the whole row of blocks beside it.
    for( int i = 0; i < W; i += 4 )
        hadamard4_1d( top + i, ttop + i );
    for( int i = 0; i < H; i += 4 )
        hadamard4_1d( left + i, tleft + i );
    __m64 acc_v = zero64(), acc_h = zero64(), acc_dc = zero64();
    for( int by = 0; by < H; by += 4 )
        for( int bx = 0; bx < W; bx += 4 )
        {
            __m64 z[4];
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                z[i] = widen4( fenc + (by+i)*QENC_FENC_STRIDE + bx );
            hadamard4( z );
            const int *tl = tleft + by;
            // Four left pixels of 10 give tl = 40, 0, 0, 0 and ph = 160, 0, 0, 0, the same DC as a
            // 4x4 block filled with 10.
            __m64 ph = _mm_setr_pi16( (short)( 4*tl[0] ), (short)( 4*tl[1] ), (short)( 4*tl[2] ), (short)( 4*tl[3] ) );
            // dc is indexed by block position, so each 4x4 block may have its own DC prediction.
            // The product is at most 16 * 255 = 4080 and fits the short.
            __m64 pdc = _mm_setr_pi16( (short)( 16 * dc[by/4][bx/4] ), 0, 0, 0 );
            // Subtracting H or DC leaves registers 1 to 3 untouched, so their magnitudes are
            // summed once and shared by both costs.
            __m64 rest = _mm_add_pi16( _mm_add_pi16( abs16( z[1] ), abs16( z[2] ) ), abs16( z[3] ) );
            acc_h = _mm_add_pi32( acc_h, _mm_madd_pi16( _mm_add_pi16( rest, abs16( _mm_sub_pi16( z[0], ph ) ) ), ones64() ) );
            acc_dc = _mm_add_pi32( acc_dc, _mm_madd_pi16( _mm_add_pi16( rest, abs16( _mm_sub_pi16( z[0], pdc ) ) ), ones64() ) );
            __m64 sv = zero64();
#pragma GCC unroll 4
            // V alters lane 0 of every register, so nothing can be shared and all four magnitudes
            // are taken again.
            for( int k = 0; k < 4; k++ )
                sv = _mm_add_pi16( sv, abs16( _mm_sub_pi16( z[k], _mm_setr_pi16( (short)( 4 * ttop[bx + k] ), 0, 0, 0 ) ) ) );
            acc_v = _mm_add_pi32( acc_v, _mm_madd_pi16( sv, ones64() ) );
        }
    cost[0] = hsum32( acc_v );
    cost[1] = hsum32( acc_h );
    cost[2] = hsum32( acc_dc );
}

// Uses one DC for the whole square, the rounded mean of the row above and the left column. B must
// be 16 or 4, as the rounding below covers those two sizes.
template<int B>
void intra_satd_square( const pixel *fenc, const pixel *fdec, int res[3] )
{
    int s = 0;
    for( int i = 0; i < B; i++ )
        s += fdec[i - QENC_FDEC_STRIDE] + fdec[i*QENC_FDEC_STRIDE - 1];
    int dc[4][4];
    // There are 2 * B neighbours: 32 for B = 16, hence a shift by 5, and 8 for B = 4, hence a
    // shift by 3, each with half the divisor added. For B = 4 a sum of 100 gives 104 >> 3 = 13.
    int v = B == 16 ? ( s + 16 ) >> 5 : ( s + 4 ) >> 3;
    for( auto &row : dc )
        for( int &d : row )
            d = v;
    uint32_t cost[3];
    intra_satd_costs<B, B>( fenc, fdec, dc, cost );
    // The results keep the order V, H, DC, unlike the chroma function, which swaps the first and
    // last.
    res[0] = (int)( cost[0] >> 1 );
    res[1] = (int)( cost[1] >> 1 );
    res[2] = (int)( cost[2] >> 1 );
}

} // namespace

int qenc_pixel_satd_16x16_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 );
}

// The encode block has the fixed stride QENC_FENC_STRIDE, while the candidates share i_stride.
// Scores follow the argument order, and each equals a separate SATD call; the other x3 and x4
// functions differ just in size and count.
void qenc_pixel_satd_x3_16x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                    int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_16x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                    const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_16x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_16x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_16x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_8x16_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x16_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_8x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_8x4_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_4x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_4x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_4x8_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_4x4_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_4x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_4x4_mmx2( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// The result is the packed pair built by hadamard_ac_wxh, so callers must split it into two 32-bit
// halves.
uint64_t qenc_pixel_hadamard_ac_16x16_mmx2( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_16x8_mmx2( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 8>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_8x16_mmx2( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_8x8_mmx2( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 8>( pix, i_stride );
}

// Reads all four entries of enc_dc; the ads2 and ads1 forms below read the first two and the first
// one.
int qenc_pixel_ads4_mmx2( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx, int16_t *mvs, int i_width, int i_thresh )
{
    return ads<4>( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
}
int qenc_pixel_ads2_mmx2( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx, int16_t *mvs, int i_width, int i_thresh )
{
    return ads<2>( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
}
int qenc_pixel_ads1_mmx2( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx, int16_t *mvs, int i_width, int i_thresh )
{
    return ads<1>( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
}

// Returns the packed sum and sum of squares, not a finished variance.
uint64_t qenc_pixel_var_16x16_mmx2( const pixel *pix, int i_stride ) { return var_wxh<16, 16>( pix, i_stride ); }
uint64_t qenc_pixel_var_8x8_mmx2( const pixel *pix, int i_stride ) { return var_wxh<8, 8>( pix, i_stride ); }

/* 8 bytes (4 pairs) per step; lane totals widened to 64 bits per row. */
void qenc_pixel_ssd_nv12_core_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                                    int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v )
{
    // Samples alternate u, v in memory, so the low byte of each 16-bit lane is u and the high byte
    // is v.
    const __m64 mask = _mm_set1_pi16( 0x00FF );
    uint64_t u = 0, v = 0;
    // i_width counts pairs, not bytes. Rounding down to a multiple of 4 leaves up to three pairs
    // for the plain loop: a width of 10 gives w4 = 8 and a tail of 2.
    int w4 = i_width & ~3;
    for( int y = 0; y < i_height; y++, pix1 += i_stride1, pix2 += i_stride2 )
    {
        __m64 u32 = zero64(), v32 = zero64();
        for( int x = 0; x < w4; x += 4 )
        {
            __m64 a = load8( pix1 + 2*x ), b = load8( pix2 + 2*x );
            // The absolute difference stays within a byte, so both components can be kept in one
            // register; the lost sign does not matter once squared.
            __m64 d = _mm_or_si64( _mm_subs_pu8( a, b ), _mm_subs_pu8( b, a ) );
            __m64 du = _mm_and_si64( d, mask ), dv = _mm_srli_pi16( d, 8 );
            u32 = _mm_add_pi32( u32, _mm_madd_pi16( du, du ) );
            v32 = _mm_add_pi32( v32, _mm_madd_pi16( dv, dv ) );
        }
        // A step adds at most 2 * 255 * 255 = 130050 to a lane, so a 32-bit lane is enough for a
        // row of about 132000 pairs. Emptying the lanes into 64 bits after each row keeps the
        // height from adding to that limit, and the casts make the fold itself 64-bit.
        u += (uint32_t)_mm_cvtsi64_si32( u32 ) + (uint64_t)(uint32_t)_mm_cvtsi64_si32( _mm_srli_si64( u32, 32 ) );
        v += (uint32_t)_mm_cvtsi64_si32( v32 ) + (uint64_t)(uint32_t)_mm_cvtsi64_si32( _mm_srli_si64( v32, 32 ) );
        for( int x = w4; x < i_width; x++ )
        {
            int du = pix1[2*x] - pix2[2*x], dv = pix1[2*x+1] - pix2[2*x+1];
            u += (uint64_t)( du * du );
            v += (uint64_t)( dv * dv );
        }
    }
    *ssd_u = u;
    *ssd_v = v;
}

int qenc_pixel_sa8d_8x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sa8d_8x8( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sa8d_16x16_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // The four half sums are added before the rounding shift, so the total is rounded once and can
    // differ from the sum of four separate 8x8 results.
    uint32_t s = sa8d_8x8_half( pix1, i_stride1, pix2, i_stride2 )
               + sa8d_8x8_half( pix1 + 8, i_stride1, pix2 + 8, i_stride2 )
               + sa8d_8x8_half( pix1 + 8*i_stride1, i_stride1, pix2 + 8*i_stride2, i_stride2 )
               + sa8d_8x8_half( pix1 + 8*i_stride1 + 8, i_stride1, pix2 + 8*i_stride2 + 8, i_stride2 );
    return (int)( ( s + 1 ) >> 1 );
}

/* In the transform domain as the intra SATD: the four 4x4 transforms of the
 * encode block less the sparse transforms of each prediction, combined into
 * the 8x8 transform.  The row above is edge[16..23], row y's left neighbour
 * edge[14 - y]. */
void qenc_pixel_intra_sa8d_x3_8x8_mmx2( const pixel *fenc, pixel *edge, int res[3] )
{
    // s starts at 8, half of the divisor 16, so the later shift by 4 rounds the mean of the
    // sixteen neighbours.
    int top[8], left[8], ttop[8], tleft[8], s = 8;
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
    {
        top[i] = edge[16 + i];
        left[i] = edge[14 - i];
        s += top[i] + left[i];
    }
#pragma GCC unroll 2
    for( int i = 0; i < 8; i += 4 )
    {
        hadamard4_1d( top + i, ttop + i );
        hadamard4_1d( left + i, tleft + i );
    }
    // 16 times the mean is the DC coefficient of a flat 4x4 block. With all neighbours at 10, s =
    // 168, the mean is 10 and dc16 = 160.
    int dc16 = 16 * ( s >> 4 );
    __m64 c[4][4];
#pragma GCC unroll 4
    for( int b = 0; b < 4; b++ )
    {
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
            c[b][i] = widen4( fenc + ( 4 * ( b >> 1 ) + i ) * QENC_FENC_STRIDE + 4 * ( b & 1 ) );
        hadamard4( c[b] );
    }
    /* H and DC change only register 0 of each block: the terms of registers
     * 1 to 3 are the encode block's own, shared by both. */
    __m64 shared = zero64();
    // Starts at 1 because register 0 is the one that H and DC replace; each adds its own term for
    // it later.
    for( int k = 1; k < 4; k++ )
        shared = _mm_add_pi32( shared, hadamard8_term( c[0][k], c[1][k], c[2][k], c[3][k] ) );
    /* V: coefficient 0 of every register, from the top neighbours */
    __m64 acc = zero64();
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
    {
        __m64 d[4];
#pragma GCC unroll 4
        // The upper and lower blocks on one side have the same pixels above them, so b & 1 alone
        // picks the half of ttop. The subtraction must precede the last butterfly, which takes
        // magnitudes.
        for( int b = 0; b < 4; b++ )
            d[b] = _mm_sub_pi16( c[b][k], _mm_setr_pi16( (short)( 4 * ttop[4 * ( b & 1 ) + k] ), 0, 0, 0 ) );
        acc = _mm_add_pi32( acc, hadamard8_term( d[0], d[1], d[2], d[3] ) );
    }
    // The same rounding as sa8d_8x8, so the costs agree with an SA8D against the built prediction.
    res[0] = (int)( ( hsum32( acc ) + 1 ) >> 1 );
    /* H: register 0, from the left neighbours */
    __m64 h[4];
#pragma GCC unroll 4
    for( int b = 0; b < 4; b++ )
    {
        int oy = 4 * ( b >> 1 );
        // Blocks 0 and 1 lie beside the upper four left neighbours and blocks 2 and 3 beside the
        // lower four, which oy selects.
        h[b] = _mm_sub_pi16( c[b][0], _mm_setr_pi16( (short)( 4 * tleft[oy] ), (short)( 4 * tleft[oy + 1] ),
                                                     (short)( 4 * tleft[oy + 2] ), (short)( 4 * tleft[oy + 3] ) ) );
    }
    acc = _mm_add_pi32( shared, hadamard8_term( h[0], h[1], h[2], h[3] ) );
    res[1] = (int)( ( hsum32( acc ) + 1 ) >> 1 );
    /* DC: coefficient 0 of register 0 */
    const __m64 pdc = _mm_setr_pi16( (short)dc16, 0, 0, 0 );
    acc = _mm_add_pi32( shared, hadamard8_term( _mm_sub_pi16( c[0][0], pdc ), _mm_sub_pi16( c[1][0], pdc ),
                                                _mm_sub_pi16( c[2][0], pdc ), _mm_sub_pi16( c[3][0], pdc ) ) );
    res[2] = (int)( ( hsum32( acc ) + 1 ) >> 1 );
}

// Handles two 4x4 blocks side by side. Each row of sums holds the sum of pix1, the sum of pix2,
// the squares of both added together, and the cross products; two blocks of ones give 16, 16, 32,
// 16.
void qenc_pixel_ssim_4x4x2_core_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int sums[2][4] )
{
#pragma GCC unroll 2
    for( int z = 0; z < 2; z++ )
    {
        __m64 s1 = zero64(), s2 = zero64(), ss = zero64(), s12 = zero64();
#pragma GCC unroll 4
        for( int y = 0; y < 4; y++ )
        {
            __m64 a = widen4( pix1 + y*i_stride1 + 4*z ), b = widen4( pix2 + y*i_stride2 + 4*z );
            // A lane collects four pixels, at most 1020, so 16 bits are ample; the squares and
            // products need the 32-bit lanes of madd.
            s1 = _mm_add_pi16( s1, a );
            s2 = _mm_add_pi16( s2, b );
            ss = _mm_add_pi32( ss, _mm_add_pi32( _mm_madd_pi16( a, a ), _mm_madd_pi16( b, b ) ) );
            s12 = _mm_add_pi32( s12, _mm_madd_pi16( a, b ) );
        }
        sums[z][0] = (int)hsum32( _mm_madd_pi16( s1, ones64() ) );
        sums[z][1] = (int)hsum32( _mm_madd_pi16( s2, ones64() ) );
        sums[z][2] = (int)hsum32( ss );
        sums[z][3] = (int)hsum32( s12 );
    }
}

int qenc_pixel_var2_8x8_mmx2( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int *ssd )
{
    __m64 sum = zero64(), sqr = zero64();
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
#pragma GCC unroll 2
        for( int x = 0; x < 8; x += 4 )
        {
            __m64 d = _mm_sub_pi16( widen4( pix1 + y*i_stride1 + x ), widen4( pix2 + y*i_stride2 + x ) );
            // Each lane takes sixteen signed differences, at most 4080 in magnitude, so the 16-bit
            // sum cannot overflow over the whole block.
            sum = _mm_add_pi16( sum, d );
            sqr = _mm_add_pi32( sqr, _mm_madd_pi16( d, d ) );
        }
    int i_sum = (int)hsum32( _mm_madd_pi16( sum, ones64() ) );
    int i_sqr = (int)hsum32( sqr );
    *ssd = i_sqr;
    // Subtracts the squared sum divided by the 64 pixels, which removes a constant offset. If
    // every difference is 2, i_sqr = 256, i_sum = 128 and 16384 >> 6 = 256, so the result is 0
    // while *ssd is 256. The square is at most 16320 * 16320, which fits an int.
    return i_sqr - (int)( ( (uint32_t)( i_sum * i_sum ) ) >> 6 );
}

void qenc_pixel_intra_satd_x3_16x16_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    intra_satd_square<16>( fenc, fdec, res );
}

/* Chroma: the DC of each 4x4 quarter; results in the order DC, H, V. */
void qenc_pixel_intra_satd_x3_8x8c_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    // s0 and s1 are the left and right halves of the row above, s2 and s3 the upper and lower
    // halves of the left column.
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        s0 += fdec[i - QENC_FDEC_STRIDE];
        s1 += fdec[i + 4 - QENC_FDEC_STRIDE];
        s2 += fdec[i*QENC_FDEC_STRIDE - 1];
        s3 += fdec[(i+4)*QENC_FDEC_STRIDE - 1];
    }
    int dc[4][4] = {};
    // The quarters on the diagonal average eight neighbours from both sides. The upper right uses
    // just the four pixels above it and the lower left just the four beside it: s1 = 40 gives 42
    // >> 2 = 10.
    dc[0][0] = ( s0 + s2 + 4 ) >> 3;
    dc[0][1] = ( s1 + 2 ) >> 2;
    dc[1][0] = ( s3 + 2 ) >> 2;
    dc[1][1] = ( s1 + s3 + 4 ) >> 3;
    uint32_t cost[3];
    intra_satd_costs<8, 8>( fenc, fdec, dc, cost );
    // intra_satd_costs delivers V, H, DC, so the first and last are exchanged here to produce this
    // function's order.
    res[0] = (int)( cost[2] >> 1 );
    res[1] = (int)( cost[1] >> 1 );
    res[2] = (int)( cost[0] >> 1 );
}

// With a single 4x4 block, only dc[0][0] of the table filled by intra_satd_square is read.
void qenc_pixel_intra_satd_x3_4x4_mmx2( const pixel *fenc, pixel *fdec, int res[3] )
{
    intra_satd_square<4>( fenc, fdec, res );
}
