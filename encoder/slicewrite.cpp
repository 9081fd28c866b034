/* The slice writer: slice division, the slice header, the macroblock loop and
 * the finishing of reconstructed rows. */
#include "encoder/encoder.h"

#include <string.h>
#include <utility>

#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"

/* Bytes kept free in the payload buffer before each macroblock, so that the
 * entropy writers need no bounds checks. */
#define SLICE_MB_RESERVE 2500

static void slice_header_write( bs_t *s, qenc_slice_header_t *sh, int i_nal_ref_idc )
{
    if( sh->b_mbaff )
    {
        int first_x = sh->i_first_mb % sh->sps->i_mb_width;
        int first_y = sh->i_first_mb / sh->sps->i_mb_width;
        bs_write_ue_big( s, ( 2*first_x + sh->sps->i_mb_width*( first_y & ~1 ) + ( first_y & 1 ) ) >> 1 );
    }
    else
        bs_write_ue_big( s, sh->i_first_mb ); /* pictures may hold more than 65535 macroblocks */

    bs_write_ue( s, sh->i_type + 5 );
    bs_write_ue( s, sh->i_pps_id );
    bs_write( s, sh->sps->i_log2_max_frame_num, sh->i_frame_num & ( ( 1 << sh->sps->i_log2_max_frame_num ) - 1 ) );

    if( !sh->sps->b_frame_mbs_only )
    {
        bs_write1( s, sh->b_field_pic );
        if( sh->b_field_pic )
            bs_write1( s, sh->b_bottom_field );
    }

    if( sh->i_idr_pic_id >= 0 )
        bs_write_ue( s, sh->i_idr_pic_id );

    if( sh->sps->i_poc_type == 0 )
    {
        bs_write( s, sh->sps->i_log2_max_poc_lsb, sh->i_poc & ( ( 1 << sh->sps->i_log2_max_poc_lsb ) - 1 ) );
        if( sh->pps->b_pic_order && !sh->b_field_pic )
            bs_write_se( s, sh->i_delta_poc_bottom );
    }
    else if( sh->sps->i_poc_type == 1 && !sh->sps->b_delta_pic_order_always_zero )
    {
        bs_write_se( s, sh->i_delta_poc[0] );
        if( sh->pps->b_pic_order && !sh->b_field_pic )
            bs_write_se( s, sh->i_delta_poc[1] );
    }

    if( sh->pps->b_redundant_pic_cnt )
        bs_write_ue( s, sh->i_redundant_pic_cnt );

    if( sh->i_type == SLICE_TYPE_B )
        bs_write1( s, sh->b_direct_spatial_mv_pred );

    if( sh->i_type == SLICE_TYPE_P || sh->i_type == SLICE_TYPE_B )
    {
        bs_write1( s, sh->b_num_ref_idx_override );
        if( sh->b_num_ref_idx_override )
        {
            bs_write_ue( s, sh->i_num_ref_idx_l0_active - 1 );
            if( sh->i_type == SLICE_TYPE_B )
                bs_write_ue( s, sh->i_num_ref_idx_l1_active - 1 );
        }
    }

    if( sh->i_type != SLICE_TYPE_I )
    {
        bs_write1( s, sh->b_ref_pic_list_reordering[0] );
        if( sh->b_ref_pic_list_reordering[0] )
        {
            for( int i = 0; i < sh->i_num_ref_idx_l0_active; i++ )
            {
                bs_write_ue( s, sh->ref_pic_list_order[0][i].idc );
                bs_write_ue( s, sh->ref_pic_list_order[0][i].arg );
            }
            bs_write_ue( s, 3 );
        }
    }
    if( sh->i_type == SLICE_TYPE_B )
    {
        bs_write1( s, sh->b_ref_pic_list_reordering[1] );
        if( sh->b_ref_pic_list_reordering[1] )
        {
            for( int i = 0; i < sh->i_num_ref_idx_l1_active; i++ )
            {
                bs_write_ue( s, sh->ref_pic_list_order[1][i].idc );
                bs_write_ue( s, sh->ref_pic_list_order[1][i].arg );
            }
            bs_write_ue( s, 3 );
        }
    }

    if( sh->pps->b_weighted_pred && sh->i_type == SLICE_TYPE_P )
    {
        bs_write_ue( s, sh->weight[0][0].i_denom );
        bs_write_ue( s, sh->weight[0][1].i_denom );
        for( int i = 0; i < sh->i_num_ref_idx_l0_active; i++ )
        {
            int luma_weight_l0_flag = !!sh->weight[i][0].weightfn;
            int chroma_weight_l0_flag = !!sh->weight[i][1].weightfn || !!sh->weight[i][2].weightfn;
            bs_write1( s, luma_weight_l0_flag );
            if( luma_weight_l0_flag )
            {
                bs_write_se( s, sh->weight[i][0].i_scale );
                bs_write_se( s, sh->weight[i][0].i_offset );
            }
            bs_write1( s, chroma_weight_l0_flag );
            if( chroma_weight_l0_flag )
                for( int j = 1; j < 3; j++ )
                {
                    bs_write_se( s, sh->weight[i][j].i_scale );
                    bs_write_se( s, sh->weight[i][j].i_offset );
                }
        }
    }

    if( i_nal_ref_idc != 0 )
    {
        if( sh->i_idr_pic_id >= 0 )
        {
            bs_write1( s, 0 );  /* no output of prior pics flag */
            bs_write1( s, 0 );  /* long term reference flag */
        }
        else
        {
            bs_write1( s, sh->i_mmco_command_count > 0 ); /* adaptive_ref_pic_marking_mode_flag */
            if( sh->i_mmco_command_count > 0 )
            {
                for( int i = 0; i < sh->i_mmco_command_count; i++ )
                {
                    bs_write_ue( s, 1 ); /* mark short term ref as unused */
                    bs_write_ue( s, sh->mmco[i].i_difference_of_pic_nums - 1 );
                }
                bs_write_ue( s, 0 ); /* end command list */
            }
        }
    }

    if( sh->pps->b_cabac && sh->i_type != SLICE_TYPE_I )
        bs_write_ue( s, sh->i_cabac_init_idc );

    bs_write_se( s, sh->i_qp_delta );

    if( sh->pps->b_deblocking_filter_control )
    {
        bs_write_ue( s, sh->i_disable_deblocking_filter_idc );
        if( sh->i_disable_deblocking_filter_idc != 1 )
        {
            bs_write_se( s, sh->i_alpha_c0_offset >> 1 );
            bs_write_se( s, sh->i_beta_offset >> 1 );
        }
    }
}

