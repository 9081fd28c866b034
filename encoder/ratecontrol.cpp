/* Rate control: the state of every thread context, its set-up at open and on
 * reconfiguration, the zone table, the closing summary and the release. */
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_stats.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Sets up the rate control state of an encoder, one context per thread in a single block, and
// takes it down again. The set-up fills the first context in a fixed order: rates and buffer
// model, predictors, zone table, then statistics and their plan; each step reads what earlier ones
// left. Only then is that context copied to the other threads, so they share its pointers. A
// failed step returns -1 and leaves what it built on h->rc, where the release finds it. The two
// conversions between QP and quantiser scale at the top serve all of these calculations.
float qenc_qp2qscale( float qp )
{
    // QP 12 gives 0.85 and each 6 QP more double the result, so QP 24 gives 3.4.
    return 0.85f * (float)pow( 2.0, ( qp - 12.0f ) * 0.16666667f );
}

float qenc_qscale2qp( float qscale )
{
    // The factor is 1 / 0.85, which makes this the inverse of qenc_qp2qscale: 3.4 becomes 4, whose
    // log2 is 2, hence QP 24. A qscale of 0 gives minus infinity, so callers pass positive values.
    return 12.0f + 6.0f * log2f( qscale * 1.1764705f );
}

// The result is a new block that the caller owns and releases with qenc_free; NULL means the
// allocation failed.
char *qenc_strcat_filename( const char *a, const char *b )
{
    size_t la = strlen( a ), lb = strlen( b );
    char *s = (char *)qenc_malloc( (int)( la + lb + 1 ) );
    if( !s )
        return NULL;
    memcpy( s, a, la );
    // The extra byte copies b's terminator, which ends the joined string.
    memcpy( s + la, b, lb + 1 );
    return s;
}

int qenc_is_regular_file( FILE *stream )
{
    struct stat st;
    // A stream that cannot be examined counts as a regular file.
    if( fstat( fileno( stream ), &st ) )
        return 1;
    return S_ISREG( st.st_mode );
}

namespace {

/* Frames of the rate factor: the complexity of a mean frame. */
double rc_base_complexity( qenc_t *h )
{
    // Callers raise this to 1 - f_qcomp, so with a qcomp of 1 it drops out as a factor of 1.
    return h->mb.i_mb_count * ( h->param.i_bframes ? 120.0 : 80.0 );
}

double rc_mbtree_offset( qenc_t *h )
{
    // Reads the qcomp of the parameters, not rc->f_qcomp, which the set-up forces to 1 with the
    // tree and which would make this 0. A qcomp of 0.6 gives 0.4 * 13.5 = 5.4 QP.
    return h->param.rc.b_mbtree ? ( 1.0 - h->param.rc.f_qcomp ) * 13.5 : 0.0;
}

void zone_param_free( void *p )
{
    qenc_param_cleanup( (qenc_param_t *)p );
    qenc_free( p );
}

qenc_param_t *zone_param_copy( qenc_t *h )
{
    qenc_param_t *p = (qenc_param_t *)qenc_malloc( sizeof(qenc_param_t) );
    if( !p )
        return NULL;
    memcpy( p, &h->param, sizeof(qenc_param_t) );
    // The release goes through param_free, so the copy must carry the function that matches its
    // own allocation, not whatever h->param held.
    p->param_free = zone_param_free;
    return p;
}

/* One '/'-separated zone: range, then a forced QP or a bitrate factor, then
 * optionally settings of its own. */
int parse_zone( qenc_t *h, qenc_zone_t *z, char *p )
{
    int len = 0;
    char *tok, *saveptr = NULL;
    z->param = NULL;
    z->f_bitrate_factor = 1.0f;
    z->b_force_qp = 0;
    // The forms are tried from the most specific to the bare range. %n is not counted in sscanf's
    // result, so 3 means that range and value were both read, and len is set only when the whole
    // form matched.
    if( 3 <= sscanf( p, "%d,%d,q=%d%n", &z->i_start, &z->i_end, &z->i_qp, &len ) )
        z->b_force_qp = 1;
    else if( 3 <= sscanf( p, "%d,%d,b=%f%n", &z->i_start, &z->i_end, &z->f_bitrate_factor, &len ) )
        ;
    else if( 2 <= sscanf( p, "%d,%d%n", &z->i_start, &z->i_end, &len ) )
        ;
    else
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid zone: \"%s\"\n", p );
        return -1;
    }
    // For "0,100,ref=3" the bare range matches with len 5, leaving ",ref=3"; strtok_r skips the
    // leading comma.
    p += len;
    // A zone without settings keeps a NULL param, which build_zone_table later points at zone 0's
    // settings.
    if( !*p )
        return 0;
    // The zone starts from the encoder's current settings, so its options change only what they
    // name.
    z->param = zone_param_copy( h );
    if( !z->param )
        return -1;
    while( ( tok = strtok_r( p, ",", &saveptr ) ) )
    {
        char *val = strchr( tok, '=' );
        if( val )
            *val++ = '\0';
        // An option without '=' is passed with a NULL value. On failure the copy stays in z->param
        // for qenc_ratecontrol_delete to release.
        if( qenc_param_parse( z->param, tok, val ) )
        {
            qenc_log( h, QENC_LOG_ERROR, "invalid zone param: %s = %s\n", tok, val ? val : "(null)" );
            return -1;
        }
        // strtok_r continues in the same string only when its first argument is NULL after the
        // first call.
        p = NULL;
    }
    return 0;
}

