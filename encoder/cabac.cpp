/* The macroblock layer of CABAC slices and its counting forms. */
#include "encoder/cabac.h"
#include "encoder/mbtypes.h"

#include <pthread.h>
#include <stdlib.h>

// Codes one macroblock's syntax elements as CABAC bins, either into the real bitstream or, for
// rate estimates, as a cost in 1/256 bit. Most elements have one template whose bool picks the
// form; at the bottom its bins go through small helpers that call either the encoder or the size
// routines. The residual blocks have separate write and count versions, and the counts of large
// levels and vector differences take shortcuts through two pairs of tables, which must be built
// before counting starts. Both forms adapt the context states of the coder they are given, so a
// count needs a copy that may be changed. The macroblock routine drives the rest, and later
// elements choose contexts from what earlier ones left in the macroblock cache.
uint16_t qenc_cabac_level_prefix_size[15][128];
uint8_t  qenc_cabac_level_prefix_state[15][128];
uint16_t qenc_cabac_five_ones_size[128];
uint8_t  qenc_cabac_five_ones_state[128];

// Maps a coefficient position of an 8x8 block to its context offset, the first row for frame and
// the second for field macroblocks. There are 63 entries for 64 positions because the last
// position never has a significance flag: reaching it already implies a level there.
const uint8_t qenc_cabac_significant_coeff_flag_offset_8x8[2][63] =
{
    {
         0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,
         4,  4,  4,  4,  3,  3,  6,  7,  7,  7,  8,  9, 10,  9,  8,  7,
         7,  6, 11, 12, 13, 11,  6,  7,  8,  9, 14, 10,  9,  8,  6, 11,
        12, 13, 11,  6,  9, 14, 10,  9, 11, 12, 13, 11, 14, 10, 12,
    },
    {
         0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,
         6,  9, 10, 10,  8, 11, 12, 11,  9,  9, 10, 10,  8, 11, 12, 11,
         9,  9, 10, 10,  8, 11, 12, 11,  9,  9, 10, 10,  8, 13, 13,  9,
         9, 10, 10,  8, 13, 13,  9,  9, 10, 10, 14, 14, 14, 14, 14,
    },
};

