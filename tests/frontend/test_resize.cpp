/*
 * Checks the resize and depth filters through a chain made of a generated source and the filters
 * added behind it. A test fills in ch.src, calls build(), and then calls add() with an option
 * string, or with null to take the target from the encoder parameters. Once add() succeeds,
 * ch.info describes the output, and ch.filter together with ch.handle delivers the frames. A
 * fetched frame is released under the same frame number before its chain goes out of scope. Log
 * text is compared in full, so a capture is opened shortly before the call under test.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/frontend/fe_support.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

using namespace fe_test;

namespace {

// Returns one sample as an int at either depth, so that callers compare 8-bit and 16-bit pictures
// in the same way. x counts samples within the plane, so for interleaved chroma the caller works
// out the position itself. The caller must keep x and y inside the plane.
int sample_at( const cli_pic_t &pic, int p, int x, int y )
{
    // The stride is in bytes at both depths, so the row is found through a byte pointer before any
    // cast. Stepping a 16-bit pointer by the same stride would advance two rows for each one
    // wanted.
    const uint8_t *row = pic.img.plane[p] + y * pic.img.stride[p];
    if( pic.img.csp & CLI_CSP_HIGH_DEPTH )
        return ( (const uint16_t *)row )[x];
    return row[x];
}

} // namespace

// When both dimensions are given without a sar, the sar absorbs the change of shape. For 1280x720
// to 640x480 it becomes (1280 * 480):(720 * 640) = 614400:460800, which reduces to 4:3. Naming 1:1
// explicitly turns that compensation off and lets the picture distort.
TEST( ResizeFilter, SizeAndAspectArithmetic )
{
    // Box modes keep the shape and end on even sizes here: 1080 * 1000 / 1920 is 562.5 and gives
    // 562. In the 1001x301 box the height is the limit, and 1920 * 301 / 1080 is about 535.1, so
    // the result is 534x300. A sar without a size shrinks one dimension instead of enlarging the
    // other: 2:1 halves the width from 720 to 360, and 1/2 halves the height from 576 to 288.
    struct { int w, h; uint32_t sar_w, sar_h; const char *opts; int out_w, out_h; uint32_t out_sar_w, out_sar_h; } cases[] =
    {
        { 1280, 720, 1, 1, "640,360", 640, 360, 1, 1 },
        { 1280, 720, 1, 1, "640,480", 640, 480, 4, 3 },
        { 1280, 720, 0, 0, "640,480", 640, 480, 4, 3 },     /* unknown sar counts as 1:1 */
        { 1280, 720, 1, 1, "640,480,1:1", 640, 480, 1, 1 },
        { 1920, 1080, 1, 1, "fittobox=width,width=1000", 1000, 562, 1, 1 },
        { 1920, 1080, 1, 1, "fittobox=both,width=1000,height=1000", 1000, 562, 1, 1 },
        { 1920, 1080, 1, 1, "fittobox=height,height=540", 960, 540, 1, 1 },
        { 1920, 1080, 1, 1, "fittobox=both,width=1001,height=301", 534, 300, 1, 1 },
        { 1920, 1080, 1, 1, "fittobox=width,width=1000,sar=4:3", 1000, 750, 4, 3 },
        { 720, 576, 1, 1, "sar=2:1", 360, 576, 2, 1 },
        { 720, 576, 1, 1, "sar=1/2", 720, 288, 1, 2 },
        { 720, 576, 16, 11, "", 720, 576, 16, 11 },           /* nothing asked: size and sar stay */
    };
    for( auto &c : cases )
    {
        chain ch;
        ch.src.width = c.w;
        ch.src.height = c.h;
        ch.src.frames = 1;
        ch.build();
        // ch.info is both input and output of add(): the filter reads the source's sar from it and
        // leaves its own result there. The values therefore have to be in place after build() and
        // before add().
        ch.info.sar_width = c.sar_w;
        ch.info.sar_height = c.sar_h;
        stderr_capture cap;
        ASSERT_EQ( ch.add( "resize", c.opts ), 0 ) << c.opts;
        EXPECT_EQ( ch.info.width, c.out_w ) << c.opts;
        EXPECT_EQ( ch.info.height, c.out_h ) << c.opts;
        EXPECT_EQ( ch.info.sar_width, c.out_sar_w ) << c.opts;
        EXPECT_EQ( ch.info.sar_height, c.out_sar_h ) << c.opts;
        std::string log = cap.text();
        // The info line depends on the size alone, not on the sar. The last row keeps 720x576 and
        // has to stay silent.
        if( c.out_w != c.w || c.out_h != c.h )
            EXPECT_EQ( log, "resize [info]: resizing to " + std::to_string( c.out_w ) + "x" + std::to_string( c.out_h ) + "\n" );
        else
            EXPECT_EQ( log, "" );
        // ch.info only announces what the filter will deliver, so a real frame is fetched to
        // confirm that the picture has the same dimensions.
        cli_pic_t pic;
        ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 0 ), 0 );
        EXPECT_EQ( pic.img.width, c.out_w );
        EXPECT_EQ( pic.img.height, c.out_h );
        ch.filter.release_frame( ch.handle, &pic, 0 );
    }
}

