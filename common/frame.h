/* Internal frames, frame lists, synchronised lists and row progress. */
#ifndef QENC_COMMON_FRAME_H
#define QENC_COMMON_FRAME_H

#include <pthread.h>
#include <stdint.h>

#include "common/base.h"

#include "common/mc.h"

#ifndef QENC_BFRAME_MAX
#define QENC_BFRAME_MAX 16
#endif
#ifndef QENC_LOOKAHEAD_WINDOW_MAX
#define QENC_LOOKAHEAD_WINDOW_MAX 250
#endif
#ifndef QENC_REF_MAX
#define QENC_REF_MAX 16
#endif

/* Padding around every plane: 32 bytes left and right; 32 rows above and
 * below luma (64 when interlaced), half that for chroma. */
#define QENC_PADH 32
#define QENC_PADV 32

/* Frames a VBV plan can hold: the longest lookahead window and its end. */
#define QENC_PLANNED_MAX ( QENC_LOOKAHEAD_WINDOW_MAX + 1 )

typedef struct qenc_frame_t
{
    /* Identity and timing. */
    int     i_poc;
    int     i_delta_poc[2];
    int     i_type;
    int     i_qpplus1;
    int64_t i_pts;
    int64_t i_dts;
    int64_t i_pts_reordered; /* pts of the frame in this one's coded position, display order */
    int64_t i_duration_fields; /* display duration in fields (ticks of the stream's timing) */
    float   f_duration_seconds;
    int64_t i_cpb_duration_fields;
    int64_t i_cpb_removal_delay; /* in fields since the last keyframe */
    int64_t i_dpb_output_delay;  /* in fields */
    qenc_param_t *param;     /* the picture's own parameters, or none */
    int     i_frame;         /* number in input order */
    int     i_coded_number;  /* number in coding order */
    int64_t i_field_count;   /* fields displayed before this frame */
    int     i_frame_num;     /* frame_num of the slices of this picture */
    int     b_kept_as_ref;
    int     i_pic_struct;
    int     b_keyframe;
    uint8_t b_fdec;
    uint8_t b_last_bframe;         /* the last B-frame (display order) of its group */
    uint8_t i_bframe_count;        /* on a group's non-B frame: the B-frames coded after it */
    float   f_qp_avg_rc;
    float   f_qp_avg_aq;
    int     i_poc_l0ref0;          /* POC of the first list-0 reference */

    /* Planes. */
    int     i_plane;
    int     i_stride[2];
    int     i_width[2];
    int     i_lines[2];
    int     i_stride_lowres;
    int     i_width_lowres;
    int     i_lines_lowres;
    pixel  *plane[2];
    pixel  *plane_fld[2];
    pixel  *filtered[4];     /* full-pixel luma, then the H, V and HV half-pixel planes */
    pixel  *filtered_fld[4];
    pixel  *lowres[4];       /* half resolution, then its three half-pixel planes */
    uint16_t *integral;
    /* The allocations behind the pointers above: luma, chroma, integral sums. */
    pixel  *buffer[3];
    pixel  *buffer_fld[2];
    pixel  *buffer_lowres;

    /* Lookahead and rate-control data. */
    qenc_weight_t weight[QENC_REF_MAX][3]; /* explicit weights chosen for this frame */
    pixel  *weighted[QENC_REF_MAX]; /* luma planes of the list-0 references, weighted or not */
    int     i_lines_weighted;
    int     b_duplicate;            /* blank record sharing the buffers of orig */
    struct qenc_frame_t *orig;
    int8_t   *mb_type;
    uint8_t  *mb_partition;
    int16_t (*mv[2])[2];
    int16_t (*mv16x16)[2];          /* entry -1 is valid and zero */
    int16_t (*lowres_mvs[2][QENC_BFRAME_MAX+1])[2];
    uint8_t  *field;
    uint16_t *lowres_costs[QENC_BFRAME_MAX+2][QENC_BFRAME_MAX+2];
    int      *lowres_mv_scores[2][QENC_BFRAME_MAX+1];
    int8_t   *ref[2];
    int       i_ref[2];
    int       ref_poc[2][QENC_REF_MAX];
    int       i_cost_est[QENC_BFRAME_MAX+2][QENC_BFRAME_MAX+2];
    int       i_cost_est_aq[QENC_BFRAME_MAX+2][QENC_BFRAME_MAX+2];
    int       i_satd;
    int       i_intra_mbs[QENC_BFRAME_MAX+2];
    int      *i_row_satds[QENC_BFRAME_MAX+2][QENC_BFRAME_MAX+2];
    int      *i_row_satd;
    int      *i_row_bits;
    float    *f_row_qp;
    float    *f_row_qscale;
    float    *f_qp_offset;
    float    *f_qp_offset_aq;
    int       b_intra_calculated;
    uint16_t *i_intra_cost;         /* lowres_costs[0][0] */
    uint16_t *i_propagate_cost;
    uint16_t *i_inv_qscale_factor;
    int       b_scenecut;           /* the scene-cut test is still to be made */
    float     f_weighted_cost_delta[QENC_BFRAME_MAX+2];
    pixel    *weighted_lowres;      /* the list-0 reference's lowres plane weighted for the lowres search, or none */
    uint32_t  i_pixel_sum[3];
    uint64_t  i_pixel_ssd[3];

    qenc_hrd_t hrd_timing;

    /* VBV plan of the frames that follow (types, lowres costs, CPB durations
     * in seconds; the list ends at a type of QENC_TYPE_AUTO), and the
     * planning counters the plan started from (-1 when never planned). */
    uint8_t   i_planned_type[QENC_PLANNED_MAX];
    int       i_planned_satd[QENC_PLANNED_MAX];
    double    f_planned_cpb_duration[QENC_PLANNED_MAX];
    int64_t   i_coded_fields_planned;
    int64_t   i_cpb_delay_planned;

    /* Intra refresh. */
    int       i_frames_since_pir;
    float     f_pir_position;
    int       i_pir_start_col;
    int       i_pir_end_col;

    /* Synchronisation: i_lines_completed is guarded by mutex and announced on cond. */
    int             i_lines_completed; /* reconstructed luma rows finished, -1 when new */
    int             i_reference_count; /* holders of this frame */
    pthread_mutex_t mutex;
    pthread_cond_t  cond;
    int             b_corrupt;
    qenc_sei_t      extra_sei;
    void           *opaque;
} qenc_frame_t;

