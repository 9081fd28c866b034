/* YUV4MPEG2 input. */
#include "frontend/input.h"

#include <ctype.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/base.h"

#define Y4M_MAGIC "YUV4MPEG2"
#define Y4M_FRAME_MAGIC "FRAME"
/* Headers carry free X parameters: FFmpeg alone adds two, other tools more. */
#define MAX_YUV4_HEADER 4096
#define MAX_FRAME_HEADER 4096

typedef struct
{
    FILE *fh;
    int next_frame;
    int seq_header_len;
    int frame_header_len;
    uint64_t frame_size;
    uint64_t plane_size[3];
    char frame_params[MAX_FRAME_HEADER + 1];
} y4m_hnd_t;

/* Reads up to the end of the line into buf (at most max - 1 characters, the
 * newline dropped).  Returns the length, -1 at the end of the stream before
 * a newline, -2 for a line longer than max - 1. */
static int y4m_read_line( FILE *fh, char *buf, int max )
{
    for( int i = 0; i < max; i++ )
    {
        int c = fgetc( fh );
        if( c == EOF )
            return -1;
        if( c == '\n' )
        {
            buf[i] = 0;
            return i;
        }
        if( i < max - 1 )
            buf[i] = (char)c;
    }
    return -2;
}

/* The colour space of a C (or XYSCSS=) tag; -1 for one this reader cannot
 * take.  Tags with more than 8 bits per sample ("420p10", "444p16") are
 * refused: reading them as 8-bit planes would misplace every frame. */
static int y4m_parse_csp( const char *tok )
{
    static const struct { const char *prefix; int csp; } map[] =
    {
        { "420", CLI_CSP_I420 }, { "422", CLI_CSP_I422 }, { "444", CLI_CSP_I444 },
    };
    for( size_t i = 0; i < sizeof(map) / sizeof(map[0]); i++ )
    {
        size_t len = strlen( map[i].prefix );
        if( strncmp( tok, map[i].prefix, len ) )
            continue;
        const char *rest = tok + len;
        if( !strcasecmp( rest, "alpha" ) )
            return -1;
        if( ( rest[0] == 'p' || rest[0] == 'P' ) && isdigit( (unsigned char)rest[1] ) && strcmp( rest + 1, "8" ) )
            return -1;
        return map[i].csp;
    }
    return -1;
}

/* A W or H value; -1 for anything but a number that fits an int. */
static int y4m_parse_dim( const char *value )
{
    char *end;
    long v = strtol( value, &end, 10 );
    if( end == value || v > INT_MAX || v < INT_MIN )
        return -1;
    return (int)v;
}

static int y4m_fail( y4m_hnd_t *h )
{
    if( h->fh && h->fh != stdin )
        fclose( h->fh );
    free( h );
    return -1;
}

