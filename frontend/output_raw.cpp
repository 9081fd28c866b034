/* Raw Annex B byte stream output. */
#include "frontend/output.h"

#include <string.h>

static int raw_open_file( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt )
{
    (void)opt;
    // A lone "-" selects standard output, which raw_close_file later flushes but leaves open.
    if( !strcmp( psz_filename, "-" ) )
        *p_handle = stdout;
    else if( !( *p_handle = fopen( psz_filename, "w+b" ) ) )
        return -1;
    return 0;
}

static int raw_set_param( hnd_t handle, qenc_param_t *p_param )
{
    (void)handle;
    (void)p_param;
    return 0;
}

static int raw_write_headers( hnd_t handle, qenc_nal_t *p_nal )
{
    /* SPS, PPS and SEI are contiguous in memory. */
    int size = p_nal[0].i_payload + p_nal[1].i_payload + p_nal[2].i_payload;
    // One write starting at the first NAL covers all three. With an item count of 1, fwrite
    // returns 1 or 0, so a partial write counts as a failure.
    if( fwrite( p_nal[0].p_payload, size, 1, (FILE *)handle ) )
        return size;
    return -1;
}

static int raw_write_frame( hnd_t handle, uint8_t *p_nalu, int i_size, qenc_picture_t *p_picture, int i_ref_idc )
{
    (void)p_picture;
    (void)i_ref_idc;
    // An empty frame must return before fwrite, which gives 0 for a zero size and would look like
    // an error.
    if( i_size <= 0 )
        return 0;
    if( fwrite( p_nalu, i_size, 1, (FILE *)handle ) )
        return i_size;
    return -1;
}

static int raw_close_file( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts )
{
    (void)largest_pts;
    (void)second_largest_pts;
    FILE *f = (FILE *)handle;
    if( !f )
        return 0;
    /* A write that failed only when the buffer went out is an error too. */
    if( f == stdout )
        return fflush( f ) || ferror( f ) ? -1 : 0;
    // The error flag has to be read before fclose ends the stream.
    int err = ferror( f );
    return fclose( f ) || err ? -1 : 0;
}

const cli_output_t raw_output = { raw_open_file, raw_set_param, raw_write_headers, raw_write_frame, raw_close_file };
