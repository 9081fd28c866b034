/* MP4 output with one AVC video track. */
#include "frontend/output.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "frontend/isobmff.h"

namespace {

// Collects each picture's bytes in a sample buffer and hands them to the ISO media writer with
// decode and composition times. set_param picks a timescale fine enough for the compressed
// timestamps, and write_headers stores the AVC configuration and leaves the SEI at the start of
// the buffer. write_frame appends the picture, adds the sample and empties the buffer for the
// next. close_file settles what depends on the whole track: the last duration, the edit list and
// the bitrates.
typedef struct
{
    isom_file_t *p_file;
    uint8_t *p_sample;      /* data of the pending sample */
    int i_sample_size;
    // May exceed i_sample_size, as the buffer is kept from one sample to the next.
    int i_data_size;        /* capacity of p_sample */
    int i_track;
    uint64_t i_time_res;
    // Multiplies a timestamp in timebase units to give ticks of i_time_res.
    int64_t i_time_inc;
    int64_t i_delay_time;
    int64_t i_init_delta;
    // Samples added so far; as the writer numbers samples from 1, also the number of the last one.
    int i_numframe;
    int i_delay_frames;
    int b_dts_compress;
    int i_dts_compress_multiplier;
    int b_error;
} mp4_hnd_t;

// Returns -1 for a negative size, a total beyond INT32_MAX or a failed allocation, and leaves the
// collected data as it was.
int append_sample_data( mp4_hnd_t *p_mp4, const uint8_t *data, int size )
{
    if( size < 0 || p_mp4->i_sample_size > INT32_MAX - size )
        return -1;
    int need = p_mp4->i_sample_size + size;
    if( need > p_mp4->i_data_size )
    {
        int cap = p_mp4->i_data_size > 0 ? p_mp4->i_data_size : 1024;
        // Doubles the capacity, so a need of 5000 goes from 1024 through 2048 and 4096 to 8192.
        // Where doubling would overflow, it takes exactly what is needed.
        while( cap < need )
            cap = cap > INT32_MAX / 2 ? need : cap * 2;
        // Goes to a separate pointer, because on failure the old buffer is still valid and
        // close_file has to free it.
        uint8_t *p = (uint8_t *)realloc( p_mp4->p_sample, cap );
        if( !p )
            return -1;
        p_mp4->p_sample = p;
        p_mp4->i_data_size = cap;
    }
    memcpy( p_mp4->p_sample + p_mp4->i_sample_size, data, size );
    p_mp4->i_sample_size += size;
    return 0;
}

int open_file( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt )
{
    *p_handle = NULL;
    // Opened only to learn what kind of file the name leads to; isom_open then opens it by name
    // again.
    FILE *fh = fopen( psz_filename, "w" );
    if( !fh )
        return -1;
    struct stat st;
    // A failing fstat counts as regular, so only a known pipe or device is refused.
    int b_regular = fstat( fileno( fh ), &st ) || S_ISREG( st.st_mode );
    fclose( fh );
    if( !b_regular )
    {
        cli_log( "mp4", QENC_LOG_ERROR, "MP4 output is incompatible with non-regular file `%s'\n", psz_filename );
        return -1;
    }

    mp4_hnd_t *p_mp4 = (mp4_hnd_t *)calloc( 1, sizeof(mp4_hnd_t) );
    if( !p_mp4 )
        return -1;
    p_mp4->p_file = isom_open( psz_filename );
    p_mp4->b_dts_compress = opt->use_dts_compress;
    if( !p_mp4->p_file )
    {
        free( p_mp4 );
        return -1;
    }
    isom_set_brand( p_mp4->p_file, ISOM_FOURCC( 'a', 'v', 'c', '1' ), 0 );
    *p_handle = p_mp4;
    return 0;
}

int set_param( hnd_t handle, qenc_param_t *p_param )
{
    mp4_hnd_t *p_mp4 = (mp4_hnd_t *)handle;

    p_mp4->i_delay_frames = p_param->i_bframes ? ( p_param->i_b_pyramid ? 2 : 1 ) : 0;
    // 1 without compression, otherwise the delay frames plus one, so that the start can be split
    // into that many whole steps.
    p_mp4->i_dts_compress_multiplier = p_mp4->b_dts_compress * p_mp4->i_delay_frames + 1;

    // Both sides are scaled alike, which keeps the real time: 1/25 with a multiplier of 3 becomes
    // 3/75. The product is formed in 64 bits so that the limit below can be tested.
    p_mp4->i_time_res = (uint64_t)p_param->i_timebase_den * p_mp4->i_dts_compress_multiplier;
    p_mp4->i_time_inc = (int64_t)p_param->i_timebase_num * p_mp4->i_dts_compress_multiplier;
    /* The media header holds a 32-bit timescale. */
    if( !p_mp4->i_time_res || p_mp4->i_time_res > UINT32_MAX || !p_mp4->i_time_inc )
    {
        cli_log( "mp4", QENC_LOG_ERROR, "timebase %u/%u cannot be stored\n", p_param->i_timebase_num, p_param->i_timebase_den );
        return -1;
    }

    p_mp4->i_track = isom_new_video_track( p_mp4->p_file, (uint32_t)p_mp4->i_time_res );
    if( p_mp4->i_track < 0 || isom_set_visual_info( p_mp4->p_file, p_param->i_width, p_param->i_height ) )
        return -1;

    if( p_param->vui.i_sar_width && p_param->vui.i_sar_height )
    {
        double sar = (double)p_param->vui.i_sar_width / p_param->vui.i_sar_height;
        // The track size is 16.16 fixed point, hence the shift.
        uint64_t dw = (uint64_t)p_param->i_width << 16;
        uint64_t dh = (uint64_t)p_param->i_height << 16;
        // Only one side is enlarged, never reduced: a width of 720 at 16:15 becomes 768.
        if( sar > 1.0 )
            dw = (uint64_t)( dw * sar );
        else
            dh = (uint64_t)( dh / sar );
        isom_set_pixel_aspect_ratio( p_mp4->p_file, p_param->vui.i_sar_width, p_param->vui.i_sar_height );
        isom_set_track_layout( p_mp4->p_file, (uint32_t)dw, (uint32_t)dh );
    }

    // Room for one uncompressed 8-bit 4:2:0 picture, 3110400 bytes at 1920x1080, which spares most
    // reallocations. If the size is out of range, append_sample_data starts from nothing.
    int64_t size = (int64_t)p_param->i_width * p_param->i_height * 3 / 2;
    p_mp4->i_data_size = 0;
    if( size > 0 && size < INT32_MAX )
    {
        p_mp4->p_sample = (uint8_t *)malloc( size );
        if( !p_mp4->p_sample )
            return -1;
        p_mp4->i_data_size = (int)size;
    }
    return 0;
}

int write_headers( hnd_t handle, qenc_nal_t *p_nal )
{
    mp4_hnd_t *p_mp4 = (mp4_hnd_t *)handle;

    // The 4 bytes before each parameter set are left out, while the SEI keeps its own because it
    // becomes sample data.
    int sps_size = p_nal[0].i_payload - 4;
    int pps_size = p_nal[1].i_payload - 4;
    int sei_size = p_nal[2].i_payload;
    if( isom_set_avc_config( p_mp4->p_file, p_nal[0].p_payload + 4, sps_size, p_nal[1].p_payload + 4, pps_size ) )
        return -1;
    /* The SEI starts the first sample. */
    if( append_sample_data( p_mp4, p_nal[2].p_payload, sei_size ) )
        return -1;
    return sps_size + pps_size + sei_size;
}

int write_frame( hnd_t handle, uint8_t *p_nalu, int i_size, qenc_picture_t *p_picture, int i_ref_idc )
{
    (void)i_ref_idc;
    mp4_hnd_t *p_mp4 = (mp4_hnd_t *)handle;
    int64_t dts, cts;

    if( append_sample_data( p_mp4, p_nalu, i_size ) )
        return -1;

    // Shifts the first DTS to zero when timestamps are not compressed.
    if( !p_mp4->i_numframe )
        p_mp4->i_delay_time = -p_picture->i_dts;

    if( p_mp4->b_dts_compress )
    {
        // Has to be set before it is used just below; for picture 0 it does not matter, as it is
        // multiplied by zero.
        if( p_mp4->i_numframe == 1 )
            p_mp4->i_init_delta = ( p_picture->i_dts + p_mp4->i_delay_time ) * p_mp4->i_time_inc;
        // At 3/75 with two delay frames and DTS from -2, i_init_delta is 3. Pictures 0 to 2 get 0,
        // 1 and 2, and picture 3, whose DTS is 1, gets 3, so decode times keep rising without
        // delaying presentation.
        dts = p_mp4->i_numframe > p_mp4->i_delay_frames
            ? p_picture->i_dts * p_mp4->i_time_inc
            : p_mp4->i_numframe * ( p_mp4->i_init_delta / p_mp4->i_dts_compress_multiplier );
        cts = p_picture->i_pts * p_mp4->i_time_inc;
    }
    else
    {
        dts = ( p_picture->i_dts + p_mp4->i_delay_time ) * p_mp4->i_time_inc;
        cts = ( p_picture->i_pts + p_mp4->i_delay_time ) * p_mp4->i_time_inc;
    }

    int64_t offset = cts - dts;
    // The offset is stored as a signed 32-bit value, so a larger one is refused before the cast
    // could cut it.
    if( offset < INT32_MIN || offset > INT32_MAX )
        return -1;
    if( isom_add_sample( p_mp4->p_file, p_mp4->p_sample, p_mp4->i_sample_size, dts, (int32_t)offset, p_picture->b_keyframe ) )
        return -1;
    // Empties the buffer but keeps its memory for the next picture.
    p_mp4->i_sample_size = 0;
    p_mp4->i_numframe++;
    return i_size;
}

int close_file( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts )
{
    mp4_hnd_t *p_mp4 = (mp4_hnd_t *)handle;
    if( !p_mp4 )
        return 0;
    isom_file_t *f = p_mp4->p_file;
    free( p_mp4->p_sample );

    if( p_mp4->i_track > 0 && isom_get_sample_count( f ) )
    {
        /* The last picture lasts as long as the step between the last two
         * presentation times. */
        int64_t mdhd_duration = ( 2 * largest_pts - second_largest_pts ) * p_mp4->i_time_inc;
        // Equal durations mean that the last sample already has the right length.
        if( mdhd_duration != (int64_t)isom_get_media_duration( f ) )
        {
            int64_t last_dts = 0;
            isom_get_sample_info( f, p_mp4->i_numframe, NULL, &last_dts, NULL );
            // The last sample is stretched to the end of the track: 100 ticks in all and a last
            // DTS of 99 leave 1. If nothing is left, the step between the last two presentation
            // times is used.
            int64_t last_duration = mdhd_duration - last_dts;
            if( last_duration <= 0 )
                last_duration = ( largest_pts - second_largest_pts ) * p_mp4->i_time_inc;
            if( last_duration > 0 && last_duration <= UINT32_MAX )
                isom_set_last_sample_duration( f, (uint32_t)last_duration );
        }

        /* Presentation starts at the first picture. */
        int32_t first_offset = 0;
        // The first sample's offset is the media time at which its picture appears, and the edit
        // starts playback there.
        isom_get_sample_info( f, 1, NULL, NULL, &first_offset );
        if( first_offset )
        {
            // Edit durations count in the movie's timescale: 100 ticks at 25 become 2400 at 600.
            uint64_t duration = (uint64_t)( mdhd_duration * ( (double)isom_get_movie_timescale( f ) / p_mp4->i_time_res ) );
            isom_append_edit( f, duration, first_offset );
        }

        /* Average and peak (over one second windows) bitrates. */
        uint64_t timescale = isom_get_media_timescale( f );
        uint32_t count = isom_get_sample_count( f );
        uint64_t total = 0, window = 0, max_window = 0;
        uint32_t largest = 0;
        int64_t window_start = 0;
        for( uint32_t i = 0; i < count; i++ )
        {
            uint32_t size;
            int64_t dts;
            // Sample numbers start at 1. A failed read only ends the loop, and the bitrates then
            // rest on the samples read so far.
            if( isom_get_sample_info( f, i + 1, &size, &dts, NULL ) )
            {
                cli_log( "mp4", QENC_LOG_ERROR, "failure reading back frame %u\n", i );
                break;
            }
            if( size > largest )
                largest = size;
            total += size;
            window += size;
            // dts counts in media ticks, so adding the timescale moves the limit one second on.
            if( dts > window_start + (int64_t)timescale )
            {
                if( window > max_window )
                    max_window = window;
                window_start = dts;
                window = 0;
            }
        }
        /* A clip shorter than one window still has a peak. */
        if( window > max_window )
            max_window = window;
        // 1000000 bytes over 4 seconds give an average of 2000000 bits per second; a duration of
        // zero gives 0 instead of a division by it.
        double seconds = (double)isom_get_media_duration( f ) / timescale;
        uint64_t avg = seconds > 0 ? (uint64_t)( total / seconds ) * 8 : 0;
        max_window *= 8;
        // The fields hold 32 bits, so larger rates are capped rather than wrapped round.
        isom_set_bitrate( f, largest, max_window > UINT32_MAX ? UINT32_MAX : (uint32_t)max_window,
                          avg > UINT32_MAX ? UINT32_MAX : (uint32_t)avg );
    }

    isom_set_visual_pl( f, 0x15 );
    // Reached also when no sample was added; the result of closing the file is what the caller
    // gets.
    int ret = isom_close( f );
    free( p_mp4 );
    return ret;
}

} // namespace

const cli_output_t mp4_output = { open_file, set_param, write_headers, write_frame, close_file };
