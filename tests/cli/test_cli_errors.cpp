/* What the program says and returns when the command line or the input is
 * wrong, and when the output cannot be written: always a message and exit
 * status 255, never a crash, a hang or a quiet success. */
#include <gtest/gtest.h>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

/* Files the cases use, in a directory of each test's own (the tests may run
 * in parallel processes). */
std::string fixture_dir( const std::string &name )
{
    // The name must differ between tests, because every file below is written under the same fixed
    // names.
    std::string dir = scratch_dir( "cli_errors_" + name );
    {
        std::vector<uint8_t> y4m = make_y4m( 64, 48, 5 );
        write_bytes( dir + "/good.y4m", y4m );
        // The size in the file name matters: cases that read such a file without --input-res still
        // expect to get past the resolution check, while small.yuv has no size in its name and is
        // refused.
        write_bytes( dir + "/good_64x48.yuv", make_frames( 64, 48, 3 ) );
        std::vector<uint8_t> small( 1000, 128 );
        write_bytes( dir + "/small.yuv", small );
        // A well-formed header with a size of zero, so the case reaches the resolution check
        // instead of failing to parse.
        std::string bad = "YUV4MPEG2 W0 H0 F25:1\nFRAME\n";
        write_bytes( dir + "/zero.y4m", std::vector<uint8_t>( bad.begin(), bad.end() ) );
        std::string neg = "YUV4MPEG2 W-64 H48 F25:1\nFRAME\n";
        write_bytes( dir + "/negative.y4m", std::vector<uint8_t>( neg.begin(), neg.end() ) );
        std::string it( y4m.begin(), y4m.end() );
        // Swaps the progressive tag for top field first. Both strings are four characters, so the
        // pictures after the header do not move. This relies on make_y4m() writing " Ip ", since
        // replace() throws when find() gives npos.
        it.replace( it.find( " Ip " ), 4, " It " );
        write_bytes( dir + "/interlaced.y4m", std::vector<uint8_t>( it.begin(), it.end() ) );
        // Seeded from the test seed, so a failing garbage file can be made again.
        rng_t rng( test_seed() );
        std::vector<uint8_t> garbage( 3000 );
        for( auto &b : garbage )
            b = (uint8_t)rng.next();
        write_bytes( dir + "/garbage.y4m", garbage );
        static const uint8_t none = 0;
        // The length is 0; the static byte only provides a valid address to pass.
        write_file( dir + "/empty.y4m", &none, 0 );
        // The contents do not matter: the case that uses it expects the failure to come from
        // loading the library, before any script is read.
        write_bytes( dir + "/clip.avs", std::vector<uint8_t>( 8, 'x' ) );
        std::string extras;
        // The count has to stay above the number of extra files the program accepts, or the case
        // no longer reaches its message.
        for( int i = 0; i < 21; i++ )
        {
            // The separator goes before every entry but the first, so no empty entry is made that
            // could fail for another reason.
            if( i )
                extras.append( "|" );
            extras.append( "audio:filename=a" );
            extras.append( std::to_string( i ) );
            extras.append( ".ac3,bitrate=192000" );
        }
        // Kept in a file because the case pulls it in with $(cat extras.txt). The double quotes
        // there keep the | characters from being taken as pipes.
        write_bytes( dir + "/extras.txt", std::vector<uint8_t>( extras.begin(), extras.end() ) );
    }
    return dir;
}

// One bad command line and the text it must produce.
struct error_case_t
{
    // Also the test's name suffix and part of its directory name, so it must be unique and made of
    // letters, digits and underscores.
    const char *name;
    // Shell text, not a split argument list: quotes and substitutions in it are carried out in the
    // fixture directory.
    const char *args;
    const char *message;    /* expected in the output */
    bool base;              /* with base_opts before args */
};

