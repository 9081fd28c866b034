/*
 * Builds a controlled setting for direct motion-search calls: a real encoder is opened, its
 * reconstruction frame is painted with a synthetic picture, and source blocks are cut out of that
 * same frame, so the right vector is known beforehand. The reference must be filled before a
 * source is predicted from it, and the macroblock placed before sources or search records are
 * made, because their addresses come from the stored position. The recorder swaps the encoder's
 * comparison functions for wrappers that log each reference address as a position and then call
 * the originals. Its state is global, so one recorder may live at a time.
 */
#include "tests/me/me_env.h"

#include <algorithm>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/test_support.h"

namespace pellix_test {

me_env_t::me_env_t( int i_me, int i_subme, int i_merange, int width, int height, int b_cabac )
{
    qenc_param_t param;
    test_param_default( &param, width, height );
    param.b_cabac = b_cabac;
    param.i_log_level = QENC_LOG_ERROR;
    param.analyse.i_me = i_me;
    /* Level 0 would leave the reference without half-pixel planes, which
     * the test's sources are cut from; levels 0 and 1 share the metrics. */
    param.analyse.i_subme = std::max( i_subme, 1 );
    param.analyse.i_merange = i_merange;
    /* every partition, so the reference carries the 4x4 block sums too */
    param.analyse.inter |= QENC_ANALYSE_PSUB16x16 | QENC_ANALYSE_PSUB8x8;
    h = qenc_encoder_open( &param );
    if( !h )
        return;
    // The frame belongs to the encoder, so the destructor closes only h. When the open fails, both
    // pointers stay null and callers must test h first.
    ref = h->fdec;
    h->sh.i_type = SLICE_TYPE_P;
    qenc_macroblock_slice_init( h );
    // Puts back the level the caller asked for, including 0, which was raised to 1 for the open.
    h->mb.i_subpel_refine = i_subme;
    h->mb.b_interlaced = 0;
}

me_env_t::~me_env_t()
{
    if( h )
        qenc_encoder_close( h );
}

void me_env_t::fill_ref( const std::function<int( int, int )> &luma,
                         const std::function<int( int, int, int )> &chroma )
{
    qenc_frame_t *f = ref;
    const int w = 16 * h->mb.i_mb_width, hgt = 16 * h->mb.i_mb_height;
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
            f->plane[0][x + y * f->i_stride[0]] = (pixel)std::clamp( luma( x, y ), 0, 255 );
    // U and V alternate within one plane: chroma column 3 of V (c = 1) lands at sample 2 * 3 + 1 =
    // 7.
    for( int y = 0; y < hgt / 2; y++ )
        for( int x = 0; x < w / 2; x++ )
            for( int c = 0; c < 2; c++ )
                f->plane[1][2 * x + c + y * f->i_stride[1]] = (pixel)std::clamp( chroma( c, x, y ), 0, 255 );
    // The order matters: the half-pixel filter reads samples beyond the picture edges, so the
    // plain border must exist first, and the filtered planes can get their own border only after
    // filtering.
    qenc_frame_expand_border( h, f, 0, 1 );
    qenc_frame_filter( h, f, 0, 1 );
    qenc_frame_expand_border_filtered( h, f, 0, 1 );
}

namespace {

/* Random samples smoothed twice by a 5-tap box, then stretched: detail at
 * every scale above a few pixels, so searches have a slope to follow. */
std::vector<int> smooth_noise( int w, int hgt, uint32_t seed, int gain )
{
    rng_t rng( seed );
    std::vector<int> a( w * hgt ), b( w * hgt );
    for( int &v : a )
        v = (int)( rng.next() & 255 );
    for( int pass = 0; pass < 2; pass++ )
    {
        for( int y = 0; y < hgt; y++ )
            for( int x = 0; x < w; x++ )
            {
                int s = 0;
                // Clamping repeats the edge sample, so the sum has five terms at the borders too
                // and the divisor holds.
                for( int k = -2; k <= 2; k++ )
                    s += a[std::clamp( x + k, 0, w - 1 ) + y * w];
                b[x + y * w] = s / 5;
            }
        for( int y = 0; y < hgt; y++ )
            for( int x = 0; x < w; x++ )
            {
                int s = 0;
                for( int k = -2; k <= 2; k++ )
                    s += b[x + std::clamp( y + k, 0, hgt - 1 ) * w];
                a[x + y * w] = s / 5;
            }
    }
    // Averaging pulled the samples toward the middle, so their distance from 128 is multiplied
    // again: with gain 5, 140 becomes 188, while 100 would give -12 and is clamped to 0.
    for( int &v : a )
        v = std::clamp( 128 + ( v - 128 ) * gain, 0, 255 );
    return a;
}

} // namespace

void me_env_t::fill_ref_texture( uint32_t seed )
{
    const int w = 16 * h->mb.i_mb_width, hgt = 16 * h->mb.i_mb_height;
    std::vector<int> y = smooth_noise( w, hgt, seed, 5 );
    std::vector<int> u = smooth_noise( w / 2, hgt / 2, seed + 1, 4 );
    std::vector<int> v = smooth_noise( w / 2, hgt / 2, seed + 2, 4 );
    fill_ref( [&]( int x, int yy ) { return y[x + yy * w]; },
              [&]( int c, int x, int yy ) { return ( c ? v : u )[x + yy * ( w / 2 )]; } );
}

void me_env_t::place( int x, int y )
{
    qenc_mb_t *mb = &h->mb;
    mb_x = x;
    mb_y = y;
    mb->i_mb_x = x;
    mb->i_mb_y = y;
    mb->i_qp = qp;
    const int r = 4 * h->param.analyse.i_mvrange;
    // Limits are in quarter pixels and let the block reach 24 pixels past the picture edge. With
    // 16 macroblocks across and x = 6, they are 4 * (-96 - 24) = -480 and 4 * (144 + 24) = 672,
    // before the clamp to the level's range.
    mb->mv_min[0] = 4 * ( -16 * x - 24 );
    mb->mv_max[0] = 4 * ( 16 * ( mb->i_mb_width - x - 1 ) + 24 );
    mb->mv_min[1] = 4 * ( -16 * y - 24 );
    mb->mv_max[1] = 4 * ( 16 * ( mb->i_mb_height - y - 1 ) + 24 );
    mb->mv_min_spel[0] = std::clamp( mb->mv_min[0], -r, r - 1 );
    mb->mv_max_spel[0] = std::clamp( mb->mv_max[0], -r, r - 1 );
    mb->mv_min_spel[1] = std::clamp( mb->mv_min[1], -r, r );
    mb->mv_max_spel[1] = std::clamp( mb->mv_max[1], -r, r - 1 );
    for( int k = 0; k < 2; k++ )
    {
        // Full-pixel limits stay 6 pixels inside the subpel ones, leaving room for later
        // fractional steps: -480 gives -120 + 6 = -114.
        mb->mv_min_fpel[k] = ( mb->mv_min_spel[k] >> 2 ) + 6;
        mb->mv_max_fpel[k] = ( mb->mv_max_spel[k] >> 2 ) - 6;
    }
}

void me_env_t::source_from_ref( int mvx, int mvy, int luma_offset )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *f = ref;
    const intptr_t oy = 16 * mb_x + 16 * mb_y * (intptr_t)f->i_stride[0];
    // Interleaved chroma is as wide in samples as luma, so the column offset stays 16 per
    // macroblock while the row offset halves.
    const intptr_t oc = 16 * mb_x + 8 * mb_y * (intptr_t)f->i_stride[1];
    pixel *planes[4];
    for( int k = 0; k < 4; k++ )
        planes[k] = f->filtered[k] + oy;
    qenc_weight_t none = {};
    h->mc.mc_luma( mb->p_fenc[0], QENC_FENC_STRIDE, planes, f->i_stride[0], mvx, mvy, 16, 16, &none );
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
        {
            pixel *p = &mb->p_fenc[0][x + y * QENC_FENC_STRIDE];
            *p = (pixel)std::clamp( *p + luma_offset, 0, 255 );
        }
    h->mc.mc_chroma( mb->p_fenc[1], mb->p_fenc[2], QENC_FENC_STRIDE, f->plane[1] + oc, f->i_stride[1],
                     mvx, mvy, 8, 8 );
}

