/* SSE4.1 versions of SATD, SA8D and Hadamard AC. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <smmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

// Computes transform-based block costs by instantiating the templates of the included metrics
// header in a unit that uses SSE4.1 intrinsics. The header is included inside an unnamed
// namespace, so this unit has its own private copy of the helpers, apart from those of the SSE2
// unit. Single-block functions forward their pointers and strides unchanged. The three- and
// four-candidate functions run the same template once per candidate, and the Hadamard AC functions
// take one block with no reference. Nothing is kept between calls.
int qenc_pixel_sa8d_8x8_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sa8d_8x8( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_sa8d_16x16_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return sa8d_16x16( pix1, i_stride1, pix2, i_stride2 );
}

// The template arguments are width, then height, and must match the size in the name. Both orders
// of 16 and 8, or of 8 and 4, are valid sizes, so a swap would compile and quietly measure the
// wrong area.
int qenc_pixel_satd_16x16_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 );
}

// Scores three candidates against one source block. fenc rows are QENC_FENC_STRIDE apart, while
// the three candidates share i_stride, so they must come from planes with the same row distance.
void qenc_pixel_satd_x3_16x16_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                    int i_stride, int scores[3] )
{
    // Each score comes from a full separate run over fenc and one candidate, so it equals what the
    // single-block function returns for the same pointers and strides.
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// Writes exactly four scores. The array size in the parameter list is not checked by the language,
// since the parameter is really a pointer, so the caller must supply room for four ints.
void qenc_pixel_satd_x4_16x16_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                    const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_16x8_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_16x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    // Entry i belongs to candidate i throughout these functions; callers that pick the best
    // candidate by index depend on that.
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_16x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Eight pixels wide and 16 high, the transpose of the 16x8 shape, so twice as many rows must be
// readable in both blocks.
int qenc_pixel_satd_8x16_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x16_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x16_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    // There is no early exit: all four candidates are scored even when the first already matches
    // fenc.
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_8x8_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    // The source is the first operand and the candidate the second, each followed by its own
    // stride. The two strides are plain ints, so exchanging them would compile but step through
    // both blocks wrongly.
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Reads four rows of eight pixels; the 4x8 function further down reads eight rows of four.
int qenc_pixel_satd_8x4_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x4_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x4_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    // The same pointer may be passed for several candidates, as unused slots or duplicates would
    // be; each is simply scored again and gets an equal result.
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_4x8_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 );
}

// Called with candidates pix0 to pix2, it fills scores[0] to scores[2] and touches no later entry,
// so a four-entry array keeps its last value.
void qenc_pixel_satd_x3_4x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_4x8_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// The smallest size here, with 16 pixels in each block.
int qenc_pixel_satd_4x4_sse4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_4x4_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_4x4_sse4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    // All four calls use the 4x4 instantiation that the single-block function also uses, so a
    // change to that template alters the single and multi-candidate scores together.
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Measures one block by itself, so there is a single pointer and stride. The template's 64-bit
// result is passed on whole, and callers must keep it in a 64-bit type, as storing it in an int
// would drop the upper half.
uint64_t qenc_pixel_hadamard_ac_16x16_sse4( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_16x8_sse4( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 8>( pix, i_stride );
}

// Same 128 pixels as the 16x8 size, but the template is given 8 columns and 16 rows.
uint64_t qenc_pixel_hadamard_ac_8x16_sse4( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_8x8_sse4( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 8>( pix, i_stride );
}

