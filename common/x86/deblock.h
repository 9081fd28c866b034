/* Vector versions of the deblocking routines, for the initialiser and the
 * tests only.
 *
 * Each family is switched on here once its vector files are built; until
 * then the initialiser's stages for it compile to nothing. */
#ifndef QENC_COMMON_X86_DEBLOCK_H
#define QENC_COMMON_X86_DEBLOCK_H

#include <stdint.h>

#include "common/deblock.h"

/* The SSE2 and AVX edge filters. */
#define QENC_X86_DEBLOCK_EDGES 1
/* The MMXEXT edge filters. */
#define QENC_X86_DEBLOCK_MMX2 0
/* The boundary-strength members. */
#define QENC_X86_DEBLOCK_STRENGTH 0

#if QENC_X86_DEBLOCK_EDGES
void qenc_deblock_luma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_intra_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_vedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge_avx( pixel *pix, intptr_t stride, int alpha, int beta );
#endif

#endif
