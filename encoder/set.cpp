/* Sequence and picture parameter sets, scaling lists and level limits. */
#include "encoder/set.h"

#include <math.h>
#include <string.h>

#include "common/common.h"
#include "common/cqm.h"
#include "common/dct.h"

// Derives the H.264 sequence and picture parameter sets from the encoder's parameters, writes them
// as bits and compares the stream with its level's limits. Initialising and writing are separate
// steps joined by the structs: the init functions settle the derived values, and the writers
// subtract the offsets the syntax wants. The SPS comes first, since the PPS copies its id and the
// level check reads its frame size and buffer depth. A PPS holds pointers to its scaling lists,
// some of them into the parameter record, which must therefore outlive it. The table below is
// searched by equal level_idc up to the zero entry.
const qenc_level_t qenc_level_limits[17] =
{
    { 10,   1485,    99,   152064,     64,    175,  64, 64,  0, 2, 0, 0, 1 },
    {  9,   1485,    99,   152064,    128,    350,  64, 64,  0, 2, 0, 0, 1 }, /* 1b */
    { 11,   3000,   396,   345600,    192,    500, 128, 64,  0, 2, 0, 0, 1 },
    { 12,   6000,   396,   912384,    384,   1000, 128, 64,  0, 2, 0, 0, 1 },
    { 13,  11880,   396,   912384,    768,   2000, 128, 64,  0, 2, 0, 0, 1 },
    { 20,  11880,   396,   912384,   2000,   2000, 128, 64,  0, 2, 0, 0, 1 },
    { 21,  19800,   792,  1824768,   4000,   4000, 256, 64,  0, 2, 0, 0, 0 },
    { 22,  20250,  1620,  3110400,   4000,   4000, 256, 64,  0, 2, 0, 0, 0 },
    { 30,  40500,  1620,  3110400,  10000,  10000, 256, 32, 22, 2, 0, 1, 0 },
    { 31, 108000,  3600,  6912000,  14000,  14000, 512, 16, 60, 4, 1, 1, 0 },
    { 32, 216000,  5120,  7864320,  20000,  20000, 512, 16, 60, 4, 1, 1, 0 },
    { 40, 245760,  8192, 12582912,  20000,  25000, 512, 16, 60, 4, 1, 1, 0 },
    { 41, 245760,  8192, 12582912,  50000,  62500, 512, 16, 24, 2, 1, 1, 0 },
    { 42, 522240,  8704, 13369344,  50000,  62500, 512, 16, 24, 2, 1, 1, 1 },
    { 50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 2, 1, 1, 1 },
    { 51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1 },
    { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }
};

namespace {

// Intra and inter tables alternate for the four 4x4 lists, so luma and chroma of one kind share a
// table; the two 8x8 lists follow. There is no range check: idx must be 0 to 5.
const uint8_t *default_list( int idx )
{
    static const uint8_t * const lists[6] =
    {
        qenc_cqm_jvt4i, qenc_cqm_jvt4p, qenc_cqm_jvt4i,
        qenc_cqm_jvt4p, qenc_cqm_jvt8i, qenc_cqm_jvt8p,
    };
    return lists[idx];
}

/* The smallest n of at least 4 for which 2 to the n exceeds m. */
int log2_above( int m )
{
    // The writer codes these widths minus 4, so 4 is the least that can be expressed. The
    // comparison is strict: 15 gives 4, but 16 gives 5. The cap of 30 keeps the shift inside a
    // positive int.
    int n = 4;
    while( n < 30 && ( 1 << n ) <= m )
        n++;
    return n;
}

} // namespace

