/* Every pixel member this machine can run, against the portable routine. */
#include <gtest/gtest.h>

#include "tests/checkasm/check_pixel.h"

namespace {

using table_t = qenc_pixel_functions_t;

// Runs the checker from check_pixel.h over the pixel function table, then tests the checker
// itself. A run takes an initialiser, a registry, a list of CPU flag sets and a seed, and returns
// the members tested and the failures found. Two planted routines, one with a short sum and one
// that writes past its scores, prove that failures are reported. The other tests cover the choice
// of flag sets and a run on the portable table.
int wrong_sad_8x8( const pixel *pix1, int i_stride1, const pixel *pix2, int i_stride2 )
{
    /* misses the last row */
    int s = 0;
    for( int y = 0; y < 7; y++ )
        for( int x = 0; x < 8; x++ )
            s += abs( pix1[y * i_stride1 + x] - pix2[y * i_stride2 + x] );
    return s;
}

void wrong_sad_x4_8x8( const pixel *fenc, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3, int stride, int scores[4] )
{
    // The first four scores are right, so only a look past them can expose this routine; the
    // caller must own at least five ints.
    qenc_pixel_sad_x4_8x8( fenc, p0, p1, p2, p3, stride, scores );
    scores[4] = 0; /* one score too many */
}

} // namespace

TEST( PixelCheck, EveryInstalledMemberMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto sets = pellix_check::flag_sets( pellix_check::host_cpu() );
    auto r = pellix_check::run<table_t>( qenc_pixel_init, pellix_check::pixel_registry(), sets, seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
}

/* The checker must notice a wrong member; a member installed in two slots
 * is checked in each. */
TEST( PixelCheck, CatchesAWrongMember )
{
    uint32_t seed = pellix_test::test_seed();
    auto init = []( uint32_t cpu, table_t *t ) {
        // The real initialiser must run first: run after the lines below, it would undo the
        // planted members.
        qenc_pixel_init( cpu, t );
        if( cpu & QENC_CPU_MMX2 )
        {
            t->sad[QENC_PIXEL_8x8] = wrong_sad_8x8;
            t->sad_aligned[QENC_PIXEL_8x8] = wrong_sad_8x8;
            t->sad_x4[QENC_PIXEL_8x8] = wrong_sad_x4_8x8;
        }
    };
    std::vector<pellix_check::flag_set_t> sets = { { "none", 0 }, { "mmx2", QENC_CPU_MMX | QENC_CPU_MMX2 },
                                                   { "mmx2+sse", QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE } };
    auto r = pellix_check::run<table_t>( init, pellix_check::pixel_registry(), sets, seed );
    /* the real vector members of these sets are run too, and stay clean */
    bool sad = false, aligned = false, x4 = false;
    for( const std::string &f : r.failures )
    {
        // rfind from position 0 is a prefix test; ending at mmx2, it accepts both the mmx2 and the
        // mmx2+sse set.
        bool s = f.rfind( "pixel.sad[8x8] at mmx2", 0 ) == 0;
        bool a = f.rfind( "pixel.sad_aligned[8x8]", 0 ) == 0;
        bool x = f.rfind( "pixel.sad_x4[8x8]", 0 ) == 0 && f.find( "score 4" ) != std::string::npos;
        EXPECT_TRUE( s || a || x ) << f;
        sad |= s;
        aligned |= a;
        x4 |= x;
    }
    EXPECT_TRUE( sad );
    EXPECT_TRUE( aligned );
    EXPECT_TRUE( x4 );
}

TEST( PixelCheck, FlagSetsAreMaskedByTheHost )
{
    auto sets = pellix_check::flag_sets( QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE );
    ASSERT_FALSE( sets.empty() );
    EXPECT_EQ( sets[0].cpu, 0u );
    for( const auto &s : sets )
    {
        EXPECT_EQ( s.cpu & ( QENC_CPU_SSE2 | QENC_CPU_SSSE3 | QENC_CPU_AVX | QENC_CPU_SSEMISALIGN ), 0u ) << s.name;
    }
    bool cache64 = false;
    // The mask above holds no cache flag, so this passes only if flag_sets adds line-size variants
    // of its own.
    for( const auto &s : sets )
        cache64 |= ( s.cpu & QENC_CPU_CACHE64 ) && ( s.cpu & QENC_CPU_MMX2 );
    EXPECT_TRUE( cache64 );
}

TEST( PixelCheck, CheckersRunCleanOnThePortableTable )
{
    uint32_t seed = pellix_test::test_seed();
    qenc_pixel_functions_t t;
    qenc_pixel_init( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::pixel_registry(), seed );
    pellix_check::expect_clean( r, seed );
    // A run that tested nothing would also have no failures, hence the minimum count.
    EXPECT_GT( r.tested.size(), 20u );
}
