/* Scheduler behaviour: deferred audio, flush, late packets, buffer gating,
 * output growth and counters. */
#include "libzonte/zonte_internal.h"
#include "tests/support/test_support.h"
#include "tests/zonte/zonte_util.h"

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <stdio.h>
#include <string.h>

using namespace zonte_test;

namespace {

struct writer_t
{
    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams;
    ts_writer_t *w = nullptr;
    std::vector<uint8_t> ts;
    std::vector<int64_t> clocks;

    writer_t( int muxrate, std::vector<std::pair<int, int>> list, int pcr_period = 0 )
    {
        mp.i_pcr_period = pcr_period;
        for( auto &e : list )
        {
            ts_stream_params_t s = {};
            s.i_pid = e.first;
            s.i_stream_format = e.second;
            s.i_stream_id = ts_is_video_format( e.second ) ? 0xE0 : 0xC0;
            s.i_audio_frame_duration = 2160;
            streams.push_back( s );
        }
        pp.i_pmt_pid = 0x30;
        pp.i_program_num = 1;
        pp.i_pcr_pid = list[0].first;
        mp.i_muxrate = muxrate;
        w = make_writer( mp, pp, streams );
    }
    int write( std::vector<ts_frame_t> frames )
    {
        uint8_t *out;
        int len;
        int64_t *c;
        int ret = ts_write_frames( w, frames.data(), (int)frames.size(), &out, &len, &c );
        if( ret == 0 )
        {
            ts.insert( ts.end(), out, out + len );
            if( len )
                clocks.insert( clocks.end(), c, c + len / 188 );
        }
        return ret;
    }
    ~writer_t() { ts_close_writer( w ); }

    /* PES payloads per PID, reassembled from the packets. */
    std::map<int, std::vector<std::vector<uint8_t>>> pes() const
    {
        std::map<int, std::vector<std::vector<uint8_t>>> m;
        for( const auto &p : parse_packets( ts ) )
        {
            if( p.pid < 0x100 || p.pid == 0x1FFF || !p.payload )
                continue;
            auto &v = m[p.pid];
            if( p.pusi )
                v.emplace_back();
            if( !v.empty() )
                v.back().insert( v.back().end(), p.payload, p.payload + p.payload_size );
        }
        return m;
    }
};

ts_frame_t frame( int pid, const std::vector<uint8_t> &data, int64_t dts )
{
    ts_frame_t f = {};
    f.i_pid = pid;
    f.data = (uint8_t *)data.data();
    f.i_size = (int)data.size();
    f.i_dts = f.i_pts = dts;
    return f;
}

/* The frame data of a PES (after its header). */
std::vector<uint8_t> pes_data( const std::vector<uint8_t> &pes )
{
    return std::vector<uint8_t>( pes.begin() + 9 + pes[8], pes.end() );
}

} // namespace

/* Audio far ahead of the video is deferred from call to call, more PES than
 * the frames of the call that takes them in; nothing is lost or repeated and
 * the flush sends even audio whose time has not come. */
