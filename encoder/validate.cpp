/* Parameter validation and the sample aspect ratio. */
#include "encoder/validate.h"

#include <math.h>
#include <stdlib.h>

#include "common/common.h"
#include "encoder/set.h"

namespace {

/* Flags become exactly 0 or 1. */
void bool_clip( int *b )
{
    *b = !!*b;
}

/* The processor: a build with vector routines needs SSE, and forced
 * flags lose the instruction sets this processor lacks. */
int validate_cpu( qenc_t *h, qenc_param_t *p, int b_open )
{
    // Runs only when b_open is set, so on other calls p->cpu stays as it was left before.
    if( b_open )
    {
#if QENC_HAVE_SIMD && ( defined(__x86_64__) || defined(__i386__) )
        uint32_t detected = qenc_cpu_detect();
        // Without this baseline no forced flag set could help, so the step gives up before it
        // filters anything.
        if( !( detected & QENC_CPU_SSE ) )
        {
            qenc_log( h, QENC_LOG_ERROR, "your cpu does not support SSE1, but qenc was compiled with asm support\n" );
            qenc_log( h, QENC_LOG_ERROR, "to run qenc, recompile without asm support (configure --disable-asm)\n" );
            return -1;
        }
        /* Routines for instruction sets this processor lacks would fault. */
        p->cpu = qenc_cpu_filter_forced_with( h, p->cpu, detected );
#endif
    }
    return 0;
}

/* Picture size, colour space and frame rate. */
int validate_picture( qenc_t *h, qenc_param_t *p, int )
{
    if( p->i_width <= 0 || p->i_height <= 0 )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid width x height (%dx%d)\n", p->i_width, p->i_height );
        return -1;
    }
    // The accepted formats are 4:2:0, where one chroma sample covers two luma columns and two
    // rows, so an odd size would leave half a chroma sample.
    if( p->i_width % 2 || p->i_height % 2 )
    {
        qenc_log( h, QENC_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->i_width, p->i_height );
        return -1;
    }
    // The mask strips the bits that do not name the format, so the range test below sees the
    // format alone.
    int i_csp = p->i_csp & QENC_CSP_MASK;
    if( i_csp <= QENC_CSP_NONE || i_csp >= QENC_CSP_MAX )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid CSP (only I420/YV12/NV12 supported)\n" );
        return -1;
    }
    /* The frame rate divides timing, level and lookahead computations. */
    if( p->i_fps_num == 0 || p->i_fps_den == 0 )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid frame rate %u/%u\n", p->i_fps_num, p->i_fps_den );
        return -1;
    }
    return 0;
}

/* The crop rectangle leaves some of the picture in each direction. */
int validate_crop( qenc_t *h, qenc_param_t *p, int )
{
    // Normalised here, long before validate_flags, because validate_level shifts by b_interlaced
    // and needs exactly 0 or 1.
    bool_clip( &p->b_interlaced );
    // The sums are made in 64 bits so that two huge offsets cannot wrap round to a small total.
    // Equality is refused too: 4 left and 4 right on a width of 8 would leave no column.
    // validate_picture has already made both sizes positive, so the casts keep their values.
    if( p->crop_rect.i_left + (uint64_t)p->crop_rect.i_right >= (uint64_t)p->i_width ||
        p->crop_rect.i_top + (uint64_t)p->crop_rect.i_bottom >= (uint64_t)p->i_height )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid crop-rect %u,%u,%u,%u\n", p->crop_rect.i_left,
                  p->crop_rect.i_top, p->crop_rect.i_right, p->crop_rect.i_bottom );
        return -1;
    }
    return 0;
}

/* The thread count, and frame or sliced threading. */
int validate_threads( qenc_t *h, qenc_param_t *p, int )
{
    // Zero asks for an automatic count. With 8 processors frame threading gets 8 * 3 / 2 = 12
    // threads and sliced threading 8 * 2 / 2 = 8. Multiplying before dividing keeps the half: 3
    // processors give 4 frame threads, not 3.
    if( p->i_threads == 0 )
        p->i_threads = qenc_cpu_num_processors() * ( p->b_sliced_threads ? 2 : 3 ) / 2;
    p->i_threads = qenc_clip3( p->i_threads, 1, QENC_THREAD_MAX );
    // A single thread has nothing to share slices with, so later steps see plain unthreaded
    // settings.
    if( p->i_threads == 1 )
        p->b_sliced_threads = 0;
    if( p->b_sliced_threads )
    {
        // Sliced threads all work on the same picture. This count of 1 makes validate_mbtree drop
        // the synchronous lookahead and validate_thread_mv_range do nothing. The thread limit
        // below grows with height: 1080 rows allow ( 1080 + 15 ) / 64 = 17 threads.
        h->i_thread_frames = 1;
        /* Pictures of fewer than 49 rows still get one thread. */
        p->i_threads = QENC_MAX( 1, QENC_MIN( p->i_threads, ( p->i_height + 15 ) / 64 ) );
        /* A short picture leaves one thread: no pool is started then, so the
         * slices must be written the unthreaded way. */
        if( p->i_threads == 1 )
            p->b_sliced_threads = 0;
    }
    else
    {
        h->i_thread_frames = p->i_threads;
        // nalu_process is kept only while one frame is coded at a time; with several frames in
        // flight it is cleared.
        if( h->i_thread_frames > 1 )
            p->nalu_process = NULL;
    }
    return 0;
}

/* Keyframe interval (a keyframe every picture rules out intra refresh
 * and weighted prediction) and frame packing. */
int validate_keyint( qenc_t *, qenc_param_t *p, int )
{
    // The lower bound of 1 matters to later steps: validate_bframes computes i_keyint - 1, which
    // then cannot go negative.
    p->i_keyint = qenc_clip3( p->i_keyint, 1, QENC_KEYINT_MAX_INFINITE );
    if( p->i_keyint == 1 )
    {
        p->b_intra_refresh = 0;
        p->analyse.i_weightp = 0;
    }
    p->i_frame_packing = qenc_clip3( p->i_frame_packing, -1, 5 );
    return 0;
}

