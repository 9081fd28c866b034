/*
 * Checks intra predictors for 4x4, 8x8 and 16x16 luma and 8x8 chroma blocks against per-pixel
 * reference formulas written out here. The main tests fill a buffer with neighbour samples, work
 * out the expected block, copy the buffer, run a predictor on the copy and compare the copy with
 * both the expected block and the original. The copy has to be taken before the call, because
 * prediction writes into the same buffer that holds its neighbours. Luma 8x8 has one more step: an
 * edge filter first writes smoothed neighbours into a separate array, which is then passed to the
 * predictor. The remaining tests pin down clipping, rounding at the block corners, partial filter
 * requests and which routine lands in which table slot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/predict.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

// The predictors take a block pointer but no stride, so the rows of the test buffer must lie
// exactly this far apart.
constexpr int S = QENC_FDEC_STRIDE;

/* A reconstruction buffer with room for a 16x16 block, its top row with
 * top-right (x = -1..15 above, and beyond) and its left column. */
struct fdec_t
{
    // Row 0 holds the samples above the block and rows 1 to 16 hold a 16x16 block. The three rows
    // left below it let a write past the bottom show up in block_matches.
    alignas(16) pixel buf[S * 20];
    // One row down and eight columns in, so that coordinates of -1 stay inside the buffer: p( -1,
    // -1 ) is buf[S + 8 - 1 - S] = buf[7].
    static constexpr int base = S + 8;
    pixel *blk() { return buf + base; }
    int p( int x, int y ) const { return buf[base + x + y*S]; }
    pixel &at( int x, int y ) { return buf[base + x + y*S]; }
};

/* Kinds of neighbour content. */
enum fill_e { FILL_RANDOM, FILL_ZERO, FILL_MAX, FILL_ALTERNATE, FILL_FLAT_NOISE, FILL_COUNT };

// Writes the whole buffer, not just the neighbours. The block area therefore starts with known
// content too, and a stray write anywhere can be found by comparison.
void fill( fdec_t &f, int kind, rng_t &rng )
{
    // Drawn once per call, so the noise kind varies by at most 3 around a single level. Near 0 or
    // 255 the clip keeps the result a valid pixel.
    int flat = rng.range( 0, 255 );
    for( int i = 0; i < S * 20; i++ )
    {
        int v = 0;
        switch( kind )
        {
            case FILL_RANDOM:     v = rng.range( 0, 255 ); break;
            case FILL_ZERO:       v = 0; break;
            case FILL_MAX:        v = 255; break;
            case FILL_ALTERNATE:  v = rng.range( 0, 1 ) * 255; break;
            case FILL_FLAT_NOISE: v = qenc_clip3( flat + rng.range( -3, 3 ), 0, 255 ); break;
        }
        f.buf[i] = (pixel)v;
    }
}

// Plane prediction can leave the pixel range on either side. Without the clamp an expected value
// such as 521 could never equal a stored pixel.
int clip1( int v ) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* ---- Reference intra prediction written from H.264 clause 8.3 ---- */

struct avail_t { bool left, top, topleft, topright; };

/* Standard DC rule for an n x n luma block: sums over the available sides. */
int ref_dc( int n, bool left, bool top, const std::function<int(int)> &t, const std::function<int(int)> &l )
{
    // Both sides are summed even when one is unavailable, and the unused sum is then ignored. With
    // n = 4, a top row of 10s and a left column of 20s, the result is ( 40 + 80 + 4 ) >> 3 = 15;
    // with the left column alone it is ( 80 + 2 ) >> 2 = 20.
    int st = 0, sl = 0, shift = n == 4 ? 2 : n == 8 ? 3 : 4;
    for( int i = 0; i < n; i++ ) { st += t( i ); sl += l( i ); }
    if( left && top ) return ( st + sl + n ) >> ( shift + 1 );
    if( left )        return ( sl + n/2 ) >> shift;
    if( top )         return ( st + n/2 ) >> shift;
    return 128;
}

/* 8.3.1.2: Intra_4x4 sample prediction.  Missing top-right samples are
 * replaced by p[3,-1] as the standard says. */
