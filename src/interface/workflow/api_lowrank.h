// R-facing functions of the D-trace path from data factors
// (workflow/solvers/lowrank_path.h), for fewer observations than variables.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_LOWRANK_H
#define MAVREK_INTERFACE_WORKFLOW_API_LOWRANK_H

#include <RcppEigen.h>

namespace mavrek {

// Z1 (n1 x p), Z2 (n2 x p): double matrices of finite entries with the same
// p >= 1 columns and at least one row each; sizes NULL, or c(m1, m2), two
// positive finite numbers (the sample sizes of the criterion's weights).
// Returns list(lambda_max = max |Z1'Z1 - Z2'Z2|, icw = NULL or the weights
// of the residual sum, packed upper triangle column by column).
Rcpp::List lowRankPrepare(SEXP Z1, SEXP Z2, SEXP sizes);

// The path: Z1, Z2 as above; lambda positive finite penalties; tol in
// (0, 1]; work_checks in [1, 1e9] (the budget of one penalty's moves, in
// full checks); icw NULL or the packed weights of lowRankPrepare()
// (p(p+1)/2 finite values); stop_at_failure TRUE or FALSE (end the path at
// the first penalty whose budget runs out); max_vars in [1, 1e9] (the most
// variables of the working set); progress NULL or an R function
// called with no arguments after every penalty. Returns list(i, j, k, x: the nonzero
// entries on and above the diagonal, 1-based; kkt, resid, sweeps, moves,
// passes, vars, status (0 converged, 1 budget, 2 no finite minimum),
// converged: one value per penalty done).
Rcpp::List lowRankPathDtl(SEXP Z1, SEXP Z2, SEXP lambda, SEXP tol,
                          SEXP work_checks, SEXP icw, SEXP stop_at_failure,
                          SEXP max_vars, SEXP progress);

}  // namespace mavrek

#endif
