/* Inputs and settings that used to crash, hang or lose pictures without a
 * word: each one either gives a stream that decodes exactly to --dump-yuv or
 * stops with a message and a non-zero exit. */
#include <gtest/gtest.h>

#include <string.h>

#include "tests/cli/cli_util.h"
#include "tests/support/stream_check.h"
#include "tests/support/test_support.h"

using namespace cli_test;
using namespace pellix_test;

namespace {

/* The run neither crashed nor drew a sanitizer report. */
void expect_clean( const run_result_t &r )
{
    EXPECT_EQ( r.out.find( "Sanitizer" ), std::string::npos ) << r.out;
    EXPECT_EQ( r.out.find( "runtime error" ), std::string::npos ) << r.out;
}

/* Encodes with `args` (input and options), then checks the exit status, the
 * summary's count and the strict decode against the dump. */
void encode_and_check( const std::string &dir, const std::string &args, int w, int h, int frames,
                       const std::string &out = "out.264" )
{
    run_result_t r = run_pellix( dir, "--dump-yuv recon.yuv -o " + out + " " + args );
    expect_clean( r );
    ASSERT_EQ( r.status, 0 ) << r.out;
    int n = 0;
    double fps, kbps;
    ASSERT_TRUE( summary( r.out, &n, &fps, &kbps ) ) << r.out;
    EXPECT_EQ( n, frames );
    stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon.yuv", w, h );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, frames );
}

/* The NAL units of an Annex B stream, start codes removed. */
std::vector<std::vector<uint8_t>> annexb_units( const std::vector<uint8_t> &s )
{
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = std::string::npos;
    while( i + 3 <= s.size() )
    {
        if( s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 )
        {
            if( start != std::string::npos )
            {
                size_t end = i;
                while( end > start && s[end - 1] == 0 )
                    end--;
                units.emplace_back( s.begin() + start, s.begin() + end );
            }
            i += 3;
            start = i;
        }
        else
            i++;
    }
    if( start != std::string::npos && start < s.size() )
        units.emplace_back( s.begin() + start, s.end() );
    return units;
}

} // namespace

/* Pictures of 112 rows or fewer leave sliced threading one thread: the
 * picture is then written as one unthreaded slice. */
TEST( Reliability, SlicedThreadsOnAShortPicture )
{
    std::string dir = scratch_dir( "rel_sliced_short" );
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", make_y4m( 96, 112, 4 ) ) );
    ASSERT_TRUE( write_bytes( dir + "/low.y4m", make_y4m( 64, 48, 3 ) ) );
    struct { const char *args; int w, h, frames; } cases[] = {
        { "--sliced-threads --threads 4 --qp 26 in.y4m", 96, 112, 4 },
        { "--tune zerolatency --threads 8 in.y4m",       96, 112, 4 },
        { "--sliced-threads --no-cabac --qp 30 low.y4m", 64, 48, 3 },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.args );
        encode_and_check( dir, c.args, c.w, c.h, c.frames );
    }
}

/* Interlaced coding with a slice limit smaller than one macroblock pair:
 * each pair too large for the limit stands alone in its slice, the others
 * keep within the limit, and the stream decodes exactly. */
TEST( Reliability, SliceLimitBelowOnePair )
{
    std::string dir = scratch_dir( "rel_slice_pair" );
    const int limit = 100;
    struct { const char *args; } cases[] = {
        { "--tff" },
        { "--tff --no-cabac" },
        { "--bff --preset ultrafast" },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.args );
        std::string args = std::string( c.args ) + " --frames 2 --slice-max-size " + std::to_string( limit ) + " " +
                           quote( media_path( "foreman_cif_60f.y4m" ) );
        encode_and_check( dir, args, 352, 288, 2 );
        std::vector<uint8_t> s;
        ASSERT_TRUE( read_file( dir + "/out.264", s ) );
        std::string trace;
        ASSERT_TRUE( trace_headers( dir + "/out.264", &trace ) ) << trace;
        /* Slices in stream order with their first pair. */
        std::vector<long> first;
        size_t pos = 0, next = 0;
        long v;
        while( ( v = trace_field( trace, "first_mb_in_slice", pos, &next ) ) >= 0 )
        {
            first.push_back( v );
            pos = next;
        }
        std::vector<size_t> sizes;
        for( const auto &u : annexb_units( s ) )
            if( ( u[0] & 31 ) == 1 || ( u[0] & 31 ) == 5 )
                sizes.push_back( u.size() + 4 );
        ASSERT_EQ( first.size(), sizes.size() );
        ASSERT_GT( sizes.size(), 2u );
        int alone = 0;
        for( size_t i = 0; i < sizes.size(); i++ )
        {
            /* 22 x 9 pairs a picture. */
            long end = i + 1 < first.size() && first[i + 1] > first[i] ? first[i + 1] : 22 * 9;
            if( sizes[i] > (size_t)limit )
            {
                EXPECT_EQ( end - first[i], 1 ) << "slice " << i << " of " << sizes[i] << " bytes";
                alone++;
            }
        }
        EXPECT_GT( alone, 0 );
    }
}
