/*
 * Checks the deblocking tables, edge filters, boundary strengths and routine table against an
 * independent model. For the filters, a 48 x 48 plane is shaped around the thresholds and copied;
 * deblock_ref filters one copy line by line, the routine under test filters the other, and the
 * whole planes are compared. The geometry helpers describe an edge once, so the same loops serve
 * vertical, horizontal and interlaced forms. The strength tests fill a small macroblock cache, and
 * for the interlaced rules also a small frame whose current macroblock must be selected after its
 * field flags and types are set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/deblock.h"
#if QENC_HAVE_SIMD
#include "common/x86/deblock.h"
#endif
#include "tests/predict/deblock_reference.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* ---- Threshold tables ---- */

TEST( DeblockTables, MatchTheStandardOverTheWholeIndexRange )
{
    // The reference tables are loaded rather than compiled in, so a failed load has to end the
    // test here before their contents are compared.
    const deblock_ref::tables_t &T = deblock_ref::tables_t::get();
    ASSERT_TRUE( T.ok ) << "standard tables missing from the shared folder";
    for( int index = -24; index <= 63; index++ )
    {
        // The tables under test run past the standard's 0..51 at both ends, which lets callers add
        // slice offsets to QP without clipping. Index -10, stored at entry 14, must therefore
        // repeat row 0, and index 60, at entry 84, must repeat row 51.
        int c = deblock_ref::clip3( 0, 51, index );
        EXPECT_EQ( T.alpha[c], qenc_deblock_alpha_table[index + 24] ) << "alpha " << index;
        EXPECT_EQ( T.beta[c], qenc_deblock_beta_table[index + 24] ) << "beta " << index;
        // Column 0 belongs to strength 0 and holds -1, the mark for a segment that is not
        // filtered. It must stay distinct from a real tC0 of 0, which still lets p0 and q0 move.
        EXPECT_EQ( -1, qenc_deblock_tc0_table[index + 24][0] ) << "tc0 bS 0 at " << index;
        // The reference has no column for strength 0, so its columns sit one lower than those of
        // the table under test.
        for( int b = 1; b <= 3; b++ )
            EXPECT_EQ( T.tc0[c][b - 1], qenc_deblock_tc0_table[index + 24][b] ) << "tc0 bS " << b << " at " << index;
    }
    /* QP 51 with the largest offset is the last entry */
    EXPECT_EQ( 255, qenc_deblock_alpha_table[51 + 12 + 24] );
    EXPECT_EQ( 18, qenc_deblock_beta_table[51 + 12 + 24] );
    EXPECT_EQ( 25, qenc_deblock_tc0_table[51 + 12 + 24][3] );
}

/* ---- Edge filters against the standard ---- */

constexpr int W = 48;          /* plane width and height */
// The value is 784. A 16-sample edge starting here leaves 16 bytes on both sides and 16 rows above
// and below, so a stray write near the edge lands inside the plane and shows up in the comparison.
constexpr int EDGE = 16 + 16*W; /* the edge pointer, (16, 16) */

/* One line of an edge as the reference sees it. */
struct line_t { intptr_t off; intptr_t xs; int seg; };

// The vertical and horizontal names give the direction of the edge itself: V edges are filtered
// along a row, H edges along a column. The MBAFF forms are vertical edges that visit every second
// row.
enum geometry_e { LUMA_V, LUMA_H, CHROMA_V, CHROMA_H, LUMA_MBAFF, CHROMA_MBAFF };

// Lists the lines that cross an edge. For a line, off leads from the edge pointer to its q0
// sample, xs is the step from one sample to the next across the edge, with p0 at -xs, and seg
// picks the strength out of bS[4].
std::vector<line_t> lines_of( int g )
{
    std::vector<line_t> v;
    switch( g )
    {
        case LUMA_V:       for( int l = 0; l < 16; l++ ) v.push_back( { l*W, 1, l/4 } ); break;
        case LUMA_H:       for( int l = 0; l < 16; l++ ) v.push_back( { l, W, l/4 } ); break;
        // The two chroma components are interleaved, so neighbouring samples of one component lie
        // 2 bytes apart and c selects the component. A strength covers two rows here: row 5 uses
        // segment 2 for both components.
        case CHROMA_V:     for( int r = 0; r < 8; r++ ) for( int c = 0; c < 2; c++ ) v.push_back( { r*W + c, 2, r/2 } ); break;
        // Across a horizontal edge the interleaving does not matter, because the sample above is
        // of the same component. Sixteen bytes are eight component pairs, so four bytes per
        // strength are two pairs.
        case CHROMA_H:     for( int l = 0; l < 16; l++ ) v.push_back( { l, W, l/4 } ); break;
        // Only eight lines are filtered, two rows apart, because the lines in between belong to
        // the other field. Two lines share a strength.
        case LUMA_MBAFF:   for( int l = 0; l < 8; l++ ) v.push_back( { l*2*W, 1, l/2 } ); break;
        case CHROMA_MBAFF: for( int l = 0; l < 4; l++ ) v.push_back( { l*2*W, 2, l } ); break;
    }
    return v;
}

// The interlaced filters get a doubled stride, which makes their consecutive lines the rows 0, 2,
// 4 and so on that lines_of lists. The two must stay in step.
intptr_t stride_of( int g ) { return g == LUMA_MBAFF || g == CHROMA_MBAFF ? 2*W : W; }
bool chroma_of( int g ) { return g == CHROMA_V || g == CHROMA_H || g == CHROMA_MBAFF; }

/* Random content, then each line of the edge shaped around alpha and beta so
 * that every branch of the filters is taken: steps just inside and outside
 * the thresholds, the strong filter's |p0 - q0| bound, and values at 0/255. */
