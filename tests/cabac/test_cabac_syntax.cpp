/* The CABAC macroblock layer against bin strings built in the test from the
 * standard's binarisations (the shared tables of Tables 9-36 to 9-38 and
 * 9-43) and coded by the plain encoder; the counting forms against the costs
 * of the same bins. */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "encoder/cabac.h"
#include "tests/cabac/cabac_reference.h"
#include "tests/support/test_support.h"

using pellix_test::rng_t;

namespace {

// Negative values cannot collide with a ctxIdx, so one field of bin_t can carry both the context
// and the two bin kinds that use no context.
constexpr int BYPASS = -1;
constexpr int TERMINATE = -2;

struct bin_t
{
    int ctx; /* ctxIdx, BYPASS or TERMINATE */
    int b;
};
using bins_t = std::vector<bin_t>;

// Converts a core state byte to the plain encoder's pair. Bit 0 is the most probable symbol and
// the upper bits count down as the probability state goes up: 127 gives state 0 with MPS 1, and 2
// gives state 62 with MPS 0. expect_same() applies the inverse, so the two must change together.
cabac_ref::context_t from_state_byte( int s )
{
    return { 63 - ( s >> 1 ), s & 1 };
}

/* An encoder context with just what the syntax writers read, and a coder
 * with random states beside the plain encoder holding the same. */
struct syntax_fixture_t
{
    // Value-initialised, so fields a test does not set start at zero. h keeps pointers to the
    // members below, which means the fixture has to stay in place while h is in use.
    std::unique_ptr<qenc_t> h{ new qenc_t{} };
    qenc_pps_t pps{};
    std::vector<uint8_t> buf = std::vector<uint8_t>( 1 << 16 );
    qenc_cabac_t cb{};
    cabac_ref::encoder_t ref;
    std::vector<int8_t> types = std::vector<int8_t>( 64, 0 );
    std::vector<int8_t> chroma_modes = std::vector<int8_t>( 64, 0 );
    std::vector<int16_t> cbps = std::vector<int16_t>( 64, 0 );

    explicit syntax_fixture_t( rng_t &rng )
    {
        // The core's tables have to be filled before anything is coded, counted or priced. quantf
        // is needed too, because the residual test passes its coeff_last[5] to the 8x8 counter.
        qenc_cabac_init();
        qenc_init_cabac_size_tables();
        qenc_quant_init( h.get(), 0, &h->quantf );
        h->pps = &pps;
        h->mb.type = types.data();
        h->mb.chroma_pred_mode = chroma_modes.data();
        h->mb.cbp = cbps.data();
        h->mb.i_mb_stride = 8;
        // The coder is given the buffer from its second byte on, which leaves buf[0] as a defined
        // byte in front of the output.
        buf[0] = 0;
        qenc_cabac_encode_init( &cb, buf.data() + 1, buf.data() + buf.size() );
        for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
        {
            // Starting at 2 leaves out bytes 0 and 1, which would map to probability state 63, the
            // one the standard keeps for the terminate bin. Both coders must get the same value
            // here, or later comparisons mean nothing.
            int s = rng.range( 2, 127 );
            cb.state[i] = (uint8_t)s;
            ref.ctx[i] = from_state_byte( s );
        }
    }

    // Feeds an expected bin string to the plain encoder only. The core is driven separately by the
    // test through its own syntax writer, and both must have consumed the same syntax elements
    // before expect_same() is called.
    void code( const bins_t &bins )
    {
        for( const bin_t &x : bins )
        {
            if( x.ctx == BYPASS )
                ref.bypass( x.b );
            else if( x.ctx == TERMINATE )
                ref.terminate( x.b );
            else
                ref.decision( x.ctx, x.b );
        }
    }

