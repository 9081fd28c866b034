/* Motion-vector prediction (H.264 8.4.1): partition and 16x16 predictors, the
 * P-skip vector, direct prediction and the candidates of a motion search. */
#include "common/common.h"

#include <stdlib.h>

namespace {

// Clamps c between the smaller and larger of a and b, which gives the median without sorting: for
// 3, 9, 5 the inner maximum is 9, the minimum with 5 gives 5, and the lower bound 3 leaves 5.
inline int median3( int a, int b, int c )
{
    return QENC_MAX( QENC_MIN( QENC_MAX( a, b ), c ), QENC_MIN( a, b ) );
}

// The median is taken per component, so the result can pair x from one neighbour with y from
// another.
inline void median_mv( int16_t dst[2], const int16_t a[2], const int16_t b[2], const int16_t c[2] )
{
    dst[0] = (int16_t)median3( a[0], b[0], c[0] );
    dst[1] = (int16_t)median3( a[1], b[1], c[1] );
}

inline void copy_mv( int16_t dst[2], const int16_t src[2] )
{
    dst[0] = src[0];
    dst[1] = src[1];
}

// Packs both components into one word so a single comparison tests the whole vector. The cast
// through uint16_t stops a negative x from sign-extending into the y half: (-1, 0) becomes
// 0x0000ffff.
inline uint32_t mv32( const int16_t mv[2] )
{
    return (uint16_t)mv[0] | ( (uint32_t)(uint16_t)mv[1] << 16 );
}

/* The rule shared by the partition and 16x16 predictors. */
void neighbour_rule( int i_ref, int i_refa, const int16_t *mva, int i_refb, const int16_t *mvb,
                     int i_refc, const int16_t *mvc, int16_t mvp[2] )
{
    // References here are -2 for an unavailable neighbour and another negative for one not using
    // this list; neither can equal a valid i_ref, so only real matches count.
    int count = ( i_refa == i_ref ) + ( i_refb == i_ref ) + ( i_refc == i_ref );
    // With no match at all, the left vector is taken alone if both the above and above-right
    // neighbours are unavailable. Otherwise the median reads all three vectors, including those
    // with negative references, so the cache must hold defined vectors there too.
    if( count > 1 )
        median_mv( mvp, mva, mvb, mvc );
    else if( count == 1 )
    {
        if( i_refa == i_ref )
            copy_mv( mvp, mva );
        else if( i_refb == i_ref )
            copy_mv( mvp, mvb );
        else
            copy_mv( mvp, mvc );
    }
    else if( i_refb == -2 && i_refc == -2 && i_refa != -2 )
        copy_mv( mvp, mva );
    else
        median_mv( mvp, mva, mvb, mvc );
}

} // namespace

