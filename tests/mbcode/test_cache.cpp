/* The neighbour cache: availability at picture and slice edges, what the load
 * copies from the neighbours, what the save stores back into the frame. */
#include <gtest/gtest.h>

#include "common/common.h"
#include "encoder/macroblock.h"
#include "tests/pipeline/pipeline_util.h"

using namespace pellix_test;

namespace {

/* An open encoder on a 4 x 3 macroblock picture, its reconstruction frame
 * standing in for the source too. */
struct enc_ctx_t
{
    qenc_t *h = nullptr;
    enc_ctx_t( int b_cabac = 0 )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 48 );
        param.b_cabac = b_cabac;
        param.i_log_level = QENC_LOG_ERROR;
        h = qenc_encoder_open( &param );
        if( h )
            h->fenc = h->fdec;
    }
    ~enc_ctx_t()
    {
        if( h )
        {
            h->fenc = nullptr;
            qenc_encoder_close( h );
        }
    }
    void start_slice( int type, int first_mb )
    {
        h->sh.i_type = type;
        h->sh.i_first_mb = first_mb;
        if( type == SLICE_TYPE_P )
        {
            h->i_ref[0] = 1;
            h->fref[0][0] = h->fdec;
        }
        else
            h->i_ref[0] = 0;
        h->i_ref[1] = 0;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        h->mb.i_last_qp = 26;
    }
    /* Codes one macroblock as I_16x16 (or P_L0 with vector (mvx, mvy)) whose
     * blocks carry counts that name the macroblock. */
    void code( int mb_xy, int inter = 0, int mvx = 0, int mvy = 0 )
    {
        qenc_mb_t *mb = &h->mb;
        qenc_macroblock_cache_load_progressive( h, mb_xy % mb->i_mb_width, mb_xy / mb->i_mb_width );
        mb->i_type = inter ? P_L0 : I_16x16;
        mb->i_partition = PART_16x16;
        mb->i_qp = 26;
        mb->i_cbp_luma = 15;
        mb->i_cbp_chroma = 2;
        mb->b_transform_8x8 = 0;
        for( int i = 0; i < 24; i++ )
            mb->cache.non_zero_count[qenc_block_cache_index[i]] = (uint8_t)( mb_xy * 24 + i ) & 0x7f;
        if( inter )
        {
            qenc_cache_fill1( &mb->cache.ref[0][12], 4, 4, 0 );
            for( int y = 0; y < 4; y++ )
                for( int x = 0; x < 4; x++ )
                {
                    mb->cache.mv[0][12 + x + 8*y][0] = (int16_t)( mvx + x );
                    mb->cache.mv[0][12 + x + 8*y][1] = (int16_t)( mvy + y );
                }
        }
        mb->cbp[mb_xy] = 0x2f;    /* as the encode stores it */
        qenc_macroblock_cache_save( h );
    }
};

TEST( MacroblockCache, AvailabilityAtPictureAndSliceEdges )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_mb_t *mb = &e.h->mb;
    ASSERT_EQ( mb->i_mb_width, 4 );
    e.start_slice( SLICE_TYPE_I, 0 );
    for( int i = 0; i < 6; i++ )
        e.code( i );

    /* The first macroblock of the picture has nothing. */
    e.start_slice( SLICE_TYPE_I, 0 );
    qenc_macroblock_cache_load_progressive( e.h, 0, 0 );
    EXPECT_EQ( mb->i_neighbour, 0 );
    EXPECT_EQ( mb->i_neighbour_frame, 0 );
    EXPECT_EQ( mb->cache.non_zero_count[4], 0x80 );
    EXPECT_EQ( mb->cache.non_zero_count[11], 0x80 );
    EXPECT_EQ( mb->cache.intra4x4_pred_mode[4], -1 );
    EXPECT_EQ( mb->cache.i_cbp_top, -1 );

    /* A second slice starting mid-row at macroblock 6: every neighbour is
     * in the frame but none in the slice. */
    e.start_slice( SLICE_TYPE_I, 6 );
    qenc_macroblock_cache_load_progressive( e.h, 2, 1 );
    EXPECT_EQ( mb->i_neighbour, 0 );
    EXPECT_EQ( mb->i_neighbour_intra, 0 );
    EXPECT_EQ( mb->i_neighbour_frame, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT | QENC_MB_TOPRIGHT );
    for( int p : { 4, 5, 6, 7, 11, 19, 27, 35, 1, 2, 8, 16, 32, 40 } )
        EXPECT_EQ( mb->cache.non_zero_count[p], 0x80 ) << p;
    EXPECT_EQ( mb->cache.i_cbp_left, -1 );
    EXPECT_EQ( mb->i_neighbour8[0], 0 );
    EXPECT_EQ( mb->i_neighbour4[1], 1 ) << "no top: only the in-macroblock left";
    qenc_macroblock_cache_save( e.h );
    e.code( 6 );
    e.code( 7 );
    e.code( 8 );
    e.code( 9 );

    /* Macroblock 7, last column: left in the slice, top and top-left not. */
    qenc_macroblock_cache_load_progressive( e.h, 3, 1 );
    EXPECT_EQ( mb->i_neighbour, QENC_MB_LEFT );
    EXPECT_EQ( mb->i_neighbour_frame, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT );

    /* Macroblock 10: left 9, top 6 and top-right 7 in the slice, top-left 5 not. */
    qenc_macroblock_cache_load_progressive( e.h, 2, 2 );
    EXPECT_EQ( mb->i_neighbour, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT );
    EXPECT_EQ( mb->i_neighbour_frame, 0xF );
    EXPECT_EQ( mb->i_mb_top_xy, 6 );
    EXPECT_EQ( mb->i_mb_left_xy[0], 9 );
    EXPECT_EQ( mb->i_mb_topleft_xy, -1 );
    /* Counts of the neighbours' bottom row and right column. */
    for( int x = 0; x < 4; x++ )
        EXPECT_EQ( mb->cache.non_zero_count[4 + x], mb->non_zero_count[6][12 + x] ) << x;
    for( int y = 0; y < 4; y++ )
        EXPECT_EQ( mb->cache.non_zero_count[11 + 8*y], mb->non_zero_count[9][4*y + 3] ) << y;
    EXPECT_EQ( mb->cache.non_zero_count[1], mb->non_zero_count[6][18] );
    EXPECT_EQ( mb->cache.non_zero_count[2], mb->non_zero_count[6][19] );
    EXPECT_EQ( mb->cache.non_zero_count[25], mb->non_zero_count[6][22] );
    EXPECT_EQ( mb->cache.non_zero_count[8], mb->non_zero_count[9][17] );
    EXPECT_EQ( mb->cache.non_zero_count[40], mb->non_zero_count[9][23] );
    /* Intra 16x16 neighbours read as DC for 4x4 mode prediction. */
    EXPECT_EQ( mb->cache.intra4x4_pred_mode[4], 2 );
    EXPECT_EQ( mb->cache.intra4x4_pred_mode[11], 2 );
    EXPECT_EQ( mb->cache.i_cbp_top, 0x2f );
}

