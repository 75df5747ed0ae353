// Batched de-biasing: sparse v-hat columns, shared rows of M or the
// rank-two form of the contrast matrices B, and their Gaussian and
// empirical variances.
#include "workflow/inference/batch.h"

#include <algorithm>
#include <cmath>
#include "kernels/nonzeros.h"
#include "variance/rows.h"

namespace mavrek {
namespace inference {

namespace {

using kern::SparseCols;
using variance::support_set;
using variance::truncation_reference;

// Entry (r, c) of a matrix by compressed columns (rows increasing): 0 when
// it is not stored.
double stored_value(const SparseCols& A, int r, int c) {
    const int* b = A.row.data() + A.start[c];
    const int* e = A.row.data() + A.start[c + 1];
    const int* at = std::lower_bound(b, e, r);
    return at != e && *at == r ? A.val[at - A.row.data()] : 0.0;
}

// out = X Y (p x p), entry (a, b) summed over t increasing from 0 exactly
// as the single-entry kernels sum it. A term X[a, t] * Y[t, b] with
// X[a, t] == 0 and Y[t, b] finite is +-0 and leaves the sum unchanged, so
// only the nonzero entries of X are visited (all of column t when Y[t, b]
// is not finite, so that 0 * Inf still gives its NaN).
void product_xy(const MatView& X, const SparseCols& Xc, const MatView& Y,
                int p, std::vector<double>& out, kern::PollClock& clock) {
    out.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int b = 0; b < p; ++b) {
        clock.tick(p + static_cast<double>(Xc.nnz()));
        double* o = out.data() + static_cast<std::ptrdiff_t>(p) * b;
        for (int t = 0; t < p; ++t) {
            const double y = Y(t, b);
            if (std::isfinite(y)) {
                for (int e = Xc.start[t]; e < Xc.start[t + 1]; ++e)
                    o[Xc.row[e]] = o[Xc.row[e]] + Xc.val[e] * y;
            } else {
                const double* x = X.col(t);
                for (int a = 0; a < p; ++a) o[a] = o[a] + x[a] * y;
            }
        }
    }
}

// out = Y X (p x p), entry (a, b) = sum_t Y[a, t] * X[t, b], t increasing;
// the terms with X[t, b] == 0 are left out unless column t of Y holds a
// non-finite value.
void product_yx(const MatView& X, const MatView& Y, int p,
                std::vector<double>& out, kern::PollClock& clock) {
    std::vector<char> finite_col(p, 1);
    for (int t = 0; t < p; ++t) {
        const double* y = Y.col(t);
        for (int a = 0; a < p; ++a)
            if (!std::isfinite(y[a])) {
                finite_col[t] = 0;
                break;
            }
    }
    out.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int b = 0; b < p; ++b) {
        clock.tick(static_cast<double>(p) * p);
        double* o = out.data() + static_cast<std::ptrdiff_t>(p) * b;
        const double* xb = X.col(b);
        for (int t = 0; t < p; ++t) {
            const double x = xb[t];
            if (x == 0.0 && finite_col[t]) continue;  // NaN != 0: kept
            const double* y = Y.col(t);
            for (int a = 0; a < p; ++a) o[a] = o[a] + y[a] * x;
        }
    }
}

// The truncated rows of one group's M = 1/2((XY)' (x) I + I (x) YX) + shift I
// at the positions pos[0..n-1], in compressed form.
struct MRows {
    std::vector<std::size_t> start;
    std::vector<int> at;
    std::vector<double> val;
};

// Not variance::truncated_row(): it re-sums a length-p product per entry.
void build_rows(const MatView& X, const SparseCols& Xc, const MatView& Y,
                int p, double shift, int trunc, const std::vector<int>& pos,
                MRows& rows, kern::PollClock& clock) {
    std::vector<double> xy, yx;
    product_xy(X, Xc, Y, p, xy, clock);
    product_yx(X, Y, p, yx, clock);
    const std::size_t ns = 2 * static_cast<std::size_t>(p) - 1;
    std::vector<int> supp(ns);
    std::vector<double> vals(ns), scratch(ns);
    rows.start.assign(pos.size() + 1, 0);
    rows.at.clear();
    rows.val.clear();
    for (std::size_t u = 0; u < pos.size(); ++u) {
        const int a = pos[u];
        const int ar = a % p, ac = a / p;
        const int n = support_set(p, a, supp.data());
        clock.tick(4.0 * n);
        for (int k = 0; k < n; ++k) {
            const int s = supp[k];
            const int sr = s % p, sc = s / p;
            // The expression of the single-entry kernel, term by term.
            double v = 0.0;
            if (ar == sr) v = 0.0 + xy[sc + static_cast<std::ptrdiff_t>(p) * ac];
            if (ac == sc) v = v + yx[ar + static_cast<std::ptrdiff_t>(p) * sr];
            v = 0.5 * v;
            if (a == s) v = v + shift;
            vals[k] = v;
        }
        const double bound =
            truncation_reference(vals.data(), n, trunc, scratch.data()) * 0.9999;
        for (int k = 0; k < n; ++k) {
            if (!(std::fabs(vals[k]) <= bound)) {
                rows.at.push_back(supp[k]);
                rows.val.push_back(vals[k]);
            }
        }
        rows.start[u + 1] = rows.at.size();
    }
}

// Work space of the per-entry computations, grown as needed and reused
// across entries.
struct Work {
    std::vector<std::pair<int, double>> terms;  // (position, value) of B
    std::vector<int> bpos;                      // merged B: positions
    std::vector<double> bval;                   //           values
    std::vector<int> brow, bcol;                // local row / column index
    std::vector<int> rlist, clist;              // rows and columns of B
    std::vector<int> rowmap;                    // p entries, -1 when unused
    std::vector<double> F, G, P;                // dense blocks
    std::vector<double> q;                      // x_k' B x_k
    explicit Work(int p) : rowmap(p, -1) {}
};

// B = sum_k v_k (row of M at the k-th position of v): merged, in increasing
// position, with the local row and column indices of every entry.
void contrast(const int* vu, const double* vv, std::size_t nv,
              const MRows& rows, int p, Work& w) {
    w.terms.clear();
    for (std::size_t k = 0; k < nv; ++k) {
        const std::size_t u = static_cast<std::size_t>(vu[k]);
        for (std::size_t e = rows.start[u]; e < rows.start[u + 1]; ++e)
            w.terms.emplace_back(rows.at[e], vv[k] * rows.val[e]);
    }
    std::stable_sort(w.terms.begin(), w.terms.end(),
                     [](const std::pair<int, double>& a,
                        const std::pair<int, double>& b) {
                         return a.first < b.first;
                     });
    w.bpos.clear();
    w.bval.clear();
    for (const auto& t : w.terms) {
        if (!w.bpos.empty() && w.bpos.back() == t.first)
            w.bval.back() = w.bval.back() + t.second;
        else {
            w.bpos.push_back(t.first);
            w.bval.push_back(t.second);
        }
    }
    // Positions increase, so columns come in increasing runs.
    w.brow.clear();
    w.bcol.clear();
    w.clist.clear();
    w.rlist.clear();
    for (std::size_t k = 0; k < w.bpos.size(); ++k) {
        const int r = w.bpos[k] % p, c = w.bpos[k] / p;
        if (w.clist.empty() || w.clist.back() != c) w.clist.push_back(c);
        if (w.rowmap[r] < 0) {
            w.rowmap[r] = static_cast<int>(w.rlist.size());
            w.rlist.push_back(r);
        }
        w.brow.push_back(w.rowmap[r]);
        w.bcol.push_back(static_cast<int>(w.clist.size()) - 1);
    }
    for (int r : w.rlist) w.rowmap[r] = -1;
}

// w' V(S) w = tr(B'SBS) + tr(B'SB'S) for the B in w, with
// V(S)[(r,c),(r',c')] = S[r,r'] S[c,c'] + S[r,c'] S[c,r']:
//   tr(B'SBS)  = sum_{c,c'} S[c,c'] (b_c' S b_c'),  b_c column c of B,
//   tr(B'SB'S) = tr(P P),  P[c, c'] = sum_r B[r, c] S[r, c'],
// over the rows R and columns C that B occupies.
// Not variance::asym_var(): its pairs of rows of M cost nnz(v)^2 |row|^2.
double gauss_form(const MatView& S, Work& w) {
    const std::size_t nR = w.rlist.size(), nC = w.clist.size();
    const std::size_t nb = w.bpos.size();
    if (nb == 0) return 0.0;
    w.F.assign(nR * nC, 0.0);
    w.G.assign(nC * nC, 0.0);
    w.P.assign(nC * nC, 0.0);
    // F = S[R, rows of B] B, an |R| x |C| block.
    for (std::size_t k = 0; k < nb; ++k) {
        const double b = w.bval[k];
        const double* s = S.col(w.bpos[k] % S.rows);
        double* f = w.F.data() + nR * w.bcol[k];
        for (std::size_t a = 0; a < nR; ++a) f[a] += s[w.rlist[a]] * b;
    }
    // G = B' F and P = B' S[R, C].
    for (std::size_t k = 0; k < nb; ++k) {
        const double b = w.bval[k];
        const std::size_t ci = w.bcol[k], ri = w.brow[k];
        const int r = w.rlist[ri];
        for (std::size_t cc = 0; cc < nC; ++cc) {
            w.G[ci + nC * cc] += b * w.F[ri + nR * cc];
            w.P[ci + nC * cc] += b * S(r, w.clist[cc]);
        }
    }
    double q1 = 0.0, q2 = 0.0;
    for (std::size_t cc = 0; cc < nC; ++cc) {
        const double* s = S.col(w.clist[cc]);
        for (std::size_t ci = 0; ci < nC; ++ci) {
            q1 += s[w.clist[ci]] * w.G[ci + nC * cc];
            q2 += w.P[ci + nC * cc] * w.P[cc + nC * ci];
        }
    }
    return q1 + q2;
}

// The sample variance (divisor n - 1) of q[0..n-1]; the centred values
// divided by sqrt(n (n - 1)) go to scores when wanted, so that their
// squares sum to the variance over n.
static double centred_variance(const double* q, int n, double* scores) {
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += q[i];
    mean /= n;
    double ss = 0.0;
    for (int i = 0; i < n; ++i) ss += (q[i] - mean) * (q[i] - mean);
    if (scores) {
        const double scale = 1.0 / std::sqrt(static_cast<double>(n) * (n - 1));
        for (int i = 0; i < n; ++i) scores[i] = (q[i] - mean) * scale;
    }
    return ss / (n - 1);
}

// The sample variance of x_k' B x_k over the rows x_k of the centred data
// X, with its scores (centred_variance).
double empirical_form(const MatView& X, Work& w, double* scores) {
    const int n = X.rows;
    w.q.assign(n, 0.0);
    double* q = w.q.data();
    for (std::size_t k = 0; k < w.bpos.size(); ++k) {
        const double b = w.bval[k];
        const double* xr = X.col(w.rlist[w.brow[k]]);
        const double* xc = X.col(w.clist[w.bcol[k]]);
        for (int i = 0; i < n; ++i) q[i] += b * xr[i] * xc[i];
    }
    return centred_variance(q, n, scores);
}

// The sparse v-hat column of entry (i, j): the two outer passes of
// Theta1 (x) Theta2 and Theta2 (x) Theta1 (each in increasing position),
// merged; a position reached by both holds (a * 0.5) + (b * 0.5) summed in
// that order, the value the dense construction gives. Exact zeros are
// dropped.
// Not variance::v_hats(): it writes dense columns of p^2; these stay sparse.
void sparse_v_hat(const SparseCols& T1, const SparseCols& T2, int p, int i,
                  int j, std::vector<std::pair<int, double>>& a,
                  std::vector<std::pair<int, double>>& b,
                  std::vector<int>& pos, std::vector<double>& val) {
    auto pass = [p, i, j](const SparseCols& X, const SparseCols& Y,
                          std::vector<std::pair<int, double>>& out) {
        out.clear();
        for (int e = X.start[j]; e < X.start[j + 1]; ++e) {
            const int off = p * X.row[e];
            const double x = X.val[e];
            for (int f = Y.start[i]; f < Y.start[i + 1]; ++f)
                out.emplace_back(off + Y.row[f], 0.0 + (x * Y.val[f]) * 0.5);
        }
    };
    pass(T1, T2, a);
    pass(T2, T1, b);
    std::size_t ka = 0, kb = 0;
    while (ka < a.size() || kb < b.size()) {
        int at;
        double v;
        if (kb == b.size() || (ka < a.size() && a[ka].first < b[kb].first)) {
            at = a[ka].first;
            v = a[ka++].second;
        } else if (ka == a.size() || b[kb].first < a[ka].first) {
            at = b[kb].first;
            v = b[kb++].second;
        } else {
            at = a[ka].first;
            v = a[ka++].second + b[kb++].second;
        }
        if (v != 0.0) {
            pos.push_back(at);
            val.push_back(v);
        }
    }
}

// ---- the rank-two form, for untruncated rows of M -------------------------
//
// With V = 1/2 (a b' + c d') and u_x = Delta Y x (Y the factor of the
// group's M, sigma its shift, Delta symmetric),
//   B = 1/4 (a u_b' + c u_d' + u_a b' + u_c d') + sigma/2 (a b' + c d'),
// that is B = sum_k c_k x_k y_k' over six rank-one terms whose vectors are
// among the eight of the entry, numbered
//   0 a, 1 b, 2 c, 3 d, 4 u_a, 5 u_b, 6 u_c, 7 u_d.
// With G[s][t] the inner products of these vectors under S,
//   tr(B'SBS)  = sum_{k,l} c_k c_l G[x_k][x_l] G[y_l][y_k],
//   tr(B'SB'S) = sum_{k,l} c_k c_l G[x_k][y_l] G[x_l][y_k],
// and for an observation x, x'Bx = sum_k c_k (x'x_k)(x'y_k).
constexpr int rank2_x[6] = {0, 2, 4, 6, 0, 2};
constexpr int rank2_y[6] = {5, 7, 1, 3, 1, 3};

void rank2_coef(double sigma, double* cf) {
    cf[0] = cf[1] = cf[2] = cf[3] = 0.25;
    cf[4] = cf[5] = 0.5 * sigma;
}

double rank2_gauss(const double (&G)[8][8], double sigma) {
    double cf[6];
    rank2_coef(sigma, cf);
    double q1 = 0.0, q2 = 0.0;
    for (int k = 0; k < 6; ++k)
        for (int l = 0; l < 6; ++l) {
            const double cc = cf[k] * cf[l];
            q1 += cc * G[rank2_x[k]][rank2_x[l]] * G[rank2_y[l]][rank2_y[k]];
            q2 += cc * G[rank2_x[k]][rank2_y[l]] * G[rank2_x[l]][rank2_y[k]];
        }
    return q1 + q2;
}

// The sample variance of x_i'Bx_i over the n observations, from the images
// img[s] = X x_s (n-vectors) of the eight vectors, with its scores.
double rank2_empirical(const double* const (&img)[8], int n, double sigma,
                       std::vector<double>& q, double* scores) {
    double cf[6];
    rank2_coef(sigma, cf);
    q.assign(n, 0.0);
    for (int k = 0; k < 6; ++k) {
        const double* a = img[rank2_x[k]];
        const double* b = img[rank2_y[k]];
        const double c = cf[k];
        for (int i = 0; i < n; ++i) q[i] += c * a[i] * b[i];
    }
    return centred_variance(q.data(), n, scores);
}

// A column of Theta on the compact indices of the set J (rows of all the
// columns a call reads).
struct CompactCol {
    std::vector<int> at;
    std::vector<double> val;
};

// One group's forms over J, for the covariance matrix S given whole:
// SU = (S U)[J, J] and USU = (U'S U)[J, J] with U = Delta Y, and, with the
// data, XJ = X[, J] and XU = (X U)[, J]. Only the columns J of U are formed,
// from the nonzero rows K of Delta: O(nnz(Delta) |J| + k |J|^2).
struct DenseGroup {
    int nj = 0, n = 0;
    std::vector<double> SJ, SU, USU, XJ, XU;
};

void dense_group(const SparseCols& Dc, const MatView& Y, const MatView& S,
                 const MatView& X, const std::vector<int>& J, DenseGroup& g,
                 kern::PollClock& clock) {
    const int p = S.rows;
    const std::size_t nj = J.size();
    g.nj = static_cast<int>(nj);
    g.n = X.rows;
    std::vector<int> place(p, -1), K;
    for (int e = 0; e < Dc.nnz(); ++e) place[Dc.row[e]] = 0;
    for (int a = 0; a < p; ++a)
        if (place[a] == 0) {
            place[a] = static_cast<int>(K.size());
            K.push_back(a);
        }
    const std::size_t k = K.size();
    // Uk = U[K, J] (k x |J|): column q is Delta[K, ] Y[, J_q].
    std::vector<double> Uk(k * nj, 0.0);
    for (std::size_t q = 0; q < nj; ++q) {
        double* u = Uk.data() + k * q;
        for (int t = 0; t < p; ++t) {
            const double y = Y(t, J[q]);
            if (y == 0.0) continue;
            for (int e = Dc.start[t]; e < Dc.start[t + 1]; ++e)
                u[place[Dc.row[e]]] += Dc.val[e] * y;
        }
        clock.tick(p + static_cast<double>(Dc.nnz()));
    }
    g.SJ.resize(nj * nj);
    for (std::size_t q = 0; q < nj; ++q)
        for (std::size_t r = 0; r < nj; ++r) g.SJ[r + nj * q] = S(J[r], J[q]);
    clock.tick(static_cast<double>(nj) * nj);
    // SU = S[J, K] Uk and SKU = S[K, K] Uk, then USU = Uk' SKU.
    g.SU.assign(nj * nj, 0.0);
    std::vector<double> SKU(k * nj, 0.0);
    for (std::size_t q = 0; q < nj; ++q) {
        const double* u = Uk.data() + k * q;
        double* o = g.SU.data() + nj * q;
        double* o2 = SKU.data() + k * q;
        for (std::size_t t = 0; t < k; ++t) {
            const double c = u[t];
            if (c == 0.0) continue;
            const double* s = S.col(K[t]);
            for (std::size_t r = 0; r < nj; ++r) o[r] += s[J[r]] * c;
            for (std::size_t r = 0; r < k; ++r) o2[r] += s[K[r]] * c;
        }
        clock.tick(static_cast<double>(k) * (nj + k));
    }
    g.USU.assign(nj * nj, 0.0);
    for (std::size_t q = 0; q < nj; ++q) {
        const double* sq = SKU.data() + k * q;
        for (std::size_t r = 0; r < nj; ++r) {
            const double* ur = Uk.data() + k * r;
            double acc = 0.0;
            for (std::size_t t = 0; t < k; ++t) acc += ur[t] * sq[t];
            g.USU[r + nj * q] = acc;
        }
        clock.tick(static_cast<double>(k) * nj);
    }
    const std::size_t n = static_cast<std::size_t>(X.rows);
    g.XJ.assign(n * nj, 0.0);
    g.XU.assign(n * nj, 0.0);
    for (std::size_t q = 0; q < nj && n > 0; ++q) {
        const double* xj = X.col(J[q]);
        std::copy(xj, xj + n, g.XJ.begin() + n * q);
        const double* u = Uk.data() + k * q;
        double* o = g.XU.data() + n * q;
        for (std::size_t t = 0; t < k; ++t) {
            const double c = u[t];
            if (c == 0.0) continue;
            const double* x = X.col(K[t]);
            for (std::size_t i = 0; i < n; ++i) o[i] += x[i] * c;
        }
        clock.tick(static_cast<double>(n) * (k + 1));
    }
}

// x'My over the nonzeros of two compact columns, M one of the |J| x |J|
// matrices of a DenseGroup.
double bilinear(const CompactCol& x, const CompactCol& y, const double* M,
                std::size_t nj) {
    double acc = 0.0;
    for (std::size_t t = 0; t < y.at.size(); ++t) {
        const double* m = M + nj * y.at[t];
        double s = 0.0;
        for (std::size_t q = 0; q < x.at.size(); ++q) s += x.val[q] * m[x.at[q]];
        acc += s * y.val[t];
    }
    return acc;
}

// The 8 x 8 inner products under S of the vectors of an entry whose
// columns a, b, c, d are v[0..3]: x'S y, x'S u_y = x'(SU)y, u_x'S y =
// y'(SU)x and u_x'S u_y = x'(U'SU)y.
void dense_gram(const DenseGroup& g, const CompactCol* const (&v)[4],
                double (&G)[8][8], kern::PollClock& clock) {
    const std::size_t nj = static_cast<std::size_t>(g.nj);
    double w = 0.0;
    for (int x = 0; x < 4; ++x)
        for (int y = x; y < 4; ++y) {
            G[x][y] = G[y][x] = bilinear(*v[x], *v[y], g.SJ.data(), nj);
            G[4 + x][4 + y] = G[4 + y][4 + x] = bilinear(*v[x], *v[y], g.USU.data(), nj);
            w += 2.0 * v[x]->at.size() * v[y]->at.size();
        }
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) {
            G[x][4 + y] = G[4 + y][x] = bilinear(*v[x], *v[y], g.SU.data(), nj);
            w += static_cast<double>(v[x]->at.size()) * v[y]->at.size();
        }
    clock.tick(w);
}

