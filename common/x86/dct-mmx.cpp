/*
 * Computes 4x4 and 8x8 integer transforms, their DC shortcuts and two coefficient reorderings in
 * 64-bit registers of four 16-bit lanes. The forward block transforms subtract fdec from fenc, run
 * a pass across the registers, transpose, run it again and store the coefficients. The inverse
 * ones run two such passes on the coefficients, then add the rounded result to fdec with clipping.
 * The core functions leave MMX state live so that larger blocks can chain them; the exported
 * functions end that state with _mm_empty before they return.
 */
#include "common/x86/dct.h"

#include <string.h>

#include <mmintrin.h>

namespace {

// Asks for the shift-only gather: the word shuffle used by the other MMX form is an MMXEXT
// instruction, which mmintrin.h does not offer.
#define Z_GATHER_MMX 1
#include "common/x86/dct-gather.h"

/* Registers hold rows of four 16-bit values. */
inline void transpose4x4( __m64 &a, __m64 &b, __m64 &c, __m64 &d )
{
    // Interleaving words, then pairs of words, turns rows into columns: t0 = a0 b0 a1 b1 and t2 =
    // c0 d0 c1 d1, so their low halves join to a0 b0 c0 d0, the first column.
    __m64 t0 = _mm_unpacklo_pi16( a, b ), t1 = _mm_unpackhi_pi16( a, b );
    __m64 t2 = _mm_unpacklo_pi16( c, d ), t3 = _mm_unpackhi_pi16( c, d );
    a = _mm_unpacklo_pi32( t0, t2 );
    b = _mm_unpackhi_pi32( t0, t2 );
    c = _mm_unpacklo_pi32( t1, t3 );
    d = _mm_unpackhi_pi32( t1, t3 );
}

/* One Hadamard pass along the registers: s01 + s23, s01 - s23, d01 - d23,
 * d01 + d23. */
inline void hadamard4( __m64 &a, __m64 &b, __m64 &c, __m64 &d )
{
    // The parameters are references, so the sums and differences are taken before any register is
    // overwritten.
    __m64 s01 = _mm_add_pi16( a, b ), d01 = _mm_sub_pi16( a, b );
    __m64 s23 = _mm_add_pi16( c, d ), d23 = _mm_sub_pi16( c, d );
    a = _mm_add_pi16( s01, s23 );
    b = _mm_sub_pi16( s01, s23 );
    c = _mm_sub_pi16( d01, d23 );
    d = _mm_add_pi16( d01, d23 );
}

/* (x + y + 1) >> 1 and (x - y + 1) >> 1 without leaving 16 bits. */
inline __m64 half_sum( __m64 x, __m64 y )
{
    const __m64 one = _mm_set1_pi16( 1 );
    // Halving first drops the low bit of x and y; the OR term puts back the rounded carry if
    // either was odd. For x = 5, y = 2 this gives 2 + 1 + 1 = 4, as (7 + 1) >> 1 does.
    return _mm_add_pi16( _mm_add_pi16( _mm_srai_pi16( x, 1 ), _mm_srai_pi16( y, 1 ) ),
                         _mm_and_si64( _mm_or_si64( x, y ), one ) );
}
inline __m64 half_diff( __m64 x, __m64 y )
{
    const __m64 one = _mm_set1_pi16( 1 );
    // A correction is due only for odd x and even y. With x = 5, y = 2 the result is 2 - 1 + 1 =
    // 2; with x = 2, y = 5 it is 1 - 2 + 0 = -1, equal to (-3 + 1) >> 1.
    return _mm_add_pi16( _mm_sub_pi16( _mm_srai_pi16( x, 1 ), _mm_srai_pi16( y, 1 ) ),
                         _mm_andnot_si64( y, _mm_and_si64( x, one ) ) );
}

// Reads sixteen coefficients as four registers. MMX loads need no alignment, so d may point at any
// coefficient.
inline void load4( const dctcoef *d, __m64 r[4] )
{
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        r[i] = *(const __m64 *)( d + 4 * i );
}


/* The 4-point integer transforms along the registers, on 16-bit lanes: the
 * portable transforms keep their rows as dctcoef, and every final sum the
 * encoder reaches fits 16 bits. */
inline void fdct4_1d( __m64 &s0, __m64 &s1, __m64 &s2, __m64 &s3 )
{
    // The rows of the matrix are 1 1 1 1, 2 1 -1 -2, 1 -1 -1 1 and 1 -2 2 -1; the factors of two
    // are made by adding a value to itself.
    __m64 a = _mm_add_pi16( s0, s3 ), b = _mm_add_pi16( s1, s2 );
    __m64 c = _mm_sub_pi16( s0, s3 ), e = _mm_sub_pi16( s1, s2 );
    s0 = _mm_add_pi16( a, b );
    s1 = _mm_add_pi16( _mm_add_pi16( c, c ), e );
    s2 = _mm_sub_pi16( a, b );
    s3 = _mm_sub_pi16( c, _mm_add_pi16( e, e ) );
}

inline void idct4_1d( __m64 &d0, __m64 &d1, __m64 &d2, __m64 &d3 )
{
    __m64 a = _mm_add_pi16( d0, d2 ), b = _mm_sub_pi16( d0, d2 );
    // The halves use an arithmetic shift and so round down: d1 = -3 contributes -2 to e. This
    // makes the transform not exactly linear, so terms can't be regrouped without changing
    // results.
    __m64 c = _mm_add_pi16( d1, _mm_srai_pi16( d3, 1 ) );
    __m64 e = _mm_sub_pi16( _mm_srai_pi16( d1, 1 ), d3 );
    d0 = _mm_add_pi16( a, c );
    d1 = _mm_add_pi16( b, e );
    d2 = _mm_sub_pi16( b, e );
    d3 = _mm_sub_pi16( a, c );
}

inline __m64 load_pixels4( const pixel *p )
{
    // Copying through an int reads exactly four bytes at any alignment. Unpacking with zero then
    // widens them as unsigned, so 255 stays 255 and does not become -1.
    int v;
    memcpy( &v, p, 4 );
    return _mm_unpacklo_pi8( _mm_cvtsi32_si64( v ), _mm_setzero_si64() );
}

// Lanes hold fenc minus fdec, in the range -255..255.
inline __m64 load_diff4( const pixel *fenc, const pixel *fdec )
{
    return _mm_sub_pi16( load_pixels4( fenc ), load_pixels4( fdec ) );
}

/* Four pixels plus residuals r >> 6, clipped to 0..255. */
inline void add_pixels4( pixel *p, __m64 r )
{
    // The rounding offset must already be in r. A pixel of 250 with r = 640 gives 250 + 10 = 260,
    // which the unsigned saturating pack below turns into 255.
    __m64 x = _mm_add_pi16( load_pixels4( p ), _mm_srai_pi16( r, 6 ) );
    int v = _mm_cvtsi64_si32( _mm_packs_pu16( x, x ) );
    memcpy( p, &v, 4 );
}

// Eight-pixel form of add_pixels4: lo belongs to p[0..3] and hi to p[4..7], and both must already
// carry the rounding offset.
inline void add_pixels8( pixel *p, __m64 lo, __m64 hi )
{
    const __m64 z = _mm_setzero_si64();
    __m64 x;
    memcpy( &x, p, 8 );
    __m64 l = _mm_add_pi16( _mm_unpacklo_pi8( x, z ), _mm_srai_pi16( lo, 6 ) );
    __m64 h = _mm_add_pi16( _mm_unpackhi_pi8( x, z ), _mm_srai_pi16( hi, 6 ) );
    x = _mm_packs_pu16( l, h );
    memcpy( p, &x, 8 );
}

// The block is transposed once and not turned back, so a coefficient lands at dct[4 * u + v], u
// being the horizontal and v the vertical frequency. add4x4_core and the scan tables rely on this
// layout.
void sub4x4_core( dctcoef dct[16], const pixel *fenc, const pixel *fdec )
{
    __m64 r[4];
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        r[y] = load_diff4( fenc + y * QENC_FENC_STRIDE, fdec + y * QENC_FDEC_STRIDE );
    fdct4_1d( r[0], r[1], r[2], r[3] );     /* over y: lanes x, registers v */
    transpose4x4( r[0], r[1], r[2], r[3] ); /* registers x, lanes v */
    fdct4_1d( r[0], r[1], r[2], r[3] );     /* registers u, lanes v */
#pragma GCC unroll 4
    for( int u = 0; u < 4; u++ )
        *(__m64 *)( dct + 4 * u ) = r[u];
}

// Sub-blocks go in the order top left, top right, bottom left, bottom right; add8x8_core must use
// the same order.
void sub8x8_core( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub4x4_core( dct[0], fenc, fdec );
    sub4x4_core( dct[1], fenc + 4, fdec + 4 );
    sub4x4_core( dct[2], fenc + 4 * QENC_FENC_STRIDE, fdec + 4 * QENC_FDEC_STRIDE );
    sub4x4_core( dct[3], fenc + 4 * QENC_FENC_STRIDE + 4, fdec + 4 * QENC_FDEC_STRIDE + 4 );
}

void add4x4_core( pixel *fdec, const dctcoef dct[16] )
{
    __m64 r[4];
    load4( dct, r );
    idct4_1d( r[0], r[1], r[2], r[3] );     /* registers x, lanes v */
    transpose4x4( r[0], r[1], r[2], r[3] ); /* registers v, lanes x */
    idct4_1d( r[0], r[1], r[2], r[3] );     /* registers y */
    // Rounding is added after the second pass, to registers and not to dct, so the caller's
    // coefficients stay unchanged.
    const __m64 round = _mm_set1_pi16( 32 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        add_pixels4( fdec + y * QENC_FDEC_STRIDE, _mm_add_pi16( r[y], round ) );
}

void add8x8_core( pixel *fdec, dctcoef dct[4][16] )
{
    add4x4_core( fdec, dct[0] );
    add4x4_core( fdec + 4, dct[1] );
    add4x4_core( fdec + 4 * QENC_FDEC_STRIDE, dct[2] );
    add4x4_core( fdec + 4 * QENC_FDEC_STRIDE + 4, dct[3] );
}

/* (dc + 32) >> 6 of four DC values, without leaving 16 bits, as bytes of
 * the positive and of the negative parts, each repeated over 4 pixels:
 * blocks 0 and 1 in lo, 2 and 3 in hi. */
void dc_bytes( const dctcoef *dc, __m64 &pos_lo, __m64 &neg_lo, __m64 &pos_hi, __m64 &neg_hi )
{
    __m64 d = *(const __m64 *)dc;
    // (dc + 32) could overflow at the top of the range, so both terms are halved first. The bit
    // lost does not matter: dc = 100 gives (50 + 16) >> 5 = 2, the same as 132 >> 6, and dc =
    // 32767 gives 512.
    d = _mm_srai_pi16( _mm_add_pi16( _mm_srai_pi16( d, 1 ), _mm_set1_pi16( 16 ) ), 5 );
    __m64 p = _mm_packs_pu16( d, d );
    // The unsigned pack clips negative values to zero, so at least one of p and m is zero for a
    // block: d = -3 leaves 0 in p and 3 in m.
    __m64 m = _mm_packs_pu16( _mm_sub_pi16( _mm_setzero_si64(), d ), _mm_setzero_si64() );
    p = _mm_unpacklo_pi8( p, p ); /* b0 b0 b1 b1 b2 b2 b3 b3 */
    m = _mm_unpacklo_pi8( m, m );
    pos_lo = _mm_unpacklo_pi16( p, p );
    pos_hi = _mm_unpackhi_pi16( p, p );
    neg_lo = _mm_unpacklo_pi16( m, m );
    neg_hi = _mm_unpackhi_pi16( m, m );
}

inline void add_dc_row8( pixel *p, __m64 pos, __m64 neg )
{
    __m64 x;
    memcpy( &x, p, 8 );
    // As pos or neg is zero for a given pixel, saturation in the addition can't distort the
    // subtraction. A pixel of 2 with neg = 3 ends at 0.
    x = _mm_subs_pu8( _mm_adds_pu8( x, pos ), neg );
    memcpy( p, &x, 8 );
}

/* The 8-point steps over eight registers of four lanes. */
inline void fdct8_1d( __m64 s[8] )
{
    // The sums of mirrored inputs feed the even outputs and their differences the odd ones. Eight
    // inputs of 1 give s07 = s16 = s25 = s34 = 2, a0 = a1 = 4, hence s[0] = 8 and zero elsewhere.
    __m64 s07 = _mm_add_pi16( s[0], s[7] ), s16 = _mm_add_pi16( s[1], s[6] );
    __m64 s25 = _mm_add_pi16( s[2], s[5] ), s34 = _mm_add_pi16( s[3], s[4] );
    __m64 a0 = _mm_add_pi16( s07, s34 ), a1 = _mm_add_pi16( s16, s25 );
    __m64 a2 = _mm_sub_pi16( s07, s34 ), a3 = _mm_sub_pi16( s16, s25 );
    __m64 d07 = _mm_sub_pi16( s[0], s[7] ), d16 = _mm_sub_pi16( s[1], s[6] );
    __m64 d25 = _mm_sub_pi16( s[2], s[5] ), d34 = _mm_sub_pi16( s[3], s[4] );
    // The factor 1.5 is formed as d + (d >> 1), rounding down: d07 = 3 counts as 4.
    __m64 a4 = _mm_add_pi16( _mm_add_pi16( d16, d25 ), _mm_add_pi16( d07, _mm_srai_pi16( d07, 1 ) ) );
    __m64 a5 = _mm_sub_pi16( _mm_sub_pi16( d07, d34 ), _mm_add_pi16( d25, _mm_srai_pi16( d25, 1 ) ) );
    __m64 a6 = _mm_sub_pi16( _mm_add_pi16( d07, d34 ), _mm_add_pi16( d16, _mm_srai_pi16( d16, 1 ) ) );
    __m64 a7 = _mm_add_pi16( _mm_sub_pi16( d16, d25 ), _mm_add_pi16( d34, _mm_srai_pi16( d34, 1 ) ) );
    s[0] = _mm_add_pi16( a0, a1 );
    s[1] = _mm_add_pi16( a4, _mm_srai_pi16( a7, 2 ) );
    s[2] = _mm_add_pi16( a2, _mm_srai_pi16( a3, 1 ) );
    s[3] = _mm_add_pi16( a5, _mm_srai_pi16( a6, 2 ) );
    s[4] = _mm_sub_pi16( a0, a1 );
    s[5] = _mm_sub_pi16( a6, _mm_srai_pi16( a5, 2 ) );
    s[6] = _mm_sub_pi16( _mm_srai_pi16( a2, 1 ), a3 );
    s[7] = _mm_sub_pi16( _mm_srai_pi16( a4, 2 ), a7 );
}

inline void idct8_1d( __m64 d[8] )
{
    // b0, b2, b4 and b6 come from the even coefficients, b1, b3, b5 and b7 from the odd ones.
    // Outputs i and 7 - i are the sum and the difference of one such pair.
    __m64 a0 = _mm_add_pi16( d[0], d[4] ), a2 = _mm_sub_pi16( d[0], d[4] );
    __m64 a4 = _mm_sub_pi16( _mm_srai_pi16( d[2], 1 ), d[6] );
    __m64 a6 = _mm_add_pi16( d[2], _mm_srai_pi16( d[6], 1 ) );
    __m64 b0 = _mm_add_pi16( a0, a6 ), b2 = _mm_add_pi16( a2, a4 );
    __m64 b4 = _mm_sub_pi16( a2, a4 ), b6 = _mm_sub_pi16( a0, a6 );
    __m64 a1 = _mm_sub_pi16( _mm_sub_pi16( _mm_sub_pi16( d[5], d[3] ), d[7] ), _mm_srai_pi16( d[7], 1 ) );
    __m64 a3 = _mm_sub_pi16( _mm_sub_pi16( _mm_add_pi16( d[1], d[7] ), d[3] ), _mm_srai_pi16( d[3], 1 ) );
    __m64 a5 = _mm_sub_pi16( _mm_add_pi16( _mm_add_pi16( d[5], d[7] ), _mm_srai_pi16( d[5], 1 ) ), d[1] );
    __m64 a7 = _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( d[3], d[5] ), d[1] ), _mm_srai_pi16( d[1], 1 ) );
    __m64 b1 = _mm_add_pi16( a1, _mm_srai_pi16( a7, 2 ) );
    __m64 b7 = _mm_sub_pi16( a7, _mm_srai_pi16( a1, 2 ) );
    __m64 b3 = _mm_add_pi16( a3, _mm_srai_pi16( a5, 2 ) );
    __m64 b5 = _mm_sub_pi16( _mm_srai_pi16( a3, 2 ), a5 );
    d[0] = _mm_add_pi16( b0, b7 );
    d[1] = _mm_add_pi16( b2, b5 );
    d[2] = _mm_add_pi16( b4, b3 );
    d[3] = _mm_add_pi16( b6, b1 );
    d[4] = _mm_sub_pi16( b6, b1 );
    d[5] = _mm_sub_pi16( b4, b3 );
    d[6] = _mm_sub_pi16( b2, b5 );
    d[7] = _mm_sub_pi16( b0, b7 );
}

