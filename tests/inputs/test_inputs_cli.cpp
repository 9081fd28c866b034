/* pellix end to end with the Libav, read-ahead and Avisynth inputs and with
 * closed captions: the coded stream decodes exactly to --dump-yuv, and the
 * caption SEI reads back through FFmpeg. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

// Selects how DecodesToTheDump prepares the input and what it puts before and after the pellix
// command.
enum source_t
{
    LAVF_FILE,      /* the clip converted by ffmpeg into `ext` with `codec` */
    LAVF_STDIN,     /* raw pictures through Libav's rawvideo demuxer on "-" */
    THREAD_Y4M,     /* --thread-input over a YUV4MPEG2 file */
    // Goes through the same pipe as LAVF_STDIN. The options in the row make the difference:
    // --thread-input here, --demuxer lavf there.
    THREAD_RAW_STDIN,
    AVS_SCRIPT,     /* the stand-in Avisynth library, by PELLIX_AVISYNTH_LIBRARY */
    AVS_LIBRARY_PATH, /* the stand-in found as libavisynth.so on LD_LIBRARY_PATH */
};

// One encode and what must come out of it. codec and ext serve LAVF_FILE only and are null in the
// other rows; width and height are the size used to compare the decoded stream with the dump.
struct input_case_t
{
    const char *name;
    source_t source;
    const char *clip;       /* LAVF_FILE: shared clip; AVS: the script text */
    const char *codec;
    const char *ext;
    // Placed before the output options, so that the input name can be added at the very end of the
    // command.
    const char *args;
    int width, height;
    // The count expected both in pellix's summary and in the decoded stream. For converted and
    // generated input it is also the number of pictures written.
    int frames;
};

// Rows fed from make_frames or make_y4m have to stay at 64x48, because the test generates that
// size whatever the row says. avs_frames_cap offers 30 pictures and expects 6, so --frames must
// end the run early even with read-ahead on.
const input_case_t input_cases[] =
{
    { "lavf_ffv1_mkv",      LAVF_FILE, "bus_qcif_15fps_75f.y4m", "ffv1",     "mkv", "--keyint 5", 176, 144, 15 },
    { "lavf_rawvideo_nut",  LAVF_FILE, "bus_qcif_15fps_75f.y4m", "rawvideo", "nut", "",           176, 144, 15 },
    { "lavf_rawvideo_avi",  LAVF_FILE, "foreman_cif_60f.y4m",    "rawvideo", "avi", "--keyint 4", 352, 288, 8 },
    { "lavf_ffv1_avi_demuxer", LAVF_FILE, "foreman_cif_60f.y4m", "ffv1",     "avi", "--demuxer lavf", 352, 288, 8 },
    { "lavf_stdin",         LAVF_STDIN, nullptr, nullptr, nullptr, "--demuxer lavf --input-fmt rawvideo --input-res 64x48", 64, 48, 9 },
    { "thread_y4m",         THREAD_Y4M, nullptr, nullptr, nullptr, "--thread-input --keyint 4", 64, 48, 12 },
    { "thread_raw_stdin",   THREAD_RAW_STDIN, nullptr, nullptr, nullptr, "--thread-input --input-res 64x48", 64, 48, 9 },
    { "avs_yv12",           AVS_SCRIPT, "type=YV12\nwidth=64\nheight=48\nframes=7\n", nullptr, nullptr, "--keyint 3", 64, 48, 7 },
    { "avs_yv12_thread",    AVS_SCRIPT, "type=YV12\nwidth=64\nheight=48\nframes=7\n", nullptr, nullptr, "--thread-input", 64, 48, 7 },
    { "avs_yv24",           AVS_SCRIPT, "type=YV24\nwidth=48\nheight=32\nframes=5\n", nullptr, nullptr, "", 48, 32, 5 },
    { "avs_yuy2",           AVS_SCRIPT, "type=YUY2\nwidth=48\nheight=32\nframes=5\n", nullptr, nullptr, "--thread-input", 48, 32, 5 },
    { "avs_bgr32",          AVS_SCRIPT, "type=BGR32\nwidth=48\nheight=32\nframes=4\n", nullptr, nullptr, "", 48, 32, 4 },
    { "avs_frames_cap",     AVS_SCRIPT, "type=YV12\nwidth=64\nheight=48\nframes=30\n", nullptr, nullptr, "--frames 6 --thread-input", 64, 48, 6 },
    { "avs_library_path",   AVS_LIBRARY_PATH, "type=YV12\nwidth=64\nheight=48\nframes=4\n", nullptr, nullptr, "", 64, 48, 4 },
};

