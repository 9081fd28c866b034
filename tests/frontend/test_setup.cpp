/*
 * Checks the steps that prepare an encode: choosing the output and input modules, settling the
 * timebase and pulldown, producing timestamps, and reading forced frame types from a qpfile. The
 * tests are mostly tables whose rows start from fresh structures, call one setup function and
 * compare both the results and the text on stderr. Timestamps need an order of calls: the rate and
 * timebase are settled first, cli_ticks_per_frame() or a fixed number gives the frame length,
 * cli_timestamps_init() stores it, and cli_timestamps_next() then runs once per frame in rising
 * order.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "frontend/setup.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;

TEST( OutputChoice, ByMuxerOrExtension )
{
    std::string dir = scratch_dir( "output_choice" );
    // A null error means the open must succeed. An empty string stands for the general message
    // that contains the file name, which is put together in the loop because it differs with the
    // scratch directory.
    struct { std::string name; const char *muxer; bool mkv; const char *error; } cases[] =
    {
        { dir + "/a.264", "auto", false, nullptr },
        { dir + "/a.mkv", "auto", true, nullptr },
        { dir + "/a.MKV", "auto", true, nullptr },
        { dir + "/a.mkv", "raw", false, nullptr },
        { dir + "/a.264", "mkv", true, nullptr },
        { dir + "/noextension", "auto", false, nullptr },
        { dir + "/a.264", "ts", false, "pellix [error]: transport stream muxing must have VBV and NAL HRD parameters enabled\n" },
        { dir + "/a.ts", "auto", false, "pellix [error]: transport stream muxing must have VBV and NAL HRD parameters enabled\n" },
        { dir + "/no/such/a.264", "auto", false, "" },
    };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        // Both flags start at 1 so that a change is visible: choosing Matroska has to clear them,
        // and raw output has to leave them alone.
        param.b_annexb = 1;
        param.b_repeat_headers = 1;
        cli_output_opt_t opt {};
        cli_output_t out {};
        hnd_t h = nullptr;
        stderr_capture cap;
        int r = cli_open_output( c.name.c_str(), c.muxer, &param, &opt, &out, &h );
        std::string err = cap.text();
        if( c.error )
        {
            EXPECT_EQ( r, -1 ) << c.name;
            if( *c.error )
                EXPECT_EQ( err, c.error );
            else
                EXPECT_EQ( err, "pellix [error]: could not open output file `" + c.name + "'\n" );
            // Nothing was opened when the call fails, so there is no handle to close.
            continue;
        }
        ASSERT_EQ( r, 0 ) << c.name << err;
        // Function pointers identify the chosen module, since the output structure is filled by
        // copying the module's functions.
        EXPECT_EQ( out.open_file, c.mkv ? mkv_output.open_file : raw_output.open_file ) << c.name;
        EXPECT_EQ( param.b_annexb, c.mkv ? 0 : 1 ) << c.name;
        EXPECT_EQ( param.b_repeat_headers, c.mkv ? 0 : 1 ) << c.name;
        out.close_file( h, 0, 0 );
    }
}

// An explicit demuxer is the only one tried, while auto goes by the extension and may fall back to
// others. Success is judged by the module name and by the properties it logs.
TEST( InputChoice, ByDemuxerOrExtension )
{
    std::string dir = scratch_dir( "input_choice" );
    std::string y4m = dir + "/clip.y4m", yuv = dir + "/clip_16x16.yuv", other = dir + "/clip_16x16.mov";
    // One 16x16 frame in 4:2:0 takes 256 + 64 + 64 = 384 bytes, which is the length of the payload
    // here and half the length of the raw files below. The aspect 4:2 in the header is logged
    // reduced, as 2:1.
    std::string text = "YUV4MPEG2 W16 H16 F30000:1001 A4:2\nFRAME\n" + std::string( 384, 'x' );
    ASSERT_TRUE( write_file( y4m, text.data(), text.size() ) );
    std::vector<uint8_t> raw( 384 * 2, 7 );
    ASSERT_TRUE( write_file( yuv, raw.data(), raw.size() ) );
    ASSERT_TRUE( write_file( other, raw.data(), raw.size() ) );
    // Raw input takes its size from the 16x16 in the file name, so clip.y4m read as raw fails for
    // want of a resolution. clip.mov and clip.d2v are never written: the first runs through the
    // fallbacks and ends with the "via any method" message, the second stops after one.
    struct { std::string name; const char *demuxer; const char *module; std::string log; } cases[] =
    {
        { y4m, "auto", "y4m", "y4m [info]: 16x16p 2:1 @ 30000/1001 fps (cfr)\n" },
        { y4m, "y4m", "y4m", "y4m [info]: 16x16p 2:1 @ 30000/1001 fps (cfr)\n" },
        { yuv, "auto", "raw", "raw [info]: 16x16p 0:0 @ 25/1 fps (cfr)\n" },
        /* Neither Libav nor Avisynth (no library here) opens it: raw is tried. */
        { other, "auto", "raw", "avs [error]: failed to load avisynth\nraw [info]: 16x16p 0:0 @ 25/1 fps (cfr)\n" },
        { y4m, "raw", nullptr, "raw [error]: raw input requires a resolution.\n"
                               "pellix [error]: could not open input file `" + y4m + "'\n" },
        { yuv, "y4m", nullptr, "pellix [error]: could not open input file `" + yuv + "'\n" },
        { dir + "/clip.mov", "auto", nullptr, "raw [error]: raw input requires a resolution.\n"
                                              "pellix [error]: could not open input file `" + dir + "/clip.mov' via any method!\n" },
        { dir + "/clip.d2v", "auto", nullptr, "pellix [error]: could not open input file `" + dir + "/clip.d2v'\n" },
        { y4m, "avs", nullptr, "avs [error]: failed to load avisynth\n"
                               "pellix [error]: could not open input file `" + y4m + "'\n" },
        { y4m, "lavf", "lavf", "lavf [info]: 16x16p 2:1 @ 30000/1001 fps (cfr)\n" },
    };
    for( auto &c : cases )
    {
        cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
        cli_input_t in {};
        hnd_t h = nullptr;
        cli_video_info_t info {};
        // Raw files carry no frame rate, so this preset of 25/1 is what their log lines show. The
        // y4m header replaces it with 30000/1001.
        info.fps_num = 25;
        info.fps_den = 1;
        const char *module = nullptr;
        stderr_capture cap;
        int r = cli_open_input( (char *)c.name.c_str(), c.demuxer, &opt, &in, &h, &info, &module );
        /* Modules tried before the one that opens the input (or before the
         * failure) may have said why they could not. */
        std::string log = cap.text();
        // Only the end of the log is compared. The length is tested first because the subtraction
        // is unsigned and would wrap to a huge offset if the log were shorter than the expected
        // text.
        EXPECT_TRUE( log.size() >= c.log.size() && !log.compare( log.size() - c.log.size(), c.log.size(), c.log ) )
            << c.name << " " << c.demuxer << ":\n" << log;
        if( !c.module )
        {
            EXPECT_EQ( r, -1 );
            continue;
        }
        ASSERT_EQ( r, 0 );
        EXPECT_STREQ( module, c.module );
        in.close_file( h );
    }
}

