/* The benchmark script's own checks: its options, the memory breakdown it
 * computes from an encoder's settings, its summary of pellix_bench and its
 * table.  Nothing here encodes or times anything: the benchmark itself never
 * runs under CTest. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include "tests/support/test_support.h"

namespace {

using pellix_test::run_command;

std::string script() { return pellix_test::source_dir() + "/scripts/bench.sh"; }
std::string report() { return "python3 " + pellix_test::source_dir() + "/scripts/bench_report.py"; }

/* Single quotes for the shell. */
std::string shell_quoted( const std::string &s )
{
    std::string q = "'";
    for( char c : s )
        q += c == '\'' ? std::string( "'\\''" ) : std::string( 1, c );
    return q + "'";
}

std::map<std::string, std::string> key_values( const std::string &text )
{
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while( pos < text.size() )
    {
        size_t end = text.find( '\n', pos );
        if( end == std::string::npos )
            end = text.size();
        std::string line = text.substr( pos, end - pos );
        size_t eq = line.find( '=' );
        if( eq != std::string::npos )
            kv[line.substr( 0, eq )] = line.substr( eq + 1 );
        pos = end + 1;
    }
    return kv;
}

bool exists( const std::string &path )
{
    struct stat st;
    return stat( path.c_str(), &st ) == 0;
}

void write_text( const std::string &path, const std::string &text )
{
    ASSERT_TRUE( pellix_test::write_file( path, text.data(), text.size() ) ) << path;
}

std::string read_text( const std::string &path )
{
    std::vector<uint8_t> data;
    if( !pellix_test::read_file( path, data ) )
        return "";
    return std::string( data.begin(), data.end() );
}

TEST( BenchScript, ParsesAsBash )
{
    std::string out;
    EXPECT_EQ( run_command( "bash -n " + script(), &out ), 0 ) << out;
}

TEST( BenchScript, HelpNamesTheOptions )
{
    std::string out;
    ASSERT_EQ( run_command( "bash " + script() + " --help", &out ), 0 ) << out;
    EXPECT_NE( out.find( "usage: scripts/bench.sh" ), std::string::npos ) << out;
    for( const char *opt : { "--out", "--presets", "--sections", "--threads", "--quick", "--repeat", "--no-build", "--no-verify-speed",
                             "--x", "--opt" } )
        EXPECT_NE( out.find( opt ), std::string::npos ) << opt;
}

/* Bad options are refused before anything is built or written. */
TEST( BenchScript, RefusesBadOptions )
{
    struct bad_t { const char *args; const char *message; };
    static const bad_t cases[] =
    {
        { "--presets nosuch", "unknown preset 'nosuch'" },
        { "--presets placebo..ultrafast", "bad preset range 'placebo..ultrafast'" },
        { "--presets ,", "--presets chose no preset" },
        { "--presets", "--presets needs a list" },
        { "--frames 100", "--frames must be at least 200" },
        { "--frames 2x0", "--frames must be a whole number" },
        { "--sections compression,sound", "unknown section 'sound'" },
        { "--sizes 480p", "unknown size '480p'" },
        { "--threads 0", "bad thread count '0'" },
        { "--qp 22,27,32", "at least four QP and four CRF points" },
        { "--crf 18,x,28,33", "bad rate point 'x'" },
        { "--peer-complexity 3", "--peer-complexity must be 0, 1 or 2" },
        { "--repeat 0", "must be at least 1" },
        { "--bogus", "unknown option: --bogus" },
        { "--x", "--x needs encoder options" },
        { "--x ' '", "--x needs encoder options" },
        { "--opt", "--opt needs an encoder option" },
        { "--x '--ref 2 --qp 20'", "extra encoder option --qp is set by the benchmark itself" },
        { "--opt --threads=4", "extra encoder option --threads is set by the benchmark itself" },
        { "--x '-o x.264'", "extra encoder option -o is set by the benchmark itself" },
    };
    std::string dir = pellix_test::scratch_dir( "bench_bad_options" ) + "/out";
    int ran = 0;
    for( const bad_t &c : cases )
    {
        std::string out;
        int rc = run_command( "bash " + script() + " --out " + dir + " " + c.args, &out );
        EXPECT_NE( rc, 0 ) << c.args;
        EXPECT_NE( out.find( c.message ), std::string::npos ) << c.args << ": " << out;
        EXPECT_FALSE( exists( dir ) ) << c.args << " created the output directory";
        ran++;
    }
    EXPECT_EQ( ran, (int)( sizeof( cases ) / sizeof( cases[0] ) ) );
}

