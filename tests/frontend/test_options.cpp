/*
 * Checks the option table, the command-line parser and the help and version texts. Most tests
 * build a parsed object, which runs cli_parse once on a list of words, catches both output streams
 * and keeps the filled structures for comparison. A result of 0 means go on, 1 means help or
 * version was printed, and -1 means an error whose text is compared. Options are followed both
 * into the core's parameters and into the front end's own structures. The counts in the table
 * tests are exact, so adding an option means changing them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace pellix_test;

namespace {

/* The strings the core's parser copied go back through its cleanup call. */
void free_param_strings( qenc_param_t *p )
{
    qenc_param_cleanup( p );
}

/* One run of the parser over a command line; keeps everything it needs alive. */
struct parsed
{
    std::vector<std::string> args;
    std::vector<char *> argv;
    qenc_param_t param;
    cli_opt_t opt;
    cli_parse_t p;
    int result;
    std::string err, out;
    explicit parsed( std::vector<std::string> a, bool capture_stdout = true ) : args( std::move( a ) )
    {
        // The list is completed before any pointer is taken, since growing the vector would move
        // the strings and leave argv pointing at old memory.
        args.insert( args.begin(), "pellix" );
        for( auto &s : args )
            argv.push_back( (char *)s.c_str() );
        // The closing null follows the usual argv convention. It is not counted in the argument
        // number, which is args.size().
        argv.push_back( nullptr );
        // The parser changes the global log level, so it is put back right after the call.
        // LogLevels has to run the parser by hand for this reason.
        int saved_level = cli_log_level;
        testing::internal::CaptureStderr();
        if( capture_stdout )
            testing::internal::CaptureStdout();
        result = cli_parse( (int)args.size(), argv.data(), &param, &opt, &p );
        if( capture_stdout )
            out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        cli_log_level = saved_level;
    }
    ~parsed()
    {
        // The front end's structures are cleaned after every outcome, but the core's parameters
        // only when the parse did not fail.
        cli_parse_clean( &opt, &p );
        if( result >= 0 )
            free_param_strings( &param );
    }
};

// A final line without a line end is kept, and a closing line end does not add an empty entry.
std::vector<std::string> lines_of( const std::string &s )
{
    std::vector<std::string> v;
    std::istringstream in( s );
    for( std::string l; std::getline( in, l ); )
        v.push_back( l );
    return v;
}

/* A value each option accepts. */
std::string sample_value( const std::string &name, const std::string &dir )
{
    // Names not listed get "2" at the end of the function, so a new option needs an entry only
    // when "2" is not acceptable to it. The seven 4x4 matrix options take 16 numbers each.
    static const std::map<std::string, std::string> values =
    {
        { "profile", "high" }, { "preset", "fast" }, { "tune", "film" }, { "b-pyramid", "normal" },
        { "deblock", "1:1" }, { "filter", "1:1" }, { "sar", "16:11" }, { "fps", "30000/1001" },
        { "output", "o.264" }, { "muxer", "mkv" }, { "demuxer", "y4m" }, { "stdout", "raw" }, { "stdin", "raw" },
        { "index", "i.idx" }, { "analyse", "all" }, { "partitions", "p8x8,i4x4" }, { "direct", "auto" },
        { "me", "umh" }, { "psy-rd", "1.0:0.2" }, { "level", "4.1" }, { "pass", "2" }, { "stats", "s.log" },
        { "zones", "0,10,q=20" }, { "cqm", "jvt" }, { "overscan", "show" }, { "videoformat", "pal" },
        { "fullrange", "on" }, { "colorprim", "bt709" }, { "transfer", "bt709" }, { "colormatrix", "bt709" },
        { "nal-hrd", "vbr" }, { "crop-rect", "0,0,0,0" }, { "pulldown", "32" }, { "log-level", "debug" },
        { "vf", "crop:2,0,0,0" }, { "video-filter", "select_every:2,0" }, { "input-fmt", "nut" },
        { "input-res", "32x16" }, { "input-csp", "i422" }, { "timebase", "1/50" }, { "ts-type", "dvb" },
        { "ts-extra", "audio:a.ac3,384000" }, { "timecode", "01:00:00;00" }, { "dump-yuv", "r.yuv" },
        { "asm", "sse2" }, { "crf", "20.5" }, { "ipratio", "1.3" }, { "pbratio", "1.2" }, { "qcomp", "0.5" },
        { "qblur", "0.4" }, { "cplxblur", "15" }, { "ratetol", "2.0" }, { "vbv-init", "0.8" }, { "crf-max", "30" },
        { "aq-strength", "0.8" }, { "speed", "1.5" },
        { "cqm4", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4i", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4iy", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4ic", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4p", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4py", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
        { "cqm4pc", "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16" },
    };
    // These two values have to be existing files. The caller writes them to dir before it parses.
    if( name == "qpfile" || name == "cqmfile" )
        return dir + "/" + name + ".txt";
    // An 8x8 matrix takes 64 numbers: the first one and 63 more from the loop.
    if( name == "cqm8" || name == "cqm8i" || name == "cqm8p" )
    {
        std::string v = "16";
        for( int i = 1; i < 64; i++ )
            v += ",16";
        return v;
    }
    auto it = values.find( name );
    return it == values.end() ? "2" : it->second;
}

} // namespace

