/* Rate control as the encoder core calls it. */
#ifndef QENC_ENCODER_RATECONTROL_H
#define QENC_ENCODER_RATECONTROL_H

#include "common/common.h"

int  ratecontrol_init( qenc_t *h );
void qenc_ratecontrol_start( qenc_t *h, int i_force_qp, int overhead );
int  qenc_ratecontrol_qp( qenc_t *h );
int  qenc_ratecontrol_mb( qenc_t *h, int bits );
int  ratecontrol_end( qenc_t *h, int bits, int *filler );
void qenc_ratecontrol_hrd_fullness( qenc_t *h );
void qenc_ratecontrol_summary( qenc_t *h );
void qenc_ratecontrol_delete( qenc_t *h );

#endif
