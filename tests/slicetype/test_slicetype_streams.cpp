/* Picture types of whole encodes, read back from the stream with ffprobe:
 * a hard cut opens a new GOP and no B run straddles it, a one-frame flash is
 * not cut, the keyint limit places IDR pictures over B runs, min-keyint makes
 * a close cut a plain I; on the shared bbb_cut_cif_60f clip the cut frame 30
 * starts a new GOP.  Every stream decodes exactly to the reconstruction. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/slicetype/lowres_env.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;
using namespace cli_test;

namespace {

const int W = 128, H = 96;

int noise( int i, int x, int y )
{
    uint32_t v = ( (uint32_t)x * 73856093u ) ^ ( (uint32_t)y * 19349663u ) ^ ( (uint32_t)i * 83492791u );
    v ^= v >> 13; v *= 0x5bd1e995u; v ^= v >> 15;
    return (int)( v % 9 ) - 4;
}

/* A YUV4MPEG2 clip whose luma is f(frame, x, y), chroma flat. */
std::vector<uint8_t> y4m_of( int n, const std::function<int( int, int, int )> &f )
{
    std::string head = "YUV4MPEG2 W" + std::to_string( W ) + " H" + std::to_string( H ) + " F25:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> out( head.begin(), head.end() );
    for( int i = 0; i < n; i++ )
    {
        static const char fr[] = "FRAME\n";
        out.insert( out.end(), fr, fr + 6 );
        for( int y = 0; y < H; y++ )
            for( int x = 0; x < W; x++ )
                out.push_back( (uint8_t)std::clamp( f( i, x, y ), 0, 255 ) );
        out.insert( out.end(), W * H / 2, 128 );
    }
    return out;
}

struct frame_info_t { char type; bool key; };

/* Picture types in display order as ffprobe reports them; any other output
 * (an error, a warning) fails. */
bool probe_types( const std::string &stream, std::vector<frame_info_t> *out, std::string *log )
{
    std::string text;
    int st = run_command( quote( ffprobe_bin() ) + " -v error -select_streams v -show_entries frame=key_frame,pict_type -of csv=p=0 "
                          + quote( stream ) + " 2>&1", &text );
    *log = text;
    if( st != 0 )
        return false;
    out->clear();
    size_t pos = 0;
    while( pos < text.size() )
    {
        size_t end = text.find( '\n', pos );
        std::string line = text.substr( pos, end == std::string::npos ? std::string::npos : end - pos );
        pos = end == std::string::npos ? text.size() : end + 1;
        if( line.empty() )
            continue;
        /* "key,type", with an empty trailing field in this FFmpeg */
        if( line.size() == 4 && line[3] == ',' )
            line.pop_back();
        if( line.size() != 3 || ( line[0] != '0' && line[0] != '1' ) || line[1] != ',' || !strchr( "IPB", line[2] ) )
            return false;
        out->push_back( { line[2], line[0] == '1' } );
    }
    return !out->empty();
}

std::string type_string( const std::vector<frame_info_t> &t )
{
    std::string s;
    for( const frame_info_t &f : t )
        s += f.key ? 'K' : f.type;   /* K: a keyframe (an IDR picture here) */
    return s;
}

/* Encodes input with args, checks the exact decode, returns the types. */
std::string encode_types( const std::string &dir, const std::string &input, const std::string &args, int w, int h, int n )
{
    run_result_t r = run_pellix( dir, "--threads 1 " + args + " --dump-yuv recon.yuv -o out.264 " + quote( input ) );
    EXPECT_EQ( r.status, 0 ) << r.out;
    if( r.status )
        return "";
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", w, h );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, n );
    std::vector<frame_info_t> t;
    std::string log;
    EXPECT_TRUE( probe_types( dir + "/out.264", &t, &log ) ) << log;
    EXPECT_EQ( (int)t.size(), n ) << log;
    return type_string( t );
}

int max_b_run( const std::string &t )
{
    int run = 0, best = 0;
    for( char ch : t )
    {
        run = ch == 'B' ? run + 1 : 0;
        best = std::max( best, run );
    }
    return best;
}

} // namespace

TEST( SliceTypeStreams, SharedClipCutStartsANewGop )
{
    /* bbb_cut_cif_60f: a hard cut at frame 30 (its MANIFEST) */
    const std::string clip = media_path( "bbb_cut_cif_60f.y4m" );
    for( int b_adapt : { 0, 1, 2 } )
    {
        std::string dir = scratch_dir( "slicetype_bbb_" + std::to_string( b_adapt ) );
        std::string t = encode_types( dir, clip, "--bframes 3 --b-adapt " + std::to_string( b_adapt ), 352, 288, 60 );
        SCOPED_TRACE( testing::Message() << "b-adapt " << b_adapt << ": " << t );
        ASSERT_EQ( t.size(), 60u );
        EXPECT_EQ( t[0], 'K' );
        EXPECT_EQ( t[30], 'K' );
        EXPECT_NE( t[29], 'B' ) << "a B run straddles the cut";
        EXPECT_EQ( std::count( t.begin(), t.end(), 'K' ) + std::count( t.begin(), t.end(), 'I' ), 2 );
        EXPECT_LE( max_b_run( t ), 3 );
        if( b_adapt == 0 )
        {
            EXPECT_GT( std::count( t.begin(), t.end(), 'B' ), 30 );
        }
    }
}

