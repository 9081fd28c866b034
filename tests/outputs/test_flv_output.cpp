/*
 * Writes clips through flv_output and reads the files back with flvmeta, ffprobe and FFmpeg.
 * write_flv plays the encoder's part: it opens the file, sets the parameters, hands over the
 * headers and then one slice per picture, and closes with the last two timestamps. The tests vary
 * its settings and compare metadata, packet times and decoded pictures with expected values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "frontend/output.h"
#include "tests/frontend/fe_support.h"
#include "tests/outputs/out_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace out_test;
using namespace pellix_test;

namespace {

struct flv_settings
{
    uint32_t fps_num = 25, fps_den = 1;
    uint32_t tb_num = 1, tb_den = 25;
    int vfr = 0;
    int bframes = 0, b_pyramid = 0;
    int dts_compress = 0;
    std::vector<int64_t> pts;   /* empty: 0, 1, 2, ... */
    int64_t dts_shift = 0;      /* dts = pts - dts_shift */
};

// close stays -2 when the file can't be opened, is -1 after a failed write_frame, and otherwise
// holds what close_file returned. err is the captured stderr text, so a test can ask for exact
// messages or for none.
struct flv_result
{
    int close = -2;
    std::string err;
};

flv_result write_flv( const std::string &path, const clip &c, const flv_settings &s = {} )
{
    flv_result r;
    stderr_capture cap;
    cli_output_opt_t opt {};
    opt.use_dts_compress = s.dts_compress;
    hnd_t h;
    if( flv_output.open_file( (char *)path.c_str(), &h, &opt ) )
    {
        r.err = cap.text();
        return r;
    }
    qenc_param_t param = default_param();
    param.i_width = c.w;
    param.i_height = c.h;
    param.i_fps_num = s.fps_num;
    param.i_fps_den = s.fps_den;
    param.i_timebase_num = s.tb_num;
    param.i_timebase_den = s.tb_den;
    param.b_vfr_input = s.vfr;
    param.i_bframes = s.bframes;
    param.i_b_pyramid = s.b_pyramid;
    EXPECT_EQ( flv_output.set_param( h, &param ), 0 );
    nal_array hdr( c.headers, true );
    EXPECT_EQ( flv_output.write_headers( h, hdr.nal ), hdr.nal[0].i_payload + hdr.nal[1].i_payload + hdr.nal[2].i_payload );
    // Starting at -1 keeps the two values one tick apart even for a single picture at 0. The plain
    // shift in the loop needs rising timestamps, which all settings here supply.
    int64_t largest = -1, second = -1;
    for( int n = 0; n < c.frames; n++ )
    {
        std::vector<uint8_t> payload = length_prefixed( { c.slices[n] } );
        qenc_picture_t pic;
        qenc_picture_init( &pic );
        pic.i_pts = n < (int)s.pts.size() ? s.pts[n] : n;
        pic.i_dts = pic.i_pts - s.dts_shift;
        pic.b_keyframe = c.idr( n );
        pic.i_type = c.idr( n ) ? QENC_TYPE_IDR : QENC_TYPE_I;
        int w = flv_output.write_frame( h, payload.data(), (int)payload.size(), &pic, c.slices[n].ref_idc );
        if( w < 0 )
        {
            // The handle is closed even after a failed write; the result of that close is dropped
            // so that the caller sees -1.
            flv_output.close_file( h, largest, second );
            r.close = -1;
            r.err = cap.text();
            return r;
        }
        EXPECT_EQ( w, (int)payload.size() );
        second = largest;
        largest = pic.i_pts;
    }
    r.close = flv_output.close_file( h, largest, second );
    r.err = cap.text();
    return r;
}

std::string metadata( const std::string &path )
{
    std::string out;
    run_command( "flvmeta --dump --json '" + path + "'", &out );
    return out;
}

std::vector<std::string> ms_list( std::vector<int64_t> v )
{
    std::vector<std::string> s;
    for( auto x : v )
        s.push_back( std::to_string( x ) );
    return s;
}

} // namespace

