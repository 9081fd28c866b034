/*
 * Checks how processor flags are derived from CPUID and XGETBV answers. A test fills a fake_cpu_t,
 * points g_fake at it and calls qenc_cpu_detect_with with fake_probe, whose functions answer from
 * that object and record warnings and misalignment calls. g_fake must be set before the call, and
 * it points at a local of the running test. The last two tests use the real processor and the
 * table of flag names instead.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/common.h"

/* A stand-in processor: the answers of CPUID leaves and XGETBV are set by
 * each case, so the flag rules can be checked on any machine. */
namespace {

// Holds both the answers given to the detector and the traces it leaves. Each leaf needs four
// entries, because fake_cpuid indexes all of them.
struct fake_cpu_t
{
    bool has_cpuid = true;
    std::map<uint32_t, std::vector<uint32_t>> leaves; /* eax, ebx, ecx, edx */
    uint32_t xcr0 = 0;
    int misalign_calls = 0;
    std::string warnings;
};
// The probe functions take no context argument, so this global is their way to the current case.
fake_cpu_t *g_fake;

int fake_cpuid_test( void ) { return g_fake->has_cpuid; }
void fake_cpuid( uint32_t op, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d )
{
    // A leaf that was not set reads as four zeros, which lets a case list just the leaves it
    // depends on.
    auto it = g_fake->leaves.find( op );
    if( it == g_fake->leaves.end() ) { *a = *b = *c = *d = 0; return; }
    *a = it->second[0]; *b = it->second[1]; *c = it->second[2]; *d = it->second[3];
}
void fake_xgetbv( uint32_t, uint32_t *lo, uint32_t *hi ) { *lo = g_fake->xcr0; *hi = 0; }
void fake_misalign( void ) { g_fake->misalign_calls++; }
// Warnings are appended, so a repeated one would show up in the exact text comparison.
void fake_warn( const char *s ) { g_fake->warnings += s; }

const qenc_cpu_probe_t fake_probe = { fake_cpuid_test, fake_cpuid, fake_xgetbv, fake_misalign, fake_warn };

/* Leaf 0 of a vendor: highest leaf, then the name in EBX, EDX, ECX order. */
std::vector<uint32_t> vendor_leaf( const char *v, uint32_t max_leaf = 7 )
{
    // The name must have at least 12 characters. Its words go to EBX, EDX and ECX, but the vector
    // is stored as eax, ebx, ecx, edx, which is why w[2] comes before w[1]. For Intel these are
    // "Genu", "ineI" and "ntel".
    uint32_t w[3];
    memcpy( w, v, 12 );
    return { max_leaf, w[0], w[2], w[1] };
}

constexpr uint32_t EDX_MMX = 1u<<23, EDX_SSE = 1u<<25, EDX_SSE2 = 1u<<26;
constexpr uint32_t ECX_SSE3 = 1u<<0, ECX_SSSE3 = 1u<<9, ECX_SSE41 = 1u<<19, ECX_SSE42 = 1u<<20;
constexpr uint32_t ECX_OSXSAVE = 1u<<27, ECX_AVX = 1u<<28;
constexpr uint32_t BASE_EDX = EDX_MMX|EDX_SSE|EDX_SSE2;

// Packs family and model as leaf 1 EAX holds them, with stepping zero. Model 28 of family 6 splits
// into 1 at bit 16 and 12 at bit 4, giving 0x106c0. A family above 15 stores 15 and puts the rest
// in the extended field at bit 20.
uint32_t intel_eax( int family, int model )
{
    int ext_family = family > 15 ? family - 15 : 0;
    int fam = family > 15 ? 15 : family;
    return (uint32_t)( (ext_family << 20) | ((model >> 4) << 16) | (fam << 8) | ((model & 15) << 4) );
}

constexpr uint32_t SSE2_SET = QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_SSE2;

} // namespace

