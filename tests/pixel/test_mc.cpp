/* Motion compensation and plane routines against the H.264 formulas. */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>

#include <vector>

#include "common/mc.h"
#include "tests/support/test_support.h"

namespace {

using pellix_test::rng_t;

// Checks the routine table that qenc_mc_init fills for flags 0, and a few free functions beside
// it, against formulas evaluated sample by sample in the tests. Luma tests share luma_ref_t, which
// runs the half-pixel filter once to make the reference planes and computes expected values from
// the full samples alone, so the filter cannot vouch for itself. Tests with random input seed
// their generator from test_seed plus an offset of their own. Many destinations are prefilled with
// a marker byte such as 0xEE, so a write outside the block shows up as a changed marker.
qenc_mc_functions_t portable()
{
    qenc_mc_functions_t mc;
    qenc_mc_init( 0, &mc );
    return mc;
}

int clip1( int v ) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* A luma reference: the full plane with a border, and its three half-pixel
 * planes built by the filter over the whole padded area. */
struct luma_ref_t
{
    // PAD leaves room for motion vectors and filter taps to leave the picture. A row is 48 + 64 =
    // 112 bytes and a plane has 40 + 64 = 104 rows.
    static constexpr int W = 48, H = 40, PAD = 32, STRIDE = W + 2 * PAD;
    // Index 0 holds the full samples, 1 the horizontal, 2 the vertical and 3 the centre half-pixel
    // plane. The prediction calls take their source pointers in this same order.
    std::vector<uint8_t> plane[4];
    std::vector<int16_t> buf;
    luma_ref_t( rng_t &rng )
    {
        // The 0xCC fill stays visible only in planes 1 to 3, in the outer margin that the filter
        // does not reach; plane 0 is overwritten whole by the next line.
        for( auto &p : plane ) p.assign( STRIDE * ( H + 2 * PAD ), 0xCC );
        for( auto &v : plane[0] ) v = (uint8_t)rng.next();
        buf.resize( STRIDE + 16 );
        /* the filter reads 3 rows and columns around what it writes */
        int off = 4 * STRIDE + 4;
        // Starting 4 rows and columns in and stopping 4 short keeps the taps inside the plane. The
        // filtered area is 104 by 96 samples, which is x from -28 to 75 and y from -28 to 67 in
        // picture coordinates.
        qenc_hpel_filter( plane[1].data() + off, plane[2].data() + off, plane[3].data() + off, plane[0].data() + off,
                          STRIDE, STRIDE - 8, H + 2 * PAD - 8, buf.data() );
    }
    /* full sample at picture position (x, y), which may be inside the border */
    int full( int x, int y ) const { return plane[0][( y + PAD ) * STRIDE + x + PAD]; }
    // Uses the same border offset for each plane, so equal x and y in different planes refer to
    // the same picture position.
    pixel *at( int k, int x, int y ) { return plane[k].data() + ( y + PAD ) * STRIDE + x + PAD; }

    /* H.264 clause 8.4.2.2.1 from the full samples alone */
    int b1( int x, int y ) const { return full( x-2, y ) - 5*full( x-1, y ) + 20*full( x, y ) + 20*full( x+1, y ) - 5*full( x+2, y ) + full( x+3, y ); }
    // The taps add up to 32, and the sum is left unrounded and unclipped. It can run from -2550 to
    // 10710, so it must not be stored in a byte before scaling.
    int h1( int x, int y ) const { return full( x, y-2 ) - 5*full( x, y-1 ) + 20*full( x, y ) + 20*full( x, y+1 ) - 5*full( x, y+2 ) + full( x, y+3 ); }
    // Adding 16 before the shift rounds to nearest. A flat area of 77 gives 77 * 32 = 2464, then
    // 2480 >> 5 = 77.
    int b( int x, int y ) const { return clip1( ( b1( x, y ) + 16 ) >> 5 ); }
    int h( int x, int y ) const { return clip1( ( h1( x, y ) + 16 ) >> 5 ); }
    int j( int x, int y ) const
    {
        // The second pass runs over the raw b1 sums, not over the clipped b values, because
        // rounding twice would give other results. The two passes together scale by 32 * 32 =
        // 1024, hence the 512 and the shift by 10.
        int j1 = b1( x, y-2 ) - 5*b1( x, y-1 ) + 20*b1( x, y ) + 20*b1( x, y+1 ) - 5*b1( x, y+2 ) + b1( x, y+3 );
        return clip1( ( j1 + 512 ) >> 10 );
    }
    /* the predicted sample at quarter position (4x + fx, 4y + fy) */
    int qpel( int qx, int qy ) const
    {
        // The shift rounds down and the mask is never negative, so positions left of or above the
        // picture split correctly: -5 becomes x = -2 with fx = 3, and 4 * -2 + 3 = -5.
        int x = qx >> 2, y = qy >> 2, fx = qx & 3, fy = qy & 3;
        int G = full( x, y ), Hs = full( x + 1, y ), M = full( x, y + 1 );
        // m is the vertical half sample one column to the right and s the horizontal half sample
        // one row down. Positions with fx or fy of 3 average with these far neighbours.
        int bb = b( x, y ), hh = h( x, y ), jj = j( x, y ), m = h( x + 1, y ), s = b( x, y + 1 );
        // Cases 0, 2, 8 and 10 are samples of a stored plane; the other twelve are the average of
        // two neighbours, rounded up. For example fx = 3, fy = 1 gives case 7, the mean of bb and
        // m.
        switch( fy * 4 + fx )
        {
            case 0:  return G;
            case 1:  return ( G + bb + 1 ) >> 1;   /* a */
            case 2:  return bb;
            case 3:  return ( Hs + bb + 1 ) >> 1;  /* c */
            case 4:  return ( G + hh + 1 ) >> 1;   /* d */
            case 5:  return ( bb + hh + 1 ) >> 1;  /* e */
            case 6:  return ( bb + jj + 1 ) >> 1;  /* f */
            case 7:  return ( bb + m + 1 ) >> 1;   /* g */
            case 8:  return hh;
            case 9:  return ( hh + jj + 1 ) >> 1;  /* i */
            case 10: return jj;
            case 11: return ( jj + m + 1 ) >> 1;   /* k */
            case 12: return ( M + hh + 1 ) >> 1;   /* n */
            case 13: return ( hh + s + 1 ) >> 1;   /* p */
            case 14: return ( jj + s + 1 ) >> 1;   /* q */
            default: return ( m + s + 1 ) >> 1;    /* r */
        }
    }
};

} // namespace

