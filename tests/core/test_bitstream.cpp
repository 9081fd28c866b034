/*
 * Checks the bit writer and the escaping and framing of NAL units by comparing what lands in
 * memory with literals or with a second, simpler computation. Bit tests pass a small writer to
 * bits_of, which sets up a buffer, runs it, flushes and reads the bits back as text. Escape tests
 * go through escape_c: its output is first held to a table of cases and then serves as the
 * expected result for the vector versions, which are tested when QENC_HAVE_SIMD is set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#if QENC_HAVE_SIMD
#include "common/x86/bitstream.h"
#endif
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Runs a writer on a fresh buffer and returns the bits as a '0'/'1' string. */
template<class F> std::string bits_of( F write, int offset = 0 )
{
    alignas(16) uint8_t buf[64];
    memset( buf, 0, sizeof(buf) );
    bs_t s;
    bs_init( &s, buf + offset, (int)sizeof(buf) - offset );
    // The count is a difference of two positions, so it holds wherever bs_init starts counting for
    // an unaligned buffer.
    int start = bs_pos( &s );
    write( &s );
    int n = bs_pos( &s ) - start;
    // The length is taken before the flush so that it covers what the writer put in and no more.
    // The flush must come before the read loop, because the last bits may still sit in the
    // accumulator.
    bs_flush( &s );
    std::string out;
    for( int i = 0; i < n; i++ )
    {
        int bit = start + i;
        // Bits are read from the top of each byte down: bit 10 is in byte 1, shifted right by 7 -
        // 2 = 5.
        out += ( s.p_start[bit >> 3] >> (7 - (bit & 7)) ) & 1 ? '1' : '0';
    }
    return out;
}

// Goes to bs_write_ue_big, the writer used here for values of any size; bs_write_ue is called
// directly where it is tested.
std::string ue( uint32_t v ) { return bits_of( [&]( bs_t *s ) { bs_write_ue_big( s, v ); } ); }

/* ue(v) straight from its definition. */
std::string ue_reference( uint64_t v )
{
    // The code is v + 1 in binary, preceded by one zero fewer than it has digits. For v = 6, x is
    // 7, len stops at 2, and "00" plus "111" gives "00111". The sum is 64 bits wide, so a 32-bit v
    // cannot wrap.
    uint64_t x = v + 1;
    int len = 0;
    while( (x >> (len + 1)) != 0 )
        len++;
    std::string s( len, '0' );
    for( int i = len; i >= 0; i-- )
        s += ( x >> i ) & 1 ? '1' : '0';
    return s;
}

} // namespace

TEST( BitWriter, ExpGolombCodes )
{
    struct { uint32_t v; const char *bits; } cases[] = {
        { 0, "1" }, { 1, "010" }, { 2, "011" }, { 3, "00100" }, { 6, "00111" }, { 7, "0001000" },
    };
    for( auto &c : cases )
    {
        EXPECT_EQ( ue( c.v ), c.bits ) << "ue(" << c.v << ")";
        EXPECT_EQ( bits_of( [&]( bs_t *s ) { bs_write_ue( s, c.v ); } ), c.bits );
    }
    // Lengths are 2 * len + 1. 254 + 1 has its top bit at 7, giving 15 bits; 65535 + 1 has it at
    // 16, giving 33.
    EXPECT_EQ( ue( 254 ).size(), 15u );
    EXPECT_EQ( ue( 65535 ).size(), 33u );
    EXPECT_EQ( ue( 65535 ), ue_reference( 65535 ) );
    EXPECT_EQ( ue( 0xFFFFFFFEu ), ue_reference( 0xFFFFFFFEu ) );
    EXPECT_EQ( ue( 0xFFFFFFFEu ).size(), 63u );
    // These values sit around powers of two, where the length steps up, and also tie bs_size_ue to
    // the length of the reference.
    for( uint32_t v : { 100u, 255u, 256u, 1000u, 65534u, 65536u, 1u << 20, 123456789u } )
    {
        EXPECT_EQ( ue( v ), ue_reference( v ) ) << v;
        EXPECT_EQ( (size_t)bs_size_ue( v ), ue_reference( v ).size() ) << v;
    }
    // bs_write_ue gets values below 65535 here, whose codes take at most 31 bits. The stride of 97
    // samples the range without running every value.
    for( uint32_t v = 0; v < 65535; v += 97 )
        EXPECT_EQ( bits_of( [&]( bs_t *s ) { bs_write_ue( s, v ); } ), ue_reference( v ) ) << v;
}

