/*
 * Turns encoder settings into SPS and PPS records and checks them twice: as values in the filled
 * structs, and as syntax elements read back from the written bits. Most tests go the same way:
 * base_param() gives the settings, a case changes some of them, make_sets() fills both records,
 * stream_of() packs them with an IDR slice and trace_headers() parses the result into text that
 * trace_values() searches. The scaling list tests also decode raw bits with bit_reader_t,
 * following the standard's own parse. The matrices in memory are transposed (entry x*n + y), so
 * list positions are mapped through the zigzag scans before any comparison.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "tests/encoder/headers_support.h"
#include "tests/support/test_support.h"
#include "encoder/set.h"

using namespace headers_test;

namespace {

// Level and motion vector range are set by hand because these tests go straight to qenc_sps_init,
// without the validation step that would otherwise choose them. The range of 512 is what gives
// log2_max_mv_length_vertical 11 in the VUI test: 512 * 4 quarter samples = 2048 = 2^11.
qenc_param_t base_param( int w = 64, int h = 48 )
{
    qenc_param_t p;
    qenc_param_default( &p );
    p.i_width = w;
    p.i_height = h;
    p.i_level = 40;
    p.analyse.i_mvrange = 512;
    return p;
}

// Keeps the settings and the records made from them together, so that they share one lifetime. Do
// not copy a filled sets_t: the pointers in the copied pps would still lead into the param of the
// first one.
struct sets_t
{
    qenc_param_t param;
    qenc_sps_t sps;
    qenc_pps_t pps;
};

/* The parameter sets of p (the record is kept, since the PPS may point into
 * its matrices). */
void make_sets( sets_t &s, const qenc_param_t &p )
{
    // The copy comes first because both init calls below must see s.param, not p: custom lists are
    // used in place, and p may change or go away while s is still read.
    s.param = p;
    // Needed because qenc_sps_init keeps the HRD values already in the record. Without the
    // clearing, an uninitialised or reused sets_t would carry old bytes into the next SPS.
    memset( &s.sps, 0, sizeof(s.sps) );
    qenc_sps_init( &s.sps, s.param.i_sps_id, &s.param );
    // Runs after the SPS is filled, since it takes that record as input. The PPS gets the same id
    // as the SPS.
    qenc_pps_init( &s.pps, s.param.i_sps_id, &s.param, &s.sps );
}

// The lambda holds sps by reference, which is fine because write_rbsp runs it before this function
// returns its bytes.
std::vector<uint8_t> sps_rbsp( const qenc_sps_t &sps )
{
    return write_rbsp( [&]( bs_t *s ) { qenc_sps_write( s, &sps ); } );
}
std::vector<uint8_t> pps_rbsp( const qenc_pps_t &pps )
{
    return write_rbsp( [&]( bs_t *s ) { qenc_pps_write( s, &pps ); } );
}

// Builds the shortest stream that exercises both headers. The order matters: the slice refers to
// the PPS and the PPS to the SPS, so a parser has to meet them as SPS, PPS, slice.
std::vector<uint8_t> stream_of( const sets_t &s )
{
    std::vector<uint8_t> st = nal_unit( NAL_SPS, 3, sps_rbsp( s.sps ) );
    std::vector<uint8_t> pp = nal_unit( NAL_PPS, 3, pps_rbsp( s.pps ) );
    std::vector<uint8_t> sl = nal_unit( NAL_SLICE_IDR, 3, idr_slice_rbsp( &s.sps, &s.pps ) );
    st.insert( st.end(), pp.begin(), pp.end() );
    st.insert( st.end(), sl.begin(), sl.end() );
    return st;
}

/* The standard's scaling_list() parse (H.264 7.3.2.1.1.1) into zigzag order;
 * false when the default list was selected. */
bool parse_scaling_list( bit_reader_t &r, int size, std::vector<int> &list )
{
    // Both start at 8, the prediction the standard gives for the first entry. A first delta of 0
    // therefore means the value 8.
    list.assign( size, 0 );
    int last = 8, next = 8;
    bool use_default = false;
    for( int j = 0; j < size; j++ )
    {
        // Once next is 0 no more bits are read and the remaining entries repeat last. That is how
        // a flat tail is cut short in the stream.
        if( next != 0 )
        {
            int delta = r.se();
            // Deltas count modulo 256, so a step between far values can use a small code: from 255
            // to 1 the delta is 2, as (255 + 2 + 256) % 256 = 1. Adding 256 keeps the left side of
            // % from going negative.
            next = ( last + delta + 256 ) % 256;
            // A 0 at the very first entry selects the default list, as with delta -8: (8 - 8 +
            // 256) % 256 = 0. A 0 further on just ends the list. As next stays 0 after that, this
            // line is not reached again and the flag holds.
            use_default = j == 0 && next == 0;
        }
        list[j] = next == 0 ? last : next;
        last = list[j];
    }
    // When this returns false, list is filled with the starting value 8 and must not be used; the
    // caller takes the default matrix instead.
    return !use_default;
}

} // namespace

// One settings change and the SPS values it must lead to. The cs fields are the constraint_set
// flags; constraint_set2 has no field because the test expects 0 in every case.
struct sps_case_t
{
    const char *name;
    std::function<void( qenc_param_t & )> setup;
    int profile, cs0, cs1, cs3, level_idc, bypass;
};