std::vector<int> ref_4x4( const fdec_t &f, int mode, avail_t a )
{
    // The substitution happens on reading, so the buffer may still hold arbitrary samples at x =
    // 4..7 when this runs. The mode formulas below need no separate case for a missing top-right.
    auto p = [&]( int x, int y ) -> int
    {
        if( y == -1 && x > 3 && !a.topright )
            return f.p( 3, -1 );
        return f.p( x, y );
    };
    std::vector<int> out( 16 );
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            int v = 0;
            switch( mode )
            {
                case 0: v = p( x, -1 ); break;
                case 1: v = p( -1, y ); break;
                case 2:
                    v = ref_dc( 4, a.left, a.top, [&]( int i ) { return p( i, -1 ); }, [&]( int i ) { return p( -1, i ); } );
                    break;
                case 3:
                    // The general 1-2-1 filter would need p[8,-1] for the last pixel, one past the
                    // eight samples above. The weight of that sample goes to p[7,-1] instead,
                    // giving 1-3.
                    if( x == 3 && y == 3 ) v = ( p( 6, -1 ) + 3*p( 7, -1 ) + 2 ) >> 2;
                    else v = ( p( x+y, -1 ) + 2*p( x+y+1, -1 ) + p( x+y+2, -1 ) + 2 ) >> 2;
                    break;
                case 4:
                    // The value depends only on x - y, so each diagonal is constant. One step off
                    // the main diagonal the outermost tap is the corner: x - y = 1 reads p[-1,-1],
                    // p[0,-1] and p[1,-1].
                    if( x > y )      v = ( p( x-y-2, -1 ) + 2*p( x-y-1, -1 ) + p( x-y, -1 ) + 2 ) >> 2;
                    else if( x < y ) v = ( p( -1, y-x-2 ) + 2*p( -1, y-x-1 ) + p( -1, y-x ) + 2 ) >> 2;
                    else             v = ( p( 0, -1 ) + 2*p( -1, -1 ) + p( -1, 0 ) + 2 ) >> 2;
                    break;
                case 5:
                {
                    // z picks the filter: even values from 0 up average two samples, odd positive
                    // ones use three taps, -1 is centred on the corner, and lower values read the
                    // left column. For example x = 1, y = 2 gives z = 0, the average of p[-1,-1]
                    // and p[0,-1]. In a 4x4 block z is below -1 only at x = 0, which is why the
                    // last formula has no x in it.
                    int z = 2*x - y;
                    if( z >= 0 && z % 2 == 0 )  v = ( p( x-(y>>1)-1, -1 ) + p( x-(y>>1), -1 ) + 1 ) >> 1;
                    else if( z > 0 )            v = ( p( x-(y>>1)-2, -1 ) + 2*p( x-(y>>1)-1, -1 ) + p( x-(y>>1), -1 ) + 2 ) >> 2;
                    else if( z == -1 )          v = ( p( -1, 0 ) + 2*p( -1, -1 ) + p( 0, -1 ) + 2 ) >> 2;
                    else                        v = ( p( -1, y-1 ) + 2*p( -1, y-2 ) + p( -1, y-3 ) + 2 ) >> 2;
                    break;
                }
                case 6:
                {
                    // The same scheme as mode 5 with rows and columns exchanged. Values of z below
                    // -1 occur only in row 0, at x = 2 and x = 3, so the last formula uses x
                    // alone.
                    int z = 2*y - x;
                    if( z >= 0 && z % 2 == 0 )  v = ( p( -1, y-(x>>1)-1 ) + p( -1, y-(x>>1) ) + 1 ) >> 1;
                    else if( z > 0 )            v = ( p( -1, y-(x>>1)-2 ) + 2*p( -1, y-(x>>1)-1 ) + p( -1, y-(x>>1) ) + 2 ) >> 2;
                    else if( z == -1 )          v = ( p( -1, 0 ) + 2*p( -1, -1 ) + p( 0, -1 ) + 2 ) >> 2;
                    else                        v = ( p( x-1, -1 ) + 2*p( x-2, -1 ) + p( x-3, -1 ) + 2 ) >> 2;
                    break;
                }
                case 7:
                    // Even rows average two samples and odd rows filter three, moving one sample
                    // to the right every two rows. The furthest read is at x = 3, y = 3, which
                    // reaches p[6,-1].
                    if( y == 0 || y == 2 ) v = ( p( x+(y>>1), -1 ) + p( x+(y>>1)+1, -1 ) + 1 ) >> 1;
                    else                   v = ( p( x+(y>>1), -1 ) + 2*p( x+(y>>1)+1, -1 ) + p( x+(y>>1)+2, -1 ) + 2 ) >> 2;
                    break;
                case 8:
                {
                    // z grows as the prediction runs down the left column, which ends at p[-1,3].
                    // At z = 5 the third tap would fall below the block, so the last sample is
                    // weighted 3; past that the last sample is simply repeated. For example x = 1,
                    // y = 2 gives z = 5.
                    int z = x + 2*y;
                    if( z == 0 || z == 2 || z == 4 ) v = ( p( -1, y+(x>>1) ) + p( -1, y+(x>>1)+1 ) + 1 ) >> 1;
                    else if( z == 1 || z == 3 )      v = ( p( -1, y+(x>>1) ) + 2*p( -1, y+(x>>1)+1 ) + p( -1, y+(x>>1)+2 ) + 2 ) >> 2;
                    else if( z == 5 )                v = ( p( -1, 2 ) + 3*p( -1, 3 ) + 2 ) >> 2;
                    else                             v = p( -1, 3 );
                    break;
                }
            }
            out[x + 4*y] = v;
        }
    return out;
}

/* 8.3.2.2.1: filtered reference samples of an 8x8 block, with the standard's
 * substitution of missing top-right samples.  pf(x) gives p'[x,-1] for
 * x = -1..15, with pf(-1) the corner; lf(y) gives p'[-1,y]. */
struct ref_edge8_t
{
    // Shifted by one so that the corner can share the array with the row above; t( -1 ) reads
    // top[0].
    int top[17]; /* p'[x,-1] at top[x + 1] */
    int left[8];
    int t( int x ) const { return top[x + 1]; }
    int l( int y ) const { return y < 0 ? top[0] : left[y]; }
};

