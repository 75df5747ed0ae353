// Kronecker products with a sparse vector: (A (x) B)^T x and
// (A (x) B + B (x) A)^T x, accumulated term by term over the nonzero
// entries of x in increasing position.
//
// Output i = c*p + r (block c = i/p, offset r = i%p) is its own sum over
// the nonzero x_k. The loops run over the block c, then over the nonzero
// entries k, then over r, so that p independent sums advance together:
// each sum still receives its terms in increasing k with the same
// grouping, but the inner loop is a contiguous multiply-add with no
// dependency chain. Row k%p of B (and of A) is read along r, hence the
// transposed copies. The inner loop is written with Eigen arrays so that it
// runs on vector registers, one lane per sum.
#include "kernels/kron_sparse.h"

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>
#include "kernels/nonzeros.h"

namespace mavrek {
namespace kern {

namespace {

using Row = Eigen::Map<Eigen::ArrayXd>;
using ConstRow = Eigen::Map<const Eigen::ArrayXd>;

// t[r + p*s] = M(s, r): row s of M laid out contiguously.
std::vector<double> transposed(const MatView& M, int p) {
    std::vector<double> t(static_cast<std::size_t>(p) * p);
    for (int c = 0; c < p; ++c) {
        const double* col = M.col(c);
        for (int r = 0; r < p; ++r)
            t[static_cast<std::size_t>(r) * p + c] = col[r];
    }
    return t;
}

// The nonzero entries of x with each position split into k/p and k%p.
struct SplitNonzeros {
    std::vector<int> q, r;
    std::vector<double> val;
};

SplitNonzeros split_nonzeros(const double* x, int p) {
    SparseVec s = nonzeros_of(x, p * p);
    SplitNonzeros out;
    out.q.reserve(s.idx.size());
    out.r.reserve(s.idx.size());
    for (std::int64_t k : s.idx) {
        out.q.push_back(static_cast<int>(k / p));
        out.r.push_back(static_cast<int>(k % p));
    }
    out.val = std::move(s.val);
    return out;
}

}  // namespace

void kron_ab_x(const MatView& A, const MatView& B, int p, const double* x,
               double* y) {
    const SplitNonzeros nz = split_nonzeros(x, p);
    const std::size_t m = nz.val.size();
    const std::vector<double> Bt = transposed(B, p);
    for (int c = 0; c < p; ++c) {
        Row yc(y + static_cast<std::size_t>(p) * c, p);
        yc.setZero();
        const double* Ac = A.col(c);
        for (std::size_t t = 0; t < m; ++t) {
            const double a = Ac[nz.q[t]];  // A[k/p, c]
            const double xk = nz.val[t];
            const ConstRow b(Bt.data() + static_cast<std::size_t>(nz.r[t]) * p, p);
            yc += (a * b) * xk;  // y[c*p + r] += (A[k/p, c] * B[k%p, r]) * x_k
        }
    }
}

void kron_abba_x(const MatView& A, const MatView& B, int p, const double* x,
                 double* y) {
    const SplitNonzeros nz = split_nonzeros(x, p);
    const std::size_t m = nz.val.size();
    const std::vector<double> At = transposed(A, p);
    const std::vector<double> Bt = transposed(B, p);
    for (int c = 0; c < p; ++c) {
        Row yc(y + static_cast<std::size_t>(p) * c, p);
        yc.setZero();
        const double* Ac = A.col(c);
        const double* Bc = B.col(c);
        for (std::size_t t = 0; t < m; ++t) {
            const double a = Ac[nz.q[t]];  // A[k/p, c]
            const double b = Bc[nz.q[t]];  // B[k/p, c]
            const double xk = nz.val[t];
            const std::size_t off = static_cast<std::size_t>(nz.r[t]) * p;
            const ConstRow bt(Bt.data() + off, p);  // B[k%p, .]
            const ConstRow at(At.data() + off, p);  // A[k%p, .]
            yc += (a * bt + b * at) * xk;
        }
    }
}

}  // namespace kern
}  // namespace mavrek
