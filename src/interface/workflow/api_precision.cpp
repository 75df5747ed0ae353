// The R-facing boundary of the graphical-lasso tuning: the checks that keep
// the tuner inside its arguments, the interrupt poll and the progress
// callback, and the conversion of its result.
#include "interface/workflow/api_precision.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include "interface/view_r.h"
#include "workflow/tuning/glasso_path.h"

namespace mavrek {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// The host's interrupt flag, read inside R_ToplevelExec so that a pending
// interrupt cannot jump over the tuner's destructors, and the progress
// function: tick() after each grid point, tick(amount = k) for the k points
// left when the grid ends early. The function is called through Rcpp, under
// R_UnwindProtect and in the caller's context, so that the conditions it
// signals (progressr's) reach the caller's handlers, and an error or an
// interrupt inside it unwinds the tuner as a C++ exception before R sees it.
class TuningProgress : public glp::Progress {
public:
    explicit TuningProgress(SEXP tick) : tick_(tick) {}
    bool interrupted() override {
        return R_ToplevelExec(check_interrupt, nullptr) == FALSE;
    }
    void point() override {
        if (Rf_isNull(tick_)) return;
        Rcpp::Function f(tick_);
        f();
    }
    void rest(int amount) override {
        if (Rf_isNull(tick_) || amount <= 0) return;
        Rcpp::Function f(tick_);
        f(Rcpp::Named("amount") = amount);
    }

private:
    SEXP tick_;
};

double number(const char* fn, const char* arg, SEXP x, double lower,
              bool open) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)
        Rcpp::stop("%s: '%s' must be a single number, got an object of type %s",
                   fn, arg, Rf_type2char(TYPEOF(x)));
    if (Rf_xlength(x) != 1)
        Rcpp::stop("%s: '%s' must be a single number, got %lld values", fn,
                   arg, static_cast<long long>(Rf_xlength(x)));
    const double v = Rf_asReal(x);
    if (!(std::isfinite(v) && (open ? v > lower : v >= lower)))
        Rcpp::stop("%s: '%s' must be a finite number %s %g, got %g", fn, arg,
                   open ? ">" : ">=", lower, v);
    return v;
}

bool flag(const char* fn, const char* arg, SEXP x) {
    if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
        Rcpp::stop("%s: '%s' must be TRUE or FALSE", fn, arg);
    return LOGICAL(x)[0] != 0;
}

// A budget: a whole number >= 0 (0: none), at most 2^31 - 1.
int budget(const char* fn, const char* arg, SEXP x) {
    const double v = number(fn, arg, x, 0.0, false);
    if (v != std::floor(v) || v > 2147483647.0)
        Rcpp::stop("%s: '%s' must be a whole number >= 0, got %g", fn, arg, v);
    return static_cast<int>(v);
}

// The sample covariance matrix S: square, double, finite, with a positive
// diagonal and |S_ij| <= sqrt(S_ii S_jj) (within rounding) above it; its
// lower triangle is not read.
void check_covariance(const char* fn, const MatView& s) {
    const int p = s.rows;
    for (int j = 0; j < p; ++j) {
        const double d = s(j, j);
        if (!(std::isfinite(d) && d > 0))
            Rcpp::stop("%s: 'S' must have a positive finite diagonal, got %g "
                       "at [%d, %d]", fn, d, j + 1, j + 1);
    }
    for (int j = 0; j < p; ++j)
        for (int i = 0; i < j; ++i) {
            const double x = s(i, j);
            if (!std::isfinite(x))
                Rcpp::stop("%s: 'S' must be finite above its diagonal, got %s "
                           "at [%d, %d]", fn, nonfinite_name(x), i + 1, j + 1);
            // (the product of the square roots: S_ii S_jj itself may
            // overflow or underflow where the data's units are extreme)
            const double bound = std::sqrt(s(i, i)) * std::sqrt(s(j, j));
            if (std::fabs(x) > bound * (1 + 1e-8))
                Rcpp::stop("%s: 'S' is not a covariance matrix: |S[%d, %d]| = "
                           "%g exceeds sqrt(S[%d, %d] S[%d, %d]) = %g", fn,
                           i + 1, j + 1, std::fabs(x), i + 1, i + 1, j + 1,
                           j + 1, bound);
        }
}

// The centred data X: a double matrix of finite entries with n rows (at
// least 2) and no column of zeros (a constant variable has no
// correlation).
void check_data(const char* fn, const MatView& x, double n) {
    if (x.rows < 2 || static_cast<double>(x.rows) != n)
        Rcpp::stop("%s: 'X' must have n = %g rows (at least 2), got %d", fn, n,
                   x.rows);
    for (int j = 0; j < x.cols; ++j) {
        const double* c = x.col(j);
        bool zero = true;
        for (int i = 0; i < x.rows; ++i) {
            if (!std::isfinite(c[i]))
                Rcpp::stop("%s: 'X' must be finite, got %s at [%d, %d]", fn,
                           nonfinite_name(c[i]), i + 1, j + 1);
            if (c[i] != 0.0) zero = false;
        }
        if (zero)
            Rcpp::stop("%s: 'X' has a column of zeros (column %d): a constant "
                       "variable has no correlation", fn, j + 1);
    }
}

}  // namespace