// Every row starts from a 64x32 source, and add() has to return -1 with exactly the given text. A
// second message, or a message from another module, would fail the comparison.
TEST( ResizeFilter, RefusedOptions )
{
    // The size rows depend on that source: 64x16 changes the height, which is refused for
    // interlaced input, while 33x32 fails because 4:2:0 chroma needs an even width. A dimension
    // that was not given prints as <unset>, whereas a bad one prints as typed, such as -4. The
    // unknown option name is reported under the options prefix, not by the filter.
    struct { const char *opts; int interlaced; int csp; const char *error; } cases[] =
    {
        { "csp=foo", 0, CLI_CSP_I420, "resize [error]: unsupported colorspace `foo'\n" },
        { "csp=i444:10", 0, CLI_CSP_I420, "resize [error]: unsupported bit depth 10\n" },
        { "sar=abc", 0, CLI_CSP_I420, "resize [error]: invalid sar `abc'\n" },
        { "sar=0:1", 0, CLI_CSP_I420, "resize [error]: invalid sar `0:1'\n" },
        { "fittobox=both,width=100", 0, CLI_CSP_I420, "resize [error]: invalid box resolution 100x<unset>\n" },
        { "fittobox=width", 0, CLI_CSP_I420, "resize [error]: invalid box width `<unset>'\n" },
        { "fittobox=height,height=-4", 0, CLI_CSP_I420, "resize [error]: invalid box height `-4'\n" },
        { "fittobox=diag,width=10", 0, CLI_CSP_I420, "resize [error]: invalid fittobox mode `diag'\n" },
        { "100", 0, CLI_CSP_I420, "resize [error]: invalid resolution 100x<unset>\n" },
        { "0,100", 0, CLI_CSP_I420, "resize [error]: invalid resolution 0x100\n" },
        { "64,16", 1, CLI_CSP_I420, "resize [error]: swscale is not compatible with interlaced vertical resizing\n" },
        { "33,32", 0, CLI_CSP_I420, "resize [error]: resolution 33x32 is not compliant with colorspace i420\n" },
        { "csp=nv12:16", 0, CLI_CSP_I420, "resize [error]: input colorspace nv12 with bit depth 16 is not supported\n" },
        { "csp=i420", 0, CLI_CSP_NV12 | CLI_CSP_HIGH_DEPTH, "resize [error]: input colorspace nv12 with bit depth 16 is not supported\n" },
        { "width=8,wide=2", 0, CLI_CSP_I420, "options [error]: Invalid option 'wide'\n" },
    };
    for( auto &c : cases )
    {
        chain ch;
        ch.src.width = 64;
        ch.src.height = 32;
        ch.src.csp = c.csp;
        ch.build();
        ch.info.interlaced = c.interlaced;
        stderr_capture cap;
        EXPECT_EQ( ch.add( "resize", c.opts ), -1 ) << c.opts;
        EXPECT_EQ( cap.text(), c.error ) << c.opts;
    }
}

