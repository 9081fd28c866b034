/* Chroma prediction and half-pixel kernels with byte multiply-add, shared
 * by the SSSE3 and AVX files (each compiles them with its own flags). */
#ifndef QENC_COMMON_X86_MC_SSSE3_H
#define QENC_COMMON_X86_MC_SSSE3_H

#include <string.h>
#include <tmmintrin.h>

#include "common/x86/mc.h"

namespace {

// Unaligned accesses throughout, since callers pass addresses such as src - 2 or ramp_lo + k. The
// unnamed namespace gives each including file private copies of these functions; with external
// linkage the linker could keep a single copy of an inline one, and AVX-encoded code could then
// run on a CPU that has SSSE3 only.
inline __m128i ld( const void *p ) { return _mm_loadu_si128( (const __m128i *)p ); }
inline void st( void *p, __m128i v ) { _mm_storeu_si128( (__m128i *)p, v ); }
// Reads 8 bytes only and zeroes the upper half of the register.
inline __m128i ldl( const void *p ) { return _mm_loadl_epi64( (const __m128i *)p ); }
inline void stl( void *p, __m128i v ) { _mm_storel_epi64( (__m128i *)p, v ); }
inline void st4( void *p, __m128i v )
{
    // memcpy avoids alignment and aliasing demands on p, and writes exactly 4 bytes so the pixels
    // beside a narrow block stay intact.
    int i = _mm_cvtsi128_si32( v );
    memcpy( p, &i, 4 );
}

/* Byte-shuffle masks moving a row that starts k bytes into two 16-byte
 * loads into place. */
alignas(16) const int8_t ramp_lo[32] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                         -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128 };
alignas(16) const int8_t ramp_hi[32] = { -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                         0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

// Returns bytes k .. k + 15 of the 32 bytes lo, hi, for k from 0 to 16. A mask byte with its top
// bit set yields zero, so the two shuffles fill disjoint positions and can be ORed: with k = 3, lo
// supplies its bytes 3..15 at positions 0..12 and hi its bytes 0..2 at positions 13..15.
inline __m128i shift_in( __m128i lo, __m128i hi, int k )
{
    return _mm_or_si128( _mm_shuffle_epi8( lo, ld( ramp_lo + k ) ), _mm_shuffle_epi8( hi, ld( ramp_hi + k ) ) );
}

/* Bilinear chroma: (8 - dx, dx) on sample pairs, then (8 - dy, dy) on row
 * pairs; ALIGNED8 reads the source from its 8-byte-aligned address.  A row
 * of W interleaved U/V pairs needs 2W words: blocks 4 and 2 wide use the
 * low half of the filter only. */
template<bool ALIGNED8, int W>
void chroma_rows( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                  int dx, int dy, int i_height )
{
    constexpr bool HALF = W < 8;
    // The low byte of each word multiplies the sample from a, the high byte the one from b. dx = 3
    // gives 0x0305, that is 5 * a + 3 * b.
    const __m128i ch = _mm_set1_epi16( (short)( ( dx << 8 ) | ( 8 - dx ) ) );
    const __m128i cv0 = _mm_set1_epi16( (short)( 8 - dy ) ), cv1 = _mm_set1_epi16( (short)dy );
    // Both filters have weights summing to 8, so the result is scaled by 64 and 32 rounds it. The
    // largest sum, 255 * 64 + 32 = 16352, stays inside 16 bits.
    const __m128i round = _mm_set1_epi16( 32 );
    const __m128i split = _mm_setr_epi8( 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 );
    auto hfilter = [&]( const pixel *s, __m128i *out ) {
        __m128i a, b;
        if( ALIGNED8 )
        {
            // k + 2 is at most 9, so both shifted rows lie within the 32 bytes loaded from base.
            // All 32 are read whatever W is, so they must be readable even for a 2-wide block.
            int k = (int)( (uintptr_t)s & 7 );
            const pixel *base = s - k;
            __m128i lo = ld( base ), hi = ld( base + 16 );
            a = shift_in( lo, hi, k );
            // The offset is 2, not 1, because the next sample of the same component lies one U/V
            // pair further on.
            b = shift_in( lo, hi, k + 2 );
        }
        else if( HALF )
        {
            a = ldl( s );
            b = ldl( s + 2 );
        }
        else
        {
            a = ld( s );
            b = ld( s + 2 );
        }
        out[0] = _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), ch );
        // For narrow blocks out[1] stays unset, and the row loop must not read it.
        if( !HALF )
            out[1] = _mm_maddubs_epi16( _mm_unpackhi_epi8( a, b ), ch );
    };
    auto vfilter = [&]( __m128i p, __m128i c ) {
        return _mm_srli_epi16( _mm_add_epi16( _mm_add_epi16( _mm_mullo_epi16( p, cv0 ), _mm_mullo_epi16( c, cv1 ) ), round ), 6 );
    };
    __m128i prev[2], cur[2];
    // The first row is filtered ahead of the loop and each later one is kept in prev, so no row is
    // filtered twice. In total i_height + 1 source rows are read, even when dy is 0.
    hfilter( src, prev );
    for( int y = 0; y < i_height; y++ )
    {
        src += i_src_stride;
        hfilter( src, cur );
        __m128i v0 = vfilter( prev[0], cur[0] );
        // Repeating v0 gives the pack a defined second operand. After the split U still starts at
        // byte 0 and V at byte 8, so the stores below work the same for each width.
        __m128i v1 = HALF ? v0 : vfilter( prev[1], cur[1] );
        prev[0] = cur[0];
        if( !HALF )
            prev[1] = cur[1];
        /* interleaved results: U at even, V at odd bytes */
        __m128i b = _mm_shuffle_epi8( _mm_packus_epi16( v0, v1 ), split );
        if( W == 8 )
        {
            stl( dstu, b );
            stl( dstv, _mm_srli_si128( b, 8 ) );
        }
        else if( W == 4 )
        {
            st4( dstu, b );
            st4( dstv, _mm_srli_si128( b, 8 ) );
        }
        else
        {
            // Only the low two bytes of each int are stored, which on little-endian x86 are the
            // first two samples.
            int u = _mm_cvtsi128_si32( b ), v = _mm_cvtsi128_si32( _mm_srli_si128( b, 8 ) );
            memcpy( dstu, &u, 2 );
            memcpy( dstv, &v, 2 );
        }
        dstu += i_dst_stride;
        dstv += i_dst_stride;
    }
}

