/* The integer transforms on 128-bit vectors, included inside an anonymous
 * namespace by each level's file, which compiles them with its own flags.
 *
 * 16-bit lanes throughout: the portable transforms keep their intermediate
 * rows as dctcoef, and every final sum the encoder reaches fits 16 bits. */

#include "common/x86/transpose-sse.h"

/* Returns fenc minus fdec for 8 pixels as signed 16-bit lanes, each within -255..255. Widening
   before the subtraction keeps the sign: 10 - 200 gives -190, which byte arithmetic would lose.
   The 8-byte loads have no alignment demand, so the right half of a 16-pixel row can be passed as
   it is. */
inline __m128i d_load_diff8( const pixel *fenc, const pixel *fdec )
{
    const __m128i z = _mm_setzero_si128();
    __m128i a = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)fenc ), z );
    __m128i b = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)fdec ), z );
    return _mm_sub_epi16( a, b );
}

/* Transposes the 4x4 blocks held in the two halves of four registers. */
inline void d_transpose4x4x2( __m128i &a, __m128i &b, __m128i &c, __m128i &d )
{
    /* Lanes 0-3 belong to the left block and lanes 4-7 to the right one, so the low unpacks here
       work on one block and the high unpacks on the other. t0 is a0 b0 a1 b1 a2 b2 a3 b3, and u0
       becomes a0 b0 c0 d0 a1 b1 c1 d1: columns 0 and 1 of the left block. */
    __m128i t0 = _mm_unpacklo_epi16( a, b ), t1 = _mm_unpacklo_epi16( c, d );
    __m128i t2 = _mm_unpackhi_epi16( a, b ), t3 = _mm_unpackhi_epi16( c, d );
    __m128i u0 = _mm_unpacklo_epi32( t0, t1 ), u1 = _mm_unpackhi_epi32( t0, t1 );
    __m128i u2 = _mm_unpacklo_epi32( t2, t3 ), u3 = _mm_unpackhi_epi32( t2, t3 );
    /* Joins the same column of both blocks in one register. Each block keeps its own half, so the
       next 1-D pass again handles both at once. */
    a = _mm_unpacklo_epi64( u0, u2 );
    b = _mm_unpackhi_epi64( u0, u2 );
    c = _mm_unpacklo_epi64( u1, u3 );
    d = _mm_unpackhi_epi64( u1, u3 );
}


/* One forward 4-point butterfly per lane, in place; doubling is done by adding a value to itself.
   Inputs 1, 2, 3, 4 give a = b = 5, c = -3, e = -1 and so outputs 10, -7, 0, -1. A pass grows the
   largest input at most sixfold, so two passes over differences reach at most 36 * 255 = 9180,
   well inside 16 bits. */
inline void d_fdct4_1d( __m128i &s0, __m128i &s1, __m128i &s2, __m128i &s3 )
{
    __m128i a = _mm_add_epi16( s0, s3 ), b = _mm_add_epi16( s1, s2 );
    __m128i c = _mm_sub_epi16( s0, s3 ), e = _mm_sub_epi16( s1, s2 );
    s0 = _mm_add_epi16( a, b );
    s1 = _mm_add_epi16( _mm_add_epi16( c, c ), e );
    s2 = _mm_sub_epi16( a, b );
    s3 = _mm_sub_epi16( c, _mm_add_epi16( e, e ) );
}

/* One inverse 4-point butterfly per lane, in place. The halvings are arithmetic shifts that round
   down (-1 >> 1 stays -1), so the result depends on which dimension goes first, and callers must
   keep the pass over u ahead of the pass over v. A lone d0 = 64 gives 64 in all four outputs. */
inline void d_idct4_1d( __m128i &d0, __m128i &d1, __m128i &d2, __m128i &d3 )
{
    __m128i a = _mm_add_epi16( d0, d2 ), b = _mm_sub_epi16( d0, d2 );
    __m128i c = _mm_add_epi16( d1, _mm_srai_epi16( d3, 1 ) );
    __m128i e = _mm_sub_epi16( _mm_srai_epi16( d1, 1 ), d3 );
    d0 = _mm_add_epi16( a, c );
    d1 = _mm_add_epi16( b, e );
    d2 = _mm_sub_epi16( b, e );
    d3 = _mm_sub_epi16( a, c );
}

/* Two horizontally adjacent 4x4 blocks from rows of 8 differences. */
inline void d_sub8x4_dct( dctcoef *dct0, dctcoef *dct1, const pixel *fenc, const pixel *fdec )
{
    __m128i r0 = d_load_diff8( fenc + 0 * QENC_FENC_STRIDE, fdec + 0 * QENC_FDEC_STRIDE );
    __m128i r1 = d_load_diff8( fenc + 1 * QENC_FENC_STRIDE, fdec + 1 * QENC_FDEC_STRIDE );
    __m128i r2 = d_load_diff8( fenc + 2 * QENC_FENC_STRIDE, fdec + 2 * QENC_FDEC_STRIDE );
    __m128i r3 = d_load_diff8( fenc + 3 * QENC_FENC_STRIDE, fdec + 3 * QENC_FDEC_STRIDE );
    /* no rounding in the forward 4x4: the pass order does not matter */
    d_fdct4_1d( r0, r1, r2, r3 );      /* over y: lanes x, registers v */
    d_transpose4x4x2( r0, r1, r2, r3 ); /* registers x, lanes v */
    d_fdct4_1d( r0, r1, r2, r3 );      /* registers u, lanes v */
    /* Coefficients are stored as dct[4 * u + v] with u the horizontal frequency, so index 1 is a
       vertical one. The low halves carry the left block and the high halves the right. These are
       aligned stores: both arrays must start on a 16-byte boundary. */
    _mm_store_si128( (__m128i *)dct0, _mm_unpacklo_epi64( r0, r1 ) );
    _mm_store_si128( (__m128i *)( dct0 + 8 ), _mm_unpacklo_epi64( r2, r3 ) );
    /* A null dct1 drops the right block's result; its four pixel columns are still read and
       transformed. */
    if( dct1 )
    {
        _mm_store_si128( (__m128i *)dct1, _mm_unpackhi_epi64( r0, r1 ) );
        _mm_store_si128( (__m128i *)( dct1 + 8 ), _mm_unpackhi_epi64( r2, r3 ) );
    }
}

