/* SSE3 versions of the 16-wide SAD and multi-candidate SAD: reference rows
 * are read with LDDQU, which never splits a load across a cache line. */
#include "common/x86/pixel.h"

#include <array>
#include <utility>
#include <pmmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-sad-sse.h"

// Computes 16-wide block differences with the same templates as the SSE2 functions, but plugs in a
// loader built on the SSE3 unaligned load. The loader is a type with a static load function, so
// the choice is made at compile time and adds no indirect call. Single-block functions pass it for
// the second block only, and multi-candidate ones pass it for the candidates.
struct ref_lddqu_t { static __m128i load( const pixel *p ) { return _mm_lddqu_si128( (const __m128i *)p ); } };

} // namespace

int qenc_pixel_sad_16x16_sse3( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    // The loader arguments follow the operand order: pix1 keeps the ordinary unaligned load and
    // pix2, the reference, gets LDDQU.
    return sad_16xh<16, ref_loadu_t, ref_lddqu_t>( pix1, i_stride1, pix2, i_stride2 );
}
int qenc_pixel_sad_16x8_sse3( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sad_16xh<8, ref_loadu_t, ref_lddqu_t>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_sad_x3_16x16_sse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    // The single loader argument is for the candidate rows; fenc has no loader argument of its
    // own.
    sad_xn<16, 16, 3, ref_lddqu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x16_sse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 16, 4, ref_lddqu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x3_16x8_sse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    const pixel *pix[3] = { pix0, pix1, pix2 };
    sad_xn<16, 8, 3, ref_lddqu_t>( fenc, pix, i_stride, scores );
}

void qenc_pixel_sad_x4_16x8_sse3( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    const pixel *pix[4] = { pix0, pix1, pix2, pix3 };
    sad_xn<16, 8, 4, ref_lddqu_t>( fenc, pix, i_stride, scores );
}

