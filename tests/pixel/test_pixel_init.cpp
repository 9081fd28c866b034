/* Which member the pixel initialiser installs for a processor.  Nothing is
 * executed, so every quirk combination is checked on any machine. */
#include <gtest/gtest.h>

#include <string.h>

#include "common/cpu.h"
#include "tests/support/install_table.h"
#include "common/pixel.h"
#if QENC_HAVE_SIMD
#include "common/x86/pixel.h"
#endif

namespace {

using table_t = qenc_pixel_functions_t;

using install_t = pellix_test::install_row_t<table_t>;
using namespace pellix_test::cpu_level;

// Checks which function pointer the pixel initialiser stores in a slot for given CPU flags. Each
// row of this table holds a flag combination, a slot and the member expected there, or nullptr
// where the slot must be null; the first test feeds the rows to expect_installs. The same slot
// recurs under different flags to pin down precedence: sad 16x16 with 64-byte lines gets the
// cache64_ssse3 member at SSSE3, cache64_sse2 at SSE2 and cache64_mmx2 when SSE2 is flagged slow.
// Two further tests fill tables with junk bytes first, so that slots do not start out null.
const install_t installs[] =
{
    /* no flags: the portable routines, the candidate-filter copies of the
     * sizes with the same number of sub-blocks */
    { 0, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16 ) },
    { 0, SLOT( sad_aligned[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_sad_8x4 ) },
    { 0, SLOT( satd[QENC_PIXEL_4x8] ), MEMBER( qenc_pixel_satd_4x8 ) },
    { 0, SLOT( sa8d[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sa8d_16x16 ) },
    { 0, SLOT( sa8d[QENC_PIXEL_16x8] ), nullptr },
    { 0, SLOT( sa8d[QENC_PIXEL_8x16] ), nullptr },
    { 0, SLOT( var[QENC_PIXEL_16x8] ), nullptr },
    { 0, SLOT( var[QENC_PIXEL_8x16] ), nullptr },
    { 0, SLOT( ads[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_ads4 ) },
    { 0, SLOT( ads[QENC_PIXEL_16x8] ), MEMBER( qenc_pixel_ads2 ) },
    { 0, SLOT( ads[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_ads2 ) },
    { 0, SLOT( ads[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_ads2 ) },
    { 0, SLOT( ads[QENC_PIXEL_4x8] ), MEMBER( qenc_pixel_ads2 ) },
    { 0, SLOT( ads[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_ads1 ) },
    { 0, SLOT( ads[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_ads1 ) },
    { 0, SLOT( ssim_end4 ), MEMBER( qenc_pixel_ssim_end4 ) },
    { 0, SLOT( intra_satd_x3_16x16 ), MEMBER( qenc_pixel_intra_satd_x3_16x16 ) },
    { 0, SLOT( intra_sad_x3_8x8c ), MEMBER( qenc_pixel_intra_sad_x3_8x8c ) },
    { 0, SLOT( intra_satd_x3_4x4 ), MEMBER( qenc_pixel_intra_satd_x3_4x4 ) },
    { 0, SLOT( intra_sa8d_x3_8x8 ), MEMBER( qenc_pixel_intra_sa8d_x3_8x8 ) },
    { 0, SLOT( intra_sad_x3_8x8 ), MEMBER( qenc_pixel_intra_sad_x3_8x8 ) },
    /* the comparison copies belong to the encoder's metric choice */
    { AVX, SLOT( mb_cmp[QENC_PIXEL_16x16] ), nullptr },
    { AVX, SLOT( fpel_cmp_x4[QENC_PIXEL_8x8] ), nullptr },
    { AVX, SLOT( intra_mb_cmp_x3_8x8 ), nullptr },
#if QENC_HAVE_SIMD
    /* SSE2 flagged slow: satd, hadamard_ac and ads stay MMXEXT, sa8d is SSE2 */
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( satd[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_satd_16x16_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( sa8d[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sa8d_16x16_sse2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( hadamard_ac[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_hadamard_ac_8x8_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( ads[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_ads2_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( var[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_var_8x8_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( var[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_var_16x16_sse2 ) },
    /* satd 4x4 never gets an SSE2 member */
    { SSE2, SLOT( satd[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_satd_4x4_mmx2 ) },
    { SSE2, SLOT( satd_x3[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_satd_x3_4x4_mmx2 ) },
    { SSE2, SLOT( satd[QENC_PIXEL_4x8] ), MEMBER( qenc_pixel_satd_4x8_sse2 ) },
    /* SSSE3 on an Atom without fast shuffles */
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( ssd[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_ssd_16x16_sse2_mask ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( ssd[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_ssd_4x4_mmx ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( satd[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_satd_16x16_sse2 ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( sa8d[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sa8d_8x8_sse2 ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( hadamard_ac[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_hadamard_ac_16x16_ssse3 ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( ads[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_ads1_ssse3 ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( var2_8x8 ), MEMBER( qenc_pixel_var2_8x8_ssse3 ) },
    { SSSE3 | QENC_CPU_SLOWATOM, SLOT( intra_satd_x3_4x4 ), MEMBER( qenc_pixel_intra_satd_x3_4x4_ssse3 ) },
    { SSSE3 | QENC_CPU_FASTSHUFFLE, SLOT( ssd[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_ssd_16x16_ssse3 ) },
    { SSSE3 | QENC_CPU_SLOW_MOD4_STACK, SLOT( hadamard_ac[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_hadamard_ac_16x16_mmx2 ) },
    /* AVX: ads 8x8 and 4x4 keep SSSE3, sa8d keeps SSE4.1 */
    { AVX, SLOT( ads[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_ads1_ssse3 ) },
    { AVX, SLOT( ads[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_ads1_ssse3 ) },
    { AVX, SLOT( ads[QENC_PIXEL_4x8] ), MEMBER( qenc_pixel_ads2_avx ) },
    { AVX, SLOT( sa8d[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sa8d_16x16_sse4 ) },
    { AVX, SLOT( sa8d[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sa8d_8x8_sse4 ) },
    { AVX, SLOT( satd[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_satd_4x4_avx ) },
    { AVX, SLOT( ssd[QENC_PIXEL_4x8] ), MEMBER( qenc_pixel_ssd_4x8_ssse3 ) },
    { AVX, SLOT( ssd[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_ssd_8x4_avx ) },
    { AVX, SLOT( var[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_var_8x8_avx ) },
    { AVX | QENC_CPU_SSE2SLOW, SLOT( var[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_var_8x8_avx ) },
    { AVX, SLOT( ssim_end4 ), MEMBER( qenc_pixel_ssim_end4_avx ) },
    { SSE4, SLOT( hadamard_ac[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_hadamard_ac_8x16_sse4 ) },
    { SSE4 | QENC_CPU_SLOW_MOD4_STACK, SLOT( hadamard_ac[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_hadamard_ac_8x16_mmx2 ) },
    { SSE2 | QENC_CPU_CACHE64, SLOT( ssd[QENC_PIXEL_16x8] ), MEMBER( qenc_pixel_ssd_16x8_sse2_mask ) },
    { SSE2 | QENC_CPU_CACHE64, SLOT( ssd[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_ssd_8x16_sse2 ) },
    { MMX2, SLOT( intra_sa8d_x3_8x8 ), MEMBER( qenc_pixel_intra_sa8d_x3_8x8_mmx2 ) },
    { QENC_CPU_MMX, SLOT( ssd[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_ssd_4x4_mmx ) },
    { QENC_CPU_MMX, SLOT( satd[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_satd_4x4 ) },
#endif
#if QENC_HAVE_SIMD
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW, SLOT( sad_aligned[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_aligned_16x16_sse2 ) },
    { AVX, SLOT( sad[QENC_PIXEL_4x4] ), MEMBER( qenc_pixel_sad_4x4_mmx2 ) },
    { AVX, SLOT( sad_aligned[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sad_8x8_mmx2 ) },
    { AVX, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_sse2 ) },
    { AVX | QENC_CPU_SSE2FAST, SLOT( sad_x4[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sad_x4_8x8_sse2 ) },
    { AVX | QENC_CPU_SSE2FAST | QENC_CPU_CACHE64, SLOT( sad_x4[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_sad_x4_8x4_mmx2 ) },
    { SSE3 | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_16x8] ), MEMBER( qenc_pixel_sad_16x8_sse3 ) },
    { AVX, SLOT( intra_sad_x3_8x8 ), MEMBER( qenc_pixel_intra_sad_x3_8x8_avx ) },
    { SSSE3, SLOT( intra_sad_x3_8x8c ), MEMBER( qenc_pixel_intra_sad_x3_8x8c_ssse3 ) },
    { SSE2 | QENC_CPU_SSEMISALIGN, SLOT( sad_x3[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_x3_16x16_sse2_misalign ) },
#endif
#if QENC_HAVE_SIMD
    /* 64-byte lines: the 16-wide entries end with the latest of the line-split and LDDQU versions */
    { SSSE3 | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_cache64_ssse3 ) },
    { SSE2 | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_cache64_sse2 ) },
    { SSE2 | QENC_CPU_CACHE64 | QENC_CPU_SSEMISALIGN, SLOT( sad_x4[QENC_PIXEL_16x8] ), MEMBER( qenc_pixel_sad_x4_16x8_sse2_misalign ) },
    { SSE2 | QENC_CPU_SSE2SLOW | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_cache64_mmx2 ) },
    { AVX | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_sad_8x16_cache64_mmx2 ) },
    { AVX | QENC_CPU_SSE2FAST | QENC_CPU_CACHE64, SLOT( sad_x3[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_sad_x3_8x16_cache64_sse2 ) },
    { AVX | QENC_CPU_CACHE64, SLOT( sad_x3[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sad_x3_8x8_cache64_mmx2 ) },
    /* 32-byte lines: kept only where no SSE2 member follows */
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE32, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_sse2 ) },
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE32, SLOT( sad[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sad_8x8_cache32_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_CACHE32, SLOT( sad_x3[QENC_PIXEL_8x8] ), MEMBER( qenc_pixel_sad_x3_8x8_sse2 ) },
    { SSE2 | QENC_CPU_CACHE32, SLOT( sad_x4[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_sad_x4_8x16_cache32_mmx2 ) },
    { SSE2 | QENC_CPU_CACHE32, SLOT( sad[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_sad_8x4_cache32_mmx2 ) },
    { SSSE3 | QENC_CPU_CACHE64, SLOT( sad_x4[QENC_PIXEL_16x8] ), MEMBER( qenc_pixel_sad_x4_16x8_cache64_ssse3 ) },
    { SSE3 | QENC_CPU_CACHE64, SLOT( sad_x3[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_x3_16x16_sse3 ) },
    { SSE2 | QENC_CPU_CACHE64, SLOT( sad_x3[QENC_PIXEL_8x16] ), MEMBER( qenc_pixel_sad_x3_8x16_cache64_mmx2 ) },
    { SSE2 | QENC_CPU_CACHE64, SLOT( sad_x3[QENC_PIXEL_8x4] ), MEMBER( qenc_pixel_sad_x3_8x4_mmx2 ) },
    { MMX2 | QENC_CPU_CACHE32 | QENC_CPU_CACHE64, SLOT( sad[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_16x16_cache32_mmx2 ) },
    { SSE2 | QENC_CPU_SSE2SLOW | QENC_CPU_CACHE64, SLOT( sad_x4[QENC_PIXEL_16x16] ), MEMBER( qenc_pixel_sad_x4_16x16_cache64_mmx2 ) },
#endif
};

} // namespace

// A change to the order of installs shows up here, since a later store to a slot replaces an
// earlier one; when a new member takes over a slot, its row has to change with the code.
TEST( PixelInit, InstallsTheExpectedMembers )
{
    // The lambda passes on only the flags of the row, not its slot or expected member, and calls
    // the initialiser directly without asking what the host supports. That is why an AVX row can
    // be checked on a processor without AVX.
    pellix_test::expect_installs( installs, []( const install_t &row, table_t *t ) { qenc_pixel_init( row.cpu, t ); } );
}

// Covers whole groups of slots with flags 0, where the rows above pick out single ones. It asks
// only for null or non-null, apart from the sad pair; which portable routine belongs in a slot is
// left to the rows.
TEST( PixelInit, NoFlagsGivesEveryPortableRoutine )
{
    table_t t;
    // With 0x5a in every byte, a pointer the initialiser skips is not null. The nullptr checks
    // below therefore prove that it stored null itself, rather than inheriting it from zeroed
    // memory.
    memset( &t, 0x5a, sizeof(t) );
    qenc_pixel_init( 0, &t );
    // Seven entries, one for each block size named in the rows above, from 16x16 down to 4x4. The
    // sa8d and var arrays are not in this loop, as not every size has a member: the rows expect
    // nullptr at 16x8 and 8x16.
    for( int i = 0; i < 7; i++ )
    {
        // Pointers are compared, not results: without flags the aligned slot has no routine of its
        // own and shares the portable one, so sad_aligned 8x4 holds qenc_pixel_sad_8x4.
        EXPECT_EQ( t.sad_aligned[i], t.sad[i] );
        EXPECT_NE( t.sad[i], nullptr );
        EXPECT_NE( t.ssd[i], nullptr );
        EXPECT_NE( t.satd[i], nullptr );
        EXPECT_NE( t.sad_x3[i], nullptr );
        EXPECT_NE( t.sad_x4[i], nullptr );
        EXPECT_NE( t.satd_x3[i], nullptr );
        EXPECT_NE( t.satd_x4[i], nullptr );
        // These five arrays wait for the encoder's metric choice, so the initialiser has to null
        // them; a leftover pointer would look like a choice already made.
        EXPECT_EQ( t.mb_cmp[i], nullptr );
        EXPECT_EQ( t.mb_cmp_unaligned[i], nullptr );
        EXPECT_EQ( t.fpel_cmp[i], nullptr );
        EXPECT_EQ( t.fpel_cmp_x3[i], nullptr );
        EXPECT_EQ( t.fpel_cmp_x4[i], nullptr );
    }
    // hadamard_ac is checked for the first four entries only, unlike the seven-entry arrays above,
    // so an index past 3 has no expectation here.
    for( int i = 0; i < 4; i++ )
        EXPECT_NE( t.hadamard_ac[i], nullptr );
    // From here on the slots are single pointers, not arrays by block size, so each needs its own
    // line; a new member of this kind has to be added by hand.
    EXPECT_NE( t.vsad, nullptr );
    EXPECT_NE( t.var2_8x8, nullptr );
    EXPECT_NE( t.ssd_nv12_core, nullptr );
    EXPECT_NE( t.ssim_4x4x2_core, nullptr );
    // The intra members come in pairs for each block type: 16x16, 8x8c and 4x4 have a satd and a
    // sad form, while 8x8 has sa8d and sad.
    EXPECT_NE( t.intra_satd_x3_16x16, nullptr );
    EXPECT_NE( t.intra_sad_x3_16x16, nullptr );
    EXPECT_NE( t.intra_satd_x3_8x8c, nullptr );
    EXPECT_NE( t.intra_sad_x3_8x8c, nullptr );
    EXPECT_NE( t.intra_satd_x3_4x4, nullptr );
    EXPECT_NE( t.intra_sad_x3_4x4, nullptr );
    EXPECT_NE( t.intra_sa8d_x3_8x8, nullptr );
    EXPECT_NE( t.intra_sad_x3_8x8, nullptr );
    // Like the mb_cmp arrays, these copies must be null. The 8x8 one is covered by a row of the
    // table instead, under AVX flags.
    EXPECT_EQ( t.intra_mb_cmp_x3_16x16, nullptr );
    EXPECT_EQ( t.intra_mb_cmp_x3_8x8c, nullptr );
    EXPECT_EQ( t.intra_mb_cmp_x3_4x4, nullptr );
}

/* The initialiser reads nothing but its arguments. */
TEST( PixelInit, SameFlagsSameTable )
{
    // Two tables start from different bytes and go through the same call. A slot that is skipped
    // keeps 0x11 bytes in one and 0x22 in the other, so the final comparison catches it just as it
    // catches a value that depends on earlier state.
    table_t a, b;
    memset( &a, 0x11, sizeof(a) );
    memset( &b, 0x22, sizeof(b) );
    // This flag pair reaches the line-split choices as well as the AVX ones: the rows expect the
    // cache64_mmx2 member for sad 8x16 under it.
    qenc_pixel_init( AVX | QENC_CPU_CACHE64, &a );
    qenc_pixel_init( AVX | QENC_CPU_CACHE64, &b );
    // memcmp looks at the whole struct, null slots included, so it holds only if the initialiser
    // writes every byte of the table; a new field that is left unset fails here even if no row
    // mentions it.
    EXPECT_EQ( memcmp( &a, &b, sizeof(a) ), 0 );
}