/* The single-block form of d_sub8x4_dct, with the same passes and output layout. It is marked
   maybe_unused, like the other entry points here, because an including file wraps just some of
   them. */
[[maybe_unused]] void sub4x4_dct( dctcoef dct[16], const pixel *fenc, const pixel *fdec )
{
    const __m128i z = _mm_setzero_si128();
    __m128i r[4];
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        int a, b;
        /* Copying exactly 4 bytes avoids touching pixels to the right of the block and makes no
           assumption about alignment. */
        memcpy( &a, fenc + y * QENC_FENC_STRIDE, 4 );
        memcpy( &b, fdec + y * QENC_FDEC_STRIDE, 4 );
        /* The upper four lanes are 0 - 0 and stay zero through both passes, so the shared
           two-block transpose can be used and its high halves ignored. */
        r[y] = _mm_sub_epi16( _mm_unpacklo_epi8( _mm_cvtsi32_si128( a ), z ),
                              _mm_unpacklo_epi8( _mm_cvtsi32_si128( b ), z ) );
    }
    d_fdct4_1d( r[0], r[1], r[2], r[3] );
    d_transpose4x4x2( r[0], r[1], r[2], r[3] );
    d_fdct4_1d( r[0], r[1], r[2], r[3] );
    _mm_store_si128( (__m128i *)dct, _mm_unpacklo_epi64( r[0], r[1] ) );
    _mm_store_si128( (__m128i *)( dct + 8 ), _mm_unpacklo_epi64( r[2], r[3] ) );
}

/* Blocks 0 and 1 are the top pair, 2 and 3 the bottom pair, left before right. */
[[maybe_unused]] void sub8x8_dct( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    d_sub8x4_dct( dct[0], dct[1], fenc, fdec );
    d_sub8x4_dct( dct[2], dct[3], fenc + 4 * QENC_FENC_STRIDE, fdec + 4 * QENC_FDEC_STRIDE );
}

/* The 16 blocks are grouped by 8x8 quadrant, not in plain raster order: dct[2] starts at row 4,
   column 0, while dct[4] starts at row 0, column 8. add16x16_idct expects the same grouping. */
[[maybe_unused]] void sub16x16_dct( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct( &dct[0], fenc, fdec );
    sub8x8_dct( &dct[4], fenc + 8, fdec + 8 );
    sub8x8_dct( &dct[8], fenc + 8 * QENC_FENC_STRIDE, fdec + 8 * QENC_FDEC_STRIDE );
    sub8x8_dct( &dct[12], fenc + 8 * QENC_FENC_STRIDE + 8, fdec + 8 * QENC_FDEC_STRIDE + 8 );
}

/* Adds rows of 8 residuals (before the >> 6) to the reconstruction. */
inline void d_add_row8( pixel *p, __m128i r )
{
    const __m128i z = _mm_setzero_si128();
    __m128i x = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)p ), z );
    /* The shift rounds down, so the rounding term of 32 must already be in r. d_add8x4_idct adds
       it to each row, add8x8_idct8 to the DC coefficient. */
    x = _mm_add_epi16( x, _mm_srai_epi16( r, 6 ) );
    /* The unsigned pack does the clipping to 0..255: pixel 250 with a residual of 640 gives 250 +
       10 = 260 and is stored as 255. */
    _mm_storel_epi64( (__m128i *)p, _mm_packus_epi16( x, x ) );
}

/* Two 4x4 blocks side by side: the pass over u runs along the registers as
 * loaded (lanes v), the pass over v after a transpose (lanes x). */
