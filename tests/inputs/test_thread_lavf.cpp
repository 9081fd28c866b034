/* The read-ahead input over a counting input, and the Libav input against
 * the YUV4MPEG2 reader on files the FFmpeg build writes. */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "frontend/input.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* An input that fills frame n with the value n and records each read. */
struct counting_t
{
    int frames = 0;         /* 0: endless */
    // Frame numbers start at 0, so the default of -1 matches no frame and no read is made to fail.
    int fail_at = -1;
    // Guards reads and released, because the read-ahead may call count_read and count_release
    // while the test thread looks on.
    std::mutex lock;
    std::vector<int> reads;
    int released = 0;
    int closed = 0;
};

int count_open( char *, hnd_t *, cli_video_info_t *, cli_input_opt_t * ) { return 0; }
int count_read( cli_pic_t *pic, hnd_t h, int n )
{
    counting_t *c = (counting_t *)h;
    {
        std::lock_guard<std::mutex> g( c->lock );
        // Recorded before the failure check below, so a read that fails, or runs past the end,
        // still shows up in the list.
        c->reads.push_back( n );
    }
    if( ( c->frames && n >= c->frames ) || n == c->fail_at )
        return -1;
    // Only the low byte of n fits, so frame 256 would look like frame 0. Only plane 0 is filled,
    // padding included.
    memset( pic->img.plane[0], n & 255, (size_t)pic->img.stride[0] * pic->img.height );
    // The +1 keeps the mark of frame 0 from being null, which count_release takes to mean a
    // picture that holds no frame.
    pic->opaque = (void *)(intptr_t)( n + 1 );
    return 0;
}
int count_release( cli_pic_t *pic, hnd_t h )
{
    counting_t *c = (counting_t *)h;
    std::lock_guard<std::mutex> g( c->lock );
    if( pic->opaque )
        c->released++;
    // Clearing the mark means a second release of the same picture is not counted.
    pic->opaque = nullptr;
    return 0;
}
int count_close( hnd_t h )
{
    ( (counting_t *)h )->closed++;
    return 0;
}

const cli_input_t counting_input = { count_open, cli_pic_alloc, count_read, count_release, cli_pic_clean, count_close };

/* The read-ahead over a counting input of `frames` frames. */
struct wrapped
{
    counting_t count;
    // Starts as the address of count; the read-ahead's open_file replaces it with its own handle.
    hnd_t h;
    cli_pic_t pic = {};
    cli_video_info_t info = {};

    explicit wrapped( int frames, int fail_at = -1 )
    {
        count.frames = frames;
        count.fail_at = fail_at;
        // The order matters: open_file gets no input table as an argument, so the read-ahead can
        // only find the wrapped input in the global cli_input. That must be counting_input during
        // the open and thread_input afterwards.
        cli_input = counting_input;
        info.csp = CLI_CSP_I420;
        info.width = 16;
        info.height = 8;
        info.num_frames = frames;
        h = &count;
        // EXPECT rather than ASSERT, since googletest's fatal assertions return from the function
        // and cannot be used in a constructor or destructor.
        EXPECT_EQ( thread_input.open_file( nullptr, &h, &info, nullptr ), 0 );
        cli_input = thread_input;
        EXPECT_EQ( cli_input.picture_alloc( &pic, CLI_CSP_I420, 16, 8 ), 0 );
    }
    int read( int n )
    {
        int r = cli_input.read_frame( &pic, h, n );
        if( !r )
        {
            // One byte is enough, as count_read gives the whole plane the same value. A failed
            // read leaves the picture unchecked.
            EXPECT_EQ( pic.img.plane[0][0], n & 255 ) << "frame " << n;
        }
        return r;
    }
    std::vector<int> reads()
    {
        // Returns a copy taken under the lock, as a read-ahead may still be appending to the list.
        std::lock_guard<std::mutex> g( count.lock );
        return count.reads;
    }
    ~wrapped()
    {
        cli_input.picture_clean( &pic );
        cli_input.close_file( h );
        // Closing the outer handle must close the wrapped input exactly once; each test using this
        // type checks that on leaving scope.
        EXPECT_EQ( count.closed, 1 );
    }
};

TEST( ThreadInput, ReadsEachFrameOnceInOrder )
{
    wrapped w( 0 );
    for( int n = 0; n < 3; n++ )
    {
        ASSERT_EQ( w.read( n ), 0 );
        cli_input.release_frame( &w.pic, w.h );
    }
    /* 0, 1, 2 read once each; 3 is being read ahead (or done). */
    std::vector<int> r = w.reads();
    // The list has 3 or 4 entries depending on how far the read-ahead got, so only the first three
    // are compared.
    ASSERT_GE( r.size(), 3u );
    EXPECT_EQ( std::vector<int>( r.begin(), r.begin() + 3 ), ( std::vector<int>{ 0, 1, 2 } ) );
}

