/* The macroblock-tree on direct calls: the spread of one frame's amounts
 * over its references on hand-made costs and vectors (whole and fractional
 * vectors, both lists with their weights, the picture edge, saturation), the
 * QP offsets of the finish step against log2 taken in double precision, and
 * the window walk on lowres frames of static and of changing content. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "encoder/mbtree.h"
#include "tests/slicetype/lowres_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

const int W = 128, H = 96;   /* 8 x 6 macroblocks */

void mbtree_on( qenc_param_t *p )
{
    p->rc.b_mbtree = 1;
    p->rc.i_aq_mode = 1;
    p->rc.f_aq_strength = 1.0f;
    p->rc.i_rc_lookahead = 10;
    p->analyse.b_weightb = 0;
}

/* An environment of n flat frames whose lowres state the test writes by
 * hand: intra cost 1000 and unit AQ factor everywhere, no vectors, no
 * propagated amounts, 25 fps. */
struct tree_env_t : lowres_env_t
{
    explicit tree_env_t( int n, int bframes = 2 ) : lowres_env_t( W, H, bframes, 7, mbtree_on )
    {
        if( !h )
            return;
        for( int i = 0; i < n; i++ )
        {
            qenc_frame_t *f = add( []( int, int ) { return 128; } );
            if( !f )
                return;
            f->f_duration_seconds = 0.04f;
            for( int k = 0; k < count(); k++ )
            {
                f->i_intra_cost[k] = 1000;
                f->i_inv_qscale_factor[k] = 256;
                f->i_propagate_cost[k] = 0;
                f->f_qp_offset[k] = f->f_qp_offset_aq[k] = 0.f;
            }
        }
    }
    int count() const { return h->mb.i_mb_count; }
    /* Gives frames[b] inter cost `inter` with the list bits of lists and
     * the vectors mv0 (list 0) and mv1 (list 1) at every macroblock. */
    void inter( int p0, int p1, int b, int inter_cost, int lists, int mv0x, int mv0y, int mv1x = 0, int mv1y = 0 )
    {
        qenc_frame_t *f = frames[b];
        for( int k = 0; k < count(); k++ )
        {
            f->lowres_costs[b - p0][p1 - b][k] = (uint16_t)( inter_cost | ( lists << 14 ) );
            if( b != p0 )
            {
                f->lowres_mvs[0][b - p0 - 1][k][0] = (int16_t)mv0x;
                f->lowres_mvs[0][b - p0 - 1][k][1] = (int16_t)mv0y;
            }
            if( b != p1 )
            {
                f->lowres_mvs[1][p1 - b - 1][k][0] = (int16_t)mv1x;
                f->lowres_mvs[1][p1 - b - 1][k][1] = (int16_t)mv1y;
            }
        }
    }
    /* Leaves only macroblock (x, y) of frames[b] with intra cost. */
    void only( int b, int x, int y )
    {
        for( int k = 0; k < count(); k++ )
            frames[b]->i_intra_cost[k] = k == x + y * mb_width() ? 1000 : 0;
    }
    uint16_t prop( int f, int x, int y ) const { return frames[f]->i_propagate_cost[x + y * mb_width()]; }
    int prop_total( int f ) const
    {
        int s = 0;
        for( int k = 0; k < count(); k++ )
            s += frames[f]->i_propagate_cost[k];
        return s;
    }
};

/* amount = (propagate_in + intra) x (intra - inter) / intra at unit AQ
 * factor and duration: 1000 x 750 / 1000 = 750 for inter 250. */
TEST( MbtreePropagate, ZeroVectorHandsTheWholeAmountToTheColocatedMacroblock )
{
    tree_env_t e( 2 );
    ASSERT_TRUE( e.h && e.frames.size() == 2 );
    e.inter( 0, 1, 1, 250, 1, 0, 0 );
    e.only( 1, 3, 2 );
    qenc_mbtree_propagate( e.h, e.frames.data(), 0.04f, 0, 1, 1, 0 );
    EXPECT_EQ( e.prop( 0, 3, 2 ), 750 );
    EXPECT_EQ( e.prop_total( 0 ), 750 );

    /* A referenced frame adds what was propagated into it: (200 + 1000) x 0.75. */
    tree_env_t r( 2 );
    ASSERT_TRUE( r.h && r.frames.size() == 2 );
    r.inter( 0, 1, 1, 250, 1, 0, 0 );
    r.only( 1, 3, 2 );
    r.frames[1]->i_propagate_cost[3 + 2 * r.mb_width()] = 200;
    qenc_mbtree_propagate( r.h, r.frames.data(), 0.04f, 0, 1, 1, 1 );
    EXPECT_EQ( r.prop( 0, 3, 2 ), 900 );
    EXPECT_EQ( r.prop_total( 0 ), 900 );
}

