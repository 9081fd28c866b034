#include "common/x86/bitstream.h"

#include <emmintrin.h>
#include <string.h>

/* Escaping can only be needed at a byte that follows two zero bytes, so a
 * block in which no two adjacent bytes (counting the two before it) are zero
 * is copied whole.  Elsewhere the bytes are escaped one by one, as the
 * portable routine does, up to the next half-block boundary of the source.
 * Output is identical to the portable routine's for every input. */

namespace {

inline uint8_t *escape_bytes_sse2( uint8_t *dst, uint8_t *src, uint8_t *stop )
{
    while( src < stop )
    {
        if( src[0] <= 0x03 && !dst[-2] && !dst[-1] )
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}


/* Any k in 0..31 with src[k-2] and src[k-1] both zero. */
inline int has_zero_pair_sse2( const uint8_t *src )
{
    __m128i zero = _mm_setzero_si128();
    __m128i a0 = _mm_loadu_si128( (const __m128i *)(src - 1) );
    __m128i a1 = _mm_loadu_si128( (const __m128i *)(src + 15) );
    __m128i b0 = _mm_loadu_si128( (const __m128i *)(src - 2) );
    __m128i b1 = _mm_loadu_si128( (const __m128i *)(src + 14) );
    __m128i m0 = _mm_and_si128( _mm_cmpeq_epi8( a0, zero ), _mm_cmpeq_epi8( b0, zero ) );
    __m128i m1 = _mm_and_si128( _mm_cmpeq_epi8( a1, zero ), _mm_cmpeq_epi8( b1, zero ) );
    return _mm_movemask_epi8( _mm_or_si128( m0, m1 ) );
}

inline void copy_block_sse2( uint8_t *dst, const uint8_t *src )
{
    __m128i a0 = _mm_loadu_si128( (const __m128i *)src );
    __m128i a1 = _mm_loadu_si128( (const __m128i *)(src + 16) );
    _mm_storeu_si128( (__m128i *)dst, a0 );
    _mm_storeu_si128( (__m128i *)(dst + 16), a1 );
}

} // namespace

uint8_t *qenc_nal_escape_sse2( uint8_t *dst, uint8_t *src, uint8_t *end )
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
        if( end - src >= 32 && !has_zero_pair_sse2( src ) )
        {
            copy_block_sse2( dst, src );
            dst += 32;
            src += 32;
            continue;
        }
        uintptr_t next = ((uintptr_t)src + 16) & ~(uintptr_t)(16 - 1);
        uint8_t *stop = (uint8_t *)next < end ? (uint8_t *)next : end;
        dst = escape_bytes_sse2( dst, src, stop );
        src = stop;
    }
    
    return dst;
}
