/* CAVLC macroblock syntax (ITU-T H.264 7.3.5, 9.2): types, prediction modes,
 * references, vector differences, coded-block pattern, QP difference and the
 * residual blocks.  Skipped macroblocks are counted into the skip run by the
 * slice writer. */
#include "encoder/macroblock.h"

#include <stdlib.h>

#include "encoder/cavlc-tables.h"
#include "encoder/encoder.h"

namespace {

struct level_token_t
{
    uint16_t i_bits;
    uint8_t  i_size;
    uint8_t  i_next;
};

/* Suffix lengths 0..6 by level -64..63 (index level + 64). */
level_token_t level_token[7][128];

/* The suffix length after a level of value v coded at suffix length s. */
inline int next_suffix( int s, int v )
{
    int n = s ? s : 1;
    if( abs( v ) > ( 3 << ( n - 1 ) ) && n < 6 )
        n++;
    return n;
}

inline int nc_class( int nc )
{
    return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
}

const int ct_max_coeff[5] = { 16, 15, 16, 4, 15 };

/* Syntax values of prediction modes (DC variants become DC). */
inline int pred_mode_4x4_syntax( int m ) { return m < 0 ? -1 : m > 8 ? 2 : m; }
inline int pred_mode_16x16_syntax( int m ) { return m > 3 ? 2 : m; }
inline int pred_mode_chroma_syntax( int m ) { return m > 3 ? 0 : m; }

const uint8_t mb_type_b_16x8[9] = { 4, 8, 12, 10, 6, 14, 16, 18, 20 };
const uint8_t mb_type_b_8x16[9] = { 5, 9, 13, 11, 7, 15, 17, 19, 21 };
const uint8_t sub_mb_type_p[4] = { 3, 1, 2, 0 };
const uint8_t sub_mb_type_b[13] = { 10, 4, 5, 1, 11, 6, 7, 2, 12, 8, 9, 3, 0 };

/* nC of the block at cache position p. */
inline int block_nc_class( qenc_t *h, int p )
{
    const uint8_t *nnz = h->mb.cache.non_zero_count;
    int t = nnz[p - 8], l = nnz[p - 1];
    int nc = t + l < 128 ? ( t + l + 1 ) >> 1 : ( t + l ) & 127;
    return nc_class( nc );
}

} // namespace

void qenc_cavlc_init( void )
{
    for( int s = 0; s < 7; s++ )
        for( int v = -64; v < 64; v++ )
        {
            level_token_t *t = &level_token[s][v + 64];
            if( !v )
            {
                t->i_bits = t->i_size = t->i_next = 0;
                continue;
            }
            int code = v > 0 ? 2*v - 2 : -2*v - 1;
            int prefix = code >> s;
            if( prefix <= 13 )
            {
                t->i_size = (uint8_t)( prefix + 1 + s );
                t->i_bits = (uint16_t)( ( 1 << s ) + ( code & ( ( 1 << s ) - 1 ) ) );
            }
            else if( s == 0 && code <= 29 )
            {
                t->i_size = 19;
                t->i_bits = (uint16_t)( code + 2 );
            }
            else if( s > 0 && prefix == 14 )
            {
                t->i_size = (uint8_t)( s + 15 );
                t->i_bits = (uint16_t)( ( 1 << s ) + ( code & ( ( 1 << s ) - 1 ) ) );
            }
            else
            {
                t->i_size = 28;
                t->i_bits = (uint16_t)( 4096 + ( s == 0 ? code - 30 : code - ( 15 << s ) ) );
            }
            t->i_next = (uint8_t)next_suffix( s, v );
        }
}

int qenc_cavlc_write_level_escape( qenc_t *h, int i_suffix_length, int level )
{
    bs_t *s = &h->out.bs;
    int code = level > 0 ? 2*level - 2 : -2*level - 1;
    int prefix = code >> i_suffix_length;
    if( prefix <= 14 )
        bs_write( s, prefix + i_suffix_length + 1, ( 1 << i_suffix_length ) + ( code & ( ( 1 << i_suffix_length ) - 1 ) ) );
    else
    {
        int c = code - ( 15 << i_suffix_length );
        if( i_suffix_length == 0 )
            c -= 15;
        if( c < 4096 )
        {
            bs_write( s, 16, 1 );
            bs_write( s, 12, c );
        }
        else if( h->sps->i_profile_idc >= 100 )
        {
            prefix = 15;
            while( c >= 1 << ( prefix - 3 ) )
            {
                c -= 1 << ( prefix - 3 );
                prefix++;
            }
            bs_write( s, prefix + 1, 1 );
            bs_write( s, prefix - 3, c );
        }
        else
        {
            /* No code below High profile: the slice writer codes the
             * macroblock again at a higher QP. */
            h->mb.b_overflow = 1;
            bs_write( s, 16, 1 );
            bs_write( s, 12, c & 0xfff );
        }
    }
    return next_suffix( i_suffix_length, level );
}

