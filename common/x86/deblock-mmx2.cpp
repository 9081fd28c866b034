/* The MMXEXT deblocking routines.  The filters work on four 16-bit lanes,
 * one line across the edge each; the cores take 8 pixels of an edge as two
 * groups of four.  Vertical edges transpose the 8 bytes around the edge of 8
 * rows into a stack buffer of rows p3..q3, run the horizontal-edge core on it
 * and transpose back. */
#include "common/x86/deblock.h"

#include <string.h>

#include <xmmintrin.h>

namespace {

inline __m64 abs_diff( __m64 a, __m64 b )
{
    __m64 d = _mm_sub_pi16( a, b );
    return _mm_max_pi16( d, _mm_sub_pi16( _mm_setzero_si64(), d ) );
}

inline __m64 clip( __m64 x, __m64 lo, __m64 hi )
{
    return _mm_min_pi16( _mm_max_pi16( x, lo ), hi );
}

inline __m64 select( __m64 mask, __m64 a, __m64 b )
{
    return _mm_or_si64( _mm_and_si64( mask, a ), _mm_andnot_si64( mask, b ) );
}

/* The lines where the edge is filtered at all. */
inline __m64 edge_mask( __m64 p1, __m64 p0, __m64 q0, __m64 q1, __m64 alpha, __m64 beta )
{
    __m64 m = _mm_cmpgt_pi16( alpha, abs_diff( p0, q0 ) );
    m = _mm_and_si64( m, _mm_cmpgt_pi16( beta, abs_diff( p1, p0 ) ) );
    return _mm_and_si64( m, _mm_cmpgt_pi16( beta, abs_diff( q1, q0 ) ) );
}

/* p0 + delta and q0 - delta of the normal filters, clipped to tc. */
inline void delta( __m64 &p0, __m64 &q0, __m64 p1, __m64 q1, __m64 tc, __m64 m )
{
    __m64 d = _mm_add_pi16( _mm_slli_pi16( _mm_sub_pi16( q0, p0 ), 2 ), _mm_sub_pi16( p1, q1 ) );
    d = _mm_srai_pi16( _mm_add_pi16( d, _mm_set1_pi16( 4 ) ), 3 );
    d = _mm_and_si64( clip( d, _mm_sub_pi16( _mm_setzero_si64(), tc ), tc ), m );
    const __m64 z = _mm_setzero_si64(), mx = _mm_set1_pi16( 255 );
    p0 = clip( _mm_add_pi16( p0, d ), z, mx );
    q0 = clip( _mm_sub_pi16( q0, d ), z, mx );
}

/* The normal luma filter on r[0..7] = p3..q3; on: lanes whose tc0 is not
 * negative. */
void luma4( __m64 r[8], __m64 va, __m64 vb, __m64 tc0 )
{
    __m64 p2 = r[1], p1 = r[2], p0 = r[3], q0 = r[4], q1 = r[5], q2 = r[6];
    const __m64 one = _mm_set1_pi16( 1 );
    __m64 on = _mm_cmpgt_pi16( tc0, _mm_set1_pi16( -1 ) );
    __m64 m = _mm_and_si64( on, edge_mask( p1, p0, q0, q1, va, vb ) );
    __m64 ap = _mm_and_si64( m, _mm_cmpgt_pi16( vb, abs_diff( p2, p0 ) ) );
    __m64 aq = _mm_and_si64( m, _mm_cmpgt_pi16( vb, abs_diff( q2, q0 ) ) );
    __m64 avg = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( p0, q0 ), one ), 1 );
    __m64 ntc0 = _mm_sub_pi16( _mm_setzero_si64(), tc0 );
    __m64 np1 = _mm_add_pi16( p1, clip( _mm_sub_pi16( _mm_srai_pi16( _mm_add_pi16( p2, avg ), 1 ), p1 ), ntc0, tc0 ) );
    __m64 nq1 = _mm_add_pi16( q1, clip( _mm_sub_pi16( _mm_srai_pi16( _mm_add_pi16( q2, avg ), 1 ), q1 ), ntc0, tc0 ) );
    __m64 tc = _mm_sub_pi16( _mm_sub_pi16( tc0, ap ), aq ); /* masks are -1 */
    delta( p0, q0, p1, q1, tc, m );
    r[2] = select( ap, np1, p1 );
    r[3] = p0;
    r[4] = q0;
    r[5] = select( aq, nq1, q1 );
}

