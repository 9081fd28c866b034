/* Real coding of macroblocks, end to end: every configuration of the table is
 * encoded from real clips, the FFmpeg decoder must accept the stream strictly
 * and reproduce the reconstruction dump byte for byte; lossless streams must
 * also reproduce the source. */
#include <gtest/gtest.h>

#include <math.h>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct mb_stream_case_t
{
    const char *name;
    const char *clip;
    int frames;
    int qp;
    int cqm;            /* QENC_CQM_*; custom reads the file written by the test */
    int b_8x8dct;
    int deblock;        /* 0 off, 1 on */
    int alpha, beta;    /* deblocking offsets */
    int slices;
    int constrained_intra;
    const char *profile;  /* or none */
    const char *preset;   /* or none */
    int intra4_dc = 0;    /* custom: the first value of the intra 4x4 luma list (0: the test's usual lists) */
    bool shortcut_expected = false; /* FFmpeg's x86 luma DC shortcut shows (its C routines decode exactly) */
};

const mb_stream_case_t mb_cases[] =
{
    { "foreman_qp26",            "foreman_cif_60f.y4m",    8, 26, QENC_CQM_FLAT,   1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "foreman_qp0_lossless",    "foreman_cif_60f.y4m",    4,  0, QENC_CQM_FLAT,   1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp0_lossless_no8x8",  "bus_qcif_15fps_75f.y4m", 6,  0, QENC_CQM_FLAT,   0, 1,  0,  0, 2, 0, nullptr, nullptr },
    { "bus_qp1",                 "bus_qcif_15fps_75f.y4m", 6,  1, QENC_CQM_FLAT,   1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp1_main",            "bus_qcif_15fps_75f.y4m", 6,  1, QENC_CQM_FLAT,   0, 1,  0,  0, 0, 0, "main",   nullptr },
    { "bus_qp17",                "bus_qcif_15fps_75f.y4m", 6, 17, QENC_CQM_FLAT,   1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp18_jvt",            "bus_qcif_15fps_75f.y4m", 6, 18, QENC_CQM_JVT,    1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp40",                "bus_qcif_15fps_75f.y4m", 6, 40, QENC_CQM_FLAT,   0, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp51",                "bus_qcif_15fps_75f.y4m", 6, 51, QENC_CQM_FLAT,   1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "meadow_qp22_custom_cqm",  "bbb_meadow_cif_60f.y4m", 5, 22, QENC_CQM_CUSTOM, 1, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "bus_qp21_dc89_cqm",       "bus_qcif_15fps_75f.y4m", 4, 21, QENC_CQM_CUSTOM, 1, 1,  0,  0, 0, 0, nullptr, nullptr, 89 },
    { "meadow_qp30_jvt_no8x8",   "bbb_meadow_cif_60f.y4m", 5, 30, QENC_CQM_JVT,    0, 1,  0,  0, 0, 0, nullptr, nullptr },
    { "meadow_deblock_offsets",  "bbb_meadow_cif_60f.y4m", 5, 32, QENC_CQM_FLAT,   1, 1, -3,  2, 0, 0, nullptr, nullptr },
    { "bus_deblock_strong",      "bus_qcif_15fps_75f.y4m", 6, 36, QENC_CQM_FLAT,   1, 1,  6,  6, 3, 0, nullptr, nullptr },
    { "bus_deblock_off",         "bus_qcif_15fps_75f.y4m", 6, 28, QENC_CQM_FLAT,   1, 0,  0,  0, 0, 0, nullptr, nullptr },
    { "cut_slices_constrained",  "bbb_cut_cif_60f.y4m",    6, 27, QENC_CQM_FLAT,   1, 1,  0,  0, 4, 1, nullptr, nullptr },
    { "cut_baseline",            "bbb_cut_cif_60f.y4m",    6, 24, QENC_CQM_FLAT,   0, 1,  1, -1, 0, 0, "baseline", nullptr },
    { "bus_ultrafast",           "bus_qcif_15fps_75f.y4m", 6, 26, QENC_CQM_FLAT,   0, 1,  0,  0, 0, 0, nullptr, "ultrafast" },
};

void PrintTo( const mb_stream_case_t &c, std::ostream *os )
{
    *os << c.name;
}

/* A JM-format matrix file with lists unlike flat and JVT. */
std::string write_cqm_file( const std::string &dir, int intra4_dc )
{
    std::string text = "# test matrices\n";
    const char *names4[4] = { "INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTER4X4_LUMA", "INTER4X4_CHROMAU" };
    for( int l = 0; l < 4; l++ )
    {
        text += names4[l];
        text += " =\n";
        for( int i = 0; i < 16; i++ )
        {
            int v = 8 + 3 * ( i % 4 ) + 2 * ( i / 4 ) + 4 * l;
            if( intra4_dc && l == 0 )
                v = i ? 16 : intra4_dc;
            text += std::to_string( v ) + ( i < 15 ? "," : "\n" );
        }
    }
    const char *names8[2] = { "INTRA8X8_LUMA", "INTER8X8_LUMA" };
    for( int l = 0; l < 2; l++ )
    {
        text += names8[l];
        text += " =\n";
        for( int i = 0; i < 64; i++ )
            text += std::to_string( 10 + ( i % 8 ) + 2 * ( i / 8 ) + 5 * l ) + ( i < 63 ? "," : "\n" );
    }
    std::string path = dir + "/matrices.cfg";
    EXPECT_TRUE( write_file( path, text.data(), text.size() ) );
    return path;
}

double plane_psnr( const uint8_t *a, const uint8_t *b, size_t n )
{
    double ssd = 0;
    for( size_t i = 0; i < n; i++ )
        ssd += ( a[i] - b[i] ) * ( a[i] - b[i] );
    if( ssd == 0 )
        return 100;
    return 10 * log10( 255.0 * 255.0 * n / ssd );
}

class MacroblockStream : public ::testing::TestWithParam<mb_stream_case_t> {};

TEST_P( MacroblockStream, DecodesToTheReconstruction )
{
    const mb_stream_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( c.clip, c.frames );
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "mbcode_" ) + c.name );
    std::string recon = dir + "/recon.yuv";
    std::string cqmfile;

    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    if( c.preset )
    {
        ASSERT_EQ( qenc_param_default_preset( &param, c.preset, nullptr ), 0 );
        test_param_default( &param, clip.width, clip.height );
        ASSERT_EQ( qenc_param_default_preset( &param, c.preset, nullptr ), 0 );
        param.i_width = clip.width;
        param.i_height = clip.height;
        param.i_threads = 1;
        param.i_keyint = 10;
        param.i_bframes = 0;
        param.rc.i_rc_method = QENC_RC_CQP;
        param.b_cabac = 0;
    }
    param.i_fps_num = clip.fps_num;
    param.i_fps_den = clip.fps_den;
    param.i_keyint = 3;
    param.rc.i_qp = c.qp;
    param.i_cqm = c.cqm;
    if( c.cqm == QENC_CQM_CUSTOM )
    {
        cqmfile = write_cqm_file( dir, c.intra4_dc );
        if( c.intra4_dc )
            param.rc.f_ipratio = 1; /* every picture at the case's QP */
        param.psz_cqmfile = const_cast<char *>( cqmfile.c_str() );
    }
    param.analyse.b_8x8dct = c.b_8x8dct;
    param.b_deblock = c.deblock;
    param.i_deblock_alpha = c.alpha;
    param.i_deblock_beta = c.beta;
    param.i_slices = c.slices;
    param.b_constrained_intra = c.constrained_intra;
    param.analyse.b_psnr = 1;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    if( c.profile )
    {
        ASSERT_EQ( qenc_param_apply_profile( &param, c.profile ), 0 );
    }
    log_capture_t log;
    capture_log( &param, &log );

    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), c.frames );

    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    /* Custom lists are also decoded with FFmpeg's C routines, so a known
     * shortcut of its vector routines is told apart from an encoder fault. */
    stream_check_result_t check = c.cqm == QENC_CQM_CUSTOM
                                ? decode_and_compare_scaled( stream, recon, clip.width, clip.height, c.intra4_dc ? c.intra4_dc : 8 )
                                : decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    if( check.decoder_shortcut )
        printf( "%s: %s\n", c.name, check.message.c_str() );
    if( c.shortcut_expected )
    {
        EXPECT_TRUE( check.decoder_shortcut ) << check.message;
    }
    EXPECT_EQ( check.frames, c.frames );

    std::vector<uint8_t> dump;
    ASSERT_TRUE( read_file( recon, dump ) );
    size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
    ASSERT_EQ( dump.size(), frame_size * c.frames );
    for( int i = 0; i < c.frames; i++ )
    {
        double psnr = plane_psnr( dump.data() + i * frame_size, clip.frames[i].data(), (size_t)clip.width * clip.height );
        if( c.qp == 0 )
        {
            EXPECT_EQ( memcmp( dump.data() + i * frame_size, clip.frames[i].data(), frame_size ), 0 )
                << "lossless picture " << i << " differs from its source";
        }
        else
        {
            /* Far below any H.264 encoder at these QPs means coding went wrong. */
            EXPECT_GT( psnr, c.qp <= 30 ? 30.0 : 20.0 ) << "picture " << i;
        }
        if( i == 0 )
            printf( "%s: picture 0 luma PSNR %.2f dB, %zu bytes in all; %s", c.name, psnr, r.stream.size(),
                    log.find( "mb I  " ).c_str() );
    }
}

