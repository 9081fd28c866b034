/* Exact bytes: packet headers, PCR, PAT, PMT and descriptors, PES headers and
 * AU_information, long-PMT continuation, null packets. */
#include "libzonte/zonte_internal.h"
#include "tests/support/test_support.h"
#include "tests/zonte/zonte_util.h"

#include <algorithm>
#include <string.h>

using namespace zonte_test;

namespace {

// Checks the muxer's output byte by byte against fixed hex strings, using a small harness that
// owns one writer and collects what it emits. A test adjusts the parameter structs, then calls
// setup() to create the writer, video() to configure the first stream, and run() to feed frames
// and flush. Parameters changed after setup() come too late, because that is where they are handed
// to the writer. The output bytes, one clock value per packet and the captured stderr text stay in
// the harness. Tests then split the bytes with parse_packets and compare headers, sections or
// descriptors as hex text.
struct small_mux
{
    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams;
    ts_writer_t *w = nullptr;
    std::vector<uint8_t> ts;
    std::vector<int64_t> clocks;
    std::string log;

    /* streams: pid, format pairs; the first is the PCR stream unless pcr_pid is given. */
    small_mux( int ts_type, std::vector<std::pair<int, int>> list, int pcr_pid = -1, int pmt_pid = 0x30 )
    {
        // The order of the list matters: its first entry becomes streams[0], which video()
        // configures, so it has to be the video stream in tests that call video().
        for( auto &e : list )
        {
            ts_stream_params_t s = {};
            s.i_pid = e.first;
            s.i_stream_format = e.second;
            s.i_stream_id = ts_is_video_format( e.second ) ? 0xE0 : 0xC0;
            s.i_audio_frame_duration = 2160;
            streams.push_back( s );
        }
        pp.i_pmt_pid = pmt_pid;
        pp.i_program_num = 1;
        // Zero or more counts as a given PID; a negative value falls back to the first stream, so
        // the list must not be empty then. A PID that belongs to no stream, such as 0x1FF, puts
        // the PCR in packets of its own.
        pp.i_pcr_pid = pcr_pid >= 0 ? pcr_pid : list[0].first;
        mp.i_ts_id = 1;
        mp.i_muxrate = 2000000;
        mp.i_ts_type = ts_type;
    }
    bool setup()
    {
        w = make_writer( mp, pp, streams );
        return w != nullptr;
    }
    bool video( int level = 40, int profile = 2 )
    {
        // Level and profile are passed on as plain numbers, so 40 means level 4.0 and 9 stands for
        // level 1b in the tests below.
        return ts_setup_mpegvideo_stream( w, streams[0].i_pid, level, profile, 1000000, 100000 ) == 0;
    }
    /* One call with the frames, then a flush; collects everything. */
    int run( std::vector<ts_frame_t> frames )
    {
        // Gives 0 on success, -1 when a call fails and -2 when the first call already returns
        // output. A failing flush overwrites -2 with -1 and leaves ts and clocks untouched.
        int ret = 0;
        log = capture_stderr( [&] {
            uint8_t *out;
            int len;
            int64_t *c;
            if( ts_write_frames( w, frames.data(), (int)frames.size(), &out, &len, &c ) < 0 )
                ret = -1;
            else if( len )
                ret = -2; /* output lags by one call */
            // A null list with count 0 is the flush. The output of this call is what the tests
            // look at, since the first call is expected to return a length of 0.
            if( ts_write_frames( w, nullptr, 0, &out, &len, &c ) < 0 )
                ret = -1;
            else
            {
                ts.insert( ts.end(), out, out + len );
                // The writer returns one clock value per packet, not per byte. The packet size is
                // asked for because Blu-ray output uses 192 bytes instead of 188; dividing by a
                // fixed 188 would read past the end of the list on long output.
                clocks.insert( clocks.end(), c, c + len / ts_packet_size( w ) );
            }
        } );
        return ret;
    }
    // The harness owns the writer and closes it here, so it must not be copied: two objects would
    // close the same writer.
    ~small_mux() { ts_close_writer( w ); }
};

// Stores only a pointer to the data, with const cast away to fit the field. The vector must
// therefore outlive the frame, and a temporary must not be passed.
ts_frame_t frame( int pid, const std::vector<uint8_t> &data, int64_t dts, int64_t pts )
{
    ts_frame_t f = {};
    f.i_pid = pid;
    f.data = (uint8_t *)data.data();
    f.i_size = (int)data.size();
    f.i_dts = dts;
    f.i_pts = pts;
    return f;
}

std::vector<uint8_t> bytes( const uint8_t *p, size_t n )
{
    return std::vector<uint8_t>( p, p + n );
}

/* The first PMT section found on pid. */
std::vector<uint8_t> first_section( const std::vector<packet_t> &pk, int pid )
{
    // Serves the PAT on PID 0 as well as PMTs. Only the packet where the section starts is read,
    // so the section has to end inside it; the long PMT test joins its packets by hand instead.
    // With no match the result is empty.
    for( const auto &p : pk )
        if( p.pid == pid && p.pusi && p.payload )
        {
            // The first payload byte is the pointer field, the number of bytes to skip before the
            // section starts. With the usual 0 the section starts at payload + 1.
            const uint8_t *s = p.payload + 1 + p.payload[0];
            // The 12-bit length counts the bytes after the first three, CRC included. For a PAT
            // starting 00 B0 0D it is 13, giving 16 bytes in total.
            int len = ( ( s[1] & 0x0F ) << 8 ) | s[2];
            return bytes( s, 3 + len );
        }
    return {};
}

// Returns the needle when it is found and the whole section otherwise, so that a failed EXPECT_EQ
// prints the section that was really written. The match is on text, so the needle needs the same
// spacing and upper-case digits as hex().
std::string find_hex( const std::vector<uint8_t> &section, const std::string &needle )
{
    std::string h = hex( section.data(), section.size() );
    return h.find( needle ) != std::string::npos ? needle : h;
}

} // namespace

