/* Rate-distortion costs: a candidate is encoded and reconstructed, its
 * distortion (SSD plus the psy-RD term) measured against the source, and its
 * bits counted by the slice's entropy coder without writing anything. */
#include "encoder/rdo.h"

#include <limits.h>

#include "common/deblock.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"

namespace {

// Column and row, in 4x4 units, of a luma block numbered in coding order (four blocks per 8x8,
// then the next 8x8). Block 6 gives 2 and 1, so its first pixel is at x 8, y 4.
const uint8_t block_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t block_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

/* Where a luma block's source energy lives, by block size: cache entry =
 * base + (x >> sx) + (y >> sy). */
struct energy_slot_t { uint8_t base, sx, sy; };
// Indexed by the i_pixel value, so the rows must follow that numbering. The shifts give each
// position its own entry: in the fourth row x 8, y 8 gives 5 + 1 + 2 = 8, in the last x 12, y 12
// gives 16 + 3 + 12 = 31.
const energy_slot_t energy_slot[7] =
{
    { 0, 4, 4 }, { 1, 4, 3 }, { 3, 3, 3 }, { 5, 3, 2 },    /* AC-energy cache */
    { 0, 3, 1 }, { 8, 2, 1 }, { 16, 2, 0 },                 /* SATD-energy cache */
};

// One row is enough for every block height, because it is read with a stride of 0.
ALIGNED_16( const pixel zero_block[16] ) = {};

// Against zeros the SAD is simply the sum of the pixels. Taking half of it off the SATD discounts
// the block's mean level, so the result reflects texture more than brightness.
inline int satd_energy( qenc_t *h, int i_pixel, const pixel *p, int stride )
{
    return h->pixf.satd[i_pixel]( p, stride, zero_block, 0 ) - ( h->pixf.sad[i_pixel]( p, stride, zero_block, 0 ) >> 1 );
}

/* The psy-RD penalty of the reconstructed luma block against the source. */
int psy_term( qenc_t *h, int i_pixel, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    const pixel *fenc = mb->p_fenc[0] + x + y*QENC_FENC_STRIDE;
    const pixel *fdec = mb->p_fdec[0] + x + y*QENC_FDEC_STRIDE;
    const energy_slot_t &slot = energy_slot[i_pixel];
    int entry = slot.base + ( x >> slot.sx ) + ( y >> slot.sy );
    int64_t delta;
    if( i_pixel <= QENC_PIXEL_8x8 )
    {
        // The result packs two 32-bit sums in one word. They are split and compared separately
        // below, so that a gain in one cannot hide a loss in the other.
        uint64_t r = h->pixf.hadamard_ac[i_pixel]( fdec, QENC_FDEC_STRIDE );
        // The source does not change between candidates, so its energy is computed once per
        // position. Entries are stored plus 1, which keeps 0 free to mean "not computed yet" even
        // when the energy itself is 0. The key is the position alone, so the cache must be cleared
        // before another macroblock's source is used.
        uint64_t s = mb->fenc_hadamard_cache[entry];
        if( !s )
            mb->fenc_hadamard_cache[entry] = ( s = h->pixf.hadamard_ac[i_pixel]( fenc, QENC_FENC_STRIDE ) ) + 1;
        else
            s--;
        // The halves are unsigned, so they are widened to signed 64 bits before subtracting. Sums
        // of 100 and 40 against 80 and 50 give 20 and -10, hence a delta of ( 20 + 10 ) >> 1 = 15.
        int64_t d8 = (int64_t)( r >> 32 ) - (int64_t)( s >> 32 );
        int64_t d4 = (int64_t)(uint32_t)r - (int64_t)(uint32_t)s;
        delta = ( ( d8 < 0 ? -d8 : d8 ) + ( d4 < 0 ? -d4 : d4 ) ) >> 1;
    }
    else
    {
        // Blocks smaller than 8x8 use a single energy value, with the same plus-1 convention in a
        // cache of their own.
        int r = satd_energy( h, i_pixel, fdec, QENC_FDEC_STRIDE );
        int s = (int)mb->fenc_satd_cache[entry];
        if( !s )
            mb->fenc_satd_cache[entry] = ( s = satd_energy( h, i_pixel, fenc, QENC_FENC_STRIDE ) ) + 1;
        else
            s--;
        delta = r > s ? r - s : s - r;
    }
    // The product has 8 fractional bits and is rounded. With lambda times strength equal to 512, a
    // delta of 15 gives ( 7680 + 128 ) >> 8 = 30. The 64-bit factor keeps the product from
    // overflowing before the shift.
    return (int)( ( (int64_t)mb->i_psy_rd_lambda * mb->i_psy_rd * delta + 128 ) >> 8 );
}

// Sums both chroma planes. x and y count chroma samples, so callers with a luma position halve it
// first.
inline int chroma_ssd( qenc_t *h, int i_pixel, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    return h->pixf.ssd[i_pixel]( mb->p_fenc[1] + x + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE,
                                 mb->p_fdec[1] + x + y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE )
         + h->pixf.ssd[i_pixel]( mb->p_fenc[2] + x + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE,
                                 mb->p_fdec[2] + x + y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE );
}

// An offset of 256 leaves the SSD as it is; 128 turns 100 into ( 12800 + 128 ) >> 8 = 50.
inline int64_t weighted_chroma( qenc_t *h, int ssd )
{
    return ( (int64_t)ssd * h->mb.i_chroma_lambda2_offset + 128 ) >> 8;
}

/* coded_block_flag increment of a 4x4 block from its neighbours' counts:
 * unavailable (0x80) counts as coded for intra, not for inter. */
inline int cbf_inc( const uint8_t *nnz, int pos, int b_intra )
{
    int mask = b_intra ? 0xff : 0x7f;
    // The cache is 8 entries wide, so pos - 8 is the block above. With left unavailable and 3
    // coefficients above, the increment is 1 + 2 = 3 for intra but 0 + 2 = 2 for inter.
    return ( ( nnz[pos - 1] & mask ) != 0 ) + 2 * ( ( nnz[pos - 8] & mask ) != 0 );
}

/* One 4x4 block with its coded_block_flag into a counting coder. */
void cabac_count_4x4( qenc_t *h, qenc_cabac_t *cb, int ctx_cbf, int cat, int blk, dctcoef *l, int b_intra )
{
    const uint8_t *nnz = h->mb.cache.non_zero_count;
    int pos = qenc_block_cache_index[blk];
    // The count left by the encode step decides, not the coefficients in l, so the block must have
    // been encoded before it is counted here.
    int b_coded = nnz[pos] != 0;
    qenc_cabac_size_decision( cb, ctx_cbf + cbf_inc( nnz, pos, b_intra ), b_coded );
    if( b_coded )
        qenc_cabac_rd_residual_block( h, cb, cat, l );
}

/* The bins of an intra 4x4 / 8x8 prediction mode (block blk's position). */
void cabac_count_intra_mode( qenc_t *h, qenc_cabac_t *cb, int blk, int mode )
{
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    int c = qenc_block_cache_index[blk];
    int left = modes[c - 1], top = modes[c - 8];
    // Values from 9 up are DC prediction variants for missing neighbours. The bitstream knows only
    // DC, mode 2, so they are mapped to it before any comparison.
    auto syntax = []( int m ) { return m >= 9 ? 2 : m; };
    // The predicted mode is the smaller of the two neighbours' modes, or DC as soon as either one
    // is unavailable (negative).
    int pred = left < 0 || top < 0 ? 2 : QENC_MIN( syntax( left ), syntax( top ) );
    mode = syntax( mode );
    if( mode == pred )
        qenc_cabac_size_decision( cb, 68, 1 );
    else
    {
        // The predicted mode can't occur here, so modes above it move down by one and the
        // remainder fits 3 bits. With 1 predicted, mode 4 becomes 3 and mode 0 stays 0. The bins
        // go out lowest bit first.
        int rem = mode < pred ? mode : mode - 1;
        qenc_cabac_size_decision( cb, 68, 0 );
#pragma GCC unroll 3
        for( int k = 0; k < 3; k++ )
            qenc_cabac_size_decision( cb, 69, ( rem >> k ) & 1 );
    }
}

int cavlc_intra_mode_bits( qenc_t *h, int blk, int mode )
{
    const int8_t *modes = h->mb.cache.intra4x4_pred_mode;
    int c = qenc_block_cache_index[blk];
    int left = modes[c - 1], top = modes[c - 8];
    auto syntax = []( int m ) { return m >= 9 ? 2 : m; };
    int pred = left < 0 || top < 0 ? 2 : QENC_MIN( syntax( left ), syntax( top ) );
    // One flag bit when the mode is the predicted one, otherwise the flag plus a 3-bit remainder.
    return syntax( mode ) == pred ? 1 : 4;
}

/* Bits of one CAVLC residual block at its neighbours' nC, without touching
 * the running counter of the caller. */
int cavlc_block_bits( qenc_t *h, int cat, int blk, const dctcoef *l, int b_coded )
{
    /* 15-level blocks point at element 1 of an aligned block, as the
     * writer's vector scans expect. */
    ALIGNED_16( static const dctcoef zero[16] ) = {};
    const dctcoef *none = zero + ( cat == QENC_CAT_LUMA_AC || cat == QENC_CAT_CHROMA_AC );
    // Chroma DC has a coefficient-token table of its own, picked by class 4; the other categories
    // take the class from the neighbouring blocks' counts.
    int nc = cat == QENC_CAT_CHROMA_DC ? 4 : qenc_cavlc_pred_nC_class( h->mb.cache.non_zero_count, qenc_block_cache_index[blk] );
    int *counter = qenc_cavlc_bit_counter( h );
    // The bit counter is shared through h. It is saved and zeroed so that this block's bits can be
    // read off alone, then put back for the caller's running total.
    int saved = *counter;
    *counter = 0;
    // An uncoded block still costs its coefficient token in CAVLC, so zeros are counted in place
    // of l, whose contents need not be zero.
    qenc_cavlc_rd_residual_block( h, cat, (dctcoef *)( b_coded ? l : none ), nc );
    int bits = *counter;
    *counter = saved;
    return bits;
}

// Takes bits in 1/256 units and returns lambda2 times bits, the scale of a distortion shifted left
// by 8. For 2.5 bits (640) and a lambda2 of 100 that is ( 64000 + 128 ) >> 8 = 250.
inline uint64_t rate_q8( int64_t bits_q8, int i_lambda2 )
{
    return (uint64_t)( ( bits_q8 * i_lambda2 + 128 ) >> 8 );
}

/* The mvd of one partition into a counting coder, remembered in the mvd
 * cache as the writer does. */
void cabac_count_mvd( qenc_t *h, qenc_cabac_t *cb, int i_list, int idx, int w, int hgt )
{
    // The mvd goes into the cache because the context choice of later partitions looks at
    // neighbouring mvds; partitions therefore have to be counted in coding order.
    int v = qenc_cabac_rd_mvd( h, cb, i_list, idx, w );
    qenc_cache_fill2( &h->mb.cache.mvd[i_list][qenc_block_cache_index[idx]], w, hgt, (uint32_t)v );
}

/* Sub-partition shapes of an 8x8 by the low two bits of the sub-partition:
 * 4x4, 8x4, 4x8, 8x8, with their first blocks and sizes. */
struct sub_shape_t { int n; uint8_t idx[4]; uint8_t w, hgt; };
const sub_shape_t sub_shapes[4] =
{
    { 4, { 0, 1, 2, 3 }, 1, 1 },   /* 4x4 */
    { 2, { 0, 2, 0, 0 }, 2, 1 },   /* 8x4 */
    { 2, { 0, 1, 0, 0 }, 1, 2 },   /* 4x8 */
    { 1, { 0, 0, 0, 0 }, 2, 2 },   /* 8x8 */
};

/* The macroblock's own inner luma edges deblocked in the reconstruction
 * buffer, as the picture's deblocking will leave them. */
void rd_deblock( qenc_t *h )
{
    qenc_deblock_frame_t dbf;
    qenc_macroblock_deblock_current( h, &dbf );
    qenc_macroblock_deblock( &dbf );
}

} // namespace