static int y4m_open_file( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt )
{
    (void)opt;
    y4m_hnd_t *h = (y4m_hnd_t *)calloc( 1, sizeof(y4m_hnd_t) );
    if( !h )
        return -1;
    h->next_frame = 0;
    info->vfr = 0;

    if( !strcmp( psz_filename, "-" ) )
        h->fh = stdin;
    else
        h->fh = fopen( psz_filename, "rb" );
    if( !h->fh )
        return y4m_fail( h );

    h->frame_header_len = strlen( Y4M_FRAME_MAGIC ) + 1;

    /* Read the header line. */
    char header[MAX_YUV4_HEADER + 1] = { 0 };
    int i = y4m_read_line( h->fh, header, sizeof(header) );
    if( i == -2 )
    {
        cli_log( "y4m", QENC_LOG_ERROR, "stream header longer than %d bytes\n", MAX_YUV4_HEADER );
        return y4m_fail( h );
    }
    if( i < 0 || strncmp( header, Y4M_MAGIC, strlen( Y4M_MAGIC ) ) )
    {
        if( i < 0 && !strncmp( header, Y4M_MAGIC, strlen( Y4M_MAGIC ) ) )
            cli_log( "y4m", QENC_LOG_ERROR, "stream header ends before its end of line\n" );
        else
            cli_log( "y4m", QENC_LOG_ERROR, "no %s signature at the start of the stream\n", Y4M_MAGIC );
        return y4m_fail( h );
    }

    h->seq_header_len = i + 1;
    int csp = 0, alt_csp = 0;
    const char *bad_csp = NULL;
    char *save = NULL;
    info->width = info->height = 0;
    for( char *tok = strtok_r( header + strlen( Y4M_MAGIC ), " \t\r", &save ); tok; tok = strtok_r( NULL, " \t\r", &save ) )
    {
        char *value = tok + 1;
        uint32_t n, d;
        switch( *tok )
        {
            case 'W':
                info->width = y4m_parse_dim( value );
                break;
            case 'H':
                info->height = y4m_parse_dim( value );
                break;
            case 'C':
                csp = y4m_parse_csp( value );
                if( csp < 0 )
                    bad_csp = tok;
                break;
            case 'I':
                switch( *value )
                {
                    case 'm':
                        info->interlaced = 1;
                        break;
                    case 't':
                        info->interlaced = 1;
                        info->tff = 1;
                        break;
                    case 'b':
                        info->interlaced = 1;
                        info->tff = 0;
                        break;
                    default:
                        break;
                }
                break;
            case 'F':
                if( sscanf( value, "%u:%u", &n, &d ) == 2 && n && d )
                {
                    qenc_reduce_fraction( &n, &d );
                    info->fps_num = n;
                    info->fps_den = d;
                }
                break;
            case 'A':
                if( sscanf( value, "%u:%u", &n, &d ) == 2 && n && d )
                {
                    qenc_reduce_fraction( &n, &d );
                    info->sar_width = n;
                    info->sar_height = d;
                }
                break;
            case 'X':
                if( !strncmp( "YSCSS=", value, 6 ) )
                    alt_csp = y4m_parse_csp( value + 6 );
                break;
            default:
                break;
        }
    }

    if( bad_csp )
    {
        cli_log( "y4m", QENC_LOG_ERROR, "unsupported colorspace `%s'\n", bad_csp );
        return y4m_fail( h );
    }
    if( info->width <= 0 || info->height <= 0 )
    {
        cli_log( "y4m", QENC_LOG_ERROR, "invalid resolution %dx%d\n", info->width, info->height );
        return y4m_fail( h );
    }

    if( csp > 0 )
        info->csp = csp;
    else if( alt_csp > 0 )
        info->csp = alt_csp;
    else
        info->csp = CLI_CSP_I420;

    info->thread_safe = 1;
    info->num_frames = 0;

    h->frame_size = h->frame_header_len;
    for( i = 0; i < cli_csps[info->csp].planes; i++ )
    {
        h->plane_size[i] = cli_pic_plane_size( info->csp, info->width, info->height, i );
        h->frame_size += h->plane_size[i];
    }

    if( cli_is_regular_file( h->fh ) )
    {
        /* A failed position query leaves the frame count unknown. */
        off_t init_pos = ftello( h->fh );
        off_t i_size = -1;
        if( init_pos >= 0 && !fseeko( h->fh, 0, SEEK_END ) )
            i_size = ftello( h->fh );
        if( init_pos >= 0 )
            fseeko( h->fh, init_pos, SEEK_SET );
        if( i_size >= h->seq_header_len )
        {
            uint64_t frames = (uint64_t)( i_size - h->seq_header_len ) / h->frame_size;
            info->num_frames = frames > INT_MAX ? INT_MAX : (int)frames;
        }
    }

    *p_handle = h;
    return 0;
}

/* Reads one frame: its header, then the planes into pic, or past them when
 * pic is NULL.  Returns 0 for a frame, 1 at the end of the stream (a frame
 * cut short there is reported and left out), -1 for damage. */
