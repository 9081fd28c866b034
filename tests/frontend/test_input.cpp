/*
 * Exercises the front end's pictures and its raw and YUV4MPEG2 readers on small inputs whose bytes
 * the tests build themselves, and on one shared clip. Most reader tests write a scratch file, open
 * it through the opened guard, read frames by number and compare the planes with the bytes that
 * went in. Refusals are checked by holding a stderr_capture around the call and comparing the
 * exact message. Within one open the frame numbers only go forward, which lets the same kind of
 * check run on a pipe, where nothing can be sought. The y4m reader also reports damage through the
 * global cli_input_error, which outlives a single test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "frontend/input.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;

namespace {

// Holds one open input and one picture allocated to fit it. The destructor ends both, so a failed
// ASSERT that leaves a test early still closes the file. The value in result decides everything
// after the open: on failure no picture is allocated and nothing is cleaned or closed. Tests
// therefore check result before they call read or plane_bytes.
struct opened
{
    const cli_input_t *module;
    hnd_t handle = nullptr;
    cli_video_info_t info {};
    cli_pic_t pic {};
    int result;
    // The default options give no resolution and no colour space and set 8 bits, so the size has
    // to come from the file name or the stream header. opt is a copy that ends with the
    // constructor, and path may be a temporary, so both are good only during open_file.
    opened( const cli_input_t *m, const std::string &path, cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr } )
        : module( m )
    {
        result = module->open_file( (char *)path.c_str(), &handle, &info, &opt );
        if( !result )
        {
            // An ASSERT returns from its function and does not compile in a constructor, so a
            // failed allocation is recorded as a test failure and construction goes on.
            EXPECT_EQ( module->picture_alloc( &pic, info.csp, info.width, info.height ), 0 );
        }
    }
    // Hands back the reader's own result: 0 for a frame, nonzero at the end of the input or on
    // damage. There is one picture per open input, so a later frame replaces the planes of the one
    // before.
    int read( int n ) { return module->read_frame( &pic, handle, n ); }
    // Copies the plane as one block, which is right because the rows have no padding between them:
    // a 5x3 RGB picture has stride 15 and takes 15 * 3 = 45 bytes. The returned bytes are a copy
    // and stay valid after the next read.
    std::vector<uint8_t> plane_bytes( int p )
    {
        size_t n = cli_pic_plane_size( pic.img.csp, pic.img.width, pic.img.height, p );
        return std::vector<uint8_t>( pic.img.plane[p], pic.img.plane[p] + n );
    }
    ~opened()
    {
        // After a failed open there is no picture and no handle to give back, so both calls are
        // skipped.
        if( !result )
        {
            module->picture_clean( &pic );
            module->close_file( handle );
        }
    }
};

// Bytes depend only on the seed, so a failure can be repeated, and frames made with different
// seeds can be told apart. The low 8 bits of each generated number are kept.
std::vector<uint8_t> pattern_bytes( size_t n, uint32_t seed )
{
    rng_t r( seed );
    std::vector<uint8_t> v( n );
    for( auto &b : v )
        b = (uint8_t)r.next();
    return v;
}

std::string write_scratch( const std::string &dir, const std::string &name, const std::vector<uint8_t> &data )
{
    std::string path = dir + "/" + name;
    // data() of an empty vector may be null, so an empty file is written from this byte with
    // length 0. The first case of RefusedHeaders takes this path.
    static const uint8_t none = 0;
    EXPECT_TRUE( write_file( path, data.empty() ? &none : data.data(), data.size() ) );
    return path;
}

// Writes exactly the characters of text. No line end or closing zero is added, and the cases about
// a header without a line end depend on that.
std::string write_text( const std::string &dir, const std::string &name, const std::string &text )
{
    return write_scratch( dir, name, std::vector<uint8_t>( text.begin(), text.end() ) );
}

/* Runs fn with standard input fed by a pipe that a thread fills with data;
 * standard input is put back afterwards (the input module closes it). */
template<class F> void with_piped_stdin( const std::vector<uint8_t> &data, F fn )
{
    // The duplicate keeps the original standard input open while descriptor 0 belongs to the pipe.
    int saved = dup( 0 );
    int fds[2];
    ASSERT_EQ( pipe( fds ), 0 );
    dup2( fds[0], 0 );
    // Descriptor 0 is now the sole read end, so when the input module closes standard input it
    // closes the pipe's read side too.
    close( fds[0] );
    // Clears an end-of-file or error mark left on the stream by earlier use, which could make the
    // first read end at once.
    clearerr( stdin );
    // A pipe holds a limited number of bytes, so writing everything before fn starts to read could
    // block for ever. A second thread lets both ends move together. write may also accept only
    // part of the data, hence the loop that continues from done.
    std::thread writer( [&] {
        size_t done = 0;
        while( done < data.size() )
        {
            ssize_t n = write( fds[1], data.data() + done, data.size() - done );
            if( n <= 0 )
                break;
            done += n;
        }
        // Closing the write end gives the reader its end of input. Without it, the read after the
        // last frame would wait for ever.
        close( fds[1] );
    } );
    // A failed ASSERT inside fn returns from the lambda alone, so the join and the restoring below
    // still run. The writer uses data and fds by reference and has to be joined before this
    // function returns.
    fn();
    writer.join();
    // Descriptor 0 has to be the old input again before fdopen wraps it. stdin gets a new stream
    // object because the module has closed the former one.
    dup2( saved, 0 );
    close( saved );
    stdin = fdopen( 0, "r" );
}

} // namespace

