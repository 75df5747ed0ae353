// Graphical-lasso precision estimate tuned by the extended BIC over a grid
// of penalties, one connected component at a time.
//
// On the correlation matrix R (unit diagonal) the graphical lasso at
// penalty r off the diagonal is block diagonal along the connected
// components of the graph {(i, j): |R_ij| > r}: each block is the graphical
// lasso of its own submatrix, and a variable alone in its component has
// Theta_jj = 1 (Witten, Friedman and Simon 2011; Mazumder and Hastie 2012).
// So a grid point solves only its components of two or more variables,
// warm-started from the blocks of the previous, larger penalty, of which the
// new components are unions. The zero-constrained maximum-likelihood refit
// of a graph splits the same way along the graph's own components.
//
// A block is solved as glassoFast solves the whole matrix (Sustik and
// Calderhead's implementation of the block coordinate descent of Friedman,
// Hastie and Tibshirani), with its convergence rule and the tolerances of
// the whole matrix, so the estimates are glassoFast's to that tolerance;
// the lasso of a column runs its passes over the nonzero coefficients on
// their own block of W, so that the cost of a pass follows the active set.
//
// The grid, the refits, the criterion and the early ends of the grid are
// those of tune_glasso() (R/precision.R), the exact end being a floor of
// the criterion of every later graph above the best (tune()); its bounds
// are evaluated through the blocks and, with fewer observations than
// variables, through a low-rank factor of R, without any p x p
// factorisation. Beyond the budgets of glp::Problem the grid ends after a
// run of points without improvement, or before a block too large. A lasso
// graph whose criterion is above the best already by a floor of its
// likelihood term that needs no factorisation (loss_floor()) is not scored
// unless a bound of the grid needs its value: with n << p nearly every
// graph below the empty one is such a rise.
#include "workflow/tuning/glasso_path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

namespace mavrek {
namespace glp {

namespace {

using Index = std::ptrdiff_t;
constexpr double neg_inf = -std::numeric_limits<double>::infinity();
constexpr double pos_inf = std::numeric_limits<double>::infinity();
constexpr double poll_every = 4e6;  // multiply-adds between two polls
// Passes of a column's lasso in one sweep (over its active set and over
// all its coefficients together) after which it moves on unconverged. On a
// covariance matrix it converges long before (glassoFast, whose inner loop
// has no bound, takes a handful); the bound only keeps a problem that is
// not one, or a penalty far below those of the tuning on a singular
// matrix, from looping for ever.
constexpr int max_passes = 10000;

inline std::size_t at(int i, int j, int ld) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(ld) * j;
}

// A component of two or more variables (sorted) and its current solution:
// the covariance estimate W, dense k x k, and the precision estimate T,
// symmetric and stored by columns (both triangles and the diagonal).
struct Block {
    std::vector<int> idx;
    std::vector<double> W;
    std::vector<int> tstart, trow;
    std::vector<double> tval;
    int k() const { return static_cast<int>(idx.size()); }
};

struct UnionFind {
    std::vector<int> parent;
    explicit UnionFind(int p) : parent(p) {
        std::iota(parent.begin(), parent.end(), 0);
    }
    int find(int a) {
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    }
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// The groups of variables with a common root, of two or more, each sorted.
std::vector<std::vector<int>> groups_of(UnionFind& uf, int p) {
    std::vector<int> size(p, 0), id(p, -1);
    for (int v = 0; v < p; ++v) ++size[uf.find(v)];
    std::vector<std::vector<int>> out;
    for (int v = 0; v < p; ++v) {
        const int r = uf.find(v);
        if (size[r] < 2) continue;
        if (id[r] < 0) {
            id[r] = static_cast<int>(out.size());
            out.emplace_back();
        }
        out[id[r]].push_back(v);
    }
    return out;
}

// y += sum_u a[u] X[, c[u]] over n entries, four columns a pass over y:
// y_i + (((a0 x0_i + a1 x1_i) + a2 x2_i) + a3 x3_i), each entry rounded as
// the plain loop rounds it (Eigen's packets of entries, with products and
// sums apart, change no bit of it).
void gather_axpy(int n, int m, const double* a, const int* c, const double* X,
                 std::size_t ld, double* y) {
    using cvec = Eigen::Map<const Eigen::VectorXd>;
    Eigen::Map<Eigen::VectorXd> yv(y, n);
    int u = 0;
    for (; u + 4 <= m; u += 4) {
        yv += a[u] * cvec(X + ld * c[u], n) + a[u + 1] * cvec(X + ld * c[u + 1], n) +
              a[u + 2] * cvec(X + ld * c[u + 2], n) + a[u + 3] * cvec(X + ld * c[u + 3], n);
    }
    for (; u < m; ++u) yv += a[u] * cvec(X + ld * c[u], n);
}

// y += a x, entry by entry.
inline void axpy(int n, double a, const double* x, double* y) {
    Eigen::Map<Eigen::VectorXd>(y, n) += a * Eigen::Map<const Eigen::VectorXd>(x, n);
}

// The soft threshold of glassoFast's coordinate update.
inline double shrink(double a, double pen) {
    const double b = std::fabs(a) - pen;
    return b > 0.0 ? std::copysign(b, a) : 0.0;
}

class Tuner {
public:
    Tuner(const Problem& pb, Progress& prog) : pb_(pb), prog_(prog), p_(pb.p) {}
    void run(Result& out);

private:
    const Problem& pb_;
    Progress& prog_;
    const int p_;
    // the correlations above and on the diagonal, packed by columns:
    // column j holds rows 0..j from j (j + 1) / 2 on
    std::vector<double> R_;
    std::vector<double> sdv_;
    double shr_ = 0.0, thr_lasso_ = 0.0;
    std::vector<Block> blocks_;
    std::vector<int> comp_, loc_;  // block of each variable (-1: alone), place
    std::vector<double> scratch_;  // k x k factorisations
    double work_ = 0.0, since_poll_ = 0.0;
    // R ~ Z Z' (p x m) when of low rank, formed on first use
    bool z_tried_ = false;
    int z_rank_ = -1;
    std::vector<double> Z_;
    // per grid point: log det w and Z' w^-1 Z of the blocks' W
    bool dual_ready_ = false, dual_failed_ = false;
    double dual_logdet_ = 0.0;
    std::vector<double> dual_M_;

