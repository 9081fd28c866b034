/* The deblocking edge filters on 128-bit vectors, included inside an
 * anonymous namespace by each level's file, which compiles them with its own
 * flags.
 *
 * The filters work on eight 16-bit lanes, one line across the edge each:
 * horizontal edges take the lanes straight from the rows around the edge,
 * vertical edges transpose the 8 bytes around the edge of 8 rows first and
 * back afterwards (rows p3 and q3 come back unchanged). */

#include "common/x86/transpose-sse.h"

inline __m128i b_abs_diff( __m128i a, __m128i b )
{
    __m128i d = _mm_sub_epi16( a, b );
    return _mm_max_epi16( d, _mm_sub_epi16( _mm_setzero_si128(), d ) );
}

inline __m128i b_clip( __m128i x, __m128i lo, __m128i hi )
{
    return _mm_min_epi16( _mm_max_epi16( x, lo ), hi );
}

inline __m128i b_select( __m128i mask, __m128i a, __m128i b )
{
    return _mm_or_si128( _mm_and_si128( mask, a ), _mm_andnot_si128( mask, b ) );
}

/* The lines where the edge is filtered at all. */
inline __m128i b_edge_mask( __m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i alpha, __m128i beta )
{
    __m128i m = _mm_cmpgt_epi16( alpha, b_abs_diff( p0, q0 ) );
    m = _mm_and_si128( m, _mm_cmpgt_epi16( beta, b_abs_diff( p1, p0 ) ) );
    return _mm_and_si128( m, _mm_cmpgt_epi16( beta, b_abs_diff( q1, q0 ) ) );
}

/* p0 + delta and q0 - delta of the normal filters, clipped to tc. */
inline void b_delta( __m128i &p0, __m128i &q0, __m128i p1, __m128i q1, __m128i tc, __m128i m )
{
    __m128i d = _mm_add_epi16( _mm_slli_epi16( _mm_sub_epi16( q0, p0 ), 2 ), _mm_sub_epi16( p1, q1 ) );
    d = _mm_srai_epi16( _mm_add_epi16( d, _mm_set1_epi16( 4 ) ), 3 );
    d = b_clip( d, _mm_sub_epi16( _mm_setzero_si128(), tc ), tc );
    d = _mm_and_si128( d, m );
    const __m128i z = _mm_setzero_si128(), mx = _mm_set1_epi16( 255 );
    p0 = b_clip( _mm_add_epi16( p0, d ), z, mx );
    q0 = b_clip( _mm_sub_epi16( q0, d ), z, mx );
}

/* The normal luma filter; on: lanes whose tc0 is not negative. */
inline void b_luma( __m128i r[8], int alpha, int beta, __m128i tc0, __m128i on )
{
    __m128i p2 = r[1], p1 = r[2], p0 = r[3], q0 = r[4], q1 = r[5], q2 = r[6];
    const __m128i va = _mm_set1_epi16( (short)alpha ), vb = _mm_set1_epi16( (short)beta );
    const __m128i one = _mm_set1_epi16( 1 );
    __m128i m = _mm_and_si128( on, b_edge_mask( p1, p0, q0, q1, va, vb ) );
    __m128i ap = _mm_and_si128( m, _mm_cmpgt_epi16( vb, b_abs_diff( p2, p0 ) ) );
    __m128i aq = _mm_and_si128( m, _mm_cmpgt_epi16( vb, b_abs_diff( q2, q0 ) ) );
    __m128i avg = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( p0, q0 ), one ), 1 );
    __m128i ntc0 = _mm_sub_epi16( _mm_setzero_si128(), tc0 );
    __m128i np1 = _mm_add_epi16( p1, b_clip( _mm_sub_epi16( _mm_srai_epi16( _mm_add_epi16( p2, avg ), 1 ), p1 ), ntc0, tc0 ) );
    __m128i nq1 = _mm_add_epi16( q1, b_clip( _mm_sub_epi16( _mm_srai_epi16( _mm_add_epi16( q2, avg ), 1 ), q1 ), ntc0, tc0 ) );
    __m128i tc = _mm_sub_epi16( _mm_sub_epi16( tc0, ap ), aq ); /* masks are -1 */
    b_delta( p0, q0, p1, q1, tc, m );
    r[2] = b_select( ap, np1, p1 );
    r[3] = p0;
    r[4] = q0;
    r[5] = b_select( aq, nq1, q1 );
}

