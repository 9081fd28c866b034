/* The macroblock record: geometry, the current macroblock's decisions, the
 * neighbour cache and the per-picture macroblock arrays. */
#ifndef QENC_COMMON_MACROBLOCK_H
#define QENC_COMMON_MACROBLOCK_H

#include <stdint.h>
#include <string.h>

#include "common/base.h"
#include "common/predict.h"
#include "common/deblock.h"

struct qenc_frame_t;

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
/* Rows of left-neighbour indices: intra modes, luma counts, chroma counts,
 * 4x4 rows and 8x8 rows, for cache rows 1..4 (default, A, B, C). */
extern const uint8_t qenc_left_index_tables[4][20];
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
    /* More than one thread codes: a direct vector may not reach below the
     * rows another frame thread has finished (set at open). */
    int b_threads_limit_mv;
    /* This context does the lookahead's analysis and needs its weighted
     * planes (set at open). */
    int b_lookahead_context;
    int field_decoding_flag;   /* the pair being coded is field-coded (slice writer) */
    int mv_min[2];
    int mv_max[2];
    int mv_min_spel[2];
    int mv_max_spel[2];
    int mv_min_fpel[2];
    int mv_max_fpel[2];
    int mv_min_y_row[3];
    int mv_max_y_row[3];
    int mv_min_spel_y_row[3];
    int mv_max_spel_y_row[3];
    int mv_min_fpel_y_row[3];
    int mv_max_fpel_y_row[3];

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
    const uint8_t *left_index_table;
    int i_mb_top_mbpair_xy;
    int b_topleft_from_left_pair;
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
    int32_t *slice_table;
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
    pixel *p_fref_w[32];
    uint16_t *p_integral[2][16];
    int i_stride[2];

    /* Psy-RD energies of source blocks, stored plus 1 (0: not computed
     * yet): Hadamard AC energies of 16x16 .. 8x8 blocks, and the SATD
     * energies of 8x4, 4x8 and 4x4 blocks. */
    ALIGNED_16( uint64_t fenc_hadamard_cache[9] );
    ALIGNED_16( uint32_t fenc_satd_cache[32] );

    /* The source luma's own transforms (psy-trellis). */
    ALIGNED_16( dctcoef fenc_dct4[16][16] );
    ALIGNED_16( dctcoef fenc_dct8[4][64] );

    /* What the intra analysis leaves for the encode to reuse. */
    ALIGNED_16( pixel i4x4_fdec_buf[16*16] );
    ALIGNED_16( pixel i8x8_fdec_buf[16*16] );
    ALIGNED_16( dctcoef i8x8_dct_buf[3][64] );
    ALIGNED_16( dctcoef i4x4_dct_buf[15][16] );
    uint32_t i4x4_nnz_buf[4];
    uint32_t i8x8_nnz_buf[4];
    int i4x4_cbp;
    int i8x8_cbp;

    struct
    {
        int8_t  intra4x4_pred_mode[40];
        uint8_t non_zero_count[48];
        int8_t  ref[2][40];
        ALIGNED_16( int16_t mv[2][40][2] );
        uint8_t mvd[2][40][2];
        uint8_t direct[40];
        ALIGNED_4( int16_t direct_mv[2][4][2] );
        int8_t  direct_ref[2][4];
        int     direct_partition;
        ALIGNED_4( int16_t pskip_mv[2] );
        int i_neighbour_transform_size;
        int i_neighbour_skip;
        int i_cbp_top;
        int i_cbp_left;
        ALIGNED_4( int16_t pair_c_mv[2][3][2] );
        int8_t  pair_c_ref[2][3];
    } cache;

    /* Quantiser state. */
    int i_qp;
    int i_chroma_qp;
    int i_last_qp;
    int i_last_dqp;
    int b_lossless;

    /* Set by the analysis set-up and rate control. */
    int i_trellis_lambda2[2][2];
    int i_psy_rd_lambda;
    int i_chroma_lambda2_offset;
    int b_rd_deblock;
    int b_qp_varies;
    int i_intra_qp_offset;  /* written by rate control: 6 log2(ipratio), rounded */
    int b_direct_from_stats;
    int b_direct_choice_write;
    int b_direct_auto_write;
    int ref_blind_dupe;

    /* B-frame tables: temporal-direct scale factors and implicit weights by
     * variant (frame, frame second parity, top field, bottom field), list-0
     * and list-1 reference.  The implicit list-0 weight can be -64 .. 128,
     * so it is kept in 16 bits. */
    int16_t dist_scale_factor_buf[4][32][4];
    int16_t (*dist_scale_factor)[4];
    int16_t bipred_weight_buf[4][32][4];
    int16_t (*bipred_weight)[4];
    /* Indices -2 .. 31 through the pointers below. */
    int8_t col_ref_to_list0_buf[34];
    int8_t *col_ref_to_list0;
    int8_t deblock_ref_table_buf[34];
    int8_t *deblock_ref_table;
} qenc_mb_t;

