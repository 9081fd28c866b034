/* Rate control of whole frames: the QP of a frame before its slices, the
 * one-pass estimates (CRF, ABR, B frames from their neighbours), the VBV and
 * range limits, the size predictors and the accounting after the slices. */
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_stats.h"

#include <math.h>
#include <string.h>

#include "encoder/slicetype.h"

namespace {

/* Durations of frames as the complexity measure sees them (seconds). */
constexpr double BASE_FRAME_DURATION = 0.04;
constexpr double MIN_FRAME_DURATION = 0.01;
constexpr double MAX_FRAME_DURATION = 1.00;

struct frame_durations_t { double base, min, max; };

frame_durations_t rc_durations( qenc_t *h )
{
    // Halving all three values keeps the ratio of base to clipped duration unchanged for frames
    // that last half as long: 0.02 s against a base of 0.02 gives 1, where the normal base would
    // give 2.
    if( h->param.i_frame_packing == 5 )
        return { BASE_FRAME_DURATION / 2, MIN_FRAME_DURATION / 2, MAX_FRAME_DURATION / 2 };
    return { BASE_FRAME_DURATION, MIN_FRAME_DURATION, MAX_FRAME_DURATION };
}

// The limits bound the ratio base / duration that callers form: with the normal values it lies
// between 0.04 / 1.00 = 0.04 and 0.04 / 0.01 = 4, so a very short or very long frame cannot
// dominate the complexity.
double clip_duration( qenc_t *h, double d )
{
    frame_durations_t fd = rc_durations( h );
    return qenc_clip3f( (float)d, (float)fd.min, (float)fd.max );
}

int slice_type_of( int frame_type )
{
    return IS_QENC_TYPE_I( frame_type ) ? SLICE_TYPE_I : IS_QENC_TYPE_B( frame_type ) ? SLICE_TYPE_B : SLICE_TYPE_P;
}

double frames_bits_so_far( qenc_t *h )
{
    return 8.0 * (double)( h->stat.i_frame_size[SLICE_TYPE_I] + h->stat.i_frame_size[SLICE_TYPE_P]
                         + h->stat.i_frame_size[SLICE_TYPE_B] );
}

/* Quantiser of a B frame from its nearest references. */
double estimate_qscale_b( qenc_t *h )
{
    // Works in QP rather than qscale, so the offsets simply add. Both nearest references must
    // exist, since they are read without a test.
    qenc_ratecontrol_t *rc = h->rc;
    qenc_frame_t **ref = h->fref_nearest;
    double q0 = ref[0]->f_qp_avg_rc;
    double q1 = ref[1]->f_qp_avg_rc;
    int i0 = IS_QENC_TYPE_I( ref[0]->i_type );
    int i1 = IS_QENC_TYPE_I( ref[1]->i_type );
    int dt0 = abs( h->fenc->i_poc - ref[0]->i_poc );
    int dt1 = abs( h->fenc->i_poc - ref[1]->i_poc );
    double q;

    // A referenced B frame was given half the B offset on top of the P level (see the end of this
    // function). Taking it off again brings both references to P level before they are combined.
    if( ref[0]->i_type == QENC_TYPE_BREF )
        q0 -= rc->f_b_qp_offset / 2;
    if( ref[1]->i_type == QENC_TYPE_BREF )
        q1 -= rc->f_b_qp_offset / 2;

    if( i0 && i1 )
        q = ( q0 + q1 ) / 2 + rc->f_i_qp_offset;
    else if( i0 )
        q = q1;
    else if( i1 )
        q = q0;
    else
        q = ( q0 * dt1 + q1 * dt0 ) / ( dt0 + dt1 );

    if( h->fenc->i_type == QENC_TYPE_BREF )
        q += rc->f_b_qp_offset / 2;
    else
        q += rc->f_b_qp_offset;

    // The predicted size uses the cost of the last list 1 reference as its complexity.
    // ratecontrol_end() trains b_from_p_predictor with the same measure, so the two must change
    // together.
    qenc_frame_t *last_l1 = h->fref[1][h->i_ref[1] - 1];
    if( rc->b_two_pass && rc->b_vbv_active && rc->rce )
        rc->f_size_planned = qenc_qscale2bits( rc->rce, qenc_qp2qscale( (float)q ) );
    else
        rc->f_size_planned = qenc_predictor_size( rc->b_from_p_predictor, qenc_qp2qscale( (float)q ),
                                                  (float)last_l1->i_satd );
    // The cap changes the planned size alone; the quantiser of a B frame is not raised to meet it.
    if( rc->b_vbv_active )
    {
        rc->f_size_planned = QENC_MIN( rc->f_size_planned, rc->f_size_maximum );
        rc->i_last_cost = qenc_slicetype_current_frame_cost( h );
    }
    rc->f_size_estimated = (float)rc->f_size_planned;
    rc->f_qp_unconstrained = (float)q;
    return qenc_qp2qscale( (float)q );
}

/* The one-pass estimate of an I or P frame from its lowres cost. */
double estimate_qscale_one_pass( qenc_t *h, double *overflow )
{
    qenc_ratecontrol_t *rc = h->rc;
    frame_durations_t fd = rc_durations( h );
    double total_bits = frames_bits_so_far( h );
    double abr_buffer = 2 * rc->f_rate_tolerance * rc->f_bitrate;
    ratecontrol_entry_t rce = {};
    double q;

    rc->i_last_cost = qenc_slicetype_current_frame_cost( h );
    // A running average in which each older frame weighs half as much as the next. From zero,
    // costs 100 and 200 at base duration give sums 100 and 250 and counts 1 and 1.5, hence
    // averages 100 and 166.7.
    rc->f_short_cplx_sum = rc->f_short_cplx_sum * 0.5
                         + rc->i_last_cost * fd.base / clip_duration( h, h->fenc->f_duration_seconds );
    rc->f_short_cplx_count = rc->f_short_cplx_count * 0.5 + 1;

    // A stand-alone entry lets one pass share qenc_ratecontrol_get_qscale() with the two-pass
    // code. The lowres cost takes the place of texture bits, so a cost of 0 selects that
    // function's fallback to the last qscale.
    rce.i_tex_bits = rc->i_last_cost;
    rce.i_mv_bits = 0;
    rce.f_qscale = 1;
    rce.i_inter_mbs = rc->i_mb_count;
    rce.f_blurred_cplx = (float)( rc->f_short_cplx_sum / rc->f_short_cplx_count );
    rce.i_slice_type = h->sh.i_type;
    rce.i_frame_type = h->fenc->i_type;
    rce.i_duration = h->fenc->i_duration_fields;
    rce.i_cpb_duration = h->fenc->i_cpb_duration_fields;

    // CRF has a fixed rate factor and no bitrate to catch up with, so it leaves before the
    // overflow correction and *overflow keeps the caller's 1.0.
    if( h->param.rc.i_rc_method == QENC_RC_CRF )
        return qenc_ratecontrol_get_qscale( h, &rce, rc->f_crf_factor, h->fenc->i_frame );

    // The rate factor is the ratio of two sums that ratecontrol_end() decays and extends after
    // each frame with a known complexity.
    q = qenc_ratecontrol_get_qscale( h, &rce, rc->f_wanted_bits / rc->f_complexity_sum, h->fenc->i_frame );
    if( !rc->b_strict_cbr && rc->i_last_cost )
    {
        // Frames still being coded by other threads are not in total_bits yet, so they are left
        // out of the elapsed time too. With one thread this is simply i_frame.
        int frames_done = h->i_frame + 1 - h->i_thread_frames;
        double time_done = frames_done / rc->f_fps;
        if( h->param.b_vfr_input && frames_done > 0 )
            time_done = (double)( h->fenc->i_pts_reordered - h->i_reordered_pts_delay )
                      * h->param.i_timebase_num / h->param.i_timebase_den;
        double wanted = time_done * rc->f_bitrate;
        if( wanted > 0 )
        {
            // The tolerated deviation grows with the square root of time, so early errors are
            // corrected harder. At 1000000 bit/s, tolerance 1 and 4 s, the buffer is 2000000 * 2 =
            // 4000000; having spent 5000000 bits instead of 4000000 gives an overflow of 1.25.
            abr_buffer *= QENC_MAX( 1.0, sqrt( time_done ) );
            *overflow = qenc_clip3f( (float)( 1.0 + ( total_bits - wanted ) / abr_buffer ), 0.5f, 2.0f );
            q *= *overflow;
        }
    }
    return q;
}

int find_level_mincr( qenc_t *h, int *mbps )
{
    /* A level not in the table takes the highest level's limits rather than
     * the table's end row (whose ratio of 0 would divide by zero). */
    const qenc_level_t *l = qenc_level_limits;
    while( l[1].level_idc && l->level_idc != h->param.i_level )
        l++;
    *mbps = l->mbps;
    // mincr divides the size limit, so a larger value means smaller frames: 4 instead of 2 halves
    // the maximum.
    return h->param.b_bluray_compat ? 4 : l->mincr;
}

} // namespace

