/* The integer transforms against the standard's equations (clause 8.5 for
 * the inverse ones, matrix products for the forward ones). */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include "common/dct.h"
#include "tests/support/test_support.h"
#include "tests/transform/block_buffers.h"
#include "tests/transform/h264_ref.h"

using namespace transform_test;
using pellix_test::rng_t;

namespace {

// Runs the forward and inverse integer transforms on pixel blocks and compares them with matrix
// products or with the reference inverse. Inputs live in a block_buffers_t: the residual is fenc
// minus fdec, and the inverse routines add to fdec, whose margins are checked for stray writes.
// Coefficients are stored transposed, vertical index i and horizontal j at 4*j + i or 8*j + i,
// while the reference works on [i][j]. The order of blocks depends on the routine, quadrant order
// for most and raster order for the sixteen DC values. Inverse tests skip coefficient blocks that
// the standard doesn't allow.
qenc_dct_functions_t portable()
{
    qenc_dct_functions_t f;
    // An entry that the init call doesn't set stays null, so using it fails at the call and not
    // through a random address.
    memset( &f, 0, sizeof(f) );
    qenc_dct_init( 0, &f );
    return f;
}

/* Position of 4x4 block b of a 16x16 region (quadrant order). */
void block16_offset( int b, int *x, int *y )
{
    *x = 8 * ((b >> 2) & 1) + 4 * (b & 1);
    *y = 8 * (b >> 3) + 4 * ((b >> 1) & 1);
}

/* Residual patterns: random, and the extremes. */
enum pattern_e { P_RANDOM, P_MAX, P_MIN, P_ALTERNATE, P_SMALL, P_COUNT };

// Gives the top left n x n pixels a residual pattern. The residuals are 255, -255, a checkerboard
// of both, or values from -3 to 3, and P_RANDOM keeps what fill_random produced.
void fill_pattern( block_buffers_t &b, rng_t &rng, int pattern, int n )
{
    // This has to come first, since the loop below overwrites only the n x n block and the later
    // margin checks need a prepared buffer.
    b.fill_random( rng, n );
    for( int y = 0; y < n; y++ )
        for( int x = 0; x < n; x++ )
        {
            pixel *e = &b.fenc[y * QENC_FENC_STRIDE + x];
            pixel *d = &b.fdec[y * QENC_FDEC_STRIDE + x];
            switch( pattern )
            {
                case P_MAX: *e = 255; *d = 0; break;
                case P_MIN: *e = 0; *d = 255; break;
                case P_ALTERNATE: *e = ((x + y) & 1) ? 255 : 0; *d = 255 - *e; break;
                // The prediction stays between 100 and 150, so adding up to 3 either way can't
                // wrap the 8-bit pixel.
                case P_SMALL: *d = (pixel)rng.range( 100, 150 ); *e = (pixel)( *d + rng.range( -3, 3 ) ); break;
                default: break;
            }
        }
}

/* Forward 4x4 of the block at (bx, by), by matrix product. */
void ref_forward4( const block_buffers_t &b, int bx, int by, long w[4][4] )
{
    int x[4][4];
    // residual() takes the column first and the row second, while the matrix is indexed by row and
    // then column.
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 4; j++ )
            x[i][j] = b.residual( bx + j, by + i );
    h264_ref::matrix_transform<4>( h264_ref::forward4_matrix(), x, w );
}

// The position is in pixels, and dct points at the 16 coefficients of that one block. A failed
// ASSERT leaves only this helper, so the calling test carries on with its next check.
void expect_forward4( const block_buffers_t &b, const dctcoef *dct, int bx, int by, const char *what )
{
    long w[4][4];
    ref_forward4( b, bx, by, w );
    // Index 1 of dct holds the coefficient with vertical frequency 1 and horizontal 0. Comparing
    // at 4*i + j would test the transposed block.
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 4; j++ )
            ASSERT_EQ( dct[4*j + i], w[i][j] ) << what << " block at " << bx << "," << by
                                               << " vertical " << i << " horizontal " << j;
}

} // namespace