    static std::size_t packed(int j) {
        return static_cast<std::size_t>(j) * (static_cast<std::size_t>(j) + 1) / 2;
    }
    // rows 0..j of column j of R
    const double* rcol(int j) const { return R_.data() + packed(j); }
    double r_at(int i, int j) const {
        return i <= j ? R_[packed(j) + i] : R_[packed(i) + j];
    }
    void correlations(Result& out, double& rmax, double& sabs);
    void count(double w) {
        work_ += w;
        since_poll_ += w;
        if (since_poll_ >= poll_every) {
            since_poll_ = 0.0;
            if (prog_.interrupted()) throw Interrupted();
        }
    }
    int components_upto(double r, int limit);
    bool factor(double* a, int n);
    int solve(Block& b, double r, const std::vector<std::vector<int>>* nbr, bool warm);
    double logdet_T(const Block& b);
    void loss_of(const std::vector<Block>& bl, double& loss, double& off, int& edges);
    double loss_floor(const std::vector<Block>& bl);
    double dual_gap() const;
    bool low_rank();
    void dual_factor();
    double feasible_logdet(double r, double dev);
    std::vector<Block> refit(const std::vector<std::pair<int, int>>& edges);
};

// The components of {|R_ij| > r}, the new blocks assembled from the old
// ones: W and T are block diagonal over the old components, with W_jj =
// T_jj = 1 for a variable that was alone. Returns the size of the largest
// component; when that exceeds `limit` nothing is built (the blocks stay
// those of the previous point).
int Tuner::components_upto(double r, int limit) {
    UnionFind uf(p_);
    for (int j = 1; j < p_; ++j) {
        const double* c = rcol(j);
        for (int i = 0; i < j; ++i)
            if (std::fabs(c[i]) > r) uf.unite(i, j);
        count(j);
    }
    std::vector<std::vector<int>> groups = groups_of(uf, p_);
    int largest = 0;
    for (const auto& g : groups) largest = std::max(largest, static_cast<int>(g.size()));
    if (largest > limit) return largest;
    std::vector<Block> nb;
    for (auto& g : groups) {
        nb.emplace_back();
        Block& b = nb.back();
        b.idx.swap(g);
        const int k = b.k();
        b.W.assign(static_cast<std::size_t>(k) * k, 0.0);
        b.tstart.assign(k + 1, 0);
        for (int c = 0; c < k; ++c) {
            const int vc = b.idx[c], cc = comp_[vc];
            if (cc < 0) {
                b.W[at(c, c, k)] = 1.0;
                b.trow.push_back(c);
                b.tval.push_back(1.0);
            } else {
                // the old block's column, at the new places (both sorted,
                // so the old block's variables keep their order)
                const Block& o = blocks_[cc];
                const int lc = loc_[vc];
                int a = 0;
                for (int oa = 0; oa < o.k(); ++oa) {
                    while (b.idx[a] != o.idx[oa]) ++a;
                    b.W[at(a, c, k)] = o.W[at(oa, lc, o.k())];
                }
                for (int e = o.tstart[lc]; e < o.tstart[lc + 1]; ++e) {
                    const int va = o.idx[o.trow[e]];
                    b.trow.push_back(static_cast<int>(
                        std::lower_bound(b.idx.begin(), b.idx.end(), va) - b.idx.begin()));
                    b.tval.push_back(o.tval[e]);
                }
            }
            b.tstart[c + 1] = static_cast<int>(b.trow.size());
        }
        count(static_cast<double>(k) * k);
    }
    blocks_.swap(nb);
    std::fill(comp_.begin(), comp_.end(), -1);
    for (std::size_t q = 0; q < blocks_.size(); ++q)
        for (int a = 0; a < blocks_[q].k(); ++a) {
            comp_[blocks_[q].idx[a]] = static_cast<int>(q);
            loc_[blocks_[q].idx[a]] = a;
        }
    return largest;
}

// glassoFast's sweeps over one block: penalty r off the diagonal, none on
// it. With `nbr` (the refit) the regression of column j runs over its
// neighbours in the graph only and every other coefficient stays zero (the
// zero-constrained maximum-likelihood fit, which glassoFast gives with a
// prohibitive penalty off the graph). Warm: coefficients -T_ij / T_jj and W
// from the block; cold: W = R, coefficients 0. T is then replaced by the
// estimate. Returns the sweeps.
int Tuner::solve(Block& b, double r, const std::vector<std::vector<int>>* nbr,
                 bool warm) {
    const int k = b.k();
    const std::size_t K = static_cast<std::size_t>(k);
    // The coefficients of the columns' regressions, sparse by columns
    // (increasing rows); the lasso of a column runs on a dense copy xj.
    std::vector<std::vector<int>> xrow(K);
    std::vector<std::vector<double>> xval(K);
    if (warm) {
        for (int j = 0; j < k; ++j) {
            double d = 0.0;
            for (int e = b.tstart[j]; e < b.tstart[j + 1]; ++e)
                if (b.trow[e] == j) d = b.tval[e];
            for (int e = b.tstart[j]; e < b.tstart[j + 1]; ++e)
                if (b.trow[e] != j) {
                    const double v = -b.tval[e] / d;
                    if (v != 0.0) {
                        xrow[j].push_back(b.trow[e]);
                        xval[j].push_back(v);
                    }
                }
        }
    } else {
        b.W.assign(K * K, 0.0);
        for (int j = 0; j < k; ++j)
            for (int i = 0; i < k; ++i) b.W[at(i, j, k)] = r_at(b.idx[i], b.idx[j]);
        count(static_cast<double>(k) * k);
    }
    std::vector<int>().swap(b.trow);
    std::vector<double>().swap(b.tval);
    for (int j = 0; j < k; ++j) b.W[at(j, j, k)] = 1.0;
    const double pen = nbr ? 0.0 : r;
    std::vector<double> xj(K, 0.0), wx(K), rj(K), G, wa, xa;
    std::vector<int> act;
    std::vector<std::pair<int, double>> later;  // a pass's moves (coordinate, change)
    int sweeps = 0;
    for (int it = 0; it < pb_.max_sweeps; ++it) {
        ++sweeps;
        double dw = 0.0;
        for (int j = 0; j < k; ++j) {
            for (std::size_t e = 0; e < xrow[j].size(); ++e) xj[xrow[j][e]] = xval[j][e];
            // (the block's variables are sorted: rows up to j lie in the
            // packed column of idx[j], those after it one in each later
            // column)
            const double* rc = rcol(b.idx[j]);
            for (int i = 0; i <= j; ++i) rj[i] = rc[b.idx[i]];
            for (int i = j + 1; i < k; ++i) rj[i] = R_[packed(b.idx[i]) + b.idx[j]];
            const int ni = nbr ? static_cast<int>((*nbr)[j].size()) : k;
            auto coord = [&](int t) { return nbr ? (*nbr)[j][t] : t; };
            // The lasso of column j, min 1/2 x'W11 x - r_j'x + pen |x|_1, by
            // coordinate descent: passes over the nonzero coefficients on
            // their own block G of W until they move less than the
            // tolerance, then W x formed once and a pass over every
            // coefficient, which either moves none by as much (the end) or
            // brings new ones in.
            act.clear();
            for (int t = 0; t < ni; ++t)
                if (coord(t) != j && xj[coord(t)] != 0.0) act.push_back(coord(t));
            int passes_left = max_passes;
            while (passes_left > 0) {
                const int na = static_cast<int>(act.size());
                const std::size_t NA = static_cast<std::size_t>(na);
                if (na > 0) {
                    G.resize(NA * NA);
                    wa.assign(NA, 0.0);
                    for (int u = 0; u < na; ++u) {
                        const double* wc = b.W.data() + K * act[u];
                        double* g = G.data() + NA * u;
                        for (int v = 0; v < na; ++v) g[v] = wc[act[v]];
                    }
                    for (int u = 0; u < na; ++u)
                        axpy(na, xj[act[u]], G.data() + NA * u, wa.data());
                    count(2.0 * na * na);
                    while (--passes_left > 0) {
                        double moved = 0.0;
                        for (int u = 0; u < na; ++u) {
                            const int i = act[u];
                            const double c = shrink(rj[i] - wa[u] + xj[i], pen);
                            const double delta = c - xj[i];
                            if (delta != 0.0) {
                                xj[i] = c;
                                axpy(na, delta, G.data() + NA * u, wa.data());
                                moved = std::max(moved, std::fabs(delta));
                            }
                        }
                        count(static_cast<double>(na) * na);
                        if (moved < thr_lasso_) break;
                    }
                }
                std::fill(wx.begin(), wx.end(), 0.0);
                xa.resize(NA);
                for (int u = 0; u < na; ++u) xa[u] = xj[act[u]];
                gather_axpy(k, na, xa.data(), act.data(), b.W.data(), K, wx.data());
                count(static_cast<double>(na) * k);
                --passes_left;
                double moved = 0.0;
                // The pass reads wx only at the coordinates after the one
                // that moves (they come in increasing order), and the next
                // pass forms wx afresh: a move updates the entries after
                // its coordinate at once, and those up to it only after a
                // pass that ends the lasso. Each entry of wx then takes the
                // moves in their order all the same (the ones before it
                // first, those from it on last), so wx is that of a
                // move-by-move update, bit for bit.
                later.clear();
                for (int t = 0; t < ni; ++t) {
                    const int i = coord(t);
                    if (i == j) continue;
                    const double c = shrink(rj[i] - wx[i] + xj[i], pen);
                    const double delta = c - xj[i];
                    if (delta != 0.0) {
                        xj[i] = c;
                        axpy(k - i - 1, delta, b.W.data() + K * i + i + 1, wx.data() + i + 1);
                        later.emplace_back(i, delta);
                        count(k - i - 1);
                        moved = std::max(moved, std::fabs(delta));
                    }
                }
                count(ni);
                if (moved < thr_lasso_ || passes_left <= 0) {
                    for (const auto& m : later) {
                        axpy(m.first + 1, m.second, b.W.data() + K * m.first, wx.data());
                        count(m.first + 1);
                    }
                }
                if (moved < thr_lasso_) break;
                act.clear();
                for (int t = 0; t < ni; ++t)
                    if (coord(t) != j && xj[coord(t)] != 0.0) act.push_back(coord(t));
            }
            // the column's coefficients back to their sparse store, the
            // dense copy cleared (a coefficient is nonzero only at a
            // coordinate of the regression)
            xrow[j].clear();
            xval[j].clear();
            for (int t = 0; t < ni; ++t) {
                const int i = coord(t);
                if (xj[i] != 0.0) {
                    xrow[j].push_back(i);
                    xval[j].push_back(xj[i]);
                    xj[i] = 0.0;
                }
            }
            // the new column of W (its diagonal entry stays 1)
            wx[j] = 1.0;
            double* wj = b.W.data() + K * j;
            double change = 0.0;
            for (int a = 0; a < k; ++a) change += std::fabs(wx[a] - wj[a]);
            dw = std::max(dw, change);
            for (int a = 0; a < k; ++a) {
                wj[a] = wx[a];
                b.W[at(j, a, k)] = wx[a];
            }
            count(2.0 * k);
        }
        if (dw <= shr_) break;
    }
    // T as glassoFast forms it: column j is -X_j / (1 - w_j'X_j) off the
    // diagonal and 1 / (1 - w_j'X_j) on it, then the two triangles averaged
    // ((T_ij + T_ji) / 2, a missing entry counting as 0). The sum w_j'X_j
    // over the nonzero coefficients is the dense one: the zero terms add
    // nothing.
    std::vector<double> diag(K);
    std::vector<std::pair<std::size_t, double>> trip;  // (row + K col, value)
    for (int j = 0; j < k; ++j) {
        double s = 0.0;
        for (std::size_t e = 0; e < xrow[j].size(); ++e)
            s += xval[j][e] * b.W[at(xrow[j][e], j, k)];
        const double tmp = 1.0 / (1.0 - s);
        diag[j] = tmp;
        for (std::size_t e = 0; e < xrow[j].size(); ++e) {
            const std::size_t i = static_cast<std::size_t>(xrow[j][e]);
            const double v = -tmp * xval[j][e];
            trip.emplace_back(i + K * j, v);
            trip.emplace_back(static_cast<std::size_t>(j) + K * i, v);
        }
    }
    std::sort(trip.begin(), trip.end(),
              [](const std::pair<std::size_t, double>& x,
                 const std::pair<std::size_t, double>& y) { return x.first < y.first; });
    count(3.0 * static_cast<double>(trip.size()) + k);
    b.tstart.assign(K + 1, 0);
    std::size_t e = 0;
    for (int j = 0; j < k; ++j) {
        const std::size_t end = K * (static_cast<std::size_t>(j) + 1);
        bool diag_done = false;
        auto put_diag = [&]() {
            b.trow.push_back(j);
            b.tval.push_back(diag[j]);
            diag_done = true;
        };
        while (e < trip.size() && trip[e].first < end) {
            const int i = static_cast<int>(trip[e].first % K);
            double v = trip[e].second;
            ++e;
            if (e < trip.size() && trip[e].first == trip[e - 1].first) v = v + trip[e++].second;
            v = v / 2;
            if (!diag_done && i > j) put_diag();
            if (v != 0.0) {
                b.trow.push_back(i);
                b.tval.push_back(v);
            }
        }
        if (!diag_done) put_diag();
        b.tstart[j + 1] = static_cast<int>(b.trow.size());
    }
    return sweeps;
}

// The Cholesky factor L of the symmetric A (n x n, read from its lower
// triangle), in place in the lower triangle, by panels of 64 columns: each
// panel factored, the rows below it solved, the block after it updated,
// the work counted between panels, so that the poll is asked during the
// factorisation of a large block too. False when A is not positive
// definite (a pivot fails).
bool Tuner::factor(double* a, int n) {
    Eigen::Map<Eigen::MatrixXd> A(a, n, n);
    constexpr int panel = 64;
    for (int k = 0; k < n; k += panel) {
        const int b = std::min(panel, n - k);
        const int r = n - k - b;
        Eigen::Ref<Eigen::MatrixXd> A11 = A.block(k, k, b, b);
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(A11);
        if (llt.info() != Eigen::Success) return false;
        if (r > 0) {
            auto A21 = A.block(k + b, k, r, b);
            A11.triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(A21);
            A.block(k + b, k + b, r, r).selfadjointView<Eigen::Lower>().rankUpdate(A21, -1.0);
        }
        count(static_cast<double>(b) * b * b / 3 + static_cast<double>(r) * b * b +
              static_cast<double>(r) * r * b / 2);
    }
    return true;
}

// log det T of a block by its Cholesky factor: sparse (fill-reducing
// order) while the graph has at most 10 edges per variable, dense beyond,
// where fill-in takes the sparse factor's advantage away. NaN when T is
// not positive definite.
double Tuner::logdet_T(const Block& b) {
    const int k = b.k();
    const int nnz = b.tstart[k];
    if (nnz - k <= 20 * k) {
        Eigen::Map<const Eigen::SparseMatrix<double>> T(
            k, k, nnz, b.tstart.data(), b.trow.data(), b.tval.data());
        Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower,
                             Eigen::AMDOrdering<int>> llt(T);
        count(static_cast<double>(nnz) * 20);
        if (llt.info() != Eigen::Success) return std::nan("");
        const Eigen::SparseMatrix<double> L = llt.matrixL();
        count(static_cast<double>(L.nonZeros()) * 10);
        double s = 0.0;
        for (int a = 0; a < k; ++a) {
            const double d = L.coeff(a, a);
            if (!(d > 0.0) || !std::isfinite(d)) return std::nan("");
            s += std::log(d);
        }
        return 2.0 * s;
    }
    scratch_.assign(static_cast<std::size_t>(k) * k, 0.0);
    for (int j = 0; j < k; ++j)
        for (int e = b.tstart[j]; e < b.tstart[j + 1]; ++e)
            scratch_[at(b.trow[e], j, k)] = b.tval[e];
    Eigen::Map<Eigen::MatrixXd> M(scratch_.data(), k, k);
    if (!factor(scratch_.data(), k)) return std::nan("");
    double s = 0.0;
    for (int a = 0; a < k; ++a) {
        const double d = M(a, a);
        if (!(d > 0.0) || !std::isfinite(d)) return std::nan("");
        s += std::log(d);
    }
    return 2.0 * s;
}

// The likelihood term tr(R T) - log det T of the blocks (a variable alone
// has T_jj = 1: 1 - 0), ||T||_off (both triangles) and the edges; loss =
// Inf when a block is not positive definite.
void Tuner::loss_of(const std::vector<Block>& bl, double& loss, double& off,
                    int& edges) {
    int alone = p_;
    loss = 0.0;
    off = 0.0;
    edges = 0;
    bool pd = true;
    for (const Block& b : bl) {
        const int k = b.k();
        alone -= k;
        double tr = 0.0;
        for (int c = 0; c < k; ++c)
            for (int e = b.tstart[c]; e < b.tstart[c + 1]; ++e) {
                const int a = b.trow[e];
                const double t = b.tval[e];
                tr += r_at(b.idx[a], b.idx[c]) * t;
                if (a != c) {
                    off += std::fabs(t);
                    if (a < c) ++edges;
                }
            }
        if (!pd) continue;
        const double ld = logdet_T(b);
        if (std::isnan(ld)) pd = false;
        loss += tr - ld;
    }
    loss = pd ? loss + alone : pos_inf;
}

// A floor of the likelihood term tr(R T) - log det T of the blocks that
// needs no factorisation: log det T <= sum_j log T_jj for a positive
// definite T (Hadamard's inequality). +Inf where a diagonal entry is not
// positive: T is then not positive definite, and its term is +Inf too.
// Where the criterion with this floor is already above the best, the
// point cannot be chosen, and its log det (a factorisation of each block,
// whose fill-in makes it nearly dense on the graphs of thousands of
// variables and tens of edges each that n << p gives) is not needed.
double Tuner::loss_floor(const std::vector<Block>& bl) {
    double lower = p_;
    for (const Block& b : bl) {
        const int k = b.k();
        lower -= k;
        for (int c = 0; c < k; ++c)
            for (int e = b.tstart[c]; e < b.tstart[c + 1]; ++e) {
                const int a = b.trow[e];
                const double t = b.tval[e];
                lower += r_at(b.idx[a], b.idx[c]) * t;
                if (a == c) {
                    if (!(t > 0.0)) return pos_inf;
                    lower -= std::log(t);
                }
            }
        count(b.tstart[k]);
    }
    return lower;
}

// max |W_ij - R_ij| off the diagonal: within the blocks from their W, across
// them (where W_ij = 0) the largest |R_ij| between two components.
double Tuner::dual_gap() const {
    double m = 0.0;
    for (int j = 1; j < p_; ++j) {
        const double* c = rcol(j);
        const int cj = comp_[j];
        for (int i = 0; i < j; ++i)
            if (cj < 0 || comp_[i] != cj) m = std::max(m, std::fabs(c[i]));
    }
    for (const Block& b : blocks_) {
        const int k = b.k();
        for (int c = 0; c < k; ++c)
            for (int a = 0; a < c; ++a)
                m = std::max(m, std::fabs(b.W[at(a, c, k)] - r_at(b.idx[a], b.idx[c])));
    }
    return m;
}

// R ~ Z Z' by a pivoted Cholesky factorisation, stopped once the largest
// diagonal entry of the remainder is below 1e-12. The remainder is positive
// semidefinite, so log det(s w + (1 - s) Z Z') is at most log det(s w +
// (1 - s) R) and the bounds built on it stay lower bounds. Worth it only
// while the rank is at most p / 2 (fewer observations than variables).
bool Tuner::low_rank() {
    if (z_tried_) return z_rank_ >= 0;
    z_tried_ = true;
    const int p = p_;
    const int mmax = p / 2;
    std::vector<double> d(p);
    for (int i = 0; i < p; ++i) d[i] = r_at(i, i);
    std::vector<char> done(p, 0);
    int m = 0;
    for (;;) {
        int piv = -1;
        double big = 1e-12;
        for (int i = 0; i < p; ++i)
            if (!done[i] && d[i] > big) {
                big = d[i];
                piv = i;
            }
        if (piv < 0) break;
        if (m >= mmax) {
            std::vector<double>().swap(Z_);
            return false;
        }
        Z_.resize(static_cast<std::size_t>(p) * (m + 1));
        double* z = Z_.data() + at(0, m, p);
        const double sq = std::sqrt(big);
        for (int i = 0; i < p; ++i) {
            if (done[i]) {
                z[i] = 0.0;
                continue;
            }
            double v = r_at(i, piv);
            for (int t = 0; t < m; ++t) v -= Z_[at(i, t, p)] * Z_[at(piv, t, p)];
            z[i] = v / sq;
        }
        count(static_cast<double>(p) * m);
        z[piv] = sq;
        done[piv] = 1;
        for (int i = 0; i < p; ++i)
            if (!done[i]) d[i] -= z[i] * z[i];
        ++m;
    }
    z_rank_ = m;
    return true;
}

// log det w and M = Z' w^-1 Z for the blocks' W (w = 1 on a variable
// alone), from the Cholesky factor of each block.
void Tuner::dual_factor() {
    dual_ready_ = true;
    dual_failed_ = false;
    const int m = z_rank_;
    Eigen::Map<const Eigen::MatrixXd> Z(Z_.data(), p_, m);
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(m, m);
    std::vector<char> in_block(p_, 0);
    double ld = 0.0;
    for (const Block& b : blocks_) {
        const int k = b.k();
        scratch_.assign(b.W.begin(), b.W.end());
        Eigen::Map<Eigen::MatrixXd> Wb(scratch_.data(), k, k);
        if (!factor(scratch_.data(), k)) {
            dual_failed_ = true;
            return;
        }
        Eigen::MatrixXd Zb(k, m);
        for (int a = 0; a < k; ++a) {
            Zb.row(a) = Z.row(b.idx[a]);
            in_block[b.idx[a]] = 1;
        }
        Wb.triangularView<Eigen::Lower>().solveInPlace(Zb);
        count(static_cast<double>(k) * k * m);
        M.selfadjointView<Eigen::Lower>().rankUpdate(Zb.transpose());
        count(static_cast<double>(k) * m * m);
        for (int a = 0; a < k; ++a) ld += std::log(Wb(a, a));
    }
    for (int v = 0; v < p_; ++v)
        if (!in_block[v]) M.selfadjointView<Eigen::Lower>().rankUpdate(Z.row(v).transpose());
    count(static_cast<double>(p_) * m * m);
    dual_logdet_ = 2.0 * ld;
    dual_M_.resize(static_cast<std::size_t>(m) * m);
    Eigen::Map<Eigen::MatrixXd>(dual_M_.data(), m, m) = M.selfadjointView<Eigen::Lower>();
}

// log det W for W = s w + (1 - s) R, s = min(1, r / dev), dev the gap of
// dual_gap(): W has unit diagonal, |W_ij - R_ij| <= r off it, and is
// positive definite as w is, so it is feasible for the lasso's dual at r.
// -Inf when a factor fails. With R of low rank, by the determinant lemma,
//   log det(s w + (1 - s) Z Z') = p log s + log det w
//                                 + log det(I + (1 - s)/s Z' w^-1 Z);
// otherwise W is formed and factored whole.
double Tuner::feasible_logdet(double r, double dev) {
    const double s = dev > r ? r / dev : 1.0;
    if (low_rank()) {
        if (!dual_ready_) dual_factor();
        if (dual_failed_) return neg_inf;
        if (s == 1.0) return dual_logdet_;
        const int m = z_rank_;
        scratch_.resize(static_cast<std::size_t>(m) * m);
        Eigen::Map<Eigen::MatrixXd> A(scratch_.data(), m, m);
        A = Eigen::Map<const Eigen::MatrixXd>(dual_M_.data(), m, m) * ((1 - s) / s);
        A.diagonal().array() += 1.0;
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(A);
        count(static_cast<double>(m) * m * m / 3);
        if (llt.info() != Eigen::Success) return neg_inf;
        double la = 0.0;
        for (int a = 0; a < m; ++a) la += std::log(A(a, a));
        return p_ * std::log(s) + dual_logdet_ + 2.0 * la;
    }
    const std::size_t P = static_cast<std::size_t>(p_);
    scratch_.resize(P * P);
    for (int j = 0; j < p_; ++j) {
        const double* c = rcol(j);
        for (int i = 0; i <= j; ++i) {
            const double v = (1 - s) * c[i];
            scratch_[at(i, j, p_)] = v;
            scratch_[at(j, i, p_)] = v;
        }
    }
    for (const Block& b : blocks_) {
        const int k = b.k();
        for (int c = 0; c < k; ++c)
            for (int a = 0; a < k; ++a)
                scratch_[at(b.idx[a], b.idx[c], p_)] += s * b.W[at(a, c, k)];
    }
    for (int v = 0; v < p_; ++v) scratch_[at(v, v, p_)] = 1.0;
    Eigen::Map<Eigen::MatrixXd> W(scratch_.data(), p_, p_);
    if (!factor(scratch_.data(), p_)) return neg_inf;
    double ld = 0.0;
    for (int a = 0; a < p_; ++a) {
        const double d = W(a, a);
        if (!(d > 0.0) || !std::isfinite(d)) return neg_inf;
        ld += std::log(d);
    }
    return 2.0 * ld;
}

// The zero-constrained maximum-likelihood fit on a graph (edges i < j),
// one component of the graph at a time, each from a cold start.
std::vector<Block> Tuner::refit(const std::vector<std::pair<int, int>>& edges) {
    UnionFind uf(p_);
    for (const auto& e : edges) uf.unite(e.first, e.second);
    std::vector<Block> fitted;
    std::vector<int> place(p_, 0), block(p_, -1);
    for (auto& g : groups_of(uf, p_)) {
        fitted.emplace_back();
        fitted.back().idx.swap(g);
        const int q = static_cast<int>(fitted.size()) - 1;
        for (int a = 0; a < fitted.back().k(); ++a) {
            place[fitted.back().idx[a]] = a;
            block[fitted.back().idx[a]] = q;
        }
    }
    std::vector<std::vector<std::vector<int>>> nbr(fitted.size());
    for (std::size_t q = 0; q < fitted.size(); ++q) nbr[q].resize(fitted[q].k());
    for (const auto& e : edges) {
        const int q = block[e.first];
        nbr[q][place[e.first]].push_back(place[e.second]);
        nbr[q][place[e.second]].push_back(place[e.first]);
    }
    for (std::size_t q = 0; q < fitted.size(); ++q) {
        for (auto& v : nbr[q]) std::sort(v.begin(), v.end());
        solve(fitted[q], 0.0, &nbr[q], false);
        std::vector<double>().swap(fitted[q].W);
    }
    return fitted;
}

// R_ and the scale sdv_ from S (its upper triangle; the lower one is not
// read) or from the centred data X (S = X'X / (n - 1), never formed: the
// correlation of two columns is their inner product over their norms, a
// column block of products at a time); rmax, the largest |R_ij| off the
// diagonal, and sabs, the sum of |R_ij| off it.
void Tuner::correlations(Result&, double& rmax, double& sabs) {
    const int p = p_;
    const std::size_t P = static_cast<std::size_t>(p);
    R_.assign(packed(p), 0.0);
    sdv_.resize(P);
    rmax = 0.0;
    sabs = 0.0;
    if (pb_.S) {
        for (int j = 0; j < p; ++j) sdv_[j] = std::sqrt(pb_.S[at(j, j, p)]);
        for (int j = 0; j < p; ++j) {
            double* c = R_.data() + packed(j);
            for (int i = 0; i < j; ++i) c[i] = pb_.S[at(i, j, p)] / (sdv_[i] * sdv_[j]);
            c[j] = 1.0;
            count(j);
        }
    } else {
        const int n = static_cast<int>(pb_.n);
        Eigen::Map<const Eigen::MatrixXd> X(pb_.X, n, p);
        Eigen::VectorXd norm(p);
        for (int j = 0; j < p; ++j) {
            // (free of overflow and underflow whatever the data's units)
            norm[j] = X.col(j).stableNorm();
            sdv_[j] = norm[j] / std::sqrt(pb_.n - 1);
        }
        count(static_cast<double>(n) * p);
        // Z = X diag(1 / norm); R[0..j, j] = Z[, 0..j]' z_j, a block of
        // columns against all the columns up to it at a time.
        Eigen::MatrixXd Z = X * norm.cwiseInverse().asDiagonal();
        constexpr int cb = 256;
        Eigen::MatrixXd G;
        for (int j0 = 0; j0 < p; j0 += cb) {
            const int w = std::min(cb, p - j0);
            const int rows = j0 + w;
            G.resize(rows, w);
            G.noalias() = Z.leftCols(rows).transpose() * Z.middleCols(j0, w);
            for (int c = 0; c < w; ++c) {
                const int j = j0 + c;
                double* col = R_.data() + packed(j);
                for (int i = 0; i < j; ++i) col[i] = G(i, c);
                col[j] = 1.0;
            }
            count(static_cast<double>(rows) * w * n);
        }
    }
    for (int j = 0; j < p; ++j) {
        const double* c = rcol(j);
        for (int i = 0; i < j; ++i) {
            sabs += 2 * std::fabs(c[i]);
            rmax = std::max(rmax, std::fabs(c[i]));
        }
    }
}

void Tuner::run(Result& out) {
    const int p = p_;
    const std::size_t P = static_cast<std::size_t>(p);
    const double n = pb_.n;
    double rmax = 0.0, sabs = 0.0;
    correlations(out, rmax, sabs);
    comp_.assign(P, -1);
    loc_.assign(P, 0);
    // glassoFast's tolerances for the whole matrix: of the change of a
    // column of W in a sweep, and of a coefficient in a pass
    shr_ = p > 1 ? pb_.thr * sabs / (p - 1) : 0.0;
    thr_lasso_ = std::max(shr_ / p, 2 * 1.1e-16);
    const int nrho = rmax > 0 ? pb_.nrho : 1;
    std::vector<double> grid(nrho);
    for (int k = 0; k < nrho; ++k) grid[k] = rmax > 0 ? rmax * pb_.factors[k] : 0.0;
    const double rho_min = grid[nrho - 1];
    // tr(S Theta) - log det Theta is that of Theta_R on R plus sum(log S_jj)
    double sld = 0.0;
    for (int j = 0; j < p; ++j) sld += std::log(sdv_[j] * sdv_[j]);

    // With n > p, no estimate has a likelihood term below that of S^-1,
    // p + log det S; and the refit of a graph exists while R is positive
    // definite (a squared pivot of its factor, a conditional variance on
    // the scale of R, below 1e-8 is taken for collinear variables).
    double fit_min = neg_inf;
    bool full_rank = false;
    if (n > p) {
        // (the factorisation reads the lower triangle only)
        scratch_.assign(P * P, 0.0);
        for (int j = 0; j < p; ++j)
            for (int i = j; i < p; ++i) scratch_[at(i, j, p)] = r_at(i, j);
        Eigen::Map<Eigen::MatrixXd> M(scratch_.data(), p, p);
        if (factor(scratch_.data(), p)) {
            double ld = 0.0, small = pos_inf;
            bool finite = true;
            for (int a = 0; a < p; ++a) {
                const double d = M(a, a);
                if (!(d > 0.0) || !std::isfinite(d)) finite = false;
                small = std::min(small, d);
                ld += std::log(d);
            }
            if (finite) {
                full_rank = small * small > 1e-8;
                if (pb_.stop_early) fit_min = n * (p + 2.0 * ld + sld);
            }
        }
        std::vector<double>().swap(scratch_);
        out.collinear = !full_rank && pb_.refit;
    }
    double floor_lasso = neg_inf;
    const double per_edge = std::log(n) + 4 * pb_.gamma * std::log(static_cast<double>(p));
    bool have_best = false;
    double best = 0.0;
    std::vector<std::pair<int, int>> prev;
    bool have_prev = false;
    auto record_best = [&](const std::vector<Block>& bl) {
        out.row.clear();
        out.col.clear();
        out.val.clear();
        std::vector<int> blk(p, -1), pl(p, 0);
        for (std::size_t q = 0; q < bl.size(); ++q)
            for (int a = 0; a < bl[q].k(); ++a) {
                blk[bl[q].idx[a]] = static_cast<int>(q);
                pl[bl[q].idx[a]] = a;
            }
        for (int c = 0; c < p; ++c) {
            if (blk[c] < 0) {
                out.row.push_back(c);
                out.col.push_back(c);
                out.val.push_back(1.0 / (sdv_[c] * sdv_[c]));
                continue;
            }
            const Block& b = bl[blk[c]];
            const int lc = pl[c];
            for (int e = b.tstart[lc]; e < b.tstart[lc + 1]; ++e) {
                const int a = b.idx[b.trow[e]];
                if (a > c) continue;
                out.row.push_back(a);
                out.col.push_back(c);
                out.val.push_back(b.tval[e] / (sdv_[a] * sdv_[c]));
            }
        }
    };

    // The exact end is followed while it is affordable (exact); `rises`
    // counts the scored points in a row since the best that did not
    // improve on it.
    bool exact = true;
    int rises = 0;
    const bool by_rises = pb_.rises > 0;
    for (int k = 0; k < nrho; ++k) {
        const double r = grid[k];
        const double work0 = work_;
        int sweeps = 0;
        // At the largest correlation no edge enters: the lasso's solution
        // is the identity, and so is the refit of the empty graph.
        if (k > 0) {
            // Where the exact end is given up at this point and the
            // criterion has already risen `rises` times, the grid ends here:
            // the blocks are not even built.
            const bool end_if_big = exact && by_rises && rises >= pb_.rises;
            int limit = pb_.block_max > 0 ? pb_.block_max : p;
            if (end_if_big && pb_.exact_max > 0) limit = std::min(limit, pb_.exact_max);
            const int big = components_upto(r, limit);
            if (big > limit) {
                out.grid_rho.push_back(r);
                out.grid_edges.push_back(-1);
                out.grid_sweeps.push_back(0);
                out.grid_largest.push_back(big);
                out.grid_score.push_back(std::nan(""));
                const bool budget = pb_.block_max > 0 && big > pb_.block_max;
                out.grid_status.push_back(budget ? point_budget : point_stopped);
                out.grid_work.push_back(work_ - work0);
                if (exact && pb_.exact_max > 0 && big > pb_.exact_max) out.exact_from = k;
                out.end = budget && !end_if_big ? end_budget : end_rises;
                prog_.rest(nrho - k);
                break;
            }
            if (exact && pb_.exact_max > 0 && big > pb_.exact_max) {
                exact = false;
                out.exact_from = k;
            }
            for (Block& b : blocks_) sweeps = std::max(sweeps, solve(b, r, nullptr, true));
        }
        dual_ready_ = false;
        int ne = 0;
        for (const Block& b : blocks_) ne += (b.tstart[b.k()] - b.k()) / 2;
        int largest = 0;
        for (const Block& b : blocks_) largest = std::max(largest, b.k());
        out.grid_rho.push_back(r);
        out.grid_edges.push_back(ne);
        out.grid_sweeps.push_back(sweeps);
        out.grid_largest.push_back(largest);
        auto close_point = [&](double score, int status) {
            out.grid_score.push_back(score);
            out.grid_status.push_back(status);
            out.grid_work.push_back(work_ - work0);
        };
        // this graph and the denser ones below it are scored as the lasso
        // left them: none of them is refitted
        const bool lasso_rest = !pb_.refit || !full_rank || p + ne >= n;
        const double floor_k = lasso_rest ? std::max(fit_min, floor_lasso) : fit_min;
        // Refitted or not, this graph's criterion is at least floor_k + ne
        // per_edge: once that exceeds the best value, neither this graph nor
        // the denser ones below it can win.
        if (have_best && floor_k + ne * per_edge > best) {
            close_point(std::nan(""), point_stopped);
            out.end = end_bound;
            prog_.rest(nrho - k);
            break;
        }
        const bool refitted = pb_.refit && full_rank && p + ne < n;
        std::vector<std::pair<int, int>> edges;
        if (refitted) {
            for (const Block& b : blocks_)
                for (int c = 0; c < b.k(); ++c)
                    for (int e = b.tstart[c]; e < b.tstart[c + 1]; ++e)
                        if (b.trow[e] < c) edges.emplace_back(b.idx[b.trow[e]], b.idx[c]);
            std::sort(edges.begin(), edges.end());
            // the refit depends on the graph only: the previous point's
            // graph has the same fit and score, which cannot beat the best
            if (have_prev && edges == prev) {
                close_point(std::nan(""), point_same);
                prog_.point();
                continue;
            }
        }
        have_prev = refitted;
        if (refitted) prev = edges;
        double score, loss = 0.0, off = 0.0;
        std::vector<Block> fitted;
        // A graph scored as the lasso left it whose criterion is above the
        // best by the floor of loss_floor() is a rise that cannot be
        // chosen: where the grid may end early, its exact value is formed
        // only if a floor of the grid below needs it (`above` until then);
        // the whole grid (stop_early false) has every value.
        bool above = false;
        if (refitted && ne > 0) {
            fitted = refit(edges);
            double l2, o2;
            int e2;
            loss_of(fitted, l2, o2, e2);
            score = std::isfinite(l2) ? n * (l2 + sld) + e2 * per_edge : pos_inf;
        } else if (pb_.stop_early && have_best &&
                   n * (loss_floor(blocks_) + sld) + ne * per_edge >= best) {
            above = true;
            score = std::nan("");
        } else {
            loss_of(blocks_, loss, off, ne);
            score = std::isfinite(loss) ? n * (loss + sld) + ne * per_edge : pos_inf;
        }
        auto exact_score = [&]() {
            if (!above) return;
            above = false;
            loss_of(blocks_, loss, off, ne);
            score = std::isfinite(loss) ? n * (loss + sld) + ne * per_edge : pos_inf;
            out.grid_score.back() = score;
            out.grid_status.back() = point_lasso;
        };
        close_point(score, above ? point_above : refitted ? point_refit : point_lasso);
        if (above) {
            ++rises;
        } else if (std::isfinite(score)) {
            rises = have_best && score >= best ? rises + 1 : 0;
        }
        if (!above && std::isfinite(score) && (!have_best || score < best)) {
            have_best = true;
            best = score;
            out.rho = r;
            out.k = k;
            record_best(refitted && ne > 0 ? fitted : blocks_);
        } else if (exact && pb_.stop_early && lasso_rest && have_best && k < nrho - 1 &&
                   (above || std::isfinite(score))) {
            // A graph worse than the best, with the rest of the grid scored
            // unrefitted: a floor of their likelihood terms may end the grid.
            double dev = -1.0;
            auto gap = [&]() {
                if (dev < 0) dev = dual_gap();
                return dev;
            };
            // From this point's dual solution alone (it is at most n sld,
            // by Hadamard's inequality, so it is formed only where it could
            // beat fit_min and end the grid).
            if (n * sld > fit_min && n * sld + ne * per_edge > best)
                floor_lasso = std::max(floor_lasso,
                                       n * (feasible_logdet(rho_min, gap()) + sld));
            // Where that fails, the far tighter one from this point's
            // solution as well, once the graphs have more than 2p edges:
            // the lasso's optimal value F(rho) is concave in rho with slope
            // ||Theta_rho||_off, and the loss L = F - rho F' of its
            // solution falls with rho, so for r < rho_min
            //   L(rho') >= L(rho_min) >= (rho_min F(r) - r F(rho_min)) / (rho_min - r)
            // at every rho' >= rho_min, with F(rho_min) at most this
            // point's objective at rho_min and F(r) at least p + log det W
            // of a point W feasible for the dual at r.
            if (std::max(fit_min, floor_lasso) + ne * per_edge <= best && ne > 2 * p)
                exact_score();
            if (std::max(fit_min, floor_lasso) + ne * per_edge <= best && ne > 2 * p &&
                std::isfinite(score)) {
                const double loss_k = (score - ne * per_edge) / n - sld;
                const double target = (best - ne * per_edge) / n - sld;
                const double upper = loss_k + rho_min * off;
                double bound = neg_inf;
                if (std::isfinite(upper)) {
                    for (double f : {0.7, 0.45}) {
                        const double rr = f * rho_min;
                        bound = std::max(bound, (rho_min * (p + feasible_logdet(rr, gap())) -
                                                 rr * upper) / (rho_min - rr));
                        if (bound > target) break;
                    }
                }
                floor_lasso = std::max(floor_lasso, n * (bound + sld));
            }
            out.grid_work.back() = work_ - work0;
            if (std::max(fit_min, floor_lasso) + ne * per_edge > best) {
                out.end = end_bound;
                prog_.rest(nrho - k);
                break;
            }
        }
        prog_.point();
        // beyond the exact end's reach, the end after `rises` points in a
        // row without improvement
        if (!exact && by_rises && rises >= pb_.rises && k < nrho - 1) {
            out.end = end_rises;
            prog_.rest(nrho - k - 1);
            break;
        }
    }
    if (!have_best) return;
    out.found = true;
    out.score = best;
}

}  // namespace

void tune(const Problem& pb, Progress& prog, Result& out) {
    Tuner(pb, prog).run(out);
}

}  // namespace glp
}  // namespace mavrek
