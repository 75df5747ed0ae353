// Single entries of the covariance matrices of vectorised sample covariances,
// read from their p x p factors without forming the matrices.
//
// Vectorisation convention: index k stands for row k % p and column k / p.
// For p x p matrices P, Q and indices u, v in 0..p^2-1
//   K (P, Q; u, v) = P[u/p, v/p] * Q[u%p, v%p]   -- entry (u, v) of P (x) Q
//   K'(P, Q; u, v) = P[u%p, v/p] * Q[u/p, v%p]   -- entry (t(u), v) of P (x) Q
// with t(u) = u/p + p*(u%p) the transposed index.
//
// Every entry needs only the quotient and remainder of its two indices, so a
// position is turned once into a key holding them (and the column offsets
// they select), and the entry is formed from two keys. The callers that sum
// many entries build the keys once per position and reuse them; the single
// entry functions below build them on the spot, through the same
// arithmetic.
//
// The kernels assume square p x p factors and in-range indices; the
// R-facing layer checks that once per call.
#ifndef MAVREK_KERNELS_V_ENTRIES_H
#define MAVREK_KERNELS_V_ENTRIES_H

#include <cstddef>
#include "kernels/view.h"

namespace mavrek {
namespace kern {

// ---- single-matrix form: the covariance of vec(z z^T), z ~ N(0, Va) -----

// Index arithmetic of one position u of the p^2 grid of a p x p matrix:
// q = u / p, r = u % p and the column offsets p*q, p*r.
struct SingleKey {
    std::ptrdiff_t q, r, qoff, roff;
};

inline SingleKey single_key(int p, int u) {
    const int q = u / p, r = u % p;
    return SingleKey{q, r, static_cast<std::ptrdiff_t>(p) * q,
                     static_cast<std::ptrdiff_t>(p) * r};
}

// V(i, j) = K'(Va, Va; i, j) + K(Va, Va; i, j)
//         = Va[i%p, j/p] * Va[i/p, j%p] + Va[i/p, j/p] * Va[i%p, j%p].
// No factor 1/2.
inline double v_single(const double* va, const SingleKey& i,
                       const SingleKey& j) {
    const double a = va[i.r + j.qoff] * va[i.q + j.roff];
    const double b = va[i.q + j.qoff] * va[i.r + j.roff];
    return a + b;
}

// Entry (i, j), 0 <= i, j < p^2, of the p^2 x p^2 matrix above; p = rows(Va).
inline double v_single_ij(const MatView& Va, int i, int j) {
    const int p = Va.rows;
    return v_single(Va.data, single_key(p, i), single_key(p, j));
}

// ---- paired form: covariances of the entries of G = [[X1, -X2], [X2, X1]] --
//
// Outer index k in 0..4p^2-1 is the vec index of an entry of the 2p x 2p
// matrix G; the inner index h(k) in 0..2p^2-1 addresses the stacked vector
// (vec X1, vec X2):
//   k <  2p^2:             h = p^2*((k/p) % 2)     + p*(k/(2p))  + k%p
//   k >= 2p^2, k' = k-2p^2: h = p^2*((k'/p + 1) % 2) + p*(k'/(2p)) + k'%p
// The upper-right block (k >= 2p^2 and h >= p^2) holds -X2: sign -1.

// h(k), the sign and the index within its half, as quotient and remainder.
struct PairedKey {
    std::ptrdiff_t q, r, qoff, roff;
    double sign;   // sigma(k), +1 or -1
    int second;    // 1 when h(k) >= p^2: an entry of X2
};

inline int paired_h(int p, int k) {
    const int p2 = p * p;
    if (k < 2 * p2) return p2 * ((k / p) % 2) + p * (k / (2 * p)) + k % p;
    const int k1 = k - 2 * p2;
    return p2 * (((k1 / p) + 1) % 2) + p * (k1 / (2 * p)) + k1 % p;
}

inline PairedKey paired_key(int p, int k) {
    const int p2 = p * p;
    const int h = paired_h(p, k);
    const int second = h >= p2 ? 1 : 0;
    const int w = second ? h - p2 : h;
    const int q = w / p, r = w % p;
    return PairedKey{q, r, static_cast<std::ptrdiff_t>(p) * q,
                     static_cast<std::ptrdiff_t>(p) * r,
                     (k >= 2 * p2 && second) ? -1.0 : 1.0, second};
}

// W(h, l), the covariance of entries h and l of (vec X1, vec X2), in its
// three cases; u and v are the keys of the indices within their halves.
// The brackets fix the grouping of the additions.

// Both in X1: W = 1/2 ((K'(Vb,Vb) + K'(Va,Va)) + (K(Va,Va) + K(Vb,Vb))).
inline double w_first(const double* va, const double* vb, const PairedKey& u,
                      const PairedKey& v) {
    const double kt_bb = vb[u.r + v.qoff] * vb[u.q + v.roff];
    const double kt_aa = va[u.r + v.qoff] * va[u.q + v.roff];
    const double k_aa = va[u.q + v.qoff] * va[u.r + v.roff];
    const double k_bb = vb[u.q + v.qoff] * vb[u.r + v.roff];
    return 0.5 * ((kt_bb + kt_aa) + (k_aa + k_bb));
}

// Both in X2: W = 1/2 ((K(Va,Va) + K(Vb,Vb)) - (K'(Va,Va) + K'(Vb,Vb))).
inline double w_second(const double* va, const double* vb, const PairedKey& u,
                       const PairedKey& v) {
    const double k_aa = va[u.q + v.qoff] * va[u.r + v.roff];
    const double k_bb = vb[u.q + v.qoff] * vb[u.r + v.roff];
    const double kt_aa = va[u.r + v.qoff] * va[u.q + v.roff];
    const double kt_bb = vb[u.r + v.qoff] * vb[u.q + v.roff];
    return 0.5 * ((k_aa + k_bb) - (kt_aa + kt_bb));
}

// u in X1, v in X2 (the same value serves for (h, l) and (l, h)):
// W = 1/2 ((K'(Vb,Va) - K'(Va,Vb)) + (K(Vb,Va) - K(Va,Vb))).
inline double w_mixed(const double* va, const double* vb, const PairedKey& u,
                      const PairedKey& v) {
    const double kt_ba = vb[u.r + v.qoff] * va[u.q + v.roff];
    const double kt_ab = va[u.r + v.qoff] * vb[u.q + v.roff];
    const double k_ba = vb[u.q + v.qoff] * va[u.r + v.roff];
    const double k_ab = va[u.q + v.qoff] * vb[u.r + v.roff];
    return 0.5 * ((kt_ba - kt_ab) + (k_ba - k_ab));
}

// V(i, j) = sigma(i) * sigma(j) * W(h(i), h(j)).
inline double v_paired(const double* va, const double* vb, const PairedKey& i,
                       const PairedKey& j) {
    double w;
    if (!i.second)
        w = j.second ? w_mixed(va, vb, i, j) : w_first(va, vb, i, j);
    else
        w = j.second ? w_second(va, vb, i, j) : w_mixed(va, vb, j, i);
    return i.sign * j.sign * w;
}

// Entry (i, j), 0 <= i, j < 4p^2; p = rows(Va), Va and Vb both p x p.
inline double v_paired_ij(const MatView& Va, const MatView& Vb, int i, int j) {
    const int p = Va.rows;
    return v_paired(Va.data, Vb.data, paired_key(p, i), paired_key(p, j));
}

}  // namespace kern
}  // namespace mavrek

#endif