    /* Flushes both coders and compares the bytes and the states. */
    void expect_same( const char *what )
    {
        // The states are compared before the flush, so a wrong context or bin shows up with its
        // ctxIdx rather than only as differing bytes. The expression is the inverse of
        // from_state_byte(): state 62 with MPS 0 gives 2 * 1 + 0 = 2.
        for( int i = 0; i < QENC_CABAC_CONTEXTS; i++ )
            ASSERT_EQ( cb.state[i], 2 * ( 63 - ref.ctx[i].p_state ) + ref.ctx[i].val_mps ) << what << " ctxIdx " << i;
        // The core's flush corresponds to a terminate bin of 1 followed by zero alignment in the
        // plain encoder. It ends both streams, so a fixture can be checked this way once and each
        // case builds a new one.
        qenc_cabac_encode_flush( h.get(), &cb );
        ref.terminate( 1 );
        ref.align_zero();
        ASSERT_EQ( std::vector<uint8_t>( cb.p_begin, cb.p_cur ), ref.bytes() ) << what;
    }
};

/* Cost of bins in 1/256 bit along the states, from the core's cost table
 * (the table itself is checked against its model elsewhere). */
int bins_cost( const bins_t &bins, const uint8_t *state0 )
{
    // Works on a copy, so the caller's states stay untouched and several bin strings can be priced
    // from the same starting point.
    uint8_t state[QENC_CABAC_CONTEXTS];
    memcpy( state, state0, sizeof(state) );
    int cost = 0;
    for( const bin_t &x : bins )
    {
        // A bypass bin is exactly one bit, hence 256 units. A terminate bin is charged 7 units
        // when it is 0 and nothing when it is 1.
        if( x.ctx == BYPASS )
            cost += 256;
        else if( x.ctx == TERMINATE )
            cost += x.b ? 0 : 7;
        else
        {
            // The low bit of the state is the MPS, so the XOR clears it for a probable bin and
            // sets it for an improbable one. With state 101, bin 1 reads entry 100 and bin 0 reads
            // entry 101. The cost has to be read before the state moves on, since a later bin in
            // the same context is priced with the adapted state.
            cost += qenc_cabac_bit_cost[state[x.ctx] ^ x.b];
            state[x.ctx] = qenc_cabac_next_state[state[x.ctx]][x.b];
        }
    }
    return cost;
}

/* Rows of a bin-string file: the leading key columns, then the count and
 * the bins. */
struct bin_row_t
{
    std::vector<long> key;
    std::vector<int> bins;
};

// Reads comma-separated integers, skipping blank lines and lines that begin with '#'. With n_key
// 2, the row 1,5,3,1,0,1 gives key {1,5}, a count of 3 and the bins 1,0,1. A file that does not
// open gives an empty list rather than an error, and a token that is not a number makes std::stol
// throw.
std::vector<bin_row_t> read_bin_rows( const std::string &name, int n_key )
{
    std::vector<bin_row_t> rows;
    std::ifstream f( pellix_test::table_path( name ) );
    std::string line;
    while( std::getline( f, line ) )
    {
        if( line.empty() || line[0] == '#' )
            continue;
        std::vector<long> v;
        std::stringstream ss( line );
        std::string tok;
        while( std::getline( ss, tok, ',' ) )
            v.push_back( std::stol( tok ) );
        bin_row_t r;
        // Each row needs at least n_key + 1 numbers, because the key columns and the count are
        // read by position. The count is then checked against the number of bins that follow it.
        r.key.assign( v.begin(), v.begin() + n_key );
        EXPECT_EQ( (long)v.size(), n_key + 1 + v[n_key] ) << name;
        for( size_t i = n_key + 1; i < v.size(); i++ )
            r.bins.push_back( (int)v[i] );
        rows.push_back( r );
    }
    return rows;
}

/* The I-slice mb_type string (Table 9-36) with the contexts of clause
 * 9.3.3.1.2 for a prefix offset: I slices 3 (first bin 3 + inc), P 17, B 32. */
bins_t intra_bins( const std::vector<int> &s, int offset, int inc )
{
    bins_t out;
    for( size_t i = 0; i < s.size(); i++ )
    {
        int ctx;
        // The second bin separates I_PCM from the 16x16 types. It is a terminate bin whatever the
        // prefix offset, so it has no context.
        if( i == 1 )
        {
            out.push_back( { TERMINATE, s[i] } );
            continue;
        }
        if( offset == 3 )
        {
            static const int c[7] = { 0, -1, 6, 7, 0, 0, 10 };
            ctx = i == 0 ? 3 + inc : i == 4 ? ( s[3] ? 8 : 9 ) : i == 5 ? ( s[3] ? 9 : 10 ) : c[i];
        }
        else
        {
            // As a suffix in P or B slices the string uses four contexts and ignores inc. For
            // offset 17 the first bin takes 17, bins 2 and 3 take 18 and 19, bin 4 takes 19 or 20
            // depending on bin 3, and later ones take 20.
            int t = offset;
            ctx = i == 0 ? t : i == 2 ? t + 1 : i == 3 ? t + 2 : i == 4 ? ( s[3] ? t + 2 : t + 3 ) : t + 3;
        }
        out.push_back( { ctx, s[i] } );
    }
    return out;
}

// Sets the fields of mb that correspond to I-slice mb_type t, from 0 to 25. Types 1 to 24 pack the
// prediction mode, chroma pattern and luma pattern: t = 18 gives mode 17 % 4 = 1, chroma ( 17 / 4
// ) % 3 = 1 and luma 15.
void set_intra_type( qenc_mb_t &mb, int t, rng_t &rng )
{
    if( t == 0 )
    {
        // Both types share mb_type 0, so either must produce the same bin string.
        mb.i_type = rng.range( 0, 1 ) ? I_8x8 : I_4x4;
        return;
    }
    if( t == 25 )
    {
        mb.i_type = I_PCM;
        return;
    }
    mb.i_type = I_16x16;
    int pred = ( t - 1 ) % 4;
    /* The DC edge variants are sent as DC. */
    static const int dc_modes[4] = { 2, 4, 5, 6 };
    mb.i_intra16x16_pred_mode = pred == 2 ? dc_modes[rng.range( 0, 3 )] : pred;
    mb.i_cbp_chroma = ( ( t - 1 ) / 4 ) % 3;
    mb.i_cbp_luma = t >= 13 ? 15 : 0;
}

} // namespace

TEST( CabacSyntax, IntraMbTypeBinStrings )
{
    rng_t rng( pellix_test::test_seed() + 10 );
    std::vector<bin_row_t> rows = read_bin_rows( "cabac_bins_mb_type_I.txt", 1 );
    ASSERT_EQ( rows.size(), 26u );
    for( const bin_row_t &r : rows )
        for( int trial = 0; trial < 6; trial++ )
        {
            int t = (int)r.key[0];
            // A new fixture for each trial gives fresh random states and an unflushed stream.
            syntax_fixture_t f( rng );
            qenc_mb_t &mb = f.h->mb;
            f.h->sh.i_type = SLICE_TYPE_I;
            set_intra_type( mb, t, rng );
            // Only bit 0 (left) and bit 1 (top) enter the expected context. The two higher bits
            // are random as well, so the comparison also shows that they have no influence.
            mb.i_neighbour = rng.range( 0, 15 );
            /* Neighbours of I_8x8 are stored as I_4x4. */
            static const int ntypes[3] = { I_4x4, I_16x16, I_PCM };
            mb.i_mb_type_left[0] = ntypes[rng.range( 0, 2 )];
            mb.i_mb_type_top = ntypes[rng.range( 0, 2 )];
            // A neighbour raises the context when it is available and is not I_4x4. With only the
            // left one available and of type I_16x16, the first bin uses 3 + 1 = 4.
            int inc = ( ( mb.i_neighbour & 1 ) && mb.i_mb_type_left[0] != I_4x4 )
                    + ( ( mb.i_neighbour & 2 ) && mb.i_mb_type_top != I_4x4 );
            qenc_cabac_write_mb_type( f.h.get(), &f.cb );
            f.code( intra_bins( r.bins, 3, inc ) );
            // The bins for I_PCM already end with a terminate bin of 1, so neither coder may be
            // flushed again. This branch therefore aligns the plain encoder and compares bytes
            // alone.
            if( t == 25 )
            {
                /* I_PCM ends the arithmetic code. */
                f.ref.align_zero();
                ASSERT_EQ( std::vector<uint8_t>( f.cb.p_begin, f.cb.p_cur ), f.ref.bytes() ) << "I_PCM";
            }
            else
                f.expect_same( ( "I mb_type " + std::to_string( t ) ).c_str() );
        }
}

