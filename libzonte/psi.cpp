/* Program association and program map tables with their descriptors. */
#include "libzonte/zonte_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Program association and program map sections are serialised here and cut into transport packets.
// Descriptors are first written to a scratch buffer, because the length of each descriptor loop
// comes before its contents. ts_write_pmt sends the first packet of a section at once and queues
// the rest; later calls send one queued packet each, and a new section is built only when the
// queue is empty. Every packet sent is added to sysbuf and then takes one slot through
// ts_update_buffers_and_clock, in that order.
void write_fourcc( ts_bitstream_t *bs, const char *id )
{
    for( int i = 0; i < 4; i++ )
        ts_bs_write( bs, 8, (uint8_t)id[i] );
}

// Reads exactly three characters, so the code needs no terminator but must not be shorter.
void write_lang( ts_bitstream_t *bs, const char *lang )
{
    for( int i = 0; i < 3; i++ )
        ts_bs_write( bs, 8, (uint8_t)lang[i] );
}

} // namespace

void ts_write_registration_descriptor( ts_bitstream_t *bs, int tag, const char *identifier );
void ts_write_ac3_descriptor( int ts_type, ts_bitstream_t *bs, int enhanced );
void ts_write_dvb_aac_descriptor( ts_bitstream_t *bs, const ts_stream_t *s );
void ts_write_mpeg2_aac_descriptor( ts_bitstream_t *bs, const ts_stream_t *s );
void ts_write_adaptation_field_data_descriptor( ts_bitstream_t *bs, int identifier );
void ts_write_subtitling_descriptor( ts_bitstream_t *bs, const ts_stream_t *s );
void ts_write_stream_identifier_descriptor( ts_bitstream_t *bs, int tag );
void ts_write_teletext_descriptor( ts_bitstream_t *bs, const ts_stream_t *s, int vbi_form );
void ts_write_vbi_data_descriptor( ts_bitstream_t *bs, const ts_stream_t *s );
void ts_write_hdmv_video_registration( ts_bitstream_t *bs, const ts_stream_t *s );
void ts_write_atsc_ac3_descriptor( ts_bitstream_t *bs, const ts_ac3_info_t *ac3 );
void ts_write_avc_descriptor( ts_bitstream_t *bs, const ts_program_t *program, const ts_stream_t *s );

// The length of 4 covers only the identifier, which must supply at least four characters.
void ts_write_registration_descriptor( ts_bitstream_t *bs, int tag, const char *identifier )
{
    ts_bs_write( bs, 8, tag );
    ts_bs_write( bs, 8, 4 );
    write_fourcc( bs, identifier );
}

// Blu-ray uses one tag for both kinds of stream, so enhanced matters only for the other types.
void ts_write_ac3_descriptor( int ts_type, ts_bitstream_t *bs, int enhanced )
{
    if( ts_type == TS_TYPE_BLU_RAY )
        ts_bs_write( bs, 8, 0x81 );
    else
        ts_bs_write( bs, 8, enhanced ? 0x7A : 0x6A );
    ts_bs_write( bs, 8, 1 );
    ts_bs_write( bs, 8, 0 ); /* no optional fields */
}

void ts_write_dvb_aac_descriptor( ts_bitstream_t *bs, const ts_stream_t *s )
{
    ts_bs_write( bs, 8, 0x7C );
    ts_bs_write( bs, 8, 1 );
    ts_bs_write( bs, 8, s->i_aac_profile );
}

void ts_write_mpeg2_aac_descriptor( ts_bitstream_t *bs, const ts_stream_t *s )
{
    ts_bs_write( bs, 8, 0x2B );
    ts_bs_write( bs, 8, 3 );
    ts_bs_write( bs, 8, s->i_aac_profile );
    ts_bs_write( bs, 8, s->i_aac_channel_map );
    ts_bs_write( bs, 8, 0 ); /* additional_information */
}

void ts_write_adaptation_field_data_descriptor( ts_bitstream_t *bs, int identifier )
{
    ts_bs_write( bs, 8, 0x70 );
    ts_bs_write( bs, 8, 1 );
    ts_bs_write( bs, 8, identifier );
}

