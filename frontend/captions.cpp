/* Closed captions from a Scenarist SCC file.  Each picture gets one SEI of
 * payload type 4 (registered user data, ITU-T T.35: country 181, provider
 * 49) holding an ATSC A/53 cc_data() block, or the block in the EchoStar
 * form.  A caption word of the file goes on the first picture whose timecode
 * is the word's time or later. */
#include "frontend/captions.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "filters/filters.h"

// Feeds caption words from a file into per-picture SEI messages. caption_parse_list finds the
// frame rate in this table, opens the file and reads its first timecode; caption_build_sei then
// has caption_payload write a block, which takes at most one word through scc_word once that
// word's time is reached. Two timecodes drive this: the next word's, which is advanced here, and
// the picture's in the options, which the caller must keep current. caption_close reports the
// words that found no picture.
const cli_caption_rate_t cli_caption_rates[] =
{
    { 24,    1,    24, 25, 0 },
    { 24000, 1001, 24, 25, 0 },
    { 25,    1,    25, 24, 0 },
    { 30000, 1001, 30, 20, 0 },
    { 30,    1,    30, 20, 0 },
    { 50,    1,    25, 12, 1 },
    { 60000, 1001, 30, 10, 1 },
    { 60,    1,    30, 10, 1 },
    { 0, 0, 0, 0, 0 },
};

// The largest triple count in the table above. It sizes the buffer in caption_build_sei, so a row
// with a higher count needs this raised too.
#define CC_COUNT_MAX 25

int caption_rate_index( uint32_t fps_num, uint32_t fps_den )
{
    // The row of zeros ends the search. Terms are compared as given, so 60/2 does not match the
    // 30/1 row.
    for( int i = 0; cli_caption_rates[i].fps_num; i++ )
        if( cli_caption_rates[i].fps_num == fps_num && cli_caption_rates[i].fps_den == fps_den )
            return i;
    return -1;
}

/* "hh:mm:ss[;:]ff" followed by a tab; the separator's first character into
 * *sep.  The timecode changes only when all of it was read. */
static int read_timecode( FILE *fh, cli_timecode_t *tc, char *sep )
{
    cli_timecode_t t;
    char s[2] = { 0 };
    // %2u skips leading white space, which carries the read over blank lines and the line feed of
    // a CR LF pair. The final tab matches any run of white space, even none, and leaves the file
    // at the line's first word.
    if( fscanf( fh, "%2u:%2u:%2u%1[;:]%2u\t", &t.hours, &t.minutes, &t.seconds, s, &t.frames ) != 5 )
        return -1;
    *tc = t;
    if( sep )
        *sep = s[0];
    return 0;
}

static int timecode_valid( const cli_timecode_t *tc, int rate )
{
    return tc->hours < 24 && tc->minutes < 60 && tc->seconds < 60 && (int)tc->frames < rate;
}

int caption_open( cli_opt_t *opt, cli_caption_file_t *f )
{
    char header[18];
    if( fread( header, 1, sizeof(header), f->file ) != sizeof(header) )
    {
        fprintf( stderr, "[caption] could not read scc file\n" );
        return -1;
    }
    // The 18 bytes read have no terminator, hence memcmp rather than a string comparison.
    if( memcmp( header, "Scenarist_SCC V1.0", sizeof(header) ) )
    {
        cli_log( "caption", QENC_LOG_ERROR, "could not find scc header\n" );
        return -1;
    }
    char sep = 0;
    // On success f->timecode is the time of the first word and the file stands at that word, the
    // state scc_word expects on entry.
    if( read_timecode( f->file, &f->timecode, &sep ) )
    {
        cli_log( "caption", QENC_LOG_ERROR, "could not find timecode in scc file\n" );
        return -1;
    }
    if( opt->caption_rate >= 0 && !timecode_valid( &f->timecode, cli_caption_rates[opt->caption_rate].timecode_rate ) )
    {
        cli_log( "caption", QENC_LOG_ERROR, "invalid timecode %02u:%02u:%02u%c%02u in scc file\n", f->timecode.hours,
                 f->timecode.minutes, f->timecode.seconds, sep, f->timecode.frames );
        return -1;
    }
    if( f->timecode.hours != opt->timecode.hours )
        cli_log( "caption", QENC_LOG_WARNING, "scc timecode hour does not match stream timecode hour\n" );
    // A semicolon marks drop-frame counting. The flag goes into the shared options, so stream and
    // file timecodes step by the same rule.
    opt->drop_frame = sep == ';';
    return 0;
}

