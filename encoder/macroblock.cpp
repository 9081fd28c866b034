/* Motion compensation of partitions, and the encoding and reconstruction of
 * the current macroblock: transform, quantisation, decimation and the
 * inverse path, intra prediction (lossless included), skip detection. */
#include "encoder/macroblock.h"

#include <stdlib.h>

#include "encoder/analyse.h"
#include "encoder/rdo.h"

namespace {

// Zero-initialised, so its weightfn is NULL, which the code here reads as no weighting. It is
// passed to the luma calls for list 1 and for both sides of a bidirectional block, where the
// slice's explicit weights must not apply.
const qenc_weight_t weight_none = {};

/* Luma 4x4 block positions in 4-pixel units, block order. */
const uint8_t block_x[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const uint8_t block_y[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };
// Block numbers run in z-order, not raster order, so offsets must go through the two tables. Block
// 6 has x 2 and y 1 and so starts 8 pixels right and 4 rows down. The source and reconstruction
// buffers differ in stride, hence a pair of helpers for each block size.
inline int fenc_offset( int i ) { return 4*block_x[i] + 4*block_y[i]*QENC_FENC_STRIDE; }
inline int fdec_offset( int i ) { return 4*block_x[i] + 4*block_y[i]*QENC_FDEC_STRIDE; }
inline int fenc_offset8( int i8 ) { return 8*( i8 & 1 ) + 8*( i8 >> 1 )*QENC_FENC_STRIDE; }
inline int fdec_offset8( int i8 ) { return 8*( i8 & 1 ) + 8*( i8 >> 1 )*QENC_FDEC_STRIDE; }

/* Where block i's DC goes in the raster DC array of an intra 16x16 macroblock. */
const uint8_t dc_raster[16] = { 0,1,4,5,2,3,6,7,8,9,12,13,10,11,14,15 };

/* Edges each intra 8x8 mode reads (V, H, DC, DDL, DDR, VR, HD, VL, HU, and
 * the DC variants). */
const uint8_t i8x8_edge_needs[12] = { 2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0 };

// Vectors are in quarter pixels relative to the block's own position, so the clip has to come
// before a caller adds the partition offset. Clipping the sum instead would apply the macroblock's
// limits to the wrong quantity.
inline void mv_clip( const qenc_mb_t *mb, const int16_t *mv, int *mvx, int *mvy )
{
    *mvx = qenc_clip3( mv[0], mb->mv_min[0], mb->mv_max[0] );
    *mvy = qenc_clip3( mv[1], mb->mv_min[1], mb->mv_max[1] );
}

/* Opposite-parity field references shift chroma by a quarter chroma row. */
inline int chroma_mvy( const qenc_mb_t *mb, int i_ref, int mvy )
{
    // Odd reference indices are the opposite-parity fields. Chroma has half the luma resolution,
    // so the luma quarter-pel number counts eighths of a chroma row, and 2 is the quarter row to
    // add in odd macroblock rows or take off in even ones.
    if( mb->b_interlaced && ( i_ref & 1 ) )
        return mvy + ( ( mb->i_mb_y & 1 ) ? 2 : -2 );
    return mvy;
}

/* Block-size index of a width x height block in 4x4 units. */
int pixel_size( int w, int hgt )
{
    // Width and height must be 1, 2 or 4 in the combinations H.264 allows. Nothing is checked: 4
    // with any height but 4 gives 16x8, and any width other than 4 or 2 is treated as 1.
    if( w == 4 ) return hgt == 4 ? QENC_PIXEL_16x16 : QENC_PIXEL_16x8;
    if( w == 2 ) return hgt == 4 ? QENC_PIXEL_8x16 : hgt == 2 ? QENC_PIXEL_8x8 : QENC_PIXEL_8x4;
    return hgt == 2 ? QENC_PIXEL_4x8 : QENC_PIXEL_4x4;
}

/* Quantisation of one block: the trellis where the macroblock asks for it,
 * else the deadzone quantiser.  cat is the block category, idx the luma
 * block (chroma: its block number 16..23). */
int quant_4x4( qenc_t *h, dctcoef dct[16], int i_qp, int list, int cat, int b_intra, int b_chroma, int idx )
{
    // Both quantisers replace the coefficients in dct with levels and return whether any is left.
    // Callers therefore scan from the same array straight afterwards, before it is dequantised in
    // place.
    if( h->mb.b_trellis )
        return qenc_trellis_quant_4x4( h, dct, list, i_qp, cat, b_intra, b_chroma, idx );
    return h->quantf.quant_4x4( dct, h->quant4_mf[list][i_qp], h->quant4_bias[list][i_qp] );
}

int quant_8x8( qenc_t *h, dctcoef dct[64], int i_qp, int list, int b_intra, int idx )
{
    if( h->mb.b_trellis )
        return qenc_trellis_quant_8x8( h, dct, list, i_qp, b_intra, idx );
    return h->quantf.quant_8x8( dct, h->quant8_mf[list][i_qp], h->quant8_bias[list][i_qp] );
}

int quant_luma_dc( qenc_t *h, dctcoef dct[16], int i_qp )
{
    // The luma DC block exists only in intra 16x16 macroblocks, so the list is fixed at 0 and the
    // intra argument at 1.
    if( h->mb.b_trellis )
        return qenc_trellis_quant_dc( h, dct, 0, i_qp, QENC_CAT_LUMA_DC, 1, 0 );
    // DCs have been through a second transform that scales them up, so the factor of position 0 is
    // halved. Doubling the bias keeps the product of the two about the same, and with it the
    // rounding point as a fraction of a step.
    return h->quantf.quant_4x4_dc( dct, h->quant4_mf[0][i_qp][0] >> 1, h->quant4_bias[0][i_qp][0] << 1 );
}

// Takes b_inter where the other quantiser wrappers take b_intra, and inverts it for the trellis.
// Passing the flag the wrong way round compiles without complaint but picks the wrong statistics.
int quant_chroma_dc( qenc_t *h, dctcoef dct[4], int i_qp, int list, int b_inter )
{
    if( h->mb.b_trellis )
        return qenc_trellis_quant_dc( h, dct, list, i_qp, QENC_CAT_CHROMA_DC, !b_inter, 1 );
    return h->quantf.quant_2x2_dc( dct, h->quant4_mf[list][i_qp][0] >> 1, h->quant4_bias[list][i_qp][0] << 1 );
}

// The row selects the statistics the block belongs to: 0 for 4x4 luma, 1 for 8x8 luma, 2 for
// chroma. Only the sums are handled here; the matching nr_count is raised by the macroblock-level
// callers.
inline void denoise( qenc_t *h, dctcoef *dct, int row, int size )
{
    if( h->mb.b_noise_reduction )
        h->quantf.denoise_dct( dct, (int32_t *)h->nr_residual_sum[row], h->nr_offset[row], size );
}

inline uint8_t *nnz_at( qenc_t *h, int block )
{
    return &h->mb.cache.non_zero_count[qenc_block_cache_index[block]];
}

inline void set_nnz8x8( qenc_t *h, int i8, uint8_t v )
{
    // Block 4*i8 is the top-left 4x4 block of the 8x8 block, and the cache is 8 entries wide, so
    // +1, +8 and +9 reach its right, lower and diagonal neighbours.
    uint8_t *p = nnz_at( h, 4*i8 );
    p[0] = p[1] = p[8] = p[9] = v;
}

} // namespace

/* ---- Motion compensation ---- */

void qenc_mb_mc_0xywh( qenc_t *h, int x, int y, int width, int height )
{
    // Position and size are in units of 4 luma pixels. Reference and vector come from the cache
    // entry of the partition's top-left block alone, so that entry must be filled before the call.
    qenc_mb_t *mb = &h->mb;
    // The macroblock's first block sits at cache index 12 and each row is 8 entries on: x 2, y 2
    // gives 12 + 2 + 16 = 30.
    int i8 = 12 + x + 8*y;
    int i_ref = mb->cache.ref[0][i8];
    int mvx, mvy;
    mv_clip( mb, mb->cache.mv[0][i8], &mvx, &mvy );
    // One unit of x is 4 pixels or 16 quarter pixels, so this turns the vector into a position
    // relative to the macroblock's corner, which is where the p_fref pointers start. For x 2 it
    // adds 32, that is 8 pixels.
    mvx += 16*x;
    mvy += 16*y;
    h->mc.mc_luma( mb->p_fdec[0] + 4*x + 4*y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE,
                   mb->p_fref[0][i_ref], mb->i_stride[0], mvx, mvy, 4*width, 4*height,
                   &h->sh.weight[i_ref][0] );
    int off = 2*x + 2*y*QENC_FDEC_STRIDE;
    // Entry 4 of a reference holds both chroma planes interleaved, so one call fills the two
    // destinations. The luma vector is passed unscaled, since a luma quarter pixel is a chroma
    // eighth.
    h->mc.mc_chroma( mb->p_fdec[1] + off, mb->p_fdec[2] + off, QENC_FDEC_STRIDE,
                     mb->p_fref[0][i_ref][4], mb->i_stride[1], mvx, chroma_mvy( mb, i_ref, mvy ),
                     2*width, 2*height );
    for( int p = 1; p < 3; p++ )
    {
        // Luma weighting is done inside mc_luma, but chroma is weighted in place afterwards. The
        // functions are indexed by chroma width over 4, and chroma is 2*width wide, hence width >>
        // 1: a full macroblock uses entry 2, the same one as the skip path's 8 >> 2.
        const qenc_weight_t *w = &h->sh.weight[i_ref][p];
        if( w->weightfn )
            w->weightfn[width >> 1]( mb->p_fdec[p] + off, QENC_FDEC_STRIDE, mb->p_fdec[p] + off, QENC_FDEC_STRIDE,
                                     w, 2*height );
    }
}

void qenc_mb_mc_1xywh( qenc_t *h, int x, int y, int width, int height )
{
    // Mirrors the list 0 version without weighting: explicit weights are looked up for list 0
    // references only.
    qenc_mb_t *mb = &h->mb;
    int i8 = 12 + x + 8*y;
    int i_ref = mb->cache.ref[1][i8];
    int mvx, mvy;
    mv_clip( mb, mb->cache.mv[1][i8], &mvx, &mvy );
    mvx += 16*x;
    mvy += 16*y;
    h->mc.mc_luma( mb->p_fdec[0] + 4*x + 4*y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE,
                   mb->p_fref[1][i_ref], mb->i_stride[0], mvx, mvy, 4*width, 4*height, &weight_none );
    int off = 2*x + 2*y*QENC_FDEC_STRIDE;
    h->mc.mc_chroma( mb->p_fdec[1] + off, mb->p_fdec[2] + off, QENC_FDEC_STRIDE,
                     mb->p_fref[1][i_ref][4], mb->i_stride[1], mvx, chroma_mvy( mb, i_ref, mvy ),
                     2*width, 2*height );
}

void qenc_mb_mc_01xywh( qenc_t *h, int x, int y, int width, int height )
{
    qenc_mb_t *mb = &h->mb;
    int i8 = 12 + x + 8*y;
    int i_ref0 = mb->cache.ref[0][i8];
    int i_ref1 = mb->cache.ref[1][i8];
    // The balance between the two predictions depends on the reference pair. It is applied once,
    // when they are averaged, which is why both are fetched unweighted.
    int weight = mb->bipred_weight[i_ref0][i_ref1];
    int mvx0, mvy0, mvx1, mvy1;
    mv_clip( mb, mb->cache.mv[0][i8], &mvx0, &mvy0 );
    mv_clip( mb, mb->cache.mv[1][i8], &mvx1, &mvy1 );
    mvx0 += 16*x; mvy0 += 16*y;
    mvx1 += 16*x; mvy1 += 16*y;
    ALIGNED_16( pixel tmp0[16*16] );
    ALIGNED_16( pixel tmp1[16*16] );
    // Strides go in by address because get_ref may return a pointer into the reference plane
    // instead of filling the temporary. Always use the returned pointer together with the updated
    // stride.
    int i_stride0 = 16, i_stride1 = 16;
    pixel *src0 = h->mc.get_ref( tmp0, &i_stride0, mb->p_fref[0][i_ref0], mb->i_stride[0],
                                 mvx0, mvy0, 4*width, 4*height, &weight_none );
    pixel *src1 = h->mc.get_ref( tmp1, &i_stride1, mb->p_fref[1][i_ref1], mb->i_stride[0],
                                 mvx1, mvy1, 4*width, 4*height, &weight_none );
    // Must be taken from the luma size in 4-pixel units, as the chroma averages below derive their
    // own index from it.
    int s = pixel_size( width, height );
    h->mc.avg[s]( mb->p_fdec[0] + 4*x + 4*y*QENC_FDEC_STRIDE, QENC_FDEC_STRIDE, src0, i_stride0, src1, i_stride1, weight );

    // The temporaries are reused for chroma, which is only possible once the luma average has read
    // them. Each 16-wide row holds one plane in columns 0 to 7 and the other from column 8; chroma
    // is at most 8 wide, so they do not overlap.
    h->mc.mc_chroma( tmp0, tmp0 + 8, 16, mb->p_fref[0][i_ref0][4], mb->i_stride[1],
                     mvx0, chroma_mvy( mb, i_ref0, mvy0 ), 2*width, 2*height );
    h->mc.mc_chroma( tmp1, tmp1 + 8, 16, mb->p_fref[1][i_ref1][4], mb->i_stride[1],
                     mvx1, chroma_mvy( mb, i_ref1, mvy1 ), 2*width, 2*height );
    int off = 2*x + 2*y*QENC_FDEC_STRIDE;
    // Relies on the order of the avg table: three entries on from a luma size lies the block half
    // as wide and half as high, for instance 8x8 after 16x16. Reordering the block-size indices
    // would break this without an error.
    h->mc.avg[s+3]( mb->p_fdec[1] + off, QENC_FDEC_STRIDE, tmp0, 16, tmp1, 16, weight );
    h->mc.avg[s+3]( mb->p_fdec[2] + off, QENC_FDEC_STRIDE, tmp0 + 8, 16, tmp1 + 8, 16, weight );
}

static void mb_mc_partition( qenc_t *h, int x, int y, int width, int height )
{
    qenc_mb_t *mb = &h->mb;
    int i8 = 12 + x + 8*y;
    // A negative reference means the list is unused. If list 0 is unused, list 1 is taken without
    // a check, so at least one of the two must be valid; otherwise a negative index reaches
    // p_fref.
    if( mb->cache.ref[0][i8] < 0 )
        qenc_mb_mc_1xywh( h, x, y, width, height );
    else if( mb->cache.ref[1][i8] < 0 )
        qenc_mb_mc_0xywh( h, x, y, width, height );
    else
        qenc_mb_mc_01xywh( h, x, y, width, height );
}

void qenc_mb_mc_8x8( qenc_t *h, int i8 )
{
    qenc_mb_t *mb = &h->mb;
    int x = 2*( i8 & 1 ), y = 2*( i8 >> 1 );
    // Only P slices look at i_sub_partition. In other slices the 8x8 block is predicted whole,
    // from the references and vectors at its top-left cache entry.
    if( h->sh.i_type == SLICE_TYPE_P )
    {
        switch( mb->i_sub_partition[i8] )
        {
            case PART_L0_8x8:
                qenc_mb_mc_0xywh( h, x, y, 2, 2 );
                break;
            case PART_L0_8x4:
                // Each half reads the vector at its own cache entry, so y+1 moves both the
                // destination by 4 pixels and the lookup by one cache row.
                qenc_mb_mc_0xywh( h, x, y, 2, 1 );
                qenc_mb_mc_0xywh( h, x, y+1, 2, 1 );
                break;
            case PART_L0_4x8:
                qenc_mb_mc_0xywh( h, x, y, 1, 2 );
                qenc_mb_mc_0xywh( h, x+1, y, 1, 2 );
                break;
            case PART_L0_4x4:
                qenc_mb_mc_0xywh( h, x, y, 1, 1 );
                qenc_mb_mc_0xywh( h, x+1, y, 1, 1 );
                qenc_mb_mc_0xywh( h, x, y+1, 1, 1 );
                qenc_mb_mc_0xywh( h, x+1, y+1, 1, 1 );
                break;
            default:
                break;
        }
    }
    else
        mb_mc_partition( h, x, y, 2, 2 );
}

void qenc_mb_mc( qenc_t *h )
{
    // Splits the macroblock into its partitions and writes the prediction to p_fdec, on which the
    // residual coding then works in place. An unknown partition type writes nothing and leaves the
    // old pixels there.
    switch( h->mb.i_partition )
    {
        case PART_8x8:
#pragma GCC unroll 4
            for( int i = 0; i < 4; i++ )
                qenc_mb_mc_8x8( h, i );
            break;
        case PART_16x16:
            mb_mc_partition( h, 0, 0, 4, 4 );
            break;
        case PART_16x8:
            mb_mc_partition( h, 0, 0, 4, 2 );
            mb_mc_partition( h, 0, 2, 4, 2 );
            break;
        case PART_8x16:
            mb_mc_partition( h, 0, 0, 2, 4 );
            mb_mc_partition( h, 2, 0, 2, 4 );
            break;
        default:
            break;
    }
}

/* ---- Lossless prediction ---- */

static inline int fenc_plane_stride( qenc_t *h )
{
    // Stride of the luma source plane itself, not of the p_fenc copy. The luma predictors below
    // read the pixels above and to the left of a block, which may lie outside the macroblock.
    return h->mb.i_stride[0];
}

void qenc_predict_lossless_4x4( qenc_t *h, pixel *dst, int idx, int mode )
{
    // In lossless coding the reconstruction equals the source, so source neighbours can stand for
    // reconstructed ones. Vertical and horizontal modes predict each pixel from the one directly
    // above or to the left, which is the block copied from one row up or one column left; the
    // other modes use the ordinary predictors.
    int stride = fenc_plane_stride( h );
    const pixel *src = h->mb.p_fenc_plane[0] + 4*block_x[idx] + 4*block_y[idx]*stride;
    if( mode == QENC_PRED_4x4_V )
        h->mc.copy[QENC_PIXEL_4x4]( dst, QENC_FDEC_STRIDE, src - stride, stride, 4 );
    else if( mode == QENC_PRED_4x4_H )
        h->mc.copy[QENC_PIXEL_4x4]( dst, QENC_FDEC_STRIDE, src - 1, stride, 4 );
    else
        h->predict_4x4[mode]( dst );
}

/* The decoder predicts an 8x8 block's first row (column) from the filtered
 * edge and each further one from the row (column) before it (H.264 8.3.5
 * with 8.3.2.2.1), so the first line comes from the edge buffer. */
void qenc_predict_lossless_8x8( qenc_t *h, pixel *dst, pixel edge[QENC_PREDICT_8x8_EDGE_SIZE], int idx, int mode )
{
    // The edge buffer must already have been filtered for this mode. It holds the row above from
    // entry 16 on and the left column downwards from entry 14, so that edge[14 - y] is the
    // neighbour of row y: 14 for the top row, 7 for the bottom one.
    int stride = fenc_plane_stride( h );
    const pixel *src = h->mb.p_fenc_plane[0] + 8*( idx & 1 ) + 8*( idx >> 1 )*stride;
    if( mode == QENC_PRED_8x8_V )
    {
        memcpy( dst, edge + 16, 8 );
        // Starts at row 1: row y repeats source row y - 1, and row 0 has just come from the
        // filtered edge.
        for( int y = 1; y < 8; y++ )
            memcpy( dst + y*QENC_FDEC_STRIDE, src + ( y - 1 )*stride, 8 );
    }
    else if( mode == QENC_PRED_8x8_H )
    {
#pragma GCC unroll 8
        for( int y = 0; y < 8; y++ )
        {
            dst[y*QENC_FDEC_STRIDE] = edge[14 - y];
            // Seven pixels only. Column 0 came from the edge, and columns 1 to 7 are predicted
            // from source columns 0 to 6.
            memcpy( dst + y*QENC_FDEC_STRIDE + 1, src + y*stride, 7 );
        }
    }
    else
        h->predict_8x8[mode]( dst, edge );
}

void qenc_predict_lossless_16x16( qenc_t *h, int mode )
{
    int stride = fenc_plane_stride( h );
    // The horizontal case reads from src - 1, which cannot be aligned, and so takes the unaligned
    // copy; the vertical case moves by whole rows.
    const pixel *src = h->mb.p_fenc_plane[0];
    if( mode == QENC_PRED_16x16_V )
        h->mc.copy[QENC_PIXEL_16x16]( h->mb.p_fdec[0], QENC_FDEC_STRIDE, src - stride, stride, 16 );
    else if( mode == QENC_PRED_16x16_H )
        h->mc.copy_16x16_unaligned( h->mb.p_fdec[0], QENC_FDEC_STRIDE, src - 1, stride, 16 );
    else
        h->predict_16x16[mode]( h->mb.p_fdec[0] );
}

void qenc_predict_lossless_chroma( qenc_t *h, int mode )
{
    qenc_mb_t *mb = &h->mb;
    if( mode == QENC_PRED_CHROMA_V )
    {
        for( int p = 1; p < 3; p++ )
        {
            // Chroma uses the p_fenc copy, which covers just this macroblock. The shifted copy
            // therefore gets only rows 1 to 7 right; row 0 comes from outside the block and must
            // be replaced next.
            h->mc.copy[QENC_PIXEL_8x8]( mb->p_fdec[p], QENC_FDEC_STRIDE, mb->p_fenc[p] - QENC_FENC_STRIDE, QENC_FENC_STRIDE, 8 );
            // The true row above is in the reconstruction buffer. This has to follow the copy,
            // which would otherwise overwrite it.
            memcpy( mb->p_fdec[p], mb->p_fdec[p] - QENC_FDEC_STRIDE, 8 );
        }
    }
    else if( mode == QENC_PRED_CHROMA_H )
    {
        for( int p = 1; p < 3; p++ )
        {
            h->mc.copy[QENC_PIXEL_8x8]( mb->p_fdec[p], QENC_FDEC_STRIDE, mb->p_fenc[p] - 1, QENC_FENC_STRIDE, 8 );
#pragma GCC unroll 8
            // Same repair for the horizontal mode: column 0 was copied from before the block and
            // is replaced by the reconstructed pixel to its left.
            for( int y = 0; y < 8; y++ )
                mb->p_fdec[p][y*QENC_FDEC_STRIDE] = mb->p_fdec[p][y*QENC_FDEC_STRIDE - 1];
        }
    }
    else
    {
        h->predict_8x8c[mode]( mb->p_fdec[1] );
        h->predict_8x8c[mode]( mb->p_fdec[2] );
    }
}

/* ---- Blocks ---- */

void qenc_mb_encode_i4x4( qenc_t *h, int idx, int i_qp )
{
    // Expects the prediction in p_fdec and the luma cbp cleared before the first block, since bits
    // are only ever added. On return p_fdec holds the reconstruction that later blocks predict
    // from, so blocks must be coded in order.
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0] + fenc_offset( idx );
    pixel *p_dst = mb->p_fdec[0] + fdec_offset( idx );
    ALIGNED_16( dctcoef dct4x4[16] );

