/* The initialisers fill every slot of the transform, scan and quantisation
 * tables, for any set of processor flags. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "common/dct.h"
#include "common/quant.h"

namespace {

/* Cumulative flag levels and the quirk variants the initialisers look at. */
const uint32_t g_flag_sets[] =
{
    0,
    QENC_CPU_MMX,
    QENC_CPU_MMX | QENC_CPU_MMX2,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE2SLOW,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE2FAST | QENC_CPU_SSE3,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_SLOWATOM,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_FASTSHUFFLE,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_SLOWCTZ,
    QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_LZCNT,
    0xffffffffu,
};

/* A routine table seen as its slots. */
template<typename T>
std::vector<void *> slots( const T &t )
{
    // If the size were not a whole number of pointers, the division below would round down and the
    // memcpy would write past the end of the vector.
    static_assert( sizeof(T) % sizeof(void *) == 0 );
    std::vector<void *> v( sizeof(T) / sizeof(void *) );
    // The members have different function types, so the bytes are copied instead of each member
    // being converted. This only makes sense for a table made of nothing but pointers: any other
    // member would be read as a slot too.
    memcpy( v.data(), &t, sizeof(T) );
    return v;
}

} // namespace

TEST( RoutineTables, EverySlotFilled )
{
    for( uint32_t cpu : g_flag_sets )
    {
        qenc_dct_functions_t dctf;
        // Cleared first so that a slot the initialiser skips reads as null. Stack leftovers could
        // otherwise pass the check.
        memset( &dctf, 0, sizeof(dctf) );
        qenc_dct_init( cpu, &dctf );
        // Pins the size of the table: a routine added to the struct fails here until this count
        // and the loop bound below are raised together, so a new slot cannot go unchecked. ASSERT
        // also leaves the test before the loop could index past a shorter table.
        ASSERT_EQ( slots( dctf ).size(), 15u );
        for( size_t i = 0; i < 15; i++ )
            EXPECT_NE( slots( dctf )[i], nullptr ) << "dct slot " << i << " flags " << std::hex << cpu;

        qenc_zigzag_functions_t frame, field;
        memset( &frame, 0, sizeof(frame) );
        memset( &field, 0, sizeof(field) );
        qenc_zigzag_init( cpu, &frame, &field );
        // field has the same type as frame, so one size check covers both.
        ASSERT_EQ( slots( frame ).size(), 6u );
        for( size_t i = 0; i < 6; i++ )
        {
            EXPECT_NE( slots( frame )[i], nullptr ) << "zigzag frame slot " << i;
            EXPECT_NE( slots( field )[i], nullptr ) << "zigzag field slot " << i;
        }

        for( int i_cqm = 0; i_cqm < 3; i_cqm++ )
        {
            // A zeroed encoder with only i_cqm set, so the choice of routines can depend on
            // nothing but that field and the flags.
            qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
            h->param.i_cqm = i_cqm;
            qenc_quant_functions_t qf;
            memset( &qf, 0, sizeof(qf) );
            qenc_quant_init( h, cpu, &qf );
            // Freed before the first ASSERT of this block, which returns from the test on failure
            // and would otherwise leak h. The checks below read only qf.
            free( h );
            ASSERT_EQ( slots( qf ).size(), 12u + 6 + 5 );
            for( size_t i = 0; i < slots( qf ).size(); i++ )
                EXPECT_NE( slots( qf )[i], nullptr ) << "quant slot " << i << " flags " << std::hex << cpu;
            /* The duplicate categories share one routine. */
            EXPECT_EQ( qf.coeff_last[QENC_CAT_LUMA_DC], qf.coeff_last[QENC_CAT_LUMA_4x4] );
            EXPECT_EQ( qf.coeff_last[QENC_CAT_CHROMA_AC], qf.coeff_last[QENC_CAT_LUMA_AC] );
            EXPECT_EQ( qf.coeff_level_run[QENC_CAT_LUMA_DC], qf.coeff_level_run[QENC_CAT_LUMA_4x4] );
            EXPECT_EQ( qf.coeff_level_run[QENC_CAT_CHROMA_AC], qf.coeff_level_run[QENC_CAT_LUMA_AC] );
        }
    }
}

/* The portable tables: frame and field scans differ, the interleave is one
 * routine, and the sizes of the last-coefficient routines are distinct. */
TEST( RoutineTables, PortableShape )
{
    // Not cleared here: EverySlotFilled already covers flags 0.
    qenc_zigzag_functions_t frame, field;
    qenc_zigzag_init( 0, &frame, &field );
    // Compares addresses only, which catches a field slot given the frame routine. What the
    // routines compute is checked in test_zigzag.cpp.
    EXPECT_NE( frame.scan_4x4, field.scan_4x4 );
    EXPECT_NE( frame.scan_8x8, field.scan_8x8 );
    EXPECT_NE( frame.subtract_4x4, field.subtract_4x4 );
    EXPECT_NE( frame.subtract_8x8, field.subtract_8x8 );
    EXPECT_NE( frame.subtract_4x4ac, field.subtract_4x4ac );
    // The interleave works on levels already in scan order, so it does not depend on which scan
    // produced them.
    EXPECT_EQ( frame.interleave_8x8_cavlc, field.interleave_8x8_cavlc );

    qenc_quant_functions_t qf;
    qenc_quant_init_cqm( 0, 0, &qf );
    EXPECT_NE( qf.coeff_last[QENC_CAT_LUMA_AC], qf.coeff_last[QENC_CAT_LUMA_4x4] );
    EXPECT_NE( qf.coeff_last[QENC_CAT_CHROMA_DC], qf.coeff_last[QENC_CAT_LUMA_4x4] );
    EXPECT_NE( qf.coeff_last[QENC_CAT_LUMA_8x8], qf.coeff_last[QENC_CAT_LUMA_4x4] );
}
