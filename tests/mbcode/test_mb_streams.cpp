/* Real coding of macroblocks, end to end, beyond the table of stream cases
 * (tests/streams, whose "Macroblock" rows cover the QP range, the matrices,
 * deblocking, slices and profiles): quality at QP 26, levels without a code
 * below High profile, long skip runs, PCM beside coded macroblocks. */
#include <gtest/gtest.h>

#include <math.h>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

double plane_psnr( const uint8_t *a, const uint8_t *b, size_t n )
{
    double ssd = 0;
    for( size_t i = 0; i < n; i++ )
        ssd += ( a[i] - b[i] ) * ( a[i] - b[i] );
    if( ssd == 0 )
        return 100;
    return 10 * log10( 255.0 * 255.0 * n / ssd );
}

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