// GoogleTest finds this function by the argument's type and prints the parameter with it. Without
// it a failure would list the raw bytes of the struct.
void PrintTo( const input_case_t &c, std::ostream *os )
{
    *os << c.name;
}

// LD_LIBRARY_PATH gets this directory as it is; PELLIX_AVISYNTH_LIBRARY gets it with the library's
// file name added.
std::string fake_avs_dir()
{
    return binary_dir() + "/fake-avisynth";
}

// Carries nothing but the parameter. Its tests are registered under Cli/CliInputs, so the plain
// TEST cases named CliInputs below form a separate suite.
class CliInputs : public ::testing::TestWithParam<input_case_t> {};

TEST_P( CliInputs, DecodesToTheDump )
{
    const input_case_t &c = GetParam();
    std::string dir = scratch_dir( std::string( "cli_inputs_" ) + c.name );
    // The space at the end lets the cases below add the input name directly. The file names are
    // relative to dir, which is handed to run_shell with the command.
    std::string cmd = quote( pellix_bin() ) + " " + base_opts + " " + c.args + " --dump-yuv recon.yuv -o out.264 ";
    switch( c.source )
    {
        case LAVF_FILE:
        {
            std::string file = std::string( "clip." ) + c.ext;
            // -frames:v cuts the clip to the row's count, which the checks further down expect
            // from pellix. ffmpeg gets full paths here, while pellix gets the bare file name.
            ASSERT_EQ( run_command( ffmpeg_bin() + " -y -v error -i " + quote( media_path( c.clip ) ) + " -frames:v " +
                                    std::to_string( c.frames ) + " -c:v " + c.codec + " " + quote( dir + "/" + file ) ), 0 );
            cmd += file;
            break;
        }
        case LAVF_STDIN:
        case THREAD_RAW_STDIN:
            ASSERT_TRUE( write_bytes( dir + "/in.yuv", make_frames( 64, 48, c.frames ) ) );
            // The status of a shell pipe is that of its last command, so r.status below is
            // pellix's and not cat's.
            cmd = "cat in.yuv | " + cmd + "-";
            break;
        case THREAD_Y4M:
            ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, c.frames ) ) );
            cmd += "in.y4m";
            break;
        case AVS_SCRIPT:
        case AVS_LIBRARY_PATH:
        {
            std::string script = c.clip;
            ASSERT_TRUE( write_file( dir + "/clip.avs", script.data(), script.size() ) );
            // The first variable names the library file itself, the second a directory in which
            // libavisynth.so is looked up. Written in front of the command, either one holds for
            // this run alone.
            if( c.source == AVS_SCRIPT )
                cmd = "PELLIX_AVISYNTH_LIBRARY=" + quote( fake_avs_dir() + "/libavisynth.so" ) + " " + cmd + "clip.avs";
            else
                cmd = "LD_LIBRARY_PATH=" + quote( fake_avs_dir() ) + " " + cmd + "clip.avs";
            break;
        }
    }
    run_result_t r = run_shell( dir, cmd );
    ASSERT_EQ( r.status, 0 ) << r.out;
    // A sanitizer report can appear in the output while the exit status stays 0, so the text is
    // searched as well.
    EXPECT_EQ( r.out.find( "Sanitizer" ), std::string::npos ) << r.out;
    int frames = 0;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) ) << r.out;
    EXPECT_EQ( frames, c.frames );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", c.width, c.height );
    EXPECT_TRUE( res.ok ) << res.message;
    // The count is checked a second time on the decoded side, so pictures that pellix counted but
    // did not get into the file would show.
    EXPECT_EQ( res.frames, c.frames );
}

// The row names become part of the test names, so GoogleTest needs them unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P( Cli, CliInputs, ::testing::ValuesIn( input_cases ),
                          []( const ::testing::TestParamInfo<input_case_t> &i ) { return std::string( i.param.name ); } );

