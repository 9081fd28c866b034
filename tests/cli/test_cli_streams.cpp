/* pellix end to end: every kind of input, through the filter chain and the
 * encoder, into a raw or Matroska file that FFmpeg's decoder, in strict mode,
 * turns back into exactly the pictures of --dump-yuv. */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

enum source_t
{
    MEDIA,          /* a shared clip */
    Y4M_FILE,
    Y4M_STDIN,      /* "-" with --demuxer y4m */
    RAW_RES,        /* resolution by --input-res */
    RAW_NAME,       /* resolution in the file name */
    RAW_STDIN,
    RAW_DEPTH,      /* 16-bit samples, --input-depth */
};

struct stream_case_t
{
    const char *name;
    source_t source;
    const char *clip;       /* MEDIA: the clip; Y4M: the C tag */
    int depth;              /* RAW_DEPTH */
    const char *ext;        /* output */
    const char *args;       /* beyond base_opts */
    int width, height;      /* of the coded pictures */
    int frames;             /* expected */
};

const stream_case_t stream_cases[] =
{
    { "foreman_264",        MEDIA, "foreman_cif_60f.y4m",         0, "264", "--keyint 12", 352, 288, 60 },
    { "foreman_mkv",        MEDIA, "foreman_cif_60f.y4m",         0, "mkv", "--keyint 12", 352, 288, 60 },
    { "bus_264",            MEDIA, "bus_qcif_15fps_75f.y4m",      0, "264", "--keyint 7",  176, 144, 75 },
    { "bus_mkv",            MEDIA, "bus_qcif_15fps_75f.y4m",      0, "mkv", "--keyint 7",  176, 144, 75 },
    { "bbb_cut_264",        MEDIA, "bbb_cut_cif_60f.y4m",         0, "264", "",            352, 288, 60 },
    { "bbb_cut_mkv",        MEDIA, "bbb_cut_cif_60f.y4m",         0, "mkv", "--keyint 30", 352, 288, 60 },
    { "bbb_meadow_264",     MEDIA, "bbb_meadow_cif_60f.y4m",      0, "264", "--keyint 20", 352, 288, 60 },
    { "bbb_meadow_mkv",     MEDIA, "bbb_meadow_cif_60f.y4m",      0, "mkv", "",            352, 288, 60 },
    { "bbb_720p_264",       MEDIA, "bbb_meadow_cut_720p_40f.y4m", 0, "264", "--keyint 19", 1280, 720, 40 },
    { "bbb_720p_mkv",       MEDIA, "bbb_meadow_cut_720p_40f.y4m", 0, "mkv", "",            1280, 720, 40 },
    { "y4m_file_264",       Y4M_FILE,  "420jpeg", 0, "264", "--keyint 4", 64, 48, 12 },
    { "y4m_no_ctag_mkv",    Y4M_FILE,  "",        0, "mkv", "--keyint 4", 64, 48, 12 },
    { "y4m_422_264",        Y4M_FILE,  "422",     0, "264", "--keyint 4", 64, 48, 12 },
    { "y4m_444_mkv",        Y4M_FILE,  "444",     0, "mkv", "--keyint 4", 64, 48, 12 },
    { "y4m_stdin_264",      Y4M_STDIN, "420jpeg", 0, "264", "--keyint 5", 64, 48, 12 },
    { "y4m_stdin_422_mkv",  Y4M_STDIN, "422",     0, "mkv", "--keyint 5", 64, 48, 12 },
    { "raw_res_264",        RAW_RES,   nullptr,   0, "264", "--keyint 3", 48, 32, 9 },
    { "raw_res_mkv",        RAW_RES,   nullptr,   0, "mkv", "",           48, 32, 9 },
    { "raw_name_264",       RAW_NAME,  nullptr,   0, "264", "--keyint 3", 48, 32, 9 },
    { "raw_stdin_mkv",      RAW_STDIN, nullptr,   0, "mkv", "--keyint 3", 48, 32, 9 },
    { "raw_depth10_264",    RAW_DEPTH, nullptr,  10, "264", "--keyint 3", 48, 32, 9 },
    { "raw_depth16_mkv",    RAW_DEPTH, nullptr,  16, "mkv", "--keyint 3", 48, 32, 9 },
    { "vf_crop_resize_264", Y4M_FILE,  "420jpeg", 0, "264", "--vf crop:8,4,8,4/resize:width=32,height=24", 32, 24, 12 },
    { "vf_select_every_mkv", Y4M_FILE, "420jpeg", 0, "mkv", "--vf select_every:3,0,2", 64, 48, 8 },
    { "resize_444_to_420_264", Y4M_FILE, "444",   0, "264", "--vf resize:width=40,height=30", 40, 30, 12 },
};