    if( mb->b_lossless )
    {
        int nz = h->zigzagf.subtract_4x4( h->dct.luma4x4[idx], p_src, p_dst );
        *nnz_at( h, idx ) = (uint8_t)nz;
        // The shift counts on nz being exactly 0 or 1. Four consecutive blocks share a bit: block
        // 6 sets bit 1.
        mb->i_cbp_luma |= nz << ( idx >> 2 );
        return;
    }
    h->dctf.sub4x4_dct( dct4x4, p_src, p_dst );
    denoise( h, dct4x4, 0, 16 );
    // List 0 holds the intra luma matrices, list 1 the inter luma ones, and lists 2 and 3 the same
    // pair for chroma.
    int nz = quant_4x4( h, dct4x4, i_qp, 0, QENC_CAT_LUMA_4x4, 1, 0, idx );
    *nnz_at( h, idx ) = (uint8_t)nz;
    if( nz )
    {
        mb->i_cbp_luma |= 1 << ( idx >> 2 );
        // The scan must precede the dequantisation, which turns the levels in dct4x4 back into
        // coefficients. With no levels left, the prediction already in p_dst is the
        // reconstruction.
        h->zigzagf.scan_4x4( h->dct.luma4x4[idx], dct4x4 );
        h->quantf.dequant_4x4( dct4x4, h->dequant4_mf[0], i_qp );
        h->dctf.add4x4_idct( p_dst, dct4x4 );
    }
}

