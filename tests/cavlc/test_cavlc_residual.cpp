/* Residual blocks, level codes and Exp-Golomb writes of the CAVLC writer
 * against a textbook coder and decoder of H.264 clause 9.2. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "encoder/cavlc.h"
#include "tests/cavlc/cavlc_reference.h"
#include "tests/support/test_support.h"

using namespace cavlc_ref;
using pellix_test::rng_t;
using pellix_test::test_seed;

namespace {

struct category_t
{
    int cat;
    int max_num_coeff;
    int offset;   /* first coded element of the 16-entry block */
    const char *name;
};

const category_t categories[] =
{
    { QENC_CAT_LUMA_DC,   16, 0, "luma DC" },
    { QENC_CAT_LUMA_AC,   15, 1, "luma AC" },
    { QENC_CAT_LUMA_4x4,  16, 0, "luma 4x4" },
    { QENC_CAT_CHROMA_DC,  4, 0, "chroma DC" },
    { QENC_CAT_CHROMA_AC, 15, 1, "chroma AC" },
};

/* A random level: mostly small, sometimes up to max_abs. */
int random_level( rng_t &rng, int max_abs )
{
    int r = rng.range( 0, 99 );
    int mag = r < 55 ? 1 : r < 80 ? rng.range( 2, 5 ) : r < 92 ? rng.range( 6, 70 ) : rng.range( 71, max_abs );
    return rng.range( 0, 1 ) ? -mag : mag;
}

void random_block( rng_t &rng, int n, int max_abs, int *coeff )
{
    for( int i = 0; i < n; i++ )
        coeff[i] = 0;
    int shape = rng.range( 0, 3 );
    int count = shape == 0 ? 1 : shape == 1 ? rng.range( 1, 4 ) : shape == 2 ? rng.range( 1, n ) : n;
    for( int k = 0; k < count; k++ )
        coeff[rng.range( 0, n - 1 )] = random_level( rng, max_abs );
    if( shape == 3 )
        for( int i = 0; i < n; i++ )
            if( !coeff[i] )
                coeff[i] = random_level( rng, max_abs );
}

/* Writes one block with the encoder and checks it against the textbook coder,
 * the decoder and the counting form. */
void check_block( context_t &ctx, const category_t &c, const int *coeff, int nC, bool b_high )
{
    alignas(16) dctcoef block[16] = {};
    for( int i = 0; i < c.max_num_coeff; i++ )
        block[c.offset + i] = (dctcoef)coeff[i];
    int k = nc_class( nC );

    std::string expect;
    bool legal = encode_block( coeff, c.max_num_coeff, nC, b_high, expect );

    ctx.reset_bits();
    ctx.h->mb.b_overflow = 0;
    int total = qenc_cavlc_write_residual_block( ctx.h, c.cat, block + c.offset, k );
    std::string got = ctx.bits();
    int overflow = ctx.h->mb.b_overflow;

    int *counter = qenc_cavlc_bit_counter( ctx.h );
    *counter = 0;
    int total_count = qenc_cavlc_rd_residual_block( ctx.h, c.cat, block + c.offset, k );

    std::string desc = std::string( c.name ) + " nC " + std::to_string( nC ) + " levels";
    for( int i = 0; i < c.max_num_coeff; i++ )
        desc += " " + std::to_string( coeff[i] );
    SCOPED_TRACE( desc );

    int nz = 0;
    for( int i = 0; i < c.max_num_coeff; i++ )
        nz += coeff[i] != 0;
    EXPECT_EQ( total, nz );
    EXPECT_EQ( total_count, nz );
    EXPECT_EQ( overflow, legal ? 0 : 1 );
    if( legal )
    {
        ASSERT_EQ( got, expect );
        EXPECT_EQ( *counter, (int)got.size() );
        size_t pos = 0;
        int back[16], tc = 0;
        ASSERT_TRUE( decode_block( got, &pos, c.max_num_coeff, nC, back, &tc ) );
        EXPECT_EQ( pos, got.size() );
        EXPECT_EQ( tc, nz );
        for( int i = 0; i < c.max_num_coeff; i++ )
            EXPECT_EQ( back[i], coeff[i] ) << "coefficient " << i;
    }
    else
        EXPECT_EQ( *counter, (int)got.size() + 2000 );
}

const int luma_nc[] = { 0, 1, 2, 3, 4, 7, 8, 16 };

} // namespace

/* Random blocks of every category and nC class, with the portable and the
 * detected vector run-level routines. */
