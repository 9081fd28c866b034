/* Whole macroblocks: the counting form against the writer for random
 * macroblocks of every type, and intra macroblocks read back by a textbook
 * parser of the macroblock layer (H.264 7.3.5). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "encoder/cavlc.h"
#include "tests/cavlc/cavlc_reference.h"
#include "tests/support/test_support.h"

using namespace cavlc_ref;
using pellix_test::rng_t;
using pellix_test::test_seed;

namespace {

/* Cache positions of the current macroblock's blocks and of the neighbour
 * entries around them. */
bool is_interior( int pos )
{
    // The table's 24 entries are the 16 luma blocks followed by four blocks of each chroma plane,
    // so a match means the position belongs to the macroblock itself. Positions that do not match
    // are treated as neighbours or padding.
    for( int i = 0; i < 24; i++ )
        if( qenc_block_cache_index[i] == pos )
            return true;
    return false;
}

int random_level( rng_t &rng, int max_abs )
{
    // Out of 100 draws about 60 give magnitude 1, 25 give 2 to 5, 12 give 6 to 70 and 3 go up to
    // max_abs. The last range starts at 71, so max_abs must not be smaller than that. The result
    // is never 0, which random_levels relies on.
    int r = rng.range( 0, 99 );
    int mag = r < 60 ? 1 : r < 85 ? rng.range( 2, 5 ) : r < 97 ? rng.range( 6, 70 ) : rng.range( 71, max_abs );
    return rng.range( 0, 1 ) ? -mag : mag;
}

/* n levels from index first, none at all in about a third of the blocks;
 * returns the count of non-zero levels. */
int random_levels( rng_t &rng, dctcoef *l, int first, int n, int max_abs )
{
    // Clearing starts at index 0 and not at first, so an AC block drawn with first = 1 also gets a
    // zero in its unused DC slot.
    for( int i = 0; i < first + n; i++ )
        l[i] = 0;
    if( n == 0 || rng.range( 0, 2 ) == 0 )
        return 0;
    // Three draws out of four limit the block to at most three levels, the rest allow up to n.
    // This mixes sparse blocks, where trailing ones and long zero runs dominate, with dense ones.
    int count = rng.range( 1, rng.range( 0, 3 ) ? 3 : n );
    for( int k = 0; k < count; k++ )
        l[first + rng.range( 0, n - 1 )] = (dctcoef)random_level( rng, max_abs );
    // Two draws may land on the same index and the later one wins, so the number of non-zero
    // levels can be smaller than count and has to be counted afresh. Drawing index 5 twice with
    // count = 2 returns 1.
    int nz = 0;
    for( int i = first; i < first + n; i++ )
        nz += l[i] != 0;
    return nz;
}

// Storage that the context's type pointer refers to after random_macroblock returns. The setup
// must therefore stay alive for as long as the macroblock is counted, written or parsed.
struct mb_setup_t
{
    int8_t type_above[4];   /* the frame's type array around the pair */
};