TEST( OptionTable, ShapeAndCodes )
{
    // The value of an entry sorts it into one of three groups: 0 goes to the core by name, a value
    // below 256 is a short letter, and the rest are the front end's own codes. The groups add up
    // to the whole table: 102 + 17 + 43 = 162.
    int n = 0, core = 0, letters = 0, own = 0;
    std::set<std::string> names;
    for( ; cli_long_options[n].name; n++ )
    {
        const struct option &o = cli_long_options[n];
        EXPECT_TRUE( names.insert( o.name ).second ) << o.name;
        EXPECT_EQ( o.flag, nullptr );
        if( o.val == 0 )
            core++;
        else if( o.val < 256 )
        {
            letters++;
            const char *at = strchr( cli_short_options, o.val );
            // Has to be an ASSERT, since the next check reads through the pointer. For the final
            // letter, at[1] is the closing zero of the string, which correctly means no argument.
            ASSERT_NE( at, nullptr ) << o.name;
            /* The short form takes an argument exactly when the long one does. */
            EXPECT_EQ( at[1] == ':', o.has_arg == required_argument ) << o.name;
        }
        else
        {
            own++;
            EXPECT_GE( o.val, 256 );
            EXPECT_LE( o.val, 292 );
        }
    }
    EXPECT_EQ( n, CLI_LONG_OPTION_COUNT );
    EXPECT_EQ( core, 102 );
    EXPECT_EQ( letters, 17 );
    EXPECT_EQ( own, 43 );
    // The entry that ends the table is all zero, as getopt_long requires, and not just without a
    // name.
    EXPECT_EQ( cli_long_options[n].has_arg, 0 );
    EXPECT_EQ( cli_long_options[n].val, 0 );
    EXPECT_STREQ( cli_short_options, "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw" );
    /* Every code from 256 to 292 is used. */
    std::set<int> codes;
    for( int i = 0; i < n; i++ )
        if( cli_long_options[i].val >= 256 )
            codes.insert( cli_long_options[i].val );
    // 256 to 292 are 37 numbers, and the loop above keeps each code within them, so 37 different
    // codes leave no gap. With 43 options in this group, some of them share a code.
    EXPECT_EQ( codes.size(), 37u );
}

