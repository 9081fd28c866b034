/* Motion search of one block against one reference: the start from the
 * predicted vector and the caller's candidates, the full-pixel patterns
 * (diamond, hexagon, uneven multi-hexagon, exhaustive and its Hadamard
 * re-ranking form), then the sub-pixel refinement. */
#include "encoder/me.h"

#include "encoder/me_common.h"

#include <stdlib.h>
#include <string.h>

/* Half-pixel and quarter-pixel iterations by refinement level: the later
 * quarter-pixel pass (columns 0, 1), the refinement ending every search
 * (columns 2, 3). */
const uint8_t qenc_subpel_iterations[][4] =
{
    { 0, 0, 0, 0 },
    { 1, 1, 0, 0 },
    { 0, 1, 1, 0 },
    { 0, 2, 1, 0 },
    { 0, 2, 1, 1 },
    { 0, 2, 1, 2 },
    { 0, 0, 2, 2 },
    { 0, 0, 2, 2 },
    { 0, 0, 4, 10 },
    { 0, 0, 4, 10 },
    { 0, 0, 4, 10 },
};

/* The hexagon around a point, repeated so that any three neighbours are
 * consecutive entries. */
const int8_t qenc_hex2[8][2] = { {-1,-2}, {-2,0}, {-1,2}, {1,2}, {2,0}, {1,-2}, {-1,-2}, {-2,0} };
const uint8_t qenc_mod6m1[8] = { 5, 0, 1, 2, 3, 4, 5, 0 };
const int8_t qenc_square1[9][2] = { {0,0}, {0,-1}, {0,1}, {-1,0}, {1,0}, {-1,-1}, {-1,1}, {1,-1}, {1,1} };
/* The 16-point ring of the multi-hexagon search, scaled by the ring number. */
const int8_t qenc_hex4[16][2] =
{
    { 0,-4}, { 0, 4}, {-2,-3}, { 2,-3}, {-4,-2}, { 4,-2}, {-4,-1}, { 4,-1},
    {-4, 0}, { 4, 0}, {-4, 1}, { 4, 1}, {-4, 2}, { 4, 2}, {-2, 3}, { 2, 3},
};
/* Range multiplier (in quarters) by vector disagreement and cost class. */
const uint8_t qenc_range_mul[4][4] = { {3,3,4,4}, {3,4,4,4}, {4,4,4,5}, {4,4,5,6} };
/* Cost thresholds of the multi-hexagon search scale with the block area. */
const uint8_t qenc_size_shift[7] = { 0, 1, 1, 2, 3, 3, 4 };

