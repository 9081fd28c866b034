/* The macroblock-tree: how much of each macroblock's information later
 * frames inherit, turned into QP offsets.  Not built yet: the analysis of
 * the lookahead calls it where it belongs, and it leaves the offsets that
 * adaptive quantisation set. */
#include "encoder/slicetype.h"

void qenc_mbtree_analyse( qenc_t *h, qenc_mb_analysis_t *a, qenc_frame_t **frames,
                          int num_frames, int b_intra )
{
    (void)h;
    (void)a;
    (void)frames;
    (void)num_frames;
    (void)b_intra;
}