/* Reading ahead changes nothing in the stream; Libav and YUV4MPEG2 input
 * of the same pictures give the same stream. */
TEST( CliInputs, ReadAheadAndLibavGiveTheSameStream )
{
    std::string dir = scratch_dir( "cli_inputs_same" );
    ASSERT_EQ( run_command( ffmpeg_bin() + " -y -v error -i " + quote( media_path( "bus_qcif_15fps_75f.y4m" ) ) +
                            " -frames:v 12 " + quote( dir + "/src.y4m" ) ), 0 );
    // ffv1 is lossless and the Matroska file is made from src.y4m, not from the clip again, so
    // both inputs hold the same 12 pictures.
    ASSERT_EQ( run_command( ffmpeg_bin() + " -y -v error -i " + quote( dir + "/src.y4m" ) + " -c:v ffv1 " + quote( dir + "/src.mkv" ) ), 0 );
    std::string base = std::string( base_opts ) + " --keyint 6 ";
    ASSERT_EQ( run_pellix( dir, base + "-o plain.264 src.y4m" ).status, 0 );
    ASSERT_EQ( run_pellix( dir, base + "--thread-input -o thread.264 src.y4m" ).status, 0 );
    ASSERT_EQ( run_pellix( dir, base + "-o lavf.264 src.mkv" ).status, 0 );
    std::vector<uint8_t> plain, thread, lavf;
    ASSERT_TRUE( read_file( dir + "/plain.264", plain ) );
    ASSERT_TRUE( read_file( dir + "/thread.264", thread ) );
    ASSERT_TRUE( read_file( dir + "/lavf.264", lavf ) );
    // Two empty files would also compare equal, so that case is ruled out first.
    EXPECT_FALSE( plain.empty() );
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the bytes of both streams.
    EXPECT_TRUE( plain == thread );
    /* The aspect ratio of the YUV4MPEG2 file is not in the Matroska file. */
    ASSERT_EQ( run_pellix( dir, base + "--sar 128:117 -o lavf_sar.264 src.mkv" ).status, 0 );
    ASSERT_TRUE( read_file( dir + "/lavf_sar.264", lavf ) );
    // Equal bytes need the same aspect ratio in both streams, which is why the run above is given
    // 128:117 by hand.
    EXPECT_TRUE( plain == lavf );
}

// The arguments of a run that must fail and a text its output must contain. The test writes the
// input files that args refers to.
struct cli_error_t
{
    const char *name;
    const char *args;
    const char *message;
};

const cli_error_t cli_errors[] =
{
    { "avs_missing_library", "-o out.264 clip.avs", "avs [error]: failed to load avisynth" },
    { "caption_rate",        "--captions scc:filename=in.scc -o out.264 clip48.y4m", "unsupported framerate for scc file" },
    { "caption_pulldown",    "--pulldown 32 --captions scc:filename=in.scc -o out.264 clip2997.y4m", "pulldown is currently not compatible with scc input" },
    { "caption_header",      "--captions scc:filename=bad.scc -o out.264 clip2997.y4m", "could not find scc header" },
    { "caption_timecode",    "--timecode 00:00:00:45 --captions scc:filename=in.scc -o out.264 clip2997.y4m", "invalid timecode" },
    { "caption_no_name",     "--captions scc:sff=1 -o out.264 clip2997.y4m", "Filename missing in caption file 1" },
};

TEST( CliInputs, ErrorsExitWithAMessage )
{
    for( const cli_error_t &c : cli_errors )
    {
        std::string dir = scratch_dir( std::string( "cli_inputs_err_" ) + c.name );
        // 10 is the length of the text without its closing null and must change along with it. The
        // same goes for the 19 of bad.scc below.
        write_file( dir + "/clip.avs", "type=YV12\n", 10 );
        // All input files are written for every row, so the rows differ in args alone. 48/1 is
        // missing from the caption rate table while 30000/1001 is in it, so the other caption rows
        // do not fail because of their rate.
        write_bytes( dir + "/clip48.y4m", make_y4m( 32, 32, 3, "420jpeg", 48, 1 ) );
        write_bytes( dir + "/clip2997.y4m", make_y4m( 32, 32, 3, "420jpeg", 30000, 1001 ) );
        std::string scc = "Scenarist_SCC V1.0\n\n00:00:00;00\t9420\n";
        write_file( dir + "/in.scc", scc.data(), scc.size() );
        write_file( dir + "/bad.scc", "Scenarist_SCC V9.9\n", 19 );
        run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args );
        EXPECT_EQ( r.out.find( "Sanitizer" ), std::string::npos ) << c.name << ":\n" << r.out;
        // An exit value of -1 shows as 255, its low eight bits. Asking for exactly this value
        // tells a reported error from a run ended by a signal.
        EXPECT_EQ( r.status, 255 ) << c.name << ":\n" << r.out;
        EXPECT_NE( r.out.find( c.message ), std::string::npos ) << c.name << ":\n" << r.out;
    }
}

