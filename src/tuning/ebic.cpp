// Extended BIC of a Kronecker-structured estimate, whole or by column.
//
// Nothing of size p^2 x p^2 is formed. The trace term of the whole score
// is accumulated over pairs of nonzero entries of the two factors, and the
// log-determinant of ThetaA (x) ThetaB is p*LA + p*LB, from the
// eigenvalues of the factors. The column score forms each residual entry
// from the nonzero entries of x and y and drops it once squared.
#include "tuning/ebic.h"

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/nonzeros.h"

namespace mavrek {
namespace tune {

namespace {

using kern::SparseCols;
using kern::SparseVec;

// Sum of the logs of the eigenvalues of the symmetric matrix whose lower
// triangle is that of S, added one by one in increasing order; 0 for a
// 0 x 0 S. A zero eigenvalue gives -Inf and a negative one NaN, on purpose:
// the score then says the estimate is not positive definite.
double log_eigen_sum(const SparseCols& S) {
    if (S.rows == 0) return 0.0;
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(S.rows, S.cols);
    for (int c = 0; c < S.cols; ++c)
        for (int e = S.start[c]; e < S.start[c + 1]; ++e)
            D(S.row[e], c) = S.val[e];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(D,
                                                      Eigen::EigenvaluesOnly);
    const Eigen::VectorXd& ev = es.eigenvalues();
    double L = 0.0;
    for (Eigen::Index i = 0; i < ev.size(); ++i) L += std::log(ev[i]);
    return L;
}

// Stored entries on the diagonal.
std::int64_t diagonal_count(const SparseCols& S) {
    std::int64_t d = 0;
    for (int c = 0; c < S.cols; ++c)
        for (int e = S.start[c]; e < S.start[c + 1]; ++e) d += (S.row[e] == c);
    return d;
}

}  // namespace

// T = sum over nonzero ThetaA(r1, j) = a, in column-major order, and within
// it over nonzero ThetaB(r2, k) = b, in column-major order, of
//   (B(k, r2) * A(j, r1)) * (b * a),
// which is entry (u, v) of A (x) B times entry (v, u) of ThetaA (x) ThetaB
// for u = j*p + k, v = r1*p + r2. The sum is one chain fixed by this order,
// so the inner loop is kept to two loads, three products and the add:
// B(k, r2) is gathered once per entry of ThetaB, A(j, r1) once per entry of
// ThetaA. It is a function of its own so that the running sum stays in a
// register (inside a larger function it was kept in memory across calls).
namespace {
__attribute__((noinline)) double pair_trace(const SparseCols& SA,
                                            const SparseCols& SB,
                                            const MatView& A,
                                            const MatView& B) {
    const std::size_t nB = SB.val.size();
    std::vector<double> Bk(nB);  // B(k, r2) for each stored (r2, k) of SB
    for (int k = 0; k < SB.cols; ++k)
        for (int e = SB.start[k]; e < SB.start[k + 1]; ++e)
            Bk[e] = B(k, SB.row[e]);
    const double* __restrict bk = Bk.data();
    const double* __restrict bv = SB.val.data();

    double T = 0.0;
    for (int j = 0; j < SA.cols; ++j) {
        for (int e = SA.start[j]; e < SA.start[j + 1]; ++e) {
            const double a = SA.val[e];
            const double Aj = A(j, SA.row[e]);
            for (std::size_t m = 0; m < nB; ++m) T += (bk[m] * Aj) * (bv[m] * a);
        }
    }
    return T;
}
}  // namespace

// An entry of ThetaA (x) ThetaB is on the diagonal exactly when both of its
// factors are, so the off-diagonal count is nnz(A)*nnz(B) - dA*dB. It is
// kept in 64 bits: dense factors pass 2^31 from p = 216 on (and 4E passes
// it from p = 182 on).
double ebic_kron(const MatView& ThetaA, const MatView& ThetaB,
                 const MatView& A, const MatView& B, int p, double n,
                 double gamma) {
    const SparseCols SA = kern::nonzero_cols(ThetaA);
    const SparseCols SB = kern::nonzero_cols(ThetaB);
    const double T = pair_trace(SA, SB, A, B);

    const std::int64_t offdiag =
        static_cast<std::int64_t>(SA.nnz()) * SB.nnz() -
        diagonal_count(SA) * diagonal_count(SB);
    const std::int64_t E = offdiag / 2;  // offdiag >= 0: rounds down

    const double LA = log_eigen_sum(SA);
    const double LB = log_eigen_sum(SB);
    const double pd = static_cast<double>(p);
    return ((pd * LB + pd * LA) - T) * (0.5 * n) * (-2.0) +
           static_cast<double>(E) * std::log(n) +
           static_cast<double>(4 * E) * gamma *
               std::log(static_cast<double>(p * p));
}

// Residual entry i = c1*p + c2 is
//   r_i = sum over nonzero x_j, then over nonzero y_k, of
//         (B(c2, k) * A(c1, j)) * (y_k * x_j),   minus 1 when i == col - 1.
// For a fixed block c1 the p sums over c2 advance together (each still in
// its own (j, k) order), reading column k of B contiguously, as an Eigen
// array expression so that it runs on vector registers, one lane per sum;
// they are then squared and added in increasing i.
double ebic_kron_col(const double* x, int p, const double* y, int ny,
                     const MatView& A, const MatView& B, long long col,
                     double n) {
    const SparseVec sx = kern::nonzeros_of(x, p);
    const SparseVec sy = kern::nonzeros_of(y, ny);
    const long long target = col - 1;
    Eigen::ArrayXd r(p);
    const double* rr = r.data();
    double S = 0.0;
    for (int c1 = 0; c1 < p; ++c1) {
        r.setZero();
        for (int jj = 0; jj < sx.size(); ++jj) {
            const double xj = sx.val[jj];
            const double a = A(c1, static_cast<int>(sx.idx[jj]));
            for (int kk = 0; kk < sy.size(); ++kk) {
                const double yx = sy.val[kk] * xj;
                const Eigen::Map<const Eigen::ArrayXd> b(
                    B.col(static_cast<int>(sy.idx[kk])), p);
                r += (b * a) * yx;  // r_i += (B(c2, k) * A(c1, j)) * (y_k * x_j)
            }
        }
        const long long base = static_cast<long long>(c1) * p;
        for (int c2 = 0; c2 < p; ++c2) {
            double ri = rr[c2];
            if (base + c2 == target) ri = ri - 1.0;
            S += ri * ri;
        }
    }
    const std::int64_t df = static_cast<std::int64_t>(sx.size()) * sy.size();
    return static_cast<double>(df) * std::log(n) + n * S;
}

}  // namespace tune
}  // namespace mavrek
