/* The MMXEXT intra predictors: byte sums by sum of absolute differences
 * against zero, three-tap filters from two rounding byte averages, and the
 * plane fill on 16-bit lanes. */
#include "common/x86/predict.h"

#include <string.h>

#include <xmmintrin.h>

namespace {

constexpr int S = QENC_FDEC_STRIDE;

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

inline void store4( pixel *p, __m64 v )
{
    int w = _mm_cvtsi64_si32( v );
    memcpy( p, &w, 4 );
}

inline __m64 mask_low( int bytes )
{
    return bytes >= 8 ? _mm_set1_pi32( -1 ) : bytes >= 4 ? _mm_set_pi32( 0, -1 ) : _mm_set_pi32( 0, ( 1 << ( 8 * bytes ) ) - 1 );
}

/* The sum of the first n (4 or 8) bytes at p. */
inline int sum_bytes( const pixel *p, int n )
{
    __m64 v = _mm_and_si64( load8( p ), mask_low( n ) );
    return _mm_cvtsi64_si32( _mm_sad_pu8( v, _mm_setzero_si64() ) );
}

inline int sum_left( const pixel *src, int n )
{
    int s = 0;
    for( int y = 0; y < n; y++ )
        s += src[y * S - 1];
    return s;
}

/* v in every byte: one word shuffle of v in both bytes of the low word. */
inline __m64 splat( int v )
{
    return _mm_shuffle_pi16( _mm_cvtsi32_si64( v * 0x0101 ), 0 );
}

inline void fill16( pixel *src, int v )
{
    __m64 d = splat( v );
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        store8( src + y * S, d );
        store8( src + y * S + 8, d );
    }
}

inline void fill8( pixel *src, __m64 d )
{
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        store8( src + y * S, d );
}

/* (a + 2b + c + 2) >> 2 per byte: the average of b and the average of a and
 * c rounded down (the rounding-up average less one where a + c is odd). */
inline __m64 filter3( __m64 a, __m64 b, __m64 c )
{
    __m64 ac = _mm_sub_pi8( _mm_avg_pu8( a, c ), _mm_and_si64( _mm_xor_si64( a, c ), _mm_set1_pi8( 1 ) ) );
    return _mm_avg_pu8( ac, b );
}

/* Rows of start + x * b + y * c in 16-bit lanes, >> 5 and clipped by the
 * unsigned pack; the sums stay inside 16 bits for 8-bit neighbours. */
template<int N>
void plane( pixel *src, int i00, int b, int c )
{
    __m64 vb = _mm_set1_pi16( (short)b ), vc = _mm_set1_pi16( (short)c );
    __m64 v[N / 4];
    v[0] = _mm_add_pi16( _mm_set1_pi16( (short)i00 ), _mm_mullo_pi16( _mm_setr_pi16( 0, 1, 2, 3 ), vb ) );
    for( int i = 1; i < N / 4; i++ )
        v[i] = _mm_add_pi16( v[i - 1], _mm_slli_pi16( vb, 2 ) );
    for( int y = 0; y < N; y++ )
    {
        for( int i = 0; i < N / 4; i += 2 )
        {
            store8( src + y * S + 4 * i, _mm_packs_pu16( _mm_srai_pi16( v[i], 5 ), _mm_srai_pi16( v[i + 1], 5 ) ) );
            v[i] = _mm_add_pi16( v[i], vc );
            v[i + 1] = _mm_add_pi16( v[i + 1], vc );
        }
    }
}

/* The 8x8 edge array filtered once: f1[k] averages elements k and k + 1,
 * f2[k] is the three-tap value centred on element k. */
struct edge8_t
{
    alignas(8) pixel f1[32];
    alignas(8) pixel f2[32];
};

void edge8_filter( const pixel *edge, edge8_t &f )
{
    /* b[1 + k] = edge[k]; element 6 is never written: take element 7, so
     * that f2[7] is the (l6 + 3 l7 + 2) >> 2 that HU ends with */
    alignas(8) pixel b[48];
    memcpy( b + 1, edge, 33 );
    b[0] = b[1];
    b[1 + 6] = edge[7];
    b[34] = b[33];
#pragma GCC unroll 4
    for( int k = 0; k < 32; k += 8 )
    {
        __m64 l = load8( b + k ), m = load8( b + k + 1 ), r = load8( b + k + 2 );
        store8( f.f2 + k, filter3( l, m, r ) );
        store8( f.f1 + k, _mm_avg_pu8( m, r ) );
    }
}

