/*
 * Checks and times transform, scan and interleaving routines by giving a reference and a tested
 * version the same input and comparing what they leave behind. Pixel pairs come from fill_pair;
 * where transform coefficients are needed, fill_coefs makes them with the portable forward
 * transforms, so the input does not depend on the version under test. Outputs are pre-filled or
 * duplicated before the calls, so that a stray write shows up as a difference. The two registries
 * bind table slots to these checkers by name and slot getter.
 */
#include "tests/checkasm/check_dct.h"

#include <type_traits>

namespace pellix_check {

namespace {

using table_t = qenc_dct_functions_t;
using entries_t = std::vector<entry_t<table_t>>;

// Room for 16 rows at the stride of each layout; every pixel block here is a full 16x16 even when
// the routine handles only its top-left part.
constexpr int ENC_SIZE = 16 * QENC_FENC_STRIDE;
constexpr int DEC_SIZE = 16 * QENC_FDEC_STRIDE;

// Builds the table on the first call with no CPU flags set and returns the same object from then
// on.
const table_t &portable()
{
    static table_t t;
    static bool init = false;
    if( !init )
    {
        qenc_dct_init( 0, &t );
        init = true;
    }
    return t;
}

// Holds the 256 coefficients of a 16x16 block. Smaller transforms use a prefix, and the rest
// serves to detect writes past their output.
struct alignas(16) coefs_t
{
    dctcoef d[256];
};

/* A source and a reconstruction block whose difference is random, extreme
 * (0 against 255 and back), narrow or zero. */
void fill_pair( pixel *enc, pixel *dec, int kind, pellix_test::rng_t &rng )
{
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 16; x++ )
        {
            int a, b;
            switch( kind )
            {
            case 0: a = rng.next() & 255; b = rng.next() & 255; break;
            case 1: a = ( rng.next() & 1 ) * 255; b = 255 - a; break;
            case 2: a = 255; b = 0; break;
            case 3: a = 0; b = 255; break;
            // Both values lie in 124 to 132, so the difference stays within -8 to 8.
            case 4: a = 128 + rng.range( -4, 4 ); b = 128 + rng.range( -4, 4 ); break;
            default: a = b = rng.next() & 255; break;
            }
            enc[y * QENC_FENC_STRIDE + x] = (pixel)a;
            dec[y * QENC_FDEC_STRIDE + x] = (pixel)b;
        }
}
// Must equal the number of cases in fill_pair: callers take t % PAIR_KINDS, and kind 5 reaches the
// default case with its zero difference.
constexpr int PAIR_KINDS = 6;

/* Coefficients of the forward transform of a residual of the given kind. */
void fill_coefs( dctcoef *d, bool b_8x8, int kind, pellix_test::rng_t &rng )
{
    alignas(16) pixel enc[ENC_SIZE];
    alignas(16) pixel dec[DEC_SIZE];
    fill_pair( enc, dec, kind, rng );
    // Both branches transform the whole 16x16 block, which fills all 256 entries, so a checker for
    // a 4x4 or 8x8 routine can use the first 16 or 64 as one valid block.
    if( b_8x8 )
        portable().sub16x16_dct8( (dctcoef (*)[64])d, enc, dec );
    else
        portable().sub16x16_dct( (dctcoef (*)[16])d, enc, dec );
}

/* Calls a transform with the coefficient array given as plain dctcoef *. */
template<class A, class P>
void call_sub( void (*f)( A, const pixel *, const pixel * ), dctcoef *d, const P *enc, const P *dec )
{
    // The slots differ in their coefficient type, such as pointers to arrays of 16 or 64. A is
    // deduced from the function pointer, so one checker can pass a flat array to each of them.
    f( reinterpret_cast<A>( d ), enc, dec );
}
template<class A>
void call_add( void (*f)( pixel *, A ), pixel *dec, dctcoef *d )
{
    f( dec, reinterpret_cast<A>( d ) );
}

// Runs a forward transform on the same pixel pair twice and compares all 256 entries, not just the
// n_coefs it should produce. n_coefs appears in the message only.
template<class Fn>
void check_sub( Fn ref, Fn tst, context_t &c, int n_coefs )
{
    guarded_buf_t enc( ENC_SIZE ), dec( DEC_SIZE );
    coefs_t a, b;
    for( int t = 0; t < 200 && !c.failed(); t++ )
    {
        int kind = t % PAIR_KINDS;
        fill_pair( enc.data(), dec.data(), kind, c.rng );
        uint64_t he = enc.hash(), hd = dec.hash();
        // Both arrays start with the same filler, so entries that neither routine writes compare
        // equal and an extra write by one of them does not.
        memset( &a, 0x5a, sizeof(a) );
        memset( &b, 0x5a, sizeof(b) );
        call_sub( ref, a.d, enc.data(), dec.data() );
        call_sub( tst, b.d, enc.data(), dec.data() );
        if( memcmp( a.d, b.d, sizeof(a.d) ) )
        {
            // The search needs no bound because memcmp has just found a difference.
            int i = 0;
            while( a.d[i] == b.d[i] ) i++;
            c.fail( "kind %d: coefficient %d of %d: expected %d, got %d", kind, i, n_coefs, a.d[i], b.d[i] );
        }
        if( enc.hash() != he || dec.hash() != hd )
            c.fail( "changed its pixel blocks" );
    }
}

/* Residuals from forward-transformed differences of every kind, and all-zero
 * or DC-only blocks, added to random, flat, black and white reconstructions. */
template<class Fn>
void check_add( Fn ref, Fn tst, context_t &c, bool b_8x8, bool b_dc, int n_dc )
{
    guarded_buf_t da( DEC_SIZE ), db( DEC_SIZE );
    alignas(16) pixel enc[ENC_SIZE];
    coefs_t src, a, b;
    for( int t = 0; t < 240 && !c.failed(); t++ )
    {
        int kind = t % PAIR_KINDS;
        // DC input cycles through four trials: one with the 16-bit extremes, one within 4080
        // either way (16 * 255), and two within 600.
        if( b_dc )
        {
            /* DC values as the DC transforms leave them: up to 16 * 255 * 16 */
            for( int i = 0; i < n_dc; i++ )
                src.d[i] = (dctcoef)( t % 4 == 0 ? ( c.rng.next() & 1 ? 32767 : -32768 ) : t % 4 == 1 ? c.range( -4080, 4080 ) : c.range( -600, 600 ) );
        }
        else
            fill_coefs( src.d, b_8x8, kind, c.rng );
        // The reconstruction kind advances once per six trials, so 24 trials pair each coefficient
        // kind with each of the four backgrounds and 240 trials do so ten times.
        int dkind = ( t / PAIR_KINDS ) % 4;
        fill_pair( enc, da.data(), 0, c.rng );
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 16; x++ )
            {
                pixel &p = da.data()[y * QENC_FDEC_STRIDE + x];
                // Kind 0 keeps the random pixel, 1 is black, 2 is white, and 3 gives a nearly flat
                // 120 to 135. Black and white force the sums to clip at 0 and 255.
                p = dkind == 0 ? p : dkind == 1 ? 0 : dkind == 2 ? 255 : (pixel)( 120 + ( p & 15 ) );
            }
        memcpy( db.data(), da.data(), DEC_SIZE );
        // Each routine works on its own copy, so a transform that uses the coefficient array as
        // scratch space cannot disturb the other. The copies are not compared afterwards.
        a = src;
        b = src;
        call_add( ref, da.data(), a.d );
        call_add( tst, db.data(), b.d );
        int i = da.first_difference( db );
        if( i >= 0 )
            c.fail( "coefficient kind %d, reconstruction kind %d: pixel (%d,%d) expected %d, got %d", kind, dkind,
                    i % QENC_FDEC_STRIDE, i / QENC_FDEC_STRIDE, da.data()[i], db.data()[i] );
        if( !db.margins_intact() )
            c.fail( "wrote outside the reconstruction" );
    }
}

