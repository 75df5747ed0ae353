// The R-facing boundary of the count of false edges: argument checks that
// name the routine and the argument, the interrupt poll and the conversion
// of the estimates' entries.
#include "interface/workflow/api_select.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "interface/host_poll.h"
#include "interface/view_r.h"
#include "kernels/view.h"
#include "workflow/selection/false_edges.h"

namespace mavrek {

namespace {

// A double matrix of finite entries with the given sides (-1: any, at
// least min_rows rows); returns it as rows x cols through the arguments.
void check_matrix(const char* fn, const char* arg, SEXP x, int min_rows,
                  int& rows, int& cols) {
    // An integer matrix is refused rather than converted, because the caller reads the entries in
    // place through REAL().
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x))
        Rcpp::stop("%s: '%s' must be a double matrix", fn, arg);
    rows = Rf_nrows(x);
    cols = Rf_ncols(x);
    // The side checks come before the scan of the entries, so a wrong shape is reported without
    // reading the data. The rows have no upper bound here; for S1 the later squareness test
    // carries the column bound over to them.
    if (rows < min_rows || cols < 1)
        Rcpp::stop("%s: '%s' must have at least %d rows and one column, got "
                   "%d x %d", fn, arg, min_rows, rows, cols);
    if (cols > max_side)
        Rcpp::stop("%s: '%s' has %d columns: at most %d variables", fn, arg,
                   cols, max_side);
    check_finite_entries(fn, arg, x);
}

// A vector of n positive finite doubles.
const double* check_positive(const char* fn, const char* arg, SEXP x,
                             R_xlen_t n) {
    // A negative n means any length from one up. The INT32_MAX bound lets falseEdgeCounts narrow
    // the length of 'lambda' to int without loss.
    if (TYPEOF(x) != REALSXP || (n >= 0 && XLENGTH(x) != n) ||
        (n < 0 && XLENGTH(x) < 1) || XLENGTH(x) > INT32_MAX) {
        if (n >= 0)
            Rcpp::stop("%s: '%s' must be a double vector of %.0f values", fn,
                       arg, static_cast<double>(n));
        Rcpp::stop("%s: '%s' must be a double vector with at least one "
                   "element", fn, arg);
    }
    const double* v = REAL(x);
    // The negated comparison also catches NaN, which compares false with everything; infinity
    // passes it and needs the second test.
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
        if (!(v[k] > 0.0) || !std::isfinite(v[k]))
            Rcpp::stop("%s: '%s' must be positive and finite, got %g at "
                       "position %.0f", fn, arg, v[k],
                       static_cast<double>(k + 1));
    return v;
}

// An integer vector (of length n, when n >= 0) with values in [1, hi].
const int* check_index(const char* fn, const char* arg, SEXP x, R_xlen_t n,
                       int hi) {
    // With n = -1 any length passes, zero included, so an empty 'at' is accepted and leaves no
    // estimate to count at.
    if (TYPEOF(x) != INTSXP || (n >= 0 && XLENGTH(x) != n))
        Rcpp::stop("%s: '%s' must be an integer vector%s", fn, arg,
                   n >= 0 ? " as long as 'vals'" : "");
    const int* v = INTEGER(x);
    // NA_INTEGER is the smallest int, so the range test alone would refuse it; it is named apart
    // so that the message can print NA.
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
        if (v[k] == NA_INTEGER || v[k] < 1 || v[k] > hi)
            Rcpp::stop("%s: '%s' must hold values from 1 to %d, got %s at "
                       "position %.0f", fn, arg, hi,
                       v[k] == NA_INTEGER ? "NA" : std::to_string(v[k]).c_str(),
                       static_cast<double>(k + 1));
    return v;
}

}  // namespace

