/* Reading the command line into the parameters and the front end's records. */
#include "frontend/options.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "common/base.h"
#include "filters/filters.h"

// Turns argv into encoder parameters, front end settings and the records for input and output.
// cli_parse walks the arguments twice: the first pass picks out the preset and tune, which fill
// the parameters, and the second applies the other options on top. An option without a case of its
// own goes through parse_to_core to qenc_param_parse under its long name. The text for extra TS
// files is kept until the loop ends and then split by cli_parse_ts_extra. What parsing opens or
// allocates stays in the records, even after a failure, until cli_parse_clean releases it.
#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "pellix", QENC_LOG_ERROR, __VA_ARGS__ ); return -1; } } while( 0 )

// Ignores case and returns the position in a NULL-terminated list, or -1 when the name is not
// there. Callers store that position or index with it, so the order of the name tables matters.
static int list_index( const char *name, const char * const *list )
{
    for( int i = 0; list[i]; i++ )
        if( !strcasecmp( name, list[i] ) )
            return i;
    return -1;
}

// Entries are separated by '|', and each is a type, a colon and its options. Accepted entries are
// appended after those already in out. NULL text means the option was not given, and succeeds with
// nothing added.
int cli_parse_ts_extra( const char *text, cli_output_opt_t *out )
{
    if( !text )
        return 0;
    char **entries = filters_split_string( text, "|", 0 );
    int ret = 0;
    for( int i = 0; entries[i] && !ret; i++ )
    {
        char *type = entries[i];
        // Only the first colon divides the entry, so a later one, as in a file name, stays in the
        // option text.
        char *colon = strchr( type, ':' );
        const char *list = "";
        if( colon )
        {
            *colon = 0;
            list = colon + 1;
        }
        if( strcasecmp( type, "audio" ) )
        {
            // An unknown type is skipped with a warning, so "foo:x|audio:y" still reaches its
            // second entry.
            cli_log( "pellix", QENC_LOG_WARNING, "%s is not a valid ts extra type\n", type );
            continue;
        }
        char **opts = filters_split_options( list, cli_ts_extra_keys );
        if( !opts )
            break; /* the splitter said why; the entries so far stay */
        cli_ts_extra_t *e = &out->ts_extra[out->num_ts_extras];
        char *filename = filters_get_option( "filename", opts );
        // Tested before anything is written through e, which is not a usable slot once the table
        // is full.
        if( out->num_ts_extras == CLI_TS_EXTRA_MAX )
        {
            cli_log( "pellix", QENC_LOG_ERROR, "too many ts extra files: at most %d are supported\n", CLI_TS_EXTRA_MAX );
            ret = -1;
        }
        else if( !filename )
        {
            cli_log( "pellix", QENC_LOG_ERROR, "Filename missing in ts extra file %i\n", out->num_ts_extras + 1 );
            ret = -1;
        }
        else if( !( e->filename = strdup( filename ) ) )
        {
            fprintf( stderr, "malloc failed\n" );
            ret = -1;
        }
        else
        {
            char *lang = filters_get_option( "lang", opts );
            // Codes shorter than three letters are ignored and longer ones cut: "en" leaves the
            // field as it was, "english" becomes "eng".
            if( lang && strlen( lang ) > 2 )
            {
                memcpy( e->lang, lang, 3 );
                e->lang[3] = 0;
            }
            e->bitrate = filters_option_to_int( filters_get_option( "bitrate", opts ), 0 );
            e->pid = filters_option_to_int( filters_get_option( "pid", opts ), 0 );
            // Counted last, so that the count covers only entries whose file name was copied;
            // cli_parse_clean frees exactly those.
            out->num_ts_extras++;
        }
        // The option strings go away here, which is why the file name was duplicated.
        filters_free_string_array( opts );
    }
    filters_free_string_array( entries );
    return ret;
}

static int open_qpfile( cli_opt_t *opt, const char *name )
{
    // A repeated option replaces the earlier file, which has to be closed before its pointer is
    // overwritten.
    if( opt->qpfile )
        fclose( opt->qpfile );
    opt->qpfile = fopen( name, "rb" );
    FAIL_IF_ERROR( !opt->qpfile, "can't open qpfile `%s'\n", name );
    struct stat st;
    // Only a file known to be something other than regular, such as a pipe, is refused; a failing
    // fstat lets it through.
    if( !fstat( fileno( opt->qpfile ), &st ) && !S_ISREG( st.st_mode ) )
    {
        fclose( opt->qpfile );
        // Cleared so that cli_parse_clean does not close the same stream again.
        opt->qpfile = NULL;
        FAIL_IF_ERROR( 1, "qpfile incompatible with non-regular file `%s'\n", name );
    }
    return 0;
}

