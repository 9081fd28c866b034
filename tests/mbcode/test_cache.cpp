/* The neighbour cache: availability at picture and slice edges, what the load
 * copies from the neighbours, what the save stores back into the frame. */
#include <gtest/gtest.h>

#include "common/common.h"
#include "encoder/macroblock.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* An open encoder on a 4 x 3 macroblock picture, its reconstruction frame
 * standing in for the source too. */
struct enc_ctx_t
{
    // Null until the open succeeds; the tests check it with ASSERT_TRUE, and the destructor skips
    // the close when it is null.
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
            // The constructor made h->fenc a second name for h->fdec, so that alias is dropped
            // before the encoder is closed.
            h->fenc = nullptr;
            qenc_encoder_close( h );
        }
    }
    // Can be called again on the same encoder: the per-macroblock arrays filled by earlier code()
    // calls then act as the picture's previous slice. The type, first macroblock and reference
    // counts are set before the two init calls.
    void start_slice( int type, int first_mb )
    {
        h->sh.i_type = type;
        h->sh.i_first_mb = first_mb;
        if( type == SLICE_TYPE_P )
        {
            h->i_ref[0] = 1;
            // The frame serves as its own reference. That is enough here because code() only loads
            // and saves the cache and predicts nothing from it.
            h->fref[0][0] = h->fdec;
        }
        else
            h->i_ref[0] = 0;
        h->i_ref[1] = 0;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        // The starting value of the QP that a macroblock without residual falls back to in the
        // save.
        h->mb.i_last_qp = 26;
    }
    /* Codes one macroblock as I_16x16 (or P_L0 with vector (mvx, mvy)) whose
     * blocks carry counts that name the macroblock. */
    void code( int mb_xy, int inter = 0, int mvx = 0, int mvy = 0 )
    {
        qenc_mb_t *mb = &h->mb;
        // With a width of 4, mb_xy 6 becomes column 2, row 1. The load comes first because it
        // fills the cache that the lines below partly overwrite and the save then stores.
        qenc_macroblock_cache_load_progressive( h, mb_xy % mb->i_mb_width, mb_xy / mb->i_mb_width );
        mb->i_type = inter ? P_L0 : I_16x16;
        mb->i_partition = PART_16x16;
        mb->i_qp = 26;
        mb->i_cbp_luma = 15;
        mb->i_cbp_chroma = 2;
        mb->b_transform_8x8 = 0;
        // The mask keeps bit 7 clear, so a count can't be mistaken for 0x80, the mark of an
        // unavailable neighbour. Macroblock 6 starts at 144 & 0x7f = 16, macroblock 9 at 216 &
        // 0x7f = 88.
        for( int i = 0; i < 24; i++ )
            mb->cache.non_zero_count[qenc_block_cache_index[i]] = (uint8_t)( mb_xy * 24 + i ) & 0x7f;
        if( inter )
        {
            // Cache rows are 8 entries apart and the macroblock's own 4x4 blocks start at 12,
            // which leaves row 4 to 7 for the top neighbour and column 11, 19, 27, 35 for the left
            // one.
            qenc_cache_fill1( &mb->cache.ref[0][12], 4, 4, 0 );
            for( int y = 0; y < 4; y++ )
                for( int x = 0; x < 4; x++ )
                {
                    // Each block gets its own vector, so a swapped row or column shows up: from
                    // (40, -12) the bottom right block gets (43, -9).
                    mb->cache.mv[0][12 + x + 8*y][0] = (int16_t)( mvx + x );
                    mb->cache.mv[0][12 + x + 8*y][1] = (int16_t)( mvy + y );
                }
        }
        // 0x2f is luma 15 in the low four bits plus chroma 2 shifted up by four. The availability
        // test reads it back as i_cbp_top.
        mb->cbp[mb_xy] = 0x2f;    /* as the encode stores it */
        qenc_macroblock_cache_save( h );
    }
};

