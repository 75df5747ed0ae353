// Batched de-biasing: sparse v-hat columns, shared rows of M, sparse
// contrast matrices B and their Gaussian and empirical variances.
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

// out = X Y (p x p), entry (a, b) summed over t increasing from 0 exactly
// as the single-entry kernels sum it. A term X[a, t] * Y[t, b] with
// X[a, t] == 0 and Y[t, b] finite is +-0 and leaves the sum unchanged, so
// only the nonzero entries of X are visited (all of column t when Y[t, b]
// is not finite, so that 0 * Inf still gives its NaN).
void product_xy(const MatView& X, const SparseCols& Xc, const MatView& Y,
                int p, std::vector<double>& out) {
    out.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int b = 0; b < p; ++b) {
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
                std::vector<double>& out) {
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
                MRows& rows) {
    std::vector<double> xy, yx;
    product_xy(X, Xc, Y, p, xy);
    product_yx(X, Y, p, yx);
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

// ---- the factored form, for untruncated rows of M -----------------------
//
// Without truncation M_g' v is known in closed form. With V the p x p
// matrix of v (V[a, b] at position a + p*b), Y the factor of M_g (the other
// group's covariance), sigma its shift, and Delta symmetric,
//   B = matrix(M_g' v) = 1/2 (V Y Delta + Delta Y V) + sigma V
//     = sum over the nonzeros v_t = V[a, b] of
//       v_t (1/2 e_a u_b' + sigma e_a e_b' + 1/2 u_a e_b'),   u_x = Delta Y e_x,
// a sum of 3 nnz(v) rank-one terms x_k y_k' with coefficients c_k. Then
//   tr(B'SBS)  = sum_{k,l} c_k c_l (x_k'S x_l)(y_l'S y_k),
//   tr(B'SB'S) = sum_{k,l} c_k c_l (x_k'S y_l)(x_l'S y_k),
// and every bilinear form is an entry of S, of SU or of U'SU (U = Delta Y),
// formed once per call; x_i'B x_i = sum_k c_k (x_k'x_i)(y_k'x_i) reads X and
// XU. An entry then costs O(nnz(v)^2) (Gaussian) and O(n nnz(v))
// (empirical), whatever the size of the rows of M.
struct Factored {
    int p = 0;
    std::vector<double> SU, USU, XU;  // p x p, p x p, n x p
};

// U = Delta Y on the nonzero rows K of Delta, then SU = S U and
// U'SU = U'(SU), and XU = X U when X has rows. Only the columns in J (the
// rows and columns of the v-hat columns of the call) are ever read, so only
// they are formed: the cost is O(p k |J|), not O(p^2 k).
void factor_group(const MatView& Delta, const SparseCols& Dc,
                  const MatView& Y, const MatView& S, const MatView& X,
                  int p, const std::vector<int>& J, Factored& f) {
    f.p = p;
    std::vector<char> nzrow(p, 0);
    for (int e = 0; e < Dc.nnz(); ++e) nzrow[Dc.row[e]] = 1;
    std::vector<int> K;
    for (int a = 0; a < p; ++a)
        if (nzrow[a]) K.push_back(a);
    const std::size_t k = K.size();
    std::vector<int> place(p, -1);
    for (std::size_t j = 0; j < k; ++j) place[K[j]] = static_cast<int>(j);
    // Uk = U[K, ] (k x p): column b is Delta[K, ] Y[, b].
    std::vector<double> Uk(k * p, 0.0);
    for (int b : J) {
        double* u = Uk.data() + k * b;
        for (int t = 0; t < p; ++t) {
            const double y = Y(t, b);
            for (int e = Dc.start[t]; e < Dc.start[t + 1]; ++e)
                u[place[Dc.row[e]]] += Dc.val[e] * y;
        }
    }
    // SU = S[, K] Uk (p x p).
    f.SU.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int b : J) {
        double* o = f.SU.data() + static_cast<std::ptrdiff_t>(p) * b;
        const double* u = Uk.data() + k * b;
        for (std::size_t j = 0; j < k; ++j) {
            const double c = u[j];
            if (c == 0.0) continue;
            const double* s = S.col(K[j]);
            for (int a = 0; a < p; ++a) o[a] += s[a] * c;
        }
    }
    // U'SU = Uk' SU[K, ].
    std::vector<double> SUk(k * p);
    for (int b : J)
        for (std::size_t j = 0; j < k; ++j)
            SUk[j + k * b] = f.SU[K[j] + static_cast<std::size_t>(p) * b];
    f.USU.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int b : J) {
        const double* sb = SUk.data() + k * b;
        for (int a : J) {
            const double* ua = Uk.data() + k * a;
            double acc = 0.0;
            for (std::size_t j = 0; j < k; ++j) acc += ua[j] * sb[j];
            f.USU[a + static_cast<std::size_t>(p) * b] = acc;
        }
    }
    // XU = X[, K] Uk (n x p).
    const int n = X.rows;
    f.XU.assign(static_cast<std::size_t>(n) * p, 0.0);
    for (int b : J) {
        if (n == 0) break;
        double* o = f.XU.data() + static_cast<std::ptrdiff_t>(n) * b;
        const double* u = Uk.data() + k * b;
        for (std::size_t j = 0; j < k; ++j) {
            const double c = u[j];
            if (c == 0.0) continue;
            const double* x = X.col(K[j]);
            for (int i = 0; i < n; ++i) o[i] += x[i] * c;
        }
    }
}

