/*
 * Holds the command line's option tables and name lists, and prints the help and version texts to
 * standard output. cli_help stores the requested detail in the file-wide help_level and then goes
 * through the sections in order. opt_line and text compare their own level with it and print
 * nothing when theirs is higher. Many bracketed defaults are read from the qenc_param_t passed in,
 * with numeric choices turned into names by name_or_unknown. join_list, print_wrapped_names and
 * print_csp_lists do not look at help_level, so their callers decide when they run.
 */
#include "frontend/options.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "common/base.h"
#include "filters/filters.h"
#include "frontend/pic.h"
#include "frontend/version.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

// In getopt syntax a colon after a letter means that the option takes an argument, so 8, h, V, v
// and w take none. Each letter here is also the last field of an entry in cli_long_options, and
// the two must agree on whether an argument follows.
const char cli_short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

// The third field is NULL throughout, so getopt_long returns the fourth. Where that is 0, the
// return value does not identify the option and the caller needs the index getopt_long reports to
// find the name. The same holds for entries that share a code, such as tff, bff, interlaced and
// no-interlaced. getopt_long also accepts unambiguous prefixes of long names, so a new name can
// make a short form that used to work ambiguous. The zeroed last entry ends the table and must
// stay last.
const struct option cli_long_options[] =
{
    { "help", no_argument, NULL, 'h' },
    { "longhelp", no_argument, NULL, OPT_LONGHELP },
    { "fullhelp", no_argument, NULL, OPT_FULLHELP },
    { "version", no_argument, NULL, 'V' },
    { "profile", required_argument, NULL, OPT_PROFILE },
    { "preset", required_argument, NULL, OPT_PRESET },
    { "tune", required_argument, NULL, OPT_TUNE },
    { "slow-firstpass", no_argument, NULL, OPT_SLOWFIRSTPASS },
    { "bitrate", required_argument, NULL, 'B' },
    { "bframes", required_argument, NULL, 'b' },
    { "b-adapt", required_argument, NULL, 0 },
    { "no-b-adapt", no_argument, NULL, 0 },
    { "b-bias", required_argument, NULL, 0 },
    { "b-pyramid", required_argument, NULL, 0 },
    { "open-gop", no_argument, NULL, 0 },
    { "bluray-compat", no_argument, NULL, 0 },
    { "min-keyint", required_argument, NULL, 'i' },
    { "keyint", required_argument, NULL, 'I' },
    { "intra-refresh", no_argument, NULL, 0 },
    { "scenecut", required_argument, NULL, 0 },
    { "no-scenecut", no_argument, NULL, 0 },
    { "nf", no_argument, NULL, 0 },
    { "no-deblock", no_argument, NULL, 0 },
    { "filter", required_argument, NULL, 0 },
    { "deblock", required_argument, NULL, 'f' },
    { "interlaced", no_argument, NULL, OPT_INTERLACED },
    { "tff", no_argument, NULL, OPT_INTERLACED },
    { "bff", no_argument, NULL, OPT_INTERLACED },
    { "no-interlaced", no_argument, NULL, OPT_INTERLACED },
    { "constrained-intra", no_argument, NULL, 0 },
    { "cabac", no_argument, NULL, 0 },
    { "no-cabac", no_argument, NULL, 0 },
    { "qp", required_argument, NULL, 'q' },
    { "qpmin", required_argument, NULL, 0 },
    { "qpmax", required_argument, NULL, 0 },
    { "qpstep", required_argument, NULL, 0 },
    { "crf", required_argument, NULL, 0 },
    { "rc-lookahead", required_argument, NULL, 0 },
    { "ref", required_argument, NULL, 'r' },
    { "asm", required_argument, NULL, 0 },
    { "no-asm", no_argument, NULL, 0 },
    { "sar", required_argument, NULL, 0 },
    { "fps", required_argument, NULL, OPT_FPS },
    { "frames", required_argument, NULL, OPT_FRAMES },
    { "output", required_argument, NULL, 'o' },
    { "muxer", required_argument, NULL, OPT_MUXER },
    { "demuxer", required_argument, NULL, OPT_DEMUXER },
    { "stdout", required_argument, NULL, OPT_MUXER },
    { "stdin", required_argument, NULL, OPT_DEMUXER },
    { "index", required_argument, NULL, OPT_INDEX },
    { "analyse", required_argument, NULL, 0 },
    { "partitions", required_argument, NULL, 'A' },
    { "direct", required_argument, NULL, 0 },
    { "weightb", no_argument, NULL, 'w' },
    { "no-weightb", no_argument, NULL, 0 },
    { "weightp", required_argument, NULL, 0 },
    { "me", required_argument, NULL, 0 },
    { "merange", required_argument, NULL, 0 },
    { "mvrange", required_argument, NULL, 0 },
    { "mvrange-thread", required_argument, NULL, 0 },
    { "subme", required_argument, NULL, 'm' },
    { "psy-rd", required_argument, NULL, 0 },
    { "no-psy", no_argument, NULL, 0 },
    { "psy", no_argument, NULL, 0 },
    { "mixed-refs", no_argument, NULL, 0 },
    { "no-mixed-refs", no_argument, NULL, 0 },
    { "no-chroma-me", no_argument, NULL, 0 },
    { "8x8dct", no_argument, NULL, '8' },
    { "no-8x8dct", no_argument, NULL, 0 },
    { "trellis", required_argument, NULL, 't' },
    { "fast-pskip", no_argument, NULL, 0 },
    { "no-fast-pskip", no_argument, NULL, 0 },
    { "no-dct-decimate", no_argument, NULL, 0 },
    { "aq-strength", required_argument, NULL, 0 },
    { "aq-mode", required_argument, NULL, 0 },
    { "deadzone-inter", required_argument, NULL, 0 },
    { "deadzone-intra", required_argument, NULL, 0 },
    { "level", required_argument, NULL, 0 },
    { "ratetol", required_argument, NULL, 0 },
    { "vbv-maxrate", required_argument, NULL, 0 },
    { "vbv-bufsize", required_argument, NULL, 0 },
    { "vbv-init", required_argument, NULL, 0 },
    { "crf-max", required_argument, NULL, 0 },
    { "ipratio", required_argument, NULL, 0 },
    { "pbratio", required_argument, NULL, 0 },
    { "chroma-qp-offset", required_argument, NULL, 0 },
    { "pass", required_argument, NULL, 'p' },
    { "stats", required_argument, NULL, 0 },
    { "qcomp", required_argument, NULL, 0 },
    { "mbtree", no_argument, NULL, 0 },
    { "no-mbtree", no_argument, NULL, 0 },
    { "qblur", required_argument, NULL, 0 },
    { "cplxblur", required_argument, NULL, 0 },
    { "zones", required_argument, NULL, 0 },
    { "qpfile", required_argument, NULL, OPT_QPFILE },
    { "speed", required_argument, NULL, 0 },
    { "speed-bufsize", required_argument, NULL, 0 },
    { "threads", required_argument, NULL, 0 },
    { "sliced-threads", no_argument, NULL, 0 },
    { "no-sliced-threads", no_argument, NULL, 0 },
    { "slice-max-size", required_argument, NULL, 0 },
    { "slice-max-mbs", required_argument, NULL, 0 },
    { "slices", required_argument, NULL, 0 },
    { "thread-input", no_argument, NULL, OPT_THREAD_INPUT },
    { "sync-lookahead", required_argument, NULL, 0 },
    { "non-deterministic", no_argument, NULL, 0 },
    { "psnr", no_argument, NULL, 0 },
    { "ssim", no_argument, NULL, 0 },
    { "quiet", no_argument, NULL, OPT_QUIET },
    { "verbose", no_argument, NULL, 'v' },
    { "log-level", required_argument, NULL, OPT_LOG_LEVEL },
    { "no-progress", no_argument, NULL, OPT_NOPROGRESS },
    { "visualize", no_argument, NULL, OPT_VISUALIZE },
    { "dump-yuv", required_argument, NULL, 0 },
    { "sps-id", required_argument, NULL, 0 },
    { "aud", no_argument, NULL, 0 },
    { "nr", required_argument, NULL, 0 },
    { "cqm", required_argument, NULL, 0 },
    { "cqmfile", required_argument, NULL, 0 },
    { "cqm4", required_argument, NULL, 0 },
    { "cqm4i", required_argument, NULL, 0 },
    { "cqm4iy", required_argument, NULL, 0 },
    { "cqm4ic", required_argument, NULL, 0 },
    { "cqm4p", required_argument, NULL, 0 },
    { "cqm4py", required_argument, NULL, 0 },
    { "cqm4pc", required_argument, NULL, 0 },
    { "cqm8", required_argument, NULL, 0 },
    { "cqm8i", required_argument, NULL, 0 },
    { "cqm8p", required_argument, NULL, 0 },
    { "overscan", required_argument, NULL, 0 },
    { "videoformat", required_argument, NULL, 0 },
    { "fullrange", required_argument, NULL, 0 },
    { "colorprim", required_argument, NULL, 0 },
    { "transfer", required_argument, NULL, 0 },
    { "colormatrix", required_argument, NULL, 0 },
    { "chromaloc", required_argument, NULL, 0 },
    { "force-cfr", no_argument, NULL, 0 },
    { "timebase", required_argument, NULL, OPT_TIMEBASE },
    { "pic-struct", no_argument, NULL, 0 },
    { "crop-rect", required_argument, NULL, 0 },
    { "nal-hrd", required_argument, NULL, 0 },
    { "pulldown", required_argument, NULL, OPT_PULLDOWN },
    { "fake-interlaced", no_argument, NULL, 0 },
    { "frame-packing", required_argument, NULL, 0 },
    { "vf", required_argument, NULL, OPT_VIDEO_FILTER },
    { "video-filter", required_argument, NULL, OPT_VIDEO_FILTER },
    { "input-fmt", required_argument, NULL, OPT_INPUT_FMT },
    { "input-res", required_argument, NULL, OPT_INPUT_RES },
    { "input-csp", required_argument, NULL, OPT_INPUT_CSP },
    { "input-depth", required_argument, NULL, OPT_INPUT_DEPTH },
    { "dts-compress", no_argument, NULL, OPT_DTS_COMPRESS },
    { "ts-muxrate", required_argument, NULL, OPT_TS_MUXRATE },
    { "ts-type", required_argument, NULL, OPT_TS_TYPE },
    { "ts-cbr", no_argument, NULL, OPT_TS_CBR },
    { "ts-dvb-au", no_argument, NULL, OPT_TS_DVB_AU },
    { "ts-video-pid", required_argument, NULL, OPT_TS_VIDEO_PID },
    { "ts-pmt-pid", required_argument, NULL, OPT_TS_PMT_PID },
    { "ts-pcr-pid", required_argument, NULL, OPT_TS_PCR_PID },
    { "ts-extra", required_argument, NULL, OPT_TS_EXTRA },
    { "timecode", required_argument, NULL, OPT_TIMECODE },
    { "captions", required_argument, NULL, OPT_CAPTIONS },
    { "captions-echostar", no_argument, NULL, OPT_CAPTIONS_ECHOSTAR },
    { NULL, 0, NULL, 0 },
};

