/* Intra mode analysis on an opened encoder: which modes each neighbourhood
 * tries, the mode costs against an independent SATD/SAD plus lambda x bits,
 * the early stops, and the reconstruction the encode reuses. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* ---- Independent block metrics ---- */

/* |H D H'| / 2 summed over the 4x4 blocks of a w x h difference, H the
 * unnormalised 4x4 Hadamard matrix. */
int ref_satd( const pixel *a, int sa, const pixel *b, int sb, int w, int h )
{
    static const int H4[4][4] = { { 1, 1, 1, 1 }, { 1, 1, -1, -1 }, { 1, -1, -1, 1 }, { 1, -1, 1, -1 } };
    int sum = 0;
    for( int by = 0; by < h; by += 4 )
        for( int bx = 0; bx < w; bx += 4 )
        {
            int d[4][4], t[4][4];
            for( int y = 0; y < 4; y++ )
                for( int x = 0; x < 4; x++ )
                    d[y][x] = a[( by + y )*sa + bx + x] - b[( by + y )*sb + bx + x];
            for( int i = 0; i < 4; i++ )
                for( int x = 0; x < 4; x++ )
                {
                    t[i][x] = 0;
                    for( int y = 0; y < 4; y++ )
                        t[i][x] += H4[i][y] * d[y][x];
                }
            int s = 0;
            for( int i = 0; i < 4; i++ )
                for( int j = 0; j < 4; j++ )
                {
                    int c = 0;
                    for( int x = 0; x < 4; x++ )
                        c += t[i][x] * H4[j][x];
                    s += abs( c );
                }
            sum += s / 2;
        }
    return sum;
}

/* The 8x8 form: (|H8 D H8'| + 2) / 4 of one 8x8 difference. */
int ref_sa8d( const pixel *a, int sa, const pixel *b, int sb )
{
    int H8[8][8];
    for( int i = 0; i < 8; i++ )
        for( int j = 0; j < 8; j++ )
            H8[i][j] = ( __builtin_popcount( i & j ) & 1 ) ? -1 : 1;
    int t[8][8], s = 0;
    for( int i = 0; i < 8; i++ )
        for( int x = 0; x < 8; x++ )
        {
            t[i][x] = 0;
            for( int y = 0; y < 8; y++ )
                t[i][x] += H8[i][y] * ( a[y*sa + x] - b[y*sb + x] );
        }
    for( int i = 0; i < 8; i++ )
        for( int j = 0; j < 8; j++ )
        {
            int c = 0;
            for( int x = 0; x < 8; x++ )
                c += t[i][x] * H8[j][x];
            s += abs( c );
        }
    return ( s + 2 ) >> 2;
}

int ref_sad( const pixel *a, int sa, const pixel *b, int sb, int w, int h )
{
    int s = 0;
    for( int y = 0; y < h; y++ )
        for( int x = 0; x < w; x++ )
            s += abs( a[y*sa + x] - b[y*sb + x] );
    return s;
}

int clip_pixel( int v ) { return v < 0 ? 0 : v > 255 ? 255 : v; }

/* H.264 16x16 luma prediction (clause 8.3.3) from the neighbours of p
 * (stride 32): modes V, H, DC (both sides), plane, DC-128. */
void ref_predict_16x16( const pixel *p, int mode, pixel out[16*16] )
{
    const int s = QENC_FDEC_STRIDE;
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
        {
            int v = 128;
            if( mode == 0 )
                v = p[x - s];
            else if( mode == 1 )
                v = p[y*s - 1];
            else if( mode == 2 )
            {
                int sum = 0;
                for( int i = 0; i < 16; i++ )
                    sum += p[i - s] + p[i*s - 1];
                v = ( sum + 16 ) >> 5;
            }
            else if( mode == 3 )
            {
                int hh = 0, vv = 0;
                for( int i = 0; i < 8; i++ )
                {
                    hh += ( i + 1 ) * ( p[8 + i - s] - p[6 - i - s] );
                    vv += ( i + 1 ) * ( p[( 8 + i )*s - 1] - p[( 6 - i )*s - 1] );
                }
                int a = 16 * ( p[15*s - 1] + p[15 - s] );
                int b = ( 5*hh + 32 ) >> 6, c = ( 5*vv + 32 ) >> 6;
                v = clip_pixel( ( a + b*( x - 7 ) + c*( y - 7 ) + 16 ) >> 5 );
            }
            out[16*y + x] = (pixel)v;
        }
}

/* H.264 chroma prediction (clause 8.3.4) of one 8x8 plane with all
 * neighbours available: modes DC (per 4x4 block), H, V, plane. */
