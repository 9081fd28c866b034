/* Validation and completion of the encoder's parameters. */
#ifndef QENC_ENCODER_VALIDATE_H
#define QENC_ENCODER_VALIDATE_H

#include "qenc.h"
#include "common/threadpool.h"

#define QENC_LOOKAHEAD_MAX 250

/* Checks, clamps and completes h->param; b_open at encoder open, clear after
 * a reconfiguration.  0, or -1 after an error message. */
int qenc_validate_parameters( qenc_t *h, int b_open );

/* Brings the sample aspect ratio into the 16-bit form of the SPS and stores it
 * in h->param.vui, then fills the SPS again. */
void qenc_set_aspect_ratio( qenc_t *h, int i_sar_height, int i_sar_width, int b_initial );

#endif
