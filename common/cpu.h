/* Processor feature detection and processor-level helpers. */
#ifndef QENC_COMMON_CPU_H
#define QENC_COMMON_CPU_H

#include <stdint.h>

#include "qenc.h"
#include "common/base.h"

/* The processor interface detection works through, so that tests can stand
 * in for any processor. */
typedef struct
{
    int  (*cpuid_test)( void );
    void (*cpuid)( uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx );
    void (*xgetbv)( uint32_t op, uint32_t *eax, uint32_t *edx );
    void (*mask_misalign)( void );
    /* Where the "unable to determine cacheline size" warning goes; none logs it. */
    void (*warn)( const char *psz );
} qenc_cpu_probe_t;

extern const qenc_cpu_probe_t qenc_cpu_probe_native;

uint32_t qenc_cpu_detect( void );
uint32_t qenc_cpu_detect_with( const qenc_cpu_probe_t *probe );

int  qenc_cpu_cpuid_test( void );
void qenc_cpu_cpuid( uint32_t op, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx );
void qenc_cpu_xgetbv( uint32_t op, uint32_t *eax, uint32_t *edx );

/* qenc_cpu_num_processors is declared in common/base.h. */
/* Makes qenc_cpu_num_processors report n (for tests of thread-count
 * decisions); 0 goes back to the real count. */
void qenc_cpu_set_num_processors_override( int n );

void qenc_cpu_emms( void );
void qenc_cpu_sfence( void );
void qenc_cpu_mask_misalign( void );

/* Calls func(a, b, c) on a 16-byte aligned stack. */
intptr_t qenc_stack_align( intptr_t (*func)( void *, void *, void * ), void *a, void *b, void *c );

/* The instruction-set flags: the ones a processor must really have before
 * routines built for them may run (cache-line and quirk flags excluded). */
#define QENC_CPU_ISA_MASK ( QENC_CPU_MMX | QENC_CPU_MMX2 | QENC_CPU_SSE | QENC_CPU_SSE2 | QENC_CPU_SSE3 \
                          | QENC_CPU_SSSE3 | QENC_CPU_SSE4 | QENC_CPU_SSE42 | QENC_CPU_AVX | QENC_CPU_LZCNT )

/* Flags may be forced (the "asm" setting), but routines built for an
 * instruction set this processor lacks would fault: every instruction-set flag
 * of cpu missing from detected is dropped with a warning through h.  Quirk and
 * cache-line flags pass unchanged, so they can be forced for testing. */
uint32_t qenc_cpu_filter_forced_with( qenc_t *h, uint32_t cpu, uint32_t detected );
/* The same against this processor's detected flags. */
uint32_t qenc_cpu_filter_forced( qenc_t *h, uint32_t cpu );

#endif
