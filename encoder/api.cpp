/* The calls besides open and encode: reconfiguration, headers, parameters,
 * intra refresh, reference invalidation, delays, and close. */
#include <assert.h>
#include <stddef.h>

#include "encoder/encoder.h"
#include "encoder/analyse.h"
#include "encoder/lookahead.h"
#include "encoder/ratecontrol.h"
#include "encoder/threads.h"
#include "encoder/validate.h"
#include "common/cqm.h"
#include "encoder/set.h"
#include "encoder/speedcontrol.h"

/* Applies the changes reconfiguration allows to h's settings and validates
 * them; *rc_reconfig tells whether rates changed. */
static int encoder_try_reconfig( qenc_t *h, const qenc_param_t *param, int *rc_reconfig_out )
{
    int rc_reconfig = 0;

    /* The parameters take the new ratio now; the SPS only at the next IDR
     * picture, as an active SPS must not change within a coded sequence. */
    {
        qenc_sps_t *sps = h->sps;
        h->sps = NULL;
        qenc_set_aspect_ratio( h, param->vui.i_sar_height, param->vui.i_sar_width, 0 );
        h->sps = sps;
    }

#define COPY( var ) h->param.var = param->var
    COPY( i_frameref );
    COPY( i_b_bias );
    /* Scene-cut detection can be tuned, not switched on or off. */
    if( h->param.i_scenecut )
        COPY( i_scenecut );
    COPY( b_deblock );
    COPY( i_deblock_alpha );
    COPY( i_deblock_beta );
    COPY( i_frame_packing );
    COPY( analyse.inter );
    COPY( analyse.intra );
    COPY( analyse.i_direct );
    /* The exhaustive searches' buffers were sized for the range at open. */
    if( h->param.analyse.i_me < QENC_ME_ESA || param->analyse.i_merange < h->param.analyse.i_merange )
        COPY( analyse.i_merange );
    COPY( analyse.i_nr );
    if( h->param.analyse.i_subme )
        COPY( analyse.i_subme );
    COPY( analyse.i_trellis );
    COPY( analyse.b_chroma_me );
    COPY( analyse.b_dct_decimate );
    COPY( analyse.b_fast_pskip );
    COPY( analyse.b_mixed_refs );
    COPY( analyse.f_psy_rd );
    COPY( analyse.f_psy_trellis );
    COPY( crop_rect );
    /* An exhaustive search needs the buffers that only an exhaustive search
     * at open sets up. */
    if( h->param.analyse.i_me >= QENC_ME_ESA || param->analyse.i_me < QENC_ME_ESA )
        COPY( analyse.i_me );
    if( h->param.analyse.i_me >= QENC_ME_ESA && !h->frames.b_have_sub8x8_esa )
        h->param.analyse.inter &= ~0x20u;
    if( h->pps->b_transform_8x8_mode )
        COPY( analyse.b_8x8dct );
    if( h->frames.i_max_ref1 > 1 )
        COPY( i_b_pyramid );
    COPY( b_tff );
    COPY( i_slice_max_size );
    COPY( i_slice_max_mbs );
    COPY( i_slices );

    /* VBV can change but not be switched on or off. */
    if( h->param.rc.i_vbv_maxrate > 0 && h->param.rc.i_vbv_bufsize > 0 &&
        param->rc.i_vbv_maxrate > 0 && param->rc.i_vbv_bufsize > 0 )
    {
        rc_reconfig |= h->param.rc.i_vbv_maxrate != param->rc.i_vbv_maxrate;
        rc_reconfig |= h->param.rc.i_vbv_bufsize != param->rc.i_vbv_bufsize;
        rc_reconfig |= h->param.rc.i_bitrate != param->rc.i_bitrate;
        COPY( rc.i_vbv_maxrate );
        COPY( rc.i_vbv_bufsize );
        COPY( rc.i_bitrate );
    }
    rc_reconfig |= h->param.rc.f_crf != param->rc.f_crf;
    rc_reconfig |= h->param.rc.f_crf_max != param->rc.f_crf_max;
    COPY( rc.f_crf );
    COPY( rc.f_crf_max );
#undef COPY

    qenc_choose_cmp_functions( h );
    *rc_reconfig_out = rc_reconfig;
    return qenc_validate_parameters( h, 0 );
}

static int encoder_reconfig_apply( qenc_t *h, const qenc_param_t *param )
{
    int rc_reconfig = 0;
    int ret = encoder_try_reconfig( h, param, &rc_reconfig );
    if( !ret && rc_reconfig )
        qenc_ratecontrol_reconfigure( h, 0 );
    return ret;
}

static void copy_range( qenc_t *dst, const qenc_t *src, size_t from, size_t to )
{
    memcpy( (char *)dst + from, (const char *)src + from, to - from );
}

