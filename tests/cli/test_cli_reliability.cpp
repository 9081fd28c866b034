/* Inputs and settings that used to crash, hang or lose pictures without a
 * word: each one either gives a stream that decodes exactly to --dump-yuv or
 * stops with a message and a non-zero exit. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

namespace {

/* A YUV4MPEG2 file of the make_frames pictures, with the given stream header
 * parameters and frame lines (taken in turn). */
std::vector<uint8_t> y4m_with_lines( int w, int h, int frames, const std::string &params,
                                     const std::vector<std::string> &lines )
{
    std::vector<uint8_t> raw = make_frames( w, h, frames );
    std::string head = "YUV4MPEG2 W" + std::to_string( w ) + " H" + std::to_string( h ) + params + "\n";
    std::vector<uint8_t> v( head.begin(), head.end() );
    size_t fs = (size_t)w * h * 3 / 2;
    for( int n = 0; n < frames; n++ )
    {
        const std::string &l = lines[n % lines.size()];
        v.insert( v.end(), l.begin(), l.end() );
        v.insert( v.end(), raw.begin() + n * fs, raw.begin() + ( n + 1 ) * fs );
    }
    return v;
}

/* The pictures `picks` of make_frames( w, h, frames ), one after another. */
std::vector<uint8_t> picked_frames( int w, int h, int frames, const std::vector<int> &picks )
{
    std::vector<uint8_t> raw = make_frames( w, h, frames ), out;
    size_t fs = (size_t)w * h * 3 / 2;
    for( int n : picks )
        out.insert( out.end(), raw.begin() + n * fs, raw.begin() + ( n + 1 ) * fs );
    return out;
}

} // namespace

/* Frame lines of differing lengths ("FRAME", "FRAME Ixyz", "FRAME
 * Xlonger=parameter", all legal) through a filter that skips frames: coded
 * losslessly, the stream holds exactly the input pictures selected, whether
 * read from a file or a pipe, with or without the input thread. */
TEST( Reliability, Y4mFrameLinesOfDifferingLengthsWithSkippingFilter )
{
    std::string dir = scratch_dir( "rel_y4m_lines" );
    const int w = 64, h = 48, frames = 9;
    ASSERT_TRUE( write_bytes( dir + "/in.y4m", y4m_with_lines( w, h, frames, " F25:1 Ip C420jpeg",
                                                               { "FRAME\n", "FRAME Ixyz\n", "FRAME Xlonger=parameter\n" } ) ) );
    std::vector<uint8_t> expect = picked_frames( w, h, frames, { 0, 2, 3, 5, 6, 8 } );
    const char *inputs[] = { "--threads 1 in.y4m", "--threads 4 in.y4m", "--threads 1 --demuxer y4m - < in.y4m" };
    for( const char *in : inputs )
    {
        SCOPED_TRACE( in );
        encode_and_check( dir, std::string( "--qp 0 --vf select_every:3,0,2 " ) + in, w, h, 6 );
        std::vector<uint8_t> recon;
        ASSERT_TRUE( read_file( dir + "/recon.yuv", recon ) );
        EXPECT_TRUE( recon == expect ) << "the coded pictures are not the input pictures selected";
    }
}

/* Long stream headers, as FFmpeg's yuv4mpegpipe writes them and longer, are
 * read; one past the limit is refused with the reason. */
TEST( Reliability, Y4mLongStreamHeaders )
{
    std::string dir = scratch_dir( "rel_y4m_long" );
    const int w = 64, h = 48;
    /* 84 characters for a 720p 30000/1001 source; here with a small picture. */
    std::string ffmpeg_like = " F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG XCOLORRANGE=LIMITED";
    std::string kib = " F25:1 Ip C420jpeg X" + std::string( 3000, 'k' );
    ASSERT_TRUE( write_bytes( dir + "/ff.y4m", y4m_with_lines( w, h, 3, ffmpeg_like, { "FRAME\n" } ) ) );
    ASSERT_TRUE( write_bytes( dir + "/kib.y4m", y4m_with_lines( w, h, 3, kib, { "FRAME Xz" + std::string( 2000, 'z' ) + "\n" } ) ) );
    ASSERT_TRUE( write_bytes( dir + "/huge.y4m", y4m_with_lines( w, h, 3, " F25:1 X" + std::string( 5000, 'h' ), { "FRAME\n" } ) ) );
    EXPECT_GE( ( "YUV4MPEG2 W1280 H720" + ffmpeg_like ).size(), 84u );
    encode_and_check( dir, "--qp 20 ff.y4m", w, h, 3 );
    encode_and_check( dir, "--qp 20 kib.y4m", w, h, 3 );
    run_result_t r = run_pellix( dir, "--qp 20 -o out.264 huge.y4m" );
    expect_clean( r );
    EXPECT_NE( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "stream header longer than 4096 bytes" ), std::string::npos ) << r.out;
}

/* Damage before the end of the input, and an input that gives no picture,
 * fail the run with a message; the pictures before the damage are still in
 * the stream.  A frame cut short at the very end only warns. */