TEST( zonte_mux, deferred_audio_of_two_streams_survives_every_call )
{
    writer_t t( 2000000, { { 0x100, AVC_VIDEO }, { 0x101, MPEG2_AUDIO }, { 0x102, MPEG2_AUDIO } } );
    ASSERT_TRUE( t.w );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 1000000, 100000 ), 0 );
    std::vector<std::vector<uint8_t>> audio;
    for( int k = 0; k < 40; k++ )
        audio.push_back( fake_mp2_frame( 100 + k ) );
    std::vector<uint8_t> v0 = fake_avc_access_unit( 2000, true, 1 ), v1 = fake_avc_access_unit( 2000, false, 2 ),
                         v2 = fake_avc_access_unit( 2000, false, 3 );

    std::vector<ts_frame_t> first = { frame( 0x100, v0, 9000 ) };
    for( int k = 0; k < 20; k++ )
    {
        /* 2 s and later: long after the video frames. */
        first.push_back( frame( 0x101, audio[k], 180000 + k * 2160 ) );
        first.push_back( frame( 0x102, audio[20 + k], 180000 + k * 2160 ) );
    }
    std::string log = capture_stderr( [&] {
        ASSERT_EQ( t.write( first ), 0 );
        ASSERT_EQ( t.write( { frame( 0x100, v1, 12600 ) } ), 0 );
        ASSERT_EQ( t.write( { frame( 0x100, v2, 16200 ) } ), 0 );
        /* Until now the audio kept moving to the next call. */
        auto sofar = t.pes();
        EXPECT_EQ( sofar[0x101].size(), 0u );
        ASSERT_EQ( t.write( {} ), 0 );
    } );
    EXPECT_EQ( log, "" );
    auto m = t.pes();
    ASSERT_EQ( m[0x100].size(), 3u );
    EXPECT_EQ( pes_data( m[0x100][2] ), v2 );
    ASSERT_EQ( m[0x101].size(), 20u );
    ASSERT_EQ( m[0x102].size(), 20u );
    for( int k = 0; k < 20; k++ )
    {
        EXPECT_EQ( pes_data( m[0x101][k] ), audio[k] ) << k;
        EXPECT_EQ( pes_data( m[0x102][k] ), audio[20 + k] ) << k;
    }
}

/* A mux rate too low for the video: one warning with the count, and every
 * frame still goes out. */
TEST( zonte_mux, late_packets_give_one_warning_and_the_multiplex_goes_on )
{
    writer_t t( 1000000, { { 0x100, AVC_VIDEO } } );
    ASSERT_TRUE( t.w );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 2000000, 200000 ), 0 );
    std::vector<std::vector<uint8_t>> au;
    for( int i = 0; i < 25; i++ )
        au.push_back( fake_avc_access_unit( 20000, i == 0, 10 + i ) ); /* 4 Mbit/s at 25 fps */
    std::vector<ts_frame_t> frames;
    for( int i = 0; i < 25; i++ )
        frames.push_back( frame( 0x100, au[i], 9000 + i * 3600 ) );
    std::string log = capture_stderr( [&] {
        ASSERT_EQ( t.write( frames ), 0 );
        ASSERT_EQ( t.write( {} ), 0 );
    } );
    long long count = 0, dts = 0, pcr = 0;
    int pid = 0;
    ASSERT_EQ( sscanf( log.c_str(), "\n %lld packets sent after their dts (mux rate too low?), first on pid: %i dts: %lld pcr: %lld \n",
                       &count, &pid, &dts, &pcr ), 4 ) << log;
    EXPECT_EQ( std::count( log.begin(), log.end(), '\n' ), 2 ) << log;
    EXPECT_GT( count, 100 );
    EXPECT_EQ( pid, 0x100 );
    EXPECT_LT( dts, pcr );
    auto m = t.pes();
    ASSERT_EQ( m[0x100].size(), 25u );
    for( int i = 0; i < 25; i++ )
        EXPECT_EQ( pes_data( m[0x100][i] ), au[i] ) << i;
    /* The flush carried 0.5 MB: more than the one second of multiplex the
     * output buffer starts with. */
    EXPECT_GT( t.ts.size(), 125000u );
}

/* The transport buffer drains at Rx: packets of an MPEG audio stream (2 Mbit/s)
 * are at least 752 us apart in a 20 Mbit/s multiplex. */