// An unneeded filter must not be put into the chain at all. add() still returns 0 in that case, so
// the return value cannot tell the two outcomes apart.
TEST( ResizeFilter, ModesThatInsertNothing )
{
    qenc_param_t param = default_param();
    chain ch;
    ch.build();
    // The target is copied from ch.info after build(), so size and colour space match the source
    // exactly and the final mode has nothing to do.
    param.i_width = ch.info.width;
    param.i_height = ch.info.height;
    param.i_csp = ch.info.csp;
    // The copy keeps the source's function pointers. If get_frame is still the same after add(),
    // no filter was put in front of the source.
    cli_filter_t before = ch.filter;
    EXPECT_EQ( ch.add( "resize", nullptr, &param ), 0 ); /* final mode, nothing differs */
    EXPECT_EQ( ch.filter.get_frame, before.get_frame );
    EXPECT_EQ( ch.add( "resize", "normcsp", &param ), 0 ); /* a front-end colour space already */
    EXPECT_EQ( ch.filter.get_frame, before.get_frame );
}

// For a format outside the front end's own list, normcsp has to choose a replacement without
// changing the size. With yuv410p the choice follows the dimensions: an odd width of 721 rules out
// halved chroma columns and gives i444, an odd height of 481 rules out halved rows and gives i422,
// and 720x480 allows i420.
TEST( ResizeFilter, NormcspPicksAFrontEndColourSpace )
{
    // The later rows show what is kept: packed yuyv422 stays 4:2:2, the order of red and blue
    // survives from rgb565le and bgr555be, and 16-bit formats keep the high depth flag. Byte order
    // in the source format makes no difference to the result.
    struct { const char *pix_fmt; int w, h; int csp; } cases[] =
    {
        { "yuv410p", 721, 480, CLI_CSP_I444 },
        { "yuv410p", 720, 481, CLI_CSP_I422 },
        { "yuv410p", 720, 480, CLI_CSP_I420 },
        { "yuyv422", 720, 480, CLI_CSP_I422 },
        { "rgb565le", 720, 480, CLI_CSP_RGB },
        { "bgr555be", 720, 480, CLI_CSP_BGR },
        { "nv21", 720, 480, CLI_CSP_NV12 },
        { "argb", 720, 480, CLI_CSP_BGRA },
        { "rgb48be", 720, 480, CLI_CSP_RGB | CLI_CSP_HIGH_DEPTH },
        { "yuv422p16be", 720, 480, CLI_CSP_I422 | CLI_CSP_HIGH_DEPTH },
        { "gray", 720, 480, CLI_CSP_I420 },
    };
    for( auto &c : cases )
    {
        int fmt = av_get_pix_fmt( c.pix_fmt );
        ASSERT_GE( fmt, 0 ) << c.pix_fmt;
        // The format number is ORed into the colour space value below, so it has to fit in the low
        // eight bits. A larger number would spill into the bits above them.
        ASSERT_LT( fmt, 256 ) << c.pix_fmt;
        chain ch;
        ch.src.width = c.w;
        ch.src.height = c.h;
        ch.build();
        // Only the description is changed, while the source was built with its default format. The
        // test therefore stops at ch.info and fetches no frame, since the pixels would not match
        // the claimed format.
        ch.info.csp = CLI_CSP_OTHER | fmt;
        stderr_capture cap;
        ASSERT_EQ( ch.add( "resize", "normcsp" ), 0 ) << c.pix_fmt;
        EXPECT_EQ( ch.info.csp, c.csp ) << c.pix_fmt;
        EXPECT_EQ( ch.info.width, c.w );
        EXPECT_EQ( ch.info.height, c.h );
    }
}

