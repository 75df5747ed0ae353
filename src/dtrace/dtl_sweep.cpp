// ADMM for the lasso-penalised D-trace loss: three copies of the estimate,
// three multipliers, closed-form updates with every product on the BLAS.
//
// With G = G1 - G2 and rho, each sweep computes
//   D1+ = U [(U^T R1 V) o C1] V^T,  R1 = G + rho D2 + rho D + L3 - L1
//   D2+ = V [(V^T R2 U) o C2] U^T,  R2 = G + rho D1+ + rho D + L1 - L2
//   D+  = pair(soft((L2/rho - L3/rho + D1+ + D2+) 0.5, (lambda/rho) 0.5))
// and stops, keeping the previous D, once the relative changes
//   |D1 - D1+| / max(1, |D1|, |D1+|),  |D2 - D2+| / max(1, |D2|, |D2+|),
//   |D1+ - D2+| / max(1, |D1+|, |D2+|)
// (Frobenius norms) are all below eps. Otherwise D1, D2, D take the new
// values and the multipliers ascend:
//   L1 += rho (D1 - D2),  L2 += rho (D2 - D),  L3 += rho (D - D1).
// When U, V are orthogonal eigenvector matrices of S_U = U diag(d) U^T and
// S_V = V diag(e) V^T and C1[i, j] = 1 / (d_i e_j + 2 rho), C2 = C1^T, the
// first product chain solves S_U X S_V + 2 rho X = R1 exactly, the second
// S_V X S_U + 2 rho X = R2, and the sweep is one exact ADMM step for
//   min f1(D1) + f2(D2) + lambda |D|_1,  D1 = D2 = D,
//   f1(X) = <X, S_U X S_V>/2 - <G, X>,  f2(X) = <X, S_V X S_U>/2 - <G, X>.
//
// Every value is the one of the plain statement, operation for operation:
// elementwise formulas are evaluated left to right, and the squared norms are
// accumulated over the rows in order and, within a row, over the columns.
// What the fusion changes is only when values are computed and where they
// are kept:
//   - G1 - G2 is the first operation of both right-hand sides, so it is
//     formed once, into the slot of M;
//   - the stopping rule needs only D1, D1+, D2, D2+, so it is tested right
//     after the second product chain; when it holds, the thresholding is
//     simply not done (its result would be discarded);
//   - otherwise one tiled pass over the mirrored pairs (i, j), (j, i) does
//     the thresholding, the pairing, the symmetrising, the write of D+ into
//     the caller's storage, the multiplier ascent and the next R1, so M, T
//     and D+ never need to be stored;
//   - "D1 = D1+" and "D2 = D2+" are pointer swaps.
#include "dtrace/dtl_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "dtrace/blas_helpers.h"

namespace mavrek {
namespace dtl {

namespace {

using idx = std::ptrdiff_t;

// Side of the square tiles of the pair pass: the tile and its mirror, for the
// ten matrices the pass touches, stay within the first levels of cache.
constexpr idx tile = 32;

// Soft threshold at tau with both strict tests, the second one winning: for
// tau < 0 an x in (tau, -tau) passes both and comes out as x + tau. A NaN
// passes neither and gives 0.
inline double soft(double x, double tau, double neg_tau) {
    double out = 0.0;
    if (x > tau) out = x - tau;
    if (x < neg_tau) out = x + tau;
    return out;
}

struct Sweep {
    const Inputs& in;
    const Work& w;
    double* delta;  // the current consensus iterate, in the caller's storage
    idx n;          // p^2
    double rho, tau, neg_tau;
    // D1, D2 of the last completed sweep and of the current one; swapped
    // when a sweep completes.
    double *d1, *d2, *d1new, *d2new;
    double* g;      // G1 - G2, kept in the slot of M

    Sweep(const Inputs& in_, const Work& w_, double* delta_)
        : in(in_), w(w_), delta(delta_),
          n(static_cast<idx>(in_.p) * in_.p),
          rho(in_.rho),
          tau((in_.lambda / in_.rho) * 0.5),
          neg_tau(-tau),
          d1(w_.D1), d2(w_.D2), d1new(w_.D1new), d2new(w_.D2new),
          g(w_.M) {}

    // Delta = D1 = D2 = Delta0, L1 = L2 = L3 = Lambda0, the fixed G1 - G2,
    // the first R1 and the transposes of U and V. Each entry of Delta0 and
    // Lambda0 is read before the same entry of delta is written, so delta
    // may be either of them.
    void setup() {
        const double* d0 = in.delta0;
        const double* l0 = in.lambda0;
        for (idx k = 0; k < n; ++k) {
            const double d = d0[k];
            const double l = l0[k];
            const double gk = in.G1[k] - in.G2[k];
            g[k] = gk;
            d1[k] = d;
            d2[k] = d;
            delta[k] = d;
            w.L1[k] = l;
            w.L2[k] = l;
            w.L3[k] = l;
            w.R1[k] = gk + rho * d + rho * d + l - l;
        }
        matrixTransport(in.U, w.Ut, in.p);
        matrixTransport(in.V, w.Vt, in.p);
    }

    void product(const double* A, const double* B, double* C) const {
        matmatmult(A, B, &in.p, &in.p, &in.p, C);
    }