void shape_plane( std::vector<uint8_t> &plane, int g, int alpha, int beta, rng_t &rng )
{
    // The background is random too, so a filter that writes next to its lines is unlikely to leave
    // the same value there by chance.
    for( auto &b : plane )
        b = (uint8_t)rng.range( 0, 255 );
    for( const line_t &ln : lines_of( g ) )
    {
        uint8_t *s = plane.data() + EDGE + ln.off;
        // A kind is drawn per line, so one edge mixes filtered and skipped lines, and a vector
        // routine has to mask them individually.
        int kind = rng.range( 0, 4 );
        if( kind == 4 )
            continue; /* fully random line */
        // One third of the lines start near 0, one third near 255 and one third anywhere. The
        // first two are what make the final clip of a filtered pixel happen.
        int base = rng.range( 0, 2 ) == 0 ? rng.range( 0, 6 ) : rng.range( 0, 1 ) ? rng.range( 249, 255 ) : rng.range( 0, 255 );
        int d;
        // Kind 0 spreads steps over both sides of alpha. Kind 1 sits on the strong filter's bound:
        // with alpha 40 it gives 11, just inside, or 12, just outside, with either sign. Kind 2
        // gives tiny steps, and the last kind the largest step that alpha still lets through.
        if( kind == 0 )      d = rng.range( -alpha - 2, alpha + 2 );
        else if( kind == 1 ) d = ( rng.range( 0, 1 ) ? 1 : -1 ) * ( ( alpha >> 2 ) + 2 + rng.range( -1, 0 ) );
        else if( kind == 2 ) d = rng.range( -3, 3 );
        else                 d = rng.range( 0, 1 ) ? alpha - 1 : -( alpha - 1 );
        // Clipping p0 can make the real step smaller than d when base lies near 0 or 255, so d is
        // a target and not a guarantee.
        int q0 = base, p0 = deblock_ref::clip1( base + d );
        // The rule asks for a difference below beta, so a spread of beta + 1 either way reaches
        // values that pass as well as the first two that fail.
        auto near = [&]( int v ) { return deblock_ref::clip1( v + rng.range( -beta - 1, beta + 1 ) ); };
        // p2 is drawn around p0 and not around p1, because the filters test |p2 - p0| against
        // beta. The same holds for q2 and q0 below.
        int p1 = near( p0 ), p2 = near( p0 ), p3 = near( p2 );
        int q1 = near( q0 ), q2 = near( q0 ), q3 = near( q2 );
        // The order runs across the edge, so index 3 lands at -xs as p0 and index 4 at 0 as q0.
        int vals[8] = { p3, p2, p1, p0, q0, q1, q2, q3 };
        for( int i = 0; i < 8; i++ )
            s[( i - 4 ) * ln.xs] = (uint8_t)vals[i];
    }
}

::testing::AssertionResult planes_equal( const std::vector<uint8_t> &want, const std::vector<uint8_t> &got )
{
    // The whole plane is compared, not just the edge lines, so samples that should have stayed
    // alone are covered too. Coordinates in the message are relative to the edge: column -1 is p0
    // of a vertical edge.
    for( size_t i = 0; i < want.size(); i++ )
        if( want[i] != got[i] )
            return ::testing::AssertionFailure() << "byte at (" << ( i % W ) - 16 << "," << ( i / W ) - 16 << ") relative to the edge is "
                                                 << (int)got[i] << ", expected " << (int)want[i];
    return ::testing::AssertionSuccess();
}

// g ties a routine to the lines it must touch and the stride it expects. A wrong geometry makes
// the reference filter other samples than the routine.
struct inter_slot_t { const char *name; qenc_deblock_inter_fn fn; int g; };
struct intra_slot_t { const char *name; qenc_deblock_intra_fn fn; int g; };

const inter_slot_t inter_slots[] =
{
    { "luma_vedge",   qenc_deblock_luma_vedge,   LUMA_V },
    { "luma_hedge",   qenc_deblock_luma_hedge,   LUMA_H },
    { "chroma_vedge", qenc_deblock_chroma_vedge, CHROMA_V },
    { "chroma_hedge", qenc_deblock_chroma_hedge, CHROMA_H },
    { "luma_mbaff",   qenc_deblock_luma_mbaff,   LUMA_MBAFF },
    { "chroma_mbaff", qenc_deblock_chroma_mbaff, CHROMA_MBAFF },
};

const intra_slot_t intra_slots[] =
{
    { "luma_intra_vedge",   qenc_deblock_luma_intra_vedge,   LUMA_V },
    { "luma_intra_hedge",   qenc_deblock_luma_intra_hedge,   LUMA_H },
    { "chroma_intra_vedge", qenc_deblock_chroma_intra_vedge, CHROMA_V },
    { "chroma_intra_hedge", qenc_deblock_chroma_intra_hedge, CHROMA_H },
    { "luma_intra_mbaff",   qenc_deblock_luma_intra_mbaff,   LUMA_MBAFF },
    { "chroma_intra_mbaff", qenc_deblock_chroma_intra_mbaff, CHROMA_MBAFF },
};

/* The normal edge rule with each normal filter: QP 0..51, slice offsets
 * from -12 to 12, strengths 0..3 per segment (1..3 for the interlaced
 * variants, whose edges are never 0). */
