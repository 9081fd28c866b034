/* Encoder open, encode, frame end and close. */
#include "encoder/encoder.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <sys/stat.h>

#include "encoder/adaptive_quant.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/lookahead.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_stats.h"
#include "common/cqm.h"
#include "encoder/set.h"
#include "encoder/speedcontrol.h"
#include "encoder/threads.h"
#include "encoder/validate.h"

/* Chroma QP of each luma QP from -12 to 63 (ITU-T H.264 Table 8-15). */
static const uint8_t chroma_qp_table_full[76] =
{
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11,
    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38,
    39, 39, 39, 39,
    39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39,
};

/****************************************************************************
 * NAL units
 ****************************************************************************/

void qenc_nal_start( qenc_t *h, int i_type, int i_ref_idc )
{
    // Fills the slot at i_nal without advancing it; qenc_nal_end does that. The payload start is a
    // byte position, so the bit writer has to be at a byte boundary here. The start-code flag is
    // provisional, as qenc_encoder_encapsulate_nals sets it again from the unit's place and type.
    qenc_nal_t *nal = &h->out.nal[h->out.i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->b_long_startcode = 1;
    nal->i_payload = 0;
    nal->p_payload = &h->out.p_bitstream[qenc_bitstream_pos( h ) / 8];
    nal->i_first_mb = nal->i_last_mb = 0;
}

// Keeps one free slot behind the last finished unit, so that qenc_nal_start can write without a
// test of its own. The array doubles: with 4 slots, finishing the fourth unit makes it 8. If the
// allocation fails, the old array stays in place.
int qenc_nal_check_buffer( qenc_t *h )
{
    if( h->out.i_nal >= h->out.i_nals_allocated )
    {
        qenc_nal_t *new_out = (qenc_nal_t *)qenc_malloc( (int)sizeof(qenc_nal_t) * ( h->out.i_nals_allocated * 2 ) );
        if( !new_out )
            return -1;
        memcpy( new_out, h->out.nal, sizeof(qenc_nal_t) * h->out.i_nals_allocated );
        qenc_free( h->out.nal );
        h->out.nal = new_out;
        h->out.i_nals_allocated *= 2;
    }
    return 0;
}

// The payload length is the distance the writer has moved since qenc_nal_start, so the unit's bits
// must be flushed before the call. A caller's nalu_process gets the unit here, before any escaping
// by this encoder.
int qenc_nal_end( qenc_t *h )
{
    qenc_nal_t *nal = &h->out.nal[h->out.i_nal];
    uint8_t *end = &h->out.p_bitstream[qenc_bitstream_pos( h ) / 8];
    nal->i_payload = (int)( end - nal->p_payload );
    if( h->param.nalu_process )
        h->param.nalu_process( h, nal );
    h->out.i_nal++;
    return qenc_nal_check_buffer( h );
}

// Makes sure that need bytes are free behind the write position. Growing moves the buffer, so
// pointers into it that are kept elsewhere are stale after a successful call, except those
// adjusted here.
int qenc_bitstream_check_buffer( qenc_t *h, int need )
{
    bs_t *bs = &h->out.bs;
    if( bs->p_end - bs->p >= need )
        return 0;
    uint8_t *bs_bak = h->out.p_bitstream;
    // Growing by at least 100000 bytes keeps a run of small requests from copying the buffer each
    // time.
    int grow = QENC_MAX( 100000, need );
    int new_size = h->out.i_bitstream + grow;
    if( new_size < h->out.i_bitstream )
        return -1;
    uint8_t *buf = (uint8_t *)qenc_malloc( new_size + QENC_NAL_ESCAPE_SLACK );
    if( !buf )
    {
        // The old buffer is given up as well, so after this failure the picture cannot be
        // continued.
        qenc_free( bs_bak );
        h->out.p_bitstream = NULL;
        h->out.i_bitstream = 0;
        return -1;
    }
    // The aligned copy handles whole 16-byte blocks and memcpy the rest. For 1000010 bytes that is
    // 1000000 and 10.
    int aligned_size = h->out.i_bitstream & ~15;
    h->mc.memcpy_aligned( buf, bs_bak, aligned_size );
    memcpy( buf + aligned_size, bs_bak + aligned_size, h->out.i_bitstream - aligned_size );
    intptr_t delta = buf - bs_bak;
    h->out.i_bitstream = new_size;
    h->out.p_bitstream = buf;
    // The writer keeps its place: start and position move by the same distance, while the end is
    // taken from the new size.
    bs->p_start += delta;
    bs->p += delta;
    bs->p_end = buf + new_size;
    /* Units already encapsulated live in the NAL buffer and stay put. */
    for( int i = 0; i <= h->out.i_nal; i++ )
        if( h->out.nal[i].p_payload >= bs_bak && h->out.nal[i].p_payload <= bs_bak + h->out.i_bitstream - grow )
            h->out.nal[i].p_payload += delta;
    qenc_free( bs_bak );
    return 0;
}

// Moves the units from start on out of the payload buffer into the NAL buffer, with start codes
// and escaping, and returns their size there. Units before start must have been through this
// already, because their payload sizes are taken as sizes in the NAL buffer.
int qenc_encoder_encapsulate_nals( qenc_t *h, int start )
{
    int nal_size = 0, previous_nal_size = 0;

    if( h->param.nalu_process )
    {
        // With a callback each unit was handed over in qenc_nal_end, so only the sizes are added
        // up.
        for( int i = start; i < h->out.i_nal; i++ )
            nal_size += h->out.nal[i].i_payload;
        return nal_size;
    }

    for( int i = 0; i < start; i++ )
        previous_nal_size += h->out.nal[i].i_payload;
    for( int i = start; i < h->out.i_nal; i++ )
        nal_size += h->out.nal[i].i_payload;

    /* Worst case of the new units: escaping grows a payload by half, each unit
     * adds its start code or length prefix and header byte; the vector escape
     * routines may write past the end; the bytes already there stay. */
    int64_t necessary_size = (int64_t)previous_nal_size + (int64_t)nal_size * 3 / 2
                           + 6 * (int64_t)( h->out.i_nal - start ) + QENC_NAL_ESCAPE_SLACK;
    // Half the int range is the limit because the size is doubled below. Doubling leaves room, so
    // slightly larger pictures do not reallocate again.
    if( necessary_size > INT32_MAX / 2 )
        return -1;
    if( h->nal_buffer_size < necessary_size )
    {
        int new_size = (int)necessary_size * 2;
        uint8_t *buf = (uint8_t *)qenc_malloc( new_size );
        if( !buf )
            return -1;
        // Only the units already encapsulated are worth keeping; the new ones still lie in the
        // payload buffer.
        if( previous_nal_size )
            memcpy( buf, h->thread[0]->nal_buffer, previous_nal_size );
        qenc_free( h->thread[0]->nal_buffer );
        // All contexts share one NAL buffer, so each one's pointer and size must change together,
        // or another context would write into released memory.
        for( int i = 0; i <= QENC_THREAD_MAX && h->thread[i]; i++ )
        {
            h->thread[i]->nal_buffer = buf;
            h->thread[i]->nal_buffer_size = new_size;
        }
        h->nal_buffer = buf;
        h->nal_buffer_size = new_size;
        /* Units already encapsulated point into the buffer just released. */
        uint8_t *p = buf;
        for( int i = 0; i < start; i++ )
        {
            h->out.nal[i].p_payload = p;
            p += h->out.nal[i].i_payload;
        }
    }

    uint8_t *nal_buffer = h->nal_buffer + previous_nal_size;
    for( int i = start; i < h->out.i_nal; i++ )
    {
        int type = h->out.nal[i].i_type;
        // The first unit and both parameter sets get the four-byte start code, as Annex B
        // requires; the others can do with three bytes.
        h->out.nal[i].b_long_startcode = !i || type == NAL_SPS || type == NAL_PPS;
        qenc_nal_encode( h, nal_buffer, &h->out.nal[i] );
        // i_payload is read after the encode call, so the step covers the escaped unit with its
        // framing, and the next unit follows without a gap.
        nal_buffer += h->out.nal[i].i_payload;
    }
    return (int)( nal_buffer - ( h->nal_buffer + previous_nal_size ) );
}

/****************************************************************************
 * Open
 ****************************************************************************/

void qenc_choose_cmp_functions( qenc_t *h )
{
    // SATD follows the coded size better than SAD but costs more, and in lossless mode there is no
    // transform and quantisation to model. This copies pointers within pixf, so qenc_pixel_init
    // must have filled the source tables first.
    int satd = !h->mb.b_lossless && h->param.analyse.i_subme > 1;
    qenc_pixel_functions_t *p = &h->pixf;
    if( satd )
    {
        memcpy( p->mb_cmp, p->satd, sizeof(p->mb_cmp) );
        memcpy( p->mb_cmp_unaligned, p->satd, sizeof(p->mb_cmp_unaligned) );
        p->intra_mb_cmp_x3_16x16 = p->intra_satd_x3_16x16;
        p->intra_mb_cmp_x3_8x8c = p->intra_satd_x3_8x8c;
        // The 8x8 intra comparison takes SA8D, whose 8x8 transform matches the block size.
        p->intra_mb_cmp_x3_8x8 = p->intra_sa8d_x3_8x8;
        p->intra_mb_cmp_x3_4x4 = p->intra_satd_x3_4x4;
    }
    else
    {
        memcpy( p->mb_cmp, p->sad_aligned, sizeof(p->mb_cmp) );
        memcpy( p->mb_cmp_unaligned, p->sad, sizeof(p->mb_cmp_unaligned) );
        p->intra_mb_cmp_x3_16x16 = p->intra_sad_x3_16x16;
        p->intra_mb_cmp_x3_8x8c = p->intra_sad_x3_8x8c;
        p->intra_mb_cmp_x3_8x8 = p->intra_sad_x3_8x8;
        p->intra_mb_cmp_x3_4x4 = p->intra_sad_x3_4x4;
    }
    // The full-pel search keeps plain SAD even when the macroblock comparisons use SATD, except
    // for this one search method.
    if( satd && h->param.analyse.i_me == 4 )
    {
        memcpy( p->fpel_cmp, p->satd, sizeof(p->fpel_cmp) );
        memcpy( p->fpel_cmp_x3, p->satd_x3, sizeof(p->fpel_cmp_x3) );
        memcpy( p->fpel_cmp_x4, p->satd_x4, sizeof(p->fpel_cmp_x4) );
    }
    else
    {
        memcpy( p->fpel_cmp, p->sad, sizeof(p->fpel_cmp) );
        memcpy( p->fpel_cmp_x3, p->sad_x3, sizeof(p->fpel_cmp_x3) );
        memcpy( p->fpel_cmp_x4, p->sad_x4, sizeof(p->fpel_cmp_x4) );
    }
}

static void encoder_log_cpu( qenc_t *h )
{
    char buf[1000], *p = buf;
    uint32_t cpu = h->param.cpu;
    p += sprintf( p, "using cpu capabilities:" );
    // The name table ends at an entry without flags. Some entries are left out when a more
    // specific one says the same, for example SSE4.1 when SSE4.2 is present.
    for( int i = 0; qenc_cpu_names[i].flags; i++ )
    {
        if( !strcmp( qenc_cpu_names[i].name, "SSE2" ) && ( cpu & ( QENC_CPU_SSE2FAST | QENC_CPU_SSE2SLOW ) ) )
            continue;
        if( !strcmp( qenc_cpu_names[i].name, "SSE3" ) && ( ( cpu & QENC_CPU_SSSE3 ) || !( cpu & QENC_CPU_CACHE64 ) ) )
            continue;
        if( !strcmp( qenc_cpu_names[i].name, "SSE4.1" ) && ( cpu & QENC_CPU_SSE42 ) )
            continue;
        // All flags of an entry must be set. An entry with the same flags as the one before is
        // another name for it and is not printed twice.
        if( ( cpu & qenc_cpu_names[i].flags ) == qenc_cpu_names[i].flags
            && ( !i || qenc_cpu_names[i].flags != qenc_cpu_names[i-1].flags ) )
            p += sprintf( p, " %s", qenc_cpu_names[i].name );
    }
    if( !cpu )
        p += sprintf( p, " none!" );
    qenc_log( h, QENC_LOG_INFO, "%s\n", buf );
}

static void encoder_log_profile( qenc_t *h )
{
    const qenc_sps_t *sps = h->sps;
    const char *profile = sps->i_profile_idc == 66 ? "Constrained Baseline" :
                          sps->i_profile_idc == 77 ? "Main" :
                          sps->i_profile_idc == 100 ? "High" :
                          sps->i_profile_idc == 110 ? ( sps->b_constraint_set3 == 1 ? "High 10 Intra" : "High 10" ) :
                          "High 4:4:4 Predictive";
    char level[16];
    // Level numbers are stored times ten, so 31 prints as 3.1. The cut after three characters
    // matches that form.
    snprintf( level, sizeof(level), "%d.%d", sps->i_level_idc / 10, sps->i_level_idc % 10 );
    level[3] = '\0';
    // Level 1b has no number of its own in that scheme. It is signalled as 9, or as 11 together
    // with constraint_set3, depending on the profile.
    if( sps->i_level_idc == 9 || ( sps->i_level_idc == 11 && sps->b_constraint_set3 ) )
        strcpy( level, "1b" );
    // Profiles below High 10 allow only 8 bits, so the depth is not worth printing for them.
    if( sps->i_profile_idc < 110 )
        qenc_log( h, QENC_LOG_INFO, "profile %s, level %s\n", profile, level );
    else
        qenc_log( h, QENC_LOG_INFO, "profile %s, level %s, bit depth %d\n", profile, level, 8 );
}

/* Creates or empties the reconstruction dump.  A path that names anything but
 * a regular file is refused before it is opened, so a FIFO cannot block open
 * and a directory gets the same message as a device. */
static int encoder_dump_create( qenc_t *h )
{
    const char *name = h->param.psz_dump_yuv;
    struct stat st;
    if( !stat( name, &st ) && !S_ISREG( st.st_mode ) )
    {
        qenc_log( h, QENC_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name );
        return -1;
    }
    // Opening for writing creates or truncates the file. encoder_dump_frame later opens it with
    // r+b, which needs an existing file.
    FILE *f = fopen( name, "w" );
    if( !f )
    {
        qenc_log( h, QENC_LOG_ERROR, "dump_yuv: can't write to %s\n", name );
        return -1;
    }
    // The opened file is checked again, as the path may have come to name something else since
    // stat. If fstat fails, the file is taken as regular.
    int b_regular = !fstat( fileno( f ), &st ) ? S_ISREG( st.st_mode ) : 1;
    fclose( f );
    if( !b_regular )
    {
        qenc_log( h, QENC_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", name );
        return -1;
    }
    return 0;
}

int qenc_bitstream_initial_size( const qenc_param_t *param )
{
    double f = param->rc.i_rc_method == 2
             ? pow( 0.95, param->rc.i_qpmin )
             : pow( 0.95, param->rc.i_qp ) * QENC_MAX( 1, param->rc.f_ipratio );
    /* In floating point: the product overflows an int for very large
     * pictures.  The buffer grows when a picture needs more, so a cap that
     * keeps the sizes derived from it within an int is enough. */
    double size = (double)param->i_width * param->i_height * 4 * f;
    // At least 1000000 bytes: a 352x288 picture at factor 1 would give 405504. The cap leaves room
    // for the NAL buffer, which encoder_init_contexts makes one and a half times as large in int
    // arithmetic.
    return (int)QENC_MIN( QENC_MAX( 1000000., size ), (double)( INT_MAX / 4 ) );
}

static char *encoder_strdup( const char *s )
{
    size_t n = strlen( s ) + 1;
    char *d = (char *)qenc_malloc( (int)n );
    if( d )
        memcpy( d, s, n );
    return d;
}

static void encoder_free_context( qenc_t *h );

/* Private copies of the caller's strings, taken before param_free may
 * release them; param_free is called in every case. */
static int encoder_copy_strings( qenc_t *h, qenc_param_t *param )
{
    // The handle still holds the caller's pointers from the byte copy of the parameters. They are
    // cleared first, so that after a failure halfway the release meets only copies of its own.
    h->param.rc.psz_stat_out = NULL;
    h->param.rc.psz_stat_in = NULL;
    h->param.psz_dump_yuv = NULL;
    h->param.psz_cqmfile = NULL;
    // A string that is absent stays NULL, and the first copy that fails ends the chain. Copies
    // made before it are left to the release in qenc_encoder_open.
    if( ( param->rc.psz_stat_out && !( h->param.rc.psz_stat_out = encoder_strdup( param->rc.psz_stat_out ) ) ) ||
        ( param->rc.psz_stat_in && !( h->param.rc.psz_stat_in = encoder_strdup( param->rc.psz_stat_in ) ) ) ||
        ( param->psz_dump_yuv && !( h->param.psz_dump_yuv = encoder_strdup( param->psz_dump_yuv ) ) ) ||
        ( param->psz_cqmfile && !( h->param.psz_cqmfile = encoder_strdup( param->psz_cqmfile ) ) ) )
    {
        if( param->param_free )
            param->param_free( param );
        return -1;
    }
    if( param->param_free )
        param->param_free( param );
    return 0;
}

/* The frame rate and timebase checks, the custom matrices, the SPS and PPS,
 * the level check and the quantisation tables. */
static int encoder_init_headers( qenc_t *h )
{
    /* Everything below divides by the frame rate and the timebase. */
    if( !h->param.i_fps_num || !h->param.i_fps_den )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid frame rate %u/%u\n", h->param.i_fps_num, h->param.i_fps_den );
        return -1;
    }
    if( !h->param.i_timebase_num || !h->param.i_timebase_den )
    {
        qenc_log( h, QENC_LOG_ERROR, "invalid timebase %u/%u\n", h->param.i_timebase_num, h->param.i_timebase_den );
        return -1;
    }

    // The file has to be read before the PPS is set up below, so that its matrices are there when
    // the scaling lists are chosen.
    if( h->param.psz_cqmfile && qenc_cqm_parse_file( h, h->param.psz_cqmfile ) < 0 )
        return -1;

    // Reduced fractions keep later products small; 30000/1000 becomes 30/1.
    qenc_reduce_fraction( &h->param.i_fps_num, &h->param.i_fps_den );
    qenc_reduce_fraction( &h->param.i_timebase_num, &h->param.i_timebase_den );
    // encoder_encode counts up before it takes a frame, so the first coded frame gets number 0.
    h->i_frame = -1;
    h->i_frame_num = 0;
    h->i_idr_pic_id = 0;

    // H.264 clock ticks count fields, two to a frame, so the doubled value must fit the 32-bit
    // field. 2147483647 passes and 2147483648 does not.
    if( (uint64_t)h->param.i_timebase_den * 2 > UINT32_MAX )
    {
        qenc_log( h, QENC_LOG_ERROR, "Effective timebase denominator %u exceeds H.264 maximum\n", h->param.i_timebase_den );
        return -1;
    }

    h->sps = &h->sps_array[0];
    // The order matters: the PPS is derived from the finished SPS, and the profile the SPS settled
    // on goes back to the parameters for later decisions.
    qenc_sps_init( h->sps, h->param.i_sps_id, &h->param );
    h->param.i_profile = h->sps->i_profile_idc;
    h->pps = &h->pps_array[0];
    qenc_pps_init( h->pps, h->param.i_sps_id, &h->param, h->sps );

    qenc_set_aspect_ratio( h, h->param.vui.i_sar_height, h->param.vui.i_sar_width, 1 );
    qenc_validate_levels( h, 1 );

    // The table starts at QP -12, so adding 12 and the offset lets it be indexed by the luma QP,
    // even when the sum is negative. With offset -2, luma QP 32 reads the entry of 30, which is
    // 29.
    h->chroma_qp_table = chroma_qp_table_full + 12 + h->pps->i_chroma_qp_index_offset;

    qenc_cqm_setup_t cqm;
    // Only pointers are passed on; the lists stay with the PPS.
    for( int i = 0; i < 6; i++ )
        cqm.scaling_list[i] = h->pps->scaling_list[i];
    cqm.chroma_qp_table = h->chroma_qp_table;
    cqm.i_profile_idc = h->sps->i_profile_idc;
    cqm.b_lossless = h->mb.b_lossless;
    return qenc_cqm_init( h, &cqm ) < 0 ? -1 : 0;
}

/* The lookahead window, the delay it brings, and the frame lists; returns
 * the window length, or -1 when a list cannot be allocated. */
static int encoder_init_frames( qenc_t *h )
{
    int i_slicetype_length;
    // This adaptive mode compares longer sequences of frame types, so its window is four times the
    // B-frame run, and at least 12. With statistics from an earlier pass the types are known and
    // the run itself is enough.
    if( h->param.i_b_adapt == 2 && !h->param.rc.b_stat_read )
        i_slicetype_length = 4 * QENC_MAX( h->param.i_bframes, 3 );
    else
        i_slicetype_length = h->param.i_bframes;
    // Both features look at the cost of coming frames, so the window must be at least as long as
    // the rate-control lookahead.
    if( h->param.rc.b_mbtree || h->param.rc.i_vbv_bufsize )
        i_slicetype_length = QENC_MAX( i_slicetype_length, h->param.rc.i_rc_lookahead );
    // Pictures taken in before one can come out. A window of 40 with 4 frame threads and no other
    // delay gives 43, as three further pictures are still being coded.
    h->frames.i_delay = i_slicetype_length + h->i_thread_frames - 1
                      + h->param.i_sync_lookahead + h->param.b_vfr_input;
    // The number of frames by which decoding order can lag: 2 when B frames may be references for
    // other B frames, else 1, or 0 without B frames. encoder_set_frame_type uses it for the
    // decoding times.
    h->frames.i_bframe_delay = h->param.i_bframes ? ( h->param.i_b_pyramid ? 2 : 1 ) : 0;

    h->frames.i_max_ref0 = h->param.i_frameref;
    h->frames.i_max_ref1 = QENC_MIN( h->sps->vui.i_num_reorder_frames, h->param.i_frameref );
    h->frames.i_max_dpb  = h->sps->vui.i_max_dec_frame_buffering;
    // Half-size planes are needed where frame types, costs or weights are estimated ahead. A pass
    // with statistics has these already, and needs the planes only with a VBV buffer.
    h->frames.b_have_lowres = !h->param.rc.b_stat_read
        && ( h->param.rc.i_rc_method == 1 || h->param.rc.i_rc_method == 2
          || h->param.i_b_adapt || h->param.i_scenecut || h->param.rc.b_mbtree
          || h->param.analyse.i_weightp );
    h->frames.b_have_lowres |= h->param.rc.b_stat_read && h->param.rc.i_vbv_bufsize > 0;
    h->frames.b_have_sub8x8_esa = !!( h->param.analyse.inter & 0x20 );
    // Starting one whole interval before frame 0 makes the first frame due as a keyframe.
    h->frames.i_last_keyframe = -h->param.i_keyint;
    h->frames.i_last_idr = -h->param.i_keyint;
    h->frames.i_input = 0;
    h->frames.i_largest_pts = h->frames.i_second_largest_pts = -1;
    h->frames.i_poc_last_open_gop = -1;

// One extra entry, and zeroed memory, keep each list terminated by NULL, which is how the loops
// over them find the end. The macro returns from the enclosing function on failure; lists made
// before that are released by the failing open.
#define ALLOC_LIST( var, n ) do { \
        int _n = (n) + 1; \
        var = (qenc_frame_t **)qenc_malloc( _n * (int)sizeof(qenc_frame_t *) ); \
        if( !var ) \
            return -1; \
        memset( var, 0, _n * sizeof(qenc_frame_t *) ); \
    } while( 0 )
    ALLOC_LIST( h->frames.unused[0], h->frames.i_delay + 3 );
    ALLOC_LIST( h->frames.unused[1], h->i_thread_frames + QENC_BFRAME_MAX + 4 );
    ALLOC_LIST( h->frames.current, h->param.i_sync_lookahead + h->param.i_bframes + h->i_thread_frames + 3 );
    if( h->param.analyse.i_weightp > 0 )
        ALLOC_LIST( h->frames.blank_unused, h->i_thread_frames * 4 );
#undef ALLOC_LIST
    h->i_ref[0] = h->i_ref[1] = 0;
    h->i_cpb_delay_running = h->i_coded_fields_running = h->i_display_fields = 0;
    h->i_display_fields_frame = -1;
    h->i_last_duration_fields = 0;
    // Length of a frame in clock ticks. At 25/1 frames per second with tick 1 and time scale 50 it
    // is 50 / 25 = 2, one tick per field. The test avoids a division by zero when the SPS has no
    // timing.
    if( h->sps->vui.i_num_units_in_tick && h->sps->vui.i_time_scale )
        h->i_last_duration_fields = (int64_t)( (uint64_t)h->param.i_fps_den * h->sps->vui.i_time_scale
                             / ( (uint64_t)h->param.i_fps_num * h->sps->vui.i_num_units_in_tick ) );
    return i_slicetype_length;
}