void ref_predict_chroma( const pixel *p, int mode, pixel out[8*8] )
{
    const int s = QENC_FDEC_STRIDE;
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
        {
            int v = 0;
            if( mode == 0 )
            {
                int bx = x >> 2, by = y >> 2, top = 0, left = 0;
                for( int i = 0; i < 4; i++ )
                {
                    top += p[4*bx + i - s];
                    left += p[( 4*by + i )*s - 1];
                }
                if( bx == by )
                    v = ( top + left + 4 ) >> 3;
                else if( bx )
                    v = ( top + 2 ) >> 2;      /* top-right block: its top */
                else
                    v = ( left + 2 ) >> 2;     /* bottom-left block: its left */
            }
            else if( mode == 1 )
                v = p[y*s - 1];
            else if( mode == 2 )
                v = p[x - s];
            else
            {
                int hh = 0, vv = 0;
                for( int i = 0; i < 4; i++ )
                {
                    hh += ( i + 1 ) * ( p[4 + i - s] - p[2 - i - s] );
                    vv += ( i + 1 ) * ( p[( 4 + i )*s - 1] - p[( 2 - i )*s - 1] );
                }
                int a = 16 * ( p[7*s - 1] + p[7 - s] );
                int b = ( 34*hh + 32 ) >> 6, c = ( 34*vv + 32 ) >> 6;
                v = clip_pixel( ( a + b*( x - 3 ) + c*( y - 3 ) + 16 ) >> 5 );
            }
            out[8*y + x] = (pixel)v;
        }
}

const int mode_bits[4] = { 1, 3, 3, 5 };   /* ue(v) of 0..3 */

/* ---- An opened encoder and one macroblock of an I slice ---- */

struct intra_ctx_t
{
    qenc_t *h = nullptr;
    qenc_mb_analysis_t a;
    uint32_t seed = 1;

    intra_ctx_t( int subme, int b_8x8dct = 1, int qp = 26 )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 48 );
        param.analyse.i_subme = subme;
        param.analyse.b_8x8dct = b_8x8dct;
        param.analyse.intra = QENC_ANALYSE_I4x4 | ( b_8x8dct ? QENC_ANALYSE_I8x8 : 0 );
        param.rc.i_qp = qp;
        param.i_log_level = QENC_LOG_ERROR;
        h = qenc_encoder_open( &param );
        if( h )
            h->fenc = h->fdec;
    }
    ~intra_ctx_t()
    {
        if( h )
        {
            h->fenc = nullptr;
            qenc_encoder_close( h );
        }
    }

    /* An I slice from first_mb; the macroblocks before mb_xy in it coded
     * (as far as the cache can tell) as I_16x16, then mb_xy loaded. */
    void load( int mb_xy, int first_mb = 0, int type = SLICE_TYPE_I )
    {
        h->sh.i_type = type;
        h->sh.i_first_mb = first_mb;
        /* inter slices refer to the picture itself */
        h->i_ref[0] = type == SLICE_TYPE_I ? 0 : 1;
        h->i_ref[1] = type == SLICE_TYPE_B ? 1 : 0;
        h->fref[0][0] = h->fref[1][0] = h->fdec;
        qenc_macroblock_frame_init( h );
        qenc_macroblock_slice_init( h );
        qenc_mb_t *mb = &h->mb;
        mb->i_last_qp = 26;
        for( int xy = first_mb; xy <= mb_xy; xy++ )
        {
            qenc_macroblock_cache_load_progressive( h, xy % mb->i_mb_width, xy / mb->i_mb_width );
            if( xy == mb_xy )
                break;
            mb->i_type = I_16x16;
            mb->i_intra16x16_pred_mode = QENC_PRED_16x16_DC;
            mb->i_chroma_pred_mode = QENC_PRED_CHROMA_DC;
            mb->i_cbp_luma = mb->i_cbp_chroma = 0;
            mb->b_transform_8x8 = 0;
            for( int i = 0; i < 24; i++ )
                mb->cache.non_zero_count[qenc_block_cache_index[i]] = 0;
            mb->cbp[xy] = 0;
            qenc_macroblock_cache_save( h );
        }
    }

    uint32_t rnd() { seed = seed * 1103515245u + 12345u; return seed >> 16; }

    /* Source and reconstructed neighbours: a smooth ramp plus noise of the
     * given amplitude, so that every mode scores differently. */
    void fill_pixels( uint32_t s, int noise )
    {
        seed = s;
        qenc_mb_t *mb = &h->mb;
        for( int y = 0; y < 24; y++ )
            for( int x = 0; x < 16; x++ )
                mb->fenc_buf[y*QENC_FENC_STRIDE + x] = (pixel)clip_pixel( 60 + 5*x + 3*( y & 15 ) + (int)( rnd() % ( noise + 1 ) ) );
        for( int y = 0; y < 27; y++ )
            for( int x = 0; x < QENC_FDEC_STRIDE; x++ )
                mb->fdec_buf[y*QENC_FDEC_STRIDE + x] = (pixel)clip_pixel( 50 + 4*x + 2*y + (int)( rnd() % ( noise + 1 ) ) );
    }

    /* The analysis record as the set-up leaves it for a macroblock. */
    void init_analysis( int i_mbrd, int b_fast_intra = 0 )
    {
        memset( &a, 0, sizeof(a) );
        a.i_qp = h->mb.i_qp = 26;
        h->mb.i_chroma_qp = 26;
        a.i_lambda = 4;                 /* the lambda of QP 26 */
        a.i_lambda2 = 0;
        a.i_mbrd = i_mbrd;
        a.b_fast_intra = b_fast_intra;
        a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = COST_MAX;
        a.i_cost_pcm = COST_MAX;
        h->mb.i_skip_intra = 0;
        h->mb.b_transform_8x8 = 0;
    }
};

