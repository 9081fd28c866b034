/* Writer creation, stream set-up and release. */
#include "libzonte/zonte_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds the writer record and fills in what the multiplexer needs to know of each stream: stream
// type, send lead, and transport buffer rate and size. ts_setup_transport_stream builds the
// program and its stream table first, because the later set-up calls find their stream by PID in
// that table and fail with -1 if it is absent. Those calls check their arguments, then store codec
// details and buffer figures in the stream record. Caller arrays are copied, so the writer owns
// what it points to, and ts_close_writer releases the whole tree.
const int ts_avc_profile_idc[10] = { 66, 77, 100, 110, 122, 244, 110, 122, 244, 44 };

namespace {

// Searched from the top with the first match winning, so the general row of a format must stay
// before its DVB row. The row with format 0 ends the search.
struct stream_type_row
{
    int i_format;
    int i_stream_type;
};

/* AC-3 and E-AC-3 have a second row, right after the general one, for DVB. */
const stream_type_row stream_types[] =
{
    { MPEG2_VIDEO, 0x02 },
    { AVC_VIDEO, 0x1B },
    { MPEG1_AUDIO, 0x03 },
    { MPEG2_AUDIO, 0x04 },
    { AAC_ADTS_AUDIO, 0x0F },
    { AAC_LATM_AUDIO, 0x11 },
    { AC3_AUDIO, 0x81 },
    { AC3_AUDIO, 0x06 },
    { EAC3_AUDIO, 0x84 },
    { EAC3_AUDIO, 0x06 },
    { LPCM_AUDIO, 0x80 },
    { DTS_AUDIO, 0x82 },
    { DOLBY_LOSSLESS_AUDIO, 0x83 },
    { DTS_HD_AUDIO, 0x85 },
    { DTS_HD_MA_AUDIO, 0x86 },
    { EAC3_SECONDARY_AUDIO, 0xA1 },
    { DTS_HD_SECONDARY_AUDIO, 0xA2 },
    { PRESENTATION_GRAPHICS, 0x90 },
    { INTERACTIVE_GRAPHICS, 0x91 },
    { TEXT_SUBTITLES, 0x92 },
    { SMPTE_302M_AUDIO, 0x06 },
    { LU_A_DATA, 0x06 },
    { VANC_DATA, 0x06 },
    { DVB_SUBTITLE, 0x06 },
    { DVB_TELETEXT, 0x06 },
    { DVB_VBI, 0x06 },
    { 0, 0 },
};

/* H.264 Table A-1: level_idc, MaxBR and MaxCPB (units of 1000). */
struct avc_level_row
{
    // Holds 9 for level 1b, which has no two-digit number of its own here; 0 marks the end row.
    int i_level_idc;
    int i_max_br;
    int i_max_cpb;
};

// Level 10 must stay in row 0, because the video set-up picks that row directly and scans only
// from row 1.
const avc_level_row avc_levels[] =
{
    { 10, 64, 175 },
    { 9, 128, 350 },
    { 11, 192, 500 },
    { 12, 384, 1000 },
    { 13, 768, 2000 },
    { 20, 2000, 2000 },
    { 21, 4000, 4000 },
    { 22, 4000, 4000 },
    { 30, 10000, 10000 },
    { 31, 14000, 14000 },
    { 32, 20000, 20000 },
    { 40, 20000, 25000 },
    { 41, 50000, 62500 },
    { 42, 50000, 62500 },
    { 50, 135000, 135000 },
    { 51, 240000, 240000 },
    { 0, 0, 0 },
};

/* ISO/IEC 13818-1 T-STD values for AAC: channels, Rx, BSn. */
struct aac_buffer_row
{
    // Largest channel count the row covers, not an exact match; 0 marks the end row.
    int i_channels;
    // In bit/s; it becomes the drain rate of the transport buffer.
    int i_rx;
    // In bits: 28672 is 3584 bytes.
    int i_bsn;
};

// Rows must stay in ascending channel order, since the first row large enough is taken.
const aac_buffer_row aac_buffers[] =
{
    { 2, 2000000, 28672 },
    { 8, 5529600, 71808 },
    { 12, 8294400, 102432 },
    { 48, 33177600, 409728 },
    { 0, 0, 0 },
};

/* Descriptor length bytes limit the entries one descriptor can carry. */
const int max_subtitles = 255 / 8;
// A teletext entry takes 5 bytes, so 51 entries fill exactly 255; a subtitle entry takes 8, so 31
// entries use 248 and a 32nd would not fit.
const int max_teletexts = 255 / 5;

// The zero fill matters: the release routines rely on unset pointers being null and unset counts
// being 0, so a half-built record can be freed at any stage.
void *zonte_calloc( size_t size )
{
    return calloc( 1, size );
}

// Each service owns its own line array, so those go before the array that points to them. Pointer
// and count are reset afterwards because the stream lives on when its VBI set-up is repeated, and
// a stale pointer would be freed a second time.
void release_vbis( ts_stream_t *s )
{
    if( s->vbis )
    {
        for( int i = 0; i < s->i_num_vbis; i++ )
            free( s->vbis[i].lines );
        free( s->vbis );
    }
    s->vbis = NULL;
    s->i_num_vbis = 0;
}

// Accepts null, and also a record whose optional parts were never set up, since free ignores null
// pointers.
void free_stream( ts_stream_t *s )
{
    if( !s )
        return;
    free( s->video );
    free( s->audio );
    free( s->ac3 );
    free( s->subtitles );
    free( s->teletexts );
    release_vbis( s );
    free( s );
}

// Copes with a partly built program: i_num_streams counts only the streams already stored in the
// table, so unused slots are not touched.
void free_program( ts_program_t *p )
{
    if( !p )
        return;
    for( int i = 0; i < p->i_num_streams; i++ )
        free_stream( p->streams[i] );
    free( p->streams );
    // Normally pcr_stream points at a stream in the table, which the loop above has already freed.
    // Only the bare record made for a PCR PID without a stream needs its own release; without the
    // flag the shared one would be freed twice.
    if( p->b_own_pcr_stream )
        free_stream( p->pcr_stream );
    for( int i = 0; i < p->i_num_queued; i++ )
        free( p->queued[i] );
    free( p->queued );
    free( p );
}

// Takes the first row that covers the channel count: 2 channels use the first row, 3 to 8 the
// second, so 6 channels give 5529600 bit/s and 71808 bits. Above 48 no row fits and the stream
// keeps its old values, which is why the callers limit the count.
void set_aac_buffer( ts_stream_t *s, int channels )
{
    for( int i = 0; aac_buffers[i].i_channels; i++ )
        if( aac_buffers[i].i_channels >= channels )
        {
            s->tb.i_rate = aac_buffers[i].i_rx;
            s->i_bsn = aac_buffers[i].i_bsn;
            return;
        }
}

} // namespace