TEST( HalfPixelFilter, MatchesTheSixTapFormula )
{
    rng_t rng( pellix_test::test_seed() + 10 );
    luma_ref_t ref( rng );
    // The range goes 20 samples into the border. That stays within the area the constructor
    // filtered, and the formulas, which reach at most 3 samples further, still read inside plane
    // 0.
    for( int y = -20; y < luma_ref_t::H + 20; y++ )
        for( int x = -20; x < luma_ref_t::W + 20; x++ )
        {
            ASSERT_EQ( *ref.at( 1, x, y ), ref.b( x, y ) ) << "horizontal at " << x << "," << y;
            ASSERT_EQ( *ref.at( 2, x, y ), ref.h( x, y ) ) << "vertical at " << x << "," << y;
            ASSERT_EQ( *ref.at( 3, x, y ), ref.j( x, y ) ) << "centre at " << x << "," << y;
        }
}

TEST( HalfPixelFilter, ClipsAndWritesOnlyItsColumns )
{
    /* rows and columns 0 0 255 255 0 0 (and the inverse) reach both clips */
    const int S = 32, W = 8, H = 6;
    std::vector<uint8_t> src( S * 16, 0 ), dh( S * 16, 0xAA ), dv( S * 16, 0xAA ), dc( S * 16, 0xAA );
    std::vector<int16_t> buf( S );
    const uint8_t line[6] = { 0, 0, 255, 255, 0, 0 };
    // The column pattern repeats every 6 samples and is inverted in rows 3 to 5 of every 6, so
    // both directions see sharp steps of either sign.
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < S; x++ )
            src[y * S + x] = line[( x + 6 - 3 ) % 6] ^ ( ( y % 6 ) >= 3 ? 0xFF : 0 );
    // Five rows and eight columns of lead-in let the formulas below look 2 samples back from x =
    // -4 without leaving the buffer.
    int off = 5 * S + 8;
    qenc_hpel_filter( dh.data() + off, dv.data() + off, dc.data() + off, src.data() + off, S, W, H, buf.data() );
    // Columns -4 to 11 are inspected although only 0 to 7 are asked for, so that stray writes on
    // both sides are seen.
    for( int y = 0; y < H; y++ )
        for( int x = -4; x < W + 4; x++ )
        {
            const uint8_t *p = src.data() + off + y * S + x;
            int th = p[-2] + p[3] - 5 * ( p[-1] + p[2] ) + 20 * ( p[0] + p[1] );
            int tv = p[-2*S] + p[3*S] - 5 * ( p[-S] + p[2*S] ) + 20 * ( p[0] + p[S] );
            int i = off + y * S + x;
            if( x >= 0 && x < W )
            {
                EXPECT_EQ( dh[i], clip1( ( th + 16 ) >> 5 ) ) << x << "," << y;
            }
            else
            {
                EXPECT_EQ( dh[i], 0xAA ) << "horizontal plane written at " << x << "," << y;
            }
            // The vertical plane is expected to be written from column -2 to W + 2, which is 13
            // columns here. This is the span that a six-tap row filter over columns 0 to 7
            // reaches: 0 - 2 to 7 + 3.
            if( x >= -2 && x <= W + 2 )
            {
                EXPECT_EQ( dv[i], clip1( ( tv + 16 ) >> 5 ) ) << x << "," << y;
            }
            else
            {
                EXPECT_EQ( dv[i], 0xAA ) << "vertical plane written at " << x << "," << y;
            }
            if( x < 0 || x >= W )
            {
                EXPECT_EQ( dc[i], 0xAA ) << "centre plane written at " << x << "," << y;
            }
        }
    /* the worked value: 0 0 255 255 0 0 gives 319 before the clip */
    const uint8_t row[6] = { 0, 0, 255, 255, 0, 0 };
    EXPECT_EQ( ( row[0] + row[5] - 5 * ( row[1] + row[4] ) + 20 * ( row[2] + row[3] ) + 16 ) >> 5, 319 );
    // These flags prove that the chosen pattern really drives the horizontal sum past both ends.
    // Without them a change of the pattern or offset could leave the clipping untested while the
    // test still passed.
    bool saw_255 = false, saw_0_from_negative = false;
    for( int y = 0; y < H; y++ )
        for( int x = 0; x < W; x++ )
        {
            const uint8_t *p = src.data() + off + y * S + x;
            int th = p[-2] + p[3] - 5 * ( p[-1] + p[2] ) + 20 * ( p[0] + p[1] );
            // The peak is 20 * 510 = 10200, above 255 * 32 = 8160.
            saw_255 |= th > 255 * 32;
            // A sum below -16 is still negative after rounding. Where the taps meet 0 0 0 0 255
            // 255 the sum is 255 - 1275 = -1020, which gives -32 and must clip to 0.
            saw_0_from_negative |= th < -16;
        }
    EXPECT_TRUE( saw_255 );
    EXPECT_TRUE( saw_0_from_negative );
}

TEST( HalfPixelFilter, FlatPlaneStaysFlat )
{
    const int S = 64;
    // The destinations start at 0, so a sample that the filter skipped cannot pass for 77. The
    // expected value follows from the tap sum: 77 * 1024 + 512 shifted right by 10 is 77 for the
    // centre plane too.
    std::vector<uint8_t> src( S * 24, 77 ), dh( S * 24 ), dv( S * 24 ), dc( S * 24 );
    std::vector<int16_t> buf( S );
    int off = 4 * S + 8;
    qenc_hpel_filter( dh.data() + off, dv.data() + off, dc.data() + off, src.data() + off, S, 40, 12, buf.data() );
    for( int y = 0; y < 12; y++ )
        for( int x = 0; x < 40; x++ )
        {
            EXPECT_EQ( dh[off + y * S + x], 77 );
            EXPECT_EQ( dv[off + y * S + x], 77 );
            EXPECT_EQ( dc[off + y * S + x], 77 );
        }
}