TEST( ThreadInput, AJumpDiscardsTheReadAhead )
{
    wrapped w( 0 );
    for( int n = 0; n < 3; n++ )
    {
        ASSERT_EQ( w.read( n ), 0 );
        cli_input.release_frame( &w.pic, w.h );
    }
    ASSERT_EQ( w.read( 5 ), 0 );
    cli_input.release_frame( &w.pic, w.h );
    ASSERT_EQ( w.read( 6 ), 0 );
    cli_input.release_frame( &w.pic, w.h );
    std::vector<int> r = w.reads();
    ASSERT_GE( r.size(), 6u );
    // Frame 3 was read ahead after 2 and then dropped by the jump to 5; frame 4 is never read.
    // Reading ahead resumes from 5, and a 7 may already follow the six entries compared.
    EXPECT_EQ( std::vector<int>( r.begin(), r.begin() + 6 ), ( std::vector<int>{ 0, 1, 2, 3, 5, 6 } ) );
}

TEST( ThreadInput, KnownLengthStopsReadingAhead )
{
    {
        wrapped w( 100 );
        for( int n = 0; n < 100; n++ )
        {
            ASSERT_EQ( w.read( n ), 0 );
            cli_input.release_frame( &w.pic, w.h );
        }
        std::vector<int> r = w.reads();
        // An exact count is possible here: an attempt to read frame 100 would have been recorded
        // even though it fails.
        ASSERT_EQ( r.size(), 100u );
        EXPECT_EQ( r.back(), 99 );
        EXPECT_EQ( w.count.released, 100 );
    }
    {
        /* A frame read ahead and never asked for is let go at close. */
        wrapped w( 10 );
        ASSERT_EQ( w.read( 0 ), 0 );
        cli_input.release_frame( &w.pic, w.h );
    }
}

TEST( ThreadInput, FailuresReachTheCaller )
{
    wrapped w( 4, 2 );
    EXPECT_EQ( w.read( 0 ), 0 );
    EXPECT_EQ( w.read( 1 ), 0 );
    EXPECT_NE( w.read( 2 ), 0 );  /* read ahead, failed */
    // The failure belongs to frame 2 alone and must not stick to later reads.
    EXPECT_EQ( w.read( 3 ), 0 );
    EXPECT_NE( w.read( 4 ), 0 );  /* beyond the end: read directly */
}

/* Libav pictures of files the FFmpeg build writes from a shared clip are
 * the clip's pictures. */
struct lavf_case_t
{
    const char *name;
    const char *clip;
    const char *codec;
    // Also chooses the container, which FFmpeg picks from the output file's extension.
    const char *ext;
    int frames;
};

// Both codecs are lossless, so the pictures can be compared byte for byte.
const lavf_case_t lavf_cases[] =
{
    { "ffv1_mkv",     "bus_qcif_15fps_75f.y4m", "ffv1",     "mkv", 20 },
    { "rawvideo_nut", "bus_qcif_15fps_75f.y4m", "rawvideo", "nut", 20 },
    { "rawvideo_avi", "foreman_cif_60f.y4m",    "rawvideo", "avi", 8 },
    { "ffv1_avi",     "foreman_cif_60f.y4m",    "ffv1",     "avi", 8 },
    { "ffv1_nut",     "bbb_cut_cif_60f.y4m",    "ffv1",     "nut", 8 },
};

