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
