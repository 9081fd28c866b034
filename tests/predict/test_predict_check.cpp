/* Every intra predictor member this machine can run, against the portable
 * routine; and which member the initialisers install for each processor. */
#include <gtest/gtest.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "tests/checkasm/check_predict.h"
#if QENC_HAVE_SIMD
#include "common/x86/predict.h"
#endif

namespace {

using table_t = qenc_predict_functions_t;

TEST( PredictCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    // The flag sets come from the processor the test runs on, so a member that needs an
    // instruction set this machine lacks is not exercised here.
    auto r = pellix_check::run<table_t>( pellix_check::predict_init_all, pellix_check::predict_registry(),
                                         pellix_check::flag_sets( pellix_check::host_cpu() ), seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
    /* the 28 MMX and MMXEXT predictors: 16x16 V and P and chroma V go in
     * on MMX alone (4x4 horizontal-up stays portable) */
    EXPECT_EQ( pellix_check::count_at( r, "mmx" ), 3 );
    // Together with the 3 above this makes 28. A member moved to another flag changes one of the
    // two counts even if its output stays right.
    EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse" ), 25 );
#endif
}

TEST( PredictCheck, CheckersAgreeWithThemselves )
{
    uint32_t seed = pellix_test::test_seed();
    table_t t;
    // Flags of 0 give the portable table, so the checkers run on routines that are their own
    // reference. A failure here points to a checker rather than to a predictor.
    pellix_check::predict_init_all( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::predict_registry(), seed );
    pellix_check::expect_clean( r, seed );
    // A registry entry that was skipped would leave the list short, so a checker that never runs
    // cannot pass unnoticed.
    EXPECT_EQ( r.tested.size(), pellix_check::predict_registry().size() );
}

/* Rounds the plane prediction's gradient down; writes one byte past the row. */
void wrong_16x16_p( pixel *src )
{
    qenc_predict_16x16_plane( src );
    // Flips the lowest bit of the last pixel, for example 100 to 101. The other 255 pixels stay
    // right, so only an exact comparison reaching the final row and column finds it.
    src[15 * QENC_FDEC_STRIDE + 15] = (pixel)( src[15 * QENC_FDEC_STRIDE + 15] ^ 1 );
}
// The predicted block itself is correct; the extra write hits the first pixel to the right of row
// 0. Only a check of the surroundings can see it, and only where that byte was not already 0.
void wrong_8x8c_h( pixel *src )
{
    qenc_predict_8x8c_h( src );
    src[8] = 0;
}

TEST( PredictCheck, CatchesWrongMembers )
{
    uint32_t seed = pellix_test::test_seed();
    // With no flags the table stays portable. The wrong routines replace whatever the initialiser
    // chose only when some flag is set, so they show up as members that differ from the portable
    // set.
    auto init = []( uint32_t cpu, table_t *t ) {
        pellix_check::predict_init_all( cpu, t );
        if( cpu )
        {
            t->predict_16x16[QENC_PRED_16x16_P] = wrong_16x16_p;
            t->predict_8x8c[QENC_PRED_CHROMA_H] = wrong_8x8c_h;
        }
    };
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx", QENC_CPU_MMX } };
    auto r = pellix_check::run<table_t>( init, pellix_check::predict_registry(), sets, seed );
    /* the two wrong members, and at MMX the two vertical predictors */
#if QENC_HAVE_SIMD
    ASSERT_EQ( r.tested.size(), 4u );
#else
    // Without vector code the MMX flag brings in no other members, which leaves just the two
    // planted ones.
    ASSERT_EQ( r.tested.size(), 2u );
#endif
    bool p = false, h = false;
    for( const std::string &f : r.failures )
    {
        // rfind with position 0 matches only at the start of the string, so this is a prefix test
        // on the checker's name.
        bool fp = f.rfind( "predict.16x16_p at", 0 ) == 0, fh = f.rfind( "predict.8x8c_h at", 0 ) == 0;
        p |= fp;
        h |= fh;
        // Works in both directions: a failure reported for a correct member is an error here, and
        // the final check demands that both planted faults were reported.
        EXPECT_TRUE( fp || fh ) << f;
    }
    EXPECT_TRUE( p && h );
}

TEST( PredictInit, NoFlagsGivesPortable )
{
    // Not cleared beforehand, so the comparisons rely on the initialisers writing every slot read
    // below.
    table_t t;
    pellix_check::predict_init_all( 0, &t );
    EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_P] ), MEMBER( qenc_predict_16x16_plane ) );
    EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_H] ), MEMBER( qenc_predict_8x8c_h ) );
    EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_DDR] ), MEMBER( qenc_predict_4x4_ddr ) );
    EXPECT_EQ( MEMBER( t.predict_8x8_filter ), MEMBER( qenc_predict_8x8_filter ) );
}

