/* Rate control set-up and its building blocks, through an open encoder: the
 * HRD fields of the SPS and the VBV values for given rates, zones, the size
 * predictors, the row-size prediction at high rates, the level limit for a
 * level outside the table, the frame's macroblock counts and the intra QP
 * offset the mode decision reads. */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "tests/pipeline/pipeline_util.h"

using namespace pellix_test;

namespace {

struct opened_t
{
    qenc_t *h = nullptr;
    log_capture_t log;
    ~opened_t() { if( h ) qenc_encoder_close( h ); }
};

void open_with( opened_t *o, const std::function<void( qenc_param_t * )> &set, int w = 176, int hgt = 144 )
{
    qenc_param_t param;
    test_param_default( &param, w, hgt );
    set( &param );
    capture_log( &param, &o->log );
    o->h = qenc_encoder_open( &param );
}

void vbv( qenc_param_t *p, int bitrate, int maxrate, int bufsize, int nal_hrd )
{
    p->rc.i_rc_method = QENC_RC_ABR;
    p->rc.i_bitrate = bitrate;
    p->rc.i_vbv_maxrate = maxrate;
    p->rc.i_vbv_bufsize = bufsize;
    p->i_nal_hrd = nal_hrd;
}

} // namespace

/* ---- Quantiser scale ---- */

TEST( RcScale, QpAndQscaleConvertBothWays )
{
    /* 0.85 x 2^((26 - 12) / 6) */
    EXPECT_NEAR( qenc_qp2qscale( 26 ), 4.2837324, 1e-5 );
    EXPECT_NEAR( qenc_qp2qscale( 12 ), 0.85, 1e-6 );
    int n = 0;
    for( float qp = 0; qp <= 69; qp += 0.5f, n++ )
        EXPECT_NEAR( qenc_qscale2qp( qenc_qp2qscale( qp ) ), qp, 1e-3 ) << qp;
    EXPECT_EQ( n, 139 );
}

/* ---- Size predictor ---- */

TEST( RcPredictor, UpdatesClipTheCoefficientAndKeepOffsetsNonNegative )
{
    struct update_case_t
    {
        const char *name;
        float q, cplx, bits;
        qenc_predictor_t want;
    };
    /* From {2, 1, 0.5, 0}: old coefficient 2, allowed 1.333..3. */
    const update_case_t cases[] =
    {
        /* new 4 clipped to 3, offset 400 - 300 = 100 */
        { "raised", 1.0f, 100.0f, 400.0f, { 0.5f * 2 + 3, 1.5f, 0.5f, 100.0f } },
        /* new 1 clipped to 1.333: offset negative, the unclipped 1 is added */
        { "lowered", 1.0f, 100.0f, 100.0f, { 0.5f * 2 + 1, 1.5f, 0.5f, 0.0f } },
        /* within range: new 2.5, offset 0 */
        { "inside", 2.0f, 100.0f, 125.0f, { 0.5f * 2 + 2.5f, 1.5f, 0.5f, 0.0f } },
        /* complexity below 10: nothing changes */
        { "tiny", 1.0f, 9.0f, 1000.0f, { 2.0f, 1.0f, 0.5f, 0.0f } },
    };
    for( const auto &c : cases )
    {
        qenc_predictor_t p = { 2.0f, 1.0f, 0.5f, 0.0f };
        qenc_predictor_update( &p, c.q, c.cplx, c.bits );
        EXPECT_NEAR( p.f_coeff, c.want.f_coeff, 1e-4 ) << c.name;
        EXPECT_NEAR( p.f_count, c.want.f_count, 1e-6 ) << c.name;
        EXPECT_NEAR( p.f_offset, c.want.f_offset, 1e-3 ) << c.name;
    }
    /* (coeff x c + offset) / (count x q) */
    qenc_predictor_t p = { 3.0f, 2.0f, 0.5f, 100.0f };
    EXPECT_NEAR( qenc_predictor_size( &p, 4.0f, 1000.0f ), ( 3000.0 + 100.0 ) / 8.0, 1e-3 );
}

