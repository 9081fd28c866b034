/* Motion compensation, averaging, weighting, block and plane moves: the
 * motion-compensation routine table. */
#ifndef QENC_COMMON_MC_H
#define QENC_COMMON_MC_H

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

#include "common/base.h"
#include "common/pixel.h"

struct qenc_weight_t;

/* A weighting routine writes a block of its entry's width; dst may equal src. */
using qenc_weight_fn_t = void (*)( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride,
                                   const qenc_weight_t *w, int i_height );

/* A width table: six weighting routines indexed by width / 4 (remainder
 * dropped): widths 2, 4, 8, 12, 16, 20. */
#define QENC_WEIGHT_WIDTHS 6

/* One explicit weighted-prediction setting of one reference and plane.
 * Aligned because vector weighting reads the caches as aligned operands. */
struct alignas(16) qenc_weight_t
{
    int16_t cache_mul[8];        /* vector multiplier, or the offset's magnitude in every byte */
    int16_t cache_add[8];        /* vector rounding and offset */
    int32_t i_denom;             /* log2 of the denominator, 0..7 */
    int32_t i_scale;             /* -128..127 */
    int32_t i_offset;            /* -128..127 */
    const qenc_weight_fn_t *weightfn;   /* routines applying this setting; null: no weighting */
};