// Finds the lowest profile that covers the enabled tools. Each Main case leaves a single tool on
// (CABAC, B-frames, weighted P prediction or fake interlacing), so a tool that is forgotten in the
// choice shows up as a wrong profile in its own case.
TEST( SpsInit, ProfileAndLevelChoice )
{
    // Level 1b (i_level 9) is written in two ways. Main and Baseline send level_idc 11 with
    // constraint_set3_flag 1, while High sends level_idc 9 with the flag 0. Cases that use the
    // ultrafast preset set size and level after the preset call, so that these hold whatever the
    // preset writes.
    const sps_case_t cases[] = {
        { "lossless", []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 0; }, 244, 0, 0, 0, 40, 1 },
        { "8x8dct+cavlc", []( qenc_param_t &p ) { p.b_cabac = 0; }, 100, 0, 0, 0, 40, 0 },
        { "jvt matrices", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.i_cqm = 1;
                                                  p.i_bframes = 0; p.analyse.i_weightp = 0; }, 100, 0, 0, 0, 40, 0 },
        { "cabac only", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.i_bframes = 0; p.analyse.i_weightp = 0; }, 77, 0, 1, 0, 40, 0 },
        { "bframes only", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.analyse.i_weightp = 0; }, 77, 0, 1, 0, 40, 0 },
        { "weightp only", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.b_cabac = 0; p.i_bframes = 0; }, 77, 0, 1, 0, 40, 0 },
        { "fake interlaced", []( qenc_param_t &p ) { qenc_param_default_preset( &p, "ultrafast", nullptr );
                                                     p.i_width = 64; p.i_height = 48; p.i_level = 40; p.b_fake_interlaced = 1; }, 77, 0, 1, 0, 40, 0 },
        { "ultrafast", []( qenc_param_t &p ) { qenc_param_default_preset( &p, "ultrafast", nullptr );
                                               p.i_width = 64; p.i_height = 48; p.i_level = 31; }, 66, 1, 1, 0, 31, 0 },
        { "1b main", []( qenc_param_t &p ) { p.analyse.b_8x8dct = 0; p.i_level = 9; }, 77, 0, 1, 1, 11, 0 },
        { "1b baseline", []( qenc_param_t &p ) { qenc_param_default_preset( &p, "ultrafast", nullptr );
                                                 p.i_width = 64; p.i_height = 48; p.i_level = 9; }, 66, 1, 1, 1, 11, 0 },
        { "1b high", []( qenc_param_t &p ) { p.i_level = 9; }, 100, 0, 0, 0, 9, 0 },
    };
    for( const sps_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        // Fresh settings for each case, so the changes of one setup do not leak into the next.
        qenc_param_t p = base_param();
        c.setup( p );
        sets_t s;
        make_sets( s, p );
        EXPECT_EQ( s.sps.i_profile_idc, c.profile );
        EXPECT_EQ( s.sps.b_constraint_set0, c.cs0 );
        EXPECT_EQ( s.sps.b_constraint_set1, c.cs1 );
        EXPECT_EQ( s.sps.b_constraint_set2, 0 );
        EXPECT_EQ( s.sps.b_constraint_set3, c.cs3 );
        EXPECT_EQ( s.sps.i_level_idc, c.level_idc );
        EXPECT_EQ( s.sps.b_qpprime_y_zero_transform_bypass, c.bypass );

        /* The independent parser reads the same values back. */
        std::string fail;
        // The label is made unique with the index of the case, &c - cases. This works only while c
        // is a reference into the array; with a copy the subtraction would be meaningless.
        std::string t = trace_headers( stream_of( s ), std::string( "profile_" ) + std::to_string( &c - cases ), &fail );
        // An empty trace means the parse failed and fail holds the reason. ASSERT leaves the whole
        // test here, as the checks below would just repeat the same failure for each element.
        ASSERT_NE( t, "" ) << fail;
        // trace_values gives a list, so the comparison checks the value and also that the element
        // occurs exactly once in the stream.
        EXPECT_EQ( trace_values( t, "profile_idc" ), std::vector<long long>{ c.profile } );
        EXPECT_EQ( trace_values( t, "constraint_set0_flag" ), std::vector<long long>{ c.cs0 } );
        EXPECT_EQ( trace_values( t, "constraint_set1_flag" ), std::vector<long long>{ c.cs1 } );
        EXPECT_EQ( trace_values( t, "constraint_set3_flag" ), std::vector<long long>{ c.cs3 } );
        EXPECT_EQ( trace_values( t, "level_idc" ), std::vector<long long>{ c.level_idc } );
        // The bypass flag is in the SPS syntax only for the High family of profiles. For 66 and 77
        // there is nothing to read back.
        if( c.profile >= 100 )
        {
            EXPECT_EQ( trace_values( t, "qpprime_y_zero_transform_bypass_flag" ), std::vector<long long>{ c.bypass } );
        }
    }
}

// Expected picture geometry, reference counts and numbering for one settings change. The log2
// fields hold the real exponents, while the stream carries them minus 4. log2_poc is 0 where
// poc_type is 2, because the element is then not written.
struct geometry_case_t
{
    const char *name;
    std::function<void( qenc_param_t & )> setup;
    int mb_w, mb_h, map_h_minus1, frame_only, mbaff;
    int crop[4]; /* written left, right, top, bottom */
    int num_ref, max_dec, reorder, log2_frame_num, poc_type, log2_poc;
};