TEST( OptionTable, EveryLongOptionDispatches )
{
    std::string dir = scratch_dir( "options_all" );
    // Both files hold the least their options accept: one frame entry, and one named list of 16
    // numbers.
    ASSERT_TRUE( write_file( dir + "/qpfile.txt", "0 I\n", 4 ) );
    std::string cqm = "INTRA4X4_LUMA =\n";
    for( int i = 0; i < 16; i++ )
        cqm += "16,";
    cqm += "\n";
    ASSERT_TRUE( write_file( dir + "/cqmfile.txt", cqm.data(), cqm.size() ) );
    for( int i = 0; cli_long_options[i].name; i++ )
    {
        const struct option &o = cli_long_options[i];
        std::string name = o.name;
        std::vector<std::string> args = { "--" + name };
        if( o.has_arg )
            args.push_back( sample_value( name, dir ) );
        // The output and input words come last, so every command line is complete and a failure
        // can be blamed on the option under test. The test does not create in.y4m; parsing alone
        // has to succeed without it.
        args.insert( args.end(), { "-o", dir + "/out.264", "in.y4m" } );
        parsed r( args );
        if( name == "help" || name == "longhelp" || name == "fullhelp" || name == "version" )
        {
            EXPECT_EQ( r.result, 1 ) << name;
            EXPECT_FALSE( r.out.empty() ) << name;
        }
        else
        {
            EXPECT_EQ( r.result, 0 ) << name << "\n" << r.err;
            // The parser may warn about an option and still return 0, so the captured text is
            // searched for errors separately.
            EXPECT_EQ( r.err.find( "error" ), std::string::npos ) << name << "\n" << r.err;
        }
        /* Options the core owns are known to its parser under this name. */
        if( o.val == 0 || ( o.val < 256 && !strchr( "hVov", o.val ) ) || o.val == OPT_FPS || o.val == OPT_INTERLACED )
        {
            qenc_param_t p;
            qenc_param_default( &p );
            EXPECT_NE( qenc_param_parse( &p, o.name, o.has_arg ? sample_value( name, dir ).c_str() : nullptr ), QENC_PARAM_BAD_NAME ) << name;
            free_param_strings( &p );
        }
    }
}

TEST( OptionParse, ShortFormsGoToTheCoreByLongName )
{
    // "-1:-2" follows -f as its own word and begins with a dash, but is still taken as the value
    // because -f requires one.
    parsed r( { "-B", "1500", "-b", "5", "-I", "100", "-i", "10", "-q", "20", "-r", "2", "-m", "4", "-t", "0",
                "-A", "none", "-f", "-1:-2", "-o", "o.264", "in.yuv" } );
    ASSERT_EQ( r.result, 0 ) << r.err;
    EXPECT_EQ( r.param.rc.i_bitrate, 1500 );
    EXPECT_EQ( r.param.i_bframes, 5 );
    EXPECT_EQ( r.param.i_keyint, 100 );
    EXPECT_EQ( r.param.i_min_keyint, 10 );
    EXPECT_EQ( r.param.rc.i_qp, 20 );
    EXPECT_EQ( r.param.i_frameref, 2 );
    EXPECT_TRUE( r.p.b_user_ref );
    EXPECT_EQ( r.param.analyse.i_subme, 4 );
    EXPECT_EQ( r.param.analyse.i_trellis, 0 );
    EXPECT_EQ( r.param.analyse.inter, 0u );
    EXPECT_EQ( r.param.i_deblock_alpha, -1 );
    EXPECT_EQ( r.param.i_deblock_beta, -2 );
    EXPECT_STREQ( r.p.output, "o.264" );
    EXPECT_STREQ( r.p.input, "in.yuv" );
    // Both spellings of the reference count have to set b_user_ref, not just the number.
    parsed l( { "--ref", "4", "-o", "o", "i" } );
    EXPECT_TRUE( l.p.b_user_ref );
    EXPECT_EQ( l.param.i_frameref, 4 );
}

