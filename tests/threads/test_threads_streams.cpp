/* Frame threads and sliced threads on real clips: every stream decodes to the
 * encoder's own reconstruction, and with deterministic coding the bytes never
 * depend on thread timing, also while other threads load the machine. */
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <thread>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Busy threads competing with the encoder's workers for the processors. */
struct load_t
{
    std::atomic<bool> stop{ false };
    std::vector<std::thread> workers;
    explicit load_t( int n )
    {
        for( int i = 0; i < n; i++ )
            workers.emplace_back( [this] {
                volatile uint64_t x = 1;
                while( !stop.load( std::memory_order_relaxed ) )
                    x = x * 6364136223846793005ull + 1442695040888963407ull;
            } );
    }
    ~load_t()
    {
        stop = true;
        for( auto &t : workers )
            t.join();
    }
};

/* Twice the processors, but no more than 8: enough to take the workers'
 * places, not so many that a sanitizer build crawls. */
int load_threads()
{
    return (int)std::min( 8u, 2 * std::max( 1u, std::thread::hardware_concurrency() ) );
}

struct thread_case_t
{
    const char *name;
    int threads;
    int sliced;
    const char *clip;
    int frames;
    int bframes;    /* B-frames (none unless given) */
    int ref;        /* references (the default unless given) */
};

const thread_case_t thread_cases[] =
{
    { "frame1",  1, 0, "foreman_cif_60f.y4m",    24, 0, 0 },
    { "frame2",  2, 0, "foreman_cif_60f.y4m",    24, 0, 0 },
    { "frame3",  3, 0, "bbb_cut_cif_60f.y4m",    24, 0, 0 },
    { "frame8",  8, 0, "bus_qcif_15fps_75f.y4m", 30, 0, 0 },
    { "sliced2", 2, 1, "bbb_meadow_cif_60f.y4m", 24, 0, 0 },
    { "sliced4", 4, 1, "foreman_cif_60f.y4m",    24, 0, 0 },
    /* B macroblocks with one reference per list search their 16x8 and 8x16
     * halves from their own 8x8 vectors (once stale candidates of an
     * earlier macroblock's record: the bytes changed from run to run). */
    { "frame3b", 3, 0, "foreman_cif_60f.y4m",    24, 3, 1 },
    { "sliced2b", 2, 1, "foreman_cif_60f.y4m",   24, 3, 1 },
    { "frame4bmixed", 4, 0, "bbb_cut_cif_60f.y4m", 16, 2, 3 },
};

void PrintTo( const thread_case_t &c, std::ostream *os )
{
    *os << c.name;
}

class ThreadStreams : public ::testing::TestWithParam<thread_case_t> {};

TEST_P( ThreadStreams, DecodeBitExactAndDeterministic )
{
    const thread_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( c.clip, c.frames );
    ASSERT_EQ( (int)clip.frames.size(), c.frames );
    std::string dir = scratch_dir( std::string( "threads_" ) + c.name );

    std::vector<uint8_t> first;
    for( int run = 0; run < 5; run++ )
    {
        /* Runs 2 to 4 share the processors with twice as many busy threads. */
        std::unique_ptr<load_t> load;
        if( run >= 2 )
            load = std::make_unique<load_t>( load_threads() );
        std::string recon = dir + "/recon" + std::to_string( run ) + ".yuv";
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.i_threads = c.threads;
        param.b_sliced_threads = c.sliced;
        param.i_bframes = c.bframes;
        if( c.ref )
            param.i_frameref = c.ref;
        param.b_deterministic = 1;
        param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
        param.i_log_level = QENC_LOG_WARNING;
        qenc_param_t used;
        encode_result_t r = encode_clip( &param, clip, [&]( qenc_t *h ) { qenc_encoder_parameters( h, &used ); } );
        load.reset();
        ASSERT_TRUE( r.ok ) << r.error;
        ASSERT_EQ( (int)r.pictures.size(), c.frames );
        EXPECT_EQ( used.i_threads, c.threads );
        EXPECT_EQ( used.b_sliced_threads, c.sliced );
        if( run == 0 )
        {
            first = r.stream;
            std::string stream = dir + "/stream.264";
            ASSERT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
            stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
            EXPECT_TRUE( check.ok ) << check.message;
            EXPECT_EQ( check.frames, c.frames );
            if( c.sliced )
                for( const out_picture_t &p : r.pictures )
                {
                    int slices = 0;
                    for( const out_nal_t &n : p.nals )
                        slices += n.type == 1 || n.type == 5;
                    EXPECT_EQ( slices, c.threads );
                }
        }
        else
            EXPECT_TRUE( r.stream == first ) << "run " << run << " differs from run 0";
    }
}

