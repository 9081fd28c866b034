/*
 * Checks three layers that hand frames around: null-ended pointer arrays, the pools and reference
 * counts built on them, and the mutex-guarded lists and row counters that threads wait on. The
 * plain arrays carry no length, so the tests look at the null after the last entry as well as at
 * the entries. Ownership steers the cleanup: frames held by frames_t go with it, while others are
 * deleted by hand or with their list. The threaded cases pair a waiting call with one that must
 * release it, under a deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/common.h"
#include "tests/frame/frame_test_util.h"
#include "tests/support/test_support.h"

using namespace frame_test;

namespace {

// Owns its frames, so a list filled from it only borrows them. Such a list must be freed with
// qenc_free or emptied first; deleting it together with its frames would release them twice.
struct frames_t
{
    std::vector<qenc_frame_t *> f;
    explicit frames_t( int n )
    {
        for( int i = 0; i < n; i++ )
            f.push_back( bare_frame( i ) );
    }
    // Also runs when an ASSERT leaves the test early, so the frames don't leak then.
    ~frames_t()
    {
        for( qenc_frame_t *x : f )
            qenc_frame_delete( x );
    }
    qenc_frame_t *operator[]( int i ) { return f[i]; }
};

} // namespace

/* ---- Plain frame lists ---- */

TEST( FrameList, PushPopShiftUnshiftKeepOrderAndEndMarker )
{
    frames_t fr( 4 );
    qenc_frame_t **l = new_list( 4 );

    qenc_frame_push( l, fr[0] );
    qenc_frame_push( l, fr[1] );
    qenc_frame_push( l, fr[2] );
    EXPECT_EQ( list_length( l ), 3 );

    EXPECT_EQ( qenc_frame_pop( l ), fr[2] ); /* last in, first out */
    // The popped slot has to be cleared, as the null is the only thing that tells where the list
    // ends.
    EXPECT_EQ( l[2], nullptr );
    EXPECT_EQ( list_length( l ), 2 );

    // Unshift moves the entries up by one, so the array needs a spare slot before the end marker.
    qenc_frame_unshift( l, fr[3] );             /* 3 0 1 */
    ASSERT_EQ( list_length( l ), 3 );
    EXPECT_EQ( l[0], fr[3] );
    EXPECT_EQ( l[1], fr[0] );
    EXPECT_EQ( l[2], fr[1] );
    EXPECT_EQ( l[3], nullptr );

    EXPECT_EQ( qenc_frame_shift( l ), fr[3] );  /* 0 1 */
    EXPECT_EQ( l[0], fr[0] );
    EXPECT_EQ( l[1], fr[1] );
    EXPECT_EQ( l[2], nullptr );
    EXPECT_EQ( l[3], nullptr );                 /* nothing left behind beyond the end */

    EXPECT_EQ( qenc_frame_shift( l ), fr[0] );
    EXPECT_EQ( qenc_frame_shift( l ), fr[1] );  /* a list of one becomes empty */
    EXPECT_EQ( l[0], nullptr );

    qenc_frame_unshift( l, fr[2] );             /* unshift onto an empty list */
    EXPECT_EQ( l[0], fr[2] );
    EXPECT_EQ( l[1], nullptr );
    EXPECT_EQ( qenc_frame_pop( l ), fr[2] );
    EXPECT_EQ( l[0], nullptr );
    // Frees the array alone; fr still deletes the four frames.
    qenc_free( l );
}

TEST( FrameList, ShiftAtAPositionRemovesOnlyThatEntry )
{
    /* The thread pool takes a finished job out of the middle of its list. */
    frames_t fr( 4 );
    qenc_frame_t **l = new_list( 4 );
    for( int i = 0; i < 4; i++ )
        qenc_frame_push( l, fr[i] );
    // The tail of a null-ended list is itself a list. Shifting 1 2 3 from l + 1 returns 1 and
    // closes the gap, which leaves 0 2 3 in the whole list.
    EXPECT_EQ( qenc_frame_shift( l + 1 ), fr[1] );
    ASSERT_EQ( list_length( l ), 3 );
    EXPECT_EQ( l[0], fr[0] );
    EXPECT_EQ( l[1], fr[2] );
    EXPECT_EQ( l[2], fr[3] );
    EXPECT_EQ( l[3], nullptr );
    qenc_free( l );
}

