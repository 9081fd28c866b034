/* Parameter defaults, the fast first pass, API pictures and fraction reducers. */
#include "common/param.h"

#include <limits.h>
#include <string.h>

#include "common/base.h"
#include "common/cpu.h"

// Supplies the encoder's starting settings, trims them for a quick first pass, sets up and
// releases picture buffers, and reduces fractions. The name tables turn option text into numbers
// by position, each ending in a null pointer that stops a search. Defaults begin by clearing the
// record, so they must come before the caller's own changes, while the first-pass trimming comes
// after, since it overwrites what was chosen. A picture's planes share one allocation, so
// allocating and cleaning are used as a pair.
const char * const qenc_direct_pred_names[] = { "none", "spatial", "temporal", "auto", 0 };
const char * const qenc_motion_est_names[] = { "dia", "hex", "umh", "esa", "tesa", 0 };
const char * const qenc_b_pyramid_names[] = { "none", "strict", "normal", 0 };
const char * const qenc_overscan_names[] = { "undef", "show", "crop", 0 };
const char * const qenc_vidformat_names[] = { "component", "pal", "ntsc", "secam", "mac", "undef", 0 };
const char * const qenc_fullrange_names[] = { "off", "on", 0 };
/* The empty names keep each position equal to its H.264 code. */
const char * const qenc_colorprim_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film", 0 };
const char * const qenc_transfer_names[] = { "", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m", "smpte240m", "linear", "log100", "log316", 0 };
const char * const qenc_colmatrix_names[] = { "GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m", "smpte240m", "YCgCo", 0 };
const char * const qenc_nal_hrd_names[] = { "none", "vbr", "cbr", "fakevbr", "fakecbr", 0 };

void qenc_param_default( qenc_param_t *param )
{
    // Fields not assigned below stay zero, including the statistics flags, so an untouched default
    // record passes through qenc_param_apply_fastfirstpass unchanged.
    memset( param, 0, sizeof(*param) );

    param->cpu = qenc_cpu_detect();
    param->i_threads = 0;
    param->b_deterministic = 1;
    param->i_sync_lookahead = -1;

    param->i_csp = QENC_CSP_I420;
    param->i_level = -1;
    // These four values are positions in the name tables: 5 in qenc_vidformat_names and 2 in the
    // three colour tables read "undef". Inserting a name before them would change what the
    // defaults mean.
    param->vui.i_videoformat = 5;
    param->vui.i_colorprim = 2;
    param->vui.i_transfer = 2;
    param->vui.i_colormatrix = 2;

    param->i_frameref = 3;
    param->i_keyint = 250;
    param->i_scenecut = 40;
    param->i_bframes = 3;
    param->i_b_adapt = QENC_B_ADAPT_FAST;
    param->i_b_pyramid = QENC_B_PYRAMID_NORMAL;
    param->b_deblock = 1;
    param->b_cabac = 1;
    param->i_cqm = QENC_CQM_FLAT;
    memset( param->cqm4iy, 16, sizeof(param->cqm4iy) );
    memset( param->cqm4ic, 16, sizeof(param->cqm4ic) );
    memset( param->cqm4py, 16, sizeof(param->cqm4py) );
    memset( param->cqm4pc, 16, sizeof(param->cqm4pc) );
    memset( param->cqm8iy, 16, sizeof(param->cqm8iy) );
    memset( param->cqm8py, 16, sizeof(param->cqm8py) );

    param->pf_log = qenc_log_default;
    param->i_log_level = QENC_LOG_INFO;

    param->analyse.intra = QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8;
    param->analyse.inter = QENC_ANALYSE_I4x4 | QENC_ANALYSE_I8x8 | QENC_ANALYSE_PSUB16x16 | QENC_ANALYSE_BSUB16x16;
    param->analyse.b_8x8dct = 1;
    param->analyse.i_weightp = QENC_WEIGHTP_SMART;
    param->analyse.b_weightb = 1;
    param->analyse.i_direct = QENC_DIRECT_PRED_SPATIAL;
    param->analyse.i_me = QENC_ME_HEX;
    param->analyse.i_merange = 16;
    param->analyse.i_mvrange = -1;
    param->analyse.i_mvrange_thread = -1;
    param->analyse.i_subme = 7;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_mixed_refs = 1;
    param->analyse.i_trellis = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.f_psy_rd = 1.0f;
    param->analyse.f_psy_trellis = 0.0f;
    param->analyse.b_psy = 1;
    param->analyse.i_deadzone_inter = 21;
    param->analyse.i_deadzone_intra = 11;

    param->rc.i_rc_method = QENC_RC_CRF;
    param->rc.i_qp = 23;
    param->rc.i_qpmin = 0;
    param->rc.i_qpmax = 69;
    param->rc.i_qpstep = 4;
    param->rc.f_crf = 23.0f;
    param->rc.f_ratetol = 1.0f;
    param->rc.f_vbv_init = 0.9f;
    param->rc.f_ipratio = 1.4f;
    param->rc.f_pbratio = 1.3f;
    param->rc.i_aq_mode = QENC_AQ_VARIANCE;
    param->rc.f_aq_strength = 1.0f;
    param->rc.b_mbtree = 1;
    param->rc.i_rc_lookahead = 40;
    // Both paths point at string literals and the cast merely drops const, so the text must not be
    // modified or freed.
    param->rc.psz_stat_out = (char *)"qenc_2pass.log";
    param->rc.psz_stat_in = (char *)"qenc_2pass.log";
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_cplxblur = 20.0f;

    param->i_frame_packing = -1;
    param->i_speed_bufsize = 30;
    param->f_speed_init = 0.75f;

    param->b_repeat_headers = 1;
    param->b_annexb = 1;
    param->b_vfr_input = 1;
    param->i_fps_num = 25;
    param->i_fps_den = 1;
    param->b_tff = 1;
}

void qenc_param_apply_fastfirstpass( qenc_param_t *param )
{
    /* Only a pass that writes statistics and reads none is a first pass. */
    if( !param->rc.b_stat_write || param->rc.b_stat_read )
        return;
    param->i_frameref = 1;
    param->analyse.b_8x8dct = 0;
    param->analyse.inter = 0;
    param->analyse.i_me = QENC_ME_DIA;
    // Lowers the level but does not raise it: the default 7 becomes 2, while a caller's 1 stays 1.
    param->analyse.i_subme = QENC_MIN( 2, param->analyse.i_subme );
    param->analyse.i_trellis = 0;
    param->analyse.b_fast_pskip = 1;
}

void qenc_picture_init( qenc_picture_t *pic )
{
    memset( pic, 0, sizeof(*pic) );
}

int qenc_picture_alloc( qenc_picture_t *pic, int i_csp, int i_width, int i_height )
{
    int csp = i_csp & QENC_CSP_MASK;
    if( csp <= QENC_CSP_NONE || csp >= QENC_CSP_MAX )
        return -1;
    /* Sizes that do not fit the allocator's int cannot be had. */
    if( i_width < 0 || i_height < 0 )
        return -1;
    int64_t depth = ( i_csp & QENC_CSP_HIGH_DEPTH ) ? 2 : 1;
    int64_t i_luma = (int64_t)i_width * i_height;
    // Luma plus two quarter-size chroma planes make 3/2 of the luma samples: 1920x1080 gives
    // 3110400 bytes, or 6220800 at high depth.
    int64_t i_size = depth * ( 3 * i_luma / 2 );
    if( i_size > INT_MAX )
        return -1;

    // The checks above return with pic untouched; from here its old contents are overwritten
    // without being freed. If the allocation fails, pic keeps its format and plane count with null
    // plane pointers.
    qenc_picture_init( pic );
    pic->img.i_csp = i_csp;
    pic->img.i_plane = csp == QENC_CSP_NV12 ? 2 : 3;
    pic->img.plane[0] = (uint8_t *)qenc_malloc( (int)i_size );
    if( !pic->img.plane[0] )
        return -1;
    // Planes are byte pointers, so sample offsets are scaled by depth. For 1920x1080 at one byte,
    // the second plane starts at 2073600 and a third at 2592000; NV12 interleaves its chroma in
    // one plane and leaves plane[2] null.
    pic->img.plane[1] = pic->img.plane[0] + depth * i_luma;
    if( csp != QENC_CSP_NV12 )
        pic->img.plane[2] = pic->img.plane[1] + depth * ( i_luma / 4 );
    pic->img.i_stride[0] = (int)( depth * i_width );
    if( csp == QENC_CSP_NV12 )
        pic->img.i_stride[1] = (int)( depth * i_width );
    else
        pic->img.i_stride[1] = pic->img.i_stride[2] = (int)( depth * ( i_width / 2 ) );
    return 0;
}

void qenc_picture_clean( qenc_picture_t *pic )
{
    // Releases the whole picture, because the other planes point into this one allocation.
    qenc_free( pic->img.plane[0] );
    memset( pic, 0, sizeof(*pic) );
}

// Divides both values by their greatest common divisor, found by Euclid's algorithm: 50/20 goes
// through the pairs (20,10) and (10,0), so 10 divides out to give 5/2. If either value is zero,
// both stay as they are.
void qenc_reduce_fraction( uint32_t *n, uint32_t *d )
{
    uint32_t a = *n, b = *d;
    if( !a || !b )
        return;
    while( b )
    {
        uint32_t c = a % b;
        a = b;
        b = c;
    }
    *n /= a;
    *d /= a;
}

void qenc_reduce_fraction64( uint64_t *n, uint64_t *d )
{
    uint64_t a = *n, b = *d;
    if( !a || !b )
        return;
    // When n is smaller than d, the first round just swaps them. The loop ends with the divisor in
    // a, which is at least 1.
    while( b )
    {
        uint64_t c = a % b;
        a = b;
        b = c;
    }
    *n /= a;
    *d /= a;
}
