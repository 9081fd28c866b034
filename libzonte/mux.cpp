/* PES packetisation and the packet scheduler. */
#include "libzonte/zonte_internal.h"

#include <algorithm>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Bytes reserved beyond the frame for its PES header; the largest header written here takes 45.
const int pes_header_margin = 512;
// The 9 fixed header bytes plus 0x24 (36) bytes of header data.
const int teletext_header_size = 45;

// Takes ownership only on success. When growing fails, the old array stays valid and the caller
// still has to free the PES.
int list_push( ts_pes_list_t *l, ts_pes_t *pes )
{
    if( l->i_count >= l->i_cap )
    {
        int cap = l->i_cap ? l->i_cap * 2 : 16;
        ts_pes_t **p = (ts_pes_t **)realloc( l->pes, sizeof(ts_pes_t *) * cap );
        if( !p )
            return -1;
        l->pes = p;
        l->i_cap = cap;
    }
    l->pes[l->i_count++] = pes;
    return 0;
}

// Closes the gap and keeps the order, but does not free the PES, so the caller must hold its
// pointer or have passed it to another list.
void list_remove( ts_pes_list_t *l, int i )
{
    memmove( l->pes + i, l->pes + i + 1, sizeof(ts_pes_t *) * ( l->i_count - i - 1 ) );
    l->i_count--;
}

// Frees the PES as well as the array, unlike the bare free of send.pes in ts_write_frames, which
// is for lists already emptied.
void list_release( ts_pes_list_t *l )
{
    for( int i = 0; i < l->i_count; i++ )
        ts_free_pes( l->pes[i] );
    free( l->pes );
    l->pes = NULL;
    l->i_count = l->i_cap = 0;
}

// Spreads the 33-bit timestamp over 5 bytes as 3, 15 and 15 bits, each followed by a marker bit.
// 900000 gives 0, 27 and 15264. The mask makes larger values wrap at 2^33. The prefix is 2 for a
// lone PTS, 3 for a PTS with a DTS after it and 1 for that DTS.
void write_timestamp( ts_bitstream_t *bs, int prefix, int64_t ts )
{
    uint64_t v = (uint64_t)ts & ( ( (uint64_t)1 << 33 ) - 1 );
    ts_bs_write( bs, 4, prefix );
    ts_bs_write( bs, 3, v >> 30 );
    ts_bs_write( bs, 1, 1 );
    ts_bs_write( bs, 15, v >> 15 );
    ts_bs_write( bs, 1, 1 );
    ts_bs_write( bs, 15, v );
    ts_bs_write( bs, 1, 1 );
}

/* Writes the PES header into pes->data; returns its size. */
int write_pes_header( ts_pes_t *pes, int frame_size )
{
    ts_stream_t *s = pes->stream;
    int format = s->i_stream_format;
    int b_dts = pes->i_dts != pes->i_pts;
    // A DTS is written only when it differs from the PTS, giving a header of 9 + 5 = 14 or 9 + 10
    // = 19 bytes. Teletext and VBI have a fixed length that is filled up with stuffing.
    int data_length = format == DVB_TELETEXT || format == DVB_VBI ? 0x24 : b_dts ? 10 : 5;
    ts_bitstream_t bs;
    ts_bs_init( &bs, pes->data, frame_size + pes_header_margin );
    ts_bs_write( &bs, 24, 1 );
    ts_bs_write( &bs, 8, s->i_stream_id );
    // The length counts what follows the field: a 384-byte audio frame with only a PTS gives 384 +
    // 3 + 5 = 392. Video uses 0, meaning unbounded, because its frames may exceed 16 bits.
    ts_bs_write( &bs, 16, ts_is_video_format( format ) ? 0 : frame_size + 3 + data_length );
    // The two values differ in the data alignment bit, which is left clear for LU_A_DATA.
    ts_bs_write( &bs, 8, format == LU_A_DATA ? 0x83 : 0x87 );
    ts_bs_write( &bs, 2, b_dts ? 3 : 2 );
    ts_bs_write( &bs, 6, 0 );
    ts_bs_write( &bs, 8, data_length );
    write_timestamp( &bs, b_dts ? 3 : 2, pes->i_pts );
    if( b_dts )
        write_timestamp( &bs, 1, pes->i_dts );
    if( format == DVB_TELETEXT || format == DVB_VBI )
        while( ts_bs_pos( &bs ) < teletext_header_size * 8 )
            ts_bs_write( &bs, 8, 0xFF );
    // The size is read from the byte pointer, so pending bits have to be written out first.
    ts_bs_flush( &bs );
    return (int)( bs.p - bs.start );
}

