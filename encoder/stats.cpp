/* Encoding statistics: per macroblock, per picture, and the final report. */
#include "encoder/encoder.h"

#include <math.h>

#include "encoder/ratecontrol.h"

// Returns decibels for a summed squared error over size samples with a peak of 255. A mean squared
// error of 65.025 is 0.001 of 255 * 255 and gives 30 dB; the limit keeps identical pictures from
// reaching log10( 0 ).
double qenc_psnr( double sqe, double size )
{
    double mse = sqe / ( 255.0 * 255.0 * size );
    if( mse <= 0.0000000001 ) /* Max 100dB */
        return 100;
    return -10.0 * log10( mse );
}

// Expresses the distance from a perfect 1 in decibels: 0.99 gives 20 dB, 0.999 gives 30 dB.
static double qenc_ssim_db( double ssim )
{
    double inv_ssim = 1 - ssim;
    if( inv_ssim <= 0.0000000001 ) /* Max 100dB */
        return 100;
    return -10.0 * log10( inv_ssim );
}

// f_divisor is a hundredth of the macroblock total, so each quotient is already a percentage. The
// text is written without a length limit; the caller provides the room.
void qenc_print_intra_stats( const int64_t *i_mb_count, double f_divisor, int b_print_pcm, char *intra )
{
    // Moving the pointer by the printed length lets the PCM column be appended to the same string.
    intra += sprintf( intra, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%",
                      b_print_pcm ? "..PCM" : "",
                      i_mb_count[I_16x16] / f_divisor,
                      i_mb_count[I_8x8] / f_divisor,
                      i_mb_count[I_4x4] / f_divisor );
    if( b_print_pcm )
        sprintf( intra, " %4.1f%%", i_mb_count[I_PCM] / f_divisor );
}

/* Chroma prediction mode index of the statistics: DC 0, H 1, V 2, plane 3; the
 * reduced DC forms count as DC. */
static int stat_chroma_mode( int mode )
{
    return mode < 4 ? mode : 0;
}

// Adds one coded macroblock to the counters of the current picture, which qenc_stat_frame_end
// later folds into the stream totals. The type count is taken unconditionally; the finer counts
// are gathered only when the log level or the statistics file asks for them.
void qenc_stat_mb( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_stat_t *st = &h->stat.frame;
    int type = mb->i_type;
    int b_intra = IS_INTRA( type );

    st->i_mb_count[type]++;

    if( h->param.i_log_level >= QENC_LOG_INFO || h->param.rc.b_stat_write )
    {
        // Partitions are counted in quarters of a macroblock: an undivided or halved one adds 4 to
        // its single entry, a PART_8x8 one adds 1 for each of its four sub-blocks. The sum is 4
        // per macroblock either way, which is why the report divides by 4.
        if( !b_intra && !IS_SKIP( type ) && type != B_DIRECT )
        {
            if( mb->i_partition != PART_8x8 )
                st->i_mb_partition[mb->i_partition] += 4;
            else
                for( int i = 0; i < 4; i++ )
                    st->i_mb_partition[mb->i_sub_partition[i]]++;
            // One reference is read per 8x8 block, from its first 4x4 block. List 1 is visited in
            // B slices only, and a negative index means that the block does not use the list.
            if( h->param.i_frameref > 1 )
                for( int list = 0; list <= ( h->sh.i_type == SLICE_TYPE_B ); list++ )
                    for( int i = 0; i < 4; i++ )
                    {
                        int i_ref = mb->cache.ref[list][qenc_block_cache_index[4*i]];
                        if( i_ref >= 0 )
                            st->i_mb_count_ref[list][i_ref]++;
                    }
        }
    }

    if( h->param.i_log_level >= QENC_LOG_INFO )
    {
        if( mb->i_cbp_luma | mb->i_cbp_chroma )
        {
            // The number of luma 8x8 blocks with coefficients: a pattern of 11 (binary 1011) gives
            // 1 + 1 + 0 + 1 = 3. The last term has no mask, so the pattern must not exceed 15.
            int cbpsum = ( mb->i_cbp_luma & 1 ) + ( ( mb->i_cbp_luma >> 1 ) & 1 )
                       + ( ( mb->i_cbp_luma >> 2 ) & 1 ) + ( mb->i_cbp_luma >> 3 );
            // Even entries hold intra and odd entries inter: 0 and 1 count luma blocks, 2 and 3
            // macroblocks with any chroma coded, 4 and 5 those whose chroma pattern is 2.
            // report_totals reads them by these positions.
            int b_inter = !b_intra;
            st->i_mb_cbp[b_inter] += cbpsum;
            st->i_mb_cbp[2 + b_inter] += mb->i_cbp_chroma != 0;
            st->i_mb_cbp[4 + b_inter] += mb->i_cbp_chroma == 2;
        }
        // Entry 0 is the base and entry 1 the part that used the 8x8 transform. Inter macroblocks
        // without luma coefficients are left out, as no transform size shows in them.
        if( !b_intra && mb->i_cbp_luma )
        {
            st->i_mb_count_8x8dct[0]++;
            st->i_mb_count_8x8dct[1] += mb->b_transform_8x8;
        }
        // PCM carries no prediction mode. A 16x16 macroblock adds one luma mode, an 8x8 one adds
        // four (one per 8x8 block) and the remaining type sixteen; all of them add one chroma mode
        // in row 3.
        if( b_intra && type != I_PCM )
        {
            if( type == I_16x16 )
                st->i_mb_pred_mode[0][mb->i_intra16x16_pred_mode]++;
            else if( type == I_8x8 )
                for( int i = 0; i < 16; i += 4 )
                    st->i_mb_pred_mode[1][mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]]]++;
            else
                for( int i = 0; i < 16; i++ )
                    st->i_mb_pred_mode[2][mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]]]++;
            st->i_mb_pred_mode[3][stat_chroma_mode( mb->i_chroma_pred_mode )]++;
        }
        // The entries are 0 for intra, 1 for inter and 2 for skipped; direct macroblocks fall
        // under inter.
        st->i_mb_field[b_intra ? 0 : IS_SKIP( type ) ? 2 : 1] += mb->field_decoding_flag;
    }
}

