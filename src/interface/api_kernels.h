// R-facing entry kernels: single entries of the Kronecker-structured
// matrices, Kronecker products with a sparse vector and the dense solve.
#ifndef MAVREK_INTERFACE_API_KERNELS_H
#define MAVREK_INTERFACE_API_KERNELS_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

double symmM_ij(SEXP X, SEXP Y, int i, int j, double shift);
double s1LeftM_ij(SEXP X, SEXP Y, int i, int j, double shift, std::string type);
double s1RightM_ij(SEXP X, SEXP Y, int i, int j, double shift, std::string type);
Eigen::VectorXd kronABx(SEXP A, SEXP B, Eigen::VectorXd x);
Eigen::VectorXd kronABBAx(SEXP A, SEXP B, Eigen::VectorXd x);
SEXP solveCpp(SEXP A, SEXP B);

}  // namespace mavrek

#endif
