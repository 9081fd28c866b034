/* CAVLC level codes against the level_prefix / level_suffix parsing of
 * H.264 clause 9.2.2.1, written here. */
#include <gtest/gtest.h>

#include <vector>

#include "common/common.h"
#include "encoder/macroblock.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

struct bit_reader_t
{
    const uint8_t *p;
    size_t pos = 0;
    explicit bit_reader_t( const uint8_t *d ) : p( d ) {}
    int bit() { int b = ( p[pos >> 3] >> ( 7 - ( pos & 7 ) ) ) & 1; pos++; return b; }
    int bits( int n ) { int v = 0; while( n-- ) v = v << 1 | bit(); return v; }
};

/* Clause 9.2.2.1 for one level at suffixLength s. */
int parse_level( bit_reader_t &r, int s )
{
    int prefix = 0;
    while( !r.bit() )
        prefix++;
    int suffix_size = ( prefix == 14 && s == 0 ) ? 4 : prefix >= 15 ? prefix - 3 : s;
    int suffix = suffix_size ? r.bits( suffix_size ) : 0;
    int code = ( std::min( 15, prefix ) << s ) + suffix;
    if( prefix >= 15 && s == 0 )
        code += 15;
    if( prefix >= 16 )
        code += ( 1 << ( prefix - 3 ) ) - 4096;
    return code % 2 == 0 ? ( code + 2 ) >> 1 : ( -code - 1 ) >> 1;
}

struct writer_ctx_t
{
    qenc_t *h;
    std::vector<uint8_t> buf = std::vector<uint8_t>( 4096 );
    explicit writer_ctx_t( int profile_idc )
    {
        h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
        h->sps = &h->sps_array[0];
        h->sps->i_profile_idc = profile_idc;
        bs_init( &h->out.bs, buf.data(), (int)buf.size() );
    }
    ~writer_ctx_t() { free( h ); }
};

TEST( CavlcLevels, EscapesParseBackAtEverySuffixLength )
{
    rng_t rng( test_seed() + 5 );
    for( int iter = 0; iter < 4000; iter++ )
    {
        writer_ctx_t w( 100 );
        int s = iter % 7;
        int mag = iter < 200 ? 64 + iter : 1 + (int)( rng.next() % 30000 );
        if( s == 0 && mag < 64 )
            mag += 64;
        int level = rng.next() & 1 ? mag : -mag;
        int next = qenc_cavlc_write_level_escape( w.h, s, level );
        bs_write( &w.h->out.bs, 1, 1 );
        bs_flush( &w.h->out.bs );
        ASSERT_EQ( w.h->mb.b_overflow, 0 ) << level;
        bit_reader_t r( w.buf.data() );
        ASSERT_EQ( parse_level( r, s ), level ) << "suffix length " << s;
        ASSERT_EQ( r.bit(), 1 ) << "the code ends where the parser stops";
        /* The next suffix length by 9.2.2.1. */
        int n = s ? s : 1;
        if( mag > ( 3 << ( n - 1 ) ) && n < 6 )
            n++;
        ASSERT_EQ( next, n );
    }
}

TEST( CavlcLevels, EscapeLimitBelowHighProfile )
{
    /* With suffix length 0 the 12-bit escape reaches level code 30 + 4095,
     * with suffix length 6 level code 960 + 4095. */
    struct { int s, level; int overflow; } cases[] =
    {
        { 0, 2063, 0 },      /* level code 4124: escape 4094 */
        { 0, -2063, 0 },     /* 4125: 4095 */
        { 0, 2064, 1 },      /* 4126: 4096 */
        { 6, 2528, 0 },      /* 5054: 4094 */
        { 6, 2529, 1 },
        { 6, -2528, 0 },
        { 3, -3000, 1 },
    };
    for( auto &c : cases )
    {
        writer_ctx_t w( 77 );
        qenc_cavlc_write_level_escape( w.h, c.s, c.level );
        EXPECT_EQ( w.h->mb.b_overflow, c.overflow ) << c.s << " " << c.level;
        if( !c.overflow )
        {
            bs_flush( &w.h->out.bs );
            bit_reader_t r( w.buf.data() );
            EXPECT_EQ( parse_level( r, c.s ), c.level );
        }
    }
    /* High profile: the first code past the 12-bit escape has prefix 16 and a
     * 13-bit suffix of 0. */
    writer_ctx_t w( 100 );
    qenc_cavlc_write_level_escape( w.h, 0, 2064 );
    bs_flush( &w.h->out.bs );
    bit_reader_t r( w.buf.data() );
    int zeros = 0;
    while( !r.bit() )
        zeros++;
    EXPECT_EQ( zeros, 16 );
    EXPECT_EQ( r.bits( 13 ), 0 );
}

/* Skip runs reach the macroblock count of the largest pictures (139264 at
 * level 6.2): the writer the slice uses for them codes such values. */