namespace {

/* The state of one full-pixel search. */
struct fpel_search_t
{
    qenc_t *h;
    qenc_me_t *m;
    int i_pixel;
    const pixel *fenc;
    const pixel *fref;
    int stride;
    const uint16_t *cost_x;   /* indexed by 4 x the full-pixel component */
    const uint16_t *cost_y;
    int min_x, max_x, min_y, max_y;
    int merange;
    int bmx, bmy, bcost;
};

inline int mv_cost( const fpel_search_t *s, int x, int y )
{
    return s->cost_x[4*x] + s->cost_y[4*y];
}

inline const pixel *fref_at( const fpel_search_t *s, int x, int y )
{
    return s->fref + x + (intptr_t)y * s->stride;
}

inline int in_range( const fpel_search_t *s, int x, int y )
{
    return x >= s->min_x && x <= s->max_x && y >= s->min_y && y <= s->max_y;
}

inline void consider( fpel_search_t *s, int cost, int x, int y )
{
    if( cost < s->bcost )
    {
        s->bcost = cost;
        s->bmx = x;
        s->bmy = y;
    }
}

/* Full cost of one point; the best when strictly lower. */
void try_point( fpel_search_t *s, int x, int y )
{
    int cost = s->h->pixf.fpel_cmp[s->i_pixel]( s->fenc, QENC_FENC_STRIDE, fref_at( s, x, y ), s->stride )
             + mv_cost( s, x, y );
    consider( s, cost, x, y );
}

/* Three or four points, costed together, taken in order. */
void try3_at( fpel_search_t *s, const int (*p)[2] )
{
    int c[3];
    s->h->pixf.fpel_cmp_x3[s->i_pixel]( s->fenc, fref_at( s, p[0][0], p[0][1] ), fref_at( s, p[1][0], p[1][1] ),
                                        fref_at( s, p[2][0], p[2][1] ), s->stride, c );
#pragma GCC unroll 3
    for( int k = 0; k < 3; k++ )
        consider( s, c[k] + mv_cost( s, p[k][0], p[k][1] ), p[k][0], p[k][1] );
}

void try4_at( fpel_search_t *s, const int (*p)[2] )
{
    int c[4];
    s->h->pixf.fpel_cmp_x4[s->i_pixel]( s->fenc, fref_at( s, p[0][0], p[0][1] ), fref_at( s, p[1][0], p[1][1] ),
                                        fref_at( s, p[2][0], p[2][1] ), fref_at( s, p[3][0], p[3][1] ), s->stride, c );
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
        consider( s, c[k] + mv_cost( s, p[k][0], p[k][1] ), p[k][0], p[k][1] );
}

/* The same at offsets d from (ox, oy). */
void try3( fpel_search_t *s, int ox, int oy, const int8_t (*d)[2] )
{
    const int p[3][2] = { { ox + d[0][0], oy + d[0][1] }, { ox + d[1][0], oy + d[1][1] }, { ox + d[2][0], oy + d[2][1] } };
    try3_at( s, p );
}

void try4( fpel_search_t *s, int ox, int oy, const int8_t (*d)[2] )
{
    const int p[4][2] = { { ox + d[0][0], oy + d[0][1] }, { ox + d[1][0], oy + d[1][1] },
                          { ox + d[2][0], oy + d[2][1] }, { ox + d[3][0], oy + d[3][1] } };
    try4_at( s, p );
}

const int8_t dia4[4][2] = { {0,-1}, {0,1}, {-1,0}, {1,0} };

void search_dia( fpel_search_t *s )
{
    for( int i = 0; i < s->merange; i++ )
    {
        int ox = s->bmx, oy = s->bmy;
        try4( s, ox, oy, dia4 );
        if( s->bmx == ox && s->bmy == oy )
            break;
        if( !in_range( s, s->bmx, s->bmy ) )
            break;
    }
}

/* The hexagon method: a hexagon, then half hexagons in the direction of
 * each move, then the eight neighbours. */
void search_hex( fpel_search_t *s )
{
    int ox = s->bmx, oy = s->bmy;
    try3( s, ox, oy, &qenc_hex2[1] );
    try3( s, ox, oy, &qenc_hex2[4] );
    if( s->bmx != ox || s->bmy != oy )
    {
        int dir = -1;
#pragma GCC unroll 6
        for( int k = 0; k < 6; k++ )
            if( s->bmx == ox + qenc_hex2[k+1][0] && s->bmy == oy + qenc_hex2[k+1][1] )
                dir = k;
        for( int i = ( s->merange >> 1 ) - 1; i > 0 && in_range( s, s->bmx, s->bmy ); i-- )
        {
            ox = s->bmx;
            oy = s->bmy;
            try3( s, ox, oy, &qenc_hex2[dir] );
            if( s->bmx == ox && s->bmy == oy )
                break;
            int code = 1;
            while( s->bmx != ox + qenc_hex2[dir+code-1][0] || s->bmy != oy + qenc_hex2[dir+code-1][1] )
                code++;
            dir = qenc_mod6m1[dir + code - 1];
        }
    }
    ox = s->bmx;
    oy = s->bmy;
    try4( s, ox, oy, &qenc_square1[1] );
    try4( s, ox, oy, &qenc_square1[5] );
}

/* Points (+-i, 0) for i = start, start + 2, ... below xr, then (0, +-i)
 * below yr, around (ox, oy); only points inside the limits are costed. */
void cross( fpel_search_t *s, int ox, int oy, int start, int xr, int yr )
{
    int i = start;
    if( xr <= QENC_MIN( s->max_x - ox, ox - s->min_x ) )
        for( ; i < xr - 2; i += 4 )
        {
            const int p[4][2] = { { ox + i, oy }, { ox - i, oy }, { ox + i + 2, oy }, { ox - i - 2, oy } };
            try4_at( s, p );
        }
    for( ; i < xr; i += 2 )
    {
        if( ox + i <= s->max_x )
            try_point( s, ox + i, oy );
        if( ox - i >= s->min_x )
            try_point( s, ox - i, oy );
    }
    i = start;
    if( yr <= QENC_MIN( s->max_y - oy, oy - s->min_y ) )
        for( ; i < yr - 2; i += 4 )
        {
            const int p[4][2] = { { ox, oy + i }, { ox, oy - i }, { ox, oy + i + 2 }, { ox, oy - i - 2 } };
            try4_at( s, p );
        }
    for( ; i < yr; i += 2 )
    {
        if( oy + i <= s->max_y )
            try_point( s, ox, oy + i );
        if( oy - i >= s->min_y )
            try_point( s, ox, oy - i );
    }
}

}   // namespace

