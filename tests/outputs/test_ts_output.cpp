/*
 * Drives ts_output directly with prepared pictures and reads the transport streams back with
 * FFmpeg's tools, tsinfo, tsreport and a small packet parser. A test fills a ts_settings, write_ts
 * takes it through open, set_param, one write per picture and close, and the ts_result it returns
 * holds the statuses and the text sent to stderr. Timestamps follow the HRD times that write_ts
 * computes, so the stamps expected by the tests rest on the delay, reorder and 0.04 s step used
 * there.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "frontend/output.h"
#include "frontend/setup.h"
#include "tests/frontend/fe_support.h"
#include "tests/outputs/out_support.h"
#include "tests/support/test_support.h"

using namespace fe_test;
using namespace out_test;
using namespace pellix_test;

namespace {

// Options and encoder parameters that the muxer accepts as they stand; a test changes just the
// fields it is about. The timebase of 1/25 agrees with the 0.04 s step between pictures in
// write_ts.
struct ts_settings
{
    cli_output_opt_t opt {};
    qenc_param_t param = default_param();
    double delay = 1.0;     /* removal time of the first picture, seconds */
    double reorder = 0.08;  /* output time after removal time, seconds */
    // Holds the text of the extra file names. The char pointers in opt are set only in write_ts,
    // because growing this vector or copying the struct can move the characters.
    std::vector<std::string> extra_names;
    ts_settings()
    {
        opt.ts_muxrate = 4000000;
        param.rc.i_vbv_maxrate = 2000;
        param.rc.i_vbv_bufsize = 2000;
        param.i_level = 40;
        param.i_nal_hrd = 1;
        param.i_timebase_num = 1;
        param.i_timebase_den = 25;
        param.i_fps_num = 25;
        param.i_fps_den = 1;
    }
    // Adds one extra stream. A bitrate or PID of 0 means not given, which the muxer refuses for
    // AC-3 (bitrate) or answers with a PID of its own choice.
    void extra( const std::string &name, int bitrate = 0, int pid = 0, const char *lang = "" )
    {
        extra_names.push_back( name );
        cli_ts_extra_t &e = opt.ts_extra[opt.num_ts_extras++];
        e.bitrate = bitrate;
        e.pid = pid;
        // Copies at most three letters and no terminator; bytes not written keep the zeroes from
        // opt {}.
        memcpy( e.lang, lang, std::min<size_t>( strlen( lang ), 3 ) );
    }
};

// The statuses start at 0, so after a failed open set and close still read 0 and writes is empty.
// Check open first when the open may fail.
struct ts_result
{
    int open = 0, set = 0, close = 0;
    std::vector<int> writes;
    std::string err;
};

/* Writes the clip as the encoder would hand it on for this muxer: Annex B,
 * the parameter sets in front of every IDR picture. */
ts_result write_ts( const std::string &path, const clip &c, ts_settings s )
{
    ts_result r;
    // s is this function's own copy, so the pointers are taken from its strings and stay valid
    // until the muxer has been closed.
    for( size_t i = 0; i < s.extra_names.size(); i++ )
        s.opt.ts_extra[i].filename = (char *)s.extra_names[i].c_str();
    stderr_capture cap;
    hnd_t h = nullptr;
    r.open = ts_output.open_file( (char *)path.c_str(), &h, &s.opt );
    if( r.open )
    {
        r.err = cap.text();
        return r;
    }
    r.set = ts_output.set_param( h, &s.param );
    // A refused set_param skips the pictures but not the close, so tests can also check how the
    // muxer closes after a refusal.
    if( !r.set )
        for( int n = 0; n < c.frames; n++ )
        {
            std::vector<nal_unit> units;
            if( c.idr( n ) )
                units = c.headers;
            units.push_back( c.slices[n] );
            std::vector<uint8_t> payload = annexb( units );
            qenc_picture_t pic;
            qenc_picture_init( &pic );
            // Plain picture numbers in timebase units. The stamps in the file are expected to
            // follow hrd_timing below, not these.
            pic.i_pts = pic.i_dts = n;
            pic.b_keyframe = c.idr( n );
            pic.i_type = c.idr( n ) ? QENC_TYPE_IDR : QENC_TYPE_I;
            // With the default delay, picture 0 is removed at 1.00 s and picture 3 at 1.12 s; each
            // is shown reorder seconds later, so 1.08 s and 1.20 s.
            pic.hrd_timing.cpb_removal_time = s.delay + n * 0.04;
            pic.hrd_timing.dpb_output_time = s.delay + n * 0.04 + s.reorder;
            r.writes.push_back( ts_output.write_frame( h, payload.data(), (int)payload.size(), &pic, c.slices[n].ref_idc ) );
        }
    // The last two arguments are the largest and second largest pts: 11 and 10 for a clip of 12
    // pictures.
    r.close = ts_output.close_file( h, c.frames - 1, c.frames - 2 );
    r.err = cap.text();
    return r;
}

