// R-facing functions for the whole D-trace path in one call.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_PATH_H
#define MAVREK_INTERFACE_WORKFLOW_API_PATH_H

#include <RcppEigen.h>

namespace mavrek {

// Coordinate descent along the path (workflow/solvers/cd_path.h): S1, S2
// symmetric p x p double matrices with nonnegative diagonals, lambda a
// vector of positive penalties, penalize_diagonal TRUE/FALSE, tol > 0
// (optimality conditions relative to lambda), max_sweeps >= 1 (per
// penalty), icw NULL, a p x p matrix of weights of the residual sum, or two
// sample sizes c(n1, n2) for the information criterion's weights computed
// from S1 and S2 entry by entry (1 / sigma2_ij, no p x p array).
// Returns a list: i, j (1-based, i <= j), k (1-based penalty index), x: the
// nonzero entries on and above the diagonal of every estimate; kkt, resid,
// sweeps, moves, passes, work (products / p^3), converged: one value per
// penalty done. The path ends after the first penalty that exhausts its
// budget (converged FALSE), or after the first whose work exceeded max_work
// p^3 units (max_work >= 0, 0 for no limit; converged TRUE).
Rcpp::List cdPathDtl(SEXP S1, SEXP S2, SEXP lambda, SEXP penalize_diagonal,
                     SEXP tol, SEXP max_sweeps, SEXP icw, SEXP max_work,
                     SEXP progress);

// The warm-started ADMM along the path (workflow/solvers/admm_path.h), for
// the same problem: S1, S2, lambda, penalize_diagonal, tol, max_sweeps and
// icw as for cdPathDtl; start NULL or a symmetric p x p double matrix of finite
// entries (the estimate the path starts from), rho > 0 the ADMM parameter
// at the first penalty, stop_short TRUE or FALSE. Returns a list: i, j, k, x
// as for cdPathDtl; kkt, resid, sweeps, passes, converged, rho: one value
// per penalty done (one that exhausts its budget has converged FALSE; with
// stop_short the path ends there, otherwise every penalty is done).
Rcpp::List admmPathDtl(SEXP S1, SEXP S2, SEXP lambda, SEXP penalize_diagonal,
                       SEXP tol, SEXP max_sweeps, SEXP icw, SEXP start,
                       SEXP rho, SEXP stop_short, SEXP progress);

// The pair of covariance matrices on the solvers' scale
// (workflow/solvers/solver_scale.h): S1, S2 square p x p double matrices of
// finite entries (the data's units), scale p positive finite numbers (the
// working scale), s a positive finite number (the solvers' unit). Returns
// list(A1, A2: ((S / outer(scale, scale)) / s + t(.)) / 2 for each group,
// diff: the largest |S1 - S2| on the working scale), bit for bit those of
// the R expressions.
Rcpp::List scaledCovPair(SEXP S1, SEXP S2, SEXP scale, SEXP s);

}  // namespace mavrek

#endif