// Vectors are in eighths of a chroma sample. The arithmetic shift rounds down and the mask keeps a
// non-negative fraction, so they agree for negative vectors: mvx = -3 gives a whole part of -1 and
// dx = 5, and -1 + 5/8 = -3/8. A width other than 8 or 4 is handled as 2.
template<bool ALIGNED8>
void chroma_ssse3( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                   int mvx, int mvy, int i_width, int i_height )
{
    int dx = mvx & 7, dy = mvy & 7;
    src += ( mvy >> 3 ) * i_src_stride + ( mvx >> 3 ) * 2;
    if( i_width == 8 )
        chroma_rows<ALIGNED8, 8>( dstu, dstv, i_dst_stride, src, i_src_stride, dx, dy, i_height );
    else if( i_width == 4 )
        chroma_rows<ALIGNED8, 4>( dstu, dstv, i_dst_stride, src, i_src_stride, dx, dy, i_height );
    else
        chroma_rows<ALIGNED8, 2>( dstu, dstv, i_dst_stride, src, i_src_stride, dx, dy, i_height );
}

/* Six-tap sums of 16 samples by multiply-add of sample pairs with (1, -5),
 * (20, 20) and (-5, 1); each fits 16 bits. */
inline void tap6_ssse3( __m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f, __m128i *lo, __m128i *hi )
{
    // Bytes are (1, -5) from low to high, matching the interleaved order a, b; k2 holds (-5, 1)
    // for e, f. The sum ranges from -10 * 255 = -2550 to 42 * 255 = 10710.
    const __m128i k0 = _mm_set1_epi16( (short)( ( -5 << 8 ) | 1 ) );
    const __m128i k1 = _mm_set1_epi16( ( 20 << 8 ) | 20 );
    const __m128i k2 = _mm_set1_epi16( (short)( ( 1 << 8 ) | 0xfb ) );
    *lo = _mm_add_epi16( _mm_add_epi16( _mm_maddubs_epi16( _mm_unpacklo_epi8( a, b ), k0 ),
                                        _mm_maddubs_epi16( _mm_unpacklo_epi8( c, d ), k1 ) ),
                         _mm_maddubs_epi16( _mm_unpacklo_epi8( e, f ), k2 ) );
    *hi = _mm_add_epi16( _mm_add_epi16( _mm_maddubs_epi16( _mm_unpackhi_epi8( a, b ), k0 ),
                                        _mm_maddubs_epi16( _mm_unpackhi_epi8( c, d ), k1 ) ),
                         _mm_maddubs_epi16( _mm_unpackhi_epi8( e, f ), k2 ) );
}