/* An 8x8 block as eight rows split into a left (lo) and a right (hi) half,
 * transposed by its four 4x4 quarters: afterwards register i of lo holds
 * lanes 0-3 of the former column i, and hi lanes 4-7. */
inline void transpose8x8( __m64 lo[8], __m64 hi[8] )
{
    __m64 a[8], b[8];
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
    {
        a[i] = lo[i];
        b[i] = hi[i];
    }
    transpose4x4( a[0], a[1], a[2], a[3] ); /* rows 0-3, columns 0-3 */
    transpose4x4( a[4], a[5], a[6], a[7] ); /* rows 4-7, columns 0-3 */
    transpose4x4( b[0], b[1], b[2], b[3] ); /* rows 0-3, columns 4-7 */
    transpose4x4( b[4], b[5], b[6], b[7] ); /* rows 4-7, columns 4-7 */
#pragma GCC unroll 4
    // The off-diagonal quarters change places: hi[0..3] takes the left half of rows 4-7 and
    // lo[4..7] the right half of rows 0-3. Working from the copies a and b keeps either from being
    // overwritten before it is read.
    for( int i = 0; i < 4; i++ )
    {
        lo[i] = a[i];
        hi[i] = a[4 + i];
        lo[4 + i] = b[i];
        hi[4 + i] = b[4 + i];
    }
}

