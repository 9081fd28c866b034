/* Streams with B pictures from the command line (the table of stream cases
 * in tests/streams has the settings that decode exactly, its "BCommandLine"
 * rows): the containers carry the reordered timestamps (decoding
 * times increasing, presentation order restored); the raw stream's reorder
 * and buffering fields match what is coded, so copying it into a container
 * keeps every picture. */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

const int clip_w = 352, clip_h = 288;

std::string foreman()
{
    return quote( media_path( "foreman_cif_60f.y4m" ) );
}

/* Runs pellix and fails on anything but a clean exit. */
void encode( const std::string &dir, const std::string &args, const std::string &out )
{
    run_result_t r = run_pellix( dir, args + " --dump-yuv recon.yuv -o " + out + " " + foreman() );
    ASSERT_EQ( r.status, 0 ) << r.out;
    ASSERT_EQ( r.out.find( "error" ), std::string::npos ) << r.out;
}

/* Packet timestamps of a file as ffprobe reads them (in time-base units);
 * a decoding time the container does not carry is none. */
struct packet_t
{
    bool has_dts;
    long pts, dts;
};

bool packets( const std::string &file, std::vector<packet_t> *out )
{
    std::string text;
    if( run_command( quote( ffprobe_bin() ) + " -v error -show_entries packet=pts,dts -of csv=p=0 " + quote( file ),
                     &text ) )
        return false;
    std::istringstream in( text );
    std::string line;
    while( std::getline( in, line ) )
    {
        if( line.empty() )
            continue;
        size_t comma = line.find( ',' );
        if( comma == std::string::npos || line.compare( 0, 3, "N/A" ) == 0 )
            return false;
        packet_t p;
        p.pts = strtol( line.c_str(), nullptr, 10 );
        p.has_dts = line.compare( comma + 1, 3, "N/A" ) != 0;
        p.dts = p.has_dts ? strtol( line.c_str() + comma + 1, nullptr, 10 ) : 0;
        out->push_back( p );
    }
    return true;
}

/* In coded order the presentation times jump about; sorted, they are evenly
 * spaced, one per picture.  Decoding times increase and never pass the
 * presentation time. */
void expect_reordered_times( const std::vector<packet_t> &pk, int frames )
{
    ASSERT_EQ( (int)pk.size(), frames );
    std::vector<long> pts;
    bool b_reordered = false;
    for( size_t i = 0; i < pk.size(); i++ )
    {
        pts.push_back( pk[i].pts );
        b_reordered |= i && pk[i].pts < pk[i-1].pts;
        if( pk[i].has_dts )
        {
            EXPECT_LE( pk[i].dts, pk[i].pts ) << "packet " << i;
        }
        for( size_t j = 0; j < i; j++ )
        {
            if( pk[i].has_dts && pk[j].has_dts )
            {
                EXPECT_LT( pk[j].dts, pk[i].dts ) << "packets " << j << " and " << i;
            }
        }
    }
    EXPECT_TRUE( b_reordered );
    std::sort( pts.begin(), pts.end() );
    long step = pts[1] - pts[0];
    EXPECT_GT( step, 0 );
    for( size_t i = 1; i < pts.size(); i++ )
        EXPECT_NEAR( (double)( pts[i] - pts[i-1] ), (double)step, 1.0 ) << "picture " << i;
}

/* Every container output restores the presentation order of a B stream and
 * decodes to the reconstruction. */
TEST( BStreamContainers, TimestampsReorderedAndPicturesKept )
{
    const int frames = 13;
    int checked = 0;
    for( const char *ext : { "264", "mkv", "flv", "mp4" } )
    {
        SCOPED_TRACE( ext );
        std::string dir = scratch_dir( std::string( "bstream_container_" ) + ext );
        std::string out = std::string( "out." ) + ext;
        encode( dir, "--bframes 3 --b-adapt 0 --b-pyramid normal --frames " + std::to_string( frames ), out );
        stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", clip_w, clip_h );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, frames );
        if( strcmp( ext, "264" ) )
        {
            std::vector<packet_t> pk;
            ASSERT_TRUE( packets( dir + "/" + out, &pk ) );
            expect_reordered_times( pk, frames );
        }
        checked++;
    }
    EXPECT_EQ( checked, 4 );
}