TEST( MacroblockCache, AvailabilityAtPictureAndSliceEdges )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_mb_t *mb = &e.h->mb;
    // The macroblock numbers and coordinates used below, such as 6 at column 2, row 1, hold only
    // for this width.
    ASSERT_EQ( mb->i_mb_width, 4 );
    e.start_slice( SLICE_TYPE_I, 0 );
    // Macroblocks 0 to 5 include 5, 2, 1 and 3, the left, top, top-left and top-right neighbours
    // of macroblock 6, so the next slice finds them in the frame.
    for( int i = 0; i < 6; i++ )
        e.code( i );

    /* The first macroblock of the picture has nothing. */
    e.start_slice( SLICE_TYPE_I, 0 );
    qenc_macroblock_cache_load_progressive( e.h, 0, 0 );
    EXPECT_EQ( mb->i_neighbour, 0 );
    EXPECT_EQ( mb->i_neighbour_frame, 0 );
    // Entry 4 lies above the first luma block and entry 11 to its left; 0x80 means no count is
    // available there.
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
    // Entries 4 to 7 are above luma and 11 to 35 left of it; 1 and 2 are above U, 8 and 16 left of
    // U, 32 and 40 left of V.
    for( int p : { 4, 5, 6, 7, 11, 19, 27, 35, 1, 2, 8, 16, 32, 40 } )
        EXPECT_EQ( mb->cache.non_zero_count[p], 0x80 ) << p;
    EXPECT_EQ( mb->cache.i_cbp_left, -1 );
    EXPECT_EQ( mb->i_neighbour8[0], 0 );
    EXPECT_EQ( mb->i_neighbour4[1], 1 ) << "no top: only the in-macroblock left";
    qenc_macroblock_cache_save( e.h );
    // These four put 6, 7 and 9 into the second slice, as the left, top and top-right neighbours
    // that the two checks below rely on.
    e.code( 6 );
    e.code( 7 );
    e.code( 8 );
    e.code( 9 );

    /* Macroblock 7, last column: left in the slice, top and top-left not. */
    qenc_macroblock_cache_load_progressive( e.h, 3, 1 );
    // Left is 6, the slice's first macroblock; top 3 and top-left 2 come before it. Top-right
    // would lie outside the picture, so it is missing from the frame mask too.
    EXPECT_EQ( mb->i_neighbour, QENC_MB_LEFT );
    EXPECT_EQ( mb->i_neighbour_frame, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPLEFT );

    /* Macroblock 10: left 9, top 6 and top-right 7 in the slice, top-left 5 not. */
    qenc_macroblock_cache_load_progressive( e.h, 2, 2 );
    EXPECT_EQ( mb->i_neighbour, QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT );
    EXPECT_EQ( mb->i_neighbour_frame, 0xF );
    EXPECT_EQ( mb->i_mb_top_xy, 6 );
    EXPECT_EQ( mb->i_mb_left_xy[0], 9 );
    // The index is -1 although macroblock 5 exists in the frame: these indices follow the slice,
    // not the picture.
    EXPECT_EQ( mb->i_mb_topleft_xy, -1 );
    /* Counts of the neighbours' bottom row and right column. */
    for( int x = 0; x < 4; x++ )
        EXPECT_EQ( mb->cache.non_zero_count[4 + x], mb->non_zero_count[6][12 + x] ) << x;
    // The right column of the left neighbour has raster indices 3, 7, 11 and 15 and lands in cache
    // column 11, one row every 8 entries.
    for( int y = 0; y < 4; y++ )
        EXPECT_EQ( mb->cache.non_zero_count[11 + 8*y], mb->non_zero_count[9][4*y + 3] ) << y;
    // Stored counts 16 to 19 are U and 20 to 23 are V, each a 2x2 raster. So 18 and 19 are the
    // bottom row of U, 22 starts that of V, and 17 and 23 are in right columns.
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
        // Turns coding order, which goes through 8x8 blocks, into raster order. Block 5 is in the
        // second 8x8 block: row 0, column 2 + 1, so raster 3, where the count 24 + 5 = 29 is
        // expected.
        int raster = 4 * ( ( i >> 3 ) * 2 + ( ( i >> 1 ) & 1 ) ) + ( ( i >> 2 ) & 1 ) * 2 + ( i & 1 );
        EXPECT_EQ( mb->non_zero_count[1][raster], ( 24 + i ) & 0x7f ) << i;
    }
    for( int i = 16; i < 24; i++ )
        EXPECT_EQ( mb->non_zero_count[1][i], ( 24 + i ) & 0x7f ) << i;

    /* Vectors and references per 4x4 and 8x8 block. */
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            // Macroblock 1 starts at 4x4 column 4 of the picture, and at 8x8 column 2 for the
            // references below.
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
        // The left neighbour's rightmost column is x = 3, so the horizontal part is -8 + 3 = -5 in
        // each row.
        EXPECT_EQ( mb->cache.mv[0][11 + 8*y][0], -8 + 3 );
        EXPECT_EQ( mb->cache.mv[0][11 + 8*y][1], 4 + y );
    }
    // -2 means the neighbour is unavailable, unlike -1, which marks a block that exists but does
    // not use the list.
    EXPECT_EQ( mb->cache.ref[0][4], -2 ) << "no top in the first row";

    /* A macroblock with no residual that is not intra 16x16 keeps the
     * previous QP; I_PCM stores QP 0 and counts of 16 without moving it. */
    mb->i_type = P_L0;
    mb->i_partition = PART_16x16;
    mb->i_qp = 30;
    // Macroblock 2 is still loaded from above. With both patterns 0 its QP of 30 must not be
    // stored: the save writes the last QP, 26, instead.
    mb->i_cbp_luma = mb->i_cbp_chroma = 0;
    qenc_macroblock_cache_save( e.h );
    EXPECT_EQ( mb->qp[2], 26 );
    EXPECT_EQ( mb->i_last_qp, 26 );
    qenc_macroblock_cache_load_progressive( e.h, 3, 0 );
    mb->i_type = I_PCM;
    mb->i_qp = 30;
    qenc_macroblock_cache_save( e.h );
    EXPECT_EQ( mb->qp[3], 0 );
    // The low byte 0x2f marks luma and chroma as fully coded, the same value code() stores.
    EXPECT_EQ( mb->cbp[3], 0x72f );
    EXPECT_EQ( mb->i_last_qp, 26 );
    for( int i = 0; i < 24; i++ )
        EXPECT_EQ( mb->non_zero_count[3][i], 16 ) << i;
    // Entry 6 is the first 8x8 block of macroblock 3, which starts at 8x8 column 2 * 3.
    EXPECT_EQ( mb->ref[0][6], -1 ) << "intra blocks use no list";
}

