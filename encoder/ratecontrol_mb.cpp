/* Rate control within a frame and across frames' buffers: the QP of each
 * macroblock, the row-by-row correction under VBV, the planning fill and
 * the HRD buffer with its filler and timing, the buffering-period values,
 * and the hand-overs between slice threads and between frame threads. */
#include "encoder/ratecontrol.h"

#include <math.h>
#include <string.h>

namespace {

/* Rows of the slice this context codes: the band with sliced threads. */
int slice_first_row( qenc_t *h ) { return h->i_threadslice_start; }
int slice_end_row( qenc_t *h ) { return h->i_threadslice_end; }

float predict_row_size( qenc_t *h, int y, float qscale )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_frame_t *fdec = h->fdec;
    int c = fdec->i_row_satd[y];
    float pred_s = qenc_predictor_size( &rc->row_predictors[0], qscale, (float)c );
    if( h->sh.i_type == SLICE_TYPE_I )
        return pred_s;
    qenc_frame_t *ref = h->fref[0][0];
    // The reference row was coded more coarsely than this candidate, so its detail has to be paid
    // for here: a second predictor with its own cost is added to the base.
    if( qscale < ref->f_row_qscale[y] )
        return pred_s + qenc_predictor_size( &rc->row_predictors[1], qscale, (float)fdec->i_row_satds[0][0][y] );
    // Scales the reference row's real bits by cost and by qscale, then averages them with the
    // base. With 1000 bits at cost 400 and qscale 2, a row of cost 500 at qscale 4 gives 1000 *
    // 500 / 400 = 1250, halved to 625.
    if( h->sh.i_type == SLICE_TYPE_P && ref->i_type == h->fdec->i_type && ref->f_row_qscale[y] > 0 )
    {
        int c_r = ref->i_row_satd[y];
        // The reference row counts only if its cost lies within half of this row's. A zero cost on
        // either side fails the test, so the division by c_r is never reached with zero.
        if( c_r > 0 && abs( c_r - c ) < c / 2 )
        {
            /* Row bits times a cost: 64-bit, as both grow with the rate. */
            int64_t t = (int64_t)ref->i_row_bits[y] * c / c_r;
            float pred_t = (float)t * ref->f_row_qscale[y] / qscale;
            return ( pred_s + pred_t ) * 0.5f;
        }
    }
    return pred_s;
}

int row_bits_so_far( qenc_t *h, int y )
{
    int bits = 0;
    for( int i = slice_first_row( h ); i <= y; i++ )
        bits += h->fdec->i_row_bits[i];
    return bits;
}

