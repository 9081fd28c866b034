/*
 * Builds synthetic transport-stream input, drives the writer with it and takes the resulting bytes
 * apart again. run_mux is the centre: it fills the parameter structs, has make_writer create the
 * writer, generates video and audio frames from seeds, passes them on in batches of one access
 * unit plus the audio due, then flushes and closes. The frame generators share bit_writer for
 * fields that are not byte aligned. parse_packets, crc32_mpeg2 and hex stand apart from that path
 * and work on plain byte buffers.
 */
#include "tests/zonte/zonte_util.h"
#include "tests/support/test_support.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace zonte_test {

// Feeds bits in most significant first, with no bit reversal and no final inversion. Running it
// over data followed by its own CRC, high byte first, therefore gives 0. Empty input returns the
// start value 0xFFFFFFFF.
uint32_t crc32_mpeg2( const uint8_t *data, size_t size )
{
    uint32_t crc = 0xFFFFFFFFu;
    for( size_t i = 0; i < size; i++ )
        for( int b = 7; b >= 0; b-- )
        {
            // The bit leaving the top of the register is combined with the next data bit before
            // the shift discards it; the polynomial is applied when the two differ.
            uint32_t bit = ( ( data[i] >> b ) & 1 ) ^ ( crc >> 31 );
            crc <<= 1;
            if( bit )
                crc ^= 0x04C11DB7u;
        }
    return crc;
}

namespace {

// Packs bits most significant first. Only whole bytes reach out, so a caller must pad until bits
// is 0 before reading it, or the last partial byte is missing.
struct bit_writer
{
    std::vector<uint8_t> out;
    uint32_t cache = 0;
    int bits = 0;
    // Writes the low n bits of v, highest first, and ignores bits above them. n may be 0, which
    // writes nothing, and must not exceed 32, the width of v.
    void put( int n, uint32_t v )
    {
        for( int i = n - 1; i >= 0; i-- )
        {
            cache = ( cache << 1 ) | ( ( v >> i ) & 1 );
            if( ++bits == 8 )
            {
                out.push_back( (uint8_t)cache );
                cache = 0;
                bits = 0;
            }
        }
    }
    // Unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits.
    // For v = 7, x is 8 and len is 3, giving 000 1000; for v = 0 it is the single bit 1.
    void ue( uint32_t v )
    {
        uint32_t x = v + 1;
        int len = 0;
        while( ( x >> len ) > 1 )
            len++;
        put( len, 0 );
        put( len + 1, x );
    }
    // Writes the stop bit and then zeros up to the byte boundary. If the writer is already
    // aligned, this adds a whole byte 0x80.
    void trailing()
    {
        put( 1, 1 );
        while( bits )
            put( 1, 0 );
    }
};

// Adds 5 bytes in front of the payload, four of start code and one of header; fake_avc_access_unit
// counts on that number for its size sum. No emulation prevention is done, so the payload itself
// must not imitate a start code.
void append_nal( std::vector<uint8_t> &au, int nal_header, const std::vector<uint8_t> &rbsp )
{
    static const uint8_t sc[4] = { 0, 0, 0, 1 };
    au.insert( au.end(), sc, sc + 4 );
    au.push_back( (uint8_t)nal_header );
    /* The payloads written here never hold two zero bytes in a row. */
    au.insert( au.end(), rbsp.begin(), rbsp.end() );
}

/* Filler bytes without zero bytes, so no start code can be emulated. */
void fill_random( std::vector<uint8_t> &v, size_t from, pellix_test::rng_t &rng )
{
    for( size_t i = from; i < v.size(); i++ )
        v[i] = (uint8_t)( 1 + rng.next() % 255 );
}

} // namespace

