/* Temporal-direct scale factors and implicit bi-prediction weights
 * (H.264 8.4.1.2.3, 8.4.2.3.1), including the list-1 weights 128 and -64
 * that H.264 allows, and their use by the averaging routines; direct
 * prediction and the candidates of a motion search. */
#include <gtest/gtest.h>

#include "common/common.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct bipred_ctx_t
{
    qenc_t *h;
    qenc_frame_t frames[3] = {};
    bipred_ctx_t( int cur, int poc0, int poc1, int weightb )
    {
        h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
        frames[0].i_poc = cur;
        frames[1].i_poc = poc0;
        frames[2].i_poc = poc1;
        h->fdec = &frames[0];
        h->fref[0][0] = &frames[1];
        h->fref[1][0] = &frames[2];
        h->i_ref[0] = h->i_ref[1] = 1;
        h->param.analyse.b_weightb = weightb;
        qenc_macroblock_bipred_init( h );
    }
    ~bipred_ctx_t() { free( h ); }
    int scale() const { return h->mb.dist_scale_factor_buf[0][0][0]; }
    int weight() const { return h->mb.bipred_weight_buf[0][0][0]; }
};

/* The standard's formulas, written out. */
int ref_scale( int cur, int poc0, int poc1 )
{
    int td = std::clamp( poc1 - poc0, -128, 127 );
    if( !td )
        return 256;
    int tb = std::clamp( cur - poc0, -128, 127 );
    int tx = ( 16384 + std::abs( td / 2 ) ) / td;
    return std::clamp( ( tb * tx + 32 ) >> 6, -1024, 1023 );
}

TEST( BipredTables, ScaleFactorsAndImplicitWeights )
{
    struct { int cur, poc0, poc1, weightb, scale, w0; } cases[] =
    {
        { 2, 0, 4, 1, 128, 32 },     /* halfway: equal weights */
        { 2, 0, 8, 1, 64, 48 },
        { 6, 0, 8, 1, 192, 16 },
        { 4, 4, 4, 1, 256, 32 },     /* td 0: scale 256, default weights */
        { 4, 0, 2, 1, 512, -64 },    /* list-1 weight 128: list 0 gets -64 */
        { 0, 2, 4, 1, -256, 128 },   /* list-1 weight -64: list 0 gets 128 */
        { 8, 0, 2, 1, 1023, 32 },    /* list-1 weight beyond 128: default */
        { 2, 0, 8, 0, 64, 32 },      /* without weightb, always 32 */
    };
    for( auto &c : cases )
    {
        bipred_ctx_t b( c.cur, c.poc0, c.poc1, c.weightb );
        EXPECT_EQ( b.scale(), c.scale ) << c.cur << " " << c.poc0 << " " << c.poc1;
        EXPECT_EQ( b.scale(), ref_scale( c.cur, c.poc0, c.poc1 ) );
        EXPECT_EQ( b.weight(), c.w0 ) << c.cur << " " << c.poc0 << " " << c.poc1;
    }
}

/* Every averaging routine of this processor gives H.264's implicit
 * weighting, (a w0 + b w1 + 32) >> 6 clipped, with w0 + w1 = 64, also for
 * the extreme weights. */
TEST( BipredTables, AveragingWithExtremeImplicitWeights )
{
    qenc_mc_functions_t mc;
    qenc_mc_init( qenc_cpu_detect(), &mc );
    rng_t rng( test_seed() + 3 );
    ALIGNED_16( pixel a[16*16] );
    ALIGNED_16( pixel b[16*16] );
    ALIGNED_16( pixel dst[16*16] );
    static const int sizes[10][2] = { {16,16}, {16,8}, {8,16}, {8,8}, {8,4}, {4,8}, {4,4}, {4,2}, {2,4}, {2,2} };
    for( int w : { -64, 128, -63, 127, 48, 16 } )
        for( int s = 0; s < 10; s++ )
        {
            for( int i = 0; i < 256; i++ )
            {
                a[i] = (pixel)( rng.next() & 255 );
                b[i] = (pixel)( rng.next() & 255 );
            }
            mc.avg[s]( dst, 16, a, 16, b, 16, w );
            for( int y = 0; y < sizes[s][1]; y++ )
                for( int x = 0; x < sizes[s][0]; x++ )
                {
                    int i = x + 16*y;
                    int want = std::clamp( ( a[i] * w + b[i] * ( 64 - w ) + 32 ) >> 6, 0, 255 );
                    ASSERT_EQ( dst[i], want ) << "weight " << w << " size " << s << " at " << x << "," << y;
                }
        }
}

} // namespace

namespace {

/* Direct prediction and search candidates on hand-made neighbourhoods. */
struct direct_ctx_t
{
    qenc_t *h;
    qenc_frame_t col = {};
    int8_t col_type[4] = {};
    uint8_t col_part[4] = {};
    int8_t col_ref[2][16] = {};
    int16_t col_mv[2][64][2] = {};
    direct_ctx_t()
    {
        h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
        qenc_mb_t *mb = &h->mb;
        mb->i_mb_width = mb->i_mb_height = 2;
        mb->i_mb_stride = 2;
        mb->i_b8_stride = 4;
        mb->i_b4_stride = 8;
        col.mb_type = col_type;
        col.mb_partition = col_part;
        col.ref[0] = col_ref[0];
        col.ref[1] = col_ref[1];
        col.mv[0] = col_mv[0];
        col.mv[1] = col_mv[1];
        h->fref[1][0] = &col;
        h->fref[0][0] = &col;
        h->i_ref[0] = h->i_ref[1] = 1;
        h->param.analyse.i_direct = 1;
        h->param.i_threads = 1;
        h->sh.b_direct_spatial_mv_pred = 1;
        h->sh.i_type = SLICE_TYPE_B;
        memset( mb->cache.ref, -2, sizeof(mb->cache.ref) );
        for( int k = 0; k < 4; k++ )
            col_part[k] = PART_16x16, col_type[k] = P_L0;
        mb->col_ref_to_list0 = mb->col_ref_to_list0_buf + 2;
        mb->dist_scale_factor = mb->dist_scale_factor_buf[0];
    }
    ~direct_ctx_t() { free( h ); }
};

TEST( DirectPrediction, SpatialWithoutNeighboursUsesReferenceZero )
{
    direct_ctx_t d;
    qenc_mb_t *mb = &d.h->mb;
    int changed = -1;
    EXPECT_EQ( qenc_predict_mv_direct( d.h, &changed ), 1 );
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 16; i++ )
        {
            int p = qenc_block_cache_index[i];
            EXPECT_EQ( mb->cache.ref[l][p], 0 );
            EXPECT_EQ( mb->cache.mv[l][p][0], 0 );
            EXPECT_EQ( mb->cache.mv[l][p][1], 0 );
        }
    EXPECT_EQ( mb->cache.direct_ref[0][0], 0 );
}