// Compares pointers, not keys, so two frames with equal keys in swapped order fail the test. Take
// A, B and C pushed in that order with type/frame 2/5, 1/7 and 2/5: by type the result is B A C,
// by frame number it is A C B.
TEST( FrameList, SortMatchesAStableSortByKey )
{
    pellix_test::rng_t rng( pellix_test::test_seed() );
    for( int b_by_type = 0; b_by_type < 2; b_by_type++ )
        for( int n : { 0, 1, 2, 5, 17 } )
            for( int round = 0; round < 20; round++ )
            {
                frames_t fr( n );
                // The array must hold n entries and the end marker: l[n] is read below, even for n
                // = 0.
                qenc_frame_t **l = new_list( n );
                for( int i = 0; i < n; i++ )
                {
                    fr[i]->i_frame = rng.range( 0, 8 ); /* duplicates on purpose */
                    fr[i]->i_type = rng.range( 1, 5 );
                    qenc_frame_push( l, fr[i] );
                }
                std::vector<qenc_frame_t *> want( fr.f );
                // With b_by_type the type decides first and the frame number breaks ties. Equal
                // keys compare as false both ways, as std::stable_sort requires, and so stay in
                // push order.
                std::stable_sort( want.begin(), want.end(), [&]( qenc_frame_t *a, qenc_frame_t *b ) {
                    if( b_by_type && a->i_type != b->i_type )
                        return a->i_type < b->i_type;
                    return a->i_frame < b->i_frame;
                } );
                qenc_frame_sort( l, b_by_type );
                for( int i = 0; i < n; i++ )
                    EXPECT_EQ( l[i], want[i] ) << "by_type " << b_by_type << " n " << n << " index " << i;
                EXPECT_EQ( l[n], nullptr );
                qenc_free( l );
            }
}

// These frames are not kept in a frames_t, because the list deletes them itself. A null list must
// be accepted as well.
TEST( FrameList, DeleteListReleasesFramesAndArray )
{
    qenc_frame_t **l = new_list( 3 );
    for( int i = 0; i < 3; i++ )
        qenc_frame_push( l, bare_frame( i ) );
    qenc_frame_delete_list( l ); /* the leak checker catches what is left */
    qenc_frame_delete_list( nullptr );
}

TEST( FrameListDeath, EmptyListsAndUnderflowStopTheProgram )
{
    // This style runs the test binary again for each death check rather than going on in a forked
    // copy, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET( death_test_style, "threadsafe" );
    qenc_frame_t *empty[2] = { nullptr, nullptr };
    // The pattern is a regular expression matched against standard error, hence the escaped
    // brackets.
    EXPECT_DEATH( qenc_frame_pop( empty ), "list\\[0\\]" );
    EXPECT_DEATH( qenc_frame_shift( empty ), "frame" );

    qenc_t h = {};
    h.frames.unused[0] = new_list( 2 );
    h.frames.blank_unused = new_list( 2 );
    qenc_frame_t *f = bare_frame();
    // A frame nobody holds can't be released again: both push functions must stop before the count
    // goes below zero.
    f->i_reference_count = 0;
    EXPECT_DEATH( qenc_frame_push_unused( &h, f ), "frame->i_reference_count > 0" );
    EXPECT_DEATH( qenc_frame_push_blank_unused( &h, f ), "frame->i_reference_count > 0" );
    // The aborting calls ran in child processes, so f and both lists are unchanged here and still
    // need freeing.
    qenc_frame_delete( f );
    qenc_free( h.frames.unused[0] );
    qenc_free( h.frames.blank_unused );
}

