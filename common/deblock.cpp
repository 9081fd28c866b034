/*
 * Smooths the block edges of coded pictures. Tables turn a qp plus an offset into thresholds and
 * clipping limits, small filters apply them to one line of samples across an edge, and wrappers
 * run those filters along whole edges. Strength routines rate edges from coefficients, references
 * and vectors into h->deblock_strength, which the picture driver reads back later. For each
 * macroblock of a row the driver first has h->mb loaded, then filters the left edge, the inner
 * vertical edges, the top edge and the inner horizontal edges, so later steps work on samples that
 * earlier ones changed. A separate entry point filters just the inner luma edges of the macroblock
 * being coded.
 */
#include "common/deblock.h"

#include <stdlib.h>

#include "common/cpu.h"

/* The install stages of the vector deblocking routines are written out
 * below. */
#if QENC_HAVE_SIMD
#include "common/x86/deblock.h"
#endif

/* Index -24..15 gives 0 (no filtering), 52..63 repeats index 51. */
const uint8_t qenc_deblock_alpha_table[88] =
{
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   4,   4,   5,   6,   7,   8,   9,  10,
     12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,  71,
     80,  90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255,
};

// Indexed like the alpha table: -24..15 gives 0, which turns filtering off, and 52..63 repeats
// index 51. The two tables are entered with different offsets, so one can be 0 while the other is
// not.
const uint8_t qenc_deblock_beta_table[88] =
{
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   2,   2,   2,   3,   3,   3,   3,   4,
      4,   4,   6,   6,   7,   7,   8,   8,   9,   9,  10,  10,  11,  11,  12,  12,
     13,  13,  14,  14,  15,  15,  16,  16,  17,  17,  18,  18,  18,  18,  18,  18,
     18,  18,  18,  18,  18,  18,  18,  18,
};

// Row by biased index, column by strength 0..3. Column 0 holds -1, which the luma edge loop takes
// as "skip these four lines"; a 0 in the other columns still lets the samples next to the edge
// move. There is no column for strength 4, so that strength has to take the intra filters, which
// use no clipping limit.
const int8_t qenc_deblock_tc0_table[88][4] =
{
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
    {-1, 0, 0, 0}, {-1, 0, 0, 1}, {-1, 0, 0, 1}, {-1, 0, 0, 1},
    {-1, 0, 0, 1}, {-1, 0, 1, 1}, {-1, 0, 1, 1}, {-1, 1, 1, 1},
    {-1, 1, 1, 1}, {-1, 1, 1, 1}, {-1, 1, 1, 1}, {-1, 1, 1, 2},
    {-1, 1, 1, 2}, {-1, 1, 1, 2}, {-1, 1, 1, 2}, {-1, 1, 2, 3},
    {-1, 1, 2, 3}, {-1, 2, 2, 3}, {-1, 2, 2, 4}, {-1, 2, 3, 4},
    {-1, 2, 3, 4}, {-1, 3, 3, 5}, {-1, 3, 4, 6}, {-1, 3, 4, 6},
    {-1, 4, 5, 7}, {-1, 4, 5, 8}, {-1, 4, 6, 9}, {-1, 5, 7,10},
    {-1, 6, 8,11}, {-1, 6, 8,13}, {-1, 7,10,14}, {-1, 8,11,16},
    {-1, 9,12,18}, {-1,10,13,20}, {-1,11,15,23}, {-1,13,17,25},
    {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25},
    {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25},
    {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25}, {-1,13,17,25},
};

// The bias of 24 lets qp plus a negative offset index the tables directly. Valid x runs from -24
// to 63, the 88 entries; nothing checks it.
#define alpha_of(x) qenc_deblock_alpha_table[(x) + 24]
#define beta_of(x)  qenc_deblock_beta_table[(x) + 24]
#define tc0_of(x)   qenc_deblock_tc0_table[(x) + 24]