TEST( MacroblockCache, ConstrainedIntraNeighbours )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_mb_t *mb = &e.h->mb;
    e.start_slice( SLICE_TYPE_P, 0 );
    // Set before code() and the load below, so both the stored prediction modes and the neighbour
    // masks are made with the flag on.
    e.h->param.b_constrained_intra = 1;
    e.code( 1, 1, 0, 0 );
    for( int i = 0; i < 8; i++ )
        EXPECT_EQ( mb->intra4x4_pred_mode[1][i], -1 ) << "inter macroblocks are no intra neighbour";
    qenc_macroblock_cache_load_progressive( e.h, 2, 0 );
    // The inter macroblock still counts as a left neighbour in general, but not for intra
    // prediction. The mask limits the check to the left, since macroblock 1 is the only one coded.
    EXPECT_EQ( mb->i_neighbour & QENC_MB_LEFT, QENC_MB_LEFT );
    EXPECT_EQ( mb->i_neighbour_intra & QENC_MB_LEFT, 0 );
}

} // namespace

/* ---- Encoding and reconstruction against an independent decoder ---- */

namespace {

/* The H.264 decoding of the levels of one intra 16x16 macroblock predicted
 * flat at 128 (clauses 8.5.2, 8.5.11, 8.5.12), from the standard's own
 * tables: scans and normAdjust4x4 with flat scaling lists. */
struct ref_decoder_t
{
    // Column and row of each scan position. v holds the scale values by QP modulo 6 and by
    // position class, as level_scale() picks them.
    int zz_x[16], zz_y[16];
    int v[6][3];
    ref_decoder_t()
    {
        std::vector<long> scan = read_table_numbers( "scan_4x4.txt" );
        for( int k = 0; k < 16; k++ )
        {
            // Each scan row holds five numbers, of which the second is the column and the third
            // the row. Rows are taken as scan positions in file order.
            zz_x[k] = (int)scan[5*k + 1];
            zz_y[k] = (int)scan[5*k + 2];
        }
        std::vector<long> na = read_table_numbers( "normadjust_4x4.txt" );
        for( int m = 0; m < 6; m++ )
            for( int k = 0; k < 3; k++ )
                v[m][k] = (int)na[4*m + 1 + k];
    }
    int level_scale( int m, int i, int j ) const
    {
        // Three classes by position: both coordinates even, such as (0,2), both odd, such as
        // (1,3), or mixed, such as (0,1). The factor 16 below is the flat scaling list.
        int n = ( i % 2 == 0 && j % 2 == 0 ) ? v[m][0] : ( i % 2 == 1 && j % 2 == 1 ) ? v[m][1] : v[m][2];
        return 16 * n;
    }
    /* c[i][j]: row i, column j. */
    void unscan( const dctcoef *levels, int c[4][4] ) const
    {
        // The scan visits each of the 16 positions once, so c is fully written and callers may
        // pass it uninitialised.
        for( int k = 0; k < 16; k++ )
            c[zz_y[k]][zz_x[k]] = levels[k];
    }
    static void idct( int d[4][4], int r[4][4] )
    {
        // Rows go first, then columns. The halving shifts drop bits, so the other order could give
        // different samples. A lone DC of 64 gives 64 everywhere, and ( 64 + 32 ) >> 6 = 1 for
        // each residual.
        int f[4][4], g[4][4];
        for( int i = 0; i < 4; i++ )
        {
            int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
            int e2 = ( d[i][1] >> 1 ) - d[i][3], e3 = d[i][1] + ( d[i][3] >> 1 );
            f[i][0] = e0 + e3; f[i][1] = e1 + e2; f[i][2] = e1 - e2; f[i][3] = e0 - e3;
        }
        for( int j = 0; j < 4; j++ )
        {
            int e0 = f[0][j] + f[2][j], e1 = f[0][j] - f[2][j];
            int e2 = ( f[1][j] >> 1 ) - f[3][j], e3 = f[1][j] + ( f[3][j] >> 1 );
            g[0][j] = e0 + e3; g[1][j] = e1 + e2; g[2][j] = e1 - e2; g[3][j] = e0 - e3;
        }
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
                r[i][j] = ( g[i][j] + 32 ) >> 6;
    }
    /* AC scaling of 8.5.12.1; the DC is given. */
    void scale_ac( int c[4][4], int qp, int dc, int d[4][4] ) const
    {
        for( int i = 0; i < 4; i++ )
            for( int j = 0; j < 4; j++ )
            {
                // The DC arrives already scaled by its own rule, so c[0][0] is never read.
                if( !i && !j )
                    d[0][0] = dc;
                else if( qp >= 24 )
                    d[i][j] = ( c[i][j] * level_scale( qp % 6, i, j ) ) << ( qp / 6 - 4 );
                else
                    d[i][j] = ( c[i][j] * level_scale( qp % 6, i, j ) + ( 1 << ( 3 - qp / 6 ) ) ) >> ( 4 - qp / 6 );
            }
    }
};

// Column and row, in 4x4 blocks, of each luma block in coding order: block 6 is at column 2, row
// 1.
const int bx16[16] = { 0,1,0,1,2,3,2,3,0,1,0,1,2,3,2,3 };
const int by16[16] = { 0,0,1,1,0,0,1,1,2,2,3,3,2,2,3,3 };

int clip_pixel( int x ) { return x < 0 ? 0 : x > 255 ? 255 : x; }

} // namespace