void luma_intra4( __m64 r[8], __m64 va, __m64 vb, __m64 vs )
{
    __m64 p3 = r[0], p2 = r[1], p1 = r[2], p0 = r[3], q0 = r[4], q1 = r[5], q2 = r[6], q3 = r[7];
    const __m64 two = _mm_set1_pi16( 2 ), four = _mm_set1_pi16( 4 );
    __m64 m = edge_mask( p1, p0, q0, q1, va, vb );
    __m64 strong = _mm_and_si64( m, _mm_cmpgt_pi16( vs, abs_diff( p0, q0 ) ) );
    __m64 sp = _mm_and_si64( strong, _mm_cmpgt_pi16( vb, abs_diff( p2, p0 ) ) );
    __m64 sq = _mm_and_si64( strong, _mm_cmpgt_pi16( vb, abs_diff( q2, q0 ) ) );
    __m64 s = _mm_add_pi16( _mm_add_pi16( p1, p0 ), q0 ); /* p1 + p0 + q0 */
    __m64 t = _mm_add_pi16( _mm_add_pi16( p0, q0 ), q1 ); /* p0 + q0 + q1 */
    __m64 sp0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( p2, _mm_slli_pi16( s, 1 ) ), q1 ), four ), 3 );
    __m64 sp1 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( p2, s ), two ), 2 );
    __m64 sp2 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( p3, 1 ), _mm_add_pi16( _mm_slli_pi16( p2, 1 ), p2 ) ), s ), four ), 3 );
    __m64 wp0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( p1, 1 ), p0 ), q1 ), two ), 2 );
    __m64 sq0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( q2, _mm_slli_pi16( t, 1 ) ), p1 ), four ), 3 );
    __m64 sq1 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( q2, t ), two ), 2 );
    __m64 sq2 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( q3, 1 ), _mm_add_pi16( _mm_slli_pi16( q2, 1 ), q2 ) ), t ), four ), 3 );
    __m64 wq0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( q1, 1 ), q0 ), p1 ), two ), 2 );
    r[1] = select( sp, sp2, p2 );
    r[2] = select( sp, sp1, p1 );
    r[3] = select( sp, sp0, select( m, wp0, p0 ) );
    r[4] = select( sq, sq0, select( m, wq0, q0 ) );
    r[5] = select( sq, sq1, q1 );
    r[6] = select( sq, sq2, q2 );
}

/* Chroma p1 p0 q0 q1; the normal filter changes lanes whose tc is positive. */
void chroma4( __m64 &p1, __m64 &p0, __m64 &q0, __m64 &q1, __m64 va, __m64 vb, __m64 tc )
{
    __m64 on = _mm_cmpgt_pi16( tc, _mm_setzero_si64() );
    __m64 m = _mm_and_si64( on, edge_mask( p1, p0, q0, q1, va, vb ) );
    delta( p0, q0, p1, q1, tc, m );
}

void chroma_intra4( __m64 &p1, __m64 &p0, __m64 &q0, __m64 &q1, __m64 va, __m64 vb )
{
    __m64 m = edge_mask( p1, p0, q0, q1, va, vb );
    const __m64 two = _mm_set1_pi16( 2 );
    __m64 np0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( p1, 1 ), p0 ), q1 ), two ), 2 );
    __m64 nq0 = _mm_srai_pi16( _mm_add_pi16( _mm_add_pi16( _mm_add_pi16( _mm_slli_pi16( q1, 1 ), q0 ), p1 ), two ), 2 );
    p0 = select( m, np0, p0 );
    q0 = select( m, nq0, q0 );
}

inline __m64 load8( const pixel *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}

inline void store8( pixel *p, __m64 v )
{
    memcpy( p, &v, 8 );
}

/* Rows first..last of p3..q3 (k - 4 rows from the edge), 8 pixels each, as
 * the 16-bit lanes of pixels 0-3 (lo) and 4-7 (hi). */
void load_rows( const pixel *pix, intptr_t stride, __m64 lo[8], __m64 hi[8], int first, int last )
{
    const __m64 z = _mm_setzero_si64();
    for( int k = first; k <= last; k++ )
    {
        __m64 v = load8( pix + ( k - 4 ) * stride );
        lo[k] = _mm_unpacklo_pi8( v, z );
        hi[k] = _mm_unpackhi_pi8( v, z );
    }
}