/* ---- VBV and NAL HRD set-up ---- */

TEST( RcSetup, HrdFieldsAndVbvValues )
{
    {
        /* 2500 kbit/s: bit_rate_scale 0, value 2500000 >> 6 = 39062, so
         * the model runs at 39062 << 6 = 2499968 bit/s. */
        opened_t o;
        open_with( &o, []( qenc_param_t *p ) { vbv( p, 2500, 2500, 5000, QENC_NAL_HRD_VBR ); } );
        ASSERT_NE( o.h, nullptr );
        const auto &hrd = o.h->sps->vui.hrd;
        EXPECT_EQ( hrd.i_cpb_cnt, 1 );
        EXPECT_EQ( hrd.i_bit_rate_scale, 0 );
        EXPECT_EQ( hrd.i_bit_rate_value, 39062 );
        EXPECT_EQ( hrd.i_bit_rate_unscaled, 2499968 );
        EXPECT_EQ( o.h->param.rc.i_hrd_bitrate, 2499968 );
        /* 5000000 = 2^6 x 78125: scale 2, value 78125 */
        EXPECT_EQ( hrd.i_cpb_size_scale, 2 );
        EXPECT_EQ( hrd.i_cpb_size_value, 78125 );
        EXPECT_EQ( o.h->param.rc.i_hrd_cpb_size, 5000000 );
        EXPECT_EQ( hrd.b_cbr_hrd, 0 );
        EXPECT_DOUBLE_EQ( o.h->rc->f_vbv_maxrate, 2499968.0 );
        /* 90000 x 5000000 / 2499968 = 180002.3: 18 bits, plus 2 */
        EXPECT_EQ( hrd.i_initial_cpb_removal_delay_length, 20 );
    }
    {
        /* One frame at 1000 kbit/s and 25 fps is 40 kbit. */
        opened_t o;
        open_with( &o, []( qenc_param_t *p ) { vbv( p, 1000, 1000, 20, QENC_NAL_HRD_NONE ); } );
        ASSERT_NE( o.h, nullptr );
        EXPECT_EQ( o.h->param.rc.i_vbv_bufsize, 40 );
        EXPECT_DOUBLE_EQ( o.h->rc->f_vbv_size, 40000.0 );
        EXPECT_TRUE( o.log.has( "VBV buffer size cannot be smaller than one frame, using 40 kbit\n" ) );
    }
    {
        /* vbv-init above 1 is in kbit: 1500 of 3000 is half the buffer. */
        opened_t o;
        open_with( &o, []( qenc_param_t *p ) { vbv( p, 1000, 2000, 3000, QENC_NAL_HRD_NONE ); p->rc.f_vbv_init = 1500; } );
        ASSERT_NE( o.h, nullptr );
        EXPECT_FLOAT_EQ( o.h->param.rc.f_vbv_init, 0.5f );
        EXPECT_EQ( o.h->rc->i_hrd_fill, (int64_t)( 0.5 * 3000000.0 * o.h->sps->vui.i_time_scale ) );
        EXPECT_EQ( o.h->rc->b_strict_cbr, 0 );
    }
    {
        /* Maxrate not above the bitrate in ABR is constant bitrate. */
        opened_t o;
        open_with( &o, []( qenc_param_t *p ) { vbv( p, 1000, 1000, 2000, QENC_NAL_HRD_CBR ); } );
        ASSERT_NE( o.h, nullptr );
        EXPECT_EQ( o.h->rc->b_strict_cbr, 1 );
        EXPECT_EQ( o.h->sps->vui.hrd.b_cbr_hrd, 1 );
    }
    {
        /* crf-max not above crf: a warning and no limit. */
        opened_t o;
        open_with( &o, []( qenc_param_t *p ) {
            vbv( p, 0, 1000, 2000, QENC_NAL_HRD_NONE );
            p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23; p->rc.f_crf_max = 23; } );
        ASSERT_NE( o.h, nullptr );
        EXPECT_TRUE( o.log.has( "CRF max must be greater than CRF\n" ) );
        EXPECT_EQ( o.h->rc->f_crf_max_step, 0.0 );
    }
}

