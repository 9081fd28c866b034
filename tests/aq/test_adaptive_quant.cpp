/* Adaptive quantisation: the fixed-point helpers, the per-macroblock offsets
 * of a frame against an independent computation of the energies, the plane
 * totals the weight analysis reads.  The whole streams whose macroblock QPs
 * vary with AQ on are the "AdaptiveQuant" rows of tests/streams. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/common.h"
#include "encoder/adaptive_quant.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

TEST( AqFixedPoint, Exp2Fix8 )
{
    struct { float x; int expected; } cases[] =
    {
        { 0.f, 256 }, { -6.f, 512 }, { 6.f, 128 }, { -12.f, 1024 }, { 12.f, 64 },
        { -48.f, 0xFFFF }, { -60.f, 0xFFFF }, { 48.f, 1 }, { 49.f, 0 }, { 100.f, 0 },
        /* Far outside the range of an int once scaled. */
        { -1e30f, 0xFFFF }, { 1e30f, 0 }, { NAN, 0 }, { INFINITY, 0 }, { -INFINITY, 0xFFFF },
    };
    for( auto &c : cases )
        EXPECT_EQ( qenc_exp2fix8( c.x ), c.expected ) << c.x;
    /* In between, 2^(-x/6) in 8.8 to within the table's 1/64-step grain. */
    for( float x = -40.f; x <= 40.f; x += 0.37f )
    {
        double exact = 256.0 * pow( 2.0, -x / 6.0 );
        EXPECT_NEAR( qenc_exp2fix8( x ), exact, exact * 0.012 + 1 ) << x;
    }
}

TEST( AqFixedPoint, Log2 )
{
    EXPECT_FLOAT_EQ( qenc_log2( 1 ), 0.f );
    EXPECT_FLOAT_EQ( qenc_log2( 2 ), 1.f );
    EXPECT_FLOAT_EQ( qenc_log2( 1u << 31 ), 31.f );
    EXPECT_NEAR( qenc_log2( 3 ), log2( 3.0 ), 1e-6 );   /* 1.5 is on the grid */
    for( uint32_t v : { 5u, 77u, 1000u, 22222u, 123456789u, 0xFFFFFFFFu } )
        EXPECT_NEAR( qenc_log2( v ), log2( (double)v ), 0.0113 ) << v;  /* 7 bits of mantissa */
}

/* An encoder open on a small picture, with one input frame to fill. */
struct aq_fixture_t
{
    qenc_t *h = nullptr;
    qenc_frame_t *frame = nullptr;
    int width, height;

    aq_fixture_t( int w, int hgt, const std::function<void( qenc_param_t * )> &set )
        : width( w ), height( hgt )
    {
        qenc_param_t param;
        test_param_default( &param, w, hgt );
        param.rc.i_rc_method = QENC_RC_CRF;
        param.rc.f_crf = 23;
        param.rc.i_aq_mode = 1;
        param.rc.f_aq_strength = 1.0f;
        param.analyse.i_weightp = 0;
        param.rc.b_mbtree = 0;
        param.i_log_level = QENC_LOG_NONE;
        set( &param );
        h = qenc_encoder_open( &param );
        if( h )
            frame = qenc_frame_new( h, 0 );
    }
    ~aq_fixture_t()
    {
        if( frame )
            qenc_frame_delete( frame );
        if( h )
            qenc_encoder_close( h );
    }
    uint8_t &y( int x, int r ) { return frame->plane[0][r * frame->i_stride[0] + x]; }
    uint8_t &u( int x, int r ) { return frame->plane[1][r * frame->i_stride[1] + 2 * x]; }
    uint8_t &v( int x, int r ) { return frame->plane[1][r * frame->i_stride[1] + 2 * x + 1]; }
    void fill( const std::function<int( int, int, int )> &f )
    {
        for( int r = 0; r < height; r++ )
            for( int x = 0; x < width; x++ )
                y( x, r ) = (uint8_t)f( 0, x, r );
        for( int r = 0; r < height / 2; r++ )
            for( int x = 0; x < width / 2; x++ )
            {
                u( x, r ) = (uint8_t)f( 1, x, r );
                v( x, r ) = (uint8_t)f( 2, x, r );
            }
    }
    int mb_xy( int mb_x, int mb_y ) const { return mb_x + mb_y * h->mb.i_mb_stride; }
    /* The AC energy of a macroblock, computed here from its pixels: row r of
     * the block is picture row row0 + r * step. */
    uint32_t energy( int mb_x, int mb_y, bool field )
    {
        auto block = [&]( int p, int size ) -> uint32_t
        {
            int row0 = field ? ( mb_y & ~1 ) * size + ( mb_y & 1 ) : mb_y * size;
            int step = field ? 2 : 1;
            uint64_t sum = 0, ssd = 0;
            for( int r = 0; r < size; r++ )
                for( int x = 0; x < size; x++ )
                {
                    int pr = row0 + r * step, px = mb_x * size + x;
                    int val = p == 0 ? y( px, pr ) : p == 1 ? u( px, pr ) : v( px, pr );
                    sum += val;
                    ssd += val * val;
                }
            return (uint32_t)( ssd - ( sum * sum ) / ( size * size ) );
        };
        return block( 0, 16 ) + block( 1, 8 ) + block( 2, 8 );
    }
};