TEST( zonte_bytes, crc32_of_the_pat_section )
{
    // A one-program PAT without its CRC. Both functions are held to the same known value first,
    // since comparing them only with each other would miss a mistake they share. The value returns
    // as EE D2 F2 31 in the PAT packet of the next test.
    const uint8_t pat[12] = { 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x30 };
    EXPECT_EQ( ts_crc32( pat, 12 ), 0xEED2F231u );
    EXPECT_EQ( crc32_mpeg2( pat, 12 ), 0xEED2F231u );
    pellix_test::rng_t rng( pellix_test::test_seed() );
    for( int n = 0; n < 64; n++ )
    {
        std::vector<uint8_t> d( rng.range( 0, 1100 ) );
        for( auto &b : d )
            b = (uint8_t)rng.next();
        ASSERT_EQ( ts_crc32( d.data(), d.size() ), crc32_mpeg2( d.data(), d.size() ) ) << d.size();
    }
}

TEST( zonte_bytes, start_up_pcr_pat_pmt_and_first_pes )
{
    // Follows the first four slots: PCR, PAT, PMT, then video. A change in start-up order shows up
    // here first.
    small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } } );
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> au = fake_avc_access_unit( 1000, true, 3 );
    /* Sent at once: its DTS is the send lead (9000 ticks) after the start. */
    ts_frame_t f = frame( 0x100, au, 9000, 9000 );
    f.b_random_access = 1;
    f.b_priority = 1;
    ASSERT_EQ( m.run( { f } ), 0 ) << m.log;
    EXPECT_EQ( m.log, "" );
    std::vector<packet_t> pk = parse_packets( m.ts );
    ASSERT_GE( pk.size(), 4u );

    /* PCR-only packet on the fresh video PID: counter 15, 183-byte field, PCR of slot 0. */
    EXPECT_EQ( hex( pk[0].raw, 6 ), "47 01 00 2F B7 10" );
    ASSERT_TRUE( pk[0].has_pcr );
    // The PCR is 900002 * 300 + 156 = 270000756, which is 756 ticks past the 10 s clock offset. At
    // 2 Mbit/s a bit lasts 13.5 ticks, so that is 56 bits into slot 0.
    EXPECT_EQ( pk[0].pcr / 300, 900002 );
    EXPECT_EQ( pk[0].pcr % 300, 156 );
    // The end of slot 0: 270000000 plus 1504 bits * 13.5 ticks = 20304.
    EXPECT_EQ( m.clocks[0], 270020304 );
    // Header (4), length and flags (2) and PCR (6) take 12 bytes; the rest of the adaptation field
    // is stuffing.
    for( int i = 12; i < 188; i++ )
        ASSERT_EQ( pk[0].raw[i], 0xFF ) << i;

    // Four header bytes, a zero pointer field and the 16-byte section make 21 bytes, and FF fills
    // the packet from there.
    EXPECT_EQ( hex( pk[1].raw, 21 ), "47 40 00 10 00 00 B0 0D 00 01 C1 00 00 00 01 E0 30 EE D2 F2 31" );
    for( int i = 21; i < 188; i++ )
        ASSERT_EQ( pk[1].raw[i], 0xFF ) << i;
    EXPECT_EQ( pk[2].pid, 0x30 );

    /* First video packet: random access, priority and PCR, then the PES header. */
    const packet_t &v = pk[3];
    EXPECT_EQ( v.pid, 0x100 );
    EXPECT_TRUE( v.pusi );
    // The PCR-only packet carried 15 without using up a number, so the first packet with payload
    // starts at 0.
    EXPECT_EQ( v.cc, 0 );
    // 0x40 random access, 0x20 priority and 0x10 PCR.
    EXPECT_EQ( v.af_flags, 0x70 );
    ASSERT_TRUE( v.payload );
    // Equal DTS and PTS give a PTS alone (80, 5 bytes). It is 9000 + 900000 = 909000 = 27 * 32768
    // + 24264; shifted left with a marker bit these parts become 00 37 and BD 91. The PES length
    // stays 0, which is allowed for video.
    EXPECT_EQ( hex( v.payload, 14 ), "00 00 01 E0 00 00 87 80 05 21 00 37 BD 91" );
}

