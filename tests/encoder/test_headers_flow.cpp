/*
 * Takes encoder settings through to written headers and checks the result with FFmpeg's parser.
 * For each case a parameter struct is filled and validated inside a bare qenc_t, without opening
 * an encoder. The SPS and PPS are derived from the validated copy and written out with a version
 * SEI and an IDR slice. The syntax elements found in the trace are then compared with the values
 * listed in the case. The steps depend on each other's results, so their order matters.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "encoder/validate.h"
#include "tests/encoder/headers_support.h"
#include "encoder/set.h"

using namespace headers_test;

/* From options to headers the way encoder open goes: preset, parser, profile,
 * validation, SPS, PPS, aspect ratio, level check; then the independent parser
 * reads the stream. */
namespace {

// One row of the test. A null option value is passed to the parser as it is, for options given
// without a value, and a null profile is handed to the profile step in the same way. An empty list
// of expected values means that the element must not appear in the trace at all.
struct flow_case_t
{
    const char *name;
    const char *preset;
    std::vector<std::pair<const char *, const char *>> options;
    const char *profile;
    std::vector<std::pair<const char *, std::vector<long long>>> fields;
};

// priv points to the std::string set as p_log_private. Warnings and errors collect there so the
// test can require silence; less urgent levels are dropped, and a message is cut at 511
// characters.
void quiet_log( void *priv, int level, const char *fmt, va_list arg )
{
    char buf[512];
    vsnprintf( buf, sizeof(buf), fmt, arg );
    if( level <= QENC_LOG_WARNING )
        *(std::string *)priv += buf;
}

} // namespace

