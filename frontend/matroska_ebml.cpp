/*
 * Builds a Matroska file with one video track out of nested elements kept in memory.
 * ebml_writer_new makes the writer and its root context, ebml_write_header puts out the file head,
 * and each frame then goes through ebml_start_frame, ebml_add_frame_data and ebml_set_frame_flags.
 * A frame is held back until the next ebml_start_frame or ebml_close, when ebml_flush_frame copies
 * it as a block into the current cluster. Closing an element moves its bytes into its parent, so
 * data climbs from cluster to root to file. ebml_close finishes what is pending and writes the
 * duration back into the header.
 */
#include "frontend/matroska_ebml.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define CLSIZE 1048576 /* a cluster is closed once its blocks pass this */

struct ebml_writer_t
{
    FILE *fp;
    // File offset of the four Duration bytes, which ebml_close overwrites.
    long duration_ptr;

    // cluster is NULL between clusters. frame holds the pending frame's payload and is kept for
    // the next one, so its buffer is reused.
    ebml_context_t *root, *cluster, *frame;
    // Open contexts sit on actlist and closed ones here, so ebml_free_contexts reaches both, even
    // after an error left elements open.
    ebml_context_t *freelist;
    ebml_context_t *actlist;

    // In the unit of the frame timestamps; 0 means no fixed duration is known.
    int64_t def_duration;
    int64_t timescale;
    // Start of the open cluster, already divided by timescale. Block times are stored relative to
    // it.
    int64_t cluster_tc_scaled;
    int64_t frame_tc, max_frame_tc;

    int wrote_header, in_frame, keyframe, skippable;
};

// The new context goes to the front of actlist. An id of 0 means that closing it writes no head.
ebml_context_t *ebml_context_new( ebml_writer_t *w, ebml_context_t *parent, unsigned id )
{
    ebml_context_t *c;
    if( w->freelist )
    {
        // A recycled context keeps its data buffer and d_max, so only the fields set below need a
        // reset.
        c = w->freelist;
        w->freelist = w->freelist->next;
    }
    else
    {
        c = (ebml_context_t *)calloc( 1, sizeof(ebml_context_t) );
        if( !c )
            return NULL;
    }
    c->parent = parent;
    c->owner = w;
    c->id = id;
    c->d_cur = 0;
    // prev holds the address of the pointer that leads to this context, not the previous context.
    // Unlinking therefore needs no special case for the list head.
    if( c->owner->actlist )
        c->owner->actlist->prev = &c->next;
    c->next = c->owner->actlist;
    c->prev = &c->owner->actlist;
    c->owner->actlist = c;
    return c;
}

ebml_context_t *ebml_root( ebml_writer_t *w )
{
    return w->root;
}

int ebml_append( ebml_context_t *c, const void *data, unsigned size )
{
    // Keeping lengths below 2^31 stops the doubling below from overflowing: the capacity can reach
    // 2^31 at most, which still fits 32 bits.
    if( (uint64_t)c->d_cur + size > UINT32_MAX / 2 )
        return -1;
    unsigned ns = c->d_cur + size;
    if( ns > c->d_max )
    {
        // Capacity starts at 16 and doubles until the data fits. With 14 bytes stored and 30 more
        // to add, ns is 44 and dn goes 32, 64.
        unsigned dn = c->d_max ? c->d_max << 1 : 16;
        while( ns > dn )
            dn <<= 1;
        uint8_t *dp = (uint8_t *)realloc( c->data, dn );
        // The old buffer and its contents stay valid here, as c->data has not been touched yet.
        if( !dp )
            return -1;
        c->data = dp;
        c->d_max = dn;
    }
    if( size )
        memcpy( c->data + c->d_cur, data, size );
    c->d_cur = ns;
    return 0;
}

// IDs already contain their EBML length marker, so just the leading zero bytes are dropped: 0x4286
// goes out as the two bytes 42 86.
int ebml_write_id( ebml_context_t *c, unsigned id )
{
    uint8_t c_id[4] = { (uint8_t)( id >> 24 ), (uint8_t)( id >> 16 ), (uint8_t)( id >> 8 ), (uint8_t)id };
    if( id >= 0x1000000 )
        return ebml_append( c, c_id, 4 );
    if( id >= 0x10000 )
        return ebml_append( c, c_id + 1, 3 );
    if( id >= 0x100 )
        return ebml_append( c, c_id + 2, 2 );
    return ebml_append( c, c_id + 3, 1 );
}

