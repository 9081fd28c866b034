/* Lowres frame and macroblock costs: the cached sums, the B bias and the
 * intra penalty, the 16383 cap, costs of synthetic pictures that say what
 * the right answer is (static, a cut, known motion), the AQ re-weighting,
 * and results that do not depend on what a recycled frame held before. */
#include <gtest/gtest.h>

#include <vector>

#include "tests/slicetype/lowres_env.h"

using namespace pellix_test;

namespace {

// Checks the lookahead's low-resolution costs on pictures and hand-set caches for which the right
// result can be worked out. A test adds frames to a lowres_env_t, asks for the cost of frame b
// between p0 and p1, and compares it with what that frame stores under [b - p0][p1 - b]. A frame
// cost of -1 there means not computed, and a stored one is read back, so the order of calls
// matters. A macroblock cost uses the low 14 bits, which low14() takes out; the bits above are 0
// for intra.
int low14( uint16_t v ) { return v & 0x3FFF; }

/* Sum of the stored macroblock costs of (d0, d1) over the scored macroblocks;
 * fails when a stored cost is saturated (the sum would then be short). */
int scored_sum( lowres_env_t &e, qenc_frame_t *f, int d0, int d1 )
{
    int sum = 0, n = 0;
    for( int y = 0; y < e.mb_height(); y++ )
        for( int x = 0; x < e.mb_width(); x++ )
            if( e.scored( x, y ) )
            {
                int c = low14( f->lowres_costs[d0][d1][x + y * e.mb_width()] );
                EXPECT_LT( c, 16383 ) << "saturated at " << x << "," << y;
                sum += c;
                n++;
            }
    EXPECT_EQ( n, e.num_mbs() );
    return sum;
}

// Moves the content right by dx and down by dy, so a block of the new picture is found in the old
// one at (-dx, -dy).
std::function<int( int, int )> shifted( std::function<int( int, int )> f, int dx, int dy )
{
    return [f, dx, dy]( int x, int y ) { return f( x - dx, y - dy ); };
}

/* f with independent noise of +-12 per pixel. */
std::function<int( int, int )> noisy( std::function<int( int, int )> f, uint32_t seed )
{
    return [f, seed]( int x, int y ) {
        uint32_t v = ( (uint32_t)x * 73856093u ) ^ ( (uint32_t)y * 19349663u ) ^ ( seed * 83492791u );
        v ^= v >> 13; v *= 0x5bd1e995u; v ^= v >> 15;
        return f( x, y ) + (int)( v % 25 ) - 12;
    };
}

} // namespace

TEST( LowresCost, BFrameCostIsTheScoredSumScaledByTheBias )
{
    /* The stored B cost is sum x 100 / (120 + bias): 1000 becomes 833 with
     * bias 0 and 666 with bias 30. */
    for( int bias : { 0, 30, -20, 100 } )
    {
        SCOPED_TRACE( bias );
        lowres_env_t e( 192, 160, 2 );
        ASSERT_TRUE( e.h );
        e.h->param.i_b_bias = bias;
        auto t = texture( 7, 256, 256 );
        for( int i = 0; i < 3; i++ )
            ASSERT_TRUE( e.add( noisy( shifted( t, 2 * i, i ), i ) ) );
        // The future reference is costed first, so that frame 2 already has its own vectors at
        // distance 2 when the B-frame between is costed.
        e.cost( 0, 2, 2 );
        int c = e.cost( 0, 2, 1 );
        int raw = scored_sum( e, e.frames[1], 1, 1 );
        ASSERT_GT( raw, 0 );
        // Bias -20 makes the divisor 100 and leaves a sum of 1000 as it is; bias 100 gives 100000
        // / 220 = 454. The 64-bit product keeps a large sum from overflowing.
        EXPECT_EQ( c, (int)( (int64_t)raw * 100 / ( 120 + bias ) ) );
        EXPECT_EQ( e.frames[1]->i_cost_est[1][1], c );
        /* a B frame never chooses intra */
        for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
        {
            if( e.scored( m % e.mb_width(), m / e.mb_width() ) )
            {
                ASSERT_NE( e.frames[1]->lowres_costs[1][1][m] >> 14, 0 ) << m;
            }
        }
    }
}