TEST( BitWriter, SignedExpGolomb )
{
    struct { int v; const char *bits; } cases[] = {
        { 0, "1" }, { 1, "010" }, { -1, "011" }, { 2, "00100" }, { -2, "00101" },
    };
    for( auto &c : cases )
        EXPECT_EQ( bits_of( [&]( bs_t *s ) { bs_write_se( s, c.v ); } ), c.bits ) << "se(" << c.v << ")";
    for( int v : { 40000, -40000, 1 << 20, -(1 << 20) } )
    {
        // Positive v maps to 2v - 1 and the rest to -2v, so 40000 becomes 79999 and -40000 becomes
        // 80000. Widening before the negation keeps the arithmetic out of int.
        uint64_t code = v > 0 ? 2ull * v - 1 : 2ull * -(int64_t)v;
        EXPECT_EQ( bits_of( [&]( bs_t *s ) { bs_write_se( s, v ); } ), ue_reference( code ) ) << v;
        EXPECT_EQ( (size_t)bs_size_se( v ), ue_reference( code ).size() ) << v;
    }
}

TEST( BitWriter, FieldsTrailingBitsAndAlignment )
{
    // On a byte boundary bs_rbsp_trailing still adds a whole byte, a one and seven zeros, while
    // bs_align_10 below adds nothing after a full byte.
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_rbsp_trailing( s ); } ), "10000000" );
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write( s, 3, 5 ); bs_rbsp_trailing( s ); } ), "10110000" );
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write( s, 3, 0 ); bs_align_10( s ); } ), "00010000" );
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write( s, 8, 0xAB ); bs_align_10( s ); } ), "10101011" );
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write32( s, 0x80000001u ); } ), "10000000000000000000000000000001" );
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write( s, 4, 0xFF ); } ), "1111" ); /* only the low bits */
    /* fields crossing the accumulator's word boundary */
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write( s, 30, 0 ); bs_write( s, 5, 0x1F ); bs_write1( s, 0 ); } ),
               std::string( 30, '0' ) + "111110" );
}

TEST( BitWriter, FlushEndsAtLastWrittenByte )
{
    alignas(16) uint8_t buf[32];
    // A non-zero fill makes a byte that was never written stand out from one written as zero.
    memset( buf, 0xEE, sizeof(buf) );
    bs_t s;
    bs_init( &s, buf, sizeof(buf) );
    bs_write( &s, 8, 0x12 );
    bs_write( &s, 8, 0x34 );
    bs_write( &s, 4, 0x5 );
    bs_rbsp_trailing( &s );
    bs_flush( &s );
    // 8 + 8 + 4 bits and the trailing 1000 make 24 bits, so p must stop after three bytes and not
    // at a word boundary. The last byte joins 0x5 and 1000 into 0x58.
    EXPECT_EQ( s.p - buf, 3 );
    EXPECT_EQ( buf[0], 0x12 );
    EXPECT_EQ( buf[1], 0x34 );
    EXPECT_EQ( buf[2], 0x58 );
}

