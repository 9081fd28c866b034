/* The intra predictor tables' slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_PREDICT_H
#define PELLIX_TESTS_CHECK_PREDICT_H

#include "common/predict.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_predict_functions_t>> predict_registry();
/* The four predictor initialisers in encoder-open order. */
void predict_init_all( uint32_t cpu, qenc_predict_functions_t *pf );

} // namespace pellix_check

#endif
