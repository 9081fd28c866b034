/* Writer set-up: refusals with their messages and check order, and the
 * buffer values each set-up gives a stream. */
#include "libzonte/zonte_internal.h"
#include "tests/support/test_support.h"
#include "tests/zonte/zonte_util.h"

#include <functional>
#include <string.h>

using namespace zonte_test;

namespace {

/* A writer with video 0x100, MPEG-2 audio 0x101, MPEG-2 video on none. */
struct fixture_t
{
    // The records are members so that a test can pass them to the writer a second time, as the
    // "set up twice" case does with mp.
    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams;
    ts_writer_t *w = nullptr;

    // PIDs follow the position in formats: the first stream gets 0x100, the next 0x101 and so on.
    // The PCR is always put on 0x100, whatever format that stream has, so a list such as {
    // DVB_SUBTITLE } carries it on the subtitle PID.
    explicit fixture_t( int ts_type = TS_TYPE_GENERIC, std::vector<int> formats = { AVC_VIDEO, MPEG2_AUDIO } )
    {
        for( size_t i = 0; i < formats.size(); i++ )
        {
            ts_stream_params_t s = {};
            s.i_pid = 0x100 + (int)i;
            s.i_stream_format = formats[i];
            s.i_stream_id = i ? 0xC0 : 0xE0;
            s.i_audio_frame_duration = 2160;
            streams.push_back( s );
        }
        pp.i_pmt_pid = 0x30;
        pp.i_program_num = 1;
        pp.i_pcr_pid = 0x100;
        mp.i_muxrate = 2000000;
        mp.i_ts_type = ts_type;
        mp.i_ts_id = 1;
        w = make_writer( mp, pp, streams );
    }
    // Closing the writer ends the use of anything obtained from it, so a pointer from
    // ts_find_stream must not outlive the fixture. In the case tables the fixture is local to the
    // lambda, so it closes while stderr is still being captured, and a message printed on closing
    // would fail the case.
    ~fixture_t() { ts_close_writer( w ); }
};

struct refusal_case
{
    const char *name;
    // Building the table runs none of these. The call is made later inside capture_stderr, so
    // output from the fixture's constructor counts as part of the case's log as well.
    std::function<int()> call;
    // This is the whole expected stderr text, newline included, not a part to search for. An extra
    // warning therefore fails a case just as a wrong message does.
    const char *message;
};

// Starts from a minimal valid set-up with one AVC stream and lets edit spoil or vary it, so a
// refusal comes from what edit changed. The return value is that of ts_setup_transport_stream.
int setup_with( std::function<void( ts_main_params_t &, ts_program_params_t &, std::vector<ts_stream_params_t> & )> edit )
{
    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams( 1 );
    streams[0] = {};
    streams[0].i_pid = 0x100;
    streams[0].i_stream_format = AVC_VIDEO;
    streams[0].i_stream_id = 0xE0;
    pp.i_pmt_pid = 0x30;
    pp.i_pcr_pid = 0x100;
    mp.i_num_programs = 1;
    mp.i_muxrate = 2000000;
    // The edit has to run before the stream count and pointers are filled in, because push_back
    // can move the vector's storage. It follows that an edit cannot set i_num_streams, while
    // i_num_programs is kept as edited. With i_num_programs = 2 there is still just one record
    // behind programs, so the refusal must come before a second one is read.
    edit( mp, pp, streams );
    pp.i_num_streams = (int)streams.size();
    pp.streams = streams.data();
    mp.programs = &pp;
    ts_writer_t *w = ts_create_writer();
    int ret = ts_setup_transport_stream( w, &mp );
    // The writer is closed after a refusal as well as after success, so neither kind of case leaks
    // it.
    ts_close_writer( w );
    return ret;
}

// Runs one ts_write_frames call on a fresh writer and returns its result. Pass false for
// video_setup to test the missing set-up itself; otherwise PID 0x100 must be an AVC stream. The
// set-up result is not checked, but a refusal would print a second message and so break the
// expected log.
int frames_call( int ts_type, std::vector<int> formats, std::vector<ts_frame_t> frames, bool video_setup = true )
{
    fixture_t f( ts_type, formats );
    if( video_setup )
        ts_setup_mpegvideo_stream( f.w, 0x100, 40, 2, 1000000, 1000000 );
    // The buffer is shared by the frames and holds 200 bytes. The case with a size of 65530 points
    // here too, so it relies on the writer refusing the frame before it reads the payload.
    static uint8_t data[200] = { 0x0B, 0x77 };
    // Only frames with a positive size and no data of their own get the buffer. A frame of size -5
    // keeps its null pointer, which leaves the size check as the one that must refuse it.
    for( auto &fr : frames )
        if( !fr.data && fr.i_size > 0 )
            fr.data = data;
    uint8_t *out;
    int len;
    int64_t *clocks;
    return ts_write_frames( f.w, frames.data(), (int)frames.size(), &out, &len, &clocks );
}

// The other fields stay zero, so both timestamps are 0 and data is null until frames_call or the
// test fills it in.
ts_frame_t frame_on( int pid, int size = 100 )
{
    ts_frame_t f = {};
    f.i_pid = pid;
    f.i_size = size;
    return f;
}

} // namespace