// Serves the forward and the inverse DC transform alike, since both work in place on 16 values.
// The trials rotate between the full range of 4080 (16 * 255), small values, and random signs at
// full size.
void check_dc_hadamard( qenc_dct4x4dc_t ref, qenc_dct4x4dc_t tst, context_t &c )
{
    coefs_t a, b;
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        for( int i = 0; i < 16; i++ )
            a.d[i] = (dctcoef)( t % 3 == 0 ? c.range( -4080, 4080 ) : t % 3 == 1 ? c.range( -32, 32 ) : ( c.rng.next() & 1 ? 4080 : -4080 ) );
        b = a;
        ref( a.d );
        tst( b.d );
        if( memcmp( a.d, b.d, 16 * sizeof(dctcoef) ) )
            c.fail( "trial %d: the transformed block differs", t );
    }
}

template<class Fn>
void bench_sub( Fn f, bench_t &b )
{
    alignas(16) static pixel enc[ENC_SIZE];
    alignas(16) static pixel dec[DEC_SIZE];
    static coefs_t d;
    pellix_test::rng_t rng( 11 );
    fill_pair( enc, dec, 0, rng );
    b.run( [&] { call_sub( f, d.d, enc, dec ); } );
}

template<class Fn>
void bench_add( Fn f, bench_t &b, bool b_8x8 )
{
    alignas(16) static pixel enc[ENC_SIZE];
    alignas(16) static pixel dec[DEC_SIZE];
    static coefs_t src, d;
    pellix_test::rng_t rng( 12 );
    fill_pair( enc, dec, 4, rng );
    fill_coefs( src.d, b_8x8, 4, rng );
    // The coefficients are restored before each call because the transform may alter them; the
    // cost of that copy is part of the measured time.
    b.run( [&] { d = src; call_add( f, dec, d.d ); } );
}

