/* Helper threads of the lookahead.  A walk hands out its rows in order
 * through one atomic counter; each participant walks on its own copy of the
 * starting context (the per-macroblock state of the search lives there).
 * Row progress is an atomic count per row: a waiter spins briefly, then
 * sleeps on a condition that a publisher only signals when somebody sleeps.
 *
 * The helpers keep the normal priority: the frame threads lower theirs, and
 * a starved helper would hold back every row after the one it took. */
#include "encoder/lookahead_workers.h"

#include <atomic>
#include <new>

namespace {

/* An adaptive worker set runs one walk of a kind in the way it did not
 * choose after some walks of the kind, to follow the machine's load: after
 * PROBE_PERIOD_MIN walks, twice as many each time the choice stands, up to
 * PROBE_PERIOD_MAX. */
const int PROBE_PERIOD_MIN = 8;
const int PROBE_PERIOD_MAX = 128;

/* Checks of a row's progress before a waiter goes to sleep: a neighbour
 * row is usually a macroblock or two away from what is needed. */
const int PROGRESS_SPINS = 256;

inline void cpu_relax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

/* One row's count of finished entries, and the count its one sleeping
 * waiter (the owner of the next row) wakes for, 0 while none sleeps; alone
 * on its cache line. */
struct alignas(64) row_progress_t
{
    std::atomic<int> i_done;
    std::atomic<int> i_wanted;
    pthread_cond_t cv;
};

}   // namespace

struct qenc_lookahead_workers_t;

namespace {

struct helper_arg_t
{
    qenc_lookahead_workers_t *w;
    int i_index;
};

}   // namespace

struct qenc_lookahead_workers_t
{
    qenc_t *owner;
    uint32_t i_cpu;             /* the owner's processor flags */
    int i_workers;              /* participants: the caller and i_workers - 1 helpers */
    int i_max_rows;
    qenc_t **ctx;               /* one private context per participant */
    pthread_t *threads;
    helper_arg_t *args;
    int i_started;

    /* The walk in progress (guarded by mutex; read by the helpers after
     * they see a new generation). */
    pthread_mutex_t mutex;
    pthread_cond_t cv_job;
    pthread_cond_t cv_done;
    int i_generation;
    int i_active;               /* helpers still inside the current walk */
    int b_exit;
    qenc_t *h;
    qenc_lookahead_row_fn fn;
    void *arg;
    int i_rows;
    std::atomic<int> next_row;

    /* Row progress; the mutex guards the sleeps on the rows' conditions. */
    row_progress_t *progress;
    void *progress_mem;     /* the allocation progress is aligned within */
    pthread_mutex_t progress_mutex;

    /* Walks run and rows the helpers took, for tests and measurements. */
    int i_walks;
    std::atomic<int64_t> i_helper_rows;

    /* With b_adaptive, per kind of walk, the time per row of walks shared
     * with the helpers [1] and of walks on the calling thread alone [0]
     * (the caller's thread only). */
    int b_adaptive;
    struct
    {
        double f_row_time[2];
        int i_measured[2];
        int i_since_probe;
        int i_probe_period;
        int b_last_choice;
    } timing[QENC_LOOKAHEAD_WALK_KINDS];
};

