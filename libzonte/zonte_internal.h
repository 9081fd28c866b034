/* Internal records and routines of libzonte (not part of the public interface). */
#ifndef LIBZONTE_ZONTE_INTERNAL_H
#define LIBZONTE_ZONTE_INTERNAL_H

#include "libzonte/libzonte.h"

#include <stddef.h>
#include <stdint.h>

#define TS_PACKET_SIZE        188
#define TS_HEADER_SIZE        4
#define TS_PAYLOAD_SIZE       184
#define TS_BLU_RAY_PREFIX     4
#define TS_NULL_PID           0x1FFF
#define TS_PACKET_BITS        1504
#define TS_CLOCK_OFFSET_27MHZ 270000000LL
#define TS_CLOCK_OFFSET_90KHZ 900000LL
#define TS_OUTPUT_MARGIN      18800
#define TS_OUTPUT_GROWTH      100000
/* The output of one call is returned with an int length. */
#define TS_OUTPUT_MAX         0x7FFFFFFFLL
/* A frame may lie at most this far (27 MHz) after the multiplex clock when it
 * enters: the gap up to it is filled with packets, and a far timestamp would
 * otherwise fill hours of them in one call. */
#define TS_MAX_DTS_AHEAD      ( 60LL * 27000000 )
#define TS_CLOCK_LIST_START   50000
#define TS_SYSTEM_LEAK_RATE   1000000

/* Big-endian bit writer over a byte buffer.  Values are masked to their
 * field width; writes past the end are dropped and flagged, never made. */
typedef struct
{
    uint8_t *start;
    uint8_t *p;
    uint8_t *end;
    uint64_t cache;
    int i_cache_bits;  /* bits held in cache, below 8 after each write */
    int b_overflow;
} ts_bitstream_t;

void ts_bs_init( ts_bitstream_t *bs, uint8_t *buf, size_t size );
void ts_bs_write( ts_bitstream_t *bs, int bits, uint64_t value );
void ts_bs_flush( ts_bitstream_t *bs );
int64_t ts_bs_pos( const ts_bitstream_t *bs ); /* in bits */

/* A buffer drained at a constant rate in whole 8-bit steps.  i_drained counts
 * the drain instants passed since slot 0, so the model is exact integers. */
typedef struct
{
    int64_t i_occupancy; /* bits */
    int64_t i_drained;
    int64_t i_rate;      /* bit/s, 0: never drains */
} ts_buffer_t;

typedef struct
{
    int i_level;   /* level_idc as given, 9 for level 1b */
    int i_profile; /* profile index 0..9 */
} ts_video_info_t;

typedef struct
{
    int i_channels;
    int i_sample_rate;
    int i_bit_depth;
} ts_audio_info_t;

typedef struct
{
    int i_fscod;
    int i_bsid;
    int i_bit_rate_code;
    int i_surround_mode;
    int i_bsmod;
    int i_acmod;
} ts_ac3_info_t;

typedef struct
{
    int i_pid;
    int i_cc;            /* next continuity counter, 0..15 */
    int i_stream_format;
    int i_stream_type;
    int i_stream_id;
    ts_video_info_t *video;
    ts_audio_info_t *audio;
    ts_ac3_info_t *ac3;
    int i_num_subtitles;
    ts_dvb_subtitle_t *subtitles;
    int i_num_teletexts;
    ts_dvb_teletext_t *teletexts;
    int i_num_vbis;
    ts_dvb_vbi_service_t *vbis;
    int64_t i_lead;      /* 90 kHz */
    ts_buffer_t tb;      /* transport buffer; tb.i_rate is Rx */
    int64_t i_bsn;       /* informative */
    int64_t i_cpb_size;  /* informative */
    int b_lang;
    char lang_code[4];
    int i_audio_type;
    int b_aac_set;
    int b_mpeg4_aac;
    int i_aac_profile;   /* MPEG-2 profile or MPEG-4 profile_and_level */
    int i_aac_channel_map;
    int b_has_stream_identifier;
    int i_stream_identifier;
    int b_dvb_au;
    int i_dvb_au_frame_rate;
    int i_hdmv_frame_rate;
    int i_hdmv_aspect_ratio;
    int i_hdmv_video_format;
} ts_stream_t;

typedef struct
{
    int i_pmt_pid;
    int i_pmt_cc;
    int i_program_num;
    int i_num_queued;
    int i_queued_cap;
    uint8_t **queued;    /* PMT continuation packets, each one packet long */
    int i_num_streams;
    ts_stream_t **streams;
    ts_stream_t *pcr_stream;
    int b_own_pcr_stream; /* pcr_stream is a bare record outside the table */
    int i_pmt_version;
    int64_t i_last_pcr;   /* 27 MHz, offset included */
    int b_3dtv;
    int i_sb_leak_rate;
    int i_sb_size;
} ts_program_t;

