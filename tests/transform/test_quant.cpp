/* Quantisation, dequantisation (against clause 8.5), chroma DC optimisation,
 * noise reduction, decimation and the coefficient inspection routines. */
#include <gtest/gtest.h>

#include <vector>

#include "common/dct.h"
#include "common/quant.h"
#include "tests/support/test_support.h"
#include "tests/transform/h264_ref.h"

using pellix_test::rng_t;

namespace {

// Passing 0 as the CPU flags selects the portable routines, so the tests below pin down the
// reference code and not a SIMD member. Clearing the table first means a slot the initialiser did
// not fill would hold null instead of stack garbage.
qenc_quant_functions_t portable()
{
    qenc_quant_functions_t f;
    memset( &f, 0, sizeof(f) );
    qenc_quant_init_cqm( 0, 0, &f );
    return f;
}

/* Dequantisation tables in the encoder's layout built from the standard's
 * normAdjust and a weight list w[pos] (pos = n*j + i, as the coefficients). */
struct dequant_tables_t
{
    alignas(16) int d4[6][16];
    alignas(16) int d8[6][64];
    uint8_t w4[16], w8[64];
    // A null rng gives the flat matrix, weight 16 everywhere. Otherwise each weight is drawn from
    // 1 to 255, so no coefficient is scaled by zero. The weights stay in w4 and w8 because the
    // reference formulas take the weight itself, while the encoder routines take the finished
    // products.
    explicit dequant_tables_t( rng_t *rng )
    {
        for( int k = 0; k < 16; k++ )
            w4[k] = rng ? (uint8_t)rng->range( 1, 255 ) : 16;
        for( int k = 0; k < 64; k++ )
            w8[k] = rng ? (uint8_t)rng->range( 1, 255 ) : 16;
        for( int m = 0; m < 6; m++ )
        {
            // Entries hold weight times normAdjust for QP % 6 only; the QP / 6 part is left to the
            // dequantiser's shift. For flat weights at m = 0 and k = 0 the entry is 16 * 10 = 160.
            for( int k = 0; k < 16; k++ )
                d4[m][k] = w4[k] * h264_ref::norm_adjust().n4( m, k % 4, k / 4 );
            for( int k = 0; k < 64; k++ )
                d8[m][k] = w8[k] * h264_ref::norm_adjust().n8( m, k % 8, k / 8 );
        }
    }
};

// Works on the magnitude and puts the sign back afterwards, because shifting a negative product
// right would round away from zero. Zero takes the second branch and gives -((f * m) >> 16), which
// is 0 as long as f * m stays below 65536; the callers keep it at 32768 or less.
long quant_ref( long x, long m, long f )
{
    return x > 0 ? ((f + x) * m) >> 16 : -(((f - x) * m) >> 16);
}

} // namespace

TEST( Quant, WorkedValues )
{
    qenc_quant_functions_t f = portable();
    // The inputs straddle the threshold for a multiplier of 13107 and a bias of 2: (3 + 2) * 13107
    // = 65535 falls one short of 65536 and gives 0, while (4 + 2) * 13107 = 78642 gives 1. The
    // entries not listed are zero and must stay zero.
    alignas(16) dctcoef dct[16] = { 3, 4, -4, 0, -3 };
    alignas(16) uint16_t mf[16], bias[16];
    for( int i = 0; i < 16; i++ )
    {
        mf[i] = 13107;
        bias[i] = 2;
    }
    // The return value is a flag and not a count: two levels survive here, yet 1 is expected.
    EXPECT_EQ( f.quant_4x4( dct, mf, bias ), 1 );
    EXPECT_EQ( dct[0], 0 );
    EXPECT_EQ( dct[1], 1 );
    EXPECT_EQ( dct[2], -1 );
    EXPECT_EQ( dct[3], 0 );
    EXPECT_EQ( dct[4], 0 );

    // The DC form takes a single multiplier and bias in place of arrays. Both 3 and -3 stop just
    // under the threshold, so the block empties and the flag must be 0.
    alignas(16) dctcoef small[4] = { 3, -3, 0, 1 };
    EXPECT_EQ( f.quant_2x2_dc( small, 13107, 2 ), 0 );
    for( int i = 0; i < 4; i++ )
        EXPECT_EQ( small[i], 0 );
}

