/* Speed control under a scripted clock: buffer set-up, the choice of preset
 * from fill and measured complexity, the dither, idle and underflow reports,
 * the summary line, presets on top of reconfigured parameters, the
 * alternative timer with frame threads.  Streams coded with --speed are
 * the "SpeedControl" rows of tests/streams. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/speedcontrol.h"
#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* The scripted clock only moves forward, across tests too (the idle report
 * time is process-wide). */
int64_t scripted_now = 1000000000000ll;
int64_t scripted_clock( void ) { return scripted_now; }

struct scripted_clock_t
{
    scripted_clock_t() { scripted_now += 100000000; qenc_speedcontrol_set_clock( scripted_clock ); }
    ~scripted_clock_t() { qenc_speedcontrol_set_clock( nullptr ); }
    void advance( int64_t us ) { scripted_now += us; }
};

struct speed_encoder_t
{
    qenc_t *h = nullptr;
    log_capture_t log;
    explicit speed_encoder_t( const std::function<void( qenc_param_t * )> &set = nullptr )
    {
        qenc_param_t param;
        test_param_default( &param, 64, 48 );
        param.rc.i_rc_method = QENC_RC_CRF;
        param.rc.f_crf = 23;
        param.f_speed = 1.0f;
        param.i_speed_bufsize = 30;
        param.i_fps_num = 25;
        param.i_fps_den = 1;
        if( set )
            set( &param );
        capture_log( &param, &log );
        h = qenc_encoder_open( &param );
    }
    ~speed_encoder_t() { close(); }
    void close()
    {
        if( h )
            qenc_encoder_close( h );
        h = nullptr;
    }
    qenc_speedcontrol_t *sc() { return h->speedcontrol; }
};

TEST( SpeedControl, DitherAlternatesAroundAHalf )
{
    float dither = 0.f;
    std::vector<int> rows;
    for( int i = 0; i < 8; i++ )
        rows.push_back( qenc_speedcontrol_dither( &dither, 4.5f ) );
    EXPECT_EQ( rows, ( std::vector<int>{ 4, 5, 4, 5, 4, 5, 4, 5 } ) );
    /* A quarter: one step up in four; negative values round down. */
    dither = 0.f;
    rows.clear();
    for( int i = 0; i < 8; i++ )
        rows.push_back( qenc_speedcontrol_dither( &dither, 2.25f ) );
    EXPECT_EQ( rows, ( std::vector<int>{ 2, 2, 2, 3, 2, 2, 2, 3 } ) );
    dither = 0.f;
    EXPECT_EQ( qenc_speedcontrol_dither( &dither, -0.5f ), -1 );
    EXPECT_FLOAT_EQ( dither, 0.5f );
}

TEST( SpeedControl, BufferSetUp )
{
    scripted_clock_t clock;
    struct { int bufsize; float init; float fps; int64_t size, fill; int bufsize_after; } cases[] =
    {
        /* 1 frame is raised to 3; at 25 fps a frame is 40000 us. */
        { 1, 0.75f, 25.f, 120000, 90000, 3 },
        { 30, 0.75f, 25.f, 1200000, 900000, 30 },
        /* The initial fill lies between one frame and the whole buffer. */
        { 30, 0.f, 25.f, 1200000, 40000, 30 },
        { 30, 2.f, 25.f, 1200000, 1200000, 30 },
        { 10, 0.5f, 50.f, 200000, 100000, 10 },
    };
    for( auto &c : cases )
    {
        speed_encoder_t e( [&]( qenc_param_t *p ) { p->i_speed_bufsize = c.bufsize; p->f_speed_init = c.init; p->i_fps_num = (int)c.fps; } );
        ASSERT_TRUE( e.h && e.sc() );
        EXPECT_EQ( e.h->param.i_speed_bufsize, c.bufsize_after );
        EXPECT_EQ( e.sc()->i_buf_size, c.size ) << c.bufsize;
        EXPECT_EQ( e.sc()->i_buf_fill, c.fill ) << c.bufsize << " " << c.init;
        EXPECT_EQ( e.sc()->i_catch_up, c.size / 4 );
        EXPECT_EQ( e.sc()->i_preset, -1 );
    }
    /* No speed: no speed control. */
    speed_encoder_t off( []( qenc_param_t *p ) { p->f_speed = 0; } );
    ASSERT_TRUE( off.h );
    EXPECT_EQ( off.sc(), nullptr );
}

/* One picture under the scripted clock: the per-picture call, the coding
 * time, the frame end (alternative timer), then the rest of the interval. */
void scripted_picture( speed_encoder_t &e, scripted_clock_t &clock, int64_t coding, int64_t interval );

