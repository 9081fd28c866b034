/* The CABAC arithmetic coder (H.264 clause 9.3.4), its context-state tables
 * and the counting form used by rate-distortion decisions. */
#ifndef QENC_COMMON_CABAC_H
#define QENC_COMMON_CABAC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define QENC_CABAC_CONTEXTS 460

/* One coder per encoder context; counting copies live on the stack.
 *
 * A state byte s holds valMPS in bit 0 and 63 - pStateIdx in bits 1-7, so
 * bytes 126/127 are the equiprobable state and 0/1 the non-adapting one. */
typedef struct
{
    /* The standard's 10-bit low register in bits 0-9, finished bits that are
     * not yet emitted above it. */
    int32_t i_low;
    /* 510 at the start, 256..510 after every renormalisation. */
    int32_t i_range;
    /* Finished bits held above the register, minus 8; -9 at the start so that
     * the first bit (always 0, clause 9.3.4.2) is never output. */
    int32_t i_queue;
    /* 0xFF bytes held back because a later carry may turn them into 0x00. */
    int32_t i_bytes_outstanding;

    uint8_t *p_begin;
    uint8_t *p_cur;
    /* End of the output buffer: never tested here, the slice writer keeps
     * enough room before each macroblock. */
    uint8_t *p_stop;

    /* Bit count of the counting form in 1/256 bit.  Writing never touches it;
     * it must stay directly before the states, which are copied with it. */
    int32_t i_bits_q8;
    uint8_t state[QENC_CABAC_CONTEXTS];
} qenc_cabac_t;

static_assert( offsetof(qenc_cabac_t, state) == offsetof(qenc_cabac_t, i_bits_q8) + sizeof(int32_t),
               "a counting copy takes the bit count and the states as one block" );

/* rangeTabLPS (Table 9-44) with its rows reversed: row r is pStateIdx 63 - r,
 * so a state byte s reads row s >> 1; column (range >> 6) & 3. */
extern const uint8_t qenc_cabac_lps_range_table[64][4];
/* Next state byte by (state byte, bin), Table 9-45 in the byte encoding. */
extern const uint8_t qenc_cabac_next_state[128][2];
/* Renormalisation shift by range >> 3. */
extern const uint8_t qenc_cabac_norm_shift[64];
/* Cost in 1/256 bit by (state byte XOR bin): even entries the MPS, odd the LPS. */
extern const uint16_t qenc_cabac_bit_cost[128];
/* 2^n * (2^(n+1) - 3): the ones-and-zero prefix of the UEGk suffix, placed so
 * that adding the value gives the whole suffix as one number. */
extern const int32_t qenc_cabac_expgolomb_prefix[16];
/* Initial state bytes by model (0 I slices, 1 + cabac_init_idc otherwise),
 * slice QP and ctxIdx; filled by qenc_cabac_init. */
extern uint8_t qenc_cabac_init_states[4][52][QENC_CABAC_CONTEXTS];

typedef struct qenc_t qenc_t;

/* Fills qenc_cabac_init_states; safe to call any number of times, from any
 * thread. */
void qenc_cabac_init( void );

/* Loads the 460 states of the slice's model; qp is the slice QP, 0..51. */
void qenc_cabac_context_init( qenc_cabac_t *cb, int i_slice_type, int i_qp, int i_cabac_idc );
/* Starts the arithmetic code at start, a byte boundary directly after the
 * slice header (the byte before start must be writable: a carry never
 * reaches it, but the first output adds a zero carry to it). */
void qenc_cabac_encode_init( qenc_cabac_t *cb, uint8_t *p_start, uint8_t *p_end );
/* Restarts only the registers (after I_PCM samples). */
void qenc_cabac_encode_init_core( qenc_cabac_t *cb );

void qenc_cabac_encode_decision( qenc_cabac_t *cb, int i_ctx, int b );
/* mask: 0 for a 0 bin, -1 for a 1 bin. */
void qenc_cabac_encode_bypass( qenc_cabac_t *cb, int mask );
/* The terminating bin with value 0. */
void qenc_cabac_encode_terminal( qenc_cabac_t *cb );
/* The terminating bin with value 1 and the end of the arithmetic code, which
 * leaves the output byte-aligned at p_cur.  Reads h->i_frame. */
void qenc_cabac_encode_flush( qenc_t *h, qenc_cabac_t *cb );
/* The UEGk suffix (clause 9.3.2.3) of i_value >= 0 in bypass bins;
 * i_value + 2^k must stay below 2^(k+16). */
void qenc_cabac_encode_ue_bypass( qenc_cabac_t *cb, int k, int i_value );
/* Emits one byte; called when i_queue >= 0. */
void qenc_cabac_putbyte( qenc_cabac_t *cb );

/* Bits produced so far, counting the held-back bits. */
static inline int qenc_cabac_pos( const qenc_cabac_t *cb )
{
    return (int)( ( cb->p_cur - cb->p_begin + cb->i_bytes_outstanding ) * 8 + cb->i_queue );
}

/* Counting form: adds to i_bits_q8 and moves the states, writes nothing. */
static inline void qenc_cabac_size_decision( qenc_cabac_t *cb, int i_ctx, int b )
{
    int s = cb->state[i_ctx];
    cb->i_bits_q8 += qenc_cabac_bit_cost[s ^ b];
    cb->state[i_ctx] = qenc_cabac_next_state[s][b];
}
static inline void qenc_cabac_size_bypass( qenc_cabac_t *cb )
{
    cb->i_bits_q8 += 256;
}
static inline void qenc_cabac_size_terminal( qenc_cabac_t *cb )
{
    cb->i_bits_q8 += qenc_cabac_bit_cost[0];
}

/* Makes dst a counting copy of src: the bit count and the states, copied in
 * one block; the registers and pointers of dst are left alone. */
static inline void qenc_cabac_copy_counting( qenc_cabac_t *dst, const qenc_cabac_t *src )
{
    memcpy( (uint8_t *)dst + offsetof(qenc_cabac_t, i_bits_q8),
            (const uint8_t *)src + offsetof(qenc_cabac_t, i_bits_q8),
            sizeof(int32_t) + QENC_CABAC_CONTEXTS );
}

#endif