// Covers rounding the picture up to whole macroblocks, cropping it back, and the reference and
// order fields that follow from B-frames, pyramid and keyint.
TEST( SpsInit, GeometryReferencesAndOrder )
{
    // Crop offsets count 2 luma rows in progressive 4:2:0 and 4 rows when interlaced coding is
    // allowed. 1080 rows are coded as 68 * 16 = 1088, so the 8 spare rows give a bottom offset of
    // 4 or 2. In "crop rect" the width 100 becomes 112: 12 spare columns plus the right crop of 6
    // make 18, written as 9; at the bottom 14 + 8 = 22, written as 11.
    const geometry_case_t cases[] = {
        { "1080p", []( qenc_param_t &p ) { p.i_width = 1920; p.i_height = 1080; },
          120, 68, 67, 1, 0, { 0, 0, 0, 4 }, 4, 4, 2, 4, 0, 6 },
        { "1080i", []( qenc_param_t &p ) { p.i_width = 1920; p.i_height = 1080; p.b_interlaced = 1; },
          120, 68, 33, 0, 1, { 0, 0, 0, 2 }, 4, 4, 2, 4, 0, 6 },
        { "odd rows interlaced", []( qenc_param_t &p ) { p.i_width = 64; p.i_height = 80; p.b_interlaced = 1; p.i_bframes = 0; p.i_b_pyramid = 0; },
          4, 6, 2, 0, 1, { 0, 0, 0, 4 }, 3, 3, 0, 4, 0, 4 },
        { "crop rect", []( qenc_param_t &p ) { p.i_width = 100; p.i_height = 50; p.crop_rect = { 2, 4, 6, 8 }; },
          7, 4, 3, 1, 0, { 1, 9, 2, 11 }, 4, 4, 2, 4, 0, 6 },
        { "keyint 1", []( qenc_param_t &p ) { p.i_keyint = 1; p.i_bframes = 0; p.i_b_pyramid = 0; },
          4, 3, 2, 1, 0, { 0, 0, 0, 0 }, 0, 0, 0, 4, 2, 0 },
        { "3 B normal pyramid", []( qenc_param_t &p ) { p.i_bframes = 3; p.i_b_pyramid = 2; p.i_frameref = 2; },
          4, 3, 2, 1, 0, { 0, 0, 0, 0 }, 4, 4, 2, 4, 0, 6 },
        { "3 B strict pyramid", []( qenc_param_t &p ) { p.i_bframes = 3; p.i_b_pyramid = 1; p.i_frameref = 5; },
          4, 3, 2, 1, 0, { 0, 0, 0, 0 }, 4, 5, 2, 4, 0, 6 },
        { "2 B no pyramid 16 refs", []( qenc_param_t &p ) { p.i_bframes = 2; p.i_b_pyramid = 0; p.i_frameref = 16; },
          4, 3, 2, 1, 0, { 0, 0, 0, 0 }, 16, 16, 1, 5, 0, 5 },
        { "dpb size", []( qenc_param_t &p ) { p.i_bframes = 0; p.i_b_pyramid = 0; p.i_frameref = 1; p.i_dpb_size = 7; },
          4, 3, 2, 1, 0, { 0, 0, 0, 0 }, 7, 7, 0, 4, 2, 0 },
        { "intra refresh", []( qenc_param_t &p ) { p.i_width = 1280; p.i_height = 720; p.b_intra_refresh = 1;
                                                   // Only one reference is kept here, yet frame_num is
                                                   // expected to take 7 bits, that is 128 values; the
                                                   // "dpb size" case with 7 references needs just 4
                                                   // bits.
                                                   p.i_bframes = 0; p.i_b_pyramid = 0; p.i_frameref = 1; },
          80, 45, 44, 1, 0, { 0, 0, 0, 0 }, 1, 1, 0, 7, 2, 0 },
    };
    // Some further relations the table relies on: with interlacing the height is rounded to an
    // even number of macroblock rows (80 rows are 5, coded as 6) and map units are row pairs, so 6
    // rows give 6 / 2 - 1 = 2. Order type 2 follows decoding order, so it appears only in
    // progressive cases without B-frames. Reordering is 0 without B-frames, 1 with them and 2 with
    // a pyramid.
    for( const geometry_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        qenc_param_t p = base_param();
        p.i_level = 51;
        c.setup( p );
        sets_t s;
        make_sets( s, p );
        // The record is checked before the stream, so a failure here points at qenc_sps_init and a
        // failure only further down points at the writer.
        EXPECT_EQ( s.sps.i_mb_width, c.mb_w );
        EXPECT_EQ( s.sps.i_mb_height, c.mb_h );
        EXPECT_EQ( s.sps.i_num_ref_frames, c.num_ref );
        EXPECT_EQ( s.sps.vui.i_max_dec_frame_buffering, c.max_dec );
        EXPECT_EQ( s.sps.vui.i_num_reorder_frames, c.reorder );

        std::string fail;
        std::string t = trace_headers( stream_of( s ), std::string( "geometry_" ) + std::to_string( &c - cases ), &fail );
        ASSERT_NE( t, "" ) << fail;
        using v = std::vector<long long>;
        // Braces build a one-element vector holding the number; round brackets would build that
        // many zeros.
        EXPECT_EQ( trace_values( t, "pic_width_in_mbs_minus1" ), v{ c.mb_w - 1 } );
        EXPECT_EQ( trace_values( t, "pic_height_in_map_units_minus1" ), v{ c.map_h_minus1 } );
        EXPECT_EQ( trace_values( t, "frame_mbs_only_flag" ), v{ c.frame_only } );
        // mb_adaptive_frame_field_flag is present in the SPS only when frame_mbs_only_flag is 0.
        if( !c.frame_only )
        {
            EXPECT_EQ( trace_values( t, "mb_adaptive_frame_field_flag" ), v{ c.mbaff } );
        }
        // The four offsets are written only if at least one is not 0, so the flag must follow from
        // the expected offsets.
        bool crop = c.crop[0] || c.crop[1] || c.crop[2] || c.crop[3];
        EXPECT_EQ( trace_values( t, "frame_cropping_flag" ), v{ crop } );
        if( crop )
        {
            EXPECT_EQ( trace_values( t, "frame_crop_left_offset" ), v{ c.crop[0] } );
            EXPECT_EQ( trace_values( t, "frame_crop_right_offset" ), v{ c.crop[1] } );
            EXPECT_EQ( trace_values( t, "frame_crop_top_offset" ), v{ c.crop[2] } );
            EXPECT_EQ( trace_values( t, "frame_crop_bottom_offset" ), v{ c.crop[3] } );
        }
        EXPECT_EQ( trace_values( t, "max_num_ref_frames" ), v{ c.num_ref } );
        EXPECT_EQ( trace_values( t, "max_dec_frame_buffering" ), v{ c.max_dec } );
        EXPECT_EQ( trace_values( t, "max_num_reorder_frames" ), v{ c.reorder } );
        EXPECT_EQ( trace_values( t, "log2_max_frame_num_minus4" ), v{ c.log2_frame_num - 4 } );
        EXPECT_EQ( trace_values( t, "pic_order_cnt_type" ), v{ c.poc_type } );
        // Only order type 0 sends the length of the order count's low bits.
        if( c.poc_type == 0 )
        {
            EXPECT_EQ( trace_values( t, "log2_max_pic_order_cnt_lsb_minus4" ), v{ c.log2_poc - 4 } );
        }
        EXPECT_EQ( trace_values( t, "direct_8x8_inference_flag" ), v{ 1 } );
    }
}

