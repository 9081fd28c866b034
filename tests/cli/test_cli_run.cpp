/* The run as the user sees it: progress line and summary, --frames, qpfile,
 * timestamps (--fps, --timebase, soft pulldown, repair of timestamps that do
 * not increase), the automatic reference cap, and interruption by SIGINT. */
#include <gtest/gtest.h>

#include <math.h>
#include <regex>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

// Returns the scratch directory after writing a small 64x48 clip there as in.y4m. A failed write
// is only recorded with EXPECT, because ASSERT cannot be used in a function that returns a value;
// the caller still gets the path and the test goes on to fail.
std::string make_dir_with_clip( const std::string &name, int frames, int fps_num = 25, int fps_den = 1 )
{
    std::string dir = scratch_dir( name );
    EXPECT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, frames, "420jpeg", fps_num, fps_den ) ) );
    return dir;
}

// The search resumes one character after each match, not after its end, so overlapping matches
// count too: "aaa" holds "aa" twice.
int count( const std::string &s, const std::string &what )
{
    int n = 0;
    for( size_t p = s.find( what ); p != std::string::npos; p = s.find( what, p + 1 ) )
        n++;
    return n;
}

/* ---- progress line and summary ---- */

TEST( CliProgress, LineAndSummaryFormat )
{
    std::string dir = make_dir_with_clip( "cli_progress", 10 );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    /* The first output picture always prints, with the known total. */
    std::regex line( R"(\[10\.0%\] 1/10 frames, [0-9]+\.[0-9]{2} fps, [0-9]+\.[0-9]{2} kb/s, eta [0-9]+:[0-9]{2}:[0-9]{2}  \r)" );
    EXPECT_TRUE( std::regex_search( r.out, line ) ) << r.out;
    /* Erased at the end by 79 blanks. */
    EXPECT_NE( r.out.find( std::string( 79, ' ' ) + "\r" ), std::string::npos );
    // Filled by summary(), which reads the numbers back from the run's output; the assertion on
    // its result must come first, since they have no initial values.
    int frames;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) );
    EXPECT_EQ( frames, 10 );
    EXPECT_GE( fps, 0 );   /* 0 when the run was shorter than the clock's millisecond */
    /* Bytes written over the stream's duration, 10 frames at 25 fps. */
    double expect = file_size( dir + "/out.264" ) * 8 / ( 1000 * 0.4 );
    // The tolerance covers a figure rounded to two decimals, which is off by at most 0.005.
    EXPECT_NEAR( kbps, expect, 0.006 );
}

TEST( CliProgress, UnknownTotalAndSinglePicture )
{
    std::string dir = scratch_dir( "cli_progress_unknown" );
    // Raw samples carry no header, so the command has to give both size and rate.
    ASSERT_TRUE( write_bytes( dir + "/in.yuv", make_frames( 64, 48, 1 ) ) );
    /* From a pipe the length is unknown; one picture's bit rate is taken over
     * one frame period. */
    run_result_t r = run_shell( dir, "cat in.yuv | " + quote( pellix_bin() ) + " " + base_opts + " --input-res 64x48 --fps 50 -o out.264 -" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::regex line( R"(1 frames: [0-9]+\.[0-9]{2} fps, [0-9]+\.[0-9]{2} kb/s  \r)" );
    EXPECT_TRUE( std::regex_search( r.out, line ) ) << r.out;
    int frames;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) );
    EXPECT_EQ( frames, 1 );
    // One picture at 50 fps lasts 0.02 s, so the divisor is 1000 * 0.02 = 20.
    EXPECT_NEAR( kbps, file_size( dir + "/out.264" ) * 8 / ( 1000 / 50.0 ), 0.006 );
}

