/* CABAC slices from the real encoder: every configuration of the table is
 * encoded from real clips; the FFmpeg decoder must accept the stream
 * strictly and reproduce the reconstruction dump byte for byte, and lossless
 * streams must also reproduce the source. */
#include <gtest/gtest.h>


#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct cabac_case_t
{
    const char *name;
    const char *clip;
    int frames;
    int qp;
    int cqm;
    int b_8x8dct;
    int deblock;
    int alpha, beta;
    int slices;
    int slice_max_size;
    int constrained_intra;
    int cabac_idc;
    const char *preset;
    int threads = 1;
    int b_sliced_threads = 0;
};

const cabac_case_t cabac_cases[] =
{
    { "foreman_qp26",           "foreman_cif_60f.y4m",    6, 26, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 0, nullptr },
    { "foreman_qp0_lossless",   "foreman_cif_60f.y4m",    3,  0, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 0, nullptr },
    { "bus_qp0_lossless_no8x8", "bus_qcif_15fps_75f.y4m", 4,  0, QENC_CQM_FLAT, 0, 1,  0,  0, 2,   0, 0, 1, nullptr },
    { "bus_qp1",                "bus_qcif_15fps_75f.y4m", 5,  1, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 2, nullptr },
    { "bus_qp17_idc1",          "bus_qcif_15fps_75f.y4m", 5, 17, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 1, nullptr },
    { "bus_qp18_jvt",           "bus_qcif_15fps_75f.y4m", 5, 18, QENC_CQM_JVT,  1, 1,  0,  0, 0,   0, 0, 0, nullptr },
    { "bus_qp40_no8x8",         "bus_qcif_15fps_75f.y4m", 5, 40, QENC_CQM_FLAT, 0, 1,  0,  0, 0,   0, 0, 2, nullptr },
    { "bus_qp51",               "bus_qcif_15fps_75f.y4m", 5, 51, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 0, nullptr },
    { "meadow_qp30_jvt_no8x8",  "bbb_meadow_cif_60f.y4m", 4, 30, QENC_CQM_JVT,  0, 1,  0,  0, 0,   0, 0, 0, nullptr },
    { "meadow_deblock_offsets", "bbb_meadow_cif_60f.y4m", 4, 32, QENC_CQM_FLAT, 1, 1, -3,  2, 0,   0, 0, 1, nullptr },
    { "cut_slices_constrained", "bbb_cut_cif_60f.y4m",    4, 27, QENC_CQM_FLAT, 1, 1,  0,  0, 4,   0, 1, 0, nullptr },
    { "bus_slice_max_size",     "bus_qcif_15fps_75f.y4m", 4, 22, QENC_CQM_FLAT, 1, 1,  0,  0, 0, 700, 0, 0, nullptr },
    { "bus_ultrafast",          "bus_qcif_15fps_75f.y4m", 4, 26, QENC_CQM_FLAT, 0, 1,  0,  0, 0,   0, 0, 0, "ultrafast" },
    { "foreman_frame_threads",  "foreman_cif_60f.y4m",    6, 24, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 0, nullptr, 3, 0 },
    { "foreman_sliced_threads", "foreman_cif_60f.y4m",    4, 24, QENC_CQM_FLAT, 1, 1,  0,  0, 0,   0, 0, 1, nullptr, 3, 1 },
};

void PrintTo( const cabac_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class CabacEncode : public ::testing::TestWithParam<cabac_case_t> {};

} // namespace

TEST_P( CabacEncode, DecodesToTheReconstruction )
{
    const cabac_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( c.clip, c.frames );
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "cabac_encode_" ) + c.name );
    std::string recon = dir + "/recon.yuv";

    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    if( c.preset )
    {
        ASSERT_EQ( qenc_param_default_preset( &param, c.preset, nullptr ), 0 );
        param.i_width = clip.width;
        param.i_height = clip.height;
        param.i_threads = 1;
        param.i_bframes = 0;
        param.rc.i_rc_method = QENC_RC_CQP;
    }
    param.b_cabac = 1;
    param.i_cabac_idc = c.cabac_idc;
    param.i_threads = c.threads;
    param.b_sliced_threads = c.b_sliced_threads;
    param.i_fps_num = clip.fps_num;
    param.i_fps_den = clip.fps_den;
    param.i_keyint = 3;
    param.rc.i_qp = c.qp;
    param.i_cqm = c.cqm;
    param.analyse.b_8x8dct = c.b_8x8dct;
    param.b_deblock = c.deblock;
    param.i_deblock_alpha = c.alpha;
    param.i_deblock_beta = c.beta;
    param.i_slices = c.slices;
    param.i_slice_max_size = c.slice_max_size;
    param.b_constrained_intra = c.constrained_intra;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );

    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), c.frames );

    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace;
    EXPECT_EQ( trace_field( trace, "entropy_coding_mode_flag" ), 1 );
    int slices = 0;
    for( size_t at = trace.find( "first_mb_in_slice" ); at != std::string::npos; at = trace.find( "first_mb_in_slice", at + 1 ) )
        slices++;
    if( c.slices || c.slice_max_size )
    {
        EXPECT_GT( slices, c.frames ) << "the pictures were not split into slices";
    }
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, c.frames );

    if( c.qp == 0 )
    {
        std::vector<uint8_t> dump;
        ASSERT_TRUE( read_file( recon, dump ) );
        size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
        ASSERT_EQ( dump.size(), frame_size * c.frames );
        for( int i = 0; i < c.frames; i++ )
            EXPECT_EQ( memcmp( dump.data() + i * frame_size, clip.frames[i].data(), frame_size ), 0 )
                << "lossless picture " << i << " differs from its source";
    }
    printf( "%s: %zu bytes\n", c.name, r.stream.size() );
}

INSTANTIATE_TEST_SUITE_P( Configurations, CabacEncode, ::testing::ValuesIn( cabac_cases ),
                          []( const ::testing::TestParamInfo<cabac_case_t> &i ) { return std::string( i.param.name ); } );

TEST( CabacEncodeSize, SmallerThanCavlcOnTheSameDecisions )
{
    /* Contexts that decode but model badly would still cost bits: on the
     * same clip and settings CABAC must come out clearly smaller. */
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 6 );
    size_t size[2] = {};
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
    {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.b_cabac = b_cabac;
        param.i_fps_num = clip.fps_num;
        param.i_fps_den = clip.fps_den;
        param.i_keyint = 3;
        param.rc.i_qp = 26;
        encode_result_t r = encode_clip( &param, clip );
        ASSERT_TRUE( r.ok ) << r.error;
        size[b_cabac] = r.stream.size();
    }
    printf( "foreman QP 26: CAVLC %zu bytes, CABAC %zu bytes\n", size[0], size[1] );
    EXPECT_LT( size[1] * 100, size[0] * 97 );
}
