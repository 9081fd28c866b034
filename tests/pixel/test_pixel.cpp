/* Block and picture metrics against their definitions. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <vector>

#include "common/pixel.h"
#include "tests/support/test_support.h"

namespace {

using pellix_test::rng_t;

// Checks a table of pixel metric functions and a few picture-level helpers against slow reference
// versions written straight from the formulas. Each test builds its own table with portable(),
// fills small planes with constant, patterned or seeded random samples, and compares the table's
// result with a reference loop or a hand-worked number. The Hadamard references share one
// matrix-product helper, and the intra tests build each prediction themselves and score it with
// the same table's plain metrics. Comparisons are exact, floats included, so the references must
// follow the same rounding and summing order as the metrics.
struct plane_t
{
    int w, h, stride;
    // Must stay declared after stride: members are initialised in declaration order, and the size
    // of v is computed from the stride member.
    std::vector<uint8_t> v;
    // A stride of 0 means the rows are packed at the width. The extra 64 bytes lie after the last
    // row, so v.size() is larger than stride * h.
    plane_t( int w_, int h_, int stride_ = 0 ) : w( w_ ), h( h_ ), stride( stride_ ? stride_ : w_ ), v( stride * h_ + 64 ) {}
    uint8_t *at( int x, int y ) { return v.data() + y * stride + x; }
    uint8_t &operator()( int x, int y ) { return v[y * stride + x]; }
};

// Fills the whole vector, so the columns between width and stride and the 64 tail bytes get the
// value too.
void fill_const( plane_t &p, int value ) { std::fill( p.v.begin(), p.v.end(), (uint8_t)value ); }
void fill_random( plane_t &p, rng_t &rng ) { for( auto &x : p.v ) x = (uint8_t)rng.next(); }
// Writes only the w x h area, with 0 at (0, 0); bytes between width and stride keep their earlier
// contents. Any even-sized block is half 0 and half 255.
void fill_checker( plane_t &p ) { for( int y = 0; y < p.h; y++ ) for( int x = 0; x < p.w; x++ ) p( x, y ) = ((x + y) & 1) ? 255 : 0; }

// Passes 0 as the first argument of the init call. The struct starts uninitialised, so the entries
// the tests call must be filled in by qenc_pixel_init.
qenc_pixel_functions_t portable()
{
    qenc_pixel_functions_t pf;
    qenc_pixel_init( 0, &pf );
    return pf;
}

/* Sylvester Hadamard matrices, unnormalised. */
std::vector<std::vector<int>> hadamard( int n )
{
    // Starts from the 1x1 matrix [1] and doubles until the size reaches n, so n has to be a power
    // of two; 6 would give an 8x8 matrix.
    std::vector<std::vector<int>> h( 1, std::vector<int>( 1, 1 ) );
    while( (int)h.size() < n )
    {
        int m = (int)h.size();
        std::vector<std::vector<int>> g( 2 * m, std::vector<int>( 2 * m ) );
        for( int i = 0; i < m; i++ )
            for( int j = 0; j < m; j++ )
            {
                // Three quadrants copy the smaller matrix and the fourth negates it: [1] becomes
                // [1 1; 1 -1]. The result is symmetric, which is why one matrix serves for both H
                // and H'.
                g[i][j] = g[i][j + m] = g[i + m][j] = h[i][j];
                g[i + m][j + m] = -h[i][j];
            }
        h = g;
    }
    return h;
}

/* |H X H'| summed, X an n x n block given by a function; the DC is returned too. */
template<class F>
long hadamard_abs_sum( int n, F x, long *dc = nullptr )
{
    auto h = hadamard( n );
    // Both accumulators start at zero because the products below are added into them term by term.
    std::vector<std::vector<long>> t( n, std::vector<long>( n, 0 ) ), c( n, std::vector<long>( n, 0 ) );
    for( int i = 0; i < n; i++ )
        for( int j = 0; j < n; j++ )
            for( int k = 0; k < n; k++ )
                t[i][j] += h[i][k] * x( j, k );       /* t = H X, X indexed (column, row) */
    long s = 0;
    for( int i = 0; i < n; i++ )
        for( int j = 0; j < n; j++ )
        {
            // Second half of the product: row i of t times row j of h, which is column j of H'.
            for( int k = 0; k < n; k++ )
                c[i][j] += t[i][k] * h[j][k];
            s += labs( c[i][j] );
        }
    // The DC is the plain signed sum of the block, since the first row of H is all ones. It is
    // also part of s, so a caller wanting only the AC part subtracts it; that works when the
    // samples are not negative.
    if( dc ) *dc = c[0][0];
    return s;
}

// Adds up the 4x4 transforms of the difference block, each halved. The halving is exact: all 16
// coefficients add up to 16 times the first sample, so the sum of their magnitudes is even. A
// block differing by 1 everywhere has only a DC of 16 and scores 8.
long ref_satd( const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h )
{
    long s = 0;
    for( int by = 0; by < h; by += 4 )
        for( int bx = 0; bx < w; bx += 4 )
            s += hadamard_abs_sum( 4, [&]( int x, int y ) { return a[(by + y) * sa + bx + x] - b[(by + y) * sb + bx + x]; } ) / 2;
    return s;
}