TEST( HeadersFlow, ParameterSetsReadBack )
{
    using v = std::vector<long long>;
    // Some of the expected values follow from the picture size and rate. 352x288 is 396
    // macroblocks, and at 25 fps 9900 a second, above level 1.2's limit of 6000 and within level
    // 1.3's 11880. QP 0 is coded as 0 - 26 = -26. Interlaced map units are two macroblocks high,
    // so 8 stands for 9 x 32 = 288 lines and no cropping is needed. A time_scale of 50 with one
    // unit per tick is 25 frames a second, at two ticks a frame.
    const flow_case_t cases[] = {
        { "baseline", "ultrafast", { { "fps", "25" } }, "baseline",
          { { "profile_idc", v{ 66 } }, { "constraint_set0_flag", v{ 1 } }, { "constraint_set1_flag", v{ 1 } },
            { "level_idc", v{ 13 } }, { "entropy_coding_mode_flag", v{ 0 } }, { "pic_order_cnt_type", v{ 2 } },
            { "transform_8x8_mode_flag", v{} }, { "max_num_ref_frames", v{ 1 } } } },
        { "main", "medium", {}, "main",
          { { "profile_idc", v{ 77 } }, { "constraint_set1_flag", v{ 1 } }, { "entropy_coding_mode_flag", v{ 1 } },
            { "max_num_reorder_frames", v{ 2 } }, { "weighted_pred_flag", v{ 1 } }, { "weighted_bipred_idc", v{ 2 } } } },
        { "high", "slow", { { "level", "4.1" } }, "high",
          { { "profile_idc", v{ 100 } }, { "level_idc", v{ 41 } }, { "transform_8x8_mode_flag", v{ 1 } },
            { "max_num_ref_frames", v{ 5 } }, { "num_ref_idx_l0_default_active_minus1", v{ 4 } },
            { "chroma_qp_index_offset", v{ -2 } } } },
        { "lossless", "medium", { { "qp", "0" } }, nullptr,
          { { "profile_idc", v{ 244 } }, { "qpprime_y_zero_transform_bypass_flag", v{ 1 } },
            { "pic_init_qp_minus26", v{ -26 } }, { "max_num_reorder_frames", v{ 0 } } } },
        { "interlaced", "medium", { { "tff", nullptr }, { "weightp", "0" } }, nullptr,
          { { "frame_mbs_only_flag", v{ 0 } }, { "mb_adaptive_frame_field_flag", v{ 1 } }, { "pic_struct_present_flag", v{ 1 } },
            { "bottom_field_pic_order_in_frame_present_flag", v{ 1 } }, { "frame_cropping_flag", v{ 0 } },
            { "pic_height_in_map_units_minus1", v{ 8 } }, { "weighted_pred_flag", v{ 0 } } } },
        { "vbv nal hrd", "medium", { { "bitrate", "1000" }, { "vbv-maxrate", "1000" }, { "vbv-bufsize", "2000" }, { "nal-hrd", "cbr" } }, nullptr,
          { { "nal_hrd_parameters_present_flag", v{ 1 } }, { "cbr_flag[0]", v{ 1 } }, { "timing_info_present_flag", v{ 1 } },
            { "num_units_in_tick", v{ 1 } }, { "time_scale", v{ 50 } }, { "pic_init_qp_minus26", v{ 0 } } } },
        { "custom matrices", "medium", { { "cqm4iy", "6,12,19,26,12,19,26,32,19,26,32,37,26,32,37,41" },
                                         { "cqm8p", "9,13,15,17,19,21,22,24,13,13,17,19,21,22,24,25,15,17,19,21,22,24,25,27,17,19,21,22,"
                                                    "24,25,27,28,19,21,22,24,25,27,28,30,21,22,24,25,27,28,30,32,22,24,25,27,28,30,32,33,"
                                                    "24,25,27,28,30,32,33,35" } }, nullptr,
          { { "pic_scaling_matrix_present_flag", v{ 1 } }, { "pic_scaling_list_present_flag[0]", v{ 1 } },
            { "pic_scaling_list_present_flag[1]", v{ 1 } }, { "pic_scaling_list_present_flag[2]", v{ 0 } },
            { "pic_scaling_list_present_flag[3]", v{ 1 } }, { "pic_scaling_list_present_flag[7]", v{ 0 } },
            { "profile_idc", v{ 100 } } } },
        { "sar", "medium", { { "sar", "40000:30000" }, { "colorprim", "bt709" }, { "fullrange", "on" } }, nullptr,
          { { "aspect_ratio_idc", v{ 14 } }, { "colour_primaries", v{ 1 } }, { "transfer_characteristics", v{ 2 } },
            { "video_full_range_flag", v{ 1 } } } },
    };
    // Fixes the processor count, so that nothing derived from it can differ between machines.
    qenc_cpu_set_num_processors_override( 4 );
    for( const flow_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        qenc_param_t p;
        // The preset call fills the uninitialised struct, so it has to come first. The options
        // then override the preset, and the profile is applied last, over the combined settings.
        ASSERT_EQ( qenc_param_default_preset( &p, c.preset, nullptr ), 0 );
        p.i_width = 352;
        p.i_height = 288;
        for( auto &o : c.options )
            ASSERT_EQ( qenc_param_parse( &p, o.first, o.second ), 0 ) << o.first;
        ASSERT_EQ( qenc_param_apply_profile( &p, c.profile ), 0 );

        // The parentheses zero the whole struct, which matters because only parts of it are set
        // below.
        std::unique_ptr<qenc_t> h( new qenc_t() );
        std::string log;
        h->param = p;
        h->param.pf_log = quiet_log;
        h->param.p_log_private = &log;
        // Validation works on h->param and may adjust it, so the headers below are built from that
        // copy and not from p.
        ASSERT_EQ( qenc_validate_parameters( h.get(), 1 ), 0 ) << log;
        h->sps = h->sps_array;
        h->pps = h->pps_array;
        qenc_sps_init( h->sps, h->param.i_sps_id, &h->param );
        // The PPS is derived from the finished SPS, and it gets the same id number as the SPS.
        qenc_pps_init( h->pps, h->param.i_sps_id, &h->param, h->sps );
        qenc_set_aspect_ratio( h.get(), h->param.vui.i_sar_height, h->param.vui.i_sar_width, 1 );
        // No rate control runs here to supply the HRD figures, so they are filled in by hand
        // before the SPS is written. They match the options: 15625 x 64 is 1000000 bits a second,
        // and 15625 x 16 x 8 is a buffer of 2000000 bits.
        if( h->sps->vui.b_nal_hrd_parameters_present )
            h->sps->vui.hrd = { 1, 0, 3, 15625, 15625, 1000000, 2000000, 1, 24, 24, 24, 24 };
        EXPECT_EQ( qenc_validate_levels( h.get(), 1 ), 0 );
        EXPECT_EQ( log, "" );

        // The parser needs the SPS to read the PPS, and both to read the slice, so the units are
        // appended in that order.
        std::vector<uint8_t> st = nal_unit( NAL_SPS, 3, write_rbsp( [&]( bs_t *s ) { qenc_sps_write( s, h->sps ); } ) );
        auto add = [&]( const std::vector<uint8_t> &nal ) { st.insert( st.end(), nal.begin(), nal.end() ); };
        add( nal_unit( NAL_PPS, 3, write_rbsp( [&]( bs_t *s ) { qenc_pps_write( s, h->pps ); } ) ) );
        // A failed assertion inside the lambda leaves only the lambda; the test itself goes on.
        add( nal_unit( NAL_SEI, 0, write_rbsp( [&]( bs_t *s ) { ASSERT_EQ( qenc_sei_version_write( h.get(), s ), 0 ); } ) ) );
        add( nal_unit( NAL_SLICE_IDR, 3, idr_slice_rbsp( h->sps, h->pps ) ) );
        std::string fail;
        // The index, not the case name, goes into the scratch directory's name, since some case
        // names contain spaces. The subtraction works because c refers to the array element
        // itself.
        std::string t = trace_headers( st, std::string( "flow_" ) + std::to_string( &c - cases ), &fail );
        ASSERT_NE( t, "" ) << fail;
        for( auto &f : c.fields )
            EXPECT_EQ( trace_values( t, f.first ), f.second ) << f.first;
        // A single value also shows that the stream holds exactly one SEI message, the
        // unregistered user data of type 5.
        EXPECT_EQ( trace_values( t, "last_payload_type_byte" ), v{ 5 } );
    }
    qenc_cpu_set_num_processors_override( 0 );
}
