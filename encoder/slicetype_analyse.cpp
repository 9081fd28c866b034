/* Type proposals for the frames waiting in the lookahead, from their lowres
 * costs: scene cuts (with flash and fade handling), the number of B-frames
 * before each P frame (fixed pattern, a fast greedy test, or a search over
 * type strings), and I frames where the keyframe interval runs out.  The
 * decision checks and settles the next group and leaves the rest to be
 * analysed again with one more frame in view; costs are cached in the
 * frames, so analysing the same frames again is cheap. */
#include "encoder/slicetype.h"
#include "encoder/ratecontrol.h"

#include <string.h>

namespace {

/* The B-frame search keeps its best type strings by length modulo this. */
const int PATH_SLOTS = QENC_BFRAME_MAX + 1;

int analyse_num_mbs( qenc_t *h )
{
    if( h->mb.i_mb_width <= 2 || h->mb.i_mb_height <= 2 )
        return h->mb.i_mb_width * h->mb.i_mb_height;
    return ( h->mb.i_mb_width - 2 ) * ( h->mb.i_mb_height - 2 );
}

/* The index, inside a run of bframes B-frames, of the one the pyramid keeps
 * as reference: the same frame the type decision marks. */
int pyramid_ref_index( int bframes )
{
    return bframes / 2;
}

/* Frame cost of a type string (character k - 1 is the type of entry k, the
 * last one 'P'); stops adding once the threshold is passed. */
int path_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, const char *path, int threshold )
{
    int cost = 0;
    int cur_p = 0;
    int loc = 1;
    while( path[loc - 1] )
    {
        int next_p = loc;
        while( path[next_p - 1] != 'P' )
            next_p++;

        cost += qenc_lookahead_frame_cost( h, a, frames, cur_p, next_p, next_p, 0 );
        if( cost > threshold )
            break;

        if( h->param.i_b_pyramid && next_p - cur_p > 2 )
        {
            int middle = cur_p + 1 + pyramid_ref_index( next_p - cur_p - 1 );
            cost += qenc_lookahead_frame_cost( h, a, frames, cur_p, next_p, middle, 0 );
            for( int b = cur_p + 1; b < middle && cost < threshold; b++ )
                cost += qenc_lookahead_frame_cost( h, a, frames, cur_p, middle, b, 0 );
            for( int b = middle + 1; b < next_p && cost < threshold; b++ )
                cost += qenc_lookahead_frame_cost( h, a, frames, middle, next_p, b, 0 );
        }
        else
            for( int b = cur_p + 1; b < next_p && cost < threshold; b++ )
                cost += qenc_lookahead_frame_cost( h, a, frames, cur_p, next_p, b, 0 );

        loc = next_p + 1;
        cur_p = next_p;
    }
    return cost;
}

/* The cheapest type string of each length up to num_frames, each built
 * from a shorter best one plus a run of B-frames and a P. */
void place_bframes_path( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int num_frames )
{
    if( num_frames <= 1 )
    {
        frames[num_frames]->i_type = QENC_TYPE_P;
        return;
    }
    static_assert( QENC_LOOKAHEAD_WINDOW_MAX + 1 <= 251, "type strings hold the window" );
    char best_paths[PATH_SLOTS][QENC_LOOKAHEAD_WINDOW_MAX + 1];
    char paths[2][QENC_LOOKAHEAD_WINDOW_MAX + 1];
    best_paths[0][0] = 0;
    best_paths[1][0] = 'P';
    best_paths[1][1] = 0;
    for( int j = 2; j <= num_frames; j++ )
    {
        int best_cost = COST_MAX;
        int idx = 0, best_idx = -1;
        const int max_b = QENC_MIN( j, h->param.i_bframes + 1 );
        for( int i = 0; i < max_b; i++ )
        {
            const int len = j - 1 - i;
            memcpy( paths[idx], best_paths[len % PATH_SLOTS], len );
            memset( paths[idx] + len, 'B', i );
            paths[idx][j - 1] = 'P';
            paths[idx][j] = 0;
            int cost = path_cost( h, a, frames, paths[idx], best_cost );
            if( cost < best_cost )
            {
                best_cost = cost;
                best_idx = idx;
                idx ^= 1;
            }
        }
        /* The first candidate always wins against the starting threshold,
         * but keep the string sound even if every cost saturated. */
        if( best_idx < 0 )
        {
            memcpy( paths[0], best_paths[( j - 1 ) % PATH_SLOTS], j - 1 );
            paths[0][j - 1] = 'P';
            paths[0][j] = 0;
            best_idx = 0;
        }
        memcpy( best_paths[j % PATH_SLOTS], paths[best_idx], j + 1 );
    }
    const char *best = best_paths[num_frames % PATH_SLOTS];
    for( int j = 1; j < num_frames; j++ )
        frames[j]->i_type = best[j - 1] == 'B' ? QENC_TYPE_B : QENC_TYPE_P;
    frames[num_frames]->i_type = QENC_TYPE_P;
}

