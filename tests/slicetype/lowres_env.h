/* An open encoder and input frames with lowres planes built from synthetic
 * pictures, for direct calls of the lookahead's cost routines. */
#ifndef PELLIX_TESTS_SLICETYPE_LOWRES_ENV_H
#define PELLIX_TESTS_SLICETYPE_LOWRES_ENV_H

#include <functional>
#include <vector>

#include "common/common.h"
#include "encoder/slicetype.h"

namespace pellix_test {

struct lowres_env_t
{
    qenc_t *h = nullptr;
    qenc_mb_analysis_t a = {};
    std::vector<qenc_frame_t *> frames;

    /* Encoder of width x height, CRF, no AQ and no macroblock-tree unless
     * asked; the lookahead's analysis record and search settings. */
    lowres_env_t( int width, int height, int bframes, int subme = 7,
                  const std::function<void( qenc_param_t * )> &tweak = nullptr );
    ~lowres_env_t();

    /* Appends a frame whose luma is f(x, y) (clipped to 0..255), lowres
     * planes and lowres state as the encoder leaves them on input. */
    qenc_frame_t *add( const std::function<int( int, int )> &f );
    /* Gives frame i new content as a recycled frame gets it. */
    void refill( int i, const std::function<int( int, int )> &f );

    int cost( int p0, int p1, int b, int penalty = 0 )
    {
        return qenc_lookahead_frame_cost( h, &a, frames.data(), p0, p1, b, penalty );
    }
    int mb_width() const { return h->mb.i_mb_width; }
    int mb_height() const { return h->mb.i_mb_height; }
    /* Macroblocks that enter the frame costs (all but the outer ring). */
    int num_mbs() const;
    bool scored( int x, int y ) const;
};

/* Smooth random texture, a function of picture coordinates. */
std::function<int( int, int )> texture( uint32_t seed, int width, int height );

} // namespace pellix_test

#endif
