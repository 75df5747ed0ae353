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
//     the caller's storage, the multiplier ascent and the next R1; M and D+
//     are never stored as whole matrices, and the slots of T and D+ serve
//     as scratch for that pass;
//   - "D1 = D1+" and "D2 = D2+" are pointer swaps.
// The two-lane SSE2 loops below perform the operations of the scalar loops
// that finish them on two entries at once.
#include "dtrace/dtl_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define MAVREK_DTL_SSE2 1
#endif

#include "dtrace/blas_helpers.h"
#include "kernels/exact_fp.h"

namespace mavrek {
namespace dtl {

namespace {

using idx = std::ptrdiff_t;

// Side of the square tiles of the pair pass. A tile and its mirror are
// thresholded into two scratch blocks, so that the mirrored reads stay in
// cache while the matrices are only walked along columns, in runs long
// enough for the hardware prefetchers.
constexpr idx tile = 128;

// Soft threshold at tau with both strict tests, the second one winning: for
// tau < 0 an x in (tau, -tau) passes both and comes out as x + tau. A NaN
// passes neither and gives 0.
inline double soft(double x, double tau, double neg_tau) {
    const double out = (x > tau) ? x - tau : 0.0;
    return (x < neg_tau) ? x + tau : out;
}

// Pairing and symmetrising at one place, from its own thresholded value and
// its mirror's: each is zeroed when the other one is zero (of either sign),
// then (own + mirror) * 0.5. On the diagonal own and mirror are the same.
inline double paired(double own, double mirror) {
    const double own0 = (mirror == 0.0) ? 0.0 : own;
    const double mirror0 = (own == 0.0) ? 0.0 : mirror;
    return (own0 + mirror0) * 0.5;
}

// rho is a positive integer value (at most 2^31 - 1).
inline bool power_of_two(double rho) {
    const unsigned long r = static_cast<unsigned long>(rho);
    return r != 0 && (r & (r - 1)) == 0;
}

#ifdef MAVREK_DTL_SSE2
// soft() on two lanes, with masks in place of branches.
inline __m128d soft2(__m128d x, __m128d tau, __m128d neg_tau) {
    const __m128d up = _mm_and_pd(_mm_cmpgt_pd(x, tau), _mm_sub_pd(x, tau));
    const __m128d down = _mm_cmplt_pd(x, neg_tau);
    return _mm_or_pd(_mm_and_pd(down, _mm_add_pd(x, tau)),
                     _mm_andnot_pd(down, up));
}

// paired() on two lanes.
inline __m128d paired2(__m128d own, __m128d mirror) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d own0 = _mm_andnot_pd(_mm_cmpeq_pd(mirror, zero), own);
    const __m128d mirror0 = _mm_andnot_pd(_mm_cmpeq_pd(own, zero), mirror);
    return _mm_mul_pd(_mm_add_pd(own0, mirror0), _mm_set1_pd(0.5));
}
#endif

struct Sweep {
    const Inputs& in;
    const Work& w;
    double* delta;  // the current consensus iterate, in the caller's storage
    idx p, n;       // side and p^2
    idx ld;         // leading dimension of the scratch blocks, min(tile, p)
    double rho, tau, neg_tau;
    double inv_rho;          // 1 / rho, used only when it is exact
    bool rho_power_of_two;
    // D1, D2 of the last completed sweep and of the current one; swapped
    // when a sweep completes.
    double *d1, *d2, *d1new, *d2new;
    double* g;      // G1 - G2, kept in the slot of M
    // Sums of squares of D1, D2 (this sweep) and of D1+, D2+.
    double sq_d1 = 0.0, sq_d2 = 0.0, sq_d1new = 0.0, sq_d2new = 0.0;

    Sweep(const Inputs& in_, const Work& w_, double* delta_)
        : in(in_), w(w_), delta(delta_), p(in_.p),
          n(static_cast<idx>(in_.p) * in_.p),
          ld(std::min(tile, static_cast<idx>(in_.p))),
          rho(in_.rho),
          tau((in_.lambda / in_.rho) * 0.5),
          neg_tau(-tau),
          inv_rho(1.0 / in_.rho),
          rho_power_of_two(power_of_two(in_.rho)),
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
        sq_d1 = sq_d2 = row_order_squares(d1);
    }

    void product(const double* A, const double* B, double* C) const {
        matmatmult(A, B, &in.p, &in.p, &in.p, C);
    }