// Rows of the table are code, width, height. Code 0 stands for an unspecified ratio, so the loop
// starts at the second row, index 3.
TEST( SpsInit, AspectRatioCodesOfTableE1 )
{
    std::vector<long> t = pellix_test::read_table_numbers( "vui_sar_aspect_ratio_idc.txt" );
    ASSERT_EQ( t.size(), 17u * 3 );
    for( size_t i = 3; i < t.size(); i += 3 )
        EXPECT_EQ( qenc_sar_aspect_ratio_idc( (int)t[i+1], (int)t[i+2] ), t[i] ) << t[i+1] << ":" << t[i+2];
    // 255 is the extended code, after which width and height are sent as numbers. Ratios must
    // arrive reduced and as width:height: 4:3 has a code but 8:6 does not, and 12:11 has one but
    // 11:12 does not.
    EXPECT_EQ( qenc_sar_aspect_ratio_idc( 64, 45 ), 255 );
    EXPECT_EQ( qenc_sar_aspect_ratio_idc( 8, 6 ), 255 ) << "the comparison is exact";
    EXPECT_EQ( qenc_sar_aspect_ratio_idc( 11, 12 ), 255 );
}

// A settings change with the VUI elements to look up afterwards. An empty value list says that the
// element must not appear in the stream at all.
struct vui_case_t
{
    const char *name;
    std::function<void( qenc_param_t & )> setup;
    std::vector<std::pair<const char *, std::vector<long long>>> fields;
};

// Checks the optional VUI blocks: each is announced by a present flag, and its elements must
// follow when the flag is 1 and be missing when it is 0.
TEST( SpsWrite, VuiFieldsReadBackByTraceHeaders )
{
    using v = std::vector<long long>;
    // Several expected values are derived. "timing" doubles the timebase denominator, 30000 to
    // 60000, because time_scale counts field ticks. An mvrange of 128 gives 128 * 4 = 512 = 2^9,
    // hence 9. A full-range flag of 7 is written as 1, and as it alone opens the signal type
    // block, video_format falls to 5, unspecified.
    const vui_case_t cases[] = {
        { "defaults", []( qenc_param_t & ) {},
          { { "aspect_ratio_info_present_flag", v{ 0 } }, { "overscan_info_present_flag", v{ 0 } },
            { "video_signal_type_present_flag", v{ 0 } }, { "chroma_loc_info_present_flag", v{ 0 } },
            { "timing_info_present_flag", v{ 0 } }, { "nal_hrd_parameters_present_flag", v{ 0 } },
            { "pic_struct_present_flag", v{ 0 } }, { "log2_max_mv_length_vertical", v{ 11 } } } },
        { "sar 64:45", []( qenc_param_t &p ) { p.vui.i_sar_width = 64; p.vui.i_sar_height = 45; },
          { { "aspect_ratio_info_present_flag", v{ 1 } }, { "aspect_ratio_idc", v{ 255 } },
            { "sar_width", v{ 64 } }, { "sar_height", v{ 45 } } } },
        { "sar 4:3", []( qenc_param_t &p ) { p.vui.i_sar_width = 4; p.vui.i_sar_height = 3; },
          { { "aspect_ratio_idc", v{ 14 } }, { "sar_width", v{} } } },
        { "overscan crop", []( qenc_param_t &p ) { p.vui.i_overscan = 2; },
          { { "overscan_info_present_flag", v{ 1 } }, { "overscan_appropriate_flag", v{ 1 } } } },
        { "overscan show", []( qenc_param_t &p ) { p.vui.i_overscan = 1; },
          { { "overscan_appropriate_flag", v{ 0 } } } },
        { "colour", []( qenc_param_t &p ) { p.vui.i_videoformat = 2; p.vui.b_fullrange = 1; p.vui.i_colorprim = 1;
                                            p.vui.i_transfer = 10; p.vui.i_colormatrix = 0; },
          { { "video_signal_type_present_flag", v{ 1 } }, { "video_format", v{ 2 } }, { "video_full_range_flag", v{ 1 } },
            { "colour_description_present_flag", v{ 1 } }, { "colour_primaries", v{ 1 } },
            { "transfer_characteristics", v{ 10 } }, { "matrix_coefficients", v{ 0 } } } },
        { "out of range codes", []( qenc_param_t &p ) { p.vui.i_videoformat = 9; p.vui.i_colorprim = 9;
                                                        // Codes outside the accepted ranges count as
                                                        // unspecified. With none of the four left and no
                                                        // full range, the whole block has to disappear.
                                                        p.vui.i_transfer = -1; p.vui.i_colormatrix = 200; },
          { { "video_signal_type_present_flag", v{ 0 } } } },
        { "full range only", []( qenc_param_t &p ) { p.vui.b_fullrange = 7; },
          { { "video_signal_type_present_flag", v{ 1 } }, { "video_format", v{ 5 } }, { "video_full_range_flag", v{ 1 } },
            { "colour_description_present_flag", v{ 0 } } } },
        { "chroma loc", []( qenc_param_t &p ) { p.vui.i_chromaloc = 3; },
          { { "chroma_loc_info_present_flag", v{ 1 } }, { "chroma_sample_loc_type_top_field", v{ 3 } },
            { "chroma_sample_loc_type_bottom_field", v{ 3 } } } },
        { "timing", []( qenc_param_t &p ) { p.i_timebase_num = 1001; p.i_timebase_den = 30000; p.b_vfr_input = 0; },
          { { "timing_info_present_flag", v{ 1 } }, { "num_units_in_tick", v{ 1001 } }, { "time_scale", v{ 60000 } },
            { "fixed_frame_rate_flag", v{ 1 } } } },
        { "pic struct, mv range", []( qenc_param_t &p ) { p.b_pic_struct = 1; p.analyse.i_mvrange = 128; },
          { { "pic_struct_present_flag", v{ 1 } }, { "log2_max_mv_length_horizontal", v{ 9 } },
            { "log2_max_mv_length_vertical", v{ 9 } } } },
        { "fake hrd writes none", []( qenc_param_t &p ) { p.i_nal_hrd = 4; },
          { { "nal_hrd_parameters_present_flag", v{ 0 } }, { "low_delay_hrd_flag", v{} } } },
    };
    for( const vui_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        qenc_param_t p = base_param();
        c.setup( p );
        sets_t s;
        make_sets( s, p );
        std::string fail;
        std::string t = trace_headers( stream_of( s ), std::string( "vui_" ) + std::to_string( &c - cases ), &fail );
        ASSERT_NE( t, "" ) << fail;
        // Only the elements named by the case are compared, so a case stays valid when unrelated
        // VUI fields change.
        for( auto &f : c.fields )
            EXPECT_EQ( trace_values( t, f.first ), f.second ) << f.first;
    }
}