void qenc_mb_encode_i8x8( qenc_t *h, int idx, int i_qp )
{
    // Works like the 4x4 version, with one cbp bit per block. The nonzero flag is spread over all
    // four 4x4 cache entries, so that lookups by 4x4 position see it as well.
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0] + fenc_offset8( idx );
    pixel *p_dst = mb->p_fdec[0] + fdec_offset8( idx );
    ALIGNED_16( dctcoef dct8x8[64] );

    if( mb->b_lossless )
    {
        int nz = h->zigzagf.subtract_8x8( h->dct.luma8x8[idx], p_src, p_dst );
        set_nnz8x8( h, idx, (uint8_t)nz );
        mb->i_cbp_luma |= nz << idx;
        return;
    }
    h->dctf.sub8x8_dct8( dct8x8, p_src, p_dst );
    denoise( h, dct8x8, 1, 64 );
    int nz = quant_8x8( h, dct8x8, i_qp, 0, 1, idx );
    if( nz )
    {
        mb->i_cbp_luma |= 1 << idx;
        h->zigzagf.scan_8x8( h->dct.luma8x8[idx], dct8x8 );
        h->quantf.dequant_8x8( dct8x8, h->dequant8_mf[0], i_qp );
        h->dctf.add8x8_idct8( p_dst, dct8x8 );
        set_nnz8x8( h, idx, 1 );
    }
    else
        set_nnz8x8( h, idx, 0 );
}

/* The 2x2 chroma DC: dequantise and invert into the four block DCs. */
static void chroma_dc_dequant_idct( dctcoef out[4], const dctcoef dc[4], int dmf )
{
    // With levels 12, 8, 0, 0 and dmf 32, s01 is 20, d01 is 4 and the other two are 0, giving 20,
    // 20, 4, 4 for the top and bottom pairs of blocks. The results are in block order: left and
    // right of the top row, then of the bottom row.
    int s01 = dc[0] + dc[1], s23 = dc[2] + dc[3];
    int d01 = dc[0] - dc[1], d23 = dc[2] - dc[3];
    out[0] = (dctcoef)( ( ( s01 + s23 ) * dmf ) >> 5 );
    out[1] = (dctcoef)( ( ( s01 - s23 ) * dmf ) >> 5 );
    out[2] = (dctcoef)( ( ( d01 + d23 ) * dmf ) >> 5 );
    out[3] = (dctcoef)( ( ( d01 - d23 ) * dmf ) >> 5 );
}

static inline void store_chroma_dc( qenc_t *h, int ch, const dctcoef dc[4] )
{
    // The working array has the top-minus-bottom difference at 1 and the left-minus-right one at
    // 2. The coded order wants them the other way round, so the middle two are swapped.
    h->dct.chroma_dc[ch][0] = dc[0];
    h->dct.chroma_dc[ch][1] = dc[2];
    h->dct.chroma_dc[ch][2] = dc[1];
    h->dct.chroma_dc[ch][3] = dc[3];
}

/* Chroma whose residual is nearly flat, coded as DC levels alone: each plane
 * whose error exceeds thresh gets its 2x2 DC quantised and added, its AC is
 * never transformed. */
