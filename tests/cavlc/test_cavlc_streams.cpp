/* CAVLC streams through the whole encoder beyond the table of stream cases
 * (tests/streams, whose "Cavlc" rows cover the baseline profile, the
 * ultrafast preset and the QP range): a picture whose levels have no code
 * below High profile is coded again at a higher QP and still decodes
 * exactly. */
#include <gtest/gtest.h>

#include <string.h>


#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* CAVLC, one thread, constant QP, no B-frames, after the preset when given. */
void cavlc_param( qenc_param_t *param, const y4m_clip_t &clip, int qp, const char *preset )
{
    test_param_default( param, clip.width, clip.height );
    if( preset )
    {
        ASSERT_EQ( qenc_param_default_preset( param, preset, nullptr ), 0 );
        param->i_width = clip.width;
        param->i_height = clip.height;
        param->i_csp = QENC_CSP_I420;
        param->i_threads = 1;
        param->i_bframes = 0;
        param->rc.i_rc_method = QENC_RC_CQP;
    }
    param->b_cabac = 0;
    param->i_keyint = 3;
    param->rc.i_qp = qp;
    param->i_fps_num = clip.fps_num;
    param->i_fps_den = clip.fps_den;
}

struct coded_t
{
    encode_result_t r;
    std::string stream, recon;
};

void encode_and_check( qenc_param_t *param, const y4m_clip_t &clip, const std::string &dir, coded_t *out,
                       log_capture_t *log )
{
    out->recon = dir + "/recon.yuv";
    out->stream = dir + "/stream.264";
    param->psz_dump_yuv = const_cast<char *>( out->recon.c_str() );
    capture_log( param, log );
    out->r = encode_clip( param, clip );
    ASSERT_TRUE( out->r.ok ) << out->r.error;
    ASSERT_EQ( out->r.pictures.size(), clip.frames.size() );
    ASSERT_TRUE( write_file( out->stream, out->r.stream.data(), out->r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( out->stream, out->recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, (int)clip.frames.size() );
}

/* The profile_idc of the first SPS of a stream, by the independent parser. */
long stream_profile( const std::string &stream )
{
    std::string trace;
    if( !trace_headers( stream, &trace ) )
        return -1;
    return trace_field( trace, "profile_idc" );
}

/* A synthetic clip whose chroma is a checkerboard of macroblocks at 0 and
 * 255, inverted from picture to picture: every prediction of a chroma block
 * is off by 255, so at QP 1 the chroma DC levels need more than the 12-bit
 * escape of level_prefix 15. */
y4m_clip_t checkerboard_clip( int frames )
{
    y4m_clip_t clip;
    clip.width = 64;
    clip.height = 48;
    for( int f = 0; f < frames; f++ )
    {
        std::vector<uint8_t> pic( clip.width * clip.height * 3 / 2 );
        for( int y = 0; y < clip.height; y++ )
            for( int x = 0; x < clip.width; x++ )
                pic[y * clip.width + x] = (uint8_t)( 100 + ( ( x * 7 + y * 3 + f ) & 15 ) );
        for( int p = 0; p < 2; p++ )
        {
            uint8_t *c = pic.data() + clip.width * clip.height + p * ( clip.width / 2 ) * ( clip.height / 2 );
            for( int y = 0; y < clip.height / 2; y++ )
                for( int x = 0; x < clip.width / 2; x++ )
                    c[y * ( clip.width / 2 ) + x] = ( ( x / 8 + y / 8 + f + p ) & 1 ) ? 255 : 0;
        }
        clip.frames.push_back( pic );
    }
    return clip;
}

/* The QP of every macroblock as the decoder saw it (its QP debug output: one
 * line of two-character fields per macroblock row). */
bool decoded_qps( const std::string &stream, int mb_width, std::vector<int> *qps )
{
    std::string out;
    if( run_command( "'" + ffmpeg_bin() + "' -hide_banner -nostdin -debug qp -i '" + stream + "' -f null - 2>&1", &out ) )
        return false;
    size_t pos = 0;
    while( pos < out.size() )
    {
        size_t end = out.find( '\n', pos );
        if( end == std::string::npos )
            end = out.size();
        std::string line = out.substr( pos, end - pos );
        pos = end + 1;
        if( line.rfind( "[h264 @ ", 0 ) )
            continue;
        size_t b = line.find( "] " );
        if( b == std::string::npos )
            continue;
        std::string f = line.substr( b + 2 );
        if( (int)f.size() != 2 * mb_width || f.find_first_not_of( " 0123456789" ) != std::string::npos )
            continue;
        for( int i = 0; i < mb_width; i++ )
            qps->push_back( atoi( f.substr( 2 * i, 2 ).c_str() ) );
    }
    return true;
}

TEST( CavlcOverflow, LevelsBeyondTheEscapeAreCodedAgainAtAHigherQp )
{
    y4m_clip_t clip = checkerboard_clip( 4 );
    struct { const char *profile; int b_8x8dct; long profile_idc; } runs[] =
    {
        { "baseline", 0, 66 }, { "main", 0, 77 }, { "high", 1, 100 },
    };
    for( auto &run : runs )
    {
        SCOPED_TRACE( run.profile );
        qenc_param_t param;
        cavlc_param( &param, clip, 1, nullptr );
        param.rc.f_ipratio = 1.f;
        param.analyse.b_8x8dct = run.b_8x8dct;
        ASSERT_EQ( qenc_param_apply_profile( &param, run.profile ), 0 );
        log_capture_t log;
        coded_t coded;
        encode_and_check( &param, clip, scratch_dir( std::string( "cavlc_overflow_" ) + run.profile ), &coded, &log );
        if( ::testing::Test::HasFatalFailure() )
            return;
        EXPECT_EQ( stream_profile( coded.stream ), run.profile_idc );

        std::vector<int> qps;
        ASSERT_TRUE( decoded_qps( coded.stream, clip.width / 16, &qps ) );
        /* Pictures decoded while the stream is probed are listed again. */
        ASSERT_GE( qps.size(), clip.frames.size() * ( clip.width / 16 ) * ( clip.height / 16 ) );
        int raised = 0;
        for( int q : qps )
        {
            EXPECT_GE( q, 1 );
            raised += q > 1;
        }
        if( run.profile_idc >= 100 )
            /* Long escapes exist in High profile: nothing is coded again. */
            EXPECT_EQ( raised, 0 );
        else
            EXPECT_GT( raised, 0 ) << "no macroblock took a higher QP";
        printf( "%s: %d of %zu macroblocks coded above QP 1\n", run.profile, raised, qps.size() );
    }
}

} // namespace
