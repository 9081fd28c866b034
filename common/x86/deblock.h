/* Vector versions of the deblocking routines, for the initialiser and the
 * tests only. */
#ifndef QENC_COMMON_X86_DEBLOCK_H
#define QENC_COMMON_X86_DEBLOCK_H

#include <stdint.h>

#include "common/deblock.h"

/* The SSE2 and AVX edge filters. */
void qenc_deblock_luma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
/* stride is signed and as wide as a pointer, so offsets of several rows, up or down, can be formed
   from it without widening a 32-bit value first. */
void qenc_deblock_luma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
/* The intra forms take no tc0: the H.264 filter for the strongest edges does not clip its change
   to a table value, which leaves alpha and beta as the thresholds to pass. */
void qenc_deblock_chroma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
/* Same signatures as the SSE2 forms, so one function pointer type can hold either. */
void qenc_deblock_luma_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_intra_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );

/* As with the chroma intra filters, there is no tc0 to pass. */
void qenc_deblock_luma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );

/* The MMXEXT members (common/x86/deblock-mmx2.cpp). */
void qenc_deblock_luma_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_intra_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_vedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge_mmx2( pixel *pix, intptr_t stride, int alpha, int beta );
/* The outermost array bounds are not enforced by the language: nnz arrives as a plain pointer, and
   ref, mv and bs as pointers to their first inner array. The inner bounds are part of the type, so
   a caller's arrays must have exactly 40 entries per list and 8 x 4 strengths per direction. */
void qenc_deblock_strength_mmx2( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                 uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );

/* The boundary-strength members. */
void qenc_deblock_strength_sse2( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                 uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );
/* Takes the same arguments as the SSE2 member; both definitions discard h. */
void qenc_deblock_strength_ssse3( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                  uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );
/* Any change to this parameter list has to be made in all the strength members together, since
   they share one function type. */
void qenc_deblock_strength_avx( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );

#endif