// One processor: its CPUID and XGETBV answers first, then the flags, the number of misalignment
// calls and whether a warning is expected.
struct cpu_case_t
{
    const char *name;
    const char *vendor;
    uint32_t leaf1_eax, leaf1_ebx, leaf1_ecx, leaf1_edx;
    uint32_t xcr0;
    uint32_t ext_max;       /* highest extended leaf, 0 for none */
    uint32_t ext1_ecx, ext1_edx;
    uint32_t expect;
    int misalign_calls;
    bool warns;
};

/* Cache line size 64 in leaf 1 EBX bits 8..15 (in units of 8 bytes). */
constexpr uint32_t CLF64 = 8u << 8, CLF32 = 4u << 8;

static const cpu_case_t cpu_cases[] = {
    { "ssse3_implies_sse2fast", "GenuineIntel", intel_eax( 6, 15 ), CLF64, ECX_SSE3|ECX_SSSE3, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE2FAST|QENC_CPU_CACHE64, 0, false },
    { "sse41_implies_fastshuffle", "GenuineIntel", intel_eax( 6, 15 ), CLF64, ECX_SSE3|ECX_SSSE3|ECX_SSE41, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE|QENC_CPU_CACHE64, 0, false },
    { "sse42_sets_no_cache_flag", "GenuineIntel", intel_eax( 6, 15 ), CLF64, ECX_SSE3|ECX_SSSE3|ECX_SSE41|ECX_SSE42, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE42|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE, 0, false },
    { "avx_needs_both_xcr0_bits", "GenuineIntel", intel_eax( 6, 42 ), CLF64, ECX_SSE3|ECX_SSSE3|ECX_SSE41|ECX_SSE42|ECX_OSXSAVE|ECX_AVX, BASE_EDX, 0x6, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE42|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE|QENC_CPU_AVX, 0, false },
    { "avx_without_os_state", "GenuineIntel", intel_eax( 6, 42 ), CLF64, ECX_SSE3|ECX_SSSE3|ECX_SSE41|ECX_SSE42|ECX_OSXSAVE|ECX_AVX, BASE_EDX, 0x2, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE42|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE, 0, false },
    { "avx_without_osxsave", "GenuineIntel", intel_eax( 6, 42 ), CLF64, ECX_SSE3|ECX_SSSE3|ECX_SSE41|ECX_SSE42|ECX_AVX, BASE_EDX, 0x6, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE42|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE, 0, false },
    { "atom_model_28", "GenuineIntel", intel_eax( 6, 28 ), CLF64, ECX_SSE3|ECX_SSSE3, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE2FAST|QENC_CPU_SLOWATOM|QENC_CPU_SLOWCTZ|QENC_CPU_CACHE64, 0, false },
    { "pentium_m_loses_sse2", "GenuineIntel", intel_eax( 6, 13 ), CLF64, ECX_SSE3, BASE_EDX, 0, 0, 0, 0,
      QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_CACHE64, 0, false },
    { "core_model_14_loses_sse2", "GenuineIntel", intel_eax( 6, 14 ), CLF32, ECX_SSE3, BASE_EDX, 0, 0, 0, 0,
      QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_CACHE32, 0, false },
    { "penryn_fastshuffle", "GenuineIntel", intel_eax( 6, 23 ), CLF64, ECX_SSE3|ECX_SSSE3, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE|QENC_CPU_CACHE64, 0, false },
    { "amd_sse4a", "AuthenticAMD", 0, 0, ECX_SSE3, BASE_EDX, 0, 0x80000001, 1u<<6, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE|QENC_CPU_LZCNT, 0, false },
    { "amd_without_sse4a", "AuthenticAMD", 0, 0, ECX_SSE3, BASE_EDX, 0, 0x80000001, 0, 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSE2SLOW|QENC_CPU_SLOWCTZ, 0, false },
    { "amd_misaligned_sse", "AuthenticAMD", 0, 0, ECX_SSE3, BASE_EDX, 0, 0x80000001, (1u<<6)|(1u<<7), 0,
      SSE2_SET|QENC_CPU_SSE3|QENC_CPU_SSE2FAST|QENC_CPU_FASTSHUFFLE|QENC_CPU_LZCNT|QENC_CPU_SSEMISALIGN, 1, false },
    { "amd_mmxext_without_sse", "AuthenticAMD", 0, 0, 0, EDX_MMX, 0, 0x80000001, 0, 1u<<22,
      QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SLOWCTZ, 0, false },
    { "amd_without_extended_leaves", "AuthenticAMD", 0, 0, ECX_SSE3, BASE_EDX, 0, 0x80000000, 0, 0,
      SSE2_SET|QENC_CPU_SSE3, 0, false },
    { "no_mmx_means_nothing", "GenuineIntel", intel_eax( 6, 15 ), CLF64, ECX_SSE3, EDX_SSE|EDX_SSE2, 0, 0, 0, 0,
      0, 0, false },
    { "intel_unknown_cache_warns", "GenuineIntel", intel_eax( 15, 2 ), 0, 0, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET, 0, true },
    { "other_vendor_no_cache_no_warning", "SomeOtherCPU", 0, 0, ECX_SSE3, BASE_EDX, 0, 0, 0, 0,
      SSE2_SET|QENC_CPU_SSE3, 0, false },
};