// Unlike the significance offsets, these serve frame and field blocks alike; only the base they
// are added to differs. The offsets never decrease, so neighbouring high positions share a
// context: positions 32 to 39 all use 3.
const uint8_t qenc_cabac_last_coeff_flag_offset_8x8[63] =
{
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

namespace {

/* ctxIdxOffset + ctxBlockCatOffset by [field][category]. */
const uint16_t significant_coeff_flag_offset[2][6] =
{
    { 105, 120, 134, 149, 152, 402 },
    { 277, 292, 306, 321, 324, 436 },
};
const uint16_t last_coeff_flag_offset[2][6] =
{
    { 166, 181, 195, 210, 213, 417 },
    { 338, 353, 367, 382, 385, 451 },
};
// Levels have no field dimension: frame and field blocks of a category share these contexts.
const uint16_t coeff_abs_level_m1_offset[6] = { 227, 237, 247, 257, 266, 426 };
/* Coefficients of each category minus one. */
const uint8_t count_cat_m1[6] = { 15, 14, 15, 3, 14, 63 };

/* The coeff_abs_level_minus1 context machine: nodes 0-3 no level above 1 so
 * far and 0, 1, 2, 3+ levels of 1; nodes 4-7 1, 2, 3, 4+ levels above 1. */
const uint8_t level_ctx_first[8]      = { 1, 2, 3, 4, 0, 0, 0, 0 };
// Context of the bins after the first, once a level is known to exceed 1. Example with magnitudes
// 1, 1, 3 in coding order: nodes 0, 1, 2 give first-bin contexts 1, 2, 3; the 3 then uses context
// 5 for its remaining bins and moves to node 4, where the next first bin uses context 0.
const uint8_t level_ctx_rest[8]       = { 5, 5, 5, 5, 6, 7, 8, 9 };
const uint8_t level_next_after_one[8] = { 1, 2, 3, 3, 4, 5, 6, 7 };
// A level above 1 moves nodes 0-3 to node 4 whatever the number of ones before it, and no entry of
// either transition table leads back below 4.
const uint8_t level_next_after_more[8]= { 4, 4, 4, 4, 5, 6, 7, 7 };

/* Syntax values of the prediction modes (the DC edge variants are DC). */
const uint8_t pred16x16_syntax[7] = { 0, 1, 2, 3, 2, 2, 2 };
const uint8_t pred_chroma_syntax[7] = { 0, 1, 2, 3, 0, 0, 0 };
inline int pred4x4_syntax( int mode )
{
    // Modes from 9 up are the DC variants for missing edges. The stream knows only DC, which is 2,
    // and the decoder derives the variant from the available neighbours.
    return mode >= 9 ? 2 : mode;
}

/* Bin strings of B mb_type 1..21 (Table 9-37), most significant bin first. */
const struct { uint8_t code, len; } b_mb_type_bins[22] =
{
    { 0, 0 },
    { 0x4, 3 }, { 0x5, 3 },
    { 0x30, 6 }, { 0x31, 6 }, { 0x32, 6 }, { 0x33, 6 }, { 0x34, 6 }, { 0x35, 6 }, { 0x36, 6 }, { 0x37, 6 },
    { 0x3e, 6 },
    { 0x70, 7 }, { 0x71, 7 }, { 0x72, 7 }, { 0x73, 7 }, { 0x74, 7 }, { 0x75, 7 }, { 0x76, 7 }, { 0x77, 7 },
    { 0x78, 7 }, { 0x79, 7 },
};
/* Bin strings of B sub_mb_type 0..12 (Table 9-38). */
const struct { uint8_t code, len; } b_sub_mb_type_bins[13] =
{
    { 0x0, 1 }, { 0x4, 3 }, { 0x5, 3 }, { 0x18, 5 }, { 0x19, 5 }, { 0x1a, 5 }, { 0x1b, 5 },
    { 0x38, 6 }, { 0x39, 6 }, { 0x3a, 6 }, { 0x3b, 6 }, { 0x1e, 5 }, { 0x1f, 5 },
};

/* Blocks of a sub-partition: count, offsets in block order, width, height. */
const struct { uint8_t n, idx[4], w, h; } sub_partition_blocks[4] =
{
    { 4, { 0, 1, 2, 3 }, 1, 1 },   /* 4x4 */
    { 2, { 0, 2, 0, 0 }, 2, 1 },   /* 8x4 */
    { 2, { 0, 1, 0, 0 }, 1, 2 },   /* 4x8 */
    { 1, { 0, 0, 0, 0 }, 2, 2 },   /* 8x8 */
};

// Tells whether an 8x8 block of this sub-partition carries a reference and vectors for the list.
// It relies on the order of the PART_ values: list-0 shapes first, then list-1, then bi-predictive
// ones.
inline int sub_partition_uses_list( int part, int i_list )
{
    // Direct blocks send neither reference nor vector difference. They must be caught first,
    // because their value lies above the list-1 and bi-predictive ones and would pass the
    // comparisons below.
    if( part == PART_DIRECT_8x8 )
        return 0;
    return i_list == 0 ? ( part <= PART_L0_8x8 || part >= PART_BI_4x4 ) : part >= PART_L1_4x4;
}

/* One bin into the real coder or into a counting copy. */
template<bool count> inline void bin( qenc_cabac_t *cb, int ctx, int b )
{
    if constexpr( count )
        qenc_cabac_size_decision( cb, ctx, b );
    else
        qenc_cabac_encode_decision( cb, ctx, b );
}
// A bypass bin costs the same for either value, so the count ignores b. The real coder takes the
// bin as a mask, 0 or -1, hence the negation.
template<bool count> inline void bypass( qenc_cabac_t *cb, int b )
{
    if constexpr( count )
        qenc_cabac_size_bypass( cb );
    else
        qenc_cabac_encode_bypass( cb, -b );
}
template<bool count> inline void terminal( qenc_cabac_t *cb )
{
    if constexpr( count )
        qenc_cabac_size_terminal( cb );
    else
        qenc_cabac_encode_terminal( cb );
}

/* Length of the order-0 Exp-Golomb code of v >= 0. */
inline int ue_size( int v )
{
    // The number of leading zeros equals floor(log2(v+1)), and as many bits plus one follow. v = 0
    // gives 1 bit, v = 3 gives 2*2+1 = 5 bits. The argument of the clz must not be 0, which v >= 0
    // ensures.
    return 2 * ( 31 - __builtin_clz( (unsigned)v + 1 ) ) + 1;
}

// Stores one packed difference, x magnitude in the low byte and y in the high byte, over w by hgt
// 4x4 blocks. Cache rows are 8 entries apart, so the entry above a block is at index - 8 and the
// one to its left at index - 1.
void cache_fill_mvd( uint8_t (*mvd)[2], int w, int hgt, int v )
{
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
        {
            mvd[8*y + x][0] = (uint8_t)( v & 0xff );
            mvd[8*y + x][1] = (uint8_t)( v >> 8 );
        }
}

template<bool count>
void cabac_intra_mb_type( qenc_t *h, qenc_cabac_t *cb, int i_type,
                          int c0, int c1, int c2, int c3, int c4, int c5 )
{
    if( i_type == I_4x4 || i_type == I_8x8 )
    {
        // I_4x4 and I_8x8 share this bin; the transform size flag sent later tells them apart.
        bin<count>( cb, c0, 0 );
        return;
    }
    if( i_type == I_PCM )
    {
        // Only the real coder flushes here, which ends the arithmetic codeword so that raw sample
        // bytes can follow. The count charges nothing for the flush.
        bin<count>( cb, c0, 1 );
        if constexpr( !count )
            qenc_cabac_encode_flush( h, cb );
        return;
    }
    /* I_16x16 */
    int i_pred = pred16x16_syntax[h->mb.i_intra16x16_pred_mode];
    bin<count>( cb, c0, 1 );
    // I_PCM and I_16x16 both begin with a 1 on c0, and the terminate bin separates them: here it
    // is coded as not terminating, while the I_PCM path ends the codeword instead.
    terminal<count>( cb );
    // The type of an I_16x16 macroblock includes its coded block pattern: one bin for any luma AC,
    // then one or two for chroma 0, 1 or 2, then two bins for the prediction mode. That is why no
    // separate pattern is sent for it later.
    bin<count>( cb, c1, h->mb.i_cbp_luma != 0 );
    if( h->mb.i_cbp_chroma == 0 )
        bin<count>( cb, c2, 0 );
    else
    {
        bin<count>( cb, c2, 1 );
        bin<count>( cb, c3, h->mb.i_cbp_chroma >> 1 );
    }
    bin<count>( cb, c4, i_pred >> 1 );
    bin<count>( cb, c5, i_pred & 1 );
}

// Codes mb_type by slice type. Anything that is not an inter type handled in its branch falls
// through to the intra path in P slices, so skipped macroblocks must not come here; their flag is
// written on its own.
template<bool count>
void cabac_mb_type( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    int i_type = mb->i_type;
    int i_slice_type = h->sh.i_type;

    if( i_slice_type == SLICE_TYPE_I )
    {
        // The increment counts available neighbours of a different type, so an unavailable one
        // adds nothing, just like an I_4x4 one.
        int inc = 0;
        if( ( mb->i_neighbour & 1 ) && mb->i_mb_type_left[0] != I_4x4 )
            inc++;
        if( ( mb->i_neighbour & 2 ) && mb->i_mb_type_top != I_4x4 )
            inc++;
        cabac_intra_mb_type<count>( h, cb, i_type, 3 + inc, 6, 7, 8, 9, 10 );
    }
    else if( i_slice_type == SLICE_TYPE_P )
    {
        if( i_type == P_L0 )
        {
            bin<count>( cb, 14, 0 );
            if( mb->i_partition == PART_16x16 )
            {
                bin<count>( cb, 15, 0 );
                bin<count>( cb, 16, 0 );
            }
            else
            {
                bin<count>( cb, 15, 1 );
                // 16x8 ends in a 1 and 8x16 in a 0, both on context 17, while the 16x16 form above
                // ends on context 16.
                bin<count>( cb, 17, mb->i_partition == PART_16x8 );
            }
        }
        else if( i_type == P_8x8 )
        {
            bin<count>( cb, 14, 0 );
            bin<count>( cb, 15, 0 );
            bin<count>( cb, 16, 1 );
        }
        else /* intra */
        {
            bin<count>( cb, 14, 1 );
            cabac_intra_mb_type<count>( h, cb, i_type, 17, 18, 19, 19, 20, 20 );
        }
    }
    else /* B */
    {
        int inc = 0;
        if( ( mb->i_neighbour & 1 ) && mb->i_mb_type_left[0] != B_SKIP && mb->i_mb_type_left[0] != B_DIRECT )
            inc++;
        if( ( mb->i_neighbour & 2 ) && mb->i_mb_type_top != B_SKIP && mb->i_mb_type_top != B_DIRECT )
            inc++;

        if( i_type == B_DIRECT )
        {
            bin<count>( cb, 27 + inc, 0 );
            return;
        }
        bin<count>( cb, 27 + inc, 1 );
        if( i_type == B_8x8 )
        {
            // The prefix for B_8x8 is 1 followed by 11111; the intra prefix below differs from it
            // only in the fifth bin, 111101, and is followed by the intra suffix.
            bin<count>( cb, 30, 1 );
            bin<count>( cb, 31, 1 );
            bin<count>( cb, 32, 1 );
            bin<count>( cb, 32, 1 );
            bin<count>( cb, 32, 1 );
        }
        else if( IS_INTRA( i_type ) )
        {
            bin<count>( cb, 30, 1 );
            bin<count>( cb, 31, 1 );
            bin<count>( cb, 32, 1 );
            bin<count>( cb, 32, 0 );
            bin<count>( cb, 32, 1 );
            cabac_intra_mb_type<count>( h, cb, i_type, 32, 33, 34, 34, 35, 35 );
        }
        else
        {
            int t;
            if( mb->i_partition == PART_16x16 )
                t = i_type == B_L0_L0 ? 1 : i_type == B_L1_L1 ? 2 : 3;
            else
                t = qenc_mb_type_b_16x8[i_type - B_L0_L0] + ( mb->i_partition == PART_8x16 );
            // With t = 3 the code is 0x30 in 6 bits, 110000: the first 1 was coded above, the
            // second goes to context 30, the next 0 to context 31 because it follows a 1, and the
            // last three to context 32. With t = 1, 100, the third bin goes to context 32 because
            // it follows a 0.
            int code = b_mb_type_bins[t].code;
            int len = b_mb_type_bins[t].len;
            /* The first bin (1) is coded; bin 1 at 30, bin 2 at 31 after a
             * 1 and at 32 after a 0, the rest at 32. */
            int b1 = ( code >> ( len - 2 ) ) & 1;
            bin<count>( cb, 30, b1 );
            for( int i = 2; i < len; i++ )
                bin<count>( cb, i == 2 ? ( b1 ? 31 : 32 ) : 32, ( code >> ( len - 1 - i ) ) & 1 );
        }
    }
}

template<bool count>
void cabac_sub_mb_type( qenc_cabac_t *cb, int b_bslice, int i_sub )
{
    // P sub-types are a short tree: 8x8 is 1, 8x4 is 00, 4x8 is 011 and 4x4 is 010. A value
    // outside these four would emit nothing, so the macroblock routine rejects it beforehand.
    if( !b_bslice )
    {
        switch( i_sub )
        {
            case PART_L0_8x8:
                bin<count>( cb, 21, 1 );
                break;
            case PART_L0_8x4:
                bin<count>( cb, 21, 0 );
                bin<count>( cb, 22, 0 );
                break;
            case PART_L0_4x8:
                bin<count>( cb, 21, 0 );
                bin<count>( cb, 22, 1 );
                bin<count>( cb, 23, 1 );
                break;
            case PART_L0_4x4:
                bin<count>( cb, 21, 0 );
                bin<count>( cb, 22, 1 );
                bin<count>( cb, 23, 0 );
                break;
        }
        return;
    }
    int t = qenc_sub_mb_type_b[i_sub];
    int code = b_sub_mb_type_bins[t].code;
    int len = b_sub_mb_type_bins[t].len;
    // The one-bin code of type 0 has no second bin, and without the length test the shift count
    // would be negative. The second bin decides the context of the third: 0x18 in 5 bits, 11000,
    // uses contexts 36, 37, 38, 39, 39, while 100 uses 36, 37, 39.
    int b1 = len > 1 ? ( code >> ( len - 2 ) ) & 1 : 0;
    for( int i = 0; i < len; i++ )
    {
        int ctx = i == 0 ? 36 : i == 1 ? 37 : i == 2 ? ( b1 ? 38 : 39 ) : 39;
        bin<count>( cb, ctx, ( code >> ( len - 1 - i ) ) & 1 );
    }
}

// Codes the reference index as that many ones and a closing zero. Only neighbours with an index
// above 0 that was not derived by direct prediction raise the first context, left by 1 and above
// by 2.
template<bool count>
void cabac_ref_idx( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx )
{
    const int i8 = qenc_block_cache_index[idx];
    const int8_t *ref = h->mb.cache.ref[i_list];
    const uint8_t *direct = h->mb.cache.direct;
    int inc = 0;
    if( ref[i8 - 1] > 0 && !direct[i8 - 1] )
        inc++;
    if( ref[i8 - 8] > 0 && !direct[i8 - 8] )
        inc += 2;
    int r = ref[i8];
    int ctx = 54 + inc;
    for( int i = 0; i < r; i++ )
    {
        bin<count>( cb, ctx, 1 );
        // Index 3 puts its bins 1, 1, 1, 0 on contexts 54+inc, 58, 59 and 59.
        ctx = i == 0 ? 58 : 59;
    }
    bin<count>( cb, ctx, 0 );
}

// Codes one component of a vector difference: up to nine prefix ones, a closing zero when the
// magnitude is below 9, an order-3 Exp-Golomb suffix otherwise, and the sign. The neighbour sum
// picks the first context: 0 to 2, 3 to 32, or above 32.
template<bool count>
void cabac_mvd_component( qenc_cabac_t *cb, int base, int sum, int mvd )
{
    int inc = ( sum > 2 ) + ( sum > 32 );
    int a = abs( mvd );
    if( a == 0 )
    {
        bin<count>( cb, base + inc, 0 );
        return;
    }
    static const uint8_t ctx_of_bin[9] = { 0, 3, 4, 5, 6, 6, 6, 6, 6 };
    // Shortcut for the count. The first four bins are sized singly as they use different contexts;
    // the rest of the prefix stays on base + 6 and is looked up as a run. Smaller magnitudes take
    // the general path below.
    if( count && a >= 4 )
    {
        bin<count>( cb, base + inc, 1 );
        bin<count>( cb, base + 3, 1 );
        bin<count>( cb, base + 4, 1 );
        bin<count>( cb, base + 5, 1 );
        int ctx = base + 6;
        int s = cb->state[ctx];
        if( a < 9 )
        {
            // The table entry a - 3 stands for a - 4 ones and a zero plus the sign bit. For a = 6
            // that is entry 3: two ones and a zero on base + 6, after the four bins sized above.
            cb->i_bits_q8 += qenc_cabac_level_prefix_size[a - 3][s];
            cb->state[ctx] = qenc_cabac_level_prefix_state[a - 3][s];
        }
        else
        {
            // From 9 on, the prefix has five ones on base + 6 and no closing zero. This table also
            // includes the sign bit, so it must not be added again.
            cb->i_bits_q8 += qenc_cabac_five_ones_size[s];
            cb->state[ctx] = qenc_cabac_five_ones_state[s];
            // Length of the order-3 suffix of a - 9, expressed through the order-0 length. For a =
            // 9, ue_size(7) - 3 = 7 - 3 = 4 bits; for a = 17, ue_size(15) - 3 = 6 bits.
            cb->i_bits_q8 += 256 * ( ue_size( a - 2 ) - 3 );
        }
        return;
    }
    bin<count>( cb, base + inc, 1 );
    int i_prefix = QENC_MIN( a, 9 );
    for( int i = 1; i < i_prefix; i++ )
        bin<count>( cb, base + ctx_of_bin[i], 1 );
    if( a < 9 )
        bin<count>( cb, base + ctx_of_bin[a], 0 );
    else if constexpr( !count )
        qenc_cabac_encode_ue_bypass( cb, 3, a - 9 );
    // A zero magnitude returned earlier, since a zero has no sign.
    bypass<count>( cb, mvd < 0 );
}

// Codes the difference between the cached vector and its prediction and returns the packed
// magnitudes, without storing them. A caller coding several blocks has to store each result before
// the next call, because the next block's contexts read its neighbours' magnitudes.
template<bool count>
int cabac_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int i_width )
{
    ALIGNED_4( int16_t mvp[2] );
    qenc_predict_mv_partition( h, i_list, idx, i_width, mvp );
    const int s8 = qenc_block_cache_index[idx];
    int mdx = h->mb.cache.mv[i_list][s8][0] - mvp[0];
    int mdy = h->mb.cache.mv[i_list][s8][1] - mvp[1];
    const uint8_t (*mvd)[2] = h->mb.cache.mvd[i_list];
    /* Neighbour sums added with unsigned saturation, then clipped to 33. */
    int sumx = QENC_MIN( QENC_MIN( mvd[s8 - 1][0] + mvd[s8 - 8][0], 255 ), 33 );
    // Clipping at 33 does not change the choice of context, as the sum is compared only with 2 and
    // 32.
    int sumy = QENC_MIN( QENC_MIN( mvd[s8 - 1][1] + mvd[s8 - 8][1], 255 ), 33 );
    cabac_mvd_component<count>( cb, 40, sumx, mdx );
    cabac_mvd_component<count>( cb, 47, sumy, mdy );
    // Clamping to 66 lets each magnitude fit a byte and keeps the contexts exact: one clamped
    // neighbour alone already puts the sum above 32.
    return QENC_MIN( abs( mdx ), 66 ) | QENC_MIN( abs( mdy ), 66 ) << 8;
}

/* An mvd written (or counted) and remembered for the blocks of its partition. */
template<bool count>
void cabac_mvd_store( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int w, int hgt )
{
    int v = cabac_mvd<count>( h, cb, i_list, idx, w );
    cache_fill_mvd( &h->mb.cache.mvd[i_list][qenc_block_cache_index[idx]], w, hgt, v );
}

// Codes one nonzero level: the magnitude minus 1 as a prefix of up to 14 ones, an order-0
// Exp-Golomb suffix from magnitude 15, and the sign. node carries the count of earlier levels
// through the block; the caller starts it at 0 and goes from the highest frequency down.
template<bool count>
void cabac_level( qenc_cabac_t *cb, int ctx_level, int &node, int coeff )
{
    int a = abs( coeff );
    int ctx = ctx_level + level_ctx_first[node];
    if( a == 1 )
    {
        bin<count>( cb, ctx, 0 );
        node = level_next_after_one[node];
        bypass<count>( cb, coeff < 0 );
        return;
    }
    bin<count>( cb, ctx, 1 );
    ctx = ctx_level + level_ctx_rest[node];
    node = level_next_after_more[node];
    if constexpr( count )
    {
        // Entry i covers i - 1 ones and a zero, plus the sign. Magnitude 2 gives entry 1, a lone
        // zero; 14 gives entry 13. Entry 14 stands for every magnitude from 15 up: thirteen ones
        // without a zero, after which only the suffix length is added.
        int i = QENC_MIN( a - 1, 14 );
        int s = cb->state[ctx];
        cb->i_bits_q8 += qenc_cabac_level_prefix_size[i][s];
        cb->state[ctx] = qenc_cabac_level_prefix_state[i][s];
        if( a >= 15 )
            cb->i_bits_q8 += 256 * ue_size( a - 15 );
    }
    else
    {
        // The first one of the prefix was coded above, so magnitude 15 needs 13 more here, and its
        // suffix codes 0.
        int i_prefix = QENC_MIN( a, 15 ) - 2;
        for( int i = 0; i < i_prefix; i++ )
            qenc_cabac_encode_decision( cb, ctx, 1 );
        if( a < 15 )
            qenc_cabac_encode_decision( cb, ctx, 0 );
        else
            qenc_cabac_encode_ue_bypass( cb, 0, a - 15 );
        qenc_cabac_encode_bypass( cb, -( coeff < 0 ) );
    }
}

// Writes a block in two passes: the map of nonzero positions in scan order, then the levels from
// the last back to the first. The block must hold at least one nonzero coefficient, since an empty
// one has no representation here and is signalled by a flag or pattern bit before.
void cabac_residual_write( qenc_cabac_t *cb, int b_field, int i_cat, qenc_coeff_last_t coeff_last, const dctcoef *l )
{
    const int ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int ctx_last = last_coeff_flag_offset[b_field][i_cat];
    const int ctx_level = coeff_abs_level_m1_offset[i_cat];
    const int i_count_m1 = count_cat_m1[i_cat];
    const int i_last = coeff_last( l );

    // The final position is left out: if no last flag was set before it, its level must be
    // nonzero. Chroma DC values 2, 0, 0, 1 send significance 1 with last 0, then two zeros, and
    // nothing for the fourth; the levels follow as 1, then 2.
    for( int i = 0; i < i_count_m1; i++ )
    {
        int sig = i_cat == 5 ? ctx_sig + qenc_cabac_significant_coeff_flag_offset_8x8[b_field][i] : ctx_sig + i;
        int last = i_cat == 5 ? ctx_last + qenc_cabac_last_coeff_flag_offset_8x8[i] : ctx_last + i;
        if( l[i] )
        {
            qenc_cabac_encode_decision( cb, sig, 1 );
            qenc_cabac_encode_decision( cb, last, i == i_last );
            if( i == i_last )
                break;
        }
        else
            qenc_cabac_encode_decision( cb, sig, 0 );
    }

    int node = 0;
    for( int i = i_last; i >= 0; i-- )
        if( l[i] )
            cabac_level<false>( cb, ctx_level, node, l[i] );
}

/* The counting form visits the positions from the last level back to the
 * first, charging each its flags and level. */
void cabac_residual_count( qenc_cabac_t *cb, int b_field, int i_cat, qenc_coeff_last_t coeff_last, const dctcoef *l )
{
    // One backward pass suffices because flags and levels use separate contexts. Outside the 8x8
    // category each position has its own flag contexts, so the order does not alter the cost. In
    // 8x8 blocks positions share contexts, which then adapt in another order than when writing, so
    // the count is an approximation.
    const int ctx_sig = significant_coeff_flag_offset[b_field][i_cat];
    const int ctx_last = last_coeff_flag_offset[b_field][i_cat];
    const int ctx_level = coeff_abs_level_m1_offset[i_cat];
    const int i_count_m1 = count_cat_m1[i_cat];
    const int i_last = coeff_last( l );
    auto sig_ctx = [&]( int i ) {
        return i_cat == 5 ? ctx_sig + qenc_cabac_significant_coeff_flag_offset_8x8[b_field][i] : ctx_sig + i;
    };
    auto last_ctx = [&]( int i ) {
        return i_cat == 5 ? ctx_last + qenc_cabac_last_coeff_flag_offset_8x8[i] : ctx_last + i;
    };

    int node = 0;
    // A last level in the final position has no flags, as in the writer, so only its level is
    // charged.
    if( i_last != i_count_m1 )
    {
        qenc_cabac_size_decision( cb, sig_ctx( i_last ), 1 );
        qenc_cabac_size_decision( cb, last_ctx( i_last ), 1 );
    }
    cabac_level<true>( cb, ctx_level, node, l[i_last] );
    for( int i = i_last - 1; i >= 0; i-- )
    {
        if( l[i] )
        {
            qenc_cabac_size_decision( cb, sig_ctx( i ), 1 );
            qenc_cabac_size_decision( cb, last_ctx( i ), 0 );
            cabac_level<true>( cb, ctx_level, node, l[i] );
        }
        else
            qenc_cabac_size_decision( cb, sig_ctx( i ), 0 );
    }
}

// Truncated unary code of modes 0 to 3: 0, 10, 110 and 111. The third bin needs no closing zero as
// 3 is the largest mode.
template<bool count>
void cabac_chroma_pred_mode( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    int i_mode = pred_chroma_syntax[mb->i_chroma_pred_mode];
    int inc = 0;
    if( ( mb->i_neighbour & 1 ) && mb->chroma_pred_mode[mb->i_mb_left_xy[0]] != 0 )
        inc++;
    if( ( mb->i_neighbour & 2 ) && mb->chroma_pred_mode[mb->i_mb_top_xy] != 0 )
        inc++;
    bin<count>( cb, 64 + inc, i_mode > 0 );
    if( i_mode > 0 )
    {
        bin<count>( cb, 67, i_mode > 1 );
        if( i_mode > 1 )
            bin<count>( cb, 67, i_mode > 2 );
    }
}

template<bool count>
void cabac_cbp_luma( qenc_t *h, qenc_cabac_t *cb )
{
    int cbp = h->mb.i_cbp_luma;
    int left = h->mb.cache.i_cbp_left;
    int top = h->mb.cache.i_cbp_top;
    /* Bits of the left and upper 8x8 blocks: outside the macroblock those of
     * the neighbours, inside the bins already coded.  -1 (unavailable)
     * counts as coded. */
    int a0 = !( ( left >> 1 ) & 1 ), b0 = !( ( top >> 2 ) & 1 );
    // A neighbour that is not coded raises the context, 1 for the left and 2 for the upper block.
    // With both neighbours unavailable and a pattern of 1, the four bins 1, 0, 0, 0 use contexts
    // 73, 73, 73 and 76.
    bin<count>( cb, 73 + a0 + 2*b0, cbp & 1 );
    int a1 = !( cbp & 1 ), b1 = !( ( top >> 3 ) & 1 );
    bin<count>( cb, 73 + a1 + 2*b1, ( cbp >> 1 ) & 1 );
    int a2 = !( ( left >> 3 ) & 1 ), b2 = !( cbp & 1 );
    bin<count>( cb, 73 + a2 + 2*b2, ( cbp >> 2 ) & 1 );
    int a3 = !( ( cbp >> 2 ) & 1 ), b3 = !( ( cbp >> 1 ) & 1 );
    bin<count>( cb, 73 + a3 + 2*b3, ( cbp >> 3 ) & 1 );
}

template<bool count>
void cabac_cbp_chroma( qenc_t *h, qenc_cabac_t *cb )
{
    int cbp = h->mb.i_cbp_chroma;
    int left = h->mb.cache.i_cbp_left;
    int top = h->mb.cache.i_cbp_top;
    // An unavailable neighbour counts as without chroma here, the opposite of luma. The explicit
    // test is needed because the bits of -1 would read as 3.
    int cl = left == -1 ? 0 : ( left >> 4 ) & 3;
    int ct = top == -1 ? 0 : ( top >> 4 ) & 3;
    int a = cl != 0, b = ct != 0;
    bin<count>( cb, 77 + a + 2*b, cbp != 0 );
    if( cbp )
    {
        a = cl == 2;
        b = ct == 2;
        // The second bin separates DC only (1) from DC and AC (2), and its context asks whether
        // the neighbours have AC as well.
        bin<count>( cb, 81 + a + 2*b, cbp == 2 );
    }
}

template<bool count>
void cabac_qp_delta( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    /* An I_16x16 macroblock without any coefficient keeps the previous QP
     * (the count leaves the macroblock's QP alone). */
    int i_qp = mb->i_qp;
    if( mb->i_type == I_16x16 && !mb->cbp[mb->i_mb_xy] )
    {
        i_qp = mb->i_last_qp;
        if( !count )
            mb->i_qp = i_qp;
    }
    // The difference is taken modulo 52 into -26 to 25. From QP 10 to 40 it is 30, which becomes
    // -22 and costs fewer bins; the decoder wraps back to the same QP.
    int i_dqp = i_qp - mb->i_last_qp;
    if( i_dqp < -26 )
        i_dqp += 52;
    else if( i_dqp > 25 )
        i_dqp -= 52;

    // The test for a previous macroblock must come first, as it guards the array index at the end.
    int inc = mb->i_mb_prev_xy >= 0 && mb->i_last_dqp && mb->cbp[mb->i_mb_prev_xy];
    int ctx = 60 + inc;
    // Interleaves the signs for the unary code: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4. The value
    // -22 thus gives 44 ones and a zero.
    int k = i_dqp > 0 ? 2 * i_dqp - 1 : -2 * i_dqp;
    for( int i = 0; i < k; i++ )
    {
        bin<count>( cb, ctx, 1 );
        ctx = i == 0 ? 62 : 63;
    }
    bin<count>( cb, ctx, 0 );
}

/* coded_block_flag context increment from the neighbour counts of a 4x4
 * block: 0x80 (unavailable) counts as coded for intra, not for inter. */
inline int cbf_inc_nnz( const uint8_t *nnz, int i, int b_intra )
{
    // The mask drops bit 7 for inter blocks, so an unavailable 0x80 becomes 0 while real counts
    // keep their low bits.
    int mask = b_intra ? 0xff : 0x7f;
    return ( ( nnz[i - 1] & mask ) != 0 ) + 2 * ( ( nnz[i - 8] & mask ) != 0 );
}

template<bool count>
void residual_block( qenc_t *h, qenc_cabac_t *cb, int i_cat, dctcoef *l )
{
    if constexpr( count )
        cabac_residual_count( cb, h->mb.b_interlaced, i_cat, h->quantf.coeff_last[i_cat], l );
    else
        cabac_residual_write( cb, h->mb.b_interlaced, i_cat, h->quantf.coeff_last[i_cat], l );
}

// Codes the coefficients of the macroblock, each block preceded by a coded flag except in the 8x8
// transform case. The flag's context depends on the neighbours' counts, and the blocks go in index
// order, luma before chroma.
template<bool count>
void cabac_residual( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    const uint8_t *nnz = mb->cache.non_zero_count;
    const int b_intra = IS_INTRA( mb->i_type );
    const int left = mb->cache.i_cbp_left;
    const int top = mb->cache.i_cbp_top;

    if( mb->i_type == I_16x16 )
    {
        // Bit 8 of a neighbour's pattern marks coded luma DC. An unavailable pattern of -1 reads
        // as 1, which is what an intra macroblock needs.
        int inc = ( ( left >> 8 ) & 1 ) + 2 * ( ( top >> 8 ) & 1 );
        int b_coded = nnz[qenc_block_cache_index[24]] != 0;
        bin<count>( cb, 85 + inc, b_coded );
        if( b_coded )
            residual_block<count>( h, cb, QENC_CAT_LUMA_DC, h->dct.luma16x16_dc );
        if( mb->i_cbp_luma )
#pragma GCC unroll 16
            for( int i = 0; i < 16; i++ )
            {
                int c = qenc_block_cache_index[i];
                b_coded = nnz[c] != 0;
                bin<count>( cb, 89 + cbf_inc_nnz( nnz, c, 1 ), b_coded );
                // The + 1 steps over the DC coefficient, which was sent in the separate DC block;
                // the category accordingly has 15 coefficients.
                if( b_coded )
                    residual_block<count>( h, cb, QENC_CAT_LUMA_AC, h->dct.luma4x4[i] + 1 );
            }
    }
    else if( mb->b_transform_8x8 )
    {
#pragma GCC unroll 4
        // No coded flag is sent with the 8x8 transform: the pattern bit alone announces the block,
        // so a set bit requires a nonzero coefficient in it.
        for( int i8 = 0; i8 < 4; i8++ )
            if( mb->i_cbp_luma & ( 1 << i8 ) )
                residual_block<count>( h, cb, QENC_CAT_LUMA_8x8, h->dct.luma8x8[i8] );
    }
    else
    {
#pragma GCC unroll 4
        for( int i8 = 0; i8 < 4; i8++ )
            if( mb->i_cbp_luma & ( 1 << i8 ) )
                for( int i = 4 * i8; i < 4 * i8 + 4; i++ )
                {
                    int c = qenc_block_cache_index[i];
                    int b_coded = nnz[c] != 0;
                    bin<count>( cb, 93 + cbf_inc_nnz( nnz, c, b_intra ), b_coded );
                    if( b_coded )
                        residual_block<count>( h, cb, QENC_CAT_LUMA_4x4, h->dct.luma4x4[i] );
                }
    }

    if( mb->i_cbp_chroma )
    {
#pragma GCC unroll 2
        for( int p = 0; p < 2; p++ )
        {
            int bit = 9 + p;
            // Bits 9 and 10 mark the coded DC of the two chroma planes. Unavailable neighbours
            // count as coded only for intra, so -1 needs its own test: its bits would read as
            // coded for inter too.
            int a = left == -1 ? b_intra : ( left >> bit ) & 1;
            int b = top == -1 ? b_intra : ( top >> bit ) & 1;
            int b_coded = nnz[qenc_block_cache_index[25 + p]] != 0;
            bin<count>( cb, 97 + a + 2*b, b_coded );
            if( b_coded )
                residual_block<count>( h, cb, QENC_CAT_CHROMA_DC, h->dct.chroma_dc[p] );
        }
        if( mb->i_cbp_chroma == 2 )
            for( int i = 16; i < 24; i++ )
            {
                int c = qenc_block_cache_index[i];
                int b_coded = nnz[c] != 0;
                bin<count>( cb, 101 + cbf_inc_nnz( nnz, c, b_intra ), b_coded );
                if( b_coded )
                    residual_block<count>( h, cb, QENC_CAT_CHROMA_AC, h->dct.luma4x4[i] + 1 );
            }
    }
}

void cabac_field_decoding_flag( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    /* The pairs to the left and above count only inside the slice. */
    int left_pair = ( mb->i_mb_y & ~1 ) * mb->i_mb_stride + mb->i_mb_x - 1;
    /* A pair before the slice's first macroblock cannot be in it: its marks
     * are not read, since another band's thread may be writing them. */
    int a = mb->i_mb_x > 0 && left_pair >= h->sh.i_first_mb
         && mb->slice_table[left_pair] == h->sh.i_first_mb && mb->field[left_pair];
    // The row test comes first, so the upper pair's index is not used in the first pair row.
    int b = 0;
    int top_pair = mb->i_mb_top_mbpair_xy;
    if( ( mb->i_mb_y >> 1 ) > 0 && top_pair >= h->sh.i_first_mb && mb->slice_table[top_pair] == h->sh.i_first_mb )
        b = mb->field[top_pair] != 0;
    qenc_cabac_encode_decision( cb, 70 + a + b, mb->b_interlaced );
    // Leaves the choice just coded as the state of the latest pair.
    mb->b_prev_pair_field = mb->b_interlaced;
}

template<bool count>
void cabac_intra_pred_modes( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    // I_8x8 sends one mode for each 8x8 block, taken from its first 4x4 entry, and so visits
    // indices 0, 4, 8 and 12.
    int step = mb->i_type == I_8x8 ? 4 : 1;
    for( int i = 0; i < 16; i += step )
    {
        int c = qenc_block_cache_index[i];
        int left = mb->cache.intra4x4_pred_mode[c - 1];
        int top = mb->cache.intra4x4_pred_mode[c - 8];
        // The predicted mode is the smaller of the two neighbours', or DC (2) if either is
        // unavailable. DC variants are mapped first, as their internal numbers would distort the
        // minimum.
        int pred = left < 0 || top < 0 ? 2 : QENC_MIN( pred4x4_syntax( left ), pred4x4_syntax( top ) );
        int mode = pred4x4_syntax( mb->cache.intra4x4_pred_mode[c] );
        if( mode == pred )
            bin<count>( cb, 68, 1 );
        else
        {
            // The predicted mode is excluded here, so the modes above it move down by one and
            // eight values fit 3 bits. With prediction 2, mode 5 becomes 4 and is sent lowest bit
            // first as 0, 0, 1; mode 1 stays 1.
            int rem = mode < pred ? mode : mode - 1;
            bin<count>( cb, 68, 0 );
            bin<count>( cb, 69, rem & 1 );
            bin<count>( cb, 69, ( rem >> 1 ) & 1 );
            bin<count>( cb, 69, ( rem >> 2 ) & 1 );
        }
    }
}

// Simulates runs of equal-context bins from each of the 128 states, storing total cost and final
// state, so that a count replaces a loop by a single lookup.
void cabac_build_size_tables( void )
{
    for( int s = 0; s < 128; s++ )
    {
#pragma GCC unroll 15
        for( int i = 0; i < 15; i++ )
        {
            int cost = 0;
            int state = s;
            // Entry i has i - 1 ones. The cost table is indexed by the state with its lowest bit
            // flipped when the bin is 1, so state ^ 1 prices a one and state alone a zero.
            for( int j = 0; j < i - 1; j++ )
            {
                cost += qenc_cabac_bit_cost[state ^ 1];
                state = qenc_cabac_next_state[state][1];
            }
            // Entry 14 gets no closing zero because its prefix has reached full length, and entry
            // 0 stays an empty run.
            if( i >= 1 && i <= 13 )
            {
                cost += qenc_cabac_bit_cost[state];
                state = qenc_cabac_next_state[state][0];
            }
            // The 256 is one whole bit for the sign, which the users of the table must not charge
            // again.
            qenc_cabac_level_prefix_size[i][s] = (uint16_t)( cost + 256 );
            qenc_cabac_level_prefix_state[i][s] = (uint8_t)state;
        }
        int cost = 0;
        int state = s;
#pragma GCC unroll 5
        for( int j = 0; j < 5; j++ )
        {
            cost += qenc_cabac_bit_cost[state ^ 1];
            state = qenc_cabac_next_state[state][1];
        }
        qenc_cabac_five_ones_size[s] = (uint16_t)( cost + 256 );
        qenc_cabac_five_ones_state[s] = (uint8_t)state;
    }
}

// Several encoders may start at once in one process; the once control lets one thread build the
// shared tables while the others wait for it.
pthread_once_t size_tables_once = PTHREAD_ONCE_INIT;

} // namespace

