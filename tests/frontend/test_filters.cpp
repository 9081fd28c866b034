/*
 * Tests the filter option parser, the registry and the single filters on small synthetic sources.
 * A chain fixture wraps an in-memory source, and each add() may put another filter in front of it,
 * replacing the handle, the callbacks and the stream info. Source settings such as the size, frame
 * count and timestamps are therefore set before build(), and adjustments to info come between
 * build() and add(). Tests then pull frames from the outermost filter and identify them by frame
 * id, while error texts are compared through captured stderr.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;

namespace {

// Copies a null-terminated array. A null pointer also gives an empty vector, so this cannot tell a
// failed call from an empty result; tests that care check the pointer as well.
std::vector<std::string> to_vector( char **a )
{
    std::vector<std::string> v;
    for( int i = 0; a && a[i]; i++ )
        v.push_back( a[i] );
    return v;
}

} // namespace

TEST( FilterStrings, SplitString )
{
    // A limit of 0 means no limit; otherwise the last part takes the rest unsplit, so k=v=w with
    // limit 2 gives k and v=w. An escaped separator stays in the text without its backslash. Empty
    // text has no parts, yet a trailing separator does add an empty one.
    struct { const char *text; const char *sep; int limit; std::vector<std::string> parts; } cases[] =
    {
        { "a,b,c", ",", 0, { "a", "b", "c" } },
        { "a\\,b,c", ",", 0, { "a,b", "c" } },
        { "abc", ",", 0, { "abc" } },
        { "", ",", 0, {} },
        { "a,", ",", 0, { "a", "" } },
        { "k=v=w", "=", 2, { "k", "v=w" } },
        { "a,b,c,d", ",", 2, { "a", "b,c,d" } },
    };
    for( auto &c : cases )
    {
        char **a = filters_split_string( c.text, c.sep, c.limit );
        EXPECT_EQ( to_vector( a ), c.parts ) << c.text;
        filters_free_string_array( a );
    }
    EXPECT_EQ( filters_split_string( nullptr, ",", 0 ), nullptr );
}

TEST( FilterStrings, SplitOptionsAndErrors )
{
    static const char * const keys[] = { "left", "top", "right", "bottom", nullptr };
    // The result alternates names and values. Values without a name take the keys in order, so
    // 8,0,8,0 fills left, top, right and bottom. Names may follow such values, but once a name has
    // been used a bare value is refused, as its position would be unclear. Names are case
    // sensitive.
    struct { const char *text; std::vector<std::string> pairs; const char *error; } cases[] =
    {
        { "8,0,8,0", { "left", "8", "top", "0", "right", "8", "bottom", "0" }, nullptr },
        { "top=2,left=4", { "top", "2", "left", "4" }, nullptr },
        { "4,top=2", { "left", "4", "top", "2" }, nullptr },
        { "", {}, nullptr },
        { ",", { "left", "", "top", "" }, nullptr },
        { "left=8,0", {}, "options [error]: Ordered option given after named\n" },
        { "1,2,3,4,5", {}, "options [error]: Too many options given\n" },
        { "foo=1", {}, "options [error]: Invalid option 'foo'\n" },
        { "Left=1", {}, "options [error]: Invalid option 'Left'\n" },
    };
    for( auto &c : cases )
    {
        stderr_capture cap;
        char **a = filters_split_options( c.text, keys );
        if( c.error )
        {
            EXPECT_EQ( a, nullptr ) << c.text;
            // Exact comparison, so one error must give one message and nothing more.
            EXPECT_EQ( cap.text(), c.error );
        }
        else
        {
            EXPECT_EQ( to_vector( a ), c.pairs ) << c.text;
            EXPECT_EQ( cap.text(), "" );
        }
        // Also reached with a null array in the error cases, so the free function has to accept
        // null.
        filters_free_string_array( a );
    }
}

TEST( FilterStrings, OptionLookupsAndConversions )
{
    static const char * const keys[] = { "width", nullptr };
    char **a = filters_split_options( "width=1,width=2", keys );
    // The last of several equal names wins. An empty value, as in the width= case below, is
    // reported as if the option were absent.
    EXPECT_STREQ( filters_get_option( "width", a ), "2" );
    EXPECT_EQ( filters_get_option( "height", a ), nullptr );
    filters_free_string_array( a );
    a = filters_split_options( "width=", keys );
    EXPECT_EQ( filters_get_option( "width", a ), nullptr );
    filters_free_string_array( a );

    // Integers take C prefixes: 0x10 is 16 and 010 is octal 8. Trailing text, a missing string or
    // a value too large for int gives the default passed as second argument.
    EXPECT_EQ( filters_option_to_int( "0x10", -1 ), 16 );
    EXPECT_EQ( filters_option_to_int( "010", -1 ), 8 );
    EXPECT_EQ( filters_option_to_int( "12a", -1 ), -1 );
    EXPECT_EQ( filters_option_to_int( nullptr, 7 ), 7 );
    EXPECT_EQ( filters_option_to_int( "99999999999", -1 ), -1 );
    EXPECT_EQ( filters_option_to_bool( "YES", 0 ), 1 );
    // Text that is not a recognised true word gives 0 even though the default is 1; the default is
    // used only for a missing string.
    EXPECT_EQ( filters_option_to_bool( "nope", 1 ), 0 );
    EXPECT_EQ( filters_option_to_bool( nullptr, 1 ), 1 );
    EXPECT_DOUBLE_EQ( filters_option_to_float( "2.5", 0 ), 2.5 );
    EXPECT_DOUBLE_EQ( filters_option_to_float( "2.5x", 1 ), 1 );
}

TEST( FilterRegistry, UnknownNameAndCaseInsensitiveLookup )
{
    chain c;
    c.build();
    {
        stderr_capture cap;
        EXPECT_EQ( c.add( "sharpen", "" ), -1 );
        EXPECT_EQ( cap.text(), "qenc [error]: invalid filter `sharpen'\n" );
    }
    // The failed add above must leave the chain usable. The lookup ignores case, and cropping 2
    // columns from the 16 of the default source leaves 14.
    EXPECT_EQ( c.add( "CROP", "2,0,0,0" ), 0 );
    EXPECT_EQ( c.info.width, 14 );
}

TEST( SourceFilter, ReadsForwardOnlyAndClosesTheInput )
{
    mem_source *src;
    {
        chain c;
        c.build();
        // src points into c, so closed can be read only while c is in scope. That is why the chain
        // is freed by hand here instead of being left to the end of the block.
        src = &c.src;
        EXPECT_EQ( c.ids( 3 ), ( std::vector<int>{ 0, 1, 2 } ) );
        cli_pic_t pic;
        EXPECT_NE( c.filter.get_frame( c.handle, &pic, 1 ), 0 ); /* behind the last read */
        EXPECT_EQ( c.filter.get_frame( c.handle, &pic, 5 ), 0 );  /* skipping ahead is allowed */
        EXPECT_EQ( frame_id( pic ), 5 );
        c.filter.free( c.handle );
        EXPECT_EQ( src->closed, 1 );
        c.built = false;
    }
}

