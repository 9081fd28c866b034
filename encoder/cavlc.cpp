/* CAVLC macroblock syntax (ITU-T H.264 7.3.5 and 9.2) and its bit counting.
 * One template writes the syntax into a sink: the bit writer of the slice, or
 * a counter that only adds the sizes, so both forms follow the same rules. */
#include "encoder/cavlc.h"

#include <pthread.h>
#include <string.h>

#include "encoder/macroblock.h"
#include "encoder/mbtypes.h"

// Turns the macroblock held in qenc_t into H.264 CAVLC bits, or into a bit count, through one set
// of templates instantiated on two sinks. write_macroblock goes from type and prediction through
// motion and coded-block pattern to the QP difference and residual; the write and rd functions at
// the end mostly pick the sink. Both paths read mb.cache and replace entries of non_zero_count
// with the TotalCoeff just coded, which later neighbours use to choose their coefficient table.
// qenc_cavlc_init must run first, because residual levels are looked up in the table it fills.
qenc_level_token_t qenc_cavlc_level_token[7][128];

// Index 16 exists because a 4x4 block can hold 16 coefficients, so a predicted nC can reach it.
// Class 4, chroma DC, is not produced here; write_macroblock passes it directly.
const uint8_t qenc_cavlc_nc_class[17] =
{
    0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3
};