/* An output directory holding the test build's pellix, for a run with
 * --no-build. */
std::string bench_out_with_pellix( const std::string &name )
{
    std::string dir = pellix_test::scratch_dir( name ) + "/out";
    std::string out;
    EXPECT_EQ( run_command( "mkdir -p " + dir + " && ln -sf " + shell_quoted( pellix_test::binary_dir() + "/pellix" ) + " " +
                            dir + "/pellix", &out ), 0 ) << out;
    return dir;
}

/* Extra options reach every encode of a run (seen in each stream's own
 * options string, not in anything the script prints) and are named in the
 * report's header; every stream still decodes to its reconstruction. */
TEST( BenchScript, ExtraOptionsReachEveryEncode )
{
    std::string dir = bench_out_with_pellix( "bench_extra_options" );
    std::string out;
    int rc = run_command( "bash " + script() + " --out " + dir + " --no-build --sections compression --presets ultrafast"
                          " --jobs 3 --x '--ref 2  --keyint 30' --opt --nr=100", &out );
    ASSERT_EQ( rc, 0 ) << out;
    std::string txt = read_text( dir + "/bench.txt" );
    EXPECT_NE( txt.find( "extra encoder options: --ref 2 --keyint 30 --nr=100\n" ), std::string::npos ) << txt;
    std::string list;
    ASSERT_EQ( run_command( "find " + dir + "/bench-work/rd -name s.264 | sort", &list ), 0 );
    int streams = 0;
    size_t pos = 0;
    while( pos < list.size() )
    {
        size_t end = list.find( '\n', pos );
        if( end == std::string::npos )
            end = list.size();
        std::string path = list.substr( pos, end - pos );
        pos = end + 1;
        if( path.empty() )
            continue;
        std::string opts = read_text( path );
        size_t at = opts.find( "options: " );
        ASSERT_NE( at, std::string::npos ) << path;
        opts = opts.substr( at, opts.find( '\0', at ) - at );
        for( const char *want : { " ref=2 ", " keyint=30 ", " nr=100 " } )
            EXPECT_NE( opts.find( want ), std::string::npos ) << path << " lacks" << want << ": " << opts;
        streams++;
    }
    /* two clips x (four QP + four CRF points) */
    EXPECT_EQ( streams, 16 ) << list;
    std::string points = read_text( dir + "/rd-points.csv" );
    EXPECT_EQ( std::count( points.begin(), points.end(), '\n' ), 17 ) << points;
}

/* An option pellix refuses stops the run before any figure is taken. */
TEST( BenchScript, RefusedExtraOptionStopsTheRun )
{
    std::string dir = bench_out_with_pellix( "bench_extra_refused" );
    std::string out;
    EXPECT_NE( run_command( "bash " + script() + " --out " + dir + " --no-build --sections compression --presets ultrafast"
                            " --x '--ref 2 --no-such-option'", &out ), 0 );
    EXPECT_NE( out.find( "pellix refuses the extra options '--ref 2 --no-such-option'" ), std::string::npos ) << out;
    EXPECT_FALSE( exists( dir + "/rd-points.csv" ) );
    EXPECT_FALSE( exists( dir + "/bench-work/rd" ) );
}

/* Options string of a medium-like encode at 8 threads with the macroblock
 * tree on. */
const char *medium_options =
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=0 threads=8 sliced_threads=0 "
    "interlaced=0 bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 direct=1 weightb=1 open_gop=0 weightp=2 "
    "keyint=250 keyint_min=25 scenecut=40 intra_refresh=0 rc_lookahead=40 rc=crf mbtree=1 crf=23.0 "
    "qcomp=0.60 qpmin=0 qpmax=69 qpstep=4 ip_ratio=1.40 aq=0";

/* Expected figures follow from the frame layout rules: luma stride W + 64
 * rounded up to the cache line (a multiple of 1024 gets one line more), luma
 * plane stride x (H + 2 x 32) plus 128 when that is a multiple of 1024; the
 * lookahead holds max(bframes, rc_lookahead) frames plus bframes + 1 between
 * threads; references are ref plus one for a B-pyramid, plus one per frame
 * thread. */
