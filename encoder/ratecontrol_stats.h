/* Statistics files of multi-pass encoding: the writing side. */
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

#endif