TEST( LavfInput, PicturesEqualTheSource )
{
    for( const lavf_case_t &c : lavf_cases )
    {
        std::string dir = scratch_dir( std::string( "lavf_" ) + c.name );
        std::string src = dir + "/src.y4m", file = dir + "/clip." + c.ext;
        // Both files start from this same command, so they hold the same first c.frames pictures.
        std::string cmd = ffmpeg_bin() + " -y -v error -i " + media_path( c.clip ) + " -frames:v " + std::to_string( c.frames );
        ASSERT_EQ( run_command( cmd + " " + src ), 0 );
        ASSERT_EQ( run_command( cmd + " -c:v " + c.codec + " " + file ), 0 );

        cli_input_opt_t opt = {};
        opt.bit_depth = 8;
        hnd_t hy, hl;
        cli_video_info_t iy = {}, il = {};
        ASSERT_EQ( y4m_input.open_file( (char *)src.c_str(), &hy, &iy, &opt ), 0 );
        ASSERT_EQ( lavf_input.open_file( (char *)file.c_str(), &hl, &il, &opt ), 0 ) << c.name;
        EXPECT_EQ( il.width, iy.width );
        EXPECT_EQ( il.height, iy.height );
        // The low bits carry Libav's pixel format number, and AV_PIX_FMT_YUV420P is 0.
        EXPECT_EQ( il.csp, CLI_CSP_OTHER | 0 ) << "yuv420p";
        // Cross-multiplied so that equal rates in different terms agree: 15/1 and 30/2 both give
        // 30. The casts keep the products from overflowing 32 bits.
        EXPECT_EQ( (uint64_t)il.fps_num * iy.fps_den, (uint64_t)iy.fps_num * il.fps_den ) << c.name;
        EXPECT_EQ( il.thread_safe, 0 );
        EXPECT_EQ( il.vfr, 0 );
        cli_pic_t py, pl;
        ASSERT_EQ( y4m_input.picture_alloc( &py, iy.csp, iy.width, iy.height ), 0 );
        ASSERT_EQ( lavf_input.picture_alloc( &pl, il.csp, il.width, il.height ), 0 );
        int n = 0;
        // Runs until the first failed read, so n ends as the number of pictures the file
        // delivered.
        for( ; !lavf_input.read_frame( &pl, hl, n ); n++ )
        {
            ASSERT_EQ( y4m_input.read_frame( &py, hy, n ), 0 );
            EXPECT_EQ( pl.img.planes, 4 );
            for( int p = 0; p < 3; p++ )
            {
                // Chroma is halved both ways in 4:2:0: a 176x144 picture has 88x72 chroma planes.
                int w = p ? iy.width / 2 : iy.width, h = p ? iy.height / 2 : iy.height;
                // Compared row by row because the two inputs may use different strides, and bytes
                // beyond the width are not picture data.
                for( int y = 0; y < h; y++ )
                    ASSERT_EQ( memcmp( pl.img.plane[p] + y * pl.img.stride[p], py.img.plane[p] + y * py.img.stride[p], w ), 0 )
                        << c.name << " frame " << n << " plane " << p << " row " << y;
            }
            lavf_input.release_frame( &pl, hl );
        }
        EXPECT_EQ( n, c.frames ) << c.name;
        lavf_input.picture_clean( &pl );
        y4m_input.picture_clean( &py );
        lavf_input.close_file( hl );
        y4m_input.close_file( hy );
    }
}

TEST( LavfInput, SkipsForwardToTheFrameAsked )
{
    std::string dir = scratch_dir( "lavf_skip" );
    std::string src = dir + "/src.y4m", file = dir + "/clip.mkv";
    std::string cmd = ffmpeg_bin() + " -y -v error -i " + media_path( "bus_qcif_15fps_75f.y4m" ) + " -frames:v 12";
    ASSERT_EQ( run_command( cmd + " " + src ), 0 );
    ASSERT_EQ( run_command( cmd + " -c:v ffv1 " + file ), 0 );
    cli_input_opt_t opt = {};
    hnd_t hy, hl;
    cli_video_info_t iy = {}, il = {};
    ASSERT_EQ( y4m_input.open_file( (char *)src.c_str(), &hy, &iy, &opt ), 0 );
    ASSERT_EQ( lavf_input.open_file( (char *)file.c_str(), &hl, &il, &opt ), 0 );
    cli_pic_t py, pl;
    y4m_input.picture_alloc( &py, iy.csp, iy.width, iy.height );
    lavf_input.picture_alloc( &pl, il.csp, il.width, il.height );
    // From the start, 3 skips frames 0 to 2, 4 is simply the next one, 9 skips 5 to 8, and 11
    // skips 10 to land on the last of the 12 frames.
    for( int n : { 3, 4, 9, 11 } )
    {
        ASSERT_EQ( lavf_input.read_frame( &pl, hl, n ), 0 ) << n;
        ASSERT_EQ( y4m_input.read_frame( &py, hy, n ), 0 );
        EXPECT_EQ( memcmp( pl.img.plane[0], py.img.plane[0], iy.width ), 0 ) << n;
        // A chroma row away from the top, so a wrong stride or plane offset would show as well.
        EXPECT_EQ( memcmp( pl.img.plane[2] + 5 * pl.img.stride[2], py.img.plane[2] + 5 * py.img.stride[2], iy.width / 2 ), 0 ) << n;
    }
    EXPECT_NE( lavf_input.read_frame( &pl, hl, 12 ), 0 );
    EXPECT_NE( lavf_input.read_frame( &pl, hl, 13 ), 0 ) << "still at the end";
    lavf_input.picture_clean( &pl );
    y4m_input.picture_clean( &py );
    lavf_input.close_file( hl );
    y4m_input.close_file( hy );
}