/* Every routine table, from the processor flags of the parameters, and the
 * shared entropy-coding tables. */
static void encoder_init_routines( qenc_t *h )
{
    uint32_t cpu = h->param.cpu;
    // Most of these fill a table from the same processor flags and do not depend on each other.
    // The exception is qenc_choose_cmp_functions, which copies entries of pixf and so comes after
    // qenc_pixel_init.
    qenc_predict_16x16_init( cpu, h->predict_16x16 );
    qenc_predict_8x8c_init( cpu, h->predict_8x8c );
    qenc_predict_8x8_init( cpu, h->predict_8x8, &h->predict_8x8_filter );
    qenc_predict_4x4_init( cpu, h->predict_4x4 );
    qenc_cavlc_init();
    qenc_cabac_init();
    qenc_init_cabac_size_tables();
    qenc_pixel_init( cpu, &h->pixf );
    qenc_dct_init( cpu, &h->dctf );
    // Both scans are prepared, then the one matching the parameters is copied to the table that
    // the residual code calls.
    qenc_zigzag_init( cpu, &h->zigzagf_progressive, &h->zigzagf_interlaced );
    memcpy( &h->zigzagf, h->param.b_interlaced ? &h->zigzagf_interlaced : &h->zigzagf_progressive,
            sizeof(h->zigzagf) );
    qenc_mc_init( cpu, &h->mc );
    qenc_quant_init_cqm( h->param.i_cqm, cpu, &h->quantf );
    qenc_deblock_init( cpu, &h->loopf, h->param.b_interlaced );
    qenc_bitstream_init( cpu, &h->bsf );
    qenc_dct_init_weights();
    qenc_choose_cmp_functions( h );
}

