/* Weighted-prediction analysis: the scale reduction, the slice-header bits,
 * the weights found for synthetic pairs of frames (identical, brightened,
 * contrast-stretched, chroma beyond the scale range, a gain too small to
 * keep), the motion-compensated lowres and chroma references, lookahead
 * mode; and fades coded with --weightp whose slice headers carry the
 * weights, read back by trace_headers, decoded exactly. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/adaptive_quant.h"
#include "encoder/weights.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

TEST( WeightScale, ReducedToTheFirstOddScale )
{
    /* Hand-worked from the rule: round(guess x 128) over 2^7, halved while
     * the denominator is above 0 and the scale is even or above 127. */
    struct { float guess; int scale, denom; } cases[] =
    {
        { 1.5f, 3, 1 },        /* 192 -> 96/6 -> 48/5 -> 24/4 -> 12/3 -> 6/2 -> 3/1 */
        { 1.0f, 1, 0 },        /* 128 -> ... -> 1/0 */
        { 0.9f, 115, 7 },      /* 115.2 -> 115, odd */
        { 2.0f, 2, 0 },        /* 256 -> ... -> 2/0: the denominator runs out */
        { 0.75f, 3, 2 },       /* 96 -> 48/6 -> 24/5 -> 12/4 -> 6/3 -> 3/2 */
        { 1.01f, 1, 0 },       /* 129: above 127 -> 64/6 -> ... -> 1/0 */
        { 5.0f, 5, 0 },        /* 640 -> 320/6 -> ... -> 5/0 */
        { 1.0117188f, 65, 6 }, /* 129.5 -> 130 -> 65/6 */
    };
    for( auto &c : cases )
    {
        int scale, denom;
        qenc_weight_luma_scale( c.guess, &scale, &denom );
        EXPECT_EQ( scale, c.scale ) << c.guess;
        EXPECT_EQ( denom, c.denom ) << c.guess;
    }
    /* Far above: the denominator runs out first and the scale is limited. */
    int scale, denom;
    qenc_weight_luma_scale( 127.9f, &scale, &denom );
    EXPECT_EQ( denom, 0 );
    EXPECT_EQ( scale, 127 );
}

/* An encoder open on a picture of w x h with weighted prediction, and two
 * input frames: ref (display number 0) and fenc (1). */
struct weights_fixture_t
{
    qenc_t *h = nullptr;
    qenc_frame_t *ref = nullptr, *fenc = nullptr;
    int width, height;

    weights_fixture_t( int w, int hgt, const std::function<void( qenc_param_t * )> &set = nullptr )
        : width( w ), height( hgt )
    {
        qenc_param_t param;
        test_param_default( &param, w, hgt );
        param.analyse.i_weightp = 1;
        param.i_log_level = QENC_LOG_NONE;
        if( set )
            set( &param );
        h = qenc_encoder_open( &param );
        if( !h )
            return;
        ref = qenc_frame_new( h, 0 );
        fenc = qenc_frame_new( h, 0 );
        if( ref && fenc )
        {
            ref->i_frame = 0;
            fenc->i_frame = 1;
        }
    }
    ~weights_fixture_t()
    {
        if( ref )
            qenc_frame_delete( ref );
        if( fenc )
            qenc_frame_delete( fenc );
        if( h )
            qenc_encoder_close( h );
    }
    bool ok() const { return h && ref && fenc && h->mb.p_weight_buf[0]; }
    static uint8_t &px( qenc_frame_t *f, int p, int x, int y )
    {
        return p == 0 ? f->plane[0][y * f->i_stride[0] + x] : f->plane[1][y * f->i_stride[1] + 2 * x + p - 1];
    }
    void fill( qenc_frame_t *f, const std::function<int( int, int, int )> &v )
    {
        for( int p = 0; p < 3; p++ )
            for( int y = 0; y < ( p ? height / 2 : height ); y++ )
                for( int x = 0; x < ( p ? width / 2 : width ); x++ )
                    px( f, p, x, y ) = (uint8_t)qenc_clip3( v( p, x, y ), 0, 255 );
    }
    /* What encode does for an input frame: plane totals, lowres planes. */
    void prepare( qenc_frame_t *f )
    {
        qenc_adaptive_quant_frame( h, f, nullptr );
        qenc_frame_init_lowres( h, f );
    }
    void prepare() { prepare( ref ); prepare( fenc ); }
    const qenc_weight_t &w( int plane ) const { return fenc->weight[0][plane]; }
};