TEST( zonte_setup, refusals_print_their_message_in_check_order )
{
    // Many cases hold two or more mistakes at once, and the message tells which check ran first.
    // For example, profile and level 0 on the absent PID 0x200 must give the profile message,
    // while 0x50 with 2 channels on the same PID gets as far as "Invalid PID". Reordering checks
    // in the library therefore breaks cases here even if each check still works.
    const refusal_case cases[] = {
        { "ts type 6 before zero mux rate", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_ts_type = 6; mp.i_muxrate = 0; mp.i_num_programs = 2; } ); },
          "Invalid Transport Stream type.\n" },
        { "negative ts type is above 5 unsigned", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_ts_type = -1; } ); },
          "Invalid Transport Stream type.\n" },
        { "two programs before network pid", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_num_programs = 2; mp.i_network_pid = 8; } ); },
          "Multiple program transport streams are not yet supported.\n" },
        { "network pid 8 before zero mux rate", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 8; mp.i_muxrate = 0; } ); },
          "Invalid network_PID.\n" },
        { "network pid 15", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 15; } ); },
          "Invalid network_PID.\n" },
        { "network pid 8191", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 8191; } ); },
          "Invalid network_PID.\n" },
        { "zero mux rate before streams", [] { return setup_with( []( auto &mp, auto &, auto &s ) { mp.i_muxrate = 0; s.push_back( s[0] ); } ); },
          "Muxrate must be nonzero\n" },
        { "negative mux rate", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_muxrate = -8; } ); },
          "Muxrate must be nonzero\n" },
        { "second AVC stream", [] { return setup_with( []( auto &, auto &, auto &s ) { s.push_back( s[0] ); s[1].i_pid = 0x101; } ); },
          "Multiple video streams not allowed\n" },
        { "MPEG-2 video after AVC", [] { return setup_with( []( auto &, auto &, auto &s ) { s.push_back( s[0] ); s[1].i_stream_format = MPEG2_VIDEO; } ); },
          "Multiple video streams not allowed\n" },
        { "unknown format 3", [] { return setup_with( []( auto &, auto &, auto &s ) { s[0].i_stream_format = 3; } ); },
          "Unsupported Stream Format\n" },
        { "format 0", [] { return setup_with( []( auto &, auto &, auto &s ) { s[0].i_stream_format = 0; } ); },
          "Unsupported Stream Format\n" },

        { "no program record", [] { ts_main_params_t mp = {}; mp.i_muxrate = 1; ts_writer_t *w = ts_create_writer(); int r = ts_setup_transport_stream( w, &mp ); ts_close_writer( w ); return r; },
          "Invalid number of programs\n" },
        { "set up twice", [] { fixture_t f; return ts_setup_transport_stream( f.w, &f.mp ); }, "Transport stream already set up\n" },
        { "video set-up: unknown pid", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x200, 40, 2, 1, 1 ); }, "Invalid PID\n" },
        { "video set-up: audio pid", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x101, 40, 2, 1, 1 ); }, "PID is not an MPEG video stream\n" },
        { "video set-up: MPEG-2 level", [] { fixture_t f( 0, { MPEG2_VIDEO } ); return ts_setup_mpegvideo_stream( f.w, 0x100, 5, 9, 1, 1 ); }, "Invalid MPEG-2 Level\n" },
        { "video set-up: MPEG-2 profile", [] { fixture_t f( 0, { MPEG2_VIDEO } ); return ts_setup_mpegvideo_stream( f.w, 0x100, 4, 3, 1, 1 ); }, "Invalid MPEG-2 Profile\n" },
        { "video set-up: MPEG-2 combination", [] { fixture_t f( 0, { MPEG2_VIDEO } ); return ts_setup_mpegvideo_stream( f.w, 0x100, 1, 1, 1, 1 ); }, "Invalid MPEG-2 Level/Profile combination.\n" },
        { "video set-up: level 14 before profile", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 14, 10, 1, 1 ); }, "Invalid AVC Level\n" },
        { "video set-up: level 0 is not the end row", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 0, 0, 1, 1 ); }, "Invalid AVC Level\n" },
        { "video set-up: profile 10", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 40, 10, 1, 1 ); }, "Invalid AVC Profile\n" },
        { "video set-up: profile -1", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 40, -1, 1, 1 ); }, "Invalid AVC Profile\n" },
        { "video set-up: zero VBV rate", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 40, 2, 0, 1000 ); }, "VBV maxrate must be nonzero\n" },

        { "MPEG-4 AAC: Blu-ray even for unknown pid", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_mpeg4_aac_stream( f.w, 0x200, 0, 0 ); }, "AAC not allowed in Blu-Ray\n" },
        { "MPEG-4 AAC: profile and level 0", [] { fixture_t f; return ts_setup_mpeg4_aac_stream( f.w, 0x200, 0, 0 ); }, "Invalid Profile and Level value\n" },
        { "MPEG-4 AAC: 0 channels", [] { fixture_t f; return ts_setup_mpeg4_aac_stream( f.w, 0x200, 0x50, 0 ); }, "Invalid number of channels\n" },
        { "MPEG-4 AAC: 49 channels", [] { fixture_t f; return ts_setup_mpeg4_aac_stream( f.w, 0x200, 0x50, 49 ); }, "Invalid number of channels\n" },
        { "MPEG-4 AAC: unknown pid", [] { fixture_t f; return ts_setup_mpeg4_aac_stream( f.w, 0x200, 0x50, 2 ); }, "Invalid PID\n" },
        { "MPEG-2 AAC: Blu-ray", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_mpeg2_aac_stream( f.w, 0x101, 0, 2 ); }, "AAC not allowed in Blu-Ray\n" },
        { "MPEG-2 AAC: unknown pid before profile", [] { fixture_t f; return ts_setup_mpeg2_aac_stream( f.w, 0x200, 5, 9 ); }, "Invalid PID\n" },
        { "MPEG-2 AAC: profile 2", [] { fixture_t f; return ts_setup_mpeg2_aac_stream( f.w, 0x101, 2, 9 ); }, "Invalid AAC profile\n" },
        { "MPEG-2 AAC: channel map 8", [] { fixture_t f; return ts_setup_mpeg2_aac_stream( f.w, 0x101, 1, 8 ); }, "Invalid AAC channel map\n" },
        { "302M: Blu-ray", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_302m_stream( f.w, 0x200, 0, 0 ); }, "SMPTE 302M not allowed in Blu-Ray\n" },
        { "302M: bit depth 18", [] { fixture_t f; return ts_setup_302m_stream( f.w, 0x200, 18, 3 ); }, "Invalid Bit Depth for SMPTE 302M\n" },
        { "302M: 3 channels", [] { fixture_t f; return ts_setup_302m_stream( f.w, 0x200, 20, 3 ); }, "Invalid number of channels for SMPTE 302M\n" },
        { "302M: 10 channels", [] { fixture_t f; return ts_setup_302m_stream( f.w, 0x200, 20, 10 ); }, "Invalid number of channels for SMPTE 302M\n" },
        { "302M: unknown pid", [] { fixture_t f; return ts_setup_302m_stream( f.w, 0x200, 24, 8 ); }, "Invalid PID\n" },
        { "subtitles: Blu-ray", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_dvb_subtitles( f.w, 0x200, 0, 0, nullptr ); }, "DVB Subtitles not allowed in Blu-Ray\n" },
        { "subtitles: none", [] { fixture_t f( 1, { DVB_SUBTITLE } ); return ts_setup_dvb_subtitles( f.w, 0x100, 0, 0, nullptr ); }, "Invalid Number of subtitles\n" },
        { "subtitles: more than a descriptor holds", [] { fixture_t f( 1, { DVB_SUBTITLE } ); std::vector<ts_dvb_subtitle_t> e( 32 ); return ts_setup_dvb_subtitles( f.w, 0x100, 0, 32, e.data() ); }, "Invalid Number of subtitles\n" },
        { "subtitles: unknown pid", [] { fixture_t f; ts_dvb_subtitle_t e = {}; return ts_setup_dvb_subtitles( f.w, 0x200, 0, 1, &e ); }, "Invalid PID\n" },
        { "teletext: Blu-ray", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_dvb_teletext( f.w, 0x200, 0, nullptr ); }, "Teletext not allowed in Blu-Ray\n" },
        { "teletext: none", [] { fixture_t f( 1, { DVB_TELETEXT } ); return ts_setup_dvb_teletext( f.w, 0x100, 0, nullptr ); }, "Invalid Number of teletexts\n" },
        { "teletext: unknown pid", [] { fixture_t f; ts_dvb_teletext_t e = {}; return ts_setup_dvb_teletext( f.w, 0x200, 1, &e ); }, "Invalid PID\n" },
        { "VBI: Blu-ray", [] { fixture_t f( TS_TYPE_BLU_RAY ); return ts_setup_dvb_vbi( f.w, 0x200, 0, nullptr ); }, "VBI not allowed in Blu-Ray\n" },
        { "VBI: none", [] { fixture_t f( 1, { DVB_VBI } ); return ts_setup_dvb_vbi( f.w, 0x100, 0, nullptr ); }, "Invalid Number of VBI services\n" },
        { "teletext: more than a descriptor holds", [] { fixture_t f( 1, { DVB_TELETEXT } ); std::vector<ts_dvb_teletext_t> e( 52 ); return ts_setup_dvb_teletext( f.w, 0x100, 52, e.data() ); }, "Invalid Number of teletexts\n" },
        { "VBI: lines beyond the descriptor length", [] { fixture_t f( 1, { DVB_VBI } ); std::vector<ts_dvb_vbi_line_t> l( 254 ); ts_dvb_vbi_service_t s = { 1, 254, l.data() }; return ts_setup_dvb_vbi( f.w, 0x100, 1, &s ); }, "Invalid Number of VBI services\n" },
        { "VBI: unknown pid", [] { fixture_t f; ts_dvb_vbi_service_t e = {}; return ts_setup_dvb_vbi( f.w, 0x200, 1, &e ); }, "Invalid PID\n" },

        { "frames: negative count", [] { fixture_t f; uint8_t *o; int l; int64_t *c; return ts_write_frames( f.w, nullptr, -1, &o, &l, &c ); },
          "Invalid number of frames\n" },
        { "frames: unknown pid names its index", [] { return frames_call( 0, { AVC_VIDEO }, { frame_on( 0x100 ), frame_on( 0x1234 ) } ); },
          "PID 4660 not found for frame 1\n" },
        { "frames: video without set-up", [] { return frames_call( 0, { AVC_VIDEO }, { frame_on( 0x100 ) }, false ); },
          "MPEG video stream needs additional information. Call ts_setup_mpegvideo_stream \n" },
        { "frames: MPEG-2 video can never be set up", [] { return frames_call( 0, { MPEG2_VIDEO }, { frame_on( 0x100 ) }, false ); },
          "MPEG video stream needs additional information. Call ts_setup_mpegvideo_stream \n" },
        { "frames: subtitles without entries", [] { return frames_call( 1, { AVC_VIDEO, DVB_SUBTITLE }, { frame_on( 0x101 ) } ); },
          "DVB subtitle stream needs additional information. Call ts_setup_dvb_subtitles \n" },
        { "frames: teletext without entries", [] { return frames_call( 1, { AVC_VIDEO, DVB_TELETEXT }, { frame_on( 0x101 ) } ); },
          "DVB Teletext stream needs additional information. Call ts_setup_dvb_teletext \n" },
        { "frames: VBI without services", [] { return frames_call( 1, { AVC_VIDEO, DVB_VBI }, { frame_on( 0x101 ) } ); },
          "DVB VBI stream needs additional information. Call ts_setup_dvb_vbi \n" },
        { "frames: AAC without set-up has no leak rate", [] { return frames_call( 0, { AVC_VIDEO, AAC_ADTS_AUDIO }, { frame_on( 0x100 ), frame_on( 0x101 ) } ); },
          "AAC stream needs additional information. Call ts_setup_mpeg4_aac_stream \n" },
        { "frames: 302M without set-up", [] { return frames_call( 0, { AVC_VIDEO, SMPTE_302M_AUDIO }, { frame_on( 0x101 ) } ); },
          "SMPTE 302M stream needs additional information. Call ts_setup_302m_stream \n" },
        { "frames: a format without a buffer model", [] { return frames_call( 0, { AVC_VIDEO, LPCM_AUDIO }, { frame_on( 0x101 ) } ); },
          "Stream format 38 on PID 257 has no buffer model and cannot be multiplexed\n" },
        { "frames: negative size", [] { return frames_call( 0, { AVC_VIDEO }, { frame_on( 0x100, -5 ) } ); },
          "Invalid frame size for frame 0\n" },
        { "frames: audio too large for one PES", [] { return frames_call( 0, { AVC_VIDEO, MPEG2_AUDIO }, { frame_on( 0x101, 65530 ) } ); },
          "Frame 0 is too large for a PES packet\n" },
    };
    for( const auto &c : cases )
    {
        // Starts at the opposite of the expected result, so the case passes only if the call
        // really returned -1. The accepted cases start from -1 for the same reason.
        int ret = 0;
        std::string log = capture_stderr( [&] { ret = c.call(); } );
        // EXPECT rather than ASSERT lets the loop go on, so one run reports all failing rows by
        // name.
        EXPECT_EQ( ret, -1 ) << c.name;
        EXPECT_EQ( log, c.message ) << c.name;
    }
}