TEST( CabacSyntax, PAndBMbTypeBinStrings )
{
    rng_t rng( pellix_test::test_seed() + 11 );
    std::vector<bin_row_t> rows = read_bin_rows( "cabac_bins_mb_type_PB.txt", 2 );
    std::vector<bin_row_t> intra = read_bin_rows( "cabac_bins_mb_type_I.txt", 1 );
    ASSERT_EQ( rows.size(), 29u );
    /* Internal (type, partition) of the B mb_type values 1..21. */
    static const int b_types[22][2] =
    {
        { B_DIRECT, PART_16x16 },
        { B_L0_L0, PART_16x16 }, { B_L1_L1, PART_16x16 }, { B_BI_BI, PART_16x16 },
        { B_L0_L0, PART_16x8 }, { B_L0_L0, PART_8x16 }, { B_L1_L1, PART_16x8 }, { B_L1_L1, PART_8x16 },
        { B_L0_L1, PART_16x8 }, { B_L0_L1, PART_8x16 }, { B_L1_L0, PART_16x8 }, { B_L1_L0, PART_8x16 },
        { B_L0_BI, PART_16x8 }, { B_L0_BI, PART_8x16 }, { B_L1_BI, PART_16x8 }, { B_L1_BI, PART_8x16 },
        { B_BI_L0, PART_16x8 }, { B_BI_L0, PART_8x16 }, { B_BI_L1, PART_16x8 }, { B_BI_L1, PART_8x16 },
        { B_BI_BI, PART_16x8 }, { B_BI_BI, PART_8x16 },
    };
    int checked = 0;
    for( const bin_row_t &r : rows )
    {
        int b_bslice = (int)r.key[0];
        int t = (int)r.key[1];
        // These two rows hold only the prefix that announces an intra macroblock in a P or B
        // slice. For them k runs over all 26 intra mb_type values and selects the suffix; for
        // other rows k is just a repeat with new random states and neighbours.
        bool prefix = ( !b_bslice && t == 5 ) || ( b_bslice && t == 23 );
        for( int k = 0; k < ( prefix ? 26 : 4 ); k++ )
        {
            syntax_fixture_t f( rng );
            qenc_mb_t &mb = f.h->mb;
            f.h->sh.i_type = b_bslice ? SLICE_TYPE_B : SLICE_TYPE_P;
            mb.i_neighbour = rng.range( 0, 15 );
            static const int ntypes[5] = { B_SKIP, B_DIRECT, B_L0_L0, B_8x8, I_4x4 };
            mb.i_mb_type_left[0] = ntypes[rng.range( 0, 4 )];
            mb.i_mb_type_top = ntypes[rng.range( 0, 4 )];
            // Skipped and direct neighbours do not count, and neither do unavailable ones. With
            // both available, left B_8x8 and top B_DIRECT give inc 1, so the first bin of a B
            // string uses 28. P strings do not use inc.
            int inc = ( ( mb.i_neighbour & 1 ) && mb.i_mb_type_left[0] != B_SKIP && mb.i_mb_type_left[0] != B_DIRECT )
                    + ( ( mb.i_neighbour & 2 ) && mb.i_mb_type_top != B_SKIP && mb.i_mb_type_top != B_DIRECT );
            if( prefix )
                set_intra_type( mb, k, rng );
            else if( !b_bslice )
            {
                mb.i_type = t == 3 ? P_8x8 : P_L0;
                mb.i_partition = t == 0 ? PART_16x16 : t == 1 ? PART_16x8 : t == 2 ? PART_8x16 : PART_8x8;
            }
            else if( t == 22 )
                mb.i_type = B_8x8;
            else
            {
                mb.i_type = b_types[t][0];
                mb.i_partition = b_types[t][1];
            }

            bins_t bins;
            for( size_t i = 0; i < r.bins.size(); i++ )
            {
                int ctx;
                // The context of the third bin depends on the value of the second: 17 or 16 in P
                // slices, 31 or 32 in B slices. Only the first bin of a B string looks at the
                // neighbours.
                if( !b_bslice )
                    ctx = i == 0 ? 14 : i == 1 ? 15 : ( r.bins[1] ? 17 : 16 );
                else
                    ctx = i == 0 ? 27 + inc : i == 1 ? 30 : i == 2 ? ( r.bins[1] ? 31 : 32 ) : 32;
                bins.push_back( { ctx, r.bins[i] } );
            }
            if( prefix )
            {
                // The intra suffix follows the prefix and has its own contexts, from 17 in P
                // slices and 32 in B slices. Its first bin does not depend on the neighbours,
                // hence inc 0.
                bins_t s = intra_bins( intra[k].bins, b_bslice ? 32 : 17, 0 );
                bins.insert( bins.end(), s.begin(), s.end() );
            }
            qenc_cabac_write_mb_type( f.h.get(), &f.cb );
            f.code( bins );
            std::string what = std::string( b_bslice ? "B" : "P" ) + " mb_type " + std::to_string( t ) + " " + std::to_string( k );
            if( prefix && k == 25 )
            {
                f.ref.align_zero();
                ASSERT_EQ( std::vector<uint8_t>( f.cb.p_begin, f.cb.p_cur ), f.ref.bytes() ) << what;
            }
            else
                f.expect_same( what.c_str() );
            checked++;
        }
    }
    // Of the 29 rows, 27 are run 4 times and the 2 intra prefixes 26 times, 160 cases in all. A
    // table with the right number of rows but a missing prefix row would fail here.
    EXPECT_EQ( checked, 27 * 4 + 2 * 26 );
}

