/*
 * Exercises the base services of the library directly, without an encoder: the aligned allocator,
 * the log, the clock and the reading of whole files. The services lean on each other, since file
 * contents are released with qenc_free and a failed allocation reports through the log. Log output
 * without a handle goes to standard error and is captured there, while a handle sends it to a
 * callback with a private pointer.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/common.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

TEST( Allocator, BlocksAreAlignedDistinctAndReleasable )
{
    // No block is released before the second loop, so a repeated address would mean two live
    // blocks overlap. Sizes run from 0 to 441, and size 0 must give a block of its own too.
    std::set<void *> seen;
    void *blocks[64];
    for( int i = 0; i < 64; i++ )
    {
        blocks[i] = qenc_malloc( i * 7 );
        ASSERT_NE( blocks[i], nullptr );
        EXPECT_EQ( (uintptr_t)blocks[i] % 16, 0u ) << "size " << i * 7;
        EXPECT_TRUE( seen.insert( blocks[i] ).second );
        memset( blocks[i], 0xA5, i * 7 ); /* the whole block is usable */
    }
    for( void *b : blocks )
        qenc_free( b ); /* ASan reports a free of the wrong system block */
    qenc_free( nullptr );
}

TEST( Allocator, FailureIsLoggedAndReturnsNone )
{
    testing::internal::CaptureStderr();
    void *p = qenc_malloc( -16 );
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ( p, nullptr );
    EXPECT_EQ( err, "qenc [error]: malloc of size -16 failed\n" );
}

namespace {
// Calls are counted apart from the text, so that a call with an empty message would still show.
struct log_capture_t
{
    std::string text;
    int calls = 0;
};
// Puts the level before each message, so a warning "kept 2" is stored as "1:kept 2". Messages
// beyond 255 characters are cut off.
void capture_log( void *priv, int level, const char *fmt, va_list arg )
{
    log_capture_t *c = (log_capture_t *)priv;
    char buf[256];
    vsnprintf( buf, sizeof(buf), fmt, arg );
    c->text += std::to_string( level ) + ":" + buf;
    c->calls++;
}
} // namespace

TEST( Log, HandleLevelFiltersAndWriterReceivesMessage )
{
    log_capture_t cap;
    // A zeroed handle with the three log parameters set is enough here; no encoder is opened.
    qenc_t h = {};
    h.param.pf_log = capture_log;
    h.param.p_log_private = &cap;
    h.param.i_log_level = QENC_LOG_WARNING;
    qenc_log( &h, QENC_LOG_INFO, "dropped %d\n", 1 );
    qenc_log( &h, QENC_LOG_WARNING, "kept %d\n", 2 );
    qenc_log( &h, QENC_LOG_ERROR, "kept %s\n", "too" );
    EXPECT_EQ( cap.calls, 2 );
    EXPECT_EQ( cap.text, "1:kept 2\n0:kept too\n" );

    // This threshold lies below the error level, so even errors are dropped.
    h.param.i_log_level = QENC_LOG_NONE;
    qenc_log( &h, QENC_LOG_ERROR, "silenced\n" );
    EXPECT_EQ( cap.calls, 2 );
}

TEST( Log, WithoutHandleEverythingPrintsWithLevelName )
{
    // Levels outside the known range still print, under the name "unknown".
    struct { int level; const char *out; } cases[] = {
        { QENC_LOG_ERROR,   "qenc [error]: m\n" },
        { QENC_LOG_WARNING, "qenc [warning]: m\n" },
        { QENC_LOG_INFO,    "qenc [info]: m\n" },
        { QENC_LOG_DEBUG,   "qenc [debug]: m\n" },
        { 7,                "qenc [unknown]: m\n" },
        { -1,               "qenc [unknown]: m\n" },
    };
    for( auto &c : cases )
    {
        testing::internal::CaptureStderr();
        qenc_log( nullptr, c.level, "m\n" );
        EXPECT_EQ( testing::internal::GetCapturedStderr(), c.out ) << "level " << c.level;
    }
}

TEST( Clock, CountsMicrosecondsOfWallClock )
{
    int64_t a = qenc_mdate();
    usleep( 20000 );
    int64_t b = qenc_mdate();
    // The clock moves in whole milliseconds, though it counts in microseconds.
    EXPECT_EQ( a % 1000, 0 );
    // The lower bound leaves one millisecond of slack, the upper one allows for a busy machine.
    EXPECT_GE( b - a, 19000 );
    EXPECT_LT( b - a, 5000000 );
    // Only a count from 1970 is this large; one from system start would be far smaller.
    EXPECT_GT( a, (int64_t)1600000000 * 1000000 );
}

TEST( SlurpFile, AddsFinalLineFeedAndRefusesEmptyOrMissing )
{
    std::string dir = scratch_dir( "slurp" );
    struct { const char *content; const char *expect; } cases[] = {
        { "abc", "abc\n" },
        { "abc\n", "abc\n" },
        { "a\nb", "a\nb\n" },
        { "\n", "\n" },
        { "", nullptr },
    };
    int n = 0;
    for( auto &c : cases )
    {
        std::string path = dir + "/f" + std::to_string( n++ );
        ASSERT_TRUE( write_file( path, c.content, strlen( c.content ) ) );
        char *s = qenc_slurp_file( path.c_str() );
        if( !c.expect )
            EXPECT_EQ( s, nullptr );
        else
        {
            ASSERT_NE( s, nullptr );
            EXPECT_STREQ( s, c.expect );
            EXPECT_EQ( (uintptr_t)s % 16, 0u );
        }
        // For the refused empty file this releases a null pointer, which qenc_free accepts.
        qenc_free( s );
    }
    EXPECT_EQ( qenc_slurp_file( (dir + "/missing").c_str() ), nullptr );
    EXPECT_EQ( qenc_slurp_file( dir.c_str() ), nullptr ); /* a directory is no file */
}

TEST( SlurpFile, KeepsBinaryBytesAndNuls )
{
    std::string dir = scratch_dir( "slurp_bin" );
    const char data[] = { 'a', 0, '\r', '\n', 'b' };
    ASSERT_TRUE( write_file( dir + "/bin", data, sizeof(data) ) );
    char *s = qenc_slurp_file( (dir + "/bin").c_str() );
    ASSERT_NE( s, nullptr );
    // Compares by length, as a string comparison would stop at the NUL in the second byte.
    EXPECT_EQ( memcmp( s, data, sizeof(data) ), 0 );
    // The five bytes end in 'b', so a line feed is added at index 5 and the terminator follows at
    // 6.
    EXPECT_EQ( s[5], '\n' );
    EXPECT_EQ( s[6], 0 );
    qenc_free( s );
}
