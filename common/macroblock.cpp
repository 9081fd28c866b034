/* The macroblock record: allocation, per-picture and per-slice set-up, the
 * neighbour cache and the boundary strengths. */
#include "common/common.h"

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
    ALLOC( mb->slice_table, 2*n );
    memset( mb->slice_table, 0xff, 2*n );
    ALLOC( mb->intra4x4_pred_mode, 8*n );
    ALLOC( mb->non_zero_count, 24*n );
    if( h->param.b_cabac )
    {
        ALLOC( mb->chroma_pred_mode, n );
        ALLOC( mb->mvd[0], 16*n );
        ALLOC( mb->mvd[1], 16*n );
    }

    /* Weighted copies of reference luma planes, of a whole padded plane each. */
    int n_weight = h->param.analyse.i_weightp == 2 ? 2 : h->param.analyse.i_weightp == 1 ? 1 : 0;
    if( n_weight && h->fdec )
    {
        int luma_size = 2 * h->fdec->i_stride[0] * ( 8 * mb->i_mb_height + ( 32 << h->param.b_interlaced ) );
        for( int i = 0; i < n_weight; i++ )
            ALLOC( mb->p_weight_buf[i], luma_size );
    }
#undef ALLOC
    return 0;
}

void qenc_macroblock_cache_free( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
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
    for( int i = 0; i < 16; i++ )
    {
        qenc_free( mb->p_weight_buf[i] );
        mb->p_weight_buf[i] = NULL;
    }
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
        for( int k = 0; k <= 4*interlaced; k++ )
            for( int c = 0; c < 2; c++ )
            {
                if( h->intra_border_backup[k][c] )
                    qenc_free( h->intra_border_backup[k][c] - 16 );
                h->intra_border_backup[k][c] = NULL;
            }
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
    mb->i_fref[0] = h->i_ref[0];
    mb->i_fref[1] = h->i_ref[1];
    memset( mb->cache.ref, -2, sizeof(mb->cache.ref) );
    if( h->sh.i_type == SLICE_TYPE_P )
        memset( mb->cache.direct, 0, sizeof(mb->cache.direct) );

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

/* Neighbour indices and availability of (mb_x, mb_y); a neighbour counts
 * when it lies in the frame and was coded in the current slice. */
void qenc_macroblock_cache_load_progressive( qenc_t *h, int mb_x, int mb_y )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb_y * mb->i_mb_stride + mb_x;
    int first = h->sh.i_first_mb;
    mb->i_mb_x = mb_x;
    mb->i_mb_y = mb_y;
    mb->i_mb_xy = mb_xy;
    mb->i_b8_xy = 2 * ( mb_y * mb->i_b8_stride + mb_x );
    mb->i_b4_xy = 4 * ( mb_y * mb->i_b4_stride + mb_x );
    mb->i_neighbour = 0;
    mb->i_neighbour_frame = 0;
    mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = -1;
    mb->i_mb_top_xy = mb->i_mb_topleft_xy = mb->i_mb_topright_xy = -1;
    mb->i_mb_type_left[0] = mb->i_mb_type_left[1] = -1;
    mb->i_mb_type_top = mb->i_mb_type_topleft = mb->i_mb_type_topright = -1;
    mb->i_mb_top_y = mb->i_mb_topleft_y = mb->i_mb_topright_y = -1;

    if( mb_x > 0 )
    {
        mb->i_neighbour_frame |= QENC_MB_LEFT;
        if( mb_xy - 1 >= first && mb->slice_table[mb_xy - 1] == first )
        {
            mb->i_neighbour |= QENC_MB_LEFT;
            mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = mb_xy - 1;
            mb->i_mb_type_left[0] = mb->i_mb_type_left[1] = mb->type[mb_xy - 1];
        }
    }
    if( mb_y > 0 )
    {
        int top = mb_xy - mb->i_mb_stride;
        mb->i_neighbour_frame |= QENC_MB_TOP;
        if( top >= first && mb->slice_table[top] == first )
        {
            mb->i_neighbour |= QENC_MB_TOP;
            mb->i_mb_top_xy = top;
            mb->i_mb_top_y = mb_y - 1;
            mb->i_mb_type_top = mb->type[top];
        }
        if( mb_x > 0 )
        {
            mb->i_neighbour_frame |= QENC_MB_TOPLEFT;
            if( top - 1 >= first && mb->slice_table[top - 1] == first )
            {
                mb->i_neighbour |= QENC_MB_TOPLEFT;
                mb->i_mb_topleft_xy = top - 1;
                mb->i_mb_topleft_y = mb_y - 1;
                mb->i_mb_type_topleft = mb->type[top - 1];
            }
        }
        if( mb_x < mb->i_mb_width - 1 )
        {
            mb->i_neighbour_frame |= QENC_MB_TOPRIGHT;
            if( top + 1 >= first && mb->slice_table[top + 1] == first )
            {
                mb->i_neighbour |= QENC_MB_TOPRIGHT;
                mb->i_mb_topright_xy = top + 1;
                mb->i_mb_topright_y = mb_y - 1;
                mb->i_mb_type_topright = mb->type[top + 1];
            }
        }
    }
    mb->i_neighbour_intra = mb->i_neighbour;
    mb->b_allow_skip = 1;

    /* The current macroblock's own blocks start out empty. */
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            mb->cache.non_zero_count[12 + x + 8*y] = 0;
            for( int l = 0; l < 2; l++ )
            {
                mb->cache.ref[l][12 + x + 8*y] = -1;
                mb->cache.mv[l][12 + x + 8*y][0] = 0;
                mb->cache.mv[l][12 + x + 8*y][1] = 0;
            }
        }
}

