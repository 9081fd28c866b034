/* Rate control as the encoder core calls it: constant QP, constant rate
 * factor and one-pass average bitrate, with an optional VBV buffer model and
 * NAL HRD signalling. */
#ifndef QENC_ENCODER_RATECONTROL_H
#define QENC_ENCODER_RATECONTROL_H

#include <stdio.h>

#include "common/common.h"
#include "encoder/analyse.h"

/* Predicted size in bits of something of complexity c coded at qscale q:
 * (f_coeff * c + f_offset) / (f_count * q). */
typedef struct
{
    float f_coeff;
    float f_count;
    float f_decay;
    float f_offset;
} qenc_predictor_t;

/* One frame of an earlier pass (or the stand-in entry of one-pass modes). */
typedef struct
{
    int i_slice_type;
    int i_frame_type;
    int b_kept_as_ref;
    double f_qscale;
    int i_mv_bits;
    int i_tex_bits;
    int i_misc_bits;
    uint64_t i_expected_bits;
    double f_expected_vbv;
    double new_qscale;
    int i_new_qp;
    int i_intra_mbs;
    int i_inter_mbs;
    int i_skip_mbs;
    float f_blurred_cplx;
    char c_direct;
    int16_t i_weight[3][2];
    int16_t i_weight_denom[2];
    int i_ref_count[16];
    int i_refs;
    int64_t i_duration;
    int64_t i_cpb_duration;
    int i_coded;            /* the earlier pass's coded number */
    int i_mbtree_record;    /* a reference frame's record in the tree file */
} ratecontrol_entry_t;

struct qenc_ratecontrol_t
{
    int b_adaptive_rate;
    int b_two_pass;
    int b_vbv_active;
    int b_strict_cbr;
    double f_fps;
    double f_bitrate;
    double f_rate_tolerance;
    double f_qcomp;
    int i_mb_count;

    int i_qp_const[3];
    ratecontrol_entry_t *rce;
    int i_frame_qp;
    float f_qp_current;
    float f_qp_sum_rc;
    int i_qp_sum_aq;
    float f_qp_unconstrained;

    double f_vbv_size;
    int64_t i_hrd_fill;
    double f_vbv_fill;
    double f_vbv_inflow;
    double f_vbv_maxrate;
    qenc_predictor_t *size_pred;
    int b_vbv_one_frame;
    double f_crf_max_step;

    int i_last_cost;
    double f_last_complexity_power;
    double f_complexity_sum;
    double f_expected_bits_sum;
    int64_t i_filler_bits;
    double f_wanted_bits;
    double f_window_decay;
    double f_short_cplx_sum;
    double f_short_cplx_count;
    double f_crf_factor;
    double f_i_qp_offset;
    double f_b_qp_offset;

    /* Statistics files of multi-pass runs (none in one-pass modes). */
    FILE *stat_out;
    char *psz_stat_out_temp;
    FILE *mbtree_out;
    char *psz_mbtree_out_temp;
    char *psz_mbtree_out_name;
    FILE *mbtree_in;
    int i_stat_frames_written;   /* lines written, on the main context */
    int b_stat_write_failed;

    int num_entries;
    ratecontrol_entry_t *entries;
    /* Past the end of the statistics (input longer than the earlier pass):
     * on the first context, whether the frame-type decision has met the end
     * and whether the constant QPs of the pictures past it are chosen, and
     * those QPs; on every context, whether it codes at them already. */
    int b_stats_end_decided;
    int b_stats_end_qp_set;
    int i_stats_end_qp[3];
    int b_past_stats;

    double f_last_qscale;
    double f_last_qscale_type[3];
    int i_last_non_b_type;
    double f_p_qp_acc;
    double f_p_qp_weight;
    double f_p_qp_weight_last;
    double f_qscale_min[3];
    double f_qscale_max[3];
    double f_qscale_step;

    uint16_t *mbtree_buffer[2];
    int i_mbtree_pos;

