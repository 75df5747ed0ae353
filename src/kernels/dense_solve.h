// Dense inverse, linear solve and Cholesky factor of a square matrix.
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

// The diagonal of the Cholesky factor of an n x n symmetric A = U'U, read
// from A's upper triangle (as LAPACK's dpotrf with 'U', which R's chol()
// calls): written to diag[0 .. n-1]. False when A is not positive definite
// (a pivot that is not positive), and diag is then left unspecified. The
// entries must be finite.
bool cholesky_diagonal(const MatView& A, double* diag);

}  // namespace kern
}  // namespace mavrek

#endif
