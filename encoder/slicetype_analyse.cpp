/* Type proposals for the frames waiting in the lookahead.  For now a fixed
 * pattern: runs of --bframes B-frames, each closed by a P frame, with an I
 * frame wherever the keyframe interval runs out.  The decision checks and
 * settles every proposal, so this only has to be plausible. */
#include "encoder/slicetype.h"

void qenc_slicetype_analyse( qenc_t *h, int b_keyframe )
{
    qenc_lookahead_t *look = h->lookahead;
    /* Entry 0 of the window is the last decided non-B frame; the very first
     * frame has none and is settled by the decision alone. */
    if( !look->last_nonb || b_keyframe )
        return;

    qenc_frame_t *frames[QENC_LOOKAHEAD_WINDOW_MAX+1];
    int i_max_search = QENC_MIN( look->work_list.i_size, QENC_LOOKAHEAD_WINDOW_MAX );
    int framecnt = 0;
    frames[0] = look->last_nonb;
    while( framecnt < i_max_search && look->work_list.list[framecnt]->i_type == QENC_TYPE_AUTO )
    {
        frames[framecnt+1] = look->work_list.list[framecnt];
        framecnt++;
    }
    if( !framecnt )
        return;

    int keyint_limit = h->param.i_keyint + look->i_last_keyframe - frames[0]->i_frame;
    int num_analysed = framecnt;
    if( !h->param.b_intra_refresh )
        num_analysed = QENC_MIN( num_analysed, keyint_limit - 1 );
    int num_frames = num_analysed;
    if( h->param.b_open_gop && num_analysed < framecnt )
        num_frames = num_analysed + 1;
    if( num_frames <= 0 )
    {
        frames[1]->i_type = QENC_TYPE_I;
        return;
    }

    int reset_start;
    if( h->param.i_bframes )
    {
        int n = QENC_MIN( h->param.i_bframes, num_frames - 1 );
        for( int j = 1; j < num_frames; j++ )
            frames[j]->i_type = j % ( n + 1 ) ? QENC_TYPE_B : QENC_TYPE_P;
        frames[num_frames]->i_type = QENC_TYPE_P;
        int num_bframes = 0;
        while( num_bframes < num_frames && frames[num_bframes+1]->i_type == QENC_TYPE_B )
            num_bframes++;
        reset_start = QENC_MIN( num_bframes + 2, num_frames + 1 );
    }
    else
    {
        for( int j = 1; j <= num_frames; j++ )
            frames[j]->i_type = QENC_TYPE_P;
        reset_start = 2;
    }

    /* The keyframe interval runs out at keyint_limit whatever the pattern
     * says there. */
    if( !h->param.b_intra_refresh )
        for( int j = keyint_limit; j <= num_frames; j += h->param.i_keyint )
        {
            frames[j]->i_type = QENC_TYPE_I;
            reset_start = QENC_MIN( reset_start, j + 1 );
            if( h->param.b_open_gop && h->param.b_bluray_compat )
                while( j > 1 && IS_QENC_TYPE_B( frames[j-1]->i_type ) )
                    j--;
        }

    /* Only the next group is decided now; the rest is looked at again with
     * one more frame in view. */
    for( int j = reset_start; j <= num_frames; j++ )
        frames[j]->i_type = QENC_TYPE_AUTO;
}
