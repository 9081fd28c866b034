/* Rate control as the encoder core calls it. */
#ifndef QENC_ENCODER_RATECONTROL_H
#define QENC_ENCODER_RATECONTROL_H

#include "common/common.h"

int  ratecontrol_init( qenc_t *h );
void qenc_ratecontrol_start( qenc_t *h, int i_force_qp, int overhead );
int  qenc_ratecontrol_qp( qenc_t *h );
/* QP of the next macroblock (the picture's QP until rate control works per
 * macroblock); may lie above 51. */
int  qenc_ratecontrol_mb_qp( qenc_t *h );
int  qenc_ratecontrol_mb( qenc_t *h, int bits );
int  ratecontrol_end( qenc_t *h, int bits, int *filler );
void qenc_ratecontrol_hrd_fullness( qenc_t *h );
void qenc_ratecontrol_summary( qenc_t *h );
void qenc_ratecontrol_delete( qenc_t *h );

/* Threads: frame contexts carry the running state forward; slice bands get
 * the picture's state before and give their counts back after. */
void qenc_thread_sync_ratecontrol( qenc_t *cur, qenc_t *prev, qenc_t *next );
void qenc_threads_distribute_ratecontrol( qenc_t *h );
void qenc_threads_merge_ratecontrol( qenc_t *h );
/* Re-initialises the rate factor, VBV and HRD after reconfiguration. */
void qenc_ratecontrol_reconfigure( qenc_t *h, int b_init );

#endif