/* The row correction at the end of row y of a frame under VBV. */
void ratecontrol_row_end( qenc_t *h, int y )
{
    qenc_ratecontrol_t *rc = h->rc;
    const qenc_param_t *p = &h->param;
    // qenc_ratecontrol_mb stores this row's QP just before the call, so it is the start point for
    // the step limits below.
    float prev = h->fdec->f_row_qp[y];
    float abs_max = (float)p->rc.i_qpmax;
    if( rc->f_crf_max_step )
        abs_max = QENC_MIN( abs_max, (float)( rc->f_qp_unconstrained + rc->f_crf_max_step ) );
    // The first two loops below may move at most i_qpstep from this row's QP. The last loop tests
    // abs_max instead and may go past the step.
    float qp_max = QENC_MIN( prev + p->rc.i_qpstep, abs_max );
    float qp_min = QENC_MAX( prev - p->rc.i_qpstep, (float)p->rc.i_qpmin );
    // A B slice's next row is not coded finer than the same row of either nearest reference. The
    // QP is raised here, ahead of the early return, so the floor holds even when no correction
    // follows.
    if( h->sh.i_type == SLICE_TYPE_B && y + 1 < h->mb.i_mb_height )
    {
        qp_min = QENC_MAX( qp_min, QENC_MAX( h->fref[0][0]->f_row_qp[y + 1], h->fref[1][0]->f_row_qp[y + 1] ) );
        rc->f_qp_current = QENC_MAX( rc->f_qp_current, qp_min );
    }

    int b_sliced = p->b_sliced_threads && p->i_threads > 1;
    double planned = b_sliced ? rc->f_slice_size_planned : rc->f_size_planned;
    // The margin for prediction error is one row's share of the frame but at least 5%: 10 rows
    // give 0.1, 68 rows give 0.05.
    double max_frame_error = QENC_MAX( 0.05, 1.0 / h->mb.i_mb_height );
    double other_slices = 0;
    if( b_sliced )
    {
        double others = 0, others_planned = 0;
        for( int i = 0; i < p->i_threads; i++ )
        {
            qenc_ratecontrol_t *t = h->thread[i]->rc;
            if( t == rc )
                continue;
            others += t->f_size_estimated;
            others_planned += t->f_slice_size_planned;
        }
        // Each slice answers for only its share of the others' excess, otherwise all the slices
        // would correct the same overshoot in full. With 250 of 1000 bits planned here and the
        // others at 950 against 750 planned, the result is 200 * 0.25 + 750 = 800.
        other_slices = rc->f_size_planned
                     ? ( others - others_planned ) * ( rc->f_slice_size_planned / rc->f_size_planned ) + others_planned
                     : others_planned;
    }

    double left = rc->f_vbv_fill - rc->f_size_planned;
    double tolerance = left / p->i_threads * rc->f_rate_tolerance;
    auto predict = [&]() { return qenc_predict_row_size_sum( h, y, rc->f_qp_current ) + other_slices; };
    // b1 is the size of the whole frame: this slice's coded rows, its predicted rows and the other
    // slices' part. Only the predicted rows change with the QP.
    double b1 = predict();

    // Below 5% of the plan too little is coded to judge by, so the QP and the earlier size
    // estimate stay as they are.
    if( row_bits_so_far( h, y ) < 0.05 * planned )
        return;

    if( h->sh.i_type != SLICE_TYPE_I )
        tolerance *= 0.5;
    // Without strict CBR, spare room in the buffer does not buy a QP below the one chosen before
    // the VBV limits.
    if( !rc->b_strict_cbr )
        qp_min = QENC_MAX( qp_min, rc->f_qp_unconstrained );

    // Raises the QP in half steps while the frame would exceed its plan by more than the
    // tolerance, would use over half of the room the plan leaves, or is over plan at a QP still
    // below the unconstrained one.
    while( rc->f_qp_current < qp_max
           && ( b1 > rc->f_size_planned + tolerance
             || rc->f_vbv_fill - b1 < left * 0.5
             || ( b1 > rc->f_size_planned && rc->f_qp_current < rc->f_qp_unconstrained ) ) )
    {
        rc->f_qp_current += 0.5f;
        b1 = predict();
    }
    // Lowers the QP when the frame falls under 80% of its plan, or when the buffer would overflow
    // after the refill. With size 1000, fill 900 and inflow 300, a frame under 200 bits overflows,
    // and the 10% margin makes the limit 220.
    while( rc->f_qp_current > qp_min
           && ( rc->f_qp_current > h->fdec->f_row_qp[0] || rc->b_vbv_one_frame )
           && ( ( b1 < rc->f_size_planned * 0.8 && rc->f_qp_current <= prev )
             || b1 < ( rc->f_vbv_fill - rc->f_vbv_size + rc->f_vbv_inflow ) * 1.1 ) )
    {
        rc->f_qp_current -= 0.5f;
        b1 = predict();
    }
    // Runs last so that preventing underflow and keeping to the maximum frame size override both
    // loops above.
    while( rc->f_qp_current < abs_max
           && ( rc->f_vbv_fill - b1 < rc->f_vbv_inflow * max_frame_error
             || rc->f_size_maximum - b1 < rc->f_size_maximum * max_frame_error ) )
    {
        rc->f_qp_current += 0.5f;
        b1 = predict();
    }
    // The other slices' part is taken out again, because they add up these estimates themselves
    // and would count it twice.
    rc->f_size_estimated = (float)( b1 - other_slices );
}

} // namespace

// Gives the current macroblock its QP: the row's QP plus the adaptive offset, rounded and then
// clipped, so no offset can leave the allowed range. Frames kept as reference use f_qp_offset, the
// others f_qp_offset_aq.
int qenc_ratecontrol_mb_qp( qenc_t *h )
{
    float qp = h->rc->f_qp_current;
    if( h->param.rc.i_aq_mode )
    {
        const float *offsets = h->fdec->b_kept_as_ref ? h->fenc->f_qp_offset : h->fenc->f_qp_offset_aq;
        float offset = offsets ? offsets[h->mb.i_mb_xy] : 0.0f;
        /* Above the standard's range the offset fades out towards the top QP. */
        if( qp > QENC_QP_MAX_STANDARD )
            offset *= ( QENC_QP_MAX - qp ) * ( 1.f / ( QENC_QP_MAX - QENC_QP_MAX_STANDARD ) );
        qp += offset;
    }
    int qp_min, qp_max;
    qenc_ratecontrol_qp_range( h, &qp_min, &qp_max );
    return qenc_clip3( (int)( qp + 0.5f ), qp_min, qp_max );
}