float mode1_offset( float strength, uint32_t energy )
{
    return strength * 1.0397f * (float)( log2( (double)QENC_MAX( energy, 1u ) ) - 14.427 );
}

/* Log2 from the table loses at most 0.0112 per offset unit of strength. */
const float log2_grain = 0.0113f * 1.0397f;

TEST( AdaptiveQuant, FlatFrameMode1 )
{
    for( float strength : { 1.0f, 0.5f, 1.7f } )
    {
        aq_fixture_t f( 64, 48, [&]( qenc_param_t *p ) { p->rc.f_aq_strength = strength; } );
        ASSERT_TRUE( f.h && f.frame );
        f.fill( []( int p, int, int ) { return p ? 128 : 77; } );
        qenc_adaptive_quant_frame( f.h, f.frame, nullptr );
        float expected = -14.427f * strength * 1.0397f;
        int n = 0;
        for( int mb_y = 0; mb_y < 3; mb_y++ )
            for( int mb_x = 0; mb_x < 4; mb_x++, n++ )
            {
                int i = f.mb_xy( mb_x, mb_y );
                EXPECT_NEAR( f.frame->f_qp_offset[i], expected, 1e-4 ) << strength;
                EXPECT_EQ( f.frame->f_qp_offset_aq[i], f.frame->f_qp_offset[i] );
                ASSERT_TRUE( f.frame->i_inv_qscale_factor );
                double factor = 256.0 * pow( 2.0, -expected / 6.0 );
                EXPECT_NEAR( f.frame->i_inv_qscale_factor[i], factor, factor * 0.012 + 1 ) << strength;
            }
        EXPECT_EQ( n, 12 );
    }
}

/* A textured frame: each macroblock's offset follows its own energy (mode 1)
 * or the frame's distribution of them (mode 2); the caller's offsets add. */