namespace {

/* Stored macroblock types the driver tests. */
constexpr int MB_TYPE_P_SKIP = 6;
// Types 0..3 are the intra ones, so the test depends on the numbering of the stored types.
inline bool is_intra( int type ) { return type < 4; }

/* One line across an edge: p samples at -xstride, -2 xstride, ..., q at 0, xstride, ... */

inline void luma_line( pixel *pix, intptr_t xstride, int alpha, int beta, int tc0 )
{
    // The samples are read before anything is written, so each formula below uses unfiltered
    // values whichever side is changed first.
    int p2 = pix[-3*xstride];
    int p1 = pix[-2*xstride];
    int p0 = pix[-1*xstride];
    int q0 = pix[ 0*xstride];
    int q1 = pix[ 1*xstride];
    int q2 = pix[ 2*xstride];
    // A large step is taken as picture content and left alone. The comparisons are strict, so an
    // alpha or beta of 0 filters nothing.
    if( abs( p0 - q0 ) < alpha && abs( p1 - p0 ) < beta && abs( q1 - q0 ) < beta )
    {
        // The limit for p0 and q0 starts at tc0 and grows by one for each side that is flat out to
        // its third sample, so it ends between tc0 and tc0 + 2.
        int tc = tc0;
        if( abs( p2 - p0 ) < beta )
        {
            // p1 moves by at most tc0 towards the average of p2 and the middle of the edge. The
            // result lies between p1 and that average, so it needs no pixel clipping.
            if( tc0 )
                pix[-2*xstride] = (pixel)( p1 + qenc_clip3( ( ( p2 + ( ( p0 + q0 + 1 ) >> 1 ) ) >> 1 ) - p1, -tc0, tc0 ) );
            tc++;
        }
        if( abs( q2 - q0 ) < beta )
        {
            if( tc0 )
                pix[ 1*xstride] = (pixel)( q1 + qenc_clip3( ( ( q2 + ( ( p0 + q0 + 1 ) >> 1 ) ) >> 1 ) - q1, -tc0, tc0 ) );
            tc++;
        }
        // Example with p1 = p0 = 60 and q0 = q1 = 68: (32 - 8 + 4) >> 3 = 3, so with tc of 3 or
        // more the edge becomes 63 | 65.
        int delta = qenc_clip3( ( ( ( q0 - p0 ) * 4 ) + ( p1 - q1 ) + 4 ) >> 3, -tc, tc );
        // Because delta also contains p1 - q1 it can push past the sample range, hence the pixel
        // clip on both sides.
        pix[-1*xstride] = qenc_clip_pixel( p0 + delta );
        pix[ 0*xstride] = qenc_clip_pixel( q0 - delta );
    }
}

// Weaker than the luma filter: two samples are read on each side and only p0 and q0 can change.
// There is no bonus for flat sides, as the caller has already added one to tc.
inline void chroma_line( pixel *pix, intptr_t xstride, int alpha, int beta, int tc )
{
    int p1 = pix[-2*xstride];
    int p0 = pix[-1*xstride];
    int q0 = pix[ 0*xstride];
    int q1 = pix[ 1*xstride];
    if( abs( p0 - q0 ) < alpha && abs( p1 - p0 ) < beta && abs( q1 - q0 ) < beta )
    {
        int delta = qenc_clip3( ( ( ( q0 - p0 ) * 4 ) + ( p1 - q1 ) + 4 ) >> 3, -tc, tc );
        pix[-1*xstride] = qenc_clip_pixel( p0 + delta );
        pix[ 0*xstride] = qenc_clip_pixel( q0 - delta );
    }
}

// Strong filter for intra edges. It has no clipping limit, and since every output is a rounded
// weighted average of samples it cannot leave the pixel range.
inline void luma_intra_line( pixel *pix, intptr_t xstride, int alpha, int beta )
{
    int p2 = pix[-3*xstride];
    int p1 = pix[-2*xstride];
    int p0 = pix[-1*xstride];
    int q0 = pix[ 0*xstride];
    int q1 = pix[ 1*xstride];
    int q2 = pix[ 2*xstride];
    if( abs( p0 - q0 ) < alpha && abs( p1 - p0 ) < beta && abs( q1 - q0 ) < beta )
    {
        // Only a small step gets the long filters. With alpha 80 the bound is 80 / 4 + 2 = 22, so
        // steps of 0..21 go here and steps of 22..79 take the short filter below.
        if( abs( p0 - q0 ) < ( ( alpha >> 2 ) + 2 ) )
        {
            // Each side is judged separately: a flat side has three samples rewritten, a textured
            // one only the sample at the edge.
            if( abs( p2 - p0 ) < beta )
            {
                // The fourth sample is read but not changed, so a flat side needs four valid
                // samples beyond the edge.
                int p3 = pix[-4*xstride];
                // With all p samples 60 and all q samples 68, p2, p1, p0 become 61, 62, 63 and q0,
                // q1, q2 become 65, 66, 67: the step turns into a ramp.
                pix[-1*xstride] = (pixel)( ( p2 + 2*p1 + 2*p0 + 2*q0 + q1 + 4 ) >> 3 );
                pix[-2*xstride] = (pixel)( ( p2 + p1 + p0 + q0 + 2 ) >> 2 );
                pix[-3*xstride] = (pixel)( ( 2*p3 + 3*p2 + p1 + p0 + q0 + 4 ) >> 3 );
            }
            else
                pix[-1*xstride] = (pixel)( ( 2*p1 + p0 + q1 + 2 ) >> 2 );
            // The q side uses the saved p0 and p1, not the values just written, which keeps the
            // result symmetric.
            if( abs( q2 - q0 ) < beta )
            {
                int q3 = pix[3*xstride];
                pix[0*xstride] = (pixel)( ( p1 + 2*p0 + 2*q0 + 2*q1 + q2 + 4 ) >> 3 );
                pix[1*xstride] = (pixel)( ( p0 + q0 + q1 + q2 + 2 ) >> 2 );
                pix[2*xstride] = (pixel)( ( 2*q3 + 3*q2 + q1 + q0 + p0 + 4 ) >> 3 );
            }
            else
                pix[0*xstride] = (pixel)( ( 2*q1 + q0 + p1 + 2 ) >> 2 );
        }
        else
        {
            // Short filter: 60 60 | 68 68 becomes 60 62 | 66 68, with the outer samples untouched.
            pix[-1*xstride] = (pixel)( ( 2*p1 + p0 + q1 + 2 ) >> 2 );
            pix[ 0*xstride] = (pixel)( ( 2*q1 + q0 + p1 + 2 ) >> 2 );
        }
    }
}

// Chroma has only this short filter, however small the step is, and changes one sample on each
// side.
inline void chroma_intra_line( pixel *pix, intptr_t xstride, int alpha, int beta )
{
    int p1 = pix[-2*xstride];
    int p0 = pix[-1*xstride];
    int q0 = pix[ 0*xstride];
    int q1 = pix[ 1*xstride];
    if( abs( p0 - q0 ) < alpha && abs( p1 - p0 ) < beta && abs( q1 - q0 ) < beta )
    {
        pix[-1*xstride] = (pixel)( ( 2*p1 + p0 + q1 + 2 ) >> 2 );
        pix[ 0*xstride] = (pixel)( ( 2*q1 + q0 + p1 + 2 ) >> 2 );
    }
}

/* Whole edges: xstride crosses the edge, ystride runs along it. */

void qenc_deblock_luma_core( pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta, int8_t *tc0 )
{
    // An edge is sixteen lines in four groups of four, and each group has its own limit.
    for( int i = 0; i < 4; i++ )
    {
        // Negative means strength 0. The pointer must still move past the four lines, or the later
        // groups would be filtered in the wrong place. A limit of 0 is not skipped, since
        // luma_line may raise it to 1 or 2.
        if( tc0[i] < 0 )
        {
            pix += 4*ystride;
            continue;
        }
        for( int d = 0; d < 4; d++, pix += ystride )
            luma_line( pix, xstride, alpha, beta, tc0[i] );
    }
}

/* Each chroma position holds a U and a V byte. */
void qenc_deblock_chroma_core( pixel *pix, intptr_t xstride, intptr_t ystride, int alpha, int beta, int8_t *tc )
{
    // Four groups of two chroma positions, eight in all, matching the four luma groups at half
    // resolution.
    for( int i = 0; i < 4; i++ )
    {
        // Chroma limits arrive with one added, so strength 0 shows up as -1 + 1 = 0 and the test
        // is <= 0 where luma tests < 0.
        if( tc[i] <= 0 )
        {
            pix += 2*ystride;
            continue;
        }
        for( int d = 0; d < 2; d++, pix += ystride )
            for( int e = 0; e < 2; e++ )
                chroma_line( pix + e, xstride, alpha, beta, tc[i] );
    }
}

// No strengths are passed, because an intra edge is strong along its whole length. The caller
// picks the line count: 16 for a full edge, 8 for one half of a mixed frame/field edge.
void qenc_deblock_luma_intra_core( pixel *pix, intptr_t xstride, intptr_t ystride, int lines, int alpha, int beta )
{
    for( int d = 0; d < lines; d++, pix += ystride )
        luma_intra_line( pix, xstride, alpha, beta );
}

// components is the number of neighbouring bytes filtered at each step: 2 to take U and V
// together, 1 when the step along the edge already visits each byte or when only one component is
// wanted.
void qenc_deblock_chroma_intra_core( pixel *pix, intptr_t xstride, intptr_t ystride, int lines, int components, int alpha, int beta )
{
    for( int d = 0; d < lines; d++, pix += ystride )
        for( int e = 0; e < components; e++ )
            chroma_intra_line( pix + e, xstride, alpha, beta );
}

} // namespace