/* The PIDs of the program, from ffprobe: "pid,codec" per stream. */
std::vector<std::string> stream_pids( const std::string &path )
{
    std::string out;
    run_command( quoted( ffprobe_bin() ) + " -v error -show_entries stream=id,codec_name -of csv=p=0 '" + path + "'", &out );
    /* The program's list and the file's list name the same streams: keep
     * each once, as "pid,codec". */
    std::vector<std::string> v;
    size_t p = 0, e;
    // Takes only lines that end in a newline; lines without a comma are passed over.
    while( ( e = out.find( '\n', p ) ) != std::string::npos )
    {
        std::string line = out.substr( p, e - p );
        p = e + 1;
        size_t comma = line.find( ',' );
        if( comma == std::string::npos )
            continue;
        // ffprobe prints its fields in its own order, codec first, whatever order was asked for:
        // "h264,0x31" becomes "0x31,h264".
        line = line.substr( comma + 1 ) + "," + line.substr( 0, comma );
        if( std::find( v.begin(), v.end(), line ) == v.end() )
            v.push_back( line );
    }
    return v;
}

/* What the first packet of each video PES carries in its adaptation field. */
struct pes_start_t
{
    bool random_access = false;
    bool priority = false;
    int au_coding_type = -1;    /* -1: no AU_information */
    int ref_pic_idc = -1;
    int frame_rate_code = -1;
};

// Walks the file in packets of 188 bytes and returns one entry for each packet of this PID that
// starts a PES, in file order, so entry n belongs to picture n. A file that cannot be read gives
// an empty list, which is why callers assert the size before they index.
std::vector<pes_start_t> video_pes_starts( const std::string &path, int pid )
{
    std::vector<uint8_t> f;
    std::vector<pes_start_t> v;
    if( !read_file( path, f ) )
        return v;
    for( size_t p = 0; p + 188 <= f.size(); p += 188 )
    {
        const uint8_t *t = &f[p];
        // Byte 0 is the sync byte, the PID is the low 5 bits of byte 1 followed by byte 2, and
        // 0x40 in byte 1 marks the start of a PES.
        if( t[0] != 0x47 || ( ( t[1] & 0x1f ) << 8 | t[2] ) != pid || !( t[1] & 0x40 ) )
            continue;
        pes_start_t s;
        // Bit 0x20 of byte 3 says that an adaptation field is present and byte 4 is its length. A
        // length of 0 means there is no flags byte to read. A PES start without the field still
        // gets an entry with the default values.
        if( ( t[3] & 0x20 ) && t[4] > 0 )
        {
            int flags = t[5];
            s.random_access = flags & 0x40;
            s.priority = flags & 0x20;
            // q is the offset of the private data's length byte. The optional fields before it are
            // the PCR and the OPCR with 6 bytes each and the splice countdown with 1. With just a
            // PCR, q = 6 + 6 = 12, so the tag is byte 13, the coding type byte 15, the reference
            // idc the top two bits of byte 16 and the frame-rate code in byte 21.
            int q = 6 + ( flags & 0x10 ? 6 : 0 ) + ( flags & 0x08 ? 6 : 0 ) + ( flags & 0x04 ? 1 : 0 );
            if( ( flags & 0x02 ) && q + 4 < 188 && t[q + 1] == 0x02 )
            {
                s.au_coding_type = t[q + 3];
                s.ref_pic_idc = t[q + 4] >> 6;
                if( q + 10 < 188 )
                    s.frame_rate_code = t[q + 9] & 0xf;
            }
        }
        v.push_back( s );
    }
    return v;
}