TEST( AdaptiveQuant, TexturedFrameFollowsTheEnergy )
{
    for( int mode : { 1, 2 } )
        for( bool with_offsets : { false, true } )
        {
            const float strength = 1.3f;
            aq_fixture_t f( 80, 64, [&]( qenc_param_t *p ) { p->rc.i_aq_mode = mode; p->rc.f_aq_strength = strength; } );
            ASSERT_TRUE( f.h && f.frame );
            rng_t rng( 7 );
            /* Amplitude grows from macroblock to macroblock: energies span
             * several octaves, one block flat. */
            f.fill( [&]( int p, int x, int r )
            {
                int mb = ( x >> ( 4 - !!p ) ) + 5 * ( r >> ( 4 - !!p ) );
                int amp = mb * mb * 3 / ( p ? 2 : 1 );
                return 128 + (int)( rng.next() % ( 2 * amp + 1 ) ) - amp;
            } );
            std::vector<float> caller( f.h->mb.i_mb_stride * 4 );
            for( size_t i = 0; i < caller.size(); i++ )
                caller[i] = (float)( (int)i % 5 ) - 2.f;
            qenc_adaptive_quant_frame( f.h, f.frame, with_offsets ? caller.data() : nullptr );

            std::vector<uint32_t> e;
            for( int mb_y = 0; mb_y < 4; mb_y++ )
                for( int mb_x = 0; mb_x < 5; mb_x++ )
                    e.push_back( f.energy( mb_x, mb_y, false ) );
            double avg = 0, avg2 = 0;
            for( uint32_t v : e )
            {
                double a = pow( v + 1.0, 0.125 );
                avg += a / e.size();
                avg2 += a * a / e.size();
            }
            int checked = 0;
            for( int mb_y = 0; mb_y < 4; mb_y++ )
                for( int mb_x = 0; mb_x < 5; mb_x++, checked++ )
                {
                    int i = f.mb_xy( mb_x, mb_y );
                    uint32_t energy = e[mb_x + 5 * mb_y];
                    double expected, tolerance;
                    if( mode == 1 )
                    {
                        expected = mode1_offset( strength, energy );
                        tolerance = strength * log2_grain + 1e-4;
                    }
                    else
                    {
                        double mean = avg - 0.5 * ( avg2 - 14 ) / avg;
                        expected = strength * avg * ( pow( energy + 1.0, 0.125 ) - mean );
                        tolerance = 1e-3;
                    }
                    if( with_offsets )
                        expected += caller[i];
                    EXPECT_NEAR( f.frame->f_qp_offset[i], expected, tolerance ) << "mode " << mode << " mb " << mb_x << "," << mb_y;
                    EXPECT_EQ( f.frame->f_qp_offset_aq[i], f.frame->f_qp_offset[i] );
                }
            EXPECT_EQ( checked, 20 );
            /* The flat block and the busiest are far apart. */
            EXPECT_LT( f.frame->f_qp_offset[0] + 3, f.frame->f_qp_offset[f.mb_xy( 4, 3 )] );
        }
}

/* Strength 0 (AQ kept only for the macroblock-tree): offsets are the
 * caller's, or zero with the neutral factor 256. */
TEST( AdaptiveQuant, StrengthZeroGivesTheCallersOffsets )
{
    aq_fixture_t f( 64, 48, []( qenc_param_t *p ) { p->rc.i_aq_mode = 0; p->rc.b_mbtree = 1; p->rc.i_rc_lookahead = 10; } );
    ASSERT_TRUE( f.h && f.frame );
    ASSERT_EQ( f.h->param.rc.i_aq_mode, 1 );
    ASSERT_EQ( f.h->param.rc.f_aq_strength, 0.f );
    rng_t rng( 3 );
    f.fill( [&]( int, int, int ) { return (int)( rng.next() & 255 ); } );
    qenc_adaptive_quant_frame( f.h, f.frame, nullptr );
    std::vector<float> caller( f.h->mb.i_mb_stride * 3, 0.f );
    for( int i = 0; i < 12; i++ )
    {
        int k = f.mb_xy( i % 4, i / 4 );
        EXPECT_EQ( f.frame->f_qp_offset[k], 0.f );
        EXPECT_EQ( f.frame->f_qp_offset_aq[k], 0.f );
        EXPECT_EQ( f.frame->i_inv_qscale_factor[k], 256 );
        caller[k] = -6.f * ( i % 3 );
    }
    qenc_adaptive_quant_frame( f.h, f.frame, caller.data() );
    for( int i = 0; i < 12; i++ )
    {
        int k = f.mb_xy( i % 4, i / 4 );
        EXPECT_EQ( f.frame->f_qp_offset[k], caller[k] );
        EXPECT_EQ( f.frame->i_inv_qscale_factor[k], 256 << ( i % 3 ) );
    }
}

/* The plane totals: sums and variances (sum of squares less the mean term)
 * with weighted prediction on, left at zero without it and without AQ. */
