/* The command-line front end: the records shared by its inputs, filters,
 * outputs and main. */
#ifndef PELLIX_FRONTEND_CLI_H
#define PELLIX_FRONTEND_CLI_H

#include <stdint.h>
#include <stdio.h>

#include "qenc.h"
#include "frontend/log.h"

typedef void *hnd_t;

struct cli_pic_t;

/* The stream description an input fills and every filter may change. */
typedef struct
{
    int csp;            /* front-end colour-space word */
    uint32_t fps_num;
    uint32_t fps_den;
    int height;
    int interlaced;
    int num_frames;     /* 0: unknown */
    uint32_t sar_width;
    uint32_t sar_height;
    int tff;
    int thread_safe;    /* the input may be read from another thread */
    uint32_t timebase_num;
    uint32_t timebase_den;
    int vfr;            /* timestamps come from the input */
    int width;
} cli_video_info_t;

/* Options handed to an input's open_file. */
typedef struct
{
    char *index_file;
    char *format;
    char *resolution;
    char *colorspace;
    int bit_depth;
    char *timebase;
} cli_input_opt_t;

/* One extra elementary stream of the transport-stream output. */
typedef struct
{
    char *filename;
    int bitrate;
    int pid;
    char lang[4];
    /* Working fields of the transport-stream output. */
    int frame_size;         /* bytes per frame: AC-3 and MPEG audio only */
    FILE *file;
    int frame_duration;     /* 90 kHz ticks per frame */
    int64_t next_pts;       /* 90 kHz ticks */
    int due;                /* frames to read in the current call */
    int header_used;
    uint8_t header[7];      /* first bytes of an AAC or LATM file */
    int sample_rate;
    int channels;
} cli_ts_extra_t;

#define CLI_TS_EXTRA_MAX 20

/* Options handed to an output's open_file. */
typedef struct
{
    int use_dts_compress;
    int ts_muxrate;
    int ts_type;        /* 0 generic, 1 dvb, 2 cablelabs */
    int ts_cbr;
    int ts_video_pid;
    int ts_pmt_pid;
    int ts_pcr_pid;
    int num_ts_extras;
    cli_ts_extra_t ts_extra[CLI_TS_EXTRA_MAX];
    int ts_dvb_au;
} cli_output_opt_t;

/* A start timecode and the running timecode of the captions. */
typedef struct
{
    unsigned hours;
    unsigned minutes;
    unsigned seconds;
    unsigned frames;
} cli_timecode_t;

/* Main's own options and working state. */
typedef struct
{
    int progress;
    hnd_t hin;
    hnd_t hout;
    FILE *qpfile;
    double timebase_convert_multiplier;
    int pulldown;
    int caption_rate_found;
    int caption_rate;
    int drop_frame;
    cli_timecode_t timecode;
    int num_captions;
    void *caption;
    int captions_echostar;
} cli_opt_t;

/* An input module. */
typedef struct
{
    int (*open_file)( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt );
    int (*picture_alloc)( struct cli_pic_t *pic, int csp, int width, int height );
    int (*read_frame)( struct cli_pic_t *pic, hnd_t handle, int i_frame );
    int (*release_frame)( struct cli_pic_t *pic, hnd_t handle );
    void (*picture_clean)( struct cli_pic_t *pic );
    int (*close_file)( hnd_t handle );
} cli_input_t;

/* The current input module (main's working copy; the source filter reads
 * through it). */
extern cli_input_t cli_input;

#endif