TEST( zonte_bytes, pes_header_with_dts_and_flags_without_priority )
{
    small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } } );
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> au = fake_avc_access_unit( 500, true, 3 );
    ts_frame_t f = frame( 0x100, au, 0, 3003 );
    f.b_random_access = 1;
    ASSERT_EQ( m.run( { f } ), 0 );
    std::vector<packet_t> pk = parse_packets( m.ts );
    ASSERT_GE( pk.size(), 4u );
    EXPECT_EQ( pk[3].af_flags, 0x50 );
    // With PTS and DTS different both are written: C0 and 0A, ten bytes. The PTS field starts with
    // 31 and holds 903003, the DTS field starts with 11 and holds 900000.
    EXPECT_EQ( hex( pk[3].payload, 19 ), "00 00 01 E0 00 00 87 C0 0A 31 00 37 8E B7 11 00 37 77 41" );
    /* DTS 0 lies before the first slot: reported once, the frame still goes out. */
    EXPECT_NE( m.log.find( "packets sent after their dts" ), std::string::npos ) << m.log;
}

TEST( zonte_bytes, audio_pes_length_and_cablelabs_discontinuity )
{
    small_mux m( TS_TYPE_CABLELABS, { { 0x100, AVC_VIDEO }, { 0x101, MPEG2_AUDIO } } );
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> a = fake_mp2_frame( 1 );
    ASSERT_EQ( m.run( { frame( 0x101, a, 9000, 9000 ) } ), 0 ) << m.log;
    std::vector<packet_t> pk = parse_packets( m.ts );
    // The PCR flag 0x10 plus the discontinuity flag 0x80, which the generic type does not set on
    // its first packet.
    EXPECT_EQ( pk[0].af_flags, 0x90 );
    bool found = false;
    for( const auto &p : pk )
        if( p.pid == 0x101 && p.pusi )
        {
            found = true;
            /* PES_packet_length = 768 + 3 + 5 */
            EXPECT_EQ( hex( p.payload, 9 ), "00 00 01 C0 03 08 87 80 05" );
        }
    EXPECT_TRUE( found );
}

TEST( zonte_bytes, pat_with_network_pid )
{
    small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } } );
    // Has to be set before setup(). The network entry uses program number 0 and comes before
    // program 1; its four bytes raise the section length from 0D to 11.
    m.mp.i_network_pid = 0x10;
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> au = fake_avc_access_unit( 100, true, 3 );
    ASSERT_EQ( m.run( { frame( 0x100, au, 90000, 90000 ) } ), 0 );
    std::vector<uint8_t> pat = first_section( parse_packets( m.ts ), 0 );
    ASSERT_EQ( pat.size(), 20u );
    EXPECT_EQ( hex( pat.data(), 16 ), "00 B0 11 00 01 C1 00 00 00 00 E0 10 00 01 E0 30" );
    EXPECT_EQ( crc32_mpeg2( pat.data(), pat.size() ), 0u ); /* CRC over a section with its CRC is 0 */
}

