/* Intra mode analysis: the best 16x16 mode, the best mode of each 8x8 and
 * 4x4 luma block and the chroma mode by SATD (or SAD) plus lambda-weighted
 * mode bits, and the re-choice of the decided type's modes by real
 * rate-distortion costs.  The 8x8 and 4x4 analyses reconstruct each block
 * before predicting the next one, so they encode as they go; the encode may
 * reuse what they leave (mb.i_skip_intra). */
#include "encoder/analyse.h"

#include "encoder/macroblock.h"
#include "encoder/rdo.h"

#include <string.h>

namespace {

/* Mode lists by availability, tried in this order; -1 ends a list. */
const int8_t i16x16_mode_list[5][5] =
{
    { QENC_PRED_16x16_DC_128, -1 },
    { QENC_PRED_16x16_DC_LEFT, QENC_PRED_16x16_H, -1 },
    { QENC_PRED_16x16_DC_TOP, QENC_PRED_16x16_V, -1 },
    { QENC_PRED_16x16_V, QENC_PRED_16x16_H, QENC_PRED_16x16_DC, -1 },
    { QENC_PRED_16x16_V, QENC_PRED_16x16_H, QENC_PRED_16x16_DC, QENC_PRED_16x16_P, -1 },
};

// The unused tail of a row is zero-filled, so list[3] equals the plane mode in the last row alone.
// The 16x16 and chroma analyses use that test to learn that left, top and top-left are all
// present.
const int8_t chroma_mode_list[5][5] =
{
    { QENC_PRED_CHROMA_DC_128, -1 },
    { QENC_PRED_CHROMA_DC_LEFT, QENC_PRED_CHROMA_H, -1 },
    { QENC_PRED_CHROMA_DC_TOP, QENC_PRED_CHROMA_V, -1 },
    { QENC_PRED_CHROMA_V, QENC_PRED_CHROMA_H, QENC_PRED_CHROMA_DC, -1 },
    { QENC_PRED_CHROMA_V, QENC_PRED_CHROMA_H, QENC_PRED_CHROMA_DC, QENC_PRED_CHROMA_P, -1 },
};

/* 4x4 and 8x8 share their numbering. */
const int8_t i4x4_mode_list[5][10] =
{
    { QENC_PRED_4x4_DC_128, -1 },
    { QENC_PRED_4x4_DC_LEFT, QENC_PRED_4x4_H, QENC_PRED_4x4_HU, -1 },
    { QENC_PRED_4x4_DC_TOP, QENC_PRED_4x4_V, QENC_PRED_4x4_DDL, QENC_PRED_4x4_VL, -1 },
    { QENC_PRED_4x4_DC, QENC_PRED_4x4_H, QENC_PRED_4x4_V, QENC_PRED_4x4_DDL, QENC_PRED_4x4_VL,
      QENC_PRED_4x4_HU, -1 },
    { QENC_PRED_4x4_DC, QENC_PRED_4x4_H, QENC_PRED_4x4_V, QENC_PRED_4x4_DDL, QENC_PRED_4x4_DDR,
      QENC_PRED_4x4_VR, QENC_PRED_4x4_HD, QENC_PRED_4x4_VL, QENC_PRED_4x4_HU, -1 },
};

/* The same for blocks that must not use their top-right neighbours. */
const int8_t i4x4_mode_list_no_topright[5][10] =
{
    { QENC_PRED_4x4_DC_128, -1 },
    { QENC_PRED_4x4_DC_LEFT, QENC_PRED_4x4_H, QENC_PRED_4x4_HU, -1 },
    { QENC_PRED_4x4_DC_TOP, QENC_PRED_4x4_V, -1 },
    { QENC_PRED_4x4_DC, QENC_PRED_4x4_H, QENC_PRED_4x4_V, QENC_PRED_4x4_HU, -1 },
    { QENC_PRED_4x4_DC, QENC_PRED_4x4_H, QENC_PRED_4x4_V, QENC_PRED_4x4_DDR, QENC_PRED_4x4_VR,
      QENC_PRED_4x4_HD, QENC_PRED_4x4_HU, -1 },
};

/* The modes still worth a try once V, H and DC are scored, by [top-right
 * avoided][all nine modes possible][vertical favoured]: the directions
 * next to the favoured one. */
const int8_t i4x4_mode_shortcut[2][2][2][5] =
{
    {
        { { QENC_PRED_4x4_HU, -1 },
          { QENC_PRED_4x4_DDL, QENC_PRED_4x4_VL, -1 } },
        { { QENC_PRED_4x4_DDR, QENC_PRED_4x4_HD, QENC_PRED_4x4_HU, -1 },
          { QENC_PRED_4x4_DDL, QENC_PRED_4x4_DDR, QENC_PRED_4x4_VR, QENC_PRED_4x4_VL, -1 } },
    },
    {
        { { QENC_PRED_4x4_HU, -1 },
          { -1 } },
        { { QENC_PRED_4x4_DDR, QENC_PRED_4x4_HD, QENC_PRED_4x4_HU, -1 },
          { QENC_PRED_4x4_DDR, QENC_PRED_4x4_VR, -1 } },
    },
};

/* Thresholds by sub-pixel refinement level: the 16x16 fast-intra bound in
 * halves of the inter cost, the 4x4 gate in quarters. */
const uint8_t i16x16_fast_factor[11] = { 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4 };
// With level 5 and an inter cost of 1000 the gate is 5 * 1000 >> 2 = 1250: the 4x4 search is
// dropped when the 16x16 cost and the 8x8 total both exceed it.
const uint8_t i4x4_gate_factor[11]   = { 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6 };

/* Extrapolation (1/256) of a partial 8x8 total stopped after block 0, 1, 2. */
const int i8x8_partial_scale[3] = { 1024, 512, 341 };

// Column and row, in units of 4 pixels, of a luma block by its coding order: block 6 has column 2
// and row 1, so its pixels start at (8, 4).
const uint8_t block_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t block_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

// A fixed mask for predict_8x8_filter, whatever mode follows, because one filtered edge has to
// serve the whole mode list of a block.
const int ALL_NEIGHBOURS = QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT;

/* Row of the mode tables by the left, top and top-left availability bits. */
int list_row( int n )
{
    // Top-left counts only when left and top are both present: with left alone the row is 1 with
    // or without the corner. The top-right bit plays no part in the choice of row.
    int l = n & QENC_MB_LEFT, t = n & QENC_MB_TOP;
    if( l && t )
        return ( n & QENC_MB_TOPLEFT ) ? 4 : 3;
    return l ? 1 : t ? 2 : 0;
}

int list_length( const int8_t *list )
{
    int k = 0;
    while( list[k] >= 0 )
        k++;
    return k;
}

/* Mode numbers as coded: the DC variants are DC. */
inline int fixed_16x16( int mode ) { return mode >= QENC_PRED_16x16_DC_LEFT ? QENC_PRED_16x16_DC : mode; }
// The DC variants are numbered after the real modes, so one comparison folds them. Prediction
// calls need the unfolded number, which tells which neighbours to average; the folded one is for
// bit counts and for comparing with the predicted mode.
inline int fixed_chroma( int mode ) { return mode >= QENC_PRED_CHROMA_DC_LEFT ? QENC_PRED_CHROMA_DC : mode; }
inline int fixed_4x4( int mode ) { return mode >= QENC_PRED_4x4_DC_LEFT ? QENC_PRED_4x4_DC : mode; }

/* Bits of the ue(v) code of a fixed mode 0..3. */
inline int mode_bits( int fixed ) { static const uint8_t bits[4] = { 1, 3, 3, 5 }; return bits[fixed]; }

// Source and reconstruction have their own strides, so an offset made for one buffer must not be
// applied to the other.
inline int fenc_offset4( int i ) { return 4*block_x[i] + 4*block_y[i]*QENC_FENC_STRIDE; }
inline int fdec_offset4( int i ) { return 4*block_x[i] + 4*block_y[i]*QENC_FDEC_STRIDE; }
// Bit 0 of an 8x8 index is the column and bit 1 the row, so block 2 starts 8 rows down at column
// 0.
inline int fenc_offset8( int i ) { return 8*( i & 1 ) + 8*( i >> 1 )*QENC_FENC_STRIDE; }
inline int fdec_offset8( int i ) { return 8*( i & 1 ) + 8*( i >> 1 )*QENC_FDEC_STRIDE; }

/* The most probable mode of a 4x4 block (an 8x8 block uses its first 4x4):
 * the smaller of the left and top neighbours' modes, DC when one is missing. */
int predicted_mode( const qenc_mb_t *mb, int idx )
{
    // The cache is 8 cells wide, so c - 1 is the block to the left and c - 8 the one above. Blocks
    // of this macroblock must have stored their modes before a later block asks.
    int c = qenc_block_cache_index[idx];
    int left = mb->cache.intra4x4_pred_mode[c - 1];
    int top = mb->cache.intra4x4_pred_mode[c - 8];
    // This test has to come before the minimum: a negative entry marks a missing neighbour and
    // would otherwise win as the smallest mode.
    if( left < 0 || top < 0 )
        return QENC_PRED_4x4_DC;
    // The cache holds modes as tried, so DC variants are folded first. With DC_LEFT on the left
    // and HU above the result is DC; unfolded, the variant's higher number would lose to HU.
    return QENC_MIN( fixed_4x4( left ), fixed_4x4( top ) );
}

void store_mode8x8( qenc_mb_t *mb, int idx, int mode )
{
    // All four 4x4 cells of the 8x8 block get the mode, since a later block may look at any cell
    // on its right or bottom side.
    int8_t *c = &mb->cache.intra4x4_pred_mode[qenc_block_cache_index[4*idx]];
    c[0] = c[1] = c[8] = c[9] = (int8_t)mode;
}

/* The top row of a 4x4 block without its top-right neighbours goes on with
 * the last pixel above it, as the decoder substitutes. */
inline void emulate_topright( const qenc_mb_t *mb, pixel *p_dst, int idx )
{
    // Without a top neighbour nothing is written, as the lists for that case hold no mode that
    // reads the row above. For block 3 the four pixels lie inside block 4, which is reconstructed
    // later and overwrites them. The byte count equals four pixels only while a pixel is one byte.
    if( ( mb->i_neighbour4[idx] & ( QENC_MB_TOPRIGHT | QENC_MB_TOP ) ) == QENC_MB_TOP )
        memset( p_dst + 4 - QENC_FDEC_STRIDE, p_dst[3 - QENC_FDEC_STRIDE], 4 );
}

/* What the encode may reuse of a complete 8x8 or 4x4 analysis: the luma
 * reconstruction, the luma counts, the coded-block pattern and, at
 * i_skip_intra 2, the levels of every block but the last (the encode redoes
 * the last block itself). */
void save_reconstruction( qenc_t *h, int b_8x8 )
{
    // The 8x8 and 4x4 analyses work in the same p_fdec area, counts and i_cbp_luma, so the 8x8
    // result has to be copied out before the 4x4 search starts.
    qenc_mb_t *mb = &h->mb;
    pixel *buf = b_8x8 ? mb->i8x8_fdec_buf : mb->i4x4_fdec_buf;
    uint32_t *nnz = b_8x8 ? mb->i8x8_nnz_buf : mb->i4x4_nnz_buf;
    h->mc.copy[QENC_PIXEL_16x16]( buf, 16, mb->p_fdec[0], QENC_FDEC_STRIDE, 16 );
    // The luma counts start at cell 12 and each row of the cache is 8 cells, so the copies read
    // cells 12, 20, 28 and 36, four one-byte counts at a time.
    for( int y = 0; y < 4; y++ )
        memcpy( &nnz[y], &mb->cache.non_zero_count[12 + 8*y], 4 );
    if( b_8x8 )
    {
        mb->i8x8_cbp = mb->i_cbp_luma;
        // The size is taken from the destination, which decides how many blocks' levels are kept.
        if( mb->i_skip_intra == 2 )
            memcpy( mb->i8x8_dct_buf, h->dct.luma8x8, sizeof(mb->i8x8_dct_buf) );
    }
    else
    {
        mb->i4x4_cbp = mb->i_cbp_luma;
        if( mb->i_skip_intra == 2 )
            memcpy( mb->i4x4_dct_buf, h->dct.luma4x4, sizeof(mb->i4x4_dct_buf) );
    }
}

/* 16x16: the three cheap modes together, plane only when they came within
 * the bound. */
void analyse_i16x16( qenc_t *h, qenc_mb_analysis_t *a, int thresh16 )
{
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0];
    pixel *p_dst = mb->p_fdec[0];
    int lambda = a->i_lambda;
    const int8_t *list = i16x16_mode_list[list_row( mb->i_neighbour_intra )];