TEST( zonte_setup, accepted_settings_print_nothing )
{
    // Several rows are the near side of a limit refused above: network PIDs 16 and 8190 pass where
    // 15 and 8191 fail, and type 5 passes where 6 fails. Network PID 0 is outside that range but
    // accepted as "none". A PCR PID that belongs to no stream is legal, and a video stream may be
    // set up again with other values.
    const refusal_case cases[] = {
        { "network pid 0 is none", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 0; } ); }, "" },
        { "network pid 16", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 16; } ); }, "" },
        { "network pid 8190", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_network_pid = 8190; } ); }, "" },
        { "ts type 5", [] { return setup_with( []( auto &mp, auto &, auto & ) { mp.i_ts_type = 5; } ); }, "" },
        { "PCR pid of no stream", [] { return setup_with( []( auto &, auto &pp, auto & ) { pp.i_pcr_pid = 0x1FF; } ); }, "" },
        { "level 1b, Baseline", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 9, 0, 1000000, 1000000 ); }, "" },
        { "level 10, profile 9", [] { fixture_t f; return ts_setup_mpegvideo_stream( f.w, 0x100, 10, 9, 1000000, 1000000 ); }, "" },
        { "video set-up twice", [] { fixture_t f; ts_setup_mpegvideo_stream( f.w, 0x100, 30, 1, 1, 1 ); return ts_setup_mpegvideo_stream( f.w, 0x100, 51, 5, 1, 1 ); }, "" },
        { "VBI service with lines", [] { fixture_t f( 1, { DVB_VBI } ); ts_dvb_vbi_line_t l[2] = { { 1, 7 }, { 0, 21 } }; ts_dvb_vbi_service_t s = { 1, 2, l }; return ts_setup_dvb_vbi( f.w, 0x100, 1, &s ); }, "" },
    };
    for( const auto &c : cases )
    {
        int ret = -1;
        std::string log = capture_stderr( [&] { ret = c.call(); } );
        EXPECT_EQ( ret, 0 ) << c.name;
        EXPECT_EQ( log, "" ) << c.name;
    }
}

