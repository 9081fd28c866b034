/* The frame-type decision: settles the types of the next group of the
 * lookahead's work list (a non-B frame and the B-frames before it), checks
 * forced types against the keyframe interval, the B-frame limit and the
 * B-pyramid, reorders the group into coded order and gives its frames their
 * durations, coded numbers and HRD delays. */
#include "encoder/slicetype.h"
#include "encoder/ratecontrol_stats.h"
#include "encoder/weights.h"

/* Display duration in fields of each picture structure. */
static const uint8_t pic_struct_fields[10] = { 0, 2, 1, 1, 2, 2, 3, 3, 4, 6 };

static const char *const b_pyramid_names[3] = { "none", "strict", "normal" };

/* Seconds of a count of fields, from the stream's timing. */
static double slicetype_fields_seconds( qenc_t *h, int64_t fields )
{
    if( !h->sps->vui.i_time_scale )
        return 0.0;
    return (double)( (long double)fields * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale );
}

/* Durations and running field counts of every frame of the work list. */
static void slicetype_durations( qenc_t *h, qenc_frame_t **list, int n )
{
    for( int i = 0; i < n; i++ )
    {
        qenc_frame_t *frm = list[i];
        int64_t duration;
        if( h->param.b_vfr_input )
            duration = i + 1 < n ? 2 * ( list[i+1]->i_pts - frm->i_pts ) : h->i_last_duration_fields;
        else
            duration = pic_struct_fields[frm->i_pic_struct];
        h->i_last_duration_fields = duration;
        frm->i_duration_fields = duration;
        frm->f_duration_seconds = (float)slicetype_fields_seconds( h, duration );
        if( !h->param.b_vfr_input || i + 1 < n )
        {
            if( frm->i_frame > h->i_display_fields_frame )
            {
                frm->i_field_count = h->i_display_fields;
                h->i_display_fields += duration;
                h->i_display_fields_frame = frm->i_frame;
            }
        }
        else
            frm->i_field_count = h->i_display_fields;
    }
}

/* Settles the type of list[i] as the walk over the group reaches it;
 * *bframes and *brefs count the B-frames and B-refs accepted so far.
 * Returns 1 when the frame is a B-frame of the group, 0 when it ends the
 * group. */