int qenc_cavlc_write_residual_block( qenc_t *h, int i_ctx_block_cat, dctcoef *l, int nc )
{
    bs_t *s = &h->out.bs;
    qenc_run_level_t runlevel;
    int i_total = h->quantf.coeff_level_run[i_ctx_block_cat]( l, &runlevel );
    int i_trailing = 0;
    int i_sign = 0;
    for( int i = 0; i < i_total && i < 3; i++ )
    {
        if( abs( runlevel.level[i] ) != 1 )
            break;
        i_sign = i_sign << 1 | ( runlevel.level[i] < 0 );
        i_trailing++;
    }
    int i_total_zero = runlevel.last + 1 - i_total;

    const vlc_t *tok = &coeff_token[nc][i_total][i_trailing];
    bs_write( s, tok->i_size, tok->i_bits );
    if( i_trailing )
        bs_write( s, i_trailing, i_sign );

    int i_suffix_length = i_total > 10 && i_trailing < 3;
    for( int i = i_trailing; i < i_total; i++ )
    {
        int val = runlevel.level[i];
        int val_coded = val;
        if( i == i_trailing && i_trailing < 3 )
            val_coded = val > 0 ? val - 1 : val + 1;
        if( (unsigned)( val_coded + 64 ) < 128 )
        {
            const level_token_t *t = &level_token[i_suffix_length][val_coded + 64];
            bs_write( s, t->i_size, t->i_bits );
            i_suffix_length = next_suffix( i_suffix_length, val );
        }
        else
        {
            qenc_cavlc_write_level_escape( h, i_suffix_length, val_coded );
            i_suffix_length = next_suffix( i_suffix_length, val );
        }
    }

    if( i_total < ct_max_coeff[i_ctx_block_cat] )
    {
        const vlc_t *tz = i_ctx_block_cat == QENC_CAT_CHROMA_DC ? &total_zeros_dc[i_total-1][i_total_zero]
                                                                 : &total_zeros[i_total-1][i_total_zero];
        bs_write( s, tz->i_size, tz->i_bits );
    }
    int zeros_left = i_total_zero;
    for( int i = 0; i < i_total - 1 && zeros_left > 0; i++ )
    {
        int run = runlevel.run[i];
        const vlc_t *rb = &run_before[QENC_MIN( zeros_left, 7 ) - 1][run];
        bs_write( s, rb->i_size, rb->i_bits );
        zeros_left -= run;
    }
    return i_total;
}

/* One block at cache position p: empty ones get the TotalCoeff-0 token; the
 * written TotalCoeff becomes the block's count. */
static void cavlc_block( qenc_t *h, int cat, int p, dctcoef *l, int nc )
{
    uint8_t *nnz = &h->mb.cache.non_zero_count[p];
    if( !*nnz )
    {
        const vlc_t *tok = &coeff_token[nc][0][0];
        bs_write( &h->out.bs, tok->i_size, tok->i_bits );
        return;
    }
    *nnz = (uint8_t)qenc_cavlc_write_residual_block( h, cat, l, nc );
}

void qenc_cavlc_write_mvd( qenc_t *h, int i_list, int idx, int i_width )
{
    bs_t *s = &h->out.bs;
    ALIGNED_4( int16_t mvp[2] );
    qenc_predict_mv_partition( h, i_list, idx, i_width, mvp );
    const int16_t *mv = h->mb.cache.mv[i_list][qenc_block_cache_index[idx]];
    int dx = mv[0] - mvp[0], dy = mv[1] - mvp[1];
    bs_write_ue_big( s, dx > 0 ? 2*dx - 1 : -2*dx );
    bs_write_ue_big( s, dy > 0 ? 2*dy - 1 : -2*dy );
}

