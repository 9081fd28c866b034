/* pellix_bench [--filter=text] [--iterations=n]: checks every vector member
 * this machine runs against its portable routine, then, only when all agree,
 * prints the time per call of each member and its speed-up; the member this
 * machine's flags install is marked "installed". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/checkasm/check_bitstream.h"
#include "tests/checkasm/check_dct.h"
#include "tests/checkasm/check_deblock.h"
#include "tests/checkasm/check_mc.h"
#include "tests/checkasm/check_pixel.h"
#include "tests/checkasm/check_predict.h"
#include "tests/checkasm/check_quant.h"

namespace {

using namespace pellix_check;

// Runs one function table's registry through the comparison under the flag sets derived from this
// machine's CPU, and returns the number of failures so that main can add up the tables. An empty
// failure list gives 0.
template<class Table>
int check_table( void (*init)( uint32_t, Table * ), const std::vector<entry_t<Table>> &reg, uint32_t seed, const std::string &filter )
{
    run_result_t r = run<Table>( init, reg, flag_sets( host_cpu() ), seed, filter );
    // Each failure carries the seed, since the run depends on it and repeating a failure needs the
    // same one. It goes to stderr, apart from the timings on stdout.
    for( const std::string &f : r.failures )
        fprintf( stderr, "FAILED %s (seed %u)\n", f.c_str(), seed );
    return (int)r.failures.size();
}

/* The number of lines printed. */
template<class Table>
int bench_table( void (*init)( uint32_t, Table * ), const std::vector<entry_t<Table>> &reg, int iterations, const std::string &filter )
{
    int lines = 0;
    for( const bench_line_t &l : bench<Table>( init, reg, flag_sets( host_cpu() ), iterations, filter ) )
    {
        // The name and flags columns are padded, not cut: a longer string pushes the rest of its
        // row to the right.
        printf( "%-36s %-48s %10.2f ns  x%.2f%s\n", l.name.c_str(), l.flags.c_str(), l.ns, l.speedup,
                l.installed ? "  installed" : "" );
        lines++;
    }
    return lines;
}

} // namespace

int main( int argc, char **argv )
{
    std::string filter;
    int iterations = 2000;
    for( int i = 1; i < argc; i++ )
    {
        // The lengths 9 and 13 are those of the option prefixes, so the value starts right behind
        // the equals sign. When an option is repeated, the last one wins.
        if( !strncmp( argv[i], "--filter=", 9 ) )
            filter = argv[i] + 9;
        else if( !strncmp( argv[i], "--iterations=", 13 ) && atoi( argv[i] + 13 ) > 0 )
            iterations = atoi( argv[i] + 13 );
        else
        {
            // Also reached by an iteration count that atoi reads as zero or less: "--iterations=0"
            // and "--iterations=abc" both end here with status 2, while a failed check or an empty
            // run gives 1.
            fprintf( stderr, "usage: %s [--filter=text] [--iterations=n]\n", argv[0] );
            return 2;
        }
    }
    uint32_t seed = pellix_test::test_seed();
    printf( "flags of this machine: %s\n", flag_names( host_cpu() ).c_str() );
    // The counts are added rather than joined with a short-circuit operator, so a failure in one
    // table does not keep the others from being checked. The same seed and filter go to every
    // table.
    int failures = check_table<qenc_pixel_functions_t>( qenc_pixel_init, pixel_registry(), seed, filter )
                 + check_table<qenc_mc_functions_t>( qenc_mc_init, mc_registry(), seed, filter )
                 + check_table<qenc_bitstream_functions_t>( qenc_bitstream_init, bitstream_registry(), seed, filter )
                 + check_table<qenc_quant_functions_t>( quant_init_flat, quant_registry( true ), seed, filter )
                 + check_table<qenc_dct_functions_t>( qenc_dct_init, dct_registry(), seed, filter )
                 + check_table<qenc_zigzag_functions_t>( zigzag_init_frame, zigzag_registry(), seed, filter )
                 + check_table<qenc_zigzag_functions_t>( zigzag_init_field, zigzag_registry(), seed, filter )
                 + check_table<qenc_deblock_functions_t>( deblock_init_progressive, deblock_registry(), seed, filter )
                 + check_table<qenc_predict_functions_t>( predict_init_all, predict_registry(), seed, filter );
    if( failures )
    {
        fprintf( stderr, "%d failures: no timings\n", failures );
        return 1;
    }
    int lines = bench_table<qenc_pixel_functions_t>( qenc_pixel_init, pixel_registry(), iterations, filter )
              + bench_table<qenc_mc_functions_t>( qenc_mc_init, mc_registry(), iterations, filter )
              + bench_table<qenc_bitstream_functions_t>( qenc_bitstream_init, bitstream_registry(), iterations, filter )
              + bench_table<qenc_quant_functions_t>( quant_init_flat, quant_registry( true ), iterations, filter )
              + bench_table<qenc_dct_functions_t>( qenc_dct_init, dct_registry(), iterations, filter )
              + bench_table<qenc_zigzag_functions_t>( zigzag_init_frame, zigzag_registry(), iterations, filter );
    // Frame and field scans share one registry, so this heading tells the second set of rows
    // apart. It is printed for no filter, for a piece of the prefix such as "zig", and for a
    // filter that starts with the prefix, such as "zigzag.x". It does not count towards lines.
    if( filter.empty() || std::string( "zigzag." ).find( filter ) != std::string::npos || filter.rfind( "zigzag.", 0 ) == 0 )
        printf( "field scans:\n" );
    // A separate statement, because operands of + may be evaluated in any order; only the
    // statement boundary keeps the field rows behind the heading and the frame rows before it.
    lines += bench_table<qenc_zigzag_functions_t>( zigzag_init_field, zigzag_registry(), iterations, filter )
           + bench_table<qenc_deblock_functions_t>( deblock_init_progressive, deblock_registry(), iterations, filter )
           + bench_table<qenc_predict_functions_t>( predict_init_all, predict_registry(), iterations, filter );
    /* Nothing timed is a failure: a filter that matches nothing, or tables
     * the run could not read. */
    if( !lines )
    {
        // Without a filter both inserted strings are empty and the message ends after "timed".
        fprintf( stderr, "no routine timed%s%s\n", filter.empty() ? "" : " for the filter ", filter.c_str() );
        return 1;
    }
    return 0;
}
