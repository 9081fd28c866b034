/* The Avisynth input over a stand-in library: colour spaces and planes of
 * each pixel type, weaving of field-based clips, the multithreaded-mode
 * distributor, the source-filter search, and every refusal. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "frontend/input.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

/* Sets an environment variable for one scope. */
struct env_guard
{
    std::string name;
    // The destructor removes the variable and does not bring back an earlier value, so guards for
    // the same name should not be nested.
    env_guard( const char *n, const std::string &v ) : name( n ) { setenv( n, v.c_str(), 1 ); }
    ~env_guard() { unsetenv( name.c_str() ); }
};

// The counters are the library's own statics, so they mean something only while that instance
// stays loaded. RTLD_NOLOAD finds it without loading a new one, and dlclose gives back the extra
// handle. A missing symbol returns -1, which fails the comparison with 0.
int outstanding()
{
    void *lib = dlopen( FAKE_AVS_LIB, RTLD_NOW | RTLD_NOLOAD );
    if( !lib )
        return 0; /* not loaded: nothing can be held */
    int ( *f )( void ) = (int ( * )( void ))dlsym( lib, "fake_avs_outstanding" );
    int n = f ? f() : -1;
    dlclose( lib );
    return n;
}

/* One opening of a script through the Avisynth input. */
struct avs_open
{
    hnd_t h = nullptr;
    cli_video_info_t info = {};
    // Stays non-zero unless the open succeeds; the destructor closes h only when it is 0.
    int ret = -1;
    std::string log;
    std::string path;
    void *hold = nullptr;   /* keeps the library loaded to count what it holds */

    // With write false no file is created, which gives the missing-file case. The extension
    // matters because it decides whether the input imports a script or searches for a source
    // filter.
    avs_open( const std::string &name, const std::string &script, const char *ext = "avs", bool write = true )
    {
        path = scratch_dir( "avs_" + name ) + "/clip." + ext;
        if( write )
            write_file( path, script.data(), script.size() );
        // Taken before the open, so that the library, and the counts in it, survive the input
        // unloading its own handle.
        hold = dlopen( FAKE_AVS_LIB, RTLD_NOW );
        cli_input_opt_t opt = {};
        int level = cli_log_level;
        // The source filter search reports at info level, so the level is raised for the open and
        // put back afterwards.
        cli_log_level = QENC_LOG_INFO;
        fe_test::stderr_capture cap;
        ret = avs_input.open_file( (char *)path.c_str(), &h, &info, &opt );
        // Read before the destructor runs, so messages from closing are not part of log.
        log = cap.text();
        cli_log_level = level;
    }
    // The order matters: close, then count, then drop the handle that keeps the counts alive.
    // After a refused open nothing is closed here, so the count shows whether the input cleaned up
    // by itself. A test must release its frames before this object goes out of scope.
    ~avs_open()
    {
        if( !ret )
            avs_input.close_file( h );
        EXPECT_EQ( outstanding(), 0 ) << "clips or frames left with the library";
        if( hold )
            dlclose( hold );
    }
};

std::string cli_test_read( const std::string &path )
{
    std::vector<uint8_t> v;
    read_file( path, v );
    return std::string( v.begin(), v.end() );
}

// The pixel format number is looked up by name at run time, which is why the table stores names
// for these types and not finished values.
int other( const char *name )
{
    return CLI_CSP_OTHER | av_get_pix_fmt( name );
}

// rows and row describe what the reader should see, in the order Y, U, V; entries past planes are
// zero and not checked.
struct type_case_t
{
    const char *type;
    int csp;                /* 0: other( fmt ) */
    const char *fmt;
    int planes;
    int row[3];             /* bytes per row of each plane at 64 pixels */
    int rows[3];            /* at 48 rows */
};