INSTANTIATE_TEST_SUITE_P( Configurations, MacroblockStream, ::testing::ValuesIn( mb_cases ),
                          []( const ::testing::TestParamInfo<mb_stream_case_t> &i ) { return std::string( i.param.name ); } );

/* Quality sanity at QP 26 on foreman: reported, and held to the range an
 * H.264 encoder reaches there. */
TEST( MacroblockStreamQuality, ForemanAtQp26 )
{
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 8 );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_keyint = 4;
    log_capture_t log;
    capture_log( &param, &log );
    std::string dir = scratch_dir( "mbcode_quality" );
    std::string recon = dir + "/recon.yuv";
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    std::vector<uint8_t> dump;
    ASSERT_TRUE( read_file( recon, dump ) );
    size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
    double sum = 0;
    for( size_t i = 0; i < clip.frames.size(); i++ )
        sum += plane_psnr( dump.data() + i * frame_size, clip.frames[i].data(), (size_t)clip.width * clip.height );
    double psnr = sum / clip.frames.size();
    printf( "foreman QP 26: mean luma PSNR %.2f dB, %.1f kbit per picture\n", psnr, r.stream.size() * 8.0 / 1000 / clip.frames.size() );
    EXPECT_GT( psnr, 34.0 );
    EXPECT_LT( psnr, 42.0 );
}