namespace {

/* Coefficients per block category. */
const uint8_t count_cat[5] = { 16, 15, 16, 4, 15 };

// The tests are range checks, so the PART_ enumerators must stay grouped by list, with the L1 and
// BI groups adjacent. A value past PART_BI_8x8 uses neither list and gets no reference index or
// vector.
inline int sub_partition_uses_list( int part, int i_list )
{
    return i_list == 0 ? ( part <= PART_L0_8x8 || ( part >= PART_BI_4x4 && part <= PART_BI_8x8 ) )
                       : ( part >= PART_L1_4x4 && part <= PART_BI_8x8 );
}

/* Intra modes as syntax values: the DC variants become DC. */
inline int pred_mode4x4_fix( int mode )
{
    // The variants only tell the encoder which neighbours were missing; a decoder works that out
    // itself and knows a single DC mode. The comparison needs the variants to be numbered after
    // the real modes.
    return mode >= QENC_PRED_4x4_DC_LEFT ? QENC_PRED_4x4_DC : mode;
}
inline int pred_mode16x16_fix( int mode )
{
    return mode >= QENC_PRED_16x16_DC_LEFT ? QENC_PRED_16x16_DC : mode;
}
inline int pred_mode_chroma_fix( int mode )
{
    return mode >= QENC_PRED_CHROMA_DC_LEFT ? QENC_PRED_CHROMA_DC : mode;
}

// Shared by whatever contexts run on this thread. A count that is still needed must be read before
// the next form that clears it.
thread_local int cavlc_bits_counter;

/* The slice's bit writer. */
struct write_sink
{
    // Code under !S::b_count changes encoder state, such as the statistics, the QP and the field
    // flag of the pair. A trial count must leave those alone.
    static constexpr bool b_count = false;
    bs_t *s;
    qenc_t *h;
    void write( int n, uint32_t v ) { bs_write( s, n, v ); }
    void write1( uint32_t v ) { bs_write1( s, v ); }
    void vlc( qenc_vlc_t v ) { bs_write( s, v.i_size, v.i_code ); }
    void ue( uint32_t v ) { qenc_cavlc_bs_write_ue( s, v ); }
    void se( int v ) { bs_write_se( s, v ); }
    void te( int range, int v ) { qenc_cavlc_bs_write_te( s, range, v ); }
    void overflow() { h->mb.b_overflow = 1; }
    int pos() { return bs_pos( s ); }
};

/* Adds sizes to a counter instead. */
struct count_sink
{
    static constexpr bool b_count = true;
    // A pointer, not the thread's counter itself, because qenc_cavlc_rd_level_escape counts into a
    // variable of its caller.
    int *bits;
    void write( int n, uint32_t ) { *bits += n; }
    void write1( uint32_t ) { *bits += 1; }
    void vlc( qenc_vlc_t v ) { *bits += v.i_size; }
    void ue( uint32_t v ) { *bits += bs_size_ue( v ); }
    void se( int v ) { *bits += bs_size_se( v ); }
    void te( int range, int v ) { *bits += bs_size_te( range, v ); }
    // A count does not set b_overflow, since the mode may not be chosen. The penalty comes on top
    // of the 28 bits level_escape still adds, so such a level costs 2028 bits.
    void overflow() { *bits += 2000; }
    int pos() { return *bits; }
};

// Codes one non-zero level of any size and returns the suffix length for the next one. The sign is
// folded into level_code: +1 gives 0, -1 gives 1, +2 gives 2 and -2 gives 3. Level 0 has no code
// and must not be passed.
template<class S>
int level_escape( S &out, int i_profile_idc, int i_suffix_length, int level )
{
    int abs_level = level < 0 ? -level : level;
    int level_code = 2 * abs_level - ( level < 0 ? 1 : 2 );
    int i_level_prefix = level_code >> i_suffix_length;

    // Example: level -8 gives level_code 15, written as 17 in 19 bits, which is fourteen zeros,
    // the marker 1 and the suffix 0001.
    if( i_suffix_length == 0 && level_code >= 14 && level_code < 30 )
        /* level_prefix 14 with its 4-bit suffix */
        out.write( 19, 16 + level_code - 14 );
    else if( i_level_prefix <= 14 )
        out.write( i_level_prefix + 1 + i_suffix_length,
                   ( 1u << i_suffix_length ) + ( level_code & ( ( 1 << i_suffix_length ) - 1 ) ) );
    else
    {
        // Prefix 15 starts where prefix 14 ends. With suffix length 0 the codes up to 29 are
        // already taken by the 4-bit suffix of prefix 14, so another 15 comes off and level_code
        // 30 becomes c = 0.
        int c = level_code - ( 15 << i_suffix_length );
        if( i_suffix_length == 0 )
            c -= 15;
        if( c < 4096 )
        {
            // Fifteen zeros and the marker take 16 bits, then a 12-bit suffix, 28 bits in all.
            out.write( 16, 1 );
            out.write( 12, (uint32_t)c );
        }
        else if( i_profile_idc >= 100 )
        {
            /* High profile: level_prefix beyond 15 with a longer suffix. */
            i_level_prefix = 15;
            // Each further prefix doubles the range it covers. Example: c = 5000 loses 4096 and
            // becomes 904 with prefix 16, which is below 8192, so 17 bits of prefix and 13 bits of
            // suffix follow.
            while( c >= 1 << ( i_level_prefix - 3 ) )
            {
                c -= 1 << ( i_level_prefix - 3 );
                i_level_prefix++;
            }
            out.write( i_level_prefix + 1, 1 );
            out.write( i_level_prefix - 3, (uint32_t)c );
        }
        else
        {
            /* No legal code below High profile: the macroblock is coded
             * again at a higher QP. */
            out.overflow();
            // The usual 28 bits still go out so that the syntax continues, but they hold only the
            // low 12 bits of the level; the overflow call is what counts.
            out.write( 16, 1 );
            out.write( 12, (uint32_t)c & 4095 );
        }
    }

    // Length 0 counts as 1 before the threshold test, so from 0 a level of 3 leads to 1 and a
    // level of 4 leads to 2. The later thresholds are 6, 12, 24 and 48, and the length stops at 6.
    int next = i_suffix_length ? i_suffix_length : 1;
    if( abs_level > ( 3 << ( next - 1 ) ) && next < 6 )
        next++;
    return next;
}

// Codes one block in the order coeff_token, trailing-one signs, remaining levels, total_zeros,
// runs. coeff_level_run gathers the non-zero levels from the highest frequency down, which is the
// order CAVLC sends them in. The returned TotalCoeff is what callers store for the prediction of
// later blocks.
template<class S>
int residual_block( qenc_t *h, S &out, int cat, dctcoef *l, int nC_class )
{
    qenc_run_level_t runlevel;
    int i_total = h->quantf.coeff_level_run[cat]( l, &runlevel );
    if( i_total <= 0 )
    {
        out.vlc( qenc_cavlc_coeff0_token[nC_class] );
        return 0;
    }

    int i_trailing = 0;
    uint32_t sign_bits = 0;
    // At most three ones count as trailing, and the first other level ends the search even if ones
    // follow. The first sign lands in the highest bit: +1 then -1 gives 01.
    for( int i = 0; i < QENC_MIN( i_total, 3 ); i++ )
    {
        int v = runlevel.level[i];
        if( v != 1 && v != -1 )
            break;
        sign_bits = ( sign_bits << 1 ) | ( v < 0 );
        i_trailing++;
    }
    // last is the index of the highest non-zero coefficient. With last = 7 and 5 levels, 3 zeros
    // lie below it.
    int i_total_zeros = runlevel.last + 1 - i_total;

    out.vlc( qenc_cavlc_coeff_token[nC_class][i_total - 1][i_trailing] );
    if( i_trailing )
        out.write( i_trailing, sign_bits );

    // Many coefficients with few trailing ones suggest larger levels, so coding starts with a
    // one-bit suffix. The decoder applies the same rule, so it cannot be tuned.
    int i_suffix_length = i_total > 10 && i_trailing < 3;
    // Without an SPS the High profile is assumed, which allows the long escape prefixes.
    int i_profile_idc = h->sps ? h->sps->i_profile_idc : 100;
    for( int i = i_trailing; i < i_total; i++ )
    {
        int val = runlevel.level[i];
        int val_coded = val;
        /* The first level after fewer than three trailing ones cannot be +-1,
         * so it is sent one smaller in magnitude. */
        if( i == i_trailing && i_trailing < 3 )
            val_coded += val > 0 ? -1 : 1;
        // The test is on val, but val_coded also fits the table, since the adjustment moves it
        // towards zero.
        if( val >= -64 && val < 64 )
        {
            const qenc_level_token_t &tok = qenc_cavlc_level_token[i_suffix_length][val_coded + 64];
            out.write( tok.i_size, tok.i_code );
            // The next length comes from the true level, not the reduced one. Example: 4 as the
            // first level at length 0 is sent as 3, yet the next length is 2, as for 4, and not 1.
            i_suffix_length = qenc_cavlc_level_token[i_suffix_length][val + 64].i_next;
        }
        else
            i_suffix_length = level_escape( out, i_profile_idc, i_suffix_length, val_coded );
    }

    // A full block has no room for zeros, so the element is left out. For AC blocks full means 15,
    // as they lack the DC coefficient.
    if( i_total < count_cat[cat] )
    {
        if( cat == QENC_CAT_CHROMA_DC )
            out.vlc( qenc_cavlc_total_zeros_2x2_dc[i_total - 1][i_total_zeros] );
        else
            out.vlc( qenc_cavlc_total_zeros[i_total - 1][i_total_zeros] );
    }

    // The run of the last level is not sent, because it equals whatever zeros are left. With 3
    // zeros left and a run of 1, row 2 entry 1 is used and 2 zeros remain. Rows stop at 7 because
    // larger counts share one table.
    int i_zeros_left = i_total_zeros;
    for( int i = 0; i < i_total - 1 && i_zeros_left > 0; i++ )
    {
        int run = runlevel.run[i];
        out.vlc( qenc_cavlc_run_before[QENC_MIN( i_zeros_left, 7 ) - 1][run] );
        i_zeros_left -= run;
    }
    return i_total;
}

/* The block at cache position pos: written when its count says it has
 * levels, else as the empty token; its TotalCoeff goes into the count. */
template<class S>
void cached_block( qenc_t *h, S &out, int cat, int pos, dctcoef *l )
{
    // The count left here is read by the blocks at pos + 1 and pos + 8, so blocks have to be
    // visited in coding order.
    uint8_t *nnz = h->mb.cache.non_zero_count;
    int k = qenc_cavlc_pred_nC_class( nnz, pos );
    if( nnz[pos] )
        nnz[pos] = (uint8_t)residual_block( h, out, cat, l, k );
    else
        out.vlc( qenc_cavlc_coeff0_token[k] );
}

// The prediction is derived from the neighbouring vectors in the cache, so the cache must already
// hold the final vectors of this partition and of those coded before it. The horizontal difference
// goes first.
template<class S>
void mvd( qenc_t *h, S &out, int i_list, int block, int width )
{
    int16_t mvp[2];
    qenc_predict_mv_partition( h, i_list, block, width, mvp );
    const int16_t *mv = h->mb.cache.mv[i_list][qenc_block_cache_index[block]];
    out.se( mv[0] - mvp[0] );
    out.se( mv[1] - mvp[1] );
}

// Blocks are numbered in coding order, so the lower half of an 8x8 starts at b + 2 and the right
// half at b + 1. For i8 = 2, 8x4 uses blocks 8 and 10, and 4x8 uses 8 and 9. Other types write
// nothing.
template<class S>
void sub8x8_mvd( qenc_t *h, S &out, int i8 )
{
    int b = 4 * i8;
    switch( h->mb.i_sub_partition[i8] )
    {
        case PART_L0_8x8:
            mvd( h, out, 0, b, 2 );
            break;
        case PART_L0_8x4:
            mvd( h, out, 0, b + 0, 2 );
            mvd( h, out, 0, b + 2, 2 );
            break;
        case PART_L0_4x8:
            mvd( h, out, 0, b + 0, 1 );
            mvd( h, out, 0, b + 1, 1 );
            break;
        case PART_L0_4x4:
            for( int i = 0; i < 4; i++ )
                mvd( h, out, 0, b + i, 1 );
            break;
    }
}

template<class S>
void luma8x8_residual( qenc_t *h, S &out, int i8 )
{
    if( !( h->mb.i_cbp_luma & ( 1 << i8 ) ) )
        return;
    // CAVLC has no 8x8 block syntax, so the 64 coefficients are dealt out to four 4x4 lists. This
    // must precede the loop, which reads the lists and the counts it fills.
    if( h->mb.b_transform_8x8 )
        h->zigzagf.interleave_8x8_cavlc( h->dct.luma4x4[4*i8], h->dct.luma8x8[i8],
                                         &h->mb.cache.non_zero_count[qenc_block_cache_index[4*i8]] );
    for( int i4 = 4*i8; i4 < 4*i8 + 4; i4++ )
        cached_block( h, out, QENC_CAT_LUMA_4x4, qenc_block_cache_index[i4], h->dct.luma4x4[i4] );
}

// Writes the change of QP from the previous macroblock and returns it. Entry 44 of the counts
// belongs to the 16x16 luma DC block.
template<class S>
int qp_delta( qenc_t *h, S &out )
{
    qenc_mb_t *mb = &h->mb;
    int i_dqp = mb->i_qp - mb->i_last_qp;
    if( mb->i_type == I_16x16 && !( mb->i_cbp_luma | mb->i_cbp_chroma | mb->cache.non_zero_count[44] ) )
    {
        /* Nothing coded: keep the previous QP, which the decoder will use. */
        if( !S::b_count )
            mb->i_qp = mb->i_last_qp;
        i_dqp = 0;
    }
    // QP arithmetic in the decoder wraps at 52, so a difference outside -26..25 has an equivalent
    // inside. Going from 10 to 40 is +30, sent as -22.
    if( i_dqp < -26 )
        i_dqp += 52;
    else if( i_dqp >= 26 )
        i_dqp -= 52;
    out.se( i_dqp );
    return i_dqp;
}

template<class S>
void write_pcm( qenc_t *h, S &out )
{
    // 256 luma and 128 chroma bytes make 3072 bits. The alignment bits are not counted, since they
    // depend on the position in the real stream.
    if constexpr( S::b_count )
        out.write( 384 * 8, 0 );
    else
    {
        // The samples bypass the bit writer and go straight to s->p. The pending bits must
        // therefore be aligned and flushed before, and the writer set up again from the new
        // position after.
        bs_t *s = out.s;
        bs_align_0( s );
        bs_flush( s );
        memcpy( s->p, h->mb.fenc_buf, 256 );
        s->p += 256;
        for( int c = 0; c < 2; c++ )
            for( int y = 0; y < 8; y++ )
            {
                // Both chroma planes share rows of the source buffer, the first at column 0 and
                // the second at column 8.
                memcpy( s->p, h->mb.fenc_buf + 256 + y * QENC_FENC_STRIDE + 8*c, 8 );
                s->p += 8;
            }
        bs_realign( s );
    }
}

/* The macroblock syntax in the order of the standard's macroblock_layer,
 * each type's branch beside the others so the order can be checked against
 * the syntax table in one reading; hence its length. */
template<class S>
void write_macroblock( qenc_t *h, S &out )
{
    qenc_mb_t *mb = &h->mb;
    const int i_mb_type = mb->i_type;
    const int i_mb_i_offset = h->sh.i_type == SLICE_TYPE_I ? 0 : h->sh.i_type == SLICE_TYPE_P ? 5 : 23;
    const int i_start = out.pos();

    // The field flag belongs to a pair of macroblocks. It goes with the top one, or with the
    // bottom one when the top was skipped and carried no flag.
    if( h->sh.b_mbaff
        && ( !( mb->i_mb_y & 1 ) || IS_SKIP( mb->type[mb->i_mb_xy - mb->i_mb_stride] ) ) )
    {
        out.write1( mb->b_interlaced );
        if( !S::b_count )
            mb->b_prev_pair_field = mb->b_interlaced;
    }

    if( i_mb_type == I_PCM )
    {
        out.ue( i_mb_i_offset + 25 );
        if( !S::b_count )
            h->stat.frame.i_mv_bits += out.pos() - i_start;
        write_pcm( h, out );
        if( !S::b_count )
            h->stat.frame.i_tex_bits += 384 * 8;
        // Raw samples have no coded-block pattern, QP difference or residual, so the rest of the
        // syntax does not apply.
        return;
    }

    if( i_mb_type == I_4x4 || i_mb_type == I_8x8 )
    {
        int di = i_mb_type == I_8x8 ? 4 : 1;
        out.ue( i_mb_i_offset );
        if( h->pps->b_transform_8x8_mode )
            out.write1( mb->b_transform_8x8 );
        const int8_t *modes = mb->cache.intra4x4_pred_mode;
        for( int i = 0; i < 16; i += di )
        {
            int pos = qenc_block_cache_index[i];
            // pos - 1 is the left neighbour and pos - 8 the one above. A missing one stays at -1,
            // which makes the minimum negative and selects DC as the prediction.
            int ma = modes[pos - 1] < 0 ? -1 : pred_mode4x4_fix( modes[pos - 1] );
            int mt = modes[pos - 8] < 0 ? -1 : pred_mode4x4_fix( modes[pos - 8] );
            int pred = QENC_MIN( ma, mt );
            if( pred < 0 )
                pred = QENC_PRED_4x4_DC;
            int mode = pred_mode4x4_fix( modes[pos] );
            // A hit costs one bit. Otherwise the mode goes out as a 0 and three bits, with the
            // modes above the predicted one moved down by one, as equality is already ruled out:
            // with pred 2, mode 5 is sent as 4.
            if( mode == pred )
                out.write1( 1 );
            else
                out.write( 4, (uint32_t)( mode - ( mode > pred ) ) );
        }
        out.ue( pred_mode_chroma_fix( mb->i_chroma_pred_mode ) );
    }
    else if( i_mb_type == I_16x16 )
    {
        // This type number also carries the coded-block pattern. In a P slice, mode 2 with chroma
        // pattern 1 and coded luma gives 5 + 1 + 2 + 4 + 12 = 24.
        out.ue( i_mb_i_offset + 1 + pred_mode16x16_fix( mb->i_intra16x16_pred_mode )
                + 4 * mb->i_cbp_chroma + 12 * ( mb->i_cbp_luma != 0 ) );
        out.ue( pred_mode_chroma_fix( mb->i_chroma_pred_mode ) );
    }
    else if( i_mb_type == P_L0 )
    {
        // With a single reference the range is 0 and the index is omitted, as the decoder can
        // infer it.
        int range = mb->i_fref[0] - 1;
        if( mb->i_partition == PART_16x16 )
        {
            out.ue( 0 );
            if( range > 0 )
                out.te( range, mb->cache.ref[0][qenc_block_cache_index[0]] );
            mvd( h, out, 0, 0, 4 );
        }
        else if( mb->i_partition == PART_16x8 )
        {
            out.ue( 1 );
            // The syntax puts all reference indices before the first vector difference, so the two
            // kinds cannot be written partition by partition.
            if( range > 0 )
            {
                out.te( range, mb->cache.ref[0][qenc_block_cache_index[0]] );
                out.te( range, mb->cache.ref[0][qenc_block_cache_index[8]] );
            }
            mvd( h, out, 0, 0, 4 );
            mvd( h, out, 0, 8, 4 );
        }
        else /* PART_8x16 */
        {
            out.ue( 2 );
            if( range > 0 )
            {
                out.te( range, mb->cache.ref[0][qenc_block_cache_index[0]] );
                out.te( range, mb->cache.ref[0][qenc_block_cache_index[4]] );
            }
            mvd( h, out, 0, 0, 2 );
            mvd( h, out, 0, 4, 2 );
        }
    }
    else if( i_mb_type == P_8x8 )
    {
        const int8_t *ref = mb->cache.ref[0];
        // The OR is zero only if all four indices are zero. Type 4 then says so and the indices
        // are left out.
        int b_ref0 = ( ref[qenc_block_cache_index[0]] | ref[qenc_block_cache_index[4]]
                     | ref[qenc_block_cache_index[8]] | ref[qenc_block_cache_index[12]] ) == 0;
        out.ue( b_ref0 ? 4 : 3 );
        /* With sub-8x8 partitions off these are four ue(0), that is 1111. */
        for( int i = 0; i < 4; i++ )
            out.ue( qenc_sub_mb_type_p[mb->i_sub_partition[i]] );
        if( !b_ref0 )
            for( int i = 0; i < 4; i++ )
                out.te( mb->i_fref[0] - 1, ref[qenc_block_cache_index[4*i]] );
        for( int i = 0; i < 4; i++ )
            sub8x8_mvd( h, out, i );
    }
    else if( i_mb_type == B_8x8 )
    {
        out.ue( 22 );
        for( int i = 0; i < 4; i++ )
            out.ue( qenc_sub_mb_type_b[mb->i_sub_partition[i]] );
        // The order is list 0 indices, list 1 indices, list 0 vectors, list 1 vectors. A sub-block
        // that does not use a list is passed over in that list's loops.
        for( int l = 0; l < 2; l++ )
            if( mb->i_fref[l] > 1 )
                for( int i = 0; i < 4; i++ )
                    if( sub_partition_uses_list( mb->i_sub_partition[i], l ) )
                        out.te( mb->i_fref[l] - 1, mb->cache.ref[l][qenc_block_cache_index[4*i]] );
        for( int l = 0; l < 2; l++ )
            for( int i = 0; i < 4; i++ )
                if( sub_partition_uses_list( mb->i_sub_partition[i], l ) )
                    mvd( h, out, l, 4*i, 2 );
    }
    else if( i_mb_type >= B_L0_L0 && i_mb_type <= B_BI_BI )
    {
        /* First 4x4 block and width of each partition. */
        int b1, w;
        if( mb->i_partition == PART_16x16 )
        {
            out.ue( i_mb_type == B_L0_L0 ? 1 : i_mb_type == B_L1_L1 ? 2 : 3 );
            // -1 marks that there is no second partition, which the loops below test before using
            // b1.
            b1 = -1;
            w = 4;
        }
        else if( mb->i_partition == PART_16x8 )
        {
            out.ue( qenc_mb_type_b_16x8[i_mb_type - B_L0_L0] );
            b1 = 8;
            w = 4;
        }
        else
        {
            // In the standard's numbering each 8x16 type directly follows the 16x8 type with the
            // same lists.
            out.ue( qenc_mb_type_b_16x8[i_mb_type - B_L0_L0] + 1u );
            b1 = 4;
            w = 2;
        }
        for( int l = 0; l < 2; l++ )
            if( mb->i_fref[l] > 1 )
            {
                if( qenc_mb_type_list_use[i_mb_type][l][0] )
                    out.te( mb->i_fref[l] - 1, mb->cache.ref[l][qenc_block_cache_index[0]] );
                if( b1 >= 0 && qenc_mb_type_list_use[i_mb_type][l][1] )
                    out.te( mb->i_fref[l] - 1, mb->cache.ref[l][qenc_block_cache_index[b1]] );
            }
        for( int l = 0; l < 2; l++ )
        {
            if( qenc_mb_type_list_use[i_mb_type][l][0] )
                mvd( h, out, l, 0, w );
            if( b1 >= 0 && qenc_mb_type_list_use[i_mb_type][l][1] )
                mvd( h, out, l, b1, w );
        }
    }
    else /* B_DIRECT */
        out.ue( 0 );

    int i_mv_end = out.pos();
    if( !S::b_count )
        h->stat.frame.i_mv_bits += i_mv_end - i_start;

    if( i_mb_type != I_16x16 )
    {
        int b_intra = i_mb_type == I_4x4 || i_mb_type == I_8x8;
        // The index combines chroma 0..2 and luma 0..15, up to 47. The mapping gives common
        // patterns short codes and differs between intra and inter. I_16x16 skips this, since its
        // type already holds the pattern.
        out.ue( qenc_cavlc_cbp_to_code[!b_intra][( mb->i_cbp_chroma << 4 ) | mb->i_cbp_luma] );
    }

    if( h->pps->b_transform_8x8_mode && mb->i_cbp_luma )
    {
        // The flag is sent here for inter types only; I_4x4 and I_8x8 wrote theirs before the
        // prediction modes. P_8x8 qualifies only when no quarter is split further, as an 8x8
        // transform may not cross a partition edge.
        int b_allowed = i_mb_type == P_L0 || ( i_mb_type >= B_DIRECT && i_mb_type <= B_8x8 );
        if( i_mb_type == P_8x8 )
            b_allowed = mb->i_sub_partition[0] == PART_L0_8x8 && mb->i_sub_partition[1] == PART_L0_8x8
                     && mb->i_sub_partition[2] == PART_L0_8x8 && mb->i_sub_partition[3] == PART_L0_8x8;
        if( b_allowed )
            out.write1( mb->b_transform_8x8 );
    }

    uint8_t *nnz = mb->cache.non_zero_count;
    if( i_mb_type == I_16x16 )
    {
        qp_delta( h, out );

        // The DC block predicts its table from the neighbours of luma block 0, but its own count
        // is kept in entry 44.
        int k = qenc_cavlc_pred_nC_class( nnz, qenc_block_cache_index[0] );
        if( nnz[44] )
            nnz[44] = (uint8_t)residual_block( h, out, QENC_CAT_LUMA_DC, h->dct.luma16x16_dc, k );
        else
            out.vlc( qenc_cavlc_coeff0_token[k] );
        for( int i = 0; i < 16; i++ )
        {
            int pos = qenc_block_cache_index[i];
            // The first coefficient was sent with the DC block, so the AC block starts one element
            // later.
            if( mb->i_cbp_luma )
                cached_block( h, out, QENC_CAT_LUMA_AC, pos, h->dct.luma4x4[i] + 1 );
            else
                nnz[pos] = 0;
        }
    }
    else if( mb->i_cbp_luma | mb->i_cbp_chroma )
    {
        qp_delta( h, out );
        for( int i8 = 0; i8 < 4; i8++ )
        {
            // Counts of quarters that are not coded are cleared, because later neighbours would
            // otherwise predict from levels the decoder never received.
            if( mb->i_cbp_luma & ( 1 << i8 ) )
                luma8x8_residual( h, out, i8 );
            else
                for( int i4 = 4*i8; i4 < 4*i8 + 4; i4++ )
                    nnz[qenc_block_cache_index[i4]] = 0;
        }
    }
    else
        for( int i = 0; i < 16; i++ )
            nnz[qenc_block_cache_index[i]] = 0;

    if( mb->i_cbp_chroma )
    {
        // The DC blocks are sent for chroma pattern 1 as well as 2 and use the fixed class 4,
        // without looking at neighbours.
        for( int c = 0; c < 2; c++ )
        {
            if( nnz[46 + c] )
                nnz[46 + c] = (uint8_t)residual_block( h, out, QENC_CAT_CHROMA_DC, h->dct.chroma_dc[c], 4 );
            else
                out.vlc( qenc_cavlc_coeff0_token[4] );
        }
    }
    // Runs for every chroma pattern: below 2 no AC block is sent and the counts are cleared. The
    // chroma blocks follow the 16 luma blocks in the same array.
    for( int i = 16; i < 24; i++ )
    {
        int pos = qenc_block_cache_index[i];
        if( mb->i_cbp_chroma == 2 )
            cached_block( h, out, QENC_CAT_CHROMA_AC, pos, h->dct.luma4x4[i] + 1 );
        else
            nnz[pos] = 0;
    }

    if( !S::b_count )
        h->stat.frame.i_tex_bits += out.pos() - i_mv_end;
}

/* Fills the level-code table; run once per process (see qenc_cavlc_init). */
void cavlc_build_level_tokens( void )
{
    // Must give the same codes and next lengths as level_escape, since residual_block switches
    // between the two by level size. The largest level_code here is 127, so the 28-bit form is
    // enough for any profile.
    for( int s = 0; s < 7; s++ )
        for( int level = -64; level < 64; level++ )
        {
            qenc_level_token_t *tok = &qenc_cavlc_level_token[s][level + 64];
            int abs_level = level < 0 ? -level : level;
            int level_code = 2 * abs_level - ( level < 0 ? 1 : 2 );
            int prefix = level_code >> s;
            int suffix_mask = ( 1 << s ) - 1;
            if( level == 0 )
            {
                // residual_block does not look up a level of 0, as only non-zero levels are coded;
                // the entry is just given a defined content.
                tok->i_code = 0;
                tok->i_size = 0;
                tok->i_next = (uint8_t)s;
                continue;
            }
            if( prefix <= 13 )
            {
                tok->i_size = (uint8_t)( prefix + 1 + s );
                tok->i_code = (uint16_t)( ( 1 << s ) + ( level_code & suffix_mask ) );
            }
            else if( s == 0 && level_code <= 29 )
            {
                tok->i_size = 19;
                tok->i_code = (uint16_t)( level_code + 2 );
            }
            else if( s > 0 && prefix == 14 )
            {
                tok->i_size = (uint8_t)( s + 15 );
                tok->i_code = (uint16_t)( ( 1 << s ) + ( level_code & suffix_mask ) );
            }
            else
            {
                tok->i_size = 28;
                // 4096 is the marker bit in front of the 12-bit suffix. Level 20 at suffix length
                // 0 has level_code 38, suffix 8 and code 4104.
                tok->i_code = (uint16_t)( 4096 + ( s == 0 ? level_code - 30 : level_code - ( 15 << s ) ) );
            }
            int next = s ? s : 1;
            if( abs_level > ( 3 << ( next - 1 ) ) && next < 6 )
                next++;
            tok->i_next = (uint8_t)next;
        }
}

pthread_once_t cavlc_init_once = PTHREAD_ONCE_INIT;

} // namespace

