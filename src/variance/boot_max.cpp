// The bootstrap's maxima, a chunk of entries at a time.
#include "variance/boot_max.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace mavrek {
namespace variance {

// Sets out[b] to the largest |sum_i E(i, b) * scores(i, j)| / scale[j] over the columns j, carried
// as a running maximum from chunk to chunk. E and scores must have the same number of rows.
void bootstrap_maxima(const MatView& E, const MatView& scores,
                      const double* scale, bool on_eigen, double* out) {
    const std::ptrdiff_t N = E.rows, B = E.cols, m = scores.cols;
    std::fill(out, out + B, 0.0);
    // without observations every sum is 0, and so is every maximum
    if (B == 0 || m == 0 || N == 0) return;
    // The chunk's scores (zero-padded to the full width) and their sums.
    std::vector<double> S(static_cast<std::size_t>(N) * boot_chunk, 0.0);
    std::vector<double> Z(static_cast<std::size_t>(B) * boot_chunk, 0.0);
    using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
    Eigen::Map<const Mat> e(E.data, N, B);
    Eigen::Map<const Mat> s(S.data(), N, boot_chunk);
    Eigen::Map<Mat> z(Z.data(), B, boot_chunk);
    for (std::ptrdiff_t j0 = 0; j0 < m; j0 += boot_chunk) {
        const std::ptrdiff_t nc = std::min<std::ptrdiff_t>(boot_chunk, m - j0);
        std::copy(scores.col(static_cast<int>(j0)),
                  scores.col(static_cast<int>(j0)) + N * nc, S.begin());
        // A last chunk with nc < boot_chunk would otherwise keep the previous chunk's scores in
        // its tail; the product stays full width, but only its first nc columns are read.
        std::fill(S.begin() + N * nc, S.end(), 0.0);
        if (on_eigen) {
            z.noalias() = e.transpose() * s;
        } else {
            const int bi = static_cast<int>(B), ci = boot_chunk,
                      ni = static_cast<int>(N);
            const double one = 1.0, zero = 0.0;
            // Z is B x boot_chunk as in the other branch; beta = 0 overwrites the previous chunk's
            // sums.
            F77_CALL(dgemm)("T", "N", &bi, &ci, &ni, &one, E.data, &ni,
                            S.data(), &ni, &zero, Z.data(), &bi FCONE FCONE);
        }
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
            const double sc = scale[j0 + c];
            // The negated test also skips a NaN scale; a skipped column leaves every maximum as it
            // was.
            if (!(sc > 0.0) || !std::isfinite(sc)) continue;
            const double* zc = Z.data() + B * c;
            for (std::ptrdiff_t b = 0; b < B; ++b) {
                const double q = std::fabs(zc[b]) / sc;
                // A NaN q fails the comparison and +Inf the finiteness test. With sc = 2, a sum of
                // -3 gives q = 1.5, replacing a maximum of 1.
                if (q > out[b] && std::isfinite(q)) out[b] = q;
            }
        }
    }
}

}  // namespace variance
}  // namespace mavrek
