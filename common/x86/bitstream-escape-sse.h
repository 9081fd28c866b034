/* The 128-bit block helpers of the escape driver, shared by the SSE2 and
 * AVX files (each compiles them with its own instruction set).  Included
 * inside their anonymous namespaces. */

#define ESCAPE_BLOCK 32
#define ESCAPE_HALF 16

inline int has_zero_pair( const uint8_t *src )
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

inline void copy_block( uint8_t *dst, const uint8_t *src )
{
    __m128i a0 = _mm_loadu_si128( (const __m128i *)src );
    __m128i a1 = _mm_loadu_si128( (const __m128i *)(src + 16) );
    _mm_storeu_si128( (__m128i *)dst, a0 );
    _mm_storeu_si128( (__m128i *)(dst + 16), a1 );
}

#include "common/x86/bitstream-escape.h"
