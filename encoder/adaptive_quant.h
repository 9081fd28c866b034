/* Adaptive quantisation: per-macroblock QP offsets of an input frame from the
 * AC energy of its pixels, and the plane sums the weight analysis reads. */
#ifndef QENC_ENCODER_ADAPTIVE_QUANT_H
#define QENC_ENCODER_ADAPTIVE_QUANT_H

#include "common/common.h"

/* 8.8 fixed-point 2^(-x/6): 256 at 0, 0xFFFF at -48 and below, 0 above ~48. */
int   qenc_exp2fix8( float x );
/* log2(v) for v >= 1 from two small tables, to about 1/128. */
float qenc_log2( uint32_t v );

/* AC energy of one macroblock of frame (luma plus both chroma planes); adds
 * the blocks' sums and sums of squares into the frame's plane totals. */
uint32_t qenc_ac_energy_mb( qenc_t *h, int mb_x, int mb_y, qenc_frame_t *frame );

/* Fills f_qp_offset, f_qp_offset_aq and, with lowres planes,
 * i_inv_qscale_factor of frame; quant_offsets, when given, is the caller's
 * per-macroblock offset added to every one.  Also leaves the frame's plane
 * sums and variances (sum of squares minus the mean term) when the weight
 * analysis will want them. */
void  qenc_adaptive_quant_frame( qenc_t *h, qenc_frame_t *frame, const float *quant_offsets );

#endif
