/* The frame-cost walk shared with the lookahead's helper threads: per pair
 * it returns what the walk on one thread returns and leaves the same state
 * in the frame (cost sums, macroblock costs with their lists, vectors and
 * their scores, intra costs, row sums, intra counts), over settings that
 * take every branch of the macroblock cost; the encoder gives its
 * lookahead thread helpers only with frame threads.  Run under
 * ThreadSanitizer with the "threads" label. */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "encoder/lookahead_workers.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/slicetype/lowres_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const int WIDTH = 512, HEIGHT = 384;   /* 32x24 lowres macroblocks */

struct walk_case_t
{
    const char *name;
    int subme;
    int bframes;
    int mbtree;      /* every macroblock visited, not only the interior */
    int weightp;
    int weightb;
    int fade;        /* brightness falling from picture to picture */
};

const walk_case_t walk_cases[] =
{
    { "all_subme7_weightb",      7, 3, 1, 0, 1, 0 },
    { "interior_subme7",         7, 3, 0, 0, 0, 0 },
    { "all_subme1_halfpel",      1, 3, 1, 0, 1, 0 },
    { "all_weightp_fade",        7, 3, 1, 2, 1, 1 },
    { "interior_subme2_b0",      2, 0, 0, 1, 0, 1 },
};

void PrintTo( const walk_case_t &c, std::ostream *os )
{
    *os << c.name;
}

std::function<int( int, int )> picture( const std::function<int( int, int )> &t, int k, int fade )
{
    /* Moves by (3, 2) pixels a picture, with a patch moving the other way
     * and mild noise, so vectors, candidates and intra all matter. */
    return [t, k, fade]( int x, int y ) {
        int v = t( x - 3 * k, y - 2 * k );
        if( x > 200 + 4 * k && x < 300 + 4 * k && y > 100 - 3 * k && y < 220 - 3 * k )
            v = t( y + 5 * k, x );
        uint32_t n = (uint32_t)( x * 2654435761u ) ^ (uint32_t)( y * 40503u + k * 977u );
        n ^= n >> 13;
        v += (int)( n % 7 ) - 3;
        return fade ? v * ( 100 - 7 * k ) / 100 : v;
    };
}

std::unique_ptr<lowres_env_t> make_env( const walk_case_t &c )
{
    auto e = std::make_unique<lowres_env_t>( WIDTH, HEIGHT, c.bframes, c.subme, [&c]( qenc_param_t *p ) {
        p->rc.b_mbtree = c.mbtree;
        p->analyse.i_weightp = c.weightp;
        p->analyse.b_weightb = c.weightb;
    } );
    if( !e->h )
        return e;
    auto t = texture( 77, WIDTH, HEIGHT );
    for( int k = 0; k < 6; k++ )
        e->add( picture( t, k, c.fade ) );
    return e;
}

/* Everything the walks left in frame f of a and b is the same (macroblock
 * costs and row sums where the walks went: the outer ring only with
 * visit_all). */
