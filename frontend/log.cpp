#include "frontend/log.h"

#include <signal.h>
#include <stdarg.h>
#include <unistd.h>

#include "common/base.h"

int cli_log_level = QENC_LOG_INFO;
volatile int cli_abort_flag = 0;

static const char *cli_level_name( int i_level )
{
    switch( i_level )
    {
        case QENC_LOG_ERROR:   return "error";
        case QENC_LOG_WARNING: return "warning";
        case QENC_LOG_INFO:    return "info";
        case QENC_LOG_DEBUG:   return "debug";
        default:               return "unknown";
    }
}

void cli_log( const char *psz_name, int i_level, const char *psz_fmt, ... )
{
    if( i_level > cli_log_level )
        return;
    /* One formatted write, so lines of two threads do not interleave. */
    char buf[4096];
    int n = snprintf( buf, sizeof(buf), "%s [%s]: ", psz_name, cli_level_name( i_level ) );
    if( n < 0 )
        return;
    if( n >= (int)sizeof(buf) )
        n = sizeof(buf) - 1;
    va_list arg;
    va_start( arg, psz_fmt );
    vsnprintf( buf + n, sizeof(buf) - n, psz_fmt, arg );
    va_end( arg );
    fputs( buf, stderr );
}

void cli_printf( int i_level, const char *psz_fmt, ... )
{
    if( i_level > cli_log_level )
        return;
    va_list arg;
    va_start( arg, psz_fmt );
    vfprintf( stderr, psz_fmt, arg );
    va_end( arg );
}

int64_t cli_print_status( int64_t i_start, int64_t i_previous, int i_frame, int i_frame_total,
                          int64_t i_file, qenc_param_t *param, int64_t last_ts )
{
    char buf[200];
    int64_t i_time = qenc_mdate();
    if( i_previous && i_time - i_previous < 250000 )
        return i_previous;
    int64_t i_elapsed = i_time - i_start;
    double fps = i_elapsed > 0 ? i_frame * 1000000. / i_elapsed : 0;
    double bitrate = 0;
    if( last_ts && param->i_timebase_num )
        bitrate = (double)i_file * 8 / ( (double)param->i_timebase_num * 1000 * last_ts ) * param->i_timebase_den;
    else if( !last_ts && param->i_fps_den )
        bitrate = (double)i_file * 8 / ( (double)param->i_fps_den * 1000 ) * param->i_fps_num;
    if( i_frame_total && i_frame )
    {
        int eta = (int)( i_elapsed * ( i_frame_total - i_frame ) / ( (int64_t)i_frame * 1000000 ) );
        snprintf( buf, sizeof(buf), "pellix [%.1f%%] %d/%d frames, %.2f fps, %.2f kb/s, eta %d:%02d:%02d",
                  100. * i_frame / i_frame_total, i_frame, i_frame_total, fps, bitrate,
                  eta / 3600, ( eta / 60 ) % 60, eta % 60 );
    }
    else
        snprintf( buf, sizeof(buf), "pellix %d frames: %.2f fps, %.2f kb/s", i_frame, fps, bitrate );
    fprintf( stderr, "%s  \r", buf + 7 );
    cli_console_title_set( buf );
    fflush( stderr );
    return i_time;
}

void cli_sigint_handler( int sig )
{
    /* The first signal asks the loop to stop after the picture in hand.  A
     * read it interrupted is restarted, so with an input that has stalled
     * the loop never gets there: a second signal ends the program at once,
     * as if it had no handler. */
    static volatile sig_atomic_t seen;
    if( seen )
    {
        signal( sig, SIG_DFL );
        raise( sig );
        return;
    }
    seen = 1;
    cli_abort_flag = 1;
}

/* Console title layer. */
static FILE *title_file;
static int title_terminal = -1; /* -1: not yet decided */
static int title_pushed;

static void title_decide( void )
{
    if( title_terminal < 0 )
    {
        title_file = stderr;
        title_terminal = isatty( fileno( stderr ) );
    }
}

void cli_console_title_target( FILE *f, int b_terminal )
{
    title_file = f;
    title_terminal = !!b_terminal;
    title_pushed = 0;
}

void cli_console_title_save( void )
{
    /* A terminal's title cannot be read back; it is kept on the terminal's
     * own title stack when the first new title is set. */
    title_decide();
}

void cli_console_title_set( const char *psz_title )
{
    title_decide();
    if( !title_terminal )
        return;
    if( !title_pushed )
    {
        fputs( "\033[22;0t", title_file ); /* push the current title */
        title_pushed = 1;
    }
    fprintf( title_file, "\033]0;%s\007", psz_title );
    fflush( title_file );
}

void cli_console_title_restore( void )
{
    title_decide();
    if( !title_terminal || !title_pushed )
        return;
    fputs( "\033[23;0t", title_file ); /* pop the saved title */
    fflush( title_file );
    title_pushed = 0;
}