TEST( LowresCost, IntraPenaltyOnCachedAndComputedCosts )
{
    /* 192x192: 12x12 macroblocks, 100 scored. */
    lowres_env_t e( 192, 192, 0 );
    ASSERT_TRUE( e.h );
    ASSERT_EQ( e.num_mbs(), 100 );
    auto t = texture( 11, 192, 192 );
    e.add( t );
    e.add( t );
    /* a cached P cost of 1000 with 10 intra macroblocks: 1000 + 1000 x 10 / 800 */
    e.frames[1]->i_cost_est[1][0] = 1000;
    e.frames[1]->i_intra_mbs[1] = 10;
    // 1000 x 10 / 800 is 12.5 and truncates to 12. The last argument asks for the penalty, which
    // must not enter the cache: the next call still gets 1000.
    EXPECT_EQ( e.cost( 0, 1, 1, 1 ), 1012 );
    EXPECT_EQ( e.cost( 0, 1, 1, 0 ), 1000 );

    /* computed: half the picture new content, so some macroblocks go intra */
    auto u = texture( 12, 192, 192 );
    // Two new frames, because frame 1 now carries made-up costs. The left six macroblock columns
    // of frame 3 repeat frame 2, the right six do not.
    e.add( t );
    e.add( [&]( int x, int y ) { return x < 96 ? t( x, y ) : u( x, y ); } );
    int c = e.cost( 2, 3, 3, 0 );
    int raw = scored_sum( e, e.frames[3], 1, 0 );
    EXPECT_EQ( c, raw );
    int intra = 0;
    for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
        if( e.scored( m % e.mb_width(), m / e.mb_width() ) && !( e.frames[3]->lowres_costs[1][0][m] >> 14 ) )
            intra++;
    EXPECT_EQ( e.frames[3]->i_intra_mbs[1], intra );
    // The penalty is worked out from the stored sum and intra count. With c 8000 and 40 intra
    // macroblocks it is 8000 x 40 / 800 = 400.
    EXPECT_EQ( e.cost( 2, 3, 3, 1 ), c + c * intra / ( 100 * 8 ) );
}

TEST( LowresCost, StoredMacroblockCostSaturatesWhileTheFrameSumDoesNot )
{
    lowres_env_t e( 128, 96, 0 );
    ASSERT_TRUE( e.h );
    e.add( texture( 3, 128, 96 ) );
    /* a huge lambda makes every intra cost exceed 14 bits */
    e.a.i_lambda = 4000;
    int c = e.cost( 0, 0, 0 );
    const int n = e.mb_width() * e.mb_height();
    int visited = 0;
    for( int m = 0; m < n; m++ )
        if( e.scored( m % e.mb_width(), m / e.mb_width() ) )
        {
            EXPECT_EQ( e.frames[0]->lowres_costs[0][0][m], 16383 ) << m;
            visited++;
        }
    ASSERT_GT( visited, 0 );
    // The frame cost has to be summed before the macroblock costs are capped. At five lambdas, 5 x
    // 4000 = 20000, a macroblock is already above the 16383 that its stored cost can hold.
    EXPECT_GT( c, 16383 * e.num_mbs() );
    EXPECT_GE( c, 5 * 4000 * e.num_mbs() );
    EXPECT_EQ( e.frames[0]->i_cost_est[0][0], c );
    EXPECT_EQ( e.frames[0]->b_intra_calculated, 1 );
}