/* Refuses the settings a foreign front end leaves when its user chose
 * none: too many of them at once mean nothing was set on purpose. */
int refuse_foreign_defaults( qenc_t *h, qenc_param_t *p, int b_open )
{
    // This must run before validate_ratecontrol and validate_motion_search, which clip some of the
    // values tested here. A motion range of 0, for example, would already have become 4 and no
    // longer count.
    if( b_open )
    {
        // Each match adds one point, and five of the nine refuse the settings. Fewer matches are
        // accepted, since a user may well have picked a few of these values on purpose.
        int score = 0;
        score += p->analyse.i_merange == 0;
        score += p->rc.i_qpstep == 3;
        score += p->i_keyint == 12;
        score += p->rc.i_qpmin == 2;
        score += p->rc.i_qpmax == 31;
        score += p->rc.f_qcomp == 0.5f;
        // The two ratios are compared with a tolerance of 0.01, so a value that picked up a
        // rounding error still counts as 1.25.
        score += fabsf( p->rc.f_ipratio - 1.25f ) < 0.01f;
        score += fabsf( p->rc.f_pbratio - 1.25f ) < 0.01f;
        // Both conditions together earn a single point, as && is evaluated before the addition.
        score += p->analyse.inter == 0 && p->analyse.i_subme == 8;
        if( score >= 5 )
        {
            qenc_log( h, QENC_LOG_ERROR, "broken ffmpeg default settings detected\n" );
            qenc_log( h, QENC_LOG_ERROR, "use an encoding preset (e.g. -vpre medium)\n" );
            qenc_log( h, QENC_LOG_ERROR, "preset usage: -vpre <speed> -vpre <profile>\n" );
            qenc_log( h, QENC_LOG_ERROR, "speed presets are listed in qenc --help\n" );
            qenc_log( h, QENC_LOG_ERROR, "profile is optional; qenc defaults to high\n" );
            return -1;
        }
    }
    return 0;
}

/* Rate-control method, CRF and QP ranges, lossless coding at QP 0, the
 * QP range of constant QP, and the bitrate and buffer limits. */
int validate_ratecontrol( qenc_t *h, qenc_param_t *p, int )
{
    if( p->rc.i_rc_method < 0 || p->rc.i_rc_method > 2 )
    {
        qenc_log( h, QENC_LOG_ERROR, "no ratecontrol method specified\n" );
        return -1;
    }
    p->rc.f_crf = qenc_clip3f( p->rc.f_crf, 0, 51 );
    p->rc.f_crf_max = qenc_clip3f( p->rc.f_crf_max, 0, 51 );
    p->rc.i_qp = qenc_clip3( p->rc.i_qp, 0, 69 );
    // Clipped here rather than with the other analysis settings because the lossless branch below
    // already reads it.
    p->analyse.i_subme = qenc_clip3( p->analyse.i_subme, 0, 10 );
    // Both ratios go through log2f below, which has no finite result for zero or negative input,
    // hence the small positive floor.
    p->rc.f_ipratio = QENC_MAX( p->rc.f_ipratio, 0.01f );
    p->rc.f_pbratio = QENC_MAX( p->rc.f_pbratio, 0.01f );
    if( p->rc.i_rc_method == QENC_RC_CRF )
    {
        // The cast truncates, so a CRF of 0.5 gives QP 0 and takes the lossless path below. The
        // bitrate is cleared because CRF has no target rate, and validate_vbv and
        // validate_lookahead_length rely on that.
        p->rc.i_qp = (int)p->rc.f_crf;
        p->rc.i_bitrate = 0;
    }
    // Reset on each call, so the flag follows the present settings and not those of an earlier
    // call.
    h->mb.b_lossless = 0;
    if( ( p->rc.i_rc_method == QENC_RC_CQP || p->rc.i_rc_method == QENC_RC_CRF ) && p->rc.i_qp == 0 )
    {
        // Lossless coding leaves no quantisation error to shape or measure, so the tools that
        // trade quality for bits and the quality metrics are switched off.
        h->mb.b_lossless = 1;
        p->i_cqm = QENC_CQM_FLAT;
        /* The encoder's own copy of the name: nothing else frees it. */
        qenc_free( p->psz_cqmfile );
        p->psz_cqmfile = NULL;
        // A CRF stream becomes constant QP here, so the block below runs for it as well. With both
        // ratios at 1 their logarithms are 0, every picture type gets QP 0, and i_qpmin and
        // i_qpmax both come out as 0.
        p->rc.i_rc_method = QENC_RC_CQP;
        p->rc.f_ipratio = 1;
        p->rc.f_pbratio = 1;
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
        p->analyse.i_chroma_qp_offset = 0;
        p->analyse.i_trellis = 0;
        p->analyse.b_fast_pskip = 0;
        p->analyse.i_nr = 0;
        p->analyse.b_psy = 0;
        p->i_bframes = 0;
        /* Lossless CAVLC at low subme has no use for the 8x8 transform. */
        if( !p->b_cabac && p->analyse.i_subme <= 5 )
            p->analyse.b_8x8dct = 0;
    }
    if( p->rc.i_rc_method == QENC_RC_CQP )
    {
        float qp = (float)p->rc.i_qp;
        float qp_i = qp - 6.0f * log2f( p->rc.f_ipratio );
        float qp_b = qp + 6.0f * log2f( p->rc.f_pbratio );
        p->rc.i_qpmin = qenc_clip3( (int)QENC_MIN3( qp, qp_i, qp_b ), 0, 69 );
        p->rc.i_qpmax = qenc_clip3( (int)( QENC_MAX3( qp, qp_i, qp_b ) + 0.999f ), 0, 69 );
        // Adaptive quantisation and the macroblock tree vary the QP within a picture, which
        // constant QP rules out.
        p->rc.i_aq_mode = 0;
        p->rc.b_mbtree = 0;
        p->rc.i_bitrate = 0;
    }
    // The maximum is settled first because it is the upper bound for the minimum: a minimum of 40
    // with a maximum of 30 becomes 30.
    p->rc.i_qpmax = qenc_clip3( p->rc.i_qpmax, 0, 69 );
    p->rc.i_qpmin = qenc_clip3( p->rc.i_qpmin, 0, p->rc.i_qpmax );
    p->rc.i_qpstep = qenc_clip3( p->rc.i_qpstep, 0, 69 );
    p->rc.i_bitrate = qenc_clip3( p->rc.i_bitrate, 0, 2000000 );
    p->rc.i_vbv_bufsize = qenc_clip3( p->rc.i_vbv_bufsize, 0, 2000000 );
    p->rc.i_vbv_maxrate = qenc_clip3( p->rc.i_vbv_maxrate, 0, 2000000 );
    p->rc.f_vbv_init = qenc_clip3f( p->rc.f_vbv_init, 0, 2000000 );
    return 0;
}