// Adds the raw 8x8 sums of the whole block first and rounds once at the end. For a 16x16 block
// differing by 1 everywhere, the four DCs of 64 give (256 + 2) >> 2 = 64.
long ref_sa8d( const uint8_t *a, int sa, const uint8_t *b, int sb, int w, int h )
{
    long s = 0;
    for( int by = 0; by < h; by += 8 )
        for( int bx = 0; bx < w; bx += 8 )
            s += hadamard_abs_sum( 8, [&]( int x, int y ) { return a[(by + y) * sa + bx + x] - b[(by + y) * sb + bx + x]; } );
    return ( s + 2 ) >> 2;
}

// Measures the samples themselves, not a difference, with the DC of every transform left out. Each
// 8x8 area is transformed twice, as four 4x4 blocks and as one 8x8 block, and the two totals are
// shifted only after the whole block is summed.
uint64_t ref_hadamard_ac( const uint8_t *p, int stride, int w, int h )
{
    long s4 = 0, s8 = 0;
    for( int by = 0; by < h; by += 8 )
        for( int bx = 0; bx < w; bx += 8 )
        {
            for( int sy = 0; sy < 8; sy += 4 )
                for( int sx = 0; sx < 8; sx += 4 )
                {
                    long dc;
                    long a = hadamard_abs_sum( 4, [&]( int x, int y ) { return (int)p[(by + sy + y) * stride + bx + sx + x]; }, &dc );
                    // Samples are non-negative, so the DC equals its own magnitude and can be
                    // taken off the absolute sum directly.
                    s4 += a - dc;
                }
            long dc;
            long a = hadamard_abs_sum( 8, [&]( int x, int y ) { return (int)p[(by + y) * stride + bx + x]; }, &dc );
            s8 += a - dc;
        }
    // The 4x4 total, halved, goes in the low 32 bits and the 8x8 total, divided by four, in the
    // high 32 bits.
    return (uint64_t)( s4 >> 1 ) | ( (uint64_t)( s8 >> 2 ) << 32 );
}

// Width and height per block size. The row number is used directly as the index into the function
// tables, so the order has to agree with the QENC_PIXEL_ constants.
const int sizes[7][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 } };

} // namespace

TEST( PixelMetrics, WorkedValues )
{
    qenc_pixel_functions_t pf = portable();
    // The two 8x8 planes use a stride of 16, so every call in this test can pass 16 for both
    // operands.
    plane_t zero( 16, 16 ), full( 16, 16 ), one( 16, 16 ), checker( 8, 8, 16 ), single( 8, 8, 16 );
    fill_const( zero, 0 );
    fill_const( full, 255 );
    fill_const( one, 1 );
    fill_checker( checker );
    fill_const( single, 0 );
    single( 3, 5 ) = 255;

    // 256 samples differing by 255: 256 * 255 = 65280, and 256 * 255 * 255 = 16646400 for the
    // squares.
    EXPECT_EQ( pf.sad[QENC_PIXEL_16x16]( zero.at( 0, 0 ), 16, full.at( 0, 0 ), 16 ), 65280 );
    EXPECT_EQ( pf.ssd[QENC_PIXEL_16x16]( zero.at( 0, 0 ), 16, full.at( 0, 0 ), 16 ), 16646400 );
    // Sixteen 4x4 blocks at 16 / 2 = 8 each make 128.
    EXPECT_EQ( pf.satd[QENC_PIXEL_16x16]( one.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 128 );
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_16x16]( one.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 64 );
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_8x8]( one.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 16 );
    // A checkerboard has just two non-zero coefficients, the DC and the fastest alternation, of
    // equal size. In 4x4 each is 8 * 255 = 2040, so a block scores 4080 / 2 = 2040 and four blocks
    // 8160. In 8x8 each is 32 * 255 = 8160, giving (16320 + 2) >> 2 = 4080.
    EXPECT_EQ( pf.satd[QENC_PIXEL_8x8]( checker.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 8160 );
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_8x8]( checker.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 4080 );

    plane_t d1( 16, 16 );
    fill_const( d1, 0 );
    // One differing sample spreads to every coefficient with magnitude 1: 16 / 2 = 8 for the 4x4,
    // and (64 + 2) >> 2 = 16 for the 16x16, whose other three quadrants add nothing.
    d1( 2, 1 ) = 1;
    EXPECT_EQ( pf.satd[QENC_PIXEL_4x4]( d1.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 8 );
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_16x16]( d1.at( 0, 0 ), 16, zero.at( 0, 0 ), 16 ), 16 );

    // The single 255 gives every coefficient magnitude 255. Without the DC that is 15 * 255 =
    // 3825, halved to 1912, for the one 4x4 block holding it, and 63 * 255 = 16065, shifted to
    // 4016, for the 8x8.
    uint64_t ac = pf.hadamard_ac[QENC_PIXEL_8x8]( single.at( 0, 0 ), 16 );
    EXPECT_EQ( (uint32_t)ac, 1912u );
    EXPECT_EQ( (uint32_t)( ac >> 32 ), 4016u );
    // Only the alternating coefficient remains once the DC is gone: 4 * 2040 / 2 = 4080 for the
    // 4x4 half and 8160 / 4 = 2040 for the 8x8 half.
    ac = pf.hadamard_ac[QENC_PIXEL_8x8]( checker.at( 0, 0 ), 16 );
    EXPECT_EQ( (uint32_t)ac, 4080u );
    EXPECT_EQ( (uint32_t)( ac >> 32 ), 2040u );
    for( int i = 0; i < 4; i++ )
        EXPECT_EQ( pf.hadamard_ac[i]( full.at( 0, 0 ), 16 ), 0u ) << "flat block, size " << i;

    // Returns the raw sample sum in the low 32 bits and the sum of squares in the high 32 bits;
    // the caller has to combine them into a variance.
    uint64_t var = pf.var[QENC_PIXEL_16x16]( full.at( 0, 0 ), 16 );
    EXPECT_EQ( (uint32_t)var, 65280u );
    EXPECT_EQ( (uint32_t)( var >> 32 ), 16646400u );

    int ssd = -1;
    // A uniform difference has no variance: 64 - (64 * 64 >> 6) = 0, while the sum of squares
    // still comes back through the pointer as 64.
    EXPECT_EQ( pf.var2_8x8( one.at( 0, 0 ), 16, zero.at( 0, 0 ), 16, &ssd ), 0 );
    EXPECT_EQ( ssd, 64 );
    // Here the difference sum is 32 * 255 = 8160, and 8160 * 8160 >> 6 equals 16 * 255 * 255, half
    // of the 32 * 255 * 255 sum of squares.
    EXPECT_EQ( pf.var2_8x8( checker.at( 0, 0 ), 16, zero.at( 0, 0 ), 16, &ssd ), 16 * 255 * 255 );
    EXPECT_EQ( ssd, 32 * 255 * 255 );
}

