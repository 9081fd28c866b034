/* Sequence and picture parameter sets as records the whole core reads; the
 * encoder writes them (encoder/set.h). */
#ifndef QENC_COMMON_SET_H
#define QENC_COMMON_SET_H

#include <stdint.h>

/* The values are the profile_idc codes of the bitstream, so they cannot be renumbered. */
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
/* Continues the numbering of cqm4_e, so both enums index one scaling_list array: 0-3 are 4x4 lists
   of 16 entries, 4 and 5 are 8x8 lists of 64. */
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

    /* frame_num wraps at 2 to this power; 4 makes it count modulo 16. */
    int i_log2_max_frame_num;

    int i_poc_type;
    /* poc 0 */
    int i_log2_max_poc_lsb;
    /* poc 1, never produced */
    int b_delta_pic_order_always_zero;
    int i_offset_for_non_ref_pic;
    int i_offset_for_top_to_bottom_field;
    int i_num_ref_frames_in_poc_cycle;
    /* Only the first i_num_ref_frames_in_poc_cycle entries have meaning; H.264 limits that count
       to 255. */
    int i_offset_for_ref_frame[256];

    int i_num_ref_frames;
    int b_gaps_in_frame_num_value_allowed;
    /* Sizes are in macroblocks of 16 samples. A 1080-row picture needs 68 of them, 1088 rows, and
       cropping hides the extra 8. */
    int i_mb_width;
    int i_mb_height;
    int b_frame_mbs_only;
    int b_mb_adaptive_frame_field;
    int b_direct8x8_inference;

    /* The crop offsets count only when this is set. */
    int b_crop;
    struct
    {
        int i_left;
        int i_right;
        int i_top;
        int i_bottom;
    } crop;

    /* Guards the whole structure below, where further present flags guard their own groups in the
       same way. */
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
        /* H.264 counts two ticks per frame, so 1 and 50 mean 25 frames per second. */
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

            /* Bit widths of delay fields in the buffering period and picture timing SEI messages;
               those messages must be written with the same widths. */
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
        /* H.264 requires this not to exceed i_max_dec_frame_buffering. */
        int i_num_reorder_frames;
        int i_max_dec_frame_buffering;
    } vui;

    int b_qpprime_y_zero_transform_bypass;
} qenc_sps_t;

/* A picture parameter set. */
typedef struct
{
    int i_id;
    /* Names the sequence set by its i_id. */
    int i_sps_id;

    int b_cabac;

    int b_pic_order;
    int i_num_slice_groups;

    int i_num_ref_idx_l0_default_active;
    int i_num_ref_idx_l1_default_active;

    int b_weighted_pred;
    int i_weighted_bipred_idc;

    /* Slices send their QP as a difference from this value. */
    int i_pic_init_qp;
    int i_pic_init_qs;

    int i_chroma_qp_index_offset;

    int b_deblocking_filter_control;
    int b_constrained_intra_pred;
    int b_redundant_pic_cnt;

    int b_transform_8x8_mode;

    /* Copying this record copies only the list pointers below, so the copies share the arrays,
       which must outlive them. */
    int i_cqm_preset;
    /* In the transposed coefficient layout: entry x*n + y weights column x,
     * row y of an n by n block. */
    const uint8_t *scaling_list[6];
} qenc_pps_t;

#endif