TEST( zonte_bytes, pmt_descriptors )
{
    struct pmt_case
    {
        const char *name;
        int ts_type;
        std::vector<std::pair<int, int>> streams;
        int level, profile;
        bool is_3d;
        std::string expect;
    };
    // The expected text is only a part of the section, chosen to include length bytes where these
    // matter. In the first case F0 09 covers 06 01 01 (3 bytes) and the AVC descriptor (6). Level
    // 1b is written as 0B with constraint bit 0x10 for Baseline and Main (C0 becomes D0, 40
    // becomes 50), but as plain 09 for High.
    const pmt_case cases[] = {
        { "generic AVC", 0, { { 0x31, AVC_VIDEO } }, 40, 2, false,
          "02 B0 1B 00 01 C1 00 00 E0 31 F0 00 1B E0 31 F0 09 06 01 01 28 04 64 00 28 3F" },
        { "3D program", 0, { { 0x31, AVC_VIDEO } }, 40, 2, true, "28 04 64 00 28 1F" },
        { "High 4:2:2 Intra", 0, { { 0x31, AVC_VIDEO } }, 40, 7, false, "28 04 7A 10 28 3F" },
        { "High 4:2:2", 0, { { 0x31, AVC_VIDEO } }, 40, 4, false, "28 04 7A 00 28 3F" },
        { "Baseline", 0, { { 0x31, AVC_VIDEO } }, 30, 0, false, "28 04 42 C0 1E 3F" },
        { "level 1b Baseline as in the SPS", 0, { { 0x31, AVC_VIDEO } }, 9, 0, false, "28 04 42 D0 0B 3F" },
        { "level 1b Main", 0, { { 0x31, AVC_VIDEO } }, 9, 1, false, "28 04 4D 50 0B 3F" },
        { "level 1b High", 0, { { 0x31, AVC_VIDEO } }, 9, 2, false, "28 04 64 00 09 3F" },
        { "DVB AC-3", 1, { { 0x31, AVC_VIDEO }, { 0x32, AC3_AUDIO } }, 40, 2, false,
          "06 E0 32 F0 0C 06 01 01 05 04 41 43 2D 33 6A 01 00" },
        { "generic AC-3", 0, { { 0x31, AVC_VIDEO }, { 0x32, AC3_AUDIO } }, 40, 2, false,
          "81 E0 32 F0 0C 06 01 01 05 04 41 43 2D 33 6A 01 00" },
        { "DVB E-AC-3", 1, { { 0x31, AVC_VIDEO }, { 0x32, EAC3_AUDIO } }, 40, 2, false, "06 E0 32 F0 06 06 01 01 7A 01 00" },
        { "Blu-ray E-AC-3", 5, { { 0x31, AVC_VIDEO }, { 0x32, EAC3_AUDIO } }, 40, 2, false, "84 E0 32 F0 06 06 01 01 81 01 00" },
        { "CableLabs program info", 2, { { 0x31, AVC_VIDEO } }, 40, 2, false, "E0 31 F0 06 05 04 53 43 54 45 1B" },
        { "CableLabs 3D", 2, { { 0x31, AVC_VIDEO } }, 40, 2, true, "F0 09 05 04 53 43 54 45 E8 01 80 1B" },
        { "ATSC smoothing buffer", 3, { { 0x31, AVC_VIDEO } }, 40, 2, false, "F0 0E 05 04 47 41 39 34 10 06 D2 34 56 C0 00 01 1B" },
        { "Blu-ray HDMV registration", 5, { { 0x31, AVC_VIDEO } }, 40, 2, false,
          "F0 06 05 04 48 44 4D 56 1B E0 31 F0 13 06 01 01 28 04 64 00 28 3F 05 08 48 44 4D 56 FF 1B 61 3F" },
        { "302M", 0, { { 0x31, AVC_VIDEO }, { 0x32, SMPTE_302M_AUDIO } }, 40, 2, false, "06 E0 32 F0 09 06 01 01 05 04 42 53 53 44" },
        { "LU-A has no alignment descriptor", 0, { { 0x31, AVC_VIDEO }, { 0x32, LU_A_DATA } }, 40, 2, false, "06 E0 32 F0 06 05 04 4C 55 2D 41" },
        { "VANC", 0, { { 0x31, AVC_VIDEO }, { 0x32, VANC_DATA } }, 40, 2, false, "F0 0B 06 01 01 05 04 56 41 4E 43 C4 00" },
    };
    for( const auto &c : cases )
    {
        small_mux m( c.ts_type, c.streams );
        m.pp.b_is_3dtv = c.is_3d;
        // Set in all cases, though only the ATSC one expects it. The 22-bit rate sits below two
        // set bits, so 0x123456 becomes D2 34 56, and size 1 becomes C0 00 01.
        m.pp.i_sb_leak_rate = 0x123456;
        m.pp.i_sb_size = 1;
        // These end up in the HDMV registration: format 6 and rate 1 share the byte 61, and aspect
        // ratio 3 gives 3F with its low half set.
        m.streams[0].i_hdmv_video_format = 6;
        m.streams[0].i_hdmv_frame_rate = 1;
        m.streams[0].i_hdmv_aspect_ratio = 3;
        ASSERT_TRUE( m.setup() ) << c.name;
        ASSERT_TRUE( m.video( c.level, c.profile ) ) << c.name;
        std::vector<uint8_t> au = fake_avc_access_unit( 100, true, 3 );
        ASSERT_EQ( m.run( { frame( 0x31, au, 90000, 90000 ) } ), 0 ) << c.name;
        // Type 5 is the Blu-ray one, whose packets have four bytes in front of the sync byte that
        // the parser must skip.
        std::vector<uint8_t> pmt = first_section( parse_packets( m.ts, c.ts_type == 5 ? 4 : 0 ), 0x30 );
        ASSERT_FALSE( pmt.empty() ) << c.name;
        EXPECT_EQ( crc32_mpeg2( pmt.data(), pmt.size() ), 0u ) << c.name;
        EXPECT_EQ( find_hex( pmt, c.expect ), c.expect ) << c.name;
    }
}

