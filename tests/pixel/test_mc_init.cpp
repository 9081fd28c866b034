/* Which member the motion-compensation initialiser installs for a processor. */
#include <gtest/gtest.h>

#include <string.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "common/mc.h"
#if QENC_HAVE_SIMD
#include "common/x86/mc.h"
#endif

namespace {

using table_t = qenc_mc_functions_t;

using install_t = pellix_test::install_row_t<table_t>;
using namespace pellix_test::cpu_level;

// A row pairs a flag set with one slot and the member that must be found there after
// initialisation. Rows with plain QENC_CPU_ bits set just those bits, which is how the case of
// SSE2 and AVX without MMX is formed; the short level names are for processors that have the lower
// instruction sets too. Rows naming vector members must stay inside the QENC_HAVE_SIMD blocks,
// since their declarations are included under the same condition. A null member means the slot has
// to be empty. When the choice in qenc_mc_init changes, the matching rows here must change with
// it.
const install_t installs[] =
{
    { 0, SLOT( mc_luma ), MEMBER( qenc_mc_luma ) },
    { 0, SLOT( get_ref ), MEMBER( qenc_get_ref ) },
    { 0, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma ) },
    { 0, SLOT( avg[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_avg_16x16 ) },
    { 0, SLOT( avg[QENC_PIXEL_2x2] ), MEMBER( qenc_pixel_avg_2x2 ) },
    { 0, SLOT( copy[QENC_PIXEL_16x16] ), MEMBER( qenc_mc_copy_w16 ) },
    { 0, SLOT( copy[QENC_PIXEL_8x8] ), MEMBER( qenc_mc_copy_w8 ) },
    { 0, SLOT( copy[QENC_PIXEL_4x4] ), MEMBER( qenc_mc_copy_w4 ) },
    { 0, SLOT( copy[QENC_PIXEL_16x8] ), nullptr },
    { 0, SLOT( copy[QENC_PIXEL_8x16] ), nullptr },
    { 0, SLOT( copy[QENC_PIXEL_8x4] ), nullptr },
    { 0, SLOT( copy[QENC_PIXEL_4x8] ), nullptr },
    { 0, SLOT( copy_16x16_unaligned ), MEMBER( qenc_mc_copy_w16 ) },
    { 0, SLOT( memcpy_aligned ), MEMBER( memcpy ) },
    { 0, SLOT( weight ), MEMBER( qenc_mc_weight_table ) },
    { 0, SLOT( offsetadd ), MEMBER( qenc_mc_weight_table ) },
    { 0, SLOT( offsetsub ), MEMBER( qenc_mc_weight_table ) },
    { 0, SLOT( weight_cache ), MEMBER( qenc_weight_cache ) },
    { 0, SLOT( mbtree_propagate_cost ), MEMBER( qenc_mbtree_propagate_cost ) },
    /* the 2-wide averages stay portable on every processor */
    { AVX | QENC_CPU_CACHE64, SLOT( avg[QENC_PIXEL_2x4] ), MEMBER( qenc_pixel_avg_2x4 ) },
    { AVX | QENC_CPU_CACHE64, SLOT( avg[QENC_PIXEL_2x2] ), MEMBER( qenc_pixel_avg_2x2 ) },
    /* MMX without MMXEXT: only the MMX stage */
    { QENC_CPU_MMX, SLOT( mc_luma ), MEMBER( qenc_mc_luma ) },
    { QENC_CPU_MMX, SLOT( avg[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_avg_8x8 ) },
    { QENC_CPU_MMX, SLOT( weight ), MEMBER( qenc_mc_weight_table ) },
    { QENC_CPU_MMX, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma ) },
    /* instruction sets without MMX install nothing */
    { QENC_CPU_SSE2 | QENC_CPU_AVX, SLOT( mbtree_propagate_cost ), MEMBER( qenc_mbtree_propagate_cost ) },
#if QENC_HAVE_SIMD
    { QENC_CPU_MMX, SLOT( copy[QENC_PIXEL_16x16] ), MEMBER( qenc_mc_copy_w16_mmx ) },
    { QENC_CPU_MMX, SLOT( copy[QENC_PIXEL_8x8] ), MEMBER( qenc_mc_copy_w8_mmx ) },
    { QENC_CPU_MMX, SLOT( copy[QENC_PIXEL_4x4] ), MEMBER( qenc_mc_copy_w4_mmx ) },
    /* the buffer copy and clear stay portable at every level: their
     * vector members are slower than the portable routines */
    { QENC_CPU_MMX, SLOT( memcpy_aligned ), MEMBER( memcpy ) },
    { SSE2, SLOT( memcpy_aligned ), MEMBER( memcpy ) },
    { AVX | QENC_CPU_CACHE64, SLOT( memcpy_aligned ), MEMBER( memcpy ) },
    { QENC_CPU_MMX, SLOT( memzero_aligned ), MEMBER( qenc_memzero_aligned ) },
    { SSE2, SLOT( memzero_aligned ), MEMBER( qenc_memzero_aligned ) },
    { AVX | QENC_CPU_CACHE64, SLOT( memzero_aligned ), MEMBER( qenc_memzero_aligned ) },
    { QENC_CPU_MMX, SLOT( load_deinterleave_8x8x2_fdec ), MEMBER( qenc_load_deinterleave_8x8x2_fdec_mmx ) },
    /* SSE2 flagged slow: MMXEXT averages, weighting, chroma and luma drivers */
    { AVX | QENC_CPU_SSE2SLOW, SLOT( avg[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_avg_16x16_mmx2 ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( weight ), MEMBER( qenc_mc_weight_wtab_mmx2 ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma_mmx2 ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( get_ref ), MEMBER( qenc_get_ref_mmx2 ) },
    /* the SSSE3 weighting and its cache form only with 64-byte lines */
    { SSSE3, SLOT( weight ), MEMBER( qenc_mc_weight_wtab_sse2 ) },
    { SSSE3, SLOT( weight_cache ), MEMBER( qenc_weight_cache_mmx2 ) },
    { SSSE3 | QENC_CPU_CACHE64, SLOT( weight ), MEMBER( qenc_mc_weight_wtab_ssse3 ) },
    { SSSE3 | QENC_CPU_CACHE64, SLOT( weight_cache ), MEMBER( qenc_weight_cache_ssse3 ) },
    /* Atom: offsets keep MMXEXT while the general table is SSE2 */
    { SSE2 | QENC_CPU_SLOWATOM, SLOT( offsetadd ), MEMBER( qenc_mc_offsetadd_wtab_mmx2 ) },
    { SSE2 | QENC_CPU_SLOWATOM, SLOT( offsetsub ), MEMBER( qenc_mc_offsetsub_wtab_mmx2 ) },
    { SSE2 | QENC_CPU_SLOWATOM, SLOT( weight ), MEMBER( qenc_mc_weight_wtab_sse2 ) },
    /* SSE2 fast with 64-byte lines and misaligned loads */
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE64 | QENC_CPU_SSEMISALIGN, SLOT( mc_luma ), MEMBER( qenc_mc_luma_cache64_sse2 ) },
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE64 | QENC_CPU_SSEMISALIGN, SLOT( get_ref ), MEMBER( qenc_get_ref_sse2_misalign ) },
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE32, SLOT( mc_luma ), MEMBER( qenc_mc_luma_sse2 ) },
    { MMX2 | QENC_CPU_CACHE32 | QENC_CPU_CACHE64, SLOT( mc_luma ), MEMBER( qenc_mc_luma_cache32_mmx2 ) },
    { AVX | QENC_CPU_SLOW_MOD4_STACK, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma_mmx2 ) },
    { AVX, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma_avx ) },
    { AVX | QENC_CPU_CACHE64, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma_avx ) },
    { SSSE3 | QENC_CPU_CACHE64, SLOT( mc_chroma ), MEMBER( qenc_mc_chroma_cache64_ssse3 ) },
