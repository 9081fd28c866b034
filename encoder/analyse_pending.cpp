/* Stand-in for the intra RD refinement, which is still being written in its
 * own file: weak, so the real definition replaces it at link time.  This file
 * goes away once it exists. */
#include "encoder/analyse.h"

__attribute__((weak)) void qenc_intra_rd_refine( qenc_t *, qenc_mb_analysis_t * ) {}