static void mb_encode_chroma_dc_only( qenc_t *h, int i_qp, int list, int dmf, int thresh, const int ssd[2] )
{
    // Clears all chroma counts and DC flags first, so that a plane skipped below is left
    // consistently marked as empty. Its prediction then stays as the reconstruction.
    qenc_mb_t *mb = &h->mb;
    uint8_t *nnz = mb->cache.non_zero_count;
    for( int blk = 16; blk < 24; blk++ )
        nnz[qenc_block_cache_index[blk]] = 0;
    nnz[46] = nnz[47] = 0;
#pragma GCC unroll 2
    for( int ch = 0; ch < 2; ch++ )
    {
        if( ssd[ch] <= thresh )
            continue;
        pixel *p_src = mb->p_fenc[1 + ch];
        pixel *p_dst = mb->p_fdec[1 + ch];
        ALIGNED_16( dctcoef dct_dc[4] );
        h->dctf.sub8x8_dct_dc( dct_dc, p_src, p_dst );
        if( !quant_chroma_dc( h, dct_dc, i_qp, list, 1 ) )
            continue;
        // The optimiser may lower levels that do not matter to the reconstruction and returns 0 if
        // none remain. The flag and the cbp are therefore set only after it has run.
        if( dmf <= 2048 && !h->quantf.optimize_chroma_dc( dct_dc, dmf ) )
            continue;
        ALIGNED_16( dctcoef dc4[4] );
        nnz[ch ? 47 : 46] = 1;
        store_chroma_dc( h, ch, dct_dc );
        chroma_dc_dequant_idct( dc4, dct_dc, dmf );
        h->dctf.add8x8_idct_dc( p_dst, dc4 );
        mb->i_cbp_chroma = 1;
    }
}

int qenc_mb_chroma_dc_only_wanted( qenc_t *h, int i_qp, int b_decimate, int *thresh, int ssd[2] )
{
    qenc_mb_t *mb = &h->mb;
    // Dropping AC is considered for decimated inter blocks at higher quantisers only. Noise
    // reduction rules it out because its statistics need the full transform. Neither thresh nor
    // ssd is written on this return.
    if( !b_decimate || mb->b_noise_reduction || i_qp < ( mb->b_trellis ? 12 : 18 ) )
        return 0;
    *thresh = ( qenc_lambda2_table[i_qp] + 32 ) >> 6;
    // thresh is lambda squared over 64, rounded: 640 gives (640 + 32) >> 6 = 10, so the scores of
    // both planes together must stay below 40. If the first plane alone reaches that, the second
    // is not measured and ssd[1] stays unset; use ssd only after a result of 1.
    int score = h->pixf.var2_8x8( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE, &ssd[0] );
    if( score >= 4 * *thresh )
        return 0;
    score += h->pixf.var2_8x8( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE, &ssd[1] );
    return score < 4 * *thresh;
}

void qenc_mb_encode_chroma( qenc_t *h, int b_inter, int i_qp )
{
    qenc_mb_t *mb = &h->mb;
    // List 2 is intra chroma and 3 inter chroma, so the flag must be exactly 0 or 1.
    int list = 2 + b_inter;
    int b_decimate = b_inter && mb->b_dct_decimate;
    // Dequantisation factors are tabled for six steps and double every six: for quantiser 26 it is
    // entry 2 shifted left by 4.
    int dmf = h->dequant4_mf[list][i_qp % 6][0] << ( i_qp / 6 );
    uint8_t *nnz = mb->cache.non_zero_count;

    mb->i_cbp_chroma = 0;
    // Counted once for the whole macroblock, before the planes are coded. The shortcut below never
    // follows this, as it refuses macroblocks with noise reduction.
    if( mb->b_noise_reduction )
        h->nr_count[2] += 4;

    int thresh, ssd[2];
    // Must come before the loop: it needs the untouched prediction in p_fdec and replaces the
    // coding of both planes.
    if( qenc_mb_chroma_dc_only_wanted( h, i_qp, b_decimate, &thresh, ssd ) )
    {
        /* i_cbp_chroma is final: 1 already means DC only. */
        mb_encode_chroma_dc_only( h, i_qp, list, dmf, thresh, ssd );
        return;
    }

#pragma GCC unroll 2
    for( int ch = 0; ch < 2; ch++ )
    {
        pixel *p_src = mb->p_fenc[1 + ch];
        pixel *p_dst = mb->p_fdec[1 + ch];
        int dc_pos = ch ? 47 : 46;

        if( mb->b_lossless )
        {
            int any_dc = 0;
#pragma GCC unroll 4
            for( int k = 0; k < 4; k++ )
            {
                // k counts the four 4x4 blocks of the plane left to right and then down; the same
                // order is used for their DCs.
                int off_e = 4*( k & 1 ) + 4*( k >> 1 )*QENC_FENC_STRIDE;
                int off_d = 4*( k & 1 ) + 4*( k >> 1 )*QENC_FDEC_STRIDE;
                int nz = h->zigzagf.subtract_4x4ac( h->dct.luma4x4[16 + 4*ch + k], p_src + off_e, p_dst + off_d,
                                                    &h->dct.chroma_dc[ch][k] );
                nnz[qenc_block_cache_index[16 + 4*ch + k]] = (uint8_t)nz;
                // Inside the loop i_cbp_chroma is just a flag for any AC level. It gets its coded
                // meaning after both planes are done.
                mb->i_cbp_chroma |= nz;
                any_dc |= h->dct.chroma_dc[ch][k] != 0;
            }
            nnz[dc_pos] = (uint8_t)any_dc;
            continue;
        }

        ALIGNED_16( dctcoef dct4x4[4][16] );
        ALIGNED_16( dctcoef dct_dc[4] );
        int score = 0, nz_ac = 0;
        h->dctf.sub8x8_dct( dct4x4, p_src, p_dst );
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
            denoise( h, dct4x4[k], 2, 16 );
        // A 2x2 transform of the four block DCs: sum, top minus bottom, left minus right, and the
        // diagonal difference. Block DCs of 5, 5, 1, 1 give 12, 8, 0, 0.
        dct_dc[0] = (dctcoef)( dct4x4[0][0] + dct4x4[1][0] + dct4x4[2][0] + dct4x4[3][0] );
        dct_dc[1] = (dctcoef)( dct4x4[0][0] + dct4x4[1][0] - dct4x4[2][0] - dct4x4[3][0] );
        dct_dc[2] = (dctcoef)( dct4x4[0][0] - dct4x4[1][0] + dct4x4[2][0] - dct4x4[3][0] );
        dct_dc[3] = (dctcoef)( dct4x4[0][0] - dct4x4[1][0] - dct4x4[2][0] + dct4x4[3][0] );
#pragma GCC unroll 4
        // The DCs are now coded separately. Left in place they would be quantised a second time
        // with the AC and would raise the nonzero counts.
        for( int k = 0; k < 4; k++ )
            dct4x4[k][0] = 0;
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            int blk = 16 + 4*ch + k;
            int nz = quant_4x4( h, dct4x4[k], i_qp, list, QENC_CAT_CHROMA_AC, !b_inter, 1, blk );
            nnz[qenc_block_cache_index[blk]] = (uint8_t)nz;
            if( nz )
            {
                nz_ac = 1;
                h->zigzagf.scan_4x4( h->dct.luma4x4[blk], dct4x4[k] );
                h->quantf.dequant_4x4( dct4x4[k], h->dequant4_mf[list], i_qp );
                if( b_decimate )
                    score += h->quantf.decimate_score15( h->dct.luma4x4[blk] );
            }
        }
        // The DC is quantised whatever became of the AC, because it survives when the AC is
        // decimated.
        int nz_dc = quant_chroma_dc( h, dct_dc, i_qp, list, b_inter );
        nnz[dc_pos] = (uint8_t)nz_dc;

        // A plane whose AC scores below 7 in total is cheaper without it, so its counts are
        // cleared and only the DC is added. A score of 6 drops the AC and 7 keeps it; with
        // decimation off, only an absence of levels leads here.
        if( ( b_decimate && score < 7 ) || !nz_ac )
        {
#pragma GCC unroll 4
            for( int k = 0; k < 4; k++ )
                nnz[qenc_block_cache_index[16 + 4*ch + k]] = 0;
            if( nz_dc )
            {
                // Tried only when no AC is sent. The flag set above has to be taken back if the
                // optimiser removes the last level.
                if( dmf <= 2048 )
                    nz_dc = h->quantf.optimize_chroma_dc( dct_dc, dmf );
                if( !nz_dc )
                    nnz[dc_pos] = 0;
                else
                {
                    ALIGNED_16( dctcoef dc4[4] );
                    store_chroma_dc( h, ch, dct_dc );
                    chroma_dc_dequant_idct( dc4, dct_dc, dmf );
                    h->dctf.add8x8_idct_dc( p_dst, dc4 );
                }
            }
        }
        else
        {
            mb->i_cbp_chroma = 1;
            if( nz_dc )
            {
                ALIGNED_16( dctcoef dc4[4] );
                store_chroma_dc( h, ch, dct_dc );
                chroma_dc_dequant_idct( dc4, dct_dc, dmf );
#pragma GCC unroll 4
                // Puts the reconstructed DCs back into the slots cleared earlier, so one inverse
                // transform handles both parts. Without DC levels the slots are still 0.
                for( int k = 0; k < 4; k++ )
                    dct4x4[k][0] = dc4[k];
            }
            h->dctf.add8x8_idct( p_dst, dct4x4 );
        }
    }

    // Turns the flag into the coded value: 2 for AC in either plane, 1 for DC alone, 0 for
    // nothing. AC in one plane is enough to have both planes sent with AC.
    if( mb->i_cbp_chroma )
        mb->i_cbp_chroma = 2;
    else if( nnz[46] | nnz[47] )
        mb->i_cbp_chroma = 1;
}

