/* Plane-level routines: copies, half-pixel planes, low-resolution planes,
 * integral images and the macroblock-tree propagation arithmetic. */
#include "common/mc.h"

#include <string.h>

void qenc_plane_copy( pixel *dst, int i_dst_stride, const pixel *src, int i_src_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, src += i_src_stride )
        memcpy( dst, src, i_width );
}

void qenc_plane_copy_interleave( pixel *dst, int i_dst_stride, const pixel *srcu, int i_srcu_stride,
                                 const pixel *srcv, int i_srcv_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dst += i_dst_stride, srcu += i_srcu_stride, srcv += i_srcv_stride )
        for( int x = 0; x < i_width; x++ )
        {
            dst[2*x]   = srcu[x];
            dst[2*x+1] = srcv[x];
        }
}

void qenc_plane_copy_deinterleave( pixel *dstu, int i_dstu_stride, pixel *dstv, int i_dstv_stride,
                                   const pixel *src, int i_src_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++, dstu += i_dstu_stride, dstv += i_dstv_stride, src += i_src_stride )
        for( int x = 0; x < i_width; x++ )
        {
            dstu[x] = src[2*x];
            dstv[x] = src[2*x+1];
        }
}

namespace {

/* The H.264 six-tap half-sample filter (1, -5, 20, 20, -5, 1). */
inline int tapfilter( const pixel *p, int d )
{
    return p[-2*d] + p[3*d] - 5 * ( p[-d] + p[2*d] ) + 20 * ( p[0] + p[d] );
}

inline int tapfilter16( const int16_t *p )
{
    return p[-2] + p[3] - 5 * ( p[-1] + p[2] ) + 20 * ( p[0] + p[1] );
}

} // namespace

/* The unrounded vertical values of a row go to buf, from which the centre
 * plane is filtered horizontally, so nothing is filtered vertically twice
 * (H.264 clause 8.4.2.2.1: j from the intermediate values). */
void qenc_hpel_filter( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int i_stride,
                       int i_width, int i_height, int16_t *buf )
{
    for( int y = 0; y < i_height; y++ )
    {
        for( int x = -2; x < i_width + 3; x++ )
        {
            int v = tapfilter( src + x, i_stride );
            dstv[x] = qenc_clip_pixel( ( v + 16 ) >> 5 );
            buf[x+2] = (int16_t)v;
        }
        for( int x = 0; x < i_width; x++ )
            dstc[x] = qenc_clip_pixel( ( tapfilter16( buf + x + 2 ) + 512 ) >> 10 );
        for( int x = 0; x < i_width; x++ )
            dsth[x] = qenc_clip_pixel( ( tapfilter( src + x, 1 ) + 16 ) >> 5 );
        dsth += i_stride;
        dstv += i_stride;
        dstc += i_stride;
        src += i_stride;
    }
}

void qenc_prefetch_fenc_null( const pixel *, int, const pixel *, int, int ) {}
void qenc_prefetch_ref_null( const pixel *, int, int ) {}

void qenc_memzero_aligned( void *dst, size_t n )
{
    memset( dst, 0, n );
}

/* Integral rows are column-cumulative sums of horizontal windows, modulo 2^16;
 * sum[-stride] is the row above. */
void qenc_integral_init4h( uint16_t *sum, const pixel *pix, int i_stride )
{
    int v = pix[0] + pix[1] + pix[2] + pix[3];
    for( int x = 0; x < i_stride - 4; x++ )
    {
        sum[x] = (uint16_t)( v + sum[x - i_stride] );
        v += pix[x+4] - pix[x];
    }
}

void qenc_integral_init8h( uint16_t *sum, const pixel *pix, int i_stride )
{
    int v = pix[0] + pix[1] + pix[2] + pix[3] + pix[4] + pix[5] + pix[6] + pix[7];
    for( int x = 0; x < i_stride - 8; x++ )
    {
        sum[x] = (uint16_t)( v + sum[x - i_stride] );
        v += pix[x+8] - pix[x];
    }
}