/* The motion-vector cost tables of every QP in use, then two checks that
 * catch a miscompiled build before it writes a wrong stream. */
static int encoder_init_costs( qenc_t *h )
{
    // A temporary table shared by all QPs, released on success and failure alike before the result
    // is looked at.
    float *logs = qenc_mv_cost_log_table( h );
    if( !logs )
        return -1;
    int cost_fail = 0;
    for( int qp = QENC_MIN( h->param.rc.i_qpmin, QENC_QP_MAX_STANDARD ); qp <= h->param.rc.i_qpmax && !cost_fail; qp++ )
        cost_fail = qenc_init_mv_costs_for_qp( h, logs, qp );
    // The lookahead works at a fixed QP that may lie outside the configured range, so its table is
    // built separately.
    if( !cost_fail )
        cost_fail = qenc_init_mv_costs_for_qp( h, logs, QENC_LOOKAHEAD_QP );
    qenc_free( logs );
    if( cost_fail )
        return -1;

    if( h->mv_cost_table[QENC_LOOKAHEAD_QP][2013] != 24 )
    {
        qenc_log( h, QENC_LOG_ERROR, "MV cost test failed: qenc has been miscompiled!\n" );
        return -1;
    }
    // 392 lies between 256 and 512, so its highest set bit is bit 8: 23 leading zeros, and 31 - 23
    // = 8.
    if( 31 - __builtin_clz( 392 ) != 8 )
    {
        qenc_log( h, QENC_LOG_ERROR, "CLZ test failed: qenc has been miscompiled!\n" );
        qenc_log( h, QENC_LOG_ERROR, "Are you attempting to run an SSE4a-targeted build on a CPU that\n" );
        qenc_log( h, QENC_LOG_ERROR, "doesn't support it?\n" );
        return -1;
    }
    return 0;
}

/* The NAL buffer, the thread pool and the thread contexts: byte copies of
 * the handle, each with its own output buffers and, unless it shares the
 * frame of sliced threads, its own reconstruction and macroblock cache. */
static int encoder_init_contexts( qenc_t *h )
{
    h->out.i_nal = 0;
    h->out.i_bitstream = qenc_bitstream_initial_size( &h->param );
    // Escaping can add one byte for every two, hence half as much again over the payload buffer,
    // plus a start code and the room the vector routines need.
    h->nal_buffer_size = h->out.i_bitstream * 3 / 2 + 4 + QENC_NAL_ESCAPE_SLACK;
    h->nal_buffer = (uint8_t *)qenc_malloc( h->nal_buffer_size );
    if( !h->nal_buffer )
        return -1;

    // The pool comes before the contexts because they are copied from the handle and get its pool
    // pointer that way.
    if( h->param.i_threads > 1 &&
        qenc_threadpool_init( &h->threadpool, h->param.i_threads, qenc_encoder_thread_init,
                              qenc_encoder_thread_init_arg( h ) ) )
        return -1;

    h->thread[0] = h;
    // All contexts are allocated and zeroed before any is filled, so a failure in the next loop
    // leaves only empty or complete ones to release.
    for( int i = 1; i < h->param.i_threads; i++ )
    {
        h->thread[i] = (qenc_t *)qenc_malloc( sizeof(qenc_t) );
        if( !h->thread[i] )
            return -1;
        memset( (void *)h->thread[i], 0, sizeof(qenc_t) );
    }
    for( int i = 0; i < h->param.i_threads; i++ )
    {
        qenc_t *t = h->thread[i];
        // With sliced threads all contexts work on bands of one picture and share its
        // reconstruction; with frame threads each codes a picture of its own.
        int b_owns_frame = i == 0 || !h->param.b_sliced_threads;
        if( i > 0 )
        {
            // The copy takes over parameters, routine tables and shared pointers at once. The
            // buffers that must not be shared are cleared right after, since two contexts
            // releasing the same memory would corrupt the heap.
            memcpy( (void *)t, (void *)h, sizeof(qenc_t) );
            /* Nothing of the handle's own buffers stays in the copy. */
            t->fdec = NULL;
            t->out.p_bitstream = NULL;
            t->out.nal = NULL;
            for( int k = 0; k < 5; k++ )
                t->intra_border_backup[k][0] = t->intra_border_backup[k][1] = NULL;
            t->deblock_strength[0] = t->deblock_strength[1] = NULL;
            t->scratch_buffer = NULL;
            if( b_owns_frame )
                memset( (char *)t + offsetof(qenc_t, mb.type), 0,
                        offsetof(qenc_t, mb.i_type) - offsetof(qenc_t, mb.type) );
        }
        if( b_owns_frame )
        {
            t->fdec = qenc_frame_pop_unused( h, 1 );
            if( !t->fdec )
                return -1;
        }
        else
            t->fdec = h->thread[0]->fdec;
        // The copied pointers would still lead to the parameter sets inside the handle; each
        // context must use its own arrays.
        t->sps = &t->sps_array[0];
        t->pps = &t->pps_array[0];
        /* Slack behind the payload buffer for the vector escape routines,
         * which read past the end of the last unit. */
        t->out.p_bitstream = (uint8_t *)qenc_malloc( t->out.i_bitstream + QENC_NAL_ESCAPE_SLACK );
        // One unit per slice and a few for headers. Pictures with more units make
        // qenc_nal_check_buffer enlarge the array.
        t->out.nal = (qenc_nal_t *)qenc_malloc( ( h->param.i_slices + 3 ) * (int)sizeof(qenc_nal_t) );
        if( !t->out.p_bitstream || !t->out.nal )
            return -1;
        t->out.i_nals_allocated = h->param.i_slices + 3;
        if( b_owns_frame && qenc_macroblock_cache_allocate( t ) < 0 )
            return -1;
    }
    return 0;
}