/* A random coded macroblock of slice type st into the context's record. */
void random_macroblock( context_t &ctx, rng_t &rng, int st, int max_abs, mb_setup_t &setup )
{
    qenc_t *h = ctx.h;
    qenc_mb_t *mb = &h->mb;
    h->sh.i_type = st;
    // Types are drawn evenly from these lists, and a repeated entry doubles the weight of that
    // type. In a P slice three draws of seven are intra and two are P_8x8.
    static const int types_i[] = { I_4x4, I_8x8, I_16x16 };
    static const int types_p[] = { I_4x4, I_8x8, I_16x16, P_L0, P_L0, P_8x8, P_8x8 };
    static const int types_b[] = { I_4x4, I_16x16, B_DIRECT, B_L0_L0, B_L0_L1, B_L0_BI, B_L1_L0, B_L1_L1,
                                   B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI, B_8x8, B_8x8 };
    int type = st == SLICE_TYPE_I ? types_i[rng.range( 0, 2 )]
             : st == SLICE_TYPE_P ? types_p[rng.range( 0, 6 )] : types_b[rng.range( 0, 13 )];
    mb->i_type = type;
    // I_8x8 needs the 8x8 transform enabled in the parameter set, because without it the
    // macroblock carries no flag that tells I_8x8 from I_4x4. For the other types both settings
    // are tried.
    ctx.pps.b_transform_8x8_mode = type == I_8x8 ? 1 : rng.range( 0, 1 );

    /* MBAFF: the field flag of the top macroblock, or of a bottom one below a
     * skipped top. */
    h->sh.b_mbaff = rng.range( 0, 3 ) == 0;
    mb->b_interlaced = rng.range( 0, 1 );
    // With a stride of 1 the macroblock above sits one entry earlier in the type array. For i_mb_y
    // = 1 the address is 2 and the one above is entry 1, the entry filled in below with either a
    // skip or an intra type.
    mb->i_mb_stride = 1;
    mb->i_mb_y = rng.range( 0, 1 );
    mb->i_mb_xy = 1 + mb->i_mb_y;
    setup.type_above[1] = (int8_t)( rng.range( 0, 1 ) ? P_SKIP : I_4x4 );
    mb->type = setup.type_above;
    mb->i_mb_left_xy[0] = -1;

    // The number of references selects how an index is coded: with 1 nothing is sent, with 2 a
    // single inverted bit, with more an Exp-Golomb code. The ranges reach these three forms for
    // both lists.
    mb->i_fref[0] = rng.range( 1, 4 );
    mb->i_fref[1] = rng.range( 1, 3 );
    if( type == P_L0 || ( type >= B_L0_L0 && type <= B_BI_BI ) )
    {
        // A 16x16 partition has one prediction for the whole macroblock, so it is possible just
        // for the types whose two halves use the same lists. Mixed types such as B_L0_L1 draw from
        // 1 to 2 and become 16x8 or 8x16.
        int b_16x16_ok = type == P_L0 || type == B_L0_L0 || type == B_L1_L1 || type == B_BI_BI;
        int r = rng.range( b_16x16_ok ? 0 : 1, 2 );
        mb->i_partition = r == 0 ? PART_16x16 : r == 1 ? PART_16x8 : PART_8x16;
    }
    else if( type == P_8x8 || type == B_8x8 )
    {
        mb->i_partition = PART_8x8;
        static const uint8_t sub_p[4] = { PART_L0_4x4, PART_L0_8x4, PART_L0_4x8, PART_L0_8x8 };
        static const uint8_t sub_b[4] = { PART_L0_8x8, PART_L1_8x8, PART_BI_8x8, PART_DIRECT_8x8 };
        // Half of the P_8x8 macroblocks get four 8x8 sub-partitions on purpose. Independent draws
        // would give that combination once in 256, and it is the one P_8x8 form that may use the
        // 8x8 transform.
        int b_all_8x8 = rng.range( 0, 1 );
        for( int i = 0; i < 4; i++ )
            mb->i_sub_partition[i] = type == P_8x8 ? ( b_all_8x8 ? (uint8_t)PART_L0_8x8 : sub_p[rng.range( 0, 3 )] )
                                                   : sub_b[rng.range( 0, 3 )];
    }
    else
        mb->i_partition = PART_16x16;

    /* Neighbour and current references and vectors. */
    for( int l = 0; l < 2; l++ )
        for( int p = 0; p < 40; p++ )
        {
            // The macroblock's own blocks need an index valid for the list. Entries around it may
            // also hold -1 or -2, so that vector prediction meets neighbours without a usable
            // reference.
            if( is_interior( p ) )
                mb->cache.ref[l][p] = (int8_t)rng.range( 0, mb->i_fref[l] - 1 );
            else
                mb->cache.ref[l][p] = (int8_t)rng.range( -2, mb->i_fref[l] - 1 );
            // One position in ten gets large vectors, so that long vector difference codes occur
            // next to the short ones.
            int big = rng.range( 0, 9 ) == 0;
            mb->cache.mv[l][p][0] = (int16_t)( big ? rng.range( -8000, 8000 ) : rng.range( -40, 40 ) );
            mb->cache.mv[l][p][1] = (int16_t)( big ? rng.range( -2000, 2000 ) : rng.range( -40, 40 ) );
        }
    // Index 4*i is the first 4x4 block of 8x8 block i. Forcing the four references to 0 makes the
    // case that mb_type 4 of a P slice stands for, where no reference index is sent, far more
    // frequent than chance would.
    if( type == P_8x8 && rng.range( 0, 1 ) )
        for( int i = 0; i < 4; i++ )
            mb->cache.ref[0][qenc_block_cache_index[4*i]] = 0;

    /* Intra modes: neighbours unavailable (-1) or any mode, the DC variants
     * included; I_8x8 keeps one mode per 8x8 block. */
    for( int p = 0; p < 40; p++ )
        mb->cache.intra4x4_pred_mode[p] = (int8_t)rng.range( -1, 11 );
    for( int i = 0; i < 16; i++ )
    {
        int8_t m = (int8_t)rng.range( 0, 11 );
        // The blocks after the first of an 8x8 group copy the mode already stored for that first
        // block, for example block 6 takes the mode of block 4. The first block itself gets a
        // fresh draw below, since what it reads here is still the old cache entry.
        if( type == I_8x8 )
            m = mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i & ~3]];
        if( type == I_8x8 && ( i & 3 ) == 0 )
            m = (int8_t)rng.range( 0, 11 );
        mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = m;
    }
    // Values 4 to 6 are the encoder's DC variants for missing neighbours. The stream has no code
    // for them, so the parser expects them back as plain DC, which is 2 for luma 16x16 and 0 for
    // chroma.
    mb->i_intra16x16_pred_mode = rng.range( 0, 6 );
    mb->i_chroma_pred_mode = rng.range( 0, 6 );
    mb->i_qp = rng.range( 0, 51 );
    mb->i_last_qp = rng.range( 0, 51 );

    /* Neighbour counts: unavailable (0x80) or 0..16. */
    uint8_t *nnz = mb->cache.non_zero_count;
    // The whole array is filled first and the macroblock's own entries are overwritten below as
    // coefficients are drawn. What remains random afterwards are the neighbour counts that decide
    // nC along the left and top edges.
    for( int p = 0; p < 48; p++ )
        nnz[p] = rng.range( 0, 3 ) == 0 ? 0x80 : (uint8_t)rng.range( 0, 16 );

    /* Coefficients and the counts and pattern that go with them. */
    qenc_mb_dct_t *dct = &h->dct;
    // The range test depends on the B types being numbered consecutively from B_DIRECT to B_8x8.
    // The B sub-partitions drawn above are 8x8 or direct, so B_8x8 needs no check like the one
    // P_8x8 gets next.
    int b_8x8_allowed = type == I_8x8 || type == P_L0 || ( type >= B_DIRECT && type <= B_8x8 );
    if( type == P_8x8 )
        b_8x8_allowed = mb->i_sub_partition[0] == PART_L0_8x8 && mb->i_sub_partition[1] == PART_L0_8x8
                     && mb->i_sub_partition[2] == PART_L0_8x8 && mb->i_sub_partition[3] == PART_L0_8x8;
    mb->b_transform_8x8 = type == I_8x8
                       || ( type != I_4x4 && type != I_16x16 && ctx.pps.b_transform_8x8_mode && b_8x8_allowed
                            && rng.range( 0, 1 ) );
    mb->i_cbp_luma = 0;
    if( type == I_16x16 )
    {
        nnz[44] = (uint8_t)random_levels( rng, dct->luma16x16_dc, 0, 16, max_abs );
        int any = 0;
        // A single draw switches AC levels on or off for the whole macroblock. Without it, sixteen
        // independently empty blocks, and so a luma pattern of 0, would hardly occur.
        int b_ac = rng.range( 0, 1 );
        for( int i = 0; i < 16; i++ )
        {
            // random_levels is not called when AC is off, so the block is cleared here. Otherwise
            // levels of an earlier iteration would remain beside a count of 0.
            memset( dct->luma4x4[i], 0, sizeof(dct->luma4x4[i]) );
            int n = b_ac ? random_levels( rng, dct->luma4x4[i], 1, 15, max_abs ) : 0;
            nnz[qenc_block_cache_index[i]] = (uint8_t)n;
            any |= n;
        }
        // The 16x16 intra type can signal luma AC just as present or absent for the whole
        // macroblock, so one non-empty block sets the four pattern bits together.
        mb->i_cbp_luma = any ? 15 : 0;
    }
    else
        for( int i8 = 0; i8 < 4; i8++ )
        {
            int any = 0;
            if( mb->b_transform_8x8 )
            {
                any = random_levels( rng, dct->luma8x8[i8], 0, 64, max_abs );
                // With the 8x8 transform the four entries hold a flag, 0 or 1, instead of a count.
                // The writer is expected to replace it with the counts of the four interleaved
                // blocks, which parse_residual checks at its end.
                for( int i = 4*i8; i < 4*i8 + 4; i++ )
                    nnz[qenc_block_cache_index[i]] = !!any;
            }
            else
                for( int i = 4*i8; i < 4*i8 + 4; i++ )
                {
                    int n = random_levels( rng, dct->luma4x4[i], 0, 16, max_abs );
                    nnz[qenc_block_cache_index[i]] = (uint8_t)n;
                    any |= n;
                }
            // One bit per 8x8 block: levels in blocks 0 and 3 alone give 1 | 8 = 9.
            if( any )
                mb->i_cbp_luma |= 1 << i8;
        }
    int dc_any = 0, ac_any = 0;
    for( int c = 0; c < 2; c++ )
    {
        nnz[46 + c] = (uint8_t)random_levels( rng, dct->chroma_dc[c], 0, 4, max_abs );
        dc_any |= nnz[46 + c];
    }
    int b_ac = rng.range( 0, 1 );
    for( int i = 16; i < 24; i++ )
    {
        memset( dct->luma4x4[i], 0, sizeof(dct->luma4x4[i]) );
        int n = b_ac ? random_levels( rng, dct->luma4x4[i], 1, 15, max_abs ) : 0;
        nnz[qenc_block_cache_index[i]] = (uint8_t)n;
        ac_any |= n;
    }
    // The chroma pattern is cumulative: 2 means DC and AC are coded, 1 means DC alone, 0 neither.
    // AC levels therefore give 2 even when both DC blocks are empty.
    mb->i_cbp_chroma = ac_any ? 2 : dc_any ? 1 : 0;
}

} // namespace

