/* A pool of worker threads running jobs in the order they were submitted. */
#include "common/threadpool.h"

namespace {

// The frame lists are reused to queue job records. The cast only relabels the pointer, so an entry
// must come back through here before its fields are read.
qenc_threadpool_job_t *as_job( qenc_frame_t *entry )
{
    return reinterpret_cast<qenc_threadpool_job_t *>( entry );
}

qenc_frame_t *as_entry( qenc_threadpool_job_t *job )
{
    return reinterpret_cast<qenc_frame_t *>( job );
}

// Each worker runs init_func once on its own thread, then moves jobs from run to done until told
// to exit.
void *qenc_threadpool_thread( void *arg )
{
    qenc_threadpool_t *pool = (qenc_threadpool_t *)arg;
    if( pool->init_func )
        pool->init_func( pool->init_arg );

    for( ;; )
    {
        qenc_threadpool_job_t *job = NULL;
        pthread_mutex_lock( &pool->run.mutex );
        // A loop, since a wakeup can be spurious or another worker may have taken the job first.
        while( !pool->b_exit && !pool->run.i_size )
            pthread_cond_wait( &pool->run.cv_fill, &pool->run.mutex );
        // Copied under the lock for use after it. Exit outranks waiting jobs: those still queued
        // are not run.
        int b_exit = pool->b_exit;
        if( !b_exit && pool->run.i_size )
        {
            job = as_job( qenc_frame_shift( pool->run.list ) );
            pool->run.i_size--;
        }
        pthread_mutex_unlock( &pool->run.mutex );
        if( b_exit )
            break;
        // Called without the lock, so jobs run in parallel and may finish in a different order
        // than they started.
        job->ret = job->func( job->arg );
        qenc_sync_frame_list_push( &pool->done, as_entry( job ) );
    }
    return NULL;
}

/* Frees the job records still on a list and empties it, so that deleting
 * the list does not take them for frames. */
void free_jobs( qenc_sync_frame_list_t *slist )
{
    // The list is null if pool setup failed before reaching it.
    if( !slist->list )
        return;
    for( int i = 0; i < slist->i_size; i++ )
    {
        qenc_free( slist->list[i] );
        slist->list[i] = NULL;
    }
    slist->i_size = 0;
}

// Setting the flag under the mutex keeps a worker from missing it between its test and its wait.
// Jobs in progress finish before the joins return.
void threadpool_stop( qenc_threadpool_t *pool, int i_started )
{
    pthread_mutex_lock( &pool->run.mutex );
    pool->b_exit = 1;
    pthread_cond_broadcast( &pool->run.cv_fill );
    pthread_mutex_unlock( &pool->run.mutex );
    for( int i = 0; i < i_started; i++ )
        pthread_join( pool->thread_handle[i], NULL );
}

// The workers must have been joined, as they use these lists. Each record is then on one of the
// three lists.
void threadpool_release( qenc_threadpool_t *pool )
{
    free_jobs( &pool->uninit );
    free_jobs( &pool->run );
    free_jobs( &pool->done );
    qenc_sync_frame_list_delete( &pool->uninit );
    qenc_sync_frame_list_delete( &pool->run );
    qenc_sync_frame_list_delete( &pool->done );
    qenc_free( pool->thread_handle );
    qenc_free( pool );
}

} // namespace

// Returns 0, or -1 with *p_pool set to NULL. Counts above QENC_THREAD_MAX are lowered to it.
int qenc_threadpool_init( qenc_threadpool_t **p_pool, int threads,
                          void (*init_func)( void * ), void *init_arg )
{
    *p_pool = NULL;
    if( threads <= 0 )
        return -1;
    if( threads > QENC_THREAD_MAX )
        threads = QENC_THREAD_MAX;

    qenc_threadpool_t *pool = (qenc_threadpool_t *)qenc_malloc( sizeof(qenc_threadpool_t) );
    if( !pool )
        return -1;
    // Cleanup after a partial failure relies on the zeros to recognise lists that were not set up.
    memset( pool, 0, sizeof(*pool) );
    *p_pool = pool;

    pool->init_func = init_func;
    pool->init_arg  = init_arg;
    pool->i_threads = threads;

    int i_started = 0;
    pool->thread_handle = (pthread_t *)qenc_malloc( threads * (int)sizeof(pthread_t) );
    if( !pool->thread_handle
        || qenc_sync_frame_list_init( &pool->uninit, threads )
        || qenc_sync_frame_list_init( &pool->run, threads )
        || qenc_sync_frame_list_init( &pool->done, threads ) )
        goto fail;

    for( int i = 0; i < threads; i++ )
    {
        qenc_threadpool_job_t *job = (qenc_threadpool_job_t *)qenc_malloc( sizeof(qenc_threadpool_job_t) );
        if( !job )
            goto fail;
        qenc_sync_frame_list_push( &pool->uninit, as_entry( job ) );
    }
    // i_started counts only threads that exist, so the failure path joins no invalid handle.
    for( ; i_started < threads; i_started++ )
        if( pthread_create( &pool->thread_handle[i_started], NULL, qenc_threadpool_thread, pool ) )
            goto fail;
    return 0;

fail:
    /* The lists are needed to stop the workers already running. */
    if( i_started )
        threadpool_stop( pool, i_started );
    threadpool_release( pool );
    *p_pool = NULL;
    return -1;
}

void qenc_threadpool_run( qenc_threadpool_t *pool, void *(*func)( void * ), void *arg )
{
    qenc_threadpool_job_t *job = as_job( qenc_sync_frame_list_pop( &pool->uninit ) );
    job->func = func;
    job->arg  = arg;
    // Pushed last: a worker may read func and arg at once.
    qenc_sync_frame_list_push( &pool->run, as_entry( job ) );
}

// Finds a job by its arg pointer, so jobs pending together need distinct ones; with duplicates the
// first match in done is taken. It blocks until a match finishes.
void *qenc_threadpool_wait( qenc_threadpool_t *pool, void *arg )
{
    qenc_threadpool_job_t *job = NULL;
    pthread_mutex_lock( &pool->done.mutex );
    for( ;; )
    {
        for( int i = 0; i < pool->done.i_size; i++ )
            if( as_job( pool->done.list[i] )->arg == arg )
            {
                job = as_job( qenc_frame_shift( pool->done.list + i ) );
                pool->done.i_size--;
                break;
            }
        if( job )
            break;
        // Releases the mutex while asleep; after waking, the whole list is searched again.
        pthread_cond_wait( &pool->done.cv_fill, &pool->done.mutex );
    }
    pthread_mutex_unlock( &pool->done.mutex );

    /* Read the result before the record goes back: a run on another thread
     * may take it at once. */
    void *ret = job->ret;
    qenc_sync_frame_list_push( &pool->uninit, as_entry( job ) );
    return ret;
}

void qenc_threadpool_delete( qenc_threadpool_t *pool )
{
    if( !pool )
        return;
    // A pool that was set up successfully has all i_threads workers running, so every handle can
    // be joined.
    threadpool_stop( pool, pool->i_threads );
    threadpool_release( pool );
}
