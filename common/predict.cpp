/*
 * Builds intra prediction blocks in the reconstruction buffer from the samples bordering them, and
 * fills the tables that map a mode to a routine. The 16x16, 8x8 chroma and 4x4 predictors read the
 * row above and the column left of src directly, so these must be in place before the call. The
 * 8x8 luma predictors read an edge array instead, which the filter routine has to fill first for
 * the edges the mode uses. Directional modes of both luma sizes share templates working on one
 * linear edge. The initialisers install portable routines, then overwrite slots with vector
 * versions as the CPU flags allow.
 */
#include "common/predict.h"

#include "common/cpu.h"

/* The install stages of the vector predictors are written out below. */
#if QENC_HAVE_SIMD
#include "common/x86/predict.h"
#endif

// Sample (x,y) relative to the block's top-left sample: y = -1 is the row above, x = -1 the column
// to the left. It needs a pointer named src in scope that still points at the block's first row.
#define FDEC(x,y) src[(x) + (y)*QENC_FDEC_STRIDE]

namespace {

constexpr int S = QENC_FDEC_STRIDE;

// Rounded mean of two samples: 10 and 13 give 24 >> 1 = 12.
inline int f1( int a, int b )        { return ( a + b + 1 ) >> 1; }
// Weights 1-2-1 with rounding: 10, 20, 40 give 92 >> 2 = 23. The weights add up to four, so the
// result stays within the sample range and needs no clipping.
inline int f2( int a, int b, int c ) { return ( a + 2*b + c + 2 ) >> 2; }

// v has to lie in 0..255, since memset keeps only its low byte; the rounded means passed in here
// do. The byte count N also relies on one-byte samples.
template<int N> void fill_block( pixel *src, int v )
{
    for( int y = 0; y < N; y++ )
        memset( src + y*S, v, N );
}

/* Sums of the N samples above and left of the block. */
template<int N> int sum_top( const pixel *src )
{
    int s = 0;
    for( int x = 0; x < N; x++ )
        s += src[x - S];
    return s;
}
template<int N> int sum_left( const pixel *src )
{
    int s = 0;
    for( int y = 0; y < N; y++ )
        s += src[y*S - 1];
    return s;
}

/* Plane prediction of an N x N block from its gradients; the start value
 * steps by b along a row and by c from row to row. */
template<int N> void plane_fill( pixel *src, int a, int b, int c )
{
    // Places a at column and row N/2 - 1 by stepping back that many gradients each way. The 16
    // rounds the later shift by 5. With all neighbours at 100, a is 3200 and b and c are 0, so
    // every sample is 3216 >> 5 = 100.
    int i00 = a - (N/2 - 1)*b - (N/2 - 1)*c + 16;
    for( int y = 0; y < N; y++ )
    {
        int pix = i00;
        for( int x = 0; x < N; x++ )
        {
            // A gradient carried across the whole block can leave the sample range, so each value
            // is clipped after scaling.
            src[x] = qenc_clip_pixel( pix >> 5 );
            pix += b;
        }
        // src itself moves down a row here, which is why the inner loop indexes by x alone.
        src += S;
        i00 += c;
    }
}

/* The directional modes of 4x4 and 8x8 blocks, on a linear edge e with the
 * corner at e[0]: top sample x at e[1 + x], left sample y at e[-1 - y]. */
struct edge_t
{
    const pixel *e;
    // An index of -1 gives the corner in both accessors, so t(-1) and l(-1) are the same sample.
    // The mode formulas use this to run across the corner without a special case.
    int t( int x ) const { return e[1 + x]; }
    int l( int y ) const { return e[-1 - y]; }
};

// Down-left: samples with equal x + y share one value, taken from the top edge. It reads top
// samples 0 to 2N-1, so the above-right half must be filled too.
template<int N> void pred_ddl( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            // The bottom-right sample has i = 2N-2 and would need top sample 2N, one past the
            // edge. The last sample is counted again instead: for N = 4, (t(6) + 3*t(7) + 2) >> 2.
            int i = x + y;
            FDEC(x,y) = (pixel)( i < 2*N - 2 ? f2( p.t(i), p.t(i+1), p.t(i+2) )
                                             : ( p.t(2*N-2) + 3*p.t(2*N-1) + 2 ) >> 2 );
        }
}