// Builds the encoder in an order where each step uses what the ones before it left in the handle:
// parameters, headers, frame lists, routines, costs, contexts, lookahead, rate control. The handle
// is zeroed first, so the common failure exit can tell what has been created. The caller gets NULL
// on any failure.
qenc_t *qenc_encoder_open( qenc_param_t *param )
{
    qenc_t *h = (qenc_t *)qenc_malloc( sizeof(qenc_t) );
    if( !h )
        return NULL;
    memset( (void *)h, 0, sizeof(qenc_t) );
    memcpy( &h->param, param, sizeof(qenc_param_t) );
    h->thread[0] = h;
    if( encoder_copy_strings( h, param ) < 0 )
        goto fail;

    if( qenc_validate_parameters( h, 1 ) < 0 )
        goto fail;

    if( encoder_init_headers( h ) < 0 )
        goto fail;

    // Sizes in macroblocks come from the SPS, so they include the rounding up of pictures that are
    // not a multiple of 16.
    h->mb.i_mb_width = h->sps->i_mb_width;
    h->mb.i_mb_height = h->sps->i_mb_height;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    h->mb.b_adaptive_mbaff = h->param.b_interlaced && h->param.analyse.i_subme;
    // With several threads, vectors must not point into rows of a reference that another thread
    // has not finished yet.
    h->mb.b_threads_limit_mv = h->param.i_threads > 1;
    /* Without a lookahead thread of its own, every context does the
     * lookahead's work; a lookahead context would set this for itself. */
    h->mb.b_lookahead_context = !h->param.i_sync_lookahead;

    {
        // The extra block keeps this variable out of the scope of the fail label; C++ does not
        // allow the earlier gotos to jump over its initialisation.
        int i_slicetype_length = encoder_init_frames( h );
        if( i_slicetype_length < 0 )
            goto fail;

        encoder_init_routines( h );
        encoder_log_cpu( h );

        // The contexts come last here, as they copy the routine tables and costs set up just
        // before.
        if( encoder_init_costs( h ) < 0 || encoder_init_contexts( h ) < 0 )
            goto fail;

        if( qenc_lookahead_init( h, i_slicetype_length ) )
            goto fail;
    }

    for( int i = 0; i < h->param.i_threads; i++ )
        if( qenc_macroblock_thread_allocate( h->thread[i], 0 ) < 0 )
            goto fail;

    // Runs once all contexts exist, and must precede the HRD check below, which looks at values it
    // fills in.
    if( ratecontrol_init( h ) < 0 )
        goto fail;
    /* The HRD of the SPS comes from rate control; one that rate control did
     * not fill would be written as garbage. */
    if( h->sps->vui.b_nal_hrd_parameters_present && h->sps->vui.hrd.i_cpb_cnt < 1 )
    {
        qenc_log( h, QENC_LOG_ERROR, "NAL HRD without a VBV buffer\n" );
        goto fail;
    }

    if( h->param.i_nal_hrd )
    {
        qenc_log( h, QENC_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->sps->vui.hrd.i_bit_rate_unscaled );
        qenc_log( h, QENC_LOG_DEBUG, "CPB size: %i bits\n", h->sps->vui.hrd.i_cpb_size_unscaled );
    }

    if( h->param.i_speed_bufsize && qenc_speedcontrol_new( h ) < 0 )
        goto fail;

    // The file is created only after the other steps have succeeded, so a failed open up to there
    // does not empty an existing dump.
    if( h->param.psz_dump_yuv && encoder_dump_create( h ) < 0 )
        goto fail;

    encoder_log_profile( h );
    return h;

fail:
    encoder_free_context( h );
    return NULL;
}

/****************************************************************************
 * Encode
 ****************************************************************************/


void qenc_slice_header_init( qenc_t *h, qenc_slice_header_t *sh, qenc_sps_t *sps, qenc_pps_t *pps,
                             int i_idr_pic_id, int i_frame, int i_qp )
{
    // Fills a header with the values that hold for a whole frame. sh->i_type must be set before
    // the call, because the direct mode depends on it. The picture order count and the reference
    // counts are defaults that encoder_slice_header_setup replaces where needed.
    qenc_param_t *param = &h->param;

    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    // The slice spans the whole picture at first; a division into several slices narrows the range
    // later.
    sh->i_last_mb = h->mb.i_mb_count - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = i_frame;
    sh->b_mbaff = h->param.b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    sh->i_idr_pic_id = i_idr_pic_id;
    sh->i_poc = 0;
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = 0;
    sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    /* Automatic direct mode scores both modes unless a later pass takes the
     * choice from statistics that hold one (a first pass made with another
     * direct mode holds none). */
    h->mb.b_direct_auto_write = h->param.analyse.i_direct == 3 && h->param.i_bframes
                             && ( h->param.rc.b_stat_write || !h->param.rc.b_stat_read
                                  || h->mb.b_direct_choice_write );
    if( !h->mb.b_direct_from_stats && sh->i_type == SLICE_TYPE_B )
    {
        // Temporal direct prediction scales the vectors of the first list 1 picture, which point
        // to that picture's own first reference. Only if this is also the first list 0 reference
        // here do both modes compete; otherwise spatial is used and scoring is off for the frame.
        if( h->fref[1][0]->i_poc_l0ref0 == h->fref[0][0]->i_poc )
        {
            if( h->mb.b_direct_auto_write )
                sh->b_direct_spatial_mv_pred = ( h->stat.i_direct_score[1] > h->stat.i_direct_score[0] );
            else
                sh->b_direct_spatial_mv_pred = ( param->analyse.i_direct == 1 );
        }
        else
        {
            h->mb.b_direct_auto_write = 0;
            sh->b_direct_spatial_mv_pred = 1;
        }
    }

    sh->b_num_ref_idx_override = 0;
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;

    sh->b_ref_pic_list_reordering[0] = h->b_ref_reorder[0];
    sh->b_ref_pic_list_reordering[1] = h->b_ref_reorder[1];

    for( int list = 0; list < 2; list++ )
    {
        if( sh->b_ref_pic_list_reordering[list] )
        {
            int pred_frame_num = i_frame;
            for( int i = 0; i < h->i_ref[list]; i++ )
            {
                // Each entry is coded as a step from the one before, beginning at the current
                // frame number. From 10, references 7 and 9 give a step of -3 (idc 0, arg 2), then
                // +2 (idc 1, arg 1).
                int diff = h->fref[list][i]->i_frame_num - pred_frame_num;
                sh->ref_pic_list_order[list][i].idc = ( diff > 0 );
                // The mask handles frame-number wrap-around and repeated references. A step of 0
                // becomes -1 & mask, the largest argument, which moves a whole cycle and so ends
                // at the same picture.
                sh->ref_pic_list_order[list][i].arg = ( abs( diff ) - 1 ) & ( ( 1 << sps->i_log2_max_frame_num ) - 1 );
                pred_frame_num = h->fref[list][i]->i_frame_num;
            }
        }
    }

    sh->i_cabac_init_idc = param->i_cabac_idc;

    // The header can only carry standard QPs, so higher internal ones are clipped. The deblocking
    // decision below still uses the unclipped value.
    sh->i_qp = QENC_MIN( i_qp, QENC_QP_MAX_STANDARD );
    sh->i_qp_delta = sh->i_qp - pps->i_pic_init_qp;
    sh->b_sp_for_swidth = 0;
    sh->i_qs_delta = 0;

    // At low QPs the filter would change nothing, so it is switched off to save time. QP 17 with
    // an offset of -1 gives 15, which is off; a QP that varies within the frame keeps it on, as
    // some blocks may be higher.
    int deblock_thresh = i_qp + 2 * QENC_MIN( param->i_deblock_alpha, param->i_deblock_beta );
    if( param->b_deblock && ( h->mb.b_qp_varies || deblock_thresh > 15 ) )
        sh->i_disable_deblocking_filter_idc = param->b_sliced_threads ? 2 : 0;
    else
        sh->i_disable_deblocking_filter_idc = 1;
    // The slice header carries these offsets halved, and so do the parameters; the doubled values
    // are what the filter adds.
    sh->i_alpha_c0_offset = param->i_deblock_alpha << 1;
    sh->i_beta_offset = param->i_deblock_beta << 1;
}

static int encoder_frame_end( qenc_t *h, qenc_t *thread_current,
                              qenc_nal_t **pp_nal, int *pi_nal, qenc_picture_t *pic_out );

// Adapts the slice writer to the three-pointer signature that qenc_stack_align calls.
static intptr_t encoder_slices_write_aligned( void *h, void *, void * )
{
    return qenc_slices_write( (qenc_t *)h );
}

/* Room in the payload buffer for one SEI message of payload_size bytes, with
 * its framing, trailing bits and the bit writer's word. */
int qenc_sei_check_buffer( qenc_t *h, int payload_size, int payload_type )
{
    // The size field takes one byte for every 255 bytes of payload, hence 256/255: 510 bytes need
    // 512. The type is coded the same way. Negative values count as 0, and the sum is kept in 64
    // bits until it has been checked.
    int64_t need = (int64_t)QENC_MAX( payload_size, 0 ) * 256 / 255 + QENC_MAX( payload_type, 0 ) / 255 + 16;
    if( need > INT32_MAX / 2 )
        return -1;
    return qenc_bitstream_check_buffer( h, (int)need );
}