TEST( zonte_mux, transport_buffer_paces_each_stream )
{
    writer_t t( 20000000, { { 0x100, AVC_VIDEO }, { 0x101, MPEG2_AUDIO } } );
    ASSERT_TRUE( t.w );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 1000000, 100000 ), 0 );
    std::vector<uint8_t> big( 6000, 0x42 );
    std::string log = capture_stderr( [&] {
        ASSERT_EQ( t.write( { frame( 0x101, big, 90000 ) } ), 0 );
        ASSERT_EQ( t.write( {} ), 0 );
    } );
    std::vector<packet_t> pk = parse_packets( t.ts );
    int64_t last = -1;
    int n = 0;
    for( size_t i = 0; i < pk.size(); i++ )
        if( pk[i].pid == 0x101 )
        {
            if( last >= 0 )
            {
                EXPECT_GE( t.clocks[i] - last, 1504 * 27000000LL / 2000000 - 1 ) << i;
            }
            last = t.clocks[i];
            n++;
        }
    EXPECT_EQ( n, 33 );
}

TEST( zonte_mux, continuity_counters_stay_within_four_bits )
{
    mux_config_t cfg;
    cfg.seconds = 2;
    cfg.audio_format = MPEG2_AUDIO;
    std::vector<sent_frame_t> sent;
    mux_output_t m = run_mux( cfg, &sent );
    ASSERT_EQ( m.failures, 0 );
    std::map<int, int> last;
    for( const auto &p : parse_packets( m.ts ) )
    {
        if( p.pid == 0x1FFF )
            continue;
        auto it = last.find( p.pid );
        if( it != last.end() )
        {
            ASSERT_EQ( p.cc, ( p.afc & 1 ) ? ( it->second + 1 ) & 15 : it->second ) << "PID " << p.pid;
        }
        last[p.pid] = p.cc;
    }
    EXPECT_GT( last.size(), 3u );

    writer_t t( 2000000, { { 0x100, AVC_VIDEO } } );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 1000000, 1000000 ), 0 );
    std::vector<uint8_t> au = fake_avc_access_unit( 50000, true, 1 );
    ASSERT_EQ( t.write( { frame( 0x100, au, 180000 ) } ), 0 );
    ASSERT_EQ( t.write( {} ), 0 );
    ts_stream_t *s = ts_find_stream( t.w, 0x100 );
    EXPECT_GE( s->i_cc, 0 );
    EXPECT_LT( s->i_cc, 16 );
    EXPECT_LT( t.w->i_pat_cc, 16 );
    EXPECT_LT( t.w->program->i_pmt_cc, 16 );
}

/* An AAC stream whose set-up was refused has no leak rate: its frames are
 * refused instead of stalling the scheduler. */
TEST( zonte_mux, refused_aac_set_up_refuses_its_frames )
{
    writer_t t( 2000000, { { 0x100, AVC_VIDEO }, { 0x101, AAC_ADTS_AUDIO } } );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 1000000, 100000 ), 0 );
    std::vector<uint8_t> a = fake_adts_frame( 300, 1 );
    std::string log = capture_stderr( [&] {
        EXPECT_EQ( ts_setup_mpeg4_aac_stream( t.w, 0x101, 0x50, 0 ), -1 );
        EXPECT_EQ( t.write( { frame( 0x101, a, 9000 ) } ), -1 );
    } );
    EXPECT_EQ( log, "Invalid number of channels\nAAC stream needs additional information. Call ts_setup_mpeg4_aac_stream \n" );
    ASSERT_EQ( ts_setup_mpeg4_aac_stream( t.w, 0x101, 0x50, 2 ), 0 );
    ASSERT_EQ( t.write( { frame( 0x101, a, 9000 ) } ), 0 );
    ASSERT_EQ( t.write( {} ), 0 );
    EXPECT_EQ( t.pes()[0x101].size(), 1u );
}