/* The counting form sees the same bits as the writer, leaves the same block
 * counts behind, and the writer splits its bits into motion and texture. */
TEST( CavlcMacroblock, CountingFormEqualsWriterOnRandomMacroblocks )
{
    /* High profile codes every level; in Main profile a level without a
     * code raises the flag, and the count charges 2000 bits for it. */
    struct run_t { int profile; uint32_t cpu; int max_abs; } runs[] =
    {
        { 100, 0, 3000 }, { 100, qenc_cpu_detect(), 3000 }, { 77, 0, 6000 },
    };
    for( const run_t &run : runs )
    {
        context_t ctx( run.profile, run.cpu );
        // The seed includes the profile and the CPU flags, so the runs draw different sequences
        // while a given test seed still reproduces each of them.
        rng_t rng( test_seed() + run.profile + run.cpu );
        mb_setup_t setup{};
        int overflows = 0;
        for( int iter = 0; iter < 3000; iter++ )
        {
            int st = iter % 3 == 0 ? SLICE_TYPE_I : iter % 3 == 1 ? SLICE_TYPE_P : SLICE_TYPE_B;
            random_macroblock( ctx, rng, st, run.max_abs, setup );
            qenc_mb_t *mb = &ctx.h->mb;
            SCOPED_TRACE( "profile " + std::to_string( run.profile ) + " cpu " + std::to_string( run.cpu )
                          + " iteration " + std::to_string( iter ) + " type " + std::to_string( mb->i_type ) );

            // Counting and writing both work in place on the same record, so the counts and
            // coefficients are saved here and put back between the two passes. Without that the
            // writer would start from what the counting pass left behind.
            uint8_t nnz_before[48];
            memcpy( nnz_before, mb->cache.non_zero_count, 48 );
            qenc_mb_dct_t dct_before = ctx.h->dct;
            int qp_before = mb->i_qp;

            int counted = qenc_cavlc_rd_macroblock( ctx.h );
            uint8_t nnz_counted[48];
            memcpy( nnz_counted, mb->cache.non_zero_count, 48 );
            EXPECT_EQ( mb->i_qp, qp_before );

            memcpy( mb->cache.non_zero_count, nnz_before, 48 );
            ctx.h->dct = dct_before;
            ctx.reset_bits();
            // The bit statistics and the overflow flag are cleared just before the write, so that
            // the checks below see the contribution of this macroblock alone.
            memset( &ctx.h->stat.frame, 0, sizeof(ctx.h->stat.frame) );
            mb->b_overflow = 0;
            qenc_cavlc_write_macroblock( ctx.h );
            int written = (int)ctx.bits().size();

            if( mb->b_overflow )
            {
                overflows++;
                // The codable part must still agree exactly, so the surplus has to be a whole
                // multiple of the charge. Two levels without a code, for example, give a
                // difference of 4000.
                ASSERT_GE( counted - written, 2000 );
                ASSERT_EQ( ( counted - written ) % 2000, 0 );
            }
            else
                ASSERT_EQ( counted, written );
            EXPECT_EQ( ctx.h->stat.frame.i_mv_bits + ctx.h->stat.frame.i_tex_bits, written );
            EXPECT_EQ( 0, memcmp( nnz_counted, mb->cache.non_zero_count, 48 ) );
        }
        // High profile must get through without the flag. The Main run must raise it at least
        // once, or the branch that checks the 2000-bit charge would have passed without being
        // entered.
        if( run.profile >= 100 )
            EXPECT_EQ( overflows, 0 );
        else
            EXPECT_GT( overflows, 0 ) << "the Main profile run never reached the escape limit";
    }
}

/* The partition and sub-partition counts add the same sizes as the
 * corresponding pieces of the writer would. */