/* A truncated Libav file encodes the pictures it holds, without a crash. */
TEST( CliInputs, TruncatedLibavFileEncodesWhatItHolds )
{
    std::string dir = scratch_dir( "cli_inputs_truncated" );
    ASSERT_EQ( run_command( ffmpeg_bin() + " -y -v error -i " + quote( media_path( "bus_qcif_15fps_75f.y4m" ) ) +
                            " -frames:v 20 -c:v ffv1 " + quote( dir + "/t.nut" ) ), 0 );
    std::vector<uint8_t> b;
    ASSERT_TRUE( read_file( dir + "/t.nut", b ) );
    // Cuts off the last third of the bytes. The start of the file stays whole, so it can still be
    // opened and the reading stops somewhere among the pictures.
    b.resize( b.size() * 2 / 3 );
    ASSERT_TRUE( write_file( dir + "/t.nut", b.data(), b.size() ) );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --dump-yuv recon.yuv -o out.264 t.nut" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "Sanitizer" ), std::string::npos ) << r.out;
    int frames = 0;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) ) << r.out;
    // How many pictures fit in two thirds of the bytes depends on their coded sizes, so only
    // bounds are checked. More than 2 shows that pictures before the cut are kept, fewer than 20
    // that the cut did remove some.
    EXPECT_GT( frames, 2 );
    EXPECT_LT( frames, 20 );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 176, 144 );
    EXPECT_TRUE( res.ok ) << res.message;
}

/* The payload bytes of every type-4 SEI of a trace, in stream order. */
std::vector<std::vector<long>> caption_payloads( const std::string &trace )
{
    std::vector<std::vector<long>> out;
    size_t pos = 0;
    while( ( pos = trace.find( "User Data Registered ITU-T T.35", pos ) ) != std::string::npos )
    {
        std::vector<long> bytes;
        size_t p = pos;
        // The country code has a field name of its own in the trace. Putting it in front makes
        // bytes[0] the first byte of the payload, and passing p back lets the search go on from
        // there.
        bytes.push_back( trace_field( trace, "itu_t_t35_country_code", p, &p ) );
        for( ;; )
        {
            size_t next = trace.find( "itu_t_t35_payload_byte[", p );
            size_t sec = trace.find( "Supplemental Enhancement Information", p );
            size_t slice = trace.find( "Slice Header", p );
            // A new SEI or a slice header ahead of the next payload byte means that this message
            // is over. Without these two checks the bytes of later messages would be added to this
            // one.
            if( next == std::string::npos || ( sec != std::string::npos && sec < next ) ||
                ( slice != std::string::npos && slice < next ) )
                break;
            size_t eol = trace.find( '\n', next );
            std::string line = trace.substr( next, eol - next );
            // The value is the decimal number after the last equals sign: a line ending in "= 71"
            // gives 71.
            bytes.push_back( strtol( line.c_str() + line.rfind( "= " ) + 2, nullptr, 10 ) );
            // If the last line has no line end, p becomes npos. The next searches then find
            // nothing, and both loops stop.
            p = eol;
        }
        out.push_back( bytes );
        pos = p;
    }
    return out;
}