int qenc_rd_ssd_psy( qenc_t *h, int i_pixel, int p, int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    int ssd = h->pixf.ssd[i_pixel]( mb->p_fenc[p] + x + y*QENC_FENC_STRIDE, QENC_FENC_STRIDE,
                                    mb->p_fdec[p] + x + y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE );
    // The psy term applies to luma only and is skipped at zero strength, which also saves the
    // energy transforms.
    if( p == 0 && mb->i_psy_rd )
        ssd += psy_term( h, i_pixel, x, y );
    return ssd;
}

// Returns distortion plus rate in plain SSD units, whereas the block and partition costs below are
// scaled by 256. The two kinds must not be compared directly.
int qenc_rd_cost_macroblock( qenc_t *h, int i_lambda2 )
{
    qenc_mb_t *mb = &h->mb;
    // Encoding may change the type, for example to a skip, and the transform flag. Both are
    // restored at the end, so the caller's candidate survives the trial.
    int i_type = mb->i_type;
    int b_transform_8x8 = mb->b_transform_8x8;

    qenc_macroblock_encode( h );
    // Has to come after the encode, whose reconstruction it filters, and before the distortion is
    // measured on the result.
    if( mb->b_rd_deblock )
        rd_deblock( h );

    int64_t d = qenc_rd_ssd_psy( h, QENC_PIXEL_16x16, 0, 0, 0 )
              + weighted_chroma( h, chroma_ssd( h, QENC_PIXEL_8x8, 0, 0 ) );
    int64_t r;
    // Tested on the type as the encode left it. A skip is charged one bit, so a lambda2 of 1000
    // costs 1128 >> 8 = 4.
    if( IS_SKIP( mb->i_type ) )
        r = ( (int64_t)i_lambda2 + 128 ) >> 8;
    else if( h->param.b_cabac )
    {
        qenc_cabac_t cb;
        // Bins are counted in a copy, so the slice's own contexts stay as they were for the next
        // candidate.
        qenc_cabac_copy_counting( &cb, &h->cabac );
        qenc_cabac_rd_macroblock( h, &cb );
        // Bits and lambda2 each carry 8 fractional bits, hence the shift by 16 with half a unit
        // added. 10 bits (2560) at a lambda2 of 512 give 20.
        r = ( (int64_t)cb.i_bits_q8 * i_lambda2 + 32768 ) >> 16;
    }
    else
        r = ( (int64_t)qenc_cavlc_rd_macroblock( h ) * i_lambda2 + 128 ) >> 8;

    mb->i_type = i_type;
    mb->b_transform_8x8 = b_transform_8x8;
    /* The product of a large count and the lambdas above QP 51 passes 2^31. */
    return (int)QENC_MIN( d + r, (int64_t)INT_MAX );
}