void caption_timecode_advance( const cli_opt_t *opt, cli_timecode_t *tc )
{
    if( opt->caption_rate < 0 )
        return;
    unsigned rate = (unsigned)cli_caption_rates[opt->caption_rate].timecode_rate;
    // A field carries into the next when it wraps to 0. At rate 30 with drop-frame, 00:00:59:29
    // goes to 00:01:00:02, while 00:09:59:29 goes to 00:10:00:00.
    tc->frames = ( tc->frames + 1 ) % rate;
    if( !tc->frames )
    {
        tc->seconds = ( tc->seconds + 1 ) % 60;
        if( !tc->seconds )
        {
            tc->minutes = ( tc->minutes + 1 ) % 60;
            if( !tc->minutes )
                tc->hours = ( tc->hours + 1 ) % 24;
        }
    }
    /* SMPTE drop-frame counting: frame numbers 0 and 1 are skipped at the
     * start of every minute that is not a multiple of ten. */
    if( opt->drop_frame && !tc->frames && !tc->seconds && tc->minutes % 10 )
        tc->frames = 2;
}

static int hex_pair( const char *s )
{
    int v = 0;
    // Anything but two hex digits becomes 0x80, a null byte with its parity bit set. A word cut to
    // 942 is read as 94 and a lone 2, so it yields 0x94 and 0x80.
    if( strlen( s ) != 2 )
        return 0x80;
    for( int i = 0; i < 2; i++ )
    {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if( d < 0 )
            return 0x80;
        v = v * 16 + d;
    }
    return v;
}

