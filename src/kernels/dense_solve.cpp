// Dense inverse (LU with partial pivoting), solve (Householder QR) and the
// pivots of a Cholesky factor.
#include "kernels/dense_solve.h"

#include <cmath>

namespace mavrek {
namespace kern {

namespace {
using ConstMap = Eigen::Map<const Eigen::MatrixXd>;
}

Eigen::MatrixXd inverse_lu(const MatView& A) {
    if (A.rows == 0) return Eigen::MatrixXd(0, 0);
    Eigen::PartialPivLU<Eigen::MatrixXd> lu(ConstMap(A.data, A.rows, A.cols));
    return lu.inverse();
}

Eigen::MatrixXd solve_qr(const MatView& A, const MatView& B) {
    // Empty systems have empty solutions; Eigen's triangular solve would
    // still bind a reference to the (null) data of an empty block.
    if (A.rows == 0 || B.cols == 0) return Eigen::MatrixXd(A.rows, B.cols);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(ConstMap(A.data, A.rows, A.cols));
    return qr.solve(ConstMap(B.data, B.rows, B.cols));
}

// Eigen's blocked LLT: its products run on Eigen's own vectorised kernels,
// several times faster than dpotrf over the reference BLAS that R is often
// linked to, with the same factor up to rounding. The log-determinants of
// the precision estimates' tuning (one or more per penalty of its grid, at
// the side of the data) are the reason it is here. The pivots U_kk are the conditional standard
// deviations of variable k given the ones before it: their logs sum to
// half the log-determinant, and the smallest one measures collinearity.
bool cholesky_diagonal(const MatView& A, double* diag) {
    const Eigen::Index n = A.rows;
    if (n == 0) return true;
    Eigen::LLT<Eigen::MatrixXd, Eigen::Upper> llt(ConstMap(A.data, n, n));
    if (llt.info() != Eigen::Success) return false;
    const Eigen::MatrixXd& U = llt.matrixLLT();
    for (Eigen::Index k = 0; k < n; ++k) {
        const double u = U(k, k);
        // a pivot that underflowed to zero is not positive definite
        if (!(u > 0.0) || !std::isfinite(u)) return false;
        diag[k] = u;
    }
    return true;
}

}  // namespace kern
}  // namespace mavrek
