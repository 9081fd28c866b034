/* Packet layer: bit writer, packet header, adaptation field, CRC-32 and the
 * slot clock with its buffer model. */
#include "libzonte/zonte_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Fields are packed most significant bit first through a small bit cache, and the packet header,
// adaptation field and stuffing writers are built on that. Time is not measured but counted:
// i_slots numbers the packet being written, and clock references and slot times are computed from
// it and i_muxrate. A packet is therefore written and charged to its buffer first, and
// ts_update_buffers_and_clock then closes the slot by draining the buffers and moving i_slots on.
// Writers never run past the end of the buffer; they set b_overflow, which stays set until
// ts_bs_init.
typedef __int128 wide_t;

/* CRC-32/MPEG-2 table (polynomial 0x04C11DB7, MSB first). */
struct crc_table_t
{
    uint32_t v[256];
    constexpr crc_table_t() : v()
    {
        for( uint32_t i = 0; i < 256; i++ )
        {
            // Each entry is the remainder of one byte placed in the top eight bits. Entry 1 shifts
            // up to 0x80000000 after seven steps, and the eighth turns it into 0x04C11DB7.
            uint32_t c = i << 24;
            for( int k = 0; k < 8; k++ )
                c = ( c & 0x80000000u ) ? ( c << 1 ) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};

constexpr crc_table_t crc_table;

/* round( num / den ) for positive den, halves rounded up, as truncate(x + 0.5). */
int64_t div_round( wide_t num, wide_t den )
{
    // Division truncates toward zero, so a negative sum with a remainder is stepped down to the
    // floor. For -5 / 4 the sum is -6, -6 / 8 gives 0, and the result becomes -1.
    wide_t q = ( 2 * num + den ) / ( 2 * den );
    if( 2 * num + den < 0 && ( 2 * num + den ) % ( 2 * den ) )
        q--;
    return (int64_t)q;
}

void drain( ts_buffer_t *b, int64_t slots, int64_t muxrate )
{
    if( b->i_rate <= 0 )
        return;
    /* Drain instants are k * 8 / rate after the start of slot 0; those before
     * the end of the last slot have passed. */
    wide_t num = (wide_t)slots * ( TS_PACKET_BITS / 8 ) * b->i_rate;
    // Rounding up counts the instants strictly before the end of the last slot. The count runs
    // from slot 0 and only the difference from i_drained is removed, so rounding errors do not
    // build up over the slots.
    int64_t passed = (int64_t)( ( num + muxrate - 1 ) / muxrate );
    b->i_occupancy -= 8 * ( passed - b->i_drained );
    b->i_drained = passed;
    // Instants that find the buffer empty remove nothing and are not credited to later data.
    if( b->i_occupancy < 0 )
        b->i_occupancy = 0;
}

} // namespace

void ts_bs_init( ts_bitstream_t *bs, uint8_t *buf, size_t size )
{
    bs->start = buf;
    bs->p = buf;
    bs->end = buf + size;
    bs->cache = 0;
    bs->i_cache_bits = 0;
    bs->b_overflow = 0;
}

void ts_bs_write( ts_bitstream_t *bs, int bits, uint64_t value )
{
    // A shift by 64 is undefined, so a full-width value skips the mask.
    if( bits < 64 )
        value &= ( (uint64_t)1 << bits ) - 1;
    while( bits > 0 )
    {
        // At most seven bits are left over from earlier writes, so pieces of 32 keep the cache at
        // 39 bits or fewer. A 33-bit field goes out as its upper 32 bits, then the last one.
        int n = bits > 32 ? 32 : bits;
        bits -= n;
        bs->cache = ( bs->cache << n ) | ( ( value >> bits ) & ( ( (uint64_t)1 << n ) - 1 ) );
        bs->i_cache_bits += n;
        while( bs->i_cache_bits >= 8 )
        {
            bs->i_cache_bits -= 8;
            if( bs->p < bs->end )
                *bs->p++ = (uint8_t)( bs->cache >> bs->i_cache_bits );
            else
                bs->b_overflow = 1;
        }
        bs->cache &= ( (uint64_t)1 << bs->i_cache_bits ) - 1;
    }
}

void ts_bs_flush( ts_bitstream_t *bs )
{
    // Pads with zero bits up to the next byte boundary; an aligned writer is left alone.
    if( bs->i_cache_bits )
        ts_bs_write( bs, 8 - bs->i_cache_bits, 0 );
}

int64_t ts_bs_pos( const ts_bitstream_t *bs )
{
    // Bits still waiting in the cache count too, so positions taken in the middle of a byte are
    // exact.
    return (int64_t)( bs->p - bs->start ) * 8 + bs->i_cache_bits;
}

int ts_packet_size( const ts_writer_t *w )
{
    return w->i_ts_type == TS_TYPE_BLU_RAY ? TS_PACKET_SIZE + TS_BLU_RAY_PREFIX : TS_PACKET_SIZE;
}

void ts_write_packet_header( ts_writer_t *w, ts_bitstream_t *bs, int pusi, int pid, int afc, int *cc )
{
    if( w->i_ts_type == TS_TYPE_BLU_RAY )
        ts_bs_write( bs, 32, 0 );
    ts_bs_write( bs, 8, 0x47 );
    ts_bs_write( bs, 1, 0 );     /* transport_error_indicator */
    ts_bs_write( bs, 1, pusi );
    ts_bs_write( bs, 1, 0 );     /* transport_priority */
    ts_bs_write( bs, 13, pid );
    ts_bs_write( bs, 2, 0 );     /* transport_scrambling_control */
    ts_bs_write( bs, 2, afc );
    /* A packet without payload repeats the counter of the previous one. */
    if( afc == 2 )
        ts_bs_write( bs, 4, ( *cc - 1 ) & 15 );
    else
    {
        ts_bs_write( bs, 4, *cc & 15 );
        *cc = ( *cc + 1 ) & 15;
    }
}

int ts_adaptation_field_size( int write_flags, int write_pcr, int au_info_size, int stuffing )
{
    // The total includes the length byte itself. Flags with a PCR and no stuffing take 1 + 1 + 6 =
    // 8 bytes.
    int size = 1 + stuffing;
    if( write_flags )
        size += 1 + ( write_pcr ? 6 : 0 ) + ( au_info_size ? 1 + au_info_size : 0 );
    return size;
}

int ts_write_adaptation_field( ts_writer_t *w, ts_bitstream_t *bs, ts_program_t *program, ts_pes_t *pes,
                               int write_pcr, int write_flags, int stuffing, int discontinuity )
{
    // Access unit properties belong only to the packet that starts the PES; pes may be null for a
    // packet that carries none.
    int first = pes && pes->i_pos == 0;
    int priv = write_flags && first && ts_is_video_format( pes->stream->i_stream_format ) && pes->stream->b_dvb_au;
    int au_size = priv ? ts_au_information_size( pes ) : 0;
    int size = ts_adaptation_field_size( write_flags, write_pcr && write_flags, au_size, stuffing );

    // The length field does not count its own byte, while the return value does.
    ts_bs_write( bs, 8, size - 1 );
    if( write_flags )
    {
        ts_bs_write( bs, 1, discontinuity );
        ts_bs_write( bs, 1, first ? pes->b_random_access : 0 );
        ts_bs_write( bs, 1, first ? pes->b_priority : 0 );
        ts_bs_write( bs, 1, write_pcr );
        ts_bs_write( bs, 1, 0 ); /* OPCR_flag */
        ts_bs_write( bs, 1, 0 ); /* splicing_point_flag */
        ts_bs_write( bs, 1, priv );
        ts_bs_write( bs, 1, 0 ); /* adaptation_field_extension_flag */
        if( first )
            pes->b_random_access = 0;
        if( write_pcr )
        {
            int64_t pcr = ts_pcr_of_slot( w, w->i_slots );
            // The 27 MHz value is split into a 90 kHz base and a remainder below 300: 1000 becomes
            // 3 and 100. The base wraps at 33 bits, but i_last_pcr keeps the full value for
            // ts_pcr_due.
            ts_bs_write( bs, 33, (uint64_t)( pcr / 300 ) );
            ts_bs_write( bs, 6, 0x3F );
            ts_bs_write( bs, 9, (uint64_t)( pcr % 300 ) );
            program->i_last_pcr = pcr;
        }
        if( priv )
        {
            ts_bs_write( bs, 8, au_size );
            ts_write_au_information( bs, pes );
        }
    }
    for( int i = 0; i < stuffing; i++ )
        ts_bs_write( bs, 8, 0xFF );
    return size;
}

int ts_stuff_packet( ts_bitstream_t *bs, int64_t packet_start_bit, int packet_size )
{
    // The memset below bypasses the bit cache, so pending bits must reach the buffer first.
    ts_bs_flush( bs );
    int64_t used = ( ts_bs_pos( bs ) - packet_start_bit ) / 8;
    int fill = (int)( packet_size - used );
    if( fill <= 0 )
        return 0;
    if( bs->p + fill > bs->end )
    {
        bs->b_overflow = 1;
        return 0;
    }
    memset( bs->p, 0xFF, fill );
    bs->p += fill;
    return fill;
}

void ts_write_bytes( ts_bitstream_t *bs, const uint8_t *data, int length )
{
    ts_bs_flush( bs );
    if( length <= 0 )
        return;
    if( bs->p + length > bs->end )
    {
        bs->b_overflow = 1;
        return;
    }
    memcpy( bs->p, data, length );
    bs->p += length;
}

uint32_t ts_crc32( const uint8_t *data, size_t length )
{
    // There is no final inversion, so running this over a section together with its stored CRC
    // gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for( size_t i = 0; i < length; i++ )
        crc = ( crc << 8 ) ^ crc_table.v[( ( crc >> 24 ) ^ data[i] ) & 0xFF];
    return crc;
}

void ts_write_crc32( ts_bitstream_t *bs, int64_t section_start_bit )
{
    // The checksum is read back from the output buffer, so every section bit must be there
    // already. The section has to start on a byte boundary.
    ts_bs_flush( bs );
    const uint8_t *section = bs->start + section_start_bit / 8;
    uint32_t crc = ts_crc32( section, bs->p - section );
    ts_bs_write( bs, 32, crc );
}

void ts_buffer_add( ts_buffer_t *b, int64_t bits )
{
    b->i_occupancy += bits;
}

int64_t ts_pcr_of_slot( const ts_writer_t *w, int64_t slot )
{
    /* The time of byte 7 of the slot's packet, the last byte of its PCR field. */
    wide_t num = ( (wide_t)slot * TS_PACKET_SIZE + 7 ) * 8 * 27000000;
    return div_round( num, w->i_muxrate ) + TS_CLOCK_OFFSET_27MHZ;
}

int64_t ts_slot_start_27mhz( const ts_writer_t *w, int64_t slot )
{
    return div_round( (wide_t)slot * TS_PACKET_BITS * 27000000, w->i_muxrate ) + TS_CLOCK_OFFSET_27MHZ;
}

int64_t ts_slot_start_trunc( const ts_writer_t *w, int64_t slot )
{
    // Truncates where ts_slot_start_27mhz rounds. At 64 Mbit/s slot 1 starts at 634.5 ticks,
    // giving 634 here and 635 there, before the offset.
    return (int64_t)( (wide_t)slot * TS_PACKET_BITS * 27000000 / w->i_muxrate ) + TS_CLOCK_OFFSET_27MHZ;
}

int64_t ts_clock_entry( const ts_writer_t *w, int64_t slots )
{
    // Only the low 33 bits are kept, so entries wrap about every 318 seconds.
    return ts_slot_start_27mhz( w, slots ) & ( ( (int64_t)1 << 33 ) - 1 );
}

int ts_pcr_due( const ts_writer_t *w )
{
    /* Due when the PCR of the next slot would be a full period after the last one. */
    wide_t next = ( (wide_t)w->i_slots * TS_PACKET_SIZE + TS_PACKET_SIZE + 7 ) * 8 * 27000000;
    // Both sides stay multiplied by the mux rate, which avoids a rounding division. At 27 Mbit/s
    // with a 1 ms period and the last PCR in slot 0, slot 17 is due because slot 18 would be 27072
    // ticks away, over 27000.
    wide_t last = (wide_t)( w->program->i_last_pcr - TS_CLOCK_OFFSET_27MHZ ) * w->i_muxrate;
    wide_t period = (wide_t)w->i_pcr_period * 27000 * w->i_muxrate;
    return next - last >= period;
}

int ts_update_buffers_and_clock( ts_writer_t *w, int no_clock_entry )
{
    int64_t slots = w->i_slots + 1;
    drain( &w->sysbuf, slots, w->i_muxrate );
    ts_program_t *p = w->program;
    for( int i = 0; i < p->i_num_streams; i++ )
        drain( &p->streams[i]->tb, slots, w->i_muxrate );
    w->i_slots = slots;
    if( !no_clock_entry )
    {
        if( w->i_num_clocks >= w->i_clocks_cap )
        {
            // Capacity doubles, and a failed realloc leaves the old list in place, although the
            // slot has already been counted by then.
            int cap = w->i_clocks_cap ? w->i_clocks_cap * 2 : TS_CLOCK_LIST_START;
            int64_t *c = (int64_t *)realloc( w->clocks, sizeof(int64_t) * cap );
            if( !c )
                return -1;
            w->clocks = c;
            w->i_clocks_cap = cap;
        }
        w->clocks[w->i_num_clocks++] = ts_clock_entry( w, slots );
    }
    return 0;
}
