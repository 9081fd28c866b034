/* The quantisation table's slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_QUANT_H
#define PELLIX_TESTS_CHECK_QUANT_H

#include "common/quant.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

/* b_flat: the dequantisers get the multipliers of flat matrices only, as
 * the tables of quant_init_flat's encoder would hold. */
std::vector<entry_t<qenc_quant_functions_t>> quant_registry( bool b_flat = false );
/* qenc_quant_init_cqm for the flat (0) and a custom (2) matrix preset. */
void quant_init_flat( uint32_t cpu, qenc_quant_functions_t *pf );
void quant_init_custom( uint32_t cpu, qenc_quant_functions_t *pf );

/* Coefficient blocks as the encoder makes them: the forward transform of a
 * random residual (4x4 blocks, or one 8x8 block when n is 64), extreme
 * residuals, extreme 16-bit values and sparse blocks.  kind picks the form. */
void fill_coefs( dctcoef *dct, int n, int kind, pellix_test::rng_t &rng );
constexpr int COEF_KINDS = 6;

} // namespace pellix_check

#endif
