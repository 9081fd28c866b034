/* libzonte: an MPEG-2 transport-stream multiplexer (ISO/IEC 13818-1).
 *
 * One writer carries one program with its elementary streams.  The caller
 * sets the writer up once, hands it coded frames with 90 kHz timestamps and
 * gets ready transport packets back in a buffer owned by the writer.  Every
 * operation returns 0 on success and -1 on failure; a failure prints one
 * plain line on standard error.  All clocks carry a fixed 10 s offset: frame
 * timestamps receive +900000 on entry, so PCR, PTS and DTS share one origin.
 * The library has no global state, no threads and no locks. */
#ifndef LIBZONTE_LIBZONTE_H
#define LIBZONTE_LIBZONTE_H

#include <stdint.h>

/* Transport stream flavours (i_ts_type). */
enum
{
    TS_TYPE_GENERIC   = 0,
    TS_TYPE_DVB       = 1,
    TS_TYPE_CABLELABS = 2,
    TS_TYPE_ATSC      = 3,
    /* 4: accepted, behaves as generic */
    TS_TYPE_BLU_RAY   = 5,
};

/* Stream formats (i_stream_format). */
enum
{
    MPEG2_VIDEO       = 1,
    AVC_VIDEO         = 2,
    MPEG1_AUDIO       = 32,
    MPEG2_AUDIO       = 33,
    AAC_ADTS_AUDIO    = 34,
    AAC_LATM_AUDIO    = 35,
    AC3_AUDIO         = 36,
    EAC3_AUDIO        = 37,
    LPCM_AUDIO        = 38,
    DTS_AUDIO         = 39,
    DOLBY_LOSSLESS_AUDIO = 40,
    DTS_HD_AUDIO      = 41,
    DTS_HD_MA_AUDIO   = 42,
    EAC3_SECONDARY_AUDIO = 43,
    DTS_HD_SECONDARY_AUDIO = 44,
    PRESENTATION_GRAPHICS = 45,
    INTERACTIVE_GRAPHICS  = 46,
    TEXT_SUBTITLES    = 47,
    SMPTE_302M_AUDIO  = 96,
    LU_A_DATA         = 97,
    VANC_DATA         = 98,
    DVB_SUBTITLE      = 128,
    DVB_TELETEXT      = 129,
    DVB_VBI           = 130,
};

/* One elementary stream of the program. */
typedef struct
{
    int i_pid;
    int i_stream_format;
    int i_stream_id;            /* PES stream_id */
    int i_audio_frame_duration; /* send-ahead lead, 90 kHz ticks (video: set by its set-up) */
    int b_write_lang_code;
    char lang_code[4];          /* three ISO 639 letters and a terminator */
    int i_audio_type;
    int b_has_stream_identifier;
    int i_stream_identifier;    /* component_tag, low 8 bits */
    int b_dvb_au;               /* DVB AU_information in each video PES's first packet */
    int i_dvb_au_frame_rate;    /* AU_frame_rate_code 1..8 */
    int i_hdmv_frame_rate;
    int i_hdmv_aspect_ratio;
    int i_hdmv_video_format;
} ts_stream_params_t;

typedef struct
{
    int i_pmt_pid;
    int i_program_num;
    int i_pcr_pid;
    int i_num_streams;
    ts_stream_params_t *streams;
    int b_is_3dtv;
    int i_sb_leak_rate; /* ATSC smoothing buffer, 22 bits */
    int i_sb_size;      /* ATSC smoothing buffer, 22 bits */
} ts_program_params_t;

/* Cleared by the caller before filling. */
typedef struct
{
    int i_num_programs; /* at most 1 */
    ts_program_params_t *programs;
    int i_ts_id;
    int i_muxrate;      /* bit/s */
    int b_cbr;          /* fill idle slots with null packets */
    int i_ts_type;
    int i_network_pid;  /* 0: none, else 16..8190 */
    int b_legacy_flag;  /* stored, not otherwise used */
    int i_pcr_period;   /* ms, 0: 40 */
    int i_pat_period;   /* ms, 0: 100 */
    int i_network_id;   /* 0: 0xFF01 */
} ts_main_params_t;

/* One coded frame: a video access unit or an audio frame. */
typedef struct
{
    uint8_t *data;
    int i_size;
    int i_pid;
    int64_t i_dts;  /* 90 kHz */
    int64_t i_pts;  /* 90 kHz */
    int b_random_access;
    int b_priority;
    uint8_t frame_type; /* AU_coding_type_information of the DVB AU_information */
    int i_ref_pic_idc;
    int b_write_pulldown_info;
    int i_pic_struct;   /* H.264 pic_struct */
} ts_frame_t;

typedef struct
{
    char lang_code[4];
    int i_subtitling_type;
    int i_composition_page_id;
    int i_ancillary_page_id;
} ts_dvb_subtitle_t;

typedef struct
{
    char lang_code[4];
    int i_teletext_type;
    int i_magazine_number;
    int i_page_number;
} ts_dvb_teletext_t;

typedef struct
{
    int i_field_parity;
    int i_line_offset;
} ts_dvb_vbi_line_t;

typedef struct
{
    int i_data_service_id;
    int i_num_lines;
    ts_dvb_vbi_line_t *lines;
} ts_dvb_vbi_service_t;

typedef struct ts_writer_t ts_writer_t;

ts_writer_t *ts_create_writer( void );
int ts_setup_transport_stream( ts_writer_t *w, ts_main_params_t *params );

/* H.264: level is level_idc (9 for level 1b); profile is an index 0..9 into
 * profile_idc 66, 77, 100, 110, 122, 244 and the intra forms 110, 122, 244, 44.
 * vbv_maxrate in bit/s, vbv_bufsize in bits. */
int ts_setup_mpegvideo_stream( ts_writer_t *w, int pid, int level, int profile, int vbv_maxrate, int vbv_bufsize );
int ts_setup_mpeg2_aac_stream( ts_writer_t *w, int pid, int profile, int channel_map );
int ts_setup_mpeg4_aac_stream( ts_writer_t *w, int pid, int profile_and_level, int channels );
int ts_setup_302m_stream( ts_writer_t *w, int pid, int bit_depth, int channels );
int ts_setup_dvb_subtitles( ts_writer_t *w, int pid, int has_dds, int num_subtitles, ts_dvb_subtitle_t *subtitles );
int ts_setup_dvb_teletext( ts_writer_t *w, int pid, int num_teletexts, ts_dvb_teletext_t *teletexts );
int ts_setup_dvb_vbi( ts_writer_t *w, int pid, int num_vbis, ts_dvb_vbi_service_t *vbi_services );

/* Multiplexes the frames of the previous call and keeps these pending; a
 * count of 0 flushes.  *out (owned by the writer, valid until the next call)
 * and *len receive the packets written; *pcr_list one 27 MHz end time per
 * packet (none when nothing was written). */
int ts_write_frames( ts_writer_t *w, ts_frame_t *frames, int num_frames, uint8_t **out, int *len, int64_t **pcr_list );
int ts_close_writer( ts_writer_t *w );

#endif
