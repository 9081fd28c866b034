/* Integer transforms (H.264 clause 8.5 and its forward counterparts), the
 * luma DC Hadamard, coefficient scans and their routine tables. */
#include "common/dct.h"

#include <pthread.h>

#include "common/cpu.h"

/* The stage ladders below name, per instruction-set level, the slots each
 * level replaces. */
#if QENC_HAVE_SIMD
#include "common/x86/dct.h"
#endif

// Implements the 4x4 and 8x8 forward and inverse transforms, the DC transforms and the coefficient
// scans in plain C, and fills tables of function pointers with them or with processor-specific
// versions. The forward routines transform fenc minus fdec and store coefficients transposed,
// column before row; the scans read that layout, and the inverse routines add the residual back
// into fdec with clipping. Larger blocks are built from smaller ones, left to right and then top
// to bottom. The init functions must run before the tables are used, and the weight tables in scan
// order have their own one-time build.
const uint16_t qenc_dct4_weight2[16] =
{
    800, 320, 800, 320,
    320, 128, 320, 128,
    800, 320, 800, 320,
    320, 128, 320, 128,
};

// The weights repeat every four positions in both directions, so these four rows written twice
// give all 64.
#define W8ROWS \
    256, 227, 410, 227, 256, 227, 410, 227, \
    227, 201, 363, 201, 227, 201, 363, 201, \
    410, 363, 656, 363, 410, 363, 656, 363, \
    227, 201, 363, 201, 227, 201, 363, 201
const uint16_t qenc_dct8_weight2[64] = { W8ROWS, W8ROWS };
#undef W8ROWS

// Filled at run time: entry k belongs to scan position k, so [0][1] takes weight 4 of the table
// above, 320. They read as zero until the weights have been built.
int qenc_dct4_weight2_zigzag[2][16];
int qenc_dct8_weight2_zigzag[2][64];

