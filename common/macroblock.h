/* The macroblock record: geometry, the current macroblock's decisions, the
 * neighbour cache and the per-picture macroblock arrays. */
#ifndef QENC_COMMON_MACROBLOCK_H
#define QENC_COMMON_MACROBLOCK_H

#include <stdint.h>

#include "common/base.h"
#include "common/predict.h"
#include "common/deblock.h"

/* Macroblock types; below I_PCM + 1 are intra. */
enum qenc_mb_type_e
{
    I_4x4    = 0,
    I_8x8    = 1,
    I_16x16  = 2,
    I_PCM    = 3,
    P_L0     = 4,
    P_8x8    = 5,
    P_SKIP   = 6,
    B_DIRECT = 7,
    B_L0_L0  = 8,
    B_L0_L1  = 9,
    B_L0_BI  = 10,
    B_L1_L0  = 11,
    B_L1_L1  = 12,
    B_L1_BI  = 13,
    B_BI_L0  = 14,
    B_BI_L1  = 15,
    B_BI_BI  = 16,
    B_8x8    = 17,
    B_SKIP   = 18,
    QENC_MBTYPE_MAX = 19
};
#define IS_INTRA( type ) ( (type) == I_4x4 || (type) == I_8x8 || (type) == I_16x16 || (type) == I_PCM )
#define IS_SKIP( type )  ( (type) == P_SKIP || (type) == B_SKIP )

/* Partitions: 0..12 are sub-partitions of one 8x8 block, 13..16 whole
 * macroblock partitions. */
enum qenc_mb_partition_e
{
    PART_L0_4x4 = 0,
    PART_L0_8x4 = 1,
    PART_L0_4x8 = 2,
    PART_L0_8x8 = 3,
    PART_L1_4x4 = 4,
    PART_L1_8x4 = 5,
    PART_L1_4x8 = 6,
    PART_L1_8x8 = 7,
    PART_BI_4x4 = 8,
    PART_BI_8x4 = 9,
    PART_BI_4x8 = 10,
    PART_BI_8x8 = 11,
    PART_DIRECT_8x8 = 12,
    PART_8x8   = 13,
    PART_16x8  = 14,
    PART_8x16  = 15,
    PART_16x16 = 16,
    QENC_PARTTYPE_MAX = 17
};

/* Slice types. */
enum qenc_slice_type_e
{
    SLICE_TYPE_P = 0,
    SLICE_TYPE_B = 1,
    SLICE_TYPE_I = 2,
};

/* Per macroblock type and list: whether each of the two halves uses the list. */
extern const uint8_t qenc_mb_type_list_use[QENC_MBTYPE_MAX][2][2];
/* Type as stored in the per-picture array (I_8x8 is stored as I_4x4). */
extern const uint8_t qenc_mb_type_saved[QENC_MBTYPE_MAX];
/* Cache position of each block number 0..26. */
extern const uint8_t qenc_block_cache_index[27];

