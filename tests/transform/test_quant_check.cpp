/* Every quantisation member this machine can run, against the portable
 * routine, for flat and custom matrices; and which member the initialiser
 * installs for each processor, without running any. */
#include <gtest/gtest.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "tests/checkasm/check_quant.h"
#if QENC_HAVE_SIMD
#include "common/x86/quant.h"
#endif

namespace {

using table_t = qenc_quant_functions_t;

TEST( QuantCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    // The flag sets are derived from the host's own flags because this test executes the members,
    // unlike the installation tests further down.
    auto sets = pellix_check::flag_sets( pellix_check::host_cpu() );
    for( bool flat : { true, false } )
    {
        // The initialiser and the registry have to agree on the matrix kind. Some dequantisers are
        // installed for flat matrices alone, and feeding them tables built from custom weights
        // would make them differ from the portable routine without being wrong.
        auto r = pellix_check::run<table_t>( flat ? pellix_check::quant_init_flat : pellix_check::quant_init_custom,
                                             pellix_check::quant_registry( flat ), sets, seed );
        pellix_check::expect_clean( r, seed );
        for( const std::string &t : r.tested )
            printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
        /* MMX: the two quantisers, three dequantisers and noise reduction;
         * MMXEXT: the two DC quantisers, three decimations, six
         * last-coefficient and four level/run slots (chroma DC level/run
         * stays portable) */
        EXPECT_EQ( pellix_check::count_at( r, "mmx" ), 6 );
        // The six MMX slots are not counted again here: 2 + 3 + 6 + 4 makes 15. A new member at
        // one of these levels changes the totals, so the counts must be updated with the
        // initialiser; they also catch a member that silently stopped being tested.
        EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse" ), 15 );
        /* and the variants for slow bit scans (decimate_score15/16) and for
         * LZCNT (the chroma DC last-coefficient scan at MMXEXT) */
        EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse+slowctz" ), 2 );
        // This flag is queried first since a processor can run the other levels without having
        // LZCNT. The counts above are expected with no such test, so a SIMD build needs a host
        // with MMXEXT.
        if( pellix_check::host_cpu() & QENC_CPU_LZCNT )
        {
            EXPECT_EQ( pellix_check::count_at( r, "mmx+mmx2+sse+lzcnt" ), 1 );
        }
#endif
    }
}

// Only the portable table is involved, so a failure here points at a checker and not at a SIMD
// member. Comparing the number of tested entries with the registry size makes sure that no checker
// was skipped.
TEST( QuantCheck, CheckersAgreeWithThemselves )
{
    uint32_t seed = pellix_test::test_seed();
    table_t t;
    qenc_quant_init_cqm( 0, 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::quant_registry(), seed );
    pellix_check::expect_clean( r, seed );
    EXPECT_EQ( r.tested.size(), pellix_check::quant_registry().size() );
}

// Differs from a correct quantiser only where the bias lifts a value over the threshold. With a
// multiplier of 13107 and a bias of 2, a coefficient of 4 should give 1, but 4 * 13107 = 52428
// gives 0 here. The checker therefore needs inputs close to the rounding point to notice.
int wrong_quant_4x4( dctcoef *dct, const uint16_t *mf, const uint16_t *bias )
{
    /* drops the bias */
    int nz = 0;
    for( int i = 0; i < 16; i++ )
    {
        int x = dct[i];
        // The product is formed unsigned because 32768 * 65535 exceeds a signed 32-bit integer.
        int q = (int)( ( (uint32_t)abs( x ) * mf[i] ) >> 16 );
        dct[i] = (dctcoef)( x > 0 ? q : -q );
        nz |= dct[i];
        (void)bias;
    }
    return nz != 0;
}

// Correct unless element 15 is non-zero. A block with its single level there is reported as empty,
// -1, and one with further levels reports the next lower index.
int wrong_coeff_last16( const dctcoef *dct )
{
    for( int i = 14; i >= 0; i-- ) /* never looks at element 15 */
        if( dct[i] )
            return i;
    return -1;
}

// Agrees with a correct routine on empty blocks, on magnitudes above 1 and on levels packed
// together from the start. A single level at index 5 shows the difference: it scores 3 here,
// though a run of five zeros is worth 1.
int wrong_decimate16( const dctcoef *dct )
{
    /* scores every level as if it had no run */
    int s = 0;
    for( int i = 0; i < 16; i++ )
    {
        if( abs( dct[i] ) > 1 )
            return 9;
        s += dct[i] ? 3 : 0;
    }
    return s;
}

// Plants three faulty members in an otherwise normal table and requires the checkers to report
// those three and nothing else. This guards against checkers that are too weak as well as against
// ones that raise false alarms.
TEST( QuantCheck, CatchesWrongMembers )
{
    uint32_t seed = pellix_test::test_seed();
    auto init = []( uint32_t cpu, table_t *t ) {
        qenc_quant_init_cqm( 0, cpu, t );
        // With no flags the table stays correct, which leaves the portable set usable as the
        // reference. The faulty members appear only once a flag is set.
        if( cpu )
        {
            t->quant_4x4 = wrong_quant_4x4;
            // Just the 4x4 entry is replaced. The luma DC entry was filled by the initialiser
            // beforehand and keeps its correct routine, so it adds no further failure.
            t->coeff_last[QENC_CAT_LUMA_4x4] = wrong_coeff_last16;
            t->decimate_score16 = wrong_decimate16;
        }
    };
    // One level above the portable set is enough to trigger the replacements, and MMX keeps the
    // number of genuine SIMD members in the run small.
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx", QENC_CPU_MMX } };
    /* flat matrices, so the dequantisers get the multipliers of flat lists */
    auto r = pellix_check::run<table_t>( init, pellix_check::quant_registry( true ), sets, seed );
    /* the three wrong members, and at MMX the quantiser of 8x8 blocks, the
     * three dequantisers and the noise reduction */
#if QENC_HAVE_SIMD
    ASSERT_EQ( r.tested.size(), 8u );
#else
    // Without SIMD the initialiser has nothing else to install, so the three planted members are
    // the only ones that differ from the portable table.
    ASSERT_EQ( r.tested.size(), 3u );
#endif
    bool q = false, l = false, d = false;
    for( const std::string &f : r.failures )
    {
        // rfind with position 0 tests for a prefix. The trailing " at" matters: without it, a
        // failure of quant_4x4_dc would also match and be taken for the planted one.
        bool fq = f.rfind( "quant.quant_4x4 at", 0 ) == 0;
        bool fl = f.rfind( "quant.coeff_last[luma_4x4]", 0 ) == 0;
        bool fd = f.rfind( "quant.decimate_score16", 0 ) == 0;
        q |= fq;
        l |= fl;
        d |= fd;
        // A failure that matches none of the three prefixes means a correct member was blamed, and
        // its text is printed.
        EXPECT_TRUE( fq || fl || fd ) << f;
    }
    // The flags were gathered over the whole list, so a planted member may be reported several
    // times, but each must be reported at least once.
    EXPECT_TRUE( q && l && d );
}

/* The variant of a row is the matrix choice (i_cqm) the table is built for. */
using install_t = pellix_test::install_row_t<table_t>;
using namespace pellix_test::cpu_level;

// Gives the expected pointers for slots that have no SIMD member at some level. The matrix choice
// 0 is no restriction, as NoFlagsGivesPortableEverywhere expects the same table for choice 2.
table_t portable()
{
    table_t t;
    qenc_quant_init_cqm( 0, 0, &t );
    return t;
}

#if QENC_HAVE_SIMD
// Each row reads: processor flags, slot, expected member, matrix choice. The level names include
// the levels below them, which is why an SSE2 row can expect an MMXEXT member and an AVX row an
// SSE4.1 one; QENC_CPU_MMX is the bare flag. The matrix choice matters for dequant_4x4 and
// dequant_8x8: below AVX, choice 0 can select a flat16 member, while 1 and 2 get the general one.
// Calls to portable() run while the array is being initialised.
const install_t installs[] =
{
    { SSE2, SLOT( quant_4x4 ), MEMBER( qenc_quant_4x4_sse2 ), 0 },
    { SSE2, SLOT( quant_8x8 ), MEMBER( qenc_quant_8x8_sse2 ), 0 },
    { SSE2, SLOT( quant_4x4_dc ), MEMBER( qenc_quant_4x4_dc_sse2 ), 0 },
    { SSE2, SLOT( dequant_4x4_dc ), MEMBER( qenc_dequant_4x4dc_sse2 ), 0 },
    { SSE2, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_sse2 ), 2 },
    { SSE2, SLOT( dequant_8x8 ), MEMBER( qenc_dequant_8x8_sse2 ), 2 },
    { SSE2, SLOT( denoise_dct ), MEMBER( qenc_denoise_dct_sse2 ), 0 },
    { SSE2, SLOT( decimate_score15 ), MEMBER( qenc_decimate_score15_sse2 ), 0 },
    { SSE2, SLOT( decimate_score64 ), MEMBER( qenc_decimate_score64_sse2 ), 0 },
    { SSE2, SLOT( coeff_last[QENC_CAT_LUMA_AC] ), MEMBER( qenc_coeff_last15_sse2 ), 0 },
    { SSE2, SLOT( coeff_last[QENC_CAT_CHROMA_AC] ), MEMBER( qenc_coeff_last15_sse2 ), 0 },
    { SSE2, SLOT( coeff_last[QENC_CAT_LUMA_DC] ), MEMBER( qenc_coeff_last16_sse2 ), 0 },
    { SSE2, SLOT( coeff_last[QENC_CAT_LUMA_8x8] ), MEMBER( qenc_coeff_last64_sse2 ), 0 },
    { SSE2, SLOT( coeff_level_run[QENC_CAT_LUMA_DC] ), MEMBER( qenc_coeff_level_run16_sse2 ), 0 },
    { SSE2, SLOT( coeff_level_run[QENC_CAT_CHROMA_AC] ), MEMBER( qenc_coeff_level_run15_sse2 ), 0 },
    /* the 2x2 DC quantiser has no SSE2 member */
    { SSE2, SLOT( quant_2x2_dc ), MEMBER( qenc_quant_2x2_dc_mmx2 ), 0 },
    { SSSE3, SLOT( quant_2x2_dc ), MEMBER( qenc_quant_2x2_dc_ssse3 ), 0 },
    { SSSE3, SLOT( quant_4x4 ), MEMBER( qenc_quant_4x4_ssse3 ), 0 },
    { SSSE3, SLOT( denoise_dct ), MEMBER( qenc_denoise_dct_ssse3 ), 0 },
    { SSSE3, SLOT( decimate_score16 ), MEMBER( qenc_decimate_score16_ssse3 ), 0 },
    { SSSE3 | QENC_CPU_SLOWCTZ, SLOT( decimate_score64 ), MEMBER( qenc_decimate_score64_ssse3 ), 0 },
    { SSE2, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_flat16_sse2 ), 0 },
    { SSSE3, SLOT( dequant_8x8 ), MEMBER( qenc_dequant_8x8_flat16_sse2 ), 0 },
    { SSSE3, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_sse2 ), 1 },
    { SSSE3, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_sse2 ), 2 },
    { SSSE3, SLOT( coeff_last[QENC_CAT_LUMA_4x4] ), MEMBER( qenc_coeff_last16_sse2 ), 0 },
    { SSE4, SLOT( quant_8x8 ), MEMBER( qenc_quant_8x8_sse4 ), 0 },
    { SSE4, SLOT( quant_4x4_dc ), MEMBER( qenc_quant_4x4_dc_sse4 ), 0 },
    { SSE4, SLOT( quant_2x2_dc ), MEMBER( qenc_quant_2x2_dc_ssse3 ), 0 },
    { SSE4, SLOT( denoise_dct ), MEMBER( qenc_denoise_dct_ssse3 ), 0 },
    /* AVX: general dequantisers even for flat matrices; quantisers keep SSE4.1 */
    { AVX, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_avx ), 0 },
    { AVX, SLOT( dequant_8x8 ), MEMBER( qenc_dequant_8x8_avx ), 0 },
    { AVX, SLOT( dequant_4x4_dc ), MEMBER( qenc_dequant_4x4dc_avx ), 0 },
    { AVX, SLOT( denoise_dct ), MEMBER( qenc_denoise_dct_avx ), 0 },
    { AVX, SLOT( quant_4x4 ), MEMBER( qenc_quant_4x4_sse4 ), 0 },
    { AVX, SLOT( decimate_score15 ), MEMBER( qenc_decimate_score15_ssse3 ), 0 },
    { AVX, SLOT( coeff_level_run[QENC_CAT_LUMA_4x4] ), MEMBER( qenc_coeff_level_run16_sse2 ), 0 },
    /* slow bit scans: the decimation walks without them */
    { SSE2 | QENC_CPU_SLOWCTZ, SLOT( decimate_score15 ), MEMBER( qenc_decimate_score15_sse2_slowctz ), 0 },
    { SSE2 | QENC_CPU_SLOWCTZ, SLOT( decimate_score16 ), MEMBER( qenc_decimate_score16_sse2_slowctz ), 0 },
    { SSSE3 | QENC_CPU_SLOWCTZ, SLOT( decimate_score15 ), MEMBER( qenc_decimate_score15_ssse3_slowctz ), 0 },
    { AVX | QENC_CPU_SLOWCTZ, SLOT( decimate_score16 ), MEMBER( qenc_decimate_score16_ssse3_slowctz ), 0 },
    { SSE2 | QENC_CPU_SLOWCTZ, SLOT( decimate_score64 ), MEMBER( qenc_decimate_score64_sse2 ), 0 },
    /* LZCNT: the last-coefficient and level/run members, aliases included */
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_last[QENC_CAT_LUMA_AC] ), MEMBER( qenc_coeff_last15_sse2_lzcnt ), 0 },
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_last[QENC_CAT_CHROMA_AC] ), MEMBER( qenc_coeff_last15_sse2_lzcnt ), 0 },
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_last[QENC_CAT_LUMA_DC] ), MEMBER( qenc_coeff_last16_sse2_lzcnt ), 0 },
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_last[QENC_CAT_LUMA_8x8] ), MEMBER( qenc_coeff_last64_sse2_lzcnt ), 0 },
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_level_run[QENC_CAT_LUMA_4x4] ), MEMBER( qenc_coeff_level_run16_sse2_lzcnt ), 0 },
    { SSE2 | QENC_CPU_LZCNT, SLOT( coeff_level_run[QENC_CAT_CHROMA_AC] ), MEMBER( qenc_coeff_level_run15_sse2_lzcnt ), 0 },
    { AVX | QENC_CPU_LZCNT, SLOT( coeff_level_run[QENC_CAT_LUMA_AC] ), MEMBER( qenc_coeff_level_run15_sse2_lzcnt ), 0 },
    { AVX | QENC_CPU_LZCNT | QENC_CPU_SLOWCTZ, SLOT( coeff_last[QENC_CAT_LUMA_4x4] ), MEMBER( qenc_coeff_last16_sse2_lzcnt ), 0 },
    /* the chroma DC optimiser at each of its four levels */
    { SSE2, SLOT( optimize_chroma_dc ), MEMBER( qenc_optimize_chroma_dc_sse2 ), 0 },
    { SSSE3, SLOT( optimize_chroma_dc ), MEMBER( qenc_optimize_chroma_dc_ssse3 ), 1 },
    { SSE4, SLOT( optimize_chroma_dc ), MEMBER( qenc_optimize_chroma_dc_sse4 ), 0 },
    { AVX, SLOT( optimize_chroma_dc ), MEMBER( qenc_optimize_chroma_dc_avx ), 2 },
    /* MMX and MMXEXT, and what SSE2 leaves of them */
    { QENC_CPU_MMX, SLOT( quant_4x4 ), MEMBER( qenc_quant_4x4_mmx ), 0 },
    { QENC_CPU_MMX, SLOT( quant_4x4_dc ), MEMBER( portable().quant_4x4_dc ), 0 },
    { QENC_CPU_MMX, SLOT( dequant_4x4 ), MEMBER( qenc_dequant_4x4_flat16_mmx ), 0 },
    { QENC_CPU_MMX, SLOT( dequant_8x8 ), MEMBER( qenc_dequant_8x8_mmx ), 2 },
    { MMX2, SLOT( quant_8x8 ), MEMBER( qenc_quant_8x8_mmx ), 0 },
    { MMX2, SLOT( quant_2x2_dc ), MEMBER( qenc_quant_2x2_dc_mmx2 ), 0 },
    { MMX2, SLOT( dequant_4x4_dc ), MEMBER( qenc_dequant_4x4dc_mmx ), 0 },
    { MMX2, SLOT( denoise_dct ), MEMBER( qenc_denoise_dct_mmx ), 0 },
    { MMX2, SLOT( decimate_score64 ), MEMBER( qenc_decimate_score64_mmx2 ), 0 },
    { MMX2 | QENC_CPU_SLOWCTZ, SLOT( decimate_score15 ), MEMBER( qenc_decimate_score15_mmx2_slowctz ), 0 },
    { MMX2, SLOT( coeff_last[QENC_CAT_LUMA_AC] ), MEMBER( qenc_coeff_last15_mmx2 ), 0 },
    { MMX2, SLOT( coeff_last[QENC_CAT_CHROMA_AC] ), MEMBER( qenc_coeff_last15_mmx2 ), 0 },
    { MMX2, SLOT( coeff_level_run[QENC_CAT_LUMA_DC] ), MEMBER( qenc_coeff_level_run16_mmx2 ), 0 },
    { MMX2 | QENC_CPU_LZCNT, SLOT( coeff_last[QENC_CAT_CHROMA_DC] ), MEMBER( qenc_coeff_last4_mmx2_lzcnt ), 0 },
    /* the chroma DC level/run scan stays portable at every level (its
     * MMXEXT members are slower than the portable loop) */
    { MMX2, SLOT( coeff_level_run[QENC_CAT_CHROMA_DC] ), MEMBER( portable().coeff_level_run[QENC_CAT_CHROMA_DC] ), 0 },
    { SSE2, SLOT( coeff_level_run[QENC_CAT_CHROMA_DC] ), MEMBER( portable().coeff_level_run[QENC_CAT_CHROMA_DC] ), 0 },
    { AVX | QENC_CPU_LZCNT, SLOT( coeff_level_run[QENC_CAT_CHROMA_DC] ), MEMBER( portable().coeff_level_run[QENC_CAT_CHROMA_DC] ), 0 },
};
#endif

