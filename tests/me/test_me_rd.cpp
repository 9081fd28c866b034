/* The refinements judged by the partition's rate-distortion cost: the
 * quarter-pixel RD refinement of one vector and the RD form of the joint
 * refinement of a bi-predicted pair, on a macroblock loaded as the slice
 * writer loads it. */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/common.h"
#include "encoder/analyse.h"
#include "tests/me/me_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* The macroblock at (x, y) of a P or B slice whose every reference is the
 * environment's reference, loaded, set up for analysis, its source then
 * replaced by the reference's prediction at (mvx, mvy). */
struct rd_mb_t
{
    me_env_t env;
    qenc_mb_analysis_t a;
    rd_mb_t( int slice_type, int x, int y, int b_cabac ) : env( QENC_ME_HEX, 9, 16, 256, 192, b_cabac )
    {
        qenc_t *h = env.h;
        if( !h )
            return;
        qenc_mb_t *mb = &h->mb;
        env.fill_ref_texture( test_seed() + 1201 );
        h->fenc = h->fdec;
        h->sh.i_type = slice_type;
        h->sh.i_first_mb = 0;
        h->i_ref[0] = 1;
        h->fref[0][0] = h->fdec;
        h->i_ref[1] = slice_type == SLICE_TYPE_B;
        h->fref[1][0] = h->fdec;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        mb->i_last_qp = env.qp;
        qenc_macroblock_cache_load_progressive( h, x, y );
        if( slice_type == SLICE_TYPE_B )
            for( int k = 0; k < 5; k++ )
                mb->p_fref[1][0][k] = mb->p_fref[0][0][k];
        mb->bipred_weight_buf[0][0][0] = 32;
        mb->bipred_weight = mb->bipred_weight_buf[0];
        a.i_mbrd = 2;
        qenc_analysis_init( h, &a, env.qp );
        qenc_analysis_load_costs( h, &a );
        /* the vertical limits are set at a row's first macroblock: all of
         * them from the picture borders here */
        env.place( x, y );
        mb->b_trellis = 0;
        mb->b_noise_reduction = 0;
        mb->i_psy_rd = 0;
        mb->i_cbp_luma = mb->i_cbp_chroma = 0;
        mb->i_partition = PART_16x16;
        mb->i_type = slice_type == SLICE_TYPE_B ? B_BI_BI : P_L0;
        for( int l = 0; l < 2; l++ )
            qenc_cache_fill1( &mb->cache.ref[l][12], 4, 4, 0 );
    }
    ~rd_mb_t()
    {
        if( env.h )
            env.h->fenc = nullptr;
    }
};

/* A quarter-pixel pan: from a vector a quarter pixel off in both
 * components the RD refinement lands on the truth, and leaves it and its
 * difference from the predictor in every 4x4 block of the cache. */
TEST( QpelRdRefine, FindsTheQuarterPixelPanAndFillsTheCache )
{
    int ran = 0;
    for( int b_cabac : { 0, 1 } )
    {
        rd_mb_t r( SLICE_TYPE_P, 6, 5, b_cabac );
        ASSERT_TRUE( r.env.h );
        qenc_t *h = r.env.h;
        qenc_mb_t *mb = &h->mb;
        r.env.source_from_ref( 9, -3 );
        qenc_me_t m = r.env.search_record( QENC_PIXEL_16x16, 8, -4 );
        m.p_cost_mv = r.a.p_cost_mv;
        m.mv[0] = 8;
        m.mv[1] = -4;
        m.cost = COST_MAX - 1;
        qenc_me_refine_qpel_rd( h, &m, r.a.i_lambda2, 0, 0 );
        SCOPED_TRACE( b_cabac ? "cabac" : "cavlc" );
        EXPECT_EQ( m.mv[0], 9 );
        EXPECT_EQ( m.mv[1], -3 );
        EXPECT_LT( m.cost, COST_MAX - 1 );
        EXPECT_EQ( mb->b_skip_mc, 0 );
        for( int i = 0; i < 16; i++ )
        {
            const int c = 12 + ( i & 3 ) + 8 * ( i >> 2 );
            ASSERT_EQ( mb->cache.mv[0][c][0], 9 );
            ASSERT_EQ( mb->cache.mv[0][c][1], -3 );
            ASSERT_EQ( mb->cache.mvd[0][c][0], 1 );
            ASSERT_EQ( mb->cache.mvd[0][c][1], 1 );
        }
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

/* Closer than 3 quarter pixels to a limit the refinement gives up after the
 * predictor check: the search record keeps its vector and cost. */
TEST( QpelRdRefine, NearALimitTheRecordStaysAsItWas )
{
    rd_mb_t r( SLICE_TYPE_P, 6, 5, 1 );
    ASSERT_TRUE( r.env.h );
    qenc_t *h = r.env.h;
    qenc_mb_t *mb = &h->mb;
    r.env.source_from_ref( 9, -3 );
    /* a limit inside the picture, two quarter pixels left of the start */
    mb->mv_min_spel[0] = 6;
    qenc_me_t m = r.env.search_record( QENC_PIXEL_16x16, 8, -4 );
    m.p_cost_mv = r.a.p_cost_mv;
    m.mv[0] = 8;
    m.mv[1] = -4;
    m.cost = COST_MAX - 1;
    qenc_me_refine_qpel_rd( h, &m, r.a.i_lambda2, 0, 0 );
    EXPECT_EQ( m.mv[0], 8 );
    EXPECT_EQ( m.mv[1], -4 );
    EXPECT_EQ( m.cost, COST_MAX - 1 );
    EXPECT_EQ( mb->b_skip_mc, 0 );
}

/* The RD form of the joint refinement: list 1 starts a quarter pixel off
 * the pair the source averages; the refinement finds the pair and writes
 * both lists' vectors and differences into the cache. */
TEST( BidirRdRefine, FindsThePairAndFillsTheCache )
{
    rd_mb_t r( SLICE_TYPE_B, 6, 5, 1 );
    ASSERT_TRUE( r.env.h );
    qenc_t *h = r.env.h;
    qenc_mb_t *mb = &h->mb;
    ALIGNED_16( pixel a[3][16*16] );
    r.env.source_from_ref( 12, -4 );
    for( int p = 0; p < 3; p++ )
        for( int i = 0; i < 16; i++ )
            memcpy( a[p] + 16*i, mb->p_fenc[p] + i*QENC_FENC_STRIDE, 16 );
    r.env.source_from_ref( -7, 5 );
    for( int p = 0; p < 3; p++ )
        for( int y = 0; y < ( p ? 8 : 16 ); y++ )
            for( int x = 0; x < ( p ? 8 : 16 ); x++ )
            {
                pixel *q = mb->p_fenc[p] + x + y*QENC_FENC_STRIDE;
                *q = (pixel)( ( *q + a[p][x + 16*y] + 1 ) >> 1 );
            }
    qenc_me_t m0 = r.env.search_record( QENC_PIXEL_16x16, 12, -4 );
    qenc_me_t m1 = r.env.search_record( QENC_PIXEL_16x16, -8, 4 );
    m0.p_cost_mv = m1.p_cost_mv = r.a.p_cost_mv;
    m0.mv[0] = 12; m0.mv[1] = -4;
    m1.mv[0] = -8; m1.mv[1] = 5;
    qenc_me_refine_bidir_rd( h, &m0, &m1, 32, 0, r.a.i_lambda2 );
    EXPECT_EQ( m0.mv[0], 12 );
    EXPECT_EQ( m0.mv[1], -4 );
    EXPECT_EQ( m1.mv[0], -7 );
    EXPECT_EQ( m1.mv[1], 5 );
    EXPECT_EQ( mb->b_skip_mc, 0 );
    const int want[2][4] = { { 12, -4, 0, 0 }, { -7, 5, 1, 1 } };
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 16; i++ )
        {
            const int c = 12 + ( i & 3 ) + 8 * ( i >> 2 );
            ASSERT_EQ( mb->cache.mv[l][c][0], want[l][0] ) << "list " << l;
            ASSERT_EQ( mb->cache.mv[l][c][1], want[l][1] ) << "list " << l;
            ASSERT_EQ( mb->cache.mvd[l][c][0], want[l][2] ) << "list " << l;
            ASSERT_EQ( mb->cache.mvd[l][c][1], want[l][3] ) << "list " << l;
        }
}

} // namespace

