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
};

/* A pan of whole pixels: the source macroblock is the reference moved by
 * (+5, -3).  From a predictor a pixel or two off, every method lands on it,
 * with the full-pixel cost of exactly the rate of the vector. */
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
    };
    int ran = 0;
    for( const pan_case_t &c : cases )
    {
        me_env_t env( c.i_me, c.i_subme, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 101 );
        env.place( 7, 5 );
        env.source_from_ref( 20, -12 );
        qenc_me_t m = env.search_record( QENC_PIXEL_16x16, c.px, c.py );
        int16_t mvc[4][2];
        for( int i = 0; i < c.n_mvc; i++ )
        {
            mvc[i][0] = (int16_t)( c.px + 4 * ( i + 1 ) );
            mvc[i][1] = (int16_t)( c.py - 4 * ( i + 1 ) );
        }
        qenc_me_search( env.h, &m, mvc, c.n_mvc, nullptr );
        SCOPED_TRACE( std::string( me_names[c.i_me] ) + " subme " + std::to_string( c.i_subme ) );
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
