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
                             "--x", "--opt", "--long-frames", "--speed-fractions", "--bitrates", "speedcontrol", "twopass",
                             "tools" } )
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
        { "--opt --pass=1", "extra encoder option --pass is set by the benchmark itself" },
        { "--x '--stats other.log'", "extra encoder option --stats is set by the benchmark itself" },
        { "--x '--speed 2'", "extra encoder option --speed is set by the benchmark itself" },
        { "--long-frames 499", "--long-frames must be at least 500" },
        { "--long-frames 5e2", "--long-frames must be a whole number" },
        { "--speed-fractions 0,0.5", "bad speed fraction '0'" },
        { "--speed-fractions 0.5,1.5", "bad speed fraction '1.5'" },
        { "--speed-fractions 0.00", "bad speed fraction '0.00'" },
        { "--speed-fractions -0.5", "bad speed fraction '-0.5'" },
        { "--speed-fractions ,", "--speed-fractions chose no value" },
        { "--bitrates 1000,x", "bad bitrate 'x'" },
        { "--bitrates 20", "bad bitrate '20'" },
        { "--bitrates ,", "--bitrates chose no value" },
        { "--sections twopass,tool", "unknown section 'tool'" },
        { "--primitive-runs 0", "--primitive-runs must be a whole number, at least 1" },
        { "--primitive-runs x", "--primitive-runs must be a whole number, at least 1" },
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

/* The build the script configures is told the shared folder the run uses
 * (PELLIX_SHARED): a checkout that does not sit beside the shared folder
 * has no default to find it by.  A stand-in cmake on the PATH records its
 * arguments and fails, which stops the run there. */