/* Every size against the direct definitions, both argument orders. */
TEST( PixelMetrics, BlockMetricsMatchDefinitions )
{
    qenc_pixel_functions_t pf = portable();
    rng_t rng( pellix_test::test_seed() );
    // The two strides differ from each other and from the width, so swapping them or stepping by
    // the width would read the wrong rows.
    plane_t a( 16, 16, 48 ), b( 16, 16, 40 );
    for( int trial = 0; trial < 40; trial++ )
    {
        fill_random( a, rng );
        fill_random( b, rng );
        // The fixed patterns overwrite planes that were already filled at random, so the generator
        // advances equally in every trial. Trial 0 has the largest possible difference at every
        // sample.
        if( trial == 0 ) { fill_const( a, 0 ); fill_const( b, 255 ); }
        if( trial == 1 ) { fill_checker( a ); fill_const( b, 0 ); }
        for( int i = 0; i < 7; i++ )
        {
            int w = sizes[i][0], h = sizes[i][1];
            long sad = 0, ssd = 0;
            for( int y = 0; y < h; y++ )
                for( int x = 0; x < w; x++ )
                {
                    int d = a( x, y ) - b( x, y );
                    sad += abs( d );
                    ssd += d * d;
                }
            // Adds the block size and trial number to any failure reported until the end of this
            // loop pass.
            SCOPED_TRACE( "size " + std::to_string( w ) + "x" + std::to_string( h ) + ", trial " + std::to_string( trial ) );
            EXPECT_EQ( pf.sad[i]( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride ), sad );
            EXPECT_EQ( pf.sad[i]( b.at( 0, 0 ), b.stride, a.at( 0, 0 ), a.stride ), sad );
            EXPECT_EQ( pf.sad_aligned[i]( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride ), sad );
            EXPECT_EQ( pf.ssd[i]( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride ), ssd );
            long satd = ref_satd( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride, w, h );
            EXPECT_EQ( pf.satd[i]( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride ), satd );
            EXPECT_EQ( pf.satd[i]( b.at( 0, 0 ), b.stride, a.at( 0, 0 ), a.stride ), satd );
            // The sa8d and var entries are exercised for the two square sizes built from whole 8x8
            // blocks.
            if( i == QENC_PIXEL_16x16 || i == QENC_PIXEL_8x8 )
            {
                long sa8d = ref_sa8d( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride, w, h );
                EXPECT_EQ( pf.sa8d[i]( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride ), sa8d );
                EXPECT_EQ( pf.sa8d[i]( b.at( 0, 0 ), b.stride, a.at( 0, 0 ), a.stride ), sa8d );
                uint32_t sum = 0, sqr = 0;
                for( int y = 0; y < h; y++ )
                    for( int x = 0; x < w; x++ )
                    {
                        sum += a( x, y );
                        sqr += a( x, y ) * a( x, y );
                    }
                EXPECT_EQ( pf.var[i]( a.at( 0, 0 ), a.stride ), sum | ( (uint64_t)sqr << 32 ) );
            }
            // Relies on 16x16, 16x8, 8x16 and 8x8 being the first four indices. The smaller sizes
            // cannot hold the 8x8 transform.
            if( i <= QENC_PIXEL_8x8 )
            {
                EXPECT_EQ( pf.hadamard_ac[i]( a.at( 0, 0 ), a.stride ), ref_hadamard_ac( a.at( 0, 0 ), a.stride, w, h ) );
            }
        }
        int s = 0, q = 0;
        for( int y = 0; y < 8; y++ )
            for( int x = 0; x < 8; x++ )
            {
                int d = a( x, y ) - b( x, y );
                s += d;
                q += d * d;
            }
        int ssd = -1;
        // The shift by 6 divides by the 64 samples and applies to the whole product s * s. With
        // the largest sum, 64 * 255 = 16320, the square still fits an int.
        EXPECT_EQ( pf.var2_8x8( a.at( 0, 0 ), a.stride, b.at( 0, 0 ), b.stride, &ssd ), q - ( s * s >> 6 ) );
        EXPECT_EQ( ssd, q );
    }
    /* the 16x16 sa8d rounds once over its four quadrants */
    plane_t z( 16, 16 ), d( 16, 16 );
    fill_const( z, 0 );
    fill_const( d, 0 );
    d( 0, 0 ) = d( 8, 0 ) = d( 0, 8 ) = d( 8, 8 ) = 1;
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_16x16]( d.at( 0, 0 ), 16, z.at( 0, 0 ), 16 ), ( 4 * 64 + 2 ) >> 2 );
    EXPECT_EQ( pf.sa8d[QENC_PIXEL_8x8]( d.at( 0, 0 ), 16, z.at( 0, 0 ), 16 ), ( 64 + 2 ) >> 2 );
}