// Fills the HRD record by hand, as rate control is not running here, and checks how its numbers
// are coded.
TEST( SpsWrite, NalHrdParameters )
{
    qenc_param_t p = base_param( 352, 288 );
    p.i_nal_hrd = 2;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    sets_t s;
    make_sets( s, p );
    ASSERT_EQ( s.sps.vui.b_nal_hrd_parameters_present, 1 );
    /* What rate control would fill in. */
    auto &hrd = s.sps.vui.hrd;
    // Filled by position, so this line depends on the member order of the struct. Counts and
    // lengths go out minus 1 (15625 as 15624, 24 as 23, 22 as 21, 21 as 20), while the two scales
    // and the time offset length go out as they are.
    hrd = { 1, 2, 3, 15625, 31250, 0, 0, 1, 24, 22, 21, 24 };
    std::string fail;
    std::string t = trace_headers( stream_of( s ), "hrd", &fail );
    ASSERT_NE( t, "" ) << fail;
    using v = std::vector<long long>;
    EXPECT_EQ( trace_values( t, "nal_hrd_parameters_present_flag" ), v{ 1 } );
    EXPECT_EQ( trace_values( t, "cpb_cnt_minus1" ), v{ 0 } );
    EXPECT_EQ( trace_values( t, "bit_rate_scale" ), v{ 2 } );
    EXPECT_EQ( trace_values( t, "cpb_size_scale" ), v{ 3 } );
    EXPECT_EQ( trace_values( t, "bit_rate_value_minus1[0]" ), v{ 15624 } );
    EXPECT_EQ( trace_values( t, "cpb_size_value_minus1[0]" ), v{ 31249 } );
    EXPECT_EQ( trace_values( t, "cbr_flag[0]" ), v{ 1 } );
    EXPECT_EQ( trace_values( t, "initial_cpb_removal_delay_length_minus1" ), v{ 23 } );
    EXPECT_EQ( trace_values( t, "cpb_removal_delay_length_minus1" ), v{ 21 } );
    EXPECT_EQ( trace_values( t, "dpb_output_delay_length_minus1" ), v{ 20 } );
    EXPECT_EQ( trace_values( t, "time_offset_length" ), v{ 24 } );
    EXPECT_EQ( trace_values( t, "low_delay_hrd_flag" ), v{ 0 } );

    /* A refill keeps what rate control wrote. */
    qenc_sps_init( &s.sps, 0, &s.param );
    EXPECT_EQ( s.sps.vui.hrd.i_bit_rate_value, 15625 );
}

// Compares the built-in matrices and scans with tables read from text files. The files list values
// in zigzag order, the arrays are in the transposed layout, so each position k goes through the
// scan first.
TEST( ScalingLists, DefaultListsMatchTheStandard )
{
    std::vector<long> t4 = pellix_test::read_table_numbers( "default_scaling_4x4.txt" );
    std::vector<long> t8 = pellix_test::read_table_numbers( "default_scaling_8x8.txt" );
    ASSERT_EQ( t4.size(), 16u * 3 );
    ASSERT_EQ( t8.size(), 64u * 3 );
    for( int k = 0; k < 16; k++ )
    {
        // Columns of a row are the position, the intra value and the inter value.
        EXPECT_EQ( qenc_cqm_jvt4i[qenc_zigzag_scan4[0][k]], t4[3*k+1] ) << k;
        EXPECT_EQ( qenc_cqm_jvt4p[qenc_zigzag_scan4[0][k]], t4[3*k+2] ) << k;
    }
    for( int k = 0; k < 64; k++ )
    {
        EXPECT_EQ( qenc_cqm_jvt8i[qenc_zigzag_scan8[0][k]], t8[3*k+1] ) << k;
        EXPECT_EQ( qenc_cqm_jvt8p[qenc_zigzag_scan8[0][k]], t8[3*k+2] ) << k;
    }
    /* The scans in the transposed layout: entry x*n + y is column x, row y. */
    std::vector<long> s4 = pellix_test::read_table_numbers( "scan_4x4.txt" );
    std::vector<long> s8 = pellix_test::read_table_numbers( "scan_8x8.txt" );
    ASSERT_GE( s4.size(), 16u * 3 );
    ASSERT_GE( s8.size(), 64u * 3 );
    // The scan files may have more columns than the three used here, so the row length is worked
    // out from the size. Columns 1 and 2 are x and y.
    int c4 = (int)( s4.size() / 16 ), c8 = (int)( s8.size() / 64 );
    for( int k = 0; k < 16; k++ )
        EXPECT_EQ( qenc_zigzag_scan4[0][k], s4[c4*k+1] * 4 + s4[c4*k+2] ) << k;
    // For 4x4, position 1 is x 1, y 0 and must map to 1 * 4 + 0 = 4, and position 2 is x 0, y 1
    // and maps to 1. The 8x8 scan follows the same rule with 8 in place of 4.
    for( int k = 0; k < 64; k++ )
        EXPECT_EQ( qenc_zigzag_scan8[0][k], s8[c8*k+1] * 8 + s8[c8*k+2] ) << k;
}

