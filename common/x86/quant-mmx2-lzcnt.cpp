/* The MMXEXT chroma DC last-coefficient and level/run members for
 * processors with LZCNT: the same routines, built with LZCNT so that the
 * highest non-zero level is found by a leading-zero count. */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <immintrin.h>

namespace {

#define Q_MMX2 1
#include "common/x86/quant-mmx.h"

} // namespace

int qenc_coeff_last4_mmx2_lzcnt( const dctcoef *dct )
{
    return coeff_last4( dct );
}

int qenc_coeff_level_run4_mmx2_lzcnt( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run4( dct, runlevel );
}