void ts_write_subtitling_descriptor( ts_bitstream_t *bs, const ts_stream_t *s )
{
    ts_bs_write( bs, 8, 0x59 );
    // An entry takes 3 + 1 + 2 + 2 = 8 bytes. The length field is a single byte, so at most 31
    // entries can be described.
    ts_bs_write( bs, 8, 8 * s->i_num_subtitles );
    for( int i = 0; i < s->i_num_subtitles; i++ )
    {
        const ts_dvb_subtitle_t *e = &s->subtitles[i];
        write_lang( bs, e->lang_code );
        ts_bs_write( bs, 8, e->i_subtitling_type );
        ts_bs_write( bs, 16, e->i_composition_page_id );
        ts_bs_write( bs, 16, e->i_ancillary_page_id );
    }
}

void ts_write_stream_identifier_descriptor( ts_bitstream_t *bs, int tag )
{
    ts_bs_write( bs, 8, 0x52 );
    ts_bs_write( bs, 8, 1 );
    ts_bs_write( bs, 8, tag );
}

void ts_write_teletext_descriptor( ts_bitstream_t *bs, const ts_stream_t *s, int vbi_form )
{
    ts_bs_write( bs, 8, vbi_form ? 0x46 : 0x56 );
    // An entry is three language bytes, one byte shared by type and magazine, and one page byte.
    // At 5 bytes each, 51 entries fill the length field exactly.
    ts_bs_write( bs, 8, 5 * s->i_num_teletexts );
    for( int i = 0; i < s->i_num_teletexts; i++ )
    {
        const ts_dvb_teletext_t *e = &s->teletexts[i];
        write_lang( bs, e->lang_code );
        ts_bs_write( bs, 5, e->i_teletext_type );
        ts_bs_write( bs, 3, e->i_magazine_number );
        ts_bs_write( bs, 8, e->i_page_number );
    }
}

void ts_write_vbi_data_descriptor( ts_bitstream_t *bs, const ts_stream_t *s )
{
    int length = 0;
    // The length precedes the services, so it is summed in a pass of its own: an id byte, a count
    // byte and one byte per line. Two services with 2 and 3 lines give 4 + 5 = 9.
    for( int i = 0; i < s->i_num_vbis; i++ )
        length += 2 + s->vbis[i].i_num_lines;
    ts_bs_write( bs, 8, 0x45 );
    ts_bs_write( bs, 8, length );
    for( int i = 0; i < s->i_num_vbis; i++ )
    {
        const ts_dvb_vbi_service_t *v = &s->vbis[i];
        ts_bs_write( bs, 8, v->i_data_service_id );
        ts_bs_write( bs, 8, v->i_num_lines );
        for( int j = 0; j < v->i_num_lines; j++ )
        {
            // Two set bits, the parity and the five-bit offset make up the one byte counted per
            // line.
            ts_bs_write( bs, 2, 3 );
            ts_bs_write( bs, 1, v->lines[j].i_field_parity );
            ts_bs_write( bs, 5, v->lines[j].i_line_offset );
        }
    }
}

void ts_write_hdmv_video_registration( ts_bitstream_t *bs, const ts_stream_t *s )
{
    ts_bs_write( bs, 8, 0x05 );
    // Four identifier bytes, the 0xFF, the stream type and four half-byte fields add up to 8.
    ts_bs_write( bs, 8, 8 );
    write_fourcc( bs, "HDMV" );
    ts_bs_write( bs, 8, 0xFF );
    ts_bs_write( bs, 8, s->i_stream_type );
    ts_bs_write( bs, 4, s->i_hdmv_video_format );
    ts_bs_write( bs, 4, s->i_hdmv_frame_rate );
    ts_bs_write( bs, 4, s->i_hdmv_aspect_ratio );
    ts_bs_write( bs, 4, 0xF );
}

void ts_write_atsc_ac3_descriptor( ts_bitstream_t *bs, const ts_ac3_info_t *ac3 )
{
    ts_bs_write( bs, 8, 0x81 );
    // The seven fields below take 3 + 5 + 6 + 2 + 3 + 4 + 1 = 24 bits, so a change to one width
    // must be balanced by another or by this length.
    ts_bs_write( bs, 8, 3 );
    ts_bs_write( bs, 3, ac3->i_fscod );
    ts_bs_write( bs, 5, ac3->i_bsid );
    ts_bs_write( bs, 6, ac3->i_bit_rate_code );
    ts_bs_write( bs, 2, ac3->i_surround_mode );
    ts_bs_write( bs, 3, ac3->i_bsmod );
    ts_bs_write( bs, 4, ac3->i_acmod );
    ts_bs_write( bs, 1, 1 ); /* full_svc */
}

/* Level 1b is written as level_idc 11 with constraint_set3_flag in Baseline
 * and Main (H.264 A.3.1), as level_idc 9 in the other profiles, as in the SPS. */
