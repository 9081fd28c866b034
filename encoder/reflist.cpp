/* Reference lists: the decoded picture buffer after each picture, the lists
 * of a P or B picture with their reordering, and the weighted duplicates of
 * list-0 reference 0. */
#include "encoder/encoder.h"

#include <stdlib.h>

#include "encoder/ratecontrol_stats.h"
#include "encoder/set.h"

// Hands a frame that has left the reference list back to the unused pool. Callers unlink it first,
// so the list holds no pointer to a frame that may be recycled.
static void reference_drop( qenc_t *h, qenc_frame_t *frame )
{
    qenc_frame_push_unused( h, frame );
}

/* Removes entry i of the reference list, the later entries moving up. */
static qenc_frame_t *reference_remove_at( qenc_t *h, int i )
{
    qenc_frame_t *f = h->frames.reference[i];
    // The list ends at a NULL entry. The last pass copies that NULL down as well, so the shortened
    // list stays terminated without a stored count.
    for( int j = i; h->frames.reference[j]; j++ )
        h->frames.reference[j] = h->frames.reference[j+1];
    return f;
}

// Moves the reconstructed picture fdec into the reference list if it is kept, applies the pending
// removals, and leaves h->fdec pointing at a frame for the next picture. Returns -1 when the pool
// yields no frame.
int qenc_reference_update( qenc_t *h )
{
    if( !h->fdec->b_kept_as_ref )
    {
        // A picture not kept as a reference leaves the list untouched. Without frame threads the
        // same fdec is simply written again; with them it is exchanged for another frame from the
        // pool.
        if( h->i_thread_frames > 1 )
        {
            qenc_frame_push_unused( h, h->fdec );
            h->fdec = qenc_frame_pop_unused( h, 1 );
            if( !h->fdec )
                return -1;
        }
        return 0;
    }

    /* Memory-management commands of the previous picture. */
    for( int i = 0; i < h->sh.i_mmco_command_count; i++ )
        for( int j = 0; h->frames.reference[j]; j++ )
            if( h->frames.reference[j]->i_poc == h->sh.mmco[i].i_poc )
            {
                reference_drop( h, reference_remove_at( h, j ) );
                // The following entry has just moved into slot j, so the index steps back to keep
                // it from being skipped.
                j--;
            }

    qenc_frame_push( h->frames.reference, h->fdec );
    // Sliding window: an entry at index i_num_ref_frames means the list is one too long, and the
    // frame that entered first goes. With a limit of 4, the fifth push fills index 4 and entry 0
    // is dropped.
    if( h->frames.reference[h->sps->i_num_ref_frames] )
        reference_drop( h, reference_remove_at( h, 0 ) );
    h->fdec = qenc_frame_pop_unused( h, 1 );
    if( !h->fdec )
        return -1;
    /* A recycled frame is no reference until it is coded as one. */
    h->fdec->b_kept_as_ref = 0;
    return 0;
}

void qenc_reference_reset( qenc_t *h )
{
    while( h->frames.reference[0] )
        reference_drop( h, qenc_frame_pop( h->frames.reference ) );
    h->fdec->i_poc = h->fenc->i_poc = 0;
}