// These lists end with NULL, which join_list and name_or_unknown rely on to find the end. The
// first entry is what the help shows as the default for --muxer, so a new name belongs after it.
const char * const cli_muxer_names[] = { "auto", "raw", "mkv", "flv", "mp4", "ts", NULL };
// As with the muxers, the help prints entry 0 as the default and lists the names in this order.
const char * const cli_demuxer_names[] = { "auto", "raw", "y4m", "avs", "lavf", NULL };
// The help text for --pulldown repeats these names by hand, so a change here needs the same change
// there.
const char * const cli_pulldown_names[] = { "none", "22", "32", "64", "double", "triple", "euro", NULL };
// Shifted by one against cli_log_level: entry 0, "none", stands for level -1 and "error" for level
// 0. cli_help adds 1 before looking a name up.
const char * const cli_log_level_names[] = { "none", "error", "warning", "info", "debug", NULL };
// Entry 0 is shown as the default TS type. The full list in the help is a separate literal that
// has to be kept in step.
const char * const cli_ts_type_names[] = { "generic", "dvb", "cablelabs", NULL };
// The same four keys are described under "Audio Options" in the help, where filename is marked as
// mandatory.
const char * const cli_ts_extra_keys[] = { "filename", "bitrate", "lang", "pid", NULL };

static const char *name_or_unknown( const char * const *names, int i )
{
    if( i < 0 )
        return "???";
    for( int k = 0; k <= i; k++ )
        if( !names[k] )
            return "???";
    return names[i];
}

/* Help. */

static int help_level;

/* One option line: the option text padded to column 30, then the text. */
static void opt_line( int level, const char *option, const char *fmt, ... ) __attribute__((format(printf, 3, 4)));
// The line break is added here, so fmt must not end with one. The format attribute sits on a
// separate declaration because GCC does not accept it after the parameter list of a definition; it
// lets the compiler check the arguments against fmt.
static void opt_line( int level, const char *option, const char *fmt, ... )
{
    // Level 0 is shown in each kind of help, 1 from --longhelp on, 2 in --fullhelp.
    if( level > help_level )
        return;
    // Pads but does not cut: the description starts in the same column for option texts of up to
    // 30 characters, and directly after the option text for longer ones.
    printf( "%-30s", option );
    va_list arg;
    va_start( arg, fmt );
    vprintf( fmt, arg );
    va_end( arg );
    printf( "\n" );
}

/* Free text at a level. */
static void text( int level, const char *fmt, ... ) __attribute__((format(printf, 2, 3)));
// Unlike opt_line, this adds no line break and no padding, so the strings carry their own blanks
// and "\n". The string is a printf format, so a literal percent sign has to be doubled.
static void text( int level, const char *fmt, ... )
{
    if( level > help_level )
        return;
    va_list arg;
    va_start( arg, fmt );
    vprintf( fmt, arg );
    va_end( arg );
}

// Prints no line break and ignores help_level. The separator goes before each name except the
// first, so nothing has to be removed at the end, and an empty list prints nothing.
static void join_list( const char * const *list )
{
    for( int i = 0; list[i]; i++ )
        printf( "%s%s", i ? ", " : "", list[i] );
}