/* A picture nothing predicts from needs its deblocking (and the boundary
 * strengths for it) only where it is looked at: the reconstruction dump and
 * the PSNR and SSIM sums, which must measure what a decoder shows. */
static int fdec_needs_deblock( qenc_t *h )
{
    return h->fdec->b_kept_as_ref || h->param.psz_dump_yuv || h->param.analyse.b_psnr || h->param.analyse.b_ssim;
}

void qenc_fdec_filter_row( qenc_t *h, int mb_y, int b_inloop )
{
    /* mb_y is the macroblock row about to be coded; the rows above it are
     * finished here. */
    int b_deblock = h->sh.i_disable_deblocking_filter_idc != 1;
    int b_end = mb_y == h->i_threadslice_end;
    int b_measure_quality = 1;
    int min_y = mb_y - ( 1 << h->sh.b_mbaff );
    int b_start = min_y == h->i_threadslice_start;
    int minpix_y = min_y * 16 - 4 * !b_start;
    int maxpix_y = mb_y * 16 - 4 * !b_end;
    b_deblock &= fdec_needs_deblock( h );
    if( h->param.b_sliced_threads && b_start && min_y && !b_inloop )
    {
        b_deblock = 0;
        b_measure_quality = 0;
    }
    if( ( mb_y & h->sh.b_mbaff ) || min_y < h->i_threadslice_start )
        return;

    if( b_deblock )
    {
        qenc_deblock_frame_t dbf;
        qenc_macroblock_deblock_frame_init( h, &dbf );
        for( int y = min_y; y < mb_y; y += ( 1 << h->sh.b_mbaff ) )
            qenc_frame_deblock_row( &dbf, y );
    }

    /* The field views of the finished rows, for field macroblocks of later
     * pictures. */
    if( h->param.b_interlaced && h->fdec->plane_fld[0] )
    {
        qenc_frame_t *fr = h->fdec;
        for( int i = 0; i < 2; i++ )
        {
            int sh = i;
            int stride = fr->i_stride[i];
            for( int y = minpix_y >> sh; y < ( maxpix_y >> sh ); y++ )
                memcpy( fr->plane_fld[i] + (intptr_t)y * stride, fr->plane[i] + (intptr_t)y * stride,
                        16 * h->mb.i_mb_width );
        }
    }

    /* Borders and half-pixel planes: only the frame's last rows end the
     * planes; a band's last rows stop short of the band below.  With slice
     * bands coded side by side, a band's first rows, which reach into the
     * band above, are left to the seam pass once every band is done. */
    int b_last_rows = mb_y == h->mb.i_mb_height;
    int b_seam_above = h->param.b_sliced_threads && b_inloop && b_start && min_y > 0;
    if( h->fdec->b_kept_as_ref && !b_seam_above )
    {
        qenc_frame_expand_border( h, h->fdec, min_y, b_last_rows );
        if( h->param.analyse.i_subme )
        {
            qenc_frame_filter( h, h->fdec, min_y, b_last_rows );
            qenc_frame_expand_border_filtered( h, h->fdec, min_y, b_last_rows );
            /* The band's second row was interpolated in the loop before
             * this row's borders existed: its top rows read them. */
            int next_y = min_y + ( 1 << h->sh.b_mbaff );
            if( h->param.b_sliced_threads && !b_inloop && b_start && min_y > 0 && next_y < h->i_threadslice_end )
            {
                int b_next_last = next_y + ( 1 << h->sh.b_mbaff ) == h->mb.i_mb_height;
                qenc_frame_filter( h, h->fdec, next_y, b_next_last );
                qenc_frame_expand_border_filtered( h, h->fdec, next_y, b_next_last );
            }
        }
    }

    /* Pairs: the row below reads the backup rows just written as its
     * upper borders. */
    if( h->sh.b_mbaff )
        for( int c = 0; c < 2; c++ )
        {
            std::swap( h->intra_border_backup[0][c], h->intra_border_backup[3][c] );
            std::swap( h->intra_border_backup[1][c], h->intra_border_backup[4][c] );
        }

    if( h->i_thread_frames > 1 && h->fdec->b_kept_as_ref )
        qenc_frame_cond_broadcast( h->fdec, mb_y*16 + ( b_end ? 10000 : -( 24 << h->sh.b_mbaff ) ) );

    if( b_measure_quality )
    {
        maxpix_y = QENC_MIN( maxpix_y, h->param.i_height );
        if( h->param.analyse.b_psnr && maxpix_y > minpix_y )
        {
            uint64_t ssd_y = qenc_pixel_ssd_wxh( &h->pixf,
                h->fdec->plane[0] + minpix_y * h->fdec->i_stride[0], h->fdec->i_stride[0],
                h->fenc->plane[0] + minpix_y * h->fenc->i_stride[0], h->fenc->i_stride[0],
                h->param.i_width, maxpix_y - minpix_y );
            h->stat.frame.i_ssd[0] += ssd_y;
            uint64_t ssd_u, ssd_v;
            qenc_pixel_ssd_nv12( &h->pixf,
                h->fdec->plane[1] + ( minpix_y >> 1 ) * h->fdec->i_stride[1], h->fdec->i_stride[1],
                h->fenc->plane[1] + ( minpix_y >> 1 ) * h->fenc->i_stride[1], h->fenc->i_stride[1],
                h->param.i_width >> 1, ( maxpix_y - minpix_y ) >> 1, &ssd_u, &ssd_v );
            h->stat.frame.i_ssd[1] += ssd_u;
            h->stat.frame.i_ssd[2] += ssd_v;
        }
        if( h->param.analyse.b_ssim )
        {
            minpix_y += b_start ? 2 : -6;
            if( maxpix_y > minpix_y )
                h->stat.frame.f_ssim += qenc_pixel_ssim_wxh( &h->pixf,
                    h->fdec->plane[0] + 2 + minpix_y * h->fdec->i_stride[0], h->fdec->i_stride[0],
                    h->fenc->plane[0] + 2 + minpix_y * h->fenc->i_stride[0], h->fenc->i_stride[0],
                    h->param.i_width - 2, maxpix_y - minpix_y, h->scratch_buffer );
        }
    }
}

