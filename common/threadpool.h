/* A pool of worker threads running jobs in the order they were submitted. */
#ifndef QENC_COMMON_THREADPOOL_H
#define QENC_COMMON_THREADPOOL_H

#include <pthread.h>

#include "common/frame.h"

#ifndef QENC_THREAD_MAX
#define QENC_THREAD_MAX 128
#endif

typedef struct
{
    void *(*func)( void * );
    void *arg;
    void *ret;
} qenc_threadpool_job_t;

/* Exactly i_threads job records exist; they move from uninit to run to done
 * and back, so run and done can never be full. */
typedef struct qenc_threadpool_t
{
    int        b_exit;    /* written and read under run.mutex */
    int        i_threads;
    pthread_t *thread_handle;
    void     (*init_func)( void * );
    void      *init_arg;

    qenc_sync_frame_list_t uninit; /* free job records */
    qenc_sync_frame_list_t run;    /* jobs waiting for a worker */
    qenc_sync_frame_list_t done;   /* finished jobs */
} qenc_threadpool_t;

/* 0, or -1 when threads is below 1 or something cannot be created; then
 * nothing is left behind and *p_pool is none.  More than QENC_THREAD_MAX
 * threads are capped. */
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
