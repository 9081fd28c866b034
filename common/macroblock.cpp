/* The macroblock record: allocation, per-picture and per-slice set-up, the
 * neighbour cache and the boundary strengths. */
#include "common/common.h"

#include <stdlib.h>

#include <type_traits>

const uint8_t qenc_mb_type_list_use[QENC_MBTYPE_MAX][2][2] =
{
    {{0,0},{0,0}}, {{0,0},{0,0}}, {{0,0},{0,0}}, {{0,0},{0,0}}, /* intra */
    {{1,1},{0,0}},                                              /* P_L0 */
    {{0,0},{0,0}},                                              /* P_8x8 */
    {{1,1},{0,0}},                                              /* P_SKIP */
    {{0,0},{0,0}},                                              /* B_DIRECT */
    {{1,1},{0,0}}, {{1,0},{0,1}}, {{1,1},{0,1}},                /* B_L0_* */
    {{0,1},{1,0}}, {{0,0},{1,1}}, {{0,1},{1,1}},                /* B_L1_* */
    {{1,1},{1,0}}, {{1,0},{1,1}}, {{1,1},{1,1}},                /* B_BI_* */
    {{0,0},{0,0}},                                              /* B_8x8 */
    {{0,0},{0,0}},                                              /* B_SKIP */
};

const uint8_t qenc_mb_type_saved[QENC_MBTYPE_MAX] =
{
    I_4x4, I_4x4, I_16x16, I_PCM, P_L0, P_8x8, P_SKIP, B_DIRECT,
    B_L0_L0, B_L0_L1, B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI,
    B_8x8, B_SKIP
};

const uint8_t qenc_block_cache_index[27] =
{
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,
    9, 10, 17, 18,
    33, 34, 41, 42,
    44, 46, 47
};


/* Left-neighbour index rows: intra modes, luma counts, chroma counts, 4x4
 * rows and 8x8 rows, each for cache rows 1..4. */
const uint8_t qenc_left_index_tables[4][20] =
{
    { 4, 5, 6, 3,  3,  7, 11, 15, 17, 19, 21, 23, 0, 1, 2, 3, 0, 0, 1, 1 }, /* default */
    { 4, 4, 5, 5,  3,  3,  7,  7, 17, 17, 21, 21, 0, 0, 1, 1, 0, 0, 0, 0 }, /* A */
    { 6, 6, 3, 3, 11, 11, 15, 15, 19, 19, 23, 23, 2, 2, 3, 3, 1, 1, 1, 1 }, /* B */
    { 4, 6, 4, 6,  3, 11,  3, 11, 17, 17, 21, 21, 0, 2, 0, 2, 0, 1, 0, 1 }, /* C */
};
enum { LI_INTRA = 0, LI_NNZ = 4, LI_NNZ_C = 8, LI_B4 = 12, LI_B8 = 16 };

/* Rectangle fills of the cache: rows are 8 entries apart. */
/* The cache rows are 8 entries apart; blocks are 1, 2 or 4 entries wide
 * (any other width takes the plain loop).  Each row is one store of a
 * width known at compile time. */
void qenc_cache_fill4( void *dst, int w, int hgt, uint32_t v )
{
    uint8_t *d = (uint8_t *)dst;
    const uint64_t v2 = v * 0x100000001ULL;
    if( w == 4 )
        for( int y = 0; y < hgt; y++ )
        {
            memcpy( d + 32*y, &v2, 8 );
            memcpy( d + 32*y + 8, &v2, 8 );
        }
    else if( w == 2 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 32*y, &v2, 8 );
    else
        for( int y = 0; y < hgt; y++ )
            for( int x = 0; x < w; x++ )
                memcpy( d + 32*y + 4*x, &v, 4 );
}

void qenc_cache_fill2( void *dst, int w, int hgt, uint32_t v )
{
    uint16_t *d = (uint16_t *)dst;
    for( int y = 0; y < hgt; y++ )
        for( int x = 0; x < w; x++ )
            d[x + 8*y] = (uint16_t)v;
}

void qenc_cache_fill1( void *dst, int w, int hgt, uint8_t v )
{
    uint8_t *d = (uint8_t *)dst;
    const uint32_t v4 = v * 0x01010101u;
    if( w == 4 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 8*y, &v4, 4 );
    else if( w == 2 )
        for( int y = 0; y < hgt; y++ )
            memcpy( d + 8*y, &v4, 2 );
    else
        for( int y = 0; y < hgt; y++ )
            memset( d + 8*y, v, w );
}

void qenc_copy_column8( pixel *dst, const pixel *src )
{
    for( int i = 0; i < 8; i++ )
        dst[i*QENC_FDEC_STRIDE] = src[i*QENC_FDEC_STRIDE];
}

void qenc_macroblock_prefetch_fenc( qenc_t *h, qenc_frame_t *frame, int mb_x, int mb_y )
{
    int sy = frame->i_stride[0], sc = frame->i_stride[1];
    h->mc.prefetch_fenc( frame->plane[0] + 16*mb_x + 16*mb_y*sy, sy,
                         frame->plane[1] + 16*mb_x + 8*mb_y*sc, sc, mb_x );
}

int qenc_macroblock_cache_allocate( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int n = mb->i_mb_count;
    mb->i_mb_stride = mb->i_mb_width;
    mb->i_b8_stride = mb->i_mb_width * 2;
    mb->i_b4_stride = mb->i_mb_width * 4;
    mb->b_interlaced = h->param.b_interlaced;

#define ALLOC( var, size ) do { var = (std::remove_reference_t<decltype(var)>)qenc_malloc( size ); if( !var ) return -1; } while( 0 )
    ALLOC( mb->qp, n );
    ALLOC( mb->cbp, 2*n );
    ALLOC( mb->direct_mask, n );
    ALLOC( mb->transform_size, n );
    ALLOC( mb->slice_table, 4*n );
    memset( mb->slice_table, 0xff, 4*n ); /* -1: not coded yet */
    ALLOC( mb->intra4x4_pred_mode, 8*n );
    ALLOC( mb->non_zero_count, 24*n );
    if( h->param.b_cabac )
    {
        ALLOC( mb->chroma_pred_mode, n );
        ALLOC( mb->mvd[0], 16*n );
        ALLOC( mb->mvd[1], 16*n );
    }

    /* Best 16x16 vectors per list and reference; entry -1 reads zero.  List 0
     * reference 0 is the reconstructed frame's own array. */
    for( int l = 0; l < 2; l++ )
    {
        int refs = l == 0 ? QENC_MIN( h->param.i_frameref, 16 ) : ( h->param.i_b_pyramid ? 2 : 1 );
        refs <<= h->param.b_interlaced;
        if( h->param.analyse.i_weightp == 2 )
            refs = QENC_MIN( refs + 2, 16 );
        for( int i = l == 0; i < refs; i++ )
        {
            int32_t *p;
            ALLOC( p, 4*n + 4 );
            p[0] = 0;
            mb->ref_mv16x16[l][i] = (int16_t (*)[2])( p + 1 );
        }
    }

    /* Weighted copies of reference luma planes. */
    int weightp = h->param.analyse.i_weightp;
    if( ( weightp == 1 || weightp == 2 ) && h->fdec )
    {
        int luma_size = 2 * h->fdec->i_stride[0] * ( 8 * mb->i_mb_height + ( 32 << h->param.b_interlaced ) );
        for( int i = 0; i < weightp; i++ )
            ALLOC( mb->p_weight_buf[i], luma_size );
    }
    else if( weightp == -1 && h->fdec && h->fdec->i_stride_lowres &&
             mb->b_lookahead_context )
    {
        int size = 2 * h->fdec->i_stride_lowres * ( 4 * mb->i_mb_height + ( 32 << h->param.b_interlaced ) );
        ALLOC( mb->p_weight_buf[0], size );
    }
#undef ALLOC
    return 0;
}

void qenc_macroblock_cache_free( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 32; i++ )
        {
            if( mb->ref_mv16x16[l][i] && !( l == 0 && i == 0 ) )
                qenc_free( (int32_t *)mb->ref_mv16x16[l][i] - 1 );
            mb->ref_mv16x16[l][i] = NULL;
        }
    for( int i = 0; i < 16; i++ )
    {
        qenc_free( mb->p_weight_buf[i] );
        mb->p_weight_buf[i] = NULL;
    }
    qenc_free( mb->chroma_pred_mode );
    qenc_free( mb->mvd[0] );
    qenc_free( mb->mvd[1] );
    qenc_free( mb->qp );
    qenc_free( mb->cbp );
    qenc_free( mb->direct_mask );
    qenc_free( mb->transform_size );
    qenc_free( mb->slice_table );
    qenc_free( mb->intra4x4_pred_mode );
    qenc_free( mb->non_zero_count );
    mb->chroma_pred_mode = NULL;
    mb->mvd[0] = mb->mvd[1] = NULL;
    mb->qp = NULL;
    mb->cbp = NULL;
    mb->direct_mask = mb->transform_size = NULL;
    mb->slice_table = NULL;
    mb->intra4x4_pred_mode = NULL;
    mb->non_zero_count = NULL;
}