TEST( OptionParse, FrontEndOptions )
{
    // Values in mixed case are stored in lower case, as with MKV and Y4M. A negative frame count
    // becomes 0. "-" is accepted both as the output value and as the plain input word.
    parsed r( { "--frames", "-5", "--muxer", "MKV", "--demuxer", "Y4M", "--pulldown", "euro", "--no-progress",
                "--input-res", "64x32", "--input-depth", "10", "--input-csp", "nv12", "--timebase", "1001/24000",
                "--vf", "crop:0,0,2,0/resize:32,16", "--ts-type", "cablelabs", "--ts-cbr", "--ts-pcr-pid", "300",
                "--timecode", "10:20:30:15", "--thread-input", "--dts-compress", "-o", "-", "-" } );
    ASSERT_EQ( r.result, 0 ) << r.err;
    EXPECT_EQ( r.param.i_frames, 0 );
    EXPECT_STREQ( r.p.muxer, "mkv" );
    EXPECT_STREQ( r.p.demuxer, "y4m" );
    // The position in the list none, 22, 32, 64, double, triple, euro, counted from 0. ts_type
    // below is counted the same way: generic, dvb, cablelabs gives 2.
    EXPECT_EQ( r.opt.pulldown, 6 );
    EXPECT_EQ( r.opt.progress, 0 );
    EXPECT_STREQ( r.p.input_opt.resolution, "64x32" );
    EXPECT_EQ( r.p.input_opt.bit_depth, 10 );
    EXPECT_STREQ( r.p.input_opt.colorspace, "nv12" );
    EXPECT_STREQ( r.p.input_opt.timebase, "1001/24000" );
    EXPECT_STREQ( r.p.vf, "crop:0,0,2,0/resize:32,16" );
    EXPECT_EQ( r.p.output_opt.ts_type, 2 );
    EXPECT_EQ( r.p.output_opt.ts_cbr, 1 );
    EXPECT_EQ( r.p.output_opt.ts_pcr_pid, 300 );
    EXPECT_EQ( r.p.output_opt.use_dts_compress, 1 );
    EXPECT_EQ( r.p.b_thread_input, 1 );
    EXPECT_EQ( r.opt.timecode.hours, 10u );
    EXPECT_EQ( r.opt.timecode.frames, 15u );
    // The timecode has a colon before its frame number.
    EXPECT_EQ( r.opt.drop_frame, 0 );
    EXPECT_STREQ( r.p.output, "-" );
    EXPECT_STREQ( r.p.input, "-" );
}

TEST( OptionParse, LogLevels )
{
    // Names are matched in any case, and numbers are taken as they are, even 7. An unknown name
    // gives level 0 without failing the parse. The empty list shows the default, 2.
    struct { std::vector<std::string> args; int level; } cases[] =
    {
        { { "--log-level", "debug" }, 3 }, { { "--log-level", "NONE" }, -1 }, { { "--log-level", "7" }, 7 },
        { { "--log-level", "bogus" }, 0 }, { { "--quiet" }, -1 }, { { "-v" }, 3 }, { {}, 2 },
    };
    for( auto &c : cases )
    {
        std::vector<std::string> args = c.args;
        args.insert( args.end(), { "-o", "o", "i" } );
        // A value no case expects, so it cannot pass for a real level.
        int level_after = -99;
        {
            parsed r( args );
            EXPECT_EQ( r.result, 0 );
            EXPECT_EQ( r.param.i_log_level, c.level );
        }
        /* The front end's own level moves with the core's. */
        std::vector<char *> argv = { (char *)"pellix" };
        for( auto &s : args )
            argv.push_back( (char *)s.c_str() );
        argv.push_back( nullptr );
        int saved = cli_log_level;
        qenc_param_t param;
        cli_opt_t opt;
        cli_parse_t p;
        testing::internal::CaptureStderr();
        // argv also holds the closing null, hence the minus one. The level has to be read before
        // it is restored further down.
        cli_parse( (int)argv.size() - 1, argv.data(), &param, &opt, &p );
        testing::internal::GetCapturedStderr();
        free_param_strings( &param );
        level_after = cli_log_level;
        cli_parse_clean( &opt, &p );
        cli_log_level = saved;
        EXPECT_EQ( level_after, c.level );
    }
}