// The position of the top set bit tells a reader the length. A size of 200 (0xc8) is too big for
// one byte and becomes 40 c8, while 0x7f needs two bytes because ff is reserved.
int ebml_write_size( ebml_context_t *c, unsigned size )
{
    /* EBML variable-length sizes; the all-ones value of each length means
     * "unknown" and is never used for a real size. */
    uint8_t c_size[5] = { 0x08, (uint8_t)( size >> 24 ), (uint8_t)( size >> 16 ), (uint8_t)( size >> 8 ), (uint8_t)size };
    if( size < 0x7f )
    {
        c_size[4] |= 0x80;
        return ebml_append( c, c_size + 4, 1 );
    }
    if( size < 0x3fff )
    {
        c_size[3] |= 0x40;
        return ebml_append( c, c_size + 3, 2 );
    }
    if( size < 0x1fffff )
    {
        c_size[2] |= 0x20;
        return ebml_append( c, c_size + 2, 3 );
    }
    if( size < 0x0fffffff )
    {
        c_size[1] |= 0x10;
        return ebml_append( c, c_size + 1, 4 );
    }
    return ebml_append( c, c_size, 5 );
}

int ebml_write_bin( ebml_context_t *c, unsigned id, const void *data, unsigned size )
{
    if( ebml_write_id( c, id ) < 0 || ebml_write_size( c, size ) < 0 || ebml_append( c, data, size ) < 0 )
        return -1;
    return 0;
}

int ebml_write_string( ebml_context_t *c, unsigned id, const char *str )
{
    return ebml_write_bin( c, id, str, (unsigned)strlen( str ) );
}

// Stored big-endian without leading zero bytes: 1000000 becomes 0f 42 40. The scan stops at the
// last byte, so 0 still yields one byte.
int ebml_write_uint( ebml_context_t *c, unsigned id, uint64_t ui )
{
    uint8_t c_ui[8];
    for( int i = 0; i < 8; i++ )
        c_ui[i] = (uint8_t)( ui >> ( 56 - 8 * i ) );
    unsigned i = 0;
    while( i < 7 && !c_ui[i] )
        i++;
    return ebml_write_bin( c, id, c_ui + i, 8 - i );
}

// Exactly four payload bytes, which is what lets ebml_close overwrite the Duration in place.
int ebml_write_float( ebml_context_t *c, unsigned id, float f )
{
    uint32_t u;
    memcpy( &u, &f, 4 );
    uint8_t c_f[4] = { (uint8_t)( u >> 24 ), (uint8_t)( u >> 16 ), (uint8_t)( u >> 8 ), (uint8_t)u };
    return ebml_write_bin( c, id, c_f, 4 );
}

int ebml_flush_context( ebml_context_t *c )
{
    /* A context's bytes go into its parent or, at the top, to the file. */
    if( !c->d_cur )
        return 0;
    if( c->parent )
    {
        if( ebml_append( c->parent, c->data, c->d_cur ) < 0 )
            return -1;
    }
    else if( fwrite( c->data, c->d_cur, 1, c->owner->fp ) != 1 )
        return -1;
    // The buffer itself is kept. After a failure above d_cur is unchanged, so the bytes are still
    // there.
    c->d_cur = 0;
    return 0;
}

