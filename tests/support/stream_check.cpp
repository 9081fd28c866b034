/*
 * Shells out to the FFmpeg program and judges an encoded stream by what comes back. One path
 * decodes to raw pictures and compares them byte for byte with the encoder's reconstruction, with
 * a second run that tells a difference in the decoder's vector code from a real mismatch. Another
 * reads macroblock types and QPs from the decoder's debug report, and a third reads header fields
 * from a bitstream trace. The text of a run is the data here, so parsing rests on FFmpeg's log
 * layout. The trace must be taken before its fields can be searched.
 */
#include "tests/support/stream_check.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <vector>

#include "tests/support/test_support.h"

namespace pellix_test {

// Makes one shell word of s. A single quote cannot be escaped inside single quotes, so it closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
static std::string quote( const std::string &s )
{
    std::string q = "'";
    for( char c : s )
    {
        if( c == '\'' )
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// decoder_options goes into the command unquoted, so it may hold several arguments and the shell
// splits them. The decoded pictures are written beside the stream and removed only after a full
// match; after a difference they stay for inspection.
stream_check_result_t decode_and_compare( const std::string &stream, const std::string &recon, int width, int height,
                                          const std::string &decoder_options )
{
    stream_check_result_t r;
    std::string decoded = stream + ".decoded.yuv";
    std::string log;
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -v error " + decoder_options +
                              " -err_detect +crccheck+bitstream+buffer+explode"
                              " -xerror -i " + quote( stream ) + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + quote( decoded ), &log );
    // At "-v error" a good run prints nothing, so any output counts as failure even when the exit
    // status is 0.
    if( status != 0 || !log.empty() )
    {
        r.message = "strict decode failed (status " + std::to_string( status ) + "): " + log;
        return r;
    }
    std::vector<uint8_t> a, b;
    if( !read_file( decoded, a ) || !read_file( recon, b ) )
    {
        r.message = "cannot read the decoded pictures or the reconstruction";
        return r;
    }
    // Bytes of one 4:2:0 picture: 176x144 gives 25344 luma and 6336 for each chroma plane, 38016
    // in all. The halves round down, so width and height are expected to be even.
    const size_t luma = (size_t)width * height;
    const size_t chroma = (size_t)( width / 2 ) * ( height / 2 );
    const size_t frame = luma + 2 * chroma;
    // The zero test comes first because the two remainders would otherwise divide by zero.
    if( frame == 0 || a.size() % frame || b.size() % frame )
    {
        r.message = "sizes are not whole pictures: decoded " + std::to_string( a.size() ) + ", reconstruction " +
                    std::to_string( b.size() ) + ", picture " + std::to_string( frame );
        return r;
    }
    // Set before the counts are compared, so a result that fails there still tells how many
    // pictures were decoded.
    r.frames = (int)( a.size() / frame );
    if( a.size() != b.size() )
    {
        r.message = "decoded " + std::to_string( a.size() / frame ) + " pictures, reconstruction has " +
                    std::to_string( b.size() / frame );
        return r;
    }
    for( size_t i = 0; i < a.size(); i++ )
        if( a[i] != b[i] )
        {
            size_t f = i / frame, o = i % frame;
            const char *plane = o < luma ? "Y" : o < luma + chroma ? "U" : "V";
            // Offset within the plane, then split by the plane's width into x and y. At 176x144,
            // byte 32000 of a picture lies past Y and U (31680), so it is V offset 320, and with
            // rows of 88 that is (56,3).
            size_t po = o < luma ? o : o < luma + chroma ? o - luma : o - luma - chroma;
            int pw = o < luma ? width : width / 2;
            char buf[200];
            snprintf( buf, sizeof(buf), "picture %zu plane %s at (%zu,%zu): decoded %d, reconstruction %d",
                      f, plane, po % pw, po / pw, a[i], b[i] );
            r.message = buf;
            return r;
        }
    r.ok = true;
    r.message = std::to_string( r.frames ) + " pictures identical";
    remove( decoded.c_str() );
    return r;
}

stream_check_result_t decode_and_compare_scaled( const std::string &stream, const std::string &recon, int width, int height,
                                                 int intra4_luma_dc )
{
    // The run without CPU extensions comes first and is the reference: if it differs too, the
    // vector code is not the cause and its failure is final.
    stream_check_result_t c = decode_and_compare( stream, recon, width, height, "-cpuflags 0" );
    if( !c.ok )
    {
        c.message = "FFmpeg's C routines: " + c.message;
        return c;
    }
    stream_check_result_t v = decode_and_compare( stream, recon, width, height );
    if( v.ok )
        return v;
    /* The slice QPs of the stream, and the largest multiplier at them. */
    std::string trace;
    if( !trace_headers( stream, &trace ) )
    {
        v.message += " (and the headers do not parse)";
        return v;
    }
    long init = trace_field( trace, "pic_init_qp_minus26" );
    static const int norm_adjust_dc[6] = { 10, 11, 13, 14, 16, 18 };
    long worst = 0;
    int worst_qp = -1, slices = 0;
    size_t pos = 0, next = 0;
    long delta;
    // Visits the slices in stream order, each search resuming where the last hit ended. Without a
    // pic_init_qp_minus26 the loop never runs and slices stays 0.
    while( init != trace_absent && ( delta = trace_field( trace, "slice_qp_delta", pos, &next ) ) != trace_absent )
    {
        int qp = (int)( 26 + init + delta );
        // With intra4_luma_dc 16, QP 33 gives (16 * 14) << 7 = 28672, which still fits 16 signed
        // bits, while QP 34 gives (16 * 16) << 7 = 32768, which does not. A QP outside 0 to 51
        // counts as 0 and never indexes the table.
        long m = qp >= 0 && qp <= 51 ? ( (long)intra4_luma_dc * norm_adjust_dc[qp % 6] ) << ( qp / 6 + 2 ) : 0;
        if( m > worst )
            worst = m, worst_qp = qp;
        slices++;
        pos = next;
    }
    // The difference is excused only when a slice was found and its multiplier passes 32767;
    // otherwise the failed vector result is returned.
    if( !slices || worst <= 32767 )
    {
        v.message = "FFmpeg's vector routines: " + v.message + " (the C routines decode it exactly, but no luma DC "
                    "multiplier of the stream exceeds 16 bits: not the known decoder shortcut)";
        return v;
    }
    c.message = "decoded exactly by FFmpeg's C routines; its x86 luma DC dequantisation, which drops the low bits of "
                "multipliers above 32767 (here " + std::to_string( worst ) + " at QP " + std::to_string( worst_qp ) +
                "), differs: a decoder shortcut, not an encoder fault (" + v.message + ")";
    // c is the passing C result, so ok stays true and this flag is what sets the case apart from a
    // plain match.
    c.decoder_shortcut = true;
    return c;
}

namespace {

/* Runs FFmpeg's decoder with -debug `flag` and hands every report line of
 * each decoded picture (mb_height of them) to `row`, after `new_picture`.
 * The pictures decoded while probing the input come first and are decoded
 * again after the stream mapping, so only those after it count.  False when
 * the decoder fails, a picture's report is not whole or `row` refuses a
 * line. */
bool decoder_debug_rows( const std::string &stream, const char *flag, int mb_height, std::string *log_out,
                         const std::function<void()> &new_picture, const std::function<bool( std::string & )> &row )
{
    std::string log;
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -nostats -hide_banner -threads 1 -debug " + flag +
                              " -i " + quote( stream ) + " -f null -", &log );
    // Handed out before any check, so the caller has the log when the run fails as well.
    if( log_out )
        *log_out = log;
    if( status != 0 )
        return false;
    int rows_left = 0, pictures = 0;
    size_t start = log.find( "\nStream mapping:" );
    if( start == std::string::npos )
        return false;
    while( start < log.size() )
    {
        size_t eol = log.find( '\n', start );
        if( eol == std::string::npos )
            eol = log.size();
        std::string line = log.substr( start, eol - start );
        start = eol + 1;
        size_t b = line.find( "] " );
        // rfind from position 0 can only match at the very start, so a nonzero result means that
        // the line is not from the h264 decoder.
        if( line.rfind( "[h264 @ ", 0 ) || b == std::string::npos )
            continue;
        std::string text = line.substr( b + 2 );
        if( text.rfind( "New frame, type: ", 0 ) == 0 )
        {
            // A new picture while rows are still due means that the previous report was cut short.
            if( rows_left )
                return false;
            new_picture();
            pictures++;
            rows_left = mb_height;
            continue;
        }
        // Once a picture has its mb_height rows, further decoder lines are ignored until the next
        // picture begins.
        if( !rows_left )
            continue;
        if( !row( text ) )
            return false;
        rows_left--;
    }
    return !rows_left && pictures;
}

} // namespace

// Each picture becomes one string of three characters per macroblock in raster order, so
// macroblock (x,y) starts at 3 * (y * mb_width + x). On false, pictures may hold a partial result.
bool decoded_mb_types( const std::string &stream, int mb_width, int mb_height, std::vector<std::string> *pictures,
                       std::string *log_out )
{
    pictures->clear();
    const size_t width = 3 * (size_t)mb_width;
    return decoder_debug_rows( stream, "mb_type", mb_height, log_out, [&] { pictures->emplace_back(); },
        [&]( std::string &text ) {
            // A row may lack up to two trailing characters: for 11 macroblocks, lengths 31 to 33
            // pass. Padding to the full width keeps the later rows aligned.
            if( text.size() > width || text.size() + 2 < width )
                return false;
            text.resize( width, ' ' );
            pictures->back() += text;
            return true;
        } );
}

// Each picture becomes mb_width * mb_height QPs in raster order.
bool decoded_mb_qps( const std::string &stream, int mb_width, int mb_height, std::vector<std::vector<int>> *pictures,
                     std::string *log_out )
{
    pictures->clear();
    return decoder_debug_rows( stream, "qp", mb_height, log_out, [&] { pictures->emplace_back(); },
        [&]( std::string &text ) {
            /* Two columns per macroblock ("%2d"). */
            if( text.size() != 2 * (size_t)mb_width )
                return false;
            for( int x = 0; x < mb_width; x++ )
            {
                std::string v = text.substr( 2 * x, 2 );
                char *end;
                long qp = strtol( v.c_str(), &end, 10 );
                // strtol skips the leading blank of " 8"; a stray character or two blanks leave
                // end on a nonzero character and refuse the row.
                if( *end || qp < 0 || qp > 51 )
                    return false;
                pictures->back().push_back( (int)qp );
            }
            return true;
        } );
}

// Copies the video without decoding it while the filter prints each header field. The info level
// is needed for those lines to appear, and out receives the log on failure too.
bool trace_headers( const std::string &stream, std::string *out )
{
    std::string log;
    /* Without -xerror FFmpeg exits 0 even when the filter could not parse
     * a unit; the messages are checked as well. */
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -hide_banner -v info -xerror -i " + quote( stream ) +
                              " -c:v copy -bsf:v trace_headers -f null -", &log );
    *out = log;
    return status == 0 && log.find( "Failed to read unit" ) == std::string::npos &&
           log.find( "Error applying bitstream filters" ) == std::string::npos &&
           log.find( "Invalid data found" ) == std::string::npos;
}