namespace {

/* The vector differences the RD form leaves in the cache are clipped where
 * the CABAC writer clips them (66), not earlier: differences of 20 to 80
 * from predictors far from the pair. */
TEST( BidirRdRefine, CachedDifferencesClipAt66 )
{
    struct case_t { int p0x, p0y, p1x, p1y; };
    const case_t cases[] = {
        { 12 - 40, -4 + 80, -7 + 70, 5 - 20 },
        { 12 + 34, -4 - 50, -7 - 66, 5 + 67 },
    };
    int ran = 0;
    for( const case_t &c : cases )
    {
        rd_mb_t r( SLICE_TYPE_B, 6, 5, 1 );
        ASSERT_TRUE( r.env.h );
        qenc_t *h = r.env.h;
        qenc_mb_t *mb = &h->mb;
        ALIGNED_16( pixel a[3][16*16] );
        r.env.source_from_ref( 12, -4 );
        for( int p = 0; p < 3; p++ )
            for( int i = 0; i < 16; i++ )
                memcpy( a[p] + 16*i, mb->p_fenc[p] + i*QENC_FENC_STRIDE, 16 );
        r.env.source_from_ref( -7, 5 );
        for( int p = 0; p < 3; p++ )
            for( int y = 0; y < ( p ? 8 : 16 ); y++ )
                for( int x = 0; x < ( p ? 8 : 16 ); x++ )
                {
                    pixel *q = mb->p_fenc[p] + x + y*QENC_FENC_STRIDE;
                    *q = (pixel)( ( *q + a[p][x + 16*y] + 1 ) >> 1 );
                }
        qenc_me_t m0 = r.env.search_record( QENC_PIXEL_16x16, c.p0x, c.p0y );
        qenc_me_t m1 = r.env.search_record( QENC_PIXEL_16x16, c.p1x, c.p1y );
        m0.p_cost_mv = m1.p_cost_mv = r.a.p_cost_mv;
        m0.mv[0] = 12; m0.mv[1] = -4;
        m1.mv[0] = -7; m1.mv[1] = 5;
        qenc_me_refine_bidir_rd( h, &m0, &m1, 32, 0, r.a.i_lambda2 );
        const qenc_me_t *m[2] = { &m0, &m1 };
        const int pred[2][2] = { { c.p0x, c.p0y }, { c.p1x, c.p1y } };
        int beyond33 = 0;
        for( int l = 0; l < 2; l++ )
            for( int k = 0; k < 2; k++ )
            {
                const int d = std::abs( m[l]->mv[k] - pred[l][k] );
                beyond33 += d > 33;
                for( int i = 0; i < 16; i++ )
                {
                    const int ci = 12 + ( i & 3 ) + 8 * ( i >> 2 );
                    ASSERT_EQ( mb->cache.mvd[l][ci][k], std::min( d, 66 ) ) << "list " << l << " component " << k;
                }
            }
        /* the case exercises the range between the two clips */
        EXPECT_GE( beyond33, 2 );
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

} // namespace
