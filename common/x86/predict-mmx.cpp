/* The vertical 16x16 and 8x8 chroma predictors on MMX registers. */
#include "common/x86/predict.h"

#include <string.h>

#include <mmintrin.h>

void qenc_predict_16x16_v_mmx( pixel *src )
{
    __m64 a, b;
    // A register holds 8 bytes, so the row above is kept as two halves.
    memcpy( &a, src - QENC_FDEC_STRIDE, 8 );
    memcpy( &b, src - QENC_FDEC_STRIDE + 8, 8 );
#pragma GCC unroll 16
    for( int y = 0; y < 16; y++ )
    {
        memcpy( src + y * QENC_FDEC_STRIDE, &a, 8 );
        memcpy( src + y * QENC_FDEC_STRIDE + 8, &b, 8 );
    }
    // MMX registers overlay the x87 stack; without this release, later x87 arithmetic in the
    // caller could produce NaNs.
    _mm_empty();
}

void qenc_predict_8x8c_v_mmx( pixel *src )
{
    __m64 a;
    memcpy( &a, src - QENC_FDEC_STRIDE, 8 );
#pragma GCC unroll 8
    for( int y = 0; y < 8; y++ )
        memcpy( src + y * QENC_FDEC_STRIDE, &a, 8 );
    _mm_empty();
}
