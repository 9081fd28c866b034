/* The B partition analyses on a macroblock loaded as the slice writer
 * loads it, every reference of both lists being one synthetic picture:
 * the fast exit to B_SKIP near the direct vector, the list choice of a
 * 16x8 half, the 8x8 list choice, and the RD decision's threshold and
 * not-computed marker. */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/analyse_b.h"
#include "encoder/macroblock.h"
#include "tests/me/me_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* A B macroblock at (x, y) with refs references per list, all of them the
 * environment's reference, the source cut from it at (mvx, mvy). */
struct b_mb_t
{
    me_env_t env;
    qenc_mb_analysis_t a;
    b_mb_t( int refs, int mbrd, int x = 6, int y = 5 ) : env( QENC_ME_HEX, 7, 16, 256, 192, 1 )
    {
        qenc_t *h = env.h;
        if( !h )
            return;
        qenc_mb_t *mb = &h->mb;
        env.fill_ref_texture( test_seed() + 1301 );
        h->fenc = h->fdec;
        h->sh.i_type = SLICE_TYPE_B;
        h->sh.i_first_mb = 0;
        for( int l = 0; l < 2; l++ )
        {
            h->i_ref[l] = refs;
            for( int r = 0; r < refs; r++ )
                h->fref[l][r] = h->fdec;
        }
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        mb->i_last_qp = env.qp;
        qenc_macroblock_cache_load_progressive( h, x, y );
        for( int r0 = 0; r0 < 32; r0++ )
            for( int r1 = 0; r1 < 4; r1++ )
                mb->bipred_weight_buf[0][r0][r1] = 32;
        mb->bipred_weight = mb->bipred_weight_buf[0];
        qenc_analysis_init( h, &a, env.qp );
        a.i_mbrd = mbrd;
        qenc_analysis_load_costs( h, &a );
        env.place( x, y );
        mb->b_trellis = 0;
        mb->b_noise_reduction = 0;
        mb->i_psy_rd = 0;
        mb->b_chroma_me = 0;
        mb->i_cbp_luma = mb->i_cbp_chroma = 0;
        a.b_direct_available = 1;
        a.b_try_skip = 0;
    }
    ~b_mb_t()
    {
        if( env.h )
            env.h->fenc = nullptr;
    }
    /* The direct prediction in the cache: one vector for the whole
     * macroblock in both lists, reference 0. */
    void direct( int x0, int y0, int x1, int y1 )
    {
        qenc_mb_t *mb = &env.h->mb;
        const int v[2][2] = { { x0, y0 }, { x1, y1 } };
        for( int l = 0; l < 2; l++ )
        {
            qenc_cache_fill1( &mb->cache.ref[l][12], 4, 4, 0 );
            qenc_cache_fill4( &mb->cache.mv[l][12], 4, 4, qenc_pack16to32( v[l][0], v[l][1] ) );
            for( int i = 0; i < 4; i++ )
            {
                mb->cache.direct_ref[l][i] = 0;
                mb->cache.direct_mv[l][i][0] = (int16_t)v[l][0];
                mb->cache.direct_mv[l][i][1] = (int16_t)v[l][1];
            }
        }
        mb->cache.direct_partition = PART_16x16;
    }
};

const int16_t sentinel = 0x5a5;

/* Direct vectors 1 and 2 quarter pixels from what the searches find: with
 * the skip test on, 1 ends the analysis as B_SKIP before the second
 * references are searched; 2 goes on through every reference. */
TEST( BAnalyse16x16, FastSkipWithinAQuarterPixelOfDirect )
{
    struct case_t { int dx, dy; int b_skip; };
    const case_t cases[] = { { 1, 0, 1 }, { 0, -1, 1 }, { 2, 0, 0 }, { 1, 1, 0 } };
    int ran = 0;
    for( const case_t &c : cases )
    {
        b_mb_t b( 2, 0 );
        ASSERT_TRUE( b.env.h );
        qenc_t *h = b.env.h;
        qenc_mb_t *mb = &h->mb;
        b.env.source_from_ref( 8, -4 );
        b.direct( 8 + c.dx, -4 + c.dy, 8, -4 );
        for( int l = 0; l < 2; l++ )
            mb->ref_mv16x16[l][1][mb->i_mb_xy][0] = sentinel;
        b.a.b_try_skip = 1;
        mb->i_type = B_DIRECT;
        qenc_analyse_b_16x16( h, &b.a );
        SCOPED_TRACE( testing::Message() << "direct offset " << c.dx << "," << c.dy );
        /* both references 0 found the source's vector */
        EXPECT_EQ( mb->ref_mv16x16[0][0][mb->i_mb_xy][0], 8 );
        EXPECT_EQ( mb->ref_mv16x16[0][0][mb->i_mb_xy][1], -4 );
        EXPECT_EQ( mb->ref_mv16x16[1][0][mb->i_mb_xy][0], 8 );
        EXPECT_EQ( mb->ref_mv16x16[1][0][mb->i_mb_xy][1], -4 );
        EXPECT_EQ( mb->i_type == B_SKIP, c.b_skip );
        for( int l = 0; l < 2; l++ )
            EXPECT_EQ( mb->ref_mv16x16[l][1][mb->i_mb_xy][0] == sentinel, c.b_skip ) << "list " << l;
        if( !c.b_skip )
        {
            /* the full analysis: the pair and the type costs are there */
            EXPECT_LT( b.a.i_cost16x16bi, COST_MAX );
            EXPECT_EQ( b.a.b_try_skip, 0 );
        }
        ran++;
    }
    EXPECT_EQ( ran, 4 );
}

