/*
 * Exports the plain MMX quantisers, dequantisers and denoiser. Q_MMX2 stays undefined, so the
 * unsigned high multiply is built from the signed one. The routines end with _mm_empty, leaving
 * the x87 state usable by the caller.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <mmintrin.h>

namespace {

#include "common/x86/quant-mmx.h"

} // namespace

int qenc_quant_4x4_mmx( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_nxn<16>( dct, mf, bias );
}

int qenc_quant_8x8_mmx( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_nxn<64>( dct, mf, bias );
}

void qenc_dequant_4x4_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    // QP 25 picks row 1 with shift 0; below QP 24 the shift is negative and the products are
    // rounded.
    dequant_nxn<16>( dct, dequant_mf[i_qp % 6], i_qp / 6 - 4 );
}

void qenc_dequant_8x8_mmx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_nxn<64>( dct, dequant_mf[i_qp % 6], i_qp / 6 - 6 );
}

void qenc_dequant_4x4dc_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4dc( dct, dequant_mf, i_qp );
}

void qenc_dequant_4x4_flat16_mmx( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4_flat16( dct, dequant_mf, i_qp );
}

void qenc_dequant_8x8_flat16_mmx( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_8x8_flat16( dct, dequant_mf, i_qp );
}

void qenc_denoise_dct_mmx( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    // Works in steps of four, so size should be a multiple of 4.
    denoise_dct( dct, sum, offset, size );
}
