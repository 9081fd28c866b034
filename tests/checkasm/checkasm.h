/* A table-driven checker of routine tables: every member that an initialiser
 * installs for some processor is run against the portable member of the same
 * slot on random and extreme inputs, once per distinct routine pointer.
 *
 * A table registers one entry per slot: a display name ("pixel.satd[8x4]"),
 * how to get the slot from an initialised table, and a checker that calls the
 * portable and the tested routine on the same inputs and reports differences.
 * Checkers of common routine kinds live beside each table's registry.
 *
 * A new table needs a registry function and one test:
 *
 *     std::vector<entry_t<qenc_dct_functions_t>> dct_registry()
 *     {
 *         return { make_entry<qenc_dct_functions_t>( "dct.sub4x4_dct",
 *                      []( const qenc_dct_functions_t &t ) { return t.sub4x4_dct; },
 *                      []( auto ref, auto tst, context_t &c ) { ... c.fail( "..." ); } ) };
 *     }
 *     auto r = run<qenc_dct_functions_t>( qenc_dct_init, dct_registry(), flag_sets( host_cpu() ), seed );
 *     expect_clean( r, seed );
 *
 * Initialisers with more arguments are wrapped in a lambda taking (cpu,
 * table).  A checker that needs other slots of the same tables (a cache form,
 * a helper routine) registers with make_entry's sibling form: build the
 * entry_t directly with a check taking the two whole tables.  New vector
 * members need no new test code: the run finds them by pointer. */
