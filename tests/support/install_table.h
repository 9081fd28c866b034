/* Which member a routine-table initialiser installs for a set of processor
 * flags: rows of {flags, slot, expected member} compared as pointers.
 * Nothing is executed, so every quirk combination is checked on any host.
 * Each table's test keeps only its rows and its call of the initialiser. */
#ifndef PELLIX_TESTS_INSTALL_TABLE_H
#define PELLIX_TESTS_INSTALL_TABLE_H

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/cpu.h"

namespace pellix_test {

/* The flag levels of the instruction-set ladder, each with all below it. */
namespace cpu_level {
constexpr uint32_t MMX2 = QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE;
constexpr uint32_t SSE2 = MMX2 | QENC_CPU_SSE2;
constexpr uint32_t SSE3 = SSE2 | QENC_CPU_SSE3;
constexpr uint32_t SSSE3 = SSE3 | QENC_CPU_SSSE3;
constexpr uint32_t SSE4 = SSSE3 | QENC_CPU_SSE4;
constexpr uint32_t AVX = SSE4 | QENC_CPU_SSE42 | QENC_CPU_AVX;
} // namespace cpu_level

/* One expectation: after initialising a table of type T with `cpu` (and
 * the table's own variant, such as a matrix choice), slot holds expect. */
template <class T>
struct install_row_t
{
    uint32_t cpu;
    const char *slot;
    const void *( *get )( const T & );
    const void *expect;   /* nullptr: the slot stays empty */
    int variant = 0;
};

/* In a row: the slot's name and its reader (for a table type the test
 * names table_t), and a member as the pointer compared. */
#define SLOT( e ) #e, []( const table_t &t ) { return (const void *)t.e; }
#define MEMBER( f ) (const void *)( f )

/* Checks every row: the table starts filled with a marker, so a slot the
 * initialiser leaves alone shows as neither the member nor empty.  init is
 * called as init( row, &table ). */
template <class T, size_t N, class Init>
void expect_installs( const install_row_t<T> ( &rows )[N], Init init )
{
    static_assert( N > 0, "an install table needs rows" );
    for( const install_row_t<T> &row : rows )
    {
        T t;
        memset( (void *)&t, 0x5a, sizeof(t) );
        init( row, &t );
        EXPECT_EQ( row.get( t ), row.expect ) << row.slot << " with flags 0x" << std::hex << row.cpu << std::dec
                                              << ( row.variant ? " variant " + std::to_string( row.variant ) : "" );
    }
}

/* Every combination of `bits` on top of `base`, the empty one first. */
template <size_t K>
std::vector<uint32_t> flag_combinations( uint32_t base, const uint32_t ( &bits )[K] )
{
    static_assert( K > 0 && K < 32, "between 1 and 31 flags" );
    std::vector<uint32_t> all;
    for( uint32_t m = 0; m < ( 1u << K ); m++ )
    {
        uint32_t cpu = base;
        for( size_t b = 0; b < K; b++ )
            if( m & ( 1u << b ) )
                cpu |= bits[b];
        all.push_back( cpu );
    }
    return all;
}

} // namespace pellix_test

#endif