void store_rows( pixel *pix, intptr_t stride, __m64 lo[8], __m64 hi[8], int first, int last )
{
    for( int k = first; k <= last; k++ )
        store8( pix + ( k - 4 ) * stride, _mm_packs_pu16( lo[k], hi[k] ) );
}

/* The normal luma filter over 8 pixels of a horizontal edge, tc0[0] for the
 * first four and tc0[1] for the others. */
void qenc_deblock_luma_core8_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, const int8_t *tc0 )
{
    if( ( tc0[0] & tc0[1] ) < 0 )
        return;
    __m64 lo[8], hi[8];
    load_rows( pix, stride, lo, hi, 1, 6 );
    lo[0] = hi[0] = lo[7] = hi[7] = _mm_setzero_si64();
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    luma4( lo, va, vb, _mm_set1_pi16( tc0[0] ) );
    luma4( hi, va, vb, _mm_set1_pi16( tc0[1] ) );
    store_rows( pix, stride, lo, hi, 2, 5 );
}

void qenc_deblock_luma_intra_core8_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    __m64 lo[8], hi[8];
    load_rows( pix, stride, lo, hi, 0, 7 );
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    const __m64 vs = _mm_set1_pi16( (short)( ( alpha >> 2 ) + 2 ) );
    luma_intra4( lo, va, vb, vs );
    luma_intra4( hi, va, vb, vs );
    store_rows( pix, stride, lo, hi, 1, 6 );
}

/* Chroma over 8 bytes of interleaved samples; tc lanes for bytes 0-3 and 4-7. */
void qenc_deblock_chroma_core_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, __m64 tc_lo, __m64 tc_hi )
{
    __m64 lo[8], hi[8];
    load_rows( pix, stride, lo, hi, 2, 5 );
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    chroma4( lo[2], lo[3], lo[4], lo[5], va, vb, tc_lo );
    chroma4( hi[2], hi[3], hi[4], hi[5], va, vb, tc_hi );
    store_rows( pix, stride, lo, hi, 3, 4 );
}

void qenc_deblock_chroma_intra_core_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    __m64 lo[8], hi[8];
    load_rows( pix, stride, lo, hi, 2, 5 );
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    chroma_intra4( lo[2], lo[3], lo[4], lo[5], va, vb );
    chroma_intra4( hi[2], hi[3], hi[4], hi[5], va, vb );
    store_rows( pix, stride, lo, hi, 3, 4 );
}

/* 8 rows of 8 bytes, transposed in place (its own inverse). */
void transpose8x8( __m64 r[8] )
{
    __m64 a0 = _mm_unpacklo_pi8( r[0], r[1] ), a1 = _mm_unpackhi_pi8( r[0], r[1] );
    __m64 a2 = _mm_unpacklo_pi8( r[2], r[3] ), a3 = _mm_unpackhi_pi8( r[2], r[3] );
    __m64 a4 = _mm_unpacklo_pi8( r[4], r[5] ), a5 = _mm_unpackhi_pi8( r[4], r[5] );
    __m64 a6 = _mm_unpacklo_pi8( r[6], r[7] ), a7 = _mm_unpackhi_pi8( r[6], r[7] );
    __m64 b0 = _mm_unpacklo_pi16( a0, a2 ), b1 = _mm_unpackhi_pi16( a0, a2 );
    __m64 b2 = _mm_unpacklo_pi16( a1, a3 ), b3 = _mm_unpackhi_pi16( a1, a3 );
    __m64 b4 = _mm_unpacklo_pi16( a4, a6 ), b5 = _mm_unpackhi_pi16( a4, a6 );
    __m64 b6 = _mm_unpacklo_pi16( a5, a7 ), b7 = _mm_unpackhi_pi16( a5, a7 );
    r[0] = _mm_unpacklo_pi32( b0, b4 ); r[1] = _mm_unpackhi_pi32( b0, b4 );
    r[2] = _mm_unpacklo_pi32( b1, b5 ); r[3] = _mm_unpackhi_pi32( b1, b5 );
    r[4] = _mm_unpacklo_pi32( b2, b6 ); r[5] = _mm_unpackhi_pi32( b2, b6 );
    r[6] = _mm_unpacklo_pi32( b3, b7 ); r[7] = _mm_unpackhi_pi32( b3, b7 );
}

/* The 8 bytes from x = -4 of 8 rows into buf as rows p3..q3 (distance 8),
 * and back. */