TEST( PixelMetrics, MultiCandidateEqualsSeparateCalls )
{
    qenc_pixel_functions_t pf = portable();
    // Each test that adds an offset to the common seed gets a sequence of its own, still
    // reproducible from that one seed.
    rng_t rng( pellix_test::test_seed() + 1 );
    // The x3 and x4 calls take no stride for the encode block, so this plane has to be laid out at
    // the 16 that the single calls below pass explicitly.
    plane_t enc( 16, 16 ), ref( 64, 40, 64 );
    fill_random( enc, rng );
    fill_random( ref, rng );
    /* the fourth candidate is the encode block itself, copied at the reference stride */
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
            ref( 40 + x, 20 + y ) = enc( x, y );
    // The first three start at columns 1, 7 and 30, so the candidates are not confined to
    // multiples of 4.
    const uint8_t *p[4] = { ref.at( 1, 0 ), ref.at( 7, 3 ), ref.at( 30, 11 ), ref.at( 40, 20 ) };
    for( int i = 0; i < 7; i++ )
    {
        int s4[4], s3[3], t4[4], t3[3];
        pf.sad_x4[i]( enc.at( 0, 0 ), p[0], p[1], p[2], p[3], 64, s4 );
        pf.sad_x3[i]( enc.at( 0, 0 ), p[0], p[1], p[2], 64, s3 );
        pf.satd_x4[i]( enc.at( 0, 0 ), p[0], p[1], p[2], p[3], 64, t4 );
        pf.satd_x3[i]( enc.at( 0, 0 ), p[0], p[1], p[2], 64, t3 );
        for( int k = 0; k < 4; k++ )
        {
            EXPECT_EQ( s4[k], pf.sad[i]( enc.at( 0, 0 ), 16, p[k], 64 ) ) << "size " << i << " candidate " << k;
            EXPECT_EQ( t4[k], pf.satd[i]( enc.at( 0, 0 ), 16, p[k], 64 ) ) << "size " << i << " candidate " << k;
            if( k < 3 )
            {
                EXPECT_EQ( s3[k], s4[k] );
                EXPECT_EQ( t3[k], t4[k] );
            }
        }
        // The copied block must score exactly zero, which also ties the last result slot to the
        // last pointer.
        EXPECT_EQ( s4[3], 0 );
        EXPECT_EQ( t4[3], 0 );
    }
}

TEST( PixelMetrics, CandidateFilters )
{
    qenc_pixel_functions_t pf = portable();
    int enc_dc[4] = { 100, 200, 300, 400 };
    // With every sum at 100 and no extra cost, the 8x8 score is |100 - 100| + 0 = 0 at each
    // position, which is not below 0 but is below 1.
    std::vector<uint16_t> sums( 256, 100 ), cost( 64, 0 );
    int16_t mvs[64];
    /* threshold 0 keeps nothing; equal sums with threshold 1 keep everything */
    EXPECT_EQ( pf.ads[QENC_PIXEL_8x8]( enc_dc, sums.data(), 16, cost.data(), mvs, 40, 0 ), 0 );
    // ASSERT rather than EXPECT: with a smaller count, the loop would read entries of mvs that
    // were not written.
    ASSERT_EQ( pf.ads[QENC_PIXEL_8x8]( enc_dc, sums.data(), 16, cost.data(), mvs, 40, 1 ), 40 );
    for( int i = 0; i < 40; i++ )
        EXPECT_EQ( mvs[i], i );
    // A marker value: with a width of 0 nothing may be written, even under a generous threshold.
    mvs[0] = 77;
    EXPECT_EQ( pf.ads[QENC_PIXEL_16x16]( enc_dc, sums.data(), 16, cost.data(), mvs, 0, 1000 ), 0 );
    EXPECT_EQ( mvs[0], 77 );

    /* a candidate whose cost equals the threshold is dropped */
    rng_t rng( pellix_test::test_seed() + 2 );
    for( auto &s : sums ) s = (uint16_t)rng.range( 0, 4080 );
    for( auto &c : cost ) c = (uint16_t)rng.range( 0, 200 );
    // Distance in the sums array to the second row of parts. The furthest read is 47 + 100 + 8 =
    // 155, inside the 256 entries.
    const int delta = 100;
    for( int i : { QENC_PIXEL_16x16, QENC_PIXEL_16x8, QENC_PIXEL_8x16, QENC_PIXEL_8x8, QENC_PIXEL_8x4, QENC_PIXEL_4x8, QENC_PIXEL_4x4 } )
    {
        // Number of DC sums compared per block: four for 16x16, one for the 8x8 and 4x4 squares,
        // two for the rectangles.
        int n_parts = i == QENC_PIXEL_16x16 ? 4 : ( i == QENC_PIXEL_8x8 || i == QENC_PIXEL_4x4 ) ? 1 : 2;
        // Reference score of position x. Both two-part shapes find their second sum at x + delta;
        // the four-part shape also uses the sums 8 further along each row.
        auto cost_at = [&]( int x ) {
            int c = abs( enc_dc[0] - sums[x] ) + cost[x];
            if( n_parts == 2 ) c += abs( enc_dc[1] - sums[x + delta] );
            if( n_parts == 4 ) c += abs( enc_dc[1] - sums[x + 8] ) + abs( enc_dc[2] - sums[x + delta] ) + abs( enc_dc[3] - sums[x + delta + 8] );
            return c;
        };
        // Taking the score of position 5 as the threshold guarantees an exact tie there, so a
        // filter using <= instead of < would be caught.
        int thresh = cost_at( 5 );
        std::vector<int16_t> expect;
        for( int x = 0; x < 48; x++ )
            if( cost_at( x ) < thresh )
                expect.push_back( (int16_t)x );
        int n = pf.ads[i]( enc_dc, sums.data(), delta, cost.data(), mvs, 48, thresh );
        // Stops on a count mismatch, because the next loop uses n to index expect. Survivors must
        // come out in ascending position.
        ASSERT_EQ( n, (int)expect.size() ) << "size " << i;
        for( int k = 0; k < n; k++ )
            EXPECT_EQ( mvs[k], expect[k] );
        for( int k = 0; k < n; k++ )
            EXPECT_NE( mvs[k], 5 );
    }
}

