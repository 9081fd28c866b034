/* Removes pixels from the edges of the picture without copying. */
#include "filters/filters.h"

#include <inttypes.h>
#include <stdlib.h>

// Cropping moves the plane pointers and shrinks the reported size. crop_init checks the four
// margins, replaces right and bottom with the output width and height, and puts the filter after
// the previous one; crop_get_frame then adjusts each picture it gets from there. If all margins
// are zero, the filter does not join the chain.
#define NAME "crop"
// Usable only in a function with a fail label, and only once the pointers freed there are
// initialised.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( NAME, QENC_LOG_ERROR, __VA_ARGS__ ); goto fail; } } while( 0 )

typedef struct
{
    hnd_t prev_hnd;
    cli_filter_t prev_filter;
    int dims[4]; /* left, top; after init the output width, height */
    const cli_csp_t *csp;
} crop_hnd_t;

static void crop_help( int longhelp )
{
    printf( "      " NAME ":left,top,right,bottom\n" );
    if( !longhelp )
        return;
    printf( "            removes pixels from the edges of the frame\n" );
}

static int crop_init( hnd_t *handle, cli_filter_t *filter, cli_video_info_t *info, qenc_param_t *param, char *opt_string )
{
    (void)param;
    static const char * const optlist[] = { "left", "top", "right", "bottom", NULL };
    char **opts = NULL;
    crop_hnd_t *h = NULL;
    if( cli_csp_is_invalid( info->csp ) )
    {
        cli_log( NAME, QENC_LOG_ERROR, "invalid csp %d\n", info->csp );
        return -1;
    }
    h = (crop_hnd_t *)calloc( 1, sizeof(crop_hnd_t) );
    if( !h )
        return -1;
    h->csp = cli_get_csp( info->csp );
    opts = filters_split_options( opt_string, optlist );
    if( !opts )
        goto fail;

    for( int i = 0; i < 4; i++ )
    {
        char *opt = filters_get_option( optlist[i], opts );
        FAIL_IF_ERROR( !opt, "%s crop value not specified\n", optlist[i] );
        // The fallback of -1 is caught by the check that follows.
        h->dims[i] = filters_option_to_int( opt, -1 );
        FAIL_IF_ERROR( h->dims[i] < 0, "%s crop value `%s' is less than 0\n", optlist[i], opt );
        // Odd entries are top and bottom. Interlaced input doubles their step, so that both fields
        // lose the same whole lines: a mod_height of 2 becomes 4.
        int dim_mod = i & 1 ? ( h->csp->mod_height << info->interlaced ) : h->csp->mod_width;
        FAIL_IF_ERROR( h->dims[i] % dim_mod, "%s crop value `%s' is not a multiple of %d\n", optlist[i], opt, dim_mod );
    }
    {
        // 64-bit arithmetic keeps huge margins from overflowing before the check. The inner block
        // is needed because C++ forbids the earlier goto to jump past these initialisations.
        int64_t width = (int64_t)info->width - h->dims[0] - h->dims[2];
        int64_t height = (int64_t)info->height - h->dims[1] - h->dims[3];
        FAIL_IF_ERROR( width <= 0 || height <= 0, "invalid output resolution %" PRId64 "x%" PRId64 "\n", width, height );
        h->dims[2] = (int)width;
        h->dims[3] = (int)height;
    }
    filters_free_string_array( opts );
    opts = NULL;

    if( info->width == h->dims[2] && info->height == h->dims[3] )
    {
        free( h );
        return 0;
    }

    info->width = h->dims[2];
    info->height = h->dims[3];
    cli_log( NAME, QENC_LOG_INFO, "cropping to %dx%d\n", info->width, info->height );

    // Saved before both are replaced; a failure above leaves the caller's chain as it was.
    h->prev_filter = *filter;
    h->prev_hnd = *handle;
    *handle = h;
    *filter = crop_filter;
    return 0;
fail:
    filters_free_string_array( opts );
    free( h );
    return -1;
}

static int crop_get_frame( hnd_t handle, cli_pic_t *output, int frame )
{
    crop_hnd_t *h = (crop_hnd_t *)handle;
    if( h->prev_filter.get_frame( h->prev_hnd, output, frame ) )
        return -1;
    output->img.width = h->dims[2];
    output->img.height = h->dims[3];
    int depth = cli_csp_depth_factor( output->img.csp );
    for( int i = 0; i < output->img.planes; i++ )
    {
        // Margins shrink with the plane: a top of 8 skips 4 rows of a half-height chroma plane,
        // and a left of 16 at half width and 2 bytes per sample skips 16 bytes. The stride stays,
        // since the rows still lie in the uncropped picture.
        intptr_t offset = (intptr_t)output->img.stride[i] * (int)( h->dims[1] * h->csp->height[i] );
        offset += (intptr_t)( h->dims[0] * h->csp->width[i] ) * depth;
        output->img.plane[i] += offset;
    }
    return 0;
}

static int crop_release_frame( hnd_t handle, cli_pic_t *pic, int frame )
{
    crop_hnd_t *h = (crop_hnd_t *)handle;
    return h->prev_filter.release_frame( h->prev_hnd, pic, frame );
}

static void crop_free( hnd_t handle )
{
    crop_hnd_t *h = (crop_hnd_t *)handle;
    h->prev_filter.free( h->prev_hnd );
    free( h );
}

cli_filter_t crop_filter = { NAME, crop_help, crop_init, crop_get_frame, crop_release_frame, crop_free, NULL };