// Cost of one partition below 8x8, from luma distortion, one list-0 mvd and the luma residual.
// Chroma plays no part at this size.
static uint64_t cost_sub8x8( qenc_t *h, int i_lambda2, int i4, int i_pixel )
{
    // The second 4x4 block covered by the partition: the right neighbour for 8x4, the one below
    // for 4x8, none (-1) for 4x4.
    int i4b = i_pixel == QENC_PIXEL_8x4 ? i4 + 1 : i_pixel == QENC_PIXEL_4x8 ? i4 + 2 : -1;
    qenc_macroblock_encode_p4x4( h, i4 );
    if( i4b >= 0 )
        qenc_macroblock_encode_p4x4( h, i4b );
    int64_t d = qenc_rd_ssd_psy( h, i_pixel, 0, 4*block_x[i4], 4*block_y[i4] );
    uint64_t r;
    if( h->param.b_cabac )
    {
        qenc_cabac_t cb;
        qenc_cabac_copy_counting( &cb, &h->cabac );
        cb.i_bits_q8 = 0;
        int w = i_pixel == QENC_PIXEL_4x8 ? 1 : i_pixel == QENC_PIXEL_8x4 ? 2 : 1;
        int hgt = i_pixel == QENC_PIXEL_4x8 ? 2 : 1;
        cabac_count_mvd( h, &cb, 0, i4, w, hgt );
        cabac_count_4x4( h, &cb, 93, QENC_CAT_LUMA_4x4, i4, h->dct.luma4x4[i4], 0 );
        if( i4b >= 0 )
            cabac_count_4x4( h, &cb, 93, QENC_CAT_LUMA_4x4, i4b, h->dct.luma4x4[i4b], 0 );
        r = rate_q8( cb.i_bits_q8, i_lambda2 );
    }
    else
        r = (uint64_t)qenc_cavlc_rd_subpartition( h, i_pixel, i4 ) * i_lambda2;
    return ( (uint64_t)d << 8 ) + r;
}