TEST( CliProgress, NoProgressAndQuiet )
{
    std::string dir = make_dir_with_clip( "cli_no_progress", 4 );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --no-progress -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    // The progress line ends in a carriage return, so finding none at all shows that it was never
    // drawn.
    EXPECT_EQ( r.out.find( '\r' ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "encoded 4 frames" ), std::string::npos );

    /* --quiet silences the logs, not the progress line or the summary. */
    r = run_pellix( dir, std::string( base_opts ) + " --quiet -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "[info]" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "1/4 frames" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "encoded 4 frames" ), std::string::npos );

    /* Debug logging switches the progress line off. */
    r = run_pellix( dir, std::string( base_opts ) + " --verbose -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_EQ( r.out.find( "1/4 frames" ), std::string::npos ) << r.out;
}

/* ---- --frames ---- */

struct frames_case_t
{
    // Used as part of the scratch directory and as the GoogleTest parameter name, so it must be
    // unique in the table and hold only letters, digits and underscores.
    const char *name;
    const char *args;
    // Feed the clip through standard input, where the encoder cannot know its length in advance.
    bool pipe;
    int frames;
};

// The clip has 10 frames. A limit above that, zero or a negative number leaves the whole clip;
// only a positive limit below 10 shortens it.
const frames_case_t frames_cases[] =
{
    { "fewer",        "--frames 3",   false, 3 },
    { "more",         "--frames 100", false, 10 },
    { "exact",        "--frames 10",  false, 10 },
    { "negative",     "--frames -5",  false, 10 },
    { "zero",         "--frames 0",   false, 10 },
    { "pipe_limited", "--frames 4",   true,  4 },
    { "pipe_all",     "",             true,  10 },
};

class CliFrames : public ::testing::TestWithParam<frames_case_t> {};

TEST_P( CliFrames, EncodesThatMany )
{
    const frames_case_t &c = GetParam();
    std::string dir = make_dir_with_clip( std::string( "cli_frames_" ) + c.name, 10 );
    std::string cmd = quote( pellix_bin() ) + " " + base_opts + " " + c.args + " --dump-yuv recon.yuv -o out.mkv ";
    // The command so far ends in a blank, so the input argument can follow directly. "-" has no
    // file extension to go by, hence the explicit demuxer.
    cmd = c.pipe ? "cat in.y4m | " + cmd + "--demuxer y4m -" : cmd + "in.y4m";
    run_result_t r = run_shell( dir, cmd );
    ASSERT_EQ( r.status, 0 ) << r.out;
    int frames;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) );
    EXPECT_EQ( frames, c.frames );
    stream_check_result_t res = decode_and_compare( dir + "/out.mkv", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    // The count is checked in the decoded file as well as in the summary, so a wrong report and a
    // wrong stream are both caught.
    EXPECT_EQ( res.frames, c.frames );
}

INSTANTIATE_TEST_SUITE_P( Cli, CliFrames, ::testing::ValuesIn( frames_cases ),
                          []( const ::testing::TestParamInfo<frames_case_t> &i ) { return std::string( i.param.name ); } );

/* ---- qpfile ---- */

TEST( CliQpfile, ForcesTypesAndQps )
{
    std::string dir = make_dir_with_clip( "cli_qpfile", 8 );
    // Frames 1, 4 and 7 are not listed and stay with the encoder's own decision. Frame 2 has a
    // type but no QP, so its QP is not checked below.
    std::string qp = "0 I 20\n2 i\n3 P 30\n5 I 40\n6 K 18\n";
    ASSERT_TRUE( write_bytes( dir + "/qp.txt", std::vector<uint8_t>( qp.begin(), qp.end() ) ) );
    // A long keyframe interval and no scene cut detection keep the encoder from placing keyframes
    // of its own, so that those at 5 and 6 can only come from the file.
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --keyint 250 --scenecut 0 --qpfile qp.txt --dump-yuv recon.yuv -o out.264 in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::vector<coded_pic_t> pics;
    ASSERT_TRUE( coded_pictures( dir + "/out.264", &pics ) );
    // The indices below are used as frame numbers, which needs coded order to equal display order,
    // with no B pictures moved about.
    ASSERT_EQ( pics.size(), 8u );
    /* Frame 0: IDR at QP 20; 2: an intra picture (the encoder's frame-type
     * decision may make it IDR); 3: P at 30; 5: IDR at 40; 6: a keyframe
     * (IDR with closed GOPs) at 18. */
    EXPECT_EQ( pics[0].nal_type, 5 );
    EXPECT_EQ( pics[0].qp, 20 );
    // NAL type 1 is a slice of a non-IDR picture, 5 of an IDR picture.
    EXPECT_EQ( pics[1].nal_type, 1 );
    // Slice types 5 to 9 mean the same as 0 to 4 but promise one type for the whole picture, so
    // the remainder by 5 gives the type in both forms: 0 is P, 2 is I.
    EXPECT_EQ( pics[1].slice_type % 5, 0 );
    EXPECT_EQ( pics[2].slice_type % 5, 2 );
    EXPECT_EQ( pics[3].slice_type % 5, 0 );
    EXPECT_EQ( pics[3].qp, 30 );
    EXPECT_EQ( pics[4].nal_type, 1 );
    EXPECT_EQ( pics[5].nal_type, 5 );
    EXPECT_EQ( pics[5].qp, 40 );
    EXPECT_EQ( pics[6].nal_type, 5 );
    EXPECT_EQ( pics[6].qp, 18 );
    EXPECT_EQ( pics[7].nal_type, 1 );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
}

struct bad_qpfile_t
{
    const char *name;
    const char *text;
    // For text without any number, such as "abc", this is 0.
    int frame;          /* named in the message */
};

// In the two cases that start with "0 I" the first line is valid, so the message must name the
// frame of the second line, not the first.
const bad_qpfile_t bad_qpfiles[] =
{
    { "unknown_letter", "0 I\n2 X\n",    2 },
    { "qp_too_high",    "0 P 70\n",      0 },
    { "qp_negative",    "1 P -2\n",      1 },
    { "not_a_line",     "abc\n",         0 },
    { "type_missing",   "0 I\n3\n",      3 },
};

class CliBadQpfile : public ::testing::TestWithParam<bad_qpfile_t> {};

/* The line is reported, the rest of the file left out and the stream still
 * complete; the run does not end as a success. */
TEST_P( CliBadQpfile, ReportedAndNonZeroExit )
{
    const bad_qpfile_t &c = GetParam();
    std::string dir = make_dir_with_clip( std::string( "cli_bad_qpfile_" ) + c.name, 6 );
    std::string qp = c.text;
    ASSERT_TRUE( write_bytes( dir + "/qp.txt", std::vector<uint8_t>( qp.begin(), qp.end() ) ) );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --qpfile qp.txt --dump-yuv recon.yuv -o out.264 in.y4m" );
    // An exit status keeps only eight bits, so 255 is how -1 arrives here.
    EXPECT_EQ( r.status, 255 ) << r.out;
    // The line feed closes the number, so that a report for frame 30 would not pass for frame 3.
    EXPECT_NE( r.out.find( "can't parse qpfile for frame " + std::to_string( c.frame ) + "\n" ), std::string::npos ) << r.out;
    // One report for the whole run: the error is not repeated for the frames that follow.
    EXPECT_EQ( count( r.out, "can't parse qpfile" ), 1 );
    EXPECT_NE( r.out.find( "encoded 6 frames" ), std::string::npos ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 6 );
}

INSTANTIATE_TEST_SUITE_P( Cli, CliBadQpfile, ::testing::ValuesIn( bad_qpfiles ),
                          []( const ::testing::TestParamInfo<bad_qpfile_t> &i ) { return std::string( i.param.name ); } );

/* ---- timestamps ---- */

long sps_field( const std::string &stream, const char *field )
{
    std::string trace;
    // A stream that cannot be traced gives -2, which equals no expected value, so the comparison
    // in the caller fails.
    if( !trace_headers( stream, &trace ) )
        return -2;
    return trace_field( trace, field );
}

struct timing_case_t
{
    const char *name;
    int fps_num, fps_den;       /* of the input */
    const char *args;
    // As coded in the stream. H.264 counts two of these ticks per frame, so a frame rate of 50 is
    // stored as 1 and 100.
    long num_units_in_tick, time_scale;
    // May list fewer pictures than are coded; only the leading ones are then compared.
    std::vector<double> times;  /* first presentation times, in ticks of num_units/time_scale x 2 */
    std::vector<int> pic_struct;/* repeating pattern of the timing SEI; empty: none */
};

// In pulldown_32 the structures 5, 4, 6, 3 show 3, 2, 3 and 2 fields, so four pictures fill five
// frame periods. The pictures start at 0, 1.5, 2.5, 4, 5 and 6.5 periods, and halves round up to
// the listed 0, 2, 3, 4, 5, 7. In pulldown_64 the structures 7 and 8 show a picture two and three
// times, which gives steps of 2 and 3. A new row has to keep times and pattern in step in this
// way.
const timing_case_t timing_cases[] =
{
    /* Timebase 1001/30000: timestamps 0, 2, 3, 4, 5, 7, ... */
    { "pulldown_32",     24000, 1001, "--pulldown 32",    1001, 60000, { 0, 2, 3, 4, 5, 7, 8, 9, 10, 12 }, { 5, 4, 6, 3 } },
    { "pulldown_euro",   24, 1,       "--pulldown euro",  1, 50,       { 0, 2, 3, 4, 5, 6, 7, 8 }, { 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4 } },
    { "pulldown_double", 25, 1,       "--pulldown double", 1, 100,     { 0, 2, 4, 6, 8 }, { 7 } },
    { "pulldown_64",     24, 1,       "--pulldown 64",    1, 120,      { 0, 2, 5, 7, 10, 12 }, { 7, 8 } },
    { "fps",             25, 1,       "--fps 50",         1, 100,      { 0, 1, 2, 3, 4 }, {} },
    { "fps_ntsc",        25, 1,       "--fps 30000/1001", 1001, 60000, { 0, 1, 2, 3, 4 }, {} },
    /* 1/1000: each frame 40 ticks. */
    { "timebase",        25, 1,       "--timebase 1/1000", 1, 2000,    { 0, 40, 80, 120, 160 }, {} },
    /* A denominator alone keeps the numerator (1/25 -> 1/100). */
    { "timebase_den",    25, 1,       "--timebase 100",   1, 200,      { 0, 4, 8, 12 }, {} },
};

// GoogleTest finds this by argument-dependent lookup and shows the case by its name; without it a
// failure would dump the bytes of the struct.
void PrintTo( const timing_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CliTiming : public ::testing::TestWithParam<timing_case_t> {};

// Each case is coded twice because each output shows one half of the timing: the raw stream has
// the timebase and the picture structures in its headers, the Matroska file has the presentation
// times.
TEST_P( CliTiming, TimebaseTimestampsAndPictureStructure )
{
    const timing_case_t &c = GetParam();
    // Twelve frames run through the longest pattern, pulldown_euro's, once and through the one of
    // four pictures three times.
    std::string dir = make_dir_with_clip( std::string( "cli_timing_" ) + c.name, 12, c.fps_num, c.fps_den );
    for( const char *ext : { "264", "mkv" } )
    {
        std::string out = std::string( "out." ) + ext;
        run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args + " --dump-yuv recon.yuv -o " + out + " in.y4m" );
        ASSERT_EQ( r.status, 0 ) << r.out;
        int frames = 0;
        // decode_exact returns its complaint as text, so an empty string is success.
        EXPECT_EQ( decode_exact( dir + "/" + out, dir + "/recon.yuv", 64, 48, &frames ), "" ) << ext;
        EXPECT_EQ( frames, 12 );
        if( !strcmp( ext, "264" ) )
        {
            EXPECT_EQ( sps_field( dir + "/" + out, "num_units_in_tick" ), c.num_units_in_tick ) << ext;
            EXPECT_EQ( sps_field( dir + "/" + out, "time_scale" ), c.time_scale ) << ext;
            std::vector<coded_pic_t> pics;
            ASSERT_TRUE( coded_pictures( dir + "/" + out, &pics ) );
            ASSERT_EQ( pics.size(), 12u );
            // The pattern repeats by the remainder; a case with an empty one expects -1 for every
            // picture, meaning no structure was sent.
            for( size_t i = 0; i < pics.size(); i++ )
                EXPECT_EQ( pics[i].pic_struct, c.pic_struct.empty() ? -1 : c.pic_struct[i % c.pic_struct.size()] ) << "picture " << i;
        }
        else
        {
            /* Matroska keeps the presentation times (in milliseconds). */
            std::vector<double> t;
            ASSERT_TRUE( packet_times( dir + "/" + out, &t ) );
            // Guards the indexing below, as the table decides how far the loop runs.
            ASSERT_GE( t.size(), c.times.size() );
            // Seconds per timestamp step. The factor 2 undoes the doubled time scale: 1 and 50
            // give 0.04 s, 1 and 2000 give 0.001 s.
            double tick = 2.0 * c.num_units_in_tick / c.time_scale;
            for( size_t i = 0; i < c.times.size(); i++ )
                EXPECT_NEAR( t[i], c.times[i] * tick, 0.0011 ) << "packet " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P( Cli, CliTiming, ::testing::ValuesIn( timing_cases ),
                          []( const ::testing::TestParamInfo<timing_case_t> &i ) { return std::string( i.param.name ); } );

/* With --timebase 1/10 a 25 fps input maps several pictures to one
 * timestamp; each is moved one tick past the largest so far. The first
 * three repairs are named, the fourth announces the suppression, and the
 * end counts the rest. */
TEST( CliTimestamps, NonMonotonicTimestampsRepaired )
{
    // At 25 fps a picture lasts 0.4 ticks of 1/10 s, so the rounded timestamps are 0, 0, 1, 1, 2,
    // 2, 2, 3, 3, 4. Frame 1 moves from 0 to 1, which makes frame 2 collide at 1 and move to 2,
    // and frame 3 then finds 1 below 2. From there on the input never catches up, so all nine
    // frames after the first are repaired.
    std::string dir = make_dir_with_clip( "cli_pts_repair", 10 );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --timebase 1/10 --dump-yuv recon.yuv -o out.mkv in.y4m" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "non-strictly-monotonic pts at frame 1 (0 <= 0)" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "non-strictly-monotonic pts at frame 2 (1 <= 1)" ), std::string::npos ) << r.out;
    EXPECT_NE( r.out.find( "non-strictly-monotonic pts at frame 3 (1 <= 2)" ), std::string::npos ) << r.out;
    // The notice of suppression is worded differently and does not add to this count.
    EXPECT_EQ( count( r.out, "non-strictly-monotonic pts" ), 3 ) << r.out;
    EXPECT_EQ( count( r.out, "too many nonmonotonic pts warnings, suppressing further ones" ), 1 );
    // Nine repairs less the three named; the fourth, which set off the notice, is among the six.
    EXPECT_NE( r.out.find( "6 suppressed nonmonotonic pts warnings" ), std::string::npos ) << r.out;
    std::vector<double> t;
    ASSERT_TRUE( packet_times( dir + "/out.mkv", &t ) );
    ASSERT_EQ( t.size(), 10u );
    // After the repairs the timestamps are simply 0 to 9, one tick of 0.1 s apart.
    for( size_t i = 0; i < t.size(); i++ )
        EXPECT_NEAR( t[i], i * 0.1, 0.0011 ) << i;
    int frames = 0;
    EXPECT_EQ( decode_exact( dir + "/out.mkv", dir + "/recon.yuv", 64, 48, &frames ), "" );
    EXPECT_EQ( frames, 10 );
}

/* ---- reference cap ---- */

TEST( CliReferences, CappedToTheLevelsBufferUnlessGiven )
{
    std::string dir = scratch_dir( "cli_ref_cap" );
    // Two frames are enough, since only the sequence header is looked at.
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 352, 288, 2 ) ) );
    // One picture takes 352 * 288 * 3 / 2 = 152064 bytes, exactly the level 1 buffer, so the
    // default of 3 references drops to 1. A count given by either spelling of the option is kept
    // even where the buffer is too small for it.
    struct { const char *args; long refs; } cases[] =
    {
        /* Level 1: a 152064-byte buffer holds one 352x288 picture. */
        { "--level 1", 1 },
        { "--level 1 --ref 3", 3 },
        { "--level 1 -r 2", 2 },
        /* Level 3 holds them all; an automatic level caps nothing. */
        { "--level 3", 3 },
        { "", 3 },
    };
    for( auto &c : cases )
    {
        run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args + " -o out.264 in.y4m" );
        ASSERT_EQ( r.status, 0 ) << c.args << "\n" << r.out;
        EXPECT_EQ( sps_field( dir + "/out.264", "max_num_ref_frames" ), c.refs ) << c.args;
    }
}

