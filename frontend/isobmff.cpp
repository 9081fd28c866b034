/*
 * Sample bytes go straight to disk while headers and tables are built in memory, and the file is
 * tied together at close. The first accepted sample, or close when there is none, makes
 * start_media_data write ftyp and a provisional mdat header; each later sample appends its bytes
 * and one entry in the parallel arrays of isom_file_t. isom_close turns those arrays and the
 * stored settings into a moov box, writes it after the samples and seeks back to fill in the mdat
 * size. Brands therefore have to be set before the first sample, while the other settings count up
 * to close. Failed writes set b_error in the file state, which blocks further output and makes
 * close return -1.
 */
#include "frontend/isobmff.h"

#include <stdlib.h>
#include <string.h>

// The deepest path written is eight boxes: moov, trak, mdia, minf, stbl, stsd, avc1, avcC.
#define MAX_BOX_DEPTH 16

// Zero-filled by isom_open, so a zero flag, size or pointer means "not set" and the writers below
// pick a default or leave the box out.
struct isom_file_t
{
    FILE *fp;
    // Sticky: once set it is not cleared, and write_all refuses to write more.
    int b_error;
    uint32_t major_brand;
    uint32_t minor_version;
    int b_mdat_started;
    uint64_t mdat_start;    /* file offset of the media data box */
    uint64_t mdat_size;     /* bytes of sample data written */

    int b_track;
    uint32_t timescale;
    int width, height;
    uint32_t par_h, par_v;
    uint32_t disp_w, disp_h;    /* 16.16; 0: the pictures' size */
    uint8_t *sps, *pps;
    int sps_size, pps_size;
    uint8_t visual_pl;
    int b_bitrate;
    uint32_t buffer_size, max_bitrate, avg_bitrate;

    int b_edit;
    uint64_t edit_duration;
    int64_t edit_media_time;

    // Entries used and allocated in the four arrays below. Index i in each of them describes
    // sample i + 1 of the file.
    uint32_t count, capacity;
    uint32_t *sizes;
    int64_t *dts;
    int32_t *cts;
    uint8_t *sync;
    // Needed as a separate flag because an explicit duration of 0 is legal and differs from "not
    // set".
    int b_last_duration;
    uint32_t last_duration;
};

