/* AVX versions: the SSSE3 computations in the three-operand encoding. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <immintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

// The templates are included inside an unnamed namespace, so this file gets private copies built
// with its own flags, and the linker cannot merge them with those of another instruction set. Only
// the wrappers are visible outside. A constant difference of 3 over the 256 pixels gives 256 * 9 =
// 2304; the maximum, 256 * 255 * 255 = 16646400, fits an int.
int qenc_pixel_ssd_16x16_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<16, 16, SSD_MADDUBS>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_16x8_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<16, 8, SSD_MADDUBS>( pix1, i_stride1, pix2, i_stride2 );
}

// The template arguments are width, then height. Swapping them still compiles, but reads 16
// columns of 8 rows instead of 8 columns of 16.
int qenc_pixel_ssd_8x16_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 16, SSD_MADDUBS>( pix1, i_stride1, pix2, i_stride2 );
}

int qenc_pixel_ssd_8x8_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 8, SSD_MADDUBS>( pix1, i_stride1, pix2, i_stride2 );
}

// The smallest size of this metric here; there is no 4-wide AVX version.
int qenc_pixel_ssd_8x4_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return ssd_wxh<8, 4, SSD_MADDUBS>( pix1, i_stride1, pix2, i_stride2 );
}

// The 64-bit value is passed on exactly as var_wxh builds it, so a change to its layout there
// reaches every caller of both sizes.
uint64_t qenc_pixel_var_16x16_avx( const pixel *pix, int i_stride ) { return var_wxh<16, 16>( pix, i_stride ); }

uint64_t qenc_pixel_var_8x8_avx( const pixel *pix, int i_stride ) { return var_wxh<8, 8>( pix, i_stride ); }

// The totals go out through two 64-bit pointers because they cover a width and height chosen by
// the caller. A 32-bit total could overflow: 66052 samples that each differ by 255 already exceed
// it.
void qenc_pixel_ssd_nv12_core_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                                   int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v )
{
    ssd_nv12_core( pix1, i_stride1, pix2, i_stride2, i_width, i_height, ssd_u, ssd_v );
}

// Each of the two rows of sums has type int[4], the row type that the ssim_end4 wrapper takes, so
// one call can fill two consecutive rows of such an array.
void qenc_pixel_ssim_4x4x2_core_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int sums[2][4] )
{
    ssim_4x4x2_core( pix1, i_stride1, pix2, i_stride2, sums );
}

// The array parameters are really pointers to rows of four ints, so the 5 is not checked by the
// compiler; the caller has to provide the rows.
float qenc_pixel_ssim_end4_avx( int sum0[5][4], int sum1[5][4], int i_count )
{
    return ssim_end4( sum0, sum1, i_count );
}

// Same signature as the SSD functions, so either metric can be used through one function pointer
// type. The two strides are independent, which the x3 and x4 forms below rely on.
int qenc_pixel_satd_16x16_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 16>( pix1, i_stride1, pix2, i_stride2 );
}

// Compares one source block with three candidates. The source has the fixed line spacing
// QENC_FENC_STRIDE and the candidates share i_stride, so a source block still lying in a frame
// with another stride would give wrong scores.
void qenc_pixel_satd_x3_16x16_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   int i_stride, int scores[3] )
{
    // Each score equals what the single-block function returns for the same pair, and the index
    // follows the order of the arguments. There is no early exit, so all entries are written.
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// The fourth candidate comes before i_stride, so this type differs from that of the x3 form and
// the two need separate tables.
void qenc_pixel_satd_x4_16x16_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                   const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_16x8_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<16, 8>( pix1, i_stride1, pix2, i_stride2 );
}

// Reads 8 rows from each block. The remaining x3 and x4 functions follow the same scheme,
// differing only in the block size given to satd_wxh, which must be the same on every line of a
// function for the scores to be comparable.
void qenc_pixel_satd_x3_16x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_16x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<16, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Tall block: 8 columns and 16 rows, so the last row read lies 15 strides below the start of each
// block.
int qenc_pixel_satd_8x16_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 16>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x16_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// scores must have room for four entries; the 4 in the parameter is not enforced by the compiler.
void qenc_pixel_satd_x4_8x16_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                  const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 16>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Both strides are passed through unchanged, so the blocks may come from differently laid out
// buffers.
int qenc_pixel_satd_8x8_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_8x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// The source block is transformed anew in each of the four calls; nothing is shared between them.
void qenc_pixel_satd_x4_8x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

int qenc_pixel_satd_8x4_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<8, 4>( pix1, i_stride1, pix2, i_stride2 );
}

// Writes three entries only, so a fourth one in the caller's array keeps its old value.
void qenc_pixel_satd_x3_8x4_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_8x4_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<8, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// 4 columns by 8 rows, the counterpart of 8x4 with the template arguments reversed.
int qenc_pixel_satd_4x8_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 8>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_4x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

void qenc_pixel_satd_x4_4x8_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 8>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// The smallest block of the set. It has the same signature as the larger sizes, so a table indexed
// by block size can hold them all.
int qenc_pixel_satd_4x4_avx( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    return satd_wxh<4, 4>( pix1, i_stride1, pix2, i_stride2 );
}

void qenc_pixel_satd_x3_4x4_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 int i_stride, int scores[3] )
{
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
}

// Candidates may overlap one another, as when neighbouring positions in one reference are tested,
// since all pixel pointers are only read.
void qenc_pixel_satd_x4_4x4_avx( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                 const pixel *pix3, int i_stride, int scores[4] )
{
    scores[0] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix0, i_stride );
    scores[1] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix1, i_stride );
    scores[2] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix2, i_stride );
    scores[3] = satd_wxh<4, 4>( fenc, QENC_FENC_STRIDE, pix3, i_stride );
}

// Takes a single block and no reference, so it measures the block itself and not a difference. The
// result is returned just as the template builds it, and all four sizes must keep the same layout
// for their callers.
uint64_t qenc_pixel_hadamard_ac_16x16_avx( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_16x8_avx( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<16, 8>( pix, i_stride );
}

// Four sizes exist, all at least 8 wide and 8 high, unlike the SATD set, which goes down to 4x4.
uint64_t qenc_pixel_hadamard_ac_8x16_avx( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 16>( pix, i_stride );
}

uint64_t qenc_pixel_hadamard_ac_8x8_avx( const pixel *pix, int i_stride )
{
    return hadamard_ac_wxh<8, 8>( pix, i_stride );
}

// cost_mvx and sums are only read, while mvs is writable and must be supplied by the caller.
// enc_dc[4] is a plain pointer to the compiler.
int qenc_pixel_ads4_avx( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                         int16_t *mvs, int i_width, int i_thresh )
{
    return ads<4>( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
}

// Differs from the function above only in the template argument. Keeping enc_dc[4] in the
// signature here too gives both the same type, so they can share a function pointer table.
int qenc_pixel_ads2_avx( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                         int16_t *mvs, int i_width, int i_thresh )
{
    return ads<2>( enc_dc, sums, i_delta, cost_mvx, mvs, i_width, i_thresh );
}

