/* CAVLC macroblock syntax (ITU-T H.264 7.3.5), provisional form: I_PCM only;
 * skipped macroblocks are counted into the skip run by the slice writer. */
#include "encoder/macroblock.h"

#include "encoder/encoder.h"

void qenc_cavlc_init( void )
{
}

void qenc_cavlc_write_macroblock( qenc_t *h )
{
    bs_t *s = &h->out.bs;
    qenc_mb_t *mb = &h->mb;
    int i_mb_i_offset = h->sh.i_type == SLICE_TYPE_I ? 0 : 5;
    int start = qenc_bitstream_pos( h );

    if( mb->i_type == I_PCM )
    {
        bs_write_ue( s, i_mb_i_offset + 25 );
        bs_align_0( s );
        qenc_frame_t *fenc = h->fenc;
        int x = mb->i_mb_x, y = mb->i_mb_y;
        int sy = fenc->i_stride[0], sc = fenc->i_stride[1];
        const pixel *py = fenc->plane[0] + 16*x + 16*y*sy;
        const pixel *pc = fenc->plane[1] + 16*x + 8*y*sc;
        for( int j = 0; j < 16; j++ )
            for( int i = 0; i < 16; i++ )
                bs_write( s, 8, py[i + j*sy] );
        for( int c = 0; c < 2; c++ )
            for( int j = 0; j < 8; j++ )
                for( int i = 0; i < 8; i++ )
                    bs_write( s, 8, pc[2*i + c + j*sc] );
        h->stat.frame.i_tex_bits += qenc_bitstream_pos( h ) - start;
        return;
    }
    /* No other type is decided yet. */
    h->stat.frame.i_tex_bits += qenc_bitstream_pos( h ) - start;
}