inline void d_add8x4_idct( pixel *fdec, const dctcoef *dct0, const dctcoef *dct1 )
{
    __m128i r[4];
#pragma GCC unroll 4
    /* Puts coefficients 4u..4u+3 of the left block in the low half and those of the right block in
       the high half, the arrangement d_transpose4x4x2 works on. */
    for( int u = 0; u < 4; u++ )
        r[u] = _mm_unpacklo_epi64( _mm_loadl_epi64( (const __m128i *)( dct0 + 4 * u ) ),
                                   _mm_loadl_epi64( (const __m128i *)( dct1 + 4 * u ) ) );
    d_idct4_1d( r[0], r[1], r[2], r[3] );      /* registers x, lanes v */
    d_transpose4x4x2( r[0], r[1], r[2], r[3] ); /* registers v, lanes x */
    d_idct4_1d( r[0], r[1], r[2], r[3] );      /* registers y */
    /* Half of 64, which turns the downward shift in d_add_row8 into rounding to nearest: 95
       becomes 127 >> 6 = 1, and 96 becomes 128 >> 6 = 2. */
    const __m128i round = _mm_set1_epi16( 32 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        d_add_row8( fdec + y * QENC_FDEC_STRIDE, _mm_add_epi16( r[y], round ) );
}

/* Same order of passes as d_add8x4_idct, for one block in the low halves. The rows are finished
   here instead of in d_add_row8, because that helper rewrites 8 pixels and this block owns only 4
   of them. */
[[maybe_unused]] void add4x4_idct( pixel *fdec, dctcoef dct[16] )
{
    __m128i r[4];
#pragma GCC unroll 4
    for( int u = 0; u < 4; u++ )
        r[u] = _mm_loadl_epi64( (const __m128i *)( dct + 4 * u ) );
    d_idct4_1d( r[0], r[1], r[2], r[3] );
    d_transpose4x4x2( r[0], r[1], r[2], r[3] );
    d_idct4_1d( r[0], r[1], r[2], r[3] );
    const __m128i round = _mm_set1_epi16( 32 ), z = _mm_setzero_si128();
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        pixel *p = fdec + y * QENC_FDEC_STRIDE;
        int v;
        memcpy( &v, p, 4 );
        __m128i x = _mm_unpacklo_epi8( _mm_cvtsi32_si128( v ), z );
        /* Rounds and scales the residual before adding the pixel; the pack on the next line clips
           the sum to a byte. */
        x = _mm_add_epi16( x, _mm_srai_epi16( _mm_add_epi16( r[y], round ), 6 ) );
        v = _mm_cvtsi128_si32( _mm_packus_epi16( x, x ) );
        memcpy( p, &v, 4 );
    }
}

/* Takes the blocks in the order sub8x8_dct writes them, a top pair and then a bottom pair. */
[[maybe_unused]] void add8x8_idct( pixel *fdec, dctcoef dct[4][16] )
{
    d_add8x4_idct( fdec, dct[0], dct[1] );
    d_add8x4_idct( fdec + 4 * QENC_FDEC_STRIDE, dct[2], dct[3] );
}

/* Each quadrant takes four consecutive blocks, mirroring sub16x16_dct. */
[[maybe_unused]] void add16x16_idct( pixel *fdec, dctcoef dct[16][16] )
{
    add8x8_idct( fdec, &dct[0] );
    add8x8_idct( fdec + 8, &dct[4] );
    add8x8_idct( fdec + 8 * QENC_FDEC_STRIDE, &dct[8] );
    add8x8_idct( fdec + 8 * QENC_FDEC_STRIDE + 8, &dct[12] );
}

/* The four 4x4 sums of an 8x8 difference block. */
[[maybe_unused]] void sub8x8_dct_dc( dctcoef dct[4], const pixel *fenc, const pixel *fdec )
{
    /* Each lane gathers one pixel column over four rows, so it stays within 4 * 255 = 1020 in
       magnitude and 16 bits are enough. */
    __m128i top = _mm_setzero_si128(), bot = _mm_setzero_si128();
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        top = _mm_add_epi16( top, d_load_diff8( fenc + y * QENC_FENC_STRIDE, fdec + y * QENC_FDEC_STRIDE ) );
        bot = _mm_add_epi16( bot, d_load_diff8( fenc + ( y + 4 ) * QENC_FENC_STRIDE, fdec + ( y + 4 ) * QENC_FDEC_STRIDE ) );
    }
    const __m128i one = _mm_set1_epi16( 1 );
    __m128i st = _mm_madd_epi16( top, one ), sb = _mm_madd_epi16( bot, one );
    /* pairs of lanes -> s0 s1 | s2 s3 */
    __m128i s = _mm_packs_epi32( st, sb ); /* each pair sum fits 16 bits: |sum| <= 2040 */
    /* The first multiply by one added neighbouring columns, and this one adds neighbouring pairs,
       leaving the sums of the top-left, top-right, bottom-left and bottom-right 4x4 blocks, in
       that order. */
    s = _mm_madd_epi16( s, one );          /* s0 s1 s2 s3 as int32 */
    int v[4];
    _mm_storeu_si128( (__m128i *)v, s );
    /* A 2x2 transform of the four sums. With v = 10, 6, 3, 1 the results are 20, 12, 6, 2: the
       total, top minus bottom, left minus right, and the diagonal difference. Index 1 is thus the
       vertical term, as in the 4x4 layout. The largest magnitude is 64 * 255 = 16320, so the casts
       lose nothing. */
    dct[0] = (dctcoef)( ( v[0] + v[1] ) + ( v[2] + v[3] ) );
    dct[1] = (dctcoef)( ( v[0] + v[1] ) - ( v[2] + v[3] ) );
    dct[2] = (dctcoef)( ( v[0] - v[1] ) + ( v[2] - v[3] ) );
    dct[3] = (dctcoef)( ( v[0] - v[1] ) - ( v[2] - v[3] ) );
}

/* Adds the DC value of each 4-pixel group (8 lanes, one per pixel) to a row
 * of 8 pixels with the clip of the portable routine. */
inline void d_add_dc_row( pixel *p, __m128i pos, __m128i neg )
{
    __m128i x = _mm_loadl_epi64( (const __m128i *)p );
    /* At least one of pos and neg must be zero for a pixel; then the two saturating steps equal
       one clip of pixel plus DC. Pixel 3 with neg = 5 stops at 0, and pixel 250 with pos = 10
       stops at 255. */
    x = _mm_subs_epu8( _mm_adds_epu8( x, pos ), neg );
    _mm_storel_epi64( (__m128i *)p, x );
}

/* (dc + 32) >> 6 of four blocks as two byte vectors of the positive and the
 * negative parts, each value repeated over its block's 4 pixels. */