/* A source that both lists predict exactly: the single lists cost 3
 * lambda of type bits more than their search, the pair 5 lambda more than
 * its distortion and vector costs, and the pair is no cheaper. */
TEST( BAnalyse16x16, TypeCostsOfListsAndPair )
{
    b_mb_t b( 1, 0 );
    ASSERT_TRUE( b.env.h );
    qenc_t *h = b.env.h;
    b.env.source_from_ref( 8, -4 );
    b.direct( 0, 0, 0, 0 );
    qenc_analyse_b_16x16( h, &b.a );
    const qenc_me_t &m0 = b.a.l0.me16x16, &m1 = b.a.l1.me16x16;
    ASSERT_EQ( m0.mv[0], 8 );
    ASSERT_EQ( m1.mv[0], 8 );
    /* exact prediction: SATD 0, so the cost is the rate alone */
    EXPECT_EQ( m0.cost, m0.cost_mv + m0.i_ref_cost + 3 * b.a.i_lambda );
    EXPECT_EQ( m1.cost, m1.cost_mv + m1.i_ref_cost + 3 * b.a.i_lambda );
    EXPECT_EQ( b.a.i_cost16x16bi, m0.cost_mv + m1.cost_mv + m0.i_ref_cost + m1.i_ref_cost + 5 * b.a.i_lambda );
    EXPECT_GT( b.a.i_cost16x16bi, m0.cost );
}

/* Halves whose best single list is exact: bi adds a vector and may not
 * win; the halves' choices give the two-part type and its bit cost. */