// Later steps use earlier results: reorder depth feeds the buffer size, which feeds the frame
// number width, and the height must be rounded for interlacing before the cropping is worked out.
void qenc_sps_init( qenc_sps_t *sps, int i_id, const qenc_param_t *param )
{
    /* The HRD members belong to rate control; everything else is set here. */
    auto hrd = sps->vui.hrd;
    // Clearing the rest lets the conditional members below stay zero when their condition fails.
    // The HRD copy has to be taken before this and put back after it.
    memset( sps, 0, sizeof(*sps) );
    sps->vui.hrd = hrd;

    sps->i_id = i_id;
    // Rounds up to whole 16-pixel macroblocks: a height of 1080 gives 68 rows, or 1088 lines. The
    // surplus is cropped away further down.
    sps->i_mb_width = ( param->i_width + 15 ) / 16;
    sps->i_mb_height = ( param->i_height + 15 ) / 16;

    // Constant QP 0 means lossless coding, which only the High 4:4:4 Predictive profile offers
    // here, so this test comes before the others. The rest of the chain goes from the most
    // demanding tools to the least and takes the first profile that covers them.
    sps->b_qpprime_y_zero_transform_bypass = param->rc.i_rc_method == QENC_RC_CQP && param->rc.i_qp == 0;
    if( sps->b_qpprime_y_zero_transform_bypass )
        sps->i_profile_idc = PROFILE_HIGH444_PREDICTIVE;
    else if( param->analyse.b_8x8dct || param->i_cqm != QENC_CQM_FLAT )
        sps->i_profile_idc = PROFILE_HIGH;
    else if( param->b_cabac || param->i_bframes > 0 || param->b_interlaced || param->b_fake_interlaced
             || param->analyse.i_weightp > 0 )
        sps->i_profile_idc = PROFILE_MAIN;
    else
        sps->i_profile_idc = PROFILE_BASELINE;

    sps->b_constraint_set0 = sps->i_profile_idc == PROFILE_BASELINE;
    // Profile numbers rise from Baseline to Main to High, so this is set for both Baseline and
    // Main.
    sps->b_constraint_set1 = sps->i_profile_idc <= PROFILE_MAIN;
    sps->b_constraint_set2 = 0;
    sps->b_constraint_set3 = 0;

    sps->i_level_idc = param->i_level;
    // Level 9 stands for 1b. The High profiles signal it directly as 9, while the older ones need
    // the flag to tell it from level 1.1.
    if( param->i_level == 9 && ( sps->i_profile_idc == PROFILE_BASELINE || sps->i_profile_idc == PROFILE_MAIN ) )
    {
        /* Level 1b in Baseline and Main: level_idc 11 with constraint_set3. */
        sps->b_constraint_set3 = 1;
        sps->i_level_idc = 11;
    }

    sps->vui.i_num_reorder_frames = param->i_b_pyramid ? 2 : param->i_bframes ? 1 : 0;
    // The buffer must hold the reference frames, the frames waiting for reordering plus the
    // current one, and at least 4 frames with a pyramid. The format allows no more than 16.
    int dpb = QENC_MAX( QENC_MAX( param->i_frameref, 1 + sps->vui.i_num_reorder_frames ),
                        QENC_MAX( param->i_b_pyramid ? 4 : 1, param->i_dpb_size ) );
    sps->vui.i_max_dec_frame_buffering = sps->i_num_ref_frames = QENC_MIN( 16, dpb );
    // The comparison yields 1 or 0, so a strict pyramid gives up one reference but keeps the
    // output buffer. With 3 reference frames and a strict pyramid, the buffer is 4 and the
    // reference count 3.
    sps->i_num_ref_frames -= param->i_b_pyramid == QENC_B_PYRAMID_STRICT;
    // With a keyframe interval of 1 nothing is predicted from another frame, so no frames need to
    // be kept. This must come before the frame number width, which is derived from the buffer
    // size.
    if( param->i_keyint == 1 )
    {
        sps->i_num_ref_frames = 0;
        sps->vui.i_max_dec_frame_buffering = 0;
    }

    // The range has to exceed the span of frame numbers in the buffer, with double room for a
    // pyramid. A buffer of 16 with a pyramid gives 33, hence 6 bits.
    int max_frame_num = sps->vui.i_max_dec_frame_buffering * ( param->i_b_pyramid ? 2 : 1 ) + 1;
    if( param->b_intra_refresh )
    {
        // A refresh wave can last about one frame per macroblock column, and frame numbers must
        // not wrap during it. For 120 columns, an interval of 250 and 3 B-frames this is 119 + 3 =
        // 122, hence 7 bits.
        int refresh = QENC_MIN( param->i_keyint, sps->i_mb_width - 1 ) + param->i_bframes;
        max_frame_num = QENC_MAX( max_frame_num, refresh );
    }
    sps->i_log2_max_frame_num = log2_above( max_frame_num );

    if( param->i_bframes > 0 || param->b_interlaced )
    {
        sps->i_poc_type = 0;
        // Order counts advance by two per frame, so the range grows with the B-frame run. Three
        // B-frames with a pyramid give (12 + 8) * 2 = 40, hence 6 bits.
        int max_poc = ( 4 * param->i_bframes + 8 ) * ( param->i_b_pyramid ? 2 : 1 );
        sps->i_log2_max_poc_lsb = log2_above( max_poc );
    }
    else
        sps->i_poc_type = 2;

    sps->b_vui = 1;
    sps->b_gaps_in_frame_num_value_allowed = 0;
    // The standard requires this flag whenever frame_mbs_only is 0, so it must not be cleared for
    // interlaced streams.
    sps->b_direct8x8_inference = 1;
    sps->b_frame_mbs_only = !( param->b_interlaced || param->b_fake_interlaced );
    // Field-capable streams count height in pairs of macroblock rows, so an odd count is raised:
    // 720 lines give 45 rows, which become 46.
    if( !sps->b_frame_mbs_only )
        sps->i_mb_height = ( sps->i_mb_height + 1 ) & ~1;
    sps->b_mb_adaptive_frame_field = param->b_interlaced;

    sps->crop.i_left = (int)param->crop_rect.i_left;
    sps->crop.i_top = (int)param->crop_rect.i_top;
    // Adds the macroblock padding to the crop the caller asked for. A width of 1366 is coded as
    // 1376, so 10 more columns are cropped on the right.
    sps->crop.i_right = (int)param->crop_rect.i_right + sps->i_mb_width * 16 - param->i_width;
    sps->crop.i_bottom = (int)param->crop_rect.i_bottom + sps->i_mb_height * 16 - param->i_height;
    if( !sps->b_frame_mbs_only )
    {
        /* Field-capable streams crop in units of 4 rows; the writer halves again. */
        sps->crop.i_top >>= 1;
        sps->crop.i_bottom >>= 1;
    }
    sps->b_crop = sps->crop.i_left || sps->crop.i_top || sps->crop.i_right || sps->crop.i_bottom;

    sps->vui.b_aspect_ratio_info_present = 0;
    if( param->vui.i_sar_width > 0 && param->vui.i_sar_height > 0 )
    {
        sps->vui.b_aspect_ratio_info_present = 1;
        sps->vui.i_sar_width = param->vui.i_sar_width;
        sps->vui.i_sar_height = param->vui.i_sar_height;
    }

    // Zero means unspecified and is not signalled. Of the other values, 1 writes the flag as 0 and
    // 2 writes it as 1.
    sps->vui.b_overscan_info_present = param->vui.i_overscan > 0 && param->vui.i_overscan <= 2;
    if( sps->vui.b_overscan_info_present )
        sps->vui.b_overscan_info = param->vui.i_overscan == 2;

    // The unsigned cast turns negative values into large ones, so a single comparison catches both
    // ends. Out-of-range input becomes the code for unspecified: 5 for the video format, 2 for the
    // colour fields.
    sps->vui.i_vidformat = (unsigned)param->vui.i_videoformat <= 5 ? param->vui.i_videoformat : 5;
    sps->vui.b_fullrange = param->vui.b_fullrange != 0;
    sps->vui.i_colorprim = (unsigned)param->vui.i_colorprim <= 8 ? param->vui.i_colorprim : 2;
    sps->vui.i_transfer = (unsigned)param->vui.i_transfer <= 10 ? param->vui.i_transfer : 2;
    sps->vui.i_colmatrix = (unsigned)param->vui.i_colormatrix <= 8 ? param->vui.i_colormatrix : 2;
    sps->vui.b_color_description_present = sps->vui.i_colorprim != 2 || sps->vui.i_transfer != 2
                                        || sps->vui.i_colmatrix != 2;
    // The whole block is left out when each value equals what a decoder assumes without it.
    sps->vui.b_signal_type_present = sps->vui.i_vidformat != 5 || sps->vui.b_fullrange
                                  || sps->vui.b_color_description_present;

    sps->vui.b_chroma_loc_info_present = param->vui.i_chromaloc > 0 && param->vui.i_chromaloc <= 5;
    if( sps->vui.b_chroma_loc_info_present )
    {
        sps->vui.i_chroma_loc_top = param->vui.i_chromaloc;
        sps->vui.i_chroma_loc_bottom = param->vui.i_chromaloc;
    }

    sps->vui.b_timing_info_present = param->i_timebase_num > 0 && param->i_timebase_den > 0;
    if( sps->vui.b_timing_info_present )
    {
        sps->vui.i_num_units_in_tick = param->i_timebase_num;
        // A tick lasts one field, so the scale is doubled: a timebase of 1/25 gives 1 unit at a
        // scale of 50, and a frame spans two ticks.
        sps->vui.i_time_scale = param->i_timebase_den * 2;
        sps->vui.b_fixed_frame_rate = !param->b_vfr_input;
    }

    sps->vui.b_vcl_hrd_parameters_present = 0;
    sps->vui.b_nal_hrd_parameters_present = param->i_nal_hrd == QENC_NAL_HRD_VBR || param->i_nal_hrd == QENC_NAL_HRD_CBR;
    sps->vui.b_pic_struct_present = param->b_pic_struct;

    sps->vui.b_bitstream_restriction = 1;
    if( sps->vui.b_bitstream_restriction )
    {
        sps->vui.b_motion_vectors_over_pic_boundaries = 1;
        sps->vui.i_max_bytes_per_pic_denom = 0;
        sps->vui.i_max_bits_per_mb_denom = 0;
        // Vectors are in quarter samples. A range of 512 gives 2047, whose base-2 logarithm
        // truncates to 10, plus 1 is 11; without the -1 it would be 12. The floor of 1 keeps the
        // logarithm defined.
        int mv = QENC_MAX( 1, param->analyse.i_mvrange * 4 - 1 );
        sps->vui.i_log2_max_mv_length_horizontal =
        sps->vui.i_log2_max_mv_length_vertical = (int)log2f( (float)mv ) + 1;
    }
}