/* Orders two timecodes: <0, 0, >0. */
static int timecode_cmp( const cli_timecode_t *a, const cli_timecode_t *b )
{
    const unsigned x[4] = { a->hours, a->minutes, a->seconds, a->frames };
    const unsigned y[4] = { b->hours, b->minutes, b->seconds, b->frames };
    for( int i = 0; i < 4; i++ )
        if( x[i] != y[i] )
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

/* The next timecode line after one that could not be read: lines are
 * skipped until one starts with a timecode; 0, or -1 at the end. */
static int next_timecode_line( FILE *fh, cli_timecode_t *tc )
{
    for( ;; )
    {
        int c;
        // A failed read can stop in the middle of a line, so the rest of that line is discarded
        // before the next try.
        while( ( c = fgetc( fh ) ) != EOF && c != '\n' )
            ;
        if( c == EOF )
            return -1;
        if( !read_timecode( fh, tc, NULL ) )
            return 0;
        if( feof( fh ) )
            return -1;
    }
}

/* The two bytes of the SCC data triple: the file's next word when it is due
 * on this picture (its time reached or passed), else a null pair.  A word
 * whose time has passed, behind an overlapping or out-of-order line, goes on
 * this picture and the ones after it: late, but not lost. */
static void scc_word( cli_opt_t *opt, cli_caption_file_t *f, uint8_t *out )
{
    out[0] = out[1] = 0x80;
    if( f->b_exhausted )
        return;
    int order = timecode_cmp( &f->timecode, &opt->timecode );
    if( order > 0 )
        return;
    // The flag limits this to one message per file. A picture takes at most one word, so after an
    // overlap the delay lasts until the file has a gap to absorb it.
    if( order < 0 && !f->b_late_reported )
    {
        cli_log( "caption", QENC_LOG_WARNING, "caption word of %02u:%02u:%02u:%02u placed late, at %02u:%02u:%02u:%02u "
                 "(overlapping or out-of-order timecodes); later ones may be late too\n",
                 f->timecode.hours, f->timecode.minutes, f->timecode.seconds, f->timecode.frames,
                 opt->timecode.hours, opt->timecode.minutes, opt->timecode.seconds, opt->timecode.frames );
        f->b_late_reported = 1;
    }
    char a[3] = { 0 }, b[3] = { 0 };
    if( fscanf( f->file, "%2s", a ) == 1 && fscanf( f->file, "%2s", b ) == 1 )
    {
        out[0] = (uint8_t)hex_pair( a );
        out[1] = (uint8_t)hex_pair( b );
    }
    // The character after the word tells when the next one is due: one frame later after a blank,
    // or at the new line's own time after a line end. Three words on a line at 00:00:01:10 are due
    // at frames 10, 11 and 12.
    int c = fgetc( f->file );
    if( c == ' ' || c == '\t' )
        caption_timecode_advance( opt, &f->timecode );
    else if( c == '\n' || c == '\r' )
    {
        cli_timecode_t before = f->timecode;
        // Running out of file here is the normal finish and gives no warning; an unreadable
        // timecode earlier in the file does.
        if( read_timecode( f->file, &f->timecode, NULL ) )
        {
            if( !feof( f->file ) )
            {
                cli_log( "caption", QENC_LOG_WARNING, "could not read timecode in scc file after %02u:%02u:%02u:%02u\n",
                         before.hours, before.minutes, before.seconds, before.frames );
                /* The words of the broken line are left out, not the rest. */
                if( next_timecode_line( f->file, &f->timecode ) )
                    f->b_exhausted = 1;
            }
            else
                f->b_exhausted = 1;
        }
    }
    else if( c == EOF )
        f->b_exhausted = 1;
    else
    {
        /* Not a word: the rest of the line is left out. */
        cli_log( "caption", QENC_LOG_WARNING, "could not read caption word in scc file at %02u:%02u:%02u:%02u\n",
                 f->timecode.hours, f->timecode.minutes, f->timecode.seconds, f->timecode.frames );
        if( next_timecode_line( f->file, &f->timecode ) )
            f->b_exhausted = 1;
    }
    if( f->b_exhausted )
        f->timecode.frames = ~0u;
}

/* The caption words not yet sent: the one due next and those after it. */
static int scc_words_left( cli_caption_file_t *f )
{
    if( f->b_exhausted )
        return 0;
    int words = 0;
    char tok[64];
    // Reads the file to its end, so it fits only at closing time. Tokens with a colon or semicolon
    // are timecodes: 9420 942c 00:00:05:00 9470 counts as 3 words.
    while( fscanf( f->file, "%63s", tok ) == 1 )
        words += !strpbrk( tok, ":;" );
    return words;
}

int caption_payload( cli_opt_t *opt, cli_caption_file_t *f, int parity, uint8_t *buf )
{
    // The index is used unchecked, so caption_rate must not be negative here; caption_build_sei
    // tests it first.
    const cli_caption_rate_t *r = &cli_caption_rates[opt->caption_rate];
    int n = 0;
    buf[n++] = 0xB5;
    buf[n++] = 0x00;
    buf[n++] = 0x31;
    if( !opt->captions_echostar )
    {
        memcpy( buf + n, "GA94", 4 );
        n += 4;
        buf[n++] = 0x03;
    }
    else
    {
        buf[n++] = 0x03;
        // Counts the bytes after this one: the count byte, the 0xFF after it, three per triple and
        // the closing 0xFF. With 20 triples that is 63.
        buf[n++] = (uint8_t)( 3 + 3 * r->cc_count );
    }
    // The count takes the low five bits, enough for 25; a count of 20 gives 0xD4.
    buf[n++] = (uint8_t)( 0xC0 | r->cc_count );
    buf[n++] = 0xFF;
    for( int i = 0; i < r->cc_count; i++ )
    {
        uint8_t *t = buf + n;
        n += 3;
        int data = 0, pad = 0;
        // Slots left over for filler start at the third triple, or at the second when
        // every_second_frame is set. Otherwise sff picks the order of the first two: 0 gives word
        // then padding, 1 gives padding then word. At 50 and 60 fps the single slot carries a word
        // when parity equals sff, so words keep to the 25 or 30 timecodes per second.
        if( i >= 2 || ( i == 1 && r->every_second_frame ) )
            ;
        else if( r->every_second_frame )
            data = parity == f->sff, pad = !data;
        else
            data = i == f->sff, pad = !data;
        if( data )
        {
            t[0] = 0xFC;
            scc_word( opt, f, t + 1 );
        }
        else if( pad )
            t[0] = 0xFD, t[1] = 0x80, t[2] = 0x80;
        else
            t[0] = 0xFA, t[1] = 0x00, t[2] = 0x00;
    }
    buf[n++] = 0xFF;
    return n;
}

int caption_build_sei( cli_opt_t *opt, qenc_sei_t *sei, int parity )
{
    cli_caption_file_t *f = (cli_caption_file_t *)opt->caption;
    // Fits the longer, ATSC form at the highest count: 8 bytes of header, 2 before the triples, 75
    // of triples and 1 to close, 86 in all.
    uint8_t buf[8 + 3 + 3 * CC_COUNT_MAX];
    if( !f || opt->caption_rate < 0 )
        return -1;
    // This takes the due word out of the file, so it must run once per picture, in timecode order.
    // If an allocation below fails, that word is already used up.
    int size = caption_payload( opt, f, parity, buf );
    qenc_sei_payload_t *payloads = (qenc_sei_payload_t *)malloc( sizeof(qenc_sei_payload_t) );
    uint8_t *bytes = (uint8_t *)malloc( size );
    if( !payloads || !bytes )
    {
        fprintf( stderr, "Malloc failed\n" );
        free( payloads );
        free( bytes );
        return -1;
    }
    memcpy( bytes, buf, size );
    payloads[0].payload_size = size;
    payloads[0].payload_type = 4;
    payloads[0].payload = bytes;
    sei->num_payloads = 1;
    sei->payloads = payloads;
    // The array and the payload bytes both come from malloc and now belong to sei; free goes along
    // as the matching release function.
    sei->sei_free = free;
    return 0;
}

#define FAIL_IF_ERROR( cond, ... ) \
    do { if( cond ) { cli_log( "pellix", QENC_LOG_ERROR, __VA_ARGS__ ); ret = -1; goto end; } } while( 0 )

int caption_parse_list( cli_opt_t *opt, const char *list, uint32_t fps_num, uint32_t fps_den, int pulldown )
{
    static const char * const keys[] = { "filename", "sff", NULL };
    int ret = 0;
    char **entries = NULL;
    // Looked up even without a caption list, because caption_timecode_advance needs the rate and
    // leaves the timecode alone when it is negative.
    opt->caption_rate = caption_rate_index( fps_num, fps_den );
    opt->caption_rate_found = opt->caption_rate >= 0;
    if( !list )
        return 0;
    FAIL_IF_ERROR( !opt->caption_rate_found, "unsupported framerate for scc file\n" );
    FAIL_IF_ERROR( pulldown, "pulldown is currently not compatible with scc input\n" );
    FAIL_IF_ERROR( !timecode_valid( &opt->timecode, cli_caption_rates[opt->caption_rate].timecode_rate ),
                   "invalid timecode %02u:%02u:%02u:%02u for %u/%u fps\n", opt->timecode.hours, opt->timecode.minutes,
                   opt->timecode.seconds, opt->timecode.frames, fps_num, fps_den );
    entries = filters_split_string( list, "|", 0 );
    for( int i = 0; entries && entries[i]; i++ )
    {
        // num_captions rises only once a file has been opened and read, so entries of an unknown
        // type do not use up the single place.
        if( opt->num_captions )
        {
            cli_log( "pellix", QENC_LOG_WARNING, "only single scc file allowed\n" );
            break;
        }
        char *type = entries[i];
        // Cuts at the first colon; later ones, as in a path with a drive letter, stay in the
        // options.
        char *options = strchr( type, ':' );
        if( options )
            *options++ = 0;
        if( strcasecmp( type, "scc" ) )
        {
            cli_log( "pellix", QENC_LOG_WARNING, "%s is not a valid caption type\n", type );
            continue;
        }
        char **split = filters_split_options( options ? options : "", keys );
        /* The splitter has said why; captions asked for are not dropped. */
        FAIL_IF_ERROR( !split, "Could not read caption options %s\n", options ? options : "" );
        char *filename = filters_get_option( "filename", split );
        if( !filename )
        {
            filters_free_string_array( split );
            FAIL_IF_ERROR( 1, "Filename missing in caption file %i\n", opt->num_captions + 1 );
        }
        char *sff = filters_get_option( "sff", split );
        if( sff && strcmp( sff, "0" ) && strcmp( sff, "1" ) )
        {
            cli_log( "pellix", QENC_LOG_ERROR, "sff must be 0 or 1, not %s\n", sff );
            filters_free_string_array( split );
            ret = -1;
            goto end;
        }
        cli_caption_file_t *f = (cli_caption_file_t *)calloc( 1, sizeof(cli_caption_file_t) );
        if( !f || !( f->file = fopen( filename, "rb" ) ) )
        {
            free( f );
            cli_log( "pellix", QENC_LOG_ERROR, "Could not open caption file %s\n", filename );
            filters_free_string_array( split );
            ret = -1;
            goto end;
        }
        f->sff = sff && !strcmp( sff, "1" );
        // Stored before the header is read so that caption_close can find and release it on
        // failure. num_captions is still 0 then, which keeps caption_close from counting unplaced
        // words.
        opt->caption = f;
        if( caption_open( opt, f ) )
        {
            cli_log( "pellix", QENC_LOG_ERROR, "Could not read caption file %s\n", filename );
            filters_free_string_array( split );
            caption_close( opt );
            ret = -1;
            goto end;
        }
        filters_free_string_array( split );
        opt->num_captions = 1;
    }
end:
    filters_free_string_array( entries );
    return ret;
}

void caption_close( cli_opt_t *opt )
{
    cli_caption_file_t *f = (cli_caption_file_t *)opt->caption;
    if( f && opt->num_captions && !f->b_exhausted )
    {
        /* Said once, at the end: what the pictures ended before. */
        cli_timecode_t t = f->timecode;
        int left = scc_words_left( f );
        if( left )
            cli_log( "caption", QENC_LOG_WARNING, "%d caption word%s from %02u:%02u:%02u:%02u on could not be placed: "
                     "the video ends before\n", left, left > 1 ? "s" : "", t.hours, t.minutes, t.seconds, t.frames );
    }
    if( f )
    {
        if( f->file )
            fclose( f->file );
        free( f );
    }
    // With the pointer cleared, a second call finds nothing to close or free.
    opt->caption = NULL;
    opt->num_captions = 0;
}
