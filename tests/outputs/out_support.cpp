/*
 * Builds coded test clips and checks what FFmpeg gets back from a container file that holds one.
 * The clip constructor makes pictures from the test seed and codes them; nal_array lays the header
 * units out for a writer. Once a test has written its file, expect_copy_and_decode takes the path
 * and the same clip, and compares the copied units first, then the decoded pictures.
 */
#include "tests/outputs/out_support.h"

#include <string.h>

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;

namespace out_test {

namespace {

std::vector<uint8_t> make_picture( int w, int h, int n, uint32_t seed )
{
    rng_t r( seed + n );
    std::vector<uint8_t> v( w * h * 3 / 2 );
    for( int y = 0; y < h; y++ )
        for( int x = 0; x < w; x++ )
            v[y * w + x] = (uint8_t)( ( x * 3 + y * 2 + n * 9 ) + ( r.next() & 7 ) );
    // Chroma stays between 112 and 143, shifted by 5 samples per picture.
    for( int i = w * h; i < (int)v.size(); i++ )
        v[i] = (uint8_t)( 128 + ( ( i + n * 5 ) & 31 ) - 16 );
    /* Runs of zeros make the writer escape them. */
    memset( &v[w * 2], 0, 40 );
    return v;
}

} // namespace

clip::clip( int w_, int h_, int frames_, int keyint ) : w( w_ ), h( h_ ), frames( frames_ )
{
    headers = pcm_headers( w, h );
    int frame_num = 0, idr_id = 0;
    for( int n = 0; n < frames; n++ )
    {
        pictures.push_back( make_picture( w, h, n, test_seed() ) );
        // With 7 pictures and keyint 3, pictures 0, 3 and 6 are IDR: frame_num runs 0, 1, 2, 0, 1,
        // 2, 0 and the IDR id 0, 1, 0. H.264 requires neighbouring IDR pictures to differ in that
        // id.
        bool is_idr = n % keyint == 0;
        if( is_idr )
            frame_num = 0;
        slices.push_back( pcm_picture( w, h, pictures.back().data(), frame_num++, is_idr, is_idr ? idr_id++ & 1 : 0 ) );
    }
}

std::vector<uint8_t> clip::yuv() const
{
    std::vector<uint8_t> v;
    for( auto &p : pictures )
        v.insert( v.end(), p.begin(), p.end() );
    return v;
}

nal_array::nal_array( const std::vector<nal_unit> &units, bool length )
{
    std::vector<size_t> offs;
    for( auto &u : units )
    {
        offs.push_back( buf.size() );
        std::vector<uint8_t> one = length ? length_prefixed( { u } ) : annexb( { u } );
        buf.insert( buf.end(), one.begin(), one.end() );
    }
    // The closing offset gives the last unit its size. Pointers are taken only now, because a
    // growing buf may move its bytes.
    offs.push_back( buf.size() );
    for( int i = 0; i < 3; i++ )
    {
        memset( &nal[i], 0, sizeof(nal[i]) );
        nal[i].i_type = units[i].type;
        nal[i].i_ref_idc = units[i].ref_idc;
        nal[i].p_payload = buf.data() + offs[i];
        nal[i].i_payload = (int)( offs[i+1] - offs[i] );
    }
}

std::vector<uint8_t> decode_yuv( const std::string &path, std::string *log )
{
    std::string out = path + ".decoded.yuv";
    std::string msg;
    // The options -xerror and explode turn stream damage into a failing status, which leaves the
    // result empty; passthrough stops FFmpeg repeating or dropping pictures to suit a frame rate.
    int rc = run_command( quoted( ffmpeg_bin() ) + " -v error -xerror -err_detect explode -y -i '" + path +
                          "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + out + "'", &msg );
    if( log )
        *log = msg;
    std::vector<uint8_t> v;
    if( rc == 0 )
        read_file( out, v );
    return v;
}

std::vector<std::vector<uint8_t>> copy_units( const std::string &path, std::string *log )
{
    std::string out = path + ".copy.h264", msg;
    std::vector<std::vector<uint8_t>> units;
    int rc = run_command( quoted( ffmpeg_bin() ) + " -v error -y -i '" + path + "' -map 0:v:0 -c copy -f h264 '" + out + "'", &msg );
    if( log )
        *log = msg;
    std::vector<uint8_t> stream;
    if( rc == 0 && read_file( out, stream ) )
        units = split_annexb( stream );
    return units;
}

void expect_copy_and_decode( const std::string &path, const clip &c )
{
    std::string log;
    std::vector<std::vector<uint8_t>> got = copy_units( path, &log ), slices, sps_pps, sei;
    for( auto &u : got )
    {
        // The low five bits are the H.264 unit type: 1 and 5 are slices, 6 SEI, 7 SPS, 8 PPS.
        // Other types are not compared.
        int t = u[0] & 31;
        if( t == 1 || t == 5 )
            slices.push_back( u );
        else if( t == 7 || t == 8 )
            sps_pps.push_back( u );
        else if( t == 6 )
            sei.push_back( u );
    }
    // The counts must agree before the loop indexes c.slices. ASSERT leaves just this function, so
    // the calling test runs on.
    ASSERT_EQ( slices.size(), c.slices.size() ) << log;
    for( size_t i = 0; i < slices.size(); i++ )
        EXPECT_TRUE( slices[i] == c.slices[i].escaped() ) << i;
    // FFmpeg's copy may repeat the parameter sets at later IDR pictures, so more than two are
    // accepted.
    ASSERT_GE( sps_pps.size(), 2u );
    EXPECT_EQ( sps_pps[0], c.headers[0].escaped() );
    EXPECT_EQ( sps_pps[1], c.headers[1].escaped() );
    ASSERT_EQ( sei.size(), 1u );
    EXPECT_EQ( sei[0], c.headers[2].escaped() );

    EXPECT_EQ( decode_yuv( path, &log ), c.yuv() ) << log;
}

std::vector<std::string> probe_packets( const std::string &path, const std::string &entry, const std::string &stream )
{
    std::string out;
    run_command( quoted( ffprobe_bin() ) + " -v error -select_streams " + stream + " -show_entries packet=" + entry +
                 " -of csv=p=0 '" + path + "'", &out );
    std::vector<std::string> v;
    std::istringstream in( out );
    std::string line;
    while( std::getline( in, line ) )
    {
        while( !line.empty() && line.back() == ',' )
            line.pop_back();
        if( !line.empty() )
            v.push_back( line );
    }
    return v;
}

std::string quoted( const std::string &path )
{
    std::string s( 1, '\'' );
    s.append( path );
    s.push_back( '\'' );
    return s;
}

int tool( const std::string &cmd, std::string *out )
{
    return run_command( cmd, out );
}

} // namespace out_test
