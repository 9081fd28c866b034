/* A textbook CAVLC residual coder and decoder written from ITU-T H.264 clause
 * 9.2, driven by the standard's tables in the shared folder, and the helpers
 * to run the encoder's writer on a bare context. */
#ifndef PELLIX_TESTS_CAVLC_REFERENCE_H
#define PELLIX_TESTS_CAVLC_REFERENCE_H

#include <stdint.h>
#include <string>
#include <vector>

#include "common/common.h"

namespace cavlc_ref {

/* One code of a table: the bit string. */
struct code_t
{
    int length = 0;
    uint32_t value = 0;
    std::string bits() const;
};

struct tables_t
{
    /* [class 0..4][TotalCoeff 0..16][TrailingOnes 0..3] */
    code_t coeff_token[5][17][4];
    /* [TotalCoeff 1..15][total_zeros 0..15] */
    code_t total_zeros[16][16];
    /* [TotalCoeff 1..3][total_zeros 0..3] */
    code_t total_zeros_dc[4][4];
    /* [zerosLeft class 1..7][run_before 0..14] */
    code_t run_before[8][15];
    /* codeNum by coded_block_pattern: [0] intra, [1] inter */
    int cbp_code[2][48];
};

const tables_t &tables();

/* nC class by the ranges of Table 9-5: 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8,
 * 8 <= nC, and -1 for chroma DC. */
int nc_class( int nC );

/* The level_prefix / level_suffix bits of one levelCode at a suffix length;
 * false when the code needs a level_prefix above 15 and b_high is not set. */
bool encode_level_code( int level_code, int suffix_length, bool b_high, std::string &out );

/* residual_block_cavlc() of coeffLevel[0 .. maxNumCoeff - 1] with the given
 * nC; returns false when a level has no code at this profile. */
bool encode_block( const int *coeff, int max_num_coeff, int nC, bool b_high, std::string &out );

/* Reads one block back from bits at *pos; false on any bit pattern the
 * tables do not define. */
bool decode_block( const std::string &bits, size_t *pos, int max_num_coeff, int nC, int *coeff, int *total_coeff );

/* Exp-Golomb ue(v) read. */
bool read_ue( const std::string &bits, size_t *pos, uint64_t *val );

/* A zeroed context with what the CAVLC writer reads: quantiser and zigzag
 * routines, parameter sets, slice type, and a bit writer over buf. */
struct context_t
{
    qenc_t *h = nullptr;
    qenc_sps_t sps{};
    qenc_pps_t pps{};
    std::vector<uint8_t> buf;
    explicit context_t( int profile_idc, uint32_t cpu = 0 );
    ~context_t();
    context_t( const context_t & ) = delete;
    context_t &operator=( const context_t & ) = delete;
    void reset_bits();
    /* The bits written since reset_bits(). */
    std::string bits();
};

} // namespace cavlc_ref

#endif
