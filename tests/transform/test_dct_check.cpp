/* Every transform member this machine can run, against the portable routine;
 * and which member the initialiser installs for each processor. */
#include <gtest/gtest.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "tests/checkasm/check_dct.h"
#if QENC_HAVE_SIMD
#include "common/x86/dct.h"
#endif

namespace {

using table_t = qenc_dct_functions_t;

// Runs the initialiser over the flag sets derived from the host processor, so a member above the
// host's level is not exercised here. The same seed goes to the run and to the report.
TEST( DctCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto r = pellix_check::run<table_t>( qenc_dct_init, pellix_check::dct_registry(),
                                         pellix_check::flag_sets( pellix_check::host_cpu() ), seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
    /* every one of the 15 slots has an MMX member */
    EXPECT_EQ( pellix_check::count_at( r, "mmx" ), 15 );
#endif
}

// Feeds the portable table through the checkers on its own, so a failure here points at a checker
// and not at a member. The size comparison makes a registry entry that was silently skipped count
// as an error.
TEST( DctCheck, CheckersAgreeWithThemselves )
{
    uint32_t seed = pellix_test::test_seed();
    table_t t;
    qenc_dct_init( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::dct_registry(), seed );
    pellix_check::expect_clean( r, seed );
    EXPECT_EQ( r.tested.size(), pellix_check::dct_registry().size() );
}

/* A wrong rounding of the inverse transform and a lost row of the forward one. */
void wrong_add4x4_idct( pixel *fdec, dctcoef dct[16] )
{
    // The portable table is rebuilt on each call because a slot holds a plain function pointer,
    // which leaves no room for carrying a table along.
    table_t t;
    qenc_dct_init( 0, &t );
    // The DC reaches each output pixel with weight one, so taking 32 from it cancels the 32 added
    // before the shift by 6. A sum of 40 then gives 40 >> 6 = 0 where the right answer is 72 >> 6
    // = 1. The caller's block is altered before the transform runs.
    dct[0] = (dctcoef)( dct[0] - 32 ); /* truncates instead of rounding */
    t.add4x4_idct( fdec, dct );
}

void wrong_sub8x8_dct8( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    table_t t;
    qenc_dct_init( 0, &t );
    t.sub8x8_dct8( dct, fenc, fdec );
    // Only the last of the 64 coefficients is cleared after a correct transform, so catching it
    // takes a comparison that reaches the end of the block and an input whose last coefficient is
    // not zero.
    dct[63] = 0;
}

// Tests the harness itself: two known errors are planted, and the run must report both of them and
// nothing else.
TEST( DctCheck, CatchesWrongMembers )
{
    uint32_t seed = pellix_test::test_seed();
    auto init = []( uint32_t cpu, table_t *t ) {
        qenc_dct_init( cpu, t );
        // With no flags the table stays portable and gives a correct baseline; the planted members
        // appear only in the second set.
        if( cpu )
        {
            t->add4x4_idct = wrong_add4x4_idct;
            t->sub8x8_dct8 = wrong_sub8x8_dct8;
        }
    };
    // The sets are written out by hand instead of taken from the host, so the expected counts do
    // not vary with the machine.
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx", QENC_CPU_MMX } };
    auto r = pellix_check::run<table_t>( init, pellix_check::dct_registry(), sets, seed );
    /* the two wrong members, and at MMX every other transform: all 15 slots */
#if QENC_HAVE_SIMD
    ASSERT_EQ( r.tested.size(), 15u );
#else
    // Without SIMD the initialiser has nothing else to install, so the two planted members are the
    // only ones that differ from the portable table, and only those are tested.
    ASSERT_EQ( r.tested.size(), 2u );
#endif
    bool a = false, s = false;
    for( const std::string &f : r.failures )
    {
        // A backward search from position 0 can match only at the start, so this is a prefix test.
        // The trailing " at" closes the slot name, which keeps a slot with a longer name of the
        // same beginning from matching.
        bool fa = f.rfind( "dct.add4x4_idct at", 0 ) == 0, fs = f.rfind( "dct.sub8x8_dct8 at", 0 ) == 0;
        a |= fa;
        s |= fs;
        EXPECT_TRUE( fa || fs ) << f;
    }
    // Both must have been seen. This also covers an empty failure list, for which the loop above
    // checks nothing.
    EXPECT_TRUE( a && s );
}

// These two flags describe processor traits and bring no instruction set, so by themselves they
// must select no accelerated member.
TEST( DctInit, NoFlagsGivesPortableEverywhere )
{
    table_t p, t;
    qenc_dct_init( 0, &p );
    // A slot the second call left unwritten would then compare as null instead of as leftover
    // stack bytes.
    memset( &t, 0, sizeof(t) );
    qenc_dct_init( QENC_CPU_SLOWATOM | QENC_CPU_SLOWCTZ, &t );
    EXPECT_EQ( memcmp( &p, &t, sizeof(t) ), 0 );
}

#if QENC_HAVE_SIMD
using install_t = pellix_test::install_row_t<table_t>;
using namespace pellix_test::cpu_level;

TEST( DctInit, InstallsTheExpectedMembers )
{
    // A level includes those below it: the SSE2 rows expect the MMX sub4x4_dct, which is installed
    // only when the MMX flag is set. Where a level has no member of its own, the slot keeps the
    // one from the level beneath, as add8x8_idct does at SSSE3.
    const install_t installs[] =
    {
        { SSE2, SLOT( sub8x8_dct ), MEMBER( qenc_sub8x8_dct_sse2 ) },
        { SSE2, SLOT( sub8x8_dct_dc ), MEMBER( qenc_sub8x8_dct_dc_sse2 ) },
        { SSE2, SLOT( add16x16_idct_dc ), MEMBER( qenc_add16x16_idct_dc_sse2 ) },
        { SSE2, SLOT( add8x8_idct8 ), MEMBER( qenc_add8x8_idct8_sse2 ) },
        { SSSE3, SLOT( sub4x4_dct ), MEMBER( qenc_sub4x4_dct_ssse3 ) },
        { SSSE3, SLOT( sub8x8_dct8 ), MEMBER( qenc_sub8x8_dct8_ssse3 ) },
        { SSSE3, SLOT( add8x8_idct_dc ), MEMBER( qenc_add8x8_idct_dc_ssse3 ) },
        { SSSE3, SLOT( add8x8_idct ), MEMBER( qenc_add8x8_idct_sse2 ) },
        /* Atom: the SSSE3 transforms are skipped */
        { SSSE3 | QENC_CPU_SLOWATOM, SLOT( sub8x8_dct8 ), MEMBER( qenc_sub8x8_dct8_sse2 ) },
        { SSSE3 | QENC_CPU_SLOWATOM, SLOT( add16x16_idct_dc ), MEMBER( qenc_add16x16_idct_dc_sse2 ) },
        { SSE4, SLOT( add4x4_idct ), MEMBER( qenc_add4x4_idct_sse4 ) },
        { SSE4, SLOT( sub16x16_dct ), MEMBER( qenc_sub16x16_dct_ssse3 ) },
        { AVX, SLOT( add4x4_idct ), MEMBER( qenc_add4x4_idct_avx ) },
        { AVX, SLOT( sub8x8_dct8 ), MEMBER( qenc_sub8x8_dct8_avx ) },
        { AVX, SLOT( add16x16_idct8 ), MEMBER( qenc_add16x16_idct8_avx ) },
        { AVX, SLOT( add16x16_idct_dc ), MEMBER( qenc_add16x16_idct_dc_avx ) },
        /* MMX below SSE2, and kept for the 4x4 forward transform on Atom */
        { MMX2, SLOT( add8x8_idct ), MEMBER( qenc_add8x8_idct_mmx ) },
        { MMX2, SLOT( sub16x16_dct8 ), MEMBER( qenc_sub16x16_dct8_mmx ) },
        { SSE2, SLOT( sub4x4_dct ), MEMBER( qenc_sub4x4_dct_mmx ) },
        { SSE2, SLOT( add8x8_idct_dc ), MEMBER( qenc_add8x8_idct_dc_mmx ) },
        { SSSE3 | QENC_CPU_SLOWATOM, SLOT( sub4x4_dct ), MEMBER( qenc_sub4x4_dct_mmx ) },
        { SSE2, SLOT( add4x4_idct ), MEMBER( qenc_add4x4_idct_mmx ) },
        /* AVX has no 4x4 forward or 8x8 DC members */
        { AVX, SLOT( sub4x4_dct ), MEMBER( qenc_sub4x4_dct_ssse3 ) },
        { AVX, SLOT( add8x8_idct_dc ), MEMBER( qenc_add8x8_idct_dc_ssse3 ) },
        { AVX, SLOT( sub8x8_dct_dc ), MEMBER( qenc_sub8x8_dct_dc_sse2 ) },
    };
    pellix_test::expect_installs( installs, []( const install_t &row, table_t *t ) { qenc_dct_init( row.cpu, t ); } );
}

/* Over every combination of the flags the initialiser reads, sub8x8_dct8
 * follows the ladder: AVX, else SSSE3 unless Atom, else SSE2, else portable. */
TEST( DctInit, EveryFlagCombinationFollowsTheLadder )
{
    // Six independent flags give 64 combinations, among them ones no real processor reports, such
    // as AVX without SSE2. That is acceptable because the installed pointers are compared and
    // never called.
    const uint32_t bits[] = { QENC_CPU_MMX, QENC_CPU_SSE2, QENC_CPU_SSSE3, QENC_CPU_SSE4, QENC_CPU_AVX, QENC_CPU_SLOWATOM };
    table_t p;
    qenc_dct_init( 0, &p );
    for( uint32_t cpu : pellix_test::flag_combinations( 0, bits ) )
    {
        table_t t;
        qenc_dct_init( cpu, &t );
        // Atom rules out only the SSSE3 rung. SSE2, SSSE3 and SLOWATOM together give the SSE2
        // sub8x8_dct8, but adding AVX gives the AVX one, since AVX is tested first.
        bool ssse3 = ( cpu & QENC_CPU_SSSE3 ) && !( cpu & QENC_CPU_SLOWATOM );
        const void *e = ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_sub8x8_dct8_avx )
                      : ssse3 ? MEMBER( qenc_sub8x8_dct8_ssse3 )
                      : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_sub8x8_dct8_sse2 )
                      : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_sub8x8_dct8_mmx ) : MEMBER( p.sub8x8_dct8 );
        EXPECT_EQ( MEMBER( t.sub8x8_dct8 ), e ) << pellix_check::flag_names( cpu );
        // There is no SSE2 or SSSE3 rung for this slot: SSE2 with MMX still gives the MMX member,
        // and SSE2 alone the portable one.
        const void *a = ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_add4x4_idct_avx )
                      : ( cpu & QENC_CPU_SSE4 ) ? MEMBER( qenc_add4x4_idct_sse4 )
                      : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_add4x4_idct_mmx ) : MEMBER( p.add4x4_idct );
        EXPECT_EQ( MEMBER( t.add4x4_idct ), a ) << pellix_check::flag_names( cpu );
        // AVX does not appear here, so AVX with MMX but no SSSE3 stays at the MMX member.
        const void *f4 = ssse3 ? MEMBER( qenc_sub4x4_dct_ssse3 )
                       : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_sub4x4_dct_mmx ) : MEMBER( p.sub4x4_dct );
        EXPECT_EQ( MEMBER( t.sub4x4_dct ), f4 ) << pellix_check::flag_names( cpu );
        const void *dc8 = ssse3 ? MEMBER( qenc_add8x8_idct_dc_ssse3 )
                        : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_add8x8_idct_dc_mmx ) : MEMBER( p.add8x8_idct_dc );
        EXPECT_EQ( MEMBER( t.add8x8_idct_dc ), dc8 ) << pellix_check::flag_names( cpu );
        // The two DC transforms have a single accelerated form, so the higher flags must leave
        // them alone.
        EXPECT_EQ( MEMBER( t.dct4x4dc ), ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_dct4x4dc_mmx ) : MEMBER( p.dct4x4dc ) );
        EXPECT_EQ( MEMBER( t.idct4x4dc ), ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_idct4x4dc_mmx ) : MEMBER( p.idct4x4dc ) );
    }
}
#endif

} // namespace