// Returns the number after the last "= " on the first line at or after from that names the field.
// The spaces around the name keep a longer name that contains it from matching. next is set to the
// end of that line, and is left alone when nothing is found.
long trace_field( const std::string &trace, const std::string &field, size_t from, size_t *next )
{
    size_t pos = from;
    while( ( pos = trace.find( " " + field + " ", pos ) ) != std::string::npos )
    {
        size_t eol = trace.find( '\n', pos );
        std::string line = trace.substr( pos, eol == std::string::npos ? std::string::npos : eol - pos );
        size_t eq = line.rfind( "= " );
        if( eq != std::string::npos )
        {
            if( next )
                *next = eol == std::string::npos ? trace.size() : eol;
            return strtol( line.c_str() + eq + 2, nullptr, 10 );
        }
        // This line names the field but has no value, so the search steps past the match and goes
        // on.
        pos++;
    }
    return trace_absent;
}

std::vector<long> trace_values( const std::string &trace, const std::string &field )
{
    std::vector<long> v;
    size_t pos = 0;
    for( ;; )
    {
        // pos serves as both start and result: from is a copy, and each hit moves pos to the end
        // of its line, so no line is read twice.
        long x = trace_field( trace, field, pos, &pos );
        if( x == trace_absent )
            return v;
        v.push_back( x );
    }
}

} // namespace pellix_test
