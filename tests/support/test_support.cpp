/*
 * Gives test programs their paths, scratch directories, file and shell access, number tables and
 * random seed. Directories handed out by scratch_dir are recorded in a mutex-guarded registry, and
 * a GoogleTest listener installed during static initialisation empties it as tests and the program
 * end. Making and removing directories both go through run_command, so they rely on a POSIX shell.
 * Paths come from macros set at build time, of which only the shared folder can be replaced
 * through the environment.
 */
#include "tests/support/test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace pellix_test {

namespace {

/* The scratch directories made while a test runs are removed when it passes
 * (a failed test keeps its files to be looked at; PELLIX_KEEP_SCRATCH=1 keeps
 * every test's), and those made outside a test when the whole program
 * passes: the suite writes several gigabytes of streams and reconstructions
 * over a run, more than a small disk holds. */
struct scratch_registry_t
{
    std::mutex lock;
    std::vector<std::string> test_dirs;
    std::vector<std::string> program_dirs;
};

scratch_registry_t &scratch_registry()
{
    // Built on first use, so it is ready whatever the order in which static objects are
    // initialised.
    static scratch_registry_t r;
    return r;
}

bool keep_scratch()
{
    const char *env = getenv( "PELLIX_KEEP_SCRATCH" );
    // Unset, empty and exactly "0" mean no; "00" or "no" would mean yes.
    return env && *env && strcmp( env, "0" );
}

void remove_dirs( std::vector<std::string> &dirs, bool remove )
{
    // The list is emptied even when nothing is to be deleted, so a failed test's directories are
    // not removed by a later test that passes. Swapping also lets the slow rm commands run without
    // the lock.
    std::vector<std::string> taken;
    {
        std::lock_guard<std::mutex> g( scratch_registry().lock );
        taken.swap( dirs );
    }
    if( remove && !keep_scratch() )
        for( const std::string &d : taken )
            run_command( "rm -rf '" + d + "'" );
}

struct scratch_cleaner_t : public ::testing::EmptyTestEventListener
{
    void OnTestEnd( const ::testing::TestInfo &info ) override
    {
        remove_dirs( scratch_registry().test_dirs, info.result() && info.result()->Passed() );
    }
    void OnTestProgramEnd( const ::testing::UnitTest &unit ) override
    {
        remove_dirs( scratch_registry().program_dirs, unit.Passed() );
    }
};

// The comma expression makes the registration an initialiser, so it happens before any test runs.
// GoogleTest owns the appended listener and deletes it.
const bool scratch_cleaner_installed =
    ( ::testing::UnitTest::GetInstance()->listeners().Append( new scratch_cleaner_t ), true );

} // namespace

std::string shared_dir()
{
    const char *env = getenv( "PELLIX_SHARED" );
    return env && *env ? env : PELLIX_SHARED_DIR;
}
std::string table_path( const std::string &name ) { return shared_dir() + "/h264-tables/" + name; }
std::string media_path( const std::string &name ) { return shared_dir() + "/media/" + name; }
std::string ffmpeg_bin() { return PELLIX_FFMPEG_BIN; }
std::string ffprobe_bin() { return PELLIX_FFPROBE_BIN; }
std::string binary_dir() { return PELLIX_BINARY_DIR; }
std::string source_dir() { return PELLIX_SOURCE_DIR; }

std::string scratch_dir( const std::string &name )
{
    std::string dir = binary_dir() + "/test-scratch/" + name;
    // Asking twice for one name wipes the earlier files. The path stands in single quotes, so the
    // name must not contain one.
    run_command( "rm -rf '" + dir + "' && mkdir -p '" + dir + "'" );
    (void)scratch_cleaner_installed;
    scratch_registry_t &r = scratch_registry();
    std::lock_guard<std::mutex> g( r.lock );
    // There is no current test during suite or global set-up; such directories may serve several
    // tests and stay until the program ends.
    if( ::testing::UnitTest::GetInstance()->current_test_info() )
        r.test_dirs.push_back( dir );
    else
        r.program_dirs.push_back( dir );
    return dir;
}

bool read_file( const std::string &path, std::vector<uint8_t> &out )
{
    std::ifstream f( path, std::ios::binary );
    if( !f )
        return false;
    out.assign( std::istreambuf_iterator<char>( f ), std::istreambuf_iterator<char>() );
    return true;
}

bool write_file( const std::string &path, const void *data, size_t size )
{
    FILE *f = fopen( path.c_str(), "wb" );
    if( !f )
        return false;
    // An empty buffer may come with a null pointer, so fwrite is skipped for it.
    bool ok = size == 0 || fwrite( data, 1, size, f ) == size;
    // fclose stands first so that it runs even after a short write; it also reports errors in
    // flushing buffered data.
    return fclose( f ) == 0 && ok;
}

int run_command( const std::string &cmd, std::string *out )
{
    std::string full = cmd + " 2>&1";
    FILE *p = popen( full.c_str(), "r" );
    if( !p )
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even when no output is wanted, or the command could block on a full
    // pipe. Output is appended to what *out already holds.
    while( (n = fread( buf, 1, sizeof(buf), p )) > 0 )
        if( out )
            out->append( buf, n );
    int status = pclose( p );
    if( WIFEXITED( status ) )
        return WEXITSTATUS( status );
    return -1;
}

std::vector<long> read_table_numbers( const std::string &name )
{
    std::vector<long> v;
    std::ifstream f( table_path( name ) );
    std::string line;
    while( std::getline( f, line ) )
    {
        size_t hash = line.find( '#' );
        if( hash != std::string::npos )
            line.erase( hash );
        // Turns C initialiser punctuation into blanks: "{1,2};" yields 1 and 2.
        for( char &c : line )
            if( c == ',' || c == '{' || c == '}' || c == ';' || c == ':' )
                c = ' ';
        std::istringstream is( line );
        std::string tok;
        while( is >> tok )
        {
            char *e;
            // Base 0 reads 0x1F as 31 and 010 as octal 8. A token with anything left over, such as
            // "4x4", is dropped whole.
            long x = strtol( tok.c_str(), &e, 0 );
            if( *e == 0 )
                v.push_back( x );
        }
    }
    return v;
}

uint32_t test_seed()
{
    // The static initialiser runs once, so later calls return the same seed without printing
    // again.
    static uint32_t seed = [] {
        const char *env = getenv( "PELLIX_TEST_SEED" );
        uint32_t s = env ? (uint32_t)strtoul( env, nullptr, 0 ) : 20261221u;
        fprintf( stderr, "test seed %u (set PELLIX_TEST_SEED to repeat)\n", s );
        return s;
    }();
    return seed;
}

} // namespace pellix_test