/* The VBV buffer and rate: both or neither, and none with constant QP. */
int validate_vbv( qenc_t *h, qenc_param_t *p, int )
{
    if( p->rc.i_vbv_bufsize )
    {
        // A constant QP leaves rate control nothing to adjust when the buffer runs low. Lossless
        // streams come this way too, since validate_ratecontrol has turned them into constant QP.
        if( p->rc.i_rc_method == QENC_RC_CQP )
        {
            qenc_log( h, QENC_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n" );
            p->rc.i_vbv_maxrate = 0;
            p->rc.i_vbv_bufsize = 0;
        }
        else if( p->rc.i_vbv_maxrate == 0 )
        {
            // Only average bitrate has a rate to fall back on. In CRF mode i_bitrate is 0 by now,
            // so the buffer is dropped instead.
            if( p->rc.i_rc_method == QENC_RC_ABR )
            {
                qenc_log( h, QENC_LOG_WARNING, "VBV maxrate unspecified, assuming CBR\n" );
                p->rc.i_vbv_maxrate = p->rc.i_bitrate;
            }
            else
            {
                qenc_log( h, QENC_LOG_WARNING, "VBV bufsize set but maxrate unspecified, ignored\n" );
                p->rc.i_vbv_bufsize = 0;
            }
        }
        else if( p->rc.i_vbv_maxrate < p->rc.i_bitrate && p->rc.i_rc_method == QENC_RC_ABR )
        {
            // An average above the peak cannot be reached, so the peak is raised: a maximum of
            // 3000 with an average of 5000 becomes 5000.
            qenc_log( h, QENC_LOG_WARNING, "max bitrate less than average bitrate, assuming CBR\n" );
            p->rc.i_vbv_maxrate = p->rc.i_bitrate;
        }
    }
    else if( p->rc.i_vbv_maxrate )
    {
        qenc_log( h, QENC_LOG_WARNING, "VBV maxrate specified, but no bufsize, ignored\n" );
        p->rc.i_vbv_maxrate = 0;
    }
    return 0;
}

/* Slice limits and count: one slice per thread with sliced threads. */
int validate_slices( qenc_t *, qenc_param_t *p, int )
{
    p->i_slice_max_size = QENC_MAX( p->i_slice_max_size, 0 );
    p->i_slice_max_mbs = QENC_MAX( p->i_slice_max_mbs, 0 );
    // Interlaced coding works on macroblock pairs 32 rows high, and a slice needs at least one
    // whole row of them. For 1080 lines that allows 68 slices progressive and 34 interlaced, both
    // rounded up to cover the last partial row.
    int mb_row_height = p->b_interlaced ? 32 : 16;
    int max_slices = ( p->i_height + mb_row_height - 1 ) / mb_row_height;
    if( p->b_sliced_threads )
        p->i_slices = qenc_clip3( p->i_threads, 0, max_slices );
    else
    {
        p->i_slices = qenc_clip3( p->i_slices, 0, max_slices );
        // A limit on slice size decides the number of slices as coding goes on, so a fixed count
        // gives way to it.
        if( p->i_slice_max_mbs || p->i_slice_max_size )
            p->i_slices = 0;
    }
    return 0;
}

/* What Blu-ray compatible streams allow. */
int validate_bluray( qenc_t *, qenc_param_t *p, int )
{
    // This step runs ahead of validate_references and validate_bframes, which still bring the
    // capped values into their general ranges; the caps here only lower them.
    if( p->b_bluray_compat )
    {
        p->i_b_pyramid = QENC_MIN( QENC_B_PYRAMID_STRICT, p->i_b_pyramid );
        p->i_bframes = QENC_MIN( p->i_bframes, 3 );
        p->b_aud = 1;
        // QENC_MAX raises a missing HRD mode to VBR but keeps a higher one. validate_nal_hrd still
        // removes it later if there is no VBV buffer.
        p->i_nal_hrd = QENC_MAX( p->i_nal_hrd, QENC_NAL_HRD_VBR );
        p->i_slice_max_size = 0;
        p->i_slice_max_mbs = 0;
        p->b_intra_refresh = 0;
        p->i_frameref = QENC_MIN( p->i_frameref, 6 );
        p->i_dpb_size = QENC_MIN( p->i_dpb_size, 6 );
        p->analyse.i_weightp = QENC_MIN( p->analyse.i_weightp, QENC_WEIGHTP_BLIND );
        if( p->b_fake_interlaced )
            p->b_pic_struct = 1;
    }
    return 0;
}

/* Reference counts, scene-cut threshold and direct prediction. */
int validate_references( qenc_t *h, qenc_param_t *p, int )
{
    // H.264 allows at most 16 reference frames. A Blu-ray stream arrives here already limited to
    // 6.
    p->i_frameref = qenc_clip3( p->i_frameref, 1, 16 );
    p->i_dpb_size = qenc_clip3( p->i_dpb_size, 1, 16 );
    if( p->i_scenecut < 0 )
        p->i_scenecut = 0;
    p->analyse.i_direct = qenc_clip3( p->analyse.i_direct, 0, 3 );
    // The comparison takes in any mode above temporal as well, up to the clipped maximum of 3.
    if( p->analyse.i_subme == 0 && p->analyse.i_direct >= QENC_DIRECT_PRED_TEMPORAL )
    {
        qenc_log( h, QENC_LOG_WARNING, "subme=0 + direct=temporal is not supported\n" );
        p->analyse.i_direct = QENC_DIRECT_PRED_SPATIAL;
    }
    return 0;
}

/* B-frame count, bias, pyramid and adaptive placement. */
int validate_bframes( qenc_t *, qenc_param_t *p, int )
{
    // A keyframe interval holds one keyframe, so the rest bounds the run of B-frames: an interval
    // of 10 allows 9 and an interval of 1 allows none. From 17 upwards the limit is 16.
    if( p->i_bframes < 0 )
        p->i_bframes = 0;
    else
        p->i_bframes = QENC_MIN( p->i_bframes, p->i_keyint < 18 ? p->i_keyint - 1 : 16 );
    p->i_b_bias = qenc_clip3( p->i_b_bias, -90, 100 );
    // In a pyramid one B-frame serves as a reference for others, so it takes at least two in a
    // row.
    if( p->i_bframes > 1 )
    {
        p->i_b_pyramid = qenc_clip3( p->i_b_pyramid, 0, 2 );
        p->i_b_adapt = qenc_clip3( p->i_b_adapt, 0, 2 );
    }
    else
    {
        p->i_b_pyramid = 0;
        p->i_b_adapt = qenc_clip3( p->i_b_adapt, 0, 2 );
    }
    // Direct prediction, weighted B prediction and open GOPs all depend on B-frames. This also
    // covers streams whose B-frames were removed earlier, as by lossless coding.
    if( !p->i_bframes )
    {
        p->i_b_adapt = 0;
        p->analyse.i_direct = 0;
        p->analyse.b_weightb = 0;
        p->b_open_gop = 0;
    }
    return 0;
}

/* What periodic intra refresh allows. */
int validate_intra_refresh( qenc_t *h, qenc_param_t *p, int )
{
    // Runs after validate_references and validate_bframes, so the pyramid mode and reference
    // counts tested here are the settled ones.
    if( p->b_intra_refresh )
    {
        if( p->i_b_pyramid == QENC_B_PYRAMID_NORMAL )
        {
            qenc_log( h, QENC_LOG_WARNING, "b-pyramid normal + intra-refresh is not supported\n" );
            p->i_b_pyramid = QENC_B_PYRAMID_STRICT;
        }
        if( p->i_frameref > 1 || p->i_dpb_size > 1 )
        {
            qenc_log( h, QENC_LOG_WARNING, "ref > 1 + intra-refresh is not supported\n" );
            // With a single reference left, validate_motion_search will also turn mixed references
            // off.
            p->i_frameref = 1;
            p->i_dpb_size = 1;
        }
        if( p->b_open_gop )
        {
            qenc_log( h, QENC_LOG_WARNING, "intra-refresh is not compatible with open-gop\n" );
            p->b_open_gop = 0;
        }
    }
    return 0;
}

/* Minimum keyframe interval and the lookahead length. */
int validate_lookahead_length( qenc_t *, qenc_param_t *p, int )
{
    float fps = (float)p->i_fps_num / (float)p->i_fps_den;
    // Zero means automatic: a tenth of the keyframe interval, but no more than one second. An
    // interval of 600 at 24 fps gives the smaller of 60 and 24, so 24.
    if( p->i_min_keyint == 0 )
        p->i_min_keyint = (int)QENC_MIN( (float)( p->i_keyint / 10 ), fps );
    // An interval below 10 gives 0 in the division above and is raised to 1 here. The upper bound
    // keeps the minimum near half the interval: 250 allows at most 126.
    p->i_min_keyint = qenc_clip3( p->i_min_keyint, 1, p->i_keyint / 2 + 1 );
    {
        // The rate is 0 with constant QP, and with CRF when there is no VBV, so the division below
        // is guarded.
        int rate = QENC_MAX( p->rc.i_vbv_maxrate, p->rc.i_bitrate );
        float bufsize = rate ? (float)p->rc.i_vbv_bufsize / (float)rate : 0.0f;
        // The lookahead is cut to the longer of the keyframe interval and the time the buffer
        // spans. A buffer of 3000 at a rate of 1500 lasts 2 seconds, or 50 frames at 25 fps; with
        // an interval of 30 a requested lookahead of 60 becomes 50.
        float reach = QENC_MAX( (float)p->i_keyint, fps * bufsize );
        p->rc.i_rc_lookahead = (int)QENC_MIN( (float)qenc_clip3( p->rc.i_rc_lookahead, 0, QENC_LOOKAHEAD_MAX ), reach );
    }
    return 0;
}

/* The timebase is the frame duration unless timestamps vary. */
int validate_timebase( qenc_t *, qenc_param_t *p, int )
{
    if( !p->i_timebase_num || !p->i_timebase_den || !( p->b_vfr_input || p->b_pulldown ) )
    {
        // Numerator and denominator swap places because a duration is the inverse of a rate:
        // 30000/1001 fps gives a timebase of 1001/30000.
        p->i_timebase_num = p->i_fps_den;
        p->i_timebase_den = p->i_fps_num;
    }
    return 0;
}

/* The macroblock tree and the lookahead thread. */
int validate_mbtree( qenc_t *h, qenc_param_t *p, int )
{
    p->rc.f_qcomp = qenc_clip3f( p->rc.f_qcomp, 0, 1 );
    // The exact comparison with 1 works because the clip above turns any larger value into exactly
    // 1.
    if( p->i_keyint == 1 || p->rc.f_qcomp == 1 )
        p->rc.b_mbtree = 0;
    if( !p->b_intra_refresh && p->i_keyint != QENC_KEYINT_MAX_INFINITE && !p->rc.i_rc_lookahead && p->rc.b_mbtree )
    {
        qenc_log( h, QENC_LOG_WARNING, "lookaheadless mb-tree requires intra refresh or infinite keyint\n" );
        p->rc.b_mbtree = 0;
    }
    // The lookahead is cleared only after the test above, so that reading a stats file does not by
    // itself switch the macroblock tree off.
    if( p->rc.b_stat_read )
        p->rc.i_rc_lookahead = 0;
    // A negative value asks for an automatic length: a full run of B-frames and the picture that
    // follows it, so 3 B-frames give 4.
    if( p->i_sync_lookahead < 0 )
        p->i_sync_lookahead = p->i_bframes + 1;
    p->i_sync_lookahead = QENC_MIN( p->i_sync_lookahead, QENC_LOOKAHEAD_MAX );
    // The synchronous lookahead is kept only with several frame threads. i_thread_frames was set
    // by validate_threads, which must therefore come first.
    if( p->rc.b_stat_read || h->i_thread_frames == 1 )
        p->i_sync_lookahead = 0;
    return 0;
}

/* Deblocking strengths, dead zones, CABAC table and matrix preset. */
int validate_deblock_quant( qenc_t *, qenc_param_t *p, int )
{
    // H.264 limits both deblocking offsets to -6..6 and the CABAC table index below to 0..2.
    p->i_deblock_alpha = qenc_clip3( p->i_deblock_alpha, -6, 6 );
    p->i_deblock_beta = qenc_clip3( p->i_deblock_beta, -6, 6 );
    p->analyse.i_deadzone_inter = qenc_clip3( p->analyse.i_deadzone_inter, 0, 32 );
    p->analyse.i_deadzone_intra = qenc_clip3( p->analyse.i_deadzone_intra, 0, 32 );
    p->i_cabac_idc = qenc_clip3( p->i_cabac_idc, 0, 2 );
    if( p->i_cqm < 0 || p->i_cqm > 2 )
        p->i_cqm = QENC_CQM_FLAT;
    return 0;
}

/* Motion-search method and range. */
int validate_motion_search( qenc_t *h, qenc_param_t *p, int )
{
    // An unknown method is replaced before the range is limited, since the limit depends on the
    // method: up to 16 for hexagon and the simpler searches, 1024 for those above it.
    if( p->analyse.i_me < QENC_ME_DIA || p->analyse.i_me > QENC_ME_TESA )
        p->analyse.i_me = QENC_ME_HEX;
    if( p->analyse.i_merange < 4 )
        p->analyse.i_merange = 4;
    else
        p->analyse.i_merange = QENC_MIN( p->analyse.i_merange, p->analyse.i_me <= QENC_ME_HEX ? 16 : 1024 );
    // This swap leaves the range valid, as both exhaustive methods share the 1024 limit.
    // b_lossless comes from validate_ratecontrol.
    if( p->analyse.i_me == QENC_ME_TESA && ( h->mb.b_lossless || p->analyse.i_subme <= 1 ) )
        p->analyse.i_me = QENC_ME_ESA;
    // Mixed references let partitions of one macroblock use different frames, which needs more
    // than one frame to choose from.
    p->analyse.b_mixed_refs = p->analyse.b_mixed_refs && p->i_frameref > 1;
    return 0;
}

/* Partitions: only those the analysis knows, 8x8 ones only with the
 * 8x8 transform. */
int validate_partitions( qenc_t *, qenc_param_t *p, int )
{
    p->analyse.inter &= QENC_ANALYSE_PSUB16x16 | QENC_ANALYSE_PSUB8x8 | QENC_ANALYSE_BSUB16x16
                      | QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8;
    p->analyse.intra &= QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8;
    // The smaller P partitions are subdivisions of the 8x8 ones that PSUB16x16 enables, so they
    // cannot stand without it.
    if( !( p->analyse.inter & QENC_ANALYSE_PSUB16x16 ) )
        p->analyse.inter &= ~QENC_ANALYSE_PSUB8x8;
    // Intra 8x8 prediction is tied to the 8x8 transform in H.264. The flag may have been cleared
    // by the lossless branch of validate_ratecontrol.
    if( !p->analyse.b_8x8dct )
    {
        p->analyse.inter &= ~QENC_ANALYSE_I8x8;
        p->analyse.intra &= ~QENC_ANALYSE_I8x8;
    }
    return 0;
}

/* Chroma QP offset, trellis and adaptive quantisation; no quality
 * metrics below info logging. */
int validate_chroma_trellis_aq( qenc_t *, qenc_param_t *p, int )
{
    p->analyse.i_chroma_qp_offset = qenc_clip3( p->analyse.i_chroma_qp_offset, -12, 12 );
    p->analyse.i_trellis = qenc_clip3( p->analyse.i_trellis, 0, 2 );
    p->rc.i_aq_mode = qenc_clip3( p->rc.i_aq_mode, 0, 2 );
    p->rc.f_aq_strength = qenc_clip3f( p->rc.f_aq_strength, 0, 3 );
    // A strength of 0 counts as off, so the steps after this one can test i_aq_mode alone.
    if( p->rc.f_aq_strength == 0 )
        p->rc.i_aq_mode = 0;
    // Done before warn_benchmarks, so a quiet encoder neither computes the metrics nor warns about
    // them.
    if( p->i_log_level < QENC_LOG_INFO )
    {
        p->analyse.b_psnr = 0;
        p->analyse.b_ssim = 0;
    }
    return 0;
}

/* Benchmarks measured with psychovisual tuning on are not comparable. */
int warn_benchmarks( qenc_t *h, qenc_param_t *p, int b_open )
{
    // Must run before validate_aq_subme, which may switch adaptive quantisation on with strength 0
    // for the macroblock tree; the tests here would take that for the user's choice.
    if( b_open && ( p->analyse.b_psnr || p->analyse.b_ssim ) )
    {
        // Stays null when nothing is wrong, as for PSNR with AQ off or SSIM with AQ on, and then
        // no tuning advice is printed.
        const char *s = NULL;
        // Psychovisual tuning spoils both metrics, so it is tested first. If both are requested,
        // only PSNR is named.
        if( p->analyse.b_psy )
        {
            s = p->analyse.b_psnr ? "psnr" : "ssim";
            qenc_log( h, QENC_LOG_WARNING, "--%s used with psy on: results will be invalid!\n", s );
        }
        else if( !p->rc.i_aq_mode && p->analyse.b_ssim )
        {
            qenc_log( h, QENC_LOG_WARNING, "--ssim used with AQ off: results will be invalid!\n" );
            s = "ssim";
        }
        else if( p->rc.i_aq_mode && p->analyse.b_psnr )
        {
            qenc_log( h, QENC_LOG_WARNING, "--psnr used with AQ on: results will be invalid!\n" );
            s = "psnr";
        }
        if( s )
            qenc_log( h, QENC_LOG_WARNING, "--tune %s should be used if attempting to benchmark %s!\n", s, s );
    }
    return 0;
}

/* Psychovisual weights and what they take from the chroma QP offset. */
int validate_psy( qenc_t *h, qenc_param_t *p, int b_open )
{
    if( !p->analyse.b_psy )
    {
        p->analyse.f_psy_rd = 0;
        p->analyse.f_psy_trellis = 0;
    }
    p->analyse.f_psy_rd = qenc_clip3f( p->analyse.f_psy_rd, 0, 10 );
    p->analyse.f_psy_trellis = qenc_clip3f( p->analyse.f_psy_trellis, 0, 10 );
    // The weights are stored as rounded fixed-point integers, 256 standing for 1.0 in the first
    // and 64 in the second. A rate-distortion weight of 0.5 becomes 128 and a trellis weight of
    // 0.15 becomes 10. Each is 0 when the analysis stage it belongs to is not in use.
    h->mb.i_psy_rd = p->analyse.i_subme >= 6 ? (int)( p->analyse.f_psy_rd * 256.0f + 0.5f ) : 0;
    h->mb.i_psy_trellis = p->analyse.i_trellis ? (int)( p->analyse.f_psy_trellis * 64.0f + 0.5f ) : 0;
    // The offset is lowered in place in the stored parameters, so doing this on later calls would
    // lower it again each time.
    if( b_open )
    {
        /* Psychovisual optimisations spend bits on luma; chroma gets some back. */
        if( h->mb.i_psy_rd )
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_rd < 0.25f ? 1 : 2;
        if( h->mb.i_psy_trellis )
            p->analyse.i_chroma_qp_offset -= p->analyse.f_psy_trellis < 0.25f ? 1 : 2;
        // The reductions can leave the legal range: -11 with both weights at 1.0 goes to -15 and
        // is brought back to -12.
        p->analyse.i_chroma_qp_offset = qenc_clip3( p->analyse.i_chroma_qp_offset, -12, 12 );
    }
    return 0;
}

/* The macroblock tree works through adaptive quantisation; noise
 * reduction strength; subme 10 needs trellis 2 and AQ. */
int validate_aq_subme( qenc_t *, qenc_param_t *p, int )
{
    if( !p->rc.i_aq_mode && p->rc.b_mbtree )
    {
        /* The macroblock tree works through the adaptive quantisation offsets. */
        p->rc.i_aq_mode = 1;
        // Strength 0 keeps the mode from adding offsets of its own. On a later call
        // validate_chroma_trellis_aq turns the mode off because of this strength, and this block
        // turns it on again.
        p->rc.f_aq_strength = 0;
    }
    p->analyse.i_nr = qenc_clip3( p->analyse.i_nr, 0, 1 << 16 );
    // Comes after the block above, so a mode switched on for the macroblock tree satisfies the AQ
    // condition.
    if( p->analyse.i_subme == 10 && ( p->analyse.i_trellis != 2 || !p->rc.i_aq_mode ) )
        p->analyse.i_subme = 9;
    return 0;
}

/* The level: the lowest one the stream fits when automatic, else one
 * of the table; then the vertical motion-vector range it allows. */
int validate_level( qenc_t *h, qenc_param_t *p, int )
{
    const qenc_level_t *l = qenc_level_limits;
    if( p->i_level < 0 )
    {
        // The maximum rate is changed only while a level is being chosen. The user's value is
        // saved here and put back after the loop.
        int maxrate_bak = p->rc.i_vbv_maxrate;
        // Average bitrate without a buffer sets no peak, so twice the average is assumed: 2000 is
        // judged as 4000. The earlier clip to 2000000 keeps the product well within an int.
        if( p->rc.i_rc_method == QENC_RC_ABR && p->rc.i_vbv_bufsize <= 0 )
            p->rc.i_vbv_maxrate = p->rc.i_bitrate * 2;
        // The SPS is filled from the parameters before the loop, so that the level check has
        // stream settings to judge.
        h->sps = h->sps_array;
        qenc_sps_init( h->sps, p->i_sps_id, p );
        // Tries the entries in table order until one passes. Looking at l[1] stops the search on
        // the last real entry, which is then kept even if it does not fit. l++ comes last in the
        // condition, so it advances only after a failure, and l ends on the chosen entry, whose
        // mv_range is read below.
        do
            p->i_level = l->level_idc;
        while( l[1].level_idc && qenc_validate_levels( h, 0 ) && l++ );
        p->rc.i_vbv_maxrate = maxrate_bak;
    }
    else
    {
        // An entry with level_idc 0 ends the table, so reaching it means the requested level is
        // unknown.
        while( l->level_idc && l->level_idc != p->i_level )
            l++;
        if( l->level_idc == 0 )
        {
            qenc_log( h, QENC_LOG_ERROR, "invalid level_idc: %d\n", p->i_level );
            return -1;
        }
    }

    /* The vertical motion-vector range of the level. */
    if( p->analyse.i_mvrange > 0 )
        p->analyse.i_mvrange = qenc_clip3( p->analyse.i_mvrange, 32, 512 >> p->b_interlaced );
    else
        p->analyse.i_mvrange = l->mv_range >> p->b_interlaced;
    return 0;
}

/* Weighted prediction, and what interlaced coding rules out. */
int validate_weightp( qenc_t *h, qenc_param_t *p, int )
{
    // Also lifts a -1 left by an earlier call back to 0, so that the last test of this step
    // decides afresh.
    p->analyse.i_weightp = qenc_clip3( p->analyse.i_weightp, 0, 2 );
    if( p->b_interlaced )
    {
        // The comparison covers both exhaustive searches. UMH has the same range limit, so
        // i_merange needs no second check.
        if( p->analyse.i_me >= QENC_ME_ESA )
        {
            qenc_log( h, QENC_LOG_WARNING, "interlace + me=esa is not implemented\n" );
            p->analyse.i_me = QENC_ME_UMH;
        }
        if( p->analyse.i_weightp )
        {
            qenc_log( h, QENC_LOG_WARNING, "interlace + weightp is not implemented\n" );
            p->analyse.i_weightp = QENC_WEIGHTP_NONE;
        }
    }
    /* Weights computed for the lookahead only. */
    if( !p->analyse.i_weightp && p->rc.b_mbtree && p->analyse.b_psy )
        p->analyse.i_weightp = -1;
    return 0;
}

/* How far motion vectors may reach into frames other threads are coding. */
int validate_thread_mv_range( qenc_t *h, qenc_param_t *p, int )
{
    // Needs i_mvrange from validate_level and i_merange from validate_motion_search, so it must
    // follow both.
    if( h->i_thread_frames > 1 )
    {
        int r = p->analyse.i_mvrange_thread;
        // Without a given value the picture height is shared among the frame threads. For 1080
        // rows and 4 threads, 1104 / 4 = 276, less 24 is 252, and half of that is 126.
        if( r < 1 )
            r = ( ( p->i_height + 24 ) / h->i_thread_frames - 24 ) / 2;
        r = QENC_MAX( r, p->analyse.i_merange );
        r = QENC_MIN( r, p->analyse.i_mvrange );
        // Rounds up to the next value of the form 16 * n + 8: 126 first gives 112 + 8 = 120, which
        // is too small, so 16 more makes 136. A value already of that form is unchanged, so the
        // stored result passes through later calls without growing.
        int r2 = ( r & ~15 ) + 8;
        if( r2 < r )
            r2 += 16;
        qenc_log( h, QENC_LOG_DEBUG, "using mv_range_thread = %d\n", r2 );
        p->analyse.i_mvrange_thread = r2;
    }
    return 0;
}

/* Rate tolerance and blurs not negative, no speed control without a
 * speed, the SPS id, and picture structure with interlacing. */
int validate_rate_blurs( qenc_t *, qenc_param_t *p, int )
{
    if( p->rc.f_ratetol < 0 )
        p->rc.f_ratetol = 0;
    if( p->rc.f_qblur < 0 )
        p->rc.f_qblur = 0;
    if( p->rc.f_cplxblur < 0 )
        p->rc.f_cplxblur = 0;
    // Written as a negated comparison so that a NaN speed also counts as no speed.
    if( p->i_speed_bufsize < 0 || !( p->f_speed > 0 ) )
        p->i_speed_bufsize = 0;
    // H.264 numbers its parameter sets 0 to 31. The mask wraps instead of clipping, so 32 becomes
    // 0.
    p->i_sps_id &= 31;
    if( p->b_interlaced )
        p->b_pic_struct = 1;
    return 0;
}

/* NAL HRD needs VBV, and CBR HRD a constant bitrate. */
int validate_nal_hrd( qenc_t *h, qenc_param_t *p, int )
{
    p->i_nal_hrd = qenc_clip3( p->i_nal_hrd, QENC_NAL_HRD_NONE, QENC_NAL_HRD_FAKE_CBR );
    // Runs after validate_vbv, so a buffer dropped there also removes the HRD parameters, even
    // those Blu-ray compatibility asked for.
    if( p->i_nal_hrd && !p->rc.i_vbv_bufsize )
    {
        qenc_log( h, QENC_LOG_WARNING, "NAL HRD parameters require VBV parameters\n" );
        p->i_nal_hrd = QENC_NAL_HRD_NONE;
    }
    // Constant rate means the average equals the peak and is not 0. The cases where validate_vbv
    // assumed CBR pass, as it made the two equal. CRF has a bitrate of 0 and fails.
    if( ( p->i_nal_hrd == QENC_NAL_HRD_CBR || p->i_nal_hrd == QENC_NAL_HRD_FAKE_CBR ) &&
        ( p->rc.i_bitrate != p->rc.i_vbv_maxrate || !p->rc.i_bitrate ) )
    {
        qenc_log( h, QENC_LOG_WARNING, "CBR HRD requires constant bitrate\n" );
        // Only real CBR falls back to VBR; the fake mode keeps its setting after the warning.
        if( p->i_nal_hrd == QENC_NAL_HRD_CBR )
            p->i_nal_hrd = QENC_NAL_HRD_VBR;
    }
    return 0;
}

/* Flags become exactly 0 or 1. */
int validate_flags( qenc_t *, qenc_param_t *p, int )
{
    // This can wait until the end because the earlier steps test these flags only for zero or
    // nonzero. The one used as a shift count, b_interlaced, was already settled in validate_crop.
    bool_clip( &p->b_cabac );
    bool_clip( &p->b_constrained_intra );
    bool_clip( &p->b_deblock );
    bool_clip( &p->b_deterministic );
    bool_clip( &p->b_sliced_threads );
    bool_clip( &p->b_interlaced );
    bool_clip( &p->b_intra_refresh );
    bool_clip( &p->b_aud );
    bool_clip( &p->b_repeat_headers );
    bool_clip( &p->b_annexb );
    bool_clip( &p->b_vfr_input );
    bool_clip( &p->b_pulldown );
    bool_clip( &p->b_tff );
    bool_clip( &p->b_pic_struct );
    bool_clip( &p->b_fake_interlaced );
    bool_clip( &p->b_open_gop );
    bool_clip( &p->b_bluray_compat );
    bool_clip( &p->analyse.b_8x8dct );
    bool_clip( &p->analyse.b_weightb );
    bool_clip( &p->analyse.b_chroma_me );
    bool_clip( &p->analyse.b_mixed_refs );
    bool_clip( &p->analyse.b_fast_pskip );
    bool_clip( &p->analyse.b_dct_decimate );
    bool_clip( &p->analyse.b_psy );
    bool_clip( &p->analyse.b_psnr );
    bool_clip( &p->analyse.b_ssim );
    bool_clip( &p->rc.b_stat_write );
    bool_clip( &p->rc.b_stat_read );
    bool_clip( &p->rc.b_mbtree );
    return 0;
}

} // namespace