TEST( CabacSyntax, SubMbTypeBinStrings )
{
    rng_t rng( pellix_test::test_seed() + 12 );
    std::vector<bin_row_t> rows = read_bin_rows( "cabac_bins_sub_mb_type.txt", 2 );
    // Four P types and thirteen B types, which also keeps t within the two arrays below.
    ASSERT_EQ( rows.size(), 17u );
    /* Sub-partitions by sub_mb_type (Tables 7-17 and 7-18). */
    static const int p_parts[4] = { PART_L0_8x8, PART_L0_8x4, PART_L0_4x8, PART_L0_4x4 };
    static const int b_parts[13] =
    {
        PART_DIRECT_8x8, PART_L0_8x8, PART_L1_8x8, PART_BI_8x8, PART_L0_8x4, PART_L0_4x8,
        PART_L1_8x4, PART_L1_4x8, PART_BI_8x4, PART_BI_4x8, PART_L0_4x4, PART_L1_4x4, PART_BI_4x4,
    };
    for( const bin_row_t &r : rows )
    {
        int b_bslice = (int)r.key[0];
        int t = (int)r.key[1];
        syntax_fixture_t f( rng );
        bins_t bins;
        for( size_t i = 0; i < r.bins.size(); i++ )
        {
            int ctx;
            // In P slices each bin position has its own context from 21 on. In B slices the first
            // two use 36 and 37, the third uses 38 if the second bin was 1 and 39 otherwise, and
            // the rest share 39.
            if( !b_bslice )
                ctx = 21 + (int)i;
            else
                ctx = i == 0 ? 36 : i == 1 ? 37 : i == 2 ? ( r.bins[1] ? 38 : 39 ) : 39;
            bins.push_back( { ctx, r.bins[i] } );
        }
        qenc_cabac_write_sub_mb_type( &f.cb, b_bslice, b_bslice ? b_parts[t] : p_parts[t] );
        f.code( bins );
        f.expect_same( ( "sub_mb_type " + std::to_string( b_bslice ) + "," + std::to_string( t ) ).c_str() );
    }
}

TEST( CabacSyntax, SignificanceContextsOf8x8Blocks )
{
    std::vector<long> v = pellix_test::read_table_numbers( "cabac_ctxinc_8x8.txt" );
    // Each row has four numbers: position, frame significance, field significance and last flag.
    // There are 63 rows for 64 coefficients, because the final position has no flags of its own.
    ASSERT_EQ( v.size(), 63u * 4 );
    for( int i = 0; i < 63; i++ )
    {
        ASSERT_EQ( v[4*i], i );
        EXPECT_EQ( qenc_cabac_significant_coeff_flag_offset_8x8[0][i], v[4*i + 1] ) << "frame " << i;
        EXPECT_EQ( qenc_cabac_significant_coeff_flag_offset_8x8[1][i], v[4*i + 2] ) << "field " << i;
        EXPECT_EQ( qenc_cabac_last_coeff_flag_offset_8x8[i], v[4*i + 3] ) << "last " << i;
    }
}