// Encodes a generated tone with FFmpeg and returns the path of the result. args picks codec and
// format, so the extension in name matters only to the muxer under test. A failure is reported to
// the running test, but the path is returned all the same.
std::string make_audio( const std::string &dir, const std::string &name, const std::string &args )
{
    /* Two seconds of a stereo tone at 48 kHz. */
    std::vector<int16_t> pcm( 2 * 96000 );
    // Left and right are interleaved, so i / 2 is the sample time and both channels get the same
    // value. The square wave is high for 55 samples and low for 54, about 48000 / 109 = 440 Hz.
    for( size_t i = 0; i < pcm.size(); i++ )
        pcm[i] = (int16_t)( 8000 * ( ( i / 2 ) % 109 < 55 ? 1 : -1 ) );
    std::string raw = dir + "/tone.raw";
    EXPECT_TRUE( write_file( raw, pcm.data(), pcm.size() * 2 ) );
    std::string path = dir + "/" + name, msg;
    EXPECT_EQ( run_command( quoted( ffmpeg_bin() ) + " -v error -y -f s16le -ar 48000 -ac 2 -i '" + raw + "' " +
                            args + " '" + path + "'", &msg ), 0 ) << msg;
    return path;
}

} // namespace

TEST( TsOutput, UnitsAndTimestampsComeBack )
{
    std::string dir = scratch_dir( "ts_video" );
    // All its pictures are intra, which is why write_ts gives them only the types IDR and I.
    clip c( 48, 32, 12 );
    std::string path = dir + "/out.ts";
    ts_result r = write_ts( path, c, ts_settings() );
    ASSERT_EQ( r.set, 0 ) << r.err;
    EXPECT_EQ( r.close, 0 ) << r.err;
    EXPECT_EQ( r.err, "" );
    for( int n = 0; n < c.frames; n++ )
    {
        /* The payload size, whatever reached the file in this call. */
        std::vector<nal_unit> units;
        if( c.idr( n ) )
            units = c.headers;
        units.push_back( c.slices[n] );
        EXPECT_EQ( r.writes[n], (int)annexb( units ).size() ) << n;
    }

    /* Stream copy gives back every unit byte for byte. */
    std::string log;
    // want follows the order write_ts used: the parameter sets before each IDR picture, then the
    // slice. Units are compared with their emulation prevention bytes in place, as they are stored
    // in the stream.
    std::vector<std::vector<uint8_t>> got = copy_units( path, &log );
    std::vector<std::vector<uint8_t>> want;
    for( int n = 0; n < c.frames; n++ )
    {
        if( c.idr( n ) )
            for( auto &u : c.headers )
                want.push_back( u.escaped() );
        want.push_back( c.slices[n].escaped() );
    }
    EXPECT_EQ( got, want ) << log;

    /* 90 kHz stamps from the HRD times, with the library's 10 s offset. */
    std::vector<std::string> pkts = probe_packets( path, "pts,dts" );
    ASSERT_EQ( pkts.size(), (size_t)c.frames );
    // The 1 s delay plus the 10 s offset is 11 * 90000 = 990000. One picture is 0.04 s or 3600
    // ticks and the reorder time of 0.08 s is 7200, so picture 0 has pts 997200 and dts 990000,
    // and picture 1 has 1000800 and 993600.
    for( int n = 0; n < c.frames; n++ )
        EXPECT_EQ( pkts[n], std::to_string( 990000 + n * 3600 + 7200 ) + "," + std::to_string( 990000 + n * 3600 ) ) << n;

    EXPECT_EQ( decode_yuv( path, &log ), c.yuv() ) << log;
    // Hexadecimal 0x31 is 49, the video PID used when none is given.
    EXPECT_EQ( stream_pids( path ), std::vector<std::string>( { "0x31,h264" } ) );

    /* Keyframes are random access points; I and IDR pictures have priority;
     * no AU_information unless asked for. */
    std::vector<pes_start_t> starts = video_pes_starts( path, 49 );
    ASSERT_EQ( starts.size(), (size_t)c.frames );
    for( int n = 0; n < c.frames; n++ )
    {
        EXPECT_EQ( starts[n].random_access, c.idr( n ) ) << n;
        EXPECT_TRUE( starts[n].priority ) << n;
        EXPECT_EQ( starts[n].au_coding_type, -1 ) << n;
    }

    /* The transport-stream tools read the tables: PMT on PID 50, video on 49 with its PCR. */
    std::string info;
    ASSERT_EQ( run_command( "tsinfo '" + path + "'", &info ), 0 ) << info;
    EXPECT_NE( info.find( "PMT with PID 0032 (50)" ), std::string::npos ) << info;
    EXPECT_NE( info.find( "PCR PID 0031 (49)" ), std::string::npos ) << info;
    EXPECT_NE( info.find( "PID 0031 (  49) -> Stream type 1b ( 27) H.264" ), std::string::npos ) << info;
    std::string report;
    ASSERT_EQ( run_command( "tsreport '" + path + "'", &report ), 0 ) << report;
    // Leaves out the first letter so that both "Error" and "error" are found.
    EXPECT_EQ( report.find( "rror" ), std::string::npos ) << report;
}