int qenc_macroblock_thread_allocate( qenc_t *h, int b_lookahead )
{
    if( !b_lookahead )
    {
        int interlaced = h->param.b_interlaced;
        for( int k = 0; k < 5; k++ )
            h->intra_border_backup[k][0] = h->intra_border_backup[k][1] = NULL;
        for( int k = 0; k <= 4*interlaced; k++ )
            for( int c = 0; c < 2; c++ )
            {
                int size = ( h->mb.i_mb_width + 2 ) * 16;
                pixel *p = (pixel *)qenc_malloc( size );
                if( !p )
                    return -1;
                memset( p, 0, size );
                h->intra_border_backup[k][c] = p + 16;
            }
        if( !interlaced )
        {
            h->intra_border_backup[1][0] = h->intra_border_backup[0][0];
            h->intra_border_backup[1][1] = h->intra_border_backup[0][1];
        }
        h->deblock_strength[0] = h->deblock_strength[1] = NULL;
        for( int k = 0; k <= interlaced; k++ )
        {
            h->deblock_strength[k] = (uint8_t (*)[2][8][4])qenc_malloc( 64 * h->mb.i_mb_width );
            if( !h->deblock_strength[k] )
                return -1;
            memset( h->deblock_strength[k], 0, 64 * h->mb.i_mb_width );
        }
        if( !interlaced )
            h->deblock_strength[1] = h->deblock_strength[0];
    }

    int scratch = 0;
    if( !b_lookahead )
    {
        if( h->param.analyse.b_ssim )
            scratch = QENC_MAX( scratch, 32 * ( h->param.i_width / 4 + 3 ) );
        scratch = QENC_MAX( scratch, 32 * h->mb.i_mb_width + 96 );
        if( h->param.analyse.i_me >= 3 )
        {
            int r = QENC_MIN( h->param.analyse.i_merange, h->param.analyse.i_mvrange );
            scratch = QENC_MAX( scratch, 4 * ( r + 8 * ( r + 1 ) * ( r + 4 ) + 12 ) );
        }
    }
    if( h->param.rc.b_mbtree )
        scratch = QENC_MAX( scratch, 4 * ( ( h->mb.i_mb_width + 7 ) & ~7 ) );
    h->scratch_buffer = NULL;
    if( scratch )
    {
        h->scratch_buffer = qenc_malloc( scratch );
        if( !h->scratch_buffer )
            return -1;
    }
    return 0;
}

void qenc_macroblock_thread_free( qenc_t *h, int b_lookahead )
{
    if( !b_lookahead )
    {
        int interlaced = h->param.b_interlaced;
        for( int k = 0; k <= interlaced; k++ )
        {
            qenc_free( h->deblock_strength[k] );
            h->deblock_strength[k] = NULL;
        }
        if( !interlaced )
            h->deblock_strength[1] = NULL;
        for( int k = 0; k <= 4*interlaced; k++ )
            for( int c = 0; c < 2; c++ )
            {
                if( h->intra_border_backup[k][c] )
                    qenc_free( h->intra_border_backup[k][c] - 16 );
                h->intra_border_backup[k][c] = NULL;
            }
        if( !interlaced )
            h->intra_border_backup[1][0] = h->intra_border_backup[1][1] = NULL;
    }
    qenc_free( h->scratch_buffer );
    h->scratch_buffer = NULL;
}

void qenc_macroblock_frame_init( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    qenc_frame_t *fdec = h->fdec;
    mb->type = fdec->mb_type;
    mb->partition = fdec->mb_partition;
    mb->mv[0] = fdec->mv[0];
    mb->mv[1] = fdec->mv[1];
    mb->ref[0] = fdec->ref[0];
    mb->ref[1] = fdec->ref[1];
    mb->field = fdec->field;
    mb->ref_mv16x16[0][0] = fdec->mv16x16;
    mb->i_fref[0] = h->i_ref[0];
    mb->i_fref[1] = h->i_ref[1];
    mb->col_ref_to_list0 = mb->col_ref_to_list0_buf + 2;
    mb->deblock_ref_table = mb->deblock_ref_table_buf + 2;
    mb->dist_scale_factor = mb->dist_scale_factor_buf[0];
    mb->bipred_weight = mb->bipred_weight_buf[0];

    /* What later pictures read of this one as co-located data. */
    fdec->i_ref[0] = h->i_ref[0];
    fdec->i_ref[1] = h->i_ref[1];
    for( int i = 0; i < h->i_ref[0] && i < QENC_REF_MAX; i++ )
        fdec->ref_poc[0][i] = h->fref[0][i]->i_poc;
    if( h->sh.i_type == SLICE_TYPE_B )
    {
        for( int i = 0; i < h->i_ref[1] && i < QENC_REF_MAX; i++ )
            fdec->ref_poc[1][i] = h->fref[1][i]->i_poc;

        mb->col_ref_to_list0[-2] = -2;
        mb->col_ref_to_list0[-1] = -1;
        for( int i = 0; i < 32; i++ )
            mb->col_ref_to_list0[i] = -2;
        qenc_frame_t *col = h->fref[1][0];
        for( int j = 0; j < col->i_ref[0] && j < QENC_REF_MAX; j++ )
        {
            int poc = col->ref_poc[0][j];
            for( int i = 0; i < h->i_ref[0]; i++ )
                if( h->fref[0][i]->i_poc == poc )
                {
                    mb->col_ref_to_list0[j] = (int8_t)i;
                    break;
                }
        }
    }
    else if( h->sh.i_type == SLICE_TYPE_P )
    {
        memset( mb->cache.direct, 0, sizeof(mb->cache.direct) );
        if( h->sh.i_disable_deblocking_filter_idc != 1 && h->param.analyse.i_weightp == 2 )
        {
            mb->deblock_ref_table[-2] = -2;
            mb->deblock_ref_table[-1] = -1;
            for( int k = 0; k < ( h->i_ref[0] << h->sh.b_mbaff ) && k < 32; k++ )
            {
                int r = h->sh.b_mbaff ? k >> 1 : k;
                qenc_frame_t *f = h->fref[0][r];
                if( f->b_duplicate && f->orig )
                    f = f->orig;
                int v = f->i_frame_num & 63;
                mb->deblock_ref_table[k] = (int8_t)( h->sh.b_mbaff ? 2*v + ( k & 1 ) : v );
            }
        }
    }

    memset( mb->cache.ref, -2, sizeof(mb->cache.ref) );

    if( !h->nr_offset )
    {
        h->nr_offset = h->nr_offset_denoise;
        h->nr_residual_sum = h->nr_residual_sum_buf[0];
        h->nr_count = h->nr_count_buf[0];
    }
    for( int k = 0; k < 16; k++ )
        mb->i_neighbour4[k] = 0;
    mb->i_neighbour4[6] = mb->i_neighbour4[9] = mb->i_neighbour4[12] = mb->i_neighbour4[14] = 0xF;
    mb->i_neighbour4[3] = mb->i_neighbour4[7] = mb->i_neighbour4[11] =
    mb->i_neighbour4[13] = mb->i_neighbour4[15] = mb->i_neighbour8[3] = 0xB;
}

void qenc_macroblock_slice_init( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    mb->i_me_method = h->param.analyse.i_me;
    mb->i_subpel_refine = h->param.analyse.i_subme;
    if( h->sh.i_type == SLICE_TYPE_B && ( mb->i_subpel_refine == 6 || mb->i_subpel_refine == 8 ) )
        mb->i_subpel_refine--;
    mb->b_chroma_me = h->param.analyse.b_chroma_me &&
        ( ( h->sh.i_type == SLICE_TYPE_P && mb->i_subpel_refine > 4 ) ||
          ( h->sh.i_type == SLICE_TYPE_B && mb->i_subpel_refine > 8 ) );
    mb->b_dct_decimate = h->sh.i_type == SLICE_TYPE_B ||
        ( h->param.analyse.b_dct_decimate && h->sh.i_type != SLICE_TYPE_I );
    mb->p_fenc[0] = mb->fenc_buf;
    mb->p_fenc[1] = mb->fenc_buf + 16*QENC_FENC_STRIDE;
    mb->p_fenc[2] = mb->fenc_buf + 16*QENC_FENC_STRIDE + 8;
    mb->p_fdec[0] = mb->fdec_buf + 2*QENC_FDEC_STRIDE;
    mb->p_fdec[1] = mb->fdec_buf + 19*QENC_FDEC_STRIDE;
    mb->p_fdec[2] = mb->fdec_buf + 19*QENC_FDEC_STRIDE + 16;
    mb->i_mb_prev_xy = -1;
}

void qenc_macroblock_bipred_init( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int mbaff = h->sh.b_mbaff;
    for( int f = 0; f <= mbaff; f++ )
        for( int p = 0; p <= mbaff; p++ )
        {
            int cur = h->fdec->i_poc + f * h->fdec->i_delta_poc[p];
            for( int i0 = 0; i0 < ( h->i_ref[0] << f ) && i0 < 32; i0++ )
            {
                qenc_frame_t *l0 = h->fref[0][i0 >> f];
                int poc0 = l0->i_poc + f * l0->i_delta_poc[( i0 & 1 ) ^ p];
                for( int i1 = 0; i1 < ( h->i_ref[1] << f ) && i1 < 4; i1++ )
                {
                    qenc_frame_t *l1 = h->fref[1][i1 >> f];
                    int poc1 = l1->i_poc + f * l1->i_delta_poc[( i1 & 1 ) ^ p];
                    int td = qenc_clip3( poc1 - poc0, -128, 127 );
                    int dist_scale_factor;
                    int unclipped = 0;
                    if( td == 0 )
                        dist_scale_factor = unclipped = 256;
                    else
                    {
                        int tb = qenc_clip3( cur - poc0, -128, 127 );
                        int tx = ( 16384 + ( abs( td ) >> 1 ) ) / td;
                        unclipped = ( tb * tx + 32 ) >> 6;
                        dist_scale_factor = qenc_clip3( unclipped, -1024, 1023 );
                    }
                    mb->dist_scale_factor_buf[2*f + p][i0][i1] = (int16_t)dist_scale_factor;

                    /* H.264 8.4.2.3.1: implicit weights w0 = 64 - (DistScaleFactor >> 2),
                     * w1 = DistScaleFactor >> 2, unless the pictures share a POC or
                     * w1 leaves -64..128; the 16-bit field holds all of them. */
                    int w = dist_scale_factor >> 2;
                    int weight = 32;
                    if( td != 0 && h->param.analyse.b_weightb && unclipped >= -1024 && w >= -64 && w <= 128 )
                        weight = 64 - w;
                    mb->bipred_weight_buf[2*f + p][i0][i1] = (int16_t)weight;
                }
            }
        }
}

