/* Closed captions: SMPTE timecodes, SCC reading and the caption payload
 * bytes, against values worked out by hand. */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "frontend/captions.h"
#include "tests/frontend/fe_support.h"
#include "tests/support/test_support.h"

using namespace pellix_test;

namespace {

cli_timecode_t tc( unsigned h, unsigned m, unsigned s, unsigned f )
{
    cli_timecode_t t = { h, m, s, f };
    return t;
}

// Writes colons for drop-frame times too, so expected strings here use colons even where the SCC
// text has a semicolon. Comparing text and not fields makes a failed check show both timecodes. A
// field with a huge value is printed in full, and snprintf cuts the whole at 31 characters.
std::string str( const cli_timecode_t &t )
{
    char buf[32];
    snprintf( buf, sizeof(buf), "%02u:%02u:%02u:%02u", t.hours, t.minutes, t.seconds, t.frames );
    return buf;
}

// One step of the timecode: from, advanced once at this rate, must give to. The drop value goes
// unchanged into drop_frame.
struct advance_case_t
{
    uint32_t fps_num, fps_den;
    int drop;
    cli_timecode_t from, to;
};

// The frame field counts to the timecode rate, which at 50 and 59.94 pictures a second is half the
// picture rate: 0 to 24 and 0 to 29. One step from 00:00:59:29 reaches second 0 of minute 1, where
// drop-frame passes over numbers 0 and 1 and gives 00:01:00:02. Minute 10 divides by ten, so it
// begins at frame 0.
const advance_case_t advance_cases[] =
{
    { 30000, 1001, 1, { 0, 0, 59, 29 }, { 0, 1, 0, 2 } },    /* a dropped minute */
    { 30000, 1001, 1, { 0, 9, 59, 29 }, { 0, 10, 0, 0 } },   /* every tenth minute keeps 0 and 1 */
    { 30000, 1001, 1, { 0, 1, 0, 2 },   { 0, 1, 0, 3 } },
    { 30000, 1001, 1, { 0, 1, 1, 29 },  { 0, 1, 2, 0 } },    /* only at second 0 */
    { 30000, 1001, 0, { 0, 0, 59, 29 }, { 0, 1, 0, 0 } },    /* non-drop */
    { 30000, 1001, 1, { 23, 59, 59, 29 }, { 0, 0, 0, 0 } },  /* the day wraps; minute 0 keeps its frames */
    { 30, 1,       0, { 1, 59, 59, 29 }, { 2, 0, 0, 0 } },
    { 25, 1,       0, { 0, 0, 0, 24 },  { 0, 0, 1, 0 } },
    { 24000, 1001, 0, { 0, 0, 0, 23 },  { 0, 0, 1, 0 } },
    { 50, 1,       0, { 0, 0, 0, 24 },  { 0, 0, 1, 0 } },    /* 25 timecode frames a second */
    { 60000, 1001, 1, { 0, 2, 59, 29 }, { 0, 3, 0, 2 } },
};

TEST( CaptionTimecode, AdvancesOneFrame )
{
    for( const advance_case_t &c : advance_cases )
    {
        cli_opt_t opt = {};
        // The advance learns the rate only through this index into cli_caption_rates. A rate that
        // is not listed gives -1, and the check below ends the test before such an index is used.
        opt.caption_rate = caption_rate_index( c.fps_num, c.fps_den );
        ASSERT_GE( opt.caption_rate, 0 );
        opt.drop_frame = c.drop;
        // A copy is advanced, because the step changes its argument in place and the table is
        // const.
        cli_timecode_t t = c.from;
        caption_timecode_advance( &opt, &t );
        EXPECT_EQ( str( t ), str( c.to ) ) << c.fps_num << "/" << c.fps_den << " drop " << c.drop << " from " << str( c.from );
    }
}

/* Ten minutes of drop-frame timecode are 17982 frames (18000 less 2 x 9);
 * an hour is 107892. */
TEST( CaptionTimecode, DropFrameCountsTenMinutesAndAnHour )
{
    cli_opt_t opt = {};
    opt.caption_rate = caption_rate_index( 30000, 1001 );
    opt.drop_frame = 1;
    cli_timecode_t t = tc( 0, 0, 0, 0 );
    for( int i = 0; i < 17982; i++ )
        caption_timecode_advance( &opt, &t );
    EXPECT_EQ( str( t ), "00:10:00:00" );
    // Goes on from the time reached above: the 89910 further steps are five more blocks of 17982,
    // and one step too many or too few would show in the final text.
    for( int i = 17982; i < 107892; i++ )
        caption_timecode_advance( &opt, &t );
    EXPECT_EQ( str( t ), "01:00:00:00" );
    // Without dropping, an hour at the same rate has 30 x 3600 = 108000 numbers. That is 108 more
    // than above, two for each of the 54 minutes that do not divide by ten.
    opt.drop_frame = 0;
    t = tc( 0, 0, 0, 0 );
    for( int i = 0; i < 108000; i++ )
        caption_timecode_advance( &opt, &t );
    EXPECT_EQ( str( t ), "01:00:00:00" );
}

TEST( CaptionRates, TableRows )
{
    EXPECT_EQ( caption_rate_index( 48, 1 ), -1 );
    // 30000/1000 equals 30/1 in value but is not found: the lookup wants numerator and denominator
    // in the listed form and does not reduce the fraction.
    EXPECT_EQ( caption_rate_index( 30000, 1000 ), -1 );
    int r = caption_rate_index( 24000, 1001 );
    ASSERT_GE( r, 0 );
    // The triples per picture times the nominal picture rate give 600 at the rates used in these
    // tests: 25 x 24, 24 x 25, 20 x 30, 12 x 50 and 10 x 60.
    EXPECT_EQ( cli_caption_rates[r].cc_count, 25 );
    r = caption_rate_index( 50, 1 );
    ASSERT_GE( r, 0 );
    EXPECT_EQ( cli_caption_rates[r].cc_count, 12 );
    // Marks a rate whose timecode counts half the pictures; scc_run::picture then moves the time
    // on after odd pictures only.
    EXPECT_EQ( cli_caption_rates[r].every_second_frame, 1 );
}

/* A caption run over an SCC text held in a scratch file. */
struct scc_run
{
    cli_opt_t opt = {};
    std::string path;
    int ret = -1;
    std::string log;