/* A textured picture: every value in 40..200. */
int texture( int p, int x, int y )
{
    uint32_t v = (uint32_t)( x * 7919 + y * 104729 + p * 1299709 );
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return 40 + (int)( v % 161 );
}

TEST( WeightsAnalyse, IdenticalFramesGetNoWeightWithoutCosting )
{
    weights_fixture_t f( 64, 48 );
    ASSERT_TRUE( f.ok() );
    f.fill( f.ref, texture );
    f.fill( f.fenc, texture );
    f.prepare();
    qenc_weights_analyse( f.h, f.fenc, f.ref, 0 );
    for( int p = 0; p < 3; p++ )
    {
        EXPECT_EQ( f.w( p ).weightfn, nullptr ) << p;
        EXPECT_EQ( f.w( p ).i_scale, 1 );
        EXPECT_EQ( f.w( p ).i_offset, 0 );
    }
    /* The lowres intra cost, needed by any cost, was never computed. */
    EXPECT_EQ( f.fenc->b_intra_calculated, 0 );
}

/* fenc = ref x factor + offset on each plane (chroma around 128). */
struct pair_case_t
{
    const char *name;
    float luma_gain;
    int luma_add;
    float chroma_gain;
    bool luma_weighted;
    int luma_scale, luma_denom;     /* expected, when weighted */
    bool chroma_weighted;
};

TEST( WeightsAnalyse, BrightnessAndContrast )
{
    const pair_case_t cases[] =
    {
        /* Same variance, brighter: scale 2^0 over denominator 0, and the
         * offset is the brightness step. */
        { "brighter", 1.0f, 20, 1.0f, true, 1, 0, false },
        { "darker", 1.0f, -17, 1.0f, true, 1, 0, false },
        /* Contrast 1.5 about 100: the variance ratio 1.5 gives 3/1. */
        { "contrast_1.5", 1.5f, 0, 1.0f, true, 3, 1, false },
        /* Chroma beyond 127.5/64 turns both chroma planes off; luma keeps
         * its weight. */
        { "chroma_x2", 1.0f, 12, 2.0f, true, 1, 0, false },
        /* A chroma fade inside the range is weighted. */
        { "chroma_0.8", 1.0f, 12, 0.8f, true, 1, 0, true },
    };
    for( auto &c : cases )
    {
        weights_fixture_t f( 96, 64 );
        ASSERT_TRUE( f.ok() );
        f.fill( f.ref, []( int p, int x, int y ) { return p ? 128 + ( texture( p, x, y ) - 120 ) / 2 : texture( p, x, y ); } );
        f.fill( f.fenc, [&]( int p, int x, int y )
        {
            int r = p ? 128 + ( texture( p, x, y ) - 120 ) / 2 : texture( p, x, y );
            if( p )
                return (int)lrintf( 128 + ( r - 128 ) * c.chroma_gain );
            return (int)lrintf( 100 + ( r - 100 ) * c.luma_gain ) + c.luma_add;
        } );
        f.prepare();
        qenc_weights_analyse( f.h, f.fenc, f.ref, 0 );
        ASSERT_EQ( f.w( 0 ).weightfn != nullptr, c.luma_weighted ) << c.name;
        if( c.luma_weighted )
        {
            EXPECT_EQ( f.w( 0 ).i_scale, c.luma_scale ) << c.name;
            EXPECT_EQ( f.w( 0 ).i_denom, c.luma_denom ) << c.name;
            /* The offset that maps ref's mean onto fenc's, within the
             * three tried. */
            double fm = 0, rm = 0;
            for( int y = 0; y < f.height; y++ )
                for( int x = 0; x < f.width; x++ )
                {
                    fm += weights_fixture_t::px( f.fenc, 0, x, y );
                    rm += weights_fixture_t::px( f.ref, 0, x, y );
                }
            fm /= f.width * f.height;
            rm /= f.width * f.height;
            double expected = fm - (double)c.luma_scale / ( 1 << c.luma_denom ) * rm;
            EXPECT_NEAR( f.w( 0 ).i_offset, expected, 1.5 ) << c.name;
        }
        for( int p = 1; p < 3; p++ )
            EXPECT_EQ( f.w( p ).weightfn != nullptr, c.chroma_weighted ) << c.name << " plane " << p;
        if( c.chroma_weighted )
        {
            EXPECT_EQ( f.w( 1 ).i_denom, f.w( 2 ).i_denom );
            EXPECT_NEAR( (double)f.w( 1 ).i_scale / ( 1 << f.w( 1 ).i_denom ), c.chroma_gain, 0.03 ) << c.name;
        }
    }
}

