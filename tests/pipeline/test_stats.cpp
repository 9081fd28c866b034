/* Statistics: the per-picture debug line and the summary lines at close, in
 * their exact formats; PSNR of an exact reconstruction. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <regex>

#include "encoder/encoder.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// Keeps one clip and reads it again whenever a different length is asked for: a call with 5 and
// then one with 12 read the file twice, and a further call with 12 reuses it. The reference points
// at the static clip, so a later call with another length changes what an earlier caller sees.
const y4m_clip_t &bus( int frames )
{
    static y4m_clip_t clip;
    if( (int)clip.frames.size() != frames )
    {
        // The clip is emptied first, so pictures of the previous length cannot remain if the read
        // fails.
        clip = y4m_clip_t();
        EXPECT_TRUE( read_y4m( media_path( "bus_qcif_15fps_75f.y4m" ), &clip, frames ) );
    }
    return clip;
}

TEST( PipelineStats, IntraStatsText )
{
    int64_t counts[QENC_MBTYPE_MAX] = {};
    counts[I_4x4] = 10;
    counts[I_8x8] = 20;
    counts[I_16x16] = 30;
    counts[I_PCM] = 40;
    char buf[200];
    // The four counts differ, so a swapped column would show. The order is 16x16, 8x8, 4x4, and
    // the flag decides whether the PCM share is appended.
    qenc_print_intra_stats( counts, 1.0, 0, buf );
    EXPECT_STREQ( buf, "I16..4: 30.0% 20.0% 10.0%" );
    qenc_print_intra_stats( counts, 1.0, 1, buf );
    EXPECT_STREQ( buf, "I16..4..PCM: 30.0% 20.0% 10.0% 40.0%" );
}

TEST( PipelineStats, PsnrOfExactReconstructionIs100 )
{
    // Zero error would divide by zero in the PSNR formula; the function gives 100 instead. In the
    // second check the mean squared error is 65025 / 100 = 650.25, so the result is 10 * log10(
    // 65025 / 650.25 ) = 20 dB.
    EXPECT_EQ( qenc_psnr( 0, 25344 ), 100 );
    EXPECT_NEAR( qenc_psnr( 25344.0 * 65025 / 100, 25344 ), 20.0, 1e-9 );
}

TEST( PipelineStats, SummaryOfAllIntraEncodeWithPsnr )
{
    const y4m_clip_t &clip = bus( 5 );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    // A key interval of 1 makes every picture intra, and an I/P ratio of 1 keeps intra pictures at
    // the base QP, hence the exact average of 26.00.
    param.i_keyint = 1;
    param.rc.f_ipratio = 1.0f;
    param.analyse.b_psnr = 1;
    param.i_log_level = QENC_LOG_DEBUG;
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( r.pictures.size(), 5u );

    double avg_size = 0;
    for( auto &p : r.pictures )
        avg_size += p.size / 5.0;
    char want[300];
    snprintf( want, sizeof(want), "frame I:5     Avg QP:26.00  size:%6.0f  PSNR Mean Y:", avg_size );
    // Only the beginning of the line is compared, as the PSNR values after it depend on the
    // encode. For lines that must be absent, the search result is the empty string.
    EXPECT_EQ( log.find( "frame I:" ).compare( 0, strlen( want ), want ), 0 ) << log.find( "frame I:" );
    EXPECT_EQ( log.find( "frame P:" ), "" );
    EXPECT_EQ( log.find( "mb I  " ).compare( 0, 12, "mb I  I16..4" ), 0 );
    EXPECT_EQ( log.find( "mb P  " ), "" );
    EXPECT_EQ( log.find( "mb B  " ), "" );
    EXPECT_EQ( log.find( "consecutive B-frames" ), "" );
    EXPECT_EQ( log.find( "coded y,uvDC,uvAC" ).compare( 0, 24, "coded y,uvDC,uvAC intra:" ), 0 );
    EXPECT_EQ( log.find( "ref " ), "" );

    double bytes = 0;
    for( auto &p : r.pictures )
        bytes += p.size;
    // Five pictures at 25 per second last 0.2 s, and 0.008 turns bytes into kilobits: 20000 bytes
    // would print as 800.00.
    snprintf( want, sizeof(want), " kb/s:%.2f\n", bytes / ( 5.0 / 25.0 ) * 0.008 );
    std::string psnr = log.find( "PSNR Mean" );
    EXPECT_TRUE( std::regex_match( psnr, std::regex( "PSNR Mean Y:[0-9.]+ U:[0-9.]+ V:[0-9.]+ Avg:[0-9.]+ Global:[0-9.]+ kb/s:.*\n" ) ) ) << psnr;
    EXPECT_EQ( psnr.substr( psnr.find( " kb/s:" ) ), want );

    /* The per-picture debug lines. */
    std::regex line( "frame=   ([0-4]) QP=26\\.00 NAL=3 Slice:I Poc:0   I:99   P:0    SKIP:0    size=([0-9]+) bytes"
                     " PSNR Y:[0-9.]+ U:[0-9.]+ V:[0-9.]+\n" );
    // Each line's number and size are checked against this running index, so a missing, repeated
    // or reordered line fails. The 99 intra macroblocks are the 11 x 9 of a 176x144 picture.
    int n = 0;
    for( auto &l : log.lines )
        if( !l.second.compare( 0, 6, "frame=" ) )
        {
            std::smatch m;
            ASSERT_TRUE( std::regex_match( l.second, m, line ) ) << l.second;
            EXPECT_EQ( std::stoi( m[1] ), n );
            EXPECT_EQ( std::stoi( m[2] ), r.pictures[n].size );
            n++;
        }
    EXPECT_EQ( n, 5 );
}