// Predicts the vector of the partition starting at 4x4 block idx, with i_width in units of 4
// samples. The reference is read from the cache at that block, so the caller must store it, and
// set mb->i_partition, before the call.
void qenc_predict_mv_partition( qenc_t *h, int i_list, int idx, int i_width, int16_t mvp[2] )
{
    qenc_mb_t *mb = &h->mb;
    const int i8 = qenc_block_cache_index[idx];
    const int8_t *ref = mb->cache.ref[i_list];
    int16_t (*mv)[2] = mb->cache.mv[i_list];
    const int i_ref = ref[i8];
    int i_refa = ref[i8 - 1];
    const int16_t *mva = mv[i8 - 1];
    int i_refb = ref[i8 - 8];
    const int16_t *mvb = mv[i8 - 8];
    // The cache is 8 entries wide, so -1 is left, -8 above, -8 + i_width above-right and -9
    // above-left.
    int i_refc = ref[i8 - 8 + i_width];
    const int16_t *mvc = mv[i8 - 8 + i_width];

    /* The above-right block is outside the picture or slice, or coded later. */
    if( ( idx & 3 ) >= 2 + ( i_width & 1 ) || i_refc == -2 )
    {
        // Fall back to the above-left block. With i_width 1 the index test catches idx & 3 == 3,
        // the last 4x4 of an 8x8; with i_width 2 it catches idx 2, the lower 8x4, whose
        // above-right 8x8 comes later. Other late blocks are recognised only by a cached reference
        // of -2.
        i_refc = ref[i8 - 9];
        mvc = mv[i8 - 9];
        if( h->sh.b_mbaff && ref[qenc_block_cache_index[0] - 1] != -2 && mb->i_mb_left_xy[0] >= 0 &&
            mb->field[mb->i_mb_left_xy[0]] != mb->b_interlaced )
        {
            // When the left pair differs in frame or field coding, the left-column blocks below
            // the first row (idx 2, 8 and 10) take their above-left neighbour from separately
            // stored entries. Other blocks keep the cached one.
            int k = idx == 2 ? 0 : idx == 8 ? 1 : idx == 10 ? 2 : -1;
            if( k >= 0 )
            {
                i_refc = mb->cache.pair_c_ref[i_list][k];
                mvc = mb->cache.pair_c_mv[i_list][k];
            }
        }
    }

    // The two-part shapes try one preferred neighbour first: above for the upper 16x8 half, left
    // for the lower, left for the left 8x16 half, above-right (or its replacement) for the right.
    // If its reference differs, the general rule below decides.
    if( mb->i_partition == PART_16x8 )
    {
        if( idx == 0 )
        {
            if( i_refb == i_ref )
            {
                copy_mv( mvp, mvb );
                return;
            }
        }
        else if( i_refa == i_ref )
        {
            copy_mv( mvp, mva );
            return;
        }
    }
    else if( mb->i_partition == PART_8x16 )
    {
        if( idx == 0 )
        {
            if( i_refa == i_ref )
            {
                copy_mv( mvp, mva );
                return;
            }
        }
        else if( i_refc == i_ref )
        {
            copy_mv( mvp, mvc );
            return;
        }
    }
    neighbour_rule( i_ref, i_refa, mva, i_refb, mvb, i_refc, mvc, mvp );
}

// Takes the reference as an argument, so unlike the partition form it does not need the current
// block's cache entry filled. With the first block at index 12, the neighbours are 11 left, 4
// above, 8 above-right and 3 above-left.
void qenc_predict_mv_16x16( qenc_t *h, int i_list, int i_ref, int16_t mvp[2] )
{
    qenc_mb_t *mb = &h->mb;
    const int8_t *ref = mb->cache.ref[i_list];
    int16_t (*mv)[2] = mb->cache.mv[i_list];
    int i_refc = ref[8];
    const int16_t *mvc = mv[8];
    if( i_refc == -2 )
    {
        i_refc = ref[3];
        mvc = mv[3];
    }
    neighbour_rule( i_ref, ref[11], mv[11], ref[4], mv[4], i_refc, mvc, mvp );
}

void qenc_predict_mv_pskip( qenc_t *h, int16_t mv[2] )
{
    qenc_mb_t *mb = &h->mb;
    int i_refa = mb->cache.ref[0][11];
    int i_refb = mb->cache.ref[0][4];
    uint32_t mva = mv32( mb->cache.mv[0][11] );
    uint32_t mvb = mv32( mb->cache.mv[0][4] );
    // An unavailable left or above neighbour, or one standing still on reference 0, forces a zero
    // vector. A neighbour that is available but has reference -1 does not.
    if( i_refa == -2 || i_refb == -2 || ( i_refa == 0 && !mva ) || ( i_refb == 0 && !mvb ) )
        mv[0] = mv[1] = 0;
    else
        qenc_predict_mv_16x16( h, 0, 0, mv );
}

