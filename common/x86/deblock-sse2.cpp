/*
 * Gives external names to the edge filters and the boundary-strength calculation of deblock-sse.h,
 * in the form they take with the SSE2 intrinsics header included before them. The shared header is
 * pulled in inside an unnamed namespace, so this copy of its functions stays local to the
 * translation unit and cannot clash at link time with another copy. Each exported function passes
 * its filter arguments on unchanged and keeps no state between calls.
 */
#include "common/x86/deblock.h"

#include <string.h>

#include <emmintrin.h>

namespace {

#include "common/x86/deblock-sse.h"

} // namespace

void qenc_deblock_luma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    luma_vedge( pix, stride, alpha, beta, tc0 );
}

void qenc_deblock_luma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    luma_hedge( pix, stride, alpha, beta, tc0 );
}

void qenc_deblock_chroma_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    chroma_vedge( pix, stride, alpha, beta, tc0 );
}

void qenc_deblock_chroma_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    chroma_hedge( pix, stride, alpha, beta, tc0 );
}

void qenc_deblock_luma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    luma_intra_vedge( pix, stride, alpha, beta );
}

void qenc_deblock_luma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    luma_intra_hedge( pix, stride, alpha, beta );
}

void qenc_deblock_chroma_intra_vedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    chroma_intra_vedge( pix, stride, alpha, beta );
}

void qenc_deblock_chroma_intra_hedge_sse2( pixel *pix, intptr_t stride, int alpha, int beta )
{
    chroma_intra_hedge( pix, stride, alpha, beta );
}

// h is accepted to keep the signature of the other strength members; the result does not depend on
// it.
void qenc_deblock_strength_sse2( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h )
{
    (void)h;
    deblock_strength( nnz, ref, mv, bs, mvy_limit, bframe );
}