inline void d_dc_bytes( const dctcoef *dc, int n, __m128i &pos, __m128i &neg )
{
    /* With n = 4, which both callers pass, just 8 bytes are read. Halving first gives the same
       result as the plain formula and avoids overflow: 32767 becomes (16383 + 16) >> 5 = 512,
       where 32767 + 32 would wrap to a negative lane. */
    __m128i d = n == 4 ? _mm_loadl_epi64( (const __m128i *)dc ) : _mm_loadu_si128( (const __m128i *)dc );
    /* (d + 32) >> 6 without leaving 16 bits */
    d = _mm_srai_epi16( _mm_add_epi16( _mm_srai_epi16( d, 1 ), _mm_set1_epi16( 16 ) ), 5 );
    /* Packing to unsigned bytes turns negative values into 0 and caps large ones at 255. The cap
       costs nothing, since adding 255 already drives any pixel to white. */
    __m128i p = _mm_packus_epi16( d, d );
    /* d lies within -512..512 after the shift, so the negation cannot overflow. A DC of -100
       becomes (-50 + 16) >> 5 = -2, giving 0 in p and 2 in m. */
    __m128i m = _mm_packus_epi16( _mm_sub_epi16( _mm_setzero_si128(), d ), _mm_setzero_si128() );
    /* b0 b1 b2 b3 -> b0 x4, b1 x4, ... */
    p = _mm_unpacklo_epi8( p, p );
    m = _mm_unpacklo_epi8( m, m );
    /* The bytes were doubled just above; doubling the byte pairs makes four copies of each, enough
       for the width of a 4x4 block. */
    pos = _mm_unpacklo_epi16( p, p );
    neg = _mm_unpacklo_epi16( m, m );
    (void)n;
}

/* dct[i] is the DC of 4x4 block i, top pair first, and it is added to all 16 pixels of that block
   without running a transform. */
[[maybe_unused]] void add8x8_idct_dc( pixel *fdec, dctcoef dct[4] )
{
    __m128i pos, neg;
    d_dc_bytes( dct, 4, pos, neg );
    /* pos: blk0 x4, blk1 x4, blk2 x4, blk3 x4 */
    __m128i pt = pos, nt = neg;
    /* d_add_dc_row uses only the low 8 bytes, so blocks 2 and 3 are shifted down for the lower
       four rows. */
    __m128i pb = _mm_srli_si128( pos, 8 ), nb = _mm_srli_si128( neg, 8 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        d_add_dc_row( fdec + y * QENC_FDEC_STRIDE, pt, nt );
        d_add_dc_row( fdec + ( y + 4 ) * QENC_FDEC_STRIDE, pb, nb );
    }
}

/* The DCs are in raster order here, four per row of blocks, unlike the quadrant grouping of
   add16x16_idct: dct[4] belongs to row 4, column 0. One d_dc_bytes call covers a full 16-pixel
   row. */
[[maybe_unused]] void add16x16_idct_dc( pixel *fdec, dctcoef dct[16] )
{
#pragma GCC unroll 4
    for( int r = 0; r < 4; r++ )
    {
        __m128i pos, neg;
        d_dc_bytes( dct + 4 * r, 4, pos, neg );
#pragma GCC unroll 4
        for( int y = 0; y < 4; y++ )
        {
            pixel *p = fdec + ( 4 * r + y ) * QENC_FDEC_STRIDE;
            /* Aligned access to whole rows: fdec must lie on a 16-byte boundary and
               QENC_FDEC_STRIDE must keep each row on one, or the load faults. */
            __m128i x = _mm_load_si128( (const __m128i *)p );
            x = _mm_subs_epu8( _mm_adds_epu8( x, pos ), neg );
            _mm_store_si128( (__m128i *)p, x );
        }
    }
}

/* One 8-point forward step over eight registers. */
inline void d_fdct8_1d( __m128i s[8] )
{
    /* Sums of mirrored inputs feed the even outputs and their differences the odd ones. The inputs
       are all consumed into locals before s is written, which makes the in-place update possible.
       Eight inputs of 1 give a0 = a1 = 4, so s[0] = 8 and the rest are 0. */
    __m128i s07 = _mm_add_epi16( s[0], s[7] ), s16 = _mm_add_epi16( s[1], s[6] );
    __m128i s25 = _mm_add_epi16( s[2], s[5] ), s34 = _mm_add_epi16( s[3], s[4] );
    __m128i a0 = _mm_add_epi16( s07, s34 ), a1 = _mm_add_epi16( s16, s25 );
    __m128i a2 = _mm_sub_epi16( s07, s34 ), a3 = _mm_sub_epi16( s16, s25 );
    __m128i d07 = _mm_sub_epi16( s[0], s[7] ), d16 = _mm_sub_epi16( s[1], s[6] );
    __m128i d25 = _mm_sub_epi16( s[2], s[5] ), d34 = _mm_sub_epi16( s[3], s[4] );
    /* Factors of 1.5 are formed as x + (x >> 1), rounding down: -3 becomes -3 - 2 = -5. Because of
       this rounding, unlike in the 4x4 case, swapping the two passes can change the low bits. */
    __m128i a4 = _mm_add_epi16( _mm_add_epi16( d16, d25 ), _mm_add_epi16( d07, _mm_srai_epi16( d07, 1 ) ) );
    __m128i a5 = _mm_sub_epi16( _mm_sub_epi16( d07, d34 ), _mm_add_epi16( d25, _mm_srai_epi16( d25, 1 ) ) );
    __m128i a6 = _mm_sub_epi16( _mm_add_epi16( d07, d34 ), _mm_add_epi16( d16, _mm_srai_epi16( d16, 1 ) ) );
    __m128i a7 = _mm_add_epi16( _mm_sub_epi16( d16, d25 ), _mm_add_epi16( d34, _mm_srai_epi16( d34, 1 ) ) );
    /* The DC path grows eightfold per pass, so two passes take a difference of 255 to 16320, still
       inside 16 bits. */
    s[0] = _mm_add_epi16( a0, a1 );
    s[1] = _mm_add_epi16( a4, _mm_srai_epi16( a7, 2 ) );
    s[2] = _mm_add_epi16( a2, _mm_srai_epi16( a3, 1 ) );
    s[3] = _mm_add_epi16( a5, _mm_srai_epi16( a6, 2 ) );
    s[4] = _mm_sub_epi16( a0, a1 );
    s[5] = _mm_sub_epi16( a6, _mm_srai_epi16( a5, 2 ) );
    s[6] = _mm_sub_epi16( _mm_srai_epi16( a2, 1 ), a3 );
    s[7] = _mm_sub_epi16( _mm_srai_epi16( a4, 2 ), a7 );
}