// Filters every edge that is available and leaves the others at zero. The taps read the raw
// samples from f, never an already filtered value, so the order of the three parts does not
// matter.
ref_edge8_t ref_filter_8x8( const fdec_t &f, avail_t a )
{
    auto p = [&]( int x, int y ) -> int
    {
        // With the top-right missing, samples 8 to 15 all read as p[7,-1]. The loop below then
        // gives ( p6 + 3*p7 + 2 ) >> 2 for x = 7 and plain p7 for the samples beyond it, without a
        // special case.
        if( y == -1 && x > 7 && !a.topright )
            return f.p( 7, -1 );
        return f.p( x, y );
    };
    ref_edge8_t e = {};
    if( a.top )
    {
        // When the corner is missing, its weight moves to the first sample. With p[0,-1] = 10 and
        // p[1,-1] = 50 the result is ( 30 + 50 + 2 ) >> 2 = 20.
        e.top[1] = a.topleft ? ( p( -1, -1 ) + 2*p( 0, -1 ) + p( 1, -1 ) + 2 ) >> 2
                             : ( 3*p( 0, -1 ) + p( 1, -1 ) + 2 ) >> 2;
        for( int x = 1; x <= 14; x++ )
            e.top[x + 1] = ( p( x-1, -1 ) + 2*p( x, -1 ) + p( x+1, -1 ) + 2 ) >> 2;
        e.top[16] = ( p( 14, -1 ) + 3*p( 15, -1 ) + 2 ) >> 2;
    }
    if( a.topleft )
    {
        // The corner has one neighbour on each side. If one side is missing, its weight goes to
        // the corner itself; if both are missing, the corner passes through unfiltered.
        if( !a.top && a.left )      e.top[0] = ( 3*p( -1, -1 ) + p( -1, 0 ) + 2 ) >> 2;
        else if( a.top && !a.left ) e.top[0] = ( 3*p( -1, -1 ) + p( 0, -1 ) + 2 ) >> 2;
        else if( a.top && a.left )  e.top[0] = ( p( 0, -1 ) + 2*p( -1, -1 ) + p( -1, 0 ) + 2 ) >> 2;
        else                        e.top[0] = p( -1, -1 );
    }
    if( a.left )
    {
        e.left[0] = a.topleft ? ( p( -1, -1 ) + 2*p( -1, 0 ) + p( -1, 1 ) + 2 ) >> 2
                              : ( 3*p( -1, 0 ) + p( -1, 1 ) + 2 ) >> 2;
        for( int y = 1; y <= 6; y++ )
            e.left[y] = ( p( -1, y-1 ) + 2*p( -1, y ) + p( -1, y+1 ) + 2 ) >> 2;
        // Nothing is taken from below row 7, so the last left sample is counted three times.
        e.left[7] = ( p( -1, 6 ) + 3*p( -1, 7 ) + 2 ) >> 2;
    }
    return e;
}

/* 8.3.2.2.2 to 8.3.2.2.10: Intra_8x8 sample prediction from p'. */
std::vector<int> ref_8x8( const ref_edge8_t &e, int mode, avail_t a )
{
    // The test on y comes first, so the corner is read through t( -1 ) whether a formula reaches
    // it along the top row or down the left column.
    auto p = [&]( int x, int y ) { return y == -1 ? e.t( x ) : e.l( y ); };
    std::vector<int> out( 64 );
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            int v = 0;
            switch( mode )
            {
                case 0: v = p( x, -1 ); break;
                case 1: v = p( -1, y ); break;
                case 2:
                    // The averages are taken over the filtered samples, unlike the 4x4 and 16x16
                    // cases, which use the raw ones.
                    v = ref_dc( 8, a.left, a.top, [&]( int i ) { return p( i, -1 ); }, [&]( int i ) { return p( -1, i ); } );
                    break;
                case 3:
                    if( x == 7 && y == 7 ) v = ( p( 14, -1 ) + 3*p( 15, -1 ) + 2 ) >> 2;
                    else v = ( p( x+y, -1 ) + 2*p( x+y+1, -1 ) + p( x+y+2, -1 ) + 2 ) >> 2;
                    break;
                case 4:
                    if( x > y )      v = ( p( x-y-2, -1 ) + 2*p( x-y-1, -1 ) + p( x-y, -1 ) + 2 ) >> 2;
                    else if( x < y ) v = ( p( -1, y-x-2 ) + 2*p( -1, y-x-1 ) + p( -1, y-x ) + 2 ) >> 2;
                    else             v = ( p( 0, -1 ) + 2*p( -1, -1 ) + p( -1, 0 ) + 2 ) >> 2;
                    break;
                case 5:
                {
                    // The cases of the 4x4 mode on a larger block. Here z drops below -1 in more
                    // than one column, so the last formula has to subtract 2*x: at x = 1, y = 5 it
                    // reads left rows 2, 1 and 0.
                    int z = 2*x - y;
                    if( z >= 0 && z % 2 == 0 )  v = ( p( x-(y>>1)-1, -1 ) + p( x-(y>>1), -1 ) + 1 ) >> 1;
                    else if( z > 0 )            v = ( p( x-(y>>1)-2, -1 ) + 2*p( x-(y>>1)-1, -1 ) + p( x-(y>>1), -1 ) + 2 ) >> 2;
                    else if( z == -1 )          v = ( p( -1, 0 ) + 2*p( -1, -1 ) + p( 0, -1 ) + 2 ) >> 2;
                    else                        v = ( p( -1, y-2*x-1 ) + 2*p( -1, y-2*x-2 ) + p( -1, y-2*x-3 ) + 2 ) >> 2;
                    break;
                }
                case 6:
                {
                    // Mirrors mode 5. In the last case x - 2*y is at least 2, so the lowest index
                    // read is -1, the corner.
                    int z = 2*y - x;
                    if( z >= 0 && z % 2 == 0 )  v = ( p( -1, y-(x>>1)-1 ) + p( -1, y-(x>>1) ) + 1 ) >> 1;
                    else if( z > 0 )            v = ( p( -1, y-(x>>1)-2 ) + 2*p( -1, y-(x>>1)-1 ) + p( -1, y-(x>>1) ) + 2 ) >> 2;
                    else if( z == -1 )          v = ( p( -1, 0 ) + 2*p( -1, -1 ) + p( 0, -1 ) + 2 ) >> 2;
                    else                        v = ( p( x-2*y-1, -1 ) + 2*p( x-2*y-2, -1 ) + p( x-2*y-3, -1 ) + 2 ) >> 2;
                    break;
                }
                case 7:
                    if( y % 2 == 0 ) v = ( p( x+(y>>1), -1 ) + p( x+(y>>1)+1, -1 ) + 1 ) >> 1;
                    else             v = ( p( x+(y>>1), -1 ) + 2*p( x+(y>>1)+1, -1 ) + p( x+(y>>1)+2, -1 ) + 2 ) >> 2;
                    break;
                case 8:
                {
                    // The left column ends at row 7. At z = 12 the two-sample average reads rows 6
                    // and 7, at z = 13 a third tap would fall on row 8, and from z = 14 only row 7
                    // is left to repeat.
                    int z = x + 2*y;
                    if( z < 13 && z % 2 == 0 ) v = ( p( -1, y+(x>>1) ) + p( -1, y+(x>>1)+1 ) + 1 ) >> 1;
                    else if( z < 13 )          v = ( p( -1, y+(x>>1) ) + 2*p( -1, y+(x>>1)+1 ) + p( -1, y+(x>>1)+2 ) + 2 ) >> 2;
                    else if( z == 13 )         v = ( p( -1, 6 ) + 3*p( -1, 7 ) + 2 ) >> 2;
                    else                       v = p( -1, 7 );
                    break;
                }
            }
            out[x + 8*y] = v;
        }
    return out;
}

