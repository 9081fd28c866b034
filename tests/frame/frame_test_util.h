/* Helpers of the frame, list and thread-pool tests. */
#ifndef PELLIX_TESTS_FRAME_UTIL_H
#define PELLIX_TESTS_FRAME_UTIL_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/common.h"

namespace frame_test {

/* A bare frame record as the pools hold them: zeroed, with its own mutex and
 * condition, released by qenc_frame_delete. */
inline qenc_frame_t *bare_frame( int i_frame = 0, int i_type = 0 )
{
    qenc_frame_t *f = (qenc_frame_t *)qenc_malloc( sizeof(qenc_frame_t) );
    memset( f, 0, sizeof(*f) );
    pthread_mutex_init( &f->mutex, NULL );
    pthread_cond_init( &f->cond, NULL );
    f->i_frame = i_frame;
    f->i_type = i_type;
    f->i_lines_completed = -1;
    f->orig = f;
    return f;
}

/* A zeroed list with room for n frames and the end marker. */
inline qenc_frame_t **new_list( int n )
{
    qenc_frame_t **l = (qenc_frame_t **)qenc_malloc( (n + 1) * (int)sizeof(qenc_frame_t *) );
    memset( l, 0, (n + 1) * sizeof(qenc_frame_t *) );
    return l;
}

inline int list_length( qenc_frame_t **l )
{
    int n = 0;
    while( l[n] )
        n++;
    return n;
}

/* Runs f on its own thread; if it has not finished after the given time it
 * is blocked for good (a lost wake-up or a deadlock): the program stops with
 * a message instead of hanging until the test driver gives up. */
template<class F> void within_deadline( const char *what, int seconds, F f )
{
    std::atomic<bool> done{ false };
    std::thread t( [&] { f(); done = true; } );
    for( int i = 0; i < seconds * 100 && !done; i++ )
        usleep( 10000 );
    if( !done )
    {
        fprintf( stderr, "%s: still blocked after %d s\n", what, seconds );
        fflush( stderr );
        _exit( 3 );
    }
    t.join();
}

/* Gives other threads time to run; used only to let a thread that should
 * block reach its wait, never to decide a result on its own. */
inline void settle()
{
    usleep( 50000 );
}

} // namespace frame_test

#endif