static void mb_encode_i16x16( qenc_t *h, int i_qp )
{
    // Expects the prediction in p_fdec and i_cbp_luma at 0. The DCs of the 16 blocks are split off
    // and coded as a block of their own, which has its own flag at nnz[44] and is independent of
    // the cbp.
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0];
    pixel *p_dst = mb->p_fdec[0];
    ALIGNED_16( dctcoef dct4x4[16][16] );
    ALIGNED_16( dctcoef dct_dc4x4[16] );
    uint8_t *nnz = mb->cache.non_zero_count;

    if( mb->b_lossless )
    {
        int any = 0, any_dc = 0;
#pragma GCC unroll 16
        for( int i = 0; i < 16; i++ )
        {
            dctcoef dc;
            int nz = h->zigzagf.subtract_4x4ac( h->dct.luma4x4[i], p_src + fenc_offset( i ), p_dst + fdec_offset( i ), &dc );
            // Column by column here, whereas the transform path stores row by row through
            // dc_raster: block 1, at x 1 and y 0, goes to entry 4 here and to entry 1 there. The
            // lossless DCs go to the scan without passing through dct4x4dc, so the two layouts are
            // not interchangeable.
            dct_dc4x4[4*block_x[i] + block_y[i]] = dc;
            *nnz_at( h, i ) = (uint8_t)nz;
            any |= nz;
            any_dc |= dc != 0;
        }
        // An intra 16x16 macroblock can only signal AC for all four 8x8 blocks or for none.
        mb->i_cbp_luma = any ? 15 : 0;
        nnz[44] = (uint8_t)any_dc;
        h->zigzagf.scan_4x4( h->dct.luma16x16_dc, dct_dc4x4 );
        return;
    }

    h->dctf.sub16x16_dct( dct4x4, p_src, p_dst );
    // Starting at 9 when decimation is off keeps the test for less than 6 from ever holding, so no
    // separate flag is needed.
    int decimate_score = mb->b_dct_decimate ? 0 : 9;
#pragma GCC unroll 16
    for( int i = 0; i < 16; i++ )
    {
        denoise( h, dct4x4[i], 0, 16 );
        dct_dc4x4[dc_raster[i]] = dct4x4[i][0];
        dct4x4[i][0] = 0;
        int nz = quant_4x4( h, dct4x4[i], i_qp, 0, QENC_CAT_LUMA_AC, 1, 0, i );
        *nnz_at( h, i ) = (uint8_t)nz;
        if( nz )
        {
            h->zigzagf.scan_4x4( h->dct.luma4x4[i], dct4x4[i] );
            h->quantf.dequant_4x4( dct4x4[i], h->dequant4_mf[0], i_qp );
            // Scoring stops once the total has reached 6, as the AC is then kept whatever follows.
            if( decimate_score < 6 )
                decimate_score += h->quantf.decimate_score15( h->dct.luma4x4[i] );
            mb->i_cbp_luma = 0xf;
        }
    }
    // Also taken when no block had a level, where it changes nothing. The AC left in dct4x4 is not
    // cleared; a zero cbp keeps it out of the reconstruction below.
    if( decimate_score < 6 )
    {
        mb->i_cbp_luma = 0;
#pragma GCC unroll 16
        for( int i = 0; i < 16; i++ )
            *nnz_at( h, i ) = 0;
    }

    // Runs after the AC loop, which collects the 16 DCs. Decimation of the AC does not touch them.
    h->dctf.dct4x4dc( dct_dc4x4 );
    int nz_dc = quant_luma_dc( h, dct_dc4x4, i_qp );
    nnz[44] = (uint8_t)nz_dc;
    if( nz_dc )
    {
        // Order matters: the levels are scanned first, since the inverse transform and the
        // dequantisation both work in place.
        h->zigzagf.scan_4x4( h->dct.luma16x16_dc, dct_dc4x4 );
        h->dctf.idct4x4dc( dct_dc4x4 );
        h->quantf.dequant_4x4_dc( dct_dc4x4, h->dequant4_mf[0], i_qp );
        // With AC, the DCs return to their blocks for a full inverse transform. Without it, the
        // DC-only version is used, which also keeps decimated AC from being added.
        if( mb->i_cbp_luma )
        {
#pragma GCC unroll 16
            for( int i = 0; i < 16; i++ )
                dct4x4[i][0] = dct_dc4x4[dc_raster[i]];
            h->dctf.add16x16_idct( p_dst, dct4x4 );
        }
        else
            h->dctf.add16x16_idct_dc( p_dst, dct_dc4x4 );
    }
    else if( mb->i_cbp_luma )
        h->dctf.add16x16_idct( p_dst, dct4x4 );
}

static void mb_encode_inter_luma( qenc_t *h, int i_qp )
{
    // Works on the motion-compensated prediction in p_fdec. It ORs bits into the cbp, so that must
    // be 0 on entry.
    qenc_mb_t *mb = &h->mb;
    pixel *p_src = mb->p_fenc[0];
    pixel *p_dst = mb->p_fdec[0];

    if( mb->b_lossless )
    {
        if( mb->b_transform_8x8 )
#pragma GCC unroll 4
            for( int i8 = 0; i8 < 4; i8++ )
            {
                int nz = h->zigzagf.subtract_8x8( h->dct.luma8x8[i8], p_src + fenc_offset8( i8 ), p_dst + fdec_offset8( i8 ) );
                set_nnz8x8( h, i8, (uint8_t)nz );
                mb->i_cbp_luma |= nz << i8;
            }
        else
#pragma GCC unroll 16
            for( int i = 0; i < 16; i++ )
            {
                int nz = h->zigzagf.subtract_4x4( h->dct.luma4x4[i], p_src + fenc_offset( i ), p_dst + fdec_offset( i ) );
                *nnz_at( h, i ) = (uint8_t)nz;
                mb->i_cbp_luma |= nz << ( i >> 2 );
            }
        return;
    }

    if( mb->b_transform_8x8 )
    {
        ALIGNED_16( dctcoef dct8x8[4][64] );
        // In the 8x8 transform, decimation is left out when trellis and CABAC are used together;
        // the 4x4 path below has no such exception.
        int b_decimate = mb->b_dct_decimate && !( mb->b_trellis && h->param.b_cabac );
        int i_decimate_mb = 0;
        h->dctf.sub16x16_dct8( dct8x8, p_src, p_dst );
        if( mb->b_noise_reduction )
            h->nr_count[1] += 4;
#pragma GCC unroll 4
        for( int i8 = 0; i8 < 4; i8++ )
        {
            denoise( h, dct8x8[i8], 1, 64 );
            int nz = quant_8x8( h, dct8x8[i8], i_qp, 1, 0, i8 );
            if( nz )
            {
                h->zigzagf.scan_8x8( h->dct.luma8x8[i8], dct8x8[i8] );
                if( b_decimate )
                {
                    // A block scoring below 4 is dropped, yet its score still counts towards the
                    // macroblock's total.
                    int score = h->quantf.decimate_score64( h->dct.luma8x8[i8] );
                    i_decimate_mb += score;
                    if( score >= 4 )
                        mb->i_cbp_luma |= 1 << i8;
                }
                else
                    mb->i_cbp_luma |= 1 << i8;
            }
        }
        // Scores of 5, 0, 0, 0 pass the block limit but total less than 6, so nothing is sent.
        // With 4, 3, 0, 0 the total is 7: the first block is coded and the second is not.
        if( b_decimate && i_decimate_mb < 6 )
        {
            mb->i_cbp_luma = 0;
#pragma GCC unroll 4
            for( int i8 = 0; i8 < 4; i8++ )
                set_nnz8x8( h, i8, 0 );
        }
        else
#pragma GCC unroll 4
            for( int i8 = 0; i8 < 4; i8++ )
            {
                // The reconstruction waits until here because the total can still drop a block
                // that passed on its own. The counts follow the cbp, not the quantiser's result.
                if( mb->i_cbp_luma & ( 1 << i8 ) )
                {
                    h->quantf.dequant_8x8( dct8x8[i8], h->dequant8_mf[1], i_qp );
                    h->dctf.add8x8_idct8( p_dst + fdec_offset8( i8 ), dct8x8[i8] );
                    set_nnz8x8( h, i8, 1 );
                }
                else
                    set_nnz8x8( h, i8, 0 );
            }
        return;
    }

    ALIGNED_16( dctcoef dct4x4[16][16] );
    int b_decimate = mb->b_dct_decimate;
    int i_decimate_mb = 0;
    h->dctf.sub16x16_dct( dct4x4, p_src, p_dst );
    if( mb->b_noise_reduction )
        h->nr_count[0] += 16;
#pragma GCC unroll 4
    for( int i8 = 0; i8 < 4; i8++ )
    {
        int i_decimate_8x8 = 0;
        int cbp = 0;
#pragma GCC unroll 4
        for( int i4 = 0; i4 < 4; i4++ )
        {
            int idx = 4*i8 + i4;
            denoise( h, dct4x4[idx], 0, 16 );
            int nz = quant_4x4( h, dct4x4[idx], i_qp, 1, QENC_CAT_LUMA_4x4, 0, 0, idx );
            *nnz_at( h, idx ) = (uint8_t)nz;
            if( nz )
            {
                h->zigzagf.scan_4x4( h->dct.luma4x4[idx], dct4x4[idx] );
                h->quantf.dequant_4x4( dct4x4[idx], h->dequant4_mf[1], i_qp );
                // Stops adding at 6, which already settles both the block limit of 4 and the
                // macroblock limit of 6.
                if( b_decimate && i_decimate_8x8 < 6 )
                    i_decimate_8x8 += h->quantf.decimate_score16( h->dct.luma4x4[idx] );
                cbp = 1;
            }
        }
        if( b_decimate )
        {
            // Clearing the counts matters because they were set while quantising and would
            // otherwise announce levels that are not sent.
            if( i_decimate_8x8 < 4 )
#pragma GCC unroll 4
                for( int i4 = 0; i4 < 4; i4++ )
                    *nnz_at( h, 4*i8 + i4 ) = 0;
            else
                mb->i_cbp_luma |= 1 << i8;
            i_decimate_mb += i_decimate_8x8;
        }
        else if( cbp )
        {
            // Without decimation nothing later can revoke the block, so it is reconstructed at
            // once.
            h->dctf.add8x8_idct( p_dst + fdec_offset8( i8 ), &dct4x4[4*i8] );
            mb->i_cbp_luma |= 1 << i8;
        }
    }
    if( b_decimate )
    {
        // The same two-stage rule as for the 8x8 transform. Until this point no block has been
        // added to p_fdec, so dropping them all leaves the plain prediction.
        if( i_decimate_mb < 6 )
        {
            mb->i_cbp_luma = 0;
#pragma GCC unroll 16
            for( int i = 0; i < 16; i++ )
                *nnz_at( h, i ) = 0;
        }
        else
#pragma GCC unroll 4
            for( int i8 = 0; i8 < 4; i8++ )
                if( mb->i_cbp_luma & ( 1 << i8 ) )
                    h->dctf.add8x8_idct( p_dst + fdec_offset8( i8 ), &dct4x4[4*i8] );
    }
}