TEST( CavlcSkipRun, RunsUpToTheLargestPictureParseBack )
{
    for( uint32_t run : { 0u, 254u, 255u, 65534u, 65535u, 65536u, 100000u, 139264u } )
    {
        writer_ctx_t w( 77 );
        bs_write_ue_big( &w.h->out.bs, run );
        bs_write( &w.h->out.bs, 1, 1 );
        bs_flush( &w.h->out.bs );
        bit_reader_t r( w.buf.data() );
        int zeros = 0;
        while( !r.bit() )
            zeros++;
        uint32_t v = ( 1u << zeros ) - 1 + (uint32_t)r.bits( zeros );
        EXPECT_EQ( v, run );
        EXPECT_EQ( r.bit(), 1 ) << run;
    }
}

} // namespace

namespace {

/* Denoise offsets from the residual sums: (nr x count + sum / 2) /
 * (sum x weight / 256 + 1), after halving a count past its limit; DC never. */
TEST( NoiseReduction, OffsetsFromSumsWithHalving )
{
    qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    h->param.analyse.i_nr = 300;
    h->nr_count_buf[0][0] = 300000;     /* above 262144: halved */
    h->nr_count_buf[0][1] = 1000;
    h->nr_count_buf[0][2] = 262144;     /* at the limit: kept */
    for( int i = 0; i < 64; i++ )
    {
        h->nr_residual_sum_buf[0][0][i] = 5000 + 97 * i;
        h->nr_residual_sum_buf[0][1][i] = 70 * i;
        h->nr_residual_sum_buf[0][2][i] = 123456 + i;
    }
    uint32_t sums[3][64], counts[3] = { 150000, 1000, 262144 };
    for( int i = 0; i < 64; i++ )
    {
        sums[0][i] = ( 5000 + 97 * i ) >> 1;
        sums[1][i] = 70 * i;
        sums[2][i] = 123456 + i;
    }
    qenc_noise_reduction_update( h );
    EXPECT_EQ( h->nr_count, h->nr_count_buf[0] );
    EXPECT_EQ( h->nr_count_buf[0][0], 150000u );
    for( int cat = 0; cat < 3; cat++ )
    {
        int size = cat == 1 ? 64 : 16;
        const uint16_t *weight = cat == 1 ? qenc_dct8_weight2 : qenc_dct4_weight2;
        EXPECT_EQ( h->nr_offset_denoise[cat][0], 0 ) << cat;
        for( int i = 1; i < size; i++ )
        {
            uint64_t want = ( 300ull * counts[cat] + sums[cat][i] / 2 ) / ( (uint64_t)sums[cat][i] * weight[i] / 256 + 1 );
            EXPECT_EQ( h->nr_offset_denoise[cat][i], (uint16_t)want ) << cat << " " << i;
            EXPECT_EQ( h->nr_residual_sum_buf[0][cat][i], sums[cat][i] );
        }
    }
    free( h );
}

/* The sums gathered above the standard's QP range (second set) join the
 * regular ones at the frame end and the second set starts empty again; a
 * band's sums are added to the picture's (both sets) and the band starts
 * the next picture empty. */
TEST( NoiseReduction, SecondSetAndBandsAreGathered )
{
    qenc_t *h = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    qenc_t *band = (qenc_t *)calloc( 1, sizeof(qenc_t) );
    for( int s = 0; s < 2; s++ )
        for( int cat = 0; cat < 3; cat++ )
        {
            h->nr_count_buf[s][cat] = 10 + 100 * s + cat;
            band->nr_count_buf[s][cat] = 1000 + 100 * s + cat;
            for( int i = 0; i < 64; i++ )
            {
                h->nr_residual_sum_buf[s][cat][i] = 7 * i + 1000 * s + cat;
                band->nr_residual_sum_buf[s][cat][i] = 3 * i + 50000 * s;
            }
        }
    qenc_noise_reduction_band_gather( h, band );
    qenc_noise_reduction_fold( h );
    int checked = 0;
    for( int cat = 0; cat < 3; cat++ )
    {
        EXPECT_EQ( h->nr_count_buf[0][cat], (uint32_t)( 10 + cat + 110 + cat + 1000 + cat + 1100 + cat ) ) << cat;
        EXPECT_EQ( h->nr_count_buf[1][cat], 0u ) << cat;
        for( int i = 0; i < 64; i++, checked++ )
        {
            uint32_t want = ( 7 * i + cat ) + ( 7 * i + 1000 + cat ) + 3 * i + ( 3 * i + 50000 );
            EXPECT_EQ( h->nr_residual_sum_buf[0][cat][i], want ) << cat << " " << i;
            EXPECT_EQ( h->nr_residual_sum_buf[1][cat][i], 0u ) << cat << " " << i;
        }
    }
    EXPECT_EQ( checked, 3 * 64 );
    qenc_noise_reduction_band_start( band );
    EXPECT_EQ( band->nr_residual_sum, band->nr_residual_sum_buf[0] );
    EXPECT_EQ( band->nr_count, band->nr_count_buf[0] );
    EXPECT_EQ( band->nr_offset, band->nr_offset_denoise );
    for( int s = 0; s < 2; s++ )
        for( int cat = 0; cat < 3; cat++ )
        {
            EXPECT_EQ( band->nr_count_buf[s][cat], 0u );
            for( int i = 0; i < 64; i++ )
                ASSERT_EQ( band->nr_residual_sum_buf[s][cat][i], 0u );
        }
    free( band );
    free( h );
}

} // namespace