std::set<int> scored( const int *costs, int n, int stride = 1 )
{
    std::set<int> s;
    for( int m = 0; m < n; m++ )
        if( costs[m*stride] < COST_MAX )
            s.insert( m );
    return s;
}

std::set<int> scored_8x8( const qenc_mb_analysis_t &a, int blk )
{
    std::set<int> s;
    for( int m = 0; m < 12; m++ )
        if( a.i_cost_i8x8_mode[m][blk] < COST_MAX )
            s.insert( m );
    return s;
}

/* ---- Which modes each neighbourhood tries ---- */

struct avail_case_t
{
    const char *name;
    int mb_xy, first_mb;          /* 4 x 3 macroblocks */
    std::set<int> i16x16, chroma, i8x8;
};

const avail_case_t avail_cases[] =
{
    { "none",              0, 0, { 6 },          { 6 },          { 11 } },
    { "left_only",         1, 0, { 4, 1 },       { 4, 1 },       { 9, 1, 8 } },
    { "top_only",          4, 0, { 5, 0 },       { 5, 2 },       { 10, 0, 3, 7 } },
    /* the slice starts at macroblock 1: macroblock 5 lacks its top-left */
    { "left_top_no_corner", 5, 1, { 0, 1, 2 },   { 0, 1, 2 },    { 2, 1, 0, 3, 7, 8 } },
    { "all",               5, 0, { 0, 1, 2, 3 }, { 0, 1, 2, 3 }, { 0, 1, 2, 3, 4, 5, 6, 7, 8 } },
};

void PrintTo( const avail_case_t &c, std::ostream *os ) { *os << c.name; }

class IntraAvailability : public ::testing::TestWithParam<avail_case_t> {};

/* At RD level 2 every mode of the 8x8 list is scored, so the scored set is
 * the list itself; 16x16 plane is scored when the bound allows it. */
TEST_P( IntraAvailability, TriesExactlyTheAvailableModes )
{
    const avail_case_t &c = GetParam();
    intra_ctx_t ctx( 7 );
    ASSERT_NE( ctx.h, nullptr );
    ctx.load( c.mb_xy, c.first_mb );
    ctx.fill_pixels( 7, 40 );
    ctx.init_analysis( 2 );
    qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
    qenc_analyse_intra_chroma( ctx.h, &ctx.a );

    EXPECT_EQ( scored( ctx.a.i_cost_i16x16_mode, 7 ), c.i16x16 );
    EXPECT_TRUE( c.i16x16.count( ctx.a.i_mode_i16x16 ) );
    EXPECT_EQ( scored( ctx.a.i_cost_chroma_mode, 7 ), c.chroma );
    EXPECT_TRUE( c.chroma.count( ctx.a.i_mode_chroma ) );
    EXPECT_EQ( ctx.h->mb.i_chroma_pred_mode, ctx.a.i_mode_chroma );
    EXPECT_EQ( scored_8x8( ctx.a, 0 ), c.i8x8 );
    EXPECT_TRUE( c.i8x8.count( ctx.a.i_mode_i8x8[0] ) );
    /* 4x4 block 0 has the macroblock's own neighbourhood */
    EXPECT_TRUE( c.i8x8.count( ctx.a.i_mode_i4x4[0] ) ) << ctx.a.i_mode_i4x4[0];
    EXPECT_LT( ctx.a.i_cost_i8x8, COST_MAX );
    EXPECT_LT( ctx.a.i_cost_i4x4, COST_MAX );
}

INSTANTIATE_TEST_SUITE_P( Neighbourhoods, IntraAvailability, ::testing::ValuesIn( avail_cases ),
                          []( const ::testing::TestParamInfo<avail_case_t> &i ) { return std::string( i.param.name ); } );

/* Blocks that must not use their top-right neighbours (the right 8x8
 * column) leave out the modes that read them. */
TEST( IntraAvailability, AvoidedTopRightDropsDiagonalLeftModes )
{
    intra_ctx_t ctx( 7 );
    ASSERT_NE( ctx.h, nullptr );
    ctx.load( 5 );
    ctx.fill_pixels( 11, 40 );
    ctx.init_analysis( 2 );
    ctx.a.b_avoid_topright = 1;
    qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
    EXPECT_EQ( scored_8x8( ctx.a, 0 ), ( std::set<int>{ 0, 1, 2, 3, 4, 5, 6, 7, 8 } ) );
    EXPECT_EQ( scored_8x8( ctx.a, 1 ), ( std::set<int>{ 0, 1, 2, 4, 5, 6, 8 } ) );
    EXPECT_EQ( scored_8x8( ctx.a, 3 ), ( std::set<int>{ 0, 1, 2, 4, 5, 6, 8 } ) );
    for( int i : { 5, 7, 13, 15 } )
        EXPECT_TRUE( ctx.a.i_mode_i4x4[i] != 3 && ctx.a.i_mode_i4x4[i] != 7 ) << "block " << i;
}