/* CABAC bits of the 8x8 blocks of a partition: the mvds (and sub_mb_type)
 * then each 8x8's luma residual and the two chroma AC blocks beneath it. */
static int64_t cabac_partition_bits( qenc_t *h, int i8, int i_pixel )
{
    qenc_mb_t *mb = &h->mb;
    qenc_cabac_t cb;
    qenc_cabac_copy_counting( &cb, &h->cabac );
    int i4 = 4*i8;
    int n8 = i_pixel == QENC_PIXEL_8x8 ? 1 : 2;
    // The second 8x8 block, beside the first for 16x8 and below it for 8x16. It is used only when
    // n8 is 2.
    int i8b = i_pixel == QENC_PIXEL_16x8 ? i8 + 1 : i8 + 2;
    // Width and height are in 4x4 units, as the mvd cache expects.
    int w = i_pixel == QENC_PIXEL_8x16 || i_pixel == QENC_PIXEL_8x8 ? 2 : 4;
    int hgt = i_pixel == QENC_PIXEL_16x8 || i_pixel == QENC_PIXEL_8x8 ? 2 : 4;

    if( mb->i_type == P_8x8 )
    {
        int sub = mb->i_sub_partition[i8];
        qenc_cabac_rd_sub_mb_type( &cb, 0, sub );
        const sub_shape_t &sp = sub_shapes[sub & 3];
        for( int j = 0; j < sp.n; j++ )
            cabac_count_mvd( h, &cb, 0, i4 + sp.idx[j], sp.w, sp.hgt );
    }
    else if( mb->i_type == B_8x8 )
    {
        int sub = mb->i_sub_partition[i8];
        if( sub != PART_DIRECT_8x8 )
#pragma GCC unroll 2
            for( int l = 0; l < 2; l++ )
            {
                // Relies on the order of the sub-partition constants: the list-0 shapes, then list
                // 1, then the bi-predicted ones, which use both lists. Direct blocks were excluded
                // above because they send no mvd.
                int uses = l == 0 ? ( sub <= PART_L0_8x8 || sub >= PART_BI_4x4 ) : sub >= PART_L1_4x4;
                if( uses )
                    cabac_count_mvd( h, &cb, l, i4, 2, 2 );
            }
    }
    else if( mb->i_type == P_L0 )
        cabac_count_mvd( h, &cb, 0, i4, w, hgt );
    else
    {
        // Partition number within the macroblock: a 16x8 starts at 8x8 block 0 or 2, an 8x16 at
        // block 0 or 1, so both map to 0 or 1.
        int part = i_pixel == QENC_PIXEL_16x8 ? i8 >> 1 : i8 & 1;
#pragma GCC unroll 2
        for( int l = 0; l < 2; l++ )
            if( qenc_mb_type_list_use[mb->i_type][l][part] )
                cabac_count_mvd( h, &cb, l, i4, w, hgt );
    }

    for( int k = 0; k < n8; k++ )
    {
        int j8 = k ? i8b : i8;
        if( mb->i_cbp_luma & ( 1 << j8 ) )
        {
            // With the 8x8 transform no coded_block_flag is counted, since the cbp bit already
            // says the block has coefficients. 4x4 blocks each need their own flag.
            if( mb->b_transform_8x8 )
                qenc_cabac_rd_residual_8x8( mb->b_interlaced, h->quantf.coeff_last[QENC_CAT_LUMA_8x8], &cb, h->dct.luma8x8[j8] );
            else
                for( int b = 4*j8; b < 4*j8 + 4; b++ )
                    cabac_count_4x4( h, &cb, 93, QENC_CAT_LUMA_4x4, b, h->dct.luma4x4[b], 0 );
        }
        // Each luma 8x8 lies over one 4x4 block per chroma plane, 16 to 19 for the first and 20 to
        // 23 for the second. The + 1 steps over the DC coefficient, which is not part of an AC
        // block.
        cabac_count_4x4( h, &cb, 101, QENC_CAT_CHROMA_AC, 16 + j8, h->dct.luma4x4[16 + j8] + 1, 0 );
        cabac_count_4x4( h, &cb, 101, QENC_CAT_CHROMA_AC, 20 + j8, h->dct.luma4x4[20 + j8] + 1, 0 );
    }
    return cb.i_bits_q8;
}