/* ---- The whole macroblock ---- */

void qenc_macroblock_encode( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int i_qp = mb->i_qp;
    int b_force_no_skip = 0;
    uint8_t *nnz = mb->cache.non_zero_count;

    // The block encoders only add cbp bits, and nnz[44] is written only for intra 16x16, so both
    // must be reset here or values from earlier work would leak in.
    mb->i_cbp_luma = 0;
    nnz[44] = 0;

    // PCM sends the samples themselves: the reconstruction is the source, and no transform, count
    // or cbp[] entry is handled here.
    if( mb->i_type == I_PCM )
    {
        h->mc.copy[QENC_PIXEL_16x16]( mb->p_fdec[0], QENC_FDEC_STRIDE, mb->p_fenc[0], QENC_FENC_STRIDE, 16 );
        h->mc.copy[QENC_PIXEL_8x8]( mb->p_fdec[1], QENC_FDEC_STRIDE, mb->p_fenc[1], QENC_FENC_STRIDE, 8 );
        h->mc.copy[QENC_PIXEL_8x8]( mb->p_fdec[2], QENC_FDEC_STRIDE, mb->p_fenc[2], QENC_FENC_STRIDE, 8 );
        return;
    }

    if( !mb->b_allow_skip )
    {
        // Remembered so that the test at the end does not turn the macroblock back into a skip
        // when it has no residual.
        b_force_no_skip = 1;
        if( mb->i_type == P_SKIP )
            mb->i_type = P_L0;
        else if( mb->i_type == B_SKIP )
            mb->i_type = B_DIRECT;
    }

    if( mb->i_type == P_SKIP || mb->i_type == B_SKIP )
    {
        // b_skip_mc says the prediction is already in p_fdec, as after a successful
        // qenc_macroblock_probe_skip.
        if( !mb->b_skip_mc )
        {
            if( mb->i_type == P_SKIP )
            {
                int mvx, mvy;
                mv_clip( mb, mb->cache.mv[0][12], &mvx, &mvy );
                h->mc.mc_luma( mb->p_fdec[0], QENC_FDEC_STRIDE, mb->p_fref[0][0], mb->i_stride[0],
                               mvx, mvy, 16, 16, &h->sh.weight[0][0] );
                // With a zero vector no interpolation is needed and the interleaved reference is
                // split directly. Only the first plane's pointer is passed, so this relies on the
                // fixed position of the second plane beside it.
                if( !mvx && !mvy )
                    h->mc.load_deinterleave_8x8x2_fdec( mb->p_fdec[1], mb->p_fref[0][0][4], mb->i_stride[1] );
                else
                    h->mc.mc_chroma( mb->p_fdec[1], mb->p_fdec[2], QENC_FDEC_STRIDE, mb->p_fref[0][0][4],
                                     mb->i_stride[1], mvx, mvy, 8, 8 );
                for( int p = 1; p < 3; p++ )
                {
                    const qenc_weight_t *w = &h->sh.weight[0][p];
                    if( w->weightfn )
                        w->weightfn[8 >> 2]( mb->p_fdec[p], QENC_FDEC_STRIDE, mb->p_fdec[p], QENC_FDEC_STRIDE, w, 8 );
                }
            }
            else
                qenc_mb_mc( h );
        }
        // A skipped macroblock has no residual, but its neighbours' contexts read these counts, so
        // stale values must go.
        for( int i = 0; i < 24; i++ )
            nnz[qenc_block_cache_index[i]] = 0;
        nnz[46] = nnz[47] = 0;
        mb->i_cbp_luma = 0;
        mb->i_cbp_chroma = 0;
        mb->cbp[mb->i_mb_xy] = 0;
        return;
    }

    if( mb->i_type == I_16x16 )
    {
        mb->b_transform_8x8 = 0;
        if( mb->b_lossless )
            qenc_predict_lossless_16x16( h, mb->i_intra16x16_pred_mode );
        else
            h->predict_16x16[mb->i_intra16x16_pred_mode]( mb->p_fdec[0] );
        mb_encode_i16x16( h, i_qp );
    }
    else if( mb->i_type == I_8x8 )
    {
        ALIGNED_16( pixel edge[QENC_PREDICT_8x8_EDGE_SIZE + 3] );
        mb->b_transform_8x8 = 1;
        int i = 0;
        // The analysis has already coded this mode. Its saved pixels, counts and cbp are restored,
        // the levels too when i_skip_intra is 2, and only the last block is predicted and coded
        // again.
        if( mb->i_skip_intra )
        {
            h->mc.copy[QENC_PIXEL_16x16]( mb->p_fdec[0], QENC_FDEC_STRIDE, mb->i8x8_fdec_buf, 16, 16 );
#pragma GCC unroll 4
            for( int y = 0; y < 4; y++ )
                memcpy( &nnz[12 + 8*y], &mb->i8x8_nnz_buf[y], 4 );
            mb->i_cbp_luma = mb->i8x8_cbp;
            if( mb->i_skip_intra == 2 )
                memcpy( h->dct.luma8x8, mb->i8x8_dct_buf, sizeof(mb->i8x8_dct_buf) );
            i = 3;
        }
        // Prediction and coding alternate block by block, because each block predicts from the
        // reconstruction of those before it.
        for( ; i < 4; i++ )
        {
            pixel *p_dst = mb->p_fdec[0] + fdec_offset8( i );
            int i_mode = mb->cache.intra4x4_pred_mode[qenc_block_cache_index[4*i]];
            h->predict_8x8_filter( p_dst, edge, mb->i_neighbour8[i], i8x8_edge_needs[i_mode] );
            if( mb->b_lossless )
                qenc_predict_lossless_8x8( h, p_dst, edge, i, i_mode );
            else
                h->predict_8x8[i_mode]( p_dst, edge );
            qenc_mb_encode_i8x8( h, i, i_qp );
        }
    }
    else if( mb->i_type == I_4x4 )
    {
        mb->b_transform_8x8 = 0;
        int i = 0;
        if( mb->i_skip_intra )
        {
            h->mc.copy[QENC_PIXEL_16x16]( mb->p_fdec[0], QENC_FDEC_STRIDE, mb->i4x4_fdec_buf, 16, 16 );
#pragma GCC unroll 4
            for( int y = 0; y < 4; y++ )
                memcpy( &nnz[12 + 8*y], &mb->i4x4_nnz_buf[y], 4 );
            mb->i_cbp_luma = mb->i4x4_cbp;
            if( mb->i_skip_intra == 2 )
                memcpy( h->dct.luma4x4, mb->i4x4_dct_buf, sizeof(mb->i4x4_dct_buf) );
            i = 15;
        }
        for( ; i < 16; i++ )
        {
            pixel *p_dst = mb->p_fdec[0] + fdec_offset( i );
            int i_mode = mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]];
            // With the row above present but nothing to its right, the last pixel above is
            // repeated four times, as H.264 requires. For block 3 this writes into block 4, which
            // is coded later and overwrites it.
            if( ( mb->i_neighbour4[i] & ( QENC_MB_TOPRIGHT | QENC_MB_TOP ) ) == QENC_MB_TOP )
                memset( p_dst + 4 - QENC_FDEC_STRIDE, p_dst[3 - QENC_FDEC_STRIDE], 4 );
            if( mb->b_lossless )
                qenc_predict_lossless_4x4( h, p_dst, i, i_mode );
            else
                h->predict_4x4[i_mode]( p_dst );
            qenc_mb_encode_i4x4( h, i, i_qp );
        }
    }
    else
    {
        if( !mb->b_skip_mc )
            qenc_mb_mc( h );
        mb_encode_inter_luma( h, i_qp );
    }

    // The intra types are numbered below 4. Inter chroma was already predicted together with the
    // luma.
    if( mb->i_type < 4 )
    {
        if( mb->b_lossless )
            qenc_predict_lossless_chroma( h, mb->i_chroma_pred_mode );
        else
        {
            h->predict_8x8c[mb->i_chroma_pred_mode]( mb->p_fdec[1] );
            h->predict_8x8c[mb->i_chroma_pred_mode]( mb->p_fdec[2] );
        }
    }
    qenc_mb_encode_chroma( h, mb->i_type >= 4, mb->i_chroma_qp );

    // Bits 0 to 3 are luma and 4 to 5 chroma. CABAC contexts also need the DC flags, in bits 8 to
    // 10. Luma 5, chroma 2 and a DC in the first chroma plane give 0x225.
    int cbp = mb->i_cbp_chroma << 4 | mb->i_cbp_luma;
    if( h->param.b_cabac )
        cbp |= nnz[44] << 8 | nnz[46] << 9 | nnz[47] << 10;
    mb->cbp[mb->i_mb_xy] = (int16_t)cbp;

    if( !b_force_no_skip )
    {
        /* Two halves (16x8 or 8x16) with the skip's vector and reference are
         * a skip too: the decoder predicts the same 16x16 block from it.
         * The cache position of the bottom-right 8x8 lies in the second half. */
        const int last = 12 + 2 + 2*8;
        // Decided only now because it depends on the residual having vanished. The cbp[] entry
        // needs no change: with both cbp parts 0, the chroma DC flags are 0 as well.
        if( mb->i_type == P_L0 && !( mb->i_cbp_luma | mb->i_cbp_chroma ) &&
            mb->cache.mv[0][12][0] == mb->cache.pskip_mv[0] && mb->cache.mv[0][12][1] == mb->cache.pskip_mv[1] &&
            mb->cache.ref[0][12] == 0 &&
            ( mb->i_partition == PART_16x16 ||
              ( mb->i_partition != PART_8x8 && mb->cache.mv[0][last][0] == mb->cache.pskip_mv[0] &&
                mb->cache.mv[0][last][1] == mb->cache.pskip_mv[1] && mb->cache.ref[0][last] == 0 ) ) )
        {
            mb->i_type = P_SKIP;
            mb->i_partition = PART_16x16;
        }
        else if( mb->i_type == B_DIRECT && !( mb->i_cbp_luma | mb->i_cbp_chroma ) )
            mb->i_type = B_SKIP;
    }
}