TEST( zonte_setup, stream_types_follow_format_and_flavour )
{
    // Most formats are tested under one flavour. AC-3 and E-AC-3 appear under several because
    // their type depends on it: AC-3 is 0x81 under types 0, 2 and 5 but 0x06 under type 1. In the
    // MPEG-2 systems standard 0x06 means PES private data, so it does not name the codec by
    // itself, and many rows share it.
    struct { int ts_type, format, stream_type; } cases[] = {
        { 0, MPEG2_VIDEO, 0x02 }, { 0, AVC_VIDEO, 0x1B }, { 0, MPEG1_AUDIO, 0x03 }, { 0, MPEG2_AUDIO, 0x04 },
        { 0, AAC_ADTS_AUDIO, 0x0F }, { 0, AAC_LATM_AUDIO, 0x11 }, { 0, AC3_AUDIO, 0x81 }, { 1, AC3_AUDIO, 0x06 },
        { 2, AC3_AUDIO, 0x81 }, { 5, AC3_AUDIO, 0x81 }, { 0, EAC3_AUDIO, 0x84 }, { 1, EAC3_AUDIO, 0x06 },
        { 0, LPCM_AUDIO, 0x80 }, { 0, DTS_AUDIO, 0x82 }, { 0, DOLBY_LOSSLESS_AUDIO, 0x83 }, { 0, DTS_HD_AUDIO, 0x85 },
        { 0, DTS_HD_MA_AUDIO, 0x86 }, { 0, EAC3_SECONDARY_AUDIO, 0xA1 }, { 0, DTS_HD_SECONDARY_AUDIO, 0xA2 },
        { 0, PRESENTATION_GRAPHICS, 0x90 }, { 0, INTERACTIVE_GRAPHICS, 0x91 }, { 0, TEXT_SUBTITLES, 0x92 },
        { 0, SMPTE_302M_AUDIO, 0x06 }, { 0, LU_A_DATA, 0x06 }, { 0, VANC_DATA, 0x06 }, { 1, DVB_SUBTITLE, 0x06 },
        { 1, DVB_TELETEXT, 0x06 }, { 1, DVB_VBI, 0x06 },
    };
    for( const auto &c : cases )
    {
        fixture_t f( c.ts_type, { c.format } );
        // Stops before the lookup below would work on a missing writer, for instance when a format
        // is refused at set-up.
        ASSERT_TRUE( f.w );
        EXPECT_EQ( ts_find_stream( f.w, 0x100 )->i_stream_type, c.stream_type ) << "format " << c.format << " type " << c.ts_type;
    }
}