int ts_is_video_format( int format )
{
    return format == MPEG2_VIDEO || format == AVC_VIDEO;
}

// Returns the first stream in table order when two share a PID, and null before the transport
// stream is set up. A bare PCR record is not in the table, so its PID is not found here.
ts_stream_t *ts_find_stream( ts_writer_t *w, int pid )
{
    ts_program_t *p = w->program;
    if( !p )
        return NULL;
    for( int i = 0; i < p->i_num_streams; i++ )
        if( p->streams[i]->i_pid == pid )
            return p->streams[i];
    return NULL;
}

// The new writer is all zeros; a null output pointer is what marks it as not yet set up. Returns
// null when memory runs out.
ts_writer_t *ts_create_writer( void )
{
    ts_writer_t *w = (ts_writer_t *)zonte_calloc( sizeof(ts_writer_t) );
    if( !w )
        fprintf( stderr, "Malloc failed\n" );
    return w;
}

// Returns 0 on success and -1 on refusal. Argument checks come before the old program is dropped,
// apart from the stream list check, which follows it.
int ts_setup_transport_stream( ts_writer_t *w, ts_main_params_t *params )
{
    // The unsigned cast turns a negative type into a huge number, so one comparison rejects both
    // ends of the range.
    if( (unsigned)params->i_ts_type > TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "Invalid Transport Stream type.\n" );
        return -1;
    }
    if( params->i_num_programs > 1 )
    {
        fprintf( stderr, "Multiple program transport streams are not yet supported.\n" );
        return -1;
    }
    // 0 means no network PID was given and passes. Otherwise 1 to 15, which MPEG-2 systems
    // reserves, and 8191, the null packet PID, are refused.
    if( params->i_network_pid && ( params->i_network_pid == 8191 || params->i_network_pid <= 15 ) )
    {
        fprintf( stderr, "Invalid network_PID.\n" );
        return -1;
    }
    /* A negative rate would run the clock backwards. */
    if( params->i_muxrate <= 0 )
    {
        fprintf( stderr, "Muxrate must be nonzero\n" );
        return -1;
    }
    if( !params->programs )
    {
        fprintf( stderr, "Invalid number of programs\n" );
        return -1;
    }
    // The output buffer is allocated near the end, so a refusal before that point leaves it null
    // and the call can be made again with corrected parameters.
    if( w->out )
    {
        fprintf( stderr, "Transport stream already set up\n" );
        return -1;
    }
    /* What a refused set-up left behind is replaced. */
    free_program( w->program );
    // Cleared at once, because a refusal further down would otherwise leave pointers to freed
    // blocks for ts_close_writer to free again.
    w->program = NULL;
    free( w->clocks );
    w->clocks = NULL;
    w->i_clocks_cap = 0;

    // This writes to the caller's own record: flags with other nonzero values come back as 1.
    params->b_cbr = !!params->b_cbr;
    params->b_legacy_flag = !!params->b_legacy_flag;

    const ts_program_params_t *pp = &params->programs[0];
    if( pp->i_num_streams < 0 || ( pp->i_num_streams > 0 && !pp->streams ) )
    {
        fprintf( stderr, "Invalid number of streams\n" );
        return -1;
    }
    ts_program_t *prog = (ts_program_t *)zonte_calloc( sizeof(ts_program_t) );
    if( !prog )
    {
        fprintf( stderr, "Malloc failed\n" );
        return -1;
    }
    // With no streams the table stays null; the program then carries only the bare PCR record made
    // below.
    if( pp->i_num_streams > 0 )
    {
        prog->streams = (ts_stream_t **)zonte_calloc( sizeof(ts_stream_t *) * pp->i_num_streams );
        if( !prog->streams )
        {
            free( prog );
            fprintf( stderr, "Malloc failed\n" );
            return -1;
        }
    }
    // The program is attached before its streams are built, so the early returns below need not
    // release it: the writer owns it, and the next set-up or the close frees it.
    w->program = prog;
    w->i_num_programs = 1;
    w->i_ts_type = params->i_ts_type;
    prog->i_pmt_pid = pp->i_pmt_pid;
    prog->i_program_num = pp->i_program_num;
    prog->b_3dtv = !!pp->b_is_3dtv;
    prog->i_sb_leak_rate = pp->i_sb_leak_rate;
    prog->i_sb_size = pp->i_sb_size;

    int b_video = 0;
    for( int i = 0; i < pp->i_num_streams; i++ )
    {
        const ts_stream_params_t *sp = &pp->streams[i];
        if( ts_is_video_format( sp->i_stream_format ) )
        {
            if( b_video )
            {
                fprintf( stderr, "Multiple video streams not allowed\n" );
                return -1;
            }
            b_video = 1;
        }
        ts_stream_t *s = (ts_stream_t *)zonte_calloc( sizeof(ts_stream_t) );
        if( !s )
        {
            fprintf( stderr, "Malloc failed\n" );
            return -1;
        }
        // Row 0 is handled by the first branch, so the scan can start at 1.
        int row = -1;
        if( sp->i_stream_format == MPEG2_VIDEO )
            row = 0;
        else
            for( int j = 1; stream_types[j].i_format; j++ )
                if( stream_types[j].i_format == sp->i_stream_format )
                {
                    row = j;
                    break;
                }
        if( row < 0 )
        {
            // The record is not in the table yet, so nothing else would release it.
            free( s );
            fprintf( stderr, "Unsupported Stream Format\n" );
            return -1;
        }
        // Steps from the general row to the DVB row right after it: AC-3 goes from 0x81 and E-AC-3
        // from 0x84 to 0x06.
        if( params->i_ts_type == TS_TYPE_DVB &&
            ( sp->i_stream_format == AC3_AUDIO || sp->i_stream_format == EAC3_AUDIO ) )
            row++;
        s->i_stream_type = stream_types[row].i_stream_type;
        s->i_pid = sp->i_pid;
        s->i_stream_format = sp->i_stream_format;
        s->i_stream_id = sp->i_stream_id;
        // For an AVC stream ts_setup_mpegvideo_stream later replaces this with a lead worked out
        // from the VBV.
        s->i_lead = sp->i_audio_frame_duration;
        if( sp->b_write_lang_code )
        {
            s->b_lang = 1;
            // Exactly three characters are copied and the source needs no terminator; the fourth
            // byte is set here.
            memcpy( s->lang_code, sp->lang_code, 3 );
            s->lang_code[3] = 0;
        }
        s->i_audio_type = sp->i_audio_type;
        if( sp->b_has_stream_identifier )
        {
            s->b_has_stream_identifier = 1;
            s->i_stream_identifier = sp->i_stream_identifier & 0xFF;
        }
        s->b_dvb_au = !!sp->b_dvb_au;
        s->i_dvb_au_frame_rate = sp->i_dvb_au_frame_rate;
        s->i_hdmv_frame_rate = sp->i_hdmv_frame_rate;
        s->i_hdmv_aspect_ratio = sp->i_hdmv_aspect_ratio;
        s->i_hdmv_video_format = sp->i_hdmv_video_format;
        // Only these audio formats get buffer figures now. The others keep a rate of 0, a buffer
        // that never drains, until their own set-up call supplies one.
        if( s->i_stream_format == MPEG1_AUDIO || s->i_stream_format == MPEG2_AUDIO )
        {
            s->tb.i_rate = 2000000;
            s->i_bsn = 0x7000;
        }
        else if( s->i_stream_format == AC3_AUDIO || s->i_stream_format == EAC3_AUDIO )
        {
            s->tb.i_rate = 2000000;
            // In bits: 0x5100 is 2592 bytes for CableLabs and ATSC, 0xB200 is 5696 bytes for the
            // other types.
            s->i_bsn = ( params->i_ts_type == TS_TYPE_CABLELABS || params->i_ts_type == TS_TYPE_ATSC ) ? 0x5100 : 0xB200;
        }
        // The count grows only once the record is complete, which keeps the table valid for
        // free_program if a later stream is refused.
        prog->streams[prog->i_num_streams++] = s;
        if( s->i_pid == pp->i_pcr_pid && !prog->pcr_stream )
            prog->pcr_stream = s;
    }
    // No stream carries the PCR PID, so a bare record stands in for it. It stays outside the
    // table, and the flag tells free_program to release it separately.
    if( !prog->pcr_stream )
    {
        ts_stream_t *s = (ts_stream_t *)zonte_calloc( sizeof(ts_stream_t) );
        if( !s )
            return -1;
        s->i_pid = pp->i_pcr_pid;
        prog->pcr_stream = s;
        prog->b_own_pcr_stream = 1;
    }

    w->i_ts_id = params->i_ts_id;
    w->i_muxrate = params->i_muxrate;
    w->b_cbr = params->b_cbr;
    w->i_network_pid = params->i_network_pid;
    // A period of 0 selects the default, here 40 ms for the PCR and 100 ms for the PAT.
    w->i_pcr_period = params->i_pcr_period ? params->i_pcr_period : 40;
    w->i_pat_period = params->i_pat_period ? params->i_pat_period : 100;
    w->i_network_id = params->i_network_id ? params->i_network_id : 0xFF01;
    w->sysbuf.i_rate = TS_SYSTEM_LEAK_RATE;
    // One second of output in bytes: a muxrate of 8000000 bit/s gives 1000000.
    w->i_out_size = params->i_muxrate >> 3;
    w->out = (uint8_t *)malloc( w->i_out_size );
    if( !w->out )
        return -1;
    w->clocks = (int64_t *)malloc( sizeof(int64_t) * TS_CLOCK_LIST_START );
    if( !w->clocks )
        return -1;
    w->i_clocks_cap = TS_CLOCK_LIST_START;
    return 0;
}

