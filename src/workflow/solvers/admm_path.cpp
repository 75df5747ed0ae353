// Two-block ADMM along a path of penalties, every piece of state carried
// from one penalty to the next.
//
// Let f(D) = 1/2 tr(D' S1 D S2) - <B, D>, B = S1 - S2, over all p x p
// matrices D; on symmetric D it is the D-trace loss (tr(D S1 D S2) =
// <D, S2 D S1>), and it is convex (its Hessian is S2 (x) S1). With g(Z) =
// lambda sum w_ij |Z_ij| for symmetric Z (+infinity otherwise) the problem
// is min f(D) + g(Z) subject to D = Z, and the scaled ADMM is
//   D <- argmin f(D) + rho/2 ||D - Z + U||^2
//   H <- a D + (1 - a) Z                     (over-relaxation, a = 1.8)
//   Z <- argmin g(Z) + rho/2 ||Z - (H + U)||^2
//   U <- U + H - Z.
// The D-step solves S1 D S2 + rho D = R, R = B + rho (Z - U), exactly: with
// S1 = V1 diag(e1) V1', S2 = V2 diag(e2) V2' (computed once per path),
//   D = V1 [(V1' R V2) / (e1 e2' + rho)] V2'   (division entry by entry),
// four p x p x p products. The Z-step is exact too: for symmetric Z,
// ||Z - A||^2 = ||Z - sym(A)||^2 + ||A - sym(A)||^2, sym(A) = (A + A')/2,
// so Z = soft(sym(A), lambda w / rho).
//
// Optimality. At the end of a sweep the Z-step gives rho sym(U) in
// lambda d|Z| (the subdifferential) exactly, and without relaxation the
// D-step gives
//   grad f(Z) + rho U = S1 (Z - D) S2 - rho (Z - Z_prev),
// so the optimality conditions at the sparse iterate Z are violated by at
// most e1max e2max ||D - Z|| + rho ||Z - Z_prev|| (Frobenius norms; with
// relaxation the same up to a multiple of ||D - Z_prev||). The
// run stops on the conditions themselves, checked at Z with the exact
// symmetric gradient 1/2 (S1 Z S2 + S2 Z S1) - B (two products) and the
// same measure as the coordinate-descent path: the largest violation,
// relative to lambda, at most tol. The check is made when the residuals
// say it may pass, and every few sweeps otherwise.
//
// Warm starts. Z, U and rho are carried from one penalty to the next. The
// first sweep at a new penalty then reproduces the previous D exactly (R is
// unchanged) and only moves Z by the new threshold; the conditions are
// never tested before the second sweep of a penalty, so that a penalty is
// always worked on. rho is adapted by residual balancing: with the primal
// residual r = ||D - Z|| and the dual residual s = rho ||Z - Z_prev||, rho
// is doubled when r > mu s and halved when s > mu r (mu = balance_mu
// below), and the scaled
// multiplier U = Y / rho is rescaled with it; the divisor e1 e2' + rho is
// formed entry by entry in the sweep, so a new rho costs nothing more.
//
// Penalties at or above max |B| (every entry penalised) have the exact
// zero as their solution (the gradient at zero is -B): it is returned with
// no sweep (also a rounding below max |B|, see zero_slack), and the state
// is set to that solution's fixed point (Z = D = 0, U = B / rho).
//
// Like the coordinate-descent path, the run is exact to its optimality
// conditions, not to an order of rounding: its products are the host
// BLAS's, and kernels/exact_fp.h is not included here.
#include "workflow/solvers/admm_path.h"

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#ifndef FCONE
#define FCONE
#endif