TEST( PictureMetrics, PlaneSsdCountsEverySampleOnce )
{
    qenc_pixel_functions_t pf = portable();
    rng_t rng( pellix_test::test_seed() + 3 );
    // Sizes cover exact multiples of 16 and 8, leftovers in one or both directions, and a single
    // sample.
    struct size_case_t { int w, h; } cases[] = { { 17, 17 }, { 16, 16 }, { 8, 8 }, { 7, 5 }, { 40, 25 }, { 33, 48 }, { 1, 1 } };
    /* 16-aligned planes with aligned strides, and the same with one plane a byte off */
    uint8_t *a = (uint8_t *)qenc_malloc( 64 * 64 + 32 ), *b = (uint8_t *)qenc_malloc( 64 * 64 + 32 );
    for( int i = 0; i < 64 * 64 + 32; i++ ) { a[i] = (uint8_t)rng.next(); b[i] = (uint8_t)rng.next(); }
    for( const size_case_t &c : cases )
        for( int off : { 0, 1 } )
        {
            uint64_t expect = 0;
            for( int y = 0; y < c.h; y++ )
                for( int x = 0; x < c.w; x++ )
                {
                    // The offset applies to b alone, so at 1 the two planes have different
                    // alignment.
                    int d = a[y * 64 + x] - b[off + y * 64 + x];
                    expect += d * d;
                }
            EXPECT_EQ( qenc_pixel_ssd_wxh( &pf, a, 64, b + off, 64, c.w, c.h ), expect ) << c.w << "x" << c.h << " offset " << off;
        }
    /* NV12: pairs 0-7 through the core, pair 8 through the remainder */
    for( int w : { 9, 8, 3, 17 } )
    {
        // The outputs start at 99 so that a call adding to them, instead of overwriting them,
        // fails the comparison.
        uint64_t eu = 0, ev = 0, u = 99, v = 99;
        for( int y = 0; y < 5; y++ )
            for( int x = 0; x < w; x++ )
            {
                // Samples are interleaved: byte 2x belongs to the first plane and byte 2x + 1 to
                // the second, so w pairs span 2 * w bytes.
                int du = a[y * 64 + 2 * x] - b[y * 64 + 2 * x], dv = a[y * 64 + 2 * x + 1] - b[y * 64 + 2 * x + 1];
                eu += du * du;
                ev += dv * dv;
            }
        qenc_pixel_ssd_nv12( &pf, a, 64, b, 64, w, 5, &u, &v );
        EXPECT_EQ( u, eu ) << w << " pairs";
        EXPECT_EQ( v, ev ) << w << " pairs";
    }
    // The checks above are all EXPECT, which does not leave the test on failure, so both buffers
    // are released either way.
    qenc_free( a );
    qenc_free( b );
}

namespace {

/* The SSIM of one 8x8 window straight from its samples, with the constants
 * and single-precision steps of the metric. */
float ref_ssim_window( const plane_t &p1, const plane_t &p2, int x0, int y0 )
{
    int s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            int a = p1.v[( y0 + y ) * p1.stride + x0 + x], b = p2.v[( y0 + y ) * p2.stride + x0 + x];
            s1 += a; s2 += b; ss += a * a + b * b; s12 += a * b;
        }
    // Scaling by 64 keeps the variance and covariance terms whole numbers, with no division by the
    // sample count. The largest term, ss * 64 with all samples at 255, is 532684800 and fits an
    // int.
    int vars = ss * 64 - s1 * s1 - s2 * s2;
    int covar = s12 * 64 - s1 * s2;
    // Each factor is converted to float before multiplying, and that order matters for exact
    // equality. For identical windows vars is twice covar and s1 equals s2, so num and den are the
    // same and the result is exactly 1.
    float num = (float)( 2 * s1 * s2 + 416 ) * (float)( 2 * covar + 235963 );
    float den = (float)( s1 * s1 + s2 * s2 + 416 ) * (float)( vars + 235963 );
    return num / den;
}