// Constant QP ignores the configured minimum and maximum and allows the full range; the other
// methods obey them.
void qenc_ratecontrol_qp_range( const qenc_t *h, int *qp_min, int *qp_max )
{
    if( h->param.rc.i_rc_method == QENC_RC_CQP )
    {
        *qp_min = 0;
        *qp_max = QENC_QP_MAX;
    }
    else
    {
        *qp_min = h->param.rc.i_qpmin;
        *qp_max = h->param.rc.i_qpmax;
    }
}

// Coefficient and offset are decayed sums over f_count observations, hence the division by the
// count. Coefficient 2, offset 100, count 2, complexity 1000 and q 5 predict (2000 + 100) / 10 =
// 210 bits. Neither q nor the count may be 0. Size is inverse to q, which the VBV code relies on
// when it scales q by a ratio of sizes.
float qenc_predictor_size( const qenc_predictor_t *p, float q, float complexity )
{
    return ( p->f_coeff * complexity + p->f_offset ) / ( q * p->f_count );
}

void qenc_predictor_update( qenc_predictor_t *p, float q, float complexity, float bits )
{
    // Dividing by a tiny complexity would give a meaningless coefficient, and by 0 an infinite one
    // that the decay would never remove.
    if( complexity < 10 )
        return;
    float old_coeff = p->f_coeff / p->f_count;
    float new_coeff = bits * q / complexity;
    // One frame may move the coefficient by at most a factor of 1.5, and the offset takes the
    // rest. With old coefficient 1 and complexity 1000, bits * q = 3000 gives 1.5 and offset 1500.
    // For 500 the clipped 0.667 would need a negative offset, so the unclipped 0.5 is used with
    // offset 0. Either way the new pair reproduces this frame exactly.
    float new_coeff_clipped = qenc_clip3f( new_coeff, old_coeff * 0.6666667f, old_coeff * 1.5f );
    float new_offset = bits * q - new_coeff_clipped * complexity;
    if( new_offset >= 0 )
        new_coeff = new_coeff_clipped;
    else
        new_offset = 0;
    p->f_count  = p->f_count  * p->f_decay + 1;
    p->f_coeff  = p->f_coeff  * p->f_decay + new_coeff;
    p->f_offset = p->f_offset * p->f_decay + new_offset;
}