TEST( LowresCost, SyntheticPictures )
{
    auto t = texture( 21, 256, 192 );
    auto other = texture( 22, 256, 192 );
    {
        SCOPED_TRACE( "static: every macroblock takes the zero vector at no cost" );
        lowres_env_t e( 256, 192, 0 );
        ASSERT_TRUE( e.h );
        e.add( t );
        e.add( t );
        EXPECT_EQ( e.cost( 0, 1, 1 ), 0 );
        EXPECT_GT( e.cost( 1, 1, 1 ), 0 );
        // Vectors are stored by list and by distance less one, so [0][0] is list 0 with the
        // reference one frame away.
        for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
            ASSERT_TRUE( e.frames[1]->lowres_mvs[0][0][m][0] == 0 && e.frames[1]->lowres_mvs[0][0][m][1] == 0 );
    }
    {
        SCOPED_TRACE( "cut: nothing to predict from, inter is about intra" );
        lowres_env_t e( 256, 192, 0 );
        ASSERT_TRUE( e.h );
        e.add( t );
        e.add( other );
        int p = e.cost( 0, 1, 1 );
        int i = e.cost( 1, 1, 1 );
        // A P macroblock can fall back to intra, so the total should not exceed the intra cost.
        // Chance matches in the other picture may save a little, here at most 15 percent.
        EXPECT_LE( p, i );
        EXPECT_GE( p, i * 85 / 100 );
        EXPECT_GT( e.frames[1]->i_intra_mbs[1], e.num_mbs() / 2 );
    }
    {
        SCOPED_TRACE( "motion (6, 4) pixels: lowres vector (-12, -8) in quarter pels" );
        lowres_env_t e( 256, 192, 0 );
        ASSERT_TRUE( e.h );
        e.add( t );
        // In the half-size planes (6, 4) is (3, 2) pixels, or 12 and 8 quarter pels. The vector is
        // negative because the content came from the left and from above.
        e.add( shifted( t, 6, 4 ) );
        int p = e.cost( 0, 1, 1 );
        int i = e.cost( 1, 1, 1 );
        EXPECT_LT( p, i / 5 );
        int found = 0;
        // Leaves out the outer ring, where the left column and top row would point outside the
        // picture; 14 x 10 = 140 macroblocks remain.
        for( int y = 1; y < e.mb_height() - 1; y++ )
            for( int x = 1; x < e.mb_width() - 1; x++ )
            {
                const int16_t *mv = e.frames[1]->lowres_mvs[0][0][x + y * e.mb_width()];
                found += mv[0] == -12 && mv[1] == -8;
            }
        EXPECT_GE( found, e.num_mbs() * 9 / 10 );
    }
}

TEST( LowresCost, SmallPictureScoresAndVisitsEveryMacroblock )
{
    // These sizes give 1 x 1 and 2 x 2 macroblocks, all of them on the picture's edge: leaving out
    // the edge would leave nothing to sum.
    for( int size : { 16, 32 } )
    {
        SCOPED_TRACE( size );
        lowres_env_t e( size, size, 0 );
        ASSERT_TRUE( e.h );
        auto t = texture( 5, size, size );
        e.add( t );
        e.add( shifted( texture( 6, size, size ), 1, 0 ) );
        const int n = e.mb_width() * e.mb_height();
        ASSERT_EQ( e.num_mbs(), n );
        int c = e.cost( 0, 1, 1 );
        int sum = 0, isum = 0;
        for( int m = 0; m < n; m++ )
        {
            sum += low14( e.frames[1]->lowres_costs[1][0][m] );
            isum += e.frames[1]->i_intra_cost[m];
        }
        EXPECT_EQ( c, sum );
        // Asking for the P cost alone must fill in the intra cost as well.
        EXPECT_EQ( e.frames[1]->i_cost_est[0][0], isum );
        for( int y = 0; y < e.mb_height(); y++ )
            EXPECT_NE( e.frames[1]->i_row_satds[1][0][y], -1 );
    }
}

TEST( LowresCost, IntraCostsAreComputedOnce )
{
    lowres_env_t e( 160, 128, 0 );
    ASSERT_TRUE( e.h );
    auto t = texture( 9, 160, 128 );
    e.add( t );
    e.add( shifted( t, 3, 1 ) );
    int i = e.cost( 1, 1, 1 );
    ASSERT_EQ( e.frames[1]->b_intra_calculated, 1 );
    const int n = e.mb_width() * e.mb_height();
    // A copy is needed because the P cost below works on the same frame and could overwrite the
    // array in place.
    std::vector<uint16_t> icost( e.frames[1]->i_intra_cost, e.frames[1]->i_intra_cost + n );
    e.cost( 0, 1, 1 );
    EXPECT_EQ( e.frames[1]->i_cost_est[0][0], i );
    EXPECT_EQ( std::vector<uint16_t>( e.frames[1]->i_intra_cost, e.frames[1]->i_intra_cost + n ), icost );
}