// Encodes one macroblock, then rebuilds it from the levels left in h->dct with ref_decoder_t and
// compares each sample with the encoder's reconstruction. A mismatch would mean that encoder and
// decoder drift apart.
TEST( MacroblockEncode, Intra16x16ReconstructionIsWhatADecoderBuildsFromTheLevels )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_t *h = e.h;
    qenc_mb_t *mb = &h->mb;
    ref_decoder_t dec;
    rng_t rng( test_seed() + 7 );
    // The values fall on both sides of the shift changes at QP 24 for AC and QP 36 for luma DC.
    for( int qp : { 4, 12, 20, 26, 33, 40, 51 } )
        for( int iter = 0; iter < 6; iter++ )
        {
            // Starting over each time keeps macroblock 0 without neighbours and clears what the
            // previous iteration left in the cache.
            e.start_slice( SLICE_TYPE_I, 0 );
            qenc_macroblock_cache_load_progressive( h, 0, 0 );
            /* Smooth content with noise of a chosen strength. */
            int noise = iter < 2 ? 4 : iter < 4 ? 40 : 255;
            int base = (int)( rng.next() % 200 );
            for( int y = 0; y < 24; y++ )
                for( int x = 0; x < 16; x++ )
                    mb->fenc_buf[y*QENC_FENC_STRIDE + x] =
                        (pixel)clip_pixel( base + x + y + (int)( rng.next() % ( noise + 1 ) ) - noise / 2 );
            mb->i_type = I_16x16;
            mb->i_partition = PART_16x16;
            // The DC_128 modes need no neighbours and predict 128 everywhere, so the expected
            // sample is simply 128 plus the residual, clipped.
            mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC_128;
            mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC_128;
            mb->i_qp = qp;
            mb->i_chroma_qp = h->chroma_qp_table[qp];
            mb->b_lossless = 0;
            qenc_macroblock_encode( h );

            const uint8_t *nnz = mb->cache.non_zero_count;
            /* Luma DC: inverse Hadamard and scaling (8.5.10). */
            int c[4][4] = {}, f[4][4], dcy[4][4];
            // Entry 44 tells whether luma DC levels were coded. Without it c stays zero and the
            // level array is not read.
            if( nnz[44] )
                dec.unscan( h->dct.luma16x16_dc, c );
            // The matrix is symmetric, so the same table serves on both sides of the product H c
            // H.
            static const int H[4][4] = { { 1, 1, 1, 1 }, { 1, 1, -1, -1 }, { 1, -1, -1, 1 }, { 1, -1, 1, -1 } };
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                {
                    int s = 0;
                    for( int a = 0; a < 4; a++ )
                        for( int b = 0; b < 4; b++ )
                            s += H[i][a] * c[a][b] * H[b][j];
                    f[i][j] = s;
                    int ls = dec.level_scale( qp % 6, 0, 0 );
                    // Luma DC is shifted two bits further right than AC. QP 26 gives ( f * ls + 2
                    // ) >> 2, QP 40 a shift of 0 and QP 51 a left shift of 2.
                    dcy[i][j] = qp >= 36 ? ( f[i][j] * ls ) << ( qp / 6 - 6 )
                                         : ( f[i][j] * ls + ( 1 << ( 5 - qp / 6 ) ) ) >> ( 6 - qp / 6 );
                }
            for( int blk = 0; blk < 16; blk++ )
            {
                int ac[4][4] = {};
                // Both the pattern and the block's own count must say that AC levels exist;
                // otherwise the block is rebuilt from its DC alone.
                if( mb->i_cbp_luma && nnz[qenc_block_cache_index[blk]] )
                {
                    dec.unscan( h->dct.luma4x4[blk], ac );
                    ac[0][0] = 0;
                }
                int d[4][4], r[4][4];
                dec.scale_ac( ac, qp, dcy[by16[blk]][bx16[blk]], d );
                ref_decoder_t::idct( d, r );
                for( int y = 0; y < 4; y++ )
                    for( int x = 0; x < 4; x++ )
                    {
                        int px = 4*bx16[blk] + x, py = 4*by16[blk] + y;
                        ASSERT_EQ( mb->p_fdec[0][px + py*QENC_FDEC_STRIDE], clip_pixel( 128 + r[y][x] ) )
                            << "qp " << qp << " iteration " << iter << " luma (" << px << "," << py << ")";
                    }
            }

            /* Chroma: 2x2 DC (8.5.11) and the AC blocks. */
            int qpc = mb->i_chroma_qp;
            for( int ch = 0; ch < 2; ch++ )
            {
                int cdc[4] = {};
                if( mb->i_cbp_chroma && nnz[46 + ch] )
                    for( int k = 0; k < 4; k++ )
                        cdc[k] = h->dct.chroma_dc[ch][k];
                // The 2x2 transform written out, with cdc in raster order: 1 is to the right of 0,
                // and 2 is below it.
                int fc[2][2] = { { cdc[0] + cdc[1] + cdc[2] + cdc[3], cdc[0] - cdc[1] + cdc[2] - cdc[3] },
                                 { cdc[0] + cdc[1] - cdc[2] - cdc[3], cdc[0] - cdc[1] - cdc[2] + cdc[3] } };
                for( int k = 0; k < 4; k++ )
                {
                    int i = k >> 1, j = k & 1;
                    // Unlike luma DC, this shift has no rounding term.
                    int dc = ( ( fc[i][j] * dec.level_scale( qpc % 6, 0, 0 ) ) << ( qpc / 6 ) ) >> 5;
                    int ac[4][4] = {};
                    int blk = 16 + 4*ch + k;
                    // A chroma pattern of 1 means DC only, so AC levels are read just for 2.
                    // Blocks 16 to 19 are U and 20 to 23 are V.
                    if( mb->i_cbp_chroma == 2 && nnz[qenc_block_cache_index[blk]] )
                    {
                        dec.unscan( h->dct.luma4x4[blk], ac );
                        ac[0][0] = 0;
                    }
                    int d[4][4], r[4][4];
                    dec.scale_ac( ac, qpc, dc, d );
                    ref_decoder_t::idct( d, r );
                    for( int y = 0; y < 4; y++ )
                        for( int x = 0; x < 4; x++ )
                            ASSERT_EQ( mb->p_fdec[1 + ch][4*j + x + ( 4*i + y )*QENC_FDEC_STRIDE], clip_pixel( 128 + r[y][x] ) )
                                << "qp " << qp << " chroma " << ch << " block " << k;
                }
            }
        }
}