int parse_zones( qenc_t *h, qenc_ratecontrol_t *rc )
{
    qenc_param_t *par = &h->param;
    // A zone array already present in the parameters takes precedence over the string, and a
    // second call does not parse again.
    if( par->rc.psz_zones && !par->rc.i_zones )
    {
        size_t n = strlen( par->rc.psz_zones );
        char *psz_zones = (char *)qenc_malloc( (int)n + 1 );
        if( !psz_zones )
            return -1;
        // Parsing writes terminators over the separators, so it works on a copy and leaves the
        // parameter string intact.
        memcpy( psz_zones, par->rc.psz_zones, n + 1 );
        // One zone more than there are slashes: "0,9,q=20/10,19,b=2" has one slash and gives 2.
        par->rc.i_zones = 1;
        for( char *p = psz_zones; *p; p++ )
            par->rc.i_zones += ( *p == '/' );
        par->rc.zones = (qenc_zone_t *)qenc_malloc( par->rc.i_zones * (int)sizeof(qenc_zone_t) );
        if( !par->rc.zones )
        {
            par->rc.i_zones = 0;
            qenc_free( psz_zones );
            return -1;
        }
        // Zones not reached when parsing stops early must hold a NULL param, since the release
        // walks the whole array.
        memset( par->rc.zones, 0, par->rc.i_zones * sizeof(qenc_zone_t) );
        // Recorded before the first zone is parsed, so that a failure below still leaves the array
        // with an owner.
        rc->zones_parsed = par->rc.zones;
        char *p = psz_zones;
        for( int i = 0; i < par->rc.i_zones; i++ )
        {
            int i_tok = (int)strcspn( p, "/" );
            p[i_tok] = 0;
            if( parse_zone( h, &par->rc.zones[i], p ) )
            {
                qenc_log( h, QENC_LOG_ERROR, "failed to parse zones\n" );
                qenc_free( psz_zones );
                return -1;
            }
            // After the last zone p lies beyond the terminator, but the loop ends there without
            // reading it.
            p += i_tok + 1;
        }
        qenc_free( psz_zones );
    }
    return 0;
}

/* The zone table: zone 0 covers the whole stream with the encoder's own
 * settings, the user's zones follow in order. */
