/*
 * Builds the 128-bit routines of quant-sse.h with AVX encoding; the vectors do not get wider. The
 * dequantisers and the denoiser use aligned loads and stores, so their arrays need 16-byte
 * alignment.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <immintrin.h>

namespace {

#include "common/x86/quant-sse.h"

} // namespace

void qenc_dequant_4x4_avx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4( dct, dequant_mf, i_qp );
}

void qenc_dequant_8x8_avx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_8x8( dct, dequant_mf, i_qp );
}

void qenc_dequant_4x4dc_avx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4dc( dct, dequant_mf, i_qp );
}

void qenc_denoise_dct_avx( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    denoise_dct( dct, sum, offset, size );
}

// Returns 0, leaving the levels untouched, when all four reconstructed values are already zero.
int qenc_optimize_chroma_dc_avx( dctcoef dct[4], int dequant_mf )
{
    return optimize_chroma_dc( dct, dequant_mf );
}