TEST( BenchScript, TellsTheBuildWhereTheSharedFolderIs )
{
    std::string dir = pellix_test::scratch_dir( "bench_shared_arg" );
    std::string out;
    ASSERT_EQ( run_command( "mkdir -p " + dir + "/bin", &out ), 0 ) << out;
    write_text( dir + "/bin/cmake", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"" + dir + "/cmake-args\"\nexit 1\n" );
    ASSERT_EQ( run_command( "chmod +x " + dir + "/bin/cmake", &out ), 0 ) << out;
    std::string shared = pellix_test::shared_dir();
    EXPECT_NE( run_command( "PATH=" + dir + "/bin:$PATH PELLIX_SHARED=" + shell_quoted( shared ) + " bash " + script() +
                            " --out " + dir + "/out --sections compression", &out ), 0 );
    EXPECT_NE( out.find( "bench: cmake failed" ), std::string::npos ) << out;
    std::string real;
    ASSERT_EQ( run_command( "cd " + shell_quoted( shared ) + " && pwd", &real ), 0 );
    real.erase( real.find_last_not_of( "\n" ) + 1 );
    std::string args = read_text( dir + "/cmake-args" );
    EXPECT_NE( args.find( "\n-DPELLIX_SHARED=" + real + "\n" ), std::string::npos ) << args;
    EXPECT_NE( args.find( "\n-DCMAKE_BUILD_TYPE=Release\n" ), std::string::npos ) << args;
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

std::string table_line( const std::string &txt, const std::string &text );
std::string last_word( const std::string &line );

/* One line of pellix_bench output. */
std::string bench_line( const char *slot, const char *flags, double ns, double speedup, bool installed = false )
{
    char line[200];
    snprintf( line, sizeof( line ), "%-36s %-48s %10.1f ns  x%.2f%s\n", slot, flags, ns, speedup,
              installed ? "  installed" : "" );
    return line;
}

/* Three runs of pellix_bench on a machine with SSE2 (not flagged slow).
 * pixel.sad_aligned[16x16]'s SSE2 member is first installed at the set with
 * the slow-SSE2 quirk, which this machine lacks, so only the installed mark
 * names it (the largest covered set would be the MMX member at x0.50).
 * Best times: 10 ns portable over 5 ns is x2.00, though no single run shows
 * it.  mc.copy[8x8] is slower in every run: 2 / 3 ns = x0.67.
 * pixel.sad[8x8] is slower in two disturbed runs only: best 4 / 3 ns =
 * x1.33.  The zigzag slots come again after "field scans:" (field members
 * of the same names) and stay apart from the frame ones. */
TEST( BenchPrimitives, BestOfRunsAndTheInstalledMember )
{
    std::string dir = pellix_test::scratch_dir( "bench_primitives_runs" );
    struct run_t { double sad_c, sad_v, copy_c, copy_v, sad8_c, sad8_v; };
    static const run_t runs[] =
    {
        { 12.0, 8.0, 2.0, 3.0, 4.0, 5.0 },
        { 10.0, 6.0, 2.5, 3.5, 4.0, 3.0 },
        { 15.0, 5.0, 2.0, 3.0, 6.0, 7.5 },
    };
    std::string files;
    int n = 0;
    for( const run_t &r : runs )
    {
        std::string text = "test seed 1\nflags of this machine: mmx+mmx2+sse+sse2+lzcnt\n";
        text += bench_line( "pixel.sad_aligned[16x16]", "none", r.sad_c, 1.0 );
        text += bench_line( "pixel.sad_aligned[16x16]", "mmx+mmx2+sse", r.sad_c * 2, 0.5 );
        text += bench_line( "pixel.sad_aligned[16x16]", "mmx+mmx2+sse+sse2+sse2slow", r.sad_v, r.sad_c / r.sad_v, true );
        text += bench_line( "pixel.sad[8x8]", "none", r.sad8_c, 1.0 );
        text += bench_line( "pixel.sad[8x8]", "mmx+mmx2+sse", r.sad8_v, r.sad8_c / r.sad8_v, true );
        text += bench_line( "mc.copy[8x8]", "none", r.copy_c, 1.0 );
        text += bench_line( "mc.copy[8x8]", "mmx", r.copy_v, r.copy_c / r.copy_v, true );
        text += bench_line( "predict.4x4_h", "none", 2.0, 1.0, true );
        text += bench_line( "zigzag.scan_8x8", "none", 20.0, 1.0 );
        text += bench_line( "zigzag.scan_8x8", "mmx+mmx2+sse+sse2", 10.0, 2.0, true );
        text += "field scans:\n";
        text += bench_line( "zigzag.scan_8x8", "none", 20.0, 1.0 );
        text += bench_line( "zigzag.scan_8x8", "mmx+mmx2+sse", 40.0, 0.5, true );
        std::string path = dir + "/run" + std::to_string( ++n ) + ".txt";
        write_text( path, text );
        files += ( files.empty() ? "" : "," ) + path;
    }
    std::string out;
    ASSERT_EQ( run_command( report() + " primitives " + files + " " + dir + "/p.csv " + dir + "/slots.csv", &out ), 0 ) << out;
    std::string slots = read_text( dir + "/slots.csv" );
    static const char *const rows[] =
    {
        "slot,flags,portable_ns,ns,speedup,run_speedups\n",
        "pixel.sad_aligned[16x16],mmx+mmx2+sse+sse2+sse2slow,10.0,5.0,2.00,1.50 1.67 3.00\n",
        "pixel.sad[8x8],mmx+mmx2+sse,4.0,3.0,1.33,0.80 1.33 0.80\n",
        "mc.copy[8x8],mmx,2.0,3.0,0.67,0.67 0.71 0.67\n",
        "predict.4x4_h,none,2.0,2.0,1.00,1.00 1.00 1.00\n",
        "zigzag.scan_8x8,mmx+mmx2+sse+sse2,20.0,10.0,2.00,2.00 2.00 2.00\n",
        "zigzag.scan_8x8[field],mmx+mmx2+sse,20.0,40.0,0.50,0.50 0.50 0.50\n",
    };
    std::string expected;
    for( const char *r : rows )
        expected += r;
    EXPECT_EQ( slots, expected );
    std::string fam = read_text( dir + "/p.csv" );
    EXPECT_NE( fam.find( "\nmc.copy,1,1,0.67,0.67,mc.copy[8x8],0.67,mc.copy[8x8](x0.67)\n" ), std::string::npos ) << fam;
    EXPECT_NE( fam.find( "\npixel.sad,1,1,1.33,1.33,pixel.sad[8x8],1.33,\n" ), std::string::npos ) << fam;
    EXPECT_NE( fam.find( "\npixel.sad_aligned,1,1,2.00,2.00,pixel.sad_aligned[16x16],2.00,\n" ), std::string::npos ) << fam;
    EXPECT_NE( fam.find( "\nzigzag.scan,2,2,1.00,0.50,zigzag.scan_8x8[field],2.00,zigzag.scan_8x8[field](x0.50)\n" ),
               std::string::npos ) << fam;
}

/* Runs that cannot be put together, or marks that name no single member,
 * are refused with the reason. */
TEST( BenchPrimitives, RefusesRunsThatDisagree )
{
    std::string dir = pellix_test::scratch_dir( "bench_primitives_disagree" );
    const std::string head = "flags of this machine: mmx+mmx2+sse+sse2\n";
    const std::string sad = bench_line( "pixel.sad[8x8]", "none", 4.0, 1.0 ) +
                            bench_line( "pixel.sad[8x8]", "mmx+mmx2+sse", 2.0, 2.0, true );
    const std::string ssd = bench_line( "pixel.ssd[8x8]", "none", 4.0, 1.0 ) +
                            bench_line( "pixel.ssd[8x8]", "mmx+mmx2+sse+sse2", 2.0, 2.0, true );
    write_text( dir + "/good.txt", head + sad + ssd );
    struct bad_t { const char *name; std::string text; const char *message; };
    const bad_t cases[] =
    {
        { "other_slots", head + sad, "did not time the same slots" },
        { "other_host", "flags of this machine: mmx+mmx2+sse+sse2+ssse3\n" + sad + ssd, "different flags" },
        { "two_marks", head + bench_line( "pixel.sad[8x8]", "none", 4.0, 1.0, true ) +
                       bench_line( "pixel.sad[8x8]", "mmx+mmx2+sse", 2.0, 2.0, true ) + ssd, "two members marked installed" },
        { "unmarked", head + sad + bench_line( "pixel.ssd[8x8]", "none", 4.0, 1.0 ) +
                      bench_line( "pixel.ssd[8x8]", "mmx+mmx2+sse+sse2", 2.0, 2.0 ), "no installed member for pixel.ssd[8x8]" },
    };
    int ran = 0;
    for( const bad_t &c : cases )
    {
        write_text( dir + "/" + c.name + ".txt", c.text );
        std::string out;
        /* The bad run second: alone, most of them are a fine output. */
        std::string files = std::string( c.name ) == "two_marks" || std::string( c.name ) == "unmarked"
                          ? dir + "/" + c.name + ".txt" : dir + "/good.txt," + dir + "/" + c.name + ".txt";
        EXPECT_NE( run_command( report() + " primitives " + files + " " + dir + "/p.csv", &out ), 0 ) << c.name;
        EXPECT_NE( out.find( c.message ), std::string::npos ) << c.name << ": " << out;
        ran++;
    }
    EXPECT_EQ( ran, 4 );
    std::string out;
    EXPECT_EQ( run_command( report() + " primitives " + dir + "/good.txt," + dir + "/good.txt " + dir + "/p.csv", &out ), 0 ) << out;
}

/* The test build's own pellix_bench marks one installed member in every
 * slot it times: the summary refuses an output where a slot has none or
 * two, and the slots' list has one row per slot. */
TEST( BenchPrimitives, PellixBenchMarksEveryInstalledMember )
{
    std::string dir = pellix_test::scratch_dir( "bench_primitives_real" );
    std::string out;
    ASSERT_EQ( run_command( pellix_test::binary_dir() + "/tests/pellix_bench --iterations=1 --filter=pixel.sad >" + dir + "/b.txt", &out ), 0 ) << out;
    std::string text = read_text( dir + "/b.txt" );
    ASSERT_EQ( run_command( report() + " primitives " + dir + "/b.txt " + dir + "/p.csv " + dir + "/slots.csv", &out ), 0 ) << out;
    std::string slots = read_text( dir + "/slots.csv" );
    size_t marks = 0, pos = 0;
    while( ( pos = text.find( "  installed\n", pos ) ) != std::string::npos )
        marks++, pos++;
    /* pixel.sad has seven sizes; with pixel.sad_aligned, _x3 and _x4 more */
    EXPECT_GE( marks, 7u ) << text;
    EXPECT_EQ( (size_t)std::count( slots.begin(), slots.end(), '\n' ), marks + 1 ) << slots;
    EXPECT_NE( slots.find( "\npixel.sad[16x16]," ), std::string::npos ) << slots;
}

/* Every installed member below x1.00 is listed, slowest first, with its
 * best times and single runs; below x0.95 it is slower, above it within
 * the noise, and the vector target names the slower ones. */
TEST( BenchTable, ListsTheSlowerMembers )
{
    std::string dir = pellix_test::scratch_dir( "bench_slower" );
    write_text( dir + "/primitive-slots.csv", "slot,flags,portable_ns,ns,speedup,run_speedups\n"
        "pixel.sad[8x8],mmx+mmx2+sse,4.0,5.0,0.80,0.80 0.78 0.79\n"
        "mc.copy[8x8],mmx,2.0,2.1,0.97,0.94 0.97 1.01\n"
        "mc.copy[16x16],mmx+mmx2+sse+sse2,2.0,1.0,2.00,2.00 1.90 1.80\n"
        "predict.4x4_h,none,2.0,2.0,1.00,1.00 1.00 1.00\n"
        "predict.4x4_hu,mmx+mmx2+sse,4.0,10.0,0.40,0.40 0.41 0.39\n" );
    write_text( dir + "/primitives.csv", "family,slots,vector_slots,geomean_speedup,min_speedup,min_slot,max_speedup,slower_than_portable\n"
        "pixel.sad,1,1,0.80,0.80,pixel.sad[8x8],0.80,pixel.sad[8x8](x0.80)\n"
        "mc.copy,2,2,1.39,0.97,mc.copy[8x8],2.00,\n"
        "predict.4x4,2,1,0.40,0.40,predict.4x4_hu,0.40,predict.4x4_hu(x0.40)\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    size_t at = out.find( "Installed vector members slower than their portable routine" );
    ASSERT_NE( at, std::string::npos ) << out;
    std::string section = out.substr( at, out.find( "\n\n", at ) - at );
    EXPECT_NE( section.find( "Primitives" ), 0u );
    size_t hu = section.find( "\npredict.4x4_hu" ), sad = section.find( "\npixel.sad[8x8]" ), copy = section.find( "\nmc.copy[8x8]" );
    ASSERT_NE( hu, std::string::npos ) << section;
    ASSERT_NE( sad, std::string::npos ) << section;
    ASSERT_NE( copy, std::string::npos ) << section;
    EXPECT_LT( hu, sad );
    EXPECT_LT( sad, copy );
    EXPECT_EQ( section.find( "mc.copy[16x16]" ), std::string::npos ) << section;
    EXPECT_EQ( section.find( "predict.4x4_h " ), std::string::npos ) << section;
    EXPECT_NE( table_line( section, "pixel.sad[8x8]" ).find( "4.00       5.00     x0.80  x0.80 x0.78 x0.79  3/3          slower" ),
               std::string::npos ) << section;
    /* one single run of three below the floor */
    EXPECT_NE( table_line( section, "mc.copy[8x8]" ).find( "x0.94 x0.97 x1.01  1/3" ), std::string::npos ) << section;
    EXPECT_NE( table_line( section, "predict.4x4_hu" ).find( "3/3" ), std::string::npos ) << section;
    EXPECT_EQ( last_word( table_line( section, "mc.copy[8x8]" ) ), "noise" ) << section;
    std::string target = table_line( out, "every installed vector member" );
    EXPECT_EQ( last_word( target ), "MISSED" ) << target;
    EXPECT_NE( target.find( "predict.4x4_hu x0.40 pixel.sad[8x8] x0.80" ), std::string::npos ) << target;
    EXPECT_EQ( target.find( "mc.copy[8x8]" ), std::string::npos ) << target;
    std::string csv = read_text( dir + "/bench.csv" );
    EXPECT_NE( csv.find( "primitives,,,,pixel.sad[8x8],slower_member_speedup,0.80\n" ), std::string::npos ) << csv;
}

/* The per-preset line of each clip size: fps and ratio at each thread
 * count (medians of the runs), and both encoders' scaling from one thread
 * to eight: pellix 60 / 10 = x6.00, openh264 100 / 40 = x2.50 (medians
 * of 50, 70, 90 and of 100, 100, 120).  A preset run on one count only
 * has no scaling. */
TEST( BenchTable, SpeedPerPresetSummary )
{
    std::string dir = pellix_test::scratch_dir( "bench_speed_summary" );
    write_text( dir + "/speed-runs.csv",
        "size,preset,threads,rep,frames,qp,pellix_s,pellix_fps,pellix_kbps,pellix_peak_kb,peer_s,peer_fps,peer_kbps,peer_peak_kb\n"
        "1080p,medium,1,1,200,27,20,10.00,3000,1,5,40.00,2500,1\n"
        "1080p,medium,8,1,200,27,4,50.00,3000,1,2,100.00,2500,1\n"
        "1080p,medium,8,2,200,27,4,90.00,3000,1,2,120.00,2500,1\n"
        "1080p,medium,8,3,200,27,4,60.00,3000,1,2,100.00,2500,1\n"
        "1080p,ultrafast,8,1,200,27,1,400.00,3000,1,2,100.00,2500,1\n"
        "720p,medium,8,1,200,27,4,120.00,3000,1,2,240.00,2500,1\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    size_t at = out.find( "Speed per preset at 1080p" );
    ASSERT_NE( at, std::string::npos ) << out;
    std::string section = out.substr( at, out.find( "\n\n", at ) - at );
    EXPECT_NE( table_line( section, "preset" ).find( "1t fps  1t vs openh264  8t fps  8t vs openh264  pellix 8t/1t  openh264 8t/1t" ),
               std::string::npos ) << section;
    /* the 8-thread ratio is the median of 0.50, 0.75 and 0.60 */
    std::string medium = table_line( section, "medium" );
    EXPECT_NE( medium.find( "10.0" ), std::string::npos ) << medium;
    EXPECT_NE( medium.find( "x0.25" ), std::string::npos ) << medium;
    EXPECT_NE( medium.find( "60.0           x0.60         x6.00           x2.50" ), std::string::npos ) << section;
    std::string ultra = table_line( section, "ultrafast" );
    EXPECT_NE( ultra.find( "x4.00" ), std::string::npos ) << ultra;
    EXPECT_EQ( last_word( ultra ), "-" ) << ultra;
    EXPECT_NE( out.find( "Speed per preset at 720p" ), std::string::npos ) << out;
    std::string csv = read_text( dir + "/bench.csv" );
    EXPECT_NE( csv.find( "speed,1080p,medium,8,,peer_thread_scaling,2.50\n" ), std::string::npos ) << csv;
    EXPECT_EQ( last_word( table_line( out, "medium 1080p: 8 threads >= 6x" ) ), "met" ) << out;
}

/* The memory table's peak against the breakdown and against the run on
 * half the clip: 300 MB full over 250 MB half is 1.20, not flat. */
TEST( BenchTable, MemoryAgainstTheBreakdownAndTheClipLength )
{
    std::string dir = pellix_test::scratch_dir( "bench_memory_table" );
    const std::string head = "size,preset,threads,mode,frames,peak_bytes,baseline_bytes,required_total,thread_frames,recon_frames,"
                             "recon_frame_bytes,input_frame_bytes,window_frames,recon_bytes,thread_input_bytes,window_bytes,"
                             "per_thread_bytes,half_peak_bytes,peer_peak_bytes\n";
    write_text( dir + "/memory.csv", head +
        "1080p,medium,8,crf 23,200,314572800,4194304,262144000,8,11,5242880,3145728,48,57671680,25165824,150994944,20971520,262144000,47185920\n"
        "1080p,ultrafast,8,crf 23,200,104857600,4194304,94371840,8,9,3145728,3145728,8,28311552,25165824,25165824,10485760,,47185920\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    std::string medium = table_line( out, "medium " );
    EXPECT_NE( medium.find( " 250       1.20" ), std::string::npos ) << out;
    EXPECT_EQ( last_word( medium ), "1.20" ) << medium;
    /* no half-clip run: no ratio */
    EXPECT_EQ( last_word( table_line( out, "ultrafast " ) ), "4" ) << out;
    std::string flat = table_line( out, "peak memory flat with clip length" );
    EXPECT_NE( flat.find( "medium 1.20" ), std::string::npos ) << flat;
    EXPECT_EQ( last_word( flat ), "MISSED" ) << flat;
    /* 300 / 250 and 100 / 90 against what the settings require */
    std::string req = table_line( out, "peak memory <= 1.25x" );
    EXPECT_NE( req.find( "medium 1.20 ultrafast 1.11" ), std::string::npos ) << req;
    EXPECT_EQ( last_word( req ), "met" ) << req;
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

/* Values at the edges of what the options take pass the checks: the run
 * goes on until it finds no encoder to run. */
TEST( BenchScript, AcceptsValuesAtTheLimits )
{
    std::string dir = pellix_test::scratch_dir( "bench_good_options" ) + "/out";
    std::string out;
    EXPECT_NE( run_command( "bash " + script() + " --out " + dir + " --no-build --sections speedcontrol,twopass,tools"
                            " --speed-fractions 1,.5,0.25,1.0 --bitrates 50,40000 --long-frames 500", &out ), 0 );
    EXPECT_NE( out.find( "no pellix in" ), std::string::npos ) << out;
}

/* The figures of a run's log: the closing line, the speed control's
 * summary, and the steady rate from the progress lines: from the first
 * picture out (1 at 0.5 fps: 2 s) to the last line (300 at 25 fps: 12 s),
 * 299 pictures in 10 s are 29.90 fps.  A log without one of them, or
 * a summary that is no number, is refused (a run that coded nothing must
 * not pass as a figure). */
TEST( BenchSpeedLog, ReadsTheSummaryLines )
{
    std::string dir = pellix_test::scratch_dir( "bench_speedlog" );
    const std::string summary = "qenc [info]: speedcontrol: avg preset=5.250  buffer min=-0.125 max=0.875\n";
    const std::string closing = "encoded 500 frames, 19.96 fps, 1021.37 kb/s\n";
    const std::string progress = "[0.0%] 0/500 frames, 0.00 fps, 0.00 kb/s, eta 0:00:00  "
                                 "[0.2%] 1/500 frames, 0.50 fps, 10488.96 kb/s, eta 0:16:38  "
                                 "[8.0%] 40/500 frames, 22.10 fps, 1604.56 kb/s, eta 0:00:20\r"
                                 "[50.0%] 250/500 frames, 28.00 fps, 1169.33 kb/s, eta 0:00:09  "
                                 "[60.0%] 300/500 frames, 25.00 fps, 1357.71 kb/s, eta 0:00:08     \n";
    write_text( dir + "/good.log", progress + "qenc [warning]: speedcontrol underflow (-0.012000 sec)\n"
                "qenc [info]: kb/s:1021.37\n" + summary + "\n" + closing );
    std::string out;
    ASSERT_EQ( run_command( report() + " speedlog " + dir + "/good.log", &out ), 0 ) << out;
    std::map<std::string, std::string> kv = key_values( out );
    EXPECT_EQ( kv["frames"], "500" );
    EXPECT_EQ( kv["fps"], "19.96" );
    EXPECT_EQ( kv["kbps"], "1021.37" );
    EXPECT_EQ( kv["avg_preset"], "5.25" );
    EXPECT_EQ( kv["buffer_min"], "-0.125" );
    EXPECT_EQ( kv["buffer_max"], "0.875" );
    EXPECT_EQ( kv["steady_fps"], "29.90" );

    struct bad_t { const char *name; std::string text; const char *message; };
    const bad_t cases[] =
    {
        { "no_closing", progress + summary, "no \"encoded N frames\" line" },
        { "no_summary", progress + closing, "no \"speedcontrol: avg preset=\" line" },
        { "nan", progress + "qenc [info]: speedcontrol: avg preset=nan  buffer min=1.000 max=1.000\n" + closing, "not finite" },
        { "garbled", progress + "qenc [info]: speedcontrol: avg preset=5.2.5  buffer min=1.000 max=1.000\n" + closing,
          "no number" },
        /* Only one progress line past the start-up: no span to time. */
        { "one_progress", "[0.0%] 0/500 frames, 0.00 fps\r[90.0%] 450/500 frames, 30.00 fps\n" + summary + closing,
          "too few progress lines" },
    };
    int ran = 0;
    for( const bad_t &c : cases )
    {
        write_text( dir + "/" + c.name + ".log", c.text );
        EXPECT_NE( run_command( report() + " speedlog " + dir + "/" + c.name + ".log", &out ), 0 ) << c.name;
        EXPECT_NE( out.find( c.message ), std::string::npos ) << c.name << ": " << out;
        ran++;
    }
    EXPECT_EQ( ran, 5 );
}

/* An Annex B stream of access units of the given sizes in bytes: a
 * delimiter (six bytes with its four-byte start code), then an IDR slice
 * filling the rest. */
std::vector<uint8_t> annexb_units( const std::vector<int> &sizes )
{
    std::vector<uint8_t> s;
    for( int size : sizes )
    {
        const uint8_t aud[6] = { 0, 0, 0, 1, 0x09, 0xf0 };
        s.insert( s.end(), aud, aud + 6 );
        const uint8_t slice[5] = { 0, 0, 0, 1, 0x65 };
        s.insert( s.end(), slice, slice + 5 );
        s.insert( s.end(), size - 11, 0xaa );
    }
    return s;
}

/* The lines of a trace_headers log for such a stream: the HRD parameters
 * in the first unit, a removal delay of two ticks per unit after the
 * first. */
std::string hrd_trace( int units, long init_delay, int cbr, bool with_hrd = true )
{
    std::string t;
    auto line = [&t]( const char *field, long v ) {
        t += "[trace_headers @ 0x55aa] 40          " + std::string( field ) + "          0101 = " + std::to_string( v ) + "\n";
    };
    for( int n = 0; n < units; n++ )
    {
        line( "nal_unit_type", 9 );
        line( "primary_pic_type", 7 );
        line( "nal_unit_type", 5 );
        if( n == 0 && with_hrd )
        {
            line( "bit_rate_value_minus1[0]", 999 );    /* 1000 << 6 = 64000 bit/s */
            line( "cpb_size_value_minus1[0]", 1999 );   /* 2000 << 4 = 32000 bits */
            line( "bit_rate_scale", 0 );
            line( "cpb_size_scale", 0 );
            line( "cbr_flag[0]", cbr );
            line( "cpb_removal_delay_length_minus1", 23 );
            line( "num_units_in_tick", 1 );
            line( "time_scale", 50 );
        }
        if( n == 0 )
        {
            line( "initial_cpb_removal_delay[0]", init_delay );
            line( "initial_cpb_removal_delay_offset[0]", 0 );
        }
        line( "cpb_removal_delay", 2 * n );
        line( "dpb_output_delay", 2 );
    }
    return t;
}

/* The buffer model on hand-made streams at 64000 bit/s into 32000 bits,
 * units removed every 0.04 s after the first.  With the first removal at
 * 0.5 s the buffer is full then (32000), 8000 bits leave it (24000 left),
 * 2560 arrive before the next removal takes 24000 (2560 left, 0.08), and
 * 2560 more give 5120 against the third unit: 16000 bits do not fit (an
 * underflow, -10880 = -0.34 of the buffer), 1600 do (3520).  Arriving at a
 * constant rate (CBR) from a first removal at 0.6 s the buffer holds 38400
 * then (1.2 of its size: nothing stops the arrival), 40960 - 8000 = 32960
 * before the second removal (8960 = 0.28 left after it). */
TEST( BenchCpb, ModelsTheBuffer )
{
    struct case_t { const char *name; std::vector<int> bytes; long init; int cbr; const char *min, *max, *under; };
    const case_t cases[] =
    {
        { "vbr_underflow", { 1000, 3000, 2000 }, 45000, 0, "-0.3400", "1.0000", "1" },
        { "vbr_fits",      { 1000, 3000, 200 },  45000, 0, "0.0800",  "1.0000", "0" },
        { "cbr_fits",      { 1000, 3000, 200 },  54000, 1, "0.2800",  "1.2000", "0" },
    };
    std::string dir = pellix_test::scratch_dir( "bench_cpb" );
    int ran = 0;
    for( const case_t &c : cases )
    {
        std::vector<uint8_t> s = annexb_units( c.bytes );
        std::string base = dir + "/" + c.name;
        ASSERT_TRUE( pellix_test::write_file( base + ".264", s.data(), s.size() ) );
        write_text( base + ".trace", hrd_trace( (int)c.bytes.size(), c.init, c.cbr ) );
        std::string out;
        ASSERT_EQ( run_command( report() + " cpb " + base + ".264 " + base + ".trace", &out ), 0 ) << c.name << ": " << out;
        std::map<std::string, std::string> kv = key_values( out );
        EXPECT_EQ( kv["units"], "3" ) << c.name;
        EXPECT_EQ( kv["bit_rate"], "64000" ) << c.name;
        EXPECT_EQ( kv["cpb_size"], "32000" ) << c.name;
        EXPECT_EQ( kv["min_fill"], c.min ) << c.name;
        EXPECT_EQ( kv["max_fill"], c.max ) << c.name;
        EXPECT_EQ( kv["underflows"], c.under ) << c.name;
        ran++;
    }
    EXPECT_EQ( ran, 3 );
}

TEST( BenchCpb, RefusesWhatItCannotModel )
{
    std::string dir = pellix_test::scratch_dir( "bench_cpb_bad" );
    std::vector<uint8_t> good = annexb_units( { 1000, 3000, 200 } );
    std::vector<uint8_t> headless( good.begin() + 6, good.end() );    /* the first delimiter cut off */
    ASSERT_TRUE( pellix_test::write_file( dir + "/good.264", good.data(), good.size() ) );
    ASSERT_TRUE( pellix_test::write_file( dir + "/headless.264", headless.data(), headless.size() ) );
    write_text( dir + "/good.trace", hrd_trace( 3, 45000, 0 ) );
    write_text( dir + "/short.trace", hrd_trace( 2, 45000, 0 ) );
    write_text( dir + "/nohrd.trace", hrd_trace( 3, 45000, 0, false ) );
    struct bad_t { const char *stream, *trace, *message; };
    static const bad_t cases[] =
    {
        { "headless", "good", "does not start with an access-unit delimiter" },
        { "good", "short", "the trace has 2 access units, the stream 3" },
        { "good", "nohrd", "no NAL HRD parameters" },
    };
    int ran = 0;
    for( const bad_t &c : cases )
    {
        std::string out;
        EXPECT_NE( run_command( report() + " cpb " + dir + "/" + c.stream + ".264 " + dir + "/" + c.trace + ".trace", &out ), 0 )
            << c.stream << " " << c.trace;
        EXPECT_NE( out.find( c.message ), std::string::npos ) << c.stream << " " << c.trace << ": " << out;
        ran++;
    }
    EXPECT_EQ( ran, 3 );
}

/* The model reads FFmpeg's own trace of a stream from the encoder: every
 * picture an access unit, the rate and buffer that were asked for (both
 * signalled exactly: multiples of 64 bit/s and of 16 bits), and a VBV
 * encode that the encoder kept inside its buffer. */
TEST( BenchCpb, ReadsTheTraceOfAnEncodedStream )
{
    std::string dir = pellix_test::scratch_dir( "bench_cpb_stream" );
    std::string out;
    ASSERT_EQ( run_command( pellix_test::binary_dir() + "/pellix --preset ultrafast --bitrate 300 --vbv-maxrate 320"
                            " --vbv-bufsize 640 --nal-hrd vbr --aud --frames 30 --quiet -o " + dir + "/s.264 " +
                            shell_quoted( pellix_test::media_path( "foreman_cif_60f.y4m" ) ), &out ), 0 ) << out;
    ASSERT_EQ( run_command( shell_quoted( pellix_test::ffmpeg_bin() ) + " -nostdin -hide_banner -v info -xerror -i " + dir +
                            "/s.264 -c:v copy -bsf:v trace_headers -f null - >" + dir + "/trace.txt 2>&1", &out ), 0 ) << out;
    std::string trace = read_text( dir + "/trace.txt" );
    ASSERT_EQ( trace.find( "Failed to read unit" ), std::string::npos ) << trace.substr( 0, 2000 );
    ASSERT_EQ( run_command( report() + " cpb " + dir + "/s.264 " + dir + "/trace.txt", &out ), 0 ) << out;
    std::map<std::string, std::string> kv = key_values( out );
    EXPECT_EQ( kv["units"], "30" );
    EXPECT_EQ( kv["bit_rate"], "320000" );
    EXPECT_EQ( kv["cpb_size"], "640000" );
    EXPECT_EQ( kv["cbr"], "0" );
    EXPECT_EQ( kv["underflows"], "0" ) << out;
    ASSERT_FALSE( kv["min_fill"].empty() );
    EXPECT_GE( std::stod( kv["min_fill"] ), 0.0 ) << out;
    EXPECT_LE( std::stod( kv["max_fill"] ), 1.0 ) << out;
}

/* The speed-control and two-pass figures of the table and the CSV:
 * asked rate = --speed x 24 fps (0.833 x 24 = 19.992, 19.2 fps is 3.96 %
 * short; 0.5 x 24 = 12, 12.9 fps is 7.5 % over), kbps = bytes x 8 x 24 /
 * 500 / 1000 (2600000 bytes: 998.4, 0.16 % short; 1320000: 506.88,
 * 1.376 % over 500; 2500000: 960, 4 % short). */
TEST( BenchTable, SpeedControlAndTwoPassFigures )
{
    std::string dir = pellix_test::scratch_dir( "bench_long" );
    write_text( dir + "/speedcontrol.csv",
        "size,threads,frames,fps_num,fps_den,fraction,speed,fps,steady_fps,kbps,avg_preset,buffer_min,buffer_max,bytes\n"
        "720p,3,500,24,1,full,1000,38.00,40.00,2000,0.000,-28.0,0.750,100\n"
        "720p,3,500,24,1,0.5,0.833,18.00,19.20,2000,5.500,0.500,0.800,100\n"
        "720p,3,500,24,1,0.3,0.500,12.00,12.90,2000,9.000,0.400,0.900,100\n" );
    write_text( dir + "/twopass.csv",
        "bitrate,vbv_maxrate,vbv_bufsize,threads,frames,fps_num,fps_den,bytes,pass1_bytes,status,cpb_min_fill,cpb_max_fill,"
        "cpb_underflows,cpb_size\n"
        "1000,,,3,500,24,1,2600000,2500000,ok,,,,\n"
        "1000,1000,2000,3,500,24,1,2500000,2600000,ok,0.1250,1.0000,0,2000000\n"
        "500,,,3,500,24,1,1320000,1300000,ok,,,,\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    std::string csv = read_text( dir + "/bench.csv" );
    for( const char *row : { "speedcontrol,720p,medium,3,speed=0.833,asked_fps,19.99\n",
                             "speedcontrol,720p,medium,3,speed=0.833,error_percent,-3.96\n",
                             "speedcontrol,720p,medium,3,speed=0.500,error_percent,7.50\n",
                             "speedcontrol,720p,medium,3,speed=0.500,avg_preset,9.000\n",
                             "speedcontrol,720p,medium,3,speed=1000,fps,40.00\n",
                             "speedcontrol,720p,medium,3,speed=1000,whole_run_fps,38.00\n",
                             "twopass,720p,medium,3,bitrate=1000 vbv=none,kbps,998.40\n",
                             "twopass,720p,medium,3,bitrate=1000 vbv=none,error_percent,-0.160\n",
                             "twopass,720p,medium,3,bitrate=1000 vbv=none,pass1_kbps,960.00\n",
                             "twopass,720p,medium,3,bitrate=500 vbv=none,error_percent,1.376\n",
                             "twopass,720p,medium,3,bitrate=1000 vbv=1000/2000,error_percent,-4.000\n",
                             "twopass,720p,medium,3,bitrate=1000 vbv=1000/2000,cpb_min_fill,0.1250\n" } )
        EXPECT_NE( csv.find( row ), std::string::npos ) << row << " is not in\n" << csv;
    /* The fastest row is the reference, not a figure held to the asked speed. */
    EXPECT_EQ( csv.find( "speed=1000,error_percent" ), std::string::npos ) << csv;
    EXPECT_NE( out.find( "  12.5 %" ), std::string::npos ) << "the CPB's lowest fill in per cent\n" << out;
}

/* The speed-control and two-pass goals: every asked speed within 5 %,
 * every plain second pass within 1 %, every VBV second pass within 1 %
 * and without an underflow; a VBV second pass the build refuses is
 * reported as not available, not as met. */
TEST( BenchTable, JudgesTheSpeedControlAndTwoPassGoals )
{
    const std::string sc_head = "size,threads,frames,fps_num,fps_den,fraction,speed,fps,steady_fps,kbps,avg_preset,buffer_min,"
                                "buffer_max,bytes\n";
    const std::string tp_head = "bitrate,vbv_maxrate,vbv_bufsize,threads,frames,fps_num,fps_den,bytes,pass1_bytes,status,"
                                "cpb_min_fill,cpb_max_fill,cpb_underflows,cpb_size\n";
    struct case_t { const char *name; std::string sc, tp; const char *speed, *plain, *vbv; };
    const case_t cases[] =
    {
        { "all_met",
          sc_head + "720p,3,500,24,1,full,1000,1,40,1,0,0,1,1\n720p,3,500,24,1,0.5,0.5,1,12.59,1,5,0,1,1\n",   /* +4.9 % */
          /* 996.48 kbps (-0.35 %) and 1006.08 kbps (+0.61 %) inside its buffer */
          tp_head + "1000,,,3,500,24,1,2595000,1,ok,,,,\n1000,1000,2000,3,500,24,1,2620000,1,ok,0.01,0.9,0,2000000\n",
          "met", "met", "met" },
        { "missed",
          sc_head + "720p,3,500,24,1,0.5,0.5,1,12.59,1,5,0,1,1\n720p,3,500,24,1,0.7,0.5,1,11.39,1,5,0,1,1\n",  /* -5.1 % */
          /* 1011.84 kbps: 1.18 % over; 998.4 kbps but one underflow */
          tp_head + "1000,,,3,500,24,1,2635000,1,ok,,,,\n1000,1000,2000,3,500,24,1,2600000,1,ok,-0.01,0.9,1,2000000\n",
          "MISSED", "MISSED", "MISSED" },
        /* On the slowest row and still faster than asked, on the fastest
         * and still slower: outside what the rows reach, not judged. */
        { "out_of_range",
          sc_head + "720p,3,500,24,1,0.3,0.5,1,15,1,11.9,0,1.2,1\n720p,3,500,24,1,0.7,0.5,1,12.24,1,6,0,1,1\n"
                    "720p,3,500,24,1,0.9,0.5,1,9,1,0.2,-3,0.8,1\n",
          tp_head + "1000,,,3,500,24,1,2600000,1,ok,,,,\n",
          "met", "met", "measured" },
        { "all_out_of_range",
          sc_head + "720p,3,500,24,1,0.3,0.5,1,15,1,12,0,1.2,1\n",
          tp_head + "1000,,,3,500,24,1,2600000,1,ok,,,,\n",
          "measured", "met", "measured" },
        { "vbv_not_available",
          sc_head + "720p,3,500,24,1,full,1000,1,40,1,0,0,1,1\n",
          tp_head + "1000,,,3,500,24,1,2600000,1,ok,,,,\n1000,1000,2000,3,500,24,1,,1,not available,,,,\n",
          "measured", "met", "available" },
    };
    int ran = 0;
    for( const case_t &c : cases )
    {
        std::string dir = pellix_test::scratch_dir( std::string( "bench_long_goals_" ) + c.name );
        write_text( dir + "/speedcontrol.csv", c.sc );
        write_text( dir + "/twopass.csv", c.tp );
        std::string out;
        ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
        EXPECT_EQ( last_word( table_line( out, "speed control holds --speed within 5 %" ) ), c.speed ) << c.name << "\n" << out;
        EXPECT_EQ( last_word( table_line( out, "two-pass within 1 % of --bitrate" ) ), c.plain ) << c.name << "\n" << out;
        EXPECT_EQ( last_word( table_line( out, "two-pass with VBV" ) ), c.vbv ) << c.name << "\n" << out;
        ran++;
    }
    EXPECT_EQ( ran, 5 );
}

/* The tools' BD-rates: one row per clip, one column per comparison, and
 * every figure in the CSV with what it compares. */
TEST( BenchTable, ToolComparisons )
{
    std::string dir = pellix_test::scratch_dir( "bench_tools" );
    write_text( dir + "/tools-bdrate.csv", "clip,comparison,test,anchor,bdrate\n"
        "foreman_cif_60f,mbtree,mbtree-wp2,nombtree-wp2,-5.2\n"
        "foreman_cif_60f,weightp1,mbtree-wp1,mbtree-wp0,-0.1\n"
        "foreman_cif_60f,weightp2,mbtree-wp2,mbtree-wp0,n/a\n"
        "foreman_fade_60f,mbtree,mbtree-wp2,nombtree-wp2,-3.0\n"
        "foreman_fade_60f,weightp1,mbtree-wp1,mbtree-wp0,-12.5\n"
        "foreman_fade_60f,weightp2,mbtree-wp2,mbtree-wp0,-20.25\n" );
    write_text( dir + "/tools-points.csv", "clip,config,crf,frames,bytes,kbps,psnr_y\n"
        "foreman_fade_60f,mbtree-wp0,23,60,100000,399.60,38.5\n" );
    std::string out;
    ASSERT_EQ( run_command( report() + " table " + dir, &out ), 0 ) << out;
    std::string header = table_line( out, "clip " );
    EXPECT_NE( header.find( "--mbtree vs --no-mbtree  --weightp 1 vs 0  --weightp 2 vs 0" ), std::string::npos ) << out;
    std::string fade = table_line( out, "foreman_fade_60f" );
    EXPECT_NE( fade.find( "-3.0 %" ), std::string::npos ) << fade;
    EXPECT_EQ( last_word( fade ), "%" ) << fade;
    EXPECT_NE( fade.find( "-20.25 %" ), std::string::npos ) << fade;
    EXPECT_EQ( last_word( table_line( out, "foreman_cif_60f" ) ), "n/a" ) << out;
    std::string csv = read_text( dir + "/bench.csv" );
    EXPECT_NE( csv.find( "tools,foreman_fade_60f,medium,1,weightp1 (mbtree-wp1 against mbtree-wp0),bdrate_percent,-12.5\n" ),
               std::string::npos ) << csv;
    EXPECT_NE( csv.find( "tools,foreman_fade_60f,medium,1,mbtree-wp0 crf=23,kbps,399.60\n" ), std::string::npos ) << csv;
}

/* The tools' rate points gathered per clip and setting, and each
 * comparison's BD-rate on the right pair of curves: a setting at half the
 * anchor's rate for the same PSNR-Y is -50 %, the same curve 0 %, and a
 * setting short of four points is n/a.  The settings' curves are all
 * different, so a curve read under another setting's name shows. */
TEST( BenchTools, GathersThePointsOfEachSetting )
{
    std::string dir = pellix_test::scratch_dir( "bench_tools_gather" );
    const double psnr[4] = { 44.0, 41.5, 38.75, 36.0 };
    const double kbps[4] = { 2000, 1000, 500, 250 };
    struct setting_t { const char *name; double factor; int points; };
    static const setting_t settings[] =
    {
        { "s-anchor", 1.0, 4 }, { "s-half", 0.5, 4 }, { "s-same", 1.0, 4 }, { "s-short", 0.7, 3 },
    };
    static const int crfs[4] = { 18, 23, 28, 33 };
    for( const char *clip : { "clipa", "clipb" } )
        for( const setting_t &st : settings )
            for( int i = 0; i < st.points; i++ )
            {
                std::string d = dir + "/tools/" + clip + "/" + st.name + "/crf" + std::to_string( crfs[i] );
                std::string out;
                ASSERT_EQ( run_command( "mkdir -p " + d, &out ), 0 ) << out;
                char line[128];
                snprintf( line, sizeof( line ), "60,%d,%.2f,%.4f\n", (int)( kbps[i] * st.factor * 125 * 60 / 30 ),
                          kbps[i] * st.factor, psnr[i] + ( clip[4] == 'b' ? 0.25 : 0 ) );
                write_text( d + "/fig", line );
            }
    std::string out;
    ASSERT_EQ( run_command( report() + " tools " + dir + "/tools " + dir + " " +
                            shell_quoted( pellix_test::shared_dir() + "/bench/bdrate.py" ) +
                            " clipa,clipb 'half:s-half:s-anchor same:s-same:s-anchor short:s-short:s-anchor'", &out ), 0 ) << out;
    std::string bd = read_text( dir + "/tools-bdrate.csv" );
    EXPECT_EQ( bd, "clip,comparison,test,anchor,bdrate\n"
                   "clipa,half,s-half,s-anchor,-50.00\n"
                   "clipa,same,s-same,s-anchor,0.00\n"
                   "clipa,short,s-short,s-anchor,n/a\n"
                   "clipb,half,s-half,s-anchor,-50.00\n"
                   "clipb,same,s-same,s-anchor,0.00\n"
                   "clipb,short,s-short,s-anchor,n/a\n" );
    std::string points = read_text( dir + "/tools-points.csv" );
    EXPECT_NE( points.find( "clipa,s-half,23,60,125000,500.00,41.5000\n" ), std::string::npos ) << points;
    EXPECT_NE( points.find( "clipb,s-short,28,60,87500,350.00,39.0000\n" ), std::string::npos ) << points;
    /* 2 clips x (3 settings x 4 points + 3 points) and the header */
    EXPECT_EQ( std::count( points.begin(), points.end(), '\n' ), 31 ) << points;
    EXPECT_NE( run_command( report() + " tools " + dir + "/tools " + dir + " bdrate.py clipa 'half:s-half'", &out ), 0 );
    EXPECT_NE( out.find( "name:test:anchor" ), std::string::npos ) << out;
}

} // namespace
