/* The statistics files a later pass reads: the input's first line gives the
 * encoder's settings ("WxH" and key=value words, as --stats' pass would be
 * set up), the bytes after it up to the first NUL are the text file and
 * the rest is the macroblock-tree file.  The text is read and checked as
 * the encoder's rate-control set-up reads it; then every frame asks for
 * its type and, with the macroblock-tree, its tree offsets, as encode asks
 * for them, in input order.  No encoder is opened: the readers get a bare
 * encoder record holding what they look at. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/common.h"
#include "encoder/ratecontrol.h"
#include "encoder/ratecontrol_stats.h"
#include "tests/fuzz/fuzz_util.h"

static void quiet_log( void *, int, const char *, va_list ) {}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static const int debug = getenv( "PELLIX_FUZZ_DEBUG" ) != NULL;
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        /* The cpu detection of the defaults is slow: done once. */
        qenc_param_default( &base );
        base_done = 1;
    }

    fuzz_reader_t r = { data, size };
    std::string line = r.line();

    qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    h->param = base;
    h->param.pf_log = quiet_log;
    h->param.i_log_level = debug ? QENC_LOG_WARNING : QENC_LOG_NONE;
    if( debug )
        h->param.pf_log = qenc_log_default;
    h->param.i_width = 64;
    h->param.i_height = 48;
    h->param.i_fps_num = 25;
    h->param.i_fps_den = 1;
    /* 16 MB rows and columns at most: the record buffers are the reader's,
     * the picture's size is not. */
    if( line.find( '\0' ) != std::string::npos || fuzz_param_words( &h->param, line ) ||
        h->param.i_width < 1 || h->param.i_width > 256 || h->param.i_height < 1 || h->param.i_height > 256 ||
        h->param.i_fps_num <= 0 || h->param.i_fps_den <= 0 )
    {
        qenc_param_cleanup( &h->param );
        free( h );
        return 0;
    }
    fuzz_picture_timebase( &h->param );
    h->mb.i_mb_width = ( h->param.i_width + 15 ) / 16;
    h->mb.i_mb_height = ( h->param.i_height + 15 ) / 16;
    h->mb.i_mb_stride = h->mb.i_mb_width;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    h->frames.b_have_lowres = 1;

    std::string stats = fuzz_stats_files( r.p, r.left );
    h->param.rc.psz_stat_in = (char *)stats.c_str();
    h->param.rc.b_stat_read = 1;

    qenc_ratecontrol_t *rc = (qenc_ratecontrol_t *)qenc_malloc( sizeof(qenc_ratecontrol_t) );
    memset( rc, 0, sizeof(qenc_ratecontrol_t) );
    rc->i_mb_count = h->mb.i_mb_count;
    h->rc = rc;
    int ok = qenc_ratecontrol_stats_read( h, rc ) == 0;
    if( debug )
        fprintf( stderr, "fuzz: %dx%d, stats %s, %d entries\n", h->param.i_width, h->param.i_height,
                 ok ? "read" : "refused", rc->num_entries );
    if( ok )
    {
        /* The frame record the tree offsets land in; the fallback to
         * adaptive quantisation of frames without a record needs the
         * picture, which is not the reader's: it is left neutral. */
        h->param.rc.i_aq_mode = 0;
        h->param.analyse.i_weightp = 0;
        qenc_frame_t *frame = (qenc_frame_t *)calloc( 1, sizeof(qenc_frame_t) );
        frame->f_qp_offset = (float *)calloc( h->mb.i_mb_count, sizeof(float) );
        frame->i_inv_qscale_factor = (uint16_t *)calloc( h->mb.i_mb_count, sizeof(uint16_t) );
        int entries = rc->num_entries, read = 0;
        for( int i = 0; i < entries && h->param.rc.b_stat_read; i++ )
        {
            qenc_ratecontrol_2pass_frame_type( h, i );
            frame->i_frame = i;
            if( h->param.rc.b_mbtree && qenc_mbtree_read( h, frame, NULL ) < 0 )
                break;
            read++;
        }
        /* One frame past the end: the decision goes on without them. */
        qenc_ratecontrol_2pass_frame_type( h, entries );
        if( debug )
            fprintf( stderr, "fuzz: %d of %d frames took their statistics\n", read, entries );
        free( frame->f_qp_offset );
        free( frame->i_inv_qscale_factor );
        free( frame );
    }
    qenc_ratecontrol_delete( h );
    qenc_param_cleanup( &h->param );
    free( h );
    fuzz_stats_files_remove( stats );
    return 0;
}