typedef struct
{
    uint8_t *data;       /* PES header and frame data */
    int i_size;
    int i_pos;
    int i_left;
    ts_stream_t *stream;
    int i_header_size;
    int b_random_access;
    int b_priority;
    int64_t i_dts;       /* 90 kHz, offset included */
    int64_t i_pts;
    uint8_t frame_type;
    int i_ref_pic_idc;
    int b_pulldown;
    int i_pic_struct;
} ts_pes_t;

typedef struct
{
    int i_count;
    int i_cap;
    ts_pes_t **pes;
} ts_pes_list_t;

struct ts_writer_t
{
    int64_t i_out_size;
    uint8_t *out;
    ts_bitstream_t bs;
    int64_t i_slots;
    int i_ts_type;
    int i_ts_id;
    int b_cbr;
    int64_t i_muxrate;
    int i_pat_cc;
    int i_num_programs;
    ts_program_t *program;
    int i_pat_period;  /* ms */
    int i_pcr_period;  /* ms */
    int b_started;
    int i_pat_version;
    int i_network_pid;
    int i_network_id;
    ts_pes_list_t pending;
    int i_num_clocks;
    int i_clocks_cap;
    int64_t *clocks;
    ts_buffer_t sysbuf;
    int64_t i_last_pat_time; /* 27 MHz */
    /* packets sent after their DTS, reported once when the writer closes */
    int64_t i_late_packets;
    int i_late_pid;
    int64_t i_late_dts;
    int64_t i_late_pcr;
};

/* Profile index to profile_idc. */
extern const int ts_avc_profile_idc[10];

/* Set-up. */
ts_stream_t *ts_find_stream( ts_writer_t *w, int pid );
int ts_is_video_format( int format );

/* Packet layer. */
int ts_packet_size( const ts_writer_t *w );
void ts_write_packet_header( ts_writer_t *w, ts_bitstream_t *bs, int pusi, int pid, int afc, int *cc );
int ts_adaptation_field_size( int write_flags, int write_pcr, int au_info_size, int stuffing );
int ts_write_adaptation_field( ts_writer_t *w, ts_bitstream_t *bs, ts_program_t *program, ts_pes_t *pes,
                               int write_pcr, int write_flags, int stuffing, int discontinuity );
int ts_stuff_packet( ts_bitstream_t *bs, int64_t packet_start_bit, int packet_size );
void ts_write_bytes( ts_bitstream_t *bs, const uint8_t *data, int length );
uint32_t ts_crc32( const uint8_t *data, size_t length );
void ts_write_crc32( ts_bitstream_t *bs, int64_t section_start_bit );
void ts_buffer_add( ts_buffer_t *b, int64_t bits );
int ts_update_buffers_and_clock( ts_writer_t *w, int no_clock_entry );

/* Clock values of the slot counter. */
int64_t ts_pcr_of_slot( const ts_writer_t *w, int64_t slot );       /* 27 MHz, offset included */
int64_t ts_slot_start_27mhz( const ts_writer_t *w, int64_t slot );  /* rounded */
int64_t ts_slot_start_trunc( const ts_writer_t *w, int64_t slot );  /* truncated */
int64_t ts_clock_entry( const ts_writer_t *w, int64_t slots );
int ts_pcr_due( const ts_writer_t *w );

/* Program-specific information. */
int ts_write_pat( ts_writer_t *w );
int ts_write_pmt( ts_writer_t *w, ts_program_t *program );
int ts_send_queued_pmt_packet( ts_writer_t *w, ts_program_t *program );
/* Builds the PMT section (table_id to CRC) into buf; returns its size or -1
 * when it does not fit. */
int ts_build_pmt_section( ts_writer_t *w, ts_program_t *program, uint8_t *buf, int size );
void ts_avc_level_and_flags( const ts_video_info_t *video, int *level_idc, int *flags );

/* PES and scheduler. */
void ts_parse_ac3_header( ts_ac3_info_t *info, const uint8_t *data );
int ts_au_information_size( const ts_pes_t *pes );
void ts_write_au_information( ts_bitstream_t *bs, const ts_pes_t *pes );
int ts_write_pcr_only_packet( ts_writer_t *w, int discontinuity );
void ts_free_pes( ts_pes_t *pes );
/* Prints one line for the packets sent after their DTS since the last report. */
void ts_report_late_packets( ts_writer_t *w );

#endif