/* 8.3.3: Intra_16x16 prediction; mode 3 is plane. */
std::vector<int> ref_16x16( const fdec_t &f, int mode, avail_t a )
{
    auto p = [&]( int x, int y ) { return f.p( x, y ); };
    // Gradients along the top row and the left column, each weighted by distance from the middle.
    // At i = 7 both read index -1, the corner, which is why the plane case also requires the
    // top-left neighbour.
    int H = 0, V = 0;
    for( int i = 0; i <= 7; i++ )
    {
        H += ( i + 1 ) * ( p( 8 + i, -1 ) - p( 6 - i, -1 ) );
        V += ( i + 1 ) * ( p( -1, 8 + i ) - p( -1, 6 - i ) );
    }
    int pa = 16 * ( p( -1, 15 ) + p( 15, -1 ) );
    // Scales the gradient to 1/32 pixel per step, matching the final shift by 5. A top row rising
    // by 1 per pixel gives H = 2 * 204 = 408 and pb = ( 2040 + 32 ) >> 6 = 32, exactly one pixel
    // value per column.
    int pb = ( 5*H + 32 ) >> 6;
    int pc = ( 5*V + 32 ) >> 6;
    // Worked out for every mode, like the gradients. With neighbours marked missing the reads
    // still hit filled buffer bytes, and the value matters only in mode 2.
    int dc = ref_dc( 16, a.left, a.top, [&]( int i ) { return p( i, -1 ); }, [&]( int i ) { return p( -1, i ); } );
    std::vector<int> out( 256 );
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
        {
            int v = 0;
            switch( mode )
            {
                case 0: v = p( x, -1 ); break;
                case 1: v = p( -1, y ); break;
                case 2: v = dc; break;
                case 3: v = clip1( ( pa + pb*( x - 7 ) + pc*( y - 7 ) + 16 ) >> 5 ); break;
            }
            out[x + 16*y] = v;
        }
    return out;
}

/* 8.3.4: chroma prediction of a 4:2:0 8x8 block; modes in bitstream order
 * (0 DC, 1 horizontal, 2 vertical, 3 plane). */
std::vector<int> ref_chroma( const fdec_t &f, int mode, avail_t a )
{
    auto p = [&]( int x, int y ) { return f.p( x, y ); };
    std::vector<int> out( 64 );
    int H = 0, V = 0;
    for( int i = 0; i <= 3; i++ )
    {
        // Four pairs instead of eight. At i = 3 both gradients again reach the corner at index -1.
        H += ( i + 1 ) * ( p( 4 + i, -1 ) - p( 2 - i, -1 ) );
        V += ( i + 1 ) * ( p( -1, 4 + i ) - p( -1, 2 - i ) );
    }
    int pa = 16 * ( p( -1, 7 ) + p( 7, -1 ) );
    // The factor 34 makes up for the shorter edge. A slope of 1 per pixel gives H = 60 and ( 34*60
    // + 32 ) >> 6 = 32, the same scale as in the 16x16 plane.
    int pb = ( 34*H + 32 ) >> 6;
    int pc = ( 34*V + 32 ) >> 6;
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            int v = 0;
            if( mode == 0 )
            {
                // The block splits into four 4x4 quadrants, each with its own DC. xo and yo are 0
                // or 4 and select the four top and four left samples in line with the quadrant.
                int xo = x & 4, yo = y & 4;
                int st = 0, sl = 0;
                for( int i = 0; i < 4; i++ ) { st += p( i + xo, -1 ); sl += p( -1, i + yo ); }
                // The top-left and bottom-right quadrants average both edges when they have them.
                if( ( xo == 0 && yo == 0 ) || ( xo > 0 && yo > 0 ) )
                {
                    if( a.left && a.top ) v = ( st + sl + 4 ) >> 3;
                    else if( a.left )     v = ( sl + 2 ) >> 2;
                    else if( a.top )      v = ( st + 2 ) >> 2;
                    else                  v = 128;
                }
                else if( xo > 0 )
                {
                    // The top-right quadrant uses the row above alone, even when the left column
                    // is available, and falls back to the left only without it. The bottom-left
                    // quadrant below does the reverse.
                    if( a.top )       v = ( st + 2 ) >> 2;
                    else if( a.left ) v = ( sl + 2 ) >> 2;
                    else              v = 128;
                }
                else
                {
                    if( a.left )     v = ( sl + 2 ) >> 2;
                    else if( a.top ) v = ( st + 2 ) >> 2;
                    else             v = 128;
                }
            }
            else if( mode == 1 ) v = p( -1, y );
            else if( mode == 2 ) v = p( x, -1 );
            else                 v = clip1( ( pa + pb*( x - 3 ) + pc*( y - 3 ) + 16 ) >> 5 );
            out[x + 8*y] = v;
        }
    return out;
}