TEST( OptionParse, PresetAndTuneComeFirst )
{
    // --ref and --bframes stand before --preset on purpose. Presets and tunes must be applied in
    // an earlier pass over the words, or ultrafast would overwrite both values.
    parsed r( { "--ref", "3", "--bframes", "2", "--preset", "ultrafast", "--tune", "fastdecode", "-o", "o", "i" } );
    ASSERT_EQ( r.result, 0 ) << r.err;
    EXPECT_EQ( r.param.i_frameref, 3 );  /* the user's value wins */
    EXPECT_EQ( r.param.i_bframes, 2 );
    EXPECT_EQ( r.param.analyse.i_subme, 0 ); /* from the preset */
    EXPECT_EQ( r.param.b_cabac, 0 );
    // The flag is set even though this line has no --pass. Of the presets tried here, only placebo
    // clears it, and its name is matched in any case.
    EXPECT_TRUE( r.p.b_fast_first_pass );
    parsed pl( { "--preset", "PLACEBO", "-o", "o", "i" } );
    EXPECT_FALSE( pl.p.b_fast_first_pass );
    /* A first pass is made faster unless asked otherwise. */
    parsed fp( { "--pass", "1", "--subme", "7", "-o", "o", "i" } );
    // On a first pass even the user's own --subme 7 is lowered to 2. --slow-firstpass keeps it.
    EXPECT_EQ( fp.param.analyse.i_subme, 2 );
    parsed sp( { "--pass", "1", "--subme", "7", "--slow-firstpass", "-o", "o", "i" } );
    EXPECT_EQ( sp.param.analyse.i_subme, 7 );
    // The profile is a limit rather than a default, so it acts after the user's values: baseline
    // allows no B-frames and the 3 becomes 0.
    parsed pr( { "--profile", "baseline", "--bframes", "3", "-o", "o", "i" } );
    EXPECT_EQ( pr.param.i_bframes, 0 );
}

TEST( OptionParse, Errors )
{
    std::string dir = scratch_dir( "options_errors" );
    // With prefix set, only the start of the message is compared, because the rest is written by
    // getopt_long in the C library. A bad short option is reported under its long name, so -b and
    // --bframes give the same text. An empty command line names the input, which shows that the
    // input is checked before the output. The last two messages come from the core and carry its
    // prefix.
    struct { std::vector<std::string> args; std::string err; bool prefix; } cases[] =
    {
        { { "--bframes", "x", "-o", "o", "i" }, "pellix [error]: invalid argument: bframes = x\n", false },
        { { "-b", "x", "-o", "o", "i" }, "pellix [error]: invalid argument: bframes = x\n", false },
        { { "--muxer", "avi", "-o", "o", "i" }, "pellix [error]: Unknown muxer `avi'\n", false },
        { { "--demuxer", "mov", "-o", "o", "i" }, "pellix [error]: Unknown demuxer `mov'\n", false },
        { { "--pulldown", "44", "-o", "o", "i" }, "pellix [error]: Unknown pulldown `44'\n", false },
        { { "--ts-type", "atsc", "-o", "o", "i" }, "pellix [error]: Unknown ts type `atsc'\n", false },
        { { "--timecode", "1:2:3", "-o", "o", "i" }, "pellix [error]: invalid argument: timecode = 1:2:3\n", false },
        { { "--qpfile", dir + "/none.txt", "-o", "o", "i" }, "pellix [error]: can't open qpfile `" + dir + "/none.txt'\n", false },
        { { "--qpfile", "/dev/null", "-o", "o", "i" }, "pellix [error]: qpfile incompatible with non-regular file `/dev/null'\n", false },
        { { "-o", "o" }, "pellix [error]: No input file. Run pellix --help for a list of options.\n", false },
        { {}, "pellix [error]: No input file. Run pellix --help for a list of options.\n", false },
        { { "in.y4m" }, "pellix [error]: No output file. Run pellix --help for a list of options.\n", false },
        { { "--no-such-option", "-o", "o", "i" }, "pellix: unrecognized option", true },
        { { "-o", "o", "i", "--bframes" }, "pellix: option '--bframes' requires an argument", true },
        { { "--preset", "fastest", "-o", "o", "i" }, "qenc [error]: invalid preset 'fastest'\n", false },
        { { "--profile", "extended", "-o", "o", "i" }, "qenc [error]: invalid profile: extended\n", false },
    };
    for( auto &c : cases )
    {
        parsed r( c.args );
        EXPECT_EQ( r.result, -1 ) << c.err;
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        if( c.prefix )
            EXPECT_EQ( r.err.rfind( c.err, 0 ), 0u ) << r.err;
        else
            EXPECT_EQ( r.err, c.err );
    }
    /* Warnings do not stop the run. */
    parsed w( { "--visualize", "-o", "o", "i" } );
    EXPECT_EQ( w.result, 0 );
    EXPECT_EQ( w.err, "pellix [warning]: not compiled with visualization support\n" );
}

