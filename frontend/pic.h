/* Front-end pictures and colour spaces. */
#ifndef PELLIX_FRONTEND_PIC_H
#define PELLIX_FRONTEND_PIC_H

#include <stdint.h>

/* Colour-space word: the low byte is the colour space, the upper bits flags.
 * The first three colour spaces and the first two flags mean the same as in
 * the encoder's qenc_image_t. */
#define CLI_CSP_MASK       0x00ff
#define CLI_CSP_NONE       0x0000
#define CLI_CSP_I420       0x0001 /* yuv 4:2:0 planar */
#define CLI_CSP_YV12       0x0002 /* yvu 4:2:0 planar */
#define CLI_CSP_NV12       0x0003 /* yuv 4:2:0, chroma interleaved */
#define CLI_CSP_I422       0x0004 /* yuv 4:2:2 planar */
#define CLI_CSP_I444       0x0005 /* yuv 4:4:4 planar */
#define CLI_CSP_BGR        0x0006 /* packed bgr 24 bits */
#define CLI_CSP_BGRA       0x0007 /* packed bgr 32 bits */
#define CLI_CSP_RGB        0x0008 /* packed rgb 24 bits */
#define CLI_CSP_MAX        0x0009
#define CLI_CSP_VFLIP      0x1000 /* stored bottom row first */
#define CLI_CSP_HIGH_DEPTH 0x2000 /* 16-bit samples */
#define CLI_CSP_OTHER      0x4000 /* a Libav pixel format, its number in the low byte */

#define CLI_MAX_PLANES 4

typedef struct
{
    const char *name;
    int planes;
    float width[CLI_MAX_PLANES];  /* samples per pixel of each plane */
    float height[CLI_MAX_PLANES];
    int mod_width;                /* multiples a crop must keep */
    int mod_height;
} cli_csp_t;

extern const cli_csp_t cli_csps[];

typedef struct
{
    int csp;
    int width;
    int height;
    int planes;
    uint8_t *plane[CLI_MAX_PLANES];
    int stride[CLI_MAX_PLANES];   /* bytes */
} cli_image_t;

/* A zeroed record means "no picture". */
typedef struct cli_pic_t
{
    cli_image_t img;
    int64_t pts;        /* timebase units */
    int64_t duration;   /* timebase units */
    void *opaque;       /* private to the module that filled the picture */
} cli_pic_t;

int cli_csp_is_invalid( int csp );
int cli_csp_depth_factor( int csp );
const cli_csp_t *cli_get_csp( int csp );
/* Bytes of one plane; 0 for an invalid word or a plane the colour space lacks. */
uint64_t cli_pic_plane_size( int csp, int width, int height, int plane );

int  cli_pic_alloc( cli_pic_t *pic, int csp, int width, int height );
void cli_pic_clean( cli_pic_t *pic );
int  cli_pic_copy( cli_pic_t *out, cli_pic_t *in );
void cli_plane_copy( uint8_t *dst, int i_dst, const uint8_t *src, int i_src, int w, int h );

/* The colour space of a name (without case, from the last row down); 0 when
 * none matches. */
int cli_csp_from_name( const char *psz_name );

#endif
