/* An open encoder whose reconstruction frame serves as the reference of
 * direct motion-search calls: synthetic reference pictures, source blocks
 * cut from them at a known vector, the macroblock's vector limits, and a
 * recorder of every full-pixel position the search compares. */
#ifndef PELLIX_TESTS_ME_ENV_H
#define PELLIX_TESTS_ME_ENV_H

#include <functional>
#include <utility>
#include <vector>

#include "common/common.h"
#include "encoder/me.h"

namespace pellix_test {

struct me_env_t
{
    qenc_t *h = nullptr;
    qenc_frame_t *ref = nullptr;
    qenc_weight_t weight[3] = {};
    int qp = 26;   /* the encode's own QP: its cost table exists */
    int mb_x = 0, mb_y = 0;

    /* An encoder of width x height with the given search settings. */
    me_env_t( int i_me, int i_subme, int i_merange, int width = 256, int height = 192, int b_cabac = 0 );
    ~me_env_t();

    /* Luma and chroma (U, V) sample functions of the picture coordinates;
     * the borders and half-pixel planes are built as the encoder does. */
    void fill_ref( const std::function<int( int, int )> &luma,
                   const std::function<int( int, int, int )> &chroma );
    /* Smooth random texture in luma and chroma. */
    void fill_ref_texture( uint32_t seed );

    /* The current macroblock and its vector limits (picture borders and
     * the level's vector range, with the full-pixel search border). */
    void place( int x, int y );
    /* The source macroblock is the reference's prediction at the quarter-
     * pixel vector (mvx, mvy), plus offset in luma. */
    void source_from_ref( int mvx, int mvy, int luma_offset = 0 );
    /* The source macroblock's luma as a function of picture coordinates. */
    void source_fill( const std::function<int( int, int )> &luma );

    /* A search record of block size i_pixel at pixel offset (bx, by) of the
     * macroblock, predictor (px, py), unweighted. */
    qenc_me_t search_record( int i_pixel, int px, int py, int bx = 0, int by = 0 );
};

/* Records the full-pixel positions (relative to the block) that the
 * full-pixel comparisons of the search read from the reference luma plane.
 * While alive, the encoder's fpel_cmp and sad slots go through it. */
struct me_recorder_t
{
    me_recorder_t( me_env_t *env, const qenc_me_t *m );
    ~me_recorder_t();
    std::vector<std::pair<int, int>> points;
    qenc_t *env_h = nullptr;
};

} // namespace pellix_test

#endif