namespace {

/* A growable byte buffer with nested boxes whose sizes are filled in when
 * they end. */
typedef struct
{
    uint8_t *data;
    size_t len, cap;
    // Sticky: after a failed allocation or a nesting error, later puts do nothing, so callers
    // check it once at the end.
    int b_error;
    // Start offsets of the boxes not yet ended, innermost last. Offsets are kept, not pointers,
    // because realloc may move data.
    size_t open[MAX_BOX_DEPTH];
    int depth;
} isom_buf_t;

// Appends n bytes; the other put functions and box_start all end up here. The capacity doubles
// from 256 until the bytes fit: with 250 used and 20 to add, 256 becomes 512.
void put_bytes( isom_buf_t *b, const void *p, size_t n )
{
    if( b->b_error )
        return;
    if( b->len + n > b->cap )
    {
        size_t cap = b->cap ? b->cap : 256;
        while( b->len + n > cap )
            cap *= 2;
        uint8_t *d = (uint8_t *)realloc( b->data, cap );
        // A failed realloc leaves the old block valid and still owned by the buffer, so the
        // caller's free of data remains correct.
        if( !d )
        {
            b->b_error = 1;
            return;
        }
        b->data = d;
        b->cap = cap;
    }
    memcpy( b->data + b->len, p, n );
    b->len += n;
}

void put8( isom_buf_t *b, uint32_t v )
{
    uint8_t c = (uint8_t)v;
    put_bytes( b, &c, 1 );
}

// Integers are stored most significant byte first whatever the host's byte order. The wider
// functions split the value and send the high part first.
void put16( isom_buf_t *b, uint32_t v )
{
    put8( b, v >> 8 );
    put8( b, v );
}

void put24( isom_buf_t *b, uint32_t v )
{
    put8( b, v >> 16 );
    put16( b, v & 0xffff );
}

void put32( isom_buf_t *b, uint32_t v )
{
    put16( b, v >> 16 );
    put16( b, v & 0xffff );
}

void put64( isom_buf_t *b, uint64_t v )
{
    put32( b, (uint32_t)( v >> 32 ) );
    put32( b, (uint32_t)v );
}

void put_zeros( isom_buf_t *b, int n )
{
    while( n-- > 0 )
        put8( b, 0 );
}

// Opens a box with a size of 0 as placeholder; box_end fills it in. Each call must be paired with
// one box_end, in nested order.
void box_start( isom_buf_t *b, uint32_t type )
{
    if( b->depth == MAX_BOX_DEPTH )
    {
        b->b_error = 1;
        return;
    }
    b->open[b->depth++] = b->len;
    put32( b, 0 );
    put32( b, type );
}

// The flags take the low 24 bits after the version byte, so the contents begin 12 bytes from the
// box start, not 8.
void fullbox_start( isom_buf_t *b, uint32_t type, int version, uint32_t flags )
{
    box_start( b, type );
    put8( b, version );
    put24( b, flags );
}

// Closes the innermost open box and patches its size, which counts the 8 header bytes too. A btrt
// box with three 32-bit values gives 8 + 12 = 20, stored as 00 00 00 14.
void box_end( isom_buf_t *b )
{
    // Leaving on an earlier error also protects the patch below, since data may be null or shorter
    // than the recorded offset.
    if( b->b_error || !b->depth )
    {
        b->b_error = 1;
        return;
    }
    size_t start = b->open[--b->depth];
    uint64_t size = b->len - start;
    // The size field has 32 bits; only the mdat box, which is not built with box_start, uses the
    // 64-bit form.
    if( size > 0xffffffffu )
    {
        b->b_error = 1;
        return;
    }
    for( int i = 0; i < 4; i++ )
        b->data[start + i] = (uint8_t)( size >> ( 24 - 8 * i ) );
}

/* The 3x3 identity transformation of movie and track headers. */
void put_matrix( isom_buf_t *b )
{
    static const uint32_t m[9] = { 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000 };
    for( int i = 0; i < 9; i++ )
        put32( b, m[i] );
}

int write_all( isom_file_t *f, const void *p, size_t n )
{
    if( f->b_error )
        return -1;
    // The data is written as one item of n bytes, so a short write returns 0. Zero bytes would
    // return 0 too, hence the test of n first.
    if( n && fwrite( p, n, 1, f->fp ) != 1 )
        f->b_error = 1;
    return f->b_error ? -1 : 0;
}

/* ftyp, then the head of the media data box with a 64-bit size. */
int start_media_data( isom_file_t *f )
{
    isom_buf_t b {};
    box_start( &b, ISOM_FOURCC( 'f', 't', 'y', 'p' ) );
    uint32_t major = f->major_brand ? f->major_brand : ISOM_FOURCC( 'i', 's', 'o', 'm' );
    put32( &b, major );
    put32( &b, f->minor_version );
    put32( &b, major );
    // The compatible list already holds the major brand, so isom is added only when it differs.
    // ftyp is then 24 bytes long, otherwise 20.
    if( major != ISOM_FOURCC( 'i', 's', 'o', 'm' ) )
        put32( &b, ISOM_FOURCC( 'i', 's', 'o', 'm' ) );
    box_end( &b );
    // The mdat header starts right after ftyp, and its offset is needed again for the chunk offset
    // and for the size patch at close.
    f->mdat_start = b.len;
    // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits. It starts
    // as 16, the header alone, and is replaced at close.
    put32( &b, 1 );
    put32( &b, ISOM_FOURCC( 'm', 'd', 'a', 't' ) );
    put64( &b, 16 );
    if( b.b_error )
        f->b_error = 1;
    else
        write_all( f, b.data, b.len );
    free( b.data );
    // Set after a failure as well, so neither isom_add_sample nor isom_close tries to write a
    // second header.
    f->b_mdat_started = 1;
    return f->b_error ? -1 : 0;
}

// Gives the distance to the next decoding time. The last sample has no successor, so it takes the
// explicit duration, else the gap before it, else 0 when it is the sole sample. The casts lose
// nothing because isom_add_sample limits gaps to 32 bits.
uint32_t sample_duration( isom_file_t *f, uint32_t i )
{
    if( i + 1 < f->count )
        return (uint32_t)( f->dts[i + 1] - f->dts[i] );
    if( f->b_last_duration )
        return f->last_duration;
    return f->count > 1 ? (uint32_t)( f->dts[i] - f->dts[i - 1] ) : 0;
}

void write_sample_entry( isom_file_t *f, isom_buf_t *b )
{
    box_start( b, ISOM_FOURCC( 'a', 'v', 'c', '1' ) );
    put_zeros( b, 6 );
    put16( b, 1 );              /* data reference index */
    put_zeros( b, 16 );
    put16( b, f->width );
    put16( b, f->height );
    put32( b, 0x00480000 );     /* 72 dpi */
    put32( b, 0x00480000 );
    put32( b, 0 );
    put16( b, 1 );              /* frames per sample */
    put_zeros( b, 32 );         /* compressor name */
    put16( b, 0x18 );
    put16( b, 0xffff );

    box_start( b, ISOM_FOURCC( 'a', 'v', 'c', 'C' ) );
    put8( b, 1 );
    // Byte 0 of the SPS is the NAL header; bytes 1 to 3 are profile, compatibility flags and
    // level.
    put8( b, f->sps_size > 3 ? f->sps[1] : 0 );
    put8( b, f->sps_size > 3 ? f->sps[2] : 0 );
    put8( b, f->sps_size > 3 ? f->sps[3] : 0 );
    put8( b, 0xff );            /* 4-byte lengths */
    // The upper three bits are reserved ones and the lower five count the SPS. The PPS count
    // further down is a plain byte.
    put8( b, 0xe0 | ( f->sps ? 1 : 0 ) );
    if( f->sps )
    {
        put16( b, f->sps_size );
        put_bytes( b, f->sps, f->sps_size );
    }
    put8( b, f->pps ? 1 : 0 );
    if( f->pps )
    {
        put16( b, f->pps_size );
        put_bytes( b, f->pps, f->pps_size );
    }
    box_end( b );

    // A ratio with a zero term is meaningless, so the box is left out unless both are set.
    if( f->par_h && f->par_v )
    {
        box_start( b, ISOM_FOURCC( 'p', 'a', 's', 'p' ) );
        put32( b, f->par_h );
        put32( b, f->par_v );
        box_end( b );
    }
    if( f->b_bitrate )
    {
        box_start( b, ISOM_FOURCC( 'b', 't', 'r', 't' ) );
        put32( b, f->buffer_size );
        put32( b, f->max_bitrate );
        put32( b, f->avg_bitrate );
        box_end( b );
    }
    box_end( b );
}

void write_sample_table( isom_file_t *f, isom_buf_t *b )
{
    box_start( b, ISOM_FOURCC( 's', 't', 'b', 'l' ) );

    fullbox_start( b, ISOM_FOURCC( 's', 't', 's', 'd' ), 0, 0 );
    put32( b, 1 );
    write_sample_entry( f, b );
    box_end( b );

    /* Decoding time deltas, run-length coded. */
    fullbox_start( b, ISOM_FOURCC( 's', 't', 't', 's' ), 0, 0 );
    // The number of runs is known only after the loop, so its place is remembered and a zero is
    // written for now.
    size_t count_pos = b->len;
    put32( b, 0 );
    uint32_t entries = 0;
    for( uint32_t i = 0; i < f->count; )
    {
        // Extends the run while durations stay equal. Decoding times 0, 10, 20, 35 give durations
        // 10, 10, 15, 15, the last one repeating the gap before it, and so two entries: 2 x 10 and
        // 2 x 15.
        uint32_t d = sample_duration( f, i ), run = 1;
        while( i + run < f->count && sample_duration( f, i + run ) == d )
            run++;
        put32( b, run );
        put32( b, d );
        entries++;
        i += run;
    }
    // After an allocation failure the reserved bytes may not exist.
    if( !b->b_error )
        for( int k = 0; k < 4; k++ )
            b->data[count_pos + k] = (uint8_t)( entries >> ( 24 - 8 * k ) );
    box_end( b );

    /* Composition offsets, when any is nonzero; version 1 when any is negative. */
    int b_cts = 0, b_negative = 0;
    // Both facts are needed before the box header is written: the first decides whether the box
    // exists, the second its version, as version 0 offsets are read as unsigned.
    for( uint32_t i = 0; i < f->count; i++ )
    {
        b_cts |= f->cts[i] != 0;
        b_negative |= f->cts[i] < 0;
    }
    if( b_cts )
    {
        fullbox_start( b, ISOM_FOURCC( 'c', 't', 't', 's' ), b_negative, 0 );
        count_pos = b->len;
        put32( b, 0 );
        entries = 0;
        for( uint32_t i = 0; i < f->count; )
        {
            uint32_t run = 1;
            while( i + run < f->count && f->cts[i + run] == f->cts[i] )
                run++;
            put32( b, run );
            // A negative offset is stored in two's complement, so -1 becomes ffffffff.
            put32( b, (uint32_t)f->cts[i] );
            entries++;
            i += run;
        }
        if( !b->b_error )
            for( int k = 0; k < 4; k++ )
                b->data[count_pos + k] = (uint8_t)( entries >> ( 24 - 8 * k ) );
        box_end( b );
    }

    /* Sync samples, unless every sample is one. */
    uint32_t syncs = 0;
    // Flags are stored as 0 or 1 by isom_add_sample, so the sum is the number of sync samples.
    for( uint32_t i = 0; i < f->count; i++ )
        syncs += f->sync[i];
    // A missing stss box means that all samples are sync samples. When none is, the box must still
    // be written, with zero entries.
    if( syncs != f->count )
    {
        fullbox_start( b, ISOM_FOURCC( 's', 't', 's', 's' ), 0, 0 );
        put32( b, syncs );
        for( uint32_t i = 0; i < f->count; i++ )
            if( f->sync[i] )
                put32( b, i + 1 );
        box_end( b );
    }

    /* All samples in one chunk at the start of the media data. */
    fullbox_start( b, ISOM_FOURCC( 's', 't', 's', 'c' ), 0, 0 );
    if( f->count )
    {
        // One entry: from chunk 1 on, each chunk holds all the samples and uses sample description
        // 1.
        put32( b, 1 );
        put32( b, 1 );
        put32( b, f->count );
        put32( b, 1 );
    }
    else
        put32( b, 0 );
    box_end( b );

    fullbox_start( b, ISOM_FOURCC( 's', 't', 's', 'z' ), 0, 0 );
    // A common sample size of 0 says that the individual sizes follow.
    put32( b, 0 );
    put32( b, f->count );
    for( uint32_t i = 0; i < f->count; i++ )
        put32( b, f->sizes[i] );
    box_end( b );

    // Sample data begins after the 16-byte mdat header: with a 20-byte ftyp, at offset 36.
    uint64_t chunk = f->mdat_start + 16;
    if( chunk > 0xffffffffu )
    {
        fullbox_start( b, ISOM_FOURCC( 'c', 'o', '6', '4' ), 0, 0 );
        put32( b, f->count ? 1 : 0 );
        if( f->count )
            put64( b, chunk );
    }
    else
    {
        fullbox_start( b, ISOM_FOURCC( 's', 't', 'c', 'o' ), 0, 0 );
        put32( b, f->count ? 1 : 0 );
        if( f->count )
            put32( b, (uint32_t)chunk );
    }
    box_end( b );

    box_end( b );
}

void write_moov( isom_file_t *f, isom_buf_t *b )
{
    // Durations are needed in two scales: mdhd uses the media timescale, while mvhd, tkhd and elst
    // use the movie timescale.
    uint64_t media_duration = isom_get_media_duration( f );
    // An edit replaces the computed duration. Otherwise 45000 units at 90000 per second become
    // 45000 * 600 / 90000 = 300, rounded down. Without a track the timescale is 0, which must not
    // be divided by.
    uint64_t track_duration = f->b_edit ? f->edit_duration
                            : f->timescale ? media_duration * ISOM_MOVIE_TIMESCALE / f->timescale : 0;

    box_start( b, ISOM_FOURCC( 'm', 'o', 'o', 'v' ) );

    fullbox_start( b, ISOM_FOURCC( 'm', 'v', 'h', 'd' ), 1, 0 );
    put64( b, 0 );              /* creation and modification times */
    put64( b, 0 );
    put32( b, ISOM_MOVIE_TIMESCALE );
    put64( b, track_duration );
    put32( b, 0x00010000 );     /* rate 1.0 */
    put16( b, 0x0100 );         /* volume 1.0 */
    put_zeros( b, 10 );
    put_matrix( b );
    put_zeros( b, 24 );
    put32( b, f->b_track ? 2 : 1 ); /* next track id */
    box_end( b );

    /* Initial object descriptor with the profile/level indications. */
    fullbox_start( b, ISOM_FOURCC( 'i', 'o', 'd', 's' ), 0, 0 );
    put8( b, 0x10 );            /* MP4_IOD_Tag */
    // Length of the descriptor body: the 16-bit field and the five profile bytes.
    put8( b, 7 );
    put16( b, ( 1 << 6 ) | 0x0f ); /* OD id 1, no URL, no inline profiles */
    put8( b, 0xff );            /* OD */
    put8( b, 0xff );            /* scene */
    put8( b, 0xff );            /* audio */
    put8( b, f->visual_pl ? f->visual_pl : 0xff );
    put8( b, 0xff );            /* graphics */
    box_end( b );

    if( f->b_track )
    {
        box_start( b, ISOM_FOURCC( 't', 'r', 'a', 'k' ) );

        fullbox_start( b, ISOM_FOURCC( 't', 'k', 'h', 'd' ), 1, 0x3 ); /* enabled, in movie */
        put64( b, 0 );
        put64( b, 0 );
        put32( b, 1 );          /* track id */
        put32( b, 0 );
        put64( b, track_duration );
        put_zeros( b, 8 );
        put16( b, 0 );          /* layer */
        put16( b, 0 );          /* alternate group */
        put16( b, 0 );          /* volume */
        put16( b, 0 );
        put_matrix( b );
        // The cast comes before the shift because widths from 32768 up would overflow a signed
        // int. A width of 640 becomes 02800000 in hexadecimal.
        put32( b, f->disp_w ? f->disp_w : (uint32_t)f->width << 16 );
        put32( b, f->disp_h ? f->disp_h : (uint32_t)f->height << 16 );
        box_end( b );

        if( f->b_edit )
        {
            box_start( b, ISOM_FOURCC( 'e', 'd', 't', 's' ) );
            fullbox_start( b, ISOM_FOURCC( 'e', 'l', 's', 't' ), 1, 0 );
            put32( b, 1 );
            put64( b, f->edit_duration );
            put64( b, (uint64_t)f->edit_media_time );
            put16( b, 1 );      /* rate 1.0 */
            put16( b, 0 );
            box_end( b );
            box_end( b );
        }

        box_start( b, ISOM_FOURCC( 'm', 'd', 'i', 'a' ) );
        fullbox_start( b, ISOM_FOURCC( 'm', 'd', 'h', 'd' ), 1, 0 );
        put64( b, 0 );
        put64( b, 0 );
        put32( b, f->timescale );
        put64( b, media_duration );
        // The language code "und" (undetermined), three letters of five bits each: 21, 14 and 4
        // pack into 0x55c4.
        put16( b, ( ( 'u' - 0x60 ) << 10 ) | ( ( 'n' - 0x60 ) << 5 ) | ( 'd' - 0x60 ) );
        put16( b, 0 );
        box_end( b );

        fullbox_start( b, ISOM_FOURCC( 'h', 'd', 'l', 'r' ), 0, 0 );
        put32( b, 0 );
        put32( b, ISOM_FOURCC( 'v', 'i', 'd', 'e' ) );
        put_zeros( b, 12 );
        // Twelve letters and the terminating zero, which is part of the field.
        put_bytes( b, "VideoHandler", 13 );
        box_end( b );

        box_start( b, ISOM_FOURCC( 'm', 'i', 'n', 'f' ) );
        fullbox_start( b, ISOM_FOURCC( 'v', 'm', 'h', 'd' ), 0, 1 );
        put_zeros( b, 8 );
        box_end( b );
        box_start( b, ISOM_FOURCC( 'd', 'i', 'n', 'f' ) );
        fullbox_start( b, ISOM_FOURCC( 'd', 'r', 'e', 'f' ), 0, 0 );
        put32( b, 1 );
        fullbox_start( b, ISOM_FOURCC( 'u', 'r', 'l', ' ' ), 0, 1 ); /* data in this file */
        box_end( b );
        box_end( b );
        box_end( b );
        write_sample_table( f, b );
        box_end( b );           /* minf */
        box_end( b );           /* mdia */
        box_end( b );           /* trak */
    }
    box_end( b );               /* moov */
}

} // namespace

