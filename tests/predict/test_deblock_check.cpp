/* Every deblocking member this machine can run, against the portable
 * routine; and which member the initialiser installs for each processor. */
#include <gtest/gtest.h>

#include "common/cpu.h"
#include "tests/checkasm/check_deblock.h"
#if QENC_HAVE_SIMD
#include "common/x86/deblock.h"
#endif

namespace {

using table_t = qenc_deblock_functions_t;

TEST( DeblockCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto r = pellix_check::run<table_t>( pellix_check::deblock_init_progressive, pellix_check::deblock_registry(),
                                         pellix_check::flag_sets( pellix_check::host_cpu() ), seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
}

/* Members that are built but not installed are checked all the same. */
TEST( DeblockCheck, UninstalledMembersMatchPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto r = pellix_check::run<table_t>( pellix_check::deblock_init_uninstalled, pellix_check::deblock_registry(),
                                         pellix_check::flag_sets( pellix_check::host_cpu() ), seed,
                                         pellix_check::DEBLOCK_UNINSTALLED );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD && QENC_X86_DEBLOCK_EDGES
    if( pellix_check::host_cpu() & QENC_CPU_SSE2 )
        EXPECT_FALSE( r.tested.empty() );
#endif
}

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
    int8_t tc[4];
    for( int i = 0; i < 4; i++ )
        tc[i] = tc0[i] < 0 ? 0 : tc0[i];
    qenc_deblock_luma_hedge( pix, stride, alpha, beta, tc );
}
void wrong_chroma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_chroma_intra_vedge( pix, stride, alpha + 1, beta );
}

TEST( DeblockCheck, CatchesWrongMembers )
{
    uint32_t seed = pellix_test::test_seed();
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
    ASSERT_EQ( r.tested.size(), 2u );
    bool l = false, c = false;
    for( const std::string &f : r.failures )
    {
        l |= f.rfind( "deblock.luma_hedge at", 0 ) == 0;
        c |= f.rfind( "deblock.chroma_intra_vedge at", 0 ) == 0;
    }
    EXPECT_TRUE( l && c );
}

#define MEMBER( f ) (const void *)( f )

TEST( DeblockInit, NoFlagsGivesPortableAndInterlacedGetsTheMbaffStrength )
{
    table_t t;
    qenc_deblock_init( 0, &t, 0 );
    EXPECT_EQ( MEMBER( t.luma_vedge ), MEMBER( qenc_deblock_luma_vedge ) );
    EXPECT_EQ( MEMBER( t.chroma_intra_hedge ), MEMBER( qenc_deblock_chroma_intra_hedge ) );
    EXPECT_EQ( MEMBER( t.strength ), MEMBER( qenc_deblock_strength ) );
    constexpr uint32_t ALL = QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSSE3 | QENC_CPU_AVX;
    qenc_deblock_init( ALL, &t, 1 );
    EXPECT_EQ( MEMBER( t.strength ), MEMBER( qenc_deblock_strength_mbaff ) );
}

#if QENC_HAVE_SIMD && QENC_X86_DEBLOCK_EDGES
/* Every combination of the flags the initialiser reads. */
TEST( DeblockInit, EveryFlagCombinationFollowsTheLadder )
{
    const uint32_t bits[] = { QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSSE3, QENC_CPU_AVX, QENC_CPU_SLOW_MOD4_STACK };
    for( int m = 0; m < 32; m++ )
        for( int mbaff = 0; mbaff < 2; mbaff++ )
        {
            uint32_t cpu = QENC_CPU_MMX;
            for( int b = 0; b < 5; b++ )
                if( m & ( 1 << b ) )
                    cpu |= bits[b];
            table_t t;
            qenc_deblock_init( cpu, &t, mbaff );
            bool vec = ( cpu & QENC_CPU_MMX2 ) && !( cpu & QENC_CPU_SLOW_MOD4_STACK );
            const void *lv = vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_luma_vedge_avx )
                           : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_luma_vedge_sse2 )
                           : MEMBER( qenc_deblock_luma_vedge );
            const void *ci = vec && ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_chroma_intra_hedge_avx )
                           : vec && ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_chroma_intra_hedge_sse2 )
                           : MEMBER( qenc_deblock_chroma_intra_hedge );
            EXPECT_EQ( MEMBER( t.luma_vedge ), lv ) << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.chroma_intra_hedge ), ci ) << pellix_check::flag_names( cpu );
            /* the strong luma filters stay portable: the vector ones are slower */
            EXPECT_EQ( MEMBER( t.luma_intra_vedge ), MEMBER( qenc_deblock_luma_intra_vedge ) ) << pellix_check::flag_names( cpu );
            EXPECT_EQ( MEMBER( t.luma_intra_hedge ), MEMBER( qenc_deblock_luma_intra_hedge ) ) << pellix_check::flag_names( cpu );
            const void *st = mbaff ? MEMBER( qenc_deblock_strength_mbaff )
#if QENC_X86_DEBLOCK_STRENGTH
                           : !( cpu & QENC_CPU_MMX2 ) ? MEMBER( qenc_deblock_strength )
                           : ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_deblock_strength_avx )
                           : ( cpu & QENC_CPU_SSSE3 ) ? MEMBER( qenc_deblock_strength_ssse3 )
                           : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_deblock_strength_sse2 )
#endif
                           : MEMBER( qenc_deblock_strength );
            /* the strength members do not care for the stack */
            EXPECT_EQ( MEMBER( t.strength ), st ) << pellix_check::flag_names( cpu ) << " mbaff " << mbaff;
        }
    /* without MMXEXT the SSE2 and AVX flags install nothing */
    table_t t;
    qenc_deblock_init( QENC_CPU_MMX | QENC_CPU_SSE2 | QENC_CPU_AVX, &t, 0 );
    EXPECT_EQ( MEMBER( t.luma_hedge ), MEMBER( qenc_deblock_luma_hedge ) );
}
#endif

} // namespace