int qenc_encoder_reconfig( qenc_t *h, qenc_param_t *param )
{
    qenc_t *h0 = h->thread[0];
    qenc_t *latest = h->thread[h0->i_thread_phase];
    if( !latest->b_thread_active && !h0->b_reconfig )
        return encoder_reconfig_apply( latest, param );

    /* The latest picture is being coded by a worker that reads these
     * settings: check the change on a copy and apply it with the next
     * picture. */
    qenc_t *rh = h0->reconfig_h;
    if( !rh )
    {
        rh = h0->reconfig_h = (qenc_t *)qenc_malloc( sizeof(qenc_t) );
        if( !rh )
            return -1;
        memset( (void *)rh, 0, sizeof(qenc_t) );
    }
    if( !h0->b_reconfig )
    {
        /* What a running job never writes. */
        copy_range( rh, latest, offsetof(qenc_t, i_frame), offsetof(qenc_t, sh) );
        copy_range( rh, latest, offsetof(qenc_t, mb), offsetof(qenc_t, mb.i_mb_x) );
        rh->param = latest->param;
        rh->pixf = latest->pixf;
        rh->sps = &rh->sps_array[0];
        rh->pps = &rh->pps_array[0];
        rh->thread[0] = rh;
    }
    qenc_param_t save = rh->param;
    int rc_reconfig = 0;
    int ret = encoder_try_reconfig( rh, param, &rc_reconfig );
    if( ret )
        rh->param = save;
    else
        h0->b_reconfig = 1;
    return ret;
}

void qenc_encoder_apply_staged_reconfig( qenc_t *h )
{
    qenc_t *h0 = h->thread[0];
    if( !h0->b_reconfig )
        return;
    h0->b_reconfig = 0;
    encoder_reconfig_apply( h, &h0->reconfig_h->param );
}

void qenc_encoder_apply_pending_sar( qenc_t *h )
{
    qenc_sps_t *sps = h->sps;
    int w = h->param.vui.i_sar_width, hh = h->param.vui.i_sar_height;
    if( w > 0 && hh > 0 )
    {
        sps->vui.b_aspect_ratio_info_present = 1;
        sps->vui.i_sar_width = w;
        sps->vui.i_sar_height = hh;
    }
    else
        sps->vui.b_aspect_ratio_info_present = 0;
}