// Down-right: samples with equal x - y share one value. It reads e[-N] to e[N], that is, N left
// samples, the corner and N top samples.
template<int N> void pred_ddr( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            // The main diagonal has d = 0 and is centred on the corner; positive d moves along the
            // top edge, negative d down the left one.
            int d = x - y;
            FDEC(x,y) = (pixel)f2( p.e[d-1], p.e[d], p.e[d+1] );
        }
}

// Vertical-right: each step of two rows down shifts the pattern one sample right. It needs the
// top, the corner and the left edge.
template<int N> void pred_vr( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            // z selects the formula. Even values from 0 up average two top samples, odd positive
            // ones filter three, -1 filters around the corner, and lower values filter the left
            // edge. For N = 4, x = 0, y = 3 gives z = -3 and f2( l(2), l(1), l(0) ).
            int z = 2*x - y;
            // For z >= 0 the smallest index reached is t(-1), the corner: x = 1, y = 1 gives i = 1
            // and f2( corner, t(0), t(1) ).
            int i = x - (y >> 1);
            int v;
            if( z >= 0 && !(z & 1) )
                v = f1( p.t(i-1), p.t(i) );
            else if( z > 0 )
                v = f2( p.t(i-2), p.t(i-1), p.t(i) );
            else if( z == -1 )
                v = f2( p.l(0), p.l(-1), p.t(0) );
            else
                v = f2( p.l(y-2*x-1), p.l(y-2*x-2), p.l(y-2*x-3) );
            FDEC(x,y) = (pixel)v;
        }
}

// Horizontal-down: the transpose of pred_vr, with x and y swapped and the top and left edges
// exchanged. A change to one normally needs its mirror in the other.
template<int N> void pred_hd( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            // Below -1 the sample lies on the top edge's side: x = 2, y = 0 gives z = -2 and f2(
            // t(1), t(0), corner ).
            int z = 2*y - x;
            int i = y - (x >> 1);
            int v;
            if( z >= 0 && !(z & 1) )
                v = f1( p.l(i-1), p.l(i) );
            else if( z > 0 )
                v = f2( p.l(i-2), p.l(i-1), p.l(i) );
            else if( z == -1 )
                v = f2( p.l(0), p.l(-1), p.t(0) );
            else
                v = f2( p.t(x-2*y-1), p.t(x-2*y-2), p.t(x-2*y-3) );
            FDEC(x,y) = (pixel)v;
        }
}

// Vertical-left: even rows average two top samples, odd rows filter three, and the start moves one
// sample right every two rows. The furthest read is at the right end of the last row: t(6) for N =
// 4, t(12) for N = 8.
template<int N> void pred_vl( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            int i = x + (y >> 1);
            FDEC(x,y) = (pixel)( y & 1 ? f2( p.t(i), p.t(i+1), p.t(i+2) ) : f1( p.t(i), p.t(i+1) ) );
        }
}

// Horizontal-up: reads the left edge only, going downwards, and must handle running off its lower
// end.
template<int N> void pred_hu( pixel *src, edge_t p )
{
    for( int y = 0; y < N; y++ )
        for( int x = 0; x < N; x++ )
        {
            // For N = 4, z up to 4 interpolates normally, z = 5 counts the last left sample three
            // times, and anything higher copies l(3). Without these two cases the formulas would
            // read past the last left sample.
            int z = x + 2*y;
            int i = y + (x >> 1);
            int v;
            if( z < 2*N - 3 )
                v = z & 1 ? f2( p.l(i), p.l(i+1), p.l(i+2) ) : f1( p.l(i), p.l(i+1) );
            else if( z == 2*N - 3 )
                v = ( p.l(N-2) + 3*p.l(N-1) + 2 ) >> 2;
            else
                v = p.l(N-1);
            FDEC(x,y) = (pixel)v;
        }
}

/* A linear copy of a 4x4 block's neighbours in the layout of edge_t; only
 * the parts a mode reads are loaded. */
struct edge4_t
{
    // Entries 0 to 3 hold the left column from bottom to top, 4 the corner, and 5 to 12 the eight
    // samples above and above-right. Entries that are not loaded stay uninitialised.
    pixel e[13];
    // The view points into this object, so the object must outlive its use.
    edge_t p() const { return edge_t{ e + 4 }; }
};
// n goes up to 8; above 4 it reads past the block's width, so the above-right samples must already
// be in the row above.
inline void load_top4( edge4_t &b, const pixel *src, int n )
{
    for( int x = 0; x < n; x++ )
        b.e[5 + x] = src[x - S];
}
// Stored in reverse, so that walking up the left column, through the corner and along the top is
// one run of increasing addresses.
inline void load_left4( edge4_t &b, const pixel *src )
{
    for( int y = 0; y < 4; y++ )
        b.e[3 - y] = src[y*S - 1];
}
inline void load_corner4( edge4_t &b, const pixel *src )
{
    b.e[4] = src[-1 - S];
}

