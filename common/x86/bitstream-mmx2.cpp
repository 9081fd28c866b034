#include "common/x86/bitstream.h"

#include <xmmintrin.h>
#include <string.h>

/* Escaping can only be needed at a byte that follows two zero bytes, so a
 * block in which no two adjacent bytes (counting the two before it) are zero
 * is copied whole.  Elsewhere the bytes are escaped one by one, as the
 * portable routine does, up to the next half-block boundary of the source.
 * Output is identical to the portable routine's for every input. */

namespace {

inline uint8_t *escape_bytes_mmx2( uint8_t *dst, uint8_t *src, uint8_t *stop )
{
    while( src < stop )
    {
        if( src[0] <= 0x03 && !dst[-2] && !dst[-1] )
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}


/* Any k in 0..15 with src[k-2] and src[k-1] both zero. */
inline int has_zero_pair_mmx2( const uint8_t *src )
{
    __m64 zero = _mm_setzero_si64();
    __m64 a0, a1, b0, b1;
    memcpy( &a0, src - 1, 8 );
    memcpy( &a1, src + 7, 8 );
    memcpy( &b0, src - 2, 8 );
    memcpy( &b1, src + 6, 8 );
    __m64 m0 = _mm_and_si64( _mm_cmpeq_pi8( a0, zero ), _mm_cmpeq_pi8( b0, zero ) );
    __m64 m1 = _mm_and_si64( _mm_cmpeq_pi8( a1, zero ), _mm_cmpeq_pi8( b1, zero ) );
    return _mm_movemask_pi8( _mm_or_si64( m0, m1 ) );
}

inline void copy_block_mmx2( uint8_t *dst, const uint8_t *src )
{
    __m64 a0, a1;
    memcpy( &a0, src, 8 );
    memcpy( &a1, src + 8, 8 );
    memcpy( dst, &a0, 8 );
    memcpy( dst + 8, &a1, 8 );
}

} // namespace

uint8_t *qenc_nal_escape_mmx2( uint8_t *dst, uint8_t *src, uint8_t *end )
{
    if( end - src < 2 )
    {
        if( src < end )
            *dst++ = *src;
        return dst;
    }
    dst[0] = src[0];
    dst[1] = src[1];
    dst += 2;
    src += 2;
    while( src < end )
    {
        if( end - src >= 16 && !has_zero_pair_mmx2( src ) )
        {
            copy_block_mmx2( dst, src );
            dst += 16;
            src += 16;
            continue;
        }
        uintptr_t next = ((uintptr_t)src + 8) & ~(uintptr_t)(8 - 1);
        uint8_t *stop = (uint8_t *)next < end ? (uint8_t *)next : end;
        dst = escape_bytes_mmx2( dst, src, stop );
        src = stop;
    }
    _mm_empty();
    return dst;
}
