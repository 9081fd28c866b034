/* Frame threads, sliced threads, and the parts of close shared with a failing
 * open. */
#ifndef QENC_ENCODER_THREADS_H
#define QENC_ENCODER_THREADS_H

#include "common/common.h"

/* Start routine of every worker of the encoder's pool: lowers the worker's
 * priority when a lookahead thread exists and the encoder's threads
 * outnumber the processors, switches on misaligned SSE when
 * the processor has it.  Its argument is the word qenc_encoder_thread_init_arg
 * makes from the encoder's settings at open: a worker may start late, and the
 * handle's settings change meanwhile. */
#define QENC_THREAD_INIT_LOWER_PRIORITY 1
#define QENC_THREAD_INIT_MISALIGN       2
void *qenc_encoder_thread_init_arg( const qenc_t *h );
void  qenc_encoder_thread_init( void *arg );

/* Lowers the calling thread's priority by `step`: its scheduling priority
 * where the policy has priorities, else its nice value.  0, or -1 when
 * neither could be changed (not an error for the caller). */
int  qenc_thread_lower_priority( int step );

/* Brings the frame context dst up to date from src (the context of the
 * previous picture): reference holders, the carried block of context fields,
 * parameters, statistics and the pixel routine table. */
void qenc_thread_sync_context( qenc_t *dst, qenc_t *src );

/* Copies the cumulative statistics (not the current picture's counters). */
void qenc_thread_sync_stat( qenc_t *dst, qenc_t *src );

/* Job of the thread pool: qenc_slices_write on an aligned stack; the result
 * is 0 or -1 as a pointer. */
void *qenc_slices_write_job( void *h );

/* Band i of n over `rows` macroblock rows (rows of pairs when interlaced):
 * the first and one past the last row. */
void qenc_thread_band( int rows, int b_interlaced, int i_slices, int i, int n, int *start, int *end );

/* Codes the current picture in i_threads bands, one job each, and merges
 * their NAL units and counters into h.  0 or -1. */
int  qenc_threaded_slices_write( qenc_t *h );

/* Adds the picture counters of src into dst. */
void qenc_frame_stat_add( qenc_frame_stat_t *dst, const qenc_frame_stat_t *src );

/* Releases everything an encoder (also a partly opened one) holds: the
 * lookahead, the pool, rate control, tables, frames and contexts. */
void qenc_encoder_release( qenc_t *h );

/* A sample aspect ratio changed by reconfiguration reaches the SPS only with
 * the next IDR picture; encode calls this for every IDR picture before its
 * headers are written. */
void qenc_encoder_apply_pending_sar( qenc_t *h );

/* Applies settings the caller changed while the latest picture was still
 * being coded; encode calls it on the context of the next picture. */
void qenc_encoder_apply_staged_reconfig( qenc_t *h );

#endif
