/* Intra RD refinement on an opened encoder: the decided type's modes are
 * re-chosen by real rate-distortion costs, and what it leaves in the
 * reconstruction is what the chosen modes encode to. */
#include <gtest/gtest.h>

#include <string.h>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* An open encoder at an RD subme, one macroblock of an I slice loaded with a
 * patch of foreman as source and neighbours. */
struct rd_ctx_t
{
    qenc_t *h = nullptr;
    qenc_mb_analysis_t a;

    rd_ctx_t( int b_cabac, int qp )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 48 );
        param.analyse.i_subme = 9;
        param.analyse.b_8x8dct = 1;
        param.analyse.intra = QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8;
        param.analyse.i_trellis = 0;
        param.analyse.f_psy_rd = 0;
        param.b_cabac = b_cabac;
        param.rc.i_qp = qp;
        param.i_log_level = QENC_LOG_ERROR;
        h = qenc_encoder_open( &param );
        if( h )
            h->fenc = h->fdec;
    }
    ~rd_ctx_t()
    {
        if( h )
        {
            h->fenc = nullptr;
            qenc_encoder_close( h );
        }
    }

    /* Macroblock 5 of a 4 x 3 picture, every neighbour available; source
     * and reconstructed neighbours from the clip at (ox, oy). */
    void load( const y4m_clip_t &clip, int ox, int oy, int qp )
    {
        h->sh.i_type = SLICE_TYPE_I;
        h->sh.i_first_mb = 0;
        h->i_ref[0] = h->i_ref[1] = 0;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        qenc_mb_t *mb = &h->mb;
        mb->i_last_qp = qp;
        for( int xy = 0; xy <= 5; xy++ )
        {
            qenc_macroblock_cache_load_progressive( h, xy % 4, xy / 4 );
            if( xy == 5 )
                break;
            mb->i_type = I_16x16;
            mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC;
            mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC;
            mb->i_cbp_luma = mb->i_cbp_chroma = 0;
            for( int i = 0; i < 24; i++ )
                mb->cache.non_zero_count[qenc_block_cache_index[i]] = 0;
            mb->cbp[xy] = 0;
            qenc_macroblock_cache_save( h );
        }
        const uint8_t *py = clip.frames[0].data();
        const uint8_t *pu = py + clip.width * clip.height;
        const uint8_t *pv = pu + clip.width * clip.height / 4;
        for( int y = -1; y < 16; y++ )
            for( int x = -1; x < 24; x++ )
            {
                pixel v = py[( oy + y )*clip.width + ox + x];
                if( y >= 0 && x >= 0 && x < 16 )
                    mb->p_fenc[0][y*QENC_FENC_STRIDE + x] = v;
                else
                    mb->p_fdec[0][y*QENC_FDEC_STRIDE + x] = v;
            }
        int cw = clip.width / 2;
        for( int y = -1; y < 8; y++ )
            for( int x = -1; x < 8; x++ )
            {
                int o = ( oy / 2 + y )*cw + ox / 2 + x;
                if( y >= 0 && x >= 0 )
                {
                    mb->p_fenc[1][y*QENC_FENC_STRIDE + x] = pu[o];
                    mb->p_fenc[2][y*QENC_FENC_STRIDE + x] = pv[o];
                }
                else
                {
                    mb->p_fdec[1][y*QENC_FDEC_STRIDE + x] = pu[o];
                    mb->p_fdec[2][y*QENC_FDEC_STRIDE + x] = pv[o];
                }
            }
        memset( &a, 0, sizeof(a) );
        qenc_analysis_init( h, &a, qp );
    }

    /* The SATD analysis and the decision of type t as the RD decision
     * leaves it: type, modes and chroma mode in place, the type's cost the
     * macroblock's RD cost. */
    void decide( int type )
    {
        qenc_mb_t *mb = &h->mb;
        qenc_analyse_intra_chroma( h, &a );
        qenc_analyse_intra_modes( h, &a, COST_MAX );
        mb->i_type = type;
        mb->b_transform_8x8 = type == I_8x8;
        mb->i_intra16x16_pred_mode = a.i_mode_i16x16;
        for( int i = 0; i < 16; i++ )
            mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] =
                (int8_t)( type == I_8x8 ? a.i_mode_i8x8[i >> 2] : a.i_mode_i4x4[i] );
        int cost = qenc_rd_cost_macroblock( h, a.i_lambda2 );
        if( type == I_16x16 )
            a.i_cost_i16x16 = cost;
        else if( type == I_8x8 )
        {
            a.i_cost_i8x8 = cost;
            a.i_cbp_i8x8_luma = mb->i_cbp_luma;
        }
        else
            a.i_cost_i4x4 = cost;
    }
};

struct rd_case_t
{
    const char *name;
    int type;
    int b_cabac;
    int qp;
};

void PrintTo( const rd_case_t &c, std::ostream *os ) { *os << c.name; }

const rd_case_t rd_cases[] =
{
    { "i16x16_cavlc", I_16x16, 0, 30 },
    { "i16x16_cabac", I_16x16, 1, 22 },
    { "i8x8_cavlc",   I_8x8,   0, 26 },
    { "i8x8_cabac",   I_8x8,   1, 30 },
    { "i4x4_cavlc",   I_4x4,   0, 22 },
    { "i4x4_cabac",   I_4x4,   1, 26 },
};

class IntraRdRefine : public ::testing::TestWithParam<rd_case_t> {};

/* After the refinement the reconstruction (for 8x8 the edges the next
 * blocks read), the counts and the patterns are those of a fresh encode of
 * the chosen modes, and the encode is told to reuse nothing. */
