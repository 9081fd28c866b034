/* The big-endian bit writer and NAL unit encapsulation. */
#ifndef QENC_COMMON_BITSTREAM_H
#define QENC_COMMON_BITSTREAM_H

#include <stdint.h>

#include "qenc.h"

typedef struct
{
    uint8_t *p_start;  /* first byte of the buffer, a multiple of 4 */
    uint8_t *p;        /* next 32-bit word to store */
    uint8_t *p_end;
    uint32_t cur_bits; /* bits not yet stored, right-aligned */
    int      i_left;   /* free bit positions in cur_bits, 1 to 32 */
} bs_t;

/* Emulation prevention: copies [src, end) to dst with 03 bytes inserted and
 * returns the end of what it wrote.  The vector versions read up to 64 bytes
 * past end and write up to 64 bytes past the returned end. */
typedef uint8_t *(*qenc_nal_escape_fn)( uint8_t *dst, uint8_t *src, uint8_t *end );

typedef struct
{
    qenc_nal_escape_fn nal_escape;
} qenc_bitstream_functions_t;

/* Bytes of slack a destination and a source need beyond their ends for the
 * vector escape routines. */
#define QENC_NAL_ESCAPE_SLACK 64

uint8_t *qenc_nal_escape_c( uint8_t *dst, uint8_t *src, uint8_t *end );
void qenc_bitstream_init( uint32_t cpu, qenc_bitstream_functions_t *pf );

typedef struct qenc_t qenc_t;
/* Writes nal encapsulated at dst (start code with b_annexb, else a 4-byte
 * length prefix), then points the nal at it and sets its whole size. */
void qenc_nal_encode( qenc_t *h, uint8_t *dst, qenc_nal_t *nal );
/* The same, with the framing and escape routine given directly. */
void qenc_nal_encode_with( int b_annexb, qenc_nal_escape_fn nal_escape, uint8_t *dst, qenc_nal_t *nal );

static inline uint32_t qenc_endian_fix32( uint32_t x )
{
    return __builtin_bswap32( x );
}

static inline void bs_init( bs_t *s, void *p_data, int i_data )
{
    int offset = (int)((uintptr_t)p_data & 3);
    s->p = s->p_start = (uint8_t *)p_data - offset;
    s->p_end = (uint8_t *)p_data + i_data;
    s->i_left = (4 - offset) * 8;
    s->cur_bits = 0;
    for( int i = 0; i < offset; i++ )
        s->cur_bits = (s->cur_bits << 8) | s->p[i];
}

static inline int bs_pos( bs_t *s )
{
    return (int)( 8 * (s->p - s->p_start) + 32 - s->i_left );
}

/* Stores the accumulator and moves p past the bytes that hold written bits. */
static inline void bs_flush( bs_t *s )
{
    if( s->i_left < 32 )
    {
        uint32_t w = qenc_endian_fix32( s->cur_bits << s->i_left );
        __builtin_memcpy( s->p, &w, 4 );
        s->p += 4 - s->i_left / 8;
    }
    s->i_left = 32;
    s->cur_bits = 0;
}

/* When p is not a multiple of 4, steps back to the preceding multiple of 4
 * and reloads the bytes stepped over, so they are stored again unchanged.
 * p_start stays where it is, so bs_pos keeps counting from the start of the
 * buffer. */
static inline void bs_realign( bs_t *s )
{
    int offset = (int)((uintptr_t)s->p & 3);
    if( offset )
    {
        s->p -= offset;
        s->i_left = (4 - offset) * 8;
        s->cur_bits = 0;
        for( int i = 0; i < offset; i++ )
            s->cur_bits = (s->cur_bits << 8) | s->p[i];
    }
}

