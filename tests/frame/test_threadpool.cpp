#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/threadpool.h"
#include "tests/frame/frame_test_util.h"

using namespace frame_test;

namespace {

/* Worker start routine that holds every worker until the test lets it go. */
struct gate_t
{
    sem_t sem;
    std::atomic<int> started{ 0 };
    gate_t() { sem_init( &sem, 0, 0 ); }
    ~gate_t() { sem_destroy( &sem ); }
    void open( int n )
    {
        for( int i = 0; i < n; i++ )
            sem_post( &sem );
    }
};

void gated_start( void *arg )
{
    gate_t *g = (gate_t *)arg;
    g->started++;
    sem_wait( &g->sem );
}

void counting_start( void *arg )
{
    ( *(std::atomic<int> *)arg )++;
}

struct order_t
{
    std::mutex lock;
    std::vector<intptr_t> ran;
};
order_t *g_order;

void *record_job( void *arg )
{
    std::lock_guard<std::mutex> l( g_order->lock );
    g_order->ran.push_back( (intptr_t)arg );
    return (void *)( (intptr_t)arg * 3 + 1 );
}

void *square_job( void *arg )
{
    intptr_t v = *(intptr_t *)arg;
    return (void *)( v * v );
}

std::atomic<int> g_ran;
void *count_job( void *arg )
{
    g_ran++;
    return arg;
}

} // namespace

TEST( ThreadPool, InitRefusesNoThreadsAndCapsAt128 )
{
    struct { int asked, workers; } cases[] = { { 0, -1 }, { -3, -1 }, { 1, 1 }, { 5, 5 }, { 128, 128 }, { 200, 128 } };
    for( auto c : cases )
    {
        std::atomic<int> starts{ 0 };
        qenc_threadpool_t *pool = (qenc_threadpool_t *)1;
        int ret = qenc_threadpool_init( &pool, c.asked, counting_start, &starts );
        if( c.workers < 0 )
        {
            EXPECT_EQ( ret, -1 ) << c.asked;
            EXPECT_EQ( pool, nullptr ) << c.asked;
            continue;
        }
        ASSERT_EQ( ret, 0 ) << c.asked;
        ASSERT_NE( pool, nullptr );
        EXPECT_EQ( pool->i_threads, c.workers );
        EXPECT_EQ( pool->uninit.i_size, c.workers ); /* one free record per worker */
        EXPECT_EQ( pool->uninit.i_max_size, c.workers );
        EXPECT_EQ( pool->run.i_max_size, c.workers );
        EXPECT_EQ( pool->done.i_max_size, c.workers );
        qenc_threadpool_delete( pool );
        EXPECT_EQ( starts, c.workers ) << "each worker runs the start routine once";
    }
    qenc_threadpool_delete( nullptr );
}

TEST( ThreadPool, QueuedJobsRunInSubmissionOrder )
{
    const int threads = 6;
    gate_t gate;
    order_t order;
    g_order = &order;
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, threads, gated_start, &gate ), 0 );
    within_deadline( "job order", 60, [&] {
        /* Every worker is held in its start routine, so all jobs queue up;
         * then a single worker is let go and takes them one after another. */
        for( intptr_t i = 0; i < threads; i++ )
            qenc_threadpool_run( pool, record_job, (void *)( i + 100 ) );
        gate.open( 1 );
        for( intptr_t i = 0; i < threads; i++ )
            EXPECT_EQ( (intptr_t)qenc_threadpool_wait( pool, (void *)( i + 100 ) ), ( i + 100 ) * 3 + 1 );
        gate.open( threads - 1 );
    } );
    ASSERT_EQ( (int)order.ran.size(), threads );
    for( int i = 0; i < threads; i++ )
        EXPECT_EQ( order.ran[i], i + 100 ) << "position " << i;
    qenc_threadpool_delete( pool );
}

TEST( ThreadPool, WaitReturnsTheResultOfItsOwnJobWhateverTheOrder )
{
    const int threads = 4;
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, threads, nullptr, nullptr ), 0 );
    intptr_t values[threads] = { 3, 5, 7, 11 };
    within_deadline( "waits in reverse order", 60, [&] {
        for( int round = 0; round < 50; round++ )
        {
            for( int i = 0; i < threads; i++ )
                qenc_threadpool_run( pool, square_job, &values[i] );
            for( int i = threads - 1; i >= 0; i-- )
                EXPECT_EQ( (intptr_t)qenc_threadpool_wait( pool, &values[i] ), values[i] * values[i] );
        }
    } );
    EXPECT_EQ( pool->uninit.i_size, threads ); /* every record came back */
    EXPECT_EQ( pool->run.i_size, 0 );
    EXPECT_EQ( pool->done.i_size, 0 );
    qenc_threadpool_delete( pool );
}

TEST( ThreadPool, RunWaitsForAFreeRecord )
{
    /* One worker, one record: a second run must wait until the first job
     * has been collected. */
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, 1, nullptr, nullptr ), 0 );
    intptr_t a = 4, b = 9;
    within_deadline( "run without a free record", 30, [&] {
        qenc_threadpool_run( pool, square_job, &a );
        std::atomic<bool> submitted{ false };
        std::thread t( [&] {
            qenc_threadpool_run( pool, square_job, &b );
            submitted = true;
        } );
        settle();
        EXPECT_FALSE( submitted );
        EXPECT_EQ( (intptr_t)qenc_threadpool_wait( pool, &a ), 16 );
        t.join();
        EXPECT_TRUE( submitted );
        EXPECT_EQ( (intptr_t)qenc_threadpool_wait( pool, &b ), 81 );
    } );
    qenc_threadpool_delete( pool );
}