TEST( CropFilter, CropsWithoutCopying )
{
    chain c;
    c.src.width = 32;
    c.src.height = 16;
    c.build();
    {
        stderr_capture cap;
        // The order is left, top, right, bottom: 32 - 8 - 4 = 20 wide and 16 - 2 - 6 = 8 high.
        ASSERT_EQ( c.add( "crop", "8,2,4,6" ), 0 );
        EXPECT_EQ( cap.text(), "crop [info]: cropping to 20x8\n" );
    }
    EXPECT_EQ( c.info.width, 20 );
    EXPECT_EQ( c.info.height, 8 );
    cli_pic_t pic;
    ASSERT_EQ( c.filter.get_frame( c.handle, &pic, 3 ), 0 );
    EXPECT_EQ( pic.img.width, 20 );
    EXPECT_EQ( pic.img.height, 8 );
    for( int p = 0; p < 3; p++ )
    {
        // Chroma has half the size and half the offset: its first sample comes from column 4, row
        // 1 of the source plane, against column 8, row 2 for luma.
        int sub = p ? 2 : 1;
        for( int y = 0; y < 8 / sub; y++ )
            for( int x = 0; x < 20 / sub; x++ )
                ASSERT_EQ( pic.img.plane[p][y * pic.img.stride[p] + x],
                           mem_source::sample( 3, p, x + 8 / sub, y + 2 / sub ) ) << p << " " << x << "," << y;
    }
    c.filter.release_frame( c.handle, &pic, 3 );
}

TEST( CropFilter, ZeroCropInsertsNothing )
{
    chain c;
    c.build();
    // An unchanged get_frame callback after add() shows that no filter was put in front.
    cli_filter_t before = c.filter;
    EXPECT_EQ( c.add( "crop", "0,0,0,0" ), 0 );
    EXPECT_EQ( c.filter.get_frame, before.get_frame );
}