/* ---- sample aspect ratio ---- */

/* The input's aspect ratio reaches the stream; --sar replaces it. */
TEST( CliAspect, FromTheInputOrTheCommandLine )
{
    std::string dir = make_dir_with_clip( "cli_sar", 2 );
    // Quoted because the path goes into a shell command as part of the arguments.
    std::string clip = quote( media_path( "foreman_cif_60f.y4m" ) );
    struct { std::string args; long w, h; } cases[] =
    {
        { "--frames 2 -o out.264 " + clip, 128, 117 },
        { "--frames 2 --sar 4:3 -o out.264 " + clip, 4, 3 },
        { "--sar 16:11 -o out.264 in.y4m", 16, 11 },
    };
    for( auto &c : cases )
    {
        run_result_t r = run_pellix( dir, std::string( base_opts ) + " " + c.args );
        ASSERT_EQ( r.status, 0 ) << c.args << "\n" << r.out;
        std::string sar;
        ASSERT_EQ( run_command( quote( ffprobe_bin() ) + " -v error -show_entries stream=sample_aspect_ratio -of csv=p=0 " +
                                quote( dir + "/out.264" ), &sar ), 0 ) << sar;
        // ffprobe prints the bare ratio and a line feed, so the whole output can be compared.
        EXPECT_EQ( sar, std::to_string( c.w ) + ":" + std::to_string( c.h ) + "\n" ) << c.args;
    }
}