// Drops references that must not be used from this picture on and records a removal command for
// each, so that the decoder's buffer follows. Dropping happens here at once, whereas the commands
// added in qenc_reference_build_list take effect in the next qenc_reference_update.
void qenc_reference_hierarchy_reset( qenc_t *h )
{
    int ref;
    int b_hasdelayframe = 0;

    // Looks at the run of B pictures at the head of the queue for one whose coded number is not
    // its display number plus the reorder depth.
    for( int i = 0; h->frames.current[i] && IS_QENC_TYPE_B( h->frames.current[i]->i_type ); i++ )
        b_hasdelayframe |= h->frames.current[i]->i_coded_number
                        != h->frames.current[i]->i_frame + h->sps->vui.i_num_reorder_frames;

    if( h->param.i_b_pyramid != 1 && !b_hasdelayframe && h->frames.i_poc_last_open_gop == -1 )
        return;

    for( ref = 0; h->frames.reference[ref]; ref++ )
    {
        qenc_frame_t *f = h->frames.reference[ref];
        // Two cases go: B references when i_b_pyramid is 1, and, unless this is a B slice,
        // pictures that precede the last open GOP in output order.
        if( ( h->param.i_b_pyramid == 1 && f->i_type == QENC_TYPE_BREF )
            || ( f->i_poc < h->frames.i_poc_last_open_gop && h->sh.i_type != SLICE_TYPE_B ) )
        {
            int diff = h->i_frame_num - f->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_command_count].i_poc = f->i_poc;
            h->sh.mmco[h->sh.i_mmco_command_count++].i_difference_of_pic_nums = diff;
            reference_drop( h, reference_remove_at( h, ref ) );
            h->b_ref_reorder[0] = 1;
            ref--;
        }
    }

    // ref now equals the number of references left. With 3 left and i_max_dpb 4, 3 + 2 - 4 = 1
    // more has to be removed, which qenc_reference_build_list picks from the far end of list 0.
    if( h->param.i_b_pyramid )
        h->sh.i_mmco_remove_from_end = QENC_MAX( ref + 2 - h->frames.i_max_dpb, 0 );
}

// Sets b_ref_reorder when a list differs from the order a decoder builds by default, so that
// explicit reordering is needed. A corrupt reference is left out of our lists, which is enough to
// make them differ.
void qenc_reference_check_reorder( qenc_t *h )
{
    for( int i = 0; h->frames.reference[i]; i++ )
        if( h->frames.reference[i]->b_corrupt )
        {
            h->b_ref_reorder[0] = 1;
            return;
        }
    for( int list = 0; list <= ( h->sh.i_type == SLICE_TYPE_B ); list++ )
        for( int i = 0; i < h->i_ref[list] - 1; i++ )
        {
            int framenum_diff = h->fref[list][i+1]->i_frame_num - h->fref[list][i]->i_frame_num;
            int poc_diff = h->fref[list][i+1]->i_poc - h->fref[list][i]->i_poc;
            // Default order is falling frame_num for P, falling POC for list 0 of B and rising POC
            // for list 1. In a P slice, frame numbers 7, 5, 6 give differences -2 and +1, and the
            // +1 asks for reordering.
            if( h->sh.i_type == SLICE_TYPE_P ? framenum_diff > 0 : list == 1 ? poc_diff < 0 : poc_diff > 0 )
            {
                h->b_ref_reorder[list] = 1;
                return;
            }
        }
}

// Distance in display order, used to sort the lists. With packing type 5 two successive frames
// form a pair of views, so pairs are compared first and a differing view adds 1. For frame 7,
// reference 6 is at 0 + 1 = 1, reference 5 at 2 + 0 = 2 and reference 4 at 2 + 1 = 3.
static int reference_distance( qenc_t *h, qenc_frame_t *frame )
{
    if( h->param.i_frame_packing == 5 )
        return abs( ( h->fenc->i_frame & ~1 ) - ( frame->i_frame & ~1 ) )
             + ( ( h->fenc->i_frame & 1 ) != ( frame->i_frame & 1 ) );
    return abs( h->fenc->i_frame - frame->i_frame );
}

/* Inserts at list-0 index 1 a copy of reference i_ref weighted with w; the
 * index of the copy (always 1), or -1 when none can be made. */