// Coefficients are stored at dct[8 * u + v], transposed in the same way as in sub4x4_core. The
// left and right halves go through each pass separately, and only the transpose moves data between
// them.
void sub8x8_dct8_core( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    __m64 lo[8], hi[8];
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
    {
        lo[y] = load_diff4( fenc + y * QENC_FENC_STRIDE, fdec + y * QENC_FDEC_STRIDE );
        hi[y] = load_diff4( fenc + y * QENC_FENC_STRIDE + 4, fdec + y * QENC_FDEC_STRIDE + 4 );
    }
    fdct8_1d( lo );          /* over y: registers v, lanes x */
    fdct8_1d( hi );
    transpose8x8( lo, hi );  /* registers x, lanes v */
    fdct8_1d( lo );          /* registers u, lanes v */
    fdct8_1d( hi );
#pragma GCC unroll 8
    for( int u = 0; u < 8; u++ )
    {
        *(__m64 *)( dct + 8 * u ) = lo[u];
        *(__m64 *)( dct + 8 * u + 4 ) = hi[u];
    }
}

/* The coefficient array is working storage, as for the portable routine:
 * the first pass goes back into it. */
void add8x8_idct8_core( pixel *fdec, dctcoef dct[64] )
{
    // The DC term reaches all 64 outputs with factor one and no shift, so adding 32 here rounds
    // every pixel at once. A lone DC of 64 becomes 96, and 96 >> 6 adds 1 to each pixel.
    dct[0] = (dctcoef)( dct[0] + 32 );
    __m64 lo[8], hi[8];
#pragma GCC unroll 8
    for( int u = 0; u < 8; u++ )
    {
        lo[u] = *(const __m64 *)( dct + 8 * u );
        hi[u] = *(const __m64 *)( dct + 8 * u + 4 );
    }
    idct8_1d( lo );          /* registers x, lanes v */
    idct8_1d( hi );
#pragma GCC unroll 8
    for( int x = 0; x < 8; x++ )
    {
        *(__m64 *)( dct + 8 * x ) = lo[x];
        *(__m64 *)( dct + 8 * x + 4 ) = hi[x];
    }
    transpose8x8( lo, hi );  /* registers v, lanes x */
    idct8_1d( lo );          /* registers y */
    idct8_1d( hi );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        add_pixels8( fdec + y * QENC_FDEC_STRIDE, lo[y], hi[y] );
}

} // namespace