TEST( TsExtra, EntriesAndErrors )
{
    // Entries are separated by "|", the type ends at ":", and values may be positional or named.
    // An unknown type is warned about and passed over. A missing file name fails the call and
    // reports the entry's number, counted from 1. The unknown key x ends in result 0 with one
    // stream counted out of three entries.
    struct { std::string text; int result; int count; std::string err; } cases[] =
    {
        { "audio:in.ac3,384000", 0, 1, "" },
        { "video:x.m2v|audio:filename=a.mp2,bitrate=192000", 0, 1, "pellix [warning]: video is not a valid ts extra type\n" },
        { "audio:bitrate=192000", -1, 0, "pellix [error]: Filename missing in ts extra file 1\n" },
        { "audio:a.aac|audio", -1, 1, "pellix [error]: Filename missing in ts extra file 2\n" },
        { "audio:a.aac|audio:x=1|audio:b.aac", 0, 1, "options [error]: Invalid option 'x'\n" },
    };
    for( auto &c : cases )
    {
        cli_output_opt_t out {};
        stderr_capture cap;
        EXPECT_EQ( cli_parse_ts_extra( c.text.c_str(), &out ), c.result ) << c.text;
        EXPECT_EQ( out.num_ts_extras, c.count ) << c.text;
        EXPECT_EQ( cap.text(), c.err ) << c.text;
        // Each filename is a heap string that the caller has to free. This also holds after a
        // failure, where earlier entries remain in the array: the fourth case returns -1 with one
        // stream kept.
        for( int i = 0; i < out.num_ts_extras; i++ )
            free( out.ts_extra[i].filename );
    }
    cli_output_opt_t out {};
    // The second entry is positional: file name, bitrate, language, pid. Its bitrate is left empty
    // and stays 0, while the later places keep their meaning. A pid may be hexadecimal, and a
    // language is cut to three letters.
    ASSERT_EQ( cli_parse_ts_extra( "audio:filename=in.ac3,pid=0x100,lang=english,bitrate=384000|AUDIO:b.mp2,,en,12", &out ), 0 );
    ASSERT_EQ( out.num_ts_extras, 2 );
    EXPECT_STREQ( out.ts_extra[0].filename, "in.ac3" );
    EXPECT_EQ( out.ts_extra[0].pid, 256 );
    EXPECT_STREQ( out.ts_extra[0].lang, "eng" );
    EXPECT_EQ( out.ts_extra[0].bitrate, 384000 );
    EXPECT_STREQ( out.ts_extra[1].filename, "b.mp2" );
    EXPECT_EQ( out.ts_extra[1].bitrate, 0 );
    EXPECT_STREQ( out.ts_extra[1].lang, "" ); /* two letters are ignored */
    EXPECT_EQ( out.ts_extra[1].pid, 12 );
    for( int i = 0; i < out.num_ts_extras; i++ )
        free( out.ts_extra[i].filename );
}

