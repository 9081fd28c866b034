/* The encoder context and what every part of the core shares. */
#ifndef QENC_COMMON_COMMON_H
#define QENC_COMMON_COMMON_H

#include <stdio.h>

#include "qenc.h"
#include "common/base.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/cpu.h"
#include "common/set.h"
#include "common/frame.h"
#include "common/threadpool.h"
#include "common/cqm.h"
#include "common/macroblock.h"
#include "common/pixel.h"
#include "common/mc.h"
#include "common/dct.h"
#include "common/quant.h"
#include "common/predict.h"
#include "common/deblock.h"

/* The largest QP the standard allows; the internal QP range goes on to
 * QENC_QP_MAX (common/cqm.h). */
#define QENC_QP_MAX_STANDARD 51

typedef struct qenc_ratecontrol_t qenc_ratecontrol_t;
typedef struct qenc_lookahead_t   qenc_lookahead_t;
typedef struct qenc_speedcontrol_t qenc_speedcontrol_t;

/* The slice header that encode fills and the slice writer writes. */
typedef struct
{
    qenc_sps_t *sps;
    qenc_pps_t *pps;

    int i_type;
    int i_first_mb;
    int i_last_mb;

    int i_pps_id;

    int i_frame_num;

    int b_mbaff;
    int b_field_pic;
    int b_bottom_field;

    int i_idr_pic_id;   /* -1 if nal_type != 5 */

    int i_poc;
    int i_delta_poc_bottom;

    int i_delta_poc[2];
    int i_redundant_pic_cnt;

    int b_direct_spatial_mv_pred;

    int b_num_ref_idx_override;
    int i_num_ref_idx_l0_active;
    int i_num_ref_idx_l1_active;

    int b_ref_pic_list_reordering[2];
    struct
    {
        int idc;
        int arg;
    } ref_pic_list_order[2][16];

    /* P-frame weighting */
    qenc_weight_t weight[32][3];

    int i_mmco_remove_from_end;
    int i_mmco_command_count;
    struct /* struct for future expansion */
    {
        int i_difference_of_pic_nums;
        int i_poc;
    } mmco[16];

    int i_cabac_init_idc;

    int i_qp;
    int i_qp_delta;
    int b_sp_for_swidth;
    int i_qs_delta;

    /* deblocking filter */
    int i_disable_deblocking_filter_idc;
    int i_alpha_c0_offset;
    int i_beta_offset;
} qenc_slice_header_t;

/* The current picture's counters. */
typedef struct
{
    int i_mv_bits;
    int i_tex_bits;
    int i_misc_bits;
    int i_mb_count[QENC_MBTYPE_MAX];
    int i_mb_count_i;
    int i_mb_count_p;
    int i_mb_count_skip;
    int i_mb_count_8x8dct[2];
    int i_mb_count_ref[2][32];
    int i_mb_partition[QENC_PARTTYPE_MAX];
    int i_mb_cbp[6];
    int i_mb_pred_mode[4][13];
    int i_mb_field[3];
    int i_direct_score[2];
    int64_t i_ssd[3];
    double f_ssim;
} qenc_frame_stat_t;

/* The cumulative statistics, after the current picture's counters. */
typedef struct
{
    qenc_frame_stat_t frame;

    int     i_frame_count[3];
    int64_t i_frame_size[3];
    double  f_frame_qp[3];
    int     i_consecutive_bframes[QENC_BFRAME_MAX+1];
    double  f_ssd_global[3];
    double  f_psnr_average[3];
    double  f_psnr_mean_y[3];
    double  f_psnr_mean_u[3];
    double  f_psnr_mean_v[3];
    double  f_ssim_mean_y[3];
    double  f_frame_duration[3];
    int64_t i_mb_count[3][QENC_MBTYPE_MAX];
    int64_t i_mb_partition[2][QENC_PARTTYPE_MAX];
    int64_t i_mb_count_8x8dct[2];
    int64_t i_mb_count_ref[2][2][32];
    int64_t i_mb_cbp[6];
    int64_t i_mb_pred_mode[4][13];
    int64_t i_mb_field[3];
    int     i_direct_score[2];
    int     i_direct_frames[2];
    int     i_wpred[2];
} qenc_stat_t;

/* The encoder context: one per thread context, the first being the handle the
 * API returns. */
struct qenc_t
{
    qenc_param_t param;

    qenc_t *thread[QENC_THREAD_MAX+1];
    int b_thread_active;
    int i_thread_phase;
    int i_threadslice_start;
    int i_threadslice_end;
    qenc_threadpool_t *threadpool;

    struct
    {
        int i_nal;
        int i_nals_allocated;
        qenc_nal_t *nal;
        int i_bitstream;
        uint8_t *p_bitstream;
        bs_t bs;
    } out;

    uint8_t *nal_buffer;
    int nal_buffer_size;

    qenc_sps_t *sps;
    qenc_pps_t *pps;
    /* Fields from here up to the per-thread macroblock buffers are carried
     * from one frame context to the next. */
    int i_frame;
    int i_frame_num;
    int i_thread_frames;
    int i_nal_type;
    int i_nal_ref_idc;