// The taps add up to 32, hence + 16 and >> 5: a flat area of 100 sums to 3200 and returns 100. The
// shift must be arithmetic because sums can be negative; the pack then clamps to 0..255.
inline __m128i round5( __m128i lo, __m128i hi )
{
    const __m128i r = _mm_set1_epi16( 16 );
    return _mm_packus_epi16( _mm_srai_epi16( _mm_add_epi16( lo, r ), 5 ), _mm_srai_epi16( _mm_add_epi16( hi, r ), 5 ) );
}

// Horizontal six-tap over eight unrounded vertical sums, reading b[0] .. b[12]. It works in 32
// bits since 42 * 10710 does not fit 16. Two passes scale by 32 * 32 = 1024, hence 512 and the
// shift by 10. Results are signed words that the caller still has to clamp to pixels.
inline __m128i centre8_ssse3( const int16_t *b )
{
    const __m128i k0 = _mm_set_epi16( -5, 1, -5, 1, -5, 1, -5, 1 ), k1 = _mm_set1_epi16( 20 );
    const __m128i k2 = _mm_set_epi16( 1, -5, 1, -5, 1, -5, 1, -5 ), r = _mm_set1_epi32( 512 );
    __m128i l0 = ld( b ), l1 = ld( b + 1 ), l2 = ld( b + 2 ), l3 = ld( b + 3 ), l4 = ld( b + 4 ), l5 = ld( b + 5 );
    __m128i lo = _mm_add_epi32( _mm_add_epi32( _mm_madd_epi16( _mm_unpacklo_epi16( l0, l1 ), k0 ),
                                               _mm_madd_epi16( _mm_unpacklo_epi16( l2, l3 ), k1 ) ),
                                _mm_madd_epi16( _mm_unpacklo_epi16( l4, l5 ), k2 ) );
    __m128i hi = _mm_add_epi32( _mm_add_epi32( _mm_madd_epi16( _mm_unpackhi_epi16( l0, l1 ), k0 ),
                                               _mm_madd_epi16( _mm_unpackhi_epi16( l2, l3 ), k1 ) ),
                                _mm_madd_epi16( _mm_unpackhi_epi16( l4, l5 ), k2 ) );
    return _mm_packs_epi32( _mm_srai_epi32( _mm_add_epi32( lo, r ), 10 ), _mm_srai_epi32( _mm_add_epi32( hi, r ), 10 ) );
}

void hpel_ssse3( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                 int i_width, int i_height, int16_t *buf )
{
    // Width is rounded up to whole vectors, so a width of 20 writes 32 columns of dsth and dstc.
    // The destination rows need room for that.
    int w = ( i_width + 15 ) & ~15;
    for( int y = 0; y < i_height; y++ )
    {
        // Starts two columns early because the centre filter at column x needs vertical sums of
        // columns x - 2 .. x + 3. The last pass starts at w - 2, so dstv is written for columns -2
        // .. w + 13 and buf needs w + 16 entries.
        for( int x = -2; x < w; x += 16 )
        {
            const pixel *s = src + x;
            __m128i lo, hi;
            tap6_ssse3( ld( s - 2 * i_stride ), ld( s - i_stride ), ld( s ), ld( s + i_stride ),
                        ld( s + 2 * i_stride ), ld( s + 3 * i_stride ), &lo, &hi );
            st( buf + x + 2, lo );
            st( buf + x + 10, hi );
            st( dstv + x, round5( lo, hi ) );
        }
        // Must follow the vertical loop, which fills buf for this row. Entry x of buf holds column
        // x - 2, so buf + x is already the leftmost tap for output column x.
        for( int x = 0; x < w; x += 16 )
            st( dstc + x, _mm_packus_epi16( centre8_ssse3( buf + x ), centre8_ssse3( buf + x + 8 ) ) );
        for( int x = 0; x < w; x += 16 )
        {
            const pixel *s = src + x;
            __m128i lo, hi;
            tap6_ssse3( ld( s - 2 ), ld( s - 1 ), ld( s ), ld( s + 1 ), ld( s + 2 ), ld( s + 3 ), &lo, &hi );
            st( dsth + x, round5( lo, hi ) );
        }
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
    _mm_sfence();
}

} // namespace

#endif
