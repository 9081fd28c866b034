/* libzonte: a transport stream set up from the input's first bytes (type,
 * rates, periods, PIDs, stream formats and each stream's own set-up), then
 * short runs of frames whose sizes, PIDs and timestamps come from the rest,
 * then the flush and the close. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libzonte/libzonte.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Turns the input's bytes into the description of a transport stream, then drives one writer
// through set-up, frames, flush and close. A single reader_t is passed by reference through these
// stages, so the order of its reads is the input format: adding or moving a read changes what the
// later bytes mean. The entry point fills the parameter structs, setup_streams makes the calls
// specific to a stream format, and write_frames sends frames to the same PIDs. With one stream, 49
// bytes go before the first frame: 37 of parameters, 8 of stream set-up and 4 of starting
// timestamp.
struct reader_t
{
    const uint8_t *p;
    size_t left;
    // Reads big-endian and cannot fail: bytes past the end count as zero, so a short input still
    // fills all the fields. With 01 02 left, get( 2 ) gives 0x0102 = 258; with 01 alone it gives
    // 0x0100 = 256.
    uint32_t get( int bytes )
    {
        uint32_t v = 0;
        for( int i = 0; i < bytes; i++ )
        {
            v = ( v << 8 ) | ( left ? *p : 0 );
            if( left )
            {
                p++;
                left--;
            }
        }
        return v;
    }
};

// The final 0 matches no branch of setup_streams, and neither do AC3_AUDIO, MPEG1_AUDIO and
// LPCM_AUDIO; such streams reach the writer without a set-up call of their own.
const int stream_formats[] = { AVC_VIDEO, MPEG2_VIDEO, AAC_ADTS_AUDIO, AAC_LATM_AUDIO, AC3_AUDIO, MPEG1_AUDIO,
                               SMPTE_302M_AUDIO, DVB_SUBTITLE, DVB_TELETEXT, DVB_VBI, LPCM_AUDIO, 0 };

void setup_streams( ts_writer_t *w, reader_t &r, const std::vector<ts_stream_params_t> &streams )
{
    /* Each set-up reads its values in order first: a call's arguments are
     * evaluated in no fixed order. */
    for( auto &s : streams )
    {
        // Eight bytes are taken whatever the format, so changing one stream's format does not
        // shift the bytes of the next. The 24-bit c and d still fit an int after the
        // multiplication by 8 (at most 134217720).
        int a = (int)r.get( 1 ), b = (int)r.get( 1 ), c = (int)r.get( 3 ), d = (int)r.get( 3 );
        if( s.i_stream_format == AVC_VIDEO || s.i_stream_format == MPEG2_VIDEO )
            ts_setup_mpegvideo_stream( w, s.i_pid, a, b % 11, c * 8, d * 8 );
        else if( s.i_stream_format == AAC_ADTS_AUDIO )
            ts_setup_mpeg2_aac_stream( w, s.i_pid, a % 4, b % 9 );
        else if( s.i_stream_format == AAC_LATM_AUDIO )
            ts_setup_mpeg4_aac_stream( w, s.i_pid, a, b % 50 );
        else if( s.i_stream_format == SMPTE_302M_AUDIO )
            ts_setup_302m_stream( w, s.i_pid, a % 32, b % 10 );
        else if( s.i_stream_format == DVB_SUBTITLE )
        {
            ts_dvb_subtitle_t sub = { "eng", c & 0xff, c >> 8, d };
            ts_setup_dvb_subtitles( w, s.i_pid, a & 1, b & 1, &sub );
        }
        else if( s.i_stream_format == DVB_TELETEXT )
        {
            ts_dvb_teletext_t tt = { "eng", c & 0xff, ( c >> 8 ) & 0xff, d & 0xff };
            ts_setup_dvb_teletext( w, s.i_pid, a & 1, &tt );
        }
        else if( s.i_stream_format == DVB_VBI )
        {
            ts_dvb_vbi_line_t lines[4];
            // The lines take overlapping windows of d: 0x123456 gives 0x56, 0x45, 0x34 and 0x23.
            for( int i = 0; i < 4; i++ )
                lines[i] = { ( c >> i ) & 1, ( d >> ( 4 * i ) ) & 0xff };
            // The count is 0 to 4, so it cannot exceed the lines array.
            ts_dvb_vbi_service_t svc = { b, ( c >> 8 ) % 5, lines };
            ts_setup_dvb_vbi( w, s.i_pid, a & 1, &svc );
        }
    }
}

