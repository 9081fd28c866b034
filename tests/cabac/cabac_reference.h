/* A plain CABAC encoder written from H.264 clauses 9.3.1.1 and 9.3.4, bit by
 * bit, with its tables read from the shared standard tables.  The tests
 * compare the encoder core's coder against it. */
#ifndef PELLIX_TESTS_CABAC_REFERENCE_H
#define PELLIX_TESTS_CABAC_REFERENCE_H

#include <stdint.h>
#include <vector>

namespace cabac_ref {

struct tables_t
{
    int range_lps[64][4];   /* rangeTabLPS[pStateIdx][qCodIRangeIdx] */
    int trans_lps[64];
    int trans_mps[64];
    int mn[460][4][2];      /* [ctxIdx][model: I, idc 0, 1, 2][m, n] */
};

/* Loaded once from the shared folder. */
const tables_t &tables();

struct context_t
{
    int p_state;
    int val_mps;
};

/* Clause 9.3.1.1 for one context. */
context_t init_context( int m, int n, int slice_qp );

struct encoder_t
{
    uint32_t low = 0;
    uint32_t range = 510;
    int first_bit = 1;
    int outstanding = 0;
    std::vector<uint8_t> bits;    /* every bit written, in order */
    context_t ctx[460] = {};

    /* Instrumentation for the tests. */
    long shifts = 0;              /* renormalisation steps, the first bit included */
    int max_outstanding = 0;
    int long_carries = 0;         /* outstanding runs of 8 or more resolved by a 1 */
    int long_runs_kept = 0;       /* ... and by a 0 */
    /* A point of the code interval that follows every renormalisation like
     * the low register does, so a test can steer the bins. */
    int64_t track = 0;
    bool tracking = false;

    void put_bit( int b );
    void write_bits( uint32_t v, int n );
    void renorm();
    void decision( int ctx_idx, int bin );
    void bypass( int bin );
    void terminate( int bin );
    void flush();
    /* Restart after I_PCM samples (clause 9.3.1.2): registers only. */
    void init_engine();
    /* Zero bits up to the next byte boundary and the bytes so far. */
    std::vector<uint8_t> bytes() const;
    void align_zero();
    void put_byte( uint8_t v );
};

/* The UEGk suffix bins of clause 9.3.2.3. */
std::vector<int> uegk_suffix( int k, int value );

} // namespace cabac_ref

#endif