// Adds the real bits of the slice's rows up to y to predictions for the rows after it at the given
// QP. On the last row nothing is left to predict and the sum is exact.
float qenc_predict_row_size_sum( qenc_t *h, int y, float qp )
{
    float qscale = qenc_qp2qscale( qp );
    float bits = (float)row_bits_so_far( h, y );
    for( int i = y + 1; i < slice_end_row( h ); i++ )
        bits += predict_row_size( h, i, qscale );
    return bits;
}

// Takes the bits of each macroblock after it is coded. They are added to the row's count, which is
// not cleared here and must start at zero. The remaining work waits for the last macroblock of the
// row, and the return value is always 0.
int qenc_ratecontrol_mb( qenc_t *h, int bits )
{
    qenc_ratecontrol_t *rc = h->rc;
    int y = h->mb.i_mb_y;
    h->fdec->i_row_bits[y] += bits;
    rc->i_qp_sum_aq += h->mb.i_qp;

    if( h->mb.i_mb_x != h->mb.i_mb_width - 1 )
        return 0;
    // The row's macroblocks shared this QP, so it is weighted by the width. This must come before
    // ratecontrol_row_end, which may change the QP for the next row.
    rc->f_qp_sum_rc += rc->f_qp_current * h->mb.i_mb_width;
    if( !rc->b_vbv_active )
        return 0;

    float qscale = qenc_qp2qscale( rc->f_qp_current );
    // Kept on the frame for two readers: the row correction below, and later frames that predict
    // their rows from this one as a reference.
    h->fdec->f_row_qp[y] = rc->f_qp_current;
    h->fdec->f_row_qscale[y] = qscale;
    qenc_predictor_update( &rc->row_predictors[0], qscale, (float)h->fdec->i_row_satd[y], (float)h->fdec->i_row_bits[y] );
    // Predictor 1 learns under the condition in which predict_row_size applies it, a reference row
    // coarser than this one, but from P slices only.
    if( h->sh.i_type == SLICE_TYPE_P && h->fref[0][0]->f_row_qp[y] > rc->f_qp_current )
        qenc_predictor_update( &rc->row_predictors[1], qscale, (float)h->fdec->i_row_satds[0][0][y],
                               (float)h->fdec->i_row_bits[y] );

    /* Macroblock pairs: plan after both rows of the pair. */
    if( h->sh.b_mbaff && !( y & 1 ) )
        return 0;
    // No row is left to correct. The estimate becomes the slice's real size, which other slices or
    // frame threads may still read.
    if( y == slice_end_row( h ) - 1 )
    {
        rc->f_size_estimated = qenc_predict_row_size_sum( h, y, rc->f_qp_current );
        return 0;
    }
    ratecontrol_row_end( h, y );
    return 0;
}

// Estimates the buffer fill in bits at the start of this frame. It begins with the real fill held
// by context 0, then plays through the frames still being coded in the other frame threads.
void qenc_ratecontrol_update_vbv_plan( qenc_t *h, int overhead )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_t *h0 = h->thread[0];
    rc->f_vbv_fill = (double)( h0->rc->i_hrd_fill / h->sps->vui.i_time_scale );
    if( h->i_thread_frames > 1 )
    {
        // The pointer difference is this context's index, which requires the rate control structs
        // to lie in one array in thread order.
        int j = (int)( rc - h0->rc );
        for( int i = 1; i < h->i_thread_frames; i++ )
        {
            qenc_t *t = h->thread[( j + i ) % h->i_thread_frames];
            if( !t->b_thread_active )
                continue;
            // The larger of plan and estimate is taken, so a frame running over its plan already
            // lowers the fill seen here.
            double bits = QENC_MAX( t->rc->f_size_planned, (double)t->rc->f_size_estimated );
            // Clamped at each frame, as the real buffer is: fill 500, a frame of 700 and an inflow
            // of 300 give 0 and then 300, not 100.
            rc->f_vbv_fill = QENC_MAX( rc->f_vbv_fill - bits, 0.0 );
            rc->f_vbv_fill = QENC_MIN( rc->f_vbv_fill + t->rc->f_vbv_inflow, rc->f_vbv_size );
        }
    }
    // The overhead comes off after the cap, so the result can lie below zero.
    rc->f_vbv_fill = QENC_MIN( rc->f_vbv_fill, rc->f_vbv_size ) - overhead;
}

