/* The lookahead: decides picture types and hands pictures on in coding order. */
#ifndef QENC_ENCODER_LOOKAHEAD_H
#define QENC_ENCODER_LOOKAHEAD_H

#include "common/common.h"

struct qenc_lookahead_t
{
    volatile uint8_t b_exit_thread;
    uint8_t b_thread_active;
    int i_last_keyframe;
    int i_slicetype_length;
    qenc_sync_frame_list_t ifbuf;   /* input: frames as they arrive */
    qenc_sync_frame_list_t next;    /* work: frames being decided */
    qenc_sync_frame_list_t ofbuf;   /* output: decided frames in coding order */
};

int  qenc_lookahead_init( qenc_t *h, int i_slicetype_length );
void qenc_lookahead_delete( qenc_t *h );
void qenc_lookahead_put_frame( qenc_t *h, qenc_frame_t *frame );
void qenc_lookahead_get_frames( qenc_t *h );
int  qenc_lookahead_is_empty( qenc_t *h );

#endif