namespace {

const int8_t octagon[8][2] = { {0,-2}, {-1,-1}, {1,-1}, {-2,0}, {2,0}, {-1,1}, {1,1}, {0,2} };
const int8_t knight[8][2] = { {-1,-2}, {1,-2}, {-2,-1}, {2,-1}, {-2,1}, {2,1}, {-1,2}, {1,2} };
const int8_t corners[4][2] = { {-2,-2}, {-2,2}, {2,-2}, {2,2} };

/* The search range scaled by how much the candidates disagree with the
 * predictor and with each other, and by how good the best cost already is. */
int umh_range( const fpel_search_t *s, const int16_t (*mvc)[2], int i_mvc )
{
    const qenc_me_t *m = s->m;
    const int shift = qenc_size_shift[s->i_pixel];
    int mvd, n;
    if( i_mvc == 1 )
    {
        mvd = s->i_pixel == QENC_PIXEL_16x16 ? 25
            : abs( m->mvp[0] - mvc[0][0] ) + abs( m->mvp[1] - mvc[0][1] );
        n = 1;
    }
    else
    {
        if( s->i_pixel == QENC_PIXEL_16x16 )
        {
            mvd = 0;
            n = i_mvc - 1;
        }
        else
        {
            mvd = abs( m->mvp[0] - mvc[0][0] ) + abs( m->mvp[1] - mvc[0][1] );
            n = i_mvc;
        }
        for( int i = 0; i < i_mvc - 1; i++ )
            mvd += abs( mvc[i][0] - mvc[i+1][0] ) + abs( mvc[i][1] - mvc[i+1][1] );
    }
    int sad_class = s->bcost < ( 1000 >> shift ) ? 0 : s->bcost < ( 2000 >> shift ) ? 1
                  : s->bcost < ( 4000 >> shift ) ? 2 : 3;
    int mvd_class = mvd < 10*n ? 0 : mvd < 20*n ? 1 : mvd < 40*n ? 2 : 3;
    return s->merange * qenc_range_mul[mvd_class][sad_class] >> 2;
}

/* Rings of 16 points at growing distance around (ox, oy); near a limit each
 * point is tested against it. */
void umh_rings( fpel_search_t *s )
{
    const int ox = s->bmx, oy = s->bmy;
    const int dist = QENC_MIN( QENC_MIN( s->max_x - ox, ox - s->min_x ), QENC_MIN( s->max_y - oy, oy - s->min_y ) );
    for( int i = 1; i == 1 || i <= s->merange >> 2; i++ )
    {
        if( 4*i > dist )
        {
#pragma GCC unroll 16
            for( int k = 0; k < 16; k++ )
            {
                int x = ox + i*qenc_hex4[k][0], y = oy + i*qenc_hex4[k][1];
                if( in_range( s, x, y ) )
                    try_point( s, x, y );
            }
        }
        else
#pragma GCC unroll 4
            for( int k = 0; k < 16; k += 4 )
            {
                int p[4][2];
#pragma GCC unroll 4
                for( int j = 0; j < 4; j++ )
                {
                    p[j][0] = ox + i*qenc_hex4[k+j][0];
                    p[j][1] = oy + i*qenc_hex4[k+j][1];
                }
                try4_at( s, p );
            }
    }
}

/* The uneven multi-hexagon search. */
void search_umh( fpel_search_t *s, int pmx, int pmy, const int16_t (*mvc)[2], int i_mvc )
{
    const int shift = qenc_size_shift[s->i_pixel];
    const int ucost1 = s->bcost;
    try4( s, pmx, pmy, dia4 );
    if( pmx || pmy )
        try4( s, 0, 0, dia4 );
    if( s->i_pixel == QENC_PIXEL_4x4 )
    {
        search_hex( s );
        return;
    }
    const int ucost2 = s->bcost;
    if( ( s->bmx || s->bmy ) && ( s->bmx != pmx || s->bmy != pmy ) )
        try4( s, s->bmx, s->bmy, dia4 );
    int cross_start = s->bcost == ucost2 ? 3 : 1;
    const int ox = s->bmx, oy = s->bmy;

    /* Nothing better nearby and already cheap: look a little wider, and
     * stop when that finds nothing either. */
    if( s->bcost == ucost2 && s->bcost < ( 2000 >> shift ) )
    {
        try4( s, ox, oy, &octagon[0] );
        try4( s, ox, oy, &octagon[4] );
        if( s->bcost == ucost1 && s->bcost < ( 500 >> shift ) )
            return;
        if( s->bcost == ucost2 )
        {
            int r = ( s->merange >> 1 ) | 1;
            cross( s, ox, oy, 3, r, r );
            try4( s, ox, oy, &knight[0] );
            try4( s, ox, oy, &knight[4] );
            if( s->bcost == ucost2 )
                return;
            cross_start = r + 2;
        }
    }

    if( i_mvc > 0 )
        s->merange = umh_range( s, mvc, i_mvc );
    cross( s, ox, oy, cross_start, s->merange, s->merange >> 1 );
    try4( s, ox, oy, corners );
    umh_rings( s );
    if( in_range( s, s->bmx, s->bmy ) )
        search_hex( s );
}

}   // namespace