TEST( AdaptiveQuant, PlaneTotals )
{
    /* The macroblock-tree with psy asks for weights of the lookahead alone
     * (weightp -1), which read the totals too. */
    struct { int aq_mode, weightp, mbtree; bool filled; } cases[] =
    {
        { 0, 0, 0, false }, { 0, 1, 0, true }, { 0, 2, 0, true }, { 1, 0, 0, true }, { 2, 1, 0, true },
        { 0, 0, 1, true },
    };
    for( auto &c : cases )
    {
        aq_fixture_t f( 64, 48, [&]( qenc_param_t *p )
        {
            p->rc.i_aq_mode = c.aq_mode;
            p->analyse.i_weightp = c.weightp;
            p->rc.b_mbtree = c.mbtree;
            p->rc.i_rc_lookahead = 10;
        } );
        ASSERT_TRUE( f.h && f.frame );
        rng_t rng( 11 );
        f.fill( [&]( int p, int x, int r ) { return p == 0 ? ( x * 3 + r ) & 255 : (int)( rng.next() % ( 100 * p ) ); } );
        for( int i = 0; i < 3; i++ )
        {
            f.frame->i_pixel_sum[i] = 12345;
            f.frame->i_pixel_ssd[i] = 999;
        }
        qenc_adaptive_quant_frame( f.h, f.frame, nullptr );
        for( int p = 0; p < 3; p++ )
        {
            int w = p ? 32 : 64, hh = p ? 24 : 48;
            uint64_t sum = 0, sq = 0;
            for( int r = 0; r < hh; r++ )
                for( int x = 0; x < w; x++ )
                {
                    int val = p == 0 ? f.y( x, r ) : p == 1 ? f.u( x, r ) : f.v( x, r );
                    sum += val;
                    sq += val * val;
                }
            uint64_t n = (uint64_t)w * hh;
            if( c.filled )
            {
                EXPECT_EQ( f.frame->i_pixel_sum[p], sum ) << "aq " << c.aq_mode << " weightp " << c.weightp << " plane " << p;
                EXPECT_EQ( f.frame->i_pixel_ssd[p], sq - ( sum * sum + n / 2 ) / n ) << "plane " << p;
            }
            else
            {
                EXPECT_EQ( f.frame->i_pixel_sum[p], 0u );
                EXPECT_EQ( f.frame->i_pixel_ssd[p], 0u );
            }
        }
    }
}

/* Interlaced coding measures the energy on the fields, adaptive MBAFF on
 * whichever layout is flatter.  Bands of 16 rows, alternately dark and
 * light, are flat per frame macroblock and busy per field macroblock; a
 * comb of alternating lines is the other way round. */
TEST( AdaptiveQuant, FieldAndFrameLayouts )
{
    struct { const char *picture; int interlaced, subme; bool flat; } cases[] =
    {
        { "bands", 0, 2, true },  { "bands", 1, 0, false }, { "bands", 1, 2, true },
        { "comb",  0, 2, false }, { "comb",  1, 0, true },  { "comb",  1, 2, true },
    };
    for( auto &c : cases )
    {
        aq_fixture_t f( 64, 64, [&]( qenc_param_t *p ) { p->b_interlaced = c.interlaced; p->analyse.i_subme = c.subme; } );
        ASSERT_TRUE( f.h && f.frame ) << c.picture;
        bool bands = !strcmp( c.picture, "bands" );
        f.fill( [&]( int p, int, int r ) { return bands ? ( ( r >> ( 4 - !!p ) ) & 1 ? 200 : 30 ) : ( r & 1 ? 220 : 20 ); } );
        qenc_adaptive_quant_frame( f.h, f.frame, nullptr );
        float flat = -14.427f * 1.0397f;
        int n = 0;
        for( int mb_y = 0; mb_y < 4; mb_y++ )
            for( int mb_x = 0; mb_x < 4; mb_x++, n++ )
            {
                float got = f.frame->f_qp_offset[f.mb_xy( mb_x, mb_y )];
                uint32_t e = c.flat ? 0 : f.energy( mb_x, mb_y, !!c.interlaced );
                EXPECT_GT( c.flat ? 1u : e, 0u );
                EXPECT_NEAR( got, c.flat ? flat : mode1_offset( 1.f, e ), log2_grain + 1e-4 )
                    << c.picture << " interlaced " << c.interlaced << " subme " << c.subme;
            }
        EXPECT_EQ( n, 16 );
    }
}

} // namespace