TEST( ResizeFilter, PixelsThroughLibswscale )
{
    /* A flat picture stays flat through any scaling; a point upscale by 2
     * repeats every luma sample. */
    {
        chain ch;
        ch.src.width = 64;
        ch.src.height = 32;
        // The arguments are frame, plane, x and y. The three planes get different values, so a
        // mixed-up plane shows as well as a scaling error. At 48x16 in 4:2:0, the chroma planes
        // checked below are 24x8.
        ch.src.value = []( int, int p, int, int ) { return p == 0 ? 100 : p == 1 ? 60 : 200; };
        ch.build();
        ASSERT_EQ( ch.add( "resize", "48,16,method=lanczos" ), 0 );
        cli_pic_t pic;
        ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 0 ), 0 );
        for( int p = 0; p < 3; p++ )
            for( int y = 0; y < ( p ? 8 : 16 ); y++ )
                for( int x = 0; x < ( p ? 24 : 48 ); x++ )
                    ASSERT_EQ( sample_at( pic, p, x, y ), p == 0 ? 100 : p == 1 ? 60 : 200 ) << p << " " << x << "," << y;
        ch.filter.release_frame( ch.handle, &pic, 0 );
    }
    {
        chain ch;
        ch.src.width = 16;
        ch.src.height = 8;
        ch.build();
        ASSERT_EQ( ch.add( "resize", "32,16,method=point" ), 0 );
        cli_pic_t pic;
        // Frame 2 is used instead of frame 0 so that a filter which lost the frame number on its
        // way to the source would return the wrong samples. Output sample (5, 3) has to equal
        // source sample (2, 1).
        ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 2 ), 0 );
        for( int y = 0; y < 16; y++ )
            for( int x = 0; x < 32; x++ )
                ASSERT_EQ( sample_at( pic, 0, x, y ), mem_source::sample( 2, 0, x / 2, y / 2 ) ) << x << "," << y;
        ch.filter.release_frame( ch.handle, &pic, 2 );
    }
}

TEST( ResizeFilter, ColourSpaceAndDepthConversions )
{
    /* 8-bit 4:2:0 to 16-bit 4:4:4: flat chroma stays flat, 8-bit values
     * v land within [v * 256, v * 257] (libswscale shifts, it does not
     * replicate the bits). */
    chain ch;
    ch.src.width = 32;
    ch.src.height = 16;
    // Luma rises by 7 per column from 16 to 233, so a horizontal shift would be visible. Chroma is
    // flat because it has to be enlarged to full size, and interpolation between equal values
    // cannot change them.
    ch.src.value = []( int, int p, int x, int ) { return p == 0 ? 16 + 7 * x : p == 1 ? 90 : 170; };
    ch.build();
    {
        stderr_capture cap;
        ASSERT_EQ( ch.add( "resize", "csp=i444:16" ), 0 );
        EXPECT_EQ( cap.text(), "resize [warning]: converting from yuv420p to yuv444p16le\n" );
    }
    EXPECT_EQ( ch.info.csp, CLI_CSP_I444 | CLI_CSP_HIGH_DEPTH );
    cli_pic_t pic;
    ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 0 ), 0 );
    EXPECT_EQ( pic.img.csp, CLI_CSP_I444 | CLI_CSP_HIGH_DEPTH );
    for( int y = 0; y < 16; y++ )
        for( int x = 0; x < 32; x++ )
        {
            // The tolerance turns the range into a centre and a radius. For v = 90 the centre is
            // 23085 and the radius 45.5, which admits exactly the integers from 23040 (90 * 256)
            // to 23130 (90 * 257).
            ASSERT_NEAR( sample_at( pic, 0, x, y ), ( 16 + 7 * x ) * 256.5, ( 16 + 7 * x ) * 0.5 + 0.5 ) << x;
            ASSERT_NEAR( sample_at( pic, 1, x, y ), 90 * 256.5, 45.5 ) << x;
            ASSERT_NEAR( sample_at( pic, 2, x, y ), 170 * 256.5, 85.5 ) << x;
        }
    ch.filter.release_frame( ch.handle, &pic, 0 );
}

// Size and depth equal the source's, so the order of the two chroma planes is the one difference
// between input and target. Comparing single samples with the source pattern shows which plane
// ended up where.
TEST( ResizeFilter, Yv12ToI420OnlySwapsThePlanes )
{
    qenc_param_t param = default_param();
    chain ch;
    ch.src.csp = CLI_CSP_YV12;
    ch.build();
    param.i_width = ch.info.width;
    param.i_height = ch.info.height;
    param.i_csp = CLI_CSP_I420;
    ASSERT_EQ( ch.add( "resize", nullptr, &param ), 0 );
    EXPECT_EQ( ch.info.csp, CLI_CSP_I420 );
    cli_pic_t pic;
    ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 1 ), 0 );
    EXPECT_EQ( pic.img.csp, CLI_CSP_I420 );
    /* The yv12 source's plane 2 (U) is the output's plane 1. */
    EXPECT_EQ( sample_at( pic, 1, 3, 2 ), mem_source::sample( 1, 2, 3, 2 ) );
    EXPECT_EQ( sample_at( pic, 2, 3, 2 ), mem_source::sample( 1, 1, 3, 2 ) );
    ch.filter.release_frame( ch.handle, &pic, 1 );
}

