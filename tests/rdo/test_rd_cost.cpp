/* Rate-distortion costs of real macroblocks: the cost is the measured
 * distortion plus lambda2 times the bits the entropy coder would spend, and
 * pricing leaves the slice's coder and the decisions as they were. */
#include <gtest/gtest.h>

#include <limits.h>

#include <functional>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* A 96 x 64 encoder whose reconstruction frame holds picture 0 of foreman
 * (the reference of P and B macroblocks); the macroblock's source is the
 * same area of picture 2. */
struct rd_fixture_t
{
    // Stays null when the clip gives fewer than three pictures or the encoder does not open, so a
    // test must assert on it before it calls load().
    qenc_t *h = nullptr;
    // The fixture's own copy of the clip: load() reads picture 2 from it long after the
    // constructor has returned.
    y4m_clip_t clip;
    explicit rd_fixture_t( int b_cabac, int qp = 26, int b_8x8 = 1 )
    {
        const y4m_clip_t &c = cached_clip( "foreman_cif_60f.y4m", 3 );
        if( c.frames.size() < 3 )
            return;
        clip = c;
        qenc_param_t param;
        test_param_default( &param, 96, 64 );
        param.b_cabac = b_cabac;
        param.analyse.b_8x8dct = b_8x8;
        param.rc.i_qp = qp;
        param.i_log_level = QENC_LOG_ERROR;
        h = qenc_encoder_open( &param );
        if( !h )
            return;
        // Source and reconstruction share one frame, so only one picture has to be filled in. The
        // destructor undoes this before it closes the encoder.
        h->fenc = h->fdec;
        qenc_frame_t *f = h->fdec;
        // All four planes of the luma reference get the same unshifted pixels, the top left 96 x
        // 64 of picture 0; no half-pel interpolation is done. The costs are compared with the
        // distortion of whatever prediction results, so the tests do not depend on a proper subpel
        // filter. 352 is the clip's luma stride.
        for( int y = 0; y < 64; y++ )
            for( int x = 0; x < 96; x++ )
                for( int k = 0; k < 4; k++ )
                    f->filtered[k][x + y*f->i_stride[0]] = clip.frames[0][x + y*352];
        // The clip is planar 4:2:0 and the frame keeps chroma interleaved, U at even and V at odd
        // positions. U starts after the 352*288 = 101376 luma bytes and V a quarter of that
        // further on, at 126720; both have a stride of 176.
        for( int y = 0; y < 32; y++ )
            for( int x = 0; x < 48; x++ )
            {
                f->plane[1][2*x + y*f->i_stride[1]] = clip.frames[0][352*288 + x + y*176];
                f->plane[1][2*x + 1 + y*f->i_stride[1]] = clip.frames[0][352*288*5/4 + x + y*176];
            }
    }
    ~rd_fixture_t()
    {
        if( h )
        {
            // fenc is only an alias of fdec, so it is dropped here and the close meets the frame
            // through one pointer.
            h->fenc = nullptr;
            qenc_encoder_close( h );
        }
    }
    /* Loads macroblock (2, 1) of a slice of the type and puts picture 2's
     * pixels in its source buffer. */
    void load( int slice_type, int qp )
    {
        // The order matters: slice type and reference lists are set before the frame and slice
        // inits, the cache load follows them, and the source pixels and switches are written last
        // so that nothing called earlier can replace them.
        qenc_mb_t *mb = &h->mb;
        h->sh.i_type = slice_type;
        h->sh.i_first_mb = 0;
        // The comparison gives the count: one reference in list 0 for P and B, none for I. List 1
        // below has one for B alone. Both lists name the same frame, picture 0.
        h->i_ref[0] = slice_type != SLICE_TYPE_I;
        h->fref[0][0] = h->fdec;
        h->i_ref[1] = slice_type == SLICE_TYPE_B;
        h->fref[1][0] = h->fdec;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        // The last QP is the one passed to the analysis init below, so the macroblock brings no QP
        // change of its own into the rate.
        mb->i_last_qp = qp;
        // Macroblock (2, 1) has its luma at (32, 16) and its chroma at (16, 8), which are the
        // offsets used for the source pixels below.
        qenc_macroblock_cache_load_progressive( h, 2, 1 );
        // List 1 predicts from the same picture as list 0, so it takes over the five plane
        // pointers already set up for this macroblock.
        if( slice_type == SLICE_TYPE_B )
            for( int k = 0; k < 5; k++ )
                mb->p_fref[1][0][k] = mb->p_fref[0][0][k];
        // 32 out of 64 weighs the two predictions equally, the plain average.
        mb->bipred_weight_buf[0][0][0] = 32;
        mb->bipred_weight = mb->bipred_weight_buf[0];
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
                mb->p_fenc[0][x + y*QENC_FENC_STRIDE] = clip.frames[2][32 + x + ( 16 + y )*352];
        // The factor ( 4 + p ) / 4 picks the chroma plane: 352*288 = 101376 for U (p = 0) and
        // 126720 for V (p = 1). The macroblock's buffers keep U and V apart, unlike the frame.
        for( int p = 0; p < 2; p++ )
            for( int y = 0; y < 8; y++ )
                for( int x = 0; x < 8; x++ )
                    mb->p_fenc[1 + p][x + y*QENC_FENC_STRIDE] = clip.frames[2][352*288*( 4 + p ) / 4 + 16 + x + ( 8 + y )*176];
        qenc_mb_analysis_t a;
        a.i_mbrd = 1;
        h->param.analyse.i_subme = 7;
        qenc_analysis_init( h, &a, qp );
        // These come after the analysis init so that they override its choices. With trellis,
        // noise reduction and psy-RD off, the cost is plain distortion plus rate, which the tests
        // can recompute; the psy test turns its term on itself.
        mb->b_trellis = 0;
        mb->b_noise_reduction = 0;
        mb->i_psy_rd = 0;
        mb->i_skip_intra = 0;
        mb->b_skip_mc = 0;
        mb->i_cbp_luma = mb->i_cbp_chroma = 0;
    }
};

