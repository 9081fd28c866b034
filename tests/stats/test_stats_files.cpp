/* Statistics files of a first pass, read back by an independent parser of
 * the documented text format: one line per coded picture whose input
 * numbers cover every picture once and whose types are the coded pictures'
 * (as trace_headers reads them), an options header with the resolution and
 * timebase, and a tree file of one record of 1 + 2 x macroblocks bytes per
 * reference picture.  A write that fails (a full disk) and an interrupted
 * run stop with an error and leave a good earlier file untouched; later
 * passes read the files. */
#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;
using namespace cli_test;

namespace {

struct stats_line_t
{
    int in = -1, out = -1;
    char type = 0, direct = 0;
    int64_t dur = 0, cpbdur = 0;
    float q = 0;
    int tex = 0, mv = 0, misc = 0, imb = 0, pmb = 0, smb = 0;
    std::vector<int> refs;
};

/* Parses the text; false with a reason on anything out of format. */
bool parse_stats( const std::string &text, std::string *header, std::vector<stats_line_t> *lines, std::string *why )
{
    size_t nl = text.find( '\n' );
    if( text.compare( 0, 10, "#options: " ) || nl == std::string::npos )
    {
        *why = "no options header";
        return false;
    }
    *header = text.substr( 10, nl - 10 );
    size_t pos = nl + 1;
    while( pos < text.size() )
    {
        size_t end = text.find( '\n', pos );
        if( end == std::string::npos )
        {
            *why = "unterminated line";
            return false;
        }
        std::string l = text.substr( pos, end - pos );
        pos = end + 1;
        stats_line_t s;
        int n = 0;
        if( sscanf( l.c_str(), "in:%d out:%d type:%c dur:%" SCNd64 " cpbdur:%" SCNd64 " q:%f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c ref:%n",
                    &s.in, &s.out, &s.type, &s.dur, &s.cpbdur, &s.q, &s.tex, &s.mv, &s.misc, &s.imb, &s.pmb, &s.smb,
                    &s.direct, &n ) != 13 || !n )
        {
            *why = "bad line: " + l;
            return false;
        }
        const char *p = l.c_str() + n;
        int v, k;
        while( sscanf( p, "%d %n", &v, &k ) == 1 && k )
        {
            s.refs.push_back( v );
            p += k;
        }
        if( !strncmp( p, "w:", 2 ) )
            p = strchr( p, ' ' ) ? strchr( p, ' ' ) + 1 : p + strlen( p );
        if( strcmp( p, ";" ) )
        {
            *why = "bad line end: " + l;
            return false;
        }
        lines->push_back( s );
    }
    return true;
}

std::string read_all( const std::string &path )
{
    std::string s = read_text( path );
    return s;
}

/* A first pass, its stream checked, its statistics parsed and set against
 * the coded pictures. */
void check_first_pass( const std::string &dir, const std::string &clip, const std::string &args, int w, int h, int n )
{
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log " + args + " --dump-yuv recon.yuv -o out.264 " + quote( clip ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", w, h );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( file_size( dir + "/s.log.temp" ), -1 ) << "temporary file left behind";

    std::string header, why;
    std::vector<stats_line_t> lines;
    ASSERT_TRUE( parse_stats( read_all( dir + "/s.log" ), &header, &lines, &why ) ) << why;
    EXPECT_EQ( header.rfind( std::to_string( w ) + "x" + std::to_string( h ) + " ", 0 ), 0u ) << header;
    EXPECT_NE( header.find( " timebase=" ), std::string::npos ) << header;
    EXPECT_NE( header.find( " bframes=" ), std::string::npos ) << header;
    ASSERT_EQ( (int)lines.size(), n );

    /* every input number once */
    std::vector<int> seen( n, 0 );
    for( const stats_line_t &s : lines )
    {
        ASSERT_TRUE( s.in >= 0 && s.in < n ) << s.in;
        seen[s.in]++;
    }
    for( int i = 0; i < n; i++ )
        EXPECT_EQ( seen[i], 1 ) << "input " << i;

    /* types against the stream, in coded order */
    std::vector<coded_pic_t> pics;
    ASSERT_TRUE( coded_pictures( dir + "/out.264", &pics ) );
    ASSERT_EQ( (int)pics.size(), n );
    int refs = 0, bits_lines = 0;
    for( int i = 0; i < n; i++ )
    {
        const stats_line_t &s = lines[i];
        int st = pics[i].slice_type % 5;
        char expect = pics[i].nal_type == 5 ? 'I' : st == 2 ? 'i' : st == 0 ? 'P' : 'B';
        if( s.type == 'b' )
            EXPECT_EQ( expect, 'B' ) << "line " << i;
        else
            EXPECT_EQ( s.type, expect ) << "line " << i;
        EXPECT_EQ( s.out, i );
        EXPECT_EQ( s.imb + s.pmb + s.smb, ( w / 16 ) * ( h / 16 ) ) << "line " << i;
        refs += s.type != 'b';
        bits_lines += s.tex + s.mv + s.misc > 0;
    }
    EXPECT_EQ( bits_lines, n );
    /* one tree record per reference picture */
    EXPECT_EQ( file_size( dir + "/s.log.mbtree" ), (long)refs * ( 1 + 2 * ( w / 16 ) * ( h / 16 ) ) );
}