/* ---- Reference counting ---- */

TEST( FramePool, LastReleaseReturnsFrameToThePoolOfItsKind )
{
    // Everything but the lists set below is zero, so the pool functions can rely on nothing else
    // in h.
    qenc_t h = {};
    h.frames.unused[0] = new_list( 4 );
    h.frames.unused[1] = new_list( 4 );
    qenc_frame_t *in = bare_frame();
    qenc_frame_t *rec = bare_frame();
    // b_fdec selects the pool: 0 goes to unused[0], 1 to unused[1].
    rec->b_fdec = 1;
    in->i_reference_count = 2;
    rec->i_reference_count = 1;

    qenc_frame_push_unused( &h, in ); /* held twice: only the count drops */
    EXPECT_EQ( in->i_reference_count, 1 );
    EXPECT_EQ( h.frames.unused[0][0], nullptr );

    qenc_frame_push_unused( &h, in );
    qenc_frame_push_unused( &h, rec );
    EXPECT_EQ( in->i_reference_count, 0 );
    EXPECT_EQ( h.frames.unused[0][0], in );
    EXPECT_EQ( h.frames.unused[0][1], nullptr );
    EXPECT_EQ( h.frames.unused[1][0], rec );
    EXPECT_EQ( h.frames.unused[1][1], nullptr );

    // Both frames now sit in the pools, so deleting the lists deletes them too.
    qenc_frame_delete_list( h.frames.unused[0] );
    qenc_frame_delete_list( h.frames.unused[1] );
}

TEST( FramePool, BlankRecordsAreReusedAndDeletingThemLeavesTheOriginal )
{
    qenc_t h = {};
    h.frames.blank_unused = new_list( 4 );

    /* An original that owns a buffer: a duplicate copies the pointer but must
     * never release it (a double release shows up under the sanitizer). */
    qenc_frame_t *orig = bare_frame( 7 );
    orig->buffer[0] = (pixel *)qenc_malloc( 64 );
    memset( orig->buffer[0], 0x5A, 64 );

    qenc_frame_t *dup = qenc_frame_pop_blank_unused( &h ); /* none free: a new record */
    ASSERT_NE( dup, nullptr );
    EXPECT_EQ( dup->b_duplicate, 1 );
    EXPECT_EQ( dup->i_reference_count, 1 );
    // Copies every field, the buffer pointer included, and so overwrites the flag and count that
    // the pop had set. They must be restored before dup is released, or it would pass for an owner
    // of the buffer.
    memcpy( dup, orig, sizeof(*dup) );
    dup->b_duplicate = 1;
    dup->orig = orig;
    dup->i_reference_count = 1;

    // The count falls from 1 to 0 here, which puts the record in the list; the next pop has to set
    // it back to 1.
    qenc_frame_push_blank_unused( &h, dup );
    EXPECT_EQ( h.frames.blank_unused[0], dup );
    qenc_frame_t *again = qenc_frame_pop_blank_unused( &h ); /* the most recent is reused */
    EXPECT_EQ( again, dup );
    EXPECT_EQ( h.frames.blank_unused[0], nullptr );
    EXPECT_EQ( again->b_duplicate, 1 );
    EXPECT_EQ( again->i_reference_count, 1 );

    // The record was popped, so the list no longer owns it and it is deleted by hand. This comes
    // before orig is deleted so that the last of the 64 bytes can still be read.
    qenc_frame_delete( again );
    EXPECT_EQ( orig->buffer[0][63], 0x5A ); /* still alive and owned by orig */
    qenc_frame_delete( orig );
    qenc_frame_delete_list( h.frames.blank_unused );
}

/* ---- Synchronised lists ---- */