static void cavlc_8x8_mvd( qenc_t *h, int i )
{
    switch( h->mb.i_sub_partition[i] )
    {
        case PART_L0_8x8:
            qenc_cavlc_write_mvd( h, 0, 4*i, 2 );
            break;
        case PART_L0_8x4:
            qenc_cavlc_write_mvd( h, 0, 4*i+0, 2 );
            qenc_cavlc_write_mvd( h, 0, 4*i+2, 2 );
            break;
        case PART_L0_4x8:
            qenc_cavlc_write_mvd( h, 0, 4*i+0, 1 );
            qenc_cavlc_write_mvd( h, 0, 4*i+1, 1 );
            break;
        case PART_L0_4x4:
            for( int k = 0; k < 4; k++ )
                qenc_cavlc_write_mvd( h, 0, 4*i+k, 1 );
            break;
        default:
            break;
    }
}

static inline int sub_uses_list( int part, int l )
{
    if( part == PART_DIRECT_8x8 )
        return 0;
    return l == 0 ? ( part <= PART_L0_8x8 || part >= PART_BI_4x4 ) : ( part >= PART_L1_4x4 );
}

void qenc_cavlc_write_macroblock( qenc_t *h )
{
    bs_t *s = &h->out.bs;
    qenc_mb_t *mb = &h->mb;
    const int i_mb_type = mb->i_type;
    int i_mb_i_offset = h->sh.i_type == SLICE_TYPE_I ? 0 : h->sh.i_type == SLICE_TYPE_P ? 5 : 23;
    int i_mb_pos_start = qenc_bitstream_pos( h );
    int i_mb_pos_tex;

    if( h->sh.b_mbaff && ( !( mb->i_mb_y & 1 ) || IS_SKIP( mb->type[mb->i_mb_xy - mb->i_mb_stride] ) ) )
    {
        bs_write1( s, mb->b_interlaced );
        mb->b_prev_pair_field = mb->b_interlaced;
    }

    if( i_mb_type == I_PCM )
    {
        bs_write_ue( s, i_mb_i_offset + 25 );
        i_mb_pos_tex = qenc_bitstream_pos( h );
        h->stat.frame.i_mv_bits += i_mb_pos_tex - i_mb_pos_start;
        bs_align_0( s );
        for( int i = 0; i < 256; i++ )
            bs_write( s, 8, mb->p_fenc[0][( i >> 4 )*QENC_FENC_STRIDE + ( i & 15 )] );
        for( int p = 1; p < 3; p++ )
            for( int i = 0; i < 64; i++ )
                bs_write( s, 8, mb->p_fenc[p][( i >> 3 )*QENC_FENC_STRIDE + ( i & 7 )] );
        h->stat.frame.i_tex_bits += qenc_bitstream_pos( h ) - i_mb_pos_tex;
        return;
    }

    if( i_mb_type == I_4x4 || i_mb_type == I_8x8 )
    {
        int di = i_mb_type == I_8x8 ? 4 : 1;
        bs_write_ue( s, i_mb_i_offset + 0 );
        if( h->pps->b_transform_8x8_mode )
            bs_write1( s, mb->b_transform_8x8 );
        for( int i = 0; i < 16; i += di )
        {
            int p = qenc_block_cache_index[i];
            int left = pred_mode_4x4_syntax( mb->cache.intra4x4_pred_mode[p - 1] );
            int top = pred_mode_4x4_syntax( mb->cache.intra4x4_pred_mode[p - 8] );
            int i_pred = left < 0 || top < 0 ? 2 : QENC_MIN( left, top );
            int i_mode = pred_mode_4x4_syntax( mb->cache.intra4x4_pred_mode[p] );
            if( i_pred == i_mode )
                bs_write1( s, 1 );
            else
                bs_write( s, 4, i_mode - ( i_mode > i_pred ) );
        }
        bs_write_ue( s, pred_mode_chroma_syntax( mb->i_chroma_pred_mode ) );
    }
    else if( i_mb_type == I_16x16 )
    {
        bs_write_ue( s, i_mb_i_offset + 1 + pred_mode_16x16_syntax( mb->i_intra16x16_pred_mode ) +
                        mb->i_cbp_chroma * 4 + ( mb->i_cbp_luma ? 12 : 0 ) );
        bs_write_ue( s, pred_mode_chroma_syntax( mb->i_chroma_pred_mode ) );
    }
    else if( i_mb_type == P_L0 )
    {
        int refs = mb->i_fref[0];
        if( mb->i_partition == PART_16x16 )
        {
            bs_write1( s, 1 );
            if( refs > 1 )
                bs_write_te( s, refs - 1, mb->cache.ref[0][12] );
            qenc_cavlc_write_mvd( h, 0, 0, 4 );
        }
        else if( mb->i_partition == PART_16x8 )
        {
            bs_write_ue( s, 1 );
            if( refs > 1 )
            {
                bs_write_te( s, refs - 1, mb->cache.ref[0][12] );
                bs_write_te( s, refs - 1, mb->cache.ref[0][28] );
            }
            qenc_cavlc_write_mvd( h, 0, 0, 4 );
            qenc_cavlc_write_mvd( h, 0, 8, 4 );
        }
        else
        {
            bs_write_ue( s, 2 );
            if( refs > 1 )
            {
                bs_write_te( s, refs - 1, mb->cache.ref[0][12] );
                bs_write_te( s, refs - 1, mb->cache.ref[0][14] );
            }
            qenc_cavlc_write_mvd( h, 0, 0, 2 );
            qenc_cavlc_write_mvd( h, 0, 4, 2 );
        }
    }
    else if( i_mb_type == P_8x8 )
    {
        const int8_t *r = mb->cache.ref[0];
        int b_sub_ref = ( r[12] | r[14] | r[28] | r[30] ) != 0;
        bs_write_ue( s, 3 + !b_sub_ref );
        if( !( h->param.analyse.inter & QENC_ANALYSE_PSUB8x8 ) )
            bs_write( s, 4, 0xf );
        else
            for( int i = 0; i < 4; i++ )
                bs_write_ue( s, sub_mb_type_p[mb->i_sub_partition[i]] );
        if( b_sub_ref )
        {
            int refs = mb->i_fref[0];
            bs_write_te( s, refs - 1, r[12] );
            bs_write_te( s, refs - 1, r[14] );
            bs_write_te( s, refs - 1, r[28] );
            bs_write_te( s, refs - 1, r[30] );
        }
        for( int i = 0; i < 4; i++ )
            cavlc_8x8_mvd( h, i );
    }
    else if( i_mb_type == B_8x8 )
    {
        static const uint8_t pos[4] = { 12, 14, 28, 30 };
        bs_write_ue( s, 22 );
        for( int i = 0; i < 4; i++ )
            bs_write_ue( s, sub_mb_type_b[mb->i_sub_partition[i]] );
        for( int l = 0; l < 2; l++ )
            if( mb->i_fref[l] > 1 )
                for( int i = 0; i < 4; i++ )
                    if( sub_uses_list( mb->i_sub_partition[i], l ) )
                        bs_write_te( s, mb->i_fref[l] - 1, mb->cache.ref[l][pos[i]] );
        for( int l = 0; l < 2; l++ )
            for( int i = 0; i < 4; i++ )
                if( sub_uses_list( mb->i_sub_partition[i], l ) )
                    qenc_cavlc_write_mvd( h, l, 4*i, 2 );
    }
    else if( i_mb_type == B_DIRECT )
        bs_write1( s, 1 );
    else
    {
        /* B 16x16, 16x8 and 8x16. */
        const uint8_t (*use)[2] = qenc_mb_type_list_use[i_mb_type];
        if( mb->i_partition == PART_16x16 )
        {
            bs_write_ue( s, i_mb_type == B_L0_L0 ? 1 : i_mb_type == B_L1_L1 ? 2 : 3 );
            for( int l = 0; l < 2; l++ )
                if( use[l][0] && mb->i_fref[l] > 1 )
                    bs_write_te( s, mb->i_fref[l] - 1, mb->cache.ref[l][12] );
            for( int l = 0; l < 2; l++ )
                if( use[l][0] )
                    qenc_cavlc_write_mvd( h, l, 0, 4 );
        }
        else
        {
            int b_16x8 = mb->i_partition == PART_16x8;
            bs_write_ue( s, ( b_16x8 ? mb_type_b_16x8 : mb_type_b_8x16 )[i_mb_type - B_L0_L0] );
            int p1 = b_16x8 ? 28 : 14;
            for( int l = 0; l < 2; l++ )
                if( mb->i_fref[l] > 1 )
                {
                    if( use[l][0] )
                        bs_write_te( s, mb->i_fref[l] - 1, mb->cache.ref[l][12] );
                    if( use[l][1] )
                        bs_write_te( s, mb->i_fref[l] - 1, mb->cache.ref[l][p1] );
                }
            for( int l = 0; l < 2; l++ )
            {
                if( use[l][0] )
                    qenc_cavlc_write_mvd( h, l, 0, b_16x8 ? 4 : 2 );
                if( use[l][1] )
                    qenc_cavlc_write_mvd( h, l, b_16x8 ? 8 : 4, b_16x8 ? 4 : 2 );
            }
        }
    }

    i_mb_pos_tex = qenc_bitstream_pos( h );
    h->stat.frame.i_mv_bits += i_mb_pos_tex - i_mb_pos_start;

    if( i_mb_type != I_16x16 )
    {
        int cbp = mb->i_cbp_chroma * 16 + mb->i_cbp_luma;
        bs_write_ue( s, cbp_to_golomb[i_mb_type >= 4][cbp] );
    }

    if( i_mb_type >= 4 && h->pps->b_transform_8x8_mode && mb->i_cbp_luma &&
        ( i_mb_type == P_L0 || i_mb_type == B_DIRECT || ( i_mb_type >= B_L0_L0 && i_mb_type <= B_8x8 ) ||
          ( i_mb_type == P_8x8 && mb->i_sub_partition[0] == PART_L0_8x8 && mb->i_sub_partition[1] == PART_L0_8x8 &&
            mb->i_sub_partition[2] == PART_L0_8x8 && mb->i_sub_partition[3] == PART_L0_8x8 ) ) )
        bs_write1( s, mb->b_transform_8x8 );

    uint8_t *nnz = mb->cache.non_zero_count;
    if( i_mb_type == I_16x16 || mb->i_cbp_luma || mb->i_cbp_chroma )
    {
        if( i_mb_type == I_16x16 && !mb->i_cbp_luma && !mb->i_cbp_chroma && !nnz[44] )
            mb->i_qp = mb->i_last_qp;
        int dqp = mb->i_qp - mb->i_last_qp;
        if( dqp < -26 )
            dqp += 52;
        else if( dqp >= 26 )
            dqp -= 52;
        bs_write_se( s, dqp );
    }

    if( i_mb_type == I_16x16 )
    {
        int nc = block_nc_class( h, 12 );
        cavlc_block( h, QENC_CAT_LUMA_DC, 44, h->dct.luma16x16_dc, nc );
        if( mb->i_cbp_luma )
            for( int i = 0; i < 16; i++ )
            {
                int p = qenc_block_cache_index[i];
                cavlc_block( h, QENC_CAT_LUMA_AC, p, h->dct.luma4x4[i] + 1, block_nc_class( h, p ) );
            }
    }
    else if( mb->i_cbp_luma )
    {
        for( int i8 = 0; i8 < 4; i8++ )
        {
            if( !( mb->i_cbp_luma & ( 1 << i8 ) ) )
                continue;
            if( mb->b_transform_8x8 )
            {
                ALIGNED_16( dctcoef tmp[4][16] );
                h->zigzagf.interleave_8x8_cavlc( tmp[0], h->dct.luma8x8[i8], &nnz[qenc_block_cache_index[4*i8]] );
                for( int k = 0; k < 4; k++ )
                {
                    int p = qenc_block_cache_index[4*i8 + k];
                    cavlc_block( h, QENC_CAT_LUMA_4x4, p, tmp[k], block_nc_class( h, p ) );
                }
            }
            else
                for( int k = 0; k < 4; k++ )
                {
                    int p = qenc_block_cache_index[4*i8 + k];
                    cavlc_block( h, QENC_CAT_LUMA_4x4, p, h->dct.luma4x4[4*i8 + k], block_nc_class( h, p ) );
                }
        }
    }

    if( mb->i_cbp_chroma )
    {
        cavlc_block( h, QENC_CAT_CHROMA_DC, 46, h->dct.chroma_dc[0], 4 );
        cavlc_block( h, QENC_CAT_CHROMA_DC, 47, h->dct.chroma_dc[1], 4 );
        if( mb->i_cbp_chroma == 2 )
            for( int i = 16; i < 24; i++ )
            {
                int p = qenc_block_cache_index[i];
                cavlc_block( h, QENC_CAT_CHROMA_AC, p, h->dct.luma4x4[i] + 1, block_nc_class( h, p ) );
            }
    }

    h->stat.frame.i_tex_bits += qenc_bitstream_pos( h ) - i_mb_pos_tex;
}