// The scan for the length of the zones is bounded, which keeps the sum within an int.
int qenc_sei_version_check_buffer( qenc_t *h )
{
    /* The options text is a few hundred bytes plus the zones. */
    int zones = h->param.rc.psz_zones ? (int)strnlen( h->param.rc.psz_zones, INT32_MAX / 4 ) : 0;
    return qenc_sei_check_buffer( h, 4096 + zones, 5 );
}

/* Adds a NAL of the picture header to the overhead count in bits. */
static int encoder_header_nal_end( qenc_t *h, int *overhead )
{
    // qenc_nal_end has already advanced i_nal, so the unit just finished is one below it.
    if( qenc_nal_end( h ) )
        return -1;
    // The sum is in bytes; encoder_encode multiplies it by 8. Five bytes are a four-byte start
    // code or length and the header byte. With Annex B, units after the first have a start code
    // one byte shorter.
    int n = h->out.i_nal - 1;
    *overhead += h->out.nal[n].i_payload + 5 - ( h->param.b_annexb && n );
    return 0;
}

// Gives the adaptive quantisation the signature qenc_stack_align needs; the fixed 0 is not a
// status.
static intptr_t encoder_adaptive_quant_aligned( void *h, void *frame, void *quant_offsets )
{
    qenc_adaptive_quant_frame( (qenc_t *)h, (qenc_frame_t *)frame, (const float *)quant_offsets );
    return 0;
}

/* The float and vector work of the offsets runs on a 16-byte aligned stack. */
static void encoder_quant_offsets( qenc_t *h, qenc_frame_t *fenc, float *quant_offsets )
{
    qenc_stack_align( encoder_adaptive_quant_aligned, h, fenc, quant_offsets );
}

/* Copies an input picture into a new internal frame and hands it to the
 * lookahead.  1 while the lookahead has not yet taken enough frames to give
 * one back, 0 when a frame may be coded, -1 on failure. */
static int encoder_put_picture( qenc_t *h, qenc_picture_t *pic_in, qenc_picture_t *pic_out )
{
    qenc_frame_t *fenc = qenc_frame_pop_unused( h, 0 );
    if( !fenc )
        return -1;
    if( qenc_frame_copy_picture( h, fenc, pic_in ) < 0 )
    {
        // The frame goes back to the unused list, or each rejected picture would use up one of
        // them.
        qenc_frame_push_unused( h, fenc );
        return -1;
    }

    // 1080 rows, for example, are coded as 1088. The missing rows and columns are filled from the
    // picture's edge, so that they cost few bits.
    if( h->param.i_width != 16 * h->mb.i_mb_width || h->param.i_height != 16 * h->mb.i_mb_height )
        qenc_frame_expand_border_mod16( h, fenc );

    // Numbers frames in input order, which is also display order. The number later serves for the
    // picture order count and the position in the dump file.
    fenc->i_frame = h->frames.i_input++;

    if( fenc->i_frame == 0 )
        h->frames.i_first_pts = fenc->i_pts;
    // The time the first frames span, for a delay of 2 the third timestamp minus the first.
    // encoder_set_frame_type moves the early decoding times back by it.
    if( h->frames.i_bframe_delay && fenc->i_frame == h->frames.i_bframe_delay )
        h->frames.i_bframe_delay_time = fenc->i_pts - h->frames.i_first_pts;

    if( h->param.b_vfr_input && fenc->i_pts <= h->frames.i_largest_pts )
        qenc_log( h, QENC_LOG_WARNING, "non-strictly-monotonic PTS\n" );

    h->frames.i_second_largest_pts = h->frames.i_largest_pts;
    h->frames.i_largest_pts = fenc->i_pts;

    if( ( fenc->i_pic_struct < 1 || fenc->i_pic_struct > 9 ) )
        fenc->i_pic_struct = 0;
    // An unset or invalid value is replaced by one that follows from the interlacing settings,
    // taking those attached to the frame before the encoder's own: 1 for progressive, 4 or 5 by
    // field order.
    if( fenc->i_pic_struct == 0 )
    {
        int b_interlaced = fenc->param ? fenc->param->b_interlaced : h->param.b_interlaced;
        int b_tff = fenc->param ? fenc->param->b_tff : h->param.b_tff;
        fenc->i_pic_struct = b_interlaced ? ( b_tff ? 4 : 5 ) : 1;
    }

    /* Quantiser offsets: a pass that reads macroblock-tree statistics takes
     * the reference frames' offsets from the file, every other frame gets
     * its adaptive-quantisation offsets. */
    if( h->param.rc.b_mbtree && h->param.rc.b_stat_read )
    {
        if( qenc_mbtree_read( h, fenc, pic_in->quant_offsets ) < 0 )
        {
            qenc_frame_push_unused( h, fenc );
            return -1;
        }
    }
    else
        encoder_quant_offsets( h, fenc, pic_in->quant_offsets );
    // Released only here, after either branch has used the offsets.
    if( pic_in->quant_offsets_free && pic_in->quant_offsets )
        pic_in->quant_offsets_free( pic_in->quant_offsets );

    if( h->frames.b_have_lowres )
        qenc_frame_init_lowres( h, fenc );

    // The lookahead may start on the frame at once, so everything it reads has to be filled in
    // before this call.
    qenc_lookahead_put_frame( h, fenc );

    // The frame threads' share of the delay is left out, since it arises after the lookahead. With
    // a delay of 43 and 4 threads, the first 40 pictures return 1 and the 41st lets coding begin.
    if( h->frames.i_input <= h->frames.i_delay + 1 - h->i_thread_frames )
    {
        pic_out->i_type = QENC_TYPE_AUTO;
        return 1;
    }
    return 0;
}

/* Takes the next frame in coding order as fenc, applies the parameters it
 * carries, and makes it a keyframe when no sound reference is left. */
static void encoder_take_frame( qenc_t *h )
{
    h->fenc = qenc_frame_shift( h->frames.current );
    if( h->i_frame == h->i_thread_frames - 1 )
        h->i_reordered_pts_delay = h->fenc->i_pts_reordered;
    // Changed parameters take effect from this frame on, in coding order. The pointer is cleared
    // because the frame will be reused and must not release them again.
    if( h->fenc->param )
    {
        qenc_encoder_reconfig( h, h->fenc->param );
        if( h->fenc->param->param_free )
            h->fenc->param->param_free( h->fenc->param );
        h->fenc->param = NULL;
    }

    if( h->fenc->i_type != QENC_TYPE_IDR && h->fenc->i_type != QENC_TYPE_I )
    {
        int valid_refs_left = 0;
        // Corrupt pictures stay in the reference list but do not count as something to predict
        // from.
        for( int i = 0; h->frames.reference[i]; i++ )
            if( !h->frames.reference[i]->b_corrupt )
                valid_refs_left++;
        if( !valid_refs_left )
        {
            h->fenc->b_keyframe = 1;
            h->fenc->i_type = QENC_TYPE_IDR;
        }
    }

    if( h->fenc->b_keyframe )
    {
        // Covers frames planned as keyframes and those just turned into one. The last IDR must be
        // updated before the order count below, so that an IDR gets 0.
        h->frames.i_last_keyframe = h->fenc->i_frame;
        if( h->fenc->i_type == QENC_TYPE_IDR )
        {
            h->i_frame_num = 0;
            h->frames.i_last_idr = h->fenc->i_frame;
        }
    }
    // The commands and reorderings belong to one frame; the steps that follow add new ones.
    h->sh.i_mmco_command_count = 0;
    h->sh.i_mmco_remove_from_end = 0;
    h->b_ref_reorder[0] = h->b_ref_reorder[1] = 0;
    // Counts 2 per frame, so that the fields of a frame can have values of their own. With the
    // last IDR at frame 30, frame 33 gets 6. The maximum guards against the negative start value
    // of i_last_idr.
    h->fdec->i_poc = h->fenc->i_poc = 2 * ( h->fenc->i_frame - QENC_MAX( h->frames.i_last_idr, 0 ) );
}

/* The slice and NAL type of the frame, with the reference-buffer changes its
 * type brings; then the reconstruction's type, reference flag and times. */
static void encoder_set_frame_type( qenc_t *h )
{
    int i_nal_type, i_nal_ref_idc;
    if( h->fenc->i_type == QENC_TYPE_IDR )
    {
        i_nal_type = NAL_SLICE_IDR;
        i_nal_ref_idc = NAL_PRIORITY_HIGHEST;
        h->sh.i_type = SLICE_TYPE_I;
        // An IDR empties the reference buffer, which is why nothing after it can depend on earlier
        // pictures.
        qenc_reference_reset( h );
        h->frames.i_poc_last_open_gop = -1;
    }
    else if( h->fenc->i_type == QENC_TYPE_I )
    {
        i_nal_type = NAL_SLICE;
        i_nal_ref_idc = NAL_PRIORITY_HIGHEST;
        h->sh.i_type = SLICE_TYPE_I;
        qenc_reference_hierarchy_reset( h );
        // Remembers where an open GOP starts. The next P or IDR frame clears it, while B frames
        // leave it, as they may be displayed before this picture.
        if( h->param.b_open_gop )
            h->frames.i_poc_last_open_gop = h->fenc->b_keyframe ? h->fenc->i_poc : -1;
    }
    else if( h->fenc->i_type == QENC_TYPE_P )
    {
        i_nal_type = NAL_SLICE;
        i_nal_ref_idc = NAL_PRIORITY_HIGH;
        h->sh.i_type = SLICE_TYPE_P;
        qenc_reference_hierarchy_reset( h );
        h->frames.i_poc_last_open_gop = -1;
    }
    else if( h->fenc->i_type == QENC_TYPE_BREF )
    {
        i_nal_type = NAL_SLICE;
        // The strict pyramid mode gives reference B frames a lower priority than P frames.
        i_nal_ref_idc = h->param.i_b_pyramid == 1 ? NAL_PRIORITY_LOW : NAL_PRIORITY_HIGH;
        h->sh.i_type = SLICE_TYPE_B;
        qenc_reference_hierarchy_reset( h );
    }
    else
    {
        i_nal_type = NAL_SLICE;
        i_nal_ref_idc = NAL_PRIORITY_DISPOSABLE;
        h->sh.i_type = SLICE_TYPE_B;
    }
    h->i_nal_type = i_nal_type;
    h->i_nal_ref_idc = i_nal_ref_idc;

    h->fdec->i_type = h->fenc->i_type;
    h->fdec->i_frame = h->fenc->i_frame;
    // With a keyframe interval of 1 every frame is intra coded, so no reconstruction needs to be
    // kept, whatever the NAL priority says.
    h->fenc->b_kept_as_ref =
    h->fdec->b_kept_as_ref = i_nal_ref_idc != NAL_PRIORITY_DISPOSABLE && h->param.i_keyint > 1;

    h->fdec->i_pts = h->fenc->i_pts;
    if( h->frames.i_bframe_delay )
    {
        int64_t *prev_reordered_pts = h->frames.i_prev_reordered_pts;
        int d = h->frames.i_bframe_delay;
        // A frame is decoded at the time of the frame d places earlier in coding order. The first
        // frames have none that far back and take their own time less the initial delay, which may
        // be negative.
        h->fdec->i_dts = h->i_frame > d
                       ? prev_reordered_pts[( h->i_frame - d ) % d]
                       : h->fenc->i_pts_reordered - h->frames.i_bframe_delay_time;
        // The ring has d slots, so the one read above is the one written here and the order cannot
        // be swapped. With d = 2, frame 5 reads what frame 3 stored in slot 1 and then replaces
        // it.
        prev_reordered_pts[h->i_frame % d] = h->fenc->i_pts_reordered;
    }
    else
        h->fdec->i_dts = h->fenc->i_pts_reordered;
    if( h->fenc->i_type == QENC_TYPE_IDR )
        h->i_last_idr_pts = h->fdec->i_pts;
}