// The images X x and X u_x of the four columns of an entry, for the
// empirical variance: img[s] for s in 0..7, in the storage `buf`.
void dense_images(const DenseGroup& g, const CompactCol* const (&v)[4],
                  std::vector<double>& buf, const double* (&img)[8],
                  kern::PollClock& clock) {
    const std::size_t n = static_cast<std::size_t>(g.n);
    buf.assign(8 * n, 0.0);
    double w = 0.0;
    for (int x = 0; x < 4; ++x) {
        double* o = buf.data() + n * x;
        double* o2 = buf.data() + n * (4 + x);
        for (std::size_t t = 0; t < v[x]->at.size(); ++t) {
            const double c = v[x]->val[t];
            const double* xc = g.XJ.data() + n * v[x]->at[t];
            const double* uc = g.XU.data() + n * v[x]->at[t];
            for (std::size_t i = 0; i < n; ++i) {
                o[i] += c * xc[i];
                o2[i] += c * uc[i];
            }
        }
        w += 2.0 * n * v[x]->at.size();
    }
    for (int s = 0; s < 8; ++s) img[s] = buf.data() + n * s;
    clock.tick(w);
}

// The columns of Theta an entry reads, once for each distinct (Theta,
// variable) pair of a call: slot[k][v] for Theta_{k+1}[, v], -1 when not
// read.
struct Columns {
    std::vector<int> slot[2];
    std::vector<std::pair<int, int>> which;  // (k, v) of each slot
    Columns(int p, const int* rows, const int* cols, int m) {
        slot[0].assign(p, -1);
        slot[1].assign(p, -1);
        auto want = [&](int k, int v) {
            if (slot[k][v] < 0) {
                slot[k][v] = static_cast<int>(which.size());
                which.emplace_back(k, v);
            }
        };
        for (int e = 0; e < m; ++e) {
            want(1, rows[e]);  // a = Theta2[, i]
            want(0, cols[e]);  // b = Theta1[, j]
            want(0, rows[e]);  // c = Theta1[, i]
            want(1, cols[e]);  // d = Theta2[, j]
        }
    }
    // the slots of a, b, c, d for entry (i, j)
    void of(int i, int j, int (&s)[4]) const {
        s[0] = slot[1][i];
        s[1] = slot[0][j];
        s[2] = slot[0][i];
        s[3] = slot[1][j];
    }
};