// Vertical edge: the filter crosses it one pixel at a time and walks down the rows. pix points at
// the first sample right of the edge.
void qenc_deblock_luma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    qenc_deblock_luma_core( pix, 1, stride, alpha, beta, tc0 );
}

// The same filter with the strides swapped; pix points at the first row below the edge.
void qenc_deblock_luma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    qenc_deblock_luma_core( pix, stride, 1, alpha, beta, tc0 );
}

// U and V bytes alternate, so the next sample of the same component is two bytes away.
void qenc_deblock_chroma_vedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    qenc_deblock_chroma_core( pix, 2, stride, alpha, beta, tc );
}

// Here the crossing step is a whole row, which keeps the component, and the two-byte step moves to
// the next U/V pair.
void qenc_deblock_chroma_hedge( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    qenc_deblock_chroma_core( pix, stride, 2, alpha, beta, tc );
}

void qenc_deblock_luma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_luma_intra_core( pix, 1, stride, 16, alpha, beta );
}

void qenc_deblock_luma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_luma_intra_core( pix, stride, 1, 16, alpha, beta );
}

// Eight rows, with both components of each row.
void qenc_deblock_chroma_intra_vedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_chroma_intra_core( pix, 2, stride, 8, 2, alpha, beta );
}

// Sixteen single bytes cover eight U/V pairs: the filter only compares bytes of the same column,
// so U and V cannot mix.
void qenc_deblock_chroma_intra_hedge( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_chroma_intra_core( pix, stride, 1, 16, 1, alpha, beta );
}

// Half of a mixed frame/field left edge: eight lines, two for each limit. There is no skip for
// negative limits, so strengths must be at least 1, which qenc_deblock_strength_mbaff ensures for
// these edges.
void qenc_deblock_luma_mbaff( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc0 )
{
    for( int k = 0; k < 8; k++, pix += stride )
        luma_line( pix, 1, alpha, beta, tc0[k >> 1] );
}

// One component on four lines, one limit for each line. The driver calls it at the U byte and
// again at the V byte.
void qenc_deblock_chroma_mbaff( pixel *pix, intptr_t stride, int alpha, int beta, int8_t *tc )
{
    for( int k = 0; k < 4; k++, pix += stride )
        chroma_line( pix, 2, alpha, beta, tc[k] );
}

void qenc_deblock_luma_intra_mbaff( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_luma_intra_core( pix, 1, stride, 8, alpha, beta );
}

void qenc_deblock_chroma_intra_mbaff( pixel *pix, intptr_t stride, int alpha, int beta )
{
    qenc_deblock_chroma_intra_core( pix, 2, stride, 4, 1, alpha, beta );
}

