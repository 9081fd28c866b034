/* The encoder context and what every part of the core shares. */
#ifndef QENC_COMMON_COMMON_H
#define QENC_COMMON_COMMON_H

#include "qenc.h"
#include "common/base.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/cpu.h"
#include "common/frame.h"

/* The encoder context: one per thread context, the first being the handle the
 * API returns.  Members are added as the parts of the encoder that own them
 * are built. */
struct qenc_t
{
    qenc_param_t param;

    /* Quantisation tables (common/cqm.cpp), built once at open and shared by
     * every thread context: [list][qp % 6] for dequant, [list][qp] for the
     * others (qp 0..QENC_QP_MAX), denoise offsets [qp - 52][category]. */
    int      (*dequant4_mf[4])[16];
    int      (*dequant8_mf[2])[64];
    int      (*unquant4_mf[4])[16];
    int      (*unquant8_mf[2])[64];
    uint16_t (*quant4_mf[4])[16];
    uint16_t (*quant8_mf[2])[64];
    uint16_t (*quant4_bias[4])[16];
    uint16_t (*quant8_bias[2])[64];
    uint16_t (*denoise_level_offsets)[3][64];

    qenc_bitstream_functions_t bsf;

    /* Frame lists and pools (common/frame.h).  Each list is a zeroed array
     * with room for its terminating none. */
    struct
    {
        qenc_frame_t **current;      /* decided pictures in coding order */
        qenc_frame_t **unused[2];    /* free input [0] and reconstruction [1] frames */
        qenc_frame_t **blank_unused; /* free records of weighted duplicates */
        qenc_frame_t *reference[QENC_REF_MAX+2]; /* references, oldest first */

        int i_last_keyframe;
        int i_last_idr;
        int i_poc_last_open_gop;
        int i_input;
        int i_max_dpb;
        int i_max_ref0;
        int i_max_ref1;
        int i_delay;
        int i_bframe_delay;
        int64_t i_bframe_delay_time;
        int64_t i_first_pts;
        int64_t i_prev_reordered_pts[2];
        int64_t i_largest_pts;
        int64_t i_second_largest_pts;
        int b_have_lowres;
        int b_have_sub8x8_esa;
    } frames;

    /* Frames taken from the lookahead so far. */
    int i_frame;

    /* The CABAC coder of this context's slices. */
    qenc_cabac_t cabac;

    /* The frame being encoded and the frame being reconstructed. */
    qenc_frame_t *fenc;
    qenc_frame_t *fdec;

    /* Macroblock geometry of the pictures; the rest of the macroblock state
     * joins this record with macroblock coding. */
    struct
    {
        int i_mb_width;
        int i_mb_height;
        int i_mb_count;
    } mb;
};

#endif
