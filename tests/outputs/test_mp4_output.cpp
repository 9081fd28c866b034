/*
 * Writes clips through mp4_output, checks the files with mediainfo, ffprobe and FFmpeg, and looks
 * at some boxes byte by byte. write_mp4 drives the module from opening to closing and sums the run
 * up in one status, while the tests supply time bases, delays and aspect ratios along with the
 * values they should lead to. The last test leaves write_mp4 aside and calls cli_open_output, to
 * see which output module is picked and how the stream parameters are changed to suit it.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/output.h"
#include "frontend/setup.h"
#include "tests/frontend/fe_support.h"
#include "tests/outputs/out_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace out_test;
using namespace pellix_test;

namespace {

struct mp4_settings
{
    uint32_t tb_num = 1, tb_den = 25;
    int bframes = 0, b_pyramid = 0;
    int dts_compress = 0;
    int sar_w = 0, sar_h = 0;
    int64_t dts_shift = 0;      /* dts = pts - dts_shift */
    std::vector<int64_t> pts;   /* empty: 0, 1, 2, ... */
};

// Returns 0 on success, -1 when a frame write or the close fails, and -2 when the file can't be
// opened at all, in which case nothing else is called. err, if given, receives the stderr text in
// each of these cases.
int write_mp4( const std::string &path, const clip &c, const mp4_settings &s = {}, std::string *err = nullptr )
{
    stderr_capture cap;
    cli_output_opt_t opt {};
    opt.use_dts_compress = s.dts_compress;
    hnd_t h;
    if( mp4_output.open_file( (char *)path.c_str(), &h, &opt ) )
    {
        if( err )
            *err = cap.text();
        return -2;
    }
    qenc_param_t param = default_param();
    param.i_width = c.w;
    param.i_height = c.h;
    // The frame rate is the inverse of the time base, so one tick is one picture: 1001/30000 gives
    // 30000/1001 fps.
    param.i_fps_num = s.tb_den;
    param.i_fps_den = s.tb_num;
    param.i_timebase_num = s.tb_num;
    param.i_timebase_den = s.tb_den;
    param.i_bframes = s.bframes;
    param.i_b_pyramid = s.b_pyramid;
    param.vui.i_sar_width = s.sar_w;
    param.vui.i_sar_height = s.sar_h;
    EXPECT_EQ( mp4_output.set_param( h, &param ), 0 );
    nal_array hdr( c.headers, true );
    // The size returned here leaves out the 4-byte length in front of each of the three units,
    // whereas the FLV module's result includes it.
    EXPECT_EQ( mp4_output.write_headers( h, hdr.nal ), hdr.nal[0].i_payload - 4 + hdr.nal[1].i_payload - 4 + hdr.nal[2].i_payload );
    int64_t largest = -1, second = -1;
    int ret = 0;
    for( int n = 0; n < c.frames; n++ )
    {
        std::vector<uint8_t> payload = length_prefixed( { c.slices[n] } );
        qenc_picture_t pic;
        qenc_picture_init( &pic );
        pic.i_pts = n < (int)s.pts.size() ? s.pts[n] : n;
        // DTS counts from the picture index, not from pts. With pts starting at 1 and a shift of
        // 1, the first picture has pts 1 and DTS -1, two ticks apart.
        pic.i_dts = n - s.dts_shift;
        pic.b_keyframe = c.idr( n );
        pic.i_type = c.idr( n ) ? QENC_TYPE_IDR : QENC_TYPE_I;
        int w = mp4_output.write_frame( h, payload.data(), (int)payload.size(), &pic, c.slices[n].ref_idc );
        // A short write is remembered but doesn't stop the loop, so the file is still closed and
        // the failure shows in the return value.
        if( w != (int)payload.size() )
            ret = -1;
        // Keeps the two largest timestamps in whatever order they come. For 0, 4, 2 the pair
        // (largest, second) goes (0, -1), (4, 0), (4, 2).
        if( pic.i_pts > largest )
        {
            second = largest;
            largest = pic.i_pts;
        }
        else if( pic.i_pts > second )
            second = pic.i_pts;
    }
    if( mp4_output.close_file( h, largest, second ) )
        ret = -1;
    if( err )
        *err = cap.text();
    return ret;
}

