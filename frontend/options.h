/* The command line: option tables, dispatch, help and version. */
#ifndef PELLIX_FRONTEND_OPTIONS_H
#define PELLIX_FRONTEND_OPTIONS_H

#include <getopt.h>

#include "frontend/cli.h"

extern const char cli_short_options[];
/* 162 options and the closing all-zero record. */
extern const struct option cli_long_options[];
#define CLI_LONG_OPTION_COUNT 162

/* Codes of the options the front end handles itself. */
enum
{
    OPT_FRAMES = 256,
    OPT_QPFILE,
    OPT_THREAD_INPUT,
    OPT_QUIET,
    OPT_NOPROGRESS,
    OPT_VISUALIZE,
    OPT_LONGHELP,
    OPT_PROFILE,
    OPT_PRESET,
    OPT_TUNE,
    OPT_SLOWFIRSTPASS,
    OPT_FULLHELP,
    OPT_FPS,
    OPT_MUXER,
    OPT_DEMUXER,
    OPT_INDEX,
    OPT_INTERLACED,
    OPT_TIMEBASE,
    OPT_PULLDOWN,
    OPT_LOG_LEVEL,
    OPT_VIDEO_FILTER,
    OPT_INPUT_FMT,
    OPT_INPUT_RES,
    OPT_INPUT_CSP,
    OPT_INPUT_DEPTH,
    OPT_DTS_COMPRESS,
    OPT_TS_MUXRATE,
    OPT_TS_CBR,
    OPT_TS_VIDEO_PID,
    OPT_TS_PMT_PID,
    OPT_TS_PCR_PID,
    OPT_TS_TYPE,
    OPT_TS_EXTRA,
    OPT_TS_DVB_AU,
    OPT_TIMECODE,
    OPT_CAPTIONS,
    OPT_CAPTIONS_ECHOSTAR,
};

/* Name lists, ended by a null pointer; the first entry of the first three is
 * the default. */
extern const char * const cli_muxer_names[];
extern const char * const cli_demuxer_names[];
extern const char * const cli_pulldown_names[];
extern const char * const cli_log_level_names[];
extern const char * const cli_ts_type_names[];
extern const char * const cli_ts_extra_keys[];

/* What the command line asked for beyond the parameters and main's record. */
typedef struct
{
    char *output;                /* -o; "-" is standard output */
    char *input;                 /* the first argument after the options */
    const char *muxer;           /* from cli_muxer_names */
    const char *demuxer;         /* from cli_demuxer_names */
    char *profile;
    char *preset;
    char *tune;
    int b_fast_first_pass;
    int b_thread_input;
    int b_user_ref;              /* --ref or -r given: no automatic reference cap */
    int b_user_fps;
    int b_user_interlaced;
    char *vf;                    /* the --vf chain text */
    char *ts_extra;              /* the --ts-extra text, read after the scan */
    char *captions;              /* the --captions list, read once the rate is known */
    cli_input_opt_t input_opt;
    cli_output_opt_t output_opt;
} cli_parse_t;

/* Reads the command line: the pre-scan for --preset and --tune, the presets,
 * every option in order, --ts-extra, the first-pass lowering and the
 * profile, then the file names.  Returns 0 to go on, 1 when help or the
 * version was printed (the process ends with status 0), -1 after an error
 * (logged, or printed by getopt).  Release with cli_parse_clean. */
int  cli_parse( int argc, char **argv, qenc_param_t *param, cli_opt_t *opt, cli_parse_t *p );
void cli_parse_clean( cli_opt_t *opt, cli_parse_t *p );

/* The --ts-extra entries into the output options; 0 or -1. */
int  cli_parse_ts_extra( const char *text, cli_output_opt_t *out );

/* Help at level 0 (--help), 1 (--longhelp) or 2 (--fullhelp), with the
 * defaults of the given record; to standard output. */
void cli_help( qenc_param_t *defaults, int longhelp );
void cli_print_version( void );

#endif
