/*
 * Runs real input files through the whole input and filter chain and checks the frames that would
 * reach the encoder. The pipeline fixture opens the input, applies the timebase and then
 * initialises the filters, keeping the result and the log for the test to inspect. Pictures are
 * compared with output that the ffmpeg program makes from the same source, or with values computed
 * in the test. Frames must be read in ascending order from 0, and each pipeline is read once.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "filters/filters.h"
#include "frontend/input.h"
#include "frontend/setup.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;

namespace {

/* An input opened and wrapped in the whole chain main builds. */
struct pipeline
{
    hnd_t handle = nullptr;
    cli_filter_t filter {};
    cli_video_info_t info {};
    qenc_param_t param = default_param();
    // Stays -1 when opening the input or applying the timebase fails, so a test sees one failure
    // value whichever step went wrong.
    int result = -1;
    std::string log;
    pipeline( const std::string &path, const char *vf, cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr },
              const char *demuxer = "auto" )
    {
        // Captures stderr for the constructor only. Messages printed later, while frames are read,
        // do not end up in log.
        stderr_capture cap;
        const char *module;
        info.fps_num = 25;
        info.fps_den = 1;
        // Clears the encoder size so that the input decides it; EncoderSizeGivenByTheParameters
        // covers the case where a size is set.
        param.i_width = param.i_height = 0;
        if( !cli_open_input( (char *)path.c_str(), demuxer, &opt, &cli_input, &handle, &info, &module ) )
        {
            double mult;
            if( !cli_apply_timebase( &info, nullptr, &mult ) )
                result = cli_init_filters( vf, &handle, &filter, &info, &param );
        }
        log = cap.text();
    }
    /* The 8-bit planar 4:2:0 frames the encoder would get, packed. */
    std::vector<uint8_t> frames( int max = 1000 )
    {
        // Stops at the first failed get_frame, which is how the end of the stream shows, or after
        // max frames. Rows are copied one at a time because the stride may be larger than the
        // width, and the result has no padding, like a rawvideo file from ffmpeg.
        std::vector<uint8_t> v;
        for( int i = 0; i < max; i++ )
        {
            cli_pic_t pic;
            if( filter.get_frame( handle, &pic, i ) )
                break;
            // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
            // returns a value.
            EXPECT_EQ( pic.img.csp, CLI_CSP_I420 );
            for( int p = 0; p < 3; p++ )
            {
                int w = p ? pic.img.width / 2 : pic.img.width, h = p ? pic.img.height / 2 : pic.img.height;
                for( int y = 0; y < h; y++ )
                    v.insert( v.end(), pic.img.plane[p] + y * pic.img.stride[p], pic.img.plane[p] + y * pic.img.stride[p] + w );
            }
            EXPECT_EQ( filter.release_frame( handle, &pic, i ), 0 );
        }
        return v;
    }
    ~pipeline()
    {
        // The filter is filled in only when initialisation succeeded. After a failure there is
        // nothing here to call free on.
        if( !result )
            filter.free( handle );
    }
};

// A failing command marks the test as failed but does not stop it; the command's output is shown
// with the failure.
std::string ffmpeg( const std::string &args )
{
    std::string out;
    int rc = run_command( "'" + ffmpeg_bin() + "' -v error -y " + args, &out );
    EXPECT_EQ( rc, 0 ) << out;
    return out;
}

std::vector<uint8_t> file_bytes( const std::string &path )
{
    std::vector<uint8_t> v;
    EXPECT_TRUE( read_file( path, v ) );
    return v;
}

/* Luma as FFmpeg's scaler gives it; chroma within one level, since FFmpeg
 * also tells libswscale where the chroma samples sit and the chain does not. */
void expect_same_pictures( const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int w, int h, const char *what )
{
    // Bytes per 4:2:0 frame and per luma plane. At 352x288 these are 152064 and 101376, so within
    // each frame the samples from offset 101376 on are chroma.
    size_t frame = (size_t)w * h * 3 / 2, luma = (size_t)w * h;
    // Without equal sizes the loop below would read past the end of want. The assertion leaves
    // this helper only, not the test that called it.
    ASSERT_EQ( got.size(), want.size() );
    size_t luma_diff = 0, chroma_diff = 0;
    int chroma_max = 0;
    for( size_t i = 0; i < got.size(); i++ )
    {
        int d = abs( got[i] - want[i] );
        if( i % frame < luma )
            luma_diff += d != 0;
        else
        {
            chroma_diff += d != 0;
            chroma_max = std::max( chroma_max, d );
        }
    }
    EXPECT_EQ( luma_diff, 0u ) << what;
    EXPECT_LE( chroma_max, 1 ) << what << ": " << chroma_diff << " chroma samples differ";
}

