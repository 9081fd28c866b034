/*
 * Compares the intra prediction routines of a function table with reference ones and times them.
 * Each registry entry joins a getter for one slot with a check and a benchmark. A check gives both
 * routines the same generated pixels, then compares the whole reconstruction buffer for
 * predictors, or the edge array for the 8x8 filter. The trial loops end as soon as the context
 * reports a failure.
 */
#include "tests/checkasm/check_predict.h"

namespace pellix_check {

namespace {

using table_t = qenc_predict_functions_t;
constexpr int S = QENC_FDEC_STRIDE;
/* A reconstruction buffer of 32 x 32 with the block at (16, 8): every
 * neighbour a predictor may read (up to 8 to the left, the row above with
 * its top-right) lies inside. */
constexpr int ROWS = 32, BX = 16, BY = 8;

/* Random, only 0 and 255, or flat with small noise. */
void fill_neighbours( pixel *p, int t, pellix_test::rng_t &rng )
{
    int kind = t % 4, base = rng.range( 0, 255 );
    for( int i = 0; i < S * ROWS; i++ )
    {
        // Kind 2 is clipped at the ends of the range, so a base of 254 plus 3 is stored as 255.
        // Kind 3 alternates 0 and 255 by index, which gives vertical stripes as long as the stride
        // is even.
        int v = kind == 0 ? (int)( rng.next() & 255 ) : kind == 1 ? ( rng.next() & 1 ) * 255
              : kind == 2 ? base + rng.range( -3, 3 ) : ( i & 1 ) * 255;
        p[i] = (pixel)qenc_clip3( v, 0, 255 );
    }
}

void check_pred( qenc_predict_fn ref, qenc_predict_fn tst, context_t &c )
{
    guarded_buf_t a( S * ROWS ), b( S * ROWS );
    for( int t = 0; t < 400 && !c.failed(); t++ )
    {
        fill_neighbours( a.data(), t, c.rng );
        memcpy( b.data(), a.data(), S * ROWS );
        ref( a.data() + BY * S + BX );
        tst( b.data() + BY * S + BX );
        // The comparison covers the whole buffer, so a write beside the block is caught as well as
        // a wrong prediction. Coordinates are relative to the block: with a stride of 32, index
        // 271 gives 271 % 32 - 16 = -1 and 271 / 32 - 8 = 0, the pixel just left of the first row.
        int i = a.first_difference( b );
        if( i >= 0 )
            c.fail( "neighbours %d: pixel (%d,%d) of the buffer expected %d, got %d", t % 4,
                    i % S - BX, i / S - BY, a.data()[i], b.data()[i] );
        if( !b.margins_intact() )
            c.fail( "wrote outside the buffer" );
    }
}

void check_pred8( qenc_predict8x8_fn ref, qenc_predict8x8_fn tst, context_t &c )
{
    guarded_buf_t a( S * ROWS ), b( S * ROWS );
    alignas(16) pixel edge[48];
    for( int t = 0; t < 400 && !c.failed(); t++ )
    {
        fill_neighbours( a.data(), t, c.rng );
        memcpy( b.data(), a.data(), S * ROWS );
        for( int i = 0; i < 48; i++ )
            edge[i] = a.data()[i];
        // The routines are compared only on edges whose element 32 repeats element 31; agreement
        // on other edges is not asked for.
        edge[32] = edge[31];
        ref( a.data() + BY * S + BX, edge );
        tst( b.data() + BY * S + BX, edge );
        int i = a.first_difference( b );
        if( i >= 0 )
            c.fail( "edge %d: pixel (%d,%d) of the buffer expected %d, got %d", t % 4,
                    i % S - BX, i / S - BY, a.data()[i], b.data()[i] );
    }
}

/* Every neighbour and filter combination; the parts not asked for must keep
 * what they held. */
void check_filter( qenc_predict_8x8_filter_fn ref, qenc_predict_8x8_filter_fn tst, context_t &c )
{
    // Both routines read their source from a. The two edge arrays start with the same noise, so an
    // element written by only one routine shows up as a difference unless it happens to store the
    // old value.
    guarded_buf_t a( S * ROWS ), ea( 48 ), eb( 48 );
    for( int t = 0; t < 800 && !c.failed(); t++ )
    {
        fill_neighbours( a.data(), t, c.rng );
        for( int i = 0; i < 48; i++ )
            ea.data()[i] = eb.data()[i] = (pixel)c.rng.next();
        int nb = c.range( 0, 15 ), filters = c.range( 0, 7 );
        // Taken before both calls, so a write to the source by either routine is reported.
        uint64_t h = a.hash();
        ref( a.data() + BY * S + BX, ea.data(), nb, filters );
        tst( a.data() + BY * S + BX, eb.data(), nb, filters );
        int i = ea.first_difference( eb );
        if( i >= 0 )
            c.fail( "neighbours %d filters %d: edge element %d expected %d, got %d", nb, filters, i, ea.data()[i], eb.data()[i] );
        if( a.hash() != h )
            c.fail( "changed the reconstruction" );
        if( !eb.margins_intact() )
            c.fail( "wrote outside the edge array" );
    }
}

void bench_pred( qenc_predict_fn f, bench_t &b )
{
    // The fixed seed gives every routine timed here the same pixels.
    alignas(16) static pixel buf[S * ROWS];
    pellix_test::rng_t rng( 31 );
    fill_neighbours( buf, 0, rng );
    b.run( [&] { f( buf + BY * S + BX ); } );
}

// The position in a list is the table index, so reordering a list would put wrong names on
// results. The orders differ: slot 0 is v for 16x16 but dc for 8x8c. names4 serves both the 4x4
// and the 8x8 tables.
const char *const names16[7] = { "v", "h", "dc", "p", "dc_left", "dc_top", "dc_128" };
const char *const names8c[7] = { "dc", "h", "v", "p", "dc_left", "dc_top", "dc_128" };
const char *const names4[12] = { "v", "h", "dc", "ddl", "ddr", "vr", "hd", "vl", "hu", "dc_left", "dc_top", "dc_128" };

} // namespace

void predict_init_all( uint32_t cpu, qenc_predict_functions_t *pf )
{
    qenc_predict_16x16_init( cpu, pf->predict_16x16 );
    qenc_predict_8x8c_init( cpu, pf->predict_8x8c );
    qenc_predict_8x8_init( cpu, pf->predict_8x8, &pf->predict_8x8_filter );
    qenc_predict_4x4_init( cpu, pf->predict_4x4 );
}

std::vector<entry_t<table_t>> predict_registry()
{
    std::vector<entry_t<table_t>> e;
    // The index is captured by value because the getters outlive the loop variable.
    for( int i = 0; i < 7; i++ )
        e.push_back( make_entry<table_t>( std::string( "predict.16x16_" ) + names16[i],
                     [i]( const table_t &t ) { return t.predict_16x16[i]; }, check_pred, bench_pred ) );
    for( int i = 0; i < 7; i++ )
        e.push_back( make_entry<table_t>( std::string( "predict.8x8c_" ) + names8c[i],
                     [i]( const table_t &t ) { return t.predict_8x8c[i]; }, check_pred, bench_pred ) );
    for( int i = 0; i < 12; i++ )
        e.push_back( make_entry<table_t>( std::string( "predict.8x8_" ) + names4[i],
                     [i]( const table_t &t ) { return t.predict_8x8[i]; }, check_pred8,
                     []( qenc_predict8x8_fn f, bench_t &b ) {
                         alignas(16) static pixel buf[S * ROWS]; alignas(16) static pixel edge[48];
                         pellix_test::rng_t rng( 33 ); fill_neighbours( buf, 0, rng );
                         for( int k = 0; k < 48; k++ ) edge[k] = buf[k];
                         b.run( [&] { f( buf + BY * S + BX, edge ); } ); } ) );
    e.push_back( make_entry<table_t>( "predict.8x8_filter", []( const table_t &t ) { return t.predict_8x8_filter; }, check_filter,
                 []( qenc_predict_8x8_filter_fn f, bench_t &b ) {
                     alignas(16) static pixel buf[S * ROWS]; alignas(16) static pixel edge[48];
                     pellix_test::rng_t rng( 32 ); fill_neighbours( buf, 0, rng );
                     // 15 and 7 are the highest values check_filter draws, with all neighbour and
                     // filter bits set.
                     b.run( [&] { f( buf + BY * S + BX, edge, 15, 7 ); } ); } ) );
    for( int i = 0; i < 12; i++ )
        e.push_back( make_entry<table_t>( std::string( "predict.4x4_" ) + names4[i],
                     [i]( const table_t &t ) { return t.predict_4x4[i]; }, check_pred, bench_pred ) );
    return e;
}

} // namespace pellix_check