// Sums 8x8 windows placed every 4 samples, so neighbours overlap by half. A 64x48 picture has 15 *
// 11 = 165 windows; a width or height below 8 leaves a loop empty and gives 0.
float ref_ssim( const plane_t &p1, const plane_t &p2, int w, int h )
{
    int w4 = w / 4, h4 = h / 4;
    float total = 0;
    for( int y = 1; y < h4; y++ )
        for( int x = 0; x < w4 - 1; x += 4 )
        {
            // Windows are summed in groups of up to four and the group is then added to the total.
            // Float addition depends on its order, so one running sum could differ in the last
            // bits.
            float group = 0;
            for( int k = x; k < QENC_MIN( x + 4, w4 - 1 ); k++ )
                group += ref_ssim_window( p1, p2, 4 * k, 4 * ( y - 1 ) );
            total += group;
        }
    return total;
}

} // namespace

TEST( PictureMetrics, SsimMatchesWindowDefinition )
{
    qenc_pixel_functions_t pf = portable();
    rng_t rng( pellix_test::test_seed() + 4 );
    struct size_case_t { int w, h; } cases[] = { { 64, 48 }, { 36, 20 }, { 44, 12 }, { 8, 8 }, { 7, 40 }, { 40, 7 } };
    for( const size_case_t &c : cases )
    {
        plane_t p1( c.w + 8, c.h, 80 ), p2( c.w + 8, c.h, 80 );
        fill_random( p1, rng );
        // The second plane is a noisy copy of the first, clipped to 0..255. Equal dimensions and
        // strides give both vectors the same size, so one index serves both.
        for( size_t i = 0; i < p2.v.size(); i++ )
            p2.v[i] = (uint8_t)qenc_clip3( p1.v[i] + rng.range( -20, 20 ), 0, 255 );
        std::vector<int> scratch( 2 * ( c.w / 4 + 3 ) * 4 + 16 );
        float f = qenc_pixel_ssim_wxh( &pf, p1.at( 0, 0 ), p1.stride, p2.at( 0, 0 ), p2.stride, c.w, c.h, scratch.data() );
        float r = ref_ssim( p1, p2, c.w, c.h );
        EXPECT_EQ( f, r ) << c.w << "x" << c.h;
        if( c.w < 8 || c.h < 8 )
        {
            EXPECT_EQ( f, 0.0f );
        }
        /* identical planes give exactly 1 per window */
        float same = qenc_pixel_ssim_wxh( &pf, p1.at( 0, 0 ), p1.stride, p1.at( 0, 0 ), p1.stride, c.w, c.h, scratch.data() );
        // One per window, so the expected sum is the window count. The maximum with 0 keeps a
        // dimension below 4 from producing a negative factor.
        EXPECT_EQ( same, (float)( QENC_MAX( c.w / 4 - 1, 0 ) * QENC_MAX( c.h / 4 - 1, 0 ) ) );
    }
    /* constant 100 against constant 101: just below 1 */
    plane_t a( 8, 8 ), b( 8, 8 );
    fill_const( a, 100 );
    fill_const( b, 101 );
    std::vector<int> scratch( 64 );
    float f = qenc_pixel_ssim_wxh( &pf, a.at( 0, 0 ), 8, b.at( 0, 0 ), 8, 8, 8, scratch.data() );
    // The window sums are 64 * 100 = 6400 and 64 * 101 = 6464. Flat blocks have zero variance and
    // covariance, leaving only the constant 235963 in the second factors.
    float expect = (float)( 2 * 6400 * 6464 + 416 ) * (float)235963 / ( (float)( 6400 * 6400 + 6464 * 6464 + 416 ) * (float)235963 );
    EXPECT_EQ( f, expect );
    EXPECT_LT( f, 1.0f );
    EXPECT_GT( f, 0.999f );
}

