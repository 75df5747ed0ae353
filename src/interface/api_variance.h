// R-facing functions for covariance entries, truncated M V M^T entries and asymptotic variances.
#ifndef MAVREK_INTERFACE_API_VARIANCE_H
#define MAVREK_INTERFACE_API_VARIANCE_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

// Covariance entries.
double V_ij(SEXP Va, SEXP Vb, int i, int j);
double V_ij_f0pi(SEXP Va, int i, int j);

// Truncated M V M^T entries.
double symmMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                        double shift, int c);
double symmMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                             double shift, int c);
double s1LeftMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                          double shift, std::string type, int c);
double s1LeftMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                               double shift, std::string type, int c);
double s1RightMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                           double shift, std::string type, int c);
double s1RightMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                                double shift, std::string type, int c);

// Asymptotic variances of contrasts. Y2 (the second group's) comes before
// Y1 (the first group's).
double symmAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                        SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                        SEXP Vb2, double nA, double nB, bool allPairs, int c);
double symmAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                             SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                             double nB, bool allPairs, int c);
double s1LeftAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                          SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                          SEXP Vb2, double nA, double nB, bool allPairs, int c);
double s1LeftAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                               SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                               double nB, bool allPairs, int c);
double s1RightAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                           SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                           SEXP Vb2, double nA, double nB, bool allPairs,
                           int c);
double s1RightAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                                SEXP Y1, SEXP X, SEXP Va1, SEXP Va2,
                                double nA, double nB, bool allPairs, int c);

}  // namespace mavrek

#endif