/* ---- Running the slots ---- */

/* The availability each slot needs (and the standard mode it stands for). */
struct mode_case_t
{
    // Used only in failure messages.
    const char *name;
    // Index into the function table under test. Several slots can share one std_mode, because the
    // DC variants are separate routines but follow the same reference rule with fewer neighbours.
    int slot;
    int std_mode;
    int need;    /* QENC_MB_* bits that must be available */
    int absent;  /* bits that must be missing (the DC variants) */
};

// Serves both the 4x4 and the 8x8 test, whose slots are numbered alike. DDL and VL read top-right
// samples but ask only for the top, since missing ones are replaced: by the caller for 4x4, by the
// edge filter for 8x8.
const mode_case_t cases_4x4_8x8[] =
{
    { "V",       0,  0, QENC_MB_TOP, 0 },
    { "H",       1,  1, QENC_MB_LEFT, 0 },
    { "DC",      2,  2, QENC_MB_LEFT|QENC_MB_TOP, 0 },
    { "DDL",     3,  3, QENC_MB_TOP, 0 },
    { "DDR",     4,  4, QENC_MB_LEFT|QENC_MB_TOP|QENC_MB_TOPLEFT, 0 },
    { "VR",      5,  5, QENC_MB_LEFT|QENC_MB_TOP|QENC_MB_TOPLEFT, 0 },
    { "HD",      6,  6, QENC_MB_LEFT|QENC_MB_TOP|QENC_MB_TOPLEFT, 0 },
    { "VL",      7,  7, QENC_MB_TOP, 0 },
    { "HU",      8,  8, QENC_MB_LEFT, 0 },
    { "DC_LEFT", 9,  2, QENC_MB_LEFT, QENC_MB_TOP },
    { "DC_TOP",  10, 2, QENC_MB_TOP, QENC_MB_LEFT },
    { "DC_128",  11, 2, 0, QENC_MB_LEFT|QENC_MB_TOP },
};

const mode_case_t cases_16x16[] =
{
    { "V",       0, 0, QENC_MB_TOP, 0 },
    { "H",       1, 1, QENC_MB_LEFT, 0 },
    { "DC",      2, 2, QENC_MB_LEFT|QENC_MB_TOP, 0 },
    { "P",       3, 3, QENC_MB_LEFT|QENC_MB_TOP|QENC_MB_TOPLEFT, 0 },
    { "DC_LEFT", 4, 2, QENC_MB_LEFT, QENC_MB_TOP },
    { "DC_TOP",  5, 2, QENC_MB_TOP, QENC_MB_LEFT },
    { "DC_128",  6, 2, 0, QENC_MB_LEFT|QENC_MB_TOP },
};

// DC is mode 0 here, so its three variants also map to 0 rather than to 2 as in the luma tables.
const mode_case_t cases_chroma[] =
{
    { "DC",      0, 0, QENC_MB_LEFT|QENC_MB_TOP, 0 },
    { "H",       1, 1, QENC_MB_LEFT, 0 },
    { "V",       2, 2, QENC_MB_TOP, 0 },
    { "P",       3, 3, QENC_MB_LEFT|QENC_MB_TOP|QENC_MB_TOPLEFT, 0 },
    { "DC_LEFT", 4, 0, QENC_MB_LEFT, QENC_MB_TOP },
    { "DC_TOP",  5, 0, QENC_MB_TOP, QENC_MB_LEFT },
    { "DC_128",  6, 0, 0, QENC_MB_LEFT|QENC_MB_TOP },
};

avail_t avail_of( int bits )
{
    // The order of the values must match the field order of avail_t, because the struct is filled
    // by position.
    return { !!(bits & QENC_MB_LEFT), !!(bits & QENC_MB_TOP), !!(bits & QENC_MB_TOPLEFT), !!(bits & QENC_MB_TOPRIGHT) };
}

/* Compares the n x n block with the reference and everything else in the
 * buffer with its state before the call. */
::testing::AssertionResult block_matches( const fdec_t &before, const fdec_t &after, int n, const std::vector<int> &ref )
{
    for( int i = 0; i < S * 20; i++ )
    {
        // For positions after the block origin the remainder is never negative, so the left
        // neighbour of row 1 appears as x = S - 1 in row 0 and counts as outside.
        int x = ( i - fdec_t::base ) % S, y = ( i - fdec_t::base ) / S;
        // Integer division truncates towards zero, so bytes shortly before the origin would
        // otherwise land in row 0.
        if( i < fdec_t::base ) y = -1;
        bool inside = i >= fdec_t::base && y < n && x >= 0 && x < n;
        // Neighbour samples count as outside, so a predictor that alters its own input fails here
        // as well.
        if( !inside && after.buf[i] != before.buf[i] )
            return ::testing::AssertionFailure() << "byte " << i << " outside the block changed";
        if( inside && after.buf[i] != ref[x + n*y] )
            return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << (int)after.buf[i]
                                                 << ", expected " << ref[x + n*y];
    }
    return ::testing::AssertionSuccess();
}