double qenc_qscale2bits( const ratecontrol_entry_t *rce, double q )
{
    if( q < 0.1 )
        q = 0.1;
    // Texture bits fall slightly faster than 1 / q, motion bits with its square root, and the rest
    // do not depend on q. Going from qscale 10 to 20 leaves about 47% of the texture and 71% of
    // the motion bits. The added 0.1 keeps the result falling with q even when there is no
    // texture.
    return pow( rce->f_qscale / q, 1.1 ) * ( rce->i_tex_bits + 0.1 )
         + sqrt( QENC_MAX( rce->f_qscale, 1.0 ) / QENC_MAX( q, 1.0 ) ) * rce->i_mv_bits
         + rce->i_misc_bits;
}

double qenc_ratecontrol_size_maximum( qenc_t *h )
{
    int mbps;
    int mincr = find_level_mincr( h, &mbps );
    if( h->sps->i_profile_idc == 110 )
        return 1e9;
    // The first frame has no earlier frame to measure a duration from, so its limit comes from the
    // picture size, with mbps / 172 as a floor for small pictures.
    if( h->i_frame == 0 )
        return 384.0 * 8 * QENC_MAX( h->mb.i_mb_width * h->mb.i_mb_height, mbps / 172 ) / mincr;
    // Ticks become seconds here. With mbps 245760, 0.04 s and mincr 2 the limit is about 15.1
    // million bits.
    double dur = (double)h->fenc->i_cpb_duration_fields * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
    return 384.0 * 8 * mbps * dur / mincr;
}

