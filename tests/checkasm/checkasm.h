/* A table-driven checker of routine tables: every member that an initialiser
 * installs for some processor is run against the portable member of the same
 * slot on random and extreme inputs, once per distinct routine pointer.
 *
 * A table registers one entry per slot: a display name ("pixel.satd[8x4]"),
 * how to get the slot from an initialised table, and a checker that calls the
 * portable and the tested routine on the same inputs and reports differences.
 * Checkers of common routine kinds live beside each table's registry. */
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
 * and quirk variants.  Instruction-set bits and the misaligned-SSE mode are
 * masked by host_cpu (so nothing runs that this processor cannot execute);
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

/* One slot of a table. */
template<class Table>
struct entry_t
{
    std::string name;
    std::function<const void *( const Table & )> member;
    std::function<void( const Table &ref, const Table &tst, context_t & )> check;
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

/* Reports every failure of a run to GoogleTest, with the seed. */
void expect_clean( const run_result_t &r, uint32_t seed );

} // namespace pellix_check

#endif