/* Encoders opened on several threads at once all call this: the table is
 * built by the first call only, and every call returns once it is built. */
void qenc_cavlc_init( void )
{
    pthread_once( &cavlc_init_once, cavlc_build_level_tokens );
}

void qenc_cavlc_bs_write( bs_t *s, int i_count, uint32_t i_bits )
{
    bs_write( s, i_count, i_bits );
}

void qenc_cavlc_bs_write_ue( bs_t *s, uint32_t val )
{
    // An Exp-Golomb code is val + 1 in binary behind one zero fewer than it has digits. For val 3
    // that is 4 written in 5 bits, 00100.
    if( val < 255 )
        bs_write( s, qenc_ue_size_tab[val + 1], val + 1 );
    else
        bs_write_ue_big( s, val );
}

void qenc_cavlc_bs_write_te( bs_t *s, int i_range, int val )
{
    // With two possible values one inverted bit is enough: 0 is sent as 1. Callers leave the
    // element out when the range is 0.
    if( i_range == 1 )
        bs_write1( s, 1 ^ val );
    else
        qenc_cavlc_bs_write_ue( s, (uint32_t)val );
}

void qenc_cavlc_write_skip_run( bs_t *s, uint32_t i_run )
{
    bs_write_ue_big( s, i_run );
}