std::string probe( const std::string &path, const std::string &args )
{
    std::string out;
    run_command( quoted( ffprobe_bin() ) + " -v error " + args + " '" + path + "'", &out );
    return out;
}

} // namespace

TEST( Mp4Output, ToolsReadTheFileAndUnitsComeBack )
{
    std::string dir = scratch_dir( "mp4_basic" );
    clip c( 48, 32, 30, 10 );
    std::string path = dir + "/out.mp4";
    std::string err;
    ASSERT_EQ( write_mp4( path, c, {}, &err ), 0 ) << err;
    EXPECT_EQ( err, "" );

    std::string mi;
    ASSERT_EQ( run_command( "mediainfo '" + path + "'", &mi ), 0 ) << mi;
    EXPECT_NE( mi.find( "MPEG-4" ), std::string::npos ) << mi;
    EXPECT_NE( mi.find( "avc1" ), std::string::npos ) << mi;
    EXPECT_NE( mi.find( "AVC" ), std::string::npos ) << mi;
    // The run of spaces is the column padding of mediainfo's text report and has to match exactly.
    EXPECT_NE( mi.find( "Width                                    : 48 pixels" ), std::string::npos ) << mi;
    EXPECT_NE( mi.find( "Frame rate                               : 25.000 FPS" ), std::string::npos ) << mi;
    // 30 pictures at 25 fps last 1.2 s.
    EXPECT_NE( mi.find( "Duration                                 : 1 s 200 ms" ), std::string::npos ) << mi;

    std::string s = probe( path, "-show_entries stream=time_base,nb_frames,width,height,duration_ts,codec_name -of default=nw=1" );
    EXPECT_NE( s.find( "time_base=1/25" ), std::string::npos ) << s;
    EXPECT_NE( s.find( "nb_frames=30" ), std::string::npos ) << s;
    EXPECT_NE( s.find( "duration_ts=30" ), std::string::npos ) << s;
    /* DTS 0, 1, 2 ... with composition offset 0. */
    std::vector<std::string> pkts = probe_packets( path, "pts,dts" ), want;
    for( int n = 0; n < c.frames; n++ )
        want.push_back( std::to_string( n ) + "," + std::to_string( n ) );
    EXPECT_EQ( pkts, want );
    /* No edit list without a first composition offset; the sync samples
     * are the IDR pictures 1, 11 and 21. */
    std::vector<uint8_t> file;
    ASSERT_TRUE( read_file( path, file ) );
    std::string bytes( file.begin(), file.end() );
    EXPECT_EQ( bytes.find( "elst" ), std::string::npos );
    size_t stss = bytes.find( "stss" );
    ASSERT_NE( stss, std::string::npos );
    // After the four type bytes come five big-endian words: version and flags 0, the count 3, then
    // the sample numbers. MP4 counts samples from 1, so the IDR pictures 0, 10 and 20 appear as 1,
    // 11 and 21.
    EXPECT_EQ( std::vector<uint8_t>( file.begin() + stss + 4, file.begin() + stss + 24 ),
               ( std::vector<uint8_t>{ 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0, 21 } ) );

    /* Bitrate box: the largest sample, the first one-second window's bits
     * (samples 0 to 26, the one that passes the window included), and the
     * average over the 1.2 s. */
    std::vector<uint32_t> sizes;
    // The SEI is stored in the first sample, so its length-prefixed size is added to sample 0
    // only.
    for( int n = 0; n < c.frames; n++ )
        sizes.push_back( (uint32_t)length_prefixed( { c.slices[n] } ).size() + ( n ? 0 : (uint32_t)length_prefixed( { c.headers[2] } ).size() ) );
    uint64_t total = 0, window = 0;
    for( int n = 0; n < c.frames; n++ )
    {
        total += sizes[n];
        if( n <= 26 )
            window += sizes[n];
    }
    size_t btrt = bytes.find( "btrt" );
    ASSERT_NE( btrt, std::string::npos );
    // The cast matters for the top byte: a uint8_t is promoted to int, and shifting a value of 128
    // or more by 24 would run into the sign bit.
    auto be32 = [&]( size_t p ) { return (uint32_t)file[p] << 24 | file[p+1] << 16 | file[p+2] << 8 | file[p+3]; };
    // The three words after the type are the buffer size, the maximum bitrate and the average
    // bitrate.
    EXPECT_EQ( be32( btrt + 4 ), *std::max_element( sizes.begin(), sizes.end() ) );
    EXPECT_EQ( be32( btrt + 8 ), window * 8 );
    // The average is cut to whole bytes per second before it is turned into bits. A total of
    // 100000 bytes would give 83333 x 8 = 666664, not 666666, so the order of the two steps
    // counts.
    EXPECT_EQ( be32( btrt + 12 ), (uint32_t)( total / 1.2 ) * 8 );

    /* Stream copy: parameter sets from the configuration, the SEI in the first sample, the slices unchanged; then the decode. */
    expect_copy_and_decode( path, c );
}