using ztable_t = qenc_zigzag_functions_t;

// Two of three trials scan real transform output, 8x8 when n is 64 and 4x4 otherwise; the third
// uses arbitrary 16-bit values. The comparison covers all 256 entries, so a write past n is
// noticed too.
void check_scan( qenc_zigzag_scan_t ref, qenc_zigzag_scan_t tst, context_t &c, int n )
{
    coefs_t src, a, b;
    for( int t = 0; t < 200 && !c.failed(); t++ )
    {
        if( t % 3 )
            fill_coefs( src.d, n == 64, t % PAIR_KINDS, c.rng );
        else
            for( int i = 0; i < 256; i++ )
                src.d[i] = (dctcoef)c.rng.next();
        memset( &a, 0x5a, sizeof(a) );
        memset( &b, 0x5a, sizeof(b) );
        coefs_t s2 = src;
        ref( a.d, src.d );
        tst( b.d, src.d );
        if( memcmp( a.d, b.d, sizeof(a.d) ) )
            c.fail( "trial %d: the scanned levels differ", t );
        if( memcmp( &s2, &src, sizeof(src) ) )
            c.fail( "changed its input" );
    }
}

// Checks the routines that subtract and scan in one step. They may also rewrite the
// reconstruction, so each gets its own copy, and levels, return value, DC and pixels must all
// agree.
template<class Fn>
void check_zsub( Fn ref, Fn tst, context_t &c, bool b_ac )
{
    guarded_buf_t enc( ENC_SIZE ), da( DEC_SIZE ), db( DEC_SIZE );
    coefs_t a, b;
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        fill_pair( enc.data(), da.data(), t % PAIR_KINDS, c.rng );
        if( t % 7 == 3 ) /* only the DC differs */
            for( int y = 0; y < 16; y++ )
                memcpy( da.data() + y * QENC_FDEC_STRIDE, enc.data() + y * QENC_FENC_STRIDE, 16 );
        // Flipping the lowest bit changes the first pixel by exactly 1 while the rest of the block
        // equals the source, giving the smallest possible non-zero residual.
        if( t % 7 == 3 )
            da.data()[0] = (pixel)( enc.data()[0] ^ 1 );
        memcpy( db.data(), da.data(), DEC_SIZE );
        memset( &a, 0x5a, sizeof(a) );
        memset( &b, 0x5a, sizeof(b) );
        int ra, rb;
        // Both start at 7, so a version that fails to store a DC the reference stores is caught;
        // for the routines without a DC argument the two stay equal.
        dctcoef dca = 7, dcb = 7;
        // The AC form takes a fourth argument, so the choice must be made at compile time: the
        // branch that does not match Fn would not compile.
        if constexpr( std::is_same_v<Fn, qenc_zigzag_sub_ac_t> )
        {
            ra = ref( a.d, enc.data(), da.data(), &dca );
            rb = tst( b.d, enc.data(), db.data(), &dcb );
        }
        else
        {
            ra = ref( a.d, enc.data(), da.data() );
            rb = tst( b.d, enc.data(), db.data() );
        }
        (void)b_ac;
        if( ra != rb || dca != dcb )
            c.fail( "trial %d: result %d/%d, dc %d/%d", t, ra, rb, dca, dcb );
        if( memcmp( a.d, b.d, sizeof(a.d) ) )
            c.fail( "trial %d: the levels differ", t );
        if( da.first_difference( db ) >= 0 || !db.margins_intact() )
            c.fail( "trial %d: the reconstruction differs", t );
    }
}

