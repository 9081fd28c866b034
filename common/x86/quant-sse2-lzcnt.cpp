/* The SSE2 last-coefficient and level/run members for processors with
 * LZCNT: the same routines, built with LZCNT so that the highest non-zero
 * level is found by a leading-zero count. */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <immintrin.h>

namespace {

#include "common/x86/quant-sse.h"

} // namespace

int qenc_coeff_last15_sse2_lzcnt( const dctcoef *dct )
{
    return coeff_last15( dct );
}

int qenc_coeff_last16_sse2_lzcnt( const dctcoef *dct )
{
    return coeff_last16( dct );
}

int qenc_coeff_last64_sse2_lzcnt( const dctcoef *dct )
{
    return coeff_last64( dct );
}

int qenc_coeff_level_run15_sse2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run15( dct, runlevel );
}

int qenc_coeff_level_run16_sse2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run16( dct, runlevel );
}