// Compression multiplies the timescale by dts_shift + 1 to make room for whole-number DTS values
// in between. With a shift of 2, 25 becomes 75 and pts 2 becomes 6; the DTS inputs -2, -1, 0, 1, 2
// come out as 0, 1, 2, 3, 6, the first three packed one unit apart and the rest simply tripled.
// Without compression the scale stays, and both times move up until the first DTS is 0.
TEST( Mp4Output, TimescaleTimestampsAndEditList )
{
    std::string dir = scratch_dir( "mp4_times" );
    struct
    {
        const char *name;
        mp4_settings s;
        const char *time_base;
        std::vector<std::string> raw;   /* pts,dts as stored */
        // Equals the first picture's pts as stored, which is its composition offset because the
        // first DTS is 0. The edit list skips that much, so playback starts at 0.
        int64_t edit_media_time;        /* -1: no edit list */
    } cases[] =
    {
        /* One B-frame, compressed DTS: timescale 50, the second DTS halfway. */
        { "compress1", [] { mp4_settings s; s.bframes = 1; s.dts_compress = 1; s.dts_shift = 1; s.pts = { 1, 2, 3, 4, 5 }; return s; }(),
          "1/50", { "2,0", "4,1", "6,2", "8,4", "10,6" }, 2 },
        /* Pyramid, compressed: timescale 75. */
        { "compress2", [] { mp4_settings s; s.bframes = 3; s.b_pyramid = 2; s.dts_compress = 1; s.dts_shift = 2; s.pts = { 2, 3, 4, 5, 6 }; return s; }(),
          "1/75", { "6,0", "9,1", "12,2", "15,3", "18,6" }, 6 },
        /* B-frames without compression: shifted so that the first DTS is 0. */
        { "shifted", [] { mp4_settings s; s.bframes = 1; s.dts_shift = 1; return s; }(),
          "1/25", { "1,0", "2,1", "3,2", "4,3", "5,4" }, 1 },
        { "ntsc", [] { mp4_settings s; s.tb_num = 1001; s.tb_den = 30000; return s; }(),
          "1/30000", { "0,0", "1001,1001", "2002,2002", "3003,3003", "4004,4004" }, -1 },
    };
    clip c( 16, 16, 5 );
    for( auto &k : cases )
    {
        std::string path = dir + "/" + k.name + ".mp4", err;
        ASSERT_EQ( write_mp4( path, c, k.s, &err ), 0 ) << k.name << err;
        std::string s = probe( path, "-show_entries stream=time_base -of default=nw=1" );
        EXPECT_NE( s.find( std::string( "time_base=" ) + k.time_base ), std::string::npos ) << k.name << s;
        std::string raw;
        // Without -ignore_editlist 1, ffprobe would apply the edit list and report shifted times
        // instead of the stored ones.
        run_command( quoted( ffprobe_bin() ) + " -v error -ignore_editlist 1 -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 '" + path + "'", &raw );
        std::string want;
        for( auto &l : k.raw )
            want += l + "\n";
        EXPECT_EQ( raw, want ) << k.name;
        /* With the edit list applied, presentation starts at 0. */
        std::vector<std::string> pts = probe_packets( path, "pts" );
        ASSERT_FALSE( pts.empty() );
        EXPECT_EQ( pts[0], "0" ) << k.name;
        std::vector<uint8_t> file;
        read_file( path, file );
        size_t e = std::string( file.begin(), file.end() ).find( "elst" );
        if( k.edit_media_time < 0 )
            EXPECT_EQ( e, std::string::npos ) << k.name;
        else
        {
            ASSERT_NE( e, std::string::npos ) << k.name;
            /* Version 1: flags, count, 64-bit duration, 64-bit media time. */
            int64_t mt = 0;
            // The media time starts 20 bytes after the start of the type: 4 for the type, 4 for
            // version and flags, 4 for the count and 8 for the duration. It is read big-endian.
            for( int i = 0; i < 8; i++ )
                mt = mt << 8 | file[e + 4 + 4 + 4 + 8 + i];
            EXPECT_EQ( mt, k.edit_media_time ) << k.name;
        }
        EXPECT_EQ( decode_yuv( path ), c.yuv() ) << k.name;
    }
}