// The argument is not used; the thread alone decides which counter is returned.
int *qenc_cavlc_bit_counter( qenc_t * )
{
    return &cavlc_bits_counter;
}

void qenc_cavlc_write_macroblock( qenc_t *h )
{
    write_sink out{ &h->out.bs, h };
    write_macroblock( h, out );
}

int qenc_cavlc_write_residual_block( qenc_t *h, int cat, dctcoef *l, int nC_class )
{
    write_sink out{ &h->out.bs, h };
    return residual_block( h, out, cat, l, nC_class );
}

int qenc_cavlc_write_level_escape( qenc_t *h, int i_suffix_length, int level )
{
    write_sink out{ &h->out.bs, h };
    return level_escape( out, h->sps ? h->sps->i_profile_idc : 100, i_suffix_length, level );
}

void qenc_cavlc_write_mvd( qenc_t *h, int i_list, int block, int width )
{
    write_sink out{ &h->out.bs, h };
    mvd( h, out, i_list, block, width );
}

// The QP of the macroblock is left as it is even when nothing is coded; only the writer resets it.
void qenc_cavlc_rd_qp_delta( qenc_t *h )
{
    count_sink out{ qenc_cavlc_bit_counter( h ) };
    qp_delta( h, out );
}

void qenc_cavlc_rd_mvd( qenc_t *h, int i_list, int block, int width )
{
    count_sink out{ qenc_cavlc_bit_counter( h ) };
    mvd( h, out, i_list, block, width );
}

