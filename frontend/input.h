/* Input modules of the front end. */
#ifndef PELLIX_FRONTEND_INPUT_H
#define PELLIX_FRONTEND_INPUT_H

#include "frontend/cli.h"
#include "frontend/pic.h"

extern const cli_input_t raw_input;
extern const cli_input_t y4m_input;
extern const cli_input_t avs_input;
extern const cli_input_t lavf_input;
/* Wraps the current input (cli_input); its open_file takes the wrapped
 * handle in *p_handle and copies the wrapped picture routines into this
 * record. */
extern cli_input_t thread_input;

/* Set by an input whose reading stopped at damage rather than at the end of
 * the stream (a bad frame header, a read error): the run then fails. */
extern volatile int cli_input_error;

/* 1 when the stream is a regular file, or when its status cannot be read. */
int cli_is_regular_file( FILE *fh );

#endif