/* A full 1 Mbit buffer at 1 Mbit/s with time scale 50 (25 fps) is one
 * second: 90000 ticks of initial removal delay. */
TEST( RcSetup, BufferingPeriodOfAFullBuffer )
{
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) { vbv( p, 1000, 1000, 1000, QENC_NAL_HRD_VBR ); p->rc.f_vbv_init = 1.0f; } );
    ASSERT_NE( o.h, nullptr );
    ASSERT_EQ( o.h->sps->vui.i_time_scale, 50u );
    ASSERT_EQ( o.h->sps->vui.hrd.i_bit_rate_unscaled, 1000000 );
    qenc_ratecontrol_hrd_fullness( o.h );
    EXPECT_EQ( o.h->initial_cpb_removal_delay, 90000 );
    EXPECT_EQ( o.h->initial_cpb_removal_delay_offset, 0 );
    /* Half a buffer: half a second, the rest is the offset. */
    o.h->thread[0]->rc->i_hrd_fill = 500000LL * 50;
    qenc_ratecontrol_hrd_fullness( o.h );
    EXPECT_EQ( o.h->initial_cpb_removal_delay, 45000 );
    EXPECT_EQ( o.h->initial_cpb_removal_delay_offset, 45000 );
}

TEST( RcSetup, IntraQpOffsetIsTheFieldTheDecisionReads )
{
    struct ratio_case_t { float ipratio; int want; };
    /* int(6 log2(ipratio) + 0.5) */
    const ratio_case_t cases[] = { { 1.0f, 0 }, { 1.4f, 3 }, { 2.0f, 6 }, { 1.1f, 1 } };
    for( const auto &c : cases )
    {
        opened_t o;
        open_with( &o, [&]( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23;
                                                p->rc.f_ipratio = c.ipratio; p->i_threads = 3; } );
        ASSERT_NE( o.h, nullptr );
        EXPECT_EQ( o.h->mb.i_intra_qp_offset, c.want ) << c.ipratio;
        for( int i = 0; i < o.h->param.i_threads; i++ )
            EXPECT_EQ( o.h->thread[i]->mb.i_intra_qp_offset, c.want ) << c.ipratio << " thread " << i;
    }
}

/* ---- Zones ---- */

TEST( RcZones, TableAndLookup )
{
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) {
        p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23;
        p->rc.psz_zones = const_cast<char *>( "0,99,q=20/100,199,b=0.5,crf=30" ); } );
    ASSERT_NE( o.h, nullptr );
    qenc_ratecontrol_t *rc = o.h->rc;
    ASSERT_EQ( rc->i_zones, 3 );
    EXPECT_EQ( rc->zones[0].i_start, 0 );
    EXPECT_EQ( rc->zones[0].i_end, 2147483647 );
    EXPECT_EQ( rc->zones[1].b_force_qp, 1 );
    EXPECT_EQ( rc->zones[1].i_qp, 20 );
    EXPECT_EQ( rc->zones[1].param, rc->zones[0].param );
    EXPECT_FLOAT_EQ( rc->zones[2].f_bitrate_factor, 0.5f );
    ASSERT_NE( rc->zones[2].param, rc->zones[0].param );
    EXPECT_FLOAT_EQ( rc->zones[2].param->rc.f_crf, 30.0f );
    EXPECT_FLOAT_EQ( rc->zones[0].param->rc.f_crf, 23.0f );

    struct lookup_t { int frame, zone; };
    const lookup_t lookups[] = { { 0, 1 }, { 99, 1 }, { 100, 2 }, { 150, 2 }, { 199, 2 }, { 200, 0 }, { 250, 0 } };
    for( const auto &l : lookups )
        EXPECT_EQ( qenc_ratecontrol_get_zone( o.h, l.frame ), &rc->zones[l.zone] ) << l.frame;
}