TEST( Pictures, PlaneSizesAndStrides )
{
    // Each size is stride times rows. I420 at 16x8 has 16 * 8 = 128 luma bytes and 8 * 4 = 32 per
    // chroma plane; NV12 keeps both chroma parts in one plane of 16 * 4 = 64; the high-depth flag
    // doubles the strides. For the last two colour spaces cli_pic_alloc still returns 0, but the
    // picture has no planes.
    struct { int csp; int w, h; uint64_t sizes[4]; int strides[4]; } cases[] =
    {
        { CLI_CSP_I420, 16, 8, { 128, 32, 32, 0 }, { 16, 8, 8, 0 } },
        { CLI_CSP_NV12, 16, 8, { 128, 64, 0, 0 }, { 16, 16, 0, 0 } },
        { CLI_CSP_I422, 16, 8, { 128, 64, 64, 0 }, { 16, 8, 8, 0 } },
        { CLI_CSP_I444 | CLI_CSP_HIGH_DEPTH, 16, 8, { 256, 256, 256, 0 }, { 32, 32, 32, 0 } },
        { CLI_CSP_BGRA, 16, 8, { 512, 0, 0, 0 }, { 64, 0, 0, 0 } },
        { CLI_CSP_RGB, 5, 3, { 45, 0, 0, 0 }, { 15, 0, 0, 0 } },
        { CLI_CSP_I420 | CLI_CSP_OTHER, 16, 8, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
        { 9, 16, 8, { 0, 0, 0, 0 }, { 0, 0, 0, 0 } },
    };
    for( auto &c : cases )
    {
        cli_pic_t pic;
        ASSERT_EQ( cli_pic_alloc( &pic, c.csp, c.w, c.h ), 0 );
        // All four slots are checked, also those a format does not use: they must have stride 0
        // and a null pointer.
        for( int p = 0; p < 4; p++ )
        {
            EXPECT_EQ( cli_pic_plane_size( c.csp, c.w, c.h, p ), c.sizes[p] ) << c.csp << " plane " << p;
            EXPECT_EQ( pic.img.stride[p], c.strides[p] ) << c.csp << " plane " << p;
            if( c.sizes[p] )
                memset( pic.img.plane[p], 1, c.sizes[p] ); /* the whole plane is usable */
            else
                EXPECT_EQ( pic.img.plane[p], nullptr );
        }
        cli_pic_clean( &pic );
        EXPECT_EQ( pic.img.planes, 0 );
    }
    EXPECT_EQ( cli_csp_depth_factor( CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH ), 2 );
    EXPECT_EQ( cli_csp_depth_factor( CLI_CSP_NONE ), 0 );
    EXPECT_EQ( cli_get_csp( CLI_CSP_OTHER | 3 ), nullptr );
}

TEST( Pictures, HugeOrNonPositiveSizesAreRefused )
{
    cli_pic_t pic;
    // 100000 * 100000 is 10,000,000,000 luma samples, more than 32 bits hold, so the size has to
    // be worked out in a wider type to be refused. pic is uninitialised before the call; the null
    // plane pointer shows that a refusal still sets it.
    EXPECT_EQ( cli_pic_alloc( &pic, CLI_CSP_I420, 100000, 100000 ), -1 );
    EXPECT_EQ( pic.img.plane[0], nullptr );
    EXPECT_EQ( cli_pic_alloc( &pic, CLI_CSP_I420, 0, 16 ), -1 );
    EXPECT_EQ( cli_pic_alloc( &pic, CLI_CSP_I420, 16, -2 ), -1 );
}

TEST( Pictures, CopyChecksPropertiesAndCopiesRows )
{
    cli_pic_t a, b, c;
    ASSERT_EQ( cli_pic_alloc( &a, CLI_CSP_I422, 8, 4 ), 0 );
    ASSERT_EQ( cli_pic_alloc( &b, CLI_CSP_I422, 8, 4 ), 0 );
    ASSERT_EQ( cli_pic_alloc( &c, CLI_CSP_I420, 8, 4 ), 0 );
    // At 8x4, I422 has 32 luma bytes and 16 per chroma plane, so the planes hold 0 to 31, 40 to 55
    // and 80 to 95. The ranges do not overlap, and a swapped plane would show up in the
    // comparison.
    for( int p = 0; p < 3; p++ )
        for( uint64_t i = 0; i < cli_pic_plane_size( a.img.csp, 8, 4, p ); i++ )
            a.img.plane[p][i] = (uint8_t)( p * 40 + i );
    a.pts = 77;
    a.duration = 3;
    ASSERT_EQ( cli_pic_copy( &b, &a ), 0 );
    EXPECT_EQ( b.pts, 77 );
    EXPECT_EQ( b.duration, 3 );
    for( int p = 0; p < 3; p++ )
        EXPECT_EQ( memcmp( a.img.plane[p], b.img.plane[p], cli_pic_plane_size( a.img.csp, 8, 4, p ) ), 0 );
    {
        // The braces end this capture before the next begins, so each message is compared on its
        // own. Both pictures are 8x4; only the colour space differs.
        stderr_capture cap;
        EXPECT_EQ( cli_pic_copy( &c, &a ), -1 );
        EXPECT_EQ( cap.text(), "qenc [error]: incompatible frame properties\n" );
    }
    {
        // A plain struct copy shares its plane pointers with a, which stays their owner. bad must
        // not be cleaned, or the planes would be freed twice. Its colour space is reported as
        // invalid before it is compared with the one of b.
        cli_pic_t bad = a;
        bad.img.csp = CLI_CSP_OTHER | 1;
        stderr_capture cap;
        EXPECT_EQ( cli_pic_copy( &b, &bad ), -1 );
        EXPECT_EQ( cap.text(), "qenc [error]: invalid colorspace arg 16385\n" );
    }
    cli_pic_clean( &a );
    cli_pic_clean( &b );
    cli_pic_clean( &c );
}

TEST( RawInput, ResolutionFromNameOrOption )
{
    std::string dir = scratch_dir( "raw_resolution" );
    // Ten I420 frames of 1280 * 720 * 3 / 2 = 1,382,400 bytes, 13,824,000 in all. The second open
    // below divides the same bytes differently.
    std::vector<uint8_t> data = pattern_bytes( 1280 * 720 * 3 / 2 * 10, 1 );
    std::string path = write_scratch( dir, "clip_1280x720.yuv", data );
    {
        opened in( &raw_input, path );
        ASSERT_EQ( in.result, 0 );
        EXPECT_EQ( in.info.width, 1280 );
        EXPECT_EQ( in.info.height, 720 );
        EXPECT_EQ( in.info.csp, CLI_CSP_I420 );
        EXPECT_EQ( in.info.num_frames, 10 );
        EXPECT_EQ( in.info.thread_safe, 1 );
        /* Frames are read in any forward order; skipped frames are sought past. */
        ASSERT_EQ( in.read( 3 ), 0 );
        size_t frame = 1280 * 720 * 3 / 2;
        EXPECT_EQ( in.plane_bytes( 0 ), std::vector<uint8_t>( data.begin() + 3 * frame, data.begin() + 3 * frame + 1280 * 720 ) );
        // The last chroma plane is the final 640 * 360 bytes of frame 3, so its position is
        // counted back from the start of frame 4.
        EXPECT_EQ( in.plane_bytes( 2 ), std::vector<uint8_t>( data.begin() + 4 * frame - 640 * 360, data.begin() + 4 * frame ) );
        ASSERT_EQ( in.read( 9 ), 0 );
        EXPECT_NE( in.read( 10 ), 0 );
    }
    {
        // The resolution option wins over the 1280x720 in the file name, and the colour space is
        // matched without regard to case. A frame now takes 640 * 360 * 3 / 2 = 345,600 bytes, and
        // 13,824,000 / 345,600 gives 40 frames.
        cli_input_opt_t opt = { nullptr, nullptr, (char *)"640x360", (char *)"NV12", 8, nullptr };
        opened in( &raw_input, path, opt );
        ASSERT_EQ( in.result, 0 );
        EXPECT_EQ( in.info.width, 640 );
        EXPECT_EQ( in.info.height, 360 );
        EXPECT_EQ( in.info.csp, CLI_CSP_NV12 );
        EXPECT_EQ( in.info.num_frames, 40 );
    }
}

TEST( RawInput, RefusedOpens )
{
    std::string dir = scratch_dir( "raw_refused" );
    std::string clip7 = write_scratch( dir, "clip7.yuv", pattern_bytes( 100, 2 ) );
    std::string sized = write_scratch( dir, "c_16x16.yuv", pattern_bytes( 384, 2 ) );
    // clip7 has no size in its name, while c_16x16 has one and holds exactly 16 * 16 * 3 / 2 = 384
    // bytes. "0x0" and "abc" count as no resolution at all, but "-16x16" is parsed and then
    // refused with its value. Depths 7 and 17 lie just outside the range from 8 to 16. A missing
    // file fails with no message from the reader itself.
    struct { std::string path; const char *res; const char *csp; int depth; const char *error; } cases[] =
    {
        { clip7, nullptr, nullptr, 8, "raw [error]: raw input requires a resolution.\n" },
        { clip7, "0x0", nullptr, 8, "raw [error]: raw input requires a resolution.\n" },
        { clip7, "abc", nullptr, 8, "raw [error]: raw input requires a resolution.\n" },
        { clip7, "-16x16", nullptr, 8, "raw [error]: invalid resolution -16x16\n" },
        { sized, nullptr, "yuv9", 8, "raw [error]: unsupported colorspace `yuv9'\n" },
        { sized, nullptr, nullptr, 7, "raw [error]: unsupported bit depth `7'\n" },
        { sized, nullptr, nullptr, 17, "raw [error]: unsupported bit depth `17'\n" },
        { dir + "/missing_16x16.yuv", nullptr, nullptr, 8, "" },
    };
    for( auto &c : cases )
    {
        cli_input_opt_t opt = { nullptr, nullptr, (char *)c.res, (char *)c.csp, c.depth, nullptr };
        stderr_capture cap;
        opened in( &raw_input, c.path, opt );
        EXPECT_NE( in.result, 0 ) << c.path;
        EXPECT_EQ( cap.text(), c.error ) << c.path;
    }
}

TEST( RawInput, HighDepthSamplesAreWidened )
{
    std::string dir = scratch_dir( "raw_depth" );
    /* One 2x2 i420 frame: 4 luma and 2 chroma samples, 16-bit little-endian. */
    std::vector<uint16_t> samples = { 1023, 0, 512, 1, 100, 1023 };
    std::vector<uint8_t> bytes;
    for( uint16_t s : samples )
    {
        // Low byte first, as the reader expects samples in the file.
        bytes.push_back( s & 255 );
        bytes.push_back( s >> 8 );
    }
    std::string path = write_scratch( dir, "d_2x2.yuv", bytes );
    // Ten-bit samples are stretched to the full 16-bit range by repeating their top bits below:
    // 512 becomes (512 << 6) + (512 >> 4) = 32768 + 32 = 32800, and 1023 becomes 65535. A plain
    // shift would stop at 65472. Samples declared as 16 bits pass through unchanged.
    struct { int depth; std::vector<uint16_t> expect; } cases[] =
    {
        { 10, { 65535, 0, 32800, 64, 6406, 65535 } },
        { 16, { 1023, 0, 512, 1, 100, 1023 } },
    };
    for( auto &c : cases )
    {
        cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, c.depth, nullptr };
        opened in( &raw_input, path, opt );
        ASSERT_EQ( in.result, 0 );
        EXPECT_EQ( in.info.csp, CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH );
        EXPECT_EQ( in.info.num_frames, 1 );
        ASSERT_EQ( in.read( 0 ), 0 );
        std::vector<uint16_t> got;
        // A 2x2 I420 picture has four luma samples and one in each chroma plane, the same order as
        // in the file.
        for( int p = 0; p < 3; p++ )
            for( int i = 0; i < ( p ? 1 : 4 ); i++ )
                got.push_back( ( (uint16_t *)in.pic.img.plane[p] )[i] );
        EXPECT_EQ( got, c.expect ) << c.depth;
    }
}