// Checks which PIDs are used when the user gives some, none or invalid ones. Free PIDs are handed
// out upwards from 49 to the video, the PMT and then the extra streams, skipping those already
// taken.
TEST( TsOutput, PidAssignment )
{
    std::string dir = scratch_dir( "ts_pids" );
    std::string aac = make_audio( dir, "a.aac", "-c:a aac -b:a 128k -f adts" );
    // The upper-case extension must still be recognised as AC-3.
    std::string ac3 = make_audio( dir, "b.AC3", "-c:a ac3 -b:a 384k -f ac3" );
    struct
    {
        const char *name;
        int video, pmt, pcr;
        int n_extras;
        int extra_pid;
        std::vector<std::string> streams;
        const char *err;
    } cases[] =
    {
        { "defaults", 0, 0, 0, 2, 0, { "0x31,h264", "0x33,aac", "0x34,ac3" }, "" },
        { "video100", 100, 0, 0, 1, 0, { "0x64,h264", "0x32,aac" }, "" },
        /* A user's video PID 49 is not handed out again to the PMT. */
        { "video49", 49, 0, 0, 1, 0, { "0x31,h264", "0x33,aac" }, "" },
        /* ... nor a user's extra PID to the next stream. */
        { "extra51", 0, 0, 0, 2, 51, { "0x31,h264", "0x33,aac", "0x34,ac3" }, "" },
        { "bad_pmt", 0, 8191, 0, 0, 0, { "0x31,h264" }, "[ts] PMT PID is invalid\n" },
        { "bad_video", 48, 0, 0, 0, 0, { "0x31,h264" }, "[ts] Video PID is invalid\n" },
        { "bad_pcr", 0, 0, 9000, 0, 0, { "0x31,h264" }, "[ts] PCR PID is invalid\n" },
        { "top_pid", 8190, 0, 0, 0, 0, { "0x1ffe,h264" }, "" },
    };
    clip c( 32, 32, 25 );
    for( auto &k : cases )
    {
        ts_settings s;
        // A 0 leaves the choice to the muxer.
        s.opt.ts_video_pid = k.video;
        s.opt.ts_pmt_pid = k.pmt;
        s.opt.ts_pcr_pid = k.pcr;
        if( k.n_extras >= 1 )
            s.extra( aac, 0, k.extra_pid );
        if( k.n_extras >= 2 )
            s.extra( ac3, 384000 );
        std::string path = dir + "/" + k.name + ".ts";
        ts_result r = write_ts( path, c, s );
        // An invalid PID is only a warning: set_param succeeds and the default takes its place.
        EXPECT_EQ( r.set, 0 ) << k.name << r.err;
        EXPECT_EQ( r.close, 0 ) << k.name;
        EXPECT_EQ( r.err, k.err ) << k.name;
        EXPECT_EQ( stream_pids( path ), k.streams ) << k.name;
        std::string info;
        run_command( "tsinfo '" + path + "'", &info );
        // The PMT PID is the user's if valid, else the first one free from 49 up. With video on
        // 100 that is 49, and with video on 49 it is 50. The invalid video PID 48 falls back to
        // 49, so the PMT is again on 50.
        int pmt = k.pmt && k.pmt <= 8190 ? k.pmt : k.video >= 49 ? ( k.video == 49 ? 50 : 49 ) : 50;
        char want[64];
        snprintf( want, sizeof(want), "PMT with PID %04x (%d)", pmt, pmt );
        EXPECT_NE( info.find( want ), std::string::npos ) << k.name << info;
    }
}