static int slicetype_check_frame( qenc_t *h, qenc_frame_t **list, int i, int n, int *bframes, int *brefs )
{
    qenc_lookahead_t *look = h->lookahead;
    qenc_frame_t *frm = list[i];
    int i_frame = frm->i_frame;

    if( frm->i_type == QENC_TYPE_BREF )
    {
        if( h->param.i_b_pyramid < QENC_B_PYRAMID_NORMAL && *brefs == h->param.i_b_pyramid )
        {
            frm->i_type = QENC_TYPE_B;
            qenc_log( h, QENC_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s \n",
                      i_frame, b_pyramid_names[h->param.i_b_pyramid] );
        }
        else if( h->param.i_b_pyramid == QENC_B_PYRAMID_NORMAL && *brefs && h->param.i_frameref <= *brefs + 3 )
        {
            frm->i_type = QENC_TYPE_B;
            qenc_log( h, QENC_LOG_WARNING, "B-ref at frame %d incompatible with B-pyramid %s and %d reference frames\n",
                      i_frame, b_pyramid_names[h->param.i_b_pyramid], h->param.i_frameref );
        }
    }

    if( frm->i_type == QENC_TYPE_KEYFRAME )
        frm->i_type = h->param.b_open_gop ? QENC_TYPE_I : QENC_TYPE_IDR;

    /* The keyframe interval. */
    if( ( !h->param.b_intra_refresh || i_frame == 0 ) && i_frame - look->i_last_keyframe >= h->param.i_keyint )
    {
        if( frm->i_type == QENC_TYPE_AUTO || frm->i_type == QENC_TYPE_I )
            frm->i_type = h->param.b_open_gop && look->i_last_keyframe >= 0 ? QENC_TYPE_I : QENC_TYPE_IDR;
        int b_warn = frm->i_type != QENC_TYPE_IDR;
        if( b_warn && h->param.b_open_gop )
            b_warn = frm->i_type != QENC_TYPE_I;
        if( b_warn )
            qenc_log( h, QENC_LOG_WARNING, "specified frame type (%d) at %d is not compatible with keyframe interval\n",
                      frm->i_type, i_frame );
        /* Past the interval a forced type is kept, but nothing can be
         * decoded before the first IDR frame: the stream starts with one
         * whatever type was asked for (a P or B frame there referred to
         * nothing). */
        if( b_warn && look->i_last_keyframe < 0 )
            frm->i_type = QENC_TYPE_IDR;
    }

    if( frm->i_type == QENC_TYPE_I && i_frame - look->i_last_keyframe >= h->param.i_min_keyint )
    {
        if( h->param.b_open_gop )
        {
            look->i_last_keyframe = i_frame;
            if( h->param.b_bluray_compat )
                look->i_last_keyframe -= *bframes;
            frm->b_keyframe = 1;
        }
        else
            frm->i_type = QENC_TYPE_IDR;
    }

    if( frm->i_type == QENC_TYPE_IDR )
    {
        /* A closed GOP starts here: the group may not run into it, so its
         * last B-frame closes it as a P frame and the IDR frame leads the
         * next group. */
        look->i_last_keyframe = i_frame;
        frm->b_keyframe = 1;
        if( *bframes > 0 )
        {
            (*bframes)--;
            list[*bframes]->i_type = QENC_TYPE_P;
            return 0;
        }
    }

    if( *bframes == h->param.i_bframes || i == n - 1 )
    {
        if( IS_QENC_TYPE_B( frm->i_type ) )
            qenc_log( h, QENC_LOG_WARNING, "specified frame type is not compatible with max B-frames\n" );
        if( frm->i_type == QENC_TYPE_AUTO || IS_QENC_TYPE_B( frm->i_type ) )
            frm->i_type = QENC_TYPE_P;
    }

    if( frm->i_type == QENC_TYPE_BREF )
        (*brefs)++;
    if( frm->i_type == QENC_TYPE_AUTO )
        frm->i_type = QENC_TYPE_B;
    if( IS_QENC_TYPE_B( frm->i_type ) )
    {
        (*bframes)++;
        return 1;
    }
    return 0;
}

void qenc_slicetype_calculate_durations( qenc_t *h, qenc_frame_t *frame,
                                         int64_t *i_cpb_delay, int64_t *i_coded_fields )
{
    frame->i_cpb_removal_delay = *i_cpb_delay;
    frame->i_dpb_output_delay = frame->i_field_count + 2 * h->sps->vui.i_num_reorder_frames - *i_coded_fields;
    /* A frame shown before it could be removed is removed earlier instead. */
    if( frame->i_dpb_output_delay < 0 )
    {
        frame->i_cpb_removal_delay += frame->i_dpb_output_delay;
        frame->i_dpb_output_delay = 0;
    }
    if( frame->b_keyframe )
        *i_cpb_delay = 0;
    *i_cpb_delay += frame->i_duration_fields;
    *i_coded_fields += frame->i_duration_fields;
    frame->i_cpb_duration_fields = frame->i_duration_fields;
}

/* The group's frames in coded order: the non-B frame, then the B-refs, then
 * the plain B-frames, each in display order.  A frame at coded position k
 * takes the pts of the frame at display position k, which the decoding times
 * are built from. */
static void slicetype_coded_order( qenc_frame_t **list, int bframes )
{
    qenc_frame_t *frames[QENC_BFRAME_MAX+1];
    int idx = 0;
    frames[idx++] = list[bframes];
    for( int i = 0; i < bframes; i++ )
        if( list[i]->i_type == QENC_TYPE_BREF )
            frames[idx++] = list[i];
    for( int i = 0; i < bframes; i++ )
        if( list[i]->i_type == QENC_TYPE_B )
            frames[idx++] = list[i];
    for( int i = 0; i <= bframes; i++ )
        frames[i]->i_pts_reordered = list[i]->i_pts;
    for( int i = 0; i <= bframes; i++ )
        list[i] = frames[i];
}

