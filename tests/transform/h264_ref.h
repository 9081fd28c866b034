/* Reference forms of the H.264 residual decoding process (clause 8.5), written
 * from the standard's equations in its own notation: matrices c[i][j] with i
 * the row (vertical frequency) and j the column (horizontal frequency), and
 * the forward integer transforms as plain matrix products.  The encoder's
 * layout stores element (i, j) of an n x n block at index n*j + i. */
#ifndef PELLIX_TESTS_TRANSFORM_H264_REF_H
#define PELLIX_TESTS_TRANSFORM_H264_REF_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tests/support/test_support.h"

namespace h264_ref {

/* True while a value fits the 16-bit range the standard requires of every
 * intermediate of the inverse transforms (clauses 8.5.12.2, 8.5.13.2).  The
 * limit is kept 64 short of the bound, so the encoder's trick of adding the
 * rounding 32 to the 8x8 DC early cannot leave the range either. */
inline bool fits16( int v ) { return v >= -32768 + 64 && v <= 32767 - 64; }

inline int clip1( int v ) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* Clause 8.5.12.2: 4x4 residual from scaled coefficients d[i][j].
 * Returns false when an intermediate leaves the 16-bit range. */
inline bool inverse4x4( const int d[4][4], int r[4][4] )
{
    bool ok = true;
    int f[4][4], h[4][4];
    for( int i = 0; i < 4; i++ )
    {
        int e0 = d[i][0] + d[i][2];
        int e1 = d[i][0] - d[i][2];
        int e2 = (d[i][1] >> 1) - d[i][3];
        int e3 = d[i][1] + (d[i][3] >> 1);
        f[i][0] = e0 + e3;
        f[i][1] = e1 + e2;
        f[i][2] = e1 - e2;
        f[i][3] = e0 - e3;
        ok = ok && fits16( e0 ) && fits16( e1 ) && fits16( e2 ) && fits16( e3 );
        for( int j = 0; j < 4; j++ )
            ok = ok && fits16( f[i][j] );
    }
    for( int j = 0; j < 4; j++ )
    {
        int g0 = f[0][j] + f[2][j];
        int g1 = f[0][j] - f[2][j];
        int g2 = (f[1][j] >> 1) - f[3][j];
        int g3 = f[1][j] + (f[3][j] >> 1);
        h[0][j] = g0 + g3;
        h[1][j] = g1 + g2;
        h[2][j] = g1 - g2;
        h[3][j] = g0 - g3;
        ok = ok && fits16( g0 ) && fits16( g1 ) && fits16( g2 ) && fits16( g3 );
        for( int i = 0; i < 4; i++ )
            ok = ok && fits16( h[i][j] );
    }
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 4; j++ )
            r[i][j] = (h[i][j] + 32) >> 6;
    return ok;
}

/* One dimension of clause 8.5.13.2 (equations for e, f and g). */
inline bool inverse8_1d( const int d[8], int g[8] )
{
    int e[8], f[8];
    e[0] = d[0] + d[4];
    e[1] = -d[3] + d[5] - d[7] - (d[7] >> 1);
    e[2] = d[0] - d[4];
    e[3] = d[1] + d[7] - d[3] - (d[3] >> 1);
    e[4] = (d[2] >> 1) - d[6];
    e[5] = -d[1] + d[7] + d[5] + (d[5] >> 1);
    e[6] = d[2] + (d[6] >> 1);
    e[7] = d[3] + d[5] + d[1] + (d[1] >> 1);
    f[0] = e[0] + e[6];
    f[1] = e[1] + (e[7] >> 2);
    f[2] = e[2] + e[4];
    f[3] = e[3] + (e[5] >> 2);
    f[4] = e[2] - e[4];
    f[5] = (e[3] >> 2) - e[5];
    f[6] = e[0] - e[6];
    f[7] = e[7] - (e[1] >> 2);
    g[0] = f[0] + f[7];
    g[1] = f[2] + f[5];
    g[2] = f[4] + f[3];
    g[3] = f[6] + f[1];
    g[4] = f[6] - f[1];
    g[5] = f[4] - f[3];
    g[6] = f[2] - f[5];
    g[7] = f[0] - f[7];
    bool ok = true;
    for( int k = 0; k < 8; k++ )
        ok = ok && fits16( e[k] ) && fits16( f[k] ) && fits16( g[k] );
    return ok;
}

/* Clause 8.5.13.2: 8x8 residual, rows first, then columns. */
inline bool inverse8x8( const int d[8][8], int r[8][8] )
{
    bool ok = true;
    int g[8][8], m[8][8];
    for( int i = 0; i < 8; i++ )
        ok = inverse8_1d( d[i], g[i] ) && ok;
    for( int j = 0; j < 8; j++ )
    {
        int col[8], out[8];
        for( int i = 0; i < 8; i++ )
            col[i] = g[i][j];
        ok = inverse8_1d( col, out ) && ok;
        for( int i = 0; i < 8; i++ )
            m[i][j] = out[i];
    }
    for( int i = 0; i < 8; i++ )
        for( int j = 0; j < 8; j++ )
            r[i][j] = (m[i][j] + 32) >> 6;
    return ok;
}

