/*
 * Gives external names to the SSE2 build of the shared quantisation, dequantisation, noise
 * reduction, decimation and coefficient-scan kernels. Each entry point forwards its arguments
 * unchanged to a kernel from quant-sse.h and keeps no state of its own. The kernels are included
 * inside an anonymous namespace, so the copies here have internal linkage and the linker can't
 * merge them with copies built for another instruction set. The intrinsics header has to come
 * first, at global scope, because its declarations must not land in that namespace.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <emmintrin.h>

namespace {

#include "common/x86/quant-sse.h"

} // namespace

int qenc_quant_4x4_dc_sse2( dctcoef *dct, int mf, int bias )
{
    return quant_4x4_dc( dct, mf, bias );
}

int qenc_quant_4x4_sse2( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_4x4( dct, mf, bias );
}

int qenc_quant_8x8_sse2( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_8x8( dct, mf, bias );
}

void qenc_dequant_4x4_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4( dct, dequant_mf, i_qp );
}

void qenc_dequant_4x4dc_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4dc( dct, dequant_mf, i_qp );
}

void qenc_dequant_8x8_sse2( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_8x8( dct, dequant_mf, i_qp );
}

void qenc_denoise_dct_sse2( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    denoise_dct( dct, sum, offset, size );
}

int qenc_decimate_score15_sse2( const dctcoef *dct )
{
    return decimate_score15( dct );
}

int qenc_decimate_score16_sse2( const dctcoef *dct )
{
    return decimate_score16( dct );
}

int qenc_decimate_score64_sse2( const dctcoef *dct )
{
    return decimate_score64( dct );
}

int qenc_coeff_last15_sse2( const dctcoef *dct )
{
    return coeff_last15( dct );
}

int qenc_coeff_last16_sse2( const dctcoef *dct )
{
    return coeff_last16( dct );
}

int qenc_coeff_last64_sse2( const dctcoef *dct )
{
    return coeff_last64( dct );
}

int qenc_coeff_level_run15_sse2( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run15( dct, runlevel );
}

int qenc_coeff_level_run16_sse2( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run16( dct, runlevel );
}

// Takes the same arguments as the general 4x4 form, so the two are interchangeable behind one
// function pointer and the choice is made before the call.
void qenc_dequant_4x4_flat16_sse2( dctcoef dct[16], const int dequant_mf[6][16], int i_qp )
{
    dequant_4x4_flat16( dct, dequant_mf, i_qp );
}

void qenc_dequant_8x8_flat16_sse2( dctcoef dct[64], const int dequant_mf[6][64], int i_qp )
{
    dequant_8x8_flat16( dct, dequant_mf, i_qp );
}

int qenc_decimate_score15_sse2_slowctz( const dctcoef *dct )
{
    return decimate_score15_slowctz( dct );
}

int qenc_decimate_score16_sse2_slowctz( const dctcoef *dct )
{
    return decimate_score16_slowctz( dct );
}

// Here dequant_mf is a single factor, not the six-row table that the dequantisers take.
int qenc_optimize_chroma_dc_sse2( dctcoef dct[4], int dequant_mf )
{
    return optimize_chroma_dc( dct, dequant_mf );
}