TEST( Dct, Forward4x4MatchesMatrixProduct )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() );
    block_buffers_t b;
    for( int iter = 0; iter < 200; iter++ )
    {
        // Each of the five patterns is used in 40 of the 200 rounds.
        int pattern = iter % P_COUNT;
        alignas(16) dctcoef dct4[16];
        alignas(16) dctcoef dct8[4][16];
        alignas(16) dctcoef dct16[16][16];

        fill_pattern( b, rng, pattern, 16 );
        f.sub4x4_dct( dct4, b.fenc, b.fdec );
        expect_forward4( b, dct4, 0, 0, "sub4x4_dct" );
        f.sub8x8_dct( dct8, b.fenc, b.fdec );
        for( int k = 0; k < 4; k++ )
        {
            int x, y;
            // Quadrant order: block 1 lies to the right of block 0, and block 2 below it.
            quadrant_offset( k, 4, &x, &y );
            expect_forward4( b, dct8[k], x, y, "sub8x8_dct" );
        }
        f.sub16x16_dct( dct16, b.fenc, b.fdec );
        for( int k = 0; k < 16; k++ )
        {
            int x, y;
            // The sixteen blocks go quadrant by quadrant, not row by row. Block 5 is at (12, 0)
            // and block 6 at (8, 4).
            block16_offset( k, &x, &y );
            expect_forward4( b, dct16[k], x, y, "sub16x16_dct" );
        }
        ASSERT_TRUE( b.margins_intact( 16 ) ) << "the forward transforms must not write fdec";
    }
}

/* The 8x8 forward transform approximates T X T^T / 64 with truncating
 * shifts; on residuals that are multiples of 64 every shift is exact. */
TEST( Dct, Forward8x8ExactOnMultiplesOf64 )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 1 );
    block_buffers_t b;
    for( int iter = 0; iter < 100; iter++ )
    {
        b.fill_random( rng, 16 );
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
            {
                // Pixels are 0, 64, 128 or 192, so a residual is a multiple of 64 between -192 and
                // 192.
                b.fenc[y * QENC_FENC_STRIDE + x] = (pixel)( 64 * rng.range( 0, 3 ) );
                b.fdec[y * QENC_FDEC_STRIDE + x] = (pixel)( 64 * rng.range( 0, 3 ) );
            }
        alignas(16) dctcoef dct[4][64];
        f.sub16x16_dct8( dct, b.fenc, b.fdec );
        alignas(16) dctcoef one[64];
        f.sub8x8_dct8( one, b.fenc, b.fdec );
        // The single-block routine and the first block of the larger one read the same pixels, so
        // their output must be identical. The loop below can then test both through dct[0].
        ASSERT_EQ( 0, memcmp( one, dct[0], sizeof(one) ) );
        for( int k = 0; k < 4; k++ )
        {
            int bx, by;
            quadrant_offset( k, 8, &bx, &by );
            int x[8][8];
            long w[8][8];
            for( int i = 0; i < 8; i++ )
                for( int j = 0; j < 8; j++ )
                    x[i][j] = b.residual( bx + j, by + i );
            h264_ref::matrix_transform<8>( h264_ref::forward8_matrix(), x, w );
            for( int i = 0; i < 8; i++ )
                for( int j = 0; j < 8; j++ )
                {
                    // Confirms the premise of the test: an integer matrix applied to multiples of
                    // 64 leaves no remainder, so the division in the next check loses nothing.
                    ASSERT_EQ( 0, w[i][j] % 64 );
                    ASSERT_EQ( dct[k][8*j + i], w[i][j] / 64 ) << "block " << k << " vertical " << i << " horizontal " << j;
                }
        }
        ASSERT_TRUE( b.margins_intact( 16 ) );
    }
}