TEST( BitWriter, RealignKeepsBytesBeforeUnalignedStart )
{
    for( int offset = 0; offset < 4; offset++ )
    {
        alignas(16) uint8_t buf[32];
        // Distinct values let the test see whether the bytes ahead of the start survive the later
        // flush.
        for( int i = 0; i < 32; i++ )
            buf[i] = (uint8_t)( 0xA0 + i );
        bs_t s;
        // The fields are set by hand with an empty accumulator, so that p can begin at an offset
        // while p_start stays at the aligned buffer start.
        s.p_start = s.p = buf;
        s.p_end = buf + sizeof(buf);
        s.cur_bits = 0;
        s.i_left = 32;
        s.p += offset; /* a header writer handed a buffer that begins anywhere */
        int pos = bs_pos( &s );
        bs_realign( &s );
        // p has moved down to a multiple of 4, yet the position is unchanged: with offset 3, p
        // returns to buf and the three bytes passed over must count as already written.
        EXPECT_EQ( (uintptr_t)s.p % 4, 0u );
        EXPECT_EQ( s.p_start, buf );           /* positions still count from the buffer start */
        EXPECT_EQ( bs_pos( &s ), pos );
        // The 24 bits written here run past the first word for offsets 2 and 3, so both the
        // partial and the following word are covered.
        bs_write( &s, 8, 0x67 );
        bs_write( &s, 16, 0x4242 );
        bs_flush( &s );
        for( int i = 0; i < offset; i++ )
            EXPECT_EQ( buf[i], 0xA0 + i ) << "offset " << offset;
        EXPECT_EQ( buf[offset], 0x67 );
        EXPECT_EQ( buf[offset + 1], 0x42 );
        EXPECT_EQ( buf[offset + 2], 0x42 );
        EXPECT_EQ( s.p, buf + offset + 3 );
    }
    /* Starting a writer on an unaligned buffer gives the same bits. */
    EXPECT_EQ( bits_of( []( bs_t *s ) { bs_write_ue( s, 77 ); bs_write_se( s, -3 ); }, 3 ),
               bits_of( []( bs_t *s ) { bs_write_ue( s, 77 ); bs_write_se( s, -3 ); }, 0 ) );
}

namespace {
// Runs the portable escape on a copy of the input and cuts the result at the returned end pointer.
std::vector<uint8_t> escape_c( const std::vector<uint8_t> &in )
{
    std::vector<uint8_t> src( in.size() + QENC_NAL_ESCAPE_SLACK );
    std::copy( in.begin(), in.end(), src.begin() );
    // Escaping adds at most one byte for every two of input, as when five zeros become seven
    // bytes, hence the factor 3/2 before the slack.
    std::vector<uint8_t> dst( in.size() * 3 / 2 + 8 + QENC_NAL_ESCAPE_SLACK );
    uint8_t *end = qenc_nal_escape_c( dst.data(), src.data(), src.data() + in.size() );
    return std::vector<uint8_t>( dst.data(), end );
}
} // namespace

TEST( NalEscape, EmulationPreventionRules )
{
    // After two zeros, a following byte of 3 or less gets a 03 put before it, and the count of
    // zeros then starts again. Five zeros therefore take two insertions, while 04 passes
    // unchanged.
    struct { std::vector<uint8_t> in, out; } cases[] = {
        { {}, {} },
        { { 0x00 }, { 0x00 } },
        { { 0x00, 0x00 }, { 0x00, 0x00 } },
        { { 0x00, 0x00, 0x01 }, { 0x00, 0x00, 0x03, 0x01 } },
        { { 0x00, 0x00, 0x02 }, { 0x00, 0x00, 0x03, 0x02 } },
        { { 0x00, 0x00, 0x03 }, { 0x00, 0x00, 0x03, 0x03 } },
        { { 0x00, 0x00, 0x04 }, { 0x00, 0x00, 0x04 } },
        { { 0x00, 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x03, 0x00, 0x00 } },
        { { 0x00, 0x00, 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00 } },
        { { 0x00, 0x00 }, { 0x00, 0x00 } }, /* no 03 after trailing zeros */
        { { 0x12, 0x00, 0x00, 0x01, 0x00, 0x00 }, { 0x12, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00 } },
    };
    for( auto &c : cases )
        EXPECT_EQ( escape_c( c.in ), c.out );
}