TEST( RcZones, BadZonesAreRefusedWithTheirMessages )
{
    struct bad_t { const char *zones; const char *message; };
    const bad_t cases[] =
    {
        { "0", "invalid zone: \"0\"\n" },
        { "0,10,q=20/x", "invalid zone: \"x\"\n" },
        { "10,5", "invalid zone: start=10 end=5\n" },
        { "-1,5", "invalid zone: start=-1 end=5\n" },
        { "0,10,b=0", "invalid zone: bitrate_factor=0.000000\n" },
        { "0,10,b=-2", "invalid zone: bitrate_factor=-2.000000\n" },
        { "0,10,nosuchkey=3", "invalid zone param: nosuchkey = 3\n" },
        { "0,10,crf=abc", "invalid zone param: crf = abc\n" },
    };
    for( const auto &c : cases )
    {
        opened_t o;
        open_with( &o, [&]( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23;
                                                p->rc.psz_zones = const_cast<char *>( c.zones ); } );
        EXPECT_EQ( o.h, nullptr ) << c.zones;
        EXPECT_TRUE( o.log.has( c.message ) ) << c.zones << ": no \"" << c.message << "\"";
        EXPECT_TRUE( o.log.has( "failed to parse zones\n" ) ) << c.zones;
    }
    /* Two values alone make a zone at factor 1. */
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) { p->rc.i_rc_method = QENC_RC_CRF; p->rc.f_crf = 23;
                                           p->rc.psz_zones = const_cast<char *>( "0,100" ); } );
    ASSERT_NE( o.h, nullptr );
    ASSERT_EQ( o.h->rc->i_zones, 2 );
    EXPECT_FLOAT_EQ( o.h->rc->zones[1].f_bitrate_factor, 1.0f );
    EXPECT_EQ( o.h->rc->zones[1].b_force_qp, 0 );
}

/* ---- Level limit ---- */

/* A level not in the table takes the highest level's limits (5.1: MaxMBPS
 * 983040, MinCR 2), not the end row's ratio of 0. */
TEST( RcLevel, UnknownLevelUsesTheHighestRow )
{
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) { vbv( p, 1000, 1000, 2000, QENC_NAL_HRD_NONE ); } );
    ASSERT_NE( o.h, nullptr );
    o.h->i_frame = 0;
    struct level_case_t { int level; double mbps, mincr; };
    const level_case_t cases[] = { { 99, 983040, 2 }, { 0, 983040, 2 }, { 30, 40500, 2 }, { 13, 11880, 2 } };
    for( const auto &c : cases )
    {
        o.h->param.i_level = c.level;
        /* 384 x 8 x max(99 macroblocks, MaxMBPS / 172) / MinCR */
        double want = 3072.0 * std::max( 99.0, floor( c.mbps / 172 ) ) / c.mincr;
        double got = qenc_ratecontrol_size_maximum( o.h );
        EXPECT_TRUE( isfinite( got ) ) << c.level;
        EXPECT_DOUBLE_EQ( got, want ) << c.level;
    }
}

/* ---- Row-size prediction ---- */

/* A P frame row predicted from the co-located row of its reference: bits of
 * the reference row scaled by the cost ratio; at high rates the product of
 * row bits and cost passes 2^31. */