/* A later pass follows the earlier pass's direct mode and reference use:
 * the direct-mode letter into a B slice's header, and list 0 reordered by
 * how often the earlier pass used each reference. */
static void encoder_take_first_pass_choices( qenc_t *h )
{
    if( !h->param.rc.b_stat_read )
    {
        // Without statistics the direct mode is chosen in qenc_slice_header_init, which tests this
        // flag.
        h->mb.b_direct_from_stats = 0;
        return;
    }
    // Has to run before encoder_slice_header_setup, because the header copies the reordering flags
    // and takes the direct mode as final if it came from the statistics.
    qenc_ratecontrol_direct_from_stats( h );
    if( h->sh.i_type != SLICE_TYPE_I && !qenc_reference_list_reorder_by_stats( h ) )
        qenc_reference_check_reorder( h );
}

/* Empties the bit writers the frame's NAL units go to. */
static void encoder_reset_bitstreams( qenc_t *h )
{
    // With sliced threads each context writes its band into its own buffer, so all of them have to
    // be emptied.
    if( h->param.b_sliced_threads )
        for( int i = 0; i < h->param.i_threads; i++ )
        {
            bs_init( &h->thread[i]->out.bs, h->thread[i]->out.p_bitstream, h->thread[i]->out.i_bitstream );
            h->thread[i]->out.i_nal = 0;
        }
    else
    {
        bs_init( &h->out.bs, h->out.p_bitstream, h->out.i_bitstream );
        h->out.i_nal = 0;
    }
}

static int encoder_write_aud( qenc_t *h, int *overhead )
{
    int pic_type;
    if( h->sh.i_type == SLICE_TYPE_I )
        pic_type = 0;
    else if( h->sh.i_type == SLICE_TYPE_P )
        pic_type = 1;
    else if( h->sh.i_type == SLICE_TYPE_B )
        pic_type = 2;
    else
        pic_type = 7;

    qenc_nal_start( h, NAL_AUD, NAL_PRIORITY_DISPOSABLE );
    bs_write( &h->out.bs, 3, pic_type );
    // The stop bit and the flush bring the writer to a byte boundary, without which qenc_nal_end
    // would measure the payload short.
    bs_rbsp_trailing( &h->out.bs );
    bs_flush( &h->out.bs );
    return encoder_header_nal_end( h, overhead );
}

/* Periodic intra refresh: where the refresh column band of this frame lies,
 * and whether a new refresh starts here (which makes the frame a keyframe). */
static void encoder_intra_refresh_update( qenc_t *h )
{
    if( IS_QENC_TYPE_I( h->fenc->i_type ) )
    {
        h->fdec->i_frames_since_pir = 0;
        h->b_queued_intra_refresh = 0;
        /* This is the same as the first frame of a refresh: fully intra. */
        h->fdec->f_pir_position = h->mb.i_mb_width;
    }
    else if( h->fenc->i_type == QENC_TYPE_P && h->i_ref[0] )
    {
        // The picture order count advances by 2 per frame, so this is the number of frames since
        // the reference, including B frames in between.
        int pocdiff = ( h->fdec->i_poc - h->fref[0][0]->i_poc ) / 2;
        // The band must cross the picture within one interval but moves at least one column per
        // frame. A width of 120 and an interval of 60 give 119 / 60, about 1.98.
        float increment = QENC_MAX( ( (float)h->mb.i_mb_width - 1 ) / h->param.i_keyint, 1 );
        h->fdec->f_pir_position = h->fref[0][0]->f_pir_position;
        h->fdec->i_frames_since_pir = h->fref[0][0]->i_frames_since_pir + pocdiff;
        // A new pass begins when the interval is over, or earlier on request, but then only once
        // the current pass has covered the picture.
        if( h->fdec->i_frames_since_pir >= h->param.i_keyint ||
            ( h->b_queued_intra_refresh && h->fdec->f_pir_position + 0.5 >= h->mb.i_mb_width ) )
        {
            h->fdec->f_pir_position = 0;
            h->fdec->i_frames_since_pir = 0;
            h->b_queued_intra_refresh = 0;
            h->fenc->b_keyframe = 1;
        }
        // Rounds to whole columns. From position 10 with a step of 1.98 the band is columns 10 to
        // 12, and the next frame starts at 12 again, so no column is left out between them.
        h->fdec->i_pir_start_col = (int)( h->fdec->f_pir_position + 0.5 );
        h->fdec->f_pir_position += increment * pocdiff;
        h->fdec->i_pir_end_col = (int)( h->fdec->f_pir_position + 0.5 );
        /* Once the refresh has reached the right edge, it is complete. */
        if( h->fdec->i_pir_end_col >= h->mb.i_mb_width - 1 )
            h->fdec->f_pir_position = h->mb.i_mb_width;
    }
}

/* The SPS and PPS of a keyframe with in-stream headers. */
static int encoder_write_parameter_sets( qenc_t *h, int *overhead )
{
    // The SPS goes first because the PPS refers to it. Both types get the long start code, so each
    // adds a fixed 5 bytes of framing.
    qenc_nal_start( h, NAL_SPS, NAL_PRIORITY_HIGHEST );
    qenc_sps_write( &h->out.bs, h->sps );
    if( qenc_nal_end( h ) )
        return -1;
    *overhead += h->out.nal[h->out.i_nal-1].i_payload + 5;

    qenc_nal_start( h, NAL_PPS, NAL_PRIORITY_HIGHEST );
    qenc_pps_write( &h->out.bs, h->pps );
    if( qenc_nal_end( h ) )
        return -1;
    *overhead += h->out.nal[h->out.i_nal-1].i_payload + 5;
    return 0;
}

/* One SEI per payload the caller attached to the picture; each payload is
 * released once written. */
static int encoder_write_extra_sei( qenc_t *h, int *overhead )
{
    for( int i = 0; i < h->fenc->extra_sei.num_payloads; i++ )
    {
        /* The caller's payload may be larger than the room left. */
        if( qenc_sei_check_buffer( h, h->fenc->extra_sei.payloads[i].payload_size,
                                      h->fenc->extra_sei.payloads[i].payload_type ) < 0 )
            return -1;
        // Started after the room check, so the unit records its start in the buffer that will
        // really be written.
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        qenc_sei_write( &h->out.bs, h->fenc->extra_sei.payloads[i].payload, h->fenc->extra_sei.payloads[i].payload_size,
                        h->fenc->extra_sei.payloads[i].payload_type );
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
        // Only after the unit is finished are the payload's bytes no longer needed. Without a
        // sei_free the memory stays with the caller.
        if( h->fenc->extra_sei.sei_free && h->fenc->extra_sei.payloads[i].payload )
            h->fenc->extra_sei.sei_free( h->fenc->extra_sei.payloads[i].payload );
    }
    if( h->fenc->extra_sei.sei_free && h->fenc->extra_sei.payloads )
        h->fenc->extra_sei.sei_free( h->fenc->extra_sei.payloads );
    // The frame object is reused for later pictures, which must not find this picture's messages.
    h->fenc->extra_sei.num_payloads = 0;
    h->fenc->extra_sei.payloads = NULL;
    return 0;
}

/* The SEI messages of a keyframe: identification (first frame with
 * in-stream headers), recovery point (keyframes that are not IDR) and frame
 * packing. */
static int encoder_write_keyframe_sei( qenc_t *h, int *overhead )
{
    // Frame 0 is the first in input order, so the identification goes out once per stream.
    if( h->param.b_repeat_headers && h->fenc->i_frame == 0 )
    {
        if( qenc_sei_version_check_buffer( h ) < 0 )
            return -1;
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        if( qenc_sei_version_write( h, &h->out.bs ) )
            return -1;
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
    }
    if( h->fenc->i_type != QENC_TYPE_IDR )
    {
        // Frames until the picture is complete after starting here. An open GOP is exact at once.
        // Otherwise the refresh band must cross first: for 80 columns, an interval of 250 and 3 B
        // frames, 79 + 3 - 1 = 81.
        int time_to_recovery = h->param.b_open_gop ? 0
            : QENC_MIN( h->mb.i_mb_width - 1, h->param.i_keyint ) + h->param.i_bframes - 1;
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        qenc_sei_recovery_point_write( h, &h->out.bs, time_to_recovery );
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
    }
    if( h->param.i_frame_packing >= 0 )
    {
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        qenc_sei_frame_packing_write_values( &h->out.bs, h->param.i_frame_packing, h->fenc->i_frame );
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
    }
    return 0;
}

/* Picture timing, and the repetition of the last reference B picture's
 * memory-management commands for Blu-ray compatible streams. */
