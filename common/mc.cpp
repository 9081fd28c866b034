/*
 * Portable prediction, averaging, weighting, copying and chroma packing routines, and the set-up
 * of the function table through which they are reached. qenc_mc_init clears the table, fills it
 * with portable routines and then, in SIMD builds, lets mc_init_x86 replace entries stage by stage
 * according to the cpu flags, so the last assignment to a slot wins. Luma prediction splits a
 * quarter-sample vector into a whole-sample offset and an index into two plane tables, averages
 * two planes where the index asks for it, and applies explicit weights last. Chroma is
 * interpolated directly from the interleaved reference plane. The routines keep no state of their
 * own; the table must be initialised before anything calls through it.
 */
#include "common/mc.h"

#include <string.h>

#include "common/cpu.h"
#if QENC_HAVE_SIMD
#include "common/x86/mc.h"
#endif

// First plane for each of the 16 quarter positions, indexed by 4 * (mvy & 3) + (mvx & 3). Index 0
// is the whole-sample plane 0; indices 2, 8 and 10 pick the half-sample planes 1, 2 and 3, which
// then serve alone.
const uint8_t qenc_hpel_ref0[16] = { 0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1 };
// Second plane to average with the first. It is read by the luma routines here when the index has
// an odd part, so the entries at 0, 2, 8 and 10 have no effect on them. At index 5 the pair is
// planes 1 and 2; at index 6 it is planes 1 and 3.
const uint8_t qenc_hpel_ref1[16] = { 0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2 };

namespace {

// Rounded average of two reference planes, with ties going up: 1 and 2 give 2. One source stride
// is enough because the planes of a reference share it.
void avg2( pixel *dst, int i_dst_stride, const pixel *src1, const pixel *src2, int i_src_stride,
           int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src1 += i_src_stride, src2 += i_src_stride )
        for( int x = 0; x < i_width; x++ )
            dst[x] = (pixel)( ( src1[x] + src2[x] + 1 ) >> 1 );
}

// Rows go through memcpy, so source and destination rows must not overlap, and the width is a byte
// count as well as a pixel count.
void copy_wxh( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        memcpy( dst, src, i_width );
}

// The block size is a template argument, so each exported size below gets its own loops with
// constant bounds. i_weight is the share of src1 in 64ths and src2 gets the remainder, so swapping
// the sources also means passing 64 - i_weight.
template<int W, int H>
void avg_wxh( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride,
              const pixel *src2, int i_src2_stride, int i_weight )
{
    for( int y = 0; y < H; y++, dst += i_dst_stride, src1 += i_src1_stride, src2 += i_src2_stride )
        for( int x = 0; x < W; x++ )
        {
            // At 32 the general formula reduces to the plain rounded average, which cannot leave
            // the pixel range. Other weights may lie outside 0 to 64 and then need the clip:
            // weight 80 with pixels 255 and 0 gives (20400 + 32) >> 6 = 319, stored as 255.
            if( i_weight == 32 )
                dst[x] = (pixel)( ( src1[x] + src2[x] + 1 ) >> 1 );
            else
                dst[x] = qenc_clip_pixel( ( src1[x] * i_weight + src2[x] * ( 64 - i_weight ) + 32 ) >> 6 );
        }
}

} // namespace

// Each output depends on the input pixel at the same position alone, so dst and src may be the
// same block with the same stride. The luma routines rely on this to weight an averaged prediction
// in place.
void qenc_mc_weight_wxh( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride,
                         const qenc_weight_t *w, int i_width, int i_height )
{
    int i_denom = w->i_denom, i_scale = w->i_scale, i_offset = w->i_offset;
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        for( int x = 0; x < i_width; x++ )
        {
            // The rounding term needs a denominator of at least 1, as a shift by i_denom - 1 would
            // otherwise be negative. The offset is added after the shift and is therefore in pixel
            // units: pixel 100 with scale 48, denominator 5 and offset 2 gives (4800 + 16) >> 5 =
            // 150, then 152.
            if( i_denom >= 1 )
                dst[x] = qenc_clip_pixel( ( ( src[x] * i_scale + ( 1 << ( i_denom - 1 ) ) ) >> i_denom ) + i_offset );
            else
                dst[x] = qenc_clip_pixel( src[x] * i_scale + i_offset );
        }
}