double qenc_ratecontrol_get_qscale( qenc_t *h, ratecontrol_entry_t *rce, double rate_factor, int frame )
{
    qenc_ratecontrol_t *rc = h->rc;
    // A negative frame number asks for a qscale without any zone applied.
    qenc_zone_t *zone = frame >= 0 ? qenc_ratecontrol_get_zone( h, frame ) : NULL;
    double q;

    // With macroblock tree the blurred complexity is not used; the base qscale depends on the
    // duration alone. At qcomp 0.6 a frame of 0.02 s gets (0.04 / 0.02) ^ 0.4 = 1.32, so frames
    // shown briefly are coded more coarsely.
    if( h->param.rc.b_mbtree )
    {
        frame_durations_t fd = rc_durations( h );
        double d = (double)rce->i_duration * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
        q = pow( fd.base / clip_duration( h, d ), 1.0 - h->param.rc.f_qcomp );
    }
    else
        q = pow( rce->f_blurred_cplx, 1.0 - rc->f_qcomp );

    // Without a usable complexity the last qscale of this slice type is repeated. The rate factor
    // is not applied, as that value already contains it, and f_last_complexity_power keeps its
    // earlier value.
    if( !isfinite( q ) || rce->i_tex_bits + rce->i_mv_bits == 0 )
        q = rc->f_last_qscale_type[rce->i_slice_type];
    else
    {
        // Stored before the rate factor is divided out, because ratecontrol_end() needs the bare
        // complexity to work out what the frame really cost.
        rc->f_last_complexity_power = q;
        q /= rate_factor;
        rc->f_last_qscale = q;
    }

    // Applied after the state above is stored, so a zone does not leak into f_last_qscale here. A
    // bitrate factor of 2 halves q.
    if( zone )
    {
        if( zone->b_force_qp )
            q = qenc_qp2qscale( (float)zone->i_qp );
        else
            q /= zone->f_bitrate_factor;
    }
    return q;
}

double qenc_ratecontrol_estimate_qscale( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    int type = h->sh.i_type;
    double overflow = 1.0;
    double q;

    // B frames follow their references and skip the VBV clipping and the per-type history below.
    if( type == SLICE_TYPE_B )
        return estimate_qscale_b( h );

    if( rc->b_two_pass )
        q = qenc_ratecontrol_2pass_qscale( h );
    else
        q = estimate_qscale_one_pass( h, &overflow );

    if( rc->b_two_pass )
        ;
    else if( type == SLICE_TYPE_I && h->param.i_keyint > 1 && rc->i_last_non_b_type != SLICE_TYPE_I )
        q = qenc_qp2qscale( (float)( rc->f_p_qp_acc / rc->f_p_qp_weight ) ) / fabs( h->param.rc.f_ipratio );
    else if( h->i_frame > 0 )
    {
        if( h->param.rc.i_rc_method != QENC_RC_CRF )
        {
            // Limits the change against the last frame of this type to one step, or two in the
            // direction that corrects a clear overflow or underflow. For a last qscale of 10 and a
            // step of 1.5 the upper limit is 15, or 22.5 once the overflow exceeds 1.1.
            double lmin = rc->f_last_qscale_type[type] / rc->f_qscale_step;
            double lmax = rc->f_last_qscale_type[type] * rc->f_qscale_step;
            if( overflow > 1.1 && h->i_frame > 3 )
                lmax *= rc->f_qscale_step;
            else if( overflow < 0.9 )
                lmin /= rc->f_qscale_step;
            q = qenc_clip3f( (float)q, (float)lmin, (float)lmax );
        }
    }
    else if( h->param.rc.i_rc_method == QENC_RC_CRF && rc->f_qcomp != 1 )
        q = qenc_qp2qscale( h->param.rc.f_crf ) / fabs( h->param.rc.f_ipratio );

    if( !rc->b_two_pass )
    {
        // Must precede the clipping, which reads this value to apply f_crf_max_step.
        rc->f_qp_unconstrained = qenc_qscale2qp( (float)q );
        q = qenc_ratecontrol_clip_qscale( h, type, q );
    }

    rc->f_last_qscale_type[type] = q;
    rc->f_last_qscale = q;
    if( h->fenc->i_frame == 0 && !( rc->b_two_pass && !rc->b_vbv_active ) )
        rc->f_last_qscale_type[SLICE_TYPE_P] = q * fabs( h->param.rc.f_ipratio );

    if( rc->b_two_pass && rc->b_vbv_active && rc->rce )
        rc->f_size_planned = qenc_qscale2bits( rc->rce, q );
    else
        rc->f_size_planned = qenc_predictor_size( &rc->size_pred[type], (float)q, (float)rc->i_last_cost );
    // In this mode each frame is meant to use exactly what flows in during its duration.
    if( rc->b_vbv_one_frame )
        rc->f_size_planned = rc->f_vbv_inflow;
    if( rc->b_vbv_active )
        rc->f_size_planned = QENC_MIN( rc->f_size_planned, rc->f_size_maximum );
    rc->f_size_estimated = (float)rc->f_size_planned;
    return q;
}

