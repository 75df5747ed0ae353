// The D-trace path from data factors, for fewer observations than
// variables.
//
// With A_g = Z_g'Z_g (Z_g the centred, scaled data of group g, n_g x p) and
// B = A1 - A2, the gradient of L(D) = 1/2 <D, A2 D A1> - <B, D> at a
// symmetric D is
//   G = 1/2 (A2 D A1 + A1 D A2) - B = Z' K Z,   Z = [Z1; Z2] (N x p),
//   K = [ -I  M'/2 ; M/2  I ],  M = Z2 D Z1' (n2 x n1),
// so the whole gradient is the product of Z' with Y = K Z (N x p, formed in
// O(N^2 p) from M): a check of the optimality conditions over all
// p(p+1)/2 entries costs N p(p+1)/2 multiply-adds by blocks of columns and
// N p memory, and the covariance matrices are never formed. The same
// gradient in another order of sums: the results agree with the dense
// path's to rounding.
//
// Coordinate moves only ever touch the entries of a working set, whose
// variables (the set E) are a part of the p at the penalties a criterion
// can select. On D supported on E x E the loss involves only the blocks
// A_g[E, E], so the moves are those of coordinate descent on the dense
// problem of the |E| variables (with W = A2_E D and V = A1_E D kept up to
// date, as in the dense path), whose blocks are computed from the data as
// variables join E. After the sweeps, the check over all entries adds those
// that violate their condition and the sweeps resume, so the result is
// exact whatever the working set was; the strong rule, screened with the
// gradient of the last check, proposes the entries of the next penalty.
//
// No finite minimum. When n1 + n2 is small against p the quadratic part
// <D, A2 D A1> = ||Z2 D Z1'||_F^2 vanishes on a large subspace of symmetric
// matrices, to which B is in general not orthogonal: below some
// lambda_inf > 0 there is a direction U with Z2 U Z1' = 0 and
// <B, U> > lambda ||U||_1, along which the penalised loss falls without
// bound. Multiplying the optimality conditions by a minimiser D gives
//   <D, A2 D A1> = <B, D> - lambda ||D||_1,
// so the ratio of the two sides is 1 at a finite minimum, while on iterates
// that run off along U the quadratic part stays bounded and the linear side
// grows with ||D||: the ratio falls towards 0. A penalty whose iterates
// have grown far beyond where the penalty started with that ratio small is
// reported as having no finite minimum, and so is every smaller penalty
// (the same U serves them).
#include "workflow/solvers/lowrank_path.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace mavrek {
namespace lrp {

namespace {

using idx = std::ptrdiff_t;
using Mat = Eigen::MatrixXd;
using CMap = Eigen::Map<const Eigen::MatrixXd>;
using Pair = std::pair<idx, idx>;  // global (i, j), i <= j

// As in the dense path: an entry whose condition holds to this fraction of
// the tolerance is not moved; sweeps over the nonzero entries between two
// sweeps over the working set stop once they cut the violation to this
// fraction; rounds of sweeps and checks per penalty.
constexpr double settled = 0.3;
constexpr double inner_reduction = 0.1;
constexpr int max_rounds = 20;
// Columns per block of the full check (its products and their memory,
// p x check_block per factor).
constexpr idx check_block = 256;
// No finite minimum: after at least min_sweeps sweeps of a penalty, the
// quadratic part below ratio_small times the linear side, on an iterate
// whose l1 norm exceeds growth times that of the penalty's start (and 1).
constexpr double min_sweeps = 10;
constexpr double ratio_small = 0.2;
constexpr double growth = 5.0;
// Work every penalty may spend on its moves whatever its checks cost (a
// few tenths of a second, or ten thousand checks where those cost less),
// so that small problems are not cut short.
constexpr double min_budget = 2e8;

bool column_order(const Pair& x, const Pair& y) {
    return x.second != y.second ? x.second < y.second : x.first < y.first;
}

class Solver {
public:
    Solver(const Data& d, const Settings& set, path::Poll& poll,
           path::Progress* progress)
        : set_(set), clock_(poll), progress_(progress), p_(d.p), n1_(d.n1),
          n2_(d.n2), Z1_(d.Z1, d.n1, d.p), Z2_(d.Z2, d.n2, d.p),
          loc_(d.p, -1), Z_(d.n1 + d.n2, d.p) {
        Z_.topRows(n1_) = Z1_;
        Z_.bottomRows(n2_) = Z2_;
        fly_ = set.icw == nullptr && set.icw_m1 > 0.0 && set.icw_m2 > 0.0;
        if (fly_) {
            // the diagonals as prepare() forms them
            d1_ = Z1_.colwise().squaredNorm().transpose();
            d2_ = Z2_.colwise().squaredNorm().transpose();
        }
        check_cost_ = static_cast<double>(n1_ + n2_) * p_ * (p_ + 1) / 2;
    }

