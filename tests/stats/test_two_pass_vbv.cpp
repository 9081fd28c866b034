/* Later bitrate passes with a VBV buffer, and later passes that run past the
 * end of the first pass's statistics.  Over 525 pictures piped in (the
 * length unknown to the encoder) a second or third pass with
 * --vbv-maxrate/--vbv-bufsize lands within 1 % of --bitrate, and an
 * independent model of the decoder's buffer, fed from the stream's own HRD
 * signalling, finds no underflow.  A pass given more pictures than the
 * statistics cover says so, goes on at one constant QP (1 + the mean P-frame
 * QP so far, from the coded slices) and leaves every picture the statistics
 * do cover exactly as a run over those pictures alone codes it, with and
 * without frame threads and a lookahead thread.  Every stream decodes to the
 * encoder's reconstruction. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/ratecontrol/cpb_model.h"
#include "tests/support/stream_check.h"
#include "tests/stats/stats_util.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace stats_test;
using namespace pellix_test;
using namespace rc_test;

namespace {

const int long_frames = 525;

std::string bus_clip() { return media_path( "bus_qcif_15fps_75f.y4m" ); }

/* 525 pictures of the bus clip, forwards and backwards in turn (no cut at
 * the turns). */
void write_long_clip( const std::string &path )
{
    std::string out = looped_bus_y4m( long_frames );
    ASSERT_FALSE( out.empty() );
    ASSERT_TRUE( write_bytes( path, std::vector<uint8_t>( out.begin(), out.end() ) ) );
}

/* pellix reading the y4m file `input` from a pipe. */
run_result_t run_piped( const std::string &dir, const std::string &input, const std::string &args )
{
    return run_shell( dir, "cat " + quote( input ) + " | " + quote( pellix_bin() ) + " " + args + " --demuxer y4m -" );
}

int count_lines( const std::string &text )
{
    int n = 0;
    for( char c : text )
        n += c == '\n';
    return n;
}

struct vbv_case_t
{
    const char *name;
    int kbps;
    const char *rate;   /* the VBV and HRD options, and any others */
    int pass;           /* the later pass: 2, or 3 (which rewrites the file) */
    double tolerance = 0.01;
};

