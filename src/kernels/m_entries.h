// Single entries of the Kronecker-sum matrices M used by the M V M^T
// computations, read from their p x p factors without forming M.
//
// Vectorisation convention: entry (r, c) of a p x p matrix has index
// k = r + p*c, so index k stands for row k % p and column k / p, and entry
// (k, l) of P (x) Q is P[k/p, l/p] * Q[k%p, l%p]. With it,
//   T1(i, j) = [i%p == j%p] * (XY)[j/p, i/p]   -- entry (i, j) of (XY)^T (x) I
//   T2(i, j) = [i/p == j/p] * (YX)[i%p, j%p]   -- entry (i, j) of I (x) YX
//
// The kernels below assume X and Y are p x p and 0 <= i, j < p^2; the
// R-facing layer checks that once per call, so these stay branch-light.
#ifndef MAVREK_KERNELS_M_ENTRIES_H
#define MAVREK_KERNELS_M_ENTRIES_H

#include "kernels/view.h"

namespace mavrek {
namespace kern {

// (XY)[a, b] = sum_t X[a, t] * Y[t, b], t = 0, 1, ..., in increasing t.
inline double dot_row_col(const MatView& X, int a, const MatView& Y, int b) {
    const double* y = Y.col(b);
    const double* x = X.data + a;
    const std::ptrdiff_t ldx = X.rows;
    double s = 0.0;
    for (int t = 0; t < X.cols; ++t) s += x[ldx * t] * y[t];
    return s;
}

// T1 with its bracket already known to hold: (XY)[j/p, i/p].
inline double term1(const MatView& X, const MatView& Y, int p, int i, int j) {
    return dot_row_col(X, j / p, Y, i / p);
}

// T2 with its bracket already known to hold: (YX)[i%p, j%p]. The sum runs
// over t < rows(X) and reads Y[i%p, t] * X[t, j%p]; the product is
// commutative in IEEE arithmetic, so this equals the X-left operand order
// of the definition exactly.
inline double term2(const MatView& X, const MatView& Y, int p, int i, int j) {
    const double* x = X.col(j % p);
    const double* y = Y.data + (i % p);
    const std::ptrdiff_t ldy = Y.rows;
    double s = 0.0;
    for (int t = 0; t < X.rows; ++t) s += x[t] * y[ldy * t];
    return s;
}

// Entry (i, j) of 1/2 ((XY)^T (x) I + I (x) YX) + shift * I.
// The two terms are formed separately and then added, and the shift comes
// after the halving: both are part of the exact result.
inline double symm_m(const MatView& X, const MatView& Y, int p, int i, int j,
                     double shift) {
    double s = 0.0;
    if (i % p == j % p) s = 0.0 + term1(X, Y, p, i, j);
    if (i / p == j / p) s = s + term2(X, Y, p, i, j);
    s = 0.5 * s;
    if (i == j) s = s + shift;
    return s;
}

// Which single term a one-sided kernel evaluates.
enum class OneSided { None, T1, T2 };

// "S1" / "S2" select a term, compared byte for byte (length included);
// any other string selects none. Left: S1 -> T1, S2 -> T2. Right: swapped.
inline OneSided one_sided_term(const char* s, std::size_t n, bool left) {
    if (n != 2 || s[0] != 'S') return OneSided::None;
    if (s[1] == '1') return left ? OneSided::T1 : OneSided::T2;
    if (s[1] == '2') return left ? OneSided::T2 : OneSided::T1;
    return OneSided::None;
}

// Entry (i, j) of the selected term, not halved, plus shift on the diagonal.
inline double one_sided_m(const MatView& X, const MatView& Y, int p, int i,
                          int j, double shift, OneSided which) {
    double s = 0.0;
    if (which == OneSided::T1) {
        if (i % p == j % p) s = 0.0 + term1(X, Y, p, i, j);
    } else if (which == OneSided::T2) {
        if (i / p == j / p) s = 0.0 + term2(X, Y, p, i, j);
    }
    if (i == j) s = s + shift;
    return s;
}

}  // namespace kern
}  // namespace mavrek

#endif