TEST( BenchBreakdown, FrameGeometryAndCounts )
{
    std::string out;
    ASSERT_EQ( run_command( report() + " breakdown 1920 1080 " + shell_quoted( medium_options ) + " 'MMX2 SSE2Fast Cache64'", &out ), 0 ) << out;
    std::map<std::string, std::string> kv = key_values( out );
    EXPECT_EQ( kv["height"], "1088" );
    EXPECT_EQ( kv["stride"], "1984" );
    EXPECT_EQ( kv["lowres_stride"], "1024" );
    EXPECT_EQ( kv["luma_plane"], std::to_string( 1984 * 1152 + 128 ) );
    EXPECT_EQ( kv["chroma_plane"], std::to_string( 1984 * ( 544 + 32 ) ) );
    EXPECT_EQ( kv["thread_frames"], "8" );
    EXPECT_EQ( kv["lookahead_delay"], "40" );
    EXPECT_EQ( kv["window_frames"], "44" );
    EXPECT_EQ( kv["input_frames"], "52" );
    EXPECT_EQ( kv["recon_frames"], "12" );
    /* Reconstruction frames carry the three half-pixel planes beside the picture. */
    long recon = std::stol( kv["recon_frame_bytes"] );
    EXPECT_GE( recon, 4L * ( 1984 * 1152 + 128 ) + 1984 * 576 );
    EXPECT_LT( recon, 4L * ( 1984 * 1152 + 128 ) + 1984 * 576 + 2 * 1024 * 1024 );
    long required = std::stol( kv["required_bytes"] );
    EXPECT_GE( required, 12 * recon + 52 * std::stol( kv["input_frame_bytes"] ) );
}

TEST( BenchBreakdown, SixteenByteAlignmentAndOneThread )
{
    std::string opts = medium_options;
    opts.replace( opts.find( "threads=8" ), 9, "threads=1" );
    opts.replace( opts.find( "subme=7" ), 7, "subme=0" );
    std::string out;
    ASSERT_EQ( run_command( report() + " breakdown 960 540 " + shell_quoted( opts ) + " 'MMX2 SSE2'", &out ), 0 ) << out;
    std::map<std::string, std::string> kv = key_values( out );
    EXPECT_EQ( kv["stride"], "1040" );      /* 960 + 64 is 1024: one alignment step more */
    EXPECT_EQ( kv["height"], "544" );
    EXPECT_EQ( kv["thread_frames"], "1" );
    EXPECT_EQ( kv["sync_lookahead"], "0" );
    EXPECT_EQ( kv["window_frames"], "40" );
    EXPECT_EQ( kv["recon_frames"], "5" );
    long luma = std::stol( kv["luma_plane"] );
    EXPECT_EQ( luma, 1040L * ( 544 + 64 ) );
    /* Without sub-pixel refinement a reconstruction frame has no half-pixel planes. */
    EXPECT_LT( std::stol( kv["recon_frame_bytes"] ), 2 * luma );
}

TEST( BenchBreakdown, RefusesAnIncompleteOptionsString )
{
    std::string out;
    EXPECT_NE( run_command( report() + " breakdown 1920 1080 'cabac=1 ref=3' 'MMX2'", &out ), 0 );
    EXPECT_NE( out.find( "options string has no" ), std::string::npos ) << out;
}

/* A pellix_bench output in which the machine has SSE2 but not SSSE3: the
 * installed member is the one of the largest flag set the machine covers,
 * never a cache-line variant it lacks. */
