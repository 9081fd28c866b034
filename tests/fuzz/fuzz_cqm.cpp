/* The matrix file (--cqmfile): every list read into a bare encoder
 * record's parameters. */
#include <stdlib.h>
#include <unistd.h>

#include "common/common.h"
#include "common/cqm.h"
#include "tests/fuzz/fuzz_util.h"

static void quiet_log( void *, int, const char *, va_list ) {}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        /* The cpu detection of the defaults is slow: done once. */
        qenc_param_default( &base );
        base.pf_log = quiet_log;
        base.i_log_level = QENC_LOG_NONE;
        base_done = 1;
    }
    std::string path = fuzz_scratch_file( data, size, ".cqm" );
    qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    h->param = base;
    qenc_cqm_parse_file( h, path.c_str() );
    free( h );
    unlink( path.c_str() );
    return 0;
}