/* Names joined by ", " on lines indented by 32 blanks, broken before a name
 * that would pass column 78. */
static void print_wrapped_names( const char **names, int count )
{
    // Columns are counted from 0 and col holds the number of characters already on the line, so a
    // line may be filled up to exactly 78 characters.
    const int indent = 32, limit = 78;
    int col = indent;
    printf( "%*s", indent, "" );
    for( int i = 0; i < count; i++ )
    {
        // The comma belongs to the name before it and must fit on the same line, so it is part of
        // the length. The last name has none.
        int len = (int)strlen( names[i] ) + ( i < count - 1 ? 1 : 0 );
        // The added 1 is the blank before the name. At column 70 a length of 7 gives 78 and still
        // fits, while 8 gives 79 and breaks. Testing i first keeps the first name on the line
        // already indented above, so even a very long name does not leave a blank line before it.
        if( i && col + 1 + len > limit )
        {
            printf( "\n%*s", indent, "" );
            // The new line has just been indented, so counting resumes at the indent and not at 0.
            col = indent;
        }
        else if( i )
        {
            printf( " " );
            col++;
        }
        printf( "%s%s", names[i], i < count - 1 ? "," : "" );
        col += len;
    }
    printf( "\n" );
}

// Continues the --input-csp entry of the help and has to be called right after it. It prints
// directly, whatever the help level.
static void print_csp_lists( void )
{
    printf( "                              - valid csps for `raw' demuxer:\n" );
    // One slot per colorspace index. The loop fills at most CLI_CSP_MAX entries, provided that
    // CLI_CSP_NONE + 1 is not negative, and n packs the names from slot 0.
    const char *raw_names[CLI_CSP_MAX];
    int n = 0;
    for( int i = CLI_CSP_NONE + 1; i < CLI_CSP_MAX; i++ )
        raw_names[n++] = cli_csps[i].name;
    print_wrapped_names( raw_names, n );
    printf( "                              - valid csps for `lavf' demuxer:\n" );
    // The number of pixel formats depends on the libavutil in use, so the array has a fixed size
    // and the loop stops when it is full. Formats beyond the first 1024 would be left out of the
    // list.
    const char *lavf_names[1024];
    n = 0;
    // Passing NULL asks libavutil for its first descriptor, and NULL comes back after the last.
    // The names belong to the library's static descriptors, so storing the pointers is enough and
    // nothing is freed.
    for( const AVPixFmtDescriptor *d = av_pix_fmt_desc_next( NULL ); d && n < 1024; d = av_pix_fmt_desc_next( d ) )
        lavf_names[n++] = d->name;
    print_wrapped_names( lavf_names, n );
}

