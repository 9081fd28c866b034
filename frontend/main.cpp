/* pellix [options] -o outfile infile: reads the command line, opens the
 * output, the input and the filter chain, then hands over to the encode
 * loop.  Exits with 0 after a completed or interrupted run, -1 after any
 * error. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/base.h"
#include "filters/filters.h"
#include "frontend/captions.h"
#include "frontend/encode_loop.h"
#include "frontend/input.h"
#include "frontend/options.h"
#include "frontend/output.h"
#include "frontend/setup.h"

namespace {

cli_output_t cli_output;
cli_filter_t cli_filter;

void install_signal_handlers( void )
{
    /* SIGINT, and SIGTERM (kill, a service manager's stop), only ask the
     * loop to stop after the picture in hand, so the file is finished
     * properly; a read or write they interrupt is restarted. */
    struct sigaction sa;
    memset( &sa, 0, sizeof(sa) );
    sa.sa_handler = cli_sigint_handler;
    sigemptyset( &sa.sa_mask );
    sa.sa_flags = SA_RESTART;
    sigaction( SIGINT, &sa, NULL );
    sigaction( SIGTERM, &sa, NULL );
}

} // namespace

#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "pellix", QENC_LOG_ERROR, __VA_ARGS__ ); ret = -1; goto parse_end; } } while( 0 )

int main( int argc, char **argv )
{
    qenc_param_t param;
    cli_opt_t opt;
    cli_parse_t p;
    cli_video_info_t info;
    const char *module_name = "raw";
    int ret = 0;
    int b_output_open = 0;
    int b_input_open = 0;
    int b_chain = 0;

    /* A reader that goes away must show as a failed write, not end the
     * process without a word. */
    signal( SIGPIPE, SIG_IGN );
    cli_console_title_save();
    memset( &param, 0, sizeof(param) );
    memset( &opt, 0, sizeof(opt) );
    memset( &p, 0, sizeof(p) );
    memset( &info, 0, sizeof(info) );

    int r = cli_parse( argc, argv, &param, &opt, &p );
    if( r > 0 )
    {
        cli_parse_clean( &opt, &p );
        qenc_param_cleanup( &param );
        return 0;
    }
    if( r < 0 )
    {
        ret = -1;
        goto parse_end;
    }

    if( cli_open_output( p.output, p.muxer, &param, &p.output_opt, &cli_output, &opt.hout ) )
    {
        ret = -1;
        goto parse_end;
    }
    b_output_open = 1;

    info.csp = param.i_csp;
    info.fps_num = param.i_fps_num;
    info.fps_den = param.i_fps_den;
    info.interlaced = param.b_interlaced;
    info.sar_width = param.vui.i_sar_width;
    info.sar_height = param.vui.i_sar_height;
    info.tff = param.b_tff;
    info.vfr = param.b_vfr_input;

    if( cli_open_input( p.input, p.demuxer, &p.input_opt, &cli_input, &opt.hin, &info, &module_name ) )
    {
        ret = -1;
        goto parse_end;
    }
    b_input_open = 1;

    /* Read-ahead on a worker thread, for inputs that allow it. */
    if( info.thread_safe &&
        ( p.b_thread_input || param.i_threads > 1 || ( !param.i_threads && qenc_cpu_num_processors() > 1 ) ) )
    {
        if( thread_input.open_file( NULL, &opt.hin, &info, NULL ) )
        {
            fprintf( stderr, "pellix [error]: threaded input failed\n" );
            ret = -1;
            goto parse_end;
        }
        cli_input = thread_input;
    }

    if( param.vui.i_sar_width > 0 && param.vui.i_sar_height > 0 )
    {
        info.sar_width = param.vui.i_sar_width;
        info.sar_height = param.vui.i_sar_height;
    }
    if( p.b_user_fps )
    {
        info.fps_num = param.i_fps_num;
        info.fps_den = param.i_fps_den;
    }
    if( caption_parse_list( &opt, p.captions, info.fps_num, info.fps_den, opt.pulldown ) )
    {
        ret = -1;
        goto parse_end;
    }

    /* Timebase, ticks per frame and the progress line divide by the rate. */
    FAIL_IF_ERROR( !info.vfr && ( !info.fps_num || !info.fps_den ), "invalid frame rate %u/%u\n", info.fps_num, info.fps_den );

    if( cli_apply_timebase( &info, p.input_opt.timebase, &opt.timebase_convert_multiplier ) )
    {
        ret = -1;
        goto parse_end;
    }

    if( p.b_user_interlaced )
    {
        info.interlaced = param.b_interlaced;
        info.tff = param.b_tff;
    }

    /* From here the chain owns the input: freeing it closes the input. */
    b_input_open = 0;
    if( cli_init_filters( p.vf, &opt.hin, &cli_filter, &info, &param ) )
    {
        ret = -1;
        goto parse_end;
    }
    b_chain = 1;

    param.b_vfr_input = info.vfr;
    param.i_fps_num = info.fps_num;
    param.i_fps_den = info.fps_den;
    param.i_timebase_num = info.timebase_num;
    param.i_timebase_den = info.timebase_den;
    param.vui.i_sar_width = info.sar_width;
    param.vui.i_sar_height = info.sar_height;
    if( info.num_frames > 0 && ( !param.i_frames || info.num_frames <= param.i_frames ) )
        param.i_frames = info.num_frames;
    else if( param.i_frames < 0 )
        param.i_frames = 0;

    if( !p.b_user_interlaced && info.interlaced )
    {
        cli_log( "qenc", QENC_LOG_WARNING, "input appears to be interlaced, enabling %cff interlaced mode.\n"
                 "                If you want otherwise, use --no-interlaced or --%cff\n",
                 info.tff ? 't' : 'b', info.tff ? 'b' : 't' );
        param.b_interlaced = 1;
        param.b_tff = !!info.tff;
    }

    if( !p.b_user_ref )
        cli_cap_references( &param );

parse_end:
    cli_console_title_restore();
    install_signal_handlers();

    if( !ret )
        ret = cli_encode( &param, &opt, &cli_output, &cli_filter );

    if( b_chain )
        cli_filter.free( opt.hin );
    else if( b_input_open )
        cli_input.close_file( opt.hin );
    opt.hin = NULL;
    if( b_output_open && opt.hout )
        cli_output.close_file( opt.hout, 0, 0 );
    opt.hout = NULL;
    caption_close( &opt );
    cli_parse_clean( &opt, &p );
    qenc_param_cleanup( &param );
    cli_console_title_restore();
    return ret;
}
