// R-facing functions for extended BIC scores.
#ifndef MAVREK_INTERFACE_API_TUNING_H
#define MAVREK_INTERFACE_API_TUNING_H

#include <RcppEigen.h>

namespace mavrek {

// Declares two scores that take their Eigen arguments by value: one for a whole pair of estimates,
// one for a single column, where gamma has no effect.
double eBIC_glasso_AB_cpp(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                          Eigen::MatrixXd A, Eigen::MatrixXd B, double n,
                          double gamma);
double eBIC_glasso_ABcol_cpp(Eigen::VectorXd x, Eigen::VectorXd y,
                             Eigen::MatrixXd A, Eigen::MatrixXd B, int col,
                             double n, double gamma);

}  // namespace mavrek

#endif
