/* The pixel table's slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_PIXEL_H
#define PELLIX_TESTS_CHECK_PIXEL_H

#include "common/pixel.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_pixel_functions_t>> pixel_registry();

} // namespace pellix_check

#endif