/* Greedy placement: a B-frame where B plus P costs less than two P frames,
 * and the run grows while the next P stays cheap and mostly inter. */
void place_bframes_fast( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int num_frames )
{
    const int num_mbs = analyse_num_mbs( h );
    int i = 0;
    while( i <= num_frames - 2 )
    {
        int cost2p1 = qenc_lookahead_frame_cost( h, a, frames, i, i + 2, i + 2, 1 );
        if( frames[i + 2]->i_intra_mbs[2] > num_mbs / 2 )
        {
            frames[i + 1]->i_type = QENC_TYPE_P;
            frames[i + 2]->i_type = QENC_TYPE_P;
            i += 2;
            continue;
        }
        int cost1b1 = qenc_lookahead_frame_cost( h, a, frames, i, i + 2, i + 1, 0 );
        int cost1p0 = qenc_lookahead_frame_cost( h, a, frames, i, i + 1, i + 1, 0 );
        int cost2p0 = qenc_lookahead_frame_cost( h, a, frames, i + 1, i + 2, i + 2, 0 );
        if( (int64_t)cost1p0 + cost2p0 < (int64_t)cost1b1 + cost2p1 )
        {
            frames[i + 1]->i_type = QENC_TYPE_P;
            i += 1;
            continue;
        }

        frames[i + 1]->i_type = QENC_TYPE_B;
        int j;
        const int j_max = QENC_MIN( i + h->param.i_bframes, num_frames - 1 );
        for( j = i + 2; j <= j_max; j++ )
        {
            int pthresh = QENC_MAX( 300 - ( 50 - h->param.i_b_bias ) * ( j - i - 1 ), 30 );
            int pcost = qenc_lookahead_frame_cost( h, a, frames, i, j + 1, j + 1, 1 );
            if( (int64_t)pcost > (int64_t)pthresh * num_mbs || frames[j + 1]->i_intra_mbs[j - i + 1] > num_mbs / 3 )
                break;
            frames[j]->i_type = QENC_TYPE_B;
        }
        frames[j]->i_type = QENC_TYPE_P;
        i = j;
    }
    frames[num_frames]->i_type = QENC_TYPE_P;
}

void place_bframes_fixed( qenc_t *h, qenc_frame_t **frames, int num_frames )
{
    const int n = QENC_MIN( h->param.i_bframes, num_frames - 1 );
    for( int j = 1; j < num_frames; j++ )
        frames[j]->i_type = j % ( n + 1 ) ? QENC_TYPE_B : QENC_TYPE_P;
    frames[num_frames]->i_type = QENC_TYPE_P;
}

/* The frame sizes and types ahead for the VBV (rate control's plan). */
void plan_vbv( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int num_frames, int b_keyframe )
{
    qenc_ratecontrol_vbv_plan( h, a, frames, num_frames, b_keyframe );
}

}   // namespace