TEST( zonte_bytes, atsc_ac3_descriptor_from_the_first_frame )
{
    small_mux m( TS_TYPE_ATSC, { { 0x31, AVC_VIDEO }, { 0x32, AC3_AUDIO } } );
    ASSERT_TRUE( m.setup() && m.video() );
    // No set-up call is made for the AC-3 stream, so the descriptor values can come only from this
    // frame's header; the PMT has to be written after the frame is taken in.
    std::vector<uint8_t> ac3 = fake_ac3_frame( 2 );
    ac3[4] = ( 1 << 6 ) | 20; /* fscod 1, frame-size code 20 */
    ac3[5] = 8 << 3;          /* bsid 8, bsmod 0 */
    ac3[6] = ( 7 << 5 ) | 1;  /* acmod 7, surround high bit */
    ac3[7] &= 0x7F;
    ASSERT_EQ( m.run( { frame( 0x32, ac3, 90000, 90000 ) } ), 0 );
    std::vector<uint8_t> pmt = first_section( parse_packets( m.ts ), 0x30 );
    // In 28, fscod 1 stands above the five bits of bsid 8. The upper six bits of 2A hold
    // frame-size code 20 halved to 10. 0F is acmod 7 shifted left by one with the low bit set.
    EXPECT_EQ( find_hex( pmt, "05 04 41 43 2D 33 81 03 28 2A 0F" ), "05 04 41 43 2D 33 81 03 28 2A 0F" );
}

TEST( zonte_bytes, dvb_service_descriptors )
{
    small_mux m( TS_TYPE_DVB, { { 0x31, AVC_VIDEO }, { 0x32, DVB_SUBTITLE }, { 0x33, DVB_TELETEXT }, { 0x34, DVB_VBI },
                                { 0x35, AAC_ADTS_AUDIO }, { 0x36, AAC_LATM_AUDIO } } );
    m.streams[1].b_has_stream_identifier = 1;
    m.streams[1].i_stream_identifier = 0x105; /* low 8 bits */
    m.streams[0].b_dvb_au = 1;
    ASSERT_TRUE( m.setup() && m.video() );
    // Gives 59 08: three language letters, the type 10, then both page ids as 16-bit values.
    ts_dvb_subtitle_t sub = { { 'd', 'e', 'u', 0 }, 0x10, 0x1234, 0x5678 };
    ASSERT_EQ( ts_setup_dvb_subtitles( m.w, 0x32, 0, 1, &sub ), 0 );
    // Type 2 and magazine 1 share a byte: 2 * 8 + 1 = 0x11.
    ts_dvb_teletext_t tt = { { 'e', 'n', 'g', 0 }, 2, 1, 0x88 };
    ASSERT_EQ( ts_setup_dvb_teletext( m.w, 0x33, 1, &tt ), 0 );
    ts_dvb_vbi_line_t lines[2] = { { 1, 7 }, { 0, 21 } };
    ts_dvb_vbi_service_t svc = { 1, 2, lines };
    ASSERT_EQ( ts_setup_dvb_vbi( m.w, 0x34, 1, &svc ), 0 );
    // The same teletext call on a VBI stream yields tag 46 instead of 56 and follows the VBI data
    // descriptor.
    ASSERT_EQ( ts_setup_dvb_teletext( m.w, 0x34, 1, &tt ), 0 );
    ASSERT_EQ( ts_setup_mpeg4_aac_stream( m.w, 0x35, 0x51, 2 ), 0 );
    ASSERT_EQ( ts_setup_mpeg2_aac_stream( m.w, 0x36, 1, 2 ), 0 );
    std::vector<uint8_t> au = fake_avc_access_unit( 100, true, 3 );
    ASSERT_EQ( m.run( { frame( 0x31, au, 90000, 90000 ) } ), 0 );
    std::vector<uint8_t> pmt = first_section( parse_packets( m.ts ), 0x30 );
    for( std::string e : { std::string( "06 01 01 70 01 02 28 04" ), std::string( "52 01 05 59 08 64 65 75 10 12 34 56 78" ),
                           std::string( "56 05 65 6E 67 11 88" ), std::string( "45 04 01 02 E7 D5 46 05 65 6E 67 11 88" ),
                           std::string( "0F E0 35 F0 06 06 01 01 7C 01 51" ), std::string( "11 E0 36 F0 08 06 01 01 2B 03 01 02 00" ) } )
        EXPECT_EQ( find_hex( pmt, e ), e );
}

