/*
 * Feeds made-up pictures into the filter chain through a table of input functions. build_source
 * installs the table, describes the stream from src and builds the source filter on it, with src
 * itself as the input handle. So src must outlive the chain, and frame_id undoes the sample
 * pattern to tell which picture came out.
 */
#include "tests/frontend/fe_support.h"

#include <string.h>

namespace fe_test {

static mem_source *current;

// Refuses every call, as build_source sets the stream properties and handle itself.
static int mem_open( char *, hnd_t *, cli_video_info_t *, cli_input_opt_t * ) { return -1; }

static int mem_read( cli_pic_t *pic, hnd_t handle, int n )
{
    mem_source *s = (mem_source *)handle;
    // Logged before the range check, so requests past the end are recorded too.
    s->reads.push_back( n );
    if( n >= s->frames )
        return -1;
    const cli_csp_t *csp = cli_get_csp( pic->img.csp );
    int depth = cli_csp_depth_factor( pic->img.csp );
    for( int p = 0; p < pic->img.planes; p++ )
    {
        int w = (int)( pic->img.width * csp->width[p] );
        int h = (int)( pic->img.height * csp->height[p] );
        for( int y = 0; y < h; y++ )
            for( int x = 0; x < w; x++ )
            {
                int v = mem_source::sample( n, p, x, y );
                if( s->value )
                    v = s->value( n, p, x, y );
                // Strides count bytes, so the row offset is added before the cast. Without value,
                // 255 becomes 255 * 257 = 65535.
                if( depth == 2 && s->value )
                    ( (uint16_t *)( pic->img.plane[p] + y * pic->img.stride[p] ) )[x] = (uint16_t)v;
                else if( depth == 2 )
                    ( (uint16_t *)( pic->img.plane[p] + y * pic->img.stride[p] ) )[x] = (uint16_t)( v * 257 );
                else
                    pic->img.plane[p][y * pic->img.stride[p] + x] = (uint8_t)v;
            }
    }
    pic->pts = n < (int)s->pts.size() ? s->pts[n] : n;
    pic->duration = 0;
    return 0;
}

static int mem_close( hnd_t handle )
{
    ( (mem_source *)handle )->closed++;
    return 0;
}

static const cli_input_t mem_input = { mem_open, cli_pic_alloc, mem_read, NULL, cli_pic_clean, mem_close };

void build_source( mem_source *src, cli_video_info_t *info, hnd_t *handle, cli_filter_t *filter )
{
    current = src;
    cli_input = mem_input;
    memset( info, 0, sizeof(*info) );
    info->csp = src->csp;
    info->width = src->width;
    info->height = src->height;
    info->num_frames = src->frames;
    info->fps_num = 25;
    info->fps_den = 1;
    info->sar_width = info->sar_height = 1;
    info->vfr = !src->pts.empty();
    info->timebase_num = 1;
    info->timebase_den = 25;
    filters_register_all();
    *handle = src;
    ASSERT_EQ( filters_init_by_name( "source", handle, filter, info, nullptr, nullptr ), 0 );
}

// Relies on the default pattern: frame 40 stores 280 & 255 = 24, and 24 * 183 = 4392 leaves 40.
int frame_id( const cli_pic_t &pic )
{
    if( pic.img.csp & CLI_CSP_HIGH_DEPTH )
        return ( ( *(uint16_t *)pic.img.plane[0] / 257 ) * 183 ) & 255; /* 183 = 7^-1 mod 256 */
    return ( pic.img.plane[0][0] * 183 ) & 255;
}

qenc_param_t default_param()
{
    qenc_param_t p;
    qenc_param_default( &p );
    return p;
}

} // namespace fe_test