inline void row8( pixel *src, int y, const pixel *from )
{
    store8( src + y * S, load8( from ) );
}

/* The nine neighbours of a 4x4 block in a line l3 l2 l1 l0 lt t0 t1 t2 t3
 * (with the end samples repeated), filtered: f2 byte k is the three-tap
 * value centred on neighbour k, f1 byte k the average of neighbours k and
 * k + 1. */
void edge4_filter( const pixel *src, __m64 &f1, __m64 &f2 )
{
    alignas(8) pixel line[16] = {};
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        line[1 + 3 - y] = src[y * S - 1];
    line[5] = src[-1 - S];
#pragma GCC unroll 4
    for( int x = 0; x < 4; x++ )
        line[6 + x] = src[x - S];
    line[0] = line[1];
    line[10] = line[9];
    __m64 a = load8( line ), b = load8( line + 1 ), c = load8( line + 2 );
    f2 = filter3( a, b, c );
    f1 = _mm_avg_pu8( b, c );
}

inline __m64 byte_at( __m64 v, int k )
{
    return _mm_and_si64( _mm_srli_si64( v, 8 * k ), _mm_cvtsi32_si64( 0xff ) );
}

} // namespace

/* 16x16 */

void qenc_predict_16x16_h_mmx2( pixel *src )
{
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        __m64 d = splat( src[y * S - 1] );
        store8( src + y * S, d );
        store8( src + y * S + 8, d );
    }
    _mm_empty();
}

void qenc_predict_16x16_dc_mmx2( pixel *src )
{
    int top = sum_bytes( src - S, 8 ) + sum_bytes( src - S + 8, 8 );
    fill16( src, ( top + sum_left( src, 16 ) + 16 ) >> 5 );
    _mm_empty();
}

void qenc_predict_16x16_dc_top_mmx2( pixel *src )
{
    int top = sum_bytes( src - S, 8 ) + sum_bytes( src - S + 8, 8 );
    fill16( src, ( top + 8 ) >> 4 );
    _mm_empty();
}

void qenc_predict_16x16_dc_left_mmx2( pixel *src )
{
    fill16( src, ( sum_left( src, 16 ) + 8 ) >> 4 );
    _mm_empty();
}

/* Installed on MMX alone: encoder open refuses processors without SSE, and
 * those always have MMXEXT. */
void qenc_predict_16x16_p_mmx2( pixel *src )
{
    int H = 0, V = 0;
    for( int i = 1; i <= 8; i++ )
    {
        H += i * ( src[7 + i - S] - src[7 - i - S] );
        V += i * ( src[( 7 + i ) * S - 1] - src[( 7 - i ) * S - 1] );
    }
    int a = 16 * ( src[15 * S - 1] + src[15 - S] );
    int b = ( 5 * H + 32 ) >> 6;
    int c = ( 5 * V + 32 ) >> 6;
    plane<16>( src, a - 7 * b - 7 * c + 16, b, c );
    _mm_empty();
}

/* 8x8 chroma */

void qenc_predict_8x8c_h_mmx2( pixel *src )
{
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        store8( src + y * S, splat( src[y * S - 1] ) );
    _mm_empty();
}

/* Two DC values side by side, 4 bytes each. */
inline __m64 dc_pair( int d0, int d1 )
{
    return _mm_unpacklo_pi32( splat( d0 ), splat( d1 ) );
}

void qenc_predict_8x8c_dc_top_mmx2( pixel *src )
{
    int s0 = sum_bytes( src - S, 4 ), s1 = sum_bytes( src - S + 4, 4 );
    fill8( src, dc_pair( ( s0 + 2 ) >> 2, ( s1 + 2 ) >> 2 ) );
    _mm_empty();
}