TEST( LumaPrediction, EveryQuarterPositionMatchesTheStandard )
{
    rng_t rng( pellix_test::test_seed() + 11 );
    luma_ref_t ref( rng );
    qenc_mc_functions_t mc = portable();
    qenc_weight_t none = {};
    const int bx = 16, by = 12;
    // All four pointers must name the same picture position, since a motion vector is applied
    // alike to whichever planes are used.
    pixel *src[4] = { ref.at( 0, bx, by ), ref.at( 1, bx, by ), ref.at( 2, bx, by ), ref.at( 3, bx, by ) };
    // The last two sizes are not ordinary partitions. The 20-wide one goes through get_ref only,
    // which is why the mc_luma call and its checks are guarded by w <= 16.
    const int sizes[][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 12, 10 }, { 20, 6 } };
    // From -11 to 11 quarter samples, each of the 16 fractional positions occurs with vectors of
    // both signs, so rounding of negative vectors is covered.
    for( int mvy = -11; mvy <= 11; mvy++ )
        for( int mvx = -11; mvx <= 11; mvx++ )
            for( const auto &sz : sizes )
            {
                int w = sz[0], h = sz[1];
                uint8_t dst[32 * 20];
                memset( dst, 0xEE, sizeof(dst) );
                if( w <= 16 )
                    mc.mc_luma( dst, 32, src, luma_ref_t::STRIDE, mvx, mvy, w, h, &none );
                uint8_t gdst[32 * 20];
                // The stride is passed in as that of gdst and comes back as that of the returned
                // pointer, so it has to be reset for each call and read again afterwards.
                int gstride = 32;
                pixel *p = mc.get_ref( gdst, &gstride, src, luma_ref_t::STRIDE, mvx, mvy, w, h, &none );
                int q = ( ( mvy & 3 ) << 2 ) | ( mvx & 3 );
                // Bits 0 and 2 of q are the odd bits of the two fractions. When both are clear the
                // sample already lies in one plane: mv (2, -6) gives q = 10 and no averaging,
                // while mv (1, 0) gives q = 1 and needs dst.
                bool plane_only = !( q & 5 );
                // In the plane-only case get_ref returns a pointer into the reference without
                // copying, so a caller must not write through it or assume its own buffer was
                // filled.
                EXPECT_EQ( p == gdst, !plane_only ) << "mv " << mvx << "," << mvy;
                EXPECT_EQ( gstride, plane_only ? luma_ref_t::STRIDE : 32 );
                for( int y = 0; y < h; y++ )
                    for( int x = 0; x < w; x++ )
                    {
                        int expect = ref.qpel( 4 * ( bx + x ) + mvx, 4 * ( by + y ) + mvy );
                        if( w <= 16 )
                        {
                            ASSERT_EQ( dst[y * 32 + x], expect ) << "mc_luma mv " << mvx << "," << mvy << " size " << w << "x" << h << " at " << x << "," << y;
                        }
                        ASSERT_EQ( p[y * gstride + x], expect ) << "get_ref mv " << mvx << "," << mvy << " at " << x << "," << y;
                    }
                if( w <= 16 )
                {
                    // Inside the block's rows the scan starts at column w, below them at column 0,
                    // so it covers the rest of the buffer.
                    for( int y = 0; y < 20; y++ )
                        for( int x = ( y < h ? w : 0 ); x < 32; x++ )
                            ASSERT_EQ( dst[y * 32 + x], 0xEE ) << "mc_luma wrote outside its block";
                }
            }
    /* mv (0,0) returns the full plane itself; (2,0), (0,2), (2,2) one half-pixel plane */
    int st = 32;
    uint8_t tmp[32 * 16];
    EXPECT_EQ( mc.get_ref( tmp, &st, src, luma_ref_t::STRIDE, 0, 0, 16, 16, &none ), src[0] );
    EXPECT_EQ( mc.get_ref( tmp, &st, src, luma_ref_t::STRIDE, 2, 0, 16, 16, &none ), src[1] );
    EXPECT_EQ( mc.get_ref( tmp, &st, src, luma_ref_t::STRIDE, 0, 2, 16, 16, &none ), src[2] );
    EXPECT_EQ( mc.get_ref( tmp, &st, src, luma_ref_t::STRIDE, 2, 2, 16, 16, &none ), src[3] );
    // Vector -2 is one column left plus a half, and -6 is two rows up plus a half, so the result
    // is the centre plane moved by -1 column and -2 rows.
    EXPECT_EQ( mc.get_ref( tmp, &st, src, luma_ref_t::STRIDE, -2, -6, 16, 16, &none ), src[3] - 2 * luma_ref_t::STRIDE - 1 );
}

