/* The motion search against known motion: synthetic pans found exactly,
 * the start's costs, the search limits, the sub-pixel refinement's early
 * abandon and the worked values of the range adaptation. */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/me/me_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const char *const me_names[] = { "dia", "hex", "umh", "esa", "tesa" };

/* Cost of a vector as the search defines it: distortion plus the rate of
 * both components' differences from the predictor. */
int vector_cost( const qenc_me_t &m, int distortion, int mvx, int mvy )
{
    return distortion + m.p_cost_mv[mvx - m.mvp[0]] + m.p_cost_mv[mvy - m.mvp[1]];
}

struct pan_case_t
{
    int i_me, i_subme;
    int px, py;            /* predictor, quarter pixels */
    int n_mvc;             /* candidates: the truth moved by (n, -n) ... */
    int i_pixel = QENC_PIXEL_16x16, bx = 0, by = 0;   /* block and its place in the macroblock */
};

/* A pan of whole pixels: the source macroblock is the reference moved by
 * (+5, -3).  The exhaustive methods find it from anywhere in range, the
 * others from a predictor a pixel or two off; the cost is exactly the rate
 * of the vector. */
TEST( MotionSearch, IntegerPanIsFoundExactly )
{
    const pan_case_t cases[] =
    {
        { QENC_ME_DIA, 0, 16, -8, 0 },
        { QENC_ME_DIA, 7, 24, -8, 0 },
        { QENC_ME_HEX, 0, 12, -4, 0 },
        { QENC_ME_HEX, 5, 28, -20, 1 },
        { QENC_ME_UMH, 0, 8, 0, 0 },
        { QENC_ME_UMH, 7, 8, -4, 2 },
        { QENC_ME_UMH, 9, 0, 0, 3 },
        { QENC_ME_ESA, 0, 0, 0, 0 },
        { QENC_ME_ESA, 5, -16, 12, 1 },
        { QENC_ME_TESA, 2, 0, 0, 0 },
        { QENC_ME_TESA, 7, 8, 8, 2 },
        { QENC_ME_DIA, 2, 16, -8, 1, QENC_PIXEL_16x8, 0, 8 },
        { QENC_ME_HEX, 5, 12, -8, 1, QENC_PIXEL_4x4, 12, 4 },
        { QENC_ME_UMH, 7, 8, -8, 1, QENC_PIXEL_8x8, 8, 8 },
        { QENC_ME_UMH, 9, 16, -4, 2, QENC_PIXEL_8x16, 8, 0 },
        { QENC_ME_UMH, 6, 20, -16, 1, QENC_PIXEL_4x8, 4, 8 },
    };
    int ran = 0;
    for( const pan_case_t &c : cases )
    {
        me_env_t env( c.i_me, c.i_subme, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 101 );
        env.place( 7, 5 );
        env.source_from_ref( 20, -12 );
        qenc_me_t m = env.search_record( c.i_pixel, c.px, c.py, c.bx, c.by );
        int16_t mvc[4][2];
        for( int i = 0; i < c.n_mvc; i++ )
        {
            mvc[i][0] = (int16_t)( c.px + 4 * ( i + 1 ) );
            mvc[i][1] = (int16_t)( c.py - 4 * ( i + 1 ) );
        }
        qenc_me_search( env.h, &m, mvc, c.n_mvc, nullptr );
        SCOPED_TRACE( std::string( me_names[c.i_me] ) + " subme " + std::to_string( c.i_subme ) + " size "
                      + std::to_string( c.i_pixel ) );
        EXPECT_EQ( m.mv[0], 20 );
        EXPECT_EQ( m.mv[1], -12 );
        EXPECT_EQ( m.cost, vector_cost( m, 0, 20, -12 ) );
        EXPECT_EQ( m.cost_mv, vector_cost( m, 0, 20, -12 ) );
        ran++;
    }
    EXPECT_EQ( ran, (int)( sizeof( cases ) / sizeof( cases[0] ) ) );
}

/* A pan of (+1.25, -0.75) pixels, the source being the reference's own
 * quarter-pixel prediction: the refinement reaches it from the full-pixel
 * result. */