/* The top-left macroblock: DC-128 for every size, costed with DC's bits;
 * the 8x8 block's most probable mode is DC too (no neighbours), so its cost
 * carries the bias. */
TEST( IntraCosts, TopLeftMacroblockUsesDc128 )
{
    intra_ctx_t ctx( 7 );
    ASSERT_NE( ctx.h, nullptr );
    ctx.load( 0 );
    ctx.fill_pixels( 3, 30 );
    ctx.init_analysis( 2 );
    qenc_mb_t *mb = &ctx.h->mb;
    pixel flat[16*16];
    memset( flat, 128, sizeof(flat) );
    qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
    qenc_analyse_intra_chroma( ctx.h, &ctx.a );
    int lambda = ctx.a.i_lambda;
    EXPECT_EQ( ctx.a.i_mode_i16x16, QENC_PRED_16x16_DC_128 );
    EXPECT_EQ( ctx.a.i_cost_i16x16, ref_satd( mb->p_fenc[0], QENC_FENC_STRIDE, flat, 16, 16, 16 ) + 3*lambda );
    EXPECT_EQ( ctx.a.i_mode_chroma, QENC_PRED_CHROMA_DC_128 );
    EXPECT_EQ( ctx.a.i_cost_chroma, ref_satd( mb->p_fenc[1], QENC_FENC_STRIDE, flat, 16, 8, 8 )
                                  + ref_satd( mb->p_fenc[2], QENC_FENC_STRIDE, flat, 16, 8, 8 ) + lambda );
    EXPECT_EQ( ctx.a.i_mode_i8x8[0], QENC_PRED_8x8_DC_128 );
    EXPECT_EQ( ctx.a.i_cost_i8x8_mode[QENC_PRED_8x8_DC_128][0],
               ref_sa8d( mb->p_fenc[0], QENC_FENC_STRIDE, flat, 16 ) - 3*lambda + 4*lambda );
    EXPECT_EQ( ctx.a.i_mode_i4x4[0], QENC_PRED_4x4_DC_128 );
}

/* ---- Mode costs against an independent computation ---- */

struct cost_case_t
{
    const char *name;
    int subme;       /* 1: SAD, 7: SATD */
    int noise;
};

void PrintTo( const cost_case_t &c, std::ostream *os ) { *os << c.name; }

class IntraModeCosts : public ::testing::TestWithParam<cost_case_t> {};

TEST_P( IntraModeCosts, EqualMetricPlusLambdaBits )
{
    const cost_case_t &c = GetParam();
    intra_ctx_t ctx( c.subme );
    ASSERT_NE( ctx.h, nullptr );
    ctx.load( 5 );
    ctx.fill_pixels( 21, c.noise );
    ctx.init_analysis( 0 );
    qenc_mb_t *mb = &ctx.h->mb;
    int lambda = ctx.a.i_lambda;
    bool b_satd = c.subme > 1;

    /* expectations first: the analysis overwrites the block area */
    int exp16[4], exp_c[4];
    for( int m = 0; m < 4; m++ )
    {
        pixel pred[16*16];
        ref_predict_16x16( mb->p_fdec[0], m, pred );
        exp16[m] = ( b_satd ? ref_satd( mb->p_fenc[0], QENC_FENC_STRIDE, pred, 16, 16, 16 )
                            : ref_sad( mb->p_fenc[0], QENC_FENC_STRIDE, pred, 16, 16, 16 ) ) + lambda * mode_bits[m];
        exp_c[m] = lambda * mode_bits[m];
        for( int p = 1; p < 3; p++ )
        {
            pixel pc[8*8];
            ref_predict_chroma( mb->p_fdec[p], m, pc );
            exp_c[m] += b_satd ? ref_satd( mb->p_fenc[p], QENC_FENC_STRIDE, pc, 8, 8, 8 )
                               : ref_sad( mb->p_fenc[p], QENC_FENC_STRIDE, pc, 8, 8, 8 );
        }
    }
    /* 8x8 block 0: the encoder's own filtered-edge predictor, the
     * independent metric; its most probable mode is DC (the neighbours'
     * I_16x16 blocks count as DC) */
    int exp8[9];
    {
        ALIGNED_16( pixel edge[QENC_PREDICT_8x8_EDGE_SIZE + 3] );
        ALIGNED_16( pixel save[8*QENC_FDEC_STRIDE] );
        memcpy( save, mb->p_fdec[0], sizeof(save) );
        ctx.h->predict_8x8_filter( mb->p_fdec[0], edge, mb->i_neighbour8[0], QENC_MB_LEFT | QENC_MB_TOP | QENC_MB_TOPRIGHT );
        for( int m = 0; m < 9; m++ )
        {
            ctx.h->predict_8x8[m]( mb->p_fdec[0], edge );
            exp8[m] = ( b_satd ? ref_sa8d( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE )
                               : ref_sad( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fdec[0], QENC_FDEC_STRIDE, 8, 8 ) )
                    - ( m == QENC_PRED_8x8_DC ? 3*lambda : 0 ) + 4*lambda;
        }
        memcpy( mb->p_fdec[0], save, sizeof(save) );
    }

    qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
    qenc_analyse_intra_chroma( ctx.h, &ctx.a );

    int best16 = 0, best_c = 2;
    for( int m = 0; m < 4; m++ )
    {
        EXPECT_EQ( ctx.a.i_cost_i16x16_mode[m], exp16[m] ) << "16x16 mode " << m;
        EXPECT_EQ( ctx.a.i_cost_chroma_mode[m], exp_c[m] ) << "chroma mode " << m;
        if( exp16[m] < exp16[best16] )
            best16 = m;
    }
    /* chroma is tried V, H, DC, plane: the first of equals wins */
    for( int m : { 1, 0, 3 } )
        if( exp_c[m] < exp_c[best_c] )
            best_c = m;
    EXPECT_EQ( ctx.a.i_mode_i16x16, best16 );
    EXPECT_EQ( ctx.a.i_cost_i16x16, exp16[best16] );
    EXPECT_EQ( ctx.a.i_mode_chroma, best_c );
    EXPECT_EQ( ctx.a.i_cost_chroma, exp_c[best_c] );
    /* V, H and DC are always scored; the rest as the lists allow */
    for( int m = 0; m < 9; m++ )
        if( m <= 2 || ctx.a.i_cost_i8x8_mode[m][0] < COST_MAX )
        {
            EXPECT_EQ( ctx.a.i_cost_i8x8_mode[m][0], exp8[m] ) << "8x8 mode " << m;
        }
}