// Each entry is 4 * column + row. Index 0 is the frame scan, whose second entry 4 is column 1 of
// row 0; index 1 is the field scan, which goes down the first column sooner.
const uint8_t qenc_zigzag_scan4[2][16] =
{
    { 0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15 },
    { 0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
};

// Built like the 4x4 table, with 8 * column + row: the frame scan goes 0, 8, 1 and the field scan
// 0, 1, 2.
const uint8_t qenc_zigzag_scan8[2][64] =
{
    {
         0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
        33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
        28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
        23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
    },
    {
         0,  1,  2,  8,  9,  3,  4, 10, 16, 11,  5,  6,  7, 12, 17, 24,
        18, 13, 14, 15, 19, 25, 32, 26, 20, 21, 22, 23, 27, 33, 40, 34,
        28, 29, 30, 31, 35, 41, 48, 42, 36, 37, 38, 39, 43, 49, 50, 44,
        45, 46, 47, 51, 56, 57, 52, 53, 54, 55, 58, 59, 60, 61, 62, 63,
    },
};

namespace {

/* fenc minus fdec of an n x n block, row by row. */
void pixel_sub_nxn( dctcoef *diff, int n, const pixel *fenc, const pixel *fdec )
{
    // The two blocks have different strides, while the result is packed with n values per row.
    for( int y = 0; y < n; y++ )
        for( int x = 0; x < n; x++ )
            diff[y * n + x] = (dctcoef)( fenc[y * QENC_FENC_STRIDE + x] - fdec[y * QENC_FDEC_STRIDE + x] );
}

// Exact integer arithmetic with no scaling: a uniform difference of 1 gives dct[0] = 16 and zeros
// elsewhere. The basis rows have squared lengths 4 and 10, so coefficients differ in scale; the
// 4x4 weights even this out, as 800 * 16 = 320 * 40 = 128 * 100.
void sub4x4_dct_c( dctcoef dct[16], const pixel *fenc, const pixel *fdec )
{
    dctcoef d[16];
    dctcoef tmp[16];
    pixel_sub_nxn( d, 4, fenc, fdec );

    /* Horizontal pass: each pixel row y gives frequencies u at tmp[4u + y]. */
    for( int y = 0; y < 4; y++ )
    {
        // Sums of mirrored samples feed the even frequencies, differences the odd ones. The row 4,
        // 3, 2, 1 has a = 5, b = 5, c = 3, e = 1 and gives 10, 7, 0, 1.
        int a = d[y*4+0] + d[y*4+3];
        int b = d[y*4+1] + d[y*4+2];
        int c = d[y*4+0] - d[y*4+3];
        int e = d[y*4+1] - d[y*4+2];
        tmp[0*4+y] = (dctcoef)( a + b );
        tmp[1*4+y] = (dctcoef)( 2*c + e );
        tmp[2*4+y] = (dctcoef)( a - b );
        tmp[3*4+y] = (dctcoef)( c - 2*e );
    }
    /* Vertical pass over each u gives v. */
    for( int u = 0; u < 4; u++ )
    {
        // The first pass stored each frequency contiguously, so this pass can read four neighbours
        // and write in the final transposed order.
        int a = tmp[u*4+0] + tmp[u*4+3];
        int b = tmp[u*4+1] + tmp[u*4+2];
        int c = tmp[u*4+0] - tmp[u*4+3];
        int e = tmp[u*4+1] - tmp[u*4+2];
        dct[u*4+0] = (dctcoef)( a + b );
        dct[u*4+1] = (dctcoef)( 2*c + e );
        dct[u*4+2] = (dctcoef)( a - b );
        dct[u*4+3] = (dctcoef)( c - 2*e );
    }
}

// Blocks are numbered top left, top right, bottom left, bottom right; the inverse uses the same
// order.
void sub8x8_dct_c( dctcoef dct[4][16], const pixel *fenc, const pixel *fdec )
{
    sub4x4_dct_c( dct[0], &fenc[0], &fdec[0] );
    sub4x4_dct_c( dct[1], &fenc[4], &fdec[4] );
    sub4x4_dct_c( dct[2], &fenc[4*QENC_FENC_STRIDE+0], &fdec[4*QENC_FDEC_STRIDE+0] );
    sub4x4_dct_c( dct[3], &fenc[4*QENC_FENC_STRIDE+4], &fdec[4*QENC_FDEC_STRIDE+4] );
}

// Blocks are grouped by 8x8 quadrant, not in raster order: the 4x4 block at pixel (8, 4) is number
// 4 + 2 = 6.
void sub16x16_dct_c( dctcoef dct[16][16], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct_c( &dct[ 0], &fenc[0], &fdec[0] );
    sub8x8_dct_c( &dct[ 4], &fenc[8], &fdec[8] );
    sub8x8_dct_c( &dct[ 8], &fenc[8*QENC_FENC_STRIDE+0], &fdec[8*QENC_FDEC_STRIDE+0] );
    sub8x8_dct_c( &dct[12], &fenc[8*QENC_FENC_STRIDE+8], &fdec[8*QENC_FDEC_STRIDE+8] );
}

// Equals coefficient 0 of the full 4x4 transform, without computing the others.
int sub4x4_dct_dc( const pixel *fenc, const pixel *fdec )
{
    int sum = 0;
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            sum += fenc[y * QENC_FENC_STRIDE + x] - fdec[y * QENC_FDEC_STRIDE + x];
    return sum;
}

void sub8x8_dct_dc_c( dctcoef dct[4], const pixel *fenc, const pixel *fdec )
{
    // The four sums follow the block order of the full 8x8 version. Sums 1, 1, 0, 0 (top half
    // only) give 2, 2, 0, 0.
    int s0 = sub4x4_dct_dc( &fenc[0], &fdec[0] );
    int s1 = sub4x4_dct_dc( &fenc[4], &fdec[4] );
    int s2 = sub4x4_dct_dc( &fenc[4*QENC_FENC_STRIDE+0], &fdec[4*QENC_FDEC_STRIDE+0] );
    int s3 = sub4x4_dct_dc( &fenc[4*QENC_FENC_STRIDE+4], &fdec[4*QENC_FDEC_STRIDE+4] );
    /* 2x2 transform: element 1 is the vertical frequency, 2 the horizontal. */
    dct[0] = (dctcoef)( (s0 + s1) + (s2 + s3) );
    dct[1] = (dctcoef)( (s0 + s1) - (s2 + s3) );
    dct[2] = (dctcoef)( (s0 - s1) + (s2 - s3) );
    dct[3] = (dctcoef)( (s0 - s1) - (s2 - s3) );
}

// Leaves dct unchanged. A lone DC of 64 passes both stages as 64 and adds (64 + 32) >> 6 = 1 to
// each pixel.
void add4x4_idct_c( pixel *fdec, dctcoef dct[16] )
{
    dctcoef tmp[16];
    /* Over u for each v: tmp[4v + x]. */
    for( int v = 0; v < 4; v++ )
    {
        // The halved terms are shifted before they are added, and the lost low bit is part of the
        // defined result: rearranging the arithmetic would make the reconstruction drift from what
        // a decoder produces.
        int a = dct[0*4+v] + dct[2*4+v];
        int b = dct[0*4+v] - dct[2*4+v];
        int c = dct[1*4+v] + (dct[3*4+v] >> 1);
        int e = (dct[1*4+v] >> 1) - dct[3*4+v];
        tmp[v*4+0] = (dctcoef)( a + c );
        tmp[v*4+1] = (dctcoef)( b + e );
        tmp[v*4+2] = (dctcoef)( b - e );
        tmp[v*4+3] = (dctcoef)( a - c );
    }
    /* Over v for each x. */
    for( int x = 0; x < 4; x++ )
    {
        int a = tmp[0*4+x] + tmp[2*4+x];
        int b = tmp[0*4+x] - tmp[2*4+x];
        int c = tmp[1*4+x] + (tmp[3*4+x] >> 1);
        int e = (tmp[1*4+x] >> 1) - tmp[3*4+x];
        // The four rows of column x; the rounding shift comes only after both passes, and the sum
        // is clipped to the pixel range.
        int r[4] = { a + c, b + e, b - e, a - c };
        for( int y = 0; y < 4; y++ )
            fdec[y * QENC_FDEC_STRIDE + x] = qenc_clip_pixel( fdec[y * QENC_FDEC_STRIDE + x] + ((r[y] + 32) >> 6) );
    }
}

void add8x8_idct_c( pixel *fdec, dctcoef dct[4][16] )
{
    add4x4_idct_c( &fdec[0], dct[0] );
    add4x4_idct_c( &fdec[4], dct[1] );
    add4x4_idct_c( &fdec[4*QENC_FDEC_STRIDE+0], dct[2] );
    add4x4_idct_c( &fdec[4*QENC_FDEC_STRIDE+4], dct[3] );
}

// Takes coefficients in the quadrant order that the 16x16 forward transform writes.
void add16x16_idct_c( pixel *fdec, dctcoef dct[16][16] )
{
    add8x8_idct_c( &fdec[0], &dct[ 0] );
    add8x8_idct_c( &fdec[8], &dct[ 4] );
    add8x8_idct_c( &fdec[8*QENC_FDEC_STRIDE+0], &dct[ 8] );
    add8x8_idct_c( &fdec[8*QENC_FDEC_STRIDE+8], &dct[12] );
}

/* One-dimensional 8-point forward step; in and out may be strided views. */
void dct8_1d( const int s[8], int t[8] )
{
    // Mirrored sums carry the even outputs and mirrored differences the odd ones. For eight equal
    // inputs of 1, a0 and a1 are 4, so t[0] is 8 and the rest are 0.
    int s07 = s[0] + s[7];
    int s16 = s[1] + s[6];
    int s25 = s[2] + s[5];
    int s34 = s[3] + s[4];
    int a0 = s07 + s34;
    int a1 = s16 + s25;
    int a2 = s07 - s34;
    int a3 = s16 - s25;
    int d07 = s[0] - s[7];
    int d16 = s[1] - s[6];
    int d25 = s[2] - s[5];
    int d34 = s[3] - s[4];
    // Fractional factors are made from shifts: apart from truncation, t[1] works out as 1.5 * d07
    // + 1.25 * d16 + 0.75 * d25 + 0.375 * d34.
    int a4 = d16 + d25 + (d07 + (d07 >> 1));
    int a5 = d07 - d34 - (d25 + (d25 >> 1));
    int a6 = d07 + d34 - (d16 + (d16 >> 1));
    int a7 = d16 - d25 + (d34 + (d34 >> 1));
    t[0] = a0 + a1;
    t[1] = a4 + (a7 >> 2);
    t[2] = a2 + (a3 >> 1);
    t[3] = a5 + (a6 >> 2);
    t[4] = a0 - a1;
    t[5] = a6 - (a5 >> 2);
    t[6] = (a2 >> 1) - a3;
    t[7] = (a4 >> 2) - a7;
}

// Columns go first here, unlike in the 4x4 transform. The shifts in the 1-D step truncate, so
// swapping the passes could change low bits of the result.
void sub8x8_dct8_c( dctcoef dct[64], const pixel *fenc, const pixel *fdec )
{
    dctcoef d[64];
    dctcoef tmp[64]; /* tmp[8v + x] */
    pixel_sub_nxn( d, 8, fenc, fdec );

    /* Vertical pass first: column x over y gives v. */
    for( int x = 0; x < 8; x++ )
    {
        // Local int copies let the 1-D step work on consecutive values and at full width; only its
        // results are narrowed.
        int s[8], t[8];
        for( int y = 0; y < 8; y++ )
            s[y] = d[y*8+x];
        dct8_1d( s, t );
        for( int v = 0; v < 8; v++ )
            tmp[v*8+x] = (dctcoef)t[v];
    }
    /* Then for each v over x gives u, stored at 8u + v. */
    for( int v = 0; v < 8; v++ )
    {
        int s[8], t[8];
        for( int x = 0; x < 8; x++ )
            s[x] = tmp[v*8+x];
        dct8_1d( s, t );
        // Writing u as the major index gives the transposed layout that the scans and the inverse
        // expect.
        for( int u = 0; u < 8; u++ )
            dct[u*8+v] = (dctcoef)t[u];
    }
}

void sub16x16_dct8_c( dctcoef dct[4][64], const pixel *fenc, const pixel *fdec )
{
    sub8x8_dct8_c( dct[0], &fenc[0], &fdec[0] );
    sub8x8_dct8_c( dct[1], &fenc[8], &fdec[8] );
    sub8x8_dct8_c( dct[2], &fenc[8*QENC_FENC_STRIDE+0], &fdec[8*QENC_FDEC_STRIDE+0] );
    sub8x8_dct8_c( dct[3], &fenc[8*QENC_FENC_STRIDE+8], &fdec[8*QENC_FDEC_STRIDE+8] );
}

void idct8_1d( const int d[8], int r[8] )
{
    // The even inputs form the symmetric half of the output. With only d[0] set, b0, b2, b4 and b6
    // all equal it, and so do all eight outputs.
    int a0 = d[0] + d[4];
    int a2 = d[0] - d[4];
    int a4 = (d[2] >> 1) - d[6];
    int a6 = d[2] + (d[6] >> 1);
    int b0 = a0 + a6;
    int b2 = a2 + a4;
    int b4 = a2 - a4;
    int b6 = a0 - a6;
    // The odd inputs form the antisymmetric half, with 1.5 made as d + (d >> 1).
    int a1 = d[5] - d[3] - d[7] - (d[7] >> 1);
    int a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int a5 = d[5] + d[7] + (d[5] >> 1) - d[1];
    int a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int b1 = a1 + (a7 >> 2);
    int b7 = a7 - (a1 >> 2);
    int b3 = a3 + (a5 >> 2);
    int b5 = (a3 >> 2) - a5;
    // Outputs k and 7 - k share an even part and differ in the sign of the odd part.
    r[0] = b0 + b7;
    r[1] = b2 + b5;
    r[2] = b4 + b3;
    r[3] = b6 + b1;
    r[4] = b6 - b1;
    r[5] = b4 - b3;
    r[6] = b2 - b5;
    r[7] = b0 - b7;
}

// Uses dct as its work space, so the coefficients are destroyed; a caller that still needs them
// must copy them first. The 4x4 inverse has no such effect.
void add8x8_idct8_c( pixel *fdec, dctcoef dct[64] )
{
    /* The rounding of the final >> 6: 32 on the DC reaches every output. */
    dct[0] = (dctcoef)( dct[0] + 32 );

    /* Over u for each v; the first-pass values go back into dct[8x + v]. */
    for( int v = 0; v < 8; v++ )
    {
        // All eight inputs are copied out before the results go back to the same positions, which
        // makes the in-place pass possible.
        int d[8], r[8];
        for( int u = 0; u < 8; u++ )
            d[u] = dct[u*8+v];
        idct8_1d( d, r );
        for( int x = 0; x < 8; x++ )
            dct[x*8+v] = (dctcoef)r[x];
    }
    /* Over v for each x. */
    for( int x = 0; x < 8; x++ )
    {
        // The second pass reads the stored values for one pixel column and needs no further
        // rounding term.
        int d[8], r[8];
        for( int v = 0; v < 8; v++ )
            d[v] = dct[x*8+v];
        idct8_1d( d, r );
        for( int y = 0; y < 8; y++ )
            fdec[y * QENC_FDEC_STRIDE + x] = qenc_clip_pixel( fdec[y * QENC_FDEC_STRIDE + x] + (r[y] >> 6) );
    }
}

void add16x16_idct8_c( pixel *fdec, dctcoef dct[4][64] )
{
    add8x8_idct8_c( &fdec[0], dct[0] );
    add8x8_idct8_c( &fdec[8], dct[1] );
    add8x8_idct8_c( &fdec[8*QENC_FDEC_STRIDE+0], dct[2] );
    add8x8_idct8_c( &fdec[8*QENC_FDEC_STRIDE+8], dct[3] );
}

// Matches the full inverse for a block with only a DC: 100 adds (100 + 32) >> 6 = 2 to every
// pixel. The right shift of a negative sum rounds down, so -33 adds -1 while -32 adds 0.
void add4x4_idct_dc( pixel *fdec, int dc )
{
    int v = (dc + 32) >> 6;
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            fdec[y * QENC_FDEC_STRIDE + x] = qenc_clip_pixel( fdec[y * QENC_FDEC_STRIDE + x] + v );
}

// dct holds one DC per 4x4 block, in the same block order as the full 8x8 inverse.
void add8x8_idct_dc_c( pixel *fdec, dctcoef dct[4] )
{
    add4x4_idct_dc( &fdec[0], dct[0] );
    add4x4_idct_dc( &fdec[4], dct[1] );
    add4x4_idct_dc( &fdec[4*QENC_FDEC_STRIDE+0], dct[2] );
    add4x4_idct_dc( &fdec[4*QENC_FDEC_STRIDE+4], dct[3] );
}

void add16x16_idct_dc_c( pixel *fdec, dctcoef dct[16] )
{
    // The DCs are read in raster order, four per row of blocks, unlike the quadrant order of the
    // full 16x16 routines: here the block at pixel (8, 4) is entry 6 only because 4 * 1 + 2 is 6,
    // while the one at (4, 4) is 5 here and 3 there.
    for( int r = 0; r < 4; r++ )
        for( int c = 0; c < 4; c++ )
            add4x4_idct_dc( &fdec[4*r*QENC_FDEC_STRIDE + 4*c], dct[4*r + c] );
}

/* Two passes of the 4-point Hadamard over a raster 4x4 block; the result is
 * stored transposed, out[4a + b] for horizontal index a and vertical b. */
void hadamard4x4( const dctcoef in[16], int out[16] )
{
    dctcoef tmp[16]; /* tmp[4a + j] */
    for( int j = 0; j < 4; j++ )
    {
        // The sums and differences give the sign patterns ++++, ++--, +--+ and +-+-, ordered by
        // their number of sign changes.
        int s01 = in[j*4+0] + in[j*4+1];
        int d01 = in[j*4+0] - in[j*4+1];
        int s23 = in[j*4+2] + in[j*4+3];
        int d23 = in[j*4+2] - in[j*4+3];
        tmp[0*4+j] = (dctcoef)( s01 + s23 );
        tmp[1*4+j] = (dctcoef)( s01 - s23 );
        tmp[2*4+j] = (dctcoef)( d01 - d23 );
        tmp[3*4+j] = (dctcoef)( d01 + d23 );
    }
    for( int a = 0; a < 4; a++ )
    {
        int s01 = tmp[a*4+0] + tmp[a*4+1];
        int d01 = tmp[a*4+0] - tmp[a*4+1];
        int s23 = tmp[a*4+2] + tmp[a*4+3];
        int d23 = tmp[a*4+2] - tmp[a*4+3];
        // Kept as int, since equal inputs of v add up to 16v before the caller halves or narrows
        // them.
        out[a*4+0] = s01 + s23;
        out[a*4+1] = s01 - s23;
        out[a*4+2] = d01 - d23;
        out[a*4+3] = d01 + d23;
    }
}

void dct4x4dc_c( dctcoef d[16] )
{
    // A separate output array lets d be replaced in place. The halving rounds up on ties: 5
    // becomes 3 and -5 becomes -2.
    int out[16];
    hadamard4x4( d, out );
    for( int i = 0; i < 16; i++ )
        d[i] = (dctcoef)( (out[i] + 1) >> 1 );
}

// No halving here, so a forward and an inverse pass together scale by 8: sixteen 1s become a DC of
// 8, then sixteen 8s. The two transpositions cancel as well.
void idct4x4dc_c( dctcoef d[16] )
{
    int out[16];
    hadamard4x4( d, out );
    for( int i = 0; i < 16; i++ )
        d[i] = (dctcoef)out[i];
}

/* Scans.  Element p of the transposed layout is pixel column p / n, row p % n. */
template<int n, int field>
void zigzag_scan( dctcoef *level, const dctcoef *dct )
{
    // n and field are template constants, so each instance works with one fixed table. level and
    // dct must not overlap, as entries are read out of order.
    const uint8_t *scan = n == 4 ? qenc_zigzag_scan4[field] : qenc_zigzag_scan8[field];
    for( int k = 0; k < n*n; k++ )
        level[k] = dct[scan[k]];
}

// Codes the difference directly, with no transform, and makes fdec an exact copy of fenc. Returns
// 1 when at least one difference is nonzero.
template<int n, int field>
int zigzag_sub( dctcoef *level, const pixel *fenc, pixel *fdec )
{
    const uint8_t *scan = n == 4 ? qenc_zigzag_scan4[field] : qenc_zigzag_scan8[field];
    int nz = 0;
    for( int k = 0; k < n*n; k++ )
    {
        // Splits the scan entry into column and row: 4 with n = 4 is column 1, row 0, the pixel to
        // the right of the first.
        int u = scan[k] / n;
        int v = scan[k] % n;
        level[k] = (dctcoef)( fenc[v * QENC_FENC_STRIDE + u] - fdec[v * QENC_FDEC_STRIDE + u] );
        // OR is used rather than a sum, in which positive and negative differences could cancel.
        nz |= level[k];
    }
    // Done after the loop, because the differences need the old fdec.
    for( int y = 0; y < n; y++ )
        memcpy( &fdec[y * QENC_FDEC_STRIDE], &fenc[y * QENC_FENC_STRIDE], n );
    return nz != 0;
}

// Hands the first difference out through dc and leaves it out of the return value, so a block that
// differs only in its first pixel returns 0.
template<int field>
int zigzag_sub_4x4ac( dctcoef level[16], const pixel *fenc, pixel *fdec, dctcoef *dc )
{
    const uint8_t *scan = qenc_zigzag_scan4[field];
    int nz = 0;
    *dc = (dctcoef)( fenc[0] - fdec[0] );
    // Keeps the list at 16 entries with an empty first place; the loop therefore starts at 1.
    level[0] = 0;
    for( int k = 1; k < 16; k++ )
    {
        int u = scan[k] / 4;
        int v = scan[k] % 4;
        level[k] = (dctcoef)( fenc[v * QENC_FENC_STRIDE + u] - fdec[v * QENC_FDEC_STRIDE + u] );
        nz |= level[k];
    }
    for( int y = 0; y < 4; y++ )
        memcpy( &fdec[y * QENC_FDEC_STRIDE], &fenc[y * QENC_FENC_STRIDE], 4 );
    return nz != 0;
}

// Deals 64 scanned coefficients out to four lists of 16, each taking every fourth: list 1 gets
// src[1], src[5], up to src[61].
void zigzag_interleave_8x8_cavlc_c( dctcoef *dst, const dctcoef *src, uint8_t *nnz )
{
    for( int i = 0; i < 4; i++ )
    {
        int nz = 0;
        for( int j = 0; j < 16; j++ )
        {
            dst[16*i + j] = src[i + 4*j];
            nz |= dst[16*i + j];
        }
        // The flags land at offsets 0, 1, 8 and 9, a 2x2 square in an array with eight entries per
        // row.
        nnz[(i & 1) + 8*(i >> 1)] = nz != 0;
    }
}

} // namespace

// Fills each slot with its C version, then lets each supported instruction-set level overwrite the
// slots it has a version for. The order of the tests matters: the last match wins, and a slot that
// a level does not name keeps the earlier choice.
void qenc_dct_init( uint32_t cpu, qenc_dct_functions_t *dctf )
{
    dctf->sub4x4_dct       = sub4x4_dct_c;
    dctf->add4x4_idct      = add4x4_idct_c;

    dctf->sub8x8_dct       = sub8x8_dct_c;
    dctf->sub8x8_dct_dc    = sub8x8_dct_dc_c;
    dctf->add8x8_idct      = add8x8_idct_c;
    dctf->add8x8_idct_dc   = add8x8_idct_dc_c;

    dctf->sub16x16_dct     = sub16x16_dct_c;
    dctf->add16x16_idct    = add16x16_idct_c;
    dctf->add16x16_idct_dc = add16x16_idct_dc_c;

    dctf->sub8x8_dct8      = sub8x8_dct8_c;
    dctf->add8x8_idct8     = add8x8_idct8_c;

    dctf->sub16x16_dct8    = sub16x16_dct8_c;
    dctf->add16x16_idct8   = add16x16_idct8_c;

    dctf->dct4x4dc         = dct4x4dc_c;
    dctf->idct4x4dc        = idct4x4dc_c;

#if QENC_HAVE_SIMD
    if( cpu & QENC_CPU_MMX )
    {
        dctf->sub4x4_dct       = qenc_sub4x4_dct_mmx;
        dctf->add4x4_idct      = qenc_add4x4_idct_mmx;
        dctf->sub8x8_dct       = qenc_sub8x8_dct_mmx;
        dctf->sub8x8_dct_dc    = qenc_sub8x8_dct_dc_mmx;
        dctf->add8x8_idct      = qenc_add8x8_idct_mmx;
        dctf->add8x8_idct_dc   = qenc_add8x8_idct_dc_mmx;
        dctf->sub16x16_dct     = qenc_sub16x16_dct_mmx;
        dctf->add16x16_idct    = qenc_add16x16_idct_mmx;
        dctf->add16x16_idct_dc = qenc_add16x16_idct_dc_mmx;
        dctf->sub8x8_dct8      = qenc_sub8x8_dct8_mmx;
        dctf->add8x8_idct8     = qenc_add8x8_idct8_mmx;
        dctf->sub16x16_dct8    = qenc_sub16x16_dct8_mmx;
        dctf->add16x16_idct8   = qenc_add16x16_idct8_mmx;
    }
    if( cpu & QENC_CPU_MMX )
    {
        dctf->dct4x4dc         = qenc_dct4x4dc_mmx;
        dctf->idct4x4dc        = qenc_idct4x4dc_mmx;
    }
    // The single 4x4 transforms, the 8x8 DC inverse and the luma DC pair are not named here and
    // stay at their MMX versions.
    if( cpu & QENC_CPU_SSE2 )
    {
        dctf->sub8x8_dct       = qenc_sub8x8_dct_sse2;
        dctf->sub8x8_dct_dc    = qenc_sub8x8_dct_dc_sse2;
        dctf->add8x8_idct      = qenc_add8x8_idct_sse2;
        dctf->sub16x16_dct     = qenc_sub16x16_dct_sse2;
        dctf->add16x16_idct    = qenc_add16x16_idct_sse2;
        dctf->add16x16_idct_dc = qenc_add16x16_idct_dc_sse2;
        dctf->sub8x8_dct8      = qenc_sub8x8_dct8_sse2;
        dctf->add8x8_idct8     = qenc_add8x8_idct8_sse2;
        dctf->sub16x16_dct8    = qenc_sub16x16_dct8_sse2;
        dctf->add16x16_idct8   = qenc_add16x16_idct8_sse2;
    }
    /* The byte shuffles of these versions are slow on in-order Atom cores. */
    if( (cpu & QENC_CPU_SSSE3) && !(cpu & QENC_CPU_SLOWATOM) )
    {
        // Mostly forward transforms: the full inverses keep their SSE2 versions. On a slow Atom
        // core the whole group is skipped.
        dctf->sub4x4_dct       = qenc_sub4x4_dct_ssse3;
        dctf->sub8x8_dct       = qenc_sub8x8_dct_ssse3;
        dctf->add8x8_idct_dc   = qenc_add8x8_idct_dc_ssse3;
        dctf->sub16x16_dct     = qenc_sub16x16_dct_ssse3;
        dctf->add16x16_idct_dc = qenc_add16x16_idct_dc_ssse3;
        dctf->sub8x8_dct8      = qenc_sub8x8_dct8_ssse3;
        dctf->sub16x16_dct8    = qenc_sub16x16_dct8_ssse3;
    }
    if( cpu & QENC_CPU_SSE4 )
    {
        dctf->add4x4_idct      = qenc_add4x4_idct_sse4;
    }
    // Comes last so that it overrides the levels above; sub4x4_dct, sub8x8_dct_dc, add8x8_idct_dc
    // and the luma DC pair keep what they had.
    if( cpu & QENC_CPU_AVX )
    {
        dctf->add4x4_idct      = qenc_add4x4_idct_avx;
        dctf->sub8x8_dct       = qenc_sub8x8_dct_avx;
        dctf->add8x8_idct      = qenc_add8x8_idct_avx;
        dctf->sub16x16_dct     = qenc_sub16x16_dct_avx;
        dctf->add16x16_idct    = qenc_add16x16_idct_avx;
        dctf->add16x16_idct_dc = qenc_add16x16_idct_dc_avx;
        dctf->sub8x8_dct8      = qenc_sub8x8_dct8_avx;
        dctf->add8x8_idct8     = qenc_add8x8_idct8_avx;
        dctf->sub16x16_dct8    = qenc_sub16x16_dct8_avx;
        dctf->add16x16_idct8   = qenc_add16x16_idct8_avx;
    }
#else
    (void)cpu;
#endif
}

static pthread_once_t dct_weights_once = PTHREAD_ONCE_INIT;

static void dct_build_weights( void )
{
    // s is the scan type, 0 frame and 1 field, matching the first index of the scan tables.
    for( int s = 0; s < 2; s++ )
    {
        for( int k = 0; k < 16; k++ )
            qenc_dct4_weight2_zigzag[s][k] = qenc_dct4_weight2[qenc_zigzag_scan4[s][k]];
        for( int k = 0; k < 64; k++ )
            qenc_dct8_weight2_zigzag[s][k] = qenc_dct8_weight2[qenc_zigzag_scan8[s][k]];
    }
}

/* Built by the first call only, so encoders opened on several threads at
 * once never write the tables while another reads them. */
void qenc_dct_init_weights( void )
{
    // Callers that arrive during the first build wait for it to finish, so the tables are complete
    // whenever this returns.
    pthread_once( &dct_weights_once, dct_build_weights );
}

// Fills both scan tables in one call, by the same rule of later levels overriding earlier ones.
// subtract_8x8 has no processor-specific version here and stays in C.
void qenc_zigzag_init( uint32_t cpu, qenc_zigzag_functions_t *pf_progressive,
                       qenc_zigzag_functions_t *pf_interlaced )
{
    // The second template argument selects the scan: 0 for the progressive table, 1 for the
    // interlaced one.
    pf_progressive->scan_8x8       = zigzag_scan<8, 0>;
    pf_progressive->scan_4x4       = zigzag_scan<4, 0>;
    pf_progressive->subtract_8x8   = zigzag_sub<8, 0>;
    pf_progressive->subtract_4x4   = zigzag_sub<4, 0>;
    pf_progressive->subtract_4x4ac = zigzag_sub_4x4ac<0>;

    pf_interlaced->scan_8x8        = zigzag_scan<8, 1>;
    pf_interlaced->scan_4x4        = zigzag_scan<4, 1>;
    pf_interlaced->subtract_8x8    = zigzag_sub<8, 1>;
    pf_interlaced->subtract_4x4    = zigzag_sub<4, 1>;
    pf_interlaced->subtract_4x4ac  = zigzag_sub_4x4ac<1>;

    // Interleaving works on coefficients by their place in the list, so one routine serves both
    // scans.
    pf_progressive->interleave_8x8_cavlc =
    pf_interlaced->interleave_8x8_cavlc  = zigzag_interleave_8x8_cavlc_c;

#if QENC_HAVE_SIMD
    // The field 4x4 scan has no version at this level and stays in C until the MMX2 test.
    if( cpu & QENC_CPU_MMX )
    {
        pf_progressive->scan_4x4             = qenc_zigzag_scan_4x4_frame_mmx;
        pf_progressive->interleave_8x8_cavlc = qenc_zigzag_interleave_8x8_cavlc_mmx;
        pf_interlaced->interleave_8x8_cavlc  = qenc_zigzag_interleave_8x8_cavlc_mmx;
    }
    if( cpu & QENC_CPU_MMX2 )
    {
        pf_progressive->scan_8x8             = qenc_zigzag_scan_8x8_frame_mmx2;
        pf_interlaced->scan_8x8              = qenc_zigzag_scan_8x8_field_mmx2;
        pf_interlaced->scan_4x4              = qenc_zigzag_scan_4x4_field_mmx2;
    }
    /* Only where SSE2 is fast: elsewhere the MMXEXT version wins. */
    if( (cpu & QENC_CPU_SSE2) && (cpu & QENC_CPU_SSE2FAST) )
    {
        pf_progressive->scan_8x8             = qenc_zigzag_scan_8x8_frame_sse2;
    }
    // Depends on fast shuffles, not on SSE2FAST; without them the MMX version stays.
    if( (cpu & QENC_CPU_SSE2) && (cpu & QENC_CPU_FASTSHUFFLE) )
    {
        pf_progressive->interleave_8x8_cavlc = qenc_zigzag_interleave_8x8_cavlc_sse2;
        pf_interlaced->interleave_8x8_cavlc  = qenc_zigzag_interleave_8x8_cavlc_sse2;
    }
    // Replaces the frame 8x8 scan whether or not the SSE2 one was chosen above. The field 8x8 scan
    // keeps its MMX2 version.
    if( cpu & QENC_CPU_SSSE3 )
    {
        pf_progressive->scan_8x8             = qenc_zigzag_scan_8x8_frame_ssse3;
        pf_progressive->subtract_4x4         = qenc_zigzag_sub_4x4_frame_ssse3;
        pf_progressive->subtract_4x4ac       = qenc_zigzag_sub_4x4ac_frame_ssse3;
        pf_interlaced->subtract_4x4          = qenc_zigzag_sub_4x4_field_ssse3;
        pf_interlaced->subtract_4x4ac        = qenc_zigzag_sub_4x4ac_field_ssse3;
        // Nested, as it needs both flags; with slow shuffles the frame 4x4 scan stays with MMX.
        if( cpu & QENC_CPU_FASTSHUFFLE )
            pf_progressive->scan_4x4         = qenc_zigzag_scan_4x4_frame_ssse3;
    }
    if( cpu & QENC_CPU_AVX )
    {
        /* subtract_4x4ac keeps its SSSE3 version. */
        pf_progressive->subtract_4x4         = qenc_zigzag_sub_4x4_frame_avx;
        pf_interlaced->subtract_4x4          = qenc_zigzag_sub_4x4_field_avx;
        // Unlike the SSE2 version, this one is chosen without asking for fast shuffles.
        pf_progressive->interleave_8x8_cavlc = qenc_zigzag_interleave_8x8_cavlc_avx;
        pf_interlaced->interleave_8x8_cavlc  = qenc_zigzag_interleave_8x8_cavlc_avx;
        if( cpu & QENC_CPU_FASTSHUFFLE )
            pf_progressive->scan_4x4         = qenc_zigzag_scan_4x4_frame_avx;
    }
#else
    (void)cpu;
#endif
}
