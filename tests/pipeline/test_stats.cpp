/* Statistics: the per-picture debug line and the summary lines at close, in
 * their exact formats; PSNR of an exact reconstruction. */
#include <gtest/gtest.h>

#include <regex>

#include "encoder/encoder.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const y4m_clip_t &bus( int frames )
{
    static y4m_clip_t clip;
    if( (int)clip.frames.size() != frames )
    {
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
    qenc_print_intra_stats( counts, 1.0, 0, buf );
    EXPECT_STREQ( buf, "I16..4: 30.0% 20.0% 10.0%" );
    qenc_print_intra_stats( counts, 1.0, 1, buf );
    EXPECT_STREQ( buf, "I16..4..PCM: 30.0% 20.0% 10.0% 40.0%" );
}

TEST( PipelineStats, PsnrOfExactReconstructionIs100 )
{
    EXPECT_EQ( qenc_psnr( 0, 25344 ), 100 );
    EXPECT_NEAR( qenc_psnr( 25344.0 * 65025 / 100, 25344 ), 20.0, 1e-9 );
}

TEST( PipelineStats, SummaryOfAllIntraEncodeWithPsnr )
{
    const y4m_clip_t &clip = bus( 5 );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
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
    snprintf( want, sizeof(want), " kb/s:%.2f\n", bytes / ( 5.0 / 25.0 ) * 0.008 );
    std::string psnr = log.find( "PSNR Mean" );
    EXPECT_TRUE( std::regex_match( psnr, std::regex( "PSNR Mean Y:[0-9.]+ U:[0-9.]+ V:[0-9.]+ Avg:[0-9.]+ Global:[0-9.]+ kb/s:.*\n" ) ) ) << psnr;
    EXPECT_EQ( psnr.substr( psnr.find( " kb/s:" ) ), want );

    /* The per-picture debug lines. */
    std::regex line( "frame=   ([0-4]) QP=26\\.00 NAL=3 Slice:I Poc:0   I:99   P:0    SKIP:0    size=([0-9]+) bytes"
                     " PSNR Y:[0-9.]+ U:[0-9.]+ V:[0-9.]+\n" );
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
    for( size_t i = 0; i < 12; i++ )
        ( i % 10 == 0 ? i_bytes : p_bytes ) += r.pictures[i].size;
    char want[300];
    snprintf( want, sizeof(want), "frame I:2     Avg QP:26.00  size:%6.0f\n", i_bytes / 2 );
    EXPECT_EQ( log.find( "frame I:" ), want );
    snprintf( want, sizeof(want), "frame P:10    Avg QP:26.00  size:%6.0f\n", p_bytes / 10 );
    EXPECT_EQ( log.find( "frame P:" ), want );
    EXPECT_EQ( log.find( "mb I  " ).compare( 0, 12, "mb I  I16..4" ), 0 );
    EXPECT_EQ( log.find( "mb P  " ).compare( 0, 12, "mb P  I16..4" ), 0 );
    EXPECT_EQ( log.find( "coded y,uvDC,uvAC" ).compare( 0, 24, "coded y,uvDC,uvAC intra:" ), 0 );
    snprintf( want, sizeof(want), "kb/s:%.2f\n", ( i_bytes + p_bytes ) / ( 12.0 / 25.0 ) * 0.008 );
    EXPECT_EQ( log.find( "kb/s:" ), want );
    /* Below debug level there is no per-picture line. */
    EXPECT_EQ( log.find( "frame=" ), "" );
}

} // namespace
