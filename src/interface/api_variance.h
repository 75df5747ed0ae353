// R-facing functions for covariance entries, truncated M V M^T entries,
// asymptotic variances and v-hat columns.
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
                        double shift, int trunc);
double symmMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                             double shift, int trunc);
double s1LeftMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                          double shift, std::string type, int trunc);
double s1LeftMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                               double shift, std::string type, int trunc);
double s1RightMVMt_ij_fast(SEXP Va, SEXP Vb, SEXP X, SEXP Y, int i, int j,
                           double shift, std::string type, int trunc);
double s1RightMVMt_ij_fast_f0pi(SEXP Va, SEXP X, SEXP Y, int i, int j,
                                double shift, std::string type, int trunc);

// Asymptotic variances of contrasts. Y2 (the second group's) comes before
// Y1 (the first group's).
double symmAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                        SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                        SEXP Vb2, double nA, double nB, bool allPairs,
                        int trunc);
double symmAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                             SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                             double nB, bool allPairs, int trunc);
double s1LeftAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                          SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                          SEXP Vb2, double nA, double nB, bool allPairs,
                          int trunc);
double s1LeftAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                               SEXP Y1, SEXP X, SEXP Va1, SEXP Va2, double nA,
                               double nB, bool allPairs, int trunc);
double s1RightAsymVar_fast(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                           SEXP Y1, SEXP X, SEXP Va1, SEXP Vb1, SEXP Va2,
                           SEXP Vb2, double nA, double nB, bool allPairs,
                           int trunc);
double s1RightAsymVar_fast_f0pi(Eigen::VectorXd u, Eigen::VectorXd v, SEXP Y2,
                                SEXP Y1, SEXP X, SEXP Va1, SEXP Va2,
                                double nA, double nB, bool allPairs, int trunc);

// Columns of ThetaA (x) ThetaB ("AB") or of its symmetrised form
// ("ABBA/2") at the 1-based positions idx.
Eigen::MatrixXd make_v_hats(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                            std::string type, Eigen::VectorXd idx);

}  // namespace mavrek

#endif