namespace {

// First ctxIdx of each block category, indexed by field and then by category, with category 5
// being the 8x8 block. Significance and last flags have separate frame and field contexts, while
// the level contexts in level_base are shared by both.
const int sig_base[2][6] = { { 105, 120, 134, 149, 152, 402 }, { 277, 292, 306, 321, 324, 436 } };
const int last_base[2][6] = { { 166, 181, 195, 210, 213, 417 }, { 338, 353, 367, 382, 385, 451 } };
const int level_base[6] = { 227, 237, 247, 257, 266, 426 };
const int num_coeff[6] = { 16, 15, 16, 4, 15, 64 };

struct ctxinc_8x8_t
{
    int sig[2][63];
    int last[63];
};

// The table is read once, on first use, and then shared. The loop bound keeps a short file from
// being read past its end and leaves the remaining entries at zero.
const ctxinc_8x8_t &ctxinc_8x8()
{
    static ctxinc_8x8_t t = [] {
        ctxinc_8x8_t x{};
        std::vector<long> v = pellix_test::read_table_numbers( "cabac_ctxinc_8x8.txt" );
        for( int i = 0; i < 63 && 4*i + 3 < (int)v.size(); i++ )
        {
            x.sig[0][i] = (int)v[4*i + 1];
            x.sig[1][i] = (int)v[4*i + 2];
            x.last[i] = (int)v[4*i + 3];
        }
        return x;
    }();
    return t;
}

void uegk_bins( bins_t &out, int k, int value )
{
    for( int b : cabac_ref::uegk_suffix( k, value ) )
        out.push_back( { BYPASS, b } );
}

/* coeff_abs_level_minus1 (prefix TU with cMax 14, UEG0 suffix) and the
 * sign, with the contexts of clause 9.3.3.1.3. */
void level_bins( bins_t &out, int cat, int level, int &eq1, int &gt1 )
{
    // level must not be zero. eq1 and gt1 count the levels already coded in this block with
    // magnitude 1 and above 1, and callers start both at 0.
    int m1 = abs( level ) - 1;
    // The first bin uses contexts 1 to 4 as ones accumulate, and context 0 once a larger level has
    // been seen. Coding 1, 1, -3 gives increments 1, 2 and 3 for the first bins, and the two
    // further bins of -3 both use 5.
    int inc0 = gt1 ? 0 : std::min( 4, 1 + eq1 );
    // Category 3 has one context fewer: its bases run from 257 to 266, so its increments stop at 8
    // instead of 9.
    int inc1 = 5 + std::min( 4 - ( cat == 3 ), gt1 );
    int prefix = std::min( m1, 14 );
    for( int i = 0; i < prefix; i++ )
        out.push_back( { level_base[cat] + ( i == 0 ? inc0 : inc1 ), 1 } );
    // A closing 0 is sent only below the maximum of 14. Magnitude 14 gives 13 ones and a 0;
    // magnitude 15 gives 14 ones and then the suffix for 0.
    if( m1 < 14 )
        out.push_back( { level_base[cat] + ( m1 == 0 ? inc0 : inc1 ), 0 } );
    else
        uegk_bins( out, 0, m1 - 14 );
    out.push_back( { BYPASS, level < 0 } );
    // The counters change only after the bins are built, since a level's contexts depend on the
    // levels before it and not on itself.
    if( m1 == 0 )
        eq1++;
    else
        gt1++;
}

/* residual_block_cabac of clause 7.3.5.3.3, coded_block_flag left out. */
bins_t residual_bins( int cat, int field, const dctcoef *l )
{
    bins_t out;
    int n = num_coeff[cat];
    int last = n - 1;
    // Finds the last non-zero level. The block must hold at least one, or the search would run
    // below index 0.
    while( !l[last] )
        last--;
    auto sig = [&]( int i ) { return sig_base[field][cat] + ( cat == 5 ? ctxinc_8x8().sig[field][i] : i ); };
    auto lst = [&]( int i ) { return last_base[field][cat] + ( cat == 5 ? ctxinc_8x8().last[i] : i ); };
    // The flags stop at the last level, and position n - 1 never has any. For a category 3 block
    // 2, 0, -1, 0 the flags are 1 0 for position 0, 0 for position 1 and 1 1 for position 2. If
    // the last level is at n - 1, no last flag is ever 1 and the decoder infers the position.
    for( int i = 0; i < n - 1; i++ )
    {
        out.push_back( { sig( i ), l[i] != 0 } );
        if( l[i] )
        {
            out.push_back( { lst( i ), i == last } );
            if( i == last )
                break;
        }
    }
    // Levels go from the highest position down, so the counters start with the last level.
    int eq1 = 0, gt1 = 0;
    for( int i = last; i >= 0; i-- )
        if( l[i] )
            level_bins( out, cat, l[i], eq1, gt1 );
    return out;
}

/* The same bins in the order the counting form charges them: from the last
 * level back to the first, each position's flags before its level. */
bins_t residual_bins_reverse( int cat, int field, const dctcoef *l )
{
    bins_t out;
    int n = num_coeff[cat];
    int last = n - 1;
    while( !l[last] )
        last--;
    auto sig = [&]( int i ) { return sig_base[field][cat] + ( cat == 5 ? ctxinc_8x8().sig[field][i] : i ); };
    auto lst = [&]( int i ) { return last_base[field][cat] + ( cat == 5 ? ctxinc_8x8().last[i] : i ); };
    // Flags and levels use different contexts, so interleaving them does not change the cost.
    // Reversing the flags does matter for 8x8 blocks, where several positions share a context and
    // each bin's price depends on those charged before it.
    int eq1 = 0, gt1 = 0;
    for( int i = last; i >= 0; i-- )
    {
        // A level at the final position is charged without flags, because its significance is
        // implied.
        if( i < n - 1 )
        {
            out.push_back( { sig( i ), l[i] != 0 } );
            if( l[i] )
                out.push_back( { lst( i ), i == last } );
        }
        if( l[i] )
            level_bins( out, cat, l[i], eq1, gt1 );
    }
    return out;
}

void random_block( rng_t &rng, dctcoef *l, int n )
{
    // One density per block, from about 20 to 80 percent non-zero, so both sparse and crowded
    // blocks occur.
    int density = rng.range( 1, 4 );
    for( int i = 0; i < n; i++ )
    {
        l[i] = 0;
        if( rng.range( 0, 4 ) < density )
        {
            int kind = rng.range( 0, 9 );
            // Half of the levels are ones, which drive eq1. The other two ranges overlap around
            // magnitude 15, where the bypass suffix begins, and reach far into it.
            int a = kind < 5 ? 1 : kind < 8 ? rng.range( 2, 16 ) : rng.range( 14, 2100 );
            l[i] = (dctcoef)( rng.range( 0, 1 ) ? a : -a );
        }
    }
    if( rng.range( 0, 5 ) == 0 )
    {
        /* A single level, possibly at the last position. */
        for( int i = 0; i < n; i++ )
            l[i] = 0;
        // The value drawn here may be 0, which leaves the block empty until the check below
        // repairs it.
        l[rng.range( 0, 1 ) ? n - 1 : rng.range( 0, n - 1 )] = (dctcoef)rng.range( -20, 20 );
    }
    bool any = false;
    for( int i = 0; i < n; i++ )
        any |= l[i] != 0;
    // Guarantees a non-zero level, which the backward searches in residual_bins() and
    // residual_bins_reverse() rely on.
    if( !any )
        l[rng.range( 0, n - 1 )] = 1;
}

} // namespace