void qenc_cavlc_rd_sub8x8_mvd( qenc_t *h, int i8 )
{
    count_sink out{ qenc_cavlc_bit_counter( h ) };
    sub8x8_mvd( h, out, i8 );
}

// Takes counter and profile from the caller, so it works without an encoder handle.
int qenc_cavlc_rd_level_escape( int *counter, int i_profile_idc, int i_suffix_length, int level )
{
    count_sink out{ counter };
    return level_escape( out, i_profile_idc, i_suffix_length, level );
}

int qenc_cavlc_rd_residual_block( qenc_t *h, int cat, dctcoef *l, int nC_class )
{
    count_sink out{ qenc_cavlc_bit_counter( h ) };
    return residual_block( h, out, cat, l, nC_class );
}

// Both ends of the range are included, and quarters whose pattern bit is clear add nothing.
void qenc_cavlc_rd_luma8x8_residual( qenc_t *h, int i8_first, int i8_last )
{
    count_sink out{ qenc_cavlc_bit_counter( h ) };
    for( int i8 = i8_first; i8 <= i8_last; i8++ )
        luma8x8_residual( h, out, i8 );
}

// Counts one vector difference and the luma blocks it covers: block and block + 1 for 8x4, block
// and block + 2 for 4x8, just one for 4x4.
int qenc_cavlc_rd_subpartition( qenc_t *h, int i_pixel, int block )
{
    int *bits = qenc_cavlc_bit_counter( h );
    *bits = 0;
    count_sink out{ bits };
    mvd( h, out, 0, block, i_pixel == QENC_PIXEL_8x4 ? 2 : 1 );
    cached_block( h, out, QENC_CAT_LUMA_4x4, qenc_block_cache_index[block], h->dct.luma4x4[block] );
    if( i_pixel == QENC_PIXEL_8x4 || i_pixel == QENC_PIXEL_4x8 )
    {
        int b2 = block + ( i_pixel == QENC_PIXEL_8x4 ? 1 : 2 );
        cached_block( h, out, QENC_CAT_LUMA_4x4, qenc_block_cache_index[b2], h->dct.luma4x4[b2] );
    }
    return *bits;
}