// Returns exactly size bytes when size leaves room for the fixed parts, otherwise the fixed parts
// alone. The minimum is 32 bytes for an IDR unit and 13 for the other kind. The slice is a
// plausible header followed by random bytes, not decodable picture data.
std::vector<uint8_t> fake_avc_access_unit( int size, bool idr, uint32_t seed )
{
    pellix_test::rng_t rng( seed );
    std::vector<uint8_t> au;
    append_nal( au, 0x09, { (uint8_t)( idr ? 0x10 : 0x30 ) } ); /* primary_pic_type 0 or 1, trailing bits */
    if( idr )
    {
        // Parameter sets go in front of the IDR slice, so a parser can start at any IDR unit. Here
        // they take 19 bytes: 11 for this NAL unit and 8 for the next.
        bit_writer sps;
        sps.put( 8, 66 );     /* profile_idc */
        sps.put( 8, 0xC0 );   /* constraint_set0/1 */
        sps.put( 8, 30 );     /* level_idc */
        sps.ue( 0 );          /* seq_parameter_set_id */
        // The value 0 makes frame_num 4 bits wide, which the slice header below must match.
        sps.ue( 0 );          /* log2_max_frame_num_minus4 */
        // Type 2 derives picture order from frame_num, so the slice header carries no order count
        // field.
        sps.ue( 2 );          /* pic_order_cnt_type */
        sps.ue( 1 );          /* max_num_ref_frames */
        sps.put( 1, 0 );
        sps.ue( 1 );          /* 32 x 32 */
        sps.ue( 1 );
        sps.put( 1, 1 );      /* frame_mbs_only_flag */
        sps.put( 1, 1 );      /* direct_8x8_inference_flag */
        sps.put( 1, 0 );      /* frame_cropping_flag */
        sps.put( 1, 0 );      /* vui_parameters_present_flag */
        sps.trailing();
        append_nal( au, 0x67, sps.out );
        bit_writer pps;
        pps.ue( 0 );
        pps.ue( 0 );
        pps.put( 1, 0 );      /* entropy_coding_mode_flag */
        pps.put( 1, 0 );
        pps.ue( 0 );          /* num_slice_groups_minus1 */
        pps.ue( 0 );
        pps.ue( 0 );
        pps.put( 1, 0 );
        pps.put( 2, 0 );
        pps.ue( 0 );          /* pic_init_qp_minus26 (se 0) */
        pps.ue( 0 );
        pps.ue( 0 );
        pps.put( 1, 1 );      /* deblocking_filter_control_present_flag */
        pps.put( 1, 0 );
        pps.put( 1, 0 );
        // The fields above add up to exactly 16 bits, so the trailing bits form a third byte,
        // 0x80.
        pps.trailing();
        append_nal( au, 0x68, pps.out );
    }
    bit_writer sh;
    sh.ue( 0 );               /* first_mb_in_slice */
    sh.ue( idr ? 7 : 5 );     /* slice_type I or P */
    sh.ue( 0 );               /* pic_parameter_set_id */
    sh.put( 4, idr ? 0 : 1 ); /* frame_num */
    if( idr )
        sh.ue( 0 );           /* idr_pic_id */
    sh.put( 1, 1 );
    // Pads with ones rather than zeros, so the random filler starts on a byte boundary. Both
    // header variants end up 2 bytes long.
    while( sh.bits )
        sh.put( 1, 1 );
    std::vector<uint8_t> slice = sh.out;
    // Bytes already written plus the 5 that append_nal will add. For an IDR unit of 1000 bytes
    // this is 25 + 5 = 30, so the slice grows to 970 bytes.
    int header = (int)au.size() + 5;
    if( size > header + (int)slice.size() )
    {
        size_t from = slice.size();
        slice.resize( size - header );
        fill_random( slice, from, rng );
    }
    append_nal( au, idr ? 0x65 : 0x41, slice );
    return au;
}

// The fill elements absorb whatever the fixed fields leave over, so the frame comes out at exactly
// size bytes.
std::vector<uint8_t> fake_adts_frame( int size, uint32_t seed )
{
    /* The raw data block holds a silent channel pair (no scale factor bands),
     * two fill elements of random bytes (extension type EXT_FILL) and the end
     * element, so a decoder accepts it.  Sizes 300 to 400 bytes. */
    pellix_test::rng_t rng( seed );
    bit_writer b;
    b.put( 12, 0xFFF );
    b.put( 1, 0 );        /* MPEG-4 */
    b.put( 2, 0 );
    b.put( 1, 1 );        /* protection_absent */
    b.put( 2, 1 );        /* AAC LC */
    b.put( 4, 3 );        /* 48 kHz */
    b.put( 1, 0 );
    b.put( 3, 2 );        /* stereo */
    b.put( 4, 0 );
    // The length field counts the whole frame, including this 7-byte header.
    b.put( 13, size );
    b.put( 11, 0x7FF );
    b.put( 2, 0 );
    b.put( 3, 1 );        /* ID_CPE */
    b.put( 4, 0 );
    b.put( 1, 0 );        /* common_window */
    for( int ch = 0; ch < 2; ch++ )
    {
        b.put( 8, 100 );  /* global_gain */
        b.put( 1, 0 );
        b.put( 2, 0 );    /* ONLY_LONG_SEQUENCE */
        b.put( 1, 0 );
        b.put( 6, 0 );    /* max_sfb */
        b.put( 1, 0 );    /* predictor_data_present */
        b.put( 3, 0 );    /* no pulse, TNS or gain control data */
    }
    // Besides the header and the fill bytes, the frame holds 52 bits for the channel pair, 15 for
    // the start of each of the two fill elements and 3 for the end element. That is 85 bits,
    // padded to 11 bytes.
    int total = size - 7 - 11;
    // One fill element holds at most 269 bytes, too few for a 300-byte frame, hence two. At size
    // 300 total is 282, split into 200 and 82.
    int counts[2] = { 200, total - 200 };
    for( int c : counts )
    {
        b.put( 3, 6 );    /* ID_FIL */
        b.put( 4, 15 );
        // A count field of 15 announces this extra byte, and the element length is then 15 + extra
        // - 1. For c = 200 the byte is 186.
        b.put( 8, c - 14 );
        b.put( 4, 0 );    /* EXT_FILL */
        // The 4-bit extension type is part of the c bytes, so 8 * c - 4 bits remain, written as
        // nibbles.
        for( int i = 0; i < 8 * c - 4; i += 4 )
            b.put( 4, rng.next() & 15 );
    }
    b.put( 3, 7 );        /* ID_END */
    while( b.bits )
        b.put( 1, 0 );
    return b.out;
}

