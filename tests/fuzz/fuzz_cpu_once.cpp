/* Linked into the libFuzzer targets only (with --wrap of the detection):
 * the processor's features are detected once per process.  Every set of
 * defaults detects them again, and the cpuid instruction traps to the
 * hypervisor on a virtual machine, which made it the costliest thing some
 * targets did.  The replay tests keep the real detection. */
#include <stdint.h>

extern "C" uint32_t __real__Z15qenc_cpu_detectv( void );

extern "C" uint32_t __wrap__Z15qenc_cpu_detectv( void )
{
    static const uint32_t flags = __real__Z15qenc_cpu_detectv();
    return flags;
}