TEST( DeblockFilters, NormalEdgesMatchTheStandard )
{
    ASSERT_TRUE( deblock_ref::tables_t::get().ok );
    // Every random test adds its own number to the common seed, which gives it a separate sequence
    // that is still reproducible.
    rng_t rng( test_seed() + 10 );
    for( const inter_slot_t &slot : inter_slots )
    {
        // Coverage is counted afresh for each routine, so one geometry cannot hide that another
        // never reached a branch.
        deblock_ref::coverage_t cov;
        bool mbaff = slot.g == LUMA_MBAFF || slot.g == CHROMA_MBAFF;
        bool chroma = chroma_of( slot.g );
        for( int qp = 0; qp <= 51; qp++ )
            for( int aoff : { -12, -6, 0, 6, 12 } )
                for( int boff : { -12, 0, 12 } )
                    for( int round = 0; round < 4; round++ )
                    {
                        uint8_t bs[4];
                        for( auto &b : bs )
                            b = (uint8_t)( mbaff ? rng.range( 1, 3 ) : rng.range( 0, 3 ) );
                        // Drawing four zeros at random would be rare, so round 0 forces them; the
                        // edge must then come out unchanged. The interlaced forms are left out
                        // since they never see strength 0.
                        if( !mbaff && round == 0 )
                            bs[0] = bs[1] = bs[2] = bs[3] = 0;
                        // With QP 0..51 and offsets of up to 12 either way the entry lies between
                        // 12 and 87, inside the table without any clipping.
                        int alpha = qenc_deblock_alpha_table[qp + aoff + 24];
                        int beta = qenc_deblock_beta_table[qp + boff + 24];
                        std::vector<uint8_t> plane( W * W );
                        // Low indices give thresholds of 0, which would collapse the ranges used
                        // for shaping. The floors of 4 and 2 apply to the test data only; both
                        // filters still work from the real indices.
                        shape_plane( plane, slot.g, QENC_MAX( alpha, 4 ), QENC_MAX( beta, 2 ), rng );
                        std::vector<uint8_t> want = plane, got = plane;
                        // The reference gets indices instead of thresholds, so a wrong lookup in
                        // the code under test shows as a difference. Lines share no samples, hence
                        // their order does not matter.
                        for( const line_t &ln : lines_of( slot.g ) )
                            deblock_ref::filter_line( want.data() + EDGE + ln.off, ln.xs, bs[ln.seg], chroma, qp + aoff, qp + boff, &cov );
                        // The call goes through the edge rule, which has to turn QP, offsets and
                        // strengths into alpha, beta and tC0 before it runs the slot's filter.
                        qenc_deblock_edge( aoff, boff, got.data() + EDGE, stride_of( slot.g ), bs, qp, chroma, slot.fn );
                        ASSERT_TRUE( planes_equal( want, got ) ) << slot.name << " qp " << qp << " offsets " << aoff << "/" << boff
                                                                 << " bS " << (int)bs[0] << (int)bs[1] << (int)bs[2] << (int)bs[3];
                    }
        // Equal planes prove little if the random lines were all skipped or never clipped. These
        // counters make the test fail when a branch was not exercised.
        EXPECT_GT( cov.filtered, 0 ) << slot.name;
        EXPECT_GT( cov.skipped, 0 ) << slot.name;
        EXPECT_GT( cov.delta_clipped, 0 ) << slot.name;
        EXPECT_GT( cov.pixel_clipped, 0 ) << slot.name;
        // The normal filter changes p1 and q1 in luma only; chroma moves just p0 and q0, so the
        // counters would stay 0 there.
        if( !chroma )
        {
            EXPECT_GT( cov.normal_p1, 0 ) << slot.name;
            EXPECT_GT( cov.normal_q1, 0 ) << slot.name;
        }
    }
}

/* The strong filters with every alpha and beta the rule lets through. */
TEST( DeblockFilters, StrongEdgesMatchTheStandard )
{
    ASSERT_TRUE( deblock_ref::tables_t::get().ok );
    rng_t rng( test_seed() + 11 );
    for( const intra_slot_t &slot : intra_slots )
    {
        deblock_ref::coverage_t cov;
        bool chroma = chroma_of( slot.g );
        // Indices below 16 give thresholds of 0, where nothing is filtered, so the loops start at
        // 16. IndexA takes every value and indexB every fifth, from 16 to 51.
        for( int ia = 16; ia <= 51; ia++ )
            for( int ib = 16; ib <= 51; ib += 5 )
                for( int round = 0; round < 3; round++ )
                {
                    int alpha = qenc_deblock_alpha_table[ia + 24];
                    int beta = qenc_deblock_beta_table[ib + 24];
                    std::vector<uint8_t> plane( W * W );
                    shape_plane( plane, slot.g, alpha, beta, rng );
                    std::vector<uint8_t> want = plane, got = plane;
                    // Strength 4 selects the strong filter in the reference for every line, so seg
                    // is not needed.
                    for( const line_t &ln : lines_of( slot.g ) )
                        deblock_ref::filter_line( want.data() + EDGE + ln.off, ln.xs, 4, chroma, ia, ib, &cov );
                    // The strong filter takes no tC0 and is called directly, with thresholds the
                    // test looked up itself. The edge rule is not part of this check.
                    slot.fn( got.data() + EDGE, stride_of( slot.g ), alpha, beta );
                    ASSERT_TRUE( planes_equal( want, got ) ) << slot.name << " indexA " << ia << " indexB " << ib;
                }
        EXPECT_GT( cov.filtered, 0 ) << slot.name;
        EXPECT_GT( cov.skipped, 0 ) << slot.name;
        // Both outcomes of the |p0 - q0| bound must occur: the weak one changes only p0 and q0,
        // and the strong ones counted below apply to luma alone.
        EXPECT_GT( cov.strong_weak, 0 ) << slot.name;
        if( !chroma )
        {
            EXPECT_GT( cov.strong_p, 0 ) << slot.name;
            EXPECT_GT( cov.strong_q, 0 ) << slot.name;
        }
    }
}

/* A flat step across the edge that every threshold lets through. */
std::vector<uint8_t> step_plane( int p, int q, int g )
{
    // Samples off the edge lines stay 0. Both sides are flat, so differences within a side are 0
    // and pass any beta above 0.
    std::vector<uint8_t> plane( W * W, 0 );
    for( const line_t &ln : lines_of( g ) )
        for( int i = -4; i < 4; i++ )
            plane[EDGE + ln.off + i*ln.xs] = (uint8_t)( i < 0 ? p : q );
    return plane;
}

// Each call switches off one condition and leaves the others open, so an unchanged plane can be
// traced to that condition. The last call then shows that the step of 4 is one the filter does
// move: the unclipped delta is (4*4 + (100 - 104) + 4) >> 3 = 2.
TEST( DeblockFilters, RuleStopsAtZeroThresholdsAndZeroStrengths )
{
    uint8_t bs1[4] = { 1, 1, 1, 1 }, bs0[4] = { 0, 0, 0, 0 };
    for( const inter_slot_t &slot : inter_slots )
    {
        std::vector<uint8_t> plane = step_plane( 100, 104, slot.g ), got;
        bool chroma = chroma_of( slot.g );
        /* indexA 15: alpha 0 */
        got = plane;
        // The offsets separate the two indices: QP 15 with offsets 0 and 10 gives indexA 15 and
        // indexB 25, so only alpha is 0. The next call exchanges them.
        qenc_deblock_edge( 0, 10, got.data() + EDGE, stride_of( slot.g ), bs1, 15, chroma, slot.fn );
        EXPECT_EQ( plane, got ) << slot.name << " indexA 15";
        /* indexB 15: beta 0 */
        got = plane;
        qenc_deblock_edge( 10, 0, got.data() + EDGE, stride_of( slot.g ), bs1, 15, chroma, slot.fn );
        EXPECT_EQ( plane, got ) << slot.name << " indexB 15";
        /* all strengths 0 */
        got = plane;
        qenc_deblock_edge( 0, 0, got.data() + EDGE, stride_of( slot.g ), bs0, 40, chroma, slot.fn );
        EXPECT_EQ( plane, got ) << slot.name << " bS 0";
        /* and the same edge does move with bS 1 */
        got = plane;
        qenc_deblock_edge( 0, 0, got.data() + EDGE, stride_of( slot.g ), bs1, 40, chroma, slot.fn );
        EXPECT_NE( plane, got ) << slot.name << " bS 1";
    }
}

