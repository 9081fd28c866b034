/* An independent model of the decoder's coded picture buffer: the rates,
 * buffer size and delays are read back from the stream (SPS VUI, buffering
 * period and picture timing SEI through FFmpeg's trace_headers), the sizes of
 * the access units from the Annex B bytes; the buffer fills at the signalled
 * rate and every access unit leaves it at its removal time. */
#ifndef PELLIX_TESTS_RATECONTROL_CPB_MODEL_H
#define PELLIX_TESTS_RATECONTROL_CPB_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

namespace rc_test {

struct access_unit_t
{
    int64_t bits = 0;               /* every byte of the unit, start codes included */
    long init_delay = -1;           /* buffering period, 90 kHz; -1 none */
    long init_delay_offset = -1;
    long cpb_removal_delay = -1;    /* picture timing, clock ticks; -1 none */
    long dpb_output_delay = -1;
    std::vector<int> filler_sizes;  /* bytes of each filler unit, start code included */
    double removal = 0;             /* seconds, from the delays */
};

struct hrd_stream_t
{
    int64_t bit_rate = 0;
    int64_t cpb_size = 0;
    int cbr = -1;
    long num_units_in_tick = 0, time_scale = 0;
    std::vector<access_unit_t> units;
};

/* Reads an Annex B stream with access-unit delimiters; false with the reason
 * in *error. */
bool read_hrd_stream( const std::string &path, hrd_stream_t *s, std::string *error );

/* Runs the buffer: a constant-rate arrival in CBR, an arrival that pauses
 * while the buffer is full in VBR.  Empty when no access unit arrives late
 * (underflow) and, in CBR, the buffer never holds more than its size;
 * otherwise the first excursion. */
std::string check_cpb( const hrd_stream_t &s );

} // namespace rc_test

#endif
