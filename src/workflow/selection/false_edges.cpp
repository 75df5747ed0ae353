// The estimated number of false edges F(lambda) of the default selection,
// over all pairs i < j, by square tiles of pairs.
//
// The terms. With S_g the working-scale covariance matrices, s_g their
// diagonals and m_g the sample sizes, the Gaussian variance of the gradient
// entry (i, j) at Delta = 0 is
//   v0_ij = sum_g (S_g,ij^2 + s_g,i s_g,j) / m_g,
// and the heavy-tail factor from the centred data X_g (n_g rows, on the
// working scale) is
//   r_ij = sum_g f_g,ij / sum_g (S_g,ij^2 + s_g,i s_g,j) / n_g,
//   f_g,ij = (sum_k X_g,ki^2 X_g,kj^2 / n_g - (S_g,ij (n_g - 1) / n_g)^2) / n_g,
// the observations' own variance of x_i x_j against the Gaussian one (1
// where it is not a positive finite number, or without data). Per tile the
// covariances come from the dense matrices or from X_g'X_g, the fourth
// moments from (X_g^2)'(X_g^2): O(n p^2) for all pairs, O(n p) memory.
//
// The variance at an estimate D (support variables R, |R| = r). For group
// g with the other group o and c = -1 (g = 1) or +1 (g = 2), let
//   C = S_g B,   Q = B' S_g B,   B = D S_o,
// where B has nonzero rows only in R, so C = S_g[:, R] D_RR S_o[R, :] and
// both have rank at most r. The variance of the symmetrised gradient entry is
// the one at Delta = 0 plus, for each group, extra_g / m_g with
//   extra_g,ij = (s_i dQ_j + s_j dQ_i) / 4 + c (s_i dC_j + s_j dC_i)
//                + dC_i dC_j / 2 + (C_ij^2 + C_ji^2) / 4
//                + c (C_ij + C_ji) S_ij + Q_ij S_ij / 2
// (s, S of group g; dC, dQ the diagonals of C and Q), which is the average
// of the entries (i, j) and (j, i) of the expression in R/select.R. Only
// C_ij, C_ji and Q_ij are needed per pair, from factors of width m:
//   C = A' B_f, Q = B_f' E   (A, B_f, E: m x p),
// either of rank form (m = r):   A = S_g[R, :], B_f = D_RR S_o[R, :],
//                                E = S_g[R, R] B_f,
// or, from the data, of data form (m = n_g, taken where n_g < r): with
// X~ = X / sqrt(n - 1) (so that S = X~'X~),
//   A = X~_g, B_f = E = Y = (X~_g,R D_RR X~_o,R') X~_o,
// since C = X~_g' Y and Q = Y'Y. A tile of C, C' and Q then costs three
// products of width min(r, n_g), and no p x p matrix is formed.
//
// The count. F(lambda) = sum_{i<j} 2 Phi(-lambda u_ij), u_ij = 1 / t_ij,
// is wanted at every penalty of the path for the variances at zero. The
// u_ij go into bins of relative width at most 2^-12 (the leading bits of
// the double), each holding the moments sum (u - u_c)^q, q < 8, about its
// centre u_c; then the sum over a bin is the Taylor series of
// 2 Phi(-lambda u) about u_c,
//   sum_q lambda^q / q! g_q(lambda u_c) M_q,
//   g_0(z) = erfc(z / sqrt 2),  g_q(z) = -2 (-1)^(q-1) He_(q-1)(z) phi(z),
// with He the probabilists' Hermite polynomials. Relative to the term, the
// remainder is about (z^2 2^-13)^8 / 8! at z = lambda u: below 1e-15 at
// z <= 20 and 3e-11 at z = 38, past which 2 Phi(-z) underflows. So one
// pass over the pairs gives F at all penalties to that accuracy, where
// evaluating the normal tail per pair and penalty would cost the number of
// penalties times as much. The counts at estimates use the same bins, one
// set per estimate.
#include "workflow/selection/false_edges.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mavrek {
namespace sel {

namespace {

using idx = std::ptrdiff_t;
using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;
using CMap = Eigen::Map<const Eigen::MatrixXd>;

// Side of the square tiles of pairs: the tiles of a product of width m and
// their pairs' terms stay in the processor's caches.
constexpr idx tile = 256;
// The bins: 2^mant_bits per binary octave of u, `moments` moments each.
constexpr int mant_bits = 12;
constexpr int moments = 8;
constexpr idx bins = idx(1) << mant_bits;
// Beyond z = 40, 2 Phi(-z) and the terms of its series underflow.
constexpr double z_max = 40.0;
// The factors of the estimates held at once (bytes); estimates beyond go to
// another pass over the tiles.
constexpr double factor_bytes = 1024.0 * 1024.0 * 1024.0;

// The sum over the added u > 0 of 2 Phi(-lambda u), for any lambda > 0.
class TailSum {
public:
    TailSum() : oct_(2048) {}

