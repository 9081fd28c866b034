/* The qpfile: read for the pictures of a short encode as the encode loop
 * reads it, until it ends or is given up as bad.  The reader takes a
 * stream; the input is read from memory (a file on disk would make every
 * one of the reader's seeks a system call). */
#include <stdio.h>
#include <unistd.h>

#include "frontend/log.h"
#include "frontend/setup.h"
#include "qenc.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    cli_log_level = QENC_LOG_NONE;
    FILE *f = size ? fmemopen( (void *)data, size, "rb" ) : fopen( "/dev/null", "rb" );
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
    return 0;
}
