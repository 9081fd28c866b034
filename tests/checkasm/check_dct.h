/* The transform and scan tables' slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_DCT_H
#define PELLIX_TESTS_CHECK_DCT_H

#include "common/dct.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_dct_functions_t>> dct_registry();
std::vector<entry_t<qenc_zigzag_functions_t>> zigzag_registry();
/* qenc_zigzag_init's frame-scan and field-scan tables. */
void zigzag_init_frame( uint32_t cpu, qenc_zigzag_functions_t *pf );
void zigzag_init_field( uint32_t cpu, qenc_zigzag_functions_t *pf );

} // namespace pellix_check

#endif
