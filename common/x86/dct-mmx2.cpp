/*
 * Reorders coefficients into scan order with MMXEXT word shuffles: each exported function picks a
 * scan table and size, and the shared template loads, gathers and stores.
 */
#include "common/x86/dct.h"

#include <xmmintrin.h>

namespace {

#define Z_GATHER_MMX2 1
#include "common/x86/dct-gather.h"

// N must be a multiple of 4. The input is read completely before the first store, so the gather
// never sees reordered levels.
template<const uint8_t *O, int N>
void z_scan_mmx2( dctcoef *level, const dctcoef *dct )
{
    __m64 in[N / 4], out[N / 4];
    for( int i = 0; i < N / 4; i++ )
        in[i] = *(const __m64 *)( dct + 4 * i );
    z_pshufw_gather<O, N>( out, in );
    for( int i = 0; i < N / 4; i++ )
        *(__m64 *)( level + 4 * i ) = out[i];
    _mm_empty();
}

} // namespace

void qenc_zigzag_scan_8x8_frame_mmx2( dctcoef *level, const dctcoef *dct )
{
    z_scan_mmx2<z_scan8_frame, 64>( level, dct );
}

void qenc_zigzag_scan_8x8_field_mmx2( dctcoef *level, const dctcoef *dct )
{
    z_scan_mmx2<z_scan8_field, 64>( level, dct );
}

void qenc_zigzag_scan_4x4_field_mmx2( dctcoef *level, const dctcoef *dct )
{
    z_scan_mmx2<z_scan4_field, 16>( level, dct );
}