    // out = L [(Lt R Rf) o C] Rt: four products and one elementwise
    // product, in this order.
    void solve(const double* Lt, const double* R, const double* Rf,
               const double* C, const double* L, const double* Rt,
               double* out) const {
        product(Lt, R, w.S1);
        product(w.S1, Rf, w.S2);
        const double* s2 = w.S2;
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

    // Sum of squares of a p x p matrix, over the rows in order and, within
    // a row, over the columns.
    double row_order_squares(const double* x) const {
        double s = 0.0;
        for (idx i = 0; i < p; ++i)
            for (idx j = 0; j < p; ++j) s += x[i + j * p] * x[i + j * p];
        return s;
    }

    // The stopping rule, with all its sums of squares over the rows in
    // order and, within a row, over the columns. |D1| and |D2| of a sweep
    // are |D1+| and |D2+| of the sweep before, the same values summed in the
    // same order, so they are carried over (sq_d1, sq_d2) instead of summed
    // again; the five sums left share one walk over the four matrices. The
    // walk is strided, but consecutive rows share cache lines, which stay
    // in cache from one row to the next.
    // Returns whether the run stops, and leaves |D1+|^2, |D2+|^2 in
    // sq_d1new, sq_d2new.
    bool converged() {
        double s_diff1 = 0.0, s_new1 = 0.0, s_diff2 = 0.0, s_new2 = 0.0,
               s_diff12 = 0.0;
        for (idx i = 0; i < p; ++i) {
            for (idx j = 0; j < p; ++j) {
                const idx k = i + j * p;
                const double a = d1[k], b = d1new[k];
                const double c = d2[k], e = d2new[k];
                const double x = a - b, y = c - e, z = b - e;
                s_diff1 += x * x;
                s_new1 += b * b;
                s_diff2 += y * y;
                s_new2 += e * e;
                s_diff12 += z * z;
            }
        }
        sq_d1new = s_new1;
        sq_d2new = s_new2;
        // max(1, a, b) is exact in any grouping; a NaN norm comes only with
        // a NaN entry, which makes the numerator NaN as well.
        auto rel = [](double diff, double u, double v) {
            return std::sqrt(diff) /
                   std::max(1.0, std::max(std::sqrt(u), std::sqrt(v)));
        };
        const double r1 = rel(s_diff1, sq_d1, s_new1);
        const double r2 = rel(s_diff2, sq_d2, s_new2);
        const double r3 = rel(s_diff12, s_new1, s_new2);
        return r1 < in.eps && r2 < in.eps && r3 < in.eps;
    }

    // t[r + c ld] = the thresholded average at entry (r0 + r, c0 + c):
    //   soft((L2/rho - L3/rho + D1+ + D2+) * 0.5).
    // When rho is a power of two (rho = 1 included), 1/rho is exact and
    // x * (1/rho) is the same rounding of the same real number as x / rho,
    // so the divisions become multiplications.
    void shrink_block(idx r0, idx c0, idx nr, idx nc, double* t) const {
        if (rho_power_of_two)
            shrink_block_by<true>(r0, c0, nr, nc, t);
        else
            shrink_block_by<false>(r0, c0, nr, nc, t);
    }

    template <bool by_inverse>
    void shrink_block_by(idx r0, idx c0, idx nr, idx nc, double* t) const {
        for (idx c = 0; c < nc; ++c) {
            const idx base = r0 + (c0 + c) * p;
            const double* l2 = w.L2 + base;
            const double* l3 = w.L3 + base;
            const double* a = d1new + base;
            const double* b = d2new + base;
            double* tc = t + c * ld;
            idx r = 0;
#ifdef MAVREK_DTL_SSE2
            const __m128d vrho = _mm_set1_pd(rho), vtau = _mm_set1_pd(tau),
                          vneg = _mm_set1_pd(neg_tau),
                          half = _mm_set1_pd(0.5);
            const __m128d vinv = _mm_set1_pd(inv_rho);
            auto scaled = [&](const double* x) {
                return by_inverse ? _mm_mul_pd(_mm_loadu_pd(x), vinv)
                                  : _mm_div_pd(_mm_loadu_pd(x), vrho);
            };
            for (; r + 2 <= nr; r += 2) {
                __m128d m = _mm_sub_pd(scaled(l2 + r), scaled(l3 + r));
                m = _mm_add_pd(m, _mm_loadu_pd(a + r));
                m = _mm_add_pd(m, _mm_loadu_pd(b + r));
                m = _mm_mul_pd(m, half);
                _mm_storeu_pd(tc + r, soft2(m, vtau, vneg));
            }
#endif
            for (; r < nr; ++r) {
                const double m2 = by_inverse ? l2[r] * inv_rho : l2[r] / rho;
                const double m3 = by_inverse ? l3[r] * inv_rho : l3[r] / rho;
                const double m = (m2 - m3 + a[r] + b[r]) * 0.5;
                tc[r] = soft(m, tau, neg_tau);
            }
        }
    }

    // For entry (r0 + r, c0 + c): D = paired(own[r + c ld], the mirror's
    // value mirror[c + r ld]); then the multiplier ascent there and, when
    // another sweep follows, the next R1:
    //   L1 += rho (D1+ - D2+), L2 += rho (D2+ - D), L3 += rho (D - D1+),
    //   R1 = G + rho D2+ + rho D + L3 - L1.
    void finish_block(idx r0, idx c0, idx nr, idx nc, const double* own,
                      const double* mirror, bool next) {
        for (idx c = 0; c < nc; ++c) {
            const idx base = r0 + (c0 + c) * p;
            const double* a = d1new + base;
            const double* b = d2new + base;
            const double* gc = g + base;
            const double* oc = own + c * ld;
            const double* mc = mirror + c;
            double* dc = delta + base;
            double* l1 = w.L1 + base;
            double* l2 = w.L2 + base;
            double* l3 = w.L3 + base;
            double* r1 = w.R1 + base;
            idx r = 0;
#ifdef MAVREK_DTL_SSE2
            const __m128d vrho = _mm_set1_pd(rho);
            for (; r + 2 <= nr; r += 2) {
                const __m128d m = _mm_loadh_pd(_mm_load_sd(mc + r * ld),
                                               mc + (r + 1) * ld);
                const __m128d d = paired2(_mm_loadu_pd(oc + r), m);
                const __m128d va = _mm_loadu_pd(a + r);
                const __m128d vb = _mm_loadu_pd(b + r);
                const __m128d u1 = _mm_add_pd(
                    _mm_loadu_pd(l1 + r), _mm_mul_pd(vrho, _mm_sub_pd(va, vb)));
                const __m128d u2 = _mm_add_pd(
                    _mm_loadu_pd(l2 + r), _mm_mul_pd(vrho, _mm_sub_pd(vb, d)));
                const __m128d u3 = _mm_add_pd(
                    _mm_loadu_pd(l3 + r), _mm_mul_pd(vrho, _mm_sub_pd(d, va)));
                _mm_storeu_pd(dc + r, d);
                _mm_storeu_pd(l1 + r, u1);
                _mm_storeu_pd(l2 + r, u2);
                _mm_storeu_pd(l3 + r, u3);
                if (next) {
                    __m128d s = _mm_add_pd(_mm_loadu_pd(gc + r),
                                           _mm_mul_pd(vrho, vb));
                    s = _mm_add_pd(s, _mm_mul_pd(vrho, d));
                    s = _mm_add_pd(s, u3);
                    _mm_storeu_pd(r1 + r, _mm_sub_pd(s, u1));
                }
            }
#endif
            for (; r < nr; ++r) {
                const double d = paired(oc[r], mc[r * ld]);
                const double u1 = l1[r] + rho * (a[r] - b[r]);
                const double u2 = l2[r] + rho * (b[r] - d);
                const double u3 = l3[r] + rho * (d - a[r]);
                dc[r] = d;
                l1[r] = u1;
                l2[r] = u2;
                l3[r] = u3;
                if (next) r1[r] = gc[r] + rho * b[r] + rho * d + u3 - u1;
            }
        }
    }

    // Thresholding, pairing, symmetrising and the update, tile by tile over
    // the upper triangle, each tile together with its mirror below. The
    // scratch blocks hold ld^2 <= p^2 doubles each.
    void consensus_and_update(bool next) {
        double* upper = w.Dnew;
        double* lower = w.T;
        for (idx jb = 0; jb < p; jb += tile) {
            const idx nj = std::min(tile, p - jb);
            for (idx ib = 0; ib < jb; ib += tile) {
                const idx ni = std::min(tile, p - ib);
                shrink_block(ib, jb, ni, nj, upper);
                shrink_block(jb, ib, nj, ni, lower);
                finish_block(ib, jb, ni, nj, upper, lower, next);
                finish_block(jb, ib, nj, ni, lower, upper, next);
            }
            // a diagonal tile is its own mirror
            shrink_block(jb, jb, nj, nj, upper);
            finish_block(jb, jb, nj, nj, upper, upper, next);
        }
        std::swap(d1, d1new);
        std::swap(d2, d2new);
        sq_d1 = sq_d1new;
        sq_d2 = sq_d2new;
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

void solve(const Inputs& in, double* delta, WorkAllocator alloc) {
    const std::size_t n = static_cast<std::size_t>(in.p) * in.p;
    Work w;
    double** all[] = {&w.R1, &w.R2, &w.M,     &w.D1,    &w.D2,   &w.L1,
                      &w.L2, &w.L3, &w.D1new, &w.D2new, &w.Dnew, &w.T,
                      &w.S1, &w.S2, &w.S3,    &w.S4,    &w.Ut,   &w.Vt};
    for (double** s : all) *s = alloc(n);
    run(in, w, delta);
}

}  // namespace dtl
}  // namespace mavrek
