/*
 * Exposes the shared 128-bit plane and diagonal predictors under AVX names; the anonymous
 * namespace keeps this file's copy of their bodies private to it.
 */
#include "common/x86/predict.h"

#include <string.h>

#include <immintrin.h>

namespace {

#include "common/x86/predict-sse.h"

} // namespace

void qenc_predict_16x16_p_avx( pixel *src )
{
    predict_16x16_p( src );
}

// Reads its neighbours from edge alone, so edge must be filled beforehand.
void qenc_predict_8x8_ddl_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_ddl( src, edge );
}

void qenc_predict_8x8_ddr_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_ddr( src, edge );
}

void qenc_predict_8x8_vl_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_vl( src, edge );
}

void qenc_predict_8x8_vr_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_vr( src, edge );
}