TEST( CropFilter, RefusesBadValues )
{
    // Interlaced input needs vertical crops in multiples of 4, because each field has its own
    // chroma rows; a top crop of 2 fails only for that reason. The 0x8 case takes 8 columns from
    // both sides of a 16 wide source. Text that is not a number is reported as less than 0.
    struct { const char *opts; int interlaced; const char *error; } cases[] =
    {
        { "1,0,0,0", 0, "crop [error]: left crop value `1' is not a multiple of 2\n" },
        { "0,2,0,0", 1, "crop [error]: top crop value `2' is not a multiple of 4\n" },
        { "0,0,-2,0", 0, "crop [error]: right crop value `-2' is less than 0\n" },
        { "0,0,0", 0, "crop [error]: bottom crop value not specified\n" },
        { "8,0,8,0", 0, "crop [error]: invalid output resolution 0x8\n" },
        { "0,0,0,x", 0, "crop [error]: bottom crop value `x' is less than 0\n" },
        { "left=8,0", 0, "options [error]: Ordered option given after named\n" },
        { "1,2,3,4,5", 0, "options [error]: Too many options given\n" },
        { "foo=1", 0, "options [error]: Invalid option 'foo'\n" },
    };
    for( auto &k : cases )
    {
        chain c;
        c.build();
        // Set after build() and before add(), so that crop sees the changed value when it checks
        // its options.
        c.info.interlaced = k.interlaced;
        stderr_capture cap;
        EXPECT_EQ( c.add( "crop", k.opts ), -1 ) << k.opts;
        EXPECT_EQ( cap.text(), k.error ) << k.opts;
    }
}

TEST( SelectEveryFilter, FrameOrderRateAndCache )
{
    // The first number is the step, the rest are offsets within it. With 3,2,0 each group of three
    // source frames gives its third and then its first: 2, 0, 5, 3, 8, 6. Rate and frame count
    // scale by offsets over step, so 25 fps becomes 50/3 and 9 frames become 6. An offset not
    // above the one before it means reading back, which needs a cache.
    struct { const char *opts; int frames; std::vector<int> ids; uint32_t fps_num, fps_den; int num_frames; bool cache; } cases[] =
    {
        { "2,0", 10, { 0, 2, 4, 6, 8 }, 25, 2, 5, false },
        { "3,2,0", 9, { 2, 0, 5, 3, 8, 6 }, 50, 3, 6, true },
        { "4,1,2,3,0", 8, { 1, 2, 3, 0, 5, 6, 7, 4 }, 25, 1, 8, true },
        { "3,1,1", 6, { 1, 1, 4, 4 }, 50, 3, 4, true }, /* a repeated offset needs a cache of 1 */
    };
    for( auto &k : cases )
    {
        chain c;
        c.src.frames = k.frames;
        c.build();
        ASSERT_EQ( c.add( "select_every", k.opts ), 0 ) << k.opts;
        EXPECT_EQ( c.info.fps_num, k.fps_num ) << k.opts;
        EXPECT_EQ( c.info.fps_den, k.fps_den ) << k.opts;
        EXPECT_EQ( c.info.num_frames, k.num_frames ) << k.opts;
        EXPECT_EQ( c.ids(), k.ids ) << k.opts;
        /* Without a cache the source sees strictly increasing reads. */
        bool increasing = true;
        // Checked for the cached patterns too: the output of 3,2,0 steps back from 2 to 0, but the
        // source below the cache must still be read forwards.
        for( size_t i = 1; i < c.src.reads.size(); i++ )
            increasing &= c.src.reads[i] > c.src.reads[i-1];
        EXPECT_TRUE( increasing ) << k.opts;
        if( !k.cache )
        {
            EXPECT_EQ( c.src.reads.size(), k.ids.size() + 1 ) << k.opts; /* each frame once, then the end */
        }
    }
}

TEST( SelectEveryFilter, FiftyFpsHundredFrames )
{
    chain c;
    c.src.frames = 100;
    c.build();
    c.info.fps_num = 50;
    ASSERT_EQ( c.add( "select_every", "2,0" ), 0 );
    EXPECT_EQ( c.info.fps_num, 25u );
    EXPECT_EQ( c.info.fps_den, 1u );
    EXPECT_EQ( c.info.num_frames, 50 );
    // The limit of 200 lies above the expected 50 frames, so the end of the stream has to stop the
    // reading.
    std::vector<int> ids = c.ids( 200 );
    ASSERT_EQ( ids.size(), 50u );
    for( int i = 0; i < 50; i++ )
        EXPECT_EQ( ids[i], ( 2 * i ) & 255 );
}