void ts_avc_level_and_flags( const ts_video_info_t *video, int *level_idc, int *flags )
{
    // i_profile is an index into ts_avc_profile_idc, not the profile_idc value itself, so the
    // comparisons here depend on the order of that table.
    int profile = video->i_profile;
    int cs0 = profile == 0;
    int cs1 = profile == 0 || profile == 1;
    int cs3 = profile >= 6;
    int level = video->i_level;
    // Level 11 alone would read as level 1.1, and the constraint flag tells the two apart. Profile
    // 0 at level 9 yields level 11 with flags 0xD0, and profile 1 yields 0x50.
    if( level == 9 && ( profile == 0 || profile == 1 ) )
    {
        level = 11;
        cs3 = 1;
    }
    *level_idc = level;
    *flags = ( cs0 << 7 ) | ( cs1 << 6 ) | ( cs3 << 4 );
}

void ts_write_avc_descriptor( ts_bitstream_t *bs, const ts_program_t *program, const ts_stream_t *s )
{
    // Without video information the profile, flags and level go out as zero and the descriptor
    // keeps its size.
    int level = 0, flags = 0, profile_idc = 0;
    if( s->video )
    {
        ts_avc_level_and_flags( s->video, &level, &flags );
        profile_idc = ts_avc_profile_idc[s->video->i_profile];
    }
    ts_bs_write( bs, 8, 0x28 );
    ts_bs_write( bs, 8, 4 );
    ts_bs_write( bs, 8, profile_idc );
    ts_bs_write( bs, 8, flags );
    ts_bs_write( bs, 8, level );
    ts_bs_write( bs, 1, 0 ); /* AVC_still_present */
    ts_bs_write( bs, 1, 0 ); /* AVC_24_hour_picture_flag */
    // The field says that frame packing SEI is absent, so the 3D setting is inverted.
    ts_bs_write( bs, 1, !program->b_3dtv ); /* frame_packing_SEI_not_present_flag */
    ts_bs_write( bs, 5, 0x1F );
}

