/* The VBV plan of the lookahead: the types, lowres costs and CPB durations
 * of the frames ahead, stored on the frame coded next so that its frame QP
 * can keep the buffer from running dry over the whole window. */
#include "encoder/ratecontrol.h"
#include "encoder/slicetype.h"

namespace {

double fields_seconds( qenc_t *h, int64_t fields )
{
    if( !h->sps->vui.i_time_scale )
        return 0.0;
    return (double)fields * h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
}

struct plan_t
{
    qenc_frame_t *owner;  /* the frame that carries the plan */
    qenc_frame_t *prev;   /* the last planned frame and its index */
    int prev_idx;
    int idx;
};

void plan_frame( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, plan_t *pl,
                 int p0, int p1, int b, int type )
{
    if( pl->idx >= QENC_LOOKAHEAD_WINDOW_MAX )
        return;
    qenc_frame_t *f = frames[b];
    pl->owner->i_planned_satd[pl->idx] = qenc_lookahead_vbv_frame_cost( h, a, frames, p0, p1, b );
    pl->owner->i_planned_type[pl->idx] = (uint8_t)type;
    f->i_coded_fields_planned = h->i_coded_fields_planned;
    f->i_cpb_delay_planned = h->i_cpb_delay_planned;
    qenc_slicetype_calculate_durations( h, f, &h->i_cpb_delay_planned, &h->i_coded_fields_planned );
    if( pl->prev )
        pl->owner->f_planned_cpb_duration[pl->prev_idx] = fields_seconds( h, pl->prev->i_cpb_duration_fields );
    pl->owner->f_planned_cpb_duration[pl->idx] = fields_seconds( h, f->i_cpb_duration_fields );
    pl->prev = f;
    pl->prev_idx = pl->idx;
    pl->idx++;
}

} // namespace

void qenc_ratecontrol_vbv_plan( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                                int num_frames, int b_keyframe )
{
    int cur_nonb = 1;
    while( cur_nonb < num_frames && IS_QENC_TYPE_B( frames[cur_nonb]->i_type ) )
        cur_nonb++;
    int next_nonb = b_keyframe ? 0 : cur_nonb;
    if( frames[cur_nonb]->i_coded_fields_planned >= 0 )
    {
        h->i_coded_fields_planned = frames[cur_nonb]->i_coded_fields_planned;
        h->i_cpb_delay_planned = frames[cur_nonb]->i_cpb_delay_planned;
    }

    plan_t pl = { frames[next_nonb], NULL, 0, 0 };
    int last_nonb = 0;
    while( cur_nonb < num_frames )
    {
        if( cur_nonb != next_nonb )
        {
            int p0 = IS_QENC_TYPE_I( frames[cur_nonb]->i_type ) ? cur_nonb : last_nonb;
            plan_frame( h, a, frames, &pl, p0, cur_nonb, cur_nonb, frames[cur_nonb]->i_type );
        }
        for( int b = last_nonb + 1; b < cur_nonb; b++ )
            plan_frame( h, a, frames, &pl, last_nonb, cur_nonb, b, QENC_TYPE_B );
        last_nonb = cur_nonb;
        cur_nonb++;
        while( cur_nonb <= num_frames && IS_QENC_TYPE_B( frames[cur_nonb]->i_type ) )
            cur_nonb++;
    }
    pl.owner->i_planned_type[pl.idx] = QENC_TYPE_AUTO;
}