TEST( SyncFrameList, InitRefusesNegativeSizesAndDeleteIsSafeAfterAFailure )
{
    // Has no initial value, so a failing init must still leave fields that delete can work with.
    qenc_sync_frame_list_t sl;
    EXPECT_EQ( qenc_sync_frame_list_init( &sl, -1 ), -1 );
    qenc_sync_frame_list_delete( &sl );
    EXPECT_EQ( qenc_sync_frame_list_init( &sl, 0 ), 0 );
    EXPECT_EQ( sl.i_size, 0 );
    EXPECT_EQ( sl.i_max_size, 0 );
    // Even a list of capacity zero has a slot for the end marker.
    EXPECT_EQ( sl.list[0], nullptr );
    qenc_sync_frame_list_delete( &sl );
}

TEST( SyncFrameList, PopTakesTheLastEntryAndDeleteReleasesWhatIsLeft )
{
    qenc_sync_frame_list_t sl;
    ASSERT_EQ( qenc_sync_frame_list_init( &sl, 4 ), 0 );
    qenc_frame_t *a = bare_frame( 0 ), *b = bare_frame( 1 ), *c = bare_frame( 2 );
    qenc_sync_frame_list_push( &sl, a );
    qenc_sync_frame_list_push( &sl, b );
    qenc_sync_frame_list_push( &sl, c );
    EXPECT_EQ( sl.i_size, 3 );
    EXPECT_EQ( sl.list[3], nullptr );
    EXPECT_EQ( qenc_sync_frame_list_pop( &sl ), c );
    EXPECT_EQ( sl.list[2], nullptr ); /* the array stays usable as a plain list */
    EXPECT_EQ( qenc_sync_frame_list_pop( &sl ), b );
    EXPECT_EQ( sl.i_size, 1 );
    // A popped frame belongs to the caller, so b and c are deleted here and only a is left to the
    // list.
    qenc_frame_delete( b );
    qenc_frame_delete( c );
    qenc_sync_frame_list_delete( &sl ); /* a is released with the list */
}

TEST( SyncFrameList, PushOntoAFullListWaitsForAPop )
{
    qenc_sync_frame_list_t sl;
    ASSERT_EQ( qenc_sync_frame_list_init( &sl, 2 ), 0 );
    frames_t fr( 3 );
    qenc_sync_frame_list_push( &sl, fr[0] );
    qenc_sync_frame_list_push( &sl, fr[1] );

    within_deadline( "push onto a full list", 30, [&] {
        std::atomic<bool> pushed{ false };
        std::thread t( [&] {
            qenc_sync_frame_list_push( &sl, fr[2] );
            pushed = true;
        } );
        // Gives the thread time to block. If it starts late, pushed is still false, so a slow
        // machine can't fail the next check by itself.
        settle();
        EXPECT_FALSE( pushed ) << "push returned while the list was full";
        // Pop takes the last entry and frees slot 1, where the waiting push then puts fr[2]. The
        // final list is therefore 0 2.
        EXPECT_EQ( qenc_sync_frame_list_pop( &sl ), fr[1] );
        t.join();
        EXPECT_TRUE( pushed );
    } );
    EXPECT_EQ( sl.i_size, 2 );
    EXPECT_EQ( sl.list[0], fr[0] );
    EXPECT_EQ( sl.list[1], fr[2] );
    sl.list[0] = sl.list[1] = nullptr; /* the frames belong to the fixture */
    sl.i_size = 0;
    qenc_sync_frame_list_delete( &sl );
}

TEST( SyncFrameList, PopFromAnEmptyListWaitsForAPush )
{
    qenc_sync_frame_list_t sl;
    ASSERT_EQ( qenc_sync_frame_list_init( &sl, 1 ), 0 );
    frames_t fr( 1 );
    within_deadline( "pop from an empty list", 30, [&] {
        std::atomic<qenc_frame_t *> got{ nullptr };
        std::thread t( [&] { got = qenc_sync_frame_list_pop( &sl ); } );
        settle();
        EXPECT_EQ( got, nullptr ) << "pop returned from an empty list";
        qenc_sync_frame_list_push( &sl, fr[0] );
        t.join();
        EXPECT_EQ( got, fr[0] );
    } );
    EXPECT_EQ( sl.i_size, 0 );
    // The list is empty again, so fr remains the only owner of the frame.
    qenc_sync_frame_list_delete( &sl );
}

