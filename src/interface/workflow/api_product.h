// R-facing function for the dense products of the workflow: the products of
// the exact inverse's low-rank de-biasing, on Eigen's blocked product where
// the host's BLAS is the reference one.
#ifndef MAVREK_INTERFACE_WORKFLOW_API_PRODUCT_H
#define MAVREK_INTERFACE_WORKFLOW_API_PRODUCT_H

#include <RcppEigen.h>

namespace mavrek {

SEXP denseProduct(SEXP A, SEXP B);

}  // namespace mavrek

#endif