const cost_case_t cost_cases[] =
{
    { "satd_noisy", 7, 60 },
    { "satd_smooth", 7, 2 },
    { "sad_noisy", 1, 60 },
};

INSTANTIATE_TEST_SUITE_P( Metrics, IntraModeCosts, ::testing::ValuesIn( cost_cases ),
                          []( const ::testing::TestParamInfo<cost_case_t> &i ) { return std::string( i.param.name ); } );

/* In B slices every intra type carries 9 x lambda of macroblock-type bits. */
TEST( IntraCosts, BSliceAddsTypeBits )
{
    int cost[2][3];
    for( int b = 0; b < 2; b++ )
    {
        intra_ctx_t ctx( 7 );
        ASSERT_NE( ctx.h, nullptr );
        ctx.load( 0, 0, b ? SLICE_TYPE_B : SLICE_TYPE_I );
        ctx.fill_pixels( 5, 40 );
        ctx.init_analysis( 2 );
        ctx.h->param.analyse.inter = ctx.h->param.analyse.intra;
        qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
        cost[b][0] = ctx.a.i_cost_i16x16;
        cost[b][1] = ctx.a.i_cost_i8x8;
        cost[b][2] = ctx.a.i_cost_i4x4;
    }
    for( int t = 0; t < 3; t++ )
    {
        ASSERT_LT( cost[0][t], COST_MAX );
        EXPECT_EQ( cost[1][t], cost[0][t] + 9*4 ) << "type " << t;
    }
}

/* In P and B slices the inter partition flags say which block sizes intra
 * may use. */
TEST( IntraCosts, InterSlicesFollowTheInterFlags )
{
    struct { uint32_t inter; bool b_8x8, b_4x4; } cases[] =
    {
        { 0, false, false },
        { QENC_ANALYSE_I4x4, false, true },
        { QENC_ANALYSE_I8x8 | QENC_ANALYSE_I4x4, true, true },
    };
    for( auto &c : cases )
    {
        intra_ctx_t ctx( 7 );
        ASSERT_NE( ctx.h, nullptr );
        ctx.load( 0, 0, SLICE_TYPE_P );
        ctx.fill_pixels( 5, 40 );
        ctx.init_analysis( 2 );
        ctx.h->param.analyse.intra = QENC_ANALYSE_I8x8 | QENC_ANALYSE_I4x4;
        ctx.h->param.analyse.inter = c.inter;
        qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
        EXPECT_LT( ctx.a.i_cost_i16x16, COST_MAX );
        EXPECT_EQ( ctx.a.i_cost_i8x8 < COST_MAX, c.b_8x8 ) << c.inter;
        EXPECT_EQ( ctx.a.i_cost_i4x4 < COST_MAX, c.b_4x4 ) << c.inter;
    }
}

/* Lossless macroblocks predict V and H from the source and never use the
 * three-mode calls; the others do. */
int x3_calls = 0;
void count_x3( const pixel *, pixel *, int res[3] ) { x3_calls++; res[0] = res[1] = res[2] = 0; }