/* One inverse 8-point step per lane, in place. Even inputs build b0, b2, b4, b6 and odd inputs b1,
   b3, b5, b7; the last eight lines add and subtract them in mirrored pairs. d[0] passes through no
   shift, which add8x8_idct8 relies on for its rounding. */
inline void d_idct8_1d( __m128i d[8] )
{
    __m128i a0 = _mm_add_epi16( d[0], d[4] ), a2 = _mm_sub_epi16( d[0], d[4] );
    __m128i a4 = _mm_sub_epi16( _mm_srai_epi16( d[2], 1 ), d[6] );
    __m128i a6 = _mm_add_epi16( d[2], _mm_srai_epi16( d[6], 1 ) );
    __m128i b0 = _mm_add_epi16( a0, a6 ), b2 = _mm_add_epi16( a2, a4 );
    __m128i b4 = _mm_sub_epi16( a2, a4 ), b6 = _mm_sub_epi16( a0, a6 );
    /* The additions wrap modulo 65536, so their order is free as long as the final sum fits. A
       value that goes into a shift must itself fit, because a wrapped one would shift in the wrong
       sign. */
    __m128i a1 = _mm_sub_epi16( _mm_sub_epi16( _mm_sub_epi16( d[5], d[3] ), d[7] ), _mm_srai_epi16( d[7], 1 ) );
    __m128i a3 = _mm_sub_epi16( _mm_sub_epi16( _mm_add_epi16( d[1], d[7] ), d[3] ), _mm_srai_epi16( d[3], 1 ) );
    __m128i a5 = _mm_sub_epi16( _mm_add_epi16( _mm_add_epi16( d[5], d[7] ), _mm_srai_epi16( d[5], 1 ) ), d[1] );
    __m128i a7 = _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( d[3], d[5] ), d[1] ), _mm_srai_epi16( d[1], 1 ) );
    __m128i b1 = _mm_add_epi16( a1, _mm_srai_epi16( a7, 2 ) );
    __m128i b7 = _mm_sub_epi16( a7, _mm_srai_epi16( a1, 2 ) );
    __m128i b3 = _mm_add_epi16( a3, _mm_srai_epi16( a5, 2 ) );
    __m128i b5 = _mm_sub_epi16( _mm_srai_epi16( a3, 2 ), a5 );
    /* A lone d[1] = 64 gives a3 = 64, a5 = -64, a7 = 96, hence b7 = 96, b5 = 80, b3 = 48, b1 = 24,
       and outputs 96, 80, 48, 24, -24, -48, -80, -96. */
    d[0] = _mm_add_epi16( b0, b7 );
    d[1] = _mm_add_epi16( b2, b5 );
    d[2] = _mm_add_epi16( b4, b3 );
    d[3] = _mm_add_epi16( b6, b1 );
    d[4] = _mm_sub_epi16( b6, b1 );
    d[5] = _mm_sub_epi16( b4, b3 );
    d[6] = _mm_sub_epi16( b2, b5 );
    d[7] = _mm_sub_epi16( b0, b7 );
}

/* Coefficients land at dct[8 * u + v], u horizontal, the same orientation as the 4x4 transforms.
   There is no second transpose, and add8x8_idct8 reads this layout directly. dct must be 16-byte
   aligned. */
[[maybe_unused]] void sub8x8_dct8( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    __m128i r[8];
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        r[y] = d_load_diff8( fenc + y * QENC_FENC_STRIDE, fdec + y * QENC_FDEC_STRIDE );
    d_fdct8_1d( r );      /* over y: registers v, lanes x */
    transpose8x8_epi16( r );  /* registers x, lanes v */
    d_fdct8_1d( r );      /* registers u, lanes v */
#pragma GCC unroll 8
    for( int u = 0; u < 8; u++ )
        _mm_store_si128( (__m128i *)( dct + 8 * u ), r[u] );
}

/* One 64-coefficient array per 8x8 quadrant: top left, top right, bottom left, bottom right. */
[[maybe_unused]] void sub16x16_dct8( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8( dct[0], fenc, fdec );
    sub8x8_dct8( dct[1], fenc + 8, fdec + 8 );
    sub8x8_dct8( dct[2], fenc + 8 * QENC_FENC_STRIDE, fdec + 8 * QENC_FDEC_STRIDE );
    sub8x8_dct8( dct[3], fenc + 8 * QENC_FENC_STRIDE + 8, fdec + 8 * QENC_FDEC_STRIDE + 8 );
}