// The head must go into the parent before the body, and the size is known only now. Children have
// to be closed first, since their bytes count towards c->d_cur.
int ebml_close_context( ebml_context_t *c, unsigned *off )
{
    if( c->id )
    {
        if( c->parent )
        {
            if( ebml_write_id( c->parent, c->id ) < 0 || ebml_write_size( c->parent, c->d_cur ) < 0 )
                return -1;
        }
        else
        {
            // Without a parent the head has to reach the file before the body, so it is built in a
            // temporary context. That one has id 0, so closing it does not come back to this
            // branch.
            ebml_context_t *h = ebml_context_new( c->owner, NULL, 0 );
            if( !h )
                return -1;
            int r = ebml_write_id( h, c->id ) < 0 || ebml_write_size( h, c->d_cur ) < 0 || ebml_flush_context( h ) < 0;
            ebml_close_context( h, NULL );
            if( r )
                return -1;
        }
        // Marks the head as written, so a repeated close after a failed flush does not write it
        // twice.
        c->id = 0;
    }
    // The parent's length at this point is where the body will start inside it.
    if( c->parent && off )
        *off += c->parent->d_cur;
    if( ebml_flush_context( c ) < 0 )
        return -1;
    if( c->next )
        c->next->prev = c->prev;
    *(c->prev) = c->next;
    c->next = c->owner->freelist;
    c->owner->freelist = c;
    return 0;
}

static void ebml_destroy_contexts( ebml_context_t *c )
{
    while( c )
    {
        ebml_context_t *next = c->next;
        free( c->data );
        free( c );
        c = next;
    }
}

static void ebml_free_contexts( ebml_writer_t *w )
{
    ebml_destroy_contexts( w->actlist );
    ebml_destroy_contexts( w->freelist );
    w->actlist = w->freelist = NULL;
}

ebml_writer_t *ebml_writer_new( const char *filename )
{
    ebml_writer_t *w = (ebml_writer_t *)calloc( 1, sizeof(ebml_writer_t) );
    if( !w )
        return NULL;
    w->root = ebml_context_new( w, NULL, 0 );
    if( !w->root )
    {
        free( w );
        return NULL;
    }
    if( !strcmp( filename, "-" ) )
        w->fp = stdout;
    else
        w->fp = fopen( filename, "wb" );
    if( !w->fp )
    {
        ebml_free_contexts( w );
        free( w );
        return NULL;
    }
    // A nonzero default, because ebml_flush_frame divides by it even if no header was written.
    w->timescale = 1000000;
    return w;
}