/* Random blocks over the domain of the encoder's tables (m <= 65535 and
 * f * m <= 32768), extremes included; signs are symmetric. */
TEST( Quant, MatchesFormulaAndIsSignSymmetric )
{
    qenc_quant_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 30 );
    for( int iter = 0; iter < 2000; iter++ )
    {
        int n = iter % 4 == 0 ? 64 : 16;
        alignas(16) dctcoef dct[64], neg[64], orig[64];
        alignas(16) uint16_t mf[64], bias[64];
        int shared_mf = rng.range( 1, 65535 );
        // Dividing 32768 by the multiplier keeps f * m within the stated domain. A multiplier of
        // 13107 allows a bias up to 2, and any multiplier above 32768 allows only 0.
        int shared_bias = rng.range( 0, 32768 / shared_mf );
        for( int i = 0; i < n; i++ )
        {
            mf[i] = (uint16_t)( iter % 9 == 0 ? 65535 : rng.range( 1, 65535 ) );
            bias[i] = (uint16_t)rng.range( 0, 32768 / mf[i] );
            int x = rng.range( -32767, 32767 );
            if( iter % 5 == 0 )
                x = rng.range( -40, 40 );
            // The special cases overwrite x in turn, so the later ones win: small values near the
            // rounding threshold, then alternating extremes, then a single -32768 in the first
            // entry.
            if( iter % 13 == 0 )
                x = i & 1 ? 32767 : -32767;
            if( iter % 17 == 0 && i == 0 )
                x = -32768;
            orig[i] = dct[i] = (dctcoef)x;
            // -32768 has no positive counterpart in 16 bits, so it is copied unchanged and the
            // symmetry check further down skips it.
            neg[i] = (dctcoef)( x == -32768 ? x : -x );
        }
        int nz = n == 64 ? f.quant_8x8( dct, mf, bias ) : f.quant_4x4( dct, mf, bias );
        int any = 0;
        for( int i = 0; i < n; i++ )
        {
            ASSERT_EQ( dct[i], (dctcoef)quant_ref( orig[i], mf[i], bias[i] ) ) << "x " << orig[i] << " m " << mf[i] << " f " << bias[i];
            any |= dct[i];
        }
        // The flag is compared with a boolean, so a routine that returned the OR of its levels or
        // a count would fail even though both are non-zero.
        ASSERT_EQ( nz, any != 0 );
        n == 64 ? f.quant_8x8( neg, mf, bias ) : f.quant_4x4( neg, mf, bias );
        for( int i = 0; i < n; i++ )
        {
            if( orig[i] != -32768 )
            {
                ASSERT_EQ( neg[i], -dct[i] );
            }
        }

        /* The DC forms: one multiplier and bias for every entry. */
        alignas(16) dctcoef dc[16], dc2[4];
        for( int i = 0; i < 16; i++ )
            dc[i] = orig[i];
        // The 2x2 block is the first four coefficients of the 4x4 one. With the same multiplier
        // and bias, its results must equal the first four of dc, so the formula needs checking
        // just once.
        memcpy( dc2, orig, sizeof(dc2) );
        int nz16 = f.quant_4x4_dc( dc, shared_mf, shared_bias );
        int nz4 = f.quant_2x2_dc( dc2, shared_mf, shared_bias );
        int any16 = 0, any4 = 0;
        for( int i = 0; i < 16; i++ )
        {
            ASSERT_EQ( dc[i], (dctcoef)quant_ref( orig[i], shared_mf, shared_bias ) );
            any16 |= dc[i];
            if( i < 4 )
            {
                ASSERT_EQ( dc2[i], dc[i] );
                any4 |= dc2[i];
            }
        }
        ASSERT_EQ( nz16, any16 != 0 );
        ASSERT_EQ( nz4, any4 != 0 );
    }
}

/* Clause 8.5.12.1 and 8.5.13.1 with flat and random weights, every QP; the
 * results keep the low 16 bits of the exact value. */