// An elementary vector: e_x (u = false) or u_x = Delta Y e_x (u = true).
struct Elem {
    bool u;
    int x;
};
struct Term {
    double c;
    Elem x, y;
};

// x'S y for elementary vectors.
inline double sform(const MatView& S, const Factored& f, const Elem& a,
                    const Elem& b) {
    const std::size_t p = static_cast<std::size_t>(f.p);
    if (!a.u && !b.u) return S(a.x, b.x);
    if (!a.u) return f.SU[a.x + p * b.x];   // e_a' S u_b = (SU)[a, b]
    if (!b.u) return f.SU[b.x + p * a.x];   // u_a' S e_b = (SU)[b, a]
    return f.USU[a.x + p * b.x];
}

void factored_terms(const int* vpos, const double* vval, std::size_t nv,
                    int p, double sigma, std::vector<Term>& terms) {
    terms.clear();
    for (std::size_t t = 0; t < nv; ++t) {
        const int a = vpos[t] % p, b = vpos[t] / p;
        const double v = vval[t];
        terms.push_back({0.5 * v, {false, a}, {true, b}});
        terms.push_back({sigma * v, {false, a}, {false, b}});
        terms.push_back({0.5 * v, {true, a}, {false, b}});
    }
}

double factored_gauss(const MatView& S, const Factored& f,
                      const std::vector<Term>& T) {
    double q1 = 0.0, q2 = 0.0;
    for (const Term& k : T)
        for (const Term& l : T) {
            const double cc = k.c * l.c;
            q1 += cc * sform(S, f, k.x, l.x) * sform(S, f, l.y, k.y);
            q2 += cc * sform(S, f, k.x, l.y) * sform(S, f, l.x, k.y);
        }
    return q1 + q2;
}

double factored_empirical(const MatView& X, const Factored& f,
                          const std::vector<Term>& T, std::vector<double>& qv,
                          double* scores) {
    const int n = X.rows;
    qv.assign(n, 0.0);
    double* q = qv.data();
    auto col = [&](const Elem& e) {
        return e.u ? f.XU.data() + static_cast<std::ptrdiff_t>(n) * e.x
                   : X.col(e.x);
    };
    for (const Term& k : T) {
        const double* a = col(k.x);
        const double* b = col(k.y);
        for (int i = 0; i < n; ++i) q[i] += k.c * a[i] * b[i];
    }
    return centred_variance(q, n, scores);
}

// The factored form needs untruncated rows, a symmetric Delta and finite
// matrices (so that skipped zero terms are exact zeros).
bool factored_applies(const BatchInput& in) {
    if (in.trunc != 0) return false;
    const int p = in.p;
    for (int b = 0; b < p; ++b)
        for (int a = 0; a < p; ++a) {
            if (!(std::isfinite(in.Delta(a, b)) && std::isfinite(in.S1(a, b)) &&
                  std::isfinite(in.S2(a, b))))
                return false;
            if (in.Delta(a, b) != in.Delta(b, a)) return false;
        }
    const MatView* X[2] = {&in.X1, &in.X2};
    for (const MatView* x : X) {
        const std::size_t n = static_cast<std::size_t>(x->rows) * x->cols;
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(x->data[i])) return false;
    }
    return true;
}

}  // namespace