TEST( zonte_bytes, long_pmt_continues_in_queued_packets )
{
    /* 27 streams with language descriptors give a 400-byte section. */
    std::vector<std::pair<int, int>> list = { { 0x100, AVC_VIDEO } };
    for( int i = 0; i < 26; i++ )
        list.push_back( { 0x101 + i, MPEG2_AUDIO } );
    small_mux m( TS_TYPE_GENERIC, list );
    for( auto &s : m.streams )
    {
        s.b_write_lang_code = 1;
        // Copies the terminating zero along with the three letters.
        memcpy( s.lang_code, "fra", 4 );
    }
    ASSERT_TRUE( m.setup() && m.video() );
    uint8_t section[1024];
    // Built straight from the writer before any frame is sent, as the reference for the section
    // put together from packets below.
    ASSERT_EQ( ts_build_pmt_section( m.w, m.w->program, section, sizeof(section) ), 400 );

    std::vector<uint8_t> au = fake_avc_access_unit( 3000, true, 3 );
    ASSERT_EQ( m.run( { frame( 0x100, au, 90000, 90000 ) } ), 0 );
    std::vector<packet_t> pk = parse_packets( m.ts );
    // Holds pointers into pk, which must stay alive and unchanged while they are used.
    std::vector<const packet_t *> pmt;
    for( const auto &p : pk )
        if( p.pid == 0x30 )
            pmt.push_back( &p );
    ASSERT_GE( pmt.size(), 3u );
    EXPECT_TRUE( pmt[0]->pusi );
    EXPECT_FALSE( pmt[1]->pusi );
    EXPECT_FALSE( pmt[2]->pusi );
    // The counter has to run on across the continuation packets even when packets of other PIDs
    // stand between them.
    EXPECT_EQ( pmt[1]->cc, ( pmt[0]->cc + 1 ) & 15 );
    EXPECT_EQ( pmt[2]->cc, ( pmt[0]->cc + 2 ) & 15 );
    // The pointer field takes one byte of the first packet only, so the section splits as 183 +
    // 184 + 33 = 400.
    std::vector<uint8_t> joined( pmt[0]->payload + 1, pmt[0]->payload + 184 );
    joined.insert( joined.end(), pmt[1]->payload, pmt[1]->payload + 184 );
    joined.insert( joined.end(), pmt[2]->payload, pmt[2]->payload + 33 );
    EXPECT_EQ( joined, bytes( section, 400 ) );
    // What remains of the third packet is stuffing; no other section starts there.
    for( int i = 33; i < 184; i++ )
        ASSERT_EQ( pmt[2]->payload[i], 0xFF );
}