// The matrices and 'scale' reach the count as pointers into R's own memory, so only the estimates'
// entries are copied. The order of the checks matters: p bounds 'rows' and 'cols', the length of
// 'lambda' bounds 'at' and 'pens', and 'at' must be mapped before an entry can be assigned to its
// estimate.
Rcpp::List falseEdgeCounts(SEXP S1, SEXP S2, SEXP X1, SEXP X2, SEXP scale,
                           SEXP sizes, SEXP lambda, SEXP at, SEXP rows,
                           SEXP cols, SEXP vals, SEXP pens) {
    const char* fn = "falseEdgeCounts";
    sel::Groups g;
    int p = -1;
    // Once both members of a pair are known to agree, testing S1 or X1 alone tells whether the
    // pair is given.
    if (Rf_isNull(S1) != Rf_isNull(S2))
        Rcpp::stop("%s: 'S1' and 'S2' must be both NULL or both matrices", fn);
    if (Rf_isNull(X1) != Rf_isNull(X2))
        Rcpp::stop("%s: 'X1' and 'X2' must be both NULL or both matrices", fn);
    if (Rf_isNull(S1) && Rf_isNull(X1))
        Rcpp::stop("%s: 'S1' or 'X1' must be given", fn);
    if (!Rf_isNull(S1)) {
        int r1, c1, r2, c2;
        check_matrix(fn, "S1", S1, 1, r1, c1);
        check_matrix(fn, "S2", S2, 1, r2, c2);
        // Only S1 is tested for squareness; S2 inherits it by having the same sides.
        if (r1 != c1)
            Rcpp::stop("%s: 'S1' must be square, got %d x %d", fn, r1, c1);
        if (r2 != r1 || c2 != c1)
            Rcpp::stop("%s: 'S2' must be %d x %d as 'S1', got %d x %d", fn,
                       r1, c1, r2, c2);
        p = r1;
        g.S1 = REAL(S1);
        g.S2 = REAL(S2);
    }
    if (!Rf_isNull(X1)) {
        int r1, c1, r2, c2;
        check_matrix(fn, "X1", X1, 2, r1, c1);
        check_matrix(fn, "X2", X2, 2, r2, c2);
        // The covariances fix p when they are given, and otherwise X1 does. The two groups share
        // their columns but may differ in rows, hence separate n1 and n2.
        if (p < 0) p = c1;
        if (c1 != p)
            Rcpp::stop("%s: 'X1' must have %d columns, got %d", fn, p, c1);
        if (c2 != p)
            Rcpp::stop("%s: 'X2' must have %d columns, got %d", fn, p, c2);
        g.X1 = REAL(X1);
        g.X2 = REAL(X2);
        g.n1 = r1;
        g.n2 = r2;
    }
    g.p = p;
    g.scale = check_positive(fn, "scale", scale, p);
    // The sizes are required even beside X1 and X2, and are not compared with the row counts of
    // those matrices.
    const double* n = check_positive(fn, "sizes", sizes, 2);
    g.m1 = n[0];
    g.m2 = n[1];
    const double* lam = check_positive(fn, "lambda", lambda, -1);
    const int nlambda = static_cast<int>(XLENGTH(lambda));
    const int* a = check_index(fn, "at", at, -1, nlambda);
    const R_xlen_t nat = XLENGTH(at);
    // the estimate of each penalty of `at`
    std::vector<int> slot(nlambda, -1);
    // The estimates keep the order of 'at', and slot maps a penalty's position back to them. With
    // four penalties and at = (3, 1), slot becomes (1, -1, 0, -1), so an entry whose pens is 3
    // goes to est[0].
    std::vector<sel::Estimate> est(nat);
    for (R_xlen_t t = 0; t < nat; ++t) {
        // A repeated penalty would overwrite its slot and leave the earlier estimate without
        // entries.
        if (slot[a[t] - 1] >= 0)
            Rcpp::stop("%s: 'at' must not name a penalty twice, got %d again "
                       "at position %.0f", fn, a[t], static_cast<double>(t + 1));
        slot[a[t] - 1] = static_cast<int>(t);
        est[t].lambda = lam[a[t] - 1];
    }
    // The type is settled before REAL() is called, and the length of 'vals' then sets the one
    // required of the three index vectors.
    if (TYPEOF(vals) != REALSXP)
        Rcpp::stop("%s: 'vals' must be a double vector", fn);
    const R_xlen_t nv = XLENGTH(vals);
    const int* ri = check_index(fn, "rows", rows, nv, p);
    const int* ci = check_index(fn, "cols", cols, nv, p);
    const int* pi = check_index(fn, "pens", pens, nv, nlambda);
    const double* v = REAL(vals);
    for (R_xlen_t t = 0; t < nv; ++t) {
        if (!std::isfinite(v[t]))
            Rcpp::stop("%s: 'vals' must have finite entries, got %g at "
                       "position %.0f", fn, v[t], static_cast<double>(t + 1));
        if (ri[t] > ci[t])
            Rcpp::stop("%s: entries must lie on or above the diagonal, got "
                       "row %d > column %d at position %.0f", fn, ri[t], ci[t],
                       static_cast<double>(t + 1));
        // The range check on 'pens' keeps this lookup within slot; a negative result means a valid
        // penalty that 'at' does not list.
        const int s = slot[pi[t] - 1];
        if (s < 0)
            Rcpp::stop("%s: 'pens' must name penalties of 'at', got %d at "
                       "position %.0f", fn, pi[t], static_cast<double>(t + 1));
        // Positions become zero-based here: row 1, column 3 is stored as (0, 2). Entries keep
        // their input order within an estimate, and repeated positions are not merged.
        est[s].row.push_back(ri[t] - 1);
        est[s].col.push_back(ci[t] - 1);
        est[s].x.push_back(v[t]);
    }

    sel::Counts out;
    HostPoll poll;
    try {
        // An interrupt leaves the count as a C++ exception, so the vectors here are released
        // before Rcpp passes it on to R.
        sel::false_edges(g, lam, nlambda, est, poll, out);
    } catch (const path::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    return Rcpp::List::create(
        Rcpp::Named("zero") = Rcpp::NumericVector(out.zero.begin(), out.zero.end()),
        Rcpp::Named("at") = Rcpp::NumericVector(out.at.begin(), out.at.end()));
}

}  // namespace mavrek