// The 8x8 edge array has its corner at index 15, left samples 0 to 7 at 14 down to 7, and the top
// samples from 16 onwards.
inline edge_t edge8( const pixel *edge ) { return edge_t{ edge + 15 }; }

} // namespace

/* 16x16 */

void qenc_predict_16x16_v( pixel *src )
{
    // Copies the row above into each row; it lies outside the block, so writing never changes the
    // source.
    for( int y = 0; y < 16; y++ )
        memcpy( src + y*S, src - S, 16 );
}

// Repeats each row's left neighbour across that row.
void qenc_predict_16x16_h( pixel *src )
{
    for( int y = 0; y < 16; y++ )
        memset( src + y*S, src[y*S - 1], 16 );
}

void qenc_predict_16x16_dc( pixel *src )
{
    // 32 neighbours are summed, hence the rounding term 16 and the shift by 5.
    fill_block<16>( src, ( sum_top<16>( src ) + sum_left<16>( src ) + 16 ) >> 5 );
}

// Mean of the left column alone, for blocks where the top row is not to be used; 16 samples, so
// the shift is 4.
void qenc_predict_16x16_dc_left( pixel *src )
{
    fill_block<16>( src, ( sum_left<16>( src ) + 8 ) >> 4 );
}

void qenc_predict_16x16_dc_top( pixel *src )
{
    fill_block<16>( src, ( sum_top<16>( src ) + 8 ) >> 4 );
}

// Needs no neighbours at all: fills with the mid-range value.
void qenc_predict_16x16_dc_128( pixel *src )
{
    fill_block<16>( src, 128 );
}

// Fits a plane to the border: H and V are weighted differences around the middle of the top row
// and left column, scaled to gradients in 1/32 sample units. Needs top, left and corner.
void qenc_predict_16x16_plane( pixel *src )
{
    int H = 0, V = 0;
    for( int i = 1; i <= 8; i++ )
    {
        // At i = 8 the subtracted sample is the corner, for H and V alike.
        H += i * ( FDEC(7+i,-1) - FDEC(7-i,-1) );
        V += i * ( FDEC(-1,7+i) - FDEC(-1,7-i) );
    }
    int a = 16 * ( FDEC(-1,15) + FDEC(15,-1) );
    // A top row rising by 1 per sample, corner included, gives H = 2 * 204 = 408 and b = 2072 >> 6
    // = 32, which is exactly 1 after the shift by 5 in plane_fill.
    int b = ( 5*H + 32 ) >> 6;
    int c = ( 5*V + 32 ) >> 6;
    plane_fill<16>( src, a, b, c );
}

/* 8x8 chroma */

void qenc_predict_8x8c_dc( pixel *src )
{
    // s0 and s1 sum the left and right halves of the top row, s2 and s3 the upper and lower halves
    // of the left column.
    int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for( int i = 0; i < 4; i++ )
    {
        s0 += FDEC(i,-1);
        s1 += FDEC(i+4,-1);
        s2 += FDEC(-1,i);
        s3 += FDEC(-1,i+4);
    }
    // Each 4x4 quadrant has its own mean. The two on the diagonal use both edges, while the
    // top-right uses only the samples above it and the bottom-left only those beside it. With
    // halves of 10, 20 (top) and 30, 40 (left) the results are 20, 20, 40 and 30.
    int dc0 = ( s0 + s2 + 4 ) >> 3;
    int dc1 = ( s1 + 2 ) >> 2;
    int dc2 = ( s3 + 2 ) >> 2;
    int dc3 = ( s1 + s3 + 4 ) >> 3;
    for( int y = 0; y < 4; y++ )
    {
        memset( src + y*S,         dc0, 4 );
        memset( src + y*S + 4,     dc1, 4 );
        memset( src + (y+4)*S,     dc2, 4 );
        memset( src + (y+4)*S + 4, dc3, 4 );
    }
}

