/* The encode phase of a run: encoder open, headers, the frame loop over the
 * filter chain, draining, the final statistics and the output's close. */
#ifndef PELLIX_FRONTEND_ENCODE_LOOP_H
#define PELLIX_FRONTEND_ENCODE_LOOP_H

#include "filters/filters.h"
#include "frontend/cli.h"
#include "frontend/output.h"

/* Encodes every picture the chain (filter, opt->hin) gives into the open
 * output (output, opt->hout), which it closes (opt->hout becomes none).
 * Returns 0, also after an interruption by SIGINT, or -1 after a logged
 * error. */
int cli_encode( qenc_param_t *param, cli_opt_t *opt, const cli_output_t *output, cli_filter_t *filter );

/* Lowers the number of references until they fit the level's largest
 * decoded picture buffer at the encoder's size (an automatic level, or one
 * not in the table, leaves it alone). */
void cli_cap_references( qenc_param_t *param );

#endif
