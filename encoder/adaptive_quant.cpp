/* Adaptive quantisation.  Flat macroblocks show quantisation noise most, so
 * they get lower QPs than busy ones: the offset follows the log (mode 1) or
 * a root (mode 2, scaled by the frame's own average) of the macroblock's AC
 * energy. */
#include "encoder/adaptive_quant.h"

#include <math.h>

namespace {

struct aq_tables_t
{
    uint8_t exp2[64];      /* (2^(i/64) - 1) x 256, rounded */
    float   log2[128];     /* log2(1 + i/128) */
    float   log2_lz[32];   /* 31 - i */
};

const aq_tables_t &aq_tables()
{
    static const aq_tables_t t = []
    {
        aq_tables_t r;
        for( int i = 0; i < 64; i++ )
            r.exp2[i] = (uint8_t)lrint( ( exp2( i / 64.0 ) - 1 ) * 256 );
        for( int i = 0; i < 128; i++ )
            r.log2[i] = (float)log2( 1 + i / 128.0 );
        for( int i = 0; i < 32; i++ )
            r.log2_lz[i] = (float)( 31 - i );
        return r;
    }();
    return t;
}

/* Energy of one block from its sum and sum of squares (var routines give the
 * sum in the low word); the block's totals go to the plane when b_store. */
uint32_t ac_energy_var( uint64_t sum_ssd, int shift, qenc_frame_t *frame, int i, int b_store )
{
    uint32_t sum = (uint32_t)sum_ssd;
    uint32_t ssd = (uint32_t)( sum_ssd >> 32 );
    if( b_store )
    {
        frame->i_pixel_sum[i] += sum;
        frame->i_pixel_ssd[i] += ssd;
    }
    return ssd - (uint32_t)( ( (uint64_t)sum * sum ) >> shift );
}

/* Luma or chroma energy of a macroblock, in frame or field layout. */
uint32_t ac_energy_plane( qenc_t *h, int mb_x, int mb_y, qenc_frame_t *frame, int b_chroma, int b_field, int b_store )
{
    int height = b_chroma ? 8 : 16;
    int p = b_chroma;
    int stride = frame->i_stride[p];
    int offset = b_field ? 16 * mb_x + height * ( mb_y & ~1 ) * stride + ( mb_y & 1 ) * stride
                         : 16 * mb_x + height * mb_y * stride;
    stride <<= b_field;
    if( b_chroma )
    {
        ALIGNED_16( pixel pix[8 * QENC_FENC_STRIDE] );
        h->mc.load_deinterleave_8x8x2_fenc( pix, frame->plane[1] + offset, stride );
        return ac_energy_var( h->pixf.var[QENC_PIXEL_8x8]( pix, QENC_FENC_STRIDE ), 6, frame, 1, b_store )
             + ac_energy_var( h->pixf.var[QENC_PIXEL_8x8]( pix + QENC_FENC_STRIDE / 2, QENC_FENC_STRIDE ), 6, frame, 2, b_store );
    }
    return ac_energy_var( h->pixf.var[QENC_PIXEL_16x16]( frame->plane[0] + offset, stride ), 8, frame, 0, b_store );
}

uint32_t ac_energy_layout( qenc_t *h, int mb_x, int mb_y, qenc_frame_t *frame, int b_field, int b_store )
{
    return ac_energy_plane( h, mb_x, mb_y, frame, 0, b_field, b_store )
         + ac_energy_plane( h, mb_x, mb_y, frame, 1, b_field, b_store );
}

void aq_store( qenc_t *h, qenc_frame_t *frame, int mb_xy, float offset )
{
    frame->f_qp_offset[mb_xy] = offset;
    frame->f_qp_offset_aq[mb_xy] = offset;
    if( h->frames.b_have_lowres && frame->i_inv_qscale_factor )
        frame->i_inv_qscale_factor[mb_xy] = (uint16_t)qenc_exp2fix8( offset );
}

} // namespace

int qenc_exp2fix8( float x )
{
    /* The bounds are tested on the float, so that no offset (however large,
     * or NaN) overflows the conversion; truncation makes anything above -1
     * index 0. */
    float f = x * ( -64.f / 6.f ) + 512.5f;
    if( !( f > -1.f ) )
        return 0;
    if( f >= 1024.f )
        return 0xFFFF;
    int i = (int)f;
    return ( ( aq_tables().exp2[i & 63] + 256 ) << ( i >> 6 ) ) >> 8;
}

float qenc_log2( uint32_t v )
{
    const aq_tables_t &t = aq_tables();
    int lz = __builtin_clz( v );
    return t.log2_lz[lz] + t.log2[( ( v << lz ) >> 24 ) & 0x7F];
}

