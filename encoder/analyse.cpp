/* Macroblock analysis, provisional form: intra 16x16 or 4x4 with the best
 * prediction by SATD, and in P slices a 16x16 list-0 vector to reference 0
 * from a small full-pixel search (which the encode turns into P_SKIP when it
 * matches the skip prediction and leaves no residual). */
#include "encoder/analyse.h"

#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

#define COST_MAX_ANALYSE COST_MAX

namespace {

/* Full-pixel search range around the zero vector and the prediction. */
const int SEARCH_RANGE = 8;

int i16x16_modes( int n, int modes[4] )
{
    int k = 0;
    if( ( n & ( QENC_MB_LEFT | QENC_MB_TOP ) ) == ( QENC_MB_LEFT | QENC_MB_TOP ) )
        modes[k++] = QENC_PRED_16x16_DC;
    else if( n & QENC_MB_LEFT )
        modes[k++] = QENC_PRED_16x16_DC_LEFT;
    else if( n & QENC_MB_TOP )
        modes[k++] = QENC_PRED_16x16_DC_TOP;
    else
        modes[k++] = QENC_PRED_16x16_DC_128;
    if( n & QENC_MB_TOP )
        modes[k++] = QENC_PRED_16x16_V;
    if( n & QENC_MB_LEFT )
        modes[k++] = QENC_PRED_16x16_H;
    if( ( n & ( QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT ) ) == ( QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT ) )
        modes[k++] = QENC_PRED_16x16_P;
    return k;
}

/* Chroma modes share the 16x16 rules with their own numbering. */
int chroma_modes( int n, int modes[4] )
{
    int k = 0;
    if( ( n & ( QENC_MB_LEFT | QENC_MB_TOP ) ) == ( QENC_MB_LEFT | QENC_MB_TOP ) )
        modes[k++] = QENC_PRED_CHROMA_DC;
    else if( n & QENC_MB_LEFT )
        modes[k++] = QENC_PRED_CHROMA_DC_LEFT;
    else if( n & QENC_MB_TOP )
        modes[k++] = QENC_PRED_CHROMA_DC_TOP;
    else
        modes[k++] = QENC_PRED_CHROMA_DC_128;
    if( n & QENC_MB_TOP )
        modes[k++] = QENC_PRED_CHROMA_V;
    if( n & QENC_MB_LEFT )
        modes[k++] = QENC_PRED_CHROMA_H;
    if( ( n & ( QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT ) ) == ( QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT ) )
        modes[k++] = QENC_PRED_CHROMA_P;
    return k;
}

int i4x4_modes( int n, int modes[9] )
{
    int k = 0;
    int left = n & QENC_MB_LEFT, top = n & QENC_MB_TOP, tl = n & QENC_MB_TOPLEFT;
    modes[k++] = left && top ? QENC_PRED_4x4_DC : left ? QENC_PRED_4x4_DC_LEFT
               : top ? QENC_PRED_4x4_DC_TOP : QENC_PRED_4x4_DC_128;
    if( top )
    {
        modes[k++] = QENC_PRED_4x4_V;
        modes[k++] = QENC_PRED_4x4_DDL;
        modes[k++] = QENC_PRED_4x4_VL;
    }
    if( left )
    {
        modes[k++] = QENC_PRED_4x4_H;
        modes[k++] = QENC_PRED_4x4_HU;
    }
    if( left && top && tl )
    {
        modes[k++] = QENC_PRED_4x4_DDR;
        modes[k++] = QENC_PRED_4x4_VR;
        modes[k++] = QENC_PRED_4x4_HD;
    }
    return k;
}

const uint8_t blk_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t blk_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

/* Chooses the chroma mode of an intra macroblock. */
void analyse_chroma( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int modes[4];
    int n = chroma_modes( mb->i_neighbour_intra, modes );
    int best = COST_MAX_ANALYSE, best_mode = modes[0];
    for( int k = 0; k < n; k++ )
    {
        if( mb->b_lossless )
            qenc_predict_lossless_chroma( h, modes[k] );
        else
        {
            h->predict_8x8c[modes[k]]( mb->p_fdec[1] );
            h->predict_8x8c[modes[k]]( mb->p_fdec[2] );
        }
        int cost = h->pixf.satd[QENC_PIXEL_8x8]( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE )
                 + h->pixf.satd[QENC_PIXEL_8x8]( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE );
        if( cost < best )
        {
            best = cost;
            best_mode = modes[k];
        }
    }
    mb->i_chroma_pred_mode = best_mode;
}

/* Intra 16x16 and 4x4 costs; leaves the better decision in mb. */
int analyse_intra( qenc_t *h, int lambda )
{
    qenc_mb_t *mb = &h->mb;
    int modes[9];
    int n = i16x16_modes( mb->i_neighbour_intra, modes );
    int best16 = COST_MAX_ANALYSE, best16_mode = modes[0];
    for( int k = 0; k < n; k++ )
    {
        if( mb->b_lossless )
            qenc_predict_lossless_16x16( h, modes[k] );
        else
            h->predict_16x16[modes[k]]( mb->p_fdec[0] );
        int cost = h->pixf.satd[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE );
        if( cost < best16 )
        {
            best16 = cost;
            best16_mode = modes[k];
        }
    }
    best16 += lambda * 4;

    /* 4x4: each block is reconstructed before the next one is predicted. */
    int cost4 = COST_MAX_ANALYSE;
    int8_t modes4[16];
    int i_qp = mb->i_qp;
    mb->i_cbp_luma = 0;
    if( h->param.analyse.intra & QENC_ANALYSE_I4x4 )
        cost4 = lambda * 24;
    for( int i = 0; i < 16 && ( h->param.analyse.intra & QENC_ANALYSE_I4x4 ); i++ )
    {
        pixel *p_dst = mb->p_fdec[0] + 4*blk_x[i] + 4*blk_y[i]*QENC_FDEC_STRIDE;
        pixel *p_src = mb->p_fenc[0] + 4*blk_x[i] + 4*blk_y[i]*QENC_FENC_STRIDE;
        int nb = mb->i_neighbour4[i];
        if( ( nb & ( QENC_MB_TOPRIGHT | QENC_MB_TOP ) ) == QENC_MB_TOP )
            memset( p_dst + 4 - QENC_FDEC_STRIDE, p_dst[3 - QENC_FDEC_STRIDE], 4 );
        n = i4x4_modes( nb, modes );
        int best = COST_MAX_ANALYSE, best_mode = modes[0];
        for( int k = 0; k < n; k++ )
        {
            if( mb->b_lossless )
                qenc_predict_lossless_4x4( h, p_dst, i, modes[k] );
            else
                h->predict_4x4[modes[k]]( p_dst );
            int cost = h->pixf.satd[QENC_PIXEL_4x4]( p_src, QENC_FENC_STRIDE, p_dst, QENC_FDEC_STRIDE )
                     + ( k ? lambda * 3 : 0 );
            if( cost < best )
            {
                best = cost;
                best_mode = modes[k];
            }
        }
        cost4 += best;
        modes4[i] = (int8_t)best_mode;
        mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = (int8_t)best_mode;
        if( mb->b_lossless )
            qenc_predict_lossless_4x4( h, p_dst, i, best_mode );
        else
            h->predict_4x4[best_mode]( p_dst );
        qenc_mb_encode_i4x4( h, i, i_qp );
    }

    /* 8x8 where the picture allows the 8x8 transform. */
    int cost8 = COST_MAX_ANALYSE;
    int8_t modes8[4];
    if( h->pps->b_transform_8x8_mode && ( h->param.analyse.intra & QENC_ANALYSE_I8x8 ) )
    {
        ALIGNED_16( pixel edge[QENC_PREDICT_8x8_EDGE_SIZE + 3] );
        static const uint8_t edge_needs[12] = { 2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0 };
        cost8 = lambda * 12;
        for( int i = 0; i < 4; i++ )
        {
            pixel *p_dst = mb->p_fdec[0] + 8*( i & 1 ) + 8*( i >> 1 )*QENC_FDEC_STRIDE;
            pixel *p_src = mb->p_fenc[0] + 8*( i & 1 ) + 8*( i >> 1 )*QENC_FENC_STRIDE;
            n = i4x4_modes( mb->i_neighbour8[i], modes );
            int best = COST_MAX_ANALYSE, best_mode = modes[0];
            for( int k = 0; k < n; k++ )
            {
                h->predict_8x8_filter( p_dst, edge, mb->i_neighbour8[i], edge_needs[modes[k]] );
                if( mb->b_lossless )
                    qenc_predict_lossless_8x8( h, p_dst, edge, i, modes[k] );
                else
                    h->predict_8x8[modes[k]]( p_dst, edge );
                int cost = h->pixf.sa8d[QENC_PIXEL_8x8]( p_src, QENC_FENC_STRIDE, p_dst, QENC_FDEC_STRIDE )
                         + ( k ? lambda * 3 : 0 );
                if( cost < best )
                {
                    best = cost;
                    best_mode = modes[k];
                }
            }
            cost8 += best;
            modes8[i] = (int8_t)best_mode;
            h->predict_8x8_filter( p_dst, edge, mb->i_neighbour8[i], edge_needs[best_mode] );
            if( mb->b_lossless )
                qenc_predict_lossless_8x8( h, p_dst, edge, i, best_mode );
            else
                h->predict_8x8[best_mode]( p_dst, edge );
            qenc_mb_encode_i8x8( h, i, i_qp );
        }
    }

    if( cost8 < cost4 && cost8 < best16 )
    {
        mb->i_type = I_8x8;
        for( int i = 0; i < 4; i++ )
        {
            int p = qenc_block_cache_index[4*i];
            int8_t *c = mb->cache.intra4x4_pred_mode;
            c[p] = c[p+1] = c[p+8] = c[p+9] = modes8[i];
        }
        return cost8;
    }
    if( cost4 < best16 )
    {
        mb->i_type = I_4x4;
        for( int i = 0; i < 16; i++ )
            mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = modes4[i];
        return cost4;
    }
    mb->i_type = I_16x16;
    mb->i_intra16x16_pred_mode = best16_mode;
    return best16;
}

int analyse_p16x16( qenc_t *h, const uint16_t *p_cost_mv, int16_t mv_out[2] )
{
    qenc_mb_t *mb = &h->mb;
    ALIGNED_4( int16_t mvp[2] );
    mb->cache.ref[0][12] = 0;
    mb->i_partition = PART_16x16;
    qenc_cache_fill1( &mb->cache.ref[0][12], 4, 4, 0 );
    qenc_predict_mv_16x16( h, 0, 0, mvp );

    pixel *ref = mb->p_fref[0][0][0];
    int stride = mb->i_stride[0];
    int best = COST_MAX_ANALYSE;
    int bx = 0, by = 0;
    int min_x = mb->mv_min_fpel[0], max_x = mb->mv_max_fpel[0];
    int min_y = mb->mv_min_fpel[1], max_y = mb->mv_max_fpel[1];
    const int centres[3][2] = { { 0, 0 }, { ( mvp[0] + 2 ) >> 2, ( mvp[1] + 2 ) >> 2 },
                                { mb->cache.pskip_mv[0] >> 2, mb->cache.pskip_mv[1] >> 2 } };
    for( int c = 0; c < 3; c++ )
    {
        if( c && centres[c][0] == centres[0][0] && centres[c][1] == centres[0][1] && c != 2 )
            continue;
        int range = c == 2 ? 0 : SEARCH_RANGE;
        for( int y = centres[c][1] - range; y <= centres[c][1] + range; y++ )
            for( int x = centres[c][0] - range; x <= centres[c][0] + range; x++ )
            {
                if( x < min_x || x > max_x || y < min_y || y > max_y )
                    continue;
                int cost = h->pixf.sad[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, ref + x + y*stride, stride )
                         + p_cost_mv[4*x - mvp[0]] + p_cost_mv[4*y - mvp[1]];
                if( cost < best )
                {
                    best = cost;
                    bx = x;
                    by = y;
                }
            }
    }
    mv_out[0] = (int16_t)( 4*bx );
    mv_out[1] = (int16_t)( 4*by );
    /* The skip vector itself, when it is not a full-pixel one. */
    if( ( mb->cache.pskip_mv[0] & 3 ) || ( mb->cache.pskip_mv[1] & 3 ) )
    {
        int mx = qenc_clip3( mb->cache.pskip_mv[0], mb->mv_min_spel[0], mb->mv_max_spel[0] );
        int my = qenc_clip3( mb->cache.pskip_mv[1], mb->mv_min_spel[1], mb->mv_max_spel[1] );
        if( mx == mb->cache.pskip_mv[0] && my == mb->cache.pskip_mv[1] )
        {
            ALIGNED_16( pixel pred[16*16] );
            h->mc.mc_luma( pred, 16, mb->p_fref[0][0], stride, mx, my, 16, 16, &h->sh.weight[0][0] );
            int cost = h->pixf.sad[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, pred, 16 )
                     + p_cost_mv[mx - mvp[0]] + p_cost_mv[my - mvp[1]];
            if( cost < best )
            {
                best = cost;
                mv_out[0] = (int16_t)mx;
                mv_out[1] = (int16_t)my;
            }
        }
    }
    return best;
}

} // namespace

