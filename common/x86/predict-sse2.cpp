/*
 * Exports the SSE2 builds of the intra predictors. The routines come from predict-sse.h, included
 * inside an anonymous namespace so that this copy, built with this file's flags, keeps internal
 * linkage and cannot be merged with the SSSE3 file's copy of the same names. The system headers
 * are included before the namespace opens, since their declarations must stay global. Each
 * exported function forwards its arguments unchanged.
 */
#include "common/x86/predict.h"

#include <string.h>

#include <emmintrin.h>

namespace {

#include "common/x86/predict-sse.h"

} // namespace

void qenc_predict_16x16_dc_sse2( pixel *src )
{
    predict_16x16_dc( src );
}

void qenc_predict_16x16_v_sse2( pixel *src )
{
    predict_16x16_v( src );
}

void qenc_predict_16x16_dc_top_sse2( pixel *src )
{
    predict_16x16_dc_top( src );
}

void qenc_predict_16x16_dc_left_sse2( pixel *src )
{
    predict_16x16_dc_left( src );
}

void qenc_predict_16x16_p_sse2( pixel *src )
{
    predict_16x16_p( src );
}

void qenc_predict_8x8c_p_sse2( pixel *src )
{
    predict_8x8c_p( src );
}

void qenc_predict_8x8_ddl_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_ddl( src, edge );
}

void qenc_predict_8x8_vl_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_vl( src, edge );
}

void qenc_predict_8x8_vr_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_vr( src, edge );
}

void qenc_predict_8x8_ddr_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_ddr( src, edge );
}

void qenc_predict_8x8_hd_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_hd( src, edge );
}

void qenc_predict_8x8_hu_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_hu( src, edge );
}