TEST( Dct, Forward8x8CloseToMatrixOnAnyResidual )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 2 );
    block_buffers_t b;
    double worst = 0;
    for( int iter = 0; iter < 300; iter++ )
    {
        // The constant patterns reach the largest DC: 64 pixels of 255 sum to 16320, which still
        // fits a 16-bit coefficient.
        fill_pattern( b, rng, iter % P_COUNT, 8 );
        alignas(16) dctcoef dct[64];
        f.sub8x8_dct8( dct, b.fenc, b.fdec );
        int x[8][8];
        long w[8][8];
        for( int i = 0; i < 8; i++ )
            for( int j = 0; j < 8; j++ )
                x[i][j] = b.residual( j, i );
        h264_ref::matrix_transform<8>( h264_ref::forward8_matrix(), x, w );
        for( int i = 0; i < 8; i++ )
            for( int j = 0; j < 8; j++ )
            {
                // The matrix is scaled by 8 on both sides, hence the 64. Dividing as a double
                // keeps the fraction, so the error includes what the routine's shifts dropped.
                double err = fabs( dct[8*j + i] - w[i][j] / 64.0 );
                worst = err > worst ? err : worst;
            }
    }
    /* Truncation of the first pass is amplified by at most the second pass's
     * row sums (31/8 per 1-D step); a transposed or mis-signed basis would be
     * off by hundreds. */
    EXPECT_LT( worst, 12.0 );
}

/* Random coefficient blocks the standard allows (every intermediate within
 * 16 bits), in several magnitude classes, over random predictions. */
TEST( Dct, Inverse4x4MatchesClause8_5_12 )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 3 );
    static const int bounds[] = { 1, 8, 64, 512, 4096, 32767 };
    block_buffers_t b;
    int tested = 0;
    for( int iter = 0; iter < 3000; iter++ )
    {
        // The magnitude changes every round and the routine every sixth, so 18 rounds cover all
        // pairings of the two.
        int bound = bounds[iter % 6];
        int which = (iter / 6) % 3; /* 0 add4x4, 1 add8x8, 2 add16x16 */
        int nblocks = which == 0 ? 1 : which == 1 ? 4 : 16;
        alignas(16) dctcoef dct[16][16];
        int d[16][4][4];
        bool legal = true;
        for( int k = 0; k < nblocks; k++ )
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                {
                    // The value is drawn even when the next lines replace it, which keeps the
                    // random sequence the same for the rounds that follow.
                    int v = rng.range( -bound, bound );
                    if( (iter & 7) == 7 )
                        v = (i + j) & 1 ? -bound : bound;
                    d[k][i][j] = v;
                    dct[k][4*j + i] = (dctcoef)v;
                }
        int r[16][4][4];
        // The reference call stands first so that it runs for each block even after one has been
        // found illegal. One illegal block rules out the whole round, because the routine handles
        // all of them in one call.
        for( int k = 0; k < nblocks; k++ )
            legal = h264_ref::inverse4x4( d[k], r[k] ) && legal;
        if( !legal )
            continue;
        tested++;
        int size = which == 0 ? 4 : which == 1 ? 8 : 16;
        b.fill_random( rng, size );
        // Every fifth round has a flat prediction, alternately 0 and 255, so that negative and
        // positive residuals must clip at the ends of the pixel range.
        if( iter % 5 == 0 )
            for( int y = 0; y < size; y++ )
                memset( &b.fdec[y * QENC_FDEC_STRIDE], iter % 10 ? 255 : 0, size );
        // Taken after the prediction is final and before the routine adds to it, since the
        // expected value is built from the old pixels.
        block_buffers_t before = b;
        if( which == 0 )
            f.add4x4_idct( b.fdec, dct[0] );
        else if( which == 1 )
            f.add8x8_idct( b.fdec, (dctcoef (*)[16])dct );
        else
            f.add16x16_idct( b.fdec, dct );
        for( int k = 0; k < nblocks; k++ )
        {
            // The 16x16 routine takes its blocks in the order of block16_offset. For one or four
            // blocks the plain quadrant order applies, and block 0 is at the origin.
            int bx, by;
            if( which == 2 )
                block16_offset( k, &bx, &by );
            else
                quadrant_offset( k, 4, &bx, &by );
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                {
                    int pos = (by + i) * QENC_FDEC_STRIDE + bx + j;
                    ASSERT_EQ( b.fdec[pos], h264_ref::clip1( before.fdec[pos] + r[k][i][j] ) )
                        << "routine " << which << " block " << k << " bound " << bound;
                }
        }
        ASSERT_TRUE( b.margins_intact( size ) );
    }
    // Guards against a test that skips nearly everything. Bounds up to 512 reach at most 512 * 3.5
    // * 3.5 + 32 = 6304 and are legal, and they alone make up 2000 of the 3000 rounds.
    EXPECT_GT( tested, 1500 );
}