TEST( Reliability, DamagedOrEmptyInputFails )
{
    std::string dir = scratch_dir( "rel_damaged" );
    const int w = 64, h = 48;
    std::vector<uint8_t> good = y4m_with_lines( w, h, 6, " F25:1 C420jpeg", { "FRAME\n" } );
    size_t fs = (size_t)w * h * 3 / 2 + 6, head = good.size() - 6 * fs;
    std::vector<uint8_t> bad = good;
    memcpy( &bad[head + 3 * fs], "FRAMX", 5 );      /* frame 3 */
    ASSERT_TRUE( write_bytes( dir + "/bad.y4m", bad ) );
    std::vector<uint8_t> cut( good.begin(), good.end() - 100 );
    ASSERT_TRUE( write_bytes( dir + "/cut.y4m", cut ) );
    ASSERT_TRUE( write_bytes( dir + "/header_only.y4m", std::vector<uint8_t>( good.begin(), good.begin() + head ) ) );
    ASSERT_TRUE( write_bytes( dir + "/empty_64x48.yuv", {} ) );
    ASSERT_EQ( run_shell( dir, "mkdir -p dir_64x48.yuv" ).status, 0 );

    struct { const char *name, *args, *message; int frames; } cases[] = {
        { "bad magic, file",  "--threads 1 bad.y4m",                "bad header magic", 3 },
        { "bad magic, threaded input", "--threads 4 bad.y4m",       "bad header magic", 3 },
        { "bad magic, redirected", "--demuxer y4m - < bad.y4m",          "bad header magic", 3 },
        { "header only",      "header_only.y4m",                    "no picture could be read from the input", 0 },
        { "empty raw file",   "empty_64x48.yuv",                    "no picture could be read from the input", 0 },
        { "empty raw pipe",   "--input-res 64x48 - < /dev/null",    "no picture could be read from the input", 0 },
        { "raw directory",    "dir_64x48.yuv",                      "is a directory", 0 },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        remove( ( dir + "/out.264" ).c_str() );
        run_result_t r = run_pellix( dir, std::string( "--qp 26 --dump-yuv recon.yuv -o out.264 " ) + c.args );
        expect_clean( r );
        EXPECT_NE( r.status, 0 ) << r.out;
        EXPECT_NE( r.out.find( c.message ), std::string::npos ) << r.out;
        if( c.frames )
        {
            stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", w, h );
            EXPECT_TRUE( res.ok ) << res.message;
            EXPECT_EQ( res.frames, c.frames );
        }
    }

    /* Cut short at the end: a warning, the whole pictures, exit 0. */
    run_result_t r = run_shell( dir, "cat cut.y4m | " + quote( pellix_bin() ) + " --qp 26 --dump-yuv recon.yuv -o out.264 --demuxer y4m -" );
    EXPECT_EQ( r.status, 0 ) << r.out;
    EXPECT_NE( r.out.find( "frame 5 cut short at the end of the input" ), std::string::npos ) << r.out;
    stream_check_result_t res = decode_and_compare( dir + "/out.264", dir + "/recon.yuv", w, h );
    EXPECT_TRUE( res.ok ) << res.message;
    EXPECT_EQ( res.frames, 5 );
}

/* SIGTERM (kill, a service manager's stop) ends the run as SIGINT does: the
 * pictures written so far make a finished file of each container, and the
 * MP4 and FLV durations are those of the pictures written, not of the ones
 * the encoder still held (B-frames and the lookahead hold several). */
TEST( Reliability, SigtermFinishesTheFile )
{
    for( const char *ext : { "mp4", "flv", "mkv", "264" } )
    {
        SCOPED_TRACE( ext );
        std::string dir = scratch_dir( std::string( "rel_sigterm_" ) + ext );
        std::string out = std::string( "out." ) + ext;
        std::string cmd =
            quote( ffmpeg_bin() ) + " -nostdin -v error -filter_complex testsrc2=size=64x48:rate=25 -pix_fmt yuv420p "
            "-f yuv4mpegpipe - 2>/dev/null | " + quote( pellix_bin() ) +
            " --bframes 3 --rc-lookahead 20 --keyint 30 --threads 1 --dump-yuv recon.yuv -o " + out +
            " --demuxer y4m - 2>err.txt & pid=$!; "
            "i=0; while [ $i -lt 600 ] && ! grep -q ' frames: ' err.txt 2>/dev/null; do sleep 0.05; i=$((i+1)); done; "
            "sleep 0.3; kill -TERM $pid; wait $pid; echo \"status=$?\"";
        run_result_t r = run_shell( dir, cmd );
        std::string err = read_text( dir + "/err.txt" );
        ASSERT_NE( r.out.find( "status=0" ), std::string::npos ) << r.out << err;
        int in_frames = -1, out_frames = -1;
        ASSERT_TRUE( aborted_counts( err, &in_frames, &out_frames ) ) << err;
        EXPECT_GT( out_frames, 0 );
        EXPECT_GT( in_frames, out_frames ); /* the encoder held pictures it never wrote */
        /* The run may stop inside a group of B-frames: its non-B frame and
         * some of its B-frames are written, the others never coded, so the
         * reconstruction has empty slots there (all zero: no coded picture
         * has zero chroma everywhere).  Only those of the last group. */
        int empty_slots = keep_coded_pictures( dir + "/recon.yuv", dir + "/recon_coded.yuv", 64, 48 );
        ASSERT_GE( empty_slots, 0 );
        EXPECT_LE( empty_slots, 3 );
        stream_check_result_t res = decode_and_compare( dir + "/" + out, dir + "/recon_coded.yuv", 64, 48 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, out_frames );
        if( !strcmp( ext, "mp4" ) || !strcmp( ext, "flv" ) )
        {
            /* The span of the pictures in the file, one picture's time
             * after the last one shown. */
            std::vector<double> t;
            ASSERT_TRUE( packet_times( dir + "/" + out, &t ) );
            ASSERT_EQ( (int)t.size(), out_frames );
            double span = *std::max_element( t.begin(), t.end() ) - *std::min_element( t.begin(), t.end() ) + 0.04;
            run_result_t d = run_shell( dir, quote( ffprobe_bin() ) + " -v error -show_entries format=duration -of csv=p=0 " + out );
            ASSERT_EQ( d.status, 0 ) << d.out;
            EXPECT_NEAR( strtod( d.out.c_str(), nullptr ), span, 0.0015 ) << d.out;
        }
    }
}

