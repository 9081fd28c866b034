/* Vector versions of the quantisation and coefficient routines, for the
 * initialiser and the tests only. */
#ifndef QENC_COMMON_X86_QUANT_H
#define QENC_COMMON_X86_QUANT_H

#include <stdint.h>

#include "common/quant.h"

/* SSE2, SSSE3, SSE4.1 and AVX quantisation, dequantisation, noise reduction,
 * decimation, last-coefficient and level/run members. */

int  qenc_quant_4x4_dc_sse2( dctcoef *dct, int mf, int bias );
/* The block forms take mf and bias as arrays of unsigned 16-bit values, whereas the DC forms take
   one int of each for the whole block. Both arrays are const, so results leave through dct and the
   return value. */
int  qenc_quant_4x4_sse2( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
int  qenc_quant_8x8_sse2( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
/* The outer bounds aren't enforced: dct arrives as a plain pointer and dequant_mf as a pointer to
   rows of 16 ints. The row length is still part of the type, so the 6x64 table of the 8x8 form
   won't convert to this parameter. */
void qenc_dequant_4x4_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
/* Has the same signature as the plain 4x4 form, so the compiler can't catch one being installed in
   place of the other. */
void qenc_dequant_4x4dc_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_dequant_8x8_sse2( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );
/* The block length comes at run time in size instead of being fixed by the name. Both dct and sum
   are writable caller memory, while offset is only read. */
void qenc_denoise_dct_sse2( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size );
int  qenc_decimate_score15_sse2( const dctcoef *dct );
int  qenc_decimate_score16_sse2( const dctcoef *dct );
int  qenc_decimate_score64_sse2( const dctcoef *dct );
/* The pointer carries no length, so the number in the name is what tells the caller how many
   coefficients must be readable. */
int  qenc_coeff_last15_sse2( const dctcoef *dct );
int  qenc_coeff_last16_sse2( const dctcoef *dct );
int  qenc_coeff_last64_sse2( const dctcoef *dct );
/* The caller owns runlevel and must supply the storage; the levels in dct are left as they are. */
int  qenc_coeff_level_run15_sse2( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_coeff_level_run16_sse2( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_quant_2x2_dc_ssse3( dctcoef *dct, int mf, int bias );
int  qenc_quant_4x4_dc_ssse3( dctcoef *dct, int mf, int bias );
int  qenc_quant_4x4_ssse3( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
int  qenc_quant_8x8_ssse3( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
void qenc_denoise_dct_ssse3( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size );
int  qenc_decimate_score15_ssse3( const dctcoef *dct );
int  qenc_decimate_score16_ssse3( const dctcoef *dct );
int  qenc_decimate_score64_ssse3( const dctcoef *dct );
int  qenc_quant_4x4_dc_sse4( dctcoef *dct, int mf, int bias );
int  qenc_quant_4x4_sse4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
int  qenc_quant_8x8_sse4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
/* The AVX members cover dequantisation, noise reduction and the chroma DC optimiser. No AVX
   quantiser is declared, so an AVX processor uses one from a lower level. */
void qenc_dequant_4x4_avx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_dequant_8x8_avx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );
void qenc_dequant_4x4dc_avx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_denoise_dct_avx( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size );

/* Decimation that walks the levels without bit scans, for processors whose
 * bit-scan instructions are slow. */
int  qenc_decimate_score15_sse2_slowctz( const dctcoef *dct );
/* The slowctz variants handle 15 and 16 coefficients; for 64 there are just the plain decimation
   members. */
int  qenc_decimate_score16_sse2_slowctz( const dctcoef *dct );
int  qenc_decimate_score15_ssse3_slowctz( const dctcoef *dct );
int  qenc_decimate_score16_ssse3_slowctz( const dctcoef *dct );

/* Built with LZCNT (common/x86/quant-sse2-lzcnt.cpp). */
int  qenc_coeff_last15_sse2_lzcnt( const dctcoef *dct );
/* Install these only after the processor has reported LZCNT. Older processors ignore the prefix
   that sets LZCNT apart from BSR and run BSR instead, which gives a wrong index without faulting:
   for the 32-bit value 0x00008000, LZCNT yields 16 but BSR yields 15. */
int  qenc_coeff_last16_sse2_lzcnt( const dctcoef *dct );
int  qenc_coeff_last64_sse2_lzcnt( const dctcoef *dct );
int  qenc_coeff_level_run15_sse2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_coeff_level_run16_sse2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel );

int  qenc_optimize_chroma_dc_sse2( dctcoef dct[4], int dequant_mf );
int  qenc_optimize_chroma_dc_ssse3( dctcoef dct[4], int dequant_mf );
int  qenc_optimize_chroma_dc_sse4( dctcoef dct[4], int dequant_mf );
int  qenc_optimize_chroma_dc_avx( dctcoef dct[4], int dequant_mf );

/* On MMX registers: the plain MMX members (common/x86/quant-mmx.cpp), the
 * MMXEXT ones (quant-mmx2.cpp) and the chroma DC ones built with LZCNT
 * (quant-mmx2-lzcnt.cpp). */
int  qenc_quant_4x4_mmx( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
/* MMX registers overlay the x87 register stack, so the state must be cleared with emms before x87
   floating-point code runs. qenc_ac_energy_mb, for one, calls qenc_cpu_emms before its callers go
   on in float. */
int  qenc_quant_8x8_mmx( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
void qenc_dequant_4x4_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_dequant_8x8_mmx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );
void qenc_dequant_4x4dc_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_dequant_4x4_flat16_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
void qenc_dequant_8x8_flat16_mmx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );
void qenc_denoise_dct_mmx( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size );
int  qenc_quant_4x4_dc_mmx2( dctcoef *dct, int mf, int bias );
int  qenc_quant_2x2_dc_mmx2( dctcoef *dct, int mf, int bias );
int  qenc_decimate_score15_mmx2( const dctcoef *dct );
int  qenc_decimate_score16_mmx2( const dctcoef *dct );
int  qenc_decimate_score15_mmx2_slowctz( const dctcoef *dct );
int  qenc_decimate_score16_mmx2_slowctz( const dctcoef *dct );
int  qenc_decimate_score64_mmx2( const dctcoef *dct );
/* The four-coefficient scans exist on MMX registers alone, so choosing the SSE2 scans for longer
   blocks doesn't supply a replacement for these. */
int  qenc_coeff_last4_mmx2( const dctcoef *dct );
int  qenc_coeff_last15_mmx2( const dctcoef *dct );
int  qenc_coeff_last16_mmx2( const dctcoef *dct );
int  qenc_coeff_last64_mmx2( const dctcoef *dct );
int  qenc_coeff_level_run4_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_coeff_level_run15_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_coeff_level_run16_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel );
int  qenc_coeff_last4_mmx2_lzcnt( const dctcoef *dct );
int  qenc_coeff_level_run4_mmx2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel );

/* The flat-matrix dequantisers. */
void qenc_dequant_4x4_flat16_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
/* Suits a flat scaling matrix, whose entries are all equal; a custom matrix needs the general
   forms. The table parameter is kept so that both kinds share a signature. */
void qenc_dequant_8x8_flat16_sse2( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );

#endif
