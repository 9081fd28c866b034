/* Helpers of the transport-stream tests: writer set-up, synthetic frames,
 * packet parsing and standard-error capture. */
#ifndef PELLIX_TESTS_ZONTE_UTIL_H
#define PELLIX_TESTS_ZONTE_UTIL_H

#include "libzonte/libzonte.h"

#include <stdint.h>
#include <string>
#include <vector>

namespace zonte_test {

/* Calls f with standard error captured; returns what it printed. */
template<typename F> std::string capture_stderr( F f );

/* An independent bitwise CRC-32/MPEG-2. */
uint32_t crc32_mpeg2( const uint8_t *data, size_t size );

/* Synthetic elementary-stream frames the FFmpeg parsers accept. */
std::vector<uint8_t> fake_avc_access_unit( int size, bool idr, uint32_t seed );
std::vector<uint8_t> fake_adts_frame( int size, uint32_t seed );
std::vector<uint8_t> fake_ac3_frame( uint32_t seed );   /* 768 bytes, 48 kHz, 192 kbit/s */
std::vector<uint8_t> fake_mp2_frame( uint32_t seed );   /* 768 bytes, 48 kHz, 256 kbit/s */

/* One parsed transport packet. */
struct packet_t
{
    int pid = 0;
    bool pusi = false;
    bool tei = false;
    int scrambling = 0;
    int afc = 0;
    int cc = 0;
    int af_length = -1;      /* -1: no adaptation field */
    int af_flags = 0;
    bool has_pcr = false;
    int64_t pcr = 0;         /* base * 300 + extension */
    bool discontinuity = false;
    const uint8_t *af = nullptr;      /* adaptation field after its length byte */
    const uint8_t *payload = nullptr;
    int payload_size = 0;
    const uint8_t *raw = nullptr;     /* the 188 bytes */
};

/* Splits a buffer of 188-byte packets (after an optional per-packet prefix). */
std::vector<packet_t> parse_packets( const std::vector<uint8_t> &ts, int prefix = 0 );

/* A complete multiplex and the per-packet clock list the writer returned. */
struct mux_output_t
{
    std::vector<uint8_t> ts;
    std::vector<int64_t> clocks;
    std::string log;         /* standard error of the writer */
    int failures = 0;
};

/* The frames handed to the writer, for comparison with what comes back. */
struct sent_frame_t
{
    int pid;
    int64_t dts;
    int64_t pts;
    std::vector<uint8_t> data;
};

struct mux_config_t
{
    int muxrate = 2000000;
    bool cbr = false;
    int ts_type = TS_TYPE_GENERIC;
    double fps = 25.0;
    double seconds = 4.0;
    int audio_format = 0;    /* 0: none, else AAC_ADTS_AUDIO, AC3_AUDIO or MPEG2_AUDIO */
    bool pcr_own_pid = false;
    bool dvb_au = false;
    int pcr_period = 0;
    int pat_period = 0;
    double video_share = 0.5; /* of the mux rate */
    uint32_t seed = 1;
};

enum { VIDEO_PID = 0x100, AUDIO_PID = 0x101, PMT_PID = 0x30, OWN_PCR_PID = 0x1FF };

/* Runs a whole multiplex through the writer: video at the frame rate with
 * audio frames due before each access unit, then a flush and close. */
mux_output_t run_mux( const mux_config_t &cfg, std::vector<sent_frame_t> *sent = nullptr );

/* Standard writer of the tests: one program, PMT PID 0x30, video on 0x100. */
ts_writer_t *make_writer( ts_main_params_t &mp, ts_program_params_t &pp, std::vector<ts_stream_params_t> &streams );

std::string hex( const uint8_t *data, size_t size );

} // namespace zonte_test

#include <gtest/gtest.h>

template<typename F> std::string zonte_test::capture_stderr( F f )
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

#endif