namespace mavrek {
namespace admp {

namespace {

using idx = std::ptrdiff_t;

using path::block_cols;
using path::Poll;
using path::Problem;
using path::soft;
using path::violation;

// Residual balancing: the factor between the residuals that triggers a
// change (3 rather than the usual 10: along a warm-started path rho then
// follows the residuals sooner, which took fewer sweeps on paths with
// n < p and n > p), and the range of rho (the covariances are expected on
// a scale where their diagonals are about 1).
constexpr double balance_mu = 3.0;
constexpr double rho_min = 1e-8, rho_max = 1e8;
// Over-relaxation: the Z- and U-steps see relax D + (1 - relax) Z_prev in
// place of D (relax in (0, 2) converges; 1 is the plain method, which took
// markedly more sweeps on the same paths).
constexpr double relax = 1.8;
// The optimality conditions are first checked after `check_first` sweeps
// of a penalty, then when the rate at which the violation fell between the
// last two checks predicts that it is below the tolerance, or when the
// residuals suggest it; at least every `check_every` and at most every
// `check_gap` sweeps.
constexpr long check_first = 5;
constexpr long check_every = 10;
constexpr long check_gap = 2;

// A penalty within this relative distance below max |B| still gets the
// zero solution: the penalty computed by the caller on another scale can
// fall short of max |B| by a rounding, where the exact solution has
// entries of the size of that rounding (the violation of the conditions at
// zero, at most this slack relative to lambda, is reported).
constexpr double zero_slack = 1e-12;

// Eigenvalues (ascending, negative rounding clamped at zero) and
// orthonormal eigenvectors of the symmetric matrix S (p x p), through
// LAPACK's divide and conquer.
void eigen_sym(const double* S, int p, std::vector<double>& vec,
               std::vector<double>& val) {
    const std::size_t n = static_cast<std::size_t>(p) * p;
    vec.assign(S, S + n);
    val.assign(p, 0.0);
    int info = 0, lwork = -1, liwork = -1, iwq = 0;
    double wq = 0.0;
    F77_CALL(dsyevd)("V", "L", &p, vec.data(), &p, val.data(), &wq, &lwork,
                     &iwq, &liwork, &info FCONE FCONE);
    if (info != 0) throw std::runtime_error("eigendecomposition failed");
    lwork = static_cast<int>(wq) + 1;
    liwork = iwq;
    std::vector<double> work(lwork);
    std::vector<int> iwork(std::max(liwork, 1));
    F77_CALL(dsyevd)("V", "L", &p, vec.data(), &p, val.data(), work.data(),
                     &lwork, iwork.data(), &liwork, &info FCONE FCONE);
    if (info != 0) throw std::runtime_error("eigendecomposition failed");
    for (double& e : val) e = std::max(e, 0.0);
}

class PathSolver {
public:
    PathSolver(const Problem& pb, const Settings& set, Poll& poll,
               path::Progress* progress)
        : pb_(pb), set_(set), clock_(poll), progress_(progress), p_(pb.p), S1_(pb.S1), S2_(pb.S2),
          n_(static_cast<std::size_t>(p_) * p_), rho_(set.rho) {}

    void run(const double* lambda, int nlambda, Output& out) {
        // Largest penalised |B_ij|: at and above it the solution is zero.
        double lmax = 0.0;
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i <= j; ++i)
                if (i != j || pb_.penalize_diagonal)
                    lmax = std::max(lmax, std::fabs(b(i, j)));
        tick(0.0, true);
        eigen_sym(S1_, static_cast<int>(p_), V1_, e1_);
        tick(0.0, true);
        eigen_sym(S2_, static_cast<int>(p_), V2_, e2_);
        tick(0.0, true);
        // the iterates and work arrays once the eigendecompositions' work
        // space is freed: the run's memory is then 7 p x p arrays at most
        D_.assign(n_, 0.0);
        Z_.assign(n_, 0.0);
        U_.assign(n_, 0.0);
        T1_.assign(n_, 0.0);
        T2_.assign(n_, 0.0);
        emax_ = e1_.back() * e2_.back();
        start();
        for (int k = 0; k < nlambda; ++k) {
            const double lam = lambda[k];
            if (pb_.penalize_diagonal && lam >= lmax * (1.0 - zero_slack)) {
                zero_solution();
                record(k, lam, std::max(lmax - lam, 0.0), 0.0, 0.0, true, out);
                if (progress_ != nullptr) progress_->penalty_done();
                continue;
            }
            solve(lam, k, out);
            if (progress_ != nullptr) progress_->penalty_done();
            if (set_.stop_short && out.converged.back() == 0) break;
        }
    }

private:
    const Problem& pb_;
    const Settings& set_;
    path::WorkClock clock_;
    path::Progress* progress_;
    idx p_;
    const double* S1_;
    const double* S2_;
    std::size_t n_;
    std::vector<double> D_, Z_, U_;  // the iterates, all p x p (allocated
                                     // in run())
    std::vector<double> T1_, T2_;    // work space; T1 holds the gradient
                                     // after a check
    std::vector<double> V1_, V2_, e1_, e2_;
    double rho_;
    double emax_ = 0.0;

    void tick(double units, bool now = false) { clock_.tick(units, now); }

