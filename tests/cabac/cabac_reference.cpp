/*
 * Codes bins arithmetically one bit at a time and keeps each output bit in a vector, so a test can
 * compare the result with another coder's. decision, bypass and terminate narrow the interval held
 * in low and range; renorm, or bypass itself, hands settled bits to put_bit, which also releases
 * the bits counted in outstanding. terminate( 1 ) flushes and ends a run: align_zero has to come
 * before whole bytes are appended, and init_engine before more bins. The tables are read on the
 * first call of tables() and shared afterwards.
 */
#include "tests/cabac/cabac_reference.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "tests/support/test_support.h"

namespace cabac_ref {


static tables_t load_tables()
{
    tables_t t{};
    std::vector<long> v = pellix_test::read_table_numbers( "cabac_rangeTabLPS.txt" );
    EXPECT_EQ( v.size(), 64u * 5 );
    // A wrong count does not stop the function, so the loop also checks the size: a short file
    // leaves the remaining rows zero instead of reading past the vector.
    for( int p = 0; p < 64 && (size_t)p * 5 + 4 < v.size(); p++ )
    {
        EXPECT_EQ( v[p*5], p );
        for( int q = 0; q < 4; q++ )
            t.range_lps[p][q] = (int)v[p*5 + 1 + q];
    }
    v = pellix_test::read_table_numbers( "cabac_transIdx.txt" );
    EXPECT_EQ( v.size(), 64u * 3 );
    for( int p = 0; p < 64 && (size_t)p * 3 + 2 < v.size(); p++ )
    {
        EXPECT_EQ( v[p*3], p );
        t.trans_lps[p] = (int)v[p*3 + 1];
        t.trans_mps[p] = (int)v[p*3 + 2];
    }
    v = pellix_test::read_table_numbers( "cabac_init_mn.txt" );
    EXPECT_EQ( v.size(), 460u * 9 );
    for( int k = 0; k < 460 && (size_t)k * 9 + 8 < v.size(); k++ )
    {
        EXPECT_EQ( v[k*9], k );
        for( int m = 0; m < 4; m++ )
        {
            t.mn[k][m][0] = (int)v[k*9 + 1 + 2*m];
            t.mn[k][m][1] = (int)v[k*9 + 2 + 2*m];
        }
    }
    return t;
}

const tables_t &tables()
{
    static const tables_t t = load_tables();
    return t;
}

context_t init_context( int m, int n, int slice_qp )
{
    int qp = std::clamp( slice_qp, 0, 51 );
    /* ">>" of the standard is an arithmetic shift: floor division. */
    int pre = m * qp;
    // Division truncates toward zero, so negative products are rounded by hand: -17 gives -( 32 /
    // 16 ) = -2, where -17 / 16 would give -1.
    pre = ( pre >= 0 ? pre / 16 : -( ( -pre + 15 ) / 16 ) ) + n;
    pre = std::clamp( pre, 1, 126 );
    if( pre <= 63 )
        return { 63 - pre, 0 };
    return { pre - 64, 1 };
}

void encoder_t::put_bit( int b )
{
    // The first bit after a start carries no information and is dropped, but bits held back behind
    // it are still written.
    if( first_bit )
        first_bit = 0;
    else
        bits.push_back( (uint8_t)b );
    if( outstanding >= 8 )
        ( b ? long_carries : long_runs_kept )++;
    while( outstanding > 0 )
    {
        bits.push_back( (uint8_t)( 1 - b ) );
        outstanding--;
    }
}

void encoder_t::write_bits( uint32_t v, int n )
{
    for( int i = n - 1; i >= 0; i-- )
        bits.push_back( (uint8_t)( ( v >> i ) & 1 ) );
}

void encoder_t::renorm()
{
    while( range < 256 )
    {
        if( low < 256 )
            put_bit( 0 );
        else if( low >= 512 )
        {
            low -= 512;
            if( tracking ) track -= 512;
            put_bit( 1 );
        }
        else
        {
            // The interval straddles 512, so the bit is still unknown. It is only counted, and
            // put_bit later writes it as the inverse of the next settled bit.
            low -= 256;
            if( tracking ) track -= 256;
            outstanding++;
            max_outstanding = std::max( max_outstanding, outstanding );
        }
        range <<= 1;
        low <<= 1;
        if( tracking ) track <<= 1;
        shifts++;
    }
}

void encoder_t::decision( int ctx_idx, int bin )
{
    const tables_t &t = tables();
    context_t &c = ctx[ctx_idx];
    uint32_t lps = (uint32_t)t.range_lps[c.p_state][( range >> 6 ) & 3];
    range -= lps;
    if( bin != c.val_mps )
    {
        low += range;
        range = lps;
        // This tests the old state, so it must come before the transition.
        if( c.p_state == 0 )
            c.val_mps = 1 - c.val_mps;
        c.p_state = t.trans_lps[c.p_state];
    }
    else
        c.p_state = t.trans_mps[c.p_state];
    renorm();
}

void encoder_t::bypass( int bin )
{
    // Doubling low replaces halving the range, so the thresholds below are 1024 and 512 instead of
    // 512 and 256.
    low <<= 1;
    if( tracking ) track <<= 1;
    if( bin )
        low += range;
    shifts++;
    if( low >= 1024 )
    {
        put_bit( 1 );
        low -= 1024;
        if( tracking ) track -= 1024;
    }
    else if( low < 512 )
        put_bit( 0 );
    else
    {
        low -= 512;
        if( tracking ) track -= 512;
        outstanding++;
        max_outstanding = std::max( max_outstanding, outstanding );
    }
}

void encoder_t::terminate( int bin )
{
    range -= 2;
    if( bin )
    {
        low += range;
        flush();
    }
    else
        renorm();
}

void encoder_t::flush()
{
    // A range of 2 makes renorm shift seven times, up to 256. The last bit written below is forced
    // to 1 and serves as the stop bit.
    range = 2;
    renorm();
    put_bit( ( low >> 9 ) & 1 );
    write_bits( ( ( low >> 7 ) & 3 ) | 1, 2 );
}

void encoder_t::init_engine()
{
    low = 0;
    range = 510;
    first_bit = 1;
    outstanding = 0;
}

void encoder_t::align_zero()
{
    while( bits.size() % 8 )
        bits.push_back( 0 );
}

void encoder_t::put_byte( uint8_t v )
{
    write_bits( v, 8 );
}

std::vector<uint8_t> encoder_t::bytes() const
{
    std::vector<uint8_t> out( ( bits.size() + 7 ) / 8, 0 );
    for( size_t i = 0; i < bits.size(); i++ )
        out[i / 8] |= (uint8_t)( bits[i] << ( 7 - i % 8 ) );
    return out;
}

std::vector<int> uegk_suffix( int k, int value )
{
    std::vector<int> b;
    int suf = value;
    for( ;; )
    {
        // Each 1 bin takes 2^k off the value and widens the remainder by a bit: k = 3, value 9
        // gives 1, then 0, then 0001.
        if( suf >= ( 1 << k ) )
        {
            b.push_back( 1 );
            suf -= 1 << k;
            k++;
        }
        else
        {
            b.push_back( 0 );
            while( k-- )
                b.push_back( ( suf >> k ) & 1 );
            break;
        }
    }
    return b;
}

} // namespace cabac_ref