    // Seven entries cover the four modes and three DC variants. A mode that is not tried keeps
    // COST_MAX, which makes rd_refine_i16x16 pass over it.
    for( int i = 0; i < 7; i++ )
        a->i_cost_i16x16_mode[i] = COST_MAX;
    a->i_cost_i16x16 = COST_MAX;
    a->i_mode_i16x16 = list[0];

    if( !mb->b_lossless && list[3] == QENC_PRED_16x16_P )
    {
        int *cost = a->i_cost_i16x16_mode;
        // One call scores modes 0 to 2, and the array index is the mode number. That is why the
        // loop below can use i both for the bits and as the chosen mode.
        h->pixf.intra_mb_cmp_x3_16x16( p_src, p_dst, cost );
        for( int i = 0; i < 3; i++ )
        {
            cost[i] += lambda * mode_bits( i );
            if( cost[i] < a->i_cost_i16x16 )
            {
                a->i_cost_i16x16 = cost[i];
                a->i_mode_i16x16 = i;
            }
        }
        // Without fast intra thresh16 is COST_MAX, so plane is tried whenever its neighbours
        // exist.
        if( a->i_cost_i16x16 <= thresh16 )
        {
            h->predict_16x16[QENC_PRED_16x16_P]( p_dst );
            cost[QENC_PRED_16x16_P] = h->pixf.mb_cmp[QENC_PIXEL_16x16]( p_dst, QENC_FDEC_STRIDE, p_src, QENC_FENC_STRIDE )
                                    + lambda * mode_bits( QENC_PRED_16x16_P );
            if( cost[QENC_PRED_16x16_P] < a->i_cost_i16x16 )
            {
                a->i_cost_i16x16 = cost[QENC_PRED_16x16_P];
                a->i_mode_i16x16 = QENC_PRED_16x16_P;
            }
        }
    }
    else
        for( int k = 0; list[k] >= 0; k++ )
        {
            int mode = list[k];
            if( mb->b_lossless )
                qenc_predict_lossless_16x16( h, mode );
            else
                h->predict_16x16[mode]( p_dst );
            // Bits are charged for the folded mode, but the cost is filed under the mode as tried,
            // which is the index rd_refine_i16x16 looks up from the same list.
            int cost = h->pixf.mb_cmp[QENC_PIXEL_16x16]( p_dst, QENC_FDEC_STRIDE, p_src, QENC_FENC_STRIDE )
                     + lambda * mode_bits( fixed_16x16( mode ) );
            a->i_cost_i16x16_mode[mode] = cost;
            if( cost < a->i_cost_i16x16 )
            {
                a->i_cost_i16x16 = cost;
                a->i_mode_i16x16 = mode;
            }
        }