// Without the top row, the upper four rows take the mean of the upper left samples and the lower
// four that of the lower ones.
void qenc_predict_8x8c_dc_left( pixel *src )
{
    int s2 = 0, s3 = 0;
    for( int i = 0; i < 4; i++ )
    {
        s2 += FDEC(-1,i);
        s3 += FDEC(-1,i+4);
    }
    for( int y = 0; y < 4; y++ )
    {
        memset( src + y*S,     ( s2 + 2 ) >> 2, 8 );
        memset( src + (y+4)*S, ( s3 + 2 ) >> 2, 8 );
    }
}

// Without the left column, the split runs the other way: the left and right halves each take the
// mean of the four samples above them.
void qenc_predict_8x8c_dc_top( pixel *src )
{
    int s0 = 0, s1 = 0;
    for( int i = 0; i < 4; i++ )
    {
        s0 += FDEC(i,-1);
        s1 += FDEC(i+4,-1);
    }
    for( int y = 0; y < 8; y++ )
    {
        memset( src + y*S,     ( s0 + 2 ) >> 2, 4 );
        memset( src + y*S + 4, ( s1 + 2 ) >> 2, 4 );
    }
}

void qenc_predict_8x8c_dc_128( pixel *src )
{
    fill_block<8>( src, 128 );
}

void qenc_predict_8x8c_h( pixel *src )
{
    for( int y = 0; y < 8; y++ )
        memset( src + y*S, src[y*S - 1], 8 );
}

void qenc_predict_8x8c_v( pixel *src )
{
    for( int y = 0; y < 8; y++ )
        memcpy( src + y*S, src - S, 8 );
}

// The same fit as the 16x16 plane over half the distance, so the weights run to 4 and the scale
// factor differs. A ramp of 1 per sample gives H = 60 and b = 1036 >> 5 = 32, again 1 per sample.
void qenc_predict_8x8c_plane( pixel *src )
{
    int H = 0, V = 0;
    for( int i = 1; i <= 4; i++ )
    {
        H += i * ( FDEC(3+i,-1) - FDEC(3-i,-1) );
        V += i * ( FDEC(-1,3+i) - FDEC(-1,3-i) );
    }
    int a = 16 * ( FDEC(-1,7) + FDEC(7,-1) );
    /* (17H + 16) >> 5 equals (34H + 32) >> 6 */
    int b = ( 17*H + 16 ) >> 5;
    int c = ( 17*V + 16 ) >> 5;
    plane_fill<8>( src, a, b, c );
}

/* 4x4 */

void qenc_predict_4x4_v( pixel *src )
{
    for( int y = 0; y < 4; y++ )
        memcpy( src + y*S, src - S, 4 );
}

void qenc_predict_4x4_h( pixel *src )
{
    for( int y = 0; y < 4; y++ )
        memset( src + y*S, src[y*S - 1], 4 );
}

void qenc_predict_4x4_dc( pixel *src )
{
    fill_block<4>( src, ( sum_top<4>( src ) + sum_left<4>( src ) + 4 ) >> 3 );
}

void qenc_predict_4x4_dc_left( pixel *src )
{
    fill_block<4>( src, ( sum_left<4>( src ) + 2 ) >> 2 );
}

void qenc_predict_4x4_dc_top( pixel *src )
{
    fill_block<4>( src, ( sum_top<4>( src ) + 2 ) >> 2 );
}

void qenc_predict_4x4_dc_128( pixel *src )
{
    fill_block<4>( src, 128 );
}

void qenc_predict_4x4_ddl( pixel *src )
{
    edge4_t b;
    // This mode reads all eight top samples, so the four above-right ones must be valid in the
    // buffer.
    load_top4( b, src, 8 );
    pred_ddl<4>( src, b.p() );
}

void qenc_predict_4x4_ddr( pixel *src )
{
    edge4_t b;
    load_top4( b, src, 4 );
    load_left4( b, src );
    load_corner4( b, src );
    pred_ddr<4>( src, b.p() );
}

void qenc_predict_4x4_vr( pixel *src )
{
    edge4_t b;
    load_top4( b, src, 4 );
    load_left4( b, src );
    load_corner4( b, src );
    pred_vr<4>( src, b.p() );
}

void qenc_predict_4x4_hd( pixel *src )
{
    edge4_t b;
    load_top4( b, src, 4 );
    load_left4( b, src );
    load_corner4( b, src );
    pred_hd<4>( src, b.p() );
}

void qenc_predict_4x4_vl( pixel *src )
{
    edge4_t b;
    // Seven samples are enough: the last odd row reads up to t(6).
    load_top4( b, src, 7 );
    pred_vl<4>( src, b.p() );
}