TEST( Dct, Inverse8x8MatchesClause8_5_13 )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 4 );
    static const int bounds[] = { 1, 8, 64, 512, 2048, 8192 };
    block_buffers_t b;
    int tested = 0;
    for( int iter = 0; iter < 2000; iter++ )
    {
        int bound = bounds[iter % 6];
        // Six rounds use the single-block routine, then six use the one for four blocks, so each
        // runs with all six bounds.
        bool big = (iter / 6) & 1;
        int nblocks = big ? 4 : 1;
        alignas(16) dctcoef dct[4][64];
        int d[4][8][8];
        bool legal = true;
        for( int k = 0; k < nblocks; k++ )
            for( int i = 0; i < 8; i++ )
                for( int j = 0; j < 8; j++ )
                {
                    /* Sparse blocks reach large magnitudes legally. */
                    int v = (iter % 3 == 0 && rng.range( 0, 7 )) ? 0 : rng.range( -bound, bound );
                    d[k][i][j] = v;
                    dct[k][8*j + i] = (dctcoef)v;
                }
        int r[4][8][8];
        for( int k = 0; k < nblocks; k++ )
            legal = h264_ref::inverse8x8( d[k], r[k] ) && legal;
        if( !legal )
            continue;
        tested++;
        int size = big ? 16 : 8;
        b.fill_random( rng, size );
        block_buffers_t before = b;
        if( big )
            f.add16x16_idct8( b.fdec, dct );
        else
            f.add8x8_idct8( b.fdec, dct[0] );
        for( int k = 0; k < nblocks; k++ )
        {
            int bx, by;
            // The four 8x8 blocks are in quadrant order, at (0, 0), (8, 0), (0, 8) and (8, 8).
            quadrant_offset( k, 8, &bx, &by );
            for( int i = 0; i < 8; i++ )
                for( int j = 0; j < 8; j++ )
                {
                    int pos = (by + i) * QENC_FDEC_STRIDE + bx + j;
                    ASSERT_EQ( b.fdec[pos], h264_ref::clip1( before.fdec[pos] + r[k][i][j] ) )
                        << "block " << k << " bound " << bound << " row " << i << " col " << j;
                }
        }
        ASSERT_TRUE( b.margins_intact( size ) );
    }
    // As in the 4x4 test, this makes sure that enough rounds survive the legality check.
    EXPECT_GT( tested, 800 );
}

/* A lone DC c adds (c + 32) >> 6 everywhere, through the full inverse and
 * through the DC-only routines alike. */
