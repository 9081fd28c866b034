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

    qenc_bitstream_functions_t bsf;
};

#endif
