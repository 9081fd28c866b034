/* Vector versions of the motion-compensation routines, for the initialiser
 * and the tests only. */
#ifndef QENC_COMMON_X86_MC_H
#define QENC_COMMON_X86_MC_H

#include "common/mc.h"

/* Plane-level members: plane copies, half-pixel filter, low-resolution core, integral rows,
 * buffer moves, prefetches, propagation cost. */

/* Block-level members: luma and chroma prediction, averages, weighting, copies, 8x8x2 moves. */
/* Kernels the drivers of several levels share: two-source averages
 * (s1 + s2 + 1) >> 1 of one width, both sources at the source stride. */
using qenc_pixel_avg2_t = void (*)( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride,
                                    const pixel *src2, int i_height );
/* Rounds halves up: 10 and 13 give (10 + 13 + 1) >> 1 = 12. All five have the type
   qenc_pixel_avg2_t, so they can be picked by width from a table. With a single source stride, a
   src2 taken from another buffer must have the same line spacing as src1. */
void qenc_pixel_avg2_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
void qenc_pixel_avg2_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
void qenc_pixel_avg2_w12_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
void qenc_pixel_avg2_w16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
void qenc_pixel_avg2_w20_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
/* Rows built from aligned 8-byte loads for sources straddling a cache line;
 * i_width 8, 12 (16 written), 16 or 20. */
void qenc_pixel_avg2_cacheline_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride,
                                     const pixel *src2, int i_width, int i_height );
/* Has the type qenc_pixel_avg2_t, so it can replace the plain 8-wide kernel in a table. The
   cacheline kernel above cannot, as it takes i_width as well. */
void qenc_pixel_avg2_w8_cache64_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
/* 4- and 8-wide weighting kernels of the MMXEXT tables, reused by the SSE2 tables. */
void qenc_mc_weight_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
/* Weight, offsetadd and offsetsub kernels share one parameter list, so the compiler does not
   notice when one is put in the place of another. As the SSE2 tables use them too, a change here
   affects both levels. */
void qenc_mc_offsetadd_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_offsetadd_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_offsetsub_w4_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
void qenc_mc_offsetsub_w8_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height );
/* Takes the arguments of the general chroma functions without i_width, the width being fixed at 2.
   One destination stride serves both dstu and dstv. */
void qenc_mc_chroma_w2_mmx2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_height );
/* Same type as its MMXEXT namesake, so a table can combine it with the narrower MMXEXT kernels. */
void qenc_pixel_avg2_w16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
void qenc_pixel_avg2_w20_cache64_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src_stride, const pixel *src2, int i_height );
/* 16-wide copy with unaligned loads, for the luma drivers' copy tables. */
void qenc_mc_copy_w16_sse2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
/* These have the parameter list of the SSE2 copy above, which lets one copy table mix both levels.
   The width is part of the function; only the height is passed. */
void qenc_mc_copy_w16_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
void qenc_mc_copy_w8_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
void qenc_mc_copy_w4_mmx( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
/* There is no destination stride parameter, so the caller cannot choose the line spacing of dst.
   The fenc and fdec forms have identical types, and the compiler will not catch one being used for
   the other. */
void qenc_load_deinterleave_8x8x2_fenc_mmx( pixel *dst, const pixel *src, int i_src_stride );
void qenc_load_deinterleave_8x8x2_fdec_mmx( pixel *dst, const pixel *src, int i_src_stride );
/* The reverse direction: the interleaved side has a stride, while srcu and srcv come without one,
   so their line spacing cannot be chosen by the caller. */
void qenc_store_interleave_8x8x2_mmx2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv );
/* Unlike the avg2 kernels, these take a stride for each source and a weight. Block width and
   height are fixed by the function, so a caller has to pick the entry that matches its block;
   nothing in the arguments would reveal a wrong choice. */
void qenc_pixel_avg_16x16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_16x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x16_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x8_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x4_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x2_mmx2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
/* src[4] as a parameter is just a pointer to pixel pointers, so the compiler does not check that
   four planes are passed. One stride serves all of them. */
void qenc_mc_luma_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
/* Unlike the luma prediction, this returns a pointer and takes the destination stride by address.
   Callers should read the block through the returned pointer with the stride left in
   *i_dst_stride, and not assume that the pixels are in dst. */
pixel *qenc_get_ref_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
void qenc_mc_chroma_mmx2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );
/* A const object at namespace scope has internal linkage by default in C++. The extern declaration
   gives these tables external linkage, so the file defining them has to see it or repeat extern,
   or other files will fail to link. */