TEST( RawInput, TruncatedLastFrameEndsTheInput )
{
    std::string dir = scratch_dir( "raw_truncated" );
    // 868 bytes hold two frames of 384 and 100 bytes over. The count rounds down to 2, and the
    // rest is not delivered as a frame.
    std::vector<uint8_t> data = pattern_bytes( 384 * 2 + 100, 3 );
    std::string path = write_scratch( dir, "t_16x16.yuv", data );
    opened in( &raw_input, path );
    ASSERT_EQ( in.result, 0 );
    EXPECT_EQ( in.info.num_frames, 2 );
    EXPECT_EQ( in.read( 0 ), 0 );
    EXPECT_EQ( in.read( 1 ), 0 );
    EXPECT_NE( in.read( 2 ), 0 );
}

TEST( RawInput, StandardInputPipe )
{
    // Four 16x16 I420 frames of 384 bytes each. The name "-" carries no size, so the options have
    // to give it.
    std::vector<uint8_t> data = pattern_bytes( 384 * 4, 4 );
    with_piped_stdin( data, [&] {
        cli_input_opt_t opt = { nullptr, nullptr, (char *)"16x16", nullptr, 8, nullptr };
        opened in( &raw_input, "-", opt );
        ASSERT_EQ( in.result, 0 );
        EXPECT_EQ( in.info.num_frames, 0 ); /* unknown from a pipe */
        ASSERT_EQ( in.read( 0 ), 0 );
        EXPECT_EQ( in.plane_bytes( 0 ), std::vector<uint8_t>( data.begin(), data.begin() + 256 ) );
        ASSERT_EQ( in.read( 2 ), 0 ); /* frame 1 is read and dropped */
        // Frame 2 starts at 2 * 384 = 768. Had frame 1 not been consumed, the bytes from 384 would
        // appear here.
        EXPECT_EQ( in.plane_bytes( 0 ), std::vector<uint8_t>( data.begin() + 768, data.begin() + 768 + 256 ) );
        EXPECT_EQ( in.read( 3 ), 0 );
        EXPECT_NE( in.read( 4 ), 0 );
    } );
}

