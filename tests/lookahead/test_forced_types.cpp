/* Types forced on the first pictures (from a qpfile, and the same way from
 * the statistics of a first pass): nothing before the first IDR picture
 * can be decoded, so the stream starts with one whatever type was asked
 * for.  A P or B picture there once led the stream with a P picture that
 * referred to nothing (the decode differed from the reconstruction), and
 * average-bitrate coding estimated a B quantiser from a reference that did
 * not exist (a crash). */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

TEST( ForcedTypes, TheStreamStartsWithAnIdrPicture )
{
    const char *qpfiles[] = { "0 b\n1 b\n", "0 B\n1 b\n2 b\n", "0 P\n1 b\n", "0 b\n1 b\n2 b\n3 b\n4 b\n5 b\n6 b\n7 b\n" };
    const char *rates[] = { "--qp 26", "--bitrate 300" };
    int ran = 0;
    for( const char *qp : qpfiles )
        for( const char *rate : rates )
        {
            SCOPED_TRACE( std::string( rate ) + ", qpfile " + qp );
            std::string dir = scratch_dir( "forced_first_type" );
            ASSERT_TRUE( write_bytes( dir + "/qp.txt", std::vector<uint8_t>( qp, qp + strlen( qp ) ) ) );
            run_result_t r = run_pellix( dir, std::string( rate ) + " --bframes 3 --threads 1 --qpfile qp.txt --frames 8"
                                              " --dump-yuv recon.yuv -o out.264 " +
                                              quote( media_path( "bus_qcif_15fps_75f.y4m" ) ) );
            ASSERT_EQ( r.status, 0 ) << r.out;
            stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 176, 144 );
            EXPECT_TRUE( res.ok ) << res.message;
            std::string trace;
            ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
            size_t at = trace.find( "Slice Header" );
            ASSERT_NE( at, std::string::npos ) << trace.substr( 0, 400 );
            EXPECT_EQ( trace_field( trace, "nal_unit_type", at ), 5 );
            ran++;
        }
    EXPECT_EQ( ran, 8 );
}

} // namespace
