/*
 * Walks a buffer of 188-byte transport stream packets and returns error counts, a few messages and
 * measured maxima. A first pass gathers the PCRs, which supply the time base when no arrival times
 * are given. The second pass takes the packets in order and keeps counters, times and partial
 * sections per PID. What it learns feeds back into the loop: a PAT section names the PMT PIDs, and
 * a PMT section names the stream PIDs, so a stream is examined as such from its first PMT onwards.
 */
#include "tests/zonte/tr101290.h"

#include <math.h>
#include <set>
#include <sstream>

namespace tr101290 {

namespace {

const double clock_hz = 27000000.0;

// MPEG-2 CRC: most significant bit first, all ones at the start, no final inversion. Run over a
// section including its own CRC field it gives 0, which is how section_done tests it. The
// reflected CRC-32 used by zlib would not match.
uint32_t crc32( const uint8_t *d, size_t n )
{
    uint32_t crc = 0xFFFFFFFFu;
    for( size_t i = 0; i < n; i++ )
        for( int b = 7; b >= 0; b-- )
        {
            uint32_t bit = ( ( d[i] >> b ) & 1 ) ^ ( crc >> 31 );
            crc <<= 1;
            if( bit )
                crc ^= 0x04C11DB7u;
        }
    return crc;
}

struct section_assembler
{
    std::vector<uint8_t> buf;
    bool active = false;
};

struct checker
{
    const limits_t &lim;
    report_t r;
    explicit checker( const limits_t &l ) : lim( l ) {}