    void add(double u) {
        std::uint64_t b;
        std::memcpy(&b, &u, sizeof b);
        const std::uint64_t key = b >> (52 - mant_bits);
        std::vector<double>& o = oct_[static_cast<std::size_t>(key >> mant_bits)];
        // an octave's bins are allocated once, when its first value comes
        if (o.empty()) o.assign(static_cast<std::size_t>(bins * moments), 0.0);
        double* m = o.data() + static_cast<std::size_t>(key & (bins - 1)) * moments;
        const double d = u - centre(key);
        double w = 1.0;
        for (int q = 0; q < moments; ++q) {
            m[q] += w;
            w *= d;
        }
    }

    double eval(double lambda) const {
        const double inv_sqrt2 = 0.70710678118654752440;
        const double inv_sqrt2pi = 0.39894228040143267794;
        double total = 0.0;
        for (std::size_t e = 0; e < oct_.size(); ++e) {
            if (oct_[e].empty()) continue;
            for (idx k = 0; k < bins; ++k) {
                const double* m = oct_[e].data() + k * moments;
                if (m[0] == 0.0) continue;
                const double uc =
                    centre((static_cast<std::uint64_t>(e) << mant_bits) |
                           static_cast<std::uint64_t>(k));
                const double z = lambda * uc;
                if (!(z <= z_max)) continue;
                const double phi = inv_sqrt2pi * std::exp(-0.5 * z * z);
                double s = std::erfc(z * inv_sqrt2) * m[0];
                double he_prev = 0.0, he = 1.0;  // He_(q-2), He_(q-1)
                double lq = 1.0;                  // lambda^q / q!
                for (int q = 1; q < moments; ++q) {
                    lq *= lambda / q;
                    const double g = ((q - 1) % 2 == 0 ? -2.0 : 2.0) * he * phi;
                    s += lq * g * m[q];
                    const double next = z * he - (q - 1) * he_prev;
                    he_prev = he;
                    he = next;
                }
                total += s;
            }
        }
        return total;
    }

private:
    // per biased binary exponent of u, bins x moments sums (empty until used)
    std::vector<std::vector<double>> oct_;

    // The middle of the bin whose values share the leading bits `key`.
    static double centre(std::uint64_t key) {
        const std::uint64_t lo_b = key << (52 - mant_bits);
        const std::uint64_t hi_b = (key + 1) << (52 - mant_bits);
        double lo, hi;
        std::memcpy(&lo, &lo_b, sizeof lo);
        std::memcpy(&hi, &hi_b, sizeof hi);
        return lo + 0.5 * (hi - lo);
    }
};

// One group on the working scale.
struct Side {
    const double* S = nullptr;  // dense p x p, the data's units
    Mat Xt;                     // X / (scale sqrt(n - 1)), n x p
    Mat X2;                     // (X / scale)^2, n x p
    Vec s;                      // the diagonal of the working-scale covariance
    idx n = 0;                  // rows of the data (0: none)
    double m = 0.0;             // sample size of the variances
    bool data() const { return n > 0; }
};

// Group g's factors of the variance at one estimate (see the head).
struct Part {
    Mat A, B;        // m x p; A empty: the group's scaled data
    bool data_form = false;
    Vec dC, dQ;
    double c = 0.0;
    // E is S_g[R, R] B in rank form, B itself in data form
    Mat E;
    double bytes() const {
        return 8.0 * static_cast<double>(A.size() + B.size() + E.size());
    }
};

struct AtEstimate {
    Part part[2];
    double lambda = 0.0;
    bool empty = true;
    TailSum acc;
    double bytes() const { return part[0].bytes() + part[1].bytes(); }
};

class Counter {
public:
    Counter(const Groups& g, path::Poll& poll) : g_(g), p_(g.p), clock_(poll) {
        const double* sc = g.scale;
        const double* S[2] = {g.S1, g.S2};
        const double* X[2] = {g.X1, g.X2};
        const int n[2] = {g.n1, g.n2};
        const double m[2] = {g.m1, g.m2};
        for (int k = 0; k < 2; ++k) {
            Side& sd = side_[k];
            sd.S = S[k];
            sd.m = m[k];
            sd.s.resize(p_);
            if (X[k] != nullptr) {
                sd.n = n[k];
                CMap x(X[k], n[k], p_);
                const double f = 1.0 / std::sqrt(static_cast<double>(n[k] - 1));
                sd.Xt.resize(n[k], p_);
                sd.X2.resize(n[k], p_);
                for (idx j = 0; j < p_; ++j) {
                    const double w = 1.0 / sc[j];
                    for (idx i = 0; i < n[k]; ++i) {
                        const double v = x(i, j) * w;
                        sd.X2(i, j) = v * v;
                        sd.Xt(i, j) = v * f;
                    }
                }
            }
            for (idx i = 0; i < p_; ++i)
                sd.s[i] = sd.S != nullptr
                              ? sd.S[i + p_ * i] / (sc[i] * sc[i])
                              : sd.Xt.col(i).squaredNorm();
        }
        tail_ = side_[0].data() && side_[1].data();
    }

