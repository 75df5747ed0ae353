// Truncated entries of M V M^T and the asymptotic variance of a contrast,
// computed from rows of M that are built once per call and group and shared
// by every pair of positions that needs them.
//
// Entry (i, j) of M~ V M~^T, where row a of M~ keeps only the retained
// entries R(a) of row a of M (see rows.h), is
//   sum_{s in R(i)} sum_{t in R(j)} (M(i, s) * V(s, t)) * M(j, t),
// accumulated from 0 with s increasing outside and t increasing inside.
//
// The matrices are reached through a views object of the caller's, asked
// for them only when the computation first needs them:
//   views.side(g)    -> P, the side of the position grid of group g;
//   views.m_views(g) -> X and Y of group g's M (asked once per group, before
//                       the first row of M is evaluated);
//   views.v_views(g) -> Va (and Vb) of group g's covariance kernel (asked
//                       before the first covariance entry is needed).
// So a call that needs no row of M, or no covariance entry, never touches
// the matrices it would have read. `trunc` is the truncation count of the
// rows of M (see truncated_row in rows.h).
#ifndef MAVREK_VARIANCE_MVMT_H
#define MAVREK_VARIANCE_MVMT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/nonzeros.h"
#include "kernels/v_entries.h"
#include "kernels/view.h"
#include "variance/rows.h"

namespace mavrek {
namespace variance {

struct MViews {
    MatView X, Y;
};
struct VViews {
    MatView Va, Vb;  // Vb is not read by the single-matrix form
};

// The covariance kernels as functors over precomputed position keys.
// Single-matrix form: positions of the P x P grid, p = P.
struct SingleV {
    using Key = kern::SingleKey;
    static int key_side(int P) { return P; }
    static Key key(int p, int k) { return kern::single_key(p, k); }
    static SingleV of(const VViews& w) { return SingleV{w.Va.data}; }
    static bool in_second(const Key&) { return false; }
    const double* va;
    double operator()(const Key& a, const Key& b) const {
        return kern::v_single(va, a, b);
    }
};
// Paired form: positions of the P x P grid with P = 2p, Va and Vb p x p.
struct PairedV {
    using Key = kern::PairedKey;
    static int key_side(int P) { return P / 2; }
    static Key key(int p, int k) { return kern::paired_key(p, k); }
    static PairedV of(const VViews& w) {
        return PairedV{w.Va.data, w.Vb.data};
    }
    static bool in_second(const Key& k) { return k.second != 0; }
    const double* va;
    const double* vb;
    double operator()(const Key& a, const Key& b) const {
        return kern::v_paired(va, vb, a, b);
    }
};

// A retained entry of a row of M: its value and the key of its position.
template <class Key>
struct Entry {
    double m;
    Key key;
};

// A retained row: its entries in increasing position, and the places of
// those entries in the order: first those whose key lies in X1, then those
// in X2 (paired kernel; for the single kernel all lie "in X1").
template <class Key>
struct Row {
    const Entry<Key>* e;
    std::size_t n;
    const std::size_t* split;
    std::size_t n1;
};

// sum_s sum_t (a_s * V(s, t)) * b_t over two retained rows, s outside and
// t inside, both increasing.
template <class VF>
double mvmt_sum(const Row<typename VF::Key>& a, const Row<typename VF::Key>& b,
                const VF& vf, double*) {
    double acc = 0.0;
    for (std::size_t s = 0; s < a.n; ++s) {
        const double ms = a.e[s].m;
        const typename VF::Key& ks = a.e[s].key;
        for (std::size_t t = 0; t < b.n; ++t)
            acc = acc + (ms * vf(ks, b.e[t].key)) * b.e[t].m;
    }
    return acc;
}

// The same sum for the paired kernel. Its entry has three cases (both
// positions in X1, both in X2, one in each), which alternate along a row;
// so for each s the terms are first computed case by case into buf[t]
// (each loop with a single case, the key of s fixed), then added to acc
// in increasing t. Every term is the one v_paired gives, and the order of
// the additions is unchanged.
inline double mvmt_sum(const Row<kern::PairedKey>& a,
                       const Row<kern::PairedKey>& b, const PairedV& vf,
                       double* buf) {
    const double* va = vf.va;
    const double* vb = vf.vb;
    const std::size_t* x1 = b.split;
    const std::size_t* x2 = b.split + b.n1;
    const std::size_t n2 = b.n - b.n1;
    double acc = 0.0;
    for (std::size_t s = 0; s < a.n; ++s) {
        const double ms = a.e[s].m;
        const kern::PairedKey& x = a.e[s].key;
        if (!x.second) {
            for (std::size_t k = 0; k < b.n1; ++k) {
                const Entry<kern::PairedKey>& y = b.e[x1[k]];
                const double v = x.sign * y.key.sign *
                                 kern::w_first(va, vb, x, y.key);
                buf[x1[k]] = (ms * v) * y.m;
            }
            for (std::size_t k = 0; k < n2; ++k) {
                const Entry<kern::PairedKey>& y = b.e[x2[k]];
                const double v = x.sign * y.key.sign *
                                 kern::w_mixed(va, vb, x, y.key);
                buf[x2[k]] = (ms * v) * y.m;
            }
        } else {
            for (std::size_t k = 0; k < b.n1; ++k) {
                const Entry<kern::PairedKey>& y = b.e[x1[k]];
                const double v = x.sign * y.key.sign *
                                 kern::w_mixed(va, vb, y.key, x);
                buf[x1[k]] = (ms * v) * y.m;
            }
            for (std::size_t k = 0; k < n2; ++k) {
                const Entry<kern::PairedKey>& y = b.e[x2[k]];
                const double v = x.sign * y.key.sign *
                                 kern::w_second(va, vb, x, y.key);
                buf[x2[k]] = (ms * v) * y.m;
            }
        }
        for (std::size_t t = 0; t < b.n; ++t) acc = acc + buf[t];
    }
    return acc;
}

// One group's M V M^T entries within a call. The positions the call can ask
// about are given up front (pos[d], d < n, with need[d] telling which rows
// will be used); on the first entry asked for, the group learns its side,
// takes its views and builds all those truncated rows at once, so that
// nothing is allocated afterwards.
template <class VF>
class Group {
public:
    Group(int g, MForm mform, int trunc)
        : g_(g), mform_(mform), trunc_(trunc) {}