#if QENC_HAVE_SIMD
/* Every combination of the flags the 16x16 and chroma initialisers read. */
TEST( PredictInit, EveryFlagCombinationFollowsTheLadder )
{
    // Six flags make 64 combinations, including ones no real processor reports, such as AVX
    // without MMX.
    const uint32_t bits[] = { QENC_CPU_MMX, QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSE2SLOW, QENC_CPU_SSSE3, QENC_CPU_AVX };
    for( uint32_t cpu : pellix_test::flag_combinations( 0, bits ) )
    {
        table_t t;
        pellix_check::predict_init_all( cpu, &t );
        // Each step counts only if the ones before it hold. With MMX, SSE2, SSE2SLOW and SSSE3
        // set, sse2 is true but fast is false, so ssse3 is false too: V takes the SSE2 member
        // while the plane predictor stays at the one installed on MMX.
        bool mmx = cpu & QENC_CPU_MMX, sse2 = mmx && ( cpu & QENC_CPU_SSE2 );
        bool fast = sse2 && !( cpu & QENC_CPU_SSE2SLOW ), ssse3 = fast && ( cpu & QENC_CPU_SSSE3 );
        bool avx = ssse3 && ( cpu & QENC_CPU_AVX );
        // A side branch of the chain: the SSE2 steps for 16x16 do not ask for MMX2.
        bool mmx2 = mmx && ( cpu & QENC_CPU_MMX2 );
        std::string f = pellix_check::flag_names( cpu );
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_V] ),
                   sse2 ? MEMBER( qenc_predict_16x16_v_sse2 ) : mmx ? MEMBER( qenc_predict_16x16_v_mmx )
                   : MEMBER( qenc_predict_16x16_v ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_DC] ),
                   sse2 ? MEMBER( qenc_predict_16x16_dc_sse2 ) : mmx2 ? MEMBER( qenc_predict_16x16_dc_mmx2 )
                   : MEMBER( qenc_predict_16x16_dc ) ) << f;
        // Unlike V and DC above, this slot moves to SSE2 only when SSE2 is not flagged slow.
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_DC_TOP] ),
                   fast ? MEMBER( qenc_predict_16x16_dc_top_sse2 ) : mmx2 ? MEMBER( qenc_predict_16x16_dc_top_mmx2 )
                   : MEMBER( qenc_predict_16x16_dc_top ) ) << f;
        /* the MMXEXT plane predictor goes in on MMX alone */
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_P] ),
                   avx ? MEMBER( qenc_predict_16x16_p_avx ) : ssse3 ? MEMBER( qenc_predict_16x16_p_ssse3 )
                   : fast ? MEMBER( qenc_predict_16x16_p_sse2 ) : mmx ? MEMBER( qenc_predict_16x16_p_mmx2 )
                   : MEMBER( qenc_predict_16x16_plane ) ) << f;
        /* SSE2 flagged slow: H keeps MMXEXT even with SSSE3 */
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_H] ),
                   ssse3 ? MEMBER( qenc_predict_16x16_h_ssse3 ) : mmx2 ? MEMBER( qenc_predict_16x16_h_mmx2 )
                   : MEMBER( qenc_predict_16x16_h ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_16x16[QENC_PRED_16x16_DC_128] ), MEMBER( qenc_predict_16x16_dc_128 ) ) << f;
        /* chroma: needs MMXEXT, and SSE2 slowness does not matter */
        bool c2 = mmx && ( cpu & QENC_CPU_MMX2 ) && ( cpu & QENC_CPU_SSE2 );
        // Built on c2 rather than on fast. With all flags but AVX set, including SSE2SLOW, chroma
        // P is the SSSE3 member while 16x16 P stays at the MMXEXT one.
        bool c3 = c2 && ( cpu & QENC_CPU_SSSE3 );
        EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_P] ),
                   c3 ? MEMBER( qenc_predict_8x8c_p_ssse3 ) : c2 ? MEMBER( qenc_predict_8x8c_p_sse2 )
                   : mmx2 ? MEMBER( qenc_predict_8x8c_p_mmx2 ) : MEMBER( qenc_predict_8x8c_plane ) ) << f;
        // There is no SSE2 step for this slot, so adding SSE2 without SSSE3 changes nothing.
        EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_H] ),
                   c3 ? MEMBER( qenc_predict_8x8c_h_ssse3 ) : mmx2 ? MEMBER( qenc_predict_8x8c_h_mmx2 )
                   : MEMBER( qenc_predict_8x8c_h ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_V] ),
                   mmx ? MEMBER( qenc_predict_8x8c_v_mmx ) : MEMBER( qenc_predict_8x8c_v ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_DC] ),
                   mmx2 ? MEMBER( qenc_predict_8x8c_dc_mmx2 ) : MEMBER( qenc_predict_8x8c_dc ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8c[QENC_PRED_CHROMA_DC_LEFT] ), MEMBER( qenc_predict_8x8c_dc_left ) ) << f;
        /* 8x8: MMXEXT, then SSE2, SSSE3 and AVX without regard to slowness */
        bool e1 = cpu & QENC_CPU_MMX2, e2 = e1 && ( cpu & QENC_CPU_SSE2 ), e3 = e2 && ( cpu & QENC_CPU_SSSE3 ), ea = e3 && ( cpu & QENC_CPU_AVX );
        // This chain does not ask for MMX at all: MMX2 alone installs the 8x8 members, while the
        // 16x16 slots remain portable. DDL has no SSSE3 step and goes from SSE2 straight to AVX.
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_DDL] ), ea ? MEMBER( qenc_predict_8x8_ddl_avx )
                   : e2 ? MEMBER( qenc_predict_8x8_ddl_sse2 ) : e1 ? MEMBER( qenc_predict_8x8_ddl_mmx2 )
                   : MEMBER( qenc_predict_8x8_ddl ) ) << f;
        // AVX adds nothing here; HU and HD stop at SSSE3.
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_HU] ), e3 ? MEMBER( qenc_predict_8x8_hu_ssse3 )
                   : e2 ? MEMBER( qenc_predict_8x8_hu_sse2 ) : e1 ? MEMBER( qenc_predict_8x8_hu_mmx2 )
                   : MEMBER( qenc_predict_8x8_hu ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_HD] ), e3 ? MEMBER( qenc_predict_8x8_hd_ssse3 )
                   : e2 ? MEMBER( qenc_predict_8x8_hd_sse2 ) : e1 ? MEMBER( qenc_predict_8x8_hd_mmx2 )
                   : MEMBER( qenc_predict_8x8_hd ) ) << f;
        /* VL has no MMXEXT member */
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_VL] ), ea ? MEMBER( qenc_predict_8x8_vl_avx )
                   : e2 ? MEMBER( qenc_predict_8x8_vl_sse2 ) : MEMBER( qenc_predict_8x8_vl ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_V] ), e1 ? MEMBER( qenc_predict_8x8_v_mmx2 ) : MEMBER( qenc_predict_8x8_v ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_8x8[QENC_PRED_8x8_DC_128] ), MEMBER( qenc_predict_8x8_dc_128 ) ) << f;
        // The filter skips the SSE2 step, so MMX2 with SSE2 still gives the MMXEXT version.
        EXPECT_EQ( MEMBER( t.predict_8x8_filter ), e3 ? MEMBER( qenc_predict_8x8_filter_ssse3 )
                   : e1 ? MEMBER( qenc_predict_8x8_filter_mmx2 ) : MEMBER( qenc_predict_8x8_filter ) ) << f;
        /* 4x4: MMXEXT and SSSE3, SSE2 and its slowness do not matter */
        bool l3 = ( cpu & QENC_CPU_MMX2 ) && ( cpu & QENC_CPU_SSSE3 );
        bool l1 = cpu & QENC_CPU_MMX2;
        // MMX2 with SSSE3 is enough even without SSE2, a combination in which the 8x8 slots stay
        // at their MMXEXT members.
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_DDR] ), l3 ? MEMBER( qenc_predict_4x4_ddr_ssse3 )
                   : l1 ? MEMBER( qenc_predict_4x4_ddr_mmx2 ) : MEMBER( qenc_predict_4x4_ddr ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_HD] ), l3 ? MEMBER( qenc_predict_4x4_hd_ssse3 )
                   : l1 ? MEMBER( qenc_predict_4x4_hd_mmx2 ) : MEMBER( qenc_predict_4x4_hd ) ) << f;
        /* with every flag, DDL is still the MMXEXT member */
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_DDL] ),
                   l1 ? MEMBER( qenc_predict_4x4_ddl_mmx2 ) : MEMBER( qenc_predict_4x4_ddl ) ) << f;
        // These two slots keep the portable routine under every combination.
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_DC_TOP] ), MEMBER( qenc_predict_4x4_dc_top ) ) << f;
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_V] ), MEMBER( qenc_predict_4x4_v ) ) << f;
        /* horizontal-up stays portable with every flag (its MMXEXT member is slower) */
        EXPECT_EQ( MEMBER( t.predict_4x4[QENC_PRED_4x4_HU] ), MEMBER( qenc_predict_4x4_hu ) ) << f;
    }
}
#endif

} // namespace
