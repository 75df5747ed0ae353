// The covariance input's checks (kernels/cov_check.h).
//
// Memory: one p x p working copy for the factorisation, which LAPACK
// overwrites in place, and a p x block_cols panel for the Schur complement;
// the entries of A[rest, rest] are read from S itself, symmetrised on the
// way, so that neither A nor C is ever formed whole.
//
// Why C suffices: S is positive semi-definite iff C is, and a positive
// semi-definite C whose diagonal lies below tol has every entry below tol
// in size (|c_ij| <= sqrt(c_ii c_jj)): its largest entry and smallest
// diagonal tell how far from positive semi-definite S is.
//
// The sums of C are those of R's S[rest, rest] - crossprod(U12): each
// c_ab = a_ab - sum_l u_la u_lb, the sum over l in increasing order (the
// reference BLAS's dgemm and dsyrk both add the terms so), then one
// subtraction.
#include "kernels/cov_check.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#ifndef FCONE
#define FCONE
#endif

namespace mavrek {
namespace kern {

namespace {

using idx = std::ptrdiff_t;

// Columns of C per panel (the panel is p x block_cols).
constexpr idx block_cols = 256;

}  // namespace

SymmetryFigures symmetry_figures(const MatView& S) {
    const idx p = S.rows;
    SymmetryFigures f{0.0, 0.0, true};
    for (idx j = 0; j < p; ++j) {
        const double* c = S.data + p * j;
        for (idx i = 0; i < p; ++i) {
            const double a = std::fabs(c[i]);
            if (!(a <= f.top)) f.top = a;
        }
        for (idx i = 0; i < j; ++i) {
            const double x = c[i], y = S.data[j + p * i];
            if (x != y) f.exact = false;
            const double d = std::fabs(x - y);
            if (!(d <= f.asym)) f.asym = d;
        }
    }
    return f;
}

PsdFigures psd_figures(const MatView& S, double tol, Poll& poll) {
    const idx p = S.rows;
    PollClock clock(&poll);
    const double* s = S.data;
    auto a_at = [s, p](idx i, idx j) { return (s[i + p * j] + s[j + p * i]) / 2; };
    // the upper triangle of A (dpstrf with "U" reads and writes nothing else)
    std::vector<double> U(static_cast<std::size_t>(p) * p, 0.0);
    for (idx j = 0; j < p; ++j) {
        for (idx i = 0; i <= j; ++i) U[i + p * j] = a_at(i, j);
        clock.tick(static_cast<double>(j + 1));
    }
    int n = static_cast<int>(p), rank = 0, info = 0;
    std::vector<int> piv(p);
    std::vector<double> work(2 * p);
    F77_CALL(dpstrf)("U", &n, U.data(), &n, piv.data(), &rank, &tol,
                     work.data(), &info FCONE);
    work = std::vector<double>();
    PsdFigures f{rank, 0.0, 0.0};
    if (rank >= n || info < 0) {
        if (info < 0) f.rank = -1;
        return f;
    }
    const idx r = rank, m = p - r;
    // U12 = the first r rows of U over the columns r.. (the variables left),
    // packed r x m
    std::vector<double> U12(static_cast<std::size_t>(r) * m);
    for (idx b = 0; b < m; ++b)
        std::copy(U.begin() + p * (r + b), U.begin() + p * (r + b) + r,
                  U12.begin() + r * b);
    U = std::vector<double>();
    std::vector<idx> rest(m);
    for (idx b = 0; b < m; ++b) rest[b] = piv[r + b] - 1;
    std::vector<double> T(static_cast<std::size_t>(m) * std::min(block_cols, m));
    bool first = true;
    const double one = 1.0, zero = 0.0;
    int ir = static_cast<int>(r);
    for (idx c0 = 0; c0 < m; c0 += block_cols) {
        const idx nb = std::min(block_cols, m - c0), top = c0 + nb;
        int it = static_cast<int>(top), in = static_cast<int>(nb);
        // T[0..top, 0..nb] = U12[:, 0..top]' U12[:, c0..c0+nb]: the entries
        // of C on and above the diagonal in these columns (C is symmetric)
        if (r > 0) {
            F77_CALL(dgemm)("T", "N", &it, &in, &ir, &one, U12.data(), &ir,
                            U12.data() + r * c0, &ir, &zero, T.data(), &it
                            FCONE FCONE);
        } else {
            std::fill(T.begin(), T.begin() + top * nb, 0.0);
        }
        for (idx bb = 0; bb < nb; ++bb) {
            const idx b = c0 + bb;
            for (idx a = 0; a <= b; ++a) {
                const double c = a_at(rest[a], rest[b]) - T[a + top * bb];
                const double ac = std::fabs(c);
                if (!(ac <= f.worst)) f.worst = ac;
                if (a == b && (first || !(c >= f.low))) {
                    f.low = c;
                    first = false;
                }
            }
        }
        clock.tick(static_cast<double>(r + 1) * top * nb);
    }
    return f;
}

}  // namespace kern
}  // namespace mavrek