/* The lowres costs rate control asks for when the group is coded: the
 * non-B frame's, and with a VBV buffer also the intra cost and each
 * B-frame's.  Not with constant QP, and not without lowres planes (a later
 * pass without VBV has none). */
static void slicetype_group_costs( qenc_t *h, qenc_frame_t **list, int bframes )
{
    if( h->param.rc.i_rc_method == QENC_RC_CQP || !h->frames.b_have_lowres )
        return;
    qenc_frame_t *frames[QENC_BFRAME_MAX+2];
    frames[0] = h->lookahead->last_nonb;
    for( int i = 0; i <= bframes; i++ )
        frames[i+1] = list[i];
    const int p1 = bframes + 1;
    const int p0 = IS_QENC_TYPE_I( list[bframes]->i_type ) ? p1 : 0;
    if( p0 != p1 && !frames[0] )
        return;
    qenc_mb_analysis_t a;
    qenc_lookahead_analysis_init( h, &a );
    qenc_lookahead_frame_cost( h, &a, frames, p0, p1, p1, 0 );
    if( ( p0 != p1 || bframes ) && h->param.rc.i_vbv_bufsize > 0 )
    {
        qenc_lookahead_frame_cost( h, &a, frames, p1, p1, p1, 0 );
        /* B-frames between their nearest references: a plain B between the
         * last B-ref (or entry 0) and the next non-plain-B; a B-ref between
         * that and the group's P. */
        int b0 = 0;
        if( !frames[0] )
            return;
        for( int b = 1; b < p1; b++ )
        {
            int b1 = p1;
            if( frames[b]->i_type == QENC_TYPE_B )
                for( b1 = b + 1; b1 < p1 && frames[b1]->i_type == QENC_TYPE_B; b1++ )
                    ;
            qenc_lookahead_frame_cost( h, &a, frames, b0, b1, b, 0 );
            if( frames[b]->i_type == QENC_TYPE_BREF )
                b0 = b;
        }
    }
}

void qenc_slicetype_decide( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    qenc_frame_t **list = look->work_list.list;
    int n = look->work_list.i_size;
    if( !n )
        return;

    slicetype_durations( h, list, n );

    if( h->param.rc.b_stat_read )
        for( int i = 0; i < n; i++ )
            list[i]->i_type = qenc_ratecontrol_2pass_frame_type( h, list[i]->i_frame );

    /* Proposals for the frames the caller left to the encoder.  Reading the
     * types of a first pass belongs to the multi-pass statistics. */
    if( !h->param.rc.b_stat_read &&
        ( ( h->param.i_bframes && h->param.i_b_adapt ) || h->param.i_scenecut || h->param.rc.b_mbtree
          || ( h->param.rc.i_vbv_bufsize && h->param.rc.i_rc_lookahead ) ) )
        qenc_slicetype_analyse( h, 0 );

    int bframes = 0, brefs = 0;
    for( int i = 0; i < n; i++ )
        if( !slicetype_check_frame( h, list, i, n, &bframes, &brefs ) )
            break;

    if( bframes )
        list[bframes-1]->b_last_bframe = 1;
    list[bframes]->i_bframe_count = (uint8_t)bframes;
    /* The pyramid's reference is the B-frame at index bframes / 2 of the
     * group: the middle one of an odd run, the later of the two middle ones
     * of an even run.  The lowres path cost and the macroblock-tree take the
     * same frame. */
    if( bframes > 1 && h->param.i_b_pyramid && !brefs )
        list[bframes/2]->i_type = QENC_TYPE_BREF;

    slicetype_group_costs( h, list, bframes );

    /* Explicit weights of a P frame against the previous non-B frame. */
    if( !h->param.rc.b_stat_read && list[bframes]->i_type == QENC_TYPE_P && h->param.analyse.i_weightp > 0
        && look->last_nonb && h->frames.b_have_lowres )
        qenc_weights_analyse( h, list[bframes], look->last_nonb, 0 );

    int i_coded = list[0]->i_frame;
    if( bframes )
        slicetype_coded_order( list, bframes );

    qenc_frame_t *first = list[0];
    for( int j = 0; j <= bframes; j++ )
    {
        list[j]->i_coded_number = i_coded + j;
        qenc_slicetype_calculate_durations( h, list[j], &h->i_cpb_delay_running, &h->i_coded_fields_running );
        if( j )
            first->f_planned_cpb_duration[j-1] = slicetype_fields_seconds( h, list[j-1]->i_cpb_duration_fields );
        first->f_planned_cpb_duration[j] = slicetype_fields_seconds( h, list[j]->i_cpb_duration_fields );
    }
}

