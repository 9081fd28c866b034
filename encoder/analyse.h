/* Macroblock analysis as the encoder core calls it. */
#ifndef QENC_ENCODER_ANALYSE_H
#define QENC_ENCODER_ANALYSE_H

#include "common/common.h"

float *qenc_mv_cost_log_table( qenc_t *h );
int  qenc_init_mv_costs_for_qp( qenc_t *h, float *logs, int qp );
void qenc_analyse_free_costs( qenc_t *h );
void qenc_macroblock_mode_decision( qenc_t *h );

#endif