namespace {

// Position and size are in 4x4 blocks: x = 2, y = 2 starts at 12 + 2 + 16 = 30, the lower-right
// 8x8. A reference of -1 is stored as byte 0xff, which reads back as -1 through int8_t.
void fill_list( qenc_mb_t *mb, int l, int x, int y, int w, int hgt, int i_ref, int mvx, int mvy )
{
    int p = 12 + x + 8*y;
    qenc_cache_fill1( &mb->cache.ref[l][p], w, hgt, (uint8_t)i_ref );
    qenc_cache_fill4( &mb->cache.mv[l][p], w, hgt, qenc_pack16to32( mvx, mvy ) );
}

/* The co-located macroblock of the first list-1 picture, when its coding
 * matches the current macroblock's; -1 otherwise. */
int colocated( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *col = h->fref[1][0];
    // A picture without a field map skips the check and counts as matching. A result of -1 makes
    // both direct predictors report failure.
    if( h->sh.b_mbaff && col->field && col->field[mb->i_mb_xy] != mb->b_interlaced )
        return -1;
    return mb->i_mb_xy;
}

// Derives both vectors from the co-located macroblock's list-0 motion, scaled by picture distance.
// Returns 0 when that is impossible; the motion cache and mb->i_partition may already be
// overwritten by then.
int predict_direct_temporal( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *col = h->fref[1][0];
    int col_xy = colocated( h );
    if( col_xy < 0 )
        return 0;
    int col_type = col->mb_type[col_xy];
    int partition = col->mb_partition[col_xy];
    if( col_type < 4 )
        partition = PART_16x16;
    mb->i_partition = partition;
    // List 1 uses reference 0 throughout, so the loop below only has to replace its vectors.
    fill_list( mb, 1, 0, 0, 4, 4, 0, 0, 0 );

    int f = mb->b_interlaced;
    int step = partition == PART_16x8 ? 2 : 1;
    // 16 - partition acts as two flags: bit 0 halves the width, bit 1 the height. A value of 13
    // gives 3, hence 2x2 blocks and 17 - 13 = 4 passes; 16 gives one 4x4 pass. The arithmetic
    // depends on the numeric order of the PART_ constants.
    int w = 4 >> ( ( 16 - partition ) & 1 );
    int hgt = 4 >> ( ( 16 - partition ) >> 1 );
    for( int i8 = 0; i8 < 17 - partition; i8 += step )
    {
        int x8 = i8 & 1, y8 = i8 >> 1;
        if( col_type < 4 )
        {
            fill_list( mb, 0, 2*x8, 2*y8, w, hgt, 0, 0, 0 );
            fill_list( mb, 1, 2*x8, 2*y8, w, hgt, 0, 0, 0 );
            continue;
        }
        // Each quarter is represented by the 4x4 block in its outer corner: y8 = 1 selects row 3,
        // and 3 >> 1 gives 8x8 row 1.
        int ypart = 3*y8;
        int b8 = mb->i_b8_xy + x8 + ( ypart >> 1 ) * mb->i_b8_stride;
        int b4 = mb->i_b4_xy + 3*x8 + ypart * mb->i_b4_stride;
        int r = col->ref[0][b8];
        // For a field macroblock the low bit of r is the parity: the map is read per frame and the
        // parity put back. With f = 1, r = 3 and a map entry of 2, idx is (2 << 1) + 1 = 5. A
        // negative r or an unmapped picture ends the prediction.
        int idx = r < 0 ? r : ( mb->col_ref_to_list0[r >> f] << f ) + ( 1 & r & f );
        if( r >= 0 && mb->col_ref_to_list0[r >> f] < 0 )
            idx = -2;
        if( idx < 0 )
            return 0;
        int cx = col->mv[0][b4][0], cy = col->mv[0][b4][1];
        int my = ( cy * 2 ) / 2;
        int s = mb->dist_scale_factor[idx][0];
        // The scale has 8 fractional bits and 128 rounds. With s = 128 and cx = 10 the list-0
        // component is (1280 + 128) >> 8 = 5, and list 1 receives the remainder, 5 - 10 = -5.
        int l0x = ( s * cx + 128 ) >> 8;
        int l0y = ( s * my + 128 ) >> 8;
        // Both lists' vertical vectors must stay within the limit, since either may point too far
        // down.
        if( mb->b_threads_limit_mv && ( l0y > mb->mv_max_spel[1] || l0y - my > mb->mv_max_spel[1] ) )
            return 0;
        fill_list( mb, 0, 2*x8, 2*y8, w, hgt, idx, (int16_t)l0x, (int16_t)l0y );
        qenc_cache_fill4( &mb->cache.mv[1][12 + 2*x8 + 16*y8], w, hgt,
                          qenc_pack16to32( (int16_t)( l0x - cx ), (int16_t)( l0y - my ) ) );
    }
    return 1;
}

// Takes references and vectors from the neighbouring blocks, then zeroes the vectors of quarters
// whose co-located block hardly moves. As in the temporal form, a return of 0 can leave the cache
// already changed.
int predict_direct_spatial( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int ref[2];
    ALIGNED_4( int16_t mv[2][2] );
    for( int l = 0; l < 2; l++ )
    {
        const int8_t *cr = mb->cache.ref[l];
        int16_t (*cm)[2] = mb->cache.mv[l];
        int i_refa = cr[11], i_refb = cr[4], i_refc = cr[8];
        const int16_t *mva = cm[11], *mvb = cm[4], *mvc = cm[8];
        if( i_refc == -2 )
        {
            i_refc = cr[3];
            mvc = cm[3];
        }
        // As unsigned bytes -1 and -2 become 255 and 254, so the minimum is the smallest real
        // reference: 2, -1, -2 gives 2. A result of 128 or more means no neighbour uses this list.
        int r = QENC_MIN( QENC_MIN( (unsigned)(uint8_t)i_refa, (unsigned)(uint8_t)i_refb ), (unsigned)(uint8_t)i_refc );
        if( r >= 128 )
        {
            ref[l] = -1;
            mv[l][0] = mv[l][1] = 0;
        }
        else
        {
            ref[l] = r;
            // At least one neighbour holds r, so the case without any match cannot arise here.
            int count = ( i_refa == r ) + ( i_refb == r ) + ( i_refc == r );
            if( count > 1 )
                median_mv( mv[l], mva, mvb, mvc );
            else if( i_refa == r )
                copy_mv( mv[l], mva );
            else if( i_refb == r )
                copy_mv( mv[l], mvb );
            else
                copy_mv( mv[l], mvc );
        }
        fill_list( mb, l, 0, 0, 4, 4, ref[l], mv[l][0], mv[l][1] );
    }

    qenc_frame_t *col = h->fref[1][0];
    int col_xy = colocated( h );
    if( col_xy < 0 )
        return 0;
    int col_type = col->mb_type[col_xy];
    int partition = col->mb_partition[col_xy];
    if( col_type < 4 )
        partition = PART_16x16;
    mb->i_partition = partition;

    // With neither list used by a neighbour, both lists take reference 0 with zero vectors, and
    // the co-located motion no longer matters.
    if( ref[0] < 0 && ref[1] < 0 )
    {
        fill_list( mb, 0, 0, 0, 4, 4, 0, 0, 0 );
        fill_list( mb, 1, 0, 0, 4, 4, 0, 0, 0 );
        return 1;
    }
    if( mb->b_threads_limit_mv && ( mv[0][1] > mb->mv_max_spel[1] || mv[1][1] > mb->mv_max_spel[1] ) )
        return 0;
    // The loop below can only zero vectors of reference 0, so it is skipped when both vectors are
    // zero already, when neither list has reference 0, or when the co-located type is below 4.
    if( ( !mv32( mv[0] ) && !mv32( mv[1] ) ) || ( ref[0] && ref[1] ) || col_type < 4 )
        return 1;

    int step = partition == PART_16x8 ? 2 : 1;
    int w = 4 >> ( ( 16 - partition ) & 1 );
    int hgt = 4 >> ( ( 16 - partition ) >> 1 );
    for( int i8 = 0; i8 < 17 - partition; i8 += step )
    {
        int x8 = i8 & 1, y8 = i8 >> 1;
        int ypart = 3*y8;
        int b8 = mb->i_b8_xy + x8 + ( ypart >> 1 ) * mb->i_b8_stride;
        int b4 = mb->i_b4_xy + 3*x8 + ypart * mb->i_b4_stride;
        const int16_t *mvcol;
        // List 1 of the co-located block counts only where list 0 is unused; any reference other
        // than 0 leaves the quarter as predicted.
        if( col->ref[0][b8] == 0 )
            mvcol = col->mv[0][b4];
        else if( col->ref[0][b8] < 0 && col->ref[1][b8] == 0 )
            mvcol = col->mv[1][b4];
        else
            continue;
        // Still means at most one unit in each component: (1, -1) qualifies, (2, 0) does not. The
        // reference is kept and only the vector is cleared.
        if( abs( mvcol[0] ) <= 1 && abs( mvcol[1] ) <= 1 )
        {
            if( ref[0] == 0 )
                qenc_cache_fill4( &mb->cache.mv[0][12 + 2*x8 + 16*y8], w, hgt, 0 );
            if( ref[1] == 0 )
                qenc_cache_fill4( &mb->cache.mv[1][12 + 2*x8 + 16*y8], w, hgt, 0 );
        }
    }
    return 1;
}

} // namespace

