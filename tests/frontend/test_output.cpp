/*
 * Runs small generated H.264 clips through the raw and Matroska output modules and checks what
 * lands on disk, on standard output or in a pipe. Most tests go through write_clip, which makes
 * the calls in the order a module expects: open_file, set_param, write_headers, write_frame for
 * each picture, close_file. The result is then compared byte for byte with the clip's own units,
 * decoded by FFmpeg and compared with the source pictures, or described by Matroska tools whose
 * text is searched. The EBML test works below that level, on writer contexts held in memory. The
 * tests depend on external programs and on Linux's /dev/full.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "frontend/matroska_ebml.h"
#include "frontend/output.h"
#include "tests/frontend/fe_support.h"
#include "tests/frontend/h264_pcm.h"
#include "tests/outputs/out_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;
using out_test::clip;
using out_test::nal_array;

namespace {

// The defaults give 25 fps with a timebase of 1/25 s, so a pts step of 1 is 40 ms. A sample aspect
// of 0:0 means that none is given.
struct mkv_settings
{
    uint32_t fps_num = 25, fps_den = 1;
    uint32_t tb_num = 1, tb_den = 25;
    int sar_w = 0, sar_h = 0;
    int vfr = 0;
    std::vector<int64_t> pts; /* empty: 0, 1, 2, ... */
};

/* Writes the clip through an output module; returns the close result. */
int write_clip( const cli_output_t &out, const std::string &path, const clip &c, bool length, const mkv_settings &s = {} )
{
    // The checks in this helper are EXPECT_*, because the fatal ASSERT_* macros need a function
    // that returns void.
    cli_output_opt_t opt {};
    hnd_t h;
    EXPECT_EQ( out.open_file( (char *)path.c_str(), &h, &opt ), 0 );
    qenc_param_t param = default_param();
    param.i_width = c.w;
    param.i_height = c.h;
    param.i_fps_num = s.fps_num;
    param.i_fps_den = s.fps_den;
    param.i_timebase_num = s.tb_num;
    param.i_timebase_den = s.tb_den;
    param.vui.i_sar_width = s.sar_w;
    param.vui.i_sar_height = s.sar_h;
    param.b_vfr_input = s.vfr;
    EXPECT_EQ( out.set_param( h, &param ), 0 );
    // The same flag selects the framing of headers and pictures, so the two can't disagree: the
    // Matroska tests pass true for length prefixes, the raw ones false for Annex B start codes.
    nal_array hdr( c.headers, length );
    int hs = out.write_headers( h, hdr.nal );
    EXPECT_GT( hs, 0 );
    // The last two timestamps go to close_file, which needs their distance to give the final
    // picture a length. For 7 frames they end as 6 and 5, so the duration is 6 + (6 - 5) = 7
    // ticks. This relies on pts rising from frame to frame; with no frames both stay -1.
    int64_t largest = -1, second = -1;
    for( int n = 0; n < c.frames; n++ )
    {
        std::vector<uint8_t> payload = length ? length_prefixed( { c.slices[n] } ) : annexb( { c.slices[n] } );
        qenc_picture_t pic;
        qenc_picture_init( &pic );
        // A list shorter than the clip is allowed: frames past its end use their index as pts.
        pic.i_pts = n < (int)s.pts.size() ? s.pts[n] : n;
        // Every picture is IDR or I, so nothing is reordered and decoding time can equal
        // presentation time.
        pic.i_dts = pic.i_pts;
        pic.b_keyframe = c.idr( n );
        pic.i_type = c.idr( n ) ? QENC_TYPE_IDR : QENC_TYPE_I;
        EXPECT_EQ( out.write_frame( h, payload.data(), (int)payload.size(), &pic, c.slices[n].ref_idc ), (int)payload.size() );
        second = largest;
        largest = pic.i_pts;
    }
    // Returned rather than checked here, since the /dev/full tests expect -1 from it.
    return out.close_file( h, largest, second );
}