TEST( zonte_bytes, au_information_and_random_access_on_keyframes )
{
    struct au_case
    {
        const char *name;
        bool own_pcr;
        int level, profile;
        bool pulldown;
        int flags;
        std::string data;
    };
    // Flag 0x02 announces private data and 0x10 appears only when this stream carries the PCR. In
    // the data, the 8 of 28 is frame_type, 00 0D BB A0 is PTS 0 plus the 900000 offset, and 03 is
    // the frame rate code. The last three bytes of the unpulled cases match the AVC descriptor in
    // the PMT. Pulldown adds two bytes, so both lengths grow by 2.
    const au_case cases[] = {
        { "IDR on the PCR stream", false, 40, 2, false, 0x72, "0C 02 0A 28 CE 00 0D BB A0 03 64 00 28" },
        { "PCR on its own PID", true, 40, 2, false, 0x62, "0C 02 0A 28 CE 00 0D BB A0 03 64 00 28" },
        { "pulldown", true, 40, 2, true, 0x62, "0E 02 0C 28 CE 00 0D BB A0 03 64 00 28 80 05" },
        { "level 1b Baseline", true, 9, 0, false, 0x62, "0C 02 0A 28 CE 00 0D BB A0 03 42 D0 0B" },
    };
    for( const auto &c : cases )
    {
        small_mux m( TS_TYPE_DVB, { { 0x100, AVC_VIDEO } }, c.own_pcr ? 0x1FF : -1 );
        m.streams[0].b_dvb_au = 1;
        m.streams[0].i_dvb_au_frame_rate = 3;
        ASSERT_TRUE( m.setup() && m.video( c.level, c.profile ) ) << c.name;
        std::vector<uint8_t> au = fake_avc_access_unit( 1000, true, 3 );
        ts_frame_t f = frame( 0x100, au, 0, 0 );
        f.b_random_access = 1;
        f.b_priority = 1;
        f.frame_type = 8;
        f.i_ref_pic_idc = 3;
        f.b_write_pulldown_info = c.pulldown;
        // Set in all cases but expected in the output (80 05) only when b_write_pulldown_info is
        // set.
        f.i_pic_struct = 5;
        ASSERT_EQ( m.run( { f } ), 0 );
        for( const auto &p : parse_packets( m.ts ) )
            if( p.pid == 0x100 && p.pusi )
            {
                EXPECT_EQ( p.af_flags, c.flags ) << c.name;
                // Skips the flags byte and, if there is one, the six PCR bytes, to land on the
                // private data length.
                const uint8_t *priv = p.af + 1 + ( p.has_pcr ? 6 : 0 );
                // Hex text of n bytes has 3n - 1 characters, so dividing by 3 and adding 1 gives n
                // back: 38 characters are 13 bytes.
                EXPECT_EQ( hex( priv, c.data.size() / 3 + 1 ), c.data ) << c.name;
            }
    }
}

/* With the PCR elsewhere and no AU_information, a keyframe's first packet
 * still gets an adaptation field with its indicators; other frames none. */
TEST( zonte_bytes, random_access_without_pcr_on_the_stream )
{
    small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO }, { 0x101, MPEG2_AUDIO } }, 0x1FF );
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> key = fake_avc_access_unit( 1000, true, 3 ), other = fake_avc_access_unit( 1000, false, 4 );
    std::vector<uint8_t> a = fake_mp2_frame( 5 );
    ts_frame_t f0 = frame( 0x100, key, 90000, 90000 ), f1 = frame( 0x100, other, 93600, 93600 );
    ts_frame_t f2 = frame( 0x101, a, 90000, 90000 );
    f0.b_random_access = 1;
    f2.b_random_access = 1;
    f2.b_priority = 1;
    ASSERT_EQ( m.run( { f0, f1, f2 } ), 0 );
    std::vector<int> first_flags;
    for( const auto &p : parse_packets( m.ts ) )
        if( ( p.pid == 0x100 || p.pid == 0x101 ) && p.pusi )
            first_flags.push_back( p.pid << 8 | ( p.af_length >= 1 ? p.af_flags : 0 ) );
    ASSERT_EQ( first_flags.size(), 3u );
    // Sorting makes the check independent of the order in which audio and video are sent.
    std::sort( first_flags.begin(), first_flags.end() );
    EXPECT_EQ( first_flags[0], 0x100 << 8 );        /* the other frame */
    EXPECT_EQ( first_flags[1], 0x100 << 8 | 0x40 ); /* keyframe */
    EXPECT_EQ( first_flags[2], 0x101 << 8 | 0x60 ); /* audio with priority */
}