void expect_same_frame( const lowres_env_t &a, const lowres_env_t &b, int f, int bframes, int visit_all )
{
    const qenc_frame_t *fa = a.frames[f], *fb = b.frames[f];
    const int n = a.mb_width() * a.mb_height();
    const int ring = visit_all ? 0 : 1;
    const int dmax = bframes + 1;
    int arrays = 0;
    EXPECT_EQ( fa->b_intra_calculated, fb->b_intra_calculated );
    for( int d0 = 0; d0 <= dmax; d0++ )
    {
        EXPECT_EQ( fa->i_intra_mbs[d0], fb->i_intra_mbs[d0] ) << "d0 " << d0;
        for( int d1 = 0; d1 <= dmax; d1++ )
        {
            SCOPED_TRACE( "frame " + std::to_string( f ) + " pair " + std::to_string( d0 ) + "," + std::to_string( d1 ) );
            EXPECT_EQ( fa->i_cost_est[d0][d1], fb->i_cost_est[d0][d1] );
            EXPECT_EQ( fa->i_cost_est_aq[d0][d1], fb->i_cost_est_aq[d0][d1] );
            if( fa->i_cost_est[d0][d1] < 0 )
                continue;
            ASSERT_TRUE( fa->lowres_costs[d0][d1] && fb->lowres_costs[d0][d1] );
            for( int y = ring; y < a.mb_height() - ring; y++ )
            {
                ASSERT_EQ( fa->i_row_satds[d0][d1][y], fb->i_row_satds[d0][d1][y] ) << "row " << y;
                for( int x = ring; x < a.mb_width() - ring; x++ )
                {
                    const int m = x + y * a.mb_width();
                    ASSERT_EQ( fa->lowres_costs[d0][d1][m], fb->lowres_costs[d0][d1][m] ) << "macroblock " << x << "," << y;
                }
            }
            arrays++;
        }
    }
    for( int l = 0; l < 2; l++ )
        for( int d = 0; d < dmax; d++ )
        {
            if( !fa->lowres_mvs[l][d] )
                continue;
            SCOPED_TRACE( "frame " + std::to_string( f ) + " list " + std::to_string( l ) + " distance " + std::to_string( d + 1 ) );
            ASSERT_EQ( fa->lowres_mvs[l][d][0][0], fb->lowres_mvs[l][d][0][0] );
            if( fa->lowres_mvs[l][d][0][0] == 0x7FFF )
                continue;
            for( int m = 0; m < n; m++ )
            {
                ASSERT_EQ( fa->lowres_mvs[l][d][m][0], fb->lowres_mvs[l][d][m][0] ) << "macroblock " << m;
                ASSERT_EQ( fa->lowres_mvs[l][d][m][1], fb->lowres_mvs[l][d][m][1] ) << "macroblock " << m;
                ASSERT_EQ( fa->lowres_mv_scores[l][d][m], fb->lowres_mv_scores[l][d][m] ) << "macroblock " << m;
            }
            arrays++;
        }
    EXPECT_GT( arrays, 0 ) << "frame " << f << " compared nothing";
}

/* Macroblocks of frame f whose list-0 vector at distance d is not zero. */
int moving_mbs( const lowres_env_t &e, int f, int d )
{
    const int16_t (*mvs)[2] = e.frames[f]->lowres_mvs[0][d - 1];
    int moving = 0;
    for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
        moving += mvs[m][0] || mvs[m][1];
    return moving;
}

class LowresWorkers : public ::testing::TestWithParam<walk_case_t> {};

TEST_P( LowresWorkers, SameCostsAndStateAsOneThread )
{
    const walk_case_t &c = GetParam();
    auto serial = make_env( c );
    auto shared = make_env( c );
    ASSERT_TRUE( serial->h && shared->h );
    ASSERT_EQ( (int)serial->frames.size(), 6 );
    ASSERT_EQ( (int)shared->frames.size(), 6 );
    ASSERT_EQ( serial->h->lookahead->workers, nullptr );
    qenc_lookahead_workers_t *w = qenc_lookahead_workers_new( shared->h, 4, shared->mb_height() );
    ASSERT_NE( w, nullptr );
    shared->h->lookahead->workers = w;

    /* The order of a decision: P costs (intra on the way), B costs that
     * reuse their P's vectors, costs taken from the cache (the second
     * (0, 2, 2), and (3, 3, 3) after the B walk of frame 3 summed its intra
     * costs), intra alone. */
    struct { int p0, p1, b; } pairs[] =
    {
        { 0, 1, 1 }, { 0, 2, 2 }, { 1, 2, 2 }, { 0, 2, 1 }, { 0, 4, 4 }, { 0, 4, 2 },
        { 2, 4, 3 }, { 0, 4, 1 }, { 0, 2, 2 }, { 3, 3, 3 }, { 1, 5, 5 }, { 1, 5, 3 }, { 0, 3, 3 },
    };
    int compared = 0;
    for( auto &p : pairs )
    {
        if( p.p1 - p.b > c.bframes + 1 || p.b - p.p0 > c.bframes + 1 || ( !c.bframes && p.b != p.p1 ) )
            continue;
        SCOPED_TRACE( "cost (" + std::to_string( p.p0 ) + ", " + std::to_string( p.p1 ) + ", " + std::to_string( p.b ) + ")" );
        for( int penalty = 0; penalty < 2; penalty++ )
            EXPECT_EQ( shared->cost( p.p0, p.p1, p.b, penalty ), serial->cost( p.p0, p.p1, p.b, penalty ) );
        expect_same_frame( *serial, *shared, p.b, c.bframes, c.mbtree );
        if( ::testing::Test::HasFatalFailure() )
            break;
        compared++;
    }
    EXPECT_EQ( compared, c.bframes ? 13 : 3 );

    /* The pictures move: the comparison covered real searches. */
    EXPECT_GT( moving_mbs( *serial, 1, 1 ), serial->num_mbs() / 2 );
    int walks = 0;
    int64_t helper_rows = 0;
    qenc_lookahead_workers_stats( w, &walks, &helper_rows );
    EXPECT_EQ( walks, c.bframes ? 11 : 3 );
    EXPECT_GT( helper_rows, 0 ) << "the helpers never took a row";
}