/* The input is raster order (row j at d[4j]); the first pass runs along each
 * row, the result is stored transposed.  The final sums of the forward one
 * may pass 16 bits (DC values up to 16 * 255 each): it halves while adding. */
void qenc_dct4x4dc_mmx( dctcoef d[16] )
{
    __m64 r[4];
    load4( d, r );
    transpose4x4( r[0], r[1], r[2], r[3] ); /* registers: column index within the rows */
    hadamard4( r[0], r[1], r[2], r[3] );    /* registers a, lanes j */
    transpose4x4( r[0], r[1], r[2], r[3] ); /* registers j, lanes a */
    // The second pass is written out instead of calling hadamard4 because its last sums need
    // halving. With sixteen inputs of 4080, s01 and s23 are 32640 and still fit, but their sum of
    // 65280 does not; half_sum returns 32640.
    __m64 s01 = _mm_add_pi16( r[0], r[1] ), d01 = _mm_sub_pi16( r[0], r[1] );
    __m64 s23 = _mm_add_pi16( r[2], r[3] ), d23 = _mm_sub_pi16( r[2], r[3] );
    __m64 o0 = half_sum( s01, s23 ), o1 = half_diff( s01, s23 );
    __m64 o2 = half_diff( d01, d23 ), o3 = half_sum( d01, d23 );
    /* o_b lanes a -> out[4a + b] */
    transpose4x4( o0, o1, o2, o3 );
    *(__m64 *)( d + 0 ) = o0;
    *(__m64 *)( d + 4 ) = o1;
    *(__m64 *)( d + 8 ) = o2;
    *(__m64 *)( d + 12 ) = o3;
    _mm_empty();
}