TEST( DirectPrediction, SpatialColZeroRule )
{
    /* Left neighbour on reference 0 with a vector; the co-located block on
     * reference 0 with a vector of at most one quarter pixel zeroes the list. */
    for( int cmv : { 1, 2 } )
    {
        direct_ctx_t d;
        qenc_mb_t *mb = &d.h->mb;
        for( int k = 0; k < 4; k++ )
        {
            mb->cache.ref[0][11 + 8*k] = 0;
            mb->cache.mv[0][11 + 8*k][0] = 12;
            mb->cache.mv[0][11 + 8*k][1] = -4;
            mb->cache.ref[1][11 + 8*k] = -1;
        }
        d.col_ref[0][0] = d.col_ref[0][1] = d.col_ref[0][4] = d.col_ref[0][5] = 0;
        for( int i = 0; i < 64; i++ )
        {
            d.col_mv[0][i][0] = (int16_t)cmv;
            d.col_mv[0][i][1] = -1;
        }
        ASSERT_EQ( qenc_predict_mv_direct( d.h, nullptr ), 1 );
        int p = qenc_block_cache_index[0];
        EXPECT_EQ( mb->cache.ref[0][p], 0 );
        EXPECT_EQ( mb->cache.ref[1][p], -1 );
        EXPECT_EQ( mb->cache.mv[0][p][0], cmv == 1 ? 0 : 12 ) << "co-located vector " << cmv;
    }
}

TEST( DirectPrediction, TemporalUnavailableWhenTheReferenceIsMissing )
{
    direct_ctx_t d;
    qenc_mb_t *mb = &d.h->mb;
    d.h->sh.b_direct_spatial_mv_pred = 0;
    for( int i = 0; i < 32; i++ )
        mb->col_ref_to_list0[i] = -2;
    mb->col_ref_to_list0[-1] = -1;
    mb->col_ref_to_list0[-2] = -2;
    mb->cache.direct_ref[0][0] = 5;
    int changed = 7;
    EXPECT_EQ( qenc_predict_mv_direct( d.h, &changed ), 0 );
    EXPECT_EQ( changed, 7 ) << "the flag is not written";
    EXPECT_EQ( mb->cache.direct_ref[0][0], 5 ) << "nothing is saved";

    /* With the picture in list 0: the scaled vectors of 8.4.1.2.3. */
    mb->col_ref_to_list0[0] = 0;
    mb->dist_scale_factor[0][0] = 128;
    for( int i = 0; i < 64; i++ )
    {
        d.col_mv[0][i][0] = 10;
        d.col_mv[0][i][1] = -7;
    }
    EXPECT_EQ( qenc_predict_mv_direct( d.h, &changed ), 1 );
    int p = qenc_block_cache_index[0];
    EXPECT_EQ( mb->cache.mv[0][p][0], ( 128 * 10 + 128 ) >> 8 );
    EXPECT_EQ( mb->cache.mv[0][p][1], ( 128 * -7 + 128 ) >> 8 );
    EXPECT_EQ( mb->cache.mv[1][p][0], ( ( 128 * 10 + 128 ) >> 8 ) - 10 );
    EXPECT_EQ( mb->cache.mv[1][p][1], ( ( 128 * -7 + 128 ) >> 8 ) + 7 );
    EXPECT_EQ( changed, 1 );
}

TEST( SearchCandidates, FourNeighboursWithoutLowresOrTemporalData )
{
    direct_ctx_t d;
    qenc_mb_t *mb = &d.h->mb;
    d.h->sh.i_type = SLICE_TYPE_P;
    int32_t store[5] = { 0, 1 | 2 << 16, 3 | 4 << 16, 5 | 6 << 16, 7 | 8 << 16 };
    mb->ref_mv16x16[0][0] = (int16_t (*)[2])( store + 1 );
    mb->i_mb_xy = 3;
    mb->i_mb_left_xy[0] = 2;
    mb->i_mb_top_xy = 1;
    mb->i_mb_topleft_xy = 0;
    mb->i_mb_topright_xy = -1;
    d.col.i_ref[0] = 0;     /* the first reference has no references itself */
    int16_t mvc[9][2];
    int n = 0;
    qenc_predict_mv_candidates( d.h, 0, 0, mvc, &n );
    ASSERT_EQ( n, 4 );
    EXPECT_EQ( mvc[0][0], 5 );
    EXPECT_EQ( mvc[0][1], 6 );
    EXPECT_EQ( mvc[1][0], 3 );
    EXPECT_EQ( mvc[2][0], 1 );
    EXPECT_EQ( mvc[3][0], 0 ) << "an absent neighbour reads the zero entry";
}

} // namespace