/* The steps in the order they run: later steps rely on what earlier ones
 * settled (the level, for one, is chosen from the completed settings). */
static int (*const validate_steps[])( qenc_t *h, qenc_param_t *p, int b_open ) =
{
    validate_cpu,
    validate_picture,
    validate_crop,
    validate_threads,
    validate_keyint,
    refuse_foreign_defaults,
    validate_ratecontrol,
    validate_vbv,
    validate_slices,
    validate_bluray,
    validate_references,
    validate_bframes,
    validate_intra_refresh,
    validate_lookahead_length,
    validate_timebase,
    validate_mbtree,
    validate_deblock_quant,
    validate_motion_search,
    validate_partitions,
    validate_chroma_trellis_aq,
    warn_benchmarks,
    validate_psy,
    validate_aq_subme,
    validate_level,
    validate_weightp,
    validate_thread_mv_range,
    validate_rate_blurs,
    validate_nal_hrd,
    validate_flags,
};

// Checks and corrects h->param in place and returns 0, or -1 at the first step that refuses.
// Corrections made before a refusal stay in h->param. A nonzero b_open adds the processor check,
// the foreign defaults test, the benchmark warnings and the psychovisual chroma adjustment, which
// other calls skip.
int qenc_validate_parameters( qenc_t *h, int b_open )
{
    for( int i = 0; i < QENC_ARRAY_ELEMS( validate_steps ); i++ )
        if( validate_steps[i]( h, &h->param, b_open ) < 0 )
            return -1;
    return 0;
}

