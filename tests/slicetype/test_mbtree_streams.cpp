/* Whole encodes with the macroblock-tree (the table of stream cases in
 * tests/streams has the streams that decode exactly, its "Mbtree" rows): on
 * a static clip the
 * tree moves bits into the keyframe that every later picture copies (its
 * macroblock QPs, as FFmpeg's decoder reports them, drop well below the P
 * pictures'), which the plain CRF encode does not do. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;
using namespace cli_test;

namespace {

/* The mean decoded QP of the first picture minus that of the P pictures. */
double keyframe_qp_lead( const std::string &dir, const std::string &args )
{
    run_result_t r = run_pellix( dir, args + " --dump-yuv recon.yuv -o out.264 static.y4m" );
    EXPECT_EQ( r.status, 0 ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    std::vector<std::vector<int>> qps;
    std::string log;
    EXPECT_TRUE( decoded_mb_qps( dir + "/out.264", 11, 9, &qps, &log ) ) << log;
    std::vector<coded_pic_t> pics;
    EXPECT_TRUE( coded_pictures( dir + "/out.264", &pics ) );
    if( qps.size() != pics.size() || qps.size() < 10 )
    {
        ADD_FAILURE() << qps.size() << " QP reports for " << pics.size() << " pictures";
        return 0;
    }
    auto mean = []( const std::vector<int> &v ) {
        double s = 0;
        for( int q : v )
            s += q;
        return s / (double)v.size();
    };
    double p_sum = 0;
    int p_count = 0;
    for( size_t i = 1; i < pics.size(); i++ )
        if( pics[i].slice_type % 5 == 0 )
        {
            p_sum += mean( qps[i] );
            p_count++;
        }
    EXPECT_GT( p_count, 0 );
    return p_count ? mean( qps[0] ) - p_sum / p_count : 0;
}

TEST( MbtreeStreams, StaticClipLowersTheKeyframeQp )
{
    std::string dir = scratch_dir( "mbtree_static" );
    /* one frame of the moving-pattern generator, repeated */
    std::vector<uint8_t> one = make_frames( 176, 144, 1 );
    std::string head = "YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> y4m( head.begin(), head.end() );
    for( int i = 0; i < 40; i++ )
    {
        static const char fr[] = "FRAME\n";
        y4m.insert( y4m.end(), fr, fr + 6 );
        y4m.insert( y4m.end(), one.begin(), one.end() );
    }
    ASSERT_TRUE( write_bytes( dir + "/static.y4m", y4m ) );
    const std::string common = "--threads 1 --crf 23 --bframes 2 --keyint 100 ";
    double on = keyframe_qp_lead( dir, common + "--mbtree" );
    double off = keyframe_qp_lead( dir, common + "--no-mbtree" );
    EXPECT_LT( on, -4.0 ) << "off " << off;
    EXPECT_GT( off, on + 4.0 ) << "on " << on;
    printf( "keyframe QP lead: tree on %.2f, off %.2f\n", on, off );
}

} // namespace