/* An option the core owns, by its long name. */
static int parse_to_core( qenc_param_t *param, int c, int long_options_index )
{
    const char *name = NULL;
    // getopt_long sets the index for long options only. For a short one it is still -1, and the
    // name comes from the first table entry with the same value.
    if( long_options_index >= 0 )
        name = cli_long_options[long_options_index].name;
    else
        for( int i = 0; cli_long_options[i].name; i++ )
            if( cli_long_options[i].val == c )
            {
                name = cli_long_options[i].name;
                break;
            }
    if( !name )
        return -1;
    // optarg is NULL for an option that takes no argument, hence the test in the message below.
    if( qenc_param_parse( param, name, optarg ) )
    {
        cli_log( "pellix", QENC_LOG_ERROR, "invalid argument: %s = %s\n", name, optarg ? optarg : "" );
        return -1;
    }
    return 0;
}

// cli_parse zeroes both records before its first return, so this works after any of its results.
// Pointers and count are reset, so a second call finds nothing to release. Strings taken from
// optarg belong to argv and are not freed.
void cli_parse_clean( cli_opt_t *opt, cli_parse_t *p )
{
    if( opt->qpfile )
        fclose( opt->qpfile );
    opt->qpfile = NULL;
    for( int i = 0; i < p->output_opt.num_ts_extras; i++ )
    {
        free( p->output_opt.ts_extra[i].filename );
        p->output_opt.ts_extra[i].filename = NULL;
    }
    p->output_opt.num_ts_extras = 0;
}

