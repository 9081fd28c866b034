/* Speed control.  A buffer in microseconds gains 1/fps / speed with every
 * coded picture and loses the wall-clock time the encoder took; before each
 * picture the slowest preset whose predicted time fits the time that brings
 * the buffer back to three quarters full is chosen, with the fractional part
 * dithered over the pictures. */
#include "encoder/speedcontrol.h"

#include <math.h>

#include "common/threadpool.h"

// Rows must rise in f_cost: speedcontrol_set_value walks them upward and divides by the gap
// between neighbouring costs, so two equal costs would divide by zero. Only the ratios matter: row
// 2 is predicted to take 1.44 / 1.12 = 1.29 times as long as row 1.
const qenc_speedcontrol_preset_t qenc_speedcontrol_presets[QENC_SPEEDCONTROL_PRESETS] =
{
    /* cost  subme  me           ref mixed trellis partitions chroma psy-rd psy-trellis */
    {  1.06f, 1, QENC_ME_DIA, 1, 0, 0, 0x0,   0, 0.0f, 0.0f },
    {  1.12f, 1, QENC_ME_DIA, 1, 0, 0, 0x3,   0, 0.0f, 0.0f },
    {  1.44f, 3, QENC_ME_HEX, 1, 0, 0, 0x3,   0, 0.0f, 0.0f },
    {  1.62f, 5, QENC_ME_HEX, 1, 0, 0, 0x3,   0, 1.0f, 0.0f },
    {  2.66f, 6, QENC_ME_HEX, 1, 0, 0, 0x3,   0, 1.0f, 0.0f },
    {  3.56f, 6, QENC_ME_HEX, 1, 0, 1, 0x3,   0, 1.0f, 0.0f },
    {  4.64f, 6, QENC_ME_HEX, 2, 0, 1, 0x3,   0, 1.0f, 0.0f },
    {  5.19f, 7, QENC_ME_HEX, 2, 0, 1, 0x3,   0, 1.0f, 0.0f },
    {  6.19f, 7, QENC_ME_HEX, 2, 0, 1, 0x113, 0, 1.0f, 0.0f },
    {  6.92f, 7, QENC_ME_HEX, 3, 0, 1, 0x113, 0, 1.0f, 0.0f },
    {  7.07f, 8, QENC_ME_HEX, 3, 0, 1, 0x113, 0, 1.0f, 0.0f },
    {  8.80f, 8, QENC_ME_UMH, 3, 1, 1, 0x113, 1, 1.0f, 0.0f },
    { 18.57f, 8, QENC_ME_UMH, 3, 1, 2, 0x113, 1, 1.0f, 0.0f },
};

/* Process-wide: the idle time not yet reported, when it was last reported,
 * and the decayed averages of the debug line; shared by every encoder. */
static pthread_mutex_t speedcontrol_lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t speedcontrol_idle_total;
static int64_t speedcontrol_idle_report_time;
static float speedcontrol_avg_target, speedcontrol_avg_frame, speedcontrol_avg_wall, speedcontrol_avg_count;

static int64_t (*speedcontrol_clock)( void ) = qenc_mdate;

void qenc_speedcontrol_set_clock( int64_t (*clock)( void ) )
{
    // The pointer serves every encoder and is read without the lock, so set it before encoding
    // starts. A switch in mid-encode would also put the gap between the two clocks into the next
    // dt.
    speedcontrol_clock = clock ? clock : qenc_mdate;
}

static int64_t now( void )
{
    return speedcontrol_clock();
}

/* Index of a frame context among the handle's contexts. */
static int context_index( qenc_t *h )
{
    qenc_t *h0 = h->thread[0];
    // The bound matches the length of i_start_time, so the result is a valid index into it. A
    // handle that is not found shares slot 0.
    for( int i = 0; i <= QENC_THREAD_MAX && h0->thread[i]; i++ )
        if( h0->thread[i] == h )
            return i;
    return 0;
}

