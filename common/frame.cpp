/* Internal frames, frame lists, synchronised lists and row progress. */
#include "common/frame.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>

#include "common/common.h"

namespace {

/* Programming errors (an empty list popped, a reference count gone below
 * zero) stop the program in every build, not only in debug builds. */
#define QENC_FRAME_CHECK( cond ) \
    do { if( !(cond) ) frame_check_failed( #cond ); } while( 0 )

// The check macro passes the text of the failed condition, so the log names the broken rule. The
// context is NULL because list functions such as qenc_frame_pop have no encoder handle to hand
// over.
[[noreturn]] void frame_check_failed( const char *psz_cond )
{
    qenc_log( NULL, QENC_LOG_ERROR, "assertion failed: %s\n", psz_cond );
    abort();
}

/* Releases what a frame owns, not the record itself. */
void frame_release_buffers( qenc_frame_t *frame )
{
    // Only the start of each allocation is released; plane[], filtered[], lowres[] and integral
    // point inside these blocks. A frame abandoned half way through qenc_frame_new can come here
    // too: its record was zeroed first, so slots not yet reached hold NULL.
    for( int i = 0; i < 3; i++ )
        qenc_free( frame->buffer[i] );
    for( int i = 0; i < 2; i++ )
        qenc_free( frame->buffer_fld[i] );
    qenc_free( frame->buffer_lowres );
    for( int i = 0; i < QENC_BFRAME_MAX+2; i++ )
        for( int j = 0; j < QENC_BFRAME_MAX+2; j++ )
        {
            // The loops run over the full array bounds because the configured B-frame count is not
            // known here; slots beyond it stayed NULL.
            qenc_free( frame->i_row_satds[i][j] );
            // i_intra_cost is an alias of lowres_costs[0][0], so it must not get a free of its
            // own.
            qenc_free( frame->lowres_costs[i][j] );
        }
    for( int j = 0; j < 2; j++ )
        for( int i = 0; i <= QENC_BFRAME_MAX; i++ )
        {
            qenc_free( frame->lowres_mvs[j][i] );
            qenc_free( frame->lowres_mv_scores[j][i] );
        }
    qenc_free( frame->i_propagate_cost );
    qenc_free( frame->f_qp_offset );
    qenc_free( frame->f_qp_offset_aq );
    qenc_free( frame->i_inv_qscale_factor );
    qenc_free( frame->i_row_bits );
    qenc_free( frame->f_row_qp );
    qenc_free( frame->f_row_qscale );
    qenc_free( frame->field );
    qenc_free( frame->mb_type );
    qenc_free( frame->mb_partition );
    qenc_free( frame->mv[0] );
    qenc_free( frame->mv[1] );
    // mv16x16 points one entry into its block, so the step back recovers the allocated address.
    // The test is needed because a NULL pointer minus one is no longer NULL.
    if( frame->mv16x16 )
        qenc_free( frame->mv16x16 - 1 );
    qenc_free( frame->ref[0] );
    qenc_free( frame->ref[1] );
}

/* Every allocation of a frame: sizes are computed in 64 bits so that a huge
 * picture fails cleanly instead of wrapping. */
void *frame_alloc( int64_t i_size )
{
    // qenc_malloc is called with an int, so a larger size has to be refused before the cast below
    // cuts it down.
    if( i_size > INT_MAX )
    {
        qenc_log( NULL, QENC_LOG_ERROR, "malloc of size %" PRId64 " failed\n", i_size );
        return NULL;
    }
    return qenc_malloc( (int)i_size );
}

// Rounds x up to a multiple of a, which must be a power of two for the mask to work: x = 1990 with
// a = 64 gives 2053 with the low six bits cleared, 2048.
int align_up( int x, int a )
{
    return ( x + a - 1 ) & ~( a - 1 );
}

/* Replicates the outermost samples of width x height into padh bytes at
 * each side, then the widened first and last rows into padv rows above and
 * below.  For interleaved chroma the replicated unit is a Cb,Cr pair. */
void plane_expand_border( pixel *pix, int i_stride, int i_width, int i_height,
                          int i_padh, int i_padv, int b_pad_top, int b_pad_bottom, int b_chroma )
{
    // The sides go first so that the rows copied afterwards already carry their padding, which
    // fills the four corners as well. The stride must hold i_width + 2 * i_padh bytes, or
    // neighbouring rows would overwrite each other.
    for( int y = 0; y < i_height; y++ )
    {
        pixel *row = pix + y * i_stride;
        if( b_chroma )
        {
            // Width and padding count bytes, not pairs, and i_padh must be even. With i_padh = 32
            // the last step, x = 30, writes row[-2] and row[-1], directly beside the first pair.
            for( int x = 0; x < i_padh; x += 2 )
            {
                row[x - i_padh]     = row[0];
                row[x - i_padh + 1] = row[1];
                row[i_width + x]     = row[i_width - 2];
                row[i_width + x + 1] = row[i_width - 1];
            }
        }
        else
        {
            memset( row - i_padh, row[0], i_padh );
            memset( row + i_width, row[i_width - 1], i_padh );
        }
    }
    // Top and bottom are separate flags because a frame may be padded in bands: only the band
    // holding the first row may fill the space above, and only the one holding the last row the
    // space below.
    if( b_pad_top )
        for( int y = 0; y < i_padv; y++ )
            memcpy( pix - ( y + 1 ) * i_stride - i_padh, pix - i_padh, i_width + 2 * i_padh );
    if( b_pad_bottom )
    {
        pixel *last = pix + ( i_height - 1 ) * i_stride - i_padh;
        for( int y = 0; y < i_padv; y++ )
            memcpy( last + ( y + 1 ) * i_stride, last, i_width + 2 * i_padh );
    }
}

} // namespace

// Deletes the frame whatever its reference count says, so the caller must know that nobody else
// still uses it. NULL is accepted.
void qenc_frame_delete( qenc_frame_t *frame )
{
    if( !frame )
        return;
    /* A duplicate shares every buffer, and the mutex it holds is a byte copy
     * of another frame's: only the record is its own. */
    if( !frame->b_duplicate )
    {
        /* A picture still waiting in the encoder at close hands the caller's
         * parameters and SEI payloads back, as coding it would have. */
        if( frame->param && frame->param->param_free )
            frame->param->param_free( frame->param );
        frame->param = NULL;
        // Without a sei_free callback the payloads are not released here. With one, each payload
        // goes before the array, since the array holds the pointers to them.
        if( frame->extra_sei.sei_free )
        {
            for( int i = 0; i < frame->extra_sei.num_payloads; i++ )
                if( frame->extra_sei.payloads && frame->extra_sei.payloads[i].payload )
                    frame->extra_sei.sei_free( frame->extra_sei.payloads[i].payload );
            if( frame->extra_sei.payloads )
                frame->extra_sei.sei_free( frame->extra_sei.payloads );
        }
        frame->extra_sei.num_payloads = 0;
        frame->extra_sei.payloads = NULL;
        frame_release_buffers( frame );
        pthread_mutex_destroy( &frame->mutex );
        pthread_cond_destroy( &frame->cond );
    }
    qenc_free( frame );
}

// Builds either a source frame (b_fdec 0: low-resolution planes, lookahead costs, quantiser
// offsets) or a reconstruction (b_fdec 1: half-pixel planes, vectors, references, row statistics).
// Any failed allocation jumps to one exit that releases what exists so far and returns NULL. Most
// arrays are left uninitialised for their first user.
qenc_frame_t *qenc_frame_new( qenc_t *h, int b_fdec )
{
    qenc_frame_t *frame = (qenc_frame_t *)qenc_malloc( sizeof(qenc_frame_t) );
    if( !frame )
        return NULL;
    // The failure path depends on this: it frees every pointer in the record, so those not yet
    // allocated must be NULL.
    memset( frame, 0, sizeof(*frame) );

    const int b_interlaced = h->param.b_interlaced;
    const int i_mb_count = h->mb.i_mb_count;
    const int i_mb_height = h->mb.i_mb_height;
    const int i_bframes = h->param.i_bframes;
    const int i_width  = 16 * h->mb.i_mb_width;
    const int i_lines  = 16 * i_mb_height;
    // Interlaced frames are also padded field by field, and QENC_PADV rows of one field span twice
    // as many frame rows. The flag is used as a shift count, so it must be 0 or 1.
    const int i_padv   = QENC_PADV << b_interlaced;
    const int b_altivec = !!( h->param.cpu & QENC_CPU_ALTIVEC );
    int align = 16;
    if( h->param.cpu & QENC_CPU_CACHE64 )
        align = 64;
    else if( h->param.cpu & QENC_CPU_CACHE32 )
        align = 32;
    /* Rows whose stride is a multiple of 1024 (512 with Altivec), and planes
     * whose size is, would fall into the same cache sets. */
    const int disalign = b_altivec ? 512 : 1024;

    int i_stride = align_up( i_width + 2 * QENC_PADH, align );
    // An aligned row of 2048 bytes with align 64 is a multiple of 1024 and becomes 2112, which is
    // still aligned.
    if( i_stride % disalign == 0 )
        i_stride += align;
    int64_t luma_plane_size = (int64_t)i_stride * ( i_lines + 2 * i_padv );
    // Luma planes lie one behind another in a single block, so this size is also the distance
    // between them. Adding 128 keeps each one aligned for all three values of align.
    if( luma_plane_size % disalign == 0 )
        luma_plane_size += 128;
    // A Cb,Cr pair covers two luma columns, so chroma rows keep the luma stride. Lines and padding
    // halve vertically: i_padv / 2 rows above and as many below make i_padv in total.
    int64_t chroma_size = (int64_t)i_stride * ( i_lines / 2 + i_padv );

    frame->i_plane = 2;
    for( int i = 0; i < 2; i++ )
    {
        frame->i_stride[i] = i_stride;
        // i_width[1] counts Cb,Cr pairs; in bytes a chroma row is as wide as a luma row.
        frame->i_width[i]  = i_width >> i;
        frame->i_lines[i]  = i_lines >> i;
    }
    frame->i_width_lowres = frame->i_width[0] / 2;
    frame->i_lines_lowres = frame->i_lines[0] / 2;
    frame->i_stride_lowres = align_up( frame->i_width_lowres + 2 * QENC_PADH, align );
    if( frame->i_stride_lowres % ( 2 * disalign ) == 0 )
        frame->i_stride_lowres += align;
    int64_t lowres_plane_size = (int64_t)frame->i_stride_lowres * ( frame->i_lines_lowres + 2 * QENC_PADV );
    if( lowres_plane_size % disalign == 0 )
        lowres_plane_size += 128;

    // The indices run from 0 to i_bframes + 1, while the arrays have QENC_BFRAME_MAX + 2 slots
    // each way, so i_bframes must not exceed QENC_BFRAME_MAX.
    for( int i = 0; i <= i_bframes + 1; i++ )
        for( int j = 0; j <= i_bframes + 1; j++ )
            if( !( frame->i_row_satds[i][j] = (int *)frame_alloc( (int64_t)i_mb_height * sizeof(int) ) ) )
                goto fail;

    frame->i_poc = -1;
    frame->i_type = QENC_TYPE_AUTO;
    frame->i_qpplus1 = 0;
    frame->i_pts = -1;
    frame->i_frame = -1;
    frame->i_coded_number = -1;
    frame->i_field_count = -1;
    frame->i_duration_fields = 0;
    frame->i_cpb_duration_fields = 0;
    frame->i_cpb_removal_delay = 0;
    frame->i_dpb_output_delay = 0;
    // Below any real line count, so even a wait for 0 lines blocks until the first broadcast.
    frame->i_lines_completed = -1;
    // Kept in the frame because qenc_frame_push_unused uses it to choose the list the frame
    // returns to.
    frame->b_fdec = (uint8_t)b_fdec;
    frame->i_pic_struct = 0;
    frame->orig = frame;

    /* Chroma, Cb and Cr interleaved. */
    {
        // Skips the rows above the picture and the bytes left of it, so that small negative
        // coordinates from plane[1] land in the padding.
        const int64_t offset = (int64_t)i_stride * ( i_padv / 2 ) + QENC_PADH;
        if( !( frame->buffer[1] = (pixel *)frame_alloc( chroma_size ) ) )
            goto fail;
        frame->plane[1] = frame->buffer[1] + offset;
        if( b_interlaced )
        {
            // The field-wise padding needs a buffer of its own: in the shared border area it would
            // overwrite the frame-wise padding with different rows.
            if( !( frame->buffer_fld[1] = (pixel *)frame_alloc( chroma_size ) ) )
                goto fail;
            frame->plane_fld[1] = frame->buffer_fld[1] + offset;
        }
    }

    /* Luma: a reconstruction that sub-pixel search reads carries its three
     * half-pixel planes right behind the full-pixel one. */
    {
        const int64_t offset = (int64_t)i_stride * i_padv + QENC_PADH;
        // In a source frame, or with i_subme 0, filtered[1] to filtered[3] stay NULL.
        const int planes = b_fdec && h->param.analyse.i_subme > 0 ? 4 : 1;
        if( !( frame->buffer[0] = (pixel *)frame_alloc( planes * luma_plane_size ) ) )
            goto fail;
        for( int k = 0; k < planes; k++ )
            frame->filtered[k] = frame->buffer[0] + k * luma_plane_size + offset;
        frame->plane[0] = frame->filtered[0];
        if( b_interlaced )
        {
            if( !( frame->buffer_fld[0] = (pixel *)frame_alloc( planes * luma_plane_size ) ) )
                goto fail;
            for( int k = 0; k < planes; k++ )
                frame->filtered_fld[k] = frame->buffer_fld[0] + k * luma_plane_size + offset;
            frame->plane_fld[0] = frame->filtered_fld[0];
        }
    }

    if( !b_fdec )
    {
        // The low-resolution set exists only in source frames: four planes in one block, plus the
        // vectors and costs belonging to them.
        if( h->frames.b_have_lowres )
        {
            const int64_t offset = (int64_t)frame->i_stride_lowres * QENC_PADV + QENC_PADH;
            if( !( frame->buffer_lowres = (pixel *)frame_alloc( 4 * lowres_plane_size ) ) )
                goto fail;
            for( int k = 0; k < 4; k++ )
                frame->lowres[k] = frame->buffer_lowres + k * lowres_plane_size + offset;

            // The second list gets arrays only when B-frames are enabled. Each vector entry is two
            // 16-bit components, hence 4 bytes per macroblock.
            for( int j = 0; j <= !!i_bframes; j++ )
                for( int i = 0; i <= i_bframes; i++ )
                {
                    if( !( frame->lowres_mvs[j][i] = (int16_t (*)[2])frame_alloc( 4 * (int64_t)i_mb_count ) ) )
                        goto fail;
                    memset( frame->lowres_mvs[j][i], 0, 4 * (size_t)i_mb_count );
                    if( !( frame->lowres_mv_scores[j][i] = (int *)frame_alloc( 4 * (int64_t)i_mb_count ) ) )
                        goto fail;
                }
            if( !( frame->i_propagate_cost = (uint16_t *)frame_alloc( ( i_mb_count + 7 ) * (int64_t)sizeof(uint16_t) ) ) )
                goto fail;
            /* The propagation's vector rows read up to seven costs past a row's
             * end: every cost array it reads has that much slack. */
            for( int j = 0; j <= i_bframes + 1; j++ )
                for( int i = 0; i <= i_bframes + 1; i++ )
                    if( !( frame->lowres_costs[j][i] = (uint16_t *)frame_alloc( ( i_mb_count + 7 ) * (int64_t)sizeof(uint16_t) ) ) )
                        goto fail;
            frame->i_intra_cost = frame->lowres_costs[0][0];
            // Filling bytes with 0xFF makes every 16-bit cost 65535, the highest value it can
            // hold. The seven slack entries are filled too, so reads past the end see defined
            // values.
            memset( frame->i_intra_cost, 0xFF, ( i_mb_count + 7 ) * sizeof(uint16_t) );
        }
        // Both offset arrays hold one float per macroblock. The inverse scale factors below need
        // adaptive quantisation and the low-resolution planes together.
        if( h->param.rc.i_aq_mode )
        {
            if( !( frame->f_qp_offset = (float *)frame_alloc( 4 * (int64_t)i_mb_count ) ) ||
                !( frame->f_qp_offset_aq = (float *)frame_alloc( 4 * (int64_t)i_mb_count ) ) )
                goto fail;
            if( h->frames.b_have_lowres )
            {
                if( !( frame->i_inv_qscale_factor = (uint16_t *)frame_alloc( ( i_mb_count + 7 ) * (int64_t)sizeof(uint16_t) ) ) )
                    goto fail;
                memset( frame->i_inv_qscale_factor, 0, ( i_mb_count + 7 ) * sizeof(uint16_t) );
            }
        }
    }
    else
    {
        // A macroblock has 16 vectors of 4 bytes, one per 4x4 block, and 4 references, one per 8x8
        // block. At 1920x1088 that is 8160 macroblocks and 522240 bytes of vectors for each list.
        if( !( frame->mb_type = (int8_t *)frame_alloc( i_mb_count ) ) ||
            !( frame->mb_partition = (uint8_t *)frame_alloc( i_mb_count ) ) ||
            !( frame->mv[0] = (int16_t (*)[2])frame_alloc( 16 * 4 * (int64_t)i_mb_count ) ) ||
            !( frame->ref[0] = (int8_t *)frame_alloc( 4 * (int64_t)i_mb_count ) ) )
            goto fail;
        /* One zero entry before the first, so that index -1 reads a zero vector. */
        int16_t (*mv16x16)[2] = (int16_t (*)[2])frame_alloc( 4 * ( (int64_t)i_mb_count + 1 ) );
        // The pointer stays in a local until it is known to be good. Storing NULL + 1 in the frame
        // would defeat the test in frame_release_buffers.
        if( !mv16x16 )
            goto fail;
        mv16x16[0][0] = mv16x16[0][1] = 0;
        frame->mv16x16 = mv16x16 + 1;
        if( i_bframes )
        {
            if( !( frame->mv[1] = (int16_t (*)[2])frame_alloc( 16 * 4 * (int64_t)i_mb_count ) ) ||
                !( frame->ref[1] = (int8_t *)frame_alloc( 4 * (int64_t)i_mb_count ) ) )
                goto fail;
        }
        if( !( frame->i_row_bits = (int *)frame_alloc( 4 * (int64_t)i_mb_height ) ) ||
            !( frame->f_row_qp = (float *)frame_alloc( 4 * (int64_t)i_mb_height ) ) ||
            !( frame->f_row_qscale = (float *)frame_alloc( 4 * (int64_t)i_mb_height ) ) )
            goto fail;
        if( h->param.analyse.i_me == QENC_ME_ESA || h->param.analyse.i_me == QENC_ME_TESA )
        {
            /* 8x8 block sums, and behind them the 4x4 sums when sub-8x8
             * partitions are searched exhaustively. */
            int64_t size = 2 * (int64_t)i_stride * ( i_lines + 2 * i_padv );
            if( h->frames.b_have_sub8x8_esa )
                size *= 2;
            if( !( frame->buffer[2] = (pixel *)frame_alloc( size ) ) )
                goto fail;
            // The cast binds before the addition, so the offset counts 16-bit entries and not
            // bytes, giving the same row and column as in the luma plane.
            frame->integral = (uint16_t *)frame->buffer[2] + (int64_t)i_stride * i_padv + QENC_PADH;
        }
        if( b_interlaced )
            if( !( frame->field = (uint8_t *)frame_alloc( i_mb_count ) ) )
                goto fail;
    }

    // The mutex and condition are set up last, so the shared failure exit never has to destroy
    // them; only a failure of the condition has to undo the mutex, which is done on the spot.
    if( pthread_mutex_init( &frame->mutex, NULL ) )
        goto fail;
    if( pthread_cond_init( &frame->cond, NULL ) )
    {
        pthread_mutex_destroy( &frame->mutex );
        goto fail;
    }
    return frame;

fail:
    frame_release_buffers( frame );
    qenc_free( frame );
    return NULL;
}

// Reuses a returned frame of the wanted kind, or allocates one when that list is empty, so the
// pool grows to the greatest number in use at once. The caller holds one reference and gives it
// back through qenc_frame_push_unused. NULL means that an allocation failed.
qenc_frame_t *qenc_frame_pop_unused( qenc_t *h, int b_fdec )
{
    qenc_frame_t *frame;
    if( h->frames.unused[b_fdec][0] )
        frame = qenc_frame_pop( h->frames.unused[b_fdec] );
    else
        frame = qenc_frame_new( h, b_fdec );
    if( !frame )
        return NULL;
    /* Only what the lookahead and reference handling test before writing is
     * reset; everything else is overwritten by the frame's next user. */
    memset( frame->weight, 0, sizeof(frame->weight) );
    frame->b_last_bframe = 0;
    frame->i_reference_count = 1;
    frame->b_intra_calculated = 0;
    frame->b_scenecut = 1;
    memset( frame->f_weighted_cost_delta, 0, sizeof(frame->f_weighted_cost_delta) );
    frame->weighted_lowres = NULL;
    frame->b_keyframe = 0;
    frame->b_corrupt = 0;
    frame->i_bframe_count = 0;
    // Planning fields are reset so that a recycled frame does not carry over decisions made for
    // its previous picture.
    frame->i_coded_fields_planned = -1;
    frame->i_cpb_delay_planned = -1;
    frame->i_planned_type[0] = QENC_TYPE_AUTO;
    return frame;
}

namespace {

/* The plane of a picture as it is to be read: a flipped picture starts at
 * its last row and walks upwards. */
int get_plane_ptr( qenc_t *h, const qenc_picture_t *src, const uint8_t **pix, int *stride,
                   int plane, int i_width, int i_height )
{
    *pix = src->img.plane[plane];
    *stride = src->img.i_stride[plane];
    // With 1080 rows and a stride of 1920 the pointer moves on by 1079 * 1920 bytes and the stride
    // becomes -1920, so callers copy forwards without knowing about the flip.
    if( src->img.i_csp & QENC_CSP_VFLIP )
    {
        *pix += (intptr_t)( i_height - 1 ) * *stride;
        *stride = -*stride;
    }
    // The stride may be negative after a flip, so its size is compared. The width is in bytes,
    // which is why interleaved chroma is checked with the full luma width.
    if( i_width > abs( *stride ) )
    {
        qenc_log( h, QENC_LOG_ERROR, "Input picture width (%d) is greater than stride (%d)\n",
                  i_width, src->img.i_stride[plane] );
        return -1;
    }
    return 0;
}

} // namespace

// Copies samples into the frame's own planes, while parameters, SEI payloads and the opaque
// pointer are taken over as pointers. Every accepted layout ends up as luma plus interleaved
// Cb,Cr. Returns 0, or -1 for a rejected format or stride.
int qenc_frame_copy_picture( qenc_t *h, qenc_frame_t *dst, qenc_picture_t *src )
{
    // The mask removes flag bits such as the vertical flip, which would otherwise make the
    // comparison with the plain layouts fail.
    int i_csp = src->img.i_csp & QENC_CSP_MASK;
    if( i_csp != QENC_CSP_I420 && i_csp != QENC_CSP_YV12 && i_csp != QENC_CSP_NV12 )
    {
        qenc_log( h, QENC_LOG_ERROR, "Invalid input colorspace\n" );
        return -1;
    }
    if( src->img.i_csp & QENC_CSP_HIGH_DEPTH )
    {
        qenc_log( h, QENC_LOG_ERROR, "This build of qenc requires 8-bit input. Rebuild to support high depth input.\n" );
        return -1;
    }

    // These fields are set before the strides are checked, so after a -1 from a plane check the
    // frame already refers to the caller's parameters and payloads.
    dst->i_type          = src->i_type;
    dst->i_qpplus1       = src->i_qpplus1;
    dst->i_pts           = src->i_pts;
    dst->i_pts_reordered = src->i_pts;
    dst->i_pic_struct    = src->i_pic_struct;
    dst->param           = src->param;
    dst->extra_sei       = src->extra_sei;
    dst->opaque          = src->opaque;

    // This is the true picture size. The rest of the last macroblock column and row is not written
    // here; qenc_frame_expand_border_mod16 fills it.
    const int i_width = h->param.i_width;
    const int i_height = h->param.i_height;
    const uint8_t *pix[3];
    int stride[3];

    if( get_plane_ptr( h, src, &pix[0], &stride[0], 0, i_width, i_height ) )
        return -1;
    h->mc.plane_copy( dst->plane[0], dst->i_stride[0], pix[0], stride[0], i_width, i_height );

    if( i_csp == QENC_CSP_NV12 )
    {
        if( get_plane_ptr( h, src, &pix[1], &stride[1], 1, i_width, i_height / 2 ) )
            return -1;
        h->mc.plane_copy( dst->plane[1], dst->i_stride[1], pix[1], stride[1], i_width, i_height / 2 );
    }
    else
    {
        // YV12 stores Cr before Cb, so u is plane 2 and v plane 1; for I420 it is 1 and 2. The
        // frame therefore gets Cb first in either case.
        int u = i_csp == QENC_CSP_YV12 ? 2 : 1;
        int v = 3 - u;
        // Both planes are checked before the copy, since the interleaving reads them together.
        if( get_plane_ptr( h, src, &pix[1], &stride[1], u, i_width / 2, i_height / 2 ) ||
            get_plane_ptr( h, src, &pix[2], &stride[2], v, i_width / 2, i_height / 2 ) )
            return -1;
        h->mc.plane_copy_interleave( dst->plane[1], dst->i_stride[1], pix[1], stride[1],
                                     pix[2], stride[2], i_width / 2, i_height / 2 );
    }
    return 0;
}

// Pads a reconstruction band by band as rows are finished. Only the call for row 0 fills the space
// above the picture and only the one with b_end the space below. In an interlaced stream the even
// row of a pair does the work for both, and the odd one returns at once.
void qenc_frame_expand_border( qenc_t *h, qenc_frame_t *frame, int mb_y, int b_end )
{
    const int b_start = !mb_y;
    const int b_mbaff = h->param.b_interlaced;
    if( mb_y & b_mbaff )
        return;
    for( int i = 0; i < frame->i_plane; i++ )
    {
        // The plane index doubles as the vertical shift and, further down, as the chroma flag:
        // plane 1 has half the rows but the same width in bytes.
        const int v_shift = i;
        const int stride = frame->i_stride[i];
        const int width = 16 * h->mb.i_mb_width;
        const int padh = QENC_PADH;
        const int padv = QENC_PADV >> v_shift;
        const int first = QENC_MAX( 0, 16 * mb_y - 4 ) >> v_shift;
        int height = ( b_end ? 16 * ( h->mb.i_mb_height - mb_y ) >> b_mbaff : 16 ) >> v_shift;
        if( b_end && !b_start )
            height += 4 >> ( v_shift + b_mbaff );
        if( b_mbaff )
        {
            /* Each field by itself, in field rows: its padding rows then
             * cover the doubled padding of an interlaced frame. */
            pixel *pix = frame->plane_fld[i] + (intptr_t)first * stride;
            // The pair's first line is even, so pix lies in the top field and pix + stride in the
            // bottom one. Doubling the stride keeps each call within its own field.
            plane_expand_border( pix, 2 * stride, width, height, padh, padv, b_start, b_end, i );
            plane_expand_border( pix + stride, 2 * stride, width, height, padh, padv, b_start, b_end, i );
            // The frame-wise pass counts frame lines again, 32 for a pair, where the field passes
            // counted 16 in each field.
            height = ( b_end ? 16 * ( h->mb.i_mb_height - mb_y ) : 32 ) >> v_shift;
            if( b_end && !b_start )
                height += 4 >> v_shift;
        }
        pixel *pix = frame->plane[i] + (intptr_t)first * stride;
        plane_expand_border( pix, stride, width, height, padh, padv, b_start, b_end, i );
    }
}

void qenc_frame_expand_border_filtered( qenc_t *h, qenc_frame_t *frame, int mb_y, int b_end )
{
    /* The half-pixel filter runs 8 samples past every edge, and the outer
     * ones read beyond the replicated border, so padding starts from the
     * last reliable sample: 4 columns and 8 rows out. */
    const int b_start = !mb_y;
    const int b_mbaff = h->param.b_interlaced;
    const int stride = frame->i_stride[0];
    const int width = 16 * h->mb.i_mb_width + 8;
    const int height = b_end ? ( 16 * ( h->mb.i_mb_height - mb_y ) >> b_mbaff ) + 16 : 16;
    // The source area is 4 columns wider and 8 rows taller on each side, so the padding shrinks by
    // as much and still ends at the same outer limits.
    const int padh = QENC_PADH - 4;
    const int padv = QENC_PADV - 8;
    for( int i = 1; i < 4; i++ )
    {
        if( b_mbaff )
        {
            pixel *pix = frame->filtered_fld[i] + (intptr_t)( 16 * mb_y - 16 ) * stride - 4;
            plane_expand_border( pix, 2 * stride, width, height, padh, padv, b_start, b_end, 0 );
            plane_expand_border( pix + stride, 2 * stride, width, height, padh, padv, b_start, b_end, 0 );
        }
        pixel *pix = frame->filtered[i] + (intptr_t)( 16 * mb_y - 8 ) * stride - 4;
        plane_expand_border( pix, stride, width, height << b_mbaff, padh, padv, b_start, b_end, 0 );
    }
}

// Pads all four low-resolution planes in one go, top and bottom included, so they must be complete
// before the call.
void qenc_frame_expand_border_lowres( qenc_frame_t *frame )
{
    for( int i = 0; i < 4; i++ )
        plane_expand_border( frame->lowres[i], frame->i_stride_lowres, frame->i_width_lowres,
                             frame->i_lines_lowres, QENC_PADH, QENC_PADV, 1, 1, 0 );
}

// Extends the source picture to whole macroblocks. For 1920x1080 with 68 macroblock rows no
// columns are added, but 8 luma and 4 chroma rows are. The columns come first, so that the copied
// rows include the corner.
void qenc_frame_expand_border_mod16( qenc_t *h, qenc_frame_t *frame )
{
    for( int i = 0; i < frame->i_plane; i++ )
    {
        const int v_shift = i;
        const int i_width = h->param.i_width;
        const int i_height = h->param.i_height >> v_shift;
        const int i_padx = 16 * h->mb.i_mb_width - i_width;
        const int i_pady = ( 16 * h->mb.i_mb_height >> v_shift ) - i_height;
        const int stride = frame->i_stride[i];
        pixel *plane = frame->plane[i];

        if( i_padx > 0 )
            for( int y = 0; y < i_height; y++ )
            {
                pixel *row = plane + (intptr_t)y * stride;
                if( i )
                    for( int x = 0; x < i_padx; x += 2 )
                    {
                        // Repeats the last Cb,Cr pair; copying a single byte would mix the two
                        // components.
                        row[i_width + x]     = row[i_width - 2];
                        row[i_width + x + 1] = row[i_width - 1];
                    }
                else
                    memset( row + i_width, row[i_width - 1], i_padx );
            }
        if( i_pady > 0 )
            for( int y = i_height; y < i_height + i_pady; y++ )
            {
                /* Interlaced pictures are padded field by field. */
                int src_y = i_height - 1;
                if( h->param.b_interlaced && ( ( y ^ src_y ) & 1 ) )
                    src_y--;
                memcpy( plane + (intptr_t)y * stride, plane + (intptr_t)src_y * stride, i_width + i_padx );
            }
    }
}

// Fills the rows below the picture for one macroblock column of the current source frame. Every
// row copies the last real line whatever its parity, unlike the field-by-field padding above. When
// the height is already a whole number of macroblocks the loop does nothing.
void qenc_frame_expand_border_mbpair( qenc_t *h, int mb_x, int mb_y )
{
    (void)mb_y;
    qenc_frame_t *frame = h->fenc;
    for( int i = 0; i < frame->i_plane; i++ )
    {
        const int v_shift = i;
        const int stride = frame->i_stride[i];
        const int height = h->param.i_height >> v_shift;
        const int pady = ( 16 * h->mb.i_mb_height >> v_shift ) - height;
        // 16 bytes per macroblock suit both planes, since 8 Cb,Cr pairs take as much room as 16
        // luma samples.
        pixel *fenc = frame->plane[i] + 16 * mb_x;
        for( int y = height; y < height + pady; y++ )
            memcpy( fenc + (intptr_t)y * stride, fenc + (intptr_t)( height - 1 ) * stride, 16 );
    }
}

void qenc_weight_scale_plane( qenc_t *h, pixel *dst, int i_dst_stride, pixel *src, int i_src_stride,
                              int i_width, int i_height, qenc_weight_t *w )
{
    (void)h;
    /* Whole 16-wide blocks: a width that is not a multiple of 16 spills into
     * the plane padding. */
    while( i_height > 0 )
    {
        // The last block may be shorter: a height of 40 is processed as 16, 16 and 8 rows.
        int rows = QENC_MIN( i_height, 16 );
        // The function table is indexed by block width over four, so blocks 16 wide use slot 4.
        for( int x = 0; x < i_width; x += 16 )
            w->weightfn[16 >> 2]( dst + x, i_dst_stride, src + x, i_src_stride, w, rows );
        i_height -= 16;
        dst += 16 * i_dst_stride;
        src += 16 * i_src_stride;
    }
}

/* Plain frame lists. */

void qenc_frame_push( qenc_frame_t **list, qenc_frame_t *frame )
{
    // Lists are arrays ended by a NULL entry. No new end marker is written, so the slot after the
    // added frame must exist and already be NULL.
    int i = 0;
    while( list[i] )
        i++;
    list[i] = frame;
}

// Takes the last entry, so together with qenc_frame_push the list works as a stack. Popping an
// empty list ends the program, so callers test list[0] first.
qenc_frame_t *qenc_frame_pop( qenc_frame_t **list )
{
    QENC_FRAME_CHECK( list[0] );
    int i = 0;
    while( list[i+1] )
        i++;
    qenc_frame_t *frame = list[i];
    list[i] = NULL;
    return frame;
}

void qenc_frame_unshift( qenc_frame_t **list, qenc_frame_t *frame )
{
    int i = 0;
    while( list[i] )
        i++;
    // Moves from the end towards the front so that no entry is overwritten before it is copied: A,
    // B becomes A, A, B and then the new frame replaces the first A. The slot after the moved
    // entries must already be NULL.
    while( i-- )
        list[i+1] = list[i];
    list[0] = frame;
}

// Takes the first entry, so with qenc_frame_push the list works as a queue. An empty list ends the
// program.
qenc_frame_t *qenc_frame_shift( qenc_frame_t **list )
{
    qenc_frame_t *frame = list[0];
    QENC_FRAME_CHECK( frame );
    /* The end marker moves down with the entries. */
    for( int i = 0; list[i]; i++ )
        list[i] = list[i+1];
    return frame;
}

// A bubble sort in place, repeated until a pass swaps nothing. Frame numbers 3, 1, 2 become 1, 2,
// 3 in the first pass, and a second confirms it. The strict comparisons leave equal entries alone;
// swapping them would keep the loop running for ever.
void qenc_frame_sort( qenc_frame_t **list, int b_by_type )
{
    int b_ok;
    do
    {
        b_ok = 1;
        for( int i = 0; list[i] && list[i+1]; i++ )
        {
            int b_swap = b_by_type
                       ? list[i]->i_type > list[i+1]->i_type
                         || ( list[i]->i_type == list[i+1]->i_type && list[i]->i_frame > list[i+1]->i_frame )
                       : list[i]->i_frame > list[i+1]->i_frame;
            if( b_swap )
            {
                qenc_frame_t *tmp = list[i];
                list[i] = list[i+1];
                list[i+1] = tmp;
                b_ok = 0;
            }
        }
    } while( !b_ok );
}

// Deletes the frames and then the array itself, so the array must come from qenc_malloc. Reference
// counts are not consulted.
void qenc_frame_delete_list( qenc_frame_t **list )
{
    if( !list )
        return;
    for( int i = 0; list[i]; i++ )
        qenc_frame_delete( list[i] );
    qenc_free( list );
}

/* Reference counting. */

void qenc_frame_push_unused( qenc_t *h, qenc_frame_t *frame )
{
    // Gives back one reference; the frame becomes reusable only when the last holder lets go. No
    // lock is taken around the count or the list, so callers must not run this concurrently on the
    // same ones.
    QENC_FRAME_CHECK( frame->i_reference_count > 0 );
    frame->i_reference_count--;
    if( frame->i_reference_count == 0 )
        qenc_frame_push( h->frames.unused[frame->b_fdec], frame );
}

// Blank records have a list of their own because they own no buffers; in the ordinary list
// qenc_frame_pop_unused would hand them out as complete frames.
void qenc_frame_push_blank_unused( qenc_t *h, qenc_frame_t *frame )
{
    QENC_FRAME_CHECK( frame->i_reference_count > 0 );
    frame->i_reference_count--;
    if( frame->i_reference_count == 0 )
        qenc_frame_push( h->frames.blank_unused, frame );
}

// Only the two fields set below are initialised, and a reused record keeps its old contents, so
// the caller must fill in the rest before using the frame.
qenc_frame_t *qenc_frame_pop_blank_unused( qenc_t *h )
{
    qenc_frame_t *frame;
    if( h->frames.blank_unused[0] )
        frame = qenc_frame_pop( h->frames.blank_unused );
    else
        frame = (qenc_frame_t *)qenc_malloc( sizeof(qenc_frame_t) );
    if( !frame )
        return NULL;
    // Tells qenc_frame_delete to free only the record and leave the shared buffers to their owner.
    frame->b_duplicate = 1;
    frame->i_reference_count = 1;
    return frame;
}

/* Synchronised lists. */

int qenc_sync_frame_list_init( qenc_sync_frame_list_t *slist, int i_max_size )
{
    // Clearing first leaves list NULL on every failure, which qenc_sync_frame_list_delete takes as
    // nothing to do.
    memset( slist, 0, sizeof(*slist) );
    if( i_max_size < 0 )
        return -1;
    slist->i_max_size = i_max_size;
    slist->i_size = 0;
    // The extra entry keeps a NULL behind a full list, as the plain list functions such as
    // qenc_frame_delete_list expect.
    slist->list = (qenc_frame_t **)qenc_malloc( (i_max_size + 1) * (int)sizeof(qenc_frame_t *) );
    if( !slist->list )
        return -1;
    memset( slist->list, 0, (i_max_size + 1) * sizeof(qenc_frame_t *) );
    if( pthread_mutex_init( &slist->mutex, NULL ) )
        goto fail_mutex;
    if( pthread_cond_init( &slist->cv_fill, NULL ) )
        goto fail_fill;
    if( pthread_cond_init( &slist->cv_empty, NULL ) )
        goto fail_empty;
    return 0;

// The labels fall through in reverse order of set-up, so each failure undoes just the steps that
// had succeeded.
fail_empty:
    pthread_cond_destroy( &slist->cv_fill );
fail_fill:
    pthread_mutex_destroy( &slist->mutex );
fail_mutex:
    qenc_free( slist->list );
    slist->list = NULL;
    return -1;
}

void qenc_sync_frame_list_delete( qenc_sync_frame_list_t *slist )
{
    /* A list whose set-up failed holds nothing to destroy. */
    if( !slist->list )
        return;
    // No thread may still be waiting on the list or using it at this point. Frames left in it are
    // deleted with it.
    pthread_mutex_destroy( &slist->mutex );
    pthread_cond_destroy( &slist->cv_fill );
    pthread_cond_destroy( &slist->cv_empty );
    qenc_frame_delete_list( slist->list );
    slist->list = NULL;
    slist->i_size = 0;
}

// Blocks while the list is full. The frame goes to the end, where the slot behind it is still NULL
// from the set-up or from an earlier pop.
void qenc_sync_frame_list_push( qenc_sync_frame_list_t *slist, qenc_frame_t *frame )
{
    pthread_mutex_lock( &slist->mutex );
    // The size is tested again after each wake-up, since a wait may end without cause or another
    // producer may have taken the free slot first.
    while( slist->i_size == slist->i_max_size )
        pthread_cond_wait( &slist->cv_empty, &slist->mutex );
    slist->list[slist->i_size++] = frame;
    pthread_mutex_unlock( &slist->mutex );
    // Signalling after the unlock loses no wake-up, because a consumer tests i_size under the
    // mutex before it sleeps.
    pthread_cond_broadcast( &slist->cv_fill );
}

// Blocks while the list is empty, then takes the newest entry, not the oldest. Code that needs
// arrival order has to take frames from the front under the same mutex.
qenc_frame_t *qenc_sync_frame_list_pop( qenc_sync_frame_list_t *slist )
{
    pthread_mutex_lock( &slist->mutex );
    while( !slist->i_size )
        pthread_cond_wait( &slist->cv_fill, &slist->mutex );
    qenc_frame_t *frame = slist->list[--slist->i_size];
    // Restores the end marker, which the next push and the final delete rely on.
    slist->list[slist->i_size] = NULL;
    pthread_cond_broadcast( &slist->cv_empty );
    pthread_mutex_unlock( &slist->mutex );
    return frame;
}

/* Row progress. */

void qenc_frame_cond_broadcast( qenc_frame_t *frame, int i_lines_completed )
{
    // The count changes under the mutex, so a waiter cannot miss it between its test and its
    // sleep. All waiters are woken because each may need a different line.
    pthread_mutex_lock( &frame->mutex );
    frame->i_lines_completed = i_lines_completed;
    pthread_cond_broadcast( &frame->cond );
    pthread_mutex_unlock( &frame->mutex );
}

// Returns once at least the requested lines are done, at once if they already are. With 48 lines
// completed a wait for 64 sleeps, and a broadcast of 80 releases it.
void qenc_frame_cond_wait( qenc_frame_t *frame, int i_lines_completed )
{
    pthread_mutex_lock( &frame->mutex );
    while( frame->i_lines_completed < i_lines_completed )
        pthread_cond_wait( &frame->cond, &frame->mutex );
    pthread_mutex_unlock( &frame->mutex );
}