void scripted_picture( speed_encoder_t &e, scripted_clock_t &clock, const std::function<int64_t( int )> &coding,
                       int64_t interval )
{
    e.h->i_frame++;
    qenc_speedcontrol_frame( e.h );
    int64_t t = coding( e.sc()->i_preset );
    clock.advance( t );
    qenc_speedcontrol_frame_end( e.h );
    clock.advance( interval - t );
}

void scripted_picture( speed_encoder_t &e, scripted_clock_t &clock, int64_t coding, int64_t interval )
{
    scripted_picture( e, clock, [&]( int ) { return coding; }, interval );
}

/* At 75 % fill, pictures arriving at the frame rate and each coded in
 * exactly its row's share of a steady complexity, the set value stays at
 * 4.5 (half way between rows 4 and 5): the rows alternate.  An integer
 * quotient of fill by size would pin row 0. */
TEST( SpeedControl, SteadyHalfStepAlternatesRows )
{
    scripted_clock_t clock;
    speed_encoder_t e( []( qenc_param_t *p ) { p->b_speed_alt_timer = 1; } );
    ASSERT_TRUE( e.h && e.sc() );
    qenc_speedcontrol_t *sc = e.sc();
    const float c4 = qenc_speedcontrol_presets[4].f_cost, c5 = qenc_speedcontrol_presets[5].f_cost;
    EXPECT_FLOAT_EQ( c4, 2.66f );
    EXPECT_FLOAT_EQ( c5, 3.56f );
    /* target = 40000 us at 75 %: complexity so that it falls midway. */
    const double cplx = 40000.0 / ( ( c4 + c5 ) / 2 );
    sc->f_frame_sum = 16.f;
    sc->f_time_sum = (float)( cplx * 16 );
    e.h->i_frame = -1;
    std::vector<int> rows;
    for( int i = 0; i < 24; i++ )
    {
        scripted_picture( e, clock, [&]( int row ) { return (int64_t)llround( cplx * qenc_speedcontrol_presets[row].f_cost ); },
                          40000 );
        rows.push_back( sc->i_preset );
        EXPECT_EQ( sc->i_buf_fill, 900000 ) << i;
    }
    int fours = 0, fives = 0;
    for( int r : rows )
    {
        fours += r == 4;
        fives += r == 5;
    }
    EXPECT_EQ( fours + fives, 24 );
    EXPECT_EQ( fours, 12 );
    for( size_t i = 1; i < rows.size(); i++ )
        EXPECT_NE( rows[i], rows[i-1] ) << "at " << i;
    /* The row's settings reached the encoder. */
    const qenc_speedcontrol_preset_t &p = qenc_speedcontrol_presets[sc->i_preset];
    EXPECT_EQ( e.h->param.analyse.i_trellis, p.i_trellis );
    EXPECT_EQ( e.h->param.analyse.i_subme, p.i_subme );

    /* The summary: the average of the rows timed, a buffer always at 75 %. */
    double sum = 0;
    for( size_t i = 0; i + 1 < rows.size(); i++ )
        sum += rows[i];
    char expected[128];
    snprintf( expected, sizeof(expected), "speedcontrol: avg preset=%.3f  buffer min=0.750 max=0.750", sum / ( rows.size() - 1 ) );
    e.close();
    EXPECT_TRUE( e.log.has( expected ) ) << expected << "\n" << e.log.find( "speedcontrol:" );
}

/* Twice as fast as real time: the buffer fills, idle time is reported at
 * most once a second, and the choice drifts to the slowest rows. */
TEST( SpeedControl, IdleReportedAtMostOnceASecond )
{
    scripted_clock_t clock;
    speed_encoder_t e;
    ASSERT_TRUE( e.h && e.sc() );
    e.h->i_frame = -1;
    const int pictures = 250;       /* 10 s of scripted time at 20 ms a picture */
    for( int i = 0; i < pictures; i++ )
    {
        scripted_picture( e, clock, 20000, 20000 );
        EXPECT_LE( e.sc()->i_buf_fill, e.sc()->i_buf_size );
    }
    int reports = e.log.count( "speedcontrol idle (" );
    EXPECT_GE( reports, 4 );
    EXPECT_LE( reports, 6 );
    EXPECT_GE( e.sc()->i_preset, 11 );
    EXPECT_FALSE( e.log.has( "underflow" ) );
}

/* Four times slower than real time: underflow is reported, the fill goes
 * negative (the debt is kept) and the fastest row is chosen. */