TEST( SliceTypeStreams, CutAndFlashInASyntheticClip )
{
    /* frames 0..12 one scene, 13.. another; frame 24 a one-frame flash.  The
     * motion is slow: with 16 B-frames the flash and fade handling compares
     * frames 17 apart, and those must still predict within a scene. */
    auto a = texture( 101, 2 * W, 2 * H ), b = texture( 202, 2 * W, 2 * H ), c = texture( 303, 2 * W, 2 * H );
    const int n = 34, cut = 13, flash = 24;
    std::string dir = scratch_dir( "slicetype_synthetic" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", y4m_of( n, [&]( int i, int x, int y ) {
        int v = i == flash ? c( x, y ) : i < cut ? a( x - i, y ) : b( x - i / 2, y );
        return v + noise( i, x, y ); } ) ) );
    int runs = 0;
    for( int b_adapt : { 0, 1, 2 } )
        for( int bframes : { 1, 3, 16 } )
        {
            std::string t = encode_types( dir, dir + "/in.y4m",
                                          "--min-keyint 5 --bframes " + std::to_string( bframes ) + " --b-adapt " + std::to_string( b_adapt ), W, H, n );
            SCOPED_TRACE( testing::Message() << "b-adapt " << b_adapt << " bframes " << bframes << ": " << t );
            ASSERT_EQ( (int)t.size(), n );
            runs++;
            EXPECT_EQ( t[cut], 'K' );
            EXPECT_NE( t[cut - 1], 'B' ) << "a B run straddles the cut";
            EXPECT_NE( t[flash], 'K' );
            EXPECT_NE( t[flash], 'I' );
            EXPECT_NE( t[flash + 1], 'K' );
            EXPECT_NE( t[flash + 1], 'I' );
            EXPECT_EQ( std::count( t.begin(), t.end(), 'K' ) + std::count( t.begin(), t.end(), 'I' ), 2 );
            EXPECT_LE( max_b_run( t ), bframes );
        }
    EXPECT_EQ( runs, 9 );
}

TEST( SliceTypeStreams, KeyintAndMinKeyint )
{
    auto a = texture( 11, 2 * W, 2 * H ), b = texture( 12, 2 * W, 2 * H ), c = texture( 13, 2 * W, 2 * H );
    std::string dir = scratch_dir( "slicetype_keyint" );
    {
        /* static pictures want long B runs; the keyint limit puts an IDR at
         * every 12th frame all the same */
        ASSERT_TRUE( write_bytes( dir + "/static.y4m", y4m_of( 40, [&]( int i, int x, int y ) { return a( x, y ) + noise( i, x, y ); } ) ) );
        for( int b_adapt : { 0, 1, 2 } )
        {
            std::string t = encode_types( dir, dir + "/static.y4m", "--bframes 3 --keyint 12 --min-keyint 1 --b-adapt " + std::to_string( b_adapt ), W, H, 40 );
            SCOPED_TRACE( testing::Message() << "b-adapt " << b_adapt << ": " << t );
            ASSERT_EQ( t.size(), 40u );
            for( int i = 0; i < 40; i++ )
            {
                EXPECT_EQ( t[i] == 'K', i % 12 == 0 ) << i;
            }
            EXPECT_GT( std::count( t.begin(), t.end(), 'B' ), 10 );
        }
    }
    {
        /* cuts at 8 and 14 with min-keyint 10: 8 is too close to the IDR at
         * 0 and stays a plain I; 14 opens a new GOP */
        ASSERT_TRUE( write_bytes( dir + "/cuts.y4m", y4m_of( 24, [&]( int i, int x, int y ) {
            return ( i < 8 ? a( x - i, y ) : i < 14 ? b( x, y - i ) : c( x + i, y ) ) + noise( i, x, y ); } ) ) );
        for( int b_adapt : { 1, 2 } )
        {
            std::string t = encode_types( dir, dir + "/cuts.y4m", "--bframes 2 --min-keyint 10 --b-adapt " + std::to_string( b_adapt ), W, H, 24 );
            SCOPED_TRACE( testing::Message() << "b-adapt " << b_adapt << ": " << t );
            ASSERT_EQ( t.size(), 24u );
            EXPECT_EQ( t[8], 'I' );
            EXPECT_EQ( t[14], 'K' );
        }
    }
}
