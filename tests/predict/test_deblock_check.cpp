/* Every deblocking member this machine can run, against the portable
 * routine; and which member the initialiser installs for each processor. */
#include <gtest/gtest.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "tests/checkasm/check_deblock.h"
#if QENC_HAVE_SIMD
#include "common/x86/deblock.h"
#endif

namespace {

using table_t = qenc_deblock_functions_t;

TEST( DeblockCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    // The sets are derived from the processor the test runs on, so newer members are skipped on a
    // machine that lacks their instructions. The printed list shows what was really checked.
    auto r = pellix_check::run<table_t>( pellix_check::deblock_init_progressive, pellix_check::deblock_registry(),
                                         pellix_check::flag_sets( pellix_check::host_cpu() ), seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
    /* all nine slots at MMXEXT */
    EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse" ), 9 );
#endif
}

// Runs the checkers with the portable table on both sides. A failure here points at a checker and
// not at a routine, and the size comparison makes sure no registered checker was passed over.
TEST( DeblockCheck, CheckersAgreeWithThemselves )
{
    uint32_t seed = pellix_test::test_seed();
    table_t t;
    qenc_deblock_init( 0, &t, 0 );
    auto r = pellix_check::self_check( t, pellix_check::deblock_registry(), seed );
    pellix_check::expect_clean( r, seed );
    EXPECT_EQ( r.tested.size(), pellix_check::deblock_registry().size() );
}

/* Filters a segment that tc0 -1 leaves alone, and uses "<=" for alpha. */
void wrong_luma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    // A copy is changed, so the caller's strengths stay intact. A tC0 of -1 becomes 0, which makes
    // the filter run on a segment it should skip and move p0 and q0 by up to 2 where both sides
    // are flat.
    int8_t tc[4];
    for( int i = 0; i < 4; i++ )
        tc[i] = tc0[i] < 0 ? 0 : tc0[i];
    qenc_deblock_luma_hedge( pix, stride, alpha, beta, tc );
}
void wrong_chroma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    // The filter tests |p0 - q0| < alpha, so alpha + 1 differs from the right result only for a
    // step of exactly alpha. The checker must produce such a step to notice it.
    qenc_deblock_chroma_intra_vedge( pix, stride, alpha + 1, beta );
}

// Plants two faulty routines and expects the checkers to report both of them and nothing else.
TEST( DeblockCheck, CatchesWrongMembers )
{
    uint32_t seed = pellix_test::test_seed();
    // The table for no flags stays correct because it is the portable side of the comparison; only
    // tables for a processor with flags get the faulty routines.
    auto init = []( uint32_t cpu, table_t *t ) {
        qenc_deblock_init( cpu, t, 0 );
        if( cpu )
        {
            t->luma_hedge = wrong_luma_hedge;
            t->chroma_intra_vedge = wrong_chroma_intra_vedge;
        }
    };
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx2", QENC_CPU_MMX | QENC_CPU_MMX2 } };
    auto r = pellix_check::run<table_t>( init, pellix_check::deblock_registry(), sets, seed );
    /* the two wrong members, and at MMXEXT the other seven slots */
#if QENC_HAVE_SIMD
    ASSERT_EQ( r.tested.size(), 9u );
#else
    // Without vector code the other slots still hold the portable routines, so only the two
    // replaced ones are left to test.
    ASSERT_EQ( r.tested.size(), 2u );
#endif
    bool l = false, c = false;
    for( const std::string &f : r.failures )
    {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        bool fl = f.rfind( "deblock.luma_hedge at", 0 ) == 0, fc = f.rfind( "deblock.chroma_intra_vedge at", 0 ) == 0;
        l |= fl;
        c |= fc;
        EXPECT_TRUE( fl || fc ) << f;
    }
    // Both faults have to be found; one failure repeated many times is not enough.
    EXPECT_TRUE( l && c );
}

TEST( DeblockInit, NoFlagsGivesPortableAndInterlacedGetsTheMbaffStrength )
{
    table_t t;
    qenc_deblock_init( 0, &t, 0 );
    EXPECT_EQ( MEMBER( t.luma_vedge ), MEMBER( qenc_deblock_luma_vedge ) );
    EXPECT_EQ( MEMBER( t.chroma_intra_hedge ), MEMBER( qenc_deblock_chroma_intra_hedge ) );
    EXPECT_EQ( MEMBER( t.strength ), MEMBER( qenc_deblock_strength ) );
    // Even with all these flags the interlaced table gets the portable interlaced routine, as
    // there is no vector form to choose.
    constexpr uint32_t ALL = QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSSE3 | QENC_CPU_AVX;
    qenc_deblock_init( ALL, &t, 1 );
    EXPECT_EQ( MEMBER( t.strength ), MEMBER( qenc_deblock_strength_mbaff ) );
}

