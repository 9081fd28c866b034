/* Headerless planar input. */
#include "frontend/input.h"

#include <ctype.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/base.h"

// Reads planar pictures that carry no header, so size, colour space and bit depth come from the
// options, with the file name as a second source for the size. Opening turns these into samples
// per plane and bytes per frame, and the reads rely on both: frames lie back to back, so frame n
// starts at n times frame_size. A forward jump seeks in a regular file and reads through the
// frames between in other inputs.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "raw", QENC_LOG_ERROR, __VA_ARGS__ ); return -1; } } while( 0 )

typedef struct
{
    FILE *fh;
    int next_frame;
    uint64_t plane_size[CLI_MAX_PLANES]; /* samples */
    uint64_t frame_size;                 /* bytes */
    int bit_depth;
} raw_hnd_t;

// A read returns -1 both at the end of the input and after a read error; this flag tells the two
// apart. The readers set it and do not clear it.
volatile int cli_input_error = 0;

int cli_is_regular_file( FILE *fh )
{
    struct stat st;
    if( fstat( fileno( fh ), &st ) )
        return 1;
    return S_ISREG( st.st_mode );
}

static int raw_in_open_file( char *psz_filename, hnd_t *p_handle, cli_video_info_t *info, cli_input_opt_t *opt )
{
    raw_hnd_t *h = (raw_hnd_t *)calloc( 1, sizeof(raw_hnd_t) );
    if( !h )
        return -1;

    // Each digit in the name is tried as the start of a size. In clip2_640x480.yuv the try at 2
    // stores only a width of 2; the try at 6 matches both numbers and overwrites it with 640.
    if( !opt->resolution )
    {
        /* Try to guess the resolution from the file name. */
        for( char *p = psz_filename; *p; p++ )
            if( isdigit( (unsigned char)*p ) && sscanf( p, "%dx%d", &info->width, &info->height ) == 2 )
                break;
    }
    else if( sscanf( opt->resolution, "%dx%d", &info->width, &info->height ) != 2 )
        info->width = info->height = 0;
    if( !info->width || !info->height )
    {
        free( h );
        FAIL_IF_ERROR( 1, "raw input requires a resolution.\n" );
    }
    if( info->width < 0 || info->height < 0 )
    {
        int w = info->width, h_ = info->height;
        free( h );
        FAIL_IF_ERROR( 1, "invalid resolution %dx%d\n", w, h_ );
    }

    if( opt->colorspace )
    {
        info->csp = cli_csp_from_name( opt->colorspace );
        if( !info->csp )
        {
            free( h );
            FAIL_IF_ERROR( 1, "unsupported colorspace `%s'\n", opt->colorspace );
        }
    }
    else
        info->csp = CLI_CSP_I420;

    h->bit_depth = opt->bit_depth;
    // The widening after a read relies on this range: its right shift, 2 * depth - 16, would be
    // negative below 8.
    if( h->bit_depth < 8 || h->bit_depth > 16 )
    {
        int depth = h->bit_depth;
        free( h );
        FAIL_IF_ERROR( 1, "unsupported bit depth `%d'\n", depth );
    }
    if( h->bit_depth > 8 )
        info->csp |= CLI_CSP_HIGH_DEPTH;

    if( !strcmp( psz_filename, "-" ) )
        h->fh = stdin;
    else
        h->fh = fopen( psz_filename, "rb" );
    if( !h->fh )
    {
        free( h );
        return -1;
    }
    // On Linux fopen can open a directory for reading, and the failure would only show at the
    // first read.
    struct stat st;
    if( !fstat( fileno( h->fh ), &st ) && S_ISDIR( st.st_mode ) )
    {
        fclose( h->fh );
        free( h );
        FAIL_IF_ERROR( 1, "`%s' is a directory\n", psz_filename );
    }

    info->thread_safe = 1;
    info->num_frames = 0;
    info->vfr = 0;

    const cli_csp_t *csp = cli_get_csp( info->csp );
    for( int i = 0; i < csp->planes; i++ )
    {
        // The size comes in bytes and is added to frame_size before the division. With a depth
        // factor of 2, a plane of 614400 bytes counts in full there and is then kept as 307200
        // samples.
        h->plane_size[i] = cli_pic_plane_size( info->csp, info->width, info->height, i );
        h->frame_size += h->plane_size[i];
        /* Samples per plane. */
        h->plane_size[i] /= cli_csp_depth_factor( info->csp );
    }

    if( cli_is_regular_file( h->fh ) && h->frame_size )
    {
        /* A failed position query leaves the frame count unknown. */
        off_t i_size = -1;
        if( !fseeko( h->fh, 0, SEEK_END ) )
            i_size = ftello( h->fh );
        fseeko( h->fh, 0, SEEK_SET );
        if( i_size > 0 )
        {
            uint64_t n = (uint64_t)i_size / h->frame_size;
            info->num_frames = n > INT_MAX ? INT_MAX : (int)n;
            if( (uint64_t)i_size % h->frame_size )
                cli_log( "raw", QENC_LOG_WARNING, "the input ends with %" PRIu64 " bytes of a frame cut short, left out\n",
                         (uint64_t)i_size % h->frame_size );
        }
    }

    *p_handle = h;
    return 0;
}