static int encoder_write_timing_sei( qenc_t *h, int *overhead )
{
    if( h->sps->vui.b_pic_struct_present || h->sps->vui.b_nal_hrd_parameters_present )
    {
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        // Removal delays count from the last keyframe that started a buffering period. With intra
        // refresh the offset takes out the part before the latest refresh keyframe.
        qenc_sei_pic_timing_write_values( &h->out.bs, h->sps, (int)( h->fenc->i_cpb_removal_delay - h->i_cpb_delay_pir_offset ),
                                          h->fenc->i_dpb_output_delay, h->fenc->i_pic_struct );
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
    }

    if( !IS_QENC_TYPE_B( h->fenc->i_type ) && h->b_sh_backup )
    {
        // Cleared so that the commands are repeated once, before the first picture that is not a B
        // picture.
        h->b_sh_backup = 0;
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        int diffs[16];
        for( int i = 0; i < h->sh_backup.i_mmco_command_count; i++ )
            diffs[i] = h->sh_backup.mmco[i].i_difference_of_pic_nums;
        qenc_sei_dec_ref_pic_marking_write_values( &h->out.bs, h->sps, h->sh_backup.i_frame_num,
                                                   h->sh_backup.i_mmco_command_count, diffs );
        if( encoder_header_nal_end( h, overhead ) )
            return -1;
    }
    return 0;
}

/* Every NAL unit that goes before the slices of the picture, in stream order;
 * overhead counts their bytes for rate control. */
static int encoder_write_picture_headers( qenc_t *h, int *overhead )
{
    if( h->param.b_aud && encoder_write_aud( h, overhead ) )
        return -1;

    // This may turn the frame into a keyframe, so it must run before the tests of b_keyframe
    // below.
    if( h->param.b_intra_refresh )
        encoder_intra_refresh_update( h );

    if( h->fenc->b_keyframe && h->param.b_repeat_headers && encoder_write_parameter_sets( h, overhead ) )
        return -1;
    if( encoder_write_extra_sei( h, overhead ) )
        return -1;
    // These messages follow the parameter sets, which a decoder needs in order to interpret them.
    if( h->fenc->b_keyframe && encoder_write_keyframe_sei( h, overhead ) )
        return -1;
    return encoder_write_timing_sei( h, overhead );
}

/* The slice header of the frame at the frame's QP, and its picture order
 * count fields. */
static void encoder_slice_header_setup( qenc_t *h, int i_global_qp )
{
    if( h->sh.i_type == SLICE_TYPE_I || h->fenc->i_type == QENC_TYPE_IDR )
    {
        qenc_slice_header_init( h, &h->sh, h->sps, h->pps, h->i_idr_pic_id, h->i_frame_num, i_global_qp );
        // Two IDR pictures in a row must carry different ids, or a decoder could take them for
        // slices of one picture. Switching between 0 and 1 is enough.
        if( h->fenc->i_type == QENC_TYPE_IDR )
            h->i_idr_pic_id ^= 1;
        else
            h->sh.i_idr_pic_id = -1;
    }
    else
    {
        qenc_slice_header_init( h, &h->sh, h->sps, h->pps, -1, h->i_frame_num, i_global_qp );
        // The header cannot express zero active references, so an empty list counts as one.
        h->sh.i_num_ref_idx_l0_active = h->i_ref[0] <= 0 ? 1 : h->i_ref[0];
        h->sh.i_num_ref_idx_l1_active = h->i_ref[1] <= 0 ? 1 : h->i_ref[1];
        // The counts are written only where they differ from the PPS defaults. List 1 matters for
        // B slices alone.
        if( h->sh.i_num_ref_idx_l0_active != h->pps->i_num_ref_idx_l0_default_active ||
            ( h->sh.i_type == SLICE_TYPE_B && h->sh.i_num_ref_idx_l1_active != h->pps->i_num_ref_idx_l1_default_active ) )
            h->sh.b_num_ref_idx_override = 1;
    }

    if( h->fenc->i_type == QENC_TYPE_BREF && h->param.b_bluray_compat && h->sh.i_mmco_command_count )
    {
        // Keeps the header whose commands encoder_write_timing_sei will repeat at the next picture
        // that is not a B picture.
        h->b_sh_backup = 1;
        h->sh_backup = h->sh;
    }

    h->fdec->i_frame_num = h->sh.i_frame_num;

    if( h->sps->i_poc_type == 0 )
    {
        h->sh.i_poc = h->fdec->i_poc;
        if( h->param.b_interlaced )
        {
            // The later field is one count behind the earlier. With the bottom field first, a
            // frame at 8 is sent as 9 with a difference of -1, so the top field is 9 and the
            // bottom field 8.
            h->sh.i_delta_poc_bottom = h->param.b_tff ? 1 : -1;
            h->sh.i_poc += h->sh.i_delta_poc_bottom == -1;
        }
        else
            h->sh.i_delta_poc_bottom = 0;
        // The same distances per field for the reconstruction: 0 and 1 with the top field first, 1
        // and 0 with the bottom field first, both 0 for progressive frames.
        h->fdec->i_delta_poc[0] = h->sh.i_delta_poc_bottom == -1;
        h->fdec->i_delta_poc[1] = h->sh.i_delta_poc_bottom ==  1;
    }
}

/* Codes the slices: as one job of the thread pool with frame threads, as
 * bands of rows with sliced threads, else on this thread. */
static int encoder_start_slices( qenc_t *h )
{
    h->i_threadslice_start = 0;
    h->i_threadslice_end = h->mb.i_mb_height;
    if( h->i_thread_frames > 1 )
    {
        // Returns at once while the picture is still being coded. Errors show up only when
        // encoder_frame_end waits for the job, which the flag tells it to do.
        qenc_threadpool_run( h->threadpool, qenc_slices_write_job, h );
        h->b_thread_active = 1;
    }
    else if( h->param.b_sliced_threads )
    {
        if( qenc_threaded_slices_write( h ) )
            return -1;
    }
    else if( qenc_stack_align( encoder_slices_write_aligned, h, NULL, NULL ) )
        return -1;
    return 0;
}

static int encoder_encode( qenc_t *h, qenc_nal_t **pp_nal, int *pi_nal,
                           qenc_picture_t *pic_in, qenc_picture_t *pic_out );

// A thin shell, so that all return paths of encoder_encode pass through the reset below.
int qenc_encoder_encode( qenc_t *h, qenc_nal_t **pp_nal, int *pi_nal,
                         qenc_picture_t *pic_in, qenc_picture_t *pic_out )
{
    int ret = encoder_encode( h, pp_nal, pi_nal, pic_in, pic_out );
    /* MMX routines share the x87 registers: the caller's long double
     * arithmetic would read NaNs after them. */
    qenc_cpu_emms();
    return ret;
}

// Takes in one picture, codes the next one in coding order if there is one, and returns the output
// of the oldest picture in progress. Without frame threads that is the picture just coded. The
// result is the size in bytes, 0 when there is no output yet, or negative on failure. A NULL
// picture drains what is still held back.
static int encoder_encode( qenc_t *h, qenc_nal_t **pp_nal, int *pi_nal,
                           qenc_picture_t *pic_in, qenc_picture_t *pic_out )
{
    qenc_t *thread_current, *thread_oldest;
    int overhead = 5;

    if( h->i_thread_frames > 1 )
    {
        // The contexts take turns. With 3 of them and phase 0, context 1 codes the new picture,
        // and context 2, used longest ago, is finished and emptied at the end of the call.
        qenc_t *thread_prev = h->thread[h->i_thread_phase];
        h->i_thread_phase = ( h->i_thread_phase + 1 ) % h->i_thread_frames;
        thread_current = h->thread[h->i_thread_phase];
        thread_oldest = h->thread[( h->i_thread_phase + 1 ) % h->i_thread_frames];
        // The new context has to take over the state left by the previous picture before anything
        // reads or changes it; from here on h means that context.
        qenc_thread_sync_context( thread_current, thread_prev );
        qenc_thread_sync_ratecontrol( thread_current, thread_prev, thread_oldest );
        h = thread_current;
        qenc_encoder_apply_staged_reconfig( h );
    }
    else
        thread_current = thread_oldest = h;

    if( h->param.cpu & QENC_CPU_SSEMISALIGN )
        qenc_cpu_mask_misalign();

    if( qenc_reference_update( h ) )
        return -1;
    // Tells threads that will predict from this picture that none of its rows is ready yet.
    h->fdec->i_lines_completed = -1;
    *pi_nal = 0;
    *pp_nal = NULL;

    if( pic_in != NULL )
    {
        // A picture that only fills the lookahead ends the call with 0 and the empty outputs set
        // above.
        int ret = encoder_put_picture( h, pic_in, pic_out );
        if( ret )
            return ret < 0 ? -1 : 0;
    }
    else
    {
        // No more input will come. The flag is set under the lock and waiters are woken, so a
        // lookahead thread waiting for frames sees it and finishes the rest.
        pthread_mutex_lock( &h->lookahead->input_list.mutex );
        h->lookahead->b_exit_thread = 1;
        pthread_cond_broadcast( &h->lookahead->input_list.cv_fill );
        pthread_mutex_unlock( &h->lookahead->input_list.mutex );
    }

    // Counts frames in coding order; calls that only buffer input do not get here.
    h->i_frame++;
    if( !h->frames.current[0] )
        qenc_lookahead_get_frames( h );
    // Everything has been coded, so the call only collects pictures that other contexts still
    // hold.
    if( !h->frames.current[0] && qenc_lookahead_is_empty( h ) )
        return encoder_frame_end( thread_oldest, thread_current, pp_nal, pi_nal, pic_out );

    encoder_take_frame( h );
    encoder_set_frame_type( h );

    // Needs the order count and the slice type from the two steps before.
    qenc_reference_build_list( h, h->fdec->i_poc );
    if( h->i_ref[0] + h->i_ref[1] > QENC_REF_MAX )
        return -1;

    encoder_reset_bitstreams( h );

    // A changed aspect ratio alters the SPS, which may only happen at an IDR, and before the
    // parameter sets are written below.
    if( h->fenc->i_type == QENC_TYPE_IDR )
        qenc_encoder_apply_pending_sar( h );

    if( encoder_write_picture_headers( h, &overhead ) )
        return -1;

    // Set after the headers, because the timing message of this keyframe still counts from the one
    // before it.
    if( h->fenc->b_keyframe && h->param.b_intra_refresh )
        h->i_cpb_delay_pir_offset = h->fenc->i_cpb_removal_delay;

    if( h->param.i_speed_bufsize )
        qenc_speedcontrol_frame( h );
    // Header bytes are passed on as bits, so that the frame's budget is reduced by what has been
    // spent already.
    qenc_ratecontrol_start( h, h->fenc->i_qpplus1, overhead * 8 );
    int i_global_qp = qenc_ratecontrol_qp( h );
    pic_out->i_qpplus1 =
    h->fdec->i_qpplus1 = i_global_qp + 1;
    encoder_take_first_pass_choices( h );

    // Kept for later B frames: when this picture is their first list 1 reference,
    // qenc_slice_header_init compares it to see whether temporal direct is possible.
    if( h->i_ref[0] )
        h->fdec->i_poc_l0ref0 = h->fref[0][0]->i_poc;

    encoder_slice_header_setup( h, i_global_qp );

    qenc_macroblock_frame_init( h );
    if( h->sh.i_type == SLICE_TYPE_B )
        qenc_macroblock_bipred_init( h );

    qenc_weighted_pred_init( h );

    // The number goes up only after reference pictures and only once the header holds the present
    // value, so the next frame in coding order gets the new one.
    if( h->i_nal_ref_idc != NAL_PRIORITY_DISPOSABLE )
        h->i_frame_num++;

    if( encoder_start_slices( h ) )
        return -1;

    return encoder_frame_end( thread_oldest, thread_current, pp_nal, pi_nal, pic_out );
}