TEST( Quant, DequantMatchesClause8_5_12_1 )
{
    qenc_quant_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 31 );
    for( int t = 0; t < 20; t++ )
    {
        // The first pass uses flat weights and the other nineteen use random ones.
        dequant_tables_t tab( t ? &rng : nullptr );
        for( int qp = 0; qp <= 51; qp++ )
        {
            alignas(16) dctcoef c4[16], c8[64];
            int l4[16], l8[64];
            // Odd passes draw levels from the full 16-bit range, where results can exceed 16 bits
            // and wrap. Even passes shrink the range as the scale grows: at QP 51 the bound is
            // 2000 >> 8 = 7.
            int bound = t % 2 ? 32767 : 2000 >> (qp / 6);
            // Dequantisation works in place, so the levels are also kept as plain integers for the
            // reference formula to read afterwards.
            for( int k = 0; k < 16; k++ )
                c4[k] = (dctcoef)( l4[k] = rng.range( -bound, bound ) );
            for( int k = 0; k < 64; k++ )
                c8[k] = (dctcoef)( l8[k] = rng.range( -bound, bound ) );
            f.dequant_4x4( c4, tab.d4, qp );
            f.dequant_8x8( c8, tab.d8, qp );
            for( int k = 0; k < 16; k++ )
            {
                // The reference is computed at full width and then cut to the coefficient type,
                // because the routine is expected to wrap and not to saturate. k % 4 and k / 4 are
                // the same i and j that built the table.
                long ref = h264_ref::scale4x4( l4[k], qp, k % 4, k / 4, tab.w4[k] );
                ASSERT_EQ( c4[k], (dctcoef)ref ) << "qp " << qp << " k " << k << " level " << l4[k];
            }
            for( int k = 0; k < 64; k++ )
            {
                long ref = h264_ref::scale8x8( l8[k], qp, k % 8, k / 8, tab.w8[k] );
                ASSERT_EQ( c8[k], (dctcoef)ref ) << "qp " << qp << " k " << k << " level " << l8[k];
            }
        }
    }
}

TEST( Quant, DequantWorkedValues )
{
    qenc_quant_functions_t f = portable();
    dequant_tables_t flat( nullptr );
    // With flat weights a level of 1 meets the table entry 160. QP 0 rounds and shifts right, (160
    // + 8) >> 4 = 10; QP 24 is the point where the shift is zero, giving 160; QP 30 shifts left by
    // one, giving 320.
    struct { int qp; int out; } cases[] = { { 0, 10 }, { 24, 160 }, { 30, 320 } };
    for( auto &tc : cases )
    {
        alignas(16) dctcoef c[16] = { 1 };
        f.dequant_4x4( c, flat.d4, tc.qp );
        EXPECT_EQ( c[0], tc.out ) << "qp " << tc.qp;
    }
    /* 8x8: rounding right shifts below QP 36, left shifts from there. */
    alignas(16) dctcoef c[64] = { 1 };
    f.dequant_8x8( c, flat.d8, 30 );
    EXPECT_EQ( c[0], (320 + 1) >> 1 ); /* 20 * 16 = 320, s = -1 */
    alignas(16) dctcoef e[64] = { 1 };
    // QP 36 is where the 8x8 shift reaches zero, so the product 20 * 16 = 320 comes through
    // unchanged.
    f.dequant_8x8( e, flat.d8, 36 );
    EXPECT_EQ( e[0], 320 );
    alignas(16) dctcoef g[64] = { -3 };
    // A negative level checks that the rounding term is added before an arithmetic shift: -958 >>
    // 2 rounds down to -240, whereas division toward zero would give -239.
    f.dequant_8x8( g, flat.d8, 24 ); /* (-960 + 2) >> 2 */
    EXPECT_EQ( g[0], -240 );
}

/* The inverse luma DC path (Hadamard, then dequant_4x4_dc) against clause
 * 8.5.10, every QP. */
TEST( Quant, LumaDcPathMatchesClause8_5_10 )
{
    qenc_quant_functions_t f = portable();
    qenc_dct_functions_t d;
    qenc_dct_init( 0, &d );
    rng_t rng( pellix_test::test_seed() + 32 );
    for( int t = 0; t < 12; t++ )
    {
        dequant_tables_t tab( t ? &rng : nullptr );
        for( int qp = 0; qp <= 51; qp++ )
        {
            int c[4][4];
            alignas(16) dctcoef blk[16];
            int bound = t % 3 == 0 ? 2047 : 64;
            // The levels go in as the transpose of c, but the results are read row by row further
            // down. The inverse transform therefore has to transpose as well as transform; using
            // the same index order on both sides would compare the block with its own transpose.
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                    blk[4*j + i] = (dctcoef)( c[i][j] = rng.range( -bound, bound ) );
            d.idct4x4dc( blk );
            // The routine receives the whole table, yet the reference is given only the weight at
            // position 0. Each of the sixteen DC values must therefore be scaled by the first
            // entry of the QP % 6 row, not by the entry at its own position.
            f.dequant_4x4_dc( blk, tab.d4, qp );
            long dcy[4][4];
            h264_ref::luma_dc( c, qp, tab.w4[0], dcy );
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                    ASSERT_EQ( blk[4*i + j], (dctcoef)dcy[i][j] ) << "qp " << qp << " weight " << (int)tab.w4[0];
        }
    }
}

