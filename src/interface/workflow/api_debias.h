// R-facing function for batched de-biasing of entries of Delta.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_DEBIAS_H
#define MAVREK_INTERFACE_WORKFLOW_API_DEBIAS_H

#include <RcppEigen.h>

namespace mavrek {

// De-biased values and variances of the entries (rows[e], cols[e])
// (1-based) of Delta; see workflow/inference/batch.h. X1, X2: centred data
// matrices (n1 x p, n2 x p) or both NULL; scores = TRUE also returns the
// centred scores of the empirical variance ((n1 + n2) x m).
Rcpp::List debias_entries(SEXP Theta1, SEXP Theta2, SEXP S1, SEXP S2,
                          SEXP Delta, SEXP Grad, SEXP rows, SEXP cols,
                          double n1, double n2, SEXP trunc, SEXP X1, SEXP X2,
                          bool scores);

}  // namespace mavrek

#endif