// Unlike the forward version this does not halve, and its 16-bit sums wrap, so the caller must
// keep the results in range.
void qenc_idct4x4dc_mmx( dctcoef d[16] )
{
    __m64 r[4];
    load4( d, r );
    transpose4x4( r[0], r[1], r[2], r[3] );
    hadamard4( r[0], r[1], r[2], r[3] );
    transpose4x4( r[0], r[1], r[2], r[3] );
    hadamard4( r[0], r[1], r[2], r[3] );    /* registers b, lanes a */
    transpose4x4( r[0], r[1], r[2], r[3] );
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        *(__m64 *)( d + 4 * i ) = r[i];
    _mm_empty();
}

void qenc_zigzag_scan_4x4_frame_mmx( dctcoef *level, const dctcoef *dct )
{
    __m64 in[4], out[4];
    load4( dct, in );
    // The first group needs source positions 0, 4, 1, 2: lane 0 of in[0], lanes 1 and 2 of in[0]
    // moved up one lane, and lane 0 of in[1] moved up one, each masked and then ORed.
    z_shift_gather<z_scan4_frame, 16>( out, in );
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
        *(__m64 *)( level + 4 * i ) = out[i];
    _mm_empty();
}

/* dst[16 i + j] = src[i + 4 j]: the groups of four levels, taken four at a
 * time, transposed. */
