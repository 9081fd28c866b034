/* Matroska output with one AVC video track. */
#include "frontend/output.h"

#include <stdlib.h>
#include <string.h>

#include "frontend/matroska_ebml.h"
#include "frontend/version.h"

// Writes one AVC track through the EBML writer. mkv_set_param works out frame duration and display
// size, which mkv_write_headers passes on with an AVC configuration record it builds from the SPS
// and PPS. That method also opens the first frame and puts the SEI in it, so b_writing_frame tells
// mkv_write_frame to add to that frame instead of starting another. Each picture then completes
// its frame with a timestamp in nanoseconds.
#define STR2( x ) #x
// The extra level expands the argument first; STR2 alone would give the macro's name instead of
// its value.
#define STR( x ) STR2( x )

/* Block timecodes count in this many nanoseconds. */
#define MKV_TIMESCALE 50000

typedef struct
{
    ebml_writer_t *w;
    int width, height, d_width, d_height;
    int display_size_units;
    int64_t frame_duration;  /* nanoseconds; 0 for variable-rate input */
    // Set while a started frame has not yet been given its timestamp and flags.
    int b_writing_frame;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
} mkv_hnd_t;

// The handle stays NULL unless both the record and its writer exist.
static int mkv_open_file( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt )
{
    (void)opt;
    *p_handle = NULL;
    mkv_hnd_t *p_mkv = (mkv_hnd_t *)calloc( 1, sizeof(mkv_hnd_t) );
    if( !p_mkv )
        return -1;
    p_mkv->w = ebml_writer_new( psz_filename );
    if( !p_mkv->w )
    {
        free( p_mkv );
        return -1;
    }
    *p_handle = p_mkv;
    return 0;
}

static int mkv_set_param( hnd_t handle, qenc_param_t *p_param )
{
    mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;
    if( p_param->i_fps_num > 0 && !p_param->b_vfr_input )
        p_mkv->frame_duration = (int64_t)1000000000 * p_param->i_fps_den / p_param->i_fps_num;
    else
        p_mkv->frame_duration = 0;

    p_mkv->width = p_mkv->d_width = p_param->i_width;
    p_mkv->height = p_mkv->d_height = p_param->i_height;
    p_mkv->display_size_units = 0;
    // Square or unset sample aspect keeps the coded size. At 4:3 a width of 720 is shown as 960;
    // at 3:4 a height of 480 is shown as 640.
    if( p_param->vui.i_sar_width && p_param->vui.i_sar_height &&
        p_param->vui.i_sar_width != p_param->vui.i_sar_height )
    {
        /* Stretch one side so that the display shows the sample aspect. */
        if( p_param->vui.i_sar_width > p_param->vui.i_sar_height )
            p_mkv->d_width = (int)( (int64_t)p_param->vui.i_sar_width * p_mkv->width / p_param->vui.i_sar_height );
        else
            p_mkv->d_height = (int)( (int64_t)p_param->vui.i_sar_height * p_mkv->height / p_param->vui.i_sar_width );
    }
    p_mkv->i_timebase_num = p_param->i_timebase_num;
    p_mkv->i_timebase_den = p_param->i_timebase_den;
    return 0;
}