// Turns strengths into limits and runs one filter over the edge. Strengths must be 0..3, since
// they pick a column of the tc0 table.
void qenc_deblock_edge( int i_alpha_offset, int i_beta_offset, pixel *pix, intptr_t stride, uint8_t bS[4],
                        int i_qp, int b_chroma, qenc_deblock_inter_fn pf_inter )
{
    int index_a = i_qp + i_alpha_offset;
    int index_b = i_qp + i_beta_offset;
    int alpha = alpha_of( index_a );
    // With alpha 0 no line could pass the sample test, so the strengths need not be looked at.
    if( !alpha )
        return;
    if( !( bS[0] | bS[1] | bS[2] | bS[3] ) )
        return;
    int beta = beta_of( index_b );
    if( !beta )
        return;
    int8_t tc[4];
    // At index 40 strengths 0, 1, 2, 3 give -1, 4, 5, 7 for luma and 0, 5, 6, 8 for chroma.
    for( int i = 0; i < 4; i++ )
        tc[i] = (int8_t)( tc0_of( index_a )[bS[i]] + b_chroma );
    pf_inter( pix, stride, alpha, beta, tc );
}

/* Boundary strengths */

namespace {

/* bS 1 by motion: references (by index, list by list) or vectors differ. */
inline int mv_differ( int8_t ref[2][40], int16_t mv[2][40][2], int c, int n, int mvy_limit, int bframe )
{
    // Outside B frames only list 0 is compared. The horizontal limit is fixed at 4, while the
    // vertical one is passed in because it is halved for interlaced coding.
    for( int l = 0; l <= bframe; l++ )
        if( ref[l][c] != ref[l][n]
            || abs( mv[l][c][0] - mv[l][n][0] ) >= 4
            || abs( mv[l][c][1] - mv[l][n][1] ) >= mvy_limit )
            return 1;
    return 0;
}

/* The progressive rules for every edge; with edge0_bs1[dir] set, edge 0 of
 * that direction gets 1 where neither side has coefficients (a frame
 * macroblock next to a field one). */
void strength_edges( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2], uint8_t bs[2][8][4],
                     int mvy_limit, int bframe, const int edge0_bs1[2] )
{
    // Fills edges 0..3 of both directions with 0, 1 or 2. Intra macroblocks are not recognised
    // here; callers deal with them.
    for( int dir = 0; dir < 2; dir++ )
        for( int edge = 0; edge < 4; edge++ )
            for( int k = 0; k < 4; k++ )
            {
                // The caches are eight entries wide with the first block at 12, the left
                // neighbours at 11, 19, 27, 35 and the row above at 4..7. Direction 1, edge 2, k 3
                // gives c = 12 + 3 + 16 = 31 and n = 23, the block above it.
                int c = dir ? 12 + k + 8*edge : 12 + edge + 8*k;
                int n = dir ? c - 8 : c - 1;
                int v;
                // Coefficients are tested first because they outrank any difference in motion.
                if( nnz[c] || nnz[n] )
                    v = 2;
                else if( edge == 0 && edge0_bs1[dir] )
                    v = 1;
                else
                    v = mv_differ( ref, mv, c, n, mvy_limit, bframe );
                bs[dir][edge][k] = (uint8_t)v;
            }
}

} // namespace

// h is unused; it is there so that this routine and the mbaff one fit the same function pointer.
void qenc_deblock_strength( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                            uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h )
{
    (void)h;
    static const int none[2] = { 0, 0 };
    strength_edges( nnz, ref, mv, bs, mvy_limit, bframe, none );
}