int build_zone_table( qenc_t *h, qenc_ratecontrol_t *rc )
{
    qenc_param_t *par = &h->param;
    // Without user zones no table is made, and qenc_ratecontrol_get_zone returns NULL for every
    // frame.
    if( !par->rc.i_zones )
        return 0;
    for( int i = 0; i < par->rc.i_zones; i++ )
    {
        qenc_zone_t z = par->rc.zones[i];
        // Both ends are inclusive, so start equal to end is a valid zone of one frame.
        if( z.i_start < 0 || z.i_start > z.i_end )
        {
            qenc_log( h, QENC_LOG_ERROR, "invalid zone: start=%d end=%d\n", z.i_start, z.i_end );
            qenc_log( h, QENC_LOG_ERROR, "failed to parse zones\n" );
            return -1;
        }
        // The two-pass plan divides the quantiser scale by this factor, so it must be positive; a
        // forced QP does not use it.
        if( !z.b_force_qp && z.f_bitrate_factor <= 0 )
        {
            qenc_log( h, QENC_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z.f_bitrate_factor );
            qenc_log( h, QENC_LOG_ERROR, "failed to parse zones\n" );
            return -1;
        }
    }
    rc->i_zones = par->rc.i_zones + 1;
    rc->zones = (qenc_zone_t *)qenc_malloc( rc->i_zones * (int)sizeof(qenc_zone_t) );
    if( !rc->zones )
        return -1;
    // This copies the param pointers too, so the table and zones_parsed refer to the same settings
    // and only one of them may release them.
    memcpy( rc->zones + 1, par->rc.zones, ( rc->i_zones - 1 ) * sizeof(qenc_zone_t) );

    qenc_zone_t *z0 = &rc->zones[0];
    z0->i_start = 0;
    z0->i_end = INT_MAX;
    z0->b_force_qp = 0;
    z0->i_qp = 0;
    z0->f_bitrate_factor = 1.0f;
    z0->param = zone_param_copy( h );
    if( !z0->param )
        return -1;
    // Zones without settings of their own share zone 0's copy; the release compares pointers with
    // it so as to free it once.
    for( int i = 1; i < rc->i_zones; i++ )
        if( !rc->zones[i].param )
            rc->zones[i].param = z0->param;
    return 0;
}

/* The HRD fields of the SPS for a rate of `rate` bit/s and a buffer of
 * `buffer` bits; returns the exact (signalled) values through both. */
void hrd_sps_setup( qenc_t *h, int *rate, int *buffer )
{
    // Each value is signalled as a mantissa shifted by scale + 6 (rate) or scale + 4 (buffer),
    // with trailing zero bits moved into the scale. 4000000 bit/s has 8 of them: scale 2, value
    // 15625, exact. 1001000 has only 3: scale 0, value 15640, so the rate becomes 1000960. The
    // rounded numbers go back to the caller so that the buffer model runs on what the stream
    // states.
    qenc_sps_t *sps = h->sps;
    // The builtins are undefined for 0, hence the guard here and in bits_of.
    auto ctz = []( int v ) { return v ? __builtin_ctz( (unsigned)v ) : 0; };
    auto bits_of = []( uint32_t v ) { return v ? 32 - __builtin_clz( v ) : 0; };

    sps->vui.hrd.i_cpb_cnt = 1;
    sps->vui.hrd.b_cbr_hrd = h->param.i_nal_hrd == QENC_NAL_HRD_CBR;
    sps->vui.hrd.i_time_offset_length = 0;

    sps->vui.hrd.i_bit_rate_scale = qenc_clip3( ctz( *rate ) - 6, 0, 15 );
    sps->vui.hrd.i_bit_rate_value = *rate >> ( sps->vui.hrd.i_bit_rate_scale + 6 );
    sps->vui.hrd.i_bit_rate_unscaled = sps->vui.hrd.i_bit_rate_value << ( sps->vui.hrd.i_bit_rate_scale + 6 );
    sps->vui.hrd.i_cpb_size_scale = qenc_clip3( ctz( *buffer ) - 4, 0, 15 );
    sps->vui.hrd.i_cpb_size_value = *buffer >> ( sps->vui.hrd.i_cpb_size_scale + 4 );
    sps->vui.hrd.i_cpb_size_unscaled = sps->vui.hrd.i_cpb_size_value << ( sps->vui.hrd.i_cpb_size_scale + 4 );
    *rate = sps->vui.hrd.i_bit_rate_unscaled;
    *buffer = sps->vui.hrd.i_cpb_size_unscaled;

    double ticks = (double)sps->vui.i_time_scale / sps->vui.i_num_units_in_tick;
    // The limit keeps a huge keyint from overflowing the conversion to an integer below.
    double max_cpb = QENC_MIN( h->param.i_keyint * 0.5 * ticks, (double)INT_MAX );
    double max_dpb = sps->vui.i_max_dec_frame_buffering * 0.5 * ticks;
    // The time to fill the buffer in 90 kHz units. A buffer of one second gives 90000, which needs
    // 17 bits, so the length below becomes 19.
    int max_delay = (int)( 90000.0 * *buffer / *rate + 0.5 );
    sps->vui.hrd.i_initial_cpb_removal_delay_length = 2 + qenc_clip3( bits_of( (uint32_t)max_delay ), 4, 22 );
    sps->vui.hrd.i_cpb_removal_delay_length = qenc_clip3( bits_of( (uint32_t)max_cpb ), 4, 31 );
    sps->vui.hrd.i_dpb_output_delay_length = qenc_clip3( bits_of( (uint32_t)max_dpb ), 4, 31 );

    h->param.rc.i_hrd_bitrate = *rate;
    h->param.rc.i_hrd_cpb_size = *buffer;
}

} // namespace

