/* The joint refinement of a bi-predicted pair: its margin from the vector
 * limits, the first pass's 33 combinations, the bound of 8 passes, and the
 * re-prediction of only the list that moved. */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/me/me_env.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Counts the comparisons and, per list, the predictions of the refinement. */
struct bidir_counter_t
{
    static int cmp_calls;
    static int ref_calls[2];
    static pixel **planes[2];
    static qenc_pixel_cmp_t orig_cmp;
    static qenc_get_ref_t orig_get_ref;
    qenc_t *h;
    qenc_pixel_functions_t saved_pixf;
    qenc_mc_functions_t saved_mc;
    static int cmp( const pixel *a, int sa, const pixel *b, int sb )
    {
        cmp_calls++;
        return orig_cmp( a, sa, b, sb );
    }
    static pixel *get_ref( pixel *dst, int *stride, pixel *src[4], int i_src_stride, int mvx, int mvy,
                           int w, int hgt, const qenc_weight_t *wt )
    {
        for( int l = 0; l < 2; l++ )
            ref_calls[l] += src == planes[l];
        return orig_get_ref( dst, stride, src, i_src_stride, mvx, mvy, w, hgt, wt );
    }
    bidir_counter_t( qenc_t *h_, qenc_me_t *m0, qenc_me_t *m1 ) : h( h_ )
    {
        saved_pixf = h->pixf;
        saved_mc = h->mc;
        cmp_calls = ref_calls[0] = ref_calls[1] = 0;
        planes[0] = m0->p_ref_plane;
        planes[1] = m1->p_ref_plane;
        orig_cmp = h->pixf.mb_cmp[QENC_PIXEL_16x16];
        orig_get_ref = h->mc.get_ref;
        h->pixf.mb_cmp[QENC_PIXEL_16x16] = cmp;
        h->mc.get_ref = get_ref;
    }
    ~bidir_counter_t()
    {
        h->pixf = saved_pixf;
        h->mc = saved_mc;
    }
};
int bidir_counter_t::cmp_calls;
int bidir_counter_t::ref_calls[2];
pixel **bidir_counter_t::planes[2];
qenc_pixel_cmp_t bidir_counter_t::orig_cmp;
qenc_get_ref_t bidir_counter_t::orig_get_ref;

/* The source as the plain average of the reference at two vectors. */
void source_bipred( me_env_t *env, int ax, int ay, int bx, int by )
{
    qenc_mb_t *mb = &env->h->mb;
    ALIGNED_16( pixel a[16*16] );
    env->source_from_ref( ax, ay );
    for( int i = 0; i < 16; i++ )
        memcpy( a + 16*i, mb->p_fenc[0] + i*QENC_FENC_STRIDE, 16 );
    env->source_from_ref( bx, by );
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
        {
            pixel *p = mb->p_fenc[0] + x + y*QENC_FENC_STRIDE;
            *p = (pixel)( ( *p + a[x + 16*y] + 1 ) >> 1 );
        }
}

/* A pair at the true vectors: none of the 33 moves of the first pass
 * beats it, so exactly 33 combinations are compared and nothing moves. */
TEST( BidirRefine, NoBetterMoveCostsExactly33Combinations )
{
    me_env_t env( QENC_ME_HEX, 7, 16 );
    ASSERT_TRUE( env.h );
    env.fill_ref_texture( test_seed() + 1001 );
    env.place( 6, 5 );
    source_bipred( &env, 9, -3, -6, 5 );
    qenc_me_t m0 = env.search_record( QENC_PIXEL_16x16, 9, -3 );
    qenc_me_t m1 = env.search_record( QENC_PIXEL_16x16, -6, 5 );
    m0.mv[0] = 9; m0.mv[1] = -3;
    m1.mv[0] = -6; m1.mv[1] = 5;
    bidir_counter_t count( env.h, &m0, &m1 );
    qenc_me_refine_bidir_satd( env.h, &m0, &m1, 32 );
    EXPECT_EQ( bidir_counter_t::cmp_calls, 33 );
    EXPECT_EQ( m0.mv[0], 9 );
    EXPECT_EQ( m0.mv[1], -3 );
    EXPECT_EQ( m1.mv[0], -6 );
    EXPECT_EQ( m1.mv[1], 5 );
}