// Without a user timebase the result is the inverse of the frame rate and the multiplier is 0.
// With one, the multiplier is the frame length in ticks: at 25 fps and 1/90000 it is 90000 / 25 =
// 3600, and at 24000/1001 fps with 1001/48000 it is 2.
TEST( Timebase, ConstantRateAndUserTimebase )
{
    struct { uint32_t fps_num, fps_den; int vfr; const char *tb; int result; uint32_t num, den; double mult; } cases[] =
    {
        { 25, 1, 0, nullptr, 0, 1, 25, 0 },
        { 30000, 1001, 0, nullptr, 0, 1001, 30000, 0 },
        { 25, 1, 0, "1/90000", 0, 1, 90000, 3600 },
        { 25, 1, 0, "1000", 0, 1, 1000, 40 },             /* one number: the denominator */
        { 24000, 1001, 0, "1001/48000", 0, 1001, 48000, 2 },
        { 25, 1, 0, "abc", -1, 0, 0, 0 },
        { 25, 1, 0, "0/1000", -1, 0, 0, 0 },
        { 25, 1, 0, "1/0", -1, 0, 0, 0 },
        { 25, 1, 0, "1/4294967296", -1, 0, 0, 0 },
        { 0, 1, 0, "1/1000", -1, 0, 0, 0 },               /* no frame rate to convert from */
    };
    for( auto &c : cases )
    {
        cli_video_info_t info {};
        info.fps_num = c.fps_num;
        info.fps_den = c.fps_den;
        info.vfr = c.vfr;
        // Starting from -1 shows that the function really stores 0 when no timebase is given, and
        // does not just leave the variable alone.
        double mult = -1;
        stderr_capture cap;
        EXPECT_EQ( cli_apply_timebase( &info, c.tb, &mult ), c.result ) << ( c.tb ? c.tb : "none" );
        if( c.result )
        {
            // Either message is accepted, so the table does not fix which check rejects a row. The
            // rows that fail all have a timebase string, so c.tb is not null here.
            std::string err = cap.text();
            EXPECT_TRUE( err == std::string( "pellix [error]: invalid argument: timebase = " ) + c.tb + "\n" ||
                         err == "pellix [error]: timebase you specified exceeds H.264 maximum\n" ) << err;
            continue;
        }
        EXPECT_EQ( info.timebase_num, c.num );
        EXPECT_EQ( info.timebase_den, c.den );
        EXPECT_DOUBLE_EQ( mult, c.mult );
        // A user timebase turns the input into variable rate, even though the source's rate is
        // constant.
        EXPECT_EQ( info.vfr, c.tb ? 1 : c.vfr );
    }
}