int qenc_ratecontrol_zones_init( qenc_t *h, qenc_ratecontrol_t *rc )
{
    // Parsing comes first because the table is built from the array it fills; || skips the table
    // when parsing failed.
    return parse_zones( h, rc ) < 0 || build_zone_table( h, rc ) < 0 ? -1 : 0;
}

void qenc_ratecontrol_reconfigure( qenc_t *h, int b_init )
{
    qenc_ratecontrol_t *rc = h->rc;
    // A two-pass plan was computed for the bitrate at open, so later changes are ignored.
    if( !b_init && rc->b_two_pass )
        return;

    // The factor pairs the base complexity with the qscale of the requested CRF;
    // qenc_ratecontrol_summary applies the same relation backwards.
    if( h->param.rc.i_rc_method == QENC_RC_CRF )
        rc->f_crf_factor = pow( rc_base_complexity( h ), 1.0 - rc->f_qcomp )
                         / qenc_qp2qscale( (float)( h->param.rc.f_crf + rc_mbtree_offset( h ) ) );

    if( h->param.rc.i_vbv_maxrate <= 0 || h->param.rc.i_vbv_bufsize <= 0 )
        return;

    // The flag is still 0 during the call from open, as it is set at the end of that call, so this
    // acts on later calls only.
    if( rc->b_strict_cbr )
        h->param.rc.i_vbv_maxrate = h->param.rc.i_bitrate;
    // At 5000 kbit/s and 25 fps one frame's inflow is 200 kbit, the smallest buffer accepted.
    if( h->param.rc.i_vbv_bufsize < (int)( h->param.rc.i_vbv_maxrate / rc->f_fps ) )
    {
        h->param.rc.i_vbv_bufsize = (int)( h->param.rc.i_vbv_maxrate / rc->f_fps );
        qenc_log( h, QENC_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n",
                  h->param.rc.i_vbv_bufsize );
    }
    int buffer = h->param.rc.i_vbv_bufsize * 1000;
    int rate = h->param.rc.i_vbv_maxrate * 1000;

    // With HRD signalling the SPS values are fixed at open; a later call returns here and leaves
    // the buffer model matching them.
    if( h->param.i_nal_hrd && b_init )
        hrd_sps_setup( h, &rate, &buffer );
    else if( h->param.i_nal_hrd )
        return;

    h->sps->vui.hrd.i_bit_rate_unscaled = rate;
    h->sps->vui.hrd.i_cpb_size_unscaled = buffer;
    if( rc->b_strict_cbr )
        rc->f_bitrate = h->param.rc.i_bitrate * 1000.0;

    rc->f_vbv_inflow = rate / rc->f_fps;
    rc->f_vbv_maxrate = rate;
    rc->f_vbv_size = buffer;
    rc->b_vbv_one_frame = rc->f_vbv_inflow * 1.1 > rc->f_vbv_size;
    // f_vbv_inflow * f_fps is the maximum rate again. With it equal to the bitrate and a
    // one-second buffer at 25 fps this is 1 - 0.5 * 0.04 * 0.5 = 0.99; from 1.5 times the bitrate
    // upwards it is 1, meaning no decay.
    rc->f_window_decay = 1.0 - QENC_MAX( 0.0, 1.5 - rc->f_vbv_inflow * rc->f_fps / rc->f_bitrate )
                             * ( rc->f_vbv_inflow / rc->f_vbv_size ) * 0.5;
    if( h->param.rc.i_rc_method == QENC_RC_CRF && h->param.rc.f_crf_max )
    {
        rc->f_crf_max_step = h->param.rc.f_crf_max - h->param.rc.f_crf;
        if( rc->f_crf_max_step <= 0 )
        {
            rc->f_crf_max_step = 0;
            qenc_log( h, QENC_LOG_WARNING, "CRF max must be greater than CRF\n" );
        }
    }

    if( b_init )
    {
        // A value above 1 is an amount in kbit and becomes a fraction: 900 with a buffer of 1000
        // gives 0.9.
        if( h->param.rc.f_vbv_init > 1.0f )
            h->param.rc.f_vbv_init = qenc_clip3f( h->param.rc.f_vbv_init / h->param.rc.i_vbv_bufsize, 0, 1 );
        // The starting fill is at least one frame's inflow.
        h->param.rc.f_vbv_init = qenc_clip3f( (float)QENC_MAX( (double)h->param.rc.f_vbv_init,
                                                               rc->f_vbv_inflow / rc->f_vbv_size ), 0, 1 );
        // The fill is kept in bits times the time scale, so it can be tracked in integers;
        // ratecontrol_init checks that such products fit 63 bits.
        rc->i_hrd_fill = (int64_t)( h->param.rc.f_vbv_init * rc->f_vbv_size * h->sps->vui.i_time_scale );
        rc->b_vbv_active = 1;
        rc->b_strict_cbr = !rc->b_two_pass && h->param.rc.i_rc_method == QENC_RC_ABR
                        && h->param.rc.i_vbv_maxrate <= h->param.rc.i_bitrate;
    }
}