inline void b_luma_intra( __m128i r[8], int alpha, int beta )
{
    __m128i p3 = r[0], p2 = r[1], p1 = r[2], p0 = r[3], q0 = r[4], q1 = r[5], q2 = r[6], q3 = r[7];
    const __m128i va = _mm_set1_epi16( (short)alpha ), vb = _mm_set1_epi16( (short)beta );
    const __m128i two = _mm_set1_epi16( 2 ), four = _mm_set1_epi16( 4 );
    __m128i m = b_edge_mask( p1, p0, q0, q1, va, vb );
    __m128i strong = _mm_and_si128( m, _mm_cmpgt_epi16( _mm_set1_epi16( (short)( ( alpha >> 2 ) + 2 ) ), b_abs_diff( p0, q0 ) ) );
    __m128i sp = _mm_and_si128( strong, _mm_cmpgt_epi16( vb, b_abs_diff( p2, p0 ) ) );
    __m128i sq = _mm_and_si128( strong, _mm_cmpgt_epi16( vb, b_abs_diff( q2, q0 ) ) );
    __m128i s = _mm_add_epi16( _mm_add_epi16( p1, p0 ), q0 ); /* p1 + p0 + q0 */
    __m128i t = _mm_add_epi16( _mm_add_epi16( p0, q0 ), q1 ); /* p0 + q0 + q1 */
    /* strong p side */
    __m128i sp0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( p2, _mm_slli_epi16( s, 1 ) ), q1 ), four ), 3 );
    __m128i sp1 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( p2, s ), two ), 2 );
    __m128i sp2 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( p3, 1 ), _mm_add_epi16( _mm_slli_epi16( p2, 1 ), p2 ) ), s ), four ), 3 );
    __m128i wp0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( p1, 1 ), p0 ), q1 ), two ), 2 );
    /* strong q side */
    __m128i sq0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( q2, _mm_slli_epi16( t, 1 ) ), p1 ), four ), 3 );
    __m128i sq1 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( q2, t ), two ), 2 );
    __m128i sq2 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( q3, 1 ), _mm_add_epi16( _mm_slli_epi16( q2, 1 ), q2 ) ), t ), four ), 3 );
    __m128i wq0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( q1, 1 ), q0 ), p1 ), two ), 2 );
    r[1] = b_select( sp, sp2, p2 );
    r[2] = b_select( sp, sp1, p1 );
    r[3] = b_select( sp, sp0, b_select( m, wp0, p0 ) );
    r[4] = b_select( sq, sq0, b_select( m, wq0, q0 ) );
    r[5] = b_select( sq, sq1, q1 );
    r[6] = b_select( sq, sq2, q2 );
}

/* Chroma: p1 p0 q0 q1; on: lanes whose tc is positive. */
inline void b_chroma( __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, int alpha, int beta, __m128i tc, __m128i on )
{
    __m128i m = _mm_and_si128( on, b_edge_mask( p1, p0, q0, q1, _mm_set1_epi16( (short)alpha ), _mm_set1_epi16( (short)beta ) ) );
    b_delta( p0, q0, p1, q1, tc, m );
}

inline void b_chroma_intra( __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, int alpha, int beta )
{
    __m128i m = b_edge_mask( p1, p0, q0, q1, _mm_set1_epi16( (short)alpha ), _mm_set1_epi16( (short)beta ) );
    const __m128i two = _mm_set1_epi16( 2 );
    __m128i np0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( p1, 1 ), p0 ), q1 ), two ), 2 );
    __m128i nq0 = _mm_srai_epi16( _mm_add_epi16( _mm_add_epi16( _mm_add_epi16( _mm_slli_epi16( q1, 1 ), q0 ), p1 ), two ), 2 );
    p0 = b_select( m, np0, p0 );
    q0 = b_select( m, nq0, q0 );
}

/* tc values of two segments over 4 lanes each, or of four over 2 lanes. */
inline __m128i b_tc_4lanes( const int8_t *tc )
{
    return _mm_set_epi16( tc[1], tc[1], tc[1], tc[1], tc[0], tc[0], tc[0], tc[0] );
}
inline __m128i b_tc_2lanes( const int8_t *tc )
{
    return _mm_set_epi16( tc[3], tc[3], tc[2], tc[2], tc[1], tc[1], tc[0], tc[0] );
}


/* The 8 bytes from x = -4 of 8 rows, as 16-bit lanes transposed: register k
 * holds byte column k of the rows. */
inline void b_load_columns( const pixel *pix, intptr_t stride, __m128i r[8] )
{
    const __m128i z = _mm_setzero_si128();
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        r[y] = _mm_unpacklo_epi8( _mm_loadl_epi64( (const __m128i *)( pix - 4 + y * stride ) ), z );
    transpose8x8_epi16( r );
}