/* A weight is kept only when it saves more than 0.2 % of the cost.  Every
 * lowres block is capped at the same intra cost; blocks of noise that no
 * weight can predict cost the cap either way, flat blocks cost the cap
 * unweighted and nothing weighted.  With n flat blocks of 1200 the weighted
 * cost is 1 - n/1200 of the unweighted (plus the header's bits). */
TEST( WeightsAnalyse, SmallGainIsDropped )
{
    struct { int flat_blocks; bool kept; } cases[] = { { 0, false }, { 1, false }, { 2, false }, { 4, true }, { 12, true } };
    for( auto &c : cases )
    {
        weights_fixture_t f( 640, 480 );
        ASSERT_TRUE( f.ok() );
        const int cap = 400;
        auto flat = [&]( int x, int y ) { int mb = ( x / 16 ) + 40 * ( y / 16 ); return mb % 97 == 0 && mb / 97 < c.flat_blocks; };
        /* fenc's noise is ref's mirrored inside each macroblock: the same
         * values, so the same variance, at other places. */
        f.fill( f.ref, [&]( int p, int x, int y ) { return p ? 128 : flat( x, y ) ? 90 : texture( 0, x, y ); } );
        f.fill( f.fenc, [&]( int p, int x, int y )
        {
            if( p )
                return 128;
            int mx = ( x & ~15 ) + 15 - ( x & 15 );
            return ( flat( x, y ) ? 90 : texture( 0, mx, y ) ) + 30;
        } );
        f.prepare();
        f.fenc->b_intra_calculated = 1;
        for( int i = 0; i < f.h->mb.i_mb_count; i++ )
            f.fenc->i_intra_cost[i] = cap;
        qenc_weights_analyse( f.h, f.fenc, f.ref, 0 );
        EXPECT_EQ( f.w( 0 ).weightfn != nullptr, c.kept ) << c.flat_blocks << " flat blocks";
        if( c.kept )
        {
            EXPECT_EQ( f.w( 0 ).i_scale, 1 );
            EXPECT_EQ( f.w( 0 ).i_offset, 30 );
        }
    }
}

/* The references the costs compare against follow the lookahead's vectors:
 * a lowres vector of 8 quarter samples moves lowres luma by 2 samples, and
 * chroma (the size of lowres luma) by 2 chroma samples as well. */