TEST( CavlcMacroblock, PartitionCountsAddTheirPieces )
{
    context_t ctx( 100 );
    rng_t rng( test_seed() + 1 );
    mb_setup_t setup{};
    // The counting functions add to one shared counter inside the context. The pointer is fetched
    // once, and the counter is set before each measurement.
    int *counter = qenc_cavlc_bit_counter( ctx.h );
    for( int iter = 0; iter < 500; iter++ )
    {
        random_macroblock( ctx, rng, SLICE_TYPE_P, 100, setup );
        qenc_mb_t *mb = &ctx.h->mb;
        if( mb->i_type != P_8x8 )
            continue;
        // The pieces added up below are 4x4 luma blocks, so the 8x8 transform is switched off
        // before the counts are compared.
        mb->b_transform_8x8 = 0;
        for( int i8 = 0; i8 < 4; i8++ )
        {
            uint8_t nnz[48];
            // The counting functions may update the block counts, which feed nC of later blocks.
            // Each measurement therefore starts again from this copy.
            memcpy( nnz, mb->cache.non_zero_count, 48 );
            *counter = 0;
            int got = qenc_cavlc_rd_partition( ctx.h, QENC_PIXEL_8x8, i8 );

            /* The same pieces one by one. */
            memcpy( mb->cache.non_zero_count, nnz, 48 );
            *counter = 0;
            qenc_cavlc_rd_sub8x8_mvd( ctx.h, i8 );
            // Turns a sub-partition constant into its code number, relying on the constants
            // running 4x4, 8x4, 4x8, 8x8 from 0. The ue code for an 8x8 sub-partition takes 1 bit,
            // 8x4 and 4x8 take 3, and 4x4 takes 5.
            static const int sub_mb_type_p[4] = { 3, 1, 2, 0 };
            int expect = *counter + bs_size_ue( sub_mb_type_p[mb->i_sub_partition[i8]] );
            *counter = 0;
            qenc_cavlc_rd_luma8x8_residual( ctx.h, i8, i8 );
            expect += *counter;
            for( int c = 0; c < 2; c++ )
            {
                // One 4x4 chroma block of each plane covers the same area as an 8x8 luma block.
                // For i8 = 3 these are blocks 19 and 23.
                int b = 16 + 4*c + i8;
                int pos = qenc_block_cache_index[b];
                int k = qenc_cavlc_pred_nC_class( mb->cache.non_zero_count, pos );
                *counter = 0;
                // An empty block still costs its coeff_token for zero coefficients, whose length
                // depends on the nC class. For a coded block the pointer moves on by one, because
                // chroma AC starts at index 1.
                if( mb->cache.non_zero_count[pos] )
                    qenc_cavlc_rd_residual_block( ctx.h, QENC_CAT_CHROMA_AC, ctx.h->dct.luma4x4[b] + 1, k );
                else
                    *counter = qenc_cavlc_coeff0_token[k].i_size;
                expect += *counter;
            }
            EXPECT_EQ( got, expect ) << "8x8 block " << i8;

            /* A sub-partition: its vector difference and its blocks. */
            int b4 = 4 * i8;
            for( int size : { QENC_PIXEL_4x4, QENC_PIXEL_8x4, QENC_PIXEL_4x8 } )
            {
                memcpy( mb->cache.non_zero_count, nnz, 48 );
                *counter = 12345;
                // The counter holds 12345 at this point and nothing is subtracted from the result,
                // so the function has to return the size of the sub-partition alone whatever was
                // counted before.
                int sub = qenc_cavlc_rd_subpartition( ctx.h, size, b4 );
                *counter = 0;
                memcpy( mb->cache.non_zero_count, nnz, 48 );
                qenc_cavlc_rd_mvd( ctx.h, 0, b4, size == QENC_PIXEL_8x4 ? 2 : 1 );
                int e = *counter;
                // An 8x4 part covers the first block and the one to its right, b4 + 1, and a 4x8
                // part the first and the one below, b4 + 2. A 4x4 part has a single block, and the
                // -1 in its place is skipped.
                for( int b : { b4, size == QENC_PIXEL_8x4 ? b4 + 1 : size == QENC_PIXEL_4x8 ? b4 + 2 : -1 } )
                {
                    if( b < 0 )
                        continue;
                    int pos = qenc_block_cache_index[b];
                    int k = qenc_cavlc_pred_nC_class( mb->cache.non_zero_count, pos );
                    *counter = 0;
                    // The new count is stored back because the second block of the part has this
                    // one as its left or upper neighbour and derives nC from it.
                    if( mb->cache.non_zero_count[pos] )
                        mb->cache.non_zero_count[pos] = (uint8_t)qenc_cavlc_rd_residual_block( ctx.h, QENC_CAT_LUMA_4x4, ctx.h->dct.luma4x4[b], k );
                    else
                        *counter = qenc_cavlc_coeff0_token[k].i_size;
                    e += *counter;
                }
                EXPECT_EQ( sub, e ) << "sub-partition size " << size << " of 8x8 block " << i8;
            }
            memcpy( mb->cache.non_zero_count, nnz, 48 );
        }
    }
}

/* 16x8 and 8x16 partitions of P and B macroblocks: the vector difference of
 * each list the partition uses, then its two 8x8 blocks with their chroma AC
 * blocks. */
TEST( CavlcMacroblock, HalfPartitionCountsAddTheirPieces )
{
    context_t ctx( 100 );
    rng_t rng( test_seed() + 5 );
    mb_setup_t setup{};
    int *counter = qenc_cavlc_bit_counter( ctx.h );
    // Counts the macroblocks that pass the filter below, so that the test cannot succeed merely
    // because the draws produced hardly any halves to compare.
    int tried = 0;
    for( int iter = 0; iter < 1500; iter++ )
    {
        random_macroblock( ctx, rng, iter & 1 ? SLICE_TYPE_B : SLICE_TYPE_P, 100, setup );
        qenc_mb_t *mb = &ctx.h->mb;
        if( ( mb->i_type != P_L0 && ( mb->i_type < B_L0_L0 || mb->i_type > B_BI_BI ) )
            || mb->i_partition == PART_16x16 )
            continue;
        tried++;
        int size = mb->i_partition == PART_16x8 ? QENC_PIXEL_16x8 : QENC_PIXEL_8x16;
        int w = size == QENC_PIXEL_8x16 ? 2 : 4;
        uint8_t nnz[48];
        memcpy( nnz, mb->cache.non_zero_count, 48 );
        for( int part = 0; part < 2; part++ )
        {
            // First 8x8 block of the partition: the second half starts at block 2 for 16x8 and at
            // block 1 for 8x16.
            int i8 = part == 0 ? 0 : size == QENC_PIXEL_16x8 ? 2 : 1;
            memcpy( mb->cache.non_zero_count, nnz, 48 );
            *counter = 7;
            // Here the starting value 7 has to be subtracted: unlike the sub-partition count, this
            // function adds to what the counter already holds and returns the sum.
            int got = qenc_cavlc_rd_partition( ctx.h, size, i8 ) - 7;

            memcpy( mb->cache.non_zero_count, nnz, 48 );
            int expect = 0;
            for( int l = 0; l < 2; l++ )
                if( qenc_mb_type_list_use[mb->i_type][l][part] )
                {
                    *counter = 0;
                    qenc_cavlc_rd_mvd( ctx.h, l, 4 * i8, w );
                    expect += *counter;
                }
            // The two 8x8 blocks of the half: 0,1 and 2,3 for 16x8, or 0,2 and 1,3 for 8x16. The
            // order matters, because the second block takes its nC partly from the counts of the
            // first.
            for( int b8 : { i8, i8 + ( size == QENC_PIXEL_16x8 ? 1 : 2 ) } )
            {
                *counter = 0;
                qenc_cavlc_rd_luma8x8_residual( ctx.h, b8, b8 );
                expect += *counter;
                for( int c = 0; c < 2; c++ )
                {
                    int b = 16 + 4*c + b8;
                    int pos = qenc_block_cache_index[b];
                    int k = qenc_cavlc_pred_nC_class( mb->cache.non_zero_count, pos );
                    *counter = 0;
                    // The count is kept here, in contrast to the single 8x8 case above, since the
                    // chroma block of the second 8x8 block borders on this one in the same plane.
                    if( mb->cache.non_zero_count[pos] )
                        mb->cache.non_zero_count[pos] = (uint8_t)qenc_cavlc_rd_residual_block( ctx.h, QENC_CAT_CHROMA_AC, ctx.h->dct.luma4x4[b] + 1, k );
                    else
                        *counter = qenc_cavlc_coeff0_token[k].i_size;
                    expect += *counter;
                }
            }
            EXPECT_EQ( got, expect ) << "type " << mb->i_type << " partition " << part;
        }
    }
    EXPECT_GT( tried, 100 );
}