    void run(const double* lambda, int nlambda, const std::vector<Estimate>& est,
             Counts& out) {
        out.zero.assign(nlambda, 0.0);
        out.at.assign(est.size(), 0.0);
        // the estimates in batches whose factors fit the bound; the first
        // pass also counts at zero
        std::size_t next = 0;
        bool first = true;
        std::unique_ptr<AtEstimate> held;  // built, but beyond the last batch
        while (first || next < est.size()) {
            std::vector<std::unique_ptr<AtEstimate>> batch;
            std::vector<std::size_t> which;
            double bytes = 0.0;
            while (next < est.size()) {
                std::unique_ptr<AtEstimate> a =
                    held ? std::move(held) : factors(est[next]);
                const double b = a->bytes();
                if (!batch.empty() && bytes + b > factor_bytes) {
                    held = std::move(a);
                    break;
                }
                bytes += b;
                batch.push_back(std::move(a));
                which.push_back(next++);
            }
            TailSum zero;
            sweep(first ? &zero : nullptr, batch);
            if (first)
                for (int k = 0; k < nlambda; ++k) out.zero[k] = zero.eval(lambda[k]);
            for (std::size_t b = 0; b < batch.size(); ++b)
                out.at[which[b]] = batch[b]->acc.eval(batch[b]->lambda);
            first = false;
        }
    }

private:
    const Groups& g_;
    idx p_;
    path::WorkClock clock_;
    Side side_[2];
    bool tail_ = false;

    // Entry (i, j) of group k's working-scale covariance from its dense
    // matrix (as R divides S by outer(scale, scale)).
    double cov(int k, idx i, idx j) const {
        return side_[k].S[i + p_ * j] / (g_.scale[i] * g_.scale[j]);
    }

    // Rows R of group k's working-scale covariance, r x p (its columns R
    // read as rows: the matrices are symmetric).
    Mat rows_of(int k, const std::vector<idx>& R) {
        const idx r = static_cast<idx>(R.size());
        const Side& sd = side_[k];
        Mat L(r, p_);
        if (sd.S != nullptr) {
            for (idx a = 0; a < r; ++a)
                for (idx j = 0; j < p_; ++j) L(a, j) = cov(k, j, R[a]);
            clock_.tick(static_cast<double>(r) * p_);
        } else {
            Mat XR(sd.n, r);
            for (idx a = 0; a < r; ++a) XR.col(a) = sd.Xt.col(R[a]);
            L.noalias() = XR.transpose() * sd.Xt;
            clock_.tick(static_cast<double>(r) * p_ * sd.n);
        }
        return L;
    }