// On success the prediction sits in the motion cache, mb->i_partition holds its shape, and a copy
// is in the direct_ fields. On failure those fields and *b_changed are untouched. b_changed may be
// null, which skips the comparison and always refreshes the copy.
int qenc_predict_mv_direct( qenc_t *h, int *b_changed )
{
    qenc_mb_t *mb = &h->mb;
    int b_available;
    if( h->param.analyse.i_direct == 0 )
        return 0;
    if( h->sh.b_direct_spatial_mv_pred )
        b_available = predict_direct_spatial( h );
    else
        b_available = predict_direct_temporal( h );
    if( !b_available )
        return 0;

    if( b_changed )
    {
        // Compares with the previous copy only where the new shape can differ: the first quarter
        // for 16x16, also the last for two-part shapes, and all four for 8x8.
        int changed = 0;
        for( int l = 0; l < 2; l++ )
            changed |= mv32( mb->cache.direct_mv[l][0] ) != mv32( mb->cache.mv[l][12] )
                     || mb->cache.direct_ref[l][0] != mb->cache.ref[l][12];
        if( !changed && mb->i_partition != PART_16x16 )
            for( int l = 0; l < 2; l++ )
                changed |= mv32( mb->cache.direct_mv[l][3] ) != mv32( mb->cache.mv[l][12 + 2 + 16] )
                         || mb->cache.direct_ref[l][3] != mb->cache.ref[l][12 + 2 + 16];
        if( !changed && mb->i_partition == PART_8x8 )
            for( int l = 0; l < 2; l++ )
                changed |= mv32( mb->cache.direct_mv[l][1] ) != mv32( mb->cache.mv[l][14] )
                         || mb->cache.direct_ref[l][1] != mb->cache.ref[l][14]
                         || mv32( mb->cache.direct_mv[l][2] ) != mv32( mb->cache.mv[l][28] )
                         || mb->cache.direct_ref[l][2] != mb->cache.ref[l][28];
        *b_changed = changed;
        if( !changed )
            return 1;
    }

    // Cache index of the first block of each 8x8: two columns add 2 and two rows add 16.
    static const uint8_t pos[4] = { 12, 14, 28, 30 };
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 4; i++ )
        {
            mb->cache.direct_ref[l][i] = mb->cache.ref[l][pos[i]];
            copy_mv( mb->cache.direct_mv[l][i], mb->cache.mv[l][pos[i]] );
        }
    mb->cache.direct_partition = mb->i_partition;
    return 1;
}