int ts_setup_mpegvideo_stream( ts_writer_t *w, int pid, int level, int profile, int vbv_maxrate, int vbv_bufsize )
{
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    if( !ts_is_video_format( s->i_stream_format ) )
    {
        fprintf( stderr, "PID is not an MPEG video stream\n" );
        return -1;
    }
    if( s->i_stream_format == MPEG2_VIDEO )
    {
        if( (unsigned)level > 4 )
            fprintf( stderr, "Invalid MPEG-2 Level\n" );
        else if( (unsigned)profile > 2 )
            fprintf( stderr, "Invalid MPEG-2 Profile\n" );
        else
            fprintf( stderr, "Invalid MPEG-2 Level/Profile combination.\n" );
        return -1;
    }

    // The level is given as level_idc, so 4.0 is 40 and 1b is 9; a value without a row is refused.
    int row = -1;
    if( level == 10 )
        row = 0;
    else
        for( int i = 1; avc_levels[i].i_level_idc; i++ )
            if( avc_levels[i].i_level_idc == level )
            {
                row = i;
                break;
            }
    if( row < 0 )
    {
        fprintf( stderr, "Invalid AVC Level\n" );
        return -1;
    }
    // The profile is an index into ts_avc_profile_idc, not a profile_idc: High is 3, while 100 is
    // refused.
    if( (unsigned)profile > 9 )
    {
        fprintf( stderr, "Invalid AVC Profile\n" );
        return -1;
    }
    /* The send lead is the buffer's fill time at the VBV rate. */
    if( vbv_maxrate <= 0 )
    {
        fprintf( stderr, "VBV maxrate must be nonzero\n" );
        return -1;
    }
    // A repeated set-up reuses the record. All arguments have been checked by now, so a refused
    // call leaves earlier settings as they were.
    if( !s->video )
    {
        s->video = (ts_video_info_t *)zonte_calloc( sizeof(ts_video_info_t) );
        if( !s->video )
        {
            fprintf( stderr, "Malloc failed\n" );
            return -1;
        }
    }
    s->video->i_level = level;
    s->video->i_profile = profile;
    // In 90 kHz ticks, rounded to nearest: a buffer of 1000 at a maxrate of 2000 fills in half a
    // second, giving 45000. Both values must use the same unit; the division is done in double so
    // the product cannot overflow an int.
    s->i_lead = (int64_t)( (double)vbv_bufsize * 90000.0 / (double)vbv_maxrate + 0.5 );
    // Widened before multiplying, since the same product for larger table values can pass the int
    // range. Level 40 gives 20000 * 1200 = 24000000 bit/s.
    int64_t rx = (int64_t)avc_levels[row].i_max_br * 1200;
    s->tb.i_rate = rx;
    // The sum of 1/750 and 1/250 of a second at Rx, but never below its value at 2000000 bit/s,
    // 2666 + 8000 = 10666. Level 40 gives 32000 + 96000 = 128000 bits.
    s->i_bsn = rx <= 2000000 ? 10666 : rx / 750 + rx / 250;
    s->i_cpb_size = (int64_t)avc_levels[row].i_max_cpb * 1200;
    return 0;
}