// Writes luma only; the source chroma keeps what it held before.
void me_env_t::source_fill( const std::function<int( int, int )> &luma )
{
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
            h->mb.p_fenc[0][x + y * QENC_FENC_STRIDE] = (pixel)std::clamp( luma( 16 * mb_x + x, 16 * mb_y + y ), 0, 255 );
}

// The record points into the encoder, the reference and this object's weights, so it must not
// outlive them. Fields not set here, the starting vector among them, are zero.
qenc_me_t me_env_t::search_record( int i_pixel, int px, int py, int bx, int by )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *f = ref;
    qenc_me_t m = {};
    const intptr_t oy = 16 * mb_x + bx + ( 16 * mb_y + by ) * (intptr_t)f->i_stride[0];
    const intptr_t oc = 16 * mb_x + bx + ( 8 * mb_y + by / 2 ) * (intptr_t)f->i_stride[1];
    m.i_pixel = i_pixel;
    m.p_cost_mv = h->mv_cost_table[qp];
    m.weight = weight;
    for( int k = 0; k < 4; k++ )
        m.p_ref_plane[k] = f->filtered[k] + oy;
    m.p_ref_plane[4] = f->plane[1] + oc;
    m.p_ref_weighted = f->filtered[0] + oy;
    m.p_src[0] = mb->p_fenc[0] + bx + by * QENC_FENC_STRIDE;
    // Source U and V lie in separate planes, so both offsets halve, unlike the interleaved
    // reference offset above, which keeps bx whole.
    m.p_src[1] = mb->p_fenc[1] + bx / 2 + by / 2 * QENC_FENC_STRIDE;
    m.p_src[2] = mb->p_fenc[2] + bx / 2 + by / 2 * QENC_FENC_STRIDE;
    m.p_integral = f->integral ? f->integral + oy : nullptr;
    m.i_ref_stride[0] = f->i_stride[0];
    m.i_ref_stride[1] = f->i_stride[1];
    m.mvp[0] = (int16_t)px;
    m.mvp[1] = (int16_t)py;
    return m;
}