// Gives a rectangle of w x hgt 4x4 blocks, its corner at block (x, y), reference 0 and one vector
// in list l. The cache has 8 entries per row and the macroblock's first block at 12, so block (2,
// 1) is entry 12 + 2 + 8 = 22. Vectors are in quarter pixels.
void set_vectors( qenc_mb_t *mb, int l, int x, int y, int w, int hgt, int mvx, int mvy )
{
    for( int j = 0; j < hgt; j++ )
        for( int i = 0; i < w; i++ )
        {
            mb->cache.ref[l][12 + x + i + 8*( y + j )] = 0;
            mb->cache.mv[l][12 + x + i + 8*( y + j )][0] = (int16_t)mvx;
            mb->cache.mv[l][12 + x + i + 8*( y + j )][1] = (int16_t)mvy;
        }
}

struct mb_case_t
{
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    int slice;
    // Writes the decisions into the macroblock. It has to run after load(), which resets state and
    // provides values such as the skip vector that a case may read.
    std::function<void( qenc_mb_t * )> set;
};

const mb_case_t mb_cases[] =
{
    { "I_16x16_dc", SLICE_TYPE_I, []( qenc_mb_t *mb ) {
          mb->i_type = I_16x16; mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC; mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC; } },
    { "I_16x16_v", SLICE_TYPE_I, []( qenc_mb_t *mb ) {
          mb->i_type = I_16x16; mb->i_intra16x16_pred_mode = QENC_PRED_16x16_V; mb->i_chroma_pred_mode = QENC_PRED_CHROMA_H; } },
    { "I_4x4", SLICE_TYPE_I, []( qenc_mb_t *mb ) {
          mb->i_type = I_4x4; mb->i_chroma_pred_mode = QENC_PRED_CHROMA_V;
          // Cycles DC, vertical, horizontal over the 16 blocks (block 4 gets vertical, block 5
          // horizontal), so neighbouring blocks differ in mode and the cost of signalling modes
          // varies.
          for( int i = 0; i < 16; i++ )
              mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = (int8_t)( i % 3 == 0 ? QENC_PRED_4x4_DC : i % 3 == 1 ? QENC_PRED_4x4_V : QENC_PRED_4x4_H );
      } },
    { "I_8x8", SLICE_TYPE_I, []( qenc_mb_t *mb ) {
          mb->i_type = I_8x8; mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC;
          // Blocks 0-3 and 8-11 get DC, 4-7 and 12-15 horizontal: the four entries of an 8x8 block
          // must agree, as they stand for one mode.
          for( int i = 0; i < 16; i++ )
              mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = (int8_t)( ( i >> 2 ) & 1 ? QENC_PRED_8x8_H : QENC_PRED_8x8_DC );
      } },
    { "I_PCM", SLICE_TYPE_I, []( qenc_mb_t *mb ) { mb->i_type = I_PCM; } },
    { "P_16x16", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          mb->i_type = P_L0; mb->i_partition = PART_16x16; set_vectors( mb, 0, 0, 0, 4, 4, 4, -8 ); } },
    { "P_16x16_8x8dct", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          // The test clears b_transform_8x8 before it calls the setter, so cases that do not
          // mention it use the 4x4 transform.
          mb->i_type = P_L0; mb->i_partition = PART_16x16; mb->b_transform_8x8 = 1; set_vectors( mb, 0, 0, 0, 4, 4, -3, 5 ); } },
    { "P_16x8", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          mb->i_type = P_L0; mb->i_partition = PART_16x8;
          set_vectors( mb, 0, 0, 0, 4, 2, 4, 0 ); set_vectors( mb, 0, 0, 2, 4, 2, -8, 6 ); } },
    { "P_8x16", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          mb->i_type = P_L0; mb->i_partition = PART_8x16;
          set_vectors( mb, 0, 0, 0, 2, 4, 2, 1 ); set_vectors( mb, 0, 2, 0, 2, 4, 0, -4 ); } },
    { "P_8x8_sub", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          mb->i_type = P_8x8; mb->i_partition = PART_8x8;
          // One sub-partition shape per 8x8 block, so a single macroblock prices 1 + 2 + 2 + 4 = 9
          // vectors. The set_vectors calls must cover exactly these shapes.
          mb->i_sub_partition[0] = PART_L0_8x8; mb->i_sub_partition[1] = PART_L0_8x4;
          mb->i_sub_partition[2] = PART_L0_4x8; mb->i_sub_partition[3] = PART_L0_4x4;
          set_vectors( mb, 0, 0, 0, 2, 2, 4, 4 );
          set_vectors( mb, 0, 2, 0, 2, 1, -4, 0 ); set_vectors( mb, 0, 2, 1, 2, 1, 8, 2 );
          set_vectors( mb, 0, 0, 2, 1, 2, 0, 0 ); set_vectors( mb, 0, 1, 2, 1, 2, 3, -3 );
          set_vectors( mb, 0, 2, 2, 1, 1, 1, 1 ); set_vectors( mb, 0, 3, 2, 1, 1, -2, 5 );
          set_vectors( mb, 0, 2, 3, 1, 1, 6, 0 ); set_vectors( mb, 0, 3, 3, 1, 1, 0, -7 ); } },
    { "P_SKIP", SLICE_TYPE_P, []( qenc_mb_t *mb ) {
          mb->i_type = P_SKIP; mb->i_partition = PART_16x16;
          // A skip carries no vector in the stream, so it has to use the predicted one that is
          // already in the cache.
          set_vectors( mb, 0, 0, 0, 4, 4, mb->cache.pskip_mv[0], mb->cache.pskip_mv[1] ); } },
    { "B_L0_16x16", SLICE_TYPE_B, []( qenc_mb_t *mb ) {
          mb->i_type = B_L0_L0; mb->i_partition = PART_16x16;
          set_vectors( mb, 0, 0, 0, 4, 4, 4, 0 );
          // Reference -1 marks list 1 as unused over all 16 blocks.
          qenc_cache_fill1( &mb->cache.ref[1][12], 4, 4, (uint8_t)-1 ); } },
    { "B_BI_16x16", SLICE_TYPE_B, []( qenc_mb_t *mb ) {
          mb->i_type = B_BI_BI; mb->i_partition = PART_16x16;
          set_vectors( mb, 0, 0, 0, 4, 4, 4, 0 ); set_vectors( mb, 1, 0, 0, 4, 4, -4, 2 ); } },
    { "B_L1_BI_16x8", SLICE_TYPE_B, []( qenc_mb_t *mb ) {
          mb->i_type = B_L1_BI; mb->i_partition = PART_16x8;
          // The upper half uses list 1 alone, so its 4 x 2 blocks have no list 0 reference; the
          // lower half sets both lists.
          qenc_cache_fill1( &mb->cache.ref[0][12], 4, 2, (uint8_t)-1 );
          set_vectors( mb, 1, 0, 0, 4, 2, 0, 4 );
          set_vectors( mb, 0, 0, 2, 4, 2, 2, 2 ); set_vectors( mb, 1, 0, 2, 4, 2, -2, 0 ); } },
};

