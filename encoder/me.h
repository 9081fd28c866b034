/* Motion search: one block of the current macroblock against one reference,
 * full-pixel patterns, then sub-pixel and rate-distortion refinement. */
#ifndef QENC_ENCODER_ME_H
#define QENC_ENCODER_ME_H

#include "common/common.h"

/* A cost that was not computed or is not allowed; never becomes the best. */
#define COST_MAX (1<<28)
#define COST_MAX64 (1ULL<<60)

/* One motion search: the caller fills the inputs, the search the outputs.
 * Plane pointers point at the block's own position (vector (0, 0)). */
typedef struct alignas(16) qenc_me_t
{
    /* input */
    int       i_pixel;          /* block size index, QENC_PIXEL_16x16 .. QENC_PIXEL_4x4 */
    uint16_t *p_cost_mv;        /* centre of the mv cost table of the analysis QP */
    int       i_ref_cost;
    int       i_ref;            /* low bit: field parity for field macroblocks */
    const qenc_weight_t *weight;
    pixel    *p_ref_plane[6];   /* full-pel, H, V, centre half-pel luma; interleaved chroma */
    pixel    *p_ref_weighted;   /* full-pel comparisons: the weighted copy if weighted */
    pixel    *p_src[3];         /* Y, U, V of the macroblock source buffer, stride 16 */
    uint16_t *p_integral;
    int       i_ref_stride[2];

    ALIGNED_4( int16_t mvp[2] );

    /* output */
    int cost_mv;
    int cost;
    ALIGNED_4( int16_t mv[2] );
} qenc_me_t;

/* Search patterns: the hexagon with wrap-around, its direction step, the
 * eight neighbours after the centre, the multi-hexagon ring; the range
 * multipliers and the size shifts of the multi-hexagon cost thresholds. */
extern const int8_t qenc_hex2[8][2];
extern const uint8_t qenc_mod6m1[8];
extern const int8_t qenc_square1[9][2];
extern const int8_t qenc_hex4[16][2];
extern const uint8_t qenc_range_mul[4][4];
extern const uint8_t qenc_size_shift[7];

void qenc_me_search( qenc_t *h, qenc_me_t *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh );

/* Sub-pixel iterations by refinement level: half-pel and quarter-pel counts
 * for the refinement inside a search (columns 2, 3) and for the later
 * quarter-pel refinement (columns 0, 1). */
extern const uint8_t qenc_subpel_iterations[][4];

void qenc_me_refine_subpel( qenc_t *h, qenc_me_t *m, int hpel_iters, int qpel_iters,
                            int *p_halfpel_thresh, int b_refine_qpel );
void qenc_me_refine_qpel( qenc_t *h, qenc_me_t *m );
void qenc_me_refine_qpel_dupref( qenc_t *h, qenc_me_t *m, int *p_halfpel_thresh );
void qenc_me_refine_qpel_rd( qenc_t *h, qenc_me_t *m, int i_lambda2, int i4, int i_list );

/* Joint refinement of a bi-predicted pair (B pictures). */
void qenc_me_refine_bidir_satd( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight );
void qenc_me_refine_bidir_rd( qenc_t *h, qenc_me_t *m0, qenc_me_t *m1, int i_weight, int i8, int i_lambda2 );

#endif