extern const qenc_weight_fn_t qenc_mc_weight_wtab_mmx2[QENC_WEIGHT_WIDTHS];
extern const qenc_weight_fn_t qenc_mc_offsetadd_wtab_mmx2[QENC_WEIGHT_WIDTHS];
extern const qenc_weight_fn_t qenc_mc_offsetsub_wtab_mmx2[QENC_WEIGHT_WIDTHS];
/* The cache32 and cache64 pairs have the same parameter lists as the plain MMXEXT pair, so an
   initialiser can swap them in without any change at the call sites. */
void qenc_mc_luma_cache32_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref_cache32_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
void qenc_mc_luma_cache64_mmx2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref_cache64_mmx2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
/* Built partly from the 4- and 8-wide MMXEXT kernels declared above, so those must stay linkable
   even if the MMXEXT tables stop using them. */
extern const qenc_weight_fn_t qenc_mc_weight_wtab_sse2[QENC_WEIGHT_WIDTHS];
extern const qenc_weight_fn_t qenc_mc_offsetadd_wtab_sse2[QENC_WEIGHT_WIDTHS];
extern const qenc_weight_fn_t qenc_mc_offsetsub_wtab_sse2[QENC_WEIGHT_WIDTHS];
/* Same type as qenc_mc_copy_w16_sse2, which uses unaligned loads. Since the compiler cannot tell
   the two apart, take care which table each one goes into. */
void qenc_mc_copy_w16_aligned_sse2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height );
/* The SSE2 set has five sizes, all 8 or 16 wide. The MMXEXT and SSSE3 sets have eight, adding 4x8,
   4x4 and 4x2. */