float qenc_scenecut_bias( qenc_t *h, int i_gop_size )
{
    const qenc_param_t *p = &h->param;
    const float thresh_max = (float)( p->i_scenecut * 0.01 );
    const float thresh_min = p->i_min_keyint == p->i_keyint ? thresh_max : thresh_max * 0.25f;
    if( i_gop_size <= p->i_min_keyint / 4 || p->b_intra_refresh )
        return thresh_min / 4;
    if( i_gop_size <= p->i_min_keyint )
        return thresh_min * i_gop_size / p->i_min_keyint;
    /* Past min-keyint the threshold ramps up to its maximum at keyint; a
     * flat ramp when the two are equal (no division by zero). */
    if( p->i_keyint <= p->i_min_keyint )
        return thresh_max;
    return thresh_min + ( thresh_max - thresh_min ) * ( i_gop_size - p->i_min_keyint )
                      / ( p->i_keyint - p->i_min_keyint );
}

int qenc_scenecut_test( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int p0, int p1,
                        int real_scenecut )
{
    qenc_frame_t *frame = frames[p1];

    /* Frame alternation: the second view of a pair never starts a scene. */
    if( real_scenecut && h->param.i_frame_packing == 5 && ( frame->i_frame & 1 ) )
        return 0;

    qenc_lookahead_frame_cost( h, a, frames, p0, p1, p1, 0 );
    const int icost = frame->i_cost_est[0][0];
    const int pcost = frame->i_cost_est[p1 - p0][0];
    const int i_gop_size = frame->i_frame - h->lookahead->i_last_keyframe;
    const float f_bias = qenc_scenecut_bias( h, i_gop_size );

    const int res = pcost >= ( 1.0 - f_bias ) * icost;
    if( res && real_scenecut )
    {
        const int imb = frame->i_intra_mbs[p1 - p0];
        const int pmb = analyse_num_mbs( h ) - imb;
        qenc_log( h, QENC_LOG_DEBUG, "scene cut at %d Icost:%d Pcost:%d ratio:%.4f bias:%.4f gop:%d (imb:%d pmb:%d)\n",
                  frame->i_frame, icost, pcost, 1. - (double)pcost / icost, f_bias, i_gop_size, imb, pmb );
    }
    return res;
}

int qenc_scenecut( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int p0, int p1,
                   int real_scenecut, int num_frames, int i_max_search )
{
    /* A scene that does not last is a flash, and a run of short scenes (a
     * fade) is cut only at its end: look a little ahead before cutting. */
    if( real_scenecut && h->param.i_bframes )
    {
        const int origmaxp1 = p0 + 1 + ( h->param.i_b_adapt == 2 ? h->param.i_bframes : 1 );
        const int maxp1 = QENC_MIN( origmaxp1, num_frames );

        for( int curp1 = p1; curp1 <= maxp1; curp1++ )
            if( !qenc_scenecut_test( h, a, frames, p0, curp1, 0 ) )
                for( int i = curp1; i > p0; i-- )
                    frames[i]->b_scenecut = 0;

        for( int curp0 = p0; curp0 <= maxp1; curp0++ )
            if( origmaxp1 > i_max_search
                || ( curp0 < maxp1 && qenc_scenecut_test( h, a, frames, curp0, maxp1, 0 ) ) )
                frames[curp0]->b_scenecut = 0;
    }

    if( !frames[p1]->b_scenecut )
        return 0;
    return qenc_scenecut_test( h, a, frames, p0, p1, real_scenecut );
}