/* 27 MHz time from which a non-video PES may be sent. */
int64_t nonvideo_send_time( const ts_writer_t *w, const ts_pes_t *pes )
{
    switch( pes->stream->i_stream_format )
    {
    case DVB_SUBTITLE:
        return 0;
    // 1080000 ticks are 40 ms, and the 900900 used for VBI in CableLabs and ATSC streams are one
    // frame at 30000/1001 fps. The remaining formats use the stream's own lead, converted from 90
    // kHz by the factor 300.
    case DVB_TELETEXT:
        return pes->i_dts * 300 - 1080000;
    case DVB_VBI:
        if( w->i_ts_type == TS_TYPE_CABLELABS || w->i_ts_type == TS_TYPE_ATSC )
            return pes->i_dts * 300 - 900900;
        return pes->i_dts * 300 - 1080000;
    default:
        return ( pes->i_dts - pes->stream->i_lead ) * 300;
    }
}

// Called before each scheduling step so the packet writers need no bounds handling of their own;
// TS_OUTPUT_MARGIN has to cover whatever one step can write, including PCR and table packets.
int ensure_output_room( ts_writer_t *w )
{
    ts_bs_flush( &w->bs );
    int64_t used = w->bs.p - w->out;
    if( w->i_out_size - used >= TS_OUTPUT_MARGIN )
        return 0;
    /* Doubling keeps a long call from copying its output over and over. */
    int64_t size = std::max( w->i_out_size * 2, w->i_out_size + TS_OUTPUT_GROWTH );
    if( size - used < TS_OUTPUT_MARGIN )
        size = used + TS_OUTPUT_MARGIN;
    if( size > TS_OUTPUT_MAX )
        size = TS_OUTPUT_MAX;
    // Reached when the cap leaves too little room, in which case the call has to fail.
    if( size - used < TS_OUTPUT_MARGIN )
    {
        fprintf( stderr, "Output of one call exceeds 2 GB\n" );
        return -1;
    }
    uint8_t *out = (uint8_t *)realloc( w->out, size );
    if( !out )
    {
        fprintf( stderr, "realloc failed\n" );
        return -1;
    }
    // realloc may have moved the block, so the bit writer's three pointers are set again from the
    // saved offset. Keeping the old ones would write into freed memory.
    w->out = out;
    w->i_out_size = size;
    w->bs.start = out;
    w->bs.p = out + used;
    w->bs.end = out + size;
    return 0;
}

int write_null_packet( ts_writer_t *w )
{
    ts_bitstream_t *bs = &w->bs;
    int64_t start = ts_bs_pos( bs );
    // A throwaway counter, so that null packets leave the streams' continuity counters alone.
    int cc = 0;
    ts_write_packet_header( w, bs, 0, TS_NULL_PID, 1, &cc );
    ts_stuff_packet( bs, start, ts_packet_size( w ) );
    // Each packet written must be followed by this step with 0, which accounts for its slot; the
    // scheduler passes 1 for a slot left without a packet.
    return ts_update_buffers_and_clock( w, 0 );
}

int write_pcr_if_due( ts_writer_t *w )
{
    if( ts_pcr_due( w ) )
        return ts_write_pcr_only_packet( w, 0 );
    return 0;
}

/* PAT then PMT, with a PCR before each when one falls due, so the PCR
 * interval does not grow by the table packets. */
int write_tables( ts_writer_t *w )
{
    if( write_pcr_if_due( w ) < 0 || ts_write_pat( w ) < 0 || write_pcr_if_due( w ) < 0 )
        return -1;
    if( ts_write_pmt( w, w->program ) < 0 || write_pcr_if_due( w ) < 0 )
        return -1;
    return 0;
}

int tables_if_due( ts_writer_t *w )
{
    int64_t t = ts_slot_start_trunc( w, w->i_slots );
    // The period is in ms and the clock in 27 MHz ticks: 100 ms are 2700000 ticks.
    if( t - w->i_last_pat_time >= (int64_t)w->i_pat_period * 27000 )
    {
        // Stored before the tables are written, so the interval runs from start to start and does
        // not grow by the tables' own packets.
        w->i_last_pat_time = t;
        return write_tables( w );
    }
    return 0;
}