TEST( MbtreePropagate, AnIntraCodedMacroblockPropagatesNothing )
{
    tree_env_t e( 2 );
    ASSERT_TRUE( e.h && e.frames.size() == 2 );
    e.inter( 0, 1, 1, 1000, 1, 0, 0 );   /* inter cost = intra cost */
    qenc_mbtree_propagate( e.h, e.frames.data(), 0.04f, 0, 1, 1, 0 );
    EXPECT_EQ( e.prop_total( 0 ), 0 );
}

/* Fractional vectors share the amount bilinearly: 1/32-macroblock fractions
 * (fx, fy) give (32 - fy)(32 - fx), (32 - fy) fx, fy (32 - fx), fy fx out of
 * 1024.  Inter cost 0 makes the amount the intra cost, 1000. */
TEST( MbtreePropagate, FractionalVectorsSpreadBilinearly )
{
    struct
    {
        int mvx, mvy, x, y;
        int tx, ty;             /* top-left target */
        int expect[4];          /* targets (tx,ty) (tx+1,ty) (tx,ty+1) (tx+1,ty+1); -1 outside */
    } cases[] = {
        { 16, 8, 2, 2, 2, 2, { ( 1000 * 24 * 16 + 512 ) >> 10, ( 1000 * 24 * 16 + 512 ) >> 10,
                               ( 1000 * 8 * 16 + 512 ) >> 10, ( 1000 * 8 * 16 + 512 ) >> 10 } },
        { 64 + 4, 0, 1, 1, 3, 1, { ( 1000 * 32 * 28 + 512 ) >> 10, ( 1000 * 32 * 4 + 512 ) >> 10, 0, 0 } },
        /* negative vectors: -8 is -1 macroblock plus 24/32, -40 is -2 plus 24/32 */
        { -8, -40, 4, 3, 3, 1, { ( 1000 * 8 * 8 + 512 ) >> 10, ( 1000 * 8 * 24 + 512 ) >> 10,
                                 ( 1000 * 24 * 8 + 512 ) >> 10, ( 1000 * 24 * 24 + 512 ) >> 10 } },
        /* half outside on the right: only the column inside receives */
        { 16, 16, 7, 2, 7, 2, { ( 1000 * 16 * 16 + 512 ) >> 10, -1, ( 1000 * 16 * 16 + 512 ) >> 10, -1 } },
        /* above and left of the picture: only (0, 0) receives */
        { -16, -16, 0, 0, -1, -1, { -1, -1, -1, ( 1000 * 16 * 16 + 512 ) >> 10 } },
        /* bottom-right corner */
        { 8, 8, 7, 5, 7, 5, { ( 1000 * 24 * 24 + 512 ) >> 10, -1, -1, -1 } },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        tree_env_t e( 2 );
        ASSERT_TRUE( e.h && e.frames.size() == 2 );
        ASSERT_EQ( e.mb_width(), 8 );
        ASSERT_EQ( e.mb_height(), 6 );
        e.inter( 0, 1, 1, 0, 1, c.mvx, c.mvy );
        e.only( 1, c.x, c.y );
        qenc_mbtree_propagate( e.h, e.frames.data(), 0.04f, 0, 1, 1, 0 );
        int sum = 0;
        for( int k = 0; k < 4; k++ )
        {
            int tx = c.tx + ( k & 1 ), ty = c.ty + ( k >> 1 );
            if( c.expect[k] < 0 )
                continue;
            EXPECT_EQ( e.prop( 0, tx, ty ), c.expect[k] ) << c.mvx << "," << c.mvy << " target " << k;
            sum += c.expect[k];
        }
        EXPECT_EQ( e.prop_total( 0 ), sum ) << c.mvx << "," << c.mvy;
        ran++;
    }
    EXPECT_EQ( ran, 6 );
}

TEST( MbtreePropagate, AmountsSaturateAt65535 )
{
    tree_env_t e( 2 );
    ASSERT_TRUE( e.h && e.frames.size() == 2 );
    e.inter( 0, 1, 1, 0, 1, 0, 0 );
    e.only( 1, 3, 3 );
    e.frames[1]->i_propagate_cost[3 + 3 * e.mb_width()] = 65000;
    e.frames[0]->i_propagate_cost[3 + 3 * e.mb_width()] = 60000;
    qenc_mbtree_propagate( e.h, e.frames.data(), 0.04f, 0, 1, 1, 1 );
    EXPECT_EQ( e.prop( 0, 3, 3 ), 65535 );
}

