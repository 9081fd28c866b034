/* Small services shared by the whole core: allocation, logging, clock, files,
 * the processor count, the thread pool's calls and the frame-list calls.
 * This is the one header of the core besides qenc.h that the front end and
 * the filters include: it names no record of the encoder. */
#ifndef QENC_COMMON_BASE_H
#define QENC_COMMON_BASE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qenc.h"

typedef uint8_t pixel;
typedef int16_t dctcoef;

#define QENC_MIN(a,b) ( (a)<(b) ? (a) : (b) )
#define QENC_MAX(a,b) ( (a)>(b) ? (a) : (b) )
#define QENC_MIN3(a,b,c) QENC_MIN((a),QENC_MIN((b),(c)))
#define QENC_MAX3(a,b,c) QENC_MAX((a),QENC_MAX((b),(c)))
#define QENC_ARRAY_ELEMS(a) ((int)(sizeof(a)/sizeof((a)[0])))

#define ALIGNED_4( var )  alignas(4) var
#define ALIGNED_8( var )  alignas(8) var
#define ALIGNED_16( var ) alignas(16) var

static inline int qenc_clip3( int v, int i_min, int i_max )
{
    return v < i_min ? i_min : v > i_max ? i_max : v;
}
static inline float qenc_clip3f( float v, float f_min, float f_max )
{
    return v < f_min ? f_min : v > f_max ? f_max : v;
}
static inline pixel qenc_clip_pixel( int x )
{
    return (pixel)( (x & ~255) ? (-x) >> 31 & 255 : x );
}

typedef struct qenc_t qenc_t;

/* Log through the encoder's writer, filtered by its level; with no encoder
 * the message always goes to the default writer. */
void qenc_log( qenc_t *h, int i_level, const char *psz_fmt, ... ) __attribute__((format(printf, 3, 4)));

/* 16-byte aligned allocation.  Every buffer of the core comes from here and
 * goes back through qenc_free. */
void *qenc_malloc( int i_size );
void  qenc_free( void *p );

/* Wall clock in microseconds, millisecond resolution. */
int64_t qenc_mdate( void );

/* The whole file as a NUL-terminated string that always ends in a line feed;
 * release with qenc_free.  None when the file is missing, empty or short. */
char *qenc_slurp_file( const char *filename );

/* Number of processors this process may run on. */
int qenc_cpu_num_processors( void );

/* A pool of worker threads running jobs in the order they were submitted
 * (common/threadpool.h has the record).  Init gives 0, or -1 when threads is
 * below 1 or something cannot be created; then nothing is left behind and
 * *p_pool is none.  More than QENC_THREAD_MAX threads are capped. */
typedef struct qenc_threadpool_t qenc_threadpool_t;
int   qenc_threadpool_init( qenc_threadpool_t **p_pool, int threads,
                            void (*init_func)( void * ), void *init_arg );
/* Queues func(arg); waits while every job record is in use. */
void  qenc_threadpool_run( qenc_threadpool_t *pool, void *(*func)( void * ), void *arg );
/* Waits for the job whose argument is arg and returns its result.  At most
 * one unfinished job per argument may exist. */
void *qenc_threadpool_wait( qenc_threadpool_t *pool, void *arg );
/* Stops the workers (jobs still queued are not run) and releases the pool. */
void  qenc_threadpool_delete( qenc_threadpool_t *pool );

#endif
