/* MMX members of the motion-compensation table: block copies, 8x8x2
 * chroma moves, plane deinterleaving, aligned buffer moves and the
 * vertical integral steps. */
#include "common/x86/mc.h"

#include <string.h>
#include <mmintrin.h>

namespace {

// Going through memcpy allows any alignment and avoids aliasing trouble with the pixel and 16-bit
// types.
inline __m64 load8( const void *p )
{
    __m64 v;
    memcpy( &v, p, 8 );
    return v;
}

inline void store8( void *p, __m64 v )
{
    memcpy( p, &v, 8 );
}

template<int W>
void copy_rows( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
    {
        // Width 4 is copied on its own because an 8-byte store would overwrite the four pixels to
        // the right.
        if( W == 4 )
            memcpy( dst, src, 4 );
        else
            for( int x = 0; x < W; x += 8 )
                store8( dst + x, load8( src + x ) );
    }
    // MMX registers overlay the x87 stack, so it must be released before later x87 floating-point
    // code runs.
    _mm_empty();
}

/* Even bytes to the first 8 of dst, odd bytes to dst + v_offset. */
inline void deinterleave8( pixel *dstu, pixel *dstv, const pixel *src )
{
    // The pack treats its input as signed words and saturates to bytes. Masking or shifting first
    // leaves 0 to 255 in each word, which passes through unchanged.
    const __m64 mask = _mm_set1_pi16( 0x00ff );
    __m64 a = load8( src ), b = load8( src + 8 );
    store8( dstu, _mm_packs_pu16( _mm_and_si64( a, mask ), _mm_and_si64( b, mask ) ) );
    store8( dstv, _mm_packs_pu16( _mm_srli_pi16( a, 8 ), _mm_srli_pi16( b, 8 ) ) );
}

// Splits eight rows of 16 interleaved bytes into two 8x8 blocks in one buffer, the second V_OFFSET
// columns to the right of the first.
template<int DST_STRIDE, int V_OFFSET>
void load_deinterleave( pixel *dst, const pixel *src, int i_src_stride )
{
    for( int y = 0; y < 8; y++, dst += DST_STRIDE, src += i_src_stride )
        deinterleave8( dst, dst + V_OFFSET, src );
    _mm_empty();
}

} // namespace

void qenc_mc_copy_w16_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_rows<16>( dst, i_dst_stride, src, i_src_stride, i_height );
}

void qenc_mc_copy_w8_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_rows<8>( dst, i_dst_stride, src, i_src_stride, i_height );
}

void qenc_mc_copy_w4_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_rows<4>( dst, i_dst_stride, src, i_src_stride, i_height );
}

void qenc_load_deinterleave_8x8x2_fenc_mmx( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FENC_STRIDE, 8>( dst, src, i_src_stride );
}

void qenc_load_deinterleave_8x8x2_fdec_mmx( pixel *dst, const pixel *src, int i_src_stride )
{
    load_deinterleave<QENC_FDEC_STRIDE, 16>( dst, src, i_src_stride );
}

/* Each row in steps of 16 output bytes per colour. */
void qenc_plane_copy_deinterleave_mmx( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                       const pixel *src, int i_src_stride, int i_width, int i_height )
{
    // Rows are rounded up to 16 samples per colour: a width of 20 reads 64 source bytes and writes
    // 32 to each plane, so the buffers need room for that.
    for( int y = 0; y < i_height; y++, dstu += i_dstu_stride, dstv += i_dstv_stride, src += i_src_stride )
        for( int x = 0; x < i_width; x += 16 )
        {
            deinterleave8( dstu + x, dstv + x, src + 2 * x );
            deinterleave8( dstu + x + 8, dstv + x + 8, src + 2 * x + 16 );
        }
    _mm_empty();
}

/* Sizes are multiples of 16: one 16-byte step when the size is an odd
 * multiple of 16, then 32-byte blocks from the end. */
void *qenc_memcpy_aligned_mmx( void *dst, const void *src, size_t n )
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    // For n = 48 this copies bytes 32 to 47 and leaves n = 32, which the loop finishes with bytes
    // 0 to 31. A size that is no multiple of 16 would make the unsigned n wrap below zero instead
    // of reaching it.
    if( n & 16 )
    {
        n -= 16;
        store8( d + n, load8( s + n ) );
        store8( d + n + 8, load8( s + n + 8 ) );
    }
    while( n )
    {
        n -= 32;
        __m64 a = load8( s + n ), b = load8( s + n + 8 ), c = load8( s + n + 16 ), e = load8( s + n + 24 );
        store8( d + n, a );
        store8( d + n + 8, b );
        store8( d + n + 16, c );
        store8( d + n + 24, e );
    }
    _mm_empty();
    return dst;
}

/* 64-byte blocks; the size is a positive multiple of 64. */
void qenc_memzero_aligned_mmx( void *dst, size_t n )
{
    uint8_t *d = (uint8_t *)dst;
    __m64 z = _mm_setzero_si64();
    // n is tested only after the subtraction, so a size of 0 would wrap around.
    do
    {
        n -= 64;
#pragma GCC unroll 8
        for( int i = 0; i < 64; i += 8 )
            store8( d + n + i, z );
    } while( n );
    _mm_empty();
}

/* Backwards, 4 entries per step; the whole stride (the last 8 entries
 * included) is processed. */
void qenc_integral_init4v_mmx( uint16_t *sum8, uint16_t *sum4, int i_stride )
{
    // On entry the rows hold running column sums of 4-wide pixel sums, as integral_h<4> leaves
    // them. Subtracting rows 4 or 8 apart gives the sum of the rows between. The rows below must
    // still hold running sums, so calls go from the top row down. Wrapped 16-bit totals do no
    // harm, because the difference is right modulo 65536 and an 8x8 sum is at most 16320.
    uint16_t *sum8b = sum8 + 8 * i_stride;
    uint16_t *sum4b = sum8 + 4 * i_stride;
    for( int x = i_stride - 4; x >= 0; x -= 4 )
        store8( sum4 + x, _mm_sub_pi16( load8( sum4b + x ), load8( sum8 + x ) ) );
    // This runs after the sum4 loop because it overwrites sum8, which that loop reads. Two
    // adjacent 4-wide sums make one 8-wide sum. Going forwards, sum8 + x + 4 is read before it is
    // replaced; the last four entries have no right neighbour in the row and are left alone.
    for( int x = 0; x < i_stride - 4; x += 4 )
    {
        __m64 a = _mm_add_pi16( load8( sum8b + x ), load8( sum8b + x + 4 ) );
        __m64 b = _mm_add_pi16( load8( sum8 + x ), load8( sum8 + x + 4 ) );
        store8( sum8 + x, _mm_sub_pi16( a, b ) );
    }
    _mm_empty();
}

void qenc_integral_init8v_mmx( uint16_t *sum8, int i_stride )
{
    // The input rows already hold 8-wide sums, so one subtraction per entry gives the 8x8 sum.
    // Here too, the row eight below must not have been converted yet.
    uint16_t *sum8b = sum8 + 8 * i_stride;
    for( int x = 0; x < i_stride; x += 8 )
    {
        store8( sum8 + x, _mm_sub_pi16( load8( sum8b + x ), load8( sum8 + x ) ) );
        store8( sum8 + x + 4, _mm_sub_pi16( load8( sum8b + x + 4 ), load8( sum8 + x + 4 ) ) );
    }
    _mm_empty();
}
