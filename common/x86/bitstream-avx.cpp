/*
 * Runs the shared escape_blocks driver with its 128-bit helpers compiled for AVX.
 */
#include "common/x86/bitstream.h"

#include <immintrin.h>

namespace {

#include "common/x86/bitstream-escape-sse.h"

} // namespace

uint8_t *qenc_nal_escape_avx( uint8_t *dst, uint8_t *src, uint8_t *end )
{
    return escape_blocks( dst, src, end );
}