std::vector<uint8_t> fake_ac3_frame( uint32_t seed )
{
    pellix_test::rng_t rng( seed );
    // 192 kbit/s over the 32 ms of 1536 samples at 48 kHz is 768 bytes. The random fill comes
    // first because the header fields are then written over it.
    std::vector<uint8_t> f( 768 );
    for( auto &b : f )
        b = (uint8_t)rng.next();
    f[0] = 0x0B;
    f[1] = 0x77;
    f[4] = 20;            /* fscod 0 (48 kHz), frmsizecod 20 (192 kbit/s) */
    f[5] = ( 8 << 3 ) | 0; /* bsid 8, bsmod 0 */
    // Sets the top three bits and keeps the random lower five.
    f[6] = ( 2 << 5 ) | ( f[6] & 0x1F ); /* acmod 2 */
    return f;
}

std::vector<uint8_t> fake_mp2_frame( uint32_t seed )
{
    pellix_test::rng_t rng( seed );
    // 256 kbit/s over the 24 ms of 1152 samples at 48 kHz is 768 bytes.
    std::vector<uint8_t> f( 768 );
    for( auto &b : f )
        b = (uint8_t)rng.next();
    f[0] = 0xFF;
    f[1] = 0xFD;  /* MPEG-1 layer II, no CRC */
    f[2] = 0xC4;  /* 256 kbit/s, 48 kHz, no padding */
    f[3] = 0x04;  /* stereo, original */
    return f;
}

// The packets returned point into ts, which must outlive them and not be resized. An incomplete
// packet at the end is dropped, and the sync byte is not checked. A prefix of 4 suits 192-byte
// packets.
std::vector<packet_t> parse_packets( const std::vector<uint8_t> &ts, int prefix )
{
    std::vector<packet_t> out;
    size_t step = 188 + prefix;
    for( size_t off = 0; off + step <= ts.size(); off += step )
    {
        const uint8_t *p = ts.data() + off + prefix;
        packet_t k;
        k.raw = p;
        k.tei = p[1] & 0x80;
        k.pusi = p[1] & 0x40;
        k.pid = ( ( p[1] & 0x1F ) << 8 ) | p[2];
        k.scrambling = p[3] >> 6;
        k.afc = ( p[3] >> 4 ) & 3;
        k.cc = p[3] & 15;
        int pos = 4;
        if( k.afc & 2 )
        {
            k.af_length = p[4];
            k.af = p + 5;
            // Length 0 is legal: the field is then just its length byte, there are no flags to
            // read and the payload starts at offset 5.
            if( k.af_length > 0 )
            {
                k.af_flags = p[5];
                k.discontinuity = p[5] & 0x80;
                // A PCR needs 7 bytes, one for the flags and six for the clock value.
                if( ( p[5] & 0x10 ) && k.af_length >= 7 )
                {
                    const uint8_t *c = p + 6;
                    // The 33-bit base spans four bytes and the top bit of the fifth. The first
                    // byte is widened before the shift because its result can exceed 32 bits.
                    int64_t base = ( (int64_t)c[0] << 25 ) | ( c[1] << 17 ) | ( c[2] << 9 ) | ( c[3] << 1 ) | ( c[4] >> 7 );
                    int ext = ( ( c[4] & 1 ) << 8 ) | c[5];
                    k.has_pcr = true;
                    k.pcr = base * 300 + ext;
                }
            }
            pos = 5 + k.af_length;
        }
        // A length of 100 puts pos at 105 and leaves 83 payload bytes. If the adaptation field
        // fills the packet, payload stays null and payload_size 0.
        if( ( k.afc & 1 ) && pos < 188 )
        {
            k.payload = p + pos;
            k.payload_size = 188 - pos;
        }
        out.push_back( k );
    }
    return out;
}

