/* Output modules of the front end. */
#ifndef PELLIX_FRONTEND_OUTPUT_H
#define PELLIX_FRONTEND_OUTPUT_H

#include "frontend/cli.h"

/* An output module. */
typedef struct
{
    /* The FLV, Matroska and MP4 modules rely on calls in member order, as each step leaves state
       in the handle for later ones. */
    int (*open_file)( char *psz_filename, hnd_t *p_handle, cli_output_opt_t *opt );
    int (*set_param)( hnd_t handle, qenc_param_t *p_param );
    /* Those three read p_nal as SPS, PPS and SEI, and return a byte count or a negative value. */
    int (*write_headers)( hnd_t handle, qenc_nal_t *p_nal );
    int (*write_frame)( hnd_t handle, uint8_t *p_nal, int i_size, qenc_picture_t *p_picture, int i_ref_idc );
    int (*close_file)( hnd_t handle, int64_t largest_pts, int64_t second_largest_pts );
} cli_output_t;

extern const cli_output_t raw_output;
extern const cli_output_t mkv_output;
extern const cli_output_t ts_output;
extern const cli_output_t flv_output;
extern const cli_output_t mp4_output;

#endif