inline void b_store_columns( pixel *pix, intptr_t stride, __m128i r[8] )
{
    transpose8x8_epi16( r );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        _mm_storel_epi64( (__m128i *)( pix - 4 + y * stride ), _mm_packus_epi16( r[y], r[y] ) );
}

/* Rows -4..3 around a horizontal edge, 8 pixels from x = 0 or 8. */
inline void b_load_rows( const pixel *pix, intptr_t stride, __m128i lo[8], __m128i hi[8], int first, int last )
{
    const __m128i z = _mm_setzero_si128();
    for( int k = first; k <= last; k++ )
    {
        __m128i v = _mm_load_si128( (const __m128i *)( pix + ( k - 4 ) * stride ) );
        lo[k] = _mm_unpacklo_epi8( v, z );
        hi[k] = _mm_unpackhi_epi8( v, z );
    }
}

inline void b_store_rows( pixel *pix, intptr_t stride, __m128i lo[8], __m128i hi[8], int first, int last )
{
    for( int k = first; k <= last; k++ )
        _mm_store_si128( (__m128i *)( pix + ( k - 4 ) * stride ), _mm_packus_epi16( lo[k], hi[k] ) );
}

inline __m128i b_on_luma( __m128i tc ) { return _mm_cmpgt_epi16( tc, _mm_set1_epi16( -1 ) ); }
inline __m128i b_on_chroma( __m128i tc ) { return _mm_cmpgt_epi16( tc, _mm_setzero_si128() ); }

[[maybe_unused]] void luma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    if( ( tc0[0] & tc0[1] & tc0[2] & tc0[3] ) < 0 )
        return;
    __m128i lo[8], hi[8];
    b_load_rows( pix, stride, lo, hi, 1, 6 );
    lo[0] = hi[0] = lo[7] = hi[7] = _mm_setzero_si128();
    __m128i t0 = b_tc_4lanes( tc0 ), t1 = b_tc_4lanes( tc0 + 2 );
    b_luma( lo, alpha, beta, t0, b_on_luma( t0 ) );
    b_luma( hi, alpha, beta, t1, b_on_luma( t1 ) );
    b_store_rows( pix, stride, lo, hi, 2, 5 );
}

[[maybe_unused]] void luma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    for( int half = 0; half < 2; half++, pix += 8 * stride, tc0 += 2 )
    {
        if( ( tc0[0] & tc0[1] ) < 0 )
            continue;
        __m128i r[8];
        b_load_columns( pix, stride, r );
        __m128i t = b_tc_4lanes( tc0 );
        b_luma( r, alpha, beta, t, b_on_luma( t ) );
        b_store_columns( pix, stride, r );
    }
}

[[maybe_unused]] void luma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    __m128i lo[8], hi[8];
    b_load_rows( pix, stride, lo, hi, 0, 7 );
    b_luma_intra( lo, alpha, beta );
    b_luma_intra( hi, alpha, beta );
    b_store_rows( pix, stride, lo, hi, 1, 6 );
}

[[maybe_unused]] void luma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    for( int half = 0; half < 2; half++, pix += 8 * stride )
    {
        __m128i r[8];
        b_load_columns( pix, stride, r );
        b_luma_intra( r, alpha, beta );
        b_store_columns( pix, stride, r );
    }
}

/* Interleaved chroma across a horizontal edge: bytes 4i..4i+3 are segment i. */
[[maybe_unused]] void chroma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    __m128i lo[8], hi[8];
    b_load_rows( pix, stride, lo, hi, 2, 5 );
    __m128i t0 = b_tc_4lanes( tc ), t1 = b_tc_4lanes( tc + 2 );
    b_chroma( lo[2], lo[3], lo[4], lo[5], alpha, beta, t0, b_on_chroma( t0 ) );
    b_chroma( hi[2], hi[3], hi[4], hi[5], alpha, beta, t1, b_on_chroma( t1 ) );
    b_store_rows( pix, stride, lo, hi, 3, 4 );
}

[[maybe_unused]] void chroma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    __m128i lo[8], hi[8];
    b_load_rows( pix, stride, lo, hi, 2, 5 );
    b_chroma_intra( lo[2], lo[3], lo[4], lo[5], alpha, beta );
    b_chroma_intra( hi[2], hi[3], hi[4], hi[5], alpha, beta );
    b_store_rows( pix, stride, lo, hi, 3, 4 );
}

/* Interleaved chroma across a vertical edge: 8 rows of p1u p1v p0u p0v q0u
 * q0v q1u q1v, two rows per segment. */