// Applies the general rules first, then overwrites the edges shared with a neighbour of the other
// frame/field kind, so the order matters. For an intra macroblock only those shared edges are
// written and the rest of bs keeps its earlier contents.
void qenc_deblock_strength_mbaff( uint8_t nnz[48], int8_t ref[2][40], int16_t mv[2][40][2],
                                  uint8_t bs[2][8][4], int mvy_limit, int bframe, const qenc_deblock_frame_t *h )
{
    const qenc_deblock_mb_t *mb = &h->mb;
    int field = mb->b_interlaced;
    int intra_cur = is_intra( mb->i_type );
    /* An edge without its neighbour is never filtered; the neighbour's flag
     * is not read then (above a band it may belong to a slice another
     * thread is coding). */
    int left_field = ( mb->i_neighbour & QENC_MB_LEFT ) && mb->i_mb_left_xy[0] >= 0 ? h->field[mb->i_mb_left_xy[0]] : field;
    int top_field = ( mb->i_neighbour & QENC_MB_TOP ) && mb->i_mb_top_xy >= 0 ? h->field[mb->i_mb_top_xy] : field;
    /* CAVLC keeps 8x8-transform coefficients interleaved over the four 4x4
     * counts, so an 8x8 block counts as coded when any of them is. */
    int cavlc_8x8 = !h->b_cabac && h->b_transform_8x8_mode;

    if( !intra_cur )
    {
        const int edge0_bs1[2] = { field != left_field, field != top_field };
        strength_edges( nnz, ref, mv, bs, mvy_limit, bframe, edge0_bs1 );
    }

    // A left pair of the other kind puts both of its macroblocks beside this one, so eight
    // strengths are needed instead of four.
    if( ( mb->i_neighbour & QENC_MB_LEFT ) && h->field[mb->i_mb_left_xy[0]] != field )
    {
        /* Rows of the left macroblock's blocks beside each pair of lines, by
         * (bottom of pair) + 2 x (field macroblock). */
        static const uint8_t row_table[4][8] =
        {
            { 0, 0, 0, 0, 1, 1, 1, 1 },
            { 2, 2, 2, 2, 3, 3, 3, 3 },
            { 0, 1, 2, 3, 0, 1, 2, 3 },
            { 0, 1, 2, 3, 0, 1, 2, 3 },
        };
        // Rows 2 and 3 of the table are equal because both field macroblocks of a pair span the
        // full height of the pair.
        const uint8_t *rows = row_table[( mb->i_mb_y & 1 ) + 2*field];
        uint8_t val[8];
        for( int i = 0; i < 8; i++ )
        {
            if( intra_cur )
            {
                val[i] = 4;
                continue;
            }
            // A field macroblock meets the upper left macroblock in its first half and the lower
            // one in its second. A frame macroblock beside a field pair meets the two in alternate
            // lines. For i = 5 both cases pick left macroblock 1.
            int left = field ? mb->i_mb_left_xy[i >> 2] : mb->i_mb_left_xy[i & 1];
            if( is_intra( h->type[left] ) )
            {
                val[i] = 4;
                continue;
            }
            const uint8_t *lnnz = h->non_zero_count + 24*left;
            int r = rows[i];
            // Stored counts are 24 to a macroblock with the luma blocks first in raster order, so
            // 4r + 3 is the rightmost block of row r.
            int count = lnnz[4*r + 3];
            if( cavlc_8x8 && h->transform_size[left] )
            {
                // Rounds down to the first row of the 8x8 block. For r = 3 the counts used are 10,
                // 11, 14 and 15, the lower right 8x8.
                int r0 = r & ~1;
                count = lnnz[4*r0 + 2] | lnnz[4*r0 + 3] | lnnz[4*r0 + 6] | lnnz[4*r0 + 7];
            }
            // Groups as (count || nnz) ? 2 : 1. The result is at least 1, because frame and field
            // motion is not compared. Entry i lies beside row i >> 1 of this macroblock.
            val[i] = count || nnz[12 + 8*( i >> 1 )] ? 2 : 1;
        }
        for( int k = 0; k < 4; k++ )
        {
            // Sorts the strengths by left macroblock, as the driver filters one half at a time:
            // slot 0 for the first and slot 4, which the general rules leave free, for the second.
            // In a frame macroblock val[5] goes to bs[0][4][2], in a field one to bs[0][4][1].
            bs[0][0][k] = field ? val[k]     : val[2*k];
            bs[0][4][k] = field ? val[4 + k] : val[2*k + 1];
        }
    }

    // Only the top frame macroblock of a pair can lie under a field pair; the bottom one has its
    // own partner above it. Such an edge is filtered twice, once against each field.
    if( ( mb->i_neighbour & QENC_MB_TOP ) && !( mb->i_mb_y & 1 ) && !field && top_field )
    {
        int c[4] = { nnz[12], nnz[13], nnz[14], nnz[15] };
        if( cavlc_8x8 && mb->b_transform_8x8 )
        {
            // Merges the two block rows of each upper 8x8, so both of its columns count as coded
            // together.
            c[0] = c[1] = nnz[12] | nnz[13] | nnz[20] | nnz[21];
            c[2] = c[3] = nnz[14] | nnz[15] | nnz[22] | nnz[23];
        }
        for( int j = 0; j < 2; j++ )
        {
            // The pair above occupies the two previous macroblock rows: j = 0 is its upper
            // macroblock, j = 1 its lower one.
            int top = mb->i_mb_xy - 2*h->i_mb_stride + j*h->i_mb_stride;
            const uint8_t *tnnz = h->non_zero_count + 24*top;
            // Counts 12..15 are the bottom block row of the macroblock above, the one touching
            // this edge.
            int t[4] = { tnnz[12], tnnz[13], tnnz[14], tnnz[15] };
            if( cavlc_8x8 && h->transform_size[top] )
            {
                t[0] = t[1] = tnnz[8]  | tnnz[9]  | tnnz[12] | tnnz[13];
                t[2] = t[3] = tnnz[10] | tnnz[11] | tnnz[14] | tnnz[15];
            }
            // Intra gives 3 here and not 4, since a horizontal edge next to a field macroblock
            // does not get the strong filter. Slots 0 and 4 hold the strengths against the two
            // fields.
            for( int k = 0; k < 4; k++ )
                bs[1][4*j][k] = is_intra( h->type[top] ) || intra_cur ? 3 : c[k] || t[k] ? 2 : 1;
        }
    }
}

