/* SSE4.1 versions of SATD, SA8D and Hadamard AC. */
#include "common/x86/pixel.h"

#include <stdlib.h>
#include <string.h>
#include <smmintrin.h>

#include "common/pixel.h"

namespace {

#include "common/x86/pixel-metrics-sse.h"

} // namespace

#define QX_ISA sse4


QX_SA8D_MEMBERS
QX_SATD_MEMBERS( 16, 16 )
QX_SATD_MEMBERS( 16, 8 )
QX_SATD_MEMBERS( 8, 16 )
QX_SATD_MEMBERS( 8, 8 )
QX_SATD_MEMBERS( 8, 4 )
QX_SATD_MEMBERS( 4, 8 )
QX_SATD_MEMBERS( 4, 4 )
QX_HADAMARD_AC_MEMBERS