/* Teletext PES headers are padded to 45 bytes. */
TEST( zonte_mux, teletext_header_is_45_bytes )
{
    writer_t t( 2000000, { { 0x100, AVC_VIDEO }, { 0x101, DVB_TELETEXT } } );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 40, 2, 1000000, 100000 ), 0 );
    ts_dvb_teletext_t tt = { { 'e', 'n', 'g', 0 }, 1, 1, 0 };
    ASSERT_EQ( ts_setup_dvb_teletext( t.w, 0x101, 1, &tt ), 0 );
    std::vector<uint8_t> data( 46 * 4, 0x10 );
    ASSERT_EQ( t.write( { frame( 0x101, data, 90000 ) } ), 0 );
    ASSERT_EQ( t.write( {} ), 0 );
    auto m = t.pes();
    ASSERT_EQ( m[0x101].size(), 1u );
    const auto &p = m[0x101][0];
    EXPECT_EQ( hex( p.data(), 9 ), "00 00 01 C0 00 DF 87 80 24" );
    for( int i = 14; i < 45; i++ )
        ASSERT_EQ( p[i], 0xFF ) << i;
    EXPECT_EQ( pes_data( p ), data );
}

/* PCR-only packets charge the PCR stream's transport buffer; with a period
 * so short that they alone outrun its leak rate the buffer never empties.
 * The video still goes out (late, and said so), the flush returns, and every
 * access unit comes back. */
TEST( zonte_mux, short_pcr_periods_still_make_progress )
{
    struct { int level; int pcr_ms; } cases[] = { { 11, 7 }, { 10, 20 }, { 10, 5 } };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( "level " + std::to_string( c.level ) + ", PCR every " + std::to_string( c.pcr_ms ) + " ms" );
        /* A hang is a failure of its own: the multiplex runs in a child with
         * a time limit. */
        int fds[2];
        ASSERT_EQ( pipe( fds ), 0 );
        pid_t pid = fork();
        ASSERT_GE( pid, 0 );
        if( !pid )
        {
            close( fds[0] );
            alarm( 30 );
#if !PELLIX_TEST_ASAN
            /* The hang also grew memory past a gigabyte. */
            struct rlimit lim = { 1u << 30, 1u << 30 };
            setrlimit( RLIMIT_AS, &lim );
#endif
            writer_t t( 500000, { { 0x100, AVC_VIDEO } }, c.pcr_ms );
            if( !t.w || ts_setup_mpegvideo_stream( t.w, 0x100, c.level, 0, 192000, 384000 ) )
                _exit( 2 );
            std::vector<std::vector<uint8_t>> au;
            for( int i = 0; i < 15; i++ )
                au.push_back( fake_avc_access_unit( 600, i == 0, 30 + i ) );
            std::string log = capture_stderr( [&] {
                for( int i = 0; i < 15; i++ )
                    if( t.write( { frame( 0x100, au[i], 9000 + i * 6000 ) } ) )
                        _exit( 3 );
                if( t.write( {} ) )
                    _exit( 3 );
            } );
            auto m = t.pes();
            int ok = m[0x100].size() == 15u;
            for( int i = 0; ok && i < 15; i++ )
                ok = pes_data( m[0x100][i] ) == au[i];
            /* The PCR stays within its period, give or take the packet slot
             * (3 ms at this rate) it falls in. */
            int64_t last = -1, worst = 0;
            for( const auto &p : parse_packets( t.ts ) )
                if( p.has_pcr )
                {
                    if( last >= 0 )
                        worst = std::max( worst, p.pcr - last );
                    last = p.pcr;
                }
            ok = ok && last >= 0 && worst <= (int64_t)c.pcr_ms * 27000 + 188 * 8 * 27000000LL / 500000;
            log += "access units back: " + std::to_string( m[0x100].size() ) + ", longest PCR interval: " +
                   std::to_string( worst ) + "\n";
            if( write( fds[1], log.data(), log.size() ) < 0 )
                _exit( 4 );
            _exit( ok ? 0 : 1 );
        }
        close( fds[1] );
        std::string log;
        char buf[4096];
        ssize_t n;
        while( ( n = read( fds[0], buf, sizeof(buf) ) ) > 0 )
            log.append( buf, n );
        close( fds[0] );
        int status = 0;
        ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
        ASSERT_FALSE( WIFSIGNALED( status ) ) << "the multiplex did not finish (signal " << WTERMSIG( status ) << ")";
        EXPECT_EQ( WEXITSTATUS( status ), 0 ) << log;
    }
}

