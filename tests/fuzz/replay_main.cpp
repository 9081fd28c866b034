/* Runs a fuzz target over files and directories of inputs without libFuzzer:
 * the normal build runs every committed corpus this way under CTest.  Fails
 * when an input cannot be read or when no input ran at all (an empty or
 * misplaced corpus would otherwise pass). */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_util.h"

static int replay_file( const std::string &path )
{
    FILE *f = fopen( path.c_str(), "rb" );
    if( !f )
    {
        fprintf( stderr, "replay: cannot open %s\n", path.c_str() );
        return -1;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    for( size_t n; ( n = fread( chunk, 1, sizeof(chunk), f ) ) > 0; )
        buf.insert( buf.end(), chunk, chunk + n );
    int err = ferror( f );
    fclose( f );
    if( err )
    {
        fprintf( stderr, "replay: cannot read %s\n", path.c_str() );
        return -1;
    }
    /* A copy of exactly the input's size, so a read past its end is seen by
     * the sanitizers as it is under libFuzzer. */
    uint8_t *data = (uint8_t *)malloc( buf.size() ? buf.size() : 1 );
    std::copy( buf.begin(), buf.end(), data );
    LLVMFuzzerTestOneInput( data, buf.size() );
    free( data );
    return 0;
}

int main( int argc, char **argv )
{
    int ran = 0;
    for( int i = 1; i < argc; i++ )
    {
        struct stat st;
        if( stat( argv[i], &st ) )
        {
            fprintf( stderr, "replay: no such input %s\n", argv[i] );
            return 1;
        }
        std::vector<std::string> files;
        if( S_ISDIR( st.st_mode ) )
        {
            DIR *d = opendir( argv[i] );
            if( !d )
                return 1;
            for( struct dirent *e; ( e = readdir( d ) ); )
                if( e->d_name[0] != '.' )
                    files.push_back( std::string( argv[i] ) + "/" + e->d_name );
            closedir( d );
            std::sort( files.begin(), files.end() );
        }
        else
            files.push_back( argv[i] );
        for( auto &f : files )
        {
            if( replay_file( f ) )
                return 1;
            ran++;
        }
    }
    if( !ran )
    {
        fprintf( stderr, "replay: no input ran\n" );
        return 1;
    }
    printf( "replay: %d input%s ran\n", ran, ran > 1 ? "s" : "" );
    return 0;
}