void qenc_predict_8x8c_dc_mmx2( pixel *src )
{
    int s0 = sum_bytes( src - S, 4 ), s1 = sum_bytes( src - S + 4, 4 );
    int s2 = sum_left( src, 4 ), s3 = sum_left( src + 4 * S, 4 );
    __m64 t = dc_pair( ( s0 + s2 + 4 ) >> 3, ( s1 + 2 ) >> 2 );
    __m64 b = dc_pair( ( s3 + 2 ) >> 2, ( s1 + s3 + 4 ) >> 3 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
    {
        store8( src + y * S, t );
        store8( src + ( y + 4 ) * S, b );
    }
    _mm_empty();
}

void qenc_predict_8x8c_p_mmx2( pixel *src )
{
    int H = 0, V = 0;
    for( int i = 1; i <= 4; i++ )
    {
        H += i * ( src[3 + i - S] - src[3 - i - S] );
        V += i * ( src[( 3 + i ) * S - 1] - src[( 3 - i ) * S - 1] );
    }
    int a = 16 * ( src[7 * S - 1] + src[7 - S] );
    int b = ( 17 * H + 16 ) >> 5;
    int c = ( 17 * V + 16 ) >> 5;
    plane<8>( src, a - 3 * b - 3 * c + 16, b, c );
    _mm_empty();
}

/* 8x8 luma, from the filtered edge array */

void qenc_predict_8x8_v_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    fill8( src, load8( edge + 16 ) );
    _mm_empty();
}

void qenc_predict_8x8_h_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        store8( src + y * S, splat( edge[14 - y] ) );
    _mm_empty();
}

void qenc_predict_8x8_dc_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    fill8( src, splat( ( sum_bytes( edge + 7, 8 ) + sum_bytes( edge + 16, 8 ) + 8 ) >> 4 ) );
    _mm_empty();
}

void qenc_predict_8x8_dc_top_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    fill8( src, splat( ( sum_bytes( edge + 16, 8 ) + 4 ) >> 3 ) );
    _mm_empty();
}

void qenc_predict_8x8_dc_left_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    fill8( src, splat( ( sum_bytes( edge + 7, 8 ) + 4 ) >> 3 ) );
    _mm_empty();
}

void qenc_predict_8x8_ddl_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    edge8_t f;
    edge8_filter( edge, f );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        row8( src, y, f.f2 + 17 + y );
    _mm_empty();
}

void qenc_predict_8x8_ddr_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    edge8_t f;
    edge8_filter( edge, f );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        row8( src, y, f.f2 + 15 - y );
    _mm_empty();
}

/* Rows 2m and 2m + 1 start from the averages and the three-tap values of the
 * top row; each pair of rows moves right by one and takes a new first sample
 * from the left column. */
void qenc_predict_8x8_vr_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    edge8_t f;
    edge8_filter( edge, f );
    __m64 even = load8( f.f1 + 15 ), odd = load8( f.f2 + 15 );
#pragma GCC unroll 4
    for( int m = 0; m < 4; m++ )
    {
        store8( src + 2 * m * S, even );
        store8( src + ( 2 * m + 1 ) * S, odd );
        even = _mm_or_si64( _mm_slli_si64( even, 8 ), _mm_cvtsi32_si64( f.f2[14 - 2 * m] ) );
        odd = _mm_or_si64( _mm_slli_si64( odd, 8 ), _mm_cvtsi32_si64( f.f2[13 - 2 * m] ) );
    }
    _mm_empty();
}

/* Pairs (f1[k], f2[k + 1]) of the left column from k = 7 up, then the
 * three-tap values of the top row; row y starts at pair 7 - y. */
void qenc_predict_8x8_hd_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    edge8_t f;
    edge8_filter( edge, f );
    alignas(8) pixel c[24];
    __m64 a = load8( f.f1 + 7 ), b = load8( f.f2 + 8 );
    store8( c, _mm_unpacklo_pi8( a, b ) );
    store8( c + 8, _mm_unpackhi_pi8( a, b ) );
    store8( c + 16, load8( f.f2 + 16 ) );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        row8( src, y, c + 14 - 2 * y );
    _mm_empty();
}

/* Pairs (f1[k], f2[k]) going down the left column from k = 13, the last
 * pair of the bottom sample, then the bottom sample repeated; row y starts
 * at pair y. */