void qenc_zigzag_interleave_8x8_cavlc_mmx( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    // any[i] gathers the OR of the sixteen levels written to output block i, for the flags at the
    // end.
    __m64 any[4] = { _mm_setzero_si64(), _mm_setzero_si64(), _mm_setzero_si64(), _mm_setzero_si64() };
#pragma GCC unroll 4
    for( int a = 0; a < 4; a++ )
    {
        __m64 r[4];
        load4( src + 16 * a, r );
        // Before the transpose, lane i of r[j] is src[16 * a + 4 * j + i]; afterwards register i
        // holds four successive levels of block i. For example src[22] has a = 1, j = 1, i = 2 and
        // goes to dst[37].
        transpose4x4( r[0], r[1], r[2], r[3] );
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            *(__m64 *)( dst + 16 * i + 4 * a ) = r[i];
            any[i] = _mm_or_si64( any[i], r[i] );
        }
    }
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        // The upper half is folded down because the move to an int sees just the low 32 bits.
        __m64 o = _mm_or_si64( any[i], _mm_srli_si64( any[i], 32 ) );
        // Flags are 0 or 1, not counts, and go to nnz[0], nnz[1], nnz[8] and nnz[9]: a 2x2 square
        // in a map with eight entries per row.
        nnz[( i & 1 ) + 8 * ( i >> 1 )] = _mm_cvtsi64_si32( o ) != 0;
    }
    _mm_empty();
}

