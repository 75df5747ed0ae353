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
    if (A.rows == 0) return Eigen::MatrixXd(0, B.cols);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(ConstMap(A.data, A.rows, A.cols));
    return qr.solve(ConstMap(B.data, B.rows, B.cols));
}

}  // namespace kern
}  // namespace mavrek