TEST( QuantInit, NoFlagsGivesPortableEverywhere )
{
    // The two tables are built with different matrix choices, 0 and 2, so equality also shows that
    // the choice has no effect on the portable routines.
    table_t p = portable(), t;
    qenc_quant_init_cqm( 2, 0, &t );
    // This compares the raw bytes of two tables that were not cleared beforehand, so it relies on
    // the initialiser writing every slot. A new slot in the structure needs a portable entry as
    // well.
    EXPECT_EQ( memcmp( &p, &t, sizeof(t) ), 0 );
    /* duplicate categories */
    EXPECT_EQ( (const void *)p.coeff_last[QENC_CAT_LUMA_DC], (const void *)p.coeff_last[QENC_CAT_LUMA_4x4] );
    EXPECT_EQ( (const void *)p.coeff_level_run[QENC_CAT_CHROMA_AC], (const void *)p.coeff_level_run[QENC_CAT_LUMA_AC] );
}

#if QENC_HAVE_SIMD
TEST( QuantInit, InstallsTheExpectedMembers )
{
    // The callback builds the table a row describes, with the matrix choice passed ahead of the
    // flags. Since the pointers are compared and not called, rows for processors the host does not
    // match can be tested too.
    pellix_test::expect_installs( installs, []( const install_t &row, table_t *t ) {
        qenc_quant_init_cqm( row.variant, row.cpu, t );
    } );
}