/* The availability of one neighbour: in the frame, in the slice, usable for
 * intra prediction. */
static inline void load_neighbour( qenc_t *h, int n, int bit, int xy, int y, int *p_xy, int *p_y, int *p_type )
{
    qenc_mb_t *mb = &h->mb;
    (void)n;
    mb->i_neighbour_frame |= bit;
    *p_xy = xy;
    if( p_y )
        *p_y = y;
    *p_type = mb->type[xy];
    if( mb->slice_table[xy] == h->sh.i_first_mb )
    {
        mb->i_neighbour |= bit;
        if( !h->param.b_constrained_intra || mb->type[xy] < 4 )
            mb->i_neighbour_intra |= bit;
    }
}

static void cache_load_motion( qenc_t *h, int l, int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    int8_t *ref = mb->cache.ref[l];
    int16_t (*mv)[2] = mb->cache.mv[l];
    const uint8_t *lit = mb->left_index_table;
    int s8 = mb->i_b8_stride, s4 = mb->i_b4_stride;
    int mb_x = mb->i_mb_x;

    if( mb->i_neighbour & QENC_MB_TOPLEFT )
    {
        int ty = mb->i_mb_topleft_y;
        int b8 = 2*( mb_x - 1 ) + 1 + ( 2*ty + 1 ) * s8;
        int b4 = 4*( mb_x - 1 ) + 3 + ( 4*ty + 3 ) * s4;
        if( mb->b_topleft_from_left_pair )
        {
            b8 -= s8;
            b4 -= 2*s4;
        }
        ref[3] = mb->ref[l][b8];
        mv[3][0] = mb->mv[l][b4][0];
        mv[3][1] = mb->mv[l][b4][1];
    }
    else
    {
        ref[3] = -2;
        mv[3][0] = mv[3][1] = 0;
    }

    if( mb->i_neighbour & QENC_MB_TOP )
    {
        int ty = mb->i_mb_top_y;
        int top_b8 = 2*mb_x + ( 2*ty + 1 ) * s8;
        int top_b4 = 4*mb_x + ( 4*ty + 3 ) * s4;
        ref[4] = ref[5] = mb->ref[l][top_b8];
        ref[6] = ref[7] = mb->ref[l][top_b8 + 1];
        for( int i = 0; i < 4; i++ )
        {
            mv[4+i][0] = mb->mv[l][top_b4 + i][0];
            mv[4+i][1] = mb->mv[l][top_b4 + i][1];
        }
    }
    else
    {
        for( int i = 4; i < 8; i++ )
        {
            ref[i] = -2;
            mv[i][0] = mv[i][1] = 0;
        }
    }

    if( mb->i_neighbour & QENC_MB_TOPRIGHT )
    {
        int ty = mb->i_mb_topright_y;
        ref[8] = mb->ref[l][2*( mb_x + 1 ) + ( 2*ty + 1 ) * s8];
        int b4 = 4*( mb_x + 1 ) + ( 4*ty + 3 ) * s4;
        mv[8][0] = mb->mv[l][b4][0];
        mv[8][1] = mb->mv[l][b4][1];
    }
    else
        ref[8] = -2;

    if( mb->i_neighbour & QENC_MB_LEFT )
    {
        for( int k = 0; k < 4; k++ )
        {
            int half = k >> 1;
            int b8 = mb->i_left_b8[half] + 1 + s8 * lit[LI_B8 + k];
            int b4 = mb->i_left_b4[half] + 3 + s4 * lit[LI_B4 + k];
            /* the left indices name the left macroblock's top-left block */
            ref[11 + 8*k] = mb->ref[l][b8];
            mv[11 + 8*k][0] = mb->mv[l][b4][0];
            mv[11 + 8*k][1] = mb->mv[l][b4][1];
        }
    }
    else
    {
        for( int k = 0; k < 4; k++ )
        {
            ref[11 + 8*k] = -2;
            mv[11 + 8*k][0] = mv[11 + 8*k][1] = 0;
        }
    }

    if( h->param.b_cabac )
    {
        uint8_t (*mvd)[2] = mb->cache.mvd[l];
        if( mb->i_neighbour & QENC_MB_TOP )
            memcpy( mvd[4], mb->mvd[l][mb->i_mb_top_xy][0], 8 );
        else
            memset( mvd[4], 0, 8 );
        for( int k = 0; k < 4; k++ )
        {
            int half = k >> 1;
            if( ( mb->i_neighbour & QENC_MB_LEFT ) && mb->i_mb_left_xy[half] >= 0
                && !( b_mbaff && ref[11 + 8*k] < 0 ) )
            {
                mvd[11 + 8*k][0] = mb->mvd[l][mb->i_mb_left_xy[half]][lit[LI_INTRA + k]][0];
                mvd[11 + 8*k][1] = mb->mvd[l][mb->i_mb_left_xy[half]][lit[LI_INTRA + k]][1];
            }
            else
                mvd[11 + 8*k][0] = mvd[11 + 8*k][1] = 0;
        }
    }

    if( !b_mbaff )
        return;

    int f = mb->b_interlaced;
    int left_other = ( mb->i_neighbour & QENC_MB_LEFT ) && mb->field[mb->i_mb_left_xy[0]] != f;

    /* The rows of a left pair of the other kind that vector prediction takes
     * in place of the missing above-right block. */
    if( left_other )
    {
        int b8u = mb->i_left_b8[0] + 1, b4u = mb->i_left_b4[0] + 3;
        if( !f )
        {
            int r8[3] = { lit[LI_B8 + 0] + 2, lit[LI_B8 + 0] + 2, lit[LI_B8 + 2] + 2 };
            int r4[3] = { lit[LI_B4 + 0] + 4, lit[LI_B4 + 1] + 4, lit[LI_B4 + 2] + 4 };
            for( int k = 0; k < 3; k++ )
            {
                mb->cache.pair_c_ref[l][k] = mb->ref[l][b8u + s8 * r8[k]];
                mb->cache.pair_c_mv[l][k][0] = mb->mv[l][b4u + s4 * r4[k]][0];
                mb->cache.pair_c_mv[l][k][1] = mb->mv[l][b4u + s4 * r4[k]][1];
            }
        }
        else
        {
            int b8l = mb->i_left_b8[1] + 1, b4l = mb->i_left_b4[1] + 3;
            int i8[3] = { b8u, b8u + s8, b8l };
            int i4[3] = { b4u + s4 * ( lit[LI_B4 + 0] + 1 ), b4u + s4 * ( lit[LI_B4 + 1] + 1 ),
                          b4l + s4 * ( lit[LI_B4 + 2] + 1 ) };
            for( int k = 0; k < 3; k++ )
            {
                mb->cache.pair_c_ref[l][k] = mb->ref[l][i8[k]];
                mb->cache.pair_c_mv[l][k][0] = mb->mv[l][i4[k]][0];
                mb->cache.pair_c_mv[l][k][1] = mb->mv[l][i4[k]][1];
            }
        }
    }

    /* Neighbours of the other kind, seen in this macroblock's units. */
    uint8_t (*mvd)[2] = h->param.b_cabac ? mb->cache.mvd[l] : NULL;
    auto map = [&]( int8_t *r, int16_t *v, uint8_t *d )
    {
        if( *r < 0 )
            return;
        if( !f )
        {
            *r = (int8_t)( *r >> 1 );
            v[1] = (int16_t)( v[1] * 2 );
            if( d )
                d[1] = (uint8_t)( d[1] << 1 );
        }
        else
        {
            *r = (int8_t)( *r << 1 );
            v[1] = (int16_t)( v[1] / 2 );
            if( d )
                d[1] = (uint8_t)( d[1] >> 1 );
        }
    };
    if( ( mb->i_neighbour & QENC_MB_TOPLEFT ) && mb->field[mb->i_mb_topleft_xy] != f )
        map( &ref[3], mv[3], NULL );
    if( ( mb->i_neighbour & QENC_MB_TOP ) && mb->field[mb->i_mb_top_xy] != f )
        for( int i = 4; i < 8; i++ )
            map( &ref[i], mv[i], mvd ? mvd[i] : NULL );
    if( ( mb->i_neighbour & QENC_MB_TOPRIGHT ) && mb->field[mb->i_mb_topright_xy] != f )
        map( &ref[8], mv[8], NULL );
    if( left_other )
    {
        for( int k = 0; k < 4; k++ )
            map( &ref[11 + 8*k], mv[11 + 8*k], mvd ? mvd[11 + 8*k] : NULL );
        for( int k = 0; k < 3; k++ )
            map( &mb->cache.pair_c_ref[l][k], mb->cache.pair_c_mv[l][k], NULL );
    }
}

