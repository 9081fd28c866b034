/*
 * Works out which instruction sets and speed traits the processor has, packs them into one flag
 * word, and counts the processors this process may use. Detection reaches the hardware only
 * through a table of probe functions, normally the native one built from the inline assembly here,
 * so the same decisions can run on register values from elsewhere. A forced flag word is compared
 * with a fresh detection and loses the instruction sets that were not found. Away from x86 the
 * probes are stubs and detection gives 0.
 */
#include "common/cpu.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "common/base.h"

// The SSE names include the sets they build on, while AVX and LZCNT stand for their own flag
// alone. The entry with an empty name ends the list.
const qenc_cpu_name_t qenc_cpu_names[] =
{
    { "Altivec",         QENC_CPU_ALTIVEC },
    { "MMX2",            QENC_CPU_MMX|QENC_CPU_MMX2 },
    { "MMXEXT",          QENC_CPU_MMX|QENC_CPU_MMX2 },
#define SSE2 QENC_CPU_MMX|QENC_CPU_MMX2|QENC_CPU_SSE|QENC_CPU_SSE2
    { "SSE2Slow",        SSE2|QENC_CPU_SSE2SLOW },
    { "SSE2",            SSE2 },
    { "SSE2Fast",        SSE2|QENC_CPU_SSE2FAST },
    { "SSE3",            SSE2|QENC_CPU_SSE3 },
    { "SSSE3",           SSE2|QENC_CPU_SSE3|QENC_CPU_SSSE3 },
    { "FastShuffle",     SSE2|QENC_CPU_FASTSHUFFLE },
    { "SSE4.1",          SSE2|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4 },
    { "SSE4.2",          SSE2|QENC_CPU_SSE3|QENC_CPU_SSSE3|QENC_CPU_SSE4|QENC_CPU_SSE42 },
#undef SSE2
    { "AVX",             QENC_CPU_AVX },
    { "Cache32",         QENC_CPU_CACHE32 },
    { "Cache64",         QENC_CPU_CACHE64 },
    { "SSEMisalign",     QENC_CPU_SSEMISALIGN },
    { "LZCNT",           QENC_CPU_LZCNT },
    { "Slow_mod4_stack", QENC_CPU_SLOW_MOD4_STACK },
    { "ARMv6",           QENC_CPU_ARMV6 },
    { "NEON",            QENC_CPU_NEON },
    { "Fast_NEON_MRC",   QENC_CPU_FAST_NEON_MRC },
    { "SlowCTZ",         QENC_CPU_SLOWCTZ },
    { "SlowAtom",        QENC_CPU_SLOWATOM },
    { "", 0 },
};

#if defined(__x86_64__) || defined(__i386__)
int qenc_cpu_cpuid_test( void )
{
#if defined(__x86_64__)
    /* Every 64-bit x86 processor has CPUID; the flags register is still
     * probed the classic way so the answer comes from the processor. */
    uint64_t a, b;
    __asm__ volatile(
        "pushfq\n\t"
        "pushfq\n\t"
        "popq %0\n\t"
        "movq %0, %1\n\t"
        "xorq $0x200000, %0\n\t"
        "pushq %0\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "popq %0\n\t"
        "popfq\n\t"
        : "=&r"(a), "=&r"(b) :: "cc" );
#else
    uint32_t a, b;
    __asm__ volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %0\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "popfl\n\t"
        : "=&r"(a), "=&r"(b) :: "cc" );
#endif
    // a was read back after flipping bit 21, the ID flag, and b holds the flags from before. A
    // difference in that bit means the flip held, which happens only where CPUID exists.
    return ((a ^ b) & 0x200000) != 0;
}

