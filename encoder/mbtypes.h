/* The numbers the syntax gives macroblock and sub-macroblock types (ITU-T
 * H.264 Tables 7-14, 7-17 and 7-18), shared by the CABAC and CAVLC writers. */
#ifndef QENC_ENCODER_MBTYPES_H
#define QENC_ENCODER_MBTYPES_H

#include <stdint.h>

/* sub_mb_type by sub-partition, P and B slices. */
extern const uint8_t qenc_sub_mb_type_p[4];
extern const uint8_t qenc_sub_mb_type_b[13];
/* B mb_type of the 16x8 types B_L0_L0 .. B_BI_BI; the 8x16 type of each is
 * one more. */
extern const uint8_t qenc_mb_type_b_16x8[9];

#endif