// Installs the portable routines first and lets each supported instruction set overwrite them, so
// the last match wins and every entry is set whatever cpu holds. The filters for mixed left edges
// are not in this table; the driver calls them directly.
void qenc_deblock_init( uint32_t cpu, qenc_deblock_functions_t *pf, int b_mbaff )
{
    pf->luma_vedge         = qenc_deblock_luma_vedge;
    pf->luma_hedge         = qenc_deblock_luma_hedge;
    pf->chroma_vedge       = qenc_deblock_chroma_vedge;
    pf->chroma_hedge       = qenc_deblock_chroma_hedge;
    pf->luma_intra_vedge   = qenc_deblock_luma_intra_vedge;
    pf->luma_intra_hedge   = qenc_deblock_luma_intra_hedge;
    pf->chroma_intra_vedge = qenc_deblock_chroma_intra_vedge;
    pf->chroma_intra_hedge = qenc_deblock_chroma_intra_hedge;
    pf->strength           = qenc_deblock_strength;
#if QENC_HAVE_SIMD
    // The later instruction sets are tested inside this block, so without the MMX2 flag none of
    // them is used.
    if( cpu&QENC_CPU_MMX2 )
    {
        pf->luma_vedge         = qenc_deblock_luma_vedge_mmx2;
        pf->luma_hedge         = qenc_deblock_luma_hedge_mmx2;
        pf->chroma_vedge       = qenc_deblock_chroma_vedge_mmx2;
        pf->chroma_hedge       = qenc_deblock_chroma_hedge_mmx2;
        pf->luma_intra_vedge   = qenc_deblock_luma_intra_vedge_mmx2;
        pf->luma_intra_hedge   = qenc_deblock_luma_intra_hedge_mmx2;
        pf->chroma_intra_vedge = qenc_deblock_chroma_intra_vedge_mmx2;
        pf->chroma_intra_hedge = qenc_deblock_chroma_intra_hedge_mmx2;
        pf->strength           = qenc_deblock_strength_mmx2;
        if( cpu&QENC_CPU_SSE2 )
        {
            // The strength routine is installed regardless of the stack flag, which holds back
            // only the edge filters.
            pf->strength = qenc_deblock_strength_sse2;
            /* the vertical-edge versions need a 16-byte aligned stack */
            if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
            {
                pf->luma_vedge         = qenc_deblock_luma_vedge_sse2;
                pf->luma_hedge         = qenc_deblock_luma_hedge_sse2;
                pf->chroma_vedge       = qenc_deblock_chroma_vedge_sse2;
                pf->chroma_hedge       = qenc_deblock_chroma_hedge_sse2;
                pf->luma_intra_vedge   = qenc_deblock_luma_intra_vedge_sse2;
                pf->luma_intra_hedge   = qenc_deblock_luma_intra_hedge_sse2;
                pf->chroma_intra_vedge = qenc_deblock_chroma_intra_vedge_sse2;
                pf->chroma_intra_hedge = qenc_deblock_chroma_intra_hedge_sse2;
            }
        }
        // This stage replaces the strength routine alone; the edge filters stay as chosen above.
        if( cpu&QENC_CPU_SSSE3 )
            pf->strength = qenc_deblock_strength_ssse3;
        if( cpu&QENC_CPU_AVX )
        {
            pf->strength = qenc_deblock_strength_avx;
            if( !(cpu&QENC_CPU_SLOW_MOD4_STACK) )
            {
                pf->luma_vedge         = qenc_deblock_luma_vedge_avx;
                pf->luma_hedge         = qenc_deblock_luma_hedge_avx;
                pf->chroma_vedge       = qenc_deblock_chroma_vedge_avx;
                pf->chroma_hedge       = qenc_deblock_chroma_hedge_avx;
                pf->luma_intra_vedge   = qenc_deblock_luma_intra_vedge_avx;
                pf->luma_intra_hedge   = qenc_deblock_luma_intra_hedge_avx;
                pf->chroma_intra_vedge = qenc_deblock_chroma_intra_vedge_avx;
                pf->chroma_intra_hedge = qenc_deblock_chroma_intra_hedge_avx;
            }
        }
    }
#else
    (void)cpu;
#endif
    // Must come last, or a vector strength routine without the frame/field rules would replace
    // this one.
    if( b_mbaff )
        pf->strength = qenc_deblock_strength_mbaff;
}

/* Row and macroblock deblocking */