TEST( WeightsAnalyse, ReferencesFollowTheLowresVectors )
{
    weights_fixture_t f( 128, 96 );
    ASSERT_TRUE( f.ok() );
    f.fill( f.ref, texture );
    f.fill( f.fenc, texture );
    f.prepare();
    /* Every block of fenc points 2 lowres samples right and 1 down. */
    int16_t (*mvs)[2] = f.fenc->lowres_mvs[0][0];
    for( int i = 0; i < f.h->mb.i_mb_count; i++ )
    {
        mvs[i][0] = 8;
        mvs[i][1] = 4;
    }
    std::vector<pixel> luma( f.fenc->i_stride_lowres * ( f.fenc->i_lines_lowres + 8 ) );
    pixel *mc = qenc_weight_ref_luma_lowres( f.h, f.fenc, f.ref, luma.data() );
    ASSERT_EQ( mc, luma.data() );
    int checked = 0;
    for( int y = 0; y < f.fenc->i_lines_lowres - 1; y++ )
        for( int x = 0; x < f.fenc->i_width_lowres - 2; x++, checked++ )
            ASSERT_EQ( mc[y * f.fenc->i_stride_lowres + x], f.ref->lowres[0][( y + 1 ) * f.ref->i_stride_lowres + x + 2] ) << x << "," << y;
    EXPECT_GT( checked, 1000 );

    int stride = f.fenc->i_stride[1];
    std::vector<pixel> buf( 2 * stride * f.fenc->i_lines[1] );
    pixel *dstu = buf.data(), *dstv = dstu + stride * f.fenc->i_lines[1];
    qenc_weight_ref_chroma_lowres( f.h, f.fenc, f.ref, dstu, dstv );
    checked = 0;
    for( int y = 0; y < f.height / 2 - 1; y++ )
        for( int x = 0; x < f.width / 2 - 2; x++, checked++ )
        {
            ASSERT_EQ( dstu[y * stride + x], weights_fixture_t::px( f.ref, 1, x + 2, y + 1 ) ) << x << "," << y;
            ASSERT_EQ( dstv[y * stride + x], weights_fixture_t::px( f.ref, 2, x + 2, y + 1 ) ) << x << "," << y;
            /* fenc's own chroma half a stride to the right. */
            ASSERT_EQ( dstu[y * stride + stride / 2 + x], weights_fixture_t::px( f.fenc, 1, x, y ) );
            ASSERT_EQ( dstv[y * stride + stride / 2 + x], weights_fixture_t::px( f.fenc, 2, x, y ) );
        }
    EXPECT_GT( checked, 1000 );

    /* Unsearched vectors: the reference's own planes. */
    mvs[0][0] = 0x7FFF;
    EXPECT_EQ( qenc_weight_ref_luma_lowres( f.h, f.fenc, f.ref, luma.data() ), f.ref->lowres[0] );
    qenc_weight_ref_chroma_lowres( f.h, f.fenc, f.ref, dstu, dstv );
    for( int y = 0; y < f.height / 2; y++ )
        for( int x = 0; x < f.width / 2; x++ )
            ASSERT_EQ( dstu[y * stride + x], weights_fixture_t::px( f.ref, 1, x, y ) );
}

TEST( WeightsAnalyse, SliceHeaderBits )
{
    struct { int slices, max_mbs, denom, scale, offset, chroma, bits; } cases[] =
    {
        /* 10 + (2 - chroma) x ue(denom) + 2 x (se(scale) + se(offset)):
         * ue(0) 1 bit, ue(5) 5; se(1) 3, se(0) 1, se(30) 11, se(-3) 5. */
        { 0, 0, 0, 1, 0, 0, 10 + 2 * 1 + 2 * ( 3 + 1 ) },
        { 0, 0, 0, 1, 0, 1, 10 + 1 * 1 + 2 * ( 3 + 1 ) },
        { 0, 0, 5, 1, 30, 0, 10 + 2 * 5 + 2 * ( 3 + 11 ) },
        { 3, 0, 5, 1, -3, 1, 3 * ( 10 + 5 + 2 * ( 3 + 5 ) ) },
        /* 64x48: 12 macroblocks, at most 5 per slice: 3 slices. */
        { 0, 5, 0, 1, 0, 0, 3 * 20 },
    };
    for( auto &c : cases )
    {
        weights_fixture_t f( 64, 48, [&]( qenc_param_t *p ) { p->i_slices = c.slices; p->i_slice_max_mbs = c.max_mbs; } );
        ASSERT_TRUE( f.h );
        qenc_weight_t w = {};
        w.i_denom = c.denom;
        w.i_scale = c.scale;
        w.i_offset = c.offset;
        EXPECT_EQ( qenc_weight_slice_header_cost( f.h, &w, c.chroma ), c.bits ) << c.slices << " " << c.offset;
    }
}

/* Lookahead mode: luma only, one offset (the guess with rounding), and the
 * reference's whole padded lowres plane weighted for the lowres search;
 * with weightp -1 the gain is recorded for the macroblock-tree. */
