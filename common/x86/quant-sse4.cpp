/*
 * Exports the SSE4.1 build of the block quantisers and the chroma DC optimiser, as plain forwards
 * to file-private copies of the shared kernels, so SSE4.1 code can't replace another level's copy.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <smmintrin.h>

namespace {

#include "common/x86/quant-sse.h"

} // namespace

int qenc_quant_4x4_dc_sse4( dctcoef *dct, int mf, int bias )
{
    return quant_4x4_dc( dct, mf, bias );
}

int qenc_quant_4x4_sse4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_4x4( dct, mf, bias );
}

int qenc_quant_8x8_sse4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    return quant_8x8( dct, mf, bias );
}

int qenc_optimize_chroma_dc_sse4( dctcoef dct[4], int dequant_mf )
{
    return optimize_chroma_dc( dct, dequant_mf );
}