    // The slice-type surcharge is added after the choice, so it cannot change the mode. The 8x8
    // and 4x4 totals carry the same 9 * lambda, which keeps the three types comparable; the
    // per-mode costs stay without it.
    if( h->sh.i_type == SLICE_TYPE_B )
        a->i_cost_i16x16 += lambda * 9;
}

/* Modes of one 8x8 block; its edge is filtered already.  Returns the best
 * score with the most-probable-mode bias but without the mode bits. */
int analyse_i8x8_block( qenc_t *h, qenc_mb_analysis_t *a, int idx, pixel *edge, qenc_pixel_cmp_t cmp8, int *best_mode )
{
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0] + fenc_offset8( idx );
    pixel *p_dst = mb->p_fdec[0] + fdec_offset8( idx );
    int lambda = a->i_lambda;
    // The prediction must be read before analyse_i8x8 stores this block's own mode. Modes are kept
    // per 4x4 cell, hence block 4 * idx.
    int pred = predicted_mode( mb, 4*idx );
    // Blocks 1 and 3 form the right column, where the top-right pixels lie outside this
    // macroblock.
    int b_avoid = a->b_avoid_topright && ( idx & 1 );
    int row = list_row( mb->i_neighbour8[idx] );
    const int8_t *list = ( b_avoid ? i4x4_mode_list_no_topright : i4x4_mode_list )[row];
    int best = COST_MAX;
    *best_mode = list[0];

    // Six or more entries occur when left and top are present, and with the top-right avoided only
    // if top-left is there too. Those lists start with DC, H and V in some order, which the
    // combined call scores at once.
    if( !mb->b_lossless && list_length( list ) >= 6 )
    {
        int cost[3];
        h->pixf.intra_mb_cmp_x3_8x8( p_src, edge, cost );
        // The direction is judged on the raw scores, before the bonus for the predicted mode can
        // tilt it.
        int b_favour_v = cost[QENC_PRED_8x8_H] > cost[QENC_PRED_8x8_V];
        // The array holds modes 0 to 2 only. If the predicted mode is a later one, the loop
        // further down gives it the bonus.
        if( pred <= QENC_PRED_8x8_DC )
            cost[pred] -= 3 * lambda;
        // DC, H, V is also the order of the full lists, and the strict comparison gives a tie to
        // the earlier mode.
        static const int8_t order[3] = { QENC_PRED_8x8_DC, QENC_PRED_8x8_H, QENC_PRED_8x8_V };
        for( int mode : order )
        {
            // A mode costs 4 bits, or 1 when it is the predicted one. The bonus of 3 * lambda is
            // already taken off, so adding 4 * lambda leaves exactly 1 * lambda for the predicted
            // mode.
            a->i_cost_i8x8_mode[mode][idx] = cost[mode] + 4 * lambda;
            if( cost[mode] < best )
            {
                best = cost[mode];
                *best_mode = mode;
            }
        }
        // The first three entries are scored already, so the full list goes on at list + 3. With
        // i_mbrd 0 the shortcut is used, with 1 only under fast intra, and from 2 up the whole
        // list is tried.
        list = a->i_mbrd > a->b_fast_intra ? list + 3
             : i4x4_mode_shortcut[b_avoid][row == 4][b_favour_v];
    }

    // A score goes below zero only through the predicted mode's bonus, and the search then stops.
    // From i_mbrd 2 it goes on, because rd_refine_i8x8 picks its candidates from the stored
    // per-mode costs and would pass over unscored modes.
    for( int k = 0; list[k] >= 0 && ( best >= 0 || a->i_mbrd >= 2 ); k++ )
    {
        int mode = list[k];
        if( mb->b_lossless )
            qenc_predict_lossless_8x8( h, p_dst, edge, idx, mode );
        else
            h->predict_8x8[mode]( p_dst, edge );
        int cost = cmp8( p_dst, QENC_FDEC_STRIDE, p_src, QENC_FENC_STRIDE );
        if( fixed_4x4( mode ) == pred )
            cost -= 3 * lambda;
        a->i_cost_i8x8_mode[mode][idx] = cost + 4 * lambda;
        if( cost < best )
        {
            best = cost;
            *best_mode = mode;
        }
    }
    return best;
}

