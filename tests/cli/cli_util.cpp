/*
 * Helpers the command-line tests share, in three groups: running the built program through a
 * shell, synthesising small clips, and reading results back from logs, files and coded streams.
 * Commands pass through quote() and run_shell(), which gather status and output into one
 * run_result_t. make_y4m() wraps the planar pictures of make_frames(), so both give the same
 * pictures for the same size, subsampling and seed at 8 bits. The stream readers call FFmpeg tools
 * and parse their text. Apart from the files they write, the functions keep no state between
 * calls.
 */
#include "tests/cli/cli_util.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace cli_test {

/* CAVLC until CABAC is wired into the encoder; constant QP keeps the lookahead
 * short; one thread. */
const char *const base_opts = "--no-cabac --qp 26 --bframes 0 --threads 1";

std::string pellix_bin()
{
    return binary_dir() + "/pellix";
}

std::string quote( const std::string &s )
{
    // Inside single quotes the shell treats no character specially, so only the quote itself needs
    // work: close, escaped quote, reopen. a'b becomes 'a'\''b'.
    std::string q = "'";
    for( char c : s )
        q += c == '\'' ? std::string( "'\\''" ) : std::string( 1, c );
    return q + "'";
}

run_result_t run_shell( const std::string &dir, const std::string &cmd )
{
    run_result_t r;
    // cmd is quoted as one argument of the inner sh, so its pipes and redirections all run under
    // the time limit and inside dir. The && keeps cmd from running elsewhere when cd fails, and
    // KILL cannot be caught by a stuck program.
    r.status = run_command( "cd " + quote( dir ) + " && timeout -s KILL 300 sh -c " + quote( cmd ), &r.out );
    return r;
}

run_result_t run_pellix( const std::string &dir, const std::string &args )
{
    return run_shell( dir, quote( pellix_bin() ) + " " + args );
}

std::vector<uint8_t> make_frames( int w, int h, int frames, int cw, int ch, int depth, uint32_t seed )
{
    const int bytes = depth > 8 ? 2 : 1;
    const int max = ( 1 << depth ) - 1;
    std::vector<uint8_t> v;
    // The same seed and sizes repeat the same bytes, since the generator is local to the call.
    rng_t rng( seed );
    for( int n = 0; n < frames; n++ )
        for( int p = 0; p < 3; p++ )
        {
            // Plane 0 is luma at full size; planes 1 and 2 are divided by cw and ch, rounding
            // down.
            int pw = p ? w / cw : w, ph = p ? h / ch : h;
            for( int y = 0; y < ph; y++ )
                for( int x = 0; x < pw; x++ )
                {
                    /* A moving gradient with a little noise. */
                    int base = ( ( x * 3 + y * 2 + n * 5 + p * 60 ) & 255 ) + (int)( rng.next() % 9 ) - 4;
                    int val = base << ( depth - 8 );
                    // The noise takes base from -4 to 259, so both ends need clamping. At depth
                    // 10, 259 << 2 is 1036 and becomes 1023; unclamped it would spill past the
                    // sample's range.
                    val = val < 0 ? 0 : val > max ? max : val;
                    v.push_back( (uint8_t)( val & 255 ) );
                    if( bytes == 2 )
                        v.push_back( (uint8_t)( val >> 8 ) );
                }
        }
    return v;
}

std::vector<uint8_t> make_y4m( int w, int h, int frames, const std::string &ctag, int fps_num, int fps_den, uint32_t seed )
{
    // Any tag other than exactly 422 or 444, the empty one included, gets 4:2:0 pictures.
    int cw = 2, ch = 2;
    if( ctag == "422" )
        ch = 1;
    else if( ctag == "444" )
        cw = ch = 1;
    std::vector<uint8_t> raw = make_frames( w, h, frames, cw, ch, 8, seed );
    std::string head = "YUV4MPEG2 W" + std::to_string( w ) + " H" + std::to_string( h ) + " F" + std::to_string( fps_num ) +
                       ":" + std::to_string( fps_den ) + " Ip A1:1" + ( ctag.empty() ? "" : " C" + ctag ) + "\n";
    std::vector<uint8_t> v( head.begin(), head.end() );
    // frames must be at least 1, as it divides here. A 64x48 4:2:0 picture takes 4608 bytes.
    size_t frame = raw.size() / frames;
    for( int n = 0; n < frames; n++ )
    {
        static const char marker[] = "FRAME\n";
        // Six bytes, so that the string's terminating zero stays out of the file.
        v.insert( v.end(), marker, marker + 6 );
        v.insert( v.end(), raw.begin() + n * frame, raw.begin() + ( n + 1 ) * frame );
    }
    return v;
}

bool write_bytes( const std::string &path, const std::vector<uint8_t> &data )
{
    return write_file( path, data.data(), data.size() );
}