/* Bits in the payload buffer so far; in a CABAC slice the arithmetic coder
 * writes the slice data, past the bit writer. */
static int slice_bits( qenc_t *h )
{
    if( h->param.b_cabac && h->cabac.p_begin )
        return (int)( 8 * ( h->cabac.p_begin - h->out.p_bitstream ) ) + qenc_cabac_pos( &h->cabac );
    return qenc_bitstream_pos( h );
}

/* Room for the next macroblock; a grown buffer takes the coder's pointers
 * along. */
static int slice_check_buffer( qenc_t *h, int need )
{
    if( !h->param.b_cabac )
        return qenc_bitstream_check_buffer( h, need );
    intptr_t begin = h->cabac.p_begin - h->out.p_bitstream;
    intptr_t cur = h->cabac.p_cur - h->out.p_bitstream;
    /* The bit writer is flushed and idle while the coder writes. */
    h->out.bs.p = h->cabac.p_cur;
    if( qenc_bitstream_check_buffer( h, need ) < 0 )
        return -1;
    h->cabac.p_begin = h->out.p_bitstream + begin;
    h->cabac.p_cur = h->out.p_bitstream + cur;
    h->cabac.p_stop = h->out.bs.p_end;
    return 0;
}

/* Kept whole on purpose: the loop saves the bit writer, the coder and the
 * statistics before each macroblock and restores them when the macroblock
 * overflows the slice, so every piece of state it touches stays in view. */
