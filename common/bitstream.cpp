#include "common/bitstream.h"

#include "common/common.h"
#if QENC_HAVE_SIMD
#include "common/x86/bitstream.h"
#endif

const uint8_t qenc_ue_size_tab[256] =
{
     1, 1, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7, 7, 7, 7, 7,
     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,
    11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,
    13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,
    13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,
    13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,
    13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,13,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
    15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,15,
};

/* A byte of 3 or less after two zero bytes of output gets a 03 before it.
 * The test looks at the output, so an inserted 03 ends a run of zeros. */
uint8_t *qenc_nal_escape_c( uint8_t *dst, uint8_t *src, uint8_t *end )
{
    if( src < end ) *dst++ = *src++;
    if( src < end ) *dst++ = *src++;
    while( src < end )
    {
        if( src[0] <= 0x03 && !dst[-2] && !dst[-1] )
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}

void qenc_bitstream_init( uint32_t cpu, qenc_bitstream_functions_t *pf )
{
    pf->nal_escape = qenc_nal_escape_c;
#if QENC_HAVE_SIMD
    if( cpu&QENC_CPU_MMX2 )
        pf->nal_escape = qenc_nal_escape_mmx2;
    if( (cpu&QENC_CPU_SSE2) && (cpu&QENC_CPU_SSE2FAST) )
        pf->nal_escape = qenc_nal_escape_sse2;
    if( cpu&QENC_CPU_AVX )
        pf->nal_escape = qenc_nal_escape_avx;
#else
    (void)cpu;
#endif
}

void qenc_nal_encode_with( int b_annexb, qenc_nal_escape_fn nal_escape, uint8_t *dst, qenc_nal_t *nal )
{
    uint8_t *src = nal->p_payload;
    uint8_t *end = nal->p_payload + nal->i_payload;
    uint8_t *orig_dst = dst;

    if( b_annexb )
    {
        if( nal->b_long_startcode )
            *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x01;
    }
    else /* the length prefix is filled in below */
        dst += 4;

    /* nal header */
    *dst++ = (uint8_t)(( 0x00 << 7 ) | ( nal->i_ref_idc << 5 ) | nal->i_type);

    dst = nal_escape( dst, src, end );
    int size = (int)((dst - orig_dst) - 4);

    /* Write the size header for mp4/etc */
    if( !b_annexb )
    {
        /* Size doesn't include the size of the header we're writing now. */
        orig_dst[0] = (uint8_t)(size>>24);
        orig_dst[1] = (uint8_t)(size>>16);
        orig_dst[2] = (uint8_t)(size>> 8);
        orig_dst[3] = (uint8_t)(size>> 0);
    }

    nal->i_payload = size + 4;
    nal->p_payload = orig_dst;
}

void qenc_nal_encode( qenc_t *h, uint8_t *dst, qenc_nal_t *nal )
{
    qenc_nal_encode_with( h->param.b_annexb, h->bsf.nal_escape, dst, nal );
}
