/* Two encoders opened and run at the same moment on two threads: the tables
 * every encoder shares are built once, whichever open comes first, so both
 * streams decode to their own reconstruction and equal the streams of the
 * same encodes run one after the other.  Each test is a process of its own,
 * so the two opens here are the first of the process; the ThreadSanitizer
 * build reports any unguarded write to the shared tables. */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct twin_t
{
    const char *name;
    int b_cabac;
    int b_interlaced;
    int i_qp;
};

void twin_param( const twin_t &t, const y4m_clip_t &clip, const std::string &recon, qenc_param_t *param )
{
    test_param_default( param, clip.width, clip.height );
    param->b_cabac = t.b_cabac;
    param->b_interlaced = t.b_interlaced;
    param->rc.i_qp = t.i_qp;
    param->analyse.b_8x8dct = 1;
    param->psz_dump_yuv = const_cast<char *>( recon.c_str() );
    param->i_log_level = QENC_LOG_WARNING;
}

void check_twins( const twin_t &a, const twin_t &b )
{
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 8 );
    ASSERT_EQ( (int)clip.frames.size(), 8 );
    std::string dir = scratch_dir( std::string( "twins_" ) + a.name + "_" + b.name );
    const twin_t *twins[2] = { &a, &b };
    encode_result_t together[2];

    /* Both threads reach the latch before either opens its encoder. */
    std::latch start( 2 );
    std::thread workers[2];
    for( int i = 0; i < 2; i++ )
        workers[i] = std::thread( [&, i] {
            qenc_param_t param;
            std::string recon = dir + "/recon" + std::to_string( i ) + ".yuv";
            twin_param( *twins[i], clip, recon, &param );
            start.arrive_and_wait();
            together[i] = encode_clip( &param, clip );
        } );
    for( auto &w : workers )
        w.join();

    for( int i = 0; i < 2; i++ )
    {
        SCOPED_TRACE( twins[i]->name );
        ASSERT_TRUE( together[i].ok ) << together[i].error;
        ASSERT_EQ( (int)together[i].pictures.size(), 8 );
        std::string stream = dir + "/stream" + std::to_string( i ) + ".264";
        ASSERT_TRUE( write_file( stream, together[i].stream.data(), together[i].stream.size() ) );
        stream_check_result_t check = decode_and_compare( stream, dir + "/recon" + std::to_string( i ) + ".yuv",
                                                          clip.width, clip.height );
        EXPECT_TRUE( check.ok ) << check.message;
        EXPECT_EQ( check.frames, 8 );

        /* The same encode alone gives the same bytes. */
        qenc_param_t param;
        std::string alone_recon = dir + "/alone" + std::to_string( i ) + ".yuv";
        twin_param( *twins[i], clip, alone_recon, &param );
        encode_result_t alone = encode_clip( &param, clip );
        ASSERT_TRUE( alone.ok ) << alone.error;
        EXPECT_TRUE( alone.stream == together[i].stream ) << "the concurrent encode differs from the lone one";
    }
}

const twin_t cavlc_frame = { "cavlc", 0, 0, 26 };
const twin_t cabac_frame = { "cabac", 1, 0, 30 };
const twin_t cabac_field = { "cabac_mbaff", 1, 1, 22 };

} // namespace

TEST( TwoEncoders, CavlcAndCabacOpenedAtOnce )
{
    check_twins( cavlc_frame, cabac_frame );
}

TEST( TwoEncoders, TwoCavlcEncodersOpenedAtOnce )
{
    check_twins( cavlc_frame, cavlc_frame );
}

TEST( TwoEncoders, FrameAndInterlacedCabacOpenedAtOnce )
{
    check_twins( cabac_frame, cabac_field );
}