// YV12 and I420 expect the same result although their chroma lies in opposite order in memory.
// Packed types have one plane with all components in the row, so YUY2 has 2 * 64 = 128 bytes.
const type_case_t type_cases[] =
{
    { "YV12",  CLI_CSP_I420, nullptr, 3, { 64, 32, 32 }, { 48, 24, 24 } },
    { "I420",  CLI_CSP_I420, nullptr, 3, { 64, 32, 32 }, { 48, 24, 24 } },
    { "YV16",  CLI_CSP_I422, nullptr, 3, { 64, 32, 32 }, { 48, 48, 48 } },
    { "YV24",  CLI_CSP_I444, nullptr, 3, { 64, 64, 64 }, { 48, 48, 48 } },
    { "YV411", 0, "yuv411p",          3, { 64, 16, 16 }, { 48, 48, 48 } },
    { "Y8",    0, "gray",             1, { 64, 0, 0 },   { 48, 0, 0 } },
    { "YUY2",  0, "yuyv422",          1, { 128, 0, 0 },  { 48, 0, 0 } },
    { "BGR24", CLI_CSP_BGR | CLI_CSP_VFLIP,  nullptr, 1, { 192, 0, 0 }, { 48, 0, 0 } },
    { "BGR32", CLI_CSP_BGRA | CLI_CSP_VFLIP, nullptr, 1, { 256, 0, 0 }, { 48, 0, 0 } },
};

TEST( AvsInput, PixelTypesColourSpacesAndPlanes )
{
    // Declared before any avs_open, so the variable is still set while the input is closed.
    env_guard lib( "PELLIX_AVISYNTH_LIBRARY", FAKE_AVS_LIB );
    for( const type_case_t &c : type_cases )
    {
        avs_open o( std::string( "type_" ) + c.type, std::string( "type=" ) + c.type + "\nwidth=64\nheight=48\nframes=5\nfps=30000/1001\n" );
        ASSERT_EQ( o.ret, 0 ) << c.type << ": " << o.log;
        int csp = c.csp ? c.csp : other( c.fmt );
        EXPECT_EQ( o.info.csp, csp ) << c.type;
        EXPECT_EQ( o.info.width, 64 );
        EXPECT_EQ( o.info.height, 48 );
        EXPECT_EQ( o.info.num_frames, 5 );
        EXPECT_EQ( o.info.fps_num, 30000u );
        EXPECT_EQ( o.info.fps_den, 1001u );
        EXPECT_EQ( o.info.thread_safe, 1 );
        EXPECT_EQ( o.info.vfr, 0 );
        EXPECT_EQ( o.info.interlaced, 0 );
        cli_pic_t pic;
        ASSERT_EQ( avs_input.picture_alloc( &pic, o.info.csp, 64, 48 ), 0 );
        EXPECT_EQ( pic.img.planes, c.planes ) << c.type;
        // The first, a middle and the last of the 5 frames.
        for( int n : { 0, 3, 4 } )
        {
            ASSERT_EQ( avs_input.read_frame( &pic, o.h, n ), 0 ) << c.type << " frame " << n;
            // opaque is set while the picture holds a frame of the library and cleared by the
            // release below.
            EXPECT_NE( pic.opaque, nullptr );
            /* Planes in the order Y, U, V whatever the memory order. */
            for( int p = 0; p < c.planes; p++ )
                for( int y = 0; y < c.rows[p]; y++ )
                    for( int x = 0; x < c.row[p]; x++ )
                        ASSERT_EQ( pic.img.plane[p][y * pic.img.stride[p] + x], ( n * 7 + p * 50 + x + 3 * y ) & 255 )
                            << c.type << " frame " << n << " plane " << p << " at " << x << "," << y;
            EXPECT_EQ( avs_input.release_frame( &pic, o.h ), 0 );
            EXPECT_EQ( pic.opaque, nullptr );
        }
        EXPECT_NE( avs_input.read_frame( &pic, o.h, 5 ), 0 ) << "beyond the last frame";
        EXPECT_NE( avs_input.read_frame( &pic, o.h, -1 ), 0 );
        avs_input.picture_clean( &pic );
    }
}