/* A large DC scale (89 opening the intra 4x4 luma list) at QP 20: FFmpeg's
 * C routines decode the stream exactly, its x86 luma DC dequantisation does
 * not; the check reports that as the decoder's.  At QP 19 the multiplier
 * fits 16 bits and both decode exactly.  Without the 8x8 transform the
 * intra macroblocks code their luma in 4x4 blocks, where the scale sits. */
TEST( Reliability, CustomMatrixKnownDecoderShortcut )
{
    std::string dir = scratch_dir( "rel_cqm_dc89" );
    std::string text;
    const char *names[] = { "INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTER4X4_LUMA", "INTER4X4_CHROMAU" };
    for( int l = 0; l < 4; l++ )
    {
        text += std::string( names[l] ) + " =\n";
        for( int i = 0; i < 16; i++ )
            text += std::to_string( l == 0 && i == 0 ? 89 : 16 ) + ( i < 15 ? "," : "\n" );
    }
    ASSERT_TRUE( write_file( dir + "/m.cfg", text.data(), text.size() ) );
    for( int qp : { 20, 19 } )
    {
        SCOPED_TRACE( "QP " + std::to_string( qp ) );
        run_result_t r = run_pellix( dir, "--qp " + std::to_string( qp ) + " --ipratio 1 --pbratio 1 --cqmfile m.cfg --frames 3 --no-8x8dct "
                                          "--threads 1 --dump-yuv recon.yuv -o out.264 " +
                                          quote( media_path( "foreman_cif_60f.y4m" ) ) );
        expect_clean( r );
        ASSERT_EQ( r.status, 0 ) << r.out;
        stream_check_result_t res = decode_and_compare_scaled( dir + "/out.264", dir + "/recon.yuv", 352, 288, 89 );
        EXPECT_TRUE( res.ok ) << res.message;
        EXPECT_EQ( res.frames, 3 );
        EXPECT_EQ( res.decoder_shortcut, qp == 20 ) << res.message;
        if( res.decoder_shortcut )
        {
            EXPECT_NE( res.message.find( "37024 at QP 20" ), std::string::npos ) << res.message;
            printf( "%s\n", res.message.c_str() );
        }
    }
}

/* The header parser of the harness fails on any unit it cannot parse, even
 * where FFmpeg alone would exit 0 (a slice cut down to its NAL header at the
 * end of the stream); a field that is absent is trace_absent, never -1. */
TEST( Reliability, TraceHeadersFailsOnAnyParseError )
{
    std::string dir = scratch_dir( "rel_trace" );
    run_result_t r = run_pellix( dir, "--qp 30 --frames 2 --threads 1 -o good.264 " + quote( media_path( "bus_qcif_15fps_75f.y4m" ) ) );
    ASSERT_EQ( r.status, 0 ) << r.out;
    std::vector<uint8_t> s;
    ASSERT_TRUE( read_file( dir + "/good.264", s ) );
    size_t last = 0;
    for( size_t i = 0; i + 3 < s.size(); i++ )
        if( s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 )
            last = i;
    ASSERT_GT( last, 0u );
    std::vector<uint8_t> cut( s.begin(), s.begin() + last + 4 );
    ASSERT_TRUE( write_bytes( dir + "/cut.264", cut ) );
    std::string trace;
    ASSERT_TRUE( trace_headers( dir + "/good.264", &trace ) ) << trace;
    EXPECT_EQ( trace_field( trace, "slice_qp_delta" ), 30 - 26 - trace_field( trace, "pic_init_qp_minus26" ) - 3 )
        << "the I picture at QP 27 (ipratio 1.4)";
    EXPECT_EQ( trace_field( trace, "no_such_field" ), trace_absent );
    EXPECT_FALSE( trace_headers( dir + "/cut.264", &trace ) ) << trace;
}