TEST( zonte_setup, video_lead_and_rates )
{
    fixture_t f;
    // The last two arguments are the VBV maximum rate and the VBV size, in that order; the "zero
    // VBV rate" case shows which is which.
    ASSERT_EQ( ts_setup_mpegvideo_stream( f.w, 0x100, 40, 2, 20000000, 15000000 ), 0 );
    // The record is fetched once and read again after the second set-up. The test thus also
    // requires that a repeated set-up updates the same stream record in place.
    ts_stream_t *s = ts_find_stream( f.w, 0x100 );
    // The lead is the time needed to fill the VBV at its maximum rate, in 90 kHz ticks: 15000000 /
    // 20000000 x 90000 = 67500.
    EXPECT_EQ( s->i_lead, 67500 );
    // The rate comes from the level, not from the VBV rate passed in: level 4 has MaxBR 20000, and
    // 20000 x 1200 = 24000000.
    EXPECT_EQ( s->tb.i_rate, 24000000 );
    // BSn is the sum of 4 ms and 1/750 s at that rate: 96000 + 32000 = 128000 bits.
    EXPECT_EQ( s->i_bsn, 128000 );
    EXPECT_EQ( s->i_cpb_size, 30000000 );
    /* A small rate: BSn is the fixed 10666 bits. */
    ASSERT_EQ( ts_setup_mpegvideo_stream( f.w, 0x100, 12, 0, 300000, 100000 ), 0 );
    // Again size over rate: 100000 / 300000 x 90000 = 30000. Level 1.2 gives 384 x 1200 = 460800
    // for the rate, which is below the 2000000 that BSn uses as its minimum, hence 8000 + 2666
    // bits.
    EXPECT_EQ( s->i_lead, 30000 );
    EXPECT_EQ( s->tb.i_rate, 460800 );
    EXPECT_EQ( s->i_bsn, 10666 );
}