// Scaler options for the reference pictures. Luma must match exactly, so changing a flag here can
// break the comparison without any change in the chain.
const char *SWS = "-sws_flags bicubic+full_chroma_int+full_chroma_inp+accurate_rnd";

} // namespace

TEST( FilterChain, ColourSpacesReachTheEncoderAs420 )
{
    std::string dir = scratch_dir( "chain_csp" );
    std::string src = media_path( "foreman_cif_60f.y4m" );
    for( const char *fmt : { "yuv422p", "yuv444p" } )
    {
        // The chain and the reference conversion both start from this Y4M file, so loss from
        // making it out of the 4:2:0 source affects both sides alike.
        std::string y4m = dir + "/" + fmt + ".y4m", ref = dir + "/" + fmt + ".ref.yuv";
        ffmpeg( "-i '" + src + "' -frames:v 4 -pix_fmt " + fmt + " -f yuv4mpegpipe '" + y4m + "'" );
        ffmpeg( std::string( SWS ) + " -i '" + y4m + "' -pix_fmt yuv420p -f rawvideo '" + ref + "'" );
        pipeline pl( y4m, nullptr );
        ASSERT_EQ( pl.result, 0 ) << pl.log;
        EXPECT_NE( pl.log.find( std::string( "resize [warning]: converting from " ) + fmt + " to yuv420p\n" ), std::string::npos ) << pl.log;
        EXPECT_EQ( pl.param.i_csp, CLI_CSP_I420 );
        EXPECT_EQ( pl.param.i_width, 352 );
        std::vector<uint8_t> got = pl.frames(), want = file_bytes( ref );
        ASSERT_EQ( got.size(), want.size() ) << fmt;
        expect_same_pictures( got, want, 352, 288, fmt );
    }
}

TEST( FilterChain, UserResizeMatchesFfmpeg )
{
    std::string dir = scratch_dir( "chain_resize" );
    std::string src = media_path( "foreman_cif_60f.y4m" ), ref = dir + "/ref.yuv";
    // The same steps as the chain below, in the same order: keep even frames, cut 8 columns from
    // the left (352 - 8 = 344), scale to 176x144. The flags are repeated inside scale so that they
    // apply to this explicit filter as well.
    ffmpeg( std::string( SWS ) + " -i '" + src + "' -frames:v 3 -vf 'select=not(mod(n\\,2)),crop=344:288:8:0,scale=176:144:flags=bicubic+full_chroma_int+full_chroma_inp+accurate_rnd' "
            "-fps_mode passthrough -pix_fmt yuv420p -f rawvideo '" + ref + "'" );
    pipeline pl( src, "select_every:2,0/crop:8,0,0,0/resize:176,144" );
    ASSERT_EQ( pl.result, 0 ) << pl.log;
    EXPECT_EQ( pl.info.width, 176 );
    EXPECT_EQ( pl.info.height, 144 );
    // Keeping one frame of two halves the rate, from 30000/1001 to 15000/1001.
    EXPECT_EQ( pl.info.fps_num, 15000u );
    EXPECT_EQ( pl.info.fps_den, 1001u );
    EXPECT_NE( pl.log.find( "crop [info]: cropping to 344x288\n" ), std::string::npos ) << pl.log;
    EXPECT_NE( pl.log.find( "resize [info]: resizing to 176x144\n" ), std::string::npos ) << pl.log;
    // Limited to 3 frames because the reference was cut with -frames:v 3; the source would give
    // more.
    std::vector<uint8_t> got = pl.frames( 3 ), want = file_bytes( ref );
    ASSERT_EQ( got.size(), want.size() );
    expect_same_pictures( got, want, 176, 144, "resize" );
}