static int mkv_write_headers( hnd_t handle, qenc_nal_t *p_nal )
{
    mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;

    /* SPS, PPS and SEI, each after a 4-byte length. */
    int sps_size = p_nal[0].i_payload - 4;
    int pps_size = p_nal[1].i_payload - 4;
    int sei_size = p_nal[2].i_payload;
    uint8_t *sps = p_nal[0].p_payload + 4;
    uint8_t *pps = p_nal[1].p_payload + 4;
    uint8_t *sei = p_nal[2].p_payload;

    // The sizes come from mkv_set_param, so headers written before it has run are refused here.
    if( !p_mkv->width || !p_mkv->height || !p_mkv->d_width || !p_mkv->d_height )
        return -1;
    /* The record needs the SPS's three bytes after its NAL header, and 16-bit lengths. */
    if( sps_size < 4 || sps_size > 0xffff || pps_size < 1 || pps_size > 0xffff || sei_size < 0 )
        return -1;

    // Eleven fixed bytes plus both parameter sets: an SPS of 20 bytes and a PPS of 4 need 35.
    int avcC_len = 5 + 1 + 2 + sps_size + 1 + 2 + pps_size;
    uint8_t *avcC = (uint8_t *)malloc( avcC_len );
    if( !avcC )
        return -1;
    avcC[0] = 1;
    // sps[0] is the NAL header; the next three bytes are profile, constraint flags and level.
    avcC[1] = sps[1];
    avcC[2] = sps[2];
    avcC[3] = sps[3];
    avcC[4] = 0xff; /* 4-byte lengths */
    avcC[5] = 0xe1; /* one SPS */
    // Lengths are stored high byte first: 300 becomes 0x01, 0x2c.
    avcC[6] = (uint8_t)( sps_size >> 8 );
    avcC[7] = (uint8_t)sps_size;
    memcpy( avcC + 8, sps, sps_size );
    avcC[8 + sps_size] = 1; /* one PPS */
    avcC[9 + sps_size] = (uint8_t)( pps_size >> 8 );
    avcC[10 + sps_size] = (uint8_t)pps_size;
    memcpy( avcC + 11 + sps_size, pps, pps_size );

    int ret = ebml_write_header( p_mkv->w, QENC_CORE_NAME " core " STR( QENC_CORE_BUILD ) " " QENC_CORE_REV_HASH,
                                 "V_MPEG4/ISO/AVC", avcC, avcC_len, p_mkv->frame_duration, MKV_TIMESCALE,
                                 p_mkv->width, p_mkv->height, p_mkv->d_width, p_mkv->d_height,
                                 p_mkv->display_size_units );
    free( avcC );
    if( ret < 0 )
        return ret;

    /* The SEI goes out with the first coded picture. */
    if( ebml_start_frame( p_mkv->w ) < 0 || ebml_add_frame_data( p_mkv->w, sei, sei_size ) < 0 )
        return -1;
    // Leaves the frame open for the first mkv_write_frame, which would otherwise start a second
    // one and part the SEI from its picture.
    p_mkv->b_writing_frame = 1;
    return sei_size + sps_size + pps_size;
}

static int mkv_write_frame( hnd_t handle, uint8_t *p_nalu, int i_size, qenc_picture_t *p_picture, int i_ref_idc )
{
    (void)i_ref_idc;
    mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;
    if( !p_mkv->b_writing_frame )
    {
        if( ebml_start_frame( p_mkv->w ) < 0 )
            return -1;
        p_mkv->b_writing_frame = 1;
    }
    if( i_size < 0 || ebml_add_frame_data( p_mkv->w, p_nalu, i_size ) < 0 )
        return -1;
    // Guards the division below.
    if( !p_mkv->i_timebase_den )
        return -1;
    // Worked out in floating point, because the product with 1e9 could overflow 64 bits for a
    // large PTS. A PTS of 3 at 1/25 s gives 120000000 ns.
    int64_t i_stamp = (int64_t)( (long double)p_picture->i_pts * p_mkv->i_timebase_num * 1e9 / p_mkv->i_timebase_den + 0.5 );
    // Cleared before the call, so the next picture starts a frame of its own.
    p_mkv->b_writing_frame = 0;
    if( ebml_set_frame_flags( p_mkv->w, i_stamp, p_picture->b_keyframe, p_picture->i_type == QENC_TYPE_B ) < 0 )
        return -1;
    return i_size;
}

static int mkv_close_file( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts )
{
    mkv_hnd_t *p_mkv = (mkv_hnd_t *)handle;
    if( !p_mkv )
        return 0;
    // The step between the two highest presentation times, in nanoseconds, is handed to the writer
    // for the final picture; it stays 0 when no timebase was set.
    int64_t i_last_delta = 0;
    if( p_mkv->i_timebase_den )
        i_last_delta = (int64_t)( (long double)( largest_pts - second_largest_pts ) * p_mkv->i_timebase_num * 1e9 /
                                  p_mkv->i_timebase_den + 0.5 );
    int ret = ebml_close( p_mkv->w, i_last_delta );
    free( p_mkv );
    return ret;
}

const cli_output_t mkv_output = { mkv_open_file, mkv_set_param, mkv_write_headers, mkv_write_frame, mkv_close_file };