// Decodes a file with FFmpeg into planar 4:2:0 bytes, frame after frame. A failed run gives an
// empty vector, so callers comparing two decodes must also rule out that both are empty. The
// command's output reaches log even on failure.
std::vector<uint8_t> decode_yuv( const std::string &path, std::string *log = nullptr )
{
    std::string out = path + ".decoded.yuv";
    std::string msg;
    // Passthrough keeps FFmpeg from repeating or dropping frames to suit the timestamps, which
    // would spoil a byte comparison with the source pictures.
    int rc = run_command( "'" + ffmpeg_bin() + "' -v error -y -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + out + "'", &msg );
    if( log )
        *log = msg;
    std::vector<uint8_t> v;
    if( rc == 0 )
        read_file( out, v );
    return v;
}

// Joins the pictures without gaps, the layout that rawvideo output has.
std::vector<uint8_t> concat( const std::vector<std::vector<uint8_t>> &parts )
{
    std::vector<uint8_t> v;
    for( auto &p : parts )
        v.insert( v.end(), p.begin(), p.end() );
    return v;
}

} // namespace

TEST( Ebml, ElementBytes )
{
    std::string dir = scratch_dir( "ebml_bytes" );
    ebml_writer_t *w = ebml_writer_new( ( dir + "/x.mkv" ).c_str() );
    ASSERT_NE( w, nullptr );
    // An EBML size of n bytes carries 7n bits behind a marker bit. The value with all those bits
    // set is reserved for an unknown size, so each length stops one short: 126 fits one byte as
    // 0x80 | 0x7e = 0xfe, while 127 moves to two as 0x40 0x7f. The pairs sit on both sides of each
    // such step.
    struct { unsigned size; std::vector<uint8_t> bytes; } sizes[] =
    {
        { 0, { 0x80 } }, { 126, { 0xfe } }, { 127, { 0x40, 0x7f } }, { 16382, { 0x7f, 0xfe } },
        { 16383, { 0x20, 0x3f, 0xff } }, { 0x1ffffe, { 0x3f, 0xff, 0xfe } }, { 0x1fffff, { 0x10, 0x1f, 0xff, 0xff } },
        { 0xffffffe, { 0x1f, 0xff, 0xff, 0xfe } }, { 0xfffffff, { 0x08, 0x0f, 0xff, 0xff, 0xff } },
    };
    for( auto &s : sizes )
    {
        ebml_context_t *c = ebml_context_new( w, nullptr, 0 );
        ASSERT_EQ( ebml_write_size( c, s.size ), 0 );
        EXPECT_EQ( std::vector<uint8_t>( c->data, c->data + c->d_cur ), s.bytes ) << s.size;
        // Drops the compared bytes, so that the context is empty when it is closed.
        c->d_cur = 0;
        ebml_close_context( c, nullptr );
    }
    // An element is its id bytes as they stand, a size, then the value big-endian in as few bytes
    // as it needs. 50000 is 0xc350, hence size 0x82 and two bytes; 0 still takes one byte.
    struct { unsigned id; uint64_t v; std::vector<uint8_t> bytes; } uints[] =
    {
        { 0xe7, 0, { 0xe7, 0x81, 0x00 } },
        { 0x2ad7b1, 50000, { 0x2a, 0xd7, 0xb1, 0x82, 0xc3, 0x50 } },
        { 0x4286, 1, { 0x42, 0x86, 0x81, 0x01 } },
        { 0x1a45dfa3, 0x0102030405060708ull, { 0x1a, 0x45, 0xdf, 0xa3, 0x88, 1, 2, 3, 4, 5, 6, 7, 8 } },
    };
    for( auto &u : uints )
    {
        ebml_context_t *c = ebml_context_new( w, nullptr, 0 );
        ASSERT_EQ( ebml_write_uint( c, u.id, u.v ), 0 );
        EXPECT_EQ( std::vector<uint8_t>( c->data, c->data + c->d_cur ), u.bytes ) << u.v;
        c->d_cur = 0;
        ebml_close_context( c, nullptr );
    }
    {
        ebml_context_t *c = ebml_context_new( w, nullptr, 0 );
        // 1.5f is 0x3fc00000 in IEEE single precision, stored big-endian in four bytes. The string
        // that follows has size 2, without its terminating zero.
        ebml_write_float( c, 0x4489, 1.5f );
        ebml_write_string( c, 0x86, "AB" );
        EXPECT_EQ( std::vector<uint8_t>( c->data, c->data + c->d_cur ),
                   ( std::vector<uint8_t>{ 0x44, 0x89, 0x84, 0x3f, 0xc0, 0, 0, 0x86, 0x82, 'A', 'B' } ) );
        c->d_cur = 0;
        ebml_close_context( c, nullptr );
    }
    {
        /* A closed child puts its head and its bytes into the parent. */
        ebml_context_t *parent = ebml_context_new( w, nullptr, 0 );
        ebml_context_t *child = ebml_context_new( w, parent, 0xae );
        // This element is three bytes long (d7 81 01), which is where the 0x83 after the parent's
        // 0xae comes from.
        ebml_write_uint( child, 0xd7, 1 );
        ASSERT_EQ( ebml_close_context( child, nullptr ), 0 );
        EXPECT_EQ( std::vector<uint8_t>( parent->data, parent->data + parent->d_cur ),
                   ( std::vector<uint8_t>{ 0xae, 0x83, 0xd7, 0x81, 0x01 } ) );
        parent->d_cur = 0;
        ebml_close_context( parent, nullptr );
    }
    EXPECT_EQ( ebml_close( w, 0 ), 0 );
}

