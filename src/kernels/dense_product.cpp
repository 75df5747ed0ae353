// The dense product of two plain views, by blocks of columns.
#include "kernels/dense_product.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include "kernels/host_blas.h"

namespace mavrek {
namespace kern {

void dense_product(const MatView& a, const MatView& b, double* c, Poll& poll) {
    using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
    const int m = a.rows, k = a.cols, n = b.cols;
    const std::int64_t size = static_cast<std::int64_t>(m) * n;
    if (m == 0 || n == 0) return;
    // An empty inner side makes each entry an empty sum, hence zero. Returning here also keeps
    // per_col above zero for the division below.
    if (k == 0) {
        std::fill(c, c + size, 0.0);
        return;
    }
    // columns per block: about 2^28 multiply-adds, at least 32
    const double per_col = static_cast<double>(m) * k;
    // For m = k = 1000, per_col is 1e6 and a block has 268 columns; for m = k = 4096 the quotient
    // is 16 and the floor of 32 applies. The width may exceed n, which the loop's min corrects.
    const int width = static_cast<int>(std::max(32.0, std::min(static_cast<double>(n),
                                                                268435456.0 / per_col)));
    const bool eigen = products_on_eigen();
    PollClock clock(&poll);
    Eigen::Map<const Mat> A(a.data, m, k);
    for (int j0 = 0; j0 < n; j0 += width) {
        const int w = std::min(width, n - j0);
        if (eigen) {
            Eigen::Map<const Mat> B(b.col(j0), k, w);
            Eigen::Map<Mat> C(c + static_cast<std::int64_t>(m) * j0, m, w);
            // noalias() writes straight into C without a temporary, so c must not overlap a or b.
            C.noalias() = A * B;
        } else {
            // With a zero beta, dgemm overwrites c without reading it, so the output may start
            // uninitialised.
            const double one = 1.0, zero = 0.0;
            int lda = std::max(1, m), ldb = std::max(1, k), ldc = std::max(1, m);
            int mi = m, ni = w, ki = k;
            F77_CALL(dgemm)("N", "N", &mi, &ni, &ki, &one, a.data, &lda, b.col(j0), &ldb,
                            &zero, c + static_cast<std::int64_t>(m) * j0, &ldc FCONE FCONE);
        }
        // Adding poll_every makes even a small block count enough work for the poll to be asked.
        clock.tick(per_col * w + poll_every);
    }
}

}  // namespace kern
}  // namespace mavrek