void PrintTo( const stream_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CliStream : public ::testing::TestWithParam<stream_case_t> {};

TEST_P( CliStream, DecodesToTheDump )
{
    const stream_case_t &c = GetParam();
    std::string dir = scratch_dir( std::string( "cli_stream_" ) + c.name );
    std::string out = std::string( "out." ) + c.ext;
    std::string cmd = quote( pellix_bin() ) + " " + base_opts + " " + c.args + " --dump-yuv recon.yuv -o " + out + " ";
    switch( c.source )
    {
        case MEDIA:
            cmd += quote( media_path( c.clip ) );
            break;
        case Y4M_FILE:
            ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 12, c.clip ) ) );
            cmd += "in.y4m";
            break;
        case Y4M_STDIN:
            ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 12, c.clip ) ) );
            cmd = "cat in.y4m | " + cmd + "--demuxer y4m -";
            break;
        case RAW_RES:
            ASSERT_TRUE( write_bytes( dir + "/in.yuv", make_frames( 48, 32, 9 ) ) );
            cmd += "--input-res 48x32 in.yuv";
            break;
        case RAW_NAME:
            ASSERT_TRUE( write_bytes( dir + "/clip_48x32.yuv", make_frames( 48, 32, 9 ) ) );
            cmd += "clip_48x32.yuv";
            break;
        case RAW_STDIN:
            ASSERT_TRUE( write_bytes( dir + "/in.yuv", make_frames( 48, 32, 9 ) ) );
            cmd = "cat in.yuv | " + cmd + "--input-res 48x32 -";
            break;
        case RAW_DEPTH:
            ASSERT_TRUE( write_bytes( dir + "/in.yuv", make_frames( 48, 32, 9, 2, 2, c.depth ) ) );
            cmd += "--input-res 48x32 --input-depth " + std::to_string( c.depth ) + " in.yuv";
            break;
    }
    run_result_t r = run_shell( dir, cmd );
    ASSERT_EQ( r.status, 0 ) << r.out;
    int frames = 0;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &frames, &fps, &kbps ) ) << r.out;
    EXPECT_EQ( frames, c.frames );
    EXPECT_GT( kbps, 0 );

    stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", c.width, c.height );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, c.frames );
    EXPECT_EQ( file_size( dir + "/recon.yuv" ), (long)c.width * c.height * 3 / 2 * c.frames );

    /* The vector routines change nothing: the same bytes without them. */
    std::vector<uint8_t> with_asm, without_asm;
    ASSERT_TRUE( read_file( dir + "/" + out, with_asm ) );
    std::string plain = cmd;
    plain.replace( plain.find( base_opts ), strlen( base_opts ), std::string( base_opts ) + " --no-asm" );
    plain.replace( plain.find( "-o " + out ), 3 + out.size(), "-o plain." + std::string( c.ext ) );
    r = run_shell( dir, plain );
    ASSERT_EQ( r.status, 0 ) << r.out;
    ASSERT_TRUE( read_file( dir + "/plain." + c.ext, without_asm ) );
    EXPECT_GT( with_asm.size(), 0u );
    EXPECT_TRUE( with_asm == without_asm ) << "the stream differs without vector routines (" << with_asm.size() << " and "
                                           << without_asm.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P( Cli, CliStream, ::testing::ValuesIn( stream_cases ),
                          []( const ::testing::TestParamInfo<stream_case_t> &i ) { return std::string( i.param.name ); } );

/* Every processor level codes the same stream: the vector members of each
 * level are bit-exact with the portable routines, so with the flags of no
 * vector code at all, of MMXEXT alone, of slow and plain SSE2, of SSSE3 on
 * an Atom, of SSE4.2 with LZCNT and slow bit scans, of AVX with a stack that
 * denies the SSE2 edge filters, and of this processor, the bytes agree, and
 * each stream decodes to exactly its reconstruction. */
struct asm_case_t
{
    const char *name;
    const char *args;
};

const asm_case_t asm_cases[] =
{
    { "cavlc_8x8",  "--no-cabac --qp 26 --bframes 0 --8x8dct" },
    { "cabac_b",    "--preset slow --crf 24 --bframes 2" },
    { "jvt_matrix", "--no-cabac --qp 20 --cqm jvt --bframes 1" },
    { "interlaced", "--tff --qp 24 --bframes 1" },
};