// Folds the finished picture's counters into the stream totals and logs its debug line. Another
// context than thread[0] fetches the totals, adds to them and stores them back, so two contexts
// must not be in here together, or one picture's share would be lost. frame_size is in bytes.
void qenc_stat_frame_end( qenc_t *h, int frame_size )
{
    /* The cumulative statistics live in the handle. */
    if( h != h->thread[0] )
        memcpy( (char *)&h->stat + sizeof(h->stat.frame), (char *)&h->thread[0]->stat + sizeof(h->stat.frame),
                sizeof(h->stat) - sizeof(h->stat.frame) );

    qenc_stat_t *stat = &h->stat;
    qenc_frame_stat_t *fst = &h->stat.frame;
    int t = h->sh.i_type;
    char psz_message[80];

    stat->i_frame_count[t]++;
    stat->i_frame_size[t] += frame_size;
    // A plain sum of per-picture averages; report_frames divides it by the picture count.
    stat->f_frame_qp[t] += h->fdec->f_qp_avg_aq;

    for( int i = 0; i < QENC_MBTYPE_MAX; i++ )
        stat->i_mb_count[t][i] += fst->i_mb_count[i];
    // Intra slices have no inter partitions or references, and the report reads these tables for P
    // and B only.
    if( t != SLICE_TYPE_I )
        for( int i = 0; i < QENC_PARTTYPE_MAX; i++ )
            stat->i_mb_partition[t][i] += fst->i_mb_partition[i];
    for( int i = 0; i < 2; i++ )
        stat->i_mb_count_8x8dct[i] += fst->i_mb_count_8x8dct[i];
    for( int i = 0; i < 6; i++ )
        stat->i_mb_cbp[i] += fst->i_mb_cbp[i];
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 13; j++ )
            stat->i_mb_pred_mode[i][j] += fst->i_mb_pred_mode[i][j];
    if( t != SLICE_TYPE_I )
        for( int list = 0; list < 2; list++ )
            for( int i = 0; i < 32; i++ )
                stat->i_mb_count_ref[t][list][i] += fst->i_mb_count_ref[list][i];
    for( int i = 0; i < 3; i++ )
        stat->i_mb_field[i] += fst->i_mb_field[i];

    // Each picture counts at most once per entry: entry 0 if luma is weighted, entry 1 if either
    // chroma plane is. Only the first reference is looked at.
    if( t == SLICE_TYPE_P && h->param.analyse.i_weightp > 0 )
    {
        stat->i_wpred[0] += !!h->sh.weight[0][0].weightfn;
        stat->i_wpred[1] += !!h->sh.weight[0][1].weightfn || !!h->sh.weight[0][2].weightfn;
    }
    if( t == SLICE_TYPE_B )
    {
        // Entry 1 counts spatial and entry 0 temporal pictures, the order in which report_totals
        // prints them back.
        stat->i_direct_frames[h->sh.b_direct_spatial_mv_pred]++;
        if( h->mb.b_direct_auto_write )
        {
            // Once the two scores together exceed one picture's macroblocks, both shrink by a
            // tenth before the new ones are added, so older pictures fade. With 8160 macroblocks,
            // 6000 and 3000 become 5400 and 2700.
            if( stat->i_direct_score[0] + stat->i_direct_score[1] > h->mb.i_mb_count )
                for( int i = 0; i < 2; i++ )
                    stat->i_direct_score[i] = stat->i_direct_score[i] * 9 / 10;
            for( int i = 0; i < 2; i++ )
                stat->i_direct_score[i] += fst->i_direct_score[i];
        }
    }
    else
        stat->i_consecutive_bframes[QENC_MIN( h->fenc->i_bframe_count, QENC_BFRAME_MAX )]++;

    // Quality sums are weighted by display duration, so a picture shown twice as long counts
    // twice; the report divides by the summed duration.
    double dur = h->fenc->f_duration_seconds;
    stat->f_frame_duration[t] += dur;
    psz_message[0] = '\0';
    if( h->param.analyse.b_psnr )
    {
        int64_t ssd[3] = { fst->i_ssd[0], fst->i_ssd[1], fst->i_ssd[2] };
        // The width is widened to double before the product. Each chroma plane has a quarter of
        // the luma samples, so the three planes together have area * 3 / 2.
        double area = (double)h->param.i_width * h->param.i_height;
        stat->f_ssd_global[t] += dur * ( ssd[0] + ssd[1] + ssd[2] );
        stat->f_psnr_average[t] += dur * qenc_psnr( (double)( ssd[0] + ssd[1] + ssd[2] ), area * 3 / 2 );
        double py = qenc_psnr( (double)ssd[0], area );
        double pu = qenc_psnr( (double)ssd[1], area / 4 );
        double pv = qenc_psnr( (double)ssd[2], area / 4 );
        stat->f_psnr_mean_y[t] += dur * py;
        stat->f_psnr_mean_u[t] += dur * pu;
        stat->f_psnr_mean_v[t] += dur * pv;
        snprintf( psz_message, sizeof(psz_message), " PSNR Y:%5.2f U:%5.2f V:%5.2f", py, pu, pv );
    }
    if( h->param.analyse.b_ssim )
    {
        /* Pictures too small for one SSIM window measure nothing. */
        int windows = ( ( h->param.i_width - 6 ) >> 2 ) * ( ( h->param.i_height - 6 ) >> 2 );
        // The sum is divided by the number of windows, which start every 4 samples: 1280x720 gives
        // 318 * 178 = 56604.
        double ssim_y = windows > 0 ? fst->f_ssim / windows : 0.;
        stat->f_ssim_mean_y[t] += ssim_y * dur;
        // Appends behind the PSNR text if there is one, with the size reduced by what is already
        // used.
        size_t n = strlen( psz_message );
        snprintf( psz_message + n, sizeof(psz_message) - n, " SSIM Y:%.5f", ssim_y );
    }
    psz_message[79] = '\0';

    qenc_log( h, QENC_LOG_DEBUG,
              "frame=%4d QP=%.2f NAL=%d Slice:%c Poc:%-3d I:%-4d P:%-4d SKIP:%-4d size=%d bytes%s\n",
              h->i_frame, h->fdec->f_qp_avg_aq, h->i_nal_ref_idc,
              t == SLICE_TYPE_I ? 'I' : ( t == SLICE_TYPE_P ? 'P' : 'B' ),
              h->fdec->i_poc, fst->i_mb_count_i, fst->i_mb_count_p, fst->i_mb_count_skip,
              frame_size, psz_message );

    // Stores the updated totals back where the next picture's context, and the final report, will
    // find them.
    if( h != h->thread[0] )
        memcpy( (char *)&h->thread[0]->stat + sizeof(h->stat.frame), (char *)&h->stat + sizeof(h->stat.frame),
                sizeof(h->stat) - sizeof(h->stat.frame) );
}