    // Counts every call but keeps the text of the first three per name, since the old count 0, 1
    // or 2 passes the test. The first call creates the map entry, and that makes clean() false.
    void error( const std::string &name, const std::string &what )
    {
        if( r.errors[name]++ < 3 )
            r.messages.push_back( name + ": " + what );
    }
};

// Joins the 33 bits from groups of 3, 15 and 15 bits, dropping the marker bit that ends each
// group. Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second at 90 kHz.
int64_t read_pts( const uint8_t *p )
{
    return ( (int64_t)( ( p[0] >> 1 ) & 7 ) << 30 ) | ( (int64_t)p[1] << 22 ) | ( (int64_t)( p[2] >> 1 ) << 15 ) |
           ( (int64_t)p[3] << 7 ) | ( p[4] >> 1 );
}

} // namespace

std::string report_t::summary() const
{
    std::ostringstream o;
    o << packets << " packets, " << null_packets << " null; max PAT " << max_pat_interval * 1000 << " ms, PMT "
      << max_pmt_interval * 1000 << " ms, PCR " << max_pcr_interval * 1000 << " ms, PCR inaccuracy " << max_pcr_inaccuracy_ns
      << " ns; CBR rate " << cbr_rate;
    for( auto &e : errors )
        o << "\n  " << e.first << " x" << e.second;
    for( auto &m : messages )
        o << "\n  " << m;
    return o.str();
}

// An arrival list whose length differs from the packet count is ignored and the constant-rate path
// is taken. On that path muxrate is not read, as the rate comes from the PCRs.
report_t check( const std::vector<uint8_t> &ts, const std::vector<int64_t> &arrival, double muxrate, const limits_t &lim )
{
    checker c( lim );
    report_t &r = c.r;
    // Trailing bytes short of a packet are reported below and otherwise left out; the whole
    // packets are still checked.
    size_t n = ts.size() / 188;
    r.packets = (int)n;
    if( ts.size() % 188 )
        c.error( "1.1 TS_sync_loss", "length is not a whole number of packets" );

    /* First pass: PCR positions, for the constant-rate time base. */
    struct pcr_at
    {
        size_t index;
        int64_t value;
    };
    std::vector<pcr_at> pcrs;
    for( size_t i = 0; i < n; i++ )
    {
        const uint8_t *p = &ts[i * 188];
        if( p[0] != 0x47 )
            continue;
        // Length 7 is the least that holds the flags byte and the six PCR bytes.
        if( ( p[3] & 0x20 ) && p[4] >= 7 && ( p[5] & 0x10 ) )
        {
            const uint8_t *q = p + 6;
            int64_t base = ( (int64_t)q[0] << 25 ) | ( q[1] << 17 ) | ( q[2] << 9 ) | ( q[3] << 1 ) | ( q[4] >> 7 );
            // The base counts at 90 kHz and the extension at 27 MHz, so base 90000 with extension
            // 0 becomes 27000000 ticks, one second.
            pcrs.push_back( { i, base * 300 + ( ( ( q[4] & 1 ) << 8 ) | q[5] ) } );
        }
    }
    bool have_arrival = arrival.size() == n;
    double rate = 0;
    if( !have_arrival )
    {
        // The rate needs two different PCR values, or the division below would be by zero. Without
        // a time base the remaining checks are skipped.
        if( pcrs.size() < 2 || pcrs.back().value == pcrs.front().value )
        {
            c.error( "2.3 PCR_error", "too few PCRs for a constant-rate time base" );
            return r;
        }
        // Bits between the first and last PCR over the time between them: 40 packets and 812160
        // ticks give 40 * 1504 * 27000000 / 812160 = 2000000 bit/s.
        rate = (double)( pcrs.back().index - pcrs.front().index ) * 188 * 8 * clock_hz /
               (double)( pcrs.back().value - pcrs.front().value );
        r.cbr_rate = rate;
    }
    /* Time (seconds) of byte 0 of packet i. */
    auto time_of = [&]( size_t i ) -> double {
        if( have_arrival )
            return (double)arrival[i] / clock_hz;
        // A PCR is taken to give the time of byte 7 of its packet, so seven bytes come off to
        // reach byte 0. The PCR check adds them back. The first and last PCR therefore lie on this
        // line by construction, and the others are measured against it.
        return ( (double)pcrs.front().value + ( (double)i - (double)pcrs.front().index ) * 188 * 8 * clock_hz / rate -
                 7 * 8 * clock_hz / rate ) / clock_hz;
    };

    std::map<int, int> last_cc;
    std::map<int, bool> dup_seen;
    std::map<int, double> last_seen;
    std::map<int, double> last_pts_time;
    std::map<int, section_assembler> sections;
    std::set<int> pmt_pids, es_pids;
    int pcr_pid = -1;
    double last_pat = -1, last_pmt = -1;
    double last_pcr_time = -1;
    int64_t last_pcr = -1, first_pcr = -1;
    size_t last_pcr_index = 0;

    auto section_done = [&]( int pid, const std::vector<uint8_t> &s, double t ) {
        if( s.size() < 3 )
            return;
        // The 12-bit length counts the bytes after itself, hence the 3. A PAT with one program has
        // length 13 and so 16 bytes in all.
        size_t len = 3 + ( ( ( s[1] & 0x0F ) << 8 ) | s[2] );
        if( crc32( s.data(), len ) != 0 )
            c.error( "2.2 CRC_error", "section on PID " + std::to_string( pid ) );
        if( pid == 0 )
        {
            if( s[0] != 0x00 )
                c.error( "1.3 PAT_error", "table_id " + std::to_string( s[0] ) + " on PID 0" );
            // Entries run from byte 8 up to the four CRC bytes; with 16 bytes, k = 8 is the one
            // entry read.
            for( size_t k = 8; k + 4 <= len - 4; k += 4 )
            {
                int prog = ( s[k] << 8 ) | s[k + 1];
                int ppid = ( ( s[k + 2] & 0x1F ) << 8 ) | s[k + 3];
                // Program 0 points to the network PID, which carries no PMT.
                if( prog )
                    pmt_pids.insert( ppid );
            }
            (void)t;
        }
        else if( pmt_pids.count( pid ) )
        {
            if( s[0] != 0x02 )
                c.error( "1.5 PMT_error", "table_id " + std::to_string( s[0] ) + " on PMT PID" );
            pcr_pid = ( ( s[8] & 0x1F ) << 8 ) | s[9];
            size_t k = 12 + ( ( ( s[10] & 0x0F ) << 8 ) | s[11] );
            while( k + 5 <= len - 4 )
            {
                int epid = ( ( s[k + 1] & 0x1F ) << 8 ) | s[k + 2];
                // The 1.6 interval starts when a PID is first listed. Repeated PMTs must not
                // restart it, or they would hide a silent stream.
                if( !es_pids.count( epid ) )
                {
                    es_pids.insert( epid );
                    last_seen[epid] = t;
                }
                k += 5 + ( ( ( s[k + 3] & 0x0F ) << 8 ) | s[k + 4] );
            }
        }
    };

    for( size_t i = 0; i < n; i++ )
    {
        const uint8_t *p = &ts[i * 188];
        double t = time_of( i );
        if( p[0] != 0x47 )
        {
            // The header cannot be relied on, so the packet updates no state. Its PID may then
            // also show a continuity error at the next packet.
            c.error( "1.2 Sync_byte_error", "packet " + std::to_string( i ) );
            continue;
        }
        bool tei = p[1] & 0x80;
        bool pusi = p[1] & 0x40;
        int pid = ( ( p[1] & 0x1F ) << 8 ) | p[2];
        int scrambling = p[3] >> 6;
        int afc = ( p[3] >> 4 ) & 3;
        int cc = p[3] & 15;
        if( tei )
            c.error( "2.1 Transport_error", "packet " + std::to_string( i ) );
        if( scrambling )
        {
            c.error( "2.6 CAT_error", "scrambled packet without a CAT on PID " + std::to_string( pid ) );
            if( pid == 0 )
                c.error( "1.3 PAT_error", "scrambled PAT" );
        }
        if( afc == 0 )
            c.error( "1.4 Continuity_count_error", "adaptation_field_control 0 on PID " + std::to_string( pid ) );
        // Null packets leave before the continuity check because their counter has no defined
        // value.
        if( pid == 0x1FFF )
        {
            r.null_packets++;
            continue;
        }

        bool discontinuity = false;
        int pos = 4;
        if( afc & 2 )
        {
            int len = p[4];
            // Header, length byte and 183 bytes fill a packet exactly; a payload needs at least
            // one byte, hence 182.
            if( len > 183 || ( afc == 2 && len != 183 ) || ( afc == 3 && len > 182 ) )
                c.error( "1.4 Continuity_count_error", "bad adaptation_field_length on PID " + std::to_string( pid ) );
            if( len > 0 )
            {
                discontinuity = p[5] & 0x80;
                if( ( p[5] & 0x10 ) && len >= 7 )
                {
                    const uint8_t *q = p + 6;
                    int64_t base = ( (int64_t)q[0] << 25 ) | ( q[1] << 17 ) | ( q[2] << 9 ) | ( q[3] << 1 ) | ( q[4] >> 7 );
                    int64_t pcr = base * 300 + ( ( ( q[4] & 1 ) << 8 ) | q[5] );
                    double pcr_time = t + 7 * 8 / ( have_arrival ? muxrate : rate ); /* time of byte 7 */
                    if( last_pcr >= 0 && !discontinuity )
                    {
                        double interval = (double)( pcr - last_pcr ) / clock_hz;
                        r.max_pcr_interval = std::max( r.max_pcr_interval, interval );
                        if( interval > lim.pcr_repetition )
                            c.error( "2.3a PCR_repetition_error", std::to_string( interval * 1000 ) + " ms at packet " + std::to_string( i ) );
                        // Both limits look at the PCR values: with default limits and matching
                        // packet times, a 45 ms step raises 2.3a alone and a 120 ms step raises
                        // both.
                        if( interval <= 0 || fabs( interval - ( pcr_time - last_pcr_time ) ) > lim.pcr_discontinuity ||
                            interval > lim.pcr_discontinuity )
                            c.error( "2.3b PCR_discontinuity_indicator_error", "packet " + std::to_string( i ) );
                    }
                    /* 2.4: in constant-rate streams against the PCR-interpolated
                     * byte clock; with arrival times, against the slot grid of
                     * the nominal rate from the first PCR. */
                    double err_ticks;
                    if( !have_arrival )
                        err_ticks = (double)pcr - pcr_time * clock_hz;
                    else
                    {
                        if( first_pcr < 0 )
                            first_pcr = pcr;
                        double slot = 1504.0 * clock_hz / muxrate;
                        double k = (double)( pcr - first_pcr ) / slot;
                        // Distance to the nearest slot. At 2 Mbit/s a slot is 20304 ticks, so a
                        // PCR 40650 ticks after the first is 42 ticks past slot 2, about 1556 ns,
                        // and fails the 500 ns default.
                        err_ticks = ( k - llround( k ) ) * slot;
                        // Slots may go unused at variable rate, so a PCR may advance by more slots
                        // than there are packets, but not by fewer.
                        if( last_pcr >= 0 && llround( (double)( pcr - last_pcr ) / slot ) < (long long)( i - last_pcr_index ) )
                            c.error( "2.4 PCR_accuracy_error", "PCR advances less than the packets between" );
                    }
                    double err_ns = fabs( err_ticks ) / clock_hz * 1e9;
                    r.max_pcr_inaccuracy_ns = std::max( r.max_pcr_inaccuracy_ns, err_ns );
                    if( err_ns > lim.pcr_accuracy_ns )
                        c.error( "2.4 PCR_accuracy_error", std::to_string( err_ns ) + " ns at packet " + std::to_string( i ) );
                    last_pcr = pcr;
                    last_pcr_time = pcr_time;
                    last_pcr_index = i;
                }
            }
            pos = 5 + len;
        }

        /* 1.4: counters advance by one with each payload packet; packets without
         * payload repeat the last one; one duplicate is allowed. */
        auto it = last_cc.find( pid );
        if( it != last_cc.end() && !discontinuity )
        {
            int expect = ( afc & 1 ) ? ( it->second + 1 ) & 15 : it->second;
            if( cc != expect )
            {
                // The flag stays set until a counter matches again, so a second repeat in a row is
                // an error.
                if( ( afc & 1 ) && cc == it->second && !dup_seen[pid] )
                    dup_seen[pid] = true;
                else
                    c.error( "1.4 Continuity_count_error", "PID " + std::to_string( pid ) + " counter " + std::to_string( cc ) +
                                                              " after " + std::to_string( it->second ) + " at packet " + std::to_string( i ) );
            }
            else
                dup_seen[pid] = false;
        }
        // Stored even after an error, so that one loss is reported once. It must follow the
        // message above, which reads the old value through the iterator.
        last_cc[pid] = cc;

        if( es_pids.count( pid ) || pid == pcr_pid )
        {
            // A PID that carries PCRs alone has no start time from the PMT, so it is not timed
            // here.
            if( es_pids.count( pid ) && t - last_seen[pid] > lim.pid_interval )
                c.error( "1.6 PID_error", "PID " + std::to_string( pid ) );
            last_seen[pid] = t;
        }

        if( pid == 0 )
        {
            if( pusi )
            {
                if( last_pat >= 0 )
                {
                    r.max_pat_interval = std::max( r.max_pat_interval, t - last_pat );
                    if( t - last_pat > lim.pat_interval )
                        c.error( "1.3 PAT_error", "interval " + std::to_string( t - last_pat ) );
                }
                last_pat = t;
            }
        }
        if( pmt_pids.count( pid ) && pusi )
        {
            if( last_pmt >= 0 )
            {
                r.max_pmt_interval = std::max( r.max_pmt_interval, t - last_pmt );
                if( t - last_pmt > lim.pmt_interval )
                    c.error( "1.5 PMT_error", "interval " + std::to_string( t - last_pmt ) );
            }
            last_pmt = t;
        }

        // A wrong length byte can push pos as far as 5 + 255 = 260, and the payload pointer must
        // not leave the packet. Counters and intervals are updated by now, so skipping here loses
        // nothing.
        if( !( afc & 1 ) || pos >= 188 )
            continue;
        const uint8_t *pl = p + pos;
        int size = 188 - pos;
        if( pid == 0 || pmt_pids.count( pid ) )
        {
            section_assembler &a = sections[pid];
            if( pusi )
            {
                // The pointer gives the number of bytes before the new section. They end the one
                // in progress, which has to be handed over before the buffer is reused.
                int ptr = pl[0];
                if( a.active )
                {
                    a.buf.insert( a.buf.end(), pl + 1, pl + 1 + ptr );
                    section_done( pid, a.buf, t );
                }
                a.buf.assign( pl + 1 + ptr, pl + size );
                a.active = true;
            }
            else if( a.active )
                a.buf.insert( a.buf.end(), pl, pl + size );
            if( a.active && a.buf.size() >= 3 )
            {
                size_t len = 3 + ( ( ( a.buf[1] & 0x0F ) << 8 ) | a.buf[2] );
                if( a.buf.size() >= len )
                {
                    // Cuts off the stuffing after the section. Clearing active then makes later
                    // packets without a start flag be ignored until a new section begins.
                    a.buf.resize( len );
                    section_done( pid, a.buf, t );
                    a.active = false;
                }
            }
            continue;
        }
        // 14 bytes cover the nine-byte fixed PES header and the five PTS bytes.
        if( es_pids.count( pid ) && pusi && size >= 14 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 )
        {
            r.pes_starts++;
            if( pl[7] & 0x80 )
            {
                (void)read_pts( pl + 9 );
                auto lt = last_pts_time.find( pid );
                if( lt != last_pts_time.end() )
                {
                    // This is the time between packets that carry a PTS, not the difference of the
                    // PTS values, so reordered frames do not disturb it.
                    double interval = t - lt->second;
                    r.max_pts_interval[pid] = std::max( r.max_pts_interval[pid], interval );
                    if( interval > lim.pts_interval )
                        c.error( "2.5 PTS_error", "PID " + std::to_string( pid ) + " interval " + std::to_string( interval ) );
                }
                last_pts_time[pid] = t;
            }
        }
    }
    // Intervals need two sightings, so a table or PCR that never appears has to be reported
    // separately.
    if( last_pat < 0 )
        c.error( "1.3 PAT_error", "no PAT" );
    if( last_pmt < 0 )
        c.error( "1.5 PMT_error", "no PMT" );
    if( last_pcr < 0 )
        c.error( "2.3 PCR_error", "no PCR" );
    return r;
}

} // namespace tr101290
