// The R-facing boundary of batched de-biasing: views of the arguments and
// every check that keeps the numerical code inside its objects.
#include "interface/workflow/api_debias.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include "interface/view_r.h"
#include "kernels/host_blas.h"
#include "workflow/inference/batch.h"
#include "workflow/inference/boot_max.h"

namespace mavrek {

namespace {

// A vector of 1-based indices in 1..p, as 0-based ints.
std::vector<int> index_vector(const char* fn, const char* arg, SEXP x, int p) {
    if (TYPEOF(x) != INTSXP)
        Rcpp::stop("%s: '%s' must be an integer vector of indices in 1..%d",
                   fn, arg, p);
    const R_xlen_t n = Rf_xlength(x);
    if (n > INT32_MAX)
        Rcpp::stop("%s: '%s' has more than 2^31 - 1 elements", fn, arg);
    const int* v = INTEGER(x);
    std::vector<int> out(static_cast<std::size_t>(n));
    for (R_xlen_t k = 0; k < n; ++k) {
        if (v[k] == NA_INTEGER)
            Rcpp::stop("%s: '%s' holds NA at element %lld", fn, arg,
                       static_cast<long long>(k + 1));
        if (v[k] < 1 || v[k] > p)
            Rcpp::stop("%s: '%s'[%lld] = %d is not an index in 1..%d", fn, arg,
                       static_cast<long long>(k + 1), v[k], p);
        out[static_cast<std::size_t>(k)] = v[k] - 1;
    }
    return out;
}

// A sample size: finite and positive.
void check_size(const char* fn, const char* arg, double n) {
    if (!(std::isfinite(n) && n > 0))
        Rcpp::stop("%s: '%s' must be a positive finite sample size, got %g",
                   fn, arg, n);
}

// A centred data matrix of group g: n x p with n equal to its sample size
// and at least 2.
MatView data_view(const char* fn, const char* arg, SEXP x, int p, double n) {
    const MatView v = view_of(x);
    if (!Rf_isMatrix(x) || v.cols != p)
        Rcpp::stop("%s: '%s' must be a data matrix with %d columns, got %d x %d",
                   fn, arg, p, v.rows, v.cols);
    if (v.rows < 2 || static_cast<double>(v.rows) != n)
        Rcpp::stop("%s: '%s' must have as many rows as its sample size "
                   "(%g, at least 2), got %d",
                   fn, arg, n, v.rows);
    return v;
}

}  // namespace

Rcpp::List debias_entries(SEXP Theta1, SEXP Theta2, SEXP S1, SEXP S2,
                          SEXP Delta, SEXP Grad, SEXP rows, SEXP cols,
                          double n1, double n2, int trunc, SEXP X1, SEXP X2,
                          bool scores) {
    const char* fn = "debias_entries";
    variance::BatchInput in{};
    in.Theta1 = view_of(Theta1);
    check_side(fn, "Theta1", in.Theta1.rows, "p is taken from the rows of 'Theta1'");
    const int p = in.Theta1.rows;
    in.p = p;
    check_square(fn, "Theta1", in.Theta1, p);
    in.Theta2 = view_of(Theta2);
    check_square(fn, "Theta2", in.Theta2, p);
    in.S1 = view_of(S1);
    check_square(fn, "S1", in.S1, p);
    in.S2 = view_of(S2);
    check_square(fn, "S2", in.S2, p);
    in.Delta = view_of(Delta);
    check_square(fn, "Delta", in.Delta, p);
    in.Grad = view_of(Grad);
    check_square(fn, "Grad", in.Grad, p);
    const std::vector<int> r = index_vector(fn, "rows", rows, p);
    const std::vector<int> c = index_vector(fn, "cols", cols, p);
    if (r.size() != c.size())
        Rcpp::stop("%s: 'rows' and 'cols' must have the same length, got %d "
                   "and %d", fn, static_cast<int>(r.size()),
                   static_cast<int>(c.size()));
    check_size(fn, "n1", n1);
    check_size(fn, "n2", n2);
    in.n1 = n1;
    in.n2 = n2;
    if (trunc == NA_INTEGER || trunc < 0)
        Rcpp::stop("%s: 'trunc' must be a whole number >= 0", fn);
    in.trunc = trunc;
    const bool has1 = !Rf_isNull(X1), has2 = !Rf_isNull(X2);
    if (has1 != has2)
        Rcpp::stop("%s: 'X1' and 'X2' must both be data matrices or both "
                   "NULL", fn);
    if (has1) {
        in.X1 = data_view(fn, "X1", X1, p, n1);
        in.X2 = data_view(fn, "X2", X2, p, n2);
    } else if (scores) {
        Rcpp::stop("%s: 'scores' needs the data matrices 'X1' and 'X2'", fn);
    }

    const int m = static_cast<int>(r.size());
    Rcpp::NumericVector deb(m), vg(m);
    Rcpp::RObject ve = R_NilValue, sc = R_NilValue;
    variance::BatchOutput out{deb.begin(), vg.begin(), nullptr, nullptr};
    if (has1) {
        Rcpp::NumericVector v(m);
        out.var_emp = v.begin();
        ve = v;
        if (scores) {
            const std::int64_t N = static_cast<std::int64_t>(in.X1.rows) + in.X2.rows;
            Rcpp::NumericMatrix s(static_cast<int>(N), m);
            out.scores = s.begin();
            sc = s;
        }
    }
    variance::debias_batch(in, r.data(), c.data(), m, out);
    return Rcpp::List::create(Rcpp::Named("debiased") = deb,
                              Rcpp::Named("var_gauss") = vg,
                              Rcpp::Named("var_emp") = ve,
                              Rcpp::Named("scores") = sc);
}

namespace {

// The weights and scores of a bootstrap, checked: E a finite double matrix,
// scores a double matrix with as many rows.
struct BootInputs {
    MatView e, s;
};

BootInputs boot_inputs(const char* fn, SEXP E, SEXP scores) {
    if (TYPEOF(E) != REALSXP || !Rf_isMatrix(E))
        Rcpp::stop("%s: 'E' must be a matrix of double storage", fn);
    const MatView e = view_of(E);
    const R_xlen_t ne = Rf_xlength(E);
    const double* ed = REAL(E);
    for (R_xlen_t k = 0; k < ne; ++k)
        if (!std::isfinite(ed[k]))
            Rcpp::stop("%s: 'E' must be finite, got %s at element %lld", fn,
                       nonfinite_name(ed[k]), static_cast<long long>(k + 1));
    if (TYPEOF(scores) != REALSXP || !Rf_isMatrix(scores))
        Rcpp::stop("%s: 'scores' must be a matrix of double storage", fn);
    const MatView s = view_of(scores);
    if (s.rows != e.rows)
        Rcpp::stop("%s: 'scores' must have as many rows as 'E' (%d), got %d",
                   fn, e.rows, s.rows);
    return {e, s};
}

}  // namespace

// The bootstrap maxima of the studentised entries: E the weights
// (N x B, finite), scores the entries' centred scores (N x m, any values:
// an entry whose sums are not finite is left out), scale their m standard
// errors (an entry without a positive finite one is left out).
SEXP bootMaxima(SEXP E, SEXP scores, SEXP scale) {
    const char* fn = "bootMaxima";
    const BootInputs in = boot_inputs(fn, E, scores);
    const MatView& e = in.e;
    const MatView& s = in.s;
    if (TYPEOF(scale) != REALSXP)
        Rcpp::stop("%s: 'scale' must be a double vector", fn);
    if (Rf_xlength(scale) != static_cast<R_xlen_t>(s.cols))
        Rcpp::stop("%s: 'scale' must have one value per column of 'scores' "
                   "(%d), got %lld", fn, s.cols,
                   static_cast<long long>(Rf_xlength(scale)));
    Rcpp::NumericVector out(e.cols);
    variance::bootstrap_maxima(e, s, REAL(scale), kern::products_on_eigen(),
                               out.begin());
    return out;
}

// The bootstrap-t maxima: E the counts of the resamples (N x B, finite),
// scores the entries' centred scores (N x m, any values: an entry whose
// sums are not finite is left out of a draw), n1 the rows of group 1.
SEXP bootMaximaT(SEXP E, SEXP scores, SEXP n1) {
    const char* fn = "bootMaximaT";
    const BootInputs in = boot_inputs(fn, E, scores);
    if ((TYPEOF(n1) != REALSXP && TYPEOF(n1) != INTSXP) ||
        Rf_xlength(n1) != 1)
        Rcpp::stop("%s: 'n1' must be a single number", fn);
    const double v = Rf_asReal(n1);
    if (!(v >= 1.0 && v <= in.e.rows - 1.0 && v == std::floor(v)))
        Rcpp::stop("%s: 'n1' must be a whole number from 1 to %d (the rows "
                   "of 'E' less one), got %s", fn, in.e.rows - 1,
                   Rcpp::toString(v).c_str());
    Rcpp::NumericVector out(in.e.cols);
    variance::bootstrap_t_maxima(in.e, in.s, static_cast<int>(v),
                                 kern::products_on_eigen(), out.begin());
    return out;
}

}  // namespace mavrek