// The variances of the entries by the rank-two form with the covariance
// matrices given whole: the compact forms over J, then per entry the two
// Gram matrices and, with the data, the images.
void rank2_dense(const BatchInput& in, const int* rows, const int* cols, int m,
                 const BatchOutput& out, kern::PollClock& clock) {
    const int p = in.p;
    const Columns cols4(p, rows, cols, m);
    const SparseCols* T[2] = {in.Theta1, in.Theta2};
    std::vector<char> used(p, 0);
    for (const auto& kv : cols4.which) {
        const SparseCols& t = *T[kv.first];
        for (int e = t.start[kv.second]; e < t.start[kv.second + 1]; ++e) used[t.row[e]] = 1;
    }
    std::vector<int> J, jpos(p, -1);
    for (int a = 0; a < p; ++a)
        if (used[a]) {
            jpos[a] = static_cast<int>(J.size());
            J.push_back(a);
        }
    std::vector<CompactCol> cc(cols4.which.size());
    for (std::size_t s = 0; s < cc.size(); ++s) {
        const SparseCols& t = *T[cols4.which[s].first];
        const int v = cols4.which[s].second;
        for (int e = t.start[v]; e < t.start[v + 1]; ++e) {
            cc[s].at.push_back(jpos[t.row[e]]);
            cc[s].val.push_back(t.val[e]);
        }
    }
    // Group 1: factor S2, shift -1; group 2: factor S1, shift +1.
    DenseGroup g1, g2;
    dense_group(*in.Delta, in.S2, in.S1, in.X1, J, g1, clock);
    dense_group(*in.Delta, in.S1, in.S2, in.X2, J, g2, clock);
    const bool emp = out.var_emp != nullptr;
    const std::size_t N = emp ? static_cast<std::size_t>(in.X1.rows) + in.X2.rows : 0;
    double G[8][8];
    std::vector<double> buf, q;
    const double* img[8];
    for (int e = 0; e < m; ++e) {
        int sl[4];
        cols4.of(rows[e], cols[e], sl);
        const CompactCol* const v[4] = {&cc[sl[0]], &cc[sl[1]], &cc[sl[2]], &cc[sl[3]]};
        dense_gram(g1, v, G, clock);
        const double q1 = rank2_gauss(G, -1.0);
        dense_gram(g2, v, G, clock);
        const double q2 = rank2_gauss(G, 1.0);
        out.var_gauss[e] = q1 / in.n1 + q2 / in.n2;
        if (emp) {
            double* sc = out.scores ? out.scores + N * e : nullptr;
            dense_images(g1, v, buf, img, clock);
            const double e1 = rank2_empirical(img, g1.n, -1.0, q, sc);
            dense_images(g2, v, buf, img, clock);
            const double e2 = rank2_empirical(img, g2.n, 1.0, q,
                                              sc ? sc + in.X1.rows : nullptr);
            out.var_emp[e] = e1 / in.X1.rows + e2 / in.X2.rows;
        }
    }
}

