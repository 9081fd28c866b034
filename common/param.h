/* Parameter records: defaults, presets, the key=value parser and the options
 * string.  The public calls are declared in qenc.h; these are the value
 * readers the parser is built from, shared with rate control's zone parser. */
#ifndef QENC_COMMON_PARAM_H
#define QENC_COMMON_PARAM_H

#include <stdint.h>

#include "qenc.h"

/* Each reader sets *b_error on failure and leaves it alone on success. */

/* "1", "true", "yes" give 1; "0", "false", "no" give 0 (exact, case-sensitive). */
int qenc_atobool( const char *str, int *b_error );
/* A whole integer in automatic base (0x hexadecimal, leading 0 octal);
 * nothing may follow it, and it must fit an int. */
int qenc_atoi( const char *str, int *b_error );
/* A whole floating-point number; nothing may follow it. */
float qenc_atof( const char *str, int *b_error );
/* Stores the position of str in the empty-pointer-terminated list into *dst;
 * nonzero and *dst unchanged when it is not there. */
int qenc_parse_enum( const char *str, const char * const *names, int *dst );
/* length comma-separated integers 1..255 into cqm; -1 on a bad or missing
 * element (elements stored before it stay), text after the last ignored. */
int qenc_parse_cqm_list( const char *str, uint8_t *cqm, int length );

#endif