void debias_batch(const BatchInput& in, const int* rows, const int* cols,
                  int m, const BatchOutput& out) {
    const int p = in.p;
    if (m <= 0 || p <= 0) return;
    const SparseCols T1 = kern::nonzero_cols(in.Theta1);
    const SparseCols T2 = kern::nonzero_cols(in.Theta2);

    // Every v-hat column, one after another.
    std::vector<std::size_t> vstart(static_cast<std::size_t>(m) + 1, 0);
    std::vector<int> vpos;
    std::vector<double> vval;
    {
        std::vector<std::pair<int, double>> a, b;
        for (int e = 0; e < m; ++e) {
            sparse_v_hat(T1, T2, p, rows[e], cols[e], a, b, vpos, vval);
            vstart[e + 1] = vpos.size();
        }
    }
    // De-biased values: estimate - <v, grad L>, over the nonzeros of v.
    for (int e = 0; e < m; ++e) {
        double s = 0.0;
        for (std::size_t k = vstart[e]; k < vstart[e + 1]; ++k)
            s += vval[k] * in.Grad.data[vpos[k]];
        out.debiased[e] = in.Delta(rows[e], cols[e]) - s;
    }

    const bool emp = out.var_emp != nullptr;
    const std::size_t N = emp ? static_cast<std::size_t>(in.X1.rows) + in.X2.rows : 0;
    const SparseCols Dc = kern::nonzero_cols(in.Delta);

    if (factored_applies(in)) {
        // Group 1: factor S2, shift -1; group 2: factor S1, shift +1.
        // J: every row and column index of the v-hat columns' nonzeros.
        std::vector<char> used(p, 0);
        for (const int pos : vpos) {
            used[pos % p] = 1;
            used[pos / p] = 1;
        }
        std::vector<int> J;
        for (int a = 0; a < p; ++a)
            if (used[a]) J.push_back(a);
        Factored f1, f2;
        factor_group(in.Delta, Dc, in.S2, in.S1, in.X1, p, J, f1);
        factor_group(in.Delta, Dc, in.S1, in.S2, in.X2, p, J, f2);
        std::vector<Term> T1, T2;
        std::vector<double> q;
        for (int e = 0; e < m; ++e) {
            const std::size_t k0 = vstart[e], nv = vstart[e + 1] - k0;
            factored_terms(vpos.data() + k0, vval.data() + k0, nv, p, -1.0, T1);
            factored_terms(vpos.data() + k0, vval.data() + k0, nv, p, 1.0, T2);
            out.var_gauss[e] = factored_gauss(in.S1, f1, T1) / in.n1 +
                               factored_gauss(in.S2, f2, T2) / in.n2;
            if (emp) {
                double* sc = out.scores ? out.scores + N * e : nullptr;
                const double e1 = factored_empirical(in.X1, f1, T1, q, sc);
                const double e2 = factored_empirical(
                    in.X2, f2, T2, q, sc ? sc + in.X1.rows : nullptr);
                out.var_emp[e] = e1 / in.X1.rows + e2 / in.X2.rows;
            }
        }
        return;
    }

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
    build_rows(in.Delta, Dc, in.S2, p, -1.0, in.trunc, uniq, m1);
    build_rows(in.Delta, Dc, in.S1, p, 1.0, in.trunc, uniq, m2);

    Work w(p);
    for (int e = 0; e < m; ++e) {
        const std::size_t k0 = vstart[e], nv = vstart[e + 1] - k0;
        double vg = 0.0, ve = 0.0;
        for (int g = 0; g < 2; ++g) {
            contrast(vu.data() + k0, vval.data() + k0, nv, g == 0 ? m1 : m2,
                     p, w);
            const double n = g == 0 ? in.n1 : in.n2;
            vg += gauss_form(g == 0 ? in.S1 : in.S2, w) / n;
            if (emp) {
                const MatView& X = g == 0 ? in.X1 : in.X2;
                double* sc = out.scores
                                 ? out.scores + N * e + (g == 0 ? 0 : in.X1.rows)
                                 : nullptr;
                ve += empirical_form(X, w, sc) / X.rows;
            }
        }
        out.var_gauss[e] = vg;
        if (emp) out.var_emp[e] = ve;
    }
}

}  // namespace inference
}  // namespace mavrek