    double b(idx i, idx j) const { return S1_[i + p_ * j] - S2_[i + p_ * j]; }

    // C = op(A) op(B), p x p, in blocks of columns of C with a poll after
    // each: an interrupt is seen within one block even at large p.
    void gemm(const char* ta, const char* tb, const double* A,
              const double* B, double* C) {
        const int m = static_cast<int>(p_);
        const double one = 1.0, zero = 0.0;
        const bool bt = tb[0] == 'T';
        for (idx c0 = 0; c0 < p_; c0 += block_cols) {
            const int nc = static_cast<int>(std::min(block_cols, p_ - c0));
            // columns c0.. of op(B): columns of B, or rows of B when
            // transposed
            const double* Bc = bt ? B + c0 : B + p_ * c0;
            F77_CALL(dgemm)(ta, tb, &m, &nc, &m, &one, A, &m, Bc, &m, &zero,
                            C + p_ * c0, &m FCONE FCONE);
            tick(static_cast<double>(p_) * p_ * nc);
        }
    }

    // The symmetric gradient at Z into T1 (both triangles); returns the
    // largest violation of the optimality conditions at lam (NaN
    // propagates).
    // Not R's dtrace_grad(): the checks need it between sweeps, inside the run.
    double gradient(double lam) {
        gemm("N", "N", S1_, Z_.data(), T2_.data());
        gemm("N", "N", T2_.data(), S2_, T1_.data());
        double* G = T1_.data();
        double vmax = 0.0;
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i <= j; ++i) {
                const double g =
                    0.5 * (G[i + p_ * j] + G[j + p_ * i]) - b(i, j);
                G[i + p_ * j] = g;
                G[j + p_ * i] = g;
                const double z = Z_[i + p_ * j];
                const double wl = lam * pb_.weight(i, j);
                const double v = violation(g, z, wl);
                if (!(v <= vmax)) vmax = v;
            }
        tick(static_cast<double>(n_));
        return vmax;
    }

    // Z = D = the start, and U the multiplier of its D-step fixed point,
    // (B - S1 Z S2) / rho, so that the first sweep leaves D = Z.
    void start() {
        if (set_.start != nullptr) std::copy(set_.start, set_.start + n_, Z_.begin());
        D_ = Z_;
        gemm("N", "N", S1_, Z_.data(), T2_.data());
        gemm("N", "N", T2_.data(), S2_, T1_.data());
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i < p_; ++i)
                U_[i + p_ * j] = (b(i, j) - T1_[i + p_ * j]) / rho_;
    }

