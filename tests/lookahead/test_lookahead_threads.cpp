/* The lookahead thread (it exists with frame threads and sync-lookahead):
 * every picture comes out once and decodes exactly, also when fewer
 * pictures than the decision window are given; repeated runs give the same
 * bytes for each thread setting; an interrupted threaded run ends promptly
 * with a decodable file.  Run under ThreadSanitizer with the "threads"
 * label. */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/cli/cli_util.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct thread_case_t
{
    const char *name;
    int threads;
    int sync_lookahead;   /* -1: the default (B-frames + 1) */
    int bframes;
    int frames;
};

const thread_case_t thread_cases[] =
{
    { "t2_default_b3_f30",  2, -1, 3, 30 },
    { "t4_sync8_b3_f30",    4,  8, 3, 30 },
    { "t8_default_b16_f30", 8, -1, 16, 30 },
    { "t8_sync1_b0_f20",    8,  1, 0, 20 },
    { "t4_sync0_b3_f20",    4,  0, 3, 20 },
    /* Fewer pictures than the window: the flush decides what there is. */
    { "t4_default_b3_f1",   4, -1, 3, 1 },
    { "t4_default_b3_f2",   4, -1, 3, 2 },
    { "t8_sync16_b8_f5",    8, 16, 8, 5 },
};