namespace {

void workers_participate( qenc_lookahead_workers_t *w, int k )
{
    qenc_t *ctx = w->ctx[k];
    memcpy( (void *)ctx, (void *)w->h, sizeof(qenc_t) );
    /* Nothing in a row walk needs the owner's scratch space; a copy must
     * not share it. */
    ctx->scratch_buffer = NULL;
    int rows = 0;
    for( ;; )
    {
        int row = w->next_row.fetch_add( 1 );
        if( row >= w->i_rows )
            break;
        w->fn( w->arg, ctx, row );
        rows++;
    }
    if( k )
        w->i_helper_rows += rows;
}

void *workers_helper_main( void *p )
{
    helper_arg_t *a = (helper_arg_t *)p;
    qenc_lookahead_workers_t *w = a->w;
    if( w->i_cpu & QENC_CPU_SSEMISALIGN )
        qenc_cpu_mask_misalign();

    /* Walks are counted from 0: a helper that starts late still joins the
     * first one (the caller waits for every helper). */
    int seen = 0;
    pthread_mutex_lock( &w->mutex );
    for( ;; )
    {
        while( !w->b_exit && w->i_generation == seen )
            pthread_cond_wait( &w->cv_job, &w->mutex );
        if( w->b_exit )
            break;
        seen = w->i_generation;
        pthread_mutex_unlock( &w->mutex );

        workers_participate( w, a->i_index );

        pthread_mutex_lock( &w->mutex );
        if( !--w->i_active )
            pthread_cond_signal( &w->cv_done );
    }
    pthread_mutex_unlock( &w->mutex );
    return NULL;
}

void workers_free( qenc_lookahead_workers_t *w )
{
    if( w->ctx )
        for( int k = 0; k < w->i_workers; k++ )
            qenc_free( w->ctx[k] );
    qenc_free( w->ctx );
    qenc_free( w->threads );
    qenc_free( w->args );
    if( w->progress )
    {
        for( int r = 0; r < w->i_max_rows; r++ )
        {
            pthread_cond_destroy( &w->progress[r].cv );
            w->progress[r].~row_progress_t();
        }
        qenc_free( w->progress_mem );
    }
    pthread_mutex_destroy( &w->progress_mutex );
    pthread_cond_destroy( &w->cv_done );
    pthread_cond_destroy( &w->cv_job );
    pthread_mutex_destroy( &w->mutex );
    w->~qenc_lookahead_workers_t();
    qenc_free( w );
}

void workers_stop( qenc_lookahead_workers_t *w )
{
    pthread_mutex_lock( &w->mutex );
    w->b_exit = 1;
    pthread_cond_broadcast( &w->cv_job );
    pthread_mutex_unlock( &w->mutex );
    for( int k = 0; k < w->i_started; k++ )
        pthread_join( w->threads[k], NULL );
    w->i_started = 0;
}

}   // namespace

qenc_lookahead_workers_t *qenc_lookahead_workers_new( qenc_t *owner, int i_workers, int i_max_rows,
                                                      int b_adaptive )
{
    if( i_workers < 2 || i_max_rows < 1 )
        return NULL;
    void *mem = qenc_malloc( sizeof(qenc_lookahead_workers_t) );
    if( !mem )
        return NULL;
    qenc_lookahead_workers_t *w = new( mem ) qenc_lookahead_workers_t();
    w->owner = owner;
    w->i_cpu = owner->param.cpu;
    w->b_adaptive = b_adaptive;
    w->i_workers = i_workers;
    w->i_max_rows = i_max_rows;
    pthread_mutex_init( &w->mutex, NULL );
    pthread_cond_init( &w->cv_job, NULL );
    pthread_cond_init( &w->cv_done, NULL );
    pthread_mutex_init( &w->progress_mutex, NULL );

    w->ctx = (qenc_t **)qenc_malloc( i_workers * sizeof(qenc_t *) );
    w->threads = (pthread_t *)qenc_malloc( ( i_workers - 1 ) * sizeof(pthread_t) );
    w->args = (helper_arg_t *)qenc_malloc( ( i_workers - 1 ) * sizeof(helper_arg_t) );
    /* qenc_malloc aligns to 16 bytes only: take a line more and align the
     * records to their own lines here. */
    void *progress = qenc_malloc( i_max_rows * (int)sizeof(row_progress_t) + alignof(row_progress_t) );
    if( progress )
    {
        w->progress_mem = progress;
        uintptr_t a = ( (uintptr_t)progress + alignof(row_progress_t) - 1 ) & ~(uintptr_t)( alignof(row_progress_t) - 1 );
        w->progress = (row_progress_t *)a;
        for( int r = 0; r < i_max_rows; r++ )
        {
            new( &w->progress[r] ) row_progress_t();
            pthread_cond_init( &w->progress[r].cv, NULL );
        }
    }
    if( !w->ctx || !w->threads || !w->args || !w->progress )
    {
        w->i_workers = 0;
        workers_free( w );
        return NULL;
    }
    memset( (void *)w->ctx, 0, i_workers * sizeof(qenc_t *) );
    for( int k = 0; k < i_workers; k++ )
        if( !( w->ctx[k] = (qenc_t *)qenc_malloc( sizeof(qenc_t) ) ) )
        {
            workers_free( w );
            return NULL;
        }

    for( int k = 1; k < i_workers; k++ )
    {
        w->args[k - 1].w = w;
        w->args[k - 1].i_index = k;
        if( pthread_create( &w->threads[k - 1], NULL, workers_helper_main, &w->args[k - 1] ) )
        {
            workers_stop( w );
            workers_free( w );
            return NULL;
        }
        w->i_started = k;
    }
    return w;
}

void qenc_lookahead_workers_delete( qenc_lookahead_workers_t *w )
{
    if( !w )
        return;
    workers_stop( w );
    workers_free( w );
}

qenc_t *qenc_lookahead_workers_owner( const qenc_lookahead_workers_t *w )
{
    return w->owner;
}