TEST( NalEncapsulation, StartCodesAndLengthPrefixes )
{
    // The payload holds 00 00 01, so framing and escaping are checked together. The length prefix
    // is 6: one header byte, four payload bytes and the inserted 03, without the prefix itself.
    // The long start code flag changes nothing there.
    uint8_t rbsp[4] = { 0xAB, 0x00, 0x00, 0x01 };
    struct { int annexb, longsc; std::vector<uint8_t> out; } cases[] = {
        { 1, 0, { 0x00, 0x00, 0x01, 0x65, 0xAB, 0x00, 0x00, 0x03, 0x01 } },
        { 1, 1, { 0x00, 0x00, 0x00, 0x01, 0x65, 0xAB, 0x00, 0x00, 0x03, 0x01 } },
        { 0, 0, { 0x00, 0x00, 0x00, 0x06, 0x65, 0xAB, 0x00, 0x00, 0x03, 0x01 } },
        { 0, 1, { 0x00, 0x00, 0x00, 0x06, 0x65, 0xAB, 0x00, 0x00, 0x03, 0x01 } },
    };
    for( auto &c : cases )
    {
        uint8_t dst[64 + QENC_NAL_ESCAPE_SLACK];
        qenc_nal_t nal = {};
        nal.i_ref_idc = 3;
        nal.i_type = NAL_SLICE_IDR;
        nal.b_long_startcode = c.longsc;
        nal.p_payload = rbsp;
        nal.i_payload = sizeof(rbsp);
        qenc_nal_encode_with( c.annexb, qenc_nal_escape_c, dst, &nal );
        // The call points the unit at the output and replaces its length with the framed size, so
        // nal has to be filled in again before each encode.
        EXPECT_EQ( nal.p_payload, dst );
        EXPECT_EQ( std::vector<uint8_t>( dst, dst + nal.i_payload ), c.out ) << c.annexb << c.longsc;
    }
    /* A one-byte payload and the header byte layout (ref_idc 0, SEI). */
    uint8_t one = 0x80;
    uint8_t dst[16 + QENC_NAL_ESCAPE_SLACK];
    qenc_nal_t nal = { 0, NAL_SEI, 0, 0, 0, 1, &one };
    qenc_nal_encode_with( 1, qenc_nal_escape_c, dst, &nal );
    // The header byte is ref_idc shifted left by 5 plus the type: 0x06 here, and 0x65 above for
    // ref_idc 3 with type 5.
    EXPECT_EQ( std::vector<uint8_t>( dst, dst + nal.i_payload ), ( std::vector<uint8_t>{ 0, 0, 1, 0x06, 0x80 } ) );
    nal = { 0, NAL_SEI, 0, 0, 0, 1, &one };
    qenc_nal_encode_with( 0, qenc_nal_escape_c, dst, &nal );
    EXPECT_EQ( std::vector<uint8_t>( dst, dst + nal.i_payload ), ( std::vector<uint8_t>{ 0, 0, 0, 2, 0x06, 0x80 } ) );

    /* Through an encoder context: its framing flag and escape slot are used. */
    qenc_t h = {};
    h.param.b_annexb = 0;
    qenc_bitstream_init( 0, &h.bsf );
    nal = { 2, NAL_SLICE, 0, 0, 0, 1, &one };
    qenc_nal_encode( &h, dst, &nal );
    EXPECT_EQ( std::vector<uint8_t>( dst, dst + nal.i_payload ), ( std::vector<uint8_t>{ 0, 0, 0, 2, 0x41, 0x80 } ) );
}

