/* Rate-distortion costs of macroblock choices and trellis quantisation. */
#ifndef QENC_ENCODER_RDO_H
#define QENC_ENCODER_RDO_H

#include "common/common.h"

/* Distortion (with the psy-RD term for luma) of one block of the current
 * macroblock: plane 0 luma, 1 Cb, 2 Cr. */
int qenc_rd_ssd_psy( qenc_t *h, int i_pixel, int p, int x, int y );

/* The whole macroblock as decided so far: D + R. */
int qenc_rd_cost_macroblock( qenc_t *h, int i_lambda2 );
/* Partitions and intra blocks: 256 x D + R (a 16x16 partition returns the
 * macroblock cost itself). */
uint64_t qenc_rd_cost_partition( qenc_t *h, int i_lambda2, int i4, int i_pixel );
uint64_t qenc_rd_cost_inter_8x8( qenc_t *h, int i_lambda2, int i4 );
uint64_t qenc_rd_cost_intra4x4_block( qenc_t *h, int i_lambda2, int i4, int i_mode );
uint64_t qenc_rd_cost_intra8x8_block( qenc_t *h, int i_lambda2, int i8, int i_mode );
uint64_t qenc_rd_cost_intra_chroma( qenc_t *h, int i_lambda2, int i_mode, int b_encode );

/* Trellis quantisation: levels replace the coefficients; 1 if any is
 * non-zero. */
int qenc_trellis_quant_4x4( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int ctx_block_cat,
                            int b_intra, int b_chroma, int idx );
int qenc_trellis_quant_8x8( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int b_intra, int idx );
int qenc_trellis_quant_dc( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int ctx_block_cat,
                           int b_intra, int b_chroma );

#endif
