/*
 * Exports the transforms and scans of dct-sse.h built with SSSE3 enabled. That setting also
 * switches on the shuffle-based scans in the header, which the last six functions here wrap. As at
 * the other levels, the shared code lives in an anonymous namespace and the wrappers only forward
 * their arguments, so the alignment and layout rules of the shared routines apply to callers
 * unchanged.
 */
#include "common/x86/dct.h"

#include <string.h>

#include <tmmintrin.h>

namespace {

#include "common/x86/dct-sse.h"

} // namespace

void qenc_sub4x4_dct_ssse3( dctcoef dct[16], const pixel *fenc, const pixel *fdec )
{
    sub4x4_dct( dct, fenc, fdec );
}

void qenc_sub8x8_dct_ssse3( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct( dct, fenc, fdec );
}

void qenc_add8x8_idct_dc_ssse3( pixel *fdec, dctcoef dct[4] )
{
    add8x8_idct_dc( fdec, dct );
}

void qenc_sub16x16_dct_ssse3( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct( dct, fenc, fdec );
}

void qenc_add16x16_idct_dc_ssse3( pixel *fdec, dctcoef dct[16] )
{
    add16x16_idct_dc( fdec, dct );
}

void qenc_sub8x8_dct8_ssse3( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8( dct, fenc, fdec );
}

void qenc_sub16x16_dct8_ssse3( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct8( dct, fenc, fdec );
}

void qenc_zigzag_scan_8x8_frame_ssse3( dctcoef *level, const dctcoef *dct )
{
    zigzag_scan_8x8_frame( level, dct );
}

void qenc_zigzag_scan_4x4_frame_ssse3( dctcoef *level, const dctcoef *dct )
{
    zigzag_scan_4x4_frame( level, dct );
}

// Template argument 0 selects the frame order and 1 the field order; fdec is overwritten with the
// source in either case.
int qenc_zigzag_sub_4x4_frame_ssse3( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    return zigzag_sub_4x4<0>( level, fenc, fdec );
}

int qenc_zigzag_sub_4x4_field_ssse3( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    return zigzag_sub_4x4<1>( level, fenc, fdec );
}

// The return value ignores the first difference, so callers must look at *dc separately.
int qenc_zigzag_sub_4x4ac_frame_ssse3( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc )
{
    return zigzag_sub_4x4ac<0>( level, fenc, fdec, dc );
}

int qenc_zigzag_sub_4x4ac_field_ssse3( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc )
{
    return zigzag_sub_4x4ac<1>( level, fenc, fdec, dc );
}
