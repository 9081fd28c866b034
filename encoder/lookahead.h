/* The lookahead: holds frames back in display order, has their types decided
 * and hands them on in coded order, one group (a non-B frame and the B-frames
 * before it) at a time.  With sync-lookahead it works in a thread of its own
 * on a private copy of the encoder context. */
#ifndef QENC_ENCODER_LOOKAHEAD_H
#define QENC_ENCODER_LOOKAHEAD_H

#include "common/common.h"
#include "encoder/lookahead_workers.h"

struct qenc_lookahead_t
{
    volatile uint8_t b_exit_thread;   /* drain the lists and stop */
    uint8_t b_thread_running;         /* the thread exists and has not finished draining */
    uint8_t b_analyse_keyframe;       /* re-analyse after each group led by an I or IDR frame */
    uint8_t b_thread_started;         /* the thread was created and is still to be joined */
    int i_last_keyframe;              /* display number of the last keyframe decided */
    int i_slicetype_length;           /* decision window in frames */
    qenc_frame_t *last_nonb;          /* last non-B frame decided; one reference held */
    pthread_t thread_handle;
    qenc_sync_frame_list_t input_list;  /* handed in by the encoder, display order (threaded) */
    qenc_sync_frame_list_t work_list;   /* awaiting the type decision, display order */
    qenc_sync_frame_list_t output_list; /* decided, coded order, group after group */
    qenc_frame_t **release_list;      /* references the thread dropped, for the encoder to
                                       * release (guarded by the output mutex) */
    qenc_lookahead_workers_t *workers;  /* helpers of the thread's frame-cost walks, or NULL */
};

int  qenc_lookahead_init( qenc_t *h, int i_slicetype_length );
void qenc_lookahead_delete( qenc_t *h );
void qenc_lookahead_put_frame( qenc_t *h, qenc_frame_t *frame );
void qenc_lookahead_get_frames( qenc_t *h );
int  qenc_lookahead_is_empty( qenc_t *h );

#endif