namespace {

// Kept outside the recorder object because the wrappers are plain function pointers with no
// argument to carry a context.
struct recorder_state_t
{
    std::vector<std::pair<int, int>> *points = nullptr;
    const pixel *base = nullptr;
    const pixel *lo = nullptr, *hi = nullptr;
    int stride = 0;
    qenc_pixel_functions_t orig;
};
recorder_state_t g_rec;

void note( const pixel *p )
{
    // Addresses outside the padded luma plane, such as blocks interpolated into a buffer, are not
    // full-pixel positions and are dropped.
    if( !g_rec.points || p < g_rec.lo || p >= g_rec.hi )
        return;
    intptr_t off = p - g_rec.base;
    // Rounds to the nearest row so that small negative columns survive: with stride 320, offset
    // 635 gives row 2, column -5. Division truncates toward zero, hence the step down for
    // negatives: -325 gives row -1, column -5.
    intptr_t y = ( off + g_rec.stride / 2 ) / g_rec.stride;
    if( off + g_rec.stride / 2 < 0 && ( off + g_rec.stride / 2 ) % g_rec.stride )
        y--;
    g_rec.points->push_back( { (int)( off - y * g_rec.stride ), (int)y } );
}

// One instance per block size, since the size is the table index and is not passed to the
// function.
template <int I>
int rec_cmp( const pixel *a, int sa, const pixel *b, int sb )
{
    note( b );
    return g_rec.orig.fpel_cmp[I]( a, sa, b, sb );
}
template <int I>
void rec_x3( const pixel *f, const pixel *p0, const pixel *p1, const pixel *p2, int s, int c[3] )
{
    note( p0 ); note( p1 ); note( p2 );
    g_rec.orig.fpel_cmp_x3[I]( f, p0, p1, p2, s, c );
}
template <int I>
void rec_x4( const pixel *f, const pixel *p0, const pixel *p1, const pixel *p2, const pixel *p3, int s, int c[4] )
{
    note( p0 ); note( p1 ); note( p2 ); note( p3 );
    g_rec.orig.fpel_cmp_x4[I]( f, p0, p1, p2, p3, s, c );
}
template <int I>
int rec_sad( const pixel *a, int sa, const pixel *b, int sb )
{
    note( b );
    return g_rec.orig.sad[I]( a, sa, b, sb );
}
template <int I>
void rec_sad_x3( const pixel *f, const pixel *p0, const pixel *p1, const pixel *p2, int s, int c[3] )
{
    note( p0 ); note( p1 ); note( p2 );
    g_rec.orig.sad_x3[I]( f, p0, p1, p2, s, c );
}

template <int I>
void install( qenc_pixel_functions_t *p )
{
    p->fpel_cmp[I] = rec_cmp<I>;
    p->fpel_cmp_x3[I] = rec_x3<I>;
    p->fpel_cmp_x4[I] = rec_x4<I>;
    p->sad[I] = rec_sad<I>;
    p->sad_x3[I] = rec_sad_x3<I>;
}

} // namespace

me_recorder_t::me_recorder_t( me_env_t *env, const qenc_me_t *m )
{
    qenc_frame_t *f = env->ref;
    // Must be copied before the wrappers go in, or they would call themselves without end.
    g_rec.orig = env->h->pixf;
    g_rec.points = &points;
    // The zero-vector address of the record is the origin, so logged points read directly as
    // full-pixel vectors.
    g_rec.base = m->p_ref_weighted;
    g_rec.stride = f->i_stride[0];
    g_rec.lo = f->plane[0] - QENC_PADV * f->i_stride[0] - QENC_PADH;
    g_rec.hi = f->plane[0] + ( f->i_lines[0] + QENC_PADV ) * (intptr_t)f->i_stride[0];
    qenc_pixel_functions_t *p = &env->h->pixf;
    install<0>( p ); install<1>( p ); install<2>( p ); install<3>( p );
    install<4>( p ); install<5>( p ); install<6>( p );
    env_h = env->h;
}

// Writes the whole saved table back into the encoder, so the environment must outlive the
// recorder.
me_recorder_t::~me_recorder_t()
{
    env_h->pixf = g_rec.orig;
    g_rec.points = nullptr;
}

} // namespace pellix_test
