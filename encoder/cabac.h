/* The macroblock layer of CABAC slices (H.264 clause 7.3.5 with the
 * binarisations of 9.3.2 and the context selection of 9.3.3.1), and its
 * counting forms for rate-distortion decisions. */
#ifndef QENC_ENCODER_CABAC_H
#define QENC_ENCODER_CABAC_H

#include "common/common.h"

/* Costs (1/256 bit, sign included) and end states of the unary level
 * prefix: for coeff_abs_level_minus1 i and the starting state of the level
 * context used after the first bin, i - 1 ones and, for 1 <= i <= 13, a
 * zero, all in that one context. */
extern uint16_t qenc_cabac_level_prefix_size[15][128];
extern uint8_t  qenc_cabac_level_prefix_state[15][128];
/* Five ones in one context, sign included. */
extern uint16_t qenc_cabac_five_ones_size[128];
extern uint8_t  qenc_cabac_five_ones_state[128];

/* ctxIdxInc of significant_coeff_flag [frame, field] and of
 * last_significant_coeff_flag of 8x8 blocks by scan position (Table 9-43). */
extern const uint8_t qenc_cabac_significant_coeff_flag_offset_8x8[2][63];
extern const uint8_t qenc_cabac_last_coeff_flag_offset_8x8[63];

/* Fills the size tables; safe to call any number of times, from any thread. */
void qenc_init_cabac_size_tables( void );

/* mb_skip_flag of the current macroblock, with h->cabac. */
void qenc_cabac_write_skip_flag( qenc_t *h, int b_skip );
/* The whole macroblock layer of a macroblock that is not skipped. */
void qenc_cabac_write_macroblock( qenc_t *h, qenc_cabac_t *cb );

/* Pieces of the macroblock layer. */
void qenc_cabac_write_mb_type( qenc_t *h, qenc_cabac_t *cb );
void qenc_cabac_write_intra_mb_type( qenc_t *h, qenc_cabac_t *cb, int i_type,
                                     int c0, int c1, int c2, int c3, int c4, int c5 );
/* sub_mb_type of one 8x8 block from its sub-partition (P or B slice). */
void qenc_cabac_write_sub_mb_type( qenc_cabac_t *cb, int b_bslice, int i_sub_partition );
/* ref_idx of the partition whose top-left 4x4 block is idx (block order). */
void qenc_cabac_write_ref_idx( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx );
/* mvd of that partition, i_width 4x4 blocks wide; returns the absolute
 * components clipped to 66, x in bits 0-7 and y in bits 8-15, for the
 * caller's mvd cache. */
int  qenc_cabac_write_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int i_width );
/* Significance map and levels of one block with a non-zero level; the
 * coded_block_flag is the caller's.  Categories 0 luma DC (16), 1 luma AC
 * (15, the pointer at element 1), 2 luma 4x4 (16), 3 chroma DC (4),
 * 4 chroma AC (15, at element 1), 5 luma 8x8 (64). */
void qenc_cabac_write_residual_block( qenc_t *h, qenc_cabac_t *cb, int i_cat, dctcoef *l );

/* Counting forms: add to cb->i_bits_q8 and move cb's states only. */
void qenc_cabac_rd_chroma_pred_mode( qenc_t *h, qenc_cabac_t *cb );
void qenc_cabac_rd_cbp_luma( qenc_t *h, qenc_cabac_t *cb );
void qenc_cabac_rd_cbp_chroma( qenc_t *h, qenc_cabac_t *cb );
void qenc_cabac_rd_sub_mb_type( qenc_cabac_t *cb, int b_bslice, int i_sub_partition );
void qenc_cabac_rd_ref_idx( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx );
int  qenc_cabac_rd_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int i_width );
void qenc_cabac_rd_residual_block( qenc_t *h, qenc_cabac_t *cb, int i_cat, dctcoef *l );
/* The whole macroblock layer as the writer codes it, without the skip flag,
 * the field decoding flag and the end-of-slice bin. */
void qenc_cabac_rd_macroblock( qenc_t *h, qenc_cabac_t *cb );
void qenc_cabac_rd_residual_8x8( int b_field, qenc_coeff_last_t coeff_last, qenc_cabac_t *cb, dctcoef *l );

#endif