/* Clause 8.5.9: normAdjust4x4 and normAdjust8x8, from the shared tables. */
struct norm_adjust_t
{
    int v4[6][3];
    int v8[6][6];
    norm_adjust_t()
    {
        std::vector<long> a = pellix_test::read_table_numbers( "normadjust_4x4.txt" );
        std::vector<long> b = pellix_test::read_table_numbers( "normadjust_8x8.txt" );
        memset( v4, 0, sizeof(v4) );
        memset( v8, 0, sizeof(v8) );
        if( a.size() == 6 * 4 )
            for( int m = 0; m < 6; m++ )
                for( int k = 0; k < 3; k++ )
                    v4[m][k] = (int)a[m*4 + 1 + k];
        if( b.size() == 6 * 7 )
            for( int m = 0; m < 6; m++ )
                for( int k = 0; k < 6; k++ )
                    v8[m][k] = (int)b[m*7 + 1 + k];
    }
    int n4( int m, int i, int j ) const
    {
        if( i % 2 == 0 && j % 2 == 0 ) return v4[m][0];
        if( i % 2 == 1 && j % 2 == 1 ) return v4[m][1];
        return v4[m][2];
    }
    int n8( int m, int i, int j ) const
    {
        if( i % 4 == 0 && j % 4 == 0 ) return v8[m][0];
        if( i % 2 == 1 && j % 2 == 1 ) return v8[m][1];
        if( i % 4 == 2 && j % 4 == 2 ) return v8[m][2];
        if( (i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0) ) return v8[m][3];
        if( (i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0) ) return v8[m][4];
        return v8[m][5];
    }
};

inline const norm_adjust_t &norm_adjust()
{
    static const norm_adjust_t t;
    return t;
}

/* Clause 8.5.12.1: scaling of one 4x4 coefficient (not the DC of an Intra16x16
 * or chroma block).  weight is weightScale4x4(i, j). */
inline long scale4x4( int c, int qp, int i, int j, int weight )
{
    long ls = weight * norm_adjust().n4( qp % 6, i, j );
    if( qp >= 24 )
        return (c * ls) * (1L << (qp / 6 - 4));
    return (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

/* Clause 8.5.13.1: scaling of one 8x8 coefficient. */
inline long scale8x8( int c, int qp, int i, int j, int weight )
{
    long ls = weight * norm_adjust().n8( qp % 6, i, j );
    if( qp >= 36 )
        return (c * ls) * (1L << (qp / 6 - 6));
    return (c * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

/* Clause 8.5.10: Intra16x16 luma DC, c[i][j] to dcY[i][j]; weight is
 * weightScale4x4(0, 0). */
inline void luma_dc( const int c[4][4], int qp, int weight, long dcy[4][4] )
{
    static const int A[4][4] = { {1,1,1,1}, {1,1,-1,-1}, {1,-1,-1,1}, {1,-1,1,-1} };
    int t[4][4], f[4][4];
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
            f[i][j] = 0;
            for( int k = 0; k < 4; k++ )
                f[i][j] += t[i][k] * A[k][j];
        }
    long ls = weight * norm_adjust().n4( qp % 6, 0, 0 );
    for( int i = 0; i < 4; i++ )
        for( int j = 0; j < 4; j++ )
        {
            if( qp >= 36 )
                dcy[i][j] = (f[i][j] * ls) * (1L << (qp / 6 - 6));
            else
                dcy[i][j] = (f[i][j] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        }
}

/* Clause 8.5.11 for 4:2:0: chroma DC c[2][2] to dcC[2][2]. */
inline void chroma_dc( const int c[2][2], int qp, int weight, int dcc[2][2] )
{
    int f[2][2];
    f[0][0] = c[0][0] + c[0][1] + c[1][0] + c[1][1];
    f[0][1] = c[0][0] - c[0][1] + c[1][0] - c[1][1];
    f[1][0] = c[0][0] + c[0][1] - c[1][0] - c[1][1];
    f[1][1] = c[0][0] - c[0][1] - c[1][0] + c[1][1];
    int ls = weight * norm_adjust().n4( qp % 6, 0, 0 );
    for( int i = 0; i < 2; i++ )
        for( int j = 0; j < 2; j++ )
            dcc[i][j] = ((f[i][j] * ls) << (qp / 6)) >> 5;
}

/* Forward integer transforms as matrix products: W = C X C^T, with X[i][j] the
 * residual at row i, column j.  The 8x8 matrix is scaled by 8 so that all its
 * entries are integers; its product is divided by 64 by the caller. */
inline const int (&forward4_matrix())[4][4]
{
    static const int C[4][4] = { {1,1,1,1}, {2,1,-1,-2}, {1,-1,-1,1}, {1,-2,2,-1} };
    return C;
}
inline const int (&forward8_matrix())[8][8]
{
    static const int T[8][8] =
    {
        {  8,   8,   8,   8,   8,   8,   8,   8 },
        { 12,  10,   6,   3,  -3,  -6, -10, -12 },
        {  8,   4,  -4,  -8,  -8,  -4,   4,   8 },
        { 10,  -3, -12,  -6,   6,  12,   3, -10 },
        {  8,  -8,  -8,   8,   8,  -8,  -8,   8 },
        {  6, -12,   3,  10, -10,  -3,  12,  -6 },
        {  4,  -8,   8,  -4,  -4,   8,  -8,   4 },
        {  3,  -6,  10, -12,  12, -10,   6,  -3 },
    };
    return T;
}

template<int n>
void matrix_transform( const int (&C)[n][n], const int x[n][n], long w[n][n] )
{
    long t[n][n];
    for( int i = 0; i < n; i++ )
        for( int j = 0; j < n; j++ )
        {
            t[i][j] = 0;
            for( int k = 0; k < n; k++ )
                t[i][j] += (long)C[i][k] * x[k][j];
        }
    for( int i = 0; i < n; i++ )
        for( int j = 0; j < n; j++ )
        {
            w[i][j] = 0;
            for( int k = 0; k < n; k++ )
                w[i][j] += t[i][k] * C[j][k];
        }
}

} // namespace h264_ref

#endif