TEST( FilterChain, HighDepthRawInputIsDitheredTo8Bits )
{
    std::string dir = scratch_dir( "chain_depth" );
    /* 64x64 i420, two frames: 16-bit little-endian samples. */
    for( int depth : { 10, 16 } )
    {
        std::vector<uint8_t> bytes;
        std::vector<int> values;
        rng_t r( test_seed() + depth );
        // 6144 samples are one frame: 64 * 64 luma plus half as many chroma. Values cover the
        // whole range of the depth, up to 1023 for 10 bits.
        for( int i = 0; i < 2 * 6144; i++ )
        {
            int v = (int)( r.next() % ( 1u << depth ) );
            values.push_back( v );
            bytes.push_back( v & 255 );
            bytes.push_back( v >> 8 );
        }
        // The name is the only place where the frame size is given, as the options carry just the
        // depth. Both depths write to the same path, one after the other.
        std::string path = dir + "/d_64x64.yuv";
        ASSERT_TRUE( write_file( path, bytes.data(), bytes.size() ) );
        cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, depth, nullptr };
        pipeline pl( path, nullptr, opt );
        ASSERT_EQ( pl.result, 0 ) << pl.log;
        EXPECT_EQ( pl.info.csp, CLI_CSP_I420 );
        std::vector<uint8_t> got = pl.frames();
        ASSERT_EQ( got.size(), values.size() );
        /* Dither keeps each sample near its scaled value and the mean error
         * near zero. */
        double sum = 0;
        for( size_t i = 0; i < got.size(); i++ )
        {
            // Scales full range to full range, so 1023 at 10 bits maps to 255 and 512 to about
            // 127.6. A plain shift by 2 would give 128 for the latter.
            double want = values[i] * 255.0 / ( ( 1 << depth ) - 1 );
            EXPECT_NEAR( got[i], want, 2.0 ) << depth << " sample " << i;
            sum += got[i] - want;
        }
        /* The stored error leaves out the part diffused into the sample, so
         * half of the rounding offset stays: about a quarter level brighter. */
        EXPECT_LT( fabs( sum / got.size() ), 0.3 ) << depth;
    }
}

TEST( FilterChain, InitFailuresFreeTheChain )
{
    std::string src = media_path( "bus_qcif_15fps_75f.y4m" );
    // The failures come at different points: an unknown name, a filter without its options, a
    // second filter after crop has already joined the chain, and a colour space the resizer
    // refuses.
    struct { const char *vf; const char *error; } cases[] =
    {
        { "bogus", "qenc [error]: invalid filter `bogus'\n" },
        { "crop", "crop [error]: left crop value not specified\n" },
        { "crop:2,0,0,0/select_every:0", "select_every [error]: invalid step `0'\n" },
        { "resize:csp=bgr:16", "resize [error]: input colorspace bgr24 with bit depth 16 is not supported\n" },
    };
    for( auto &c : cases )
    {
        pipeline pl( src, c.vf );
        EXPECT_EQ( pl.result, -1 ) << c.vf;
        EXPECT_NE( pl.log.find( c.error ), std::string::npos ) << c.vf << "\n" << pl.log;
    }
}

TEST( FilterChain, EncoderSizeGivenByTheParameters )
{
    /* A size the user set for the encoder makes the final resize scale to it. */
    std::string src = media_path( "bus_qcif_15fps_75f.y4m" );
    stderr_capture cap;
    hnd_t handle;
    cli_filter_t filter;
    cli_video_info_t info {};
    cli_input_opt_t opt = { nullptr, nullptr, nullptr, nullptr, 8, nullptr };
    const char *module;
    ASSERT_EQ( cli_open_input( (char *)src.c_str(), "auto", &opt, &cli_input, &handle, &info, &module ), 0 );
    qenc_param_t param = default_param();
    // Half the QCIF size in both directions, with no filter string, so any scaling seen comes from
    // the parameters alone.
    param.i_width = 88;
    param.i_height = 72;
    ASSERT_EQ( cli_init_filters( nullptr, &handle, &filter, &info, &param ), 0 );
    EXPECT_EQ( info.width, 88 );
    EXPECT_EQ( info.height, 72 );
    cli_pic_t pic;
    // The clip has 75 frames, so 74 is the last one and 75 must fail. Asking for 74 first also
    // makes the chain skip everything before it.
    ASSERT_EQ( filter.get_frame( handle, &pic, 74 ), 0 );
    EXPECT_EQ( pic.img.width, 88 );
    EXPECT_NE( filter.get_frame( handle, &pic, 75 ), 0 );
    filter.free( handle );
    EXPECT_NE( cap.text().find( "resize [info]: resizing to 88x72\n" ), std::string::npos );
}
