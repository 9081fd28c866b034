#include "common/x86/dct.h"

#include <mmintrin.h>

namespace {

#define Z_GATHER_MMX 1
#include "common/x86/dct-gather.h"

/* Registers hold rows of four 16-bit values. */
inline void transpose4x4( __m64 &a, __m64 &b, __m64 &c, __m64 &d )
{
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
    return _mm_add_pi16( _mm_add_pi16( _mm_srai_pi16( x, 1 ), _mm_srai_pi16( y, 1 ) ),
                         _mm_and_si64( _mm_or_si64( x, y ), one ) );
}
inline __m64 half_diff( __m64 x, __m64 y )
{
    const __m64 one = _mm_set1_pi16( 1 );
    return _mm_add_pi16( _mm_sub_pi16( _mm_srai_pi16( x, 1 ), _mm_srai_pi16( y, 1 ) ),
                         _mm_andnot_si64( y, _mm_and_si64( x, one ) ) );
}

inline void load4( const dctcoef *d, __m64 r[4] )
{
    for( int i = 0; i < 4; i++ )
        r[i] = *(const __m64 *)( d + 4 * i );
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
}

void qenc_idct4x4dc_mmx( dctcoef d[16] )
{
    __m64 r[4];
    load4( d, r );
    transpose4x4( r[0], r[1], r[2], r[3] );
    hadamard4( r[0], r[1], r[2], r[3] );
    transpose4x4( r[0], r[1], r[2], r[3] );
    hadamard4( r[0], r[1], r[2], r[3] );    /* registers b, lanes a */
    transpose4x4( r[0], r[1], r[2], r[3] );
    for( int i = 0; i < 4; i++ )
        *(__m64 *)( d + 4 * i ) = r[i];
}

void qenc_zigzag_scan_4x4_frame_mmx( dctcoef *level, const dctcoef *dct )
{
    __m64 in[4], out[4];
    load4( dct, in );
    z_shift_gather<z_scan4_frame, 16>( out, in );
    for( int i = 0; i < 4; i++ )
        *(__m64 *)( level + 4 * i ) = out[i];
    _mm_empty();
}

/* dst[16 i + j] = src[i + 4 j]: the groups of four levels, taken four at a
 * time, transposed. */
void qenc_zigzag_interleave_8x8_cavlc_mmx( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    __m64 any[4] = { _mm_setzero_si64(), _mm_setzero_si64(), _mm_setzero_si64(), _mm_setzero_si64() };
    for( int a = 0; a < 4; a++ )
    {
        __m64 r[4];
        load4( src + 16 * a, r );
        transpose4x4( r[0], r[1], r[2], r[3] );
        for( int i = 0; i < 4; i++ )
        {
            *(__m64 *)( dst + 16 * i + 4 * a ) = r[i];
            any[i] = _mm_or_si64( any[i], r[i] );
        }
    }
    for( int i = 0; i < 4; i++ )
    {
        __m64 o = _mm_or_si64( any[i], _mm_srli_si64( any[i], 32 ) );
        nnz[( i & 1 ) + 8 * ( i >> 1 )] = _mm_cvtsi64_si32( o ) != 0;
    }
    _mm_empty();
}