namespace {

/* The state of one sub-pixel refinement. */
struct spel_search_t
{
    qenc_t *h;
    qenc_me_t *m;
    int i_pixel;
    int bw, bh;
    int b_chroma;
    int chroma_dy;
    const uint16_t *cost_x;   /* indexed by the quarter-pixel component */
    const uint16_t *cost_y;
    int bmx, bmy, bcost;
    int bdir;
};

/* Cost of a quarter-pixel vector by the comparison of the full-pixel search. */
int fpel_metric_cost( spel_search_t *s, int mx, int my )
{
    qenc_me_t *m = s->m;
    ALIGNED_16( pixel buf[16*16] );
    int stride = 16;
    pixel *src = s->h->mc.get_ref( buf, &stride, m->p_ref_plane, m->i_ref_stride[0], mx, my, s->bw, s->bh, &m->weight[0] );
    return s->h->pixf.fpel_cmp[s->i_pixel]( m->p_src[0], QENC_FENC_STRIDE, src, stride ) + s->cost_x[mx] + s->cost_y[my];
}

/* The quarter-pixel cost of a vector by the macroblock comparison, with
 * chroma added while it can still win; the best when strictly lower. */
void qpel_try( spel_search_t *s, int mx, int my, int dir )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    ALIGNED_16( pixel buf[16*16] );
    int stride = 16;
    pixel *src = h->mc.get_ref( buf, &stride, m->p_ref_plane, m->i_ref_stride[0], mx, my, s->bw, s->bh, &m->weight[0] );
    int cost = h->pixf.mb_cmp_unaligned[s->i_pixel]( m->p_src[0], QENC_FENC_STRIDE, src, stride )
             + s->cost_x[mx] + s->cost_y[my];
    if( s->b_chroma && cost < s->bcost )
    {
        ALIGNED_16( pixel cbuf[16*8] );
        const int cw = s->bw >> 1, ch = s->bh >> 1;
        h->mc.mc_chroma( cbuf, cbuf + 8, 16, m->p_ref_plane[4], m->i_ref_stride[1], mx, my + s->chroma_dy, cw, ch );
        if( m->weight[1].weightfn )
            m->weight[1].weightfn[cw >> 2]( cbuf, 16, cbuf, 16, &m->weight[1], ch );
        cost += h->pixf.mb_cmp[s->i_pixel + 3]( m->p_src[1], QENC_FENC_STRIDE, cbuf, 16 );
        if( cost < s->bcost )
        {
            if( m->weight[2].weightfn )
                m->weight[2].weightfn[cw >> 2]( cbuf + 8, 16, cbuf + 8, 16, &m->weight[2], ch );
            cost += h->pixf.mb_cmp[s->i_pixel + 3]( m->p_src[2], QENC_FENC_STRIDE, cbuf + 8, 16 );
        }
    }
    if( cost < s->bcost )
    {
        s->bcost = cost;
        s->bmx = mx;
        s->bmy = my;
        s->bdir = dir;
    }
}

/* Half-pixel diamond: the four half-pixel neighbours come from two
 * predictions, the lower and right ones being the upper and left ones moved
 * one full pixel. */
void hpel_diamond( spel_search_t *s, int iters )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    ALIGNED_16( pixel buf[64*18] );
    for( int i = 0; i < iters; i++ )
    {
        const int ox = s->bmx, oy = s->bmy;
        int stride = 64;
        pixel *up = h->mc.get_ref( buf, &stride, m->p_ref_plane, m->i_ref_stride[0], ox, oy - 2,
                                   s->bw, s->bh + 1, &m->weight[0] );
        stride = 64;
        pixel *left = h->mc.get_ref( buf + 32, &stride, m->p_ref_plane, m->i_ref_stride[0], ox - 2, oy,
                                     s->bw + 4, s->bh, &m->weight[0] );
        int c[4];
        h->pixf.fpel_cmp_x4[s->i_pixel]( m->p_src[0], up, up + stride, left, left + 1, stride, c );
        const int d[4][2] = { {0,-2}, {0,2}, {-2,0}, {2,0} };
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
        {
            int mx = ox + d[k][0], my = oy + d[k][1];
            int cost = c[k] + s->cost_x[mx] + s->cost_y[my];
            if( cost < s->bcost )
            {
                s->bcost = cost;
                s->bmx = mx;
                s->bmy = my;
            }
        }
        if( s->bmx == ox && s->bmy == oy )
            break;
    }
}

/* Quarter-pixel diamond; without the flag it never steps straight back. */
void qpel_diamond( spel_search_t *s, int iters, int b_refine_qpel )
{
    const qenc_mb_t *mb = &s->h->mb;
    s->bdir = -1;
    for( int i = 0; i < iters; i++ )
    {
        if( s->bmy <= mb->mv_min_spel[1] || s->bmy >= mb->mv_max_spel[1]
            || s->bmx <= mb->mv_min_spel[0] || s->bmx >= mb->mv_max_spel[0] )
            break;
        const int ox = s->bmx, oy = s->bmy, odir = s->bdir;
        const int d[4][2] = { {0,-1}, {0,1}, {-1,0}, {1,0} };
#pragma GCC unroll 4
        for( int k = 0; k < 4; k++ )
            if( b_refine_qpel || odir < 0 || ( k ^ 1 ) != odir )
                qpel_try( s, ox + d[k][0], oy + d[k][1], k );
        if( s->bmx == ox && s->bmy == oy )
            break;
    }
}

