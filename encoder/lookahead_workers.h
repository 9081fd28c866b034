/* Helper threads of the lookahead: they share one walk over the macroblock
 * rows of a lowres picture with the lookahead thread.  Rows are taken in
 * walk order; a row that reads what the row before it found waits for that
 * row's progress, so the result is the one a single thread gets. */
#ifndef QENC_ENCODER_LOOKAHEAD_WORKERS_H
#define QENC_ENCODER_LOOKAHEAD_WORKERS_H

#include "common/common.h"

typedef struct qenc_lookahead_workers_t qenc_lookahead_workers_t;

/* Most participants in one walk. */
#define QENC_LOOKAHEAD_WORKERS_MAX 4

/* Runs one row (0 = the first row of the walk) on ctx, a private copy of
 * the context the walk was started from. */
using qenc_lookahead_row_fn = void (*)( void *arg, qenc_t *ctx, int row );

/* i_workers participants (the calling thread and i_workers - 1 helper
 * threads, at normal priority) for walks of at most i_max_rows rows started
 * from owner.  NULL when fewer than two participants are asked for or the
 * threads cannot be made; the walks then stay on one thread. */
qenc_lookahead_workers_t *qenc_lookahead_workers_new( qenc_t *owner, int i_workers, int i_max_rows );
void qenc_lookahead_workers_delete( qenc_lookahead_workers_t *w );

/* The context walks on these workers are started from. */
qenc_t *qenc_lookahead_workers_owner( const qenc_lookahead_workers_t *w );
int qenc_lookahead_workers_count( const qenc_lookahead_workers_t *w );
/* Walks run so far, and rows of them the helper threads took (read between
 * walks, on the thread that runs them). */
void qenc_lookahead_workers_stats( const qenc_lookahead_workers_t *w, int *walks, int64_t *helper_rows );

/* Runs fn on every row 0 .. i_rows - 1 and returns when all are done.  h
 * is not written while the rows run; each participant walks on its own copy
 * of it. */
void qenc_lookahead_workers_run( qenc_lookahead_workers_t *w, qenc_t *h, qenc_lookahead_row_fn fn,
                                 void *arg, int i_rows );

/* Inside fn: row has count entries done (published by the row's owner), and
 * waiting until row has at least count entries done. */
void qenc_lookahead_workers_row_done( qenc_lookahead_workers_t *w, int row, int count );
void qenc_lookahead_workers_wait_row( qenc_lookahead_workers_t *w, int row, int count );

#endif