void qenc_noise_reduction_band_start( qenc_t *band )
{
    // Points the band at its own arrays, as its pointers may still lead into another context. The
    // offsets are kept, while sums and counts start from 0 so that the gathering adds only what
    // this band measured.
    band->nr_offset = band->nr_offset_denoise;
    band->nr_residual_sum = band->nr_residual_sum_buf[0];
    band->nr_count = band->nr_count_buf[0];
    memset( band->nr_residual_sum_buf, 0, sizeof(band->nr_residual_sum_buf) );
    memset( band->nr_count_buf, 0, sizeof(band->nr_count_buf) );
}

/* Adds the residual sums and counts of src's set s_src into dst's set s_dst. */
static void noise_reduction_add( qenc_t *dst, int s_dst, const qenc_t *src, int s_src )
{
#pragma GCC unroll 3
    for( int cat = 0; cat < 3; cat++ )
    {
        for( int i = 0; i < 64; i++ )
            dst->nr_residual_sum_buf[s_dst][cat][i] += src->nr_residual_sum_buf[s_src][cat][i];
        dst->nr_count_buf[s_dst][cat] += src->nr_count_buf[s_src][cat];
    }
}

void qenc_noise_reduction_band_gather( qenc_t *h, const qenc_t *band )
{
    // Adds into h without a lock, so bands must be finished and gathered one at a time. Both sets
    // are kept apart here.
    noise_reduction_add( h, 0, band, 0 );
    noise_reduction_add( h, 1, band, 1 );
}

void qenc_noise_reduction_fold( qenc_t *h )
{
    // Merges set 1 into set 0 and clears it, so that a second call adds nothing twice.
    noise_reduction_add( h, 0, h, 1 );
    memset( h->nr_residual_sum_buf[1], 0, sizeof(h->nr_residual_sum_buf[1]) );
    memset( h->nr_count_buf[1], 0, sizeof(h->nr_count_buf[1]) );
}

void qenc_noise_reduction_update( qenc_t *h )
{
    // Only set 0 is used for the new offsets, so anything in set 1 counts only after
    // qenc_noise_reduction_fold.
    h->nr_offset = h->nr_offset_denoise;
    h->nr_residual_sum = h->nr_residual_sum_buf[0];
    h->nr_count = h->nr_count_buf[0];
#pragma GCC unroll 3
    for( int cat = 0; cat < 3; cat++ )
    {
        int dct8x8 = cat == 1;
        int size = dct8x8 ? 64 : 16;
        const uint16_t *weight = dct8x8 ? qenc_dct8_weight2 : qenc_dct4_weight2;
        // Halving sums and count together keeps their ratio, bounds the totals and lets older
        // pictures fade from the average.
        if( h->nr_count[cat] > ( dct8x8 ? ( 1u << 16 ) : ( 1u << 18 ) ) )
        {
            for( int i = 0; i < size; i++ )
                h->nr_residual_sum[cat][i] >>= 1;
            h->nr_count[cat] >>= 1;
        }
        // The larger the usual size of a coefficient, the smaller its offset. With strength 100,
        // count 1000, sum 50000 and weight 256 it is (100000 + 25000) / 50001 = 2. The half sum
        // rounds, the added 1 avoids a division by zero, and 64 bits hold the products.
        for( int i = 0; i < size; i++ )
            h->nr_offset[cat][i] =
                (uint16_t)( ( (uint64_t)h->param.analyse.i_nr * h->nr_count[cat] + h->nr_residual_sum[cat][i] / 2 )
                          / ( ( (uint64_t)h->nr_residual_sum[cat][i] * weight[i] / 256 ) + 1 ) );
        // The DC is left alone, since shrinking it would shift the brightness of the whole block.
        h->nr_offset[cat][0] = 0;
    }
}

/* ---- Partition encodes for rate-distortion measurements ---- */

static int encode_p8x8_luma( qenc_t *h, int i8 )
{
    // Codes one 8x8 block over the prediction in p_fdec and returns whether levels remain. Only
    // the block limit of 4 applies, as the macroblock's total is unknown here; the cbp is left to
    // the caller.
    qenc_mb_t *mb = &h->mb;
    int i_qp = mb->i_qp;
    pixel *p_fenc = mb->p_fenc[0] + fenc_offset8( i8 );
    pixel *p_fdec = mb->p_fdec[0] + fdec_offset8( i8 );
    int b_decimate = mb->b_dct_decimate;

    if( mb->b_lossless )
    {
        int nz;
        if( mb->b_transform_8x8 )
        {
            nz = h->zigzagf.subtract_8x8( h->dct.luma8x8[i8], p_fenc, p_fdec );
            set_nnz8x8( h, i8, (uint8_t)nz );
        }
        else
        {
            nz = 0;
            for( int i4 = 4*i8; i4 < 4*i8 + 4; i4++ )
            {
                int n = h->zigzagf.subtract_4x4( h->dct.luma4x4[i4], mb->p_fenc[0] + fenc_offset( i4 ),
                                                 mb->p_fdec[0] + fdec_offset( i4 ) );
                *nnz_at( h, i4 ) = (uint8_t)n;
                nz |= n;
            }
        }
        return nz;
    }

    if( mb->b_transform_8x8 )
    {
        ALIGNED_16( dctcoef dct8x8[64] );
        h->dctf.sub8x8_dct8( dct8x8, p_fenc, p_fdec );
        denoise( h, dct8x8, 1, 64 );
        int nz = quant_8x8( h, dct8x8, i_qp, 1, 0, i8 );
        if( nz )
        {
            h->zigzagf.scan_8x8( h->dct.luma8x8[i8], dct8x8 );
            // The decimation result replaces nz, so a dropped block is neither reconstructed nor
            // counted.
            if( b_decimate && !mb->b_trellis )
                nz = h->quantf.decimate_score64( h->dct.luma8x8[i8] ) >= 4;
        }
        if( nz )
        {
            h->quantf.dequant_8x8( dct8x8, h->dequant8_mf[1], i_qp );
            h->dctf.add8x8_idct8( p_fdec, dct8x8 );
        }
        set_nnz8x8( h, i8, (uint8_t)nz );
        return nz;
    }

    ALIGNED_16( dctcoef dct4x4[4][16] );
    int score = 0, nz = 0;
    h->dctf.sub8x8_dct( dct4x4, p_fenc, p_fdec );
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
    {
        int i4 = 4*i8 + k;
        denoise( h, dct4x4[k], 0, 16 );
        int n = quant_4x4( h, dct4x4[k], i_qp, 1, QENC_CAT_LUMA_4x4, 0, 0, i4 );
        *nnz_at( h, i4 ) = (uint8_t)n;
        if( n )
        {
            h->zigzagf.scan_4x4( h->dct.luma4x4[i4], dct4x4[k] );
            h->quantf.dequant_4x4( dct4x4[k], h->dequant4_mf[1], i_qp );
            if( b_decimate )
                score += h->quantf.decimate_score16( h->dct.luma4x4[i4] );
            nz = 1;
        }
    }
    // Nothing has been added to p_fdec yet, so returning here leaves the prediction as the
    // reconstruction.
    if( ( b_decimate && score < 4 ) || !nz )
    {
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
            *nnz_at( h, 4*i8 + k ) = 0;
        return 0;
    }
    h->dctf.add8x8_idct( p_fdec, dct4x4 );
    return 1;
}