/* ---- SIGINT ---- */

/* A run reading an endless pipe stops after the picture in hand: the
 * message, status 0 and a complete file without the delayed pictures. */
TEST( CliInterrupt, SigintEndsCleanly )
{
    for( const char *ext : { "264", "mkv" } )
    {
        std::string dir = scratch_dir( std::string( "cli_sigint_" ) + ext );
        std::string out = std::string( "out." ) + ext;
        // The encoder is the last command of the background pipeline, so $! is its process: the
        // signal goes to it and not to ffmpeg, and wait returns its status. The loop waits up to
        // 600 * 0.05 = 30 s for a progress line, in the form without a total that a pipe gives, so
        // that the signal finds the encoder at work.
        std::string cmd =
            quote( ffmpeg_bin() ) + " -nostdin -v error -filter_complex testsrc2=size=64x48:rate=25 -pix_fmt yuv420p "
            "-f yuv4mpegpipe - 2>/dev/null | " + quote( pellix_bin() ) + " " + base_opts +
            " --keyint 10 --dump-yuv recon.yuv -o " + out + " --demuxer y4m - 2>err.txt & pid=$!; "
            "i=0; while [ $i -lt 600 ] && ! grep -q ' frames: ' err.txt 2>/dev/null; do sleep 0.05; i=$((i+1)); done; "
            "sleep 0.3; kill -INT $pid; wait $pid; echo \"status=$?\"";
        run_result_t r = run_shell( dir, cmd );
        std::string err = read_text( dir + "/err.txt" );
        // The status is read from the echoed text, as the shell's own status would be that of
        // echo.
        ASSERT_NE( r.out.find( "status=0" ), std::string::npos ) << r.out << err;
        int in_frames = -1, out_frames = -1;
        ASSERT_TRUE( aborted_counts( err, &in_frames, &out_frames ) ) << err;
        EXPECT_GT( out_frames, 0 );
        // Pictures read but still held back in the encoder at the signal are dropped, so more may
        // have gone in than came out.
        EXPECT_GE( in_frames, out_frames );
        int frames;
        double fps, kbps;
        ASSERT_TRUE( summary( err, &frames, &fps, &kbps ) ) << err;
        EXPECT_EQ( frames, out_frames );
        stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", 64, 48 );
        EXPECT_TRUE( res.ok ) << res.message;
        // The dump has to stop at the same picture as the stream, and the summary, the abort
        // message and the decoder have to agree on the number.
        EXPECT_EQ( res.frames, out_frames );
    }
}

} // namespace