int ebml_write_header( ebml_writer_t *w, const char *writing_app, const char *codec_id,
                       const void *codec_private, unsigned cp_size, int64_t default_frame_duration,
                       int64_t timescale, unsigned width, unsigned height,
                       unsigned d_width, unsigned d_height, int display_size_units )
{
    ebml_context_t *c, *ti, *v;
    // A second call changes nothing and reports success.
    if( w->wrote_header )
        return 0;
    // Must be set before SegmentInfo is written, and must not be 0, as timestamps are divided by
    // it.
    w->timescale = timescale;
    w->def_duration = default_frame_duration;

// The do/while form makes the macro one statement, so it works under an if without braces. An
// early return leaves contexts open; ebml_close frees them.
#define CHECK( x ) do { if( ( x ) < 0 ) return -1; } while( 0 )
    CHECK( ( c = ebml_context_new( w, w->root, 0x1a45dfa3 ) ) ? 0 : -1 ); /* EBML */
    CHECK( ebml_write_uint( c, 0x4286, 1 ) );        /* EBMLVersion */
    CHECK( ebml_write_uint( c, 0x42f7, 1 ) );        /* EBMLReadVersion */
    CHECK( ebml_write_uint( c, 0x42f2, 4 ) );        /* EBMLMaxIDLength */
    CHECK( ebml_write_uint( c, 0x42f3, 8 ) );        /* EBMLMaxSizeLength */
    CHECK( ebml_write_string( c, 0x4282, "matroska" ) ); /* DocType */
    CHECK( ebml_write_uint( c, 0x4287, 2 ) );        /* DocTypeVersion */
    CHECK( ebml_write_uint( c, 0x4285, 2 ) );        /* DocTypeReadversion */
    CHECK( ebml_close_context( c, 0 ) );

    /* Segment of unknown size: its content follows directly. */
    CHECK( ebml_write_id( w->root, 0x18538067 ) );
    // The one-byte "unknown" size, so the segment's length need not be known or patched later.
    static const uint8_t unknown_size = 0xff;
    CHECK( ebml_append( w->root, &unknown_size, 1 ) );

    CHECK( ( c = ebml_context_new( w, w->root, 0x1549a966 ) ) ? 0 : -1 ); /* SegmentInfo */
    CHECK( ebml_write_string( c, 0x4d80, "Tovrik Matroska Writer b0" ) ); /* MuxingApp */
    CHECK( ebml_write_string( c, 0x5741, writing_app ) );  /* WritingApp */
    CHECK( ebml_write_uint( c, 0x2ad7b1, w->timescale ) ); /* TimecodeScale */
    CHECK( ebml_write_float( c, 0x4489, 0 ) );             /* Duration, patched at close */
    CHECK( ebml_close_context( c, 0 ) );
    /* Nothing has gone to the file yet: the Duration value ends the root's bytes. */
    w->duration_ptr = (long)w->root->d_cur - 4;

    CHECK( ( c = ebml_context_new( w, w->root, 0x1654ae6b ) ) ? 0 : -1 ); /* Tracks */
    CHECK( ( ti = ebml_context_new( w, c, 0xae ) ) ? 0 : -1 );            /* TrackEntry */
    CHECK( ebml_write_uint( ti, 0xd7, 1 ) );     /* TrackNumber */
    CHECK( ebml_write_uint( ti, 0x73c5, 1 ) );   /* TrackUID */
    CHECK( ebml_write_uint( ti, 0x83, 1 ) );     /* TrackType: video */
    CHECK( ebml_write_uint( ti, 0x9c, 0 ) );     /* FlagLacing */
    CHECK( ebml_write_string( ti, 0x86, codec_id ) ); /* CodecID */
    if( cp_size )
        CHECK( ebml_write_bin( ti, 0x63a2, codec_private, cp_size ) ); /* CodecPrivate */
    if( default_frame_duration )
        CHECK( ebml_write_uint( ti, 0x23e383, default_frame_duration ) ); /* DefaultDuration */

    CHECK( ( v = ebml_context_new( w, ti, 0xe0 ) ) ? 0 : -1 ); /* Video */
    CHECK( ebml_write_uint( v, 0xb0, width ) );
    CHECK( ebml_write_uint( v, 0xba, height ) );
    CHECK( ebml_write_uint( v, 0x54b2, display_size_units ) );
    CHECK( ebml_write_uint( v, 0x54b0, d_width ) );
    CHECK( ebml_write_uint( v, 0x54ba, d_height ) );
    // Innermost first: Video goes into TrackEntry, that into Tracks, and that into the root.
    CHECK( ebml_close_context( v, 0 ) );
    CHECK( ebml_close_context( ti, 0 ) );
    CHECK( ebml_close_context( c, 0 ) );
    CHECK( ebml_flush_context( w->root ) );
#undef CHECK

    w->wrote_header = 1;
    return 0;
}

static int ebml_close_cluster( ebml_writer_t *w )
{
    if( !w->cluster )
        return 0;
    ebml_context_t *c = w->cluster;
    // Cleared before closing, so after a failure the next frame opens a new cluster instead of
    // using this one.
    w->cluster = NULL;
    if( ebml_close_context( c, 0 ) < 0 || ebml_flush_context( w->root ) < 0 )
        return -1;
    return 0;
}

static int ebml_flush_frame( ebml_writer_t *w )
{
    if( !w->in_frame )
        return 0;
    // A block stores its time as a signed 16-bit offset from the cluster. With a timescale of
    // 1000000 and a cluster at 0, a frame at 40000000000 gives 40000, which is out of range, so a
    // new cluster starts at 40000 and the offset becomes 0.
    int64_t delta = w->frame_tc / w->timescale - w->cluster_tc_scaled;
    if( delta > 32767ll || delta < -32768ll )
        if( ebml_close_cluster( w ) < 0 )
            return -1;
    if( !w->cluster )
    {
        w->cluster_tc_scaled = w->frame_tc / w->timescale;
        w->cluster = ebml_context_new( w, w->root, 0x1f43b675 ); /* Cluster */
        if( !w->cluster )
            return -1;
        if( ebml_write_uint( w->cluster, 0xe7, w->cluster_tc_scaled ) < 0 ) /* Timecode */
            return -1;
        delta = 0;
    }
    unsigned fsize = w->frame ? w->frame->d_cur : 0;
    uint8_t c_delta_flags[3] = { (uint8_t)( delta >> 8 ), (uint8_t)delta,
                                 (uint8_t)( ( w->keyframe << 7 ) | w->skippable ) };
    // Track number 1 in EBML length coding, matching the TrackNumber in the header.
    static const uint8_t track = 0x81;
    // The size counts four bytes besides the payload: track, two offset bytes and flags. A
    // 1000-byte frame gives 1004, written as 43 ec.
    if( ebml_write_id( w->cluster, 0xa3 ) < 0 ||     /* SimpleBlock */
        ebml_write_size( w->cluster, fsize + 4 ) < 0 ||
        ebml_append( w->cluster, &track, 1 ) < 0 ||
        ebml_append( w->cluster, c_delta_flags, 3 ) < 0 )
        return -1;
    if( w->frame )
    {
        if( ebml_append( w->cluster, w->frame->data, w->frame->d_cur ) < 0 )
            return -1;
        w->frame->d_cur = 0;
    }
    w->in_frame = 0;
    // Tested after the block is in, so a cluster can exceed the limit by its last block.
    if( w->cluster->d_cur > CLSIZE )
        if( ebml_close_cluster( w ) < 0 )
            return -1;
    return 0;
}