TEST( LumaPrediction, WeightedPredictionWeightsTheSamePrediction )
{
    rng_t rng( pellix_test::test_seed() + 12 );
    luma_ref_t ref( rng );
    qenc_mc_functions_t mc = portable();
    qenc_weight_t none = {}, w = {};
    w.i_denom = 5; w.i_scale = 41; w.i_offset = -7;
    // weight_cache has to run after the three fields are set and before any prediction with w,
    // since it fills in weightfn; for this table that is the general routine.
    mc.weight_cache( nullptr, &w );
    ASSERT_EQ( w.weightfn, qenc_mc_weight_table );
    pixel *src[4] = { ref.at( 0, 8, 8 ), ref.at( 1, 8, 8 ), ref.at( 2, 8, 8 ), ref.at( 3, 8, 8 ) };
    for( int mv : { 0, 1, 2, 3, 6, 9, 10, 15, -5 } )
    {
        // The remainder scatters the vertical vector over -7 to 5. For mv = 2 it gives (2, -2), a
        // position that get_ref would return straight from a plane if no weight were set.
        int mvx = mv, mvy = ( mv * 7 ) % 11 - 5;
        uint8_t plain[32 * 16], weighted[32 * 16], fromref[32 * 16];
        mc.mc_luma( plain, 32, src, luma_ref_t::STRIDE, mvx, mvy, 16, 16, &none );
        mc.mc_luma( weighted, 32, src, luma_ref_t::STRIDE, mvx, mvy, 16, 16, &w );
        int st = 32;
        pixel *p = mc.get_ref( fromref, &st, src, luma_ref_t::STRIDE, mvx, mvy, 16, 16, &w );
        // The reference planes are shared and must stay unweighted, so even the position (2, -2)
        // has to come back in fromref.
        EXPECT_EQ( p, fromref ) << "a weighted prediction is always written to dst";
        EXPECT_EQ( st, 32 );
        for( int i = 0; i < 16 * 16; i++ )
        {
            int y = i / 16, x = i % 16;
            // The clip comes after the offset. A sample of 200 gives 8216 >> 5 = 256, then 249;
            // clipping before the offset would give 248.
            int e = clip1( ( ( plain[y * 32 + x] * 41 + 16 ) >> 5 ) - 7 );
            ASSERT_EQ( weighted[y * 32 + x], e ) << "mv " << mvx << "," << mvy;
            ASSERT_EQ( fromref[y * 32 + x], e );
        }
    }
}

TEST( ChromaPrediction, EveryEighthPositionMatchesTheStandard )
{
    rng_t rng( pellix_test::test_seed() + 13 );
    qenc_mc_functions_t mc = portable();
    // One interleaved row holds a byte of each plane per chroma sample, so its stride is twice the
    // chroma width.
    const int CW = 40, CH = 32, S = 2 * CW;
    std::vector<uint8_t> u( CW * CH ), v( CW * CH ), nv12( S * CH );
    for( auto &x : u ) x = (uint8_t)rng.next();
    for( auto &x : v ) x = (uint8_t)rng.next();
    for( int y = 0; y < CH; y++ )
        for( int x = 0; x < CW; x++ )
        {
            nv12[y * S + 2 * x] = u[y * CW + x];
            nv12[y * S + 2 * x + 1] = v[y * CW + x];
        }
    /* clause 8.4.2.2.2 on each plane */
    auto pred = [&]( const std::vector<uint8_t> &p, int x, int y, int mvx, int mvy ) {
        // Vectors count eighths of a chroma sample. A value of -19 splits into -3 whole samples
        // and a fraction of 5, as -24 + 5 = -19.
        int xi = x + ( mvx >> 3 ), yi = y + ( mvy >> 3 ), xf = mvx & 7, yf = mvy & 7;
        int A = p[yi * CW + xi], B = p[yi * CW + xi + 1], C = p[( yi + 1 ) * CW + xi], D = p[( yi + 1 ) * CW + xi + 1];
        // The four weights always add up to 64, so +32 and >> 6 form a rounded mean. With both
        // fractions at 4, each weight is 16: samples 10, 20, 30 and 41 give 1648 >> 6 = 25.
        return ( ( 8 - xf ) * ( 8 - yf ) * A + xf * ( 8 - yf ) * B + ( 8 - xf ) * yf * C + xf * yf * D + 32 ) >> 6;
    };
    const int bx = 12, by = 10;
    const int sizes[][2] = { { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 4, 2 }, { 2, 4 }, { 2, 2 } };
    for( int mvy = -19; mvy <= 19; mvy++ )
        for( int mvx = -19; mvx <= 19; mvx++ )
            for( const auto &sz : sizes )
            {
                uint8_t du[16 * 9], dv[16 * 9];
                memset( du, 0xEE, sizeof(du) );
                memset( dv, 0xEE, sizeof(dv) );
                // The horizontal start is doubled because each sample position takes two bytes in
                // nv12, while the outputs are two separate planes with one byte per sample.
                mc.mc_chroma( du, dv, 16, nv12.data() + by * S + 2 * bx, S, mvx, mvy, sz[0], sz[1] );
                for( int y = 0; y < 9; y++ )
                    for( int x = 0; x < 16; x++ )
                    {
                        bool in = x < sz[0] && y < sz[1];
                        ASSERT_EQ( du[y * 16 + x], in ? pred( u, bx + x, by + y, mvx, mvy ) : 0xEE ) << mvx << "," << mvy << " at " << x << "," << y;
                        ASSERT_EQ( dv[y * 16 + x], in ? pred( v, bx + x, by + y, mvx, mvy ) : 0xEE ) << mvx << "," << mvy << " at " << x << "," << y;
                    }
            }
}

