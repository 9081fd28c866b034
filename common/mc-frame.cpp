/* Frame-level builders on the motion-compensation table: the half-pixel
 * planes and integral images of a reconstructed frame, the half-resolution
 * planes of an input frame, the frame/field decision of a macroblock pair and
 * the cache forms of explicit weights that the vector weighting reads. */
#include "common/common.h"

#include <stdlib.h>
#include <string.h>

void qenc_frame_filter( qenc_t *h, qenc_frame_t *frame, int mb_y, int b_end )
{
    const int b_interlaced = h->param.b_interlaced;
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int lines = frame->i_lines[0];
    int16_t *buf = (int16_t *)h->scratch_buffer;

    /* interlaced coding finishes pairs of macroblock rows */
    if( b_interlaced && ( mb_y & 1 ) )
        return;

    int start = 16 * mb_y - 8;
    int end = b_end ? lines + 16 * b_interlaced + 8 : 16 * ( mb_y + b_interlaced ) + 8;

    /* The band spans 8 samples left and right of the picture. */
    if( !b_interlaced || h->mb.b_adaptive_mbaff )
    {
        intptr_t offs = (intptr_t)start * stride - 8;
        h->mc.hpel_filter( frame->filtered[1] + offs, frame->filtered[2] + offs, frame->filtered[3] + offs,
                           frame->plane[0] + offs, stride, width + 16, end - start, buf );
    }

    /* Each field is interpolated from its own rows only. */
    if( b_interlaced )
    {
        const int fstride = 2 * stride;
        const int fstart = 8 * mb_y - 8;
        const int fend = b_end ? lines / 2 + 8 : 8 * mb_y + 8;
        for( int i = 0; i < 2; i++ )
        {
            intptr_t offs = (intptr_t)fstart * fstride - 8 + i * stride;
            h->mc.hpel_filter( frame->filtered_fld[1] + offs, frame->filtered_fld[2] + offs, frame->filtered_fld[3] + offs,
                               frame->plane_fld[0] + offs, fstride, width + 16, fend - fstart, buf );
        }
    }

    /* Integral images for exhaustive search (progressive coding only).  Row
     * y - 7 is complete once row y has been summed, so the last band runs on
     * through the bottom padding. */
    if( frame->integral )
    {
        if( start < 0 )
        {
            memset( frame->integral - QENC_PADV * stride - QENC_PADH, 0, stride * sizeof(uint16_t) );
            start = -QENC_PADV;
        }
        if( b_end )
            end += QENC_PADV - 9;
        for( int y = start; y < end; y++ )
        {
            const pixel *pix = frame->plane[0] + (intptr_t)y * stride - QENC_PADH;
            uint16_t *sum8 = frame->integral + (intptr_t)( y + 1 ) * stride - QENC_PADH;
            if( h->frames.b_have_sub8x8_esa )
            {
                h->mc.integral_init4h( sum8, pix, stride );
                sum8 -= 8 * stride;
                if( y >= 8 - QENC_PADV )
                    h->mc.integral_init4v( sum8, sum8 + (intptr_t)stride * ( lines + 2 * QENC_PADV ), stride );
            }
            else
            {
                h->mc.integral_init8h( sum8, pix, stride );
                if( y >= 8 - QENC_PADV )
                    h->mc.integral_init8v( sum8 - 8 * stride, stride );
            }
        }
    }
}

void qenc_frame_init_lowres( qenc_t *h, qenc_frame_t *frame )
{
    pixel *src = frame->plane[0];
    const int i_stride = frame->i_stride[0];
    const int i_bframes = h->param.i_bframes;

    /* The core reads one column and one row past the picture: give it
     * copies of the last ones instead of whatever the border holds. */
    qenc_lowres_extend_source( src, i_stride, frame->i_width[0], frame->i_lines[0] );
    h->mc.frame_init_lowres_core( src, frame->lowres[0], frame->lowres[1], frame->lowres[2], frame->lowres[3],
                                  i_stride, frame->i_stride_lowres, frame->i_width_lowres, frame->i_lines_lowres );
    qenc_frame_expand_border_lowres( frame );

    /* Nothing is estimated yet. */
    memset( frame->i_cost_est, -1, sizeof(frame->i_cost_est) );
    for( int y = 0; y < i_bframes + 2; y++ )
        for( int x = 0; x < i_bframes + 2; x++ )
            frame->i_row_satds[y][x][0] = -1;
    for( int y = 0; y <= !!i_bframes; y++ )
        for( int x = 0; x <= i_bframes; x++ )
            frame->lowres_mvs[y][x][0][0] = 0x7FFF;
}

void qenc_weight_cache_mmx2( qenc_t *h, qenc_weight_t *w )
{
    if( w->i_scale == 1 << w->i_denom )
    {
        /* a pure offset: saturating byte addition or subtraction of |offset| */
        w->weightfn = w->i_offset < 0 ? h->mc.offsetsub : h->mc.offsetadd;
        memset( w->cache_mul, abs( w->i_offset ) & 0xff, sizeof(w->cache_mul) );
        return;
    }
    w->weightfn = h->mc.weight;
    int16_t round = (int16_t)( ( w->i_denom ? 1 << ( w->i_denom - 1 ) : 0 ) + ( w->i_offset * ( 1 << w->i_denom ) ) );
    for( int i = 0; i < 8; i++ )
    {
        w->cache_mul[i] = (int16_t)w->i_scale;
        w->cache_add[i] = round;
    }
}

void qenc_weight_cache_ssse3( qenc_t *h, qenc_weight_t *w )
{
    if( w->i_scale == 1 << w->i_denom )
    {
        w->weightfn = w->i_offset < 0 ? h->mc.offsetsub : h->mc.offsetadd;
        memset( w->cache_mul, abs( w->i_offset ) & 0xff, sizeof(w->cache_mul) );
        return;
    }
    w->weightfn = h->mc.weight;
    for( int i = 0; i < 8; i++ )
    {
        /* the rounding high multiply takes the weight scaled to 2^15 */
        w->cache_mul[i] = (int16_t)( w->i_scale * ( 1 << ( 8 - w->i_denom ) ) );
        w->cache_add[i] = (int16_t)w->i_offset;
    }
}
