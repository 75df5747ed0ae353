// Dense inverse and linear solve of a square matrix.
#ifndef MAVREK_KERNELS_DENSE_SOLVE_H
#define MAVREK_KERNELS_DENSE_SOLVE_H

#include <Eigen/Dense>
#include "kernels/view.h"

namespace mavrek {
namespace kern {

// A^{-1} for an n x n A, by LU with partial pivoting. No singularity test:
// a zero pivot leaves infinities or NaN in the result.
Eigen::MatrixXd inverse_lu(const MatView& A);

// X with A X = B for an n x n A and an n x m B, by Householder QR without
// pivoting (A is copied once; the factorisation works on the copy).
Eigen::MatrixXd solve_qr(const MatView& A, const MatView& B);

}  // namespace kern
}  // namespace mavrek

#endif
