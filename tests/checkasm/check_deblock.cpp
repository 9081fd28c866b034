/*
 * Checks and times deblocking filters and the boundary-strength routine against a reference. The
 * filter checkers fill a 64 x 32 plane with a step at row or column 16, copy it, filter both
 * copies in place with equal thresholds and compare the whole planes. The strength checker feeds
 * random coefficient counts, references and vectors to both versions and compares the strengths
 * they store. Two macros turn each filter slot into a registry entry with its direction fixed.
 */
#include "tests/checkasm/check_deblock.h"

#include <stdlib.h>

namespace pellix_check {

namespace {

using table_t = qenc_deblock_functions_t;

/* A plane of 64 x 32 around the edge: the edge lies at x = 16 (vertical) or
 * y = 16 (horizontal) of a 16-byte aligned row, as in a frame plane. */
constexpr int STRIDE = 64, ROWS = 32, EDGE = 16;

/* Flat or noisy content with a step of 0..40 across the edge. */
void fill_edge( pixel *p, bool b_vertical, int t, pellix_test::rng_t &rng )
{
    int base = rng.range( 0, 255 );
    int step = rng.range( 0, 40 ) * ( rng.next() & 1 ? 1 : -1 );
    // Noise cycles through none, 2 and 6 around the step, and 255, which stands for fully random
    // pixels and discards the step.
    int noise = t % 4 == 0 ? 0 : t % 4 == 1 ? 2 : t % 4 == 2 ? 6 : 255;
    for( int y = 0; y < ROWS; y++ )
        for( int x = 0; x < STRIDE; x++ )
        {
            bool q = b_vertical ? x >= EDGE : y >= EDGE;
            int v = base + ( q ? step : 0 );
            if( noise == 255 )
                v = rng.next() & 255;
            else if( noise )
                v += rng.range( -noise, noise );
            // Every ninth trial overrides all of the above with a random mix of 0 and 255, the
            // largest differences a filter can meet.
            if( t % 9 == 8 )
                v = rng.next() & 1 ? 0 : 255;
            p[y * STRIDE + x] = (pixel)qenc_clip3( v, 0, 255 );
        }
}

/* Thresholds of indexA and indexB 16..63 (and now and then any non-zero
 * values), tc0 of every bS combination. */
void pick_thresholds( int t, pellix_test::rng_t &rng, int &alpha, int &beta )
{
    if( t % 10 == 9 )
    {
        alpha = rng.range( 1, 255 );
        beta = rng.range( 1, 255 );
        return;
    }
    // The tables are read with an offset of 24, so an index of 16 to 63 lands on entries 40 to 87.
    // Alpha and beta draw their indices separately.
    alpha = qenc_deblock_alpha_table[rng.range( 16, 63 ) + 24];
    beta = qenc_deblock_beta_table[rng.range( 16, 63 ) + 24];
}

// Compares one inter filter in place on two equal planes. The full-plane comparison also catches a
// change to pixels the reference leaves alone, and the margins catch writes outside the buffer.
void check_edge( qenc_deblock_inter_fn ref, qenc_deblock_inter_fn tst, context_t &c, bool b_vertical, bool b_chroma )
{
    guarded_buf_t a( STRIDE * ROWS ), b( STRIDE * ROWS );
    for( int t = 0; t < 3000 && !c.failed(); t++ )
    {
        fill_edge( a.data(), b_vertical, t, c.rng );
        memcpy( b.data(), a.data(), STRIDE * ROWS );
        int alpha, beta;
        pick_thresholds( t, c.rng, alpha, beta );
        int index_a = c.range( 16, 63 );
        int8_t tc[4];
        for( int i = 0; i < 4; i++ )
        {
            // The first 256 trials read t as four base-4 digits and so cover all 256 combinations;
            // t = 27 gives strengths 3, 2, 1, 0. Later trials draw them at random.
            int bs = t < 256 ? ( t >> ( 2 * i ) ) & 3 : c.range( 0, 3 );
            // For chroma, b_chroma adds 1 to the table value, so the filter receives tc0 + 1
            // there.
            tc[i] = (int8_t)( qenc_deblock_tc0_table[index_a + 24][bs] + b_chroma );
        }
        int8_t tc_r[4], tc_t[4];
        memcpy( tc_r, tc, 4 );
        memcpy( tc_t, tc, 4 );
        // Points at the first pixel past the edge: 16 bytes in for a vertical edge, 16 * 64 = 1024
        // bytes in for a horizontal one. The filter reaches back from there to the other side.
        pixel *pa = a.data() + EDGE * ( b_vertical ? 1 : STRIDE ), *pb = b.data() + EDGE * ( b_vertical ? 1 : STRIDE );
        ref( pa, STRIDE, alpha, beta, tc_r );
        tst( pb, STRIDE, alpha, beta, tc_t );
        int i = a.first_difference( b );
        if( i >= 0 )
            c.fail( "trial %d alpha %d beta %d tc %d %d %d %d: pixel (%d,%d) expected %d, got %d", t, alpha, beta,
                    tc[0], tc[1], tc[2], tc[3], i % STRIDE, i / STRIDE, a.data()[i], b.data()[i] );
        if( memcmp( tc_r, tc_t, 4 ) )
            c.fail( "changed its tc values" );
        if( !b.margins_intact() )
            c.fail( "wrote outside the plane" );
    }
}

// Same scheme as check_edge without tc values, which the intra filters do not take.
void check_intra( qenc_deblock_intra_fn ref, qenc_deblock_intra_fn tst, context_t &c, bool b_vertical )
{
    guarded_buf_t a( STRIDE * ROWS ), b( STRIDE * ROWS );
    for( int t = 0; t < 3000 && !c.failed(); t++ )
    {
        fill_edge( a.data(), b_vertical, t, c.rng );
        memcpy( b.data(), a.data(), STRIDE * ROWS );
        int alpha, beta;
        pick_thresholds( t, c.rng, alpha, beta );
        pixel *pa = a.data() + EDGE * ( b_vertical ? 1 : STRIDE ), *pb = b.data() + EDGE * ( b_vertical ? 1 : STRIDE );
        ref( pa, STRIDE, alpha, beta );
        tst( pb, STRIDE, alpha, beta );
        int i = a.first_difference( b );
        if( i >= 0 )
            c.fail( "trial %d alpha %d beta %d: pixel (%d,%d) expected %d, got %d", t, alpha, beta,
                    i % STRIDE, i / STRIDE, a.data()[i], b.data()[i] );
        if( !b.margins_intact() )
            c.fail( "wrote outside the plane" );
    }
}

/* Timing content: a mild noise with a step across the edge of 4, 8, 20 or
 * 60 from line to line along it, so that with alpha 40 and beta 10 the
 * lines take the strong, the weak and no filter as in coded pictures (a
 * single step would time one branch of the portable routines only). */
void fill_bench_edge( pixel *p, bool b_vertical, pellix_test::rng_t &rng )
{
    static const int steps[4] = { 4, 8, 20, 60 };
    for( int y = 0; y < ROWS; y++ )
        for( int x = 0; x < STRIDE; x++ )
        {
            bool q = b_vertical ? x >= EDGE : y >= EDGE;
            // The step changes along the edge, by row for a vertical edge and by column for a
            // horizontal one.
            int line = b_vertical ? y : x;
            p[y * STRIDE + x] = (pixel)( 100 + ( q ? steps[line % 4] : 0 ) + rng.range( -2, 2 ) );
        }
}

void bench_edge( qenc_deblock_inter_fn f, bench_t &b, bool b_vertical )
{
    static guarded_buf_t buf( STRIDE * ROWS );
    pellix_test::rng_t rng( 21 );
    fill_bench_edge( buf.data(), b_vertical, rng );
    int8_t tc[4] = { 1, 2, 1, 2 };
    pixel *p = buf.data() + EDGE * ( b_vertical ? 1 : STRIDE );
    b.run( [&] { f( p, STRIDE, 40, 10, tc ); } );
}

void bench_intra( qenc_deblock_intra_fn f, bench_t &b, bool b_vertical )
{
    static guarded_buf_t buf( STRIDE * ROWS );
    pellix_test::rng_t rng( 22 );
    fill_bench_edge( buf.data(), b_vertical, rng );
    pixel *p = buf.data() + EDGE * ( b_vertical ? 1 : STRIDE );
    b.run( [&] { f( p, STRIDE, 40, 10 ); } );
}

/* Caches of the kinds macroblock coding fills: sparse coefficients, a few
 * references, vectors near each other (differences around the limits) or
 * anywhere in the 16-bit range. */
struct alignas(16) strength_in_t
{
    // The two arrays before mv take 48 + 80 = 128 bytes, already a multiple of 16, so the struct
    // has no padding and check_strength can compare it with memcmp. A new field must keep this
    // true.
    uint8_t nnz[48];
    int8_t ref[2][40];
    alignas(16) int16_t mv[2][40][2];
};

void fill_strength( strength_in_t &in, int t, pellix_test::rng_t &rng )
{
    int dens = t % 4;
    // With t % 4 equal to 3, three of eight entries are non-zero; with 0, none are, which leaves
    // the result to references and vectors.
    for( int i = 0; i < 48; i++ )
        in.nnz[i] = (uint8_t)( rng.range( 0, 7 ) < dens ? rng.range( 1, 16 ) : 0 );
    int base[2] = { rng.range( -500, 500 ), rng.range( -500, 500 ) };
    for( int l = 0; l < 2; l++ )
        for( int i = 0; i < 40; i++ )
        {
            in.ref[l][i] = (int8_t)( t % 3 == 0 ? 0 : rng.range( -2, 2 ) );
            // Vectors lie within 5 of a common base, so two of them differ by at most 10, on both
            // sides of the limits tested. Every seventh trial takes any 16-bit value instead.
            for( int k = 0; k < 2; k++ )
                in.mv[l][i][k] = (int16_t)( t % 7 == 6 ? (int16_t)rng.next() : base[k] + rng.range( -5, 5 ) );
        }
}

void check_strength( qenc_deblock_strength_fn ref, qenc_deblock_strength_fn tst, context_t &c )
{
    for( int t = 0; t < 2000 && !c.failed(); t++ )
    {
        strength_in_t in;
        fill_strength( in, t, c.rng );
        strength_in_t a = in, b = in;
        uint8_t bsa[2][8][4], bsb[2][8][4];
        memset( bsa, 0xA5, sizeof(bsa) );
        memset( bsb, 0xA5, sizeof(bsb) );
        // The two low bits of t select the vertical limit and the B-frame flag, so four trials in
        // a row cover all four combinations.
        int mvy = t & 1 ? 4 : 2, bframe = ( t >> 1 ) & 1;
        ref( a.nnz, a.ref, a.mv, bsa, mvy, bframe, nullptr );
        tst( b.nnz, b.ref, b.mv, bsb, mvy, bframe, nullptr );
        if( memcmp( bsa, bsb, sizeof(bsa) ) )
        {
            // The flat index is turned back into three subscripts for the message: 45 becomes
            // bs[1][3][1].
            int i = 0;
            while( ( (uint8_t *)bsa )[i] == ( (uint8_t *)bsb )[i] ) i++;
            c.fail( "trial %d mvy_limit %d bframe %d: bs[%d][%d][%d] expected %d, got %d", t, mvy, bframe,
                    i / 32, i / 4 % 8, i % 4, ( (uint8_t *)bsa )[i], ( (uint8_t *)bsb )[i] );
        }
        if( memcmp( &b, &in, sizeof(in) ) )
            c.fail( "changed the cache" );
    }
}

void bench_strength( qenc_deblock_strength_fn f, bench_t &b )
{
    static strength_in_t in;
    static uint8_t bs[2][8][4];
    pellix_test::rng_t rng( 23 );
    fill_strength( in, 1, rng );
    b.run( [&] { f( in.nnz, in.ref, in.mv, bs, 4, 1, nullptr ); } );
}

} // namespace

// Fixes the third argument of qenc_deblock_init at 0, which leaves a function of just the CPU
// flags and the table.
void deblock_init_progressive( uint32_t cpu, qenc_deblock_functions_t *pf )
{
    qenc_deblock_init( cpu, pf, 0 );
}

// vert must match the direction of the slot, because it decides where the step lies and which
// pointer the filter gets; chroma adds 1 to the tc values.
#define EDGE_ENTRY( slot, vert, chroma ) \
    make_entry<table_t>( "deblock." #slot, []( const table_t &t ) { return t.slot; }, \
        []( qenc_deblock_inter_fn r, qenc_deblock_inter_fn v, context_t &c ) { check_edge( r, v, c, vert, chroma ); }, \
        []( qenc_deblock_inter_fn f, bench_t &b ) { bench_edge( f, b, vert ); } )
#define INTRA_ENTRY( slot, vert ) \
    make_entry<table_t>( "deblock." #slot, []( const table_t &t ) { return t.slot; }, \
        []( qenc_deblock_intra_fn r, qenc_deblock_intra_fn v, context_t &c ) { check_intra( r, v, c, vert ); }, \
        []( qenc_deblock_intra_fn f, bench_t &b ) { bench_intra( f, b, vert ); } )

std::vector<entry_t<table_t>> deblock_registry()
{
    return {
        EDGE_ENTRY( luma_vedge, true, false ),
        EDGE_ENTRY( luma_hedge, false, false ),
        EDGE_ENTRY( chroma_vedge, true, true ),
        EDGE_ENTRY( chroma_hedge, false, true ),
        INTRA_ENTRY( luma_intra_vedge, true ),
        INTRA_ENTRY( luma_intra_hedge, false ),
        INTRA_ENTRY( chroma_intra_vedge, true ),
        INTRA_ENTRY( chroma_intra_hedge, false ),
        make_entry<table_t>( "deblock.strength", []( const table_t &t ) { return t.strength; }, check_strength, bench_strength ),
    };
}

} // namespace pellix_check
