/* Block comparison and picture metrics: the pixel routine table. */
#ifndef QENC_COMMON_PIXEL_H
#define QENC_COMMON_PIXEL_H

#include <stdint.h>
#include <type_traits>

#include "common/base.h"

/* Row strides of the current macroblock's source block buffer and of its
 * reconstruction buffer; routines that take pointers into them build these in. */
#define QENC_FENC_STRIDE 16
#define QENC_FDEC_STRIDE 32

/* Block-size index of every per-size slot (width x height in luma samples). */
enum
{
    QENC_PIXEL_16x16 = 0,
    QENC_PIXEL_16x8  = 1,
    QENC_PIXEL_8x16  = 2,
    QENC_PIXEL_8x8   = 3,
    QENC_PIXEL_8x4   = 4,
    QENC_PIXEL_4x8   = 5,
    QENC_PIXEL_4x4   = 6,
    QENC_PIXEL_4x2   = 7,
    QENC_PIXEL_2x4   = 8,
    QENC_PIXEL_2x2   = 9,
};

/* Width and height of each block-size index. */
extern const uint8_t qenc_pixel_size[10][2];

/* Routine kinds.  Blocks are given by their top-left sample and a byte stride
 * of any value; the portable routines assume no alignment. */
using qenc_pixel_cmp_t = int (*)( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
/* fenc has stride QENC_FENC_STRIDE; the references share i_stride. */
using qenc_pixel_cmp_x3_t = void (*)( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                      int i_stride, int scores[3] );
using qenc_pixel_cmp_x4_t = void (*)( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2,
                                      const pixel *pix3, int i_stride, int scores[4] );
/* A column 16 samples wide: sum of |row y - row y-1| over rows 1..height-1. */
using qenc_pixel_vsad_t = int (*)( const pixel *src, int i_stride, int i_height );
/* Sum of the samples in the low 32 bits, sum of their squares in the high 32 bits. */
using qenc_pixel_var_t = uint64_t (*)( const pixel *pix, int i_stride );
using qenc_pixel_var2_t = int (*)( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int *ssd );
/* 4x4 AC energy in the low 32 bits, 8x8 AC energy in the high 32 bits. */
using qenc_pixel_hadamard_ac_t = uint64_t (*)( const pixel *pix, int i_stride );
/* NV12 chroma: i_width counts U/V pairs; both results are set, not added to. */
using qenc_pixel_ssd_nv12_core_t = void (*)( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                                             int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v );
/* sums[k] = { s1, s2, ss, s12 } of the 4x4 block 4k samples to the right. */
using qenc_pixel_ssim_4x4x2_core_t = void (*)( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                                               int sums[2][4] );
/* Sum of the SSIM of i_count (1..4) 8x8 windows; reads records 0..i_count. */
using qenc_pixel_ssim_end4_t = float (*)( int sum0[5][4], int sum1[5][4], int i_count );
/* Exhaustive-search candidate filter: stores every i < i_width whose lower
 * bound of SAD + mv cost is below i_thresh, in increasing order; returns how many. */
using qenc_pixel_ads_t = int (*)( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                                  int16_t *mvs, int i_width, int i_thresh );
/* Costs of three intra predictions of the block at fdec (stride QENC_FDEC_STRIDE,
 * neighbours in place) against fenc (stride QENC_FENC_STRIDE).  The block area of
 * fdec is undefined afterwards. */
using qenc_pixel_intra_x3_t = void (*)( const pixel *fenc, pixel *fdec, int res[3] );
/* The same for 8x8 luma, predicted from the 33-byte filtered edge array;
 * nothing but res is written. */
using qenc_pixel_intra_x3_8x8_t = void (*)( const pixel *fenc, pixel *edge, int res[3] );

struct qenc_pixel_functions_t
{
    qenc_pixel_cmp_t sad[7];
    qenc_pixel_cmp_t ssd[7];
    qenc_pixel_cmp_t satd[7];
    qenc_pixel_cmp_t sa8d[4];            /* 16x16 and 8x8 only; 16x8 and 8x16 stay null, nothing calls them */
    qenc_pixel_cmp_t mb_cmp[7];          /* the comparison copies: filled by the encoder's metric choice */
    qenc_pixel_cmp_t mb_cmp_unaligned[7];
    qenc_pixel_cmp_t fpel_cmp[7];
    qenc_pixel_cmp_x3_t fpel_cmp_x3[7];
    qenc_pixel_cmp_x4_t fpel_cmp_x4[7];
    qenc_pixel_cmp_t sad_aligned[7];     /* callers pass a 16-byte aligned first block */
    qenc_pixel_vsad_t vsad;
    qenc_pixel_var2_t var2_8x8;
    qenc_pixel_var_t var[4];             /* 16x16 and 8x8 only */
    qenc_pixel_hadamard_ac_t hadamard_ac[4];
    qenc_pixel_ssd_nv12_core_t ssd_nv12_core;
    qenc_pixel_ssim_4x4x2_core_t ssim_4x4x2_core;
    qenc_pixel_ssim_end4_t ssim_end4;
    qenc_pixel_cmp_x3_t sad_x3[7];
    qenc_pixel_cmp_x4_t sad_x4[7];
    qenc_pixel_cmp_x3_t satd_x3[7];
    qenc_pixel_cmp_x4_t satd_x4[7];
    qenc_pixel_ads_t ads[7];
    qenc_pixel_intra_x3_t intra_mb_cmp_x3_16x16;
    qenc_pixel_intra_x3_t intra_satd_x3_16x16;
    qenc_pixel_intra_x3_t intra_sad_x3_16x16;
    qenc_pixel_intra_x3_t intra_mb_cmp_x3_8x8c;
    qenc_pixel_intra_x3_t intra_satd_x3_8x8c;
    qenc_pixel_intra_x3_t intra_sad_x3_8x8c;
    qenc_pixel_intra_x3_t intra_mb_cmp_x3_4x4;
    qenc_pixel_intra_x3_t intra_satd_x3_4x4;
    qenc_pixel_intra_x3_t intra_sad_x3_4x4;
    qenc_pixel_intra_x3_8x8_t intra_mb_cmp_x3_8x8;
    qenc_pixel_intra_x3_8x8_t intra_sa8d_x3_8x8;
    qenc_pixel_intra_x3_8x8_t intra_sad_x3_8x8;
};
static_assert( std::is_trivially_copyable_v<qenc_pixel_functions_t>, "thread contexts copy the table" );

/* Fills the table from the CPU flags: portable routines first, then the
 * vector versions stage by stage.  The comparison copies stay null. */
void qenc_pixel_init( uint32_t cpu, qenc_pixel_functions_t *pixf );

/* Portable routines. */
int qenc_pixel_sad_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sad_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_ssd_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_16x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_8x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_8x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_4x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_satd_4x4( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
void qenc_pixel_sad_x3_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x3_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_sad_x4_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_sad_x4_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x3_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x3_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, int i_stride, int scores[3] );
void qenc_pixel_satd_x4_16x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_16x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_8x16( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_8x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_8x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_4x8( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
void qenc_pixel_satd_x4_4x4( const pixel *fenc, const pixel *pix0, const pixel *pix1, const pixel *pix2, const pixel *pix3, int i_stride, int scores[4] );
int qenc_pixel_sa8d_16x16( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
int qenc_pixel_sa8d_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 );
uint64_t qenc_pixel_hadamard_ac_16x16( const pixel *pix, int i_stride );
uint64_t qenc_pixel_hadamard_ac_16x8( const pixel *pix, int i_stride );
uint64_t qenc_pixel_hadamard_ac_8x16( const pixel *pix, int i_stride );
uint64_t qenc_pixel_hadamard_ac_8x8( const pixel *pix, int i_stride );
uint64_t qenc_pixel_var_16x16( const pixel *pix, int i_stride );
uint64_t qenc_pixel_var_8x8( const pixel *pix, int i_stride );
int qenc_pixel_var2_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int *ssd );
int qenc_pixel_vsad( const pixel *src, int i_stride, int i_height );
void qenc_pixel_ssd_nv12_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2,
                               int i_width, int i_height, uint64_t *ssd_u, uint64_t *ssd_v );
void qenc_pixel_ssim_4x4x2_core( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2, int sums[2][4] );
float qenc_pixel_ssim_end4( int sum0[5][4], int sum1[5][4], int i_count );
int qenc_pixel_ads4( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh );
int qenc_pixel_ads2( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh );
int qenc_pixel_ads1( int enc_dc[4], const uint16_t *sums, int i_delta, const uint16_t *cost_mvx,
                     int16_t *mvs, int i_width, int i_thresh );
/* Costs of V, H, DC (16x16, 4x4, 8x8) or DC, H, V (8x8 chroma). */
void qenc_pixel_intra_satd_x3_16x16( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_sad_x3_16x16( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_satd_x3_8x8c( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_sad_x3_8x8c( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_satd_x3_4x4( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_sad_x3_4x4( const pixel *fenc, pixel *fdec, int res[3] );
void qenc_pixel_intra_sa8d_x3_8x8( const pixel *fenc, pixel *edge, int res[3] );
void qenc_pixel_intra_sad_x3_8x8( const pixel *fenc, pixel *edge, int res[3] );

/* Picture metrics: plain functions running on the table's slots. */
uint64_t qenc_pixel_ssd_wxh( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                             const pixel *pix2, int i_stride2, int i_width, int i_height );
/* i_width counts U/V pairs. */
void qenc_pixel_ssd_nv12( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                          const pixel *pix2, int i_stride2, int i_width, int i_height,
                          uint64_t *ssd_u, uint64_t *ssd_v );
/* Sum (not mean) of the SSIM of the (width/4 - 1) x (height/4 - 1) 8x8 windows
 * on a 4-sample grid.  scratch: 16-byte aligned room for 2 * (width/4 + 3)
 * records of four ints.  Both planes must be readable 4 samples past
 * 4 * (width/4) when width/4 is odd. */
float qenc_pixel_ssim_wxh( const qenc_pixel_functions_t *pixf, const pixel *pix1, int i_stride1,
                           const pixel *pix2, int i_stride2, int i_width, int i_height, void *scratch );
/* The frame/field decision of a macroblock pair from its top-left luma sample
 * p: i_height rows (at most 32) measured as frame lines and as two fields.
 * i_left_field and i_top_field are the field flags of the left and top
 * neighbour pairs, or -1 when that neighbour does not exist.  1 means code the
 * pair as fields. */
int qenc_field_vsad_decide( const qenc_pixel_functions_t *pixf, const pixel *p, int i_stride, int i_height,
                            int i_left_field, int i_top_field );
/* The same for the pair whose top macroblock is (mb_x, mb_y) in the frame
 * being encoded, with the coded neighbours' field flags. */
int qenc_field_vsad( qenc_t *h, int mb_x, int mb_y );

#endif