namespace {

/* Everything the costs leave in the frames. */
struct cost_state_t
{
    std::vector<int> est, rows;
    std::vector<uint16_t> mb;
    std::vector<int16_t> mvs;
    bool operator==( const cost_state_t & ) const = default;
};

cost_state_t snapshot( lowres_env_t &e )
{
    cost_state_t s;
    const int n = e.mb_width() * e.mb_height();
    const int bf = e.h->param.i_bframes;
    for( qenc_frame_t *f : e.frames )
    {
        for( int d0 = 0; d0 <= bf + 1; d0++ )
            for( int d1 = 0; d1 <= bf + 1; d1++ )
            {
                // The -1 of a pair that was not costed is recorded too, so an old cost surviving
                // in a recycled frame makes the states differ. Macroblock costs of such a pair
                // have no defined content and are skipped.
                s.est.push_back( f->i_cost_est[d0][d1] );
                if( f->i_cost_est[d0][d1] < 0 )
                    continue;
                /* without the macroblock-tree or VBV only the scored ones are visited */
                for( int m = 0; m < n; m++ )
                    if( e.scored( m % e.mb_width(), m / e.mb_width() ) )
                        s.mb.push_back( f->lowres_costs[d0][d1][m] );
            }
        for( int l = 0; l < 2; l++ )
            for( int d = 0; d <= bf; d++ )
                for( int m = 0; m < n; m++ )
                {
                    // Taken for every macroblock and distance, searched or not, so vectors left
                    // from an earlier picture show even where no cost used them.
                    s.mvs.push_back( f->lowres_mvs[l][d][m][0] );
                    s.mvs.push_back( f->lowres_mvs[l][d][m][1] );
                }
    }
    return s;
}

} // namespace

TEST( LowresCost, ResultsDoNotDependOnWhatARecycledFrameHeld )
{
    struct step_t { int p0, p1, b; };
    /* The B frame is costed before its future reference has any vectors at
     * that distance: the reference's list-0 vectors must not be read. */
    const std::vector<step_t> steps = { { 0, 2, 1 }, { 0, 2, 2 }, { 0, 1, 1 }, { 1, 2, 2 }, { 0, 2, 1 } };
    // Leaves P costs at distances 1 and 2 and intra costs in the frames, so old data sits in
    // places that the real steps use afterwards.
    const std::vector<step_t> other_steps = { { 0, 2, 2 }, { 1, 2, 2 }, { 0, 1, 1 }, { 1, 1, 1 } };
    auto t = texture( 31, 256, 192 );
    auto content = [&]( int i ) { return shifted( t, 4 * i, 2 * i ); };
    auto u = texture( 32, 256, 192 );
    /* the same motion in other pictures: stale vectors would look right */
    auto junk = [&]( int i ) { return shifted( u, 4 * i, 2 * i ); };

    // The steps run strictly in order, since each leaves cached costs and vectors behind. The
    // fifth repeats the first after frame 2 has gained its vectors.
    auto run = [&]( lowres_env_t &e, const std::vector<step_t> &s ) {
        std::vector<int> r;
        for( const step_t &st : s )
            r.push_back( e.cost( st.p0, st.p1, st.b ) );
        return r;
    };

    lowres_env_t fresh( 256, 192, 2 );
    ASSERT_TRUE( fresh.h );
    for( int i = 0; i < 3; i++ )
        fresh.add( content( i ) );
    std::vector<int> want = run( fresh, steps );
    cost_state_t want_state = snapshot( fresh );

    {
        SCOPED_TRACE( "the same again" );
        lowres_env_t again( 256, 192, 2 );
        for( int i = 0; i < 3; i++ )
            again.add( content( i ) );
        EXPECT_EQ( run( again, steps ), want );
        EXPECT_TRUE( snapshot( again ) == want_state );
    }
    {
        SCOPED_TRACE( "after recycling frames that held other costs" );
        lowres_env_t recycled( 256, 192, 2 );
        for( int i = 0; i < 3; i++ )
            recycled.add( junk( i ) );
        run( recycled, other_steps );
        for( int i = 0; i < 3; i++ )
            recycled.refill( i, content( i ) );
        EXPECT_EQ( run( recycled, steps ), want );
        EXPECT_TRUE( snapshot( recycled ) == want_state );
    }
}

