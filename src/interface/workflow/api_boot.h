// R-facing functions for the bootstrap of de-biasing: the largest
// studentised sum of every draw.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_BOOT_H
#define MAVREK_INTERFACE_WORKFLOW_API_BOOT_H

#include <RcppEigen.h>

namespace mavrek {

// The largest studentised bootstrap sum of every draw (see
// workflow/inference/boot_max.h): E N x B, scores N x m, scale m values.
SEXP bootMaxima(SEXP E, SEXP scores, SEXP scale);

// The largest bootstrap-t value of every resample (see
// workflow/inference/boot_max.h): E N x B counts, scores N x m, n1 the rows
// of group 1.
SEXP bootMaximaT(SEXP E, SEXP scores, SEXP n1);

}  // namespace mavrek

#endif
