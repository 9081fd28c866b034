/* Streams of the full I/P mode decision beyond the table of stream cases
 * (tests/streams, whose "Decision" and "StillClip" rows are the pairwise
 * selection over the analysis switches and the still clip): an intra
 * refresh recovers a decode started at its recovery point, and frame
 * threads never reach rows a reference has not finished. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <algorithm>
#include <stdio.h>
#include <string.h>

#include "common/common.h"
#include "encoder/analyse.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const uint32_t I4 = QENC_ANALYSE_I4x4, I8 = QENC_ANALYSE_I8x8;
const uint32_t P8 = QENC_ANALYSE_PSUB16x16, P4 = QENC_ANALYSE_PSUB8x8;

enum { ME_DIA, ME_HEX, ME_UMH, ME_ESA, ME_TESA };
const char *const me_names[] = { "dia", "hex", "umh", "esa", "tesa" };

/* The decoder's view of every macroblock: per picture its type letter and
 * one string per macroblock row, one letter per macroblock ('S' skip, 'I'
 * and 'i' intra, 'P' PCM, '>' list-0 inter). */
struct mb_grid_t
{
    char type;
    std::vector<std::string> rows;
};

std::vector<mb_grid_t> decoder_mb_types( const std::string &stream, int mb_width, int mb_height, int frames,
                                        std::string *err )
{
    std::string out;
    std::string cmd = ffmpeg_bin() + " -nostdin -hide_banner -threads 1 -v debug -debug mb_type -i '" + stream
                    + "' -f null - 2>&1";
    std::vector<mb_grid_t> grids;
    if( run_command( cmd, &out ) != 0 )
    {
        *err = "ffmpeg failed: " + out.substr( 0, 2000 );
        return grids;
    }
    size_t pos = 0;
    while( ( pos = out.find( "New frame, type: ", pos ) ) != std::string::npos )
    {
        mb_grid_t g;
        g.type = out[pos + 17];
        pos = out.find( '\n', pos );
        for( int y = 0; y < mb_height && pos != std::string::npos; y++ )
        {
            size_t end = out.find( '\n', pos + 1 );
            std::string line = out.substr( pos + 1, end - pos - 1 );
            size_t b = line.find( "] " );
            if( b != std::string::npos )
                line = line.substr( b + 2 );
            std::string row;
            for( size_t k = 0; k < line.size() && (int)row.size() < mb_width; k += 3 )
                row += line[k];
            if( (int)row.size() != mb_width )
            {
                *err = "unexpected macroblock-type line: " + line;
                return {};
            }
            g.rows.push_back( row );
            pos = end;
        }
        if( (int)g.rows.size() != mb_height )
        {
            *err = "picture with too few macroblock-type rows";
            return {};
        }
        grids.push_back( g );
    }
    /* probing decodes the first pictures once more before the real decode */
    if( (int)grids.size() > frames )
        grids.erase( grids.begin(), grids.end() - frames );
    return grids;
}

/* Intra refresh: every P picture of a refresh cycle codes a whole intra
 * column, and a decode that starts at a recovery point (the stream cut
 * there, after the parameter sets) gives exactly the full decode's pictures
 * once the refresh period has passed. */
TEST( IntraRefresh, RecoveryPointDecodeMatchesTheFullDecode )
{
    const int frames = 30, keyint = 10;
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", frames );
    ASSERT_EQ( (int)clip.frames.size(), frames );
    std::string dir = scratch_dir( "decision_intra_refresh" );
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.b_intra_refresh = 1;
    param.i_keyint = keyint;
    param.analyse.i_me = ME_UMH;
    param.analyse.i_subme = 7;
    param.b_cabac = 1;
    param.rc.i_qp = 28;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    log_capture_t log;
    capture_log( &param, &log );
    encode_result_t r = encode_clip( &param, clip );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_EQ( (int)r.pictures.size(), frames );
    EXPECT_FALSE( log.has( "internal error" ) );
    std::string stream = dir + "/stream.264";
    ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    ASSERT_TRUE( check.ok ) << check.message;

    /* the recovery points: keyframes after the first picture */
    std::vector<int> recovery;
    for( int i = 1; i < frames; i++ )
        if( r.pictures[i].b_keyframe )
            recovery.push_back( i );
    ASSERT_FALSE( recovery.empty() );

    /* from the first refresh on, every picture codes a band of two whole
     * intra columns (one column a picture, each band reaching into the
     * next column) */
    int mbw = clip.width / 16, mbh = clip.height / 16;
    std::string err;
    std::vector<mb_grid_t> grids = decoder_mb_types( stream, mbw, mbh, frames, &err );
    ASSERT_EQ( (int)grids.size(), frames ) << err;
    int banded = 0;
    for( int f = recovery[0]; f < frames; f++, banded++ )
    {
        ASSERT_EQ( grids[f].type, 'P' ) << "picture " << f;
        int full_columns = 0;
        for( int x = 0; x < mbw; x++ )
        {
            int n = 0;
            for( int y = 0; y < mbh; y++ )
                n += grids[f].rows[y][x] == 'I' || grids[f].rows[y][x] == 'i' || grids[f].rows[y][x] == 'P';
            full_columns += n == mbh;
        }
        EXPECT_GE( full_columns, 2 ) << "picture " << f;
    }
    EXPECT_GT( banded, 0 );

    int recovery_cnt = std::min( mbw - 1, keyint ) - 1;
    const size_t frame_size = (size_t)clip.width * clip.height * 3 / 2;
    std::vector<uint8_t> full;
    std::string full_yuv = dir + "/full.yuv";
    ASSERT_EQ( run_command( ffmpeg_bin() + " -nostdin -v error -i '" + stream + "' -f rawvideo -pix_fmt yuv420p -y '"
                            + full_yuv + "'" ), 0 );
    ASSERT_TRUE( read_file( full_yuv, full ) );
    ASSERT_EQ( full.size(), frame_size * frames );
    int compared = 0;
    for( int k : recovery )
    {
        if( k + recovery_cnt >= frames )
            continue;
        std::vector<uint8_t> cut;
        for( const out_nal_t &n : r.pictures[0].nals )
            if( n.type == 7 || n.type == 8 )
                cut.insert( cut.end(), n.bytes.begin(), n.bytes.end() );
        for( int i = k; i < frames; i++ )
            for( const out_nal_t &n : r.pictures[i].nals )
                cut.insert( cut.end(), n.bytes.begin(), n.bytes.end() );
        std::string cut_path = dir + "/cut" + std::to_string( k ) + ".264";
        std::string cut_yuv = dir + "/cut" + std::to_string( k ) + ".yuv";
        ASSERT_TRUE( write_file( cut_path, cut.data(), cut.size() ) );
        ASSERT_EQ( run_command( ffmpeg_bin() + " -nostdin -v quiet -flags2 showall -i '" + cut_path
                                + "' -f rawvideo -pix_fmt yuv420p -y '" + cut_yuv + "'" ), 0 );
        std::vector<uint8_t> part;
        ASSERT_TRUE( read_file( cut_yuv, part ) );
        ASSERT_EQ( part.size(), frame_size * ( frames - k ) ) << "recovery point " << k;
        for( int j = recovery_cnt; j < frames - k; j++, compared++ )
            EXPECT_EQ( memcmp( part.data() + j * frame_size, full.data() + ( k + j ) * frame_size, frame_size ), 0 )
                << "picture " << k + j << " decoded from the recovery point at " << k;
        /* before the refresh has passed, the cut decode really lacks the
         * pictures it cannot have: the check above is not trivially met */
        EXPECT_NE( memcmp( part.data(), full.data() + k * frame_size, frame_size ), 0 );
    }
    EXPECT_GT( compared, 0 );
}