TEST( LowresCost, AqReweightingFollowsTheQpOffsets )
{
    /* factor = exp2fix8(offset): 256 at 0, 512 at -6, 128 at 6, 65535 at -48
     * and below, 1 at 48, 0 at 48.2 and above. */
    struct case_t { float offset; int factor; int type; float other; };
    // Every 6 QP halve or double the factor. At -48 it would be 256 x 256 = 65536, one above the
    // cap; at 48 it is 256 / 256 = 1.
    const case_t cases[] = {
        { 0.f, 256, QENC_TYPE_P, 0.f },  { -6.f, 512, QENC_TYPE_P, 0.f }, { 6.f, 128, QENC_TYPE_P, 0.f },
        { -48.f, 65535, QENC_TYPE_P, 0.f }, { -60.f, 65535, QENC_TYPE_P, 0.f }, { 48.f, 1, QENC_TYPE_P, 0.f },
        { 48.2f, 0, QENC_TYPE_P, 0.f },
        /* B frames read the offsets without the macroblock-tree */
        { -6.f, 512, QENC_TYPE_B, 3.f }, { -6.f, 512, QENC_TYPE_BREF, 3.f },
    };
    for( const case_t &c : cases )
    {
        SCOPED_TRACE( testing::Message() << c.offset << " type " << c.type );
        lowres_env_t e( 160, 128, 1, 7, []( qenc_param_t *p ) { p->rc.i_aq_mode = 1; p->rc.f_aq_strength = 1.f; } );
        ASSERT_TRUE( e.h );
        auto t = texture( 41, 160, 128 );
        for( int i = 0; i < 2; i++ )
        {
            qenc_frame_t *f = e.add( shifted( t, 2 * i, 0 ) );
            ASSERT_TRUE( f && f->f_qp_offset && f->f_qp_offset_aq && f->i_inv_qscale_factor );
            for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
                f->i_inv_qscale_factor[m] = 256;
        }
        // The plain cost comes first because it stores the macroblock costs that are re-weighted;
        // the offsets under test are set only afterwards.
        e.cost( 0, 1, 1 );
        qenc_frame_t *f = e.frames[1];
        f->i_type = c.type;
        const int n = e.mb_width() * e.mb_height();
        // P frames have to read f_qp_offset and B-frames f_qp_offset_aq. For B the other array
        // holds 3, which would give another factor.
        bool b = c.type != QENC_TYPE_P;
        for( int m = 0; m < n; m++ )
        {
            ( b ? f->f_qp_offset_aq : f->f_qp_offset )[m] = c.offset;
            ( b ? f->f_qp_offset : f->f_qp_offset_aq )[m] = c.other;
        }
        int want = 0;
        std::vector<int> rows( e.mb_height(), 0 );
        for( int m = 0; m < n; m++ )
        {
            // Rounded fixed point: a cost of 100 becomes (51200 + 128) >> 8 = 200 with factor 512,
            // and 228 >> 8 = 0 with factor 1. Even 16383 x 65535 fits an int.
            int v = ( low14( f->lowres_costs[1][0][m] ) * c.factor + 128 ) >> 8;
            // A row takes in all its macroblocks, the frame total only the scored ones, so the
            // rows may add up to more than the total.
            rows[m / e.mb_width()] += v;
            if( e.scored( m % e.mb_width(), m / e.mb_width() ) )
                want += v;
        }
        EXPECT_EQ( qenc_lookahead_frame_cost_aq( e.h, e.frames.data(), 0, 1, 1 ), want );
        EXPECT_EQ( std::vector<int>( f->i_row_satds[1][0], f->i_row_satds[1][0] + e.mb_height() ), rows );
    }
}

TEST( LowresCost, VbvCostWithoutAqIsThePlainCost )
{
    lowres_env_t e( 160, 128, 0, 7, []( qenc_param_t *p ) {
        p->rc.i_vbv_bufsize = 2000;
        p->rc.i_vbv_maxrate = 1000;
    } );
    ASSERT_TRUE( e.h );
    ASSERT_GT( e.h->param.rc.i_vbv_bufsize, 0 );
    auto t = texture( 51, 160, 128 );
    e.add( t );
    e.add( shifted( t, 2, 2 ) );
    // Called before any plain cost, so the value has to be computed here and cannot come from the
    // cache.
    int c = qenc_lookahead_vbv_frame_cost( e.h, &e.a, e.frames.data(), 0, 1, 1 );
    EXPECT_EQ( c, e.cost( 0, 1, 1 ) );
    /* with a VBV buffer every macroblock is visited: every row has its sum */
    int total = 0;
    for( int y = 0; y < e.mb_height(); y++ )
    {
        EXPECT_GE( e.frames[1]->i_row_satds[1][0][y], 0 );
        total += e.frames[1]->i_row_satds[1][0][y];
    }
    // Unlike scored_sum() this takes every macroblock, because the rows include the unscored ones.
    int all = 0;
    for( int m = 0; m < e.mb_width() * e.mb_height(); m++ )
        all += low14( e.frames[1]->lowres_costs[1][0][m] );
    EXPECT_EQ( total, all );
}