TEST( PictureMetrics, VerticalActivityAndFieldDecision )
{
    qenc_pixel_functions_t pf = portable();
    plane_t lines( 16, 32 );
    for( int y = 0; y < 32; y++ )
        for( int x = 0; x < 16; x++ )
            lines( x, y ) = ( y & 1 ) ? 255 : 0;
    // Vertical activity compares neighbouring rows: one row has no pair and gives 0, 32 rows give
    // 31 pairs of 16 samples.
    EXPECT_EQ( pf.vsad( lines.at( 0, 0 ), 16, 1 ), 0 );
    EXPECT_EQ( pf.vsad( lines.at( 0, 0 ), 16, 32 ), 31 * 16 * 255 );
    /* alternate lines are two flat fields */
    EXPECT_EQ( qenc_field_vsad_decide( &pf, lines.at( 0, 0 ), 16, 32, -1, -1 ), 1 );

    plane_t flat( 16, 32 );
    fill_const( flat, 90 );
    // On a flat picture no activity favours either choice, so only the last two arguments move the
    // result: a single 1 turns it to 1, but 1 together with 0 leaves it at 0.
    EXPECT_EQ( qenc_field_vsad_decide( &pf, flat.at( 0, 0 ), 16, 32, -1, -1 ), 0 );
    EXPECT_EQ( qenc_field_vsad_decide( &pf, flat.at( 0, 0 ), 16, 32, 1, -1 ), 1 );
    EXPECT_EQ( qenc_field_vsad_decide( &pf, flat.at( 0, 0 ), 16, 32, 0, -1 ), 0 );
    EXPECT_EQ( qenc_field_vsad_decide( &pf, flat.at( 0, 0 ), 16, 32, 1, 0 ), 0 );

    /* a 24-row pair: frame over 24 rows, each field over 12 */
    plane_t ramp( 16, 32 );
    for( int y = 0; y < 32; y++ )
        for( int x = 0; x < 16; x++ )
            ramp( x, y ) = (uint8_t)( y < 24 ? 3 * y : 250 );
    EXPECT_EQ( pf.vsad( ramp.at( 0, 0 ), 16, 24 ), 23 * 16 * 3 );
    // Doubling the stride visits every second row, so the step becomes 6: 11 * 16 * 6 = 1056 per
    // field. Two fields make 2112 against 1104 for the frame, so the frame choice, 0, is expected.
    EXPECT_EQ( pf.vsad( ramp.at( 0, 0 ), 32, 12 ), 11 * 16 * 6 );
    EXPECT_EQ( qenc_field_vsad_decide( &pf, ramp.at( 0, 0 ), 16, 24, -1, -1 ), 0 );
}

namespace {

/* A reconstruction buffer with the block one row down and 8 columns in, so
 * the row above, the left column and the top-right exist. */
struct fdec_t
{
    // One row above, sixteen for the largest block, and one spare below.
    uint8_t buf[QENC_FDEC_STRIDE * 18];
    uint8_t *blk() { return buf + QENC_FDEC_STRIDE + 8; }
    // Both accessors read around the block, never inside it, so they describe the neighbours
    // regardless of what the block itself holds.
    int top( int x ) { return blk()[x - QENC_FDEC_STRIDE]; }
    int left( int y ) { return blk()[y * QENC_FDEC_STRIDE - 1]; }
};

/* Scores a prediction given as a function with the table's metric. */
template<class F>
int score( qenc_pixel_cmp_t cmp, const uint8_t *fenc, int n, F pred )
{
    uint8_t p[16 * 16];
    for( int y = 0; y < n; y++ )
        for( int x = 0; x < n; x++ )
            p[y * 16 + x] = (uint8_t)pred( x, y );
    return cmp( p, 16, fenc, QENC_FENC_STRIDE );
}

} // namespace

