/* Vector versions of the transforms and scans, for the initialiser and the
 * tests only. */
#ifndef QENC_COMMON_X86_DCT_H
#define QENC_COMMON_X86_DCT_H

#include "common/dct.h"

/* SSE2, SSSE3, SSE4.1 and AVX transform members. */
void qenc_sub8x8_dct_sse2( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec );
/* One value for each of the four 4x4 blocks, so dct[4] here against the dct[4][16] of the full
   transform. No stride is passed, so the pixel layout is a fixed convention between caller and
   callee. */
void qenc_sub8x8_dct_dc_sse2( dctcoef dct[4], const pixel *fenc, const pixel *fdec );
/* The destination comes first here too, but it is now the pixels. dct is not const, so a caller
   must not count on the coefficients surviving the call. */
void qenc_add8x8_idct_sse2( pixel *fdec, dctcoef dct[4][16] );
/* Sixteen blocks of 16 coefficients, 256 in all. As a parameter the array is only a pointer to
   rows of 16: the compiler checks the inner bound but not that sixteen rows exist. */
void qenc_sub16x16_dct_sse2( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct_sse2( pixel *fdec, dctcoef dct[16][16] );
/* One DC per 4x4 block. The type is the same as the 16 coefficients of a single block in the
   add4x4 members, so the compiler cannot catch a mix-up. */
void qenc_add16x16_idct_dc_sse2( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct8_sse2( dctcoef dct[64], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct8_sse2( pixel *fdec, dctcoef dct[64] );
/* Four blocks of 64 hold the same 256 values as dct[16][16], but the row type differs, so the two
   layouts cannot be swapped without a cast. */
void qenc_sub16x16_dct8_sse2( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct8_sse2( pixel *fdec, dctcoef dct[4][64] );
void qenc_sub4x4_dct_ssse3( dctcoef dct[16], const pixel *fenc, const pixel *fdec );
void qenc_sub8x8_dct_ssse3( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct_dc_ssse3( pixel *fdec, dctcoef dct[4] );
void qenc_sub16x16_dct_ssse3( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct_dc_ssse3( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct8_ssse3( dctcoef dct[64], const pixel *fenc, const pixel *fdec );
void qenc_sub16x16_dct8_ssse3( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec );
void qenc_add4x4_idct_sse4( pixel *fdec, dctcoef dct[16] );
void qenc_add4x4_idct_avx( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct_avx( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct_avx( pixel *fdec, dctcoef dct[4][16] );
void qenc_sub16x16_dct_avx( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct_avx( pixel *fdec, dctcoef dct[16][16] );
void qenc_add16x16_idct_dc_avx( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct8_avx( dctcoef dct[64], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct8_avx( pixel *fdec, dctcoef dct[64] );
void qenc_sub16x16_dct8_avx( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct8_avx( pixel *fdec, dctcoef dct[4][64] );

/* The transforms on MMX registers. */
void qenc_sub4x4_dct_mmx( dctcoef dct[16], const pixel *fenc, const pixel *fdec );
/* MMX registers overlap the x87 stack, so _mm_empty() has to run between MMX code and later x87
   floating point. */
void qenc_add4x4_idct_mmx( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct_mmx( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec );
void qenc_sub8x8_dct_dc_mmx( dctcoef dct[4], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct_mmx( pixel *fdec, dctcoef dct[4][16] );
void qenc_add8x8_idct_dc_mmx( pixel *fdec, dctcoef dct[4] );
void qenc_sub16x16_dct_mmx( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct_mmx( pixel *fdec, dctcoef dct[16][16] );
void qenc_add16x16_idct_dc_mmx( pixel *fdec, dctcoef dct[16] );
void qenc_sub8x8_dct8_mmx( dctcoef dct[64], const pixel *fenc, const pixel *fdec );
void qenc_add8x8_idct8_mmx( pixel *fdec, dctcoef dct[64] );
void qenc_sub16x16_dct8_mmx( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec );
void qenc_add16x16_idct8_mmx( pixel *fdec, dctcoef dct[4][64] );

/* The MMX luma DC Hadamards. */
void qenc_dct4x4dc_mmx( dctcoef d[16] );
/* Works in place: the single array is both input and output, so a caller that still needs the old
   values must copy them first. */
void qenc_idct4x4dc_mmx( dctcoef d[16] );

/* The SSE2, SSSE3 and AVX scan, lossless subtract and CAVLC interleave members. */
void qenc_zigzag_interleave_8x8_cavlc_sse2( dctcoef *dst, const dctcoef *src, uint8_t *nnz );
void qenc_zigzag_scan_8x8_frame_ssse3( dctcoef *level, const dctcoef *dct );
void qenc_zigzag_scan_4x4_frame_ssse3( dctcoef *level, const dctcoef *dct );
/* Unlike in the sub transforms, fdec is not const here: the call may change the reconstruction as
   well as fill level, and it also returns an int. */
int  qenc_zigzag_sub_4x4_frame_ssse3( dctcoef *level, const pixel *fenc, pixel *fdec );
int  qenc_zigzag_sub_4x4_field_ssse3( dctcoef *level, const pixel *fenc, pixel *fdec );
/* The DC goes out through its own pointer, apart from the AC levels. */
int  qenc_zigzag_sub_4x4ac_frame_ssse3( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc );
int  qenc_zigzag_sub_4x4ac_field_ssse3( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc );
void qenc_zigzag_interleave_8x8_cavlc_avx( dctcoef *dst, const dctcoef *src, uint8_t *nnz );
void qenc_zigzag_scan_4x4_frame_avx( dctcoef *level, const dctcoef *dct );
int  qenc_zigzag_sub_4x4_frame_avx( dctcoef *level, const pixel *fenc, pixel *fdec );
int  qenc_zigzag_sub_4x4_field_avx( dctcoef *level, const pixel *fenc, pixel *fdec );

/* Scans and the CAVLC interleave on MMX registers, and the SSE2 frame 8x8
 * scan (for processors where SSE2 is fast). */
void qenc_zigzag_scan_4x4_frame_mmx( dctcoef *level, const dctcoef *dct );
/* CAVLC codes an 8x8 block as four lists that each take every fourth coefficient: scan position 37
   = 4 * 9 + 1 falls in list 1 at place 9. nnz is a second output. */
void qenc_zigzag_interleave_8x8_cavlc_mmx( dctcoef *dst, const dctcoef *src, uint8_t *nnz );
void qenc_zigzag_scan_8x8_frame_mmx2( dctcoef *level, const dctcoef *dct );
/* Both field scans are declared here at the MMXEXT level alone, while the frame scans also have
   wider versions. */
void qenc_zigzag_scan_8x8_field_mmx2( dctcoef *level, const dctcoef *dct );
void qenc_zigzag_scan_4x4_field_mmx2( dctcoef *level, const dctcoef *dct );
void qenc_zigzag_scan_8x8_frame_sse2( dctcoef *level, const dctcoef *dct );

#endif