/* The chroma 4x4 block of each plane beneath luma 8x8 block i8. */
static void encode_p8x8_chroma( qenc_t *h, int i8 )
{
    qenc_mb_t *mb = &h->mb;
    int i_qp = mb->i_chroma_qp;
    int off_e = 4*( i8 & 1 ) + 4*( i8 >> 1 )*QENC_FENC_STRIDE;
    int off_d = 4*( i8 & 1 ) + 4*( i8 >> 1 )*QENC_FDEC_STRIDE;
#pragma GCC unroll 2
    for( int ch = 0; ch < 2; ch++ )
    {
        // In 4:2:0 an 8x8 luma block covers one 4x4 block in each plane: i8 2 gives blocks 18 and
        // 22.
        int blk = 16 + 4*ch + i8;
        pixel *p_fenc = mb->p_fenc[1 + ch] + off_e;
        pixel *p_fdec = mb->p_fdec[1 + ch] + off_d;
        if( mb->b_lossless )
        {
            dctcoef dc;
            int nz = h->zigzagf.subtract_4x4ac( h->dct.luma4x4[blk], p_fenc, p_fdec, &dc );
            h->mb.cache.non_zero_count[qenc_block_cache_index[blk]] = (uint8_t)nz;
            continue;
        }
        ALIGNED_16( dctcoef dct4x4[16] );
        h->dctf.sub4x4_dct( dct4x4, p_fenc, p_fdec );
        denoise( h, dct4x4, 2, 16 );
        // The chroma DC is coded jointly for four blocks and cannot be measured for one alone, so
        // it is removed and only the AC enters this partial encode.
        dct4x4[0] = 0;
        int nz = quant_4x4( h, dct4x4, i_qp, 3, QENC_CAT_CHROMA_AC, 0, 1, blk );
        h->mb.cache.non_zero_count[qenc_block_cache_index[blk]] = (uint8_t)nz;
        if( nz )
        {
            h->zigzagf.scan_4x4( h->dct.luma4x4[blk], dct4x4 );
            h->quantf.dequant_4x4( dct4x4, h->dequant4_mf[3], i_qp );
            h->dctf.add4x4_idct( p_fdec, dct4x4 );
        }
    }
}

void qenc_macroblock_encode_p8x8( qenc_t *h, int i8 )
{
    qenc_mb_t *mb = &h->mb;
    // Predicts the partition unless the caller has already left its prediction in p_fdec.
    if( !mb->b_skip_mc )
        qenc_mb_mc_8x8( h, i8 );
    int nz = encode_p8x8_luma( h, i8 );
    encode_p8x8_chroma( h, i8 );
    // Set to 2 even if no level was found, so the chroma AC counts as sent in this measurement.
    mb->i_cbp_chroma = 2;
    // Replaces just this partition's bit: cbp 15 with partition 1 now empty becomes 13.
    mb->i_cbp_luma = ( mb->i_cbp_luma & ~( 1 << i8 ) ) | ( !!nz << i8 );
}

void qenc_macroblock_encode_p4x4( qenc_t *h, int i4 )
{
    // Luma only, with no motion compensation and no cbp update: the caller must have put the
    // prediction in p_fdec.
    qenc_mb_t *mb = &h->mb;
    pixel *p_fenc = mb->p_fenc[0] + fenc_offset( i4 );
    pixel *p_fdec = mb->p_fdec[0] + fdec_offset( i4 );
    if( mb->b_lossless )
    {
        *nnz_at( h, i4 ) = (uint8_t)h->zigzagf.subtract_4x4( h->dct.luma4x4[i4], p_fenc, p_fdec );
        return;
    }
    ALIGNED_16( dctcoef dct4x4[16] );
    h->dctf.sub4x4_dct( dct4x4, p_fenc, p_fdec );
    denoise( h, dct4x4, 0, 16 );
    int nz = quant_4x4( h, dct4x4, mb->i_qp, 1, QENC_CAT_LUMA_4x4, 0, 0, i4 );
    *nnz_at( h, i4 ) = (uint8_t)nz;
    if( nz )
    {
        h->zigzagf.scan_4x4( h->dct.luma4x4[i4], dct4x4 );
        h->quantf.dequant_4x4( dct4x4, h->dequant4_mf[1], mb->i_qp );
        h->dctf.add4x4_idct( p_fdec, dct4x4 );
    }
}

/* ---- Skip probing ---- */

/* Luma of a skip candidate: 1 while the residual would quantise away (or be
 * decimated), with the running decimation score below 6. */
static int probe_skip_luma( qenc_t *h )
{
    // Uses the plain quantiser even when trellis is on, and local buffers for the levels, so a
    // failed probe leaves the stored levels and counts as they were.
    qenc_mb_t *mb = &h->mb;
    int i_qp = mb->i_qp;
    int score = 0;
#pragma GCC unroll 4
    for( int i8 = 0; i8 < 4; i8++ )
    {
        ALIGNED_16( dctcoef dct4x4[4][16] );
        ALIGNED_16( dctcoef scanned[16] );
        h->dctf.sub8x8_dct( dct4x4, mb->p_fenc[0] + fenc_offset8( i8 ), mb->p_fdec[0] + fdec_offset8( i8 ) );
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            denoise( h, dct4x4[k], 0, 16 );
            if( !h->quantf.quant_4x4( dct4x4[k], h->quant4_mf[1][i_qp], h->quant4_bias[1][i_qp] ) )
                continue;
            h->zigzagf.scan_4x4( scanned, dct4x4[k] );
            // The score runs on over all four 8x8 blocks: 2, then 3, is still a skip, and a
            // further 1 makes 6 and ends the probe.
            score += h->quantf.decimate_score16( scanned );
            if( score >= 6 )
                return 0;
        }
    }
    return 1;
}

static int probe_skip_chroma_plane( qenc_t *h, int p, int thresh )
{
    qenc_mb_t *mb = &h->mb;
    int i_qp = mb->i_chroma_qp;
    pixel *p_fenc = mb->p_fenc[p], *p_fdec = mb->p_fdec[p];
    int ssd = h->pixf.ssd[QENC_PIXEL_8x8]( p_fenc, QENC_FENC_STRIDE, p_fdec, QENC_FDEC_STRIDE );
    // The tests go from cheap to costly: a small enough error passes without any transform.
    if( ssd < thresh )
        return 1;

    ALIGNED_16( dctcoef dct4x4[4][16] );
    ALIGNED_16( dctcoef dct_dc[4] );
    if( mb->b_noise_reduction )
    {
        h->dctf.sub8x8_dct( dct4x4, p_fenc, p_fdec );
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            denoise( h, dct4x4[k], 2, 16 );
            dct_dc[k] = dct4x4[k][0];
        }
    }
    else
        h->dctf.sub8x8_dct_dc( dct_dc, p_fenc, p_fdec );
    // One surviving DC level rules out the skip, since DC is never decimated away in the real
    // encode.
    if( h->quantf.quant_2x2_dc( dct_dc, h->quant4_mf[3][i_qp][0] >> 1, h->quant4_bias[3][i_qp][0] << 1 ) )
        return 0;
    // With the DC gone, an error below four times the threshold is accepted without testing the
    // AC.
    if( ssd < 4*thresh )
        return 1;

    // With noise reduction the full transform has already been done above for the DCs.
    if( !mb->b_noise_reduction )
        h->dctf.sub8x8_dct( dct4x4, p_fenc, p_fdec );
    int score = 0;
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
    {
        ALIGNED_16( dctcoef scanned[16] );
        dct4x4[k][0] = 0;
        denoise( h, dct4x4[k], 2, 16 );
        if( !h->quantf.quant_4x4( dct4x4[k], h->quant4_mf[3][i_qp], h->quant4_bias[3][i_qp] ) )
            continue;
        h->zigzagf.scan_4x4( scanned, dct4x4[k] );
        score += h->quantf.decimate_score15( scanned );
        // The same limit of 7 at which qenc_mb_encode_chroma keeps the AC of a plane.
        if( score >= 7 )
            return 0;
    }
    return 1;
}

int qenc_macroblock_probe_skip( qenc_t *h, int b_bidir )
{
    qenc_mb_t *mb = &h->mb;
    int mvx = 0, mvy = 0;
    // For P the skip prediction is built here from reference 0 and the predicted vector. For a
    // bidirectional probe the caller must already have put the prediction for all three planes in
    // p_fdec.
    if( !b_bidir )
    {
        mv_clip( mb, mb->cache.pskip_mv, &mvx, &mvy );
        h->mc.mc_luma( mb->p_fdec[0], QENC_FDEC_STRIDE, mb->p_fref[0][0], mb->i_stride[0],
                       mvx, mvy, 16, 16, &h->sh.weight[0][0] );
    }
    // Luma is tested first so that a failure saves the chroma prediction. After a failure in a P
    // probe p_fdec no longer holds what it held before.
    if( !probe_skip_luma( h ) )
        return 0;

    // A value of 10 lets a plane with an error below 10 pass at once, and one below 40 pass if its
    // DC quantises to nothing.
    int thresh = ( qenc_lambda2_table[mb->i_chroma_qp] + 32 ) >> 6;
    if( !b_bidir )
    {
        if( !mvx && !mvy )
            h->mc.load_deinterleave_8x8x2_fdec( mb->p_fdec[1], mb->p_fref[0][0][4], mb->i_stride[1] );
        else
            h->mc.mc_chroma( mb->p_fdec[1], mb->p_fdec[2], QENC_FDEC_STRIDE, mb->p_fref[0][0][4],
                             mb->i_stride[1], mvx, mvy, 8, 8 );
    }
    for( int p = 1; p < 3; p++ )
    {
        const qenc_weight_t *w = &h->sh.weight[0][p];
        if( !b_bidir && w->weightfn )
            w->weightfn[8 >> 2]( mb->p_fdec[p], QENC_FDEC_STRIDE, mb->p_fdec[p], QENC_FDEC_STRIDE, w, 8 );
        if( !probe_skip_chroma_plane( h, p, thresh ) )
            return 0;
    }
    // Set only on success: the prediction in p_fdec is complete and qenc_macroblock_encode will
    // not repeat it. Code that overwrites p_fdec in between must reset the flag.
    mb->b_skip_mc = 1;
    return 1;
}
