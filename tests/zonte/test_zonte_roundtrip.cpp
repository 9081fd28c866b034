/* Round trip through independent demultiplexers: FFmpeg's mpegts demuxer
 * must give every frame back once, byte for byte, with its timestamps
 * moved by 10 s; tstools must read the tables and count the packets. */
#include "tests/support/test_support.h"
#include "tests/zonte/zonte_util.h"

#include <sstream>
#include <stdio.h>

using namespace zonte_test;

namespace {

// Muxes three seconds of generated frames for six set-ups and checks the resulting file with
// outside programs. The list of sent frames that comes back from run_mux is the reference:
// check_stream has ffmpeg extract one stream, compares it with the joined payloads of that PID,
// and then sets the packet list from probe_packets against the same frames one by one. The video
// stream is checked first, then audio where the case has it, then the tables and packet count. The
// file must be written before these steps, since they share nothing but its path.
struct roundtrip_case
{
    const char *name;
    int ts_type;
    int audio_format;
    int muxrate;
    bool cbr;
    bool pcr_own_pid;
    bool dvb_au;
};

std::vector<uint8_t> concat( const std::vector<sent_frame_t> &sent, int pid )
{
    std::vector<uint8_t> out;
    for( const auto &f : sent )
        if( f.pid == pid )
            out.insert( out.end(), f.data.begin(), f.data.end() );
    return out;
}

struct probed_packet
{
    int64_t pts, dts;
    int size;
};

std::vector<probed_packet> probe_packets( const std::string &file, const char *select )
{
    std::string out;
    std::string cmd = pellix_test::ffprobe_bin() + " -v error -select_streams " + select +
                      " -show_entries packet=pts,dts,size -of csv=p=0 " + file;
    // Error text is thrown away here so that only the CSV rows reach the parser; a failed run
    // still shows through the exit code.
    EXPECT_EQ( pellix_test::run_command( cmd + " 2>/dev/null", &out ), 0 ) << cmd;
    std::vector<probed_packet> pk;
    std::istringstream in( out );
    std::string line;
    while( std::getline( in, line ) )
    {
        long long pts, dts;
        int size;
        // A row without three numbers, such as one with N/A for a timestamp, is dropped. The loss
        // then shows up as a packet count mismatch in check_stream.
        if( sscanf( line.c_str(), "%lld,%lld,%d", &pts, &dts, &size ) == 3 )
            pk.push_back( { pts, dts, size } );
    }
    return pk;
}

void check_stream( const std::string &dir, const std::string &file, const std::vector<sent_frame_t> &sent, int pid,
                   const char *select, const char *name )
{
    std::string extracted = dir + "/" + name + ".bin";
    std::string cmd = pellix_test::ffmpeg_bin() + " -v error -y -i " + file + " -map 0:" + select +
                      " -c copy -f data " + extracted;
    std::string log;
    // A failed ASSERT leaves only this helper, so the caller still goes on to the audio check and
    // the tstools.
    ASSERT_EQ( pellix_test::run_command( cmd, &log ), 0 ) << cmd << "\n" << log;
    std::vector<uint8_t> got;
    ASSERT_TRUE( pellix_test::read_file( extracted, got ) );
    std::vector<uint8_t> want = concat( sent, pid );
    ASSERT_EQ( got.size(), want.size() ) << name;
    EXPECT_TRUE( got == want ) << name << ": extracted bytes differ";

    std::vector<probed_packet> pk = probe_packets( file, select );
    std::vector<const sent_frame_t *> frames;
    for( const auto &f : sent )
        if( f.pid == pid )
            frames.push_back( &f );
    // Equal bytes do not prove equal frame borders, so counts and sizes are compared too. Stopping
    // here on a mismatch keeps frames[i] in range below.
    ASSERT_EQ( pk.size(), frames.size() ) << name;
    for( size_t i = 0; i < pk.size(); i++ )
    {
        // Ten seconds of the 90 kHz clock are 900000 ticks, so a frame sent with pts 90000 must
        // come back as 990000.
        EXPECT_EQ( pk[i].pts, frames[i]->pts + 900000 ) << name << " frame " << i;
        EXPECT_EQ( pk[i].dts, frames[i]->dts + 900000 ) << name << " frame " << i;
        EXPECT_EQ( pk[i].size, (int)frames[i]->data.size() ) << name << " frame " << i;
    }
}

} // namespace