isom_file_t *isom_open( const char *filename )
{
    isom_file_t *f = (isom_file_t *)calloc( 1, sizeof(isom_file_t) );
    if( !f )
        return NULL;
    f->fp = fopen( filename, "wb" );
    if( !f->fp )
    {
        free( f );
        return NULL;
    }
    return f;
}

int isom_set_brand( isom_file_t *f, uint32_t major_brand, uint32_t minor_version )
{
    // ftyp is already on disk by then and is not rewritten.
    if( f->b_mdat_started )
        return -1;
    f->major_brand = major_brand;
    f->minor_version = minor_version;
    return 0;
}

int isom_new_video_track( isom_file_t *f, uint32_t timescale )
{
    // A zero timescale is refused because durations are divided by it.
    if( f->b_track || !timescale )
        return -1;
    f->b_track = 1;
    f->timescale = timescale;
    return 1;
}

int isom_set_visual_info( isom_file_t *f, int width, int height )
{
    // The sample entry stores both as 16-bit fields, so larger values would be cut off.
    if( width < 0 || width > 0xffff || height < 0 || height > 0xffff )
        return -1;
    f->width = width;
    f->height = height;
    return 0;
}

int isom_set_pixel_aspect_ratio( isom_file_t *f, uint32_t h_spacing, uint32_t v_spacing )
{
    f->par_h = h_spacing;
    f->par_v = v_spacing;
    return 0;
}