// Size and colour space change in one step here: 4:2:2 at 64x32 becomes 4:2:0 at 32x16. With null
// options the target comes from param alone.
TEST( ResizeFilter, FinalModeScalesToTheEncoderSize )
{
    qenc_param_t param = default_param();
    chain ch;
    ch.src.width = 64;
    ch.src.height = 32;
    ch.src.csp = CLI_CSP_I422;
    ch.build();
    param.i_width = 32;
    param.i_height = 16;
    param.i_csp = CLI_CSP_I420;
    ASSERT_EQ( ch.add( "resize", nullptr, &param ), 0 );
    EXPECT_EQ( ch.info.width, 32 );
    EXPECT_EQ( ch.info.height, 16 );
    EXPECT_EQ( ch.info.csp, CLI_CSP_I420 );
    // The test never sets ch.src.frames, so the ten frames are the helper's default length.
    // Scaling must not change how many come out.
    EXPECT_EQ( ch.ids( 100 ).size(), 10u );
}

/* The dither of the depth filter, written out: each sample's error goes
 * half to its right neighbour and a quarter to each of the two below. */
static std::vector<uint8_t> reference_dither( const std::vector<uint16_t> &in, int w, int h )
{
    std::vector<uint8_t> out( w * h );
    // The one extra entry is never written and stays 0, so the last column can read above[x + 1]
    // without a special case.
    std::vector<int> above( w + 1, 0 );
    for( int y = 0; y < h; y++ )
    {
        int left = 0;
        for( int x = 0; x < w; x++ )
        {
            int v = in[y * w + x];
            // The carried errors are weighted in quarters: 4 * v for the sample, 2 for the left
            // error and 1 for each of the two above. The factor 255 and the shift by 18 then bring
            // four times a 16-bit value down to 8 bits. For v = 32896 with no error this is
            // (131584 + 1024) * 255 >> 18 = 128.
            int t = ( above[x] + above[x + 1] + 4 * v + 2 * left + 1024 ) * 255 >> 18;
            int o = t < 0 ? 0 : t > 255 ? 255 : t;
            // The error is measured against the input sample itself, not against the sample plus
            // what was carried in, so errors do not pile up along a row. One 8-bit step is worth
            // 257, because 255 * 257 = 65535.
            left = v - 257 * o;
            // Overwriting is safe at this point because above[x] was already read for this sample,
            // and the next one needs x + 1 and x + 2, which still hold the previous row.
            above[x] = left;
            out[y * w + x] = (uint8_t)o;
        }
    }
    return out;
}

TEST( DepthFilter, FlatValues )
{
    // Each value is a multiple of 257 (255, 0, 128 and 17 times), so the rounding error is zero
    // and nothing is diffused. That is why one expected number holds for the whole picture.
    struct { int value; int expect; } cases[] = { { 65535, 255 }, { 0, 0 }, { 32896, 128 }, { 257 * 17, 17 } };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        chain ch;
        ch.src.csp = CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH;
        int v = c.value;
        ch.src.value = [v]( int, int, int, int ) { return v; };
        ch.build();
        ASSERT_EQ( ch.add( "depth", "bit_depth=8", &param ), 0 );
        EXPECT_EQ( ch.info.csp, CLI_CSP_I420 );
        cli_pic_t pic;
        ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 0 ), 0 );
        EXPECT_EQ( pic.img.csp, CLI_CSP_I420 );
        for( int p = 0; p < 3; p++ )
            for( int y = 0; y < ( p ? 4 : 8 ); y++ )
                for( int x = 0; x < ( p ? 8 : 16 ); x++ )
                    ASSERT_EQ( sample_at( pic, p, x, y ), c.expect ) << c.value;
        ch.filter.release_frame( ch.handle, &pic, 0 );
    }
}