// Pulldown rescales the timebase and then spreads frames over its ticks in a repeating pattern.
// Mode 2 turns 24000 into 30000, so four frames cover five ticks: 0, 2, 3, 4, then 5, 7, 8, 9.
// Mode 3 goes from 24 to 60 with steps of 2 and 3 in turn, an average of 2.5.
TEST( Pulldown, TimebaseAndPattern )
{
    struct { int pulldown; uint32_t fps_num, fps_den; int result; uint32_t tb_num, tb_den; std::vector<int64_t> pts; std::vector<int> structs; } cases[] =
    {
        { 2, 24000, 1001, 0, 1001, 30000, { 0, 2, 3, 4, 5, 7, 8, 9 }, { 6, 5, 7, 4, 6, 5, 7, 4 } },
        { 6, 24000, 1001, 0, 1001, 25000, {}, {} },   /* 24000 x 25/24 is whole in single precision */
        { 6, 30000, 1001, -1, 0, 0, {}, {} },         /* 31250 x 0.99999 is not */
        { 6, 24, 1, 0, 1, 25, {}, {} },
        { 4, 30, 1, 0, 1, 60, { 0, 2, 4, 6 }, { 8, 8, 8, 8 } },
        { 3, 24, 1, 0, 1, 60, { 0, 2, 5, 7, 10 }, { 8, 9, 8, 9, 8 } },
        { 1, 25, 1, 0, 1, 25, { 0, 1, 2 }, { 4, 4, 4 } },
    };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        param.i_fps_num = c.fps_num;
        param.i_fps_den = c.fps_den;
        param.b_vfr_input = 0;
        stderr_capture cap;
        ASSERT_EQ( cli_setup_pulldown( &param, c.pulldown ), c.result ) << c.pulldown;
        if( c.result )
        {
            EXPECT_EQ( cap.text(), "pellix [error]: unsupported framerate for chosen pulldown\n" );
            continue;
        }
        EXPECT_EQ( param.b_pulldown, 1 );
        EXPECT_EQ( param.b_pic_struct, 1 );
        EXPECT_EQ( param.i_timebase_num, c.tb_num );
        EXPECT_EQ( param.i_timebase_den, c.tb_den );
        cli_timestamps_t ts;
        // The frame length is taken from param after cli_setup_pulldown(), because that call has
        // just replaced the timebase it depends on.
        cli_timestamps_init( &ts, c.pulldown, 0, cli_ticks_per_frame( &param ) );
        // Rows with no pts listed check the timebase alone. The input timestamp passed below is
        // always 0, so the expected values can only come from the pattern.
        for( size_t i = 0; i < c.pts.size(); i++ )
        {
            int pic_struct = 0;
            EXPECT_EQ( cli_timestamps_next( &ts, &param, (int)i, 0, &pic_struct ), c.pts[i] ) << c.pulldown << " frame " << i;
            EXPECT_EQ( pic_struct, c.structs[i] ) << c.pulldown << " frame " << i;
        }
        EXPECT_EQ( ts.warnings, 0 );
    }
    /* Variable-rate input ignores the pattern. */
    qenc_param_t param = default_param();
    param.b_vfr_input = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000;
    EXPECT_EQ( cli_setup_pulldown( &param, 2 ), 0 );
    EXPECT_EQ( param.b_pulldown, 0 );
    EXPECT_EQ( param.i_timebase_den, 1000u );
}

