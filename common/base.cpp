/*
 * Wraps the C library's heap, stderr, clock and file calls for the rest of the core. The file
 * reader takes its buffer from the aligned allocator, and the allocator reports failure through
 * the logger with no encoder, which ends at stderr. Pointers handed out here differ from the ones
 * malloc gave, so they must go back through qenc_free, never plain free.
 */
#include "common/base.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "common/common.h"

void qenc_log_default( void *p_private, int i_level, const char *psz_fmt, va_list arg )
{
    (void)p_private;
    const char *psz_prefix;
    switch( i_level )
    {
        case QENC_LOG_ERROR:   psz_prefix = "error"; break;
        case QENC_LOG_WARNING: psz_prefix = "warning"; break;
        case QENC_LOG_INFO:    psz_prefix = "info"; break;
        case QENC_LOG_DEBUG:   psz_prefix = "debug"; break;
        default:               psz_prefix = "unknown"; break;
    }
    fprintf( stderr, "qenc [%s]: ", psz_prefix );
    vfprintf( stderr, psz_fmt, arg );
}

void qenc_log( qenc_t *h, int i_level, const char *psz_fmt, ... )
{
    va_list arg;
    va_start( arg, psz_fmt );
    if( !h )
        qenc_log_default( NULL, i_level, psz_fmt, arg );
    else if( i_level <= h->param.i_log_level )
        h->param.pf_log( h->param.p_log_private, i_level, psz_fmt, arg );
    va_end( arg );
}

/* The block returned is 16-byte aligned; the system allocator's own pointer is
 * kept, whole, in the word just before it. */
void *qenc_malloc( int i_size )
{
    // Room to round up by at most 15 bytes and to keep the saved pointer. With 8-byte pointers
    // this is 23: a malloc result of 0x1008 becomes 0x101f, rounded down to 0x1010, which leaves
    // exactly 8 bytes in front.
    const size_t i_extra = 15 + sizeof(void *);
    uint8_t *buf = NULL;
    if( i_size >= 0 )
        buf = (uint8_t *)malloc( (size_t)i_size + i_extra );
    // A negative size ends here too, because buf is still null.
    if( !buf )
    {
        qenc_log( NULL, QENC_LOG_ERROR, "malloc of size %d failed\n", i_size );
        return NULL;
    }
    uintptr_t align = ((uintptr_t)buf + i_extra) & ~(uintptr_t)15;
    uint8_t *align_buf = (uint8_t *)align;
    memcpy( align_buf - sizeof(void *), &buf, sizeof(void *) );
    return align_buf;
}

void qenc_free( void *p )
{
    if( p )
    {
        void *base;
        memcpy( &base, (uint8_t *)p - sizeof(void *), sizeof(void *) );
        free( base );
    }
}

int64_t qenc_mdate( void )
{
    struct timeval tv;
    gettimeofday( &tv, NULL );
    int64_t i_ms = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    return i_ms * 1000;
}

char *qenc_slurp_file( const char *filename )
{
    FILE *fh = fopen( filename, "rb" );
    if( !fh )
        return NULL;
    char *buf = NULL;
    int64_t i_size = -1;
    if( !fseeko( fh, 0, SEEK_END ) )
        i_size = ftello( fh );
    if( i_size <= 0 || fseeko( fh, 0, SEEK_SET ) )
        goto fail;
    /* The allocator takes an int: larger files are refused rather than truncated. */
    if( i_size > INT32_MAX - 32 )
        goto fail;
    // One spare byte for a line feed the file may lack, one for the terminating NUL.
    buf = (char *)qenc_malloc( (int)i_size + 2 );
    if( !buf )
        goto fail;
    {
        size_t i_read = fread( buf, 1, (size_t)i_size, fh );
        // Closed before the length test, so the short-read exit returns directly; going through
        // fail would close fh twice.
        fclose( fh );
        if( (int64_t)i_read < i_size )
        {
            qenc_free( buf );
            return NULL;
        }
    }
    if( buf[i_size-1] != '\n' )
        buf[i_size++] = '\n';
    buf[i_size] = 0;
    return buf;
fail:
    fclose( fh );
    return NULL;
}