void write_frames( ts_writer_t *w, reader_t &r, const std::vector<ts_stream_params_t> &streams )
{
    static uint8_t payload[4096];
    int64_t dts = r.get( 4 );
    // The input is checked between calls, not inside one: a call begun with a single byte left is
    // completed with zeros. If set-up used everything up, just the flush below runs.
    for( int call = 0; call < 8 && r.left; call++ )
    {
        ts_frame_t frames[3];
        int n = 1 + r.get( 1 ) % 3;
        for( int i = 0; i < n; i++ )
        {
            ts_frame_t &f = frames[i];
            memset( &f, 0, sizeof(f) );
            // The caller makes at least one stream, so the modulo never divides by zero.
            f.i_pid = streams[r.get( 1 ) % streams.size()].i_pid;
            // At most 4095, so the size stays inside the shared payload, which is never written
            // and holds zeros.
            f.i_size = (int)( r.get( 2 ) % sizeof(payload) );
            f.data = payload;
            // The sum carries over from frame to frame and call to call, so dts never goes back;
            // pts is then at or after it.
            dts += r.get( 2 );
            f.i_dts = dts;
            f.i_pts = dts + r.get( 2 );
            uint32_t flags = r.get( 1 );
            f.b_random_access = flags & 1;
            f.b_priority = ( flags >> 1 ) & 1;
            f.i_ref_pic_idc = ( flags >> 2 ) & 3;
            f.b_write_pulldown_info = ( flags >> 4 ) & 1;
            f.i_pic_struct = r.get( 1 ) % 10;
            f.frame_type = (uint8_t)r.get( 1 );
        }
        uint8_t *out;
        int len;
        int64_t *pcr;
        int ret = ts_write_frames( w, frames, n, &out, &len, &pcr );
        if( getenv( "PELLIX_FUZZ_DEBUG" ) )
        {
            for( int i = 0; i < n; i++ )
                fprintf( stderr, "fuzz: frame pid %d size %d dts %lld pts %lld\n", frames[i].i_pid, frames[i].i_size,
                         (long long)frames[i].i_dts, (long long)frames[i].i_pts );
            fprintf( stderr, "fuzz: call %d: %d, %d bytes out\n", call, ret, len );
        }
        // A refused call skips the flush, but the entry point still closes the writer.
        if( ret )
            return;
    }
    uint8_t *out;
    int len;
    int64_t *pcr;
    ts_write_frames( w, NULL, 0, &out, &len, &pcr );
}

}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *data, size_t size )
{
    reader_t r = { data, size };
    ts_main_params_t mp;
    memset( &mp, 0, sizeof(mp) );
    ts_program_params_t pp;
    memset( &pp, 0, sizeof(pp) );
    std::vector<ts_stream_params_t> streams( 1 + r.get( 1 ) % 4 );
    for( auto &s : streams )
    {
        memset( &s, 0, sizeof(s) );
        s.i_pid = (int)( r.get( 2 ) & 0x1fff );
        s.i_stream_format = stream_formats[r.get( 1 ) % ( sizeof(stream_formats) / sizeof(stream_formats[0]) )];
        s.i_stream_id = (int)r.get( 1 );
        s.i_audio_frame_duration = (int)r.get( 2 );
        s.b_dvb_au = r.get( 1 ) & 1;
        s.i_dvb_au_frame_rate = (int)( r.get( 1 ) % 10 );
        s.i_hdmv_frame_rate = (int)( r.get( 1 ) % 8 );
        s.i_hdmv_aspect_ratio = (int)( r.get( 1 ) % 4 );
        s.i_hdmv_video_format = (int)( r.get( 1 ) % 8 );
        memcpy( s.lang_code, "eng", 4 );
        s.b_write_lang_code = r.get( 1 ) & 1;
    }
    pp.i_pmt_pid = (int)( r.get( 2 ) & 0x1fff );
    pp.i_program_num = (int)r.get( 2 );
    pp.i_pcr_pid = (int)( r.get( 2 ) & 0x1fff );
    pp.i_num_streams = (int)streams.size();
    // mp points to pp and pp to the vector's storage, so streams must not be resized from here on.
    pp.streams = streams.data();
    pp.i_sb_leak_rate = (int)r.get( 3 );
    pp.i_sb_size = (int)r.get( 3 );
    mp.i_num_programs = 1;
    mp.programs = &pp;
    mp.i_ts_id = (int)r.get( 2 );
    /* Up to 40 Mbit/s: at higher rates one call's 60 s of allowed filling
     * takes longer than the fuzzer's time limit. */
    mp.i_muxrate = (int)( r.get( 4 ) % 40000001 );
    mp.b_cbr = r.get( 1 ) & 1;
    mp.i_ts_type = (int)( r.get( 1 ) % 6 );
    mp.i_network_pid = (int)( r.get( 2 ) & 0x1fff );
    mp.i_pcr_period = (int)r.get( 1 );
    mp.i_pat_period = (int)r.get( 1 );
    if( getenv( "PELLIX_FUZZ_DEBUG" ) )
        fprintf( stderr, "fuzz: %zu streams, muxrate %d, cbr %d, type %d, pcr %d ms, pat %d ms\n", streams.size(),
                 mp.i_muxrate, mp.b_cbr, mp.i_ts_type, mp.i_pcr_period, mp.i_pat_period );
    ts_writer_t *w = ts_create_writer();
    if( w && !ts_setup_transport_stream( w, &mp ) )
    {
        setup_streams( w, r, streams );
        write_frames( w, r, streams );
    }
    // Reached after a refused set-up too, so the writer is released on all paths.
    if( w )
        ts_close_writer( w );
    return 0;
}
