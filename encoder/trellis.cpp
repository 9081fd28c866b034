/* Trellis quantisation: for each coefficient of a block choose the rounded
 * level or the one below it so that weighted squared error plus lambda times
 * the block's bits is smallest.  Under CABAC the bits come from the current
 * context states and the search is exact over the level-context machine;
 * under CAVLC a greedy search prices the block with the CAVLC bit count. */
#include "encoder/rdo.h"

#include <math.h>

#include "encoder/cabac.h"
#include "encoder/cavlc.h"

namespace {

/* An inactive node. */
const int64_t TRELLIS_SCORE_MAX = 1LL << 50;

/* Context offsets by [field][category]. */
const uint16_t sig_offset[2][6] = { { 105, 120, 134, 149, 152, 402 }, { 277, 292, 306, 321, 324, 436 } };
const uint16_t last_offset[2][6] = { { 166, 181, 195, 210, 213, 417 }, { 338, 353, 367, 382, 385, 451 } };
const uint16_t level_offset[6] = { 227, 237, 247, 257, 266, 426 };

/* The level-context machine by node: nodes 0-3 no level above 1 yet and 0,
 * 1, 2, 3+ levels of 1; nodes 4-7 1, 2, 3, 4+ levels above 1. */
const uint8_t node_ctx_first[8] = { 1, 2, 3, 4, 0, 0, 0, 0 };
const uint8_t node_ctx_gt1[8]   = { 5, 5, 5, 5, 6, 7, 8, 9 };
const uint8_t node_next_one[8]  = { 1, 2, 3, 3, 4, 5, 6, 7 };
const uint8_t node_next_gt1[8]  = { 4, 4, 4, 4, 5, 6, 7, 7 };

/* Psy weights: nearest integer to 16 sqrt(w) of each transform norm. */
struct psy_weights_t
{
    int w4[16];
    int w8[64];
    psy_weights_t()
    {
        for( int i = 0; i < 16; i++ )
            w4[i] = (int)lround( 16.0 * sqrt( (double)qenc_dct4_weight2[i] ) );
        for( int i = 0; i < 64; i++ )
            w8[i] = (int)lround( 16.0 * sqrt( (double)qenc_dct8_weight2[i] ) );
    }
};
const psy_weights_t &psy_weights()
{
    static const psy_weights_t w;
    return w;
}

/* One block as the search sees it, in scan order. */
struct trellis_block_t
{
    dctcoef *dct;               /* column-major coefficients, replaced by levels */
    const uint8_t *scan;        /* scan position -> coefficient index */
    const uint16_t *mf;         /* quantiser multipliers by coefficient index */
    const uint16_t *bias;       /* deadzone quantiser's rounding by coefficient index */
    const int *unquant;         /* dequantiser multipliers by coefficient index */
    const int *weight;          /* distortion weights by scan position (NULL: 256) */
    const dctcoef *orig;        /* the source's own coefficients (psy), or NULL */
    const int *psy_weight;      /* by coefficient index */
    int psy;
    int num;                    /* coefficients: 4, 16 or 64 */
    int first;                  /* first coded scan position */
    int cat;
    int b_dc;
    int64_t lambda2;
};

inline int quant_mf( const trellis_block_t &b, int z ) { return b.b_dc ? b.mf[0] >> 1 : b.mf[z]; }
inline int dequant( const trellis_block_t &b, int z, int l )
{
    int u = b.b_dc ? b.unquant[0] << 1 : b.unquant[z];
    return ( u * l + 128 ) >> 8;
}
inline int64_t weight_at( const trellis_block_t &b, int i ) { return b.weight ? b.weight[i] : 256; }

/* The last scan position whose coefficient survives rounding to nearest; -1
 * when none does. */
int trellis_last( const trellis_block_t &b )
{
    const uint32_t f = 1 << 15;
    for( int i = b.num - 1; i >= b.first; i-- )
    {
        int z = b.scan[i];
        if( (uint32_t)( (int64_t)b.dct[z] * quant_mf( b, z ) + f - 1 ) >= 2*f )
            return i;
    }
    return -1;
}

/* Psy-weighted distortion of reconstructing coefficient c (sign s) at
 * dequantised magnitude dq. */
inline int64_t trellis_distortion( const trellis_block_t &b, int i, int z, int c, int s, int dq )
{
    int64_t d = abs( c ) - dq;
    int64_t dist = d * d * weight_at( b, i );
    if( b.psy && b.orig && z != 0 )
    {
        int64_t r = (int64_t)b.orig[z] - c + s * dq;
        dist -= (int64_t)b.psy * b.psy_weight[z] * ( r < 0 ? -r : r );
    }
    return dist;
}

int eg0_bits( int v )
{
    return 2 * ( 31 - __builtin_clz( (unsigned)v + 1 ) ) + 1;
}

struct trellis_node_t
{
    int64_t score;
    int level_idx;
    uint8_t ctx[10];
};

/* The position's flag states: significance and last (unused where the
 * position codes no flags). */
struct trellis_flags_t
{
    int has_flags;
    uint8_t sig;
    uint8_t last;
};

/* Bits (1/256 units) of coding level l at a position from node j, whose
 * level-context states ctx advance in place; *nj is the node after it. */
inline int64_t trellis_level_bits( const trellis_flags_t &f, int l, int j, uint8_t *ctx, int *nj )
{
    int64_t bits = 0;
    *nj = j;
    if( !( l == 0 && j == 0 ) && f.has_flags )
        bits += qenc_cabac_bit_cost[f.sig ^ ( l != 0 )];
    if( l == 0 )
        return bits;
    if( f.has_flags )
        bits += qenc_cabac_bit_cost[f.last ^ ( j == 0 )];
    int c1 = node_ctx_first[j];
    bits += qenc_cabac_bit_cost[ctx[c1] ^ ( l > 1 )];
    ctx[c1] = qenc_cabac_next_state[ctx[c1]][l > 1];
    if( l == 1 )
    {
        *nj = node_next_one[j];
        return bits + 256;
    }
    int c2 = node_ctx_gt1[j];
    int p = QENC_MIN( l - 1, 14 );
    bits += qenc_cabac_level_prefix_size[p][ctx[c2]];
    ctx[c2] = qenc_cabac_level_prefix_state[p][ctx[c2]];
    if( l >= 15 )
        bits += 256 * eg0_bits( l - 15 );
    *nj = node_next_gt1[j];
    return bits;
}

/* Error of reconstructing the coefficient at level l (dequantised dq) on a
 * path leaving node j. */
inline int64_t trellis_path_distortion( const trellis_block_t &b, int i, int z, int c, int s, int dq, int j )
{
    if( j == 0 && i == 0 && !b.b_dc )
    {
        /* The block's only level would be its first coefficient: the
         * decoder's DC-only rounding decides the error. */
        int64_t e = (int64_t)s * abs( c ) - ( ( s * dq + 8 ) & ~15 );
        return e * e * weight_at( b, i );
    }
    return trellis_distortion( b, i, z, c, s, dq );
}

/* The deadzone quantiser's levels, priced along the search as one more path
 * that never merges: the node search keeps one path per node, and a path
 * merged away keeps no context states of its own, so without it the search
 * could end above the levels the plain quantiser would give. */
struct trellis_deadzone_t
{
    int64_t score;
    int node;
    uint8_t ctx[10];
    int16_t level[64];
};

int trellis_cabac( qenc_t *h, trellis_block_t &b, int last )
{
    int b_field = h->mb.b_interlaced;
    const uint8_t *state = h->cabac.state;
    const uint8_t *sig_state = state + sig_offset[b_field][b.cat];
    const uint8_t *last_state = state + last_offset[b_field][b.cat];
    /* Flags are not coded at a block's final position; 15-coefficient blocks
     * number their contexts from their first coefficient. */
    int ctx_base = b.first;
    int final_pos = b.num - 1;

    int16_t levels[8 * 64 + 8];
    int16_t next[8 * 64 + 8];
    int n_levels = 0;

    trellis_node_t nodes[2][8];
    trellis_node_t *prev = nodes[0], *cur = nodes[1];
    for( int j = 0; j < 8; j++ )
    {
        prev[j].score = TRELLIS_SCORE_MAX;
        prev[j].level_idx = -1;
    }
    prev[0].score = 0;
    memcpy( prev[0].ctx, state + level_offset[b.cat], 10 );
    trellis_deadzone_t dz;
    dz.score = 0;
    dz.node = 0;
    memcpy( dz.ctx, prev[0].ctx, 10 );

    for( int i = last; i >= b.first; i-- )
    {
        int z = b.scan[i];
        int c = b.dct[z];
        int s = c < 0 ? -1 : 1;
        int ac = abs( c );
        int mf = quant_mf( b, z );
        int q = (int)( ( (int64_t)ac * mf + ( 1 << 15 ) ) >> 16 );
        trellis_flags_t fl;
        fl.has_flags = i != final_pos;
        fl.sig = fl.last = 0;
        if( fl.has_flags )
        {
            int k = i - ctx_base;
            fl.sig = sig_state[b.cat == QENC_CAT_LUMA_8x8 ? qenc_cabac_significant_coeff_flag_offset_8x8[b_field][i] : k];
            fl.last = last_state[b.cat == QENC_CAT_LUMA_8x8 ? qenc_cabac_last_coeff_flag_offset_8x8[i] : k];
        }

        if( q == 0 )
        {
            /* Zero on every path: nodes that already hold a level pay for a
             * zero significance flag.  The error of the zero is the same on
             * every path, node 0 included, so no path is charged it (charging
             * only the nodes that hold a level would favour paths that take
             * their last level later). */
            int64_t sig0 = fl.has_flags ? qenc_cabac_bit_cost[fl.sig] : 0;
            for( int j = 1; j < 8; j++ )
                if( prev[j].score < TRELLIS_SCORE_MAX )
                {
                    prev[j].score += ( sig0 * b.lambda2 ) >> 4;
                    levels[n_levels] = 0;
                    next[n_levels] = (int16_t)prev[j].level_idx;
                    prev[j].level_idx = n_levels++;
                }
            /* Node 0 lies after the block's last level: nothing to pay. */
            if( dz.node )
                dz.score += ( sig0 * b.lambda2 ) >> 4;
            dz.level[i] = 0;
            continue;
        }

        for( int j = 0; j < 8; j++ )
        {
            cur[j].score = TRELLIS_SCORE_MAX;
            cur[j].level_idx = -1;
        }
        uint32_t bias = b.b_dc ? (uint32_t)b.bias[0] << 1 : b.bias[z];
        int dz_level = (int)( ( ( (uint32_t)ac + bias ) * (uint32_t)mf ) >> 16 );
        dz_level = QENC_MAX( q - 1, QENC_MIN( dz_level, q ) );
        for( int cand = 0; cand < 2; cand++ )
        {
            int l = q - cand;
            int dq = dequant( b, z, l );
            /* The error depends on the node only for node 0 (see
             * trellis_path_distortion): two values serve all paths. */
            const int64_t dist = trellis_distortion( b, i, z, c, s, dq );
            const int64_t dist0 = i == 0 && !b.b_dc ? trellis_path_distortion( b, i, z, c, s, dq, 0 ) : dist;
            for( int j = 0; j < 8; j++ )
            {
                if( prev[j].score >= TRELLIS_SCORE_MAX )
                    continue;
                uint8_t ctx[10];
                memcpy( ctx, prev[j].ctx, 10 );
                int nj;
                int64_t bits = trellis_level_bits( fl, l, j, ctx, &nj );
                int64_t score = prev[j].score + ( ( bits * b.lambda2 ) >> 4 ) + ( j ? dist : dist0 );
                if( score < cur[nj].score )
                {
                    cur[nj].score = score;
                    memcpy( cur[nj].ctx, ctx, 10 );
                    levels[n_levels] = (int16_t)l;
                    next[n_levels] = (int16_t)prev[j].level_idx;
                    cur[nj].level_idx = n_levels++;
                }
            }
            if( l == dz_level )
            {
                int nj;
                int64_t bits = trellis_level_bits( fl, l, dz.node, dz.ctx, &nj );
                dz.score += ( ( bits * b.lambda2 ) >> 4 ) + ( dz.node ? dist : dist0 );
                dz.node = nj;
                dz.level[i] = (int16_t)l;
            }
        }
        trellis_node_t *t = prev;
        prev = cur;
        cur = t;
    }

    int best = 0;
    for( int j = 1; j < 8; j++ )
        if( prev[j].score < prev[best].score )
            best = j;
    int sign[64];
    for( int i = b.first; i <= last; i++ )
        sign[i] = b.dct[b.scan[i]] < 0 ? -1 : 1;
    for( int i = b.first; i < b.num; i++ )
        b.dct[b.scan[i]] = 0;
    if( dz.score < prev[best].score )
    {
        int nz = 0;
        for( int i = b.first; i <= last; i++ )
        {
            b.dct[b.scan[i]] = (dctcoef)( sign[i] * dz.level[i] );
            nz |= dz.level[i];
        }
        return !!nz;
    }
    if( best == 0 )
        return 0;
    int pos = b.first;
    for( int k = prev[best].level_idx; k >= 0 && pos <= last; k = next[k], pos++ )
        b.dct[b.scan[pos]] = (dctcoef)( sign[pos] * levels[k] );
    return 1;
}

/* Bits of the block's current levels under CAVLC at nC class nc. */
int cavlc_block_bits( qenc_t *h, const trellis_block_t &b, int nc )
{
    ALIGNED_16( dctcoef l[16] );
    for( int i = 0; i < b.num; i++ )
        l[i] = b.dct[b.scan[i]];
    int *counter = qenc_cavlc_bit_counter( h );
    int saved = *counter;
    *counter = 0;
    qenc_cavlc_rd_residual_block( h, b.cat, l + b.first, nc );
    int bits = *counter;
    *counter = saved;
    return bits;
}

int trellis_cavlc( qenc_t *h, trellis_block_t &b, int last, int nc )
{
    int64_t delta[16];
    int lo[16], hi[16];
    for( int i = 0; i < b.num; i++ )
    {
        delta[i] = 0;
        if( i < b.first || i > last )
        {
            if( i >= b.first )
                b.dct[b.scan[i]] = 0;
            continue;
        }
        int z = b.scan[i];
        int c = b.dct[z];
        int s = c < 0 ? -1 : 1;
        int ac = abs( c );
        int mf = quant_mf( b, z );
        int q = (int)( ( (int64_t)ac * mf + ( 1 << 15 ) ) >> 16 );
        if( q == 0 )
        {
            b.dct[z] = 0;
            continue;
        }
        int64_t w = weight_at( b, i );
        int64_t d1 = ac - dequant( b, z, q - 1 ), d0 = ac - dequant( b, z, q );
        delta[i] = w * ( d1*d1 - d0*d0 );
        if( b.psy && b.orig && z != 0 )
        {
            int64_t r1 = (int64_t)b.orig[z] - c + s * dequant( b, z, q - 1 );
            int64_t r0 = (int64_t)b.orig[z] - c + s * dequant( b, z, q );
            delta[i] += (int64_t)b.psy * b.psy_weight[z] * ( ( r1 < 0 ? -r1 : r1 ) - ( r0 < 0 ? -r0 : r0 ) );
        }
        hi[i] = s * q;
        lo[i] = s * ( q - 1 );
        b.dct[z] = (dctcoef)( ( ( (int64_t)ac * mf + ( 1 << 14 ) ) >> 16 ) == q ? hi[i] : lo[i] );
    }

    int64_t score = (int64_t)cavlc_block_bits( h, b, nc ) * b.lambda2 * 16;
    for( ;; )
    {
        int best = -1;
        int64_t best_score = score, best_bits = 0;
        for( int i = b.first; i <= last; i++ )
        {
            if( !delta[i] )
                continue;
            int z = b.scan[i];
            int old = b.dct[z];
            int to_lo = old == hi[i];
            b.dct[z] = (dctcoef)( to_lo ? lo[i] : hi[i] );
            int64_t bits = (int64_t)cavlc_block_bits( h, b, nc ) * b.lambda2 * 16;
            b.dct[z] = (dctcoef)old;
            int64_t cand = bits + ( to_lo ? delta[i] : -delta[i] );
            if( cand < best_score )
            {
                best = i;
                best_score = cand;
                best_bits = bits;
            }
        }
        if( best < 0 )
            break;
        int z = b.scan[best];
        b.dct[z] = (dctcoef)( b.dct[z] == hi[best] ? lo[best] : hi[best] );
        delta[best] = 0;
        score = best_bits;
    }

    int nz = 0;
    for( int i = b.first; i < b.num; i++ )
        nz |= b.dct[b.scan[i]];
    return !!nz;
}

int nc_class_of( qenc_t *h, int block )
{
    return qenc_cavlc_pred_nC_class( h->mb.cache.non_zero_count, qenc_block_cache_index[block] );
}

int trellis_run( qenc_t *h, trellis_block_t &b, int nc )
{
    int last = trellis_last( b );
    if( last < 0 )
    {
        for( int i = b.first; i < b.num; i++ )
            b.dct[b.scan[i]] = 0;
        return 0;
    }
    if( h->param.b_cabac )
        return trellis_cabac( h, b, last );
    return trellis_cavlc( h, b, last, nc );
}

/* The chroma DC levels in coded order: the 2x2 transform leaves its second
 * and third results swapped against it. */
const uint8_t chroma_dc_scan[4] = { 0, 2, 1, 3 };

} // namespace