static inline int is_skip_type( int t )
{
    return t == P_SKIP || t == B_SKIP;
}

/* The macroblock's position, and every neighbour unknown until loaded. */
static inline void cache_load_position( qenc_t *h, int mb_x, int mb_y, const int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb_y * mb->i_mb_stride + mb_x;
    /* Position and reset. */
    mb->i_mb_x = mb_x;
    mb->i_mb_y = mb_y;
    mb->i_mb_xy = mb_xy;
    mb->i_b8_xy = 2 * ( mb_y * mb->i_b8_stride + mb_x );
    mb->i_b4_xy = 4 * ( mb_y * mb->i_b4_stride + mb_x );
    mb->i_neighbour = mb->i_neighbour_intra = mb->i_neighbour_frame = 0;
    mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = -1;
    mb->i_mb_top_xy = mb->i_mb_topleft_xy = mb->i_mb_topright_xy = -1;
    mb->i_mb_type_left[0] = mb->i_mb_type_left[1] = -1;
    mb->i_mb_type_top = mb->i_mb_type_topleft = mb->i_mb_type_topright = -1;
    mb->i_mb_top_y = mb->i_mb_topleft_y = mb->i_mb_topright_y = -1;
    mb->left_index_table = qenc_left_index_tables[0];
    mb->b_topleft_from_left_pair = 0;
    mb->i_left_b8[0] = mb->i_left_b8[1] = mb->i_b8_xy - 2;
    mb->i_left_b4[0] = mb->i_left_b4[1] = mb->i_b4_xy - 4;
    mb->i_mb_top_mbpair_xy = mb_xy - 2*mb->i_mb_stride;
    if( !b_mbaff )
        mb->b_interlaced = 0;
}

/* The neighbouring macroblocks: single macroblocks, or the pairs of
 * MBAFF with their mixed frame and field neighbours. */
static inline void cache_load_neighbours( qenc_t *h, int mb_x, int mb_y, const int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb->i_mb_xy;
    int stride = mb->i_mb_stride;
    int s8 = mb->i_b8_stride;
    int s4 = mb->i_b4_stride;
    const int f = b_mbaff ? mb->b_interlaced : 0;
    const int bottom = b_mbaff && ( mb_y & 1 );
    /* Neighbours. */
    if( !b_mbaff )
    {
        if( mb_x > 0 )
        {
            load_neighbour( h, 0, QENC_MB_LEFT, mb_xy - 1, mb_y, &mb->i_mb_left_xy[0], NULL, &mb->i_mb_type_left[0] );
            mb->i_mb_left_xy[1] = mb->i_mb_left_xy[0];
            mb->i_mb_type_left[1] = mb->i_mb_type_left[0];
        }
        if( mb_y > h->i_threadslice_start )
        {
            int top = mb_xy - mb->i_mb_stride;
            load_neighbour( h, 1, QENC_MB_TOP, top, mb_y - 1, &mb->i_mb_top_xy, &mb->i_mb_top_y, &mb->i_mb_type_top );
            if( mb_x > 0 )
                load_neighbour( h, 2, QENC_MB_TOPLEFT, top - 1, mb_y - 1, &mb->i_mb_topleft_xy, &mb->i_mb_topleft_y, &mb->i_mb_type_topleft );
            if( mb_x < mb->i_mb_width - 1 )
                load_neighbour( h, 3, QENC_MB_TOPRIGHT, top + 1, mb_y - 1, &mb->i_mb_topright_xy, &mb->i_mb_topright_y, &mb->i_mb_type_topright );
        }
    }
    else
    {
        int top_y = mb_y - 1 - f;
        int tl_y = top_y, tr_y = top_y;
        int allow_tr = !( bottom && !f );
        int left = mb_xy - 1;
        if( f && !bottom && mb_y >= 2 )
        {
            int pair_above = mb_xy - 2*stride;
            if( !mb->field[pair_above] )
                top_y++;
            if( mb_x > 0 && !mb->field[pair_above - 1] )
                tl_y++;
            if( mb_x < mb->i_mb_width - 1 && !mb->field[pair_above + 1] )
                tr_y++;
        }
        if( mb_x > 0 )
        {
            int left_field = mb->field[left];
            int lxy[2] = { left, left };
            if( bottom )
            {
                lxy[0] = lxy[1] = left - stride;
            }
            if( left_field != f )
            {
                if( !bottom )
                {
                    if( f )
                    {
                        mb->left_index_table = qenc_left_index_tables[3];
                        lxy[1] = left + stride;
                        mb->i_left_b8[1] += 2*s8;
                        mb->i_left_b4[1] += 4*s4;
                    }
                    else
                        mb->left_index_table = qenc_left_index_tables[1];
                }
                else
                {
                    mb->i_left_b8[0] -= 2*s8; mb->i_left_b8[1] -= 2*s8;
                    mb->i_left_b4[0] -= 4*s4; mb->i_left_b4[1] -= 4*s4;
                    if( f )
                    {
                        mb->left_index_table = qenc_left_index_tables[3];
                        lxy[1] = left;
                        mb->i_left_b8[1] += 2*s8;
                        mb->i_left_b4[1] += 4*s4;
                    }
                    else
                    {
                        mb->left_index_table = qenc_left_index_tables[2];
                        mb->b_topleft_from_left_pair = 1;
                        allow_tr = 0;
                        tl_y = top_y + 1;
                    }
                }
            }
            else if( bottom )
            {
                lxy[0] = lxy[1] = left;
            }
            load_neighbour( h, 0, QENC_MB_LEFT, lxy[0], lxy[0] / stride, &mb->i_mb_left_xy[0], NULL, &mb->i_mb_type_left[0] );
            mb->i_mb_left_xy[1] = lxy[1];
            mb->i_mb_type_left[1] = mb->type[lxy[1]];
        }
        /* For a bottom frame macroblock the top neighbour is its own pair's
         * upper macroblock, in the same band. */
        if( top_y >= 0 && ( ( bottom && !f ) || ( mb_y >> 1 ) > ( h->i_threadslice_start >> 1 ) ) )
        {
            load_neighbour( h, 1, QENC_MB_TOP, mb_x + top_y*stride, top_y, &mb->i_mb_top_xy, &mb->i_mb_top_y, &mb->i_mb_type_top );
            if( mb_x > 0 && tl_y >= 0 )
                load_neighbour( h, 2, QENC_MB_TOPLEFT, mb_x - 1 + tl_y*stride, tl_y, &mb->i_mb_topleft_xy, &mb->i_mb_topleft_y, &mb->i_mb_type_topleft );
            if( allow_tr && mb_x < mb->i_mb_width - 1 )
                load_neighbour( h, 3, QENC_MB_TOPRIGHT, mb_x + 1 + tr_y*stride, tr_y, &mb->i_mb_topright_xy, &mb->i_mb_topright_y, &mb->i_mb_type_topright );
        }
    }
    /* Neighbours of another slice are recorded for the frame only. */
    if( !( mb->i_neighbour & QENC_MB_LEFT ) )
        mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = -1, mb->i_mb_type_left[0] = mb->i_mb_type_left[1] = -1;
    if( !( mb->i_neighbour & QENC_MB_TOP ) )
        mb->i_mb_top_xy = -1, mb->i_mb_type_top = -1, mb->i_mb_top_y = -1;
    if( !( mb->i_neighbour & QENC_MB_TOPLEFT ) )
        mb->i_mb_topleft_xy = -1, mb->i_mb_type_topleft = -1, mb->i_mb_topleft_y = -1;
    if( !( mb->i_neighbour & QENC_MB_TOPRIGHT ) )
        mb->i_mb_topright_xy = -1, mb->i_mb_type_topright = -1, mb->i_mb_topright_y = -1;
}

/* Coded block pattern, intra modes and coefficient counts of the
 * neighbours above and to the left, and the transform-size context. */