namespace {

/* Lookahead planning: raise q until the planned frames keep the buffer at
 * least half full (and, in CBR, lower it while the buffer would overflow). */
double clip_qscale_planned( qenc_t *h, int type, double q )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_frame_t *f = h->fenc;
    int iterations = 0;
    // Stopping once q has moved both ways prevents endless stepping around the target when no q
    // satisfies both limits.
    int raised = 0, lowered = 0;
    float ip = h->param.rc.f_ipratio, pb = h->param.rc.f_pbratio;
    while( iterations++ < 1000 && !( raised && lowered ) )
    {
        double fq[3];
        fq[SLICE_TYPE_P] = type == SLICE_TYPE_I ? q * ip : q;
        fq[SLICE_TYPE_B] = fq[SLICE_TYPE_P] * pb;
        fq[SLICE_TYPE_I] = fq[SLICE_TYPE_P] / ip;
        double fill = rc->f_vbv_fill - qenc_predictor_size( &rc->size_pred[type], (float)q, (float)rc->i_last_cost );
        double total = 0;
        // Leaves early as soon as the simulated buffer runs empty or over; the fill at that point
        // already tells which way q must move.
        for( int j = 0; j < QENC_LOOKAHEAD_WINDOW_MAX + 1 && fill >= 0 && fill <= rc->f_vbv_size; j++ )
        {
            double dur = f->f_planned_cpb_duration[j];
            total += dur;
            fill += rc->f_vbv_maxrate * dur;
            int t = f->i_planned_type[j];
            if( t == QENC_TYPE_AUTO )
                break;
            t = slice_type_of( t );
            fill -= qenc_predictor_size( &rc->size_pred[t], (float)fq[t], (float)f->i_planned_satd[j] );
        }
        // A low buffer may recover gradually instead of having to reach half at once. With size
        // 1000, fill 100 and a planned inflow of 400 the minimum is 100 + 200 = 300, not 500.
        double target_min = QENC_MIN( rc->f_vbv_fill + total * rc->f_vbv_maxrate * 0.5, rc->f_vbv_size * 0.5 );
        double target_max = qenc_clip3f( (float)( rc->f_vbv_fill - total * rc->f_vbv_maxrate * 0.5 ),
                                         (float)( rc->f_vbv_size * 0.8 ), (float)rc->f_vbv_size );
        if( fill < target_min )
        {
            q *= 1.01;
            raised = 1;
        }
        else if( rc->b_strict_cbr && fill > target_max )
        {
            q *= 0.9900990099009901;
            lowered = 1;
        }
        else
            break;
    }
    return q;
}