// The fixed-width forms below exist to give every width the same signature, without a width
// argument, so that they can sit in one table.
void qenc_mc_weight_w2( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 2, i_height );
}
void qenc_mc_weight_w4( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 4, i_height );
}
void qenc_mc_weight_w8( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 8, i_height );
}
void qenc_mc_weight_w12( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 12, i_height );
}
void qenc_mc_weight_w16( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 16, i_height );
}
void qenc_mc_weight_w20( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, const qenc_weight_t *w, int i_height )
{
    qenc_mc_weight_wxh( dst, i_dst_stride, src, i_src_stride, w, 20, i_height );
}

// Slots follow ascending width, and the index is the slot number rather than the width: width 12
// is slot 3 and width 20 is slot 5. The order must stay in step with QENC_WEIGHT_WIDTHS and with
// whoever indexes the table.
const qenc_weight_fn_t qenc_mc_weight_table[QENC_WEIGHT_WIDTHS] =
{
    qenc_mc_weight_w2, qenc_mc_weight_w4, qenc_mc_weight_w8, qenc_mc_weight_w12, qenc_mc_weight_w16, qenc_mc_weight_w20,
};

/* Only the portable table is ever installed beside this form, so the record
 * gets it directly; the caches belong to the vector forms. */
void qenc_weight_cache( qenc_t *h, qenc_weight_t *w )
{
    (void)h;
    // A non-null weightfn is also the test by which qenc_mc_luma and qenc_get_ref decide to
    // weight, so this assignment switches weighting on for the record. Scale, denominator and
    // offset are read from the record itself at prediction time.
    w->weightfn = qenc_mc_weight_table;
}

// Writes the prediction to dst for every vector, even where a plane could be used as it stands;
// qenc_get_ref is the variant that avoids that copy.
void qenc_mc_luma( pixel *dst, int i_dst_stride, pixel *src[4], int i_src_stride,
                   int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    // The low two bits are the quarter position and the rest is the whole-sample move, which also
    // holds for negative vectors. With mvx = 5 and mvy = -3 the fractions are 1 and 1, so the
    // index is 5, and the offset is one row up and one column right.
    int qpel_idx = ( ( mvy & 3 ) << 2 ) + ( mvx & 3 );
    int offset = ( mvy >> 2 ) * i_src_stride + ( mvx >> 2 );
    // The first plane holds samples on whole rows whenever mvy & 3 is 3, and at three quarters the
    // nearer whole row is the next one down, hence the extra stride.
    const pixel *src1 = src[qenc_hpel_ref0[qpel_idx]] + offset + ( ( mvy & 3 ) == 3 ) * i_src_stride;
    if( qpel_idx & 5 ) /* an odd quarter position in x or in y: two planes */
    {
        // The same correction in x: at a fraction of 3 the second plane is one whose samples lie
        // on whole columns, and the nearer column is the next one to the right.
        const pixel *src2 = src[qenc_hpel_ref1[qpel_idx]] + offset + ( ( mvx & 3 ) == 3 );
        avg2( dst, i_dst_stride, src1, src2, i_src_stride, i_width, i_height );
        // Weights apply to the finished, already rounded average, not to the two planes
        // separately; doing it in the other order would change the rounding and the clipping.
        if( w->weightfn )
            qenc_mc_weight_wxh( dst, i_dst_stride, dst, i_dst_stride, w, i_width, i_height );
    }
    else if( w->weightfn )
        qenc_mc_weight_wxh( dst, i_dst_stride, src1, i_src_stride, w, i_width, i_height );
    else
        copy_wxh( dst, i_dst_stride, src1, i_src_stride, i_width, i_height );
}

/* Full- and half-pixel positions without weighting need no copy: the plane
 * itself is the prediction. */