// De-biased values and variances of the entries from the data alone. For
// each column t of Theta the call reads, its images in both groups:
//   y_g = X_g t,   z_1 = X_1 Delta S2 t = P y_2 / (n2 - 1),
//                  z_2 = X_2 Delta S1 t = P' y_1 / (n1 - 1),
// with P = X1 Delta X2' formed once. Then every inner product under S_g is
// one of n_g-vectors over n_g - 1, and
//   a'Gb = 1/2 (a'S1 Delta S2 b + a'S2 Delta S1 b) - a'S1 b + a'S2 b
//        = 1/2 (<y1(a), z1(b)> / (n1 - 1) + <y2(a), z2(b)> / (n2 - 1))
//          - <y1(a), y1(b)> / (n1 - 1) + <y2(a), y2(b)> / (n2 - 1).
void rank2_data(const BatchInput& in, const int* rows, const int* cols, int m,
                const BatchOutput& out, kern::PollClock& clock) {
    const int p = in.p;
    const int n1 = in.X1.rows, n2 = in.X2.rows;
    const std::size_t N1 = static_cast<std::size_t>(n1), N2 = static_cast<std::size_t>(n2);
    const SparseCols& Dc = *in.Delta;
    // P = (X1 Delta) X2' over the columns of Delta with a nonzero.
    std::vector<double> P(N1 * N2, 0.0), xd(N1);
    for (int c = 0; c < p; ++c) {
        if (Dc.start[c] == Dc.start[c + 1]) continue;
        std::fill(xd.begin(), xd.end(), 0.0);
        for (int e = Dc.start[c]; e < Dc.start[c + 1]; ++e) {
            const double v = Dc.val[e];
            const double* x = in.X1.col(Dc.row[e]);
            for (std::size_t i = 0; i < N1; ++i) xd[i] += v * x[i];
        }
        const double* x2 = in.X2.col(c);
        for (std::size_t j = 0; j < N2; ++j) {
            const double w = x2[j];
            if (w == 0.0) continue;
            double* pc = P.data() + N1 * j;
            for (std::size_t i = 0; i < N1; ++i) pc[i] += xd[i] * w;
        }
        clock.tick(static_cast<double>(N1) * (Dc.start[c + 1] - Dc.start[c] + N2));
    }
    // The images of every column the call reads: y1, z1 (n1 each) in
    // img1, y2, z2 (n2 each) in img2.
    const Columns cols4(p, rows, cols, m);
    const SparseCols* T[2] = {in.Theta1, in.Theta2};
    const std::size_t ns = cols4.which.size();
    std::vector<double> img1(2 * N1 * ns, 0.0), img2(2 * N2 * ns, 0.0);
    const double c1 = 1.0 / (n1 - 1.0), c2 = 1.0 / (n2 - 1.0);
    for (std::size_t s = 0; s < ns; ++s) {
        const SparseCols& t = *T[cols4.which[s].first];
        const int v = cols4.which[s].second;
        double* y1 = img1.data() + 2 * N1 * s;
        double* z1 = y1 + N1;
        double* y2 = img2.data() + 2 * N2 * s;
        double* z2 = y2 + N2;
        for (int e = t.start[v]; e < t.start[v + 1]; ++e) {
            const double w = t.val[e];
            const double* a = in.X1.col(t.row[e]);
            const double* b = in.X2.col(t.row[e]);
            for (std::size_t i = 0; i < N1; ++i) y1[i] += w * a[i];
            for (std::size_t i = 0; i < N2; ++i) y2[i] += w * b[i];
        }
        // z1 = P y2 c2, z2 = P' y1 c1
        for (std::size_t j = 0; j < N2; ++j) {
            const double* pc = P.data() + N1 * j;
            const double w = y2[j] * c2;
            double acc = 0.0;
            for (std::size_t i = 0; i < N1; ++i) {
                z1[i] += pc[i] * w;
                acc += pc[i] * y1[i];
            }
            z2[j] = acc * c1;
        }
        clock.tick(static_cast<double>(t.start[v + 1] - t.start[v]) * (N1 + N2) +
                   2.0 * N1 * N2);
    }
    const bool emp = out.var_emp != nullptr;
    const std::size_t N = N1 + N2;
    double G1[8][8], G2[8][8];
    std::vector<double> q;
    const double* im1[8];
    const double* im2[8];
    for (int e = 0; e < m; ++e) {
        int sl[4];
        cols4.of(rows[e], cols[e], sl);
        for (int x = 0; x < 4; ++x) {
            im1[x] = img1.data() + 2 * N1 * sl[x];
            im1[4 + x] = im1[x] + N1;
            im2[x] = img2.data() + 2 * N2 * sl[x];
            im2[4 + x] = im2[x] + N2;
        }
        for (int x = 0; x < 8; ++x)
            for (int y = x; y < 8; ++y) {
                double s1 = 0.0, s2 = 0.0;
                for (std::size_t i = 0; i < N1; ++i) s1 += im1[x][i] * im1[y][i];
                for (std::size_t i = 0; i < N2; ++i) s2 += im2[x][i] * im2[y][i];
                G1[x][y] = G1[y][x] = s1 * c1;
                G2[x][y] = G2[y][x] = s2 * c2;
            }
        clock.tick(36.0 * N);
        // a'Gb and c'Gd (a 0, b 1, c 2, d 3, u_b 5, u_d 7)
        const double agb = 0.5 * (G1[0][5] + G2[0][5]) - G1[0][1] + G2[0][1];
        const double cgd = 0.5 * (G1[2][7] + G2[2][7]) - G1[2][3] + G2[2][3];
        out.debiased[e] = stored_value(Dc, rows[e], cols[e]) - 0.5 * (agb + cgd);
        out.var_gauss[e] = rank2_gauss(G1, -1.0) / in.n1 + rank2_gauss(G2, 1.0) / in.n2;
        if (emp) {
            double* sc = out.scores ? out.scores + N * e : nullptr;
            const double e1 = rank2_empirical(im1, n1, -1.0, q, sc);
            const double e2 = rank2_empirical(im2, n2, 1.0, q, sc ? sc + N1 : nullptr);
            out.var_emp[e] = e1 / n1 + e2 / n2;
            clock.tick(12.0 * N);
        }
    }
}