int ts_setup_mpeg2_aac_stream( ts_writer_t *w, int pid, int profile, int channel_map )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "AAC not allowed in Blu-Ray\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    if( (unsigned)profile > 1 )
    {
        fprintf( stderr, "Invalid AAC profile\n" );
        return -1;
    }
    if( (unsigned)channel_map > 7 )
    {
        fprintf( stderr, "Invalid AAC channel map\n" );
        return -1;
    }
    s->b_aac_set = 1;
    s->b_mpeg4_aac = 0;
    s->i_aac_profile = profile;
    s->i_aac_channel_map = channel_map;
    // Channel map 6 counts as 5 channels. Both 5 and 6 fall in the 8-channel row, and map 0 falls
    // in the 2-channel row.
    set_aac_buffer( s, channel_map == 6 ? 5 : channel_map );
    return 0;
}

int ts_setup_mpeg4_aac_stream( ts_writer_t *w, int pid, int profile_and_level, int channels )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "AAC not allowed in Blu-Ray\n" );
        return -1;
    }
    if( profile_and_level <= 0 )
    {
        fprintf( stderr, "Invalid Profile and Level value\n" );
        return -1;
    }
    // The upper limit equals the last row of the AAC buffer table, so set_aac_buffer finds a row
    // for each count let through.
    if( channels <= 0 || channels > 48 )
    {
        fprintf( stderr, "Invalid number of channels\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    s->b_aac_set = 1;
    s->b_mpeg4_aac = 1;
    s->i_aac_profile = profile_and_level;
    set_aac_buffer( s, channels );
    return 0;
}

int ts_setup_302m_stream( ts_writer_t *w, int pid, int bit_depth, int channels )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "SMPTE 302M not allowed in Blu-Ray\n" );
        return -1;
    }
    if( bit_depth != 16 && bit_depth != 20 && bit_depth != 24 )
    {
        fprintf( stderr, "Invalid Bit Depth for SMPTE 302M\n" );
        return -1;
    }
    // Channels come in pairs, leaving 2, 4, 6 or 8.
    if( ( channels & 1 ) || channels <= 0 || channels > 8 )
    {
        fprintf( stderr, "Invalid number of channels for SMPTE 302M\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    ts_audio_info_t *a = (ts_audio_info_t *)zonte_calloc( sizeof(ts_audio_info_t) );
    if( !a )
        return -1;
    // The old record is dropped only after the new one exists, so running out of memory keeps the
    // earlier set-up.
    free( s->audio );
    s->audio = a;
    a->i_channels = channels;
    a->i_sample_rate = 0;
    a->i_bit_depth = bit_depth;
    s->i_bsn = 0x7F000;
    // Depends on bit depth alone: 16 bits give 5 * 460800 = 2304000 bit/s, 20 bits 2764800 and 24
    // bits 3225600.
    s->tb.i_rate = (int64_t)( ( bit_depth >> 2 ) + 1 ) * 460800;
    return 0;
}

int ts_setup_dvb_subtitles( ts_writer_t *w, int pid, int has_dds, int num_subtitles, ts_dvb_subtitle_t *subtitles )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "DVB Subtitles not allowed in Blu-Ray\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    if( !subtitles || num_subtitles <= 0 || num_subtitles > max_subtitles )
    {
        fprintf( stderr, "Invalid Number of subtitles\n" );
        return -1;
    }
    free( s->subtitles );
    // Pointer and count are cleared before the allocation, so if it fails the stream has no
    // subtitles instead of a freed array.
    s->subtitles = NULL;
    s->i_num_subtitles = 0;
    s->subtitles = (ts_dvb_subtitle_t *)malloc( sizeof(ts_dvb_subtitle_t) * num_subtitles );
    if( !s->subtitles )
        return -1;
    memcpy( s->subtitles, subtitles, sizeof(ts_dvb_subtitle_t) * num_subtitles );
    s->i_num_subtitles = num_subtitles;
    if( has_dds )
    {
        s->tb.i_rate = 400000;
        s->i_bsn = 100000;
    }
    else
    {
        s->tb.i_rate = 192000;
        s->i_bsn = 24000;
    }
    return 0;
}