TEST( ThreadPool, DeleteStopsWorkersWithoutRunningQueuedJobs )
{
    const int threads = 3;
    gate_t gate;
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, threads, gated_start, &gate ), 0 );
    g_ran = 0;
    within_deadline( "delete with queued jobs", 60, [&] {
        int args[threads];
        for( int i = 0; i < threads; i++ )
            qenc_threadpool_run( pool, count_job, &args[i] );
        std::thread closer( [&] { qenc_threadpool_delete( pool ); } );
        /* Let the workers go only once the exit flag is up. */
        for( ;; )
        {
            pthread_mutex_lock( &pool->run.mutex );
            int b_exit = pool->b_exit;
            pthread_mutex_unlock( &pool->run.mutex );
            if( b_exit )
                break;
            usleep( 1000 );
        }
        gate.open( threads );
        closer.join();
    } );
    EXPECT_EQ( g_ran, 0 );
    /* The queued records were released with the pool (the leak checker
     * catches them otherwise). */
}

/* Several submitters share one pool, each keeping as many jobs in flight as
 * it can; every result must come back to its own submitter. */
TEST( ThreadPool, ConcurrentSubmittersGetTheirOwnResults )
{
    const int threads = 4, submitters = 3, jobs = 1500;
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, threads, nullptr, nullptr ), 0 );
    std::atomic<int> wrong{ 0 };
    within_deadline( "thread-pool stress", 180, [&] {
        std::vector<std::thread> t;
        for( int s = 0; s < submitters; s++ )
            t.emplace_back( [&, s] {
                intptr_t v[2];
                for( int j = 0; j < jobs; j++ )
                {
                    /* Two jobs of this submitter in flight at once. */
                    v[0] = s * 100000 + j;
                    v[1] = s * 100000 + j + 7;
                    qenc_threadpool_run( pool, square_job, &v[0] );
                    qenc_threadpool_run( pool, square_job, &v[1] );
                    if( (intptr_t)qenc_threadpool_wait( pool, &v[1] ) != v[1] * v[1] )
                        wrong++;
                    if( (intptr_t)qenc_threadpool_wait( pool, &v[0] ) != v[0] * v[0] )
                        wrong++;
                }
            } );
        for( std::thread &x : t )
            x.join();
    } );
    EXPECT_EQ( wrong, 0 );
    EXPECT_EQ( pool->uninit.i_size, threads );
    qenc_threadpool_delete( pool );
}

/* The frame-thread pattern: each job reconstructs the rows of one frame and,
 * like motion search, waits on the previous frame's row progress before
 * reading rows of it.  What it reads must be what the other job wrote. */
namespace {

const int g_rows = 160, g_cols = 64;

struct picture_job_t
{
    qenc_frame_t *frame;
    qenc_frame_t *ref;   /* previous picture, or none */
    std::vector<uint8_t> *pix, *ref_pix;
    int index;
    int wrong;
};

void *picture_job( void *arg )
{
    picture_job_t *j = (picture_job_t *)arg;
    j->wrong = 0;
    for( int y = 0; y < g_rows; y += 16 )
    {
        if( j->ref )
        {
            /* Rows up to 24 below this band of the reference are needed. */
            int need = QENC_MIN( y + 16 + 24, g_rows );
            qenc_frame_cond_wait( j->ref, need );
            for( int r = 0; r < need; r++ )
                if( (*j->ref_pix)[r * g_cols + r % g_cols] != (uint8_t)( j->index - 1 + r ) )
                    j->wrong++;
        }
        for( int r = y; r < y + 16; r++ )
            for( int x = 0; x < g_cols; x++ )
                (*j->pix)[r * g_cols + x] = (uint8_t)( j->index + r );
        qenc_frame_cond_broadcast( j->frame, y + 16 );
    }
    return NULL;
}

} // namespace

TEST( ThreadPool, FrameJobsWaitingOnEachOthersRowsSeeFinishedRows )
{
    const int threads = 3, ring = threads + 1, pictures = 120;
    qenc_threadpool_t *pool;
    ASSERT_EQ( qenc_threadpool_init( &pool, threads, nullptr, nullptr ), 0 );
    qenc_frame_t *frames[ring];
    std::vector<uint8_t> pix[ring];
    picture_job_t jobs[ring];
    for( int i = 0; i < ring; i++ )
    {
        frames[i] = bare_frame( i );
        pix[i].assign( g_rows * g_cols, 0 );
    }
    int wrong = 0;
    within_deadline( "frame jobs", 120, [&] {
        for( int p = 0; p < pictures; p++ )
        {
            int k = p % ring;
            /* The slot's previous picture must be collected before reuse, and
             * only as many pictures as workers are in flight. */
            if( p >= threads )
            {
                picture_job_t *old = &jobs[( p - threads ) % ring];
                qenc_threadpool_wait( pool, old );
                wrong += old->wrong;
            }
            frames[k]->i_lines_completed = -1; /* a new reconstruction */
            jobs[k] = { frames[k], p ? frames[( p - 1 ) % ring] : nullptr, &pix[k],
                        p ? &pix[( p - 1 ) % ring] : nullptr, p, 0 };
            qenc_threadpool_run( pool, picture_job, &jobs[k] );
        }
        for( int p = pictures - threads; p < pictures; p++ )
        {
            qenc_threadpool_wait( pool, &jobs[p % ring] );
            wrong += jobs[p % ring].wrong;
        }
    } );
    EXPECT_EQ( wrong, 0 );
    qenc_threadpool_delete( pool );
    for( qenc_frame_t *f : frames )
        qenc_frame_delete( f );
}