TEST( Dct, DcOnlyReconstruction )
{
    qenc_dct_functions_t f = portable();
    // The values sit on both sides of the rounding steps. (-33 + 32) >> 6 is -1 because the shift
    // rounds down, -32 gives 0, and 31 still gives 0 while 32 gives 1. For -97 the sum is -65,
    // which gives -2.
    struct { int c; int add; } cases[] = { { -33, -1 }, { -32, 0 }, { 31, 0 }, { 32, 1 }, { 95, 1 }, { 96, 2 }, { -97, -2 } };
    block_buffers_t b;
    for( auto &tc : cases )
    {
        b.mark();
        for( int y = 0; y < 16; y++ )
            memset( &b.fdec[y * QENC_FDEC_STRIDE], 100, 16 );
        // The three routines work on separate areas of one buffer: 4x4 at the top left, the four
        // DCs on the 8x8 at the top right, and the 8x8 inverse at the bottom left. Each can then
        // be checked without restoring the pixels.
        alignas(16) dctcoef dct[16] = { 0 };
        dct[0] = (dctcoef)tc.c;
        f.add4x4_idct( b.fdec, dct );
        // Four equal DCs, one for each 4x4 block, must give the same flat change as a single 8x8
        // DC.
        alignas(16) dctcoef dc4[4] = { (dctcoef)tc.c, (dctcoef)tc.c, (dctcoef)tc.c, (dctcoef)tc.c };
        f.add8x8_idct_dc( &b.fdec[8], dc4 );
        alignas(16) dctcoef dc8[64] = { 0 };
        dc8[0] = (dctcoef)tc.c;
        f.add8x8_idct8( &b.fdec[8 * QENC_FDEC_STRIDE], dc8 );
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
                ASSERT_EQ( b.fdec[y * QENC_FDEC_STRIDE + x], 100 + tc.add ) << "add4x4_idct, dc " << tc.c;
        for( int y = 0; y < 8; y++ )
            for( int x = 8; x < 16; x++ )
                ASSERT_EQ( b.fdec[y * QENC_FDEC_STRIDE + x], 100 + tc.add ) << "add8x8_idct_dc, dc " << tc.c;
        for( int y = 8; y < 16; y++ )
            for( int x = 0; x < 8; x++ )
                ASSERT_EQ( b.fdec[y * QENC_FDEC_STRIDE + x], 100 + tc.add ) << "add8x8_idct8, dc " << tc.c;
        ASSERT_TRUE( b.margins_intact( 16 ) );
    }
}

TEST( Dct, DcRoutinesFollowBlockOrder )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 5 );
    block_buffers_t b;
    for( int iter = 0; iter < 100; iter++ )
    {
        b.fill_random( rng, 16 );
        block_buffers_t before = b;
        alignas(16) dctcoef dc[16];
        for( int k = 0; k < 16; k++ )
            dc[k] = (dctcoef)rng.range( -20000, 20000 );
        f.add16x16_idct_dc( b.fdec, dc );
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
            {
                /* raster order of the sixteen blocks */
                int v = (dc[4 * (y / 4) + x / 4] + 32) >> 6;
                int pos = y * QENC_FDEC_STRIDE + x;
                ASSERT_EQ( b.fdec[pos], h264_ref::clip1( before.fdec[pos] + v ) );
            }
        ASSERT_TRUE( b.margins_intact( 16 ) );

        // The second routine starts from the same pixels and uses only the first four DC values,
        // now in quadrant order.
        b = before;
        f.add8x8_idct_dc( b.fdec, dc );
        // The rows run from -1 to 16 over the full stride, so pixels around the 8x8 block are
        // compared too. Outside the block v is 0 and the pixel must be exactly the old one.
        for( int y = -1; y <= 16; y++ )
            for( int x = 0; x < QENC_FDEC_STRIDE; x++ )
            {
                int pos = y * QENC_FDEC_STRIDE + x;
                int v = 0;
                if( y >= 0 && y < 8 && x < 8 )
                    v = (dc[2 * (y / 4) + x / 4] + 32) >> 6; /* quadrant order */
                ASSERT_EQ( b.fdec[pos], v ? h264_ref::clip1( before.fdec[pos] + v ) : before.fdec[pos] );
            }
    }

    /* dc[1] = 64 moves only pixel columns 4..7 of rows 0..3. */
    b.mark();
    for( int y = 0; y < 16; y++ )
        memset( &b.fdec[y * QENC_FDEC_STRIDE], 50, 16 );
    // The change is (64 + 32) >> 6 = 1 in block 1, and (0 + 32) >> 6 = 0 in the other fifteen.
    alignas(16) dctcoef dc[16] = { 0, 64 };
    f.add16x16_idct_dc( b.fdec, dc );
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
            ASSERT_EQ( b.fdec[y * QENC_FDEC_STRIDE + x], (y < 4 && x >= 4 && x < 8) ? 51 : 50 ) << x << "," << y;
}