/* The coefficient array is working storage, as for the portable routine:
 * the first pass goes back into it. */
[[maybe_unused]] void add8x8_idct8( pixel *fdec, dctcoef dct[64] )
{
    /* Rounds the whole block at once: DC reaches each of the 64 outputs with weight 1 and no
       shift, so 32 here equals 32 added to each residual before the >> 6. It must come before the
       loads below. */
    dct[0] = (dctcoef)( dct[0] + 32 );
    __m128i r[8];
#pragma GCC unroll 8
    for( int u = 0; u < 8; u++ )
        r[u] = _mm_load_si128( (const __m128i *)( dct + 8 * u ) );
    d_idct8_1d( r );      /* registers x, lanes v */
#pragma GCC unroll 8
    /* Stores the first pass before the transpose, so the caller's array ends up holding
       intermediate values; the second pass continues from the registers. */
    for( int x = 0; x < 8; x++ )
        _mm_store_si128( (__m128i *)( dct + 8 * x ), r[x] );
    transpose8x8_epi16( r );  /* registers v, lanes x */
    d_idct8_1d( r );      /* registers y */
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        d_add_row8( fdec + y * QENC_FDEC_STRIDE, r[y] );
}

/* Consumes its input: after the call the four arrays no longer hold coefficients. */
[[maybe_unused]] void add16x16_idct8( pixel *fdec, dctcoef dct[4][64] )
{
    add8x8_idct8( fdec, dct[0] );
    add8x8_idct8( fdec + 8, dct[1] );
    add8x8_idct8( fdec + 8 * QENC_FDEC_STRIDE, dct[2] );
    add8x8_idct8( fdec + 8 * QENC_FDEC_STRIDE + 8, dct[3] );
}

/* CAVLC's split of 64 scanned levels into four lists: the levels as 16 rows
 * of 4, list i is column i. */
[[maybe_unused]] void zigzag_interleave_8x8_cavlc( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    /* c[i][h] holds half h of list i, so that dst[16 * i + k] = src[4 * k + i]. For example src[6]
       is row 1, column 2 and goes to dst[33]. */
    __m128i c[4][2];
#pragma GCC unroll 2
    for( int h = 0; h < 2; h++ )
    {
        __m128i u[2][2];
#pragma GCC unroll 2
        for( int p = 0; p < 2; p++ )
        {
            __m128i a = _mm_load_si128( (const __m128i *)( src + 32 * h + 16 * p ) );
            __m128i b = _mm_load_si128( (const __m128i *)( src + 32 * h + 16 * p + 8 ) );
            /* a holds rows 0 and 1, b rows 2 and 3. The first interleave pairs row 0 with 2 and
               row 1 with 3, and the second puts the four rows of a column in order. */
            __m128i t0 = _mm_unpacklo_epi16( a, b ), t1 = _mm_unpackhi_epi16( a, b );
            u[p][0] = _mm_unpacklo_epi16( t0, t1 ); /* columns 0 and 1 of 4 rows */
            u[p][1] = _mm_unpackhi_epi16( t0, t1 ); /* columns 2 and 3 */
        }
        /* Appends rows 4-7 of this half to rows 0-3, column by column, giving 8 consecutive
           entries of each list. */
        c[0][h] = _mm_unpacklo_epi64( u[0][0], u[1][0] );
        c[1][h] = _mm_unpackhi_epi64( u[0][0], u[1][0] );
        c[2][h] = _mm_unpacklo_epi64( u[0][1], u[1][1] );
        c[3][h] = _mm_unpackhi_epi64( u[0][1], u[1][1] );
    }
    const __m128i z = _mm_setzero_si128();
#pragma GCC unroll 4
    for( int i = 0; i < 4; i++ )
    {
        _mm_store_si128( (__m128i *)( dst + 16 * i ), c[i][0] );
        _mm_store_si128( (__m128i *)( dst + 16 * i + 8 ), c[i][1] );
        __m128i o = _mm_or_si128( c[i][0], c[i][1] );
        /* The flag is 1 if the list has a nonzero level: only an all-zero OR compares equal in
           every byte and yields 0xffff. Lists 0..3 write nnz[0], nnz[1], nnz[8] and nnz[9], a 2x2
           square in a table with 8 entries per row; other entries are untouched. */
        nnz[( i & 1 ) + 8 * ( i >> 1 )] = _mm_movemask_epi8( _mm_cmpeq_epi16( o, z ) ) != 0xffff;
    }
}

#if defined(__SSSE3__)
/* Reorders 16 coefficients with byte shuffles, moving each 16-bit lane as a pair of adjacent byte
   indices. An index of -128 has its top bit set and writes zero, so the partial results can be
   merged with OR. Masks for the same output must not fill the same byte. out and in must be
   separate arrays, since out[0] is written before in[0] is read for the last time. */
inline void z_gather_scan4_frame( __m128i *out, const __m128i *in )
{
    out[0] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 0, 1, 8, 9, 2, 3, 4, 5, 10, 11, -128, -128, -128, -128, -128, -128 ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, 8, 9, 2, 3 ) ) );
    out[1] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 12, 13, 6, 7, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15 ) ) );
}

/* The same shuffle-and-OR scheme over eight registers. An output collects lanes from several
   inputs, and an input that supplies nothing to it is left out: out[0] needs in[0..3] only, out[7]
   in[4..7] only. When a mask changes, check that the masks of that output still fill each lane
   exactly once. */