/* A bounded list shared between threads.  Entries list[0] .. list[i_size-1]
 * are in use; the array has one entry more than its capacity and is kept
 * zero beyond the last entry, so the plain list routines work on it too. */
typedef struct
{
    qenc_frame_t  **list;
    int             i_max_size;
    int             i_size;
    pthread_mutex_t mutex;
    pthread_cond_t  cv_fill;  /* broadcast after an entry was added */
    pthread_cond_t  cv_empty; /* broadcast after an entry was removed */
} qenc_sync_frame_list_t;

/* Frames of one encoder. */
qenc_frame_t *qenc_frame_new( qenc_t *h, int b_fdec );
void qenc_frame_delete( qenc_frame_t *frame );

/* Copies a caller's picture into an input frame: 0, or -1 after an error
 * message (colour space, bit depth, a stride narrower than the picture). */
int  qenc_frame_copy_picture( qenc_t *h, qenc_frame_t *dst, qenc_picture_t *src );

/* Border padding.  Reconstruction frames are padded row by row behind the
 * slice writer: expand_border after macroblock row mb_y (b_end on the last),
 * expand_border_filtered likewise for the half-pixel planes.  Input frames
 * get their lowres planes padded whole, and their picture padded out to the
 * macroblock grid by expand_border_mod16; expand_border_mbpair redoes that
 * under one frame-coded macroblock pair of the bottom pair row of fenc. */
void qenc_frame_expand_border( qenc_t *h, qenc_frame_t *frame, int mb_y, int b_end );
void qenc_frame_expand_border_filtered( qenc_t *h, qenc_frame_t *frame, int mb_y, int b_end );
void qenc_frame_expand_border_lowres( qenc_frame_t *frame );
void qenc_frame_expand_border_mod16( qenc_t *h, qenc_frame_t *frame );
void qenc_frame_expand_border_mbpair( qenc_t *h, int mb_x, int mb_y );

/* Applies an explicit weight to a whole plane, in 16x16 blocks through the
 * weight's own routines; a width that is not a multiple of 16 is rounded up
 * into the padding. */
void qenc_weight_scale_plane( qenc_t *h, pixel *dst, int i_dst_stride, pixel *src, int i_src_stride,
                              int i_width, int i_height, qenc_weight_t *w );

/* Plain frame lists: arrays of frame pointers ended by the first none. */
void          qenc_frame_push( qenc_frame_t **list, qenc_frame_t *frame );
qenc_frame_t *qenc_frame_pop( qenc_frame_t **list );
void          qenc_frame_unshift( qenc_frame_t **list, qenc_frame_t *frame );
qenc_frame_t *qenc_frame_shift( qenc_frame_t **list );
void          qenc_frame_sort( qenc_frame_t **list, int b_by_type );
void          qenc_frame_delete_list( qenc_frame_t **list );

/* Reference counting and the pools of unused frames. */
void          qenc_frame_push_unused( qenc_t *h, qenc_frame_t *frame );
qenc_frame_t *qenc_frame_pop_unused( qenc_t *h, int b_fdec );
void          qenc_frame_push_blank_unused( qenc_t *h, qenc_frame_t *frame );
qenc_frame_t *qenc_frame_pop_blank_unused( qenc_t *h );

/* Synchronised lists. */
int           qenc_sync_frame_list_init( qenc_sync_frame_list_t *slist, int i_max_size );
void          qenc_sync_frame_list_delete( qenc_sync_frame_list_t *slist );
void          qenc_sync_frame_list_push( qenc_sync_frame_list_t *slist, qenc_frame_t *frame );
qenc_frame_t *qenc_sync_frame_list_pop( qenc_sync_frame_list_t *slist );

/* Row progress of a reconstruction frame. */
void qenc_frame_cond_broadcast( qenc_frame_t *frame, int i_lines_completed );
void qenc_frame_cond_wait( qenc_frame_t *frame, int i_lines_completed );

#endif