TEST( Y4mInput, HeaderTags )
{
    std::string dir = scratch_dir( "y4m_tags" );
    // F50:2 and A10:20 come out reduced, as 25/1 and 1/2, and F0:0 leaves the preset rate of 7/3
    // alone. It, Ib and Im all count as interlaced, but only It sets tff. Tags may stand in any
    // order and the unknown Z1 is passed over. XYSCSS sets the colour space when there is no C
    // tag; with C420mpeg2 present, the C tag wins.
    struct { std::string header; int w, h, csp; uint32_t fps_num, fps_den, sar_w, sar_h; int interlaced, tff; } cases[] =
    {
        { "W720 H576 F25:1 Ip A59:54 C420jpeg", 720, 576, CLI_CSP_I420, 25, 1, 59, 54, 0, 0 },
        { "W32 H16 F30000:1001 It C422", 32, 16, CLI_CSP_I422, 30000, 1001, 0, 0, 1, 1 },
        { "W32 H16 F50:2 Ib C444 A10:20", 32, 16, CLI_CSP_I444, 25, 1, 1, 2, 1, 0 },
        { "W32 H16 F0:0 Im", 32, 16, CLI_CSP_I420, 7, 3, 0, 0, 1, 0 },
        { "H16 W32 XYSCSS=444 Z1", 32, 16, CLI_CSP_I444, 7, 3, 0, 0, 0, 0 },
        { "W32 H16 C420mpeg2 XYSCSS=444", 32, 16, CLI_CSP_I420, 7, 3, 0, 0, 0, 0 },
        { "W32 H16 C420p8", 32, 16, CLI_CSP_I420, 7, 3, 0, 0, 0, 0 },
    };
    for( auto &c : cases )
    {
        std::string path = write_text( dir, "t.y4m", "YUV4MPEG2 " + c.header + "\n" );
        cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
        // The reader is opened directly because info has to be preset before the open, while
        // opened starts from a zeroed one. The files end after the header, so no frame is read and
        // the count is 0.
        hnd_t h;
        cli_video_info_t info {};
        info.fps_num = 7; /* values main preset from the parameters */
        info.fps_den = 3;
        ASSERT_EQ( y4m_input.open_file( (char *)path.c_str(), &h, &info, &opt ), 0 ) << c.header;
        EXPECT_EQ( info.width, c.w ) << c.header;
        EXPECT_EQ( info.height, c.h ) << c.header;
        EXPECT_EQ( info.csp, c.csp ) << c.header;
        EXPECT_EQ( info.fps_num, c.fps_num ) << c.header;
        EXPECT_EQ( info.fps_den, c.fps_den ) << c.header;
        EXPECT_EQ( info.sar_width, c.sar_w ) << c.header;
        EXPECT_EQ( info.sar_height, c.sar_h ) << c.header;
        EXPECT_EQ( info.interlaced, c.interlaced ) << c.header;
        EXPECT_EQ( info.tff, c.tff ) << c.header;
        EXPECT_EQ( info.num_frames, 0 ) << c.header;
        EXPECT_EQ( info.vfr, 0 );
        y4m_input.close_file( h );
    }
}