// The test library finds this by argument type and prints the case name in place of the raw bytes
// of the structure.
static void PrintTo( const cpu_case_t &c, std::ostream *os ) { *os << c.name; }

class CpuDetect : public testing::TestWithParam<cpu_case_t> {};

TEST_P( CpuDetect, FlagRules )
{
    const cpu_case_t &c = GetParam();
    fake_cpu_t fake;
    // Must precede the detection call, as the probe functions read through this pointer.
    g_fake = &fake;
    fake.leaves[0] = vendor_leaf( c.vendor );
    fake.leaves[1] = { c.leaf1_eax, c.leaf1_ebx, c.leaf1_ecx, c.leaf1_edx };
    fake.xcr0 = c.xcr0;
    // EAX of this leaf is the highest extended leaf. The next leaf is filled in regardless, so the
    // detector has to respect the limit by itself.
    fake.leaves[0x80000000] = { c.ext_max, 0, 0, 0 };
    fake.leaves[0x80000001] = { 0, 0, c.ext1_ecx, c.ext1_edx };
    uint32_t got = qenc_cpu_detect_with( &fake_probe );
    EXPECT_EQ( got, c.expect ) << std::hex << "got 0x" << got << " want 0x" << c.expect;
    EXPECT_EQ( fake.misalign_calls, c.misalign_calls );
    EXPECT_EQ( !fake.warnings.empty(), c.warns ) << fake.warnings;
    if( c.warns )
    {
        // Comparing the whole text also proves that the warning was given once.
        EXPECT_EQ( fake.warnings, "unable to determine cacheline size\n" );
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P( Cases, CpuDetect, testing::ValuesIn( cpu_cases ),
                          []( const testing::TestParamInfo<cpu_case_t> &i ) { return std::string( i.param.name ); } );

TEST( CpuDetectCache, SourcesInOrder )
{
    fake_cpu_t fake;
    g_fake = &fake;
    fake.leaves[0] = vendor_leaf( "GenuineIntel" );
    // EBX is zero, so leaf 1 gives no line size and the detector has to go on to the other
    // sources.
    fake.leaves[1] = { intel_eax( 15, 2 ), 0, 0, BASE_EDX };
    /* leaf 0x80000006 gives 64 when leaf 1 says nothing */
    fake.leaves[0x80000000] = { 0x80000008, 0, 0, 0 };
    fake.leaves[0x80000006] = { 0, 0, 64, 0 };
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), SSE2_SET|QENC_CPU_CACHE64 );

    /* descriptor scan: 0x2c (64) then 0x0a (32) in the same run: the last match wins;
     * a register with bit 31 set is skipped */
    fake.leaves[0x80000000] = { 0x80000004, 0, 0, 0 };
    // The highest extended leaf is now below 0x80000006, so the 64 still stored there is out of
    // reach. EAX yields 64, EBX then yields 32, and ECX is ignored for its top bit.
    fake.leaves[2] = { 0x00002c01, 0x0000000a, 0x80000046, 0 };
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), SSE2_SET|QENC_CPU_CACHE32 );
    // Within a register the scan runs from the low byte up: 0x2c comes before 0x0a here, so 32
    // wins, and the swapped order below gives 64.
    fake.leaves[2] = { 0x0a2c0001, 0, 0, 0 };
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), SSE2_SET|QENC_CPU_CACHE32 );
    fake.leaves[2] = { 0x2c0a0001, 0, 0, 0 };
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), SSE2_SET|QENC_CPU_CACHE64 );
    EXPECT_TRUE( fake.warnings.empty() );
}