TEST( Dct, ReconstructionSaturates )
{
    qenc_dct_functions_t f = portable();
    block_buffers_t b;
    b.mark();
    b.fdec[0] = 250;
    b.fdec[1] = 3;
    b.fdec[2] = 0;
    b.fdec[3] = 255;
    for( int y = 1; y < 4; y++ )
        memset( &b.fdec[y * QENC_FDEC_STRIDE], 128, 4 );
    /* Residual +10 everywhere, then -10 everywhere. */
    alignas(16) dctcoef dct[16] = { 640 };
    f.add4x4_idct( b.fdec, dct );
    EXPECT_EQ( b.fdec[0], 255 );
    EXPECT_EQ( b.fdec[1], 13 );
    EXPECT_EQ( b.fdec[2], 10 );
    EXPECT_EQ( b.fdec[3], 255 );
    // Only the first two pixels are reset. The other two keep the results of the first call, so 10
    // falls to 0 and 255 falls to 245.
    b.fdec[0] = 250;
    b.fdec[1] = 3;
    // (-640 + 32) >> 6 is -9.5 rounded down, which is -10, so 3 clips at 0.
    alignas(16) dctcoef neg[16] = { -640 };
    f.add4x4_idct( b.fdec, neg );
    EXPECT_EQ( b.fdec[0], 240 );
    EXPECT_EQ( b.fdec[1], 0 );
    EXPECT_EQ( b.fdec[2], 0 );
    EXPECT_EQ( b.fdec[3], 245 );
}

TEST( Dct, ZeroInZeroOut )
{
    qenc_dct_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 6 );
    block_buffers_t b;
    b.fill_random( rng, 16 );
    // Copying the prediction into the source makes the residual zero everywhere. The rows are
    // copied singly because the two buffers have different strides.
    for( int y = 0; y < 16; y++ )
        memcpy( b.fenc + y * QENC_FENC_STRIDE, b.fdec + y * QENC_FDEC_STRIDE, 16 );
    alignas(16) dctcoef c16[16][16];
    alignas(16) dctcoef c8[4][64];
    alignas(16) dctcoef dc[4];
    // The nonzero fill proves that the routines write every coefficient and don't rely on the
    // caller to clear the output.
    memset( c16, 1, sizeof(c16) );
    memset( c8, 1, sizeof(c8) );
    f.sub16x16_dct( c16, b.fenc, b.fdec );
    f.sub16x16_dct8( c8, b.fenc, b.fdec );
    f.sub8x8_dct_dc( dc, b.fenc, b.fdec );
    for( int i = 0; i < 256; i++ )
        ASSERT_EQ( c16[i / 16][i % 16], 0 );
    for( int i = 0; i < 256; i++ )
        ASSERT_EQ( c8[i / 64][i % 64], 0 );
    for( int i = 0; i < 4; i++ )
        ASSERT_EQ( dc[i], 0 );

    block_buffers_t before = b;
    // The zero coefficients just produced go back in, and the first 16 of them serve as the DC
    // values. Rounding gives 32 >> 6 = 0, so the whole buffer, margins included, must stay as it
    // was.
    f.add16x16_idct( b.fdec, c16 );
    f.add16x16_idct8( b.fdec, c8 );
    f.add16x16_idct_dc( b.fdec, c16[0] );
    EXPECT_EQ( 0, memcmp( before.fdec_all, b.fdec_all, sizeof(b.fdec_all) ) );
}

