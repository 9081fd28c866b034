/* The lookahead family: frame-type decision, lowres frame and macroblock
 * costs, the macroblock-tree, weighted-prediction analysis, scene cuts and
 * B-frame placement.  The lookahead thread and its frame lists are in
 * encoder/lookahead.h. */
#ifndef QENC_ENCODER_SLICETYPE_H
#define QENC_ENCODER_SLICETYPE_H

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/lookahead.h"

/* Frame-type decision (slicetype.cpp).  decide fixes the types of the next
 * group of the lookahead's work list, reorders it into coded order and gives
 * its frames durations, coded numbers and HRD delays.  calculate_durations
 * sets the CPB removal and DPB output delays of one frame from a pair of
 * running counters (the decision's, or the VBV plan's own).
 * current_frame_cost is the lowres cost of fenc that rate control asks for
 * when the frame is coded; its row costs go to fdec. */
void qenc_slicetype_decide( qenc_t *h );
void qenc_slicetype_calculate_durations( qenc_t *h, qenc_frame_t *frame,
                                         int64_t *i_cpb_delay, int64_t *i_coded_fields );
int  qenc_slicetype_current_frame_cost( qenc_t *h );

/* Lowres costs (slicetype_cost.cpp).  frame_cost is the cost of frames[b]
 * predicted from frames[p0] (and frames[p1] when p1 > b; p0 = p1 = b is
 * intra), cached per distance pair in the frame; mb_cost costs the
 * macroblock at the context's position; frame_cost_aq re-weights a frame
 * cost with the frame's current QP offsets; vbv_frame_cost is the cost the
 * VBV plan uses. */
/* The analysis record and motion search of the lowres costs: lambda 1 at
 * QP 12, the configured search method limited to hexagon, no chroma. */
void qenc_lookahead_analysis_init( qenc_t *h, qenc_mb_analysis_t *a );
int  qenc_lookahead_frame_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                                int p0, int p1, int b, int b_intra_penalty );
/* What macroblock costs add to a frame's sums (scored macroblocks only):
 * the cost of the pair with and without AQ weighting, the same for intra
 * while the intra costs are computed, and the macroblocks intra won. */
typedef struct
{
    int i_cost;
    int i_cost_aq;
    int i_intra_cost;
    int i_intra_cost_aq;
    int i_intra_mbs;
} qenc_lowres_sums_t;

void qenc_lookahead_mb_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                             int p0, int p1, int b, int dist_scale_factor, int do_search[2],
                             const qenc_weight_t *w, qenc_lowres_sums_t *sums );
int  qenc_lookahead_frame_cost_aq( qenc_t *h, qenc_frame_t **frames, int p0, int p1, int b );
int  qenc_lookahead_vbv_frame_cost( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                                    int p0, int p1, int b );

/* Macroblock-tree over the analysis window (entry 0 is the last decided
 * non-B frame); b_intra in keyframe mode. */
void qenc_mbtree_analyse( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                          int num_frames, int b_intra );

/* Weighted-prediction analysis of fenc against ref: full resolution (the
 * frame's list-0 weights) or lookahead mode (luma only, lowres). */
void qenc_weights_analyse( qenc_t *h, qenc_frame_t *fenc, qenc_frame_t *ref, int b_lookahead );

/* Scene cuts and B-frame placement (slicetype_analyse.cpp).  analyse
 * proposes types for the leading auto frames of the work list (normal mode)
 * or, in keyframe mode, only refreshes what the proposals leave behind.
 * scenecut tells whether frames[p1] starts a new scene after frames[p0],
 * with the flash and fade handling when real_scenecut is set; scenecut_test
 * is the plain cost comparison. */
void qenc_slicetype_analyse( qenc_t *h, int b_keyframe );
int  qenc_scenecut( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int p0, int p1,
                    int real_scenecut, int num_frames, int i_max_search );
int  qenc_scenecut_test( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames, int p0, int p1,
                         int real_scenecut );
/* The scene-cut bias at a GOP length: a quarter of the minimum threshold
 * early in the GOP, rising to the minimum at min-keyint and to the maximum
 * (--scenecut / 100) at keyint. */
float qenc_scenecut_bias( qenc_t *h, int i_gop_size );

#endif
