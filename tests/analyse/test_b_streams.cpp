/* Streams with B pictures whose macroblocks the B mode decision chooses,
 * beyond the table of stream cases (tests/streams, whose "BFrames" rows run
 * over the direct modes, weighting, references, pyramids, coders, MBAFF,
 * threads, refinement levels and trellis): the decoder sees every kind of
 * B macroblock the decision makes, and automatic direct mode picks both
 * modes. */
#include <gtest/gtest.h>

#include <set>
#include <stdio.h>
#include <string>

#include "common/common.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const uint32_t ALL_PARTITIONS = QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8 | QENC_ANALYSE_PSUB16x16
                              | QENC_ANALYSE_PSUB8x8 | QENC_ANALYSE_BSUB16x16;
const uint32_t NO_B8x8 = ALL_PARTITIONS & ~QENC_ANALYSE_BSUB16x16;

struct b_case_t
{
    const char *name;
    int bframes, pyramid, direct, weightb, ref;
    int cabac, interlaced, threads, sliced;
    int subme, trellis, me, mixed_refs, chroma_me;
    uint32_t partitions;
    float psy_rd;
    int frames;
};

void apply_case( qenc_param_t *param, const b_case_t &c )
{
    param->i_bframes = c.bframes;
    param->i_b_adapt = 0;
    param->i_b_pyramid = c.pyramid;
    param->analyse.i_direct = c.direct;
    param->analyse.b_weightb = c.weightb;
    param->i_frameref = c.ref;
    param->b_cabac = c.cabac;
    param->b_interlaced = c.interlaced;
    param->i_threads = c.threads;
    param->b_sliced_threads = c.sliced;
    param->analyse.i_subme = c.subme;
    param->analyse.i_trellis = c.trellis;
    param->analyse.i_me = c.me;
    param->analyse.b_mixed_refs = c.mixed_refs;
    param->analyse.b_chroma_me = c.chroma_me;
    param->analyse.intra = c.partitions & ( QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8 );
    param->analyse.inter = c.partitions;
    param->analyse.b_8x8dct = 1;
    param->analyse.b_psy = c.psy_rd > 0;
    param->analyse.f_psy_rd = c.psy_rd;
    param->i_keyint = 60;
    param->rc.i_qp = 26;
    if( c.subme == 10 )
    {
        /* the per-macroblock QP search needs adaptive quantisation */
        param->rc.i_rc_method = QENC_RC_CRF;
        param->rc.f_crf = 26;
        param->rc.i_aq_mode = 1;
    }
}

/* Over the B pictures of a moving clip the decoder meets direct
 * macroblocks (coded and skipped), single-list 16x16 from each list,
 * bi-predicted 16x16, the 16x8 and 8x16 partitions and B_8x8. */
TEST( BMacroblockTypes, EveryKindAppears )
{
    const int frames = 25;
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    std::string dir = scratch_dir( "b_stream_mb_types" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    b_case_t c = { "types", 3, 0, 1, 1, 3, 1, 0, 1, 0, 7, 0, 1, 1, 1, ALL_PARTITIONS, 1.0f, frames };
    apply_case( &param, c );
    param.rc.i_qp = 24;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), frames );
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    ASSERT_TRUE( check.ok ) << check.message;

    std::vector<std::string> pictures;
    std::string log;
    const int mbw = clip.width / 16, mbh = clip.height / 16;
    ASSERT_TRUE( decoded_mb_types( stream, mbw, mbh, &pictures, &log ) ) << log.substr( 0, 2000 );
    ASSERT_EQ( (int)pictures.size(), frames );
    std::set<std::string> seen;
    int b_pictures = 0;
    for( int i = 0; i < frames; i++ )
    {
        /* the output pictures come in decoding order too */
        if( r.pictures[i].i_type != QENC_TYPE_B && r.pictures[i].i_type != QENC_TYPE_BREF )
            continue;
        b_pictures++;
        const std::string &p = pictures[i];
        ASSERT_EQ( (int)p.size(), 3 * mbw * mbh );
        for( size_t k = 0; k < p.size(); k += 3 )
            seen.insert( p.substr( k, 2 ) );
    }
    ASSERT_GE( b_pictures, frames / 2 );
    auto any = [&]( const char *types, char part )
    {
        for( const char *t = types; *t; t++ )
            if( seen.count( std::string( 1, *t ) + part ) )
                return true;
        return false;
    };
    EXPECT_TRUE( any( "d", ' ' ) ) << "B_SKIP";
    EXPECT_TRUE( any( "D", ' ' ) || any( "D", '+' ) || any( "D", '-' ) || any( "D", '|' ) ) << "B_DIRECT";
    EXPECT_TRUE( any( ">", ' ' ) ) << "list-0 16x16";
    EXPECT_TRUE( any( "<", ' ' ) ) << "list-1 16x16";
    EXPECT_TRUE( any( "X", ' ' ) ) << "bi 16x16";
    EXPECT_TRUE( any( "><X", '-' ) ) << "16x8";
    EXPECT_TRUE( any( "><X", '|' ) ) << "8x16";
    EXPECT_TRUE( any( "><X", '+' ) ) << "B_8x8";
    std::string all;
    for( const std::string &s : seen )
        all += "[" + s + "]";
    printf( "B macroblock kinds: %s\n", all.c_str() );
}

} // namespace

namespace {

/* Automatic direct mode: both modes are probed on every macroblock and the
 * scores pick each picture's mode, so a moving clip gets spatial and
 * temporal B slices both (with scores left at zero every picture would
 * stay temporal). */
TEST( BDirectAuto, BothModesAreChosen )
{
    const int frames = 40;
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    std::string dir = scratch_dir( "b_stream_direct_auto" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    b_case_t c = { "auto", 3, 0, QENC_DIRECT_PRED_AUTO, 1, 2, 1, 0, 1, 0, 5, 0, 1, 1, 1, ALL_PARTITIONS, 0.0f, frames };
    apply_case( &param, c );
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    ASSERT_TRUE( check.ok ) << check.message;
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace.substr( 0, 2000 );
    std::vector<long> spatial = trace_values( trace, "direct_spatial_mv_pred_flag" );
    int n[2] = { 0, 0 };
    for( long v : spatial )
    {
        ASSERT_TRUE( v == 0 || v == 1 );
        n[v]++;
    }
    EXPECT_GT( n[0], 0 ) << "no temporal B slice";
    EXPECT_GT( n[1], 0 ) << "no spatial B slice";
}

} // namespace