inline void z_gather_scan8_frame( __m128i *out, const __m128i *in )
{
    out[0] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 0, 1, -128, -128, 2, 3, 4, 5, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, 0, 1, -128, -128, -128, -128, 2, 3, -128, -128, -128, -128, -128, -128 ) ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[2], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, -128, -128, 2, 3 ) ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[3], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, -128, -128 ) ) );
    out[1] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( -128, -128, 6, 7, 8, 9, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[1], _mm_setr_epi8( 4, 5, -128, -128, -128, -128, 6, 7, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[2], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 4, 5, -128, -128, -128, -128, -128, -128 ) ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[3], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 2, 3, -128, -128, -128, -128 ) ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, -128, -128 ) ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[5], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, 1 ) ) );
    out[2] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 10, 11, 12, 13, -128, -128, -128, -128 ) );
    out[2] = _mm_or_si128( out[2], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 8, 9, -128, -128, -128, -128, 10, 11, -128, -128 ) ) );
    out[2] = _mm_or_si128( out[2], _mm_shuffle_epi8( in[2], _mm_setr_epi8( -128, -128, -128, -128, 6, 7, -128, -128, -128, -128, -128, -128, -128, -128, 8, 9 ) ) );
    out[2] = _mm_or_si128( out[2], _mm_shuffle_epi8( in[3], _mm_setr_epi8( -128, -128, 4, 5, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[2] = _mm_or_si128( out[2], _mm_shuffle_epi8( in[4], _mm_setr_epi8( 2, 3, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[3] = _mm_shuffle_epi8( in[3], _mm_setr_epi8( 6, 7, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[3] = _mm_or_si128( out[3], _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, 4, 5, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 6, 7 ) ) );
    out[3] = _mm_or_si128( out[3], _mm_shuffle_epi8( in[5], _mm_setr_epi8( -128, -128, -128, -128, 2, 3, -128, -128, -128, -128, -128, -128, 4, 5, -128, -128 ) ) );
    out[3] = _mm_or_si128( out[3], _mm_shuffle_epi8( in[6], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 0, 1, -128, -128, 2, 3, -128, -128, -128, -128 ) ) );
    out[3] = _mm_or_si128( out[3], _mm_shuffle_epi8( in[7], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 0, 1, -128, -128, -128, -128, -128, -128 ) ) );
    out[4] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[4] = _mm_or_si128( out[4], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, 12, 13, -128, -128, 14, 15, -128, -128, -128, -128, -128, -128 ) ) );
    out[4] = _mm_or_si128( out[4], _mm_shuffle_epi8( in[2], _mm_setr_epi8( -128, -128, 10, 11, -128, -128, -128, -128, -128, -128, 12, 13, -128, -128, -128, -128 ) ) );
    out[4] = _mm_or_si128( out[4], _mm_shuffle_epi8( in[3], _mm_setr_epi8( 8, 9, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, 11, -128, -128 ) ) );
    out[4] = _mm_or_si128( out[4], _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 8, 9 ) ) );
    out[5] = _mm_shuffle_epi8( in[3], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 12, 13 ) );
    out[5] = _mm_or_si128( out[5], _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, 11, -128, -128 ) ) );
    out[5] = _mm_or_si128( out[5], _mm_shuffle_epi8( in[5], _mm_setr_epi8( 6, 7, -128, -128, -128, -128, -128, -128, -128, -128, 8, 9, -128, -128, -128, -128 ) ) );
    out[5] = _mm_or_si128( out[5], _mm_shuffle_epi8( in[6], _mm_setr_epi8( -128, -128, 4, 5, -128, -128, -128, -128, 6, 7, -128, -128, -128, -128, -128, -128 ) ) );
    out[5] = _mm_or_si128( out[5], _mm_shuffle_epi8( in[7], _mm_setr_epi8( -128, -128, -128, -128, 2, 3, 4, 5, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[6] = _mm_shuffle_epi8( in[2], _mm_setr_epi8( 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[6] = _mm_or_si128( out[6], _mm_shuffle_epi8( in[3], _mm_setr_epi8( -128, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[6] = _mm_or_si128( out[6], _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, -128, -128, 12, 13, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[6] = _mm_or_si128( out[6], _mm_shuffle_epi8( in[5], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 10, 11, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[6] = _mm_or_si128( out[6], _mm_shuffle_epi8( in[6], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 8, 9, -128, -128, -128, -128, 10, 11 ) ) );
    out[6] = _mm_or_si128( out[6], _mm_shuffle_epi8( in[7], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 6, 7, 8, 9, -128, -128 ) ) );
    out[7] = _mm_shuffle_epi8( in[4], _mm_setr_epi8( -128, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) );
    out[7] = _mm_or_si128( out[7], _mm_shuffle_epi8( in[5], _mm_setr_epi8( 12, 13, -128, -128, 14, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[7] = _mm_or_si128( out[7], _mm_shuffle_epi8( in[6], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 12, 13, -128, -128, -128, -128, 14, 15, -128, -128 ) ) );
    out[7] = _mm_or_si128( out[7], _mm_shuffle_epi8( in[7], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 10, 11, 12, 13, -128, -128, 14, 15 ) ) );
}

/* Takes pixel differences in raster order from z_diff4x4, whereas z_gather_scan4_frame takes
   coefficients in the transposed dct layout. The masks of the two are therefore not
   interchangeable. */
inline void z_gather_sub4_frame( __m128i *out, const __m128i *in )
{
    out[0] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 0, 1, 2, 3, 8, 9, -128, -128, 10, 11, 4, 5, 6, 7, 12, 13 ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 0, 1, -128, -128, -128, -128, -128, -128, -128, -128 ) ) );
    out[1] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, -128, -128, 14, 15, -128, -128, -128, -128, -128, -128 ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[1], _mm_setr_epi8( 2, 3, 8, 9, 10, 11, 4, 5, -128, -128, 6, 7, 12, 13, 14, 15 ) ) );
}

/* The field-scan counterpart of z_gather_sub4_frame, with the same raster input; only the order of
   the output differs. */
inline void z_gather_sub4_field( __m128i *out, const __m128i *in )
{
    out[0] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 0, 1, 8, 9, 2, 3, -128, -128, -128, -128, 10, 11, -128, -128, -128, -128 ) );
    out[0] = _mm_or_si128( out[0], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, -128, -128, 0, 1, 8, 9, -128, -128, 2, 3, 10, 11 ) ) );
    out[1] = _mm_shuffle_epi8( in[0], _mm_setr_epi8( 4, 5, 12, 13, -128, -128, -128, -128, 6, 7, 14, 15, -128, -128, -128, -128 ) );
    out[1] = _mm_or_si128( out[1], _mm_shuffle_epi8( in[1], _mm_setr_epi8( -128, -128, -128, -128, 4, 5, 12, 13, -128, -128, -128, -128, 6, 7, 14, 15 ) ) );
}

