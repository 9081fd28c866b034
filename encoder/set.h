/* Sequence and picture parameter sets, scaling lists, level limits, SEI
 * messages and filler data. */
#ifndef QENC_ENCODER_SET_H
#define QENC_ENCODER_SET_H

#include <stdint.h>

#include "qenc.h"
#include "common/bitstream.h"

enum profile_e
{
    PROFILE_BASELINE = 66,
    PROFILE_MAIN     = 77,
    PROFILE_HIGH     = 100,
    PROFILE_HIGH10   = 110,
    PROFILE_HIGH422  = 122,
    PROFILE_HIGH444_PREDICTIVE = 244,
};

/* Indices of the six scaling lists of a picture parameter set. */
enum cqm4_e
{
    CQM_4IY = 0,
    CQM_4PY = 1,
    CQM_4IC = 2,
    CQM_4PC = 3,
};
enum cqm8_e
{
    CQM_8IY = 4,
    CQM_8PY = 5,
};

/* A sequence parameter set; the names follow the H.264 syntax elements. */
typedef struct
{
    int i_id;

    int i_profile_idc;
    int i_level_idc;

    int b_constraint_set0;
    int b_constraint_set1;
    int b_constraint_set2;
    int b_constraint_set3;

    int i_log2_max_frame_num;

    int i_poc_type;
    /* poc 0 */
    int i_log2_max_poc_lsb;
    /* poc 1, never produced */
    int b_delta_pic_order_always_zero;
    int i_offset_for_non_ref_pic;
    int i_offset_for_top_to_bottom_field;
    int i_num_ref_frames_in_poc_cycle;
    int i_offset_for_ref_frame[256];

    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;
    int i_mb_width;
    int i_mb_height;
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;

    int b_crop;
    struct
    {
        int i_left;
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    int b_vui;
    struct
    {
        int b_aspect_ratio_info_present;
        int i_sar_width;
        int i_sar_height;

        int b_overscan_info_present;
        int b_overscan_info;

        int b_signal_type_present;
        int i_vidformat;
        int b_fullrange;
        int b_color_description_present;
        int i_colorprim;
        int i_transfer;
        int i_colmatrix;

        int b_chroma_loc_info_present;
        int i_chroma_loc_top;
        int i_chroma_loc_bottom;

        int b_timing_info_present;
        uint32_t i_num_units_in_tick;
        uint32_t i_time_scale;
        int b_fixed_frame_rate;

        int b_nal_hrd_parameters_present;
        int b_vcl_hrd_parameters_present;

        struct
        {
            int i_cpb_cnt;
            int i_bit_rate_scale;
            int i_cpb_size_scale;
            int i_bit_rate_value;
            int i_cpb_size_value;
            int i_bit_rate_unscaled;
            int i_cpb_size_unscaled;
            int b_cbr_hrd;

            int i_initial_cpb_removal_delay_length;
            int i_cpb_removal_delay_length;
            int i_dpb_output_delay_length;
            int i_time_offset_length;
        } hrd;

        int b_pic_struct_present;
        int b_bitstream_restriction;
        int b_motion_vectors_over_pic_boundaries;
        int i_max_bytes_per_pic_denom;
        int i_max_bits_per_mb_denom;
        int i_log2_max_mv_length_horizontal;
        int i_log2_max_mv_length_vertical;
        int i_num_reorder_frames;
        int i_max_dec_frame_buffering;
    } vui;

    int b_qpprime_y_zero_transform_bypass;
} qenc_sps_t;

/* A picture parameter set. */
typedef struct
{
    int i_id;
    int i_sps_id;

    int b_cabac;

    int b_pic_order;
    int i_num_slice_groups;

    int i_num_ref_idx_l0_default_active;
    int i_num_ref_idx_l1_default_active;

    int b_weighted_pred;
    int i_weighted_bipred_idc;

    int i_pic_init_qp;
    int i_pic_init_qs;

    int i_chroma_qp_index_offset;

    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;

    int b_transform_8x8_mode;

    int i_cqm_preset;
    /* In the transposed coefficient layout: entry x*n + y weights column x,
     * row y of an n by n block. */
    const uint8_t *scaling_list[6];
} qenc_pps_t;

/* One row of the H.264 level limits (Table ). */
typedef struct
{
    int level_idc;
    int mbps;        /* largest macroblock rate, macroblocks per second */
    int frame_size;  /* largest frame size in macroblocks */
    int dpb;         /* largest decoded picture buffer in bytes */
    int bitrate;     /* largest bit rate, kbit/s in Baseline and Main units */
    int cpb;         /* largest CPB, kbit */
    int mv_range;    /* largest vertical motion-vector range */
    int mvs_per_2mb; /* largest motion vectors per two consecutive macroblocks */
    int slice_rate;
    int mincr;       /* minimum compression ratio */
    int bipred8x8;   /* bi-prediction of blocks below 8x8 forbidden */
    int direct8x8;   /* direct_8x8_inference required */
    int frame_only;  /* frame_mbs_only required */
} qenc_level_t;

/* 16 rows, level 1b (level_idc 9) second, then an end row of zeros. */
extern const qenc_level_t qenc_level_limits[17];

void qenc_sps_init( qenc_sps_t *sps, int i_id, const qenc_param_t *param );
void qenc_sps_write( bs_t *s, const qenc_sps_t *sps );
/* With custom matrices the parameters' matrices are transposed in place:
 * call once per parameter record. */
void qenc_pps_init( qenc_pps_t *pps, int i_id, qenc_param_t *param, const qenc_sps_t *sps );
void qenc_pps_write( bs_t *s, const qenc_pps_t *pps );
void qenc_scaling_list_write( bs_t *s, const qenc_pps_t *pps, int idx );
void qenc_transpose( uint8_t *buf, int w );
/* H.264 Table E-1 aspect_ratio_idc of an exact ratio, 255 (Extended_SAR) when
 * none matches. */
int qenc_sar_aspect_ratio_idc( int i_sar_width, int i_sar_height );

/* 0 when the stream fits the level of param.i_level, 1 when it exceeds any
 * limit; with verbose each excess is a warning. */
int qenc_validate_levels( qenc_t *h, int verbose );

/* SEI messages: one message per NAL unit, written on the caller's writer. */
void qenc_sei_write( bs_t *s, const uint8_t *payload, int payload_size, int payload_type );
int  qenc_sei_version_write( qenc_t *h, bs_t *s );
void qenc_sei_buffering_period_write( qenc_t *h, bs_t *s );
void qenc_sei_recovery_point_write( qenc_t *h, bs_t *s, int recovery_frame_cnt );
void qenc_filler_write( qenc_t *h, bs_t *s, int filler );
/* The messages whose contents come from the picture being coded, with those
 * contents given: pic_struct as in qenc_picture_t (1..9). */
void qenc_sei_pic_timing_write_values( bs_t *s, const qenc_sps_t *sps, int cpb_removal_delay,
                                       int dpb_output_delay, int pic_struct );
void qenc_sei_dec_ref_pic_marking_write_values( bs_t *s, const qenc_sps_t *sps, int i_frame_num,
                                                int i_mmco_count, const int *difference_of_pic_nums );
void qenc_sei_frame_packing_write_values( bs_t *s, int i_frame_packing, int i_frame );

/* The core version written in the identification message. */
#define QENC_CORE_BUILD 115

#endif
