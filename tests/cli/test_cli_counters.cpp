/* Counters of the coded stream near and past their wrap: frame_num and the
 * picture order count's low bits.  The stream is read back with FFmpeg's
 * header trace, frame_num checked against the standard's rule, and the
 * strict decode (which orders the pictures by their order counts) compared
 * with the reconstruction. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

struct slice_t
{
    long nal_type, ref_idc, frame_num, poc_lsb;
};

/* The first slice of each picture, in decoding order. */
std::vector<slice_t> first_slices( const std::string &trace )
{
    std::vector<slice_t> v;
    size_t pos = 0;
    while( ( pos = trace.find( " first_mb_in_slice ", pos ) ) != std::string::npos )
    {
        size_t here = pos++;
        if( trace_field( trace, "first_mb_in_slice", here ) != 0 )
            continue;
        size_t nal = trace.rfind( " nal_unit_type ", here );
        size_t ref = trace.rfind( " nal_ref_idc ", here );
        if( nal == std::string::npos || ref == std::string::npos )
            break;
        v.push_back( { trace_field( trace, "nal_unit_type", nal ), trace_field( trace, "nal_ref_idc", ref ),
                       trace_field( trace, "frame_num", here ), trace_field( trace, "pic_order_cnt_lsb", here ) } );
    }
    return v;
}

struct counter_case_t
{
    const char *name;
    const char *opts;
};

const counter_case_t counter_cases[] = {
    { "p", "--bframes 0 --ref 3" },
    { "b_pyramid", "--bframes 3 --b-pyramid normal --ref 3" },
    { "mbaff", "--tff --bframes 1" },
};

class Counters : public ::testing::TestWithParam<counter_case_t> {};

} // namespace

TEST_P( Counters, WrapAndDecode )
{
    const counter_case_t &c = GetParam();
    const int frames = 80;
    std::string dir = scratch_dir( std::string( "counters_" ) + c.name );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, frames ) ) );
    run_result_t r = run_pellix( dir, std::string( "--no-cabac --qp 30 --threads 1 --keyint infinite --no-scenecut --no-progress " ) + c.opts +
                                      " --dump-yuv recon.yuv -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, frames );

    std::string trace;
    ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
    long fn_bits = trace_field( trace, "log2_max_frame_num_minus4" );
    long poc_type = trace_field( trace, "pic_order_cnt_type" );
    ASSERT_NE( fn_bits, trace_absent );
    /* Type 2 (no B-frames) derives the order counts from frame_num: then
     * frame_num's wrap is the one that matters. */
    ASSERT_TRUE( poc_type == 0 || poc_type == 2 ) << poc_type;
    long max_frame_num = 1L << ( fn_bits + 4 );
    long max_poc_lsb = poc_type ? 0 : 1L << ( trace_field( trace, "log2_max_pic_order_cnt_lsb_minus4" ) + 4 );
    std::vector<slice_t> s = first_slices( trace );
    ASSERT_EQ( (int)s.size(), frames );

    /* frame_num: 0 at the IDR, then one more than the previous reference
     * picture's, modulo MaxFrameNum. */
    long prev_ref = 0;
    int fn_wraps = 0, poc_wraps = 0;
    for( size_t i = 0; i < s.size(); i++ )
    {
        SCOPED_TRACE( "picture " + std::to_string( i ) );
        if( s[i].nal_type == 5 )
        {
            EXPECT_EQ( i, 0u );
            EXPECT_EQ( s[i].frame_num, 0 );
        }
        else
        {
            EXPECT_EQ( s[i].frame_num, ( prev_ref + 1 ) % max_frame_num );
            fn_wraps += s[i].frame_num < s[i - 1].frame_num;
            if( !poc_type )
                poc_wraps += s[i].poc_lsb < s[i - 1].poc_lsb - max_poc_lsb / 2;
        }
        if( !poc_type )
        {
            EXPECT_GE( s[i].poc_lsb, 0 );
            EXPECT_LT( s[i].poc_lsb, max_poc_lsb );
        }
        else
        {
            EXPECT_EQ( s[i].poc_lsb, trace_absent );
        }
        if( s[i].ref_idc )
            prev_ref = s[i].frame_num;
    }
    /* The clip is long enough to pass both wraps more than once. */
    EXPECT_GE( fn_wraps, 2 ) << "MaxFrameNum " << max_frame_num;
    if( !poc_type )
    {
        EXPECT_GE( poc_wraps, 2 ) << "MaxPicOrderCntLsb " << max_poc_lsb;
    }
}

INSTANTIATE_TEST_SUITE_P( Stream, Counters, ::testing::ValuesIn( counter_cases ),
                          []( const ::testing::TestParamInfo<counter_case_t> &i ) { return std::string( i.param.name ); } );
