/*
 * Writes and parses CAVLC residual blocks as text strings of '0' and '1', using code tables read
 * from data files, as a plain counterpart to the encoder's bit writer. The block encoder and
 * decoder share the cached tables and one rule for level prefixes, so each undoes the other. The
 * context class prepares an encoder handle with a bit buffer and turns what was written there into
 * the same string form, ready to compare.
 */
#include "tests/cavlc/cavlc_reference.h"

#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#include "encoder/cavlc.h"
#include "tests/support/test_support.h"

namespace cavlc_ref {

// Most significant bit first, with leading zeros kept: length 3 and value 1 give "001". Length 0
// gives an empty string.
std::string code_t::bits() const
{
    std::string s;
    for( int i = length - 1; i >= 0; i-- )
        s += ( value >> i ) & 1 ? '1' : '0';
    return s;
}

static tables_t load_tables()
{
    using pellix_test::read_table_numbers;
    // Value-initialised, so combinations absent from the files keep length 0; decode_block relies
    // on that to skip them.
    tables_t t{};
    std::vector<long> v = read_table_numbers( "cavlc_coeff_token.txt" );
    // The loop below reads five numbers per step with no bound check of its own, so the size must
    // be exact.
    if( v.size() != 262 * 5 )
        throw std::runtime_error( "cavlc_coeff_token.txt: unexpected size" );
    for( size_t i = 0; i < v.size(); i += 5 )
        t.coeff_token[v[i]][v[i+1]][v[i+2]] = { (int)v[i+3], (uint32_t)v[i+4] };
    v = read_table_numbers( "cavlc_total_zeros_4x4.txt" );
    for( size_t i = 0; i + 3 < v.size(); i += 4 )
        t.total_zeros[v[i]][v[i+1]] = { (int)v[i+2], (uint32_t)v[i+3] };
    v = read_table_numbers( "cavlc_total_zeros_chroma_dc_2x2.txt" );
    for( size_t i = 0; i + 3 < v.size(); i += 4 )
        t.total_zeros_dc[v[i]][v[i+1]] = { (int)v[i+2], (uint32_t)v[i+3] };
    v = read_table_numbers( "cavlc_run_before.txt" );
    for( size_t i = 0; i + 3 < v.size(); i += 4 )
        t.run_before[v[i]][v[i+1]] = { (int)v[i+2], (uint32_t)v[i+3] };
    v = read_table_numbers( "cavlc_cbp_mapping_420.txt" );
    for( size_t i = 0; i + 2 < v.size(); i += 3 )
    {
        // Each row holds a code number followed by two patterns. The table is inverted here, so a
        // pattern looks up its code number.
        t.cbp_code[0][v[i+1]] = (int)v[i];
        t.cbp_code[1][v[i+2]] = (int)v[i];
    }
    return t;
}

const tables_t &tables()
{
    // Loaded on the first call only. If loading throws, the next call tries again.
    static const tables_t t = load_tables();
    return t;
}

int nc_class( int nC )
{
    // Must come before the range tests, since -1 is also below 2 and would otherwise land in class
    // 0.
    if( nC == -1 )
        return 4;
    return nC < 2 ? 0 : nC < 4 ? 1 : nC < 8 ? 2 : 3;
}

/* levelSuffixSize and the levelCode of suffix 0 for a level_prefix, as the
 * decoding process of 9.2.2.1 derives them. */
static void level_prefix_rule( int prefix, int suffix_length, int *suffix_size, int *base )
{
    *suffix_size = prefix == 14 && suffix_length == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
    int code = ( prefix < 15 ? prefix : 15 ) << suffix_length;
    if( prefix >= 15 && suffix_length == 0 )
        code += 15;
    // Makes each prefix start where the previous range ends. With suffix_length 0, prefix 15 has
    // 12 suffix bits and covers 30 to 4125, and prefix 16 starts at 4126.
    if( prefix >= 16 )
        code += ( 1 << ( prefix - 3 ) ) - 4096;
    *base = code;
}

// Appends the prefix and suffix for the range that holds level_code. Code 5 with suffix_length 1
// falls in prefix 2, range 4 to 5, giving "001" then "1". Without b_high, prefixes stop at 15; a
// code beyond that returns false and leaves out unchanged.
bool encode_level_code( int level_code, int suffix_length, bool b_high, std::string &out )
{
    for( int prefix = 0; prefix <= ( b_high ? 40 : 15 ); prefix++ )
    {
        int size, base;
        level_prefix_rule( prefix, suffix_length, &size, &base );
        if( level_code >= base && (int64_t)level_code < (int64_t)base + ( 1ll << size ) )
        {
            out += std::string( prefix, '0' ) + '1';
            code_t suffix{ size, (uint32_t)( level_code - base ) };
            out += suffix.bits();
            return true;
        }
    }
    return false;
}

// Takes coefficients in scan order and appends the coded block to out. A level with no code puts
// an "X" in the string and makes the result false, but the remaining syntax is still written.
bool encode_block( const int *coeff, int max_num_coeff, int nC, bool b_high, std::string &out )
{
    const tables_t &t = tables();
    /* Non-zero levels from the highest frequency down, with their positions. */
    std::vector<int> level, pos;
    for( int i = max_num_coeff - 1; i >= 0; i-- )
        if( coeff[i] )
        {
            level.push_back( coeff[i] );
            pos.push_back( i );
        }
    int total = (int)level.size();
    int k = nc_class( nC );
    if( !total )
    {
        out += t.coeff_token[k][0][0].bits();
        return true;
    }
    // Up to three leading ±1 values in this high-to-low order are covered by the token and cost
    // one sign bit each; a fourth is coded as an ordinary level.
    int trailing = 0;
    while( trailing < total && trailing < 3 && ( level[trailing] == 1 || level[trailing] == -1 ) )
        trailing++;
    out += t.coeff_token[k][total][trailing].bits();
    for( int i = 0; i < trailing; i++ )
        out += level[i] < 0 ? '1' : '0';

    bool ok = true;
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    for( int i = trailing; i < total; i++ )
    {
        int v = level[i];
        // Folds the sign into the code: 1, -1, 2, -2 become 0, 1, 2, 3.
        int level_code = v > 0 ? 2 * v - 2 : -2 * v - 1;
        // With fewer than three trailing ones, the next level cannot be ±1, or it would have been
        // counted. Codes 0 and 1 are therefore free, and 2 is sent as 0.
        if( i == trailing && trailing < 3 )
            level_code -= 2;
        if( !encode_level_code( level_code, suffix_length, b_high, out ) )
        {
            ok = false;
            out += "X";
        }
        // Must precede the threshold test, which shifts by suffix_length - 1. A first level of 4
        // exceeds 3 and so moves from 0 straight to 2.
        if( suffix_length == 0 )
            suffix_length = 1;
        if( abs( v ) > ( 3 << ( suffix_length - 1 ) ) && suffix_length < 6 )
            suffix_length++;
    }

    // Zeros below the highest coefficient: positions 5, 2, 0 give 6 - 3 = 3. A full block has
    // none, so nothing is sent for it.
    int total_zeros = pos[0] + 1 - total;
    if( total < max_num_coeff )
        out += max_num_coeff == 4 ? t.total_zeros_dc[total][total_zeros].bits()
                                  : t.total_zeros[total][total_zeros].bits();
    int zeros_left = total_zeros;
    // The lowest coefficient's run is whatever remains, so it is never written. Positions 5, 2, 0
    // send run 2 with 3 zeros left, then run 1 with 1 left.
    for( int i = 0; i < total - 1 && zeros_left > 0; i++ )
    {
        int run = pos[i] - pos[i+1] - 1;
        out += t.run_before[zeros_left < 7 ? zeros_left : 7][run].bits();
        zeros_left -= run;
    }
    return ok;
}

/* Reads a code of the given candidates (prefix-free); returns its index. */
static int read_code( const std::string &bits, size_t *pos, const std::vector<code_t> &codes )
{
    // Since no code is a prefix of another, the first match is the right one. The position moves
    // only on a match; running out of bits gives -1.
    for( int len = 1; len <= 16; len++ )
    {
        if( *pos + len > bits.size() )
            return -1;
        uint32_t v = 0;
        for( int i = 0; i < len; i++ )
            v = ( v << 1 ) | ( bits[*pos + i] == '1' );
        for( size_t c = 0; c < codes.size(); c++ )
            if( codes[c].length == len && codes[c].value == v )
            {
                *pos += len;
                return (int)c;
            }
    }
    return -1;
}

static bool read_bits( const std::string &bits, size_t *pos, int n, uint32_t *v )
{
    *v = 0;
    for( int i = 0; i < n; i++ )
    {
        if( *pos >= bits.size() )
            return false;
        *v = ( *v << 1 ) | ( bits[(*pos)++] == '1' );
    }
    return true;
}

// Exp-Golomb: "00101" has two zeros, then suffix 01, giving 3 + 1 = 4.
bool read_ue( const std::string &bits, size_t *pos, uint64_t *val )
{
    int zeros = 0;
    while( *pos < bits.size() && bits[*pos] == '0' )
    {
        zeros++;
        (*pos)++;
    }
    if( *pos >= bits.size() || zeros > 40 )
        return false;
    (*pos)++;
    uint64_t v = 0;
    for( int i = 0; i < zeros; i++ )
    {
        if( *pos >= bits.size() )
            return false;
        v = ( v << 1 ) | ( bits[(*pos)++] == '1' );
    }
    *val = ( 1ull << zeros ) - 1 + v;
    return true;
}

// Reverses encode_block from *pos onwards. On failure it returns false, and the position and
// outputs may already be partly updated.
bool decode_block( const std::string &bits, size_t *pos, int max_num_coeff, int nC, int *coeff, int *total_coeff )
{
    const tables_t &t = tables();
    int k = nc_class( nC );
    std::vector<code_t> codes;
    std::vector<std::pair<int, int>> keys;
    // codes and keys grow in step, so the index from read_code leads back to the total and
    // trailing count.
    for( int tc = 0; tc <= 16; tc++ )
        for( int t1 = 0; t1 < 4; t1++ )
            if( t.coeff_token[k][tc][t1].length )
            {
                codes.push_back( t.coeff_token[k][tc][t1] );
                keys.push_back( { tc, t1 } );
            }
    int c = read_code( bits, pos, codes );
    if( c < 0 )
        return false;
    int total = keys[c].first, trailing = keys[c].second;
    *total_coeff = total;
    for( int i = 0; i < max_num_coeff; i++ )
        coeff[i] = 0;
    if( !total )
        return true;
    // The token table reaches 16 whatever the block size, so smaller blocks must reject larger
    // totals.
    if( total > max_num_coeff )
        return false;

    int level[16];
    for( int i = 0; i < trailing; i++ )
    {
        uint32_t s;
        if( !read_bits( bits, pos, 1, &s ) )
            return false;
        level[i] = s ? -1 : 1;
    }
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    for( int i = trailing; i < total; i++ )
    {
        int prefix = 0;
        while( *pos < bits.size() && bits[*pos] == '0' )
        {
            prefix++;
            (*pos)++;
        }
        if( *pos >= bits.size() )
            return false;
        (*pos)++;
        int size, base;
        level_prefix_rule( prefix, suffix_length, &size, &base );
        int level_code = base;
        if( suffix_length > 0 || prefix >= 14 )
        {
            uint32_t suffix;
            if( !read_bits( bits, pos, size, &suffix ) )
                return false;
            level_code += (int)suffix;
        }
        if( i == trailing && trailing < 3 )
            level_code += 2;
        // Even codes are positive and odd ones negative: 2 gives 2, 3 gives -2.
        level[i] = level_code % 2 == 0 ? ( level_code + 2 ) >> 1 : ( -level_code - 1 ) >> 1;
        if( suffix_length == 0 )
            suffix_length = 1;
        if( abs( level[i] ) > ( 3 << ( suffix_length - 1 ) ) && suffix_length < 6 )
            suffix_length++;
    }

    int total_zeros = 0;
    if( total < max_num_coeff )
    {
        std::vector<code_t> tz;
        // A 15-coefficient block also uses the 16-based range, so a count one too large can be
        // read; the position check at the end rejects it.
        int n = max_num_coeff == 4 ? 4 - total : 16 - total;
        for( int z = 0; z <= n; z++ )
            tz.push_back( max_num_coeff == 4 ? t.total_zeros_dc[total][z] : t.total_zeros[total][z] );
        total_zeros = read_code( bits, pos, tz );
        if( total_zeros < 0 )
            return false;
    }
    int run[16];
    int zeros_left = total_zeros;
    for( int i = 0; i < total - 1; i++ )
    {
        run[i] = 0;
        if( zeros_left > 0 )
        {
            int cls = zeros_left < 7 ? zeros_left : 7;
            std::vector<code_t> rb;
            for( int r = 0; r <= ( cls < 7 ? cls : 14 ); r++ )
                rb.push_back( t.run_before[cls][r] );
            run[i] = read_code( bits, pos, rb );
            // Keeps zeros_left from going negative.
            if( run[i] < 0 || run[i] > zeros_left )
                return false;
        }
        zeros_left -= run[i];
    }
    run[total - 1] = zeros_left;
    // Rebuilds positions from the lowest coefficient up. Runs 2, 1, 0 visited in reverse give
    // positions 0, 2, 5.
    int n = -1;
    for( int i = total - 1; i >= 0; i-- )
    {
        n += run[i] + 1;
        if( n >= max_num_coeff )
            return false;
        coeff[n] = level[i];
    }
    return true;
}

context_t::context_t( int profile_idc, uint32_t cpu )
{
    // aligned_alloc expects a multiple of the alignment, so the size is rounded up to 64 bytes.
    size_t size = ( sizeof(qenc_t) + 63 ) & ~(size_t)63;
    h = (qenc_t *)aligned_alloc( 64, size );
    memset( (void *)h, 0, size );
    sps.i_profile_idc = profile_idc;
    sps.b_direct8x8_inference = 1;
    // The handle points at this object's own members, so it must not outlive the context.
    h->sps = &sps;
    h->pps = &pps;
    h->sh.i_type = SLICE_TYPE_P;
    qenc_quant_init_cqm( 0, cpu, &h->quantf );
    qenc_zigzag_init( cpu, &h->zigzagf_progressive, &h->zigzagf_interlaced );
    // Has to follow the zigzag init, which fills the set being selected.
    h->zigzagf = h->zigzagf_progressive;
    qenc_cavlc_init();
    buf.resize( 1 << 16 );
    reset_bits();
}

context_t::~context_t()
{
    free( h );
}

void context_t::reset_bits()
{
    memset( buf.data(), 0, buf.size() );
    // The writer is told of 64 bytes less than the buffer holds, leaving a margin at the end.
    bs_init( &h->out.bs, buf.data(), (int)buf.size() - 64 );
}

std::string context_t::bits()
{
    /* Counted from the buffer start: an I_PCM macroblock moves the
     * writer's own start. */
    bs_t t = h->out.bs;
    // Whole bytes written plus the bits still held in the 32-bit accumulator. Counted before the
    // flush, which changes the writer state, and on a copy so the real writer can continue.
    int n = (int)( 8 * ( t.p - buf.data() ) ) + 32 - t.i_left;
    bs_flush( &t );
    std::string s;
    for( int i = 0; i < n; i++ )
        s += ( buf[i >> 3] >> ( 7 - ( i & 7 ) ) ) & 1 ? '1' : '0';
    return s;
}

} // namespace cavlc_ref