TEST( zonte_bytes, continuity_counters_and_last_packet_stuffing )
{
    // The field length is 184 - left - 1, as the length byte takes one byte itself. With 183 bytes
    // left the length byte alone fills the gap (0); with 100 it is 83; with 184 there is no field,
    // shown as -1.
    struct { int left; int af_length; } tails[] = { { 183, 0 }, { 182, 1 }, { 100, 83 }, { 184, -1 } };
    for( const auto &t : tails )
    {
        // The PCR goes on another PID, since a PCR in these packets would take payload room and
        // change the count of 20.
        small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } }, 0x1FF );
        ASSERT_TRUE( m.setup() && m.video() );
        /* 20 packets: 14 bytes of PES header, then data, the last packet holding t.left bytes. */
        std::vector<uint8_t> au( 19 * 184 + t.left - 14, 0x55 );
        ASSERT_EQ( m.run( { frame( 0x100, au, 90000, 90000 ) } ), 0 );
        std::vector<const packet_t *> v;
        std::vector<packet_t> pk = parse_packets( m.ts );
        for( const auto &p : pk )
            if( p.pid == 0x100 )
                v.push_back( &p );
        ASSERT_EQ( v.size(), 20u ) << t.left;
        // Twenty packets take the counter past its wrap: 0 to 15, then 0 to 3.
        for( size_t i = 0; i < v.size(); i++ )
            ASSERT_EQ( v[i]->cc, (int)( i & 15 ) ) << i;
        EXPECT_EQ( v[19]->af_length, t.af_length ) << t.left;
        EXPECT_EQ( v[19]->payload_size, t.left ) << t.left;
        if( t.af_length > 1 )
        {
            EXPECT_EQ( v[19]->af_flags, 0 );
        }
    }
}

TEST( zonte_bytes, packet_header_counter_rules )
{
    small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } } );
    ASSERT_TRUE( m.setup() );
    uint8_t buf[64];
    ts_bitstream_t bs;
    int cc = 0;
    ts_bs_init( &bs, buf, sizeof(buf) );
    // Control value 2 means no payload: the header carries the previous count, (0 - 1) & 15 = 15,
    // and the counter stays as it is.
    ts_write_packet_header( m.w, &bs, 0, 0x100, 2, &cc );
    EXPECT_EQ( buf[3], 0x2F );
    EXPECT_EQ( cc, 0 );
    cc = 15;
    // With payload the current count is written first and then advanced, here from 15 round to 0.
    ts_write_packet_header( m.w, &bs, 1, 0x1FFF, 1, &cc );
    EXPECT_EQ( hex( buf + 4, 4 ), "47 5F FF 1F" );
    EXPECT_EQ( cc, 0 );
    /* Fields are masked to their widths: an oversized PID does not touch the flags. */
    ts_write_packet_header( m.w, &bs, 0, 0x3FFFF, 1, &cc );
    EXPECT_EQ( hex( buf + 8, 4 ), "47 1F FF 10" );
}

TEST( zonte_bytes, null_packets_only_with_cbr )
{
    for( int cbr = 0; cbr < 2; cbr++ )
    {
        small_mux m( TS_TYPE_GENERIC, { { 0x100, AVC_VIDEO } } );
        m.mp.b_cbr = cbr;
        ASSERT_TRUE( m.setup() && m.video() );
        std::vector<uint8_t> au = fake_avc_access_unit( 1000, true, 3 );
        // A frame due two seconds in leaves idle slots ahead of it, which is where null packets
        // can appear.
        ASSERT_EQ( m.run( { frame( 0x100, au, 180000, 180000 ) } ), 0 );
        int nulls = 0;
        for( const auto &p : parse_packets( m.ts ) )
            if( p.pid == 0x1FFF )
            {
                nulls++;
                // The counter nibble is 0 in each null packet: it does not advance on PID 0x1FFF.
                ASSERT_EQ( hex( p.raw, 4 ), "47 1F FF 10" );
                for( int i = 4; i < 188; i++ )
                    ASSERT_EQ( p.raw[i], 0xFF );
            }
        if( cbr )
        {
            EXPECT_GT( nulls, 0 );
            /* Every slot is a packet: the clock list advances by one slot each. */
            for( size_t i = 1; i < m.clocks.size(); i++ )
                ASSERT_NEAR( (double)( m.clocks[i] - m.clocks[i - 1] ), 20304.0, 1.0 );
        }
        else
            EXPECT_EQ( nulls, 0 );
    }
}

TEST( zonte_bytes, blu_ray_packets_have_a_prefix )
{
    small_mux m( TS_TYPE_BLU_RAY, { { 0x100, AVC_VIDEO } } );
    ASSERT_TRUE( m.setup() && m.video() );
    std::vector<uint8_t> au = fake_avc_access_unit( 1000, true, 3 );
    ASSERT_EQ( m.run( { frame( 0x100, au, 90000, 90000 ) } ), 0 );
    ASSERT_EQ( m.ts.size() % 192, 0u );
    // Four prefix bytes, all zero here, come before the sync byte 47, so packets repeat every 4 +
    // 188 = 192 bytes.
    for( size_t off = 0; off < m.ts.size(); off += 192 )
        ASSERT_EQ( hex( &m.ts[off], 5 ), "00 00 00 00 47" ) << off;
}