TEST( IntraCosts, LosslessAvoidsThreeModeCalls )
{
    for( int qp : { 0, 26 } )
    {
        intra_ctx_t ctx( 7, 1, qp );
        ASSERT_NE( ctx.h, nullptr );
        ASSERT_EQ( ctx.h->mb.b_lossless, qp == 0 );
        ctx.load( 5 );
        ctx.fill_pixels( 17, 40 );
        ctx.init_analysis( 0 );
        ctx.h->pixf.intra_mb_cmp_x3_16x16 = count_x3;
        ctx.h->pixf.intra_mb_cmp_x3_8x8c = count_x3;
        ctx.h->pixf.intra_mb_cmp_x3_4x4 = count_x3;
        ctx.h->pixf.intra_mb_cmp_x3_8x8 = []( const pixel *, pixel *, int res[3] ) { x3_calls++; res[0] = res[1] = res[2] = 0; };
        x3_calls = 0;
        qenc_mb_t *mb = &ctx.h->mb;
        /* lossless V of 16x16 predicts each row from the source row above it
         * in the picture */
        int exp_v = -1;
        if( qp == 0 )
        {
            const pixel *above = mb->p_fenc_plane[0] - ctx.h->fdec->i_stride[0];
            exp_v = 1*ctx.a.i_lambda;
            for( int y = 0; y < 16; y++ )
                for( int x = 0; x < 16; x++ )
                    exp_v += abs( mb->p_fenc[0][y*QENC_FENC_STRIDE + x] - above[y*ctx.h->fdec->i_stride[0] + x] );
        }
        qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
        qenc_analyse_intra_chroma( ctx.h, &ctx.a );
        if( qp == 0 )
        {
            EXPECT_EQ( x3_calls, 0 );
            EXPECT_EQ( ctx.a.i_cost_i16x16_mode[QENC_PRED_16x16_V], exp_v );
        }
        else
            EXPECT_GT( x3_calls, 0 );
    }
}

/* ---- Early stops ---- */

/* With fast intra a 16x16 cost above the bound (factor x inter cost / 2)
 * ends the analysis: no plane, no 8x8, no 4x4. */
TEST( IntraEarlyStops, FastIntraBoundStopsAfterSixteen )
{
    struct { int satd_inter; bool b_more; } cases[] = { { 10, false }, { 1000000, true } };
    for( auto &c : cases )
    {
        intra_ctx_t ctx( 7 );
        ASSERT_NE( ctx.h, nullptr );
        ctx.load( 5 );
        ctx.fill_pixels( 9, 40 );
        ctx.init_analysis( 0, 1 );
        qenc_analyse_intra_modes( ctx.h, &ctx.a, c.satd_inter );
        ASSERT_LT( ctx.a.i_cost_i16x16, COST_MAX );
        EXPECT_EQ( ctx.a.i_cost_i16x16_mode[QENC_PRED_16x16_P] < COST_MAX, c.b_more ) << c.satd_inter;
        EXPECT_EQ( ctx.a.i_cost_i8x8 < COST_MAX, c.b_more ) << c.satd_inter;
        EXPECT_EQ( ctx.a.i_cost_i4x4 < COST_MAX, c.b_more ) << c.satd_inter;
    }
}

/* 8x8 quadrants at levels their neighbours cannot predict as one 16x16
 * block, and the last quadrant unlike its neighbours: 8x8 is the cheaper
 * size and its last block the dearest. */
struct quadrant_run_t
{
    int i16, i8, i4;
    bool b_ran4x4;     /* the 4x4 analysis looked at its first block */
    int mode_cost[12][4];
    int lambda;
};

quadrant_run_t run_quadrants( int satd_inter, uint32_t flags )
{
    quadrant_run_t r = {};
    intra_ctx_t ctx( 7 );
    EXPECT_NE( ctx.h, nullptr );
    if( !ctx.h )
        return r;
    ctx.load( 5 );
    ctx.fill_pixels( 13, 4 );
    qenc_mb_t *mb = &ctx.h->mb;
    static const int level[4] = { 40, 200, 200, 40 };
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
            mb->p_fenc[0][y*QENC_FENC_STRIDE + x] = (pixel)( level[( x >> 3 ) + 2*( y >> 3 )] + ( ( x ^ y ) & 3 ) );
    for( int x = -1; x < 24; x++ )
        mb->p_fdec[0][x - QENC_FDEC_STRIDE] = (pixel)( x < 8 ? 40 : 200 );
    for( int y = 0; y < 16; y++ )
        mb->p_fdec[0][y*QENC_FDEC_STRIDE - 1] = (pixel)( y < 8 ? 40 : 200 );
    ctx.init_analysis( 0 );
    ctx.h->param.analyse.intra = flags;
    ctx.a.i_mode_i4x4[0] = -1;
    qenc_analyse_intra_modes( ctx.h, &ctx.a, satd_inter );
    r.b_ran4x4 = ctx.a.i_mode_i4x4[0] >= 0;
    r.i16 = ctx.a.i_cost_i16x16;
    r.i8 = ctx.a.i_cost_i8x8;
    r.i4 = ctx.a.i_cost_i4x4;
    memcpy( r.mode_cost, ctx.a.i_cost_i8x8_mode, sizeof(r.mode_cost) );
    r.lambda = ctx.a.i_lambda;
    return r;
}

/* An 8x8 analysis whose total passes the bound only with the fourth block
 * has still analysed all four: its total stands.  A stop after the first
 * block leaves COST_MAX. */
TEST( IntraEarlyStops, EightByEightStopAtLastBlockCountsAsDone )
{
    quadrant_run_t full = run_quadrants( COST_MAX, QENC_ANALYSE_I8x8 );
    int total = full.i8;
    ASSERT_LT( total, COST_MAX );
    ASSERT_GT( full.i16, total ) << "the fixture must make 8x8 the cheaper size";
    EXPECT_EQ( run_quadrants( total - 1, QENC_ANALYSE_I8x8 ).i8, total );
    EXPECT_EQ( run_quadrants( total, QENC_ANALYSE_I8x8 ).i8, total );
    EXPECT_EQ( run_quadrants( 1, QENC_ANALYSE_I8x8 ).i8, COST_MAX );
}

