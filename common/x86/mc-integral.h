/* Horizontal integral steps, shared by the SSE4.1 and AVX files. */
#ifndef QENC_COMMON_X86_MC_INTEGRAL_H
#define QENC_COMMON_X86_MC_INTEGRAL_H

#include <smmintrin.h>

#include "common/x86/mc.h"

namespace {

/* sum[x] = sum of pix[x .. x + N - 1] + sum[x - stride], 16 entries per
 * step over the whole stride. */
template<int N>
void integral_h( uint16_t *sum, const pixel *pix, int i_stride )
{
    const __m128i z = _mm_setzero_si128();
    for( int x = 0; x < i_stride; x += 16 )
#pragma GCC unroll 2
        for( int h = 0; h < 16; h += 8 )
        {
            __m128i s = _mm_loadu_si128( (const __m128i *)( pix + x + h ) );
            __m128i v = _mm_mpsadbw_epu8( s, z, 0 );
            if( N == 8 )
                v = _mm_add_epi16( v, _mm_mpsadbw_epu8( s, z, 4 ) );
            __m128i above = _mm_loadu_si128( (const __m128i *)( sum + x + h - i_stride ) );
            _mm_storeu_si128( (__m128i *)( sum + x + h ), _mm_add_epi16( v, above ) );
        }
}

} // namespace

#endif
