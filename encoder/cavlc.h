/* CAVLC macroblock syntax (ITU-T H.264 7.3.5, 9.2) and its bit-counting forms. */
#ifndef QENC_ENCODER_CAVLC_H
#define QENC_ENCODER_CAVLC_H

#include <stdint.h>

#include "common/common.h"

/* One variable-length code: the code read as a number, and its length. */
typedef struct
{
    uint8_t i_code;
    uint8_t i_size;
} qenc_vlc_t;

/* One level within -64..63 for one suffix length: code, length, and the
 * suffix length of the next level. */
typedef struct
{
    uint16_t i_code;
    uint8_t  i_size;
    uint8_t  i_next;
} qenc_level_token_t;

/* The standard's code tables (encoder/cavlc-tables.cpp).  nC classes:
 * 0: 0 <= nC < 2, 1: 2 <= nC < 4, 2: 4 <= nC < 8, 3: 8 <= nC, 4: chroma DC. */
extern const qenc_vlc_t qenc_cavlc_coeff0_token[5];
extern const qenc_vlc_t qenc_cavlc_coeff_token[5][16][4];
extern const qenc_vlc_t qenc_cavlc_total_zeros[15][16];
extern const qenc_vlc_t qenc_cavlc_total_zeros_2x2_dc[3][4];
extern const qenc_vlc_t qenc_cavlc_run_before[7][16];
extern const uint8_t    qenc_cavlc_cbp_to_code[2][48];

/* Level codes by suffix length 0..6 and level + 64; built by qenc_cavlc_init. */
extern qenc_level_token_t qenc_cavlc_level_token[7][128];

/* nC class of nC 0..16. */
extern const uint8_t qenc_cavlc_nc_class[17];

/* Builds the level-code table; called once at encoder open (any number of
 * times is harmless). */
void qenc_cavlc_init( void );

/* Writes the current non-skipped macroblock: its type, prediction, motion,
 * coded-block pattern, QP difference and residual.  Sets mb.b_overflow when a
 * level has no code below High profile (the slice writer then re-encodes). */
void qenc_cavlc_write_macroblock( qenc_t *h );

/* One residual block of category cat (QENC_CAT_*) with nC class k; l points at
 * the block's first coded level (element 1 of an AC block).  Returns
 * TotalCoeff. */
int qenc_cavlc_write_residual_block( qenc_t *h, int cat, dctcoef *l, int nC_class );
/* One level by level_prefix / level_suffix; returns the next suffix length. */
int qenc_cavlc_write_level_escape( qenc_t *h, int i_suffix_length, int level );
/* The motion-vector difference of the partition whose first 4x4 block is
 * `block` (block order), `width` 4x4 blocks wide. */
void qenc_cavlc_write_mvd( qenc_t *h, int i_list, int block, int width );

/* The bit writer's n-bit, ue(v) and te(v) writes.  ue(v) is table-driven below
 * 255 and falls back to the long form above, so any value is written. */
void qenc_cavlc_bs_write( bs_t *s, int i_count, uint32_t i_bits );
void qenc_cavlc_bs_write_ue( bs_t *s, uint32_t val );
void qenc_cavlc_bs_write_te( bs_t *s, int i_range, int val );
/* A skip run: up to the macroblock count of a picture, so always through the
 * unbounded ue(v) writer. */
void qenc_cavlc_write_skip_run( bs_t *s, uint32_t i_run );

/* The bit counter of the counting forms, one per thread. */
int *qenc_cavlc_bit_counter( qenc_t *h );

/* Counting forms: each adds the bits the writer would produce to the bit
 * counter (a level without a legal code costs 2000 bits more). */
void qenc_cavlc_rd_qp_delta( qenc_t *h );
void qenc_cavlc_rd_mvd( qenc_t *h, int i_list, int block, int width );
void qenc_cavlc_rd_sub8x8_mvd( qenc_t *h, int i8 );
int  qenc_cavlc_rd_level_escape( int *counter, int i_profile_idc, int i_suffix_length, int level );
int  qenc_cavlc_rd_residual_block( qenc_t *h, int cat, dctcoef *l, int nC_class );
void qenc_cavlc_rd_luma8x8_residual( qenc_t *h, int i8_first, int i8_last );
/* These two clear the counter (the sub-partition form) or add to it (the
 * partition form) and return it.  i_pixel is a QENC_PIXEL_* size. */
int  qenc_cavlc_rd_subpartition( qenc_t *h, int i_pixel, int block );
int  qenc_cavlc_rd_partition( qenc_t *h, int i_pixel, int i8 );
/* The whole current macroblock as the writer would code it, without the skip
 * run; returns the bit count (the counter is cleared first). */
int  qenc_cavlc_rd_macroblock( qenc_t *h );

/* The nC class of the block at cache position pos, from the counts of its
 * left and top neighbours (0x80 where unavailable). */
static inline int qenc_cavlc_pred_nC_class( const uint8_t *nnz, int pos )
{
    int t = nnz[pos - 8], l = nnz[pos - 1];
    int nC = t + l < 128 ? ( t + l + 1 ) >> 1 : ( t + l ) & 127;
    return qenc_cavlc_nc_class[QENC_MIN( nC, 16 )];
}

#endif