INSTANTIATE_TEST_SUITE_P( Configurations, ThreadStreams, ::testing::ValuesIn( thread_cases ),
                          []( const ::testing::TestParamInfo<thread_case_t> &i ) { return std::string( i.param.name ); } );

/* Frame threads reach the same decisions as one thread: the final report's
 * macroblock lines agree line for line. */
TEST( ThreadStatistics, FrameAndSliceThreadsReportTheSameCounts )
{
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 20 );
    auto report = [&]( int threads, int sliced, int *mb_lines ) {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.i_threads = threads;
        param.b_sliced_threads = sliced;
        param.i_log_level = QENC_LOG_DEBUG;
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        EXPECT_TRUE( r.ok ) << r.error;
        std::vector<std::string> lines;
        *mb_lines = 0;
        for( auto &l : log.lines )
        {
            if( l.second.rfind( "mb ", 0 ) == 0 )
            {
                lines.push_back( l.second );
                ++*mb_lines;
            }
            /* Per-picture line: every macroblock counted once. */
            size_t p = l.second.find( " I:" );
            if( l.second.rfind( "frame=", 0 ) == 0 && p != std::string::npos )
            {
                int i = 0, pp = 0, skip = 0;
                EXPECT_EQ( sscanf( l.second.c_str() + p, " I:%d P:%d SKIP:%d", &i, &pp, &skip ), 3 ) << l.second;
                EXPECT_EQ( i + pp + skip, ( clip.width / 16 ) * ( clip.height / 16 ) ) << l.second;
            }
        }
        return lines;
    };
    int n1 = 0, n3 = 0, n4 = 0;
    std::vector<std::string> one = report( 1, 0, &n1 );
    std::vector<std::string> frames3 = report( 3, 0, &n3 );
    std::vector<std::string> sliced4 = report( 4, 1, &n4 );
    EXPECT_GT( n1, 0 );
    /* Frame threads make the same decisions; bands are slices of their own,
     * whose edges change intra and vector prediction, so with them only the
     * per-picture totals above and the presence of every line must hold. */
    EXPECT_EQ( one, frames3 );
    EXPECT_EQ( n4, n1 );
}

/* The squared-error sums of the bands and frame threads add up: the global
 * PSNR reported equals the one computed here from the reconstruction, and
 * frame threads (which make the same decisions) report what one thread does. */
TEST( ThreadStatistics, QualitySumsAddUp )
{
    const y4m_clip_t &clip = cached_clip( "bbb_meadow_cif_60f.y4m", 12 );
    std::string dir = scratch_dir( "thread_psnr" );
    auto psnr = [&]( int threads, int sliced ) {
        qenc_param_t param;
        test_param_default( &param, clip.width, clip.height );
        param.i_threads = threads;
        param.b_sliced_threads = sliced;
        param.analyse.b_psnr = 1;
        std::string dump = dir + "/recon" + std::to_string( threads ) + std::to_string( sliced ) + ".yuv";
        param.psz_dump_yuv = (char *)dump.c_str();
        log_capture_t log;
        capture_log( &param, &log );
        encode_result_t r = encode_clip( &param, clip );
        EXPECT_TRUE( r.ok ) << r.error;
        std::string line = log.find( "PSNR Mean" );
        EXPECT_FALSE( line.empty() );

        std::vector<uint8_t> recon;
        EXPECT_TRUE( read_file( dump, recon ) );
        double sse = 0;
        size_t n = 0;
        for( size_t f = 0; f < clip.frames.size(); f++ )
            for( size_t i = 0; i < clip.frames[f].size(); i++, n++ )
            {
                double d = (double)clip.frames[f][i] - ( n < recon.size() ? recon[n] : 0 );
                sse += d * d;
            }
        EXPECT_EQ( n, recon.size() );
        double want = sse <= 1e-10 * n * 65025. ? 100 : -10 * log10( sse / ( n * 65025. ) );
        double global = -1;
        size_t g = line.find( "Global:" );
        EXPECT_NE( g, std::string::npos );
        if( g != std::string::npos )
            global = atof( line.c_str() + g + 7 );
        EXPECT_NEAR( global, want, 0.0015 ) << threads << " threads, sliced " << sliced << ": " << line;
        /* The bitrate at the end differs with the slice count. */
        return line.substr( 0, line.find( " kb/s" ) );
    };
    std::string one = psnr( 1, 0 );
    psnr( 2, 1 );
    psnr( 4, 1 );
    EXPECT_EQ( psnr( 3, 0 ), one );
}

} // namespace
