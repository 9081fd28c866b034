/* FLV output with one AVC video stream. */
#include "frontend/output.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "frontend/flv_bytestream.h"

namespace {

// Writes an FLV file as a sequence of tags, each built in the buffer between start_tag and
// end_tag. set_param writes the metadata tag with zeros for values not yet known and remembers
// their file offsets, and close_file fills them in if the output is seekable. write_headers stores
// the decoder configuration and keeps the SEI, which write_frame puts before the first picture.
// Timestamps pass through to_ms, since FLV counts in milliseconds.
typedef struct
{
    flv_buffer *c;
    uint8_t *sei;
    int sei_len;
    int64_t i_fps_num;
    int64_t i_fps_den;
    int64_t i_framenum;
    // Stays 0 when the frame rate was known at the start, which tells close_file that there is
    // nothing to fill in.
    uint64_t i_framerate_pos;
    uint64_t i_duration_pos;
    uint64_t i_filesize_pos;
    uint64_t i_bitrate_pos;
    int64_t i_prev_dts;
    int64_t i_prev_cts;
    // In timebase units, unlike i_init_delta and the previous timestamps, which are in
    // milliseconds.
    int64_t i_delay_time;
    int64_t i_init_delta;
    int i_delay_frames;
    double d_timebase;
    int b_vfr_input;
    int b_dts_compress;
    // Buffer index just after the current tag's header; end_tag measures the tag from it.
    unsigned start;
} flv_hnd_t;

/* Offset in the file of the next byte put into the buffer. */
uint64_t file_pos( flv_buffer *c )
{
    // d_total covers what has been flushed and d_cur what still waits in the buffer.
    return c->d_total + c->d_cur;
}

// Flushed at once, so a failing output already shows in open_file.
int write_header( flv_buffer *c )
{
    flv_put_tag( c, "FLV" );
    flv_put_byte( c, 1 );   /* version */
    flv_put_byte( c, 1 );   /* video only */
    flv_put_be32( c, 9 );   /* header size */
    flv_put_be32( c, 0 );   /* PreviousTagSize0 */
    return flv_flush_data( c );
}

// The header is 11 bytes: type, 3 of size, 3 of timestamp, 1 of timestamp extension and 3 of
// stream ID. The extension carries the top bits: 0x1000001 ms is stored as 0x000001 and then 0x01.
void start_tag( flv_hnd_t *p_flv, int type, int64_t timestamp )
{
    flv_buffer *c = p_flv->c;
    flv_put_byte( c, (uint8_t)type );
    flv_put_be24( c, 0 );  /* DataSize, filled in at the end */
    flv_put_be24( c, (uint32_t)timestamp & 0xffffff );
    flv_put_byte( c, (uint8_t)( ( timestamp >> 24 ) & 0xff ) );
    flv_put_be24( c, 0 );  /* StreamID */
    p_flv->start = c->d_cur;
}

// The size field lies one byte into the 11-byte header, thus 10 before start. It is patched inside
// the buffer, so no flush may come between start_tag and end_tag. The trailing size includes the
// header: 20 bytes of data give 31.
void end_tag( flv_hnd_t *p_flv )
{
    flv_buffer *c = p_flv->c;
    unsigned length = c->d_cur - p_flv->start;
    flv_rewrite_amf_be24( c, length, p_flv->start - 10 );
    flv_put_be32( c, 11 + length );
}

int open_file( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt )
{
    *p_handle = NULL;
    flv_hnd_t *p_flv = (flv_hnd_t *)calloc( 1, sizeof(flv_hnd_t) );
    if( !p_flv )
        return -1;
    p_flv->b_dts_compress = opt->use_dts_compress;
    p_flv->c = flv_create_writer( psz_filename );
    if( !p_flv->c )
    {
        free( p_flv );
        return -1;
    }
    if( write_header( p_flv->c ) )
    {
        // stdout is not this module's to close.
        if( p_flv->c->fp != stdout )
            fclose( p_flv->c->fp );
        flv_free_writer( p_flv->c );
        free( p_flv );
        return -1;
    }
    *p_handle = p_flv;
    return 0;
}

int set_param( hnd_t handle, qenc_param_t *p_param )
{
    flv_hnd_t *p_flv = (flv_hnd_t *)handle;
    flv_buffer *c = p_flv->c;

    start_tag( p_flv, FLV_TAG_TYPE_META, 0 );
    flv_put_byte( c, AMF_DATA_TYPE_STRING );
    flv_put_amf_string( c, "onMetaData" );
    flv_put_byte( c, AMF_DATA_TYPE_MIXEDARRAY );
    // Number of entries that follow, from width to videodatarate; it has to change with them.
    flv_put_be32( c, 7 );

    flv_put_amf_string( c, "width" );
    flv_put_amf_double( c, p_param->i_width );
    flv_put_amf_string( c, "height" );
    flv_put_amf_double( c, p_param->i_height );
    flv_put_amf_string( c, "framerate" );
    if( !p_param->b_vfr_input && p_param->i_fps_den )
        flv_put_amf_double( c, (double)p_param->i_fps_num / p_param->i_fps_den );
    else
    {
        // The added 1 steps over the type byte in front of the double, so that only the number is
        // overwritten later.
        p_flv->i_framerate_pos = file_pos( c ) + 1;
        flv_put_amf_double( c, 0 );
    }
    flv_put_amf_string( c, "videocodecid" );
    flv_put_amf_double( c, 7 );
    flv_put_amf_string( c, "duration" );
    p_flv->i_duration_pos = file_pos( c ) + 1;
    flv_put_amf_double( c, 0 );
    flv_put_amf_string( c, "filesize" );
    p_flv->i_filesize_pos = file_pos( c ) + 1;
    flv_put_amf_double( c, 0 );
    flv_put_amf_string( c, "videodatarate" );
    p_flv->i_bitrate_pos = file_pos( c ) + 1;
    flv_put_amf_double( c, 0 );

    flv_put_amf_string( c, "" );
    flv_put_byte( c, AMF_DATA_TYPE_OBJECT_END );
    end_tag( p_flv );

    p_flv->i_fps_num = p_param->i_fps_num;
    p_flv->i_fps_den = p_param->i_fps_den;
    // Without a denominator the timebase is 0, every timestamp becomes 0 and close_file leaves the
    // placeholders alone.
    p_flv->d_timebase = p_param->i_timebase_den ? (double)p_param->i_timebase_num / p_param->i_timebase_den : 0;
    p_flv->b_vfr_input = p_param->b_vfr_input;
    // Number of pictures by which reordering delays output: 2 with a B-pyramid, 1 with plain
    // B-frames, otherwise 0.
    p_flv->i_delay_frames = p_param->i_bframes ? ( p_param->i_b_pyramid ? 2 : 1 ) : 0;
    // The tag is still in the buffer here and goes out with the flush in write_headers.
    return c->b_error ? -1 : 0;
}

int write_headers( hnd_t handle, qenc_nal_t *p_nal )
{
    flv_hnd_t *p_flv = (flv_hnd_t *)handle;
    flv_buffer *c = p_flv->c;

    int sps_size = p_nal[0].i_payload;
    int pps_size = p_nal[1].i_payload;
    int sei_size = p_nal[2].i_payload;
    /* The record needs the three bytes after the SPS's NAL header and 16-bit lengths. */
    if( sps_size < 8 || sps_size - 4 > 0xffff || pps_size < 5 || pps_size - 4 > 0xffff || sei_size < 0 )
        return -1;

    free( p_flv->sei );
    // At least one byte, so that NULL means a failed allocation even for an empty SEI.
    p_flv->sei = (uint8_t *)malloc( sei_size ? sei_size : 1 );
    if( !p_flv->sei )
        return -1;
    p_flv->sei_len = sei_size;
    memcpy( p_flv->sei, p_nal[2].p_payload, sei_size );

    // Skips the 4 bytes before the NAL unit; sps[0] is then its header and the profile follows.
    uint8_t *sps = p_nal[0].p_payload + 4;
    start_tag( p_flv, FLV_TAG_TYPE_VIDEO, 0 );
    flv_put_byte( c, 7 | 0x10 );  /* keyframe, AVC */
    flv_put_byte( c, 0 );         /* AVC sequence header */
    flv_put_be24( c, 0 );         /* composition time */
    flv_put_byte( c, 1 );
    flv_put_byte( c, sps[1] );    /* profile */
    flv_put_byte( c, sps[2] );    /* constraint flags */
    flv_put_byte( c, sps[3] );    /* level */
    flv_put_byte( c, 0xff );      /* 4-byte lengths */
    flv_put_byte( c, 0xe1 );      /* one SPS */
    flv_put_be16( c, (uint16_t)( sps_size - 4 ) );
    flv_append_data( c, sps, sps_size - 4 );
    flv_put_byte( c, 1 );         /* one PPS */
    flv_put_be16( c, (uint16_t)( pps_size - 4 ) );
    flv_append_data( c, p_nal[1].p_payload + 4, pps_size - 4 );
    end_tag( p_flv );

    if( flv_flush_data( c ) < 0 )
        return -1;
    return sei_size + sps_size + pps_size;
}

// Adding 0.5 before the cast rounds to the nearest millisecond. With a timebase of 1/30, t = 1
// gives 33 and t = 2 gives 67.
int64_t to_ms( flv_hnd_t *p_flv, int64_t t )
{
    return (int64_t)( t * p_flv->d_timebase * 1000 + 0.5 );
}

int write_frame( hnd_t handle, uint8_t *p_nalu, int i_size, qenc_picture_t *p_picture, int i_ref_idc )
{
    (void)i_ref_idc;
    flv_hnd_t *p_flv = (flv_hnd_t *)handle;
    flv_buffer *c = p_flv->c;
    if( i_size < 0 )
        return -1;

    if( !p_flv->i_framenum )
    {
        // Moves a negative first DTS to zero: a start at -2 gives a delay of 2.
        p_flv->i_delay_time = -p_picture->i_dts;
        if( !p_flv->b_dts_compress && p_flv->i_delay_time )
            cli_log( "flv", QENC_LOG_INFO, "initial delay %" PRId64 " ms\n",
                     to_ms( p_flv, p_picture->i_pts + p_flv->i_delay_time ) );
    }

    int64_t dts, cts;
    if( p_flv->b_dts_compress )
    {
        // The second picture's distance from the first is the span into which the early timestamps
        // are squeezed.
        if( p_flv->i_framenum == 1 )
            p_flv->i_init_delta = to_ms( p_flv, p_picture->i_dts + p_flv->i_delay_time );
        // With 40 ms pictures, two delay frames and DTS from -2, the span is 40. Pictures 0 to 2
        // get 0, 13 and 26, and picture 3 has its own DTS of 40, so the order holds without
        // shifting the presentation times.
        dts = p_flv->i_framenum > p_flv->i_delay_frames
            ? to_ms( p_flv, p_picture->i_dts )
            : p_flv->i_init_delta * p_flv->i_framenum / ( p_flv->i_delay_frames + 1 );
        cts = to_ms( p_flv, p_picture->i_pts );
    }
    else
    {
        dts = to_ms( p_flv, p_picture->i_dts + p_flv->i_delay_time );
        cts = to_ms( p_flv, p_picture->i_pts + p_flv->i_delay_time );
    }

    // The first picture has no predecessor to compare with. Duplicates only cause a warning; the
    // picture is still written.
    if( p_flv->i_framenum )
    {
        if( p_flv->i_prev_dts == dts )
            cli_log( "flv", QENC_LOG_WARNING, "duplicate DTS %" PRId64 " generated by rounding\n"
                     "               decoding framerate cannot exceed 1000fps\n", dts );
        if( p_flv->i_prev_cts == cts )
            cli_log( "flv", QENC_LOG_WARNING, "duplicate CTS %" PRId64 " generated by rounding\n"
                     "               composition framerate cannot exceed 1000fps\n", cts );
    }
    p_flv->i_prev_dts = dts;
    p_flv->i_prev_cts = cts;

    start_tag( p_flv, FLV_TAG_TYPE_VIDEO, dts );
    // The high half is the frame type, 1 for a keyframe and 2 for an inter frame; the low half, 7,
    // is AVC.
    flv_put_byte( c, p_picture->b_keyframe ? 0x17 : 0x27 );
    flv_put_byte( c, 1 );  /* NAL units */
    // A 24-bit signed field, so the mask keeps the two's complement form: -1 becomes 0xffffff.
    flv_put_be24( c, (uint32_t)( cts - dts ) & 0xffffff );
    if( p_flv->sei )
    {
        flv_append_data( c, p_flv->sei, p_flv->sei_len );
        free( p_flv->sei );
        // Cleared so that the SEI goes out once only and close_file does not free it again.
        p_flv->sei = NULL;
    }
    flv_append_data( c, p_nalu, i_size );
    end_tag( p_flv );

    if( flv_flush_data( c ) < 0 )
        return -1;
    p_flv->i_framenum++;
    return i_size;
}

int close_file( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts )
{
    flv_hnd_t *p_flv = (flv_hnd_t *)handle;
    if( !p_flv )
        return 0;
    flv_buffer *c = p_flv->c;
    int ret = flv_flush_data( c );

    struct stat st;
    // A failing fstat counts as seekable; a pipe does not, and keeps its zeros.
    int b_seekable = fstat( fileno( c->fp ), &st ) || S_ISREG( st.st_mode );
    if( !ret && b_seekable )
    {
        // The last picture is taken to last as long as the step before it. With PTS ending in 98
        // and 99 at 1/25 s, this is 100 ticks, or 4 seconds.
        double total_duration = ( 2 * largest_pts - second_largest_pts ) * p_flv->d_timebase;
        if( total_duration > 0 )
        {
            fflush( c->fp );
            uint64_t filesize = c->d_total;
            if( p_flv->i_framerate_pos &&
                flv_rewrite_amf_double( c, p_flv->i_framerate_pos, p_flv->i_framenum / total_duration ) )
                ret = -1;
            // The rate is in kilobits per second: 500000 bytes over 4 seconds give 1000.
            if( flv_rewrite_amf_double( c, p_flv->i_duration_pos, total_duration ) ||
                flv_rewrite_amf_double( c, p_flv->i_filesize_pos, (double)filesize ) ||
                flv_rewrite_amf_double( c, p_flv->i_bitrate_pos, filesize * 8 / ( total_duration * 1000 ) ) )
                ret = -1;
        }
    }

    if( c->fp == stdout )
    {
        if( fflush( c->fp ) || ferror( c->fp ) )
            ret = -1;
    }
    else
    {
        if( ferror( c->fp ) )
            ret = -1;
        // fclose writes out what stdio still holds, so its failure means lost data and has to be
        // reported.
        if( fclose( c->fp ) )
            ret = -1;
    }
    // Still set when no picture was written after the headers.
    free( p_flv->sei );
    flv_free_writer( c );
    free( p_flv );
    return ret;
}

} // namespace

const cli_output_t flv_output = { open_file, set_param, write_headers, write_frame, close_file };