TEST( IntraCosts, ThreeModesInTheirResultOrder )
{
    qenc_pixel_functions_t pf = portable();
    rng_t rng( pellix_test::test_seed() + 5 );
    for( int trial = 0; trial < 20; trial++ )
    {
        uint8_t fenc[QENC_FENC_STRIDE * 16];
        for( auto &v : fenc ) v = (uint8_t)rng.next();
        fdec_t d;
        // Trial 0 puts every neighbour at 255, the upper end of the DC sums: (8160 + 16) >> 5 is
        // still 255.
        for( auto &v : d.buf ) v = (uint8_t)( trial == 0 ? 255 : rng.next() );
        int res[3];

        /* 16x16: V, H, DC */
        int st = 0, sl = 0;
        for( int i = 0; i < 16; i++ ) { st += d.top( i ); sl += d.left( i ); }
        int dc16 = ( st + sl + 16 ) >> 5;
        for( int k = 0; k < 2; k++ )
        {
            // The first pass checks the transform-based function, the second the SAD one, each
            // against the plain metric of the same kind.
            qenc_pixel_cmp_t cmp = k ? pf.sad[QENC_PIXEL_16x16] : pf.satd[QENC_PIXEL_16x16];
            int v = score( cmp, fenc, 16, [&]( int x, int ) { return d.top( x ); } );
            int h = score( cmp, fenc, 16, [&]( int, int y ) { return d.left( y ); } );
            int dc = score( cmp, fenc, 16, [&]( int, int ) { return dc16; } );
            // The call works on a copy, so anything it writes to the block cannot disturb d, which
            // the later sections still read.
            fdec_t e = d;
            ( k ? pf.intra_sad_x3_16x16 : pf.intra_satd_x3_16x16 )( fenc, e.blk(), res );
            EXPECT_EQ( res[0], v );
            EXPECT_EQ( res[1], h );
            EXPECT_EQ( res[2], dc );
        }

        /* 8x8 chroma: DC (per 4x4 quarter, H.264 clause 8.3.4.1-3), H, V */
        int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
        for( int i = 0; i < 4; i++ ) { t0 += d.top( i ); t1 += d.top( i + 4 ); l0 += d.left( i ); l1 += d.left( i + 4 ); }
        // Quarters in raster order. The top-right one averages only the samples above it and the
        // bottom-left only those to its left; the other two use both edges, hence the different
        // rounding and shifts. Sample (5, 2) picks entry 1.
        int dcq[4] = { ( t0 + l0 + 4 ) >> 3, ( t1 + 2 ) >> 2, ( l1 + 2 ) >> 2, ( t1 + l1 + 4 ) >> 3 };
        for( int k = 0; k < 2; k++ )
        {
            qenc_pixel_cmp_t cmp = k ? pf.sad[QENC_PIXEL_8x8] : pf.satd[QENC_PIXEL_8x8];
            int dc = score( cmp, fenc, 8, [&]( int x, int y ) { return dcq[( y >> 2 ) * 2 + ( x >> 2 )]; } );
            int h = score( cmp, fenc, 8, [&]( int, int y ) { return d.left( y ); } );
            int v = score( cmp, fenc, 8, [&]( int x, int ) { return d.top( x ); } );
            fdec_t e = d;
            ( k ? pf.intra_sad_x3_8x8c : pf.intra_satd_x3_8x8c )( fenc, e.blk(), res );
            // Chroma results come back as DC, H, V, the reverse of the V, H, DC order of the luma
            // blocks.
            EXPECT_EQ( res[0], dc );
            EXPECT_EQ( res[1], h );
            EXPECT_EQ( res[2], v );
        }

        /* 4x4: V, H, DC */
        int dc4 = ( d.top( 0 ) + d.top( 1 ) + d.top( 2 ) + d.top( 3 ) + d.left( 0 ) + d.left( 1 ) + d.left( 2 ) + d.left( 3 ) + 4 ) >> 3;
        for( int k = 0; k < 2; k++ )
        {
            qenc_pixel_cmp_t cmp = k ? pf.sad[QENC_PIXEL_4x4] : pf.satd[QENC_PIXEL_4x4];
            int v = score( cmp, fenc, 4, [&]( int x, int ) { return d.top( x ); } );
            int h = score( cmp, fenc, 4, [&]( int, int y ) { return d.left( y ); } );
            int dc = score( cmp, fenc, 4, [&]( int, int ) { return dc4; } );
            fdec_t e = d;
            ( k ? pf.intra_sad_x3_4x4 : pf.intra_satd_x3_4x4 )( fenc, e.blk(), res );
            EXPECT_EQ( res[0], v );
            EXPECT_EQ( res[1], h );
            EXPECT_EQ( res[2], dc );
        }

        /* 8x8 luma from the edge array: V, H, DC; the edge is left alone */
        alignas(16) uint8_t edge[48];
        for( auto &v : edge ) v = (uint8_t)rng.next();
        edge[32] = edge[31];
        uint8_t copy[48];
        memcpy( copy, edge, sizeof(edge) );
        int se = 0;
        // In the edge array the row above runs upward from index 16, while the left column runs
        // downward from index 14, so y = 0 is at 14 and y = 7 at 7.
        for( int i = 0; i < 8; i++ ) se += edge[16 + i] + edge[14 - i];
        int dc8 = ( se + 8 ) >> 4;
        for( int k = 0; k < 2; k++ )
        {
            // The transform metric for this size is sa8d, not the satd used by the other three
            // block types.
            qenc_pixel_cmp_t cmp = k ? pf.sad[QENC_PIXEL_8x8] : pf.sa8d[QENC_PIXEL_8x8];
            int v = score( cmp, fenc, 8, [&]( int x, int ) { return edge[16 + x]; } );
            int h = score( cmp, fenc, 8, [&]( int, int y ) { return edge[14 - y]; } );
            int dc = score( cmp, fenc, 8, [&]( int, int ) { return dc8; } );
            fdec_t before = d;
            ( k ? pf.intra_sad_x3_8x8 : pf.intra_sa8d_x3_8x8 )( fenc, edge, res );
            EXPECT_EQ( res[0], v );
            EXPECT_EQ( res[1], h );
            EXPECT_EQ( res[2], dc );
            EXPECT_EQ( memcmp( copy, edge, sizeof(edge) ), 0 );
            // The function receives only the encode block, the edge and the results, so the
            // reconstruction buffer must come through unchanged.
            EXPECT_EQ( memcmp( before.buf, d.buf, sizeof(d.buf) ), 0 );
        }
    }
}

// With every neighbour and source sample at 140, all modes predict 140, including the rounded DC,
// for example (32 * 140 + 16) >> 5 = 140, so each cost must be zero.
TEST( IntraCosts, FlatNeighboursPredictAFlatBlockExactly )
{
    qenc_pixel_functions_t pf = portable();
    uint8_t fenc[QENC_FENC_STRIDE * 16];
    memset( fenc, 140, sizeof(fenc) );
    fdec_t d;
    memset( d.buf, 140, sizeof(d.buf) );
    int res[3];
    qenc_pixel_intra_x3_t fns[] = { pf.intra_satd_x3_16x16, pf.intra_sad_x3_16x16, pf.intra_satd_x3_8x8c,
                                    pf.intra_sad_x3_8x8c, pf.intra_satd_x3_4x4, pf.intra_sad_x3_4x4 };
    // The same buffer is reused for every call without a refill; a correct prediction written into
    // it would again be 140.
    for( auto fn : fns )
    {
        fn( fenc, d.blk(), res );
        EXPECT_EQ( res[0], 0 );
        EXPECT_EQ( res[1], 0 );
        EXPECT_EQ( res[2], 0 );
    }
    alignas(16) uint8_t edge[48];
    memset( edge, 140, sizeof(edge) );
    pf.intra_sa8d_x3_8x8( fenc, edge, res );
    // Costs are combined with OR, which is zero only if all three are.
    EXPECT_EQ( res[0] | res[1] | res[2], 0 );
    pf.intra_sad_x3_8x8( fenc, edge, res );
    EXPECT_EQ( res[0] | res[1] | res[2], 0 );
}