TEST( TwoPassVbv, LaterPassMeetsTheBitrateAndTheBuffer )
{
    /* Threads are given: with VBV, frame threads read each other's planned
     * sizes while they run, so the default count (the machine's) would
     * make the figures the machine's too.  The fastest preset keeps the
     * 525 pictures cheap where the preset does not matter. */
    const vbv_case_t cases[] = {
        { "capped vbr, third pass", 400, "--vbv-maxrate 600 --vbv-bufsize 600 --nal-hrd vbr --threads 1 --preset veryfast", 3 },
        { "cbr with filler", 400, "--vbv-maxrate 400 --vbv-bufsize 400 --nal-hrd cbr --threads 1 --preset veryfast", 2 },
        { "pyramid, frame threads", 250,
          "--vbv-maxrate 400 --vbv-bufsize 400 --nal-hrd vbr --bframes 3 --b-pyramid normal --threads 4 --preset veryfast", 2 },
        /* Without the tree B frames sit 2 QP above P frames, and the row
         * control must hold a P frame to its own QP, not the last B
         * frame's: that cost 4 %.  The first pass's size model is looser
         * without the tree, hence the wider margin. */
        { "no tree", 300, "--vbv-maxrate 500 --vbv-bufsize 600 --nal-hrd vbr --no-mbtree --threads 1", 2, 0.02 },
    };
    std::string dir = scratch_dir( "two_pass_vbv" );
    write_long_clip( dir + "/long.y4m" );
    int ran = 0;
    for( const vbv_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        const std::string rate = " --bitrate " + std::to_string( c.kbps ) + " " + c.rate;
        run_result_t r = run_pellix( dir, "--pass 1 --stats s.log" + rate + " -o p1.264 long.y4m" );
        ASSERT_EQ( r.status, 0 ) << r.out;
        const std::string first = read_text( dir + "/s.log" );
        r = run_piped( dir, dir + "/long.y4m", "--pass " + std::to_string( c.pass ) + " --stats s.log" + rate
                                                   + " --aud --dump-yuv p2.yuv -o p2.264" );
        ASSERT_EQ( r.status, 0 ) << r.out;
        EXPECT_EQ( r.out.find( "failed to converge" ), std::string::npos ) << r.out;
        EXPECT_EQ( r.out.find( "more frames than" ), std::string::npos ) << r.out;

        stream_check_result_t res = decode_and_compare( dir + "/p2.264", dir + "/p2.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, long_frames );
        double kbps = file_size( dir + "/p2.264" ) * 8.0 * 15 / long_frames / 1000.0;
        EXPECT_NEAR( kbps, c.kbps, c.kbps * c.tolerance );

        hrd_stream_t s;
        std::string error;
        ASSERT_TRUE( read_hrd_stream( dir + "/p2.264", &s, &error ) ) << error;
        EXPECT_EQ( (int)s.units.size(), long_frames );
        EXPECT_EQ( check_cpb( s ), "" );

        const std::string after = read_text( dir + "/s.log" );
        if( c.pass == 3 )
        {
            EXPECT_NE( after, first ) << "the third pass left the statistics as they were";
            EXPECT_EQ( count_lines( after ), long_frames + 1 );
        }
        else
            EXPECT_EQ( after, first );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* Type and slice QP of each coded picture, the stream decoding exactly. */
std::vector<coded_pic_t> checked_pictures( const std::string &dir, const std::string &stream, const std::string &recon,
                                           int frames )
{
    stream_check_result_t res = decode_and_compare( dir + "/" + stream, dir + "/" + recon, 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, frames );
    std::vector<coded_pic_t> pics;
    EXPECT_TRUE( coded_pictures( dir + "/" + stream, &pics ) );
    return pics;
}

struct past_end_case_t
{
    const char *name;
    const char *args;
    bool exact_qp;      /* one thread, no AQ, tree or VBV: every macroblock at the slice QP */
    bool same_qps;      /* VBV with frame threads depends on which pictures are in flight */
    double pbratio;     /* the default 1.3, or 1 with the tree */
};

/* A first pass over 40 pictures, the same options over those alone, then
 * over all 75 piped in. */
void check_past_end( const std::string &dir, const past_end_case_t &c )
{
    const int covered = 40;
    const std::string opts = std::string( " --bitrate 300 --bframes 3 " ) + c.args;
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log" + opts + " --frames 40 -o p1.264 " + quote( bus_clip() ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    /* the pictures the statistics cover, on their own */
    r = run_pellix( dir, "--pass 2 --stats s.log" + opts + " --frames 40 --dump-yuv own.yuv -o own.264 " + quote( bus_clip() ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::vector<coded_pic_t> own = checked_pictures( dir, "own.264", "own.yuv", covered );
    /* all 75, piped in: the encoder learns of the end only when it meets it */
    r = run_piped( dir, bus_clip(), "--pass 2 --stats s.log" + opts + " --dump-yuv all.yuv -o all.264" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "2nd pass has more frames than 1st pass (40)" ), std::string::npos ) << r.out;
    int qp = -1;
    size_t at = r.out.find( "continuing anyway, at constant QP=" );
    ASSERT_NE( at, std::string::npos ) << r.out;
    ASSERT_EQ( sscanf( r.out.c_str() + at, "continuing anyway, at constant QP=%d", &qp ), 1 );
    std::vector<coded_pic_t> all = checked_pictures( dir, "all.264", "all.yuv", 75 );
    ASSERT_EQ( all.size(), 75u );
    ASSERT_EQ( own.size(), (size_t)covered );

    /* the covered pictures come first in coded order, untouched;
     * past them one B-frame at most */
    double p_qp_sum = 0;
    int p_count = 0;
    for( int i = 0; i < covered; i++ )
    {
        EXPECT_EQ( all[i].slice_type % 5, own[i].slice_type % 5 ) << "picture " << i;
        if( c.same_qps )
        {
            EXPECT_EQ( all[i].qp, own[i].qp ) << "picture " << i;
        }
        if( all[i].slice_type % 5 == 0 )
        {
            p_qp_sum += all[i].qp;
            p_count++;
        }
    }
    ASSERT_GT( p_count, 0 );
    if( c.exact_qp )
    {
        EXPECT_EQ( qp, (int)( 1 + p_qp_sum / p_count ) );
    }
    /* then the rest at the constant QP: P as printed, I and B apart
     * by 6 log2 of the I/P and P/B ratios, rounded */
    const int qp_i = (int)( qp - 6 * log2( 1.4 ) + 0.5 );
    const int qp_b = (int)( qp + 6 * log2( c.pbratio ) + 0.5 );
    int past = 0;
    for( int i = covered; i < 75; i++ )
    {
        int t = all[i].slice_type % 5;
        if( t == 1 )
        {
            EXPECT_NE( all[i - 1].slice_type % 5, 1 ) << "picture " << i;
        }
        EXPECT_EQ( all[i].qp, t == 2 ? qp_i : t == 1 ? qp_b : qp ) << "picture " << i << " type " << t;
        past++;
    }
    EXPECT_EQ( past, 35 );
}

TEST( TwoPassPastTheEnd, ConstantQpPastTheStatisticsOnly )
{
    const past_end_case_t cases[] = {
        { "one thread", "--threads 1 --aq-mode 0 --no-mbtree", true, true, 1.3 },
        { "frame threads, lookahead thread", "--threads 4", false, true, 1.0 },
        { "frame threads, no lookahead thread", "--threads 2 --sync-lookahead 0", false, true, 1.0 },
    };
    std::string dir = scratch_dir( "two_pass_past_end" );
    int ran = 0;
    for( const past_end_case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        check_past_end( dir, c );
        ran++;
    }
    EXPECT_EQ( ran, 3 );
}

/* Frame threads with VBV read each other's planned sizes while they code
 * (the pictures' QPs then depend on timing, and a thread checker would
 * report those reads): kept apart from the threaded cases above. */
TEST( TwoPassPastTheEnd, WithVbvAndFrameThreads )
{
    std::string dir = scratch_dir( "two_pass_past_end_vbv" );
    check_past_end( dir, { "vbv, frame threads", "--threads 4 --vbv-maxrate 450 --vbv-bufsize 600", false, false, 1.0 } );
}

} // namespace
