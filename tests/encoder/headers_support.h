/* Helpers of the header tests: write RBSPs and NAL units with the core's bit
 * writer, read bits back, and run FFmpeg's trace_headers over a stream. */
#ifndef PELLIX_TESTS_HEADERS_SUPPORT_H
#define PELLIX_TESTS_HEADERS_SUPPORT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "common/common.h"

namespace headers_test {

/* The RBSP the writer produced on a fresh bit writer. */
std::vector<uint8_t> write_rbsp( const std::function<void( bs_t * )> &writer, int capacity = 1 << 16 );
/* One Annex B NAL unit (long start code) around an RBSP. */
std::vector<uint8_t> nal_unit( int i_type, int i_ref_idc, const std::vector<uint8_t> &rbsp );

/* A minimal IDR slice that decoders accept after the SPS and PPS: every
 * macroblock I_PCM with mid-grey samples under CAVLC; under CABAC only the
 * slice header (enough for header parsers). */
std::vector<uint8_t> idr_slice_rbsp( const qenc_sps_t *sps, const qenc_pps_t *pps );

/* MSB-first reader of RBSP bits. */
struct bit_reader_t
{
    const std::vector<uint8_t> &buf;
    size_t pos = 0;
    explicit bit_reader_t( const std::vector<uint8_t> &b ) : buf( b ) {}
    uint32_t u( int n );
    uint32_t ue();
    int32_t se();
    size_t bits_left() const { return buf.size() * 8 - pos; }
};

/* Runs trace_headers over the stream; its log text, or "" on failure (the
 * command and its output then go to *failure). */
std::string trace_headers( const std::vector<uint8_t> &stream, const std::string &name, std::string *failure = nullptr );

/* The values that the trace gives a syntax element, in stream order.  Names
 * match exactly, with any index suffix such as "[3]" part of the name. */
std::vector<long long> trace_values( const std::string &trace, const std::string &element );

} // namespace headers_test

#endif
