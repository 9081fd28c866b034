/* Stand-ins for refinements of the decision that are still being written
 * in their own files: weak, so the real definitions replace them at link
 * time.  This file goes away once both exist. */
#include "encoder/analyse.h"
#include "encoder/me.h"

__attribute__((weak)) void qenc_me_refine_qpel_rd( qenc_t *, qenc_me_t *, int, int, int ) {}
__attribute__((weak)) void qenc_intra_rd_refine( qenc_t *, qenc_mb_analysis_t * ) {}