/* Rx of every level is MaxBR x 1200 with MaxBR from Table A-1 as the shared table gives it. */
TEST( zonte_setup, level_rates_match_table_a1 )
{
    std::vector<long> t = pellix_test::read_table_numbers( "level_limits.txt" );
    // Each row is twelve numbers, with the level in column 0, MaxBR in column 7 and MaxCPB in
    // column 8. A stray or missing number would shift all later rows, so the test stops here.
    ASSERT_EQ( t.size() % 12, 0u );
    int checked = 0;
    for( size_t r = 0; r + 12 <= t.size(); r += 12 )
    {
        int level = (int)t[r];
        // Rows above level 5.1 in the shared table are passed over and do not count in checked.
        if( level > 51 )
            continue;
        fixture_t f;
        ASSERT_EQ( ts_setup_mpegvideo_stream( f.w, 0x100, level, 2, 1000000, 1000000 ), 0 ) << level;
        ts_stream_t *s = ts_find_stream( f.w, 0x100 );
        // For level 4 this is 20000 x 1200 = 24000000, and the buffer below is 25000 x 1200 =
        // 30000000, the same values as in video_lead_and_rates.
        EXPECT_EQ( s->tb.i_rate, t[r + 7] * 1200 ) << "level " << level;
        EXPECT_EQ( s->i_cpb_size, t[r + 8] * 1200 ) << "level " << level;
        checked++;
    }
    // An empty table would pass the divisibility check and skip the loop, so the count is what
    // proves that rows were compared. Sixteen are the levels from 1 to 5.1 with 1b included.
    EXPECT_EQ( checked, 16 );
}

