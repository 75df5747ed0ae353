// The bootstrap's maxima, a chunk of entries at a time.
#include "workflow/inference/boot_max.h"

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
namespace inference {

namespace {

// Z = E[r0 .. r0 + n - 1, ]' S[r0 .. r0 + n - 1, ] (B x boot_chunk): the
// sums over all the rows, or over the rows of a group; E and S have N
// rows. On Eigen's kernels or on the host's dgemm.
void chunk_product(const double* E, const double* S, std::ptrdiff_t N,
                   std::ptrdiff_t B, std::ptrdiff_t r0, std::ptrdiff_t n,
                   bool on_eigen, double* Z) {
    using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
    using Stride = Eigen::OuterStride<>;
    Eigen::Map<const Mat, 0, Stride> e(E + r0, n, B, Stride(N));
    Eigen::Map<const Mat, 0, Stride> s(S + r0, n, boot_chunk, Stride(N));
    Eigen::Map<Mat> z(Z, B, boot_chunk);
    if (on_eigen) {
        z.noalias() = e.transpose() * s;
    } else {
        const int bi = static_cast<int>(B), ci = boot_chunk,
                  ni = static_cast<int>(n), ld = static_cast<int>(N);
        const double one = 1.0, zero = 0.0;
        F77_CALL(dgemm)("T", "N", &bi, &ci, &ni, &one, E + r0, &ld, S + r0,
                        &ld, &zero, Z, &bi FCONE FCONE);
    }
}

// Columns j0 .. j0 + nc - 1 of the scores into S (N x boot_chunk), the
// columns past nc zero.
void load_chunk(const MatView& scores, std::ptrdiff_t j0, std::ptrdiff_t nc,
                std::vector<double>& S) {
    const double* first = scores.col(static_cast<int>(j0));
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(scores.rows) * nc;
    std::copy(first, first + len, S.begin());
    std::fill(S.begin() + len, S.end(), 0.0);
}

}  // namespace

void bootstrap_maxima(const MatView& E, const MatView& scores,
                      const double* scale, bool on_eigen, double* out,
                      kern::Poll& poll) {
    kern::PollClock clock(&poll);
    const std::ptrdiff_t N = E.rows, B = E.cols, m = scores.cols;
    std::fill(out, out + B, 0.0);
    // without observations every sum is 0, and so is every maximum
    if (B == 0 || m == 0 || N == 0) return;
    // The chunk's scores (zero-padded to the full width) and their sums.
    std::vector<double> S(static_cast<std::size_t>(N) * boot_chunk, 0.0);
    std::vector<double> Z(static_cast<std::size_t>(B) * boot_chunk, 0.0);
    for (std::ptrdiff_t j0 = 0; j0 < m; j0 += boot_chunk) {
        const std::ptrdiff_t nc = std::min<std::ptrdiff_t>(boot_chunk, m - j0);
        clock.tick(static_cast<double>(N) * B * boot_chunk);
        load_chunk(scores, j0, nc, S);
        chunk_product(E.data, S.data(), N, B, 0, N, on_eigen, Z.data());
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
            const double sc = scale[j0 + c];
            if (!(sc > 0.0) || !std::isfinite(sc)) continue;
            const double* zc = Z.data() + B * c;
            for (std::ptrdiff_t b = 0; b < B; ++b) {
                const double q = std::fabs(zc[b]) / sc;
                if (q > out[b] && std::isfinite(q)) out[b] = q;
            }
        }
    }
}

void bootstrap_t_maxima(const MatView& E, const MatView& scores, int n1,
                        bool on_eigen, double* out, kern::Poll& poll) {
    kern::PollClock clock(&poll);
    const std::ptrdiff_t N = E.rows, B = E.cols, m = scores.cols;
    std::fill(out, out + B, 0.0);
    if (B == 0 || m == 0 || N == 0) return;
    const std::ptrdiff_t ng[2] = {n1, N - n1}, r0[2] = {0, n1};
    // The chunk's scores and their squares (zero-padded to the full width),
    // and per group the sums of the weighted scores (A) and squares (Q).
    std::vector<double> S(static_cast<std::size_t>(N) * boot_chunk, 0.0);
    std::vector<double> S2(S.size(), 0.0);
    const std::size_t bz = static_cast<std::size_t>(B) * boot_chunk;
    std::vector<double> A[2] = {std::vector<double>(bz), std::vector<double>(bz)};
    std::vector<double> Q[2] = {std::vector<double>(bz), std::vector<double>(bz)};
    double total[2][boot_chunk];
    for (std::ptrdiff_t j0 = 0; j0 < m; j0 += boot_chunk) {
        const std::ptrdiff_t nc = std::min<std::ptrdiff_t>(boot_chunk, m - j0);
        clock.tick(2.0 * N * B * boot_chunk);
        load_chunk(scores, j0, nc, S);
        for (std::size_t k = 0; k < S.size(); ++k) S2[k] = S[k] * S[k];
        for (int g = 0; g < 2; ++g) {
            chunk_product(E.data, S.data(), N, B, r0[g], ng[g], on_eigen,
                          A[g].data());
            chunk_product(E.data, S2.data(), N, B, r0[g], ng[g], on_eigen,
                          Q[g].data());
            // sum_k s_kj, to subtract the unit weights of the data
            // themselves (zero up to rounding: the scores are centred)
            for (std::ptrdiff_t c = 0; c < nc; ++c) {
                const double* sc = S.data() + N * c + r0[g];
                double t = 0.0;
                for (std::ptrdiff_t k = 0; k < ng[g]; ++k) t += sc[k];
                total[g][c] = t;
            }
        }
        for (std::ptrdiff_t c = 0; c < nc; ++c) {
            for (std::ptrdiff_t b = 0; b < B; ++b) {
                const std::size_t at = static_cast<std::size_t>(B) * c + b;
                double a = 0.0, v = 0.0;
                for (int g = 0; g < 2; ++g) {
                    const double s = A[g][at];
                    a += s - total[g][c];
                    v += Q[g][at] - s * s / static_cast<double>(ng[g]);
                }
                if (!(v > 0.0)) continue;
                const double q = std::fabs(a) / std::sqrt(v);
                if (q > out[b] && std::isfinite(q)) out[b] = q;
            }
        }
    }
}

}  // namespace inference
}  // namespace mavrek
