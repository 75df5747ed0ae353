// The R-facing boundary of the bootstrap of de-biasing: views of the
// weights and scores, and the checks that keep the sums inside them.
#include "interface/workflow/api_boot.h"

#include <cmath>
#include "interface/host_poll.h"
#include "interface/view_r.h"
#include "kernels/host_blas.h"
#include "workflow/inference/boot_max.h"

namespace mavrek {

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
    HostPoll poll;
    try {
        inference::bootstrap_maxima(e, s, REAL(scale), kern::products_on_eigen(),
                                   out.begin(), poll);
    } catch (const kern::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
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
        Rcpp::stop("%s: 'n1' must be a single number, got %s", fn,
                   value_text(n1).c_str());
    const double v = Rf_asReal(n1);
    if (!(v >= 1.0 && v <= in.e.rows - 1.0 && v == std::floor(v)))
        Rcpp::stop("%s: 'n1' must be a whole number from 1 to %d (the rows "
                   "of 'E' less one), got %s", fn, in.e.rows - 1,
                   value_text(n1).c_str());
    Rcpp::NumericVector out(in.e.cols);
    HostPoll poll;
    try {
        inference::bootstrap_t_maxima(in.e, in.s, static_cast<int>(v),
                                     kern::products_on_eigen(), out.begin(), poll);
    } catch (const kern::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    return out;
}

}  // namespace mavrek