TEST( CabacSyntax, ResidualBlocksMatchTheStandardBins )
{
    rng_t rng( pellix_test::test_seed() + 13 );
    int64_t total_count = 0, total_bits = 0;
    for( int cat = 0; cat < 6; cat++ )
        for( int field = 0; field < 2; field++ )
            for( int trial = 0; trial < 60; trial++ )
            {
                syntax_fixture_t f( rng );
                // Selects the field contexts in the core, matching the field index given to the
                // bin builders.
                f.h->mb.b_interlaced = field;
                ALIGNED_16( dctcoef block[64] );
                memset( block, 0, sizeof(block) );
                /* AC blocks keep their levels from element 1 on. */
                dctcoef *l = ( cat == 1 || cat == 4 ) ? block + 1 : block;
                random_block( rng, l, num_coeff[cat] );
                if( trial == 0 )
                {
                    /* Only the last position: no significance 1, no last flag. */
                    memset( block, 0, sizeof(block) );
                    l[num_coeff[cat] - 1] = -3;
                }

                qenc_cabac_t count{};
                // The counter and state0 must both be taken before the write, because writing the
                // block adapts the states in f.cb.
                qenc_cabac_copy_counting( &count, &f.cb );
                uint8_t state0[QENC_CABAC_CONTEXTS];
                memcpy( state0, f.cb.state, sizeof(state0) );

                bins_t bins = residual_bins( cat, field, l );
                // Bits are measured as a difference in position around the block, before the flush
                // adds its own.
                int pos = qenc_cabac_pos( &f.cb );
                qenc_cabac_write_residual_block( f.h.get(), &f.cb, cat, l );
                total_bits += qenc_cabac_pos( &f.cb ) - pos;
                f.code( bins );

                bins_t rbins = residual_bins_reverse( cat, field, l );
                // The 8x8 counter takes the field flag and the coeff_last function directly
                // instead of reading them through h.
                if( cat == 5 )
                    qenc_cabac_rd_residual_8x8( field, f.h->quantf.coeff_last[5], &count, l );
                else
                    qenc_cabac_rd_residual_block( f.h.get(), &count, cat, l );
                ASSERT_EQ( count.i_bits_q8, bins_cost( rbins, state0 ) ) << "cat " << cat << " field " << field << " trial " << trial;
                // Category 5 is left out because its shared contexts see their bins in another
                // order, so the cost and the final states may differ from real coding.
                if( cat != 5 )
                {
                    /* One context per position: the same charges and states
                     * as the bins in coding order. */
                    ASSERT_EQ( count.i_bits_q8, bins_cost( bins, state0 ) );
                    ASSERT_EQ( memcmp( count.state, f.cb.state, QENC_CABAC_CONTEXTS ), 0 );
                }
                total_count += count.i_bits_q8;
                f.expect_same( ( "cat " + std::to_string( cat ) + " trial " + std::to_string( trial ) ).c_str() );
            }
    /* The estimate tracks what the coder really spends. */
    double ratio = (double)total_count / 256.0 / (double)total_bits;
    // The ratio covers the sum of all 720 blocks, since whole bits written for a single block are
    // too coarse to compare with 1/256 bit costs.
    EXPECT_NEAR( ratio, 1.0, 0.03 ) << total_count / 256 << " estimated, " << total_bits << " coded";
}

