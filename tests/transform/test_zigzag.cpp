/* Coefficient scans, lossless subtraction and the CAVLC 8x8 interleave. */
#include <gtest/gtest.h>

#include "common/dct.h"
#include "tests/support/test_support.h"
#include "tests/transform/block_buffers.h"

using namespace transform_test;
using pellix_test::rng_t;

namespace {

// The portable routines (flags 0), built afresh by each test that needs them. The index is the
// same 0 = frame, 1 = field used by qenc_zigzag_scan4, qenc_zigzag_scan8 and standard_scan, so one
// loop variable selects matching entries from all of them.
struct zigzag_tables_t
{
    qenc_zigzag_functions_t table[2]; /* frame, field */
    zigzag_tables_t()
    {
        memset( table, 0, sizeof(table) );
        qenc_zigzag_init( 0, &table[0], &table[1] );
    }
};

/* Scan position k of the standard's tables (Tables 8-13, 8-14), as x*n + y. */
std::vector<int> standard_scan( int n, int field )
{
    std::vector<long> t = pellix_test::read_table_numbers( n == 4 ? "scan_4x4.txt" : "scan_8x8.txt" );
    std::vector<int> scan;
    // A row is five numbers: one that is skipped, then x and y for the frame scan, then x and y
    // for the field scan. Field 0 reads columns 1 and 2, field 1 columns 3 and 4. With n = 4, x =
    // 1 and y = 2 become 1*4 + 2 = 6. An incomplete last row is dropped.
    for( size_t k = 0; k + 4 < t.size(); k += 5 )
        scan.push_back( (int)( n * t[k + 1 + 2*field] + t[k + 2 + 2*field] ) );
    return scan;
}

} // namespace

TEST( Zigzag, ScanTablesAreTheStandardScans )
{
    for( int field = 0; field < 2; field++ )
    {
        std::vector<int> s4 = standard_scan( 4, field );
        std::vector<int> s8 = standard_scan( 8, field );
        // Checked before the loops, which would read past the end of a table that came back empty
        // or short.
        ASSERT_EQ( s4.size(), 16u );
        ASSERT_EQ( s8.size(), 64u );
        for( int k = 0; k < 16; k++ )
            EXPECT_EQ( qenc_zigzag_scan4[field][k], s4[k] ) << "field " << field << " k " << k;
        for( int k = 0; k < 64; k++ )
            EXPECT_EQ( qenc_zigzag_scan8[field][k], s8[k] ) << "field " << field << " k " << k;
    }
}

TEST( Zigzag, ScanFollowsTheTable )
{
    zigzag_tables_t z;
    rng_t rng( pellix_test::test_seed() + 20 );
    for( int field = 0; field < 2; field++ )
    {
        std::vector<int> s4 = standard_scan( 4, field );
        std::vector<int> s8 = standard_scan( 8, field );
        // The 8 extra entries are a guard zone behind the 64 levels of scan_8x8.
        alignas(16) dctcoef in[64], out[64 + 8];
        // Each coefficient holds its own index, so the output is the scan itself and a mismatch
        // prints the position that was wrongly read.
        for( int i = 0; i < 64; i++ )
            in[i] = (dctcoef)i;
        z.table[field].scan_4x4( out, in );
        for( int k = 0; k < 16; k++ )
            EXPECT_EQ( out[k], s4[k] );
        for( int iter = 0; iter < 20; iter++ )
        {
            for( int i = 0; i < 64; i++ )
                in[i] = (dctcoef)rng.range( -32768, 32767 );
            // Marks the whole output, so the guard entries 64 to 71 show any write beyond the last
            // level.
            for( int i = 0; i < 72; i++ )
                out[i] = 0x5555;
            z.table[field].scan_8x8( out, in );
            for( int k = 0; k < 64; k++ )
                ASSERT_EQ( out[k], in[s8[k]] );
            for( int k = 64; k < 72; k++ )
                ASSERT_EQ( out[k], 0x5555 );
            // out is deliberately not marked again: it still holds the levels of scan_8x8, so
            // entry 16 must keep the value that call put there.
            z.table[field].scan_4x4( out, in );
            for( int k = 0; k < 16; k++ )
                ASSERT_EQ( out[k], in[s4[k]] );
            ASSERT_EQ( out[16], in[s8[16]] ) << "scan_4x4 wrote past its 16 levels";
        }
    }
}