/* The 2x2 DC transform of the four 4x4 sums: element 1 vertical, 2 horizontal. */
TEST( Dct, Sub8x8DctDc )
{
    qenc_dct_functions_t f = portable();
    block_buffers_t b;
    b.mark();
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            b.fdec[y * QENC_FDEC_STRIDE + x] = 100;
            // The residual is 1 in the left half, so the left blocks sum to 16 each and the right
            // ones to 0. The total is 32 and so is left minus right, which lands at index 2. A
            // routine with the two middle outputs swapped would put it at index 1.
            b.fenc[y * QENC_FENC_STRIDE + x] = x < 4 ? 101 : 100;
        }
    alignas(16) dctcoef dc[4];
    f.sub8x8_dct_dc( dc, b.fenc, b.fdec );
    EXPECT_EQ( dc[0], 32 );
    EXPECT_EQ( dc[1], 0 );
    EXPECT_EQ( dc[2], 32 );
    EXPECT_EQ( dc[3], 0 );

    rng_t rng( pellix_test::test_seed() + 7 );
    for( int iter = 0; iter < 100; iter++ )
    {
        fill_pattern( b, rng, iter % P_COUNT, 8 );
        f.sub8x8_dct_dc( dc, b.fenc, b.fdec );
        int s[2][2] = { { 0, 0 }, { 0, 0 } }; /* [row][column] of the 4x4 blocks */
        for( int y = 0; y < 8; y++ )
            for( int x = 0; x < 8; x++ )
                s[y / 4][x / 4] += b.residual( x, y );
        /* W = H S H with H = [[1,1],[1,-1]]; element (i, j) at 2j + i. */
        int w[2][2];
        w[0][0] = s[0][0] + s[0][1] + s[1][0] + s[1][1];
        w[0][1] = s[0][0] - s[0][1] + s[1][0] - s[1][1];
        w[1][0] = s[0][0] + s[0][1] - s[1][0] - s[1][1];
        w[1][1] = s[0][0] - s[0][1] - s[1][0] + s[1][1];
        for( int i = 0; i < 2; i++ )
            for( int j = 0; j < 2; j++ )
                ASSERT_EQ( dc[2*j + i], w[i][j] );
        ASSERT_TRUE( b.margins_intact( 8 ) );
    }
}

/* The luma DC Hadamard: the inverse is f = A c A of clause 8.5.10; the
 * forward one takes raster input and halves with rounding. */
TEST( Dct, LumaDcHadamard )
{
    qenc_dct_functions_t f = portable();
    // The matrix is symmetric, so it can be used on both sides without a transpose.
    static const int A[4][4] = { {1,1,1,1}, {1,1,-1,-1}, {1,-1,-1,1}, {1,-1,1,-1} };
    rng_t rng( pellix_test::test_seed() + 8 );
    for( int iter = 0; iter < 500; iter++ )
    {
        // Sixteen values of 2040 add up to 32640, which fits 16 bits, while 4080 would give 65280.
        // The inverse therefore runs only in the odd rounds, which use the smaller bound.
        int bound = iter % 2 ? 2040 : 4080;
        int c[4][4];
        alignas(16) dctcoef in[16];
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                // The checkerboard matches the last row of A in both directions, so its whole
                // energy meets in one output, at 16 times the bound.
                c[i][j] = iter % 7 == 0 ? ((i ^ j) & 1 ? -bound : bound) : rng.range( -bound, bound );
                in[4*j + i] = (dctcoef)c[i][j];
            }
        long t[4][4], ac[4][4];
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                t[i][j] = 0;
                for( int k = 0; k < 4; k++ )
                    t[i][j] += A[i][k] * c[k][j];
            }
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                ac[i][j] = 0;
                for( int k = 0; k < 4; k++ )
                    ac[i][j] += t[i][k] * A[k][j];
            }
        alignas(16) dctcoef inv[16];
        // The routine works in place, so it gets a copy of the input.
        memcpy( inv, in, sizeof(inv) );
        if( iter % 2 )
        {
            /* idct4x4dc turns the transposed layout back into raster
             * order: dcY[i][j] of block row i, column j at 4i + j, the order
             * add16x16_idct_dc takes. */
            f.idct4x4dc( inv );
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                    ASSERT_EQ( inv[4*i + j], ac[i][j] );
        }

        /* dct4x4dc on raster DC values X[i][j] = in[4i + j] of sub-block
         * sums, in their range (16 x 255). */
        int x[4][4];
        alignas(16) dctcoef raster[16];
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                // A block full of 4080 is the largest DC: 16 * 4080 = 65280, and halving brings it
                // to 32640, back within 16 bits.
                x[i][j] = iter % 11 == 0 ? 4080 : rng.range( -4080, 4080 );
                raster[4*i + j] = (dctcoef)x[i][j];
            }
        // t is used again, now for the first half of A x A.
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                t[i][j] = 0;
                for( int k = 0; k < 4; k++ )
                    t[i][j] += A[i][k] * x[k][j];
            }
        f.dct4x4dc( raster );
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                long w = 0;
                for( int k = 0; k < 4; k++ )
                    w += t[i][k] * A[k][j];
                // The output is transposed although the input was in raster order. Adding 1 before
                // the shift rounds halves up.
                ASSERT_EQ( raster[4*j + i], (w + 1) >> 1 );
            }
    }

    alignas(16) dctcoef v[16];
    for( int i = 0; i < 16; i++ )
        v[i] = 7;
    // The first output is (16 * 7 + 1) >> 1 = 56, and the others cancel to zero.
    f.dct4x4dc( v );
    EXPECT_EQ( v[0], 56 );
    for( int i = 1; i < 16; i++ )
        EXPECT_EQ( v[i], 0 );
    alignas(16) dctcoef w[16] = { -5 };
    // A lone DC spreads to all sixteen outputs unchanged, since the inverse doesn't halve.
    f.idct4x4dc( w );
    for( int i = 0; i < 16; i++ )
        EXPECT_EQ( w[i], -5 );
}