int qenc_weighted_reference_duplicate( qenc_t *h, int i_ref, const qenc_weight_t *w )
{
    const int j = 1;
    if( h->i_ref[0] <= 1 )
        return -1;
    if( h->param.analyse.i_weightp != QENC_WEIGHTP_SMART )
        return -1;
    qenc_frame_t *newframe = qenc_frame_pop_blank_unused( h );
    if( !newframe )
        return -1;
    /* The row count of the original may be rising in another frame thread:
     * it is read under the original's lock, not copied. */
    qenc_frame_t *orig = h->fref[0][i_ref];
    memcpy( (void *)newframe, orig, offsetof(qenc_frame_t, i_lines_completed) );
    memcpy( (char *)newframe + offsetof(qenc_frame_t, mutex), (char *)orig + offsetof(qenc_frame_t, mutex),
            sizeof(qenc_frame_t) - offsetof(qenc_frame_t, mutex) );
    pthread_mutex_lock( &orig->mutex );
    newframe->i_lines_completed = orig->i_lines_completed;
    pthread_mutex_unlock( &orig->mutex );
    newframe->i_reference_count = 1;
    // The copy is shallow and shares the original's planes; orig leads back to the frame that owns
    // them.
    newframe->orig = h->fref[0][i_ref];
    newframe->b_duplicate = 1;
    memcpy( h->fenc->weight[j], w, sizeof(h->fenc->weight[j]) );

    // A repeated picture does not occur in the default list, so it has to be signalled by
    // reordering.
    h->b_ref_reorder[0] = 1;
    if( h->i_ref[0] < QENC_REF_MAX )
        ++h->i_ref[0];
    // Clearing the last slot keeps the list terminated for the insertion. If the list was already
    // full, its last reference is pushed out and the count stays at QENC_REF_MAX.
    h->fref[0][QENC_REF_MAX-1] = NULL;
    qenc_frame_unshift( &h->fref[0][j], newframe );
    return j;
}

static void weight_set( qenc_t *h, qenc_weight_t *w, int b_routine, int scale, int denom, int offset )
{
    w->i_scale = scale;
    w->i_denom = denom;
    w->i_offset = offset;
    if( b_routine )
        h->mc.weight_cache( h, w );
    else
        w->weightfn = NULL;
}

/* The duplicates of reference 0 a P picture gets with weighted prediction;
 * the index of the blindly weighted one, or -1. */
static int reference_weighted_duplicates( qenc_t *h )
{
    int idx = -1;
    /* a later pass codes the weights the earlier one chose */
    if( h->param.rc.b_stat_read )
        qenc_ratecontrol_set_weights( h, h->fenc );
    qenc_weight_t w[3];
    memset( (void *)w, 0, sizeof(w) );
    qenc_weight_t *w0 = &h->fenc->weight[0][0];
    // Reference 0 has no luma weight: the only duplicate predicts one level darker (scale 1,
    // denominator 0, offset -1).
    if( !w0->weightfn )
    {
        w0->i_denom = 0;
        weight_set( h, &w[0], 1, 1, 0, -1 );
        idx = qenc_weighted_reference_duplicate( h, 0, w );
    }
    else
    {
        // A scale of exactly one is reduced to its simplest form, such as 32 with denominator 5 to
        // 1 with denominator 0. The copy made from w0 below then has the same denominator, which
        // matters because a slice header carries just one for luma.
        if( w0->i_scale == 1 << w0->i_denom )
            weight_set( h, w0, 1, 1, 0, w0->i_offset );
        qenc_weight_t none[3];
        memset( (void *)none, 0, sizeof(none) );
        // Reference 0 is weighted, so an unweighted copy goes in first. The second copy, one level
        // darker than w0, is then also inserted at index 1 and moves the plain one to index 2.
        qenc_weighted_reference_duplicate( h, 0, none );
        // Offsets in the bitstream go down to -128, so at that value there is no room for a darker
        // copy.
        if( w0->i_offset > -128 )
        {
            w[0] = *w0;
            w[0].i_offset--;
            h->mc.weight_cache( h, &w[0] );
            idx = qenc_weighted_reference_duplicate( h, 0, w );
        }
    }
    return idx;
}

/* Explicit weights of the slice header from the frame's weights, and the
 * weighted copies of the luma planes that motion search compares against. */