/* High QPs with large levels and custom weights: the left-shift branch must
 * be well defined (the sanitizer would flag a signed overflow) and keep the
 * low 16 bits. */
TEST( Quant, DequantLeftShiftDoesNotOverflow )
{
    qenc_quant_functions_t f = portable();
    alignas(16) int d4[6][16], d8[6][64];
    for( int m = 0; m < 6; m++ )
    {
        // The constants pair the largest normAdjust value of each block size, 29 for 4x4 and 58
        // for 8x8, with the largest weight, 255. No table built from 8-bit weights holds a bigger
        // multiplier.
        for( int k = 0; k < 16; k++ )
            d4[m][k] = 29 * 255;
        for( int k = 0; k < 64; k++ )
            d8[m][k] = 58 * 255;
    }
    // QP / 6 is 8, 10 and 11 here, so the 4x4 shifts are 4, 6 and 7 and the other two routines
    // shift by 2, 4 and 5. At QP 51 the 4x4 product -32768 * 7395 * 16 is already about -3.9
    // billion, outside a signed 32-bit integer.
    for( int qp : { 51, 63, 69 } )
    {
        alignas(16) dctcoef c4[16], c8[64], dc[16];
        for( int k = 0; k < 16; k++ )
            c4[k] = dc[k] = (dctcoef)( k & 1 ? 32767 : -32768 );
        for( int k = 0; k < 64; k++ )
            c8[k] = (dctcoef)( k & 1 ? 32767 : -32768 );
        f.dequant_4x4( c4, d4, qp );
        f.dequant_8x8( c8, d8, qp );
        f.dequant_4x4_dc( dc, d4, qp );
        for( int k = 0; k < 16; k++ )
        {
            long x = k & 1 ? 32767 : -32768;
            // The expected value multiplies by a power of two, since shifting a negative x left is
            // undefined before C++20. The cast then keeps the low 16 bits, as the routine must.
            ASSERT_EQ( c4[k], (dctcoef)( x * 29 * 255 * (1L << (qp / 6 - 4)) ) );
            ASSERT_EQ( dc[k], (dctcoef)( x * 29 * 255 * (1L << (qp / 6 - 6)) ) );
        }
        for( int k = 0; k < 64; k++ )
        {
            long x = k & 1 ? 32767 : -32768;
            ASSERT_EQ( c8[k], (dctcoef)( x * 58 * 255 * (1L << (qp / 6 - 6)) ) );
        }
    }
}

/* optimize_chroma_dc against the chroma DC reconstruction of clause 8.5.11:
 * levels only move toward zero and every reconstructed DC, (dcC + 32) >> 6,
 * stays the same. */