TEST( DeblockFilters, ZeroStrengthSegmentsStayUntouched )
{
    // Alternating strengths put a skipped segment next to a filtered one, so a routine that lets
    // one segment's tC0 spill into its neighbour is caught.
    uint8_t bs[4] = { 0, 2, 0, 2 };
    for( int g : { LUMA_V, LUMA_H, CHROMA_V, CHROMA_H } )
    {
        std::vector<uint8_t> plane = step_plane( 100, 106, g ), got = plane;
        qenc_deblock_inter_fn fn = g == LUMA_V ? qenc_deblock_luma_vedge : g == LUMA_H ? qenc_deblock_luma_hedge
                                 : g == CHROMA_V ? qenc_deblock_chroma_vedge : qenc_deblock_chroma_hedge;
        qenc_deblock_edge( 0, 0, got.data() + EDGE, W, bs, 40, chroma_of( g ), fn );
        // In filtered segments only p0 and q0 are required to change. Luma may also move p1 and
        // q1, so nothing is asserted about them.
        for( const line_t &ln : lines_of( g ) )
            for( int i = -4; i < 4; i++ )
            {
                int before = plane[EDGE + ln.off + i*ln.xs], after = got[EDGE + ln.off + i*ln.xs];
                if( bs[ln.seg] == 0 )
                {
                    EXPECT_EQ( before, after ) << "geometry " << g << " segment " << ln.seg;
                }
                else if( i == -1 || i == 0 )
                {
                    EXPECT_NE( before, after ) << "geometry " << g << " segment " << ln.seg;
                }
            }
    }
}

/* tC0 0 (indexA 16, bS 1): p1/q1 never move and |delta| is at most tc,
 * which the flat sides raise from 0 to 2. */
TEST( DeblockFilters, ZeroTc0LimitsTheStep )
{
    // A tC0 of 0 is not the -1 that skips a segment: the filter runs, and each side with |p2 - p0|
    // or |q2 - q0| below beta adds 1 to tc.
    int8_t tc0[4] = { 0, 0, 0, 0 };
    std::vector<uint8_t> plane = step_plane( 100, 110, LUMA_V );
    qenc_deblock_luma_vedge( plane.data() + EDGE, W, 20, 2, tc0 );
    EXPECT_EQ( 100, plane[EDGE - 2] );
    // The unclipped delta is (4*10 + (100 - 110) + 4) >> 3 = 4. Both sides are flat, so tc is 0 +
    // 1 + 1 = 2 and the pixels move by 2 to 102 and 108.
    EXPECT_EQ( 102, plane[EDGE - 1] );
    EXPECT_EQ( 108, plane[EDGE] );
    EXPECT_EQ( 110, plane[EDGE + 1] );
    /* a rough q side (|q2 - q0| >= beta) leaves tc at 1 */
    plane = step_plane( 100, 110, LUMA_V );
    // This sets q2 to 120 on all 16 lines, 10 away from q0 with beta at 2. The q side adds nothing
    // any more, so the same delta of 4 is cut to 1.
    for( int y = 0; y < 16; y++ )
        plane[EDGE + y*W + 2] = 120;
    qenc_deblock_luma_vedge( plane.data() + EDGE, W, 20, 2, tc0 );
    EXPECT_EQ( 101, plane[EDGE - 1] );
    EXPECT_EQ( 109, plane[EDGE] );
}

/* |p0 - q0| equal to (alpha >> 2) + 2 takes the weak branch of the strong filter. */
TEST( DeblockFilters, StrongFilterBoundIsExclusive )
{
    // With alpha 40 the bound is 10 + 2 = 12, and the step is made exactly that. Beta does not
    // interfere because the sides are flat.
    int alpha = 40, beta = 10, d = ( alpha >> 2 ) + 2;
    std::vector<uint8_t> plane = step_plane( 100, 100 + d, LUMA_H );
    qenc_deblock_luma_intra_hedge( plane.data() + EDGE, W, alpha, beta );
    EXPECT_EQ( 100, plane[EDGE - 2*W] ); /* p1 unchanged */
    // The weak formula gives 414 >> 2 = 103 for p0 and 438 >> 2 = 109 for q0. The strong formula
    // would give 105 for p0 and also move p1 to 103, so a "<=" in the bound would show here.
    EXPECT_EQ( ( 2*100 + 100 + 112 + 2 ) >> 2, plane[EDGE - W] );
    EXPECT_EQ( ( 2*112 + 112 + 100 + 2 ) >> 2, plane[EDGE] );
    EXPECT_EQ( 112, plane[EDGE + W] );   /* q1 unchanged */
}

/* ---- Boundary strengths ---- */

/* A macroblock cache with every block predicted alike and no coefficients. */
struct cache_t
{
    // The cache is 8 entries wide, and the macroblock's own blocks start at 12: block (x, y) is at
    // 12 + x + 8*y, its left neighbour one entry lower and the one above eight lower. The left
    // column and top row thus belong to neighbouring macroblocks.
    uint8_t nnz[48];
    int8_t ref[2][40];
    alignas(16) int16_t mv[2][40][2];
    // Indexed by direction (0 for vertical edges, 1 for horizontal), edge and position along the
    // edge. The constructor fills it with 0xEE, which is no valid strength, so entries that were
    // never written can be told apart.
    uint8_t bs[2][8][4];
    cache_t()
    {
        memset( nnz, 0, sizeof(nnz) );
        memset( ref, 0, sizeof(ref) );
        memset( mv, 0, sizeof(mv) );
        memset( bs, 0xEE, sizeof(bs) );
    }
};

