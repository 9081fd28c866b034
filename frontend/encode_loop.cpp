/* The encode phase: one input picture at a time from the filter chain into
 * the encoder, the coded pictures into the output, then the drain and the
 * final statistics. */
#include "frontend/encode_loop.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

#include "common/base.h"
#include "frontend/captions.h"
#include "frontend/input.h"
#include "frontend/pic.h"
#include "frontend/setup.h"

namespace {

struct loop_t
{
    qenc_t *h;
    qenc_param_t *param;
    cli_opt_t *opt;
    const cli_output_t *output;
    int result;
    int b_failed;               /* the encoder or the output failed: the run stops for that, not a signal */
    int b_write_failed;         /* the output refused bytes (full disk, closed pipe): the file is cut short */
    int i_frame_output;         /* coded pictures written */
    int64_t i_file;             /* bytes written, headers included */
    int64_t first_dts;
    int64_t prev_dts;
    int64_t last_dts;
    int64_t i_start;
    int64_t i_previous;         /* time of the last progress line */
    int64_t largest_pts;        /* the two largest timestamps of the pictures written */
    int64_t second_largest_pts;
};

/* One call of the encoder (pic none: a delayed picture), its output written. */
void encode_frame( loop_t *l, qenc_picture_t *pic )
{
    qenc_nal_t *nal;
    int i_nal;
    qenc_picture_t pic_out;
    l->prev_dts = l->last_dts;
    int size = qenc_encoder_encode( l->h, &nal, &i_nal, pic, &pic_out );
    if( size < 0 )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "pellix_encoder_encode failed\n" );
        l->b_failed = 1;
        cli_abort_flag = 1;
        l->result = -1;
        return;
    }
    if( !size )
        return;
    int ref_idc = 0;
    for( int i = 0; i < i_nal; i++ )
        if( nal[i].i_type == NAL_SLICE || nal[i].i_type == NAL_SLICE_IDR )
        {
            ref_idc = nal[i].i_ref_idc;
            break;
        }
    int r = l->output->write_frame( l->opt->hout, nal[0].p_payload, size, &pic_out, ref_idc );
    l->last_dts = pic_out.i_dts;
    if( r < 0 )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "error writing frame to output file\n" );
        l->b_failed = l->b_write_failed = 1;
        cli_abort_flag = 1;
        l->result = -1;
    }
    else if( r > 0 )
    {
        l->i_file += r;
        if( ++l->i_frame_output == 1 )
        {
            l->first_dts = l->prev_dts = l->last_dts;
            l->largest_pts = l->second_largest_pts = -1;
        }
        if( pic_out.i_pts > l->largest_pts )
        {
            l->second_largest_pts = l->largest_pts;
            l->largest_pts = pic_out.i_pts;
        }
        else if( pic_out.i_pts > l->second_largest_pts )
            l->second_largest_pts = pic_out.i_pts;
    }
}

void print_status( loop_t *l )
{
    if( l->i_frame_output && l->opt->progress )
        l->i_previous = cli_print_status( l->i_start, l->i_previous, l->i_frame_output, l->param->i_frames, l->i_file,
                                          l->param, 2 * l->last_dts - l->prev_dts - l->first_dts );
}

} // namespace

void cli_cap_references( qenc_param_t *param )
{
    for( const qenc_level_t *l = qenc_level_limits; l->level_idc; l++ )
        if( l->level_idc == param->i_level )
        {
            int64_t mbs = (int64_t)( ( param->i_width + 15 ) >> 4 ) * ( ( param->i_height + 15 ) >> 4 );
            while( param->i_frameref > 1 && param->i_frameref * 384 * mbs > l->dpb )
                param->i_frameref--;
            return;
        }
}

#define FAIL( ... ) do { cli_log( "pellix", QENC_LOG_ERROR, __VA_ARGS__ ); l.result = -1; goto finish; } while( 0 )

