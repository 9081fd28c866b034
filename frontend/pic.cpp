/*
 * Sizes, allocates, copies and frees front-end pictures from one table of colour spaces, indexed
 * by the low byte of the colour-space word. The validity check guards that index, so it comes
 * before a row is read. A picture gets its planes and strides in cli_pic_alloc, can then be the
 * target of cli_pic_copy from a picture of the same format and size, and returns to the zeroed
 * state in cli_pic_clean.
 */
#include "frontend/pic.h"

#include <limits.h>
#include <string.h>
#include <strings.h>

#include "common/base.h"
#include "frontend/log.h"

// Rows must stay in the order of the CLI_CSP_ constants, which are used as indexes.
const cli_csp_t cli_csps[] =
{
    { NULL, 0, { 0 }, { 0 }, 0, 0 },
    { "i420", 3, { 1, .5, .5 }, { 1, .5, .5 }, 2, 2 },
    { "yv12", 3, { 1, .5, .5 }, { 1, .5, .5 }, 2, 2 },
    { "nv12", 2, { 1,  1 },     { 1, .5 },     2, 2 },
    { "i422", 3, { 1, .5, .5 }, { 1,  1,  1 }, 2, 1 },
    { "i444", 3, { 1,  1,  1 }, { 1,  1,  1 }, 1, 1 },
    { "bgr",  1, { 3 },         { 1 },         1, 1 },
    { "bgra", 1, { 4 },         { 1 },         1, 1 },
    { "rgb",  1, { 3 },         { 1 },         1, 1 },
};

int cli_csp_is_invalid( int csp )
{
    int csp_mask = csp & CLI_CSP_MASK;
    // With CLI_CSP_OTHER set the low byte counts in another list, so it must not index this table.
    return csp_mask <= CLI_CSP_NONE || csp_mask >= CLI_CSP_MAX || ( csp & CLI_CSP_OTHER );
}

int cli_csp_depth_factor( int csp )
{
    if( cli_csp_is_invalid( csp ) )
        return 0;
    return ( csp & CLI_CSP_HIGH_DEPTH ) ? 2 : 1;
}

const cli_csp_t *cli_get_csp( int csp )
{
    if( cli_csp_is_invalid( csp ) )
        return NULL;
    return cli_csps + ( csp & CLI_CSP_MASK );
}

uint64_t cli_pic_plane_size( int csp, int width, int height, int plane )
{
    int csp_mask = csp & CLI_CSP_MASK;
    if( cli_csp_is_invalid( csp ) || plane < 0 || plane >= cli_csps[csp_mask].planes )
        return 0;
    uint64_t size = (uint64_t)width * height;
    // For i420 at 1920x1080, plane 1 has 2073600 * .5 * .5 = 518400 bytes, doubled for 16-bit
    // samples.
    size = (uint64_t)( (float)size * cli_csps[csp_mask].width[plane] * cli_csps[csp_mask].height[plane] );
    size *= cli_csp_depth_factor( csp );
    return size;
}

int cli_pic_alloc( cli_pic_t *pic, int csp, int width, int height )
{
    memset( pic, 0, sizeof(cli_pic_t) );
    int csp_mask = csp & CLI_CSP_MASK;
    // An invalid word is no error here: the picture keeps its format and size but gets no planes.
    if( cli_csp_is_invalid( csp ) )
        pic->img.planes = 0;
    else
        pic->img.planes = cli_csps[csp_mask].planes;
    pic->img.csp = csp;
    pic->img.width = width;
    pic->img.height = height;
    if( pic->img.planes && ( width <= 0 || height <= 0 ) )
        return -1;
    for( int i = 0; i < pic->img.planes; i++ )
    {
        uint64_t size = cli_pic_plane_size( csp, width, height, i );
        double stride = (double)width * cli_csps[csp_mask].width[i] * cli_csp_depth_factor( csp );
        /* The allocator takes an int; larger planes are refused, not wrapped. */
        if( size > INT_MAX - 64 || stride > INT_MAX )
        {
            // Planes allocated in earlier rounds are freed too.
            cli_pic_clean( pic );
            return -1;
        }
        pic->img.plane[i] = (uint8_t *)qenc_malloc( (int)size );
        if( !pic->img.plane[i] )
        {
            cli_pic_clean( pic );
            return -1;
        }
        pic->img.stride[i] = (int)stride;
    }
    return 0;
}

void cli_pic_clean( cli_pic_t *pic )
{
    for( int i = 0; i < CLI_MAX_PLANES; i++ )
        qenc_free( pic->img.plane[i] );
    memset( pic, 0, sizeof(cli_pic_t) );
}

void cli_plane_copy( uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int w, int h )
{
    // Rows are copied singly because the strides may differ. w is in bytes, and h must not be
    // negative, as the count stops only at zero.
    while( h-- )
    {
        memcpy( dst, src, w );
        dst += i_dst;
        src += i_src;
    }
}

int cli_pic_copy( cli_pic_t *out, cli_pic_t *in )
{
    int csp = in->img.csp & CLI_CSP_MASK;
    if( cli_csp_is_invalid( in->img.csp ) )
    {
        cli_log( "qenc", QENC_LOG_ERROR, "invalid colorspace arg %d\n", in->img.csp );
        return -1;
    }
    // The whole word is compared, so differing flags are refused as well.
    if( in->img.csp != out->img.csp || in->img.height != out->img.height || in->img.width != out->img.width )
    {
        cli_log( "qenc", QENC_LOG_ERROR, "incompatible frame properties\n" );
        return -1;
    }
    /* Copy timing info. */
    out->duration = in->duration;
    out->pts = in->pts;
    // Only the pointer is copied; both pictures then share what it refers to.
    out->opaque = in->opaque;

    for( int i = 0; i < out->img.planes; i++ )
    {
        int height = (int)( in->img.height * cli_csps[csp].height[i] );
        int width = (int)( in->img.width * cli_csps[csp].width[i] );
        width *= cli_csp_depth_factor( in->img.csp );
        cli_plane_copy( out->img.plane[i], out->img.stride[i], in->img.plane[i], in->img.stride[i], width, height );
    }
    return 0;
}

int cli_csp_from_name( const char *psz_name )
{
    // Stops before row 0, whose null name strcasecmp could not take.
    for( int i = CLI_CSP_MAX - 1; i > CLI_CSP_NONE; i-- )
        if( !strcasecmp( cli_csps[i].name, psz_name ) )
            return i;
    return 0;
}
