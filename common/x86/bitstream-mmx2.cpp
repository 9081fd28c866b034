/*
 * Escapes a buffer in 16-byte blocks held as two 64-bit registers: the macros and both helpers
 * must precede the shared driver header, whose escape_blocks does the work for the exported
 * function.
 */
#include "common/x86/bitstream.h"

#include <string.h>
#include <xmmintrin.h>

namespace {

#define ESCAPE_BLOCK 16
#define ESCAPE_HALF 8

inline int has_zero_pair( const uint8_t *src )
{
    __m64 zero = _mm_setzero_si64();
    __m64 a0, a1, b0, b1;
    // Byte k of a0 is src[k - 1] and of b0 src[k - 2], so two bytes before src must be readable;
    // escape_blocks ensures it by copying two first.
    memcpy( &a0, src - 1, 8 );
    memcpy( &a1, src + 7, 8 );
    memcpy( &b0, src - 2, 8 );
    memcpy( &b1, src + 6, 8 );
    __m64 m0 = _mm_and_si64( _mm_cmpeq_pi8( a0, zero ), _mm_cmpeq_pi8( b0, zero ) );
    __m64 m1 = _mm_and_si64( _mm_cmpeq_pi8( a1, zero ), _mm_cmpeq_pi8( b1, zero ) );
    return _mm_movemask_pi8( _mm_or_si64( m0, m1 ) );
}

inline void copy_block( uint8_t *dst, const uint8_t *src )
{
    __m64 a0, a1;
    memcpy( &a0, src, 8 );
    memcpy( &a1, src + 8, 8 );
    memcpy( dst, &a0, 8 );
    memcpy( dst + 8, &a1, 8 );
}

#include "common/x86/bitstream-escape.h"

} // namespace

uint8_t *qenc_nal_escape_mmx2( uint8_t *dst, uint8_t *src, uint8_t *end )
{
    uint8_t *ret = escape_blocks( dst, src, end );
    /* Leave no MMX state behind for the floating-point code of the caller. */
    _mm_empty();
    return ret;
}