/* Many producers and consumers through a list much smaller than the traffic:
 * every frame arrives exactly once, the size never leaves its bounds, and a
 * lost wake-up shows as a stall. */
TEST( SyncFrameList, ProducersAndConsumersLoseNothing )
{
    // Makes 12000 frames in all, 4000 for each consumer.
    const int producers = 4, consumers = 3, per_producer = 3000;
    const int total = producers * per_producer;
    for( int capacity : { 1, 3 } )
    {
        qenc_sync_frame_list_t sl;
        ASSERT_EQ( qenc_sync_frame_list_init( &sl, capacity ), 0 );
        /* The list never looks behind its pointers: tokens stand for frames. */
        auto token = []( int i ) { return reinterpret_cast<qenc_frame_t *>( (uintptr_t)( i + 1 ) * 16 ); };
        // Undoes token: 0 becomes address 16 and comes back as 16 / 16 - 1 = 0. The + 1 in token
        // keeps the first one from being null, which would read as the end marker.
        auto index = []( qenc_frame_t *f ) { return (int)( reinterpret_cast<uintptr_t>( f ) / 16 ) - 1; };
        std::vector<std::atomic<int>> seen( total );
        std::atomic<int> bad_size{ 0 };

        within_deadline( "producer/consumer stress", 120, [&] {
            std::vector<std::thread> t;
            for( int p = 0; p < producers; p++ )
                t.emplace_back( [&, p] {
                    for( int i = 0; i < per_producer; i++ )
                        qenc_sync_frame_list_push( &sl, token( p * per_producer + i ) );
                } );
            std::atomic<int> taken{ 0 };
            for( int c = 0; c < consumers; c++ )
                t.emplace_back( [&, c] {
                    /* Each consumer takes its share; the shares add up to the total. */
                    int share = total / consumers + ( c < total % consumers );
                    for( int i = 0; i < share; i++ )
                    {
                        qenc_frame_t *f = qenc_sync_frame_list_pop( &sl );
                        int k = index( f );
                        if( k >= 0 && k < total )
                            seen[k]++;
                        taken++;
                        // Size and entries change together, so they are read under the list's own
                        // mutex. At full size the slot read is list[i_max_size], which must be the
                        // end marker.
                        pthread_mutex_lock( &sl.mutex );
                        if( sl.i_size < 0 || sl.i_size > sl.i_max_size || sl.list[sl.i_size] )
                            bad_size++;
                        pthread_mutex_unlock( &sl.mutex );
                    }
                } );
            for( std::thread &x : t )
                x.join();
            EXPECT_EQ( taken, total );
        } );
        EXPECT_EQ( bad_size, 0 );
        // The number taken can't show a frame lost while another came twice, so each index is
        // counted on its own.
        int missing = 0, doubled = 0;
        for( int i = 0; i < total; i++ )
        {
            missing += seen[i] == 0;
            doubled += seen[i] > 1;
        }
        EXPECT_EQ( missing, 0 ) << "capacity " << capacity;
        EXPECT_EQ( doubled, 0 ) << "capacity " << capacity;
        // Must hold before the delete, which would otherwise release tokens that are not frames.
        EXPECT_EQ( sl.i_size, 0 );
        qenc_sync_frame_list_delete( &sl );
    }
}

/* ---- Row progress ---- */

