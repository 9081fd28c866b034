/*
 * Gives the kernels of dct-sse.h external names for AVX callers, each function passing its
 * arguments straight through. The header is included inside an anonymous namespace, so this
 * translation unit has its own internal copies, built with its own instruction-set options and
 * unable to clash with another unit's at link time. The intrinsics header has to come first, at
 * global scope, or its declarations would land in that namespace.
 */
#include "common/x86/dct.h"

#include <string.h>

#include <immintrin.h>

namespace {

#include "common/x86/dct-sse.h"

} // namespace

void qenc_add4x4_idct_avx( pixel *fdec, dctcoef dct[16] )
{
    add4x4_idct( fdec, dct );
}

void qenc_sub8x8_dct_avx( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct( dct, fenc, fdec );
}

void qenc_add8x8_idct_avx( pixel *fdec, dctcoef dct[4][16] )
{
    add8x8_idct( fdec, dct );
}

void qenc_sub16x16_dct_avx( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct( dct, fenc, fdec );
}

void qenc_add16x16_idct_avx( pixel *fdec, dctcoef dct[16][16] )
{
    add16x16_idct( fdec, dct );
}

void qenc_add16x16_idct_dc_avx( pixel *fdec, dctcoef dct[16] )
{
    add16x16_idct_dc( fdec, dct );
}

void qenc_sub8x8_dct8_avx( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8( dct, fenc, fdec );
}

void qenc_add8x8_idct8_avx( pixel *fdec, dctcoef dct[64] )
{
    add8x8_idct8( fdec, dct );
}

void qenc_sub16x16_dct8_avx( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct8( dct, fenc, fdec );
}

void qenc_add16x16_idct8_avx( pixel *fdec, dctcoef dct[4][64] )
{
    add16x16_idct8( fdec, dct );
}

void qenc_zigzag_interleave_8x8_cavlc_avx( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    zigzag_interleave_8x8_cavlc( dst, src, nnz );
}

void qenc_zigzag_scan_4x4_frame_avx( dctcoef *level, const dctcoef *dct )
{
    zigzag_scan_4x4_frame( level, dct );
}

// The template argument picks the scan at compile time, 0 for frame and 1 for field; the kernel's
// int result is handed back unchanged.
int qenc_zigzag_sub_4x4_frame_avx( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    return zigzag_sub_4x4<0>( level, fenc, fdec );
}

int qenc_zigzag_sub_4x4_field_avx( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    return zigzag_sub_4x4<1>( level, fenc, fdec );
}