uint64_t qenc_rd_cost_partition( qenc_t *h, int i_lambda2, int i4, int i_pixel )
{
    qenc_mb_t *mb = &h->mb;
    // This path returns the macroblock cost without the factor of 256 that the smaller sizes
    // carry, so a 16x16 result compares only with other 16x16 results.
    if( i_pixel == QENC_PIXEL_16x16 )
        return (uint64_t)qenc_rd_cost_macroblock( h, i_lambda2 );
    if( i_pixel > QENC_PIXEL_8x8 )
        return cost_sub8x8( h, i_lambda2, i4, i_pixel );

    int i8 = i4 >> 2;
    // Cleared first so that bits from an earlier candidate can't make the residual count include
    // blocks this partition left empty.
    mb->i_cbp_luma = 0;
    qenc_macroblock_encode_p8x8( h, i8 );
    if( i_pixel == QENC_PIXEL_16x8 )
        qenc_macroblock_encode_p8x8( h, i8 + 1 );
    else if( i_pixel == QENC_PIXEL_8x16 )
        qenc_macroblock_encode_p8x8( h, i8 + 2 );

    int x = 8*( i8 & 1 ), y = 8*( i8 >> 1 );
    // Chroma is half the luma size in both directions: 16x8 is measured as 8x4, 8x16 as 4x8 and
    // 8x8 as 4x4.
    int chroma_pixel = i_pixel == QENC_PIXEL_16x8 ? QENC_PIXEL_8x4 : i_pixel == QENC_PIXEL_8x16 ? QENC_PIXEL_4x8 : QENC_PIXEL_4x4;
    int64_t d = qenc_rd_ssd_psy( h, i_pixel, 0, x, y ) + weighted_chroma( h, chroma_ssd( h, chroma_pixel, x >> 1, y >> 1 ) );
    uint64_t r;
    if( h->param.b_cabac )
        r = rate_q8( cabac_partition_bits( h, i8, i_pixel ), i_lambda2 );
    else
    {
        *qenc_cavlc_bit_counter( h ) = 0;
        // The shared counter was zeroed without being saved, so a caller can't keep a running
        // CAVLC count across this call.
        r = (uint64_t)qenc_cavlc_rd_partition( h, i_pixel, i8 ) * i_lambda2;
    }
    return ( (uint64_t)d << 8 ) + r;
}

