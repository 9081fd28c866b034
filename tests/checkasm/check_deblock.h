/* The deblocking table's slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_DEBLOCK_H
#define PELLIX_TESTS_CHECK_DEBLOCK_H

#include "common/deblock.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_deblock_functions_t>> deblock_registry();
/* qenc_deblock_init without interlaced coding. */
void deblock_init_progressive( uint32_t cpu, qenc_deblock_functions_t *pf );
/* The same, with the members the initialiser leaves out (slower on the
 * processors measured) put in their slots, so that they stay checked. */
void deblock_init_uninstalled( uint32_t cpu, qenc_deblock_functions_t *pf );
/* The slots deblock_init_uninstalled changes, as a name filter. */
constexpr const char *DEBLOCK_UNINSTALLED = "deblock.luma_intra";

} // namespace pellix_check

#endif