TEST( CpuDetectCache, NoCpuidOrEmptyLeafZero )
{
    fake_cpu_t fake;
    g_fake = &fake;
    // The leaves are filled in as for a normal processor, so the zero result comes from the failed
    // CPUID test alone.
    fake.has_cpuid = false;
    fake.leaves[0] = vendor_leaf( "GenuineIntel" );
    fake.leaves[1] = { intel_eax( 6, 15 ), CLF64, 0, BASE_EDX };
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), 0u );
    fake.has_cpuid = true;
    // With a highest leaf of 0, leaf 1 must not be used, although its answer is still stored.
    fake.leaves[0] = vendor_leaf( "GenuineIntel", 0 );
    EXPECT_EQ( qenc_cpu_detect_with( &fake_probe ), 0u );
}

TEST( CpuDetectNative, ReportsThisMachine )
{
    uint32_t cpu = qenc_cpu_detect();
    std::string names;
    // The table ends at a row without flags. A row may stand for several bits, so a name is listed
    // when all of its bits are present.
    for( int i = 0; qenc_cpu_names[i].flags; i++ )
        if( (cpu & qenc_cpu_names[i].flags) == qenc_cpu_names[i].flags )
            names += std::string( " " ) + qenc_cpu_names[i].name;
    printf( "this machine:%s (0x%x)\n", names.c_str(), cpu );
#if defined(__x86_64__)
    /* Every x86-64 processor has SSE2. */
    EXPECT_EQ( cpu & SSE2_SET, SSE2_SET );
    EXPECT_EQ( cpu, qenc_cpu_detect() );
    EXPECT_GE( qenc_cpu_num_processors(), 1 );
#endif
}

TEST( CpuNames, TableRowsAndTerminator )
{
    int n = 0;
    // Depends on the terminating row: without a zero in flags the loop would run past the table.
    while( qenc_cpu_names[n].flags )
        n++;
    EXPECT_EQ( n, 22 );
    EXPECT_STREQ( qenc_cpu_names[n].name, "" );
    // Most of these values include the sets they build on: SSE2 is 0x78, SSE2Fast adds 0x100 and
    // SSE3 adds 0x200. AVX, SlowAtom and Altivec are single bits.
    struct { const char *name; uint32_t flags; } rows[] = {
        { "MMX2", 0x18 }, { "SSE2Slow", 0xf8 }, { "SSE2", 0x78 }, { "SSE2Fast", 0x178 }, { "SSE3", 0x278 },
        { "SSSE3", 0x678 }, { "FastShuffle", 0x878 }, { "SSE4.1", 0x2678 }, { "SSE4.2", 0x6678 },
        { "AVX", 0x400000 }, { "SlowAtom", 0x200000 }, { "Altivec", 0x4 },
    };
    for( auto &r : rows )
    {
        bool found = false;
        // The search does not stop at the first match, so a second row with the same name is
        // checked too.
        for( int i = 0; i < n; i++ )
            if( !strcmp( qenc_cpu_names[i].name, r.name ) )
            {
                found = true;
                EXPECT_EQ( qenc_cpu_names[i].flags, r.flags ) << r.name;
            }
        EXPECT_TRUE( found ) << r.name;
    }
}