void to_stack( const pixel *pix, intptr_t stride, pixel buf[64] )
{
    __m64 r[8];
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        r[y] = load8( pix - 4 + y * stride );
    transpose8x8( r );
#pragma GCC unroll 8
    for( int k = 0; k < 8; k++ )
        store8( buf + 8 * k, r[k] );
}

void from_stack( pixel *pix, intptr_t stride, const pixel buf[64] )
{
    __m64 r[8];
#pragma GCC unroll 8
    for( int k = 0; k < 8; k++ )
        r[k] = load8( buf + 8 * k );
    transpose8x8( r );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        store8( pix - 4 + y * stride, r[y] );
}

/* Boundary strengths of four blocks of the cache starting at c against their
 * neighbours starting at n: 2 where either has coefficients, else 1 where a
 * reference or a vector differs by the limits, as 4 bytes. */
__m64 bs4( const uint8_t *nnz, int8_t ref[2][40], int16_t mv[2][40][2], int c, int n, __m64 limit, int bframe )
{
    int a, b;
    memcpy( &a, nnz + c, 4 );
    memcpy( &b, nnz + n, 4 );
    const __m64 z = _mm_setzero_si64(), ones = _mm_set1_pi32( -1 );
    __m64 nz = _mm_xor_si64( _mm_cmpeq_pi8( _mm_cvtsi32_si64( a | b ), z ), ones );
    __m64 mvd = z;
    for( int l = 0; l <= bframe; l++ )
    {
        memcpy( &a, ref[l] + c, 4 );
        memcpy( &b, ref[l] + n, 4 );
        __m64 rd = _mm_xor_si64( _mm_cmpeq_pi8( _mm_cvtsi32_si64( a ), _mm_cvtsi32_si64( b ) ), ones );
        __m64 big[2];
#pragma GCC unroll 2
        for( int h = 0; h < 2; h++ )
        {
            __m64 x, y;
            memcpy( &x, mv[l][c + 2 * h], 8 );
            memcpy( &y, mv[l][n + 2 * h], 8 );
            /* saturating differences: only whether they reach the limit matters */
            __m64 d = _mm_subs_pi16( x, y );
            d = _mm_max_pi16( d, _mm_subs_pi16( z, d ) );
            /* one flag per block from its x and y lanes */
            big[h] = _mm_xor_si64( _mm_cmpeq_pi32( _mm_cmpgt_pi16( d, limit ), z ), ones );
        }
        __m64 f = _mm_packs_pi32( big[0], big[1] );
        f = _mm_packs_pi16( f, f );
        mvd = _mm_or_si64( mvd, _mm_or_si64( rd, f ) );
    }
    const __m64 one = _mm_set1_pi8( 1 ), two = _mm_set1_pi8( 2 );
    return _mm_or_si64( _mm_and_si64( nz, two ), _mm_andnot_si64( nz, _mm_and_si64( mvd, one ) ) );
}

} // namespace

void qenc_deblock_luma_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    qenc_deblock_luma_core8_mmx2( pix, stride, alpha, beta, tc0 );
    qenc_deblock_luma_core8_mmx2( pix + 8, stride, alpha, beta, tc0 + 2 );
    _mm_empty();
}

void qenc_deblock_luma_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    alignas(8) pixel buf[64];
    for( int half = 0; half < 2; half++, pix += 8 * stride, tc0 += 2 )
    {
        if( ( tc0[0] & tc0[1] ) < 0 )
            continue;
        to_stack( pix, stride, buf );
        qenc_deblock_luma_core8_mmx2( buf + 4 * 8, 8, alpha, beta, tc0 );
        from_stack( pix, stride, buf );
    }
    _mm_empty();
}

void qenc_deblock_luma_intra_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_luma_intra_core8_mmx2( pix, stride, alpha, beta );
    qenc_deblock_luma_intra_core8_mmx2( pix + 8, stride, alpha, beta );
    _mm_empty();
}

void qenc_deblock_luma_intra_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    alignas(8) pixel buf[64];
    for( int half = 0; half < 2; half++, pix += 8 * stride )
    {
        to_stack( pix, stride, buf );
        qenc_deblock_luma_intra_core8_mmx2( buf + 4 * 8, 8, alpha, beta );
        from_stack( pix, stride, buf );
    }
    _mm_empty();
}

