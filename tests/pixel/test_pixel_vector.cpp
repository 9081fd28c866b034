/* Edge cases of the vector pixel members that random inputs rarely reach:
 * every cache-line offset of a reference, extreme thresholds of the
 * candidate filters, sums past 16 and 32 bits, and reconstruction blocks that
 * the intra members must leave alone.  Members this processor cannot run are
 * skipped (their installation is checked by test_pixel_init). */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "common/cpu.h"
#include "common/pixel.h"
#include "tests/support/test_support.h"
#if QENC_HAVE_SIMD
#include "common/x86/pixel.h"
#endif

#if QENC_HAVE_SIMD

namespace {

// Runs single vector members on inputs with known hard spots and compares them with the portable
// routine or with a value worked out by hand. The usual path is a list of member_t entries, a skip
// when the host lacks a needed flag, a call, and then qenc_cpu_emms, because MMX code shares its
// registers with the x87 unit. The function name in an entry serves as the failure text and, where
// a portable routine must be found, as the key to it. One test instead builds whole tables from
// flag sets and calls through their slots.
uint32_t host() { return qenc_cpu_detect(); }

// Binds a routine to its name and its flags. M below takes the name from the function itself, and
// tests search it for a size such as 16x8 or a kind such as ads2, so an entry written by hand must
// carry the real name.
template<class Fn>
struct member_t
{
    const char *name;
    Fn fn;
    uint32_t need;      /* instruction-set flags the member needs */
};

constexpr uint32_t MMX2 = QENC_CPU_MMX | QENC_CPU_MMX2;

/* A plane of 64-byte aligned rows with random content. */
struct plane_t
{
    static constexpr int STRIDE = 128, ROWS = 40;
    alignas(64) uint8_t data[STRIDE * ROWS];
    explicit plane_t( uint32_t seed )
    {
        pellix_test::rng_t rng( seed );
        for( uint8_t &v : data )
            v = (uint8_t)rng.next();
    }
};

#define M( f, need ) { #f, f, need }

/* Every offset in a 64-byte line, with strides that are multiples of the line. */
TEST( PixelVector, CacheSplitSadMatchesAtEveryLineOffset )
{
    plane_t plane( pellix_test::test_seed() );
    alignas(16) uint8_t fenc[16 * 16];
    pellix_test::rng_t rng( pellix_test::test_seed() + 1 );
    for( uint8_t &v : fenc )
        v = (uint8_t)rng.next();
    // The flags given here name the instruction set only. The cache32 members run on hosts with
    // other line sizes too, because the line size must not change the score.
    const member_t<qenc_pixel_cmp_t> members[] =
    {
        M( qenc_pixel_sad_16x16_cache32_mmx2, MMX2 ), M( qenc_pixel_sad_16x8_cache32_mmx2, MMX2 ),
        M( qenc_pixel_sad_8x16_cache32_mmx2, MMX2 ),  M( qenc_pixel_sad_8x8_cache32_mmx2, MMX2 ),
        M( qenc_pixel_sad_8x4_cache32_mmx2, MMX2 ),
        M( qenc_pixel_sad_16x16_cache64_mmx2, MMX2 ), M( qenc_pixel_sad_16x8_cache64_mmx2, MMX2 ),
        M( qenc_pixel_sad_8x16_cache64_mmx2, MMX2 ),  M( qenc_pixel_sad_8x8_cache64_mmx2, MMX2 ),
        M( qenc_pixel_sad_8x4_cache64_mmx2, MMX2 ),
        M( qenc_pixel_sad_16x16_cache64_sse2, QENC_CPU_SSE2 ), M( qenc_pixel_sad_16x8_cache64_sse2, QENC_CPU_SSE2 ),
        M( qenc_pixel_sad_16x16_cache64_ssse3, QENC_CPU_SSSE3 ), M( qenc_pixel_sad_16x8_cache64_ssse3, QENC_CPU_SSSE3 ),
    };
    // Order matters: i_size below indexes this array, 0 for 16x16 through 4 for 8x4. A name that
    // matches none of the searched sizes falls to 8x4, so a member of another size needs its own
    // entry and branch.
    const qenc_pixel_cmp_t portable[] = { qenc_pixel_sad_16x16, qenc_pixel_sad_16x8, qenc_pixel_sad_8x16,
                                          qenc_pixel_sad_8x8, qenc_pixel_sad_8x4 };
    for( const auto &m : members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        std::string name = m.name;
        int i_size = name.find( "16x16" ) != std::string::npos ? 0 : name.find( "16x8" ) != std::string::npos ? 1
                   : name.find( "8x16" ) != std::string::npos ? 2 : name.find( "8x8" ) != std::string::npos ? 3 : 4;
        // Since both strides are multiples of 64, a block that straddles a line does so on every
        // row. An 8-wide block straddles from offset 57, where it covers bytes 57 to 64, and a
        // 16-wide one from offset 49.
        for( int stride : { 64, 128 } )
            for( int off = 0; off < 64; off++ )
            {
                const uint8_t *ref = plane.data + 64 + off;
                EXPECT_EQ( m.fn( fenc, 16, ref, stride ), portable[i_size]( fenc, 16, ref, stride ) )
                    << m.name << " at line offset " << off << ", stride " << stride;
            }
        qenc_cpu_emms();
    }
}

/* Only the second reference straddles (offset 57): all three are still right. */
TEST( PixelVector, CacheSplitMultiCandidateWithOneStraddlingReference )
{
    plane_t plane( pellix_test::test_seed() + 2 );
    alignas(16) uint8_t fenc[16 * 16];
    memcpy( fenc, plane.data + 20 * plane_t::STRIDE, 16 );
    for( int y = 1; y < 16; y++ )
        memcpy( fenc + 16 * y, plane.data + ( 20 + y ) * plane_t::STRIDE, 16 );
    const member_t<qenc_pixel_cmp_x3_t> members[] =
    {
        M( qenc_pixel_sad_x3_16x16_cache64_mmx2, MMX2 ), M( qenc_pixel_sad_x3_8x16_cache64_mmx2, MMX2 ),
        M( qenc_pixel_sad_x3_8x8_cache32_mmx2, MMX2 ),
        M( qenc_pixel_sad_x3_16x16_cache64_sse2, QENC_CPU_SSE2 ), M( qenc_pixel_sad_x3_8x16_cache64_sse2, QENC_CPU_SSE2 ),
        M( qenc_pixel_sad_x3_16x8_cache64_ssse3, QENC_CPU_SSSE3 ),
    };
    for( const auto &m : members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        std::string name = m.name;
        qenc_pixel_cmp_x3_t ref = name.find( "16x16" ) != std::string::npos ? qenc_pixel_sad_x3_16x16
                                : name.find( "16x8" ) != std::string::npos ? qenc_pixel_sad_x3_16x8
                                : name.find( "8x16" ) != std::string::npos ? qenc_pixel_sad_x3_8x16 : qenc_pixel_sad_x3_8x8;
        /* the first reference is the encode block itself */
        const uint8_t *p0 = plane.data + 20 * plane_t::STRIDE, *p1 = plane.data + 57, *p2 = plane.data + 3 * plane_t::STRIDE + 16;
        // Of the three references, p0 starts on a line and p2 at offset 16, so both stay inside
        // one line even at 16 wide. p1 at offset 57 crosses byte 64 on each row.
        int r[3], v[3];
        ref( fenc, p0, p1, p2, plane_t::STRIDE, r );
        m.fn( fenc, p0, p1, p2, plane_t::STRIDE, v );
        qenc_cpu_emms();
        EXPECT_EQ( v[0], 0 ) << m.name;
        for( int k = 0; k < 3; k++ )
            EXPECT_EQ( v[k], r[k] ) << m.name << " score " << k;
    }
}

const member_t<qenc_pixel_ads_t> ads_members[] =
{
    M( qenc_pixel_ads4_mmx2, MMX2 ), M( qenc_pixel_ads2_mmx2, MMX2 ), M( qenc_pixel_ads1_mmx2, MMX2 ),
    M( qenc_pixel_ads4_sse2, QENC_CPU_SSE2 ), M( qenc_pixel_ads2_sse2, QENC_CPU_SSE2 ), M( qenc_pixel_ads1_sse2, QENC_CPU_SSE2 ),
    M( qenc_pixel_ads4_ssse3, QENC_CPU_SSSE3 ), M( qenc_pixel_ads2_ssse3, QENC_CPU_SSSE3 ), M( qenc_pixel_ads1_ssse3, QENC_CPU_SSSE3 ),
    M( qenc_pixel_ads4_avx, QENC_CPU_AVX ), M( qenc_pixel_ads2_avx, QENC_CPU_AVX ),
};

qenc_pixel_ads_t ads_portable( const char *name )
{
    return strstr( name, "ads4" ) ? qenc_pixel_ads4 : strstr( name, "ads2" ) ? qenc_pixel_ads2 : qenc_pixel_ads1;
}

/* Thresholds at and past the 16-bit range keep exactly the portable
 * candidates (not the threshold modulo 65536); sums and costs reach 65535. */
TEST( PixelVector, CandidateFiltersKeepThePortableCandidatesForEveryThreshold )
{
    pellix_test::rng_t rng( pellix_test::test_seed() );
    const int delta = 40, width = 68;
    std::vector<uint16_t> sums( width + delta + 16 ), cost( width );
    // A threshold cut to 16 bits would turn 65537 into 1 and 1 << 30 into 0, and so drop
    // candidates that the portable filter keeps.
    const int thresholds[] = { 1, 60000, 65535, 65536, 65537, 70000, 200000, 1 << 30 };
    for( const auto &m : ads_members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        // The three bits of round switch the inputs independently: bit 0 widens the DC values, bit
        // 1 makes each sum 0 or 65535, bit 2 widens the costs. Round 5, for instance, has wide
        // DCs, sums up to 16320 and wide costs.
        for( int round = 0; round < 8; round++ )
            for( int thresh : thresholds )
            {
                int enc_dc[4];
                for( int &d : enc_dc )
                    d = rng.range( 0, round & 1 ? 65535 : 16320 );
                for( uint16_t &s : sums )
                    s = (uint16_t)( round & 2 ? ( rng.next() & 1 ? 65535 : 0 ) : rng.range( 0, 16320 ) );
                for( uint16_t &c : cost )
                    c = (uint16_t)rng.range( 0, round & 4 ? 65535 : 300 );
                int16_t mr[width + 32], mv[width + 32];
                int r = ads_portable( m.name )( enc_dc, sums.data(), delta, cost.data(), mr, width, thresh );
                int v = m.fn( enc_dc, sums.data(), delta, cost.data(), mv, width, thresh );
                qenc_cpu_emms();
                // The counts must match before the lists are compared, as the count sets the
                // compared length and entries past it may be unset. A count of 0 compares nothing
                // and passes.
                ASSERT_EQ( v, r ) << m.name << " threshold " << thresh << " round " << round;
                EXPECT_EQ( memcmp( mr, mv, r * sizeof(int16_t) ), 0 ) << m.name << " threshold " << thresh;
            }
    }
}

TEST( PixelVector, CandidateFilterWidthFourAllBelowThreshold )
{
    int enc_dc[4] = { 100, 100, 100, 100 };
    uint16_t sums[64];
    // The DCs equal the sums, so a candidate costs just its own entry. The four costs past the
    // width, 50000, are also below the threshold of 60000, so a member that tests eight positions
    // at once and does not cut at width 4 would return too many.
    uint16_t cost[8] = { 10, 20, 30, 40, 50000, 50000, 50000, 50000 };
    for( uint16_t &s : sums )
        s = 100;
    for( const auto &m : ads_members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        int16_t mvs[64];
        // 0x5555 is 21845, no valid position here, so an entry the member did not write cannot
        // pass as 0 to 3.
        memset( mvs, 0x55, sizeof(mvs) );
        int n = m.fn( enc_dc, sums, 16, cost, mvs, 4, 60000 );
        qenc_cpu_emms();
        ASSERT_EQ( n, 4 ) << m.name;
        for( int i = 0; i < 4; i++ )
            EXPECT_EQ( mvs[i], i ) << m.name;
    }
}

/* 0 against 255: the largest SSD and SAD of a 16x16 block, from every member
 * the processor runs, whatever the vector registers held before. */
TEST( PixelVector, LargestBlockSumsAreExact )
{
    alignas(16) uint8_t a[16 * 16], b[18 * 64];
    memset( a, 0, sizeof(a) );
    memset( b, 255, sizeof(b) );
    for( uint32_t cpu : { (uint32_t)QENC_CPU_MMX, MMX2 | QENC_CPU_SSE, MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2,
                          MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_CACHE64,
                          MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_AVX } )
    {
        // Only the bits in QENC_CPU_ISA_MASK have to be present on the host; other bits of the set
        // just steer which member is installed.
        if( ( host() & cpu & QENC_CPU_ISA_MASK ) != ( cpu & QENC_CPU_ISA_MASK ) )
            continue;
        qenc_pixel_functions_t pf;
        qenc_pixel_init( cpu, &pf );
        // 256 pixels of 255 squared, 65025 each, give 16646400; a single squared difference
        // already exceeds a signed 16-bit value. The SAD, 256 x 255 = 65280, just fits in 16
        // unsigned bits.
        EXPECT_EQ( pf.ssd[QENC_PIXEL_16x16]( a, 16, b, 64 ), 16646400 ) << std::hex << cpu;
        EXPECT_EQ( pf.sad[QENC_PIXEL_16x16]( a, 16, b + 7, 64 ), 65280 ) << std::hex << cpu;
        EXPECT_EQ( pf.sad_aligned[QENC_PIXEL_16x16]( a, 16, b, 64 ), 65280 ) << std::hex << cpu;
        int s4[4];
        pf.sad_x4[QENC_PIXEL_16x16]( a, b + 1, b + 57, b + 63, b + 64, 64, s4 );
        for( int k = 0; k < 4; k++ )
            EXPECT_EQ( s4[k], 65280 ) << std::hex << cpu;
        qenc_cpu_emms();
    }
}

/* 32 rows alternating 0 and 255: the total passes 16 bits. */
TEST( PixelVector, VsadKeepsTheFullSum )
{
    alignas(16) uint8_t col[32 * 16];
    for( int y = 0; y < 32; y++ )
        memset( col + 16 * y, y & 1 ? 255 : 0, 16 );
    const member_t<qenc_pixel_vsad_t> members[] = { M( qenc_pixel_vsad_mmx2, MMX2 ), M( qenc_pixel_vsad_sse2, QENC_CPU_SSE2 ) };
    for( const auto &m : members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        // 31 row pairs of 16 x 255 add up to 126480, past the 65535 of a 16-bit sum. Height 2 then
        // leaves a single pair, 4080.
        EXPECT_EQ( m.fn( col, 16, 32 ), 31 * 16 * 255 ) << m.name;
        EXPECT_EQ( m.fn( col, 16, 2 ), 16 * 255 ) << m.name;
        qenc_cpu_emms();
    }
}

/* The chroma DC prediction of four quarters, and the reconstruction left
 * byte for byte as it was (block area included). */
TEST( PixelVector, IntraChromaDcQuartersAndUntouchedReconstruction )
{
    alignas(16) uint8_t fdec_buf[QENC_FDEC_STRIDE * 10];
    alignas(16) uint8_t fenc[QENC_FENC_STRIDE * 8];
    pellix_test::rng_t rng( pellix_test::test_seed() );
    for( uint8_t &v : fdec_buf )
        v = (uint8_t)rng.next();
    uint8_t *fdec = fdec_buf + QENC_FDEC_STRIDE + 16;
    const uint8_t top[8] = { 10, 10, 10, 10, 20, 20, 20, 20 };
    memcpy( fdec - QENC_FDEC_STRIDE, top, 8 );
    for( int y = 0; y < 8; y++ )
        fdec[y * QENC_FDEC_STRIDE - 1] = y < 4 ? 30 : 40;
    /* the encode block is the expected DC prediction: its DC cost is 0 */
    const uint8_t quarter[4] = { 20, 20, 40, 30 };
    // With H.264 rounding, top left is ( 4 x 10 + 4 x 30 + 4 ) >> 3 = 20 and bottom right ( 4 x 20
    // + 4 x 40 + 4 ) >> 3 = 30. Top right uses only the row above, 20, and bottom left only the
    // left column, 40.
    for( int y = 0; y < 8; y++ )
        for( int x = 0; x < 8; x++ )
            fenc[y * QENC_FENC_STRIDE + x] = quarter[2 * ( y >= 4 ) + ( x >= 4 )];
    const member_t<qenc_pixel_intra_x3_t> members[] =
    {
        M( qenc_pixel_intra_sad_x3_8x8c_mmx2, MMX2 ), M( qenc_pixel_intra_sad_x3_8x8c_ssse3, QENC_CPU_SSSE3 ),
        M( qenc_pixel_intra_satd_x3_8x8c_mmx2, MMX2 ), M( qenc_pixel_intra_satd_x3_8x8c_ssse3, QENC_CPU_SSSE3 ),
    };
    std::vector<uint8_t> before( fdec_buf, fdec_buf + sizeof(fdec_buf) );
    for( const auto &m : members )
    {
        if( ( host() & m.need ) != m.need )
            continue;
        // Starting from -1 shows that a 0 was really stored. The DC score is res[0] here, but
        // res[2] for the 4x4 members below.
        int res[3] = { -1, -1, -1 };
        m.fn( fenc, fdec, res );
        qenc_cpu_emms();
        EXPECT_EQ( res[0], 0 ) << m.name;
        EXPECT_EQ( memcmp( before.data(), fdec_buf, sizeof(fdec_buf) ), 0 ) << m.name << " changed the reconstruction";
    }
}

/* 4x4 DC rounding: a neighbour sum of 3 predicts 0, a sum of 4 predicts 1. */
TEST( PixelVector, Intra4x4DcRounding )
{
    const member_t<qenc_pixel_intra_x3_t> members[] =
    {
        M( qenc_pixel_intra_sad_x3_4x4_mmx2, MMX2 ), M( qenc_pixel_intra_sad_x3_4x4_sse4, QENC_CPU_SSE4 ),
        M( qenc_pixel_intra_sad_x3_4x4_avx, QENC_CPU_AVX ),
    };
    // The DC is ( sum + 4 ) >> 3, so 3 gives 7 >> 3 = 0 and 4 gives 8 >> 3 = 1, which costs 16
    // over a zero block. The nonzero neighbours all sit in the row above; the rest of the buffer
    // is zero.
    for( int sum : { 3, 4 } )
    {
        alignas(16) uint8_t fdec_buf[QENC_FDEC_STRIDE * 6] = {};
        alignas(16) uint8_t fenc[QENC_FENC_STRIDE * 4] = {};
        uint8_t *fdec = fdec_buf + QENC_FDEC_STRIDE + 8;
        for( int i = 0; i < sum; i++ )
            fdec[-QENC_FDEC_STRIDE + i] = 1;
        /* an all-zero block costs 16 x DC */
        for( const auto &m : members )
        {
            if( ( host() & m.need ) != m.need )
                continue;
            int res[3];
            m.fn( fenc, fdec, res );
            qenc_cpu_emms();
            EXPECT_EQ( res[2], sum == 3 ? 0 : 16 ) << m.name << " neighbour sum " << sum;
        }
    }
}

/* Windows past the count are neither read nor added. */
TEST( PixelVector, SsimEndIgnoresRecordsPastTheCount )
{
    const member_t<qenc_pixel_ssim_end4_t> members[] = { M( qenc_pixel_ssim_end4_sse2, QENC_CPU_SSE2 ), M( qenc_pixel_ssim_end4_avx, QENC_CPU_AVX ) };
    pellix_test::rng_t rng( pellix_test::test_seed() );
    for( int count = 1; count <= 4; count++ )
    {
        // A window combines two neighbouring records from each row, so count windows use records 0
        // to count: five records serve the largest count, 4.
        alignas(16) int s0[5][4], s1[5][4];
        for( int i = 0; i < 5; i++ )
        {
            int a[16], b[16];
            for( int k = 0; k < 16; k++ ) { a[k] = rng.range( 0, 255 ); b[k] = rng.range( 0, 255 ); }
            int sa = 0, sb = 0, ss = 0, sab = 0;
            for( int k = 0; k < 16; k++ ) { sa += a[k]; sb += b[k]; ss += a[k] * a[k] + b[k] * b[k]; sab += a[k] * b[k]; }
            int rec[4] = { sa, sb, ss, sab };
            memcpy( s0[i], rec, sizeof(rec) );
            memcpy( s1[i], rec, sizeof(rec) );
        }
        // The expected value must be taken before the loop below overwrites the records past
        // count. At count 1 these are records 2 to 4; at count 4 nothing is overwritten.
        float expect = qenc_pixel_ssim_end4( s0, s1, count );
        for( int i = count + 1; i < 5; i++ )
            for( int k = 0; k < 4; k++ )
                s0[i][k] = s1[i][k] = 0x3fffffff;
        for( const auto &m : members )
        {
            if( ( host() & m.need ) != m.need )
                continue;
            float got = m.fn( s0, s1, count );
            // The bytes are compared, so the member must match to the last bit, not just within a
            // tolerance.
            EXPECT_EQ( memcmp( &got, &expect, sizeof(got) ), 0 ) << m.name << " count " << count << ": " << got << " vs " << expect;
        }
    }
}

} // namespace

#endif