static inline void cache_load_neighbour_data( qenc_t *h, const int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    int top = mb->i_mb_top_xy;
    int left = mb->i_mb_left_xy[0];
    const uint8_t *lit = mb->left_index_table;
    /* Top data. */
    if( mb->i_neighbour & QENC_MB_TOP )
    {
        mb->cache.i_cbp_top = mb->cbp[top];
        memcpy( &mb->cache.intra4x4_pred_mode[4], &mb->intra4x4_pred_mode[top][0], 4 );
        uint8_t *nnz = mb->non_zero_count[top];
        uint8_t *c = mb->cache.non_zero_count;
        c[0] = c[3] = c[24] = c[27] = 0;
        memcpy( &c[4], &nnz[12], 4 );
        c[1] = nnz[16+2];
        c[2] = nnz[16+3];
        c[25] = nnz[20+2];
        c[26] = nnz[20+3];
    }
    else
    {
        mb->cache.i_cbp_top = -1;
        memset( &mb->cache.intra4x4_pred_mode[4], -1, 4 );
        memset( &mb->cache.non_zero_count[0], 0x80, 8 );
        memset( &mb->cache.non_zero_count[24], 0x80, 4 );
    }

    /* Left data. */
    if( mb->i_neighbour & QENC_MB_LEFT )
    {
        if( b_mbaff )
        {
            int s0 = lit[LI_B4 + 0] & ~1, s1 = lit[LI_B4 + 2] & ~1;
            int cu = mb->cbp[mb->i_mb_left_xy[0]], cl = mb->cbp[mb->i_mb_left_xy[1]];
            mb->cache.i_cbp_left = ( cu & ~0xf ) | ( ( ( cu >> ( 1 + s0 ) ) & 1 ) << 1 )
                                 | ( ( ( cl >> ( 1 + s1 ) ) & 1 ) << 3 );
        }
        else
            mb->cache.i_cbp_left = mb->cbp[left];
        for( int k = 0; k < 4; k++ )
        {
            int n = mb->i_mb_left_xy[k >> 1];
            mb->cache.intra4x4_pred_mode[11 + 8*k] = mb->intra4x4_pred_mode[n][lit[LI_INTRA + k]];
            mb->cache.non_zero_count[11 + 8*k] = mb->non_zero_count[n][lit[LI_NNZ + k]];
        }
        static const uint8_t chroma_left[4] = { 8, 16, 32, 40 };
        for( int k = 0; k < 4; k++ )
            mb->cache.non_zero_count[chroma_left[k]] = mb->non_zero_count[mb->i_mb_left_xy[k & 1]][lit[LI_NNZ_C + k]];
    }
    else
    {
        mb->cache.i_cbp_left = -1;
        for( int k = 0; k < 4; k++ )
        {
            mb->cache.intra4x4_pred_mode[11 + 8*k] = -1;
            mb->cache.non_zero_count[11 + 8*k] = 0x80;
        }
        mb->cache.non_zero_count[8] = mb->cache.non_zero_count[16] =
        mb->cache.non_zero_count[32] = mb->cache.non_zero_count[40] = 0x80;
    }

    /* Transform-size context. */
    if( h->pps->b_transform_8x8_mode )
        mb->cache.i_neighbour_transform_size =
            ( ( mb->i_neighbour & QENC_MB_LEFT ) && mb->transform_size[left] ) +
            ( ( mb->i_neighbour & QENC_MB_TOP ) && mb->transform_size[top] );
}

/* The source pixels and the reconstruction edge of the macroblock; sets
 * where the macroblock starts in the luma and chroma planes. */
static inline void cache_load_pixels( qenc_t *h, int mb_x, int mb_y, const int b_mbaff, int *p_off_y, int *p_off_c )
{
    qenc_mb_t *mb = &h->mb;
    const int f = b_mbaff ? mb->b_interlaced : 0;
    const int bottom = b_mbaff && ( mb_y & 1 );
    qenc_frame_t *fenc = h->fenc;
    int sy = fenc->i_stride[0], sc = fenc->i_stride[1];
    if( f )
    {
        *p_off_y = 16*mb_x + ( 16*( mb_y & ~1 ) + ( mb_y & 1 ) ) * sy;
        *p_off_c = 16*mb_x + ( 8*( mb_y & ~1 ) + ( mb_y & 1 ) ) * sc;
    }
    else
    {
        *p_off_y = 16 * ( mb_x + mb_y * sy );
        *p_off_c = 16 * mb_x + 8 * mb_y * sc;
    }
    sy <<= f;
    sc <<= f;

    /* Pixels: the left column from the previous macroblock's reconstruction
     * (pairs: from the reconstructed frame), the row above from the backup of
     * the row above. */
    if( !b_mbaff )
    {
        for( int i = 0; i < 16; i++ )
            mb->p_fdec[0][-1 + i*QENC_FDEC_STRIDE] = mb->p_fdec[0][15 + i*QENC_FDEC_STRIDE];
        qenc_copy_column8( mb->p_fdec[1] - 1, mb->p_fdec[1] + 7 );
        qenc_copy_column8( mb->p_fdec[2] - 1, mb->p_fdec[2] + 7 );
        memcpy( mb->p_fdec[0] - QENC_FDEC_STRIDE, h->intra_border_backup[0][0] + 16*mb_x, 24 );
        memcpy( mb->p_fdec[1] - QENC_FDEC_STRIDE, h->intra_border_backup[0][1] + 16*mb_x, 8 );
        memcpy( mb->p_fdec[2] - QENC_FDEC_STRIDE, h->intra_border_backup[0][1] + 16*mb_x + 8, 8 );
    }
    else
    {
        const pixel *ry = h->fdec->plane[0] + *p_off_y - 1;
        const pixel *rc = h->fdec->plane[1] + *p_off_c - 2;
        for( int i = 0; i < 16; i++ )
            mb->p_fdec[0][-1 + i*QENC_FDEC_STRIDE] = ry[i*sy];
        for( int i = 0; i < 8; i++ )
        {
            mb->p_fdec[1][-1 + i*QENC_FDEC_STRIDE] = rc[i*sc];
            mb->p_fdec[2][-1 + i*QENC_FDEC_STRIDE] = rc[i*sc + 1];
        }
        int set = !f ? ( bottom ? 2 : 4 ) : ( bottom ? 4 : 3 );
        memcpy( mb->p_fdec[0] - QENC_FDEC_STRIDE - 1, h->intra_border_backup[set][0] + 16*mb_x - 1, 25 );
        mb->p_fdec[1][-1 - QENC_FDEC_STRIDE] = h->intra_border_backup[set][1][16*mb_x - 9];
        mb->p_fdec[2][-1 - QENC_FDEC_STRIDE] = h->intra_border_backup[set][1][16*mb_x - 1];
        memcpy( mb->p_fdec[1] - QENC_FDEC_STRIDE, h->intra_border_backup[set][1] + 16*mb_x, 8 );
        memcpy( mb->p_fdec[2] - QENC_FDEC_STRIDE, h->intra_border_backup[set][1] + 16*mb_x + 8, 8 );
    }

    mb->i_stride[0] = sy;
    mb->i_stride[1] = sc;
    mb->p_fenc_plane[0] = fenc->plane[0] + *p_off_y;
    mb->p_fenc_plane[1] = fenc->plane[1] + *p_off_c;
    h->mc.copy[QENC_PIXEL_16x16]( mb->p_fenc[0], QENC_FENC_STRIDE, mb->p_fenc_plane[0], sy, 16 );
    h->mc.load_deinterleave_8x8x2_fenc( mb->p_fenc[1], mb->p_fenc_plane[1], sc );
}

/* Where each reference's planes are at this macroblock. */
static inline void cache_load_ref_planes( qenc_t *h, int mb_y, const int b_mbaff, int off_y, int off_c )
{
    qenc_mb_t *mb = &h->mb;
    const int f = b_mbaff ? mb->b_interlaced : 0;
    const int bottom = b_mbaff && ( mb_y & 1 );
    qenc_frame_t *fenc = h->fenc;
    /* Reference planes at the macroblock. */
    if( b_mbaff )
    {
        mb->i_fref[0] = h->i_ref[0] << f;
        mb->i_fref[1] = h->i_ref[1] << f;
    }
    if( h->sh.i_type != SLICE_TYPE_I )
    {
        for( int l = 0; l < ( h->sh.i_type == SLICE_TYPE_B ? 2 : 1 ); l++ )
            for( int i = 0; i < mb->i_fref[l] && i < 32; i++ )
            {
                qenc_frame_t *ref = h->fref[l][i >> f];
                int oy = off_y, oc = off_c;
                if( f && ( i & 1 ) )
                {
                    oy += bottom ? -fenc->i_stride[0] : fenc->i_stride[0];
                    oc += bottom ? -fenc->i_stride[1] : fenc->i_stride[1];
                }
                /* Without sub-pixel search the half-pixel planes do not exist. */
                for( int k = 0; k < 4; k++ )
                {
                    pixel *plane = f ? ref->filtered_fld[k] : ref->filtered[k];
                    mb->p_fref[l][i][k] = plane ? plane + oy : NULL;
                }
                mb->p_fref[l][i][4] = ( f ? ref->plane_fld[1] : ref->plane[1] ) + oc;
                if( l == 0 )
                    mb->p_fref_w[i] = i < 16 && h->sh.weight[i][0].weightfn && fenc->weighted[i]
                                    ? fenc->weighted[i] + oy : mb->p_fref[0][i][0];
                if( i < 16 )
                    mb->p_integral[l][i] = ref->integral && !f ? ref->integral + oy : NULL;
            }
    }
}