[[maybe_unused]] void chroma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    __m128i r[8];
    b_load_columns( pix, stride, r );
    __m128i t = b_tc_2lanes( tc ), on = b_on_chroma( t );
    b_chroma( r[0], r[2], r[4], r[6], alpha, beta, t, on );
    b_chroma( r[1], r[3], r[5], r[7], alpha, beta, t, on );
    b_store_columns( pix, stride, r );
}

[[maybe_unused]] void chroma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    __m128i r[8];
    b_load_columns( pix, stride, r );
    b_chroma_intra( r[0], r[2], r[4], r[6], alpha, beta );
    b_chroma_intra( r[1], r[3], r[5], r[7], alpha, beta );
    b_store_columns( pix, stride, r );
}

/* Boundary strengths.  For four blocks of the cache starting at c and their
 * neighbours starting at n (one entry left or one row up): 2 where either has
 * coefficients, else 1 where a reference or a vector differs by the limits,
 * as 4 bytes of the result's low word. */
inline __m128i b_bs4( const uint8_t *nnz, int8_t ref[2][40], int16_t mv[2][40][2], int c, int n,
                      __m128i limit, int bframe )
{
    int a, b;
    memcpy( &a, nnz + c, 4 );
    memcpy( &b, nnz + n, 4 );
    const __m128i z = _mm_setzero_si128();
    __m128i nz = _mm_xor_si128( _mm_cmpeq_epi8( _mm_cvtsi32_si128( a | b ), z ), _mm_set1_epi32( -1 ) );
    __m128i mvd = z;
    for( int l = 0; l <= bframe; l++ )
    {
        memcpy( &a, ref[l] + c, 4 );
        memcpy( &b, ref[l] + n, 4 );
        __m128i rd = _mm_xor_si128( _mm_cmpeq_epi8( _mm_cvtsi32_si128( a ), _mm_cvtsi32_si128( b ) ), _mm_set1_epi32( -1 ) );
        /* saturating differences: only whether they reach the limit matters */
        __m128i d = _mm_subs_epi16( _mm_loadu_si128( (const __m128i *)mv[l][c] ), _mm_loadu_si128( (const __m128i *)mv[l][n] ) );
        d = _mm_max_epi16( d, _mm_subs_epi16( z, d ) );
        __m128i big = _mm_cmpgt_epi16( d, limit );
        /* one flag per block from its x and y lanes */
        big = _mm_xor_si128( _mm_cmpeq_epi32( big, z ), _mm_set1_epi32( -1 ) );
        big = _mm_packs_epi32( big, big );
        big = _mm_packs_epi16( big, big );
        mvd = _mm_or_si128( mvd, _mm_or_si128( rd, big ) );
    }
    const __m128i one = _mm_set1_epi8( 1 ), two = _mm_set1_epi8( 2 );
    return _mm_or_si128( _mm_and_si128( nz, two ), _mm_andnot_si128( nz, _mm_and_si128( mvd, one ) ) );
}

[[maybe_unused]] void deblock_strength( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                        uint8_t bs[2][8][4], int mvy_limit, int bframe )
{
    const __m128i limit = _mm_set_epi16( (short)( mvy_limit - 1 ), 3, (short)( mvy_limit - 1 ), 3,
                                         (short)( mvy_limit - 1 ), 3, (short)( mvy_limit - 1 ), 3 );
    /* horizontal edges: row e against the row above */
#pragma GCC unroll 4
    for( int e = 0; e < 4; e++ )
    {
        int v = _mm_cvtsi128_si32( b_bs4( nnz, ref, mv, 12 + 8 * e, 4 + 8 * e, limit, bframe ) );
        memcpy( bs[1][e], &v, 4 );
    }
    /* vertical edges: row k of blocks against their left neighbours gives
     * segment k of the four edges */
    __m128i r0 = b_bs4( nnz, ref, mv, 12, 11, limit, bframe );
    __m128i r1 = b_bs4( nnz, ref, mv, 20, 19, limit, bframe );
    __m128i r2 = b_bs4( nnz, ref, mv, 28, 27, limit, bframe );
    __m128i r3 = b_bs4( nnz, ref, mv, 36, 35, limit, bframe );
    /* 4x4 byte transpose */
    __m128i t0 = _mm_unpacklo_epi8( r0, r1 ), t1 = _mm_unpacklo_epi8( r2, r3 );
    __m128i t = _mm_unpacklo_epi16( t0, t1 );
    _mm_storeu_si128( (__m128i *)bs[0], t );
}