TEST( Quant, OptimizeChromaDcKeepsTheReconstruction )
{
    qenc_quant_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 33 );
    int changed = 0;
    for( int iter = 0; iter < 5000; iter++ )
    {
        int qp = rng.range( 0, 39 );
        int weight = iter % 3 ? 16 : rng.range( 1, 255 );
        int ls = weight * h264_ref::norm_adjust().n4( qp % 6, 0, 0 );
        // The optimiser takes one multiplier with the QP / 6 shift already applied. For flat
        // weights at QP 24 that is 160 << 4 = 2560.
        int dmf = ls << (qp / 6);
        // Levels shrink as QP rises, from 40 at QP 0 to 5 at QP 39, and one iteration in four uses
        // tiny levels so that all-zero reconstructions turn up too.
        int bound = iter % 4 == 0 ? 3 : 40 >> (qp / 12);
        alignas(16) dctcoef dct[4];
        int before[4];
        for( int k = 0; k < 4; k++ )
            dct[k] = (dctcoef)( before[k] = rng.range( -bound, bound ) );

        // Maps four levels to the four rounded DC values a decoder would see. Rounding is what
        // leaves room to optimise: with flat weights at QP 0, a transformed sum of 7 gives (35 +
        // 32) >> 6 = 1 and a sum of 19 gives (95 + 32) >> 6 = 1 as well.
        auto rec = []( const int lv[4], int qp_, int w ) {
            int c[2][2] = { { lv[0], lv[1] }, { lv[2], lv[3] } };
            int dcc[2][2];
            h264_ref::chroma_dc( c, qp_, w, dcc );
            std::vector<int> r;
            for( int i = 0; i < 2; i++ )
                for( int j = 0; j < 2; j++ )
                    r.push_back( (dcc[i][j] + 32) >> 6 );
            return r;
        };
        std::vector<int> r0 = rec( before, qp, weight );
        bool all_zero = true;
        for( int v : r0 )
            all_zero = all_zero && v == 0;

        int ret = f.optimize_chroma_dc( dct, dmf );
        int after[4] = { dct[0], dct[1], dct[2], dct[3] };
        // When the input already reconstructs to nothing, the routine must return 0 and leave the
        // levels as they were, even if some are non-zero. The checks below assume a visible
        // reconstruction, so this case ends here.
        if( all_zero )
        {
            ASSERT_EQ( ret, 0 );
            for( int k = 0; k < 4; k++ )
                ASSERT_EQ( after[k], before[k] ) << "an all-zero reconstruction is left alone";
            continue;
        }
        ASSERT_TRUE( rec( after, qp, weight ) == r0 ) << "qp " << qp << " levels " << before[0] << " " << before[1] << " " << before[2] << " " << before[3];
        int any = 0;
        for( int k = 0; k < 4; k++ )
        {
            ASSERT_LE( abs( after[k] ), abs( before[k] ) );
            // A level may vanish or keep its sign, but not cross zero. A level that started at 0
            // is held there by the magnitude check above.
            ASSERT_TRUE( after[k] == 0 || (after[k] > 0) == (before[k] > 0) );
            any |= after[k];
            changed += after[k] != before[k];
        }
        ASSERT_EQ( ret, any != 0 );
        ASSERT_EQ( ret, 1 ) << "a non-zero reconstruction needs a non-zero level";
    }
    // A routine that changed nothing would pass the checks on non-zero reconstructions, so this
    // demands that a fair number of levels were really reduced.
    EXPECT_GT( changed, 100 );
}

TEST( Quant, DenoiseDct )
{
    qenc_quant_functions_t f = portable();
    rng_t rng( pellix_test::test_seed() + 34 );
    for( int iter = 0; iter < 200; iter++ )
    {
        int size = iter % 2 ? 64 : 16;
        alignas(16) dctcoef dct[64], orig[64];
        alignas(16) int32_t sum[64], sum0[64];
        alignas(16) uint16_t offset[64];
        for( int i = 0; i < size; i++ )
        {
            // The very first coefficient is -32768, whose magnitude 32768 does not fit in 16 bits.
            // It shows that both the running sum and the subtraction use a wider type.
            orig[i] = dct[i] = (dctcoef)( iter == 0 && i == 0 ? -32768 : rng.range( -3000, 3000 ) );
            sum0[i] = sum[i] = rng.range( 0, 1 << 20 );
            offset[i] = (uint16_t)rng.range( 0, 4000 );
        }
        f.denoise_dct( dct, sum, offset, size );
        for( int i = 0; i < size; i++ )
        {
            int a = abs( orig[i] );
            // The sum grows by the magnitude before the offset is taken off. The level then loses
            // the offset, stops at zero instead of changing sign, and gets its original sign back.
            ASSERT_EQ( sum[i], sum0[i] + a );
            int v = a - offset[i];
            ASSERT_EQ( dct[i], (dctcoef)( v < 0 ? 0 : orig[i] < 0 ? -v : v ) );
        }
    }
    /* An offset above the magnitude clears the level but counts it fully. */
    alignas(16) dctcoef dct[16] = { -7, 7 };
    alignas(16) int32_t sum[16] = { 0 };
    alignas(16) uint16_t offset[16] = { 10, 3 };
    f.denoise_dct( dct, sum, offset, 16 );
    EXPECT_EQ( dct[0], 0 );
    EXPECT_EQ( sum[0], 7 );
    EXPECT_EQ( dct[1], 4 );
    EXPECT_EQ( sum[1], 7 );
}