TEST( CabacSyntax, MotionVectorDifferences )
{
    rng_t rng( pellix_test::test_seed() + 14 );
    // The first 17 trials use these values, with the sign flipped for the vertical component. They
    // surround the prefix limit of 9 and include zero and long suffixes; later trials draw at
    // random.
    std::vector<int> values = { 0, 1, -1, 2, 3, -3, 4, 8, -8, 9, -9, 10, 16, 17, 100, -2000, 4000 };
    for( int trial = 0; trial < 400; trial++ )
    {
        syntax_fixture_t f( rng );
        qenc_mb_t &mb = f.h->mb;
        int idx = rng.range( 0, 15 );
        int list = rng.range( 0, 1 );
        // The cache is 8 entries wide, so c - 1 is the block to the left and c - 8 the one above.
        int c = qenc_block_cache_index[idx];
        /* Neighbours with random references and vectors; the predictor
         * is the real one, the vector is chosen to give the mvd wanted. */
        for( int i = 0; i < 40; i++ )
        {
            mb.cache.ref[list][i] = (int8_t)rng.range( -2, 1 );
            mb.cache.mv[list][i][0] = (int16_t)rng.range( -300, 300 );
            mb.cache.mv[list][i][1] = (int16_t)rng.range( -300, 300 );
        }
        // Set after the loop, which may have put a negative reference here. The block being coded
        // needs a valid one for its vector to be predicted.
        mb.cache.ref[list][c] = (int8_t)rng.range( 0, 1 );
        int width = rng.range( 0, 1 ) ? 4 : rng.range( 1, 2 );
        int16_t mvp[2];
        // The predictor is taken once all neighbours are in place; changing them afterwards would
        // make the stored vector yield another difference.
        qenc_predict_mv_partition( f.h.get(), list, idx, width, mvp );
        int mvd[2];
        for( int k = 0; k < 2; k++ )
        {
            mvd[k] = trial < (int)values.size() ? values[trial] * ( k ? -1 : 1 ) : rng.range( -300, 300 );
            mb.cache.mv[list][c][k] = (int16_t)( mvp[k] + mvd[k] );
            // Stored differences are magnitudes capped at 66, the same form that the writer
            // returns. The neighbour above gets the cap itself in about a quarter of the draws.
            mb.cache.mvd[list][c - 1][k] = (uint8_t)rng.range( 0, 66 );
            mb.cache.mvd[list][c - 8][k] = (uint8_t)( rng.range( 0, 3 ) ? rng.range( 0, 20 ) : 66 );
        }
        bins_t bins;
        for( int k = 0; k < 2; k++ )
        {
            int base = k ? 47 : 40;
            int sum = mb.cache.mvd[list][c - 1][k] + mb.cache.mvd[list][c - 8][k];
            // The sum of the two magnitudes picks the first context: 0 to 2, 3 to 32, or above 32.
            // Left 20 and top 12 give 32 and increment 1; one more gives 2.
            int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
            int a = abs( mvd[k] );
            /* UEG3 with uCoff 9 and a sign (clause 9.3.2.3). */
            static const int bin_inc[9] = { 0, 3, 4, 5, 6, 6, 6, 6, 6 };
            // A magnitude of 2 gives the bins 1, 1, 0 with increments inc, 3 and 4. A magnitude of
            // 12 gives nine ones and then the suffix for 3.
            int prefix = std::min( a, 9 );
            for( int i = 0; i < prefix; i++ )
                bins.push_back( { base + ( i ? bin_inc[i] : inc ), 1 } );
            if( a < 9 )
                bins.push_back( { base + ( a ? bin_inc[a] : inc ), 0 } );
            else
                uegk_bins( bins, 3, a - 9 );
            // The sign comes after any suffix and is absent for zero, where it would carry no
            // information.
            if( a )
                bins.push_back( { BYPASS, mvd[k] < 0 } );
        }
        qenc_cabac_t count{};
        qenc_cabac_copy_counting( &count, &f.cb );
        uint8_t state0[QENC_CABAC_CONTEXTS];
        memcpy( state0, f.cb.state, sizeof(state0) );

        int packed = qenc_cabac_write_mvd( f.h.get(), &f.cb, list, idx, width );
        // Horizontal magnitude in the low byte and vertical in the next, each capped at 66. A
        // difference of (-3, 100) packs to 3 + 66 * 256 = 16899.
        EXPECT_EQ( packed, std::min( abs( mvd[0] ), 66 ) | std::min( abs( mvd[1] ), 66 ) << 8 );
        f.code( bins );
        int packed_count = qenc_cabac_rd_mvd( f.h.get(), &count, list, idx, width );
        EXPECT_EQ( packed_count, packed );
        ASSERT_EQ( count.i_bits_q8, bins_cost( bins, state0 ) ) << "mvd " << mvd[0] << "," << mvd[1];
        ASSERT_EQ( memcmp( count.state, f.cb.state, QENC_CABAC_CONTEXTS ), 0 ) << "mvd " << mvd[0] << "," << mvd[1];
        f.expect_same( "mvd" );
    }
}

TEST( CabacSyntax, ReferenceIndices )
{
    rng_t rng( pellix_test::test_seed() + 15 );
    for( int trial = 0; trial < 200; trial++ )
    {
        syntax_fixture_t f( rng );
        qenc_mb_t &mb = f.h->mb;
        // References are coded once per 8x8 block, so idx is the first 4x4 block of one: 0, 4, 8
        // or 12.
        int idx = rng.range( 0, 3 ) * 4;
        int list = rng.range( 0, 1 );
        int c = qenc_block_cache_index[idx];
        int r = rng.range( 0, 5 );
        mb.cache.ref[list][c] = (int8_t)r;
        // The range includes negative values and 0, neither of which raises the context, as well
        // as references above 0.
        mb.cache.ref[list][c - 1] = (int8_t)rng.range( -2, 3 );
        mb.cache.ref[list][c - 8] = (int8_t)rng.range( -2, 3 );
        mb.cache.direct[c - 1] = (uint8_t)( rng.range( 0, 3 ) == 0 );
        mb.cache.direct[c - 8] = (uint8_t)( rng.range( 0, 3 ) == 0 );
        /* refIdxZeroFlag-free frame coding: a neighbour counts when it has a
         * reference above 0 and is not direct or skipped. */
        int a = mb.cache.ref[list][c - 1] > 0 && !mb.cache.direct[c - 1];
        int b = mb.cache.ref[list][c - 8] > 0 && !mb.cache.direct[c - 8];
        bins_t bins;
        // Unary code without an upper limit: r ones and a closing 0. For r = 3 the bins are 1, 1,
        // 1, 0, in the neighbour-dependent context, then 58, 59 and 59.
        for( int i = 0; i <= r; i++ )
            bins.push_back( { i == 0 ? 54 + a + 2*b : i == 1 ? 58 : 59, i < r } );
        qenc_cabac_t count{};
        qenc_cabac_copy_counting( &count, &f.cb );
        uint8_t state0[QENC_CABAC_CONTEXTS];
        memcpy( state0, f.cb.state, sizeof(state0) );
        qenc_cabac_write_ref_idx( f.h.get(), &f.cb, list, idx );
        qenc_cabac_rd_ref_idx( f.h.get(), &count, list, idx );
        EXPECT_EQ( count.i_bits_q8, bins_cost( bins, state0 ) );
        f.code( bins );
        f.expect_same( "ref_idx" );
    }
}

