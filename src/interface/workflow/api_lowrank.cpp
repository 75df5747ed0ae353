// The R-facing boundary of the path from data factors: argument checks that
// name the routine and the argument, the interrupt poll, the progress
// callback and the conversion of the path into R vectors.
#include "interface/workflow/api_lowrank.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "interface/host_poll.h"
#include "interface/view_r.h"
#include "kernels/view.h"
#include "interface/workflow/host_progress.h"
#include "workflow/solvers/lowrank_path.h"

namespace mavrek {

namespace {

// A double matrix of finite entries with at least one row and column.
void check_factor(const char* fn, const char* arg, SEXP x) {
    // Type and shape are settled before anything reads the entries: REAL() is later taken without
    // a conversion, so an integer matrix is refused here.
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x))
        Rcpp::stop("%s: '%s' must be a double matrix", fn, arg);
    // R allows matrices with a zero extent, such as 0 x 5, and they pass the test above.
    if (Rf_nrows(x) < 1 || Rf_ncols(x) < 1)
        Rcpp::stop("%s: '%s' must have at least one row and one column, "
                   "got %d x %d", fn, arg, Rf_nrows(x), Rf_ncols(x));
    // Only the columns are bounded, as p sets the p(p+1)/2 length of the packed weights; the
    // number of observations has no limit here.
    if (Rf_ncols(x) > max_side)
        Rcpp::stop("%s: '%s' has %d columns: at most %d variables", fn, arg,
                   Rf_ncols(x), max_side);
    check_finite_entries(fn, arg, x);
}

// Checks both factors and describes them to the solver. The pointers refer to R's own memory, with
// no copy made here, so Z1 and Z2 must stay alive as long as the returned Data is in use.
lrp::Data factors(const char* fn, SEXP Z1, SEXP Z2) {
    check_factor(fn, "Z1", Z1);
    check_factor(fn, "Z2", Z2);
    // The row counts may differ, since each group has its own n; only p must agree.
    if (Rf_ncols(Z2) != Rf_ncols(Z1))
        Rcpp::stop("%s: 'Z2' must have the %d columns of 'Z1', got %d", fn,
                   Rf_ncols(Z1), Rf_ncols(Z2));
    lrp::Data d;
    d.p = Rf_ncols(Z1);
    d.n1 = Rf_nrows(Z1);
    d.n2 = Rf_nrows(Z2);
    d.Z1 = REAL(Z1);
    d.Z2 = REAL(Z2);
    return d;
}

}  // namespace

Rcpp::List lowRankPrepare(SEXP Z1, SEXP Z2, SEXP sizes) {
    const char* fn = "lowRankPrepare";
    const lrp::Data d = factors(fn, Z1, Z2);
    double m1 = 0.0, m2 = 0.0;
    const bool ic = !Rf_isNull(sizes);
    // Written as !(x > 0) so that NaN and NA, for which every comparison is false, are refused
    // too; infinity needs the separate test.
    if (ic) {
        if (TYPEOF(sizes) != REALSXP || XLENGTH(sizes) != 2 ||
            !(REAL(sizes)[0] > 0.0) || !(REAL(sizes)[1] > 0.0) ||
            !std::isfinite(REAL(sizes)[0]) || !std::isfinite(REAL(sizes)[1]))
            Rcpp::stop("%s: 'sizes' must be NULL or two positive finite "
                       "numbers", fn);
        m1 = REAL(sizes)[0];
        m2 = REAL(sizes)[1];
    }
    // Length of the upper triangle with its diagonal: p = 4 gives 4 * 5 / 2 = 10. The cast comes
    // first so that the product is formed in R_xlen_t.
    const R_xlen_t np = static_cast<R_xlen_t>(d.p) * (d.p + 1) / 2;
    Rcpp::RObject icw = R_NilValue;
    double* w = nullptr;
    if (ic) {
        // The solver writes straight into this R vector through w. Assigning v to icw keeps the
        // vector protected from R's garbage collector once v goes out of scope.
        Rcpp::NumericVector v(np);
        w = v.begin();
        icw = v;
    }
    HostPoll poll;
    double lmax = 0.0;
    try {
        lmax = lrp::prepare(d, m1, m2, w, poll);
    } catch (const path::Interrupted&) {
        // Rethrown as Rcpp's own exception, so the C++ frames unwind before R acts on the
        // interrupt.
        throw Rcpp::internal::InterruptedException();
    }
    return Rcpp::List::create(Rcpp::Named("lambda_max") = lmax,
                              Rcpp::Named("icw") = icw);
}