TEST( RowProgress, WaitForRowsAlreadyDoneReturnsAtOnce )
{
    qenc_frame_t *f = bare_frame();
    within_deadline( "wait for completed rows", 30, [&] {
        qenc_frame_cond_wait( f, -1 ); /* a new frame has -1 rows */
        qenc_frame_cond_broadcast( f, 48 );
        qenc_frame_cond_wait( f, 48 );
        // A wait asks for at least that many rows, so 16 passes with 48 done.
        qenc_frame_cond_wait( f, 16 );
    } );
    EXPECT_EQ( f->i_lines_completed, 48 );
    qenc_frame_delete( f );
}

TEST( RowProgress, EachWaiterWakesOnceItsRowsAreDone )
{
    qenc_frame_t *f = bare_frame();
    // 33 lies just above the first broadcast of 32 and catches a comparison that is off by one.
    const int targets[] = { 16, 32, 33, 64, 1088 };
    within_deadline( "row-progress waiters", 60, [&] {
        std::atomic<int> woken[5] = {};
        std::atomic<int> seen_at_wake[5] = {};
        std::vector<std::thread> t;
        for( int k = 0; k < 5; k++ )
            t.emplace_back( [&, k] {
                qenc_frame_cond_wait( f, targets[k] );
                pthread_mutex_lock( &f->mutex );
                seen_at_wake[k] = f->i_lines_completed;
                pthread_mutex_unlock( &f->mutex );
                woken[k] = 1;
            } );
        settle();
        for( int k = 0; k < 5; k++ )
            EXPECT_EQ( woken[k], 0 ) << "woke before any row was done";

        // The waiters for 16 and 32 may go now, but they are checked only after the join, since a
        // pause doesn't prove that they have run.
        qenc_frame_cond_broadcast( f, 32 );
        settle();
        EXPECT_EQ( woken[2], 0 ) << "a waiter for 33 rows woke at 32";
        EXPECT_EQ( woken[3], 0 );
        EXPECT_EQ( woken[4], 0 );

        // Jumps past 33 and 64, so one broadcast must wake several waiters with different targets.
        qenc_frame_cond_broadcast( f, 1088 );
        for( std::thread &x : t )
            x.join();
        for( int k = 0; k < 5; k++ )
        {
            EXPECT_EQ( woken[k], 1 );
            EXPECT_GE( seen_at_wake[k], targets[k] );
        }
    } );
    qenc_frame_delete( f );
}

/* One writer announces rows as a slice writer does, row by row over many
 * pictures; readers chase it.  None may return early or stall. */
TEST( RowProgress, ReadersChasingAWriterNeverReturnEarlyOrStall )
{
    // 288 rows a picture.
    const int pictures = 200, rows = 18 * 16;
    qenc_frame_t *f = bare_frame();
    std::atomic<int> early{ 0 };
    within_deadline( "row-progress stress", 120, [&] {
        std::vector<std::thread> t;
        for( int r = 0; r < 3; r++ )
            t.emplace_back( [&, r] {
                for( int p = 0; p < pictures; p++ )
                {
                    /* Row counts rise within a picture; the reader asks for a
                     * band the writer of picture p will reach. */
                    int want = ( p * 16 + r * 37 ) % rows + 1;
                    int base = p * rows;
                    // The count runs on across pictures, so a reader that lags behind passes at
                    // once. For p = 10 and r = 2, want is 234 % 288 + 1 = 235 and the target is
                    // 2880 + 235 = 3115, reached when the writer announces 3120.
                    qenc_frame_cond_wait( f, base + want );
                    pthread_mutex_lock( &f->mutex );
                    // The writer only raises the count, so finding it below the target proves an
                    // early return.
                    if( f->i_lines_completed < base + want )
                        early++;
                    pthread_mutex_unlock( &f->mutex );
                }
            } );
        t.emplace_back( [&] {
            for( int p = 0; p < pictures; p++ )
            {
                for( int y = 16; y <= rows; y += 16 )
                    qenc_frame_cond_broadcast( f, p * rows + y );
            }
        } );
        for( std::thread &x : t )
            x.join();
    } );
    EXPECT_EQ( early, 0 );
    qenc_frame_delete( f );
}
