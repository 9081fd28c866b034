/* Writers of the sequence and picture parameter sets and scaling lists, the
 * level check, SEI messages and filler data. */
#ifndef QENC_ENCODER_SET_H
#define QENC_ENCODER_SET_H

#include <stdint.h>

#include "qenc.h"
#include "common/bitstream.h"
#include "common/set.h"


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

#endif