    // The start timecode has to be in opt before the parse, which checks it and compares its hour
    // with the file's. A test must check ret before it calls picture(), since that uses the table
    // row chosen by a successful parse.
    scc_run( const std::string &name, const std::string &text, uint32_t num, uint32_t den, cli_timecode_t start,
             const std::string &extra = "", int echostar = 0 )
    {
        path = scratch_dir( "captions_" + name ) + "/in.scc";
        write_file( path, text.data(), text.size() );
        opt.timecode = start;
        opt.captions_echostar = echostar;
        // extra is joined directly to the path, so it must bring its own comma, as in ",sff=1".
        std::string list = "scc:filename=" + path + extra;
        // Only the parse is covered by this capture. Warnings that come with later pictures or
        // with the close are left for the test to capture.
        fe_test::stderr_capture cap;
        ret = caption_parse_list( &opt, list.c_str(), num, den, 0 );
        log = cap.text();
    }
    // A test may have closed opt already to see the closing warnings, so this relies on
    // caption_close accepting a second call on the same options.
    ~scc_run() { caption_close( &opt ); }

    /* The payload of the next picture, then the stream timecode moves on as
     * the encode loop moves it. */
    std::vector<uint8_t> picture( int i )
    {
        // Zeroed first, so a build that adds nothing leaves num_payloads at 0. The result is then
        // empty and fails the comparison in the test.
        qenc_sei_t sei = {};
        // The last argument is the parity of the picture, 0 for even and 1 for odd. At double rate
        // it decides which picture of a pair carries the data.
        EXPECT_EQ( caption_build_sei( &opt, &sei, i & 1 ), 0 );
        std::vector<uint8_t> out;
        if( sei.num_payloads == 1 )
        {
            EXPECT_EQ( sei.payloads[0].payload_type, 4 );
            out.assign( sei.payloads[0].payload, sei.payloads[0].payload + sei.payloads[0].payload_size );
            // The bytes are already copied to out. The payload is released before the array,
            // because the pointer to it is read from the array.
            sei.sei_free( sei.payloads[0].payload );
            sei.sei_free( sei.payloads );
        }
        // Pictures must be asked for in order from 0, as the time kept in opt moves along with the
        // calls. At double rate pictures 0 and 1 share one timecode, and 2 and 3 share the next.
        if( !cli_caption_rates[opt.caption_rate].every_second_frame || ( i & 1 ) )
            caption_timecode_advance( &opt, &opt.timecode );
        return out;
    }
};

/* The bytes of an ATSC payload: header, cc_data with the given triples, the
 * rest unused, marker. */
std::vector<uint8_t> atsc( int cc_count, std::vector<std::vector<uint8_t>> triples )
{
    // The count shares its byte with the 0xC0 flags, so 20 triples give 0xD4. The length is 8
    // header bytes, 2 for the count and 0xFF, 3 per triple and the marker: 8 + 2 + 60 + 1 = 71 for
    // 20 triples.
    std::vector<uint8_t> v = { 0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03, (uint8_t)( 0xC0 | cc_count ), 0xFF };
    for( int i = 0; i < cc_count; i++ )
    {
        // Filler brings the payload up to cc_count triples, so its length follows from the rate
        // and not from the amount of caption data. 0xFA has the valid bit (0x04) clear, while 0xFC
        // and 0xFD have it set.
        std::vector<uint8_t> t = i < (int)triples.size() ? triples[i] : std::vector<uint8_t>{ 0xFA, 0x00, 0x00 };
        v.insert( v.end(), t.begin(), t.end() );
    }
    v.push_back( 0xFF );
    return v;
}

// A valid triple of the second field that holds no data: 0x80 is a zero with its odd parity bit
// set.
const std::vector<uint8_t> PAD = { 0xFD, 0x80, 0x80 };
// The low two bits of 0xFC are 0 and tag the pair as first-field data, against 1 in PAD. With
// 0x80, 0x80 this is the null pair sent while no word is due.
std::vector<uint8_t> word( uint8_t a, uint8_t b ) { return { 0xFC, a, b }; }

TEST( CaptionPayload, WordsOfOneLineOnConsecutivePictures )
{
    // The words of a line go out one per picture, starting at its timecode. The repeated 9420 is
    // sent twice as written, not merged into one.
    scc_run r( "line", "Scenarist_SCC V1.0\n\n01:00:00;00\t9420 9420\n", 30000, 1001, tc( 1, 0, 0, 0 ) );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    // The set-up leaves drop_frame at 0; the 1 comes from the semicolon in the file's timecode.
    // The next test has a colon there and gets 0.
    EXPECT_EQ( r.opt.drop_frame, 1 );
    std::vector<uint8_t> p0 = r.picture( 0 );
    EXPECT_EQ( p0.size(), 71u );
    EXPECT_EQ( p0, atsc( 20, { word( 0x94, 0x20 ), PAD } ) );
    EXPECT_EQ( r.picture( 1 ), atsc( 20, { word( 0x94, 0x20 ), PAD } ) );
    EXPECT_EQ( r.picture( 2 ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) );
    EXPECT_EQ( r.picture( 3 ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) );
}

TEST( CaptionPayload, LinesWaitForTheirTimecode )
{
    /* Non-drop 30 fps: the second line starts at frame 3. */
    scc_run r( "wait", "Scenarist_SCC V1.0\r\n\r\n00:00:00:01\t1234\r\n\r\n00:00:00:03\tabcd 9g20\r\n", 30, 1, tc( 0, 0, 0, 0 ) );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    EXPECT_EQ( r.opt.drop_frame, 0 );
    // The stream starts at frame 0, so the index is both picture and frame number. In 9g20 the
    // pair 9g is not hexadecimal and becomes 0x80, while 20 is still read, so a bad byte does not
    // shift what follows it. The CR LF line ends must not count as words.
    const uint8_t want[][2] = { { 0x80, 0x80 }, { 0x12, 0x34 }, { 0x80, 0x80 }, { 0xAB, 0xCD }, { 0x80, 0x20 }, { 0x80, 0x80 } };
    for( int i = 0; i < 6; i++ )
        EXPECT_EQ( r.picture( i ), atsc( 20, { word( want[i][0], want[i][1] ), PAD } ) ) << "picture " << i;
}

TEST( CaptionPayload, SecondFieldFirstOnSingleRate )
{
    // At single rate one picture holds both triples, and sff=1 puts the padding in front. The word
    // keeps its 0xFC tag, so only the order changes.
    scc_run r( "sff", "Scenarist_SCC V1.0\n\n00:00:10:00\t9420\n", 25, 1, tc( 0, 0, 10, 0 ), ",sff=1" );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    std::vector<uint8_t> p = r.picture( 0 );
    // 8 header bytes, 3 for the count, the 0xFF after it and the marker, then 24 triples: 83
    // bytes.
    EXPECT_EQ( p.size(), 8u + 3 + 3 * 24 );
    EXPECT_EQ( p, atsc( 24, { PAD, word( 0x94, 0x20 ) } ) );
}

TEST( CaptionPayload, DoubleRateUsesOneTripleByParity )
{
    /* 59.94: the data on pictures of parity sff, padding on the others; the
     * timecode moves after odd pictures, so one word covers two pictures. */
    for( int sff = 0; sff < 2; sff++ )
    {
        scc_run r( "double" + std::to_string( sff ), "Scenarist_SCC V1.0\n\n00:00:00;00\t1111 2222\n", 60000, 1001,
                   tc( 0, 0, 0, 0 ), sff ? ",sff=1" : ",sff=0" );
        ASSERT_EQ( r.ret, 0 ) << r.log;
        std::vector<std::vector<uint8_t>> pics;
        for( int i = 0; i < 6; i++ )
            pics.push_back( r.picture( i ) );
        // A picture has 10 triples at this rate and only the first is in use. 1111 is due at
        // timecode frame 0, shared by pictures 0 and 1: sff=0 sends it on 0 and sff=1 on 1. 2222
        // follows on 2 or 3.
        std::vector<uint8_t> d1 = atsc( 10, { word( 0x11, 0x11 ) } ), d2 = atsc( 10, { word( 0x22, 0x22 ) } );
        // The two empty forms differ: pad goes on the picture of the other parity, null on a data
        // picture after the words have run out.
        std::vector<uint8_t> pad = atsc( 10, { PAD } ), null = atsc( 10, { word( 0x80, 0x80 ) } );
        EXPECT_EQ( pics[0].size(), 8u + 3 + 30 );
        if( !sff )
        {
            EXPECT_EQ( pics[0], d1 ); EXPECT_EQ( pics[1], pad );
            EXPECT_EQ( pics[2], d2 ); EXPECT_EQ( pics[3], pad );
            EXPECT_EQ( pics[4], null ); EXPECT_EQ( pics[5], pad );
        }
        else
        {
            EXPECT_EQ( pics[0], pad ); EXPECT_EQ( pics[1], d1 );
            EXPECT_EQ( pics[2], pad ); EXPECT_EQ( pics[3], d2 );
            EXPECT_EQ( pics[4], pad ); EXPECT_EQ( pics[5], null );
        }
    }
}

TEST( CaptionPayload, EchoStarForm )
{
    scc_run r( "echostar", "Scenarist_SCC V1.0\n\n00:00:00:00\t942c\n", 30000, 1001, tc( 0, 0, 0, 0 ), "", 1 );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    std::vector<uint8_t> p = r.picture( 0 );
    ASSERT_EQ( p.size(), 68u );
    std::vector<uint8_t> a = atsc( 20, { word( 0x94, 0x2C ), PAD } );
    // This header takes 5 bytes in place of 8. Its last byte is the length of what follows: 1 + 1
    // + 60 + 1 = 63, which makes 68 in all.
    std::vector<uint8_t> want = { 0xB5, 0x00, 0x31, 0x03, 63 };
    // From the count byte on, at offset 8 of the ATSC form, both forms hold the same bytes.
    want.insert( want.end(), a.begin() + 8, a.end() );
    EXPECT_EQ( p, want );
}

TEST( CaptionPayload, HourMismatchWarnsAndCarriesNullPairs )
{
    // The parse still returns 0. The word is due at 10:00:00:00, far beyond the five pictures that
    // start at 00:00:00:00, so it is not sent.
    scc_run r( "hour", "Scenarist_SCC V1.0\n\n10:00:00:00\t9420\n", 30, 1, tc( 0, 0, 0, 0 ) );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    EXPECT_NE( r.log.find( "scc timecode hour does not match stream timecode hour" ), std::string::npos ) << r.log;
    for( int i = 0; i < 5; i++ )
        EXPECT_EQ( r.picture( i ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) );
}

TEST( CaptionPayload, BrokenLinesGiveNullPairsNotCrashes )
{
    /* A word cut short (its second pair is the next line's garbage, not
     * hexadecimal), then no timecode can be read: null pairs from then on. */
    scc_run r( "broken", "Scenarist_SCC V1.0\n\n00:00:00:00\t94\n\nxx:yy\t1234\n", 30, 1, tc( 0, 0, 0, 0 ) );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    EXPECT_EQ( r.picture( 0 ), atsc( 20, { word( 0x94, 0x80 ), PAD } ) );
    for( int i = 1; i < 4; i++ )
        EXPECT_EQ( r.picture( i ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) ) << i;
    // The file ends straight after the last digit, with no line end. The word must still be taken.
    scc_run e( "eof", "Scenarist_SCC V1.0\n\n00:00:00:00\t9420", 30, 1, tc( 0, 0, 0, 0 ) );
    ASSERT_EQ( e.ret, 0 ) << e.log;
    EXPECT_EQ( e.picture( 0 ), atsc( 20, { word( 0x94, 0x20 ), PAD } ) );
    // With no further line, the reader's due time gets the frame number ~0u, which no picture
    // reaches. A null caption yields 0 here, so the check fails without following the pointer.
    EXPECT_EQ( e.opt.caption ? ( (cli_caption_file_t *)e.opt.caption )->timecode.frames : 0, ~0u );
    for( int i = 1; i < 3; i++ )
        EXPECT_EQ( e.picture( i ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) ) << i;
}

TEST( CaptionPayload, EveryWordAtOrAfterItsTime )
{
    /* An overlapping line (due at 1 while the first still runs), a repeated
     * and out-of-order time, a frame number no picture has, and a word
     * beyond the last picture.  Each word goes on the first picture at or
     * after its time; what the video ends before is reported once. */
    scc_run r( "overlap", "Scenarist_SCC V1.0\n\n00:00:00:00\t1111 2222 3333\n\n00:00:00:01\t4444\n\n"
               "00:00:00:00\t5555\n\n00:00:00:07\t7777\n\n00:00:00:08\t8888 9999\n\n00:00:00:35\tabab\n",
               30, 1, tc( 0, 0, 0, 0 ) );
    ASSERT_EQ( r.ret, 0 ) << r.log;
    // 4444 is due at 1, but 2222 and 3333 take pictures 1 and 2, so it goes on 3. 5555, due at 0,
    // follows on 4. Pictures 5 and 6 then wait for 7777 at its own time.
    const uint8_t want[][2] = { { 0x11, 0x11 }, { 0x22, 0x22 }, { 0x33, 0x33 }, { 0x44, 0x44 }, { 0x55, 0x55 },
                                { 0x80, 0x80 }, { 0x80, 0x80 }, { 0x77, 0x77 }, { 0x88, 0x88 }, { 0x99, 0x99 } };
    fe_test::stderr_capture cap;
    for( int i = 0; i < 10; i++ )
        EXPECT_EQ( r.picture( i ), atsc( 20, { word( want[i][0], want[i][1] ), PAD } ) ) << "picture " << i;
    // Closed here, with the capture still on, because a word is known to be left over only once no
    // more pictures come. Here that word is abab.
    caption_close( &r.opt );
    std::string log = cap.text();
    // The whole text is compared, so the second late word, 5555, must add no line of its own.
    EXPECT_EQ( log, "caption [warning]: caption word of 00:00:00:01 placed late, at 00:00:00:03 (overlapping or "
                    "out-of-order timecodes); later ones may be late too\n"
                    "caption [warning]: 1 caption word from 00:00:00:35 on could not be placed: the video ends before\n" );

    /* The unreachable frame number is passed at the next second. */
    scc_run u( "unreachable", "Scenarist_SCC V1.0\n\n00:00:00:27\t1212\n\n00:00:00:35\tabab\n", 30, 1, tc( 0, 0, 0, 27 ) );
    ASSERT_EQ( u.ret, 0 ) << u.log;
    fe_test::stderr_capture cap2;
    // The stream starts at frame 27, so pictures 0 to 3 are frames 27, 28, 29 and then
    // 00:00:01:00. Second 1 frame 0 is later than second 0 frame 35, so abab is due by then.
    EXPECT_EQ( u.picture( 0 ), atsc( 20, { word( 0x12, 0x12 ), PAD } ) );
    EXPECT_EQ( u.picture( 1 ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) );
    EXPECT_EQ( u.picture( 2 ), atsc( 20, { word( 0x80, 0x80 ), PAD } ) );
    EXPECT_EQ( u.picture( 3 ), atsc( 20, { word( 0xAB, 0xAB ), PAD } ) ); /* 00:00:01:00 */
    caption_close( &u.opt );
    EXPECT_EQ( cap2.text().find( "could not be placed" ), std::string::npos ) << cap2.text();
}

// One parse that must fail. The message need only be a part of what is written to stderr.
struct list_error_t
{
    const char *name;
    const char *text;       /* file contents; null: no file written */
    const char *list;       /* %s: the file's path */
    uint32_t num, den;
    int pulldown;
    cli_timecode_t start;
    const char *message;
};

// The frame limit follows the rate: at 25/1 the numbers run from 0 to 24, so 25 in the file and 27
// as the start time are both refused. The short file has 9 bytes, fewer than the 18 of the header
// line.
const list_error_t list_errors[] =
{
    { "rate",       "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n", "scc:filename=%s", 48, 1, 0, { 0, 0, 0, 0 }, "unsupported framerate for scc file" },
    { "pulldown",   "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n", "scc:filename=%s", 24000, 1001, 2, { 0, 0, 0, 0 }, "pulldown is currently not compatible with scc input" },
    { "no_name",    "Scenarist_SCC V1.0\n", "scc:sff=1", 25, 1, 0, { 0, 0, 0, 0 }, "Filename missing in caption file 1" },
    { "no_file",    nullptr, "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "Could not open caption file" },
    { "header",     "Scenarist_SCC V2.0\n\n00:00:00:00\t9420\n", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "could not find scc header" },
    { "short",      "Scenarist", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "[caption] could not read scc file" },
    { "no_tc",      "Scenarist_SCC V1.0\n\n", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "could not find timecode in scc file" },
    { "bad_tc",     "Scenarist_SCC V1.0\n\n00:61:00:00\t9420\n", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "invalid timecode" },
    { "tc_frames",  "Scenarist_SCC V1.0\n\n00:00:00:25\t9420\n", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 0 }, "invalid timecode" },
    { "start_tc",   "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n", "scc:filename=%s", 25, 1, 0, { 0, 0, 0, 27 }, "invalid timecode" },
    { "sff",        "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n", "scc:filename=%s,sff=2", 25, 1, 0, { 0, 0, 0, 0 }, "sff must be 0 or 1" },
    { "bad_key",    "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n", "scc:filename=%s,speed=2", 25, 1, 0, { 0, 0, 0, 0 }, "Invalid option 'speed'" },
};

TEST( CaptionList, ErrorsEndTheRun )
{
    for( const list_error_t &c : list_errors )
    {
        // A directory of its own for each row keeps no_file from finding the in.scc of another
        // row.
        std::string path = scratch_dir( std::string( "captions_err_" ) + c.name ) + "/in.scc";
        if( c.text )
            write_file( path, c.text, strlen( c.text ) );
        char list[1024];
        // The row's list is itself the format. A row without %s, such as no_name, leaves the path
        // unused, which snprintf allows; any other percent sign in a list would have to be
        // doubled.
        snprintf( list, sizeof(list), c.list, path.c_str() );
        cli_opt_t opt = {};
        opt.timecode = c.start;
        fe_test::stderr_capture cap;
        int ret = caption_parse_list( &opt, list, c.num, c.den, c.pulldown );
        std::string log = cap.text();
        EXPECT_EQ( ret, -1 ) << c.name;
        EXPECT_NE( log.find( c.message ), std::string::npos ) << c.name << ": " << log;
        // A failed parse must leave no reader in opt, and the close below must accept options in
        // that state.
        EXPECT_EQ( opt.caption, nullptr ) << c.name;
        caption_close( &opt );
    }
}

TEST( CaptionList, OtherTypesAndSecondFilesWarn )
{
    std::string path = scratch_dir( "captions_list" ) + "/in.scc";
    std::string text = "Scenarist_SCC V1.0\n\n00:00:00:00\t9420\n";
    write_file( path, text.data(), text.size() );
    // A bar separates the entries, and the type is accepted in capitals as well. The srt entry is
    // passed over, the SCC entry becomes the one caption file and the third is turned down; these
    // are warnings, so the parse still returns 0.
    std::string list = "srt:filename=x.srt|SCC:filename=" + path + "|scc:filename=" + path;
    cli_opt_t opt = {};
    fe_test::stderr_capture cap;
    EXPECT_EQ( caption_parse_list( &opt, list.c_str(), 25, 1, 0 ), 0 );
    std::string log = cap.text();
    EXPECT_NE( log.find( "srt is not a valid caption type" ), std::string::npos ) << log;
    EXPECT_NE( log.find( "only single scc file allowed" ), std::string::npos ) << log;
    EXPECT_EQ( opt.num_captions, 1 );
    EXPECT_NE( opt.caption, nullptr );
    EXPECT_TRUE( opt.caption_rate_found );
    caption_close( &opt );
}

} // namespace
