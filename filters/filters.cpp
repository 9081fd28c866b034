/*
 * Keeps the linked list of video filters and parses the option text handed to them.
 * filters_register_all has to run first, because lookup by name and the help output both walk the
 * list it builds from first_filter. A filter's init can pass its option string to
 * filters_split_options, which cuts it into keys and values with filters_split_string;
 * filters_get_option then picks one value and the filters_option_to_ functions convert it or fall
 * back to a default. The arrays are heap memory that the caller gives back with
 * filters_free_string_array.
 */
#include "filters/filters.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/base.h"

static cli_filter_t *first_filter;

// Walks by pointer to the link, so an empty list and the tail are handled by the same store. A
// filter already present is left alone: resetting its next pointer would cut off everything
// registered after it.
static void register_filter( cli_filter_t *filter )
{
    cli_filter_t **p = &first_filter;
    while( *p )
    {
        if( *p == filter )
            return;
        p = &(*p)->next;
    }
    filter->next = NULL;
    *p = filter;
}

void filters_register_all( void )
{
    register_filter( &source_filter );
    register_filter( &cache_filter );
    register_filter( &crop_filter );
    register_filter( &fix_vfr_pts_filter );
    register_filter( &resize_filter );
    register_filter( &select_every_filter );
    register_filter( &depth_filter );
}

int filters_init_by_name( const char *name, hnd_t *handle, cli_filter_t *filter,
                          cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    for( cli_filter_t *f = first_filter; f; f = f->next )
        if( !strcasecmp( name, f->name ) )
            return f->init( handle, filter, info, param, opt_string ) ? -1 : 0;
    cli_log( "qenc", QENC_LOG_ERROR, "invalid filter `%s'\n", name );
    return -1;
}

void filters_help( int longhelp )
{
    for( cli_filter_t *f = first_filter; f; f = f->next )
        if( f->help )
            f->help( longhelp );
}

/* Out of memory while splitting options is not worth recovering from. */
static void *split_check( void *p )
{
    if( !p )
    {
        fprintf( stderr, "pellix [error]: out of memory while splitting options\n" );
        abort();
    }
    return p;
}

static char *split_strdup( const char *s )
{
    return (char *)split_check( strdup( s ) );
}

char **filters_split_string( const char *string, const char *sep, int limit )
{
    if( !string )
        return NULL;
    char c = sep[0];
    size_t count = 1;
    for( const char *p = string; *p; p++ )
        count += *p == c;
    // Separators plus one is the most parts possible; joins only lower the number, and the zeroed
    // tail supplies the ending null.
    char **split = (char **)split_check( calloc( count + 1, sizeof(char *) ) );
    if( !*string )
        return split;

    size_t n = 0;
    const char *tok = string;
    for( ;; )
    {
        const char *end = strchr( tok, c );
        size_t len = end ? (size_t)( end - tok ) : strlen( tok );
        size_t last_len = n ? strlen( split[n-1] ) : 0;
        int beyond_limit = limit > 0 && n >= (size_t)limit;
        int escaped = !beyond_limit && n && last_len && split[n-1][last_len-1] == '\\';
        if( beyond_limit || escaped )
        {
            /* Join to the last kept part, with the separator between. */
            if( escaped )
                last_len--;
            char *joined = (char *)split_check( malloc( last_len + 1 + len + 1 ) );
            memcpy( joined, split[n-1], last_len );
            joined[last_len] = c;
            memcpy( joined + last_len + 1, tok, len );
            joined[last_len + 1 + len] = 0;
            free( split[n-1] );
            split[n-1] = joined;
        }
        else
        {
            char *part = (char *)split_check( malloc( len + 1 ) );
            memcpy( part, tok, len );
            part[len] = 0;
            split[n++] = part;
        }
        if( !end )
            break;
        tok = end + 1;
    }
    return split;
}

void filters_free_string_array( char **array )
{
    if( !array )
        return;
    for( int i = 0; array[i]; i++ )
        free( array[i] );
    free( array );
}

// A positional value finds its key by its index in the text, which is why none is accepted once a
// named pair has been seen.
char **filters_split_options( const char *opt_str, const char * const *options )
{
    if( !opt_str )
        return NULL;
    char **split = filters_split_string( opt_str, ",", 0 );
    int split_count = 0;
    while( split[split_count] )
        split_count++;
    int options_count = 0;
    while( options[options_count] )
        options_count++;

    char **opts = (char **)split_check( calloc( split_count * 2 + 2, sizeof(char *) ) );
    int n = 0, found_named = 0;
    const char *error = NULL;
    char *bad_key = NULL;
    for( int i = 0; split[i] && !error; i++ )
    {
        // The limit of 2 keeps further equals signs in the value: a=b=c gives a and b=c.
        char **arg = filters_split_string( split[i], "=", 2 );
        if( arg[0] && arg[1] )
        {
            /* key=value */
            int known = 0;
            for( int k = 0; k < options_count; k++ )
                known |= !strcmp( options[k], arg[0] );
            if( !known )
            {
                error = "Invalid option '%s'\n";
                // arg is freed at the end of this pass, so the message needs its own copy of the
                // key.
                bad_key = split_strdup( arg[0] );
            }
            else
            {
                found_named = 1;
                opts[n++] = split_strdup( arg[0] );
                opts[n++] = split_strdup( arg[1] );
            }
        }
        else if( found_named )
            error = "Ordered option given after named\n";
        else if( i >= options_count )
            error = "Too many options given\n";
        else
        {
            /* A positional value takes the key at its position. */
            opts[n++] = split_strdup( options[i] );
            // An empty slot still uses up a position: ",480" with width and height as the first
            // keys stores an empty width, which filters_get_option reports as absent.
            opts[n++] = split_strdup( arg[0] ? arg[0] : "" );
        }
        filters_free_string_array( arg );
    }
    filters_free_string_array( split );
    if( error )
    {
        if( bad_key )
            cli_log( "options", QENC_LOG_ERROR, error, bad_key );
        else
            cli_log( "options", QENC_LOG_ERROR, "%s", error );
        free( bad_key );
        filters_free_string_array( opts );
        return NULL;
    }
    return opts;
}

// The result points into split_options and dies with it. As only the last match counts,
// width=640,width= yields null, not 640.
char *filters_get_option( const char *name, char **split_options )
{
    if( !split_options )
        return NULL;
    int last = -1;
    for( int i = 0; split_options[i]; i += 2 )
        if( !strcmp( split_options[i], name ) )
            last = i;
    if( last >= 0 && split_options[last+1][0] )
        return split_options[last+1];
    return NULL;
}

int filters_option_to_int( const char *str, int def )
{
    if( !str || !*str )
        return def;
    // Base 0 reads 0x10 as 16 and 010 as 8; trailing text, as in 12px, gives def.
    char *end;
    long v = strtol( str, &end, 0 );
    if( *end || v > INT32_MAX || v < INT32_MIN )
        return def;
    return (int)v;
}

char *filters_option_to_string( char *str, char *def )
{
    return str ? str : def;
}

// def applies only to a null text; an empty or unrecognised one counts as false.
int filters_option_to_bool( const char *str, int def )
{
    if( !str )
        return def;
    return !strcasecmp( str, "true" ) || !strcmp( str, "1" ) || !strcasecmp( str, "yes" );
}

double filters_option_to_float( const char *str, double def )
{
    if( !str || !*str )
        return def;
    char *end;
    double v = strtod( str, &end );
    return *end ? def : v;
}