/* A frame far after the multiplex clock would have the gap up to it filled
 * with packets (hours of them from a stray timestamp, all in one call's
 * buffer): up to 60 s it is multiplexed, beyond it is refused and the writer
 * carries on with the frames that follow. */
TEST( zonte_mux, frames_far_after_the_clock_are_refused )
{
    struct { int64_t dts; bool ok; } cases[] = {
        { 0, true },
        { 59 * 90000LL, true },
        { 61 * 90000LL, false },
        { 13 * 3600 * 90000LL, false },
        { 1LL << 44, false },
        { -( 1LL << 44 ), false },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( "first DTS " + std::to_string( c.dts ) );
        writer_t t( 500000, { { 0x100, AVC_VIDEO } } );
        ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 30, 2, 400000, 400000 ), 0 );
        std::vector<uint8_t> au = fake_avc_access_unit( 2000, true, 7 );
        std::string log = capture_stderr( [&] { EXPECT_EQ( t.write( { frame( 0x100, au, c.dts ) } ), c.ok ? 0 : -1 ); } );
        if( c.ok )
        {
            EXPECT_EQ( log, "" );
        }
        else
        {
            EXPECT_NE( log.find( "frame 0" ), std::string::npos ) << log;
        }
        /* The writer goes on with a frame near its clock. */
        int64_t next = c.ok ? c.dts + 3600 : 3600;
        ASSERT_EQ( t.write( { frame( 0x100, au, next ) } ), 0 );
        ASSERT_EQ( t.write( {} ), 0 );
        auto m = t.pes();
        ASSERT_EQ( m[0x100].size(), c.ok ? 2u : 1u );
        for( auto &p : m[0x100] )
            EXPECT_EQ( pes_data( p ), au );
        /* 27 MHz clock at the end: the gap was filled, not skipped. */
        ASSERT_FALSE( t.clocks.empty() );
        EXPECT_GE( t.clocks.back(), ( next + 900000 ) * 300 - 400000LL * 27000000 / 400000 );
    }
}

/* A subtitle stream carrying the PCR: on a 3 ms PCR period the PCR-only
 * packets alone charge its transport buffer (501 kbit/s) faster than it
 * drains (400 kbit/s), so it never empties; its PES still goes out once its
 * decoding time has passed, and the flush returns. */
TEST( zonte_mux, pcr_on_a_subtitle_stream_still_makes_progress )
{
    pid_t pid = fork();
    ASSERT_GE( pid, 0 );
    if( !pid )
    {
        alarm( 30 );
#if !PELLIX_TEST_ASAN
        struct rlimit lim = { 1u << 30, 1u << 30 };
        setrlimit( RLIMIT_AS, &lim );
#endif
        writer_t t( 18000000, { { 0x100, DVB_SUBTITLE } }, 3 );
        ts_dvb_subtitle_t sub = { "eng", 0x10, 1, 1 };
        if( !t.w || ts_setup_dvb_subtitles( t.w, 0x100, 0, 1, &sub ) )
            _exit( 2 );
        std::vector<uint8_t> a( 2816, 0x11 ), b( 256, 0x22 );
        std::string log = capture_stderr( [&] {
            if( t.write( { frame( 0x100, a, 213014 ), frame( 0x100, b, 213814 ) } ) || t.write( {} ) )
                _exit( 3 );
        } );
        auto m = t.pes();
        _exit( m[0x100].size() == 2u && pes_data( m[0x100][0] ) == a && pes_data( m[0x100][1] ) == b ? 0 : 1 );
    }
    int status = 0;
    ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
    ASSERT_FALSE( WIFSIGNALED( status ) ) << "the multiplex did not finish (signal " << WTERMSIG( status ) << ")";
    EXPECT_EQ( WEXITSTATUS( status ), 0 );
}

