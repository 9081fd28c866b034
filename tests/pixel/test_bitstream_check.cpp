/* The vector emulation-prevention routines, through the routine checker. */
#include <gtest/gtest.h>

#include "tests/checkasm/check_bitstream.h"

// Runs the routines that qenc_bitstream_init installs for the host CPU's flag sets through the
// checker, then puts the table built for flags 0 through the checker's self check. Both tests hand
// their seed to expect_clean along with the result.
TEST( BitstreamCheck, EveryInstalledEscapeMatchesPortable )
{
    uint32_t seed = pellix_test::test_seed();
    auto sets = pellix_check::flag_sets( pellix_check::host_cpu() );
    auto r = pellix_check::run<qenc_bitstream_functions_t>( qenc_bitstream_init, pellix_check::bitstream_registry(), sets, seed );
    pellix_check::expect_clean( r, seed );
    for( const std::string &t : r.tested )
        printf( "checked %s\n", t.c_str() );
#if QENC_HAVE_SIMD
    // The count is demanded only when the host reports AVX, since a SIMD build can also run on a
    // lesser CPU.
    if( pellix_check::host_cpu() & QENC_CPU_AVX )
    {
        EXPECT_GE( r.tested.size(), 3u ) << "the MMXEXT, SSE2 and AVX versions run on this machine";
    }
#endif
}

TEST( BitstreamCheck, CheckerRunsCleanOnThePortableRoutine )
{
    uint32_t seed = pellix_test::test_seed();
    qenc_bitstream_functions_t t;
    qenc_bitstream_init( 0, &t );
    auto r = pellix_check::self_check( t, pellix_check::bitstream_registry(), seed );
    pellix_check::expect_clean( r, seed );
}
