/* The qpfile: read for the pictures of a short encode as the encode loop
 * reads it, until it ends or is given up as bad. */
#include <stdio.h>
#include <unistd.h>

#include "frontend/log.h"
#include "frontend/setup.h"
#include "qenc.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    cli_log_level = QENC_LOG_NONE;
    std::string path = fuzz_scratch_file( data, size, ".qp" );
    FILE *f = fopen( path.c_str(), "rb" );
    if( !f )
        abort();
    for( int i = 0; i < 256 && f; i++ )
    {
        qenc_picture_t pic;
        qenc_picture_init( &pic );
        cli_read_qpfile( &f, &pic, i );
    }
    if( f )
        fclose( f );
    unlink( path.c_str() );
    return 0;
}
