/* Streams whose macroblocks the intra analysis decides: every one must
 * decode strictly to exactly the encoder's reconstruction, across the
 * metrics (SAD, SATD, RD), block sizes, entropy coders, lossless coding,
 * constrained intra in P pictures, slices and interlaced pairs. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// One encoder configuration per row. The table fills the fields by position, so adding or moving
// one means updating every row.
struct intra_stream_case_t
{
    // Ends up in both the test name and the scratch directory, so it must be unique and made only
    // of letters, digits and underscores.
    const char *name;
    int subme;
    uint32_t intra;        /* block sizes allowed in I pictures */
    int b_8x8dct;
    int b_cabac;
    // 0 also makes the test compare the reconstruction with the source clip.
    int qp;
    int keyint;            /* 1: I pictures only */
    int slices;
    int b_constrained_intra;
    int b_interlaced;
    int trellis;
};

const uint32_t I4 = QENC_ANALYSE_I4x4, I8 = QENC_ANALYSE_I8x8;

// Each row that allows I8 also sets b_8x8dct; the only row without it is limited to I4.
const intra_stream_case_t intra_stream_cases[] =
{
    { "sad_cavlc",           1, I4 | I8, 1, 0, 26, 1, 0, 0, 0, 0 },
    { "satd_cabac",          5, I4 | I8, 1, 1, 26, 1, 0, 0, 0, 0 },
    { "satd_4x4_only",       7, I4,      0, 0, 30, 1, 0, 0, 0, 0 },
    { "rd_8x8_only_cabac",   8, I8,      1, 1, 22, 1, 0, 0, 0, 0 },
    { "rd_refine_cavlc",     9, I4 | I8, 1, 0, 34, 1, 3, 0, 0, 0 },
    { "rd_refine_trellis",   9, I4 | I8, 1, 1, 28, 1, 0, 0, 0, 2 },
    { "lossless_cabac",      7, I4 | I8, 1, 1,  0, 1, 0, 0, 0, 0 },
    { "lossless_rd_cavlc",   9, I4 | I8, 1, 0,  0, 1, 0, 0, 0, 0 },
    { "p_constrained",       7, I4 | I8, 1, 1, 26, 4, 2, 1, 0, 0 },
    { "p_rd_cavlc",          8, I4 | I8, 1, 0, 30, 4, 0, 0, 0, 1 },
    { "mbaff_cabac",         7, I4 | I8, 1, 1, 26, 2, 0, 0, 1, 0 },
    { "mbaff_rd_cavlc",      9, I4 | I8, 1, 0, 32, 2, 0, 1, 1, 0 },
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo( const intra_stream_case_t &c, std::ostream *os ) { *os << c.name; }

class IntraStream : public ::testing::TestWithParam<intra_stream_case_t> {};

// Encodes the clip while the encoder dumps its reconstruction, then decodes the written stream and
// compares the two.
TEST_P( IntraStream, DecodesToTheReconstruction )
{
    const intra_stream_case_t &c = GetParam();
    const int frames = 4;
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    std::string dir = scratch_dir( std::string( "intra_stream_" ) + c.name );
    std::string recon = dir + "/recon.yuv";

    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_fps_num = clip.fps_num;
    param.i_fps_den = clip.fps_den;
    param.analyse.i_subme = c.subme;
    param.analyse.intra = c.intra;
    // The same intra sizes stay allowed in P pictures, which matters for the rows with keyint
    // above 1.
    param.analyse.inter = c.intra | QENC_ANALYSE_PSUB16x16;
    param.analyse.b_8x8dct = c.b_8x8dct;
    param.analyse.i_trellis = c.trellis;
    param.b_cabac = c.b_cabac;
    param.rc.i_qp = c.qp;
    param.i_keyint = c.keyint;
    param.i_slices = c.slices;
    param.b_constrained_intra = c.b_constrained_intra;
    param.b_interlaced = c.b_interlaced;
    // The parameter holds a pointer into recon, so that string must stay alive and unchanged until
    // the encode is over.
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );

    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), frames );
    // Checked apart from r.ok, so a logged internal error fails the test even when the encode
    // reports success.
    EXPECT_FALSE( log.has( "internal error" ) );

    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    // A matching but shortened decode must not pass.
    EXPECT_EQ( check.frames, frames );

    /* the options string carries the settings that were really used */
    std::string options( r.stream.begin(), r.stream.end() );
    char want[64];
    snprintf( want, sizeof(want), "subme=%d", c.subme );
    EXPECT_NE( options.find( want ), std::string::npos ) << want;
    // At QP 0 the dump must equal the source byte for byte; with the decode check above, the
    // decoded pictures then equal the source too.
    if( c.qp == 0 )
    {
        std::vector<uint8_t> dump;
        ASSERT_TRUE( read_file( recon, dump ) );
        // 4:2:0 layout, the two chroma planes adding half the luma size: 176x144 gives 38016 bytes
        // a picture.
        size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
        ASSERT_EQ( dump.size(), frame_size * frames );
        for( int i = 0; i < frames; i++ )
            EXPECT_EQ( memcmp( dump.data() + i * frame_size, clip.frames[i].data(), frame_size ), 0 )
                << "lossless picture " << i << " differs from its source";
    }
    // Information for the reader of the test log only; nothing is checked here.
    printf( "%s: %zu bytes; %s", c.name, r.stream.size(), log.find( "mb I  " ).c_str() );
}

INSTANTIATE_TEST_SUITE_P( Configurations, IntraStream, ::testing::ValuesIn( intra_stream_cases ),
                          []( const ::testing::TestParamInfo<intra_stream_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