/* Without lookahead: keep room for this frame in the buffer. */
double clip_qscale_unplanned( qenc_t *h, int type, double q, double q0 )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( ( type == SLICE_TYPE_P || ( type == SLICE_TYPE_I && rc->i_last_non_b_type == SLICE_TYPE_I ) )
        && rc->f_vbv_fill / rc->f_vbv_size < 0.5 )
        q /= qenc_clip3f( (float)( 2.0 * rc->f_vbv_fill / rc->f_vbv_size ), 0.5f, 1.0f );

    double bits = qenc_predictor_size( &rc->size_pred[type], (float)q, (float)rc->i_last_cost );
    // A buffer worth at least five frames of input lets one frame take half of the fill; a smaller
    // one has to allow all of it.
    double max_fill_factor = h->param.rc.i_vbv_bufsize >= 5 * h->param.rc.i_vbv_maxrate / rc->f_fps ? 2 : 1;
    double min_fill_factor = rc->b_vbv_one_frame ? 1 : 2;
    double qf = 1.0;
    // Fill 1000, factor 2 and 2000 predicted bits give qf 0.25, so q is multiplied by 4 and the
    // size drops to 500. The 0.2 limits the rise to fivefold.
    if( bits > rc->f_vbv_fill / max_fill_factor )
        qf = qenc_clip3f( (float)( rc->f_vbv_fill / ( max_fill_factor * bits ) ), 0.2f, 1.0f );
    q /= qf;
    bits *= qf;
    if( bits < rc->f_vbv_inflow / min_fill_factor )
        q *= bits * min_fill_factor / rc->f_vbv_inflow;
    // The lowering just above can thus undo earlier raises but not go below the incoming q.
    return QENC_MAX( q0, q );
}

} // namespace

double qenc_ratecontrol_clip_qscale( qenc_t *h, int type, double q )
{
    qenc_ratecontrol_t *rc = h->rc;
    double lmin = rc->f_qscale_min[type];
    double lmax = rc->f_qscale_max[type];
    double q0 = q;
    if( rc->f_crf_max_step )
        lmax = QENC_MIN( lmax, (double)qenc_qp2qscale( (float)( rc->f_qp_unconstrained + rc->f_crf_max_step ) ) );

    // Without a cost the predictors have nothing to work on, so only the plain limits at the end
    // apply.
    if( rc->b_vbv_active && rc->i_last_cost > 0 )
    {
        if( h->param.rc.i_rc_lookahead > 0 )
            q = clip_qscale_planned( h, type, q );
        else
            q = clip_qscale_unplanned( h, type, q, q0 );

        double bits = qenc_predictor_size( &rc->size_pred[type], (float)q, (float)rc->i_last_cost );
        if( bits > rc->f_size_maximum )
            q *= bits / rc->f_size_maximum;

        // Looks at the P frame together with the B frames that follow it, to avoid spending so
        // little that the buffer overflows.
        if( type == SLICE_TYPE_P && !rc->b_vbv_one_frame )
        {
            qenc_frame_t *f = h->fenc;
            int nb = rc->i_bframes_next;
            bits = qenc_predictor_size( &rc->size_pred[type], (float)q, (float)rc->i_last_cost );
            double bbits = qenc_predictor_size( rc->b_from_p_predictor, (float)( q * h->param.rc.f_pbratio ),
                                                (float)rc->i_last_cost );
            double bdur = 0;
            for( int i = 1; i <= nb && i < QENC_LOOKAHEAD_WINDOW_MAX + 1; i++ )
                bdur += f->f_planned_cpb_duration[i];
            // B frames that need more than their own inflow drain the buffer, so they are dropped
            // from the sum.
            if( bbits * nb > bdur * rc->f_vbv_maxrate )
                nb = 0;
            double pbbits = bits + nb * bbits;
            // The bits that must be spent to stay within the buffer. With fill 900, size 1000 and
            // inflow 300 it is 200; 100 predicted bits then halve q, unless the P frame alone
            // would exceed half the buffer.
            double space = rc->f_vbv_fill + ( bdur + f->f_planned_cpb_duration[0] ) * rc->f_vbv_maxrate - rc->f_vbv_size;
            if( pbbits < space )
                q *= QENC_MAX( pbbits / space, bits / ( 0.5 * rc->f_vbv_size ) );
            q = QENC_MAX( q0 / 2, q );
        }
        // Only strict CBR may keep a q below the requested one; otherwise VBV can raise it but not
        // lower it.
        if( !rc->b_strict_cbr )
            q = QENC_MAX( q0, q );
    }

    // Also keeps the two-pass curve below from dividing by log( lmax ) - log( lmin ) = 0.
    if( lmin == lmax )
        return lmin;
    if( rc->b_two_pass )
    {
        // Two-pass uses a smooth S curve between the logarithms of the limits instead of a hard
        // cut. The geometric middle maps to itself, while q = lmin lands about 12% of the way up,
        // so different values near a limit stay distinct.
        double a = log( lmin ), b = log( lmax );
        double x = ( log( q ) - a ) / ( b - a ) - 0.5;
        return exp( a + ( b - a ) / ( 1 + exp( -4 * x ) ) );
    }
    return qenc_clip3f( (float)q, (float)lmin, (float)lmax );
}