    void run(const double* lambda, int nlambda, Output& out) {
        // the gradient at zero is -B: the candidates of the first penalty
        full_check(lambda[0], 0.0, lambda[0], true);
        for (int k = 0; k < nlambda; ++k) {
            const double lam = lambda[k];
            sweeps_ = moves_ = passes_ = 0;
            pen_start_ = clock_.total;
            overflow_ = false;
            for (const Pair& c : cand_) add_ws(c);
            grow();
            norm0_ = l1norm();
            const double tol_abs = set_.tol * lam;
            skip_ = settled * tol_abs;
            const double next =
                k + 1 < nlambda
                    ? std::max(0.0, std::min(lambda[k + 1], 2.0 * lambda[k + 1] - lam))
                    : -1.0;
            Status status = converged;
            double v = 0.0;
            for (int round = 0;; ++round) {
                if (overflow_) status = budget;
            if (!ws_.empty() && status == converged) status = solve_ws(lam, tol_abs);
                v = full_check(lam, tol_abs, next, false);
                ++passes_;
                const bool added = !pending_.empty();
                for (const Pair& c : pending_) add_ws(c);
                pending_.clear();
                grow();
                if (overflow_) status = budget;
                if (status != converged) break;
                if (!added && (v <= tol_abs || round + 1 >= max_rounds)) break;
            }
            record(k, lam, v, status, out);
            if (status == unbounded) {
                for (int k2 = k + 1; k2 < nlambda; ++k2) {
                    sweeps_ = moves_ = passes_ = 0;
                    record(k2, lambda[k2], v * lam / lambda[k2], unbounded, out);
                }
                return;
            }
            if (status == budget && set_.stop_at_failure) return;
        }
    }

private:
    const Settings& set_;
    path::WorkClock clock_;
    path::Progress* progress_;
    idx p_, n1_, n2_;
    CMap Z1_, Z2_;
    std::vector<idx> vars_;  // the set E, in the order of joining
    std::vector<idx> loc_;   // position in E, -1 outside
    Mat Z_;                  // [Z1; Z2]
    idx e_ = 0;              // |E| of the blocks below
    // e x e blocks: A1_E, A2_E, D, W = A2_E D, V = A1_E D, working-set flags
    std::vector<double> A1_, A2_, D_, W_, V_;
    std::vector<char> inws_;
    std::vector<Pair> ws_, pend_ws_;
    std::vector<int> colnnz_;
    std::vector<idx> nodes_;  // positions in E of the nonzero columns of D
    std::vector<double> wrow_, vrow_;  // the held row of W and V over nodes_
    idx held_ = -1;
    std::vector<Pair> cand_, cand_next_, pending_;
    double check_cost_ = 0.0, pen_start_ = 0.0;
    double sweeps_ = 0, moves_ = 0, passes_ = 0, skip_ = 0, norm0_ = 0;
    double resid_ = 0.0;
    bool overflow_ = false;
    // the criterion's weights computed in the checks (Settings::icw_m1)
    bool fly_ = false;
    Eigen::VectorXd d1_, d2_;

    double pen_work() const { return clock_.total - pen_start_; }

    void add_var(idx i) {
        if (loc_[i] < 0) {
            loc_[i] = static_cast<idx>(vars_.size());
            vars_.push_back(i);
        }
    }

    // Entry c joins the working set at the next grow().
    void add_ws(const Pair& c) {
        add_var(c.first);
        add_var(c.second);
        const idx a = loc_[c.first], b = loc_[c.second];
        if (a < e_ && b < e_ && inws_[a + e_ * b]) return;
        pend_ws_.push_back(c);
    }