/* bS of the edge between cache position c and its neighbour n, from H.264
 * clause 8.7.2.1 for a progressive inter macroblock. */
int ref_strength( const cache_t &k, int c, int n, int mvy_limit, int bframe )
{
    // Coefficients in either block decide first, whatever the motion says. Intra blocks do not
    // occur here, so 3 and 4 are never returned.
    if( k.nnz[c] || k.nnz[n] )
        return 2;
    // List 1 is looked at only when bframe is 1. The horizontal limit is fixed at 4, one whole
    // sample in quarter-sample vectors, while the vertical limit is passed in; a difference equal
    // to a limit already counts.
    for( int l = 0; l <= bframe; l++ )
        if( k.ref[l][c] != k.ref[l][n] || abs( k.mv[l][c][0] - k.mv[l][n][0] ) >= 4 || abs( k.mv[l][c][1] - k.mv[l][n][1] ) >= mvy_limit )
            return 1;
    return 0;
}

// Block 13 is the only one that gets these values; the rest of the cache stays zero, so dx, dy and
// dref are differences as well as absolute values.
struct strength_case_t
{
    const char *name;
    int list;       /* list that differs */
    int dx, dy;     /* vector difference of block 13 against block 12 */
    int dref;
    int nnz;        /* coefficients in block 13 */
    int mvy_limit, bframe;
    int expect;     /* bS of the vertical edge between blocks 12 and 13 */
};

const strength_case_t strength_cases[] =
{
    { "vertical 3 below limit 4",    0, 0, 3, 0, 0, 4, 0, 0 },
    { "vertical 3 reaches limit 2",  0, 0, 3, 0, 0, 2, 0, 1 },
    { "vertical 2 reaches limit 2",  0, 0, 2, 0, 0, 2, 0, 1 },
    { "vertical -4 limit 4",         0, 0, -4, 0, 0, 4, 0, 1 },
    { "horizontal 3",                0, 3, 0, 0, 0, 4, 0, 0 },
    { "horizontal 4",                0, 4, 0, 0, 0, 4, 0, 1 },
    { "horizontal -4",               0, -4, 0, 0, 0, 4, 0, 1 },
    { "reference differs",           0, 0, 0, 1, 0, 4, 0, 1 },
    { "list 1 ignored in P",         1, 8, 8, 1, 0, 4, 0, 0 },
    { "list 1 vector in B",          1, 4, 0, 0, 0, 4, 1, 1 },
    { "list 1 reference in B",       1, 0, 0, 1, 0, 4, 1, 1 },
    { "coefficients win",            0, 0, 0, 0, 1, 4, 0, 2 },
    { "coefficients over motion",    0, 9, 9, 1, 3, 4, 1, 2 },
};

TEST( DeblockStrength, CasesOfTheProgressiveRules )
{
    for( const strength_case_t &sc : strength_cases )
    {
        cache_t k;
        // Only block 13 changes, so its left edge sees the difference with one sign and its right
        // edge with the other. One case therefore checks that the comparison uses the magnitude.
        k.mv[sc.list][13][0] = (int16_t)sc.dx;
        k.mv[sc.list][13][1] = (int16_t)sc.dy;
        k.ref[sc.list][13] = (int8_t)sc.dref;
        k.nnz[13] = (uint8_t)sc.nnz;
        qenc_deblock_strength( k.nnz, k.ref, k.mv, k.bs, sc.mvy_limit, sc.bframe, nullptr );
        EXPECT_EQ( sc.expect, k.bs[0][1][0] ) << sc.name;   /* edge 1, row 0 */
        EXPECT_EQ( sc.expect, k.bs[0][2][0] ) << sc.name;   /* block 13 against 14 too */
        EXPECT_EQ( sc.expect, k.bs[1][0][1] ) << sc.name;   /* and against the block above */
        EXPECT_EQ( 0, k.bs[0][1][1] ) << sc.name;   /* a row without differences */
    }
}

/* Swapped lists predict from the same pictures but count as different. */
TEST( DeblockStrength, SwappedListsDiffer )
{
    cache_t k;
    // Both lists differ position by position, and the references are compared list by list: list 0
    // alone has 0 against 1, which gives strength 1. No attempt is made to match list 0 of one
    // block with list 1 of the other.
    k.ref[0][12] = 0; k.ref[1][12] = 1;
    k.ref[0][13] = 1; k.ref[1][13] = 0;
    qenc_deblock_strength( k.nnz, k.ref, k.mv, k.bs, 4, 1, nullptr );
    EXPECT_EQ( 1, k.bs[0][1][0] );
}