namespace {

// Types not listed in the switch write nothing, which leaves a program info length of 0.
void write_program_info( ts_writer_t *w, ts_program_t *program, ts_bitstream_t *bs )
{
    switch( w->i_ts_type )
    {
    case TS_TYPE_CABLELABS:
        ts_write_registration_descriptor( bs, 0x05, "SCTE" );
        if( program->b_3dtv )
        {
            ts_bs_write( bs, 8, 0xE8 );
            ts_bs_write( bs, 8, 1 );
            ts_bs_write( bs, 8, 0x80 );
        }
        break;
    case TS_TYPE_ATSC:
        ts_write_registration_descriptor( bs, 0x05, "GA94" );
        /* smoothing_buffer_descriptor: two 24-bit fields */
        ts_bs_write( bs, 8, 0x10 );
        // Each value has two set bits in front to fill 24 bits, so the two make 6 bytes. Values
        // wider than 22 bits lose their upper part in ts_bs_write.
        ts_bs_write( bs, 8, 6 );
        ts_bs_write( bs, 2, 3 );
        ts_bs_write( bs, 22, program->i_sb_leak_rate );
        ts_bs_write( bs, 2, 3 );
        ts_bs_write( bs, 22, program->i_sb_size );
        break;
    case TS_TYPE_BLU_RAY:
        ts_write_registration_descriptor( bs, 0x05, "HDMV" );
        break;
    default:
        break;
    }
}

// Writes the descriptors of one stream without an outer length, which the caller measures
// afterwards. The general ones come first, then those of the format. A descriptor added here must
// also fit within the allowance of pmt_bound.
void write_stream_descriptors( ts_writer_t *w, ts_program_t *program, ts_stream_t *s, ts_bitstream_t *bs )
{
    int format = s->i_stream_format;
    if( format != LU_A_DATA )
    {
        ts_bs_write( bs, 8, 0x06 ); /* data_stream_alignment_descriptor: slice/AU aligned */
        ts_bs_write( bs, 8, 1 );
        ts_bs_write( bs, 8, 1 );
    }
    // The same flag makes ts_write_adaptation_field put access unit information into the private
    // data of video packets; this announces it in the PMT for the two types that have a descriptor
    // for it.
    if( s->b_dvb_au )
    {
        if( w->i_ts_type == TS_TYPE_DVB )
            ts_write_adaptation_field_data_descriptor( bs, 2 );
        else if( w->i_ts_type == TS_TYPE_CABLELABS )
        {
            ts_bs_write( bs, 8, 0x97 );
            ts_bs_write( bs, 8, 0 );
        }
    }
    if( s->b_lang )
    {
        ts_bs_write( bs, 8, 0x0A );
        ts_bs_write( bs, 8, 4 );
        write_lang( bs, s->lang_code );
        ts_bs_write( bs, 8, s->i_audio_type );
    }
    if( s->b_has_stream_identifier )
        ts_write_stream_identifier_descriptor( bs, s->i_stream_identifier );

    switch( format )
    {
    case MPEG2_VIDEO:
        if( w->i_ts_type == TS_TYPE_BLU_RAY )
            ts_write_hdmv_video_registration( bs, s );
        break;
    case AVC_VIDEO:
        ts_write_avc_descriptor( bs, program, s );
        if( w->i_ts_type == TS_TYPE_BLU_RAY )
            ts_write_hdmv_video_registration( bs, s );
        break;
    case AAC_ADTS_AUDIO:
    case AAC_LATM_AUDIO:
        // Until b_aac_set is set, the profile and channel fields are not written. MPEG-4 AAC
        // outside DVB gets no descriptor of its own either.
        if( s->b_aac_set )
        {
            if( s->b_mpeg4_aac )
            {
                if( w->i_ts_type == TS_TYPE_DVB )
                    ts_write_dvb_aac_descriptor( bs, s );
            }
            else
                ts_write_mpeg2_aac_descriptor( bs, s );
        }
        break;
    case AC3_AUDIO:
        ts_write_registration_descriptor( bs, 0x05, "AC-3" );
        // The detailed form needs the values in s->ac3; when that pointer is null the short
        // descriptor is written instead.
        if( ( w->i_ts_type == TS_TYPE_CABLELABS || w->i_ts_type == TS_TYPE_ATSC ) && s->ac3 )
            ts_write_atsc_ac3_descriptor( bs, s->ac3 );
        else
            ts_write_ac3_descriptor( w->i_ts_type, bs, 0 );
        break;
    case EAC3_AUDIO:
    case EAC3_SECONDARY_AUDIO:
        ts_write_ac3_descriptor( w->i_ts_type, bs, 1 );
        break;
    case SMPTE_302M_AUDIO:
        ts_write_registration_descriptor( bs, 0x05, "BSSD" );
        break;
    case LU_A_DATA:
        ts_write_registration_descriptor( bs, 0x05, "LU-A" );
        break;
    case VANC_DATA:
        ts_write_registration_descriptor( bs, 0x05, "VANC" );
        ts_bs_write( bs, 8, 0xC4 );
        ts_bs_write( bs, 8, 0 );
        break;
    case DVB_SUBTITLE:
        ts_write_subtitling_descriptor( bs, s );
        break;
    case DVB_TELETEXT:
        ts_write_teletext_descriptor( bs, s, 0 );
        break;
    case DVB_VBI:
        ts_write_vbi_data_descriptor( bs, s );
        // A VBI stream can also list teletext pages, which then go under the VBI form of the tag.
        if( s->i_num_teletexts )
            ts_write_teletext_descriptor( bs, s, 1 );
        break;
    default:
        break;
    }
}

// Sizes a scratch buffer that is large enough for any single descriptor loop. The program loop
// fits in the 64 bytes, and the 96 per stream cover the fixed descriptors and the headers of the
// variable ones. Any new descriptor with a variable part needs its size added, since the scratch
// writer drops bytes past its end.
int pmt_bound( const ts_program_t *program )
{
    int size = 64;
    for( int i = 0; i < program->i_num_streams; i++ )
    {
        const ts_stream_t *s = program->streams[i];
        size += 96 + 8 * s->i_num_subtitles + 5 * s->i_num_teletexts;
        for( int j = 0; j < s->i_num_vbis; j++ )
            size += 2 + s->vbis[j].i_num_lines;
    }
    return size;
}

/* A PMT section is at most 1024 bytes (ISO/IEC 13818-1 2.4.4.9). */
const int max_section_size = 1024;

} // namespace