/* Sends one packet of the PES. */
int send_pes_packet( ts_writer_t *w, ts_pes_t *pes, int64_t now )
{
    ts_program_t *program = w->program;
    ts_stream_t *s = pes->stream;
    ts_bitstream_t *bs = &w->bs;
    int first = pes->i_pos == 0;

    // The slot starts after the decoding time. Only the first such packet is remembered in detail;
    // the others are counted for ts_report_late_packets.
    if( pes->i_dts * 300 < now )
    {
        if( !w->i_late_packets )
        {
            w->i_late_pid = s->i_pid;
            w->i_late_dts = pes->i_dts * 300;
            w->i_late_pcr = now;
        }
        w->i_late_packets++;
    }

    int write_pcr = 0;
    // The PCR stream carries a PCR in the first packet of each PES, due or not. When one falls due
    // while another stream is being sent, a separate PCR packet goes out first.
    if( s == program->pcr_stream && first )
        write_pcr = 1;
    else if( ts_pcr_due( w ) )
    {
        if( s == program->pcr_stream )
            write_pcr = 1;
        else if( ts_write_pcr_only_packet( w, 0 ) < 0 )
            return -1;
    }
    int au = first && s->b_dvb_au && ts_is_video_format( s->i_stream_format );
    /* The first packet of a PES signals random access and priority even when
     * it carries neither PCR nor AU_information. */
    int flags = write_pcr || au || ( first && ( pes->b_random_access || pes->b_priority ) );
    // Size of the adaptation field without stuffing; what it takes is lost to the payload.
    int af_size = flags ? ts_adaptation_field_size( 1, write_pcr, au ? ts_au_information_size( pes ) : 0, 0 ) : 0;
    int room = TS_PAYLOAD_SIZE - af_size;
    int stuffing = 0;
    int n = room;
    // A final piece too short for the packet is padded through the adaptation field. With no field
    // yet, one spare byte is used up by the length byte alone, and more need length and flags
    // bytes plus stuffing: 180 bytes left in a room of 184 give k = 4, hence 2 stuffing bytes.
    if( pes->i_left < room )
    {
        int k = room - pes->i_left;
        n = pes->i_left;
        if( flags )
            stuffing = k;
        else if( k == 1 )
            af_size = 1;
        else if( k >= 2 )
        {
            flags = 1;
            stuffing = k - 2;
            af_size = k;
        }
    }

    // 3 announces an adaptation field followed by payload, 1 payload alone.
    ts_write_packet_header( w, bs, first, s->i_pid, af_size ? 3 : 1, &s->i_cc );
    if( af_size )
        ts_write_adaptation_field( w, bs, program, pes, write_pcr, flags, stuffing, 0 );
    ts_write_bytes( bs, pes->data + pes->i_pos, n );
    pes->i_pos += n;
    pes->i_left -= n;
    // The transport buffer is charged with the whole packet, header included, before the clock
    // step accounts for the slot.
    ts_buffer_add( &s->tb, TS_PACKET_BITS );
    return ts_update_buffers_and_clock( w, 0 );
}