int isom_set_track_layout( isom_file_t *f, uint32_t width_16_16, uint32_t height_16_16 )
{
    f->disp_w = width_16_16;
    f->disp_h = height_16_16;
    return 0;
}

// Keeps private copies, so the caller's buffers may go afterwards. Both copies are made before the
// old pair is freed, so a refused or failed call leaves the earlier configuration in place. The
// size limits match the 16-bit length fields and the four SPS bytes that avcC reads.
int isom_set_avc_config( isom_file_t *f, const uint8_t *sps, int sps_size, const uint8_t *pps, int pps_size )
{
    if( sps_size < 4 || sps_size > 0xffff || pps_size < 1 || pps_size > 0xffff )
        return -1;
    uint8_t *s = (uint8_t *)malloc( sps_size ), *p = (uint8_t *)malloc( pps_size );
    if( !s || !p )
    {
        free( s );
        free( p );
        return -1;
    }
    memcpy( s, sps, sps_size );
    memcpy( p, pps, pps_size );
    free( f->sps );
    free( f->pps );
    f->sps = s;
    f->pps = p;
    f->sps_size = sps_size;
    f->pps_size = pps_size;
    return 0;
}

// Writes the data first and records the sample only after that succeeded, so the tables do not
// list bytes that failed to reach the stream. The first decoding time may be any value, since only
// differences are used for durations.
int isom_add_sample( isom_file_t *f, const uint8_t *data, uint32_t size, int64_t dts, int32_t cts_offset, int b_sync )
{
    if( f->b_error || !f->b_track )
        return -1;
    /* Decoding times must increase; every sample has a duration below 2^32. */
    if( f->count && ( dts <= f->dts[f->count - 1] || dts - f->dts[f->count - 1] > 0xffffffffll ) )
        return -1;
    if( f->count == UINT32_MAX )
        return -1;
    // Has to come before the sample data, which must follow the mdat header directly.
    if( !f->b_mdat_started && start_media_data( f ) )
        return -1;
    if( f->count == f->capacity )
    {
        // Doubles from 256 and stops at the largest 32-bit count instead of wrapping.
        uint32_t cap = f->capacity ? ( f->capacity > UINT32_MAX / 2 ? UINT32_MAX : f->capacity * 2 ) : 256;
        uint32_t *sizes = (uint32_t *)realloc( f->sizes, cap * sizeof(uint32_t) );
        // Each array that did grow is stored at once, because its old block is gone even if a
        // later realloc fails.
        if( sizes )
            f->sizes = sizes;
        int64_t *dtss = (int64_t *)realloc( f->dts, cap * sizeof(int64_t) );
        if( dtss )
            f->dts = dtss;
        int32_t *ctss = (int32_t *)realloc( f->cts, cap * sizeof(int32_t) );
        if( ctss )
            f->cts = ctss;
        uint8_t *syncs = (uint8_t *)realloc( f->sync, cap );
        if( syncs )
            f->sync = syncs;
        if( !sizes || !dtss || !ctss || !syncs )
            return -1;
        // Raised only when all four arrays have grown. After a partial failure the old capacity
        // still holds for each, and the next call can try again.
        f->capacity = cap;
    }
    if( write_all( f, data, size ) )
        return -1;
    f->sizes[f->count] = size;
    f->dts[f->count] = dts;
    f->cts[f->count] = cts_offset;
    f->sync[f->count] = !!b_sync;
    f->count++;
    f->mdat_size += size;
    return 0;
}