/* Random caches against the clause's rules; exactly 32 bytes written. */
TEST( DeblockStrength, RandomCachesMatchTheStandard )
{
    rng_t rng( test_seed() + 12 );
    for( int round = 0; round < 2000; round++ )
    {
        cache_t k;
        // About one block in six has coefficients. With many more, strength 2 would hide most of
        // the motion comparisons.
        for( int i = 0; i < 48; i++ )
            k.nnz[i] = (uint8_t)( rng.range( 0, 5 ) == 0 ? rng.range( 1, 16 ) : 0 );
        for( int l = 0; l < 2; l++ )
            for( int i = 0; i < 40; i++ )
            {
                // Most references stay 0 so that vectors often decide the result. Negative values
                // are included because they too must simply compare as equal or different.
                k.ref[l][i] = (int8_t)( rng.range( 0, 3 ) == 0 ? rng.range( -2, 2 ) : 0 );
                // Half of the components lie close to zero, where differences fall around the
                // limits of 2 and 4; the others are large, so a difference cut down to a narrow
                // type would be noticed.
                k.mv[l][i][0] = (int16_t)( rng.range( 0, 1 ) ? rng.range( -6, 6 ) : rng.range( -2000, 2000 ) );
                k.mv[l][i][1] = (int16_t)( rng.range( 0, 1 ) ? rng.range( -6, 6 ) : rng.range( -2000, 2000 ) );
            }
        int mvy_limit = rng.range( 0, 1 ) ? 4 : 2, bframe = rng.range( 0, 1 );
        qenc_deblock_strength( k.nnz, k.ref, k.mv, k.bs, mvy_limit, bframe, nullptr );
        for( int dir = 0; dir < 2; dir++ )
            for( int edge = 0; edge < 8; edge++ )
                for( int i = 0; i < 4; i++ )
                {
                    // Two directions of four edges with four entries make up the 32 bytes. Edges 4
                    // to 7 must still hold the fill value.
                    if( edge >= 4 )
                    {
                        ASSERT_EQ( 0xEE, k.bs[dir][edge][i] ) << "entry beyond edge 3 written";
                        continue;
                    }
                    // For edge 2, position 1, a vertical edge compares entries 22 and 21, and a
                    // horizontal edge entries 29 and 21. The largest index is 39, the last entry
                    // of ref and mv.
                    int c = dir ? 12 + i + 8*edge : 12 + edge + 8*i;
                    int n = dir ? c - 8 : c - 1;
                    ASSERT_EQ( ref_strength( k, c, n, mvy_limit, bframe ), k.bs[dir][edge][i] )
                        << "dir " << dir << " edge " << edge << " k " << i << " round " << round;
                }
    }
}

/* An interlaced frame of 2 x 4 macroblocks (two pair rows) for the
 * interlaced strength rules. */
struct mbaff_frame_t
{
    // Macroblocks are numbered row by row, so the two of a pair are MBW apart: the left pair of
    // the top pair row is 0 and 2, the right one 1 and 3.
    static constexpr int MBW = 2, MBH = 4;
    int8_t type[MBW*MBH];
    int8_t qp[MBW*MBH];
    uint8_t field[MBW*MBH];
    uint8_t transform_size[MBW*MBH];
    uint8_t nnz[MBW*MBH*24];
    // Its pointers lead to the arrays of this same object, so an mbaff_frame_t must not be copied:
    // the copy would go on reading the arrays of the original.
    qenc_deblock_frame_t h;

    mbaff_frame_t()
    {
        memset( type, 4, sizeof(type) ); /* inter */
        memset( qp, 30, sizeof(qp) );
        memset( field, 0, sizeof(field) );
        memset( transform_size, 0, sizeof(transform_size) );
        memset( nnz, 0, sizeof(nnz) );
        memset( &h, 0, sizeof(h) );
        h.b_mbaff = 1;
        h.b_cabac = 1;
        h.i_mb_width = MBW;
        h.i_mb_stride = MBW;
        h.type = type;
        h.qp = qp;
        h.field = field;
        h.transform_size = transform_size;
        h.non_zero_count = nnz;
    }
    // Both macroblocks of a pair always get the same flag, since field or frame coding is chosen
    // per pair. pair_y counts pairs, not macroblock rows.
    void set_pair_field( int x, int pair_y, int f ) { field[x + 2*pair_y*MBW] = field[x + ( 2*pair_y + 1 )*MBW] = (uint8_t)f; }
    /* The current macroblock (x, y) with both left halves and the top set as
     * the deblocking neighbour rules give them. */
    void at( int x, int y )
    {
        // The field flag and type are copied into h.mb, so a test has to set them before it calls
        // at(). Coefficients and transform sizes are reached through pointers and may change
        // afterwards.
        qenc_deblock_mb_t &mb = h.mb;
        int xy = x + y*MBW;
        mb.i_mb_x = x; mb.i_mb_y = y; mb.i_mb_xy = xy;
        mb.b_interlaced = field[xy];
        mb.i_type = type[xy];
        mb.i_neighbour = ( x > 0 ? QENC_MB_LEFT : 0 );
        // For (1, 1), xy is 3 and the result is 3 - 1 - 2 = 0. At x = 0 the value is meaningless,
        // which is why x is tested before it is used as an index.
        int left_top = xy - 1 - ( y & 1 )*MBW; /* top macroblock of the left pair */
        // When the pairs differ in kind, the current macroblock touches both macroblocks of the
        // left pair, so the two halves get different neighbours. Otherwise both halves name the
        // one in the same row.
        if( x > 0 && field[left_top] != field[xy] )
        {
            mb.i_mb_left_xy[0] = left_top;
            mb.i_mb_left_xy[1] = left_top + MBW;
        }
        else
            mb.i_mb_left_xy[0] = mb.i_mb_left_xy[1] = x > 0 ? xy - 1 : -1;
        // A field macroblock looks two rows up, to the same field of the pair above. If that pair
        // is frame coded, the top field macroblock must use its bottom macroblock instead: y = 2
        // first gives 0, then 1. A frame macroblock looks one row up.
        int top_y = mb.b_interlaced ? y - 2 : y - 1;
        if( mb.b_interlaced && !( y & 1 ) && y >= 2 && !field[xy - MBW] )
            top_y++;
        mb.i_mb_top_y = top_y;
        mb.i_mb_top_xy = top_y >= 0 ? x + top_y*MBW : -1;
        // A frame macroblock has a top neighbour from row 1 on, a field macroblock from row 2 on,
        // because row 1 is the other field of the same top pair. This agrees with top_y being at
        // least 0.
        if( y > mb.b_interlaced )
            mb.i_neighbour |= QENC_MB_TOP;
    }
};