TEST( RcRows, PredictionFromTheReferenceRowAtHighRates )
{
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) { vbv( p, 100000, 100000, 100000, QENC_NAL_HRD_NONE ); } );
    ASSERT_NE( o.h, nullptr );
    qenc_t *h = o.h;
    const int rows = 2;
    int row_satd[rows] = { 5000, 60000 }, intra_satd[rows] = { 9000, 90000 };
    int ref_row_satd[rows] = { 5000, 50000 };
    int ref_bits[rows] = { 100, 40000000 };
    int cur_bits[rows] = { 12345, 0 };
    float ref_qscale[rows] = { 6.0f, 6.0f }, ref_qp[rows] = { 29, 29 };
    qenc_frame_t fdec, ref;
    memset( (void *)&fdec, 0, sizeof(fdec) );
    memset( (void *)&ref, 0, sizeof(ref) );
    fdec.i_row_satd = row_satd;
    fdec.i_row_satds[0][0] = intra_satd;
    fdec.i_row_bits = cur_bits;
    fdec.i_type = QENC_TYPE_P;
    ref.i_type = QENC_TYPE_P;
    ref.i_row_satd = ref_row_satd;
    ref.i_row_bits = ref_bits;
    ref.f_row_qscale = ref_qscale;
    ref.f_row_qp = ref_qp;

    qenc_frame_t *save_fdec = h->fdec, *save_ref = h->fref[0][0];
    h->fdec = &fdec;
    h->fref[0][0] = &ref;
    h->sh.i_type = SLICE_TYPE_P;
    h->i_threadslice_start = 0;
    h->i_threadslice_end = rows;
    qenc_ratecontrol_t *rc = h->rc;
    rc->row_predictors = rc->row_predictor_table[SLICE_TYPE_P];

    float qp = 30.0f, q = qenc_qp2qscale( qp );
    /* Row 1 from the reference: 40000000 x 60000 / 50000 = 48000000 bits
     * at the reference's qscale, a little below ours. */
    double s = 0.25 * 60000 / q;
    double t = 40000000.0 * 60000 / 50000 * ref_qscale[1] / q;
    double want = 12345 + ( s + t ) * 0.5;
    float got = qenc_predict_row_size_sum( h, 0, qp );
    EXPECT_NEAR( got, want, want * 1e-5 );
    EXPECT_GT( got, 2.0e7 );

    /* A lower QP than the reference's row: its own and its intra prediction. */
    float qp_low = 24.0f, q_low = qenc_qp2qscale( qp_low );
    double want_low = 12345 + 0.25 * 60000 / q_low + 0.25 * 90000 / q_low;
    EXPECT_NEAR( qenc_predict_row_size_sum( h, 0, qp_low ), want_low, want_low * 1e-5 );

    h->fdec = save_fdec;
    h->fref[0][0] = save_ref;
}

/* ---- Frame accounting ---- */

/* Every macroblock type is counted as intra, inter or skip; B_8x8 is inter. */
TEST( RcFrameEnd, EveryMacroblockTypeIsCounted )
{
    opened_t o;
    open_with( &o, []( qenc_param_t *p ) { (void)p; } );
    ASSERT_NE( o.h, nullptr );
    qenc_t *h = o.h;
    qenc_frame_t fenc, fdec;
    memset( (void *)&fenc, 0, sizeof(fenc) );
    memset( (void *)&fdec, 0, sizeof(fdec) );
    qenc_frame_t *save_fenc = h->fenc, *save_fdec = h->fdec;
    h->fenc = &fenc;
    h->fdec = &fdec;
    h->sh.i_type = SLICE_TYPE_B;
    qenc_frame_stat_t *st = &h->stat.frame;
    memset( st->i_mb_count, 0, sizeof(st->i_mb_count) );
    int total = 0;
    for( int t = 0; t < QENC_MBTYPE_MAX; t++ )
    {
        st->i_mb_count[t] = t + 1;
        total += t + 1;
    }
    int intra = 1 + 2 + 3 + 4;          /* I_4x4, I_8x8, I_16x16, I_PCM */
    int skip = ( P_SKIP + 1 ) + ( B_SKIP + 1 );
    int filler;
    ASSERT_EQ( ratecontrol_end( h, 1000, &filler ), 0 );
    EXPECT_EQ( st->i_mb_count_i, intra );
    EXPECT_EQ( st->i_mb_count_skip, skip );
    EXPECT_EQ( st->i_mb_count_p, total - intra - skip );
    EXPECT_EQ( filler, 0 );
    h->fenc = save_fenc;
    h->fdec = save_fdec;
}