/* The set-up of what a pass reading or writing statistics needs; one-pass
 * modes have nothing to do here. */
static int ratecontrol_init_stats( qenc_t *h, qenc_ratecontrol_t *rc )
{
    // The plan works on the entries that reading provides, so the read must succeed first.
    if( h->param.rc.b_stat_read )
    {
        if( qenc_ratecontrol_stats_read( h, rc ) < 0 )
            return -1;
        /* A constant-QP pass takes the frame types of the statistics; an
         * average-bitrate pass plans the whole stream from them. */
        if( h->param.rc.i_rc_method == QENC_RC_ABR && qenc_ratecontrol_plan_2pass( h ) < 0 )
            return -1;
    }
    return qenc_ratecontrol_stats_open( h, rc );
}

int ratecontrol_init( qenc_t *h )
{
    // One block holds the contexts of all threads, and there is one even when i_threads is 0.
    int n = QENC_MAX( h->param.i_threads, 1 );
    qenc_ratecontrol_t *rc = (qenc_ratecontrol_t *)qenc_malloc( n * (int)sizeof(qenc_ratecontrol_t) );
    if( !rc )
        return -1;
    memset( rc, 0, n * sizeof(qenc_ratecontrol_t) );
    // Attached at once, so that after any failure below qenc_ratecontrol_delete can reach what was
    // allocated.
    h->rc = rc;

    // Constant QP with statistics sets neither this flag nor b_two_pass.
    rc->b_adaptive_rate = h->param.rc.i_rc_method != QENC_RC_CQP && !h->param.rc.b_stat_read;
    rc->b_two_pass = h->param.rc.i_rc_method == QENC_RC_ABR && h->param.rc.b_stat_read;
    if( h->param.i_fps_num > 0 && h->param.i_fps_den > 0 )
        rc->f_fps = (float)h->param.i_fps_num / h->param.i_fps_den;
    else
        rc->f_fps = 25.0;
    // The parameter f_qcomp keeps its value because rc_mbtree_offset needs it. f_pbratio must
    // change before the B-frame offset is derived from it below.
    if( h->param.rc.b_mbtree )
    {
        h->param.rc.f_pbratio = 1.0f;
        rc->f_qcomp = 1.0;
    }
    else
        rc->f_qcomp = h->param.rc.f_qcomp;
    rc->f_bitrate = h->param.rc.i_bitrate * 1000.0;
    rc->f_rate_tolerance = h->param.rc.f_ratetol;
    rc->i_mb_count = h->mb.i_mb_count;
    // -1 stands for no non-B frame so far.
    rc->i_last_non_b_type = -1;
    rc->f_window_decay = 1.0;

    if( h->param.rc.i_rc_method == QENC_RC_CRF && h->param.rc.b_stat_read )
    {
        qenc_log( h, QENC_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n" );
        return -1;
    }

    // Needs the frame rate, qcomp, bitrate and b_two_pass set above, and may change the VBV
    // parameters.
    qenc_ratecontrol_reconfigure( h, 1 );

    if( h->param.i_nal_hrd )
    {
        uint64_t num = 180000;
        uint64_t denom = (uint64_t)h->sps->vui.hrd.i_bit_rate_unscaled * h->sps->vui.i_time_scale;
        qenc_reduce_fraction64( &num, &denom );
        // This is the greatest common divisor of 180000 and rate * time scale. For 5000000 bit/s
        // and a time scale of 50 the fraction reduces to 9 / 12500, so the divisor is 20000.
        rc->i_hrd_denom = 180000 / num;
        // Adding logarithms measures the size of the product without computing it, so the check
        // itself cannot overflow.
        double bits_required = log2( 180000.0 / rc->i_hrd_denom ) + log2( (double)h->sps->vui.i_time_scale )
                             + log2( (double)h->sps->vui.hrd.i_cpb_size_unscaled );
        if( bits_required >= 63 )
        {
            qenc_log( h, QENC_LOG_ERROR, "HRD with very large timescale and bufsize not supported\n" );
            return -1;
        }
    }

    if( rc->f_rate_tolerance < 0.01 )
    {
        qenc_log( h, QENC_LOG_WARNING, "bitrate tolerance too small, using .01\n" );
        rc->f_rate_tolerance = 0.01;
    }

    h->mb.b_qp_varies = rc->b_vbv_active || h->param.rc.i_aq_mode;

    double init_qp = h->param.rc.i_rc_method == QENC_RC_CRF ? h->param.rc.f_crf : 24.0;
    if( rc->b_adaptive_rate )
    {
        rc->f_p_qp_weight = 0.01;
        // The accumulator over its weight yields init_qp (0.24 / 0.01 = 24), while the small
        // weight lets the first real P frames dominate.
        rc->f_p_qp_acc = init_qp * rc->f_p_qp_weight;
        rc->f_complexity_sum = 0.01 * pow( 7.0e5, rc->f_qcomp ) * pow( h->mb.i_mb_count, 0.5 );
        rc->f_wanted_bits = rc->f_bitrate / rc->f_fps;
        rc->i_last_non_b_type = SLICE_TYPE_I;
    }

    rc->f_i_qp_offset = 6.0 * log2f( h->param.rc.f_ipratio );
    rc->f_b_qp_offset = 6.0 * log2f( h->param.rc.f_pbratio );
    int qp = h->param.rc.i_qp;
    rc->i_qp_const[SLICE_TYPE_P] = qp;
    // Adding 0.5 before the cast rounds to nearest. With QP 23, ipratio 1.4 and pbratio 1.3 the
    // offsets are about 2.91 and 2.27, giving B 25 and I 20.
    rc->i_qp_const[SLICE_TYPE_B] = qenc_clip3( (int)( qp + 0.5 + rc->f_b_qp_offset ), 0, QENC_QP_MAX );
    rc->i_qp_const[SLICE_TYPE_I] = qenc_clip3( (int)( qp + 0.5 - rc->f_i_qp_offset ), 0, QENC_QP_MAX );
    h->mb.i_intra_qp_offset = (int)( rc->f_i_qp_offset + 0.5 );

    // Converts the QP step to a ratio of qscales: a step of 4 allows a factor of about 1.59.
    rc->f_qscale_step = pow( 2.0, h->param.rc.i_qpstep * 0.16666666666666666 );
    rc->f_last_qscale = qenc_qp2qscale( 26 );

    // One set of predictors, plus one per thread with sliced threads: 4 threads give 5 sets.
    int num_preds = h->param.b_sliced_threads * h->param.i_threads + 1;
    rc->size_pred = (qenc_predictor_t *)qenc_malloc( 5 * num_preds * (int)sizeof(qenc_predictor_t) );
    rc->b_from_p_predictor = (qenc_predictor_t *)qenc_malloc( sizeof(qenc_predictor_t) );
    if( !rc->size_pred || !rc->b_from_p_predictor )
        return -1;
    memset( rc->size_pred, 0, 5 * num_preds * sizeof(qenc_predictor_t) );
    for( int t = 0; t < 3; t++ )
    {
        rc->f_last_qscale_type[t] = qenc_qp2qscale( (float)init_qp );
        rc->f_qscale_min[t] = qenc_qp2qscale( (float)h->param.rc.i_qpmin );
        rc->f_qscale_max[t] = qenc_qp2qscale( (float)h->param.rc.i_qpmax );
        // Sets are 5 entries apart, indexed by slice type; entries 3 and 4 of each keep the zeros
        // of the memset.
        for( int j = 0; j < num_preds; j++ )
            rc->size_pred[t + j * 5] = (qenc_predictor_t){ 2.0f, 1.0f, 0.5f, 0.0f };
        for( int j = 0; j < 2; j++ )
            rc->row_predictor_table[t][j] = (qenc_predictor_t){ 0.25f, 1.0f, 0.5f, 0.0f };
    }
    *rc->b_from_p_predictor = rc->size_pred[0];

    // Runs after the adjustments above so that the zones' copies of the parameters include them,
    // and before the plan, which looks up zones.
    if( qenc_ratecontrol_zones_init( h, rc ) < 0 )
        return -1;

    if( ratecontrol_init_stats( h, rc ) < 0 )
        return -1;

    for( int i = 0; i < n; i++ )
    {
        qenc_t *t = h->thread[i];
        if( !t )
            continue;
        t->rc = rc + i;
        if( i )
        {
            // A plain struct copy: predictors, zones and entries stay shared with the first
            // context, so they are released once. It must come last, or the other threads would
            // miss later set-up.
            rc[i] = rc[0];
            t->param = h->param;
            t->mb.b_qp_varies = h->mb.b_qp_varies;
            t->mb.i_intra_qp_offset = h->mb.i_intra_qp_offset;
        }
    }
    return 0;
}

qenc_zone_t *qenc_ratecontrol_get_zone( qenc_t *h, int frame )
{
    qenc_ratecontrol_t *rc = h->rc;
    // Searching backwards lets a later zone win an overlap: with 0-99 and 50-149, frame 60 gets
    // the second. Zone 0 is met last and takes the remaining frames; a negative number finds none.
    for( int i = rc->i_zones - 1; i >= 0; i-- )
    {
        qenc_zone_t *z = &rc->zones[i];
        if( frame >= z->i_start && frame <= z->i_end )
            return z;
    }
    return NULL;
}

void qenc_ratecontrol_summary( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    // With decay the sums favour recent frames and no longer describe the whole stream, so nothing
    // is printed.
    if( rc->b_adaptive_rate && h->param.rc.i_rc_method == QENC_RC_ABR && rc->f_window_decay > 0.9999 )
    {
        // Solving the CRF formula for the QP and removing the tree offset puts the result on the
        // scale of f_crf.
        double base = pow( rc_base_complexity( h ), 1.0 - rc->f_qcomp );
        qenc_log( h, QENC_LOG_INFO, "final ratefactor: %.2f\n",
                  qenc_qscale2qp( (float)( base * rc->f_complexity_sum / rc->f_wanted_bits ) ) - rc_mbtree_offset( h ) );
    }
}

void qenc_ratecontrol_delete( qenc_t *h )
{
    qenc_ratecontrol_t *rc = h->rc;
    if( !rc )
        return;
    qenc_ratecontrol_stats_close( h, rc );
    if( rc->mbtree_in )
        fclose( rc->mbtree_in );

    qenc_free( rc->size_pred );
    qenc_free( rc->b_from_p_predictor );
    qenc_free( rc->entries );
    qenc_free( rc->mbtree_buffer[0] );
    qenc_free( rc->mbtree_buffer[1] );
    if( rc->zones )
    {
        qenc_param_t *p0 = rc->zones[0].param;
        // Settings from a zone array supplied by the caller are released here too if they carry a
        // param_free.
        for( int i = 1; i < rc->i_zones; i++ )
            if( rc->zones[i].param != p0 && rc->zones[i].param && rc->zones[i].param->param_free )
                rc->zones[i].param->param_free( rc->zones[i].param );
        if( p0 )
            zone_param_free( p0 );
        qenc_free( rc->zones );
    }
    if( rc->zones_parsed )
    {
        /* Without a table (parsing or checking failed) the settings of the
         * zones parsed so far are released here. */
        if( !rc->zones )
            for( int i = 0; i < h->param.rc.i_zones; i++ )
                if( rc->zones_parsed[i].param && rc->zones_parsed[i].param->param_free )
                    rc->zones_parsed[i].param->param_free( rc->zones_parsed[i].param );
        // The parameters are cleared only while they still point at the array freed below; an
        // array supplied by the caller stays in place.
        if( h->param.rc.zones == rc->zones_parsed )
        {
            h->param.rc.zones = NULL;
            h->param.rc.i_zones = 0;
        }
        qenc_free( rc->zones_parsed );
    }
    // This frees the contexts of all threads at once, so none of them may use its rc afterwards.
    qenc_free( rc );
    h->rc = NULL;
}