void qenc_weighted_pred_init( qenc_t *h )
{
    // Every reference starts with its own unweighted luma plane; only those with a luma weight and
    // a free buffer are redirected below. This reads the final list 0, so
    // qenc_reference_build_list has to run first.
    for( int i_ref = 0; i_ref < h->i_ref[0]; i_ref++ )
        h->fenc->weighted[i_ref] = h->fref[0][i_ref]->filtered[0];
    h->fenc->i_lines_weighted = 0;

    for( int i_ref = 0; i_ref < ( h->i_ref[0] << h->sh.b_mbaff ) && i_ref < 32; i_ref++ )
        for( int i = 0; i < 3; i++ )
            h->sh.weight[i_ref][i].weightfn = NULL;

    if( h->sh.i_type != SLICE_TYPE_P || h->param.analyse.i_weightp <= 0 )
        return;

    int i_padv = QENC_PADV << h->param.b_interlaced;
    int denom = -1;
    int weightplane[2] = { 0, 0 };
    int buffer_next = 0;
    for( int i = 0; i < 3; i++ )
        for( int j = 0; j < h->i_ref[0]; j++ )
        {
            if( !h->fenc->weight[j][i].weightfn )
                continue;
            h->sh.weight[j][i] = h->fenc->weight[j][i];
            /* A weight that changes nothing is not signalled. */
            if( h->sh.weight[j][i].i_scale == 1 << h->sh.weight[j][i].i_denom && h->sh.weight[j][i].i_offset == 0 )
            {
                h->sh.weight[j][i].weightfn = NULL;
                continue;
            }
            // Index 0 stands for luma and 1 for both chroma planes. The syntax has one denominator
            // for each group, taken from the first signalled weight and stored with reference 0.
            if( !weightplane[!!i] )
            {
                weightplane[!!i] = 1;
                h->sh.weight[0][!!i].i_denom = denom = h->sh.weight[j][i].i_denom;
            }
            if( !i && buffer_next < 16 && h->mb.p_weight_buf[buffer_next] )
            {
                // The buffer includes the padding, so the plane pointer is set past the top rows
                // and the left margin.
                h->fenc->weighted[j] = h->mb.p_weight_buf[buffer_next++] + h->fenc->i_stride[0] * i_padv + QENC_PADH;
                // With a single thread the whole plane is weighted now, padding included, so that
                // vectors pointing outside the picture also find weighted pixels. Otherwise
                // i_lines_weighted stays 0 here.
                if( h->param.i_threads == 1 )
                {
                    int stride = h->fenc->i_stride[0];
                    pixel *src = h->fref[0][j]->filtered[0] - stride * i_padv - QENC_PADH;
                    pixel *dst = h->fenc->weighted[j] - stride * i_padv - QENC_PADH;
                    int width = h->fenc->i_width[0] + QENC_PADH * 2;
                    int height = h->fenc->i_lines[0] + i_padv * 2;
                    qenc_weight_scale_plane( h, dst, stride, src, stride, width, height, &h->sh.weight[j][0] );
                    h->fenc->i_lines_weighted = height;
                }
            }
        }
    (void)denom;

    // One flag in the slice header covers Cb and Cr together. If only Cb is weighted, Cr needs
    // explicit values that change nothing: with denominator 6, scale 64 and offset 0.
    if( weightplane[1] )
        for( int i = 0; i < h->i_ref[0]; i++ )
        {
            if( h->sh.weight[i][1].weightfn && !h->sh.weight[i][2].weightfn )
            {
                h->sh.weight[i][2].i_scale = 1 << h->sh.weight[0][1].i_denom;
                h->sh.weight[i][2].i_offset = 0;
            }
            else if( h->sh.weight[i][2].weightfn && !h->sh.weight[i][1].weightfn )
            {
                h->sh.weight[i][1].i_scale = 1 << h->sh.weight[0][2].i_denom;
                h->sh.weight[i][1].i_offset = 0;
            }
        }
    if( !weightplane[0] )
        h->sh.weight[0][0].i_denom = 0;
    if( !weightplane[1] )
        h->sh.weight[0][1].i_denom = 0;
    h->sh.weight[0][2].i_denom = h->sh.weight[0][1].i_denom;
}

