/* The control flow of the vector luma prediction drivers: the portable
 * plane choice, with the work delegated to width tables indexed by
 * width / 4 (entry 0, width 2, is not supported). */
#ifndef QENC_COMMON_X86_MC_LUMA_H
#define QENC_COMMON_X86_MC_LUMA_H

#include "common/x86/mc.h"

namespace {

// Entries are found by width >> 2, so 4 gives 1 and 20 gives 5. The drivers do not test for null
// entries; the caller's width must have one.
struct luma_tables_t
{
    qenc_pixel_avg2_t avg2[6];   /* two-source averages of widths 4, 8, 12, 16, 20 */
    qenc_mc_copy_t copy[6];      /* copies of widths 4, 8, 16 (mc_luma only) */
};

inline void luma_driver( const luma_tables_t &t, pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride,
                         int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    // The index runs from 0 to 15, with the vertical fraction in the high two bits. The shifts
    // round down, so mvx = -1 gives column -1 and fraction 3.
    int qpel_idx = ( ( mvy & 3 ) << 2 ) + ( mvx & 3 );
    int offset = ( mvy >> 2 ) * i_src_stride + ( mvx >> 2 );
    // At vertical fraction 3 the nearer sample lies in the row below, hence the extra stride.
    pixel *src1 = src[qenc_hpel_ref0[qpel_idx]] + offset + ( ( mvy & 3 ) == 3 ) * i_src_stride;
    // Bits 0 and 2 are set for odd fractions: those quarter positions need the average of two
    // planes, while the others exist in one plane already.
    if( qpel_idx & 5 )
    {
        pixel *src2 = src[qenc_hpel_ref1[qpel_idx]] + offset + ( ( mvx & 3 ) == 3 );
        t.avg2[i_width >> 2]( dst, i_dst_stride, src1, i_src_stride, src2, i_height );
        // Weighting comes after the average and works in place on dst.
        if( w->weightfn )
            w->weightfn[i_width >> 2]( dst, i_dst_stride, dst, i_dst_stride, w, i_height );
    }
    else if( w->weightfn )
        w->weightfn[i_width >> 2]( dst, i_dst_stride, src1, i_src_stride, w, i_height );
    else
        t.copy[i_width >> 2]( dst, i_dst_stride, src1, i_src_stride, i_height );
}

inline pixel *get_ref_driver( const luma_tables_t &t, pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride,
                              int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    int qpel_idx = ( ( mvy & 3 ) << 2 ) + ( mvx & 3 );
    int offset = ( mvy >> 2 ) * i_src_stride + ( mvx >> 2 );
    pixel *src1 = src[qenc_hpel_ref0[qpel_idx]] + offset + ( ( mvy & 3 ) == 3 ) * i_src_stride;
    if( qpel_idx & 5 )
    {
        pixel *src2 = src[qenc_hpel_ref1[qpel_idx]] + offset + ( ( mvx & 3 ) == 3 );
        t.avg2[i_width >> 2]( dst, *i_dst_stride, src1, i_src_stride, src2, i_height );
        if( w->weightfn )
            w->weightfn[i_width >> 2]( dst, *i_dst_stride, dst, *i_dst_stride, w, i_height );
        return dst;
    }
    // With no average to make, weighting reads the plane directly and dst keeps the caller's
    // stride.
    if( w->weightfn )
    {
        w->weightfn[i_width >> 2]( dst, *i_dst_stride, src1, i_src_stride, w, i_height );
        return dst;
    }
    *i_dst_stride = i_src_stride;
    // No pixels are copied here: the caller gets a pointer into the reference plane, with the
    // stride changed to match, and must not write through it as if it were dst.
    return src1;
}

} // namespace

#endif