// A timestamp that does not exceed the largest so far is replaced by that largest plus one frame
// length. The repair moves the maximum, so it can affect later input: the second 1 becomes 2, and
// the following 2, correct in itself, is then too small and becomes 3.
TEST( Timestamps, RepairOfNonIncreasingTimestamps )
{
    qenc_param_t param = default_param();
    param.b_vfr_input = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000;
    param.i_fps_num = 1000;
    param.i_fps_den = 1;
    cli_timestamps_t ts;
    cli_timestamps_init( &ts, 0, 0, cli_ticks_per_frame( &param ) );
    EXPECT_EQ( ts.ticks_per_frame, 1 );
    std::vector<int64_t> in = { 0, 1, 1, 2 }, expect = { 0, 1, 2, 3 }, got;
    stderr_capture cap;
    int ps = 0;
    for( size_t i = 0; i < in.size(); i++ )
        got.push_back( cli_timestamps_next( &ts, &param, (int)i, in[i], &ps ) );
    EXPECT_EQ( got, expect );
    EXPECT_EQ( ts.warnings, 2 );
    EXPECT_EQ( ts.largest_pts, 3 );
    EXPECT_EQ( ts.second_largest_pts, 2 );
    EXPECT_EQ( cap.text(), "pellix [warning]: non-strictly-monotonic pts at frame 2 (1 <= 1)\n"
                           "pellix [warning]: non-strictly-monotonic pts at frame 3 (2 <= 2)\n" );
}

// Three repairs are announced one by one. The fourth brings a notice that further ones are
// suppressed, and the summary at the end counts what went unannounced: 4 - 3 = 1 and 6 - 3 = 3.
TEST( Timestamps, WarningsAreCountedAfterThree )
{
    struct { int repairs; const char *summary; } cases[] = { { 3, nullptr }, { 4, "1" }, { 6, "3" } };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        param.b_vfr_input = 1;
        param.i_timebase_num = 1;
        param.i_timebase_den = 90000;
        cli_timestamps_t ts;
        cli_timestamps_init( &ts, 0, 0, 3600 );
        stderr_capture cap;
        int ps = 0;
        // The first timestamp of 100 sets the maximum, and each later 5 lies below it. Every
        // following call is therefore a repair that adds 3600, ending at 100 + 3600 * repairs.
        cli_timestamps_next( &ts, &param, 0, 100, &ps );
        for( int i = 1; i <= c.repairs; i++ )
            cli_timestamps_next( &ts, &param, i, 5, &ps );
        // The summary is written by this call, so the captured text has to be read after it.
        cli_timestamps_finish( &ts );
        std::string err = cap.text();
        size_t announced = 0;
        // The count looks for "non-strictly", which occurs in the individual warnings but not in
        // the suppression notice or the summary, both of which say "nonmonotonic".
        for( size_t p = err.find( "non-strictly" ); p != std::string::npos; p = err.find( "non-strictly", p + 1 ) )
            announced++;
        EXPECT_EQ( announced, 3u ) << c.repairs;
        EXPECT_EQ( err.find( "too many nonmonotonic pts warnings, suppressing further ones\n" ) != std::string::npos, c.repairs > 3 );
        if( c.summary )
            EXPECT_NE( err.find( std::string( "pellix [warning]: " ) + c.summary + " suppressed nonmonotonic pts warnings\n" ), std::string::npos ) << err;
        else
            EXPECT_EQ( err.find( "suppressed nonmonotonic" ), std::string::npos );
        EXPECT_EQ( ts.largest_pts, 100 + 3600 * c.repairs );
    }
}

// At constant rate the timestamp comes from the frame index and the multiplier, not from the input
// value. Frame 1 gives 1.5 + 0.5 = 2 and frame 3 gives 4.5 + 0.5 = 5, so halves round up.
TEST( Timestamps, TimebaseMultiplierRounds )
{
    qenc_param_t param = default_param();
    param.b_vfr_input = 0;
    cli_timestamps_t ts;
    cli_timestamps_init( &ts, 0, 1.5, 1 );
    int ps = 0;
    std::vector<int64_t> got;
    for( int i = 0; i < 4; i++ )
        got.push_back( cli_timestamps_next( &ts, &param, i, 0, &ps ) );
    EXPECT_EQ( got, ( std::vector<int64_t>{ 0, 2, 3, 5 } ) ); /* i x 1.5 + 0.5, truncated */
}