int ts_setup_dvb_teletext( ts_writer_t *w, int pid, int num_teletexts, ts_dvb_teletext_t *teletexts )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "Teletext not allowed in Blu-Ray\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    if( !teletexts || num_teletexts <= 0 || num_teletexts > max_teletexts )
    {
        fprintf( stderr, "Invalid Number of teletexts\n" );
        return -1;
    }
    // As with subtitles, the old list is gone even if the new allocation fails; the caller keeps
    // ownership of the array passed in.
    free( s->teletexts );
    s->teletexts = NULL;
    s->i_num_teletexts = 0;
    s->teletexts = (ts_dvb_teletext_t *)malloc( sizeof(ts_dvb_teletext_t) * num_teletexts );
    if( !s->teletexts )
        return -1;
    memcpy( s->teletexts, teletexts, sizeof(ts_dvb_teletext_t) * num_teletexts );
    s->i_num_teletexts = num_teletexts;
    s->tb.i_rate = 6750000;
    s->i_bsn = 0x2F00;
    return 0;
}

int ts_setup_dvb_vbi( ts_writer_t *w, int pid, int num_vbis, ts_dvb_vbi_service_t *vbi_services )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
    {
        fprintf( stderr, "VBI not allowed in Blu-Ray\n" );
        return -1;
    }
    ts_stream_t *s = ts_find_stream( w, pid );
    if( !s )
    {
        fprintf( stderr, "Invalid PID\n" );
        return -1;
    }
    /* The VBI_data_descriptor's 8-bit length covers 2 bytes per service plus one per line. */
    int64_t total = 0;
    // The loop stops at the first bad service. Two services with 10 lines each come to 2 * 2 + 20
    // = 24 bytes; a service with no lines still costs 2.
    int b_bad = !vbi_services || num_vbis <= 0;
    for( int i = 0; !b_bad && i < num_vbis; i++ )
    {
        if( vbi_services[i].i_num_lines < 0 || vbi_services[i].i_num_lines > 255 ||
            ( vbi_services[i].i_num_lines > 0 && !vbi_services[i].lines ) )
            b_bad = 1;
        else
            total += 2 + vbi_services[i].i_num_lines;
    }
    if( b_bad || total > 255 )
    {
        fprintf( stderr, "Invalid Number of VBI services\n" );
        return -1;
    }
    release_vbis( s );
    // Built apart from the stream and attached only when complete, so the stream never holds a
    // half-copied list.
    ts_dvb_vbi_service_t *copy = (ts_dvb_vbi_service_t *)zonte_calloc( sizeof(ts_dvb_vbi_service_t) * num_vbis );
    if( !copy )
    {
        fprintf( stderr, "Malloc failed\n" );
        return -1;
    }
    for( int i = 0; i < num_vbis; i++ )
    {
        copy[i] = vbi_services[i];
        // The structure copy brought the caller's line pointer along. It must go, or a service
        // with no lines would keep it and release_vbis would free the caller's memory.
        copy[i].lines = NULL;
        if( vbi_services[i].i_num_lines > 0 )
        {
            copy[i].lines = (ts_dvb_vbi_line_t *)malloc( sizeof(ts_dvb_vbi_line_t) * vbi_services[i].i_num_lines );
            if( !copy[i].lines )
            {
                fprintf( stderr, "Malloc failed\n" );
                // Only the earlier services own lines at this point; the failed one is null.
                for( int j = 0; j < i; j++ )
                    free( copy[j].lines );
                free( copy );
                return -1;
            }
            memcpy( copy[i].lines, vbi_services[i].lines, sizeof(ts_dvb_vbi_line_t) * vbi_services[i].i_num_lines );
        }
    }
    s->vbis = copy;
    s->i_num_vbis = num_vbis;
    if( w->i_ts_type == TS_TYPE_CABLELABS || w->i_ts_type == TS_TYPE_ATSC )
    {
        s->tb.i_rate = 324539;
        s->i_bsn = 18048;
    }
    else
    {
        s->tb.i_rate = 6750000;
        s->i_bsn = 0x2F00;
    }
    return 0;
}

// Leaves the stream alone, since a PES only refers to it and the program owns it. Null is
// accepted.
void ts_free_pes( ts_pes_t *pes )
{
    if( pes )
    {
        free( pes->data );
        free( pes );
    }
}

// Accepts null and a writer whose set-up was refused or never run.
int ts_close_writer( ts_writer_t *w )
{
    if( !w )
        return 0;
    // Must come first, as it reads the late-packet figures from the writer.
    ts_report_late_packets( w );
    // Streams may go before the pending PES packets that point to them, because ts_free_pes does
    // not follow that pointer.
    free_program( w->program );
    for( int i = 0; i < w->pending.i_count; i++ )
        ts_free_pes( w->pending.pes[i] );
    free( w->pending.pes );
    free( w->clocks );
    free( w->out );
    free( w );
    return 0;
}