namespace {

/* nC of a block from a count array laid out as the cache (0x80: none). */
int textbook_nC( const uint8_t *cnt, int pos )
{
    // The cache has rows of eight entries, so the left neighbour is one position back and the
    // upper one eight. Two available counts are averaged with rounding up: 3 and 4 give (3 + 4 +
    // 1) >> 1 = 4. With one available it is used as it is, with none nC is 0.
    int a = cnt[pos - 1], b = cnt[pos - 8];
    bool av_a = a != 0x80, av_b = b != 0x80;
    if( av_a && av_b )
        return ( a + b + 1 ) >> 1;
    return av_a ? a : av_b ? b : 0;
}

// The stream knows the modes 0 to 8. The encoder's variants 9 to 11 are forms of DC and count as
// mode 2, both when coded and when used as a neighbour.
int mode_fix( int m )
{
    return m > 8 ? 2 : m;
}

/* The residual part of a macroblock read back from pos: blocks in the
 * decoding order of 7.3.5.3 with nC from the counts as decoded so far. */
void parse_residual( context_t &ctx, const std::string &bits, size_t &pos, const uint8_t *nnz_in,
                     bool b_16x16, int cbp_luma, int cbp_chroma, bool t8 )
{
    qenc_t *h = ctx.h;
    qenc_mb_t *mb = &h->mb;
    uint8_t cnt[48];
    // The parser works on its own copy taken before the write. Neighbour entries stay as given and
    // the macroblock's entries are replaced as blocks are decoded, so a wrong count left by the
    // writer cannot influence the parsing.
    memcpy( cnt, nnz_in, 48 );
    int coeff[16], total;
    if( b_16x16 )
    {
        // The DC block uses the nC of luma block 0. Its own total is not stored in cnt, so it has
        // no influence on the nC of the AC blocks that follow.
        int nC = textbook_nC( cnt, qenc_block_cache_index[0] );
        ASSERT_TRUE( decode_block( bits, &pos, 16, nC, coeff, &total ) );
        for( int i = 0; i < 16; i++ )
            ASSERT_EQ( coeff[i], h->dct.luma16x16_dc[i] );
        for( int i = 0; i < 16; i++ )
        {
            int p = qenc_block_cache_index[i];
            // A block that is not coded counts as zero for its neighbours, so the entry is cleared
            // before the pattern is tested.
            cnt[p] = 0;
            if( !cbp_luma )
                continue;
            ASSERT_TRUE( decode_block( bits, &pos, 15, textbook_nC( cnt, p ), coeff, &total ) );
            cnt[p] = (uint8_t)total;
            for( int j = 0; j < 15; j++ )
                ASSERT_EQ( coeff[j], h->dct.luma4x4[i][j + 1] ) << "AC block " << i;
        }
    }
    else
        for( int i8 = 0; i8 < 4; i8++ )
            for( int i = 4*i8; i < 4*i8 + 4; i++ )
            {
                int p = qenc_block_cache_index[i];
                cnt[p] = 0;
                if( !( cbp_luma & ( 1 << i8 ) ) )
                    continue;
                ASSERT_TRUE( decode_block( bits, &pos, 16, textbook_nC( cnt, p ), coeff, &total ) );
                cnt[p] = (uint8_t)total;
                for( int j = 0; j < 16; j++ )
                {
                    // With the 8x8 transform the 64 levels are dealt out in turn to four 4x4
                    // blocks, each taking every fourth one. Block 5 is the second of its group, so
                    // its coefficient 2 is level 1 + 4*2 = 9.
                    int expect = t8 ? h->dct.luma8x8[i8][( i & 3 ) + 4*j] : h->dct.luma4x4[i][j];
                    ASSERT_EQ( coeff[j], expect ) << "block " << i << " coefficient " << j;
                }
            }
    if( cbp_chroma )
        for( int c = 0; c < 2; c++ )
        {
            // nC = -1 selects the separate table for chroma DC. Both DC blocks come before the
            // first AC block.
            ASSERT_TRUE( decode_block( bits, &pos, 4, -1, coeff, &total ) );
            for( int j = 0; j < 4; j++ )
                ASSERT_EQ( coeff[j], h->dct.chroma_dc[c][j] );
        }
    for( int i = 16; i < 24; i++ )
    {
        int p = qenc_block_cache_index[i];
        cnt[p] = 0;
        if( cbp_chroma != 2 )
            continue;
        ASSERT_TRUE( decode_block( bits, &pos, 15, textbook_nC( cnt, p ), coeff, &total ) );
        cnt[p] = (uint8_t)total;
        for( int j = 0; j < 15; j++ )
            ASSERT_EQ( coeff[j], h->dct.luma4x4[i][j + 1] ) << "chroma AC block " << i;
    }
    // The bits must be used up exactly. Surplus bits would otherwise go unnoticed, since the
    // elements read so far could still match.
    EXPECT_EQ( pos, bits.size() );
    /* The counts the writer leaves are the ones the decoder derives. */
    for( int i = 0; i < 24; i++ )
    {
        int p = qenc_block_cache_index[i];
        EXPECT_EQ( mb->cache.non_zero_count[p], cnt[p] ) << "count of block " << i;
    }
}

/* Reads an I macroblock of an I or P slice back and compares every syntax
 * element with the record it was written from. */
void parse_intra_macroblock( context_t &ctx, const std::string &bits, const uint8_t *nnz_in )
{
    qenc_t *h = ctx.h;
    qenc_mb_t *mb = &h->mb;
    const tables_t &t = tables();
    size_t pos = 0;
    uint64_t v;
    int offset = h->sh.i_type == SLICE_TYPE_I ? 0 : 5;
    // The field flag is sent once per pair: with the top macroblock, or with the bottom one when
    // the top is skipped and could not carry it.
    if( h->sh.b_mbaff && ( !( mb->i_mb_y & 1 ) || IS_SKIP( mb->type[mb->i_mb_xy - mb->i_mb_stride] ) ) )
    {
        ASSERT_EQ( bits[pos] - '0', mb->b_interlaced );
        pos++;
    }
    ASSERT_TRUE( read_ue( bits, &pos, &v ) );
    int mb_type = (int)v - offset;
    int cbp_luma, cbp_chroma;
    bool b_16x16 = mb_type > 0;
    if( !b_16x16 )
    {
        ASSERT_TRUE( mb->i_type == I_4x4 || mb->i_type == I_8x8 );
        bool t8 = false;
        if( ctx.pps.b_transform_8x8_mode )
            t8 = bits[pos++] == '1';
        ASSERT_EQ( t8, mb->i_type == I_8x8 );
        /* The modes, decoded as 8.3.1.1 derives them. */
        int8_t modes[40];
        memcpy( modes, mb->cache.intra4x4_pred_mode, 40 );
        for( int i = 0; i < 16; i += t8 ? 4 : 1 )
        {
            int p = qenc_block_cache_index[i];
            int a = modes[p - 1], b = modes[p - 8];
            // A missing neighbour on either side makes the prediction DC, mode 2. Otherwise it is
            // the smaller of the two modes. The neighbour modes come from the record, and those
            // inside the macroblock have been compared by the time they are used.
            int pred = a < 0 || b < 0 ? 2 : std::min( mode_fix( a ), mode_fix( b ) );
            int mode;
            if( bits[pos++] == '1' )
                mode = pred;
            else
            {
                int rem = 0;
                for( int k = 0; k < 3; k++ )
                    rem = rem * 2 + ( bits[pos++] - '0' );
                // The predicted mode has its own one-bit code, so the three remaining bits leave
                // it out. With a prediction of 4, a value of 3 means mode 3 and a value of 4 means
                // mode 5.
                mode = rem < pred ? rem : rem + 1;
            }
            ASSERT_EQ( mode, mode_fix( modes[p] ) ) << "block " << i;
        }
        ASSERT_TRUE( read_ue( bits, &pos, &v ) );
        ASSERT_EQ( (int)v, mb->i_chroma_pred_mode > 3 ? 0 : mb->i_chroma_pred_mode );
        ASSERT_TRUE( read_ue( bits, &pos, &v ) );
        // The table goes from pattern to code number, so it is searched backwards. A number that
        // is not found leaves -1, whose chroma part is also -1 and fails the comparison further
        // down.
        int cbp = -1;
        for( int c = 0; c < 48; c++ )
            if( t.cbp_code[0][c] == (int)v )
                cbp = c;
        cbp_luma = cbp & 15;
        cbp_chroma = cbp >> 4;
    }
    else
    {
        ASSERT_EQ( mb->i_type, I_16x16 );
        // The 16x16 type packs three elements: prediction mode + 4 * chroma pattern + 12 when luma
        // AC is present. Mode 1 with chroma 2 and luma AC gives k = 1 + 8 + 12 = 21, which a P
        // slice sends as 27.
        int k = mb_type - 1;
        ASSERT_EQ( k % 4, mb->i_intra16x16_pred_mode > 3 ? 2 : mb->i_intra16x16_pred_mode );
        cbp_chroma = ( k / 4 ) % 3;
        cbp_luma = k >= 12 ? 15 : 0;
        ASSERT_TRUE( read_ue( bits, &pos, &v ) );
        ASSERT_EQ( (int)v, mb->i_chroma_pred_mode > 3 ? 0 : mb->i_chroma_pred_mode );
    }
    ASSERT_EQ( cbp_luma, mb->i_cbp_luma );
    ASSERT_EQ( cbp_chroma, mb->i_cbp_chroma );
    // A 16x16 intra macroblock sends the quantiser difference even with an empty pattern, because
    // its luma DC block is coded regardless.
    if( b_16x16 || cbp_luma || cbp_chroma )
    {
        ASSERT_TRUE( read_ue( bits, &pos, &v ) );
        int dqp = v & 1 ? (int)( ( v + 1 ) / 2 ) : -(int)( v / 2 );
        // The quantiser wraps modulo 52, so the difference may take the short way round. From 50 a
        // difference of +3 leads to (50 + 3 + 52) % 52 = 1.
        EXPECT_EQ( ( mb->i_last_qp + dqp + 52 ) % 52, mb->i_qp );
    }

    parse_residual( ctx, bits, pos, nnz_in, b_16x16, cbp_luma, cbp_chroma, mb->i_type == I_8x8 );
}

} // namespace