static inline void bs_write( bs_t *s, int i_count, uint32_t i_bits )
{
    if( i_count < 32 )
        i_bits &= (1u << i_count) - 1;
    if( i_count < s->i_left )
    {
        s->cur_bits = (s->cur_bits << i_count) | i_bits;
        s->i_left -= i_count;
    }
    else
    {
        i_count -= s->i_left;
        uint32_t hi = s->i_left == 32 ? i_bits : (s->cur_bits << s->i_left) | (i_bits >> i_count);
        uint32_t w = qenc_endian_fix32( hi );
        __builtin_memcpy( s->p, &w, 4 );
        s->p += 4;
        s->cur_bits = i_count ? i_bits & ((1u << i_count) - 1) : 0;
        s->i_left = 32 - i_count;
    }
}

static inline void bs_write1( bs_t *s, uint32_t i_bit )
{
    bs_write( s, 1, i_bit & 1 );
}

static inline void bs_write32( bs_t *s, uint32_t i_bits )
{
    bs_write( s, 16, i_bits >> 16 );
    bs_write( s, 16, i_bits );
}

static inline void bs_align_0( bs_t *s )
{
    bs_write( s, s->i_left & 7, 0 );
}

static inline void bs_align_1( bs_t *s )
{
    bs_write( s, s->i_left & 7, (1 << (s->i_left & 7)) - 1 );
}

static inline void bs_align_10( bs_t *s )
{
    if( s->i_left & 7 )
        bs_write( s, s->i_left & 7, 1 << ((s->i_left & 7) - 1) );
}

/* Code lengths of ue(v): entry k is 2*floor(log2 k) + 1, entry 0 is 1. */
extern const uint8_t qenc_ue_size_tab[256];

/* ue(v) of values below 65535. */
static inline void bs_write_ue( bs_t *s, uint32_t val )
{
    int size = 0;
    uint32_t tmp = ++val;
    if( tmp >= 0x100 )
    {
        size = 16;
        tmp >>= 8;
    }
    size += qenc_ue_size_tab[tmp];
    bs_write( s, size>>1, 0 );
    bs_write( s, (size>>1)+1, val );
}

/* ue(v) of any 32-bit value. */
static inline void bs_write_ue_big( bs_t *s, uint32_t val )
{
    uint64_t x = (uint64_t)val + 1;
    int size = 0;
    uint64_t tmp = x;
    if( tmp >= 0x10000 )
    {
        size = 32;
        tmp >>= 16;
    }
    if( tmp >= 0x100 )
    {
        size += 16;
        tmp >>= 8;
    }
    size += qenc_ue_size_tab[tmp];
    int zeros = size >> 1;
    while( zeros > 16 )
    {
        bs_write( s, 16, 0 );
        zeros -= 16;
    }
    bs_write( s, zeros, 0 );
    int bits = (size >> 1) + 1;
    if( bits > 32 )
    {
        bs_write( s, bits - 32, (uint32_t)(x >> 32) );
        bits = 32;
    }
    bs_write( s, bits, (uint32_t)x );
}

static inline void bs_write_se( bs_t *s, int val )
{
    uint32_t code = val <= 0 ? (uint32_t)(-(int64_t)val) * 2 : (uint32_t)val * 2 - 1;
    if( code < 65535 )
        bs_write_ue( s, code );
    else
        bs_write_ue_big( s, code );
}

static inline void bs_write_te( bs_t *s, int x, int val )
{
    if( x == 1 )
        bs_write1( s, 1 ^ val );
    else
        bs_write_ue( s, val );
}

static inline void bs_rbsp_trailing( bs_t *s )
{
    bs_write1( s, 1 );
    bs_write( s, s->i_left & 7, 0 );
}

static inline int bs_size_ue( unsigned int val )
{
    val++;
    int size = 0;
    if( val >= 0x10000 ) { size = 32; val >>= 16; }
    if( val >= 0x100 ) { size += 16; val >>= 8; }
    return size + qenc_ue_size_tab[val];
}

static inline int bs_size_se( int val )
{
    uint32_t code = val <= 0 ? (uint32_t)(-(int64_t)val) * 2 : (uint32_t)val * 2 - 1;
    return bs_size_ue( code );
}

static inline int bs_size_te( int x, int val )
{
    if( x == 1 )
        return 1;
    return bs_size_ue( val );
}

#endif