int qenc_lookahead_workers_count( const qenc_lookahead_workers_t *w )
{
    return w->i_workers;
}

void qenc_lookahead_workers_stats( const qenc_lookahead_workers_t *w, int *walks, int64_t *helper_rows )
{
    *walks = w->i_walks;
    *helper_rows = w->i_helper_rows.load();
}

/* Whether a walk of this kind is shared with the helpers: always, unless
 * adaptive; then the faster way so far, both ways measured once first and
 * the other way again now and then. */
static int workers_share_walk( qenc_lookahead_workers_t *w, int kind )
{
    if( !w->b_adaptive )
        return 1;
    auto *t = &w->timing[kind];
    if( !t->i_measured[1] )
        return 1;
    if( !t->i_measured[0] )
        return 0;
    int b_share = t->f_row_time[1] <= t->f_row_time[0];
    if( !t->i_probe_period || b_share != t->b_last_choice )
        t->i_probe_period = PROBE_PERIOD_MIN;
    t->b_last_choice = b_share;
    if( ++t->i_since_probe >= t->i_probe_period )
    {
        t->i_since_probe = 0;
        t->i_probe_period = QENC_MIN( 2 * t->i_probe_period, PROBE_PERIOD_MAX );
        b_share = !b_share;
    }
    return b_share;
}

void qenc_lookahead_workers_run( qenc_lookahead_workers_t *w, qenc_t *h, qenc_lookahead_row_fn fn,
                                 void *arg, int i_rows, int i_kind )
{
    if( i_rows <= 0 )
        return;
    i_rows = QENC_MIN( i_rows, w->i_max_rows );
    const int kind = qenc_clip3( i_kind, 0, QENC_LOOKAHEAD_WALK_KINDS - 1 );
    const int b_share = workers_share_walk( w, kind );
    const int64_t start = w->b_adaptive ? qenc_mdate() : 0;

    pthread_mutex_lock( &w->mutex );
    w->h = h;
    w->fn = fn;
    w->arg = arg;
    w->i_rows = i_rows;
    for( int r = 0; r < i_rows; r++ )
        w->progress[r].i_done.store( 0, std::memory_order_relaxed );
    w->next_row.store( 0, std::memory_order_relaxed );
    w->i_walks++;
    if( b_share )
    {
        w->i_active = w->i_started;
        w->i_generation++;
        pthread_cond_broadcast( &w->cv_job );
    }
    pthread_mutex_unlock( &w->mutex );

    /* Alone, the rows run in order and never wait. */
    workers_participate( w, 0 );

    if( b_share )
    {
        pthread_mutex_lock( &w->mutex );
        while( w->i_active )
            pthread_cond_wait( &w->cv_done, &w->mutex );
        pthread_mutex_unlock( &w->mutex );
    }

    if( w->b_adaptive )
    {
        auto *t = &w->timing[kind];
        double row_time = (double)( qenc_mdate() - start ) / i_rows;
        t->f_row_time[b_share] = t->i_measured[b_share] ? 0.75 * t->f_row_time[b_share] + 0.25 * row_time
                                                        : row_time;
        t->i_measured[b_share]++;
    }
}

void qenc_lookahead_workers_row_done( qenc_lookahead_workers_t *w, int row, int count )
{
    /* Sequentially consistent on both sides: either the sleeper's check
     * after announcing what it waits for sees this count, or this load sees
     * the announcement. */
    row_progress_t *p = &w->progress[row];
    p->i_done.store( count );
    int wanted = p->i_wanted.load();
    if( wanted && count >= wanted )
    {
        pthread_mutex_lock( &w->progress_mutex );
        pthread_cond_broadcast( &p->cv );
        pthread_mutex_unlock( &w->progress_mutex );
    }
}

void qenc_lookahead_workers_wait_row( qenc_lookahead_workers_t *w, int row, int need, int want )
{
    row_progress_t *p = &w->progress[row];
    if( p->i_done.load( std::memory_order_acquire ) >= need )
        return;
    for( int i = 0; i < PROGRESS_SPINS; i++ )
    {
        cpu_relax();
        if( p->i_done.load( std::memory_order_acquire ) >= need )
            return;
    }
    want = QENC_MAX( want, need );
    pthread_mutex_lock( &w->progress_mutex );
    p->i_wanted.store( want );
    while( p->i_done.load() < want )
        pthread_cond_wait( &p->cv, &w->progress_mutex );
    p->i_wanted.store( 0 );
    pthread_mutex_unlock( &w->progress_mutex );
}