TEST( MotionSearch, QuarterPelPanIsFoundExactly )
{
    const pan_case_t cases[] =
    {
        { QENC_ME_DIA, 9, 4, -4, 0 },
        { QENC_ME_HEX, 9, 4, -4, 0 },
        { QENC_ME_HEX, 8, 8, 0, 1 },
        { QENC_ME_UMH, 9, 4, -4, 2 },
        { QENC_ME_UMH, 10, 0, 0, 1 },
        { QENC_ME_ESA, 9, 0, 0, 0 },
        { QENC_ME_TESA, 9, 0, 0, 0 },
        { QENC_ME_TESA, 10, -8, 4, 1 },
    };
    for( const pan_case_t &c : cases )
    {
        me_env_t env( c.i_me, c.i_subme, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 202 );
        env.place( 6, 4 );
        env.source_from_ref( 5, -3 );
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, c.px, c.py );
        int16_t mvc[4][2];
        for( int i = 0; i < c.n_mvc; i++ )
        {
            mvc[i][0] = (int16_t)( 4 + 4 * i );
            mvc[i][1] = (int16_t)( -4 * i );
        }
        qenc_me_search( env.h, &m, mvc, c.n_mvc, nullptr );
        SCOPED_TRACE( std::string( me_names[c.i_me] ) + " subme " + std::to_string( c.i_subme ) );
        EXPECT_EQ( m.mv[0], 5 );
        EXPECT_EQ( m.mv[1], -3 );
        EXPECT_EQ( m.cost, vector_cost( m, 0, 5, -3 ) );
    }
}

/* Levels 0 and 1 end the search at full-pixel precision: the vector is the
 * full-pixel one times 4 even where the motion is fractional. */
TEST( MotionSearch, LowLevelsEndAtFullPixels )
{
    int ran = 0;
    for( int i_me : { QENC_ME_DIA, QENC_ME_HEX, QENC_ME_UMH } )
        for( int subme : { 0, 1 } )
        {
            me_env_t env( i_me, subme, 16 );
            ASSERT_TRUE( env.h );
            env.fill_ref_texture( test_seed() + 303 );
            env.place( 5, 5 );
            env.source_from_ref( 5, -3 );
            qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 3, -2 );
            int16_t mvc[1][2] = { { 6, -1 } };
            qenc_me_search( env.h, &m, mvc, 1, nullptr );
            SCOPED_TRACE( std::string( me_names[i_me] ) + " subme " + std::to_string( subme ) );
            EXPECT_EQ( m.mv[0] & 3, 0 );
            EXPECT_EQ( m.mv[1] & 3, 0 );
            /* a vector next to the truth, not a wild one */
            EXPECT_LE( std::abs( m.mv[0] - 5 ) + std::abs( m.mv[1] + 3 ), 8 );
            ran++;
        }
    EXPECT_EQ( ran, 6 );
}

/* With no candidates and a zero predictor the start is the zero vector,
 * and it is costed: on a still source the search keeps it, at the cost of
 * its rate alone. */
TEST( MotionSearch, ZeroStartIsCostedWithoutCandidates )
{
    int ran = 0;
    for( int i_me : { QENC_ME_DIA, QENC_ME_HEX, QENC_ME_UMH } )
        for( int subme : { 0, 2, 3, 7 } )
        {
            me_env_t env( i_me, subme, 16 );
            ASSERT_TRUE( env.h );
            env.fill_ref_texture( test_seed() + 404 );
            env.place( 3, 2 );
            env.source_from_ref( 0, 0 );
            qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 0, 0 );
            m.cost = -1;
            qenc_me_search( env.h, &m, nullptr, 0, nullptr );
            SCOPED_TRACE( std::string( me_names[i_me] ) + " subme " + std::to_string( subme ) );
            EXPECT_EQ( m.mv[0], 0 );
            EXPECT_EQ( m.mv[1], 0 );
            EXPECT_EQ( m.cost, vector_cost( m, 0, 0, 0 ) );
            ran++;
        }
    EXPECT_EQ( ran, 12 );
}

/* Levels up to 2 cost the rounded predictor by distortion alone during the
 * search; when it stays the best, the result carries its rate once. */