    /* Durations and HRD delays of the type decision (in the deciding
     * context), and the VBV plan's own pair of counters. */
    int64_t i_cpb_delay_running;
    int i_display_fields_frame;
    int64_t i_last_duration_fields;
    int64_t i_coded_fields_running;
    int64_t i_display_fields;
    int64_t i_coded_fields_planned;
    int64_t i_cpb_delay_planned;
    int64_t i_cpb_delay_pir_offset;
    int b_queued_intra_refresh;
    int64_t i_last_idr_pts;

    /* Set by rate control for each keyframe with NAL HRD (90 kHz units). */
    int initial_cpb_removal_delay;
    int initial_cpb_removal_delay_offset;

    qenc_sps_t sps_array[1];
    qenc_pps_t pps_array[1];

    int i_idr_pic_id;

    /* Quantisation tables, built at open and shared by every context. */
    int      (*dequant4_mf[4])[16];
    int      (*dequant8_mf[2])[64];
    int      (*unquant4_mf[4])[16];
    int      (*unquant8_mf[2])[64];
    uint16_t (*quant4_mf[4])[16];
    uint16_t (*quant8_mf[2])[64];
    uint16_t (*quant4_bias[4])[16];
    uint16_t (*quant8_bias[2])[64];
    uint16_t (*denoise_level_offsets)[3][64];

    /* Motion-vector component costs by QP (centres of -16384..16384), and for
     * the exhaustive searches the same by full-pel offset, one table per
     * quarter-pel phase (centres of -4096..4095). */
    uint16_t *mv_cost_table[QENC_QP_MAX+1];
    uint16_t *fpel_mv_cost_table[QENC_QP_MAX+1][4];

    const uint8_t *chroma_qp_table;

    qenc_slice_header_t sh;
    int b_sh_backup;
    qenc_slice_header_t sh_backup;

    struct
    {
        qenc_frame_t **current;
        qenc_frame_t **unused[2];
        qenc_frame_t **blank_unused;
        qenc_frame_t *reference[QENC_REF_MAX+2];

        int i_last_keyframe;
        int i_last_idr;
        int i_poc_last_open_gop;
        int i_input;
        int i_max_dpb;
        int i_max_ref0;
        int i_max_ref1;
        int i_delay;
        int i_bframe_delay;
        int64_t i_bframe_delay_time;
        int64_t i_first_pts;
        int64_t i_prev_reordered_pts[2];
        int64_t i_largest_pts;
        int64_t i_second_largest_pts;
        int b_have_lowres;
        int b_have_sub8x8_esa;
    } frames;

    qenc_frame_t *fenc;
    qenc_frame_t *fdec;

    int i_ref[2];
    qenc_frame_t *fref[2][QENC_REF_MAX+3];
    qenc_frame_t *fref_nearest[2];
    int b_ref_reorder[2];

    int64_t i_reordered_pts_delay;

    qenc_mb_t mb;

    /* Coefficients of the current macroblock (common/macroblock.h). */
    qenc_mb_dct_t dct;

    /* Noise reduction: the rows in use (luma 4x4, luma 8x8, chroma 4x4) and
     * the picture's own offsets and sums. */
    uint16_t (*nr_offset)[64];
    uint32_t (*nr_residual_sum)[64];
    uint32_t *nr_count;
    ALIGNED_16( uint16_t nr_offset_denoise[3][64] );
    ALIGNED_16( uint32_t nr_residual_sum_buf[2][3][64] );
    uint32_t nr_count_buf[2][3];

    /* Per-thread macroblock buffers. */
    pixel *intra_border_backup[5][2];
    uint8_t (*deblock_strength[2])[2][8][4];
    void *scratch_buffer;

    /* The CABAC coder of this context's slices. */
    qenc_cabac_t cabac;

    qenc_ratecontrol_t *rc;
    qenc_speedcontrol_t *speedcontrol;

    qenc_stat_t stat;

    /* Routine tables. */
    qenc_predict_fn     predict_16x16[7];
    qenc_predict_fn     predict_8x8c[7];
    qenc_predict8x8_fn  predict_8x8[12];
    qenc_predict_fn     predict_4x4[12];
    qenc_predict_8x8_filter_fn predict_8x8_filter;
    qenc_pixel_functions_t pixf;
    qenc_mc_functions_t mc;
    qenc_dct_functions_t dctf;
    qenc_zigzag_functions_t zigzagf;
    qenc_zigzag_functions_t zigzagf_interlaced;
    qenc_zigzag_functions_t zigzagf_progressive;
    qenc_quant_functions_t quantf;
    qenc_deblock_functions_t loopf;
    qenc_bitstream_functions_t bsf;

    qenc_lookahead_t *lookahead;

    /* Reconstruction dump could not be rewritten: warned once. */
    int b_dump_warned;

    /* In the handle: settings changed by the caller while the latest
     * picture's job still ran, applied when encode starts the next one. */
    qenc_t *reconfig_h;
    int b_reconfig;
};

#endif