// The layouts differ in chroma size and in interleaving. Each plane is dithered on its own, with
// no error carried from one plane to the next, so the reference is run afresh for each.
TEST( DepthFilter, ErrorDiffusionMatchesReference )
{
    struct { int csp; } cases[] = { { CLI_CSP_I420 }, { CLI_CSP_I444 }, { CLI_CSP_NV12 }, { CLI_CSP_I422 } };
    for( auto &c : cases )
    {
        qenc_param_t param = default_param();
        chain ch;
        ch.src.csp = c.csp | CLI_CSP_HIGH_DEPTH;
        ch.src.width = 24;
        ch.src.height = 10;
        // The unsigned constants make the arithmetic wrap in a defined way, and the mask keeps the
        // result within 16 bits. Frame, plane and position all enter the value, so fetching the
        // wrong one gives different samples.
        ch.src.value = []( int n, int p, int x, int y ) { return (int)( ( ( n + 1 ) * 2654435761u * ( x + 1 ) + p * 977 + y * 40503u * ( x + 3 ) ) & 0xffff ); };
        ch.build();
        ASSERT_EQ( ch.add( "depth", nullptr, &param ), 0 ); /* the encoder's 8-bit colour space */
        cli_pic_t pic;
        ASSERT_EQ( ch.filter.get_frame( ch.handle, &pic, 1 ), 0 );
        const cli_csp_t *csp = cli_get_csp( c.csp );
        for( int p = 0; p < csp->planes; p++ )
        {
            int w = (int)( 24 * csp->width[p] ), h = (int)( 10 * csp->height[p] );
            // In the NV12 chroma plane U and V alternate, and errors must stay within their own
            // component. The plane is therefore checked as two separate pictures of half the
            // width, with k selecting the component and step skipping the other one.
            bool interleaved = c.csp == CLI_CSP_NV12 && p == 1;
            for( int k = 0; k < ( interleaved ? 2 : 1 ); k++ )
            {
                int step = interleaved ? 2 : 1, n = w / step;
                std::vector<uint16_t> in( n * h );
                for( int y = 0; y < h; y++ )
                    for( int x = 0; x < n; x++ )
                        in[y * n + x] = (uint16_t)ch.src.value( 1, p, x * step + k, y );
                std::vector<uint8_t> expect = reference_dither( in, n, h );
                for( int y = 0; y < h; y++ )
                    for( int x = 0; x < n; x++ )
                        ASSERT_EQ( sample_at( pic, p, x * step + k, y ), expect[y * n + x] )
                            << "csp " << c.csp << " plane " << p << " half " << k << " at " << x << "," << y;
            }
        }
        ch.filter.release_frame( ch.handle, &pic, 1 );
    }
}

// Input that already has the requested depth leaves the chain untouched, which shows in the
// unchanged get_frame pointer.
TEST( DepthFilter, InsertionAndRefusals )
{
    qenc_param_t param = default_param();
    {
        chain ch;
        ch.build();
        cli_filter_t before = ch.filter;
        EXPECT_EQ( ch.add( "depth", "bit_depth=8", &param ), 0 ); /* 8-bit already */
        EXPECT_EQ( ch.filter.get_frame, before.get_frame );
    }
    // A depth of 10 is understood but refused by this build, while 20 and the non-numeric x share
    // one other message. The RGB row asks for a valid depth, so the colour space is what gets it
    // refused.
    struct { int csp; const char *opts; const char *error; } cases[] =
    {
        { CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH, "bit_depth=10", "depth [error]: this build supports only bit depth 8\n" },
        { CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH, "bit_depth=20", "depth [error]: unsupported bit depth conversion.\n" },
        { CLI_CSP_I420 | CLI_CSP_HIGH_DEPTH, "bit_depth=x", "depth [error]: unsupported bit depth conversion.\n" },
        { CLI_CSP_RGB | CLI_CSP_HIGH_DEPTH, "bit_depth=8", "depth [error]: unsupported colorspace.\n" },
    };
    for( auto &c : cases )
    {
        chain ch;
        ch.src.csp = c.csp;
        ch.build();
        stderr_capture cap;
        EXPECT_EQ( ch.add( "depth", c.opts, &param ), -1 ) << c.opts;
        EXPECT_EQ( cap.text(), c.error ) << c.opts;
    }
}