void PrintTo( const asm_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CliAsmLevels : public ::testing::TestWithParam<asm_case_t> {};

TEST_P( CliAsmLevels, EveryLevelCodesTheSameStream )
{
    const asm_case_t &c = GetParam();
    const char *const levels[] = { "0", "MMX2", "SSE2Slow", "SSE2", "SSSE3,SlowAtom", "SSE4.2,LZCNT,SlowCTZ",
                                   "SSE4.2,AVX,Slow_mod4_stack", "auto" };
    std::string dir = scratch_dir( std::string( "cli_asm_" ) + c.name );
    std::vector<uint8_t> first;
    int runs = 0;
    for( int i = 0; i < (int)( sizeof(levels) / sizeof(levels[0]) ); i++ )
    {
        std::string out = "out" + std::to_string( i ) + ".264", recon = "recon" + std::to_string( i ) + ".yuv";
        std::string cmd = quote( pellix_bin() ) + " --threads 1 --frames 10 --asm " + quote( levels[i] ) + " " + c.args +
                          " --dump-yuv " + recon + " -o " + out + " " + quote( media_path( "bus_qcif_15fps_75f.y4m" ) );
        run_result_t r = run_shell( dir, cmd );
        ASSERT_EQ( r.status, 0 ) << levels[i] << ": " << r.out;
        stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/" + recon, 176, 144 );
        EXPECT_TRUE( res.ok ) << levels[i] << ": " << res.message;
        EXPECT_EQ( res.frames, 10 ) << levels[i];
        std::vector<uint8_t> bytes;
        ASSERT_TRUE( read_file( dir + "/" + out, bytes ) );
        ASSERT_FALSE( bytes.empty() ) << levels[i];
        if( i == 0 )
            first = bytes;
        else
            EXPECT_TRUE( bytes == first ) << levels[i] << " differs from the stream without vector code";
        runs++;
    }
    EXPECT_EQ( runs, 8 );
}

INSTANTIATE_TEST_SUITE_P( Cli, CliAsmLevels, ::testing::ValuesIn( asm_cases ),
                          []( const ::testing::TestParamInfo<asm_case_t> &i ) { return std::string( i.param.name ); } );

/* The pictures of a 16-bit input reach the encoder as the 8-bit pictures of
 * the same pattern: the conversion keeps the top bits, with its error
 * diffusion moving each sample by at most one (coded losslessly, so the
 * reconstruction shows them). */
TEST( CliStream, HighDepthInputGivesTheEightBitPictures )
{
    std::string dir = scratch_dir( "cli_depth_values" );
    ASSERT_TRUE( write_bytes( dir + "/in16.yuv", make_frames( 48, 32, 3, 2, 2, 16, 7 ) ) );
    std::vector<uint8_t> ref = make_frames( 48, 32, 3, 2, 2, 8, 7 );
    run_result_t r = run_pellix( dir, std::string( base_opts ) + " --keyint 1 --qp 0 --dump-yuv recon.yuv -o out.264 --input-res 48x32 --input-depth 16 in16.yuv" );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::vector<uint8_t> recon;
    ASSERT_TRUE( read_file( dir + "/recon.yuv", recon ) );
    ASSERT_EQ( recon.size(), ref.size() );
    int worst = 0;
    for( size_t i = 0; i < ref.size(); i++ )
        worst = std::max( worst, std::abs( recon[i] - ref[i] ) );
    EXPECT_LE( worst, 1 );
}

/* "-" as the output name writes a raw stream to standard output. */
TEST( CliStream, StandardOutputCarriesTheRawStream )
{
    std::string dir = scratch_dir( "cli_stdout" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 6 ) ) );
    run_result_t r = run_shell( dir, quote( pellix_bin() ) + " " + base_opts + " --dump-yuv recon.yuv -o - in.y4m 2>err.txt >out.264" );
    ASSERT_EQ( r.status, 0 ) << read_text( dir + "/err.txt" );
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 6 );
}

} // namespace

namespace {

/* Matroska to a pipe: no seeking back for the duration, still a file that
 * mkvmerge accepts and that decodes to the dump. */
TEST( CliStream, MatroskaThroughAPipe )
{
    std::string dir = scratch_dir( "cli_mkv_pipe" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 64, 48, 6 ) ) );
    run_result_t r = run_shell( dir, quote( pellix_bin() ) + " " + base_opts +
                                " --muxer mkv --dump-yuv recon.yuv -o - in.y4m 2>err.txt | cat >out.mkv" );
    ASSERT_EQ( r.status, 0 ) << read_text( dir + "/err.txt" );
    EXPECT_NE( read_text( dir + "/err.txt" ).find( "encoded 6 frames" ), std::string::npos );
    stream_check_result_t res = decode_and_compare( dir + "/out.mkv", dir + "/recon.yuv", 64, 48 );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 6 );
    std::string json;
    EXPECT_EQ( run_command( "mkvmerge -J " + quote( dir + "/out.mkv" ), &json ), 0 ) << json;
    EXPECT_NE( json.find( "\"codec\": \"AVC/H.264/MPEG-4p10\"" ), std::string::npos ) << json;
}

} // namespace