TEST( Averaging, FollowsTheBiPredictionFormula )
{
    rng_t rng( pellix_test::test_seed() + 14 );
    qenc_mc_functions_t mc = portable();
    // The order must match the index of mc.avg, because the table entry alone decides the block
    // size; the call passes no width or height.
    const int sizes[10][2] = { { 16, 16 }, { 16, 8 }, { 8, 16 }, { 8, 8 }, { 8, 4 }, { 4, 8 }, { 4, 4 }, { 4, 2 }, { 2, 4 }, { 2, 2 } };
    // The strides 24, 40 and 32 all differ, so a routine that mixes them up reads or writes the
    // wrong rows.
    std::vector<uint8_t> a( 24 * 16 ), b( 40 * 16 );
    // The weight applies to the first source and 64 minus it to the second. Values below 0 or
    // above 64 extrapolate and can leave the byte range.
    for( int i = 0; i < 10; i++ )
        for( int weight : { 32, 0, 64, -63, 127, 1, 20, 45, 63, -1 } )
        {
            for( auto &x : a ) x = (uint8_t)rng.next();
            for( auto &x : b ) x = (uint8_t)rng.next();
            // Two samples are pinned to opposite extremes so that the extrapolating weights are
            // certain to overflow, whatever the random data holds.
            a[0] = 255; b[0] = 0; a[1] = 0; b[1] = 255;
            uint8_t dst[32 * 17];
            memset( dst, 0xEE, sizeof(dst) );
            mc.avg[i]( dst, 32, a.data(), 24, b.data(), 40, weight );
            for( int y = 0; y < 17; y++ )
                for( int x = 0; x < 32; x++ )
                {
                    if( x >= sizes[i][0] || y >= sizes[i][1] )
                    {
                        ASSERT_EQ( dst[y * 32 + x], 0xEE );
                        continue;
                    }
                    int s1 = a[y * 24 + x], s2 = b[y * 40 + x];
                    // Both branches agree at weight 32, since 32 * (s1 + s2 + 1) >> 6 equals (s1 +
                    // s2 + 1) >> 1. The plain average is therefore a shortcut and not a different
                    // rounding.
                    int e = weight == 32 ? ( s1 + s2 + 1 ) >> 1 : clip1( ( s1 * weight + s2 * ( 64 - weight ) + 32 ) >> 6 );
                    ASSERT_EQ( dst[y * 32 + x], e ) << "size " << i << " weight " << weight;
                    if( weight == 64 )
                    {
                        ASSERT_EQ( dst[y * 32 + x], s1 );
                    }
                    if( weight == 0 )
                    {
                        ASSERT_EQ( dst[y * 32 + x], s2 );
                    }
                }
            // Here 255 * 127 + 0 * -63 = 32385, which rounds to 506 and must clip to 255.
            if( weight == 127 )
            {
                EXPECT_EQ( dst[0], 255 );
            }
            // The mirror case: the second source gets weight 127, and b[1] = 255 again yields 506
            // before the clip.
            if( weight == -63 )
            {
                EXPECT_EQ( dst[1], 255 );
            }
        }
}

TEST( Weighting, GeneralFormulaAtEveryWidth )
{
    rng_t rng( pellix_test::test_seed() + 15 );
    // The rows can be traced by hand. For 1, 2, 5 on 250, (500 + 1) >> 1 = 250, plus 5 is 255. For
    // 7, -128, 127 on 255, (-32640 + 64) >> 7 = -255, plus 127 is -128, which clips to 0.
    struct { int denom, scale, offset, in, out; } worked[] =
    {
        { 0, 2, -10, 3, 0 }, { 0, 2, -10, 200, 255 }, { 6, 64, 0, 123, 123 }, { 6, 64, 0, 0, 0 }, { 6, 64, 0, 255, 255 },
        { 1, 2, 5, 250, 255 }, { 7, -128, 127, 255, 0 }, { 3, 8, -128, 100, 0 },
    };
    for( const auto &c : worked )
    {
        qenc_weight_t w = {};
        w.i_denom = c.denom; w.i_scale = c.scale; w.i_offset = c.offset;
        uint8_t s[4] = { (uint8_t)c.in, (uint8_t)c.in, (uint8_t)c.in, (uint8_t)c.in }, d[4];
        // Entry 1 handles a width of 4, which fits the 4-byte arrays exactly at a height of 1.
        qenc_mc_weight_table[1]( d, 4, s, 4, &w, 1 );
        EXPECT_EQ( d[0], c.out ) << c.denom << " " << c.scale << " " << c.offset << " on " << c.in;
    }
    const int widths[6] = { 2, 4, 8, 12, 16, 20 };
    for( int trial = 0; trial < 200; trial++ )
    {
        qenc_weight_t w = {};
        w.i_denom = rng.range( 0, 7 );
        // Every third trial uses a gain of exactly one, where scaling cancels out and only the
        // offset is left.
        w.i_scale = trial % 3 == 0 ? 1 << w.i_denom : rng.range( -128, 127 );
        w.i_offset = rng.range( -128, 127 );
        int k = trial % 6, height = rng.range( 1, 16 );
        uint8_t src[24 * 16], dst[32 * 17];
        for( auto &x : src ) x = (uint8_t)rng.next();
        memset( dst, 0xEE, sizeof(dst) );
        qenc_mc_weight_table[k]( dst, 32, src, 24, &w, height );
        for( int y = 0; y < 17; y++ )
            for( int x = 0; x < 32; x++ )
            {
                if( x >= widths[k] || y >= height )
                {
                    ASSERT_EQ( dst[y * 32 + x], 0xEE );
                    continue;
                }
                int s = src[y * 24 + x];
                // A denominator of 0 needs its own branch, because the rounding term would
                // otherwise shift by -1. The right shift of a negative product rounds down, and
                // the offset is added after it.
                int e = w.i_denom ? clip1( ( ( s * w.i_scale + ( 1 << ( w.i_denom - 1 ) ) ) >> w.i_denom ) + w.i_offset )
                                  : clip1( s * w.i_scale + w.i_offset );
                if( w.i_scale == 1 << w.i_denom )
                {
                    ASSERT_EQ( e, clip1( s + w.i_offset ) ) << "a pure offset";
                }
                ASSERT_EQ( dst[y * 32 + x], e );
            }
        /* in place */
        uint8_t copy[24 * 16];
        // The copy must be taken first, since the next call overwrites its own source. Weighting
        // the copy into dst then gives the result that the in-place call has to equal.
        memcpy( copy, src, sizeof(src) );
        qenc_mc_weight_table[k]( src, 24, src, 24, &w, height );
        qenc_mc_weight_table[k]( dst, 32, copy, 24, &w, height );
        for( int y = 0; y < height; y++ )
            ASSERT_EQ( memcmp( src + y * 24, dst + y * 32, widths[k] ), 0 );
    }
    qenc_mc_functions_t mc = portable();
    // The general formula covers pure offsets as well, so this table needs no separate add and
    // subtract routines.
    EXPECT_EQ( mc.weight, qenc_mc_weight_table );
    EXPECT_EQ( mc.offsetadd, qenc_mc_weight_table );
    EXPECT_EQ( mc.offsetsub, qenc_mc_weight_table );
}