void qenc_predict_4x4_hu( pixel *src )
{
    edge4_t b;
    // Only the left column is loaded, as pred_hu touches neither the corner nor the top.
    load_left4( b, src );
    pred_hu<4>( src, b.p() );
}

/* 8x8 luma, from the filtered edge array */

void qenc_predict_8x8_v( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    // Top samples 0 to 7 start at entry 16 of the edge array.
    for( int y = 0; y < 8; y++ )
        memcpy( src + y*S, edge + 16, 8 );
}

void qenc_predict_8x8_h( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    // Left samples are stored bottom to top, so row y takes entry 14 - y.
    for( int y = 0; y < 8; y++ )
        memset( src + y*S, edge[14 - y], 8 );
}

void qenc_predict_8x8_dc( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    int s = 0;
    // Entries 7 to 14 are the left column and 16 to 23 the top row; the corner at 15 is left out
    // of the mean.
    for( int i = 0; i < 8; i++ )
        s += edge[7 + i] + edge[16 + i];
    fill_block<8>( src, ( s + 8 ) >> 4 );
}

void qenc_predict_8x8_dc_left( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    int s = 0;
    for( int i = 0; i < 8; i++ )
        s += edge[7 + i];
    fill_block<8>( src, ( s + 4 ) >> 3 );
}

void qenc_predict_8x8_dc_top( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    int s = 0;
    for( int i = 0; i < 8; i++ )
        s += edge[16 + i];
    fill_block<8>( src, ( s + 4 ) >> 3 );
}

void qenc_predict_8x8_dc_128( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )
{
    (void)edge;
    fill_block<8>( src, 128 );
}

// These wrappers need the matching edges filtered beforehand: ddl and vl read the top and
// above-right, hu the left, and ddr, vr and hd the left, corner and top.
void qenc_predict_8x8_ddl( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] ) { pred_ddl<8>( src, edge8( edge ) ); }
void qenc_predict_8x8_ddr( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] ) { pred_ddr<8>( src, edge8( edge ) ); }
void qenc_predict_8x8_vr( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )  { pred_vr<8>( src, edge8( edge ) ); }
void qenc_predict_8x8_hd( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )  { pred_hd<8>( src, edge8( edge ) ); }
void qenc_predict_8x8_vl( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )  { pred_vl<8>( src, edge8( edge ) ); }
void qenc_predict_8x8_hu( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE] )  { pred_hu<8>( src, edge8( edge ) ); }

/* Reference-sample filtering of H.264 clause 8.3.2.2.1 for the cases the
 * encoder uses.  The corner is always filtered from the three buffer samples:
 * only modes that need left, top and top-left read it. */
void qenc_predict_8x8_filter( pixel *src, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int i_neighbor, int i_filters )
{
    // i_neighbor tells which corner samples exist, while i_filters tells which edges to produce.
    // The left and top bits are not checked against i_neighbor, so a caller must request only
    // edges present in the buffer.
    int have_lt = i_neighbor & QENC_MB_TOPLEFT;
    // The corner entry is written only in this branch, so a mode reading it must request the left
    // edge.
    if( i_filters & QENC_MB_LEFT )
    {
        edge[15] = (pixel)f2( FDEC(0,-1), FDEC(-1,-1), FDEC(-1,0) );
        // Without a top-left neighbour the first left sample stands in for it, giving (3*l0 + l1 +
        // 2) >> 2.
        edge[14] = (pixel)f2( have_lt ? FDEC(-1,-1) : FDEC(-1,0), FDEC(-1,0), FDEC(-1,1) );
        for( int y = 1; y < 7; y++ )
            edge[14 - y] = (pixel)f2( FDEC(-1,y-1), FDEC(-1,y), FDEC(-1,y+1) );
        // Nothing lies below the last left sample, so it is weighted three times.
        edge[7] = (pixel)( ( FDEC(-1,6) + 3*FDEC(-1,7) + 2 ) >> 2 );
    }
    if( i_filters & QENC_MB_TOP )
    {
        int have_tr = i_neighbor & QENC_MB_TOPRIGHT;
        edge[16] = (pixel)f2( have_lt ? FDEC(-1,-1) : FDEC(0,-1), FDEC(0,-1), FDEC(1,-1) );
        for( int x = 1; x < 7; x++ )
            edge[16 + x] = (pixel)f2( FDEC(x-1,-1), FDEC(x,-1), FDEC(x+1,-1) );
        // The last sample above the block borders the above-right ones; when those do not exist,
        // it is repeated in their place.
        edge[23] = (pixel)f2( FDEC(6,-1), FDEC(7,-1), have_tr ? FDEC(8,-1) : FDEC(7,-1) );
        // Entries 24 to 32 are written only on request, so modes that read beyond the block's
        // width must set this bit.
        if( i_filters & QENC_MB_TOPRIGHT )
        {
            if( have_tr )
            {
                for( int x = 8; x < 15; x++ )
                    edge[16 + x] = (pixel)f2( FDEC(x-1,-1), FDEC(x,-1), FDEC(x+1,-1) );
                // Top sample 15 has no right neighbour and is weighted three times; entry 32
                // repeats the result.
                edge[31] = edge[32] = (pixel)( ( FDEC(14,-1) + 3*FDEC(15,-1) + 2 ) >> 2 );
            }
            else
                memset( edge + 24, FDEC(7,-1), 9 );
        }
    }
}

