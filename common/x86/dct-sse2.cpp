/*
 * Exports the transforms and scans of dct-sse.h that are built with baseline SSE2. The templates
 * and inline code sit in an anonymous namespace, so each level's file keeps its own copy compiled
 * with its own flags, and the thin functions below give them external names. System headers have
 * to be included before the namespace opens, since their declarations must not end up inside it.
 */
#include "common/x86/dct.h"

#include <string.h>

#include <emmintrin.h>

namespace {

#include "common/x86/dct-sse.h"
// Defined ahead of dct-gather.h so that the macro is visible while that header is processed.
#define Z_GATHER_SSE2 1
#include "common/x86/dct-gather.h"

} // namespace

void qenc_sub8x8_dct_sse2( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct( dct, fenc, fdec );
}

void qenc_sub8x8_dct_dc_sse2( dctcoef dct[4], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct_dc( dct, fenc, fdec );
}

void qenc_add8x8_idct_sse2( pixel *fdec, dctcoef dct[4][16] )
{
    add8x8_idct( fdec, dct );
}

void qenc_sub16x16_dct_sse2( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct( dct, fenc, fdec );
}

void qenc_add16x16_idct_sse2( pixel *fdec, dctcoef dct[16][16] )
{
    add16x16_idct( fdec, dct );
}

void qenc_add16x16_idct_dc_sse2( pixel *fdec, dctcoef dct[16] )
{
    add16x16_idct_dc( fdec, dct );
}

void qenc_sub8x8_dct8_sse2( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8( dct, fenc, fdec );
}

void qenc_add8x8_idct8_sse2( pixel *fdec, dctcoef dct[64] )
{
    add8x8_idct8( fdec, dct );
}

void qenc_sub16x16_dct8_sse2( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub16x16_dct8( dct, fenc, fdec );
}

void qenc_add16x16_idct8_sse2( pixel *fdec, dctcoef dct[4][64] )
{
    add16x16_idct8( fdec, dct );
}

void qenc_zigzag_interleave_8x8_cavlc_sse2( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    zigzag_interleave_8x8_cavlc( dst, src, nnz );
}

// The 8x8 scan in dct-sse.h relies on a byte shuffle that needs SSSE3, so this version loads and
// stores the same way but reorders through z_sse2_gather.
void qenc_zigzag_scan_8x8_frame_sse2( dctcoef *level, const dctcoef *dct )
{
    __m128i in[8], out[8];
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
        in[i] = _mm_load_si128( (const __m128i *)( dct + 8 * i ) );
    z_sse2_gather<z_scan8_frame, 64>( out, in );
#pragma GCC unroll 8
    for( int i = 0; i < 8; i++ )
        _mm_store_si128( (__m128i *)( level + 8 * i ), out[i] );
}
