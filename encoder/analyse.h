/* Macroblock analysis as the encoder core calls it: the per-QP lambdas and
 * cost tables, the per-macroblock analysis record and the mode decision. */
#ifndef QENC_ENCODER_ANALYSE_H
#define QENC_ENCODER_ANALYSE_H

#include "common/common.h"
#include "encoder/me.h"

/* Lambdas by QP 0..69 (52..69 only for lambda computation). */
extern const uint16_t qenc_lambda_table[QENC_QP_MAX+1];
extern const int32_t  qenc_lambda2_table[QENC_QP_MAX+1];
extern const int32_t  qenc_trellis_lambda2_table[2][82];
extern const uint16_t qenc_chroma_lambda2_offset_table[37];

/* Reference-index rate by QP, by active reference count (1, 2, 3 or more)
 * and by index; one table for the process, filled under the mutex. */
extern uint16_t ref_cost_table[QENC_QP_MAX+1][3][33];
extern pthread_mutex_t qenc_mv_cost_mutex;

/* The lookahead's fixed analysis QP. */
#define QENC_LOOKAHEAD_QP 12

typedef struct
{
    int i_rd16x16;
    qenc_me_t me16x16;
    qenc_me_t bi16x16;      /* the 16x16 search used in bi-prediction */

    int i_cost8x8;
    /* per reference: the 16x16 vector and the four 8x8 ones, as candidates */
    ALIGNED_4( int16_t mvc[32][5][2] );
    qenc_me_t me8x8[4];

    int i_cost4x4[4];
    qenc_me_t me4x4[4][4];

    int i_cost8x4[4];
    qenc_me_t me8x4[4][2];

    int i_cost4x8[4];
    qenc_me_t me4x8[4][2];

    int i_cost16x8;
    qenc_me_t me16x8[2];

    int i_cost8x16;
    qenc_me_t me8x16[2];
} qenc_mb_analysis_list_t;

typedef struct
{
    int i_lambda;
    int i_lambda2;
    int i_qp;
    uint16_t *p_cost_mv;
    uint16_t *p_cost_ref[2];
    int i_mbrd;

    int b_fast_intra;
    int b_force_intra;
    int b_avoid_topright;
    int b_try_skip;

    int i_cost_i16x16;
    int i_cost_i16x16_mode[7];
    int i_mode_i16x16;

    int i_cost_i8x8;
    int i_cbp_i8x8_luma;
    ALIGNED_16( int i_cost_i8x8_mode[12][4] );
    int i_mode_i8x8[4];

    int i_cost_i4x4;
    int i_mode_i4x4[16];

    int i_cost_pcm;

    int i_cost_chroma;
    int i_cost_chroma_mode[7];
    int i_mode_chroma;

    qenc_mb_analysis_list_t l0;
    qenc_mb_analysis_list_t l1;

    int i_cost16x16bi;
    int i_cost16x16direct;
    int i_cost8x8bi;
    int i_cost8x8direct[4];
    int i_satd8x8[3][4];
    int i_cost_est16x8[2];
    int i_cost_est8x16[2];
    int i_cost16x8bi;
    int i_cost8x16bi;
    int i_rd16x16bi;
    int i_rd16x16direct;
    int i_rd16x8bi;
    int i_rd8x16bi;
    int i_rd8x8bi;

    int i_mb_partition16x8[2];
    int i_mb_partition8x16[2];
    int i_mb_type16x8;
    int i_mb_type8x16;

    int b_direct_available;
} qenc_mb_analysis_t;

/* Cost tables, built at open and freed at close. */
float *qenc_mv_cost_log_table( qenc_t *h );
int  qenc_init_mv_costs_for_qp( qenc_t *h, float *logs, int qp );
void qenc_analyse_free_costs( qenc_t *h );

/* Per-macroblock set-up. */
void qenc_analysis_init_qp( qenc_t *h, qenc_mb_analysis_t *a, int qp );
void qenc_analysis_load_costs( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analysis_init( qenc_t *h, qenc_mb_analysis_t *a, int qp );
void qenc_refresh_weighted_planes( qenc_t *h, int end );

/* Intra analysis. */
void qenc_analyse_intra_modes( qenc_t *h, qenc_mb_analysis_t *a, int i_satd_inter );
void qenc_analyse_intra_chroma( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_intra_rd_refine( qenc_t *h, qenc_mb_analysis_t *a );

/* Decisions into the cache. */
void qenc_analysis_update_cache( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_cache_direct_8x8( qenc_t *h, int i8x8 );

int  qenc_analysis_sub8x8_chroma_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t *fref, int i8x8, int size );

void qenc_macroblock_mode_decision( qenc_t *h );

#endif