// Compares both terms without reducing them, so 24:22 returns 255 although it equals 12:11.
// Results start at 1 because 0 means unspecified: 40:33 is entry 4 and returns 5.
int qenc_sar_aspect_ratio_idc( int i_sar_width, int i_sar_height )
{
    static const struct { int w, h; } sar[] =
    {
        {   1,  1 }, {  12, 11 }, {  10, 11 }, {  16, 11 }, {  40, 33 }, {  24, 11 }, {  20, 11 }, {  32, 11 },
        {  80, 33 }, {  18, 11 }, {  15, 11 }, {  64, 33 }, { 160, 99 }, {   4,  3 }, {   3,  2 }, {   2,  1 },
    };
    for( int i = 0; i < QENC_ARRAY_ELEMS(sar); i++ )
        if( sar[i].w == i_sar_width && sar[i].h == i_sar_height )
            return i + 1;
    return 255;
}

// The field order is fixed by the standard. Optional groups are preceded by their presence flag,
// and both must be decided by the same member or a decoder loses its place.
void qenc_sps_write( bs_t *s, const qenc_sps_t *sps )
{
    bs_realign( s );
    bs_write( s, 8, sps->i_profile_idc );
    bs_write1( s, sps->b_constraint_set0 );
    bs_write1( s, sps->b_constraint_set1 );
    bs_write1( s, sps->b_constraint_set2 );
    bs_write1( s, sps->b_constraint_set3 );
    bs_write( s, 4, 0 ); /* reserved */
    bs_write( s, 8, sps->i_level_idc );
    bs_write_ue( s, sps->i_id );

    // Decoders expect these fields only for the High profiles; in a Baseline or Main SPS they
    // would be read as the fields that follow.
    if( sps->i_profile_idc >= PROFILE_HIGH )
    {
        bs_write_ue( s, 1 ); /* chroma_format_idc: 4:2:0 */
        bs_write_ue( s, 0 ); /* bit_depth_luma_minus8 */
        bs_write_ue( s, 0 ); /* bit_depth_chroma_minus8 */
        bs_write1( s, sps->b_qpprime_y_zero_transform_bypass );
        bs_write1( s, 0 );   /* seq_scaling_matrix_present_flag: the lists go in the PPS */
    }

    bs_write_ue( s, sps->i_log2_max_frame_num - 4 );
    bs_write_ue( s, sps->i_poc_type );
    if( sps->i_poc_type == 0 )
        bs_write_ue( s, sps->i_log2_max_poc_lsb - 4 );

    bs_write_ue( s, sps->i_num_ref_frames );
    bs_write1( s, sps->b_gaps_in_frame_num_value_allowed );
    bs_write_ue_big( s, sps->i_mb_width - 1 );
    // The negated flag serves as the shift count: field-capable streams write the height in row
    // pairs, so 68 rows are sent as 33 instead of 67.
    bs_write_ue_big( s, ( sps->i_mb_height >> !sps->b_frame_mbs_only ) - 1 );
    bs_write1( s, sps->b_frame_mbs_only );
    if( !sps->b_frame_mbs_only )
        bs_write1( s, sps->b_mb_adaptive_frame_field );
    bs_write1( s, sps->b_direct8x8_inference );

    bs_write1( s, sps->b_crop );
    if( sps->b_crop )
    {
        // With 4:2:0 chroma the crop unit is two samples. For 1080 progressive lines the 8 padding
        // rows are written as 4; an interlaced stream has already halved them and writes 2, in
        // units of 4 rows.
        bs_write_ue_big( s, sps->crop.i_left / 2 );
        bs_write_ue_big( s, sps->crop.i_right / 2 );
        bs_write_ue_big( s, sps->crop.i_top / 2 );
        bs_write_ue_big( s, sps->crop.i_bottom / 2 );
    }

    bs_write1( s, sps->b_vui );
    if( sps->b_vui )
    {
        bs_write1( s, sps->vui.b_aspect_ratio_info_present );
        if( sps->vui.b_aspect_ratio_info_present )
        {
            int idc = qenc_sar_aspect_ratio_idc( sps->vui.i_sar_width, sps->vui.i_sar_height );
            bs_write( s, 8, idc );
            // Code 255 tells the decoder that two explicit 16-bit terms follow.
            if( idc == 255 )
            {
                bs_write( s, 16, sps->vui.i_sar_width );
                bs_write( s, 16, sps->vui.i_sar_height );
            }
        }

        bs_write1( s, sps->vui.b_overscan_info_present );
        if( sps->vui.b_overscan_info_present )
            bs_write1( s, sps->vui.b_overscan_info );

        bs_write1( s, sps->vui.b_signal_type_present );
        if( sps->vui.b_signal_type_present )
        {
            bs_write( s, 3, sps->vui.i_vidformat );
            bs_write1( s, sps->vui.b_fullrange );
            bs_write1( s, sps->vui.b_color_description_present );
            if( sps->vui.b_color_description_present )
            {
                bs_write( s, 8, sps->vui.i_colorprim );
                bs_write( s, 8, sps->vui.i_transfer );
                bs_write( s, 8, sps->vui.i_colmatrix );
            }
        }

        bs_write1( s, sps->vui.b_chroma_loc_info_present );
        if( sps->vui.b_chroma_loc_info_present )
        {
            bs_write_ue( s, sps->vui.i_chroma_loc_top );
            bs_write_ue( s, sps->vui.i_chroma_loc_bottom );
        }

        bs_write1( s, sps->vui.b_timing_info_present );
        if( sps->vui.b_timing_info_present )
        {
            bs_write32( s, sps->vui.i_num_units_in_tick );
            bs_write32( s, sps->vui.i_time_scale );
            bs_write1( s, sps->vui.b_fixed_frame_rate );
        }

        bs_write1( s, sps->vui.b_nal_hrd_parameters_present );
        if( sps->vui.b_nal_hrd_parameters_present )
        {
            // Counts, values and most lengths are sent minus one, so they must be at least 1 when
            // HRD signalling is on. They are the values qenc_sps_init preserved.
            bs_write_ue( s, sps->vui.hrd.i_cpb_cnt - 1 );
            bs_write( s, 4, sps->vui.hrd.i_bit_rate_scale );
            bs_write( s, 4, sps->vui.hrd.i_cpb_size_scale );
            bs_write_ue_big( s, sps->vui.hrd.i_bit_rate_value - 1 );
            bs_write_ue_big( s, sps->vui.hrd.i_cpb_size_value - 1 );
            bs_write1( s, sps->vui.hrd.b_cbr_hrd );
            bs_write( s, 5, sps->vui.hrd.i_initial_cpb_removal_delay_length - 1 );
            bs_write( s, 5, sps->vui.hrd.i_cpb_removal_delay_length - 1 );
            bs_write( s, 5, sps->vui.hrd.i_dpb_output_delay_length - 1 );
            bs_write( s, 5, sps->vui.hrd.i_time_offset_length );
        }

        bs_write1( s, sps->vui.b_vcl_hrd_parameters_present );
        // This flag is shared by the NAL and VCL parameters and appears once if either is present.
        if( sps->vui.b_nal_hrd_parameters_present || sps->vui.b_vcl_hrd_parameters_present )
            bs_write1( s, 0 ); /* low_delay_hrd_flag */

        bs_write1( s, sps->vui.b_pic_struct_present );
        bs_write1( s, sps->vui.b_bitstream_restriction );
        if( sps->vui.b_bitstream_restriction )
        {
            bs_write1( s, sps->vui.b_motion_vectors_over_pic_boundaries );
            bs_write_ue( s, sps->vui.i_max_bytes_per_pic_denom );
            bs_write_ue( s, sps->vui.i_max_bits_per_mb_denom );
            bs_write_ue( s, sps->vui.i_log2_max_mv_length_horizontal );
            bs_write_ue( s, sps->vui.i_log2_max_mv_length_vertical );
            bs_write_ue( s, sps->vui.i_num_reorder_frames );
            bs_write_ue( s, sps->vui.i_max_dec_frame_buffering );
        }
    }

    bs_rbsp_trailing( s );
    bs_flush( s );
}

