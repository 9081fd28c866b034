/* Integer transforms and coefficient scans: routine tables, scan orders and
 * the transform weights of the trellis quantiser. */
#ifndef QENC_COMMON_DCT_H
#define QENC_COMMON_DCT_H

#include <stdint.h>
#include <type_traits>

#include "common/base.h"

/* Row strides of the current macroblock's source block buffer (fenc) and
 * reconstruction buffer (fdec).  Routines that take pointers into these
 * buffers build the strides in. */
#ifndef QENC_FENC_STRIDE
#define QENC_FENC_STRIDE 16
#endif
#ifndef QENC_FDEC_STRIDE
#define QENC_FDEC_STRIDE 32
#endif

/* Coefficient layout: a 4x4 block is 16 values, element 4u + v holding
 * horizontal frequency u and vertical frequency v (8u + v for 8x8).  Larger
 * regions hold their 4x4 (or 8x8) blocks in quadrant order: within an 8x8,
 * 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right; a 16x16 holds
 * quadrant q as blocks 4q..4q+3.  The 16 DC values of add16x16_idct_dc are
 * in plain raster order of the sixteen 4x4 blocks.
 *
 * Pixel pointers: fenc at stride QENC_FENC_STRIDE, fdec at QENC_FDEC_STRIDE;
 * 4x4 blocks start at multiples of 4 pixels, 8x8 blocks at multiples of 8.
 * Coefficient arrays are 16-byte aligned. */
using qenc_sub4x4_dct_t      = void (*)( dctcoef dct[16], const pixel *fenc, const pixel *fdec );
using qenc_add4x4_idct_t     = void (*)( pixel *fdec, dctcoef dct[16] );
using qenc_sub8x8_dct_t      = void (*)( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec );
using qenc_sub8x8_dct_dc_t   = void (*)( dctcoef dct[4], const pixel *fenc, const pixel *fdec );
using qenc_add8x8_idct_t     = void (*)( pixel *fdec, dctcoef dct[4][16] );
using qenc_add8x8_idct_dc_t  = void (*)( pixel *fdec, dctcoef dct[4] );
using qenc_sub16x16_dct_t    = void (*)( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec );
using qenc_add16x16_idct_t   = void (*)( pixel *fdec, dctcoef dct[16][16] );
using qenc_add16x16_idct_dc_t = void (*)( pixel *fdec, dctcoef dct[16] );
using qenc_sub8x8_dct8_t     = void (*)( dctcoef dct[64], const pixel *fenc, const pixel *fdec );
using qenc_add8x8_idct8_t    = void (*)( pixel *fdec, dctcoef dct[64] );
using qenc_sub16x16_dct8_t   = void (*)( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec );
using qenc_add16x16_idct8_t  = void (*)( pixel *fdec, dctcoef dct[4][64] );
using qenc_dct4x4dc_t        = void (*)( dctcoef d[16] );

typedef struct
{
    qenc_sub4x4_dct_t       sub4x4_dct;
    qenc_add4x4_idct_t      add4x4_idct;

    qenc_sub8x8_dct_t       sub8x8_dct;
    qenc_sub8x8_dct_dc_t    sub8x8_dct_dc;
    qenc_add8x8_idct_t      add8x8_idct;
    qenc_add8x8_idct_dc_t   add8x8_idct_dc;

    qenc_sub16x16_dct_t     sub16x16_dct;
    qenc_add16x16_idct_t    add16x16_idct;
    qenc_add16x16_idct_dc_t add16x16_idct_dc;

    qenc_sub8x8_dct8_t      sub8x8_dct8;
    /* Uses the coefficient array as working storage: callers treat it as
     * consumed afterwards. */
    qenc_add8x8_idct8_t     add8x8_idct8;

    qenc_sub16x16_dct8_t    sub16x16_dct8;
    qenc_add16x16_idct8_t   add16x16_idct8;

    /* Luma DC Hadamard, in place: the forward one halves with rounding. */
    qenc_dct4x4dc_t         dct4x4dc;
    qenc_dct4x4dc_t         idct4x4dc;
} qenc_dct_functions_t;
static_assert( std::is_trivially_copyable_v<qenc_dct_functions_t> );

/* Scan routines.  level/coefficient arrays are 16-byte aligned. */
using qenc_zigzag_scan_t        = void (*)( dctcoef *level, const dctcoef *dct );
using qenc_zigzag_sub_t         = int  (*)( dctcoef *level, const pixel *fenc, pixel *fdec );
using qenc_zigzag_sub_ac_t      = int  (*)( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc );
using qenc_zigzag_interleave_t  = void (*)( dctcoef *dst, const dctcoef *src, uint8_t *nnz );

typedef struct
{
    qenc_zigzag_scan_t       scan_8x8;
    qenc_zigzag_scan_t       scan_4x4;
    /* Lossless coding: the scanned pixel differences; the source block is
     * then copied over the reconstruction.  1 if any level is non-zero. */
    qenc_zigzag_sub_t        subtract_8x8;
    qenc_zigzag_sub_t        subtract_4x4;
    /* As subtract_4x4, with the DC difference written through dc and level[0] 0;
     * the result looks at levels 1..15 only. */
    qenc_zigzag_sub_ac_t     subtract_4x4ac;
    /* Splits 64 scanned levels into the four interleaved 4x4 lists of CAVLC
     * (dst[16i + j] = src[i + 4j]) and sets nnz[0], nnz[1], nnz[8], nnz[9]. */
    qenc_zigzag_interleave_t interleave_8x8_cavlc;
} qenc_zigzag_functions_t;
static_assert( std::is_trivially_copyable_v<qenc_zigzag_functions_t> );

/* Scan orders in the transposed layout, row 0 frame, row 1 field. */
extern const uint8_t qenc_zigzag_scan4[2][16];
extern const uint8_t qenc_zigzag_scan8[2][64];

/* Squared norms of the transform basis functions, and the same in frame (0)
 * and field (1) scan order, filled by qenc_dct_init_weights. */
extern const uint16_t qenc_dct4_weight2[16];
extern const uint16_t qenc_dct8_weight2[64];
extern int qenc_dct4_weight2_zigzag[2][16];
extern int qenc_dct8_weight2_zigzag[2][64];

void qenc_dct_init( uint32_t cpu, qenc_dct_functions_t *dctf );
void qenc_dct_init_weights( void );

/* Fills the frame-scan table and the field-scan table. */
void qenc_zigzag_init( uint32_t cpu, qenc_zigzag_functions_t *pf_progressive,
                       qenc_zigzag_functions_t *pf_interlaced );

#endif