/* Initialisers */

void qenc_predict_16x16_init( uint32_t cpu, qenc_predict_fn pf[7] )
{
    // Every slot gets a portable routine first, so leaving early at any stage below still yields a
    // complete table.
    pf[QENC_PRED_16x16_V]       = qenc_predict_16x16_v;
    pf[QENC_PRED_16x16_H]       = qenc_predict_16x16_h;
    pf[QENC_PRED_16x16_DC]      = qenc_predict_16x16_dc;
    pf[QENC_PRED_16x16_P]       = qenc_predict_16x16_plane;
    pf[QENC_PRED_16x16_DC_LEFT] = qenc_predict_16x16_dc_left;
    pf[QENC_PRED_16x16_DC_TOP]  = qenc_predict_16x16_dc_top;
    pf[QENC_PRED_16x16_DC_128]  = qenc_predict_16x16_dc_128;
#if QENC_HAVE_SIMD
    // The stages form a ladder: each return keeps what has been installed so far, and later
    // assignments replace earlier ones, so their order decides which version wins.
    if( !(cpu&QENC_CPU_MMX) )
        return;
    pf[QENC_PRED_16x16_V]       = qenc_predict_16x16_v_mmx;
    if( cpu&QENC_CPU_MMX2 )
    {
        pf[QENC_PRED_16x16_DC]      = qenc_predict_16x16_dc_mmx2;
        pf[QENC_PRED_16x16_DC_TOP]  = qenc_predict_16x16_dc_top_mmx2;
        pf[QENC_PRED_16x16_DC_LEFT] = qenc_predict_16x16_dc_left_mmx2;
        pf[QENC_PRED_16x16_H]       = qenc_predict_16x16_h_mmx2;
    }
    /* Installed on MMX alone: encoder open refuses processors without SSE,
     * and those always report MMXEXT. */
    pf[QENC_PRED_16x16_P]       = qenc_predict_16x16_p_mmx2;
    if( !(cpu&QENC_CPU_SSE2) )
        return;
    pf[QENC_PRED_16x16_DC]      = qenc_predict_16x16_dc_sse2;
    pf[QENC_PRED_16x16_V]       = qenc_predict_16x16_v_sse2;
    // Processors flagged this way keep the MMXEXT versions of the one-sided DC modes, H and plane,
    // and also skip the SSSE3 and AVX stages.
    if( cpu&QENC_CPU_SSE2SLOW )
        return;
    pf[QENC_PRED_16x16_DC_TOP]  = qenc_predict_16x16_dc_top_sse2;
    pf[QENC_PRED_16x16_DC_LEFT] = qenc_predict_16x16_dc_left_sse2;
    pf[QENC_PRED_16x16_P]       = qenc_predict_16x16_p_sse2;
    if( !(cpu&QENC_CPU_SSSE3) )
        return;
    pf[QENC_PRED_16x16_H]       = qenc_predict_16x16_h_ssse3;
    pf[QENC_PRED_16x16_P]       = qenc_predict_16x16_p_ssse3;
    if( !(cpu&QENC_CPU_AVX) )
        return;
    pf[QENC_PRED_16x16_P]       = qenc_predict_16x16_p_avx;
#else
    (void)cpu;
#endif
}

