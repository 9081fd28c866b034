/*
 * Supplies the non-template half of the routine checker: processor flag sets, guarded buffers,
 * sample patterns and the report to GoogleTest. The sets from flag_sets() drive the run template,
 * which fills one table per set, calls before_set(), seeds a context for each member it checks
 * through entry_seed() and calls after_member() once the check returns. Differences pass through
 * context_t::fail() into the run's failure list, which expect_clean() turns into test failures.
 */
#include "tests/checkasm/checkasm.h"

#include <stdio.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/common.h"

namespace pellix_check {

namespace {

struct flag_name_t { uint32_t flag; const char *name; };
// Row order fixes the order of the parts in a set's name. A bit without a row is left out of the
// name, so sets differing only in such a bit would read the same.
const flag_name_t flag_name_list[] =
{
    { QENC_CPU_MMX, "mmx" }, { QENC_CPU_MMX2, "mmx2" }, { QENC_CPU_SSE, "sse" }, { QENC_CPU_SSE2, "sse2" },
    { QENC_CPU_SSE2SLOW, "sse2slow" }, { QENC_CPU_SSE2FAST, "sse2fast" }, { QENC_CPU_SSE3, "sse3" },
    { QENC_CPU_SSSE3, "ssse3" }, { QENC_CPU_SSE4, "sse4" }, { QENC_CPU_SSE42, "sse42" }, { QENC_CPU_AVX, "avx" },
    { QENC_CPU_LZCNT, "lzcnt" }, { QENC_CPU_CACHE32, "cache32" }, { QENC_CPU_CACHE64, "cache64" },
    { QENC_CPU_FASTSHUFFLE, "fastshuffle" }, { QENC_CPU_SLOW_MOD4_STACK, "slow_mod4_stack" },
    { QENC_CPU_SSEMISALIGN, "ssemisalign" }, { QENC_CPU_SLOWCTZ, "slowctz" }, { QENC_CPU_SLOWATOM, "slowatom" },
};

} // namespace

std::string flag_names( uint32_t cpu )
{
    std::string s;
    for( const flag_name_t &f : flag_name_list )
        if( cpu & f.flag )
        {
            if( !s.empty() )
                s += '+';
            s += f.name;
        }
    return s.empty() ? "none" : s;
}

uint32_t host_cpu()
{
#if QENC_HAVE_SIMD
    return qenc_cpu_detect();
#else
    return 0;
#endif
}

std::vector<flag_set_t> flag_sets( uint32_t host )
{
    const uint32_t mmx2 = QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE;
    const uint32_t sse2 = mmx2 | QENC_CPU_SSE2;
    const uint32_t sse3 = sse2 | QENC_CPU_SSE2FAST | QENC_CPU_SSE3;
    const uint32_t levels[] =
    {
        0,
        QENC_CPU_MMX,
        mmx2,
        sse2 | QENC_CPU_SSE2SLOW,
        sse2,
        sse2 | QENC_CPU_SSE2FAST,
        sse3,
        sse3 | QENC_CPU_SSSE3,
        sse3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4,
        sse3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_SSE42,
        sse3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_SSE42 | QENC_CPU_AVX,
    };
    const uint32_t quirks[] =
    {
        0,
        QENC_CPU_CACHE32,
        QENC_CPU_CACHE64,
        QENC_CPU_CACHE64 | QENC_CPU_SSEMISALIGN,
        QENC_CPU_SSEMISALIGN,
        QENC_CPU_FASTSHUFFLE,
        QENC_CPU_FASTSHUFFLE | QENC_CPU_CACHE64,
        QENC_CPU_SLOWATOM,
        QENC_CPU_SLOWATOM | QENC_CPU_CACHE64,
        QENC_CPU_SLOW_MOD4_STACK,
        QENC_CPU_SLOW_MOD4_STACK | QENC_CPU_CACHE64,
        QENC_CPU_SSE2SLOW,
        QENC_CPU_SSE2SLOW | QENC_CPU_CACHE64,
        QENC_CPU_SLOWCTZ,
        QENC_CPU_LZCNT,
        QENC_CPU_LZCNT | QENC_CPU_SLOWCTZ,
    };
    const uint32_t hardware = QENC_CPU_ISA_MASK | QENC_CPU_SSEMISALIGN;
    std::vector<flag_set_t> sets;
    std::set<uint32_t> have;
    for( uint32_t level : levels )
        for( uint32_t quirk : quirks )
        {
            if( !level && quirk )
                continue;
            /* SSE2 flagged slow only means something where SSE2 is */
            if( ( quirk & QENC_CPU_SSE2SLOW ) && !( level & QENC_CPU_SSE2 ) )
                continue;
            uint32_t cpu = level | quirk;
            // Takes away what the host cannot execute and keeps the steering bits. On a host
            // without SSSE3, the SSSE3 level with CACHE64 shrinks to the SSE3 level with CACHE64,
            // which is already in the list and is dropped below.
            cpu = ( cpu & ~hardware ) | ( cpu & hardware & host );
            // Quirks mean nothing without MMX, so such sets collapse to 0; a host value of 0
            // therefore yields the single set "none".
            if( !( cpu & QENC_CPU_MMX ) )
                cpu = 0;
            if( have.insert( cpu ).second )
                sets.push_back( { flag_names( cpu ), cpu } );
        }
    return sets;
}

int64_t bench_t::now_ns()
{
    // The steady clock never runs backwards, so the difference of two readings cannot be negative.
    return std::chrono::duration_cast<std::chrono::nanoseconds>( std::chrono::steady_clock::now().time_since_epoch() ).count();
}

void context_t::fail( const char *fmt, ... )
{
    // Counting goes on past the fourth failure although the text is dropped; the count belongs to
    // one context, so each checked member has its own four.
    if( ++i_failures_here > 4 )
        return;
    char buf[1024];
    va_list ap;
    va_start( ap, fmt );
    vsnprintf( buf, sizeof(buf), fmt, ap );
    va_end( ap );
    failures->push_back( where + ": " + buf );
}

guarded_buf_t::guarded_buf_t( int size ) : size_( size )
{
    // One block holds margin, inside and margin: a size of 64 takes 576 bytes, with data() at
    // offset 256.
    base_ = (uint8_t *)qenc_malloc( size + 2 * MARGIN );
    memset( base_, MARKER, size + 2 * MARGIN );
}

guarded_buf_t::~guarded_buf_t() { qenc_free( base_ ); }

// Leaves the margins alone, so an earlier overrun still shows in margins_intact().
void guarded_buf_t::mark() { memset( data(), MARKER, size_ ); }

bool guarded_buf_t::margins_intact() const
{
    for( int i = 0; i < MARGIN; i++ )
        if( base_[i] != MARKER || base_[MARGIN + size_ + i] != MARKER )
            return false;
    return true;
}

uint64_t guarded_buf_t::hash() const
{
    uint64_t h = 1469598103934665603ull;
    for( int i = 0; i < size_ + 2 * MARGIN; i++ )
        h = ( h ^ base_[i] ) * 1099511628211ull;
    return h;
}

// The other buffer must be at least as large, since this one's size bounds the reads in both.
int guarded_buf_t::first_difference( const guarded_buf_t &o ) const
{
    for( int i = -MARGIN; i < size_ + MARGIN; i++ )
        if( data()[i] != o.data()[i] )
            return i;
    return -1;
}

const char *pattern_name( int pattern )
{
    // Must stay in the order of pattern_t, whose values index it.
    static const char *const names[] = { "random", "zero", "255", "checkerboard", "0/255", "narrow" };
    return pattern >= 0 && pattern < PAT_COUNT ? names[pattern] : "?";
}

void fill( uint8_t *p, int stride, int w, int h, int pattern, pellix_test::rng_t &rng )
{
    // At most 240, so that adding up to 15 for the narrow band ends at 255 and does not wrap.
    int base = rng.range( 0, 240 );
    for( int y = 0; y < h; y++ )
        for( int x = 0; x < w; x++ )
        {
            uint8_t v;
            switch( pattern )
            {
                case PAT_ZERO:    v = 0; break;
                case PAT_MAX:     v = 255; break;
                case PAT_CHECKER: v = ( (x + y) & 1 ) ? 255 : 0; break;
                case PAT_EXTREME: v = ( rng.next() & 1 ) ? 255 : 0; break;
                case PAT_NARROW:  v = (uint8_t)( base + rng.range( 0, 15 ) ); break;
                default:          v = (uint8_t)rng.next(); break;
            }
            p[y * stride + x] = v;
        }
}

void after_member()
{
    // MMX registers overlap the x87 ones; without this, later floating-point code could fail.
    qenc_cpu_emms();
}

void before_set( uint32_t cpu )
{
    if( cpu & QENC_CPU_SSEMISALIGN )
        qenc_cpu_mask_misalign();
}

uint64_t entry_seed( uint32_t seed, const std::string &name )
{
    // Mixing in the name gives a slot the same inputs whatever the filter or registry order, and
    // the same starting seed for each of its members.
    uint64_t h = 1469598103934665603ull;
    for( char c : name )
        h = ( h ^ (uint8_t)c ) * 1099511628211ull;
    return h ^ seed;
}

void expect_clean( const run_result_t &r, uint32_t seed )
{
    for( const std::string &f : r.failures )
        ADD_FAILURE() << f << " (seed " << seed << ", set PELLIX_TEST_SEED to repeat)";
    /* A run that checked nothing proves nothing: with vector routines built
     * in, a broken initialiser or processor detection would show only as
     * this. */
#if QENC_HAVE_SIMD
    if( r.tested.empty() )
        ADD_FAILURE() << "no member was checked (processor flags found: " << flag_names( host_cpu() ) << ")";
#else
    if( r.tested.empty() )
        printf( "no member checked: this build has no vector routines\n" );
#endif
}

int count_at( const run_result_t &r, const std::string &set_name )
{
    const std::string tail = " at " + set_name;
    int n = 0;
    // The " at " in the tail makes the whole set name match: "sse2" does not count "x at
    // mmx+sse2". The size test comes first because the subtraction is unsigned.
    for( const std::string &t : r.tested )
        n += t.size() > tail.size() && t.compare( t.size() - tail.size(), tail.size(), tail ) == 0;
    return n;
}

} // namespace pellix_check