/* One line per frame type (count, QP, size, PSNR when measured), and how
 * often runs of consecutive B-frames occurred. */
static void report_frames( qenc_t *h )
{
    static const char slice_type_to_char[] = { 'P', 'B', 'I' };
    static const int slice_order[] = { SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B };
    qenc_stat_t *st = &h->stat;
    // The cast comes first so that the product is formed in 64 bits.
    int64_t i_yuv_size = (int64_t)h->param.i_width * h->param.i_height * 3 / 2;
    char buf[200];

    for( int k = 0; k < 3; k++ )
    {
        int i_slice = slice_order[k];
        if( st->i_frame_count[i_slice] > 0 )
        {
            int i_count = st->i_frame_count[i_slice];
            double dur = st->f_frame_duration[i_slice];
            // Avg is the mean of the pictures' own PSNR values, while Global is computed once from
            // the summed error, so a few bad pictures lower Global more than Avg.
            if( h->param.analyse.b_psnr )
                qenc_log( h, QENC_LOG_INFO,
                          "frame %c:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                          slice_type_to_char[i_slice], i_count,
                          st->f_frame_qp[i_slice] / i_count,
                          (double)st->i_frame_size[i_slice] / i_count,
                          st->f_psnr_mean_y[i_slice] / dur, st->f_psnr_mean_u[i_slice] / dur, st->f_psnr_mean_v[i_slice] / dur,
                          st->f_psnr_average[i_slice] / dur,
                          qenc_psnr( st->f_ssd_global[i_slice], dur * i_yuv_size ) );
            else
                qenc_log( h, QENC_LOG_INFO, "frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n",
                          slice_type_to_char[i_slice], i_count,
                          st->f_frame_qp[i_slice] / i_count,
                          (double)st->i_frame_size[i_slice] / i_count );
        }
    }
    if( h->param.i_bframes && st->i_frame_count[SLICE_TYPE_B] )
    {
        char *p = buf;
        int den = 0;
        // A run of i B-frames is weighted with i + 1, for the picture that closes it, so the
        // figures are shares of pictures and not of runs. Runs of 0, 1 and 2 seen 10, 5 and 10
        // times give 10 + 10 + 30 = 50, printed as 20, 20 and 60 %.
        for( int i = 0; i <= h->param.i_bframes && i <= QENC_BFRAME_MAX; i++ )
            den += ( i + 1 ) * st->i_consecutive_bframes[i];
        for( int i = 0; i <= h->param.i_bframes && i <= QENC_BFRAME_MAX; i++ )
            p += sprintf( p, " %4.1f%%", den ? 100. * ( i + 1 ) * st->i_consecutive_bframes[i] / den : 0. );
        qenc_log( h, QENC_LOG_INFO, "consecutive B-frames:%s\n", buf );
    }
}