/* 8x8: returns the total for the 4x4 gate (extrapolated when stopped). */
int analyse_i8x8( qenc_t *h, qenc_mb_analysis_t *a, int satd_inter )
{
    qenc_mb_t *mb = &h->mb;
    int lambda = a->i_lambda;
    ALIGNED_16( pixel edge[QENC_PREDICT_8x8_EDGE_SIZE + 3] );
    // When the macroblock metric is SATD, the 8x8 blocks use SA8D, its 8x8 transform counterpart;
    // with another metric that one is kept.
    qenc_pixel_cmp_t cmp8 = h->pixf.mb_cmp[QENC_PIXEL_8x8] == h->pixf.satd[QENC_PIXEL_8x8]
                          ? h->pixf.sa8d[QENC_PIXEL_8x8] : h->pixf.mb_cmp[QENC_PIXEL_8x8];
    // With rate-distortion decisions the threshold is COST_MAX, so the search is not cut short by
    // a comparison with the inter or 16x16 cost.
    int thresh8 = a->i_mbrd ? COST_MAX : QENC_MIN( satd_inter, a->i_cost_i16x16 );
    // These 4 * lambda complete the mode bits: four blocks add 3 * lambda each, giving 16 * lambda
    // in all, or 4 bits per block before the bonus for predicted modes.
    int total = lambda * 4;
    if( h->sh.i_type == SLICE_TYPE_B )
        total += lambda * 9;
    mb->i_cbp_luma = 0;
    // Nine modes and three DC variants. Whatever stays at COST_MAX is later skipped by the
    // refinement.
    for( int m = 0; m < 12; m++ )
        for( int i = 0; i < 4; i++ )
            a->i_cost_i8x8_mode[m][i] = COST_MAX;

    int idx = 0;
    for( ; idx < 4; idx++ )
    {
        pixel *p_dst = mb->p_fdec[0] + fdec_offset8( idx );
        int mode;
        // The edge is read from the reconstruction around the block, so this has to follow the
        // encode of the previous block.
        h->predict_8x8_filter( p_dst, edge, mb->i_neighbour8[idx], ALL_NEIGHBOURS );
        int best = analyse_i8x8_block( h, a, idx, edge, cmp8, &mode );
        a->i_mode_i8x8[idx] = mode;
        store_mode8x8( mb, idx, mode );
        total += best + 3 * lambda;
        /* The last block is left for the encode, whatever the total. */
        if( idx == 3 || total > thresh8 )
            break;
        // The buffer holds the last mode tried, not the best, so the chosen mode is predicted
        // again before the residual is coded on top of it.
        if( mb->b_lossless )
            qenc_predict_lossless_8x8( h, p_dst, edge, idx, mode );
        else
            h->predict_8x8[mode]( p_dst, edge );
        qenc_mb_encode_i8x8( h, idx, a->i_qp );
    }

    // Reaching index 3 means that all four blocks have been scored, even if the total is over the
    // threshold.
    if( idx == 3 )
    {
        a->i_cost_i8x8 = total;
        if( mb->i_skip_intra )
            save_reconstruction( h, 1 );
        return total;
    }
    // A stopped search must not be chosen as a type, so its cost is COST_MAX; the estimate goes
    // back to the caller for the 4x4 gate alone. Stopping after block 2 with 900 gives 900 * 341
    // >> 8 = 1198.
    a->i_cost_i8x8 = COST_MAX;
    return (int)( ( (int64_t)total * i8x8_partial_scale[idx] ) >> 8 );
}

