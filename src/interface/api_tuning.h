// R-facing functions for Kronecker products with a sparse vector, the dense solve, extended BIC scores and v-hat columns.
#ifndef MAVREK_INTERFACE_API_TUNING_H
#define MAVREK_INTERFACE_API_TUNING_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

Eigen::VectorXd kronABx(SEXP A, SEXP B, Eigen::VectorXd x);
Eigen::VectorXd kronABBAx(SEXP A, SEXP B, Eigen::VectorXd x);
SEXP solveCpp(SEXP A, SEXP B);
double eBIC_glasso_AB_cpp(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                          Eigen::MatrixXd A, Eigen::MatrixXd B, double n,
                          double gamma);
double eBIC_glasso_ABcol_cpp(Eigen::VectorXd x, Eigen::VectorXd y,
                             Eigen::MatrixXd A, Eigen::MatrixXd B, int col,
                             double n, double gamma);
Eigen::MatrixXd make_v_hats(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                            std::string type, Eigen::VectorXd idx);

}  // namespace mavrek

#endif