// Builds a full set of predictor tables for the given processor flags, the way the tests need
// them.
struct tables_t
{
    qenc_predict_functions_t pf;
    explicit tables_t( uint32_t cpu )
    {
        // Cleared first, so a slot that no initialiser fills stays null and InitFillsEverySlot can
        // notice it.
        memset( &pf, 0, sizeof(pf) );
        qenc_predict_16x16_init( cpu, pf.predict_16x16 );
        qenc_predict_8x8c_init( cpu, pf.predict_8x8c );
        qenc_predict_8x8_init( cpu, pf.predict_8x8, &pf.predict_8x8_filter );
        qenc_predict_4x4_init( cpu, pf.predict_4x4 );
    }
};

// Eight rounds for each of the five kinds of neighbour content.
constexpr int ROUNDS = 40;

TEST( IntraPredict, Luma4x4MatchesStandard )
{
    tables_t t( 0 );
    rng_t rng( test_seed() );
    for( const mode_case_t &c : cases_4x4_8x8 )
        for( int bits = 0; bits < 16; bits++ )
        {
            // Keeps only neighbour sets in which the slot may be used. An optional neighbour such
            // as the top-left for V is tried both ways, and must not change the result.
            if( ( bits & c.need ) != c.need || ( bits & c.absent ) )
                continue;
            for( int r = 0; r < ROUNDS; r++ )
            {
                fdec_t f;
                fill( f, r % FILL_COUNT, rng );
                avail_t a = avail_of( bits );
                // Has to come before the replication below, so that the reference applies its own
                // substitution instead of reading samples already patched.
                std::vector<int> ref = ref_4x4( f, c.std_mode, a );
                /* the caller's part: replicate p[3,-1] when top-right is missing */
                if( !a.topright )
                    for( int x = 4; x < 8; x++ )
                        f.at( x, -1 ) = f.at( 3, -1 );
                // Copied after the replication, so block_matches does not take the patched
                // top-right samples for a stray write.
                fdec_t g = f;
                t.pf.predict_4x4[c.slot]( g.blk() );
                ASSERT_TRUE( block_matches( f, g, 4, ref ) ) << "4x4 " << c.name << " neighbours " << bits << " round " << r;
            }
        }
}

TEST( IntraPredict, Luma8x8MatchesStandard )
{
    tables_t t( 0 );
    rng_t rng( test_seed() + 1 );
    for( const mode_case_t &c : cases_4x4_8x8 )
        for( int bits = 0; bits < 16; bits++ )
        {
            if( ( bits & c.need ) != c.need || ( bits & c.absent ) )
                continue;
            for( int r = 0; r < ROUNDS; r++ )
            {
                fdec_t f;
                fill( f, r % FILL_COUNT, rng );
                avail_t a = avail_of( bits );
                std::vector<int> ref = ref_8x8( ref_filter_8x8( f, a ), c.std_mode, a );
                alignas(16) pixel edge[QENC_PREDICT_8x8_EDGE_SIZE];
                // A fixed pattern gives entries the filter does not write a defined value, so a
                // predictor that reads one behaves the same on every run.
                memset( edge, 0xA5, sizeof(edge) );
                // bits says which neighbours exist, filters says which parts of the edge to
                // produce. The top-right part is always requested with the top, even if the
                // samples are missing, because the filter then supplies the replacement. The
                // corner has no request of its own: it is written with the left part, and the
                // modes that use it all need the left neighbour.
                int filters = ( a.left ? QENC_MB_LEFT : 0 ) | ( a.top ? QENC_MB_TOP|QENC_MB_TOPRIGHT : 0 );
                fdec_t g = f;
                t.pf.predict_8x8_filter( g.blk(), edge, bits, filters );
                ASSERT_EQ( 0, memcmp( f.buf, g.buf, sizeof(f.buf) ) ) << "the filter wrote into the buffer";
                if( a.top )
                {
                    // The last filtered top-right sample, at index 31, is stored a second time at
                    // index 32.
                    ASSERT_EQ( edge[31], edge[32] );
                }
                t.pf.predict_8x8[c.slot]( g.blk(), edge );
                ASSERT_TRUE( block_matches( f, g, 8, ref ) ) << "8x8 " << c.name << " neighbours " << bits << " round " << r;
            }
        }
}

TEST( IntraPredict, Luma16x16MatchesStandard )
{
    tables_t t( 0 );
    rng_t rng( test_seed() + 2 );
    for( const mode_case_t &c : cases_16x16 )
        for( int bits = 0; bits < 16; bits += 1 )
        {
            // The 16x16 formulas read nothing above beyond x = 15, so sets with the top-right bit
            // would only repeat the others.
            if( ( bits & c.need ) != c.need || ( bits & c.absent ) || ( bits & QENC_MB_TOPRIGHT ) )
                continue;
            for( int r = 0; r < ROUNDS; r++ )
            {
                fdec_t f;
                fill( f, r % FILL_COUNT, rng );
                std::vector<int> ref = ref_16x16( f, c.std_mode, avail_of( bits ) );
                fdec_t g = f;
                t.pf.predict_16x16[c.slot]( g.blk() );
                ASSERT_TRUE( block_matches( f, g, 16, ref ) ) << "16x16 " << c.name << " neighbours " << bits << " round " << r;
            }
        }
}

TEST( IntraPredict, Chroma8x8MatchesStandard )
{
    tables_t t( 0 );
    rng_t rng( test_seed() + 3 );
    for( const mode_case_t &c : cases_chroma )
        for( int bits = 0; bits < 16; bits++ )
        {
            if( ( bits & c.need ) != c.need || ( bits & c.absent ) || ( bits & QENC_MB_TOPRIGHT ) )
                continue;
            for( int r = 0; r < ROUNDS; r++ )
            {
                fdec_t f;
                fill( f, r % FILL_COUNT, rng );
                std::vector<int> ref = ref_chroma( f, c.std_mode, avail_of( bits ) );
                fdec_t g = f;
                t.pf.predict_8x8c[c.slot]( g.blk() );
                ASSERT_TRUE( block_matches( f, g, 8, ref ) ) << "chroma " << c.name << " neighbours " << bits << " round " << r;
            }
        }
}

