/* The statistics files through a whole encoder open and a short encode
 * (the slow path; the stats target drives the readers alone): the input is
 * laid out as the stats target's (settings line, text file, NUL, tree
 * file).  A pass that reads statistics opens with them, plans the stream
 * when it has a bitrate, and codes as many small grey pictures as the text
 * has frames (at most 12); its own statistics are never written. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/common.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        /* The defaults of a first pass, with the cheapest analysis: the
         * statistics do not depend on it. */
        qenc_param_default( &base );
        const char *fast[][2] = { { "subme", "1" }, { "me", "dia" }, { "ref", "1" }, { "trellis", "0" },
                                  { "partitions", "none" }, { "threads", "1" } };
        for( auto &kv : fast )
            if( qenc_param_parse( &base, kv[0], kv[1] ) )
                abort();
        base.i_log_level = getenv( "PELLIX_FUZZ_DEBUG" ) ? QENC_LOG_WARNING : QENC_LOG_NONE;
        base.i_fps_num = 25;
        base.i_fps_den = 1;
        base_done = 1;
    }

    fuzz_reader_t r = { data, size };
    std::string line = r.line();
    /* The pictures the text file holds, up to the NUL before the tree. */
    int frames = 0;
    for( size_t i = 0; i < r.left && r.p[i]; i++ )
        frames += r.p[i] == ';';
    frames = QENC_MIN( frames, 12 );

    qenc_param_t param = base;
    param.i_width = 64;
    param.i_height = 48;
    /* Small pictures, one thread; no file is written or read but the two
     * scratch files. */
    if( line.find( '\0' ) != std::string::npos || fuzz_param_words( &param, line ) || param.i_width < 16 ||
        param.i_width > 192 || param.i_height < 16 || param.i_height > 192 || param.i_fps_num <= 0 ||
        param.i_fps_den <= 0 || param.i_fps_num / param.i_fps_den > 1000 )
    {
        qenc_param_cleanup( &param );
        return 0;
    }
    fuzz_picture_timebase( &param );
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.psz_dump_yuv = NULL;
    param.psz_cqmfile = NULL;
    param.i_frames = QENC_MIN( QENC_MAX( param.i_frames, 0 ), frames );

    std::string stats = fuzz_stats_files( r.p, r.left );
    param.rc.psz_stat_in = (char *)stats.c_str();
    param.rc.psz_stat_out = (char *)"/nonexistent/never-written.log";
    param.rc.b_stat_read = 1;
    param.rc.b_stat_write = 0;
    if( frames )
        fuzz_encode( &param, NULL, 0, frames );
    qenc_param_cleanup( &param );
    fuzz_stats_files_remove( stats );
    return 0;
}
