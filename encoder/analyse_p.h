/* The P partition searches of the mode decision and what they share with it. */
#ifndef QENC_ENCODER_ANALYSE_P_H
#define QENC_ENCODER_ANALYSE_P_H

#include "encoder/analyse.h"

/* Loads a search record for a block at (x, y) pixels of the macroblock
 * against list-0 reference i_ref. */
void qenc_analysis_me_load( qenc_t *h, qenc_mb_analysis_t *a, qenc_me_t *m, int i_pixel,
                            int i_ref, int x, int y );
/* The RD caches of the macroblock (psy-trellis source transforms, psy-RD
 * energies and, with b_satd, source SATDs). */
void qenc_analysis_rd_cache_setup( qenc_t *h, qenc_mb_analysis_t *a, int b_satd );

/* 16x16 over all references: 1 when the macroblock was decided as P_SKIP by
 * the early skip probe (cache already updated). */
int  qenc_analyse_p16x16( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analyse_p8x8( qenc_t *h, qenc_mb_analysis_t *a );
void qenc_analyse_p8x8_mixed_ref( qenc_t *h, qenc_mb_analysis_t *a );
/* Sub-8x8 choice of 8x8 block i; updates l0.i_cost8x8 and the sub-partition. */
void qenc_analyse_p_sub8x8( qenc_t *h, qenc_mb_analysis_t *a, int i );
void qenc_analyse_p16x8( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd );
void qenc_analyse_p8x16( qenc_t *h, qenc_mb_analysis_t *a, int i_best_satd );
/* The vectors of P 8x8 block i by its sub-partition into the cache. */
void qenc_analysis_cache_p8x8_mv( qenc_t *h, qenc_mb_analysis_t *a, int i );

#endif