/* A stop after block 1 extrapolates the partial total (doubled) before the
 * 4x4 gate: with the gate between the partial and the doubled total, 4x4 is
 * not analysed. */
TEST( IntraEarlyStops, PartialEightByEightTotalGatesFourByFour )
{
    const uint32_t both = QENC_ANALYSE_I8x8 | QENC_ANALYSE_I4x4;
    quadrant_run_t full = run_quadrants( COST_MAX, both );
    ASSERT_LT( full.i8, COST_MAX );
    /* the running totals after each block, from the recorded mode costs
     * (each recorded as score + 4 lambda; a block adds score + 3 lambda) */
    int partial[4], t = 4*full.lambda;
    for( int b = 0; b < 4; b++ )
    {
        int best = COST_MAX;
        for( int m = 0; m < 12; m++ )
            best = QENC_MIN( best, full.mode_cost[m][b] );
        t += best - full.lambda;
        partial[b] = t;
    }
    ASSERT_EQ( partial[3], full.i8 ) << "the running totals must add up to the analysis total";
    ASSERT_LT( partial[0], partial[1] - 1 );
    /* subme 7: the gate is 6/4 of the inter cost */
    int satd_inter = partial[1] - 1;
    ASSERT_GT( full.i16, 6 * satd_inter / 4 );
    quadrant_run_t stopped = run_quadrants( satd_inter, both );
    EXPECT_EQ( stopped.i8, COST_MAX );
    EXPECT_FALSE( stopped.b_ran4x4 ) << "gate " << 6 * satd_inter / 4 << " against 2 x " << partial[1];
    EXPECT_TRUE( full.b_ran4x4 );
}

/* ---- What the encode reuses ---- */

struct reuse_case_t
{
    const char *name;
    int type;          /* I_4x4 or I_8x8 */
    int skip_intra;    /* 1: pixels, counts, pattern; 2: also the levels */
    int qp;
    int b_diagonal;    /* stripes down to the left instead of the clip: the
                        * diagonal modes win and read the top-right pixels */
};

void PrintTo( const reuse_case_t &c, std::ostream *os ) { *os << c.name; }

class IntraReuse : public ::testing::TestWithParam<reuse_case_t> {};

/* The encode with the analysis's saved reconstruction gives exactly what a
 * fresh encode of the same modes gives: pixels, counts, pattern, levels. */
TEST_P( IntraReuse, SavedReconstructionMatchesFreshEncode )
{
    const reuse_case_t &c = GetParam();
    const y4m_clip_t &clip = cached_clip( "foreman_cif_60f.y4m", 1 );
    ASSERT_FALSE( clip.frames.empty() );
    int checked = 0;
    for( int mb_xy : { 0, 1, 5, 6, 10 } )
    {
        struct result_t
        {
            pixel luma[16*16];
            uint8_t nnz[16];
            int cbp;
            dctcoef levels[16*16];
        } res[2];
        int modes[16];
        for( int pass = 0; pass < 2; pass++ )
        {
            intra_ctx_t ctx( 7, 1, c.qp );
            ASSERT_NE( ctx.h, nullptr );
            ctx.load( mb_xy );
            qenc_mb_t *mb = &ctx.h->mb;
            /* a patch of the clip as source and neighbours */
            int ox = 16 * ( mb_xy % 4 ) + 100, oy = 16 * ( mb_xy / 4 ) + 80;
            const uint8_t *y_plane = clip.frames[0].data();
            auto source = [&]( int x, int y )
            {
                if( c.b_diagonal )
                    return ( ( ox + x + oy + y ) * 37 ) & 255;
                return (int)y_plane[( oy + y )*clip.width + ox + x];
            };
            for( int y = 0; y < 16; y++ )
                for( int x = 0; x < 16; x++ )
                    mb->p_fenc[0][y*QENC_FENC_STRIDE + x] = (pixel)source( x, y );
            for( int y = -1; y < 16; y++ )
                for( int x = -1; x < 24; x++ )
                    if( y < 0 || x < 0 )
                        mb->p_fdec[0][y*QENC_FDEC_STRIDE + x] = (pixel)clip_pixel( source( x, y ) + 3 );
            ctx.init_analysis( 0 );
            ctx.h->mb.i_qp = ctx.a.i_qp = c.qp;
            ctx.h->param.analyse.intra = c.type == I_8x8 ? QENC_ANALYSE_I8x8 : QENC_ANALYSE_I4x4;
            mb->i_skip_intra = pass ? 0 : c.skip_intra;
            qenc_analyse_intra_modes( ctx.h, &ctx.a, COST_MAX );
            qenc_analyse_intra_chroma( ctx.h, &ctx.a );
            int cost = c.type == I_8x8 ? ctx.a.i_cost_i8x8 : ctx.a.i_cost_i4x4;
            ASSERT_LT( cost, COST_MAX );
            /* the modes into the cache as the decision leaves them; the
             * fresh pass takes the first pass's modes */
            for( int i = 0; i < 16; i++ )
            {
                int m = c.type == I_8x8 ? ctx.a.i_mode_i8x8[i >> 2] : ctx.a.i_mode_i4x4[i];
                if( pass )
                    m = modes[i];
                modes[i] = m;
                mb->cache.intra4x4_pred_mode[qenc_block_cache_index[i]] = (int8_t)m;
            }
            mb->i_type = c.type;
            mb->b_transform_8x8 = c.type == I_8x8;
            if( pass )
            {
                /* a fresh start: nothing of the analysis left in the block */
                for( int y = 0; y < 16; y++ )
                    memset( mb->p_fdec[0] + y*QENC_FDEC_STRIDE, 0, 16 );
                memset( &ctx.h->dct, 0, sizeof(ctx.h->dct) );
            }
            qenc_macroblock_encode( ctx.h );
            result_t &r = res[pass];
            for( int y = 0; y < 16; y++ )
                memcpy( r.luma + 16*y, mb->p_fdec[0] + y*QENC_FDEC_STRIDE, 16 );
            for( int i = 0; i < 16; i++ )
                r.nnz[i] = mb->cache.non_zero_count[qenc_block_cache_index[i]];
            r.cbp = mb->i_cbp_luma;
            if( c.type == I_8x8 )
                memcpy( r.levels, ctx.h->dct.luma8x8, sizeof(r.levels) );
            else
                memcpy( r.levels, ctx.h->dct.luma4x4, sizeof(r.levels) );
        }
        EXPECT_EQ( 0, memcmp( res[0].luma, res[1].luma, sizeof(res[0].luma) ) ) << "macroblock " << mb_xy;
        EXPECT_EQ( 0, memcmp( res[0].nnz, res[1].nnz, sizeof(res[0].nnz) ) ) << "macroblock " << mb_xy;
        EXPECT_EQ( res[0].cbp, res[1].cbp ) << "macroblock " << mb_xy;
        EXPECT_EQ( 0, memcmp( res[0].levels, res[1].levels, sizeof(res[0].levels) ) ) << "macroblock " << mb_xy;
        checked++;
    }
    EXPECT_EQ( checked, 5 );
}