TEST( LavfInput, TruncatedFileEndsEarlyWithoutACrash )
{
    std::string dir = scratch_dir( "lavf_truncated" );
    std::string file = dir + "/clip.nut";
    ASSERT_EQ( run_command( ffmpeg_bin() + " -y -v error -i " + media_path( "bus_qcif_15fps_75f.y4m" ) +
                            " -frames:v 20 -c:v ffv1 " + file ), 0 );
    std::vector<uint8_t> bytes;
    ASSERT_TRUE( read_file( file, bytes ) );
    // Dropping the tail keeps the headers at the front, so the open below must still succeed and
    // only the later reads run out of data.
    bytes.resize( bytes.size() / 2 );
    ASSERT_TRUE( write_file( file, bytes.data(), bytes.size() ) );
    cli_input_opt_t opt = {};
    hnd_t h;
    cli_video_info_t info = {};
    fe_test::stderr_capture cap;
    ASSERT_EQ( lavf_input.open_file( (char *)file.c_str(), &h, &info, &opt ), 0 );
    cli_pic_t pic;
    lavf_input.picture_alloc( &pic, info.csp, info.width, info.height );
    int n = 0;
    // The bound of 40, twice the frames written, ends the loop even if reads never fail.
    while( n < 40 && !lavf_input.read_frame( &pic, h, n ) )
        n++;
    // The limits are loose because frame sizes vary: half the bytes must yield some of the 20
    // pictures but not all.
    EXPECT_GT( n, 2 );
    EXPECT_LT( n, 20 );
    lavf_input.picture_clean( &pic );
    lavf_input.close_file( h );
}

TEST( LavfInput, Refusals )
{
    std::string dir = scratch_dir( "lavf_refusals" );
    std::string audio = dir + "/tone.wav";
    {
        /* A WAV file of 800 silent 16-bit mono samples at 8 kHz: no video. */
        std::vector<uint8_t> wav = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                     1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                                     0x40, 0x06, 0, 0 };
        // 1600 is 800 samples of 2 bytes, matching the 0x0640 in the data chunk header.
        wav.resize( wav.size() + 1600, 0 );
        // The RIFF size leaves out its own first 8 bytes: 44 header bytes plus 1600 of data give
        // 1644, so 1636 is stored.
        uint32_t riff = (uint32_t)wav.size() - 8;
        memcpy( &wav[4], &riff, 4 );
        ASSERT_TRUE( write_file( audio, wav.data(), wav.size() ) );
    }
    std::string empty = dir + "/empty.mkv";
    ASSERT_TRUE( write_file( empty, "", 0 ) );
    // A null fmt, res or csp leaves that option unset. The yuv999p row gives a valid resolution,
    // so only the colorspace can be refused.
    struct { std::string path; const char *fmt; const char *res; const char *csp; const char *message; } cases[] =
    {
        { dir + "/missing.mkv", nullptr, nullptr, nullptr, "lavf [error]: could not open input file\n" },
        { empty, nullptr, nullptr, nullptr, "lavf [error]: could not open input file\n" },
        { audio, nullptr, nullptr, nullptr, "lavf [error]: could not find video stream\n" },
        { audio, "nosuchformat", nullptr, nullptr, "lavf [error]: unknown file format: nosuchformat\n" },
        { audio, "rawvideo", "16x16", "yuv999p", "lavf [error]: unsupported colorspace: yuv999p\n" },
        { audio, "rawvideo", "16", nullptr, "lavf [error]: invalid resolution `16'\n" },
    };
    for( auto &c : cases )
    {
        cli_input_opt_t opt = {};
        opt.format = (char *)c.fmt;
        opt.resolution = (char *)c.res;
        opt.colorspace = (char *)c.csp;
        hnd_t h;
        cli_video_info_t info = {};
        // Made before the open so that it catches the message, and anew for each case so that no
        // earlier text can match.
        fe_test::stderr_capture cap;
        EXPECT_EQ( lavf_input.open_file( (char *)c.path.c_str(), &h, &info, &opt ), -1 ) << c.path;
        std::string log = cap.text();
        // Searched for rather than compared whole, as other lines may be logged around the
        // message.
        EXPECT_NE( log.find( c.message ), std::string::npos ) << c.path << ":\n" << log;
    }
}

} // namespace