int cli_encode( qenc_param_t *param, cli_opt_t *opt, const cli_output_t *output, cli_filter_t *filter )
{
    loop_t l = {};
    l.param = param;
    l.opt = opt;
    l.output = output;
    int i = 0;
    cli_timestamps_t ts;
    cli_timestamps_init( &ts, 0, 0, 1 );
    int64_t ticks_per_frame;
    double duration = 0;
    int64_t i_end;

    if( param->i_log_level > QENC_LOG_INFO )
        opt->progress = 0;

    if( cli_setup_pulldown( param, opt->pulldown ) < 0 )
    {
        l.result = -1;
        goto finish;
    }

    /* The chain leaves the 16-bit flag of high-depth input on the colour
     * space; its last filter hands the encoder 8-bit pictures. */
    param->i_csp &= ~CLI_CSP_HIGH_DEPTH;
    l.h = qenc_encoder_open( param );
    if( !l.h )
        FAIL( "pellix_encoder_open failed\n" );
    qenc_encoder_parameters( l.h, param );
    if( output->set_param( opt->hout, param ) )
        FAIL( "can't set outfile param\n" );
    l.i_start = qenc_mdate();

    ticks_per_frame = cli_ticks_per_frame( param );
    if( ticks_per_frame < 0 )
    {
        l.result = -1;
        goto finish;
    }
    cli_timestamps_init( &ts, param->b_vfr_input ? 0 : opt->pulldown, opt->timebase_convert_multiplier, ticks_per_frame );

    if( !param->b_repeat_headers )
    {
        qenc_nal_t *headers;
        int i_nal;
        if( qenc_encoder_headers( l.h, &headers, &i_nal ) < 0 )
            FAIL( "pellix_encoder_headers failed\n" );
        if( ( l.i_file = output->write_headers( opt->hout, headers ) ) < 0 )
        {
            l.i_file = 0;
            l.b_failed = l.b_write_failed = 1;
            FAIL( "error writing headers to output file\n" );
        }
    }

    if( !cli_abort_flag )
        for( ; !param->i_frames || i < param->i_frames; )
        {
            cli_pic_t cli_pic;
            if( filter->get_frame( opt->hin, &cli_pic, i ) )
            {
                /* Damage in the input fails the run, as does an input
                 * that gave no picture at all. */
                if( cli_input_error )
                {
                    cli_log( "pellix", QENC_LOG_ERROR, "the input is damaged at frame %d; the pictures before it are encoded\n", i );
                    l.result = -1;
                }
                else if( !i )
                {
                    cli_log( "pellix", QENC_LOG_ERROR, "no picture could be read from the input\n" );
                    l.result = -1;
                }
                break;
            }
            qenc_picture_t pic;
            qenc_picture_init( &pic );
            pic.img.i_csp = cli_pic.img.csp;
            pic.img.i_plane = cli_pic.img.planes;
            for( int p = 0; p < 4; p++ )
            {
                pic.img.plane[p] = cli_pic.img.plane[p];
                pic.img.i_stride[p] = cli_pic.img.stride[p];
            }
            pic.i_pts = cli_timestamps_next( &ts, param, i, cli_pic.pts, &pic.i_pic_struct );
            if( opt->qpfile )
            {
                /* A broken line is reported and the rest of the file left
                 * out; the run goes on, but does not end as a success. */
                cli_read_qpfile( &opt->qpfile, &pic, i );
                if( !opt->qpfile )
                    l.result = -1;
            }

            if( opt->num_captions )
                caption_build_sei( opt, &pic.extra_sei, i & 1 );

            encode_frame( &l, &pic );

            if( filter->release_frame( opt->hin, &cli_pic, i ) )
                break;
            print_status( &l );
            if( opt->caption_rate_found && ( !cli_caption_rates[opt->caption_rate].every_second_frame || ( i & 1 ) ) )
                caption_timecode_advance( opt, &opt->timecode );
            i++;
            if( cli_abort_flag )
                break;
        }

    /* Drain: the pictures the encoder still holds, unless interrupted. */
    while( !cli_abort_flag && qenc_encoder_delayed_frames( l.h ) )
    {
        encode_frame( &l, NULL );
        print_status( &l );
    }
    cli_timestamps_finish( &ts );

finish:
    if( l.i_frame_output == 1 )
        duration = param->i_fps_num ? (double)param->i_fps_den / param->i_fps_num : 0;
    else if( !param->i_timebase_den )
        duration = 0;
    else if( cli_abort_flag )
        duration = (double)( 2 * l.last_dts - l.prev_dts - l.first_dts ) * param->i_timebase_num / param->i_timebase_den;
    else
        duration = (double)( 2 * ts.largest_pts - ts.second_largest_pts ) * param->i_timebase_num / param->i_timebase_den;
    i_end = qenc_mdate();

    if( opt->progress )
        fprintf( stderr, "%79s\r", "" );
    if( l.h )
        qenc_encoder_close( l.h );
    fprintf( stderr, "\n" );
    /* A failed write has said what happened, once: the run was not
     * interrupted, the end of the file cannot be written either, and the
     * summary would count pictures the file does not hold. */
    if( cli_abort_flag && !l.b_failed )
        fprintf( stderr, "aborted at input frame %d, output frame %d\n", i, l.i_frame_output );

    /* An interrupted run ends with pictures the encoder held and never
     * wrote: the file's duration is that of the pictures written. */
    if( cli_abort_flag && l.i_frame_output && ts.largest_pts > l.largest_pts )
    {
        /* The last picture written lasts as long as the last one given. */
        int64_t last = QENC_MAX( ts.largest_pts - ts.second_largest_pts, 1 );
        ts.largest_pts = l.largest_pts;
        ts.second_largest_pts = l.largest_pts - last;
    }
    /* A file of one picture has no step between presentation times: the
     * picture lasts one frame period (a zero duration made the MP4 edit list
     * hide the only picture of an interrupted run). */
    int64_t largest_pts = QENC_MAX( ts.largest_pts, 0 );
    int64_t second_largest_pts = ts.second_largest_pts;
    if( second_largest_pts < 0 || second_largest_pts >= largest_pts )
    {
        int64_t step = 1;
        if( param->i_fps_num && param->i_timebase_num )
            step = QENC_MAX( (int64_t)param->i_fps_den * param->i_timebase_den /
                             ( (int64_t)param->i_fps_num * param->i_timebase_num ), 1 );
        second_largest_pts = largest_pts - step;
    }
    if( output->close_file( opt->hout, largest_pts, second_largest_pts ) < 0 &&
        !l.b_write_failed )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "error writing the end of the output file\n" );
        l.result = -1;
    }
    opt->hout = NULL;

    if( l.i_frame_output && !l.b_write_failed )
    {
        /* A run too short for the clock, or without a duration, shows 0. */
        double fps = i_end > l.i_start ? (double)l.i_frame_output * 1000000 / (double)( i_end - l.i_start ) : 0;
        double kbps = duration > 0 && isfinite( duration ) ? (double)l.i_file * 8 / ( 1000 * duration ) : 0;
        fprintf( stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", l.i_frame_output, fps, kbps );
    }
    caption_close( opt );
    cli_console_title_restore();
    return l.result;
}