TEST( BAnalyseHalves, SingleListKeptAndTypeCostAdded )
{
    int ran = 0;
    for( int b_16x8 : { 1, 0 } )
    {
        b_mb_t b( 1, 0 );
        ASSERT_TRUE( b.env.h );
        qenc_t *h = b.env.h;
        qenc_mb_t *mb = &h->mb;
        b.env.source_from_ref( 8, -4 );
        b.direct( 0, 0, 0, 0 );
        qenc_analyse_b_16x16( h, &b.a );
        qenc_analyse_b_8x8( h, &b.a );
        qenc_b_partition_estimates( h, &b.a );
        if( b_16x8 )
            qenc_analyse_b_16x8( h, &b.a, COST_MAX / 2 );
        else
            qenc_analyse_b_8x16( h, &b.a, COST_MAX / 2 );
        SCOPED_TRACE( b_16x8 ? "16x8" : "8x16" );
        const int *parts = b_16x8 ? b.a.i_mb_partition16x8 : b.a.i_mb_partition8x16;
        const int type = b_16x8 ? b.a.i_mb_type16x8 : b.a.i_mb_type8x16;
        const int total = b_16x8 ? b.a.i_cost16x8bi : b.a.i_cost8x16bi;
        int sum = 0;
        for( int i = 0; i < 2; i++ )
        {
            EXPECT_NE( parts[i], PART_BI_8x8 ) << "half " << i;
            const qenc_mb_analysis_list_t *ll = parts[i] == PART_L1_8x8 ? &b.a.l1 : &b.a.l0;
            const qenc_me_t &m = b_16x8 ? ll->me16x8[i] : ll->me8x16[i];
            EXPECT_EQ( m.mv[0], 8 );
            EXPECT_EQ( m.mv[1], -4 );
            sum += m.cost;
        }
        /* B_L0_L0 + 3 x first half's list + second half's list */
        const int want_type = B_L0_L0 + 3 * ( parts[0] >> 2 ) + ( parts[1] >> 2 );
        EXPECT_EQ( type, want_type );
        const int bits[9] = { 5, 7, 7, 7, 5, 7, 9, 9, 9 };
        EXPECT_EQ( total, sum + bits[want_type - B_L0_L0] * b.a.i_lambda );
        EXPECT_EQ( mb->i_partition, b_16x8 ? PART_16x8 : PART_8x16 );
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

/* The early exit after the first half: a best SATD far below what the
 * first half costs gives the not-computed marker. */
TEST( BAnalyseHalves, FirstHalfAboveTheBoundEndsTheAnalysis )
{
    b_mb_t b( 1, 0 );
    ASSERT_TRUE( b.env.h );
    qenc_t *h = b.env.h;
    b.env.source_from_ref( 8, -4, 40 );
    b.direct( 0, 0, 0, 0 );
    qenc_analyse_b_16x16( h, &b.a );
    qenc_analyse_b_8x8( h, &b.a );
    qenc_b_partition_estimates( h, &b.a );
    qenc_analyse_b_16x8( h, &b.a, 1 );
    EXPECT_EQ( b.a.i_cost16x8bi, COST_MAX );
    qenc_analyse_b_8x16( h, &b.a, COST_MAX / 2 );
    EXPECT_LT( b.a.i_cost8x16bi, COST_MAX );
}

/* An 8x8 block whose direct cost is the cheapest takes the direct
 * sub-partition and the direct vectors in the cache; the others take a
 * list; the total adds 9 lambda. */
TEST( BAnalyse8x8, DirectChosenWhereCheapest )
{
    b_mb_t b( 1, 0 );
    ASSERT_TRUE( b.env.h );
    qenc_t *h = b.env.h;
    qenc_mb_t *mb = &h->mb;
    b.env.source_from_ref( 8, -4 );
    b.direct( 12, 4, -12, -4 );
    qenc_analyse_b_16x16( h, &b.a );
    for( int i = 0; i < 4; i++ )
        b.a.i_cost8x8direct[i] = i == 2 ? 0 : COST_MAX;
    qenc_analyse_b_8x8( h, &b.a );
    int sum = 0;
    for( int i = 0; i < 4; i++ )
    {
        const int part = mb->i_sub_partition[i];
        const int c = qenc_block_cache_index[4*i];
        if( i == 2 )
        {
            EXPECT_EQ( part, PART_DIRECT_8x8 );
            EXPECT_EQ( mb->cache.mv[0][c][0], 12 );
            EXPECT_EQ( mb->cache.mv[1][c][0], -12 );
            EXPECT_EQ( mb->cache.direct[c], 1 );
            continue;
        }
        ASSERT_TRUE( part == PART_L0_8x8 || part == PART_L1_8x8 ) << "block " << i;
        const int l = part == PART_L1_8x8;
        const qenc_me_t &m = l ? b.a.l1.me8x8[i] : b.a.l0.me8x8[i];
        sum += m.cost;
        EXPECT_EQ( mb->cache.ref[l][c], 0 );
        EXPECT_EQ( mb->cache.ref[!l][c], -1 );
        EXPECT_EQ( mb->cache.mv[l][c][0], 8 );
        EXPECT_EQ( mb->cache.direct[c], 0 );
    }
    EXPECT_EQ( b.a.i_cost8x8bi, sum + 9 * b.a.i_lambda );
}

/* The RD decision: direct always; each other candidate only at or below
 * the threshold (17/16 of the best SATD without psy) and only once. */
TEST( BRdDecision, ThresholdAndNotComputedMarker )
{
    b_mb_t b( 1, 2 );
    ASSERT_TRUE( b.env.h );
    qenc_t *h = b.env.h;
    qenc_mb_t *mb = &h->mb;
    b.env.source_from_ref( 8, -4, 3 );
    b.direct( 0, 0, 0, 0 );
    qenc_mb_mc( h );
    qenc_analyse_b_16x16( h, &b.a );
    const int satd = 1600, thresh = satd * 17 / 16;
    b.a.l0.me16x16.cost = thresh;          /* at the threshold: costed */
    b.a.l1.me16x16.cost = thresh + 1;      /* above it: not */
    b.a.i_cost16x16bi = satd;
    b.a.i_rd16x16bi = 12345;               /* already known: kept */
    b.a.i_cost8x8bi = b.a.i_cost16x8bi = b.a.i_cost8x16bi = COST_MAX;
    qenc_b_rd_mode_decision( h, &b.a, satd );
    EXPECT_LT( b.a.i_rd16x16direct, COST_MAX );
    EXPECT_LT( b.a.l0.i_rd16x16, COST_MAX );
    EXPECT_EQ( b.a.l1.i_rd16x16, COST_MAX );
    EXPECT_EQ( b.a.i_rd16x16bi, 12345 );
    EXPECT_EQ( b.a.i_rd8x8bi, COST_MAX );
    EXPECT_EQ( mb->b_skip_mc, 0 );

    /* with psy-RD the threshold is 18/16 */
    b.a.l1.me16x16.cost = satd * 18 / 16;
    mb->i_psy_rd = 1;
    qenc_b_rd_mode_decision( h, &b.a, satd );
    EXPECT_LT( b.a.l1.i_rd16x16, COST_MAX );
}

} // namespace
