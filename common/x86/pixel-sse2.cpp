/* SSE2 versions of the SSD, variance, SATD, SA8D, Hadamard AC, SSIM and candidate-filter routines. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <emmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

#define QX_ISA sse2


QX_SSD_MEMBER( 16, 16, qenc_pixel_ssd_16x16_sse2, SSD_ABS )
QX_SSD_MEMBER( 16, 8, qenc_pixel_ssd_16x8_sse2, SSD_ABS )
QX_SSD_MEMBER( 8, 16, qenc_pixel_ssd_8x16_sse2, SSD_ABS )
QX_SSD_MEMBER( 8, 8, qenc_pixel_ssd_8x8_sse2, SSD_ABS )
QX_SSD_MEMBER( 8, 4, qenc_pixel_ssd_8x4_sse2, SSD_ABS )
/* even and odd bytes split by masking and shifting */
QX_SSD_MEMBER( 16, 16, qenc_pixel_ssd_16x16_sse2_mask, SSD_MASK )
QX_SSD_MEMBER( 16, 8, qenc_pixel_ssd_16x8_sse2_mask, SSD_MASK )
QX_SSD_MEMBER( 8, 16, qenc_pixel_ssd_8x16_sse2_mask, SSD_MASK )
QX_SSD_MEMBER( 8, 8, qenc_pixel_ssd_8x8_sse2_mask, SSD_MASK )
QX_SSD_MEMBER( 8, 4, qenc_pixel_ssd_8x4_sse2_mask, SSD_MASK )
QX_VAR_MEMBERS
QX_PICTURE_MEMBERS
QX_SA8D_MEMBERS
QX_VAR2_MEMBER
QX_SATD_MEMBERS( 16, 16 )
QX_SATD_MEMBERS( 16, 8 )
QX_SATD_MEMBERS( 8, 16 )
QX_SATD_MEMBERS( 8, 8 )
QX_SATD_MEMBERS( 8, 4 )
QX_SATD_MEMBERS( 4, 8 )
QX_HADAMARD_AC_MEMBERS
QX_ADS_MEMBER( 4 )
QX_ADS_MEMBER( 2 )
QX_ADS_MEMBER( 1 )