TEST( RawOutput, BytesAreTheStreamUnchanged )
{
    std::string dir = scratch_dir( "raw_output" );
    clip c( 32, 32, 4 );
    std::string path = dir + "/out.264";
    ASSERT_EQ( write_clip( raw_output, path, c, false ), 0 );
    std::vector<uint8_t> file;
    ASSERT_TRUE( read_file( path, file ) );
    // The expected file is the header units followed by the slices, all in Annex B form.
    std::vector<nal_unit> all = c.headers;
    all.insert( all.end(), c.slices.begin(), c.slices.end() );
    EXPECT_EQ( file, annexb( all ) );
    /* An independent decoder gives the pictures back exactly. */
    EXPECT_EQ( decode_yuv( path ), concat( c.pictures ) );
}

TEST( RawOutput, FailedFinalWriteIsReported )
{
    /* The writes stay in the stream's buffer; the device refuses them at close. */
    clip c( 16, 16, 2 );
    EXPECT_EQ( write_clip( raw_output, "/dev/full", c, false ), -1 );
    cli_output_opt_t opt {};
    hnd_t h;
    std::string dir = scratch_dir( "raw_output_open" );
    // A missing directory has to show up at open, before any data is written.
    EXPECT_NE( raw_output.open_file( (char *)( dir + "/no/such/dir.264" ).c_str(), &h, &opt ), 0 );
}