// Relative paths refer to files made by fixture_dir(); missing.* and no/such/dir are left out of
// it on purpose. /dev/full accepts being opened and fails writes as a full disk would. To add a
// case that needs a new file, create the file in fixture_dir() as well. Only the first case leaves
// out base_opts, so that the command line is really empty.
const error_case_t error_cases[] =
{
    { "no_arguments",        "",                                   "No input file. Run pellix --help for a list of options.", false },
    { "output_no_input",     "-o out.264",                         "No input file. Run pellix --help for a list of options.", true },
    { "input_no_output",     "good.y4m",                           "No output file. Run pellix --help for a list of options.", true },
    { "unknown_muxer",       "--muxer avi -o out.264 good.y4m",    "Unknown muxer `avi'", true },
    { "unknown_demuxer",     "--demuxer foo -o out.264 good.y4m",  "Unknown demuxer `foo'", true },
    { "unknown_option",      "--bogus -o out.264 good.y4m",        "unrecognized option '--bogus'", true },
    { "no_seek_option",      "--seek 3 -o out.264 good.y4m",       "unrecognized option '--seek'", true },
    { "missing_argument",    "-o out.264 good.y4m --qp",           "requires an argument", true },
    { "bad_core_value",      "--qp abc -o out.264 good.y4m",       "invalid argument: qp = abc", true },
    { "bad_core_name_value", "--me nosuch -o out.264 good.y4m",    "invalid argument: me = nosuch", true },
    { "unknown_pulldown",    "--pulldown 33 -o out.264 good.y4m",  "Unknown pulldown `33'", true },
    { "unknown_ts_type",     "--ts-type atsc -o out.264 good.y4m", "Unknown ts type `atsc'", true },
    { "too_many_ts_extras",  "--ts-extra \"$(cat extras.txt)\" -o out.264 good.y4m", "too many ts extra files", true },
    { "ts_extra_no_name",    "--ts-extra audio:bitrate=192000 -o out.264 good.y4m", "Filename missing in ts extra file 1", true },
    { "raw_no_resolution",   "-o out.264 small.yuv",               "raw input requires a resolution.", true },
    { "raw_zero_resolution", "--input-res 0x0 -o out.264 small.yuv", "raw input requires a resolution.", true },
    { "raw_negative_res",    "--input-res -16x16 -o out.264 small.yuv", "invalid resolution", true },
    { "raw_odd_size",        "--input-res 33x17 -o out.264 small.yuv", "pellix_encoder_open failed", true },
    { "raw_bad_depth",       "--input-depth 7 -o out.264 good_64x48.yuv", "unsupported bit depth", true },
    { "raw_bad_csp",         "--input-csp yuv411 -o out.264 good_64x48.yuv", "unsupported colorspace `yuv411'", true },
    { "unreadable_input",    "-o out.264 missing.y4m",             "could not open input file `missing.y4m'", true },
    { "unreadable_raw",      "--input-res 64x48 -o out.264 missing.yuv", "could not open input file `missing.yuv'", true },
    { "y4m_zero_size",       "-o out.264 zero.y4m",                "invalid resolution 0x0", true },
    { "y4m_negative_size",   "-o out.264 negative.y4m",            "could not open input file `negative.y4m'", true },
    { "y4m_garbage",         "-o out.264 garbage.y4m",             "could not open input file `garbage.y4m'", true },
    { "y4m_empty",           "-o out.264 empty.y4m",               "could not open input file `empty.y4m'", true },
    { "unwritable_output",   "-o no/such/dir/out.264 good.y4m",    "could not open output file `no/such/dir/out.264'", true },
    { "mp4_not_regular",     "-o /dev/full --muxer mp4 good.y4m",  "MP4 output is incompatible with non-regular file `/dev/full'", true },
    { "full_disk_flv",       "--muxer flv -o /dev/full good.y4m",  "error writing", true },
    { "ts_without_vbv",      "--muxer ts -o out.264 good.y4m",     "transport stream muxing must have VBV and NAL HRD parameters enabled", true },
    { "ts_without_hrd",      "--vbv-bufsize 1000 --vbv-maxrate 1000 -o out.ts good.y4m", "transport stream muxing must have VBV and NAL HRD parameters enabled", true },
    { "lavf_empty",          "--demuxer lavf -o out.264 empty.y4m", "could not open input file `empty.y4m' via any method!", true },
    { "avs_no_library",      "-o out.264 clip.avs",                "avs [error]: failed to load avisynth", true },
    { "captions_missing",    "--captions scc:filename=in.scc -o out.264 good.y4m", "Could not open caption file in.scc", true },
    { "zero_fps",            "--fps 0 -o out.264 good.y4m",        "invalid frame rate", true },
    { "zero_fps_den",        "--fps 25/0 -o out.264 good.y4m",     "invalid frame rate", true },
    { "timebase_text",       "--timebase abc -o out.264 good.y4m", "invalid argument: timebase = abc", true },
    { "timebase_zero",       "--timebase 1/0 -o out.264 good.y4m", "invalid argument: timebase = 1/0", true },
    { "timebase_too_big",    "--timebase 4294967296/1 -o out.264 good.y4m", "timebase you specified exceeds H.264 maximum", true },
    { "pulldown_bad_rate",   "--pulldown euro -o out.264 good.y4m", "unsupported framerate for chosen pulldown", true },
    { "qpfile_missing",      "--qpfile missing.txt -o out.264 good.y4m", "can't open qpfile `missing.txt'", true },
    { "qpfile_not_regular",  "--qpfile /dev/null -o out.264 good.y4m", "qpfile incompatible with non-regular file `/dev/null'", true },
    { "vf_unknown",          "--vf nosuch -o out.264 good.y4m",    "invalid filter `nosuch'", true },
    { "vf_source",           "--vf source -o out.264 good.y4m",    "filter `source' is internal", true },
    { "vf_cache",            "--vf crop:0,0,0,2/CACHE:3 -o out.264 good.y4m", "filter `CACHE' is internal", true },
    { "vf_crop_odd",         "--vf crop:1,0,0,0 -o out.264 good.y4m", "is not a multiple of 2", true },
    { "vf_bad_options",      "--vf resize:width=32,height=24,bogus=1 -o out.264 good.y4m", "bogus", true },
    { "full_disk",           "-o /dev/full good.y4m",              "error writing", true },
    { "full_disk_mkv",       "--muxer mkv -o /dev/full good.y4m",  "error writing", true },
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// error_case_t. Without it a failure would print the raw bytes of the struct, mostly pointers.
void PrintTo( const error_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CliError : public ::testing::TestWithParam<error_case_t> {};

// Runs one table row in a fresh fixture directory and checks the status, the message and the
// absence of sanitizer reports.
TEST_P( CliError, ExitsWithAMessage )
{
    const error_case_t &c = GetParam();
    std::string args = c.base ? std::string( base_opts ) + " " + c.args : std::string( c.args );
    run_result_t r = run_pellix( fixture_dir( c.name ), args );
    // A run killed at run_shell's time limit does not end with 255, so a hang fails here as well.
    EXPECT_EQ( r.status, 255 ) << r.out;
    // A substring search over both output streams together, so the program may print other lines
    // around the message.
    EXPECT_NE( r.out.find( c.message ), std::string::npos ) << "expected \"" << c.message << "\" in:\n" << r.out;
    // In a sanitizer build a report could appear beside the right message and status; these two
    // searches make it fail the test. "runtime error" is the wording of the undefined-behaviour
    // checks.
    EXPECT_EQ( r.out.find( "Sanitizer" ), std::string::npos ) << r.out;
    EXPECT_EQ( r.out.find( "runtime error" ), std::string::npos ) << r.out;
}

// The generator turns the row's name into the suffix, as in
// Cli/CliError.ExitsWithAMessage/zero_fps, which allows filtering for a single case.
INSTANTIATE_TEST_SUITE_P( Cli, CliError, ::testing::ValuesIn( error_cases ),
                          []( const ::testing::TestParamInfo<error_case_t> &i ) { return std::string( i.param.name ); } );

/* Truncated input ends the stream: the whole pictures before the damage are
 * encoded and the run succeeds. */
struct truncated_case_t
{
    const char *name;
    // The extension picks the generator in the test, and a size in the name can stand in for
    // --input-res.
    const char *file;
    const char *args;
    int cut;            /* bytes removed from the end */
    int frames;         /* whole pictures left */
};

// Each clip starts as five 64x48 pictures of 4608 bytes, and in Y4M each follows a 6-byte marker.
// Cutting 100 bytes leaves 4508 of the last picture; cutting 4608 + 3 removes it whole and leaves
// just "FRA" of its marker. Raw files have no markers, so even one missing byte makes the fifth
// picture incomplete. Every row therefore expects 4.
const truncated_case_t truncated_cases[] =
{
    { "y4m_mid_frame",    "in.y4m",       "",                    100,  4 },
    { "y4m_mid_marker",   "in.y4m",       "",                    64 * 48 * 3 / 2 + 3, 4 },
    { "raw_mid_frame",    "in_64x48.yuv", "",                    1000, 4 },
    { "raw_one_byte_off", "in_64x48.yuv", "--input-res 64x48",   1,    4 },
};

class CliTruncated : public ::testing::TestWithParam<truncated_case_t> {};

// Cuts the end off a generated clip, encodes it, and checks the number of pictures both in the
// program's summary and in the decoded stream.
TEST_P( CliTruncated, EncodesTheWholePictures )
{
    const truncated_case_t &c = GetParam();
    std::string dir = scratch_dir( std::string( "cli_truncated_" ) + c.name );
    std::vector<uint8_t> data = std::string( c.file ).find( ".y4m" ) != std::string::npos ? make_y4m( 64, 48, 5 ) : make_frames( 64, 48, 5 );
    // cut must be smaller than the clip, or the unsigned subtraction wraps to a huge size.
    data.resize( data.size() - c.cut );
    ASSERT_TRUE( write_bytes( dir + "/" + c.file, data ) );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args + " --dump-yuv recon.yuv -o out.264 " + c.file );
    ASSERT_EQ( r.status, 0 ) << r.out;
    int frames;
    double fps, kbps;
    // The three variables start without values, so this must be an ASSERT: it leaves the test
    // before frames is read when no summary was found.
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) ) << r.out;
    EXPECT_EQ( frames, c.frames );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    // Counted from the decoded stream, independently of the number the program printed above.
    EXPECT_EQ( res.frames, c.frames );
}

