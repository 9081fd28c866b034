/* Shared helpers of the test programs. */
#ifndef PELLIX_TESTS_SUPPORT_H
#define PELLIX_TESTS_SUPPORT_H

#include <stdint.h>
#include <string>
#include <vector>

/* PELLIX_TEST_ASAN is 1 in an AddressSanitizer build (gcc or clang): heap
 * figures and address-space limits mean nothing there. */
#if defined( __SANITIZE_ADDRESS__ )
#define PELLIX_TEST_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define PELLIX_TEST_ASAN 1
#endif
#endif
#ifndef PELLIX_TEST_ASAN
#define PELLIX_TEST_ASAN 0
#endif

namespace pellix_test {

/* Paths of the shared folder's standard tables and clips, and of the tools. */
std::string shared_dir();
std::string table_path( const std::string &name );
std::string media_path( const std::string &name );
std::string ffmpeg_bin();
std::string ffprobe_bin();
std::string binary_dir();
std::string source_dir();

/* A fresh empty directory for one test's files under the build tree. It is
 * removed when the test passes and kept when it fails, so a failure can be
 * looked at (PELLIX_KEEP_SCRATCH=1 keeps them all). */
std::string scratch_dir( const std::string &name );

/* Reads a whole file; false when it cannot be opened. */
bool read_file( const std::string &path, std::vector<uint8_t> &out );
bool write_file( const std::string &path, const void *data, size_t size );

/* Runs a shell command, returns its exit status; its standard output and
 * standard error are captured into *out when given. */
int run_command( const std::string &cmd, std::string *out = nullptr );

/* Reads the numbers of a table file of the shared folder, skipping its
 * '#' comment lines; the layout of each file is in its own header. */
std::vector<long> read_table_numbers( const std::string &name );

/* The seed of this run: PELLIX_TEST_SEED when set, else a fixed default.
 * Printed once, so a failure can be reproduced. */
uint32_t test_seed();

/* A small deterministic random generator (xorshift). */
struct rng_t
{
    uint64_t s;
    explicit rng_t( uint64_t seed ) : s( seed * 0x9E3779B97F4A7C15ull + 1 ) {}
    uint32_t next()
    {
        s ^= s << 13; s ^= s >> 7; s ^= s << 17;
        return (uint32_t)( s >> 16 );
    }
    int range( int lo, int hi ) { return lo + (int)( next() % (uint32_t)( hi - lo + 1 ) ); }
};

} // namespace pellix_test

#endif