uint32_t isom_get_sample_count( isom_file_t *f )
{
    return f->count;
}

// Any of the three output pointers may be null when that value is not wanted.
int isom_get_sample_info( isom_file_t *f, uint32_t n, uint32_t *size, int64_t *dts, int32_t *cts_offset )
{
    if( !n || n > f->count )
        return -1;
    if( size )
        *size = f->sizes[n - 1];
    if( dts )
        *dts = f->dts[n - 1];
    if( cts_offset )
        *cts_offset = f->cts[n - 1];
    return 0;
}

uint64_t isom_get_media_duration( isom_file_t *f )
{
    if( !f->count )
        return 0;
    // The differences add up to last minus first, so no loop is needed. Times 0, 10, 20, 35 give
    // 35 + 15 = 50.
    return (uint64_t)( f->dts[f->count - 1] - f->dts[0] ) + sample_duration( f, f->count - 1 );
}

uint32_t isom_get_media_timescale( isom_file_t *f )
{
    return f->timescale;
}

uint32_t isom_get_movie_timescale( isom_file_t *f )
{
    (void)f;
    return ISOM_MOVIE_TIMESCALE;
}

// The value belongs to whichever sample is last when the durations are computed: samples added
// afterwards take it over, and the earlier one returns to its real gap.
int isom_set_last_sample_duration( isom_file_t *f, uint32_t duration )
{
    if( !f->count )
        return -1;
    f->b_last_duration = 1;
    f->last_duration = duration;
    return 0;
}