// In lossless mode there is no transform or scaling: the levels are the source minus the
// prediction, merely put in scan order. Undoing the scan and adding 128 must give the source
// exactly.
TEST( MacroblockEncode, LosslessIntra16x16LevelsAreTheResidual )
{
    enc_ctx_t e;
    ASSERT_TRUE( e.h );
    qenc_t *h = e.h;
    qenc_mb_t *mb = &h->mb;
    ref_decoder_t dec;
    rng_t rng( test_seed() + 9 );
    e.start_slice( SLICE_TYPE_I, 0 );
    qenc_macroblock_cache_load_progressive( h, 0, 0 );
    for( int i = 0; i < 24*QENC_FENC_STRIDE; i++ )
        mb->fenc_buf[i] = (pixel)( rng.next() & 255 );
    mb->i_type = I_16x16;
    mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC_128;
    mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC_128;
    mb->i_qp = 0;
    mb->i_chroma_qp = 0;
    mb->b_lossless = 1;
    qenc_macroblock_encode( h );
    // Reset straight after the encode, ahead of the assertions, which can leave the test early.
    mb->b_lossless = 0;
    EXPECT_EQ( mb->i_cbp_luma, 15 );
    int dc[4][4];
    dec.unscan( h->dct.luma16x16_dc, dc );
    for( int blk = 0; blk < 16; blk++ )
    {
        int c[4][4];
        dec.unscan( h->dct.luma4x4[blk], c );
        // The first sample of each block travels in the separate DC array, itself in scan order
        // over the 16 blocks, so it is put back before comparing.
        c[0][0] = dc[by16[blk]][bx16[blk]];
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
            {
                int px = 4*bx16[blk] + x, py = 4*by16[blk] + y;
                int src = mb->p_fenc[0][px + py*QENC_FENC_STRIDE];
                ASSERT_EQ( 128 + c[y][x], src ) << "block " << blk;
                ASSERT_EQ( mb->p_fdec[0][px + py*QENC_FDEC_STRIDE], src );
            }
    }
    for( int ch = 0; ch < 2; ch++ )
        for( int k = 0; k < 4; k++ )
        {
            int c[4][4];
            dec.unscan( h->dct.luma4x4[16 + 4*ch + k], c );
            // Chroma DC is indexed by k directly, in raster order and without a scan.
            c[0][0] = h->dct.chroma_dc[ch][k];
            for( int y = 0; y < 4; y++ )
                for( int x = 0; x < 4; x++ )
                {
                    // Block k sits at column k & 1, row k >> 1: for k = 3 the offset starts 4
                    // samples right and 4 rows down.
                    int off = 4*( k & 1 ) + x + ( 4*( k >> 1 ) + y )*QENC_FENC_STRIDE;
                    ASSERT_EQ( 128 + c[y][x], mb->p_fenc[1 + ch][off] ) << ch << " " << k;
                }
        }
}
