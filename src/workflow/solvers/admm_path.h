// A warm-started two-block ADMM for the lasso-penalised D-trace loss, along a
// whole path of penalties, on plain column-major arrays. Nothing here knows
// about R: the caller converts, checks and allocates the inputs, and turns
// the outputs into R objects.
#ifndef MAVREK_WORKFLOW_SOLVERS_ADMM_PATH_H
#define MAVREK_WORKFLOW_SOLVERS_ADMM_PATH_H

#include <vector>

#include "workflow/solvers/cd_path.h"

namespace mavrek {
namespace admp {

using cdp::Interrupted;
using cdp::Poll;

// The problem, the same as the coordinate-descent path's: minimise over
// symmetric D
//   1/2 <D, S2 D S1> - <S1 - S2, D> + lambda sum_ij w_ij |D_ij|
// with w_ij = 1 off the diagonal and w_ii = 1 or 0 (penalize_diagonal).
using Problem = cdp::Problem;

struct Settings {
    double tol;        // stop at a violation of the optimality conditions
                       // below tol * lambda
    long max_sweeps;   // budget of sweeps per penalty
    double rho;        // the ADMM parameter at the first penalty (> 0)
    const double* start;  // p x p symmetric start, or nullptr for zero
    bool stop_short;   // end the path at the first penalty that exhausts its
                       // budget (that penalty is reported, flagged)
};

// The path: the entries on and above the diagonal of every estimate, as one
// triplet table (0-based row, column, penalty index), and per penalty the
// largest violation of the optimality conditions relative to lambda, the
// residual sum sum_{i <= j} icw_ij G_ij^2 of the gradient G (0 without
// icw), the sweeps, the gradient passes, whether the tolerance was reached
// and the ADMM parameter at the end. Unlike the coordinate-descent path,
// every penalty is reported: one that exhausts its budget is flagged and
// the path goes on from where it stopped, unless set.stop_short, when the
// path ends with it (the denser penalties after it would be harder still:
// a caller that only needs optimal estimates, such as the folds of
// cross-validation, is spared their full budgets).
struct Output {
    std::vector<int> row, col, pen;
    std::vector<double> x;
    std::vector<double> kkt, resid, sweeps, passes, rho;
    std::vector<int> converged;
};

// Throws std::runtime_error when an eigendecomposition fails.
void run_path(const Problem& pb, const double* lambda, int nlambda,
              const Settings& set, Poll& poll, Output& out);

}  // namespace admp
}  // namespace mavrek

#endif