TEST( Mp4Output, DisplaySizeFromTheSampleAspect )
{
    std::string dir = scratch_dir( "mp4_sar" );
    // The display ratio is w x sar_w to h x sar_h. For 16:11 that is 11520 to 6336, or 20:11; for
    // 8:9 it is 640 to 576, or 10:9.
    struct { int w, h, sar_w, sar_h; const char *sar, *dar; } cases[] =
    {
        { 720, 576, 64, 45, "64:45", "16:9" },
        { 720, 576, 16, 11, "16:11", "20:11" },
        { 720, 576, 8, 9, "8:9", "10:9" },
    };
    for( auto &k : cases )
    {
        clip c( k.w, k.h, 1 );
        mp4_settings s;
        s.sar_w = k.sar_w;
        s.sar_h = k.sar_h;
        std::string path = dir + "/sar.mp4";
        ASSERT_EQ( write_mp4( path, c, s ), 0 );
        std::string p = probe( path, "-show_entries stream=sample_aspect_ratio,display_aspect_ratio -of default=nw=1" );
        EXPECT_NE( p.find( std::string( "sample_aspect_ratio=" ) + k.sar ), std::string::npos ) << p;
        EXPECT_NE( p.find( std::string( "display_aspect_ratio=" ) + k.dar ), std::string::npos ) << p;
    }
    /* The track's display width: 720 x 64 / 45. */
    clip c( 720, 576, 1 );
    mp4_settings s;
    s.sar_w = 64;
    s.sar_h = 45;
    std::string path = dir + "/sar.mp4";
    ASSERT_EQ( write_mp4( path, c, s ), 0 );
    std::string mi;
    run_command( "mediainfo '" + path + "'", &mi );
    EXPECT_NE( mi.find( "Display aspect ratio                     : 16:9" ), std::string::npos ) << mi;
}