    std::unique_ptr<AtEstimate> factors(const Estimate& e) {
        std::unique_ptr<AtEstimate> a(new AtEstimate());
        a->lambda = e.lambda;
        std::vector<idx> R;
        R.reserve(2 * e.x.size());
        for (std::size_t t = 0; t < e.x.size(); ++t) {
            if (e.x[t] == 0.0) continue;
            R.push_back(e.row[t]);
            R.push_back(e.col[t]);
        }
        std::sort(R.begin(), R.end());
        R.erase(std::unique(R.begin(), R.end()), R.end());
        const idx r = static_cast<idx>(R.size());
        if (r == 0) return a;
        a->empty = false;
        std::vector<int> loc(p_, -1);
        for (idx t = 0; t < r; ++t) loc[R[t]] = static_cast<int>(t);
        std::vector<Eigen::Triplet<double>> trip;
        trip.reserve(2 * e.x.size());
        for (std::size_t t = 0; t < e.x.size(); ++t) {
            if (e.x[t] == 0.0) continue;
            const int i = loc[e.row[t]], j = loc[e.col[t]];
            trip.emplace_back(i, j, e.x[t]);
            if (i != j) trip.emplace_back(j, i, e.x[t]);
        }
        Eigen::SparseMatrix<double> D(r, r);
        D.setFromTriplets(trip.begin(), trip.end());

        bool data_form[2];
        for (int k = 0; k < 2; ++k)
            data_form[k] = side_[0].data() && side_[1].data() && side_[k].n < r;
        // rows R of both covariances, for the factors of rank form (a group
        // of rank form needs its own as A and the other's for B)
        Mat L[2];
        if (!data_form[0] || !data_form[1])
            for (int k = 0; k < 2; ++k) L[k] = rows_of(k, R);
        for (int k = 0; k < 2; ++k)
            if (!data_form[k]) a->part[k].B = D * L[1 - k];
        for (int k = 0; k < 2; ++k) {
            const int o = 1 - k;
            Part& pt = a->part[k];
            pt.c = k == 0 ? -1.0 : 1.0;
            pt.data_form = data_form[k];
            pt.dC.resize(p_);
            pt.dQ.resize(p_);
            if (data_form[k]) {
                const Side& sg = side_[k];
                const Side& so = side_[o];
                Mat XRg(sg.n, r), XRo(so.n, r);
                for (idx t = 0; t < r; ++t) {
                    XRg.col(t) = sg.Xt.col(R[t]);
                    XRo.col(t) = so.Xt.col(R[t]);
                }
                const Mat T = XRg * D;                       // n_g x r
                const Mat M = T * XRo.transpose();           // n_g x n_o
                pt.B.noalias() = M * so.Xt;                  // n_g x p
                clock_.tick(static_cast<double>(sg.n) * so.n * (r + p_) +
                            static_cast<double>(D.nonZeros()) * sg.n);
                for (idx i = 0; i < p_; ++i) {
                    pt.dC[i] = sg.Xt.col(i).dot(pt.B.col(i));
                    pt.dQ[i] = pt.B.col(i).squaredNorm();
                }
            } else {
                Mat SRR(r, r);
                for (idx t = 0; t < r; ++t) SRR.col(t) = L[k].col(R[t]);
                pt.E.noalias() = SRR * pt.B;                 // r x p
                clock_.tick(static_cast<double>(D.nonZeros()) * p_ +
                            static_cast<double>(r) * r * p_);
                for (idx i = 0; i < p_; ++i) {
                    pt.dC[i] = L[k].col(i).dot(pt.B.col(i));
                    pt.dQ[i] = pt.B.col(i).dot(pt.E.col(i));
                }
            }
            clock_.tick(4.0 * static_cast<double>(p_) * static_cast<double>(pt.B.rows()));
        }
        for (int k = 0; k < 2; ++k)
            if (!data_form[k]) a->part[k].A = std::move(L[k]);
        return a;
    }