int qenc_slice_write( qenc_t *h )
{
    int i_skip;
    int mb_xy, i_mb_x, i_mb_y;
    /* Room for the NAL framing (one byte less behind a short start code), the
     * RBSP end, the final CABAC byte and escapes. */
    int overhead_guess = ( NALU_OVERHEAD - ( h->param.b_annexb && h->out.i_nal ) ) + 1 + h->param.b_cabac + 5;
    int slice_max_size = h->param.i_slice_max_size > 0
                       ? ( h->param.i_slice_max_size - overhead_guess ) * 8 : 0;
    int back_up_bitstream = slice_max_size || ( !h->param.b_cabac && h->sps->i_profile_idc < 100 );
    int starting_bits = qenc_bitstream_pos( h );
    int b_deblock = h->sh.i_disable_deblocking_filter_idc != 1;
    int orig_last_mb = h->sh.i_last_mb;
    int thread_last_mb = h->i_threadslice_end * h->mb.i_mb_width - 1;
    uint8_t *last_emu_check;
    struct
    {
        bs_t bs;
        qenc_cabac_t cabac;
        uint8_t cabac_last_byte;
        int i_skip;
        int i_mv_bits, i_tex_bits;
    } bak = {}, bak_mb = {};
    b_deblock &= fdec_needs_deblock( h );

    bs_realign( &h->out.bs );

    qenc_nal_start( h, h->i_nal_type, h->i_nal_ref_idc );
    h->out.nal[h->out.i_nal].i_first_mb = h->sh.i_first_mb;

    qenc_macroblock_slice_init( h );

    /* Slices after the first of a band start from the running QP. */
    if( h->sh.i_first_mb != h->i_threadslice_start * h->mb.i_mb_width )
    {
        h->sh.i_qp = h->mb.i_last_qp;
        h->sh.i_qp_delta = h->sh.i_qp - h->pps->i_pic_init_qp;
    }

    slice_header_write( &h->out.bs, &h->sh, h->i_nal_ref_idc );
    if( h->param.b_cabac )
    {
        /* cabac_alignment_one_bit */
        int i_align = h->out.bs.i_left & 7;
        if( i_align )
            bs_write( &h->out.bs, i_align, ( 1u << i_align ) - 1 );
        bs_flush( &h->out.bs );
        qenc_cabac_context_init( &h->cabac, h->sh.i_type, qenc_clip3( h->sh.i_qp, 0, QENC_QP_MAX_STANDARD ), h->sh.i_cabac_init_idc );
        qenc_cabac_encode_init( &h->cabac, h->out.bs.p, h->out.bs.p_end );
    }
    last_emu_check = h->out.bs.p;

    h->mb.i_last_qp = h->sh.i_qp;
    h->mb.i_last_dqp = 0;
    h->mb.field_decoding_flag = 0;
    /* Nothing before the slice's first pair is its neighbour. */
    h->mb.b_prev_pair_field = 0;

    i_mb_y = h->sh.i_first_mb / h->mb.i_mb_width;
    i_mb_x = h->sh.i_first_mb % h->mb.i_mb_width;
    i_skip = 0;

    for( ;; )
    {
        mb_xy = i_mb_x + i_mb_y * h->mb.i_mb_width;
        int mb_spos = slice_bits( h );

        if( !( h->sh.b_mbaff && ( i_mb_y & 1 ) ) && slice_check_buffer( h, SLICE_MB_RESERVE << h->sh.b_mbaff ) < 0 )
            return -1;
        if( back_up_bitstream && !( h->sh.b_mbaff && ( i_mb_y & 1 ) ) )
        {
            bak.i_mv_bits = h->stat.frame.i_mv_bits;
            bak.i_tex_bits = h->stat.frame.i_tex_bits;
            bak.bs = h->out.bs;
            if( h->param.b_cabac )
            {
                bak.cabac = h->cabac;
                /* A carry out of the next macroblock would still change the
                 * byte written last. */
                bak.cabac_last_byte = h->cabac.p_cur[-1];
            }
            bak.i_skip = i_skip;
        }
        /* A CAVLC level overflow codes this macroblock again, even the
         * bottom one of a pair. */
        if( !h->param.b_cabac )
        {
            bak_mb.bs = h->out.bs;
            bak_mb.i_skip = i_skip;
            bak_mb.i_mv_bits = h->stat.frame.i_mv_bits;
            bak_mb.i_tex_bits = h->stat.frame.i_tex_bits;
        }

        if( i_mb_x == 0 && !h->mb.b_reencode_mb )
            qenc_fdec_filter_row( h, i_mb_y, 1 );

        if( h->sh.b_mbaff )
        {
            if( !( i_mb_y & 1 ) )
            {
                h->mb.b_interlaced = h->mb.b_adaptive_mbaff ? qenc_field_vsad( h, i_mb_x, i_mb_y ) : 1;
                memcpy( &h->zigzagf, h->mb.b_interlaced ? &h->zigzagf_interlaced : &h->zigzagf_progressive,
                        sizeof(h->zigzagf) );
                if( !h->mb.b_interlaced && i_mb_y == h->mb.i_mb_height - 2 )
                    qenc_frame_expand_border_mbpair( h, i_mb_x, i_mb_y );
            }
            h->mb.field[mb_xy] = (uint8_t)h->mb.b_interlaced;
            h->mb.field_decoding_flag = h->mb.b_interlaced;
            qenc_macroblock_cache_load_interlaced( h, i_mb_x, i_mb_y );
        }
        else
            qenc_macroblock_cache_load_progressive( h, i_mb_x, i_mb_y );
        h->mb.i_qp = QENC_MIN( qenc_ratecontrol_qp( h ), QENC_QP_MAX_STANDARD );
        h->mb.i_chroma_qp = h->chroma_qp_table[h->mb.i_qp];

        qenc_macroblock_mode_decision( h );
reencode:
        qenc_macroblock_encode( h );

        if( h->param.b_cabac )
        {
            /* end_of_slice_flag 0 of the macroblock before. */
            if( mb_xy != h->sh.i_first_mb && !( h->sh.b_mbaff && ( i_mb_y & 1 ) ) )
                qenc_cabac_encode_terminal( &h->cabac );
            if( h->sh.i_type != SLICE_TYPE_I )
                qenc_cabac_write_skip_flag( h, IS_SKIP( h->mb.i_type ) );
            if( !IS_SKIP( h->mb.i_type ) )
                qenc_cabac_write_macroblock( h, &h->cabac );
        }
        else if( IS_SKIP( h->mb.i_type ) )
            i_skip++;
        else
        {
            if( h->sh.i_type != SLICE_TYPE_I )
            {
                bs_write_ue_big( &h->out.bs, i_skip );
                i_skip = 0;
            }
            qenc_cavlc_write_macroblock( h );
            if( h->mb.b_overflow )
            {
                h->mb.i_qp = QENC_MIN( h->mb.i_qp + 1, QENC_QP_MAX_STANDARD );
                h->mb.i_chroma_qp = h->chroma_qp_table[h->mb.i_qp];
                h->mb.i_skip_intra = 0;
                h->mb.b_skip_mc = 0;
                h->mb.b_overflow = 0;
                h->out.bs = bak_mb.bs;
                i_skip = bak_mb.i_skip;
                h->stat.frame.i_mv_bits = bak_mb.i_mv_bits;
                h->stat.frame.i_tex_bits = bak_mb.i_tex_bits;
                goto reencode;
            }
        }

        int total_bits = slice_bits( h );
        int mb_size = total_bits - mb_spos;

        if( slice_max_size )
        {
            /* Count the pending skip run too. */
            if( !h->param.b_cabac )
                total_bits += bs_size_ue( i_skip );
            /* Each escape the NAL framing will insert costs a byte. */
            uint8_t *end = ( h->param.b_cabac ? h->cabac.p_cur : h->out.bs.p ) - 3;
            for( ; last_emu_check < end; last_emu_check++ )
                if( last_emu_check[0] == 0 && last_emu_check[1] == 0 && last_emu_check[2] <= 3 )
                {
                    slice_max_size -= 8;
                    last_emu_check++;
                }
            /* The slice's first macroblock, or its first pair, stays in
             * the slice whatever its size: there is nothing to take back. */
            int b_first = mb_xy == h->sh.i_first_mb
                       || ( h->sh.b_mbaff && mb_xy == h->sh.i_first_mb + h->mb.i_mb_stride );
            if( total_bits - starting_bits > slice_max_size && !h->mb.b_reencode_mb )
            {
                if( !b_first )
                {
                    h->stat.frame.i_mv_bits = bak.i_mv_bits;
                    h->stat.frame.i_tex_bits = bak.i_tex_bits;
                    h->out.bs = bak.bs;
                    if( h->param.b_cabac )
                    {
                        h->cabac = bak.cabac;
                        h->cabac.p_cur[-1] = bak.cabac_last_byte;
                    }
                    i_skip = bak.i_skip;
                    h->mb.b_reencode_mb = 1;
                    if( h->sh.b_mbaff )
                    {
                        /* back to the bottom macroblock of the pair before */
                        if( i_mb_x > 0 )
                            h->sh.i_last_mb = mb_xy - 1 + ( ( i_mb_y & 1 ) ? 0 : h->mb.i_mb_stride );
                        else
                            h->sh.i_last_mb = ( i_mb_y - 2 + !( i_mb_y & 1 ) ) * h->mb.i_mb_stride + h->mb.i_mb_width - 1;
                    }
                    else
                        h->sh.i_last_mb = mb_xy - 1;
                    break;
                }
                else
                {
                    /* A pair is never split: the slice ends after its
                     * bottom macroblock. */
                    h->sh.i_last_mb = h->sh.b_mbaff ? h->sh.i_first_mb + h->mb.i_mb_stride : mb_xy;
                    h->mb.b_reencode_mb = 0;
                }
            }
            else
                h->mb.b_reencode_mb = 0;
        }

        qenc_macroblock_cache_save( h );
        qenc_stat_mb( h );
        if( b_deblock )
            qenc_macroblock_deblock_strength( h );
        /* The row rate control works in floating point: leave the MMX
         * state the macroblock's metrics left behind. */
        qenc_cpu_emms();
        qenc_ratecontrol_mb( h, mb_size );

        if( mb_xy == h->sh.i_last_mb )
            break;
        if( h->sh.b_mbaff )
        {
            i_mb_x += i_mb_y & 1;
            if( i_mb_x < h->mb.i_mb_width )
                i_mb_y ^= 1;
        }
        else
            i_mb_x++;
        if( i_mb_x == h->mb.i_mb_width )
        {
            i_mb_y++;
            i_mb_x = 0;
        }
    }
    h->out.nal[h->out.i_nal].i_last_mb = h->sh.i_last_mb;

    if( h->param.b_cabac )
    {
        /* end_of_slice_flag 1, the stop bit and zero alignment bits. */
        qenc_cabac_encode_flush( h, &h->cabac );
        h->out.bs.p = h->cabac.p_cur;
    }
    else
    {
        if( i_skip > 0 )
            bs_write_ue_big( &h->out.bs, i_skip );
        bs_rbsp_trailing( &h->out.bs );
        bs_flush( &h->out.bs );
    }
    if( qenc_nal_end( h ) )
        return -1;

    if( h->sh.i_last_mb == thread_last_mb )
    {
        h->stat.frame.i_misc_bits = slice_bits( h )
                                  + h->out.i_nal * NALU_OVERHEAD * 8
                                  - h->stat.frame.i_tex_bits
                                  - h->stat.frame.i_mv_bits;
        qenc_fdec_filter_row( h, h->i_threadslice_end, 1 );
    }
    (void)orig_last_mb;
    return 0;
}