int qenc_speedcontrol_new( qenc_t *h )
{
    qenc_speedcontrol_t *sc = (qenc_speedcontrol_t *)qenc_malloc( sizeof(qenc_speedcontrol_t) );
    if( !sc )
        return -1;
    memset( sc, 0, sizeof(*sc) );

    // The negated test also catches NaN. f_speed is a divisor in every later time calculation, so
    // it has to be positive from here on.
    if( !( h->param.f_speed > 0 ) )
        h->param.f_speed = 1.0f;
    sc->f_fps = (float)h->param.i_fps_num / (float)h->param.i_fps_den;
    sc->f_us_per_frame = 1e6f / sc->f_fps;
    // At least three pictures keep the decay below usable: 3 gives f_decay = 0.667, 1 would give
    // 0, and 0 would divide by zero.
    h->param.i_speed_bufsize = QENC_MAX( 3, h->param.i_speed_bufsize );
    sc->i_buf_size = (int64_t)( h->param.i_speed_bufsize * 1e6f / sc->f_fps );
    int64_t fill = (int64_t)( sc->i_buf_size * h->param.f_speed_init );
    // The start level lies between one picture's time and a full buffer. At 25 fps with 30
    // pictures the size is 1200000 us, so f_speed_init = 0.5 starts at 600000.
    sc->i_buf_fill = QENC_MIN( QENC_MAX( fill, (int64_t)(int)sc->f_us_per_frame ), sc->i_buf_size );
    sc->i_catch_up = sc->i_buf_size / 4;
    sc->i_last_time = now();
    sc->i_preset = -1;
    sc->i_last_frame = 0;
    // The first guess is 3000 / 0.1 = 30000 us per unit of cost. Its weight of 0.1 picture is
    // small on purpose of the quotient: after one measured picture it counts for about 9 % at a
    // decay of 0.967.
    sc->f_time_sum = 3000.0f;
    sc->f_frame_sum = 0.1f;
    sc->f_decay = 1.f - 1.f / h->param.i_speed_bufsize;
    // Both extremes start at the opposite end, so the first fill check replaces them.
    sc->i_fill_min = sc->i_buf_size;
    sc->i_fill_max = 0;
    sc->b_first = 1;
    h->speedcontrol = sc;
    return 0;
}

void qenc_speedcontrol_delete( qenc_t *h )
{
    qenc_speedcontrol_t *sc = h->speedcontrol;
    if( !sc )
        return;
    /* Without a timed picture there is no average to give. */
    if( sc->i_preset_frames > 0 )
        qenc_log( h, QENC_LOG_INFO, "speedcontrol: avg preset=%.3f  buffer min=%.3f max=%.3f\n",
                  sc->f_preset_sum / sc->i_preset_frames,
                  (float)sc->i_fill_min / (float)sc->i_buf_size,
                  (float)sc->i_fill_max / (float)sc->i_buf_size );
    qenc_free( sc );
    // With the pointer cleared, a second delete returns early and the per-picture calls do
    // nothing.
    h->speedcontrol = NULL;
}

/* The nine settings of a row on top of the encoder's current parameters
 * (not those at creation: a zone's or a picture's own changes stay). */
void qenc_speedcontrol_apply_preset( qenc_t *h, int row )
{
    qenc_t *h0 = h->thread[0];
    qenc_speedcontrol_t *sc = h0->speedcontrol;
    row = qenc_clip3( row, 0, QENC_SPEEDCONTROL_PRESETS - 1 );
    const qenc_speedcontrol_preset_t *s = &qenc_speedcontrol_presets[row];
    // A reconfiguration that is still pending is taken as the base; starting from h->param would
    // drop its changes when this one is submitted.
    qenc_param_t p = h0->b_reconfig && h0->reconfig_h ? h0->reconfig_h->param : h->param;
    p.analyse.i_subme = s->i_subme;
    p.analyse.i_me = s->i_me;
    p.i_frameref = s->i_refs;
    p.analyse.b_mixed_refs = s->b_mixed_refs;
    p.analyse.i_trellis = s->i_trellis;
    p.analyse.inter = s->i_partitions;
    p.analyse.b_chroma_me = s->b_chroma_me;
    p.analyse.f_psy_rd = s->f_psy_rd;
    p.analyse.f_psy_trellis = s->f_psy_trellis;
    qenc_encoder_reconfig( h, &p );
    // The clamped row is kept because the next per-picture call divides the measured time by this
    // row's cost.
    if( sc )
        sc->i_preset = row;
    qenc_log( h, QENC_LOG_DEBUG, "Applying speedcontrol preset %d.\n", row );
}