/* Level 1: one check of the four quarter-pixel neighbours by the full-pixel
 * comparison. */
void qpel_square_fast( spel_search_t *s )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    const qenc_mb_t *mb = &h->mb;
    if( !( s->bmy > mb->mv_min_spel[1] && s->bmy < mb->mv_max_spel[1]
           && s->bmx > mb->mv_min_spel[0] && s->bmx < mb->mv_max_spel[0] ) )
        return;
    ALIGNED_16( pixel buf[64*16] );
    const int ox = s->bmx, oy = s->bmy;
    const int d[4][2] = { {0,-1}, {0,1}, {-1,0}, {1,0} };
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
        h->mc.mc_luma( buf + 16*k, 64, m->p_ref_plane, m->i_ref_stride[0], ox + d[k][0], oy + d[k][1],
                       s->bw, s->bh, &m->weight[0] );
    int c[4];
    h->pixf.fpel_cmp_x4[s->i_pixel]( m->p_src[0], buf, buf + 16, buf + 32, buf + 48, 64, c );
#pragma GCC unroll 4
    for( int k = 0; k < 4; k++ )
    {
        int mx = ox + d[k][0], my = oy + d[k][1];
        int cost = c[k] + s->cost_x[mx] + s->cost_y[my];
        if( cost < s->bcost )
        {
            s->bcost = cost;
            s->bmx = mx;
            s->bmy = my;
        }
    }
}

}   // namespace

void qenc_me_refine_subpel( qenc_t *h, qenc_me_t *m, int hpel_iters, int qpel_iters,
                            int *p_halfpel_thresh, int b_refine_qpel )
{
    const qenc_mb_t *mb = &h->mb;
    spel_search_t s;
    s.h = h;
    s.m = m;
    s.i_pixel = m->i_pixel;
    s.bw = qenc_pixel_size[m->i_pixel][0];
    s.bh = qenc_pixel_size[m->i_pixel][1];
    s.b_chroma = mb->b_chroma_me && m->i_pixel <= QENC_PIXEL_8x8;
    s.chroma_dy = qenc_me_chroma_offset( h, m->i_ref );
    s.cost_x = m->p_cost_mv - m->mvp[0];
    s.cost_y = m->p_cost_mv - m->mvp[1];
    s.bmx = m->mv[0];
    s.bmy = m->mv[1];
    s.bcost = m->cost;
    s.bdir = -1;

    /* The predicted vector itself, when the search did not cost it at
     * sub-pixel precision. */
    if( hpel_iters && mb->i_subpel_refine < 3 )
    {
        int px = qenc_clip3( m->mvp[0], mb->mv_min_spel[0] + 2, mb->mv_max_spel[0] - 2 );
        int py = qenc_clip3( m->mvp[1], mb->mv_min_spel[1] + 2, mb->mv_max_spel[1] - 2 );
        if( px != s.bmx || py != s.bmy )
        {
            int cost = fpel_metric_cost( &s, px, py );
            if( cost < s.bcost )
            {
                s.bcost = cost;
                s.bmx = px;
                s.bmy = py;
            }
        }
    }

    hpel_diamond( &s, hpel_iters );

    /* From here on costs are in the macroblock comparison (SATD, chroma). */
    if( !b_refine_qpel && ( s.b_chroma || h->pixf.mb_cmp_unaligned[s.i_pixel] != h->pixf.fpel_cmp[s.i_pixel] ) )
    {
        s.bcost = COST_MAX;
        qpel_try( &s, s.bmx, s.bmy, -1 );
    }

    /* A reference far worse than the best one so far at half-pixel
     * precision is not worth its quarter-pixel stage. */
    if( p_halfpel_thresh )
    {
        if( ( s.bcost * 7 ) >> 3 > *p_halfpel_thresh )
        {
            m->cost = s.bcost;
            m->mv[0] = (int16_t)s.bmx;
            m->mv[1] = (int16_t)s.bmy;
            return;
        }
        if( s.bcost < *p_halfpel_thresh )
            *p_halfpel_thresh = s.bcost;
    }

    if( mb->i_subpel_refine != 1 )
        qpel_diamond( &s, qpel_iters, b_refine_qpel );
    else
        qpel_square_fast( &s );

    m->cost = s.bcost;
    m->mv[0] = (int16_t)s.bmx;
    m->mv[1] = (int16_t)s.bmy;
    m->cost_mv = s.cost_x[s.bmx] + s.cost_y[s.bmy];
}

void qenc_me_refine_qpel( qenc_t *h, qenc_me_t *m )
{
    if( m->i_pixel <= QENC_PIXEL_8x8 )
        m->cost -= m->i_ref_cost;
    const uint8_t *iters = qenc_subpel_iterations[h->mb.i_subpel_refine];
    qenc_me_refine_subpel( h, m, iters[0], iters[1], NULL, 1 );
}