TEST( Y4mInput, RefusedHeaders )
{
    std::string dir = scratch_dir( "y4m_refused" );
    /* Longer than any header a tool writes: refused, with the reason. */
    std::string long_line = "YUV4MPEG2 W32 H16 X" + std::string( 4096, 'a' );
    const char *no_magic = "y4m [error]: no YUV4MPEG2 signature at the start of the stream\n";
    const char *no_end = "y4m [error]: stream header ends before its end of line\n";
    // The long line is over the limit of 4096 bytes, and it gets the length message with or
    // without a line end: the limit is reached before the missing end matters. A size without W
    // reads as 0, and one too large for an int shows as -1. Of the colour spaces, an alpha plane,
    // 10-bit samples and mono are refused by name.
    struct { std::string text; const char *error; } cases[] =
    {
        { "", no_magic },
        { "YUV4MPEG W32 H16\n", no_magic },
        { "RIFF1234\n", no_magic },
        { long_line + "\n", "y4m [error]: stream header longer than 4096 bytes\n" },
        { long_line, "y4m [error]: stream header longer than 4096 bytes\n" },
        { "YUV4MPEG2 W32 H16", no_end }, /* no line end at all */
        { "YUV4MPEG2 H16\n", "y4m [error]: invalid resolution 0x16\n" },
        { "YUV4MPEG2 W-32 H16\n", "y4m [error]: invalid resolution -32x16\n" },
        { "YUV4MPEG2 W99999999999 H16\n", "y4m [error]: invalid resolution -1x16\n" },
        { "YUV4MPEG2 W32 H16 C444alpha\n", "y4m [error]: unsupported colorspace `C444alpha'\n" },
        { "YUV4MPEG2 W32 H16 C420p10\n", "y4m [error]: unsupported colorspace `C420p10'\n" },
        { "YUV4MPEG2 W32 H16 Cmono\n", "y4m [error]: unsupported colorspace `Cmono'\n" },
    };
    for( auto &c : cases )
    {
        std::string path = write_text( dir, "bad.y4m", c.text );
        cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
        stderr_capture cap;
        opened in( &y4m_input, path, opt );
        EXPECT_NE( in.result, 0 ) << c.text;
        EXPECT_EQ( cap.text(), c.error ) << c.text;
    }
}