TEST( PipelineStats, SummaryOfIntraAndSkipEncode )
{
    const y4m_clip_t &clip = bus( 12 );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.rc.f_ipratio = 1.0f;
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( r.pictures.size(), 12u );

    double i_bytes = 0, p_bytes = 0;
    // With a key interval of 10, pictures 0 and 10 are intra and the other ten are P, which gives
    // the counts 2 and 10 expected below.
    for( size_t i = 0; i < 12; i++ )
        ( i % 10 == 0 ? i_bytes : p_bytes ) += r.pictures[i].size;
    char want[300];
    // Without PSNR the line ends right after the size, so it can be compared whole.
    snprintf( want, sizeof(want), "frame I:2     Avg QP:26.00  size:%6.0f\n", i_bytes / 2 );
    EXPECT_EQ( log.find( "frame I:" ), want );
    snprintf( want, sizeof(want), "frame P:10    Avg QP:26.00  size:%6.0f\n", p_bytes / 10 );
    EXPECT_EQ( log.find( "frame P:" ), want );
    EXPECT_EQ( log.find( "mb I  " ).compare( 0, 12, "mb I  I16..4" ), 0 );
    EXPECT_EQ( log.find( "mb P  " ).compare( 0, 12, "mb P  I16..4" ), 0 );
    EXPECT_EQ( log.find( "coded y,uvDC,uvAC" ).compare( 0, 24, "coded y,uvDC,uvAC intra:" ), 0 );
    // Twelve pictures last 0.48 s. With PSNR off the rate begins a line of its own instead of
    // ending the PSNR line.
    snprintf( want, sizeof(want), "kb/s:%.2f\n", ( i_bytes + p_bytes ) / ( 12.0 / 25.0 ) * 0.008 );
    EXPECT_EQ( log.find( "kb/s:" ), want );
    /* Below debug level there is no per-picture line. */
    EXPECT_EQ( log.find( "frame=" ), "" );
}

/* Per-picture luma PSNR lines of a debug-level encode, by display number
 * (POC / 2 within one IDR period). */