void qenc_me_refine_qpel_dupref( qenc_t *h, qenc_me_t *m, int *p_halfpel_thresh )
{
    const uint8_t *iters = qenc_subpel_iterations[h->mb.i_subpel_refine];
    qenc_me_refine_subpel( h, m, 0, QENC_MIN( 2, iters[3] ), p_halfpel_thresh, 0 );
}

namespace {

/* The exhaustive window around the best, the source's sub-block sums and
 * the block-sum rows of the reference that bound every column's SAD. */
struct ads_window_t
{
    int min_x, max_x, min_y, max_y;
    int width;
    int enc_dc[4];
    const uint16_t *sums;     /* block sums at column 0 of row 0 of the window, row stride s->stride */
    int delta;
    const uint16_t *cost_fpel_mvx;   /* entry x: rate of the horizontal component x */
    int16_t *mvs;             /* column offsets of one row (scratch) */
};

void ads_window( fpel_search_t *s, ads_window_t *w )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    w->min_x = QENC_MAX( s->bmx - s->merange, s->min_x );
    w->max_x = QENC_MIN( s->bmx + s->merange, s->max_x );
    w->min_y = QENC_MAX( s->bmy - s->merange, s->min_y );
    w->max_y = QENC_MIN( s->bmy + s->merange, s->max_y );
    w->width = ( w->max_x - w->min_x + 3 ) & ~3;

    /* 8x8 sub-blocks for the large blocks, 4x4 (in the second sum plane)
     * for the small ones */
    const int b_small = s->i_pixel > QENC_PIXEL_8x8;
    const int d = b_small ? 4 : 8;
    const uint16_t *sums = m->p_integral;
    if( b_small )
        sums += (intptr_t)s->stride * ( h->fdec->i_lines[0] + 2*QENC_PADV );
    ALIGNED_16( static const pixel zero[16*16] ) = {};
    const pixel *src = s->fenc;
    h->pixf.sad_x4[b_small ? QENC_PIXEL_4x4 : QENC_PIXEL_8x8]( zero, src, src + d, src + d*QENC_FENC_STRIDE,
                                                                src + d + d*QENC_FENC_STRIDE, QENC_FENC_STRIDE, w->enc_dc );
    w->delta = d;
    if( s->i_pixel == QENC_PIXEL_16x16 || s->i_pixel == QENC_PIXEL_8x16 || s->i_pixel == QENC_PIXEL_4x8 )
        w->delta = d * s->stride;
    if( s->i_pixel == QENC_PIXEL_8x16 || s->i_pixel == QENC_PIXEL_4x8 )
        w->enc_dc[1] = w->enc_dc[2];
    w->sums = sums + w->min_x + (intptr_t)w->min_y * s->stride;

    const int j = ( -m->mvp[0] ) & 3;
    w->cost_fpel_mvx = h->fpel_mv_cost_table[h->mb.i_qp][j] + ( ( -m->mvp[0] ) >> 2 );
    w->mvs = (int16_t *)h->scratch_buffer;
}

/* Exhaustive search: per row, the columns whose block-sum bound can still
 * beat the best are compared. */
void search_esa( fpel_search_t *s )
{
    qenc_t *h = s->h;
    ads_window_t w;
    ads_window( s, &w );
    for( int y = w.min_y; y <= w.max_y; y++ )
    {
        const int ycost = s->cost_y[4*y];
        if( s->bcost <= ycost )
            continue;
        s->bcost -= ycost;
        const int n = h->pixf.ads[s->i_pixel]( w.enc_dc, w.sums + (intptr_t)( y - w.min_y ) * s->stride, w.delta,
                                              w.cost_fpel_mvx + w.min_x, w.mvs, w.width, s->bcost );
        int i = 0;
        for( ; i < n - 2; i += 3 )
        {
            const int x[3] = { w.min_x + w.mvs[i], w.min_x + w.mvs[i+1], w.min_x + w.mvs[i+2] };
            int c[3];
            h->pixf.fpel_cmp_x3[s->i_pixel]( s->fenc, fref_at( s, x[0], y ), fref_at( s, x[1], y ),
                                             fref_at( s, x[2], y ), s->stride, c );
#pragma GCC unroll 3
            for( int k = 0; k < 3; k++ )
                consider( s, c[k] + w.cost_fpel_mvx[x[k]], x[k], y );
        }
        s->bcost += ycost;
        for( ; i < n; i++ )
            try_point( s, w.min_x + w.mvs[i], y );
    }
}

/* One candidate of the Hadamard re-ranking. */
struct mvsad_t
{
    int16_t x, y;
    int sad;
};

/* Keeps at most limit entries: first by lowering the key threshold toward
 * the best, then by dropping the largest keys. */
