/*
 * Opens an encoder with fixed settings and feeds it frames painted from a function of pixel
 * coordinates, so the lookahead's cost routines can be called without encoding. Construction must
 * succeed before frames are added, because each frame is allocated through the open encoder.
 * Adding and refilling share one routine that writes luma, resets the cached lookahead state and
 * then builds the lowres planes. The frames belong to the environment until its destructor.
 */
#include "tests/slicetype/lowres_env.h"

#include <algorithm>
#include <memory>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

namespace pellix_test {

lowres_env_t::lowres_env_t( int width, int height, int bframes, int subme,
                            const std::function<void( qenc_param_t * )> &tweak )
{
    qenc_param_t param;
    test_param_default( &param, width, height );
    param.i_log_level = QENC_LOG_ERROR;
    param.rc.i_rc_method = QENC_RC_CRF;
    param.rc.f_crf = 23;
    param.rc.i_aq_mode = 0;
    param.rc.b_mbtree = 0;
    param.i_keyint = 250;
    param.i_bframes = bframes;
    param.i_b_adapt = bframes ? 1 : 0;
    param.analyse.i_subme = subme;
    param.analyse.i_weightp = 0;
    // Runs after the defaults, so its values win, but i_b_adapt is not derived again if it changes
    // i_bframes.
    if( tweak )
        tweak( &param );
    h = qenc_encoder_open( &param );
    // A failed open leaves h null and the analysis record zeroed; callers test h before using
    // anything else.
    if( !h )
        return;
    /* The lookahead's analysis: lambda 1 at QP 12, hexagon search. */
    qenc_lookahead_analysis_init( h, &a );
    h->mb.b_interlaced = 0;
}

lowres_env_t::~lowres_env_t()
{
    // Frames go first, while the encoder they were allocated from is still open.
    for( qenc_frame_t *f : frames )
        qenc_frame_delete( f );
    if( h )
        qenc_encoder_close( h );
}

static void fill( qenc_t *h, qenc_frame_t *f, const std::function<int( int, int )> &fn )
{
    const int w = f->i_width[0], hgt = f->i_lines[0];
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
            f->plane[0][x + (intptr_t)y * f->i_stride[0]] = (pixel)std::clamp( fn( x, y ), 0, 255 );
    /* what qenc_frame_pop_unused resets */
    f->b_intra_calculated = 0;
    f->b_scenecut = 1;
    memset( f->f_weighted_cost_delta, 0, sizeof(f->f_weighted_cost_delta) );
    // Has to follow the luma loop, since the lowres planes are derived from those samples.
    qenc_frame_init_lowres( h, f );
}

qenc_frame_t *lowres_env_t::add( const std::function<int( int, int )> &f )
{
    qenc_frame_t *frame = qenc_frame_new( h, 0 );
    if( !frame )
        return nullptr;
    if( !frame->lowres[0] )
    {
        // Not yet in frames, so the destructor would not free it.
        qenc_frame_delete( frame );
        return nullptr;
    }
    // Taken before the push, so the number equals the index in frames: 0 for the first.
    frame->i_frame = (int)frames.size();
    frames.push_back( frame );
    fill( h, frame, f );
    return frame;
}

void lowres_env_t::refill( int i, const std::function<int( int, int )> &f )
{
    fill( h, frames[i], f );
}

int lowres_env_t::num_mbs() const
{
    if( mb_width() <= 2 || mb_height() <= 2 )
        return mb_width() * mb_height();
    // A 32x24 grid gives 30 * 22 = 660.
    return ( mb_width() - 2 ) * ( mb_height() - 2 );
}

bool lowres_env_t::scored( int x, int y ) const
{
    if( mb_width() <= 2 || mb_height() <= 2 )
        return true;
    return x > 0 && y > 0 && x < mb_width() - 1 && y < mb_height() - 1;
}

std::function<int( int, int )> texture( uint32_t seed, int width, int height )
{
    /* Random samples smoothed by a 5x5 box and stretched, over the picture
     * and a 64-pixel margin, so shifted copies stay textured. */
    const int m = 64, w = width + 2 * m, hh = height + 2 * m;
    rng_t rng( seed );
    std::vector<int> a( (size_t)w * hh ), b( (size_t)w * hh );
    for( int &v : a )
        v = (int)( rng.next() & 255 );
    for( int y = 0; y < hh; y++ )
        for( int x = 0; x < w; x++ )
        {
            int s = 0;
            for( int k = -2; k <= 2; k++ )
                s += a[std::clamp( x + k, 0, w - 1 ) + (size_t)y * w];
            b[x + (size_t)y * w] = s / 5;
        }
    for( int y = 0; y < hh; y++ )
        for( int x = 0; x < w; x++ )
        {
            int s = 0;
            for( int k = -2; k <= 2; k++ )
                s += b[x + (size_t)std::clamp( y + k, 0, hh - 1 ) * w];
            // Stretches contrast fourfold around 128: a mean of 140 becomes 176, and 90 would be
            // -24, so it clips to 0.
            a[x + (size_t)y * w] = std::clamp( 128 + ( s / 5 - 128 ) * 4, 0, 255 );
        }
    // Copies of the returned function share this one array, which lives as long as the last of
    // them.
    auto img = std::make_shared<std::vector<int>>( std::move( a ) );
    return [img, m, w, hh]( int x, int y ) {
        return ( *img )[std::clamp( x + m, 0, w - 1 ) + (size_t)std::clamp( y + m, 0, hh - 1 ) * w];
    };
}

} // namespace pellix_test