// Muxes four audio formats beside the video and checks stamps, bytes and language of what comes
// back. ticks is the length of one audio frame at 90 kHz: an AAC frame has 1024 samples, so 1024 *
// 90000 / 48000 = 1920; AC-3 has 1536 samples (2880) and MP2 has 1152 (2160).
TEST( TsOutput, AudioStreamsTimedBesideTheVideo )
{
    std::string dir = scratch_dir( "ts_audio" );
    struct { const char *name, *args; int bitrate; const char *codec; int ticks; } cases[] =
    {
        { "a.aac", "-c:a aac -b:a 128k -f adts", 0, "aac", 1920 },
        { "a.ac3", "-c:a ac3 -b:a 384k -f ac3", 384000, "ac3", 2880 },
        { "a.mp2", "-c:a mp2 -b:a 192k -f mp2", 192000, "mp2", 2160 },
        { "a.latm", "-c:a aac -b:a 128k -f latm", 0, "aac_latm", 1920 },
    };
    /* Three seconds of video against two of audio: the audio ends first. */
    clip c( 16, 16, 75, 25 );
    for( auto &k : cases )
    {
        std::string audio = make_audio( dir, k.name, k.args );
        ts_settings s;
        s.extra( audio, k.bitrate, 0, "eng" );
        std::string path = dir + "/" + k.name + ".ts";
        ts_result r = write_ts( path, c, s );
        EXPECT_EQ( r.set, 0 ) << k.name << r.err;
        EXPECT_EQ( r.close, 0 ) << k.name;
        EXPECT_EQ( stream_pids( path ), std::vector<std::string>( { "0x31,h264", std::string( "0x33," ) + k.codec } ) ) << k.name;
        std::vector<std::string> pts = probe_packets( path, "pts", "a:0" );
        // Without enough packets the spacing loop below would pass with nothing to compare.
        ASSERT_GT( pts.size(), 10u ) << k.name;
        /* The first frame carries the first picture's presentation time. */
        EXPECT_EQ( pts[0], std::to_string( 990000 + 7200 ) ) << k.name;
        for( size_t i = 1; i < pts.size(); i++ )
            EXPECT_EQ( std::stoll( pts[i] ) - std::stoll( pts[i-1] ), k.ticks ) << k.name << " " << i;
        /* Every frame of the file went in, in order: the copy is the file. */
        std::vector<uint8_t> file, copied;
        read_file( audio, file );
        std::string msg, out = path + "." + k.name;
        // The data format adds no container around the copied packets, so the output can be
        // compared byte for byte with the audio file.
        EXPECT_EQ( run_command( quoted( ffmpeg_bin() ) + " -v error -y -i '" + path + "' -map 0:a:0 -c copy -f data '" + out + "'", &msg ), 0 ) << msg;
        read_file( out, copied );
        EXPECT_EQ( copied.size(), file.size() ) << k.name;
        // Compared as a bool, so a mismatch does not print the contents.
        EXPECT_TRUE( copied == file ) << k.name;
        std::string log;
        // The pictures have to survive the interleaving too, including the last second, which has
        // no audio beside it.
        EXPECT_EQ( decode_yuv( path, &log ), c.yuv() ) << k.name << log;
        std::string info;
        run_command( "tsinfo '" + path + "'", &info );
        // The language passed to extra() has to show up in the stream tables.
        EXPECT_NE( info.find( "eng" ), std::string::npos ) << info;
    }
}