/* A plane whose unclipped values run far beyond both ends of the range. */
TEST( IntraPredict, PlaneClipsAtBothEnds )
{
    fdec_t f;
    memset( f.buf, 0, sizeof(f.buf) );
    for( int i = 0; i < 16; i++ )
    {
        // With the corner at 0, these edges give H = 255 * 36 = 9180 and V = -7140 + 2040 = -5100,
        // hence pb = 717 and pc = -398. Before clipping, pixel (15,0) comes to 16698 >> 5 = 521
        // and pixel (0,15) to -27 >> 5 = -1.
        f.at( i, -1 ) = (pixel)( i < 8 ? 0 : 255 );
        f.at( -1, i ) = (pixel)( i < 8 ? 255 : ( i == 15 ? 255 : 0 ) );
    }
    f.at( -1, -1 ) = 0;
    std::vector<int> ref = ref_16x16( f, 3, { true, true, true, false } );
    fdec_t g = f;
    qenc_predict_16x16_plane( g.blk() );
    ASSERT_TRUE( block_matches( f, g, 16, ref ) );
    int zeros = 0, maxes = 0;
    // Confirms that the chosen edges really reach 0 and 255, so that the comparison above cannot
    // pass without touching the limits.
    for( int v : ref ) { zeros += v == 0; maxes += v == 255; }
    EXPECT_GT( zeros, 0 );
    EXPECT_GT( maxes, 0 );

    /* chroma: the same with the top row rising and the left falling */
    for( int i = 0; i < 8; i++ )
    {
        f.at( i, -1 ) = (pixel)( i < 4 ? 0 : 255 );
        f.at( -1, i ) = (pixel)( i < 4 ? 255 : 0 );
    }
    // The corner is still 0 from the luma part, so H = 2550 and V = -1530 + 1020 = -510. Pixel
    // (7,0) comes to 450 before clipping.
    f.at( -1, 7 ) = f.at( 7, -1 ) = 255;
    ref = ref_chroma( f, 3, { true, true, true, false } );
    g = f;
    qenc_predict_8x8c_plane( g.blk() );
    ASSERT_TRUE( block_matches( f, g, 8, ref ) );
}

TEST( IntraPredict, ChromaDcQuadrants )
{
    fdec_t f;
    memset( f.buf, 50, sizeof(f.buf) );
    // Only the right half of the top row differs, so each quadrant shows by its value which
    // samples it averaged.
    for( int x = 4; x < 8; x++ )
        f.at( x, -1 ) = 200;
    fdec_t g = f;
    qenc_predict_8x8c_dc( g.blk() );
    EXPECT_EQ( 50,  g.at( 0, 0 ) );   /* (200 + 200 + 4) >> 3 */
    EXPECT_EQ( 200, g.at( 4, 0 ) );   /* top only */
    EXPECT_EQ( 50,  g.at( 0, 4 ) );   /* left only */
    EXPECT_EQ( 125, g.at( 4, 4 ) );   /* (800 + 200 + 4) >> 3 */
}

TEST( IntraPredict, Ddl4x4BottomRightUsesTwoSamples )
{
    fdec_t f;
    memset( f.buf, 0, sizeof(f.buf) );
    f.at( 6, -1 ) = 10;
    f.at( 7, -1 ) = 250;
    fdec_t g = f;
    qenc_predict_4x4_ddl( g.blk() );
    // Gives 762 >> 2 = 190. A plain 1-2-1 filter reading the zero at x = 8 would give 512 >> 2 =
    // 128.
    EXPECT_EQ( ( 10 + 3*250 + 2 ) >> 2, g.at( 3, 3 ) );
}

/* The filter's partial requests and its handling of missing corners. */
TEST( IntraPredict, EdgeFilterParts )
{
    rng_t rng( test_seed() + 4 );
    fdec_t f;
    fill( f, FILL_RANDOM, rng );
    auto p = [&]( int x, int y ) { return f.p( x, y ); };
    // Layout as checked below: left samples at 7 to 14 with row 0 at 14, the corner at 15, the top
    // row from 16 and the top-right from 24 to 32. Random starting content reveals any entry
    // written without being requested.
    alignas(16) pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], before[QENC_PREDICT_8x8_EDGE_SIZE];
    for( int i = 0; i < QENC_PREDICT_8x8_EDGE_SIZE; i++ )
        before[i] = (pixel)rng.range( 0, 255 );

    /* top-right alone is no request at all */
    memcpy( edge, before, sizeof(edge) );
    qenc_predict_8x8_filter( f.blk(), edge, 0xF, QENC_MB_TOPRIGHT );
    EXPECT_EQ( 0, memcmp( edge, before, sizeof(edge) ) );

    /* left only: 7-15 written, the rest kept */
    memcpy( edge, before, sizeof(edge) );
    // The top-left is marked missing here. The first left sample therefore uses the 3-1 weights,
    // while the corner entry is still computed from the pixel in the buffer.
    qenc_predict_8x8_filter( f.blk(), edge, QENC_MB_LEFT|QENC_MB_TOP, QENC_MB_LEFT );
    EXPECT_EQ( 0, memcmp( edge, before, 7 ) );
    EXPECT_EQ( 0, memcmp( edge + 16, before + 16, 17 ) );
    EXPECT_EQ( ( 3*p( -1, 0 ) + p( -1, 1 ) + 2 ) >> 2, edge[14] );
    EXPECT_EQ( ( p( 0, -1 ) + 2*p( -1, -1 ) + p( -1, 0 ) + 2 ) >> 2, edge[15] ); /* corner regardless */

    /* top without top-left and top-right */
    memcpy( edge, before, sizeof(edge) );
    qenc_predict_8x8_filter( f.blk(), edge, QENC_MB_LEFT|QENC_MB_TOP, QENC_MB_TOP|QENC_MB_TOPRIGHT );
    EXPECT_EQ( 0, memcmp( edge, before, 16 ) );
    EXPECT_EQ( ( 3*p( 0, -1 ) + p( 1, -1 ) + 2 ) >> 2, edge[16] );
    // Sample 8 is replaced by sample 7, which raises the weight of sample 7 from 2 to 3.
    EXPECT_EQ( ( p( 6, -1 ) + 3*p( 7, -1 ) + 2 ) >> 2, edge[23] );
    for( int i = 24; i <= 32; i++ )
        EXPECT_EQ( p( 7, -1 ), edge[i] ) << i;

    /* top without the top-right part: 24-32 kept */
    memcpy( edge, before, sizeof(edge) );
    qenc_predict_8x8_filter( f.blk(), edge, 0xF, QENC_MB_TOP );
    EXPECT_EQ( 0, memcmp( edge + 24, before + 24, 9 ) );
    // The top-right neighbour exists although its part was not requested, so the last top entry
    // still takes the real sample at x = 8.
    EXPECT_EQ( ( p( 6, -1 ) + 2*p( 7, -1 ) + p( 8, -1 ) + 2 ) >> 2, edge[23] );
}