/* Modes of one 4x4 block, its top-right neighbours in place. */
int analyse_i4x4_block( qenc_t *h, qenc_mb_analysis_t *a, int idx, int *best_mode )
{
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0] + fenc_offset4( idx );
    pixel *p_dst = mb->p_fdec[0] + fdec_offset4( idx );
    int lambda = a->i_lambda;
    int pred = predicted_mode( mb, idx );
    // These four indices are the right column of 4x4 blocks, whose top-right pixels lie outside
    // the macroblock.
    int b_avoid = a->b_avoid_topright && ( idx == 5 || idx == 7 || idx == 13 || idx == 15 );
    int row = list_row( mb->i_neighbour4[idx] );
    const int8_t *list = ( b_avoid ? i4x4_mode_list_no_topright : i4x4_mode_list )[row];
    int best = COST_MAX;
    *best_mode = list[0];

    // Unlike the 8x8 call, which takes a filtered edge, the 4x4 one reads its neighbours straight
    // from around p_dst. The previous blocks must therefore be reconstructed and the top-right
    // pixels filled in.
    if( !mb->b_lossless && list_length( list ) >= 6 )
    {
        int cost[3];
        h->pixf.intra_mb_cmp_x3_4x4( p_src, p_dst, cost );
        int b_favour_v = cost[QENC_PRED_4x4_H] > cost[QENC_PRED_4x4_V];
        if( pred <= QENC_PRED_4x4_DC )
            cost[pred] -= 3 * lambda;
        static const int8_t order[3] = { QENC_PRED_4x4_DC, QENC_PRED_4x4_H, QENC_PRED_4x4_V };
        for( int mode : order )
            if( cost[mode] < best )
            {
                best = cost[mode];
                *best_mode = mode;
            }
        list = a->i_mbrd > a->b_fast_intra ? list + 3
             : i4x4_mode_shortcut[b_avoid][row == 4][b_favour_v];
    }

    // Once a cheap mode has scored zero or less the rest is not tried. For short lists and
    // lossless coding best is still COST_MAX, so the loop runs.
    if( best > 0 )
        for( int k = 0; list[k] >= 0; k++ )
        {
            int mode = list[k];
            if( mb->b_lossless )
                qenc_predict_lossless_4x4( h, p_dst, idx, mode );
            else
                h->predict_4x4[mode]( p_dst );
            int cost = h->pixf.mb_cmp[QENC_PIXEL_4x4]( p_dst, QENC_FDEC_STRIDE, p_src, QENC_FENC_STRIDE );
            if( fixed_4x4( mode ) == pred )
            {
                cost -= 3 * lambda;
                // Other modes get no bonus and cannot score below zero, so none of those left
                // could beat this one.
                if( cost <= 0 )
                {
                    best = cost;
                    *best_mode = mode;
                    break;
                }
            }
            if( cost < best )
            {
                best = cost;
                *best_mode = mode;
            }
        }
    return best;
}

void analyse_i4x4( qenc_t *h, qenc_mb_analysis_t *a, int satd_inter )
{
    qenc_mb_t *mb = &h->mb;
    int lambda = a->i_lambda;
    // i_cost_i8x8 is COST_MAX if the 8x8 search was stopped or not run, and then has no say in the
    // minimum.
    int64_t thresh4 = QENC_MIN( QENC_MIN( satd_inter, a->i_cost_i16x16 ), a->i_cost_i8x8 );
    // The SATD limit is loosened when real costs decide later: 800 becomes 1000, or 900 with fast
    // intra. The 64-bit type keeps the multiplication from overflowing on large costs.
    if( a->i_mbrd )
        thresh4 = ( 10 - a->b_fast_intra ) * thresh4 / 8;
    int total = lambda * 40;
    if( h->sh.i_type == SLICE_TYPE_B )
        total += lambda * 9;
    // Clears the pattern left by the 8x8 analysis before the block encodes start anew.
    mb->i_cbp_luma = 0;

    int idx = 0;
    for( ; idx < 16; idx++ )
    {
        pixel *p_dst = mb->p_fdec[0] + fdec_offset4( idx );
        int mode;
        // Has to precede the scoring, because the DDL and VL predictors read the pixels above and
        // to the right.
        emulate_topright( mb, p_dst, idx );
        int best = analyse_i4x4_block( h, a, idx, &mode );
        a->i_mode_i4x4[idx] = mode;
        // Stored at once, since the next block derives its predicted mode from this cell.
        mb->cache.intra4x4_pred_mode[qenc_block_cache_index[idx]] = (int8_t)mode;
        total += best + 3 * lambda;
        // As in the 8x8 search, the last block is scored but not encoded, and a stop at index 15
        // counts as a complete search.
        if( idx == 15 || total > thresh4 )
            break;
        if( mb->b_lossless )
            qenc_predict_lossless_4x4( h, p_dst, idx, mode );
        else
            h->predict_4x4[mode]( p_dst );
        qenc_mb_encode_i4x4( h, idx, a->i_qp );
    }

    if( idx == 15 )
    {
        a->i_cost_i4x4 = total;
        if( mb->i_skip_intra )
            save_reconstruction( h, 0 );
    }
    else
        a->i_cost_i4x4 = COST_MAX;
}

} // namespace