    // One pass over the tiles of pairs i < j: the count at zero into `zero`
    // (when not null) and the counts at the estimates of `batch`.
    void sweep(TailSum* zero, std::vector<std::unique_ptr<AtEstimate>>& batch) {
        Mat Sg[2], F4[2], V0(tile, tile), Rt(tile, tile), C(tile, tile),
            Ct(tile, tile), Q(tile, tile), Ex(tile, tile);
        for (int k = 0; k < 2; ++k) {
            Sg[k].resize(tile, tile);
            if (tail_) F4[k].resize(tile, tile);
        }
        const double* sc = g_.scale;
        for (idx j0 = 0; j0 < p_; j0 += tile) {
            const idx bj = std::min(tile, p_ - j0);
            for (idx i0 = 0; i0 <= j0; i0 += tile) {
                const idx bi = std::min(tile, p_ - i0);
                const bool diag = i0 == j0;
                double work = 0.0;
                for (int k = 0; k < 2; ++k) {
                    const Side& sd = side_[k];
                    if (sd.S != nullptr) {
                        for (idx b = 0; b < bj; ++b)
                            for (idx a = 0; a < bi; ++a)
                                Sg[k](a, b) = sd.S[(i0 + a) + p_ * (j0 + b)] /
                                              (sc[i0 + a] * sc[j0 + b]);
                    } else {
                        Sg[k].topLeftCorner(bi, bj).noalias() =
                            sd.Xt.middleCols(i0, bi).transpose() *
                            sd.Xt.middleCols(j0, bj);
                        work += static_cast<double>(sd.n);
                    }
                    if (tail_) {
                        F4[k].topLeftCorner(bi, bj).noalias() =
                            sd.X2.middleCols(i0, bi).transpose() *
                            sd.X2.middleCols(j0, bj);
                        work += static_cast<double>(sd.n);
                    }
                }
                const Side& s1 = side_[0];
                const Side& s2 = side_[1];
                const double n1 = static_cast<double>(s1.n), n2 = static_cast<double>(s2.n);
                for (idx b = 0; b < bj; ++b) {
                    const idx j = j0 + b;
                    const idx top = diag ? b : bi;
                    for (idx a = 0; a < top; ++a) {
                        const idx i = i0 + a;
                        const double a1 = Sg[0](a, b), a2 = Sg[1](a, b);
                        const double g1 = a1 * a1 + s1.s[i] * s1.s[j];
                        const double g2 = a2 * a2 + s2.s[i] * s2.s[j];
                        const double v0 = g1 / s1.m + g2 / s2.m;
                        double r = 1.0;
                        if (tail_) {
                            const double e1 = a1 * ((n1 - 1.0) / n1);
                            const double e2 = a2 * ((n2 - 1.0) / n2);
                            const double f1 = (F4[0](a, b) / n1 - e1 * e1) / n1;
                            const double f2 = (F4[1](a, b) / n2 - e2 * e2) / n2;
                            r = (f1 + f2) / (g1 / n1 + g2 / n2);
                            if (!(std::isfinite(r) && r > 0.0)) r = 1.0;
                        }
                        V0(a, b) = v0;
                        Rt(a, b) = r;
                        const double t2 = v0 * r;
                        if (zero != nullptr && t2 > 0.0) zero->add(1.0 / std::sqrt(t2));
                    }
                }
                work += 40.0;
                for (std::unique_ptr<AtEstimate>& e : batch) {
                    if (e->empty) {
                        // the variance at a zero estimate is the one at zero
                        add_pairs(*e, V0, Rt, nullptr, bi, bj, diag);
                        continue;
                    }
                    Ex.topLeftCorner(bi, bj).setZero();
                    for (int k = 0; k < 2; ++k) {
                        const Part& pt = e->part[k];
                        const Side& sd = side_[k];
                        const Mat& A = pt.data_form ? sd.Xt : pt.A;
                        const Mat& E = pt.data_form ? pt.B : pt.E;
                        C.topLeftCorner(bi, bj).noalias() =
                            A.middleCols(i0, bi).transpose() * pt.B.middleCols(j0, bj);
                        Ct.topLeftCorner(bi, bj).noalias() =
                            pt.B.middleCols(i0, bi).transpose() * A.middleCols(j0, bj);
                        Q.topLeftCorner(bi, bj).noalias() =
                            pt.B.middleCols(i0, bi).transpose() * E.middleCols(j0, bj);
                        work += 3.0 * static_cast<double>(pt.B.rows()) + 20.0;
                        const double c = pt.c;
                        const double inv_m = 1.0 / sd.m;
                        for (idx b = 0; b < bj; ++b) {
                            const idx j = j0 + b;
                            const idx top = diag ? b : bi;
                            for (idx a = 0; a < top; ++a) {
                                const idx i = i0 + a;
                                const double cij = C(a, b), cji = Ct(a, b);
                                const double sij = Sg[k](a, b);
                                const double x =
                                    0.25 * (sd.s[i] * pt.dQ[j] + sd.s[j] * pt.dQ[i]) +
                                    c * (sd.s[i] * pt.dC[j] + sd.s[j] * pt.dC[i]) +
                                    0.5 * pt.dC[i] * pt.dC[j] +
                                    0.25 * (cij * cij + cji * cji) +
                                    c * (cij + cji) * sij + 0.5 * Q(a, b) * sij;
                                Ex(a, b) += x * inv_m;
                            }
                        }
                    }
                    add_pairs(*e, V0, Rt, &Ex, bi, bj, diag);
                    work += 10.0;
                }
                clock_.tick(work * static_cast<double>(bi) * bj);
            }
        }
    }

    // The pairs of a tile into the count of estimate e: variance v0 (+ the
    // estimate's terms ex) times the heavy-tail factor.
    static void add_pairs(AtEstimate& e, const Mat& V0, const Mat& Rt,
                          const Mat* ex, idx bi, idx bj, bool diag) {
        for (idx b = 0; b < bj; ++b) {
            const idx top = diag ? b : bi;
            for (idx a = 0; a < top; ++a) {
                double v = V0(a, b);
                if (ex != nullptr) v += (*ex)(a, b);
                const double t2 = v * Rt(a, b);
                if (t2 > 0.0) e.acc.add(1.0 / std::sqrt(t2));
            }
        }
    }
};

}  // namespace

void false_edges(const Groups& g, const double* lambda, int nlambda,
                 const std::vector<Estimate>& est, path::Poll& poll,
                 Counts& out) {
    Counter(g, poll).run(lambda, nlambda, est, out);
}

}  // namespace sel
}  // namespace mavrek