/****************************************************************************
 * Frame end
 ****************************************************************************/

int qenc_filler_payload_size( int filler, int i_slice_max_size, int b_annexb )
{
    // Framing of a filler unit: start code, header byte and trailing byte, 5 with Annex B and 6
    // with a four-byte length.
    int overhead = 6 - b_annexb;
    int f;
    if( i_slice_max_size && filler > i_slice_max_size )
    {
        // Leaves a rest that is large enough for a unit of its own. With a limit of 1500, Annex B
        // and 1502 to fill, the rest of 2 is 3 short of the framing, so f is 1500 - 5 - 3 = 1492
        // and 5 bytes remain.
        int next_size = filler - i_slice_max_size;
        int overflow = QENC_MAX( overhead - next_size, 0 );
        f = i_slice_max_size - overhead - overflow;
    }
    else
        f = filler - overhead;
    return QENC_MAX( f, 0 );
}

/* Writes the reconstruction of the picture into its slot of the dump file.
 * A file that cannot be reopened or written is skipped with one warning. */
static void encoder_dump_frame( qenc_t *h, qenc_frame_t *fdec )
{
    FILE *f = fopen( h->param.psz_dump_yuv, "r+b" );
    int ok = !!f;
    if( f )
    {
        int w = h->param.i_width, hh = h->param.i_height;
        // Pictures arrive in coding order, so each is placed by its display number. At 640x360 one
        // takes 345600 bytes and number 10 starts at 3456000. The 64-bit product allows files
        // above 2 GB.
        int64_t offset = (int64_t)fdec->i_frame * w * hh * 3 / 2;
        ok = !fseeko( f, offset, SEEK_SET );
        // Row by row, because the stride includes padding that does not belong in the file.
        for( int y = 0; ok && y < hh; y++ )
            ok = fwrite( &fdec->plane[0][y * fdec->i_stride[0]], w, 1, f ) == 1;
        int cw = w / 2, ch = hh / 2;
        // The reconstruction keeps both chroma planes interleaved, while the file wants one after
        // the other; this holds them separated, with 16 bytes between.
        pixel *planeu = (pixel *)qenc_malloc( 2 * ( cw * ch + 16 ) );
        if( ok && planeu )
        {
            pixel *planev = planeu + cw * ch + 16;
            h->mc.plane_copy_deinterleave( planeu, cw, planev, cw, fdec->plane[1], fdec->i_stride[1], cw, ch );
            ok = fwrite( planeu, 1, cw * ch, f ) == (size_t)( cw * ch )
              && fwrite( planev, 1, cw * ch, f ) == (size_t)( cw * ch );
        }
        else if( ok )
            ok = 0;
        qenc_free( planeu );
        // Buffered data may reach the disk only here, so an error on closing counts as a failed
        // write.
        if( fclose( f ) )
            ok = 0;
    }
    // The flag is kept on the first context too, so frame threads do not each warn once.
    if( !ok && !h->thread[0]->b_dump_warned )
    {
        h->thread[0]->b_dump_warned = h->b_dump_warned = 1;
        qenc_log( h, QENC_LOG_WARNING, "dump_yuv: can't write to %s, reconstructed pictures are skipped\n",
                  h->param.psz_dump_yuv );
    }
}

// Finishes the picture of h: waits for its slices, puts the units in order, encapsulates them,
// settles rate control and hands everything to the caller. With frame threads h is the oldest
// context and thread_current the newest, which receives the freed frame and the running totals;
// otherwise they are the same.
static int encoder_frame_end( qenc_t *h, qenc_t *thread_current,
                              qenc_nal_t **pp_nal, int *pi_nal, qenc_picture_t *pic_out )
{
    int filler = 0;

    if( h->b_thread_active )
    {
        h->b_thread_active = 0;
        // Until the job is done the context's units and statistics belong to the worker, so
        // nothing of them may be read before this.
        if( qenc_threadpool_wait( h->threadpool, h ) )
            return -1;
    }

    // This context has coded nothing, as in the first calls with frame threads or at the end of
    // draining.
    if( !h->out.i_nal )
    {
        pic_out->i_type = QENC_TYPE_AUTO;
        return 0;
    }

    if( h->fenc->b_keyframe && h->param.i_nal_hrd )
    {
        // The buffer fullness is known only now, when earlier pictures have been accounted for, so
        // this message is written last although it belongs near the front.
        qenc_ratecontrol_hrd_fullness( h );
        qenc_nal_start( h, NAL_SEI, NAL_PRIORITY_DISPOSABLE );
        qenc_sei_buffering_period_write( h, &h->out.bs );
        if( qenc_nal_end( h ) )
            return -1;
        int idx = 0;
        while( h->out.nal[idx].i_type == NAL_AUD || h->out.nal[idx].i_type == NAL_SPS
               || h->out.nal[idx].i_type == NAL_PPS )
            idx++;
        qenc_nal_t nal_tmp = h->out.nal[h->out.i_nal-1];
        // Moves the message behind the delimiter and parameter sets. With AUD, SPS, PPS, SEI,
        // slice and the new unit, idx is 3 and two units shift up by one. It has to happen before
        // encapsulation, which lays the bytes out in this order.
        memmove( &h->out.nal[idx+1], &h->out.nal[idx], ( h->out.i_nal - idx - 1 ) * sizeof(qenc_nal_t) );
        h->out.nal[idx] = nal_tmp;
    }

    int frame_size = qenc_encoder_encapsulate_nals( h, 0 );
    if( frame_size < 0 )
        return -1;

    // The output takes its description from the source frame, so this comes before the frame goes
    // back to the unused list.
    pic_out->i_type = h->fenc->i_type;
    pic_out->b_keyframe = h->fenc->b_keyframe;
    pic_out->i_pic_struct = h->fenc->i_pic_struct;
    pic_out->i_pts = h->fdec->i_pts;
    pic_out->i_dts = h->fdec->i_dts;
    if( pic_out->i_pts < pic_out->i_dts )
        qenc_log( h, QENC_LOG_WARNING, "invalid DTS: PTS is less than DTS\n" );
    pic_out->opaque = h->fenc->opaque;
    pic_out->img.i_csp = 3;
    pic_out->img.i_plane = h->fdec->i_plane;
    for( int i = 0; i < 2; i++ )
    {
        // The caller gets pointers to the reconstruction, not a copy, so the planes hold this
        // picture only until the frame is reused.
        pic_out->img.i_stride[i] = h->fdec->i_stride[i];
        pic_out->img.plane[i] = (uint8_t *)h->fdec->plane[i];
    }

    qenc_frame_push_unused( thread_current, h->fenc );

    // Rate control learns the real size and answers with the bytes needed to keep a constant rate,
    // 0 if none.
    if( ratecontrol_end( h, frame_size * 8, &filler ) < 0 )
        return -1;
    pic_out->hrd_timing = h->fenc->hrd_timing;

    while( filler > 0 )
    {
        // Even a payload of 0 yields a unit with framing, so each round brings filler down and the
        // loop ends.
        int f = qenc_filler_payload_size( filler, h->param.i_slice_max_size, h->param.b_annexb );
        /* The filler goes behind everything written for the picture. */
        if( qenc_bitstream_check_buffer( h, f + 64 ) < 0 )
            return -1;
        qenc_nal_start( h, NAL_FILLER, NAL_PRIORITY_DISPOSABLE );
        qenc_filler_write( h, &h->out.bs, f );
        if( qenc_nal_end( h ) )
            return -1;
        // Only the last unit is new; those before it have their final form in the NAL buffer
        // already.
        int total_size = qenc_encoder_encapsulate_nals( h, h->out.i_nal - 1 );
        if( total_size < 0 )
            return -1;
        frame_size += total_size;
        filler -= total_size;
    }

    *pp_nal = h->out.nal;
    *pi_nal = h->out.i_nal;
    // Marks the context as emptied, so a later draining call does not return the same picture
    // again. The array itself stays for the caller to read.
    h->out.i_nal = 0;

    /* The picture's residual statistics become the next one's denoise offsets. */
    qenc_noise_reduction_fold( h );
    qenc_noise_reduction_update( h );
    if( h->param.i_speed_bufsize )
        qenc_speedcontrol_frame_end( h );

    qenc_stat_frame_end( h, frame_size );
    /* The context coding the latest picture hands the totals on to the next
     * one. */
    qenc_thread_sync_stat( thread_current, h );

    // Duplicates are extra list entries for weighted prediction and come from a pool of their own,
    // so they go back there. The entry is cleared so that it is not returned twice.
    for( int i = 0; i < h->i_ref[0]; i++ )
        if( h->fref[0][i] && h->fref[0][i]->b_duplicate )
        {
            qenc_frame_push_blank_unused( h, h->fref[0][i] );
            h->fref[0][i] = NULL;
        }

    if( h->param.psz_dump_yuv )
        encoder_dump_frame( h, h->fdec );

    return frame_size;
}

/****************************************************************************
 * Other calls and close
 ****************************************************************************/

/* Releases everything the handle and its contexts hold; also used by a
 * failing open on a partly built encoder. */
static void encoder_free_context( qenc_t *h )
{
    // Works through the pointers of the handle and its contexts, which is why the open zeroes them
    // before it allocates anything.
    qenc_encoder_release( h );
}