// Books a finished frame in the real buffer and returns the filler bytes wanted, 0 if none. The
// fill lives on context 0 alone and counts bits times time_scale, which keeps the refill in whole
// numbers.
int qenc_ratecontrol_update_vbv( qenc_t *h, int bits )
{
    qenc_ratecontrol_t *rc = h->rc;
    qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    int filler = 0;

    // The frame size predictor learns with or without VBV, but not from a cost below one per
    // macroblock.
    if( rc->i_last_cost >= rc->i_mb_count )
        qenc_predictor_update( &rc0->size_pred[h->sh.i_type], qenc_qp2qscale( rc->f_qp_sum_rc ),
                               (float)rc->i_last_cost, (float)bits );
    if( !rc->b_vbv_active )
        return 0;

    const int64_t time_scale = h->sps->vui.i_time_scale;
    const int64_t rate = h->sps->vui.hrd.i_bit_rate_unscaled;
    const int64_t size = (int64_t)h->sps->vui.hrd.i_cpb_size_unscaled * time_scale;
    rc0->i_hrd_fill -= (int64_t)bits * time_scale;
    if( rc0->i_hrd_fill < 0 )
    {
        qenc_log( h, QENC_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n",
                  h->i_frame, (double)rc0->i_hrd_fill / time_scale );
        // The shortfall is dropped, not carried over into later frames.
        rc0->i_hrd_fill = 0;
    }
    // At 1000000 bits per second, time_scale 50, one unit per tick and 2 fields, this adds
    // 2000000, which is 40000 bits or 0.04 seconds.
    rc0->i_hrd_fill += rate * h->sps->vui.i_num_units_in_tick * h->fenc->i_cpb_duration_fields;

    // CBR must not let the channel go idle, so the excess becomes filler, rounded up to bytes:
    // 1000 units over at time_scale 50 make (1000 + 399) / 400 = 3. Otherwise the fill is simply
    // capped.
    if( h->sps->vui.hrd.b_cbr_hrd && rc0->i_hrd_fill > size )
    {
        int64_t scale = time_scale * 8;
        filler = (int)( ( rc0->i_hrd_fill - size + scale - 1 ) / scale );
        // A small filler is charged at a minimum of 5 or 6 bytes. The unraised count is returned,
        // and qenc_ratecontrol_hrd_timing applies the same minimum to it.
        int bytes = QENC_MAX( 6 - h->param.b_annexb, filler );
        rc0->i_hrd_fill -= (int64_t)bytes * 8 * time_scale;
    }
    else
        rc0->i_hrd_fill = QENC_MIN( rc0->i_hrd_fill, size );
    return filler;
}

// Works out in seconds when the frame enters and leaves the coded picture buffer and when it is
// output. Calls must follow coded order, as each arrival builds on the final arrival of the frame
// before.
void qenc_ratecontrol_hrd_timing( qenc_t *h, int bits, int filler )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( !h->param.i_nal_hrd )
        return;
    qenc_hrd_t *hrd = &h->fenc->hrd_timing;
    const qenc_sps_t *sps = h->sps;
    double t = (double)sps->vui.i_num_units_in_tick / sps->vui.i_time_scale;

    if( h->i_frame == 0 )
    {
        hrd->cpb_initial_arrival_time = 0;
        rc->i_cpb_delay_initial = h->initial_cpb_removal_delay;
        rc->i_cpb_delay_offset = h->initial_cpb_removal_delay_offset;
        hrd->cpb_removal_time = rc->f_first_au_removal = rc->i_cpb_delay_initial / 90000.0;
    }
    else
    {
        // Removal is counted in ticks from the frame that opened the current buffering period.
        hrd->cpb_removal_time = rc->f_first_au_removal
                              + (double)( h->fenc->i_cpb_removal_delay - h->i_cpb_delay_pir_offset ) * t;
        double earliest = hrd->cpb_removal_time - rc->i_cpb_delay_initial / 90000.0;
        if( h->fenc->b_keyframe )
        {
            // The keyframe's own removal was still counted from the old period. From here on it is
            // the base for the frames after it.
            rc->f_first_au_removal = hrd->cpb_removal_time;
            rc->i_cpb_delay_initial = h->initial_cpb_removal_delay;
            rc->i_cpb_delay_offset = h->initial_cpb_removal_delay_offset;
        }
        else
            earliest -= rc->i_cpb_delay_offset / 90000.0;
        // A constant rate channel never pauses, so each frame starts arriving as the last one
        // ends. With a variable rate it may start later.
        if( sps->vui.hrd.b_cbr_hrd )
            hrd->cpb_initial_arrival_time = rc->f_prev_final_arrival;
        else
            hrd->cpb_initial_arrival_time = QENC_MAX( rc->f_prev_final_arrival, earliest );
    }
    int filler_bits = filler > 0 ? 8 * QENC_MAX( 6 - h->param.b_annexb, filler ) : 0;
    hrd->cpb_final_arrival_time = rc->f_prev_final_arrival = hrd->cpb_initial_arrival_time
                                + (double)( bits + filler_bits ) / sps->vui.hrd.i_bit_rate_unscaled;
    hrd->dpb_output_time = (double)h->fenc->i_dpb_output_delay * t + hrd->cpb_removal_time;
}

