/* The encoder context and what every part of the core shares. */
#ifndef QENC_COMMON_COMMON_H
#define QENC_COMMON_COMMON_H

#include "qenc.h"
#include "common/base.h"
#include "common/bitstream.h"
#include "common/cpu.h"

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
};

#endif
