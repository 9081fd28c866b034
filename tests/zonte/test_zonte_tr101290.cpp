/* The multiplex passes the TR 101 290 first and second priority checks over
 * mux rates, frame rates, audio and CBR/VBR; the checker itself catches
 * damaged streams. */
#include "tests/support/test_support.h"
#include "tests/zonte/tr101290.h"
#include "tests/zonte/zonte_util.h"

#include <functional>
#include <math.h>

using namespace zonte_test;

namespace {

// Turns packet end times into the start times check() expects, one entry per packet in the same
// order.
std::vector<int64_t> arrival_from_clocks( const std::vector<int64_t> &clocks, int muxrate )
{
    /* Clock entries are packet end times; arrival is the packet start. */
    std::vector<int64_t> a;
    // A packet is 1504 bits, so at 2 Mbit/s it lasts 1504 * 27000000 / 2000000 = 20304 ticks; at
    // 20 Mbit/s the 2030.4 ticks round to 2030.
    for( int64_t c : clocks )
        a.push_back( c - (int64_t)llround( 1504.0 * 27000000.0 / muxrate ) );
    return a;
}

} // namespace

TEST( zonte_tr101290, matrix_is_clean )
{
    for( int muxrate : { 2000000, 20000000 } )
        for( double fps : { 25.0, 1.0 } )
            for( bool audio : { false, true } )
                for( bool cbr : { true, false } )
                {
                    std::string name = std::to_string( muxrate / 1000000 ) + " Mbit/s, " + std::to_string( (int)fps ) + " fps, " +
                                       ( audio ? "audio, " : "no audio, " ) + ( cbr ? "CBR" : "VBR" );
                    SCOPED_TRACE( name );
                    mux_config_t cfg;
                    cfg.muxrate = muxrate;
                    cfg.fps = fps;
                    cfg.cbr = cbr;
                    cfg.audio_format = audio ? AAC_ADTS_AUDIO : 0;
                    cfg.seconds = fps < 5 ? 6 : 4;
                    // The weights give all 16 combinations different seeds: 20 Mbit/s, 25 fps,
                    // audio and CBR add 20 + 75 + 5 + 7 = 107.
                    cfg.seed = pellix_test::test_seed() + muxrate / 1000000 + (int)fps * 3 + audio * 5 + cbr * 7;
                    std::vector<sent_frame_t> sent;
                    mux_output_t m = run_mux( cfg, &sent );
                    ASSERT_EQ( m.failures, 0 ) << m.log;
                    EXPECT_EQ( m.log, "" );
                    // check() uses arrival times when there is exactly one per packet and
                    // otherwise interpolates from the PCRs, so a wrong count would silently change
                    // what the VBR case tests.
                    ASSERT_EQ( m.clocks.size(), m.ts.size() / 188 );

                    tr101290::limits_t lim;
                    /* One frame a second carries one PTS a second. */
                    if( fps < 5 )
                        lim.pts_interval = 1.1;
                    tr101290::report_t r = tr101290::check( m.ts, cbr ? std::vector<int64_t>() : arrival_from_clocks( m.clocks, muxrate ),
                                                            muxrate, lim );
                    EXPECT_TRUE( r.clean() ) << r.summary();
                    // PES starts are counted once a PMT has listed their PID, so equality also
                    // shows that no frame went out ahead of the tables.
                    EXPECT_EQ( r.pes_starts, (int)sent.size() ) << r.summary();

                    /* Tighter than the report: tables within a few slots of their
                     * 100 ms period, PCR within one slot of its 40 ms. */
                    double slot = 1504.0 / muxrate;
                    // A slot at 2 Mbit/s is 0.752 ms, so a PAT or PMT gap may reach 103.008 ms
                    // there, far below the 500 ms default in limits_t.
                    EXPECT_LE( r.max_pat_interval, 0.100 + 4 * slot ) << r.summary();
                    EXPECT_LE( r.max_pmt_interval, 0.100 + 4 * slot ) << r.summary();
                    EXPECT_LE( r.max_pcr_interval, 0.040 + slot ) << r.summary();
                    if( cbr )
                    {
                        EXPECT_GT( r.null_packets, 0 );
                        EXPECT_NEAR( r.cbr_rate / muxrate, 1.0, 1e-6 ) << r.summary();
                        /* The clock list agrees with the byte clock: one slot per packet. */
                        EXPECT_NEAR( (double)( m.clocks.back() - m.clocks.front() ),
                                     ( m.clocks.size() - 1 ) * 1504.0 * 27e6 / muxrate, 1.0 );
                    }
                    else
                        EXPECT_EQ( r.null_packets, 0 );
                }
}