// Whether the compressed Delta is symmetric and finite (the rank-two form
// needs both: it takes Delta Y for (Y Delta)' and skips zero terms).
bool symmetric_finite(const SparseCols& D) {
    for (int c = 0; c < D.cols; ++c)
        for (int e = D.start[c]; e < D.start[c + 1]; ++e) {
            if (!std::isfinite(D.val[e])) return false;
            if (stored_value(D, c, D.row[e]) != D.val[e]) return false;
        }
    return true;
}

bool all_finite(const MatView& A) {
    const std::size_t n = static_cast<std::size_t>(A.rows) * A.cols;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(A.data[i])) return false;
    return true;
}

// The rows-of-M route: every v-hat column, then the truncated rows of both
// groups' M at their distinct positions, then each entry's contrast.
void rows_of_m(const BatchInput& in, const MatView& Delta, const int* rows,
               const int* cols, int m, const std::vector<std::size_t>& vstart,
               const std::vector<int>& vpos, const std::vector<double>& vval,
               const BatchOutput& out, kern::PollClock& clock) {
    const int p = in.p;
    const bool emp = out.var_emp != nullptr;
    const std::size_t N = emp ? static_cast<std::size_t>(in.X1.rows) + in.X2.rows : 0;
    // The distinct positions of all columns, and each nonzero's place
    // among them.
    std::vector<int> uniq(vpos);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    std::vector<int> vu(vpos.size());
    for (std::size_t k = 0; k < vpos.size(); ++k)
        vu[k] = static_cast<int>(
            std::lower_bound(uniq.begin(), uniq.end(), vpos[k]) - uniq.begin());

    // Group 1: factor S2, shift -1; group 2: factor S1, shift +1.
    MRows m1, m2;
    build_rows(Delta, *in.Delta, in.S2, p, -1.0, in.trunc, uniq, m1, clock);
    build_rows(Delta, *in.Delta, in.S1, p, 1.0, in.trunc, uniq, m2, clock);

    Work w(p);
    for (int e = 0; e < m; ++e) {
        const std::size_t k0 = vstart[e], nv = vstart[e + 1] - k0;
        double vg = 0.0, ve = 0.0;
        for (int g = 0; g < 2; ++g) {
            contrast(vu.data() + k0, vval.data() + k0, nv, g == 0 ? m1 : m2,
                     p, w);
            const double n = g == 0 ? in.n1 : in.n2;
            vg += gauss_form(g == 0 ? in.S1 : in.S2, w) / n;
            const double nb = static_cast<double>(w.bpos.size());
            clock.tick(nb * (w.rlist.size() + 2.0 * w.clist.size()) +
                       static_cast<double>(w.clist.size()) * w.clist.size());
            if (emp) {
                const MatView& X = g == 0 ? in.X1 : in.X2;
                double* sc = out.scores
                                 ? out.scores + N * e + (g == 0 ? 0 : in.X1.rows)
                                 : nullptr;
                ve += empirical_form(X, w, sc) / X.rows;
                clock.tick(nb * X.rows);
            }
        }
        out.var_gauss[e] = vg;
        if (emp) out.var_emp[e] = ve;
    }
}

}  // namespace

