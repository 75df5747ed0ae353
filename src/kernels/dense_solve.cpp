// Dense inverse (LU with partial pivoting) and solve (Householder QR).
#include "kernels/dense_solve.h"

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

}  // namespace kern
}  // namespace mavrek