/* mkvinfo, a reader independent of FFmpeg, sees every picture with its own
 * presentation time: the block timestamps, in coded order, sorted give one
 * picture per frame duration. */
TEST( BStreamContainers, MatroskaBlocksCarryPresentationTimes )
{
    if( run_command( "command -v mkvinfo >/dev/null" ) )
        GTEST_SKIP() << "mkvinfo is not installed";
    const int frames = 9;
    std::string dir = scratch_dir( "bstream_mkvinfo" );
    encode( dir, "--bframes 3 --b-adapt 0 --frames " + std::to_string( frames ), "out.mkv" );
    std::string text;
    ASSERT_EQ( run_command( "mkvinfo -v " + quote( dir + "/out.mkv" ), &text ), 0 ) << text;
    std::vector<double> ts;
    std::istringstream in( text );
    std::string line;
    while( std::getline( in, line ) )
    {
        size_t at = line.find( "lock" );
        size_t t = line.find( "timestamp " );
        if( at == std::string::npos || t == std::string::npos || line.find( "frame(s)" ) == std::string::npos )
            continue;
        int hh, mm;
        double ss;
        ASSERT_EQ( sscanf( line.c_str() + t + 10, "%d:%d:%lf", &hh, &mm, &ss ), 3 ) << line;
        ts.push_back( hh * 3600.0 + mm * 60.0 + ss );
    }
    ASSERT_EQ( (int)ts.size(), frames ) << text;
    EXPECT_FALSE( std::is_sorted( ts.begin(), ts.end() ) );
    std::sort( ts.begin(), ts.end() );
    double step = 1001.0 / 30000.0;
    for( int i = 0; i < frames; i++ )
        EXPECT_NEAR( ts[i], i * step, 0.0005 ) << "picture " << i;
}

/* The reorder and buffering fields of the VUI, as the standard defines
 * them for the coded pattern: with a plain B run each B picture waits for
 * one later picture (the P decoded before it), with a pyramid the first B
 * waits for two (the P and the B-ref); without B pictures none.  Copying
 * the stream into each container keeps every picture, decoded the same.
 * FFmpeg's raw H.264 reader gives the packets of a B stream no presentation
 * times: its Matroska, TS and FLV writers refuse them and its MP4 writer
 * makes them equal to the decoding times, which breaks the display order.
 * A B stream is therefore copied from pellix's own Matroska output, which
 * carries the times. */
struct remux_case_t
{
    const char *name;
    const char *opts;
    int reorder;
};

const remux_case_t remux_cases[] =
{
    { "no_b",       "--bframes 0",                                  0 },
    { "b3_none",    "--bframes 3 --b-adapt 0 --b-pyramid none",     1 },
    { "b3_normal",  "--bframes 3 --b-adapt 0 --b-pyramid normal",   2 },
    { "defaults",   "",                                             2 },
};

void PrintTo( const remux_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class RawRemux : public ::testing::TestWithParam<remux_case_t> {};

/* Copies src into dst with FFmpeg; the copy must hold frames packets and
 * decode to the reconstruction. */
void expect_copy_keeps_pictures( const std::string &src, const std::string &dst, const std::string &recon, int frames )
{
    std::string log;
    int st = run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -y -i " + quote( src ) + " -c copy " + quote( dst ),
                          &log );
    ASSERT_EQ( st, 0 ) << log;
    EXPECT_EQ( log.find_first_not_of( " \n" ), std::string::npos ) << log;
    std::vector<packet_t> pk;
    ASSERT_TRUE( packets( dst, &pk ) );
    EXPECT_EQ( (int)pk.size(), frames );
    stream_check_result_t rc = decode_and_compare( dst, recon, clip_w, clip_h );
    EXPECT_TRUE( rc.ok ) << rc.message;
    EXPECT_EQ( rc.frames, frames );
}