TEST( TsOutput, RefusalsAndWarnings )
{
    std::string dir = scratch_dir( "ts_errors" );
    std::string ac3 = make_audio( dir, "in.ac3", "-c:a ac3 -b:a 384k -f ac3" );
    // The file exists, so the refusal is due to its extension and not to a failed open. This one
    // comes without a message.
    std::string odd = dir + "/in.wav";
    ASSERT_TRUE( write_file( odd, "RIFF", 4 ) );
    // set is the status expected from set_param and err the whole stderr text. An unsupported
    // frame rate gives a warning and variable frame rate gives none; both still succeed, without
    // AU_information.
    struct { const char *name; int muxrate; std::string extra; int bitrate; uint32_t tb_num, tb_den; int vfr; int set; std::string err; } cases[] =
    {
        { "no_muxrate", 0, "", 0, 1, 25, 0, -1, "[ts] TS muxing requires a muxing rate\n" },
        { "ac3_no_bitrate", 4000000, ac3, 0, 1, 25, 0, -1, "bitrate missing in ts extra stream 0\n" },
        { "missing_extra", 4000000, dir + "/none.mp2", 192000, 1, 25, 0, -1, "[ts] Cannot Open file " + dir + "/none.mp2\n" },
        { "unknown_extension", 4000000, odd, 0, 1, 25, 0, -1, "" },
        { "dvb_25", 4000000, "", 0, 1, 25, 0, 0, "" },
        { "dvb_ntsc", 4000000, "", 0, 1001, 30000, 0, 0, "" },
        { "dvb_48", 4000000, "", 0, 1, 48, 0, 0, "DVB AU_Information does not support chosen framerate\n" },
        { "dvb_vfr", 4000000, "", 0, 1, 1000, 1, 0, "" },
    };
    clip c( 16, 16, 5 );
    for( auto &k : cases )
    {
        ts_settings s;
        s.opt.ts_muxrate = k.muxrate;
        s.opt.ts_dvb_au = 1;
        s.opt.ts_type = 1;
        // Only the timebase changes; i_fps_num stays at 25. The dvb_ntsc case still expects the
        // code for 30000/1001, so the muxer has to take the rate from the timebase.
        s.param.i_timebase_num = k.tb_num;
        s.param.i_timebase_den = k.tb_den;
        s.param.b_vfr_input = k.vfr;
        if( !k.extra.empty() )
            s.extra( k.extra, k.bitrate );
        std::string path = dir + "/" + k.name + ".ts";
        ts_result r = write_ts( path, c, s );
        EXPECT_EQ( r.set, k.set ) << k.name;
        EXPECT_EQ( r.err, k.err ) << k.name;
        EXPECT_EQ( r.close, 0 ) << k.name;
        // A refused case has no pictures to decode.
        if( k.set )
            continue;
        EXPECT_EQ( decode_yuv( path ), c.yuv() ) << k.name;
        /* AU_information: H.264 (2) with the coding type (8 IDR, 4 I), the
         * reference idc and the frame-rate code. */
        int code = k.vfr ? 0 : k.tb_den == 25 ? 3 : k.tb_den == 30000 ? 4 : 0;
        std::vector<pes_start_t> starts = video_pes_starts( path, 49 );
        ASSERT_EQ( starts.size(), (size_t)c.frames ) << k.name;
        for( int n = 0; n < c.frames; n++ )
        {
            if( !code )
            {
                EXPECT_EQ( starts[n].au_coding_type, -1 ) << k.name << n;
                continue;
            }
            EXPECT_EQ( starts[n].au_coding_type, 0x20 | ( c.idr( n ) ? 8 : 4 ) ) << k.name << n;
            EXPECT_EQ( starts[n].ref_pic_idc, c.slices[n].ref_idc ) << k.name << n;
            EXPECT_EQ( starts[n].frame_rate_code, code ) << k.name << n;
        }
    }

    /* A file that cannot be written is an error, not a success. */
    ts_result r = write_ts( "/dev/full", clip( 32, 32, 20 ), ts_settings() );
    EXPECT_EQ( r.set, 0 );
    bool failed = r.close < 0;
    for( int w : r.writes )
        failed |= w < 0;
    EXPECT_TRUE( failed );
    ts_settings s;
    // The directory does not exist, so open_file fails and write_ts returns before any other call.
    r = write_ts( dir + "/no/such/dir.ts", c, s );
    EXPECT_EQ( r.open, -1 );
    EXPECT_EQ( r.err, "[ts] Cannot Open Transport Stream file \n" );
}