void qenc_reference_build_list( qenc_t *h, int i_poc )
{
    int b_ok;

    h->mb.i_fref[0] = h->i_ref[0] = 0;
    h->mb.i_fref[1] = h->i_ref[1] = 0;
    if( h->sh.i_type == SLICE_TYPE_I )
        return;

    for( int i = 0; h->frames.reference[i]; i++ )
    {
        if( h->frames.reference[i]->b_corrupt )
            continue;
        if( h->frames.reference[i]->i_poc < i_poc )
            h->fref[0][h->i_ref[0]++] = h->frames.reference[i];
        else if( h->frames.reference[i]->i_poc > i_poc )
            h->fref[1][h->i_ref[1]++] = h->frames.reference[i];
    }

    for( int list = 0; list < 2; list++ )
    {
        h->fref_nearest[list] = h->fref[list][0];
        do
        {
            b_ok = 1;
            for( int i = 0; i < h->i_ref[list] - 1; i++ )
            {
                // fref_nearest is chosen by POC, the highest in list 0 and the lowest in list 1,
                // while the sort goes by display distance.
                if( list ? h->fref[list][i+1]->i_poc < h->fref_nearest[list]->i_poc
                         : h->fref[list][i+1]->i_poc > h->fref_nearest[list]->i_poc )
                    h->fref_nearest[list] = h->fref[list][i+1];
                // Exchanges neighbours and starts over until a pass makes no swap. For frame 10,
                // references 4, 6, 8 become 8, 6, 4; equal distances keep their order.
                if( reference_distance( h, h->fref[list][i] ) > reference_distance( h, h->fref[list][i+1] ) )
                {
                    qenc_frame_t *tmp = h->fref[list][i];
                    h->fref[list][i] = h->fref[list][i+1];
                    h->fref[list][i+1] = tmp;
                    b_ok = 0;
                    break;
                }
            }
        } while( !b_ok );
    }

    // Takes the farthest entries while the list still has its full length, since the limits below
    // could hide them. They stay usable for this picture.
    if( h->sh.i_mmco_remove_from_end )
        for( int i = h->i_ref[0] - 1; i >= h->i_ref[0] - h->sh.i_mmco_remove_from_end; i-- )
        {
            int diff = h->i_frame_num - h->fref[0][i]->i_frame_num;
            h->sh.mmco[h->sh.i_mmco_command_count].i_poc = h->fref[0][i]->i_poc;
            h->sh.mmco[h->sh.i_mmco_command_count++].i_difference_of_pic_nums = diff;
        }

    qenc_reference_check_reorder( h );

    h->i_ref[1] = QENC_MIN( h->i_ref[1], h->frames.i_max_ref1 );
    h->i_ref[0] = QENC_MIN( h->i_ref[0], h->frames.i_max_ref0 );
    h->i_ref[0] = QENC_MIN( h->i_ref[0], h->param.i_frameref );
    // For Blu-ray compatibility a B picture gets two list-0 references if the nearest is itself a
    // B picture, otherwise one.
    if( h->param.b_bluray_compat && IS_QENC_TYPE_B( h->fenc->i_type ) && h->i_ref[0] )
        h->i_ref[0] = QENC_MIN( h->i_ref[0], IS_QENC_TYPE_B( h->fref[0][0]->i_type ) ? 2 : 1 );

    h->mb.ref_blind_dupe = -1;
    // Comes after the limits, so duplicates may exceed i_frameref: a list cut to 3 can end with 5
    // entries. The counts for macroblock coding are therefore copied last.
    if( h->sh.i_type == SLICE_TYPE_P && h->param.analyse.i_weightp >= QENC_WEIGHTP_BLIND )
        h->mb.ref_blind_dupe = reference_weighted_duplicates( h );
    h->mb.i_fref[0] = h->i_ref[0];
    h->mb.i_fref[1] = h->i_ref[1];
}