namespace {

using ztable_t = qenc_zigzag_functions_t;

TEST( ZigzagCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    // Frame and field scans live in separate tables, so the same registry is run once for each.
    for( auto init : { pellix_check::zigzag_init_frame, pellix_check::zigzag_init_field } )
    {
        auto r = pellix_check::run<ztable_t>( init, pellix_check::zigzag_registry(),
                                              pellix_check::flag_sets( pellix_check::host_cpu() ), seed );
        pellix_check::expect_clean( r, seed );
        for( const std::string &t : r.tested )
            printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
        /* frame: the 4x4 scan and the interleave at MMX, the 8x8 scan at
         * MMXEXT; field: the interleave at MMX, both scans at MMXEXT */
        bool frame = init == pellix_check::zigzag_init_frame;
        // The count covers members that first appear at the named set. Either way three slots are
        // accelerated by the second set: 2 + 1 for frame, 1 + 2 for field.
        EXPECT_EQ( pellix_check::count_at( r, "mmx" ), frame ? 2 : 1 );
        EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse" ), frame ? 1 : 2 );
#endif
    }
}

TEST( ZigzagCheck, CheckersAgreeWithThemselves )
{
    uint32_t seed = pellix_test::test_seed();
    ztable_t t;
    pellix_check::zigzag_init_field( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::zigzag_registry(), seed );
    pellix_check::expect_clean( r, seed );
    EXPECT_EQ( r.tested.size(), pellix_check::zigzag_registry().size() );
}

/* Takes the frame order for the field table; forgets the DC of the AC form. */
void wrong_scan_4x4( dctcoef *level, const dctcoef *dct )
{
    // The same 16 coefficients are copied, only in another order, so a check of their sum or
    // number would miss it; positions have to be compared.
    for( int k = 0; k < 16; k++ )
        level[k] = dct[qenc_zigzag_scan4[0][k]];
}

TEST( ZigzagCheck, CatchesAWrongMember )
{
    uint32_t seed = pellix_test::test_seed();
    auto init = []( uint32_t cpu, ztable_t *t ) {
        // The field initialiser is the base because the planted scan uses the frame order and
        // would be correct in a frame table.
        pellix_check::zigzag_init_field( cpu, t );
        if( cpu )
            t->scan_4x4 = wrong_scan_4x4;
    };
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx", QENC_CPU_MMX } };
    auto r = pellix_check::run<ztable_t>( init, pellix_check::zigzag_registry(), sets, seed );
    /* the wrong scan, and at MMX the CAVLC interleave */
#if QENC_HAVE_SIMD
    ASSERT_EQ( r.tested.size(), 2u );
#else
    ASSERT_EQ( r.tested.size(), 1u );
#endif
    // Needed because the loop below passes without checking anything when the list is empty.
    EXPECT_FALSE( r.failures.empty() );
    for( const std::string &f : r.failures )
        EXPECT_EQ( f.rfind( "zigzag.scan_4x4 at", 0 ), 0u ) << f;
}

#if QENC_HAVE_SIMD
/* Every combination of the flags the scan initialiser reads. */
TEST( ZigzagInit, EveryFlagCombinationFollowsTheLadder )
{
    // MMX and MMX2 are joined into one entry and so are set or cleared together. That is why the
    // single mmx flag below can stand for members of both kinds.
    const uint32_t bits[] = { QENC_CPU_MMX | QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSE2FAST, QENC_CPU_FASTSHUFFLE,
                              QENC_CPU_SSSE3, QENC_CPU_AVX };
    ztable_t p0, p1;
    // One call fills both tables, frame first and field second.
    qenc_zigzag_init( 0, &p0, &p1 );
    for( uint32_t cpu : pellix_test::flag_combinations( 0, bits ) )
    {
        ztable_t fr, fi;
        qenc_zigzag_init( cpu, &fr, &fi );
        std::string f = pellix_check::flag_names( cpu );
        bool ssse3 = cpu & QENC_CPU_SSSE3, avx = cpu & QENC_CPU_AVX, fs = cpu & QENC_CPU_FASTSHUFFLE;
        bool mmx = cpu & QENC_CPU_MMX, sse2fast = ( cpu & QENC_CPU_SSE2 ) && ( cpu & QENC_CPU_SSE2FAST );
        // Both upper rungs also need FASTSHUFFLE. SSSE3 and MMX without it give the MMX scan.
        EXPECT_EQ( MEMBER( fr.scan_4x4 ), avx && fs ? MEMBER( qenc_zigzag_scan_4x4_frame_avx )
                                          : ssse3 && fs ? MEMBER( qenc_zigzag_scan_4x4_frame_ssse3 )
                                          : mmx ? MEMBER( qenc_zigzag_scan_4x4_frame_mmx ) : MEMBER( p0.scan_4x4 ) ) << f;
        // Here SSSE3 suffices without FASTSHUFFLE, and AVX has no rung. Plain SSE2 is not enough
        // either: without SSE2FAST the slot falls to the MMX2 scan.
        EXPECT_EQ( MEMBER( fr.scan_8x8 ), ssse3 ? MEMBER( qenc_zigzag_scan_8x8_frame_ssse3 )
                                          : sse2fast ? MEMBER( qenc_zigzag_scan_8x8_frame_sse2 )
                                          : mmx ? MEMBER( qenc_zigzag_scan_8x8_frame_mmx2 ) : MEMBER( p0.scan_8x8 ) ) << f;
        EXPECT_EQ( MEMBER( fi.scan_4x4 ), mmx ? MEMBER( qenc_zigzag_scan_4x4_field_mmx2 ) : MEMBER( p1.scan_4x4 ) ) << f;
        // No rung lies below SSSE3, so MMX and SSE2 leave this slot portable.
        EXPECT_EQ( MEMBER( fi.subtract_4x4 ), avx ? MEMBER( qenc_zigzag_sub_4x4_field_avx )
                                            : ssse3 ? MEMBER( qenc_zigzag_sub_4x4_field_ssse3 ) : MEMBER( p1.subtract_4x4 ) ) << f;
        /* AVX keeps the SSSE3 AC form */
        EXPECT_EQ( MEMBER( fr.subtract_4x4ac ), ssse3 ? MEMBER( qenc_zigzag_sub_4x4ac_frame_ssse3 ) : MEMBER( p0.subtract_4x4ac ) ) << f;
        // Computed once because frame and field must receive the same interleave. AVX needs no
        // FASTSHUFFLE, but SSE2 does: SSE2 with MMX alone yields the MMX member.
        const void *il = avx ? MEMBER( qenc_zigzag_interleave_8x8_cavlc_avx )
                       : ( cpu & QENC_CPU_SSE2 ) && fs ? MEMBER( qenc_zigzag_interleave_8x8_cavlc_sse2 )
                       : mmx ? MEMBER( qenc_zigzag_interleave_8x8_cavlc_mmx ) : MEMBER( p0.interleave_8x8_cavlc );
        EXPECT_EQ( MEMBER( fr.interleave_8x8_cavlc ), il ) << f;
        EXPECT_EQ( MEMBER( fi.interleave_8x8_cavlc ), il ) << f;
        // The 8x8 subtract stays portable in both tables under every combination, so an
        // accelerated member added later must change these expectations.
        EXPECT_EQ( MEMBER( fr.subtract_8x8 ), MEMBER( p0.subtract_8x8 ) ) << f;
        EXPECT_EQ( MEMBER( fi.scan_8x8 ), mmx ? MEMBER( qenc_zigzag_scan_8x8_field_mmx2 ) : MEMBER( p1.scan_8x8 ) ) << f;
        EXPECT_EQ( MEMBER( fi.subtract_8x8 ), MEMBER( p1.subtract_8x8 ) ) << f;
    }
}
#endif

} // namespace