TEST( FlvOutput, ToolsReadTheFileAndUnitsComeBack )
{
    std::string dir = scratch_dir( "flv_basic" );
    clip c( 48, 32, 7 );
    std::string path = dir + "/out.flv";
    flv_result r = write_flv( path, c );
    ASSERT_EQ( r.close, 0 ) << r.err;
    EXPECT_EQ( r.err, "" );

    std::string check;
    EXPECT_EQ( run_command( "flvmeta --check --level=warning '" + path + "'", &check ), 0 ) << check;
    std::string meta = metadata( path );
    // These searches match the start of a value, so 0.28 also accepts 0.280. The duration is 7
    // pictures of 40 ms, and 7 is FLV's codec id for AVC.
    EXPECT_NE( meta.find( "\"width\":48" ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"height\":32" ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"framerate\":25" ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"videocodecid\":7" ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"duration\":0.28" ), std::string::npos ) << meta;
    std::vector<uint8_t> file;
    ASSERT_TRUE( read_file( path, file ) );
    // The final size is known only after the last write, so a match shows that the metadata was
    // filled in afterwards.
    EXPECT_NE( meta.find( "\"filesize\":" + std::to_string( file.size() ) ), std::string::npos ) << meta;

    /* Tags at 0, 40, 80 ... ms, composition time 0. */
    std::vector<std::string> want;
    for( int n = 0; n < c.frames; n++ )
        want.push_back( std::to_string( n * 40 ) + "," + std::to_string( n * 40 ) );
    EXPECT_EQ( probe_packets( path, "pts,dts" ), want );

    /* Stream copy: the parameter sets from the record, the SEI in front of
     * the first picture, every slice byte for byte; then the decode. */
    expect_copy_and_decode( path, c );
}

// With DTS compression the presentation times stay unshifted, and the first dts_shift + 1 pictures
// get DTS n x 40 / (dts_shift + 1), cut to whole milliseconds. A shift of 2 gives 0, 13 and 26;
// picture 3 then has its own DTS of 1 tick, 40 ms. Without compression, the same shift adds 80 ms
// to both times.
TEST( FlvOutput, Timestamps )
{
    std::string dir = scratch_dir( "flv_times" );
    // 16777256 is 2^24 + 40 and would read back as 40 without the top byte. At 2000 fps the times
    // 0, 0.5, 1, 1.5 and 2 ms round to 0, 1, 1, 2 and 2, so pictures 2 and 4 each draw one DTS and
    // one CTS warning.
    struct
    {
        const char *name;
        flv_settings s;
        std::vector<int64_t> pts_ms, dts_ms;
        std::string err;
    } cases[] =
    {
        /* Two frames of B delay: everything shifts by 80 ms. */
        { "delay", [] { flv_settings s; s.bframes = 3; s.b_pyramid = 2; s.dts_shift = 2; return s; }(),
          { 80, 120, 160, 200, 240 }, { 0, 40, 80, 120, 160 }, "flv [info]: initial delay 80 ms\n" },
        /* One B-frame, compressed: the first DTS squeezed in between. */
        { "compress1", [] { flv_settings s; s.bframes = 1; s.dts_compress = 1; s.dts_shift = 1; return s; }(),
          { 0, 40, 80, 120, 160 }, { 0, 20, 40, 80, 120 }, "" },
        /* Pyramid, compressed: two pictures squeezed. */
        { "compress2", [] { flv_settings s; s.bframes = 3; s.b_pyramid = 2; s.dts_compress = 1; s.dts_shift = 2; return s; }(),
          { 0, 40, 80, 120, 160 }, { 0, 13, 26, 40, 80 }, "" },
        /* Past 2^24 ms the top byte goes to TimestampExtended. */
        { "extended", [] { flv_settings s; s.vfr = 1; s.tb_den = 1000; s.pts = { 0, 40, 16777256, 16777296, 2147483000 }; return s; }(),
          { 0, 40, 16777256, 16777296, 2147483000 }, { 0, 40, 16777256, 16777296, 2147483000 }, "" },
        /* 2000 fps rounds to the same millisecond. */
        { "2000fps", [] { flv_settings s; s.fps_num = 2000; s.tb_den = 2000; return s; }(),
          { 0, 1, 1, 2, 2 }, { 0, 1, 1, 2, 2 },
          "flv [warning]: duplicate DTS 1 generated by rounding\n"
          "               decoding framerate cannot exceed 1000fps\n"
          "flv [warning]: duplicate CTS 1 generated by rounding\n"
          "               composition framerate cannot exceed 1000fps\n"
          "flv [warning]: duplicate DTS 2 generated by rounding\n"
          "               decoding framerate cannot exceed 1000fps\n"
          "flv [warning]: duplicate CTS 2 generated by rounding\n"
          "               composition framerate cannot exceed 1000fps\n" },
    };
    clip c( 16, 16, 5 );
    for( auto &k : cases )
    {
        std::string path = dir + "/" + k.name + ".flv";
        flv_result r = write_flv( path, c, k.s );
        EXPECT_EQ( r.close, 0 ) << k.name;
        EXPECT_EQ( r.err, k.err ) << k.name;
        std::vector<std::string> pts = probe_packets( path, "pts" ), dts = probe_packets( path, "dts" );
        EXPECT_EQ( pts, ms_list( k.pts_ms ) ) << k.name;
        EXPECT_EQ( dts, ms_list( k.dts_ms ) ) << k.name;
    }
}

