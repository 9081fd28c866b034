/* The B partition analyses of the mode decision and what they share with it. */
#ifndef QENC_ENCODER_ANALYSE_B_H
#define QENC_ENCODER_ANALYSE_B_H

#include "encoder/analyse.h"

/* Loads a search record for a block at (x, y) pixels of the macroblock
 * against reference i_ref of list l (no explicit weights). */
void qenc_analysis_me_load_list( qenc_t *h, qenc_mb_analysis_t *a, qenc_me_t *m, int i_pixel,
                                 int l, int i_ref, int x, int y );

/* Costs of the direct prediction already in the reconstruction buffer:
 * i_cost16x16direct and i_cost8x8direct[4]. */
void qenc_analyse_b_direct( qenc_t *h, qenc_mb_analysis_t *a );
/* 16x16 of both lists and the bi-predicted pair; may decide B_SKIP (type
 * set, cache updated) when b_try_skip holds. */
void qenc_analyse_b_16x16( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analyse_b_8x8( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analyse_b_8x8_mixed_ref( qenc_t *h, qenc_mb_analysis_t *a );
/* The 16x8 / 8x16 estimates from the 8x8 results (i_cost_est16x8,
 * i_cost_est8x16 and the per-half list choices). */
void qenc_b_partition_estimates( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analyse_b_16x8( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd );
void qenc_analyse_b_8x16( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd );
/* RD costs of the B candidates whose SATD cost lies within reach of
 * i_satd_inter (and of direct, always). */
void qenc_b_rd_mode_decision( qenc_t *h, qenc_mb_analysis_t *a, int i_satd_inter );

/* One B 8x8 block by its sub-partition into the cache. */
void qenc_analysis_cache_b8x8( qenc_t *h, qenc_mb_analysis_t *a, int i );

#endif