void qenc_init_cabac_size_tables( void )
{
    pthread_once( &size_tables_once, cabac_build_size_tables );
}

void qenc_cabac_write_skip_flag( qenc_t *h, int b_skip )
{
    // P slices start at context 11 and other slices at 24; the cached neighbour value selects
    // among the contexts from there. The bin goes to the handle's own coder, as there is no
    // counting form.
    int ctx = ( h->sh.i_type == SLICE_TYPE_P ? 11 : 24 ) + h->mb.cache.i_neighbour_skip;
    qenc_cabac_encode_decision( &h->cabac, ctx, b_skip );
}

void qenc_cabac_write_intra_mb_type( qenc_t *h, qenc_cabac_t *cb, int i_type,
                                     int c0, int c1, int c2, int c3, int c4, int c5 )
{
    cabac_intra_mb_type<false>( h, cb, i_type, c0, c1, c2, c3, c4, c5 );
}

void qenc_cabac_write_mb_type( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_mb_type<false>( h, cb );
}

void qenc_cabac_write_sub_mb_type( qenc_cabac_t *cb, int b_bslice, int i_sub_partition )
{
    cabac_sub_mb_type<false>( cb, b_bslice, i_sub_partition );
}

void qenc_cabac_write_ref_idx( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx )
{
    cabac_ref_idx<false>( h, cb, i_list, idx );
}