TEST( SpeedControl, LateEncoderUnderflows )
{
    scripted_clock_t clock;
    speed_encoder_t e;
    ASSERT_TRUE( e.h && e.sc() );
    e.h->i_frame = -1;
    for( int i = 0; i < 60; i++ )
        scripted_picture( e, clock, 160000, 160000 );
    EXPECT_GT( e.log.count( "speedcontrol underflow (-" ), 10 );
    EXPECT_LT( e.sc()->i_buf_fill, 0 );
    EXPECT_EQ( e.sc()->i_preset, 0 );
    EXPECT_EQ( e.h->param.analyse.i_me, QENC_ME_DIA );
    EXPECT_EQ( e.h->param.i_frameref, 1 );
}

/* No picture timed: no average to print (it would be 0/0). */
TEST( SpeedControl, NoSummaryWithoutPictures )
{
    scripted_clock_t clock;
    for( int calls : { 0, 1 } )
    {
        speed_encoder_t e;
        ASSERT_TRUE( e.h && e.sc() );
        e.h->i_frame = -1;
        for( int i = 0; i < calls; i++ )
            scripted_picture( e, clock, 1000, 40000 );
        e.close();
        EXPECT_EQ( e.log.find( "speedcontrol:" ), "" );
        for( auto &l : e.log.lines )
            EXPECT_EQ( l.second.find( "nan" ), std::string::npos ) << l.second;
    }
}

/* A preset changes its nine settings only: what a reconfiguration (a zone,
 * a picture's own parameters) changed stays. */
TEST( SpeedControl, PresetKeepsReconfiguredRateFactor )
{
    scripted_clock_t clock;
    speed_encoder_t e;
    ASSERT_TRUE( e.h && e.sc() );
    qenc_param_t p = e.h->param;
    p.rc.f_crf = 31;
    p.i_deblock_alpha = 2;
    ASSERT_EQ( qenc_encoder_reconfig( e.h, &p ), 0 );
    e.h->i_frame = -1;
    for( int i = 0; i < 3; i++ )
    {
        scripted_picture( e, clock, 1000, 40000 );
        EXPECT_EQ( e.h->param.rc.f_crf, 31.f ) << i;
        EXPECT_EQ( e.h->param.i_deblock_alpha, 2 );
    }
    /* And the row's own settings are there. */
    qenc_speedcontrol_apply_preset( e.h, 12 );
    EXPECT_EQ( e.h->param.analyse.i_me, QENC_ME_UMH );
    EXPECT_EQ( e.h->param.analyse.i_trellis, 2 );
    EXPECT_EQ( e.h->param.i_frameref, 3 );
    EXPECT_EQ( e.sc()->i_preset, 12 );
    qenc_speedcontrol_apply_preset( e.h, 40 );
    EXPECT_EQ( e.sc()->i_preset, 12 );
    qenc_speedcontrol_apply_preset( e.h, -3 );
    EXPECT_EQ( e.sc()->i_preset, 0 );
    EXPECT_EQ( e.h->param.analyse.i_subme, 1 );
    EXPECT_EQ( e.h->param.rc.f_crf, 31.f );
}

/* With frame threads the picture that ends is not the one that just had its
 * per-picture call: the alternative timer measures from the finished
 * picture's own call. */
TEST( SpeedControl, AlternativeTimerTimesTheFinishedPicture )
{
    scripted_clock_t clock;
    speed_encoder_t e( []( qenc_param_t *p ) { p->i_threads = 3; p->b_sliced_threads = 0; p->b_speed_alt_timer = 1; } );
    ASSERT_TRUE( e.h && e.sc() );
    ASSERT_GE( e.h->i_thread_frames, 2 );
    qenc_t *a = e.h->thread[0], *b = e.h->thread[1];
    a->i_frame = 0;
    qenc_speedcontrol_frame( a );      /* picture 0 starts */
    clock.advance( 10000 );
    b->i_frame = 1;
    qenc_speedcontrol_frame( b );      /* picture 1 starts */
    clock.advance( 50000 );
    qenc_speedcontrol_frame_end( a );  /* picture 0 ends */
    EXPECT_EQ( e.sc()->i_frame_time, 60000 );
    clock.advance( 5000 );
    qenc_speedcontrol_frame_end( b );
    EXPECT_EQ( e.sc()->i_frame_time, 55000 );
}

TEST( SpeedControl, SyncResizesAndRefills )
{
    scripted_clock_t clock;
    speed_encoder_t e;
    ASSERT_TRUE( e.h && e.sc() );
    e.h->param.i_speed_bufsize = 2;
    qenc_speedcontrol_sync( e.h, 0.5f, 1 );
    EXPECT_EQ( e.h->param.i_speed_bufsize, 3 );
    EXPECT_EQ( e.sc()->i_buf_size, 120000 );
    EXPECT_EQ( e.sc()->i_buf_fill, 60000 );
}

} // namespace