TEST( Y4mInput, FramesWithParametersAndDamage )
{
    std::string dir = scratch_dir( "y4m_frames" );
    std::string header = "YUV4MPEG2 W4 H2 F25:1 C420\n";
    // A 4x2 picture in 4:2:0 takes 8 + 2 + 2 = 12 bytes, so every payload is exactly one frame.
    std::vector<uint8_t> f0 = pattern_bytes( 12, 5 ), f1 = pattern_bytes( 12, 6 ), f2 = pattern_bytes( 12, 7 );
    // Joins the stream header, each frame line with its payload, and a tail of raw bytes that need
    // not form a whole frame.
    auto build = [&]( std::vector<std::pair<std::string, std::vector<uint8_t>>> frames, std::string tail ) {
        std::vector<uint8_t> v( header.begin(), header.end() );
        for( auto &f : frames )
        {
            v.insert( v.end(), f.first.begin(), f.first.end() );
            v.insert( v.end(), f.second.begin(), f.second.end() );
        }
        v.insert( v.end(), tail.begin(), tail.end() );
        return v;
    };
    // frames_ok is how many frames can be read, count what the open reports. The count is an
    // estimate: the bytes after the header divided by 18, a 6-byte frame line plus 12 bytes. With
    // 90 blanks in the tail that is (18 + 95) / 18 = 6, though a single frame is readable. A tail
    // that runs out early gives a warning; a wrong word or an overlong frame line gives an error.
    struct { std::vector<uint8_t> file; int frames_ok; int count; const char *error; } cases[] =
    {
        { build( { { "FRAME\n", f0 }, { "FRAME\n", f1 }, { "FRAME\n", f2 } }, "" ), 3, 3, "" },
        { build( { { "FRAME Ixyz\n", f0 }, { "FRAME\n", f1 } }, "" ), 2, 2, "" },
        { build( { { "FRAME\n", f0 }, { "FRAME\n", f1 } }, "FRAME\n123" ), 2, 2,
          "y4m [warning]: frame 2 cut short at the end of the input, left out\n" },
        { build( { { "FRAME\n", f0 } }, "FRAMX\n" + std::string( 12, 'a' ) ), 1, 2,
          "y4m [error]: bad header magic (4d415246 <=> FRAMX) in frame 1\n" },
        { build( { { "FRAME\n", f0 } }, "FRAME" + std::string( 90, ' ' ) ), 1, 6,
          "y4m [warning]: frame 1 cut short at the end of the input, left out\n" },
        { build( { { "FRAME\n", f0 } }, "FRAME " + std::string( 5000, 'X' ) + "\n" + std::string( 12, 'a' ) ), 1, 279,
          "y4m [error]: bad frame header! (frame 1: longer than 4096 bytes)\n" },
        { build( { { "FRAME\n", f0 } }, "FRAME" ), 1, 1, "y4m [warning]: frame 1 cut short at the end of the input, left out\n" },
        { build( { { "FRAME\n", f0 } }, "FR" ), 1, 1, "y4m [warning]: frame 1 cut short at the end of the input, left out\n" },
        { build( { { "FRAME\n", f0 }, { "FRAME Xlonger=parameter\n", f1 }, { "FRAME Ixyz\n", f2 } }, "" ), 3, 4, "" }, /* counted by the first frame line */
    };
    for( size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++ )
    {
        auto &c = cases[k];
        std::string path = write_scratch( dir, "f.y4m", c.file );
        opened in( &y4m_input, path );
        ASSERT_EQ( in.result, 0 ) << k;
        EXPECT_EQ( in.info.num_frames, c.count ) << k;
        const std::vector<uint8_t> *expect[] = { &f0, &f1, &f2 };
        for( int n = 0; n < c.frames_ok; n++ )
        {
            ASSERT_EQ( in.read( n ), 0 ) << k << " frame " << n;
            // The planes are joined in the order of the file, so one comparison with the payload
            // covers all three.
            std::vector<uint8_t> got = in.plane_bytes( 0 );
            std::vector<uint8_t> u = in.plane_bytes( 1 ), v = in.plane_bytes( 2 );
            got.insert( got.end(), u.begin(), u.end() );
            got.insert( got.end(), v.begin(), v.end() );
            EXPECT_EQ( got, *expect[n] ) << k << " frame " << n;
        }
        // The flag is global, so it is cleared first and then shows the effect of the one read
        // that has to fail. The capture also starts here, after the good frames, and holds just
        // that read's message.
        cli_input_error = 0;
        stderr_capture cap;
        EXPECT_NE( in.read( c.frames_ok ), 0 ) << k;
        EXPECT_EQ( cap.text(), c.error ) << k;
        /* Damage fails the run; the end of the input, even cut short, does not. */
        EXPECT_EQ( cli_input_error, strstr( c.error, "[error]" ) != nullptr ) << k;
        cli_input_error = 0;
    }
}