pixel *qenc_get_ref( pixel *dst, int *i_dst_stride, pixel *src[4], int i_src_stride,
                     int mvx, int mvy, int i_width, int i_height, const qenc_weight_t *w )
{
    // Plane choice and offsets must match qenc_mc_luma exactly, so that both give the same pixels
    // for the same vector.
    int qpel_idx = ( ( mvy & 3 ) << 2 ) + ( mvx & 3 );
    int offset = ( mvy >> 2 ) * i_src_stride + ( mvx >> 2 );
    // Not const, unlike in qenc_mc_luma, because this pointer may be handed back to the caller.
    pixel *src1 = src[qenc_hpel_ref0[qpel_idx]] + offset + ( ( mvy & 3 ) == 3 ) * i_src_stride;
    if( qpel_idx & 5 )
    {
        const pixel *src2 = src[qenc_hpel_ref1[qpel_idx]] + offset + ( ( mvx & 3 ) == 3 );
        avg2( dst, *i_dst_stride, src1, src2, i_src_stride, i_width, i_height );
        if( w->weightfn )
            qenc_mc_weight_wxh( dst, *i_dst_stride, dst, *i_dst_stride, w, i_width, i_height );
        // Here the result is in the caller's buffer, so the stride passed in is still right and
        // stays unchanged.
        return dst;
    }
    // A single plane still has to be written out when it is weighted, since the reference itself
    // must not be modified.
    if( w->weightfn )
    {
        qenc_mc_weight_wxh( dst, *i_dst_stride, src1, i_src_stride, w, i_width, i_height );
        return dst;
    }
    *i_dst_stride = i_src_stride;
    // The result points into the reference plane and dst has not been touched. The caller has to
    // read through the returned pointer with the updated stride, must not write through it, and
    // can use it no longer than the plane stays valid.
    return src1;
}

/* Bilinear eighth-sample chroma (H.264 clause 8.4.2.2.2) on an interleaved
 * plane; the row below is read even when dy is 0. */
void qenc_mc_chroma( pixel *dstu, pixel *dstv, int i_dst_stride, const pixel *src, int i_src_stride,
                     int mvx, int mvy, int i_width, int i_height )
{
    // Vectors are in eighths of a chroma sample: the low three bits give the blend and the rest
    // the whole-sample move.
    int dx = mvx & 7, dy = mvy & 7;
    // The four weights always add up to 64, so the rounded sum shifted by 6 stays within the pixel
    // range and needs no clip. For dx = 2 and dy = 4 they are 24, 8, 24 and 8.
    int cA = ( 8 - dx ) * ( 8 - dy );
    int cB = dx * ( 8 - dy );
    int cC = ( 8 - dx ) * dy;
    int cD = dx * dy;
    // A horizontal step is doubled because each chroma position takes two neighbouring pixels, one
    // for each component.
    src += ( mvy >> 3 ) * i_src_stride + ( mvx >> 3 ) * 2;
    const pixel *srcp = src + i_src_stride;
    for( int y = 0; y < i_height; y++ )
    {
        // Each row reads one pair beyond the block width, even when dx is 0: a width of 4 touches
        // five pairs. Together with the row below, the reference must be readable for i_width + 1
        // pairs by i_height + 1 rows.
        for( int x = 0; x < i_width; x++ )
        {
            dstu[x] = (pixel)( ( cA * src[2*x]   + cB * src[2*x+2] + cC * srcp[2*x]   + cD * srcp[2*x+2] + 32 ) >> 6 );
            dstv[x] = (pixel)( ( cA * src[2*x+1] + cB * src[2*x+3] + cC * srcp[2*x+1] + cD * srcp[2*x+3] + 32 ) >> 6 );
        }
        dstu += i_dst_stride;
        dstv += i_dst_stride;
        // The lower row of this pass is the upper row of the next one, so the two pointers just
        // move down together.
        src = srcp;
        srcp += i_src_stride;
    }
}