// Works in place on a square matrix of w by w bytes. Visiting only the cells below the diagonal
// swaps each pair once; a full sweep would swap them back. A second call restores the original.
void qenc_transpose( uint8_t *buf, int w )
{
    for( int i = 0; i < w; i++ )
        for( int j = 0; j < i; j++ )
        {
            uint8_t t = buf[w*i+j];
            buf[w*i+j] = buf[w*j+i];
            buf[w*j+i] = t;
        }
}

// Needs an initialised SPS for its id. With custom matrices it also modifies param and keeps
// pointers into it.
void qenc_pps_init( qenc_pps_t *pps, int i_id, qenc_param_t *param, const qenc_sps_t *sps )
{
    memset( pps, 0, sizeof(*pps) );
    pps->i_id = i_id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = param->b_cabac;

    pps->b_pic_order = param->b_interlaced;
    pps->i_num_slice_groups = 1;

    pps->i_num_ref_idx_l0_default_active = param->i_frameref;
    pps->i_num_ref_idx_l1_default_active = 1;

    pps->b_weighted_pred = param->analyse.i_weightp > 0;
    // Mode 2 is implicit weighting, where the decoder derives the weights from picture distances
    // and none are sent.
    pps->i_weighted_bipred_idc = param->analyse.b_weightb ? 2 : 0;

    // Slices code their quantiser relative to this value. The writer subtracts 26, so ABR's
    // starting point costs a single bit.
    pps->i_pic_init_qp = param->rc.i_rc_method == QENC_RC_ABR ? 26 : QENC_MIN( param->rc.i_qp, 51 );
    pps->i_pic_init_qs = 26;

    pps->i_chroma_qp_index_offset = param->analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control = 1;
    pps->b_constrained_intra_pred = param->b_constrained_intra;
    pps->b_redundant_pic_cnt = 0;

    pps->b_transform_8x8_mode = param->analyse.b_8x8dct != 0;

    pps->i_cqm_preset = param->i_cqm;
    switch( pps->i_cqm_preset )
    {
        case QENC_CQM_FLAT:
            for( int i = 0; i < 6; i++ )
                pps->scaling_list[i] = qenc_cqm_flat16;
            break;
        case QENC_CQM_JVT:
            for( int i = 0; i < 6; i++ )
                pps->scaling_list[i] = default_list( i );
            break;
        case QENC_CQM_CUSTOM:
        {
            /* The parameters hold the matrices row by row. */
            uint8_t *lists[6] = { param->cqm4iy, param->cqm4py, param->cqm4ic, param->cqm4pc,
                                  param->cqm8iy, param->cqm8py };
            for( int i = 0; i < 6; i++ )
            {
                int n = i < 4 ? 4 : 8;
                qenc_transpose( lists[i], n );
                // Zero cannot be sent as a matrix entry, because the list syntax gives it a
                // special meaning. A single zero therefore replaces the whole matrix with its
                // default.
                pps->scaling_list[i] = memchr( lists[i], 0, n * n ) ? default_list( i ) : lists[i];
            }
            break;
        }
        default:
            break;
    }
}

