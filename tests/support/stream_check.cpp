#include "tests/support/stream_check.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "tests/support/test_support.h"

namespace pellix_test {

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

stream_check_result_t decode_and_compare( const std::string &stream, const std::string &recon, int width, int height )
{
    stream_check_result_t r;
    std::string decoded = stream + ".decoded.yuv";
    std::string log;
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -v error -err_detect +crccheck+bitstream+buffer+explode"
                              " -xerror -i " + quote( stream ) + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + quote( decoded ), &log );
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
    const size_t luma = (size_t)width * height;
    const size_t chroma = (size_t)( width / 2 ) * ( height / 2 );
    const size_t frame = luma + 2 * chroma;
    if( frame == 0 || a.size() % frame || b.size() % frame )
    {
        r.message = "sizes are not whole pictures: decoded " + std::to_string( a.size() ) + ", reconstruction " +
                    std::to_string( b.size() ) + ", picture " + std::to_string( frame );
        return r;
    }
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

bool trace_headers( const std::string &stream, std::string *out )
{
    std::string log;
    int status = run_command( quote( ffmpeg_bin() ) + " -nostdin -hide_banner -v info -i " + quote( stream ) +
                              " -c:v copy -bsf:v trace_headers -f null -", &log );
    *out = log;
    return status == 0;
}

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
        pos++;
    }
    return -1;
}

} // namespace pellix_test
