/* Reading the statistics of a first pass: a constant-QP second pass takes
 * the first pass's picture types whatever its own decision would be (also
 * from lines in another order), a third pass rewrites the file, and
 * damaged or mismatching statistics are refused at open with a message
 * and a non-zero exit. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/stats/stats_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;
using namespace cli_test;
using namespace stats_test;

namespace {

const char *const first_pass = "--qp 26 --bframes 3 --b-adapt 2 --keyint 250 --frames 40";

std::string clip() { return media_path( "bus_qcif_15fps_75f.y4m" ); }

/* The coded pictures as "<nal type><slice type>" pairs, the decode exact. */
std::string coded_types( const std::string &dir, const std::string &stream, const std::string &recon )
{
    stream_check_result_t res = decode_and_compare( dir + "/" + stream, dir + "/" + recon, 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    std::vector<coded_pic_t> pics;
    EXPECT_TRUE( coded_pictures( dir + "/" + stream, &pics ) );
    std::string s;
    for( const coded_pic_t &p : pics )
        s += std::string( 1, p.nal_type == 5 ? 'K' : "PBI"[p.slice_type % 5] );
    return s;
}

struct first_pass_t
{
    std::string dir, text, types;
    explicit first_pass_t( const std::string &name )
    {
        dir = scratch_dir( name );
        run_result_t r = run_pellix( dir, std::string( "--pass 1 --stats s.log " ) + first_pass
                                              + " --dump-yuv p1.yuv -o p1.264 " + quote( clip() ) );
        EXPECT_EQ( r.status, 0 ) << r.out;
        text = read_text( dir + "/s.log" );
        types = coded_types( dir, "p1.264", "p1.yuv" );
    }
};

TEST( StatsRead, SecondPassTakesTheFirstPassTypes )
{
    first_pass_t fp( "stats_read_types" );
    ASSERT_EQ( fp.types.size(), 40u );
    ASSERT_NE( fp.types.find( 'B' ), std::string::npos ) << fp.types;
    /* on its own, b-adapt 0 and no scene cuts would place B B B P */
    run_result_t own = run_pellix( fp.dir, "--qp 26 --bframes 3 --b-adapt 0 --no-scenecut --frames 40 --dump-yuv own.yuv -o own.264 "
                                           + quote( clip() ) );
    ASSERT_EQ( own.status, 0 ) << own.out;
    std::string own_types = coded_types( fp.dir, "own.264", "own.yuv" );
    ASSERT_NE( own_types, fp.types ) << "the clip does not tell the decisions apart";

    struct { const char *name; std::function<std::string( const std::string & )> edit; } cases[] = {
        { "as written", []( const std::string &t ) { return t; } },
        /* lines in reverse: each still fills the entry of its input number */
        { "reversed", []( const std::string &t ) {
              std::vector<std::string> l = split_lines( t );
              std::reverse( l.begin() + 1, l.end() );
              return join_lines( l ); } },
        /* the line of input 3 first */
        { "in:3 first", []( const std::string &t ) {
              std::vector<std::string> l = split_lines( t );
              auto it = std::find_if( l.begin(), l.end(), []( const std::string &s ) { return s.rfind( "in:3 ", 0 ) == 0; } );
              EXPECT_NE( it, l.end() );
              std::string three = *it;
              l.erase( it );
              l.insert( l.begin() + 1, three );
              return join_lines( l ); } },
        /* no header: read without the checks */
        { "no header", []( const std::string &t ) { return t.substr( t.find( '\n' ) + 1 ); } },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        ASSERT_TRUE( write_bytes( fp.dir + "/in.log", [&] { std::string s = c.edit( fp.text ); return std::vector<uint8_t>( s.begin(), s.end() ); }() ) );
        run_result_t r = run_pellix( fp.dir, "--pass 2 --stats in.log --qp 26 --bframes 3 --b-adapt 0 --no-scenecut --frames 40 "
                                             "--dump-yuv p2.yuv -o p2.264 " + quote( clip() ) );
        ASSERT_EQ( r.status, 0 ) << r.out;
        EXPECT_EQ( coded_types( fp.dir, "p2.264", "p2.yuv" ), fp.types );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

TEST( StatsRead, ThirdPassRewritesTheFile )
{
    first_pass_t fp( "stats_read_pass3" );
    ASSERT_NE( fp.text.find( " q:26.00 " ), std::string::npos );
    run_result_t r = run_pellix( fp.dir, "--pass 3 --stats s.log --qp 31 --bframes 3 --frames 40 -o p3.264 " + quote( clip() ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::string t = read_text( fp.dir + "/s.log" );
    EXPECT_EQ( t.find( " q:26.00 " ), std::string::npos );
    EXPECT_NE( t.find( " q:31.00 " ), std::string::npos );
    EXPECT_EQ( std::count( t.begin(), t.end(), ';' ), 40 );
}

/* An input of unknown length that runs past the statistics: the pictures
 * beyond them are decided without, at the constant QP, and say so. */
TEST( StatsRead, PipedInputPastTheStatisticsGoesOn )
{
    first_pass_t fp( "stats_read_past" );
    run_result_t r = run_shell( fp.dir, "cat " + quote( clip() ) + " | " + quote( pellix_bin() )
                                            + " --pass 2 --stats s.log --qp 26 --bframes 3 --demuxer y4m --dump-yuv p2.yuv -o p2.264 -" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "2nd pass has more frames than 1st pass (40)" ), std::string::npos ) << r.out;
    /* 1 + the mean QP of the P frames coded before, all at 26 */
    EXPECT_NE( r.out.find( "continuing anyway, at constant QP=27" ), std::string::npos ) << r.out;
    std::string t = coded_types( fp.dir, "p2.264", "p2.yuv" );
    EXPECT_EQ( t.size(), 75u );
}

/* 525 pictures of the bus clip, forwards and backwards in turn. */
std::string long_clip( const std::string &dir )
{
    std::string out = looped_bus_y4m( 525 );
    EXPECT_TRUE( write_bytes( dir + "/long.y4m", std::vector<uint8_t>( out.begin(), out.end() ) ) );
    return "long.y4m";
}

/* kb/s of a stream of n pictures at 15 fps, from its size. */
double stream_kbps( const std::string &path, int n )
{
    return file_size( path ) * 8.0 * 15 / n / 1000.0;
}

TEST( TwoPass, SecondPassLandsWithinOnePercentOfTheBitrate )
{
    std::string dir = scratch_dir( "two_pass_rate" );
    std::string input = long_clip( dir );
    /* At 300 kbit/s the fast first pass predicts the P and B frames of the
     * later one about 13 % too large; the drift from the plan this leaves
     * early on must be paid back in time (it once landed 1.4 % over). */
    struct { int kbps; const char *extra; } cases[] = {
        { 200, "" }, { 400, "--bframes 3 --b-pyramid normal" }, { 300, "--no-mbtree --threads 4" }, { 300, "" },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( testing::Message() << c.kbps << " " << c.extra );
        std::string rate = " --bitrate " + std::to_string( c.kbps ) + " " + c.extra;
        run_result_t r = run_pellix( dir, "--pass 1 --stats s.log" + rate + " -o p1.264 " + input );
        ASSERT_EQ( r.status, 0 ) << r.out;
        r = run_pellix( dir, "--pass 2 --stats s.log" + rate + " --dump-yuv p2.yuv -o p2.264 " + input );
        ASSERT_EQ( r.status, 0 ) << r.out;
        EXPECT_EQ( r.out.find( "failed to converge" ), std::string::npos ) << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/p2.264", dir + "/p2.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, 525 );
        double kbps = stream_kbps( dir + "/p2.264", 525 );
        EXPECT_NEAR( kbps, c.kbps, c.kbps * 0.01 );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

TEST( TwoPass, PlanningLimitsAndRefusals )
{
    first_pass_t fp( "two_pass_limits" );
    /* a constant-QP first pass leaves no tree file for a bitrate pass */
    run_result_t r = run_pellix( fp.dir, "--pass 2 --stats s.log --bitrate 300 --bframes 3 --frames 40 -o t.264 " + quote( clip() ) );
    EXPECT_NE( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "ratecontrol_init: can't open mbtree stats file" ), std::string::npos ) << r.out;
    r = run_pellix( fp.dir, "--pass 1 --stats s.log --bitrate 300 --bframes 3 --frames 40 -o p1.264 " + quote( clip() ) );
    ASSERT_EQ( r.status, 0 ) << r.out;

    /* qpmin = qpmax: every macroblock at that QP */
    r = run_pellix( fp.dir, "--pass 2 --stats s.log --bitrate 300 --qpmin 30 --qpmax 30 --bframes 3 --frames 40 "
                                         "--dump-yuv q.yuv -o q.264 " + quote( clip() ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    stream_check_result_t res = decode_and_compare( fp.dir + "/q.264", fp.dir + "/q.yuv", 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    std::vector<std::vector<int>> qps;
    std::string log;
    ASSERT_TRUE( decoded_mb_qps( fp.dir + "/q.264", 11, 9, &qps, &log ) ) << log;
    ASSERT_EQ( qps.size(), 40u );
    int checked = 0;
    for( const std::vector<int> &pic : qps )
        for( int q : pic )
        {
            EXPECT_EQ( q, 30 );
            checked++;
        }
    EXPECT_EQ( checked, 40 * 99 );

    /* the misc bits alone exceed a bitrate of 1 kbit/s */
    r = run_pellix( fp.dir, "--pass 2 --stats s.log --bitrate 1 --bframes 3 --frames 40 -o low.264 " + quote( clip() ) );
    EXPECT_NE( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "requested bitrate is too low. estimated minimum is " ), std::string::npos ) << r.out;
    /* a plan with a VBV buffer is built (its rate and buffer are checked
     * over a long clip in test_two_pass_vbv) */
    r = run_pellix( fp.dir, "--pass 2 --stats s.log --bitrate 300 --vbv-maxrate 300 --vbv-bufsize 300 --bframes 3 --frames 40 "
                            "--dump-yuv v.yuv -o v.264 " + quote( clip() ) );
    EXPECT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "not available" ), std::string::npos ) << r.out;
    res = decode_and_compare( fp.dir + "/v.264", fp.dir + "/v.yuv", 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 40 );
}

/* One line of the file changed by f (line 1 is the first frame line). */
std::string edit_line( const std::string &t, int n, const std::function<std::string( std::string )> &f )
{
    std::vector<std::string> l = split_lines( t );
    l[n] = f( l[n] );
    return join_lines( l );
}

std::string replace( std::string s, const std::string &from, const std::string &to )
{
    size_t p = s.find( from );
    EXPECT_NE( p, std::string::npos ) << from << " in " << s.substr( 0, 200 );
    if( p != std::string::npos )
        s.replace( p, from.size(), to );
    return s;
}

TEST( StatsRead, DamagedOrMismatchingStatisticsAreRefused )
{
    first_pass_t fp( "stats_read_damaged" );
    const std::string pass2 = "--pass 2 --stats in.log --qp 26 --bframes 3 --keyint 250 --frames 40 -o p2.264 " + quote( clip() );
    struct { const char *name; std::function<std::string( const std::string & )> edit; const char *args; const char *message; } cases[] = {
        { "resolution", []( const std::string &t ) { return replace( t, "#options: 176x144", "#options: wide" ); }, nullptr,
          "resolution specified in stats file not valid" },
        { "timebase", []( const std::string &t ) { return replace( t, " timebase=1/15", " timebase=1/25" ); }, nullptr,
          "timebase mismatch with 1st pass (1/15 vs 1/25)" },
        { "no timebase", []( const std::string &t ) { return replace( t, " timebase=1/15", "" ); }, nullptr,
          "timebase specified in stats file not valid" },
        { "bframes", []( const std::string &t ) { return replace( t, " bframes=3", " bframes=1" ); }, nullptr,
          "different bframes setting than first pass (3 vs 1)" },
        { "keyint", []( const std::string &t ) { return t; }, "--pass 2 --stats in.log --qp 26 --bframes 3 --keyint 100 --frames 40 -o p2.264 ",
          "different keyint setting than first pass (100 vs 250)" },
        { "b_adapt", []( const std::string &t ) { return replace( t, " b_adapt=2", " b_adapt=7" ); }, nullptr,
          "b_adapt method specified in stats file not valid" },
        { "duplicate in", []( const std::string &t ) {
              return edit_line( t, 2, []( std::string l ) { return "in:0 " + l.substr( l.find( ' ' ) + 1 ); } ); }, nullptr,
          "duplicate frame number (0) at stats line 1" },
        { "in out of range", []( const std::string &t ) {
              return edit_line( t, 5, []( std::string l ) { return "in:40 " + l.substr( l.find( ' ' ) + 1 ); } ); }, nullptr,
          "bad frame number (40) at stats line 4" },
        { "type letter", []( const std::string &t ) {
              return edit_line( t, 3, []( std::string l ) { return replace( l, " type:", " type:X" ).erase( l.find( " type:" ) + 7, 1 ); } ); }, nullptr,
          "statistics are damaged at line 2, parser out=-1" },
        { "no ref", []( const std::string &t ) { return edit_line( t, 4, []( std::string l ) { return replace( l, "ref:", "rof:" ); } ); }, nullptr,
          "statistics are damaged at line 3" },
        { "fields cut", []( const std::string &t ) {
              return edit_line( t, 6, []( std::string l ) { return l.substr( 0, l.find( " mv:" ) ) + " ref:0 ;"; } ); }, nullptr,
          "statistics are damaged at line 5, parser out=" },
        { "short", []( const std::string &t ) {
              std::vector<std::string> l = split_lines( t );
              l.resize( l.size() - 2 );
              return join_lines( l ); }, nullptr,
          "2nd pass has more frames than 1st pass (40 vs 38)" },
        { "empty", []( const std::string &t ) { return t.substr( 0, t.find( '\n' ) + 1 ); }, nullptr, "empty stats file" },
        { "missing file", nullptr, "--pass 2 --stats none.log --qp 26 --bframes 3 --frames 40 -o p2.264 ",
          "ratecontrol_init: can't open stats file" },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        if( c.edit )
        {
            std::string s = c.edit( fp.text );
            ASSERT_TRUE( write_bytes( fp.dir + "/in.log", std::vector<uint8_t>( s.begin(), s.end() ) ) );
        }
        std::string args = c.args ? std::string( c.args ) + quote( clip() ) : pass2;
        run_result_t r = run_pellix( fp.dir, args );
        EXPECT_NE( r.status, 0 ) << r.out;
        EXPECT_NE( r.out.find( c.message ), std::string::npos ) << r.out;
        EXPECT_EQ( r.out.find( "encoded " ), std::string::npos ) << r.out;
        ran++;
    }
    EXPECT_EQ( ran, 14 );

    /* sixteen reference counts are read; a seventeenth is ignored */
    for( int counts : { 16, 17 } )
    {
        std::string refs;
        for( int i = 0; i < counts; i++ )
            refs += "1 ";
        std::string s = edit_line( fp.text, 3, [&]( std::string l ) { return l.substr( 0, l.find( "ref:" ) + 4 ) + refs + ";"; } );
        ASSERT_TRUE( write_bytes( fp.dir + "/in.log", std::vector<uint8_t>( s.begin(), s.end() ) ) );
        run_result_t r = run_pellix( fp.dir, pass2 );
        EXPECT_EQ( r.status, 0 ) << counts << ": " << r.out;
    }
}

/* The entries of a file of millions of frames take more than the allocator's
 * int: such a file is refused with a message (the size product once wrapped,
 * and a short allocation was overrun).  A file without the options header
 * is read without the header checks, so only the count matters here. */
TEST( StatsRead, AFileOfTooManyFramesIsRefused )
{
    std::string dir = scratch_dir( "stats_read_too_many" );
    const size_t frames = 22000000;
    {
        std::string s( frames, ';' );
        ASSERT_TRUE( write_bytes( dir + "/in.log", std::vector<uint8_t>( s.begin(), s.end() ) ) );
    }
    run_result_t r = run_pellix( dir, "--pass 2 --stats in.log --qp 26 --no-mbtree --frames 10 -o p2.264 " + quote( clip() ) );
    EXPECT_NE( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "stats file has too many frames (22000000)" ), std::string::npos ) << r.out;
    EXPECT_EQ( r.out.find( "encoded " ), std::string::npos ) << r.out;
    remove( ( dir + "/in.log" ).c_str() );
}

/* Values no pass writes, in a frame line of an average-bitrate pass: a
 * quantiser that is not a number or lies outside the encoder's range,
 * negative bits, counts or durations.  The plan once converted and divided
 * with them (undefined conversions of NaN and negative values); they are
 * refused at reading with the line they are on. */
TEST( StatsRead, ValuesNoPassWritesAreRefused )
{
    first_pass_t fp( "stats_read_range" );
    struct { const char *field, *value; } cases[] = {
        { "q", "nan" }, { "q", "inf" }, { "q", "1e30" }, { "q", "-5" }, { "q", "100" }, { "tex", "-5" }, { "mv", "-1" },
        { "misc", "-1" }, { "imb", "-7" }, { "pmb", "-1" }, { "smb", "-1" }, { "dur", "-1" }, { "cpbdur", "-2" },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( std::string( c.field ) + ":" + c.value );
        std::string s = edit_line( fp.text, 3, [&]( std::string l ) {
            size_t at = l.find( " " + std::string( c.field ) + ":" );
            EXPECT_NE( at, std::string::npos ) << l;
            size_t v = at + strlen( c.field ) + 2;
            return l.substr( 0, v ) + c.value + l.substr( l.find( ' ', v ) );
        } );
        ASSERT_TRUE( write_bytes( fp.dir + "/in.log", std::vector<uint8_t>( s.begin(), s.end() ) ) );
        run_result_t r = run_pellix( fp.dir, "--pass 2 --stats in.log --bitrate 300 --no-mbtree --bframes 3 --keyint 250 --frames 40 -o p2.264 " +
                                                 quote( clip() ) );
        EXPECT_NE( r.status, 0 ) << r.out;
        EXPECT_NE( r.out.find( "statistics are damaged at line 2: a value out of range" ), std::string::npos ) << r.out;
        EXPECT_EQ( r.out.find( "encoded " ), std::string::npos ) << r.out;
        ran++;
    }
    EXPECT_EQ( ran, 13 );

    /* the file as written plans and codes */
    ASSERT_TRUE( write_bytes( fp.dir + "/in.log", std::vector<uint8_t>( fp.text.begin(), fp.text.end() ) ) );
    run_result_t r = run_pellix( fp.dir, "--pass 2 --stats in.log --bitrate 300 --no-mbtree --bframes 3 --keyint 250 --frames 40 -o p2.264 " +
                                             quote( clip() ) );
    EXPECT_EQ( r.status, 0 ) << r.out;
}

} // namespace