TEST( BlockMoves, CopiesAndChromaInterleaving )
{
    rng_t rng( pellix_test::test_seed() + 16 );
    qenc_mc_functions_t mc = portable();
    std::vector<uint8_t> src( 64 * 20 );
    for( auto &x : src ) x = (uint8_t)rng.next();
    struct { qenc_mc_copy_t fn; int w; } copies[] = { { mc.copy[QENC_PIXEL_16x16], 16 }, { mc.copy[QENC_PIXEL_8x8], 8 },
                                                      { mc.copy[QENC_PIXEL_4x4], 4 }, { mc.copy_16x16_unaligned, 16 } };
    for( const auto &c : copies )
        for( int h : { 1, 4, 8, 16 } )
        {
            uint8_t dst[32 * 17];
            memset( dst, 0xEE, sizeof(dst) );
            // Starting 3 bytes in gives the copy a source that is not aligned to its width.
            c.fn( dst, 32, src.data() + 3, 64, h );
            for( int y = 0; y < 17; y++ )
                for( int x = 0; x < 32; x++ )
                    ASSERT_EQ( dst[y * 32 + x], ( x < c.w && y < h ) ? src[3 + y * 64 + x] : 0xEE );
        }
    // Only the square sizes have an entry. Height is an argument, so a 16x8 copy uses the 16x16
    // entry with h = 8, as in the loop above; calling one of these four would call a null pointer.
    EXPECT_EQ( mc.copy[QENC_PIXEL_16x8], nullptr );
    EXPECT_EQ( mc.copy[QENC_PIXEL_8x16], nullptr );
    EXPECT_EQ( mc.copy[QENC_PIXEL_8x4], nullptr );
    EXPECT_EQ( mc.copy[QENC_PIXEL_4x8], nullptr );

    // The checks below index fdec rows by 32 and fenc rows by 16, so they hold only while the two
    // stride constants have these values.
    uint8_t fdec[QENC_FDEC_STRIDE * 8], fenc[QENC_FENC_STRIDE * 8], fdec2[QENC_FDEC_STRIDE * 8], plane[40 * 8];
    for( auto &x : fdec ) x = (uint8_t)rng.next();
    memset( plane, 0xEE, sizeof(plane) );
    mc.store_interleave_8x8x2( plane, 40, fdec, fdec + 16 );
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 40; x++ )
        {
            // Even bytes come from columns 0 to 7 of fdec and odd bytes from columns 16 to 23.
            // Byte 5, for example, is column 16 + 2.
            int e = x >= 16 ? 0xEE : ( x & 1 ) ? fdec[y * 32 + 16 + x / 2] : fdec[y * 32 + x / 2];
            ASSERT_EQ( plane[y * 40 + x], e );
        }
    memset( fenc, 0xEE, sizeof(fenc) );
    // Both loads read the plane that the store above produced, so a full round trip back to fdec
    // is tested. The second component lands at column 8 in the fenc layout and at column 16 in the
    // fdec layout.
    mc.load_deinterleave_8x8x2_fenc( fenc, plane, 40 );
    memset( fdec2, 0xEE, sizeof(fdec2) );
    mc.load_deinterleave_8x8x2_fdec( fdec2, plane, 40 );
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            ASSERT_EQ( fenc[y * 16 + x], fdec[y * 32 + x] );
            ASSERT_EQ( fenc[y * 16 + 8 + x], fdec[y * 32 + 16 + x] );
            ASSERT_EQ( fdec2[y * 32 + x], fdec[y * 32 + x] );
            ASSERT_EQ( fdec2[y * 32 + 16 + x], fdec[y * 32 + 16 + x] );
            // Columns 8 to 15 lie between the two components in the fdec layout and must be left
            // alone.
            ASSERT_EQ( fdec2[y * 32 + 8 + x], 0xEE );
        }
}

TEST( PlaneCopies, CopyInterleaveDeinterleave )
{
    rng_t rng( pellix_test::test_seed() + 17 );
    qenc_mc_functions_t mc = portable();
    // An odd width that is no multiple of 4, 8 or 16 forces the copies to handle a row tail.
    const int W = 37, H = 9;
    std::vector<uint8_t> u( 48 * H ), v( 40 * H ), nv( 96 * H, 0xEE ), u2( 50 * H, 0xEE ), v2( 44 * H, 0xEE ), c( 64 * H, 0xEE );
    for( auto &x : u ) x = (uint8_t)rng.next();
    for( auto &x : v ) x = (uint8_t)rng.next();
    // The width counts samples per component, so each interleaved row receives 2 * 37 = 74 bytes.
    // The deinterleave that follows depends on this output.
    mc.plane_copy_interleave( nv.data(), 96, u.data(), 48, v.data(), 40, W, H );
    mc.plane_copy_deinterleave( u2.data(), 50, v2.data(), 44, nv.data(), 96, W, H );
    mc.plane_copy( c.data(), 64, u.data(), 48, W, H );
    for( int y = 0; y < H; y++ )
    {
        for( int x = 0; x < W; x++ )
        {
            ASSERT_EQ( nv[y * 96 + 2 * x], u[y * 48 + x] );
            ASSERT_EQ( nv[y * 96 + 2 * x + 1], v[y * 40 + x] );
            ASSERT_EQ( u2[y * 50 + x], u[y * 48 + x] );
            ASSERT_EQ( v2[y * 44 + x], v[y * 40 + x] );
            ASSERT_EQ( c[y * 64 + x], u[y * 48 + x] );
        }
        ASSERT_EQ( nv[y * 96 + 2 * W], 0xEE );
        ASSERT_EQ( u2[y * 50 + W], 0xEE );
        ASSERT_EQ( c[y * 64 + W], 0xEE );
    }
    // The aligned copy and clear are given 16-byte aligned buffers, as their names require; an
    // ordinary byte array has no such guarantee.
    alignas(16) uint8_t a[256], b[256];
    for( auto &x : a ) x = (uint8_t)rng.next();
    // With b filled with 1, byte 128 shows whether the copy, and later the clear, ran past its 128
    // bytes.
    memset( b, 1, sizeof(b) );
    mc.memcpy_aligned( b, a, 128 );
    EXPECT_EQ( memcmp( a, b, 128 ), 0 );
    EXPECT_EQ( b[128], 1 );
    mc.memzero_aligned( b, 128 );
    for( int i = 0; i < 128; i++ ) ASSERT_EQ( b[i], 0 );
    EXPECT_EQ( b[128], 1 );
    // A prefetch produces no result to compare, so these calls only show that both entries are set
    // and can be called.
    mc.prefetch_fenc( a, 16, b, 16, 0 );
    mc.prefetch_ref( a, 16, 1 );
}