// Turns the fill into the initial removal delay on the 90 kHz clock: 450000 bits at 1000000 bits
// per second are 0.45 seconds, or 40500.
void qenc_ratecontrol_hrd_fullness( qenc_t *h )
{
    qenc_ratecontrol_t *rc0 = h->thread[0]->rc;
    const qenc_sps_t *sps = h->sps;
    uint64_t denom = (uint64_t)sps->vui.hrd.i_bit_rate_unscaled * sps->vui.i_time_scale / rc0->i_hrd_denom;
    uint64_t size = (uint64_t)sps->vui.hrd.i_cpb_size_unscaled * sps->vui.i_time_scale;
    uint64_t factor = 180000 / rc0->i_hrd_denom;
    int64_t fill = rc0->i_hrd_fill;
    if( fill < 0 || (uint64_t)fill > size )
        qenc_log( h, QENC_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n",
                  fill < 0 ? "underflow" : "overflow", (double)( (float)fill / denom ), (double)( (float)size / denom ) );
    uint64_t state = fill < 0 ? 0 : QENC_MIN( (uint64_t)fill, size );
    // The doubled factor and divisor round to nearest. The offset is the full buffer's time less
    // this delay, so the two always add up to the same total.
    h->initial_cpb_removal_delay = (int)( ( factor * state + denom ) / ( 2 * denom ) );
    h->initial_cpb_removal_delay_offset = (int)( ( factor * size + denom ) / ( 2 * denom ) ) - h->initial_cpb_removal_delay;
}

// Scales the slice plans to add up to the frame's plan, keeping their proportions. A sum of zero
// leaves them untouched and avoids the division.
void qenc_threads_normalize_slice_sizes( qenc_t *h )
{
    double sum = 0;
    for( int i = 0; i < h->param.i_threads; i++ )
        sum += h->thread[i]->rc->f_slice_size_planned;
    if( sum <= 0 )
        return;
    double scale = h->rc->f_size_planned / sum;
    for( int i = 0; i < h->param.i_threads; i++ )
        h->thread[i]->rc->f_slice_size_planned *= scale;
}

// Hands the frame's state to the slice contexts and splits its planned size among them by the cost
// of their rows, before they start coding.
void qenc_threads_distribute_ratecontrol( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    int n = h->param.i_threads;
    float qscale = qenc_qp2qscale( rc->f_qp_current );

    if( h->i_frame == 0 )
        for( int i = 0; i < n; i++ )
        {
            qenc_ratecontrol_t *t = h->thread[i]->rc;
            if( t != rc )
                memcpy( t->row_predictor_table, rc->row_predictor_table, sizeof(rc->row_predictor_table) );
        }

    for( int i = 0; i < n; i++ )
    {
        qenc_t *t = h->thread[i];
        // The copy stops before row_predictors, so what each slice context has learned about its
        // rows survives from frame to frame.
        if( t->rc != rc )
            memcpy( t->rc, rc, offsetof(qenc_ratecontrol_t, row_predictors) );
        t->rc->row_predictors = t->rc->row_predictor_table[h->sh.i_type];
        if( rc->b_vbv_active && rc->f_size_planned )
        {
            int cost = 0;
            for( int y = t->i_threadslice_start; y < t->i_threadslice_end; y++ )
                cost += h->fdec->i_row_satd[y];
            // size_pred holds five entries for whole frames, then five for each slice thread:
            // thread 1 starts at index 10.
            t->rc->f_slice_size_planned = qenc_predictor_size( &rc->size_pred[h->sh.i_type + ( i + 1 ) * 5],
                                                               qscale, (float)cost );
        }
        else
            t->rc->f_slice_size_planned = 0;
    }
    if( rc->b_vbv_active && rc->f_size_planned )
    {
        qenc_threads_normalize_slice_sizes( h );
        if( rc->b_vbv_one_frame )
        {
            for( int i = 0; i < n; i++ )
            {
                qenc_t *t = h->thread[i];
                double rows = t->i_threadslice_end - t->i_threadslice_start;
                // Evens out the shares in favour of short slices, whose error margin is wider: 10
                // rows add 20% of the frame, 40 rows add 10%. The second normalizing brings the
                // sum back to the plan.
                t->rc->f_slice_size_planned += 2 * QENC_MAX( 0.05, 1.0 / rows ) * rc->f_size_planned;
            }
            qenc_threads_normalize_slice_sizes( h );
        }
        // Until a slice reports its own estimate, the others see it exactly on plan, with no
        // excess to correct.
        for( int i = 0; i < n; i++ )
            h->thread[i]->rc->f_size_estimated = (float)h->thread[i]->rc->f_slice_size_planned;
    }
}

