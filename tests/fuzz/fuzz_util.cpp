#include "tests/fuzz/fuzz_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "frontend/log.h"

std::string fuzz_scratch_file( const uint8_t *data, size_t size, const char *suffix )
{
    const char *dir = getenv( "TMPDIR" );
    std::string path = std::string( dir && *dir ? dir : "/tmp" ) + "/pellix-fuzz-" + std::to_string( getpid() ) + suffix;
    FILE *f = fopen( path.c_str(), "wb" );
    if( !f || ( size && fwrite( data, 1, size, f ) != size ) || fclose( f ) )
    {
        fprintf( stderr, "fuzz: cannot write the scratch file %s\n", path.c_str() );
        abort();
    }
    return path;
}

void fuzz_quiet( void )
{
    cli_log_level = -1;
}