int qenc_speedcontrol_dither( float *f_dither, float set )
{
    int n = (int)set;
    // The cast truncates towards zero, so negative values step down one more to keep the remainder
    // from being negative: -0.5 gives n = -1 and remainder 0.5.
    if( set < 0 )
        n--;
    *f_dither += set - n;
    // A constant 2.5 starting from no remainder returns 2, 3, 2, 3, which averages to the wanted
    // value.
    if( *f_dither >= 1.f )
    {
        *f_dither -= 1.f;
        n++;
    }
    return n;
}

/* Fill bookkeeping: idle time beyond a full buffer is dropped (and reported
 * at most once a second), a late encoder keeps its debt. */
static void speedcontrol_check_fill( qenc_t *h, qenc_speedcontrol_t *sc, int64_t delta )
{
    // The extremes are taken before the clamp below, so the reported maximum can exceed 1.
    sc->i_fill_min = QENC_MIN( sc->i_buf_fill, sc->i_fill_min );
    sc->i_fill_max = QENC_MAX( sc->i_buf_fill, sc->i_fill_max );
    if( sc->i_buf_fill > sc->i_buf_size )
    {
        pthread_mutex_lock( &speedcontrol_lock );
        speedcontrol_idle_total += sc->i_buf_fill - sc->i_buf_size;
        int64_t t = now();
        if( t - speedcontrol_idle_report_time > 1000000 )
        {
            qenc_log( h, QENC_LOG_WARNING, "speedcontrol idle (%.6f sec)\n", speedcontrol_idle_total * 1e-6 );
            speedcontrol_idle_total = 0;
            speedcontrol_idle_report_time = t;
        }
        pthread_mutex_unlock( &speedcontrol_lock );
        sc->i_buf_fill = sc->i_buf_size;
    }
    else if( sc->i_buf_fill < 0 && delta < 0 )
        qenc_log( h, QENC_LOG_WARNING, "speedcontrol underflow (%.6f sec)\n", sc->i_buf_fill * 1e-6 );
}

/* The preset value for the current fill: the row whose predicted time per
 * picture meets the target, interpolated, plus a push towards 75 % full. */
static float speedcontrol_set_value( qenc_t *h, qenc_speedcontrol_t *sc, float *target_out )
{
    // The divisor makes the target exactly one picture's time at 75 % fill. At 25 fps, speed 1 and
    // a 1200000 us buffer, a full buffer allows 50000 us, three quarters 40000 and an empty one
    // 10000.
    float target = (float)( sc->i_buf_fill + sc->i_catch_up ) * ( sc->f_us_per_frame / h->param.f_speed )
                 / (float)( sc->i_catch_up + sc->i_buf_size * 3 / 4 );
    float cplx = sc->f_time_sum / sc->f_frame_sum;
    float t0 = qenc_speedcontrol_presets[0].f_cost * cplx, t1 = t0;
    int i;
    // Stops with t0 and t1 around the target, or at the last pair of rows, from which the value is
    // extrapolated.
    for( i = 1; ; i++ )
    {
        t1 = qenc_speedcontrol_presets[i].f_cost * cplx;
        if( i == QENC_SPEEDCONTROL_PRESETS - 1 || target <= t1 )
            break;
        t0 = t1;
    }
    *target_out = target;
    // At 30000 us per unit of cost and 75 % fill, a target of 40000 lies between 33600 (row 1) and
    // 43200 (row 2), giving 1.67. Each 5 % of fill away from 75 % moves the result by one whole
    // row.
    float set = ( (float)sc->i_buf_fill / (float)sc->i_buf_size - 0.75f ) * 20.f + ( i - 1 ) + ( target - t0 ) / ( t1 - t0 );
    return qenc_clip3f( set, 0.f, QENC_SPEEDCONTROL_PRESETS - 1 );
}

