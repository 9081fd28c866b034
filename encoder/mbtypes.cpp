/* The syntax numbers of macroblock and sub-macroblock types. */
#include "encoder/mbtypes.h"

const uint8_t qenc_sub_mb_type_p[4] = { 3, 1, 2, 0 };
const uint8_t qenc_sub_mb_type_b[13] = { 10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0 };
const uint8_t qenc_mb_type_b_16x8[9] = { 4, 8, 12, 10, 6, 14, 16, 18, 20 };