INSTANTIATE_TEST_SUITE_P( Cli, CliTruncated, ::testing::ValuesIn( truncated_cases ),
                          []( const ::testing::TestParamInfo<truncated_case_t> &i ) { return std::string( i.param.name ); } );

/* A reader that goes away (a closed pipe) is a failed write: status 255 and
 * a message, not a silent end. */
TEST( CliOutput, ClosedPipeIsAnError )
{
    std::string dir = scratch_dir( "cli_closed_pipe" );
    // The status is saved inside the parentheses because a pipeline returns that of its last
    // command, here head. Standard output carries the stream, so messages go to err.txt. Making
    // every picture a keyframe keeps the output large, so that writes go on after head has taken
    // its 10 bytes and left.
    std::string cmd = "( " + quote( pellix_bin() ) + " " + base_opts + " --keyint 1 -o - " + quote( media_path( "foreman_cif_60f.y4m" ) ) +
                      " 2>err.txt; echo $? >rc.txt ) | head -c 10 >/dev/null";
    run_result_t r = run_shell( dir, cmd );
    // This is head's status, and shows only that the pipeline ran; the program's own is in rc.txt.
    ASSERT_EQ( r.status, 0 ) << r.out;
    // echo adds the newline. A program ended by the broken-pipe signal would leave 141 here
    // instead.
    EXPECT_EQ( read_text( dir + "/rc.txt" ), "255\n" ) << read_text( dir + "/err.txt" );
    EXPECT_NE( read_text( dir + "/err.txt" ).find( "error writing" ), std::string::npos ) << read_text( dir + "/err.txt" );
}