void qenc_predict_8x8c_init( uint32_t cpu, qenc_predict_fn pf[7] )
{
    // The left-only and constant DC modes have no vector version in the stages below and stay
    // portable at every level.
    pf[QENC_PRED_CHROMA_DC]      = qenc_predict_8x8c_dc;
    pf[QENC_PRED_CHROMA_H]       = qenc_predict_8x8c_h;
    pf[QENC_PRED_CHROMA_V]       = qenc_predict_8x8c_v;
    pf[QENC_PRED_CHROMA_P]       = qenc_predict_8x8c_plane;
    pf[QENC_PRED_CHROMA_DC_LEFT] = qenc_predict_8x8c_dc_left;
    pf[QENC_PRED_CHROMA_DC_TOP]  = qenc_predict_8x8c_dc_top;
    pf[QENC_PRED_CHROMA_DC_128]  = qenc_predict_8x8c_dc_128;
#if QENC_HAVE_SIMD
    if( !(cpu&QENC_CPU_MMX) )
        return;
    pf[QENC_PRED_CHROMA_V]       = qenc_predict_8x8c_v_mmx;
    if( !(cpu&QENC_CPU_MMX2) )
        return;
    pf[QENC_PRED_CHROMA_DC_TOP]  = qenc_predict_8x8c_dc_top_mmx2;
    pf[QENC_PRED_CHROMA_H]       = qenc_predict_8x8c_h_mmx2;
    pf[QENC_PRED_CHROMA_P]       = qenc_predict_8x8c_p_mmx2;
    pf[QENC_PRED_CHROMA_DC]      = qenc_predict_8x8c_dc_mmx2;
    if( !(cpu&QENC_CPU_SSE2) )
        return;
    pf[QENC_PRED_CHROMA_P]       = qenc_predict_8x8c_p_sse2;
    if( !(cpu&QENC_CPU_SSSE3) )
        return;
    pf[QENC_PRED_CHROMA_H]       = qenc_predict_8x8c_h_ssse3;
    pf[QENC_PRED_CHROMA_P]       = qenc_predict_8x8c_p_ssse3;
#else
    (void)cpu;
#endif
}

void qenc_predict_8x8_init( uint32_t cpu, qenc_predict8x8_fn pf[12], qenc_predict_8x8_filter_fn *predict_filter )
{
    pf[QENC_PRED_8x8_V]       = qenc_predict_8x8_v;
    pf[QENC_PRED_8x8_H]       = qenc_predict_8x8_h;
    pf[QENC_PRED_8x8_DC]      = qenc_predict_8x8_dc;
    pf[QENC_PRED_8x8_DDL]     = qenc_predict_8x8_ddl;
    pf[QENC_PRED_8x8_DDR]     = qenc_predict_8x8_ddr;
    pf[QENC_PRED_8x8_VR]      = qenc_predict_8x8_vr;
    pf[QENC_PRED_8x8_HD]      = qenc_predict_8x8_hd;
    pf[QENC_PRED_8x8_VL]      = qenc_predict_8x8_vl;
    pf[QENC_PRED_8x8_HU]      = qenc_predict_8x8_hu;
    pf[QENC_PRED_8x8_DC_LEFT] = qenc_predict_8x8_dc_left;
    pf[QENC_PRED_8x8_DC_TOP]  = qenc_predict_8x8_dc_top;
    pf[QENC_PRED_8x8_DC_128]  = qenc_predict_8x8_dc_128;
    *predict_filter           = qenc_predict_8x8_filter;
#if QENC_HAVE_SIMD
    // Unlike in the 16x16 table, plain MMX installs nothing here; without MMXEXT the whole table
    // stays portable.
    if( !(cpu&QENC_CPU_MMX2) )
        return;
    pf[QENC_PRED_8x8_V]       = qenc_predict_8x8_v_mmx2;
    pf[QENC_PRED_8x8_H]       = qenc_predict_8x8_h_mmx2;
    pf[QENC_PRED_8x8_DC]      = qenc_predict_8x8_dc_mmx2;
    pf[QENC_PRED_8x8_DC_TOP]  = qenc_predict_8x8_dc_top_mmx2;
    pf[QENC_PRED_8x8_DC_LEFT] = qenc_predict_8x8_dc_left_mmx2;
    pf[QENC_PRED_8x8_HD]      = qenc_predict_8x8_hd_mmx2;
    *predict_filter           = qenc_predict_8x8_filter_mmx2;
    // Vertical-left is not replaced at this stage and stays portable until SSE2.
    pf[QENC_PRED_8x8_DDL]     = qenc_predict_8x8_ddl_mmx2;
    pf[QENC_PRED_8x8_DDR]     = qenc_predict_8x8_ddr_mmx2;
    pf[QENC_PRED_8x8_VR]      = qenc_predict_8x8_vr_mmx2;
    pf[QENC_PRED_8x8_HU]      = qenc_predict_8x8_hu_mmx2;
    if( !(cpu&QENC_CPU_SSE2) )
        return;
    pf[QENC_PRED_8x8_DDL]     = qenc_predict_8x8_ddl_sse2;
    pf[QENC_PRED_8x8_VL]      = qenc_predict_8x8_vl_sse2;
    pf[QENC_PRED_8x8_VR]      = qenc_predict_8x8_vr_sse2;
    pf[QENC_PRED_8x8_DDR]     = qenc_predict_8x8_ddr_sse2;
    pf[QENC_PRED_8x8_HD]      = qenc_predict_8x8_hd_sse2;
    pf[QENC_PRED_8x8_HU]      = qenc_predict_8x8_hu_sse2;
    if( !(cpu&QENC_CPU_SSSE3) )
        return;
    pf[QENC_PRED_8x8_HD]      = qenc_predict_8x8_hd_ssse3;
    pf[QENC_PRED_8x8_HU]      = qenc_predict_8x8_hu_ssse3;
    *predict_filter           = qenc_predict_8x8_filter_ssse3;
    if( !(cpu&QENC_CPU_AVX) )
        return;
    // AVX replaces four directional modes only; HD, HU and the filter keep their SSSE3 versions.
    pf[QENC_PRED_8x8_DDL]     = qenc_predict_8x8_ddl_avx;
    pf[QENC_PRED_8x8_DDR]     = qenc_predict_8x8_ddr_avx;
    pf[QENC_PRED_8x8_VL]      = qenc_predict_8x8_vl_avx;
    pf[QENC_PRED_8x8_VR]      = qenc_predict_8x8_vr_avx;
#else
    (void)cpu;
#endif
}