/* Lossless coding: levels are the raw differences in scan order, and the
 * reconstruction becomes the source. */
TEST( Zigzag, SubtractGivesScannedDifferencesAndCopiesTheSource )
{
    zigzag_tables_t z;
    rng_t rng( pellix_test::test_seed() + 21 );
    block_buffers_t b;
    for( int iter = 0; iter < 400; iter++ )
    {
        // The bits of iter pick the case, so that the choices combine. For iter = 24: field 0, n =
        // 4, ac set since 6 % 3 is 0, and kind 3. The ac form exists for 4x4 only.
        int field = iter & 1;
        int n = (iter >> 1) & 1 ? 8 : 4;
        int ac = n == 4 && (iter >> 2) % 3 == 0;
        int kind = (iter >> 3) % 4; /* 0 random, 1 equal, 2 only the DC differs, 3 one AC pixel differs */
        b.fill_random( rng, n );
        // Kinds 1 to 3 all start from a source equal to the prediction; kinds 2 and 3 then break
        // the equality at one pixel.
        if( kind >= 1 )
            for( int y = 0; y < n; y++ )
                memcpy( &b.fenc[y * QENC_FENC_STRIDE], &b.fdec[y * QENC_FDEC_STRIDE], n );
        // XOR with a nonzero constant changes the pixel whatever its random value, here by +64 or
        // -64.
        if( kind == 2 )
            b.fenc[0] = (pixel)( b.fdec[0] ^ 0x40 );
        // Column 1 of row 2, away from the DC position. Flipping bits 7 and 0 gives a difference
        // of 127 or 129 in size, of either sign.
        if( kind == 3 )
            b.fenc[2 * QENC_FENC_STRIDE + 1] = (pixel)( b.fdec[2 * QENC_FDEC_STRIDE + 1] ^ 0x81 );
        // The call overwrites fdec with the source, so the expected differences must come from a
        // copy taken before it.
        block_buffers_t before = b;
        std::vector<int> scan = standard_scan( n, field );

        alignas(16) dctcoef level[64];
        // A mark too large for a difference of 8-bit pixels, so a routine that never stores the DC
        // is noticed.
        dctcoef dc = 0x1234;
        int ret;
        if( ac )
            ret = z.table[field].subtract_4x4ac( level, b.fenc, b.fdec, &dc );
        else if( n == 4 )
            ret = z.table[field].subtract_4x4( level, b.fenc, b.fdec );
        else
            ret = z.table[field].subtract_8x8( level, b.fenc, b.fdec );

        int any = 0;
        for( int k = 0; k < n*n; k++ )
        {
            // Undoes the x*n + y packing of standard_scan: with n = 4, entry 6 is x = 1, y = 2.
            int x = scan[k] / n, y = scan[k] % n;
            int expect = before.residual( x, y );
            // The AC form hands the first difference out through dc, writes 0 in its place and
            // leaves it out of the return value. With kind 2 it must therefore return 0 although a
            // pixel differs.
            if( ac && k == 0 )
            {
                ASSERT_EQ( dc, expect );
                expect = 0;
            }
            ASSERT_EQ( level[k], expect ) << "n " << n << " field " << field << " ac " << ac << " k " << k;
            any |= expect;
        }
        // The comparison is with a bool, so the result must be exactly 0 or 1, not just nonzero.
        ASSERT_EQ( ret, any != 0 );
        for( int y = 0; y < n; y++ )
            for( int x = 0; x < n; x++ )
                ASSERT_EQ( b.fdec[y * QENC_FDEC_STRIDE + x], before.fenc[y * QENC_FENC_STRIDE + x] );
        ASSERT_TRUE( b.margins_intact( n ) );
        ASSERT_EQ( 0, memcmp( b.fenc, before.fenc, sizeof(b.fenc) ) );
        // With equal blocks the copy changes nothing, so the whole buffer must stay identical,
        // surroundings included.
        if( kind == 1 )
        {
            ASSERT_EQ( 0, memcmp( b.fdec_all, before.fdec_all, sizeof(b.fdec_all) ) );
        }
    }
}