/* What every decision ends with: the final encode's trellis and noise
 * reduction, and the source transforms the psy trellis compares against. */
static void mode_decision( qenc_t *h, qenc_mb_analysis_t *pa );

static void decision_end( qenc_t *h, int b_nr_forced )
{
    qenc_mb_t *mb = &h->mb;
    mb->b_trellis = !!h->param.analyse.i_trellis;
    if( !b_nr_forced )
        mb->b_noise_reduction = h->param.analyse.i_nr && mb->i_type >= P_L0;
    if( mb->i_psy_trellis && h->param.analyse.i_trellis == 1 && !IS_SKIP( mb->i_type ) )
    {
        ALIGNED_16( static const pixel zero[16*QENC_FDEC_STRIDE] ) = {};
        if( mb->b_transform_8x8 )
            h->dctf.sub16x16_dct8( mb->fenc_dct8, mb->p_fenc[0], (pixel *)zero );
        else
            h->dctf.sub16x16_dct( mb->fenc_dct4, mb->p_fenc[0], (pixel *)zero );
    }
    if( h->param.analyse.i_trellis == 1 || mb->b_noise_reduction )
        mb->i_skip_intra = 0;
}

void qenc_macroblock_mode_decision( qenc_t *h )
{
    qenc_mb_analysis_t a;
    mode_decision( h, &a );
    decision_end( h, h->mb.b_noise_reduction );
}