TEST_P( IntraRdRefine, LeavesTheChosenModesReconstruction )
{
    const rd_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 1 );
    ASSERT_FALSE( clip.frames.empty() );
    int checked = 0;
    for( int patch = 0; patch < 4; patch++ )
    {
        rd_ctx_t ctx( c.b_cabac, c.qp );
        ASSERT_NE( ctx.h, nullptr );
        int ox = 64 + 48*patch, oy = 48 + 32*patch;
        ctx.load( clip, ox, oy, c.qp );
        ASSERT_GE( ctx.a.i_mbrd, 2 );
        qenc_mb_t *mb = &ctx.h->mb;
        ctx.decide( c.type );
        qenc_intra_rd_refine( ctx.h, &ctx.a );
        EXPECT_EQ( mb->i_skip_intra, 0 );
        EXPECT_EQ( mb->i_type, c.type );
        EXPECT_EQ( mb->i_chroma_pred_mode, ctx.a.i_mode_chroma );
        if( c.type == I_16x16 )
        {
            EXPECT_EQ( mb->i_intra16x16_pred_mode, ctx.a.i_mode_i16x16 );
            checked++;
            continue;
        }
        pixel after[16*16];
        uint8_t nnz_after[16];
        int8_t modes[16];
        for( int y = 0; y < 16; y++ )
            memcpy( after + 16*y, mb->p_fdec[0] + y*QENC_FDEC_STRIDE, 16 );
        for( int i = 0; i < 16; i++ )
        {
            nnz_after[i] = mb->cache.non_zero_count[qenc_block_cache_index[i]];
            modes[i] = mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]];
            int m = c.type == I_8x8 ? ctx.a.i_mode_i8x8[i >> 2] : ctx.a.i_mode_i4x4[i];
            EXPECT_EQ( modes[i], m ) << "block " << i;
        }
        int cbp_after = ctx.a.i_cbp_i8x8_luma;

        /* a fresh encode of the chosen modes */
        mb->i_skip_intra = 0;
        for( int y = 0; y < 16; y++ )
            memset( mb->p_fdec[0] + y*QENC_FDEC_STRIDE, 0, 16 );
        qenc_macroblock_encode( ctx.h );
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
            {
                /* 8x8 blocks hand on their right column and bottom row */
                if( c.type == I_8x8 && ( x & 7 ) != 7 && ( y & 7 ) != 7 )
                    continue;
                ASSERT_EQ( after[16*y + x], mb->p_fdec[0][y*QENC_FDEC_STRIDE + x] )
                    << "pixel (" << x << ", " << y << ") of patch " << patch;
            }
        /* once counted for CAVLC an 8x8 block's counts are those of its
         * four 4x4 parts, the encode's only a flag: compare coded or not */
        for( int i = 0; i < 16; i++ )
        {
            int fresh = mb->cache.non_zero_count[qenc_block_cache_index[i]];
            if( c.type != I_8x8 )
            {
                EXPECT_EQ( nnz_after[i], fresh ) << "block " << i;
            }
            else if( !( i & 3 ) )
            {
                EXPECT_EQ( ( nnz_after[i] | nnz_after[i+1] | nnz_after[i+2] | nnz_after[i+3] ) != 0, fresh != 0 )
                    << "8x8 block " << i / 4;
            }
        }
        if( c.type == I_8x8 )
        {
            EXPECT_EQ( cbp_after, mb->i_cbp_luma );
        }
        checked++;
    }
    EXPECT_EQ( checked, 4 );
}

/* The 16x16 refinement keeps the cheapest RD cost among the modes whose
 * SATD cost is within 9/8 of the best's, the analysis's mode first. */
void check_16x16_candidates( const rd_case_t &c )
{
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 1 );
    EXPECT_FALSE( clip.frames.empty() );
    if( clip.frames.empty() )
        return;
    int with_candidates = 0;
    for( int patch = 0; patch < 12; patch++ )
    {
        rd_ctx_t ctx( c.b_cabac, c.qp );
        ASSERT_NE( ctx.h, nullptr );
        ctx.load( clip, 32 + 20*patch, 32 + 16*patch, c.qp );
        qenc_mb_t *mb = &ctx.h->mb;
        ctx.decide( I_16x16 );
        int first = ctx.a.i_mode_i16x16;
        int64_t thresh = (int64_t)ctx.a.i_cost_i16x16_mode[first] * 9 / 8;
        int64_t best = ctx.a.i_cost_i16x16;
        int best_mode = first, n = 0;
        for( int m = 0; m < 4; m++ )
        {
            if( m == first || ctx.a.i_cost_i16x16_mode[m] > thresh )
                continue;
            n++;
            mb->i_intra16x16_pred_mode = m;
            int64_t cost = qenc_rd_cost_macroblock( ctx.h, ctx.a.i_lambda2 );
            if( cost < best )
            {
                best = cost;
                best_mode = m;
            }
        }
        mb->i_intra16x16_pred_mode = first;
        qenc_intra_rd_refine( ctx.h, &ctx.a );
        EXPECT_EQ( ctx.a.i_mode_i16x16, best_mode ) << "patch " << patch;
        EXPECT_EQ( mb->i_intra16x16_pred_mode, best_mode ) << "patch " << patch;
        with_candidates += n > 0;
    }
    EXPECT_GT( with_candidates, 0 ) << c.name << ": no patch had a second candidate";
}

TEST( IntraRdRefine16x16, TakesTheCheapestCandidate )
{
    int cases = 0;
    for( const rd_case_t &c : rd_cases )
        if( c.type == I_16x16 )
        {
            check_16x16_candidates( c );
            cases++;
        }
    EXPECT_EQ( cases, 2 );
}

INSTANTIATE_TEST_SUITE_P( Types, IntraRdRefine, ::testing::ValuesIn( rd_cases ),
                          []( const ::testing::TestParamInfo<rd_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
