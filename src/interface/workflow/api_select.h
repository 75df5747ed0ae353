// R-facing function of the estimated number of false edges of a path
// (workflow/selection/false_edges.h), the count of dtrace()'s default
// selection.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_SELECT_H
#define MAVREK_INTERFACE_WORKFLOW_API_SELECT_H

#include <RcppEigen.h>

namespace mavrek {

// S1, S2: both NULL or both p x p double matrices of finite entries (the
// covariance matrices in the data's units; read as symmetric); X1, X2: both
// NULL or both double matrices of finite entries with p columns and at
// least two rows (the centred data in the data's units); at least S1 or X1
// given. scale: p positive finite numbers (the working scale: covariances
// are S_ij / (scale_i scale_j), data X_.j / scale_j). sizes: two positive
// finite numbers (the sample sizes of the variances). lambda: positive
// finite penalties. at: distinct penalty positions (1-based, integer) at
// whose estimates to count; rows, cols (integer, 1-based, rows <= cols),
// vals (finite doubles) and pens (integer, each one of `at`): the entries
// of those estimates on and above the diagonal, on the working scale.
// Returns list(zero = the count at Delta = 0 at every penalty, at = the
// count at each estimate of `at`, at its penalty).
Rcpp::List falseEdgeCounts(SEXP S1, SEXP S2, SEXP X1, SEXP X2, SEXP scale,
                           SEXP sizes, SEXP lambda, SEXP at, SEXP rows,
                           SEXP cols, SEXP vals, SEXP pens);

}  // namespace mavrek

#endif