void qenc_slicetype_analyse( qenc_t *h, int b_keyframe )
{
    qenc_lookahead_t *look = h->lookahead;
    /* Proposals need lowres planes; without them (a pass that reads its
     * types from statistics) there is nothing to analyse. */
    if( !h->frames.b_have_lowres || !look->last_nonb )
        return;

    qenc_frame_t *frames[QENC_LOOKAHEAD_WINDOW_MAX + 1] = {};
    frames[0] = look->last_nonb;
    int i_max_search = QENC_MIN( look->work_list.i_size, QENC_LOOKAHEAD_WINDOW_MAX );
    if( h->param.b_deterministic )
        i_max_search = QENC_MIN( i_max_search, look->i_slicetype_length + !b_keyframe );
    int framecnt = 0;
    while( framecnt < i_max_search && look->work_list.list[framecnt]->i_type == QENC_TYPE_AUTO )
    {
        frames[framecnt + 1] = look->work_list.list[framecnt];
        framecnt++;
    }

    qenc_mb_analysis_t a;
    qenc_lookahead_analysis_init( h, &a );
    const int vbv_lookahead = h->param.rc.i_vbv_bufsize > 0 && h->param.rc.i_rc_lookahead > 0;

    if( !framecnt )
    {
        if( h->param.rc.b_mbtree )
            qenc_mbtree_analyse( h, &a, frames, 0, b_keyframe );
        return;
    }

    const int keyint_limit = h->param.i_keyint + look->i_last_keyframe - frames[0]->i_frame;
    int num_analysed = framecnt;
    /* An overdue keyframe (the limit at or before entry 1) leaves nothing
     * to analyse: entry 1 becomes I. */
    if( !h->param.b_intra_refresh )
        num_analysed = QENC_MAX( QENC_MIN( num_analysed, keyint_limit - 1 ), 0 );
    int num_frames;
    if( ( h->param.analyse.b_psy && h->param.rc.b_mbtree ) || vbv_lookahead )
        num_frames = framecnt;
    else if( h->param.b_open_gop && num_analysed < framecnt )
        num_frames = num_analysed + 1;
    else
        num_frames = num_analysed;

    if( !num_frames )
    {
        frames[1]->i_type = QENC_TYPE_I;
        return;
    }

    if( h->param.i_scenecut && qenc_scenecut( h, &a, frames, 0, 1, 1, num_analysed, i_max_search ) )
    {
        frames[1]->i_type = QENC_TYPE_I;
        return;
    }

    int reset_start;
    if( h->param.i_bframes )
    {
        if( h->param.i_b_adapt == 2 )
            place_bframes_path( h, &a, frames, num_frames );
        else if( h->param.i_b_adapt == 1 )
            place_bframes_fast( h, &a, frames, num_frames );
        else
            place_bframes_fixed( h, frames, num_frames );

        int num_bframes = 0;
        while( num_bframes < num_frames && frames[num_bframes + 1]->i_type == QENC_TYPE_B )
            num_bframes++;

        /* A cut inside a B run ends the run before it.  What was proposed
         * after that new P goes back to auto, so the next step sees the cut
         * frame at the head of its window and makes it I. */
        int trim_end = num_frames + 1;
        for( int j = 1; j <= num_bframes; j++ )
            if( h->param.i_scenecut && qenc_scenecut( h, &a, frames, j, j + 1, 0, num_analysed, i_max_search ) )
            {
                frames[j]->i_type = QENC_TYPE_P;
                trim_end = j + 1;
                break;
            }
        reset_start = b_keyframe ? 1 : QENC_MIN3( num_bframes + 2, num_frames + 1, trim_end );
    }
    else
    {
        for( int j = 1; j <= num_frames; j++ )
            frames[j]->i_type = QENC_TYPE_P;
        reset_start = b_keyframe ? 1 : 2;
    }

    if( h->param.rc.b_mbtree )
        qenc_mbtree_analyse( h, &a, frames, QENC_MIN( num_frames, h->param.i_keyint ), b_keyframe );

    /* The keyframe interval runs out at keyint_limit whatever the placement
     * made of that frame. */
    if( !h->param.b_intra_refresh )
        for( int j = QENC_MAX( keyint_limit, 1 ), j_last = 0; j <= num_frames; j += h->param.i_keyint )
        {
            frames[j]->i_type = QENC_TYPE_I;
            reset_start = QENC_MIN( reset_start, j + 1 );
            /* never back to or before the previous keyframe: the walk ends */
            if( h->param.b_open_gop && h->param.b_bluray_compat )
                while( j > j_last + 1 && IS_QENC_TYPE_B( frames[j - 1]->i_type ) )
                    j--;
            j_last = j;
        }

    if( vbv_lookahead )
        plan_vbv( h, &a, frames, num_frames, b_keyframe );

    /* Only the next group is decided now; the rest is looked at again with
     * one more frame in view. */
    for( int j = reset_start; j <= num_frames; j++ )
        frames[j]->i_type = QENC_TYPE_AUTO;
}