#endif
#if QENC_HAVE_SIMD
    /* SSE2 flagged slow: only the SSE2 8-row integral columns, mixed filter and propagation */
    { AVX | QENC_CPU_SSE2SLOW, SLOT( memcpy_aligned ), MEMBER( memcpy ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( integral_init8v ), MEMBER( qenc_integral_init8v_sse2 ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( hpel_filter ), MEMBER( qenc_hpel_filter_sse2_amd ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( mbtree_propagate_cost ), MEMBER( qenc_mbtree_propagate_cost_sse2 ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( integral_init8h ), MEMBER( qenc_integral_init8h ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( frame_init_lowres_core ), MEMBER( qenc_frame_init_lowres_core_mmx2 ) },
    { SSE2 | QENC_CPU_SSEMISALIGN, SLOT( hpel_filter ), MEMBER( qenc_hpel_filter_sse2_misalign ) },
    /* the 4-row integral columns stay portable at every level: their
     * vector members are slower than the portable loop */
    { QENC_CPU_MMX, SLOT( integral_init4v ), MEMBER( qenc_integral_init4v ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( integral_init4v ), MEMBER( qenc_integral_init4v ) },
    { SSSE3 | QENC_CPU_FASTSHUFFLE, SLOT( integral_init4v ), MEMBER( qenc_integral_init4v ) },
    { AVX | QENC_CPU_FASTSHUFFLE | QENC_CPU_CACHE64, SLOT( integral_init4v ), MEMBER( qenc_integral_init4v ) },
    { SSSE3 | QENC_CPU_FASTSHUFFLE | QENC_CPU_SLOWATOM, SLOT( integral_init4v ), MEMBER( qenc_integral_init4v ) },
    { AVX, SLOT( integral_init4h ), MEMBER( qenc_integral_init4h_sse4 ) },
    { AVX, SLOT( integral_init8h ), MEMBER( qenc_integral_init8h_avx ) },
    { AVX, SLOT( mbtree_propagate_cost ), MEMBER( qenc_mbtree_propagate_cost_avx ) },
    { MMX2 | QENC_CPU_CACHE64, SLOT( frame_init_lowres_core ), MEMBER( qenc_frame_init_lowres_core_cache32_mmx2 ) },
#endif
};

} // namespace

// Checks chosen slots against exact members, so it notices when a slower but permitted routine is
// installed. The test of all flag combinations further down would accept that, as it asks just
// whether the flags allow the member.
TEST( McInit, InstallsTheExpectedMembers )
{
    // The lambda lets the shared helper fill a table for a row without knowing how this particular
    // table is initialised.
    pellix_test::expect_installs( installs, []( const install_t &row, table_t *t ) { qenc_mc_init( row.cpu, t ); } );
}

TEST( McInit, EverySlotButTheUnusedCopiesIsFilled )
{
    table_t t;
    // The table starts out non-zero, so the nulls counted below must have been stored by
    // qenc_mc_init and cannot be left over from fresh memory.
    memset( &t, 0x5a, sizeof(t) );
    qenc_mc_init( 0, &t );
    // Reads the struct as a plain array of pointers. This holds as long as the table consists of
    // pointers alone; a member of another size or kind would break the walk here and in the flag
    // test below.
    const void *const *slots = reinterpret_cast<const void *const *>( &t );
    int n = sizeof(t) / sizeof(void *);
    // Pins the number of slots. Adding or removing a member makes this fail, a reminder to extend
    // the install rows, and the list of needs if the new slot has vector members.
    EXPECT_EQ( n, 42 );
    int empty = 0;
    for( int i = 0; i < n; i++ )
        empty += !slots[i];
    // The four nulls are the copies for 16x8, 8x16, 8x4 and 4x8, which the first install rows
    // expect to be empty.
    EXPECT_EQ( empty, 4 );
}

#if QENC_HAVE_SIMD
namespace {

/* The flags a member's instructions or loads need. */
struct need_t
{
    // Compared by address with the content of a slot, so no type of function or table is needed
    // here.
    const void *member;
    // All of these bits must be set in the processor flags before the member may be installed; a
    // single missing one makes it a failure.
    uint32_t flags;
};

// Each level contains the ones below it, so F_SSE2 stands for MMX, MMX2 and SSE2 together. A
// member listed with F_SSE2 is thereby refused when SSE2 is set but MMX is not.
constexpr uint32_t F_MMX = QENC_CPU_MMX, F_MMX2 = F_MMX | QENC_CPU_MMX2, F_SSE2 = F_MMX2 | QENC_CPU_SSE2;
// The chain continues in the same way up to F_AVX, which asks for six bits. Flags that describe
// cache lines or slow and fast units are not part of a level and are added to single entries where
// needed.
constexpr uint32_t F_SSSE3 = F_SSE2 | QENC_CPU_SSSE3, F_SSE4 = F_SSSE3 | QENC_CPU_SSE4, F_AVX = F_SSE4 | QENC_CPU_AVX;

// Lists the vector members that may appear in a slot. One that is installed without an entry here
// is reported as unknown, so a new routine needs a line of its own. An entry gives permission and
// demands nothing: the buffer copies are listed although the install rows expect the portable
// ones. The cache-line variants of luma and reference fetching name their line size as well, while
// qenc_frame_init_lowres_core_cache32_mmx2 asks for MMX2 alone and may be used with either size.
const need_t needs[] =
{
    { MEMBER( qenc_mc_copy_w16_mmx ), F_MMX }, { MEMBER( qenc_mc_copy_w8_mmx ), F_MMX }, { MEMBER( qenc_mc_copy_w4_mmx ), F_MMX },
    { MEMBER( qenc_load_deinterleave_8x8x2_fenc_mmx ), F_MMX }, { MEMBER( qenc_load_deinterleave_8x8x2_fdec_mmx ), F_MMX },
    { MEMBER( qenc_plane_copy_deinterleave_mmx ), F_MMX }, { MEMBER( qenc_memcpy_aligned_mmx ), F_MMX },
    { MEMBER( qenc_memzero_aligned_mmx ), F_MMX }, { MEMBER( qenc_integral_init4v_mmx ), F_MMX }, { MEMBER( qenc_integral_init8v_mmx ), F_MMX },
    { MEMBER( qenc_store_interleave_8x8x2_mmx2 ), F_MMX2 },
    { MEMBER( qenc_pixel_avg_16x16_mmx2 ), F_MMX2 }, { MEMBER( qenc_pixel_avg_16x8_mmx2 ), F_MMX2 }, { MEMBER( qenc_pixel_avg_8x16_mmx2 ), F_MMX2 },
    { MEMBER( qenc_pixel_avg_8x8_mmx2 ), F_MMX2 }, { MEMBER( qenc_pixel_avg_8x4_mmx2 ), F_MMX2 }, { MEMBER( qenc_pixel_avg_4x8_mmx2 ), F_MMX2 },
    { MEMBER( qenc_pixel_avg_4x4_mmx2 ), F_MMX2 }, { MEMBER( qenc_pixel_avg_4x2_mmx2 ), F_MMX2 },
    { MEMBER( qenc_mc_luma_mmx2 ), F_MMX2 }, { MEMBER( qenc_get_ref_mmx2 ), F_MMX2 }, { MEMBER( qenc_mc_chroma_mmx2 ), F_MMX2 },
    { MEMBER( qenc_mc_weight_wtab_mmx2 ), F_MMX2 }, { MEMBER( qenc_mc_offsetadd_wtab_mmx2 ), F_MMX2 }, { MEMBER( qenc_mc_offsetsub_wtab_mmx2 ), F_MMX2 },
    { MEMBER( qenc_weight_cache_mmx2 ), F_MMX2 },
    { MEMBER( qenc_mc_luma_cache32_mmx2 ), F_MMX2 | QENC_CPU_CACHE32 }, { MEMBER( qenc_get_ref_cache32_mmx2 ), F_MMX2 | QENC_CPU_CACHE32 },
    { MEMBER( qenc_mc_luma_cache64_mmx2 ), F_MMX2 | QENC_CPU_CACHE64 }, { MEMBER( qenc_get_ref_cache64_mmx2 ), F_MMX2 | QENC_CPU_CACHE64 },
    { MEMBER( qenc_plane_copy_mmx2 ), F_MMX2 }, { MEMBER( qenc_plane_copy_interleave_mmx2 ), F_MMX2 }, { MEMBER( qenc_hpel_filter_mmx2 ), F_MMX2 },
    { MEMBER( qenc_frame_init_lowres_core_mmx2 ), F_MMX2 }, { MEMBER( qenc_frame_init_lowres_core_cache32_mmx2 ), F_MMX2 },
    { MEMBER( qenc_prefetch_fenc_mmx2 ), F_MMX2 }, { MEMBER( qenc_prefetch_ref_mmx2 ), F_MMX2 },
    { MEMBER( qenc_mc_weight_wtab_sse2 ), F_SSE2 }, { MEMBER( qenc_mc_offsetadd_wtab_sse2 ), F_SSE2 }, { MEMBER( qenc_mc_offsetsub_wtab_sse2 ), F_SSE2 },
    { MEMBER( qenc_mc_copy_w16_aligned_sse2 ), F_SSE2 },
    { MEMBER( qenc_pixel_avg_16x16_sse2 ), F_SSE2 }, { MEMBER( qenc_pixel_avg_16x8_sse2 ), F_SSE2 }, { MEMBER( qenc_pixel_avg_8x16_sse2 ), F_SSE2 },
    { MEMBER( qenc_pixel_avg_8x8_sse2 ), F_SSE2 }, { MEMBER( qenc_pixel_avg_8x4_sse2 ), F_SSE2 },
    { MEMBER( qenc_mc_chroma_sse2 ), F_SSE2 }, { MEMBER( qenc_store_interleave_8x8x2_sse2 ), F_SSE2 },
    { MEMBER( qenc_load_deinterleave_8x8x2_fenc_sse2 ), F_SSE2 }, { MEMBER( qenc_load_deinterleave_8x8x2_fdec_sse2 ), F_SSE2 },
    { MEMBER( qenc_mc_luma_sse2 ), F_SSE2 }, { MEMBER( qenc_get_ref_sse2 ), F_SSE2 },
    { MEMBER( qenc_mc_luma_cache64_sse2 ), F_SSE2 | QENC_CPU_CACHE64 }, { MEMBER( qenc_get_ref_cache64_sse2 ), F_SSE2 | QENC_CPU_CACHE64 },
    { MEMBER( qenc_get_ref_sse2_misalign ), F_SSE2 | QENC_CPU_SSEMISALIGN }, { MEMBER( qenc_mc_chroma_sse2_misalign ), F_SSE2 | QENC_CPU_SSEMISALIGN },
    { MEMBER( qenc_memcpy_aligned_sse2 ), F_SSE2 }, { MEMBER( qenc_memzero_aligned_sse2 ), F_SSE2 },
    { MEMBER( qenc_integral_init4v_sse2 ), F_SSE2 }, { MEMBER( qenc_integral_init8v_sse2 ), F_SSE2 },
    { MEMBER( qenc_hpel_filter_sse2_amd ), F_SSE2 }, { MEMBER( qenc_mbtree_propagate_cost_sse2 ), F_SSE2 },
    { MEMBER( qenc_hpel_filter_sse2_misalign ), F_SSE2 | QENC_CPU_SSEMISALIGN }, { MEMBER( qenc_hpel_filter_sse2 ), F_SSE2 },
    { MEMBER( qenc_frame_init_lowres_core_sse2 ), F_SSE2 },
    { MEMBER( qenc_plane_copy_deinterleave_sse2 ), F_SSE2 }, { MEMBER( qenc_plane_copy_interleave_sse2 ), F_SSE2 },
    { MEMBER( qenc_pixel_avg_16x16_ssse3 ), F_SSSE3 }, { MEMBER( qenc_pixel_avg_16x8_ssse3 ), F_SSSE3 }, { MEMBER( qenc_pixel_avg_8x16_ssse3 ), F_SSSE3 },
    { MEMBER( qenc_pixel_avg_8x8_ssse3 ), F_SSSE3 }, { MEMBER( qenc_pixel_avg_8x4_ssse3 ), F_SSSE3 }, { MEMBER( qenc_pixel_avg_4x8_ssse3 ), F_SSSE3 },
    { MEMBER( qenc_pixel_avg_4x4_ssse3 ), F_SSSE3 }, { MEMBER( qenc_pixel_avg_4x2_ssse3 ), F_SSSE3 },
    { MEMBER( qenc_load_deinterleave_8x8x2_fenc_ssse3 ), F_SSSE3 }, { MEMBER( qenc_load_deinterleave_8x8x2_fdec_ssse3 ), F_SSSE3 },
    { MEMBER( qenc_mc_chroma_ssse3 ), F_SSSE3 }, { MEMBER( qenc_mc_chroma_cache64_ssse3 ), F_SSSE3 | QENC_CPU_CACHE64 },
    { MEMBER( qenc_mc_luma_cache64_ssse3 ), F_SSSE3 | QENC_CPU_CACHE64 }, { MEMBER( qenc_get_ref_cache64_ssse3 ), F_SSSE3 | QENC_CPU_CACHE64 },
    { MEMBER( qenc_weight_cache_ssse3 ), F_SSSE3 | QENC_CPU_CACHE64 }, { MEMBER( qenc_mc_weight_wtab_ssse3 ), F_SSSE3 | QENC_CPU_CACHE64 },
    { MEMBER( qenc_plane_copy_deinterleave_ssse3 ), F_SSSE3 }, { MEMBER( qenc_hpel_filter_ssse3 ), F_SSSE3 },
    { MEMBER( qenc_frame_init_lowres_core_ssse3 ), F_SSSE3 }, { MEMBER( qenc_integral_init4v_ssse3 ), F_SSSE3 | QENC_CPU_FASTSHUFFLE },
    { MEMBER( qenc_integral_init4h_sse4 ), F_SSE4 }, { MEMBER( qenc_integral_init8h_sse4 ), F_SSE4 },
    { MEMBER( qenc_integral_init8h_avx ), F_AVX }, { MEMBER( qenc_hpel_filter_avx ), F_AVX },
    { MEMBER( qenc_mc_chroma_avx ), F_AVX }, { MEMBER( qenc_mbtree_propagate_cost_avx ), F_AVX },
};

} // namespace

/* Every combination of the flags the initialiser reads: no slot gets a
 * member whose instructions or loads need a flag that is not set, and the
 * weighting tables always match the cache form that prepares their records. */
TEST( McInit, EveryFlagCombinationInstallsOnlyWhatTheFlagsAllow )
{
    // These 14 flags give 2^14 = 16384 combinations, few enough to try all of them. A flag that
    // qenc_mc_init starts to read must be added here, or its effect stays untested.
    const uint32_t flags[] = { QENC_CPU_MMX, QENC_CPU_MMX2, QENC_CPU_SSE2, QENC_CPU_SSE2SLOW, QENC_CPU_SSE2FAST, QENC_CPU_SSSE3,
                               QENC_CPU_SSE4, QENC_CPU_AVX, QENC_CPU_CACHE32, QENC_CPU_CACHE64, QENC_CPU_SSEMISALIGN,
                               QENC_CPU_SLOWATOM, QENC_CPU_SLOW_MOD4_STACK, QENC_CPU_FASTSHUFFLE };
    const int n = sizeof(flags) / sizeof(flags[0]);
    table_t portable;
    // The table for no flags serves as the baseline: whatever it contains runs on any processor
    // and needs no entry in the list.
    qenc_mc_init( 0, &portable );
    const void *const *pslots = reinterpret_cast<const void *const *>( &portable );
    const int nslots = sizeof(table_t) / sizeof(void *);
    int bad = 0;
    // The combinations include ones no real processor reports, such as AVX without MMX or both
    // cache-line sizes at once. The initialiser has to cope with them as well. Ten failures end
    // the search.
    for( uint32_t combo = 0; combo < ( 1u << n ) && bad < 10; combo++ )
    {
        // Bit i of combo switches on flags[i]: combo 5 has bits 0 and 2 set and yields
        // QENC_CPU_MMX | QENC_CPU_SSE2, a set that must not receive SSE2 members because MMX2 is
        // missing.
        uint32_t cpu = 0;
        for( int i = 0; i < n; i++ )
            if( combo & ( 1u << i ) )
                cpu |= flags[i];
        table_t t;
        qenc_mc_init( cpu, &t );
        const void *const *slots = reinterpret_cast<const void *const *>( &t );
        for( int s = 0; s < nslots; s++ )
        {
            // An unchanged slot holds the portable member, or null for the unused copies, and is
            // allowed with any flags.
            if( slots[s] == pslots[s] )
                continue;
            // Stays null if no entry matches, which the next check treats as a failure of its own
            // kind.
            const need_t *need = nullptr;
            for( const need_t &nd : needs )
                if( nd.member == slots[s] )
                    need = &nd;
            // The expression need->flags & ~cpu keeps the required bits that are absent. An entry
            // with F_SSE2 | QENC_CPU_CACHE64 and a processor with just the F_SSE2 bits leaves
            // QENC_CPU_CACHE64, so the member is refused. The null test comes first because need
            // is dereferenced after it.
            if( !need || ( need->flags & ~cpu ) )
            {
                ADD_FAILURE() << "slot " << s << " with flags 0x" << std::hex << cpu
                              << ( need ? ": member needs flags it lacks" : ": unknown member" );
                bad++;
            }
        }
        /* the cache form and the tables that read it */
        const void *wc = (const void *)t.weight_cache;
        // Functions and tables are brought to one pointer type so that their addresses can be
        // compared.
        const void *w = (const void *)t.weight, *oa = (const void *)t.offsetadd, *os = (const void *)t.offsetsub;
        // If neither form is found, the checks below take the cache to be the MMX2 one and expect
        // its tables.
        bool form1 = wc == (const void *)qenc_weight_cache, form3 = wc == (const void *)qenc_weight_cache_ssse3;
        // Add and subtract are judged separately and may each be MMX2 or SSE2. Both belong to the
        // vector forms, which store the offset as repeated bytes, so moving between these two
        // widths does not change the record they read.
        bool vec_offsets = ( oa == (const void *)qenc_mc_offsetadd_wtab_mmx2 || oa == (const void *)qenc_mc_offsetadd_wtab_sse2 )
                        && ( os == (const void *)qenc_mc_offsetsub_wtab_mmx2 || os == (const void *)qenc_mc_offsetsub_wtab_sse2 );
        // The portable form needs the one portable table in all three slots. The SSSE3 form needs
        // the SSSE3 table for general weights but keeps the MMX2 or SSE2 offsets. Otherwise the
        // general table must be MMX2 or SSE2. A wrong pairing would have the right instructions
        // and still give wrong pixels, because the SSSE3 multiplier is scaled differently from the
        // plain 16-bit one; the check of needs above cannot see that.
        bool ok = form1 ? w == (const void *)qenc_mc_weight_table && oa == w && os == w
                : form3 ? w == (const void *)qenc_mc_weight_wtab_ssse3 && vec_offsets
                        : ( w == (const void *)qenc_mc_weight_wtab_mmx2 || w == (const void *)qenc_mc_weight_wtab_sse2 ) && vec_offsets;
        if( !ok )
        {
            // The flags are printed in hexadecimal, so a failing combination can be passed to
            // qenc_mc_init directly when looking for the cause.
            ADD_FAILURE() << "weighting tables do not match the cache form with flags 0x" << std::hex << cpu;
            bad++;
        }
    }
}
#endif