Rcpp::List lowRankPathDtl(SEXP Z1, SEXP Z2, SEXP lambda, SEXP tol,
                          SEXP work_checks, SEXP icw, SEXP stop_at_failure,
                          SEXP max_vars, SEXP progress) {
    const char* fn = "lowRankPathDtl";
    const lrp::Data d = factors(fn, Z1, Z2);
    // The upper bound keeps the count within the int that run_path() receives below.
    if (TYPEOF(lambda) != REALSXP || XLENGTH(lambda) < 1 ||
        XLENGTH(lambda) > INT32_MAX)
        Rcpp::stop("%s: 'lambda' must be a double vector with at least one "
                   "element", fn);
    const double* l = REAL(lambda);
    for (R_xlen_t k = 0; k < XLENGTH(lambda); ++k)
        if (!(l[k] > 0.0) || !std::isfinite(l[k]))
            Rcpp::stop("%s: 'lambda' must be positive and finite, got %g at "
                       "position %d", fn, l[k], static_cast<int>(k + 1));
    lrp::Settings set;
    set.tol = check_number(fn, "tol", tol, 0.0, 1.0, true);
    set.work_checks = check_number(fn, "work_checks", work_checks, 1.0, 1e9, false);
    // Stays null for both NULL and the sample sizes; only packed weights set it.
    set.icw = nullptr;
    // two sample sizes (p(p+1)/2 is never 2): the weights computed in the
    // checks, with no packed array of them
    if (TYPEOF(icw) == REALSXP && XLENGTH(icw) == 2 &&
        Rf_isNull(Rf_getAttrib(icw, R_DimSymbol))) {
        // p = 1 gives 1 packed weight and p = 2 gives 3, so a plain vector of length 2 is
        // unambiguous. One with dimensions goes to the branch below and fails its length test.
        const double* m = REAL(icw);
        if (!(std::isfinite(m[0]) && std::isfinite(m[1]) && m[0] > 0.0 &&
              m[1] > 0.0))
            Rcpp::stop("%s: 'icw' as sample sizes must be two positive "
                       "finite numbers, got %g and %g", fn, m[0], m[1]);
        set.icw_m1 = m[0];
        set.icw_m2 = m[1];
    } else if (!Rf_isNull(icw)) {
        const R_xlen_t np = static_cast<R_xlen_t>(d.p) * (d.p + 1) / 2;
        if (TYPEOF(icw) != REALSXP || XLENGTH(icw) != np)
            Rcpp::stop("%s: 'icw' must be NULL, a double vector of "
                       "p(p+1)/2 = %.0f values or two sample sizes", fn,
                       static_cast<double>(np));
        const double* w = REAL(icw);
        for (R_xlen_t k = 0; k < np; ++k)
            if (!std::isfinite(w[k]))
                Rcpp::stop("%s: 'icw' must have finite entries", fn);
        // Borrowed from the argument, which must outlive run_path().
        set.icw = w;
    }
    // NA_LOGICAL is a nonzero integer and would read as TRUE in the conversion below, so it is
    // refused first.
    if (TYPEOF(stop_at_failure) != LGLSXP || XLENGTH(stop_at_failure) != 1 ||
        LOGICAL(stop_at_failure)[0] == NA_LOGICAL)
        Rcpp::stop("%s: 'stop_at_failure' must be TRUE or FALSE", fn);
    set.stop_at_failure = LOGICAL(stop_at_failure)[0] != 0;
    set.max_vars = check_number(fn, "max_vars", max_vars, 1.0, 1e9, false);
    // Owns the callback for the whole run, as run_path() gets only a plain pointer to it.
    const std::unique_ptr<HostProgress> step = host_progress(fn, progress);

    lrp::Output out;
    HostPoll poll;
    try {
        lrp::run_path(d, l, static_cast<int>(XLENGTH(lambda)), set, poll,
                      step.get(), out);
    } catch (const path::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    const std::size_t nnz = out.row.size();
    Rcpp::IntegerVector i(nnz), j(nnz), k(nnz);
    // The solver counts from 0 and R from 1: row 0, column 2, penalty 0 becomes i = 1, j = 3, k =
    // 1.
    for (std::size_t t = 0; t < nnz; ++t) {
        i[t] = out.row[t] + 1;
        j[t] = out.col[t] + 1;
        k[t] = out.pen[t] + 1;
    }
    // Copies into memory owned by R, because out is destroyed on return.
    auto dbl = [](const std::vector<double>& v) {
        return Rcpp::NumericVector(v.begin(), v.end());
    };
    return Rcpp::List::create(
        Rcpp::Named("i") = i, Rcpp::Named("j") = j, Rcpp::Named("k") = k,
        Rcpp::Named("x") = dbl(out.x), Rcpp::Named("kkt") = dbl(out.kkt),
        Rcpp::Named("resid") = dbl(out.resid),
        Rcpp::Named("sweeps") = dbl(out.sweeps),
        Rcpp::Named("moves") = dbl(out.moves),
        Rcpp::Named("passes") = dbl(out.passes),
        Rcpp::Named("vars") = dbl(out.vars),
        Rcpp::Named("status") = Rcpp::IntegerVector(out.status.begin(), out.status.end()),
        Rcpp::Named("converged") =
            Rcpp::LogicalVector(out.converged.begin(), out.converged.end()));
}

}  // namespace mavrek