TEST( DeblockStrength, MbaffFrameNextToFieldPairWithoutCoefficients )
{
    // The left pair is field coded and the current macroblock (1, 0) is frame coded. Entries
    // [0][0] and [0][4] then hold the left edge against the top and the bottom field macroblock.
    mbaff_frame_t f;
    f.set_pair_field( 0, 0, 1 );
    f.at( 1, 0 );
    cache_t k;
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    for( int i = 0; i < 4; i++ )
    {
        // Nothing differs and there are no coefficients, yet a mixed edge still gets at least 1
        // where the progressive rules would give 0.
        EXPECT_EQ( 1, k.bs[0][0][i] ) << i;
        EXPECT_EQ( 1, k.bs[0][4][i] ) << i;
        EXPECT_EQ( 0, k.bs[0][1][i] ) << i;   /* inner edges keep the progressive rules */
    }
    /* coefficients of the left macroblocks' right column by line pair:
     * frame top macroblock, lines 2k and 2k+1 lie beside rows 0,0,0,0,1,1,1,1
     * of the top field (even lines) and bottom field (odd lines) macroblocks */
    f.nnz[24*0 + 4*1 + 3] = 5;  /* top field macroblock, row 1, column 3 */
    memset( k.bs, 0xEE, sizeof(k.bs) );
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    // An entry covers two line pairs: entries 0 and 1 lie beside row 0, entries 2 and 3 beside row
    // 1, which has the coefficients. The bottom field macroblock has none, so its four entries
    // stay at 1.
    EXPECT_EQ( ( std::vector<int>{ 1, 1, 2, 2 } ), ( std::vector<int>{ k.bs[0][0][0], k.bs[0][0][1], k.bs[0][0][2], k.bs[0][0][3] } ) );
    EXPECT_EQ( ( std::vector<int>{ 1, 1, 1, 1 } ), ( std::vector<int>{ k.bs[0][4][0], k.bs[0][4][1], k.bs[0][4][2], k.bs[0][4][3] } ) );
    /* the current macroblock's own block (0, 1) covers line pairs 2 and 3 */
    k.nnz[12 + 8] = 1;
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    // Line pairs 2 and 3 are entry 1. The block belongs to the current macroblock and borders both
    // fields, so entry 1 rises to 2 in both sets.
    EXPECT_EQ( ( std::vector<int>{ 1, 2, 2, 2 } ), ( std::vector<int>{ k.bs[0][0][0], k.bs[0][0][1], k.bs[0][0][2], k.bs[0][0][3] } ) );
    EXPECT_EQ( ( std::vector<int>{ 1, 2, 1, 1 } ), ( std::vector<int>{ k.bs[0][4][0], k.bs[0][4][1], k.bs[0][4][2], k.bs[0][4][3] } ) );
}

TEST( DeblockStrength, MbaffIntraMixedLeftEdge )
{
    // An intra macroblock on either side of a mixed vertical edge gives 4. The routine has to
    // raise both sets of the left edge and leave the inner edges at the 3 that was stored
    // beforehand.
    mbaff_frame_t f;
    f.set_pair_field( 0, 0, 1 );
    f.type[1] = 0; /* intra current macroblock */
    f.at( 1, 0 );
    cache_t k;
    memset( k.bs, 3, sizeof(k.bs) ); /* what the caller stores for intra */
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    for( int i = 0; i < 4; i++ )
    {
        EXPECT_EQ( 4, k.bs[0][0][i] );
        EXPECT_EQ( 4, k.bs[0][4][i] );
        for( int e = 1; e < 4; e++ )
        {
            EXPECT_EQ( 3, k.bs[0][e][i] );
            EXPECT_EQ( 3, k.bs[1][e][i] );
        }
    }
}

TEST( DeblockStrength, MbaffFieldMacroblockBesideFramePair )
{
    /* field current pair at x = 1, frame pair left; bottom field macroblock:
     * its lines pair up with rows 0,1,2,3 of the top and then the bottom frame
     * macroblock of the left pair */
    mbaff_frame_t f;
    // Here the roles are exchanged: two lines of the field macroblock span four frame rows, which
    // is one block row of the frame pair. Set 0 therefore follows the top left macroblock and set
    // 4 the bottom one.
    f.set_pair_field( 1, 0, 1 );
    f.type[0 + 1*2] = 0; /* bottom frame macroblock of the left pair is intra */
    f.nnz[24*0 + 4*2 + 3] = 1; /* top frame macroblock, row 2 */
    f.at( 1, 1 );
    cache_t k;
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 2, 0, &f.h );
    // Only row 2 of the top macroblock has coefficients, so only entry 2 is 2. The bottom
    // macroblock is intra, which gives 4 for its whole half.
    EXPECT_EQ( ( std::vector<int>{ 1, 1, 2, 1 } ), ( std::vector<int>{ k.bs[0][0][0], k.bs[0][0][1], k.bs[0][0][2], k.bs[0][0][3] } ) );
    EXPECT_EQ( ( std::vector<int>{ 4, 4, 4, 4 } ), ( std::vector<int>{ k.bs[0][4][0], k.bs[0][4][1], k.bs[0][4][2], k.bs[0][4][3] } ) );
}

TEST( DeblockStrength, MbaffFrameUnderFieldPair )
{
    mbaff_frame_t f;
    f.set_pair_field( 0, 0, 1 );
    f.type[0 + 1*2] = 0;          /* bottom field macroblock of the pair above is intra */
    f.nnz[24*0 + 13] = 1;         /* top field macroblock: bottom-row block 1 */
    // Macroblock (0, 2) is frame coded below a field pair, so its top edge is filtered once per
    // field: [1][0] is against the top field macroblock and [1][4] against the bottom one.
    f.at( 0, 2 );
    cache_t k;
    k.nnz[15] = 1;                /* current block (3, 0) */
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    // Entry 1 is 2 through the block above and entry 3 through the current macroblock's own block.
    // Against the intra macroblock the result is 3 and not 4, because this is a horizontal edge
    // with a field macroblock.
    EXPECT_EQ( ( std::vector<int>{ 1, 2, 1, 2 } ), ( std::vector<int>{ k.bs[1][0][0], k.bs[1][0][1], k.bs[1][0][2], k.bs[1][0][3] } ) );
    EXPECT_EQ( ( std::vector<int>{ 3, 3, 3, 3 } ), ( std::vector<int>{ k.bs[1][4][0], k.bs[1][4][1], k.bs[1][4][2], k.bs[1][4][3] } ) );
}