// Covers the three ways a list can be sent: a single 0 flag when it equals its fall-back, the code
// for the default list, and explicit deltas.
TEST( ScalingLists, ShortFormsAndRoundTrip )
{
    pellix_test::rng_t rng( pellix_test::test_seed() );
    qenc_pps_t pps = {};
    std::vector<uint8_t> lists[6];
    for( int i = 0; i < 6; i++ )
    {
        lists[i].assign( i < 4 ? 16 : 64, 16 );
        // The PPS keeps raw pointers into these vectors. Later assignments must keep the sizes, 16
        // for lists 0 to 3 and 64 for 4 and 5; growing a vector would move its storage and leave
        // the pointer dangling.
        pps.scaling_list[i] = lists[i].data();
    }
    auto write_one = [&]( int idx ) {
        // The trailing 1 bit and the zeros up to the byte boundary mark where the list ended,
        // which the checks below read.
        return write_rbsp( [&]( bs_t *s ) { qenc_scaling_list_write( s, &pps, idx ); bs_rbsp_trailing( s ); } );
    };

    /* Equal to its fall-back: a single 0 flag. */
    lists[CQM_4IY].assign( qenc_cqm_jvt4i, qenc_cqm_jvt4i + 16 );
    EXPECT_EQ( write_one( CQM_4IY ), std::vector<uint8_t>{ 0x40 } ); /* 0, then trailing 1 */
    lists[CQM_4IC] = lists[CQM_4IY];
    EXPECT_EQ( write_one( CQM_4IC ), std::vector<uint8_t>{ 0x40 } ) << "chroma falls back to luma";
    /* Equal to the default but not the fall-back: flag 1 and se(-8). */
    lists[CQM_4IY].assign( 16, 20 );
    lists[CQM_4IC].assign( qenc_cqm_jvt4i, qenc_cqm_jvt4i + 16 );
    std::vector<uint8_t> b = write_one( CQM_4IC );
    bit_reader_t r( b );
    EXPECT_EQ( r.u( 1 ), 1u );
    EXPECT_EQ( r.se(), -8 );
    EXPECT_EQ( r.u( 1 ), 1u ) << "then nothing but the trailing bits";
    // The flag, the 9 bits of se(-8) and the trailing 1 fill 11 bits, so 5 zero bits are left of
    // two bytes.
    EXPECT_EQ( r.u( (int)r.bits_left() ), 0u );

    /* Any other list decodes back to itself through the standard's parse. */
    struct { const char *name; std::function<uint8_t( int, int )> value; } shapes[] = {
        { "random", [&]( int, int ) { return (uint8_t)rng.range( 1, 255 ); } },
        { "ramp then flat", []( int k, int ) { return (uint8_t)( k < 5 ? 4 + 10 * k : 60 ); } },
        { "extremes", []( int k, int ) { return (uint8_t)( k & 1 ? 255 : 1 ); } },
        { "flat 17", []( int, int ) { return (uint8_t)17; } },
        { "one step at the end", []( int k, int n ) { return (uint8_t)( k == n - 1 ? 100 : 8 ); } },
        { "short tail", []( int k, int n ) { return (uint8_t)( k < n - 2 ? 30 + k : 200 ); } },
    };
    // The shapes stay within 1 to 255, as 0 would end the list. "extremes" swings between 1 and
    // 255 to force deltas that wrap, "ramp then flat" and "flat 17" have long tails, and "one step
    // at the end" has none to cut.
    for( auto &shape : shapes )
        for( int idx = 0; idx < 6; idx++ )
        {
            SCOPED_TRACE( std::string( shape.name ) + " list " + std::to_string( idx ) );
            int n = idx < 4 ? 16 : 64;
            const uint8_t *scan = n == 16 ? qenc_zigzag_scan4[0] : qenc_zigzag_scan8[0];
            // Resets the 4x4 lists to flat 16, so that chroma never equals the luma list it falls
            // back to and the flag below is 1. The 8x8 lists need no reset, since the list under
            // test is overwritten completely.
            for( int i = 0; i < 4; i++ )
                lists[i].assign( 16, 16 );
            for( int k = 0; k < n; k++ )
                lists[idx][scan[k]] = shape.value( k, n );
            // Writes in stream order what was stored through the same scan, so got[k] below can be
            // compared with the value at scan[k].
            std::vector<uint8_t> bits = write_one( idx );
            bit_reader_t rd( bits );
            ASSERT_EQ( rd.u( 1 ), 1u );
            std::vector<int> got;
            ASSERT_TRUE( parse_scaling_list( rd, n, got ) );
            for( int k = 0; k < n; k++ )
                EXPECT_EQ( got[k], lists[idx][scan[k]] ) << "position " << k;
            EXPECT_EQ( rd.u( 1 ), 1u ) << "the list ends where the writer stopped";
        }
}

// Counts how many deltas were written, by decoding them, and compares that with the cheaper of the
// two codings worked out by hand.
TEST( ScalingLists, TailUsesTheShorterCoding )
{
    /* A flat tail is cut only when the terminating code is shorter than the
     * one-bit zero deltas it replaces. */
    qenc_pps_t pps = {};
    std::vector<uint8_t> l( 16, 16 );
    uint8_t flat[16];
    memset( flat, 16, 16 );
    // The other 4x4 lists hold flat 16. The list under test differs from the default inter matrix
    // it falls back to, so its flag is 1 and the deltas follow.
    for( int i = 0; i < 4; i++ )
        pps.scaling_list[i] = flat;
    pps.scaling_list[CQM_4PY] = l.data();
    struct { int tail; uint8_t value; int bits; } cases[] = {
        /* 14 distinct values then a tail of two 200s: -200 costs 17 bits, so
         * both zero deltas (2 bits) are written instead. */
        { 2, 200, 0 },
        /* 4 distinct values then twelve 9s: the code for -9 (9 bits) wins. */
        { 12, 9, 0 },
        /* Three zero deltas against the 3-bit code for -1: equal, so the code. */
        { 4, 1, 0 },
        { 3, 1, 0 },
    };
    for( auto &c : cases )
    {
        // The head values 40, 41, 42 and so on are distinct and differ from each tail value, so
        // the run at the end is exactly c.tail long.
        for( int k = 0; k < 16; k++ )
            l[qenc_zigzag_scan4[0][k]] = k < 16 - c.tail ? (uint8_t)( 40 + k ) : c.value;
        std::vector<uint8_t> bits = write_rbsp( [&]( bs_t *s ) { qenc_scaling_list_write( s, &pps, CQM_4PY ); } );
        bit_reader_t rd( bits );
        // Skips the present flag to get to the first delta.
        rd.u( 1 );
        int prev = 8, written = 0;
        for( int k = 0; k < 16; k++ )
        {
            int next = ( prev + rd.se() + 256 ) % 256;
            // The delta that produces the 0 is counted as well, since it takes a code in the
            // stream.
            written++;
            if( next == 0 )
                break;
            prev = next;
        }
        // A cut list has the head, the first tail value and the terminator: for a tail of 12 that
        // is 4 + 1 + 1 = 6 codes.
        int full = 16, cut = 16 - c.tail + 1 + 1;
        int delta_bits = c.tail - 1; /* zero deltas of the tail after its first value */
        // The terminator is the delta that brings the sum to 0 modulo 256, reduced to the signed
        // 8-bit range: for 200 it is 56, as 200 + 56 = 256. A tie goes to the cut: a tail of 4
        // ones has 3 zero deltas against 3 bits, so 14 codes, but a tail of 3 has only 2 and all
        // 16 are written.
        int term_bits = bs_size_se( (int8_t)-c.value );
        EXPECT_EQ( written, delta_bits < term_bits ? full : cut ) << "tail " << c.tail;
    }
}

