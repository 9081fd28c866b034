/*
 * Compares the routines of the quantisation table with reference ones and times them.
 * quant_registry builds the entries, each joining a slot getter, a check and a benchmark. The
 * checks generate blocks with fill_coefs, fill_sparse or draws of their own, run both routines on
 * equal input and compare return values and whatever else the routines write. Routines that work
 * in place get a copy each, made once the input is complete. Several checks also fill or compare
 * elements beyond the block, to catch a routine that reaches too far.
 */
#include "tests/checkasm/check_quant.h"

#include "common/cqm.h"
#include "common/dct.h"

namespace pellix_check {

namespace {

using table_t = qenc_quant_functions_t;
using entries_t = std::vector<entry_t<table_t>>;

// Room for the largest block, 64 coefficients. As a struct it can be duplicated or restored by
// plain assignment, which a bare array would not allow.
struct alignas(16) coefs_t
{
    dctcoef d[64];
};

/* Multiplier and bias rows inside the tables' contract: mf < 65536 and
 * bias * mf <= 32768. */
void fill_mf_bias( uint16_t *mf, uint16_t *bias, int n, pellix_test::rng_t &rng, int kind )
{
    for( int i = 0; i < n; i++ )
    {
        // Kind 0 spans the whole multiplier range, kind 1 holds the maximum, and any other kind
        // stays small, which leaves room for large biases.
        int m = kind == 0 ? rng.range( 1, 65535 ) : kind == 1 ? 65535 : rng.range( 1, 64 );
        mf[i] = (uint16_t)m;
        // Integer division keeps the product in bounds: m = 64 allows a bias up to 512 and reaches
        // 32768 exactly, m = 65535 allows only 0, and m = 1 allows 32768, which still fits in 16
        // bits. m is at least 1, so the division is defined.
        bias[i] = (uint16_t)rng.range( 0, 32768 / m );
    }
}

void check_quant( qenc_quant_t ref, qenc_quant_t tst, context_t &c, int n )
{
    coefs_t a, b;
    ALIGNED_16( uint16_t mf[64] );
    ALIGNED_16( uint16_t bias[64] );
    for( int t = 0; t < 400 && !c.failed(); t++ )
    {
        fill_coefs( a.d, n, t % COEF_KINDS, c.rng );
        fill_mf_bias( mf, bias, n, c.rng, t % 3 );
        b = a;
        int r = ref( a.d, mf, bias ), v = tst( b.d, mf, bias );
        // Only the first n levels are compared, since fill_coefs sets no more than that. The
        // return values must be equal, not merely both zero or both nonzero.
        if( r != v || memcmp( a.d, b.d, n * sizeof(dctcoef) ) )
            c.fail( "trial %d (kind %d): result %d/%d, levels %s", t, t % COEF_KINDS, r, v,
                    memcmp( a.d, b.d, n * sizeof(dctcoef) ) ? "differ" : "agree" );
    }
}

void check_quant_dc( qenc_quant_dc_t ref, qenc_quant_dc_t tst, context_t &c, int n )
{
    coefs_t a, b;
    for( int t = 0; t < 400 && !c.failed(); t++ )
    {
        fill_coefs( a.d, 16, t % COEF_KINDS, c.rng );
        if( t & 1 ) /* DC blocks after the Hadamard: halved sums */
            for( int i = 0; i < 16; i++ )
                a.d[i] = (dctcoef)( a.d[i] / 2 );
        uint16_t mf, bias;
        // The DC forms take a single multiplier and bias, so the row filler is used with a length
        // of 1.
        fill_mf_bias( &mf, &bias, 1, c.rng, t % 3 );
        // Elements from n on get random values and the comparison covers all 64, so the 2x2 form,
        // with n = 4, is caught if it changes element 4 or a later one.
        for( int i = n; i < 64; i++ )
            a.d[i] = (dctcoef)c.rng.next();
        b = a;
        int r = ref( a.d, mf, bias ), v = tst( b.d, mf, bias );
        if( r != v || memcmp( a.d, b.d, sizeof(a.d) ) )
            c.fail( "trial %d: mf %d bias %d: result %d/%d, levels %s", t, mf, bias, r, v,
                    memcmp( a.d, b.d, sizeof(a.d) ) ? "differ" : "agree" );
    }
}

/* Levels as quantisation leaves them (small, mostly zero) and any 16-bit
 * values; multipliers of flat and custom matrices. */
template<class Fn, int n>
void check_dequant( Fn ref, Fn tst, context_t &c, bool b_dc, bool b_flat )
{
    // n is a template parameter because the routines take a pointer to rows of n ints, which makes
    // the row length part of the type.
    coefs_t a, b;
    static int mf[6][n];
    for( int t = 0; t < 60 && !c.failed(); t++ )
    {
        // Upper bound of the multipliers in the trials that are not flat. When t % 3 is 0 every
        // multiplier equals it, when 1 they are drawn from 1 to 400, and when 2 from 1 up to this
        // bound.
        int dmax = n == 64 ? 10200 : 6375;
        for( int q = 0; q < 6; q++ )
            for( int i = 0; i < n; i++ )
            {
                // Flat multipliers are 16 times the scale of the position's class. For 8x8 the
                // class pattern repeats every four rows and columns: i = 13 is row 1, column 5, so
                // the index is 4 * 1 + 1 = 5. For 4x4 the index counts the odd coordinates: i = 5
                // is row 1, column 1, which gives 2.
                if( b_flat )
                    mf[q][i] = 16 * ( n == 64 ? qenc_dequant8_scale[q][qenc_quant8_class[4 * ( ( i >> 3 ) & 3 ) + ( i & 3 )]]
                                              : qenc_dequant4_scale[q][( i & 1 ) + ( ( i >> 2 ) & 1 )] );
                else
                    mf[q][i] = t % 3 == 0 ? dmax : c.range( 1, t % 3 == 1 ? 400 : dmax );
            }
        for( int qp = 0; qp <= 69 && !c.failed(); qp++ )
        {
            for( int i = 0; i < 64; i++ )
            {
                // Out of ten draws, on average five give zero, three a level within 8, one a level
                // within 300 and one any 16-bit value. All 64 elements are filled even when n is
                // 16, so the comparison below also sees writes past the block.
                int k = c.range( 0, 9 );
                a.d[i] = (dctcoef)( k < 5 ? 0 : k < 8 ? c.range( -8, 8 ) : k < 9 ? c.range( -300, 300 ) : (int16_t)c.rng.next() );
            }
            b = a;
            ref( a.d, (decltype( &mf[0] ))mf, qp );
            tst( b.d, (decltype( &mf[0] ))mf, qp );
            if( memcmp( a.d, b.d, sizeof(a.d) ) )
            {
                // The search needs no bound, because memcmp has just shown that the blocks differ
                // somewhere in these 64 elements.
                int i = 0;
                while( a.d[i] == b.d[i] ) i++;
                c.fail( "%sqp %d: element %d expected %d, got %d", b_dc ? "dc " : "", qp, i, a.d[i], b.d[i] );
            }
        }
    }
}

void check_denoise( qenc_denoise_dct_t ref, qenc_denoise_dct_t tst, context_t &c )
{
    coefs_t a, b;
    ALIGNED_16( int32_t sa[64] );
    ALIGNED_16( int32_t sb[64] );
    ALIGNED_16( uint16_t off[64] );
    for( int t = 0; t < 300 && !c.failed(); t++ )
    {
        // All 64 sums are compared for either size, so a call with size 16 must leave sums 16 to
        // 63 alone.
        int size = t & 1 ? 64 : 16;
        fill_coefs( a.d, size, t % COEF_KINDS, c.rng );
        for( int i = 0; i < 64; i++ )
        {
            // The mask keeps the starting sums below 2^28, well clear of the signed 32-bit limit,
            // so there is headroom for what gets added.
            sa[i] = sb[i] = (int32_t)( c.rng.next() & 0xfffffff );
            off[i] = (uint16_t)( t % 5 == 0 ? c.rng.next() : c.range( 0, 300 ) );
        }
        b = a;
        ref( a.d, sa, off, size );
        tst( b.d, sb, off, size );
        if( memcmp( a.d, b.d, sizeof(a.d) ) || memcmp( sa, sb, sizeof(sa) ) )
            c.fail( "size %d trial %d: %s differ", size, t, memcmp( sa, sb, sizeof(sa) ) ? "sums" : "levels" );
    }
}

/* Sparse blocks of small levels, where the scores matter, and a few with a
 * large level.  Element 0 of the 15-level form is zero, as callers pass it. */
void fill_sparse( dctcoef *d, int n, pellix_test::rng_t &rng, int t )
{
    // The chance, in sixteenths, that a coefficient is nonzero: 0 gives an empty block and 8 fills
    // about half of it.
    int density = rng.range( 0, 8 );
    for( int i = 0; i < n; i++ )
    {
        int k = rng.range( 0, 15 );
        d[i] = (dctcoef)( k < density ? ( rng.next() & 1 ? 1 : -1 ) : 0 );
    }
    // These cases can overlap, and the later ones win. Trial 7 plants a level within 40, trial 14
    // any 16-bit value, trial 11 plants -32768 and trial 33 plants 32767. Trials divisible by 13,
    // trial 0 included, end up all zero whatever was planted before.
    if( t % 7 == 0 )
        d[rng.range( 0, n - 1 )] = (dctcoef)( t % 2 ? rng.range( -40, 40 ) : (int16_t)rng.next() );
    if( t % 11 == 0 )
        d[rng.range( 0, n - 1 )] = (dctcoef)( t % 3 ? -32768 : 32767 );
    if( t % 13 == 0 && n > 1 )
        for( int i = 0; i < n; i++ )
            d[i] = 0;
}

void check_decimate( qenc_decimate_score_t ref, qenc_decimate_score_t tst, context_t &c, int n )
{
    coefs_t a;
    for( int t = 0; t < 2000 && !c.failed(); t++ )
    {
        fill_sparse( a.d, n, c.rng, t );
        if( n == 15 )
            a.d[0] = 0;
        // Both routines get the same block rather than copies, as the returned score is the only
        // result compared.
        int r = ref( a.d ), v = tst( a.d );
        if( r != v )
            c.fail( "trial %d: expected %d, got %d", t, r, v );
    }
}

/* offset 1: the 15-level categories point at element 1 of an aligned block;
 * the element before it must not matter. */
void check_last( qenc_coeff_last_t ref, qenc_coeff_last_t tst, context_t &c, int n )
{
    coefs_t a;
    const int off = n == 15 ? 1 : 0;
    for( int t = 0; t < 2000 && !c.failed(); t++ )
    {
        fill_sparse( a.d + off, n, c.rng, t );
        if( off )
            a.d[0] = (dctcoef)( t & 1 ? 0 : c.range( -5, 5 ) );
        // Noise after the last valid element: a routine that reads too far finds levels there and
        // can return a wrong position. For n = 4 this covers elements 4 to 63, and for n = 64
        // there is nothing to fill.
        for( int i = off + n; i < 64; i++ )
            a.d[i] = (dctcoef)c.range( -3, 3 );
        // A negative result from the reference marks a block without levels, such as the cleared
        // one of trial 13. The tested routine is not called on it.
        if( ref( a.d + off ) < 0 )
            continue; /* only blocks with a level are passed */
        int r = ref( a.d + off ), v = tst( a.d + off );
        if( r != v )
            c.fail( "trial %d: expected %d, got %d", t, r, v );
    }
}

void check_level_run( qenc_coeff_level_run_t ref, qenc_coeff_level_run_t tst, context_t &c, int n )
{
    coefs_t a;
    const int off = n == 15 ? 1 : 0;
    for( int t = 0; t < 2000 && !c.failed(); t++ )
    {
        fill_sparse( a.d + off, n, c.rng, t );
        if( off )
            a.d[0] = (dctcoef)( t & 1 ? 0 : c.range( -5, 5 ) );
        for( int i = off + n; i < 64; i++ )
            a.d[i] = (dctcoef)c.range( -3, 3 );
        qenc_run_level_t rr, rt;
        // With a known pattern in both structs, an entry that is counted but not stored shows up
        // as 0x5a bytes instead of arbitrary stack contents.
        memset( &rr, 0x5a, sizeof(rr) );
        memset( &rt, 0x5a, sizeof(rt) );
        int r = ref( a.d + off, &rr );
        // Besides sparing the tested routine an empty block, this keeps the size r - 1 below from
        // becoming -1, which memcmp would take as a huge length.
        if( r == 0 )
            continue;
        int v = tst( a.d + off, &rt );
        // Runs lie between levels, so three levels are compared with two runs. Anything a routine
        // stores beyond those is ignored.
        bool same = r == v && rr.last == rt.last && !memcmp( rr.level, rt.level, r * sizeof(dctcoef) )
                    && !memcmp( rr.run, rt.run, r - 1 );
        if( !same )
            c.fail( "trial %d: count %d/%d, last %d/%d", t, r, v, rr.last, rt.last );
    }
}

/* Chroma DC levels as the 2x2 quantiser leaves them (small, or anywhere in
 * the 16-bit range), some that all reconstruct to zero, with the multipliers
 * the encoder passes (dequantisation scale times 16 shifted by qp / 6, at
 * most 2048) and any value up to that bound.  The array is read and written
 * in place: the four values after it must stay untouched. */
void check_chroma_dc( qenc_optimize_chroma_dc_t ref, qenc_optimize_chroma_dc_t tst, context_t &c )
{
    coefs_t a, b;
    // Count the reference's nonzero and zero results, so that the test after the loop can tell
    // whether the inputs reached both.
    int kept = 0, cleared = 0;
    for( int t = 0; t < 3000 && !c.failed(); t++ )
    {
        // Kinds 0, 1 and 3 use ever wider ranges, kind 2 leaves a level nonzero only about once in
        // six, and kind 4 takes any 16-bit value.
        int kind = t % 5;
        for( int i = 0; i < 4; i++ )
            a.d[i] = (dctcoef)( kind == 0 ? c.range( -3, 3 ) : kind == 1 ? c.range( -40, 40 )
                              : kind == 2 ? ( c.rng.next() & 3 ? 0 : c.range( -1, 1 ) )
                              : kind == 3 ? c.range( -800, 800 ) : (int16_t)c.rng.next() );
        for( int i = 4; i < 8; i++ )
            a.d[i] = (dctcoef)0x5a5a;
        // The multiplication binds tighter than the shift, so the scale is first multiplied by 16
        // and then shifted. A scale of 18 with a shift of 3 would give 288 * 8 = 2304, which the
        // cap below cuts to 2048.
        int dmf = t & 1 ? c.range( 1, 2048 ) : qenc_dequant4_scale[c.range( 0, 5 )][0] * 16 << c.range( 0, 3 );
        if( dmf > 2048 )
            dmf = 2048;
        b = a;
        int r = ref( a.d, dmf ), v = tst( b.d, dmf );
        kept += r;
        cleared += !r;
        if( r != v || memcmp( a.d, b.d, 8 * sizeof(dctcoef) ) )
            c.fail( "trial %d (dmf %d): result %d/%d, levels %d %d %d %d / %d %d %d %d", t, dmf, r, v,
                    a.d[0], a.d[1], a.d[2], a.d[3], b.d[0], b.d[1], b.d[2], b.d[3] );
    }
    // Without this, a change to the generator could leave one outcome untried while the check
    // still passed. If kept is zero, result 1 never came up, and that is the number reported.
    if( !kept || !cleared )
        c.fail( "the inputs never gave result %d", kept ? 0 : 1 );
}

template<class Fn>
void bench_quant( Fn f, bench_t &b, int n )
{
    static coefs_t src, work;
    alignas(16) static uint16_t mf[64];
    alignas(16) static uint16_t bias[64];
    pellix_test::rng_t rng( 3 );
    fill_coefs( src.d, n, 0, rng );
    // 2 is the largest bias fill_mf_bias would allow here: 2 * 13107 = 26214 stays within 32768,
    // while 3 * 13107 = 39321 does not.
    for( int i = 0; i < 64; i++ ) { mf[i] = 13107; bias[i] = 2; }
    // The routine overwrites its input, so each run starts from a fresh copy; otherwise later runs
    // would quantise their own output. The copy is part of the timed work.
    b.run( [&] { work = src; f( work.d, mf, bias ); } );
}

} // namespace

void fill_coefs( dctcoef *dct, int n, int kind, pellix_test::rng_t &rng )
{
    // The transform table is set up once, on first use, and with cpu 0 whatever flags the caller
    // is testing, so the choice of transform does not vary with them.
    static qenc_dct_functions_t dctf;
    static bool init = false;
    if( !init )
    {
        qenc_dct_init( 0, &dctf );
        init = true;
    }
    ALIGNED_16( pixel enc[16 * 16] );
    ALIGNED_16( pixel dec[16 * 32] );
    ALIGNED_16( dctcoef tmp[4][64] );
    // The first three kinds transform real pixel differences. In kind 2 enc lies between 120 and
    // 128 against a constant 124, so the residuals stay within -4 to 4.
    if( kind <= 2 )
    {
        /* random, extreme (0/255 against 255/0) or narrow residuals */
        for( int i = 0; i < 16 * 16; i++ )
            enc[i] = (pixel)( kind == 1 ? ( rng.next() & 1 ) * 255 : kind == 2 ? 120 + rng.range( 0, 8 ) : rng.next() );
        for( int i = 0; i < 16 * 32; i++ )
            dec[i] = (pixel)( kind == 1 ? ( ~enc[i % 256] & 1 ) * 255 : kind == 2 ? 124 : rng.next() );
        // enc has rows of 16 and dec rows of 32, so the fill above, which goes by plain index,
        // pairs up only the first row. Redoing the 8x8 area by row and column makes every residual
        // 255 or -255; for example, dec[32] becomes the inverse of enc[16].
        if( kind == 1 )
            for( int y = 0; y < 8; y++ )
                for( int x = 0; x < 8; x++ )
                    dec[y * 32 + x] = (pixel)( 255 - enc[y * 16 + x] );
        // A request for 64 gets one 8x8 transform. For any other n the 4x4 transforms run, and the
        // copy below takes the first n coefficients, which for n = 16 is exactly the first block.
        if( n == 64 )
            dctf.sub8x8_dct8( tmp[0], enc, dec );
        else
            dctf.sub8x8_dct( (dctcoef (*)[16])tmp, enc, dec );
        memcpy( dct, tmp, n * sizeof(dctcoef) );
    }
    else if( kind == 3 )
    {
        for( int i = 0; i < n; i++ )
        {
            // The limits get a quarter of the draws each. -32768 matters because its magnitude
            // does not fit in a signed 16-bit value.
            int k = rng.range( 0, 3 );
            dct[i] = (dctcoef)( k == 0 ? -32768 : k == 1 ? 32767 : k == 2 ? 0 : (int16_t)rng.next() );
        }
    }
    else if( kind == 4 )
    {
        // The inner draw is reached only when the first one gives 0, so about four in five
        // coefficients are zero.
        for( int i = 0; i < n; i++ )
            dct[i] = (dctcoef)( rng.range( 0, 4 ) ? 0 : rng.range( -20, 20 ) );
    }
    else
    {
        for( int i = 0; i < n; i++ )
            dct[i] = (dctcoef)rng.next();
    }
}

void quant_init_flat( uint32_t cpu, qenc_quant_functions_t *pf )
{
    qenc_quant_init_cqm( 0, cpu, pf );
}

void quant_init_custom( uint32_t cpu, qenc_quant_functions_t *pf )
{
    qenc_quant_init_cqm( 2, cpu, pf );
}

// b_flat reaches only the three dequantiser checks, where it selects the multipliers; the other
// entries are the same for both values.
std::vector<entry_t<table_t>> quant_registry( bool b_flat )
{
    entries_t e;
    e.push_back( make_entry<table_t>( "quant.quant_4x4", []( const table_t &t ) { return t.quant_4x4; },
                 []( qenc_quant_t r, qenc_quant_t v, context_t &c ) { check_quant( r, v, c, 16 ); },
                 []( qenc_quant_t f, bench_t &b ) { bench_quant( f, b, 16 ); } ) );
    e.push_back( make_entry<table_t>( "quant.quant_8x8", []( const table_t &t ) { return t.quant_8x8; },
                 []( qenc_quant_t r, qenc_quant_t v, context_t &c ) { check_quant( r, v, c, 64 ); },
                 []( qenc_quant_t f, bench_t &b ) { bench_quant( f, b, 64 ); } ) );
    e.push_back( make_entry<table_t>( "quant.quant_4x4_dc", []( const table_t &t ) { return t.quant_4x4_dc; },
                 []( qenc_quant_dc_t r, qenc_quant_dc_t v, context_t &c ) { check_quant_dc( r, v, c, 16 ); },
                 []( qenc_quant_dc_t f, bench_t &b ) {
                     static coefs_t src, w; pellix_test::rng_t rng( 4 ); fill_coefs( src.d, 16, 0, rng );
                     b.run( [&] { w = src; f( w.d, 13107, 2 ); } ); } ) );
    e.push_back( make_entry<table_t>( "quant.quant_2x2_dc", []( const table_t &t ) { return t.quant_2x2_dc; },
                 []( qenc_quant_dc_t r, qenc_quant_dc_t v, context_t &c ) { check_quant_dc( r, v, c, 4 ); },
                 []( qenc_quant_dc_t f, bench_t &b ) {
                     static coefs_t src, w; pellix_test::rng_t rng( 5 ); fill_coefs( src.d, 16, 0, rng );
                     b.run( [&] { w = src; f( w.d, 13107, 2 ); } ); } ) );
    e.push_back( make_entry<table_t>( "quant.dequant_4x4", []( const table_t &t ) { return t.dequant_4x4; },
                 [b_flat]( qenc_dequant_4x4_t r, qenc_dequant_4x4_t v, context_t &c ) { check_dequant<qenc_dequant_4x4_t, 16>( r, v, c, false, b_flat ); },
                 []( qenc_dequant_4x4_t f, bench_t &b ) {
                     static coefs_t w; static int mf[6][16];
                     for( auto &row : mf ) for( int &m : row ) m = 160;
                     b.run( [&] { f( w.d, mf, 20 ); } ); } ) );
    e.push_back( make_entry<table_t>( "quant.dequant_8x8", []( const table_t &t ) { return t.dequant_8x8; },
                 [b_flat]( qenc_dequant_8x8_t r, qenc_dequant_8x8_t v, context_t &c ) { check_dequant<qenc_dequant_8x8_t, 64>( r, v, c, false, b_flat ); },
                 []( qenc_dequant_8x8_t f, bench_t &b ) {
                     static coefs_t w; static int mf[6][64];
                     for( auto &row : mf ) for( int &m : row ) m = 320;
                     b.run( [&] { f( w.d, mf, 26 ); } ); } ) );
    // The DC form shares the 4x4 function type and check. The true passed here only adds a word to
    // the failure message.
    e.push_back( make_entry<table_t>( "quant.dequant_4x4_dc", []( const table_t &t ) { return t.dequant_4x4_dc; },
                 [b_flat]( qenc_dequant_4x4_t r, qenc_dequant_4x4_t v, context_t &c ) { check_dequant<qenc_dequant_4x4_t, 16>( r, v, c, true, b_flat ); },
                 []( qenc_dequant_4x4_t f, bench_t &b ) {
                     static coefs_t w; static int mf[6][16];
                     for( auto &row : mf ) for( int &m : row ) m = 160;
                     b.run( [&] { f( w.d, mf, 20 ); } ); } ) );
    e.push_back( make_entry<table_t>( "quant.optimize_chroma_dc", []( const table_t &t ) { return t.optimize_chroma_dc; },
                 check_chroma_dc,
                 []( qenc_optimize_chroma_dc_t f, bench_t &b ) {
                     static coefs_t w;
                     // The levels are set inside the timed lambda because the routine changes them
                     // in place.
                     b.run( [&] { w.d[0] = 9; w.d[1] = -4; w.d[2] = 2; w.d[3] = 1; f( w.d, 256 ); } ); } ) );
    e.push_back( make_entry<table_t>( "quant.denoise_dct", []( const table_t &t ) { return t.denoise_dct; }, check_denoise,
                 []( qenc_denoise_dct_t f, bench_t &b ) {
                     static coefs_t src, w; alignas(16) static int32_t sum[64]; alignas(16) static uint16_t off[64];
                     pellix_test::rng_t rng( 6 ); fill_coefs( src.d, 64, 0, rng );
                     for( auto &o : off ) o = 30;
                     // Only the levels are restored for each run; the sums carry over from one run
                     // to the next.
                     b.run( [&] { w = src; f( w.d, sum, off, 64 ); } ); } ) );
    // Pointers to members let one loop register the three sizes, with the getter applying the
    // pointer to whatever table it is handed.
    struct { const char *name; qenc_decimate_score_t table_t::*slot; int n; } dec[] = {
        { "quant.decimate_score15", &table_t::decimate_score15, 15 },
        { "quant.decimate_score16", &table_t::decimate_score16, 16 },
        { "quant.decimate_score64", &table_t::decimate_score64, 64 } };
    for( auto d : dec )
    {
        auto slot = d.slot;
        int n = d.n;
        e.push_back( make_entry<table_t>( d.name, [slot]( const table_t &t ) { return t.*slot; },
                     [n]( qenc_decimate_score_t r, qenc_decimate_score_t v, context_t &c ) { check_decimate( r, v, c, n ); },
                     [n]( qenc_decimate_score_t f, bench_t &b ) {
                         // Trial number 1 triggers none of the special cases in fill_sparse, so
                         // the block holds just 0, 1 and -1. Element 0 is cleared to suit the
                         // 15-level form.
                         static coefs_t w; pellix_test::rng_t rng( 7 ); fill_sparse( w.d, 64, rng, 1 ); w.d[0] = 0;
                         b.run( [&] { f( w.d ); } ); } ) );
    }
    // Level counts in the same order as the names in cat. The value 15 of the two AC categories is
    // what makes the checks and benchmarks start at element 1.
    const int last_n[6] = { 16, 15, 16, 4, 15, 64 };
    const char *const cat[6] = { "luma_dc", "luma_ac", "luma_4x4", "chroma_dc", "chroma_ac", "luma_8x8" };
    for( int i = 0; i < 6; i++ )
    {
        int n = last_n[i];
        e.push_back( make_entry<table_t>( std::string( "quant.coeff_last[" ) + cat[i] + "]",
                     [i]( const table_t &t ) { return t.coeff_last[i]; },
                     [n]( qenc_coeff_last_t r, qenc_coeff_last_t v, context_t &c ) { check_last( r, v, c, n ); },
                     [n]( qenc_coeff_last_t f, bench_t &b ) {
                         // The levels at elements 1 and 3 lie inside even the shortest form of 4,
                         // so the routine has something to find at either starting offset.
                         static coefs_t w; w.d[1] = 1; w.d[3] = -1;
                         b.run( [&] { f( w.d + ( n == 15 ) ); } ); } ) );
        // The last category, luma_8x8, is registered for coeff_last alone.
        if( i < 5 )
            e.push_back( make_entry<table_t>( std::string( "quant.coeff_level_run[" ) + cat[i] + "]",
                         [i]( const table_t &t ) { return t.coeff_level_run[i]; },
                         [n]( qenc_coeff_level_run_t r, qenc_coeff_level_run_t v, context_t &c ) { check_level_run( r, v, c, n ); },
                         [n]( qenc_coeff_level_run_t f, bench_t &b ) {
                             static coefs_t w; static qenc_run_level_t rl;
                             w.d[1] = 1; w.d[3] = -1; w.d[2] = 2;
                             b.run( [&] { f( w.d + ( n == 15 ), &rl ); } ); } ) );
    }
    return e;
}

} // namespace pellix_check