TEST( CavlcMacroblock, IntraMacroblocksReadBackByTextbookParser )
{
    context_t ctx( 100 );
    rng_t rng( test_seed() + 2 );
    mb_setup_t setup{};
    for( int iter = 0; iter < 2000; iter++ )
    {
        int st = iter & 1 ? SLICE_TYPE_I : SLICE_TYPE_P;
        // Draws again until the type is intra, which depends on the drawn intra types being
        // numbered up to I_16x16 and the inter types above it.
        do
            random_macroblock( ctx, rng, st, 3000, setup );
        while( ctx.h->mb.i_type > I_16x16 );
        SCOPED_TRACE( "iteration " + std::to_string( iter ) + " type " + std::to_string( ctx.h->mb.i_type ) );
        uint8_t nnz_in[48];
        memcpy( nnz_in, ctx.h->mb.cache.non_zero_count, 48 );
        ctx.reset_bits();
        qenc_cavlc_write_macroblock( ctx.h );
        parse_intra_macroblock( ctx, ctx.bits(), nnz_in );
        // A fatal assertion inside the parser leaves just that function, so the loop has to stop
        // by itself. Otherwise later iterations would bury the first failure.
        if( ::testing::Test::HasFailure() )
            return;
    }
}

namespace {

/* Partition shapes and prediction lists of the P and B mb_type values
 * (Tables 7-13 and 7-14): 0 16x16, 1 16x8, 2 8x16, 3 8x8; lists as bits
 * (1 list 0, 2 list 1) per partition. */
struct inter_type_t { int shape; int pred[2]; };

// Returns false for numbers beyond the inter types of the slice, 5 and up in P and 23 and up in B,
// where the intra types begin. The shape -1 marks B direct, which has neither references nor
// vector differences.
bool inter_mb_type( int slice_type, int v, inter_type_t *t )
{
    if( slice_type == SLICE_TYPE_P )
    {
        if( v > 4 )
            return false;
        static const inter_type_t p[5] = { { 0, { 1, 0 } }, { 1, { 1, 1 } }, { 2, { 1, 1 } }, { 3, { 0, 0 } }, { 3, { 0, 0 } } };
        *t = p[v];
        return true;
    }
    if( v == 0 || v == 22 )
    {
        *t = { v ? 3 : -1, { 0, 0 } };
        return true;
    }
    if( v <= 3 )
    {
        *t = { 0, { v == 1 ? 1 : v == 2 ? 2 : 3, 0 } };
        return true;
    }
    if( v > 21 )
        return false;
    /* 4..21: pairs of (16x8, 8x16) for L0_L0, L1_L1, L0_L1, L1_L0, L0_Bi,
     * L1_Bi, Bi_L0, Bi_L1, Bi_Bi. */
    static const int pairs[9][2] = { { 1, 1 }, { 2, 2 }, { 1, 2 }, { 2, 1 }, { 1, 3 }, { 2, 3 }, { 3, 1 }, { 3, 2 }, { 3, 3 } };
    // Even offsets are 16x8 and odd ones 8x16. For v = 13, k is 9 / 2 = 4, the pair { 1, 3 }, and
    // the odd remainder gives shape 2: 8x16 with list 0 first and both lists second.
    int k = ( v - 4 ) / 2;
    *t = { ( v - 4 ) % 2 ? 2 : 1, { pairs[k][0], pairs[k][1] } };
    return true;
}

/* Sub-macroblock types (Tables 7-17 and 7-18): number of parts, part width
 * and height in 4x4 blocks, prediction lists (0 for direct). */
struct sub_type_t { int parts, w, hgt, pred; };

bool sub_mb_type( int slice_type, int v, sub_type_t *t )
{
    static const sub_type_t p[4] = { { 1, 2, 2, 1 }, { 2, 2, 1, 1 }, { 2, 1, 2, 1 }, { 4, 1, 1, 1 } };
    static const sub_type_t b[13] =
    {
        { 4, 1, 1, 0 }, { 1, 2, 2, 1 }, { 1, 2, 2, 2 }, { 1, 2, 2, 3 }, { 2, 2, 1, 1 }, { 2, 1, 2, 1 }, { 2, 2, 1, 2 },
        { 2, 1, 2, 2 }, { 2, 2, 1, 3 }, { 2, 1, 2, 3 }, { 4, 1, 1, 1 }, { 4, 1, 1, 2 }, { 4, 1, 1, 3 },
    };
    if( slice_type == SLICE_TYPE_P ? v > 3 : v > 12 )
        return false;
    *t = slice_type == SLICE_TYPE_P ? p[v] : b[v];
    return true;
}

int read_se( const std::string &bits, size_t *pos )
{
    // EXPECT is used since a fatal assertion cannot stand in a function that returns a value. Odd
    // codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    uint64_t v = 0;
    EXPECT_TRUE( read_ue( bits, pos, &v ) );
    return v & 1 ? (int)( ( v + 1 ) / 2 ) : -(int)( v / 2 );
}

/* te(v) with range cMax. */
int read_te( const std::string &bits, size_t *pos, int range )
{
    // With two choices the index is a single inverted bit, so '0' means 1 and '1' means 0.
    if( range == 1 )
        return bits[(*pos)++] == '0';
    uint64_t v = 0;
    EXPECT_TRUE( read_ue( bits, pos, &v ) );
    return (int)v;
}

/* Reads a P or B macroblock back (7.3.5.1, 7.3.5.2) and compares each
 * element with the record; vector predictors come from the encoder's own
 * prediction of the partition, as a decoder derives them in 8.4.1. */
void parse_inter_macroblock( context_t &ctx, const std::string &bits, const uint8_t *nnz_in )
{
    qenc_t *h = ctx.h;
    qenc_mb_t *mb = &h->mb;
    const tables_t &t = tables();
    int st = h->sh.i_type;
    size_t pos = 0;
    uint64_t v;
    if( h->sh.b_mbaff && ( !( mb->i_mb_y & 1 ) || IS_SKIP( mb->type[mb->i_mb_xy - mb->i_mb_stride] ) ) )
        pos++;
    ASSERT_TRUE( read_ue( bits, &pos, &v ) );
    inter_type_t it;
    ASSERT_TRUE( inter_mb_type( st, (int)v, &it ) );
    bool b_direct16 = it.shape < 0;
    ASSERT_EQ( b_direct16, mb->i_type == B_DIRECT );
    // Stays true as long as no sub-macroblock is split below 8x8, which is the condition for the
    // transform flag to be present. Direct ones are listed with four parts but do not clear it.
    bool no_sub_8x8 = true;

    auto check_mvd = [&]( int l, int block, int width )
    {
        int16_t mvp[2];
        // The predictor depends on the references and vectors around the partition, so block and
        // width must describe the partition exactly. The lambda also moves pos forward, horizontal
        // difference first, and must be called in stream order.
        qenc_predict_mv_partition( h, l, block, width, mvp );
        const int16_t *mv = mb->cache.mv[l][qenc_block_cache_index[block]];
        int dx = read_se( bits, &pos ), dy = read_se( bits, &pos );
        EXPECT_EQ( dx, mv[0] - mvp[0] ) << "list " << l << " block " << block;
        EXPECT_EQ( dy, mv[1] - mvp[1] ) << "list " << l << " block " << block;
    };

    if( it.shape == 3 )
    {
        ASSERT_EQ( mb->i_partition, PART_8x8 );
        bool ref0 = st == SLICE_TYPE_P && v == 4;
        sub_type_t sub[4];
        for( int i = 0; i < 4; i++ )
        {
            ASSERT_TRUE( read_ue( bits, &pos, &v ) );
            ASSERT_TRUE( sub_mb_type( st, (int)v, &sub[i] ) );
            if( sub[i].pred == 0 ? false : sub[i].parts > 1 )
                no_sub_8x8 = false;
        }
        // The four sub-types come first, then the references of list 0 and list 1, and after them
        // the vector differences in the same list order. Merging these loops would read the
        // elements out of order.
        for( int l = 0; l < 2; l++ )
            for( int i = 0; i < 4; i++ )
            {
                // Where no index is sent, because there is one reference or mb_type 4 was used,
                // the value is implied to be 0 and the record must agree.
                int r = 0;
                if( ( sub[i].pred >> l ) & 1 )
                {
                    if( mb->i_fref[l] > 1 && !ref0 )
                        r = read_te( bits, &pos, mb->i_fref[l] - 1 );
                    EXPECT_EQ( r, mb->cache.ref[l][qenc_block_cache_index[4*i]] ) << "reference of 8x8 block " << i;
                }
            }
        for( int l = 0; l < 2; l++ )
            for( int i = 0; i < 4; i++ )
                if( ( sub[i].pred >> l ) & 1 )
                    for( int k = 0; k < sub[i].parts; k++ )
                    {
                        /* The part's first 4x4 block in block order. */
                        int x = ( k % ( 2 / sub[i].w ) ) * sub[i].w, y = ( k / ( 2 / sub[i].w ) ) * sub[i].hgt;
                        // For an 8x4 split, part 1 has x = 0 and y = 1 and starts at block 4*i +
                        // 2. For a 4x8 split it has x = 1 and y = 0 and starts at 4*i + 1.
                        check_mvd( l, 4*i + x + 2*y, sub[i].w );
                    }
    }
    else if( !b_direct16 )
    {
        static const int part_of[3] = { PART_16x16, PART_16x8, PART_8x16 };
        ASSERT_EQ( mb->i_partition, part_of[it.shape] );
        int parts = it.shape ? 2 : 1;
        // First 4x4 block of each partition: the second starts at block 8, the lower left 8x8, for
        // 16x8, and at block 4, the upper right one, for 8x16.
        int blocks[2] = { 0, it.shape == 1 ? 8 : 4 };
        int width = it.shape == 2 ? 2 : 4;
        for( int p = 0; p < parts; p++ )
            for( int l = 0; l < 2; l++ )
                EXPECT_EQ( ( it.pred[p] >> l ) & 1, qenc_mb_type_list_use[mb->i_type][l][p] ) << "partition " << p;
        for( int l = 0; l < 2; l++ )
            for( int p = 0; p < parts; p++ )
                if( ( it.pred[p] >> l ) & 1 )
                {
                    int r = mb->i_fref[l] > 1 ? read_te( bits, &pos, mb->i_fref[l] - 1 ) : 0;
                    EXPECT_EQ( r, mb->cache.ref[l][qenc_block_cache_index[blocks[p]]] ) << "reference of partition " << p;
                }
        for( int l = 0; l < 2; l++ )
            for( int p = 0; p < parts; p++ )
                if( ( it.pred[p] >> l ) & 1 )
                    check_mvd( l, blocks[p], width );
    }

    ASSERT_TRUE( read_ue( bits, &pos, &v ) );
    int cbp = -1;
    for( int c = 0; c < 48; c++ )
        if( t.cbp_code[1][c] == (int)v )
            cbp = c;
    ASSERT_EQ( cbp & 15, mb->i_cbp_luma );
    ASSERT_EQ( cbp >> 4, mb->i_cbp_chroma );
    bool t8 = false;
    if( ( cbp & 15 ) && ctx.pps.b_transform_8x8_mode && no_sub_8x8 )
        t8 = bits[pos++] == '1';
    // With an empty luma pattern the flag is not sent, even if the record has the 8x8 transform
    // set, so the expected value is masked with the pattern.
    ASSERT_EQ( t8, mb->b_transform_8x8 && ( cbp & 15 ) );
    if( cbp )
    {
        int dqp = read_se( bits, &pos );
        EXPECT_EQ( ( mb->i_last_qp + dqp + 52 ) % 52, mb->i_qp );
    }
    parse_residual( ctx, bits, pos, nnz_in, false, cbp & 15, cbp >> 4, t8 );
}

} // namespace