TEST( WeightsAnalyse, LookaheadMode )
{
    for( int weightp : { 1, -1 } )
    {
        weights_fixture_t f( 96, 64, [&]( qenc_param_t *p )
        {
            p->analyse.i_weightp = weightp == -1 ? 0 : weightp;
            if( weightp == -1 )
            {
                p->rc.i_rc_method = QENC_RC_CRF;
                p->rc.b_mbtree = 1;
                p->rc.i_rc_lookahead = 10;
                p->analyse.b_psy = 1;
            }
        } );
        ASSERT_TRUE( f.ok() ) << weightp;
        ASSERT_EQ( f.h->param.analyse.i_weightp, weightp );
        f.fill( f.ref, texture );
        f.fill( f.fenc, []( int p, int x, int y ) { return texture( p, x, y ) + ( p ? 9 : 25 ); } );
        f.prepare();
        qenc_weights_analyse( f.h, f.fenc, f.ref, 1 );
        ASSERT_NE( f.w( 0 ).weightfn, nullptr ) << weightp;
        EXPECT_EQ( f.w( 0 ).i_scale, 1 );
        EXPECT_EQ( f.w( 0 ).i_offset, 25 );
        EXPECT_EQ( f.w( 1 ).weightfn, nullptr );
        EXPECT_EQ( f.w( 2 ).weightfn, nullptr );
        ASSERT_NE( f.fenc->weighted_lowres, nullptr );
        int ls = f.ref->i_stride_lowres;
        int checked = 0;
        for( int y = -QENC_PADV; y < f.ref->i_lines_lowres + QENC_PADV; y++ )
            for( int x = -QENC_PADH; x < f.ref->i_width_lowres + QENC_PADH; x++, checked++ )
                ASSERT_EQ( f.fenc->weighted_lowres[y * ls + x], QENC_MIN( 255, f.ref->lowres[0][y * ls + x] + 25 ) ) << x << "," << y;
        EXPECT_EQ( checked, ( f.ref->i_lines_lowres + 64 ) * ( f.ref->i_width_lowres + 64 ) );
        if( weightp == -1 )
        {
            EXPECT_GT( f.fenc->f_weighted_cost_delta[0], 0.f );
            EXPECT_LT( f.fenc->f_weighted_cost_delta[0], 0.998f );
        }
        else
            EXPECT_EQ( f.fenc->f_weighted_cost_delta[0], 0.f );
    }
}

/* Fades through the whole encoder: weighted P slices whose weights match
 * the fade's factor, a smaller stream than without weights at the same QP,
 * and an exact decode. */
struct fade_case_t
{
    const char *name;
    int weightp;
    int cabac;
    int threads;
    int bframes;
    float crf = 0;      /* rate factor (with the macroblock-tree), or QP 27 */
};

const fade_case_t fade_cases[] =
{
    { "weightp0",            0, 0, 1, 0 },
    { "weightp1_cavlc",      1, 0, 1, 0 },
    { "weightp2_cabac",      2, 1, 1, 0 },
    { "weightp2_bframes",    2, 1, 1, 2 },
    { "weightp1_threads",    1, 1, 3, 0 },
    /* The lookahead weights its lowres references too; with weightp 0 the
     * macroblock-tree alone asks for them (weightp -1). */
    { "weightp2_crf_bframes", 2, 1, 1, 3, 24.f },
    { "lookahead_only_crf",  0, 1, 1, 0, 24.f },
};

void PrintTo( const fade_case_t &c, std::ostream *os ) { *os << c.name; }

/* foreman fading out: picture i at (1 - 0.06 i) of its luma, chroma drawn
 * towards grey by the same factor. */
const y4m_clip_t &fade_clip()
{
    static y4m_clip_t fade;
    if( fade.frames.empty() )
    {
        const y4m_clip_t &src = cached_clip( "foreman_cif_60f.y4m", 10 );
        fade = src;
        for( size_t i = 0; i < fade.frames.size(); i++ )
        {
            float a = 1.f - 0.06f * i;
            std::vector<uint8_t> &pic = fade.frames[i];
            size_t luma = (size_t)fade.width * fade.height;
            for( size_t k = 0; k < pic.size(); k++ )
                pic[k] = (uint8_t)( k < luma ? (int)( pic[k] * a + 0.5f ) : (int)( ( pic[k] - 128 ) * a + 128.5f ) );
        }
    }
    return fade;
}

class FadeStream : public ::testing::TestWithParam<fade_case_t> {};