/* Builds the PES of each frame into list; on failure the list keeps what was built. */
int intake_frames( ts_writer_t *w, ts_frame_t *frames, int num_frames, ts_pes_list_t *list )
{
    for( int i = 0; i < num_frames; i++ )
    {
        ts_frame_t *f = &frames[i];
        // All checks on a frame come before its PES is allocated, so a refused frame adds nothing
        // to the list.
        ts_stream_t *s = ts_find_stream( w, f->i_pid );
        if( !s )
        {
            fprintf( stderr, "PID %i not found for frame %i\n", f->i_pid, i );
            return -1;
        }
        int format = s->i_stream_format;
        if( ts_is_video_format( format ) && !s->video )
        {
            fprintf( stderr, "MPEG video stream needs additional information. Call ts_setup_mpegvideo_stream \n" );
            return -1;
        }
        if( format == DVB_SUBTITLE && !s->i_num_subtitles )
        {
            fprintf( stderr, "DVB subtitle stream needs additional information. Call ts_setup_dvb_subtitles \n" );
            return -1;
        }
        if( format == DVB_TELETEXT && !s->i_num_teletexts )
        {
            fprintf( stderr, "DVB Teletext stream needs additional information. Call ts_setup_dvb_teletext \n" );
            return -1;
        }
        if( format == DVB_VBI && !s->i_num_vbis )
        {
            fprintf( stderr, "DVB VBI stream needs additional information. Call ts_setup_dvb_vbi \n" );
            return -1;
        }
        /* Without a leak rate the transport buffer never empties and the
         * stream's packets could never be scheduled. */
        if( s->tb.i_rate <= 0 )
        {
            if( format == AAC_ADTS_AUDIO || format == AAC_LATM_AUDIO )
                fprintf( stderr, "AAC stream needs additional information. Call ts_setup_mpeg4_aac_stream \n" );
            else if( format == SMPTE_302M_AUDIO )
                fprintf( stderr, "SMPTE 302M stream needs additional information. Call ts_setup_302m_stream \n" );
            else
                fprintf( stderr, "Stream format %i on PID %i has no buffer model and cannot be multiplexed\n", format, s->i_pid );
            return -1;
        }
        /* Beyond about +-3 years the clock arithmetic would overflow. */
        if( llabs( f->i_dts ) > ( 1LL << 43 ) || llabs( f->i_pts ) > ( 1LL << 43 ) )
        {
            fprintf( stderr, "Timestamps of frame %i are out of range\n", i );
            return -1;
        }
        // The scheduler walks slot by slot towards a frame's send time, so a timestamp far ahead
        // would produce a huge run of idle slots or null packets.
        if( ( f->i_dts + TS_CLOCK_OFFSET_90KHZ ) * 300 - ts_slot_start_27mhz( w, w->i_slots ) > TS_MAX_DTS_AHEAD )
        {
            fprintf( stderr, "DTS of frame %i lies more than 60 s after the multiplex clock\n", i );
            return -1;
        }
        if( f->i_size < 0 || ( f->i_size > 0 && !f->data ) )
        {
            fprintf( stderr, "Invalid frame size for frame %i\n", i );
            return -1;
        }
        // Assumes the larger header with PTS and DTS, so the 16-bit length field cannot overflow:
        // the limit is 65535 - 13 = 65522 bytes, or 65496 for teletext and VBI.
        int data_length = format == DVB_TELETEXT || format == DVB_VBI ? 0x24 : 10;
        if( !ts_is_video_format( format ) && f->i_size + 3 + data_length > 0xFFFF )
        {
            fprintf( stderr, "Frame %i is too large for a PES packet\n", i );
            return -1;
        }

        ts_pes_t *pes = (ts_pes_t *)calloc( 1, sizeof(ts_pes_t) );
        // Listed at once, so that a later failure is cleaned up by the caller through
        // list_release. If listing itself fails, the PES belongs to no list and is freed here.
        if( !pes || list_push( list, pes ) < 0 )
        {
            free( pes );
            fprintf( stderr, "Malloc failed\n" );
            return -1;
        }
        pes->stream = s;
        pes->b_random_access = !!f->b_random_access;
        pes->b_priority = !!f->b_priority;
        pes->i_dts = f->i_dts + TS_CLOCK_OFFSET_90KHZ;
        pes->i_pts = f->i_pts + TS_CLOCK_OFFSET_90KHZ;
        pes->frame_type = f->frame_type;
        pes->i_ref_pic_idc = f->i_ref_pic_idc;
        pes->b_pulldown = !!f->b_write_pulldown_info;
        pes->i_pic_struct = f->i_pic_struct;

        // Taken once per stream, from the first frame that begins with the AC-3 sync word 0x0B77.
        // The size test comes before the bytes are read.
        if( format == AC3_AUDIO && ( w->i_ts_type == TS_TYPE_CABLELABS || w->i_ts_type == TS_TYPE_ATSC ) &&
            !s->ac3 && f->i_size > 100 && f->data[0] == 0x0B && f->data[1] == 0x77 )
        {
            s->ac3 = (ts_ac3_info_t *)calloc( 1, sizeof(ts_ac3_info_t) );
            if( !s->ac3 )
            {
                fprintf( stderr, "Malloc failed\n" );
                return -1;
            }
            ts_parse_ac3_header( s->ac3, f->data );
        }

        pes->data = (uint8_t *)malloc( (size_t)f->i_size + pes_header_margin );
        if( !pes->data )
        {
            fprintf( stderr, "Malloc failed\n" );
            return -1;
        }
        // Only reported; the frame is still multiplexed with these timestamps.
        if( pes->i_dts > pes->i_pts )
            fprintf( stderr, "\nError: DTS > PTS\n" );
        // The header goes first because its returned size decides where the frame data starts.
        pes->i_header_size = write_pes_header( pes, f->i_size );
        if( f->i_size )
            memcpy( pes->data + pes->i_header_size, f->data, f->i_size );
        pes->i_size = pes->i_header_size + f->i_size;
        // Position 0 is how send_pes_packet recognises the first packet of a PES.
        pes->i_pos = 0;
        pes->i_left = pes->i_size;
    }
    return 0;
}

} // namespace