// Runs both field orders and checks the doubled height, the halved frame count and which field
// supplies each of the first two rows.
TEST( AvsInput, FieldBasedClipsAreWoven )
{
    env_guard lib( "PELLIX_AVISYNTH_LIBRARY", FAKE_AVS_LIB );
    for( int tff = 0; tff < 2; tff++ )
    {
        avs_open o( "weave" + std::to_string( tff ), "type=YV12\nwidth=720\nheight=288\nframes=10\nfieldbased=1\ntff=" +
                    std::to_string( tff ) + "\n" );
        ASSERT_EQ( o.ret, 0 ) << o.log;
        EXPECT_NE( o.log.find( "avs [warning]: detected fieldbased (separated) input, weaving to frames\n" ), std::string::npos ) << o.log;
        EXPECT_EQ( o.info.width, 720 );
        EXPECT_EQ( o.info.height, 576 );
        EXPECT_EQ( o.info.interlaced, 1 );
        EXPECT_EQ( o.info.tff, tff );
        EXPECT_EQ( o.info.num_frames, 5 );
        cli_pic_t pic;
        avs_input.picture_alloc( &pic, o.info.csp, 720, 576 );
        ASSERT_EQ( avs_input.read_frame( &pic, o.h, 1 ), 0 );
        /* Row 0 of frame 1 is row 0 of field 2 (top first) or of field 3. */
        int first = tff ? 2 : 3;
        // Fields 2 and 3 make up frame 1, so this is 14 with top field first and 21 otherwise.
        EXPECT_EQ( pic.img.plane[0][0], ( first * 7 ) & 255 );
        // 5 - first is the other field of the pair. Row 1 is that field's row 0, so y adds nothing
        // to the expected value.
        EXPECT_EQ( pic.img.plane[0][pic.img.stride[0]], ( ( 5 - first ) * 7 ) & 255 );
        // Needed before o is destroyed, as its destructor counts the frames still held.
        avs_input.release_frame( &pic, o.h );
    }
}

TEST( AvsInput, MultithreadedScriptsGetTheDistributor )
{
    env_guard lib( "PELLIX_AVISYNTH_LIBRARY", FAKE_AVS_LIB );
    for( int mode : { 0, 1, 2, 4, 5 } )
    {
        std::string log_path = scratch_dir( "avs_mt" ) + "/calls" + std::to_string( mode ) + ".txt";
        remove( log_path.c_str() );
        env_guard calls( "FAKE_AVS_LOG", log_path );
        avs_open o( "mt" + std::to_string( mode ), "type=YV12\nmtmode=" + std::to_string( mode ) + "\n" );
        ASSERT_EQ( o.ret, 0 ) << o.log;
        std::string called = cli_test_read( log_path );
        std::string want = mode >= 1 && mode <= 4 ? "Import\nGetMTMode\nDistributor\n" : "Import\nGetMTMode\n";
        EXPECT_EQ( called, want ) << "mode " << mode;
    }
}

// Each case sets which filters exist and which of them fail, then compares the messages to see the
// order tried. The upper-case AVI shows that the extension's case is ignored, and the last case
// that an existing AVISource is not tried for mkv.
TEST( AvsInput, SourceFilterSearch )
{
    env_guard lib( "PELLIX_AVISYNTH_LIBRARY", FAKE_AVS_LIB );
    struct { const char *ext; const char *exist; const char *fail; const char *log; int ok; } cases[] =
    {
        { "mkv", "DSS2,DirectShowSource", "",
          "avs [info]: trying FFmpegSource2... not found\navs [info]: trying DSS2... succeeded\n", 1 },
        { "mkv", "FFmpegSource2", "",
          "avs [info]: trying FFmpegSource2... indexing... succeeded\n", 1 },
        { "AVI", "AVISource,DirectShowSource", "AVISource",
          "avs [info]: trying AVISource... failed\navs [info]: trying FFmpegSource2... not found\n"
          "avs [info]: trying DSS2... not found\navs [info]: trying DirectShowSource... succeeded\n", 1 },
        { "d2v", "MPEG2Source", "", "avs [info]: trying MPEG2Source... succeeded\n", 1 },
        { "dga", "AVCSource", "", "avs [info]: trying AVCSource... succeeded\n", 1 },
        { "mkv", "AVISource", "",
          "avs [info]: trying FFmpegSource2... not found\navs [info]: trying DSS2... not found\n"
          "avs [info]: trying DirectShowSource... not found\navs [error]: unable to find source filter to open `", 0 },
    };
    int i = 0;
    for( auto &c : cases )
    {
        env_guard exist( "FAKE_AVS_FUNCTIONS", c.exist );
        env_guard fail( "FAKE_AVS_FAIL", c.fail );
        // The counter gives each case its own directory, as several share an extension.
        avs_open o( "source" + std::to_string( i++ ), "type=YV24\n", c.ext );
        EXPECT_EQ( o.ret, c.ok ? 0 : -1 ) << c.ext << " " << c.exist << ": " << o.log;
        // Only the start is compared: the refusal message goes on with the path, and further
        // messages may follow a success.
        EXPECT_EQ( o.log.substr( 0, strlen( c.log ) ), c.log ) << o.log;
        if( c.ok )
        {
            // The file says YV24, so this colour space shows that the clip came from the filter
            // that opened it.
            EXPECT_EQ( o.info.csp, CLI_CSP_I444 );
        }
    }
}