static void mode_decision( qenc_t *h, qenc_mb_analysis_t *pa )
{
    qenc_mb_t *mb = &h->mb;
    qenc_mb_analysis_t &a = *pa;
    qenc_analysis_init( h, &a, qenc_ratecontrol_mb_qp( h ) );
    qenc_analysis_load_costs( h, &a );
    int lambda = a.i_lambda;
    /* Trellis and noise reduction of the final encode come at the end; the
     * trial encodes of the intra analysis quantise plainly (the emergency
     * denoise above QP 51 stays). */
    int b_nr_forced = mb->b_noise_reduction;

    mb->i_skip_intra = 0;
    mb->b_trellis = 0;
    mb->b_noise_reduction = b_nr_forced;
    mb->i_cbp_luma = 0;
    mb->i_cbp_chroma = 0;
    mb->i_partition = PART_16x16;

    if( h->sh.i_type == SLICE_TYPE_P )
    {
        ALIGNED_4( int16_t mv[2] );
        int cost_inter = analyse_p16x16( h, a.p_cost_mv, mv );
        /* A search that lands on the skip vector tries the skip (not where
         * the vector reaches rows other frame threads have not finished). */
        int skip_invalid = h->i_thread_frames > 1 && mb->cache.pskip_mv[1] > mb->mv_max_spel[1];
        if( h->param.analyse.b_fast_pskip && !skip_invalid && mv[0] == mb->cache.pskip_mv[0] &&
            mv[1] == mb->cache.pskip_mv[1] && qenc_macroblock_probe_skip( h, 0 ) )
        {
            mb->i_type = P_SKIP;
            mb->i_partition = PART_16x16;
            qenc_cache_fill1( &mb->cache.ref[0][12], 4, 4, 0 );
            qenc_cache_fill4( &mb->cache.mv[0][12], 4, 4, qenc_pack16to32( mv[0], mv[1] ) );
            for( int r = 0; r < h->i_ref[0] && r < 32; r++ )
                if( mb->ref_mv16x16[0][r] )
                    mb->ref_mv16x16[0][r][mb->i_mb_xy][0] = mb->ref_mv16x16[0][r][mb->i_mb_xy][1] = 0;
            return;
        }
        int cost_intra = COST_MAX_ANALYSE;
        /* Intra only where prediction fails badly: its trial encode is costly. */
        if( cost_inter > 2000 + 64 * lambda )
        {
            cost_intra = analyse_intra( h, lambda );
        }
        if( cost_intra < cost_inter )
        {
            analyse_chroma( h );
            if( mb->ref_mv16x16[0][0] )
                mb->ref_mv16x16[0][0][mb->i_mb_xy][0] = mb->ref_mv16x16[0][0][mb->i_mb_xy][1] = 0;
            return;
        }
        mb->i_type = P_L0;
        mb->i_partition = PART_16x16;
        /* The 8x8 transform where it fits the residual better. */
        if( h->pps->b_transform_8x8_mode )
        {
            ALIGNED_16( pixel pred[16*16] );
            int mx = qenc_clip3( mv[0], mb->mv_min[0], mb->mv_max[0] );
            int my = qenc_clip3( mv[1], mb->mv_min[1], mb->mv_max[1] );
            h->mc.mc_luma( pred, 16, mb->p_fref[0][0], mb->i_stride[0], mx, my, 16, 16, &h->sh.weight[0][0] );
            int satd = h->pixf.satd[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, pred, 16 );
            int sa8d = h->pixf.sa8d[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, pred, 16 );
            mb->b_transform_8x8 = sa8d < satd;
        }
        qenc_cache_fill1( &mb->cache.ref[0][12], 4, 4, 0 );
        qenc_cache_fill4( &mb->cache.mv[0][12], 4, 4, qenc_pack16to32( mv[0], mv[1] ) );
        if( mb->ref_mv16x16[0][0] )
        {
            mb->ref_mv16x16[0][0][mb->i_mb_xy][0] = mv[0];
            mb->ref_mv16x16[0][0][mb->i_mb_xy][1] = mv[1];
        }
        return;
    }

    int cost = analyse_intra( h, lambda );
    analyse_chroma( h );
    /* Noise that defeats even 4x4 prediction at the finest quantisers costs
     * more than the samples themselves. */
    if( !mb->b_lossless && mb->i_qp <= 4 && cost > 16000 && ( h->param.analyse.intra & QENC_ANALYSE_I4x4 ) )
        mb->i_type = I_PCM;
}