// Adds to what the counter already holds, so the caller clears it or puts its own start value
// there. Reference indices are not counted here.
int qenc_cavlc_rd_partition( qenc_t *h, int i_pixel, int i8 )
{
    qenc_mb_t *mb = &h->mb;
    int *bits = qenc_cavlc_bit_counter( h );
    count_sink out{ bits };
    int i_mb_type = mb->i_type;
    int w = i_pixel == QENC_PIXEL_8x16 ? 2 : 4;

    if( i_mb_type == P_8x8 )
    {
        sub8x8_mvd( h, out, i8 );
        out.ue( qenc_sub_mb_type_p[mb->i_sub_partition[i8]] );
    }
    else if( i_mb_type == P_L0 )
        mvd( h, out, 0, 4*i8, w );
    else if( i_mb_type > B_DIRECT && i_mb_type < B_8x8 )
    {
        // i8 is 0 for the first partition and non-zero for the second, which !! turns into the
        // index of the list-use table.
        for( int l = 0; l < 2; l++ )
            if( qenc_mb_type_list_use[i_mb_type][l][!!i8] )
                mvd( h, out, l, 4*i8, w );
    }
    else if( i_mb_type == B_8x8 )
    {
        for( int l = 0; l < 2; l++ )
            if( sub_partition_uses_list( mb->i_sub_partition[i8], l ) )
                mvd( h, out, l, 4*i8, 2 );
    }

    // A 16x8 partition covers quarters i8 and i8 + 1, an 8x16 partition i8 and i8 + 2. Each
    // quarter brings one 4x4 AC block per chroma plane.
    int n8 = i_pixel == QENC_PIXEL_8x8 ? 1 : 2;
    int step = i_pixel == QENC_PIXEL_16x8 ? 1 : 2;
    for( int j = 0; j < n8; j++, i8 += step )
    {
        luma8x8_residual( h, out, i8 );
        cached_block( h, out, QENC_CAT_CHROMA_AC, qenc_block_cache_index[16 + i8], h->dct.luma4x4[16 + i8] + 1 );
        cached_block( h, out, QENC_CAT_CHROMA_AC, qenc_block_cache_index[20 + i8], h->dct.luma4x4[20 + i8] + 1 );
    }
    return *bits;
}

int qenc_cavlc_rd_macroblock( qenc_t *h )
{
    int *bits = qenc_cavlc_bit_counter( h );
    *bits = 0;
    count_sink out{ bits };
    write_macroblock( h, out );
    return *bits;
}