// Tries the cheapest form first: a lone 0 bit for the fallback, then a marker for the default
// list, then the coefficients as differences in zigzag order.
void qenc_scaling_list_write( bs_t *s, const qenc_pps_t *pps, int idx )
{
    const int len = idx < 4 ? 16 : 64;
    const uint8_t *zigzag = idx < 4 ? qenc_zigzag_scan4[0] : qenc_zigzag_scan8[0];
    const uint8_t *list = pps->scaling_list[idx];
    const uint8_t *def_list = default_list( idx );
    /* In a PPS without SPS lists the chroma 4x4 lists fall back to the luma
     * list of their kind, the others to their default (H.264 fall-back rule A). */
    const uint8_t *fallback = idx == CQM_4IC ? pps->scaling_list[CQM_4IY]
                            : idx == CQM_4PC ? pps->scaling_list[CQM_4PY]
                            : def_list;
    if( !memcmp( list, fallback, len ) )
        bs_write1( s, 0 ); /* scaling_list_present_flag */
    else if( !memcmp( list, def_list, len ) )
    {
        bs_write1( s, 1 );
        bs_write_se( s, -8 ); /* nextScale 0: use the default list */
    }
    else
    {
        /* The trailing run of equal values is left to the decoder's repetition
         * when that saves bits. */
        int run;
        // Walks back from the end until two neighbours differ, leaving run as the number of
        // entries to send. It stops at 1 at the lowest, so the first entry is always coded.
        for( run = len; run > 1; run-- )
            if( list[zigzag[run-1]] != list[zigzag[run-2]] )
                break;
        // A repeated value costs one bit as a zero difference, while the end marker costs more.
        // For a tail of 16s the marker takes 11 bits: 15 repeats are worth cutting, 8 are written
        // out.
        if( run < len && len - run < bs_size_se( (int8_t)-list[zigzag[run]] ) )
            run = len;

        bs_write1( s, 1 );
        // The first entry is coded against 8, the decoder's starting value. Differences wrap
        // modulo 256: going from 8 to 200 is sent as -64, and the decoder gets back to 200.
        for( int j = 0; j < run; j++ )
            bs_write_se( s, (int8_t)( list[zigzag[j]] - ( j > 0 ? list[zigzag[j-1]] : 8 ) ) );
        if( run < len )
            bs_write_se( s, (int8_t)-list[zigzag[run]] );
    }
}