// Found by GoogleTest through its name; without it a failing case would be printed as raw bytes.
void PrintTo( const mb_case_t &c, std::ostream *os ) { *os << c.name; }

// Sum of squared differences over w x hgt pixels, written out here so that the expected distortion
// does not come from the encoder's own pixel functions.
long ssd( const pixel *a, int sa, const pixel *b, int sb, int w, int hgt )
{
    long s = 0;
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
        {
            int d = a[x + y*sa] - b[x + y*sb];
            s += d * d;
        }
    return s;
}

class RdCostMacroblock : public ::testing::TestWithParam<mb_case_t> {};

TEST_P( RdCostMacroblock, IsDistortionPlusTheBitsOfTheWriter )
{
    const mb_case_t &c = GetParam();
    /* QP 0 codes losslessly (transform bypass). */
    for( int qp : { 26, 0 } )
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
    {
        // A fresh encoder for each QP and entropy coder, so no state passes from one combination
        // to the next.
        rd_fixture_t f( b_cabac, qp );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        qenc_mb_t *mb = &h->mb;
        ASSERT_EQ( mb->b_lossless, qp == 0 );
        f.load( c.slice, qp );
        // Must precede the setter, since P_16x16_8x8dct turns the flag on.
        mb->b_transform_8x8 = 0;
        c.set( mb );
        int type = mb->i_type, t8 = mb->b_transform_8x8;
        // The contexts and the zeroed bit count form the starting state for both the cost and the
        // real writer; the copy taken next also shows whether pricing changed any byte of it.
        qenc_cabac_context_init( &h->cabac, c.slice, qp, 0 );
        h->cabac.i_bits_q8 = 0;
        qenc_cabac_t before;
        memcpy( &before, &h->cabac, sizeof(before) );
        /* lambda2 = 2^16: the CABAC rate is then exactly its count in 1/256
         * bit, the CAVLC rate 256 per bit. */
        const int lambda2 = 1 << 16;
        int cost = qenc_rd_cost_macroblock( h, lambda2 );

        EXPECT_EQ( mb->i_type, type ) << c.name;
        EXPECT_EQ( mb->b_transform_8x8, t8 ) << c.name;
        EXPECT_EQ( mb->i_qp, qp ) << c.name;
        SCOPED_TRACE( std::string( c.name ) + ( b_cabac ? " cabac" : " cavlc" ) + " qp " + std::to_string( qp ) );
        EXPECT_EQ( memcmp( &before, &h->cabac, sizeof(before) ), 0 ) << c.name << ": the slice's coder moved";

        long chroma = ssd( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE, 8, 8 )
                    + ssd( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE, 8, 8 );
        // Chroma is weighted in units of 1/256, with 128 added to round: an offset of 256 would
        // count it once. This must be computed before the encode further down, while p_fdec still
        // holds what the cost measured.
        long d = ssd( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE, 16, 16 )
               + ( ( chroma * mb->i_chroma_lambda2_offset + 128 ) >> 8 );
        // What remains after the distortion is the rate. A negative value means the cost measured
        // different pixels from those now in p_fdec.
        long r = cost - d;
        ASSERT_GE( r, 0 ) << c.name;
        // A skip codes no residual, so even at QP 0 its reconstruction is just the prediction and
        // may differ from the source.
        if( qp == 0 && !IS_SKIP( mb->i_type ) )
        {
            EXPECT_EQ( d, 0 ) << c.name << ": lossless reconstruction differs from the source";
        }

        /* The writer's own bits for the same decisions, from a copy of the
         * state the cost saw. */
        int skipped = IS_SKIP( mb->i_type );
        if( c.slice == SLICE_TYPE_P && type == P_SKIP )
        {
            EXPECT_TRUE( skipped );
        }
        // The writer needs the macroblock encoded with the original decisions, so the type is put
        // back and the encode repeated. It may turn the macroblock into a skip, which the next
        // check handles.
        mb->i_type = type;
        qenc_macroblock_encode( h );
        if( IS_SKIP( mb->i_type ) )
        {
            // With lambda2 65536 one bit gives ( 65536 + 128 ) >> 8 = 256. There is nothing more
            // to write, so the writer comparison is passed over.
            EXPECT_EQ( r, ( lambda2 + 128 ) >> 8 ) << c.name << ": a skip costs one bit";
            continue;
        }
        std::vector<uint8_t> buf( 4096 );
        if( !b_cabac )
        {
            bs_init( &h->out.bs, buf.data(), (int)buf.size() );
            int start = bs_pos( &h->out.bs );
            qenc_cavlc_write_macroblock( h );
            // The difference leaves out anything before the macroblock. For I_PCM the alignment is
            // then removed: from start 0 the 9 type bits leave 9 % 8 = 1, so 7 bits are taken off;
            // from start 7 the sum is 16 and the outer % 8 makes it 0 instead of 8.
            int bits = bs_pos( &h->out.bs ) - start;
            /* The count cannot know where I_PCM's alignment falls: it
             * leaves the alignment bits out (the mb_type is 9 bits here). */
            if( type == I_PCM )
                bits -= ( 8 - ( start + 9 ) % 8 ) % 8;
            EXPECT_EQ( r, ( (long)bits * lambda2 + 128 ) >> 8 ) << c.name << ": " << bits << " bits written";
        }
        else
        {
            qenc_cabac_t cb;
            memcpy( &cb, &before, sizeof(cb) );
            /* A slice header always precedes the slice data: a carry may
             * reach the byte before the first one written. */
            qenc_cabac_encode_init( &cb, buf.data() + 1, buf.data() + buf.size() );
            qenc_cabac_copy_counting( &cb, &before );
            int start = qenc_cabac_pos( &cb );
            qenc_cabac_write_macroblock( h, &cb );
            double written = qenc_cabac_pos( &cb ) - start;
            // With lambda2 2^16 the rate is in 1/256 bit, so this turns it back into bits.
            double counted = r / 256.0;
            // The count is fractional and the writer's position is in whole bits, so they agree
            // only roughly: for 100 bits written, a difference of up to 0.04 * 100 + 12 = 16 is
            // accepted.
            EXPECT_NEAR( counted, written, 0.04 * written + 12 ) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P( Macroblocks, RdCostMacroblock, ::testing::ValuesIn( mb_cases ),
                          []( const ::testing::TestParamInfo<mb_case_t> &i ) { return std::string( i.param.name ); } );

/* Partition costs: 16x16 is the macroblock cost itself; an 8x8 partition
 * is 256 x D + R, D its luma SSD plus weighted chroma of the 4x4 chroma
 * blocks beneath it, R lambda2 times the counted bits. */
TEST( RdCost, PartitionScales )
{
    for( int b_cabac = 0; b_cabac < 2; b_cabac++ )
    {
        rd_fixture_t f( b_cabac );
        ASSERT_NE( f.h, nullptr );
        qenc_t *h = f.h;
        qenc_mb_t *mb = &h->mb;
        f.load( SLICE_TYPE_P, 26 );
        qenc_cabac_context_init( &h->cabac, SLICE_TYPE_P, 26, 0 );
        mb->i_type = P_L0;
        mb->i_partition = PART_16x16;
        set_vectors( mb, 0, 0, 0, 4, 4, 4, -8 );
        // The 16x16 size returns the macroblock cost without the factor 256 that the smaller sizes
        // carry, so costs of the two kinds cannot be compared directly.
        uint64_t p16 = qenc_rd_cost_partition( h, 512, 0, QENC_PIXEL_16x16 );
        EXPECT_EQ( p16, (uint64_t)qenc_rd_cost_macroblock( h, 512 ) );

        // The vectors set above stay in the cache, so all four 8x8 blocks move by (4, -8).
        mb->i_type = P_8x8;
        mb->i_partition = PART_8x8;
        for( int i = 0; i < 4; i++ )
            mb->i_sub_partition[i] = PART_L0_8x8;
        // The index counts 4x4 blocks in coding order: 4 is the first block of the upper right
        // 8x8, hence the offsets of 8 luma and 4 chroma pixels below.
        uint64_t p8 = qenc_rd_cost_inter_8x8( h, 512, 4 );
        EXPECT_EQ( p8, qenc_rd_cost_partition( h, 512, 4, QENC_PIXEL_8x8 ) );
        long chroma = ssd( mb->p_fenc[1] + 4, QENC_FENC_STRIDE, mb->p_fdec[1] + 4, QENC_FDEC_STRIDE, 4, 4 )
                    + ssd( mb->p_fenc[2] + 4, QENC_FENC_STRIDE, mb->p_fdec[2] + 4, QENC_FDEC_STRIDE, 4, 4 );
        long d = ssd( mb->p_fenc[0] + 8, QENC_FENC_STRIDE, mb->p_fdec[0] + 8, QENC_FDEC_STRIDE, 8, 8 )
               + ( ( chroma * mb->i_chroma_lambda2_offset + 128 ) >> 8 );
        // Checked first because the subtraction that follows is unsigned and would wrap to a huge
        // rate.
        ASSERT_GE( p8, (uint64_t)d << 8 );
        uint64_t r = p8 - ( (uint64_t)d << 8 );
        EXPECT_GT( r, 0u ) << "an 8x8 partition always costs its sub_mb_type and mvd";
        if( !b_cabac )
        {
            EXPECT_EQ( r % 512, 0u ) << "CAVLC rates are whole bits times lambda2";
        }
        /* Sub-8x8 costs carry no chroma. */
        uint64_t p4 = qenc_rd_cost_partition( h, 512, 5, QENC_PIXEL_4x4 );
        // Block 5 is the second 4x4 block of the upper right 8x8, so its luma starts at x = 12, y
        // = 0.
        long d4 = ssd( mb->p_fenc[0] + 12, QENC_FENC_STRIDE, mb->p_fdec[0] + 12, QENC_FDEC_STRIDE, 4, 4 );
        ASSERT_GE( p4, (uint64_t)d4 << 8 );
        // At lambda2 512 this limit corresponds to 256 bits.
        EXPECT_LT( p4 - ( (uint64_t)d4 << 8 ), 512u * 256 ) << "bits of one 4x4 block and its mvd";
    }
}

/* With RD deblocking the distortion is measured on the deblocked
 * reconstruction; the rate is the same. */
TEST( RdCost, DeblockedDistortion )
{
    rd_fixture_t f( 0, 40 );
    ASSERT_NE( f.h, nullptr );
    qenc_t *h = f.h;
    qenc_mb_t *mb = &h->mb;
    long rate[2] = { 0, 0 };
    std::vector<pixel> recon[2];
    /* Intra: every inner edge has strength 3. */
    f.load( SLICE_TYPE_I, 40 );
    mb->i_type = I_16x16;
    mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC;
    mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC;
    for( int deblock = 0; deblock < 2; deblock++ )
    {
        // The only setting that changes between the two passes, so any difference in the
        // reconstruction comes from the filter.
        mb->b_rd_deblock = deblock;
        // At lambda2 256 the rate equals the bit count for CAVLC: ( bits * 256 + 128 ) >> 8 =
        // bits.
        int cost = qenc_rd_cost_macroblock( h, 256 );
        long chroma = ssd( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE, 8, 8 )
                    + ssd( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE, 8, 8 );
        long d = ssd( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE, 16, 16 )
               + ( ( chroma * mb->i_chroma_lambda2_offset + 128 ) >> 8 );
        // p_fdec now holds the pixels this pass measured, filtered in the second one. The rates
        // can match only if the cost took its distortion from those same pixels.
        rate[deblock] = cost - d;
        for( int y = 0; y < 16; y++ )
            recon[deblock].insert( recon[deblock].end(), mb->p_fdec[0] + y*QENC_FDEC_STRIDE, mb->p_fdec[0] + y*QENC_FDEC_STRIDE + 16 );
    }
    EXPECT_GT( rate[0], 0 );
    EXPECT_EQ( rate[0], rate[1] );
    // Guards against an empty test: if filtering changed nothing, equal rates would prove nothing.
    EXPECT_NE( recon[0], recon[1] ) << "the inner edges were not filtered";
}

/* A rate that passes 2^31 in 32 bits: the CAVLC product is taken in 64 bits
 * and the cost saturates instead of wrapping. */
TEST( RdCost, LargeCavlcRateDoesNotWrap )
{
    rd_fixture_t f( 0, 10 );
    ASSERT_NE( f.h, nullptr );
    f.load( SLICE_TYPE_I, 10 );
    f.h->mb.i_type = I_4x4;
    f.h->mb.i_chroma_pred_mode = QENC_PRED_CHROMA_DC;
    for( int i = 0; i < 16; i++ )
        f.h->mb.cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = QENC_PRED_4x4_DC;
    qenc_mb_t *mb = &f.h->mb;
    int small = qenc_rd_cost_macroblock( f.h, 256 );
    long chroma = ssd( mb->p_fenc[1], QENC_FENC_STRIDE, mb->p_fdec[1], QENC_FDEC_STRIDE, 8, 8 )
                + ssd( mb->p_fenc[2], QENC_FENC_STRIDE, mb->p_fdec[2], QENC_FDEC_STRIDE, 8, 8 );
    long d = ssd( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE, 16, 16 )
           + ( ( chroma * mb->i_chroma_lambda2_offset + 128 ) >> 8 );
    long bits = small - d;    /* at lambda2 256 the rate is the bit count */
    // Makes sure the case is a real one: the product must not fit in 32 bits before it is shifted
    // down by 8.
    ASSERT_GT( bits * (long)qenc_lambda2_table[69], 1L << 32 ) << "the case must overflow 32 bits";
    int cost = qenc_rd_cost_macroblock( f.h, qenc_lambda2_table[69] );
    // A product just over 2^32 gives a rate of about 2^24, which still fits an int but would be
    // lost by a 32-bit multiply. A larger sum is capped at INT_MAX.
    long want = std::min( d + ( ( bits * qenc_lambda2_table[69] + 128 ) >> 8 ), (long)INT_MAX );
    EXPECT_EQ( (long)cost, want );
}

/* psy-RD 0 leaves the energy caches alone; psy on fills them once and a
 * second cost of the same block reads them back. */
TEST( RdCost, PsyEnergyCaches )
{
    rd_fixture_t f( 1 );
    ASSERT_NE( f.h, nullptr );
    qenc_t *h = f.h;
    qenc_mb_t *mb = &h->mb;
    f.load( SLICE_TYPE_P, 26 );
    mb->i_type = P_L0;
    mb->i_partition = PART_16x16;
    set_vectors( mb, 0, 0, 0, 4, 4, 4, -8 );
    qenc_cabac_context_init( &h->cabac, SLICE_TYPE_P, 26, 0 );
    // A recognisable fill: any write to the caches while psy-RD is off would break the pattern.
    // The macroblock, 8x8 and 4x4 costs are all run, so each size's path is covered.
    memset( mb->fenc_hadamard_cache, 0xAB, sizeof(mb->fenc_hadamard_cache) );
    memset( mb->fenc_satd_cache, 0xAB, sizeof(mb->fenc_satd_cache) );
    mb->i_psy_rd = 0;
    int plain = qenc_rd_cost_macroblock( h, 4096 );
    uint64_t partition8 = qenc_rd_cost_partition( h, 4096, 0, QENC_PIXEL_8x8 );
    uint64_t partition4 = qenc_rd_cost_partition( h, 4096, 0, QENC_PIXEL_4x4 );
    for( uint64_t v : mb->fenc_hadamard_cache )
        EXPECT_EQ( v, 0xABABABABABABABABull );
    for( uint32_t v : mb->fenc_satd_cache )
        EXPECT_EQ( v, 0xABABABABu );
    (void)partition8; (void)partition4;

    // Zero means an entry is not filled yet. Energies are stored plus 1, so a real energy of 0 can
    // still be told from an empty entry.
    memset( mb->fenc_hadamard_cache, 0, sizeof(mb->fenc_hadamard_cache) );
    memset( mb->fenc_satd_cache, 0, sizeof(mb->fenc_satd_cache) );
    mb->i_psy_rd = 256;
    int psy1 = qenc_rd_cost_macroblock( h, 4096 );
    uint64_t e = mb->fenc_hadamard_cache[0];
    EXPECT_EQ( e, h->pixf.hadamard_ac[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE ) + 1 );
    // Nothing but the psy strength differs from the plain cost, and the psy term must not make the
    // cost smaller.
    EXPECT_GE( psy1, plain );
    /* A planted energy is what the second cost reads. */
    mb->fenc_hadamard_cache[0] = 1;
    // The planted 1 stands for an energy of 0. Being nonzero it counts as filled, so it must be
    // used as it is and still be there afterwards.
    int psy2 = qenc_rd_cost_macroblock( h, 4096 );
    EXPECT_NE( psy2, psy1 ) << "the cached entry was not read";
    EXPECT_EQ( mb->fenc_hadamard_cache[0], 1u );
    /* A 4x4 block's source energy: satd - sad / 2 against zero, plus 1. */
    qenc_rd_cost_partition( h, 4096, 1, QENC_PIXEL_4x4 );
    long satd = 0, sad = 0;
    {
        /* The 4x4 Hadamard transform of the source block, by hand. */
        int t[4][4];
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
            {
                t[y][x] = mb->p_fenc[0][4 + x + y*QENC_FENC_STRIDE];
                // Against a zero block the absolute differences are the pixels themselves, which
                // are never negative.
                sad += t[y][x];
            }
        // Rows first, then columns. The coefficients come out in a different order from the usual
        // one, which does not matter as only their absolute values are summed.
        for( int y = 0; y < 4; y++ )
        {
            int a0 = t[y][0] + t[y][1], a1 = t[y][0] - t[y][1], a2 = t[y][2] + t[y][3], a3 = t[y][2] - t[y][3];
            t[y][0] = a0 + a2; t[y][1] = a1 + a3; t[y][2] = a0 - a2; t[y][3] = a1 - a3;
        }
        for( int x = 0; x < 4; x++ )
        {
            int a0 = t[0][x] + t[1][x], a1 = t[0][x] - t[1][x], a2 = t[2][x] + t[3][x], a3 = t[2][x] - t[3][x];
            satd += labs( a0 + a2 ) + labs( a1 + a3 ) + labs( a0 - a2 ) + labs( a1 - a3 );
        }
        satd /= 2;
    }
    // The 4x4 entries start at 16, so block 1, at x = 4, is entry 17. Taking off half the SAD
    // removes the block's mean: a flat block of 100 has SAD 1600 and SATD 1600 / 2 = 800, so its
    // energy is 800 - 800 = 0, stored as 1.
    EXPECT_EQ( mb->fenc_satd_cache[16 + 1], (uint32_t)( satd - ( sad >> 1 ) + 1 ) );
}

} // namespace