INSTANTIATE_TEST_SUITE_P( Settings, LowresWorkers, ::testing::ValuesIn( walk_cases ),
                          []( const ::testing::TestParamInfo<walk_case_t> &i ) { return std::string( i.param.name ); } );

/* Walks of fewer than four rows stay on the calling thread, walks of four
 * use the workers (one P walk each: the intra cost then comes from the
 * cache). */
TEST( LowresWorkersUse, ShortWalksStayOnOneThread )
{
    struct { int width, height, mbtree, expected_walks; } cases[] =
    {
        { 128, 48, 1, 0 },   /* 3 rows, all visited */
        { 128, 64, 1, 1 },   /* 4 rows */
        { 128, 80, 0, 0 },   /* 5 rows, 3 of them interior */
        { 128, 96, 0, 1 },   /* 6 rows, 4 interior */
    };
    int checked = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( std::to_string( c.width ) + "x" + std::to_string( c.height ) + " mbtree " + std::to_string( c.mbtree ) );
        lowres_env_t e( c.width, c.height, 0, 7, [&c]( qenc_param_t *p ) { p->rc.b_mbtree = c.mbtree; } );
        ASSERT_TRUE( e.h );
        qenc_lookahead_workers_t *w = qenc_lookahead_workers_new( e.h, 2, e.mb_height() );
        ASSERT_NE( w, nullptr );
        e.h->lookahead->workers = w;
        auto t = texture( 5, c.width, c.height );
        e.add( t );
        e.add( [t]( int x, int y ) { return t( x - 2, y - 1 ); } );
        EXPECT_GT( e.cost( 0, 1, 1 ), 0 );
        EXPECT_GT( e.cost( 1, 1, 1 ), 0 );
        int walks = -1;
        int64_t rows = -1;
        qenc_lookahead_workers_stats( w, &walks, &rows );
        EXPECT_EQ( walks, c.expected_walks );
        checked++;
    }
    EXPECT_EQ( checked, 4 );
}

/* Helpers exist only beside a lookahead thread: one per frame thread, the
 * thread itself counted, up to four. */
TEST( LowresWorkersUse, HelpersComeWithTheLookaheadThread )
{
    struct { int threads, sliced, sync, expected; } cases[] =
    {
        { 1, 0, -1, 0 },
        { 2, 0, -1, 2 },
        { 3, 0, -1, 3 },
        { 8, 0, -1, 4 },
        { 8, 0,  0, 0 },
        { 4, 1, -1, 0 },
    };
    int checked = 0;
    for( auto &c : cases )
    {
        SCOPED_TRACE( "threads " + std::to_string( c.threads ) + " sliced " + std::to_string( c.sliced ) +
                      " sync " + std::to_string( c.sync ) );
        qenc_param_t param;
        test_param_default( &param, 320, 240 );
        param.i_threads = c.threads;
        param.b_sliced_threads = c.sliced;
        param.i_sync_lookahead = c.sync;
        param.i_log_level = QENC_LOG_ERROR;
        qenc_t *h = qenc_encoder_open( &param );
        ASSERT_TRUE( h );
        qenc_lookahead_workers_t *w = h->lookahead->workers;
        EXPECT_EQ( w ? qenc_lookahead_workers_count( w ) : 0, c.expected );
        if( w )
        {
            EXPECT_EQ( qenc_lookahead_workers_owner( w ), h->thread[h->param.i_threads] );
        }
        qenc_encoder_close( h );
        checked++;
    }
    EXPECT_EQ( checked, 6 );
}

} // namespace