TEST( BenchPrimitives, SummarisesTheInstalledMembers )
{
    std::string dir = pellix_test::scratch_dir( "bench_primitives" );
    write_text( dir + "/bench.txt",
        "test seed 1\n"
        "flags of this machine: mmx+mmx2+sse+sse2+lzcnt\n"
        "pixel.sad[16x16]                     none                        6.0 ns  x1.00\n"
        "pixel.sad[16x16]                     mmx+mmx2+sse               12.0 ns  x0.50\n"
        "pixel.sad[16x16]                     mmx+mmx2+sse+cache64        3.0 ns  x2.00\n"
        "pixel.sad[16x16]                     mmx+mmx2+sse+sse2           8.0 ns  x0.75\n"
        "pixel.sad[16x16]                     mmx+mmx2+sse+sse2+ssse3     1.0 ns  x6.00\n"
        "pixel.sad[8x8]                       none                        4.0 ns  x1.00\n"
        "pixel.sad[8x8]                       mmx+mmx2+sse                1.0 ns  x3.00\n"
        "predict.4x4_ddr                      none                        2.0 ns  x1.00\n"
        "predict.4x4_h                        none                        2.0 ns  x1.00\n"
        "predict.4x4_h                        mmx+mmx2+sse+sse2           1.0 ns  x2.00\n"
        "mc.copy[8x8]                         none                        2.0 ns  x1.00\n"
        "mc.copy[8x8]                         mmx                         2.1 ns  x0.97\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " primitives " + dir + "/bench.txt " + dir + "/p.csv", &out ), 0 ) << out;
    std::string csv = read_text( dir + "/p.csv" );
    /* geomean of 0.75 and 3.00 is 1.50 */
    EXPECT_NE( csv.find( "pixel.sad,2,2,1.50,0.75,pixel.sad[16x16],3.00,pixel.sad[16x16](x0.75)" ), std::string::npos ) << csv;
    EXPECT_NE( csv.find( "predict.4x4,2,1,2.00,2.00,predict.4x4_h,2.00,\n" ), std::string::npos ) << csv;
    /* Within measurement noise of the portable routine: not listed as slower. */
    EXPECT_NE( csv.find( "mc.copy,1,1,0.97,0.97,mc.copy[8x8],0.97,\n" ), std::string::npos ) << csv;
}

TEST( BenchPrimitives, RefusesOutputWithoutTimings )
{
    std::string dir = pellix_test::scratch_dir( "bench_primitives_bad" );
    write_text( dir + "/none.txt", "flags of this machine: mmx\n3 failures: no timings\n" );
    write_text( dir + "/noflags.txt", "pixel.sad[8x8]  none  4.0 ns  x1.00\n" );
    std::string out;
    EXPECT_NE( run_command( report() + " primitives " + dir + "/none.txt " + dir + "/p.csv", &out ), 0 );
    EXPECT_NE( out.find( "no timings" ), std::string::npos ) << out;
    EXPECT_NE( run_command( report() + " primitives " + dir + "/noflags.txt " + dir + "/p.csv", &out ), 0 );
    EXPECT_NE( out.find( "flags of this machine" ), std::string::npos ) << out;
}

/* Speed ratios are the median of runs taken side by side; the thread
 * scaling divides by the one-thread figure of the same preset. */
TEST( BenchTable, SpeedRatiosAndFailures )
{
    std::string dir = pellix_test::scratch_dir( "bench_table" );
    const char *head = "size,preset,threads,rep,frames,qp,pellix_s,pellix_fps,pellix_kbps,pellix_peak_kb,"
                       "peer_s,peer_fps,peer_kbps,peer_peak_kb\n";
    write_text( dir + "/speed-runs.csv", std::string( head ) +
        "1080p,medium,1,1,200,27,20,10.00,3000,1,5,40.00,2500,1\n"
        "1080p,medium,8,1,200,27,4,50.00,3000,1,2,100.00,2500,1\n"
        "1080p,medium,8,2,200,27,4,90.00,3000,1,2,100.00,2500,1\n"
        "1080p,medium,8,3,200,27,4,70.00,3000,1,2,100.00,2500,1\n" );
    write_text( dir + "/failures.txt", "speed 1080p 8 slow: the stream decodes to 199 pictures, not 200\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    std::string csv = read_text( dir + "/bench.csv" );
    EXPECT_NE( csv.find( "speed,1080p,medium,8,,fps_ratio,0.700" ), std::string::npos ) << csv;
    EXPECT_NE( csv.find( "speed,1080p,medium,1,,fps_ratio,0.250" ), std::string::npos ) << csv;
    EXPECT_NE( csv.find( "speed,1080p,medium,8,,thread_scaling,7.00" ), std::string::npos ) << csv;
    std::string txt = read_text( dir + "/bench.txt" );
    EXPECT_EQ( txt, out );
    EXPECT_NE( txt.find( "FAILURES\nspeed 1080p 8 slow" ), std::string::npos ) << txt;
}

/* The line of the table that starts with text, or "". */
std::string table_line( const std::string &txt, const std::string &text )
{
    size_t pos = txt.find( "\n" + text );
    if( pos == std::string::npos )
        return "";
    size_t end = txt.find( '\n', pos + 1 );
    return txt.substr( pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1 );
}

std::string last_word( const std::string &line )
{
    size_t sp = line.find_last_of( ' ' );
    return sp == std::string::npos ? line : line.substr( sp + 1 );
}

/* Each goal is judged on every figure it covers: one clip above the limit
 * misses it, a figure the run left out is reported as not measured. */
TEST( BenchTable, JudgesTheTargets )
{
    std::string dir = pellix_test::scratch_dir( "bench_targets" );
    write_text( dir + "/bdrate.csv", "clip,preset,mode,bdrate\n"
        "foreman_cif_60f,medium,qp,-45.0\nbbb_meadow_cut_720p_40f,medium,qp,-38.5\n"
        "foreman_cif_60f,veryfast,qp,-30.0\nbbb_meadow_cut_720p_40f,veryfast,qp,-26.0\n" );
    write_text( dir + "/speed-runs.csv",
        "size,preset,threads,rep,frames,qp,pellix_s,pellix_fps,pellix_kbps,pellix_peak_kb,peer_s,peer_fps,peer_kbps,peer_peak_kb\n"
        "1080p,medium,1,1,200,27,20,10.00,3000,1,5,40.00,2500,1\n"
        "1080p,medium,8,1,200,27,4,50.00,3000,1,2,100.00,2500,1\n"
        "1080p,veryfast,8,1,200,27,4,99.00,3000,1,2,100.00,2500,1\n"
        "720p,veryfast,8,1,200,27,4,300.00,3000,1,2,100.00,2500,1\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    struct expect_t { const char *target; const char *verdict; };
    static const expect_t cases[] =
    {
        { "medium BD-rate <= -40 %", "MISSED" },
        { "veryfast BD-rate <= -25 %", "met" },
        { "medium >= 0.5x openh264 fps", "met" },
        { "veryfast faster than openh264", "MISSED" },
        { "ultrafast >= 3x openh264", "measured" },
        { "medium 1080p: 8 threads >= 6x", "MISSED" },
        { "peak memory <= 1.25x", "measured" },
    };
    for( const expect_t &c : cases )
    {
        std::string line = table_line( out, c.target );
        ASSERT_FALSE( line.empty() ) << c.target << " is not in\n" << out;
        EXPECT_EQ( last_word( line ), c.verdict ) << line;
    }
}

/* Hot routines of a profile are named with the speed-up of their slot's
 * installed member; routines below 2 % are left out. */
TEST( BenchTable, ProfileNamesTheSlotsOfHotRoutines )
{
    std::string dir = pellix_test::scratch_dir( "bench_profile" );
    write_text( dir + "/profile.csv", "preset,threads,percent,symbol\n"
        "medium,8,48.6,\"qenc_pixel_sad_16x16_sse2\"\n"
        "medium,8,9.5,\"qenc_hpel_filter_avx\"\n"
        "medium,8,3.0,\"qenc_pixel_satd_8x4\"\n"
        "medium,8,1.5,\"qenc_pixel_ssd_8x8_sse2\"\n" );
    write_text( dir + "/primitive-slots.csv", "slot,flags,portable_ns,ns,speedup\n"
        "pixel.sad[16x16],mmx+mmx2+sse+sse2,6.0,5.0,1.20\n"
        "mc.hpel_filter,mmx+avx,60,10,6.00\n"
        "pixel.satd[8x4],none,3.0,3.0,1.00\n"
        "pixel.ssd[8x8],mmx+sse2,3.0,1.0,3.00\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    EXPECT_EQ( last_word( table_line( out, "medium        8  48.6" ) ), "x1.20" ) << out;
    EXPECT_EQ( last_word( table_line( out, "medium        8   9.5" ) ), "x6.00" ) << out;
    EXPECT_EQ( last_word( table_line( out, "medium        8   3.0" ) ), "portable" ) << out;
    EXPECT_EQ( out.find( "qenc_pixel_ssd_8x8_sse2" ), std::string::npos ) << out;
}

TEST( BenchTable, RefusesAnEmptyDirectory )
{
    std::string dir = pellix_test::scratch_dir( "bench_table_empty" );
    std::string out;
    EXPECT_NE( run_command( report() + " table " + dir, &out ), 0 );
    EXPECT_NE( out.find( "no figures" ), std::string::npos ) << out;
}

} // namespace