void qenc_macroblock_cache_save( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb->i_mb_xy;
    int type = mb->i_type;
    int intra = IS_INTRA( type );

    mb->type[mb_xy] = (int8_t)qenc_mb_type_saved[type];
    mb->partition[mb_xy] = (uint8_t)( intra ? (int)PART_16x16 : mb->i_partition );
    mb->i_mb_prev_xy = mb_xy;
    /* An I_PCM macroblock has QP 0 for the deblocking filter (H.264 8.7.2.2). */
    mb->qp[mb_xy] = type == I_PCM ? 0 : (int8_t)mb->i_qp;
    mb->i_last_dqp = 0;
    if( type != I_PCM )
        mb->i_last_qp = mb->i_qp;
    mb->cbp[mb_xy] = type == I_PCM ? 0x72f : (int16_t)( mb->i_cbp_luma | ( mb->i_cbp_chroma << 4 ) );
    mb->transform_size[mb_xy] = 0;
    mb->slice_table[mb_xy] = (uint16_t)h->sh.i_first_mb;
    mb->direct_mask[mb_xy] = 0;
    if( mb->field )
        mb->field[mb_xy] = (uint8_t)mb->field_decoding_flag;

    uint8_t nnz = type == I_PCM ? 16 : 0;
    memset( mb->non_zero_count[mb_xy], nnz, 24 );
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
            mb->cache.non_zero_count[12 + x + 8*y] = nnz;
    memset( mb->intra4x4_pred_mode[mb_xy], intra ? 2 : -1, 8 );

    /* Motion: P_SKIP predicts from reference 0; intra uses neither list. */
    int8_t ref0 = type == P_SKIP ? 0 : -1;
    int16_t mvx = type == P_SKIP ? mb->cache.pskip_mv[0] : 0;
    int16_t mvy = type == P_SKIP ? mb->cache.pskip_mv[1] : 0;
    for( int y = 0; y < 4; y++ )
        for( int x = 0; x < 4; x++ )
        {
            mb->cache.ref[0][12 + x + 8*y] = ref0;
            mb->cache.mv[0][12 + x + 8*y][0] = mvx;
            mb->cache.mv[0][12 + x + 8*y][1] = mvy;
        }
    for( int l = 0; l < 2; l++ )
    {
        if( !mb->ref[l] )
            continue;
        int8_t r = l == 0 ? ref0 : -1;
        int b8 = mb->i_b8_xy;
        mb->ref[l][b8] = mb->ref[l][b8 + 1] = r;
        mb->ref[l][b8 + mb->i_b8_stride] = mb->ref[l][b8 + mb->i_b8_stride + 1] = r;
        for( int y = 0; y < 4; y++ )
            for( int x = 0; x < 4; x++ )
            {
                mb->mv[l][mb->i_b4_xy + y*mb->i_b4_stride + x][0] = l == 0 ? mvx : 0;
                mb->mv[l][mb->i_b4_xy + y*mb->i_b4_stride + x][1] = l == 0 ? mvy : 0;
            }
    }
}

