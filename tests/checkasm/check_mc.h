/* The motion-compensation table's slots for the routine checker. */
#ifndef PELLIX_TESTS_CHECK_MC_H
#define PELLIX_TESTS_CHECK_MC_H

#include "common/mc.h"
#include "tests/checkasm/checkasm.h"

namespace pellix_check {

std::vector<entry_t<qenc_mc_functions_t>> mc_registry();

/* Compares two output buffers that started out identical: the rectangle
 * [x0, x1) x [y0, y1) around origin (at stride) exactly; columns up to
 * slack_left before and slack_right after it on the same rows may differ
 * (vector versions that round lengths up write there); everything else of
 * the buffers, margins included, must be untouched.  Returns false after
 * reporting the first difference. */
struct region_t
{
    int x0, x1, y0, y1;
    int slack_left = 0, slack_right = 0;
};
bool compare_output( const guarded_buf_t &ref, const guarded_buf_t &tst, int origin, int stride,
                     const region_t &r, context_t &c, const char *what );

} // namespace pellix_check

#endif