void debias_batch(const BatchInput& in, const int* rows, const int* cols,
                  int m, const BatchOutput& out, kern::Poll& poll) {
    kern::PollClock clock(&poll);
    const int p = in.p;
    if (out.work) *out.work = 0.0;
    if (m <= 0 || p <= 0) return;
    const bool from_data = in.S1.rows == 0;
    if (from_data) {
        rank2_data(in, rows, cols, m, out, clock);
        if (out.work) *out.work = clock.total;
        return;
    }
    const SparseCols& T1 = *in.Theta1;
    const SparseCols& T2 = *in.Theta2;
    // The rank-two form needs untruncated rows, a symmetric Delta and
    // finite matrices (so that skipped zero terms are exact zeros).
    const bool rank2 = in.trunc == 0 && symmetric_finite(*in.Delta) &&
                       all_finite(in.S1) && all_finite(in.S2) &&
                       all_finite(in.X1) && all_finite(in.X2);
    // De-biased values: estimate - <v, grad L>, over the nonzeros of the
    // v-hat column v. The rows of M need every column at once (their
    // distinct positions); the rank-two form only the sums, so there each
    // column is formed, summed and dropped.
    std::vector<std::size_t> vstart(static_cast<std::size_t>(m) + 1, 0);
    std::vector<int> vpos;
    std::vector<double> vval;
    {
        std::vector<std::pair<int, double>> a, b;
        for (int e = 0; e < m; ++e) {
            const std::size_t k0 = rank2 ? 0 : vpos.size();
            if (rank2) {
                vpos.clear();
                vval.clear();
            }
            sparse_v_hat(T1, T2, p, rows[e], cols[e], a, b, vpos, vval);
            vstart[e + 1] = vpos.size();
            double sum = 0.0;
            for (std::size_t k = k0; k < vpos.size(); ++k)
                sum += vval[k] * in.Grad.data[vpos[k]];
            out.debiased[e] = stored_value(*in.Delta, rows[e], cols[e]) - sum;
            clock.tick(3.0 * (a.size() + b.size()));
        }
    }

    if (rank2) {
        rank2_dense(in, rows, cols, m, out, clock);
    } else {
        // The rows of M read the dense Delta: the caller's, or formed here.
        std::vector<double> dense;
        MatView Delta = in.DeltaDense;
        if (Delta.rows == 0) {
            const SparseCols& D = *in.Delta;
            dense.assign(static_cast<std::size_t>(p) * p, 0.0);
            for (int c = 0; c < p; ++c)
                for (int e = D.start[c]; e < D.start[c + 1]; ++e)
                    dense[D.row[e] + static_cast<std::size_t>(p) * c] = D.val[e];
            Delta = MatView{dense.data(), p, p};
        }
        rows_of_m(in, Delta, rows, cols, m, vstart, vpos, vval, out, clock);
    }
    if (out.work) *out.work = clock.total;
}

}  // namespace inference
}  // namespace mavrek
