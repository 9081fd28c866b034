/* The transform and scan tables' slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_DCT_H
#define PELLIX_TESTS_CHECK_DCT_H

#include "common/dct.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_dct_functions_t>> dct_registry();

} // namespace pellix_check

#endif