int qenc_encoder_headers( qenc_t *h, qenc_nal_t **pp_nal, int *pi_nal )
{
    /* The units are written through a context whose bit writer no running
     * job uses: the handle's, unless its picture is still being coded by a
     * frame thread (one context is always free, the oldest picture having
     * been collected). */
    qenc_t *o = h;
    for( int i = 0; o->b_thread_active && i < h->i_thread_frames; i++ )
        o = h->thread[i];
    if( o->b_thread_active )
        return -1;

    bs_init( &o->out.bs, o->out.p_bitstream, o->out.i_bitstream );
    o->out.i_nal = 0;

    qenc_nal_start( o, NAL_SPS, NAL_PRIORITY_HIGHEST );
    qenc_sps_write( &o->out.bs, h->sps );
    if( qenc_nal_end( o ) )
        return -1;

    qenc_nal_start( o, NAL_PPS, NAL_PRIORITY_HIGHEST );
    qenc_pps_write( &o->out.bs, h->pps );
    if( qenc_nal_end( o ) )
        return -1;

    if( qenc_sei_version_check_buffer( o ) < 0 )
        return -1;
    qenc_nal_start( o, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
    if( qenc_sei_version_write( h, &o->out.bs ) )
        return -1;
    if( qenc_nal_end( o ) )
        return -1;

    int frame_size = qenc_encoder_encapsulate_nals( o, 0 );
    if( frame_size < 0 )
        return -1;

    *pi_nal = o->out.i_nal;
    *pp_nal = &o->out.nal[0];
    o->out.i_nal = 0;
    return frame_size;
}

void qenc_encoder_parameters( qenc_t *h, qenc_param_t *param )
{
    /* Changes waiting for the next picture are part of the answer. */
    if( h->thread[0]->b_reconfig )
        memcpy( param, &h->thread[0]->reconfig_h->param, sizeof(qenc_param_t) );
    else
        memcpy( param, &h->thread[h->i_thread_phase]->param, sizeof(qenc_param_t) );
}

void qenc_encoder_intra_refresh( qenc_t *h )
{
    h = h->thread[h->i_thread_phase];
    h->b_queued_intra_refresh = 1;
}

int qenc_encoder_invalidate_reference( qenc_t *h, int64_t pts )
{
    if( h->param.i_bframes )
    {
        qenc_log( h, QENC_LOG_ERROR, "qenc_encoder_invalidate_reference is not supported with B-frames enabled\n" );
        return -1;
    }
    if( h->param.b_intra_refresh )
    {
        qenc_log( h, QENC_LOG_ERROR, "qenc_encoder_invalidate_reference is not supported with intra refresh enabled\n" );
        return -1;
    }
    h = h->thread[h->i_thread_phase];
    if( pts >= h->i_last_idr_pts )
    {
        for( int i = 0; h->frames.reference[i]; i++ )
            if( pts <= h->frames.reference[i]->i_pts )
                h->frames.reference[i]->b_corrupt = 1;
        if( pts <= h->fdec->i_pts )
            h->fdec->b_corrupt = 1;
    }
    return 0;
}

int qenc_encoder_maximum_delayed_frames( qenc_t *h )
{
    return h->frames.i_delay;
}

/* One holder less; the last one deletes the frame. */
static void release_holder( qenc_frame_t *frame )
{
    assert( frame->i_reference_count > 0 );
    if( --frame->i_reference_count <= 0 )
        qenc_frame_delete( frame );
}

void qenc_encoder_release( qenc_t *h )
{
    int n_threads = QENC_MAX( h->param.i_threads, 1 );
    int b_frame_threads = h->i_thread_frames > 1;

    /* Nothing may run while frames go away. */
    qenc_lookahead_delete( h );
    if( h->threadpool )
    {
        qenc_threadpool_delete( h->threadpool );
        h->threadpool = NULL;
    }

    /* Pictures whose jobs no frame end collected. */
    if( b_frame_threads )
        for( int i = 0; i < h->i_thread_frames; i++ )
        {
            qenc_t *t = h->thread[i];
            if( t && t->b_thread_active && t->fenc )
            {
                assert( t->fenc->i_reference_count == 1 );
                qenc_frame_delete( t->fenc );
                t->fenc = NULL;
            }
        }

    if( h->rc )
        qenc_ratecontrol_delete( h );
    qenc_speedcontrol_delete( h );
    qenc_free( h->param.rc.psz_stat_out );
    qenc_free( h->param.rc.psz_stat_in );
    qenc_free( h->param.psz_dump_yuv );
    qenc_free( h->param.psz_cqmfile );
    h->param.rc.psz_stat_out = h->param.rc.psz_stat_in = NULL;
    h->param.psz_dump_yuv = h->param.psz_cqmfile = NULL;
    qenc_cqm_delete( h );
    qenc_free( h->nal_buffer );
    h->nal_buffer = NULL;
    qenc_analyse_free_costs( h );

    /* The free lists are shared by every frame context. */
    qenc_t *latest = b_frame_threads && h->thread[h->i_thread_phase] ? h->thread[h->i_thread_phase] : h;
    qenc_frame_delete_list( latest->frames.unused[0] );
    qenc_frame_delete_list( latest->frames.unused[1] );
    qenc_frame_delete_list( latest->frames.current );
    qenc_frame_delete_list( latest->frames.blank_unused );
    qenc_free( h->reconfig_h );
    h->reconfig_h = NULL;

    /* Weighted duplicates of pictures no frame end finished: those of running
     * jobs, or of a picture whose encode failed half-way. */
    for( int i = 0; i < QENC_MAX( h->i_thread_frames, 1 ); i++ )
    {
        qenc_t *t = h->thread[i];
        if( !t || ( b_frame_threads && !t->b_thread_active ) )
            continue;
        for( int j = 0; j < t->i_ref[0] && j < QENC_REF_MAX; j++ )
            if( t->fref[0][j] && t->fref[0][j]->b_duplicate )
            {
                qenc_frame_delete( t->fref[0][j] );
                t->fref[0][j] = NULL;
            }
    }

    for( int i = n_threads - 1; i >= 0; i-- )
    {
        qenc_t *t = h->thread[i];
        if( !t )
            continue;
        if( i == 0 || !h->param.b_sliced_threads )
        {
            for( int j = 0; t->frames.reference[j]; j++ )
                release_holder( t->frames.reference[j] );
            if( t->fdec )
                release_holder( t->fdec );
            qenc_macroblock_cache_free( t );
        }
        qenc_macroblock_thread_free( t, 0 );
        qenc_free( t->out.p_bitstream );
        qenc_free( t->out.nal );
        if( i )
            qenc_free( t );
    }
    qenc_free( h );
}

void qenc_encoder_close( qenc_t *h )
{
    /* Stop everything before the report reads the statistics. */
    qenc_lookahead_delete( h );
    if( h->threadpool )
    {
        qenc_threadpool_delete( h->threadpool );
        h->threadpool = NULL;
    }

    if( h->i_thread_frames > 1 )
    {
        qenc_t *latest = h->thread[h->i_thread_phase];
        qenc_thread_sync_ratecontrol( h, latest, h );
        qenc_thread_sync_ratecontrol( latest, latest, h );
        h->i_frame = latest->i_frame + 1 - h->i_thread_frames;
    }
    h->i_frame++;

    qenc_encoder_print_report( h );
    qenc_encoder_release( h );
}