size_t encode_fade( const fade_case_t &c, const std::string &dir, std::string *stream_out )
{
    const y4m_clip_t &clip = fade_clip();
    std::string recon = dir + "/recon.yuv";
    qenc_param_t param;
    test_param_default( &param, clip.width, clip.height );
    param.rc.i_qp = 27;
    if( c.crf > 0 )
    {
        param.rc.i_rc_method = QENC_RC_CRF;
        param.rc.f_crf = c.crf;
        param.rc.b_mbtree = 1;
        param.rc.i_rc_lookahead = 10;
    }
    param.analyse.i_weightp = c.weightp;
    param.b_cabac = c.cabac;
    param.i_threads = c.threads;
    param.i_bframes = c.bframes;
    param.i_keyint = 250;
    param.psz_dump_yuv = const_cast<char *>( recon.c_str() );
    param.i_log_level = QENC_LOG_WARNING;
    encode_result_t r = encode_clip( &param, clip );
    EXPECT_TRUE( r.ok ) << r.error;
    EXPECT_EQ( r.pictures.size(), clip.frames.size() );
    std::string stream = dir + "/stream.264";
    EXPECT_TRUE( write_file( stream, r.stream.data(), r.stream.size() ) );
    stream_check_result_t check = decode_and_compare( stream, recon, clip.width, clip.height );
    EXPECT_TRUE( check.ok ) << check.message;
    EXPECT_EQ( check.frames, (int)clip.frames.size() );
    *stream_out = stream;
    return r.stream.size();
}

TEST_P( FadeStream, WeightsInTheSliceHeaders )
{
    const fade_case_t &c = GetParam();
    std::string stream;
    size_t size = encode_fade( c, scratch_dir( std::string( "fade_" ) + c.name ), &stream );
    std::string trace;
    ASSERT_TRUE( trace_headers( stream, &trace ) ) << trace.substr( 0, 2000 );

    /* Walk the slice headers in coded order; a P picture predicts from the
     * last I or P picture before it. */
    int p_slices = 0, weighted = 0;
    size_t pos = 0, next;
    long type;
    long last_nonb = -1;
    long pictures = 0;
    while( ( type = trace_field( trace, "slice_type", pos, &next ) ) != trace_absent )
    {
        pos = next;
        size_t end = trace.find( "slice_type", pos );
        std::string header = trace.substr( pos, end == std::string::npos ? std::string::npos : end - pos );
        /* One slice per picture; without B-frames the POC follows the
         * coded order and is not sent. */
        long poc = trace_field( header, "pic_order_cnt_lsb" );
        long display = poc == trace_absent ? pictures : poc / 2;
        pictures++;
        EXPECT_EQ( poc == trace_absent, c.bframes == 0 );
        if( type % 5 == 1 )
            continue;
        long ref = last_nonb;
        last_nonb = display;
        if( type % 5 != 0 )
            continue;
        ASSERT_GE( ref, 0 );
        p_slices++;
        long denom = trace_field( header, "luma_log2_weight_denom" );
        long flag = trace_field( header, "luma_weight_l0_flag[0]" );
        if( c.weightp == 0 )
        {
            EXPECT_EQ( denom, trace_absent );
            continue;
        }
        ASSERT_NE( denom, trace_absent );
        if( flag != 1 )
            continue;
        weighted++;
        /* Luma scale near the fade's step from the reference to this
         * picture: (1 - 0.06 i) / (1 - 0.06 j). */
        double gain = (double)trace_field( header, "luma_weight_l0[0]" ) / ( 1 << denom );
        double expected = ( 1 - 0.06 * display ) / ( 1 - 0.06 * ref );
        EXPECT_NEAR( gain, expected, 0.035 ) << "picture " << display << " from " << ref;
        long chroma_flag = trace_field( header, "chroma_weight_l0_flag[0]" );
        EXPECT_EQ( chroma_flag, 1 );
    }
    EXPECT_EQ( pictures, (long)fade_clip().frames.size() );
    EXPECT_GE( p_slices, c.bframes ? 2 : 9 );
    if( c.weightp )
    {
        EXPECT_GE( weighted, p_slices - 1 ) << "P slices without a luma weight";
        std::string unweighted;
        fade_case_t off = c;
        off.weightp = 0;
        size_t size0 = encode_fade( off, scratch_dir( std::string( "fade_off_" ) + c.name ), &unweighted );
        /* At equal QP the weighted stream is much smaller; under a rate
         * factor the saving may go to quality instead. */
        if( c.crf > 0 )
            EXPECT_LT( size, size0 ) << "weighted " << size << " unweighted " << size0;
        else
            EXPECT_LT( size * 10, size0 * 8 ) << "weighted " << size << " unweighted " << size0;
    }
}

INSTANTIATE_TEST_SUITE_P( Cases, FadeStream, ::testing::ValuesIn( fade_cases ),
                          []( const ::testing::TestParamInfo<fade_case_t> &i ) { return std::string( i.param.name ); } );

} // namespace