    // out = L [(Lt R Rf) o C] Rt: five calls, in this order.
    void solve(const double* Lt, const double* R, const double* Rf,
               const double* C, const double* L, const double* Rt,
               double* out) const {
        product(Lt, R, w.S1);
        product(w.S1, Rf, w.S2);
        double* s2 = w.S2;
        double* s3 = w.S3;
        for (idx k = 0; k < n; ++k) s3[k] = s2[k] * C[k];
        product(L, w.S3, w.S4);
        product(w.S4, Rt, out);
    }

    void second_rhs() {
        const double* l1 = w.L1;
        const double* l2 = w.L2;
        double* r2 = w.R2;
        for (idx k = 0; k < n; ++k)
            r2[k] = g[k] + rho * d1new[k] + rho * delta[k] + l1[k] - l2[k];
    }

    // The stopping rule. The seven sums of squares are accumulated row by
    // row, each row over its columns; the rows of column-major storage are
    // strided, but consecutive rows share cache lines, so the lines of a
    // strip of rows are reused from cache.
    bool converged() const {
        const idx p = in.p;
        double s1 = 0.0, n1 = 0.0, n1new = 0.0;
        double s2 = 0.0, n2 = 0.0, n2new = 0.0;
        double s3 = 0.0;
        for (idx i = 0; i < p; ++i) {
            for (idx j = 0; j < p; ++j) {
                const idx k = i + j * p;
                const double a = d1[k], b = d1new[k];
                const double c = d2[k], e = d2new[k];
                const double x = a - b, y = c - e, z = b - e;
                s1 += x * x;
                n1 += a * a;
                n1new += b * b;
                s2 += y * y;
                n2 += c * c;
                n2new += e * e;
                s3 += z * z;
            }
        }
        // max(1, a, b) is exact in any grouping; a NaN norm comes only with
        // a NaN entry, which makes the numerator NaN as well.
        const double r1 = std::sqrt(s1) /
            std::max(1.0, std::max(std::sqrt(n1), std::sqrt(n1new)));
        const double r2 = std::sqrt(s2) /
            std::max(1.0, std::max(std::sqrt(n2), std::sqrt(n2new)));
        const double r3 = std::sqrt(s3) /
            std::max(1.0, std::max(std::sqrt(n1new), std::sqrt(n2new)));
        return r1 < in.eps && r2 < in.eps && r3 < in.eps;
    }

    // The thresholded average at entry k (before pairing).
    double shrunk(idx k) const {
        const double m =
            (w.L2[k] / rho - w.L3[k] / rho + d1new[k] + d2new[k]) * 0.5;
        return soft(m, tau, neg_tau);
    }

    // Store D = d at entry k, ascend the three multipliers there and, when
    // another sweep follows, form the next R1 there.
    void finish_entry(idx k, double d, bool next) {
        const double a = d1new[k], b = d2new[k];
        const double l1 = w.L1[k] + rho * (a - b);
        const double l2 = w.L2[k] + rho * (b - d);
        const double l3 = w.L3[k] + rho * (d - a);
        delta[k] = d;
        w.L1[k] = l1;
        w.L2[k] = l2;
        w.L3[k] = l3;
        if (next) w.R1[k] = g[k] + rho * b + rho * d + l3 - l1;
    }

    // Mirrored pair ku = (i, j), kl = (j, i), i != j, with thresholded
    // values a and b: a member is zeroed when its mirror is zero (of either
    // sign), then each place takes (own + mirror) * 0.5. The two sums are
    // formed in that order at each place, as the plain statement does.
    void pair(idx ku, idx kl, bool next) {
        const double a = shrunk(ku), b = shrunk(kl);
        const double a0 = (b == 0.0) ? 0.0 : a;
        const double b0 = (a == 0.0) ? 0.0 : b;
        finish_entry(ku, (a0 + b0) * 0.5, next);
        finish_entry(kl, (b0 + a0) * 0.5, next);
    }

    void diagonal(idx k, bool next) {
        const double a = shrunk(k);
        const double a0 = (a == 0.0) ? 0.0 : a;
        finish_entry(k, (a0 + a0) * 0.5, next);
    }

    // Thresholding, pairing, symmetrising and the update, over tiles of the
    // upper triangle; each tile carries its mirror tile below the diagonal.
    void consensus_and_update(bool next) {
        const idx p = in.p;
        for (idx jb = 0; jb < p; jb += tile) {
            const idx je = std::min(p, jb + tile);
            for (idx ib = 0; ib < jb; ib += tile) {
                const idx ie = std::min(p, ib + tile);
                for (idx j = jb; j < je; ++j)
                    for (idx i = ib; i < ie; ++i)
                        pair(i + j * p, j + i * p, next);
            }
            for (idx j = jb; j < je; ++j) {
                for (idx i = jb; i < j; ++i) pair(i + j * p, j + i * p, next);
                diagonal(j + j * p, next);
            }
        }
        std::swap(d1, d1new);
        std::swap(d2, d2new);
    }

    void run() {
        setup();
        for (int budget = sweep_budget; budget > 0; --budget) {
            solve(w.Ut, w.R1, in.V, in.C1, in.U, w.Vt, d1new);
            second_rhs();
            solve(w.Vt, w.R2, in.U, in.C2, in.V, w.Ut, d2new);
            if (converged()) return;
            consensus_and_update(budget > 1);
        }
    }
};

}  // namespace

void run(const Inputs& in, const Work& w, double* delta) {
    Sweep(in, w, delta).run();
}

}  // namespace dtl
}  // namespace mavrek
