/* qenc: the Pellix H.264 encoder core, public interface. */
#ifndef QENC_H
#define QENC_H

#include <stdarg.h>
#include <stdint.h>

#define QENC_BUILD 1

/* Log levels. */
#define QENC_LOG_NONE    (-1)
#define QENC_LOG_ERROR   0
#define QENC_LOG_WARNING 1
#define QENC_LOG_INFO    2
#define QENC_LOG_DEBUG   3

/* Processor feature flags (qenc_param_t.cpu). */
#define QENC_CPU_CACHE32         0x0000001
#define QENC_CPU_CACHE64         0x0000002
#define QENC_CPU_ALTIVEC         0x0000004
#define QENC_CPU_MMX             0x0000008
#define QENC_CPU_MMX2            0x0000010 /* MMX2 aka MMXEXT aka ISSE */
#define QENC_CPU_MMXEXT          QENC_CPU_MMX2
#define QENC_CPU_SSE             0x0000020
#define QENC_CPU_SSE2            0x0000040
#define QENC_CPU_SSE2SLOW        0x0000080 /* SSE2 is present but slower than MMX for most routines */
#define QENC_CPU_SSE2FAST        0x0000100 /* SSE2 is fast enough to prefer over MMX everywhere */
#define QENC_CPU_SSE3            0x0000200
#define QENC_CPU_SSSE3           0x0000400
#define QENC_CPU_FASTSHUFFLE     0x0000800 /* byte shuffles are fast */
#define QENC_CPU_SLOW_MOD4_STACK 0x0001000
#define QENC_CPU_SSE4            0x0002000 /* SSE4.1 */
#define QENC_CPU_SSE42           0x0004000 /* SSE4.2 */
#define QENC_CPU_SSEMISALIGN     0x0008000 /* misaligned SSE mode is available and switched on */
#define QENC_CPU_LZCNT           0x0010000
#define QENC_CPU_ARMV6           0x0020000
#define QENC_CPU_NEON            0x0040000
#define QENC_CPU_FAST_NEON_MRC   0x0080000
#define QENC_CPU_SLOWCTZ         0x0100000 /* trailing-zero count is slow */
#define QENC_CPU_SLOWATOM        0x0200000 /* in-order Atom core */
#define QENC_CPU_AVX             0x0400000 /* AVX usable: processor and operating system */

/* One entry of the processor-name table: a name and the flags it stands for. */
typedef struct
{
    char name[16];
    uint32_t flags;
} qenc_cpu_name_t;
extern const qenc_cpu_name_t qenc_cpu_names[];

/* NAL unit types and priorities. */
enum nal_unit_type_e
{
    NAL_UNKNOWN     = 0,
    NAL_SLICE       = 1,
    NAL_SLICE_DPA   = 2,
    NAL_SLICE_DPB   = 3,
    NAL_SLICE_DPC   = 4,
    NAL_SLICE_IDR   = 5,
    NAL_SEI         = 6,
    NAL_SPS         = 7,
    NAL_PPS         = 8,
    NAL_AUD         = 9,
    NAL_FILLER      = 12,
};
enum nal_priority_e
{
    NAL_PRIORITY_DISPOSABLE = 0,
    NAL_PRIORITY_LOW        = 1,
    NAL_PRIORITY_HIGH       = 2,
    NAL_PRIORITY_HIGHEST    = 3,
};

/* One output NAL unit.  Before encapsulation p_payload/i_payload hold the
 * RBSP; afterwards they hold the whole encapsulated unit, start code or
 * length prefix included. */
typedef struct
{
    int i_ref_idc;
    int i_type;
    int b_long_startcode;
    int i_first_mb;
    int i_last_mb;
    int i_payload;
    uint8_t *p_payload;
} qenc_nal_t;

/* Encoder settings.  Grows field by field with the encoder; the order of the
 * fields is part of the interface. */
typedef struct qenc_param_t
{
    uint32_t cpu;

    void (*pf_log)( void *, int i_level, const char *psz, va_list );
    void *p_log_private;
    int i_log_level;

    int b_annexb;
} qenc_param_t;

void qenc_log_default( void *p_private, int i_level, const char *psz_fmt, va_list arg );

#endif
