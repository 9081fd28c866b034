/* A reference of the H.264 deblocking sample filters (clause 8.7.2.3 and
 * 8.7.2.4) written from the standard's equations, with its tables read from
 * the shared folder. */
#ifndef PELLIX_TESTS_DEBLOCK_REFERENCE_H
#define PELLIX_TESTS_DEBLOCK_REFERENCE_H

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tests/support/test_support.h"

namespace deblock_ref {

// Loads the filter tables and filters one line of samples across an edge, for tests to compare
// deblocking code with. The tables are read once, on the first call of get(), and shared from then
// on; ok stays false and the arrays stay unset when a file has the wrong number of entries, so
// check ok before filtering. filter_line clips its indices, decides from p1, p0, q0 and q1 whether
// the line is filtered, then takes the normal path for bS 1 to 3 or the strong one for 4, and
// counts what it did.
struct tables_t
{
    int alpha[52], beta[52], tc0[52][3], qpc[52];
    bool ok = false;

    tables_t()
    {
        std::vector<long> ab = pellix_test::read_table_numbers( "deblock_alpha_beta.txt" );
        std::vector<long> tc = pellix_test::read_table_numbers( "deblock_tc0.txt" );
        std::vector<long> cq = pellix_test::read_table_numbers( "chroma_qp_table.txt" );
        if( ab.size() != 52*3 || tc.size() != 52*4 || cq.size() != 52*2 )
            return;
        for( int i = 0; i < 52; i++ )
        {
            // Column 0 of each row is skipped: row 2 takes its alpha from ab[7] and its beta from
            // ab[8].
            alpha[i] = (int)ab[3*i + 1];
            beta[i]  = (int)ab[3*i + 2];
            for( int b = 0; b < 3; b++ )
                tc0[i][b] = (int)tc[4*i + 1 + b];
            qpc[i] = (int)cq[2*i + 1];
        }
        ok = true;
    }

    static const tables_t &get()
    {
        static tables_t t;
        return t;
    }
};

inline int clip3( int lo, int hi, int v ) { return v < lo ? lo : v > hi ? hi : v; }
inline int clip1( int v ) { return clip3( 0, 255, v ); }

/* What the reference saw, so that tests can prove every branch ran. */
struct coverage_t
{
    long filtered = 0, skipped = 0;
    long normal_p1 = 0, normal_q1 = 0, delta_clipped = 0, pixel_clipped = 0;
    long strong_p = 0, strong_q = 0, strong_weak = 0;
};

/* Filters one line across an edge: s points at q0, xs steps across the edge.
 * qp_av is the averaged QP of the edge (qPav), offsets are the slice's
 * FilterOffsetA/B.  bS 0..4. */
inline void filter_line( uint8_t *s, intptr_t xs, int bS, bool chroma, int index_a, int index_b, coverage_t *cov = nullptr )
{
    const tables_t &T = tables_t::get();
    coverage_t dummy;
    coverage_t &c = cov ? *cov : dummy;
    index_a = clip3( 0, 51, index_a );
    index_b = clip3( 0, 51, index_b );
    int alpha = T.alpha[index_a];
    int beta  = T.beta[index_b];
    int p0 = s[-1*xs], p1 = s[-2*xs], q0 = s[0], q1 = s[1*xs];
    bool filter = bS != 0 && abs( p0 - q0 ) < alpha && abs( p1 - p0 ) < beta && abs( q1 - q0 ) < beta;
    if( !filter )
    {
        c.skipped++;
        return;
    }
    c.filtered++;
    // Chroma changes only p0 and q0, so p2 and q2 are not read from memory; the zeros have no
    // effect, as later uses of ap and aq depend on chroma being false.
    int p2 = chroma ? 0 : s[-3*xs], q2 = chroma ? 0 : s[2*xs];
    int ap = abs( p2 - p0 ), aq = abs( q2 - q0 );
    if( bS < 4 )
    {
        int tc0 = T.tc0[index_a][bS - 1];
        int tc = chroma ? tc0 + 1 : tc0 + ( ap < beta ) + ( aq < beta );
        // With p1 = p0 = 100 and q0 = q1 = 108, raw is ( 32 - 8 + 4 ) >> 3 = 3; a tc of 2 cuts it
        // to 2, giving 102 and 106.
        int raw = ( ( ( q0 - p0 ) << 2 ) + ( p1 - q1 ) + 4 ) >> 3;
        int delta = clip3( -tc, tc, raw );
        c.delta_clipped += delta != raw;
        c.pixel_clipped += clip1( p0 + delta ) != p0 + delta || clip1( q0 - delta ) != q0 - delta;
        s[-1*xs] = (uint8_t)clip1( p0 + delta );
        s[0]     = (uint8_t)clip1( q0 - delta );
        if( !chroma && ap < beta )
        {
            // The formula uses the p0 and q0 saved at the start, so the stores above do not affect
            // it.
            s[-2*xs] = (uint8_t)( p1 + clip3( -tc0, tc0, ( p2 + ( ( p0 + q0 + 1 ) >> 1 ) - ( p1 << 1 ) ) >> 1 ) );
            c.normal_p1 += tc0 != 0;
        }
        if( !chroma && aq < beta )
        {
            s[1*xs] = (uint8_t)( q1 + clip3( -tc0, tc0, ( q2 + ( ( p0 + q0 + 1 ) >> 1 ) - ( q1 << 1 ) ) >> 1 ) );
            c.normal_q1 += tc0 != 0;
        }
        return;
    }
    // With alpha 40 the limit is 12, so a step of 11 counts as small and 12 does not.
    bool small = abs( p0 - q0 ) < ( ( alpha >> 2 ) + 2 );
    if( !chroma && ap < beta && small )
    {
        int p3 = s[-4*xs];
        s[-1*xs] = (uint8_t)( ( p2 + 2*p1 + 2*p0 + 2*q0 + q1 + 4 ) >> 3 );
        s[-2*xs] = (uint8_t)( ( p2 + p1 + p0 + q0 + 2 ) >> 2 );
        s[-3*xs] = (uint8_t)( ( 2*p3 + 3*p2 + p1 + p0 + q0 + 4 ) >> 3 );
        c.strong_p++;
    }
    else
    {
        s[-1*xs] = (uint8_t)( ( 2*p1 + p0 + q1 + 2 ) >> 2 );
        c.strong_weak++;
    }
    // The q side is decided on its own: one side can get the long filter while the other changes a
    // single sample.
    if( !chroma && aq < beta && small )
    {
        int q3 = s[3*xs];
        s[0]     = (uint8_t)( ( p1 + 2*p0 + 2*q0 + 2*q1 + q2 + 4 ) >> 3 );
        s[1*xs]  = (uint8_t)( ( p0 + q0 + q1 + q2 + 2 ) >> 2 );
        s[2*xs]  = (uint8_t)( ( 2*q3 + 3*q2 + q1 + q0 + p0 + 4 ) >> 3 );
        c.strong_q++;
    }
    else
        s[0] = (uint8_t)( ( 2*q1 + q0 + p1 + 2 ) >> 2 );
}

} // namespace deblock_ref

#endif