// longhelp is 0 for the basic list, 1 for the longer one and 2 for everything. defaults is only
// read here, and should hold untouched default values, because its fields are what appears in the
// brackets. The order of the calls is the order of the text on screen.
void cli_help( qenc_param_t *defaults, int longhelp )
{
    qenc_param_t *d = defaults;
    // Must be set before the first call of opt_line or text, both of which read it.
    help_level = longhelp;
    // Printed at each level. The arguments after the version follow the order of the placeholders:
    // core build and hash, then the answers for Avisynth, lavf, ffms, GPAC and libzonte, then the
    // bit depth. The answers are fixed strings, so a change in what is built in has to be made
    // here too. PELLIX_VERSION and QENC_CORE_REV_HASH are joined to neighbouring literals and must
    // therefore be string literals themselves.
    printf( "Pellix " PELLIX_VERSION " encoder based on qenc core:%d%s\n"
            "Syntax: pellix [options] -o outfile infile\n"
            "\n"
            "Infile can be raw (in which case resolution is required),\n"
            "  or YUV4MPEG (*.y4m),\n"
            "  or Avisynth if compiled with support (%s).\n"
            "  or libav* formats if compiled with lavf support (%s) or ffms support (%s).\n"
            "Outfile type is selected by filename:\n"
            " .264 -> Raw bytestream\n"
            " .mkv -> Matroska\n"
            " .flv -> Flash Video\n"
            " .mp4 -> MP4 if compiled with GPAC support (%s)\n"
            " .ts  -> TS if compiled with libzonte support (%s)\n"
            "Output bit depth: %d (configured at compile time)\n"
            "\n"
            "Options:\n"
            "\n"
            "  -h, --help                  List basic options\n"
            "      --longhelp              List more options\n"
            "      --fullhelp              List all options\n"
            "\n",
            QENC_CORE_BUILD, " " QENC_CORE_REV_HASH, "yes", "yes", "no", "yes", "yes", PELLIX_BIT_DEPTH );

    text( 0, "Presets:\n\n" );
    opt_line( 0, "      --profile <string>", "Force the limits of an H.264 profile" );
    // Picks between a short and a detailed form of the same entry. The short one has level 0, so
    // it shows in basic and long help; the other branch is reached just when longhelp is at least
    // 2, where its level 2 passes as well. One of the two is printed in each case.
    if( longhelp < 2 )
        text( 0, "                                  Overrides all settings.\n"
                 "                                  - baseline, main, high, high10\n" );
    else
        text( 2, "                                  Overrides all settings.\n"
                 "                                  - baseline:\n"
                 "                                    --no-8x8dct --bframes 0 --no-cabac\n"
                 "                                    --cqm flat --weightp 0\n"
                 "                                    No interlaced.\n"
                 "                                    No lossless.\n"
                 "                                  - main:\n"
                 "                                    --no-8x8dct --cqm flat\n"
                 "                                    No lossless.\n"
                 "                                  - high:\n"
                 "                                    No lossless.\n"
                 "                                  - high10:\n"
                 "                                    No lossless.\n" );
    // The default in brackets is written by hand here, because the parameter struct is not asked
    // for a preset name.
    opt_line( 0, "      --preset <string>", "Use a preset to select encoding settings [medium]" );
    text( 0, "                                  Overridden by user settings.\n" );
    if( longhelp < 2 )
    {
        // Plain printf is enough because this entry has level 0 and no level needs to be tested.
        // The short form takes its names from qenc_preset_names, but the detailed form below is
        // fixed text, so a new preset shows up by itself only in the short one.
        printf( "                                  - " );
        join_list( qenc_preset_names );
        printf( "\n" );
    }
    else
        text( 2, "                                  - ultrafast:\n"
                 "                                    --no-8x8dct --aq-mode 0 --b-adapt 0\n"
                 "                                    --bframes 0 --no-cabac --no-deblock\n"
                 "                                    --no-mbtree --me dia --no-mixed-refs\n"
                 "                                    --partitions none --rc-lookahead 0 --ref 1\n"
                 "                                    --scenecut 0 --subme 0 --trellis 0\n"
                 "                                    --no-weightb --weightp 0\n"
                 "                                  - superfast:\n"
                 "                                    --no-mbtree --me dia --no-mixed-refs\n"
                 "                                    --partitions i8x8,i4x4 --rc-lookahead 0\n"
                 "                                    --ref 1 --subme 1 --trellis 0 --weightp 1\n"
                 "                                  - veryfast:\n"
                 "                                    --no-mixed-refs --rc-lookahead 10\n"
                 "                                    --ref 1 --subme 2 --trellis 0 --weightp 1\n"
                 "                                  - faster:\n"
                 "                                    --no-mixed-refs --rc-lookahead 20\n"
                 "                                    --ref 2 --subme 4 --weightp 1\n"
                 "                                  - fast:\n"
                 "                                    --rc-lookahead 30 --ref 2 --subme 6\n"
                 "                                    --weightp 1\n"
                 "                                  - medium:\n"
                 "                                    Default settings apply.\n"
                 "                                  - slow:\n"
                 "                                    --b-adapt 2 --direct auto --me umh\n"
                 "                                    --rc-lookahead 50 --ref 5 --subme 8\n"
                 "                                  - slower:\n"
                 "                                    --b-adapt 2 --direct auto --me umh\n"
                 "                                    --partitions all --rc-lookahead 60\n"
                 "                                    --ref 8 --subme 9 --trellis 2\n"
                 "                                  - veryslow:\n"
                 "                                    --b-adapt 2 --bframes 8 --direct auto\n"
                 "                                    --me umh --merange 24 --partitions all\n"
                 "                                    --ref 16 --subme 10 --trellis 2\n"
                 "                                    --rc-lookahead 60\n"
                 "                                  - placebo:\n"
                 "                                    --bframes 16 --b-adapt 2 --direct auto\n"
                 "                                    --slow-firstpass --no-fast-pskip\n"
                 "                                    --me tesa --merange 24 --partitions all\n"
                 "                                    --rc-lookahead 60 --ref 16 --subme 10\n"
                 "                                    --trellis 2\n" );
    // The description is too long for one line: opt_line prints the first part and ends the line,
    // and the text call continues the sentence under it. Both need the same level, or half a
    // sentence would be printed. The same pairing is used further down, for instance for --slices,
    // --aq-strength and --crop-rect.
    opt_line( 0, "      --tune <string>", "Tune the settings for a particular type of source" );
    text( 0, "                              or situation\n"
             "                                  Overridden by user settings.\n"
             "                                  Multiple tunings are separated by commas.\n"
             "                                  Only one psy tuning can be used at a time.\n" );
    // As for the presets, one of two forms is printed at each level. Both list the tunings by
    // hand, so a new one has to be added twice.
    if( longhelp < 2 )
        text( 0, "                                  - psy tunings: film,animation,grain,\n"
                 "                                                 stillimage,psnr,ssim,touhou\n"
                 "                                  - other tunings: fastdecode,zerolatency\n" );
    else
        text( 2, "                                  - film (psy tuning):\n"
                 "                                    --deblock -1:-1 --psy-rd <unset>:0.15\n"
                 "                                  - animation (psy tuning):\n"
                 "                                    --bframes {+2} --deblock 1:1\n"
                 "                                    --psy-rd 0.4:<unset> --aq-strength 0.6\n"
                 "                                    --ref {Double if >1 else 1}\n"
                 "                                  - grain (psy tuning):\n"
                 "                                    --aq-strength 0.5 --no-dct-decimate\n"
                 "                                    --deadzone-inter 6 --deadzone-intra 6\n"
                 "                                    --deblock -2:-2 --ipratio 1.1\n"
                 "                                    --pbratio 1.1 --psy-rd <unset>:0.25\n"
                 "                                    --qcomp 0.8\n"
                 "                                  - stillimage (psy tuning):\n"
                 "                                    --aq-strength 1.2 --deblock -3:-3\n"
                 "                                    --psy-rd 2.0:0.7\n"
                 "                                  - psnr (psy tuning):\n"
                 "                                    --aq-mode 0 --no-psy\n"
                 "                                  - ssim (psy tuning):\n"
                 "                                    --aq-mode 2 --no-psy\n"
                 "                                  - touhou (psy tuning):\n"
                 "                                    --aq-strength 1.3 --deblock -1:-1\n"
                 "                                    --partitions {p4x4 if p8x8 set}\n"
                 "                                    --psy-rd <unset>:0.2\n"
                 "                                    --ref {Double if >1 else 1}\n"
                 "                                  - fastdecode:\n"
                 "                                    --no-cabac --no-deblock --no-weightb\n"
                 "                                    --weightp 0\n"
                 "                                  - zerolatency:\n"
                 "                                    --bframes 0 --force-cfr --no-mbtree\n"
                 "                                    --sync-lookahead 0 --sliced-threads\n"
                 "                                    --rc-lookahead 0\n" );
    // Describes what a first pass changes unless this option is given, so the list under it has to
    // follow the encoder's own first-pass settings.
    opt_line( 1, "      --slow-firstpass", "Don't force these faster settings with --pass 1:" );
    text( 1, "                                  --no-8x8dct --me dia --partitions none\n"
             "                                  --ref 1 --subme {2 if >2 else unchanged}\n"
             "                                  --trellis 0 --fast-pskip\n" );
    text( 0, "\n" );

    text( 0, "Frame-type options:\n\n" );
    // Values in brackets that come from d follow the encoder's defaults without any edit here.
    // Those written out in the string, such as [auto] on the next line, do not.
    opt_line( 0, "  -I, --keyint <integer>", "Maximum GOP size [%d]", d->i_keyint );
    opt_line( 2, "  -i, --min-keyint <integer>", "Minimum GOP size [auto]" );
    opt_line( 2, "      --no-scenecut", "Disable adaptive I-frame decision" );
    opt_line( 2, "      --scenecut <integer>", "How aggressively to insert extra I-frames [%d]", d->i_scenecut );
    opt_line( 2, "      --intra-refresh", "Use Periodic Intra Refresh instead of IDR frames" );
    opt_line( 1, "  -b, --bframes <integer>", "Number of B-frames between I and P [%d]", d->i_bframes );
    opt_line( 1, "      --b-adapt <integer>", "Adaptive B-frame decision method [%d]", d->i_b_adapt );
    text( 1, "                                  Higher values may lower threading efficiency.\n"
             "                                  - 0: Disabled\n"
             "                                  - 1: Fast\n"
             "                                  - 2: Optimal (slow with high --bframes)\n" );
    opt_line( 2, "      --b-bias <integer>", "Influences how often B-frames are used [%d]", d->i_b_bias );
    // i_b_pyramid is a number, and qenc_b_pyramid_names translates it. The values listed below it
    // are fixed text.
    opt_line( 1, "      --b-pyramid <string>", "Keep some B-frames as references [%s]", name_or_unknown( qenc_b_pyramid_names, d->i_b_pyramid ) );
    text( 1, "                                  - none: Disabled\n"
             "                                  - strict: Strictly hierarchical pyramid\n"
             "                                  - normal: Non-strict (not Blu-ray compatible)\n" );
    opt_line( 1, "      --open-gop", "Use recovery points to close GOPs" );
    opt_line( 1, "      --no-cabac", "Disable CABAC" );
    opt_line( 1, "  -r, --ref <integer>", "Number of reference frames [%d]", d->i_frameref );
    opt_line( 1, "      --no-deblock", "Disable loop filter" );
    // Both defaults are shown in the alpha:beta form in which the option takes its argument, so
    // values of 0 and 0 print as [0:0].
    opt_line( 1, "  -f, --deblock <alpha:beta>", "Loop filter parameters [%d:%d]", d->i_deblock_alpha, d->i_deblock_beta );
    opt_line( 1, "      --slices <integer>", "Number of slices per frame; forces rectangular" );
    // Starts with 30 blanks to line up with the description column used by opt_line.
    text( 1, "                              slices and is overridden by other slicing options\n" );
    // This addition has a higher level than the entry it belongs to, so long help shows --slices
    // without it and full help shows both.
    text( 2, "                                  The number of slices is not limited by the\n"
             "                                  number of threads.\n" );
    opt_line( 2, "      --slice-max-size <integer>", "Limit the size of each slice in bytes" );
    opt_line( 2, "      --slice-max-mbs <integer>", "Limit the size of each slice in macroblocks" );
    opt_line( 0, "      --tff", "Enable interlaced mode (top field first)" );
    opt_line( 0, "      --bff", "Enable interlaced mode (bottom field first)" );
    opt_line( 2, "      --constrained-intra", "Enable constrained intra prediction." );
    // Entries whose description spans several lines are sometimes written as one text call, with
    // the padding typed into the string. Such strings need the option text filled up to column 30
    // by hand, since text does not pad.
    text( 0, "      --pulldown <string>     Use soft pulldown to change frame rate\n"
             "                                  - none, 22, 32, 64, double, triple, euro (requires cfr input)\n" );
    text( 0, "      --fake-interlaced       Flag stream as interlaced but encode progressive.\n"
             "                              Makes it possible to encode 25p and 30p Blu-Ray\n"
             "                              streams. Ignored in interlaced mode.\n" );
    opt_line( 0, "      --frame-packing <integer>", "For stereoscopic videos define frame arrangement" );
    text( 0, "                                  - 0: checkerboard, 1: column alternation,\n"
             "                                    2: row alternation, 3: side by side,\n"
             "                                    4: top bottom, 5: frame alternation\n" );
    text( 0, "\n" );

    text( 0, "Ratecontrol:\n\n" );
    // The upper limit is a literal passed to the format, not a field of d, so it does not follow a
    // change in the encoder's range.
    opt_line( 1, "  -q, --qp <integer>", "Force constant QP (0-%d, 0=lossless)", 69 );
    opt_line( 0, "  -B, --bitrate <integer>", "Set bitrate (kbit/s)" );
    // The lower limit is passed as 0, which prints the range as (0-51). The default is rounded to
    // one decimal, so a value of 23 would appear as [23.0].
    opt_line( 0, "      --crf <float>", "Quality-based VBR (%d-51) [%.1f]", 0, d->rc.f_crf );
    opt_line( 1, "      --rc-lookahead <integer>", "Number of frames for frametype lookahead [%d]", d->rc.i_rc_lookahead );
    opt_line( 0, "      --vbv-maxrate <integer>", "Max local bitrate (kbit/s) [%d]", d->rc.i_vbv_maxrate );
    opt_line( 0, "      --vbv-bufsize <integer>", "Set size of the VBV buffer (kbit) [%d]", d->rc.i_vbv_bufsize );
    opt_line( 2, "      --vbv-init <float>", "Initial VBV buffer occupancy [%.1f]", d->rc.f_vbv_init );
    opt_line( 2, "      --crf-max <float>", "With CRF+VBV, limit RF to this value" );
    opt_line( 2, "      --qpmin <integer>", "Set min QP [%d]", d->rc.i_qpmin );
    opt_line( 2, "      --qpmax <integer>", "Set max QP [%d]", d->rc.i_qpmax );
    opt_line( 2, "      --qpstep <integer>", "Set max QP step [%d]", d->rc.i_qpstep );
    opt_line( 2, "      --ratetol <float>", "Tolerance of ABR ratecontrol and VBV [%.1f]", d->rc.f_ratetol );
    opt_line( 2, "      --ipratio <float>", "QP factor between I and P [%.2f]", d->rc.f_ipratio );
    opt_line( 2, "      --pbratio <float>", "QP factor between P and B [%.2f]", d->rc.f_pbratio );
    // Listed with the rate control options, but its default is stored in d->analyse and not in
    // d->rc like those around it.
    opt_line( 2, "      --chroma-qp-offset <integer>", "QP difference between chroma and luma [%d]", d->analyse.i_chroma_qp_offset );
    opt_line( 2, "      --aq-mode <integer>", "AQ method [%d]", d->rc.i_aq_mode );
    text( 2, "                                  - 0: Disabled\n"
             "                                  - 1: Variance AQ (complexity mask)\n"
             "                                  - 2: Auto-variance AQ (experimental)\n" );
    // The default is printed by the following text call, because the sentence ends there.
    opt_line( 1, "      --aq-strength <float>", "Reduces blocking and blurring in flat and" );
    text( 1, "                              textured areas. [%.1f]\n", d->rc.f_aq_strength );
    text( 1, "\n" );
    opt_line( 0, "  -p, --pass <integer>", "Enable multipass ratecontrol" );
    text( 0, "                                  - 1: First pass, creates stats file\n"
             "                                  - 2: Last pass, does not overwrite stats file\n" );
    // Split from the two lines above it because it has level 2: basic and long help describe
    // passes 1 and 2, and full help adds the third.
    text( 2, "                                  - 3: Nth pass, overwrites stats file\n" );
    // psz_stat_out may be NULL, and passing NULL for %s is undefined, so an empty name is printed
    // between the quotes in that case.
    opt_line( 1, "      --stats <string>", "Filename for 2 pass stats [\"%s\"]", d->rc.psz_stat_out ? d->rc.psz_stat_out : "" );
    opt_line( 2, "      --no-mbtree", "Disable mb-tree ratecontrol." );
    opt_line( 2, "      --qcomp <float>", "QP curve compression [%.2f]", d->rc.f_qcomp );
    // cplxblur and the qblur entry below are two separate fields: one applies before curve
    // compression and the other after it.
    opt_line( 2, "      --cplxblur <float>", "Reduce fluctuations in QP (before curve compression) [%.1f]", d->rc.f_cplxblur );
    opt_line( 2, "      --qblur <float>", "Reduce fluctuations in QP (after curve compression) [%.1f]", d->rc.f_qblur );
    // The description names the purpose, and the text call below gives the grammar: zones
    // separated by slashes, each with a start frame, an end frame and one option. For example,
    // 0,100,q=20 forces QP 20 on that range.
    opt_line( 2, "      --zones <zone0>/<zone1>/...", "Tweak the bitrate of regions of the video" );
    text( 2, "                                  Each zone is of the form\n"
             "                                      <start frame>,<end frame>,<option>\n"
             "                                      where <option> is either\n"
             "                                          q=<integer> (force QP)\n"
             "                                      or  b=<float> (bitrate multiplier)\n" );
    // The file is read line by line with a frame number, a type letter and an optional QP, so "0 I
    // 20" asks for an I-frame with QP 20 and "0 I" leaves the QP to qenc.
    text( 2, "      --qpfile <string>       Force frametypes and QPs for some or all frames\n"
             "                              Format of each line: framenumber frametype QP\n"
             "                              QP is optional (none lets qenc choose). Frametypes: I,i,K,P,B,b.\n"
             "                                  K=<I or i> depending on open-gop setting\n"
             "                              QPs are restricted by qpmin/qpmax.\n" );
    text( 0, "\n" );

    // The whole section starts at level 1, including its heading and its closing blank line, so
    // basic help shows no trace of it.
    text( 1, "Speedcontrol:\n\n" );
    text( 1, "      --speed <float>         Automatically adjust other options to achieve this\n"
             "                                  fraction of realtime.\n" );
    // Level 1 text with a default taken from d; the format attribute on text lets the compiler
    // check this argument too.
    text( 1, "      --speed-bufsize <int>   Averaging period for speed. (in frames) [%d]\n", d->i_speed_bufsize );
    text( 1, "\n" );

    text( 1, "Analysis:\n\n" );
    // The default partitions are written by hand and have to be changed here when the encoder's
    // defaults change.
    opt_line( 1, "  -A, --partitions <string>", "Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]" );
    text( 1, "                                  - p8x8, p4x4, b8x8, i8x8, i4x4\n"
             "                                  - none, all\n"
             "                                  (p4x4 requires p8x8. i8x8 requires --8x8dct.)\n" );
    // The number in i_direct is turned into its name, so the bracket shows a word that the option
    // itself accepts, as long as the value has an entry in qenc_direct_pred_names.
    opt_line( 1, "      --direct <string>", "Direct MV prediction mode [\"%s\"]", name_or_unknown( qenc_direct_pred_names, d->analyse.i_direct ) );
    text( 1, "                                  - none, spatial, temporal, auto\n" );
    opt_line( 2, "      --no-weightb", "Disable weighted prediction for B-frames" );
    opt_line( 1, "      --weightp <integer>", "Weighted prediction for P-frames [%d]", d->analyse.i_weightp );
    text( 1, "                                  - 0: Disabled\n"
             "                                  - 1: Blind offset\n"
             "                                  - 2: Smart analysis\n" );
    opt_line( 1, "      --me <string>", "Integer pixel motion estimation method [\"%s\"]", name_or_unknown( qenc_motion_est_names, d->analyse.i_me ) );
    // Both branches here sit above level 0, unlike those for presets and tunings. With longhelp 0
    // the first branch is taken but text drops it, as 1 > 0; with 1 the short list is printed;
    // with 2 the detailed list is printed instead. esa and tesa are mentioned just in the detailed
    // one.
    if( longhelp < 2 )
        text( 1, "                                  - dia, hex, umh\n" );
    else
        text( 2, "                                  - dia: diamond search, radius 1 (fast)\n"
                 "                                  - hex: hexagonal search, radius 2\n"
                 "                                  - umh: uneven multi-hexagon search\n"
                 "                                  - esa: exhaustive search\n"
                 "                                  - tesa: hadamard exhaustive search (slow)\n" );
    opt_line( 1, "      --merange <integer>", "Maximum motion vector search range [%d]", d->analyse.i_merange );
    // The bracket is fixed text: -1 stands for an automatic choice, and d is not consulted for
    // this entry or the next.
    opt_line( 2, "      --mvrange <integer>", "Maximum motion vector length [-1 (auto)]" );
    opt_line( 2, "      --mvrange-thread <int>", "Minimum buffer between threads [-1 (auto)]" );
    opt_line( 1, "  -m, --subme <integer>", "Subpixel motion estimation and mode decision [%d]", d->analyse.i_subme );
    // Works like the branch for --me: nothing at level 0, one summary line at level 1 and the full
    // scale at level 2.
    if( longhelp < 2 )
        text( 1, "                                  decision quality: 1=fast, 10=best.\n" );
    else
        text( 2, "                                  - 0: fullpel only (not recommended)\n"
                 "                                  - 1: SAD mode decision, one qpel iteration\n"
                 "                                  - 2: SATD mode decision\n"
                 "                                  - 3-5: Progressively more qpel\n"
                 "                                  - 6: RD mode decision for I/P-frames\n"
                 "                                  - 7: RD mode decision for all frames\n"
                 "                                  - 8: RD refinement for I/P-frames\n"
                 "                                  - 9: RD refinement for all frames\n"
                 "                                  - 10: QP-RD - requires trellis=2, aq-mode>0\n"
                 "                                  - 11: full RD: disable all early terminations\n"
                 "                                  - 12: (reserved)\n" );
    // Two strengths share one option and are shown in its float:float form, each with one decimal:
    // 1 and 0 would print as ["1.0:0.0"]. #1 and #2 in the lines below refer to these two
    // positions.
    opt_line( 1, "      --psy-rd <float:float>", "Strength of psychovisual optimization [\"%.1f:%.1f\"]", d->analyse.f_psy_rd, d->analyse.f_psy_trellis );
    text( 1, "                                  #1: RD (requires subme>=6)\n"
             "                                  #2: Trellis (requires trellis, experimental)\n" );
    opt_line( 2, "      --no-psy", "Disable all visual optimizations that worsen" );
    text( 2, "                              both PSNR and SSIM.\n" );
    opt_line( 2, "      --no-mixed-refs", "Don't decide references on a per partition basis" );
    opt_line( 2, "      --no-chroma-me", "Ignore chroma in motion estimation" );
    opt_line( 1, "      --no-8x8dct", "Disable adaptive spatial transform size" );
    opt_line( 1, "  -t, --trellis <integer>", "Trellis RD quantization. [%d]", d->analyse.i_trellis );
    text( 1, "                                  - 0: disabled\n"
             "                                  - 1: enabled only on the final encode of a MB\n"
             "                                  - 2: enabled on all mode decisions\n" );
    opt_line( 2, "      --no-fast-pskip", "Disables early SKIP detection on P-frames" );
    opt_line( 2, "      --no-dct-decimate", "Disables coefficient thresholding on P-frames" );
    opt_line( 1, "      --nr <integer>", "Noise reduction [%d]", d->analyse.i_nr );
    // A blank line at level 2, since it separates --nr from the deadzone and matrix entries, which
    // start at that level.
    text( 2, "\n" );
    opt_line( 2, "      --deadzone-inter <int>", "Set the size of the inter luma quantization deadzone [%d]", d->analyse.i_deadzone_inter );
    opt_line( 2, "      --deadzone-intra <int>", "Set the size of the intra luma quantization deadzone [%d]", d->analyse.i_deadzone_intra );
    text( 2, "                                  Deadzones should be in the range 0 - 32.\n" );
    opt_line( 2, "      --cqm <string>", "Preset quant matrices [\"flat\"]" );
    text( 2, "                                  - jvt, flat\n" );
    // This entry already shows in long help, while the note below it waits for full help, where
    // the other --cqm options it mentions are listed as well.
    opt_line( 1, "      --cqmfile <string>", "Read custom quant matrices from a JM-compatible file" );
    text( 2, "                                  Overrides any other --cqm* options.\n" );
    // The list length follows from the matrix size: 4 x 4 gives 16 integers here, and 8 x 8 gives
    // 64 for --cqm8.
    opt_line( 2, "      --cqm4 <list>", "Set all 4x4 quant matrices" );
    text( 2, "                                  Takes a comma-separated list of 16 integers.\n" );
    opt_line( 2, "      --cqm8 <list>", "Set all 8x8 quant matrices" );
    text( 2, "                                  Takes a comma-separated list of 64 integers.\n" );
    // Several option names share one description, which would not fit beside them in the 30-column
    // layout, so the names get their own line and the description follows on the next.
    text( 2, "      --cqm4i, --cqm4p, --cqm8i, --cqm8p <list>\n" );
    text( 2, "                                  Set both luma and chroma quant matrices\n" );
    text( 2, "      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc <list>\n" );
    text( 2, "                                  Set individual quant matrices\n" );
    text( 1, "\n" );

    // The heading and its introduction have level 2, like the VUI entries up to --chromaloc.
    // --nal-hrd and --pic-struct further down have level 0 and are also printed when this heading
    // is not.
    text( 2, "Video Usability Info (Annex E):\n" );
    text( 2, "The VUI settings are not used by the encoder but are merely suggestions to\n"
             "the playback equipment. See doc/vui.txt for details. Use at your own risk.\n" );
    text( 2, "\n" );
    opt_line( 2, "      --overscan <string>", "Specify crop overscan setting [\"%s\"]", name_or_unknown( qenc_overscan_names, d->vui.i_overscan ) );
    text( 2, "                                  - undef, show, crop\n" );
    opt_line( 2, "      --videoformat <string>", "Specify video format [\"%s\"]", name_or_unknown( qenc_vidformat_names, d->vui.i_videoformat ) );
    text( 2, "                                  - component, pal, ntsc, secam, mac, undef\n" );
    opt_line( 2, "      --fullrange <string>", "Specify full range samples setting [\"%s\"]", name_or_unknown( qenc_fullrange_names, d->vui.b_fullrange ) );
    text( 2, "                                  - off, on\n" );
    opt_line( 2, "      --colorprim <string>", "Specify color primaries [\"%s\"]", name_or_unknown( qenc_colorprim_names, d->vui.i_colorprim ) );
    text( 2, "                                  - undef, bt709, bt470m, bt470bg\n"
             "                                    smpte170m, smpte240m, film\n" );
    opt_line( 2, "      --transfer <string>", "Specify transfer characteristics [\"%s\"]", name_or_unknown( qenc_transfer_names, d->vui.i_transfer ) );
    text( 2, "                                  - undef, bt709, bt470m, bt470bg, linear,\n"
             "                                    log100, log316, smpte170m, smpte240m\n" );
    opt_line( 2, "      --colormatrix <string>", "Specify color matrix setting [\"%s\"]", name_or_unknown( qenc_colmatrix_names, d->vui.i_colormatrix ) );
    text( 2, "                                  - undef, bt709, fcc, bt470bg\n"
             "                                    smpte170m, smpte240m, GBR, YCgCo\n" );
    // Shown as a number because the option takes a number, so no name list is involved.
    opt_line( 2, "      --chromaloc <integer>", "Specify chroma sample location (0 to 5) [%d]", d->vui.i_chromaloc );
    text( 0, "      --nal-hrd <string>      Signal HRD information (requires vbv-bufsize)\n"
             "                                  - none, vbr, cbr, fakevbr, fakecbr \n"
             "                                    (cbr and fakecbr not allowed in .mp4) \n" );
    opt_line( 0, "      --pic-struct", "Force pic_struct in Picture Timing SEI" );
    // The four values are given in the order left, top, right, bottom, separated by commas.
    opt_line( 2, "      --crop-rect <string>", "Add 'left,top,right,bottom' to the bitstream-level" );
    text( 2, "                              cropping rectangle\n" );
    text( 0, "\n" );

    text( 0, "Input/Output:\n\n" );
    opt_line( 0, "  -o, --output <string>", "Specify output file" );
    opt_line( 1, "      --muxer <string>", "Specify output container format [\"%s\"]", cli_muxer_names[0] );
    // join_list and printf do not test the level, so it is tested here. The limit has to equal the
    // level of the --muxer entry above; otherwise the list would appear without its option or the
    // option without its list. The blocks for --demuxer and --log-level work the same way.
    if( help_level >= 1 )
    {
        printf( "                                  - " );
        join_list( cli_muxer_names );
        printf( "\n" );
    }
    opt_line( 1, "      --demuxer <string>", "Specify input container format [\"%s\"]", cli_demuxer_names[0] );
    if( help_level >= 1 )
    {
        printf( "                                  - " );
        join_list( cli_demuxer_names );
        printf( "\n" );
    }
    opt_line( 1, "      --input-fmt <string>", "Specify input file format (requires lavf support)" );
    opt_line( 1, "      --input-csp <string>", "Specify input colorspace format for raw input" );
    // The colorspace lists can be long, so they wait for full help although the option itself has
    // level 1. They must follow --input-csp directly, because they are printed as its
    // continuation.
    if( help_level >= 2 )
        print_csp_lists();
    opt_line( 1, "      --input-depth <integer>", "Specify input bit depth for raw input" );
    opt_line( 1, "      --input-res <intxint>", "Specify input resolution (width x height)" );
    opt_line( 1, "      --index <string>", "Filename for input index file" );
    opt_line( 0, "      --sar width:height", "Specify Sample Aspect Ratio" );
    opt_line( 0, "      --fps <float|rational>", "Specify framerate" );
    opt_line( 1, "      --frames <integer>", "Maximum number of frames to encode" );
    opt_line( 0, "      --level <string>", "Specify level (as defined by Annex A)" );
    opt_line( 1, "      --bluray-compat", "Enable compatibility hacks for Blu-ray support" );
    text( 1, "\n" );
    opt_line( 1, "  -v, --verbose", "Print stats for each frame" );
    opt_line( 1, "      --no-progress", "Don't show the progress indicator while encoding" );
    opt_line( 0, "      --quiet", "Quiet Mode" );
    opt_line( 1, "      --log-level <string>", "Specify the maximum level of logging [\"%s\"]",
              name_or_unknown( cli_log_level_names, cli_log_level + 1 ) );
    if( help_level >= 1 )
    {
        printf( "                                  - " );
        join_list( cli_log_level_names );
        printf( "\n" );
    }
    opt_line( 1, "      --psnr", "Enable PSNR computation" );
    opt_line( 1, "      --ssim", "Enable SSIM computation" );
    opt_line( 1, "      --threads <integer>", "Force a specific number of threads" );
    opt_line( 2, "      --sliced-threads", "Low-latency but lower-efficiency threading" );
    text( 2, "      --thread-input          Run Avisynth in its own thread\n" );
    opt_line( 2, "      --sync-lookahead <integer>", "Number of buffer frames for threaded lookahead" );
    opt_line( 2, "      --non-deterministic", "Slightly improve quality of SMP, at the cost of repeatability" );
    opt_line( 2, "      --asm <integer>", "Override CPU detection" );
    opt_line( 2, "      --no-asm", "Disable all CPU optimizations" );
    opt_line( 2, "      --visualize", "Show MB types overlayed on the encoded video" );
    opt_line( 2, "      --dump-yuv <string>", "Save reconstructed frames" );
    // One number is shown for both ids, as the option sets the SPS and PPS id together.
    opt_line( 2, "      --sps-id <integer>", "Set SPS and PPS id numbers [%d]", d->i_sps_id );
    opt_line( 2, "      --aud", "Use access unit delimiters" );
    opt_line( 2, "      --force-cfr", "Force constant framerate timestamp generation" );
    text( 2, "      --dts-compress          Eliminate initial delay with container DTS hack\n" );
    text( 0, "\n" );

    text( 0, "Filtering:\n\n" );
    text( 0, "      --vf, --video-filter <filter0>/<filter1>/...\n" );
    text( 0, "                              Apply video filtering to the input file\n" );
    text( 0, "\n" );
    // Filters are separated by slashes and their options follow a colon, so the characters of this
    // syntax have to match what the filter parser accepts.
    text( 0, "      Filter options may be specified in <filter>:<option>=<value> format.\n" );
    text( 0, "\n" );
    text( 0, "      Available filters:\n" );
    // Registration is called just before filters_help, at each help level. filters_help gets
    // longhelp as an argument because help_level is static and cannot be seen from outside this
    // file. Whatever it prints falls between the heading above and the blank line below.
    filters_register_all();
    filters_help( longhelp );
    text( 0, "\n" );

    text( 0, "Transport Stream muxing:\n\n" );
    text( 0, "      --ts-muxrate <integer>   Transport Stream Bitrate in bits per second\n" );
    // The default is read from cli_ts_type_names, but the list of types beside it is a literal.
    // The line break and the indent for that list are inside the format string.
    text( 0, "      --ts-types   <string>    Specify TS type [\"%s\"]\n                               - %s\n",
          cli_ts_type_names[0], "generic, dvb, cablelabs" );
    text( 0, "      --ts-cbr                 Write null packets to force Constant Bit rate\n" );
    text( 0, "      --ts-dvb-au              Write DVB AU_information field \n" );
    text( 0, "      --ts-video-pid <integer> PID of video stream\n" );
    text( 0, "      --ts-pmt-pid <integer>   PID of Program Map Table\n" );
    text( 0, "      --ts-pcr-pid <integer>   PID of Program Clock Reference\n" );
    text( 0, "\n" );

    text( 0, "Transport Stream Extra streams:\n\n" );
    text( 0, "The following CBR audio formats (with file extensions) are supported: \n" );
    text( 0, "     .mp2, .ac3, .aac, .latm. (.latm is created by qaac)\n" );
    // The streams are separated by a vertical bar, which a shell would take as a pipe, so a value
    // with more than one stream has to be quoted on the command line.
    text( 0, "      --ts-extra <audio0>|<audio1>|<audio2>\n" );
    text( 0, "Format of <audio>:\n" );
    text( 0, "     <audio>:<option>=<value> \n" );
    // In this example the part before the colon names the kind of stream, and the pairs after it
    // are separated by commas. Its four keys are the ones in cli_ts_extra_keys.
    text( 0, "     e.g. audio:filename=in.ac3,pid=500,lang=eng,bitrate=384000\n" );
    text( 0, "Audio Options:\n" );
    text( 0, "    filename <file>            Mandatory. File name\n" );
    text( 0, "    bitrate <integer>          Mandatory for AC3/MP2. Bitrate in bits per second\n" );
    text( 0, "    lang <3 characters>        Optional. Language Code\n" );
    text( 0, "    pid <integer>              Optional. PID of audio stream\n" );
    text( 0, "\n" );

    text( 0, "SMPTE Timecodes: \n\n" );
    text( 0, "      --timecode <tc>          Start SMPTE timecode  \n" );
    text( 0, "e.g:\n" );
    // The quotes matter for the drop-frame form below: a shell ends the command at an unquoted
    // semicolon, so 01:00:00;00 would arrive as 01:00:00.
    text( 0, "It is important to put quotes around the timecode\n" );
    text( 0, "      --timecode \"01:00:00:00\" - non drop frame \n" );
    // The separator before the frame number carries the choice: a semicolon means drop frame and a
    // colon means non-drop frame. The other two separators are colons in both forms.
    text( 0, "      --timecode \"01:00:00;00\" - drop frame \n" );
    text( 0, "\n" );

    text( 0, "Closed Captions:\n\n" );
    text( 0, "Only single SCC files are currently supported\n" );
    text( 0, "      --captions <scc0>|<scc1>          SCC caption file input\n" );
    text( 0, "      --captions-echostar               Write Echostar captions\n" );
    // Uses the same layout as the audio streams, a name followed by a colon and key=value pairs,
    // with filename as the mandatory key.
    text( 0, "Format of <scc>:\n" );
    text( 0, "     scc:filename=in.scc,sff=1 \n" );
    text( 0, "SCC Options:\n" );
    text( 0, "    filename <file>       Mandatory. File name\n" );
    text( 0, "    sff      0/1          Optional. Write second field first in captions\n" );
    text( 0, "\n" );
}

