/* Encoder open, encode, frame end and close; the NAL list. */
#ifndef QENC_ENCODER_ENCODER_H
#define QENC_ENCODER_ENCODER_H

#include "common/common.h"

/* Framing of one NAL unit: start code or length prefix, and the header byte. */
#define NALU_OVERHEAD 5

/* Bits written into the payload buffer, counted from its first byte.  The
 * bit writer's own count restarts where a header writer realigns it, so NAL
 * boundaries and slice sizes are measured from the buffer instead. */
static inline int qenc_bitstream_pos( qenc_t *h )
{
    return (int)( 8 * ( h->out.bs.p - h->out.p_bitstream ) + 32 - h->out.bs.i_left );
}

/* NAL units of the current picture. */
void qenc_nal_start( qenc_t *h, int i_type, int i_ref_idc );
int  qenc_nal_end( qenc_t *h );
int  qenc_nal_check_buffer( qenc_t *h );
int  qenc_encoder_encapsulate_nals( qenc_t *h, int start );

/* Keeps at least `need` bytes free behind the bit writer of the payload
 * buffer, growing it (and moving every NAL of the picture) when not. */
int  qenc_bitstream_check_buffer( qenc_t *h, int need );
/* The payload buffer's size at open, from the picture size and the QP. */
int  qenc_bitstream_initial_size( const qenc_param_t *param );
/* Room for one SEI message of payload_size bytes, and for the identification
 * message; 0, or -1 when the buffer cannot grow. */
int  qenc_sei_check_buffer( qenc_t *h, int payload_size, int payload_type );
int  qenc_sei_version_check_buffer( qenc_t *h );

/* Payload bytes of the next filler NAL unit for `filler` bytes still wanted. */
int  qenc_filler_payload_size( int filler, int i_slice_max_size, int b_annexb );

void qenc_choose_cmp_functions( qenc_t *h );
void qenc_slice_header_init( qenc_t *h, qenc_slice_header_t *sh, qenc_sps_t *sps, qenc_pps_t *pps,
                             int i_idr_pic_id, int i_frame, int i_qp );

int  qenc_weighted_reference_duplicate( qenc_t *h, int i_ref, const qenc_weight_t *w );

/* Reference lists (reflist.cpp).  Update moves the previous reconstruction
 * into the decoded picture buffer or releases it; the resets empty the buffer
 * at an IDR picture, or drop the B references that other pictures no longer
 * need; build_list fills list 0 and 1 of the picture with POC i_poc and marks
 * where they need reordering; the weighted initialiser sets the explicit
 * weights of the slice header and the duplicates of list-0 reference 0. */
int  qenc_reference_update( qenc_t *h );
void qenc_reference_reset( qenc_t *h );
void qenc_reference_hierarchy_reset( qenc_t *h );
void qenc_reference_check_reorder( qenc_t *h );
void qenc_reference_build_list( qenc_t *h, int i_poc );
void qenc_weighted_pred_init( qenc_t *h );

/* Slice writer and row finishing. */
int  qenc_slices_write( qenc_t *h );
int  qenc_slice_write( qenc_t *h );
void qenc_fdec_filter_row( qenc_t *h, int mb_y, int b_inloop );

/* Statistics. */
void qenc_stat_mb( qenc_t *h );
void qenc_stat_frame_end( qenc_t *h, int frame_size );
void qenc_print_intra_stats( const int64_t *i_mb_count, double f_divisor, int b_print_pcm, char *intra );
void qenc_encoder_print_report( qenc_t *h );
double qenc_psnr( double sqe, double size );

#endif