std::string read_text( const std::string &path )
{
    std::ifstream f( path, std::ios::binary );
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long file_size( const std::string &path )
{
    struct stat st;
    // -1 tells a file that cannot be examined from an empty one, which gives 0.
    return stat( path.c_str(), &st ) ? -1 : (long)st.st_size;
}

bool summary( const std::string &log, int *frames, double *fps, double *kbps )
{
    // Searches backwards, so a later summary wins over earlier lines, and text that starts alike
    // but lacks the three numbers is passed over.
    size_t pos = log.rfind( "encoded " );
    while( pos != std::string::npos )
    {
        if( sscanf( log.c_str() + pos, "encoded %d frames, %lf fps, %lf kb/s", frames, fps, kbps ) == 3 )
            return true;
        // At position 0, pos - 1 would wrap to npos and restart the search from the end, without
        // end.
        if( !pos )
            break;
        pos = log.rfind( "encoded ", pos - 1 );
    }
    return false;
}

bool coded_pictures( const std::string &stream, std::vector<coded_pic_t> *pics, std::string *trace )
{
    std::string t;
    if( !trace_headers( stream, &t ) )
        return false;
    if( trace )
        *trace = t;
    // Cleared only once the trace has succeeded; on failure the caller's list is left as it was.
    pics->clear();
    std::istringstream in( t );
    std::string line;
    int nal_type = -1, pic_init_qp = 26, pic_struct = -1;
    coded_pic_t *cur = nullptr;
    while( std::getline( in, line ) )
    {
        size_t b = line.find( "] " ), eq = line.rfind( " = " );
        if( b == std::string::npos || eq == std::string::npos )
            continue;
        std::istringstream fields( line.substr( b + 2 ) );
        std::string pos, name;
        fields >> pos >> name;
        // Skips the three characters of " = ". Taking the last " = " on the line leaves the bits
        // printed before it out of the number.
        long value = strtol( line.c_str() + eq + 3, nullptr, 10 );
        if( name == "nal_unit_type" )
        {
            // Each NAL unit ends the previous picture's fields. Only types 1 and 5 open a new
            // entry, so slice fields in other units are ignored.
            nal_type = (int)value;
            cur = nullptr;
            if( nal_type == 1 || nal_type == 5 )
            {
                pics->emplace_back();
                cur = &pics->back();
                cur->nal_type = nal_type;
                // The value waits here from the SEI until the next slice, then is reset so that a
                // picture without its own SEI shows -1.
                cur->pic_struct = pic_struct;
                pic_struct = -1;
            }
        }
        else if( name == "pic_init_qp_minus26" )
            pic_init_qp = 26 + (int)value;
        else if( name == "pic_struct" && nal_type == 6 )
            pic_struct = (int)value;
        else if( cur && name == "slice_type" )
            cur->slice_type = (int)value;
        else if( cur && name == "slice_qp_delta" )
            cur->qp = pic_init_qp + (int)value;
    }
    return true;
}

std::string decode_exact( const std::string &stream, const std::string &recon, int width, int height, int *frames )
{
    *frames = 0;
    std::string decoded = stream + ".passthrough.yuv", log;
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode"
                              " -xerror -i " + quote( stream ) + " -fps_mode passthrough -enc_time_base -1 -f rawvideo -pix_fmt yuv420p -y " +
                              quote( decoded ), &log );
    // Any logged text fails the check even with status 0, since at this log level only errors are
    // printed.
    if( status || !log.empty() )
        return "strict decode failed: " + log;
    std::vector<uint8_t> a, b;
    if( !read_file( decoded, a ) || !read_file( recon, b ) )
        return "cannot read the pictures";
    size_t frame = (size_t)width * height * 3 / 2;
    *frames = (int)( a.size() / frame );
    // The sizes are compared in bytes, so a partial last picture is caught too, though the counts
    // in the message round down.
    if( a.size() != b.size() )
        return "decoded " + std::to_string( a.size() / frame ) + " pictures, reconstruction has " + std::to_string( b.size() / frame );
    for( size_t i = 0; i < a.size(); i++ )
        if( a[i] != b[i] )
            return "picture " + std::to_string( i / frame ) + " differs at byte " + std::to_string( i % frame );
    return "";
}

bool packet_times( const std::string &stream, std::vector<double> *times )
{
    std::string out;
    // p=0 drops the section name, which leaves the bare time at the start of each line for strtod.
    int status = run_command( quote( ffprobe_bin() ) + " -v error -show_entries packet=pts_time -of csv=p=0 " +
                              quote( stream ), &out );
    if( status )
        return false;
    times->clear();
    std::istringstream in( out );
    std::string line;
    while( std::getline( in, line ) )
        if( !line.empty() )
            times->push_back( strtod( line.c_str(), nullptr ) );
    return true;
}

bool aborted_counts( const std::string &err, int *in_frames, int *out_frames )
{
    size_t pos = err.find( "aborted at input frame " );
    // Both numbers must be read; a line cut off after the first gives false.
    return pos != std::string::npos &&
           sscanf( err.c_str() + pos, "aborted at input frame %d, output frame %d", in_frames, out_frames ) == 2;
}

int keep_coded_pictures( const std::string &recon, const std::string &kept, int width, int height )
{
    std::vector<uint8_t> dump, coded;
    const size_t picture = (size_t)width * height * 3 / 2;
    if( !read_file( recon, dump ) || dump.size() % picture )
        return -1;
    int empty = 0;
    for( size_t off = 0; off < dump.size(); off += picture )
    {
        // An ordinary black picture has chroma near 128, so it is not all zero and is kept as
        // coded.
        if( std::all_of( dump.begin() + off, dump.begin() + off + picture, []( uint8_t v ) { return !v; } ) )
            empty++;
        else
            coded.insert( coded.end(), dump.begin() + off, dump.begin() + off + picture );
    }
    return write_file( kept, coded.data(), coded.size() ) ? empty : -1;
}

} // namespace cli_test