std::map<int, std::string> psnr_lines( const log_capture_t &log, int *n_b )
{
    std::map<int, std::string> out;
    // The groups are the unit's reference priority, the slice type, the order count and the luma
    // PSNR. The last one accepts spaces because the number is padded to a fixed width.
    std::regex line( "frame= *[0-9]+ QP=[0-9.]+ NAL=([0-9]) Slice:([IPB]) Poc:([0-9]+) .* PSNR Y:([0-9. ]+) U:.*\n" );
    *n_b = 0;
    for( auto &l : log.lines )
    {
        std::smatch m;
        if( std::regex_match( l.second, m, line ) )
        {
            // The order count rises by two per picture, so count 14 is picture 7. The map has one
            // entry per number, and a second IDR period would overwrite the first.
            out[std::stoi( m[3] ) / 2] = m[4];
            *n_b += m[2] == "B" && m[1] == "0";
        }
    }
    return out;
}

/* Pictures nothing predicts from (B pictures outside a pyramid) are measured
 * as a decoder shows them, deblocked, whether or not the reconstruction is
 * dumped: the printed PSNR of every picture equals one computed here from the
 * dump (which FFmpeg's decoder reproduces) and the source. */
TEST( PipelineStats, PsnrMeasuresTheDeblockedPictureOfNonReferencePictures )
{
    const y4m_clip_t &clip = bus( 12 );
    std::string dir = scratch_dir( "psnr_nonref" );
    std::string recon = dir + "/recon.yuv";
    auto run = [&]( bool b_dump, log_capture_t *log ) {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        // Longer than the clip, so there is one IDR period and the numbers derived from the order
        // count stay unique.
        param.i_keyint = 250;
        param.i_bframes = 2;
        // Adaptive placement is off to force the B pictures, and with the pyramid off none of them
        // serves as a reference.
        param.i_b_adapt = 0;
        param.i_b_pyramid = 0;
        param.rc.i_qp = 34;                     /* strong deblocking */
        param.analyse.b_psnr = 1;
        param.i_log_level = QENC_LOG_DEBUG;
        if( b_dump )
            param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        capture_log( &param, log );
        return encode_clip( &param, clip );
    };
    log_capture_t log_plain, log_dump;
    encode_result_t plain = run( false, &log_plain );
    encode_result_t dumped = run( true, &log_dump );
    ASSERT_TRUE( plain.ok ) << plain.error;
    ASSERT_TRUE( dumped.ok ) << dumped.error;
    // Dumping must not change the coding; this is also what allows the plain run's PSNR lines to
    // be held against the other run's dump.
    EXPECT_TRUE( plain.stream == dumped.stream );

    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, dumped.stream.data(), dumped.stream.size() ) );
    // The dump is first proved equal to the decoder's output, so that it can stand in for the
    // decoded pictures in the calculation below.
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    ASSERT_TRUE( check.ok ) << check.message;
    ASSERT_EQ( check.frames, 12 );

    std::ifstream f( recon, std::ios::binary );
    const size_t luma = (size_t)clip.width * clip.height, frame = luma * 3 / 2;
    std::vector<uint8_t> rec( frame * 12 );
    ASSERT_TRUE( f.read( (char *)rec.data(), (std::streamsize)rec.size() ) );

    int n_b = 0, n_b_dump = 0;
    std::map<int, std::string> lines = psnr_lines( log_plain, &n_b );
    EXPECT_EQ( lines, psnr_lines( log_dump, &n_b_dump ) );
    // Guards against an empty success: without enough non-reference B pictures the comparison
    // would not exercise the case at all.
    EXPECT_GE( n_b, 6 );
    ASSERT_EQ( lines.size(), 12u );
    for( auto &e : lines )
    {
        ASSERT_LT( e.first, 12 );
        // Source and dump are both in display order, so the same number selects the picture in
        // each.
        const uint8_t *src = clip.frames[e.first].data(), *dec = &rec[frame * e.first];
        double ssd = 0;
        for( size_t i = 0; i < luma; i++ )
            ssd += ( src[i] - dec[i] ) * ( src[i] - dec[i] );
        char want[16];
        // Same width and precision as the log line, leading space included, because the two are
        // compared as text.
        snprintf( want, sizeof(want), "%5.2f", 10.0 * log10( 255.0 * 255.0 * luma / ssd ) );
        EXPECT_EQ( e.second, want ) << "picture " << e.first;
    }
}

} // namespace