    // Entry (pos[dk], pos[dl]) of M~ V M~^T.
    template <class Views>
    double entry(Views& views, const std::int64_t* pos, const char* need,
                 std::size_t n, std::size_t dk, std::size_t dl) {
        if (!ready_) prepare(views, pos, need, n);
        if (P_ == 0) return 0.0;
        const std::size_t a0 = start_[dk], a1 = start_[dk + 1];
        const std::size_t b0 = start_[dl], b1 = start_[dl + 1];
        if (a0 == a1 || b0 == b1) return 0.0;
        if (!v_ready_) {
            vf_ = VF::of(views.v_views(g_));
            v_ready_ = true;
        }
        return mvmt_sum(row(dk), row(dl), vf_, buf_.data());
    }

private:
    Row<typename VF::Key> row(std::size_t d) const {
        const std::size_t a = start_[d];
        return Row<typename VF::Key>{pool_.data() + a, start_[d + 1] - a,
                                     split_.data() + a, n1_[d]};
    }

    template <class Views>
    void prepare(Views& views, const std::int64_t* pos, const char* need,
                 std::size_t n) {
        P_ = views.side(g_);
        ready_ = true;
        if (P_ == 0) return;
        const MViews mv = views.m_views(g_);
        const MKernel m{mv.X, mv.Y, P_, mform_};
        RowWork work(P_);
        std::vector<int> kept_pos(work.support.size());
        std::vector<double> kept_val(work.support.size());
        const int p = VF::key_side(P_);
        start_.assign(n + 1, 0);
        n1_.assign(n, 0);
        for (std::size_t d = 0; d < n; ++d) {
            if (need[d]) {
                // pos[d] < P^2 here: the views object has checked it.
                const int kept = truncated_row(m, trunc_,
                                               static_cast<int>(pos[d]), work,
                                               kept_pos.data(),
                                               kept_val.data());
                const std::size_t a = pool_.size();
                for (int e = 0; e < kept; ++e)
                    pool_.push_back({kept_val[e], VF::key(p, kept_pos[e])});
                for (int e = 0; e < kept; ++e)
                    if (!VF::in_second(pool_[a + e].key)) split_.push_back(e);
                n1_[d] = split_.size() - a;
                for (int e = 0; e < kept; ++e)
                    if (VF::in_second(pool_[a + e].key)) split_.push_back(e);
            }
            start_[d + 1] = pool_.size();
        }
        buf_.assign(work.support.size(), 0.0);
    }

