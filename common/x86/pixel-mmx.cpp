/* MMX versions of SSD.  The MMX state is left in use: callers clear it. */
#include "common/x86/pixel.h"

#include <mmintrin.h>
#include <string.h>

#include "common/pixel.h"

namespace {

// The copy through memcpy lets p have any alignment; all eight bytes at p must be readable.
inline __m64 load8( const pixel *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}

// Exactly four bytes are read, so a 4-wide block is not overrun; the upper half of the register
// becomes zero.
inline __m64 load4( const pixel *p )
{
    int v;
    memcpy( &v, p, 4 );
    return _mm_cvtsi32_si64( v );
}

/* Squares of eight byte differences, paired into two 32-bit lanes: the
 * bytes are widened with the same register, so the differences are exact. */
inline __m64 ssd8( __m64 a, __m64 b )
{
    const __m64 z = _mm_setzero_si64();
    __m64 lo = _mm_sub_pi16( _mm_unpacklo_pi8( a, z ), _mm_unpacklo_pi8( b, z ) );
    __m64 hi = _mm_sub_pi16( _mm_unpackhi_pi8( a, z ), _mm_unpackhi_pi8( b, z ) );
    // A difference lies in -255..255, so one square reaches 65025 and would not fit a signed
    // 16-bit lane; madd squares and pairs straight into 32 bits.
    return _mm_add_pi32( _mm_madd_pi16( lo, lo ), _mm_madd_pi16( hi, hi ) );
}

// W must be 4 or a multiple of 8, because the wide branch advances eight pixels at a time. The
// largest block here, 16x16, totals at most 256 * 65025 = 16646400, well within an int.
template<int W, int H>
int ssd_wxh( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    __m64 acc = _mm_setzero_si64();
    for( int y = 0; y < H; y++ )
    {
        if constexpr( W == 4 )
        {
            // The 4-wide case has a single register of differences per row, so it is widened here
            // instead of going through ssd8.
            __m64 a = _mm_unpacklo_pi8( load4( pix1 + y*i_stride1 ), _mm_setzero_si64() );
            __m64 b = _mm_unpacklo_pi8( load4( pix2 + y*i_stride2 ), _mm_setzero_si64() );
            __m64 d = _mm_sub_pi16( a, b );
            acc = _mm_add_pi32( acc, _mm_madd_pi16( d, d ) );
        }
        else
            for( int x = 0; x < W; x += 8 )
                acc = _mm_add_pi32( acc, ssd8( load8( pix1 + y*i_stride1 + x ), load8( pix2 + y*i_stride2 + x ) ) );
    }
    // The two 32-bit lanes hold partial sums; the shift brings the upper one down to be added.
    return _mm_cvtsi64_si32( acc ) + _mm_cvtsi64_si32( _mm_srli_si64( acc, 32 ) );
}

} // namespace

int qenc_pixel_ssd_16x16_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_16x8_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_8x16_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_8x8_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_8x4_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_4x8_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_4x4_mmx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 );
}

