/* The parameter parser: lines of name=value (a line without '=' is a bare
 * name, as the command line's flags are) applied in turn to the defaults,
 * then the parameters written back as text. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/common.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static qenc_param_t base;
    static int base_done;
    if( !base_done )
    {
        /* The cpu detection of the defaults is slow: done once. */
        qenc_param_default( &base );
        base.i_log_level = QENC_LOG_NONE;
        base_done = 1;
    }
    std::string text( (const char *)data, size );
    qenc_param_t param = base;
    size_t pos = 0;
    while( pos <= text.size() )
    {
        size_t end = text.find( '\n', pos );
        if( end == std::string::npos )
            end = text.size();
        std::string line = text.substr( pos, end - pos );
        pos = end + 1;
        if( line.empty() || line.find( '\0' ) != std::string::npos )
            continue;
        size_t eq = line.find( '=' );
        if( eq == std::string::npos )
            qenc_param_parse( &param, line.c_str(), NULL );
        else
        {
            std::string name = line.substr( 0, eq ), value = line.substr( eq + 1 );
            qenc_param_parse( &param, name.c_str(), value.c_str() );
        }
    }
    char *s = qenc_param2string( &param, 1 );
    qenc_free( s );
    qenc_param_cleanup( &param );
    return 0;
}