void qenc_predict_4x4_init( uint32_t cpu, qenc_predict_fn pf[12] )
{
    pf[QENC_PRED_4x4_V]       = qenc_predict_4x4_v;
    pf[QENC_PRED_4x4_H]       = qenc_predict_4x4_h;
    pf[QENC_PRED_4x4_DC]      = qenc_predict_4x4_dc;
    pf[QENC_PRED_4x4_DDL]     = qenc_predict_4x4_ddl;
    pf[QENC_PRED_4x4_DDR]     = qenc_predict_4x4_ddr;
    pf[QENC_PRED_4x4_VR]      = qenc_predict_4x4_vr;
    pf[QENC_PRED_4x4_HD]      = qenc_predict_4x4_hd;
    pf[QENC_PRED_4x4_VL]      = qenc_predict_4x4_vl;
    pf[QENC_PRED_4x4_HU]      = qenc_predict_4x4_hu;
    pf[QENC_PRED_4x4_DC_LEFT] = qenc_predict_4x4_dc_left;
    pf[QENC_PRED_4x4_DC_TOP]  = qenc_predict_4x4_dc_top;
    pf[QENC_PRED_4x4_DC_128]  = qenc_predict_4x4_dc_128;
#if QENC_HAVE_SIMD
    // There is no SSE2 stage for this size, so processors without SSSE3 keep the MMXEXT set. V, H
    // and the three fallback DC modes stay portable throughout.
    if( !(cpu&QENC_CPU_MMX2) )
        return;
    pf[QENC_PRED_4x4_DC]      = qenc_predict_4x4_dc_mmx2;
    pf[QENC_PRED_4x4_DDL]     = qenc_predict_4x4_ddl_mmx2;
    pf[QENC_PRED_4x4_DDR]     = qenc_predict_4x4_ddr_mmx2;
    pf[QENC_PRED_4x4_VL]      = qenc_predict_4x4_vl_mmx2;
    pf[QENC_PRED_4x4_HD]      = qenc_predict_4x4_hd_mmx2;
    /* horizontal-up stays portable: the MMXEXT member timed 12.8-15.6 ns
     * against the portable 4.7-6.7 in the Release pellix_bench */
    pf[QENC_PRED_4x4_VR]      = qenc_predict_4x4_vr_mmx2;
    if( !(cpu&QENC_CPU_SSSE3) )
        return;
    pf[QENC_PRED_4x4_DDR]     = qenc_predict_4x4_ddr_ssse3;
    pf[QENC_PRED_4x4_VR]      = qenc_predict_4x4_vr_ssse3;
    pf[QENC_PRED_4x4_HD]      = qenc_predict_4x4_hd_ssse3;
#else
    (void)cpu;
#endif
}
