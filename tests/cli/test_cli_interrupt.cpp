/* Interruption: SIGINT and SIGTERM at different moments of runs writing each
 * container leave a file the container tools accept and that decodes to
 * exactly the pictures the run reports written; a stalled input does not
 * keep the program from stopping. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

struct container_t
{
    const char *ext;
    const char *opts;
};

const container_t containers[] = {
    { "264", "" },
    { "mkv", "" },
    { "flv", "" },
    { "mp4", "" },
    { "ts", "" },
};

const char *const ts_opts = "--no-cabac --bframes 0 --threads 1 --vbv-bufsize 1000 --vbv-maxrate 1000 --nal-hrd vbr --ts-muxrate 2000000";

/* "aborted at input frame %d, output frame %d": the pictures written. */
int pictures_written( const std::string &err )
{
    int in = -1, out = -1;
    return aborted_counts( err, &in, &out ) ? out : -1;
}

/* The container tools accept the file and find `pictures` video packets in
 * it; the strict decode gives the same pictures as the reconstruction. */
void expect_finished_file( const std::string &dir, const std::string &out, int pictures )
{
    run_result_t p = run_shell( dir, quote( ffprobe_bin() ) + " -v error -count_packets -select_streams v:0 "
                                     "-show_entries stream=nb_read_packets -of csv=p=0 " + out + " 2>probe_err.txt" );
    ASSERT_EQ( p.status, 0 ) << p.out;
    EXPECT_EQ( read_text( dir + "/probe_err.txt" ), "" );
    EXPECT_EQ( atoi( p.out.c_str() ), pictures ) << p.out;
    run_result_t d = run_shell( dir, quote( ffmpeg_bin() ) + " -nostdin -v error -xerror -i " + out + " -c copy -f null - 2>demux_err.txt" );
    EXPECT_EQ( d.status, 0 ) << read_text( dir + "/demux_err.txt" );
    EXPECT_EQ( read_text( dir + "/demux_err.txt" ), "" );
    if( out.size() > 4 && out.compare( out.size() - 4, 4, ".mkv" ) == 0 && !system( "command -v mkvinfo >/dev/null 2>&1" ) )
    {
        run_result_t m = run_shell( dir, "mkvinfo " + out );
        EXPECT_EQ( m.status, 0 ) << m.out;
        EXPECT_EQ( m.out.find( "rror" ), std::string::npos ) << m.out;
    }
    /* The reconstruction dump keeps each picture at its display position:
     * B-frames the encoder still held when the run stopped were never coded
     * and leave holes of zero bytes before the last pictures written. */
    ASSERT_GE( keep_coded_pictures( dir + "/recon.yuv", dir + "/recon_written.yuv", 64, 48 ), 0 );
    EXPECT_EQ( file_size( dir + "/recon_written.yuv" ), (long)pictures * 64 * 48 * 3 / 2 );
    stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon_written.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, pictures );
}


/* Whether this build can write a transport stream from the command line
 * (it needs rate control with a buffer model and NAL HRD parameters). */
bool transport_stream_available( std::string *why )
{
    static int known = -1;
    static std::string reason;
    if( known < 0 )
    {
        std::string dir = scratch_dir( "interrupt_ts_probe" );
        write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 2 ) );
        run_result_t r = run_pellix( dir, std::string( "--bitrate 300 " ) + ts_opts + " -o out.ts in.y4m" );
        known = r.status == 0;
        reason = r.out;
    }
    *why = reason;
    return known;
}

class InterruptContainer : public ::testing::TestWithParam<container_t> {};

} // namespace

/* Each container, both signals, several moments after the first picture is
 * reported written.  Whatever the moment, the checks are the same, so the
 * timing of a loaded machine only changes how many pictures there are. */
TEST_P( InterruptContainer, EverySignalLeavesAFinishedFile )
{
    const container_t &c = GetParam();
    std::string opts = c.opts;
    if( !strcmp( c.ext, "ts" ) )
    {
        std::string why;
        if( !transport_stream_available( &why ) )
            GTEST_SKIP() << "this build cannot write a transport stream yet:\n" << why;
        opts = std::string( "--bitrate 300 " ) + ts_opts;
    }
    else
        opts = std::string( base_opts ) + " " + opts;
    /* The encoder holds pictures (B-frames, the lookahead) when the signal
     * comes: they are never written, and the file ends before them. */
    opts += " --bframes 2 --rc-lookahead 10";
    struct moment_t
    {
        const char *signal;
        const char *delay;   /* after the first progress line */
    } moments[] = { { "INT", "0" }, { "TERM", "0.2" }, { "INT", "0.5" }, { "TERM", "0" } };
    int runs = 0;
    for( const auto &m : moments )
    {
        std::string name = std::string( c.ext ) + "_" + m.signal + "_" + m.delay;
        SCOPED_TRACE( name );
        std::string dir = scratch_dir( "interrupt_" + name );
        std::string out = std::string( "out." ) + c.ext;
        std::string cmd =
            quote( ffmpeg_bin() ) + " -nostdin -v error -filter_complex testsrc2=size=64x48:rate=25 -pix_fmt yuv420p "
            "-f yuv4mpegpipe - 2>/dev/null | " + quote( pellix_bin() ) + " " + opts +
            " --keyint 20 --dump-yuv recon.yuv -o " + out + " --demuxer y4m - 2>err.txt & pid=$!; "
            "i=0; while [ $i -lt 600 ] && ! grep -q ' frames: ' err.txt 2>/dev/null; do sleep 0.05; i=$((i+1)); done; "
            "sleep " + m.delay + "; kill -" + m.signal + " $pid; wait $pid; echo \"status=$?\"";
        run_result_t r = run_shell( dir, cmd );
        std::string err = read_text( dir + "/err.txt" );
        ASSERT_NE( r.out.find( "status=0" ), std::string::npos ) << r.out << err;
        int written = pictures_written( err );
        ASSERT_GT( written, 0 ) << err;
        expect_finished_file( dir, out, written );
        runs++;
    }
    EXPECT_EQ( runs, 4 );
}

