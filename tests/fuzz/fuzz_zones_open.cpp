/* Zones through a whole encoder open (the slow path; the zones target
 * drives the parser alone): the input's first byte picks the rate control (constant QP,
 * CRF or average bitrate) and the frame count, the rest is the --zones text;
 * the encoder opens a small picture with them and codes a few frames. */
#include <string.h>

#include "common/common.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    fuzz_reader_t r = { data, size };
    uint32_t mode = r.get( 1 );
    std::string zones( (const char *)r.p, r.left );
    if( zones.find( '\0' ) != std::string::npos )
        return 0;
    qenc_param_t param;
    qenc_param_default_preset( &param, "ultrafast", NULL );
    param.i_log_level = QENC_LOG_NONE;
    param.i_width = 32;
    param.i_height = 32;
    param.i_threads = 1;
    param.i_bframes = ( mode >> 4 ) & 3;
    static const char *rc[][2] = { { "qp", "26" }, { "crf", "23" }, { "bitrate", "300" } };
    qenc_param_parse( &param, rc[( mode & 3 ) % 3][0], rc[( mode & 3 ) % 3][1] );
    if( qenc_param_parse( &param, "zones", zones.c_str() ) == 0 )
        fuzz_encode( &param, NULL, 0, 1 + ( ( mode >> 2 ) & 3 ) * 3 );
    qenc_param_cleanup( &param );
    return 0;
}