namespace {

// Path for strong edges. It takes no strengths, so the caller must already know that the whole
// edge is intra.
inline void edge_intra( const qenc_deblock_frame_t *h, pixel *pix, intptr_t stride, int qp, qenc_deblock_intra_fn pf_intra )
{
    int alpha = alpha_of( qp + h->i_alpha_c0_offset );
    int beta = beta_of( qp + h->i_beta_offset );
    if( alpha && beta )
        pf_intra( pix, stride, alpha, beta );
}

inline void edge_inter( const qenc_deblock_frame_t *h, pixel *pix, intptr_t stride, uint8_t bs[4], int qp, int b_chroma,
                        qenc_deblock_inter_fn pf_inter )
{
    qenc_deblock_edge( h->i_alpha_c0_offset, h->i_beta_offset, pix, stride, bs, qp, b_chroma, pf_inter );
}

// Highest qp at which no inner edge can be filtered. At or below it qp plus the smaller offset is
// at most 15, where that table is 0; a positive chroma offset lowers the bound, as it can raise
// the chroma qp. Offsets -2 and 4 with chroma offset 3 give 15 + 2 - 3 = 14.
inline int qp_thresh_of( const qenc_deblock_frame_t *h )
{
    return 15 - QENC_MIN( h->i_alpha_c0_offset, h->i_beta_offset ) - QENC_MAX( 0, h->i_chroma_qp_offset );
}

// Filters one macroblock in the picture planes. h->mb must already describe this macroblock and
// its neighbours. Vertical edges come before horizontal ones, and changing that order changes the
// output.
void deblock_macroblock( qenc_deblock_frame_t *h, int mb_x, int mb_y, int qp_thresh )
{
    const qenc_deblock_functions_t *lf = h->loopf;
    const qenc_deblock_mb_t *mb = &h->mb;
    int b_mbaff = h->b_mbaff;
    int mb_xy = mb->i_mb_xy;
    int field = mb->b_interlaced;
    int qp = h->qp[mb_xy];
    int qpc = h->chroma_qp_table[qp];
    int intra_cur = is_intra( h->type[mb_xy] );
    int t8 = h->transform_size[mb_xy];
    uint8_t (*bs)[8][4] = h->deblock_strength[mb_y & 1][mb_x];
    intptr_t stridey = h->i_stride[0];
    intptr_t strideuv = h->i_stride[1];
    // The chroma plane holds U and V side by side, so a macroblock is 8 rows high but still 16
    // bytes wide.
    pixel *pixy  = h->plane[0] + 16*mb_y*stridey  + 16*mb_x;
    pixel *pixuv = h->plane[1] +  8*mb_y*strideuv + 16*mb_x;
    // The odd macroblock row begins 16 luma rows below the top of the pair; 16 - 15 = 1 gives the
    // first line of the bottom field, and 8 - 7 = 1 does the same for chroma.
    if( ( mb_y & 1 ) && field )
    {
        /* a bottom field macroblock starts one line below its pair */
        pixy  -= 15*stridey;
        pixuv -=  7*strideuv;
    }
    // Lines of a field macroblock are two plane rows apart, so its strides double.
    intptr_t stride2y  = stridey  << field;
    intptr_t stride2uv = strideuv << field;
    // Affects only the inner edges. The outer ones are still tried, because their qp is averaged
    // with a neighbour's and may be high enough.
    int first_edge_only = qp <= qp_thresh || h->type[mb_xy] == MB_TYPE_P_SKIP;

    if( mb->i_neighbour & QENC_MB_LEFT )
    {
        if( b_mbaff && h->field[mb->i_mb_left_xy[0]] != field )
        {
            /* Mixed frame/field left edge: two halves, each against its own
             * left macroblock, on lines two plane rows apart. */
            for( int half = 0; half < 2; half++ )
            {
                int left = mb->i_mb_left_xy[half];
                int qpl = h->qp[left];
                // Outer edges use the rounded mean of both qps, so 30 and 33 give 32. For chroma
                // each qp is mapped first and the mapped values are averaged, which can differ
                // from mapping the mean.
                int qp_left  = ( qp  + qpl + 1 ) >> 1;
                int qpc_left = ( qpc + h->chroma_qp_table[qpl] + 1 ) >> 1;
                // For a field macroblock the second half starts 16 luma rows further down; for a
                // frame macroblock the halves are the even and the odd rows.
                pixel *py  = pixy  + half * stridey  * ( field ? 16 : 1 );
                pixel *puv = pixuv + half * strideuv * ( field ?  8 : 1 );
                uint8_t *bsh = bs[0][4*half];
                // The first entry speaks for the half: each half faces a single left macroblock,
                // so its strengths are either all 4 or all below 4.
                if( bsh[0] == 4 )
                {
                    edge_intra( h, py,      2*stridey,  qp_left,  qenc_deblock_luma_intra_mbaff );
                    edge_intra( h, puv,     2*strideuv, qpc_left, qenc_deblock_chroma_intra_mbaff );
                    edge_intra( h, puv + 1, 2*strideuv, qpc_left, qenc_deblock_chroma_intra_mbaff );
                }
                else
                {
                    edge_inter( h, py,      2*stridey,  bsh, qp_left,  0, qenc_deblock_luma_mbaff );
                    edge_inter( h, puv,     2*strideuv, bsh, qpc_left, 1, qenc_deblock_chroma_mbaff );
                    edge_inter( h, puv + 1, 2*strideuv, bsh, qpc_left, 1, qenc_deblock_chroma_mbaff );
                }
            }
        }
        else
        {
            int qpl = h->qp[mb_xy - 1];
            int qp_left  = ( qp  + qpl + 1 ) >> 1;
            int qpc_left = ( qpc + h->chroma_qp_table[qpl] + 1 ) >> 1;
            // Intra on either side makes the whole left edge strong, and the stored strengths are
            // not read.
            if( intra_cur || is_intra( h->type[mb_xy - 1] ) )
            {
                edge_intra( h, pixy,  stride2y,  qp_left,  lf->luma_intra_vedge );
                edge_intra( h, pixuv, stride2uv, qpc_left, lf->chroma_intra_vedge );
            }
            else
            {
                edge_inter( h, pixy,  stride2y,  bs[0][0], qp_left,  0, lf->luma_vedge );
                edge_inter( h, pixuv, stride2uv, bs[0][0], qpc_left, 1, lf->chroma_vedge );
            }
        }
    }

    if( !first_edge_only )
    {
        // With the 8x8 transform there is no block edge at columns 4 and 12, so those are left
        // out.
        if( !t8 )
            edge_inter( h, pixy + 4,  stride2y,  bs[0][1], qp,  0, lf->luma_vedge );
        edge_inter( h, pixy + 8,  stride2y,  bs[0][2], qp,  0, lf->luma_vedge );
        // Byte 8 is chroma position 4, the middle of the block. It takes the strengths of luma
        // edge 2 and is filtered with either luma transform size.
        edge_inter( h, pixuv + 8, stride2uv, bs[0][2], qpc, 1, lf->chroma_vedge );
        if( !t8 )
            edge_inter( h, pixy + 12, stride2y,  bs[0][3], qp,  0, lf->luma_vedge );
    }

    if( mb->i_neighbour & QENC_MB_TOP )
    {
        if( b_mbaff && !( mb_y & 1 ) && !field && h->field[mb->i_mb_top_xy] )
        {
            /* A frame macroblock under a field pair: one pass against each
             * field macroblock of the pair above, on alternate lines.  The
             * table's versions may need aligned rows, so the portable
             * routines do these. */
            for( int j = 0; j < 2; j++ )
            {
                int top = mb_xy - 2*h->i_mb_stride + j*h->i_mb_stride;
                int qpt = h->qp[top];
                int qp_top  = ( qp  + qpt + 1 ) >> 1;
                int qpc_top = ( qpc + h->chroma_qp_table[qpt] + 1 ) >> 1;
                // Starting at row j with doubled strides compares rows of one parity only, so each
                // pass meets the last lines of one field macroblock above.
                edge_inter( h, pixy  + j*stridey,  2*stridey,  bs[1][4*j], qp_top,  0, qenc_deblock_luma_hedge );
                edge_inter( h, pixuv + j*strideuv, 2*strideuv, bs[1][4*j], qpc_top, 1, qenc_deblock_chroma_hedge );
            }
        }
        else
        {
            int top = mb->i_mb_top_xy;
            int qpt = h->qp[top];
            int qp_top  = ( qp  + qpt + 1 ) >> 1;
            int qpc_top = ( qpc + h->chroma_qp_table[qpt] + 1 ) >> 1;
            int intra_top = is_intra( h->type[top] );
            // Where either side is field coded the edge goes through the normal filter, even for
            // intra. If the macroblock above is intra, strength 3 replaces the stored values, the
            // highest the tc0 table has a column for.
            int field_edge = b_mbaff && ( field || h->field[top] );
            if( !field_edge && ( intra_cur || intra_top ) )
            {
                edge_intra( h, pixy,  stride2y,  qp_top,  lf->luma_intra_hedge );
                edge_intra( h, pixuv, stride2uv, qpc_top, lf->chroma_intra_hedge );
            }
            else
            {
                /* horizontal edges of field macroblocks are never strong */
                if( field_edge && intra_top )
                    memset( bs[1][0], 3, 4 );
                edge_inter( h, pixy,  stride2y,  bs[1][0], qp_top,  0, lf->luma_hedge );
                edge_inter( h, pixuv, stride2uv, bs[1][0], qpc_top, 1, lf->chroma_hedge );
            }
        }
    }

    if( !first_edge_only )
    {
        if( !t8 )
            edge_inter( h, pixy + 4*stride2y,   stride2y,  bs[1][1], qp,  0, lf->luma_hedge );
        edge_inter( h, pixy + 8*stride2y,   stride2y,  bs[1][2], qp,  0, lf->luma_hedge );
        // The middle chroma edge is 4 rows down and borrows the strengths of the luma edge 8 rows
        // down.
        edge_inter( h, pixuv + 4*stride2uv, stride2uv, bs[1][2], qpc, 1, lf->chroma_hedge );
        if( !t8 )
            edge_inter( h, pixy + 12*stride2y,  stride2y,  bs[1][3], qp,  0, lf->luma_hedge );
    }
}

} // namespace

