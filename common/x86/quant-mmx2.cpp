/*
 * Exports the MMXEXT DC quantisers, decimation scores and coefficient scans. The scans turn a
 * block into a bit mask of its non-zero levels, then finish in scalar code after _mm_empty.
 */
#include "common/x86/quant.h"

#include "common/cqm.h"

#include <xmmintrin.h>

namespace {

// Must precede the include, or the routines wrapped below would not be defined.
#define Q_MMX2 1
#include "common/x86/quant-mmx.h"

} // namespace

int qenc_quant_4x4_dc_mmx2( dctcoef *dct, int mf, int bias )
{
    return quant_dc( dct, 16, mf, bias );
}

int qenc_quant_2x2_dc_mmx2( dctcoef *dct, int mf, int bias )
{
    return quant_dc( dct, 4, mf, bias );
}

// Here dct points at element 0, which is ignored; the last15 and level_run15 members take a
// pointer to element 1.
int qenc_decimate_score15_mmx2( const dctcoef *dct )
{
    return decimate_score15( dct, false );
}

int qenc_decimate_score16_mmx2( const dctcoef *dct )
{
    return decimate_score16( dct, false );
}

// Gives the same score without bit scans.
int qenc_decimate_score15_mmx2_slowctz( const dctcoef *dct )
{
    return decimate_score15( dct, true );
}

int qenc_decimate_score16_mmx2_slowctz( const dctcoef *dct )
{
    return decimate_score16( dct, true );
}

int qenc_decimate_score64_mmx2( const dctcoef *dct )
{
    return decimate_score64( dct );
}

int qenc_coeff_last4_mmx2( const dctcoef *dct )
{
    return coeff_last4( dct );
}

// Reads dct[-1] too; the result counts from dct, so it is 0 to 14, or -1 if all are zero.
int qenc_coeff_last15_mmx2( const dctcoef *dct )
{
    return coeff_last15( dct );
}

int qenc_coeff_last16_mmx2( const dctcoef *dct )
{
    return coeff_last16( dct );
}

int qenc_coeff_last64_mmx2( const dctcoef *dct )
{
    return coeff_last64( dct );
}

// Levels 5, 0, 0, 2 give last 3, levels 2 then 5, runs 2 then 0, and return 2.
int qenc_coeff_level_run4_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run4( dct, runlevel );
}

int qenc_coeff_level_run15_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run15( dct, runlevel );
}

int qenc_coeff_level_run16_mmx2( const dctcoef *dct, qenc_run_level_t *runlevel )
{
    return coeff_level_run16( dct, runlevel );
}
