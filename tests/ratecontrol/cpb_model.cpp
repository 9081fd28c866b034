/*
 * Rebuilds a stream's HRD timing from two independent readings and replays the decoder buffer
 * against it. read_hrd_stream first cuts the bytes into access units to get their sizes, then
 * walks the text trace for rates and delays, pairing the two by counting access-unit delimiters.
 * It finishes by turning the delays into removal times in seconds. check_cpb relies on those times
 * and on the sizes, so it is meaningful only after a successful read.
 */
#include "tests/ratecontrol/cpb_model.h"

#include <math.h>
#include <stdlib.h>

#include <sstream>

#include "tests/pipeline/pipeline_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

namespace rc_test {

namespace {

/* The value of a trace line "<bits> <field> <bits> = <value>" when it
 * names this field. */
bool line_field( const std::string &line, const char *field, long *value )
{
    // The spaces on both sides force a whole-name match: "cpb_removal_delay" must not hit a line
    // for "initial_cpb_removal_delay[0]".
    std::string f = std::string( " " ) + field + " ";
    size_t p = line.find( f );
    if( p == std::string::npos )
        return false;
    size_t eq = line.rfind( "= " );
    if( eq == std::string::npos || eq < p )
        return false;
    *value = strtol( line.c_str() + eq + 2, nullptr, 10 );
    return true;
}

} // namespace

// Units are appended to s and unset fields are recognised by their defaults, so pass a freshly
// constructed hrd_stream_t. After a false return it may be partly filled.
bool read_hrd_stream( const std::string &path, hrd_stream_t *s, std::string *error )
{
    std::vector<uint8_t> bytes;
    if( !pellix_test::read_file( path, bytes ) )
    {
        *error = "cannot read " + path;
        return false;
    }
    std::vector<pellix_test::annexb_nal_t> nals = pellix_test::parse_annexb( bytes );
    for( size_t i = 0; i < nals.size(); i++ )
    {
        // The offset lies just past the start code, so 3 or 4 bytes are taken back. Each NAL unit
        // runs up to the next one's start code, so no byte between them is lost from the count.
        size_t start = nals[i].offset - ( nals[i].b_long ? 4 : 3 );
        size_t end = i + 1 < nals.size() ? nals[i + 1].offset - ( nals[i + 1].b_long ? 4 : 3 ) : bytes.size();
        if( nals[i].type == 9 )
            s->units.emplace_back();
        if( s->units.empty() )
        {
            *error = "the stream does not start with an access-unit delimiter";
            return false;
        }
        s->units.back().bits += 8 * (int64_t)( end - start );
        if( nals[i].type == 12 )
            s->units.back().filler_sizes.push_back( (int)( end - start ) );
    }

    std::string trace;
    if( !pellix_test::trace_headers( path, &trace ) )
    {
        *error = "trace_headers refused the stream";
        return false;
    }
    std::istringstream in( trace );
    std::string line;
    long v, brv = -1, brs = -1, csv = -1, css = -1;
    int au = -1;
    while( std::getline( in, line ) )
    {
        if( line_field( line, "nal_unit_type", &v ) )
        {
            // Counting on type 9, as the byte pass does, makes au the index of the same unit in
            // s->units.
            if( v == 9 )
                au++;
            continue;
        }
        if( line_field( line, "bit_rate_value_minus1[0]", &v ) ) brv = v;
        else if( line_field( line, "bit_rate_scale", &v ) ) brs = v;
        else if( line_field( line, "cpb_size_value_minus1[0]", &v ) ) csv = v;
        else if( line_field( line, "cpb_size_scale", &v ) ) css = v;
        else if( line_field( line, "cbr_flag[0]", &v ) ) s->cbr = (int)v;
        else if( line_field( line, "num_units_in_tick", &v ) ) s->num_units_in_tick = v;
        else if( line_field( line, "time_scale", &v ) ) s->time_scale = v;
        else if( au >= 0 && au < (int)s->units.size() )
        {
            access_unit_t &u = s->units[au];
            if( line_field( line, "initial_cpb_removal_delay[0]", &v ) ) u.init_delay = v;
            else if( line_field( line, "initial_cpb_removal_delay_offset[0]", &v ) ) u.init_delay_offset = v;
            else if( line_field( line, "cpb_removal_delay", &v ) ) u.cpb_removal_delay = v;
            else if( line_field( line, "dpb_output_delay", &v ) ) u.dpb_output_delay = v;
        }
    }
    if( au + 1 != (int)s->units.size() )
    {
        *error = "the trace and the bytes disagree on the access units";
        return false;
    }
    if( brv < 0 || brs < 0 || csv < 0 || css < 0 || s->cbr < 0 || !s->time_scale || !s->num_units_in_tick )
    {
        *error = "no NAL HRD parameters in the SPS";
        return false;
    }
    // For example, a stored value of 39061 with scale 0 gives 39062 << 6 = 2499968 bit/s.
    s->bit_rate = ( brv + 1 ) << ( 6 + brs );
    s->cpb_size = ( csv + 1 ) << ( 4 + css );

    /* Removal times: the first unit after its initial delay, every other
     * one its removal delay after the start of the last buffering period. */
    double tc = (double)s->num_units_in_tick / s->time_scale;
    double period_start = 0;
    for( size_t n = 0; n < s->units.size(); n++ )
    {
        access_unit_t &u = s->units[n];
        if( u.cpb_removal_delay < 0 || ( n == 0 && u.init_delay < 0 ) )
        {
            *error = "access unit " + std::to_string( n ) + " lacks its timing";
            return false;
        }
        // With a tick of 1/50 s, a removal delay of 2 puts the unit 0.04 s after period_start. A
        // unit that opens a new period is itself timed from the previous one, so period_start
        // moves only afterwards.
        u.removal = n == 0 ? u.init_delay / 90000.0 : period_start + tc * u.cpb_removal_delay;
        if( u.init_delay >= 0 )
            period_start = u.removal;
    }
    return true;
}

std::string check_cpb( const hrd_stream_t &s )
{
    if( s.units.empty() )
        return "no access units";
    const double rate = (double)s.bit_rate, size = (double)s.cpb_size;
    /* The initial delay is rounded to 90 kHz ticks; a few bits either way. */
    const double tol = rate / 90000.0 + 16;
    std::ostringstream msg;
    if( s.cbr )
    {
        // Arrival never pauses here, so the fill peaks just before each removal, and testing at
        // those instants is enough to catch an overflow.
        double removed = 0;
        for( size_t n = 0; n < s.units.size(); n++ )
        {
            const access_unit_t &u = s.units[n];
            double arrived = rate * u.removal;
            double fill = arrived - removed;
            if( fill + tol < u.bits )
            {
                msg << "underflow at unit " << n << ": " << fill << " bits in the buffer, " << u.bits << " needed";
                return msg.str();
            }
            if( fill > size + tol )
            {
                msg << "overflow at unit " << n << ": " << fill << " bits in a " << size << "-bit buffer";
                return msg.str();
            }
            removed += u.bits;
        }
        return "";
    }
    double fill = 0, t = 0;
    for( size_t n = 0; n < s.units.size(); n++ )
    {
        const access_unit_t &u = s.units[n];
        // The cap models the pause: 90000 bits plus 16000 arriving into a 100000-bit buffer leaves
        // 100000. Overflow therefore cannot occur in this branch, and only underflow is tested.
        fill = std::min( size, fill + rate * ( u.removal - t ) );
        t = u.removal;
        if( fill + tol < u.bits )
        {
            msg << "underflow at unit " << n << ": " << fill << " bits in the buffer, " << u.bits << " needed";
            return msg.str();
        }
        fill -= u.bits;
    }
    return "";
}

} // namespace rc_test