TEST( SelectEveryFilter, VariableRateTimestampsRunOn )
{
    chain c;
    c.src.frames = 6;
    c.src.pts = { 0, 1, 2, 3, 4, 5 };
    c.build();
    // Added before select_every, so the timestamps have been put in order by the time frames are
    // dropped.
    ASSERT_EQ( c.add( "fix_vfr_pts", nullptr ), 0 );
    ASSERT_EQ( c.add( "select_every", "2,1" ), 0 );
    // One output tick spans a step of two source frames, hence 2/25. Frames 1, 3 and 5 then get
    // the timestamps 0, 1 and 2, starting at zero although the first source frame is dropped.
    EXPECT_EQ( c.info.timebase_num, 2u );
    EXPECT_EQ( c.info.timebase_den, 25u );
    std::vector<int64_t> pts, dur;
    EXPECT_EQ( c.ids( 100, &pts, &dur ), ( std::vector<int>{ 1, 3, 5 } ) );
    EXPECT_EQ( pts, ( std::vector<int64_t>{ 0, 1, 2 } ) );
}

TEST( SelectEveryFilter, RefusesBadPatterns )
{
    // 101 offsets, one more than the limit. The step of 200 keeps the offset 1 valid, so only the
    // length of the pattern can be at fault.
    std::string too_long = "200";
    for( int i = 0; i < 101; i++ )
        too_long += ",1";
    struct { std::string opts; const char *error; } cases[] =
    {
        { "0,1", "select_every [error]: invalid step `0'\n" },
        { "x,1", "select_every [error]: invalid step `x'\n" },
        { "4,4", "select_every [error]: invalid offset `4'\n" },
        { "4,-1", "select_every [error]: invalid offset `-1'\n" },
        { "4", "select_every [error]: no offsets supplied\n" },
        { "", "select_every [error]: no step size provided\n" },
        { too_long, "select_every [error]: max pattern size 100 reached\n" },
    };
    for( auto &k : cases )
    {
        chain c;
        c.build();
        stderr_capture cap;
        EXPECT_EQ( c.add( "select_every", k.opts.c_str() ), -1 ) << k.opts;
        EXPECT_EQ( cap.text(), k.error ) << k.opts;
    }
}

TEST( CacheFilter, ReadsBehindAndEndsCleanly )
{
    chain c;
    c.src.frames = 7;
    c.build();
    // The cache takes its size as an integer cast to the option pointer, not as text. The 3 here
    // is never a valid address and must not be read as a string.
    ASSERT_EQ( filters_init_by_name( "cache", &c.handle, &c.filter, &c.info, nullptr, (char *)(intptr_t)3 ), 0 );
    // Steps back by at most one frame, as from 2 to 1 or 6 to 5, which stays inside a window of
    // three. The jump from 3 to 5 makes the cache fetch a frame that was not asked for yet.
    std::vector<int> order = { 0, 2, 1, 3, 5, 4, 6, 5 };
    for( int n : order )
    {
        cli_pic_t pic;
        ASSERT_EQ( c.filter.get_frame( c.handle, &pic, n ), 0 ) << n;
        EXPECT_EQ( frame_id( pic ), n );
        c.filter.release_frame( c.handle, &pic, n );
    }
    cli_pic_t pic;
    EXPECT_NE( c.filter.get_frame( c.handle, &pic, 7 ), 0 ); /* end of the stream */
    EXPECT_NE( c.filter.get_frame( c.handle, &pic, 8 ), 0 );
    /* After the end the window still reaches back from the last frame. */
    ASSERT_EQ( c.filter.get_frame( c.handle, &pic, 6 ), 0 );
    EXPECT_EQ( frame_id( pic ), 6 );
    ASSERT_EQ( c.filter.get_frame( c.handle, &pic, 5 ), 0 );
    EXPECT_EQ( frame_id( pic ), 5 );
    stderr_capture cap;
    // Frame 1 left the window long ago and the source cannot go back, so the request must fail
    // with a message that names the oldest frame still held.
    EXPECT_NE( c.filter.get_frame( c.handle, &pic, 1 ), 0 );
    EXPECT_EQ( cap.text(), "cache [error]: frame 1 is before first cached frame 5 \n" );
}

TEST( CacheFilter, ShortStreamAndZeroSize )
{
    chain c;
    c.src.frames = 2;
    c.build();
    cli_filter_t before = c.filter;
    // Size 0 succeeds without adding a filter. The second call then builds a cache of 4 over only
    // 2 frames, so it meets the end of the stream before it is full.
    ASSERT_EQ( filters_init_by_name( "cache", &c.handle, &c.filter, &c.info, nullptr, (char *)(intptr_t)0 ), 0 );
    EXPECT_EQ( c.filter.get_frame, before.get_frame );
    ASSERT_EQ( filters_init_by_name( "cache", &c.handle, &c.filter, &c.info, nullptr, (char *)(intptr_t)4 ), 0 );
    EXPECT_EQ( c.ids(), ( std::vector<int>{ 0, 1 } ) );
}