using qenc_mc_luma_t = void (*)( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride,
                                 int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
using qenc_get_ref_t = pixel *(*)( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride,
                                   int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
using qenc_mc_chroma_t = void (*)( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                                   int mvx, int mvy, int i_width, int i_height );
using qenc_mc_avg_t = void (*)( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
                                const pixel *src2, int i_src2_stride, int i_weight );
using qenc_mc_copy_t = void (*)( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
using qenc_store_interleave_t = void (*)( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv );
using qenc_load_deinterleave_t = void (*)( pixel *dst, const pixel *src, int i_src_stride );
using qenc_plane_copy_t = void (*)( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
using qenc_plane_copy_interleave_t = void (*)( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                               const pixel *srcv, int i_srcv_stride, int i_width, int i_height );
using qenc_plane_copy_deinterleave_t = void (*)( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                                 const pixel *src, int i_src_stride, int i_width, int i_height );
/* Reads source rows -2..+3 around each row and columns -2..width+2; writes
 * dstv at columns -2..width+2, dsth and dstc at 0..width-1.  buf holds
 * width + 5 entries. */
using qenc_hpel_filter_t = void (*)( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                                     int i_width, int i_height, int16_t *buf );
using qenc_prefetch_fenc_t = void (*)( const pixel *pix_y, int i_stride_y, const pixel *pix_uv, int i_stride_uv, int mb_x );
using qenc_prefetch_ref_t = void (*)( const pixel *pix, int i_stride, int i_parity );
/* 16-byte aligned buffers, sizes a multiple of 16 (copy) or of 128 (zero). */
using qenc_memcpy_aligned_t = void *(*)( void *dst, const void *src, size_t n );
using qenc_memzero_aligned_t = void (*)( void *dst, size_t n );
using qenc_integral_h_t = void (*)( uint16_t *sum, const pixel *pix, int i_stride );
using qenc_integral_init4v_t = void (*)( uint16_t *sum8, uint16_t *sum4, int i_stride );
using qenc_integral_init8v_t = void (*)( uint16_t *sum8, int i_stride );
/* Reads width * 2 + 1 columns and height * 2 + 1 rows of src0. */
using qenc_frame_init_lowres_core_t = void (*)( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                                int i_src_stride, int i_dst_stride, int i_width, int i_height );
using qenc_weight_cache_t = void (*)( qenc_t *h, qenc_weight_t *w );
using qenc_mbtree_propagate_cost_t = void (*)( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                               const uint16_t *inter_costs, const uint16_t *inv_qscales,
                                               const float *fps_factor, int i_count );

struct qenc_mc_functions_t
{
    qenc_mc_luma_t mc_luma;
    qenc_get_ref_t get_ref;
    qenc_mc_chroma_t mc_chroma;
    qenc_mc_avg_t avg[10];                 /* 16x16 .. 2x2 */
    qenc_mc_copy_t copy[7];                /* only 16x16, 8x8 and 4x4 (widths 16, 8, 4) are filled */
    qenc_mc_copy_t copy_16x16_unaligned;
    qenc_store_interleave_t store_interleave_8x8x2;     /* sources in the reconstruction layout */
    qenc_load_deinterleave_t load_deinterleave_8x8x2_fenc;
    qenc_load_deinterleave_t load_deinterleave_8x8x2_fdec;
    qenc_plane_copy_t plane_copy;
    qenc_plane_copy_interleave_t plane_copy_interleave;
    qenc_plane_copy_deinterleave_t plane_copy_deinterleave;
    qenc_hpel_filter_t hpel_filter;
    qenc_prefetch_fenc_t prefetch_fenc;
    qenc_prefetch_ref_t prefetch_ref;
    qenc_memcpy_aligned_t memcpy_aligned;
    qenc_memzero_aligned_t memzero_aligned;
    qenc_integral_h_t integral_init4h;
    qenc_integral_h_t integral_init8h;
    qenc_integral_init4v_t integral_init4v;
    qenc_integral_init8v_t integral_init8v;
    qenc_frame_init_lowres_core_t frame_init_lowres_core;
    const qenc_weight_fn_t *weight;        /* width tables */
    const qenc_weight_fn_t *offsetadd;
    const qenc_weight_fn_t *offsetsub;
    qenc_weight_cache_t weight_cache;
    qenc_mbtree_propagate_cost_t mbtree_propagate_cost;
};
static_assert( std::is_trivially_copyable_v<qenc_mc_functions_t>, "thread contexts copy the table" );

/* Fills every slot but the four empty copy entries: portable routines first,
 * then the vector versions the flags allow. */
void qenc_mc_init( uint32_t cpu, qenc_mc_functions_t *mcf );

/* Plane choice of the luma prediction by quarter-pixel index
 * ((mvy & 3) << 2) | (mvx & 3): 0 full, 1 horizontal, 2 vertical, 3 centre. */
extern const uint8_t qenc_hpel_ref0[16];
extern const uint8_t qenc_hpel_ref1[16];

/* Portable routines. */
void qenc_mc_luma( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride,
                   int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride,
                     int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
void qenc_mc_chroma( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                     int mvx, int mvy, int i_width, int i_height );
void qenc_pixel_avg_16x16( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_16x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x16( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_2x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_2x2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_mc_copy_w16( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
void qenc_mc_copy_w8( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
void qenc_mc_copy_w4( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
void qenc_store_interleave_8x8x2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv );
void qenc_load_deinterleave_8x8x2_fenc( pixel *dst, const pixel *src, int i_src_stride );
void qenc_load_deinterleave_8x8x2_fdec( pixel *dst, const pixel *src, int i_src_stride );
void qenc_mc_weight_w2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_weight_w4( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_weight_w8( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_weight_w12( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_weight_w16( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_weight_w20( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
extern const qenc_weight_fn_t qenc_mc_weight_table[QENC_WEIGHT_WIDTHS];
/* The portable cache form: weightfn is the portable table, the caches are unused. */
void qenc_weight_cache( qenc_t *h, qenc_weight_t *w );
/* The cache forms of the vector weighting, each installed together with the
 * width tables that read it.  A pure offset (scale 1 << denom) takes the
 * offsetadd or offsetsub table with |offset| in all 16 bytes of cache_mul.
 * Otherwise the weight table, with cache_mul = scale and cache_add = rounding
 * + (offset << denom) (16-bit multiply form), or cache_mul = scale << (8 -
 * denom) and cache_add = offset (rounding high-multiply form). */
void qenc_weight_cache_mmx2( qenc_t *h, qenc_weight_t *w );
void qenc_weight_cache_ssse3( qenc_t *h, qenc_weight_t *w );

void qenc_plane_copy( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
void qenc_plane_copy_interleave( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                 const pixel *srcv, int i_srcv_stride, int i_width, int i_height );
void qenc_plane_copy_deinterleave( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                   const pixel *src, int i_src_stride, int i_width, int i_height );
void qenc_hpel_filter( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                       int i_width, int i_height, int16_t *buf );
void qenc_prefetch_fenc_null( const pixel *pix_y, int i_stride_y, const pixel *pix_uv, int i_stride_uv, int mb_x );
void qenc_prefetch_ref_null( const pixel *pix, int i_stride, int i_parity );
void qenc_memzero_aligned( void *dst, size_t n );
void qenc_integral_init4h( uint16_t *sum, const pixel *pix, int i_stride );
void qenc_integral_init8h( uint16_t *sum, const pixel *pix, int i_stride );
void qenc_integral_init4v( uint16_t *sum8, uint16_t *sum4, int i_stride );
void qenc_integral_init8v( uint16_t *sum8, int i_stride );
void qenc_frame_init_lowres_core( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                  int i_src_stride, int i_dst_stride, int i_width, int i_height );
void qenc_mbtree_propagate_cost( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                 const uint16_t *inter_costs, const uint16_t *inv_qscales,
                                 const float *fps_factor, int i_count );

/* Applies a setting with the general formula, any width. */
void qenc_mc_weight_wxh( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride,
                         const qenc_weight_t *w, int i_width, int i_height );

/* Plane-level steps of the frame builders: before the low-resolution core
 * runs, the luma plane gets its last column and row duplicated once more
 * (sample (width, y) = (width - 1, y) for y < lines, then row lines = row
 * lines - 1 over width + 1 samples), so the core never reads the border. */
void qenc_lowres_extend_source( pixel *plane, int i_stride, int i_width, int i_lines );

struct qenc_frame_t;
/* Half-pixel planes (frame and, when interlaced, field planes) and integral
 * rows of the band that macroblock row mb_y completes; b_end on the frame's
 * last band.  Runs after the luma border of the band has been extended. */
void qenc_frame_filter( qenc_t *h, struct qenc_frame_t *frame, int mb_y, int b_end );
/* The four half-resolution planes with their borders, and the lookahead's
 * "nothing estimated yet" markers. */
void qenc_frame_init_lowres( qenc_t *h, struct qenc_frame_t *frame );

#endif