int tesa_prune( mvsad_t *list, int n, int limit, int bsad, int sad_thresh )
{
    int t = bsad * sad_thresh >> 3;
    while( n > 2*limit && t > bsad )
    {
        t = ( t + bsad ) >> 1;
        int k = 0;
        for( int i = 0; i < n; i++ )
            if( list[i].sad <= t )
                list[k++] = list[i];
        n = k;
    }
    while( n > limit )
    {
        int worst = 0;
        for( int i = 1; i < n; i++ )
            if( list[i].sad > list[worst].sad )
                worst = i;
        list[worst] = list[--n];
    }
    return n;
}

/* Exhaustive search by SAD keeping the columns close to the best, then
 * the short list ranked again by the Hadamard comparison. */
void search_tesa( fpel_search_t *s )
{
    qenc_t *h = s->h;
    ads_window_t w;
    ads_window( s, &w );
    const int sad_thresh = s->merange <= 16 ? 10 : s->merange <= 24 ? 11 : 12;
    mvsad_t *list = (mvsad_t *)( w.mvs + ( ( w.width + 15 ) & ~15 ) + 4 );
    int n_list = 0;
    int bsad = h->pixf.sad[s->i_pixel]( s->fenc, QENC_FENC_STRIDE, fref_at( s, s->bmx, s->bmy ), s->stride )
             + mv_cost( s, s->bmx, s->bmy );
    for( int y = w.min_y; y <= w.max_y; y++ )
    {
        const int ycost = s->cost_y[4*y];
        if( bsad <= ycost )
            continue;
        bsad -= ycost;
        const int n = h->pixf.ads[s->i_pixel]( w.enc_dc, w.sums + (intptr_t)( y - w.min_y ) * s->stride, w.delta,
                                              w.cost_fpel_mvx + w.min_x, w.mvs, w.width, bsad * 17 >> 4 );
        int c[3];
        for( int i = 0; i < n; i++ )
        {
            const int x = w.min_x + w.mvs[i];
            if( i % 3 == 0 && i < n - 2 )
                h->pixf.sad_x3[s->i_pixel]( s->fenc, fref_at( s, x, y ), fref_at( s, w.min_x + w.mvs[i+1], y ),
                                            fref_at( s, w.min_x + w.mvs[i+2], y ), s->stride, c );
            const int sad = i < n - n % 3 ? c[i % 3]
                          : h->pixf.sad[s->i_pixel]( s->fenc, QENC_FENC_STRIDE, fref_at( s, x, y ), s->stride );
            const int cost = sad + w.cost_fpel_mvx[x];
            if( cost < ( bsad * sad_thresh >> 3 ) )
            {
                list[n_list].x = (int16_t)x;
                list[n_list].y = (int16_t)y;
                list[n_list].sad = cost + ycost;
                n_list++;
                bsad = QENC_MIN( bsad, cost );
            }
        }
        bsad += ycost;
    }
    n_list = tesa_prune( list, n_list, s->merange >> 1, bsad, sad_thresh );
    for( int i = 0; i < n_list; i++ )
        try_point( s, list[i].x, list[i].y );
}

}   // namespace

namespace {

/* Start candidates often repeat a vector already costed, and a repeat never
 * wins: the vectors costed so far (the first 16) are kept to skip them. */
int vector_seen( const int done[][2], int n_done, int mx, int my )
{
    for( int k = 0; k < n_done; k++ )
        if( done[k][0] == mx && done[k][1] == my )
            return 1;
    return 0;
}

void vector_note( int done[][2], int *n_done, int mx, int my )
{
    if( *n_done < 16 )
    {
        done[*n_done][0] = mx;
        done[*n_done][1] = my;
        (*n_done)++;
    }
}

/* Cost of the predicted vector and of the candidates at their own
 * quarter-pixel precision; returns the best's cost, its vector in q. */
int qpel_start( fpel_search_t *s, int bpx, int bpy, const int16_t (*mvc)[2], int i_mvc, int q[2] )
{
    qenc_t *h = s->h;
    qenc_me_t *m = s->m;
    const int bw = qenc_pixel_size[s->i_pixel][0], bh = qenc_pixel_size[s->i_pixel][1];
    int qcost = COST_MAX;
    /* Neighbours often share a vector: a vector costed already gives the
     * same cost again, which never wins (the best is strictly lower). */
    int done[16][2];
    int n_done = 0;
    for( int i = -1; i < i_mvc; i++ )
    {
        int mx = bpx, my = bpy;
        if( i >= 0 )
        {
            if( ( !mvc[i][0] && !mvc[i][1] ) || ( mvc[i][0] == bpx && mvc[i][1] == bpy ) )
                continue;
            mx = qenc_clip3( mvc[i][0], 4*s->min_x, 4*s->max_x );
            my = qenc_clip3( mvc[i][1], 4*s->min_y, 4*s->max_y );
            if( vector_seen( done, n_done, mx, my ) )
                continue;
        }
        vector_note( done, &n_done, mx, my );
        ALIGNED_16( pixel buf[16*16] );
        int stride = 16;
        pixel *src = h->mc.get_ref( buf, &stride, m->p_ref_plane, m->i_ref_stride[0], mx, my, bw, bh, &m->weight[0] );
        int cost = h->pixf.fpel_cmp[s->i_pixel]( s->fenc, QENC_FENC_STRIDE, src, stride )
                 + m->p_cost_mv[mx - m->mvp[0]] + m->p_cost_mv[my - m->mvp[1]];
        if( cost < qcost )
        {
            qcost = cost;
            q[0] = mx;
            q[1] = my;
        }
    }
    return qcost;
}

/* The rounded predictor by its distortion alone, then the rounded
 * candidates with their vector costs. */
void fpel_start( fpel_search_t *s, int pmx, int pmy, const int16_t (*mvc)[2], int i_mvc )
{
    s->bmx = pmx;
    s->bmy = pmy;
    s->bcost = s->h->pixf.fpel_cmp[s->i_pixel]( s->fenc, QENC_FENC_STRIDE, fref_at( s, pmx, pmy ), s->stride );
    /* Rounded candidates often coincide; a repeat never wins. */
    int done[16][2];
    int n_done = 0;
    for( int i = 0; i < i_mvc; i++ )
    {
        int mx = qenc_clip3( ( mvc[i][0] + 2 ) >> 2, s->min_x, s->max_x );
        int my = qenc_clip3( ( mvc[i][1] + 2 ) >> 2, s->min_y, s->max_y );
        if( !( mx || my ) || ( mx == pmx && my == pmy ) )
            continue;
        if( vector_seen( done, n_done, mx, my ) )
            continue;
        vector_note( done, &n_done, mx, my );
        try_point( s, mx, my );
    }
}

}   // namespace