TEST( Y4mInput, SeeksWithTheLastFrameHeaderLength )
{
    std::string dir = scratch_dir( "y4m_seek" );
    std::string text = "YUV4MPEG2 W2 H2 C444\n";
    std::vector<uint8_t> v( text.begin(), text.end() );
    for( int n = 0; n < 5; n++ )
    {
        std::string fh = "FRAME Xab\n";
        v.insert( v.end(), fh.begin(), fh.end() );
        for( int i = 0; i < 12; i++ )
            v.push_back( (uint8_t)( n * 16 + i ) );
    }
    std::string path = write_scratch( dir, "s.y4m", v );
    opened in( &y4m_input, path );
    ASSERT_EQ( in.result, 0 );
    EXPECT_EQ( in.info.num_frames, 6 ); /* counted with 6-byte frame lines: (131 - 21) / 18 */
    ASSERT_EQ( in.read( 0 ), 0 );
    // After frame 0 the reader stands at byte 21 + 22 = 43, and two frames of 22 bytes lead to
    // frame 3 at byte 87. Stepping by the 18 bytes used for the count would end at 79, inside the
    // samples of frame 2.
    ASSERT_EQ( in.read( 3 ), 0 ); /* seeks with the 10-byte frame line now known */
    EXPECT_EQ( in.pic.img.plane[0][0], 48 );
    // The last byte of the third 2x2 plane is the twelfth of the payload, index 11. With the first
    // byte above, it shows that the whole frame is in place.
    EXPECT_EQ( in.pic.img.plane[2][3], 48 + 11 );
}

/* Frame lines of differing lengths, all legal: a skip lands on the frame
 * asked for, in a file and through a pipe. */
TEST( Y4mInput, SkipsFramesWithHeadersOfAnyLength )
{
    std::string dir = scratch_dir( "y4m_skip_lengths" );
    std::string text = "YUV4MPEG2 W2 H2 C444\n";
    std::vector<uint8_t> v( text.begin(), text.end() );
    // The line of frame 1 is 5 bytes longer than that of frame 0, and the line of frame 4 differs
    // from its neighbours too. A skip that assumed the last seen length would land in the wrong
    // place, so the lines between have to be followed one by one.
    const char *lines[] = { "FRAME\n", "FRAME Ixyz\n", "FRAME Xlonger=parameter\n", "FRAME\n", "FRAME Ip Xa=b Xc=d\n", "FRAME\n" };
    for( int n = 0; n < 6; n++ )
    {
        v.insert( v.end(), lines[n], lines[n] + strlen( lines[n] ) );
        for( int i = 0; i < 12; i++ )
            v.push_back( (uint8_t)( n * 16 + i ) );
    }
    std::string path = write_scratch( dir, "s.y4m", v );
    auto check = [&]( const char *name ) {
        opened in( &y4m_input, name );
        ASSERT_EQ( in.result, 0 );
        // Frames 1 and 4 are skipped while 2 and 3 are read in a row, which covers both ways of
        // moving on. Payload bytes are n * 16 + i with i below 12, so no value occurs in two
        // frames.
        for( int n : { 0, 2, 3, 5 } )
        {
            ASSERT_EQ( in.read( n ), 0 ) << n;
            EXPECT_EQ( in.pic.img.plane[0][0], n * 16 ) << n;
            EXPECT_EQ( in.pic.img.plane[2][3], n * 16 + 11 ) << n;
        }
        EXPECT_NE( in.read( 6 ), 0 );
    };
    check( path.c_str() );
    with_piped_stdin( v, [&] { check( "-" ); } );
    // Neither the skips nor the plain end of the input may count as damage. The flag is not
    // cleared in this test, so it has to be 0 when the test starts.
    EXPECT_EQ( cli_input_error, 0 );
}