void qenc_predict_8x8_hu_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    edge8_t f;
    edge8_filter( edge, f );
    __m64 a = load8( f.f1 + 7 ), b = load8( f.f2 + 7 );
    /* pairs k = 7..10 and 11..14 as 16-bit lanes, each group reversed */
    __m64 lo = _mm_shuffle_pi16( _mm_unpacklo_pi8( a, b ), _MM_SHUFFLE( 0, 1, 2, 3 ) );
    __m64 hi = _mm_shuffle_pi16( _mm_unpackhi_pi8( a, b ), _MM_SHUFFLE( 0, 1, 2, 3 ) );
    const __m64 l7 = splat( edge[7] );
    alignas(8) pixel d[32];
    /* pairs 13..10, then 9..7 and the bottom pair */
    store8( d, _mm_or_si64( _mm_srli_si64( hi, 16 ), _mm_slli_si64( lo, 48 ) ) );
    store8( d + 8, _mm_or_si64( _mm_srli_si64( lo, 16 ), _mm_slli_si64( l7, 48 ) ) );
    store8( d + 16, l7 );
    store8( d + 24, l7 );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        row8( src, y, d + 2 * y );
    _mm_empty();
}

/* The 8x8 edge builder: the top row with its top-right is filtered 8
 * samples at a time, the left column sample by sample. */
void qenc_predict_8x8_filter_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters )
{
    const pixel *top = src - S;
    int have_lt = i_neighbor & QENC_MB_TOPLEFT;
    if( i_filters & QENC_MB_LEFT )
    {
        pixel l[9];
#pragma GCC unroll 8
        for( int y = 0; y < 8; y++ )
            l[y + 1] = src[y * S - 1];
        l[0] = have_lt ? top[-1] : l[1];
        edge[15] = (pixel)( ( top[0] + 2 * top[-1] + l[1] + 2 ) >> 2 );
#pragma GCC unroll 7
        for( int y = 0; y < 7; y++ )
            edge[14 - y] = (pixel)( ( l[y] + 2 * l[y + 1] + l[y + 2] + 2 ) >> 2 );
        edge[7] = (pixel)( ( l[7] + 3 * l[8] + 2 ) >> 2 );
    }
    if( i_filters & QENC_MB_TOP )
    {
        int have_tr = i_neighbor & QENC_MB_TOPRIGHT;
        /* top[x - 1], top[x], top[x + 1] for x = 0..7, with the substitutes
         * at the ends: top[0] for a missing top-left, top[7] for a missing
         * top-right */
        const __m64 first = _mm_cvtsi32_si64( 0xff ), last = _mm_slli_si64( first, 56 );
        __m64 b = load8( top ), a = load8( top - 1 ), c = load8( top + 1 );
        if( !have_lt )
            a = _mm_or_si64( _mm_and_si64( first, b ), _mm_andnot_si64( first, a ) );
        if( !have_tr )
            c = _mm_or_si64( _mm_and_si64( last, b ), _mm_andnot_si64( last, c ) );
        store8( edge + 16, filter3( a, b, c ) );
        if( i_filters & QENC_MB_TOPRIGHT )
        {
            if( have_tr )
            {
                /* x = 8..15, top[16] taken as top[15] */
                __m64 b2 = load8( top + 8 ), a2 = load8( top + 7 ), c2 = load8( top + 9 );
                c2 = _mm_or_si64( _mm_and_si64( last, b2 ), _mm_andnot_si64( last, c2 ) );
                store8( edge + 24, filter3( a2, b2, c2 ) );
                edge[32] = edge[31];
            }
            else
                memset( edge + 24, top[7], 9 );
        }
    }
    _mm_empty();
}

/* 4x4 */

