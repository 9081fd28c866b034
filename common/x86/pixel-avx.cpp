/* AVX versions: the SSSE3 computations in the three-operand encoding. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <immintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

#define QX_ISA avx


QX_SSD_MEMBER( 16, 16, qenc_pixel_ssd_16x16_avx, SSD_MADDUBS )
QX_SSD_MEMBER( 16, 8, qenc_pixel_ssd_16x8_avx, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 16, qenc_pixel_ssd_8x16_avx, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 8, qenc_pixel_ssd_8x8_avx, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 4, qenc_pixel_ssd_8x4_avx, SSD_MADDUBS )
QX_VAR_MEMBERS
QX_PICTURE_MEMBERS
QX_SATD_MEMBERS( 16, 16 )
QX_SATD_MEMBERS( 16, 8 )
QX_SATD_MEMBERS( 8, 16 )
QX_SATD_MEMBERS( 8, 8 )
QX_SATD_MEMBERS( 8, 4 )
QX_SATD_MEMBERS( 4, 8 )
QX_SATD_MEMBERS( 4, 4 )
QX_HADAMARD_AC_MEMBERS
QX_ADS_MEMBER( 4 )
QX_ADS_MEMBER( 2 )