void check_interleave( qenc_zigzag_interleave_t ref, qenc_zigzag_interleave_t tst, context_t &c )
{
    coefs_t src, a, b;
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        // The share of candidates for non-zero rises with t % 4: none at 0, three in four at 3.
        // Values stay within 3 either way, so the lists hold mostly small levels.
        for( int i = 0; i < 64; i++ )
            src.d[i] = (dctcoef)( c.range( 0, 3 ) < t % 4 ? c.range( -3, 3 ) : 0 );
        // One coefficient is set to -32768, whose negation does not fit in 16 bits, to catch
        // non-zero tests that rely on a magnitude.
        if( t % 5 == 0 )
            src.d[c.range( 0, 63 )] = -32768;
        memset( &a, 0x5a, sizeof(a) );
        memset( &b, 0x5a, sizeof(b) );
        uint8_t na[16], nb[16];
        memset( na, 0xA5, 16 );
        memset( nb, 0xA5, 16 );
        ref( a.d, src.d, na );
        tst( b.d, src.d, nb );
        if( memcmp( a.d, b.d, sizeof(a.d) ) || memcmp( na, nb, 16 ) )
            c.fail( "trial %d: %s differ", t, memcmp( na, nb, 16 ) ? "the non-zero flags" : "the lists" );
    }
}

} // namespace

// qenc_zigzag_init fills two tables in one call. This keeps the first and drops the second, giving
// the one-table signature that a registry user can call; zigzag_init_field keeps the other.
void zigzag_init_frame( uint32_t cpu, qenc_zigzag_functions_t *pf )
{
    qenc_zigzag_functions_t other;
    qenc_zigzag_init( cpu, pf, &other );
}

void zigzag_init_field( uint32_t cpu, qenc_zigzag_functions_t *pf )
{
    qenc_zigzag_functions_t other;
    qenc_zigzag_init( cpu, &other, pf );
}