TEST( CavlcMacroblock, InterMacroblocksReadBackByTextbookParser )
{
    context_t ctx( 100 );
    rng_t rng( test_seed() + 4 );
    mb_setup_t setup{};
    for( int iter = 0; iter < 3000; iter++ )
    {
        int st = iter & 1 ? SLICE_TYPE_B : SLICE_TYPE_P;
        // Draws again until the type lies above I_PCM, which separates the inter types from the
        // intra ones in the numbering.
        do
            random_macroblock( ctx, rng, st, 3000, setup );
        while( ctx.h->mb.i_type <= I_PCM );
        SCOPED_TRACE( "iteration " + std::to_string( iter ) + " type " + std::to_string( ctx.h->mb.i_type ) );
        uint8_t nnz_in[48];
        memcpy( nnz_in, ctx.h->mb.cache.non_zero_count, 48 );
        ctx.reset_bits();
        qenc_cavlc_write_macroblock( ctx.h );
        parse_inter_macroblock( ctx, ctx.bits(), nnz_in );
        if( ::testing::Test::HasFailure() )
            return;
    }
}

/* An I_PCM macroblock: its type, zero bits to the byte boundary, then the
 * source samples as bytes (luma rows, U rows, V rows). */
TEST( CavlcMacroblock, PcmSamplesFollowTheAlignment )
{
    context_t ctx( 77 );
    rng_t rng( test_seed() + 3 );
    qenc_mb_t *mb = &ctx.h->mb;
    // The source holds 16 luma rows and below them 8 rows with U in the left half and V in the
    // right half, hence 24 rows. The comparisons further down start chroma at 256, which fits a
    // stride of 16.
    for( int i = 0; i < 24 * QENC_FENC_STRIDE; i++ )
        mb->fenc_buf[i] = (pixel)rng.range( 0, 255 );
    // The lead of 0 to 8 one bits puts the macroblock at each position within a byte. The type
    // code takes 9 bits, so a lead of 7 ends on a boundary and needs no zero bits, while a lead of
    // 0 needs 7.
    for( int lead = 0; lead < 9; lead++ )
    {
        ctx.reset_bits();
        bs_write( &ctx.h->out.bs, lead, 0x1ff );
        mb->i_type = I_PCM;
        ctx.h->sh.i_type = SLICE_TYPE_P;
        ctx.h->sh.b_mbaff = 0;
        qenc_cavlc_write_macroblock( ctx.h );
        // Three more bits are written after the samples to show that the bit writer continues
        // directly behind the last byte. They must be what is left at the end.
        bs_write( &ctx.h->out.bs, 3, 5 );
        std::string bits = ctx.bits();
        size_t pos = lead;
        uint64_t v;
        ASSERT_TRUE( read_ue( bits, &pos, &v ) );
        // I_PCM is intra type 25, plus the 5 types of a P slice that come before the intra ones.
        EXPECT_EQ( v, 30u );
        while( pos & 7 )
            EXPECT_EQ( bits[pos++], '0' );
        auto byte = [&]( size_t p ) { int b = 0; for( int k = 0; k < 8; k++ ) b = b * 2 + ( bits[p + k] - '0' ); return b; };
        for( int i = 0; i < 256; i++, pos += 8 )
            ASSERT_EQ( byte( pos ), mb->fenc_buf[i] );
        for( int c = 0; c < 2; c++ )
            for( int y = 0; y < 8; y++ )
                for( int x = 0; x < 8; x++, pos += 8 )
                    ASSERT_EQ( byte( pos ), mb->fenc_buf[256 + y * QENC_FENC_STRIDE + 8*c + x] );
        EXPECT_EQ( bits.substr( pos ), "101" );
    }
}