TEST( Y4mInput, StandardInputPipe )
{
    std::string text = "YUV4MPEG2 W4 H2 F30:1 C422\n";
    std::vector<uint8_t> v( text.begin(), text.end() );
    for( int n = 0; n < 3; n++ )
    {
        std::string fh = "FRAME\n";
        v.insert( v.end(), fh.begin(), fh.end() );
        // A 4x2 picture in 4:2:2 takes 8 + 4 + 4 = 16 bytes. Frame 2 therefore holds 32 to 47, the
        // two values checked at its ends below.
        for( int i = 0; i < 16; i++ )
            v.push_back( (uint8_t)( n * 16 + i ) );
    }
    with_piped_stdin( v, [&] {
        opened in( &y4m_input, "-" );
        ASSERT_EQ( in.result, 0 );
        EXPECT_EQ( in.info.csp, CLI_CSP_I422 );
        EXPECT_EQ( in.info.num_frames, 0 );
        ASSERT_EQ( in.read( 0 ), 0 );
        ASSERT_EQ( in.read( 2 ), 0 );
        EXPECT_EQ( in.pic.img.plane[0][0], 32 );
        EXPECT_EQ( in.pic.img.plane[2][3], 47 );
        EXPECT_NE( in.read( 3 ), 0 );
    } );
}

TEST( Y4mInput, SharedClipMatchesItsBytes )
{
    std::string path = media_path( "foreman_cif_60f.y4m" );
    std::vector<uint8_t> file;
    ASSERT_TRUE( read_file( path, file ) );
    opened in( &y4m_input, path );
    ASSERT_EQ( in.result, 0 );
    EXPECT_EQ( in.info.width, 352 );
    EXPECT_EQ( in.info.height, 288 );
    EXPECT_EQ( in.info.fps_num, 30000u );
    EXPECT_EQ( in.info.fps_den, 1001u );
    EXPECT_EQ( in.info.sar_width, 128u );
    EXPECT_EQ( in.info.sar_height, 117u );
    EXPECT_EQ( in.info.num_frames, 60 );
    // The length of the stream header is taken from the clip itself: everything up to and
    // including the first line end.
    size_t header = std::find( file.begin(), file.end(), '\n' ) - file.begin() + 1;
    // A 6-byte frame line and 152,064 bytes of 4:2:0 samples. Frame 59 is the first one read, so
    // the reader has to get past 59 frames at once.
    size_t frame = 6 + 352 * 288 * 3 / 2;
    ASSERT_EQ( in.read( 59 ), 0 );
    size_t at = header + 59 * frame + 6;
    EXPECT_EQ( in.plane_bytes( 0 ), std::vector<uint8_t>( file.begin() + at, file.begin() + at + 352 * 288 ) );
    EXPECT_NE( in.read( 60 ), 0 );
}

TEST( Y4mInput, DamagedFilesNeverCrash )
{
    /* Valid files with bytes changed, cut or inserted: every open and read
     * ends in a result, never in a fault (the sanitizers watch). */
    std::string dir = scratch_dir( "y4m_damage" );
    std::string header = "YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C420jpeg\n";
    std::vector<uint8_t> base( header.begin(), header.end() );
    // Each 8x4 frame takes 32 + 8 + 8 = 48 bytes. The middle one has a longer frame line, so
    // damage can also strike a parameter.
    for( int n = 0; n < 3; n++ )
    {
        std::string fh = n == 1 ? "FRAME Ixx\n" : "FRAME\n";
        base.insert( base.end(), fh.begin(), fh.end() );
        std::vector<uint8_t> planes = pattern_bytes( 48, n );
        base.insert( base.end(), planes.begin(), planes.end() );
    }
    // Characters that occur in headers and frame lines, so that many edits give text that is
    // almost valid and gets deep into the parser. Purely random bytes would mostly fail early.
    static const char alphabet[] = "WHFAICX0123456789:-x \nFRAMEp";
    rng_t r( test_seed() );
    for( int iter = 0; iter < 400; iter++ )
    {
        std::vector<uint8_t> f = base;
        int edits = r.range( 1, 4 );
        for( int e = 0; e < edits; e++ )
        {
            // f is never empty here, since cutting keeps at least one byte, so the remainder is
            // always defined.
            size_t at = r.next() % f.size();
            switch( r.range( 0, 3 ) )
            {
                case 0: f[at] = (uint8_t)alphabet[r.next() % ( sizeof(alphabet) - 1 )]; break;
                case 1: f[at] = (uint8_t)r.next(); break;
                case 2: f.resize( at + 1 ); break;
                case 3: f.insert( f.begin() + at, (uint8_t)alphabet[r.next() % ( sizeof(alphabet) - 1 )] ); break;
            }
        }
        std::string path = write_scratch( dir, "d.y4m", f );
        // Declared before in and so destroyed after it: messages from the open, the reads and the
        // close all stay out of the test output.
        stderr_capture cap;
        opened in( &y4m_input, path );
        if( in.result )
            continue;
        if( !in.pic.img.planes )
            continue; /* the picture could not be had for such a size */
        // Reads go past the three frames of the base file, because damage can change how many
        // there seem to be. The first failure ends the loop, and the values read are not checked.
        for( int n = 0; n < 5 && !in.read( n ); n++ )
            ;
    }
}
