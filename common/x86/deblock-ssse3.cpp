/*
 * Exports the boundary-strength calculation of deblock-sse.h once more, here with the SSSE3
 * intrinsics header included ahead of it.
 */
#include "common/x86/deblock.h"

#include <string.h>

#include <tmmintrin.h>

namespace {

#include "common/x86/deblock-sse.h"

} // namespace

void qenc_deblock_strength_ssse3( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                 uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h )
{
    (void)h;
    deblock_strength( nnz, ref, mv, bs, mvy_limit, bframe );
}
