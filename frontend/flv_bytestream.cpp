/*
 * Gathers big-endian numbers, tags and AMF values in a growing memory buffer and writes them to a
 * file when flushed. The put functions all end in flv_append_data, where a failed allocation sets
 * b_error; later appends then do nothing and the flush returns -1, so a run of puts can be checked
 * once at its flush. Bytes still in the buffer and bytes already in the file are patched by
 * separate functions.
 */
#include "frontend/flv_bytestream.h"

#include <stdlib.h>
#include <string.h>

// Copying the bytes keeps the bit pattern without breaking the aliasing rules: 1.0 gives
// 0x3ff0000000000000.
uint64_t flv_dbl2int( double value )
{
    uint64_t u;
    memcpy( &u, &value, sizeof(u) );
    return u;
}

flv_buffer *flv_create_writer( const char *filename )
{
    flv_buffer *c = (flv_buffer *)calloc( 1, sizeof(flv_buffer) );
    if( !c )
        return NULL;
    if( !strcmp( filename, "-" ) )
        c->fp = stdout;
    else
        c->fp = fopen( filename, "wb" );
    if( !c->fp )
    {
        free( c );
        return NULL;
    }
    return c;
}

// Frees memory only: unflushed bytes are dropped and c->fp stays open.
void flv_free_writer( flv_buffer *c )
{
    free( c->data );
    free( c );
}

void flv_append_data( flv_buffer *c, const uint8_t *data, unsigned size )
{
    if( c->b_error )
        return;
    if( (uint64_t)c->d_cur + size > c->d_max )
    {
        // Capacity doubles from 16 or its present size: 20 bytes into an empty buffer make it 32.
        // The 64-bit sums can't wrap near 4 GiB.
        uint64_t dn = c->d_max ? c->d_max : 16;
        while( (uint64_t)c->d_cur + size > dn )
            dn *= 2;
        uint8_t *dp = dn <= 0xffffffffu ? (uint8_t *)realloc( c->data, dn ) : NULL;
        if( !dp )
        {
            // A failed realloc leaves the old block allocated, so c->data stays valid for
            // flv_free_writer.
            c->b_error = 1;
            return;
        }
        c->data = dp;
        c->d_max = (unsigned)dn;
    }
    memcpy( c->data + c->d_cur, data, size );
    c->d_cur += size;
}

void flv_put_byte( flv_buffer *c, uint8_t b )
{
    flv_append_data( c, &b, 1 );
}

void flv_put_be16( flv_buffer *c, uint16_t val )
{
    flv_put_byte( c, val >> 8 );
    flv_put_byte( c, (uint8_t)val );
}

void flv_put_be24( flv_buffer *c, uint32_t val )
{
    flv_put_be16( c, (uint16_t)( val >> 8 ) );
    flv_put_byte( c, (uint8_t)val );
}

void flv_put_be32( flv_buffer *c, uint32_t val )
{
    flv_put_be16( c, (uint16_t)( val >> 16 ) );
    flv_put_be16( c, (uint16_t)val );
}

void flv_put_be64( flv_buffer *c, uint64_t val )
{
    flv_put_be32( c, (uint32_t)( val >> 32 ) );
    flv_put_be32( c, (uint32_t)val );
}

void flv_put_tag( flv_buffer *c, const char *tag )
{
    while( *tag )
        flv_put_byte( c, *tag++ );
}

void flv_put_amf_string( flv_buffer *c, const char *str )
{
    uint16_t len = (uint16_t)strlen( str );
    flv_put_be16( c, len );
    flv_append_data( c, (const uint8_t *)str, len );
}

void flv_put_amf_double( flv_buffer *c, double d )
{
    flv_put_byte( c, AMF_DATA_TYPE_NUMBER );
    flv_put_be64( c, flv_dbl2int( d ) );
}

// start counts from the beginning of the buffer, which a flush empties, so patch before flushing.
void flv_rewrite_amf_be24( flv_buffer *c, unsigned length, unsigned start )
{
    if( c->b_error || start + 3 > c->d_cur )
        return;
    c->data[start + 0] = (uint8_t)( length >> 16 );
    c->data[start + 1] = (uint8_t)( length >> 8 );
    c->data[start + 2] = (uint8_t)length;
}

int flv_flush_data( flv_buffer *c )
{
    if( c->b_error )
        return -1;
    if( !c->d_cur )
        return 0;
    if( fwrite( c->data, c->d_cur, 1, c->fp ) != 1 )
        return -1;
    c->d_total += c->d_cur;
    c->d_cur = 0;
    return 0;
}

int flv_rewrite_amf_double( flv_buffer *c, uint64_t position, double value )
{
    uint64_t x = flv_dbl2int( value );
    uint8_t b[8];
    for( int i = 0; i < 8; i++ )
        b[i] = (uint8_t)( x >> ( 56 - 8 * i ) );
    // position is that of the value, one past its type byte. The stream is left just after the 8
    // bytes, not at the end of the file.
    if( fseeko( c->fp, (off_t)position, SEEK_SET ) || fwrite( b, 8, 1, c->fp ) != 1 )
        return -1;
    return 0;
}