namespace {

/* Decimation score written from its description: every non-zero level
 * scores table[zeros between it and the next non-zero level below, or the
 * start]; a magnitude above 1 scores 9. */
int decimate_ref( const dctcoef *l, int n, const uint8_t *table )
{
    int score = 0;
    int prev = -1;
    for( int i = 0; i < n; i++ )
        if( l[i] )
        {
            if( abs( l[i] ) > 1 )
                return 9;
            score += table[i - prev - 1];
            prev = i;
        }
    return score;
}

} // namespace

TEST( Quant, DecimateScores )
{
    qenc_quant_functions_t f = portable();
    // Each row lists the positions of the levels, how many of them to use and the expected score.
    // The -1 in the empty row is just a label for a failure message, since n = 0 keeps it from
    // being used as an index.
    struct { int pos[3]; int n; int score16; } cases[] =
    {
        { { -1 }, 0, 0 },
        { { 5 }, 1, 1 },
        { { 0 }, 1, 3 },
        { { 0, 1 }, 2, 6 },
        { { 3, 15 }, 2, 1 + 0 },
        { { 2, 4 }, 2, 2 + 2 },
    };
    for( auto &tc : cases )
    {
        alignas(16) dctcoef l[16] = { 0 };
        for( int k = 0; k < tc.n; k++ )
            l[tc.pos[k]] = k & 1 ? -1 : 1;
        EXPECT_EQ( f.decimate_score16( l ), tc.score16 ) << tc.pos[0];
    }
    alignas(16) dctcoef two[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2 };
    EXPECT_EQ( f.decimate_score16( two ), 9 );
    EXPECT_EQ( f.decimate_score15( two ), 9 );
    /* score15 counts the range 1..15: a level at 1 has no zeros below it. */
    alignas(16) dctcoef ac[16] = { 0, 1 };
    // The same block scores differently because the two routines start counting at different
    // elements: from element 1 the run is 0 and scores 3, from element 0 it is 1 and scores 2.
    EXPECT_EQ( f.decimate_score15( ac ), 3 );
    EXPECT_EQ( f.decimate_score16( ac ), 2 );
    alignas(16) dctcoef l64[64] = { 0 };
    l64[63] = 1;
    EXPECT_EQ( f.decimate_score64( l64 ), 0 );
    l64[63] = 0;
    // In the 8x8 table a run of 3 still scores the full 3, while the run of 63 above scores
    // nothing. Adding a level right after it brings another run of 0 and a total of 6.
    l64[3] = -1;
    EXPECT_EQ( f.decimate_score64( l64 ), 3 );
    l64[4] = 1;
    EXPECT_EQ( f.decimate_score64( l64 ), 6 );

    rng_t rng( pellix_test::test_seed() + 35 );
    for( int iter = 0; iter < 3000; iter++ )
    {
        alignas(16) dctcoef l[64];
        int density = 1 + iter % 12;
        // A higher density value means fewer levels, so both short and long runs occur. One
        // iteration in five also allows magnitudes up to 3, which exercises the early result of 9.
        for( int i = 0; i < 64; i++ )
            l[i] = (dctcoef)( rng.range( 0, density ) ? 0 : (iter % 5 ? (rng.range( 0, 1 ) ? 1 : -1) : rng.range( -3, 3 )) );
        ASSERT_EQ( f.decimate_score64( l ), decimate_ref( l, 64, qenc_decimate_table8 ) );
        ASSERT_EQ( f.decimate_score16( l ), decimate_ref( l, 16, qenc_decimate_table4 ) );
        // Element 0 is cleared after the 16-level check has used it. decimate_score15 takes the
        // pointer to the full block and skips that element itself, whereas the reference is handed
        // the 15 levels directly.
        l[0] = 0;
        ASSERT_EQ( f.decimate_score15( l ), decimate_ref( l + 1, 15, qenc_decimate_table4 ) );
    }
}