// i4 is the first 4x4 block of the 8x8, that is four times its index.
uint64_t qenc_rd_cost_inter_8x8( qenc_t *h, int i_lambda2, int i4 )
{
    return qenc_rd_cost_partition( h, i_lambda2, i4, QENC_PIXEL_8x8 );
}

uint64_t qenc_rd_cost_intra4x4_block( qenc_t *h, int i_lambda2, int i4, int i_mode )
{
    qenc_mb_t *mb = &h->mb;
    // The encode is not passed i_mode, which serves only to price the syntax. What the prediction
    // depends on must therefore be set up in h before the call.
    qenc_mb_encode_i4x4( h, i4, mb->i_qp );
    int64_t d = qenc_rd_ssd_psy( h, QENC_PIXEL_4x4, 0, 4*block_x[i4], 4*block_y[i4] );
    int b_coded = mb->cache.non_zero_count[qenc_block_cache_index[i4]] != 0;
    uint64_t r;
    if( h->param.b_cabac )
    {
        qenc_cabac_t cb;
        qenc_cabac_copy_counting( &cb, &h->cabac );
        cb.i_bits_q8 = 0;
        cabac_count_intra_mode( h, &cb, i4, i_mode );
        cabac_count_4x4( h, &cb, 93, QENC_CAT_LUMA_4x4, i4, h->dct.luma4x4[i4], 1 );
        r = rate_q8( cb.i_bits_q8, i_lambda2 );
    }
    else
    {
        int bits = cavlc_intra_mode_bits( h, i4, i_mode )
                 + cavlc_block_bits( h, QENC_CAT_LUMA_4x4, i4, h->dct.luma4x4[i4], b_coded );
        r = (uint64_t)bits * i_lambda2;
    }
    return ( (uint64_t)d << 8 ) + r;
}