TEST( MotionSearch, PredictorRateCountedOnceAtLowLevels )
{
    for( int subme : { 0, 1 } )
    {
        me_env_t env( QENC_ME_DIA, subme, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 505 );
        env.place( 4, 4 );
        env.source_from_ref( 8, 4 );
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 9, 3 );   /* rounds to (2, 1) */
        qenc_me_search( env.h, &m, nullptr, 0, nullptr );
        EXPECT_EQ( m.mv[0], 8 );
        EXPECT_EQ( m.mv[1], 4 );
        EXPECT_EQ( m.cost, vector_cost( m, 0, 8, 4 ) ) << "subme " << subme;
    }
}

/* Every full-pixel position a search compares lies inside the full-pixel
 * limits, or at most 2 pixels beyond them for the small patterns that test
 * only their centre; the vector returned lies inside the sub-pixel limits.
 * The motion points out of the picture at two corners. */
TEST( MotionSearch, SearchStaysInsideTheVectorLimits )
{
    struct { int mb_x, mb_y, mvx, mvy; } where[] = { { 0, 0, -96, -96 }, { 15, 11, 96, 88 } };
    int ran = 0;
    for( auto &w : where )
        for( int i_me : { QENC_ME_DIA, QENC_ME_HEX, QENC_ME_UMH } )
            for( int subme : { 0, 4, 7 } )
            {
                me_env_t env( i_me, subme, 16 );
                ASSERT_TRUE( env.h );
                env.fill_ref_texture( test_seed() + 606 );
                env.place( w.mb_x, w.mb_y );
                env.source_from_ref( w.mvx, w.mvy );
                const qenc_mb_t *mb = &env.h->mb;
                qenc_me_t m = env.search_record( QENC_PIXEL_16x16, w.mvx / 2, w.mvy / 2 );
                int16_t mvc[2][2] = { { (int16_t)w.mvx, (int16_t)w.mvy }, { (int16_t)( w.mvx / 3 ), 0 } };
                me_recorder_t rec( &env, &m );
                qenc_me_search( env.h, &m, mvc, 2, nullptr );
                SCOPED_TRACE( std::string( me_names[i_me] ) + " subme " + std::to_string( subme ) );
                ASSERT_FALSE( rec.points.empty() );
                for( auto &p : rec.points )
                {
                    ASSERT_GE( p.first, mb->mv_min_fpel[0] - 2 );
                    ASSERT_LE( p.first, mb->mv_max_fpel[0] + 2 );
                    ASSERT_GE( p.second, mb->mv_min_fpel[1] - 2 );
                    ASSERT_LE( p.second, mb->mv_max_fpel[1] + 2 );
                }
                EXPECT_GE( m.mv[0], mb->mv_min_spel[0] );
                EXPECT_LE( m.mv[0], mb->mv_max_spel[0] );
                EXPECT_GE( m.mv[1], mb->mv_min_spel[1] );
                EXPECT_LE( m.mv[1], mb->mv_max_spel[1] );
                /* pushed against the limit the motion points past */
                EXPECT_LE( std::abs( m.mv[0] - 4 * ( w.mvx > 0 ? mb->mv_max_fpel[0] : mb->mv_min_fpel[0] ) ), 12 );
                ran++;
            }
    EXPECT_EQ( ran, 18 );
}

/* The half-pixel result of a reference is compared with the best of the
 * references so far: above 8/7 of it the reference is dropped before its
 * quarter-pixel stage (1144 x 7 >> 3 = 1001 > 1000), at 1143 and 1142 it goes on,
 * and a better one lowers the shared threshold. */
TEST( SubpelRefine, HalfPixelResultAbandonsAgainstTheSharedThreshold )
{
    struct { int cost, thresh, b_dropped, thresh_after; } cases[] =
    {
        { 1144, 1000, 1, 1000 },
        { 1143, 1000, 0, 1000 },     /* exactly 8/7: kept */
        { 1142, 1000, 0, 1000 },
        { 1001, 1000, 0, 1000 },
        { 900, 1000, 0, 900 },
    };
    for( auto &c : cases )
    {
        me_env_t env( QENC_ME_HEX, 5, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 707 );
        env.place( 6, 6 );
        env.source_from_ref( 21, -12 );
        /* comparisons in one metric, so the given cost is not re-measured */
        memcpy( env.h->pixf.mb_cmp_unaligned, env.h->pixf.fpel_cmp, sizeof( env.h->pixf.fpel_cmp ) );
        env.h->mb.b_chroma_me = 0;
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 20, -12 );
        m.mv[0] = 20;
        m.mv[1] = -12;
        m.cost = c.cost;
        m.cost_mv = -7;
        int thresh = c.thresh;
        qenc_me_refine_subpel( env.h, &m, 0, 2, &thresh, 0 );
        SCOPED_TRACE( c.cost );
        EXPECT_EQ( thresh, c.thresh_after );
        if( c.b_dropped )
        {
            EXPECT_EQ( m.mv[0], 20 );
            EXPECT_EQ( m.cost, c.cost );
            EXPECT_EQ( m.cost_mv, -7 );
        }
        else
        {
            /* the quarter-pixel stage ran and found the truth */
            EXPECT_EQ( m.mv[0], 21 );
            EXPECT_EQ( m.mv[1], -12 );
            EXPECT_EQ( m.cost, vector_cost( m, 0, 21, -12 ) );
            EXPECT_EQ( m.cost_mv, vector_cost( m, 0, 21, -12 ) );
        }
    }
}

} // namespace

