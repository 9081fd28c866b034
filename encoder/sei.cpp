/* SEI messages and filler data. */
#include "encoder/set.h"

#include <stdio.h>
#include <string.h>

#include "common/common.h"

namespace {

/* Bit-field payloads are built here, then framed as one message. */
constexpr int SEI_PAYLOAD_BUFFER = 100;

void sei_write_bits( bs_t *s, bs_t *q, uint8_t *buf, int payload_type )
{
    bs_align_10( q );
    bs_flush( q );
    qenc_sei_write( s, buf, (int)( q->p - q->p_start ), payload_type );
}

/* One byte of 0xFF per whole 255, then the remainder (H.264 7.3.2.3.1). */
void sei_write_ff_coded( bs_t *s, int v )
{
    for( ; v >= 255; v -= 255 )
        bs_write( s, 8, 255 );
    bs_write( s, 8, v );
}

} // namespace

void qenc_sei_write( bs_t *s, const uint8_t *payload, int payload_size, int payload_type )
{
    bs_realign( s );
    sei_write_ff_coded( s, payload_type );
    sei_write_ff_coded( s, payload_size );
    for( int i = 0; i < payload_size; i++ )
        bs_write( s, 8, payload[i] );
    bs_rbsp_trailing( s );
    bs_flush( s );
}

int qenc_sei_version_write( qenc_t *h, bs_t *s )
{
    static const uint8_t uuid[16] =
    {
        0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
        0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef,
    };
    static const char fmt[] = "qenc - core %d%s - H.264/MPEG-4 AVC codec - "
                              "Copyright 2026 the Pellix developers - https://pellix.invalid/ - options: %s";
    static const char revision[] = "";

    char *opts = qenc_param2string( &h->param, 0 );
    if( !opts )
        return -1;
    /* The message is sized from its text, whatever the options hold. */
    int len = snprintf( NULL, 0, fmt, QENC_CORE_BUILD, revision, opts );
    /* The message must fit the writer: the payload, its framing, the
     * trailing bits and the writer's word. */
    int64_t need = len >= 0 ? ( 16 + (int64_t)len + 1 ) * 256 / 255 + 16 : 0;
    uint8_t *payload = len >= 0 && need <= s->p_end - s->p ? (uint8_t *)qenc_malloc( 16 + len + 1 ) : NULL;
    if( !payload )
    {
        if( len >= 0 && need > s->p_end - s->p )
            qenc_log( h, QENC_LOG_ERROR, "identification SEI of %lld bytes does not fit the output buffer\n",
                      (long long)need );
        qenc_free( opts );
        return -1;
    }
    memcpy( payload, uuid, 16 );
    snprintf( (char *)payload + 16, (size_t)len + 1, fmt, QENC_CORE_BUILD, revision, opts );
    qenc_sei_write( s, payload, 16 + len + 1, 5 );
    qenc_free( payload );
    qenc_free( opts );
    return 0;
}

void qenc_sei_buffering_period_write( qenc_t *h, bs_t *s )
{
    const qenc_sps_t *sps = h->sps;
    ALIGNED_16( uint8_t tmp_buf[SEI_PAYLOAD_BUFFER] );
    bs_t q;
    bs_init( &q, tmp_buf, SEI_PAYLOAD_BUFFER );

    bs_write_ue( &q, sps->i_id );
    if( sps->vui.b_nal_hrd_parameters_present )
    {
        bs_write( &q, sps->vui.hrd.i_initial_cpb_removal_delay_length, h->initial_cpb_removal_delay );
        bs_write( &q, sps->vui.hrd.i_initial_cpb_removal_delay_length, h->initial_cpb_removal_delay_offset );
    }
    sei_write_bits( s, &q, tmp_buf, 0 );
}

void qenc_sei_pic_timing_write_values( bs_t *s, const qenc_sps_t *sps, int cpb_removal_delay,
                                       int dpb_output_delay, int pic_struct )
{
    /* NumClockTS of H.264 Table D-1, by pic_struct + 1. */
    static const uint8_t num_clock_ts[10] = { 0, 1, 1, 1, 2, 2, 3, 3, 2, 3 };
    ALIGNED_16( uint8_t tmp_buf[SEI_PAYLOAD_BUFFER] );
    bs_t q;
    bs_init( &q, tmp_buf, SEI_PAYLOAD_BUFFER );

    if( sps->vui.b_nal_hrd_parameters_present || sps->vui.b_vcl_hrd_parameters_present )
    {
        bs_write( &q, sps->vui.hrd.i_cpb_removal_delay_length, cpb_removal_delay );
        bs_write( &q, sps->vui.hrd.i_dpb_output_delay_length, dpb_output_delay );
    }
    if( sps->vui.b_pic_struct_present )
    {
        /* Encode resolves the structure before this point; anything else
         * is sent as a progressive frame rather than an invalid code. */
        if( pic_struct < 1 || pic_struct > 9 )
            pic_struct = 1;
        bs_write( &q, 4, pic_struct - 1 );
        for( int i = 0; i < num_clock_ts[pic_struct]; i++ )
            bs_write1( &q, 0 ); /* clock_timestamp_flag */
    }
    sei_write_bits( s, &q, tmp_buf, 1 );
}