    // The variables that joined E get their rows and columns of A1_E and
    // A2_E (from the data: N products each), W and V are rebuilt, and the
    // new entries join the working set, kept in column order.
    void grow() {
        const idx e0 = e_, e1 = static_cast<idx>(vars_.size());
        if (overflow_ || static_cast<double>(e1) > set_.max_vars) {
            // leave E as it is: the entries waiting stay out, and the
            // penalty is ended as over its budget (once over it, E grows
            // no more in this penalty, even by variables that would fit:
            // they have no rows in A1_E, A2_E, D)
            overflow_ = true;
            for (idx b = e0; b < e1; ++b) loc_[vars_[b]] = -1;
            vars_.resize(e0);
            pend_ws_.erase(std::remove_if(pend_ws_.begin(), pend_ws_.end(),
                                          [this](const Pair& c) {
                                              return loc_[c.first] < 0 || loc_[c.second] < 0;
                                          }),
                           pend_ws_.end());
        }
        if (e1 != e0 && !overflow_) {
            // W and V are rebuilt below: freed first, so that the blocks'
            // memory never exceeds that of the grown ones
            std::vector<double>().swap(W_);
            std::vector<double>().swap(V_);
            auto regrow = [&](std::vector<double>& x) {
                std::vector<double> y(static_cast<std::size_t>(e1) * e1, 0.0);
                for (idx b = 0; b < e0; ++b)
                    std::copy(x.begin() + e0 * b, x.begin() + e0 * (b + 1),
                              y.begin() + e1 * b);
                x.swap(y);
            };
            regrow(A1_);
            regrow(A2_);
            regrow(D_);
            std::vector<char> f(static_cast<std::size_t>(e1) * e1, 0);
            for (idx b = 0; b < e0; ++b)
                std::copy(inws_.begin() + e0 * b, inws_.begin() + e0 * (b + 1),
                          f.begin() + e1 * b);
            inws_.swap(f);
            for (idx b = e0; b < e1; ++b) {
                const idx c = vars_[b];
                for (idx a = 0; a <= b; ++a) {
                    const idx r = vars_[a];
                    const double x1 = Z1_.col(r).dot(Z1_.col(c));
                    const double x2 = Z2_.col(r).dot(Z2_.col(c));
                    A1_[a + e1 * b] = A1_[b + e1 * a] = x1;
                    A2_[a + e1 * b] = A2_[b + e1 * a] = x2;
                }
                clock_.tick(static_cast<double>(n1_ + n2_) * (b + 1));
            }
            e_ = e1;
            colnnz_.resize(e1, 0);
            wrow_.assign(e1, 0.0);
            vrow_.assign(e1, 0.0);
            W_.assign(static_cast<std::size_t>(e1) * e1, 0.0);
            V_.assign(static_cast<std::size_t>(e1) * e1, 0.0);
            rebuild();
        }
        bool added = false;
        for (const Pair& c : pend_ws_) {
            const idx a = loc_[c.first], b = loc_[c.second];
            if (!inws_[a + e_ * b]) {
                inws_[a + e_ * b] = inws_[b + e_ * a] = 1;
                ws_.push_back(c);
                added = true;
            }
        }
        pend_ws_.clear();
        if (added) std::sort(ws_.begin(), ws_.end(), column_order);
    }

    double& d_at(const Pair& c) { return D_[loc_[c.first] + e_ * loc_[c.second]]; }

    // W = A2_E D and V = A1_E D afresh from the nonzero entries.
    void rebuild() {
        held_ = -1;
        for (idx m : nodes_) {
            std::fill(W_.begin() + e_ * m, W_.begin() + e_ * (m + 1), 0.0);
            std::fill(V_.begin() + e_ * m, V_.begin() + e_ * (m + 1), 0.0);
        }
        for (const Pair& c : ws_) {
            const double d = d_at(c);
            if (d != 0.0) add_pair(loc_[c.first], loc_[c.second], d);
        }
    }

    double l1norm() {
        double s = 0.0;
        for (const Pair& c : ws_)
            s += (c.first == c.second ? 1.0 : 2.0) * std::fabs(d_at(c));
        return s;
    }

    void node_inc(idx m) {
        if (colnnz_[m]++ == 0)
            nodes_.insert(std::lower_bound(nodes_.begin(), nodes_.end(), m), m);
    }

