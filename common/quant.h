/* Quantisation, dequantisation and coefficient-inspection routines. */
#ifndef QENC_COMMON_QUANT_H
#define QENC_COMMON_QUANT_H

#include <stdint.h>
#include <type_traits>

#include "common/base.h"

/* Levels and runs of one block in coding order, as CAVLC reads them. */
typedef struct
{
    int     last;       /* index of the last non-zero level */
    dctcoef level[16];  /* non-zero levels, from the last one down */
    /* zeros below each level down to the next non-zero one; the entry of the
     * lowest level is not part of the result */
    uint8_t run[16];
} qenc_run_level_t;

/* H.264 block categories (ctxBlockCat) indexing coeff_last and coeff_level_run. */
enum
{
    QENC_CAT_LUMA_DC   = 0,  /* 16 levels */
    QENC_CAT_LUMA_AC   = 1,  /* 15 levels, pointer to element 1 */
    QENC_CAT_LUMA_4x4  = 2,  /* 16 */
    QENC_CAT_CHROMA_DC = 3,  /* 4 */
    QENC_CAT_CHROMA_AC = 4,  /* 15, pointer to element 1 */
    QENC_CAT_LUMA_8x8  = 5,  /* 64, coeff_last only */
};

/* All arrays are 16-byte aligned.  Multipliers and biases are rows of the
 * quantisation tables; the dc forms take one of each, below 65536. */
using qenc_quant_t             = int  (*)( dctcoef *dct, const uint16_t *mf, const uint16_t *bias );
using qenc_quant_dc_t          = int  (*)( dctcoef *dct, int mf, int bias );
using qenc_dequant_4x4_t       = void (*)( dctcoef dct[16], const int dequant_mf[6][16], int i_qp );
using qenc_dequant_8x8_t       = void (*)( dctcoef dct[64], const int dequant_mf[6][64], int i_qp );
using qenc_optimize_chroma_dc_t = int (*)( dctcoef dct[4], int dequant_mf );
/* size is a multiple of 8 */
using qenc_denoise_dct_t       = void (*)( dctcoef *dct, int32_t *sum, const uint16_t *offset, int size );
using qenc_decimate_score_t    = int  (*)( const dctcoef *dct );
using qenc_coeff_last_t        = int  (*)( const dctcoef *dct );
using qenc_coeff_level_run_t   = int  (*)( const dctcoef *dct, qenc_run_level_t *runlevel );

typedef struct
{
    qenc_quant_t              quant_8x8;
    qenc_quant_t              quant_4x4;
    qenc_quant_dc_t           quant_4x4_dc;
    qenc_quant_dc_t           quant_2x2_dc;

    qenc_dequant_8x8_t        dequant_8x8;
    qenc_dequant_4x4_t        dequant_4x4;
    qenc_dequant_4x4_t        dequant_4x4_dc;

    qenc_optimize_chroma_dc_t optimize_chroma_dc;

    qenc_denoise_dct_t        denoise_dct;

    /* Scores elements 1..15; element 0 must be zero (it is the DC of an AC
     * block, coded apart). */
    qenc_decimate_score_t     decimate_score15;
    qenc_decimate_score_t     decimate_score16;
    qenc_decimate_score_t     decimate_score64;

    /* Only for blocks with a non-zero level. */
    qenc_coeff_last_t         coeff_last[6];
    qenc_coeff_level_run_t    coeff_level_run[5];
} qenc_quant_functions_t;
static_assert( std::is_trivially_copyable_v<qenc_quant_functions_t> );

extern const uint8_t qenc_decimate_table4[16];
extern const uint8_t qenc_decimate_table8[64];

/* Reads only the matrix preset param.i_cqm: flat matrices (0) get their own
 * dequantisers at some levels. */
void qenc_quant_init( qenc_t *h, uint32_t cpu, qenc_quant_functions_t *pf );
/* The same with the preset given directly. */
void qenc_quant_init_cqm( int i_cqm, uint32_t cpu, qenc_quant_functions_t *pf );

#endif