TEST( CavlcResidual, RandomBlocksMatchTextbookCoderAndDecodeBack )
{
    for( uint32_t cpu : { 0u, qenc_cpu_detect() } )
    {
        SCOPED_TRACE( "cpu flags " + std::to_string( cpu ) );
        for( int profile : { 77, 100 } )
        {
            context_t ctx( profile, cpu );
            rng_t rng( test_seed() + profile );
            for( const category_t &c : categories )
                for( int nC : luma_nc )
                {
                    int n = c.cat == QENC_CAT_CHROMA_DC ? -1 : nC;
                    for( int iter = 0; iter < 150; iter++ )
                    {
                        int coeff[16];
                        random_block( rng, c.max_num_coeff, profile >= 100 ? 20000 : 2000, coeff );
                        bool any = false;
                        for( int i = 0; i < c.max_num_coeff; i++ )
                            any |= coeff[i] != 0;
                        if( !any )
                            coeff[0] = 1;
                        check_block( ctx, c, coeff, n, profile >= 100 );
                        if( ::testing::Test::HasFailure() )
                            return;
                    }
                    if( c.cat == QENC_CAT_CHROMA_DC )
                        break;
                }
        }
    }
}

/* The rules around trailing ones and the starting suffix length. */
TEST( CavlcResidual, TrailingOnesAndSuffixLengthCases )
{
    struct case_t { const char *what; int coeff[16]; };
    const case_t cases[] =
    {
        { "three trailing ones then a one", { 1, 0, 1, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "two trailing ones then a two (sent as magnitude one)", { 0, 2, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "no trailing one, first level -2", { -2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "eleven levels, two trailing ones: suffix length starts at 1",
          { 3, 7, -2, 4, 9, -5, 2, 2, -3, 1, -1, 0, 0, 0, 0, 0 } },
        { "eleven levels, three trailing ones: suffix length starts at 0",
          { 3, 7, -2, 4, 9, -5, 2, 2, 1, 1, -1, 0, 0, 0, 0, 0 } },
        { "sixteen ones", { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
        { "levels at the table edge", { 64, -64, 63, -65, 0, 65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "level 8 at suffix length 0 (prefix 14)", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9 } },
        { "level 16 at suffix length 0 (prefix 15)", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17 } },
        { "last coefficient only", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1 } },
    };
    context_t ctx( 100 );
    for( const case_t &tc : cases )
    {
        SCOPED_TRACE( tc.what );
        for( int nC : luma_nc )
            check_block( ctx, categories[2], tc.coeff, nC, true );
    }
}

/* Every level of -64..63 at every suffix length: the table the writer uses
 * for them, and the escape writer, give the textbook level_prefix/suffix and
 * the textbook next suffix length; likewise for longer levels. */
TEST( CavlcLevelCode, TableAndEscapeWriterMatchTextbook )
{
    context_t ctx( 100 );
    for( int s = 0; s < 7; s++ )
        for( int level = -3000; level <= 3000; level++ )
        {
            if( !level )
                continue;
            SCOPED_TRACE( "suffix length " + std::to_string( s ) + " level " + std::to_string( level ) );
            int level_code = level > 0 ? 2 * level - 2 : -2 * level - 1;
            std::string expect;
            ASSERT_TRUE( encode_level_code( level_code, s, true, expect ) );
            int next = s ? s : 1;
            if( abs( level ) > ( 3 << ( next - 1 ) ) && next < 6 )
                next++;

            if( level >= -64 && level < 64 )
            {
                const qenc_level_token_t &tok = qenc_cavlc_level_token[s][level + 64];
                code_t c{ tok.i_size, tok.i_code };
                ASSERT_EQ( c.bits(), expect );
                ASSERT_EQ( tok.i_next, next );
            }
            ctx.reset_bits();
            int got_next = qenc_cavlc_write_level_escape( ctx.h, s, level );
            ASSERT_EQ( ctx.bits(), expect );
            ASSERT_EQ( got_next, next );
            int counter = 0;
            ASSERT_EQ( qenc_cavlc_rd_level_escape( &counter, 100, s, level ), next );
            ASSERT_EQ( counter, (int)expect.size() );
        }
}

/* Below High profile a level_prefix above 15 does not exist: the writer
 * raises the overflow flag exactly where the textbook coder finds no code,
 * and the counting form charges 2000 bits more. */
TEST( CavlcLevelCode, OverflowFlagAtTheProfileLimit )
{
    for( int profile : { 66, 77, 100 } )
    {
        context_t ctx( profile );
        bool b_high = profile >= 100;
        for( int s = 0; s < 7; s++ )
        {
            /* The largest levelCode of level_prefix 15 and its neighbours. */
            int limit = ( 15 << s ) + ( s == 0 ? 15 : 0 ) + 4095;
            for( int level_code = limit - 3; level_code <= limit + 3; level_code++ )
            {
                int level = level_code % 2 == 0 ? ( level_code + 2 ) / 2 : -( level_code + 1 ) / 2;
                SCOPED_TRACE( "profile " + std::to_string( profile ) + " suffix length " + std::to_string( s )
                              + " level " + std::to_string( level ) );
                std::string expect;
                bool legal = encode_level_code( level_code, s, b_high, expect );
                EXPECT_EQ( legal, b_high || level_code <= limit );
                ctx.reset_bits();
                ctx.h->mb.b_overflow = 0;
                qenc_cavlc_write_level_escape( ctx.h, s, level );
                std::string got = ctx.bits();
                int counter = 0;
                qenc_cavlc_rd_level_escape( &counter, profile, s, level );
                EXPECT_EQ( ctx.h->mb.b_overflow, legal ? 0 : 1 );
                if( legal )
                {
                    EXPECT_EQ( got, expect );
                    EXPECT_EQ( counter, (int)got.size() );
                }
                else
                {
                    EXPECT_EQ( got.size(), 28u );
                    EXPECT_EQ( counter, 28 + 2000 );
                }
            }
        }
    }
}

/* High profile: a remaining escape value of exactly 4096 takes level_prefix
 * 16 with a 13-bit suffix of 0; the largest coefficients still decode. */
TEST( CavlcLevelCode, HighProfileLongEscapes )
{
    context_t ctx( 100 );
    ctx.reset_bits();
    /* suffix length 0: levelCode 30 + 4096 is the level 2064 */
    qenc_cavlc_write_level_escape( ctx.h, 0, 2064 );
    EXPECT_EQ( ctx.bits(), std::string( 16, '0' ) + "1" + std::string( 13, '0' ) );
    EXPECT_EQ( ctx.h->mb.b_overflow, 0 );

    const category_t &c = categories[2];
    for( int v : { 2064, -2065, 4000, -8191, 16384, 32767, -32768 } )
    {
        int coeff[16] = { v, 0, 0, 3, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        check_block( ctx, c, coeff, 0, true );
        int coeff2[16] = { 0, v, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
        check_block( ctx, c, coeff2, 5, true );
    }
}

/* A block whose level needs more than the 12-bit escape raises the flag in
 * Main profile (and not in High); at the limit it is still legal. */
TEST( CavlcResidual, OverflowOfOneBlock )
{
    const category_t &c = categories[2];
    for( int profile : { 77, 100 } )
    {
        context_t ctx( profile );
        /* A single level at suffix length 0, sent one smaller in magnitude:
         * levelCode 2|v| - 4 (positive) or 2|v| - 3 (negative), legal up to
         * 4125. */
        for( int v : { 2064, -2064, 2065, -2065, 3000 } )
        {
            int coeff[16] = {};
            coeff[3] = v;
            check_block( ctx, c, coeff, 0, profile >= 100 );
            bool legal = profile >= 100 || abs( v ) <= 2064;
            EXPECT_EQ( ctx.h->mb.b_overflow, legal ? 0 : 1 ) << "level " << v;
        }
    }
}

/* ue(v) through the table form and beyond it, te(v), and the skip run,
 * which can be as long as a picture has macroblocks. */
TEST( CavlcExpGolomb, UeTeAndSkipRunDecodeBack )
{
    context_t ctx( 77 );
    std::vector<uint32_t> values;
    for( uint32_t v = 0; v < 600; v++ )
        values.push_back( v );
    for( uint32_t v : { 65534u, 65535u, 65536u, 139264u, 1u << 20, 0x7fffffffu, 0xfffffffeu } )
        values.push_back( v );

    ctx.reset_bits();
    for( uint32_t v : values )
        qenc_cavlc_bs_write_ue( &ctx.h->out.bs, v );
    std::string bits = ctx.bits();
    size_t pos = 0;
    for( uint32_t v : values )
    {
        uint64_t got;
        ASSERT_TRUE( read_ue( bits, &pos, &got ) );
        EXPECT_EQ( got, v );
    }
    EXPECT_EQ( pos, bits.size() );

    ctx.reset_bits();
    for( uint32_t v : values )
        qenc_cavlc_write_skip_run( &ctx.h->out.bs, v );
    bits = ctx.bits();
    pos = 0;
    for( uint32_t v : values )
    {
        uint64_t got;
        ASSERT_TRUE( read_ue( bits, &pos, &got ) );
        EXPECT_EQ( got, v );
    }

    /* te(v): one inverted bit for a range of 1, else ue(v). */
    ctx.reset_bits();
    qenc_cavlc_bs_write_te( &ctx.h->out.bs, 1, 0 );
    qenc_cavlc_bs_write_te( &ctx.h->out.bs, 1, 1 );
    qenc_cavlc_bs_write_te( &ctx.h->out.bs, 2, 2 );
    qenc_cavlc_bs_write_te( &ctx.h->out.bs, 5, 0 );
    EXPECT_EQ( ctx.bits(), "10" "011" "1" );
}