void qenc_pps_write( bs_t *s, const qenc_pps_t *pps )
{
    bs_realign( s );
    bs_write_ue( s, pps->i_id );
    bs_write_ue( s, pps->i_sps_id );

    bs_write1( s, pps->b_cabac );
    bs_write1( s, pps->b_pic_order );
    bs_write_ue( s, pps->i_num_slice_groups - 1 );

    bs_write_ue( s, pps->i_num_ref_idx_l0_default_active - 1 );
    bs_write_ue( s, pps->i_num_ref_idx_l1_default_active - 1 );
    bs_write1( s, pps->b_weighted_pred );
    bs_write( s, 2, pps->i_weighted_bipred_idc );

    bs_write_se( s, pps->i_pic_init_qp - 26 );
    bs_write_se( s, pps->i_pic_init_qs - 26 );
    bs_write_se( s, pps->i_chroma_qp_index_offset );

    bs_write1( s, pps->b_deblocking_filter_control );
    bs_write1( s, pps->b_constrained_intra_pred );
    bs_write1( s, pps->b_redundant_pic_cnt );

    // These trailing fields belong to the High profiles. The condition matches the one by which
    // qenc_sps_init picks such a profile, so Baseline and Main streams never carry them.
    if( pps->b_transform_8x8_mode || pps->i_cqm_preset != QENC_CQM_FLAT )
    {
        bs_write1( s, pps->b_transform_8x8_mode );
        bs_write1( s, pps->i_cqm_preset != QENC_CQM_FLAT );
        if( pps->i_cqm_preset != QENC_CQM_FLAT )
        {
            // The syntax order is intra Y, Cb, Cr and then inter Y, Cb, Cr, which differs from the
            // order of the matrices in qenc_pps_init.
            qenc_scaling_list_write( s, pps, CQM_4IY );
            qenc_scaling_list_write( s, pps, CQM_4IC );
            bs_write1( s, 0 ); /* Cr intra: falls back to Cb */
            qenc_scaling_list_write( s, pps, CQM_4PY );
            qenc_scaling_list_write( s, pps, CQM_4PC );
            bs_write1( s, 0 ); /* Cr inter: falls back to Cb */
            // A decoder expects the two 8x8 lists only when the 8x8 transform is enabled.
            if( pps->b_transform_8x8_mode )
            {
                qenc_scaling_list_write( s, pps, CQM_8IY );
                qenc_scaling_list_write( s, pps, CQM_8PY );
            }
        }
        bs_write_se( s, pps->i_chroma_qp_index_offset ); /* second_chroma_qp_index_offset */
    }

    bs_rbsp_trailing( s );
    bs_flush( s );
}