// The graphical-lasso precision estimate of a group of n observations,
// from its sample covariance matrix S or its centred data X (the other
// NULL), tuned by the extended BIC with constant gamma over the grid
// rmax * factors (glp::tune()). factors: decreasing numbers in (0, 1], the
// first 1. exact_max, block_max, rises: the budgets of glp::Problem (0:
// none). tick: NULL or a function, called as tick() after each grid point
// and tick(amount = k) for the k points left when the grid ends early.
// Returns the estimate's entries on and above the diagonal (1-based i, j
// and x), the penalty, the criterion, whether anything was found, whether
// the refit was turned off for collinearity, how the grid ended (glp::
// GridEnd), the first grid point beyond exact_max (1-based, NA when none)
// and the grid points visited with their edges, criterion, status,
// sweeps, largest component and multiply-adds.
Rcpp::List glassoEbicPath(SEXP S, SEXP X, SEXP n, SEXP gamma, SEXP factors,
                          SEXP refit, SEXP stop_early, SEXP exact_max,
                          SEXP block_max, SEXP rises, SEXP tick) {
    const char* fn = "glassoEbicPath";
    glp::Problem pb{};
    const bool hasS = !Rf_isNull(S), hasX = !Rf_isNull(X);
    if (hasS == hasX)
        Rcpp::stop("%s: exactly one of 'S' and 'X' must be given", fn);
    pb.n = number(fn, "n", n, 1.0, true);
    if (hasS) {
        if (TYPEOF(S) != REALSXP || !Rf_isMatrix(S))
            Rcpp::stop("%s: 'S' must be a matrix of double storage", fn);
        const MatView s = view_of(S);
        check_side(fn, "S", s.rows, "the number of variables");
        check_square(fn, "S", s, s.rows);
        check_covariance(fn, s);
        pb.S = s.data;
        pb.p = s.rows;
    } else {
        if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X))
            Rcpp::stop("%s: 'X' must be a matrix of double storage", fn);
        const MatView x = view_of(X);
        check_side(fn, "X", x.cols, "the number of variables is its columns");
        check_data(fn, x, pb.n);
        pb.X = x.data;
        pb.p = x.cols;
    }
    pb.gamma = number(fn, "gamma", gamma, 0.0, false);
    if (TYPEOF(factors) != REALSXP)
        Rcpp::stop("%s: 'factors' must be a double vector", fn);
    const R_xlen_t nf = Rf_xlength(factors);
    if (nf < 1 || nf > 100000)
        Rcpp::stop("%s: 'factors' must hold 1 to 100000 values, got %lld", fn,
                   static_cast<long long>(nf));
    const double* f = REAL(factors);
    for (R_xlen_t k = 0; k < nf; ++k) {
        const bool ok = std::isfinite(f[k]) && f[k] > 0 && f[k] <= 1 &&
                        (k == 0 ? f[k] == 1 : f[k] <= f[k - 1]);
        if (!ok)
            Rcpp::stop("%s: 'factors' must decrease from 1 within (0, 1], got "
                       "%g at %lld", fn, f[k], static_cast<long long>(k + 1));
    }
    pb.factors = f;
    pb.nrho = static_cast<int>(nf);
    pb.refit = flag(fn, "refit", refit);
    pb.stop_early = flag(fn, "stop_early", stop_early);
    pb.exact_max = budget(fn, "exact_max", exact_max);
    pb.block_max = budget(fn, "block_max", block_max);
    pb.rises = budget(fn, "rises", rises);
    if (!Rf_isNull(tick) && !Rf_isFunction(tick))
        Rcpp::stop("%s: 'tick' must be NULL or a function", fn);
    pb.thr = 1e-4;
    pb.max_sweeps = 10000;

    glp::Result out;
    TuningProgress prog(tick);
    try {
        glp::tune(pb, prog, out);
    } catch (const glp::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    Rcpp::IntegerVector i(out.row.size()), j(out.col.size());
    for (std::size_t t = 0; t < out.row.size(); ++t) {
        i[t] = out.row[t] + 1;
        j[t] = out.col[t] + 1;
    }
    return Rcpp::List::create(
        Rcpp::Named("i") = i, Rcpp::Named("j") = j,
        Rcpp::Named("x") = Rcpp::NumericVector(out.val.begin(), out.val.end()),
        Rcpp::Named("rho") = out.rho, Rcpp::Named("ebic") = out.score,
        Rcpp::Named("found") = out.found,
        Rcpp::Named("collinear") = out.collinear,
        Rcpp::Named("end") = out.end,
        Rcpp::Named("exact_from") = out.exact_from < 0 ? NA_INTEGER : out.exact_from + 1,
        Rcpp::Named("grid") = Rcpp::List::create(
            Rcpp::Named("rho") = Rcpp::NumericVector(out.grid_rho.begin(), out.grid_rho.end()),
            Rcpp::Named("edges") = Rcpp::IntegerVector(out.grid_edges.begin(), out.grid_edges.end()),
            Rcpp::Named("ebic") = Rcpp::NumericVector(out.grid_score.begin(), out.grid_score.end()),
            Rcpp::Named("status") = Rcpp::IntegerVector(out.grid_status.begin(), out.grid_status.end()),
            Rcpp::Named("sweeps") = Rcpp::IntegerVector(out.grid_sweeps.begin(), out.grid_sweeps.end()),
            Rcpp::Named("largest") = Rcpp::IntegerVector(out.grid_largest.begin(), out.grid_largest.end()),
            Rcpp::Named("work") = Rcpp::NumericVector(out.grid_work.begin(), out.grid_work.end())));
}

}  // namespace mavrek