/* Every flag combination: the duplicate categories follow their originals,
 * and a slot never holds a member of a level whose flag is absent. */
TEST( QuantInit, EveryFlagCombinationIsConsistent )
{
    // The position in this array is the bit number in m, so the eight flags give 256 combinations.
    // For example, m = 6 yields MMXEXT with SSE2 but without MMX, a mix the level names do not
    // offer.
    const uint32_t bits[] = { QENC_CPU_MMX, QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSSE3, QENC_CPU_SSE4,
                              QENC_CPU_AVX, QENC_CPU_SLOWCTZ, QENC_CPU_LZCNT };
    for( int m = 0; m < 256; m++ )
    {
        uint32_t cpu = 0;
        for( int b = 0; b < 8; b++ )
            if( m & ( 1 << b ) )
                cpu |= bits[b];
        table_t t;
        qenc_quant_init_cqm( m & 1, cpu, &t );
        // An initialiser that upgrades one category and forgets its duplicate would leave the two
        // on different routines. Both would still give right results, so a comparison of outputs
        // could not reveal it, but the pointers do.
        EXPECT_EQ( (const void *)t.coeff_last[QENC_CAT_LUMA_DC], (const void *)t.coeff_last[QENC_CAT_LUMA_4x4] );
        EXPECT_EQ( (const void *)t.coeff_last[QENC_CAT_CHROMA_AC], (const void *)t.coeff_last[QENC_CAT_LUMA_AC] );
        EXPECT_EQ( (const void *)t.coeff_level_run[QENC_CAT_LUMA_DC], (const void *)t.coeff_level_run[QENC_CAT_LUMA_4x4] );
        EXPECT_EQ( (const void *)t.coeff_level_run[QENC_CAT_CHROMA_AC], (const void *)t.coeff_level_run[QENC_CAT_LUMA_AC] );
        const void *q4 = (const void *)t.quant_4x4;
        // The highest flag present decides, and each flag is judged by itself: SSE4.1 alone
        // selects its member even with SSE2 absent. AVX has no arm because it brings no quantiser
        // of its own, so AVX with just SSE2 still expects the SSE2 member.
        const void *expect_q4 = ( cpu & QENC_CPU_SSE4 ) ? MEMBER( qenc_quant_4x4_sse4 )
                              : ( cpu & QENC_CPU_SSSE3 ) ? MEMBER( qenc_quant_4x4_ssse3 )
                              : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_quant_4x4_sse2 )
                              : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_quant_4x4_mmx )
                              : (const void *)portable().quant_4x4;
        EXPECT_EQ( q4, expect_q4 ) << pellix_check::flag_names( cpu );
        const void *dq = (const void *)t.dequant_4x4;
        // AVX comes first because its member serves flat and custom matrices alike; the matrix
        // choice matters only further down the chain.
        const void *expect_dq = ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_dequant_4x4_avx )
                              : ( cpu & QENC_CPU_SSE2 ) && ( m & 1 ) == 0 ? MEMBER( qenc_dequant_4x4_flat16_sse2 )
                              : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_dequant_4x4_sse2 )
                              : ( cpu & QENC_CPU_MMX ) && ( m & 1 ) == 0 ? MEMBER( qenc_dequant_4x4_flat16_mmx )
                              : ( cpu & QENC_CPU_MMX ) ? MEMBER( qenc_dequant_4x4_mmx )
                              : (const void *)portable().dequant_4x4;
        EXPECT_EQ( dq, expect_dq ) << pellix_check::flag_names( cpu );
        // This slot has a member at each of four levels and none below SSE2, so MMX and MMXEXT
        // alone leave the portable routine in place.
        const void *oc = ( cpu & QENC_CPU_AVX ) ? MEMBER( qenc_optimize_chroma_dc_avx )
                       : ( cpu & QENC_CPU_SSE4 ) ? MEMBER( qenc_optimize_chroma_dc_sse4 )
                       : ( cpu & QENC_CPU_SSSE3 ) ? MEMBER( qenc_optimize_chroma_dc_ssse3 )
                       : ( cpu & QENC_CPU_SSE2 ) ? MEMBER( qenc_optimize_chroma_dc_sse2 )
                       : MEMBER( portable().optimize_chroma_dc );
        EXPECT_EQ( MEMBER( t.optimize_chroma_dc ), oc ) << pellix_check::flag_names( cpu );
        bool slow = cpu & QENC_CPU_SLOWCTZ;
        // The level is chosen first and the slow-scan flag then picks between its two variants.
        // Without MMXEXT, SSE2 or SSSE3 the flag has no effect, so SLOWCTZ on its own still
        // expects the portable routine.
        const void *d16 = ( cpu & QENC_CPU_SSSE3 ) ? ( slow ? MEMBER( qenc_decimate_score16_ssse3_slowctz ) : MEMBER( qenc_decimate_score16_ssse3 ) )
                        : ( cpu & QENC_CPU_SSE2 ) ? ( slow ? MEMBER( qenc_decimate_score16_sse2_slowctz ) : MEMBER( qenc_decimate_score16_sse2 ) )
                        : ( cpu & QENC_CPU_MMX2 ) ? ( slow ? MEMBER( qenc_decimate_score16_mmx2_slowctz ) : MEMBER( qenc_decimate_score16_mmx2 ) )
                        : MEMBER( portable().decimate_score16 );
        EXPECT_EQ( MEMBER( t.decimate_score16 ), d16 ) << pellix_check::flag_names( cpu );
        bool lz = cpu & QENC_CPU_LZCNT;
        // LZCNT changes this slot only together with SSE2. With MMXEXT as the highest level, the
        // plain member is expected whether or not LZCNT is set.
        const void *l15 = ( cpu & QENC_CPU_SSE2 ) ? ( lz ? MEMBER( qenc_coeff_last15_sse2_lzcnt ) : MEMBER( qenc_coeff_last15_sse2 ) )
                        : ( cpu & QENC_CPU_MMX2 ) ? MEMBER( qenc_coeff_last15_mmx2 )
                        : MEMBER( portable().coeff_last[QENC_CAT_LUMA_AC] );
        EXPECT_EQ( MEMBER( t.coeff_last[QENC_CAT_LUMA_AC] ), l15 ) << pellix_check::flag_names( cpu );
        // The four-level scan depends on MMXEXT alone: higher levels do not replace it, and SSE2
        // without MMXEXT leaves it portable. Unlike the 15-level scan above, its LZCNT variant is
        // already used at MMXEXT.
        const void *l4 = ( cpu & QENC_CPU_MMX2 ) ? ( lz ? MEMBER( qenc_coeff_last4_mmx2_lzcnt ) : MEMBER( qenc_coeff_last4_mmx2 ) )
                       : MEMBER( portable().coeff_last[QENC_CAT_CHROMA_DC] );
        EXPECT_EQ( MEMBER( t.coeff_last[QENC_CAT_CHROMA_DC] ), l4 ) << pellix_check::flag_names( cpu );
        // No flag may change this slot, so the expected value has no conditions.
        EXPECT_EQ( MEMBER( t.coeff_level_run[QENC_CAT_CHROMA_DC] ), MEMBER( portable().coeff_level_run[QENC_CAT_CHROMA_DC] ) )
            << pellix_check::flag_names( cpu );
    }
}
#endif

} // namespace