int qenc_cabac_write_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int i_width )
{
    return cabac_mvd<false>( h, cb, i_list, idx, i_width );
}

void qenc_cabac_write_residual_block( qenc_t *h, qenc_cabac_t *cb, int i_cat, dctcoef *l )
{
    cabac_residual_write( cb, h->mb.b_interlaced, i_cat, h->quantf.coeff_last[i_cat], l );
}

void qenc_cabac_rd_chroma_pred_mode( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_chroma_pred_mode<true>( h, cb );
}

void qenc_cabac_rd_cbp_luma( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_cbp_luma<true>( h, cb );
}

void qenc_cabac_rd_cbp_chroma( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_cbp_chroma<true>( h, cb );
}

void qenc_cabac_rd_sub_mb_type( qenc_cabac_t *cb, int b_bslice, int i_sub_partition )
{
    cabac_sub_mb_type<true>( cb, b_bslice, i_sub_partition );
}

void qenc_cabac_rd_ref_idx( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx )
{
    cabac_ref_idx<true>( h, cb, i_list, idx );
}

int qenc_cabac_rd_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int i_width )
{
    return cabac_mvd<true>( h, cb, i_list, idx, i_width );
}

void qenc_cabac_rd_residual_block( qenc_t *h, qenc_cabac_t *cb, int i_cat, dctcoef *l )
{
    cabac_residual_count( cb, h->mb.b_interlaced, i_cat, h->quantf.coeff_last[i_cat], l );
}

