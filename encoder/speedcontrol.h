/* Speed control: holds the encoder at a fraction of real time by moving,
 * picture by picture, along a ladder of thirteen analysis presets. */
#ifndef QENC_ENCODER_SPEEDCONTROL_H
#define QENC_ENCODER_SPEEDCONTROL_H

#include "common/common.h"

#define QENC_SPEEDCONTROL_PRESETS 13

typedef struct
{
    float f_cost;          /* encode time relative to the others */
    int   i_subme;
    int   i_me;
    int   i_refs;
    int   b_mixed_refs;
    int   i_trellis;
    unsigned int i_partitions;
    int   b_chroma_me;
    float f_psy_rd;
    float f_psy_trellis;
} qenc_speedcontrol_preset_t;

extern const qenc_speedcontrol_preset_t qenc_speedcontrol_presets[QENC_SPEEDCONTROL_PRESETS];

/* Times in microseconds.  The buffer gains a picture's share of real time
 * with every coded picture and loses the wall-clock time spent. */
struct qenc_speedcontrol_t
{
    int64_t i_last_time;     /* time of the previous per-picture call */
    int64_t i_frame_time;    /* coding time of the last finished picture (alternative timer) */
    int64_t i_buf_size;
    int64_t i_buf_fill;      /* may go negative: the encoder is late */
    int64_t i_catch_up;      /* compensation period */
    float   f_fps;
    float   f_us_per_frame;
    int     i_preset;        /* row in use, -1 before the first choice */
    int     i_last_frame;    /* the encoder's picture counter at the previous call */
    float   f_time_sum;      /* decayed time per unit of preset cost ... */
    float   f_frame_sum;     /* ... and decayed picture count: their quotient is the complexity */
    float   f_decay;
    float   f_dither;
    int     b_first;
    int64_t i_fill_min;
    int64_t i_fill_max;
    double  f_preset_sum;
    int     i_preset_frames;
    /* When each frame context's picture had its per-picture call, so that
     * the alternative timer measures the picture that finished. */
    int64_t i_start_time[QENC_THREAD_MAX+1];
};

int  qenc_speedcontrol_new( qenc_t *h );
void qenc_speedcontrol_frame( qenc_t *h );
void qenc_speedcontrol_frame_end( qenc_t *h );
void qenc_speedcontrol_apply_preset( qenc_t *h, int row );
void qenc_speedcontrol_sync( qenc_t *h, float f_fill_fraction, int b_resize );
void qenc_speedcontrol_delete( qenc_t *h );

/* The fractional preset carried from picture to picture: returns the row
 * for the wanted value set and keeps the remainder in *f_dither. */
int  qenc_speedcontrol_dither( float *f_dither, float set );

/* The clock speed control reads (microseconds); none restores the wall
 * clock.  For tests that script the passing of time. */
void qenc_speedcontrol_set_clock( int64_t (*clock)( void ) );

#endif