/* Both lists: weight 32 without weighted bipred gives each reference
 * (amount x 32 + 32) >> 6; with it, the distance weights of b between p0
 * and p1 (distance scale (d << 8 + span / 2) / span, w0 = 64 - scale / 4). */
TEST( MbtreePropagate, BipredSplitsByTheWeights )
{
    struct { int weightb, p1, w0; } cases[] = {
        { 0, 2, 32 }, { 0, 3, 32 }, { 1, 2, 32 }, { 1, 3, 64 - ( ( 256 + 1 ) / 3 >> 2 ) },
    };
    int ran = 0;
    for( auto &c : cases )
    {
        tree_env_t e( 4, 3 );
        ASSERT_TRUE( e.h && e.frames.size() == 4 );
        e.h->param.analyse.b_weightb = c.weightb;
        e.inter( 0, c.p1, 1, 250, 3, 0, 0, 0, 0 );
        e.only( 1, 2, 2 );
        qenc_mbtree_propagate( e.h, e.frames.data(), 0.04f, 0, c.p1, 1, 0 );
        EXPECT_EQ( e.prop( 0, 2, 2 ), ( 750 * c.w0 + 32 ) >> 6 ) << c.weightb << " " << c.p1;
        EXPECT_EQ( e.prop( c.p1, 2, 2 ), ( 750 * ( 64 - c.w0 ) + 32 ) >> 6 ) << c.weightb << " " << c.p1;
        EXPECT_EQ( e.prop_total( 0 ) + e.prop_total( c.p1 ), ( ( 750 * c.w0 + 32 ) >> 6 ) + ( ( 750 * ( 64 - c.w0 ) + 32 ) >> 6 ) );
        /* a non-reference B frame keeps nothing */
        EXPECT_EQ( e.prop_total( 1 ), 0 );
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* f_qp_offset = f_qp_offset_aq - 5 (1 - qcomp) log2((intra + propagate) / intra). */
TEST( MbtreeFinish, OffsetsFollowTheLogRatio )
{
    for( float qcomp : { 0.6f, 0.8f, 1.0f } )
    {
        tree_env_t e( 1 );
        ASSERT_TRUE( e.h && e.frames.size() == 1 );
        /* validation turns the tree off at qcomp 1: set it on the open encoder */
        e.h->param.rc.f_qcomp = qcomp;
        qenc_frame_t *f = e.frames[0];
        rng_t rng( 7 );
        std::vector<double> expected( e.count() );
        for( int k = 0; k < e.count(); k++ )
        {
            f->i_intra_cost[k] = (uint16_t)( 1 + rng.next() % 5000 );
            f->i_inv_qscale_factor[k] = (uint16_t)( 128 + rng.next() % 256 );
            f->i_propagate_cost[k] = (uint16_t)( rng.next() % 60000 );
            f->f_qp_offset_aq[k] = (float)( (int)( rng.next() % 200 ) - 100 ) / 25.f;
            f->f_qp_offset[k] = 99.f;
            int intra = ( f->i_intra_cost[k] * f->i_inv_qscale_factor[k] + 128 ) >> 8;
            expected[k] = f->f_qp_offset_aq[k] - 5.0 * ( 1.0 - qcomp ) * log2( (double)( intra + f->i_propagate_cost[k] ) / intra );
        }
        qenc_mbtree_finish( e.h, f, 0.04f, 0 );
        for( int k = 0; k < e.count(); k++ )
        {
            if( qcomp == 1.0f )
                EXPECT_EQ( f->f_qp_offset[k], f->f_qp_offset_aq[k] ) << k;
            else
                EXPECT_NEAR( f->f_qp_offset[k], expected[k], 5.0 * ( 1.0 - qcomp ) * 0.03 ) << k;
        }
    }
}

TEST( MbtreeFinish, MacroblocksWithoutIntraCostKeepTheirOffset )
{
    tree_env_t e( 1 );
    ASSERT_TRUE( e.h && e.frames.size() == 1 );
    qenc_frame_t *f = e.frames[0];
    for( int k = 0; k < e.count(); k++ )
    {
        f->i_intra_cost[k] = k & 1 ? 0 : 500;
        f->i_propagate_cost[k] = 500;
        f->f_qp_offset[k] = 1.5f;
    }
    qenc_mbtree_finish( e.h, f, 0.04f, 0 );
    for( int k = 0; k < e.count(); k++ )
        if( k & 1 )
            EXPECT_EQ( f->f_qp_offset[k], 1.5f );
        else
            EXPECT_NEAR( f->f_qp_offset[k], -5.0 * 0.4 * 1.0, 0.03 );   /* log2(1000 / 500) = 1 */
}

/* The walk over real lowres frames: a static picture hands most of its
 * information on, so every macroblock of the frame about to be coded gets a
 * clearly negative offset; pictures of fresh noise each time hand nothing on. */
TEST( MbtreeAnalyse, StaticContentGetsNegativeOffsets )
{
    struct { bool still; int pyramid; } cases[] = { { true, 0 }, { true, 2 }, { false, 0 } };
    int ran = 0;
    for( auto &c : cases )
    {
        lowres_env_t e( W, H, 3, 7, [&]( qenc_param_t *p ) { mbtree_on( p ); p->i_b_pyramid = c.pyramid; } );
        ASSERT_TRUE( e.h );
        const int n = 9;   /* entry 0, then B B B P B B B P */
        for( int i = 0; i < n; i++ )
        {
            auto tex = texture( c.still ? 5 : 100 + i, W, H );
            qenc_frame_t *f = e.add( tex );
            ASSERT_TRUE( f );
            f->f_duration_seconds = 0.04f;
            f->i_type = i == 0 ? QENC_TYPE_I : i % 4 == 0 ? QENC_TYPE_P : c.pyramid ? QENC_TYPE_BREF : QENC_TYPE_B;
            if( c.pyramid && i % 4 != 0 && i % 4 != 2 )
                f->i_type = QENC_TYPE_B;
            for( int k = 0; k < e.h->mb.i_mb_count; k++ )
            {
                f->i_inv_qscale_factor[k] = 256;
                f->f_qp_offset[k] = f->f_qp_offset_aq[k] = 0.f;
            }
        }
        /* the B placement has costed the first group's P before the tree runs */
        e.cost( 0, 4, 4 );
        qenc_mbtree_analyse( e.h, &e.a, e.frames.data(), n - 1, 0 );
        /* finished: entry 4 (the P after entry 0's group), and with the
         * pyramid the middle B-ref of the last group walked (entry 6) */
        std::vector<int> finished = { 4 };
        if( c.pyramid )
            finished.push_back( 6 );
        for( int f : finished )
        {
            double worst = -1e9, sum = 0;
            for( int k = 0; k < e.h->mb.i_mb_count; k++ )
            {
                worst = std::max( worst, (double)e.frames[f]->f_qp_offset[k] );
                sum += e.frames[f]->f_qp_offset[k];
            }
            double mean = sum / e.h->mb.i_mb_count;
            if( c.still )
            {
                /* four frames reuse entry 4 whole (log2 5 = 2.3), the two
                 * B frames around the middle B-ref half each (log2 2 = 1) */
                EXPECT_LT( worst, -1.5 ) << "frame " << f << " pyramid " << c.pyramid;
                EXPECT_LT( mean, f == 4 ? -4.0 : -1.8 ) << "frame " << f << " pyramid " << c.pyramid;
            }
            else
                EXPECT_GT( mean, -1.0 ) << "frame " << f;
        }
        ran++;
    }
    EXPECT_EQ( ran, 3 );
}

/* Keyframe mode without lookahead: entry 0's offsets are its AQ offsets. */
TEST( MbtreeAnalyse, KeyframeWithoutLookaheadKeepsTheAqOffsets )
{
    lowres_env_t e( W, H, 0, 7, []( qenc_param_t *p ) { mbtree_on( p ); p->rc.i_rc_lookahead = 0; p->i_keyint = QENC_KEYINT_MAX_INFINITE; } );
    ASSERT_TRUE( e.h );
    ASSERT_EQ( e.h->param.rc.b_mbtree, 1 );
    qenc_frame_t *f = e.add( texture( 3, W, H ) );
    ASSERT_TRUE( f );
    f->f_duration_seconds = 0.04f;
    f->i_type = QENC_TYPE_IDR;
    for( int k = 0; k < e.h->mb.i_mb_count; k++ )
    {
        f->i_inv_qscale_factor[k] = 256;
        f->f_qp_offset_aq[k] = (float)( k % 7 ) - 3.f;
        f->f_qp_offset[k] = 42.f;
        f->i_propagate_cost[k] = 1234;
    }
    qenc_mbtree_analyse( e.h, &e.a, e.frames.data(), 0, 1 );
    for( int k = 0; k < e.h->mb.i_mb_count; k++ )
    {
        EXPECT_EQ( f->f_qp_offset[k], (float)( k % 7 ) - 3.f ) << k;
        EXPECT_EQ( f->i_propagate_cost[k], 0 ) << k;
    }
}

} // namespace