// Returns the section size in bytes with the CRC included, or -1 when memory runs out or the
// section is too long. The same scratch buffer serves the program loop and then each stream in
// turn.
int ts_build_pmt_section( ts_writer_t *w, ts_program_t *program, uint8_t *buf, int size )
{
    ts_bitstream_t bs;
    ts_bs_init( &bs, buf, size );
    int bound = pmt_bound( program );
    uint8_t *scratch = (uint8_t *)malloc( bound );
    if( !scratch )
        return -1;

    ts_bs_write( &bs, 8, 0x02 );
    ts_bs_write( &bs, 1, 1 );
    ts_bs_write( &bs, 1, 0 );
    ts_bs_write( &bs, 2, 3 );
    ts_bs_write( &bs, 12, 0 ); /* section_length, set below */
    ts_bs_write( &bs, 16, program->i_program_num );
    ts_bs_write( &bs, 2, 3 );
    ts_bs_write( &bs, 5, program->i_pmt_version );
    ts_bs_write( &bs, 1, 1 );
    ts_bs_write( &bs, 8, 0 );
    ts_bs_write( &bs, 8, 0 );
    ts_bs_write( &bs, 3, 7 );
    // A program without a PCR stream signals the null PID.
    ts_bs_write( &bs, 13, program->pcr_stream ? program->pcr_stream->i_pid : TS_NULL_PID );

    ts_bitstream_t d;
    ts_bs_init( &d, scratch, bound );
    write_program_info( w, program, &d );
    ts_bs_flush( &d );
    // After the flush the scratch writer is byte aligned, so the pointer difference is the exact
    // loop length.
    int len = (int)( d.p - d.start );
    ts_bs_write( &bs, 4, 0xF );
    ts_bs_write( &bs, 12, len );
    ts_write_bytes( &bs, scratch, len );

    for( int i = 0; i < program->i_num_streams; i++ )
    {
        ts_stream_t *s = program->streams[i];
        ts_bs_init( &d, scratch, bound );
        write_stream_descriptors( w, program, s, &d );
        ts_bs_flush( &d );
        len = (int)( d.p - d.start );
        ts_bs_write( &bs, 8, s->i_stream_type );
        ts_bs_write( &bs, 3, 7 );
        ts_bs_write( &bs, 13, s->i_pid );
        ts_bs_write( &bs, 4, 0xF );
        ts_bs_write( &bs, 12, len );
        ts_write_bytes( &bs, scratch, len );
    }
    free( scratch );
    ts_bs_flush( &bs );
    // The length excludes the three bytes up to and including its own field and includes the four
    // CRC bytes not yet written. A program with no streams or descriptors has 12 bytes so far,
    // giving 12 - 3 + 4 = 13.
    int section_length = (int)( bs.p - bs.start ) - 3 + 4;
    // The test runs before the CRC is added. With a buffer of max_section_size bytes, as
    // ts_write_pmt passes, a length of at most 1021 leaves room for it.
    if( bs.b_overflow || section_length > max_section_size - 3 )
        return -1;
    // The upper four bits hold flags written earlier and are kept. The length must be in place
    // before ts_write_crc32, because the checksum covers these bytes.
    buf[1] = (uint8_t)( ( buf[1] & 0xF0 ) | ( ( section_length >> 8 ) & 0x0F ) );
    buf[2] = (uint8_t)( section_length & 0xFF );
    ts_write_crc32( &bs, 0 );
    return (int)( bs.p - bs.start );
}

int ts_write_pat( ts_writer_t *w )
{
    ts_bitstream_t *bs = &w->bs;
    ts_bs_flush( bs );
    // Start positions are taken after the flush, so they fall on byte boundaries as the stuffing
    // and CRC code expect.
    int64_t start = ts_bs_pos( bs );
    ts_write_packet_header( w, bs, 1, 0, 1, &w->i_pat_cc );
    ts_bs_write( bs, 8, 0 ); /* pointer_field */
    int64_t section = ts_bs_pos( bs );
    int entries = w->i_num_programs + ( w->i_network_pid ? 1 : 0 );
    ts_bs_write( bs, 8, 0x00 );
    ts_bs_write( bs, 1, 1 );
    ts_bs_write( bs, 1, 0 );
    ts_bs_write( bs, 2, 3 );
    // Nine bytes are fixed: five of header after this field and four of CRC. A single program
    // without a network PID gives 13.
    ts_bs_write( bs, 12, 9 + 4 * entries );
    ts_bs_write( bs, 16, w->i_ts_id );
    ts_bs_write( bs, 2, 3 );
    ts_bs_write( bs, 5, w->i_pat_version );
    ts_bs_write( bs, 1, 1 );
    ts_bs_write( bs, 8, 0 );
    ts_bs_write( bs, 8, 0 );
    // Program number 0 marks the entry as the network PID rather than a program map.
    if( w->i_network_pid )
    {
        ts_bs_write( bs, 16, 0 );
        ts_bs_write( bs, 3, 7 );
        ts_bs_write( bs, 13, w->i_network_pid );
    }
    ts_bs_write( bs, 16, w->program->i_program_num );
    ts_bs_write( bs, 3, 7 );
    ts_bs_write( bs, 13, w->program->i_pmt_pid );
    ts_write_crc32( bs, section );
    // A section with one entry uses 21 bytes after the sync byte position, sync included, so 167
    // bytes of 0xFF complete the packet.
    ts_stuff_packet( bs, start, ts_packet_size( w ) );
    ts_buffer_add( &w->sysbuf, TS_PACKET_BITS );
    return ts_update_buffers_and_clock( w, 0 );
}