void qenc_integral_init4v( uint16_t *sum8, uint16_t *sum4, int i_stride )
{
    for( int x = 0; x < i_stride - 8; x++ )
        sum4[x] = (uint16_t)( sum8[x + 4*i_stride] - sum8[x] );
    for( int x = 0; x < i_stride - 8; x++ )
        sum8[x] = (uint16_t)( sum8[x + 8*i_stride] + sum8[x + 8*i_stride + 4] - sum8[x] - sum8[x + 4] );
}

void qenc_integral_init8v( uint16_t *sum8, int i_stride )
{
    for( int x = 0; x < i_stride - 8; x++ )
        sum8[x] = (uint16_t)( sum8[x + 8*i_stride] - sum8[x] );
}

/* Each output is the rounded average of two rounded pair averages, not the
 * rounded mean of four. */
void qenc_frame_init_lowres_core( const pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc,
                                  int i_src_stride, int i_dst_stride, int i_width, int i_height )
{
    for( int y = 0; y < i_height; y++ )
    {
        const pixel *src1 = src0 + i_src_stride;
        const pixel *src2 = src1 + i_src_stride;
        for( int x = 0; x < i_width; x++ )
        {
#define FILTER( a, b, c, d ) ( ( ( ( (a) + (b) + 1 ) >> 1 ) + ( ( (c) + (d) + 1 ) >> 1 ) + 1 ) >> 1 )
            dst0[x] = (pixel)FILTER( src0[2*x],   src1[2*x],   src0[2*x+1], src1[2*x+1] );
            dsth[x] = (pixel)FILTER( src0[2*x+1], src1[2*x+1], src0[2*x+2], src1[2*x+2] );
            dstv[x] = (pixel)FILTER( src1[2*x],   src2[2*x],   src1[2*x+1], src2[2*x+1] );
            dstc[x] = (pixel)FILTER( src1[2*x+1], src2[2*x+1], src1[2*x+2], src2[2*x+2] );
#undef FILTER
        }
        src0 += 2 * i_src_stride;
        dst0 += i_dst_stride;
        dsth += i_dst_stride;
        dstv += i_dst_stride;
        dstc += i_dst_stride;
    }
}

void qenc_lowres_extend_source( pixel *plane, int i_stride, int i_width, int i_lines )
{
    for( int y = 0; y < i_lines; y++ )
        plane[y * i_stride + i_width] = plane[y * i_stride + i_width - 1];
    memcpy( plane + i_lines * i_stride, plane + ( i_lines - 1 ) * i_stride, i_width + 1 );
}

/* The product of the intra cost and the inverse quantiser scale can exceed
 * int, so it is taken unsigned, and a share beyond int saturates.  A block without intra cost propagates
 * nothing (its share amount * (intra - inter) / intra has no value). */
void qenc_mbtree_propagate_cost( int32_t *dst, const uint16_t *propagate_in, const uint16_t *intra_costs,
                                 const uint16_t *inter_costs, const uint16_t *inv_qscales,
                                 const float *fps_factor, int i_count )
{
    float fps = *fps_factor * ( 1.0f / 256.0f );
    for( int i = 0; i < i_count; i++ )
    {
        int intra_cost = intra_costs[i];
        if( !intra_cost )
        {
            dst[i] = 0;
            continue;
        }
        float propagate_amount = (float)( (uint32_t)intra_cost * inv_qscales[i] ) * fps + (float)propagate_in[i];
        float propagate_num = (float)( intra_cost - ( inter_costs[i] & 0x3fff ) );
        float propagate_denom = (float)intra_cost;
        float v = propagate_amount * propagate_num / propagate_denom + 0.5f;
        /* Extreme costs give a share beyond int: it saturates. */
        dst[i] = v < 2147483648.0f ? (int32_t)v : INT32_MAX;
    }
}
