/* The emulation-prevention routine for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_BITSTREAM_H
#define PELLIX_TESTS_CHECK_BITSTREAM_H

#include "common/bitstream.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_bitstream_functions_t>> bitstream_registry();

} // namespace pellix_check

#endif