// Searches the types in the order 16x16, 8x8, 4x4 and may return between them. The 8x8 and 4x4
// costs are set to COST_MAX first, so a type that was not reached cannot win.
void qenc_analyse_intra_modes( qenc_t *h, qenc_mb_analysis_t *a, int satd_inter )
{
    qenc_mb_t *mb = &h->mb;
    int flags = h->sh.i_type == SLICE_TYPE_I ? h->param.analyse.intra : h->param.analyse.inter;
    int subme = qenc_clip3( mb->i_subpel_refine, 0, 10 );
    // At level 3 an inter cost of 1000 gives 3 * 1000 >> 1 = 1500. If even the best 16x16 mode
    // costs more, intra is given up before the block searches. Without fast intra the bound is
    // COST_MAX and that return is not taken.
    int thresh16 = a->b_fast_intra ? (int)( ( (int64_t)i16x16_fast_factor[subme] * satd_inter ) >> 1 ) : COST_MAX;

    a->i_cost_i8x8 = COST_MAX;
    a->i_cost_i4x4 = COST_MAX;
    analyse_i16x16( h, a, thresh16 );
    if( thresh16 < a->i_cost_i16x16 )
        return;

    /* An 8x8 block needs the picture's 8x8 transform. */
    if( ( flags & QENC_ANALYSE_I8x8 ) && h->pps->b_transform_8x8_mode )
    {
        // The returned total is used instead of i_cost_i8x8, which is COST_MAX after an early stop
        // and would hide how close the 8x8 type came.
        int64_t total = analyse_i8x8( h, a, satd_inter );
        int64_t gate = ( (int64_t)i4x4_gate_factor[subme] * satd_inter ) >> 2;
        if( gate < QENC_MIN( (int64_t)a->i_cost_i16x16, total ) )
            return;
    }

    if( flags & QENC_ANALYSE_I4x4 )
        analyse_i4x4( h, a, satd_inter );
}

void qenc_analyse_intra_chroma( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    // The search runs once per macroblock; the caller must reset i_cost_chroma to COST_MAX for a
    // new one. The loop over short lists also relies on that starting value.
    if( a->i_cost_chroma < COST_MAX )
        return;
    int lambda = a->i_lambda;
    const int8_t *list = chroma_mode_list[list_row( mb->i_neighbour_intra )];
    int *cost = a->i_cost_chroma_mode;
    for( int i = 0; i < 7; i++ )
        cost[i] = COST_MAX;

    if( !mb->b_lossless && list[3] == QENC_PRED_CHROMA_P )
    {
        // Both chroma planes share one coded mode, so their scores are added and the mode bits are
        // charged once.
        int cost_u[3], cost_v[3];
        h->pixf.intra_mb_cmp_x3_8x8c( mb->p_fenc[1], mb->p_fdec[1], cost_u );
        h->pixf.intra_mb_cmp_x3_8x8c( mb->p_fenc[2], mb->p_fdec[2], cost_v );
        for( int i = 0; i < 3; i++ )
            cost[i] = cost_u[i] + cost_v[i] + lambda * mode_bits( i );
        h->predict_8x8c[QENC_PRED_CHROMA_P]( mb->p_fdec[1] );
        h->predict_8x8c[QENC_PRED_CHROMA_P]( mb->p_fdec[2] );
        cost[QENC_PRED_CHROMA_P] =
            h->pixf.mb_cmp[QENC_PIXEL_8x8]( mb->p_fdec[1], QENC_FDEC_STRIDE, mb->p_fenc[1], QENC_FENC_STRIDE )
          + h->pixf.mb_cmp[QENC_PIXEL_8x8]( mb->p_fdec[2], QENC_FDEC_STRIDE, mb->p_fenc[2], QENC_FENC_STRIDE )
          + lambda * mode_bits( QENC_PRED_CHROMA_P );
        // The winner is picked in list order, so on a tie the mode listed first is kept.
        a->i_cost_chroma = COST_MAX;
        a->i_mode_chroma = list[0];
        for( int k = 0; list[k] >= 0; k++ )
            if( cost[list[k]] < a->i_cost_chroma )
            {
                a->i_cost_chroma = cost[list[k]];
                a->i_mode_chroma = list[k];
            }
    }
    else
    {
        a->i_mode_chroma = list[0];
        for( int k = 0; list[k] >= 0; k++ )
        {
            int mode = list[k];
            if( mb->b_lossless )
                qenc_predict_lossless_chroma( h, mode );
            else
            {
                h->predict_8x8c[mode]( mb->p_fdec[1] );
                h->predict_8x8c[mode]( mb->p_fdec[2] );
            }
            cost[mode] = h->pixf.mb_cmp[QENC_PIXEL_8x8]( mb->p_fdec[1], QENC_FDEC_STRIDE, mb->p_fenc[1], QENC_FENC_STRIDE )
                       + h->pixf.mb_cmp[QENC_PIXEL_8x8]( mb->p_fdec[2], QENC_FDEC_STRIDE, mb->p_fenc[2], QENC_FENC_STRIDE )
                       + lambda * mode_bits( fixed_chroma( mode ) );
            if( cost[mode] < a->i_cost_chroma )
            {
                a->i_cost_chroma = cost[mode];
                a->i_mode_chroma = mode;
            }
        }
    }
    mb->i_chroma_pred_mode = a->i_mode_chroma;
}