/* The macroblock types and partition sizes of each frame type. */
static void report_macroblocks( qenc_t *h )
{
    qenc_stat_t *st = &h->stat;
    // Rows are P and B. Columns run from 16x16 through 16x8, 8x16 and 8x8 down to the smaller
    // shapes, still in quarters of a macroblock.
    int64_t i_mb_count_size[2][7] = {{0}};
    char buf[200];
    int b_print_pcm = 0;

    // One flag for all frame types, so the PCM column appears in every line or in none.
    for( int t = 0; t < 3; t++ )
        b_print_pcm |= st->i_mb_count[t][I_PCM] > 0;

    for( int i_type = 0; i_type < 2; i_type++ )
        for( int i = 0; i < QENC_PARTTYPE_MAX; i++ )
        {
            if( i == PART_DIRECT_8x8 )
                continue; /* direct is counted as its own type */
            // The large shapes are tested by name first, since the low two bits describe
            // sub-blocks only: 3 is a whole 8x8, 1 and 2 are the two ways to halve it and 0 is
            // 4x4. Blocks that differ just in the list they use land in the same column.
            int size = i == PART_16x16 ? 0 : i == PART_16x8 ? 1 : i == PART_8x16 ? 2
                     : ( i == PART_8x8 || ( i & 3 ) == 3 ) ? 3
                     : ( i & 3 ) == 1 ? 4 : ( i & 3 ) == 2 ? 5 : 6;
            i_mb_count_size[i_type][size] += st->i_mb_partition[i_type][i];
        }

    if( st->i_frame_count[SLICE_TYPE_I] > 0 )
    {
        int64_t *i_mb_count = st->i_mb_count[SLICE_TYPE_I];
        // A hundredth of all macroblocks in these pictures: 10 pictures of 3600 give 360, so 90
        // macroblocks print as 0.25 %, rounded to one decimal.
        double i_count = (double)st->i_frame_count[SLICE_TYPE_I] * h->mb.i_mb_count / 100.0;
        qenc_print_intra_stats( i_mb_count, i_count, b_print_pcm, buf );
        qenc_log( h, QENC_LOG_INFO, "mb I  %s\n", buf );
    }
    if( st->i_frame_count[SLICE_TYPE_P] > 0 )
    {
        int64_t *i_mb_count = st->i_mb_count[SLICE_TYPE_P];
        double i_count = (double)st->i_frame_count[SLICE_TYPE_P] * h->mb.i_mb_count / 100.0;
        int64_t *i_mb_size = i_mb_count_size[SLICE_TYPE_P];
        qenc_print_intra_stats( i_mb_count, i_count, b_print_pcm, buf );
        // Sizes are in quarters, hence the factor 4, while skip counts whole macroblocks. The two
        // orientations of each halved shape are added into one figure.
        qenc_log( h, QENC_LOG_INFO,
                  "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n",
                  buf,
                  i_mb_size[0] / ( i_count * 4 ),
                  ( i_mb_size[1] + i_mb_size[2] ) / ( i_count * 4 ),
                  i_mb_size[3] / ( i_count * 4 ),
                  ( i_mb_size[4] + i_mb_size[5] ) / ( i_count * 4 ),
                  i_mb_size[6] / ( i_count * 4 ),
                  i_mb_count[P_SKIP] / i_count );
    }
    if( st->i_frame_count[SLICE_TYPE_B] > 0 )
    {
        int64_t *i_mb_count = st->i_mb_count[SLICE_TYPE_B];
        double i_count = (double)st->i_frame_count[SLICE_TYPE_B] * h->mb.i_mb_count / 100.0;
        double i_mb_list_count;
        int64_t *i_mb_size = i_mb_count_size[SLICE_TYPE_B];
        int64_t list_count[3] = {0}; /* 0 == L0, 1 == L1, 2 == BI */
        // Each half of a macroblock is classed by the lists it uses: l1 + l0 * l1 gives 0 for list
        // 0 alone, 1 for list 1 alone and 2 for both. Types that use neither are passed over. A
        // half is worth two quarters, which matches the sub-block counts added below.
        for( int i = 0; i < B_8x8; i++ )
            for( int j = 0; j < 2; j++ )
            {
                int l0 = qenc_mb_type_list_use[i][0][j];
                int l1 = qenc_mb_type_list_use[i][1][j];
                if( l0 || l1 )
                    list_count[l1 + l0 * l1] += i_mb_count[i] * 2;
            }
        list_count[0] += st->i_mb_partition[SLICE_TYPE_B][PART_L0_8x8];
        list_count[1] += st->i_mb_partition[SLICE_TYPE_B][PART_L1_8x8];
        list_count[2] += st->i_mb_partition[SLICE_TYPE_B][PART_BI_8x8];
        // Four direct sub-blocks make one direct macroblock, rounded to the nearest: 5 count as 1
        // and 6 as 2.
        int64_t direct = i_mb_count[B_DIRECT] + ( st->i_mb_partition[SLICE_TYPE_B][PART_DIRECT_8x8] + 2 ) / 4;
        // This can be zero when the B pictures hold only skipped, direct or intra macroblocks, so
        // the three list figures test it before dividing.
        i_mb_list_count = ( list_count[0] + list_count[1] + list_count[2] ) / 100.0;
        qenc_print_intra_stats( i_mb_count, i_count, b_print_pcm, buf );
        qenc_log( h, QENC_LOG_INFO,
                  "mb B  %s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%  L0:%4.1f%% L1:%4.1f%% BI:%4.1f%%\n",
                  buf,
                  i_mb_size[0] / ( i_count * 4 ),
                  ( i_mb_size[1] + i_mb_size[2] ) / ( i_count * 4 ),
                  i_mb_size[3] / ( i_count * 4 ),
                  direct / i_count,
                  i_mb_count[B_SKIP] / i_count,
                  i_mb_list_count ? list_count[0] / i_mb_list_count : 0.,
                  i_mb_list_count ? list_count[1] / i_mb_list_count : 0.,
                  i_mb_list_count ? list_count[2] / i_mb_list_count : 0. );
    }
}