// The same clip serves all cases, so the profile that tsinfo shows must come from the parameters
// and not from the stream's own headers.
TEST( TsOutput, ProfileAndBufferGivenToTheTables )
{
    std::string dir = scratch_dir( "ts_profile" );
    // Each tool used sets a lower bound: QP 0 under constant QP is lossless and needs 244, the 8x8
    // transform 100, CABAC or B-frames 77, and with none of them 66 is enough. In main_b the rate
    // control is CRF, so its QP of 0 does not mean lossless.
    struct { const char *name; int rc, qp, dct8, cabac, bframes, fake_interlaced; const char *profile; } cases[] =
    {
        { "lossless", QENC_RC_CQP, 0, 1, 1, 0, 0, "profile idc: 244" },
        { "high", QENC_RC_CQP, 20, 1, 0, 0, 0, "profile idc: 100" },
        { "main", QENC_RC_CQP, 20, 0, 1, 0, 0, "profile idc: 77" },
        { "main_b", QENC_RC_CRF, 0, 0, 0, 2, 0, "profile idc: 77" },
        { "baseline_fake", QENC_RC_CQP, 20, 0, 0, 0, 1, "profile idc: 66" },
    };
    clip c( 16, 16, 3 );
    for( auto &k : cases )
    {
        ts_settings s;
        s.param.rc.i_rc_method = k.rc;
        s.param.rc.i_qp = k.qp;
        s.param.analyse.b_8x8dct = k.dct8;
        s.param.i_cqm = 0;
        s.param.b_cabac = k.cabac;
        s.param.i_bframes = k.bframes;
        // Interlacing, weighted prediction and custom matrices are switched off so that only the
        // columns of the table decide the profile.
        s.param.b_interlaced = 0;
        s.param.analyse.i_weightp = 0;
        s.param.b_fake_interlaced = k.fake_interlaced;
        /* Not multiples of 64 and 16 bits: rounded down, still accepted. */
        s.param.rc.i_vbv_maxrate = 1001;
        s.param.rc.i_vbv_bufsize = 1001;
        std::string path = dir + "/" + k.name + ".ts";
        ts_result r = write_ts( path, c, s );
        EXPECT_EQ( r.set, 0 ) << k.name << r.err;
        std::string info;
        run_command( "tsinfo '" + path + "'", &info );
        EXPECT_NE( info.find( k.profile ), std::string::npos ) << k.name << info;
    }
}