const reuse_case_t reuse_cases[] =
{
    { "i4x4_pixels",   I_4x4, 1, 26, 0 },
    { "i4x4_levels",   I_4x4, 2, 20, 0 },
    { "i4x4_diagonal", I_4x4, 2, 20, 1 },
    { "i8x8_pixels",   I_8x8, 1, 26, 0 },
    { "i8x8_levels",   I_8x8, 2, 20, 0 },
    { "i8x8_diagonal", I_8x8, 2, 20, 1 },
};

INSTANTIATE_TEST_SUITE_P( Types, IntraReuse, ::testing::ValuesIn( reuse_cases ),
                          []( const ::testing::TestParamInfo<reuse_case_t> &i ) { return std::string( i.param.name ); } );

/* ---- The decision between intra sizes ---- */

/* Comparisons that make the 16x16 and the 4x4 totals come out as chosen:
 * the top-left macroblock scores 16x16 DC-128 only; every 4x4 block scores
 * 0 in every mode. */
int spy_cost16 = 0;
int spy_cmp16( const pixel *, int, const pixel *, int ) { return spy_cost16; }
int spy_cmp4( const pixel *, int, const pixel *, int ) { return 0; }
void spy_x3_4x4( const pixel *, pixel *, int res[3] ) { res[0] = res[1] = res[2] = 0; }

/* An I slice whose 16x16 and 4x4 costs are equal decides I_16x16 (tried
 * first); one more for 16x16 decides I_4x4. */
TEST( IntraDecision, EqualSixteenAndFourByFourCostsPickSixteen )
{
    for( int extra : { 0, 1 } )
    {
        intra_ctx_t ctx( 5, 0 );
        ASSERT_NE( ctx.h, nullptr );
        ctx.load( 0 );
        ctx.fill_pixels( 29, 20 );
        qenc_t *h = ctx.h;
        qenc_ratecontrol_start( h, 26 + 1, 0 );     /* the picture at QP 26 */
        int lambda = qenc_lambda_table[26];
        /* 4x4: every block's DC (or DC variant) scores 0, less the 3 lambda
         * of its most probable mode, plus its 3 lambda: the total is the 40
         * lambda of the type.  16x16: DC-128 plus its 3 lambda of mode bits. */
        spy_cost16 = 37 * lambda + extra;
        h->pixf.mb_cmp[QENC_PIXEL_16x16] = spy_cmp16;
        h->pixf.mb_cmp[QENC_PIXEL_4x4] = spy_cmp4;
        h->pixf.intra_mb_cmp_x3_4x4 = spy_x3_4x4;
        qenc_macroblock_mode_decision( h );
        EXPECT_EQ( h->mb.i_type, extra ? I_4x4 : I_16x16 ) << "16x16 " << spy_cost16 + 3*lambda << ", 4x4 " << 40*lambda;
    }
}

} // namespace