// Returns 0 to go on, 1 when help or version text was printed and -1 on an error. The strings kept
// in p point into argv or the name tables, so argv must outlive p.
int cli_parse( int argc, char **argv, qenc_param_t *param, cli_opt_t *opt, cli_parse_t *p )
{
    // A separate copy for the help text, because param has already been changed by the preset and
    // earlier options when help is reached.
    qenc_param_t defaults;
    qenc_param_default( &defaults );
    cli_log_level = defaults.i_log_level;
    memset( opt, 0, sizeof(*opt) );
    memset( p, 0, sizeof(*p) );
    opt->progress = 1;
    p->muxer = cli_muxer_names[0];
    p->demuxer = cli_demuxer_names[0];
    p->input_opt.bit_depth = 8;

    /* Presets and tunes first, whatever their place. */
    optind = 0;
    for( ;; )
    {
        int c = getopt_long( argc, argv, cli_short_options, cli_long_options, NULL );
        if( c == -1 )
            break;
        // The last preset or tune given wins. Other valid options are passed over until the second
        // pass.
        if( c == OPT_PRESET )
            p->preset = optarg;
        else if( c == OPT_TUNE )
            p->tune = optarg;
        else if( c == '?' )
            return -1; /* getopt has complained */
    }
    // Decided before the second pass, where OPT_SLOWFIRSTPASS may still switch it off.
    p->b_fast_first_pass = !p->preset || strcasecmp( p->preset, "placebo" );
    // Has to come before the second pass, or the preset would overwrite values the user gave
    // explicitly.
    if( qenc_param_default_preset( param, p->preset, p->tune ) < 0 )
        return -1;

    // Zero makes glibc's getopt start its scan afresh.
    optind = 0;
    for( ;; )
    {
        // Reset on each turn, because getopt_long leaves it alone for a short option and
        // parse_to_core would then use a stale index.
        int long_options_index = -1;
        int c = getopt_long( argc, argv, cli_short_options, cli_long_options, &long_options_index );
        if( c == -1 )
            break;
        int idx;
        switch( c )
        {
            case 'h':
                cli_help( &defaults, 0 );
                return 1;
            case OPT_LONGHELP:
                cli_help( &defaults, 1 );
                return 1;
            case OPT_FULLHELP:
                cli_help( &defaults, 2 );
                return 1;
            case 'V':
                cli_print_version();
                return 1;
            case OPT_FRAMES:
                // A negative count becomes 0, and so does text that does not start with a number.
                param->i_frames = QENC_MAX( atoi( optarg ), 0 );
                break;
            case OPT_QPFILE:
                if( open_qpfile( opt, optarg ) )
                    return -1;
                break;
            case OPT_THREAD_INPUT:
                p->b_thread_input = 1;
                break;
            case OPT_QUIET:
                cli_log_level = param->i_log_level = QENC_LOG_NONE;
                break;
            case 'v':
                cli_log_level = param->i_log_level = QENC_LOG_DEBUG;
                break;
            case OPT_LOG_LEVEL:
                idx = list_index( optarg, cli_log_level_names );
                // A name maps to its position minus one, so the first gives -1 and the fourth
                // gives 2. Other text is read as a number.
                cli_log_level = param->i_log_level = idx >= 0 ? idx - 1 : atoi( optarg );
                break;
            case OPT_NOPROGRESS:
                opt->progress = 0;
                break;
            case OPT_VISUALIZE:
                cli_log( "pellix", QENC_LOG_WARNING, "not compiled with visualization support\n" );
                break;
            // Already applied before this loop; without these cases the default branch would hand
            // them to the core.
            case OPT_PRESET:
            case OPT_TUNE:
                break;
            case OPT_PROFILE:
                p->profile = optarg;
                break;
            case OPT_SLOWFIRSTPASS:
                p->b_fast_first_pass = 0;
                break;
            case 'o':
                p->output = optarg;
                break;
            case OPT_MUXER:
                idx = list_index( optarg, cli_muxer_names );
                FAIL_IF_ERROR( idx < 0, "Unknown muxer `%s'\n", optarg );
                // Stores the table's own spelling, not the user's, which may differ in case.
                p->muxer = cli_muxer_names[idx];
                break;
            case OPT_DEMUXER:
                idx = list_index( optarg, cli_demuxer_names );
                FAIL_IF_ERROR( idx < 0, "Unknown demuxer `%s'\n", optarg );
                p->demuxer = cli_demuxer_names[idx];
                break;
            case OPT_INDEX:
                p->input_opt.index_file = optarg;
                break;
            case OPT_TIMEBASE:
                p->input_opt.timebase = optarg;
                break;
            case OPT_PULLDOWN:
                idx = list_index( optarg, cli_pulldown_names );
                FAIL_IF_ERROR( idx < 0, "Unknown pulldown `%s'\n", optarg );
                opt->pulldown = idx;
                break;
            case OPT_VIDEO_FILTER:
                p->vf = optarg;
                break;
            case OPT_INPUT_FMT:
                p->input_opt.format = optarg;
                break;
            case OPT_INPUT_RES:
                p->input_opt.resolution = optarg;
                break;
            case OPT_INPUT_CSP:
                p->input_opt.colorspace = optarg;
                break;
            case OPT_INPUT_DEPTH:
                p->input_opt.bit_depth = atoi( optarg );
                break;
            case OPT_DTS_COMPRESS:
                p->output_opt.use_dts_compress = 1;
                break;
            case OPT_TS_MUXRATE:
                p->output_opt.ts_muxrate = atoi( optarg );
                break;
            case OPT_TS_TYPE:
                idx = list_index( optarg, cli_ts_type_names );
                FAIL_IF_ERROR( idx < 0, "Unknown ts type `%s'\n", optarg );
                p->output_opt.ts_type = idx;
                break;
            case OPT_TS_CBR:
                p->output_opt.ts_cbr = 1;
                break;
            case OPT_TS_DVB_AU:
                p->output_opt.ts_dvb_au = 1;
                break;
            case OPT_TS_VIDEO_PID:
                p->output_opt.ts_video_pid = atoi( optarg );
                break;
            case OPT_TS_PMT_PID:
                p->output_opt.ts_pmt_pid = atoi( optarg );
                break;
            case OPT_TS_PCR_PID:
                p->output_opt.ts_pcr_pid = atoi( optarg );
                break;
            case OPT_TS_EXTRA:
                // Only remembered here, so a repeated option replaces the earlier text instead of
                // adding to it.
                p->ts_extra = optarg;
                break;
            case OPT_TIMECODE:
            {
                char sep[2] = { 0 };
                cli_timecode_t *tc = &opt->timecode;
                // All five conversions must succeed. The separator fills one byte of sep and its
                // terminator the other: "01:02:03;04" sets drop_frame to 1, "01:02:03:04" to 0.
                FAIL_IF_ERROR( sscanf( optarg, "%u:%u:%u%1[;:]%u", &tc->hours, &tc->minutes, &tc->seconds, sep, &tc->frames ) != 5,
                               "invalid argument: timecode = %s\n", optarg );
                opt->drop_frame = sep[0] == ';';
                break;
            }
            case OPT_CAPTIONS:
                p->captions = optarg;
                break;
            case OPT_CAPTIONS_ECHOSTAR:
                opt->captions_echostar = 1;
                break;
            case '?':
                return -1;
            case 'r':
                // Records that the user chose a value, which the parameter itself cannot show when
                // it equals the preset's.
                p->b_user_ref = 1;
                if( parse_to_core( param, c, long_options_index ) )
                    return -1;
                break;
            case OPT_FPS:
                p->b_user_fps = 1;
                // An explicit frame rate turns variable-rate input off.
                param->b_vfr_input = 0;
                if( parse_to_core( param, c, long_options_index ) )
                    return -1;
                break;
            case OPT_INTERLACED:
                p->b_user_interlaced = 1;
                if( parse_to_core( param, c, long_options_index ) )
                    return -1;
                break;
            default:
                if( parse_to_core( param, c, long_options_index ) )
                    return -1;
                break;
        }
    }

    // Runs once, on the last text given, after the whole command line has been accepted.
    if( cli_parse_ts_extra( p->ts_extra, &p->output_opt ) )
        return -1;

    // Follows the loop so that it acts on the final option values; the profile is applied after it
    // and sees its changes too.
    if( p->b_fast_first_pass )
        qenc_param_apply_fastfirstpass( param );
    if( qenc_param_apply_profile( param, p->profile ) < 0 )
        return -1;

    // optind now stands at the first argument that is no option. When both files are missing, the
    // message names the input.
    FAIL_IF_ERROR( !p->output || optind > argc - 1, "No %s file. Run pellix --help for a list of options.\n",
                   optind > argc - 1 ? "input" : "output" );
    p->input = argv[optind++];
    return 0;
}