TEST( zonte_setup, audio_buffer_rates )
{
    // Rates are in bits per second and buffer sizes in bits, so 28672 is 3584 bytes. One and two
    // channels share a step, and 48 is the largest count accepted, since 49 is refused in the
    // table above.
    struct { int channels; int64_t rx, bsn; } aac[] = {
        { 1, 2000000, 28672 }, { 2, 2000000, 28672 }, { 6, 5529600, 71808 }, { 12, 8294400, 102432 }, { 48, 33177600, 409728 },
    };
    for( const auto &c : aac )
    {
        fixture_t f( 0, { AVC_VIDEO, AAC_ADTS_AUDIO } );
        ASSERT_EQ( ts_setup_mpeg4_aac_stream( f.w, 0x101, 0x50, c.channels ), 0 );
        EXPECT_EQ( ts_find_stream( f.w, 0x101 )->tb.i_rate, c.rx ) << c.channels;
        EXPECT_EQ( ts_find_stream( f.w, 0x101 )->i_bsn, c.bsn ) << c.channels;
    }
    // SMPTE 302M adds 4 bits to each sample, and the rate has a margin of 1.2: for 16 bits and 2
    // channels at 48 kHz, 20 x 2 x 48000 x 1.2 = 2304000.
    struct { int depth; int64_t rx; } pcm[] = { { 16, 2304000 }, { 20, 2764800 }, { 24, 3225600 } };
    for( const auto &c : pcm )
    {
        fixture_t f( 0, { AVC_VIDEO, SMPTE_302M_AUDIO } );
        ASSERT_EQ( ts_setup_302m_stream( f.w, 0x101, c.depth, 2 ), 0 );
        EXPECT_EQ( ts_find_stream( f.w, 0x101 )->tb.i_rate, c.rx );
    }
    // These formats have their values as soon as the transport stream is set up, without a call of
    // their own. The AC-3 rows show that the buffer depends on the flavour: 0xB200 bits (5696
    // bytes) for type 0, but 0x5100 bits (2592 bytes) for type 2.
    struct { int ts_type, format; int64_t rx, bsn; } fixed[] = {
        { 0, MPEG2_AUDIO, 2000000, 0x7000 }, { 0, AC3_AUDIO, 2000000, 0xB200 }, { 2, AC3_AUDIO, 2000000, 0x5100 },
        { 3, EAC3_AUDIO, 2000000, 0x5100 },
    };
    for( const auto &c : fixed )
    {
        fixture_t f( c.ts_type, { AVC_VIDEO, c.format } );
        EXPECT_EQ( ts_find_stream( f.w, 0x101 )->tb.i_rate, c.rx );
        EXPECT_EQ( ts_find_stream( f.w, 0x101 )->i_bsn, c.bsn );
    }
    fixture_t v( 2, { AVC_VIDEO, DVB_VBI } );
    // A service with no lines is valid and its line pointer may then be null; only the number of
    // services has to be nonzero.
    ts_dvb_vbi_service_t svc = { 1, 0, nullptr };
    ASSERT_EQ( ts_setup_dvb_vbi( v.w, 0x101, 1, &svc ), 0 );
    EXPECT_EQ( ts_find_stream( v.w, 0x101 )->tb.i_rate, 324539 );
}

/* A refused call changes nothing: the frames of the previous call are still sent. */
TEST( zonte_setup, refused_call_keeps_pending_frames )
{
    fixture_t f;
    ASSERT_EQ( ts_setup_mpegvideo_stream( f.w, 0x100, 40, 2, 1000000, 100000 ), 0 );
    std::vector<uint8_t> au = fake_avc_access_unit( 1000, true, 1 );
    ts_frame_t fr = frame_on( 0x100, (int)au.size() );
    fr.data = au.data();
    fr.i_dts = fr.i_pts = 90000;
    uint8_t *out;
    int len;
    int64_t *clocks;
    // The frame is accepted but nothing comes out yet: the writer holds it until the next
    // successful call, and reports a length of 0 and null clocks meanwhile.
    ASSERT_EQ( ts_write_frames( f.w, &fr, 1, &out, &len, &clocks ), 0 );
    EXPECT_EQ( len, 0 );
    EXPECT_EQ( clocks, nullptr );
    // The first entry is a valid frame and only the second is bad. The refusal must therefore come
    // before frame 0 is queued, or that frame would be sent in addition to the pending one.
    ts_frame_t bad[2] = { fr, frame_on( 0x999 ) };
    std::string log = capture_stderr( [&] { EXPECT_EQ( ts_write_frames( f.w, bad, 2, &out, &len, &clocks ), -1 ); } );
    EXPECT_EQ( log, "PID 2457 not found for frame 1\n" );
    EXPECT_EQ( len, 0 );
    // A call with no frames is legal and sends what is pending, which makes it the way to flush
    // the writer at the end.
    ASSERT_EQ( ts_write_frames( f.w, nullptr, 0, &out, &len, &clocks ), 0 );
    std::vector<uint8_t> ts( out, out + len );
    int video_starts = 0;
    // A PES packet begins in a TS packet with the unit start flag set, so counting those on the
    // video PID counts frames. Zero would mean the refused call lost the pending frame, and two
    // that it queued bad[0] as well.
    for( const auto &p : parse_packets( ts ) )
        video_starts += p.pid == 0x100 && p.pusi;
    EXPECT_EQ( video_starts, 1 );
    // A second flush gives nothing, so the frame was removed from the queue when it was sent.
    ASSERT_EQ( ts_write_frames( f.w, nullptr, 0, &out, &len, &clocks ), 0 );
    EXPECT_EQ( len, 0 );
}