void qenc_ratecontrol_start( qenc_t *h, int i_force_qp, int overhead )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_zone_t *zone = qenc_ratecontrol_get_zone( h, h->fenc->i_frame );
    float q;

    // Reconfigures on entering a zone whose parameters differ from the previous frame's. Frames
    // outside zones reset zone_prev, so re-entering the same zone reconfigures again.
    if( zone && ( !rc->zone_prev || zone->param != rc->zone_prev->param ) )
        qenc_encoder_reconfig( h, zone->param );
    rc->zone_prev = zone;

    if( rc->b_vbv_active )
    {
        memset( h->fdec->i_row_bits, 0, h->mb.i_mb_height * sizeof(int) );
        memset( h->fdec->f_row_qp, 0, h->mb.i_mb_height * sizeof(float) );
        memset( h->fdec->f_row_qscale, 0, h->mb.i_mb_height * sizeof(float) );
        rc->row_predictors = rc->row_predictor_table[h->sh.i_type];
        // Bits that enter the buffer during this frame. This and f_size_maximum must be set before
        // the qscale is estimated below, which reads both.
        rc->f_vbv_inflow = (double)h->fenc->i_cpb_duration_fields * rc->f_vbv_maxrate
                         * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
        qenc_ratecontrol_update_vbv_plan( h, overhead );
        rc->f_size_maximum = qenc_ratecontrol_size_maximum( h );
    }

    // Kept through the following B frames, where ratecontrol_end() divides their total bits by it.
    if( h->sh.i_type != SLICE_TYPE_B )
        rc->i_bframes_next = h->fenc->i_bframe_count;

    rc->rce = NULL;
    // The entries are reached through the first thread's state, whichever thread codes the frame.
    const qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    if( rc0->entries && h->fenc->i_frame >= rc0->num_entries )
        qenc_ratecontrol_2pass_start_past_end( h );
    else if( h->param.rc.b_stat_read && rc0->entries )
        rc->rce = &rc0->entries[h->fenc->i_frame];

    if( rc->b_adaptive_rate )
        q = qenc_qscale2qp( (float)qenc_ratecontrol_estimate_qscale( h ) );
    else if( rc->b_two_pass && rc->rce )
    {
        rc->rce->new_qscale = qenc_ratecontrol_estimate_qscale( h );
        q = qenc_qscale2qp( (float)rc->rce->new_qscale );
    }
    else
    {
        if( h->fenc->i_type == QENC_TYPE_BREF )
            q = (float)( ( rc->i_qp_const[SLICE_TYPE_B] + rc->i_qp_const[SLICE_TYPE_P] ) / 2 );
        else
            q = (float)rc->i_qp_const[h->sh.i_type];
        if( zone )
        {
            // A forced QP is meant for P frames; other types keep their distance. With P 23 and B
            // 25, forcing 30 gives B 32. A bitrate factor of 2 lowers the QP by 6.
            if( zone->b_force_qp )
                q += zone->i_qp - rc->i_qp_const[SLICE_TYPE_P];
            else
                q -= 6.0f * log2f( zone->f_bitrate_factor );
        }
    }
    // The value is stored plus one so that 0 can mean "not forced": 1 forces QP 0. The range
    // limits still apply afterwards.
    if( i_force_qp > 0 )
        q = (float)( i_force_qp - 1 );
    int qp_min, qp_max;
    qenc_ratecontrol_qp_range( h, &qp_min, &qp_max );
    q = qenc_clip3f( q, (float)qp_min, (float)qp_max );

    rc->f_qp_sum_rc = 0;
    rc->i_qp_sum_aq = 0;
    rc->i_frame_qp = qenc_clip3( (int)( q + 0.5f ), 0, QENC_QP_MAX );
    // Both averages hold the planned QP until ratecontrol_end() replaces them with the measured
    // ones.
    h->fdec->f_qp_avg_rc = h->fdec->f_qp_avg_aq = rc->f_qp_current = q;
    if( rc->rce )
        rc->rce->i_new_qp = rc->i_frame_qp;

    rc->f_p_qp_acc *= .95;
    rc->f_p_qp_weight = rc->f_p_qp_weight * .95 + 1;
    rc->f_p_qp_acc += q + ( h->sh.i_type == SLICE_TYPE_I ? rc->f_i_qp_offset : 0 );

    // Updated last, because the estimate above needs the type of the previous non-B frame.
    if( h->sh.i_type != SLICE_TYPE_B )
        rc->i_last_non_b_type = h->sh.i_type;
}

