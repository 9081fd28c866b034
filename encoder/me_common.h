/* What the motion-search files share: the chroma offset of field
 * references and the joint refinement of a bi-predicted pair behind both
 * its SATD and its rate-distortion form. */
#ifndef QENC_ENCODER_ME_COMMON_H
#define QENC_ENCODER_ME_COMMON_H

#include "encoder/me.h"

/* Vertical chroma offset (eighth pixels) of a field macroblock predicting
 * from the field of the other parity (H.264 8.4.1.4). */
static inline int qenc_me_chroma_offset( const qenc_t *h, int i_ref )
{
    if( h->mb.b_interlaced && ( i_ref & 1 ) )
        return ( h->mb.i_mb_y & 1 ) ? 2 : -2;
    return 0;
}

/* Moves of a vector pair (list-0 x, y, list-1 x, y): the zero move, then
 * every change of one or two components by a quarter pixel. */
extern const int8_t qenc_dia4d[33][4];

/* The partition RD cost the RD form judges by (h, lambda2, i4, block size). */
using qenc_rd_cost_partition_fn = uint64_t (*)( qenc_t *h, int i_lambda2, int i4, int i_pixel );

/* Refines m0->mv and m1->mv of the partition at 8x8 block i8; by SATD when
 * rd_cost is null, else by rd_cost, writing the partition's vectors and
 * vector differences of both lists into the cache. */
void qenc_me_refine_bidir( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight, int i8, int i_lambda2,
                           qenc_rd_cost_partition_fn rd_cost );

#endif