TEST( zonte_setup, writer_used_before_set_up_is_refused )
{
    ts_writer_t *w = ts_create_writer();
    ASSERT_TRUE( w );
    uint8_t *out;
    int len;
    int64_t *clocks;
    std::string log = capture_stderr( [&] {
        // The two calls fail in different ways: writing checks for the missing set-up itself,
        // while the video set-up just finds no stream with that PID. Both messages land in one
        // log, so their order matters in the comparison below.
        EXPECT_EQ( ts_write_frames( w, nullptr, 0, &out, &len, &clocks ), -1 );
        EXPECT_EQ( ts_setup_mpegvideo_stream( w, 0x100, 40, 2, 1, 1 ), -1 );
    } );
    EXPECT_EQ( log, "Transport stream is not set up. Call ts_setup_transport_stream \nInvalid PID\n" );
    // Closing has to succeed on a writer that was created but never set up.
    EXPECT_EQ( ts_close_writer( w ), 0 );
}

/* A program map section longer than 1024 bytes cannot be carried: the first
 * call that would send it fails instead of writing a corrupt table. */
TEST( zonte_setup, program_map_too_long_is_refused )
{
    // With the video there are 131 streams. Their fixed entries of 5 bytes each make 655 bytes, so
    // it takes the descriptors on top of them to pass 1024.
    std::vector<int> formats = { AVC_VIDEO };
    for( int i = 0; i < 130; i++ )
        formats.push_back( MPEG2_AUDIO );
    fixture_t f( 0, formats );
    // The set-up itself accepts this many streams; the length is not refused until the table has
    // to be written.
    ASSERT_TRUE( f.w );
    ASSERT_EQ( ts_setup_mpegvideo_stream( f.w, 0x100, 40, 2, 1000000, 1000000 ), 0 );
    std::vector<uint8_t> au = fake_avc_access_unit( 100, true, 1 );
    ts_frame_t fr = frame_on( 0x100, (int)au.size() );
    fr.data = au.data();
    fr.i_dts = fr.i_pts = 90000;
    uint8_t *out;
    int len;
    int64_t *clocks;
    // This call only queues the frame and writes no tables, so it still succeeds. The flush that
    // follows is the first to produce output and is where the error must appear.
    ASSERT_EQ( ts_write_frames( f.w, &fr, 1, &out, &len, &clocks ), 0 );
    std::string log = capture_stderr( [&] { EXPECT_EQ( ts_write_frames( f.w, nullptr, 0, &out, &len, &clocks ), -1 ); } );
    EXPECT_EQ( log, "Program map table too long\n" );
}

/* A refused set-up can be repeated on the same writer with good records. */
TEST( zonte_setup, set_up_again_after_a_refusal )
{
    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams( 2 );
    for( int i = 0; i < 2; i++ )
    {
        streams[i] = {};
        streams[i].i_pid = 0x100 + i;
        streams[i].i_stream_format = AVC_VIDEO;
        streams[i].i_stream_id = 0xE0;
    }
    pp.i_pmt_pid = 0x30;
    pp.i_pcr_pid = 0x100;
    pp.i_num_streams = 2;
    // The records are linked by pointers, mp to pp to the vector's storage, so the vector must not
    // be resized between the two set-up calls.
    pp.streams = streams.data();
    mp.i_num_programs = 1;
    mp.programs = &pp;
    mp.i_muxrate = 2000000;
    ts_writer_t *w = ts_create_writer();
    // The refusal must also leave the writer open for another try. If it were marked as set up
    // here, the second call would fail with "Transport stream already set up".
    std::string log = capture_stderr( [&] { EXPECT_EQ( ts_setup_transport_stream( w, &mp ), -1 ); } );
    EXPECT_EQ( log, "Multiple video streams not allowed\n" );
    // Changing the format in place is enough, because mp still leads to this same record.
    streams[1].i_stream_format = MPEG2_AUDIO;
    EXPECT_EQ( ts_setup_transport_stream( w, &mp ), 0 );
    ASSERT_TRUE( ts_find_stream( w, 0x101 ) );
    // Type 0x04 is that of MPEG-2 audio, so the record comes from the second set-up. One left over
    // from the refused attempt would show 0x1B for AVC.
    EXPECT_EQ( ts_find_stream( w, 0x101 )->i_stream_type, 0x04 );
    ts_close_writer( w );
}
