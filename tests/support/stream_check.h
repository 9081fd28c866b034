/* Ground truth for coded streams: the FFmpeg build's H.264 decoder, in strict
 * mode, must reproduce the encoder's reconstruction byte for byte; its
 * trace_headers filter is the independent parser of headers. */
#ifndef PELLIX_TESTS_STREAM_CHECK_H
#define PELLIX_TESTS_STREAM_CHECK_H

#include <limits.h>

#include <string>
#include <vector>

namespace pellix_test {

struct stream_check_result_t
{
    bool ok = false;
    int frames = 0;          /* pictures decoded */
    std::string message;     /* what went wrong, or a summary */
    bool decoder_shortcut = false; /* passed, though FFmpeg's vector routines differ (see below) */
};

/* Decodes `stream` (Annex B, or any container FFmpeg reads) strictly to
 * planar 4:2:0 and compares it with `recon`, a dump of w x h pictures.
 * Any decoder complaint, size difference or differing byte fails, with the
 * first differing picture, plane and position in the message. */
stream_check_result_t decode_and_compare( const std::string &stream, const std::string &recon, int width, int height,
                                          const std::string &decoder_options = "" );

/* For streams with custom scaling lists (intra4_luma_dc: the first value of
 * the intra 4x4 luma list): the decode with FFmpeg's C routines
 * (-cpuflags 0) must match; a decode with its vector routines that alone
 * differs is passed with decoder_shortcut set and the reason in the message
 * only where FFmpeg's x86 luma DC dequantisation is known to lose bits (a
 * multiplier, the scale times normAdjust shifted by qP / 6 + 2, above 32767
 * at a slice QP of the stream). */
stream_check_result_t decode_and_compare_scaled( const std::string &stream, const std::string &recon, int width, int height,
                                                 int intra4_luma_dc );

/* The macroblock types FFmpeg's decoder reports (-debug mb_type), one string
 * per picture in decoding order, three characters per macroblock in raster
 * order (mb_width x mb_height, a field pair's macroblocks one above the
 * other): the type ('P' I_PCM, 'I' intra 16x16, 'i' intra 4x4 or 8x8, 'S'
 * skip, 'd' or 'D' direct, '>' '<' 'X' predicted from list 0, list 1 or
 * both), the partition ('+' 8x8, '-' 16x8, '|' 8x16, ' ' none) and '=' for a
 * field macroblock.  False when the decoder fails or the report is not
 * whole; its log in *log when given. */
bool decoded_mb_types( const std::string &stream, int mb_width, int mb_height, std::vector<std::string> *pictures,
                       std::string *log = nullptr );

/* The macroblock QPs FFmpeg's decoder reports (-debug qp), one vector per
 * picture in decoding order, mb_width x mb_height values in raster order.
 * False when the decoder fails or a report is not whole. */
bool decoded_mb_qps( const std::string &stream, int mb_width, int mb_height, std::vector<std::vector<int>> *pictures,
                     std::string *log = nullptr );

/* The trace_headers dump of every NAL unit of `stream`; false when FFmpeg
 * refuses the stream (its messages are then in *out). */
bool trace_headers( const std::string &stream, std::string *out );

/* What trace_field gives for a field not in the trace: no field has this
 * value (-1 is a value like any other). */
const long trace_absent = LONG_MIN;

/* The value of the first line "<field> = <value>" of a trace after `from`
 * (a position in the trace); trace_absent when absent.  *next, when given, is
 * set past the line found, to read repeated fields in order. */
long trace_field( const std::string &trace, const std::string &field, size_t from = 0, size_t *next = nullptr );

/* Every value of a header field through the trace, in order. */
std::vector<long> trace_values( const std::string &trace, const std::string &field );

} // namespace pellix_test

#endif