/* With no vector versions built every flag set keeps the portable routines. */
TEST( IntraPredict, InitFillsEverySlot )
{
    // Listed in slot order, the same numbering as in the case tables above. Reordering a slot
    // means changing both.
    const qenc_predict_fn p16[7] = { qenc_predict_16x16_v, qenc_predict_16x16_h, qenc_predict_16x16_dc, qenc_predict_16x16_plane,
                                     qenc_predict_16x16_dc_left, qenc_predict_16x16_dc_top, qenc_predict_16x16_dc_128 };
    const qenc_predict_fn p8c[7] = { qenc_predict_8x8c_dc, qenc_predict_8x8c_h, qenc_predict_8x8c_v, qenc_predict_8x8c_plane,
                                     qenc_predict_8x8c_dc_left, qenc_predict_8x8c_dc_top, qenc_predict_8x8c_dc_128 };
    const qenc_predict8x8_fn p8[12] = { qenc_predict_8x8_v, qenc_predict_8x8_h, qenc_predict_8x8_dc, qenc_predict_8x8_ddl,
                                        qenc_predict_8x8_ddr, qenc_predict_8x8_vr, qenc_predict_8x8_hd, qenc_predict_8x8_vl,
                                        qenc_predict_8x8_hu, qenc_predict_8x8_dc_left, qenc_predict_8x8_dc_top, qenc_predict_8x8_dc_128 };
    const qenc_predict_fn p4[12] = { qenc_predict_4x4_v, qenc_predict_4x4_h, qenc_predict_4x4_dc, qenc_predict_4x4_ddl,
                                     qenc_predict_4x4_ddr, qenc_predict_4x4_vr, qenc_predict_4x4_hd, qenc_predict_4x4_vl,
                                     qenc_predict_4x4_hu, qenc_predict_4x4_dc_left, qenc_predict_4x4_dc_top, qenc_predict_4x4_dc_128 };
    {
        /* every flag: each slot holds a routine, the DC_128 ones stay portable */
        tables_t t( 0xFFFFFFFFu );
        // With all flags set the routine may depend on the build, so most slots are only checked
        // for being filled.
        for( int i = 0; i < 7; i++ )
            EXPECT_TRUE( t.pf.predict_16x16[i] && t.pf.predict_8x8c[i] ) << i;
        for( int i = 0; i < 12; i++ )
            EXPECT_TRUE( t.pf.predict_8x8[i] && t.pf.predict_4x4[i] ) << i;
        EXPECT_TRUE( t.pf.predict_8x8_filter );
        EXPECT_EQ( p16[QENC_PRED_16x16_DC_128], t.pf.predict_16x16[QENC_PRED_16x16_DC_128] );
        EXPECT_EQ( p8c[QENC_PRED_CHROMA_DC_128], t.pf.predict_8x8c[QENC_PRED_CHROMA_DC_128] );
        EXPECT_EQ( p8[QENC_PRED_8x8_DC_128], t.pf.predict_8x8[QENC_PRED_8x8_DC_128] );
        EXPECT_EQ( p4[QENC_PRED_4x4_DC_128], t.pf.predict_4x4[QENC_PRED_4x4_DC_128] );
    }
    for( uint32_t cpu : { 0u } )
    {
        tables_t t( cpu );
        for( int i = 0; i < 7; i++ )
        {
            EXPECT_EQ( p16[i], t.pf.predict_16x16[i] ) << "predict_16x16[" << i << "]";
            EXPECT_EQ( p8c[i], t.pf.predict_8x8c[i] ) << "predict_8x8c[" << i << "]";
        }
        for( int i = 0; i < 12; i++ )
        {
            EXPECT_EQ( p8[i], t.pf.predict_8x8[i] ) << "predict_8x8[" << i << "]";
            EXPECT_EQ( p4[i], t.pf.predict_4x4[i] ) << "predict_4x4[" << i << "]";
        }
        // The cast turns the function into the pointer type of the table entry, so both sides of
        // the comparison have the same type.
        EXPECT_EQ( (qenc_predict_8x8_filter_fn)qenc_predict_8x8_filter, t.pf.predict_8x8_filter );
    }
}

} // namespace