/* ---- Rate-distortion refinement of the decided intra type ---- */

namespace {

void rd_refine_i16x16( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    const int8_t *list = i16x16_mode_list[list_row( mb->i_neighbour_intra )];
    // The limit comes from the SATD cost of the current mode: with 1000, modes up to 1125 are
    // tried. Untried modes hold COST_MAX and drop out.
    int64_t thresh = (int64_t)a->i_cost_i16x16_mode[a->i_mode_i16x16] * 9 / 8;
    // The current mode is not measured again, so i_cost_i16x16 must already hold its
    // rate-distortion cost on entry; a SATD value would be on another scale.
    int64_t best = a->i_cost_i16x16;
    int best_mode = a->i_mode_i16x16;
    for( int k = 0; list[k] >= 0; k++ )
    {
        int mode = list[k];
        if( mode == a->i_mode_i16x16 || a->i_cost_i16x16_mode[mode] > thresh )
            continue;
        mb->i_intra16x16_pred_mode = mode;
        int64_t cost = qenc_rd_cost_macroblock( h, a->i_lambda2 );
        if( cost < best )
        {
            best = cost;
            best_mode = mode;
        }
    }
    // The loop leaves the last mode tried in the macroblock, so the winner is written back there
    // too.
    a->i_mode_i16x16 = mb->i_intra16x16_pred_mode = best_mode;
    // Clamped before narrowing, as the 64-bit cost may not fit an int.
    a->i_cost_i16x16 = (int)QENC_MIN( best, (int64_t)COST_MAX );
}

void rd_refine_chroma( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    const int8_t *list = chroma_mode_list[list_row( mb->i_neighbour_intra )];
    if( list_length( list ) < 2 )
        return;
    // Candidates are modes whose SATD cost is under 5/4 of the best: below 1250 for a best of
    // 1000. A list has at most four entries and the current mode is left out, so the array cannot
    // overflow.
    int64_t thresh = (int64_t)a->i_cost_chroma * 5 / 4;
    int8_t candidates[4];
    int n = 0;
    for( int k = 0; list[k] >= 0; k++ )
        if( list[k] != a->i_mode_chroma && a->i_cost_chroma_mode[list[k]] < thresh )
            candidates[n++] = list[k];
    // With no rival there is nothing to measure, and mode and pattern stay untouched.
    if( !n )
        return;

    // Chroma distortion is weighed with the multiplier of the chroma quantiser, not with the
    // a->i_lambda2 used for luma.
    int lambda2 = qenc_lambda2_table[mb->i_chroma_qp];
    /* the current mode's reconstruction is still in place: count its bits */
    uint64_t best = qenc_rd_cost_intra_chroma( h, lambda2, a->i_mode_chroma, 0 );
    int best_mode = a->i_mode_chroma;
    int best_cbp = mb->i_cbp_chroma;
    for( int k = 0; k < n; k++ )
    {
        int mode = candidates[k];
        if( mb->b_lossless )
            qenc_predict_lossless_chroma( h, mode );
        else
        {
            h->predict_8x8c[mode]( mb->p_fdec[1] );
            h->predict_8x8c[mode]( mb->p_fdec[2] );
        }
        /* without coded chroma so far, the residual of this mode need not
         * be transformed to beat it */
        uint64_t cost = qenc_rd_cost_intra_chroma( h, lambda2, mode, best_cbp != 0 );
        if( cost < best )
        {
            best = cost;
            best_mode = mode;
            best_cbp = mb->i_cbp_chroma;
        }
    }
    // Each trial may change the chroma pattern, so the pattern of the best mode is put back along
    // with the mode itself.
    a->i_mode_chroma = mb->i_chroma_pred_mode = best_mode;
    mb->i_cbp_chroma = best_cbp;
}

void rd_refine_i8x8( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    uint8_t *nnz = mb->cache.non_zero_count;
    ALIGNED_16( pixel edge[QENC_PREDICT_8x8_EDGE_SIZE + 3] );
    for( int idx = 0; idx < 4; idx++ )
    {
        pixel *p_dst = mb->p_fdec[0] + fdec_offset8( idx );
        int s8 = qenc_block_cache_index[4*idx];
        int b_avoid = a->b_avoid_topright && ( idx & 1 );
        const int8_t *list = ( b_avoid ? i4x4_mode_list_no_topright : i4x4_mode_list )[list_row( mb->i_neighbour8[idx] )];
        // A SATD cost of 800 lets modes up to 1100 through. The current mode passes its own limit,
        // so it is measured with the others and best starts from COST_MAX64.
        int64_t thresh = (int64_t)a->i_cost_i8x8_mode[a->i_mode_i8x8[idx]][idx] * 11 / 8;
        uint64_t best = COST_MAX64;
        int best_mode = a->i_mode_i8x8[idx];
        int best_cbp = a->i_cbp_i8x8_luma;
        // Later blocks read only the right column and bottom row of this one, so those 16 pixels
        // are kept per winner instead of all 64.
        pixel right[8], bottom[8];
        uint8_t counts[4] = {};
        h->predict_8x8_filter( p_dst, edge, mb->i_neighbour8[idx], ALL_NEIGHBOURS );
        for( int k = 0; list[k] >= 0; k++ )
        {
            int mode = list[k];
            if( a->i_cost_i8x8_mode[mode][idx] > thresh )
                continue;
            if( mb->b_lossless )
                qenc_predict_lossless_8x8( h, p_dst, edge, idx, mode );
            else
                h->predict_8x8[mode]( p_dst, edge );
            // Each trial starts from the pattern of the blocks before this one; otherwise a bit
            // set by the previous candidate would stay in.
            mb->i_cbp_luma = a->i_cbp_i8x8_luma;
            uint64_t cost = qenc_rd_cost_intra8x8_block( h, a->i_lambda2, idx, mode );
            if( cost < best )
            {
                best = cost;
                best_mode = mode;
                best_cbp = mb->i_cbp_luma;
                for( int i = 0; i < 8; i++ )
                    right[i] = p_dst[i*QENC_FDEC_STRIDE + 7];
                memcpy( bottom, p_dst + 7*QENC_FDEC_STRIDE, 8 );
                counts[0] = nnz[s8];
                counts[1] = nnz[s8 + 1];
                counts[2] = nnz[s8 + 8];
                counts[3] = nnz[s8 + 9];
            }
        }
        /* the next blocks are predicted from the chosen mode's edges */
        if( best < COST_MAX64 )
        {
            // The interior still belongs to the last mode tried; just the saved edges and the
            // counts are put back.
            for( int i = 0; i < 8; i++ )
                p_dst[i*QENC_FDEC_STRIDE + 7] = right[i];
            memcpy( p_dst + 7*QENC_FDEC_STRIDE, bottom, 8 );
            nnz[s8] = counts[0];
            nnz[s8 + 1] = counts[1];
            nnz[s8 + 8] = counts[2];
            nnz[s8 + 9] = counts[3];
        }
        // The winner's pattern becomes the starting point for the trials of the next block.
        a->i_cbp_i8x8_luma = best_cbp;
        a->i_mode_i8x8[idx] = best_mode;
        store_mode8x8( mb, idx, best_mode );
    }
}

// Tries the whole list for each block, as the 4x4 analysis stores no per-mode costs to filter by.
// It works in coding order because each block is predicted from the winners before it.
void rd_refine_i4x4( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    for( int idx = 0; idx < 16; idx++ )
    {
        pixel *p_dst = mb->p_fdec[0] + fdec_offset4( idx );
        uint8_t *count = &mb->cache.non_zero_count[qenc_block_cache_index[idx]];
        int b_avoid = a->b_avoid_topright && ( idx == 5 || idx == 7 || idx == 13 || idx == 15 );
        const int8_t *list = ( b_avoid ? i4x4_mode_list_no_topright : i4x4_mode_list )[list_row( mb->i_neighbour4[idx] )];
        uint64_t best = COST_MAX64;
        int best_mode = list[0];
        pixel block[4][4] = {};
        uint8_t best_count = 0;
        emulate_topright( mb, p_dst, idx );
        for( int k = 0; list[k] >= 0; k++ )
        {
            int mode = list[k];
            if( mb->b_lossless )
                qenc_predict_lossless_4x4( h, p_dst, idx, mode );
            else
                h->predict_4x4[mode]( p_dst );
            uint64_t cost = qenc_rd_cost_intra4x4_block( h, a->i_lambda2, idx, mode );
            if( cost < best )
            {
                best = cost;
                best_mode = mode;
                for( int y = 0; y < 4; y++ )
                    memcpy( block[y], p_dst + y*QENC_FDEC_STRIDE, 4 );
                best_count = *count;
            }
        }
        // Later trials have overwritten the block, so the winner's pixels and count return before
        // the next block predicts from them or uses the count as context.
        for( int y = 0; y < 4; y++ )
            memcpy( p_dst + y*QENC_FDEC_STRIDE, block[y], 4 );
        *count = best_count;
        a->i_mode_i4x4[idx] = best_mode;
        mb->cache.intra4x4_pred_mode[qenc_block_cache_index[idx]] = (int8_t)best_mode;
    }
}

} // namespace

void qenc_intra_rd_refine( qenc_t *h, qenc_mb_analysis_t *a )
{
    qenc_mb_t *mb = &h->mb;
    // The saved analysis results belong to the modes chosen by SATD. Refinement may change those,
    // so the encode must not reuse them.
    mb->i_skip_intra = 0;
    if( mb->i_type == I_16x16 )
        rd_refine_i16x16( h, a );
    // Chroma is refined for all three types. For 16x16 it comes after luma, whose trials measure
    // the whole macroblock with the chroma mode chosen so far.
    rd_refine_chroma( h, a );
    if( mb->i_type == I_8x8 )
        rd_refine_i8x8( h, a );
    else if( mb->i_type == I_4x4 )
        rd_refine_i4x4( h, a );
}
