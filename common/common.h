/* The encoder context and what every part of the core shares. */
#ifndef QENC_COMMON_COMMON_H
#define QENC_COMMON_COMMON_H

#include "qenc.h"
#include "common/base.h"
#include "common/bitstream.h"
#include "common/cpu.h"
#include "encoder/set.h"

/* The encoder context: one per thread context, the first being the handle the
 * API returns.  Members are added as the parts of the encoder that own them
 * are built. */
struct qenc_t
{
    qenc_param_t param;

    qenc_bitstream_functions_t bsf;

    /* Parameter sets and what validation completes beside the parameters. */
    qenc_sps_t *sps;
    qenc_pps_t *pps;
    qenc_sps_t sps_array[1];
    qenc_pps_t pps_array[1];
    int i_thread_frames;
    struct
    {
        int b_lossless;
        int i_psy_rd;       /* psy-rd weight, 8.8 fixed point */
        int i_psy_trellis;  /* psy-trellis weight, 2.6 fixed point */
    } mb;
    /* Set by rate control for each keyframe with NAL HRD (90 kHz units). */
    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;
};

#endif