/* Whether this macroblock may be skipped, and the skip context of CABAC. */
static inline void cache_load_skip( qenc_t *h, int mb_x, int mb_y, const int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb->i_mb_xy;
    int stride = mb->i_mb_stride;
    const int f = b_mbaff ? mb->b_interlaced : 0;
    const int bottom = b_mbaff && ( mb_y & 1 );
    int top = mb->i_mb_top_xy;
    int left = mb->i_mb_left_xy[0];
    mb->b_allow_skip = 1;
    if( b_mbaff )
    {
        /* A skipped pair takes the flag of the pair to its left, else of
         * the pair above, each only inside the slice (H.264 7.4.4). */
        if( mb_x == 0 && !( mb_y & 1 ) && mb_y > 0 )
            mb->b_prev_pair_field = mb_xy - stride >= h->sh.i_first_mb
                                  && mb->slice_table[mb_xy - stride] == h->sh.i_first_mb
                                  && mb->field[mb_xy - stride];
        if( f != mb->b_prev_pair_field && mb->i_mb_prev_xy >= 0 && is_skip_type( mb->type[mb->i_mb_prev_xy] ) )
            mb->b_allow_skip = 0;
        /* Both of a pair skipped: the decoder infers the flag from the pair
         * to the left, else the pair above, inside the slice, which is what
         * b_prev_pair_field holds (the upper macroblock, skipped, did not
         * change it). */
        if( bottom && is_skip_type( mb->type[mb_xy - stride] ) && f != mb->b_prev_pair_field )
            mb->b_allow_skip = 0;
    }

    /* Skip context of CABAC. */
    if( h->param.b_cabac )
    {
        if( !b_mbaff )
            mb->cache.i_neighbour_skip =
                ( ( mb->i_neighbour & QENC_MB_LEFT ) && !IS_SKIP( mb->type[left] ) ) +
                ( ( mb->i_neighbour & QENC_MB_TOP ) && !IS_SKIP( mb->type[top] ) );
        else
        {
            int g = mb->b_prev_pair_field;
            int n = 0;
            int cur_slice = h->sh.i_first_mb;
            if( mb_x > 0 )
            {
                int lp = mb_x - 1 + ( mb_y & ~1 ) * stride;
                int lx = lp;
                if( bottom && g == mb->field[lp] )
                    lx = lp + stride;
                if( lx >= cur_slice && mb->slice_table[lx] == cur_slice && !is_skip_type( mb->type[lx] ) )
                    n++;
            }
            int tx = -1;
            if( !g )
            {
                if( mb_y >= 1 )
                    tx = mb_xy - stride;
            }
            else
            {
                int pair_top = ( mb_y & ~1 ) - 2;
                if( pair_top >= 0 )
                {
                    tx = mb_x + ( pair_top + 1 ) * stride;
                    if( !bottom && tx >= cur_slice && mb->slice_table[tx] == cur_slice && mb->field[tx] )
                        tx -= stride;
                }
            }
            if( tx >= cur_slice && mb->slice_table[tx] == cur_slice && !is_skip_type( mb->type[tx] ) )
                n++;
            mb->cache.i_neighbour_skip = n;
        }
    }
}

/* B slices: the distance and weight tables of the macroblock's field
 * parity and the direct flags of the neighbours; P slices: the skip vector. */
static inline void cache_load_bipred( qenc_t *h, int mb_y, const int b_mbaff )
{
    qenc_mb_t *mb = &h->mb;
    const int f = b_mbaff ? mb->b_interlaced : 0;
    int top = mb->i_mb_top_xy;
    int left = mb->i_mb_left_xy[0];
    const uint8_t *lit = mb->left_index_table;
    if( h->sh.i_type == SLICE_TYPE_B )
    {
        int variant = f ? 2 + ( mb_y & 1 ) : 0;
        mb->dist_scale_factor = mb->dist_scale_factor_buf[variant];
        mb->bipred_weight = mb->bipred_weight_buf[variant];
        if( h->param.b_cabac )
        {
            uint8_t *d = mb->cache.direct;
            for( int r = 0; r < 4; r++ )
                memset( d + 12 + 8*r, 0, 4 );
            if( mb->i_neighbour & QENC_MB_LEFT )
            {
                if( b_mbaff )
                {
                    d[11] = ( mb->direct_mask[mb->i_mb_left_xy[0]] >> ( ( lit[LI_B4 + 0] & ~1 ) + 1 ) ) & 1;
                    d[27] = ( mb->direct_mask[mb->i_mb_left_xy[1]] >> ( ( lit[LI_B4 + 2] & ~1 ) + 1 ) ) & 1;
                }
                else
                {
                    d[11] = ( mb->direct_mask[left] >> 1 ) & 1;
                    d[27] = ( mb->direct_mask[left] >> 3 ) & 1;
                }
            }
            else
                d[11] = d[27] = 0;
            if( mb->i_neighbour & QENC_MB_TOP )
            {
                d[4] = ( mb->direct_mask[top] >> 2 ) & 1;
                d[6] = ( mb->direct_mask[top] >> 3 ) & 1;
            }
            else
                d[4] = d[6] = 0;
        }
    }
    else if( h->sh.i_type == SLICE_TYPE_P )
        qenc_predict_mv_pskip( h, mb->cache.pskip_mv );
}

/* Intra availability of the blocks on the macroblock's edges. */
static inline void cache_load_intra_availability( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int n = mb->i_neighbour_intra;
    if( n & QENC_MB_TOP )
    {
        mb->i_neighbour8[0] = mb->i_neighbour4[0] = ( n & 0xB ) | 4;
        mb->i_neighbour4[1] = mb->i_neighbour4[4] = 0xF;
    }
    else
    {
        mb->i_neighbour8[0] = mb->i_neighbour4[0] = n & 0xB;
        mb->i_neighbour4[1] = mb->i_neighbour4[4] = 1;
    }
    mb->i_neighbour8[1] = mb->i_neighbour4[5] = ( n & 4 ) | 1 | ( ( n & QENC_MB_TOP ) ? 0xA : 0 );
    mb->i_neighbour8[2] = mb->i_neighbour4[2] = mb->i_neighbour4[8] = mb->i_neighbour4[10] =
        ( n & QENC_MB_LEFT ) ? 0xF : 6;
}

/* Loads the cache of the macroblock at (mb_x, mb_y): one step per part of it. */
static inline void cache_load( qenc_t *h, int mb_x, int mb_y, const int b_mbaff )
{
    cache_load_position( h, mb_x, mb_y, b_mbaff );
    cache_load_neighbours( h, mb_x, mb_y, b_mbaff );
    cache_load_neighbour_data( h, b_mbaff );
    int off_y, off_c;
    cache_load_pixels( h, mb_x, mb_y, b_mbaff, &off_y, &off_c );
    cache_load_ref_planes( h, mb_y, b_mbaff, off_y, off_c );

    qenc_macroblock_prefetch_fenc( h, h->fenc, mb_x, mb_y );

    /* Motion data. */
    if( h->sh.i_type != SLICE_TYPE_I )
    {
        cache_load_motion( h, 0, b_mbaff );
        if( h->sh.i_type == SLICE_TYPE_B )
            cache_load_motion( h, 1, b_mbaff );
    }

    cache_load_skip( h, mb_x, mb_y, b_mbaff );
    cache_load_bipred( h, mb_y, b_mbaff );
    cache_load_intra_availability( h );
}

void qenc_macroblock_cache_load_progressive( qenc_t *h, int mb_x, int mb_y )
{
    cache_load( h, mb_x, mb_y, 0 );
}

void qenc_macroblock_cache_load_interlaced( qenc_t *h, int mb_x, int mb_y )
{
    cache_load( h, mb_x, mb_y, 1 );
}

void qenc_macroblock_cache_load( qenc_t *h, int mb_x, int mb_y, int b_mbaff )
{
    if( b_mbaff )
        cache_load( h, mb_x, mb_y, 1 );
    else
        cache_load( h, mb_x, mb_y, 0 );
}


/* Syntax value of a chroma prediction mode. */
static inline int chroma_mode_syntax( int mode )
{
    return mode >= QENC_PRED_CHROMA_DC_LEFT ? QENC_PRED_CHROMA_DC : mode;
}

