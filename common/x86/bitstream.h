/* Vector versions of the emulation-prevention routine. */
#ifndef QENC_COMMON_X86_BITSTREAM_H
#define QENC_COMMON_X86_BITSTREAM_H

#include <stdint.h>

/* Returns the end of the output, which can lie further on than the input length because escape
   bytes are inserted. */
uint8_t *qenc_nal_escape_mmx2( uint8_t *dst, uint8_t *src, uint8_t *end );
uint8_t *qenc_nal_escape_sse2( uint8_t *dst, uint8_t *src, uint8_t *end );
uint8_t *qenc_nal_escape_avx( uint8_t *dst, uint8_t *src, uint8_t *end );

#endif
