/*
 * Exports the shared 4x4 inverse transform, built at SSE4 level.
 */
#include "common/x86/dct.h"

#include <string.h>

#include <smmintrin.h>

namespace {

#include "common/x86/dct-sse.h"

} // namespace

void qenc_add4x4_idct_sse4( pixel *fdec, dctcoef dct[16] )
{
    add4x4_idct( fdec, dct );
}
