/* AVX members of the motion-compensation table: chroma prediction, the
 * half-pixel filter and the 8-wide integral step (the SSSE3 and SSE4.1
 * kernels in VEX form), and the propagation amounts 8 at a time. */
#include "common/x86/mc-integral.h"
#include "common/x86/mc-ssse3.h"

#include <immintrin.h>

void qenc_mc_chroma_avx( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height )
{
    chroma_ssse3<false>( dstu, dstv, i_dst_stride, src, i_src_stride, mvx, mvy, i_width, i_height );
}

void qenc_hpel_filter_avx( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                           int i_width, int i_height, int16_t *buf )
{
    hpel_ssse3( dsth, dstv, dstc, src, i_stride, i_width, i_height, buf );
}

void qenc_integral_init8h_avx( uint16_t *sum, const pixel *pix, int i_stride )
{
    integral_h<8>( sum, pix, i_stride );
}

/* As the SSE2 version, but the product intra x inverse qscale is taken in
 * floats; the count is rounded up to 8. */
void qenc_mbtree_propagate_cost_avx( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                     const uint16_t *inter_costs, const uint16_t *inv_qscales,
                                     const float *fps_factor, int i_count )
{
    const __m256 fps = _mm256_set1_ps( *fps_factor * ( 1.0f / 256.0f ) );
    const __m256 two = _mm256_set1_ps( 2.0f ), zero = _mm256_setzero_ps();
    const __m128i mask = _mm_set1_epi16( 0x3fff );
    auto widen = []( __m128i v ) {
        __m128i lo = _mm_cvtepu16_epi32( v ), hi = _mm_cvtepu16_epi32( _mm_srli_si128( v, 8 ) );
        return _mm256_cvtepi32_ps( _mm256_insertf128_si256( _mm256_castsi128_si256( lo ), hi, 1 ) );
    };
    for( int i = 0; i < i_count; i += 8 )
    {
        __m128i intra = _mm_loadu_si128( (const __m128i *)( intra_costs + i ) );
        __m128i inter = _mm_and_si128( _mm_loadu_si128( (const __m128i *)( inter_costs + i ) ), mask );
        __m256 fi = widen( intra );
        __m256 amount = _mm256_add_ps( _mm256_mul_ps( _mm256_mul_ps( fi, widen( _mm_loadu_si128( (const __m128i *)( inv_qscales + i ) ) ) ), fps ),
                                       widen( _mm_loadu_si128( (const __m128i *)( propagate_in + i ) ) ) );
        __m256 num = _mm256_sub_ps( fi, widen( inter ) );
        __m256 r = _mm256_rcp_ps( fi );
        r = _mm256_sub_ps( _mm256_mul_ps( two, r ), _mm256_mul_ps( fi, _mm256_mul_ps( r, r ) ) );
        __m256 res = _mm256_mul_ps( _mm256_mul_ps( amount, num ), r );
        res = _mm256_andnot_ps( _mm256_cmp_ps( fi, zero, _CMP_EQ_OQ ), res );
        _mm256_storeu_si256( (__m256i *)( dst + i ), _mm256_cvtps_epi32( res ) );
    }
}
