/* Intra predictors (H.264 clause 8.3): the routine tables by block size and
 * mode, and the reference-sample filter of the 8x8 luma predictors. */
#ifndef QENC_COMMON_PREDICT_H
#define QENC_COMMON_PREDICT_H

#include <stdint.h>

#include <type_traits>

#include "common/base.h"

/* Row strides of the current macroblock's source and reconstruction buffers.
 * The predictors work in the reconstruction buffer and build its stride in. */
#define QENC_FENC_STRIDE 16
#define QENC_FDEC_STRIDE 32

/* Mode indices, the slot order of the tables.  The first four (16x16,
 * chroma) or nine (4x4, 8x8) are the bitstream's mode numbers; the DC
 * variants after them are the encoder's own and are coded as DC. */
enum intra16x16_pred_e
{
    QENC_PRED_16x16_V       = 0,
    QENC_PRED_16x16_H       = 1,
    QENC_PRED_16x16_DC      = 2,
    QENC_PRED_16x16_P       = 3,
    QENC_PRED_16x16_DC_LEFT = 4,
    QENC_PRED_16x16_DC_TOP  = 5,
    QENC_PRED_16x16_DC_128  = 6,
};

enum intra_chroma_pred_e
{
    QENC_PRED_CHROMA_DC      = 0,
    QENC_PRED_CHROMA_H       = 1,
    QENC_PRED_CHROMA_V       = 2,
    QENC_PRED_CHROMA_P       = 3,
    QENC_PRED_CHROMA_DC_LEFT = 4,
    QENC_PRED_CHROMA_DC_TOP  = 5,
    QENC_PRED_CHROMA_DC_128  = 6,
};

enum intra4x4_pred_e
{
    QENC_PRED_4x4_V       = 0,
    QENC_PRED_4x4_H       = 1,
    QENC_PRED_4x4_DC      = 2,
    QENC_PRED_4x4_DDL     = 3,
    QENC_PRED_4x4_DDR     = 4,
    QENC_PRED_4x4_VR      = 5,
    QENC_PRED_4x4_HD      = 6,
    QENC_PRED_4x4_VL      = 7,
    QENC_PRED_4x4_HU      = 8,
    QENC_PRED_4x4_DC_LEFT = 9,
    QENC_PRED_4x4_DC_TOP  = 10,
    QENC_PRED_4x4_DC_128  = 11,
};

enum intra8x8_pred_e
{
    QENC_PRED_8x8_V       = 0,
    QENC_PRED_8x8_H       = 1,
    QENC_PRED_8x8_DC      = 2,
    QENC_PRED_8x8_DDL     = 3,
    QENC_PRED_8x8_DDR     = 4,
    QENC_PRED_8x8_VR      = 5,
    QENC_PRED_8x8_HD      = 6,
    QENC_PRED_8x8_VL      = 7,
    QENC_PRED_8x8_HU      = 8,
    QENC_PRED_8x8_DC_LEFT = 9,
    QENC_PRED_8x8_DC_TOP  = 10,
    QENC_PRED_8x8_DC_128  = 11,
};

/* Neighbour availability bits (also the macroblock's neighbour word). */
enum macroblock_neighbour_e
{
    QENC_MB_LEFT     = 0x01,
    QENC_MB_TOP      = 0x02,
    QENC_MB_TOPRIGHT = 0x04,
    QENC_MB_TOPLEFT  = 0x08,
};

/* The 8x8 edge array, 33 bytes and 16-byte aligned (vector versions load
 * elements 0-15 and 16-31 with aligned loads):
 *   7-14   filtered left column, element 14 - y for row y
 *   15     filtered top-left corner
 *   16-31  filtered top row and top-right, element 16 + x for column x
 *   32     a copy of element 31 (every writer of 24-31 writes it too)
 * Elements 0-6 are never written and no prediction depends on them. */
#define QENC_PREDICT_8x8_EDGE_SIZE 33

/* A predictor writes the block at src in the reconstruction buffer (stride
 * QENC_FDEC_STRIDE) from the reconstructed neighbours around it.  It tests no
 * availability: the caller picks a mode whose neighbours exist, and for 4x4
 * blocks without top-right neighbours copies p[3,-1] into p[4..7,-1]. */
using qenc_predict_fn = void (*)( pixel *src );
/* 8x8 luma predictors read only the edge array, never the buffer. */
using qenc_predict8x8_fn = void (*)( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
/* Builds the parts of the edge array named by i_filters (QENC_MB_LEFT: left
 * column and corner; QENC_MB_TOP: top row; QENC_MB_TOPRIGHT with QENC_MB_TOP:
 * top-right) from the buffer around src; i_neighbor says whether the
 * top-left and top-right neighbours exist.  Other parts keep their contents. */
using qenc_predict_8x8_filter_fn = void (*)( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters );

/* The predictor tables of the encoder context. */
typedef struct
{
    qenc_predict_fn            predict_16x16[7];
    qenc_predict_fn            predict_8x8c[7];
    qenc_predict8x8_fn         predict_8x8[12];
    qenc_predict_8x8_filter_fn predict_8x8_filter;
    qenc_predict_fn            predict_4x4[12];
} qenc_predict_functions_t;
/* thread contexts are byte copies of the first */
static_assert( std::is_trivially_copyable_v<qenc_predict_functions_t> );

/* Each stores the portable routine in every slot, then the vector versions
 * the CPU flags allow; encoder open calls them 16x16, chroma, 8x8, 4x4. */
void qenc_predict_16x16_init( uint32_t cpu, qenc_predict_fn pf[7] );
void qenc_predict_8x8c_init( uint32_t cpu, qenc_predict_fn pf[7] );
void qenc_predict_8x8_init( uint32_t cpu, qenc_predict8x8_fn pf[12], qenc_predict_8x8_filter_fn *predict_filter );
void qenc_predict_4x4_init( uint32_t cpu, qenc_predict_fn pf[12] );

/* The portable routines; the intra cost routines call some of them directly. */
void qenc_predict_16x16_v( pixel *src );
void qenc_predict_16x16_h( pixel *src );
void qenc_predict_16x16_dc( pixel *src );
void qenc_predict_16x16_plane( pixel *src );
void qenc_predict_16x16_dc_left( pixel *src );
void qenc_predict_16x16_dc_top( pixel *src );
void qenc_predict_16x16_dc_128( pixel *src );

void qenc_predict_8x8c_dc( pixel *src );
void qenc_predict_8x8c_h( pixel *src );
void qenc_predict_8x8c_v( pixel *src );
void qenc_predict_8x8c_plane( pixel *src );
void qenc_predict_8x8c_dc_left( pixel *src );
void qenc_predict_8x8c_dc_top( pixel *src );
void qenc_predict_8x8c_dc_128( pixel *src );

void qenc_predict_8x8_v( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_h( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddl( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_ddr( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vr( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hd( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_vl( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_hu( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_left( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_top( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_dc_128( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] );
void qenc_predict_8x8_filter( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters );

void qenc_predict_4x4_v( pixel *src );
void qenc_predict_4x4_h( pixel *src );
void qenc_predict_4x4_dc( pixel *src );
void qenc_predict_4x4_ddl( pixel *src );
void qenc_predict_4x4_ddr( pixel *src );
void qenc_predict_4x4_vr( pixel *src );
void qenc_predict_4x4_hd( pixel *src );
void qenc_predict_4x4_vl( pixel *src );
void qenc_predict_4x4_hu( pixel *src );
void qenc_predict_4x4_dc_left( pixel *src );
void qenc_predict_4x4_dc_top( pixel *src );
void qenc_predict_4x4_dc_128( pixel *src );

#endif