int qenc_trellis_quant_4x4( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int ctx_block_cat,
                            int b_intra, int b_chroma, int idx )
{
    qenc_mb_t *mb = &h->mb;
    int b_field = mb->b_interlaced;
    trellis_block_t b;
    b.dct = dct;
    b.scan = qenc_zigzag_scan4[b_field];
    b.mf = h->quant4_mf[i_quant_cat][i_qp];
    b.bias = h->quant4_bias[i_quant_cat][i_qp];
    b.unquant = h->unquant4_mf[i_quant_cat][i_qp];
    b.weight = qenc_dct4_weight2_zigzag[b_field];
    b.psy = b_chroma ? 0 : mb->i_psy_trellis;
    b.orig = !b_chroma && idx >= 0 && idx < 16 ? mb->fenc_dct4[idx] : NULL;
    b.psy_weight = psy_weights().w4;
    b.num = 16;
    b.first = ctx_block_cat == QENC_CAT_LUMA_AC || ctx_block_cat == QENC_CAT_CHROMA_AC;
    b.cat = ctx_block_cat;
    b.b_dc = 0;
    b.lambda2 = mb->i_trellis_lambda2[b_chroma][b_intra];
    /* Chroma blocks pass their block number (16..23) for the CAVLC nC. */
    int nc = h->param.b_cabac ? 0 : nc_class_of( h, QENC_MIN( idx, 23 ) );
    return trellis_run( h, b, nc );
}

