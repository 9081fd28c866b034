/* MPEG-2 transport-stream output: the video and up to 20 constant-rate audio
 * elementary streams, multiplexed by libzonte. */
#include "frontend/output.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "libzonte/libzonte.h"

namespace {

// State shared by the calls on one output: open_file creates it, set_param completes it,
// write_frame advances it and close_file releases it.
typedef struct
{
    ts_writer_t *w;
    // Entry 0 is the video and entry k + 1 belongs to extra stream k. write_frame takes its PIDs
    // from here, so the table lives until close_file.
    ts_stream_params_t *streams;
    // A private copy of the options. Its ts_extra entries also hold the open audio files and their
    // running timestamps.
    cli_output_opt_t opt;
    FILE *fp;
    int b_pic_struct;
    int b_open_gop;
    // Set by the first write_frame. Until then the audio clocks have no starting point and
    // close_file has nothing to drain.
    int b_started;
} ts_hnd_t;

enum { EXTRA_MP2, EXTRA_AAC, EXTRA_LATM, EXTRA_AC3, EXTRA_UNKNOWN };

const char *extension_of( const char *filename )
{
    // Without a dot the whole name is returned, so a file called just "aac" counts as AAC.
    const char *dot = strrchr( filename, '.' );
    return dot ? dot + 1 : filename;
}

int extra_kind( const cli_ts_extra_t *e )
{
    // Only the name decides the kind; the contents are not examined. Case is ignored, and
    // set_param refuses a name that matches none of the four.
    const char *ext = extension_of( e->filename );
    if( !strcasecmp( ext, "mp2" ) )
        return EXTRA_MP2;
    if( !strcasecmp( ext, "aac" ) )
        return EXTRA_AAC;
    if( !strcasecmp( ext, "latm" ) )
        return EXTRA_LATM;
    if( !strcasecmp( ext, "ac3" ) )
        return EXTRA_AC3;
    return EXTRA_UNKNOWN;
}

/* Sampling frequencies of the MPEG-4 audio sampling_frequency_index. */
const int aac_sample_rates[16] =
{
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350, 0, 0, 0
};

/* Sample rate, channels and frame length (header included) of the 7 header
 * bytes of an ADTS frame or a LATM AudioSyncStream frame. */
void read_audio_header( int kind, const uint8_t *h, int *sample_rate, int *channels, int *frame_len )
{
    int index;
    if( kind == EXTRA_AAC )
    {
        // With h[2] = 0x50 and h[3] = 0x80 the index is 4, which is 44100 Hz, and the channel
        // field split over both bytes is 2.
        index = ( h[2] >> 2 ) & 0xf;
        if( channels )
            *channels = ( ( h[2] & 1 ) << 2 ) | ( h[3] >> 6 );
        // The 13-bit length is spread over three bytes: low bits 0 in h[3], 0x2e in h[4] and 0x60
        // in h[5] give 368 + 3 = 371 bytes.
        if( frame_len )
            *frame_len = ( ( h[3] & 3 ) << 11 ) | ( h[4] << 3 ) | ( h[5] >> 5 );
    }
    else
    {
        // The index straddles two bytes: h[5] = 0x01 and h[6] = 0x90 give 3, which is 48000 Hz,
        // and the channel field below is then 2.
        index = ( ( h[5] & 7 ) << 1 ) | ( h[6] >> 7 );
        if( channels )
            *channels = ( h[6] >> 3 ) & 0xf;
        // The length field here leaves out the 3 bytes up to its own end, so they are added: low
        // bits 1 in h[1] and 0x2c in h[2] give 300 + 3 = 303.
        if( frame_len )
            *frame_len = ( ( ( h[1] & 0x1f ) << 8 ) | h[2] ) + 3;
    }
    // The index has four bits, so it stays inside the 16 entries. The last three yield 0, which
    // set_param rejects before dividing by the rate.
    if( sample_rate )
        *sample_rate = aac_sample_rates[index];
}

/* The next automatic PID: counts up from *next, passing over the PIDs that
 * were given on the command line. */
int next_auto_pid( int *next, const int *taken, int num_taken )
{
    for( ;; )
    {
        // The counter moves on even when the PID is taken, so no value is handed out twice. With
        // *next at 50 and 50 taken, the result is 51 and *next ends at 52.
        int pid = (*next)++;
        int used = 0;
        for( int i = 0; i < num_taken; i++ )
            used |= taken[i] == pid;
        if( !used )
            return pid;
    }
}

int dvb_frame_rate_code( uint32_t num, uint32_t den )
{
    // The pairs are frame durations, 1/25 for 25 frames per second. They are compared without
    // reduction, so 1/25 gives 3 but 2/50 gives 0, the value for "no code".
    static const struct { uint32_t num, den; int code; } codes[] =
    {
        { 1001, 24000, 1 }, { 1, 24, 2 }, { 1, 25, 3 }, { 1001, 30000, 4 },
        { 1, 30, 5 }, { 1, 50, 6 }, { 1001, 60000, 7 }, { 1, 60, 8 },
    };
    for( auto &c : codes )
        if( c.num == num && c.den == den )
            return c.code;
    return 0;
}

int open_file( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt )
{
    // Zeroed memory matters: set_param frees streams before its first allocation, and write_frame
    // relies on b_started being 0.
    ts_hnd_t *p_ts = (ts_hnd_t *)calloc( 1, sizeof(ts_hnd_t) );
    if( !p_ts )
        return -1;
    p_ts->w = ts_create_writer();
    if( !p_ts->w )
    {
        free( p_ts );
        return -1;
    }
    // The structure is copied, so the PID corrections made by set_param stay in this output.
    p_ts->opt = *opt;
    /* The working fields belong to this output. */
    for( int i = 0; i < CLI_TS_EXTRA_MAX; i++ )
        p_ts->opt.ts_extra[i].file = NULL;
    /* "-" is standard output, as for the other outputs (a transport
     * stream is often piped on); it used to become a file of that name. */
    p_ts->fp = strcmp( psz_filename, "-" ) ? fopen( psz_filename, "wb+" ) : stdout;
    if( !p_ts->fp )
    {
        fprintf( stderr, "[ts] Cannot Open Transport Stream file \n" );
        ts_close_writer( p_ts->w );
        free( p_ts );
        return -1;
    }
    *p_handle = p_ts;
    return 0;
}

int check_pid( int *pid, const char *what )
{
    // Zero means "not given". A value outside 49 to 8190 is reported and turned into zero, so
    // set_param falls back to its own choice instead of failing.
    if( *pid && ( *pid < 49 || *pid > 8190 ) )
    {
        fprintf( stderr, "[ts] %s PID is invalid\n", what );
        *pid = 0;
    }
    return 0;
}

int set_param( hnd_t handle, qenc_param_t *p_param )
{
    ts_hnd_t *p_ts = (ts_hnd_t *)handle;
    cli_output_opt_t *opt = &p_ts->opt;
    int num_extras = opt->num_ts_extras;

    if( !opt->ts_muxrate )
    {
        fprintf( stderr, "[ts] TS muxing requires a muxing rate\n" );
        return -1;
    }
    check_pid( &opt->ts_pmt_pid, "PMT" );
    check_pid( &opt->ts_video_pid, "Video" );
    check_pid( &opt->ts_pcr_pid, "PCR" );

    for( int i = 0; i < num_extras; i++ )
    {
        int kind = extra_kind( &opt->ts_extra[i] );
        // These two kinds get their frame size from the bitrate, while AAC and LATM frames carry
        // their own length. Checking here, before anything is allocated, allows a plain return.
        if( ( kind == EXTRA_AC3 || kind == EXTRA_MP2 ) && opt->ts_extra[i].bitrate <= 0 )
        {
            fprintf( stderr, "bitrate missing in ts extra stream %i\n", i );
            return -1;
        }
    }

    ts_program_params_t *program = (ts_program_params_t *)calloc( 1, sizeof(ts_program_params_t) );
    // The pointer is null on the first call, which free accepts; a repeated call replaces the old
    // table.
    free( p_ts->streams );
    p_ts->streams = (ts_stream_params_t *)calloc( num_extras + 1, sizeof(ts_stream_params_t) );
    if( !program || !p_ts->streams )
    {
        free( program );
        return -1;
    }
    ts_stream_params_t *streams = p_ts->streams;

    /* PIDs given on the command line are never handed out again. */
    int taken[CLI_TS_EXTRA_MAX + 3];
    // The array has room for the video, PMT and PCR PIDs plus one for each extra stream. Duplicate
    // entries do no harm, as next_auto_pid only asks whether a PID is present.
    int num_taken = 0;
    taken[num_taken++] = opt->ts_video_pid ? opt->ts_video_pid : 49;
    if( opt->ts_pmt_pid )
        taken[num_taken++] = opt->ts_pmt_pid;
    if( opt->ts_pcr_pid )
        taken[num_taken++] = opt->ts_pcr_pid;
    for( int i = 0; i < num_extras; i++ )
        if( opt->ts_extra[i].pid )
            taken[num_taken++] = opt->ts_extra[i].pid;

    // 49 is the default video PID, so it is free for automatic use only when the video was given
    // another one.
    int next_pid = opt->ts_video_pid ? 49 : 50;
    streams[0].i_pid = opt->ts_video_pid ? opt->ts_video_pid : 49;
    streams[0].i_stream_format = AVC_VIDEO;
    streams[0].i_stream_id = 0xe0;

    // The access unit information names one fixed frame rate, so variable frame rate input turns
    // it off. A rate without a code also turns it off, with a message, and muxing goes on.
    streams[0].b_dvb_au = opt->ts_dvb_au && !p_param->b_vfr_input;
    if( streams[0].b_dvb_au )
    {
        streams[0].i_dvb_au_frame_rate = dvb_frame_rate_code( p_param->i_timebase_num, p_param->i_timebase_den );
        if( !streams[0].i_dvb_au_frame_rate )
        {
            fprintf( stderr, "DVB AU_Information does not support chosen framerate\n" );
            streams[0].b_dvb_au = 0;
        }
    }

    p_ts->b_pic_struct = p_param->b_pic_struct;
    p_ts->b_open_gop = p_param->b_open_gop;

    // The PMT draws before the extra streams. With no PIDs given, the video gets 49, the PMT 50
    // and the extra streams 51, 52 and so on.
    program->i_pmt_pid = opt->ts_pmt_pid ? opt->ts_pmt_pid : next_auto_pid( &next_pid, taken, num_taken );
    program->i_program_num = 1;
    // Without a PID of its own the clock reference shares that of the video.
    program->i_pcr_pid = opt->ts_pcr_pid ? opt->ts_pcr_pid : streams[0].i_pid;
    program->i_num_streams = num_extras + 1;
    program->streams = streams;
    program->b_is_3dtv = p_param->i_frame_packing == 3 || p_param->i_frame_packing == 4;

    // The tests run from the highest value down and the first match wins: a stream with both CABAC
    // and the 8x8 transform gets 2, not 1.
    int profile;
    if( p_param->rc.i_rc_method == QENC_RC_CQP && p_param->rc.i_qp == 0 )
        profile = 5;
    else if( p_param->analyse.b_8x8dct || p_param->i_cqm )
        profile = 2;
    else if( p_param->b_cabac || p_param->i_bframes > 0 || p_param->b_interlaced || p_param->analyse.i_weightp > 0 )
        profile = 1;
    else
        profile = 0;

    // This loop has to finish before ts_setup_transport_stream, because program points at the
    // table it fills. Opened files stay in e->file, so close_file can still close them after an
    // error return.
    for( int k = 0; k < num_extras; k++ )
    {
        cli_ts_extra_t *e = &opt->ts_extra[k];
        ts_stream_params_t *s = &streams[k + 1];
        e->file = fopen( e->filename, "rb" );
        if( !e->file )
        {
            fprintf( stderr, "[ts] Cannot Open file %s\n", e->filename );
            free( program );
            return -1;
        }
        if( e->lang[0] )
        {
            s->b_write_lang_code = 1;
            memcpy( s->lang_code, e->lang, 4 );
        }
        s->i_pid = e->pid ? e->pid : next_auto_pid( &next_pid, taken, num_taken );
        int kind = extra_kind( e );
        switch( kind )
        {
            case EXTRA_AC3:
                s->i_stream_format = AC3_AUDIO;
                s->i_stream_id = 0xbd;
                // A frame of 1536 samples at 48 kHz lasts 32 ms: bitrate * 0.032 / 8 bytes and
                // 0.032 * 90000 = 2880 ticks. At 192000 bits per second that is 768 bytes.
                e->frame_size = (int)( e->bitrate * 0.004 );
                e->frame_duration = 2880;
                break;
            case EXTRA_MP2:
                s->i_stream_format = MPEG2_AUDIO;
                s->i_stream_id = 0xc0;
                // Here 1152 samples at 48 kHz last 24 ms, which gives the factor 0.003 and 2160
                // ticks. At 192000 bits per second a frame has 576 bytes.
                e->frame_size = (int)( e->bitrate * 0.003 );
                e->frame_duration = 2160;
                break;
            case EXTRA_AAC:
            case EXTRA_LATM:
                // These bytes are consumed from the file and kept, since they also begin the first
                // frame; read_extra_frame takes them from e->header instead of seeking back.
                if( fread( e->header, 1, 7, e->file ) != 7 )
                {
                    fprintf( stderr, "[ts] Cannot read the header of %s\n", e->filename );
                    free( program );
                    return -1;
                }
                s->i_stream_format = kind == EXTRA_AAC ? AAC_ADTS_AUDIO : AAC_LATM_AUDIO;
                s->i_stream_id = 0xc0;
                read_audio_header( kind, e->header, &e->sample_rate, &e->channels, NULL );
                if( !e->sample_rate )
                {
                    fprintf( stderr, "[ts] Unknown sample rate in %s\n", e->filename );
                    free( program );
                    return -1;
                }
                // The constant is 1024 samples times 90000 ticks per second, so 48000 Hz gives
                // 1920 ticks per frame.
                e->frame_duration = 92160000 / e->sample_rate;
                break;
            default:
                free( program );
                return -1;
        }
        s->i_audio_frame_duration = e->frame_duration;
    }

    ts_main_params_t params;
    memset( &params, 0, sizeof(params) );
    params.i_num_programs = 1;
    params.programs = program;
    params.i_ts_id = 1;
    params.i_muxrate = opt->ts_muxrate;
    params.b_cbr = opt->ts_cbr;
    params.i_ts_type = opt->ts_type;
    if( ts_setup_transport_stream( p_ts->w, &params ) < 0 )
    {
        free( program );
        return -1;
    }
    // Only the program description ends here. The stream table it pointed to is still needed for
    // the PIDs used below and in write_frame.
    free( program );

    /* The smallest steps of the HRD's bit_rate_value and cpb_size_value. */
    int64_t rate = (int64_t)1000 * p_param->rc.i_vbv_maxrate;
    // Both products are formed in 64 bits, so they cannot overflow before the INT_MAX test.
    // Rounding goes down: 1001 becomes 1001000, then 1000960 as a rate and 1000992 as a size.
    int64_t size = (int64_t)1000 * p_param->rc.i_vbv_bufsize;
    rate -= rate % 64;
    size -= size % 16;
    if( rate > INT_MAX || size > INT_MAX )
    {
        fprintf( stderr, "[ts] VBV rate or buffer size too large\n" );
        return -1;
    }
    if( ts_setup_mpegvideo_stream( p_ts->w, streams[0].i_pid, p_param->i_level, profile, (int)rate, (int)size ) < 0 )
        return -1;

    for( int k = 0; k < num_extras; k++ )
    {
        cli_ts_extra_t *e = &opt->ts_extra[k];
        int kind = extra_kind( e );
        if( kind != EXTRA_AAC && kind != EXTRA_LATM )
            continue;
        // Channel values above 5 are lowered by one before use, so 6 is passed on as 5. Stereo at
        // 48000 Hz gives 0x50 + 1 = 0x51, and 6 channels at that rate give 0x53.
        int channels = e->channels;
        if( channels > 5 )
            channels--;
        int profile_and_level = ( channels <= 2 ? 0x50 : 0x52 ) + ( e->sample_rate != 24000 );
        if( ts_setup_mpeg4_aac_stream( p_ts->w, streams[k + 1].i_pid, profile_and_level, channels ) < 0 )
            return -1;
    }
    return 0;
}

/* Reads the next frame of an extra stream into a new buffer; 0 and no
 * buffer at the end of its file. */
int read_extra_frame( cli_ts_extra_t *e, int kind, uint8_t **p_data )
{
    *p_data = NULL;
    // Results are a positive length with a buffer the caller must free, 0 when the stream is over,
    // or -1 when memory runs out. *p_data is set only on success.
    uint8_t *buf = NULL;
    int len = 0;
    if( kind == EXTRA_AAC || kind == EXTRA_LATM )
    {
        uint8_t h[7];
        // The first frame starts with the header set_param already read; later ones read theirs
        // from the file.
        if( !e->header_used )
        {
            memcpy( h, e->header, 7 );
            e->header_used = 1;
        }
        else if( fread( h, 1, 7, e->file ) != 7 )
            return 0;
        read_audio_header( kind, h, NULL, NULL, &len );
        // A length below the header size would make len - 7 negative and, as a size, enormous.
        // Such a header ends the stream.
        if( len < 7 )
            return 0;
        if( !( buf = (uint8_t *)malloc( len ) ) )
            return -1;
        memcpy( buf, h, 7 );
        // A frame cut off by the end of the file is dropped, not sent short.
        if( fread( buf + 7, 1, len - 7, e->file ) != (size_t)( len - 7 ) )
        {
            free( buf );
            return 0;
        }
    }
    else if( kind == EXTRA_AC3 )
    {
        len = e->frame_size;
        if( len < 2 )
            return 0;
        if( !( buf = (uint8_t *)malloc( len ) ) )
            return -1;
        // The order of the tests drives the reading. If the frame does not open with 0x0b 0x77, 14
        // more bytes are skipped and the frame is taken from 16 bytes further on; fseek returns 0
        // on success.
        if( fread( buf, 1, 2, e->file ) != 2 ||
            ( ( buf[0] != 0x0b || buf[1] != 0x77 ) &&
              ( fseek( e->file, 14, SEEK_CUR ) || fread( buf, 1, 2, e->file ) != 2 ) ) ||
            fread( buf + 2, 1, len - 2, e->file ) != (size_t)( len - 2 ) )
        {
            free( buf );
            return 0;
        }
    }
    else
    {
        // No header is parsed here: the file is cut into pieces of the size computed by set_param.
        len = e->frame_size;
        if( len < 1 )
            return 0;
        if( !( buf = (uint8_t *)malloc( len ) ) )
            return -1;
        if( fread( buf, 1, len, e->file ) != (size_t)len )
        {
            free( buf );
            return 0;
        }
    }
    *p_data = buf;
    return len;
}

int write_frame( hnd_t handle, uint8_t *p_nalu, int i_size, qenc_picture_t *p_picture, int i_ref_idc )
{
    ts_hnd_t *p_ts = (ts_hnd_t *)handle;
    cli_output_opt_t *opt = &p_ts->opt;
    int num_extras = opt->num_ts_extras;

    // Seconds become 90 kHz ticks, rounded to the nearest: 0.04 s gives 3600.
    int64_t pts = (int64_t)( p_picture->hrd_timing.dpb_output_time * 90000 + 0.5 );
    int64_t dts = (int64_t)( p_picture->hrd_timing.cpb_removal_time * 90000 + 0.5 );

    /* Audio frames due before this picture.  A stream whose file has ended
     * has closed it and is due nothing more. */
    int total_due = 0;
    // Counting comes before reading so that the frame array can be allocated once at its largest
    // size.
    for( int k = 0; k < num_extras; k++ )
    {
        cli_ts_extra_t *e = &opt->ts_extra[k];
        e->due = 0;
        if( !e->file )
            continue;
        if( !p_ts->b_started )
        {
            // The first picture brings one frame from each stream and sets the audio clock to its
            // own time. Later, with next_pts at 3840, a duration of 1920 and a picture at 7200,
            // two frames are due (3840 and 5760).
            e->due = 1;
            e->next_pts = pts;
        }
        else
            while( e->next_pts + (int64_t)e->due * e->frame_duration < pts )
                e->due++;
        total_due += e->due;
    }
    // Set only after the loop, so that every extra stream sees the first picture as the first.
    p_ts->b_started = 1;

    // Slot 0 is kept for the video and the audio follows from slot 1. Fields not set below stay
    // zero.
    ts_frame_t *frames = (ts_frame_t *)calloc( 1 + total_due, sizeof(ts_frame_t) );
    if( !frames )
    {
        fprintf( stderr, "Malloc Failed\n" );
        return -1;
    }

    // n counts the slots really filled and can stay below 1 + total_due when a file ends. ret
    // carries the picture size, the result on success, until an error makes it negative.
    int n = 1, ret = i_size;
    for( int k = 0; k < num_extras && ret >= 0; k++ )
    {
        cli_ts_extra_t *e = &opt->ts_extra[k];
        int kind = extra_kind( e );
        for( int i = 0; i < e->due; i++ )
        {
            uint8_t *data;
            int len = read_extra_frame( e, kind, &data );
            if( len < 0 )
            {
                fprintf( stderr, "Malloc Failed\n" );
                ret = -1;
                break;
            }
            if( !len )
            {
                // Clearing the pointer makes the counting loop pass over this stream from now on
                // and keeps close_file from closing the file again.
                fclose( e->file );
                e->file = NULL;
                break;
            }
            // The frame entry now owns the buffer, which is freed at the end of this call.
            frames[n].data = data;
            frames[n].i_size = len;
            frames[n].i_pid = p_ts->streams[k + 1].i_pid;
            frames[n].i_dts = frames[n].i_pts = e->next_pts;
            e->next_pts += e->frame_duration;
            n++;
        }
    }

    if( ret >= 0 )
    {
        ts_frame_t *v = &frames[0];
        v->data = p_nalu;
        v->i_size = i_size;
        v->i_pid = p_ts->streams[0].i_pid;
        v->i_dts = dts;
        v->i_pts = pts;
        v->b_random_access = p_picture->b_keyframe;
        v->b_priority = p_picture->i_type == QENC_TYPE_IDR || p_picture->i_type == QENC_TYPE_I;
        if( p_ts->streams[0].b_dvb_au )
        {
            v->i_ref_pic_idc = i_ref_idc;
            switch( p_picture->i_type )
            {
                case QENC_TYPE_IDR:      v->frame_type = 8; break;
                case QENC_TYPE_I:        v->frame_type = 4; break;
                case QENC_TYPE_KEYFRAME: v->frame_type = p_ts->b_open_gop ? 4 : 8; break;
                case QENC_TYPE_P:        v->frame_type = 2; break;
                default:                 v->frame_type = 1; break;
            }
            v->b_write_pulldown_info = p_ts->b_pic_struct;
            // The picture structure is sent one lower than the encoder's value, so 1 goes out as
            // 0.
            if( p_ts->b_pic_struct )
                v->i_pic_struct = p_picture->i_pic_struct - 1;
        }

        uint8_t *out = NULL;
        int len = 0;
        int64_t *pcr = NULL;
        // A call may succeed with no bytes ready; len is then 0 and nothing is written.
        if( ts_write_frames( p_ts->w, frames, n, &out, &len, &pcr ) < 0 )
            ret = -1;
        else if( len > 0 && fwrite( out, 1, len, p_ts->fp ) != (size_t)len )
            ret = -1;
    }

    // Starts at 1 because the data of slot 0 is p_nalu, which belongs to the caller. The loop also
    // runs after an error, so audio already read is released.
    for( int i = 1; i < n; i++ )
        free( frames[i].data );
    free( frames );
    return ret;
}

int close_file( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts )
{
    (void)largest_pts;
    (void)second_largest_pts;
    ts_hnd_t *p_ts = (ts_hnd_t *)handle;
    if( !p_ts )
        return 0;
    int ret = 0;
    // A call without frames collects what the muxer still holds. It must come before the writer is
    // closed.
    if( p_ts->b_started )
    {
        uint8_t *out = NULL;
        int len = 0;
        int64_t *pcr = NULL;
        if( ts_write_frames( p_ts->w, NULL, 0, &out, &len, &pcr ) < 0 )
            ret = -1;
        else if( len > 0 && fwrite( out, 1, len, p_ts->fp ) != (size_t)len )
            ret = -1;
    }
    /* The files are closed even when the library fails. */
    if( ts_close_writer( p_ts->w ) < 0 )
        ret = -1;
    // The error flag is read while the stream is still open. An earlier failure does not skip the
    // later steps; it only leaves ret at -1.
    if( ferror( p_ts->fp ) )
        ret = -1;
    if( p_ts->fp == stdout ? fflush( stdout ) : fclose( p_ts->fp ) )
        ret = -1;
    // All slots are visited, whatever the number in use: open_file cleared them, so only files
    // that were opened and have not ended are closed.
    for( int i = 0; i < CLI_TS_EXTRA_MAX; i++ )
        if( p_ts->opt.ts_extra[i].file )
            fclose( p_ts->opt.ts_extra[i].file );
    free( p_ts->streams );
    free( p_ts );
    return ret;
}

} // namespace

// The header entry is NULL, unlike in raw_output, so a caller has to test it before use.
const cli_output_t ts_output = { open_file, set_param, NULL, write_frame, close_file };