int qenc_slicetype_current_frame_cost( qenc_t *h )
{
    qenc_frame_t *fenc = h->fenc;
    int p0 = 0, p1, b;
    if( IS_QENC_TYPE_I( fenc->i_type ) )
        p1 = b = 0;
    else if( fenc->i_type == QENC_TYPE_P )
        p1 = b = fenc->i_bframe_count + 1;
    else
    {
        p1 = ( h->fref_nearest[1]->i_poc - h->fref_nearest[0]->i_poc ) / 2;
        b = ( fenc->i_poc - h->fref_nearest[0]->i_poc ) / 2;
    }
    const int d0 = b - p0, d1 = p1 - b;
    /* Only entry b is read: the frame being coded. */
    qenc_frame_t *frames[QENC_BFRAME_MAX+2] = { 0 };
    frames[b] = fenc;

    int cost = fenc->i_cost_est[d0][d1];
    /* The decision computed this estimate unless the quantiser is constant
     * or there are no lowres planes; rate control does not ask then. */
    if( cost < 0 || !h->frames.b_have_lowres )
        return 0;
    if( h->param.rc.b_mbtree && !h->param.rc.b_stat_read )
    {
        cost = qenc_lookahead_frame_cost_aq( h, frames, p0, p1, b );
        if( b && h->param.rc.i_vbv_bufsize )
            qenc_lookahead_frame_cost_aq( h, frames, b, b, b );
    }
    else if( h->param.rc.i_aq_mode )
        cost = fenc->i_cost_est_aq[d0][d1];

    const int rows = h->mb.i_mb_height;
    fenc->i_row_satd = fenc->i_row_satds[d0][d1];
    h->fdec->i_row_satd = h->fdec->i_row_satds[d0][d1];
    h->fdec->i_satd = cost;
    memcpy( h->fdec->i_row_satd, fenc->i_row_satd, rows * sizeof(int) );
    if( !IS_QENC_TYPE_I( fenc->i_type ) )
        memcpy( h->fdec->i_row_satds[0][0], fenc->i_row_satds[0][0], rows * sizeof(int) );

    /* With intra refresh the refreshed columns of a P frame are coded intra:
     * their cost is the intra cost (scaled by the I/P ratio), not the inter
     * one. */
    if( h->param.b_intra_refresh && h->param.rc.i_vbv_bufsize && fenc->i_type == QENC_TYPE_P )
    {
        int ip_factor = (int)( 256 * h->param.rc.f_ipratio );
        for( int y = 0; y < rows; y++ )
        {
            int mb_xy = y * h->mb.i_mb_width + fenc->i_pir_start_col;
            for( int x = fenc->i_pir_start_col; x <= fenc->i_pir_end_col; x++, mb_xy++ )
            {
                int intra_cost = ( fenc->i_intra_cost[mb_xy] * ip_factor + 128 ) >> 8;
                int inter_cost = fenc->lowres_costs[d0][d1][mb_xy] & 0x3FFF;
                int diff = intra_cost - inter_cost;
                if( h->param.rc.i_aq_mode )
                    h->fdec->i_row_satd[y] += ( diff * fenc->i_inv_qscale_factor[mb_xy] + 128 ) >> 8;
                else
                    h->fdec->i_row_satd[y] += diff;
                cost += diff;
            }
        }
    }
    return cost;
}