namespace {

// Each pair is averaged and rounded up, then the two results are averaged and rounded up again.
// The callers pass vertical neighbours as a pair, and the order matters because regrouping the
// samples can change the result.
int lowres_f( int a, int b, int c, int d ) { return ( ( ( a + b + 1 ) >> 1 ) + ( ( c + d + 1 ) >> 1 ) + 1 ) >> 1; }

} // namespace

TEST( LowResolution, FourPlanesFromPairwiseAverages )
{
    rng_t rng( pellix_test::test_seed() + 18 );
    qenc_mc_functions_t mc = portable();
    /* a frame plane of 32x16 with a border whose contents differ from the picture */
    const int W = 32, L = 16, PAD = 8, S = W + 2 * PAD;
    std::vector<uint8_t> frame( S * ( L + 2 * PAD ), 0 );
    for( int y = 0; y < L + 2 * PAD; y++ )
        for( int x = 0; x < S; x++ )
        {
            bool pic = y >= PAD && y < PAD + L && x >= PAD && x < PAD + W;
            frame[y * S + x] = pic ? (uint8_t)rng.next() : (uint8_t)( 200 + ( x & 7 ) );
        }
    uint8_t *p = frame.data() + PAD * S + PAD;
    // This snapshot has one extra row and column, made by repeating the edge. It is taken before
    // the frame is extended, so the expected values do not rest on the routine under test.
    std::vector<uint8_t> picture( ( W + 1 ) * ( L + 1 ) );
    for( int y = 0; y <= L; y++ )
        for( int x = 0; x <= W; x++ )
            picture[y * ( W + 1 ) + x] = p[QENC_MIN( y, L - 1 ) * S + QENC_MIN( x, W - 1 )];

    // This must run before the downscale, which reads one column and one row past the picture.
    // Otherwise the border bytes, 200 and up, would leak into the last samples.
    qenc_lowres_extend_source( p, S, W, L );
    for( int y = 0; y < L; y++ )
        EXPECT_EQ( p[y * S + W], p[y * S + W - 1] ) << "the last column is duplicated";
    // Comparing W + 1 bytes includes the corner, which the last sample of the fourth plane needs.
    EXPECT_EQ( memcmp( p + L * S, p + ( L - 1 ) * S, W + 1 ), 0 ) << "the last row is duplicated";

    const int LW = W / 2, LL = L / 2, LS = LW + 8;
    std::vector<uint8_t> d[4];
    for( auto &x : d ) x.assign( LS * LL, 0xEE );
    mc.frame_init_lowres_core( p, d[0].data(), d[1].data(), d[2].data(), d[3].data(), S, LS, LW, LL );
    auto px = [&]( int x, int y ) { return (int)picture[y * ( W + 1 ) + x]; };
    for( int y = 0; y < LL; y++ )
    {
        for( int x = 0; x < LW; x++ )
        {
            // Planes 1, 2 and 3 are shifted by one full sample to the right, down, or both. At y =
            // 7, r2 is 16, the duplicated row; at x = 15, 2 * x + 2 is 32, the duplicated column.
            int r0 = 2 * y, r1 = r0 + 1, r2 = r0 + 2;
            ASSERT_EQ( d[0][y * LS + x], lowres_f( px( 2*x, r0 ), px( 2*x, r1 ), px( 2*x+1, r0 ), px( 2*x+1, r1 ) ) );
            ASSERT_EQ( d[1][y * LS + x], lowres_f( px( 2*x+1, r0 ), px( 2*x+1, r1 ), px( 2*x+2, r0 ), px( 2*x+2, r1 ) ) ) << x << "," << y;
            ASSERT_EQ( d[2][y * LS + x], lowres_f( px( 2*x, r1 ), px( 2*x, r2 ), px( 2*x+1, r1 ), px( 2*x+1, r2 ) ) ) << x << "," << y;
            ASSERT_EQ( d[3][y * LS + x], lowres_f( px( 2*x+1, r1 ), px( 2*x+1, r2 ), px( 2*x+2, r1 ), px( 2*x+2, r2 ) ) ) << x << "," << y;
        }
        for( int k = 0; k < 4; k++ )
            ASSERT_EQ( d[k][y * LS + LW], 0xEE );
    }
    /* pairwise rounding differs from the rounded mean of four */
    EXPECT_EQ( lowres_f( 0, 1, 0, 1 ), 1 );
    EXPECT_EQ( ( 0 + 1 + 0 + 1 + 2 ) >> 2, 1 );
    EXPECT_EQ( lowres_f( 0, 1, 1, 1 ), 1 );
    // The pairs give 0 and 1, whose average rounds up to 1, while the single rounding below gives
    // 3 >> 2 = 0.
    EXPECT_EQ( lowres_f( 0, 0, 0, 1 ), 1 );
    EXPECT_EQ( ( 0 + 0 + 0 + 1 + 2 ) >> 2, 0 );

    /* flat stays flat */
    std::vector<uint8_t> flat( S * ( L + 2 ), 91 );
    // No extension is needed here, since the buffer is constant and its spare rows and columns
    // already hold 91.
    mc.frame_init_lowres_core( flat.data(), d[0].data(), d[1].data(), d[2].data(), d[3].data(), S, LS, LW, LL );
    for( int k = 0; k < 4; k++ )
        for( int y = 0; y < LL; y++ )
            for( int x = 0; x < LW; x++ )
                ASSERT_EQ( d[k][y * LS + x], 91 );
}