typedef struct qenc_mb_t
{
    /* Geometry. */
    int i_mb_width;
    int i_mb_height;
    int i_mb_count;
    int i_mb_stride;
    int i_b8_stride;
    int i_b4_stride;
    int i_left_b8[2];
    int i_left_b4[2];

    /* Position of the current macroblock. */
    int i_mb_x;
    int i_mb_y;
    int i_mb_xy;
    int i_b8_xy;
    int i_b4_xy;

    /* Per-slice and per-macroblock settings. */
    int i_me_method;
    int i_subpel_refine;
    int b_chroma_me;
    int b_trellis;
    int b_noise_reduction;
    int b_dct_decimate;
    int i_psy_rd;
    int i_psy_trellis;
    int b_interlaced;
    int b_adaptive_mbaff;
    int field_decoding_flag;
    int mv_min[2];
    int mv_max[2];

    /* Neighbours. */
    int i_neighbour;
    int i_neighbour8[4];
    int i_neighbour4[16];
    int i_neighbour_intra;
    int i_neighbour_frame;
    int i_mb_type_top;
    int i_mb_type_left[2];
    int i_mb_type_topleft;
    int i_mb_type_topright;
    int i_mb_prev_xy;
    int i_mb_left_xy[2];
    int i_mb_top_xy;
    int i_mb_topleft_xy;
    int i_mb_topright_xy;
    int i_mb_top_y;
    int i_mb_topleft_y;
    int i_mb_topright_y;
    int i_mb_top_mbpair_xy;
    int b_allow_skip;
    int b_prev_pair_field;

    /* Per-picture arrays; the first group points into the reconstruction. */
    int8_t   *type;
    uint8_t  *partition;
    int16_t (*mv[2])[2];
    int8_t   *ref[2];
    uint8_t  *field;
    int8_t   *qp;
    int16_t  *cbp;
    int8_t  (*intra4x4_pred_mode)[8];
    uint8_t (*non_zero_count)[24];
    int8_t   *chroma_pred_mode;
    uint8_t (*mvd[2])[8][2];
    int16_t (*ref_mv16x16[2][32])[2];
    uint8_t  *direct_mask;
    uint8_t  *transform_size;
    uint16_t *slice_table;
    pixel    *p_weight_buf[16];

    /* Decisions for the current macroblock. */
    int i_type;
    int i_partition;
    uint8_t i_sub_partition[4];
    int b_transform_8x8;
    int i_cbp_luma;
    int i_cbp_chroma;
    int i_intra16x16_pred_mode;
    int i_chroma_pred_mode;
    int i_skip_intra;
    int b_skip_mc;
    int b_overflow;
    int b_reencode_mb;

    /* Pixels of the current macroblock and reference pointers. */
    ALIGNED_16( pixel fenc_buf[24*QENC_FENC_STRIDE] );
    ALIGNED_16( pixel fdec_buf[27*QENC_FDEC_STRIDE] );
    pixel *p_fenc[3];
    pixel *p_fenc_plane[2];
    pixel *p_fdec[3];
    int i_fref[2];
    pixel *p_fref[2][32][5];
    int i_stride[2];

    struct
    {
        int8_t  intra4x4_pred_mode[40];
        uint8_t non_zero_count[48];
        int8_t  ref[2][40];
        ALIGNED_16( int16_t mv[2][40][2] );
        uint8_t mvd[2][40][2];
        uint8_t direct[40];
        int16_t pskip_mv[2];
        int i_neighbour_transform_size;
        int i_neighbour_skip;
        int i_cbp_top;
        int i_cbp_left;
    } cache;

    /* Quantiser state. */
    int i_qp;
    int i_chroma_qp;
    int i_last_qp;
    int i_last_dqp;
    int b_lossless;
    int b_qp_varies;
    int b_direct_from_stats;
    int b_direct_choice_write;
    int b_direct_auto_write;
    int ref_blind_dupe;
} qenc_mb_t;

/* Allocation of the per-picture macroblock arrays of a coding context, and of
 * the per-thread buffers (intra borders, strength rows, scratch).  Both return
 * 0 or -1; the frees accept a partly allocated context. */
int  qenc_macroblock_cache_allocate( qenc_t *h );
void qenc_macroblock_cache_free( qenc_t *h );
int  qenc_macroblock_thread_allocate( qenc_t *h, int b_lookahead );
void qenc_macroblock_thread_free( qenc_t *h, int b_lookahead );

/* Per-picture and per-slice set-up. */
void qenc_macroblock_frame_init( qenc_t *h );
void qenc_macroblock_slice_init( qenc_t *h );

/* The current macroblock's neighbourhood into the cache; the coded macroblock
 * back into the per-picture and reconstruction-frame arrays. */
void qenc_macroblock_cache_load_progressive( qenc_t *h, int mb_x, int mb_y );
void qenc_macroblock_cache_save( qenc_t *h );

/* Boundary strengths of the macroblock just coded, and the neighbour set-up
 * of the frame deblocking driver. */
void qenc_macroblock_deblock_strength( qenc_t *h );
void qenc_macroblock_deblock_neighbours( qenc_t *h, int mb_x, int mb_y );
/* The deblocking filter's view of the slice and the reconstruction. */
void qenc_macroblock_deblock_frame_init( qenc_t *h, qenc_deblock_frame_t *dbf );

#endif