void qenc_sei_recovery_point_write( qenc_t *h, bs_t *s, int recovery_frame_cnt )
{
    (void)h;
    ALIGNED_16( uint8_t tmp_buf[SEI_PAYLOAD_BUFFER] );
    bs_t q;
    bs_init( &q, tmp_buf, SEI_PAYLOAD_BUFFER );

    bs_write_ue_big( &q, recovery_frame_cnt );
    bs_write1( &q, 1 );   /* exact_match_flag */
    bs_write1( &q, 0 );   /* broken_link_flag */
    bs_write( &q, 2, 0 ); /* changing_slice_group_idc */
    sei_write_bits( s, &q, tmp_buf, 6 );
}

void qenc_sei_dec_ref_pic_marking_write_values( bs_t *s, const qenc_sps_t *sps, int i_frame_num,
                                                int i_mmco_count, const int *difference_of_pic_nums )
{
    ALIGNED_16( uint8_t tmp_buf[SEI_PAYLOAD_BUFFER] );
    bs_t q;
    bs_init( &q, tmp_buf, SEI_PAYLOAD_BUFFER );

    /* A slice header holds at most 16 commands, and each difference lies
     * within the frame_num range (below 2^16), so this fits the buffer. */
    i_mmco_count = qenc_clip3( i_mmco_count, 0, 16 );
    bs_write1( &q, 0 ); /* original_idr_flag */
    bs_write_ue_big( &q, i_frame_num );
    if( !sps->b_frame_mbs_only )
        bs_write1( &q, 0 ); /* original_field_pic_flag */
    bs_write1( &q, i_mmco_count > 0 ); /* adaptive_ref_pic_marking_mode_flag */
    if( i_mmco_count > 0 )
    {
        for( int i = 0; i < i_mmco_count; i++ )
        {
            bs_write_ue( &q, 1 ); /* memory_management_control_operation: unmark a short-term picture */
            bs_write_ue_big( &q, difference_of_pic_nums[i] - 1 );
        }
        bs_write_ue( &q, 0 );
    }
    sei_write_bits( s, &q, tmp_buf, 7 );
}

void qenc_sei_frame_packing_write_values( bs_t *s, int i_frame_packing, int i_frame )
{
    ALIGNED_16( uint8_t tmp_buf[SEI_PAYLOAD_BUFFER] );
    bs_t q;
    bs_init( &q, tmp_buf, SEI_PAYLOAD_BUFFER );

    bs_write_ue( &q, 0 );               /* frame_packing_arrangement_id */
    bs_write1( &q, 0 );                 /* frame_packing_arrangement_cancel_flag */
    bs_write( &q, 7, i_frame_packing ); /* frame_packing_arrangement_type */
    bs_write1( &q, 0 );                 /* quincunx_sampling_flag */
    bs_write( &q, 6, 1 );               /* content_interpretation_type: frame 0 is the left view */
    bs_write1( &q, 0 );                 /* spatial_flipping_flag */
    bs_write1( &q, 0 );                 /* frame0_flipped_flag */
    bs_write1( &q, 0 );                 /* field_views_flag */
    bs_write1( &q, i_frame_packing == 5 && !( i_frame & 1 ) ); /* current_frame_is_frame0_flag */
    bs_write1( &q, 0 );                 /* frame0_self_contained_flag */
    bs_write1( &q, 0 );                 /* frame1_self_contained_flag */
    if( i_frame_packing != 5 )
    {
        bs_write( &q, 4, 0 ); /* frame0_grid_position_x */
        bs_write( &q, 4, 0 ); /* frame0_grid_position_y */
        bs_write( &q, 4, 0 ); /* frame1_grid_position_x */
        bs_write( &q, 4, 0 ); /* frame1_grid_position_y */
    }
    bs_write( &q, 8, 0 );               /* frame_packing_arrangement_reserved_byte */
    bs_write_ue( &q, 1 );               /* frame_packing_arrangement_repetition_period */
    bs_write1( &q, 0 );                 /* frame_packing_arrangement_extension_flag */
    sei_write_bits( s, &q, tmp_buf, 45 );
}

void qenc_filler_write( qenc_t *h, bs_t *s, int filler )
{
    (void)h;
    bs_realign( s );
    for( int i = 0; i < filler; i++ )
        bs_write( s, 8, 0xff );
    bs_rbsp_trailing( s );
    bs_flush( s );
}