TEST( Zigzag, SubtractEdgeCases )
{
    zigzag_tables_t z;
    block_buffers_t b;
    b.mark();
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            b.fenc[y * QENC_FENC_STRIDE + x] = b.fdec[y * QENC_FDEC_STRIDE + x] = 7;
    /* A difference can be negative. */
    b.fenc[0] = 0;
    // 0 - 5 must come out as -5; kept in an unsigned byte it would be 251.
    b.fdec[0] = 5;
    alignas(16) dctcoef level[16];
    EXPECT_EQ( z.table[0].subtract_4x4( level, b.fenc, b.fdec ), 1 );
    EXPECT_EQ( level[0], -5 );

    /* Only the top-left differs: the AC form returns 0 and reports the DC. */
    b.fenc[0] = 0;
    // The call above has copied the source over the 5, so the difference must be set up again.
    b.fdec[0] = 5;
    dctcoef dc = 0;
    // A stale value, so the 0 expected below has to be written by the routine.
    level[0] = 99;
    EXPECT_EQ( z.table[0].subtract_4x4ac( level, b.fenc, b.fdec, &dc ), 0 );
    EXPECT_EQ( level[0], 0 );
    EXPECT_EQ( dc, -5 );
    // The DC pixel is reconstructed too, even when the return value is 0.
    EXPECT_EQ( b.fdec[0], 0 );
}

TEST( Zigzag, InterleaveForCavlc )
{
    zigzag_tables_t z;
    EXPECT_EQ( z.table[0].interleave_8x8_cavlc, z.table[1].interleave_8x8_cavlc );
    rng_t rng( pellix_test::test_seed() + 22 );
    for( int iter = 0; iter < 200; iter++ )
    {
        alignas(16) dctcoef src[64], dst[64];
        for( int i = 0; i < 64; i++ )
            src[i] = (dctcoef)( rng.range( 0, 3 ) ? 0 : rng.range( -100, 100 ) );
        // Random levels seldom leave a list of 16 empty, so every fourth round forces it. The step
        // cycles through 1 to 4: step 1 clears everything, step 2 empties lists 0 and 2, step 4
        // empties list 0, and step 3 clears positions in all four lists.
        if( iter % 4 == 0 )
            for( int i = 0; i < 64; i += 1 + (iter / 4) % 4 )
                src[i] = 0;
        uint8_t nnz[16];
        memset( nnz, 0xEE, sizeof(nnz) );
        z.table[0].interleave_8x8_cavlc( dst, src, nnz );
        for( int list = 0; list < 4; list++ )
        {
            int any = 0;
            /* Entry k of list n is scan position 4k + n (clause 7.3.5.3). */
            for( int k = 0; k < 16; k++ )
            {
                ASSERT_EQ( dst[16*list + k], src[4*k + list] );
                any |= src[4*k + list];
            }
            // Lists 0 to 3 map to entries 0, 1, 8 and 9, a 2x2 square in rows of 8. The entry is a
            // 0 or 1 flag, not a count of levels.
            ASSERT_EQ( nnz[(list & 1) + 8*(list >> 1)], any != 0 );
        }
        for( int i = 0; i < 16; i++ )
        {
            // The other twelve entries must keep their mark.
            if( i != 0 && i != 1 && i != 8 && i != 9 )
            {
                ASSERT_EQ( nnz[i], 0xEE ) << "nnz[" << i << "] written";
            }
        }
    }

    alignas(16) dctcoef src[64] = { 0 }, dst[64];
    // Position 21 is 4*5 + 1, so entry 5 of list 1, which is stored at 16*1 + 5 = 21 again. Only
    // the flag of list 1 is set, and it is 1 although the level is 3.
    src[21] = 3;
    uint8_t nnz[16];
    memset( nnz, 0xEE, sizeof(nnz) );
    z.table[0].interleave_8x8_cavlc( dst, src, nnz );
    EXPECT_EQ( dst[21], 3 );
    EXPECT_EQ( nnz[1], 1 );
    EXPECT_EQ( nnz[0], 0 );
    EXPECT_EQ( nnz[8], 0 );
    EXPECT_EQ( nnz[9], 0 );
}