/* --no-interlaced keeps an interlaced input's pictures progressive. */
TEST( CliOutput, NoInterlacedOverridesTheInput )
{
    std::string dir = fixture_dir( "no_interlaced" );
    // The input is the clip tagged "It", the same one that switches interlaced coding on in the
    // next test, so the option is the only difference between the two runs.
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --no-interlaced --dump-yuv interlaced_recon.yuv -o interlaced.264 interlaced.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "input appears to be interlaced" ), std::string::npos ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/interlaced.264", dir + "/interlaced_recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 5 );
}

/* Interlaced input switches interlaced (MBAFF) coding on, with a warning;
 * the stream decodes to the reconstruction. */
TEST( CliOutput, InterlacedInputCodesInterlaced )
{
    std::string dir = fixture_dir( "interlaced_input" );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --dump-yuv interlaced_recon.yuv -o interlaced.264 interlaced.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    // The "It" tag in the header is what selects tff here; the warning must come with a successful
    // exit.
    EXPECT_NE( r.out.find( "input appears to be interlaced, enabling tff interlaced mode." ), std::string::npos ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/interlaced.264", dir + "/interlaced_recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    // A frame counts once although it holds two fields, so the clip's five stay five.
    EXPECT_EQ( res.frames, 5 );
}

/* Help and version print and end with status 0 whatever else is given. */
TEST( CliOutput, HelpAndVersionExitWithZero )
{
    std::string dir = fixture_dir( "help" );
    // Some rows hold a command line that would otherwise fail: "--qp abc" is a bad value, and the
    // last row names no input. The --longhelp and --fullhelp rows look for their own option names,
    // which the help text lists.
    struct { const char *args; const char *text; } cases[] =
    {
        { "--help", "Syntax: pellix [options] -o outfile infile" },
        { "-h --qp abc", "Syntax: pellix [options] -o outfile infile" },
        { "--longhelp", "--longhelp" },
        { "--fullhelp", "--fullhelp" },
        { "--qp 26 --version -o out.264", "0.21 Beta" },
    };
    for( auto &c : cases )
    {
        // No base_opts here, so each row is the complete command line.
        run_result_t r = run_pellix( dir, c.args );
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed
        // arguments tell which row it was.
        EXPECT_EQ( r.status, 0 ) << c.args << "\n" << r.out;
        EXPECT_NE( r.out.find( c.text ), std::string::npos ) << c.args << "\n" << r.out;
    }
}

} // namespace
