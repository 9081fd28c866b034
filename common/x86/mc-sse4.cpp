/* SSE4.1 members of the motion-compensation table: the horizontal integral
 * steps by multiple sums of absolute differences against zero. */
#include "common/x86/mc-integral.h"

void qenc_integral_init4h_sse4( uint16_t *sum, const pixel *pix, int i_stride )
{
    integral_h<4>( sum, pix, i_stride );
}

void qenc_integral_init8h_sse4( uint16_t *sum, const pixel *pix, int i_stride )
{
    integral_h<8>( sum, pix, i_stride );
}
