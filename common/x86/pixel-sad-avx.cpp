/* AVX (the SSE4.1 computation in the three-operand encoding) versions of the 4x4 and 8x8 intra SAD costs. */
#include "common/x86/pixel.h"

#include <array>
#include <utility>
#include <smmintrin.h>
#include <string.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-sad-sse.h"
#include "common/x86/pixel-intra-sad-sse4.h"

} // namespace

void qenc_pixel_intra_sad_x3_4x4_avx( const pixel *fenc, pixel *fdec, int res[3] )
{
    intra_sad_x3_4x4( fenc, fdec, res );
}

void qenc_pixel_intra_sad_x3_8x8_avx( const pixel *fenc, pixel *edge, int res[3] )
{
    intra_sad_x3_8x8( fenc, edge, res );
}