namespace {

/* The multi-hexagon search's range adaptation, on a horizontal ramp under
 * a flat source: the best improves twice one pixel to the right, so the
 * adaptation sees the cost at (2, 0), and the horizontal cross that follows
 * reaches merange - 1 pixels to the left of it.  One candidate gives a
 * 16x16 block the disagreement 25 (class 2); a cost of about 1700 (class 1)
 * keeps merange 16, about 4500 (class 3) makes it 16 x 5 >> 2 = 20. */
TEST( MotionSearch, MultiHexagonRangeFollowsCostAndDisagreement )
{
    struct { int depth, cost_lo, cost_hi, leftmost; } cases[] =
    {
        { 9, 1000, 2000, 2 - 15 },
        { 20, 4000, 1 << 20, 2 - 19 },
    };
    for( auto &c : cases )
    {
        me_env_t env( QENC_ME_UMH, 0, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref( []( int x, int ) { return 50 + x; }, []( int, int, int ) { return 128; } );
        env.place( 7, 5 );
        const int level = 50 + 16 * 7 + 7 + c.depth;
        env.source_fill( [level]( int, int ) { return level; } );
        /* the cost the adaptation sees, from the ramp itself */
        int sad2 = 0;
        for( int i = 0; i < 16; i++ )
            sad2 += 16 * std::abs( level - ( 50 + 16 * 7 + i + 2 ) );
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 0, 0 );
        int cost2 = vector_cost( m, sad2, 8, 0 );
        ASSERT_GE( cost2, c.cost_lo );
        ASSERT_LT( cost2, c.cost_hi );
        int16_t mvc[1][2] = { { 0, 0 } };
        me_recorder_t rec( &env, &m );
        qenc_me_search( env.h, &m, mvc, 1, nullptr );
        ASSERT_FALSE( rec.points.empty() );
        int leftmost = 1000;
        for( auto &p : rec.points )
            leftmost = std::min( leftmost, p.first );
        EXPECT_EQ( leftmost, c.leftmost ) << "depth " << c.depth;
    }
}

/* Nothing better around a cheap start: the search ends after the octagon
 * when the cost is below 500 scaled by the block area (S(500) = 500 >> the
 * block's size shift), so the predictor, its four neighbours and the eight
 * octagon points are all that is compared. */
TEST( MotionSearch, MultiHexagonEndsAfterTheOctagonWhenCheap )
{
    struct { int i_pixel, step, b_ends; } cases[] =
    {
        { QENC_PIXEL_16x16, 1, 1 },   /* 256 < 500 */
        { QENC_PIXEL_16x16, 2, 0 },   /* 512 */
        { QENC_PIXEL_16x8, 1, 1 },    /* 128 < 250 */
        { QENC_PIXEL_16x8, 2, 0 },    /* 256 >= 250 */
        { QENC_PIXEL_8x8, 1, 1 },     /* 64 < 125 */
        { QENC_PIXEL_8x8, 2, 0 },     /* 128 >= 125 */
    };
    for( auto &c : cases )
    {
        me_env_t env( QENC_ME_UMH, 0, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref( []( int, int ) { return 100; }, []( int, int, int ) { return 128; } );
        env.place( 7, 5 );
        env.source_fill( [&c]( int, int ) { return 100 + c.step; } );
        qenc_me_t m = env.search_record( c.i_pixel, 0, 0 );
        me_recorder_t rec( &env, &m );
        qenc_me_search( env.h, &m, nullptr, 0, nullptr );
        SCOPED_TRACE( "size " + std::to_string( c.i_pixel ) + " step " + std::to_string( c.step ) );
        if( c.b_ends )
            EXPECT_EQ( rec.points.size(), 13u );
        else
            EXPECT_GT( rec.points.size(), 13u );
        EXPECT_EQ( m.mv[0], 0 );
        EXPECT_EQ( m.mv[1], 0 );
    }
}

} // namespace

namespace {

/* The exhaustive methods on every block size (their block-sum bounds use
 * 8x8 or 4x4 sums, side by side or stacked): a pan inside the window is
 * found exactly, and nothing outside the window of merange around the
 * start is compared (up to 3 columns past its right edge, the row scan's
 * rounding), so a pan beyond it is not found. */
TEST( MotionSearch, ExhaustiveSearchesCoverExactlyTheirWindow )
{
    const struct { int i_pixel, bx, by; } blocks[] =
    {
        { QENC_PIXEL_16x16, 0, 0 }, { QENC_PIXEL_16x8, 0, 8 }, { QENC_PIXEL_8x16, 8, 0 },
        { QENC_PIXEL_8x8, 8, 8 }, { QENC_PIXEL_8x4, 0, 4 }, { QENC_PIXEL_4x8, 4, 0 },
        { QENC_PIXEL_4x4, 12, 12 },
    };
    int ran = 0;
    for( int i_me : { QENC_ME_ESA, QENC_ME_TESA } )
        for( auto &b : blocks )
        {
            me_env_t env( i_me, i_me == QENC_ME_TESA ? 2 : 0, 16 );
            ASSERT_TRUE( env.h );
            env.fill_ref_texture( test_seed() + 808 );
            env.place( 7, 5 );
            SCOPED_TRACE( std::string( me_names[i_me] ) + " size " + std::to_string( b.i_pixel ) );

            env.source_from_ref( 20, -12 );
            qenc_me_t m = env.search_record( b.i_pixel, 0, 0, b.bx, b.by );
            qenc_me_search( env.h, &m, nullptr, 0, nullptr );
            EXPECT_EQ( m.mv[0], 20 );
            EXPECT_EQ( m.mv[1], -12 );

            env.source_from_ref( 4 * 20, 0 );
            m = env.search_record( b.i_pixel, 0, 0, b.bx, b.by );
            me_recorder_t rec( &env, &m );
            qenc_me_search( env.h, &m, nullptr, 0, nullptr );
            ASSERT_GT( rec.points.size(), 50u );
            for( auto &p : rec.points )
            {
                ASSERT_GE( p.first, -16 );
                ASSERT_LE( p.first, 16 + 3 );
                ASSERT_GE( p.second, -16 );
                ASSERT_LE( p.second, 16 );
            }
            EXPECT_LT( m.mv[0], 4 * 20 - 2 );
            ran++;
        }
    EXPECT_EQ( ran, 14 );
}

} // namespace

namespace {

/* The Hadamard-ranked search keeps a column in its short list when its SAD
 * cost is below the best's times 10/8, 11/8 or 12/8 for a merange up to 16,
 * up to 24 and above.  The scene: a source of flat 100 over a reference of
 * 200 holding two 16x16 spots, A at the zero vector (impulses: low SAD, high
 * SATD) and B 20 pixels right (a zero-sum step: higher SAD, low SATD, and a
 * block-sum bound of zero).  B's SAD cost is placed between 11/8 and 12/8 of
 * A's, so only merange 25 lists it, and then the SATD ranking takes it. */
TEST( MotionSearch, HadamardSearchListThresholdFollowsTheRange )
{
    const int bx = 16 * 7, by = 16 * 5, dist = 20, step = 3;
    int ran = 0;
    for( int merange : { 24, 25 } )
    {
        me_env_t env( QENC_ME_TESA, 2, merange );
        ASSERT_TRUE( env.h );
        /* Hadamard comparisons, but no sub-pixel stage to blur the spots */
        env.h->mb.i_subpel_refine = 1;
        env.place( 7, 5 );
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 0, 0 );
        const int cm0 = m.p_cost_mv[0];
        const int sad_b = 256 * step + m.p_cost_mv[4 * dist];
        /* A's cost (SAD plus the rate in x) such that 11/8 of it is at most
         * B's cost and 12/8 of it above */
        int t = sad_b * 8 / 11;
        while( ( t * 11 >> 3 ) > sad_b )
            t--;
        ASSERT_GT( t * 12 >> 3, sad_b );
        const int kd = t - cm0;   /* A's SAD: 16 impulses summing to kd */
        auto impulse = [kd]( int x, int y ) {
            if( x % 4 != 1 || y % 4 != 2 )
                return 0;
            int i = x / 4 + 4 * ( y / 4 );
            return kd / 16 + ( i < kd % 16 );
        };
        env.fill_ref( [&]( int x, int y ) {
                          if( y >= by && y < by + 16 && x >= bx && x < bx + 16 )
                              return 100 + impulse( x - bx, y - by );
                          if( y >= by && y < by + 16 && x >= bx + dist && x < bx + dist + 16 )
                              return 100 + ( ( x - bx - dist ) % 8 < 4 ? step : -step );
                          return 200;
                      },
                      []( int, int, int ) { return 128; } );
        env.source_fill( []( int, int ) { return 100; } );

        /* the premise: B is the better block by SATD, A by SAD */
        qenc_t *h = env.h;
        const pixel *a = m.p_ref_weighted, *b = m.p_ref_weighted + dist;
        const int stride = m.i_ref_stride[0];
        ASSERT_EQ( h->pixf.sad[0]( m.p_src[0], 16, a, stride ), kd );
        ASSERT_EQ( h->pixf.sad[0]( m.p_src[0], 16, b, stride ), 256 * step );
        ASSERT_LT( h->pixf.satd[0]( m.p_src[0], 16, b, stride ) + m.p_cost_mv[4 * dist],
                   h->pixf.satd[0]( m.p_src[0], 16, a, stride ) );

        qenc_me_search( h, &m, nullptr, 0, nullptr );
        EXPECT_EQ( m.mv[0], merange == 25 ? 4 * dist : 0 ) << "merange " << merange;
        EXPECT_EQ( m.mv[1], 0 );
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

} // namespace

namespace {

/* What the start and the small patterns compare, counted on a flat scene
 * where the start stays the best: a candidate that rounds to the rounded
 * predictor is not compared again, the zero vector is compared once unless
 * the predictor is zero, and umh on a 4x4 block goes from the predictor
 * checks straight to the hexagon (6 points) and its square (8). */
TEST( MotionSearch, StartAndPatternsCompareEachPointAsDescribed )
{
    struct
    {
        int i_me, i_subme, i_pixel, px, py;
        int n_mvc;
        int16_t mvc[2][2];
        int total, at_pm, at_zero;
    } cases[] =
    {
        { QENC_ME_DIA, 0, QENC_PIXEL_16x16, 8, 4, 1, { { 9, 5 } }, 1 + 1 + 4, 1, 1 },
        { QENC_ME_DIA, 0, QENC_PIXEL_16x16, 0, 0, 0, {}, 1 + 4, 1, 1 },
        /* at level 3 and above the predictor is compared at its own
         * precision first, then the search starts there */
        { QENC_ME_DIA, 4, QENC_PIXEL_16x16, 8, 4, 2, { { 8, 4 }, { 0, 0 } }, 2 + 1 + 4, 2, 1 },
        { QENC_ME_HEX, 0, QENC_PIXEL_16x16, 0, 0, 0, {}, 1 + 6 + 8, 1, 1 },
        { QENC_ME_UMH, 0, QENC_PIXEL_4x4, 0, 0, 0, {}, 1 + 4 + 6 + 8, 1, 1 },
        /* the hexagon around (-2, 0) reaches the zero vector again */
        { QENC_ME_UMH, 0, QENC_PIXEL_4x4, -8, 0, 0, {}, 1 + 1 + 4 + 4 + 6 + 8, 1, 2 },
    };
    for( auto &c : cases )
    {
        me_env_t env( c.i_me, c.i_subme, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref( []( int, int ) { return 100; }, []( int, int, int ) { return 128; } );
        env.place( 7, 5 );
        env.source_fill( []( int, int ) { return 100; } );
        qenc_me_t m = env.search_record( c.i_pixel, c.px, c.py );
        int16_t mvc[2][2];
        memcpy( mvc, c.mvc, sizeof( mvc ) );
        me_recorder_t rec( &env, &m );
        qenc_me_search( env.h, &m, mvc, c.n_mvc, nullptr );
        const int pmx = ( c.px + 2 ) >> 2, pmy = ( c.py + 2 ) >> 2;
        int at_pm = 0, at_zero = 0;
        for( auto &p : rec.points )
        {
            at_pm += p.first == pmx && p.second == pmy;
            at_zero += p.first == 0 && p.second == 0;
        }
        SCOPED_TRACE( std::string( me_names[c.i_me] ) + " subme " + std::to_string( c.i_subme ) + " size "
                      + std::to_string( c.i_pixel ) + " mvp " + std::to_string( c.px ) + "," + std::to_string( c.py ) );
        EXPECT_EQ( (int)rec.points.size(), c.total );
        EXPECT_EQ( at_pm, c.at_pm );
        EXPECT_EQ( at_zero, c.at_zero );
        EXPECT_EQ( m.mv[0], 4 * pmx );
        EXPECT_EQ( m.mv[1], 4 * pmy );
    }
}

} // namespace

namespace {

/* Chroma in the sub-pixel comparisons: over flat luma only chroma tells
 * the vectors apart, so the quarter-pixel stage walks to the chroma truth
 * one quarter pixel right and up with chroma on, and stays at the
 * predictor's vector without it. */
TEST( SubpelRefine, ChromaSteersTheQuarterPixelStage )
{
    int ran = 0;
    for( int b_chroma : { 1, 0 } )
    {
        me_env_t env( QENC_ME_HEX, 7, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 909 );
        /* keep the texture's chroma, flatten luma */
        qenc_frame_t *f = env.ref;
        std::vector<int> uv( 2 * 128 * 96 );
        for( int y = 0; y < 96; y++ )
            for( int x = 0; x < 128; x++ )
                for( int c = 0; c < 2; c++ )
                    uv[c + 2 * ( x + 128 * y )] = f->plane[1][2 * x + c + y * f->i_stride[1]];
        env.fill_ref( []( int, int ) { return 100; },
                      [&uv]( int c, int x, int y ) { return uv[c + 2 * ( x + 128 * y )]; } );
        env.place( 5, 3 );
        env.source_from_ref( 5, -1 );
        ASSERT_EQ( env.h->mb.b_chroma_me, 1 );
        env.h->mb.b_chroma_me = b_chroma;
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, 4, 0 );
        int16_t mvc[1][2] = { { 4, 0 } };
        qenc_me_search( env.h, &m, mvc, 1, nullptr );
        EXPECT_EQ( m.mv[0], b_chroma ? 5 : 4 ) << "chroma " << b_chroma;
        EXPECT_EQ( m.mv[1], b_chroma ? -1 : 0 ) << "chroma " << b_chroma;
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

} // namespace

namespace {

/* The later quarter-pixel pass takes the reference cost the caller added
 * to an 8x8-or-larger block back out before comparing: started at the
 * truth with its cost plus a reference cost, it ends there at the cost
 * without it. */
TEST( SubpelRefine, LaterPassRemovesTheReferenceCost )
{
    int ran = 0;
    for( int i_pixel : { QENC_PIXEL_16x16, QENC_PIXEL_8x16, QENC_PIXEL_8x8 } )
        for( int subme : { 2, 5 } )
        {
            me_env_t env( QENC_ME_HEX, subme, 16 );
            ASSERT_TRUE( env.h );
            env.fill_ref_texture( test_seed() + 1101 );
            env.place( 6, 4 );
            env.source_from_ref( 13, -6 );
            qenc_me_t m = env.search_record( i_pixel, 12, -4 );
            m.mv[0] = 13;
            m.mv[1] = -6;
            m.i_ref_cost = 50;
            m.cost = vector_cost( m, 0, 13, -6 ) + m.i_ref_cost;
            qenc_me_refine_qpel( env.h, &m );
            SCOPED_TRACE( "size " + std::to_string( i_pixel ) + " subme " + std::to_string( subme ) );
            EXPECT_EQ( m.mv[0], 13 );
            EXPECT_EQ( m.mv[1], -6 );
            EXPECT_EQ( m.cost, vector_cost( m, 0, 13, -6 ) );
            ran++;
        }
    EXPECT_EQ( ran, 6 );
}

} // namespace