// Filters one macroblock row, or a row of pairs for mbaff, in which case mb_y should be the upper
// row of the pair.
void qenc_frame_deblock_row( qenc_deblock_frame_t *h, int mb_y )
{
    int qp_thresh = qp_thresh_of( h );
    int b_mbaff = h->b_mbaff;
    for( int mb_x = 0; mb_x < h->i_mb_width; )
    {
        // Has to run before each macroblock, as deblock_macroblock takes its position, field flag
        // and neighbours from h->mb.
        h->deblock_neighbours( h, mb_x, mb_y );
        deblock_macroblock( h, mb_x, mb_y, qp_thresh );
        // With mbaff the order is top then bottom of each pair: mb_x advances only after the odd
        // row while mb_y flips every time. The flag is used in the XOR, so it must be exactly 0 or
        // 1.
        mb_x += !b_mbaff || ( mb_y & 1 );
        mb_y ^= b_mbaff;
    }
}

// Works on the macroblock still in the reconstruction buffer and touches only its inner luma
// edges; outer edges and chroma stay as they are, so no neighbour is needed.
void qenc_macroblock_deblock( qenc_deblock_frame_t *h )
{
    qenc_deblock_mb_t *mb = &h->mb;
    int qp = mb->i_qp;
    // Leaves early without writing any strengths, since no inner edge of such a macroblock would
    // be filtered.
    if( qp <= qp_thresh_of( h ) || mb->i_type == MB_TYPE_P_SKIP )
        return;

    uint8_t (*bs)[8][4] = h->deblock_strength[mb->i_mb_y & 1][mb->i_mb_x];
    // Inner edges of intra macroblocks get strength 3, which fills all 64 bytes. Otherwise the
    // installed routine computes them, with a vertical vector limit of 4, or 2 for mbaff.
    if( is_intra( mb->i_type ) )
        memset( bs, 3, 2*8*4 );
    else
        h->loopf->strength( mb->non_zero_count, mb->ref, mb->mv, bs, 4 >> h->b_mbaff, h->b_bframe, h );

    const qenc_deblock_functions_t *lf = h->loopf;
    int t8 = mb->b_transform_8x8;
    pixel *pix = mb->p_fdec;
    constexpr int S = QENC_FDEC_STRIDE;
    // Follows the order of the picture driver, vertical edges first, and drops edges 1 and 3 for
    // the 8x8 transform.
    if( !t8 )
        edge_inter( h, pix + 4,  S, bs[0][1], qp, 0, lf->luma_vedge );
    edge_inter( h, pix + 8,  S, bs[0][2], qp, 0, lf->luma_vedge );
    if( !t8 )
        edge_inter( h, pix + 12, S, bs[0][3], qp, 0, lf->luma_vedge );
    if( !t8 )
        edge_inter( h, pix + 4*S,  S, bs[1][1], qp, 0, lf->luma_hedge );
    edge_inter( h, pix + 8*S,  S, bs[1][2], qp, 0, lf->luma_hedge );
    if( !t8 )
        edge_inter( h, pix + 12*S, S, bs[1][3], qp, 0, lf->luma_hedge );
}