TEST( zonte_roundtrip, ffmpeg_and_tstools_read_every_frame_back )
{
    const roundtrip_case cases[] = {
        { "generic_aac_cbr", TS_TYPE_GENERIC, AAC_ADTS_AUDIO, 2000000, true, false, false },
        { "dvb_ac3_au_vbr", TS_TYPE_DVB, AC3_AUDIO, 20000000, false, false, true },
        { "cablelabs_mp2_own_pcr", TS_TYPE_CABLELABS, MPEG2_AUDIO, 2000000, true, true, true },
        { "atsc_ac3_vbr", TS_TYPE_ATSC, AC3_AUDIO, 20000000, false, true, false },
        { "bluray_ac3", TS_TYPE_BLU_RAY, AC3_AUDIO, 20000000, true, false, false },
        { "generic_video_only", TS_TYPE_GENERIC, 0, 2000000, false, false, false },
    };
    for( const auto &c : cases )
    {
        SCOPED_TRACE( c.name );
        mux_config_t cfg;
        cfg.ts_type = c.ts_type;
        cfg.audio_format = c.audio_format;
        cfg.muxrate = c.muxrate;
        cfg.cbr = c.cbr;
        cfg.pcr_own_pid = c.pcr_own_pid;
        cfg.dvb_au = c.dvb_au;
        cfg.seconds = 3;
        cfg.seed = pellix_test::test_seed();
        std::vector<sent_frame_t> sent;
        mux_output_t m = run_mux( cfg, &sent );
        ASSERT_EQ( m.failures, 0 ) << m.log;
        EXPECT_EQ( m.log, "" );
        std::string dir = pellix_test::scratch_dir( std::string( "zonte_roundtrip_" ) + c.name );
        std::string file = dir + ( c.ts_type == TS_TYPE_BLU_RAY ? "/out.m2ts" : "/out.ts" );
        ASSERT_TRUE( pellix_test::write_file( file, m.ts.data(), m.ts.size() ) );

        check_stream( dir, file, sent, VIDEO_PID, "v:0", "video" );
        // An audio_format of 0 means no audio stream, and mapping a:0 would then make ffmpeg fail.
        if( c.audio_format )
            check_stream( dir, file, sent, AUDIO_PID, "a:0", "audio" );

        if( c.ts_type == TS_TYPE_BLU_RAY )
            continue; /* tstools read 188-byte packets only */
        std::string info;
        ASSERT_EQ( pellix_test::run_command( "tsinfo -max 100000 " + file, &info ), 0 ) << info;
        // With its own PID the clock sits on 0x1FF, otherwise on the video PID 0x100.
        EXPECT_NE( info.find( c.pcr_own_pid ? "PCR PID 01ff (511)" : "PCR PID 0100 (256)" ),
                   std::string::npos ) << info;
        EXPECT_NE( info.find( "PID 0100 ( 256) -> Stream type 1b ( 27) H.264/14496-10 video (MPEG-4/AVC)" ), std::string::npos ) << info;
        std::string report;
        ASSERT_EQ( pellix_test::run_command( "tsreport " + file, &report ), 0 ) << report;
        // The count must match exactly: 188000 bytes of output have to be reported as 1000
        // packets.
        EXPECT_NE( report.find( "Read " + std::to_string( m.ts.size() / 188 ) + " TS packets" ), std::string::npos ) << report;
    }
}