// Follows matrices from the settings to the PPS record and on to the bits, first flat and then
// custom.
TEST( PpsInit, MatricesAndFields )
{
    /* Flat with the 8x8 transform: the flag and no matrix. */
    sets_t s;
    qenc_param_t p = base_param();
    make_sets( s, p );
    for( int i = 0; i < 6; i++ )
        EXPECT_EQ( memcmp( s.pps.scaling_list[i], qenc_cqm_flat16, i < 4 ? 16 : 64 ), 0 );
    std::string fail;
    std::string t = trace_headers( stream_of( s ), "pps_flat", &fail );
    ASSERT_NE( t, "" ) << fail;
    using v = std::vector<long long>;
    EXPECT_EQ( trace_values( t, "transform_8x8_mode_flag" ), v{ 1 } );
    EXPECT_EQ( trace_values( t, "pic_scaling_matrix_present_flag" ), v{ 0 } );

    /* Custom lists: transposed from raster order; one with a 0 becomes the default. */
    p.i_cqm = 2;
    for( int i = 0; i < 16; i++ )
    {
        p.cqm4iy[i] = (uint8_t)( 10 + i );      /* raster: row i/4, column i%4 */
        p.cqm4ic[i] = (uint8_t)( 50 + 2 * i );
        p.cqm4py[i] = (uint8_t)( 16 + ( i & 3 ) );
        // A single 0 makes a list invalid as a whole, so all 16 entries are replaced, not just
        // entry 5.
        p.cqm4pc[i] = i == 5 ? 0 : 30;
    }
    for( int i = 0; i < 64; i++ )
    {
        p.cqm8iy[i] = (uint8_t)( 8 + i );
        // The default 8x8 inter matrix is symmetric, so transposing it changes nothing and it
        // still equals its fall-back.
        p.cqm8py[i] = qenc_cqm_jvt8p[i];
    }
    p.analyse.i_chroma_qp_offset = -2;
    make_sets( s, p );
    EXPECT_EQ( s.pps.scaling_list[CQM_4IY][1 * 4 + 0], 11 ) << "column 1 row 0 of the raster list";
    EXPECT_EQ( s.pps.scaling_list[CQM_4IY][0 * 4 + 1], 14 ) << "column 0 row 1";
    // These two compare addresses, not contents: the replaced list must point at the shared
    // default table, and a custom list at the copy inside s.param.
    EXPECT_EQ( s.pps.scaling_list[CQM_4PC], qenc_cqm_jvt4p );
    EXPECT_EQ( s.pps.scaling_list[CQM_4IY], s.param.cqm4iy );

    t = trace_headers( stream_of( s ), "pps_custom", &fail );
    ASSERT_NE( t, "" ) << fail;
    EXPECT_EQ( trace_values( t, "pic_scaling_matrix_present_flag" ), v{ 1 } );
    EXPECT_EQ( trace_values( t, "second_chroma_qp_index_offset" ), v{ -2 } );
    EXPECT_EQ( trace_values( t, "chroma_qp_index_offset" ), v{ -2 } );
    /* Lists in order: 4x4 intra Y, Cb, Cr (absent), inter Y, Cb (the default
     * after the 0, sent in short form since its fall-back is inter Y), Cr
     * (absent), 8x8 intra, 8x8 inter (equal to its fall-back, the default). */
    std::vector<long long> present;
    // The syntax has eight flags here, six for 4x4 and two for 8x8, as the 8x8 transform is on.
    // Both Cr lists are absent because they fall back to Cb, which holds the same matrix.
    for( int i = 0; i < 8; i++ )
    {
        auto f = trace_values( t, "pic_scaling_list_present_flag[" + std::to_string( i ) + "]" );
        ASSERT_EQ( f.size(), 1u ) << i;
        present.push_back( f[0] );
    }
    EXPECT_EQ( present, ( v{ 1, 1, 0, 1, 1, 0, 1, 0 } ) );

    /* Decode the lists of the PPS bits ourselves and compare. */
    std::vector<uint8_t> bits = pps_rbsp( s.pps );
    bit_reader_t rd( bits );
    // Steps over the elements in front of the scaling lists, in the order of the PPS syntax: two
    // ids, two flags, three counts, the weighting fields, three signed QP values and three flags.
    // Adding or dropping one read would shift everything below.
    rd.ue(); rd.ue(); rd.u( 1 ); rd.u( 1 ); rd.ue(); rd.ue(); rd.ue(); rd.u( 1 ); rd.u( 2 );
    rd.se(); rd.se(); rd.se(); rd.u( 1 ); rd.u( 1 ); rd.u( 1 );
    // First transform_8x8_mode_flag, then pic_scaling_matrix_present_flag.
    EXPECT_EQ( rd.u( 1 ), 1u );
    EXPECT_EQ( rd.u( 1 ), 1u );
    // Which list each flag belongs to; -1 marks those that must be absent.
    const int order[8] = { CQM_4IY, CQM_4IC, -1, CQM_4PY, CQM_4PC, -1, CQM_8IY, -1 };
    for( int i = 0; i < 8; i++ )
    {
        int flag = (int)rd.u( 1 );
        if( order[i] < 0 )
        {
            ASSERT_EQ( flag, 0 ) << i;
            continue;
        }
        ASSERT_EQ( flag, 1 ) << i;
        int n = order[i] < 4 ? 16 : 64;
        const uint8_t *scan = n == 16 ? qenc_zigzag_scan4[0] : qenc_zigzag_scan8[0];
        std::vector<int> got;
        bool explicit_list = parse_scaling_list( rd, n, got );
        const uint8_t *want = s.pps.scaling_list[order[i]];
        /* A decoder replaces a list that selects the default by Table 7-3/7-4. */
        const uint8_t *def = order[i] == CQM_4IY || order[i] == CQM_4IC ? qenc_cqm_jvt4i
                           : order[i] < 4 ? qenc_cqm_jvt4p : qenc_cqm_jvt8i;
        for( int k = 0; k < n; k++ )
        {
            // Both sources end up in the same layout: got is in zigzag order and takes k, while
            // def is a transposed matrix and takes scan[k].
            int decoded = explicit_list ? got[k] : def[scan[k]];
            EXPECT_EQ( decoded, want[scan[k]] ) << "list " << order[i] << " position " << k;
        }
        if( order[i] == CQM_4PC )
        {
            EXPECT_FALSE( explicit_list ) << "a list equal to the default uses the short form";
        }
    }
    // The second chroma offset comes right after the lists, so reading -2 here also shows that the
    // lists took exactly the expected number of bits.
    EXPECT_EQ( rd.se(), -2 );
}