// After the slices are coded, trains each thread's size predictor with its real bits and gathers
// the QP sums in the main context.
void qenc_threads_merge_ratecontrol( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    for( int i = 0; i < h->param.i_threads; i++ )
    {
        qenc_t *t = h->thread[i];
        qenc_ratecontrol_t *rct = t->rc;
        if( h->param.rc.i_vbv_bufsize )
        {
            int size = t->stat.frame.i_mv_bits + t->stat.frame.i_tex_bits + t->stat.frame.i_misc_bits;
            int rows = t->i_threadslice_end - t->i_threadslice_start;
            int cost = 0;
            for( int y = t->i_threadslice_start; y < t->i_threadslice_end; y++ )
                cost += h->fdec->i_row_satd[y];
            // The slice's QP sum is divided by its macroblocks to give the average. Thread 0 comes
            // first, so its sum is used before the others are added to it.
            if( rows > 0 )
                qenc_predictor_update( &rc->size_pred[h->sh.i_type + ( i + 1 ) * 5],
                                       qenc_qp2qscale( rct->f_qp_sum_rc / ( rows * h->mb.i_mb_width ) ),
                                       (float)cost, (float)size );
        }
        if( i && rct != rc )
        {
            rc->f_qp_sum_rc += rct->f_qp_sum_rc;
            rc->i_qp_sum_aq += rct->i_qp_sum_aq;
        }
    }
}

// Passes rate control state along the chain of frame threads. The first group is pulled from prev
// into cur, the second pushed from cur into next. A context that is its own neighbour needs no
// copy.
void qenc_thread_sync_ratecontrol( qenc_t *cur, qenc_t *prev, qenc_t *next )
{
    if( cur != prev )
    {
#define COPY( var ) cur->rc->var = prev->rc->var
        COPY( f_p_qp_acc );
        COPY( f_p_qp_weight );
        COPY( i_last_cost );
        COPY( f_last_complexity_power );
        memcpy( cur->rc->f_last_qscale_type, prev->rc->f_last_qscale_type, sizeof(cur->rc->f_last_qscale_type) );
        COPY( i_last_non_b_type );
        COPY( f_short_cplx_sum );
        COPY( f_short_cplx_count );
        COPY( i_bframes_next );
        COPY( zone_prev );
        COPY( i_mbtree_pos );
        COPY( f_bitrate );
        COPY( f_vbv_size );
        COPY( f_vbv_inflow );
        COPY( f_vbv_maxrate );
        COPY( b_vbv_one_frame );
        COPY( f_window_decay );
        COPY( f_crf_factor );
        COPY( f_crf_max_step );
#undef COPY
    }
    if( cur != next )
    {
#define COPY( var ) next->rc->var = cur->rc->var
        COPY( f_complexity_sum );
        COPY( f_expected_bits_sum );
        COPY( i_filler_bits );
        COPY( f_wanted_bits );
        COPY( i_bframe_bits );
        // These four carry the timeline of qenc_ratecontrol_hrd_timing. Without them the next
        // context would count removal and arrival from stale times.
        COPY( i_cpb_delay_initial );
        COPY( i_cpb_delay_offset );
        COPY( f_first_au_removal );
        COPY( f_prev_final_arrival );
#undef COPY
    }
}
