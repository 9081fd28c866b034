/*
 * Tests and times the slots of a pixel function table by giving a reference routine and a
 * candidate the same generated samples and requiring identical results, down to the bits of a
 * float. pixel_registry builds the list of entries, in which a slot name is joined to a getter
 * that pulls the function pointer out of a table, a check_ function and a bench_ function. Array
 * slots go through add_sizes, single slots are pushed directly. A check starts with extreme
 * inputs, goes on to random ones, and stops once the context reports a failure. Where a check also
 * looks for stray writes, it must hash or copy its buffers after filling them and before the first
 * call.
 */
#include "tests/checkasm/check_pixel.h"

#include <math.h>

namespace pellix_check {

namespace {

using table_t = qenc_pixel_functions_t;
using entries_t = std::vector<entry_t<table_t>>;

// Indexed by the same i_size as qenc_pixel_size, so the two orders have to agree. The names go
// only into labels: a mismatch would leave the tests running but report them under the wrong size.
const char *const size_names[10] = { "16x16", "16x8", "8x16", "8x8", "8x4", "4x8", "4x4", "4x2", "2x4", "2x2" };

// Builds the label of an entry. Index 1 of "sad" gives "pixel.sad[16x8]"; the default of -1 leaves
// the brackets out for slots that are not arrays, as in "pixel.vsad".
std::string slot_name( const char *slot, int i_size = -1 )
{
    std::string s = std::string( "pixel." ) + slot;
    if( i_size >= 0 )
        s += std::string( "[" ) + size_names[i_size] + "]";
    return s;
}

/* Pattern pairs that reach the extremes of every metric. */
const int pattern_pairs[][2] =
{
    { PAT_ZERO, PAT_MAX }, { PAT_MAX, PAT_ZERO }, { PAT_CHECKER, PAT_ZERO }, { PAT_CHECKER, PAT_MAX },
    { PAT_ZERO, PAT_CHECKER }, { PAT_EXTREME, PAT_EXTREME }, { PAT_NARROW, PAT_NARROW },
};
// Seven pairs at present, so a check that runs N_PAIRS + N_RANDOM trials makes 55 of them. The
// count follows the table when a pair is added.
constexpr int N_PAIRS = sizeof(pattern_pairs) / sizeof(pattern_pairs[0]);
constexpr int N_RANDOM = 48;

// Trials 0 to N_PAIRS - 1 walk through the pair table in order, so the extremes are covered on
// each run whatever the seed; from trial 7 on both blocks are random.
void pick_patterns( int trial, int &p1, int &p2 )
{
    if( trial < N_PAIRS ) { p1 = pattern_pairs[trial][0]; p2 = pattern_pairs[trial][1]; }
    else                  { p1 = PAT_RANDOM; p2 = PAT_RANDOM; }
}

/* Comparison routines: the first block is 16-byte aligned with the stride of
 * the encode buffer, the reconstruction buffer or a plane; the second block
 * lies at any offset in a plane (reference blocks are at every position). */
struct cmp_opts_t
{
    // The default of 1 puts no limit on the offset.
    int i_align2 = 1;      /* the second block's address is a multiple of this */
};

// Both routines read the very same memory, so a different score can only come from the routines.
// The pair order matters because the two blocks have different strides and alignment, which is why
// the table holds both zero against max and max against zero.
void check_cmp( qenc_pixel_cmp_t ref, qenc_pixel_cmp_t tst, context_t &c, int i_size, cmp_opts_t o = {} )
{
    const int w = qenc_pixel_size[i_size][0], h = qenc_pixel_size[i_size][1];
    const int strides1[] = { QENC_FENC_STRIDE, QENC_FDEC_STRIDE, 64 };
    const int strides2[] = { 16, 32, 64, 96, 128 };
    // The second buffer has to hold the worst case of offset 63 with stride 128: a 16x16 block
    // then ends at 63 + 15 * 128 + 16 = 1999 bytes, within the 2624 allocated.
    guarded_buf_t b1( 64 * 16 ), b2( 128 * 20 + 64 );
    for( int t = 0; t < N_PAIRS + N_RANDOM && !c.failed(); t++ )
    {
        int p1, p2;
        pick_patterns( t, p1, p2 );
        int s1 = strides1[c.range( 0, 2 )];
        int s2 = strides2[c.range( 0, 4 )];
        // Integer division rounds the offset down to a multiple of i_align2: 63 becomes 48 for 16
        // and stays 63 for 1. The address itself is aligned only as far as b2.data() is.
        int off = c.range( 0, 63 ) / o.i_align2 * o.i_align2;
        uint8_t *pix1 = b1.data(), *pix2 = b2.data() + off;
        fill( pix1, s1, w, h, p1, c.rng );
        fill( pix2, s2, w, h, p2, c.rng );
        // Taken after both fills and before either call. The later comparison covers the two calls
        // together, so it shows that an input was changed but not which routine did it.
        uint64_t h1 = b1.hash(), h2 = b2.hash();
        int r = ref( pix1, s1, pix2, s2 );
        int v = tst( pix1, s1, pix2, s2 );
        if( r != v )
            c.fail( "%s vs %s, strides %d/%d, offset %d: expected %d, got %d",
                    pattern_name( p1 ), pattern_name( p2 ), s1, s2, off, r, v );
        if( b1.hash() != h1 || b2.hash() != h2 )
            c.fail( "changed its input blocks" );
    }
}

// Scores one encode block against N references that share a stride. Fn must take N reference
// pointers; N also sets the size of the score arrays and selects the call below.
template<class Fn, int N>
void check_cmp_xn( Fn ref, Fn tst, context_t &c, int i_size )
{
    const int w = qenc_pixel_size[i_size][0], h = qenc_pixel_size[i_size][1];
    const int strides[] = { 16, 32, 64, 128 };
    guarded_buf_t benc( QENC_FENC_STRIDE * 16 ), bref( 128 * 24 + 64 );
    for( int t = 0; t < N_PAIRS + N_RANDOM && !c.failed(); t++ )
    {
        int p1, p2;
        pick_patterns( t, p1, p2 );
        int s = strides[c.range( 0, 3 )];
        fill( benc.data(), QENC_FENC_STRIDE, 16, 16, p1, c.rng );
        // Fills all 24 rows over the full stride, so that a block at any of the positions drawn
        // below lies on generated samples.
        fill( bref.data(), s, s, 24, p2, c.rng );
        const uint8_t *pix[4];
        int offs[4];
        for( int k = 0; k < 4; k++ )
        {
            // Keeps the block inside the s x 24 area. With stride 16 and a 16x16 block the column
            // is 0 and the row 0 to 8, so the last block ends exactly at row 24. The four
            // positions may overlap or coincide.
            offs[k] = c.range( 0, s - w ) + c.range( 0, 24 - h ) * s;
            pix[k] = bref.data() + offs[k];
        }
        uint64_t he = benc.hash(), hr = bref.hash();
        int sr[N + 2], sv[N + 2];
        // The scores go to elements 1 to N; elements 0 and N + 1 are guards. Both arrays start
        // with the same value, so a guard differs as soon as one routine writes over it and the
        // other does not.
        for( int k = 0; k < N + 2; k++ ) sr[k] = sv[k] = 0x7eadbeef;
        // Has to be if constexpr: the call not taken has the wrong number of arguments for Fn and
        // would not compile if it were instantiated.
        if constexpr( N == 3 )
        {
            ref( benc.data(), pix[0], pix[1], pix[2], s, sr + 1 );
            tst( benc.data(), pix[0], pix[1], pix[2], s, sv + 1 );
        }
        else
        {
            ref( benc.data(), pix[0], pix[1], pix[2], pix[3], s, sr + 1 );
            tst( benc.data(), pix[0], pix[1], pix[2], pix[3], s, sv + 1 );
        }
        if( benc.hash() != he || bref.hash() != hr )
            c.fail( "changed its input blocks" );
        // The guards are compared along with the scores. The message prints k - 1, so a score
        // number of -1 or N means a write just before or just after the results.
        for( int k = 0; k < N + 2; k++ )
            if( sr[k] != sv[k] )
            {
                c.fail( "stride %d, offsets %d %d %d %d: score %d expected %d, got %d",
                        s, offs[0], offs[1], offs[2], offs[3], k - 1, sr[k], sv[k] );
                break;
            }
    }
}

/* Single-block routines read aligned blocks of the encode buffer or a plane. */
template<class Fn>
void check_block_u64( Fn ref, Fn tst, context_t &c, int w, int h )
{
    const int strides[] = { QENC_FENC_STRIDE, QENC_FDEC_STRIDE, 64, 256 };
    guarded_buf_t b( 256 * 16 );
    for( int t = 0; t < PAT_COUNT + N_RANDOM && !c.failed(); t++ )
    {
        // Goes once through the pattern numbers 0 to PAT_COUNT - 1, then stays with random
        // samples.
        int p = t < PAT_COUNT ? t : PAT_RANDOM;
        int s = strides[c.range( 0, 3 )];
        // A stride below the width would make rows overlap, and filling one row would overwrite
        // the end of the row before it.
        if( s < w ) s = 64;
        fill( b.data(), s, w, h, p, c.rng );
        uint64_t r = ref( b.data(), s ), v = tst( b.data(), s );
        // The result carries two 32-bit values in one word. The test is on all 64 bits; the
        // message splits them into low half and high half.
        if( r != v )
            c.fail( "%s, stride %d: expected %u/%u, got %u/%u", pattern_name( p ), s,
                    (uint32_t)r, (uint32_t)( r >> 32 ), (uint32_t)v, (uint32_t)( v >> 32 ) );
    }
}

// Compares two results per call, the return value and the sum written through the pointer, on 8x8
// blocks laid out with the encode and reconstruction strides.
void check_var2( qenc_pixel_var2_t ref, qenc_pixel_var2_t tst, context_t &c )
{
    guarded_buf_t b1( QENC_FENC_STRIDE * 8 ), b2( QENC_FDEC_STRIDE * 8 );
    for( int t = 0; t < N_PAIRS + N_RANDOM && !c.failed(); t++ )
    {
        int p1, p2;
        pick_patterns( t, p1, p2 );
        fill( b1.data(), QENC_FENC_STRIDE, 8, 8, p1, c.rng );
        fill( b2.data(), QENC_FDEC_STRIDE, 8, 8, p2, c.rng );
        // Different start values, so that the sums do not match by accident: if neither routine
        // stored anything, -1 against -2 would still be reported.
        int ssd_r = -1, ssd_v = -2;
        int r = ref( b1.data(), QENC_FENC_STRIDE, b2.data(), QENC_FDEC_STRIDE, &ssd_r );
        int v = tst( b1.data(), QENC_FENC_STRIDE, b2.data(), QENC_FDEC_STRIDE, &ssd_v );
        if( r != v || ssd_r != ssd_v )
            c.fail( "%s vs %s: expected %d (ssd %d), got %d (ssd %d)", pattern_name( p1 ), pattern_name( p2 ),
                    r, ssd_r, v, ssd_v );
    }
}

void check_vsad( qenc_pixel_vsad_t ref, qenc_pixel_vsad_t tst, context_t &c )
{
    const int strides[] = { 16, 32, 64, 128 };
    guarded_buf_t b( 128 * 32 );
    for( int t = 0; t < PAT_COUNT + N_RANDOM && !c.failed(); t++ )
    {
        int p = t < PAT_COUNT ? t : PAT_RANDOM;
        int s = strides[c.range( 0, 3 )];
        // Pattern trials use the full 32 rows. Random heights are drawn from what fits the buffer
        // and then capped: stride 128 allows 1 to 32, while stride 16 allows 1 to 256, so most of
        // its draws end up at 32.
        int h = t < PAT_COUNT ? 32 : c.range( 1, 128 * 32 / s );
        h = QENC_MIN( h, 32 );
        fill( b.data(), s, 16, h, p, c.rng );
        int r = ref( b.data(), s, h ), v = tst( b.data(), s, h );
        if( r != v )
            c.fail( "%s, stride %d, height %d: expected %d, got %d", pattern_name( p ), s, h, r, v );
    }
}

void check_nv12( qenc_pixel_ssd_nv12_core_t ref, qenc_pixel_ssd_nv12_core_t tst, context_t &c )
{
    // A row holds w interleaved pairs, that is 2 * w bytes. The widest case, 1024 pairs, takes
    // 2048 bytes and leaves 64 bytes of padding to the next row.
    const int stride = 2048 + 64;
    guarded_buf_t b1( stride * 96 ), b2( stride * 96 );
    for( int t = 0; t < 24 && !c.failed(); t++ )
    {
        /* the first case overflows 32-bit sums */
        int w = t == 0 ? 1024 : 8 * c.range( 1, 32 );
        // With samples 255 apart, 1024 * 96 differences of 65025 add up to 6392217600 for each of
        // the two sums, above the 4294967295 that 32 bits can hold. Smaller dimensions here could
        // lose that coverage.
        int h = t == 0 ? 96 : c.range( 1, 24 );
        // Trial 0 names its patterns outright, so the overflow case survives a reordering of the
        // pair table. Trials 1 to 6 take the pair with their own number and later ones are random.
        int p1 = t == 0 ? PAT_ZERO : t < N_PAIRS ? pattern_pairs[t][0] : PAT_RANDOM;
        int p2 = t == 0 ? PAT_MAX : t < N_PAIRS ? pattern_pairs[t][1] : PAT_RANDOM;
        fill( b1.data(), stride, 2 * w, h, p1, c.rng );
        fill( b2.data(), stride, 2 * w, h, p2, c.rng );
        // Four distinct start values: a sum that a routine fails to store does not equal the
        // untouched sum of the other routine.
        uint64_t ru = 1, rv = 2, vu = 3, vv = 4;
        ref( b1.data(), stride, b2.data(), stride, w, h, &ru, &rv );
        tst( b1.data(), stride, b2.data(), stride, w, h, &vu, &vv );
        if( ru != vu || rv != vv )
            c.fail( "%d pairs x %d rows: expected %llu/%llu, got %llu/%llu", w, h,
                    (unsigned long long)ru, (unsigned long long)rv, (unsigned long long)vu, (unsigned long long)vv );
    }
}

void check_ssim_core( qenc_pixel_ssim_4x4x2_core_t ref, qenc_pixel_ssim_4x4x2_core_t tst, context_t &c )
{
    const int strides[] = { 16, 32, 64, 80 };
    guarded_buf_t b1( 80 * 4 + 16 ), b2( 80 * 4 + 16 );
    for( int t = 0; t < N_PAIRS + N_RANDOM && !c.failed(); t++ )
    {
        int p1, p2;
        pick_patterns( t, p1, p2 );
        int s = strides[c.range( 0, 3 )];
        // Offsets 0, 4, 8 and 12 move both blocks together, so aligned and unaligned starts are
        // tried on the same grid of four samples.
        int off = 4 * c.range( 0, 3 );
        fill( b1.data(), s, s, 4, p1, c.rng );
        fill( b2.data(), s, s, 4, p2, c.rng );
        int r[2][4], v[2][4];
        // The arrays are preset to different bytes, so an element that neither routine writes
        // counts as a difference instead of passing unnoticed.
        memset( r, 0x55, sizeof(r) );
        memset( v, 0x66, sizeof(v) );
        ref( b1.data() + off, s, b2.data() + off, s, r );
        tst( b1.data() + off, s, b2.data() + off, s, v );
        // Compares all eight sums but prints only elements 0 and 2 of the first record, so the
        // printed pairs may be equal when the difference lies elsewhere.
        if( memcmp( r, v, sizeof(r) ) )
            c.fail( "%s vs %s, stride %d: sums differ (s1 %d/%d, ss %d/%d)", pattern_name( p1 ), pattern_name( p2 ),
                    s, r[0][0], v[0][0], r[0][2], v[0][2] );
    }
}

// The input records come from the plain qenc_pixel_ssim_4x4x2_core for both routines, so a fault
// in a candidate's core routine cannot show up here.
void check_ssim_end4( qenc_pixel_ssim_end4_t ref, qenc_pixel_ssim_end4_t tst, context_t &c )
{
    guarded_buf_t b1( 32 * 8 ), b2( 32 * 8 );
    for( int t = 0; t < N_PAIRS + N_RANDOM && !c.failed(); t++ )
    {
        int p1, p2;
        pick_patterns( t, p1, p2 );
        fill( b1.data(), 32, 32, 8, p1, c.rng );
        // Odd trials use one pattern for both pictures, even trials the chosen pair. Sharing a
        // pattern does not make random pictures equal, since each fill draws its own samples.
        fill( b2.data(), 32, 32, 8, t & 1 ? p1 : p2, c.rng );
        /* sums of real 4x4 blocks: two rows of five records */
        alignas(16) int s0[5][4], s1[5][4];
        // Each core call returns two records, of which only the first is kept; stepping by four
        // samples yields the five records of a row. The second call starts four rows lower and
        // supplies s1.
        for( int x = 0; x < 5; x++ )
        {
            int tmp[2][4];
            qenc_pixel_ssim_4x4x2_core( b1.data() + 4 * x, 32, b2.data() + 4 * x, 32, tmp );
            memcpy( s0[x], tmp[0], sizeof(s0[x]) );
            qenc_pixel_ssim_4x4x2_core( b1.data() + 4 * 32 + 4 * x, 32, b2.data() + 4 * 32 + 4 * x, 32, tmp );
            memcpy( s1[x], tmp[0], sizeof(s1[x]) );
        }
        int n = c.range( 1, 4 );
        float r = ref( s0, s1, n ), v = tst( s0, s1, n );
        // Compares the bits, not the values: 0.0 against -0.0 fails, and the same NaN on both
        // sides passes. Nine significant digits are enough to tell any two floats apart in the
        // message.
        if( memcmp( &r, &v, sizeof(r) ) )
            c.fail( "%s vs %s, %d windows: expected %.9g, got %.9g", pattern_name( p1 ), pattern_name( p2 ), n, r, v );
    }
}

// Runs the candidate search on made-up sums and costs, and compares both the number of candidates
// and the list of them.
void check_ads( qenc_pixel_ads_t ref, qenc_pixel_ads_t tst, context_t &c )
{
    const int i_max_width = 128, delta = 160;
    std::vector<uint16_t> sums( i_max_width + delta + 16 + 32 ), cost( i_max_width + 32 );
    for( int t = 0; t < 64 && !c.failed(); t++ )
    {
        int enc_dc[4];
        // The first four trials go to the extremes: larger block sums here, plane sums of either 0
        // or 16320, and costs over the full 16-bit range. Later trials use moderate values.
        for( int &d : enc_dc ) d = c.range( 0, t < 4 ? 16320 : 4080 );
        for( uint16_t &s : sums ) s = (uint16_t)( t < 4 ? ( c.rng.next() & 1 ? 16320 : 0 ) : c.range( 0, 4080 ) );
        for( uint16_t &s : cost ) s = (uint16_t)c.range( 0, t < 4 ? 65535 : 300 );
        // Trial 0 covers an empty search and trial 1 a threshold of zero; random draws never give
        // a width of 0.
        int width = t == 0 ? 0 : c.range( 1, i_max_width );
        int thresh = t == 1 ? 0 : c.range( 0, 20000 );
        // The 32 spare elements leave room for a routine that stores past its last candidate. Such
        // values are not compared.
        int16_t mr[i_max_width + 32], mv[i_max_width + 32];
        memset( mr, 0x55, sizeof(mr) );
        memset( mv, 0x55, sizeof(mv) );
        int r = ref( enc_dc, sums.data(), delta, cost.data(), mr, width, thresh );
        int v = tst( enc_dc, sums.data(), delta, cost.data(), mv, width, thresh );
        // The lists are compared only when the counts agree, and only over that count, so whatever
        // lies after the last candidate is free to differ.
        if( r != v || memcmp( mr, mv, r * sizeof(int16_t) ) )
            c.fail( "width %d, threshold %d: expected %d candidates, got %d (or different ones)", width, thresh, r, v );
    }
}

/* Intra cost routines: fdec is the reconstruction buffer with its
 * neighbours; the block area is undefined afterwards, nothing else of fdec may
 * change. */
void check_intra( qenc_pixel_intra_x3_t ref, qenc_pixel_intra_x3_t tst, context_t &c, int i_block )
{
    // Rows counted from the top of the block: the block and one row below it. The buffers add one
    // more row for the neighbours above, giving i_block + 2 rows in all.
    const int fdec_rows = i_block + 1;
    guarded_buf_t benc( QENC_FENC_STRIDE * 16 ), bdec( QENC_FDEC_STRIDE * ( fdec_rows + 1 ) ), bdec2( QENC_FDEC_STRIDE * ( fdec_rows + 1 ) );
    for( int t = 0; t < PAT_COUNT + N_RANDOM && !c.failed(); t++ )
    {
        int p = t < PAT_COUNT ? t : PAT_RANDOM;
        fill( benc.data(), QENC_FENC_STRIDE, 16, 16, p, c.rng );
        // Odd trials give the neighbours the same pattern as the encode block, even trials random
        // neighbours.
        fill( bdec.data(), QENC_FDEC_STRIDE, QENC_FDEC_STRIDE, fdec_rows + 1, t & 1 ? p : PAT_RANDOM, c.rng );
        // The routines may overwrite the block area, so each gets its own copy. The copies must be
        // equal at the start, or the comparison after the calls would report differences that no
        // routine made.
        memcpy( bdec2.data(), bdec.data(), bdec.size() );
        /* the block starts one row down and 8 samples in, so the row above,
         * the left column and the top-right are inside the buffer */
        uint8_t *fdec_r = bdec.data() + QENC_FDEC_STRIDE + 8, *fdec_v = bdec2.data() + QENC_FDEC_STRIDE + 8;
        // Three scores with a guard on either side, elements 0 and 4. The memcmp below includes
        // the guards.
        int r[5] = { -1, -1, -1, -1, -1 }, v[5] = { -1, -1, -1, -1, -1 };
        ref( benc.data(), fdec_r, r + 1 );
        tst( benc.data(), fdec_v, v + 1 );
        if( memcmp( r, v, sizeof(r) ) )
            c.fail( "%s: expected %d %d %d, got %d %d %d", pattern_name( p ), r[1], r[2], r[3], v[1], v[2], v[3] );
        // Covers the whole buffer, as row -1 and column -8 are its first byte. It sets the two
        // copies against each other and skips the i_block x i_block area.
        for( int y = -1; y < fdec_rows; y++ )
            for( int x = -8; x < QENC_FDEC_STRIDE - 8; x++ )
            {
                bool inside = y >= 0 && y < i_block && x >= 0 && x < i_block;
                if( !inside && fdec_r[y * QENC_FDEC_STRIDE + x] != fdec_v[y * QENC_FDEC_STRIDE + x] )
                {
                    c.fail( "changed the reconstruction outside the block at (%d, %d)", x, y );
                    // The break leaves only the inner loop; moving y to the end stops the outer
                    // one, so a single difference is reported.
                    y = fdec_rows;
                    break;
                }
            }
    }
}

void check_intra8( qenc_pixel_intra_x3_8x8_t ref, qenc_pixel_intra_x3_8x8_t tst, context_t &c )
{
    guarded_buf_t benc( QENC_FENC_STRIDE * 8 ), edge( 48 );
    for( int t = 0; t < PAT_COUNT + N_RANDOM && !c.failed(); t++ )
    {
        int p = t < PAT_COUNT ? t : PAT_RANDOM;
        fill( benc.data(), QENC_FENC_STRIDE, 8, 8, p, c.rng );
        fill( edge.data(), 48, 48, 1, t & 1 ? p : PAT_RANDOM, c.rng );
        // Makes entries 31 and 32 equal in every trial, which a random fill would seldom do. It
        // must come before the copy is taken, or the check for a changed edge would report this
        // store.
        edge.data()[32] = edge.data()[31];
        std::vector<uint8_t> copy( edge.data(), edge.data() + 48 );
        int r[3], v[3];
        ref( benc.data(), edge.data(), r );
        tst( benc.data(), edge.data(), v );
        if( memcmp( r, v, sizeof(r) ) )
            c.fail( "%s: expected %d %d %d, got %d %d %d", pattern_name( p ), r[0], r[1], r[2], v[0], v[1], v[2] );
        if( memcmp( copy.data(), edge.data(), 48 ) )
            c.fail( "changed the edge array" );
    }
}

// Turns the array type of a table member into its element type, the function pointer; a member
// that is not an array keeps its type.
template<class Member>
using value_t = typename std::remove_extent<Member>::type;

// Adds one entry for each index below n, which must not exceed the length of the array. Member is
// deduced from field alone; value_t keeps check and bench out of the deduction, so plain lambdas
// convert to std::function.
template<class Member>
void add_sizes( entries_t &e, const char *slot, Member table_t::*field, int n,
                std::function<void( value_t<Member>, value_t<Member>, context_t &, int )> check,
                std::function<void( value_t<Member>, bench_t &, int )> bench = nullptr )
{
    for( int i = 0; i < n; i++ )
    {
        // The lambdas hold copies of field, i and check because the entries outlive this call. The
        // slot is read when the getter runs, so one entry serves whichever table it is given.
        e.push_back( make_entry<table_t>( slot_name( slot, i ),
                     [field, i]( const table_t &t ) { return (t.*field)[i]; },
                     [check, i]( auto r, auto v, context_t &c ) { check( r, v, c, i ); } ) );
        // Has to follow the push_back, since e.back() must be the entry just added. An empty bench
        // leaves that entry as make_entry built it.
        if( bench )
            e.back().bench = [field, i, bench]( const table_t &t, bench_t &b ) { bench( (t.*field)[i], b, i ); };
    }
}

/* Fixed inputs for the benchmarks: an encode block and a reference plane. */
struct bench_data_t
{
    guarded_buf_t fenc{ QENC_FENC_STRIDE * 16 }, plane{ 64 * 40 };
    bench_data_t()
    {
        // The fixed seed gives every benchmark the same samples, so timings of different routines
        // can be compared.
        pellix_test::rng_t rng( 1 );
        fill( fenc.data(), QENC_FENC_STRIDE, 16, 16, PAT_RANDOM, rng );
        fill( plane.data(), 64, 64, 40, PAT_RANDOM, rng );
    }
};

// The unnamed index is there to fit the signature add_sizes expects. The data is static, so it is
// built on the first call and stays outside the timed lambda.
void bench_cmp( qenc_pixel_cmp_t f, bench_t &b, int )
{
    static bench_data_t d;
    // A volatile sum makes the result count as used, so the compiler cannot drop the timed call.
    volatile int sink = 0;
    b.run( [&] { sink = sink + f( d.fenc.data(), QENC_FENC_STRIDE, d.plane.data() + 64 * 3 + 5, 64 ); } );
}

/* The same with an aligned second block, for the aligned slots. */
void bench_cmp_aligned( qenc_pixel_cmp_t f, bench_t &b, int )
{
    static bench_data_t d;
    volatile int sink = 0;
    // Row 3, column 16 is byte 208, a multiple of 16 but not of 32.
    b.run( [&] { sink = sink + f( d.fenc.data(), QENC_FENC_STRIDE, d.plane.data() + 64 * 3 + 16, 64 ); } );
}

void bench_x3( qenc_pixel_cmp_x3_t f, bench_t &b, int )
{
    static bench_data_t d;
    int s[3];
    // The references start at bytes 1, 71 and 130, none of them a multiple of 16, as is usual for
    // motion search positions.
    b.run( [&] { f( d.fenc.data(), d.plane.data() + 1, d.plane.data() + 64 + 7, d.plane.data() + 130, 64, s ); } );
}

void bench_x4( qenc_pixel_cmp_x4_t f, bench_t &b, int )
{
    static bench_data_t d;
    int s[4];
    b.run( [&] { f( d.fenc.data(), d.plane.data() + 1, d.plane.data() + 64 + 7, d.plane.data() + 130, d.plane.data() + 200, 64, s ); } );
}

template<class Fn>
void bench_block( Fn f, bench_t &b, int )
{
    static bench_data_t d;
    // 64 bits wide, because these routines return two packed 32-bit values.
    volatile uint64_t sink = 0;
    b.run( [&] { sink = sink + f( d.plane.data(), 64 ); } );
}

void bench_vsad( qenc_pixel_vsad_t f, bench_t &b )
{
    static bench_data_t d;
    volatile int sink = 0;
    b.run( [&] { sink = sink + f( d.plane.data(), 64, 32 ); } );
}

void bench_var2( qenc_pixel_var2_t f, bench_t &b )
{
    static bench_data_t d;
    volatile int sink = 0;
    int ssd;
    b.run( [&] { sink = sink + f( d.fenc.data(), QENC_FENC_STRIDE, d.plane.data() + 64 + 3, 64, &ssd ); } );
}

void bench_nv12( qenc_pixel_ssd_nv12_core_t f, bench_t &b )
{
    static bench_data_t d;
    uint64_t u, v;
    // 32 pairs fill the 64-byte rows completely. The blocks are rows 0 to 7 and 16 to 23 of the
    // same plane, so they do not overlap.
    b.run( [&] { f( d.plane.data(), 64, d.plane.data() + 64 * 16, 64, 32, 8, &u, &v ); } );
}

void bench_ssim_core( qenc_pixel_ssim_4x4x2_core_t f, bench_t &b )
{
    static bench_data_t d;
    int sums[2][4];
    b.run( [&] { f( d.plane.data() + 4, 64, d.plane.data() + 64 * 8 + 4, 64, sums ); } );
}

void bench_ssim_end4( qenc_pixel_ssim_end4_t f, bench_t &b )
{
    static bench_data_t d;
    alignas(16) int s0[5][4], s1[5][4];
    for( int x = 0; x < 5; x++ )
    {
        int tmp[2][4];
        qenc_pixel_ssim_4x4x2_core( d.plane.data() + 4 * x, 64, d.plane.data() + 64 * 8 + 4 * x, 64, tmp );
        memcpy( s0[x], tmp[0], sizeof(s0[x]) );
        // Takes the second record of the same call, the block to the right, where the check uses
        // the blocks four rows lower. For timing it is enough that the sums are real.
        memcpy( s1[x], tmp[1], sizeof(s1[x]) );
    }
    volatile float sink = 0;
    b.run( [&] { sink = sink + f( s0, s1, 4 ); } );
}

void bench_ads( qenc_pixel_ads_t f, bench_t &b )
{
    static std::vector<uint16_t> sums, cost;
    // Filled on the first call only; later benchmarks reuse the same sums and costs.
    if( sums.empty() )
    {
        pellix_test::rng_t rng( 2 );
        sums.resize( 64 + 64 + 16 );
        cost.resize( 64 );
        for( uint16_t &v : sums ) v = (uint16_t)rng.range( 0, 4080 );
        for( uint16_t &v : cost ) v = (uint16_t)rng.range( 0, 300 );
    }
    int enc_dc[4] = { 2000, 2100, 1900, 2050 };
    int16_t mvs[64 + 32];
    volatile int sink = 0;
    /* a threshold that rejects most candidates, as in a search that has a good cost */
    b.run( [&] { sink = sink + f( enc_dc, sums.data(), 64, cost.data(), mvs, 64, 800 ); } );
}

void bench_intra( qenc_pixel_intra_x3_t f, bench_t &b )
{
    static bench_data_t d;
    static guarded_buf_t fdec( QENC_FDEC_STRIDE * 18 );
    pellix_test::rng_t rng( 3 );
    // Refilled on each call from the same seed, because the buffer is static and an earlier
    // routine may have left its own samples in the block area.
    fill( fdec.data(), QENC_FDEC_STRIDE, QENC_FDEC_STRIDE, 18, PAT_RANDOM, rng );
    int res[3];
    b.run( [&] { f( d.fenc.data(), fdec.data() + QENC_FDEC_STRIDE + 8, res ); } );
}

void bench_intra8( qenc_pixel_intra_x3_8x8_t f, bench_t &b )
{
    static bench_data_t d;
    alignas(16) uint8_t edge[48];
    memcpy( edge, d.plane.data() + 64 * 30, sizeof(edge) );
    int res[3];
    b.run( [&] { f( d.fenc.data(), edge, res ); } );
}

} // namespace

std::vector<entry_t<qenc_pixel_functions_t>> pixel_registry()
{
    entries_t e;
    // Needed as a wrapper: a default argument is not part of a function's type, so check_cmp
    // itself could not be called with the four arguments add_sizes passes.
    auto cmp = []( qenc_pixel_cmp_t r, qenc_pixel_cmp_t v, context_t &c, int i ) { check_cmp( r, v, c, i ); };
    /* sad_aligned: callers pass aligned first blocks and, in practice, aligned
     * planes; the second block keeps any offset */
    add_sizes( e, "sad", &table_t::sad, 7, cmp, bench_cmp );
    add_sizes( e, "ssd", &table_t::ssd, 7, cmp, bench_cmp );
    add_sizes( e, "satd", &table_t::satd, 7, cmp, bench_cmp );
    // Only the first four sizes, 16x16 down to 8x8, are registered here and for var and
    // hadamard_ac.
    add_sizes( e, "sa8d", &table_t::sa8d, 4, cmp, bench_cmp );
    // The 16 becomes i_align2, so the second block is tried at offsets 0, 16, 32 and 48 only.
    add_sizes( e, "sad_aligned", &table_t::sad_aligned, 7,
               []( qenc_pixel_cmp_t r, qenc_pixel_cmp_t v, context_t &c, int i ) { check_cmp( r, v, c, i, { 16 } ); }, bench_cmp_aligned );
    add_sizes( e, "sad_x3", &table_t::sad_x3, 7, []( qenc_pixel_cmp_x3_t r, qenc_pixel_cmp_x3_t v, context_t &c, int i )
               { check_cmp_xn<qenc_pixel_cmp_x3_t, 3>( r, v, c, i ); }, bench_x3 );
    add_sizes( e, "sad_x4", &table_t::sad_x4, 7, []( qenc_pixel_cmp_x4_t r, qenc_pixel_cmp_x4_t v, context_t &c, int i )
               { check_cmp_xn<qenc_pixel_cmp_x4_t, 4>( r, v, c, i ); }, bench_x4 );
    add_sizes( e, "satd_x3", &table_t::satd_x3, 7, []( qenc_pixel_cmp_x3_t r, qenc_pixel_cmp_x3_t v, context_t &c, int i )
               { check_cmp_xn<qenc_pixel_cmp_x3_t, 3>( r, v, c, i ); }, bench_x3 );
    add_sizes( e, "satd_x4", &table_t::satd_x4, 7, []( qenc_pixel_cmp_x4_t r, qenc_pixel_cmp_x4_t v, context_t &c, int i )
               { check_cmp_xn<qenc_pixel_cmp_x4_t, 4>( r, v, c, i ); }, bench_x4 );
    // The template argument of bench_block has to be written out, as it cannot be deduced through
    // a std::function parameter.
    add_sizes( e, "var", &table_t::var, 4, []( qenc_pixel_var_t r, qenc_pixel_var_t v, context_t &c, int i )
               { check_block_u64( r, v, c, qenc_pixel_size[i][0], qenc_pixel_size[i][1] ); }, bench_block<qenc_pixel_var_t> );
    add_sizes( e, "hadamard_ac", &table_t::hadamard_ac, 4, []( qenc_pixel_hadamard_ac_t r, qenc_pixel_hadamard_ac_t v, context_t &c, int i )
               { check_block_u64( r, v, c, qenc_pixel_size[i][0], qenc_pixel_size[i][1] ); }, bench_block<qenc_pixel_hadamard_ac_t> );
    // Check and benchmark ignore the index, so all seven slots get the same inputs, including four
    // block sums.
    add_sizes( e, "ads", &table_t::ads, 7, []( qenc_pixel_ads_t r, qenc_pixel_ads_t v, context_t &c, int ) { check_ads( r, v, c ); },
               []( qenc_pixel_ads_t f, bench_t &b, int ) { bench_ads( f, b ); } );
    e.push_back( make_entry<table_t>( slot_name( "vsad" ), []( const table_t &t ) { return t.vsad; }, check_vsad, bench_vsad ) );
    e.push_back( make_entry<table_t>( slot_name( "var2_8x8" ), []( const table_t &t ) { return t.var2_8x8; }, check_var2, bench_var2 ) );
    e.push_back( make_entry<table_t>( slot_name( "ssd_nv12_core" ), []( const table_t &t ) { return t.ssd_nv12_core; }, check_nv12, bench_nv12 ) );
    e.push_back( make_entry<table_t>( slot_name( "ssim_4x4x2_core" ), []( const table_t &t ) { return t.ssim_4x4x2_core; }, check_ssim_core, bench_ssim_core ) );
    e.push_back( make_entry<table_t>( slot_name( "ssim_end4" ), []( const table_t &t ) { return t.ssim_end4; }, check_ssim_end4, bench_ssim_end4 ) );
    struct intra_slot_t { const char *name; qenc_pixel_intra_x3_t table_t::*field; int i_block; };
    const intra_slot_t intra[] =
    {
        { "intra_satd_x3_16x16", &table_t::intra_satd_x3_16x16, 16 }, { "intra_sad_x3_16x16", &table_t::intra_sad_x3_16x16, 16 },
        { "intra_satd_x3_8x8c", &table_t::intra_satd_x3_8x8c, 8 },    { "intra_sad_x3_8x8c", &table_t::intra_sad_x3_8x8c, 8 },
        { "intra_satd_x3_4x4", &table_t::intra_satd_x3_4x4, 4 },      { "intra_sad_x3_4x4", &table_t::intra_sad_x3_4x4, 4 },
    };
    for( const intra_slot_t &s : intra )
    {
        // Copied into locals for the lambdas to capture by value: the entries are used after this
        // function returns, when the intra array no longer exists.
        auto field = s.field;
        int i_block = s.i_block;
        e.push_back( make_entry<table_t>( slot_name( s.name ), [field]( const table_t &t ) { return t.*field; },
                     [i_block]( qenc_pixel_intra_x3_t r, qenc_pixel_intra_x3_t v, context_t &c ) { check_intra( r, v, c, i_block ); },
                     bench_intra ) );
    }
    // The 8x8 slots stay out of the loop because they take an edge array instead of the
    // reconstruction buffer, and so have another function type.
    e.push_back( make_entry<table_t>( slot_name( "intra_sa8d_x3_8x8" ), []( const table_t &t ) { return t.intra_sa8d_x3_8x8; }, check_intra8, bench_intra8 ) );
    e.push_back( make_entry<table_t>( slot_name( "intra_sad_x3_8x8" ), []( const table_t &t ) { return t.intra_sad_x3_8x8; }, check_intra8, bench_intra8 ) );
    return e;
}

} // namespace pellix_check
