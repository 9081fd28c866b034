/*
 * Exports the SSSE3 build of the quantisers, noise reduction, decimation and chroma DC optimiser.
 * The kernel names are the same as in the SSE2 and SSE4.1 files; what differs is the instruction
 * set each copy is built for, and the anonymous namespace keeps those copies apart. The entry
 * points hold no state and pass results straight back.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <tmmintrin.h>

namespace {

#include "common/x86/quant-sse.h"

} // namespace

// The 2x2 DC quantiser has no SSE2 or SSE4.1 entry point; its other vector form is the MMXEXT one.
int qenc_quant_2x2_dc_ssse3( dctcoef *dct, int mf, int bias )
{
    return quant_2x2_dc( dct, mf, bias );
}

int qenc_quant_4x4_dc_ssse3( dctcoef *dct, int mf, int bias )
{
    return quant_4x4_dc( dct, mf, bias );
}

int qenc_quant_4x4_ssse3( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_4x4( dct, mf, bias );
}

int qenc_quant_8x8_ssse3( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_8x8( dct, mf, bias );
}

void qenc_denoise_dct_ssse3( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size )
{
    denoise_dct( dct, sum, offset, size );
}

int qenc_decimate_score15_ssse3( const dctcoef *dct )
{
    return decimate_score15( dct );
}

int qenc_decimate_score16_ssse3( const dctcoef *dct )
{
    return decimate_score16( dct );
}

int qenc_decimate_score64_ssse3( const dctcoef *dct )
{
    return decimate_score64( dct );
}

int qenc_decimate_score15_ssse3_slowctz( const dctcoef *dct )
{
    return decimate_score15_slowctz( dct );
}

int qenc_decimate_score16_ssse3_slowctz( const dctcoef *dct )
{
    return decimate_score16_slowctz( dct );
}

int qenc_optimize_chroma_dc_ssse3( dctcoef dct[4], int dequant_mf )
{
    return optimize_chroma_dc( dct, dequant_mf );
}
