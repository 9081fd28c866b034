/* The frame-type decision: settles the types of the next group of the
 * lookahead's work list (a non-B frame and the B-frames before it), checks
 * forced types against the keyframe interval, the B-frame limit and the
 * B-pyramid, reorders the group into coded order and gives its frames their
 * durations, coded numbers and HRD delays. */
#include "encoder/slicetype.h"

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

void qenc_slicetype_decide( qenc_t *h )
{
    qenc_lookahead_t *look = h->lookahead;
    qenc_frame_t **list = look->work_list.list;
    int n = look->work_list.i_size;
    if( !n )
        return;

    slicetype_durations( h, list, n );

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

    /* The lowres costs rate control asks for, and the weights of P frames,
     * are filled in here once the lowres cost and weight analyses exist. */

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
    int cost = fenc->i_cost_est[b-p0][p1-b];
    /* No lowres cost is computed yet (constant QP, or no lowres planes):
     * nothing to report. */
    if( cost < 0 )
        cost = 0;
    fenc->i_row_satd = fenc->i_row_satds[b-p0][p1-b];
    h->fdec->i_row_satd = h->fdec->i_row_satds[b-p0][p1-b];
    h->fdec->i_satd = cost;
    if( fenc->i_row_satd && h->fdec->i_row_satd )
    {
        memcpy( h->fdec->i_row_satd, fenc->i_row_satd, h->mb.i_mb_height * sizeof(int) );
        if( !IS_QENC_TYPE_I( fenc->i_type ) && fenc->i_row_satds[0][0] && h->fdec->i_row_satds[0][0] )
            memcpy( h->fdec->i_row_satds[0][0], fenc->i_row_satds[0][0], h->mb.i_mb_height * sizeof(int) );
    }
    return cost;
}
