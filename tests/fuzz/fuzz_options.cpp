/* The command line: the input's lines are the arguments after the program
 * name, read by the same parser main uses (presets, tunes, every option,
 * the option strings inside them, --ts-extra, the file names). */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "frontend/log.h"
#include "frontend/options.h"
#include "qenc.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    static int quiet = 0;
    if( !quiet )
    {
        /* Help and version texts go to standard output: away with them. */
        int fd = open( "/dev/null", O_WRONLY );
        if( fd >= 0 )
        {
            dup2( fd, 1 );
            close( fd );
        }
        quiet = 1;
    }
    std::string text( (const char *)data, size );
    std::vector<std::string> args = { "pellix" };
    size_t pos = 0;
    while( pos < text.size() && args.size() < 64 )
    {
        size_t end = text.find( '\n', pos );
        if( end == std::string::npos )
            end = text.size();
        std::string a = text.substr( pos, end - pos );
        pos = end + 1;
        if( a.find( '\0' ) == std::string::npos )
            args.push_back( a );
    }
    std::vector<char *> argv;
    for( auto &a : args )
        argv.push_back( (char *)a.c_str() );
    argv.push_back( nullptr );
    int saved_level = cli_log_level;
    cli_log_level = QENC_LOG_NONE;
    opterr = 0;
    /* Zeroed as main zeroes them: cleaning up is then right on every path. */
    qenc_param_t param;
    cli_opt_t opt;
    cli_parse_t p;
    memset( &param, 0, sizeof(param) );
    memset( &opt, 0, sizeof(opt) );
    memset( &p, 0, sizeof(p) );
    int r = cli_parse( (int)args.size(), argv.data(), &param, &opt, &p );
    cli_parse_clean( &opt, &p );
    (void)r;
    qenc_param_cleanup( &param );
    cli_log_level = saved_level;
    fflush( stdout );
    return 0;
}
