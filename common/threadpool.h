/* A pool of worker threads running jobs in the order they were submitted. */
#ifndef QENC_COMMON_THREADPOOL_H
#define QENC_COMMON_THREADPOOL_H

#include <pthread.h>

#include "common/base.h"
#include "common/frame.h"

/* The most worker threads a pool (and an encoder) may have. */
#define QENC_THREAD_MAX 128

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

/* The calls are declared in common/base.h. */

#endif
