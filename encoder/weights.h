/* Weighted-prediction analysis: explicit weights (scale, log2 denominator,
 * offset) of a P frame's list-0 reference, searched per plane on lowres
 * luma and on block sums of the chroma planes. */
#ifndef QENC_ENCODER_WEIGHTS_H
#define QENC_ENCODER_WEIGHTS_H

#include "common/common.h"

/* Full-resolution mode (b_lookahead 0): luma and chroma weights become
 * fenc's list-0 weights.  Lookahead mode: luma only, and with a weight a
 * weighted copy of ref's lowres plane for the lowres search
 * (fenc->weighted_lowres); with weightp -1 the cost gain goes to
 * f_weighted_cost_delta for the macroblock-tree. */
void qenc_weights_analyse( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, int b_lookahead );

/* Lowres luma cost of predicting fenc from mcbuf (weighted by w when given),
 * each 8x8 block capped by its intra cost, plus w's slice-header bits. */
unsigned qenc_weight_cost_luma( qenc_t *h, qenc_frame_t *fenc, pixel *mcbuf, const qenc_weight_t *w );
/* Chroma cost: the differences of 8x8 block sums between the prediction in
 * mcbuf and the source half a stride to its right, plus w's header bits. */
unsigned qenc_weight_cost_chroma( qenc_t *h, qenc_frame_t *fenc, pixel *mcbuf, const qenc_weight_t *w );
/* ref's lowres luma moved by fenc's lowres list-0 vectors into dst (ref's
 * own plane when the vectors are not searched); the plane to compare. */
pixel   *qenc_weight_ref_luma_lowres( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, pixel *dst );
/* ref's chroma moved by the same vectors into dstu and dstv, fenc's own
 * chroma beside each (half a stride to the right). */
void     qenc_weight_ref_chroma_lowres( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, pixel *dstu, pixel *dstv );
/* Bits the weight adds to the slice headers of a picture. */
int      qenc_weight_slice_header_cost( qenc_t *h, const qenc_weight_t *w, int b_chroma );

/* The luma scale and denominator of a variance ratio guess: round(guess x
 * 128) over 128, reduced while the denominator allows and the scale is even
 * or above 127, then limited to 127. */
void     qenc_weight_luma_scale( float guess, int *scale, int *denom );

#endif