/* Levels too large for the escape code below High profile: the macroblock
 * is coded again at a higher QP, and the stream still decodes to the
 * reconstruction.  High profile codes the same levels directly, so the two
 * reconstructions differ exactly when the re-encode happened. */
TEST( MacroblockStreamOverflow, MainProfileReencodesLevelsWithoutCode )
{
    y4m_clip_t clip;
    clip.width = 64;
    clip.height = 64;
    clip.fps_num = 25;
    clip.fps_den = 1;
    for( int f = 0; f < 2; f++ )
    {
        /* White under a black macroblock row: intra 16x16 predicts 0 where
         * the source is near 240, and the luma DC levels exceed 2529. */
        std::vector<uint8_t> pic( 64 * 64 * 3 / 2, 128 );
        for( int y = 0; y < 64; y++ )
            for( int x = 0; x < 64; x++ )
                pic[x + 64*y] = (uint8_t)( y < 16 ? 0 : 236 + ( x * 7 + y * 3 + f ) % 9 );
        clip.frames.push_back( std::move( pic ) );
    }
    std::vector<uint8_t> recons[2];
    const char *profiles[2] = { "main", "high" };
    int profile_idc[2];
    for( int k = 0; k < 2; k++ )
    {
        std::string dir = scratch_dir( std::string( "mbcode_overflow_" ) + profiles[k] );
        std::string recon = dir + "/recon.yuv";
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.i_keyint = 1;
        param.rc.i_qp = 1;
        param.analyse.b_8x8dct = 0;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        ASSERT_EQ( qenc_param_apply_profile( &param, profiles[k] ), 0 );
        /* The 8x8 transform flag makes the stream High profile; intra 16x16
         * macroblocks do not use it. */
        param.analyse.b_8x8dct = k;
        param.analyse.intra = 0;    /* intra 16x16 only */
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        std::string stream = dir + "/stream.264";
        ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
        stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
        EXPECT_TRUE( check.ok ) << profiles[k] << ": " << check.message;
        ASSERT_TRUE( read_file( recon, recons[k] ) );
        std::string trace;
        ASSERT_TRUE( trace_headers( stream, &trace ) );
        profile_idc[k] = (int)trace_field( trace, "profile_idc" );
    }
    EXPECT_LT( profile_idc[0], 100 );
    EXPECT_GE( profile_idc[1], 100 );
    ASSERT_EQ( recons[0].size(), recons[1].size() );
    EXPECT_NE( recons[0], recons[1] ) << "no macroblock needed a second encode";
}