TEST( MacroblockCache, SaveStoresCountsVectorsAndQp )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_mb_t *mb = &e.h->mb;
    e.start_slice( SLICE_TYPE_P, 0 );
    e.code( 0, 1, 40, -12 );
    e.code( 1, 1, -8, 4 );

    /* The counts, raster luma then U and V, as the cache held them. */
    for( int i = 0; i < 16; i++ )
    {
        int raster = 4 * ( ( i >> 3 ) * 2 + ( ( i >> 1 ) & 1 ) ) + ( ( i >> 2 ) & 1 ) * 2 + ( i & 1 );
        EXPECT_EQ( mb->non_zero_count[1][raster], ( 24 + i ) & 0x7f ) << i;
    }
    for( int i = 16; i < 24; i++ )
        EXPECT_EQ( mb->non_zero_count[1][i], ( 24 + i ) & 0x7f ) << i;

    /* Vectors and references per 4x4 and 8x8 block. */
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            int b4 = 4 + x + y * mb->i_b4_stride;
            EXPECT_EQ( mb->mv[0][b4][0], -8 + x );
            EXPECT_EQ( mb->mv[0][b4][1], 4 + y );
        }
    EXPECT_EQ( mb->ref[0][2], 0 );
    EXPECT_EQ( mb->ref[0][3 + mb->i_b8_stride], 0 );

    /* The next macroblock sees them as its left neighbour. */
    qenc_macroblock_cache_load_progressive( e.h, 2, 0 );
    for( int y = 0; y < 4; y++ )
    {
        EXPECT_EQ( mb->cache.ref[0][11 + 8*y], 0 );
        EXPECT_EQ( mb->cache.mv[0][11 + 8*y][0], -8 + 3 );
        EXPECT_EQ( mb->cache.mv[0][11 + 8*y][1], 4 + y );
    }
    EXPECT_EQ( mb->cache.ref[0][4], -2 ) << "no top in the first row";

    /* A macroblock with no residual that is not intra 16x16 keeps the
     * previous QP; I_PCM stores QP 0 and counts of 16 without moving it. */
    mb->i_type = P_L0;
    mb->i_partition = PART_16x16;
    mb->i_qp = 30;
    mb->i_cbp_luma = mb->i_cbp_chroma = 0;
    qenc_macroblock_cache_save( e.h );
    EXPECT_EQ( mb->qp[2], 26 );
    EXPECT_EQ( mb->i_last_qp, 26 );
    qenc_macroblock_cache_load_progressive( e.h, 3, 0 );
    mb->i_type = I_PCM;
    mb->i_qp = 30;
    qenc_macroblock_cache_save( e.h );
    EXPECT_EQ( mb->qp[3], 0 );
    EXPECT_EQ( mb->cbp[3], 0x72f );
    EXPECT_EQ( mb->i_last_qp, 26 );
    for( int i = 0; i < 24; i++ )
        EXPECT_EQ( mb->non_zero_count[3][i], 16 ) << i;
    EXPECT_EQ( mb->ref[0][6], -1 ) << "intra blocks use no list";
}

TEST( MacroblockCache, ConstrainedIntraNeighbours )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_mb_t *mb = &e.h->mb;
    e.start_slice( SLICE_TYPE_P, 0 );
    e.h->param.b_constrained_intra = 1;
    e.code( 1, 1, 0, 0 );
    for( int i = 0; i < 8; i++ )
        EXPECT_EQ( mb->intra4x4_pred_mode[1][i], -1 ) << "inter macroblocks are no intra neighbour";
    qenc_macroblock_cache_load_progressive( e.h, 2, 0 );
    EXPECT_EQ( mb->i_neighbour & QENC_MB_LEFT, QENC_MB_LEFT );
    EXPECT_EQ( mb->i_neighbour_intra & QENC_MB_LEFT, 0 );
}

} // namespace