// Checks continue after the first excess so that verbose mode reports each one; the result is 1 if
// at least one failed.
int qenc_validate_levels( qenc_t *h, int verbose )
{
    int ret = 0;
    const qenc_sps_t *sps = h->sps;
    const qenc_param_t *p = &h->param;
    const qenc_level_t *l = qenc_level_limits;
    // Searches for the requested level, not the SPS's level_idc, since 1b may be stored there as
    // 11. An unknown level stops at the zero entry, whose limits any real frame exceeds.
    while( l->level_idc != 0 && l->level_idc != p->i_level )
        l++;

    int mbs = sps->i_mb_width * sps->i_mb_height;
    // A 4:2:0 macroblock takes 256 luma and 128 chroma bytes. At 1920x1088 a frame is 8160
    // macroblocks or 3133440 bytes, so level 4 holds 4 frames but not 5.
    int64_t dpb = (int64_t)mbs * 384 * sps->vui.i_max_dec_frame_buffering;
    // High profiles may use 5/4 of the table's bitrate and buffer. At level 4.1 the bitrate limit
    // rises from 50000 to 62500.
    int cbp_factor = sps->i_profile_idc >= PROFILE_HIGH ? 5 : 4;

// Compares in 64 bits and sets the local ret. The arguments are evaluated again for the log, so
// they must have no side effects, and an else placed after a use would bind to the macro's own if.
#define CHECK( name, limit, val ) \
    if( (int64_t)(val) > (int64_t)(limit) ) \
    { \
        ret = 1; \
        if( verbose ) \
            qenc_log( h, QENC_LOG_WARNING, name " (%lld) > level limit (%lld)\n", (long long)(val), (long long)(limit) ); \
    }

    // Besides the area, each side is bounded by the square root of 8 times the frame size;
    // squaring the side avoids the root. At level 4 that is 8 * 8192 = 65536, or 256 macroblocks.
    if( l->frame_size < mbs || (int64_t)l->frame_size * 8 < (int64_t)sps->i_mb_width * sps->i_mb_width
        || (int64_t)l->frame_size * 8 < (int64_t)sps->i_mb_height * sps->i_mb_height )
    {
        ret = 1;
        if( verbose )
            qenc_log( h, QENC_LOG_WARNING, "frame MB size (%dx%d) > level limit (%d)\n",
                      sps->i_mb_width, sps->i_mb_height, l->frame_size );
    }
    if( dpb > l->dpb )
    {
        ret = 1;
        if( verbose )
            qenc_log( h, QENC_LOG_WARNING, "DPB size (%d frames, %lld bytes) > level limit (%d frames, %d bytes)\n",
                      sps->vui.i_max_dec_frame_buffering, (long long)dpb,
                      mbs > 0 ? (int)( l->dpb / ( 384 * (int64_t)mbs ) ) : 0, l->dpb );
    }

    CHECK( "VBV bitrate", (int64_t)cbp_factor * l->bitrate / 4, p->rc.i_vbv_maxrate );
    CHECK( "VBV buffer", (int64_t)cbp_factor * l->cpb / 4, p->rc.i_vbv_bufsize );
    CHECK( "MV range", l->mv_range, p->analyse.i_mvrange );
    // Negating the flag makes it a limit: a frame-only level allows 0, so a set interlace flag
    // exceeds it, while other levels allow 1.
    CHECK( "interlaced", !l->frame_only, p->b_interlaced );
    CHECK( "fake interlaced", !l->frame_only, p->b_fake_interlaced );

    // Guards the division. At 30000/1001 frames per second, 8160 macroblocks give 244555 per
    // second after truncation, just under level 4's 245760.
    if( p->i_fps_den > 0 )
        CHECK( "MB rate", l->mbps, (int64_t)mbs * p->i_fps_num / p->i_fps_den );
#undef CHECK

    return ret;
}