/* List 1 one quarter pixel off: the first pass moves only list 1, so the
 * second predicts only list 1's nine positions again, finds nothing better
 * and stops. */
TEST( BidirRefine, OnlyTheListThatMovedIsPredictedAgain )
{
    me_env_t env( QENC_ME_HEX, 7, 16 );
    ASSERT_TRUE( env.h );
    env.fill_ref_texture( test_seed() + 1002 );
    env.place( 6, 5 );
    source_bipred( &env, 9, -3, -6, 5 );
    qenc_me_t m0 = env.search_record( QENC_PIXEL_16x16, 9, -3 );
    qenc_me_t m1 = env.search_record( QENC_PIXEL_16x16, -6, 5 );
    m0.mv[0] = 9; m0.mv[1] = -3;
    m1.mv[0] = -5; m1.mv[1] = 5;
    bidir_counter_t count( env.h, &m0, &m1 );
    qenc_me_refine_bidir_satd( env.h, &m0, &m1, 32 );
    EXPECT_EQ( m0.mv[0], 9 );
    EXPECT_EQ( m1.mv[0], -6 );
    EXPECT_EQ( m1.mv[1], 5 );
    EXPECT_EQ( bidir_counter_t::ref_calls[0], 9 );
    EXPECT_EQ( bidir_counter_t::ref_calls[1], 18 );
}

/* Motion far beyond reach on a ramp, where every step toward it helps:
 * after 8 improving passes the refinement stops, each vector having moved
 * by at most a quarter pixel per pass. */
TEST( BidirRefine, StopsAfterEightPasses )
{
    me_env_t env( QENC_ME_HEX, 7, 16 );
    ASSERT_TRUE( env.h );
    /* 8 per pixel: a quarter-pixel step moves a prediction by exactly 2, so
     * averages do not round two different pairs together */
    env.fill_ref( []( int x, int ) { return 8 * x; }, []( int, int, int ) { return 128; } );
    env.place( 0, 5 );
    env.source_from_ref( 4 * 12, 0 );
    qenc_me_t m0 = env.search_record( QENC_PIXEL_16x16, 0, 0 );
    qenc_me_t m1 = env.search_record( QENC_PIXEL_16x16, 0, 0 );
    qenc_me_refine_bidir_satd( env.h, &m0, &m1, 32 );
    /* one of the vectors moved toward the motion in every pass, up to the
     * bound; neither beyond it */
    EXPECT_EQ( std::max( m0.mv[0], m1.mv[0] ), 8 );
    EXPECT_GT( std::min( m0.mv[0], m1.mv[0] ), 0 );
    EXPECT_LE( std::abs( m0.mv[1] ), 8 );
    EXPECT_LE( std::abs( m1.mv[1] ), 8 );
    /* the bound, not the motion, stopped it: another call goes on */
    const int before = m0.mv[0] + m1.mv[0];
    qenc_me_refine_bidir_satd( env.h, &m0, &m1, 32 );
    EXPECT_GT( m0.mv[0] + m1.mv[0], before );
}

/* A component closer than 8 quarter pixels to its limit leaves the pair
 * as it is; at 8 the refinement runs. */
TEST( BidirRefine, PairNearTheLimitsIsLeftUnchanged )
{
    int ran = 0;
    for( int margin : { 7, 8 } )
    {
        me_env_t env( QENC_ME_HEX, 7, 16 );
        ASSERT_TRUE( env.h );
        env.fill_ref_texture( test_seed() + 1003 );
        env.place( 6, 5 );
        /* a limit inside the picture, where moves show */
        env.h->mb.mv_min_spel[0] = -40;
        const int x0 = env.h->mb.mv_min_spel[0] + margin;
        source_bipred( &env, x0 + 1, 0, 8, 0 );
        qenc_me_t m0 = env.search_record( QENC_PIXEL_16x16, x0, 0 );
        qenc_me_t m1 = env.search_record( QENC_PIXEL_16x16, 8, 0 );
        m0.mv[0] = (int16_t)x0;
        m1.mv[0] = 8;
        qenc_me_refine_bidir_satd( env.h, &m0, &m1, 32 );
        EXPECT_EQ( m0.mv[0], margin == 7 ? x0 : x0 + 1 ) << "margin " << margin;
        EXPECT_EQ( m1.mv[0], 8 );
        ran++;
    }
    EXPECT_EQ( ran, 2 );
}

} // namespace