TEST( Mp4Output, NamesAndFailures )
{
    std::string dir = scratch_dir( "mp4_names" );
    /* "-" is a file of that name. */
    char cwd[4096];
    // The relative name "-" has to land in the scratch directory, so the working directory is
    // changed for the one write. It is restored before r is checked, so that a failed write
    // doesn't leave later tests in the wrong place.
    ASSERT_TRUE( getcwd( cwd, sizeof(cwd) ) );
    ASSERT_EQ( chdir( dir.c_str() ), 0 );
    int r = write_mp4( "-", clip( 16, 16, 2 ) );
    ASSERT_EQ( chdir( cwd ), 0 );
    EXPECT_EQ( r, 0 );
    // A second clip with the same arguments has the same pictures as long as test_seed() keeps its
    // value during the run.
    EXPECT_EQ( decode_yuv( dir + "/-" ), clip( 16, 16, 2 ).yuv() );

    std::string err;
    // -2 shows that the refusal comes from open_file, before any parameters, headers or frames are
    // passed.
    EXPECT_EQ( write_mp4( "/dev/null", clip( 16, 16, 2 ), {}, &err ), -2 );
    EXPECT_EQ( err, "mp4 [error]: MP4 output is incompatible with non-regular file `/dev/null'\n" );
    EXPECT_EQ( write_mp4( dir + "/no/such/x.mp4", clip( 16, 16, 2 ) ), -2 );
}

TEST( ContainerChoice, ModulesAndStreamFlags )
{
    std::string dir = scratch_dir( "container_choice" );
    // With "auto" the file extension decides, in either case of letters; a named muxer wins over
    // the extension, so a.264 with "FLV" gives FLV. For MP4, nal_hrd 2 is lowered to 1 with a
    // warning, 4 draws the same warning but is kept, and 1 and 3 pass silently. TS leaves 2 as it
    // is.
    struct { std::string name; const char *muxer; int nal_hrd, vbv; const cli_output_t *module; int annexb, repeat, aud, hrd_after; const char *err; } cases[] =
    {
        { dir + "/a.mp4", "auto", 0, 0, &mp4_output, 0, 0, 0, 0, "" },
        { dir + "/a.MP4", "auto", 1, 0, &mp4_output, 0, 0, 0, 1, "" },
        { dir + "/a.mp4", "auto", 2, 0, &mp4_output, 0, 0, 0, 1, "pellix [warning]: cbr nal-hrd is not compatible with mp4\n" },
        { dir + "/a.mp4", "auto", 4, 0, &mp4_output, 0, 0, 0, 4, "pellix [warning]: cbr nal-hrd is not compatible with mp4\n" },
        { dir + "/a.264", "mp4", 3, 0, &mp4_output, 0, 0, 0, 3, "" },
        { dir + "/a.flv", "auto", 0, 0, &flv_output, 0, 0, 0, 0, "" },
        { dir + "/a.264", "FLV", 0, 0, &flv_output, 0, 0, 0, 0, "" },
        { dir + "/a.ts", "auto", 1, 1000, &ts_output, 1, 1, 1, 1, "" },
        { dir + "/a.264", "ts", 2, 1000, &ts_output, 1, 1, 1, 2, "" },
    };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        // The starting values are chosen to make changes visible: MP4 and FLV must clear b_annexb
        // and b_repeat_headers, and TS must set b_aud.
        param.b_annexb = 1;
        param.b_repeat_headers = 1;
        param.b_aud = 0;
        param.i_nal_hrd = c.nal_hrd;
        param.rc.i_vbv_bufsize = c.vbv;
        cli_output_opt_t opt {};
        cli_output_t out {};
        hnd_t h = nullptr;
        // A new capture for each case keeps the warnings of one from being counted in the next.
        stderr_capture cap;
        ASSERT_EQ( cli_open_output( c.name.c_str(), c.muxer, &param, &opt, &out, &h ), 0 ) << c.name;
        EXPECT_EQ( cap.text(), c.err ) << c.name;
        // cli_open_output fills in out, and its open_file pointer tells which module was chosen.
        EXPECT_EQ( out.open_file, c.module->open_file ) << c.name;
        EXPECT_EQ( param.b_annexb, c.annexb ) << c.name;
        EXPECT_EQ( param.b_repeat_headers, c.repeat ) << c.name;
        EXPECT_EQ( param.b_aud, c.aud ) << c.name;
        EXPECT_EQ( param.i_nal_hrd, c.hrd_after ) << c.name;
        // No headers or frames are written by this loop, so close_file has to cope with an output
        // that was merely opened.
        out.close_file( h, 0, 0 );
    }
}