/* Each kind of damage is reported by its indicator. */
TEST( zonte_tr101290, checker_reports_damaged_streams )
{
    mux_config_t cfg;
    cfg.cbr = true;
    cfg.audio_format = AAC_ADTS_AUDIO;
    cfg.seconds = 2;
    mux_output_t m = run_mux( cfg );
    ASSERT_EQ( m.failures, 0 );
    // The undamaged stream has to pass first, or an indicator seen below might not come from the
    // damage.
    ASSERT_TRUE( tr101290::check( m.ts, {}, cfg.muxrate ).clean() );
    std::vector<packet_t> pk = parse_packets( m.ts );

    // nth counts from zero, so first_index( 0, 3 ) is the fourth packet on PID 0. pk is read by
    // reference, so the result follows each reparse; pk.size() means there is no such packet.
    auto first_index = [&]( int pid, int nth ) {
        for( size_t i = 0; i < pk.size(); i++ )
            if( pk[i].pid == pid && nth-- == 0 )
                return i;
        return pk.size();
    };

    struct damage
    {
        const char *indicator;
        std::function<void( std::vector<uint8_t> & )> apply;
    };
    // In the counter case, flipping bit 1 moves the value by two, which is neither the next value
    // nor a permitted duplicate.
    const damage cases[] = {
        { "1.2 Sync_byte_error", [&]( auto &ts ) { ts[188 * 10] = 0x46; } },
        { "1.4 Continuity_count_error", [&]( auto &ts ) { ts[188 * first_index( VIDEO_PID, 5 ) + 3] ^= 0x02; } },
        { "2.2 CRC_error", [&]( auto &ts ) { ts[188 * first_index( 0, 3 ) + 12] ^= 0x01; } },
        { "1.3 PAT_error", [&]( auto &ts ) {
              /* PAT packets 2 to 6 become null packets: a gap of 0.5 s. */
              for( int k = 2; k < 8; k++ )
              {
                  // Index 2 works each time because the packet just nulled has left PID 0 after
                  // the reparse, so the next PAT packet takes its place.
                  size_t i = first_index( 0, 2 );
                  ts[188 * i + 1] = 0x1F;
                  ts[188 * i + 2] = 0xFF;
                  pk = parse_packets( ts );
              }
          } },
        { "2.1 Transport_error", [&]( auto &ts ) { ts[188 * 20 + 1] |= 0x80; } },
        { "2.4 PCR_accuracy_error", [&]( auto &ts ) {
              size_t i = first_index( VIDEO_PID, 40 );
              while( !pk[i].has_pcr )
                  i++;
              // Byte 11 holds the low eight extension bits; 64 ticks are about 2370 ns, over the
              // 500 ns limit.
              ts[188 * i + 11] ^= 0x40; /* 64 ticks in the extension */
          } },
        { "2.6 CAT_error", [&]( auto &ts ) { ts[188 * first_index( AUDIO_PID, 2 ) + 3] |= 0x80; } },
    };
    for( const auto &d : cases )
    {
        // Each case starts from a fresh copy, and pk must be rebuilt because the PAT case leaves
        // it describing its own damaged stream.
        std::vector<uint8_t> ts = m.ts;
        pk = parse_packets( ts );
        d.apply( ts );
        tr101290::report_t r = tr101290::check( ts, {}, cfg.muxrate );
        // operator[] gives 0 for an indicator that was never raised, so a miss fails here. It also
        // inserts the key, so clean() means nothing for r afterwards.
        EXPECT_GT( r.errors[d.indicator], 0 ) << d.indicator << "\n" << r.summary();
    }

    /* A PCR gap in a variable-rate stream: drop a stretch of packets. */
    std::vector<uint8_t> ts = m.ts;
    ts.erase( ts.begin() + 188 * 200, ts.begin() + 188 * 400 );
    tr101290::report_t r = tr101290::check( ts, {}, cfg.muxrate );
    // Counters have four bits, so a PID that loses a multiple of 16 payload packets shows no gap;
    // either indicator will do.
    EXPECT_GT( r.errors["1.4 Continuity_count_error"] + r.errors["2.3a PCR_repetition_error"], 0 ) << r.summary();
}

/* Shorter PCR and table periods than the defaults are kept as well. */
TEST( zonte_tr101290, custom_periods_are_kept )
{
    for( bool cbr : { true, false } )
    {
        SCOPED_TRACE( cbr ? "CBR" : "VBR" );
        mux_config_t cfg;
        cfg.fps = cbr ? 25 : 1;
        cfg.cbr = cbr;
        cfg.seconds = cbr ? 2 : 4;
        cfg.audio_format = MPEG2_AUDIO;
        cfg.pcr_period = 20;
        cfg.pat_period = 50;
        cfg.pcr_own_pid = !cbr;
        mux_output_t m = run_mux( cfg );
        ASSERT_EQ( m.failures, 0 ) << m.log;
        tr101290::limits_t lim;
        lim.pcr_repetition = 0.020;
        lim.pat_interval = lim.pmt_interval = 0.050 + 4 * 1504.0 / cfg.muxrate;
        lim.pts_interval = 1.1;
        tr101290::report_t r = tr101290::check( m.ts, cbr ? std::vector<int64_t>() : arrival_from_clocks( m.clocks, cfg.muxrate ),
                                                cfg.muxrate, lim );
        EXPECT_TRUE( r.clean() ) << r.summary();
        // The maximum starts at 0, so this also proves that PAT intervals were measured and that
        // the tables are not sent much more often than asked.
        EXPECT_GT( r.max_pat_interval, 0.049 );
    }
}