// Stores the sample aspect ratio in lowest terms and updates an existing SPS. Height comes before
// width in the argument list, which is easy to swap by mistake. Values of zero or below leave the
// present ratio as it is.
void qenc_set_aspect_ratio( qenc_t *h, int i_sar_height, int i_sar_width, int b_initial )
{
    if( i_sar_height <= 0 || i_sar_width <= 0 )
        return;
    uint32_t i_w = (uint32_t)i_sar_width;
    uint32_t i_h = (uint32_t)i_sar_height;
    // Reducing first avoids needless loss: 100000:50000 becomes 2:1 and never enters the loop
    // below.
    qenc_reduce_fraction( &i_w, &i_h );
    // H.264 stores each side in 16 bits. Halving both keeps the ratio roughly: 131071:65536
    // becomes 65535:32768. The result may share a factor again, hence the second reduction.
    while( i_w > 65535 || i_h > 65535 )
    {
        i_w /= 2;
        i_h /= 2;
    }
    qenc_reduce_fraction( &i_w, &i_h );

    // An unchanged ratio needs no new SPS. The initial call goes on regardless, so the ratio is
    // logged and stored at least once.
    if( !b_initial && (int)i_w == h->param.vui.i_sar_width && (int)i_h == h->param.vui.i_sar_height )
        return;

    // Cleared first, so a ratio that cannot be expressed leaves 0:0 and not the old values.
    h->param.vui.i_sar_width = 0;
    h->param.vui.i_sar_height = 0;
    // Halving can wear the smaller side down to nothing: 200000:1 goes to 100000:0 and then
    // 50000:0.
    if( i_w == 0 || i_h == 0 )
        qenc_log( h, QENC_LOG_WARNING, "cannot create valid sample aspect ratio\n" );
    else
    {
        qenc_log( h, b_initial ? QENC_LOG_INFO : QENC_LOG_DEBUG, "using SAR=%d/%d\n", (int)i_w, (int)i_h );
        h->param.vui.i_sar_width = (int)i_w;
        h->param.vui.i_sar_height = (int)i_h;
    }
    // An SPS that already exists is rebuilt under its own id to take in the new ratio.
    if( h->sps )
        qenc_sps_init( h->sps, h->sps->i_id, &h->param );
}