/* Both halves are loaded before anything is stored, so level may be the same array as dct. Both
   must be 16-byte aligned. */
[[maybe_unused]] void zigzag_scan_4x4_frame( dctcoef *level, const dctcoef *dct )
{
    __m128i in[2] = { _mm_load_si128( (const __m128i *)dct ), _mm_load_si128( (const __m128i *)( dct + 8 ) ) };
    __m128i out[2];
    z_gather_scan4_frame( out, in );
    _mm_store_si128( (__m128i *)level, out[0] );
    _mm_store_si128( (__m128i *)( level + 8 ), out[1] );
}

/* Reads all 64 coefficients before the first store, and needs the same alignment as the 4x4 scan. */
[[maybe_unused]] void zigzag_scan_8x8_frame( dctcoef *level, const dctcoef *dct )
{
    __m128i in[8], out[8];
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
        in[i] = _mm_load_si128( (const __m128i *)( dct + 8 * i ) );
    z_gather_scan8_frame( out, in );
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
        _mm_store_si128( (__m128i *)( level + 8 * i ), out[i] );
}

/* The 4x4 differences in raster order; the source is copied over the
 * reconstruction. */
inline void z_diff4x4( __m128i in[2], const pixel *fenc, pixel *fdec )
{
    const __m128i z = _mm_setzero_si128();
    int e[4], d[4];
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        memcpy( &e[y], fenc + y * QENC_FENC_STRIDE, 4 );
        memcpy( &d[y], fdec + y * QENC_FDEC_STRIDE, 4 );
        /* The old reconstruction row has to be saved in d before this copy replaces it, or the
           differences would come out as zero. */
        memcpy( fdec + y * QENC_FDEC_STRIDE, &e[y], 4 );
    }
    /* Packs four 4-pixel rows into one register each, so two subtractions cover the block: in[0]
       gets rows 0 and 1, in[1] rows 2 and 3. */
    __m128i ve = _mm_setr_epi32( e[0], e[1], e[2], e[3] ), vd = _mm_setr_epi32( d[0], d[1], d[2], d[3] );
    in[0] = _mm_sub_epi16( _mm_unpacklo_epi8( ve, z ), _mm_unpacklo_epi8( vd, z ) );
    in[1] = _mm_sub_epi16( _mm_unpackhi_epi8( ve, z ), _mm_unpackhi_epi8( vd, z ) );
}

/* Scans the untransformed pixel differences into level, with field choosing the order at compile
   time. As z_diff4x4 has already copied the source over fdec, a second call on the same block
   would find no difference. Returns 1 if any level is nonzero and 0 otherwise. */
template<int field>
int zigzag_sub_4x4( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    __m128i in[2], out[2];
    z_diff4x4( in, fenc, fdec );
    if( field )
        z_gather_sub4_field( out, in );
    else
        z_gather_sub4_frame( out, in );
    _mm_store_si128( (__m128i *)level, out[0] );
    _mm_store_si128( (__m128i *)( level + 8 ), out[1] );
    __m128i o = _mm_or_si128( out[0], out[1] );
    return _mm_movemask_epi8( _mm_cmpeq_epi16( o, _mm_setzero_si128() ) ) != 0xffff;
}

/* Like zigzag_sub_4x4, but hands the first difference out through dc and leaves level[0] at zero. */
template<int field>
int zigzag_sub_4x4ac( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc )
{
    __m128i in[2], out[2];
    z_diff4x4( in, fenc, fdec );
    if( field )
        z_gather_sub4_field( out, in );
    else
        z_gather_sub4_frame( out, in );
    *dc = (dctcoef)_mm_cvtsi128_si32( out[0] );
    /* Clears lane 0 only after it has been saved in *dc. The returned flag then covers the other
       15 levels alone: a block whose only difference is 5 at the first position gives *dc = 5 and
       returns 0. */
    out[0] = _mm_and_si128( out[0], _mm_setr_epi16( 0, -1, -1, -1, -1, -1, -1, -1 ) );
    _mm_store_si128( (__m128i *)level, out[0] );
    _mm_store_si128( (__m128i *)( level + 8 ), out[1] );
    __m128i o = _mm_or_si128( out[0], out[1] );
    return _mm_movemask_epi8( _mm_cmpeq_epi16( o, _mm_setzero_si128() ) ) != 0xffff;
}
#endif