// Accepts a single edit and needs the track first. Its duration also becomes the movie and track
// duration in write_moov.
int isom_append_edit( isom_file_t *f, uint64_t duration, int64_t media_time )
{
    if( f->b_edit || !f->b_track )
        return -1;
    f->b_edit = 1;
    f->edit_duration = duration;
    f->edit_media_time = media_time;
    return 0;
}

int isom_set_bitrate( isom_file_t *f, uint32_t buffer_size, uint32_t max_bitrate, uint32_t avg_bitrate )
{
    f->b_bitrate = 1;
    f->buffer_size = buffer_size;
    f->max_bitrate = max_bitrate;
    f->avg_bitrate = avg_bitrate;
    return 0;
}

int isom_set_visual_pl( isom_file_t *f, uint8_t pl )
{
    f->visual_pl = pl;
    return 0;
}

int isom_close( isom_file_t *f )
{
    if( !f )
        return 0;
    // A file without samples still gets ftyp and an empty mdat, so that moov has something to
    // follow.
    if( !f->b_mdat_started )
        start_media_data( f );

    isom_buf_t b {};
    write_moov( f, &b );
    // Passed on before the write, so that a partly built moov is not written.
    if( b.b_error )
        f->b_error = 1;
    write_all( f, b.data, b.len );
    free( b.data );

    /* The media data box's 64-bit size. */
    if( !f->b_error )
    {
        // The header counts too: 1000 bytes of samples give 1016, written 8 bytes into the box,
        // past the 32-bit size and the type.
        uint64_t size = 16 + f->mdat_size;
        uint8_t s[8];
        for( int i = 0; i < 8; i++ )
            s[i] = (uint8_t)( size >> ( 56 - 8 * i ) );
        if( fseeko( f->fp, (off_t)( f->mdat_start + 8 ), SEEK_SET ) || fwrite( s, 8, 1, f->fp ) != 1 )
            f->b_error = 1;
    }
    if( ferror( f->fp ) )
        f->b_error = 1;
    // Closing flushes buffered data, so a full disk may show up only here.
    if( fclose( f->fp ) )
        f->b_error = 1;
    // Taken before the state is freed.
    int ret = f->b_error ? -1 : 0;
    free( f->sps );
    free( f->pps );
    free( f->sizes );
    free( f->dts );
    free( f->cts );
    free( f->sync );
    free( f );
    return ret;
}