    // Column m of D has become zero: so are columns m of W and V, exactly.
    void node_dec(idx m) {
        if (--colnnz_[m] == 0) {
            nodes_.erase(std::lower_bound(nodes_.begin(), nodes_.end(), m));
            std::fill(W_.begin() + e_ * m, W_.begin() + e_ * (m + 1), 0.0);
            std::fill(V_.begin() + e_ * m, V_.begin() + e_ * (m + 1), 0.0);
            wrow_[m] = vrow_[m] = 0.0;
        }
    }

    // Row b of W and V into contiguous buffers (over the nonzero columns);
    // the sweeps go column by column, so one row serves a run of moves.
    void hold_row(idx b) {
        if (held_ == b) return;
        for (idx m : nodes_) {
            wrow_[m] = W_[b + e_ * m];
            vrow_[m] = V_[b + e_ * m];
        }
        held_ = b;
    }

    // G_ab = 1/2 ((A2 D A1)_ab + (A1 D A2)_ab) - B_ab from row b of V and W:
    // (A2 D A1)_ab = sum_m V_bm A2_ma and (A1 D A2)_ab = sum_m W_bm A1_ma.
    double grad(idx a, idx b) {
        hold_row(b);
        const double* s1 = A1_.data() + e_ * a;
        const double* s2 = A2_.data() + e_ * a;
        double u = 0.0, w = 0.0;
        for (idx m : nodes_) {
            u += vrow_[m] * s2[m];
            w += wrow_[m] * s1[m];
        }
        clock_.tick(2.0 * static_cast<double>(nodes_.size()) + 1.0);
        return 0.5 * (u + w) - (A1_[a + e_ * b] - A2_[a + e_ * b]);
    }

    // Columns c of W and V gain t times columns k of A2 and A1.
    void add_col(idx c, idx k, double t) {
        double* w = W_.data() + e_ * c;
        double* v = V_.data() + e_ * c;
        const double* s2 = A2_.data() + e_ * k;
        const double* s1 = A1_.data() + e_ * k;
        for (idx r = 0; r < e_; ++r) {
            w[r] += t * s2[r];
            v[r] += t * s1[r];
        }
        if (held_ >= 0) {
            wrow_[c] = w[held_];
            vrow_[c] = v[held_];
        }
    }

    void add_pair(idx a, idx b, double t) {
        add_col(b, a, t);
        if (a != b) add_col(a, b, t);
        clock_.tick(4.0 * static_cast<double>(e_));
    }

    void apply(idx a, idx b, double x, double xn) {
        D_[a + e_ * b] = xn;
        D_[b + e_ * a] = xn;
        add_pair(a, b, xn - x);
        if (x == 0.0) {
            node_inc(b);
            if (a != b) node_inc(a);
        } else if (xn == 0.0) {
            node_dec(b);
            if (a != b) node_dec(a);
        }
    }

    // One exact coordinate minimisation (the pair (a, b), (b, a) at once:
    // its curvature q counts the pair once, as the dense path's); returns
    // the violation of the entry's condition before the move.
    double move(const Pair& c, double lam) {
        const idx a = loc_[c.first], b = loc_[c.second];
        const double g = grad(a, b);
        const double x = D_[a + e_ * b];
        const double v = path::violation(g, x, lam);
        ++moves_;
        if (v <= skip_) return v;
        const double q =
            (a == b) ? A2_[a + e_ * a] * A1_[a + e_ * a]
                     : 0.5 * (A2_[a + e_ * a] * A1_[b + e_ * b] +
                              A2_[b + e_ * b] * A1_[a + e_ * a]) +
                           A2_[a + e_ * b] * A1_[a + e_ * b];
        if (!(q > 0.0) || !std::isfinite(q)) return v;
        const double xn = path::soft(x - g / q, lam / q);
        if (xn != x && std::isfinite(xn)) apply(a, b, x, xn);
        return v;
    }

    double sweep(bool nonzero_only, double lam) {
        double vmax = 0.0;
        for (const Pair& c : ws_) {
            if (nonzero_only && d_at(c) == 0.0) continue;
            const double v = move(c, lam);
            if (!(v <= vmax)) vmax = v;
        }
        ++sweeps_;
        return vmax;
    }