void qenc_predict_4x4_dc_mmx2( pixel *src )
{
    __m64 d = splat( ( sum_bytes( src - S, 4 ) + sum_left( src, 4 ) + 4 ) >> 3 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        store4( src + y * S, d );
    _mm_empty();
}

/* The top row t0..t7: three-tap values of t(i), t(i+1), t(i+2) with t7
 * repeated past the end, so that the last is (t6 + 3 t7 + 2) >> 2. */
void qenc_predict_4x4_ddl_mmx2( pixel *src )
{
    const __m64 hi = _mm_slli_si64( _mm_cvtsi32_si64( 0xff ), 56 );
    __m64 t = load8( src - S );
    __m64 t7 = _mm_and_si64( t, hi );
    __m64 t1 = _mm_or_si64( _mm_srli_si64( t, 8 ), t7 );
    __m64 t2 = _mm_or_si64( _mm_srli_si64( t1, 8 ), t7 );
    __m64 f = filter3( t, t1, t2 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        store4( src + y * S, _mm_srli_si64( f, 8 * y ) );
    _mm_empty();
}

void qenc_predict_4x4_vl_mmx2( pixel *src )
{
    __m64 t = load8( src - S );
    __m64 t1 = _mm_srli_si64( t, 8 ), t2 = _mm_srli_si64( t, 16 );
    __m64 f1 = _mm_avg_pu8( t, t1 ), f2 = filter3( t, t1, t2 );
    store4( src, f1 );
    store4( src + S, f2 );
    store4( src + 2 * S, _mm_srli_si64( f1, 8 ) );
    store4( src + 3 * S, _mm_srli_si64( f2, 8 ) );
    _mm_empty();
}

void qenc_predict_4x4_ddr_mmx2( pixel *src )
{
    __m64 f1, f2;
    edge4_filter( src, f1, f2 );
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        store4( src + y * S, _mm_srli_si64( f2, 8 * ( 4 - y ) ) );
    _mm_empty();
}

void qenc_predict_4x4_vr_mmx2( pixel *src )
{
    __m64 f1, f2;
    edge4_filter( src, f1, f2 );
    store4( src, _mm_srli_si64( f1, 32 ) );
    store4( src + S, _mm_srli_si64( f2, 32 ) );
    store4( src + 2 * S, _mm_or_si64( _mm_slli_si64( _mm_srli_si64( f1, 32 ), 8 ), byte_at( f2, 3 ) ) );
    store4( src + 3 * S, _mm_or_si64( _mm_slli_si64( _mm_srli_si64( f2, 32 ), 8 ), byte_at( f2, 2 ) ) );
    _mm_empty();
}

/* Pairs (f1[k], f2[k + 1]) from k = 0; row y starts at pair 3 - y, the top
 * row ends with two three-tap values of the top row. */
void qenc_predict_4x4_hd_mmx2( pixel *src )
{
    __m64 f1, f2;
    edge4_filter( src, f1, f2 );
    __m64 j = _mm_unpacklo_pi8( f1, _mm_srli_si64( f2, 8 ) );
    store4( src, _mm_or_si64( _mm_srli_si64( j, 48 ), _mm_slli_si64( _mm_srli_si64( f2, 40 ), 16 ) ) );
    store4( src + S, _mm_srli_si64( j, 32 ) );
    store4( src + 2 * S, _mm_srli_si64( j, 16 ) );
    store4( src + 3 * S, j );
    _mm_empty();
}

/* The left column l0..l3 with l3 repeated: pairs of the average and the
 * three-tap value going down, row y starting at pair y. */
void qenc_predict_4x4_hu_mmx2( pixel *src )
{
    alignas(8) pixel l[8];
#pragma GCC unroll 4
    for( int y = 0; y < 4; y++ )
        l[y] = src[y * S - 1];
    memset( l + 4, l[3], 4 );
    __m64 v = load8( l );
    const __m64 l3 = _mm_slli_si64( splat( l[3] ), 56 );
    __m64 v1 = _mm_or_si64( _mm_srli_si64( v, 8 ), l3 );
    __m64 v2 = _mm_or_si64( _mm_srli_si64( v1, 8 ), l3 );
    __m64 h1 = _mm_avg_pu8( v, v1 ), h2 = filter3( v, v1, v2 );
    __m64 k = _mm_unpacklo_pi8( h1, h2 ), k2 = _mm_unpackhi_pi8( h1, h2 );
    store4( src, k );
    store4( src + S, _mm_srli_si64( k, 16 ) );
    store4( src + 2 * S, _mm_srli_si64( k, 32 ) );
    store4( src + 3 * S, _mm_or_si64( _mm_srli_si64( k, 48 ), _mm_slli_si64( k2, 16 ) ) );
    _mm_empty();
}