// Takes the field flag and the last-coefficient function directly, so a caller can price an 8x8
// block without an encoder context.
void qenc_cabac_rd_residual_8x8( int b_field, qenc_coeff_last_t coeff_last, qenc_cabac_t *cb, dctcoef *l )
{
    cabac_residual_count( cb, b_field, QENC_CAT_LUMA_8x8, coeff_last, l );
}

/* The macroblock layer, written or counted.  The count leaves out the field
 * decoding flag and the statistics, and prices I_PCM samples at 8 bits. */
template<bool count>
void cabac_macroblock( qenc_t *h, qenc_cabac_t *cb )
{
    qenc_mb_t *mb = &h->mb;
    const int i_type = mb->i_type;
    // The count has no stream position, so the positions and the bit statistics built from them
    // belong to the writing form only.
    const int i_mb_pos_start = count ? 0 : qenc_cabac_pos( cb );
    int i_mb_pos_tex;

    // In an MBAFF slice the flag is sent once per pair: with the upper macroblock, or with the
    // lower one when the upper was skipped and could not carry it.
    if( !count && h->sh.b_mbaff
        && ( !( mb->i_mb_y & 1 ) || IS_SKIP( mb->type[mb->i_mb_xy - mb->i_mb_stride] ) ) )
        cabac_field_decoding_flag( h, cb );

    cabac_mb_type<count>( h, cb );

    if( count && i_type == I_PCM )
    {
        // 256 luma and 128 chroma samples of 8 bits, in units of 1/256 bit. Returning here also
        // skips the sample copy, which a counting coder has no buffer for.
        cb->i_bits_q8 += 384 * 8 * 256;
        return;
    }
    if( i_type == I_PCM )
    {
        i_mb_pos_tex = qenc_cabac_pos( cb );
        h->stat.frame.i_mv_bits += i_mb_pos_tex - i_mb_pos_start;
        /* The flush left the output byte-aligned. */
#pragma GCC unroll 16
        for( int y = 0; y < 16; y++ )
        {
            memcpy( cb->p_cur, mb->p_fenc[0] + y * QENC_FENC_STRIDE, 16 );
            cb->p_cur += 16;
        }
        for( int p = 1; p < 3; p++ )
#pragma GCC unroll 8
            for( int y = 0; y < 8; y++ )
            {
                memcpy( cb->p_cur, mb->p_fenc[p] + y * QENC_FENC_STRIDE, 8 );
                cb->p_cur += 8;
            }
        // The raw bytes interrupted the arithmetic codeword, so the coder has to start a new one
        // behind them before the next macroblock.
        qenc_cabac_encode_init_core( cb );
        h->stat.frame.i_tex_bits += qenc_cabac_pos( cb ) - i_mb_pos_tex;
        return;
    }

    if( IS_INTRA( i_type ) )
    {
        if( i_type != I_16x16 )
        {
            // The transform size must precede the prediction modes: it tells the decoder whether 4
            // or 16 of them follow.
            if( h->pps->b_transform_8x8_mode )
                bin<count>( cb, 399 + mb->cache.i_neighbour_transform_size, mb->b_transform_8x8 );
            cabac_intra_pred_modes<count>( h, cb );
        }
        cabac_chroma_pred_mode<count>( h, cb );
    }
    else if( i_type == P_L0 )
    {
        if( mb->i_partition == PART_16x16 )
        {
            // With a single reference the index can only be 0 and is not sent.
            if( mb->i_fref[0] > 1 )
                cabac_ref_idx<count>( h, cb, 0, 0 );
            cabac_mvd_store<count>( h, cb, 0, 0, 4, 4 );
        }
        else if( mb->i_partition == PART_16x8 )
        {
            if( mb->i_fref[0] > 1 )
            {
                // Both indices come before the first vector, as the syntax groups elements by
                // kind. Block 8 starts the lower half, and block 4 the right half in the 8x16 case
                // below.
                cabac_ref_idx<count>( h, cb, 0, 0 );
                cabac_ref_idx<count>( h, cb, 0, 8 );
            }
            cabac_mvd_store<count>( h, cb, 0, 0, 4, 2 );
            cabac_mvd_store<count>( h, cb, 0, 8, 4, 2 );
        }
        else /* 8x16 */
        {
            if( mb->i_fref[0] > 1 )
            {
                cabac_ref_idx<count>( h, cb, 0, 0 );
                cabac_ref_idx<count>( h, cb, 0, 4 );
            }
            cabac_mvd_store<count>( h, cb, 0, 0, 2, 4 );
            cabac_mvd_store<count>( h, cb, 0, 4, 2, 4 );
        }
    }
    else if( i_type == P_8x8 || i_type == B_8x8 )
    {
        const int b_bslice = i_type == B_8x8;
#pragma GCC unroll 4
        for( int i = 0; i < 4; i++ )
        {
            int sub = mb->i_sub_partition[i];
            // Stops on values the sub-type tables have no entry for; P allows only the list-0
            // shapes, B everything up to direct.
            if( b_bslice ? sub > PART_DIRECT_8x8 : sub > PART_L0_8x8 )
            {
                qenc_log( h, QENC_LOG_ERROR, "invalid sub-partition %d of an 8x8 macroblock\n", sub );
                abort();
            }
            cabac_sub_mb_type<count>( cb, b_bslice, sub );
        }
        // The loop ends at list 0 for P and list 1 for B. Sub-types, then references, then vectors
        // each go over all four blocks before the next kind begins.
        for( int l = 0; l <= b_bslice; l++ )
            if( mb->i_fref[l] > 1 )
#pragma GCC unroll 4
                for( int i = 0; i < 4; i++ )
                    if( sub_partition_uses_list( mb->i_sub_partition[i], l ) )
                        cabac_ref_idx<count>( h, cb, l, 4 * i );
        for( int l = 0; l <= b_bslice; l++ )
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
            {
                int sub = mb->i_sub_partition[i];
                if( !sub_partition_uses_list( sub, l ) )
                    continue;
                // The lowest two bits of a sub-partition give its shape whatever its list. An 8x4
                // split of block 1 codes blocks 4 and 6, each 2 wide and 1 high in 4x4 units.
                const auto &sp = sub_partition_blocks[sub & 3];
                for( int j = 0; j < sp.n; j++ )
                    cabac_mvd_store<count>( h, cb, l, 4 * i + sp.idx[j], sp.w, sp.h );
            }
    }
    else if( i_type >= B_L0_L0 && i_type <= B_BI_BI )
    {
        const int i_part = mb->i_partition;
        const int n = i_part == PART_16x16 ? 1 : 2;
        // Index of the second partition's first 4x4 block, used only when there are two: the lower
        // half for 16x8, the right half for 8x16.
        const int idx2 = i_part == PART_16x8 ? 8 : 4;
        const int w = i_part == PART_8x16 ? 2 : 4;
        const int hgt = i_part == PART_16x8 ? 2 : 4;
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            if( mb->i_fref[l] > 1 )
                for( int p = 0; p < n; p++ )
                    if( qenc_mb_type_list_use[i_type][l][p] )
                        cabac_ref_idx<count>( h, cb, l, p ? idx2 : 0 );
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            for( int p = 0; p < n; p++ )
                if( qenc_mb_type_list_use[i_type][l][p] )
                    cabac_mvd_store<count>( h, cb, l, p ? idx2 : 0, w, hgt );
    }

    if( !count )
    {
        // Everything up to here counts as motion and header bits; the coded block pattern, QP and
        // coefficients count as texture.
        i_mb_pos_tex = qenc_cabac_pos( cb );
        h->stat.frame.i_mv_bits += i_mb_pos_tex - i_mb_pos_start;
    }
    else
        i_mb_pos_tex = 0;

    if( i_type != I_16x16 )
    {
        cabac_cbp_luma<count>( h, cb );
        cabac_cbp_chroma<count>( h, cb );
    }

    // Inter macroblocks send the transform size only now, after the pattern, because it is needed
    // only when there is luma residual.
    if( h->pps->b_transform_8x8_mode && mb->i_cbp_luma && !IS_INTRA( i_type ) )
    {
        /* Not with sub-partitions below 8x8 (direct ones are 8x8 with
         * direct_8x8_inference, which this encoder always sets). */
        int b_8x8_allowed = 1;
        if( i_type == P_8x8 || i_type == B_8x8 )
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
            {
                int sub = mb->i_sub_partition[i];
                // Shape 3 is the undivided 8x8. One smaller split is enough to drop the flag,
                // since an 8x8 transform would cross its vector borders.
                if( ( sub & 3 ) != 3 && sub != PART_DIRECT_8x8 )
                    b_8x8_allowed = 0;
            }
        if( b_8x8_allowed )
            bin<count>( cb, 399 + mb->cache.i_neighbour_transform_size, mb->b_transform_8x8 );
    }

    // An I_16x16 macroblock always sends its QP difference and DC flag, even when its pattern is
    // empty; others without residual end here.
    if( mb->i_cbp_luma || mb->i_cbp_chroma || i_type == I_16x16 )
    {
        cabac_qp_delta<count>( h, cb );
        cabac_residual<count>( h, cb );
    }

    if( !count )
        h->stat.frame.i_tex_bits += qenc_cabac_pos( cb ) - i_mb_pos_tex;
}

void qenc_cabac_write_macroblock( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_macroblock<false>( h, cb );
}

void qenc_cabac_rd_macroblock( qenc_t *h, qenc_cabac_t *cb )
{
    cabac_macroblock<true>( h, cb );
}