void qenc_macroblock_cache_save( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb->i_mb_xy;
    int mb_x = mb->i_mb_x, mb_y = mb->i_mb_y;
    int type = mb->i_type;
    int intra = type < 4;
    int s8 = mb->i_b8_stride, s4 = mb->i_b4_stride;

    /* Pixels kept for the rows below, then the reconstruction into the frame. */
    qenc_frame_t *fdec = h->fdec;
    int sy = fdec->i_stride[0], sc = fdec->i_stride[1];
    if( !h->sh.b_mbaff )
    {
        memcpy( h->intra_border_backup[0][0] + 16*mb_x, mb->p_fdec[0] + 15*QENC_FDEC_STRIDE, 16 );
        memcpy( h->intra_border_backup[0][1] + 16*mb_x, mb->p_fdec[1] + 7*QENC_FDEC_STRIDE, 8 );
        memcpy( h->intra_border_backup[0][1] + 16*mb_x + 8, mb->p_fdec[2] + 7*QENC_FDEC_STRIDE, 8 );
        mb->p_fdec[0][-1 - QENC_FDEC_STRIDE] = mb->p_fdec[0][15 - QENC_FDEC_STRIDE];
        mb->p_fdec[1][-1 - QENC_FDEC_STRIDE] = mb->p_fdec[1][7 - QENC_FDEC_STRIDE];
        mb->p_fdec[2][-1 - QENC_FDEC_STRIDE] = mb->p_fdec[2][7 - QENC_FDEC_STRIDE];
        h->mc.copy[QENC_PIXEL_16x16]( fdec->plane[0] + 16*mb_x + 16*mb_y*sy, sy, mb->p_fdec[0], QENC_FDEC_STRIDE, 16 );
        h->mc.store_interleave_8x8x2( fdec->plane[1] + 16*mb_x + 8*mb_y*sc, sc, mb->p_fdec[1], mb->p_fdec[2] );
    }
    else
    {
        int f = mb->b_interlaced, bottom = mb_y & 1;
        int set = bottom ? 1 : f ? 0 : 2;
        memcpy( h->intra_border_backup[set][0] + 16*mb_x, mb->p_fdec[0] + 15*QENC_FDEC_STRIDE, 16 );
        memcpy( h->intra_border_backup[set][1] + 16*mb_x, mb->p_fdec[1] + 7*QENC_FDEC_STRIDE, 8 );
        memcpy( h->intra_border_backup[set][1] + 16*mb_x + 8, mb->p_fdec[2] + 7*QENC_FDEC_STRIDE, 8 );
        if( bottom )
        {
            int set2 = f ? 2 : 0;
            int ry = f ? 7 : 14, rc = f ? 3 : 6;
            memcpy( h->intra_border_backup[set2][0] + 16*mb_x, mb->p_fdec[0] + ry*QENC_FDEC_STRIDE, 16 );
            memcpy( h->intra_border_backup[set2][1] + 16*mb_x, mb->p_fdec[1] + rc*QENC_FDEC_STRIDE, 8 );
            memcpy( h->intra_border_backup[set2][1] + 16*mb_x + 8, mb->p_fdec[2] + rc*QENC_FDEC_STRIDE, 8 );
        }
        int off_y, off_c;
        if( f )
        {
            off_y = 16*mb_x + ( 16*( mb_y & ~1 ) + bottom ) * sy;
            off_c = 16*mb_x + ( 8*( mb_y & ~1 ) + bottom ) * sc;
        }
        else
        {
            off_y = 16*mb_x + 16*mb_y*sy;
            off_c = 16*mb_x + 8*mb_y*sc;
        }
        h->mc.copy[QENC_PIXEL_16x16]( fdec->plane[0] + off_y, sy << f, mb->p_fdec[0], QENC_FDEC_STRIDE, 16 );
        h->mc.store_interleave_8x8x2( fdec->plane[1] + off_c, sc << f, mb->p_fdec[1], mb->p_fdec[2] );
    }
    qenc_macroblock_prefetch_fenc( h, fdec, mb_x, mb_y );

    mb->type[mb_xy] = (int8_t)qenc_mb_type_saved[type];
    mb->partition[mb_xy] = (uint8_t)( intra ? (int)PART_16x16 : mb->i_partition );
    mb->slice_table[mb_xy] = h->sh.i_first_mb;
    mb->i_mb_prev_xy = mb_xy;
    if( mb->field )
        mb->field[mb_xy] = (uint8_t)( h->sh.b_mbaff ? mb->b_interlaced : 0 );

    /* Intra modes as neighbours will read them. */
    int8_t *i4 = mb->intra4x4_pred_mode[mb_xy];
    if( type == I_4x4 || type == I_8x8 )
    {
        const int8_t *c = mb->cache.intra4x4_pred_mode;
        i4[0] = c[36]; i4[1] = c[37]; i4[2] = c[38]; i4[3] = c[39];
        i4[4] = c[15]; i4[5] = c[23]; i4[6] = c[31]; i4[7] = 0;
    }
    else if( intra || !h->param.b_constrained_intra )
        memset( i4, 2, 8 );
    else
        memset( i4, -1, 8 );

    /* QP. */
    if( type == I_PCM )
    {
        mb->qp[mb_xy] = 0;
        mb->i_last_dqp = 0;
        mb->i_cbp_chroma = 2;
        mb->i_cbp_luma = 15;
        mb->cbp[mb_xy] = 0x72f;
        mb->b_transform_8x8 = 0;
        uint8_t v = h->param.b_cabac ? 1 : 16;
        for( int i = 0; i < 24; i++ )
            mb->cache.non_zero_count[qenc_block_cache_index[i]] = v;
    }
    else
    {
        if( type != I_16x16 && mb->i_cbp_luma == 0 && mb->i_cbp_chroma == 0 )
            mb->i_qp = mb->i_last_qp;
        mb->qp[mb_xy] = (int8_t)mb->i_qp;
        mb->i_last_dqp = mb->i_qp - mb->i_last_qp;
        mb->i_last_qp = mb->i_qp;
    }

    /* Non-zero counts. */
    uint8_t *nnz = mb->non_zero_count[mb_xy];
    for( int y = 0; y < 4; y++ )
        memcpy( nnz + 4*y, &mb->cache.non_zero_count[12 + 8*y], 4 );
    const uint8_t *c = mb->cache.non_zero_count;
    nnz[16] = c[9];  nnz[17] = c[10]; nnz[18] = c[17]; nnz[19] = c[18];
    nnz[20] = c[33]; nnz[21] = c[34]; nnz[22] = c[41]; nnz[23] = c[42];

    if( mb->i_cbp_luma == 0 && type != I_8x8 )
        mb->b_transform_8x8 = 0;
    mb->transform_size[mb_xy] = (uint8_t)mb->b_transform_8x8;

    /* Motion. */
    if( h->sh.i_type != SLICE_TYPE_I )
    {
        for( int l = 0; l < ( h->sh.i_type == SLICE_TYPE_B ? 2 : 1 ); l++ )
        {
            int8_t *ref = mb->ref[l] + mb->i_b8_xy;
            int16_t (*mv)[2] = mb->mv[l] + mb->i_b4_xy;
            if( !intra )
            {
                ref[0] = mb->cache.ref[l][12];
                ref[1] = mb->cache.ref[l][14];
                ref[s8] = mb->cache.ref[l][28];
                ref[s8 + 1] = mb->cache.ref[l][30];
                for( int y = 0; y < 4; y++ )
                    memcpy( mv + y*s4, mb->cache.mv[l][12 + 8*y], 16 );
            }
            else
            {
                ref[0] = ref[1] = ref[s8] = ref[s8 + 1] = -1;
                for( int y = 0; y < 4; y++ )
                    memset( mv + y*s4, 0, 16 );
            }
        }
    }

    if( h->param.b_cabac )
    {
        mb->chroma_pred_mode[mb_xy] = (int8_t)( intra && type != I_PCM ? chroma_mode_syntax( mb->i_chroma_pred_mode ) : 0 );
        if( h->sh.i_type != SLICE_TYPE_I )
            for( int l = 0; l < ( h->sh.i_type == SLICE_TYPE_B ? 2 : 1 ); l++ )
            {
                uint8_t (*mvd)[2] = mb->mvd[l][mb_xy];
                if( type == P_L0 || type == P_8x8 || ( type >= B_L0_L0 && type <= B_8x8 ) )
                {
                    const uint8_t (*cm)[2] = mb->cache.mvd[l];
                    memcpy( mvd[0], cm[36], 8 );
                    memcpy( mvd[4], cm[15], 2 );
                    memcpy( mvd[5], cm[23], 2 );
                    memcpy( mvd[6], cm[31], 2 );
                    mvd[7][0] = mvd[7][1] = 0;
                }
                else
                    memset( mvd, 0, 16 );
            }
        if( h->sh.i_type == SLICE_TYPE_B )
        {
            if( type == B_DIRECT || type == B_SKIP )
                mb->direct_mask[mb_xy] = 0xf;
            else if( type == B_8x8 )
            {
                int m = 0;
                for( int i = 0; i < 4; i++ )
                    m |= ( mb->i_sub_partition[i] == PART_DIRECT_8x8 ) << i;
                mb->direct_mask[mb_xy] = (uint8_t)m;
            }
            else
                mb->direct_mask[mb_xy] = 0;
        }
    }
}

/* Reloads the top or left edge of the cache for the deblocking filter. */
static void deblock_reload( qenc_t *h, int bits )
{
    qenc_mb_t *mb = &h->mb;
    int s8 = mb->i_b8_stride, s4 = mb->i_b4_stride;
    int lists = h->sh.i_type == SLICE_TYPE_B ? 2 : h->sh.i_type == SLICE_TYPE_P ? 1 : 0;
    const uint8_t *lit = mb->left_index_table;
    if( bits & QENC_MB_TOP )
    {
        int top = mb->i_mb_top_xy;
        memcpy( &mb->cache.non_zero_count[4], &mb->non_zero_count[top][12], 4 );
        int top_b8 = 2*( mb->i_mb_top_y * s8 + mb->i_mb_x ) + s8;
        int top_b4 = 4*( mb->i_mb_top_y * s4 + mb->i_mb_x ) + 3*s4;
        for( int l = 0; l < lists; l++ )
        {
            mb->cache.ref[l][4] = mb->cache.ref[l][5] = mb->ref[l][top_b8];
            mb->cache.ref[l][6] = mb->cache.ref[l][7] = mb->ref[l][top_b8 + 1];
            memcpy( mb->cache.mv[l][4], mb->mv[l][top_b4], 16 );
        }
    }
    if( bits & QENC_MB_LEFT )
    {
        for( int k = 0; k < 4; k++ )
        {
            int n = mb->i_mb_left_xy[k >> 1];
            mb->cache.non_zero_count[11 + 8*k] = mb->non_zero_count[n][lit[LI_NNZ + k]];
            int nx = n % mb->i_mb_stride, ny = n / mb->i_mb_stride;
            int b8 = 2*( ny * s8 + nx ) + 1 + s8 * lit[LI_B8 + k];
            int b4 = 4*( ny * s4 + nx ) + 3 + s4 * lit[LI_B4 + k];
            for( int l = 0; l < lists; l++ )
            {
                mb->cache.ref[l][11 + 8*k] = mb->ref[l][b8];
                mb->cache.mv[l][11 + 8*k][0] = mb->mv[l][b4][0];
                mb->cache.mv[l][11 + 8*k][1] = mb->mv[l][b4][1];
            }
        }
    }
}