TEST( DeblockStrength, MbaffCavlc8x8CountsWholeBlocks )
{
    mbaff_frame_t f;
    f.h.b_cabac = 0;
    // The 8x8 handling is meant for CAVLC streams, so CABAC is switched off and the 8x8 mode on
    // before the macroblock is examined.
    f.h.b_transform_8x8_mode = 1;
    f.set_pair_field( 0, 0, 1 );
    f.transform_size[0] = 1;
    f.nnz[24*0 + 8] = 1;          /* top field macroblock, raster entry 8: bottom-left 8x8 block */
    f.at( 0, 2 );
    cache_t k;
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    // Raster entry 8 lies in the third block row, not on the edge. With an 8x8 transform it stands
    // for entries 8, 9, 12 and 13 together, so the first two blocks of the bottom row count as
    // coded.
    EXPECT_EQ( ( std::vector<int>{ 2, 2, 1, 1 } ), ( std::vector<int>{ k.bs[1][0][0], k.bs[1][0][1], k.bs[1][0][2], k.bs[1][0][3] } ) );
    /* without the 8x8 flag only the bottom row counts */
    f.transform_size[0] = 0;
    qenc_deblock_strength_mbaff( k.nnz, k.ref, k.mv, k.bs, 4, 0, &f.h );
    EXPECT_EQ( ( std::vector<int>{ 1, 1, 1, 1 } ), ( std::vector<int>{ k.bs[1][0][0], k.bs[1][0][1], k.bs[1][0][2], k.bs[1][0][3] } ) );
}

/* Same-kind neighbours: the interlaced form equals the progressive one. */
TEST( DeblockStrength, MbaffWithoutMixedEdgesIsProgressive )
{
    rng_t rng( test_seed() + 13 );
    mbaff_frame_t f;
    // No pair is field coded, so neither the left nor the top edge of this macroblock is mixed.
    f.at( 1, 2 );
    for( int round = 0; round < 200; round++ )
    {
        cache_t a, b;
        for( int i = 0; i < 48; i++ )
            a.nnz[i] = (uint8_t)( rng.range( 0, 6 ) == 0 );
        for( int i = 0; i < 40; i++ )
        {
            a.ref[0][i] = (int8_t)rng.range( 0, 1 );
            a.mv[0][i][1] = (int16_t)rng.range( -5, 5 );
        }
        // Both routines start from equal inputs in separate caches, so neither call can influence
        // the other.
        memcpy( b.nnz, a.nnz, sizeof(a.nnz) );
        memcpy( b.ref, a.ref, sizeof(a.ref) );
        memcpy( b.mv, a.mv, sizeof(a.mv) );
        qenc_deblock_strength( a.nnz, a.ref, a.mv, a.bs, 4, 0, nullptr );
        qenc_deblock_strength_mbaff( b.nnz, b.ref, b.mv, b.bs, 4, 0, &f.h );
        // All 64 bytes are compared, including the fill value beyond edge 3. The interlaced
        // routine must therefore not write its second sets when there is no mixed edge.
        ASSERT_EQ( 0, memcmp( a.bs, b.bs, sizeof(a.bs) ) ) << round;
    }
}

/* ---- The routine table ---- */

TEST( DeblockInit, EverySlotHoldsItsPortableRoutine )
{
    /* the edge slots: processors whose stack is not 16-byte aligned keep
     * the MMXEXT edge filters (with vector code; else the portable ones) */
    for( uint32_t cpu : { 0u, 0xFFFFFFFFu, (uint32_t)QENC_CPU_MMX2 | QENC_CPU_SSE2 | QENC_CPU_SLOW_MOD4_STACK } )
        for( int mbaff = 0; mbaff < 2; mbaff++ )
        {
            // Starting from zero makes a slot the initialiser forgot show up as null instead of a
            // leftover pointer.
            qenc_deblock_functions_t pf;
            memset( &pf, 0, sizeof(pf) );
            qenc_deblock_init( cpu, &pf, mbaff );
            // The strength entry is left null because it is compared separately further down; it
            // depends on mbaff, while the edge slots do not.
            qenc_deblock_functions_t e =
            {
                qenc_deblock_luma_vedge, qenc_deblock_luma_hedge, qenc_deblock_chroma_vedge, qenc_deblock_chroma_hedge,
                qenc_deblock_luma_intra_vedge, qenc_deblock_luma_intra_hedge,
                qenc_deblock_chroma_intra_vedge, qenc_deblock_chroma_intra_hedge, nullptr
            };
#if QENC_HAVE_SIMD
            // Both nonzero masks contain the slow-stack flag, the first because all bits are set,
            // so the expected edge filters are the MMXEXT ones even though SSE2 is reported as
            // well.
            if( cpu )
                e = { qenc_deblock_luma_vedge_mmx2, qenc_deblock_luma_hedge_mmx2,
                      qenc_deblock_chroma_vedge_mmx2, qenc_deblock_chroma_hedge_mmx2,
                      qenc_deblock_luma_intra_vedge_mmx2, qenc_deblock_luma_intra_hedge_mmx2,
                      qenc_deblock_chroma_intra_vedge_mmx2, qenc_deblock_chroma_intra_hedge_mmx2, nullptr };
#endif
            EXPECT_EQ( e.luma_vedge, pf.luma_vedge ) << "cpu " << cpu;
            EXPECT_EQ( e.luma_hedge, pf.luma_hedge ) << "cpu " << cpu;
            EXPECT_EQ( e.chroma_vedge, pf.chroma_vedge ) << "cpu " << cpu;
            EXPECT_EQ( e.chroma_hedge, pf.chroma_hedge ) << "cpu " << cpu;
            EXPECT_EQ( e.luma_intra_vedge, pf.luma_intra_vedge ) << "cpu " << cpu;
            EXPECT_EQ( e.luma_intra_hedge, pf.luma_intra_hedge ) << "cpu " << cpu;
            EXPECT_EQ( e.chroma_intra_vedge, pf.chroma_intra_vedge ) << "cpu " << cpu;
            EXPECT_EQ( e.chroma_intra_hedge, pf.chroma_intra_hedge ) << "cpu " << cpu;
            /* with vector code, processors with MMXEXT get a vector strength routine */
            if( mbaff || cpu == 0 || !QENC_HAVE_SIMD )
                EXPECT_EQ( mbaff ? (qenc_deblock_strength_fn)qenc_deblock_strength_mbaff : (qenc_deblock_strength_fn)qenc_deblock_strength,
                           pf.strength ) << "cpu " << cpu << " mbaff " << mbaff;
            else
                EXPECT_TRUE( pf.strength ) << "cpu " << cpu;
        }
}

} // namespace