// Links the caller's structs by pointer, so pp and streams must stay in place while mp is in use.
// Returns null on failure, having closed any writer it created; otherwise the caller must close
// the result.
ts_writer_t *make_writer( ts_main_params_t &mp, ts_program_params_t &pp, std::vector<ts_stream_params_t> &streams )
{
    pp.i_num_streams = (int)streams.size();
    pp.streams = streams.data();
    mp.i_num_programs = 1;
    mp.programs = &pp;
    ts_writer_t *w = ts_create_writer();
    if( !w )
        return nullptr;
    if( ts_setup_transport_stream( w, &mp ) < 0 )
    {
        ts_close_writer( w );
        return nullptr;
    }
    return w;
}

// A failed write is counted and the run goes on, whereas a failed set-up returns early with
// failures at 1 and no packets.
mux_output_t run_mux( const mux_config_t &cfg, std::vector<sent_frame_t> *sent )
{
    mux_output_t res;
    pellix_test::rng_t rng( cfg.seed );
    const int64_t frame_ticks = (int64_t)llround( 90000.0 / cfg.fps );
    /* Timestamps start after the video's one-second send lead, so the first
     * frames are not late from the start. */
    const int64_t start = 99000;
    // Duration of one audio frame in 90 kHz ticks: 1024 samples at 48 kHz give 1920, 1536 give
    // 2880 and 1152 give 2160. The audio loop advances by this value, so it needs one of these
    // formats to end.
    int64_t audio_ticks = 0;
    int audio_id = 0xC0;
    if( cfg.audio_format == AAC_ADTS_AUDIO )
        audio_ticks = 1920;
    else if( cfg.audio_format == AC3_AUDIO )
    {
        audio_ticks = 2880;
        audio_id = 0xBD;
    }
    else if( cfg.audio_format == MPEG2_AUDIO )
        audio_ticks = 2160;

    ts_main_params_t mp = {};
    ts_program_params_t pp = {};
    std::vector<ts_stream_params_t> streams( cfg.audio_format ? 2 : 1 );
    streams[0] = {};
    streams[0].i_pid = VIDEO_PID;
    streams[0].i_stream_format = AVC_VIDEO;
    streams[0].i_stream_id = 0xE0;
    streams[0].b_dvb_au = cfg.dvb_au;
    streams[0].i_dvb_au_frame_rate = 3;
    if( cfg.audio_format )
    {
        streams[1] = {};
        streams[1].i_pid = AUDIO_PID;
        streams[1].i_stream_format = cfg.audio_format;
        streams[1].i_stream_id = audio_id;
        streams[1].i_audio_frame_duration = (int)audio_ticks;
        streams[1].b_write_lang_code = 1;
        memcpy( streams[1].lang_code, "eng", 4 );
    }
    pp.i_pmt_pid = PMT_PID;
    pp.i_program_num = 1;
    pp.i_pcr_pid = cfg.pcr_own_pid ? OWN_PCR_PID : VIDEO_PID;
    mp.i_ts_id = 1;
    mp.i_muxrate = cfg.muxrate;
    mp.b_cbr = cfg.cbr;
    mp.i_ts_type = cfg.ts_type;
    mp.i_pcr_period = cfg.pcr_period;
    mp.i_pat_period = cfg.pat_period;

    // Starts before the writer exists so that set-up messages are caught too. Both ways out must
    // fetch the captured text, because Google Test allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    ts_writer_t *w = make_writer( mp, pp, streams );
    const int vbv_rate = (int)( cfg.muxrate * cfg.video_share );
    if( !w || ts_setup_mpegvideo_stream( w, VIDEO_PID, 40, 2, vbv_rate, vbv_rate ) < 0 ||
        ( cfg.audio_format == AAC_ADTS_AUDIO && ts_setup_mpeg4_aac_stream( w, AUDIO_PID, 0x50, 2 ) < 0 ) )
    {
        res.failures++;
        if( w )
            ts_close_writer( w );
        res.log = testing::internal::GetCapturedStderr();
        return res;
    }

    // Appends one call's output, with one clock per packet. Blu-ray packets are 192 bytes, the
    // usual 188 plus a 4-byte prefix. With no output, the clock pointer is left untouched.
    auto collect = [&]( uint8_t *out, int len, int64_t *clocks ) {
        res.ts.insert( res.ts.end(), out, out + len );
        int n = len / ( cfg.ts_type == TS_TYPE_BLU_RAY ? 192 : 188 );
        if( n )
            res.clocks.insert( res.clocks.end(), clocks, clocks + n );
    };

    const int num_video = (int)llround( cfg.seconds * cfg.fps );
    const int gop = cfg.fps >= 5 ? 25 : 2;
    // Bytes per picture at the video rate. The defaults give 1000000 / 25 / 8 = 5000, so IDR units
    // are about 7000 bytes and the others 3500 to 4750. Over a group of 25 the mean stays below
    // 5000.
    const double avg = vbv_rate / cfg.fps / 8.0;
    int64_t next_audio = 0;
    int audio_index = 0;
    for( int i = 0; i < num_video; i++ )
    {
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<ts_frame_t> frames;
        bool idr = i % gop == 0;
        double factor = idr ? 1.4 : 0.7 + 0.25 * ( rng.next() % 1000 ) / 1000.0;
        int size = (int)( avg * factor );
        payloads.push_back( fake_avc_access_unit( size, idr, cfg.seed * 7919 + i ) );
        ts_frame_t f = {};
        f.i_pid = VIDEO_PID;
        f.i_dts = start + i * frame_ticks;
        f.i_pts = f.i_dts + frame_ticks;
        f.b_random_access = idr;
        f.b_priority = idr;
        f.frame_type = idr ? 8 : 5;
        f.i_ref_pic_idc = 3;
        frames.push_back( f );
        // Adds audio frames up to the time of this picture. With AAC at 25 fps, pictures 0 and 1
        // get one frame each and picture 2, at tick 7200, gets two, for ticks 3840 and 5760.
        while( cfg.audio_format && next_audio <= i * frame_ticks )
        {
            if( cfg.audio_format == AAC_ADTS_AUDIO )
                payloads.push_back( fake_adts_frame( 300 + rng.next() % 100, cfg.seed * 104729 + audio_index ) );
            else if( cfg.audio_format == AC3_AUDIO )
                payloads.push_back( fake_ac3_frame( cfg.seed * 104729 + audio_index ) );
            else
                payloads.push_back( fake_mp2_frame( cfg.seed * 104729 + audio_index ) );
            ts_frame_t a = {};
            a.i_pid = AUDIO_PID;
            a.i_dts = a.i_pts = start + next_audio;
            a.b_random_access = 1;
            frames.push_back( a );
            next_audio += audio_ticks;
            audio_index++;
        }
        // Entry k of payloads belongs to entry k of frames. Pointers are filled in once both lists
        // are complete, and payloads outlives the write call below.
        for( size_t k = 0; k < frames.size(); k++ )
        {
            frames[k].data = payloads[k].data();
            frames[k].i_size = (int)payloads[k].size();
            if( sent )
                sent->push_back( { frames[k].i_pid, frames[k].i_dts, frames[k].i_pts, payloads[k] } );
        }
        uint8_t *out = nullptr;
        int len = 0;
        int64_t *clocks = nullptr;
        if( ts_write_frames( w, frames.data(), (int)frames.size(), &out, &len, &clocks ) < 0 )
            res.failures++;
        else
            collect( out, len, clocks );
    }
    uint8_t *out = nullptr;
    int len = 0;
    int64_t *clocks = nullptr;
    // A call without frames flushes what the writer still holds, so it must come before the close.
    if( ts_write_frames( w, nullptr, 0, &out, &len, &clocks ) < 0 )
        res.failures++;
    else
        collect( out, len, clocks );
    ts_close_writer( w );
    res.log = testing::internal::GetCapturedStderr();
    return res;
}

// Two-digit upper-case bytes separated by spaces, such as 47 0A; empty input gives an empty
// string. The buffer exactly fits a space, two digits and the terminator.
std::string hex( const uint8_t *data, size_t size )
{
    std::string s;
    char b[4];
    for( size_t i = 0; i < size; i++ )
    {
        snprintf( b, sizeof(b), i ? " %02X" : "%02X", data[i] );
        s += b;
    }
    return s;
}

} // namespace zonte_test