#if QENC_HAVE_SIMD
namespace {
// Pairs a vector version with the processor flags that must all be present before it may be
// called.
struct escape_impl_t { const char *name; qenc_nal_escape_fn fn; uint32_t needs; };
const escape_impl_t escape_impls[] = {
    { "mmx2", qenc_nal_escape_mmx2, QENC_CPU_MMX2 },
    { "sse2", qenc_nal_escape_sse2, QENC_CPU_SSE2 },
    { "avx",  qenc_nal_escape_avx,  QENC_CPU_AVX },
};
} // namespace

TEST( NalEscape, VectorVersionsMatchPortable )
{
    uint32_t cpu = qenc_cpu_detect();
    rng_t rng( test_seed() );
    for( const escape_impl_t &impl : escape_impls )
    {
        if( (cpu & impl.needs) != impl.needs )
        {
            printf( "skipping nal_escape_%s: not on this processor\n", impl.name );
            continue;
        }
        for( int iter = 0; iter < 3000; iter++ )
        {
            // The first 200 rounds take the lengths 0 to 199 in turn, so short inputs and block
            // remainders are all met; later rounds draw random lengths.
            int len = iter < 200 ? iter : rng.range( 0, 700 );
            int src_off = rng.range( 0, 31 ), dst_off = rng.range( 0, 31 );
            std::vector<uint8_t> src_buf( len + src_off + QENC_NAL_ESCAPE_SLACK, 0xEE );
            uint8_t *src = src_buf.data() + src_off;
            /* Sparse non-zero bytes, so zero runs fall at every block edge, with
             * small values that need escaping. */
            int density = rng.range( 1, 8 );
            for( int i = 0; i < len; i++ )
            {
                uint32_t r = rng.next();
                // With density 3, three of eight values of r % 8 give a zero; the others draw 0 to
                // 5, which covers bytes that need escaping and bytes that don't.
                src[i] = (int)( r % 8 ) < density ? 0 : (uint8_t)( (r >> 8) % 6 );
                if( (r >> 16) % 97 == 0 )
                    src[i] = (uint8_t)( r >> 24 );
            }
            // Copied before the vector version runs, both to feed escape_c and to detect a changed
            // source afterwards.
            std::vector<uint8_t> in( src, src + len );
            std::vector<uint8_t> want = escape_c( in );
            std::vector<uint8_t> dst_buf( len * 3 / 2 + 8 + dst_off + QENC_NAL_ESCAPE_SLACK, 0x55 );
            uint8_t *dst = dst_buf.data() + dst_off;
            uint8_t *end = impl.fn( dst, src, src + len );
            ASSERT_EQ( std::vector<uint8_t>( dst, end ), want )
                << "nal_escape_" << impl.name << " len " << len << " iter " << iter << " seed " << test_seed();
            ASSERT_TRUE( std::equal( in.begin(), in.end(), src ) ) << "source modified";
        }
    }
    // MMX code shares registers with x87 floating point, so the state is cleared before other
    // tests run.
    qenc_cpu_emms();
}

TEST( NalEscape, InitInstallsByFlags )
{
    // SSE2 alone keeps the MMX2 version; SSE2FAST is what selects the SSE2 one, and AVX wins even
    // without the lower flags. Pointers are compared and not called, so the flags need not match
    // this machine.
    struct { uint32_t cpu; qenc_nal_escape_fn want; } cases[] = {
        { 0, qenc_nal_escape_c },
        { QENC_CPU_MMX|QENC_CPU_MMX2, qenc_nal_escape_mmx2 },
        { QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_SSE2, qenc_nal_escape_mmx2 },
        { QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_SSE2|QENC_CPU_SSE2FAST, qenc_nal_escape_sse2 },
        { QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_SSE2|QENC_CPU_SSE2FAST|QENC_CPU_AVX, qenc_nal_escape_avx },
        { QENC_CPU_AVX, qenc_nal_escape_avx },
    };
    for( auto &c : cases )
    {
        qenc_bitstream_functions_t bsf;
        qenc_bitstream_init( c.cpu, &bsf );
        EXPECT_EQ( bsf.nal_escape, c.want ) << std::hex << c.cpu;
    }
}
#endif