#if QENC_HAVE_SIMD
/* Every combination of the flags the initialiser reads. */
TEST( DeblockInit, EveryFlagCombinationFollowsTheLadder )
{
    // Five flags give 32 combinations, including ones no processor reports, such as AVX without
    // SSE2. They pin down the order in which the flags are tested.
    const uint32_t bits[] = { QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSSE3, QENC_CPU_AVX, QENC_CPU_SLOW_MOD4_STACK };
    for( uint32_t cpu : pellix_test::flag_combinations( QENC_CPU_MMX, bits ) )
        for( int mbaff = 0; mbaff < 2; mbaff++ )
        {
            table_t t;
            qenc_deblock_init( cpu, &t, mbaff );
            bool mmx2 = cpu & QENC_CPU_MMX2;
            // The edge filters beyond MMXEXT need both the MMXEXT flag and a stack that is not
            // marked slow.
            bool vec = mmx2 && !( cpu & QENC_CPU_SLOW_MOD4_STACK );
            // AVX is asked first, then SSE2, then MMXEXT. With MMX2, SSE2 and the slow-stack flag
            // the answer is the MMXEXT filter.
            const void *lv = vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_luma_vedge_avx )
                           : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_luma_vedge_sse2 )
                           : mmx2 ? MEMBER( qenc_deblock_luma_vedge_mmx2 ) : MEMBER( qenc_deblock_luma_vedge );
            const void *ci = vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_chroma_intra_hedge_avx )
                           : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_chroma_intra_hedge_sse2 )
                           : mmx2 ? MEMBER( qenc_deblock_chroma_intra_hedge_mmx2 ) : MEMBER( qenc_deblock_chroma_intra_hedge );
            EXPECT_EQ( MEMBER( t.luma_vedge ), lv ) << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.chroma_intra_hedge ), ci ) << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.luma_intra_vedge ), vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_luma_intra_vedge_avx )
                       : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_luma_intra_vedge_sse2 )
                       : mmx2 ? MEMBER( qenc_deblock_luma_intra_vedge_mmx2 ) : MEMBER( qenc_deblock_luma_intra_vedge ) )
                << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.luma_intra_hedge ), vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_luma_intra_hedge_avx )
                       : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_luma_intra_hedge_sse2 )
                       : mmx2 ? MEMBER( qenc_deblock_luma_intra_hedge_mmx2 ) : MEMBER( qenc_deblock_luma_intra_hedge ) )
                << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.chroma_hedge ), vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_chroma_hedge_avx )
                       : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_chroma_hedge_sse2 )
                       : mmx2 ? MEMBER( qenc_deblock_chroma_hedge_mmx2 ) : MEMBER( qenc_deblock_chroma_hedge ) )
                << pellix_check::flag_names( cpu );
            // The choice depends on the MMXEXT flag and not on vec: MMX2, SSE2 and the slow-stack
            // flag together give the SSE2 strength routine beside MMXEXT edge filters.
            const void *st = mbaff ? MEMBER( qenc_deblock_strength_mbaff )
                           : !( cpu & QENC_CPU_MMX2 ) ? MEMBER( qenc_deblock_strength )
                           : ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_strength_avx )
                           : ( cpu & QENC_CPU_SSSE3 ) ? MEMBER( qenc_deblock_strength_ssse3 )
                           : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_strength_sse2 )
                           : MEMBER( qenc_deblock_strength_mmx2 );
            /* the strength members do not care for the stack */
            EXPECT_EQ( MEMBER( t.strength ), st ) << pellix_check::flag_names( cpu ) << " mbaff " << mbaff;
        }
    /* without MMXEXT the SSE2 and AVX flags install nothing */
    table_t t;
    // MMXEXT is the gate for everything above it, so leaving out that one flag must bring back the
    // portable filter.
    qenc_deblock_init( QENC_CPU_MMX | QENC_CPU_SSE2 | QENC_CPU_AVX, &t, 0 );
    EXPECT_EQ( MEMBER( t.luma_hedge ), MEMBER( qenc_deblock_luma_hedge ) );
}
#endif

} // namespace