int qenc_slices_write( qenc_t *h )
{
    int i_slice_num = 0;
    int last_thread_mb = h->sh.i_last_mb;

    memset( &h->stat.frame, 0, sizeof(h->stat.frame) );
    h->mb.b_reencode_mb = 0;
    while( h->sh.i_first_mb + h->sh.b_mbaff * h->mb.i_mb_stride <= last_thread_mb )
    {
        h->sh.i_last_mb = last_thread_mb;
        if( h->param.i_slice_max_mbs )
        {
            if( h->sh.b_mbaff )
            {
                int w = h->mb.i_mb_width;
                int a = 2 * ( h->sh.i_first_mb % w ) + w * ( h->sh.i_first_mb / w ) + h->param.i_slice_max_mbs - 1;
                h->sh.i_last_mb = ( a % ( 2*w ) ) / 2 + h->mb.i_mb_stride * ( ( a / ( 2*w ) ) * 2 + 1 );
            }
            else
                h->sh.i_last_mb = h->sh.i_first_mb + h->param.i_slice_max_mbs - 1;
        }
        else if( h->param.i_slices && !h->param.b_sliced_threads )
        {
            int height = h->mb.i_mb_height >> h->param.b_interlaced;
            int width = h->mb.i_mb_width << h->param.b_interlaced;
            i_slice_num++;
            h->sh.i_last_mb = ( height * i_slice_num + h->param.i_slices / 2 ) / h->param.i_slices * width - 1;
        }
        h->sh.i_last_mb = QENC_MIN( h->sh.i_last_mb, last_thread_mb );
        if( qenc_stack_align( []( void *a, void *, void * ) -> intptr_t { return qenc_slice_write( (qenc_t *)a ); },
                              h, NULL, NULL ) )
            return -1;
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
        /* back to the top macroblock of the next pair */
        if( h->sh.b_mbaff && h->sh.i_first_mb % h->mb.i_mb_width )
            h->sh.i_first_mb -= h->mb.i_mb_stride;
    }
    return 0;
}
