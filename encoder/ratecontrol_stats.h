/* Statistics files of multi-pass encoding: writing them, reading the text
 * file of an earlier pass, and the frame types it gives the lookahead. */
#ifndef QENC_ENCODER_RATECONTROL_STATS_H
#define QENC_ENCODER_RATECONTROL_STATS_H

#include "common/common.h"

/* Opens the temporary text file (and, with the macroblock-tree and nothing
 * read, the temporary tree file) and writes the options header; -1 after a
 * message. */
int qenc_ratecontrol_stats_open( qenc_t *h, qenc_ratecontrol_t *rc );
/* Writes the current frame's line and, for a reference frame, its tree
 * record; -1 after a message when a write fails. */
int qenc_ratecontrol_stats_write_frame( qenc_t *h );
/* Closes the files; a complete pass moves them over the final names.
 * -1 when a close or rename failed or the pass was incomplete (the
 * temporary files are then left as they are). */
int qenc_ratecontrol_stats_close( qenc_t *h, qenc_ratecontrol_t *rc );

/* Reads and checks the text file of an earlier pass into rc's entries:
 * the options header against the encoder's settings (some are taken
 * over), then one entry per line filled by its input number.  -1 after a
 * message when anything is damaged or does not match. */
int qenc_ratecontrol_stats_read( qenc_t *h, qenc_ratecontrol_t *rc );
/* The earlier pass's type of input frame frame_num, or 0 (let the encoder
 * decide) when statistics are not read.  Past their end it says so once
 * and the decision goes on without them. */
int qenc_ratecontrol_2pass_frame_type( qenc_t *h, int frame_num );
/* A later pass: the frame's list-0 weights of reference 0 from the
 * earlier pass's weight group (none when it had none).  Nothing without
 * weighted prediction or without an entry for the frame. */
void qenc_ratecontrol_set_weights( qenc_t *h, qenc_frame_t *frame );
/* A later pass: list 0 of the current picture in the order of the earlier
 * pass's reference use (reference 0 stays first), the frame's weights
 * following their references.  -1, the order kept, when the list is not as
 * long as the earlier pass's or the frame has no entry. */
int  qenc_reference_list_reorder_by_stats( qenc_t *h );
/* A later pass with automatic direct mode: a B picture takes the earlier
 * pass's choice ('s' spatial, 't' temporal) into the slice header; with no
 * choice recorded the picture decides as usual. */
void qenc_ratecontrol_direct_from_stats( qenc_t *h );
/* The tree offsets of input frame `frame` from the earlier pass's tree
 * file (a reference frame), or its adaptive-quantisation offsets with
 * quant_offsets (any other frame).  -1 after a message when the file runs
 * short or its record does not belong to the frame. */
int qenc_mbtree_read( qenc_t *h, qenc_frame_t *frame, const float *quant_offsets );
/* The whole-stream plan of a later bitrate pass: every entry's new_qscale
 * such that the planned bits meet the bitrate.  -1 after a message. */
int qenc_ratecontrol_plan_2pass( qenc_t *h );
/* The frame-type decision past the end of the statistics: says so once
 * and, on the lookahead's own context, turns the decision to a plain one.
 * The contexts that code pictures switch later, per picture. */
void qenc_ratecontrol_2pass_decide_past_end( qenc_t *h );
/* At the start of a picture past the end of the statistics: its context
 * codes at constant QP (1 + the mean QP of the P frames coded so far) with
 * the plain decision settings; pictures before the end keep their plan. */
void qenc_ratecontrol_2pass_start_past_end( qenc_t *h );
/* The current frame's qscale in a later bitrate pass: its planned value
 * corrected by how far the bits so far run ahead of or behind the plan. */
double qenc_ratecontrol_2pass_qscale( qenc_t *h );

#endif
