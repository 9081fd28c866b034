/* Macroblock encoding and entropy coding as the slice writer calls them. */
#ifndef QENC_ENCODER_MACROBLOCK_H
#define QENC_ENCODER_MACROBLOCK_H

#include "common/common.h"

/* Motion compensation into the reconstruction buffer: one list, list 1,
 * both lists for a block of w x h 4x4 blocks at (x, y); one 8x8 block;
 * the whole macroblock. */
void qenc_mb_mc_0xywh( qenc_t *h, int x, int y, int width, int height );
void qenc_mb_mc_1xywh( qenc_t *h, int x, int y, int width, int height );
void qenc_mb_mc_01xywh( qenc_t *h, int x, int y, int width, int height );
void qenc_mb_mc_8x8( qenc_t *h, int i8 );
void qenc_mb_mc( qenc_t *h );

/* Encodes and reconstructs the current macroblock by its decided type. */
void qenc_macroblock_encode( qenc_t *h );
/* One intra block (prediction already in place), and both chroma planes. */
void qenc_mb_encode_i4x4( qenc_t *h, int idx, int i_qp );
void qenc_mb_encode_i8x8( qenc_t *h, int idx, int i_qp );
void qenc_mb_encode_chroma( qenc_t *h, int b_inter, int i_qp );
/* Whether the chroma encode takes its DC-only shortcut at QP i_qp: the
 * residual of both planes is nearly flat (variance against the prediction
 * under 4 x thresh) and decimation would drop the AC anyway.  On yes *thresh
 * and each plane's SSD are filled. */
int qenc_mb_chroma_dc_only_wanted( qenc_t *h, int i_qp, int b_decimate, int *thresh, int ssd[2] );
/* Predictions of lossless (transform-bypass) macroblocks. */
void qenc_predict_lossless_4x4( qenc_t *h, pixel *dst, int idx, int mode );
void qenc_predict_lossless_8x8( qenc_t *h, pixel *dst, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int idx, int mode );
void qenc_predict_lossless_16x16( qenc_t *h, int mode );
void qenc_predict_lossless_chroma( qenc_t *h, int mode );
/* Partition encodes for rate-distortion measurements: luma 8x8 block i8 with
 * the chroma beneath it (motion-compensated unless mb.b_skip_mc), and one luma
 * 4x4 block whose prediction is already in place. */
void qenc_macroblock_encode_p8x8( qenc_t *h, int i8 );
void qenc_macroblock_encode_p4x4( qenc_t *h, int i4 );
/* 1 when the macroblock can be coded as P_SKIP (b_bidir 0) or B_SKIP (1). */
int  qenc_macroblock_probe_skip( qenc_t *h, int b_bidir );
/* Recomputes the denoise offsets from the picture's residual sums. */
/* The residual sums of a sliced-thread band: band_start gives the band
 * empty sums of its own before its rows are coded (its offsets are the
 * picture's), band_gather adds them to the picture's context afterwards, so
 * that the offsets learn from every band. */
void qenc_noise_reduction_band_start( qenc_t *band );
void qenc_noise_reduction_band_gather( qenc_t *h, const qenc_t *band );
/* Moves the sums gathered at QPs above the standard's range (second set) into
 * the regular ones, before the update. */
void qenc_noise_reduction_fold( qenc_t *h );
void qenc_noise_reduction_update( qenc_t *h );

/* CAVLC: level-code table set-up and the macroblock syntax. */
void qenc_cavlc_write_macroblock( qenc_t *h );
/* One non-empty residual block: its TotalCoeff. */
int  qenc_cavlc_write_residual_block( qenc_t *h, int i_ctx_block_cat, dctcoef *l, int nc );
/* One level by level_prefix and level_suffix: the next suffix length. */
int  qenc_cavlc_write_level_escape( qenc_t *h, int i_suffix_length, int level );
void qenc_cavlc_write_mvd( qenc_t *h, int i_list, int idx, int i_width );

#endif
