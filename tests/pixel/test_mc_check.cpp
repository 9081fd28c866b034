/* Every motion-compensation member this machine can run, against the portable routine. */
#include <gtest/gtest.h>

#include "tests/checkasm/check_mc.h"

namespace {

using table_t = qenc_mc_functions_t;

// The portable filter runs first, so the planes come out right and the bit flipped after it is the
// only difference to find.
void wrong_hpel( pixel *dsth, pixel *dstv, pixel *dstc, const pixel *src, int stride, int width, int height, int16_t *buf )
{
    qenc_hpel_filter( dsth, dstv, dstc, src, stride, width, height, buf );
    dstc[( height - 1 ) * stride + width + 40] ^= 1; /* beyond the border it may use */
}

// With weight 32 the sum is shifted without a rounding 1: samples 1 and 2 give 1, where nearest
// gives 2. Other weights keep the rounding + 32, so a checker has to try 32 to notice.
void wrong_avg_8x8( pixel *dst, int ds, const pixel *s1, int st1, const pixel *s2, int st2, int weight )
{
    /* rounds down instead of to nearest */
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
            dst[y * ds + x] = weight == 32 ? (pixel)( ( s1[y * st1 + x] + s2[y * st2 + x] ) >> 1 )
                                           : qenc_clip_pixel( ( s1[y * st1 + x] * weight + s2[y * st2 + x] * ( 64 - weight ) + 32 ) >> 6 );
}

} // namespace

TEST( McCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto sets = pellix_check::flag_sets( pellix_check::host_cpu() );
    auto r = pellix_check::run<table_t>( qenc_mc_init, pellix_check::mc_registry(), sets, seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
}

TEST( McCheck, CatchesWrongResultsAndStrayWrites )
{
    uint32_t seed = pellix_test::test_seed();
    // The real table goes in first and is then overridden; in the other order qenc_mc_init would
    // overwrite the wrong members. The set "none" lacks the MMX2 bit and keeps the real table.
    auto init = []( uint32_t cpu, table_t *t ) {
        qenc_mc_init( cpu, t );
        if( cpu & QENC_CPU_MMX2 )
        {
            t->hpel_filter = wrong_hpel;
            t->avg[QENC_PIXEL_8x8] = wrong_avg_8x8;
        }
    };
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx2", QENC_CPU_MMX | QENC_CPU_MMX2 } };
    auto r = pellix_check::run<table_t>( init, pellix_check::mc_registry(), sets, seed );
    bool hpel = false, avg = false;
    for( const std::string &f : r.failures )
    {
        // rfind at position 0 matches just the start, so a single message must both name this
        // member and set and carry the phrase for this kind of failure.
        hpel |= f.rfind( "mc.hpel_filter at mmx2", 0 ) == 0 && f.find( "wrote outside" ) != std::string::npos;
        avg |= f.rfind( "mc.avg[8x8] at mmx2", 0 ) == 0 && f.find( "expected" ) != std::string::npos;
    }
    EXPECT_TRUE( hpel );
    EXPECT_TRUE( avg );
    EXPECT_EQ( r.tested.size(), 2u );
}

/* The output comparison itself: exact inside, slack beside, nothing elsewhere. */
TEST( McCheck, OutputComparison )
{
    pellix_check::guarded_buf_t a( 64 * 8 ), b( 64 * 8 );
    std::vector<std::string> failures;
    pellix_check::context_t c( 1, "test", &failures );
    // Columns 0 to 7 of rows 0 to 3 must agree; 2 columns to the left and 4 to the right may
    // differ.
    pellix_check::region_t r = { 0, 8, 0, 4, 2, 4 };
    a.mark(); b.mark();
    b.data()[64 * 2 + 10] = 1;           /* in the right slack */
    b.data()[64 * 3 - 1] = 1;            /* in the left slack of row 3 */
    EXPECT_TRUE( pellix_check::compare_output( a, b, 0, 64, r, c, "slack" ) );
    b.data()[64 * 1 + 3] = 1;            /* inside */
    EXPECT_FALSE( pellix_check::compare_output( a, b, 0, 64, r, c, "inside" ) );
    b.mark();
    b.data()[64 * 4 + 1] = 1;            /* the row below */
    EXPECT_FALSE( pellix_check::compare_output( a, b, 0, 64, r, c, "below" ) );
    b.mark();
    // Row 0 has 2 slack columns on its left, so column -3 is one past them.
    b.data()[-3] = 1;                    /* the margin */
    EXPECT_FALSE( pellix_check::compare_output( a, b, 0, 64, r, c, "margin" ) );
    EXPECT_EQ( failures.size(), 3u );
}

TEST( McCheck, CheckersRunCleanOnThePortableTable )
{
    uint32_t seed = pellix_test::test_seed();
    qenc_mc_functions_t t;
    qenc_mc_init( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::mc_registry(), seed );
    pellix_check::expect_clean( r, seed );
    // Guards against a registry that runs next to nothing, which would also give a clean result.
    EXPECT_GT( r.tested.size(), 20u );
}
