// R-facing function of the precision estimates of de-biasing: the
// graphical-lasso tuning of one group by the extended BIC.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_PRECISION_H
#define MAVREK_INTERFACE_WORKFLOW_API_PRECISION_H

#include <RcppEigen.h>

namespace mavrek {

Rcpp::List glassoEbicPath(SEXP S, SEXP X, SEXP n, SEXP gamma, SEXP factors,
                          SEXP refit, SEXP stop_early, SEXP exact_max,
                          SEXP block_max, SEXP rises, SEXP tick);

}  // namespace mavrek

#endif
