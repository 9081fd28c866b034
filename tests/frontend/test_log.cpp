/*
 * Checks what the front end writes to the terminal: log lines, the progress line and the window
 * title, and also what it does on an interrupt. Output is caught with stderr_capture or in a
 * temporary file and compared byte for byte where the timing allows it. The log level, title
 * target and abort flag are globals, so the tests put them back for whatever runs next.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <string>

#include "common/base.h"
#include "frontend/log.h"
#include "tests/frontend/fe_support.h"

using namespace fe_test;

namespace {

// Restores the global log level when the test ends, even by a failed ASSERT.
struct level_guard
{
    int saved = cli_log_level;
    ~level_guard() { cli_log_level = saved; }
};

// rewind flushes what was written and goes back to the start. c is an int so that a byte of 255 is
// not taken for EOF.
std::string read_all( FILE *f )
{
    std::string s;
    rewind( f );
    int c;
    while( ( c = fgetc( f ) ) != EOF )
        s += (char)c;
    return s;
}

} // namespace

TEST( CliLog, LevelFilterAndPrefix )
{
    level_guard g;
    // A message appears when its level is not above log_level.
    struct { int log_level; int level; const char *expect; } cases[] =
    {
        { 2, 0, "mod [error]: x=5\n" },
        { 2, 1, "mod [warning]: x=5\n" },
        { 2, 2, "mod [info]: x=5\n" },
        { 2, 3, "" },
        { 3, 3, "mod [debug]: x=5\n" },
        { -1, 0, "" },                       /* --quiet silences even errors */
        { 7, 5, "mod [unknown]: x=5\n" },
    };
    for( auto &c : cases )
    {
        cli_log_level = c.log_level;
        stderr_capture cap;
        cli_log( "mod", c.level, "x=%d\n", 5 );
        EXPECT_EQ( cap.text(), c.expect ) << c.log_level << " " << c.level;
    }
    cli_log_level = 1;
    {
        stderr_capture cap;
        // cli_printf obeys the same filter but adds neither prefix nor line end.
        cli_printf( 1, "plain %s", "text" );
        cli_printf( 2, "hidden" );
        EXPECT_EQ( cap.text(), "plain text" );
    }
}

TEST( ProgressLine, FormatWithAndWithoutTotal )
{
    qenc_param_t param = default_param();
    param.i_fps_num = 25;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 25;
    // Turns title sequences off, so they do not mix with the captured progress text.
    cli_console_title_target( stderr, 0 );
    int64_t now = qenc_mdate();
    {
        stderr_capture cap;
        /* 500 of 2000 frames after 100 s, 500000 bytes over 500 frames of 1/25 s. */
        int64_t t = cli_print_status( now - 100000000, 0, 500, 2000, 500000, &param, 500 );
        EXPECT_GE( t, now );
        EXPECT_EQ( cap.text(), "[25.0%] 500/2000 frames, 5.00 fps, 200.00 kb/s, eta 0:05:00  \r" );
    }
    {
        stderr_capture cap;
        // With a last argument of 0 the rate is taken over one frame: 1000 * 8 bits * 25 = 200
        // kb/s.
        cli_print_status( now - 2000000000, 0, 3000, 0, 1000, &param, 0 ); /* over one frame duration */
        EXPECT_EQ( cap.text(), "3000 frames: 1.50 fps, 200.00 kb/s  \r" );
    }
    {
        stderr_capture cap;
        // The estimate is about 200025 hours. The last digit is left out of the check because each
        // further second of delay adds some 28 hours.
        cli_print_status( now - 3600000000ll * 2 - 1000000, 0, 1, 100000, 0, &param, 1 );
        /* 7201 s x 99999 frames: hours beyond two digits, 64-bit arithmetic */
        EXPECT_NE( cap.text().find( "eta 20002" ), std::string::npos ) << cap.text();
    }
}

TEST( ProgressLine, AtMostFourTimesASecond )
{
    qenc_param_t param = default_param();
    cli_console_title_target( stderr, 0 );
    int64_t now = qenc_mdate();
    stderr_capture cap;
    // The caller passes back the last returned time. An unchanged value means nothing was printed.
    int64_t prev = now - 100000; /* printed 100 ms ago */
    EXPECT_EQ( cli_print_status( now - 1000000, prev, 5, 0, 0, &param, 1 ), prev );
    EXPECT_EQ( cap.text(), "" );
    int64_t old = now - 300000;
    stderr_capture cap2;
    EXPECT_GT( cli_print_status( now - 1000000, old, 5, 0, 0, &param, 1 ), old );
}

TEST( ConsoleTitle, TerminalSequenceOrNothing )
{
    FILE *f = tmpfile();
    ASSERT_NE( f, nullptr );
    cli_console_title_target( f, 1 );
    cli_console_title_save();
    cli_console_title_set( "pellix 3 frames" );
    cli_console_title_set( "pellix 4 frames" );
    cli_console_title_restore();
    cli_console_title_restore(); /* a second restore has nothing to restore */
    // Save, two titles, one restore: the second restore adds no bytes.
    EXPECT_EQ( read_all( f ), "\033[22;0t\033]0;pellix 3 frames\007\033]0;pellix 4 frames\007\033[23;0t" );
    fclose( f );

    f = tmpfile();
    cli_console_title_target( f, 0 );
    cli_console_title_save();
    cli_console_title_set( "pellix" );
    cli_console_title_restore();
    EXPECT_EQ( read_all( f ), "" );
    fclose( f );
    // The target must not stay on a closed file.
    cli_console_title_target( stderr, 0 );
}

TEST( Interruption, SigintOnlySetsTheFlag )
{
    cli_abort_flag = 0;
    void ( *old )( int ) = signal( SIGINT, cli_sigint_handler );
    // raise returns after the handler has run, so the flag can be checked at once.
    raise( SIGINT );
    EXPECT_EQ( cli_abort_flag, 1 );
    signal( SIGINT, old );
    cli_abort_flag = 0;
}