// Sends the oldest queued packet. An empty queue returns 0 and uses no slot. Continuity counters
// were assigned when the packets were built, so they have to leave in queue order.
int ts_send_queued_pmt_packet( ts_writer_t *w, ts_program_t *program )
{
    if( !program->i_num_queued )
        return 0;
    uint8_t *pkt = program->queued[0];
    ts_write_bytes( &w->bs, pkt, ts_packet_size( w ) );
    // The packet has been copied into the output or dropped on overflow, so its memory can go; the
    // queue array itself stays allocated for reuse.
    free( pkt );
    program->i_num_queued--;
    memmove( program->queued, program->queued + 1, sizeof(uint8_t *) * program->i_num_queued );
    ts_buffer_add( &w->sysbuf, TS_PACKET_BITS );
    return ts_update_buffers_and_clock( w, 0 );
}

// A successful call puts one packet into the output, so a long section is spread over several
// calls. Changes to the program show up only once the queued remainder of the previous section has
// been sent.
int ts_write_pmt( ts_writer_t *w, ts_program_t *program )
{
    if( program->i_num_queued )
        return ts_send_queued_pmt_packet( w, program );

    uint8_t section[max_section_size];
    int size = ts_build_pmt_section( w, program, section, sizeof(section) );
    if( size < 0 )
    {
        fprintf( stderr, "Program map table too long\n" );
        return -1;
    }

    ts_bitstream_t *bs = &w->bs;
    int packet_size = ts_packet_size( w );
    ts_bs_flush( bs );
    int64_t start = ts_bs_pos( bs );
    ts_write_packet_header( w, bs, 1, program->i_pmt_pid, 1, &program->i_pmt_cc );
    ts_bs_write( bs, 8, 0 ); /* pointer_field */
    // The pointer field takes one payload byte of the first packet only. A section of 400 bytes is
    // split into 183, 184 and 33.
    int room = TS_PAYLOAD_SIZE - 1;
    int first = size < room ? size : room;
    ts_write_bytes( bs, section, first );
    ts_stuff_packet( bs, start, packet_size );

    for( int pos = first; pos < size; )
    {
        if( program->i_num_queued >= program->i_queued_cap )
        {
            int cap = program->i_queued_cap ? program->i_queued_cap * 2 : 4;
            // The result goes to a local pointer first, so a failed realloc does not lose the
            // packets already queued.
            uint8_t **q = (uint8_t **)realloc( program->queued, sizeof(uint8_t *) * cap );
            if( !q )
            {
                fprintf( stderr, "malloc failed" );
                return -1;
            }
            program->queued = q;
            program->i_queued_cap = cap;
        }
        uint8_t *pkt = (uint8_t *)malloc( packet_size );
        if( !pkt )
        {
            fprintf( stderr, "malloc failed" );
            return -1;
        }
        ts_bitstream_t q;
        ts_bs_init( &q, pkt, packet_size );
        // Continuation packets clear the start indicator and have no pointer field, so section
        // data follows the header directly. The counter moves on here, ahead of the actual
        // sending.
        ts_write_packet_header( w, &q, 0, program->i_pmt_pid, 1, &program->i_pmt_cc );
        int n = size - pos < TS_PAYLOAD_SIZE ? size - pos : TS_PAYLOAD_SIZE;
        ts_write_bytes( &q, section + pos, n );
        ts_stuff_packet( &q, 0, packet_size );
        // The queue now owns the packet, and ts_send_queued_pmt_packet frees it after sending.
        program->queued[program->i_num_queued++] = pkt;
        pos += n;
    }
    // Only the packet written now is charged; queued ones are added to the buffer when they are
    // sent.
    ts_buffer_add( &w->sysbuf, TS_PACKET_BITS );
    return ts_update_buffers_and_clock( w, 0 );
}