    float f_size_estimated;
    double f_size_maximum;
    double f_size_planned;
    double f_slice_size_planned;
    qenc_predictor_t *row_predictors;
    qenc_predictor_t row_predictor_table[3][2];
    qenc_predictor_t *b_from_p_predictor;
    int i_bframes_next;
    int i_bframe_bits;

    int i_zones;
    qenc_zone_t *zones;
    qenc_zone_t *zone_prev;

    int i_cpb_delay_initial;
    int i_cpb_delay_offset;
    double f_first_au_removal;
    double f_prev_final_arrival;
    int64_t i_hrd_denom;

    /* The zone array parsed from the zones string (owned here). */
    qenc_zone_t *zones_parsed;
};

/* The QPs a frame or macroblock may take: qpmin..qpmax, except in constant
 * QP, whose range open derives from the QP alone, so that QPs forced by a
 * QP file or a zone are coded as given (0..QENC_QP_MAX). */
void qenc_ratecontrol_qp_range( const qenc_t *h, int *qp_min, int *qp_max );

/* Quantiser scale and QP. */
float qenc_qp2qscale( float qp );
float qenc_qscale2qp( float qscale );

int  ratecontrol_init( qenc_t *h );
void qenc_ratecontrol_reconfigure( qenc_t *h, int b_init );
void qenc_ratecontrol_summary( qenc_t *h );
void qenc_ratecontrol_delete( qenc_t *h );
/* Parses the zones string of the parameters into rc's zone table (zone 0
 * the encoder's own settings); -1 after a message. */
int qenc_ratecontrol_zones_init( qenc_t *h, qenc_ratecontrol_t *rc );
/* The zone of a frame number: the last one of the table holding it, or none. */
qenc_zone_t *qenc_ratecontrol_get_zone( qenc_t *h, int frame );
char *qenc_strcat_filename( const char *a, const char *b );
int  qenc_is_regular_file( FILE *stream );

void qenc_ratecontrol_start( qenc_t *h, int i_force_qp, int overhead );
int  qenc_ratecontrol_qp( qenc_t *h );
int  ratecontrol_end( qenc_t *h, int bits, int *filler );
double qenc_ratecontrol_get_qscale( qenc_t *h, ratecontrol_entry_t *rce, double rate_factor, int frame );
double qenc_ratecontrol_estimate_qscale( qenc_t *h );
double qenc_ratecontrol_clip_qscale( qenc_t *h, int slice_type, double q );
void qenc_predictor_update( qenc_predictor_t *p, float q, float complexity, float bits );
float qenc_predictor_size( const qenc_predictor_t *p, float q, float complexity );
double qenc_qscale2bits( const ratecontrol_entry_t *rce, double q );

/* Macroblock rows, VBV and HRD. */
int   qenc_ratecontrol_mb_qp( qenc_t *h );
int   qenc_ratecontrol_mb( qenc_t *h, int bits );
float qenc_predict_row_size_sum( qenc_t *h, int y, float qp );
void  qenc_ratecontrol_hrd_fullness( qenc_t *h );
/* The planning fill at a frame start, and the HRD fill with the filler and
 * the frame's HRD timing at its end (internal steps of start and end). */
void  qenc_ratecontrol_update_vbv_plan( qenc_t *h, int overhead );
int   qenc_ratecontrol_update_vbv( qenc_t *h, int bits );
void  qenc_ratecontrol_hrd_timing( qenc_t *h, int bits, int filler );
/* Largest frame size the level's compression ratio allows. */
double qenc_ratecontrol_size_maximum( qenc_t *h );

/* The VBV plan of the lookahead's window (frames[0] is the last decided
 * non-B frame; b_keyframe in keyframe mode). */
void qenc_ratecontrol_vbv_plan( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                                int num_frames, int b_keyframe );

/* Threads: frame contexts carry the running state forward; slice bands get
 * the picture's state before and give their counts back after. */
void qenc_thread_sync_ratecontrol( qenc_t *cur, qenc_t *prev, qenc_t *next );
void qenc_threads_distribute_ratecontrol( qenc_t *h );
void qenc_threads_normalize_slice_sizes( qenc_t *h );
void qenc_threads_merge_ratecontrol( qenc_t *h );

#endif