TEST( CliCaptions, SeiPayloadsReadBack )
{
    // Both forms are made from the same pictures and captions, so only the header and the lengths
    // may differ.
    for( int echostar = 0; echostar < 2; echostar++ )
    {
        std::string dir = scratch_dir( std::string( "cli_captions_" ) + ( echostar ? "echostar" : "atsc" ) );
        ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 6, "420jpeg", 30000, 1001 ) ) );
        // The stream starts at 01:00:00:00, so the line at frame 1 fills pictures 1 and 2, picture
        // 3 has no word and 1234 falls on picture 4.
        std::string scc = "Scenarist_SCC V1.0\n\n01:00:00;01\t9420 94ae\n\n01:00:00;04\t1234\n";
        ASSERT_TRUE( write_file( dir + "/in.scc", scc.data(), scc.size() ) );
        std::string args = std::string( base_opts ) + " --keyint 3 --timecode \"01:00:00:00\" --captions \"scc:filename=in.scc\"" +
                           ( echostar ? " --captions-echostar" : "" ) + " --dump-yuv recon.yuv -o out.264 in.y4m";
        run_result_t r = run_pellix( dir, args );
        ASSERT_EQ( r.status, 0 ) << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
        EXPECT_TRUE( res.ok ) << res.message;

        std::string trace;
        ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
        std::vector<std::vector<long>> pays = caption_payloads( trace );
        // Has to end the test on a mismatch, because the loop below reads pays[0] to pays[5].
        ASSERT_EQ( pays.size(), 6u ) << "one caption SEI per picture";
        /* Words of pictures 0..5: none, 9420, 94ae, none, 1234, none. */
        const long words[6][2] = { { 0x80, 0x80 }, { 0x94, 0x20 }, { 0x94, 0xae }, { 0x80, 0x80 }, { 0x12, 0x34 }, { 0x80, 0x80 } };
        size_t t = 0;
        long last_size = -1;
        for( int i = 0; i < 6; i++ )
        {
            // last_size holds a payload type here. Messages of other types are passed over until a
            // 4 comes; a negative value means that none is left, which ends the search and fails
            // the check after it.
            last_size = trace_field( trace, "last_payload_type_byte", t, &t );
            while( last_size != 4 && last_size >= 0 )
                last_size = trace_field( trace, "last_payload_type_byte", t, &t );
            EXPECT_EQ( last_size, 4 );
            // Reads from t without moving it, so this is the size that follows the type just
            // found, and the next round searches on from the same place.
            EXPECT_EQ( trace_field( trace, "last_payload_size_byte", t ), echostar ? 68 : 71 );
            const std::vector<long> &b = pays[i];
            ASSERT_EQ( b.size(), echostar ? 68u : 71u ) << i;
            // The trace gives decimal values: 181 is 0xB5 and 49 is 0x31. The 63 is the number of
            // bytes after this header, 68 - 5.
            std::vector<long> head = echostar ? std::vector<long>{ 181, 0, 49, 3, 63 }
                                              : std::vector<long>{ 181, 0, 49, 'G', 'A', '9', '4', 3 };
            EXPECT_EQ( std::vector<long>( b.begin(), b.begin() + head.size() ), head ) << i;
            // The index of the count byte: 5 in the EchoStar form, 8 in the ATSC form. Counting
            // from it lets the checks below serve both.
            size_t cc = head.size();
            EXPECT_EQ( b[cc], 0xC0 | 20 );
            EXPECT_EQ( b[cc + 1], 0xFF );
            EXPECT_EQ( std::vector<long>( b.begin() + cc + 2, b.begin() + cc + 5 ), ( std::vector<long>{ 0xFC, words[i][0], words[i][1] } ) ) << i;
            EXPECT_EQ( std::vector<long>( b.begin() + cc + 5, b.begin() + cc + 8 ), ( std::vector<long>{ 0xFD, 0x80, 0x80 } ) ) << i;
            EXPECT_EQ( b.back(), 0xFF );
        }

        /* FFmpeg's decoder knows the ATSC form as A/53 captions, on every
         * picture; the EchoStar form is not its. */
        std::string probe;
        ASSERT_EQ( run_command( ffprobe_bin() + " -v error -show_frames " + quote( dir + "/out.264" ), &probe ), 0 );
        size_t n = 0;
        // The p++ steps off the match just counted. Without it, find would return the same place
        // again and the loop would not end.
        for( size_t p = 0; ( p = probe.find( "side_data_type=ATSC A53 Part 4 Closed Captions", p ) ) != std::string::npos; p++ )
            n++;
        EXPECT_EQ( n, echostar ? 0u : 6u ) << probe;
    }
}

} // namespace