void cli_print_version( void )
{
    // The core version is put together as 0.build.revision followed by the hash, so a build of 120
    // and a revision of 5 would print as 0.120.5. The build and revision have to be integers, and
    // the hash a string.
    printf( "%s %s based on %s 0.%d.%d %s\n", PELLIX_NAME, PELLIX_VERSION, QENC_CORE_NAME, QENC_CORE_BUILD, QENC_CORE_REV_NUM, QENC_CORE_REV_HASH );
    // These numbers and those for libavformat below are literals. They are not asked from the
    // linked libraries, so they have to be edited here when the libraries change.
    printf( "(libswscale %d.%d.%d)\n", 2, 0, 0 );
    printf( "(libavformat %d.%d.%d)\n", 53, 2, 0 );
    // __DATE__ is the day this source file was compiled, so it stays the same when other files are
    // rebuilt. There is no line break, because the compiler name printed next completes the line.
    printf( "built on " __DATE__ ", " );
#ifdef __clang__
    // clang also defines __VERSION__ for compatibility with GCC, so it has to be tested for first.
    // A compiler that does not define __clang__ is reported as gcc.
    printf( "clang: " __clang_version__ "\n" );
#else
    printf( "gcc: " __VERSION__ "\n" );
#endif
    // PELLIX_BIT_DEPTH is fixed when the program is compiled, and the same value appears in the
    // head of the help.
    printf( "configuration: --bit-depth=%d\n", PELLIX_BIT_DEPTH );
    // swscale_license returns a constant string describing how libswscale was configured. It is
    // not allocated for the caller, so it must not be freed.
    const char *license = swscale_license();
    printf( "libswscale%s%s license: %s\n", "/libavformat", "", license );
    // The warning depends on an exact match with the string that the library reports for a build
    // with nonfree parts. Other licenses, such as the GPL or LGPL ones, print no warning, and a
    // different wording in the library would silence it.
    if( !strcmp( license, "nonfree and unredistributable" ) )
        printf( "WARNING: This binary is unredistributable!\n" );
}