TEST_P( RawRemux, ReorderFieldsMatchAndCopyKeepsEveryPicture )
{
    const remux_case_t &c = GetParam();
    const int frames = 14;
    std::string dir = scratch_dir( std::string( "bstream_remux_" ) + c.name );
    encode( dir, std::string( c.opts ) + " --frames " + std::to_string( frames ), "out.264" );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", clip_w, clip_h );
    ASSERT_TRUE( res.ok ) << res.message;

    std::string trace;
    ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
    EXPECT_EQ( trace_field( trace, "bitstream_restriction_flag" ), 1 );
    long reorder = trace_field( trace, "max_num_reorder_frames" );
    long dpb = trace_field( trace, "max_dec_frame_buffering" );
    long refs = trace_field( trace, "max_num_ref_frames" );
    EXPECT_EQ( reorder, c.reorder );
    EXPECT_GE( dpb, reorder );
    EXPECT_GE( dpb, refs );

    std::string recon = dir + "/recon.yuv";
    std::string source = dir + "/out.264";
    if( c.reorder )
    {
        encode( dir, std::string( c.opts ) + " --frames " + std::to_string( frames ), "out.mkv" );
        source = dir + "/out.mkv";
    }
    int checked = 0;
    for( const char *ext : { "mkv", "ts", "flv", "mp4" } )
    {
        SCOPED_TRACE( ext );
        expect_copy_keeps_pictures( source, dir + "/copy." + ext, recon, frames );
        checked++;
    }
    EXPECT_EQ( checked, 4 );
}

INSTANTIATE_TEST_SUITE_P( Patterns, RawRemux, ::testing::ValuesIn( remux_cases ),
                          []( const ::testing::TestParamInfo<remux_case_t> &i ) { return std::string( i.param.name ); } );

/* ffprobe's frame list shows B pictures for --bframes 3. */
TEST( BStreamFrameList, FfprobeShowsBPictureTypes )
{
    std::string dir = scratch_dir( "bstream_ffprobe" );
    encode( dir, "--bframes 3 --b-adapt 0 --frames 9", "out.264" );
    std::string text;
    ASSERT_EQ( run_command( quote( ffprobe_bin() ) + " -v error -show_entries frame=pict_type -of csv=p=0 " +
                            quote( dir + "/out.264" ), &text ), 0 ) << text;
    std::string types;
    for( char ch : text )
        if( ch == 'I' || ch == 'P' || ch == 'B' )
            types += ch;
    EXPECT_EQ( types, "IBBBPBBBP" );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", clip_w, clip_h );
    EXPECT_TRUE( res.ok ) << res.message;
}

/* Types forced from a qpfile reach the stream: 'b' a plain B, 'B' a B-ref,
 * 'P', and 'I' an IDR picture that a run of B pictures may not cross (the
 * last B before it becomes P).  Coded order from the slice headers, the
 * B-ref told apart by its nal_ref_idc. */
TEST( BStreamQpfile, ForcedTypesInTheStream )
{
    std::string dir = scratch_dir( "bstream_qpfile" );
    std::string qp = "1 b\n2 B\n3 b\n4 P\n5 b\n6 b\n7 I\n";
    ASSERT_TRUE( write_bytes( dir + "/qp.txt", std::vector<uint8_t>( qp.begin(), qp.end() ) ) );
    encode( dir, "--bframes 3 --b-pyramid normal --b-adapt 0 --scenecut 0 --qpfile qp.txt --frames 9", "out.264" );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", clip_w, clip_h );
    EXPECT_TRUE( res.ok ) << res.message;
    std::string trace;
    ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
    /* Display order D b B b P b P(was b) D P: coded 0, 4, 2, 1, 3, 6, 5, 7, 8. */
    const char *expected[] = { "D", "P", "R", "B", "B", "P", "B", "D", "P" };
    size_t pos = 0;
    int k = 0;
    for( ;; k++ )
    {
        size_t at = trace.find( "Slice Header", pos );
        if( at == std::string::npos )
            break;
        ASSERT_LT( k, 9 );
        long nal_type = trace_field( trace, "nal_unit_type", at );
        long ref = trace_field( trace, "nal_ref_idc", at );
        long st = trace_field( trace, "slice_type", at ) % 5;
        std::string got = nal_type == 5 ? "D" : st == 0 ? "P" : st == 1 ? ( ref ? "R" : "B" ) : st == 2 ? "I" : "?";
        EXPECT_EQ( got, expected[k] ) << "coded position " << k;
        pos = at + 1;
    }
    EXPECT_EQ( k, 9 );
}

} // namespace
