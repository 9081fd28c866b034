/* Planning of a later bitrate pass: every frame's quantiser from the
 * earlier pass's statistics such that the whole stream meets the bitrate,
 * and the per-frame correction while encoding. */
#include "encoder/ratecontrol_stats.h"

#include <math.h>

#include <algorithm>

#include "encoder/ratecontrol.h"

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

} // namespace

int qenc_ratecontrol_plan_2pass( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    const int n = rc->num_entries;
    if( rc->b_vbv_active )
    {
        qenc_log( h, QENC_LOG_ERROR, "multi-pass bitrate planning with a VBV buffer is not available in this build\n" );
        return -1;
    }
    double available = 0, constant = 0;
    for( int i = 0; i < n; i++ )
    {
        available += plan_seconds( h, rc->entries[i].i_duration ) * h->param.rc.i_bitrate * 1000.0;
        constant += rc->entries[i].i_misc_bits;
    }
    available = (double)(uint64_t)available;
    if( available < constant )
    {
        qenc_log( h, QENC_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                  (int)( constant * rc->f_fps / ( n * 1000.0 ) ) );
        return -1;
    }

    int *order = plan_coded_order( rc );
    const int filter_size = (int)( h->param.rc.f_qblur * 4 ) | 1;
    double *qscale = (double *)qenc_malloc( 2 * n * (int)sizeof(double) );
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

    expected = plan_count_expected_bits( rc, order );
    if( fabs( expected / available - 1.0 ) > 0.01 )
    {
        double avgq = 0;
        for( int i = 0; i < n; i++ )
            avgq += rc->entries[i].new_qscale;
        avgq = qenc_qscale2qp( (float)( avgq / n ) );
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
        else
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

double qenc_ratecontrol_2pass_qscale( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    ratecontrol_entry_t *rce = rc->rce;
    const int type = h->sh.i_type;
    const double lmin = rc->f_qscale_min[type], lmax = rc->f_qscale_max[type];
    const double total_bits = 8.0 * (double)( h->stat.i_frame_size[SLICE_TYPE_I] + h->stat.i_frame_size[SLICE_TYPE_P]
                                            + h->stat.i_frame_size[SLICE_TYPE_B] );
    double abr_buffer = 2 * rc->f_rate_tolerance * rc->f_bitrate;
    double predicted = total_bits
                     + (double)(int64_t)( QENC_MIN( h->i_frame, h->i_thread_frames - 1 ) * rc->f_bitrate / rc->f_fps );
    uint64_t last_expected = 0;
    const qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    for( int i = 0; i < rc0->num_entries; i++ )
        last_expected = QENC_MAX( last_expected, rc0->entries[i].i_expected_bits );
    if( rc0->num_entries > h->i_frame + 1 && last_expected > 0 )
    {
        double time_left = 1.0 - (double)rce->i_expected_bits / (double)last_expected;
        abr_buffer *= QENC_MAX( sqrt( QENC_MAX( time_left, 0.0 ) * rc0->num_entries ), 0.5 );
    }
    double diff = predicted - (double)rce->i_expected_bits;
    double q = rce->new_qscale / qenc_clip3f( (float)( ( abr_buffer - diff ) / abr_buffer ), 0.5f, 2.0f );
    if( h->i_frame + 1 - h->i_thread_frames >= rc->f_fps && rc->f_expected_bits_sum > 0 )
    {
        double w = qenc_clip3f( (float)( (double)h->i_frame / rc0->num_entries * 100.0 ), 0.0f, 1.0f );
        q *= pow( total_bits / rc->f_expected_bits_sum, w );
    }
    return qenc_clip3f( (float)q, (float)lmin, (float)lmax );
}