TEST( RawOutput, StandardOutputStaysOpen )
{
    std::string dir = scratch_dir( "raw_stdout" );
    // Empties what the test runner has already buffered, which would otherwise end up in the
    // redirected file.
    fflush( stdout );
    int saved = dup( 1 );
    int fd = open( ( dir + "/out.264" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
    ASSERT_GE( fd, 0 );
    dup2( fd, 1 );
    close( fd );
    clip c( 16, 16, 2 );
    int r = write_clip( raw_output, "-", c, false );
    // Has to be tested while descriptor 1 is still the redirected one; after the restore below it
    // would be open whatever the module had done.
    bool still_open = fcntl( 1, F_GETFD ) != -1 && !ferror( stdout );
    // Pushes any bytes still buffered into the file before descriptor 1 points back to the real
    // output.
    fflush( stdout );
    dup2( saved, 1 );
    close( saved );
    EXPECT_EQ( r, 0 );
    EXPECT_TRUE( still_open );
    std::vector<uint8_t> file;
    ASSERT_TRUE( read_file( dir + "/out.264", file ) );
    std::vector<nal_unit> all = c.headers;
    all.insert( all.end(), c.slices.begin(), c.slices.end() );
    EXPECT_EQ( file, annexb( all ) );
}

TEST( MkvOutput, IndependentToolsAcceptTheFile )
{
    std::string dir = scratch_dir( "mkv_tools" );
    clip c( 48, 32, 7 );
    std::string path = dir + "/out.mkv";
    // The timebase stays 1/25 s, so the expected default duration is 40 ms, or 40000000 ns.
    mkv_settings s;
    s.sar_w = 16;
    s.sar_h = 11;
    ASSERT_EQ( write_clip( mkv_output, path, c, true, s ), 0 );

    std::string json;
    ASSERT_EQ( run_command( "mkvmerge -J '" + path + "'", &json ), 0 ) << json;
    EXPECT_NE( json.find( "\"codec_id\": \"V_MPEG4/ISO/AVC\"" ), std::string::npos ) << json;
    EXPECT_NE( json.find( "\"default_duration\": 40000000" ), std::string::npos ) << json;
    EXPECT_NE( json.find( "\"display_dimensions\": \"69x32\"" ), std::string::npos ) << json; /* 16 x 48 / 11 */
    EXPECT_NE( json.find( "\"pixel_dimensions\": \"48x32\"" ), std::string::npos ) << json;
    EXPECT_NE( json.find( "\"muxing_application\": \"Tovrik Matroska Writer b0\"" ), std::string::npos ) << json;
    EXPECT_NE( json.find( "\"duration\": 280000000" ), std::string::npos ) << json; /* 7 frames of 40 ms */

    std::string info;
    ASSERT_EQ( run_command( "mkvinfo '" + path + "'", &info ), 0 ) << info;
    // The scale is in nanoseconds, so one timestamp unit is 50 us and a 40 ms frame spans 800 of
    // them.
    EXPECT_NE( info.find( "Timestamp scale: 50000" ), std::string::npos ) << info;
    EXPECT_NE( info.find( "Default duration: 00:00:00.040000000" ), std::string::npos ) << info;
    EXPECT_NE( info.find( "Duration: 00:00:00.280000000" ), std::string::npos ) << info;
    // 48 x 16 / 11 is 69.8, rounded down.
    EXPECT_NE( info.find( "Display width: 69" ), std::string::npos ) << info;
    EXPECT_NE( info.find( "Display height: 32" ), std::string::npos ) << info;

    std::string mi;
    ASSERT_EQ( run_command( "mediainfo '" + path + "'", &mi ), 0 ) << mi;
    EXPECT_NE( mi.find( "Matroska" ), std::string::npos ) << mi;
    EXPECT_NE( mi.find( "AVC" ), std::string::npos ) << mi;

    std::string probe;
    // With -count_frames ffprobe reads the whole stream, so nb_read_frames counts real frames and
    // not a header field.
    ASSERT_EQ( run_command( "'" + ffprobe_bin() + "' -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,width,height,nb_read_frames,sample_aspect_ratio -of default=nw=1 '" + path + "'", &probe ), 0 );
    EXPECT_NE( probe.find( "codec_name=h264" ), std::string::npos ) << probe;
    EXPECT_NE( probe.find( "width=48" ), std::string::npos ) << probe;
    EXPECT_NE( probe.find( "nb_read_frames=7" ), std::string::npos ) << probe;

    /* Decoded pictures are the ones put in. */
    std::string log;
    EXPECT_EQ( decode_yuv( path, &log ), concat( c.pictures ) ) << log;
}

TEST( MkvOutput, FramesComeBackByteIdentical )
{
    std::string dir = scratch_dir( "mkv_copy" );
    clip c( 32, 32, 6 );
    std::string path = dir + "/out.mkv";
    ASSERT_EQ( write_clip( mkv_output, path, c, true ), 0 );

    /* FFmpeg's stream copy: the same units in order, the parameter sets
     * taken back out of the codec record. */
    std::string h264 = dir + "/copy.h264", msg;
    ASSERT_EQ( run_command( "'" + ffmpeg_bin() + "' -v error -y -i '" + path + "' -c copy -f h264 '" + h264 + "'", &msg ), 0 ) << msg;
    std::vector<uint8_t> stream;
    ASSERT_TRUE( read_file( h264, stream ) );
    std::vector<std::vector<uint8_t>> got = split_annexb( stream ), slices_got, sps_pps_got;
    std::vector<uint8_t> sei_got;
    for( auto &u : got )
    {
        // The low five bits of the first byte are the unit type: 1 and 5 are slices (5 for IDR), 6
        // is SEI, 7 and 8 are the parameter sets. For example 0x65 & 31 = 5.
        int type = u[0] & 31;
        if( type == 1 || type == 5 )
            slices_got.push_back( u );
        else if( type == 7 || type == 8 )
            sps_pps_got.push_back( u );
        else if( type == 6 && sei_got.empty() )
            sei_got = u;
    }
    ASSERT_EQ( slices_got.size(), c.slices.size() );
    for( size_t i = 0; i < c.slices.size(); i++ )
        EXPECT_TRUE( slices_got[i] == c.slices[i].escaped() ) << "picture " << i;
    // A minimum, not an exact count, because FFmpeg may repeat the parameter sets before later IDR
    // pictures. Only the first pair is compared.
    ASSERT_GE( sps_pps_got.size(), 2u );
    EXPECT_EQ( sps_pps_got[0], c.headers[0].escaped() );
    EXPECT_EQ( sps_pps_got[1], c.headers[1].escaped() );
    EXPECT_EQ( sei_got, c.headers[2].escaped() );

    /* mkvextract gives a stream that decodes to the same pictures as the raw output. */
    std::string extracted = dir + "/extracted.h264";
    ASSERT_EQ( run_command( "mkvextract '" + path + "' tracks 0:'" + extracted + "'", &msg ), 0 ) << msg;
    std::string raw = dir + "/raw.264";
    ASSERT_EQ( write_clip( raw_output, raw, c, false ), 0 );
    std::vector<uint8_t> from_mkv = decode_yuv( extracted );
    // Without this, two failed decodes would both be empty and pass as equal.
    EXPECT_FALSE( from_mkv.empty() );
    EXPECT_EQ( from_mkv, decode_yuv( raw ) );
}

TEST( MkvOutput, VariableRateDurationAndClusters )
{
    std::string dir = scratch_dir( "mkv_vfr" );
    clip c( 16, 16, 100, 25 );
    std::string path = dir + "/out.mkv";
    mkv_settings s;
    s.vfr = 1;
    s.tb_num = 1;
    s.tb_den = 1000; /* milliseconds */
    // Frame 98 is at 3920 ms and frame 99 at 3960 + 20 = 3980 ms. The final step of 60 ms is then
    // also the length of the last frame.
    for( int n = 0; n < 100; n++ )
        s.pts.push_back( n * 40 + ( n == 99 ? 20 : 0 ) ); /* the last step is 60 ms */
    ASSERT_EQ( write_clip( mkv_output, path, c, true, s ), 0 );
    std::string info;
    ASSERT_EQ( run_command( "mkvinfo -v '" + path + "'", &info ), 0 ) << info;
    // With variable rate input no fixed frame duration may be announced.
    EXPECT_EQ( info.find( "Default duration" ), std::string::npos ) << info;
    /* (3980 ms + 60 ms) of 50 us units. */
    EXPECT_NE( info.find( "Duration: 00:00:04.040000000" ), std::string::npos ) << info;
    /* A cluster spans at most 32767 units of 50 us: 0 s, 1.64 s, 3.28 s. */
    size_t clusters = 0;
    // The newline in the pattern keeps "+ Cluster timestamp" lines from being counted. Frame 40 at
    // 1600 ms is 32000 units and still fits the first cluster; frame 41 at 1640 ms would be 32800,
    // above 32767, and opens the second. Frame 82 at 3280 ms opens the third in the same way.
    for( size_t p = info.find( "+ Cluster\n" ); p != std::string::npos; p = info.find( "+ Cluster\n", p + 1 ) )
        clusters++;
    EXPECT_EQ( clusters, 3u ) << info;
    EXPECT_NE( info.find( "Cluster timestamp: 00:00:01.640000000" ), std::string::npos ) << info;
    std::string log;
    EXPECT_EQ( decode_yuv( path, &log ), concat( c.pictures ) ) << log;
}

TEST( MkvOutput, PipeOutputIsValidWithoutTheDurationPatch )
{
    std::string dir = scratch_dir( "mkv_pipe" );
    clip c( 16, 16, 5 );
    std::string path = dir + "/piped.mkv";
    fflush( stdout );
    int saved = dup( 1 );
    int fds[2];
    // A pipe can't seek, so the module can't go back to fill in the duration at close.
    ASSERT_EQ( pipe( fds ), 0 );
    std::vector<uint8_t> received;
    // Drains the pipe while the clip is written; a pipe holds a limited amount, and the writer
    // would block once it was full. The loop ends when read returns 0, after the last write end is
    // closed.
    std::thread reader( [&] {
        uint8_t buf[4096];
        ssize_t n;
        while( ( n = read( fds[0], buf, sizeof(buf) ) ) > 0 )
            received.insert( received.end(), buf, buf + n );
        close( fds[0] );
    } );
    dup2( fds[1], 1 );
    // Descriptor 1 is now the sole write end. A second one left open would keep the reader from
    // ever seeing the end.
    close( fds[1] );
    int r = write_clip( mkv_output, "-", c, true );
    fflush( stdout );
    // Replacing descriptor 1 closes the write end and lets the reader finish, so this must come
    // before the join.
    dup2( saved, 1 );
    close( saved );
    // The received bytes may be used only after the join, as the thread appends to them until
    // then.
    reader.join();
    EXPECT_EQ( r, 0 );
    ASSERT_TRUE( write_file( path, received.data(), received.size() ) );
    std::string json;
    ASSERT_EQ( run_command( "mkvmerge -J '" + path + "'", &json ), 0 ) << json;
    EXPECT_NE( json.find( "\"recognized\": true" ), std::string::npos ) << json;
    EXPECT_EQ( decode_yuv( path ), concat( c.pictures ) );
}

TEST( MkvOutput, DisplaySizeFromTheSampleAspect )
{
    // The picture is only ever enlarged: a wide sample stretches the width (720 x 16 / 11 =
    // 1047.3, cut to 1047), a tall one the height (576 x 16 / 11 = 837.8, cut to 837). An aspect
    // of 0:0 is treated as square.
    struct { int w, h, sar_w, sar_h; const char *dims; } cases[] =
    {
        { 720, 576, 16, 11, "1047x576" },
        { 720, 576, 11, 16, "720x837" },
        { 720, 576, 1, 1, "720x576" },
        { 720, 576, 0, 0, "720x576" },
    };
    std::string dir = scratch_dir( "mkv_display" );
    for( auto &k : cases )
    {
        /* The header alone: a parameter set of the right size is enough for mkvmerge. */
        clip c( k.w, k.h, 0 );
        mkv_settings s;
        s.sar_w = k.sar_w;
        s.sar_h = k.sar_h;
        std::string path = dir + "/d.mkv";
        ASSERT_EQ( write_clip( mkv_output, path, c, true, s ), 0 );
        std::string json;
        run_command( "mkvmerge -J '" + path + "'", &json );
        EXPECT_NE( json.find( std::string( "\"display_dimensions\": \"" ) + k.dims + "\"" ), std::string::npos ) << json;
    }
}

TEST( MkvOutput, RefusesHeadersWithoutASize )
{
    std::string dir = scratch_dir( "mkv_nosize" );
    cli_output_opt_t opt {};
    hnd_t h;
    ASSERT_EQ( mkv_output.open_file( (char *)( dir + "/x.mkv" ).c_str(), &h, &opt ), 0 );
    qenc_param_t param = default_param();
    param.i_width = 0;
    param.i_height = 16;
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    // The result isn't checked here; the refusal is required from write_headers.
    mkv_output.set_param( h, &param );
    clip c( 16, 16, 0 );
    nal_array hdr( c.headers, true );
    EXPECT_LT( mkv_output.write_headers( h, hdr.nal ), 0 );
    // Closing must still succeed after the headers were refused.
    EXPECT_EQ( mkv_output.close_file( h, 0, 0 ), 0 );
    // A separate case with a valid size: write_clip expects the headers and all frames to be
    // accepted, so the full device has to surface as -1 from close_file.
    EXPECT_EQ( write_clip( mkv_output, "/dev/full", clip( 16, 16, 3 ), true ), -1 );
}
