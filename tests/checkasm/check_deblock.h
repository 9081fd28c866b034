/* The deblocking table's slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_DEBLOCK_H
#define PELLIX_TESTS_CHECK_DEBLOCK_H

#include "common/deblock.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_deblock_functions_t>> deblock_registry();
/* qenc_deblock_init without interlaced coding. */
void deblock_init_progressive( uint32_t cpu, qenc_deblock_functions_t *pf );

} // namespace pellix_check

#endif