static int y4m_read_frame_internal( cli_pic_t *pic, y4m_hnd_t *h )
{
    size_t slen = strlen( Y4M_FRAME_MAGIC );
    char header[8] = { 0 };

    /* Read the frame header without the parameters after the magic. */
    size_t got = fread( header, 1, slen, h->fh );
    if( got == 0 && feof( h->fh ) )
        return 1;
    if( got != slen )
    {
        if( ferror( h->fh ) )
        {
            cli_log( "y4m", QENC_LOG_ERROR, "read error in frame %d\n", h->next_frame );
            return -1;
        }
        cli_log( "y4m", QENC_LOG_WARNING, "frame %d cut short at the end of the input, left out\n", h->next_frame );
        return 1;
    }
    header[slen] = 0;
    if( strncmp( header, Y4M_FRAME_MAGIC, slen ) )
    {
        uint32_t magic = (uint8_t)header[0] | (uint8_t)header[1] << 8 | (uint8_t)header[2] << 16 | (uint32_t)(uint8_t)header[3] << 24;
        /* Print only what is printable of the bytes found. */
        for( size_t k = 0; k < slen; k++ )
            if( !isprint( (unsigned char)header[k] ) )
                header[k] = '.';
        cli_log( "y4m", QENC_LOG_ERROR, "bad header magic (%" PRIx32 " <=> %s) in frame %d\n", magic, header, h->next_frame );
        return -1;
    }

    int i = y4m_read_line( h->fh, h->frame_params, sizeof(h->frame_params) );
    if( i == -1 )
    {
        cli_log( "y4m", QENC_LOG_WARNING, "frame %d cut short at the end of the input, left out\n", h->next_frame );
        return 1;
    }
    if( i == -2 )
    {
        cli_log( "y4m", QENC_LOG_ERROR, "bad frame header! (frame %d: longer than %d bytes)\n", h->next_frame, MAX_FRAME_HEADER );
        return -1;
    }
    int header_len = (int)slen + i + 1;
    h->frame_size = h->frame_size - h->frame_header_len + header_len;
    h->frame_header_len = header_len;

    for( int p = 0; p < 3 && h->plane_size[p]; p++ )
    {
        int error;
        if( pic )
            error = p >= pic->img.planes || fread( pic->img.plane[p], 1, h->plane_size[p], h->fh ) != h->plane_size[p];
        else
        {
            /* Skipped: past the samples, checking they are there. */
            off_t pos = ftello( h->fh );
            error = pos < 0 || fseeko( h->fh, (off_t)h->plane_size[p] - 1, SEEK_CUR ) || fgetc( h->fh ) == EOF;
        }
        if( error )
        {
            if( ferror( h->fh ) )
            {
                cli_log( "y4m", QENC_LOG_ERROR, "read error in frame %d\n", h->next_frame );
                return -1;
            }
            cli_log( "y4m", QENC_LOG_WARNING, "frame %d cut short at the end of the input, left out\n", h->next_frame );
            return 1;
        }
    }
    return 0;
}

static int y4m_read_frame( cli_pic_t *pic, hnd_t handle, int i_frame )
{
    y4m_hnd_t *h = (y4m_hnd_t *)handle;
    /* Frame headers may differ in length, so frames are found by reading
     * each header in turn; skipped samples are only seeked past when the
     * input is a file. */
    int seekable = cli_is_regular_file( h->fh );
    while( i_frame > h->next_frame )
    {
        int ret = y4m_read_frame_internal( seekable ? NULL : pic, h );
        if( ret )
        {
            if( ret < 0 )
                cli_input_error = 1;
            return -1;
        }
        h->next_frame++;
    }
    int ret = y4m_read_frame_internal( pic, h );
    if( ret )
    {
        if( ret < 0 )
            cli_input_error = 1;
        return -1;
    }
    h->next_frame = i_frame + 1;
    return 0;
}

static int y4m_close_file( hnd_t handle )
{
    y4m_hnd_t *h = (y4m_hnd_t *)handle;
    if( !h || !h->fh )
        return 0;
    fclose( h->fh );
    free( h );
    return 0;
}

const cli_input_t y4m_input = { y4m_open_file, cli_pic_alloc, y4m_read_frame, NULL, cli_pic_clean, y4m_close_file };