int qenc_ratecontrol_qp( qenc_t *h )
{
    int qp_min, qp_max;
    qenc_ratecontrol_qp_range( h, &qp_min, &qp_max );
    return qenc_clip3( (int)( h->rc->f_qp_current + 0.5f ), qp_min, qp_max );
}

int ratecontrol_end( qenc_t *h, int bits, int *filler )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_frame_stat_t *st = &h->stat.frame;
    const int *mbs = st->i_mb_count;

    /* Every macroblock type lands in exactly one of the three counts. */
    st->i_mb_count_skip = mbs[P_SKIP] + mbs[B_SKIP];
    st->i_mb_count_i = mbs[I_4x4] + mbs[I_8x8] + mbs[I_16x16] + mbs[I_PCM];
    st->i_mb_count_p = mbs[P_L0] + mbs[P_8x8] + mbs[B_8x8];
    // Relies on the B types being contiguous in the enum, with B_8x8 outside the range since it is
    // added separately.
    for( int i = B_DIRECT; i <= B_BI_BI; i++ )
        st->i_mb_count_p += mbs[i];

    // Turns the sums over macroblocks into averages; all code below depends on this having
    // happened.
    rc->f_qp_sum_rc /= h->mb.i_mb_count;
    h->fdec->f_qp_avg_rc = rc->f_qp_sum_rc;
    h->fdec->f_qp_avg_aq = (float)rc->i_qp_sum_aq / h->mb.i_mb_count;

    /* A frame without a measured complexity (no lowres cost) adds nothing
     * rather than an infinite complexity. */
    if( rc->b_adaptive_rate && rc->f_last_complexity_power > 0 )
    {
        // What the frame cost per unit of complexity, independent of its QP. B frames are coded at
        // a higher qscale, and the division by the ratio takes that out.
        double cplx = bits * qenc_qp2qscale( rc->f_qp_sum_rc ) / rc->f_last_complexity_power;
        if( h->sh.i_type == SLICE_TYPE_B )
            cplx /= fabs( h->param.rc.f_pbratio );
        // Both sums decay by the same factor, so their ratio, the ABR rate factor, forgets old
        // frames without shifting by itself.
        rc->f_complexity_sum = ( rc->f_complexity_sum + cplx ) * rc->f_window_decay;
        rc->f_wanted_bits = rc->f_window_decay * ( rc->f_wanted_bits + h->fenc->f_duration_seconds * rc->f_bitrate );
    }

    if( h->mb.b_qp_varies && h->sh.i_type == SLICE_TYPE_B )
    {
        rc->i_bframe_bits += bits;
        // The predictor learns once per run of B frames from their mean size: three frames with
        // 9000 bits in total count as 3000. The sum then restarts for the next run.
        if( h->fenc->b_last_bframe && rc->i_bframes_next > 0 )
        {
            qenc_predictor_update( rc->b_from_p_predictor, qenc_qp2qscale( rc->f_qp_sum_rc ),
                                   (float)h->fref[1][h->i_ref[1] - 1]->i_satd,
                                   (float)( rc->i_bframe_bits / rc->i_bframes_next ) );
            rc->i_bframe_bits = 0;
        }
    }

    // A failed write returns before the VBV update, so *filler is not set in that case.
    if( qenc_ratecontrol_stats_write_frame( h ) < 0 )
        return -1;
    // Uses the QP chosen at the start of the frame, not the measured average, so the sum follows
    // the plan.
    if( rc->b_two_pass && rc->rce )
        rc->f_expected_bits_sum += qenc_qscale2bits( rc->rce, qenc_qp2qscale( (float)rc->rce->i_new_qp ) );

    *filler = qenc_ratecontrol_update_vbv( h, bits );
    // Filler is counted in bytes and widened before the multiplication. The timing call comes last
    // because it needs the filler size.
    rc->i_filler_bits += 8 * (int64_t)*filler;
    qenc_ratecontrol_hrd_timing( h, bits, *filler );
    return 0;
}
