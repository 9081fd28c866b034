/* A small transport-stream checker for the first and second priority
 * indicators of ETSI TR 101 290 (5.2.1 and 5.2.2), written from the report
 * and ISO/IEC 13818-1 only. */
#ifndef PELLIX_TESTS_ZONTE_TR101290_H
#define PELLIX_TESTS_ZONTE_TR101290_H

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

namespace tr101290 {

struct limits_t
{
    double pat_interval = 0.5;       /* 1.3 */
    double pmt_interval = 0.5;       /* 1.5 */
    double pid_interval = 5.0;       /* 1.6, user defined */
    double pcr_repetition = 0.040;   /* 2.3a */
    double pcr_discontinuity = 0.100;/* 2.3b */
    double pcr_accuracy_ns = 500;    /* 2.4 */
    double pts_interval = 0.7;       /* 2.5 */
};

struct report_t
{
    /* Count of each indicator, by its TR 101 290 name. */
    std::map<std::string, int> errors;
    std::vector<std::string> messages; /* the first few, for diagnosis */

    int packets = 0;
    int null_packets = 0;
    double max_pat_interval = 0;
    double max_pmt_interval = 0;
    double max_pcr_interval = 0;
    double max_pcr_inaccuracy_ns = 0;
    std::map<int, double> max_pts_interval;
    double cbr_rate = 0;             /* from the first and last PCR, CBR only */
    int pes_starts = 0;
    bool clean() const { return errors.empty(); }
    std::string summary() const;
};

/* Checks 188-byte packets.  With arrival times (27 MHz, one per packet, as a
 * receiver would stamp them) timing uses them; without, the stream is taken
 * as constant-rate and packet times are interpolated from its PCRs.
 * muxrate is the nominal rate of the slot grid on which VBR PCRs must lie. */
report_t check( const std::vector<uint8_t> &ts, const std::vector<int64_t> &arrival, double muxrate,
                const limits_t &lim = limits_t() );

} // namespace tr101290

#endif