void qenc_me_search( qenc_t *h, qenc_me_t *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh )
{
    const qenc_mb_t *mb = &h->mb;
    fpel_search_t s;
    s.h = h;
    s.m = m;
    s.i_pixel = m->i_pixel;
    s.fenc = m->p_src[0];
    s.fref = m->p_ref_weighted;
    s.stride = m->i_ref_stride[0];
    s.cost_x = m->p_cost_mv - m->mvp[0];
    s.cost_y = m->p_cost_mv - m->mvp[1];
    s.min_x = mb->mv_min_fpel[0];
    s.max_x = mb->mv_max_fpel[0];
    s.min_y = mb->mv_min_fpel[1];
    s.max_y = mb->mv_max_fpel[1];
    s.merange = h->param.analyse.i_merange;

    const int bpx = qenc_clip3( m->mvp[0], 4*s.min_x, 4*s.max_x );
    const int bpy = qenc_clip3( m->mvp[1], 4*s.min_y, 4*s.max_y );
    const int pmx = ( bpx + 2 ) >> 2, pmy = ( bpy + 2 ) >> 2;
    int q[2] = { 0, 0 };
    int qcost = COST_MAX;

    if( mb->i_subpel_refine >= 3 )
    {
        /* Candidates are judged at their own precision; the full-pixel
         * search starts from the best of them rounded, or from zero. */
        s.bmx = s.bmy = 0;
        if( i_mvc > 0 )
        {
            qcost = qpel_start( &s, bpx, bpy, mvc, i_mvc, q );
            s.bmx = ( q[0] + 2 ) >> 2;
            s.bmy = ( q[1] + 2 ) >> 2;
        }
        s.bcost = COST_MAX;
        try_point( &s, s.bmx, s.bmy );
        if( ( bpx || bpy ) && ( s.bmx || s.bmy ) )
            try_point( &s, 0, 0 );
    }
    else
    {
        fpel_start( &s, pmx, pmy, mvc, i_mvc );
        if( pmx || pmy )
            try_point( &s, 0, 0 );
    }

    switch( mb->i_me_method )
    {
        case 0:
            search_dia( &s );
            break;
        case 1:
            search_hex( &s );
            break;
        case 3:
            search_esa( &s );
            break;
        case 4:
            search_tesa( &s );
            break;
        default:
            search_umh( &s, pmx, pmy, mvc, i_mvc );
            break;
    }

    if( qcost < s.bcost )
    {
        m->mv[0] = (int16_t)q[0];
        m->mv[1] = (int16_t)q[1];
        m->cost = qcost;
    }
    else
    {
        m->mv[0] = (int16_t)( 4*s.bmx );
        m->mv[1] = (int16_t)( 4*s.bmy );
        m->cost = s.bcost;
    }
    m->cost_mv = m->p_cost_mv[m->mv[0] - m->mvp[0]] + m->p_cost_mv[m->mv[1] - m->mvp[1]];
    /* The rounded predictor was costed without its vector cost. */
    if( mb->i_subpel_refine <= 2 && s.bmx == pmx && s.bmy == pmy )
        m->cost += m->cost_mv;

    if( mb->i_subpel_refine >= 2 )
    {
        const uint8_t *iters = qenc_subpel_iterations[mb->i_subpel_refine];
        qenc_me_refine_subpel( h, m, iters[2], iters[3], p_halfpel_thresh, 0 );
    }
}
