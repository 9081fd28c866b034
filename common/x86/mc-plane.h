/* The edges of the vector interleaving plane copy: the vector core copies
 * whole groups of 16 pixels, so a width that is not a multiple of 16 is
 * rounded up on every row but the one last in memory, which the portable
 * routine copies (it would reach past the planes' end). */
#ifndef QENC_COMMON_X86_MC_PLANE_H
#define QENC_COMMON_X86_MC_PLANE_H

#include <stdint.h>

#include "common/mc.h"

namespace {

typedef void (*plane_copy_interleave_core_t)( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                              const pixel *srcv, int i_srcv_stride, int i_width, int i_height );

template<plane_copy_interleave_core_t core>
inline void plane_copy_interleave_edges( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                         const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    if( !( i_width & 15 ) )
        core( dst, i_dst_stride, srcu, i_srcu_stride, srcv, i_srcv_stride, i_width, i_height );
    else if( i_width >= 16 && i_srcu_stride == i_srcv_stride )
    {
        int w16 = ( i_width + 15 ) & ~15;
        intptr_t last = i_height - 1;
        if( i_srcu_stride > 0 )
        {
            core( dst, i_dst_stride, srcu, i_srcu_stride, srcv, i_srcv_stride, w16, i_height - 1 );
            qenc_plane_copy_interleave( dst + last * i_dst_stride, i_dst_stride, srcu + last * i_srcu_stride, i_srcu_stride,
                                        srcv + last * i_srcv_stride, i_srcv_stride, i_width, 1 );
        }
        else
        {
            qenc_plane_copy_interleave( dst, i_dst_stride, srcu, i_srcu_stride, srcv, i_srcv_stride, i_width, 1 );
            core( dst + i_dst_stride, i_dst_stride, srcu + i_srcu_stride, i_srcu_stride,
                  srcv + i_srcv_stride, i_srcv_stride, w16, i_height - 1 );
        }
    }
    else
        qenc_plane_copy_interleave( dst, i_dst_stride, srcu, i_srcu_stride, srcv, i_srcv_stride, i_width, i_height );
}

} // namespace

#endif
