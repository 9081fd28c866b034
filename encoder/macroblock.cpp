/* Macroblock encoding, provisional form: I_PCM macroblocks reconstruct as
 * their source samples, P_SKIP macroblocks as the co-located block of
 * reference 0.  The provisional decision skips every macroblock of a P slice,
 * so every neighbour's vector is zero and so is the skip prediction. */
#include "encoder/macroblock.h"

static void copy_block( pixel *dst, int i_dst, const pixel *src, int i_src, int w, int hgt )
{
    for( int y = 0; y < hgt; y++ )
        memcpy( dst + y*i_dst, src + y*i_src, w );
}

void qenc_macroblock_encode( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *fdec = h->fdec;
    int x = mb->i_mb_x, y = mb->i_mb_y;
    int sy = fdec->i_stride[0], sc = fdec->i_stride[1];
    pixel *dy = fdec->plane[0] + 16*x + 16*y*sy;
    pixel *dc = fdec->plane[1] + 16*x + 8*y*sc;

    if( mb->i_type == I_PCM )
    {
        qenc_frame_t *fenc = h->fenc;
        copy_block( dy, sy, fenc->plane[0] + 16*x + 16*y*fenc->i_stride[0], fenc->i_stride[0], 16, 16 );
        copy_block( dc, sc, fenc->plane[1] + 16*x + 8*y*fenc->i_stride[1], fenc->i_stride[1], 16, 8 );
        mb->i_cbp_luma = 0xf;
        mb->i_cbp_chroma = 2;
    }
    else
    {
        /* P_SKIP */
        mb->cache.pskip_mv[0] = mb->cache.pskip_mv[1] = 0;
        qenc_frame_t *ref = h->fref[0][0];
        copy_block( dy, sy, ref->plane[0] + 16*x + 16*y*ref->i_stride[0], ref->i_stride[0], 16, 16 );
        copy_block( dc, sc, ref->plane[1] + 16*x + 8*y*ref->i_stride[1], ref->i_stride[1], 16, 8 );
        mb->i_cbp_luma = 0;
        mb->i_cbp_chroma = 0;
    }
}