TEST( StatsFiles, FirstPassWritesTextAndTreeFiles )
{
    const std::string clip = media_path( "bus_qcif_15fps_75f.y4m" );
    const char *cases[] = {
        "--bitrate 300 --bframes 0 --frames 30",
        "--bitrate 300 --bframes 3 --b-pyramid normal --frames 40",
        "--crf 25 --bframes 2 --threads 4 --frames 40",
        "--bitrate 300 --bframes 3 --ref 4 --weightp 2 --slow-firstpass --frames 40",
    };
    int ran = 0;
    for( const char *c : cases )
    {
        SCOPED_TRACE( c );
        std::string dir = scratch_dir( "stats_pass1_" + std::to_string( ran ) );
        int n = 0;
        sscanf( strstr( c, "--frames " ), "--frames %d", &n );
        check_first_pass( dir, clip, c, 176, 144, n );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* A 1920x1080 picture has 8160 macroblocks: 16321 bytes a record. */
TEST( StatsFiles, TreeRecordOf1080pIs16321Bytes )
{
    std::string dir = scratch_dir( "stats_1080p" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 1920, 1080, 2 ) ) );
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log --bitrate 3000 --bframes 0 --preset veryfast -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( file_size( dir + "/s.log.mbtree" ), 2 * 16321L );
}

/* A good file from an earlier run must survive a run that cannot finish. */
TEST( StatsFiles, FailedOrInterruptedPassKeepsTheGoodFile )
{
    const std::string clip = media_path( "bus_qcif_15fps_75f.y4m" );
    std::string dir = scratch_dir( "stats_keep" );
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log --bitrate 300 --frames 10 -o good.264 " + quote( clip ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    const std::string good = read_all( dir + "/s.log" );
    const std::string good_tree = read_all( dir + "/s.log.mbtree" );
    ASSERT_FALSE( good.empty() );
    ASSERT_FALSE( good_tree.empty() );

    /* a full disk under the temporary name: header, then the frame lines */
    for( const char *temp : { "s.log.temp", "s.log.mbtree.temp" } )
    {
        SCOPED_TRACE( temp );
        unlink( ( dir + "/s.log.temp" ).c_str() );
        unlink( ( dir + "/s.log.mbtree.temp" ).c_str() );
        ASSERT_EQ( symlink( "/dev/full", ( dir + "/" + temp ).c_str() ), 0 );
        r = run_pellix( dir, "--pass 1 --stats s.log --bitrate 300 --frames 10 -o out.264 " + quote( clip ) );
        EXPECT_NE( r.status, 0 ) << r.out;
        EXPECT_NE( r.out.find( "stats file could not be written to" ), std::string::npos ) << r.out;
        EXPECT_EQ( read_all( dir + "/s.log" ), good );
        EXPECT_EQ( read_all( dir + "/s.log.mbtree" ), good_tree );
    }
    unlink( ( dir + "/s.log.temp" ).c_str() );
    unlink( ( dir + "/s.log.mbtree.temp" ).c_str() );

    /* interrupted while the input stalls: the lookahead still holds
     * pictures, the statistics stay under the temporary names */
    r = run_shell( dir, "( head -c 400000 " + quote( clip ) + "; sleep 4 ) | " + quote( pellix_bin() )
                        + " --pass 1 --stats s.log --bitrate 300 --demuxer y4m -o int.264 - > int.log 2>&1 & p=$!; "
                          "sleep 2; kill -INT $p; wait $p; echo status $?; cat int.log" );
    EXPECT_NE( r.out.find( "aborted at input frame" ), std::string::npos ) << r.out;
    EXPECT_EQ( read_all( dir + "/s.log" ), good );
    EXPECT_EQ( read_all( dir + "/s.log.mbtree" ), good_tree );
    EXPECT_GT( file_size( dir + "/s.log.temp" ), 0 ) << r.out;
}

/* Later bitrate passes read what the first wrote; a third one writes
 * statistics again (text only: the tree file stays the first pass's). */
TEST( StatsFiles, LaterBitratePassesReadTheFiles )
{
    const std::string clip = media_path( "bus_qcif_15fps_75f.y4m" );
    std::string dir = scratch_dir( "stats_read" );
    run_result_t r = run_pellix( dir, "--pass 1 --stats s.log --bitrate 300 --frames 10 -o p1.264 " + quote( clip ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    const std::string tree = read_all( dir + "/s.log.mbtree" );
    ASSERT_FALSE( tree.empty() );
    for( const char *pass : { "2", "3" } )
    {
        SCOPED_TRACE( pass );
        r = run_pellix( dir, std::string( "--pass " ) + pass + " --stats s.log --bitrate 300 --frames 10 --dump-yuv p2.yuv -o p2.264 " + quote( clip ) );
        ASSERT_EQ( r.status, 0 ) << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/p2.264", dir + "/p2.yuv", 176, 144 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( read_all( dir + "/s.log.mbtree" ), tree );
        EXPECT_EQ( file_size( dir + "/s.log.mbtree.temp" ), -1 );
    }
}

} // namespace