// The ticks are timebase_den * fps_den / (timebase_num * fps_num), in whole numbers: 90000 * 1001
// / 30000 = 3003. At 25 fps with a timebase of one second the quotient is 0, which variable rate
// raises to 1 and constant rate refuses.
TEST( TicksPerFrame, RefusesZeroRates )
{
    struct { uint32_t fps_num, fps_den, tb_num, tb_den; int vfr; int64_t ticks; } cases[] =
    {
        { 25, 1, 1, 25, 0, 1 }, { 25, 1, 1, 90000, 0, 3600 }, { 30000, 1001, 1, 90000, 0, 3003 },
        { 25, 1, 1, 1, 1, 1 },      /* below one tick becomes one */
        { 25, 1, 1, 1, 0, -1 },     /* constant rate with no whole tick */
        { 0, 1, 1, 25, 0, -1 }, { 25, 1, 0, 25, 0, -1 }, { 25, 0, 1, 25, 0, -1 },
    };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        param.i_fps_num = c.fps_num;
        param.i_fps_den = c.fps_den;
        param.i_timebase_num = c.tb_num;
        param.i_timebase_den = c.tb_den;
        param.b_vfr_input = c.vfr;
        stderr_capture cap;
        EXPECT_EQ( cli_ticks_per_frame( &param ), c.ticks ) << c.fps_num << "/" << c.fps_den << " " << c.tb_num << "/" << c.tb_den;
        // A message must appear exactly when the result is -1. The raised value of 1 counts as
        // success and stays silent.
        EXPECT_EQ( cap.text().empty(), c.ticks > 0 );
    }
}

// A line applies to the frame it names, and frames without a line stay on automatic. Frame 1 has
// none, yet frame 2 still gets its P, so looking ahead must not use up a line meant for later.
TEST( Qpfile, LinesForceTypeAndQp )
{
    std::string dir = scratch_dir( "qpfile" );
    std::string text = "0 I 20\n2 P\n3 b 30\n5 B -1\n7 K\n";
    std::string path = dir + "/q.txt";
    ASSERT_TRUE( write_file( path, text.data(), text.size() ) );
    FILE *f = fopen( path.c_str(), "rb" );
    ASSERT_NE( f, nullptr );
    // The QP is stored plus one, with 0 meaning that none is forced: 20 becomes 21, while -1 and a
    // missing number both become 0. Case matters for B, where b gives a plain B-frame and B a
    // reference one.
    struct { int type, qpplus1; } expect[] =
    {
        { QENC_TYPE_IDR, 21 }, { QENC_TYPE_AUTO, 0 }, { QENC_TYPE_P, 0 }, { QENC_TYPE_B, 31 },
        { QENC_TYPE_AUTO, 0 }, { QENC_TYPE_BREF, 0 }, { QENC_TYPE_AUTO, 0 }, { QENC_TYPE_KEYFRAME, 0 },
        { QENC_TYPE_AUTO, 0 },
    };
    for( int i = 0; i < 9; i++ )
    {
        qenc_picture_t pic;
        qenc_picture_init( &pic );
        cli_read_qpfile( &f, &pic, i );
        // The handle stays open even at frame 8, after the last line. Running out of lines is not
        // an error, and closing is left to the caller.
        ASSERT_NE( f, nullptr ) << i;
        EXPECT_EQ( pic.i_type, expect[i].type ) << "frame " << i;
        EXPECT_EQ( pic.i_qpplus1, expect[i].qpplus1 ) << "frame " << i;
    }
    fclose( f );
}

// A bad line is reported when its frame is reached, not when the file is opened. The reader then
// sets the caller's handle to null, which ends the loop and leaves the picture on automatic.
TEST( Qpfile, BadLinesCloseTheFile )
{
    std::string dir = scratch_dir( "qpfile_bad" );
    // The rows cover a QP above the range, an unknown type letter, a QP below -1, a line without a
    // frame number, and a number without a type. The line without a number fails at once, at frame
    // 0.
    struct { std::string text; int frame; } cases[] =
    {
        { "10 P 70\n", 10 }, { "10 X\n", 10 }, { "10 P -2\n", 10 }, { "junk\n", 0 }, { "4\n", 4 },
    };
    for( auto &c : cases )
    {
        std::string path = dir + "/q.txt";
        ASSERT_TRUE( write_file( path, c.text.data(), c.text.size() ) );
        FILE *f = fopen( path.c_str(), "rb" );
        stderr_capture cap;
        for( int i = 0; i <= c.frame && f; i++ )
        {
            qenc_picture_t pic;
            qenc_picture_init( &pic );
            cli_read_qpfile( &f, &pic, i );
            if( !f )
            {
                EXPECT_EQ( i, c.frame ) << c.text;
                EXPECT_EQ( pic.i_type, QENC_TYPE_AUTO );
                EXPECT_EQ( pic.i_qpplus1, 0 );
            }
        }
        EXPECT_EQ( f, nullptr ) << c.text;
        EXPECT_EQ( cap.text(), "pellix [error]: can't parse qpfile for frame " + std::to_string( c.frame ) + "\n" ) << c.text;
        // If the reader wrongly accepted the line, the handle is still open and belongs to the
        // test.
        if( f )
            fclose( f );
    }
}
