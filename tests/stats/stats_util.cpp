/*
 * Converts statistics text to lines and back, and lengthens a short clip by cutting it into
 * pictures and replaying them in alternating directions. The helpers keep no state between calls.
 */
#include "tests/stats/stats_util.h"

#include <gtest/gtest.h>

#include "tests/cli/cli_util.h"
#include "tests/support/test_support.h"

namespace stats_test {

std::vector<std::string> split_lines( const std::string &t )
{
    std::vector<std::string> v;
    size_t pos = 0;
    while( pos < t.size() )
    {
        size_t e = t.find( '\n', pos );
        // Without a final newline, e is npos and the oversized count is clamped, so the partial
        // last line is kept.
        v.push_back( t.substr( pos, e - pos ) );
        pos = e == std::string::npos ? t.size() : e + 1;
    }
    return v;
}

std::string join_lines( const std::vector<std::string> &v )
{
    std::string s;
    for( const std::string &l : v )
        s += l + "\n";
    return s;
}

std::string looped_bus_y4m( int frames )
{
    std::string d = cli_test::read_text( pellix_test::media_path( "bus_qcif_15fps_75f.y4m" ) );
    size_t nl = d.find( '\n' ) + 1;
    std::vector<std::string> pics;
    for( size_t p = d.find( "FRAME\n", nl ); p != std::string::npos; )
    {
        // Skips the 6-byte marker at p, which would otherwise match again.
        size_t q = d.find( "FRAME\n", p + 6 );
        pics.push_back( d.substr( p, q == std::string::npos ? std::string::npos : q - p ) );
        p = q;
    }
    EXPECT_EQ( pics.size(), 75u );
    EXPECT_EQ( frames % 75, 0 );
    if( pics.size() != 75 || frames % 75 )
        return "";
    std::string out = d.substr( 0, nl );
    // Odd rounds run backwards: 150 frames give 0..74, then 74..0.
    for( int r = 0; r < frames / 75; r++ )
        for( int i = 0; i < 75; i++ )
            out += pics[r % 2 ? 74 - i : i];
    return out;
}

} // namespace stats_test
