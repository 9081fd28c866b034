/* Vector versions of the intra predictors, for the initialiser and the
 * tests only. */
#ifndef QENC_COMMON_X86_PREDICT_H
#define QENC_COMMON_X86_PREDICT_H

#include "common/predict.h"

/* The SSE2, SSSE3 and AVX 16x16 and 8x8 chroma members. */
void qenc_predict_16x16_dc_sse2( pixel *src );
void qenc_predict_16x16_v_sse2( pixel *src );
/* H.264 averages a single edge when the other one is unavailable: this form is for blocks without
   a left neighbour, dc_left for those without a top one. */
void qenc_predict_16x16_dc_top_sse2( pixel *src );
void qenc_predict_16x16_dc_left_sse2( pixel *src );
/* Plane prediction fits a gradient through the top row, the left column and the corner, so all
   three must be available. */
void qenc_predict_16x16_p_sse2( pixel *src );
void qenc_predict_8x8c_p_sse2( pixel *src );
void qenc_predict_16x16_h_ssse3( pixel *src );
void qenc_predict_16x16_p_ssse3( pixel *src );
void qenc_predict_8x8c_h_ssse3( pixel *src );
void qenc_predict_8x8c_p_ssse3( pixel *src );
/* Has the same signature as the _mmx2, _sse2 and _ssse3 versions, so one function pointer can hold
   whichever the processor supports. */
void qenc_predict_16x16_p_avx( pixel *src );

/* The MMX and MMXEXT members of every size (common/x86/predict-mmx.cpp and
 * predict-mmx2.cpp). */
void qenc_predict_16x16_v_mmx( pixel *src );
void qenc_predict_16x16_h_mmx2( pixel *src );
void qenc_predict_16x16_dc_mmx2( pixel *src );
void qenc_predict_16x16_dc_top_mmx2( pixel *src );
void qenc_predict_16x16_dc_left_mmx2( pixel *src );
void qenc_predict_16x16_p_mmx2( pixel *src );
/* Of this group, only the two vertical predictors are plain MMX; the others need MMXEXT. */
void qenc_predict_8x8c_v_mmx( pixel *src );
void qenc_predict_8x8c_h_mmx2( pixel *src );
/* H.264 predicts chroma DC separately for each 4x4 quarter, so the block does not get one common
   average. */
void qenc_predict_8x8c_dc_mmx2( pixel *src );
void qenc_predict_8x8c_dc_top_mmx2( pixel *src );
void qenc_predict_8x8c_p_mmx2( pixel *src );
/* H.264 smooths the neighbours of an 8x8 luma block before predicting from them, hence the
   separate edge argument. An array parameter is really a pointer: the compiler does not enforce
   the size, so the caller must supply the whole array. */
void qenc_predict_8x8_v_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_h_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_top_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_left_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddl_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddr_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vr_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hd_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hu_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
/* Belongs before the 8x8 predictors that are given the same edge array. */
void qenc_predict_8x8_filter_mmx2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters );
void qenc_predict_4x4_dc_mmx2( pixel *src );
/* Down-left prediction also uses the samples above and to the right of the block, so those must be
   in place around src. */
void qenc_predict_4x4_ddl_mmx2( pixel *src );
void qenc_predict_4x4_ddr_mmx2( pixel *src );
void qenc_predict_4x4_vr_mmx2( pixel *src );
void qenc_predict_4x4_hd_mmx2( pixel *src );
void qenc_predict_4x4_vl_mmx2( pixel *src );
/* Horizontal-up is predicted from the left column alone. */
void qenc_predict_4x4_hu_mmx2( pixel *src );

/* The SSE2, SSSE3 and AVX 8x8 luma members. */
void qenc_predict_8x8_ddl_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vl_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vr_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddr_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hd_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hu_sse2( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
/* Only hd and hu have SSSE3 versions here; ddl, ddr, vl and vr go from SSE2 straight to AVX. */
void qenc_predict_8x8_hd_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hu_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddl_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddr_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vl_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vr_avx( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );

void qenc_predict_8x8_filter_ssse3( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters );

/* The SSSE3 4x4 members. */
void qenc_predict_4x4_ddr_ssse3( pixel *src );
/* Like ddr and hd, this mode needs the left, top and corner samples together. */
void qenc_predict_4x4_vr_ssse3( pixel *src );
void qenc_predict_4x4_hd_ssse3( pixel *src );

#endif