    void zero_solution() {
        std::fill(Z_.begin(), Z_.end(), 0.0);
        std::fill(D_.begin(), D_.end(), 0.0);
        double* G = T1_.data();
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i < p_; ++i) {
                U_[i + p_ * j] = b(i, j) / rho_;
                G[i + p_ * j] = -b(i, j);
            }
        tick(static_cast<double>(n_));
    }

    // One sweep at penalty lam: the D-step, the Z-step and the multiplier
    // update; the residuals into r, s (Frobenius) and rinf, sinf (largest
    // entries).
    void sweep(double lam, double& r, double& s, double& rinf, double& sinf) {
        double* D = D_.data();
        double* Z = Z_.data();
        double* U = U_.data();
        double* T1 = T1_.data();
        double* T2 = T2_.data();
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i < p_; ++i) {
                const idx t = i + p_ * j;
                T2[t] = b(i, j) + rho_ * (Z[t] - U[t]);
            }
        gemm("T", "N", V1_.data(), T2, T1);
        gemm("N", "N", T1, V2_.data(), T2);
        for (idx j = 0; j < p_; ++j) {
            const double ej = e2_[j];
            for (idx i = 0; i < p_; ++i) T2[i + p_ * j] /= e1_[i] * ej + rho_;
        }
        gemm("N", "N", V1_.data(), T2, T1);
        gemm("N", "T", T1, V2_.data(), D);
        double r2 = 0.0, s2 = 0.0;
        rinf = sinf = 0.0;
        const double thr = lam / rho_;
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i <= j; ++i) {
                const idx a = i + p_ * j, c = j + p_ * i;
                const double z0 = Z[a];
                const double ha = relax * D[a] + (1.0 - relax) * z0;
                const double hc = relax * D[c] + (1.0 - relax) * z0;
                const double za = soft(0.5 * (ha + U[a] + hc + U[c]),
                                       thr * pb_.weight(i, j));
                const double dz = za - z0;
                const double ra = D[a] - za, rc = D[c] - za;
                U[a] += ha - za;
                Z[a] = za;
                if (i != j) {
                    U[c] += hc - za;
                    Z[c] = za;
                    r2 += ra * ra + rc * rc;
                    s2 += 2.0 * dz * dz;
                } else {
                    r2 += ra * ra;
                    s2 += dz * dz;
                }
                rinf = std::max(rinf, std::max(std::fabs(ra), std::fabs(rc)));
                sinf = std::max(sinf, std::fabs(dz));
            }
        tick(4.0 * static_cast<double>(n_));
        r = std::sqrt(r2);
        s = rho_ * std::sqrt(s2);
        sinf *= rho_;
    }

    // Residual balancing; the scaled multiplier follows rho.
    void balance(double r, double s) {
        double f = 1.0;
        if (r > balance_mu * s && rho_ * 2.0 <= rho_max) f = 2.0;
        else if (s > balance_mu * r && rho_ / 2.0 >= rho_min) f = 0.5;
        if (f == 1.0) return;
        rho_ *= f;
        for (double& u : U_) u /= f;
        tick(static_cast<double>(n_));
    }

    void solve(double lam, int k, Output& out) {
        const double tol_abs = set_.tol * lam;
        long sweeps = 0, next_check = check_first, last_check = 0;
        double passes = 0.0, v = HUGE_VAL, v_last = HUGE_VAL;
        bool ok = false, fresh = false;
        while (sweeps < set_.max_sweeps) {
            double r, s, rinf, sinf;
            sweep(lam, r, s, rinf, sinf);
            ++sweeps;
            fresh = false;
            // never on the first sweep of a penalty: it starts from the
            // previous penalty's fixed point
            const bool hint = sinf + emax_ * rinf <= tol_abs &&
                              sweeps - last_check >= check_gap;
            if (sweeps >= 2 && (hint || sweeps >= next_check)) {
                v = gradient(lam);
                ++passes;
                fresh = true;
                if (v <= tol_abs) {
                    ok = true;
                    break;
                }
                if (!(v == v)) break;  // NaN: give up on this penalty
                next_check = sweeps + next_gap(v, v_last, sweeps - last_check, tol_abs);
                last_check = sweeps;
                v_last = v;
            }
            balance(r, s);
        }
        if (!fresh) {
            v = gradient(lam);
            ++passes;
            ok = v <= tol_abs;
        }
        record(k, lam, v, static_cast<double>(sweeps), passes, ok, out);
    }

    // Sweeps to the next check: the violation has fallen from v_last to v
    // in `gap` sweeps; at that linear rate it reaches tol_abs after the
    // predicted number of sweeps, kept within [check_gap, check_every].
    static long next_gap(double v, double v_last, long gap, double tol_abs) {
        if (!(v < v_last) || gap <= 0) return check_every;
        const double rate = std::log(v / v_last) / static_cast<double>(gap);
        const double need = std::log(tol_abs / v) / rate;
        if (!(need < static_cast<double>(check_every))) return check_every;
        return std::max(check_gap, static_cast<long>(std::ceil(need)));
    }

    // The estimate Z and the gradient in T1 at penalty k.
    void record(int k, double lam, double v, double sweeps, double passes,
                bool ok, Output& out) {
        const double* G = T1_.data();
        double resid = 0.0;
        for (idx j = 0; j < p_; ++j)
            for (idx i = 0; i <= j; ++i) {
                const idx pos = i + p_ * j;
                if (Z_[pos] != 0.0) {
                    out.row.push_back(static_cast<int>(i));
                    out.col.push_back(static_cast<int>(j));
                    out.pen.push_back(k);
                    out.x.push_back(Z_[pos]);
                }
                if (pb_.has_icw()) resid += pb_.icweight(i, j) * G[pos] * G[pos];
            }
        out.kkt.push_back(v / lam);
        out.resid.push_back(resid);
        out.sweeps.push_back(sweeps);
        out.passes.push_back(passes);
        out.rho.push_back(rho_);
        out.converged.push_back(ok ? 1 : 0);
    }
};

}  // namespace

void run_path(const path::Problem& pb, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, Output& out,
              path::Progress* progress) {
    PathSolver(pb, set, poll, progress).run(lambda, nlambda, out);
}

}  // namespace admp
}  // namespace mavrek
