/* Temporal-direct scale factors and implicit bi-prediction weights
 * (H.264 8.4.1.2.3, 8.4.2.3.1), including the list-1 weights 128 and -64
 * that H.264 allows, and their use by the averaging routines. */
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