// The flags are reset but the timestamp is not: a frame without ebml_set_frame_flags takes the
// previous one's time.
int ebml_start_frame( ebml_writer_t *w )
{
    if( ebml_flush_frame( w ) < 0 )
        return -1;
    w->in_frame = 1;
    w->keyframe = 0;
    w->skippable = 0;
    return 0;
}

int ebml_set_frame_flags( ebml_writer_t *w, int64_t timestamp, int keyframe, int skippable )
{
    if( !w->in_frame )
        return -1;
    w->frame_tc = timestamp;
    w->keyframe = keyframe != 0;
    w->skippable = skippable != 0;
    // Keeps the maximum, not the latest, since frames may arrive out of timestamp order.
    if( w->max_frame_tc < timestamp )
        w->max_frame_tc = timestamp;
    return 0;
}

// May be called several times per frame; the pieces are joined in call order.
int ebml_add_frame_data( ebml_writer_t *w, const void *data, unsigned size )
{
    if( !w->in_frame )
        return -1;
    if( !w->frame )
        if( !( w->frame = ebml_context_new( w, NULL, 0 ) ) )
            return -1;
    return ebml_append( w->frame, data, size );
}

static int ebml_is_seekable( FILE *fp )
{
    struct stat st;
    // If the file type cannot be read, seeking is assumed and ebml_close reports a failing fseek.
    if( fstat( fileno( fp ), &st ) )
        return 1;
    return S_ISREG( st.st_mode );
}

int ebml_close( ebml_writer_t *w, int64_t last_delta )
{
    int ret = 0;
    if( ebml_flush_frame( w ) < 0 || ebml_close_cluster( w ) < 0 )
        ret = -1;
    if( ebml_flush_context( w->root ) < 0 )
        ret = -1;
    if( w->wrote_header && ebml_is_seekable( w->fp ) )
    {
        /* The duration is only known now. */
        int64_t total = w->max_frame_tc + ( w->def_duration ? w->def_duration : last_delta );
        // Duration counts timescale units. With a last timestamp of 9960000000, a frame duration
        // of 40000000 and a timescale of 1000000, it is 10000.
        float f_duration = (float)( (double)total / w->timescale );
        uint32_t u;
        memcpy( &u, &f_duration, 4 );
        uint8_t c_f[4] = { (uint8_t)( u >> 24 ), (uint8_t)( u >> 16 ), (uint8_t)( u >> 8 ), (uint8_t)u };
        if( fseek( w->fp, w->duration_ptr, SEEK_SET ) || fwrite( c_f, 4, 1, w->fp ) != 1 ||
            fseek( w->fp, 0, SEEK_END ) )
            ret = -1;
    }
    if( ebml_flush_context( w->root ) < 0 )
        ret = -1;
    ebml_free_contexts( w );
    if( w->fp == stdout )
    {
        if( fflush( w->fp ) || ferror( w->fp ) )
            ret = -1;
    }
    else
    {
        // Read before fclose, after which the stream may not be used.
        int err = ferror( w->fp );
        if( fclose( w->fp ) || err )
            ret = -1;
    }
    free( w );
    return ret;
}