    // Whether the iterate shows the penalised loss to be unbounded below
    // (see the head of the file): <D, A2 D A1> = tr(W V) against
    // <B, D> - lambda ||D||_1.
    bool runs_off(double lam) {
        if (sweeps_ < min_sweeps) return false;
        const double nrm = l1norm();
        if (!(nrm > growth * std::max(norm0_, 1.0))) return false;
        double quad = 0.0;
        for (idx a : nodes_)
            for (idx b : nodes_) quad += W_[a + e_ * b] * V_[b + e_ * a];
        double lin = 0.0;
        for (const Pair& c : ws_) {
            const idx a = loc_[c.first], b = loc_[c.second];
            const double d = D_[a + e_ * b];
            if (d == 0.0) continue;
            lin += (a == b ? 1.0 : 2.0) *
                   (d * (A1_[a + e_ * b] - A2_[a + e_ * b]) - lam * std::fabs(d));
        }
        clock_.tick(static_cast<double>(nodes_.size()) * nodes_.size() + ws_.size());
        return lin > 0.0 && quad < ratio_small * lin;
    }

    // Sweeps over the working set alternate with sweeps over its nonzero
    // entries, as in the dense path, within the penalty's budget.
    Status solve_ws(double lam, double tol_abs) {
        const double limit = set_.work_checks * check_cost_ +
                             std::min(min_budget, 1e4 * check_cost_);
        for (;;) {
            const double vws = sweep(false, lam);
            if (vws <= tol_abs) return converged;
            if (runs_off(lam)) return unbounded;
            if (pen_work() > limit) return budget;
            const double target = std::max(tol_abs, inner_reduction * vws);
            while (pen_work() <= limit) {
                if (sweep(true, lam) <= target) break;
                if (runs_off(lam)) return unbounded;
            }
        }
    }

    // The optimality conditions over all entries from G = Z'(K Z), by
    // blocks of columns: returns the largest violation; entries outside
    // the working set that violate by more than tol_abs go to pending_,
    // those whose |G| exceeds `next` (the strong rule's threshold for the
    // next penalty; < 0 for none) to the candidates; with weights, the
    // residual sum of the criterion into resid_. `initial`: at D = 0 before
    // the path, for the candidates only.
    double full_check(double lam, double tol_abs, double next, bool initial) {
        rebuild();
        const idx N = n1_ + n2_;
        Mat Y(N, p_);
        Y.topRows(n1_) = -Z1_;
        Y.bottomRows(n2_) = Z2_;
        if (!nodes_.empty()) {
            // M = Z2_E D Z1_E' through T = Z2_E D (n2 x |E|)
            Mat T = Mat::Zero(n2_, e_);
            for (const Pair& c : ws_) {
                const double d = d_at(c);
                if (d == 0.0) continue;
                T.col(loc_[c.second]) += d * Z2_.col(c.first);
                if (c.first != c.second) T.col(loc_[c.first]) += d * Z2_.col(c.second);
            }
            Mat M = Mat::Zero(n2_, n1_);
            for (idx b : nodes_)
                M.noalias() += T.col(b) * Z1_.col(vars_[b]).transpose();
            clock_.tick(static_cast<double>(n1_) * n2_ * nodes_.size());
            Y.topRows(n1_).noalias() += 0.5 * M.transpose() * Z2_;
            Y.bottomRows(n2_).noalias() += 0.5 * M * Z1_;
            clock_.tick(2.0 * static_cast<double>(n1_) * n2_ * p_);
        }
        cand_next_.clear();
        const double* icw = initial ? nullptr : set_.icw;
        const bool fly = fly_ && !initial;
        const double m1 = set_.icw_m1, m2 = set_.icw_m2;
        double vmax = 0.0, resid = 0.0;
        Mat G, B1, B2;
        for (idx c0 = 0; c0 < p_; c0 += check_block) {
            const idx nb = std::min(check_block, p_ - c0), top = c0 + nb;
            G.noalias() = Z_.leftCols(top).transpose() * Y.middleCols(c0, nb);
            clock_.tick(static_cast<double>(N) * top * nb);
            if (fly) {
                // the covariances of the block, by the products of prepare()
                B1.noalias() = Z1_.leftCols(top).transpose() * Z1_.middleCols(c0, nb);
                B2.noalias() = Z2_.leftCols(top).transpose() * Z2_.middleCols(c0, nb);
                clock_.tick(static_cast<double>(N) * top * nb);
            }
            for (idx jj = 0; jj < nb; ++jj) {
                const idx j = c0 + jj, b = loc_[j];
                const double* w = icw != nullptr ? icw + j * (j + 1) / 2 : nullptr;
                for (idx i = 0; i <= j; ++i) {
                    const double g = G(i, jj);
                    const idx a = loc_[i];
                    const bool known = a >= 0 && b >= 0 && a < e_ && b < e_;
                    const double d = known ? D_[a + e_ * b] : 0.0;
                    const double v = path::violation(g, d, lam);
                    if (!(v <= vmax)) vmax = v;
                    if (!(known && inws_[a + e_ * b])) {
                        if (!initial && v > tol_abs)
                            pending_.push_back({i, j});
                        else if (next >= 0.0 && std::fabs(g) > next)
                            cand_next_.push_back({i, j});
                    }
                    if (w != nullptr) {
                        resid += w[i] * g * g;
                    } else if (fly) {
                        // the weight of prepare(), from the same terms
                        const double a1 = B1(i, jj), a2 = B2(i, jj);
                        const double s2 = (a1 * a1 + d1_[i] * d1_[j]) / m1 +
                                          (a2 * a2 + d2_[i] * d2_[j]) / m2;
                        const double wi = s2 > 0.0 ? 1.0 / s2 : 0.0;
                        resid += wi * g * g;
                    }
                }
            }
        }
        cand_.swap(cand_next_);
        resid_ = resid;
        return vmax;
    }