TEST( FlvOutput, VariableRateMetadataRewrittenAtClose )
{
    std::string dir = scratch_dir( "flv_vfr" );
    clip c( 16, 16, 10 );
    // The frame rate setting stays at 25 while the pictures come 50 ms apart, so the expected 20
    // has to come from the timestamps. The last picture counts as long as the gap before it: 450 +
    // 50 = 500 ms.
    flv_settings s;
    s.vfr = 1;
    s.tb_num = 1;
    s.tb_den = 1000;
    for( int n = 0; n < 10; n++ )
        s.pts.push_back( n * 50 );
    std::string path = dir + "/out.flv";
    flv_result r = write_flv( path, c, s );
    ASSERT_EQ( r.close, 0 ) << r.err;
    std::string meta = metadata( path );
    /* 10 frames over (2 x 450 - 400) ms. */
    EXPECT_NE( meta.find( "\"framerate\":20" ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"duration\":0.5" ), std::string::npos ) << meta;
    EXPECT_EQ( decode_yuv( path ), c.yuv() );
}

TEST( FlvOutput, PipeKeepsZeroMetadata )
{
    std::string dir = scratch_dir( "flv_pipe" );
    clip c( 16, 16, 5 );
    // Text already buffered for stdout must go out before descriptor 1 is switched, or it would
    // end up among the FLV data.
    fflush( stdout );
    int saved = dup( 1 );
    int fds[2];
    ASSERT_EQ( pipe( fds ), 0 );
    std::vector<uint8_t> received;
    // A pipe holds a limited amount; without a thread draining it the writer could block for good.
    std::thread reader( [&] {
        uint8_t buf[4096];
        ssize_t n;
        while( ( n = read( fds[0], buf, sizeof(buf) ) ) > 0 )
            received.insert( received.end(), buf, buf + n );
        close( fds[0] );
    } );
    dup2( fds[1], 1 );
    // Descriptor 1 must be the only write end left, or the reader would never see the end of the
    // data.
    close( fds[1] );
    flv_result r = write_flv( "-", c );
    // Flush while descriptor 1 is still the pipe. Restoring stdout then drops the last write end,
    // the reader's loop ends, and received may be used after the join.
    fflush( stdout );
    dup2( saved, 1 );
    close( saved );
    reader.join();
    EXPECT_EQ( r.close, 0 );
    std::string path = dir + "/piped.flv";
    ASSERT_TRUE( write_file( path, received.data(), received.size() ) );
    std::string meta = metadata( path );
    // A pipe can't be rewound to fill in the values. The comma in the search keeps 0.2 from
    // passing for 0.
    EXPECT_NE( meta.find( "\"duration\":0," ), std::string::npos ) << meta;
    EXPECT_NE( meta.find( "\"filesize\":0," ), std::string::npos ) << meta;
    EXPECT_EQ( decode_yuv( path ), c.yuv() );
}

TEST( FlvOutput, WriteFailuresAreReported )
{
    // Writes to /dev/full fail for lack of space. The clip holds 40 x 6144 bytes of samples, and
    // -1 is expected whether write_frame or close_file reports the failure.
    EXPECT_EQ( write_flv( "/dev/full", clip( 64, 64, 40 ) ).close, -1 );
    std::string dir = scratch_dir( "flv_fail" );
    cli_output_opt_t opt {};
    hnd_t h;
    EXPECT_EQ( flv_output.open_file( (char *)( dir + "/no/such/x.flv" ).c_str(), &h, &opt ), -1 );
}