/* A P picture that repeats its reference but for the last macroblock: one
 * skip run over all other macroblocks, then a coded one. */
TEST( MacroblockStreamSkip, LongSkipRunBeforeACodedMacroblock )
{
    const y4m_clip_t &src = cached_clip( "foreman_cif_60f.y4m", 1 );
    y4m_clip_t clip;
    clip.width = src.width;
    clip.height = src.height;
    clip.fps_num = 25;
    clip.fps_den = 1;
    clip.frames.push_back( src.frames[0] );
    clip.frames.push_back( src.frames[0] );
    std::vector<uint8_t> &last = clip.frames[1];
    for( int y = clip.height - 16; y < clip.height; y++ )
        for( int x = clip.width - 16; x < clip.width; x++ )
            last[x + y * clip.width] = (uint8_t)( 255 - last[x + y * clip.width] );
    std::string dir = scratch_dir( "mbcode_skip_run" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.rc.i_qp = 0;      /* lossless: the reference is the source exactly */
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    std::string mbs = log.find( "mb P  " );
    printf( "%s", mbs.c_str() );
    /* The decoder's view: 395 skipped macroblocks, then the coded one. */
    std::vector<std::string> types;
    std::string dlog;
    ASSERT_TRUE( decoded_mb_types( stream, 22, 18, &types, &dlog ) ) << dlog;
    ASSERT_EQ( types.size(), 2u );
    int skipped = 0;
    for( int i = 0; i < 396; i++ )
        skipped += types[1][3 * i] == 'S';
    EXPECT_EQ( skipped, 395 );
    EXPECT_NE( types[1][3 * 395], 'S' ) << "the last macroblock was coded";
}

/* Noise at QP 2: the RD decision (psy off, where it prices I_PCM) sends
 * I_PCM macroblocks beside coded ones; their neighbours read counts of 16 and
 * QP 0 for deblocking. */
TEST( MacroblockStreamPcm, PcmBesideCodedMacroblocks )
{
    y4m_clip_t clip;
    clip.width = 96;
    clip.height = 64;
    clip.fps_num = 25;
    clip.fps_den = 1;
    rng_t rng( test_seed() + 11 );
    for( int f = 0; f < 3; f++ )
    {
        std::vector<uint8_t> pic( 96 * 64 * 3 / 2 );
        for( int y = 0; y < 64; y++ )
            for( int x = 0; x < 96; x++ )
                /* noisy left half, smooth right half */
                pic[x + 96*y] = (uint8_t)( x < 48 ? rng.next() & 255 : 60 + x + y );
        for( size_t i = 96 * 64; i < pic.size(); i++ )
            pic[i] = (uint8_t)( 100 + ( rng.next() & 63 ) );
        clip.frames.push_back( std::move( pic ) );
    }
    std::string dir = scratch_dir( "mbcode_pcm" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_keyint = 2;
    param.rc.i_qp = 2;
    param.analyse.i_subme = 7;
    param.analyse.b_psy = 0;
    param.i_deblock_alpha = 6;
    param.i_deblock_beta = 6;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    std::string mbs = log.find( "mb I  " );
    printf( "%s", mbs.c_str() );
    /* I_PCM beside coded macroblocks, as the decoder sees them. */
    std::vector<std::string> types;
    std::string dlog;
    ASSERT_TRUE( decoded_mb_types( stream, 6, 4, &types, &dlog ) ) << dlog;
    ASSERT_EQ( types.size(), 3u );
    int pcm = 0, coded = 0;
    for( const std::string &t : types )
        for( size_t i = 0; i < t.size(); i += 3 )
        {
            pcm += t[i] == 'P';
            coded += t[i] != 'P';
        }
    EXPECT_GT( pcm, 0 ) << "no I_PCM macroblock was sent";
    EXPECT_GT( coded, 0 );
}

} // namespace