    void record(int k, double lam, double v, Status status, Output& out) {
        for (const Pair& c : ws_) {  // in column order
            const double d = d_at(c);
            if (d == 0.0) continue;
            out.row.push_back(static_cast<int>(c.first));
            out.col.push_back(static_cast<int>(c.second));
            out.pen.push_back(k);
            out.x.push_back(d);
        }
        out.kkt.push_back(v / lam);
        out.resid.push_back(resid_);
        out.sweeps.push_back(sweeps_);
        out.passes.push_back(passes_);
        out.converged.push_back(status == converged && v <= set_.tol * lam ? 1 : 0);
        out.moves.push_back(moves_);
        out.vars.push_back(static_cast<double>(e_));
        out.status.push_back(status);
        if (progress_ != nullptr) progress_->penalty_done();
    }
};

}  // namespace

double prepare(const Data& d, double m1, double m2, double* icw,
               path::Poll& poll) {
    path::WorkClock clock(poll);
    const idx p = d.p;
    CMap Z1(d.Z1, d.n1, p), Z2(d.Z2, d.n2, p);
    Eigen::VectorXd d1 = Z1.colwise().squaredNorm().transpose();
    Eigen::VectorXd d2 = Z2.colwise().squaredNorm().transpose();
    double lmax = 0.0;
    Mat B1, B2;
    for (idx c0 = 0; c0 < p; c0 += check_block) {
        const idx nb = std::min(check_block, p - c0), top = c0 + nb;
        B1.noalias() = Z1.leftCols(top).transpose() * Z1.middleCols(c0, nb);
        B2.noalias() = Z2.leftCols(top).transpose() * Z2.middleCols(c0, nb);
        clock.tick(static_cast<double>(d.n1 + d.n2) * top * nb);
        for (idx jj = 0; jj < nb; ++jj) {
            const idx j = c0 + jj;
            double* w = icw != nullptr ? icw + j * (j + 1) / 2 : nullptr;
            for (idx i = 0; i <= j; ++i) {
                const double a1 = B1(i, jj), a2 = B2(i, jj);
                const double b = std::fabs(a1 - a2);
                if (!(b <= lmax)) lmax = b;
                if (w != nullptr) {
                    const double s2 = (a1 * a1 + d1[i] * d1[j]) / m1 +
                                      (a2 * a2 + d2[i] * d2[j]) / m2;
                    w[i] = s2 > 0.0 ? 1.0 / s2 : 0.0;
                }
            }
        }
    }
    return lmax;
}

void run_path(const Data& d, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, path::Progress* progress,
              Output& out) {
    Solver(d, set, poll, progress).run(lambda, nlambda, out);
}

}  // namespace lrp
}  // namespace mavrek