INSTANTIATE_TEST_SUITE_P( Containers, InterruptContainer, ::testing::ValuesIn( containers ),
                          []( const ::testing::TestParamInfo<container_t> &i ) { return std::string( i.param.ext ); } );

/* A signal while the input has stalled (a pipe that delivers nothing): the
 * read is restarted, so the run stops at the next picture or at the end of
 * the input and the file is finished; a second signal ends the program at
 * once. */
TEST( Interrupt, StalledInput )
{
    std::string dir = scratch_dir( "interrupt_stalled" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 12 ) ) );
    const std::string start =
        "rm -f in.fifo recon.yuv err.txt out.mkv; mkfifo in.fifo; ( cat in.y4m; exec sleep 60 ) > in.fifo & feeder=$!; " + quote( pellix_bin() ) +
        " " + base_opts + " --rc-lookahead 0 --sync-lookahead 0 --dump-yuv recon.yuv -o out.mkv --demuxer y4m in.fifo 2>err.txt & pid=$!; "
        "i=0; while [ $i -lt 600 ] && [ \"$(stat -c %s recon.yuv 2>/dev/null)\" != 55296 ]; do sleep 0.05; i=$((i+1)); done; "
        "sleep 0.3; kill -INT $pid; sleep 0.3; kill -0 $pid && echo still-running; ";

    /* The input ends: the run ends with the twelve pictures it had. */
    run_result_t r = run_shell( dir, start + "kill $feeder; wait $pid; echo \"status=$?\"" );
    std::string err = read_text( dir + "/err.txt" );
    EXPECT_NE( r.out.find( "still-running" ), std::string::npos ) << r.out << err;
    ASSERT_NE( r.out.find( "status=0" ), std::string::npos ) << r.out << err;
    EXPECT_EQ( pictures_written( err ), 12 ) << err;
    expect_finished_file( dir, "out.mkv", 12 );

    /* Signals again and again: the second ends the program. */
    r = run_shell( dir, start + "j=0; while [ $j -lt 50 ] && kill -INT $pid 2>/dev/null; do sleep 0.2; j=$((j+1)); done; "
                                "wait $pid; echo \"status=$?\"; kill $feeder" );
    EXPECT_NE( r.out.find( "status=130" ), std::string::npos ) << r.out << read_text( dir + "/err.txt" );
}

/* One picture written when the signal comes: the file holds it, and it
 * lasts one frame period (a zero duration let the MP4 edit list hide the
 * only picture, so the file decoded to nothing).  Eleven pictures in, then
 * the input stalls: with two B-frames and a ten-picture lookahead (the
 * macroblock-tree of a rate factor keeps the whole window) the encoder has
 * written the first picture only. */
TEST( Interrupt, OnePictureWrittenLastsOneFramePeriod )
{
    int runs = 0;
    for( const char *ext : { "mp4", "mkv", "flv" } )
    {
        SCOPED_TRACE( ext );
        std::string dir = scratch_dir( std::string( "interrupt_one_" ) + ext );
        std::string out = std::string( "out." ) + ext;
        run_result_t r = run_shell( dir,
            quote( ffmpeg_bin() ) + " -nostdin -v error -filter_complex testsrc2=size=64x48:rate=25 -frames 11 -pix_fmt yuv420p "
            "-f yuv4mpegpipe in.y4m && "
            "rm -f in.fifo; mkfifo in.fifo; ( cat in.y4m; exec sleep 2 ) > in.fifo & " + quote( pellix_bin() ) +
            " --no-cabac --threads 1 --crf 26 --bframes 2 --rc-lookahead 10 --keyint 20 --dump-yuv recon.yuv -o " + out +
            " --demuxer y4m in.fifo 2>err.txt & pid=$!; "
            "i=0; while [ $i -lt 600 ] && [ \"$(stat -c %s recon.yuv 2>/dev/null || echo 0)\" -lt 4608 ]; do sleep 0.05; i=$((i+1)); done; "
            "sleep 0.3; kill -INT $pid; wait $pid; echo \"status=$?\"" );
        std::string err = read_text( dir + "/err.txt" );
        ASSERT_NE( r.out.find( "status=0" ), std::string::npos ) << r.out << err;
        ASSERT_EQ( pictures_written( err ), 1 ) << err;
        expect_finished_file( dir, out, 1 );
        run_result_t p = run_shell( dir, quote( ffprobe_bin() ) + " -v error -show_entries format=duration "
                                         "-of csv=p=0 " + out + " 2>probe_err.txt" );
        ASSERT_EQ( p.status, 0 ) << p.out;
        EXPECT_EQ( read_text( dir + "/probe_err.txt" ), "" );
        /* 25 pictures a second */
        EXPECT_NEAR( atof( p.out.c_str() ), 0.04, 0.0015 ) << p.out;
        runs++;
    }
    EXPECT_EQ( runs, 3 );
}