// Expects data to start at the sync word and to hold at least 8 bytes.
void ts_parse_ac3_header( ts_ac3_info_t *info, const uint8_t *data )
{
    info->i_fscod = data[4] >> 6;
    // Two frame size codes share one bit rate, so the lowest bit is dropped: code 30 gives bit
    // rate code 15.
    info->i_bit_rate_code = ( data[4] & 0x3F ) >> 1;
    info->i_bsid = data[5] >> 3;
    info->i_bsmod = data[5] & 7;
    info->i_acmod = data[6] >> 5;
    info->i_surround_mode = ( data[6] & 1 ) * 2 + ( data[7] >> 7 );
}

// Must match what ts_write_au_information writes, since send_pes_packet subtracts it from the
// payload room: 2 bytes of tag and length, 10 of content and 2 more with pulldown.
int ts_au_information_size( const ts_pes_t *pes )
{
    return 2 + ( pes->b_pulldown ? 12 : 10 );
}

void ts_write_au_information( ts_bitstream_t *bs, const ts_pes_t *pes )
{
    const ts_stream_t *s = pes->stream;
    // Level, flags and profile stay zero for a stream without video set-up data.
    int level = 0, flags = 0, profile_idc = 0;
    if( s->video )
    {
        ts_avc_level_and_flags( s->video, &level, &flags );
        profile_idc = ts_avc_profile_idc[s->video->i_profile];
    }
    ts_bs_write( bs, 8, 0x02 );
    ts_bs_write( bs, 8, pes->b_pulldown ? 12 : 10 );
    ts_bs_write( bs, 4, s->i_stream_format == AVC_VIDEO ? 2 : 1 );
    ts_bs_write( bs, 4, pes->frame_type );
    ts_bs_write( bs, 2, pes->i_ref_pic_idc );
    ts_bs_write( bs, 2, 0 ); /* AU_pic_struct */
    ts_bs_write( bs, 1, 1 ); /* AU_PTS_present_flag */
    ts_bs_write( bs, 1, 1 ); /* AU_profile_info_present_flag */
    ts_bs_write( bs, 1, 1 ); /* AU_stream_info_present_flag */
    ts_bs_write( bs, 1, 0 ); /* AU_trick_mode_info_present_flag */
    // The field has 32 bits, so the top bit of the 33-bit PTS is dropped.
    ts_bs_write( bs, 32, (uint64_t)pes->i_pts & 0xFFFFFFFFu );
    ts_bs_write( bs, 4, 0 );
    ts_bs_write( bs, 4, s->i_dvb_au_frame_rate );
    ts_bs_write( bs, 8, profile_idc );
    ts_bs_write( bs, 8, flags );
    ts_bs_write( bs, 8, level );
    if( pes->b_pulldown )
    {
        ts_bs_write( bs, 1, 1 ); /* AU_Pulldown_info_present_flag */
        ts_bs_write( bs, 6, 0 );
        ts_bs_write( bs, 1, 0 ); /* AU_flags_extension_1 */
        ts_bs_write( bs, 4, 0 );
        ts_bs_write( bs, 4, pes->i_pic_struct );
    }
}

void ts_report_late_packets( ts_writer_t *w )
{
    if( !w->i_late_packets )
        return;
    fprintf( stderr, "\n %" PRId64 " packets sent after their dts (mux rate too low?), first on pid: %i dts: %" PRId64 " pcr: %" PRId64 " \n",
             w->i_late_packets, w->i_late_pid, w->i_late_dts, w->i_late_pcr );
    // Cleared so that a later flush reports only packets that became late after this one.
    w->i_late_packets = 0;
}