int qenc_trellis_quant_dc( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int ctx_block_cat,
                           int b_intra, int b_chroma )
{
    qenc_mb_t *mb = &h->mb;
    trellis_block_t b;
    int b_chroma_dc = ctx_block_cat == QENC_CAT_CHROMA_DC;
    b.dct = dct;
    b.scan = b_chroma_dc ? chroma_dc_scan : qenc_zigzag_scan4[mb->b_interlaced];
    b.mf = h->quant4_mf[i_quant_cat][i_qp];
    b.bias = h->quant4_bias[i_quant_cat][i_qp];
    b.unquant = h->unquant4_mf[i_quant_cat][i_qp];
    b.weight = NULL;
    b.psy = 0;
    b.orig = NULL;
    b.psy_weight = psy_weights().w4;
    b.num = b_chroma_dc ? 4 : 16;
    b.first = 0;
    b.cat = ctx_block_cat;
    b.b_dc = 1;
    b.lambda2 = mb->i_trellis_lambda2[b_chroma][b_intra];
    int nc = b_chroma_dc ? 4 : h->param.b_cabac ? 0 : nc_class_of( h, 0 );
    return trellis_run( h, b, nc );
}

int qenc_trellis_quant_8x8( qenc_t *h, dctcoef *dct, int i_quant_cat, int i_qp, int b_intra, int idx )
{
    qenc_mb_t *mb = &h->mb;
    int b_field = mb->b_interlaced;
    const uint8_t *scan8 = qenc_zigzag_scan8[b_field];
    if( h->param.b_cabac )
    {
        trellis_block_t b;
        b.dct = dct;
        b.scan = scan8;
        b.mf = h->quant8_mf[i_quant_cat][i_qp];
        b.bias = h->quant8_bias[i_quant_cat][i_qp];
        b.unquant = h->unquant8_mf[i_quant_cat][i_qp];
        b.weight = qenc_dct8_weight2_zigzag[b_field];
        b.psy = mb->i_psy_trellis;
        b.orig = mb->fenc_dct8[idx];
        b.psy_weight = psy_weights().w8;
        b.num = 64;
        b.first = 0;
        b.cat = QENC_CAT_LUMA_8x8;
        b.b_dc = 0;
        b.lambda2 = mb->i_trellis_lambda2[0][b_intra];
        return trellis_run( h, b, 0 );
    }
    /* CAVLC codes an 8x8 block as four interleaved 4x4 blocks. */
    int nz = 0;
    for( int j = 0; j < 4; j++ )
    {
        uint8_t scan[16];
        int weight[16];
        for( int k = 0; k < 16; k++ )
        {
            scan[k] = scan8[4*k + j];
            weight[k] = qenc_dct8_weight2_zigzag[b_field][4*k + j];
        }
        trellis_block_t b;
        b.dct = dct;
        b.scan = scan;
        b.mf = h->quant8_mf[i_quant_cat][i_qp];
        b.bias = h->quant8_bias[i_quant_cat][i_qp];
        b.unquant = h->unquant8_mf[i_quant_cat][i_qp];
        b.weight = weight;
        b.psy = mb->i_psy_trellis;
        b.orig = mb->fenc_dct8[idx];
        b.psy_weight = psy_weights().w8;
        b.num = 16;
        b.first = 0;
        b.cat = QENC_CAT_LUMA_4x4;
        b.b_dc = 0;
        b.lambda2 = mb->i_trellis_lambda2[0][b_intra];
        nz |= trellis_run( h, b, nc_class_of( h, 4*idx + j ) );
    }
    return nz;
}
