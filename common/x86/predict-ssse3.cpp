/*
 * Exports the SSSE3 builds of the intra predictors, and of the 8x8 edge filter, from the header
 * that the SSE2 file also includes. The anonymous namespace keeps the two sets of equally named
 * routines apart at link time. The wrappers add no checks, so the caller must have confirmed SSSE3
 * support first.
 */
#include "common/x86/predict.h"

#include <string.h>

#include <tmmintrin.h>

namespace {

#include "common/x86/predict-sse.h"

} // namespace

void qenc_predict_16x16_h_ssse3( pixel *src )
{
    predict_16x16_h( src );
}

void qenc_predict_16x16_p_ssse3( pixel *src )
{
    predict_16x16_p( src );
}

void qenc_predict_8x8c_h_ssse3( pixel *src )
{
    predict_8x8c_h( src );
}

void qenc_predict_8x8c_p_ssse3( pixel *src )
{
    predict_8x8c_p( src );
}

void qenc_predict_4x4_ddr_ssse3( pixel *src )
{
    predict_4x4_ddr( src );
}

void qenc_predict_4x4_vr_ssse3( pixel *src )
{
    predict_4x4_vr( src );
}

void qenc_predict_4x4_hd_ssse3( pixel *src )
{
    predict_4x4_hd( src );
}

void qenc_predict_8x8_hd_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_hd( src, edge );
}

void qenc_predict_8x8_hu_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    predict_8x8_hu( src, edge );
}

void qenc_predict_8x8_filter_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters )
{
    predict_8x8_filter( src, edge, i_neighbor, i_filters );
}