void qenc_macroblock_deblock_strength( qenc_t *h )
{
    qenc_mb_t *mb = &h->mb;
    uint8_t (*bs)[8][4] = h->deblock_strength[mb->i_mb_y & 1][mb->i_mb_x];
    if( IS_INTRA( mb->i_type ) )
    {
        memset( bs[0][0], 3, 4*4 );
        memset( bs[1][0], 3, 4*4 );
        if( !h->sh.b_mbaff )
            return;
    }

    /* Left column and top row of the cache from the neighbours in the frame
     * (deblocking crosses slice edges unless the slice header says not). */
    int avail = h->sh.i_disable_deblocking_filter_idc == 2 ? mb->i_neighbour : mb->i_neighbour_frame;
    int mb_xy = mb->i_mb_xy;
    for( int k = 0; k < 4; k++ )
    {
        int left = 11 + 8*k, top = 4 + k;
        if( avail & QENC_MB_LEFT )
        {
            int n = mb_xy - 1;
            mb->cache.non_zero_count[left] = mb->non_zero_count[n][4*k + 3];
            for( int l = 0; l < 2; l++ )
            {
                int b4 = mb->i_b4_xy - 1 + k*mb->i_b4_stride;
                int b8 = mb->i_b8_xy - 1 + ( k >> 1 )*mb->i_b8_stride;
                mb->cache.ref[l][left] = mb->ref[l] ? mb->ref[l][b8] : -1;
                mb->cache.mv[l][left][0] = mb->ref[l] ? mb->mv[l][b4][0] : 0;
                mb->cache.mv[l][left][1] = mb->ref[l] ? mb->mv[l][b4][1] : 0;
            }
        }
        else
        {
            mb->cache.non_zero_count[left] = 0;
            for( int l = 0; l < 2; l++ )
            {
                mb->cache.ref[l][left] = -2;
                mb->cache.mv[l][left][0] = mb->cache.mv[l][left][1] = 0;
            }
        }
        if( avail & QENC_MB_TOP )
        {
            int n = mb_xy - mb->i_mb_stride;
            mb->cache.non_zero_count[top] = mb->non_zero_count[n][12 + k];
            for( int l = 0; l < 2; l++ )
            {
                int b4 = mb->i_b4_xy - mb->i_b4_stride + k;
                int b8 = mb->i_b8_xy - mb->i_b8_stride + ( k >> 1 );
                mb->cache.ref[l][top] = mb->ref[l] ? mb->ref[l][b8] : -1;
                mb->cache.mv[l][top][0] = mb->ref[l] ? mb->mv[l][b4][0] : 0;
                mb->cache.mv[l][top][1] = mb->ref[l] ? mb->mv[l][b4][1] : 0;
            }
        }
        else
        {
            mb->cache.non_zero_count[top] = 0;
            for( int l = 0; l < 2; l++ )
            {
                mb->cache.ref[l][top] = -2;
                mb->cache.mv[l][top][0] = mb->cache.mv[l][top][1] = 0;
            }
        }
    }
    qenc_deblock_frame_t dbf;
    qenc_macroblock_deblock_frame_init( h, &dbf );
    dbf.mb.i_mb_x = mb->i_mb_x;
    dbf.mb.i_mb_y = mb->i_mb_y;
    dbf.mb.i_mb_xy = mb->i_mb_xy;
    dbf.mb.b_interlaced = mb->field_decoding_flag;
    dbf.mb.i_type = mb->i_type;
    dbf.mb.i_qp = mb->i_qp;
    dbf.mb.b_transform_8x8 = mb->b_transform_8x8;
    h->loopf.strength( mb->cache.non_zero_count, mb->cache.ref, mb->cache.mv, bs,
                       4 >> mb->field_decoding_flag, h->sh.i_type == SLICE_TYPE_B, &dbf );
}

void qenc_macroblock_deblock_neighbours( qenc_t *h, int mb_x, int mb_y )
{
    qenc_mb_t *mb = &h->mb;
    int mb_xy = mb_x + mb_y * mb->i_mb_stride;
    mb->i_mb_x = mb_x;
    mb->i_mb_y = mb_y;
    mb->i_mb_xy = mb_xy;
    int field = h->param.b_interlaced && mb->field ? mb->field[mb_xy] : 0;
    mb->field_decoding_flag = field;
    mb->b_interlaced = field;

    int top_y = mb_y - 1 - field;
    mb->i_mb_top_xy = mb_x + top_y * mb->i_mb_stride;
    if( h->sh.b_mbaff && field && !( mb_y & 1 ) && top_y >= 0 && mb->field && !mb->field[mb->i_mb_top_xy] )
        mb->i_mb_top_xy += mb->i_mb_stride;
    mb->i_mb_left_xy[0] = mb->i_mb_left_xy[1] = mb_xy - 1;
    if( h->sh.b_mbaff && mb_x > 0 && mb->field && mb->field[mb_xy - 1] != field )
    {
        if( !( mb_y & 1 ) )
            mb->i_mb_left_xy[1] = mb_xy - 1 + mb->i_mb_stride;
        else
            mb->i_mb_left_xy[0] = mb_xy - 1 - mb->i_mb_stride;
    }

    int same_slice_only = h->sh.i_disable_deblocking_filter_idc == 2;
    mb->i_neighbour = 0;
    if( mb_x > 0 && ( !same_slice_only || mb->slice_table[mb->i_mb_left_xy[0]] == mb->slice_table[mb_xy] ) )
        mb->i_neighbour |= QENC_MB_LEFT;
    if( mb_y > field && ( !same_slice_only || mb->slice_table[mb->i_mb_top_xy] == mb->slice_table[mb_xy] ) )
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
    dbf->mb.b_interlaced = mb->field_decoding_flag;
    dbf->mb.i_neighbour = mb->i_neighbour;
    dbf->mb.i_mb_left_xy[0] = mb->i_mb_left_xy[0];
    dbf->mb.i_mb_left_xy[1] = mb->i_mb_left_xy[1];
    dbf->mb.i_mb_top_xy = mb->i_mb_top_xy;
    dbf->mb.i_mb_top_y = mb->i_mb_top_xy / mb->i_mb_stride;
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
