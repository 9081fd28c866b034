/* Closed captions: SCC files timed against an SMPTE timecode and carried as
 * registered user data (ITU-T T.35) SEI, in the ATSC A/53 or EchoStar form. */
#ifndef PELLIX_FRONTEND_CAPTIONS_H
#define PELLIX_FRONTEND_CAPTIONS_H

#include <stdio.h>

#include "frontend/cli.h"

/* One row of the frame rates that can carry captions. */
typedef struct
{
    uint32_t fps_num;
    uint32_t fps_den;
    int timecode_rate;          /* timecode frames per second */
    int cc_count;               /* cc_data triples per picture */
    int every_second_frame;     /* the timecode advances on odd pictures only */
} cli_caption_rate_t;

/* Ended by an all-zero row. */
extern const cli_caption_rate_t cli_caption_rates[];

/* An open SCC file. */
typedef struct
{
    FILE *file;
    int sff;                    /* 1: the data goes in the second field's triple */
    cli_timecode_t timecode;    /* of the next caption word; frames ~0u once exhausted */
    int b_exhausted;            /* no word left to send */
    int b_late_reported;        /* a word placed after its time was reported */
} cli_caption_file_t;

/* The row of a frame rate (numerator and denominator exactly); -1 none. */
int caption_rate_index( uint32_t fps_num, uint32_t fps_den );

/* Checks the --captions list against the stream's rate and opens its file
 * into opt->caption (a cli_caption_file_t); 0, or -1 after a logged error. */
int caption_parse_list( cli_opt_t *opt, const char *list, uint32_t fps_num, uint32_t fps_den, int pulldown );
/* Closes the caption file of opt, if any. */
void caption_close( cli_opt_t *opt );

/* Reads the SCC header and the first timecode; sets opt->drop_frame from
 * it.  0 or -1. */
int caption_open( cli_opt_t *opt, cli_caption_file_t *f );
/* Attaches the caption payload of the picture with the given parity; the
 * encoder frees it.  0, or -1 when nothing could be attached. */
int caption_build_sei( cli_opt_t *opt, qenc_sei_t *sei, int parity );
/* The timecode one timecode frame later (drop-frame when opt->drop_frame). */
void caption_timecode_advance( const cli_opt_t *opt, cli_timecode_t *tc );

/* The payload bytes of one picture into buf (room for 8 + 3 + 3 x 25); the
 * byte count.  Reads the caption word, if due, from f. */
int caption_payload( cli_opt_t *opt, cli_caption_file_t *f, int parity, uint8_t *buf );

#endif
