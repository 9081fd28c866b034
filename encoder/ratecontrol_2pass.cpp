/* Planning of a later bitrate pass: every frame's quantiser from the
 * earlier pass's statistics such that the whole stream meets the bitrate,
 * and the per-frame correction while encoding. */
#include "encoder/ratecontrol_stats.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"

namespace {

double plan_seconds( qenc_t *h, int64_t ticks )
{
    return (double)ticks * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
}

/* Entries in the earlier pass's coded order. */
int *plan_coded_order( qenc_ratecontrol_t *rc )
{
    int n = rc->num_entries;
    int *order = (int *)qenc_malloc( n * (int)sizeof(int) );
    if( !order )
        return NULL;
    for( int i = 0; i < n; i++ )
        order[i] = i;
    const ratecontrol_entry_t *e = rc->entries;
    std::stable_sort( order, order + n, [e]( int a, int b ) { return e[a].i_coded < e[b].i_coded; } );
    return order;
}

/* Each entry's planned bits before it in coded order; the total. */
double plan_count_expected_bits( qenc_ratecontrol_t *rc, const int *order )
{
    double expected = 0;
    for( int k = 0; k < rc->num_entries; k++ )
    {
        ratecontrol_entry_t *rce = &rc->entries[order[k]];
        rce->i_expected_bits = (uint64_t)expected;
        expected += qenc_qscale2bits( rce, rce->new_qscale );
    }
    return expected;
}

float plan_intra_mask( qenc_ratecontrol_t *rc, const ratecontrol_entry_t *e )
{
    float f = (float)e->i_intra_mbs / rc->i_mb_count;
    return 1.0f - f * f;
}

/* Complexity of each entry blurred over its neighbours, less across
 * intra-heavy frames. */
void plan_blur( qenc_t *h, qenc_ratecontrol_t *rc, const int *order )
{
    const double blur = h->param.rc.f_cplxblur;
    const double base = h->param.i_frame_packing == 5 ? 0.02 : 0.04;
    auto term = [&]( int k ) {
        const ratecontrol_entry_t *e = &rc->entries[order[k]];
        double lo = h->param.i_frame_packing == 5 ? 0.005 : 0.01, hi = h->param.i_frame_packing == 5 ? 0.5 : 1.0;
        double d = QENC_MIN( QENC_MAX( plan_seconds( h, e->i_duration ), lo ), hi ) / base;
        return ( qenc_qscale2bits( e, 1.0 ) - e->i_misc_bits ) / d;
    };
    for( int i = 0; i < rc->num_entries; i++ )
    {
        double weight_sum = 0, cplx_sum = 0, w = 1.0;
        for( int j = 1; j < 2 * blur && i + j < rc->num_entries; j++ )
        {
            w *= plan_intra_mask( rc, &rc->entries[order[i + j]] );
            if( w < 0.0001 )
                break;
            double g = w * exp( -j * j * 0.005 );
            weight_sum += g;
            cplx_sum += g * term( i + j );
        }
        w = 1.0;
        for( int j = 0; j <= 2 * blur && j <= i; j++ )
        {
            double g = w * exp( -j * j * 0.005 );
            weight_sum += g;
            cplx_sum += g * term( i - j );
            w *= plan_intra_mask( rc, &rc->entries[order[i - j]] );
            if( w < 0.0001 )
                break;
        }
        rc->entries[order[i]].f_blurred_cplx = (float)( cplx_sum / weight_sum );
    }
}

/* I and B quantisers relative to the P frames around them, and the step
 * limit between frames of one type. */
double plan_limited_difference( qenc_t *h, qenc_ratecontrol_t *rc, ratecontrol_entry_t *rce, double q, int frame )
{
    const int t = rce->i_slice_type;
    if( t == SLICE_TYPE_I )
    {
        double pq = qenc_qp2qscale( (float)( rc->f_p_qp_acc / rc->f_p_qp_weight ) );
        double f = fabs( h->param.rc.f_ipratio );
        double w = rc->f_p_qp_weight;
        if( w <= 0 )
            ;
        else if( h->param.rc.f_ipratio < 0 )
            q /= f;
        else if( w >= 1 )
            q = pq / f;
        else
            q = w * pq / f + ( 1 - w ) * q;
    }
    else if( t == SLICE_TYPE_B )
    {
        if( h->param.rc.f_pbratio > 0 && rc->i_last_non_b_type >= 0 )
            q = rc->f_last_qscale_type[rc->i_last_non_b_type];
        if( !rce->b_kept_as_ref )
            q *= fabs( h->param.rc.f_pbratio );
    }
    else if( rc->i_last_non_b_type == SLICE_TYPE_P && rce->i_tex_bits == 0 )
        q = rc->f_last_qscale_type[SLICE_TYPE_P];

    if( t == rc->i_last_non_b_type && ( t != SLICE_TYPE_I || rc->f_p_qp_weight_last < 1 ) )
    {
        double last = rc->f_last_qscale_type[t];
        q = QENC_MIN( QENC_MAX( q, last / rc->f_qscale_step ), last * rc->f_qscale_step );
    }
    rc->f_last_qscale_type[t] = q;
    if( t != SLICE_TYPE_B )
        rc->i_last_non_b_type = t;
    if( t == SLICE_TYPE_I )
    {
        rc->f_p_qp_weight_last = rc->f_p_qp_weight;
        rc->f_p_qp_weight = 0;
        rc->f_p_qp_acc = 0;
    }
    else if( t == SLICE_TYPE_P )
    {
        float m = plan_intra_mask( rc, rce );
        rc->f_p_qp_acc = m * ( qenc_qscale2qp( (float)q ) + rc->f_p_qp_acc );
        rc->f_p_qp_weight = m * ( 1 + rc->f_p_qp_weight );
    }
    qenc_zone_t *zone = qenc_ratecontrol_get_zone( h, frame );
    if( zone )
        q = zone->b_force_qp ? qenc_qp2qscale( (float)zone->i_qp ) : q / zone->f_bitrate_factor;
    return q;
}

/* Walks the planned buffer in coded order from position *t0, starting from
 * fills[*t0 - 1], storing the fill after each frame.  With over the walk
 * follows the buffer's fill: a span runs from a nearly empty point to the
 * next nearly full one, where the plan leaves bits unused.  Otherwise it
 * follows the buffer's emptiness: a span runs from nearly full to nearly
 * empty, where the buffer would run dry.  1 with the span in *t0..*t1. */
int plan_find_underflow( qenc_t *h, const int *order, double *fills, int *t0, int *t1, int over )
{
    qenc_ratecontrol_t *rc = h->rc;
    const double size = rc->f_vbv_size;
    const double sign = over ? 1.0 : -1.0;
    double fill = fills[*t0 - 1];
    int start = -1, end = -1;
    for( int i = *t0; i < rc->num_entries; i++ )
    {
        const ratecontrol_entry_t *e = &rc->entries[order[i]];
        fill += sign * ( plan_seconds( h, e->i_cpb_duration ) * rc->f_vbv_maxrate - qenc_qscale2bits( e, e->new_qscale ) );
        fill = QENC_MIN( QENC_MAX( fill, 0.0 ), size );
        fills[i] = fill;
        if( fill <= 0.1 * size || i == 0 )
        {
            if( end >= 0 )
                break;
            start = i;
        }
        else if( fill >= 0.9 * size && start >= 0 )
            end = i;
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

/* Scales the planned qscales of the span (its first frame excluded unless
 * it is the stream's first) within qmin..qmax; 1 when any of them moved. */
int plan_fix_underflow( qenc_t *h, const int *order, int t0, int t1, double adjustment, double qmin, double qmax )
{
    int changed = 0;
    for( int i = t0 + ( t0 > 0 ); i <= t1; i++ )
    {
        ratecontrol_entry_t *e = &h->rc->entries[order[i]];
        double q = QENC_MIN( QENC_MAX( e->new_qscale, qmin ), qmax );
        q = QENC_MIN( QENC_MAX( q * adjustment, qmin ), qmax );
        changed |= q != e->new_qscale;
        e->new_qscale = q;
    }
    return changed;
}

/* Runs the fixes from the stream's start until no span is left or a fix
 * could not move anything (every frame of the span at its limit); 0 then. */
int plan_fix_spans( qenc_t *h, const int *order, double *fills, double first_fill, int over, double adjustment )
{
    const double qmin = qenc_qp2qscale( (float)h->param.rc.i_qpmin );
    const double qmax = qenc_qp2qscale( (float)h->param.rc.i_qpmax );
    int t0 = 0, t1 = 0, moved = 1;
    fills[-1] = first_fill;
    while( moved && plan_find_underflow( h, order, fills, &t0, &t1, over ) )
    {
        moved = plan_fix_underflow( h, order, t0, t1, adjustment, qmin, qmax );
        t0 = t1;
    }
    return moved;
}

/* Fits the plan into the VBV buffer: spans where the buffer would run dry
 * take 0.1 % coarser quantisers, spans where it would sit full take finer
 * ones by how far the plan falls short of the bitrate, repeated while the
 * plan grows and stays under the bitrate.  The first round only removes
 * underflows: its plan meets the bitrate already, and spending more in
 * full spans before anything was taken out elsewhere would overshoot it
 * (the adjustment of that round is 1).  Each entry keeps the buffer fill
 * the plan expects after it.  Returns the planned bits. */
double plan_vbv( qenc_t *h, const int *order, double *fills, double available )
{
    qenc_ratecontrol_t *rc = h->rc;
    const double size = rc->f_vbv_size, init = h->param.rc.f_vbv_init;
    double expected = 0, prev;
    int first = 1, underflow_fixed = 1;
    do
    {
        prev = expected;
        if( !first )
            plan_fix_spans( h, order, fills, size * init, 1,
                            QENC_MIN( QENC_MAX( expected / available, 0.9 ), 0.999 ) );
        underflow_fixed = plan_fix_spans( h, order, fills, size * ( 1 - init ), 0, 1.001 );
        expected = plan_count_expected_bits( rc, order );
        first = 0;
    } while( expected < 0.995 * available && (int64_t)( expected + 0.5 ) > (int64_t)( prev + 0.5 ) );
    if( !underflow_fixed )
        qenc_log( h, QENC_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n" );
    for( int k = 0; k < rc->num_entries; k++ )
        rc->entries[order[k]].f_expected_vbv = size - fills[k];
    return expected;
}

} // namespace

int qenc_ratecontrol_plan_2pass( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    const int n = rc->num_entries;
    double available = 0, constant = 0;
    for( int i = 0; i < n; i++ )
    {
        available += plan_seconds( h, rc->entries[i].i_duration ) * h->param.rc.i_bitrate * 1000.0;
        constant += rc->entries[i].i_misc_bits;
    }
    available = floor( available );   /* whole bits (a cast would overflow for absurd durations) */
    if( available < constant )
    {
        qenc_log( h, QENC_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                  (int)( constant * rc->f_fps / ( n * 1000.0 ) ) );
        return -1;
    }

    int *order = plan_coded_order( rc );
    const int filter_size = (int)( h->param.rc.f_qblur * 4 ) | 1;
    /* the quantisers of a bisection round, their blurred values and, with
     * VBV, the planned buffer fills (one more for the fill before the first) */
    double *qscale = (double *)qenc_malloc( ( 3 * n + 1 ) * (int)sizeof(double) );
    if( !order || !qscale )
    {
        qenc_free( order );
        qenc_free( qscale );
        return -1;
    }
    double *blurred = qscale + n;
    plan_blur( h, rc, order );

    double expected = 1;
    for( int k = 0; k < n; k++ )
    {
        ratecontrol_entry_t *rce = &rc->entries[order[k]];
        double q = qenc_ratecontrol_get_qscale( h, rce, 1.0, order[k] );
        rc->f_last_qscale_type[rce->i_slice_type] = q;
        expected += qenc_qscale2bits( rce, q );
    }
    const double step_mult = available / expected;
    const double base = pow( rc->i_mb_count * ( h->param.i_bframes ? 120.0 : 80.0 ), 1.0 - rc->f_qcomp );
    const double qblur = h->param.rc.f_qblur;

    double rate_factor = 0;
    for( double step = 1e4 * step_mult; step > 1e-7 * step_mult; step *= 0.5 )
    {
        rate_factor += step;
        rc->i_last_non_b_type = -1;
        rc->f_p_qp_weight_last = 1;
        rc->f_p_qp_weight = 0;
        rc->f_p_qp_acc = 0;
        for( int t = 0; t < 3; t++ )
            rc->f_last_qscale_type[t] = base / rate_factor;
        for( int k = 0; k < n; k++ )
        {
            ratecontrol_entry_t *rce = &rc->entries[order[k]];
            qscale[k] = qenc_ratecontrol_get_qscale( h, rce, rate_factor, -1 );
            rc->f_last_qscale_type[rce->i_slice_type] = qscale[k];
        }
        for( int k = n - 1; k >= 0; k-- )
            qscale[k] = plan_limited_difference( h, rc, &rc->entries[order[k]], qscale[k], order[k] );
        for( int k = 0; k < n; k++ )
        {
            double q = qscale[k];
            if( filter_size > 1 )
            {
                double num = 0, den = 0;
                const int t = rc->entries[order[k]].i_slice_type;
                for( int j = k - filter_size / 2; j <= k + filter_size / 2; j++ )
                {
                    if( j < 0 || j >= n || rc->entries[order[j]].i_slice_type != t )
                        continue;
                    double c = qblur ? exp( -( j - k ) * ( j - k ) / ( qblur * qblur ) ) : 1.0;
                    num += qscale[j] * c;
                    den += c;
                }
                q = num / den;
            }
            blurred[k] = q;
        }
        expected = 0;
        for( int k = 0; k < n; k++ )
        {
            ratecontrol_entry_t *rce = &rc->entries[order[k]];
            rce->new_qscale = qenc_ratecontrol_clip_qscale( h, rce->i_slice_type, blurred[k] );
            expected += qenc_qscale2bits( rce, rce->new_qscale );
        }
        if( expected > available )
            rate_factor -= step;
    }

    if( rc->b_vbv_active )
        plan_vbv( h, order, blurred + n + 1, available );
    expected = plan_count_expected_bits( rc, order );
    if( fabs( expected / available - 1.0 ) > 0.01 )
    {
        double avgq = 0;
        for( int i = 0; i < n; i++ )
            avgq += rc->entries[i].new_qscale;
        avgq = qenc_qscale2qp( (float)( avgq / n ) );
        /* with VBV a plan under the bitrate is the buffer's doing */
        if( expected > available || !rc->b_vbv_active )
            qenc_log( h, QENC_LOG_WARNING, "Error: 2pass curve failed to converge\n" );
        qenc_log( h, QENC_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                  (float)h->param.rc.i_bitrate, expected * rc->f_fps / ( n * 1000.0 ), avgq );
        if( expected < available && avgq < h->param.rc.i_qpmin + 2 )
        {
            if( h->param.rc.i_qpmin < 1 )
                qenc_log( h, QENC_LOG_WARNING, "try reducing target bitrate\n" );
            else
                qenc_log( h, QENC_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n", h->param.rc.i_qpmin );
        }
        else if( expected > available && avgq > h->param.rc.i_qpmax - 2 )
        {
            if( h->param.rc.i_qpmax > 68 )
                qenc_log( h, QENC_LOG_WARNING, "try increasing target bitrate\n" );
            else
                qenc_log( h, QENC_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n", h->param.rc.i_qpmax );
        }
        else if( !rc->b_vbv_active )
            qenc_log( h, QENC_LOG_WARNING, "internal error\n" );
    }
    /* the frame-level state starts afresh for the encode */
    rc->i_last_non_b_type = -1;
    rc->f_p_qp_weight = 0;
    rc->f_p_qp_acc = 0;
    qenc_free( order );
    qenc_free( qscale );
    return 0;
}

namespace {

/* Bits of the frames other frame threads are coding now, which the output
 * so far does not count yet: their planned sizes with VBV, a frame's share
 * of the bitrate each without. */
double twopass_bits_in_flight( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( !rc->b_vbv_active )
        return (double)(int64_t)( QENC_MIN( h->i_frame, h->i_thread_frames - 1 ) * rc->f_bitrate / rc->f_fps );
    double bits = 0;
    if( h->i_thread_frames > 1 )
    {
        const int j = (int)( rc - h->thread[0]->rc );
        for( int i = 1; i < h->i_thread_frames; i++ )
        {
            qenc_t *t = h->thread[( j + i ) % h->i_thread_frames];
            if( t->b_thread_active )
                bits += (double)(int64_t)QENC_MAX( t->rc->f_size_planned, (double)t->rc->f_size_estimated );
        }
    }
    return bits;
}

/* Raises q while this frame would leave the buffer below the fill the plan
 * expects after it (less so the fuller the plan expects it), or empty. */
double twopass_vbv_qscale( qenc_t *h, const ratecontrol_entry_t *rce, double q, double lmax )
{
    qenc_ratecontrol_t *rc = h->rc;
    const double fullness = rce->f_expected_vbv / rc->f_vbv_size;
    double qmax = fullness < 0.05 ? lmax : QENC_MAX( q * ( 2 - fullness ), rce->new_qscale );
    qmax = QENC_MIN( qmax, lmax );
    double expected_fill = rc->f_vbv_fill + rc->f_vbv_inflow - qenc_qscale2bits( rce, q );
    while( ( expected_fill < rce->f_expected_vbv / ( 1 + fullness ) && q < qmax ) || ( expected_fill < 0 && q < lmax ) )
    {
        q *= 1.05;
        expected_fill = rc->f_vbv_fill + rc->f_vbv_inflow - qenc_qscale2bits( rce, q );
    }
    return q;
}

} // namespace

double qenc_ratecontrol_2pass_qscale( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    ratecontrol_entry_t *rce = rc->rce;
    const int type = h->sh.i_type;
    const double lmin = rc->f_qscale_min[type], lmax = rc->f_qscale_max[type];
    const double total_bits = 8.0 * (double)( h->stat.i_frame_size[SLICE_TYPE_I] + h->stat.i_frame_size[SLICE_TYPE_P]
                                            + h->stat.i_frame_size[SLICE_TYPE_B] );
    double abr_buffer = 2 * rc->f_rate_tolerance * rc->f_bitrate;
    double predicted = total_bits + twopass_bits_in_flight( h );
    uint64_t last_expected = 0;
    const qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    for( int i = 0; i < rc0->num_entries; i++ )
        last_expected = QENC_MAX( last_expected, rc0->entries[i].i_expected_bits );
    /* The tolerance for running off the plan grows with the square root of
     * the time left, in seconds as the one-pass tolerance grows with the
     * time done.  Counted in frames it grew with the frame rate and the
     * length (23 times the bitrate over 500 frames), so a drift built up
     * early in the stream was only paid back in its last frames, too late:
     * the second pass landed 1.5 % over its bitrate. */
    if( rc0->num_entries > h->i_frame + 1 && last_expected > 0 )
    {
        double share_left = 1.0 - (double)rce->i_expected_bits / (double)last_expected;
        double time_left = QENC_MAX( share_left, 0.0 ) * rc0->num_entries / rc->f_fps;
        abr_buffer *= QENC_MAX( sqrt( time_left ), 0.5 );
    }
    double diff = predicted - (double)rce->i_expected_bits;
    double q = rce->new_qscale / qenc_clip3f( (float)( ( abr_buffer - diff ) / abr_buffer ), 0.5f, 2.0f );
    if( h->i_frame + 1 - h->i_thread_frames >= rc->f_fps && rc->f_expected_bits_sum > 0 )
    {
        double w = qenc_clip3f( (float)( (double)h->i_frame / rc0->num_entries * 100.0 ), 0.0f, 1.0f );
        q *= pow( total_bits / rc->f_expected_bits_sum, w );
    }
    if( rc->b_vbv_active )
    {
        /* The row control keeps a frame at or above the QP it would have
         * without the buffer: this frame's, never one left by another frame
         * (a B frame's higher QP would hold the next P frame up). */
        rc->f_qp_unconstrained = qenc_qscale2qp( qenc_clip3f( (float)q, (float)lmin, (float)lmax ) );
        q = twopass_vbv_qscale( h, rce, q, lmax );
        rc->i_last_cost = qenc_slicetype_current_frame_cost( h );
    }
    return qenc_clip3f( (float)q, (float)lmin, (float)lmax );
}

namespace {

/* The plain decision of pictures past the end of the statistics: no
 * statistics, no adaptive B-frames, scene cuts or tree, one B-frame. */
void past_end_settings( qenc_param_t *p )
{
    p->rc.b_stat_read = 0;
    p->i_b_adapt = 0;
    p->i_scenecut = 0;
    p->rc.b_mbtree = 0;
    p->i_bframes = QENC_MIN( p->i_bframes, 1 );
}

} // namespace

void qenc_ratecontrol_2pass_decide_past_end( qenc_t *h )
{
    /* (a reader on its own, as the statistics fuzzer runs it, has neither
     * thread contexts nor a lookahead) */
    qenc_ratecontrol_t *rc0 = h->thread[0] ? h->thread[0]->rc : h->rc;
    /* The decision runs on one thread only (the lookahead's, or the
     * caller's without one), so the flag needs no lock. */
    if( !rc0->b_stats_end_decided )
    {
        rc0->b_stats_end_decided = 1;
        qenc_log( h, QENC_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc0->num_entries );
        if( h->param.i_b_adapt )
            qenc_log( h, QENC_LOG_ERROR, "disabling adaptive B-frames\n" );
    }
    /* While the group being decided is still the earlier pass's, its types
     * (B runs of any length) must stand: the plain decision starts with the
     * first group past the end. */
    qenc_frame_t *first = h->lookahead ? h->lookahead->work_list.list[0] : NULL;
    if( first && first->i_frame < rc0->num_entries )
        return;
    /* A lookahead thread decides on its own context, which codes nothing.
     * Without one the decision runs on the context that codes the next
     * picture, which the earlier pass may still cover: it takes only the
     * settings that change no picture decided already; the rest follows
     * when a context starts a picture past the end. */
    if( h->param.i_sync_lookahead )
        past_end_settings( &h->param );
    else
    {
        h->param.i_b_adapt = 0;
        h->param.i_scenecut = 0;
        h->param.i_bframes = QENC_MIN( h->param.i_bframes, 1 );
    }
}

void qenc_ratecontrol_2pass_start_past_end( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    if( rc->b_past_stats )
        return;
    /* Pictures start in coded order on the caller's thread, so the first
     * one past the end chooses the QPs for every later one, from the P
     * frames finished before it. */
    if( !rc0->b_stats_end_qp_set )
    {
        const qenc_stat_t *st = &h->thread[0]->stat;
        const int n = st->i_frame_count[SLICE_TYPE_P];
        const int qp = n ? (int)( 1 + st->f_frame_qp[SLICE_TYPE_P] / n ) : 24;
        const float qscale = qenc_qp2qscale( (float)qp );
        rc0->i_stats_end_qp[SLICE_TYPE_P] = qenc_clip3( qp, 0, QENC_QP_MAX );
        rc0->i_stats_end_qp[SLICE_TYPE_I] =
            qenc_clip3( (int)( qenc_qscale2qp( qscale / fabsf( h->param.rc.f_ipratio ) ) + 0.5f ), 0, QENC_QP_MAX );
        rc0->i_stats_end_qp[SLICE_TYPE_B] =
            qenc_clip3( (int)( qenc_qscale2qp( qscale * fabsf( h->param.rc.f_pbratio ) ) + 0.5f ), 0, QENC_QP_MAX );
        rc0->b_stats_end_qp_set = 1;
        qenc_log( h, QENC_LOG_ERROR, "continuing anyway, at constant QP=%d\n", rc0->i_stats_end_qp[SLICE_TYPE_P] );
    }
    rc->b_past_stats = 1;
    rc->b_two_pass = 0;
    rc->b_adaptive_rate = 0;
    rc->rce = NULL;
    memcpy( rc->i_qp_const, rc0->i_stats_end_qp, sizeof(rc->i_qp_const) );
    h->param.rc.i_rc_method = QENC_RC_CQP;
    h->param.rc.i_qp = rc->i_qp_const[SLICE_TYPE_P];
    past_end_settings( &h->param );
}
