/* The macroblock-tree's steps below the window walk (qenc_mbtree_analyse,
 * declared with the lookahead family in encoder/slicetype.h). */
#ifndef QENC_ENCODER_MBTREE_H
#define QENC_ENCODER_MBTREE_H

#include "common/common.h"

/* Spreads the amount of frames[b] (predicted from p0 and p1) over the
 * propagate amounts of frames[p0] and frames[p1].  A frame that is not
 * referenced brings only its own intra share; a referenced one adds what
 * later frames propagated into it. */
void qenc_mbtree_propagate( qenc_t *h, qenc_frame_t **frames, float average_duration,
                            int p0, int p1, int b, int referenced );
/* Turns the frame's accumulated amounts into its QP offsets:
 * f_qp_offset = f_qp_offset_aq - 5 (1 - qcomp) log2((intra + propagate) / intra),
 * with the weighted-reference gain of distance ref0_distance when known. */
void qenc_mbtree_finish( qenc_t *h, qenc_frame_t *frame, float average_duration, int ref0_distance );

#endif