// Checks the remaining PPS fields and the built-in JVT matrices.
TEST( PpsInit, JvtAndFieldValues )
{
    // The starting QP depends on rate control: ABR ignores the given 40 and writes 26, and
    // constant QP 60 is limited to 51. A weightp of -1 turns the P weighting flag off just like 0
    // does. Interlacing is what switches on the bottom field order flag.
    struct { const char *name; std::function<void( qenc_param_t & )> setup; int qp, weighted, bipred, l0, pic_order, t8x8, matrix; } cases[] = {
        { "jvt", []( qenc_param_t &p ) { p.i_cqm = 1; }, 23, 1, 2, 3, 0, 1, 1 },
        { "jvt 4x4 only", []( qenc_param_t &p ) { p.i_cqm = 1; p.analyse.b_8x8dct = 0; }, 23, 1, 2, 3, 0, 0, 1 },
        { "abr", []( qenc_param_t &p ) { p.rc.i_rc_method = 2; p.rc.i_qp = 40; }, 26, 1, 2, 3, 0, 1, 0 },
        { "cqp 60", []( qenc_param_t &p ) { p.rc.i_rc_method = 0; p.rc.i_qp = 60; }, 51, 1, 2, 3, 0, 1, 0 },
        { "no weights, interlaced", []( qenc_param_t &p ) { p.analyse.i_weightp = -1; p.analyse.b_weightb = 0;
                                                            p.b_interlaced = 1; p.i_frameref = 5; }, 23, 0, 0, 5, 1, 1, 0 },
    };
    using v = std::vector<long long>;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        qenc_param_t p = base_param();
        c.setup( p );
        sets_t s;
        make_sets( s, p );
        std::string fail;
        std::string t = trace_headers( stream_of( s ), std::string( "pps_" ) + c.name, &fail );
        ASSERT_NE( t, "" ) << fail;
        // Stored relative to 26: the usual 23 is sent as -3 and the limit 51 as 25.
        EXPECT_EQ( trace_values( t, "pic_init_qp_minus26" ), v{ c.qp - 26 } );
        EXPECT_EQ( trace_values( t, "weighted_pred_flag" ), v{ c.weighted } );
        EXPECT_EQ( trace_values( t, "weighted_bipred_idc" ), v{ c.bipred } );
        EXPECT_EQ( trace_values( t, "num_ref_idx_l0_default_active_minus1" ), v{ c.l0 - 1 } );
        EXPECT_EQ( trace_values( t, "bottom_field_pic_order_in_frame_present_flag" ), v{ c.pic_order } );
        EXPECT_EQ( trace_values( t, "entropy_coding_mode_flag" ), v{ 1 } );
        if( c.t8x8 || c.matrix )
        {
            EXPECT_EQ( trace_values( t, "transform_8x8_mode_flag" ), v{ c.t8x8 } );
            EXPECT_EQ( trace_values( t, "pic_scaling_matrix_present_flag" ), v{ c.matrix } );
        }
        else
        {
            EXPECT_EQ( trace_values( t, "transform_8x8_mode_flag" ), v{} );
        }
        // The two 8x8 lists are part of the syntax only with the 8x8 transform, hence 8 or 6 flags
        // to look at.
        if( c.matrix )
        {
            /* Every JVT list is the default: all present flags 0 (fall-back rule A). */
            for( int i = 0; i < ( c.t8x8 ? 8 : 6 ); i++ )
                EXPECT_EQ( trace_values( t, "pic_scaling_list_present_flag[" + std::to_string( i ) + "]" ), v{ 0 } ) << i;
        }
    }
}

// After the call the value from column x, row y of the raster matrix sits at x*n + y, the layout
// the scans and PPS lists use. For n = 4, raster entry 1 moves to index 4.
TEST( PpsInit, TransposeInPlace )
{
    uint8_t m[16];
    for( int i = 0; i < 16; i++ )
        m[i] = (uint8_t)i;
    qenc_transpose( m, 4 );
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            EXPECT_EQ( m[x*4+y], y*4+x );
    uint8_t m8[64];
    for( int i = 0; i < 64; i++ )
        m8[i] = (uint8_t)i;
    qenc_transpose( m8, 8 );
    // The second call must undo the first, because a transpose is its own inverse.
    qenc_transpose( m8, 8 );
    for( int i = 0; i < 64; i++ )
        EXPECT_EQ( m8[i], i );
}