std::vector<entry_t<ztable_t>> zigzag_registry()
{
    return {
        make_entry<ztable_t>( "zigzag.scan_8x8", []( const ztable_t &t ) { return t.scan_8x8; },
            []( qenc_zigzag_scan_t r, qenc_zigzag_scan_t v, context_t &c ) { check_scan( r, v, c, 64 ); },
            []( qenc_zigzag_scan_t f, bench_t &b ) { static coefs_t s, d; b.run( [&] { f( d.d, s.d ); } ); } ),
        make_entry<ztable_t>( "zigzag.scan_4x4", []( const ztable_t &t ) { return t.scan_4x4; },
            []( qenc_zigzag_scan_t r, qenc_zigzag_scan_t v, context_t &c ) { check_scan( r, v, c, 16 ); },
            []( qenc_zigzag_scan_t f, bench_t &b ) { static coefs_t s, d; b.run( [&] { f( d.d, s.d ); } ); } ),
        make_entry<ztable_t>( "zigzag.subtract_8x8", []( const ztable_t &t ) { return t.subtract_8x8; },
            []( qenc_zigzag_sub_t r, qenc_zigzag_sub_t v, context_t &c ) { check_zsub( r, v, c, false ); } ),
        make_entry<ztable_t>( "zigzag.subtract_4x4", []( const ztable_t &t ) { return t.subtract_4x4; },
            []( qenc_zigzag_sub_t r, qenc_zigzag_sub_t v, context_t &c ) { check_zsub( r, v, c, false ); },
            []( qenc_zigzag_sub_t f, bench_t &b ) {
                alignas(16) static pixel enc[ENC_SIZE]; alignas(16) static pixel dec[DEC_SIZE]; static coefs_t d;
                b.run( [&] { f( d.d, enc, dec ); } ); } ),
        make_entry<ztable_t>( "zigzag.subtract_4x4ac", []( const ztable_t &t ) { return t.subtract_4x4ac; },
            []( qenc_zigzag_sub_ac_t r, qenc_zigzag_sub_ac_t v, context_t &c ) { check_zsub( r, v, c, true ); },
            []( qenc_zigzag_sub_ac_t f, bench_t &b ) {
                alignas(16) static pixel enc[ENC_SIZE]; alignas(16) static pixel dec[DEC_SIZE]; static coefs_t d; static dctcoef dc;
                b.run( [&] { f( d.d, enc, dec, &dc ); } ); } ),
        make_entry<ztable_t>( "zigzag.interleave_8x8_cavlc", []( const ztable_t &t ) { return t.interleave_8x8_cavlc; },
            check_interleave,
            []( qenc_zigzag_interleave_t f, bench_t &b ) { static coefs_t s, d; static uint8_t nnz[16]; b.run( [&] { f( d.d, s.d, nnz ); } ); } ),
    };
}

// The slot name yields both the entry's name and the member that is read, so the two cannot drift
// apart. The generic lambdas let each slot keep its own function type.
#define SUB_ENTRY( slot, n ) \
    make_entry<table_t>( "dct." #slot, []( const table_t &t ) { return t.slot; }, \
        []( auto r, auto v, context_t &c ) { check_sub( r, v, c, n ); }, \
        []( auto f, bench_t &b ) { bench_sub( f, b ); } )
// b8 selects 8x8 input coefficients, dc switches to DC-only input, and ndc is the number of DC
// values, one per 4x4 block: 4 for 8x8 pixels and 16 for 16x16.
#define ADD_ENTRY( slot, b8, dc, ndc ) \
    make_entry<table_t>( "dct." #slot, []( const table_t &t ) { return t.slot; }, \
        []( auto r, auto v, context_t &c ) { check_add( r, v, c, b8, dc, ndc ); }, \
        []( auto f, bench_t &b ) { bench_add( f, b, b8 ); } )

std::vector<entry_t<table_t>> dct_registry()
{
    return {
        SUB_ENTRY( sub4x4_dct, 16 ),
        SUB_ENTRY( sub8x8_dct, 64 ),
        SUB_ENTRY( sub8x8_dct_dc, 4 ),
        SUB_ENTRY( sub16x16_dct, 256 ),
        SUB_ENTRY( sub8x8_dct8, 64 ),
        SUB_ENTRY( sub16x16_dct8, 256 ),
        ADD_ENTRY( add4x4_idct, false, false, 0 ),
        ADD_ENTRY( add8x8_idct, false, false, 0 ),
        ADD_ENTRY( add16x16_idct, false, false, 0 ),
        ADD_ENTRY( add8x8_idct_dc, false, true, 4 ),
        ADD_ENTRY( add16x16_idct_dc, false, true, 16 ),
        ADD_ENTRY( add8x8_idct8, true, false, 0 ),
        ADD_ENTRY( add16x16_idct8, true, false, 0 ),
        make_entry<table_t>( "dct.dct4x4dc", []( const table_t &t ) { return t.dct4x4dc; }, check_dc_hadamard ),
        make_entry<table_t>( "dct.idct4x4dc", []( const table_t &t ) { return t.idct4x4dc; }, check_dc_hadamard ),
    };
}

} // namespace pellix_check