TEST( TsExtra, AtMostTwentyStreams )
{
    std::string text;
    // One entry more than the limit, with the separator before every entry except the first.
    for( int i = 0; i < 21; i++ )
        text += ( i ? "|" : "" ) + std::string( "audio:a" ) + std::to_string( i ) + ".ac3";
    cli_output_opt_t out {};
    stderr_capture cap;
    EXPECT_EQ( cli_parse_ts_extra( text.c_str(), &out ), -1 );
    // The twenty streams that fit are kept, although the call fails, and still have to be freed.
    EXPECT_EQ( out.num_ts_extras, 20 );
    EXPECT_EQ( cap.text(), "pellix [error]: too many ts extra files: at most 20 are supported\n" );
    for( int i = 0; i < out.num_ts_extras; i++ )
        free( out.ts_extra[i].filename );
    // The same failure has to stop a whole command line, not just the direct call.
    parsed r( { "--ts-extra", text, "-o", "o", "i" } );
    EXPECT_EQ( r.result, -1 );
}

TEST( Help, LevelsNestAndShowTheDefaults )
{
    // The help texts quote defaults in brackets. The preset and the user's values come before the
    // help option here, so the checks below can prove that neither of them leaks into the text.
    parsed h0( { "--preset", "ultrafast", "--ref", "9", "--help" } );
    parsed h1( { "--preset", "ultrafast", "--ref", "9", "--subme", "1", "--longhelp" } );
    parsed h2( { "--fullhelp" } );
    ASSERT_EQ( h0.result, 1 );
    ASSERT_EQ( h1.result, 1 );
    ASSERT_EQ( h2.result, 1 );
    EXPECT_EQ( h0.out.rfind( "Pellix 0.21 Beta encoder based on qenc core:115", 0 ), 0u );
    EXPECT_NE( h0.out.find( "Syntax: pellix [options] -o outfile infile\n" ), std::string::npos );
    EXPECT_NE( h0.out.find( "Output bit depth: 8 (configured at compile time)\n" ), std::string::npos );

    // The expected numbers are read from the core and not written down, so a changed default does
    // not break the test.
    qenc_param_t d;
    qenc_param_default( &d );
    char keyint[64];
    snprintf( keyint, sizeof(keyint), "Maximum GOP size [%d]", d.i_keyint );
    EXPECT_NE( h0.out.find( keyint ), std::string::npos );
    char ref[64];
    snprintf( ref, sizeof(ref), "Number of reference frames [%d]", d.i_frameref );
    EXPECT_EQ( h0.out.find( "Number of reference frames" ), std::string::npos ); /* level 1 */
    EXPECT_NE( h1.out.find( ref ), std::string::npos ); /* neither the preset's 1 nor the user's 9 */
    char subme[96];
    snprintf( subme, sizeof(subme), "Subpixel motion estimation and mode decision [%d]", d.analyse.i_subme );
    EXPECT_NE( h1.out.find( subme ), std::string::npos );

    // A text has to appear from level up to max and be absent elsewhere. Most have no upper limit,
    // since max defaults to 2. A max of 1 marks a short form that the full help replaces: for
    // "1=fast, 10=best." the check expects no, yes, no. Texts over several lines also fix the line
    // order and the indentation.
    struct { const char *text; int level; int max = 2; } marks[] =
    {
        { "Presets:", 0 }, { "Frame-type options:", 0 }, { "Ratecontrol:", 0 }, { "Speedcontrol:", 1 },
        { "Analysis:", 1 }, { "Video Usability Info (Annex E):", 2 }, { "Input/Output:", 0 }, { "Filtering:", 0 },
        { "Transport Stream muxing:", 0 }, { "Transport Stream Extra streams:", 0 }, { "SMPTE Timecodes: ", 0 },
        { "Closed Captions:", 0 },
        { "      --pulldown <string>     Use soft pulldown to change frame rate\n"
          "                                  - none, 22, 32, 64, double, triple, euro (requires cfr input)\n", 0 },
        { "      --nal-hrd <string>      Signal HRD information (requires vbv-bufsize)\n"
          "                                  - none, vbr, cbr, fakevbr, fakecbr \n"
          "                                    (cbr and fakecbr not allowed in .mp4) \n", 0 },
        { "      --ts-types   <string>    Specify TS type [\"generic\"]\n                               - generic, dvb, cablelabs\n", 0 },
        { "      --speed-bufsize <int>   Averaging period for speed. (in frames) [", 1 },
        { "                                  decision quality: 1=fast, 10=best.", 1, 1 }, /* level 2 lists the values */
        { "                                  - baseline, main, high, high10\n", 0, 1 },
        { "                                    --no-8x8dct --bframes 0 --no-cabac\n", 2 },
        { "      --qpfile <string>       Force frametypes and QPs for some or all frames\n", 2 },
        { "                              - valid csps for `raw' demuxer:\n", 2 },
        { "                              - valid csps for `lavf' demuxer:\n", 2 },
        { "      crop:left,top,right,bottom\n", 0 },
        { "            removes pixels from the edges of the frame\n", 1 },
        { "                                  - auto, raw, mkv, flv, mp4, ts\n", 1 },
        { "Specify the maximum level of logging [\"info\"]", 1 },
        { "      --dts-compress          Eliminate initial delay with container DTS hack\n", 2 },
    };
    const std::string *outs[] = { &h0.out, &h1.out, &h2.out };
    for( auto &m : marks )
        for( int level = 0; level < 3; level++ )
            EXPECT_EQ( outs[level]->find( m.text ) != std::string::npos, level >= m.level && level <= m.max ) << m.text << " at level " << level;

    /* Each level shows every option and heading of the levels below it, in
     * the same order (some lists are replaced by fuller ones). */
    auto option_lines = []( const std::string &text ) {
        // Picks lines that start an option, with or without a short letter, and headings, which
        // begin in the first column. Indented continuation lines are left out because a higher
        // level may word them differently.
        std::vector<std::string> v;
        for( auto &l : lines_of( text ) )
            if( l.rfind( "  -", 0 ) == 0 || l.rfind( "      --", 0 ) == 0 || ( !l.empty() && l[0] != ' ' ) )
                v.push_back( l );
        return v;
    };
    for( int level = 1; level < 3; level++ )
    {
        std::vector<std::string> lower = option_lines( *outs[level - 1] ), upper = option_lines( *outs[level] );
        // j only moves forward, so each line of the lower level has to be found after the previous
        // match. The step past a match keeps one upper line from serving two equal lower ones.
        size_t j = 0;
        for( auto &l : lower )
        {
            while( j < upper.size() && upper[j] != l )
                j++;
            ASSERT_LT( j, upper.size() ) << "level " << level << " lacks: " << l;
            j++;
        }
    }
    /* The wrapped colour-space lists stay within 78 columns. */
    bool in_lists = false;
    for( auto &l : lines_of( h2.out ) )
    {
        // A heading opens a list, lines indented by at least 32 columns belong to it, and anything
        // else closes it. Width is checked for those list lines alone.
        if( l.find( "valid csps for" ) != std::string::npos )
            in_lists = true;
        else if( in_lists && l.rfind( std::string( 32, ' ' ), 0 ) == 0 )
            EXPECT_LE( l.size(), 78u ) << l;
        else
            in_lists = false;
    }
    EXPECT_NE( h2.out.find( "yuv420p, yuyv422, rgb24" ), std::string::npos );
}

TEST( Version, TextAndExit )
{
    // --version takes effect in the middle of a line that names neither input nor output, so it is
    // answered before either is asked for.
    parsed v( { "--bframes", "3", "--version", "--muxer", "mkv" } );
    EXPECT_EQ( v.result, 1 );
    std::vector<std::string> l = lines_of( v.out );
    ASSERT_GE( l.size(), 5u );
    // Only the start is compared, since the rest of this line depends on the build. The same goes
    // for the line that begins with "built on".
    EXPECT_EQ( l[0].rfind( "Pellix 0.21 Beta based on qenc 0.115.", 0 ), 0u );
    EXPECT_EQ( l[1], "(libswscale 2.0.0)" );
    EXPECT_EQ( l[2], "(libavformat 53.2.0)" );
    EXPECT_EQ( l[3].rfind( "built on ", 0 ), 0u );
    EXPECT_EQ( l[4], "configuration: --bit-depth=8" );
    EXPECT_EQ( l[5].rfind( "libswscale/libavformat license: ", 0 ), 0u );
}