namespace {

/* The one error line of a run that could not write its output: no
 * interruption report, no second error for the end of the file and no
 * summary counting pictures the file does not hold. */
void expect_one_write_error( const std::string &err )
{
    size_t first = err.find( "[error]" );
    ASSERT_NE( first, std::string::npos ) << err;
    EXPECT_EQ( err.find( "[error]", first + 1 ), std::string::npos ) << err;
    EXPECT_NE( err.find( "pellix [error]: error writing" ), std::string::npos ) << err;
    EXPECT_EQ( err.find( "aborted at" ), std::string::npos ) << err;
    EXPECT_EQ( err.find( "encoded " ), std::string::npos ) << err;
}

/* The prefix that runs a command line with ./small a 120 KB tmpfs of its
 * own (a private mount namespace: nothing stays mounted), or "" when this
 * machine allows neither a root nor a user-namespace mount. */
std::string small_disk_prefix( const std::string &dir )
{
    for( const char *u : { "unshare -m --propagation private", "unshare -r -m --propagation private" } )
    {
        run_result_t r = run_shell( dir, std::string( "mkdir -p small && " ) + u +
                                         " sh -c 'mount -t tmpfs -o size=120k tmpfs small && df -k small | tail -1'" );
        if( r.status == 0 && r.out.find( "tmpfs" ) != std::string::npos )
            return std::string( u ) + " sh -c 'mount -t tmpfs -o size=120k tmpfs small && exec \"$0\" \"$@\"' ";
    }
    return "";
}

/* A few megabits a second of CIF: a transport stream needs a buffer model. */
std::string write_opts( const std::string &container )
{
    if( container == "ts" )
        return "--bitrate 3000 --no-cabac --bframes 0 --threads 1 --vbv-bufsize 3000 --vbv-maxrate 3000 --nal-hrd vbr "
               "--ts-muxrate 4000000 --no-progress";
    return "--no-cabac --qp 12 --bframes 0 --threads 1 --no-progress";
}

} // namespace

/* A disk that fills during the run: exit status 255 and one message, for
 * every container. */
TEST( WriteFailure, FullDisk )
{
    std::string dir = scratch_dir( "write_failure_full" );
    std::string prefix = small_disk_prefix( dir );
    if( prefix.empty() )
        GTEST_SKIP() << "no tmpfs can be mounted here (the /dev/full cases of the error table still run)";
    int runs = 0;
    for( const char *ext : { "264", "mkv", "flv", "mp4", "ts" } )
    {
        SCOPED_TRACE( ext );
        run_result_t r = run_shell( dir, prefix + quote( pellix_bin() ) + " " + write_opts( ext ) +
                                         " -o small/out." + ext + " " + quote( media_path( "foreman_cif_60f.y4m" ) ) +
                                         " 2>err.txt" );
        EXPECT_EQ( r.status, 255 ) << r.out;
        expect_one_write_error( read_text( dir + "/err.txt" ) );
        runs++;
    }
    EXPECT_EQ( runs, 5 );
}

/* A reader that goes away (`pellix -o - | head -c 1000`): exit status 255
 * and one message, for every container that goes to standard output ("-"
 * names a file for MP4 and the transport stream). */
TEST( WriteFailure, ClosedPipe )
{
    std::string dir = scratch_dir( "write_failure_pipe" );
    int runs = 0;
    for( const char *muxer : { "raw", "mkv", "flv" } )
    {
        SCOPED_TRACE( muxer );
        run_result_t r = run_shell( dir, "( " + quote( pellix_bin() ) + " " + write_opts( muxer ) + " --muxer " +
                                         muxer + " -o - " + quote( media_path( "foreman_cif_60f.y4m" ) ) +
                                         " 2>err.txt; echo $? >rc.txt ) | head -c 1000 >/dev/null" );
        ASSERT_EQ( r.status, 0 ) << r.out;
        EXPECT_EQ( read_text( dir + "/rc.txt" ), "255\n" );
        expect_one_write_error( read_text( dir + "/err.txt" ) );
        runs++;
    }
    EXPECT_EQ( runs, 3 );
}
