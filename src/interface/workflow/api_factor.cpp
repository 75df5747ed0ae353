// The R-facing boundary of the factor services: the Cholesky pivots and the
// checks of a covariance matrix given by the user; the checks that keep
// each factorisation inside its argument, then a plain view to the kernel.
#include "interface/workflow/api_factor.h"

#include <cmath>
#include <cstdint>
#include "interface/host_poll.h"
#include "interface/view_r.h"
#include "kernels/cov_check.h"
#include "kernels/dense_solve.h"

namespace mavrek {

// The diagonal of the Cholesky factor U of a symmetric positive definite
// A = U'U, from A's upper triangle (the lower one is not read, as in R's
// chol()); NULL when A is not positive definite. A must be square, of
// double storage and finite on and above the diagonal: a NaN would pass
// the factorisation's sign test of the pivots, so it is refused here.
SEXP cholPivots(SEXP A) {
    const char* fn = "cholPivots";
    if (TYPEOF(A) != REALSXP)
        Rcpp::stop("%s: 'A' must be a matrix of double storage", fn);
    const MatView a = view_of(A);
    check_side_fits(fn, "A", a.rows);
    check_square(fn, "A", a, a.rows);
    for (int j = 0; j < a.cols; ++j)
        for (int i = 0; i <= j; ++i) {
            const double x = a.data[i + static_cast<std::int64_t>(a.rows) * j];
            if (!std::isfinite(x))
                Rcpp::stop("%s: 'A' must be finite on and above its diagonal, "
                           "got %s at [%d, %d]", fn,
                           nonfinite_name(x), i + 1, j + 1);
        }
    Rcpp::NumericVector d(a.rows);
    if (!kern::cholesky_diagonal(a, d.begin())) return R_NilValue;
    return d;
}

// The symmetry figures of a square S and, for a number tol, the pivoted
// Cholesky figures of its symmetric part (kernels/cov_check.h). S must be
// of double storage, square, with at least one row, and finite.
SEXP covCheck(SEXP S, SEXP tol) {
    const char* fn = "covCheck";
    if (TYPEOF(S) != REALSXP || !Rf_isMatrix(S))
        Rcpp::stop("%s: 'S' must be a matrix of double storage", fn);
    const MatView s = view_of(S);
    check_side(fn, "S", s.rows, "a variable");
    check_square(fn, "S", s, s.rows);
    const std::int64_t n = static_cast<std::int64_t>(s.rows) * s.cols;
    for (std::int64_t k = 0; k < n; ++k)
        if (!std::isfinite(s.data[k]))
            Rcpp::stop("%s: 'S' must be finite, got %s at position %.0f", fn,
                       nonfinite_name(s.data[k]), static_cast<double>(k + 1));
    const bool psd = !Rf_isNull(tol);
    double t = 0.0;
    if (psd) {
        if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 ||
            !std::isfinite(REAL(tol)[0]) || REAL(tol)[0] < 0.0)
            Rcpp::stop("%s: 'tol' must be NULL or one finite number >= 0, "
                       "got %s", fn, value_text(tol).c_str());
        t = REAL(tol)[0];
    }
    const kern::SymmetryFigures f = kern::symmetry_figures(s);
    double rank = NA_REAL, worst = NA_REAL, low = NA_REAL;
    if (psd) {
        HostPoll poll;
        kern::PsdFigures g{0, 0.0, 0.0};
        try {
            g = kern::psd_figures(s, t, poll);
        } catch (const kern::Interrupted&) {
            throw Rcpp::internal::InterruptedException();
        }
        if (g.rank < 0) Rcpp::stop("%s: the factorisation failed", fn);
        rank = g.rank;
        worst = g.worst;
        low = g.low;
    }
    return Rcpp::List::create(
        Rcpp::Named("asym") = f.asym, Rcpp::Named("top") = f.top,
        Rcpp::Named("exact") = f.exact, Rcpp::Named("rank") = rank,
        Rcpp::Named("worst") = worst, Rcpp::Named("low") = low);
}

}  // namespace mavrek
