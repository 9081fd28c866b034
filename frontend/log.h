/* Front-end diagnostics: the level-filtered log, the progress line, the
 * console title and the interruption flag. */
#ifndef PELLIX_FRONTEND_LOG_H
#define PELLIX_FRONTEND_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "qenc.h"

/* -1 none, 0 error, 1 warning, 2 info, 3 debug (QENC_LOG_*). */
extern int cli_log_level;
/* Set to 1 by the SIGINT handler and by the encode loop's failures. */
extern volatile int cli_abort_flag;

void cli_log( const char *psz_name, int i_level, const char *psz_fmt, ... ) __attribute__((format(printf, 3, 4)));
void cli_printf( int i_level, const char *psz_fmt, ... ) __attribute__((format(printf, 2, 3)));

/* Prints the progress line at most every 250 ms; returns the time of this
 * print, or i_previous when nothing was printed.  last_ts is the stream
 * duration so far in timebase units. */
int64_t cli_print_status( int64_t i_start, int64_t i_previous, int i_frame, int i_frame_total,
                          int64_t i_file, qenc_param_t *param, int64_t last_ts );

void cli_sigint_handler( int sig );

/* Console title.  On a terminal the title is set with the xterm sequence
 * OSC 0; the terminal keeps the previous one on its title stack, from which
 * restore takes it back.  Elsewhere nothing is written. */
void cli_console_title_save( void );
void cli_console_title_set( const char *psz_title );
void cli_console_title_restore( void );
/* Where the title sequences go and whether that is a terminal; the default
 * is standard error, a terminal when isatty says so. */
void cli_console_title_target( FILE *f, int b_terminal );

#endif