/* The coefficient store of the current macroblock, levels in scan order. */
typedef struct
{
    ALIGNED_16( dctcoef luma16x16_dc[16] );
    ALIGNED_16( dctcoef chroma_dc[2][4] );
    ALIGNED_16( dctcoef luma8x8[4][64] );
    ALIGNED_16( dctcoef luma4x4[24][16] );
} qenc_mb_dct_t;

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
void qenc_macroblock_cache_load_interlaced( qenc_t *h, int mb_x, int mb_y );
void qenc_macroblock_cache_load( qenc_t *h, int mb_x, int mb_y, int b_mbaff );
void qenc_macroblock_cache_save( qenc_t *h );

/* Temporal-direct scale factors and implicit bi-prediction weights of a B
 * picture, after its reference lists are built. */
void qenc_macroblock_bipred_init( qenc_t *h );

/* Fills w x h 4x4 positions of a cache array from position i (rows 8
 * apart): vectors, mvd pairs, references.  Blocks are 1, 2 or 4 entries
 * wide (any other width takes the plain loop); each row is one store of a
 * width known at compile time, and inline, so the callers' constant sizes
 * leave no loop at all. */
static inline void qenc_cache_fill4( void *dst, int w, int hgt, uint32_t v )
{
    uint8_t *d = (uint8_t *)dst;
    const uint64_t v2 = v * 0x100000001ULL;
    if( w == 4 )
        for( int y = 0; y < hgt; y++ )
        {
            memcpy( d + 32*y, &v2, 8 );
            memcpy( d + 32*y + 8, &v2, 8 );
        }
    else if( w == 2 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 32*y, &v2, 8 );
    else
        for( int y = 0; y < hgt; y++ )
            for( int x = 0; x < w; x++ )
                memcpy( d + 32*y + 4*x, &v, 4 );
}

static inline void qenc_cache_fill2( void *dst, int w, int hgt, uint32_t v )
{
    uint16_t *d = (uint16_t *)dst;
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
            d[x + 8*y] = (uint16_t)v;
}

static inline void qenc_cache_fill1( void *dst, int w, int hgt, uint8_t v )
{
    uint8_t *d = (uint8_t *)dst;
    const uint32_t v4 = v * 0x01010101u;
    if( w == 4 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 8*y, &v4, 4 );
    else if( w == 2 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 8*y, &v4, 2 );
    else
        for( int y = 0; y < hgt; y++ )
            memset( d + 8*y, v, w );
}

static inline uint32_t qenc_pack16to32( int a, int b ) { return (uint16_t)a | ( (uint32_t)(uint16_t)b << 16 ); }
static inline uint16_t qenc_pack8to16( int a, int b ) { return (uint16_t)( (uint8_t)a | ( (uint8_t)b << 8 ) ); }

void qenc_macroblock_prefetch_fenc( qenc_t *h, struct qenc_frame_t *frame, int mb_x, int mb_y );
/* 8 pixels down a column of a QENC_FDEC_STRIDE buffer. */
void qenc_copy_column8( pixel *dst, const pixel *src );

/* Motion-vector prediction (H.264 8.4.1). */
void qenc_predict_mv_partition( qenc_t *h, int i_list, int idx, int i_width, int16_t mvp[2] );
void qenc_predict_mv_16x16( qenc_t *h, int i_list, int i_ref, int16_t mvp[2] );
void qenc_predict_mv_pskip( qenc_t *h, int16_t mv[2] );
int  qenc_predict_mv_direct( qenc_t *h, int *b_changed );
void qenc_predict_mv_candidates( qenc_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc );

/* Boundary strengths of the macroblock just coded, and the neighbour set-up
 * of the frame deblocking driver. */
void qenc_macroblock_deblock_strength( qenc_t *h );
void qenc_macroblock_deblock_neighbours( qenc_t *h, int mb_x, int mb_y );
/* The deblocking filter's view of the slice and the reconstruction. */
void qenc_macroblock_deblock_frame_init( qenc_t *h, qenc_deblock_frame_t *dbf );
/* That view with the current macroblock filled in from its cache. */
void qenc_macroblock_deblock_current( qenc_t *h, qenc_deblock_frame_t *dbf );

#endif
