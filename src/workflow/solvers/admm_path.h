// A warm-started two-block ADMM for the lasso-penalised D-trace loss, along a
// whole path of penalties, on plain column-major arrays. Nothing here knows
// about R: the caller converts, checks and allocates the inputs, and turns
// the outputs into R objects.
#ifndef MAVREK_WORKFLOW_SOLVERS_ADMM_PATH_H
#define MAVREK_WORKFLOW_SOLVERS_ADMM_PATH_H

#include "workflow/solvers/path_types.h"

namespace mavrek {
namespace admp {

// The problem is the coordinate-descent path's (path::Problem); the
// settings add to the shared ones:
struct Settings : path::Settings {
    double rho;           // the ADMM parameter at the first penalty (> 0)
    const double* start;  // p x p symmetric start, or nullptr for zero
    bool stop_short;      // end the path at the first penalty that exhausts
                          // its budget (that penalty is reported, flagged)
};

// The path (path::Output), with per penalty also the ADMM parameter at the
// end. Unlike the coordinate-descent path, every penalty is reported: one
// that exhausts its budget is flagged and the path goes on from where it
// stopped, unless set.stop_short, when the path ends with it (the denser
// penalties after it would be harder still: a caller that only needs
// optimal estimates, such as the folds of cross-validation, is spared their
// full budgets).
struct Output : path::Output {
    std::vector<double> rho;
};

// Throws std::runtime_error when an eigendecomposition fails.
// `progress`, when not null, is told of every penalty reported.
void run_path(const path::Problem& pb, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, Output& out,
              path::Progress* progress = nullptr);

}  // namespace admp
}  // namespace mavrek

#endif
