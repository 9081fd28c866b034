/* The in-loop deblocking filter (H.264 clause 8.7): edge filters, threshold
 * tables, boundary strengths, and the row and macroblock deblocking. */
#ifndef QENC_COMMON_DEBLOCK_H
#define QENC_COMMON_DEBLOCK_H

#include <stdint.h>

#include <type_traits>

#include "common/base.h"
#include "common/predict.h"

/* alpha', beta' (Table 8-16) and tC0' (Table 8-17) indexed by index + 24 for
 * index -24..63, so that any QP the filter meets plus any slice offset needs
 * no clipping.  tC0 is by bS 0..3; its bS 0 entry is -1 everywhere, which the
 * normal luma filter takes as "leave this segment alone". */
extern const uint8_t qenc_deblock_alpha_table[88];
extern const uint8_t qenc_deblock_beta_table[88];
extern const int8_t  qenc_deblock_tc0_table[88][4];

/* Edge filters work in place on a plane; pix is the first pixel on the q side
 * of the edge (q0), stride the row distance in bytes.  Chroma planes are
 * interleaved U/V.  An edge has four segments (4 luma lines, 2 chroma
 * positions each); segment i uses tc0[i] (luma, straight from the table) or
 * tc[i] = tc0 + 1 (chroma).  alpha and beta are never 0 here: the edge rules
 * stop first. */
using qenc_deblock_inter_fn = void (*)( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
using qenc_deblock_intra_fn = void (*)( pixel *pix, intptr_t stride, int alpha, int beta );

typedef struct qenc_deblock_frame_t qenc_deblock_frame_t;

/* Boundary strengths of one macroblock from the macroblock cache (8 entries
 * per row, the current block (x, y) at 12 + x + 8y):
 *   nnz        non-zero counts, only zero versus nonzero matters
 *   ref, mv    references and vectors (quarter samples) by list; mv is
 *              16-byte aligned
 *   bs         out: bs[dir][edge][k], dir 0 vertical edges, 1 horizontal;
 *              edge 0 the macroblock edge; k the segment
 *   mvy_limit  4, or 2 for field macroblocks
 *   bframe     1 in B slices (list 1 is compared too)
 *   h          read only by the interlaced form
 * The portable routine writes bs[0..1][0..3][0..3] and nothing else. */
using qenc_deblock_strength_fn = void (*)( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                           uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );

typedef struct
{
    qenc_deblock_inter_fn    luma_vedge;
    qenc_deblock_inter_fn    luma_hedge;
    qenc_deblock_inter_fn    chroma_vedge;
    qenc_deblock_inter_fn    chroma_hedge;
    qenc_deblock_intra_fn    luma_intra_vedge;
    qenc_deblock_intra_fn    luma_intra_hedge;
    qenc_deblock_intra_fn    chroma_intra_vedge;
    qenc_deblock_intra_fn    chroma_intra_hedge;
    qenc_deblock_strength_fn strength;
} qenc_deblock_functions_t;
/* thread contexts are byte copies of the first */
static_assert( std::is_trivially_copyable_v<qenc_deblock_functions_t> );

/* Portable routines first, then the vector versions the CPU flags allow;
 * with b_mbaff the strength slot finally gets the interlaced form. */
void qenc_deblock_init( uint32_t cpu, qenc_deblock_functions_t *pf, int b_mbaff );

void qenc_deblock_luma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_luma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc );
void qenc_deblock_chroma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc );
void qenc_deblock_luma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_luma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta );

/* Vertical edges of the mixed frame/field left edges of interlaced pairs:
 * 8 luma lines (line k with tc0[k >> 1]) or 4 lines of one chroma component
 * (line k with tc[k]); stride is the distance between the lines to filter.
 * The normal forms have no skip for negative tc0: these edges always have
 * strengths of at least 1. */
void qenc_deblock_luma_mbaff( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 );
void qenc_deblock_chroma_mbaff( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc );
void qenc_deblock_luma_intra_mbaff( pixel *pix, intptr_t stride, int alpha, int beta );
void qenc_deblock_chroma_intra_mbaff( pixel *pix, intptr_t stride, int alpha, int beta );

/* The normal edge rule: thresholds from qp and the slice offsets, nothing
 * when alpha, all four bS or beta are 0, else filter with tc0 (+1 for
 * chroma).  bS values are 0..3. */
void qenc_deblock_edge( int i_alpha_offset, int i_beta_offset, pixel *pix, intptr_t stride, uint8_t bS[4],
                        int i_qp, int b_chroma, qenc_deblock_inter_fn pf_inter );

void qenc_deblock_strength( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                            uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );
void qenc_deblock_strength_mbaff( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                  uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h );

/* The current macroblock as the deblocking routines see it.  The deblocking
 * neighbour set-up fills the geometry; macroblock coding fills the rest for
 * the strength routines and qenc_macroblock_deblock. */
typedef struct
{
    int i_mb_x, i_mb_y, i_mb_xy;
    int b_interlaced;           /* field macroblock */
    int i_neighbour;            /* QENC_MB_LEFT, QENC_MB_TOP */
    int i_mb_left_xy[2];        /* left neighbour of the upper and lower half, -1 when none */
    int i_mb_top_xy;            /* -1 when none */
    int i_mb_top_y;

    int i_type;                 /* macroblock type; intra below 4 */
    int i_qp;
    int b_transform_8x8;
    pixel *p_fdec;              /* luma block in the reconstruction buffer, stride QENC_FDEC_STRIDE */
    uint8_t *non_zero_count;    /* cache arrays, layout as for the strength routine */
    int8_t (*ref)[40];
    int16_t (*mv)[40][2];
} qenc_deblock_mb_t;

/* What deblocking reads of the slice, the frame being reconstructed and its
 * per-macroblock arrays. */
struct qenc_deblock_frame_t
{
    /* slice */
    int i_alpha_c0_offset;      /* slice header offsets: twice the deblocking parameters */
    int i_beta_offset;
    int b_mbaff;
    int b_bframe;
    int i_chroma_qp_offset;
    int b_cabac;
    int b_transform_8x8_mode;   /* the picture parameter set allows the 8x8 transform */
    const uint8_t *chroma_qp_table; /* chroma QP by luma QP 0..51, offset applied */

    /* frame: luma and interleaved chroma */
    pixel   *plane[2];
    intptr_t i_stride[2];
    int i_mb_width;
    int i_mb_stride;
    const int8_t  *type;            /* stored type per macroblock */
    const int8_t  *qp;
    const uint8_t *field;
    const uint8_t *transform_size;  /* 8x8 transform used with luma coefficients */
    const uint8_t *non_zero_count;  /* 24 per macroblock: 16 luma in raster order, then chroma */
    uint8_t (*deblock_strength[2])[2][8][4]; /* by macroblock-row parity, one record per column */

    /* Sets mb's position, field flag, neighbour bits and neighbour indices
     * by the deblocking neighbour rules. */
    void (*deblock_neighbours)( qenc_deblock_frame_t *h, int mb_x, int mb_y );
    void *opaque;

    const qenc_deblock_functions_t *loopf;
    qenc_deblock_mb_t mb;
};

/* Filters macroblock row mb_y of the frame in place (in an interlaced slice
 * the pair row mb_y, mb_y + 1; mb_y even). */
void qenc_frame_deblock_row( qenc_deblock_frame_t *h, int mb_y );

/* Filters the inner luma edges of the current macroblock in the
 * reconstruction buffer, rewriting its strength record first. */
void qenc_macroblock_deblock( qenc_deblock_frame_t *h );

#endif