void qenc_pixel_avg_16x16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_16x8_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x16_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x8_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x4_sse2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_mc_chroma_sse2( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );
void qenc_store_interleave_8x8x2_sse2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv );
void qenc_load_deinterleave_8x8x2_fenc_sse2( pixel *dst, const pixel *src, int i_src_stride );
void qenc_load_deinterleave_8x8x2_fdec_sse2( pixel *dst, const pixel *src, int i_src_stride );
void qenc_mc_luma_sse2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref_sse2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
void qenc_mc_luma_cache64_sse2( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref_cache64_sse2( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
/* Of the luma pair, only the reference fetch has a misalign form here; there is no matching
   qenc_mc_luma declaration. */
pixel *qenc_get_ref_sse2_misalign( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
void qenc_mc_chroma_sse2_misalign( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );
/* Covers all eight block sizes, including the 4-wide ones that the SSE2 set lacks. */
void qenc_pixel_avg_16x16_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_16x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x16_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_8x4_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x8_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x4_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_pixel_avg_4x2_ssse3( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight );
void qenc_load_deinterleave_8x8x2_fenc_ssse3( pixel *dst, const pixel *src, int i_src_stride );
void qenc_load_deinterleave_8x8x2_fdec_ssse3( pixel *dst, const pixel *src, int i_src_stride );
/* The parameters correspond one for one to the chroma_ssse3 template in mc-ssse3.h. There src
   holds interleaved U/V pairs, and mvx and mvy are in eighths of a chroma sample: mvx = 11 moves
   one pair (2 bytes) and leaves a fraction of 3. */
void qenc_mc_chroma_ssse3( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );
void qenc_mc_chroma_cache64_ssse3( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );
void qenc_mc_luma_cache64_ssse3( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
pixel *qenc_get_ref_cache64_ssse3( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride, int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w );
/* The only weighting table of this level; offsetadd and offsetsub have no SSSE3 tables here. */
extern const qenc_weight_fn_t qenc_mc_weight_wtab_ssse3[QENC_WEIGHT_WIDTHS];
/* Same arguments as the SSSE3 version, and mc-ssse3.h holds the chroma code for both levels, so an
   arithmetic change there affects both. */
void qenc_mc_chroma_avx( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride, int mvx, int mvy, int i_width, int i_height );

/* The MMXEXT half-pixel kernels of one row, for the mixed SSE2 driver: the
 * vertical one writes dstv and buf from column -2 (buf entry 0) in steps
 * of 8 while below width, the centre and horizontal ones columns 0 ..
 * width - 1 (width a multiple of 8). */
void qenc_hpel_filter_v_mmx2( pixel *dstv, const pixel *src, int16_t *buf, int i_stride, int i_width );
/* Has no src argument: its input is the row of sums in buf, so the vertical kernel must have run
   for the same row first. For a width of 16 that kernel takes steps at columns -2, 6 and 14 and
   fills 24 entries. */
void qenc_hpel_filter_c_mmx2( pixel *dstc, const int16_t *buf, int i_width );
/* Reads pixels directly and not buf, so its order relative to the other two does not matter. */
void qenc_hpel_filter_h_mmx2( pixel *dsth, const pixel *src, int i_width );
/* Each of the three planes has its own stride, so U and V may live in buffers with different line
   spacing. */
void qenc_plane_copy_deinterleave_mmx( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
/* Takes the same arguments as memcpy and returns a pointer like it. The word aligned in the name
   is a condition that the types cannot enforce. */
void *qenc_memcpy_aligned_mmx( void *dst, const void *src, size_t n );
/* Has no fill value, so it cannot stand in for memset behind a pointer of that type. */
void qenc_memzero_aligned_mmx( void *dst, size_t n );
/* The vertical integral routines get no pixel pointer, so their only input is what the sum arrays
   already hold. These must be filled beforehand, which the horizontal routines, taking pix, can
   do. The 4v form works on two arrays, the 8v form on one. */
void qenc_integral_init4v_mmx( uint16_t *sum8, uint16_t *sum4, int i_stride );
void qenc_integral_init8v_mmx( uint16_t *sum8, int i_stride );
void qenc_plane_copy_mmx2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
void qenc_plane_copy_interleave_mmx2( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride, const pixel *srcv, int i_srcv_stride, int i_width, int i_height );
/* One stride serves the source and all three destinations, so the four planes must be laid out
   alike. buf is scratch space supplied by the caller. */
void qenc_hpel_filter_mmx2( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
/* Writes four planes from one source. The destinations share a stride separate from that of the
   source. */
void qenc_frame_init_lowres_core_mmx2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height );
/* Both prefetches take const pointers and return nothing, so no result reaches the caller. */
void qenc_prefetch_fenc_mmx2( const pixel *pix_y, int i_stride_y, const pixel *pix_uv, int i_stride_uv, int mb_x );
void qenc_prefetch_ref_mmx2( const pixel *pix, int i_stride, int i_parity );
void qenc_frame_init_lowres_core_cache32_mmx2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height );
void *qenc_memcpy_aligned_sse2( void *dst, const void *src, size_t n );
void qenc_memzero_aligned_sse2( void *dst, size_t n );
void qenc_integral_init4v_sse2( uint16_t *sum8, uint16_t *sum4, int i_stride );
void qenc_integral_init8v_sse2( uint16_t *sum8, int i_stride );
void qenc_hpel_filter_sse2_amd( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
/* Works on flat arrays without strides. dst is 32 bits wide while the cost inputs have 16, so a
   result above 65535 can be stored without wrapping. */
void qenc_mbtree_propagate_cost_sse2( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs, const uint16_t *inter_costs, const uint16_t *inv_qscales, const float *fps_factor, int i_count );
/* The three SSE2 half-pixel filters have the same type, so a function pointer can hold whichever
   one suits the CPU. */
void qenc_hpel_filter_sse2_misalign( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
void qenc_hpel_filter_sse2( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
void qenc_frame_init_lowres_core_sse2( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height );
void qenc_plane_copy_deinterleave_sse2( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
void qenc_plane_copy_interleave_sse2( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride, const pixel *srcv, int i_srcv_stride, int i_width, int i_height );
void qenc_plane_copy_deinterleave_ssse3( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride, const pixel *src, int i_src_stride, int i_width, int i_height );
/* Same parameter list as hpel_ssse3 in mc-ssse3.h. That code rounds the width up to a multiple of
   16 and fills buf with that many entries plus 16: a width of 20 becomes 32 and needs 48 entries.
   It also writes dstv from column -2. */
void qenc_hpel_filter_ssse3( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
void qenc_frame_init_lowres_core_ssse3( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int i_src_stride, int i_dst_stride, int i_width, int i_height );
void qenc_integral_init4v_ssse3( uint16_t *sum8, uint16_t *sum4, int i_stride );
/* The horizontal integral routines read pix and store into sum, both with the same i_stride. As
   the elements differ in size, that stride must count elements and not bytes if it is to fit both. */
void qenc_integral_init4h_sse4( uint16_t *sum, const pixel *pix, int i_stride );
void qenc_integral_init8h_sse4( uint16_t *sum, const pixel *pix, int i_stride );
/* AVX has only the 8-wide horizontal form; the 4-wide one ends at SSE4. */
void qenc_integral_init8h_avx( uint16_t *sum, const pixel *pix, int i_stride );
void qenc_hpel_filter_avx( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride, int i_width, int i_height, int16_t *buf );
void qenc_mbtree_propagate_cost_avx( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs, const uint16_t *inter_costs, const uint16_t *inv_qscales, const float *fps_factor, int i_count );

#endif
