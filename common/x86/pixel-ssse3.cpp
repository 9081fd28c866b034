/* SSSE3 versions: differences with PMADDUBSW, absolute values with PABSW. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <tmmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

// A macro body is expanded where it is used, so this may follow the include of the metrics header,
// but it has to stand before the member lines below for them to see it.
#define QX_ISA ssse3


// The SSD lines spell out block size, function name and difference kernel, while the SATD lines
// pass a size alone.
QX_SSD_MEMBER( 16, 16, qenc_pixel_ssd_16x16_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 16, 8, qenc_pixel_ssd_16x8_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 16, qenc_pixel_ssd_8x16_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 8, qenc_pixel_ssd_8x8_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 8, 4, qenc_pixel_ssd_8x4_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 4, 8, qenc_pixel_ssd_4x8_ssse3, SSD_MADDUBS )
QX_SSD_MEMBER( 4, 4, qenc_pixel_ssd_4x4_ssse3, SSD_MADDUBS )
QX_SA8D_MEMBERS
QX_VAR2_MEMBER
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
QX_ADS_MEMBER( 1 )
QX_INTRA_SATD_MEMBERS