/* Interleaved chroma across a horizontal edge: bytes 4i..4i+3 are segment i. */
void qenc_deblock_chroma_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    qenc_deblock_chroma_core_mmx2( pix, stride, alpha, beta, _mm_set1_pi16( tc[0] ), _mm_set1_pi16( tc[1] ) );
    qenc_deblock_chroma_core_mmx2( pix + 8, stride, alpha, beta, _mm_set1_pi16( tc[2] ), _mm_set1_pi16( tc[3] ) );
    _mm_empty();
}

/* Interleaved chroma across a vertical edge: 8 rows of p1u p1v p0u p0v q0u
 * q0v q1u q1v, two rows per segment; transposed, the u and v rows p1 p0 q0
 * q1 are buffer rows 0, 2, 4, 6 and 1, 3, 5, 7. */
void qenc_deblock_chroma_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    alignas(8) pixel buf[64];
    to_stack( pix, stride, buf );
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    const __m64 tlo = _mm_setr_pi16( tc[0], tc[0], tc[1], tc[1] ), thi = _mm_setr_pi16( tc[2], tc[2], tc[3], tc[3] );
    const __m64 z = _mm_setzero_si64();
#pragma GCC unroll 2
    for( int c = 0; c < 2; c++ )
    {
        __m64 lo[4], hi[4];
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            __m64 v = load8( buf + 8 * ( 2 * k + c ) );
            lo[k] = _mm_unpacklo_pi8( v, z );
            hi[k] = _mm_unpackhi_pi8( v, z );
        }
        chroma4( lo[0], lo[1], lo[2], lo[3], va, vb, tlo );
        chroma4( hi[0], hi[1], hi[2], hi[3], va, vb, thi );
        for( int k = 1; k < 3; k++ )
            store8( buf + 8 * ( 2 * k + c ), _mm_packs_pu16( lo[k], hi[k] ) );
    }
    from_stack( pix, stride, buf );
    _mm_empty();
}

void qenc_deblock_chroma_intra_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_chroma_intra_core_mmx2( pix, stride, alpha, beta );
    qenc_deblock_chroma_intra_core_mmx2( pix + 8, stride, alpha, beta );
    _mm_empty();
}

void qenc_deblock_chroma_intra_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    alignas(8) pixel buf[64];
    to_stack( pix, stride, buf );
    const __m64 va = _mm_set1_pi16( (short)alpha ), vb = _mm_set1_pi16( (short)beta );
    const __m64 z = _mm_setzero_si64();
#pragma GCC unroll 2
    for( int c = 0; c < 2; c++ )
    {
        __m64 lo[4], hi[4];
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            __m64 v = load8( buf + 8 * ( 2 * k + c ) );
            lo[k] = _mm_unpacklo_pi8( v, z );
            hi[k] = _mm_unpackhi_pi8( v, z );
        }
        chroma_intra4( lo[0], lo[1], lo[2], lo[3], va, vb );
        chroma_intra4( hi[0], hi[1], hi[2], hi[3], va, vb );
        for( int k = 1; k < 3; k++ )
            store8( buf + 8 * ( 2 * k + c ), _mm_packs_pu16( lo[k], hi[k] ) );
    }
    from_stack( pix, stride, buf );
    _mm_empty();
}

void qenc_deblock_strength_mmx2( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                 uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h )
{
    (void)h;
    const __m64 limit = _mm_setr_pi16( 3, (short)( mvy_limit - 1 ), 3, (short)( mvy_limit - 1 ) );
    /* horizontal edges: row e against the row above */
#pragma GCC unroll 4
    for( int e = 0; e < 4; e++ )
    {
        int v = _mm_cvtsi64_si32( bs4( nnz, ref, mv, 12 + 8 * e, 4 + 8 * e, limit, bframe ) );
        memcpy( bs[1][e], &v, 4 );
    }
    /* vertical edges: row k of blocks against their left neighbours gives
     * segment k of the four edges */
    __m64 r0 = bs4( nnz, ref, mv, 12, 11, limit, bframe );
    __m64 r1 = bs4( nnz, ref, mv, 20, 19, limit, bframe );
    __m64 r2 = bs4( nnz, ref, mv, 28, 27, limit, bframe );
    __m64 r3 = bs4( nnz, ref, mv, 36, 35, limit, bframe );
    /* 4x4 byte transpose */
    __m64 t0 = _mm_unpacklo_pi8( r0, r1 ), t1 = _mm_unpacklo_pi8( r2, r3 );
    store8( bs[0][0], _mm_unpacklo_pi16( t0, t1 ) );
    store8( bs[0][2], _mm_unpackhi_pi16( t0, t1 ) );
    _mm_empty();
}