    int g_;
    MForm mform_;
    int trunc_;
    bool ready_ = false, v_ready_ = false;
    int P_ = 0;
    std::vector<Entry<typename VF::Key>> pool_;  // retained rows, one after another
    std::vector<std::size_t> start_;             // row d is pool_[start_[d], start_[d+1])
    std::vector<std::size_t> split_;             // per row, X1 places then X2 places
    std::vector<std::size_t> n1_;                // per row, how many lie in X1
    std::vector<double> buf_;                    // the terms of one s (2P - 1 at most)
    VF vf_{};
};

// Entry (i, j) of M~ V M~^T for one group (group 0 of `views`). Each distinct
// row is evaluated once: a single row when i = j.
template <class VF, class Views>
double mvmt_entry(Views& views, const MForm& mform, int trunc, int i,
                  int j) {
    const std::int64_t pos[2] = {i, j};
    const char need[2] = {1, 1};
    Group<VF> group(0, mform, trunc);
    if (i == j) return group.entry(views, pos, need, 1, 0, 0);
    return group.entry(views, pos, need, 2, 0, 1);
}

// Asymptotic variance of a contrast (covariance of two contrasts):
//   acc = sum_k sum_l c_kl (w(k, l) * u_k) * v_l,
//   w(k, l) = wA * T1(k, l) + wB * T2(k, l),
//   wA = (nA + nB) / nA, wB = (nA + nB) / nB,
// over the nonzero entries k of u (increasing) and l of v (increasing
// inside), with T1, T2 the M~ V M~^T entries of groups 0 and 1. With
// allPairs every pair counts once (c_kl = 1: the bilinear form u^T W v);
// without, pairs with l < k are skipped and pairs with l > k count twice,
// the doubling applied as 2 * ((w * u_k) * v_l).
template <class VF, class Views>
double asym_var(Views& views, const MForm& mform1, const MForm& mform2,
                int trunc, const kern::SparseVec& u, const kern::SparseVec& v,
                double nA, double nB, bool allPairs) {
    const double wA = (nA + nB) / nA;
    const double wB = (nA + nB) / nB;
    const std::size_t nu = u.idx.size(), nv = v.idx.size();

    // The distinct positions of u and v in increasing order, and the place
    // of every entry of u and of v among them.
    std::vector<std::int64_t> pos;
    std::vector<std::size_t> du(nu), dv(nv);
    for (std::size_t a = 0, b = 0; a < nu || b < nv;) {
        std::int64_t next;
        if (b == nv || (a < nu && u.idx[a] <= v.idx[b])) next = u.idx[a];
        else next = v.idx[b];
        if (a < nu && u.idx[a] == next) du[a++] = pos.size();
        if (b < nv && v.idx[b] == next) dv[b++] = pos.size();
        pos.push_back(next);
    }
    // Rows that some evaluated pair uses: all of them with allPairs, else
    // the k of u with some l >= k in v and the l of v with some k <= l in u.
    std::vector<char> need(pos.size(), allPairs ? 1 : 0);
    if (!allPairs && nu > 0 && nv > 0) {
        for (std::size_t a = 0; a < nu; ++a)
            if (u.idx[a] <= v.idx.back()) need[du[a]] = 1;
        for (std::size_t b = 0; b < nv; ++b)
            if (v.idx[b] >= u.idx.front()) need[dv[b]] = 1;
    }

    Group<VF> g1(0, mform1, trunc), g2(1, mform2, trunc);
    const std::size_t n = pos.size();
    double acc = 0.0;
    for (std::size_t a = 0; a < nu; ++a) {
        const std::int64_t k = u.idx[a];
        const double uk = u.val[a];
        // Without allPairs the pairs with l < k are not evaluated at all.
        std::size_t b = allPairs ? 0
                                 : static_cast<std::size_t>(
                                       std::lower_bound(v.idx.begin(),
                                                        v.idx.end(), k) -
                                       v.idx.begin());
        for (; b < nv; ++b) {
            const double t1 = g1.entry(views, pos.data(), need.data(), n,
                                       du[a], dv[b]);
            const double t2 = g2.entry(views, pos.data(), need.data(), n,
                                       du[a], dv[b]);
            const double w = wA * t1 + wB * t2;
            if (allPairs || v.idx[b] == k)
                acc = acc + (w * uk) * v.val[b];
            else
                acc = acc + 2.0 * ((w * uk) * v.val[b]);
        }
    }
    return acc;
}

}  // namespace variance
}  // namespace mavrek

#endif