// The wrappers from here to 2x2 turn template instances into plain functions for the avg slots.
// Names give width before height, and i_weight belongs to src1 in each of them.
void qenc_pixel_avg_16x16( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_16x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<16, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_8x16( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 16>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_8x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_8x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<8, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_4x8( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 8>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_4x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_4x2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<4, 2>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_2x4( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<2, 4>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}
void qenc_pixel_avg_2x2( pixel *dst, int i_dst_stride, const pixel *src1, int i_src1_stride, const pixel *src2, int i_src2_stride, int i_weight )
{
    avg_wxh<2, 2>( dst, i_dst_stride, src1, i_src1_stride, src2, i_src2_stride, i_weight );
}

// Width is fixed and height is left to the caller, so a block copy from the table must still be
// given its number of rows.
void qenc_mc_copy_w16( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_wxh( dst, i_dst_stride, src, i_src_stride, 16, i_height );
}
void qenc_mc_copy_w8( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_wxh( dst, i_dst_stride, src, i_src_stride, 8, i_height );
}
void qenc_mc_copy_w4( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_height )
{
    copy_wxh( dst, i_dst_stride, src, i_src_stride, 4, i_height );
}

// Both sources are walked with QENC_FDEC_STRIDE, so they must lie in a buffer of that layout; only
// the destination stride is free. Each of the eight rows writes 16 pixels, alternating between the
// components.
void qenc_store_interleave_8x8x2( pixel *dst, int i_dst_stride, const pixel *srcu, const pixel *srcv )
{
    for( int y = 0; y < 8; y++, dst += i_dst_stride, srcu += QENC_FDEC_STRIDE, srcv += QENC_FDEC_STRIDE )
        for( int x = 0; x < 8; x++ )
        {
            dst[2*x]   = srcu[x];
            dst[2*x+1] = srcv[x];
        }
}

// The components end up side by side in one buffer, the first in columns 0 to 7 and the second in
// columns 8 to 15 of the same rows.
void qenc_load_deinterleave_8x8x2_fenc( pixel *dst, const pixel *src, int i_src_stride )
{
    for( int y = 0; y < 8; y++, dst += QENC_FENC_STRIDE, src += i_src_stride )
        for( int x = 0; x < 8; x++ )
        {
            dst[x]     = src[2*x];
            dst[x + 8] = src[2*x+1];
        }
}

// Differs from the fenc form in the destination stride and in placing the second component 16
// columns along, so columns 8 to 15 are left as they were. The two forms are not interchangeable.
void qenc_load_deinterleave_8x8x2_fdec( pixel *dst, const pixel *src, int i_src_stride )
{
    for( int y = 0; y < 8; y++, dst += QENC_FDEC_STRIDE, src += i_src_stride )
        for( int x = 0; x < 8; x++ )
        {
            dst[x]      = src[2*x];
            dst[x + 16] = src[2*x+1];
        }
}

namespace {

#if QENC_HAVE_SIMD
/* Stages return where the next flag is missing: no processor has a later
 * one without it, and SSE2 flagged slow ends the vector stages there. */
void mc_init_x86( uint32_t cpu, qenc_mc_functions_t *pf )
{
    (void)pf;
    // With no flags set, the function returns here and the portable table stands complete. Each
    // later stage changes just the slots it names, and the rest keep what an earlier stage gave
    // them.
    if( !(cpu&QENC_CPU_MMX) )
        return;
    pf->copy[QENC_PIXEL_16x16] = qenc_mc_copy_w16_mmx;
    // No later stage reassigns this slot, whereas the 16x16 entry of copy moves on to another
    // routine under SSE2.
    pf->copy_16x16_unaligned = qenc_mc_copy_w16_mmx;
    pf->copy[QENC_PIXEL_8x8] = qenc_mc_copy_w8_mmx;
    pf->copy[QENC_PIXEL_4x4] = qenc_mc_copy_w4_mmx;
    /* memcpy_aligned and memzero_aligned keep the portable routines: the
     * MMX and SSE2 members timed slower than them in every run of the
     * Release pellix_bench (buffer copy 15.6-22.9 ns against 9.8-15.6,
     * buffer clear 18.2-18.8 against 8.5-11.7); so does integral_init4v,
     * whose MMX, SSE2 and SSSE3 members all timed slower than the portable
     * loop (SSE2 42-49 ns, SSSE3 50-54, portable 32-52). */
    pf->load_deinterleave_8x8x2_fenc = qenc_load_deinterleave_8x8x2_fenc_mmx;
    pf->load_deinterleave_8x8x2_fdec = qenc_load_deinterleave_8x8x2_fdec_mmx;
    pf->plane_copy_deinterleave = qenc_plane_copy_deinterleave_mmx;
    pf->integral_init8v = qenc_integral_init8v_mmx;

    if( !(cpu&QENC_CPU_MMX2) )
        return;
    pf->store_interleave_8x8x2 = qenc_store_interleave_8x8x2_mmx2;
    /* avg 2x4 and 2x2 stay portable on every processor */
    pf->avg[QENC_PIXEL_16x16] = qenc_pixel_avg_16x16_mmx2;
    pf->avg[QENC_PIXEL_16x8]  = qenc_pixel_avg_16x8_mmx2;
    pf->avg[QENC_PIXEL_8x16]  = qenc_pixel_avg_8x16_mmx2;
    pf->avg[QENC_PIXEL_8x8]   = qenc_pixel_avg_8x8_mmx2;
    pf->avg[QENC_PIXEL_8x4]   = qenc_pixel_avg_8x4_mmx2;
    pf->avg[QENC_PIXEL_4x8]   = qenc_pixel_avg_4x8_mmx2;
    pf->avg[QENC_PIXEL_4x4]   = qenc_pixel_avg_4x4_mmx2;
    pf->avg[QENC_PIXEL_4x2]   = qenc_pixel_avg_4x2_mmx2;
    pf->mc_luma = qenc_mc_luma_mmx2;
    pf->get_ref = qenc_get_ref_mmx2;
    pf->mc_chroma = qenc_mc_chroma_mmx2;
    /* weighting tables and the cache form change together */
    pf->weight = qenc_mc_weight_wtab_mmx2;
    pf->offsetadd = qenc_mc_offsetadd_wtab_mmx2;
    pf->offsetsub = qenc_mc_offsetsub_wtab_mmx2;
    // This form stores the plain scale and a rounding term that already includes the shifted
    // offset. With scale 48, denominator 5 and offset 2 it holds 48 and 16 + 64 = 80, and the
    // weight table in use must expect exactly that.
    pf->weight_cache = qenc_weight_cache_mmx2;
    pf->plane_copy = qenc_plane_copy_mmx2;
    pf->plane_copy_interleave = qenc_plane_copy_interleave_mmx2;
    pf->hpel_filter = qenc_hpel_filter_mmx2;
    pf->frame_init_lowres_core = qenc_frame_init_lowres_core_mmx2;
    pf->prefetch_fenc = qenc_prefetch_fenc_mmx2;
    pf->prefetch_ref = qenc_prefetch_ref_mmx2;
    // The line-size flags are treated as alternatives, with 32 tested first, so it would win if
    // both were set.
    if( cpu&QENC_CPU_CACHE32 )
    {
        pf->mc_luma = qenc_mc_luma_cache32_mmx2;
        pf->get_ref = qenc_get_ref_cache32_mmx2;
    }
    else if( cpu&QENC_CPU_CACHE64 )
    {
        pf->mc_luma = qenc_mc_luma_cache64_mmx2;
        pf->get_ref = qenc_get_ref_cache64_mmx2;
    }
    // The low-resolution core has one split form, used for both line sizes.
    if( cpu&(QENC_CPU_CACHE32|QENC_CPU_CACHE64) )
    {
        pf->frame_init_lowres_core = qenc_frame_init_lowres_core_cache32_mmx2;
    }

    if( !(cpu&QENC_CPU_SSE2) )
        return;
    pf->integral_init8v = qenc_integral_init8v_sse2;
    /* MMXEXT vertical and centre kernels, SSE2 horizontal kernel */
    pf->hpel_filter = qenc_hpel_filter_sse2_amd;
    // This slot, integral_init8v and the hpel filter above are set before the slow-SSE2 exit, so
    // those processors keep all three along with their MMX2 routines.
    pf->mbtree_propagate_cost = qenc_mbtree_propagate_cost_sse2;

    if( cpu&QENC_CPU_SSE2SLOW )
        return;
    // The cache builder stays the MMX2 one, so this table has to read the same cache layout as the
    // table it replaces.
    pf->weight = qenc_mc_weight_wtab_sse2;
    // Skipping these is harmless to the weight caches: a pure offset is stored as its absolute
    // value in every byte, whichever offset tables are installed.
    if( !(cpu&QENC_CPU_SLOWATOM) )
    {
        pf->offsetadd = qenc_mc_offsetadd_wtab_sse2;
        pf->offsetsub = qenc_mc_offsetsub_wtab_sse2;
    }
    // Only this slot changes; a caller whose blocks may be unaligned has to go through
    // copy_16x16_unaligned.
    pf->copy[QENC_PIXEL_16x16] = qenc_mc_copy_w16_aligned_sse2;
    pf->avg[QENC_PIXEL_16x16] = qenc_pixel_avg_16x16_sse2;
    pf->avg[QENC_PIXEL_16x8]  = qenc_pixel_avg_16x8_sse2;
    pf->avg[QENC_PIXEL_8x16]  = qenc_pixel_avg_8x16_sse2;
    pf->avg[QENC_PIXEL_8x8]   = qenc_pixel_avg_8x8_sse2;
    pf->avg[QENC_PIXEL_8x4]   = qenc_pixel_avg_8x4_sse2;
    // Every later assignment of mc_chroma repeats this test, so a processor with the flag keeps
    // the MMX2 chroma routine through to the end. A new chroma version needs the same guard.
    if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        pf->mc_chroma = qenc_mc_chroma_sse2;
    pf->hpel_filter = ( cpu&QENC_CPU_SSEMISALIGN ) ? qenc_hpel_filter_sse2_misalign : qenc_hpel_filter_sse2;
    pf->frame_init_lowres_core = qenc_frame_init_lowres_core_sse2;

    // Without this flag the MMX2 luma and interleaving routines remain, including any cache-line
    // variants, but the SSSE3 stage below is still reached.
    if( cpu&QENC_CPU_SSE2FAST )
    {
        pf->store_interleave_8x8x2 = qenc_store_interleave_8x8x2_sse2;
        pf->load_deinterleave_8x8x2_fenc = qenc_load_deinterleave_8x8x2_fenc_sse2;
        pf->load_deinterleave_8x8x2_fdec = qenc_load_deinterleave_8x8x2_fdec_sse2;
        pf->mc_luma = qenc_mc_luma_sse2;
        pf->get_ref = qenc_get_ref_sse2;
        if( cpu&QENC_CPU_CACHE64 )
        {
            pf->mc_luma = qenc_mc_luma_cache64_sse2;
            pf->get_ref = qenc_get_ref_cache64_sse2;
        }
        // Placed after the cache-line choice so that it overrides get_ref; mc_luma keeps the
        // version selected just above.
        if( cpu&QENC_CPU_SSEMISALIGN )
        {
            pf->get_ref = qenc_get_ref_sse2_misalign;
            if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
                pf->mc_chroma = qenc_mc_chroma_sse2_misalign;
        }
        pf->plane_copy_deinterleave = qenc_plane_copy_deinterleave_sse2;
        pf->plane_copy_interleave = qenc_plane_copy_interleave_sse2;
    }

    if( !(cpu&QENC_CPU_SSSE3) )
        return;
    pf->avg[QENC_PIXEL_16x16] = qenc_pixel_avg_16x16_ssse3;
    pf->avg[QENC_PIXEL_16x8]  = qenc_pixel_avg_16x8_ssse3;
    pf->avg[QENC_PIXEL_8x16]  = qenc_pixel_avg_8x16_ssse3;
    pf->avg[QENC_PIXEL_8x8]   = qenc_pixel_avg_8x8_ssse3;
    pf->avg[QENC_PIXEL_8x4]   = qenc_pixel_avg_8x4_ssse3;
    pf->avg[QENC_PIXEL_4x8]   = qenc_pixel_avg_4x8_ssse3;
    pf->avg[QENC_PIXEL_4x4]   = qenc_pixel_avg_4x4_ssse3;
    pf->avg[QENC_PIXEL_4x2]   = qenc_pixel_avg_4x2_ssse3;
    pf->load_deinterleave_8x8x2_fenc = qenc_load_deinterleave_8x8x2_fenc_ssse3;
    pf->load_deinterleave_8x8x2_fdec = qenc_load_deinterleave_8x8x2_fdec_ssse3;
    if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        pf->mc_chroma = qenc_mc_chroma_ssse3;
    // On other line sizes luma prediction and weighting keep their earlier routines. The weight
    // table and its cache builder therefore both sit inside this branch: replacing one without the
    // other would make the table misread the caches.
    if( cpu&QENC_CPU_CACHE64 )
    {
        if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
            pf->mc_chroma = qenc_mc_chroma_cache64_ssse3;
        pf->mc_luma = qenc_mc_luma_cache64_ssse3;
        pf->get_ref = qenc_get_ref_cache64_ssse3;
        /* the SSSE3 table reads the caches in the third form */
        pf->weight_cache = qenc_weight_cache_ssse3;
        // For scale 48, denominator 5 and offset 2 the builder set above stores 48 * 8 = 384 and
        // the bare offset 2, where the MMX2 form stores 48 and 80. The offset tables need no
        // change, as both builders store pure offsets alike.
        pf->weight = qenc_mc_weight_wtab_ssse3;
    }
    pf->plane_copy_deinterleave = qenc_plane_copy_deinterleave_ssse3;
    pf->hpel_filter = qenc_hpel_filter_ssse3;
    pf->frame_init_lowres_core = qenc_frame_init_lowres_core_ssse3;

    if( !(cpu&QENC_CPU_SSE4) )
        return;
    pf->integral_init4h = qenc_integral_init4h_sse4;
    pf->integral_init8h = qenc_integral_init8h_sse4;

    if( !(cpu&QENC_CPU_AVX) )
        return;
    // The 4-wide horizontal sums have no entry in this stage and stay with the SSE4 routine.
    pf->integral_init8h = qenc_integral_init8h_avx;
    pf->hpel_filter = qenc_hpel_filter_avx;
    pf->mbtree_propagate_cost = qenc_mbtree_propagate_cost_avx;
    if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
        pf->mc_chroma = qenc_mc_chroma_avx;
}
#endif

} // namespace

// Rewrites the whole table for the given flags, so anything a caller had placed in it beforehand
// is lost.
void qenc_mc_init( uint32_t cpu, qenc_mc_functions_t *pf )
{
    // Slots that get no routine below are left null instead of holding stray values.
    memset( pf, 0, sizeof(*pf) );
    pf->mc_luma = qenc_mc_luma;
    pf->get_ref = qenc_get_ref;
    pf->mc_chroma = qenc_mc_chroma;

    pf->avg[QENC_PIXEL_16x16] = qenc_pixel_avg_16x16;
    pf->avg[QENC_PIXEL_16x8]  = qenc_pixel_avg_16x8;
    pf->avg[QENC_PIXEL_8x16]  = qenc_pixel_avg_8x16;
    pf->avg[QENC_PIXEL_8x8]   = qenc_pixel_avg_8x8;
    pf->avg[QENC_PIXEL_8x4]   = qenc_pixel_avg_8x4;
    pf->avg[QENC_PIXEL_4x8]   = qenc_pixel_avg_4x8;
    pf->avg[QENC_PIXEL_4x4]   = qenc_pixel_avg_4x4;
    pf->avg[QENC_PIXEL_4x2]   = qenc_pixel_avg_4x2;
    pf->avg[QENC_PIXEL_2x4]   = qenc_pixel_avg_2x4;
    pf->avg[QENC_PIXEL_2x2]   = qenc_pixel_avg_2x2;

    /* copy 16x8, 8x16, 8x4 and 4x8 stay null: nothing calls them */
    pf->copy[QENC_PIXEL_16x16] = qenc_mc_copy_w16;
    pf->copy[QENC_PIXEL_8x8]   = qenc_mc_copy_w8;
    pf->copy[QENC_PIXEL_4x4]   = qenc_mc_copy_w4;
    // The portable copy has no alignment demands, so one routine can fill both 16x16 slots.
    pf->copy_16x16_unaligned = qenc_mc_copy_w16;

    pf->store_interleave_8x8x2 = qenc_store_interleave_8x8x2;
    pf->load_deinterleave_8x8x2_fenc = qenc_load_deinterleave_8x8x2_fenc;
    pf->load_deinterleave_8x8x2_fdec = qenc_load_deinterleave_8x8x2_fdec;

    pf->plane_copy = qenc_plane_copy;
    pf->plane_copy_interleave = qenc_plane_copy_interleave;
    pf->plane_copy_deinterleave = qenc_plane_copy_deinterleave;
    pf->hpel_filter = qenc_hpel_filter;

    // Empty functions rather than null pointers, so callers can prefetch without testing the slot
    // first.
    pf->prefetch_fenc = qenc_prefetch_fenc_null;
    pf->prefetch_ref  = qenc_prefetch_ref_null;
    pf->memcpy_aligned  = memcpy;
    pf->memzero_aligned = qenc_memzero_aligned;

    pf->integral_init4h = qenc_integral_init4h;
    pf->integral_init8h = qenc_integral_init8h;
    pf->integral_init4v = qenc_integral_init4v;
    pf->integral_init8v = qenc_integral_init8v;
    pf->frame_init_lowres_core = qenc_frame_init_lowres_core;

    /* a pure offset goes through the general formula too */
    pf->weight    = qenc_mc_weight_table;
    // With the scale equal to 1 << i_denom the multiplication and shift cancel out: pixel 100 with
    // scale 32 and denominator 5 gives (3200 + 16) >> 5 = 100, and only the signed offset remains.
    pf->offsetadd = qenc_mc_weight_table;
    pf->offsetsub = qenc_mc_weight_table;
    pf->weight_cache = qenc_weight_cache;

    pf->mbtree_propagate_cost = qenc_mbtree_propagate_cost;

#if QENC_HAVE_SIMD
    // Has to come last, since the portable assignments above would otherwise overwrite the vector
    // routines.
    mc_init_x86( cpu, pf );
#else
    (void)cpu;
#endif
}