TEST( Quant, CoeffLastAndLevelRun )
{
    qenc_quant_functions_t f = portable();
    // Categories with the same number of levels must share one routine: the luma DC block has 16
    // like a 4x4 block, and both AC categories have 15.
    EXPECT_EQ( f.coeff_last[QENC_CAT_LUMA_DC], f.coeff_last[QENC_CAT_LUMA_4x4] );
    EXPECT_EQ( f.coeff_last[QENC_CAT_CHROMA_AC], f.coeff_last[QENC_CAT_LUMA_AC] );
    EXPECT_EQ( f.coeff_level_run[QENC_CAT_LUMA_DC], f.coeff_level_run[QENC_CAT_LUMA_4x4] );
    EXPECT_EQ( f.coeff_level_run[QENC_CAT_CHROMA_AC], f.coeff_level_run[QENC_CAT_LUMA_AC] );

    alignas(16) dctcoef cdc[4] = { 0, 5, 0, 0 };
    EXPECT_EQ( f.coeff_last[QENC_CAT_CHROMA_DC]( cdc ), 1 );
    alignas(16) dctcoef z[64] = { 0 };
    // An empty block gives -1, one below the first valid index.
    EXPECT_EQ( f.coeff_last[QENC_CAT_CHROMA_DC]( z ), -1 );
    EXPECT_EQ( f.coeff_last[QENC_CAT_LUMA_8x8]( z ), -1 );

    alignas(16) dctcoef ex[16] = { 0, 0, 3, 0, -1 };
    qenc_run_level_t rl;
    // Levels are listed from the highest position down, and run[j] counts the zeros directly below
    // level j. Here -1 at index 4 has one zero below it, and 3 at index 2 has two.
    EXPECT_EQ( f.coeff_level_run[QENC_CAT_LUMA_4x4]( ex, &rl ), 2 );
    EXPECT_EQ( rl.last, 4 );
    EXPECT_EQ( rl.level[0], -1 );
    EXPECT_EQ( rl.level[1], 3 );
    EXPECT_EQ( rl.run[0], 1 );
    EXPECT_EQ( rl.run[1], 2 );

    // The loop uses the category number as an index into both this list and the function tables,
    // so the order here must follow the QENC_CAT_ values.
    static const int sizes[6] = { 16, 15, 16, 4, 15, 64 };
    rng_t rng( pellix_test::test_seed() + 36 );
    for( int iter = 0; iter < 3000; iter++ )
    {
        int cat = iter % 6;
        int n = sizes[cat];
        alignas(16) dctcoef blk[64 + 8];
        for( int i = 0; i < 72; i++ )
            blk[i] = 0x7777; /* past the block: must not count */
        int density = 1 + (iter / 6) % 8;
        int any = 0;
        const int start = n == 15 ? 1 : 0; /* 15-level categories get element 1 */
        for( int i = 0; i < n; i++ )
        {
            blk[start + i] = (dctcoef)( rng.range( 0, density ) ? 0 : rng.range( -50, 50 ) );
            any |= blk[start + i];
        }
        // A level is forced in when the draw left none. The search for the last level below has no
        // lower bound and would run off the front of an empty block.
        if( !any )
            blk[start + rng.range( 0, n - 1 )] = (dctcoef)( rng.range( 0, 1 ) ? 1 : -1 );
        blk[0] = start ? (dctcoef)0x7777 : blk[0];
        const dctcoef *p = blk + start;
        int last = n - 1;
        while( !p[last] )
            last--;
        ASSERT_EQ( f.coeff_last[cat]( p ), last ) << "category " << cat;
        // Category 5, the 8x8 block, is checked for its last coefficient only.
        if( cat == 5 )
            continue;
        qenc_run_level_t r;
        // Filling the result with a pattern beforehand keeps a field the routine forgot to write
        // from passing as a plausible zero.
        memset( &r, 0xCC, sizeof(r) );
        int count = f.coeff_level_run[cat]( p, &r );
        ASSERT_EQ( r.last, last );
        /* Rebuild the block from the levels and the runs above the lowest. */
        dctcoef rebuilt[64] = { 0 };
        int pos = last;
        for( int j = 0; j < count; j++ )
        {
            ASSERT_GE( pos, 0 );
            rebuilt[pos] = r.level[j];
            ASSERT_NE( r.level[j], 0 );
            if( j < count - 1 )
                pos -= 1 + r.run[j];
        }
        for( int i = 0; i < n; i++ )
            ASSERT_EQ( rebuilt[i], p[i] ) << "category " << cat << " at " << i;
        /* The portable routine stores the zeros below the lowest level too. */
        ASSERT_EQ( r.run[count - 1], pos );
    }
}