void qenc_cpu_cpuid( uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx )
{
    uint32_t a, b, c, d;
    __asm__ volatile( "cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(op) );
    *eax = a; *ebx = b; *ecx = c; *edx = d;
}

void qenc_cpu_xgetbv( uint32_t op, uint32_t *eax, uint32_t *edx )
{
    uint32_t a, d;
    // These bytes are the xgetbv instruction itself, so the assembler need not know the mnemonic.
    // It faults unless the operating system has enabled XSAVE, so callers must check that CPUID
    // bit first.
    __asm__ volatile( ".byte 0x0f, 0x01, 0xd0" : "=a"(a), "=d"(d) : "c"(op) );
    *eax = a; *edx = d;
}

void qenc_cpu_emms( void )
{
    // MMX registers overlay the x87 stack; floating-point code that uses x87 gets wrong results
    // after MMX code until this clears the state.
    __asm__ volatile( "emms" );
}

void qenc_cpu_sfence( void )
{
    // The memory clobber also keeps the compiler from moving loads and stores across the fence.
    __asm__ volatile( "sfence" ::: "memory" );
}

void qenc_cpu_mask_misalign( void )
{
    uint32_t mxcsr;
    __asm__ volatile( "stmxcsr %0" : "=m"(mxcsr) );
    // Bit 17 turns off the alignment fault for SSE memory operands on processors with misaligned
    // SSE. Elsewhere the bit is reserved and loading it faults, so the feature bit must be tested
    // first. MXCSR belongs to a thread: the call changes just the caller's.
    mxcsr |= 0x20000;
    __asm__ volatile( "ldmxcsr %0" :: "m"(mxcsr) );
}
#else
// Answering 0 here makes detection return before it uses any of the zeros from the stubs below.
int qenc_cpu_cpuid_test( void ) { return 0; }
void qenc_cpu_cpuid( uint32_t, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx ) { *eax = *ebx = *ecx = *edx = 0; }
void qenc_cpu_xgetbv( uint32_t, uint32_t *eax, uint32_t *edx ) { *eax = *edx = 0; }
void qenc_cpu_emms( void ) {}
void qenc_cpu_sfence( void ) { __sync_synchronize(); }
void qenc_cpu_mask_misalign( void ) {}
#endif

static void cpu_warn_log( const char *psz )
{
    qenc_log( NULL, QENC_LOG_WARNING, "%s", psz );
}

// The initialisers are positional and must follow the field order of qenc_cpu_probe_t.
const qenc_cpu_probe_t qenc_cpu_probe_native =
{
    qenc_cpu_cpuid_test,
    qenc_cpu_cpuid,
    qenc_cpu_xgetbv,
    qenc_cpu_mask_misalign,
    cpu_warn_log,
};

uint32_t qenc_cpu_detect( void )
{
    return qenc_cpu_detect_with( &qenc_cpu_probe_native );
}

uint32_t qenc_cpu_detect_with( const qenc_cpu_probe_t *probe )
{
    uint32_t cpu = 0;
    uint32_t eax, ebx, ecx, edx;
    uint32_t vendor[4] = {0};
    uint32_t max_extended_cap;
    int cache;

    if( !probe->cpuid_test() )
        return 0;

    // The vendor string lies in EBX, EDX, ECX order, hence the swapped last two slots: "Auth",
    // "enti", "cAMD".
    probe->cpuid( 0, &eax, vendor+0, vendor+2, vendor+1 );
    if( eax == 0 )
        return 0;

    probe->cpuid( 1, &eax, &ebx, &ecx, &edx );
    if( edx&0x00800000 )
        cpu |= QENC_CPU_MMX;
    else
        return 0;
    // SSE brought the extended MMX integer instructions with it, so one bit grants both flags.
    if( edx&0x02000000 )
        cpu |= QENC_CPU_MMX2|QENC_CPU_SSE;
    if( edx&0x04000000 )
        cpu |= QENC_CPU_SSE2;
    if( ecx&0x00000001 )
        cpu |= QENC_CPU_SSE3;
    if( ecx&0x00000200 )
        cpu |= QENC_CPU_SSSE3;
    if( ecx&0x00080000 )
        cpu |= QENC_CPU_SSE4;
    if( ecx&0x00100000 )
        cpu |= QENC_CPU_SSE42;
    /* AVX needs the operating system to save both SSE and AVX state. */
    if( (ecx&0x18000000) == 0x18000000 )
    {
        uint32_t xcr_lo, xcr_hi;
        // Reached only when CPUID reports both AVX and an enabled XSAVE, without which the
        // instruction would fault.
        probe->xgetbv( 0, &xcr_lo, &xcr_hi );
        // Both state bits are required: a low word of 7 passes, while 3 means the upper register
        // halves are not saved and AVX stays off.
        if( (xcr_lo&0x6) == 0x6 )
            cpu |= QENC_CPU_AVX;
    }

    // These speed flags are inferred from the sets found; the vendor blocks below refine them.
    if( cpu & QENC_CPU_SSSE3 )
        cpu |= QENC_CPU_SSE2FAST;
    if( cpu & QENC_CPU_SSE4 )
        cpu |= QENC_CPU_FASTSHUFFLE;

    // Kept because the later CPUID calls overwrite eax and ebx, while the family, model and
    // cache-line tests still need the leaf 1 values.
    uint32_t leaf1_eax = eax, leaf1_ebx = ebx;
    // Returns the highest extended leaf, which guards each later query of one.
    probe->cpuid( 0x80000000, &eax, &ebx, &ecx, &edx );
    max_extended_cap = eax;

    if( !memcmp( (char *)vendor, "AuthenticAMD", 12 ) && max_extended_cap >= 0x80000001 )
    {
        // Assumed for this vendor until the SSE4a test below clears it.
        cpu |= QENC_CPU_SLOWCTZ;
        probe->cpuid( 0x80000001, &eax, &ebx, &ecx, &edx );
        // Extended MMX can be present here without SSE, so it has its own bit.
        if( edx&0x00400000 )
            cpu |= QENC_CPU_MMX2;
        if( cpu & QENC_CPU_SSE2 )
        {
            if( ecx&0x00000040 ) /* SSE4a */
            {
                cpu |= QENC_CPU_SSE2FAST | QENC_CPU_FASTSHUFFLE | QENC_CPU_LZCNT;
                cpu &= ~QENC_CPU_SLOWCTZ;
            }
            else
                cpu |= QENC_CPU_SSE2SLOW;

            if( ecx&0x00000080 ) /* Misalign SSE */
            {
                cpu |= QENC_CPU_SSEMISALIGN;
                probe->mask_misalign();
            }
        }
    }

    if( !memcmp( (char *)vendor, "GenuineIntel", 12 ) )
    {
        // The extended fields are added in: a leaf 1 eax of 0x000206a7 gives family 6 + 0 = 6 and
        // model 10 + 32 = 42, which lands in the fast-shuffle branch.
        int family = ((leaf1_eax>>8)&0xf) + ((leaf1_eax>>20)&0xff);
        int model  = ((leaf1_eax>>4)&0xf) + ((leaf1_eax>>12)&0xf0);
        // The order of the model tests matters: 28 must be caught before the test for 23 and
        // above, or it would be marked as fast at shuffling.
        if( family == 6 )
        {
            /* Pentium M and early Core: SSE2 and SSE3 are slower than MMX here.
             * None of these report SSSE3 or SSE4.1. */
            if( model == 9 || model == 13 || model == 14 )
                cpu &= ~(QENC_CPU_SSE2|QENC_CPU_SSE3);
            /* Atom: in-order, so bit scans and unaligned tricks are slow. */
            else if( model == 28 )
                cpu |= QENC_CPU_SLOWATOM | QENC_CPU_SLOWCTZ;
            /* Penryn and later shuffle bytes quickly. */
            else if( model >= 23 )
                cpu |= QENC_CPU_FASTSHUFFLE;
        }
    }

    // The cache-line flags are worked out only for processors of these two vendors without SSE4.2;
    // others leave with neither flag and no warning.
    if( (!memcmp( (char *)vendor, "GenuineIntel", 12 ) || !memcmp( (char *)vendor, "CyrixInstead", 12 )) &&
        !(cpu&QENC_CPU_SSE42) )
    {
        /* cacheline size is specified in 3 places, any of which may be missing */
        cache = (leaf1_ebx&0xff00)>>5; /* bits 8..15 times 8 */
        // A leaf 1 field of 8 has already become 64 by now. Zero means the field was absent, so
        // the next source is tried.
        if( !cache && max_extended_cap >= 0x80000006 )
        {
            probe->cpuid( 0x80000006, &eax, &ebx, &ecx, &edx );
            cache = ecx&0xff; /* cacheline size */
        }
        if( !cache )
        {
            /* Descriptors of leaf 2, each naming a cache with its line size. */
            static const uint8_t cache32_ids[] = { 0x0a, 0x0c, 0x41, 0x42, 0x43, 0x44, 0x45, 0x82, 0x83, 0x84, 0x85, 0 };
            static const uint8_t cache64_ids[] = { 0x22, 0x23, 0x25, 0x29, 0x2c, 0x46, 0x47, 0x49, 0x60, 0x66, 0x67,
                                                   0x68, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7f, 0x86, 0x87, 0 };
            uint32_t buf[4];
            int max, i = 0;
            do
            {
                probe->cpuid( 2, buf+0, buf+1, buf+2, buf+3 );
                // The low byte of eax says how many times to query the leaf. It is cleared next so
                // that it is not taken for a descriptor.
                max = buf[0]&0xff;
                buf[0] &= ~0xffu;
                // A register with bit 31 set holds no valid descriptors and is skipped. The others
                // are eaten a byte at a time from the low end, a later match replacing an earlier
                // one: 0x002c4500 skips 00, sets 32 for 45, then 64 for 2c.
                for( int j = 0; j < 4; j++ )
                    if( !(buf[j]>>31) )
                        while( buf[j] )
                        {
                            uint8_t id = buf[j]&0xff;
                            // strchr also matches the terminating 0 of both tables, so a zero byte
                            // must not reach it.
                            if( id )
                            {
                                if( strchr( (const char *)cache32_ids, id ) )
                                    cache = 32;
                                if( strchr( (const char *)cache64_ids, id ) )
                                    cache = 64;
                            }
                            buf[j] >>= 8;
                        }
            } while( ++i < max );
        }

        // Any other size, such as 128, sets no flag and takes the warning path, as an unknown size
        // does. A probe may leave warn null to stay silent.
        if( cache == 32 )
            cpu |= QENC_CPU_CACHE32;
        else if( cache == 64 )
            cpu |= QENC_CPU_CACHE64;
        else if( probe->warn )
            probe->warn( "unable to determine cacheline size\n" );
    }

    return cpu;
}

// 0 means no override; the setter turns negative counts into it as well.
static int cpu_num_processors_override = 0;

void qenc_cpu_set_num_processors_override( int n )
{
    cpu_num_processors_override = n > 0 ? n : 0;
}

int qenc_cpu_num_processors( void )
{
    if( cpu_num_processors_override )
        return cpu_num_processors_override;
    cpu_set_t p_aff;
    memset( &p_aff, 0, sizeof(p_aff) );
    // Counts the processors in the affinity mask, not those installed, so a process pinned to 2 of
    // 16 gets 2. The result is at least 1 even when the query fails.
    if( sched_getaffinity( 0, sizeof(p_aff), &p_aff ) )
        return 1;
    int np = CPU_COUNT( &p_aff );
    return np > 0 ? np : 1;
}

uint32_t qenc_cpu_filter_forced_with( qenc_t *h, uint32_t cpu, uint32_t detected )
{
    static const qenc_cpu_name_t isa_names[] =
    {
        { "MMX",    QENC_CPU_MMX },
        { "MMX2",   QENC_CPU_MMX2 },
        { "SSE",    QENC_CPU_SSE },
        { "SSE2",   QENC_CPU_SSE2 },
        { "SSE3",   QENC_CPU_SSE3 },
        { "SSSE3",  QENC_CPU_SSSE3 },
        { "SSE4.1", QENC_CPU_SSE4 },
        { "SSE4.2", QENC_CPU_SSE42 },
        { "AVX",    QENC_CPU_AVX },
        { "LZCNT",  QENC_CPU_LZCNT },
    };
    // Only instruction-set flags can be dropped; flags outside the mask pass through even if
    // undetected. Forcing SSE2 and SSE4.2 where just SSE2 was detected warns about SSE4.2 and
    // returns SSE2.
    uint32_t missing = cpu & ~detected & QENC_CPU_ISA_MASK;
    for( const qenc_cpu_name_t &isa : isa_names )
        if( missing & isa.flags )
            qenc_log( h, QENC_LOG_WARNING, "this processor lacks %s: not using it\n", isa.name );
    return cpu & ~missing;
}

uint32_t qenc_cpu_filter_forced( qenc_t *h, uint32_t cpu )
{
    // Detection runs afresh on each call, so its side effects, the MXCSR change and the cache-line
    // warning, can occur again.
    return qenc_cpu_filter_forced_with( h, cpu, qenc_cpu_detect() );
}

intptr_t qenc_stack_align( intptr_t (*func)( void *, void *, void * ), void *a, void *b, void *c )
{
    /* The ABIs this builds for keep the stack 16-byte aligned at every call,
     * which is all the vector routines rely on. */
    return func( a, b, c );
}