// Gathers starting vectors for a motion search. At most 1 + 1 + 4 + 3 = 9 are written, exactly
// what mvc holds, so a new source needs a larger array. Duplicates are not removed.
void qenc_predict_mv_candidates( qenc_t *h, int i_list, int i_ref, int16_t mvc[9][2], int *i_mvc )
{
    qenc_mb_t *mb = &h->mb;
    int i = 0;

    // Uses whatever vector the cache currently holds for the first block, so the result depends on
    // what was predicted or loaded before the call.
    if( h->sh.i_type == SLICE_TYPE_B && mb->cache.ref[i_list][12] == i_ref )
    {
        copy_mv( mvc[i], mb->cache.mv[i_list][12] );
        i++;
    }

    if( i_ref == 0 && h->frames.b_have_lowres )
    {
        // Distance to the nearest reference, less one: frame 10 predicting from frame 7 uses entry
        // 2. The range test below keeps the index within the stored distances.
        int d = i_list ? h->fref[1][0]->i_frame - h->fenc->i_frame - 1
                       : h->fenc->i_frame - h->fref[0][0]->i_frame - 1;
        if( d >= 0 && d <= h->param.i_bframes && d <= QENC_BFRAME_MAX )
        {
            int16_t (*lowres_mv)[2] = h->fenc->lowres_mvs[i_list][d];
            // A first component of 0x7fff marks a distance that has not been estimated, so the
            // array must not be used.
            if( lowres_mv && lowres_mv[0][0] != 0x7fff )
            {
                // The lookahead works at half resolution, so its vectors are doubled.
                mvc[i][0] = (int16_t)( lowres_mv[mb->i_mb_xy][0] * 2 );
                mvc[i][1] = (int16_t)( lowres_mv[mb->i_mb_xy][1] * 2 );
                i++;
            }
        }
    }

    /* Best 16x16 vectors of the left, top, top-left and top-right macroblocks. */
    int16_t (*mvr)[2] = mb->ref_mv16x16[i_list][i_ref];
    const int nb[4] = { mb->i_mb_left_xy[0], mb->i_mb_top_xy, mb->i_mb_topleft_xy, mb->i_mb_topright_xy };
    // These four slots are filled even without stored vectors, with zeros, so the count returned
    // is at least 4.
    for( int k = 0; k < 4; k++, i++ )
    {
        if( mvr )
            copy_mv( mvc[i], mvr[nb[k]] );
        else
            mvc[i][0] = mvc[i][1] = 0;
    }

    /* Temporal candidates from the first list-0 picture's own 16x16 vectors. */
    qenc_frame_t *l0 = h->fref[0][0];
    if( h->i_ref[0] > 0 && l0 && l0->i_ref[0] > 0 && l0->mv16x16 )
    {
        int m = h->sh.b_mbaff;
        int field = mb->b_interlaced ? mb->i_mb_y & 1 : 0;
        int cur = h->fdec->i_poc + h->fdec->i_delta_poc[mb->i_mb_y & 1];
        int ref = h->fref[i_list][i_ref >> m]->i_poc + l0->i_delta_poc[( mb->i_mb_y & 1 ) ^ ( i_ref & 1 )];
        int d = l0->i_poc - l0->ref_poc[0][0];
        (void)field;
        // A zero distance would divide by zero below, so the temporal candidates are dropped.
        if( d )
        {
            // Rounded reciprocal with 8 fractional bits. For d = 4 it is (2 + 256) / 4 = 64; a
            // current distance of 2 gives scale 128, and a stored component of 10 becomes (1280 +
            // 128) >> 8 = 5.
            int inv_ref_dist = ( d / 2 + 256 ) / d;
            int scale = ( cur - ref ) * inv_ref_dist;
            int xy = mb->i_mb_xy;
            // The same position plus the macroblocks to the right and below, whose vectors in the
            // current picture are not yet known. -1 drops a position beyond the last column or
            // row.
            const int pos[3] = { xy, mb->i_mb_x < mb->i_mb_width - 1 ? xy + 1 : -1,
                                 mb->i_mb_y < mb->i_mb_height - 1 ? xy + mb->i_mb_stride : -1 };
            for( int k = 0; k < 3; k++ )
                if( pos[k] >= 0 )
                {
                    mvc[i][0] = (int16_t)( ( l0->mv16x16[pos[k]][0] * scale + 128 ) >> 8 );
                    mvc[i][1] = (int16_t)( ( l0->mv16x16[pos[k]][1] * scale + 128 ) >> 8 );
                    i++;
                }
        }
    }
    *i_mvc = i;
}
