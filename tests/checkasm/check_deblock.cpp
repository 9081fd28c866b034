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
    alpha = qenc_deblock_alpha_table[rng.range( 16, 63 ) + 24];
    beta = qenc_deblock_beta_table[rng.range( 16, 63 ) + 24];
}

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
            int bs = t < 256 ? ( t >> ( 2 * i ) ) & 3 : c.range( 0, 3 );
            tc[i] = (int8_t)( qenc_deblock_tc0_table[index_a + 24][bs] + b_chroma );
        }
        int8_t tc_r[4], tc_t[4];
        memcpy( tc_r, tc, 4 );
        memcpy( tc_t, tc, 4 );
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

void bench_edge( qenc_deblock_inter_fn f, bench_t &b, bool b_vertical )
{
    static guarded_buf_t buf( STRIDE * ROWS );
    pellix_test::rng_t rng( 21 );
    fill_edge( buf.data(), b_vertical, 1, rng );
    int8_t tc[4] = { 1, 2, 1, 2 };
    pixel *p = buf.data() + EDGE * ( b_vertical ? 1 : STRIDE );
    b.run( [&] { f( p, STRIDE, 40, 10, tc ); } );
}

void bench_intra( qenc_deblock_intra_fn f, bench_t &b, bool b_vertical )
{
    static guarded_buf_t buf( STRIDE * ROWS );
    pellix_test::rng_t rng( 22 );
    fill_edge( buf.data(), b_vertical, 1, rng );
    pixel *p = buf.data() + EDGE * ( b_vertical ? 1 : STRIDE );
    b.run( [&] { f( p, STRIDE, 40, 10 ); } );
}

} // namespace

void deblock_init_progressive( uint32_t cpu, qenc_deblock_functions_t *pf )
{
    qenc_deblock_init( cpu, pf, 0 );
}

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
    };
}

} // namespace pellix_check
