/* A buffered big-endian byte writer for FLV files, with AMF0 values. */
#ifndef PELLIX_FRONTEND_FLV_BYTESTREAM_H
#define PELLIX_FRONTEND_FLV_BYTESTREAM_H

#include <stdint.h>
#include <stdio.h>

enum
{
    FLV_TAG_TYPE_VIDEO = 9,
    FLV_TAG_TYPE_META  = 18,
};

enum
{
    AMF_DATA_TYPE_NUMBER       = 0,
    AMF_DATA_TYPE_STRING       = 2,
    AMF_DATA_TYPE_MIXEDARRAY   = 8,
    AMF_DATA_TYPE_OBJECT_END   = 9,
};

typedef struct
{
    FILE *fp;
    uint8_t *data;
    unsigned d_cur;
    unsigned d_max;
    uint64_t d_total;   /* bytes already written to the file */
    int b_error;        /* an allocation failed; the data is incomplete */
} flv_buffer;

flv_buffer *flv_create_writer( const char *filename );
void flv_free_writer( flv_buffer *c );

void flv_append_data( flv_buffer *c, const uint8_t *data, unsigned size );
void flv_put_byte( flv_buffer *c, uint8_t b );
void flv_put_be16( flv_buffer *c, uint16_t val );
void flv_put_be24( flv_buffer *c, uint32_t val );
void flv_put_be32( flv_buffer *c, uint32_t val );
void flv_put_be64( flv_buffer *c, uint64_t val );
void flv_put_tag( flv_buffer *c, const char *tag );
void flv_put_amf_string( flv_buffer *c, const char *str );
void flv_put_amf_double( flv_buffer *c, double d );
/* Overwrites 24 bits at buffer position pos. */
void flv_rewrite_amf_be24( flv_buffer *c, unsigned length, unsigned start );
/* Writes the buffer out and empties it; -1 on failure. */
int flv_flush_data( flv_buffer *c );
/* Rewrites the 8 value bytes of an AMF number at a file offset; -1 on failure. */
int flv_rewrite_amf_double( flv_buffer *c, uint64_t position, double value );
uint64_t flv_dbl2int( double value );

#endif