void PrintTo( const thread_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class LookaheadThread : public ::testing::TestWithParam<thread_case_t> {};

encode_result_t encode_case( const thread_case_t &c, const std::string &recon )
{
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", c.frames );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_threads = c.threads;
    param.i_sync_lookahead = c.sync_lookahead;
    param.i_bframes = c.bframes;
    param.i_b_adapt = 0;
    param.i_keyint = 12;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    return encode_clip( &param, clip );
}

TEST_P( LookaheadThread, EveryPictureOnceSameBytesEveryRun )
{
    const thread_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", c.frames );
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "lookahead_thread_" ) + c.name );
    encode_result_t first = encode_case( c, dir + "/recon.yuv" );
    ASSERT_TRUE( first.ok ) << first.error;

    std::set<int64_t> pts;
    for( auto &p : first.pictures )
        pts.insert( p.i_pts );
    EXPECT_EQ( (int)first.pictures.size(), c.frames );
    EXPECT_EQ( (int)pts.size(), c.frames );
    if( !pts.empty() )
    {
        EXPECT_EQ( *pts.begin(), 0 );
        EXPECT_EQ( *pts.rbegin(), c.frames - 1 );
    }
    for( size_t k = 1; k < first.pictures.size(); k++ )
        EXPECT_GT( first.pictures[k].i_dts, first.pictures[k-1].i_dts ) << "coded position " << k;

    ASSERT_TRUE( write_file( dir + "/out.264", first.stream.data(), first.stream.size() ) );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", clip.width, clip.height );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, c.frames );

    for( int run = 0; run < 2; run++ )
    {
        encode_result_t again = encode_case( c, dir + "/recon_again.yuv" );
        ASSERT_TRUE( again.ok ) << again.error;
        EXPECT_TRUE( again.stream == first.stream ) << "run " << run + 2 << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P( Settings, LookaheadThread, ::testing::ValuesIn( thread_cases ),
                          []( const ::testing::TestParamInfo<thread_case_t> &i ) { return std::string( i.param.name ); } );

/* The lookahead thread shares its frame-cost walks with helper threads; the
 * lookahead on the encoding thread (sync-lookahead 0) walks alone.  Both
 * give the same bytes, over settings that change what the walks compute
 * (the window analysis, the macroblock-tree, weighted references, the
 * search level), and the threaded stream decodes exactly. */
struct walk_case_t
{
    const char *name;
    int threads;
    int bframes;
    int b_adapt;
    int mbtree;
    int weightp;
    int subme;
};

const walk_case_t walk_cases[] =
{
    { "t8_badapt1_mbtree",        8, 3, 1, 1, 2, 7 },
    { "t4_badapt2_mbtree_pyramid", 4, 3, 2, 1, 1, 6 },
    { "t2_badapt1_nombtree",      2, 3, 1, 0, 0, 7 },
    { "t8_b0_subme1",             8, 0, 0, 1, 2, 1 },
};

void PrintTo( const walk_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class LookaheadWalk : public ::testing::TestWithParam<walk_case_t> {};

encode_result_t encode_walk_case( const walk_case_t &c, const y4m_clip_t &clip, int sync_lookahead,
                                  const std::string &recon )
{
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_threads = c.threads;
    param.i_sync_lookahead = sync_lookahead;
    param.i_bframes = c.bframes;
    param.i_b_adapt = c.b_adapt;
    param.i_b_pyramid = c.bframes ? QENC_B_PYRAMID_NORMAL : QENC_B_PYRAMID_NONE;
    param.rc.i_rc_method = QENC_RC_CRF;
    param.rc.f_crf = 24;
    param.rc.b_mbtree = c.mbtree;
    param.rc.i_rc_lookahead = 20;
    param.analyse.i_weightp = c.weightp;
    param.analyse.i_subme = c.subme;
    param.psz_dump_yuv = recon.empty() ? nullptr : const_cast<char *>( recon.c_str() );
    return encode_clip( &param, clip );
}

TEST_P( LookaheadWalk, SharedWalksGiveTheBytesOfTheInlineLookahead )
{
    const walk_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 30 );
    ASSERT_EQ( (int)clip.frames.size(), 30 );
    std::string dir = scratch_dir( std::string( "lookahead_walk_" ) + c.name );
    encode_result_t shared = encode_walk_case( c, clip, -1, dir + "/recon.yuv" );
    ASSERT_TRUE( shared.ok ) << shared.error;
    encode_result_t inline_la = encode_walk_case( c, clip, 0, "" );
    ASSERT_TRUE( inline_la.ok ) << inline_la.error;
    EXPECT_EQ( (int)shared.pictures.size(), 30 );
    EXPECT_FALSE( shared.stream.empty() );
    EXPECT_TRUE( shared.stream == inline_la.stream ) << "the shared walks changed the stream";

    ASSERT_TRUE( write_file( dir + "/out.264", shared.stream.data(), shared.stream.size() ) );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", clip.width, clip.height );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 30 );
}

INSTANTIATE_TEST_SUITE_P( Settings, LookaheadWalk, ::testing::ValuesIn( walk_cases ),
                          []( const ::testing::TestParamInfo<walk_case_t> &i ) { return std::string( i.param.name ); } );

/* SIGINT while the lookahead thread and the frame threads run: the program
 * ends well within a 10 s watchdog, exits 0 and leaves a file that decodes
 * to the pictures it wrote (those of a group cut short are missing from
 * both the file and the reconstruction's filled slots). */
TEST( LookaheadInterrupt, SigintEndsPromptlyWithADecodableFile )
{
    using namespace cli_test;
    std::string dir = scratch_dir( "lookahead_sigint" );
    std::string cmd =
        quote( ffmpeg_bin() ) + " -nostdin -v error -filter_complex testsrc2=size=128x96:rate=25 -pix_fmt yuv420p "
        "-f yuv4mpegpipe - 2>/dev/null | " + quote( pellix_bin() ) +
        " --bframes 3 --rc-lookahead 30 --threads 4 --sync-lookahead 6 --dump-yuv recon.yuv -o out.264"
        " --demuxer y4m - 2>err.txt & pid=$!; "
        "i=0; while [ $i -lt 600 ] && ! grep -q ' frames: ' err.txt 2>/dev/null; do sleep 0.05; i=$((i+1)); done; "
        "sleep 0.3; kill -INT $pid; start=$(date +%s); "
        "( sleep 10; kill -KILL $pid ) >/dev/null 2>&1 & wd=$!; "
        "wait $pid; st=$?; kill $wd 2>/dev/null; echo \"status=$st elapsed=$(( $(date +%s) - start ))\"";
    run_result_t r = run_shell( dir, cmd );
    std::string err = read_text( dir + "/err.txt" );
    ASSERT_NE( r.out.find( "status=0 " ), std::string::npos ) << r.out << err;
    int elapsed = -1;
    size_t e = r.out.find( "elapsed=" );
    ASSERT_NE( e, std::string::npos ) << r.out;
    elapsed = atoi( r.out.c_str() + e + 8 );
    EXPECT_LT( elapsed, 10 ) << r.out;
    int in_frames = -1, out_frames = -1;
    ASSERT_TRUE( aborted_counts( err, &in_frames, &out_frames ) ) << err;
    EXPECT_GT( out_frames, 0 );

    int empty_slots = keep_coded_pictures( dir + "/recon.yuv", dir + "/recon_coded.yuv", 128, 96 );
    ASSERT_GE( empty_slots, 0 );
    EXPECT_LE( empty_slots, 3 );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon_coded.yuv", 128, 96 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, out_frames );
}

/* The lookahead thread exists only with frame threads: one thread or
 * sliced threads keep it off; with frame threads the default depth is the
 * B-frame count + 1, and an explicit depth is kept. */
TEST( LookaheadThreadSetting, OnlyWithFrameThreads )
{
    struct { int threads, sliced, sync, bframes, expected; } cases[] =
    {
        { 1, 0, -1, 3, 0 },
        { 1, 0,  5, 3, 0 },
        { 4, 1, -1, 3, 0 },
        { 4, 0, -1, 3, 4 },
        { 4, 0, -1, 0, 1 },
        { 4, 0,  7, 3, 7 },
        { 4, 0,  0, 3, 0 },
    };
    int checked = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( "threads " + std::to_string( c.threads ) + " sliced " + std::to_string( c.sliced ) +
                      " sync " + std::to_string( c.sync ) + " bframes " + std::to_string( c.bframes ) );
        qenc_param_t param;
        test_param_default( &param, 64, 64 );
        param.i_threads = c.threads;
        param.b_sliced_threads = c.sliced;
        param.i_sync_lookahead = c.sync;
        param.i_bframes = c.bframes;
        param.i_log_level = QENC_LOG_ERROR;
        qenc_t *h = qenc_encoder_open( &param );
        ASSERT_TRUE( h );
        qenc_param_t used;
        qenc_encoder_parameters( h, &used );
        EXPECT_EQ( used.i_sync_lookahead, c.expected );
        qenc_encoder_close( h );
        checked++;
    }
    EXPECT_EQ( checked, 7 );
}

} // namespace