void qenc_sub4x4_dct_mmx( dctcoef dct[16], const pixel *fenc, const pixel *fdec )
{
    sub4x4_core( dct, fenc, fdec );
    _mm_empty();
}

void qenc_add4x4_idct_mmx( pixel *fdec, dctcoef dct[16] )
{
    add4x4_core( fdec, dct );
    _mm_empty();
}

void qenc_sub8x8_dct_mmx( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_core( dct, fenc, fdec );
    _mm_empty();
}

void qenc_add8x8_idct_mmx( pixel *fdec, dctcoef dct[4][16] )
{
    add8x8_core( fdec, dct );
    _mm_empty();
}

// Blocks are numbered quadrant by quadrant, four to each, and not in raster order: dct[5] is the
// block at x = 12, y = 0 and dct[10] the one at x = 0, y = 12.
void qenc_sub16x16_dct_mmx( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_core( &dct[0], fenc, fdec );
    sub8x8_core( &dct[4], fenc + 8, fdec + 8 );
    sub8x8_core( &dct[8], fenc + 8 * QENC_FENC_STRIDE, fdec + 8 * QENC_FDEC_STRIDE );
    sub8x8_core( &dct[12], fenc + 8 * QENC_FENC_STRIDE + 8, fdec + 8 * QENC_FDEC_STRIDE + 8 );
    _mm_empty();
}

// Expects the block numbering of qenc_sub16x16_dct_mmx. The quadrants don't overlap, so their
// order has no effect on the pixels.
void qenc_add16x16_idct_mmx( pixel *fdec, dctcoef dct[16][16] )
{
    add8x8_core( fdec, &dct[0] );
    add8x8_core( fdec + 8, &dct[4] );
    add8x8_core( fdec + 8 * QENC_FDEC_STRIDE, &dct[8] );
    add8x8_core( fdec + 8 * QENC_FDEC_STRIDE + 8, &dct[12] );
    _mm_empty();
}