uint64_t qenc_rd_cost_intra8x8_block( qenc_t *h, int i_lambda2, int i8, int i_mode )
{
    qenc_mb_t *mb = &h->mb;
    // The block's cbp bit may still be set from the previous mode tried. It is cleared so that it
    // reflects only this encode when the cbp and residual are counted.
    mb->i_cbp_luma &= ~( 1 << i8 );
    // This flag stays set on return, and so does the block's new cbp bit; a caller going back to
    // 4x4 transforms must reset it.
    mb->b_transform_8x8 = 1;
    qenc_mb_encode_i8x8( h, i8, mb->i_qp );
    int64_t d = qenc_rd_ssd_psy( h, QENC_PIXEL_8x8, 0, 8*( i8 & 1 ), 8*( i8 >> 1 ) );
    uint64_t r;
    if( h->param.b_cabac )
    {
        qenc_cabac_t cb;
        qenc_cabac_copy_counting( &cb, &h->cabac );
        cb.i_bits_q8 = 0;
        cabac_count_intra_mode( h, &cb, 4*i8, i_mode );
        // The luma cbp is counted with each mode because the mode decides whether this block's bit
        // is set.
        qenc_cabac_rd_cbp_luma( h, &cb );
        if( mb->i_cbp_luma & ( 1 << i8 ) )
            qenc_cabac_rd_residual_8x8( mb->b_interlaced, h->quantf.coeff_last[QENC_CAT_LUMA_8x8], &cb, h->dct.luma8x8[i8] );
        r = rate_q8( cb.i_bits_q8, i_lambda2 );
    }
    else
    {
        // The table is indexed by chroma cbp in the high bits and luma cbp in the low four, so
        // chroma 1 with luma 5 looks up entry 21. The code found is sent as an Exp-Golomb number.
        int code = qenc_cavlc_cbp_to_code[0][( mb->i_cbp_chroma << 4 ) | mb->i_cbp_luma];
        int *counter = qenc_cavlc_bit_counter( h );
        int saved = *counter;
        *counter = 0;
        qenc_cavlc_rd_luma8x8_residual( h, i8, i8 );
        int bits = cavlc_intra_mode_bits( h, 4*i8, i_mode ) + bs_size_ue( code ) + *counter;
        *counter = saved;
        r = (uint64_t)bits * i_lambda2;
    }
    return ( (uint64_t)d << 8 ) + r;
}