uint32_t qenc_ac_energy_mb( qenc_t *h, int mb_x, int mb_y, qenc_frame_t *frame )
{
    uint32_t energy;
    if( h->mb.b_adaptive_mbaff )
    {
        /* The pair may be coded either way: the lower energy decides, and
         * only the field pass counts into the plane totals. */
        uint32_t frame_energy = ac_energy_layout( h, mb_x, mb_y, frame, 0, 0 );
        uint32_t field_energy = ac_energy_layout( h, mb_x, mb_y, frame, 1, 1 );
        energy = QENC_MIN( frame_energy, field_energy );
    }
    else
        energy = ac_energy_layout( h, mb_x, mb_y, frame, !!h->param.b_interlaced, 1 );
    qenc_cpu_emms();
    return energy;
}

/* Offsets without energy (strength 0, kept for the macroblock-tree): the
 * caller's offsets or zero.  Returns whether the plane totals are wanted. */
static int aq_neutral( qenc_t *h, qenc_frame_t *frame, const float *quant_offsets )
{
    if( h->param.rc.i_aq_mode && frame->f_qp_offset )
        for( int mb_y = 0; mb_y < h->mb.i_mb_height; mb_y++ )
            for( int mb_x = 0; mb_x < h->mb.i_mb_width; mb_x++ )
            {
                int mb_xy = mb_x + mb_y * h->mb.i_mb_stride;
                aq_store( h, frame, mb_xy, quant_offsets ? quant_offsets[mb_xy] : 0.f );
            }
    if( !h->param.analyse.i_weightp )
        return 0;
    for( int mb_y = 0; mb_y < h->mb.i_mb_height; mb_y++ )
        for( int mb_x = 0; mb_x < h->mb.i_mb_width; mb_x++ )
            qenc_ac_energy_mb( h, mb_x, mb_y, frame );
    return 1;
}

void qenc_adaptive_quant_frame( qenc_t *h, qenc_frame_t *frame, const float *quant_offsets )
{
    for( int i = 0; i < 3; i++ )
    {
        frame->i_pixel_sum[i] = 0;
        frame->i_pixel_ssd[i] = 0;
    }

    if( h->param.rc.i_aq_mode == 0 || h->param.rc.f_aq_strength == 0 || !frame->f_qp_offset )
    {
        if( !aq_neutral( h, frame, quant_offsets ) )
            return;
    }
    else
    {
        int mb_width = h->mb.i_mb_width, mb_height = h->mb.i_mb_height;
        float strength;
        float mean = 14.427f;
        if( h->param.rc.i_aq_mode == QENC_AQ_AUTOVARIANCE )
        {
            /* The frame's own energy sets the scale and the centre. */
            float avg = 0.f, avg2 = 0.f;
            for( int mb_y = 0; mb_y < mb_height; mb_y++ )
                for( int mb_x = 0; mb_x < mb_width; mb_x++ )
                {
                    uint32_t energy = qenc_ac_energy_mb( h, mb_x, mb_y, frame );
                    float a = powf( energy + 1.f, 0.125f );
                    frame->f_qp_offset[mb_x + mb_y * h->mb.i_mb_stride] = a;
                    avg += a;
                    avg2 += a * a;
                }
            avg /= h->mb.i_mb_count;
            avg2 /= h->mb.i_mb_count;
            strength = h->param.rc.f_aq_strength * avg;
            mean = avg - 0.5f * ( avg2 - 14.f ) / avg;
        }
        else
            strength = h->param.rc.f_aq_strength * 1.0397f;

        for( int mb_y = 0; mb_y < mb_height; mb_y++ )
            for( int mb_x = 0; mb_x < mb_width; mb_x++ )
            {
                int mb_xy = mb_x + mb_y * h->mb.i_mb_stride;
                float offset;
                if( h->param.rc.i_aq_mode == QENC_AQ_AUTOVARIANCE )
                    offset = strength * ( frame->f_qp_offset[mb_xy] - mean );
                else
                {
                    uint32_t energy = qenc_ac_energy_mb( h, mb_x, mb_y, frame );
                    offset = strength * ( qenc_log2( QENC_MAX( energy, 1u ) ) - mean );
                }
                if( quant_offsets )
                    offset += quant_offsets[mb_xy];
                aq_store( h, frame, mb_xy, offset );
            }
    }

    /* Variances for the weight analysis: remove the mean term. */
    for( int i = 0; i < 3; i++ )
    {
        uint64_t ssd = frame->i_pixel_ssd[i];
        uint64_t sum = frame->i_pixel_sum[i];
        int width = 16 * h->mb.i_mb_width >> !!i;
        int height = 16 * h->mb.i_mb_height >> !!i;
        uint64_t n = (uint64_t)width * height;
        frame->i_pixel_ssd[i] = ssd - ( sum * sum + n / 2 ) / n;
    }
}