TEST( CabacSyntax, SizeTables )
{
    qenc_init_cabac_size_tables();
    for( int s = 0; s < 128; s++ )
    {
        // Index 0 stands for a level of magnitude 1. Its only bin in the first-bin context is
        // charged elsewhere, which leaves just the bypass sign of 256 and an unchanged state.
        EXPECT_EQ( qenc_cabac_level_prefix_size[0][s], 256 );
        EXPECT_EQ( qenc_cabac_level_prefix_state[0][s], s );
        // Index i is the magnitude minus 1, and the table covers the prefix bins after the first:
        // i - 1 ones and a closing 0, plus the sign. Index 3 means 1, 1, 0. Index 14 is 13 ones
        // with no closing 0, as in level_bins().
        for( int i = 1; i < 15; i++ )
        {
            bins_t bins;
            for( int j = 0; j < i - 1; j++ )
                bins.push_back( { 0, 1 } );
            if( i <= 13 )
                bins.push_back( { 0, 0 } );
            // All bins use context 0, so only that state needs a value.
            uint8_t st[QENC_CABAC_CONTEXTS] = {};
            st[0] = (uint8_t)s;
            ASSERT_EQ( qenc_cabac_level_prefix_size[i][s], bins_cost( bins, st ) + 256 ) << i << " " << s;
            // Replays the same bins through the transition table to get the state the size table
            // must leave behind.
            int e = s;
            for( const bin_t &x : bins )
                e = qenc_cabac_next_state[e][x.b];
            ASSERT_EQ( qenc_cabac_level_prefix_state[i][s], e );
        }
        bins_t five( 5, bin_t{ 0, 1 } );
        uint8_t st[QENC_CABAC_CONTEXTS] = {};
        st[0] = (uint8_t)s;
        EXPECT_EQ( qenc_cabac_five_ones_size[s], bins_cost( five, st ) + 256 );
    }
}

TEST( CabacSyntax, CountingOfChromaModeAndLumaPattern )
{
    rng_t rng( pellix_test::test_seed() + 16 );
    for( int trial = 0; trial < 300; trial++ )
    {
        syntax_fixture_t f( rng );
        qenc_mb_t &mb = f.h->mb;
        mb.i_neighbour = rng.range( 0, 3 );
        // Makes macroblocks 1 and 2 the left and top neighbours, which is where the chroma modes
        // are stored just below.
        mb.i_mb_left_xy[0] = 1;
        mb.i_mb_top_xy = 2;
        f.chroma_modes[1] = (int8_t)rng.range( 0, 3 );
        f.chroma_modes[2] = (int8_t)rng.range( 0, 3 );
        /* Internal modes: DC, H, V, plane and the DC edge variants. */
        mb.i_chroma_pred_mode = rng.range( 0, 6 );
        // Modes 4 to 6 are the DC edge variants and must be counted like mode 0.
        int mode = mb.i_chroma_pred_mode > 3 ? 0 : mb.i_chroma_pred_mode;
        int inc = ( ( mb.i_neighbour & 1 ) && f.chroma_modes[1] ) + ( ( mb.i_neighbour & 2 ) && f.chroma_modes[2] );
        /* Truncated unary with cMax 3 (clause 9.3.2.2). */
        bins_t bins = { { 64 + inc, mode > 0 } };
        if( mode > 0 )
            bins.push_back( { 67, mode > 1 } );
        if( mode > 1 )
            bins.push_back( { 67, mode > 2 } );

        mb.i_cbp_luma = rng.range( 0, 15 );
        // -1 marks a missing neighbour. 0x72f has its low four bits set, so all its luma blocks
        // count as coded, and the bits above them must not affect the result. The last entry is
        // never drawn.
        static const int words[4] = { -1, 0, 0x72f, 0 };
        mb.cache.i_cbp_left = rng.range( 0, 3 ) == 3 ? rng.range( 0, 15 ) : words[rng.range( 0, 2 )];
        mb.cache.i_cbp_top = rng.range( 0, 3 ) == 3 ? rng.range( 0, 15 ) : words[rng.range( 0, 2 )];
        /* Clause 9.3.3.1.1.4: a neighbour 8x8 block counts when it exists and
         * is not coded. */
        auto bit = [&]( int word, int b ) { return word == -1 ? 1 : ( word >> b ) & 1; };
        bins_t cbp_bins;
        int cbp = mb.i_cbp_luma;
        // Blocks at the left or top edge look at the adjoining block of the neighbour macroblock,
        // such as block 1 of the left one for block 0. The others look at bits of this
        // macroblock's own pattern. With cbp 5, block 3 has a coded left and an uncoded top
        // neighbour, so its bin 0 uses 73 + 2 = 75.
        for( int b8 = 0; b8 < 4; b8++ )
        {
            int x = b8 & 1, y = b8 >> 1;
            int left_coded = x ? ( cbp >> ( b8 - 1 ) ) & 1 : bit( mb.cache.i_cbp_left, b8 + 1 );
            int top_coded = y ? ( cbp >> ( b8 - 2 ) ) & 1 : bit( mb.cache.i_cbp_top, b8 + 2 );
            cbp_bins.push_back( { 73 + !left_coded + 2 * !top_coded, ( cbp >> b8 ) & 1 } );
        }

        qenc_cabac_t count{};
        qenc_cabac_copy_counting( &count, &f.cb );
        qenc_cabac_rd_chroma_pred_mode( f.h.get(), &count );
        EXPECT_EQ( count.i_bits_q8, bins_cost( bins, f.cb.state ) ) << "chroma mode " << mode;
        // A second counter from the same start keeps the two costs apart. Nothing is written to
        // f.cb in this test, so its states still serve as the starting point for both expected
        // costs.
        qenc_cabac_t count2{};
        qenc_cabac_copy_counting( &count2, &f.cb );
        qenc_cabac_rd_cbp_luma( f.h.get(), &count2 );
        EXPECT_EQ( count2.i_bits_q8, bins_cost( cbp_bins, f.cb.state ) ) << "cbp " << cbp;
    }
}