TEST( IntegralImage, BlockSumsAtEveryPosition )
{
    rng_t rng( pellix_test::test_seed() + 19 );
    qenc_mc_functions_t mc = portable();
    /* tall enough that the column-cumulative sums wrap */
    const int S = 72, H = 300;
    std::vector<uint8_t> pix( S * H );
    // Setting the top bit makes each sample at least 128, so an 8-wide row adds at least 1024 and
    // a 16-bit column total wraps within 64 rows.
    for( auto &x : pix ) x = (uint8_t)( rng.next() | 0x80 );
    for( bool with4 : { false, true } )
    {
        // The extra first row of zeros serves as the total above the picture, so the first picture
        // row needs no special case.
        std::vector<uint16_t> sum8( S * ( H + 1 ), 0 ), sum4( S * ( H + 1 ), 0xEEEE );
        for( int y = 0; y < H; y++ )
        {
            // Row y + 1 receives the running column total of the row sums down to picture row y,
            // built on the row before it. The rows must therefore be processed from top to bottom.
            uint16_t *row = sum8.data() + ( y + 1 ) * S;
            if( with4 )
                mc.integral_init4h( row, pix.data() + y * S, S );
            else
                mc.integral_init8h( row, pix.data() + y * S, S );
            // From the eighth row on, the totals 8 rows apart can be subtracted, which leaves the
            // block sum for row y - 7 in place. Only a row that no later step needs is
            // overwritten. Wrapped totals do no harm, because the difference modulo 65536 is exact
            // for sums up to 64 * 255 = 16320.
            if( y >= 7 )
            {
                // The 4-wide totals serve two purposes: this step writes the 4x4 sums to sum4 and
                // also turns the same rows of sum8 into 8x8 sums.
                if( with4 )
                    mc.integral_init4v( row - 8 * S, sum4.data() + ( y - 7 ) * S, S );
                else
                    mc.integral_init8v( row - 8 * S, S );
            }
        }
        for( int r = 0; r + 8 <= H; r++ )
            for( int x = 0; x < S - 8; x++ )
            {
                unsigned s8 = 0, s4 = 0;
                for( int y = 0; y < 8; y++ )
                    for( int k = 0; k < 8; k++ )
                    {
                        s8 += pix[( r + y ) * S + x + k];
                        if( y < 4 && k < 4 ) s4 += pix[( r + y ) * S + x + k];
                    }
                ASSERT_EQ( sum8[r * S + x], (uint16_t)s8 ) << "8x8 at " << x << "," << r << ( with4 ? " (4-wide rows)" : "" );
                if( with4 )
                {
                    ASSERT_EQ( sum4[r * S + x], (uint16_t)s4 ) << "4x4 at " << x << "," << r;
                }
            }
    }
}

TEST( PropagateCost, Formula )
{
    qenc_mc_functions_t mc = portable();
    struct { uint16_t prop, intra, inter, qscale; float fps; } c[] =
    {
        { 100, 500, 500, 256, 1.0f },             /* inter equal to intra propagates nothing */
        { 100, 500, 0x4000 | 200, 256, 1.0f },    /* the list flags of the inter cost are dropped */
        { 100, 500, 0x8000 | 0x4000 | 200, 300, 2.5f },
        { 0, 65535, 32767, 65535, 1.0f },         /* the product exceeds int */
        { 65535, 65535, 0, 65535, 0.25f },
        { 7, 1, 0, 1, 256.0f },
        { 300, 0, 0, 256, 1.0f },                 /* no intra cost: nothing to share */
    };
    const int n = sizeof(c) / sizeof(c[0]);
    uint16_t prop[n], intra[n], inter[n], qs[n];
    for( int i = 0; i < n; i++ ) { prop[i] = c[i].prop; intra[i] = c[i].intra; inter[i] = c[i].inter; qs[i] = c[i].qscale; }
    // Every pass runs all the cases with the frame factor of case i, so only dst[i] has a matching
    // expectation.
    for( int i = 0; i < n; i++ )
    {
        int32_t dst[n + 1];
        dst[n] = 12345;
        mc.mbtree_propagate_cost( dst, prop, intra, inter, qs, &c[i].fps, n );
        EXPECT_EQ( dst[n], 12345 );
        float fps = c[i].fps * ( 1.0f / 256.0f );
        int32_t expect;
        if( !c[i].intra )
            expect = 0;
        else
        {
            // The product is formed in double because 65535 * 65535 = 4294836225 does not fit an
            // int. The comparison is exact, so the float steps have to keep this order.
            float amount = (float)( (double)c[i].intra * c[i].qscale ) * fps + (float)c[i].prop;
            // The mask removes the top two bits of the inter cost. In the second case, 0x4000 |
            // 200 counts as 200: the amount is 500 + 100 = 600, and 600 * 300 / 500 gives 360.
            float num = (float)( c[i].intra - ( c[i].inter & 0x3fff ) );
            double v = (double)( amount * num / (float)c[i].intra + 0.5f );
            // Converting a value of 2 to the power 31 or more to int32_t is undefined, so the
            // bound is tested before the cast.
            expect = v < 2147483648.0 ? (int32_t)v : INT32_MAX;
        }
        EXPECT_EQ( dst[i], expect ) << "case " << i;
    }
    int32_t d[n];
    float one = 1.0f;
    mc.mbtree_propagate_cost( d, prop, intra, inter, qs, &one, n );
    EXPECT_EQ( d[0], 0 );
    // The last case has a propagated cost of 300 but no intra cost; the answer must be 0 and not
    // the outcome of a division by zero.
    EXPECT_EQ( d[6], 0 );
    // By the formula this is about 65535 * 49152 / 256 = 12582720, whereas a product wrapped to 32
    // bits would come out negative.
    EXPECT_GT( d[3], 8000000 );

    /* A share beyond int saturates instead of wrapping to a negative cost. */
    uint16_t big = 65535, none = 0;
    float huge = 256.0f;
    int32_t out = 0;
    // The scale factors cancel, leaving 65535 * 65535 + 65535 = 4294901760 with the full share
    // passed on, about twice what an int32_t can hold.
    mc.mbtree_propagate_cost( &out, &big, &big, &none, &big, &huge, 1 );
    EXPECT_EQ( out, INT32_MAX );
}