/* 0 for a frame, 1 at the end of the input (a frame cut short there is left
 * out), -1 for a read error. */
static int raw_read_frame_internal( cli_pic_t *pic, raw_hnd_t *h )
{
    int error = 0;
    int pixel_depth = cli_csp_depth_factor( pic->img.csp );
    for( int i = 0; i < pic->img.planes && !error; i++ )
    {
        size_t got = fread( pic->img.plane[i], pixel_depth, h->plane_size[i], h->fh );
        error |= got != h->plane_size[i];
        if( error && ferror( h->fh ) )
        {
            cli_log( "raw", QENC_LOG_ERROR, "read error in frame %d\n", h->next_frame );
            cli_input_error = 1;
            return -1;
        }
        // Nothing read for plane 0 is a plain end between two frames and stays silent; any other
        // shortfall means a partial frame.
        if( error && ( i || got ) )
            cli_log( "raw", QENC_LOG_WARNING, "frame %d cut short at the end of the input, left out\n", h->next_frame );
        if( h->bit_depth & 7 )
        {
            /* Widen to 16 bits, repeating the top bits below: full scale stays full scale. */
            uint16_t *plane = (uint16_t *)pic->img.plane[i];
            uint64_t pixel_count = h->plane_size[i];
            int lshift = 16 - h->bit_depth;
            int rshift = 2 * h->bit_depth - 16;
            // For 10 bits the shifts are 6 and 4: 1023 becomes 65472 + 63 = 65535, and 512 becomes
            // 32768 + 32 = 32800.
            for( uint64_t j = 0; j < pixel_count; j++ )
                plane[j] = (uint16_t)( ( plane[j] << lshift ) + ( plane[j] >> rshift ) );
        }
    }
    return error;
}

static int raw_in_read_frame( cli_pic_t *pic, hnd_t handle, int i_frame )
{
    raw_hnd_t *h = (raw_hnd_t *)handle;
    if( i_frame > h->next_frame )
    {
        if( cli_is_regular_file( h->fh ) )
        {
            // Multiplied in 64 bits: frame 5000 of 460800 bytes each starts at 2304000000, too
            // large for a 32-bit int.
            if( fseeko( h->fh, (off_t)( (uint64_t)i_frame * h->frame_size ), SEEK_SET ) )
                return -1;
        }
        else
            while( i_frame > h->next_frame )
            {
                // The caller's picture serves as scratch space here; the wanted frame overwrites
                // it afterwards.
                if( raw_read_frame_internal( pic, h ) )
                    return -1;
                h->next_frame++;
            }
    }
    if( raw_read_frame_internal( pic, h ) )
        return -1;
    h->next_frame = i_frame + 1;
    return 0;
}

static int raw_in_close_file( hnd_t handle )
{
    raw_hnd_t *h = (raw_hnd_t *)handle;
    if( !h || !h->fh )
        return 0;
    fclose( h->fh );
    free( h );
    return 0;
}

// release_frame is NULL because samples are read into the picture's own planes and nothing is lent
// out; the read-ahead wrapper tests for NULL before calling it.
const cli_input_t raw_input = { raw_in_open_file, cli_pic_alloc, raw_in_read_frame, NULL, cli_pic_clean, raw_in_close_file };