/* The deblocking filter's view of the current macroblock, from its cache. */
void qenc_macroblock_deblock_current( qenc_t *h, qenc_deblock_frame_t *dbf )
{
    qenc_mb_t *mb = &h->mb;
    qenc_macroblock_deblock_frame_init( h, dbf );
    dbf->mb.i_mb_x = mb->i_mb_x;
    dbf->mb.i_mb_y = mb->i_mb_y;
    dbf->mb.i_mb_xy = mb->i_mb_xy;
    dbf->mb.b_interlaced = mb->b_interlaced;
    dbf->mb.i_neighbour = mb->i_neighbour;
    dbf->mb.i_mb_left_xy[0] = mb->i_mb_left_xy[0];
    dbf->mb.i_mb_left_xy[1] = mb->i_mb_left_xy[1];
    dbf->mb.i_mb_top_xy = mb->i_mb_top_xy;
    dbf->mb.i_mb_top_y = mb->i_mb_top_y;
    dbf->mb.i_type = mb->i_type;
    dbf->mb.i_qp = mb->i_qp;
    dbf->mb.b_transform_8x8 = mb->b_transform_8x8;
    dbf->mb.p_fdec = mb->p_fdec[0];
    dbf->mb.non_zero_count = mb->cache.non_zero_count;
    dbf->mb.ref = mb->cache.ref;
    dbf->mb.mv = mb->cache.mv;
}

void qenc_macroblock_deblock_strength( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    uint8_t (*bs)[8][4] = h->deblock_strength[mb->i_mb_y & 1][mb->i_mb_x];
    int intra = mb->type[mb->i_mb_xy] < 4;
    if( intra )
    {
        memset( bs[0][0], 3, 4*4 );
        memset( bs[1][0], 3, 4*4 );
        if( !h->sh.b_mbaff )
            return;
    }

    /* Neighbours the deblocking filter sees but the prediction did not. */
    if( h->sh.b_mbaff || ( h->sh.i_first_mb != 0 && h->sh.i_disable_deblocking_filter_idc != 2 ) )
    {
        int old = mb->i_neighbour;
        qenc_macroblock_deblock_neighbours( h, mb->i_mb_x, mb->i_mb_y );
        deblock_reload( h, mb->i_neighbour & ~old );
    }

    /* Weighted duplicates of one picture are one reference here. */
    if( h->sh.i_type == SLICE_TYPE_P && h->param.analyse.i_weightp == 2 )
    {
        int8_t *r = mb->cache.ref[0];
        const int8_t *t = mb->deblock_ref_table;
        r[4] = r[5] = t[r[4]];
        r[6] = r[7] = t[r[6]];
        r[11] = r[19] = t[r[11]];
        r[27] = r[35] = t[r[27]];
        static const uint8_t blk[4] = { 12, 14, 28, 30 };
        for( int i = 0; i < 4; i++ )
        {
            int8_t v = t[r[blk[i]]];
            r[blk[i]] = r[blk[i] + 1] = r[blk[i] + 8] = r[blk[i] + 9] = v;
        }
    }

    /* CAVLC keeps 8x8-transform counts spread over the four 4x4 blocks; the
     * filter asks whether the 8x8 block has coefficients. */
    if( !h->param.b_cabac && h->pps->b_transform_8x8_mode )
    {
        uint8_t *c = mb->cache.non_zero_count;
        if( ( mb->i_neighbour & QENC_MB_TOP ) && mb->transform_size[mb->i_mb_top_xy] )
        {
            const uint8_t *n = mb->non_zero_count[mb->i_mb_top_xy];
            c[4] = c[5] = !!( n[8] | n[9] | n[12] | n[13] );
            c[6] = c[7] = !!( n[10] | n[11] | n[14] | n[15] );
        }
        for( int half = 0; half < 2; half++ )
        {
            int n_xy = mb->i_mb_left_xy[half];
            if( ( mb->i_neighbour & QENC_MB_LEFT ) && n_xy >= 0 && mb->transform_size[n_xy] )
            {
                const uint8_t *lit = mb->left_index_table;
                const uint8_t *n = mb->non_zero_count[n_xy];
                for( int k = 2*half; k < 2*half + 2; k++ )
                {
                    int b8row = lit[LI_B8 + k];
                    c[11 + 8*k] = !!( n[2 + 8*b8row] | n[3 + 8*b8row] | n[6 + 8*b8row] | n[7 + 8*b8row] );
                }
            }
        }
        if( mb->transform_size[mb->i_mb_xy] )
        {
            static const uint8_t blk[4] = { 12, 14, 28, 30 };
            for( int i = 0; i < 4; i++ )
            {
                uint8_t *p = c + blk[i];
                uint8_t v = !!( p[0] | p[1] | p[8] | p[9] );
                p[0] = p[1] = p[8] = p[9] = v;
            }
        }
    }

    qenc_deblock_frame_t dbf;
    qenc_macroblock_deblock_current( h, &dbf );
    h->loopf.strength( mb->cache.non_zero_count, mb->cache.ref, mb->cache.mv, bs,
                       4 >> mb->b_interlaced, h->sh.i_type == SLICE_TYPE_B, &dbf );
}

void qenc_macroblock_deblock_neighbours( qenc_t *h, int mb_x, int mb_y )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb_x + mb_y * mb->i_mb_stride;
    mb->i_mb_x = mb_x;
    mb->i_mb_y = mb_y;
    mb->i_mb_xy = mb_xy;
    mb->i_neighbour = 0;
    int field = h->param.b_interlaced && mb->field ? mb->field[mb_xy] : 0;
    mb->b_interlaced = field;
    mb->field_decoding_flag = field;

    /* Without filtering across slices, a pair above the band belongs to
     * another slice that another thread may be coding now: its field flag
     * is not read (the edge is not filtered either way). */
    int cross = h->sh.i_disable_deblocking_filter_idc != 2;
    int top_y = mb_y - 1 - field;
    if( h->sh.b_mbaff && field && !( mb_y & 1 ) && top_y >= 0
        && ( cross || top_y >= h->i_threadslice_start )
        && !mb->field[mb_x + top_y * mb->i_mb_stride] )
        top_y++;
    mb->i_mb_top_y = top_y;
    mb->i_mb_top_xy = mb_x + top_y * mb->i_mb_stride;
    mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = mb_xy - 1;
    if( h->sh.b_mbaff && mb_x > 0 && mb->field[mb_xy - 1] != field )
    {
        if( !( mb_y & 1 ) )
            mb->i_mb_left_xy[1] = mb_xy - 1 + mb->i_mb_stride;
        else
            mb->i_mb_left_xy[0] = mb_xy - 1 - mb->i_mb_stride;
    }

    if( mb_x > 0 && ( cross || mb->slice_table[mb->i_mb_left_xy[0]] == mb->slice_table[mb_xy] ) )
        mb->i_neighbour |= QENC_MB_LEFT;
    /* Rows above the band are another slice, coded by another thread at the
     * same time: not read. */
    if( mb_y > field && top_y >= 0 && ( cross || ( top_y >= h->i_threadslice_start
                                                   && mb->slice_table[mb->i_mb_top_xy] == mb->slice_table[mb_xy] ) ) )
        mb->i_neighbour |= QENC_MB_TOP;
}

static void macroblock_deblock_neighbours_cb( qenc_deblock_frame_t *dbf, int mb_x, int mb_y )
{
    qenc_t *h = (qenc_t *)dbf->opaque;
    qenc_macroblock_deblock_neighbours( h, mb_x, mb_y );
    qenc_mb_t *mb = &h->mb;
    dbf->mb.i_mb_x = mb_x;
    dbf->mb.i_mb_y = mb_y;
    dbf->mb.i_mb_xy = mb->i_mb_xy;
    dbf->mb.b_interlaced = mb->b_interlaced;
    dbf->mb.i_neighbour = mb->i_neighbour;
    dbf->mb.i_mb_left_xy[0] = mb->i_mb_left_xy[0];
    dbf->mb.i_mb_left_xy[1] = mb->i_mb_left_xy[1];
    dbf->mb.i_mb_top_xy = mb->i_mb_top_xy;
    dbf->mb.i_mb_top_y = mb->i_mb_top_y;
}

void qenc_macroblock_deblock_frame_init( qenc_t *h, qenc_deblock_frame_t *dbf )
{
    memset( dbf, 0, sizeof(*dbf) );
    dbf->i_alpha_c0_offset = h->sh.i_alpha_c0_offset;
    dbf->i_beta_offset = h->sh.i_beta_offset;
    dbf->b_mbaff = h->sh.b_mbaff;
    dbf->b_bframe = h->sh.i_type == SLICE_TYPE_B;
    dbf->i_chroma_qp_offset = h->param.analyse.i_chroma_qp_offset;
    dbf->b_cabac = h->param.b_cabac;
    dbf->b_transform_8x8_mode = h->pps->b_transform_8x8_mode;
    dbf->chroma_qp_table = h->chroma_qp_table;
    dbf->plane[0] = h->fdec->plane[0];
    dbf->plane[1] = h->fdec->plane[1];
    dbf->i_stride[0] = h->fdec->i_stride[0];
    dbf->i_stride[1] = h->fdec->i_stride[1];
    dbf->i_mb_width = h->mb.i_mb_width;
    dbf->i_mb_stride = h->mb.i_mb_stride;
    dbf->type = h->mb.type;
    dbf->qp = h->mb.qp;
    dbf->field = h->mb.field;
    dbf->transform_size = h->mb.transform_size;
    dbf->non_zero_count = &h->mb.non_zero_count[0][0];
    dbf->deblock_strength[0] = h->deblock_strength[0];
    dbf->deblock_strength[1] = h->deblock_strength[1];
    dbf->deblock_neighbours = macroblock_deblock_neighbours_cb;
    dbf->opaque = h;
    dbf->loopf = &h->loopf;
}
