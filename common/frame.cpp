/* Internal frames, frame lists, synchronised lists and row progress. */
#include "common/frame.h"

#include <stdlib.h>

#include "common/common.h"

namespace {

/* Programming errors (an empty list popped, a reference count gone below
 * zero) stop the program in every build, not only in debug builds. */
#define QENC_FRAME_CHECK( cond ) \
    do { if( !(cond) ) frame_check_failed( #cond ); } while( 0 )

[[noreturn]] void frame_check_failed( const char *psz_cond )
{
    qenc_log( NULL, QENC_LOG_ERROR, "assertion failed: %s\n", psz_cond );
    abort();
}

/* Releases what a frame owns, not the record itself. */
void frame_release_buffers( qenc_frame_t *frame )
{
    for( int i = 0; i < 3; i++ )
        qenc_free( frame->buffer[i] );
    for( int i = 0; i < 2; i++ )
        qenc_free( frame->buffer_fld[i] );
    qenc_free( frame->buffer_lowres );
    for( int i = 0; i < QENC_BFRAME_MAX+2; i++ )
        for( int j = 0; j < QENC_BFRAME_MAX+2; j++ )
        {
            qenc_free( frame->i_row_satds[i][j] );
            qenc_free( frame->lowres_costs[i][j] );
        }
    for( int j = 0; j < 2; j++ )
        for( int i = 0; i <= QENC_BFRAME_MAX; i++ )
        {
            qenc_free( frame->lowres_mvs[j][i] );
            qenc_free( frame->lowres_mv_costs[j][i] );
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
    if( frame->mv16x16 )
        qenc_free( frame->mv16x16 - 1 );
    qenc_free( frame->ref[0] );
    qenc_free( frame->ref[1] );
}

} // namespace

void qenc_frame_delete( qenc_frame_t *frame )
{
    if( !frame )
        return;
    /* A duplicate shares every buffer, and the mutex it holds is a byte copy
     * of another frame's: only the record is its own. */
    if( !frame->b_duplicate )
    {
        frame_release_buffers( frame );
        pthread_mutex_destroy( &frame->mutex );
        pthread_cond_destroy( &frame->cond );
    }
    qenc_free( frame );
}

/* Plain frame lists. */

void qenc_frame_push( qenc_frame_t **list, qenc_frame_t *frame )
{
    int i = 0;
    while( list[i] )
        i++;
    list[i] = frame;
}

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
    while( i-- )
        list[i+1] = list[i];
    list[0] = frame;
}

qenc_frame_t *qenc_frame_shift( qenc_frame_t **list )
{
    qenc_frame_t *frame = list[0];
    QENC_FRAME_CHECK( frame );
    /* The end marker moves down with the entries. */
    for( int i = 0; list[i]; i++ )
        list[i] = list[i+1];
    return frame;
}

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
    QENC_FRAME_CHECK( frame->i_reference_count > 0 );
    frame->i_reference_count--;
    if( frame->i_reference_count == 0 )
        qenc_frame_push( h->frames.unused[frame->b_fdec], frame );
}

void qenc_frame_push_blank_unused( qenc_t *h, qenc_frame_t *frame )
{
    QENC_FRAME_CHECK( frame->i_reference_count > 0 );
    frame->i_reference_count--;
    if( frame->i_reference_count == 0 )
        qenc_frame_push( h->frames.blank_unused, frame );
}

qenc_frame_t *qenc_frame_pop_blank_unused( qenc_t *h )
{
    qenc_frame_t *frame;
    if( h->frames.blank_unused[0] )
        frame = qenc_frame_pop( h->frames.blank_unused );
    else
        frame = (qenc_frame_t *)qenc_malloc( sizeof(qenc_frame_t) );
    if( !frame )
        return NULL;
    frame->b_duplicate = 1;
    frame->i_reference_count = 1;
    return frame;
}

/* Synchronised lists. */

int qenc_sync_frame_list_init( qenc_sync_frame_list_t *slist, int i_max_size )
{
    memset( slist, 0, sizeof(*slist) );
    if( i_max_size < 0 )
        return -1;
    slist->i_max_size = i_max_size;
    slist->i_size = 0;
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
    pthread_mutex_destroy( &slist->mutex );
    pthread_cond_destroy( &slist->cv_fill );
    pthread_cond_destroy( &slist->cv_empty );
    qenc_frame_delete_list( slist->list );
    slist->list = NULL;
    slist->i_size = 0;
}

void qenc_sync_frame_list_push( qenc_sync_frame_list_t *slist, qenc_frame_t *frame )
{
    pthread_mutex_lock( &slist->mutex );
    while( slist->i_size == slist->i_max_size )
        pthread_cond_wait( &slist->cv_empty, &slist->mutex );
    slist->list[slist->i_size++] = frame;
    pthread_mutex_unlock( &slist->mutex );
    pthread_cond_broadcast( &slist->cv_fill );
}

qenc_frame_t *qenc_sync_frame_list_pop( qenc_sync_frame_list_t *slist )
{
    pthread_mutex_lock( &slist->mutex );
    while( !slist->i_size )
        pthread_cond_wait( &slist->cv_fill, &slist->mutex );
    qenc_frame_t *frame = slist->list[--slist->i_size];
    slist->list[slist->i_size] = NULL;
    pthread_cond_broadcast( &slist->cv_empty );
    pthread_mutex_unlock( &slist->mutex );
    return frame;
}

/* Row progress. */

void qenc_frame_cond_broadcast( qenc_frame_t *frame, int i_lines_completed )
{
    pthread_mutex_lock( &frame->mutex );
    frame->i_lines_completed = i_lines_completed;
    pthread_cond_broadcast( &frame->cond );
    pthread_mutex_unlock( &frame->mutex );
}

void qenc_frame_cond_wait( qenc_frame_t *frame, int i_lines_completed )
{
    pthread_mutex_lock( &frame->mutex );
    while( frame->i_lines_completed < i_lines_completed )
        pthread_cond_wait( &frame->cond, &frame->mutex );
    pthread_mutex_unlock( &frame->mutex );
}