/* Frame threads: a vector reaching rows a reference has not finished turns
 * the macroblock into intra, with the messages; one that stays inside is
 * left alone.  The check is forced on the last macroblock of an opened
 * encoder with a stand-in reference whose progress is set by the test. */
struct range_case_t
{
    const char *name;
    int mv_y;          /* quarter pels */
    int lines_above;   /* finished rows of the reference, from the macroblock's top */
    bool recovers;
};

const range_case_t range_cases[] =
{
    { "inside",          0, 16, false },
    { "last_row_inside", 64, 16, false },
    { "one_row_beyond",  68, 16, true },
    { "far_beyond",     400, 16, true },
};

void PrintTo( const range_case_t &c, std::ostream *os ) { *os << c.name; }

class ThreadRange : public ::testing::TestWithParam<range_case_t> {};

TEST_P( ThreadRange, VectorsBeyondFinishedRowsFallBackToIntra )
{
    const range_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( "bus_qcif_15fps_75f.y4m", 2 );
    ASSERT_EQ( (int)clip.frames.size(), 2 );
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.i_log_level = QENC_LOG_DEBUG;
    log_capture_t log;
    capture_log( &param, &log );
    bool ran = false;
    int type_after = -1;
    encode_result_t r = encode_clip( &param, clip, [&]( qenc_t *h )
    {
        qenc_mb_t *mb = &h->mb;
        ASSERT_EQ( h->sh.i_type, SLICE_TYPE_P );
        qenc_mb_analysis_t a;
        qenc_analysis_init( h, &a, 26 );
        qenc_frame_t fake;
        memset( (void *)&fake, 0, sizeof(fake) );
        pthread_mutex_init( &fake.mutex, NULL );
        fake.orig = &fake;
        fake.i_lines_completed = 16 * mb->i_mb_y + c.lines_above;
        qenc_frame_t *saved_ref = h->fref[0][0];
        int saved_threads = h->i_thread_frames;
        h->fref[0][0] = &fake;
        h->i_thread_frames = 2;
        mb->i_type = P_L0;
        mb->i_partition = PART_16x16;
        a.l0.me16x16.i_ref = 0;
        a.l0.me16x16.mv[0] = 0;
        a.l0.me16x16.mv[1] = (int16_t)c.mv_y;
        log.lines.clear();
        qenc_analysis_update_cache( h, &a );
        type_after = mb->i_type;
        h->fref[0][0] = saved_ref;
        h->i_thread_frames = saved_threads;
        pthread_mutex_destroy( &fake.mutex );
        ran = true;
    } );
    ASSERT_TRUE( r.ok ) << r.error;
    ASSERT_TRUE( ran );
    if( c.recovers )
    {
        EXPECT_EQ( type_after, I_16x16 );
        EXPECT_TRUE( log.has( "internal error (MV out of thread range)" ) );
        EXPECT_TRUE( log.has( "recovering by using intra mode" ) );
        char want[48];
        snprintf( want, sizeof(want), "mv: l0r0 (0,%d)", c.mv_y );
        EXPECT_TRUE( log.has( want ) ) << want;
    }
    else
    {
        EXPECT_EQ( type_after, P_L0 );
        EXPECT_FALSE( log.has( "internal error" ) );
    }
}

INSTANTIATE_TEST_SUITE_P( Vectors, ThreadRange, ::testing::ValuesIn( range_cases ),
                          []( const ::testing::TestParamInfo<range_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
