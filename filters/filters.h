/* The video-filter chain of the front end. */
#ifndef PELLIX_FILTERS_FILTERS_H
#define PELLIX_FILTERS_FILTERS_H

#include "frontend/cli.h"
#include "frontend/pic.h"

typedef struct cli_filter_t cli_filter_t;

/* A filter.  Inserting one wraps the chain built so far: the new state keeps
 * the previous chain handle and a copy of the previous last filter, then the
 * handle and the last filter become the new ones.  Frames are pulled from the
 * end of the chain in increasing order; every picture get_frame gives is
 * handed back through release_frame with the same number. */
struct cli_filter_t
{
    const char *name;
    /* Prints the help lines; the first always, the rest when the level is nonzero. */
    void (*help)( int longhelp );
    /* 0 when the filter inserted itself or is not needed; nonzero after a log line. */
    int (*init)( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string );
    /* 0, or nonzero at the end of the stream or on an error. */
    int (*get_frame)( hnd_t handle, cli_pic_t *output, int frame );
    int (*release_frame)( hnd_t handle, cli_pic_t *pic, int frame );
    /* Frees this filter and, first, everything before it in the chain. */
    void (*free)( hnd_t handle );
    cli_filter_t *next;
};

void filters_register_all( void );
int  filters_init_by_name( const char *name, hnd_t *handle, cli_filter_t *filter,
                           cli_video_info_t *info, qenc_param_t *param, char *opt_string );
void filters_help( int longhelp );

/* Splits on the first character of sep; a part whose predecessor ends with a
 * backslash is joined to it with the separator (the backslash removed); with
 * a positive limit, parts beyond it are joined to the last kept part.  The
 * array ends with a null pointer; none for a null text. */
char **filters_split_string( const char *string, const char *sep, int limit );
void   filters_free_string_array( char **array );
/* key=value or positional values separated by ','; returns key, value, ...,
 * null, or none after logging why the text is refused. */
char **filters_split_options( const char *opt_str, const char * const *options );
/* The value of the last pair with that key; none when absent or empty. */
char  *filters_get_option( const char *name, char **split_options );
int    filters_option_to_int( const char *str, int def );
char  *filters_option_to_string( char *str, char *def );
int    filters_option_to_bool( const char *str, int def );
double filters_option_to_float( const char *str, double def );

extern cli_filter_t source_filter;
extern cli_filter_t cache_filter;
extern cli_filter_t crop_filter;
extern cli_filter_t fix_vfr_pts_filter;
extern cli_filter_t resize_filter;
extern cli_filter_t select_every_filter;
extern cli_filter_t depth_filter;

#endif