#ifndef PELLIX_TESTS_CHECKASM_H
#define PELLIX_TESTS_CHECKASM_H

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace pellix_check {

/* One processor to pretend to be. */
struct flag_set_t
{
    std::string name;
    uint32_t cpu;
};

/* "mmx+mmx2+sse+sse2+cache64" */
std::string flag_names( uint32_t cpu );

/* The flags of this machine; with vector code left out of the build, 0. */
uint32_t host_cpu();

/* The cumulative instruction-set levels (none, MMX, MMXEXT, SSE2 slow, SSE2,
 * SSE2 fast, SSE3, SSSE3, SSE4.1, SSE4.2, AVX), each also with the cache-line
 * and quirk variants (slow bit scans and LZCNT among them).  Instruction-set
 * bits and the misaligned-SSE mode are masked by host_cpu (so nothing runs that this processor cannot execute);
 * the other quirk bits only steer the initialisers and are kept.  Duplicates
 * after masking are dropped; the first set is always 0. */
std::vector<flag_set_t> flag_sets( uint32_t host );

/* What a checker works with: a seeded generator and the failure list. */
struct context_t
{
    pellix_test::rng_t rng;
    std::string where;                    /* "pixel.sad[8x8] at mmx+mmx2" */
    std::vector<std::string> *failures;
    int i_failures_here = 0;

    context_t( uint64_t seed, std::string w, std::vector<std::string> *f )
        : rng( seed ), where( std::move( w ) ), failures( f ) {}
    /* Records a difference; only the first few per member are kept. */
    void fail( const char *fmt, ... ) __attribute__((format(printf, 2, 3)));
    bool failed() const { return i_failures_here > 0; }
    int range( int lo, int hi ) { return rng.range( lo, hi ); }
};

/* A byte buffer whose size bytes are surrounded by margins of a marker value.
 * data() is 16-byte aligned (allocated by the core's allocator), so callers
 * choose misalignment explicitly by offset. */
class guarded_buf_t
{
public:
    static constexpr int MARGIN = 256;
    static constexpr uint8_t MARKER = 0xA5;
    explicit guarded_buf_t( int size );
    ~guarded_buf_t();
    guarded_buf_t( const guarded_buf_t & ) = delete;
    guarded_buf_t &operator=( const guarded_buf_t & ) = delete;
    uint8_t *data() { return base_ + MARGIN; }
    const uint8_t *data() const { return base_ + MARGIN; }
    int size() const { return size_; }
    /* Fills the whole inside with the marker (for outputs). */
    void mark();
    /* True when both margins still hold the marker. */
    bool margins_intact() const;
    /* A hash of the inside and the margins, to see that inputs stay unchanged. */
    uint64_t hash() const;
    /* Index of the first differing byte of the insides (margins included), or -1. */
    int first_difference( const guarded_buf_t &o ) const;
private:
    uint8_t *base_;
    int size_;
};

/* Input patterns: random, all 0, all 255, a 0/255 checkerboard, random 0 or
 * 255 per sample, random in a narrow band (small differences). */
enum pattern_t { PAT_RANDOM, PAT_ZERO, PAT_MAX, PAT_CHECKER, PAT_EXTREME, PAT_NARROW, PAT_COUNT };
const char *pattern_name( int pattern );
void fill( uint8_t *p, int stride, int w, int h, int pattern, pellix_test::rng_t &rng );

/* Timing of one routine: run() calls the body iterations times and keeps
 * the best of a few rounds, in nanoseconds per call. */
struct bench_t
{
    int iterations = 1000;
    double ns = 0;
    template<class F>
    void run( F body )
    {
        double best = -1;
        for( int round = 0; round < 3; round++ )
        {
            int64_t t0 = now_ns();
            for( int i = 0; i < iterations; i++ )
                body();
            double d = (double)( now_ns() - t0 ) / iterations;
            if( best < 0 || d < best )
                best = d;
        }
        ns = best;
    }
    static int64_t now_ns();
};

/* One slot of a table; bench is optional. */
template<class Table>
struct entry_t
{
    std::string name;
    std::function<const void *( const Table & )> member;
    std::function<void( const Table &ref, const Table &tst, context_t & )> check;
    std::function<void( const Table &t, bench_t & )> bench = nullptr;
};

/* get(table) returns the slot's value (a routine pointer, or a pointer to a
 * table of routines); check(ref_value, tested_value, context). */
template<class Table, class Get, class Check>
entry_t<Table> make_entry( std::string name, Get get, Check check )
{
    return { std::move( name ),
             [get]( const Table &t ) { return reinterpret_cast<const void *>( get( t ) ); },
             [get, check]( const Table &r, const Table &t, context_t &c ) { check( get( r ), get( t ), c ); } };
}

/* The same with a benchmark: bench(value, timing) calls the value on fixed
 * inputs inside timing.run(). */
template<class Table, class Get, class Check, class Bench>
entry_t<Table> make_entry( std::string name, Get get, Check check, Bench bench )
{
    entry_t<Table> e = make_entry<Table>( std::move( name ), get, check );
    e.bench = [get, bench]( const Table &t, bench_t &b ) { bench( get( t ), b ); };
    return e;
}

struct run_result_t
{
    std::vector<std::string> tested;      /* "name at flags" of each member run */
    std::vector<std::string> failures;
};

/* Calls qenc_cpu_emms (after MMX members) and switches the misaligned-SSE
 * mode on when a set asks for it; kept out of the template. */
void after_member();
void before_set( uint32_t cpu );
uint64_t entry_seed( uint32_t seed, const std::string &name );

/* Runs every registered slot over the flag sets.  init fills a table for the
 * given flags.  The portable table is init(0); a member is tested when its
 * pointer differs from the portable slot's and has not been tested in that
 * slot before.  Only names containing filter are run. */
template<class Table>
run_result_t run( const std::function<void( uint32_t, Table * )> &init, const std::vector<entry_t<Table>> &registry,
                  const std::vector<flag_set_t> &sets, uint32_t seed, const std::string &filter = "" )
{
    run_result_t result;
    Table ref;
    memset( &ref, 0, sizeof(ref) );
    init( 0, &ref );
    std::set<std::pair<std::string, const void *>> seen;
    for( const flag_set_t &set : sets )
    {
        Table tst;
        memset( &tst, 0, sizeof(tst) );
        init( set.cpu, &tst );
        before_set( set.cpu );
        for( const entry_t<Table> &e : registry )
        {
            if( !filter.empty() && e.name.find( filter ) == std::string::npos )
                continue;
            const void *p = e.member( tst );
            if( !p || p == e.member( ref ) || !seen.insert( { e.name, p } ).second )
                continue;
            std::string where = e.name + " at " + set.name;
            context_t ctx( entry_seed( seed, e.name ), where, &result.failures );
            e.check( ref, tst, ctx );
            after_member();
            result.tested.push_back( where );
        }
    }
    return result;
}

/* Runs every checker with the given table as both reference and tested
 * table: shows that the checkers themselves stay inside their buffers and
 * find no difference where there is none. */
template<class Table>
run_result_t self_check( const Table &table, const std::vector<entry_t<Table>> &registry, uint32_t seed )
{
    run_result_t result;
    for( const entry_t<Table> &e : registry )
    {
        if( !e.member( table ) )
            continue;
        context_t ctx( entry_seed( seed, e.name ), e.name + " against itself", &result.failures );
        e.check( table, table, ctx );
        result.tested.push_back( e.name );
    }
    return result;
}

/* Times every distinct member that has a benchmark, portable ones included,
 * and prints each with its speed-up over the portable member of its slot. */
struct bench_line_t
{
    std::string name, flags;
    double ns, speedup;
    /* The member this machine's own flags install (the portable routine's
     * line when no vector member is). */
    bool installed = false;
};
template<class Table>
std::vector<bench_line_t> bench( const std::function<void( uint32_t, Table * )> &init, const std::vector<entry_t<Table>> &registry,
                                 const std::vector<flag_set_t> &sets, int iterations, const std::string &filter = "" )
{
    std::vector<bench_line_t> lines;
    Table ref;
    memset( &ref, 0, sizeof(ref) );
    init( 0, &ref );
    for( const entry_t<Table> &e : registry )
    {
        if( !e.bench || !e.member( ref ) || ( !filter.empty() && e.name.find( filter ) == std::string::npos ) )
            continue;
        bench_t b;
        b.iterations = iterations;
        e.bench( ref, b );
        after_member();
        double portable = b.ns;
        /* A member is timed at the first set that installs it, which may
         * carry a quirk flag this machine lacks; the member of the machine's
         * own flags is marked (and timed at them when no set installs it). */
        Table host;
        memset( &host, 0, sizeof(host) );
        init( host_cpu(), &host );
        const void *installed = e.member( host );
        lines.push_back( { e.name, "none", portable, 1.0, installed == e.member( ref ) } );
        std::set<const void *> seen = { e.member( ref ) };
        std::vector<flag_set_t> all = sets;
        all.push_back( { flag_names( host_cpu() ), host_cpu() } );
        for( const flag_set_t &set : all )
        {
            Table tst;
            memset( &tst, 0, sizeof(tst) );
            init( set.cpu, &tst );
            const void *p = e.member( tst );
            if( !p || !seen.insert( p ).second )
                continue;
            before_set( set.cpu );
            e.bench( tst, b );
            after_member();
            lines.push_back( { e.name, set.name, b.ns, b.ns > 0 ? portable / b.ns : 0, p == installed } );
        }
    }
    return lines;
}

/* Reports every failure of a run to GoogleTest, with the seed. */
void expect_clean( const run_result_t &r, uint32_t seed );

/* The number of members a run checked at the flag set of that name. */
int count_at( const run_result_t &r, const std::string &set_name );

} // namespace pellix_check

#endif