TEST( FixVfrPtsFilter, TimestampsAndDurations )
{
    chain c;
    c.src.frames = 4;
    c.src.pts = { 0, 3, 3, 10 };
    c.build();
    ASSERT_EQ( c.add( "fix_vfr_pts", nullptr ), 0 );
    std::vector<int64_t> pts, dur;
    EXPECT_EQ( c.ids( 100, &pts, &dur ), ( std::vector<int>{ 0, 1, 2, 3 } ) );
    // Timestamps must rise strictly. The second 3 becomes 4, and that shift of 1 carries on, so 10
    // becomes 11.
    EXPECT_EQ( pts, ( std::vector<int64_t>{ 0, 3, 4, 11 } ) );
    // A duration is the distance to the next corrected timestamp: 3 - 0, 4 - 3, 11 - 4. The last
    // frame has no successor and repeats the 7 before it.
    EXPECT_EQ( dur, ( std::vector<int64_t>{ 3, 1, 7, 7 } ) );
}

TEST( FixVfrPtsFilter, ConstantRateInsertsNothing )
{
    chain c;
    c.build();
    // No timestamps are given to the source, so the stream counts as constant rate and the filter
    // has nothing to correct.
    cli_filter_t before = c.filter;
    EXPECT_EQ( c.add( "fix_vfr_pts", nullptr ), 0 );
    EXPECT_EQ( c.filter.get_frame, before.get_frame );
}

TEST( FilterHelp, LinesByLevel )
{
    filters_register_all();
    testing::internal::CaptureStdout();
    filters_help( 0 );
    std::string short_help = testing::internal::GetCapturedStdout();
    // Compared as a whole, so another filter with a usage line, or a different order, must be
    // entered here. Neither cache nor fix_vfr_pts prints a line at this level.
    EXPECT_EQ( short_help, "      crop:left,top,right,bottom\n"
                           "      resize:[width,height][,sar][,fittobox][,csp][,method]\n"
                           "      select_every:step,offset1[,...]\n" );
    testing::internal::CaptureStdout();
    filters_help( 1 );
    std::string long_help = testing::internal::GetCapturedStdout();
    EXPECT_NE( long_help.find( "            removes pixels from the edges of the frame\n" ), std::string::npos );
    EXPECT_NE( long_help.find( "valid csp names [keep current]: i420, yv12, nv12, i422, i444, bgr, bgra, rgb\n" ), std::string::npos );
    EXPECT_NE( long_help.find( "            offsets: the offset into the step to select a frame\n" ), std::string::npos );
}

TEST( FilterStrings, RandomTextNeverCrashes )
{
    static const char * const keys[] = { "a", "bb", "c", nullptr };
    // Made mostly of separators, backslashes and key names, so that short random strings often
    // reach the escape and named-option paths.
    static const char alphabet[] = "a,b=c\\\\,=bb=1";
    pellix_test::rng_t r( pellix_test::test_seed() );
    for( int iter = 0; iter < 2000; iter++ )
    {
        std::string s;
        int len = r.range( 0, 12 );
        // The - 1 leaves out the terminating null, which would cut the text short for the parser.
        for( int i = 0; i < len; i++ )
            s += alphabet[r.next() % ( sizeof(alphabet) - 1 )];
        // Random text often produces option errors; capturing them keeps the test output readable.
        stderr_capture cap;
        char **o = filters_split_options( s.c_str(), keys );
        if( o )
        {
            int n = 0;
            while( o[n] )
                n++;
            // Options come back as name and value pairs, so an odd count would make a lookup that
            // steps by two run past the terminator.
            EXPECT_EQ( n % 2, 0 ) << s;
            filters_get_option( "a", o );
        }
        filters_free_string_array( o );
        char **a = filters_split_string( s.c_str(), ",", r.range( 0, 3 ) );
        // Unlike the option parser, splitting non-null text must give an array each time, even for
        // an empty string.
        ASSERT_NE( a, nullptr );
        filters_free_string_array( a );
    }
}

TEST( SelectEveryFilter, HugeStepEndsTheStream )
{
    chain c;
    c.src.frames = 3;
    c.build();
    // The second output frame maps to source frame 2147483647, the largest 32-bit int. That lies
    // far past the 3 source frames, so the stream must end after frame 0 without the position
    // wrapping to a negative number.
    ASSERT_EQ( c.add( "select_every", "2147483647,0" ), 0 );
    EXPECT_EQ( c.ids(), ( std::vector<int>{ 0 } ) );
}
