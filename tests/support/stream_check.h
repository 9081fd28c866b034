/* Ground truth for coded streams: the FFmpeg build's H.264 decoder, in strict
 * mode, must reproduce the encoder's reconstruction byte for byte; its
 * trace_headers filter is the independent parser of headers. */
#ifndef PELLIX_TESTS_STREAM_CHECK_H
#define PELLIX_TESTS_STREAM_CHECK_H

#include <string>

namespace pellix_test {

struct stream_check_result_t
{
    bool ok = false;
    int frames = 0;          /* pictures decoded */
    std::string message;     /* what went wrong, or a summary */
};

/* Decodes `stream` (Annex B, or any container FFmpeg reads) strictly to
 * planar 4:2:0 and compares it with `recon`, a dump of w x h pictures.
 * Any decoder complaint, size difference or differing byte fails, with the
 * first differing picture, plane and position in the message. */
stream_check_result_t decode_and_compare( const std::string &stream, const std::string &recon, int width, int height );

/* The trace_headers dump of every NAL unit of `stream`; false when FFmpeg
 * refuses the stream (its messages are then in *out). */
bool trace_headers( const std::string &stream, std::string *out );

/* The value of the first line "<field> = <value>" of a trace after `from`
 * (a position in the trace); -1 when absent.  *next, when given, is set past
 * the line found, to read repeated fields in order. */
long trace_field( const std::string &trace, const std::string &field, size_t from = 0, size_t *next = nullptr );

} // namespace pellix_test

#endif