/* The totals over the whole stream: transform sizes, coded block patterns,
 * references, direct modes, quality and bitrate. */
static void report_totals( qenc_t *h )
{
    qenc_stat_t *st = &h->stat;
    int64_t i_yuv_size = (int64_t)h->param.i_width * h->param.i_height * 3 / 2;
    char buf[200];

    // Without a coded picture there is no total to divide by, and nothing is printed.
    int i_frames = st->i_frame_count[0] + st->i_frame_count[1] + st->i_frame_count[2];
    if( i_frames > 0 )
    {
        int64_t i_i8x8 = 0, i_intra = 0, i_all_intra, i_skip = 0, i_inter;
        int64_t i_mb_count = (int64_t)i_frames * h->mb.i_mb_count;
        double duration = st->f_frame_duration[0] + st->f_frame_duration[1] + st->f_frame_duration[2];
        int64_t i_size = st->i_frame_size[0] + st->i_frame_size[1] + st->i_frame_size[2];
        // Bytes per second times 8 / 1000 gives kilobits: 1250000 bytes in 10 seconds are 1000
        // kb/s.
        double f_bitrate = duration > 0 ? i_size / duration * 0.008 : 0.;
        for( int t = 0; t < 3; t++ )
        {
            i_intra += st->i_mb_count[t][I_4x4] + st->i_mb_count[t][I_8x8] + st->i_mb_count[t][I_16x16];
            i_i8x8 += st->i_mb_count[t][I_8x8];
            i_skip += st->i_mb_count[t][P_SKIP] + st->i_mb_count[t][B_SKIP];
        }
        // i_intra leaves PCM out and is the base of the 8x8 transform share, as PCM has no
        // transform. i_all_intra includes it, because the intra field and coded block counters of
        // qenc_stat_mb do too.
        i_all_intra = i_intra;
        for( int t = 0; t < 3; t++ )
            i_all_intra += st->i_mb_count[t][I_PCM];
        i_inter = i_mb_count - i_skip - i_intra;

        if( h->param.b_interlaced )
        {
            char *fieldstats = buf;
            // Emptied first, so the line still prints properly when there are neither inter nor
            // skipped macroblocks.
            fieldstats[0] = 0;
            if( i_inter )
                fieldstats += sprintf( fieldstats, " inter:%.1f%%", 100. * st->i_mb_field[1] / i_inter );
            if( i_skip )
                sprintf( fieldstats, " skip:%.1f%%", 100. * st->i_mb_field[2] / i_skip );
            qenc_log( h, QENC_LOG_INFO, "field mbs: intra: %.1f%%%s\n",
                      i_all_intra ? 100. * st->i_mb_field[0] / i_all_intra : 0., buf );
        }

        if( h->pps->b_transform_8x8_mode )
        {
            buf[0] = 0;
            if( st->i_mb_count_8x8dct[0] )
                sprintf( buf, " inter:%.1f%%", 100. * st->i_mb_count_8x8dct[1] / st->i_mb_count_8x8dct[0] );
            qenc_log( h, QENC_LOG_INFO, "8x8 transform intra:%.1f%%%s\n",
                      i_intra ? 100. * i_i8x8 / i_intra : 0., buf );
        }

        // With i_direct at 3 the line appears whenever there are B pictures; otherwise only if
        // both modes really occurred, since a single mode would just read 100 %.
        if( ( h->param.analyse.i_direct == 3 || ( st->i_direct_frames[0] && st->i_direct_frames[1] ) )
            && st->i_frame_count[SLICE_TYPE_B] )
        {
            qenc_log( h, QENC_LOG_INFO, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n",
                      st->i_direct_frames[1] * 100. / st->i_frame_count[SLICE_TYPE_B],
                      st->i_direct_frames[0] * 100. / st->i_frame_count[SLICE_TYPE_B] );
        }

        buf[0] = 0;
        if( i_mb_count != i_all_intra )
        {
            // Skipped macroblocks are part of this base, so they lower the inter figures as
            // uncoded ones. Luma is divided by n * 4 because it counts 8x8 blocks.
            int64_t n = i_mb_count - i_all_intra;
            sprintf( buf, " inter: %.1f%% %.1f%% %.1f%%",
                     st->i_mb_cbp[1] * 100.0 / ( n * 4 ),
                     st->i_mb_cbp[3] * 100.0 / n,
                     st->i_mb_cbp[5] * 100.0 / n );
        }
        qenc_log( h, QENC_LOG_INFO, "coded y,uvDC,uvAC intra: %.1f%% %.1f%% %.1f%%%s\n",
                  i_all_intra ? st->i_mb_cbp[0] * 100.0 / ( i_all_intra * 4 ) : 0.,
                  i_all_intra ? st->i_mb_cbp[2] * 100.0 / i_all_intra : 0.,
                  i_all_intra ? st->i_mb_cbp[4] * 100.0 / i_all_intra : 0., buf );

        /* Prediction modes: the reduced DC forms count as DC. */
        int64_t fixed_pred_modes[4][9] = {{0}};
        int64_t sum_pred_modes[4] = {0};
        for( int i = 0; i <= 3; i++ )          /* 16x16: V, H, DC, plane */
        {
            fixed_pred_modes[0][i] += st->i_mb_pred_mode[0][i];
            sum_pred_modes[0] += st->i_mb_pred_mode[0][i];
        }
        // Modes 4 to 6 are added to index 2, the place of DC in the 16x16 order, and to the sum,
        // so the four printed shares still make 100 %.
        for( int i = 4; i <= 6; i++ )
        {
            fixed_pred_modes[0][2] += st->i_mb_pred_mode[0][i];
            sum_pred_modes[0] += st->i_mb_pred_mode[0][i];
        }
        if( sum_pred_modes[0] )
            qenc_log( h, QENC_LOG_INFO, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                      fixed_pred_modes[0][0] * 100.0 / sum_pred_modes[0],
                      fixed_pred_modes[0][1] * 100.0 / sum_pred_modes[0],
                      fixed_pred_modes[0][2] * 100.0 / sum_pred_modes[0],
                      fixed_pred_modes[0][3] * 100.0 / sum_pred_modes[0] );
        // Row 1 is 8x8 and row 2 is 4x4, which ( 3 - i ) * 4 turns into the printed 8 and 4. Here
        // modes 9 to 11 are the reduced DC forms, and DC is again index 2.
        for( int i = 1; i <= 2; i++ )
        {
            for( int j = 0; j <= 8; j++ )
            {
                fixed_pred_modes[i][j] += st->i_mb_pred_mode[i][j];
                sum_pred_modes[i] += st->i_mb_pred_mode[i][j];
            }
            for( int j = 9; j <= 11; j++ )
            {
                fixed_pred_modes[i][2] += st->i_mb_pred_mode[i][j];
                sum_pred_modes[i] += st->i_mb_pred_mode[i][j];
            }
            if( sum_pred_modes[i] )
                qenc_log( h, QENC_LOG_INFO,
                          "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                          ( 3 - i ) * 4,
                          fixed_pred_modes[i][0] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][1] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][2] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][3] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][4] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][5] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][6] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][7] * 100.0 / sum_pred_modes[i],
                          fixed_pred_modes[i][8] * 100.0 / sum_pred_modes[i] );
        }
        // The chroma order begins with DC, so its place is index 0 and not 2 as in the luma rows.
        for( int i = 0; i <= 3; i++ )
        {
            fixed_pred_modes[3][i] += st->i_mb_pred_mode[3][i];
            sum_pred_modes[3] += st->i_mb_pred_mode[3][i];
        }
        for( int i = 4; i <= 6; i++ )
        {
            fixed_pred_modes[3][0] += st->i_mb_pred_mode[3][i];
            sum_pred_modes[3] += st->i_mb_pred_mode[3][i];
        }
        if( sum_pred_modes[3] )
            qenc_log( h, QENC_LOG_INFO, "i8c dc,h,v,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
                      fixed_pred_modes[3][0] * 100.0 / sum_pred_modes[3],
                      fixed_pred_modes[3][1] * 100.0 / sum_pred_modes[3],
                      fixed_pred_modes[3][2] * 100.0 / sum_pred_modes[3],
                      fixed_pred_modes[3][3] * 100.0 / sum_pred_modes[3] );

        if( h->param.analyse.i_weightp >= 1 && st->i_frame_count[SLICE_TYPE_P] > 0 )
            qenc_log( h, QENC_LOG_INFO, "Weighted P-Frames: Y:%.1f%% UV:%.1f%%\n",
                      st->i_wpred[0] * 100.0 / st->i_frame_count[SLICE_TYPE_P],
                      st->i_wpred[1] * 100.0 / st->i_frame_count[SLICE_TYPE_P] );

        for( int i_list = 0; i_list < 2; i_list++ )
            for( int i_slice = 0; i_slice < 2; i_slice++ )
            {
                char *p = buf;
                int64_t i_den = 0;
                int i_max = 0;
                for( int i = 0; i < 32; i++ )
                    if( st->i_mb_count_ref[i_slice][i_list][i] )
                    {
                        i_den += st->i_mb_count_ref[i_slice][i_list][i];
                        i_max = i;
                    }
                // Nothing beyond reference 0 was used, so a distribution would say nothing.
                // Passing this test also means that i_den is not zero.
                if( i_max == 0 )
                    continue;
                // Unused references below the highest one are printed as 0.0 % to keep the
                // positions meaningful. An entry normally takes six characters, so 32 of them need
                // about 193 of the 200 bytes.
                for( int i = 0; i <= i_max; i++ )
                    p += sprintf( p, " %4.1f%%", 100. * st->i_mb_count_ref[i_slice][i_list][i] / i_den );
                qenc_log( h, QENC_LOG_INFO, "ref %c L%d:%s\n", "PB"[i_slice], i_list, buf );
            }

        if( h->param.analyse.b_ssim )
        {
            // The decibel figure is derived from the mean itself, not averaged over the pictures'
            // decibel values.
            float ssim = (float)( ( st->f_ssim_mean_y[0] + st->f_ssim_mean_y[1] + st->f_ssim_mean_y[2] ) / duration );
            qenc_log( h, QENC_LOG_INFO, "SSIM Mean Y:%.7f (%6.3fdb)\n", ssim, qenc_ssim_db( ssim ) );
        }
        if( h->param.analyse.b_psnr )
        {
            qenc_log( h, QENC_LOG_INFO,
                      "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                      ( st->f_psnr_mean_y[0] + st->f_psnr_mean_y[1] + st->f_psnr_mean_y[2] ) / duration,
                      ( st->f_psnr_mean_u[0] + st->f_psnr_mean_u[1] + st->f_psnr_mean_u[2] ) / duration,
                      ( st->f_psnr_mean_v[0] + st->f_psnr_mean_v[1] + st->f_psnr_mean_v[2] ) / duration,
                      ( st->f_psnr_average[0] + st->f_psnr_average[1] + st->f_psnr_average[2] ) / duration,
                      qenc_psnr( st->f_ssd_global[0] + st->f_ssd_global[1] + st->f_ssd_global[2], duration * i_yuv_size ),
                      f_bitrate );
        }
        else
            qenc_log( h, QENC_LOG_INFO, "kb/s:%.2f\n", f_bitrate );
    }
}

// Prints the final report from the totals in h, so h has to be the handle to which
// qenc_stat_frame_end copies them, thread[0]. The rate control summary comes between the
// macroblock lines and the stream totals.
void qenc_encoder_print_report( qenc_t *h )
{
    report_frames( h );
    report_macroblocks( h );
    qenc_ratecontrol_summary( h );
    report_totals( h );
}