uint64_t qenc_rd_cost_intra_chroma( qenc_t *h, int i_lambda2, int i_mode, int b_encode )
{
    qenc_mb_t *mb = &h->mb;
    // Without b_encode, the reconstruction and coefficients already in h are priced, so they must
    // belong to i_mode.
    if( b_encode )
        qenc_mb_encode_chroma( h, 0, mb->i_chroma_qp );
    int64_t d = chroma_ssd( h, QENC_PIXEL_8x8, 0, 0 );
    // Set before counting, because the CABAC mode coder gets no mode argument. It remains set
    // after the call.
    mb->i_chroma_pred_mode = i_mode;
    const uint8_t *nnz = mb->cache.non_zero_count;
    uint64_t r;
    if( h->param.b_cabac )
    {
        qenc_cabac_t cb;
        qenc_cabac_copy_counting( &cb, &h->cabac );
        qenc_cabac_rd_chroma_pred_mode( h, &cb );
        qenc_cabac_rd_cbp_chroma( h, &cb );
        if( mb->i_cbp_chroma )
        {
            int left = mb->cache.i_cbp_left, top = mb->cache.i_cbp_top;
#pragma GCC unroll 2
            for( int p = 0; p < 2; p++ )
            {
                int bit = 9 + p;
                // Bits 9 and 10 of a neighbour's cbp hold the DC flags of the two chroma planes. A
                // missing neighbour (-1) counts as coded, as usual for intra: with left missing
                // and the top flag set, the context is 97 + 1 + 2 = 100.
                int a = left == -1 ? 1 : ( left >> bit ) & 1;
                int b = top == -1 ? 1 : ( top >> bit ) & 1;
                int b_coded = nnz[qenc_block_cache_index[25 + p]] != 0;
                qenc_cabac_size_decision( &cb, 97 + a + 2*b, b_coded );
                if( b_coded )
                    qenc_cabac_rd_residual_block( h, &cb, QENC_CAT_CHROMA_DC, h->dct.chroma_dc[p] );
            }
            // A chroma cbp of 1 means DC coefficients only; AC blocks are sent, and so counted,
            // only at 2.
            if( mb->i_cbp_chroma == 2 )
                for( int i = 16; i < 24; i++ )
                    cabac_count_4x4( h, &cb, 101, QENC_CAT_CHROMA_AC, i, h->dct.luma4x4[i] + 1, 1 );
        }
        r = rate_q8( cb.i_bits_q8, i_lambda2 );
    }
    else
    {
        int bits = bs_size_ue( i_mode );
        if( mb->i_cbp_chroma )
        {
#pragma GCC unroll 2
            for( int p = 0; p < 2; p++ )
                bits += cavlc_block_bits( h, QENC_CAT_CHROMA_DC, 25 + p, h->dct.chroma_dc[p],
                                          nnz[qenc_block_cache_index[25 + p]] != 0 );
            if( mb->i_cbp_chroma == 2 )
                for( int i = 16; i < 24; i++ )
                    bits += cavlc_block_bits( h, QENC_CAT_CHROMA_AC, i, h->dct.luma4x4[i] + 1,
                                              nnz[qenc_block_cache_index[i]] != 0 );
        }
        r = (uint64_t)bits * i_lambda2;
    }
    return ( (uint64_t)d << 8 ) + r;
}
