/* pellix end to end into FLV, MP4 and transport-stream files: FFmpeg's strict
 * decode of each file gives exactly the pictures of --dump-yuv. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/outputs/out_support.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;
using out_test::quoted;

namespace {

// One row is one encode and what its result must show. The test body reads everything from the
// row, so a new container case needs no new code.
struct container_case_t
{
    const char *name;
    const char *clip;       /* shared clip, or none for a small YUV4MPEG2 file */
    const char *out;        /* output name */
    const char *args;       /* beyond base_opts */
    int width, height, frames;
    // Looked up as plain text in ffprobe's key=value lines, so it has to be spelt exactly as
    // ffprobe prints it.
    const char *probe;      /* expected in ffprobe's stream entries */
};

// In the two muxer_ rows the output name ends in .264 while --muxer names the container, so the
// option has to win over the extension. In mp4_fps the option sets the rate: 12 pictures at 50 per
// second last 12 / 50 = 0.24 s, hence duration=0.240000.
const container_case_t container_cases[] =
{
    { "foreman_flv",   "foreman_cif_60f.y4m",    "out.flv", "--keyint 12", 352, 288, 60, "codec_name=h264" },
    { "foreman_mp4",   "foreman_cif_60f.y4m",    "out.mp4", "--keyint 12", 352, 288, 60, "time_base=1/30000" },
    { "bus_mp4",       "bus_qcif_15fps_75f.y4m", "out.mp4", "--keyint 7",  176, 144, 75, "nb_frames=75" },
    { "bus_flv",       "bus_qcif_15fps_75f.y4m", "out.flv", "--keyint 7 --dts-compress", 176, 144, 75, "r_frame_rate=15/1" },
    { "small_mp4_sar", nullptr,                  "out.mp4", "--keyint 4 --sar 16:11", 64, 48, 12, "sample_aspect_ratio=16:11" },
    { "muxer_mp4",     nullptr,                  "out.264", "--muxer mp4 --keyint 5", 64, 48, 12, "nb_frames=12" },
    { "muxer_flv",     nullptr,                  "out.264", "--muxer flv --keyint 5 --nal-hrd none", 64, 48, 12, "codec_name=h264" },
    { "mp4_fps",       nullptr,                  "out.mp4", "--fps 50 --keyint 6", 64, 48, 12, "duration=0.240000" },
};

// GoogleTest finds this by argument lookup and shows the row's name in a failure instead of the
// raw bytes of the struct.
void PrintTo( const container_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CliContainer : public ::testing::TestWithParam<container_case_t> {};

TEST_P( CliContainer, DecodesToTheDump )
{
    const container_case_t &c = GetParam();
    std::string dir = scratch_dir( std::string( "cli_container_" ) + c.name );
    std::string input = "in.y4m";
    // A shared clip goes in by its full path, quoted for the shell; the generated one is named
    // relative to the run's directory.
    if( c.clip )
        input = quote( media_path( c.clip ) );
    else
        ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 12 ) ) );
    // One run writes both the container and the dump, so the comparison below sets the decoded
    // pictures against the same encode.
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args + " --dump-yuv recon.yuv -o " + c.out + " " + input );
    ASSERT_EQ( r.status, 0 ) << r.out;
    int frames = 0;
    double fps, kbps;
    // The summary has to parse before the count is compared, or frames would still hold its
    // initial 0.
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) ) << r.out;
    EXPECT_EQ( frames, c.frames );

    stream_check_result_t res = decode_and_compare( dir + "/" + c.out, dir + "/recon.yuv", c.width, c.height );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, c.frames );

    std::string probe;
    ASSERT_EQ( run_command( quoted( ffprobe_bin() ) + " -v error -select_streams v:0 -show_entries "
                            "stream=codec_name,time_base,nb_frames,r_frame_rate,sample_aspect_ratio,duration -of default=nw=1 '" +
                            dir + "/" + c.out + "'", &probe ), 0 ) << probe;
    EXPECT_NE( probe.find( c.probe ), std::string::npos ) << probe;
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores. These tests are registered as Cli/CliContainer, which leaves the plain suite
// name free for the tests below.
INSTANTIATE_TEST_SUITE_P( Cli, CliContainer, ::testing::ValuesIn( container_cases ),
                          []( const ::testing::TestParamInfo<container_case_t> &i ) { return std::string( i.param.name ); } );

/* The tools of each format accept what the program writes. */
TEST( CliContainer, FormatToolsAcceptTheFiles )
{
    std::string dir = scratch_dir( "cli_container_tools" );
    // 25 pictures at the expected 25 per second make exactly one second, which both tools must
    // report.
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 25 ) ) );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --keyint 10 -o out.flv in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::string out;
    EXPECT_EQ( run_command( "flvmeta --check --level=error '" + dir + "/out.flv'", &out ), 0 ) << out;
    // Only the dumped text is judged here; the check above already tested the tool's exit status.
    run_command( "flvmeta --dump --json '" + dir + "/out.flv'", &out );
    EXPECT_NE( out.find( "\"framerate\":25" ), std::string::npos ) << out;
    // The comma ends the number, so a duration such as 1.04 does not match.
    EXPECT_NE( out.find( "\"duration\":1," ), std::string::npos ) << out;

    r = run_pellix( dir, std::string( base_opts ) + " --keyint 10 -o out.mp4 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    ASSERT_EQ( run_command( "mediainfo '" + dir + "/out.mp4'", &out ), 0 ) << out;
    // The run of spaces is mediainfo's column padding and is part of the match.
    EXPECT_NE( out.find( "Frame rate                               : 25.000 FPS" ), std::string::npos ) << out;
    EXPECT_NE( out.find( "Duration                                 : 1 s 0 ms" ), std::string::npos ) << out;
}

/* Transport streams need the buffer the HRD timing describes; constant QP
 * has none, so the run stops before the first picture with the library's
 * reason. */
TEST( CliContainer, TransportStreamNeedsABufferModel )
{
    std::string dir = scratch_dir( "cli_container_ts" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 5 ) ) );
    // The buffer options are given, but constant QP makes the library drop them, so the muxer
    // finds a maxrate of zero and refuses its parameters.
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --vbv-bufsize 1000 --vbv-maxrate 1000 --nal-hrd vbr "
                                 "--ts-muxrate 2000000 -o out.ts in.y4m" );
    EXPECT_EQ( r.status, 255 ) << r.out;
    EXPECT_NE( r.out.find( "VBV is incompatible with constant QP, ignored." ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "VBV maxrate must be nonzero" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "pellix [error]: can't set outfile param" ), std::string::npos ) << r.out;
    // The refusal comes before any write, so not even the tables are in the file.
    EXPECT_EQ( file_size( dir + "/out.ts" ), 0 );

    // The same run without --ts-muxrate is refused for the missing muxing rate instead.
    r = run_pellix( dir, std::string( base_opts ) + " --vbv-bufsize 1000 --vbv-maxrate 1000 --nal-hrd vbr -o out.ts in.y4m" );
    EXPECT_EQ( r.status, 255 ) << r.out;
    EXPECT_NE( r.out.find( "[ts] TS muxing requires a muxing rate" ), std::string::npos ) << r.out;
}

} // namespace