namespace {

/* Runs the type decision on frames 1.. of the environment after frame 0 as
 * the last decided non-B frame; the frames come back in coded order. */
void decide_group( lowres_env_t &e, int n )
{
    qenc_lookahead_t *look = e.h->lookahead;
    qenc_sync_frame_list_delete( &look->work_list );
    ASSERT_EQ( qenc_sync_frame_list_init( &look->work_list, n + 1 ), 0 );
    // Frame 0 stands in as an already decided reference, and keyframe distances are counted from
    // it.
    e.frames[0]->i_type = QENC_TYPE_P;
    look->last_nonb = e.frames[0];
    look->i_last_keyframe = 0;
    for( int i = 1; i <= n; i++ )
    {
        e.frames[i]->i_type = QENC_TYPE_AUTO;
        e.frames[i]->i_pic_struct = 1;
        look->work_list.list[look->work_list.i_size++] = e.frames[i];
    }
    qenc_slicetype_decide( e.h );
    for( int i = 0; i <= n; i++ )
        look->work_list.list[i] = nullptr;
    look->work_list.i_size = 0;
    look->last_nonb = nullptr;
}

} // namespace

TEST( LowresCost, TypeDecisionLeavesTheCostsRateControlAsksFor )
{
    // want_p and want_b say whether the costs must exist after the decision: P with CRF, B only
    // when VBV is on, neither with CQP or without lowres planes.
    struct case_t { const char *name; int rc; int vbv; int pyramid; bool lowres; bool want_p; bool want_b; };
    const case_t cases[] = {
        { "crf", QENC_RC_CRF, 0, 0, true, true, false },
        { "crf+vbv", QENC_RC_CRF, 1, 0, true, true, true },
        { "crf+vbv, pyramid", QENC_RC_CRF, 1, 2, true, true, true },
        { "cqp", QENC_RC_CQP, 0, 0, true, false, false },
        /* a later pass without VBV: no lowres planes, nothing to cost */
        { "no lowres planes", QENC_RC_CRF, 0, 0, false, false, false },
    };
    for( const case_t &c : cases )
    {
        SCOPED_TRACE( c.name );
        lowres_env_t e( 160, 128, 2, 7, [&]( qenc_param_t *p ) {
            // Fixed placement and no scene cuts keep the type analysis from needing costs, so a
            // cost found afterwards was computed for rate control.
            p->i_b_adapt = 0;
            p->i_scenecut = 0;
            p->i_b_pyramid = c.pyramid;
            /* open with lowres planes; the method under test is set after */
            p->rc.i_rc_method = QENC_RC_CRF;
            if( c.vbv )
            {
                p->rc.i_vbv_bufsize = 2000;
                p->rc.i_vbv_maxrate = 1000;
            }
        } );
        ASSERT_TRUE( e.h );
        auto t = texture( 61, 160, 128 );
        for( int i = 0; i < 4; i++ )
            ASSERT_TRUE( e.add( shifted( t, 2 * i, i ) ) );
        // Both values change only after opening and filling, so the cases start from the same kind
        // of frames and differ in the decision alone.
        e.h->frames.b_have_lowres = c.lowres;
        e.h->param.rc.i_rc_method = c.rc;
        decide_group( e, 3 );
        /* frames 1, 2 B and 3 P: the P frame's cost from frame 0 */
        ASSERT_EQ( e.frames[3]->i_type, QENC_TYPE_P );
        ASSERT_TRUE( IS_QENC_TYPE_B( e.frames[1]->i_type ) && IS_QENC_TYPE_B( e.frames[2]->i_type ) );
        EXPECT_EQ( e.frames[3]->i_cost_est[3][0] >= 0, c.want_p );
        /* with VBV the B-frames' too: a plain B between its nearest
         * references (frame 2 when it is the pyramid's B-ref) */
        ASSERT_EQ( e.frames[2]->i_type == QENC_TYPE_BREF, c.pyramid != 0 );
        EXPECT_EQ( e.frames[1]->i_cost_est[1][c.pyramid ? 1 : 2] >= 0, c.want_b );
        // Frame 2 predicts from frame 0, two back, and frame 3, one ahead, whether or not it is
        // the B-ref, so the index is the same.
        EXPECT_EQ( e.frames[2]->i_cost_est[2][1] >= 0, c.want_b );
        if( !c.want_p )
        {
            // A P cost would have filled in the intra cost too, so -1 shows that nothing was
            // costed.
            EXPECT_EQ( e.frames[3]->i_cost_est[0][0], -1 );
        }
    }
}