/* Squared basis norms: 4x4 rows have norms 4 (even) and 10 (odd), the rows of
 * the 8x8 matrix above (scaled by 8) 512/64 or the sums of their squares. */
TEST( Dct, WeightTables )
{
    // The products of two norms are 16, 40 and 100, which give the exact weights 800, 320 and 128,
    // so plain equality is enough.
    const int n4[4] = { 4, 10, 4, 10 };
    for( int u = 0; u < 4; u++ )
        for( int v = 0; v < 4; v++ )
            EXPECT_EQ( qenc_dct4_weight2[4*u + v], 12800 / (n4[u] * n4[v]) );
    const int (&T)[8][8] = h264_ref::forward8_matrix();
    for( int u = 0; u < 8; u++ )
        for( int v = 0; v < 8; v++ )
        {
            double nu = 0, nv = 0;
            for( int k = 0; k < 8; k++ )
            {
                // The matrix is scaled by 8, so its squares are divided by 64. Row 0 has the norm
                // 512 / 64 = 8, which makes the first weight 16384 / 64 = 256.
                nu += T[u][k] * T[u][k] / 64.0;
                nv += T[v][k] * T[v][k] / 64.0;
            }
            // The table holds integers while this quotient has a fraction for some rows, hence the
            // tolerance of 1.
            EXPECT_NEAR( qenc_dct8_weight2[8*u + v], 16384.0 / (nu * nv), 1.0 ) << u << "," << v;
        }

    /* In scan order, with the scans of the shared tables (4x + y). */
    qenc_dct_init_weights();
    std::vector<long> s4 = pellix_test::read_table_numbers( "scan_4x4.txt" );
    std::vector<long> s8 = pellix_test::read_table_numbers( "scan_8x8.txt" );
    // Five numbers a row are needed before the loops index the vectors, so a missing file ends the
    // test here.
    ASSERT_EQ( s4.size(), 16u * 5 );
    ASSERT_EQ( s8.size(), 64u * 5 );
    for( int field = 0; field < 2; field++ )
    {
        for( int k = 0; k < 16; k++ )
        {
            // The coordinates of the frame scan are in columns 1 and 2, those of the field scan in
            // 3 and 4. For k = 1 the frame scan goes to x = 1, y = 0, which is position 4, and the
            // field scan to x = 0, y = 1, which is position 1.
            int pos = 4 * (int)s4[k*5 + 1 + 2*field] + (int)s4[k*5 + 2 + 2*field];
            EXPECT_EQ( qenc_dct4_weight2_zigzag[field][k], qenc_dct4_weight2[pos] );
        }
        for( int k = 0; k < 64; k++ )
        {
            int pos = 8 * (int)s8[k*5 + 1 + 2*field] + (int)s8[k*5 + 2 + 2*field];
            EXPECT_EQ( qenc_dct8_weight2_zigzag[field][k], qenc_dct8_weight2[pos] );
        }
    }
}