/* The four 4x4 sums of an 8x8 difference block, then their 2x2 transform. */
void qenc_sub8x8_dct_dc_mmx( dctcoef dct[4], const pixel *fenc, const pixel *fdec )
{
    const __m64 one = _mm_set1_pi16( 1 );
    int s[4];
#pragma GCC unroll 4
    for( int b = 0; b < 4; b++ )
    {
        // Bit 0 of b selects the column of the 4x4 block and bit 1 its row.
        const pixel *e = fenc + ( b >> 1 ) * 4 * QENC_FENC_STRIDE + ( b & 1 ) * 4;
        const pixel *d = fdec + ( b >> 1 ) * 4 * QENC_FDEC_STRIDE + ( b & 1 ) * 4;
        __m64 acc = _mm_setzero_si64();
#pragma GCC unroll 4
        for( int y = 0; y < 4; y++ )
            acc = _mm_add_pi16( acc, load_diff4( e + y * QENC_FENC_STRIDE, d + y * QENC_FDEC_STRIDE ) );
        acc = _mm_madd_pi16( acc, one ); /* |sum| <= 4080: exact */
        s[b] = _mm_cvtsi64_si32( acc ) + _mm_cvtsi64_si32( _mm_srli_si64( acc, 32 ) );
    }
    _mm_empty();
    // dct[1] is top minus bottom and dct[2] left minus right, the transposed order used for the
    // other coefficients. If all differences are 1, each s is 16, so dct[0] = 64 and the rest are
    // 0. The largest magnitude, 4 * 4080 = 16320, fits a dctcoef.
    dct[0] = (dctcoef)( ( s[0] + s[1] ) + ( s[2] + s[3] ) );
    dct[1] = (dctcoef)( ( s[0] + s[1] ) - ( s[2] + s[3] ) );
    dct[2] = (dctcoef)( ( s[0] - s[1] ) + ( s[2] - s[3] ) );
    dct[3] = (dctcoef)( ( s[0] - s[1] ) - ( s[2] - s[3] ) );
}

// The inputs are per-block DC values in raster order, with any 2x2 transform already undone:
// dct[0] and dct[1] cover the upper four rows, dct[2] and dct[3] the lower four.
void qenc_add8x8_idct_dc_mmx( pixel *fdec, dctcoef dct[4] )
{
    __m64 pl, nl, ph, nh;
    dc_bytes( dct, pl, nl, ph, nh );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        add_dc_row8( fdec + y * QENC_FDEC_STRIDE, pl, nl );
        add_dc_row8( fdec + ( y + 4 ) * QENC_FDEC_STRIDE, ph, nh );
    }
    _mm_empty();
}

void qenc_add16x16_idct_dc_mmx( pixel *fdec, dctcoef dct[16] )
{
#pragma GCC unroll 4
    for( int r = 0; r < 4; r++ )
    {
        __m64 pl, nl, ph, nh;
        // These DC values are in raster order, so dct[4] belongs to the block at x = 0, y = 4,
        // whereas block 4 of qenc_add16x16_idct_mmx starts at x = 8, y = 0.
        dc_bytes( dct + 4 * r, pl, nl, ph, nh );
#pragma GCC unroll 4
        for( int y = 0; y < 4; y++ )
        {
            pixel *p = fdec + ( 4 * r + y ) * QENC_FDEC_STRIDE;
            add_dc_row8( p, pl, nl );
            add_dc_row8( p + 8, ph, nh );
        }
    }
    _mm_empty();
}

void qenc_sub8x8_dct8_mmx( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8_core( dct, fenc, fdec );
    _mm_empty();
}

// On return dct holds first-pass values, so it can't be used again as coefficients.
void qenc_add8x8_idct8_mmx( pixel *fdec, dctcoef dct[64] )
{
    add8x8_idct8_core( fdec, dct );
    _mm_empty();
}

void qenc_sub16x16_dct8_mmx( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8_core( dct[0], fenc, fdec );
    sub8x8_dct8_core( dct[1], fenc + 8, fdec + 8 );
    sub8x8_dct8_core( dct[2], fenc + 8 * QENC_FENC_STRIDE, fdec + 8 * QENC_FDEC_STRIDE );
    sub8x8_dct8_core( dct[3], fenc + 8 * QENC_FENC_STRIDE + 8, fdec + 8 * QENC_FDEC_STRIDE + 8 );
    _mm_empty();
}

// All four coefficient blocks are overwritten, as each passes through add8x8_idct8_core.
void qenc_add16x16_idct8_mmx( pixel *fdec, dctcoef dct[4][64] )
{
    add8x8_idct8_core( fdec, dct[0] );
    add8x8_idct8_core( fdec + 8, dct[1] );
    add8x8_idct8_core( fdec + 8 * QENC_FDEC_STRIDE, dct[2] );
    add8x8_idct8_core( fdec + 8 * QENC_FDEC_STRIDE + 8, dct[3] );
    _mm_empty();
}
