/* The parts of a run that main strings together around the encoder: module
 * choice, timebase, soft pulldown, timestamps and the qpfile. */
#ifndef PELLIX_FRONTEND_SETUP_H
#define PELLIX_FRONTEND_SETUP_H

#include "frontend/cli.h"
#include "frontend/output.h"

/* Soft pulldown: picture structures (qenc_picture_t.i_pic_struct) repeated
 * with period mod; fps_factor is the mean duration in frame periods. */
typedef struct
{
    int mod;
    uint8_t pattern[24];
    float fps_factor;
} cli_pulldown_t;

extern const cli_pulldown_t cli_pulldown_patterns[7];
/* Durations in frame periods of picture structures 0..9. */
extern const float cli_pic_struct_durations[10];

/* Chooses the output by the muxer name or, for "auto", the output name's
 * extension, adapts the stream flags to it and opens it.  0, or -1 after a
 * logged error. */
int cli_open_output( const char *filename, const char *muxer, qenc_param_t *param,
                     cli_output_opt_t *opt, cli_output_t *output, hnd_t *handle );

/* Chooses the input by the demuxer name or the input name's extension and
 * opens it; *module_name is the name it logs under.  Reduces the stream's
 * aspect and rate and logs the stream.  0, or -1 after a logged error. */
int cli_open_input( char *filename, const char *demuxer, cli_input_opt_t *opt, cli_input_t *input,
                    hnd_t *handle, cli_video_info_t *info, const char **module_name );

/* Gives a constant-rate stream the timebase of its frame rate, then applies
 * --timebase (none: text absent): the stream becomes variable-rate and
 * *multiplier converts input timestamps.  0, or -1 after a logged error. */
int cli_apply_timebase( cli_video_info_t *info, const char *timebase, double *multiplier );

/* Soft pulldown on a constant-rate stream: the flags and the timebase of
 * the pattern.  0 (also when nothing is to be done), or -1 after a logged
 * error. */
int cli_setup_pulldown( qenc_param_t *param, int pulldown );

/* Timebase ticks per frame, at least 1; -1 (logged) when the rate or the
 * timebase cannot give one for a constant-rate stream. */
int64_t cli_ticks_per_frame( const qenc_param_t *param );

/* The timestamps handed to the encoder. */
typedef struct
{
    int pulldown;           /* pattern index; 0 none */
    double multiplier;      /* from --timebase; 0 none */
    int64_t ticks_per_frame;
    double pulldown_pts;
    int64_t largest_pts;    /* initially -1 */
    int64_t second_largest_pts;
    int warnings;           /* repaired timestamps */
} cli_timestamps_t;

void cli_timestamps_init( cli_timestamps_t *ts, int pulldown, double multiplier, int64_t ticks_per_frame );
/* The timestamp of input picture i (in_pts: the picture's own timestamp,
 * used for variable-rate input); sets the picture structure with pulldown,
 * repairs timestamps that do not increase, and remembers the largest two. */
int64_t cli_timestamps_next( cli_timestamps_t *ts, const qenc_param_t *param, int i, int64_t in_pts, int *pic_struct );
/* After the run: the summary of warnings suppressed, if any. */
void cli_timestamps_finish( cli_timestamps_t *ts );

/* Applies the qpfile's line for frame i to the picture (type and QP); a bad
 * line is logged, closes the file and sets *qpfile to none. */
void cli_read_qpfile( FILE **qpfile, qenc_picture_t *pic, int i_frame );

#endif

struct cli_filter_t;

/* Builds the filter chain over the opened input (now the current input
 * module): source, the conversion of Libav-only pixel formats, fix_vfr_pts,
 * the --vf chain (filters separated by '/', options after ':'), then the
 * conversion to the encoder's size and colour space and to 8 bits.  Sets
 * the parameters' size and colour space when they are not given.  On
 * success *handle and *filter are the chain's end, which owns the input.
 * 0, or -1 after a logged error (the chain built so far is freed, the input
 * closed). */
int cli_init_filters( const char *vf, hnd_t *handle, struct cli_filter_t *filter,
                      cli_video_info_t *info, qenc_param_t *param );