int ts_write_pcr_only_packet( ts_writer_t *w, int discontinuity )
{
    ts_program_t *program = w->program;
    ts_stream_t *s = program->pcr_stream;
    ts_bitstream_t *bs = &w->bs;
    ts_write_packet_header( w, bs, 0, s->i_pid, 2, &s->i_cc );
    // The packet has no payload. Length byte, flags byte and 6 bytes of PCR make 8, and stuffing
    // fills the rest.
    ts_write_adaptation_field( w, bs, program, NULL, 1, 1, TS_PAYLOAD_SIZE - 8, discontinuity );
    // These packets use the PCR stream's PID and therefore also fill its transport buffer, which
    // the scheduler has to allow for.
    ts_buffer_add( &s->tb, TS_PACKET_BITS );
    return ts_update_buffers_and_clock( w, 0 );
}

// Works one call behind: the new frames are turned into PES and parked in w->pending while those
// parked earlier are sent. The main loop fills one slot after another, giving way first to queued
// PMT packets, then to non-video that is ready, then to video, and otherwise idling, until the
// send list is empty. A count of 0 parks nothing and so drains the writer.
int ts_write_frames( ts_writer_t *w, ts_frame_t *frames, int num_frames, uint8_t **out, int *len, int64_t **pcr_list )
{
    // Cleared before any check, so that failures and calls with nothing to send hand back no stale
    // pointers.
    if( out )
        *out = NULL;
    if( len )
        *len = 0;
    if( pcr_list )
        *pcr_list = NULL;
    if( num_frames < 0 )
    {
        fprintf( stderr, "Invalid number of frames\n" );
        return -1;
    }
    if( !w->out || !w->program )
    {
        fprintf( stderr, "Transport stream is not set up. Call ts_setup_transport_stream \n" );
        return -1;
    }
    if( num_frames > 0 && !frames )
    {
        fprintf( stderr, "Invalid number of frames\n" );
        return -1;
    }
    w->i_num_clocks = 0;
    // Writing restarts at the beginning of the same buffer, which overwrites the packets returned
    // by the previous call.
    ts_bs_init( &w->bs, w->out, w->i_out_size );

    /* A refused call leaves the writer as it was: its frames are dropped and
     * the frames of the previous call stay pending. */
    ts_pes_list_t fresh = { 0, 0, NULL };
    if( num_frames > 0 && intake_frames( w, frames, num_frames, &fresh ) < 0 )
    {
        list_release( &fresh );
        return -1;
    }
    // Ownership moves with the struct copies: send now holds the old frames and pending the new
    // ones. If multiplexing fails below, the new frames remain pending.
    ts_pes_list_t send = w->pending;
    w->pending = fresh;

    // The usual case on the first call. The array is freed because it can exist even with a count
    // of 0.
    if( !send.i_count )
    {
        free( send.pes );
        return 0;
    }

    ts_program_t *program = w->program;
    int ret = 0;
    // A stream opens with a PCR followed by the tables, so a receiver gets clock and programme
    // layout before any frame data. CableLabs streams mark this first PCR as a discontinuity.
    if( !w->b_started )
    {
        w->b_started = 1;
        if( ensure_output_room( w ) < 0 ||
            ts_write_pcr_only_packet( w, w->i_ts_type == TS_TYPE_CABLELABS ) < 0 )
            ret = -1;
        else
        {
            w->i_last_pat_time = ts_slot_start_trunc( w, w->i_slots );
            if( write_tables( w ) < 0 )
                ret = -1;
        }
    }

    while( !ret && send.i_count )
    {
        if( ensure_output_room( w ) < 0 )
        {
            ret = -1;
            break;
        }
        // Queued PMT packets wait until the system buffer has emptied and then go ahead of frame
        // data.
        if( program->i_num_queued && w->sysbuf.i_occupancy == 0 )
        {
            ret = write_pcr_if_due( w );
            if( !ret )
                ret = ts_send_queued_pmt_packet( w, program );
            continue;
        }
        int64_t now = ts_slot_start_27mhz( w, w->i_slots );

        // Picks the earliest DTS among the non-video PES whose send time has come; on equal DTS
        // the earlier one in the list wins.
        int chosen = -1;
        for( int i = 0; i < send.i_count; i++ )
        {
            ts_pes_t *pes = send.pes[i];
            if( chosen >= 0 && pes->i_dts >= send.pes[chosen]->i_dts )
                continue;
            /* The PCR stream's transport buffer is also charged by PCR-only
             * packets, and on a short PCR period they alone can keep it
             * from ever emptying: past its decoding time such a PES goes
             * out into a buffer that has not emptied, as video does. */
            ts_stream_t *s = pes->stream;
            if( s->i_stream_format > 31 && now >= nonvideo_send_time( w, pes ) &&
                ( s->tb.i_occupancy == 0 || ( s == program->pcr_stream && now >= pes->i_dts * 300 ) ) )
                chosen = i;
        }
        // Video is considered only when no other stream is ready. The search stops at the first
        // video PES, sendable or not, so pictures leave in list order and a later one cannot
        // overtake.
        if( chosen < 0 )
        {
            for( int i = 0; i < send.i_count; i++ )
            {
                ts_pes_t *pes = send.pes[i];
                if( ts_is_video_format( pes->stream->i_stream_format ) )
                {
                    /* Past its decoding time the video goes out even into a
                     * transport buffer that has not emptied: PCR-only
                     * packets on a short period can keep it from ever
                     * emptying, and waiting would only make it later. */
                    if( now >= ( pes->i_dts - pes->stream->i_lead ) * 300 &&
                        ( pes->stream->tb.i_occupancy == 0 || now >= pes->i_dts * 300 ) )
                        chosen = i;
                    break;
                }
            }
        }
        // Nothing may be sent in this slot. A due PCR uses it, constant bit rate fills it with a
        // null packet, and otherwise only the clock advances.
        if( chosen < 0 )
        {
            if( ts_pcr_due( w ) )
                ret = ts_write_pcr_only_packet( w, 0 );
            else if( w->b_cbr )
                ret = write_null_packet( w );
            else
                ret = ts_update_buffers_and_clock( w, 1 );
            /* Tables repeat on idle slots too, so long gaps between frames
             * do not stretch their interval. */
            if( !ret )
                ret = tables_if_due( w );
            continue;
        }

        ts_pes_t *pes = send.pes[chosen];
        if( send_pes_packet( w, pes, now ) < 0 )
        {
            ret = -1;
            break;
        }
        if( !pes->i_left )
        {
            // Once a picture is complete, non-video PES whose send time is still ahead move to the
            // next call, where they can be interleaved with its video instead of being waited for
            // here. A flush has no next call and sends everything.
            if( num_frames > 0 && ts_is_video_format( pes->stream->i_stream_format ) )
            {
                for( int i = 0; i < send.i_count; )
                {
                    ts_pes_t *p = send.pes[i];
                    if( !ts_is_video_format( p->stream->i_stream_format ) &&
                        ( p->i_dts - p->stream->i_lead ) * 300 > now )
                    {
                        // Added to pending before it leaves send. If adding fails, the PES is
                        // still owned by send alone and is freed once, at the end.
                        if( list_push( &w->pending, p ) < 0 )
                        {
                            fprintf( stderr, "Malloc failed\n" );
                            ret = -1;
                            break;
                        }
                        list_remove( &send, i );
                        // Removing an earlier entry shifts the finished PES down by one, and its
                        // index is needed for the removal below.
                        if( i < chosen )
                            chosen--;
                    }
                    else
                        i++;
                }
                if( ret )
                    break;
            }
            // Unlinked before it is freed, so the send list never holds a dangling pointer.
            list_remove( &send, chosen );
            ts_free_pes( pes );
        }
        // Checked after each PES packet, so a long frame cannot hold back PCR or tables until its
        // end.
        if( write_pcr_if_due( w ) < 0 || tables_if_due( w ) < 0 )
            ret = -1;
    }

    ts_bs_flush( &w->bs );
    if( ret )
    {
        // Frees the PES not yet sent. The outputs keep their cleared values, so packets already
        // written in this call are not handed out.
        list_release( &send );
        return -1;
    }
    // The loop has emptied the list, so only the pointer array is left to free.
    free( send.pes );

    /* Late packets are summed up once, at the flush. */
    if( num_frames == 0 )
        ts_report_late_packets( w );
    if( out )
        *out = w->out;
    if( len )
        *len = (int)( w->bs.p - w->out );
    if( pcr_list )
        *pcr_list = w->i_num_clocks ? w->clocks : NULL;
    return 0;
}