void qenc_speedcontrol_frame( qenc_t *h )
{
    qenc_speedcontrol_t *sc = h->thread[0]->speedcontrol;
    if( !sc )
        return;
    int64_t t = now();
    // Time between creation and the first picture is not charged to the buffer.
    if( sc->b_first )
    {
        sc->i_last_time = t;
        sc->b_first = 0;
    }
    sc->i_start_time[context_index( h )] = t;

    int df = h->i_frame - sc->i_last_frame;
    int64_t dt = t - sc->i_last_time;
    // At 25 fps and speed 2 a picture earns 20000 us; if 15000 passed, the fill grows by 5000.
    int64_t delta = (int64_t)( df * sc->f_us_per_frame / h->param.f_speed - (float)dt );
    sc->i_buf_fill += delta;
    sc->i_last_frame = h->i_frame;
    sc->i_last_time = t;

    // This must run before the new preset is applied, since the elapsed time belongs to the row
    // chosen last time. Dividing by its cost makes times from different rows comparable: 43200 us
    // in row 2 is 30000 per unit.
    if( df && sc->i_preset >= 0 )
    {
        int64_t time = h->param.b_speed_alt_timer ? sc->i_frame_time : dt;
        float d = powf( sc->f_decay, (float)df );
        sc->f_frame_sum = sc->f_frame_sum * d + df;
        sc->f_time_sum = (float)time / qenc_speedcontrol_presets[sc->i_preset].f_cost + d * sc->f_time_sum;
        sc->i_preset_frames += df;
        sc->f_preset_sum += (double)df * sc->i_preset;
    }

    speedcontrol_check_fill( h, sc, delta );

    float target;
    float set = speedcontrol_set_value( h, sc, &target );
    int n = qenc_speedcontrol_dither( &sc->f_dither, set );
    qenc_speedcontrol_apply_preset( h, n );

    if( h->param.i_log_level >= QENC_LOG_DEBUG )
    {
        // All four sums decay alike, so their quotients are weighted means over roughly the last
        // hundred pictures.
        pthread_mutex_lock( &speedcontrol_lock );
        speedcontrol_avg_target = speedcontrol_avg_target * 0.99f + target;
        speedcontrol_avg_frame = speedcontrol_avg_frame * 0.99f + (float)sc->i_frame_time;
        speedcontrol_avg_wall = speedcontrol_avg_wall * 0.99f + (float)dt;
        speedcontrol_avg_count = speedcontrol_avg_count * 0.99f + 1.f;
        float wall = speedcontrol_avg_wall > 0 ? speedcontrol_avg_wall : 1.f;
        qenc_log( h, QENC_LOG_DEBUG, "speed: %.2f %d[%.5f] (t/c/w: %6.0f/%6.0f/%6.0f = %.4f) fps=%.2f\r",
                  set, sc->i_preset, (float)sc->i_buf_fill / (float)sc->i_buf_size,
                  speedcontrol_avg_target, speedcontrol_avg_frame, speedcontrol_avg_wall,
                  speedcontrol_avg_frame / wall, speedcontrol_avg_count * 1e6f / wall );
        pthread_mutex_unlock( &speedcontrol_lock );
    }
}

void qenc_speedcontrol_frame_end( qenc_t *h )
{
    qenc_speedcontrol_t *sc = h->thread[0]->speedcontrol;
    // The slot is the one qenc_speedcontrol_frame filled for this same context, so overlapping
    // pictures do not mix their times.
    if( sc && h->param.b_speed_alt_timer )
        sc->i_frame_time = now() - sc->i_start_time[context_index( h )];
}

void qenc_speedcontrol_sync( qenc_t *h, float f_fill_fraction, int b_resize )
{
    qenc_speedcontrol_t *sc = h->thread[0]->speedcontrol;
    if( !sc || !h->param.i_speed_bufsize )
        return;
    if( b_resize )
        h->param.i_speed_bufsize = QENC_MAX( 3, h->param.i_speed_bufsize );
    // The fill is set as a fraction of the recomputed size, so the size has to come first.
    sc->i_buf_size = (int64_t)( h->param.i_speed_bufsize * 1e6f / sc->f_fps );
    sc->i_buf_fill = (int64_t)( sc->i_buf_size * f_fill_fraction );
}
