/*
 * Checks that a forced flag mask is cut down to what a processor offers, first on a simulated
 * processor and then on the real one. The callbacks in fake_probe answer from the fake_cpu_t
 * behind g_fake, so a test has to set g_fake before it calls qenc_cpu_detect_with. The first test
 * sends asm strings through the option parser, passes the resulting mask to the filter together
 * with the detected flags, and compares both the mask and the text gathered by capture_log.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/param.h"

/* Forced processor flags against a stand-in processor: instruction sets it
 * lacks are dropped with a warning, quirk and cache flags stay. */
namespace {

struct fake_cpu_t
{
    // Maps a CPUID leaf to eax, ebx, ecx and edx in that order; an entry needs all four because
    // fake_cpuid reads elements 0 to 3.
    std::map<uint32_t, std::vector<uint32_t>> leaves;
    uint32_t xcr0 = 0;
};
fake_cpu_t *g_fake;

int fake_cpuid_test( void ) { return 1; }
void fake_cpuid( uint32_t op, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d )
{
    auto it = g_fake->leaves.find( op );
    if( it == g_fake->leaves.end() ) { *a = *b = *c = *d = 0; return; }
    *a = it->second[0]; *b = it->second[1]; *c = it->second[2]; *d = it->second[3];
}
void fake_xgetbv( uint32_t, uint32_t *lo, uint32_t *hi ) { *lo = g_fake->xcr0; *hi = 0; }
void fake_misalign( void ) {}
void fake_warn( const char * ) {}
const qenc_cpu_probe_t fake_probe = { fake_cpuid_test, fake_cpuid, fake_xgetbv, fake_misalign, fake_warn };

/* An Intel family-6 processor with SSE up to SSE2 only (model 15), with a
 * 64-byte line in leaf 1. */
fake_cpu_t sse2_only_cpu()
{
    fake_cpu_t f;
    uint32_t w[3];
    memcpy( w, "GenuineIntel", 12 );
    // Leaf 0 returns the vendor text in ebx, edx, ecx order, hence w[2] before w[1].
    f.leaves[0] = { 1, w[0], w[2], w[1] };
    // In ebx, 8 << 8 gives the cache line in units of 8 bytes: 8 * 8 = 64. The edx bits 23, 25 and
    // 26 are MMX, SSE and SSE2, and ecx = 0 reports no SSE3 or later.
    f.leaves[1] = { (6u << 8) | (15u << 4), 8u << 8, 0, (1u << 23) | (1u << 25) | (1u << 26) };
    return f;
}

struct log_capture_t
{
    std::string text;
};
void capture_log( void *priv, int level, const char *fmt, va_list arg )
{
    char buf[256];
    vsnprintf( buf, sizeof(buf), fmt, arg );
    ( (log_capture_t *)priv )->text += std::to_string( level ) + ":" + buf;
}

} // namespace

TEST( CpuForced, MissingInstructionSetsDroppedQuirksKept )
{
    fake_cpu_t f = sse2_only_cpu();
    g_fake = &f;
    uint32_t detected = qenc_cpu_detect_with( &fake_probe );
    ASSERT_EQ( detected, (uint32_t)( QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_CACHE64 ) );

    // 0x78 is the four bits from MMX to SSE2; the detected CACHE64 is not in it because the result
    // is built from the forced mask. SSE4.2 brings in the sets below it and so causes four
    // warnings, whereas AVX brings in none and leaves 0.
    struct { const char *asm_value; uint32_t want; const char *log; } cases[] = {
        { "SSE2", 0x78, "" },
        { "SSE4.2,LZCNT", 0x78,
          "1:this processor lacks SSE3: not using it\n"
          "1:this processor lacks SSSE3: not using it\n"
          "1:this processor lacks SSE4.1: not using it\n"
          "1:this processor lacks SSE4.2: not using it\n"
          "1:this processor lacks LZCNT: not using it\n" },
        { "AVX", 0, "1:this processor lacks AVX: not using it\n" },
        /* Quirk and cache-line flags are no instructions: they stay forceable. */
        { "SSE2Slow,FastShuffle,SlowCTZ,SlowAtom,Cache32,SSEMisalign,Slow_mod4_stack,Altivec,NEON,ARMv6,Fast_NEON_MRC",
          0x78 | QENC_CPU_SSE2SLOW | QENC_CPU_FASTSHUFFLE | QENC_CPU_SLOWCTZ | QENC_CPU_SLOWATOM | QENC_CPU_CACHE32
               | QENC_CPU_SSEMISALIGN | QENC_CPU_SLOW_MOD4_STACK | QENC_CPU_ALTIVEC | QENC_CPU_NEON | QENC_CPU_ARMV6
               | QENC_CPU_FAST_NEON_MRC, "" },
        { "SSSE3,SSE2Fast", 0x78 | QENC_CPU_SSE2FAST, "1:this processor lacks SSE3: not using it\n"
                                                      "1:this processor lacks SSSE3: not using it\n" },
        { "0", 0, "" },
    };
    for( auto &c : cases )
    {
        SCOPED_TRACE( c.asm_value );
        qenc_param_t p;
        qenc_param_default( &p );
        ASSERT_EQ( qenc_param_parse( &p, "asm", c.asm_value ), 0 );
        log_capture_t cap;
        qenc_t h = {};
        h.param.pf_log = capture_log;
        h.param.p_log_private = &cap;
        h.param.i_log_level = QENC_LOG_WARNING;
        EXPECT_EQ( qenc_cpu_filter_forced_with( &h, p.cpu, detected ), c.want );
        EXPECT_EQ( cap.text, c.log );
    }
}

TEST( CpuForced, NativeDetectionPassesUnchanged )
{
    uint32_t detected = qenc_cpu_detect();
    log_capture_t cap;
    qenc_t h = {};
    h.param.pf_log = capture_log;
    h.param.p_log_private = &cap;
    h.param.i_log_level = QENC_LOG_DEBUG;
    EXPECT_EQ( qenc_cpu_filter_forced( &h, detected ), detected );
    EXPECT_EQ( qenc_cpu_filter_forced( &h, detected | QENC_CPU_SLOWATOM ), detected | QENC_CPU_SLOWATOM );
    EXPECT_EQ( cap.text, "" );
    /* Everything forced: only what the processor has of the instruction sets. */
    uint32_t all = qenc_cpu_filter_forced( &h, 0xffffffffu );
    EXPECT_EQ( all & QENC_CPU_ISA_MASK, detected & QENC_CPU_ISA_MASK );
    EXPECT_EQ( all & ~QENC_CPU_ISA_MASK, ~QENC_CPU_ISA_MASK );
}