// message need only occur somewhere in the log, so a row can leave out the path that some messages
// contain.
struct avs_error_t
{
    const char *name;
    const char *library;    /* null: the stand-in */
    const char *env_error;
    const char *script;     /* null: no file */
    const char *message;
};

// The rows follow the stages of an open: loading the library, creating the environment, importing,
// then checking the clip. The weave row needs fieldbased=1 as well, or no weaving would be
// attempted.
const avs_error_t avs_errors[] =
{
    { "no_library",     "/nonexistent/libavisynth.so", nullptr, "type=YV12\n", "avs [error]: failed to load avisynth\n" },
    { "incomplete",     FAKE_AVS_INCOMPLETE_LIB, nullptr, "type=YV12\n", "avs [error]: failed to load avisynth\n" },
    { "env_error",      nullptr, "interface too old", "type=YV12\n", "avs [error]: interface too old\n" },
    { "import_error",   nullptr, nullptr, "import_error=Script error: there is no function named Foo\n",
      "avs [error]: Script error: there is no function named Foo\n" },
    { "not_clip",       nullptr, nullptr, "notclip=1\n", "' didn't return a video clip\n" },
    { "no_video",       nullptr, nullptr, "width=0\n", "' has no video data\n" },
    { "weave_error",    nullptr, nullptr, "fieldbased=1\nweave_error=1\n", "avs [error]: couldn't weave fields into frames\n" },
    { "pixel_type",     nullptr, nullptr, "type=RGB64\n", "has an unsupported pixel type" },
    { "missing_file",   nullptr, nullptr, nullptr, "" },
};

// The release half of the check is in the destructor of avs_open, which counts clips and frames
// after each refusal.
TEST( AvsInput, RefusalsAreClearAndReleaseEverything )
{
    for( const avs_error_t &c : avs_errors )
    {
        env_guard lib( "PELLIX_AVISYNTH_LIBRARY", c.library ? c.library : FAKE_AVS_LIB );
        env_guard err( "FAKE_AVS_ENV_ERROR", c.env_error ? c.env_error : "" );
        // avs_get_error returns a pointer whenever the variable exists, so it has to be removed
        // for rows without an environment error. The guard's later unsetenv of a missing variable
        // does no harm.
        if( !c.env_error )
            unsetenv( "FAKE_AVS_ENV_ERROR" );
        avs_open o( std::string( "err_" ) + c.name, c.script ? c.script : "", "avs", c.script != nullptr );
        EXPECT_EQ( o.ret, -1 ) << c.name;
        EXPECT_NE( o.log.find( c.message ), std::string::npos ) << c.name << ": " << o.log;
    }
}

TEST( AvsInput, NonRegularFilesAndReadErrors )
{
    env_guard lib( "PELLIX_AVISYNTH_LIBRARY", FAKE_AVS_LIB );
    {
        hnd_t h;
        cli_video_info_t info = {};
        cli_input_opt_t opt = {};
        // Limited to this block, so the capture has ended before avs_open below starts its own.
        fe_test::stderr_capture cap;
        EXPECT_EQ( avs_input.open_file( (char *)"/dev/null", &h, &info, &opt ), -1 );
        EXPECT_EQ( cap.text(), "avs [error]: AVS input is incompatible with non-regular file `/dev/null'\n" );
    }
    avs_open o( "read_error", "type=YV12\nframes=4\nframe_error_at=2\n" );
    ASSERT_EQ( o.ret, 0 ) << o.log;
    cli_pic_t pic;
    avs_input.picture_alloc( &pic, o.info.csp, o.info.width, o.info.height );
    // A good frame comes first, which shows that the failure is tied to frame 2 and not to the
    // clip.
    ASSERT_EQ( avs_input.read_frame( &pic, o.h, 1 ), 0 );
    avs_input.release_frame( &pic, o.h );
    fe_test::stderr_capture cap;
    EXPECT_NE( avs_input.read_frame( &pic, o.h, 2 ), 0 );
    // The input must pass on the clip's own error text and add the frame number. A failed read
    // yields no frame, so there is none to release.
    EXPECT_EQ( cap.text(), "avs [error]: fake read error occurred while reading frame 2\n" );
    avs_input.picture_clean( &pic );
}

} // namespace