/* 26.5 hours after the start the 90 kHz clock passes 2^33: with the
 * multiplex clock moved to one second before that, frames crossing it keep
 * their PTS and DTS modulo 2^33, the PCR runs on through its wrap without a
 * jump, and the continuity counters keep counting. */
TEST( zonte_mux, clocks_wrap_at_33_bits )
{
    const int muxrate = 2000000;
    const int64_t wrap90 = 1LL << 33;
    writer_t t( muxrate, { { 0x100, AVC_VIDEO } } );
    ASSERT_EQ( ts_setup_mpegvideo_stream( t.w, 0x100, 30, 2, 400000, 400000 ), 0 );
    /* Slot n starts at n * 1504 / muxrate seconds after the 10 s offset. */
    t.w->i_slots = ( wrap90 * 300 - 27000000 - TS_CLOCK_OFFSET_27MHZ ) * muxrate / ( 1504LL * 27000000 );
    int64_t first = ts_slot_start_27mhz( t.w, t.w->i_slots ) / 300 - TS_CLOCK_OFFSET_90KHZ + 9000;
    std::vector<std::vector<uint8_t>> au;
    std::vector<int64_t> dts;
    for( int i = 0; i < 50; i++ )
    {
        au.push_back( fake_avc_access_unit( 1500, i == 0, 60 + i ) );
        dts.push_back( first + i * 3600 );
    }
    for( int i = 0; i < 50; i++ )
    {
        ts_frame_t f = frame( 0x100, au[i], dts[i] );
        f.i_pts = dts[i] + 7200;
        ASSERT_EQ( t.write( { f } ), 0 ) << i;
    }
    ASSERT_EQ( t.write( {} ), 0 );

    auto field33 = []( const uint8_t *b ) {
        return ( (int64_t)( ( b[0] >> 1 ) & 7 ) << 30 ) | ( (int64_t)b[1] << 22 ) | ( (int64_t)( b[2] >> 1 ) << 15 ) |
               ( (int64_t)b[3] << 7 ) | ( b[4] >> 1 );
    };
    auto m = t.pes();
    ASSERT_EQ( m[0x100].size(), 50u );
    int pts_wraps = 0;
    for( int i = 0; i < 50; i++ )
    {
        const std::vector<uint8_t> &p = m[0x100][i];
        ASSERT_EQ( p[7] >> 6, 3 ) << i;   /* PTS and DTS */
        EXPECT_EQ( field33( &p[9] ), ( dts[i] + 7200 + TS_CLOCK_OFFSET_90KHZ ) % wrap90 ) << i;
        EXPECT_EQ( field33( &p[14] ), ( dts[i] + TS_CLOCK_OFFSET_90KHZ ) % wrap90 ) << i;
        EXPECT_EQ( pes_data( p ), au[i] ) << i;
        pts_wraps += i && field33( &p[9] ) < field33( &m[0x100][i - 1][9] );
    }
    EXPECT_EQ( pts_wraps, 1 );

    /* PCR base * 300 + extension, continuous modulo 2^33 * 300. */
    int64_t last = -1;
    int pcrs = 0, pcr_wraps = 0, cc = -1;
    for( const auto &p : parse_packets( t.ts ) )
    {
        if( p.has_pcr )
        {
            if( last >= 0 )
            {
                int64_t step = ( p.pcr - last + wrap90 * 300 ) % ( wrap90 * 300 );
                EXPECT_GT( step, 0 );
                EXPECT_LE( step, 27000000LL / 10 ); /* within the default PCR period */
                pcr_wraps += p.pcr < last;
            }
            last = p.pcr;
            pcrs++;
        }
        if( p.pid == 0x100 && ( p.afc & 1 ) )
        {
            if( cc >= 0 )
            {
                EXPECT_EQ( p.cc, ( cc + 1 ) & 15 );
            }
            cc = p.cc;
        }
    }
    EXPECT_GT( pcrs, 10 );
    EXPECT_EQ( pcr_wraps, 1 );
}
