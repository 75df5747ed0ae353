// R-facing functions for the factor services of the workflow: the pivots of
// a Cholesky factor, from which the tuning of the precision estimates takes
// log-determinants and a measure of collinearity; the symmetry and positive
// semi-definiteness checks of covariance matrices given by the user.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_FACTOR_H
#define MAVREK_INTERFACE_WORKFLOW_API_FACTOR_H

#include <RcppEigen.h>

namespace mavrek {

SEXP cholPivots(SEXP A);
SEXP covCheck(SEXP S, SEXP tol);

}  // namespace mavrek

#endif
