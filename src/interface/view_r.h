// The R-facing side of the matrix view: turns an R object into a MatView,
// with the conversion errors R users see, and the argument checks that keep
// the kernels inside the objects they read.
#ifndef MAVREK_INTERFACE_VIEW_R_H
#define MAVREK_INTERFACE_VIEW_R_H

#include <RcppEigen.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include "kernels/view.h"

namespace mavrek {

// View an R object of double storage in place, through RcppEigen's mapped
// matrix exporter: a logical/integer/complex/raw object is refused with
// "Wrong R type for mapped matrix" (std::invalid_argument) after the
// coercion attempt, an object that cannot be coerced at all with Rcpp's
// not-compatible message, and an object without a two-value dim attribute
// is one column of its length. No data are copied.
inline MatView view_of(SEXP x) {
    Eigen::Map<Eigen::MatrixXd> m = Rcpp::as<Eigen::Map<Eigen::MatrixXd>>(x);
    // The exporter keeps the row count of a plain vector in an int: a long
    // vector (2^31 or more elements) would wrap, so it is refused here.
    if (!Rf_isMatrix(x) && Rf_xlength(x) > INT32_MAX)
        Rcpp::stop("a plain vector of %.0f elements cannot be viewed as one "
                   "column: at most 2^31 - 1 rows",
                   static_cast<double>(Rf_xlength(x)));
    return MatView{m.data(), static_cast<int>(m.rows()),
                   static_cast<int>(m.cols())};
}

// ---- argument checks: each names the routine and the argument ----------

// p^2 representable as a 32-bit position; p = 0 is allowed (for routines
// where an empty side addresses nothing).
inline void check_side_fits(const char* fn, const char* arg, std::int64_t p) {
    if (p > max_side)
        Rcpp::stop("%s: the side p = %lld taken from '%s' is too large: "
                   "positions 0..p^2-1 must fit in a 32-bit integer "
                   "(p <= %d)", fn, static_cast<long long>(p), arg, max_side);
}

// p >= 1 and p^2 representable as a 32-bit position.
inline void check_side(const char* fn, const char* arg, std::int64_t p,
                       const char* what) {
    if (p < 1)
        Rcpp::stop("%s: '%s' must have at least one row (%s), got %d rows",
                   fn, arg, what, static_cast<int>(p));
    check_side_fits(fn, arg, p);
}

// `m` must be p x p.
inline void check_square(const char* fn, const char* arg, const MatView& m,
                         int p) {
    if (m.rows != p || m.cols != p)
        Rcpp::stop("%s: '%s' must be a %d x %d matrix, got %d x %d", fn, arg,
                   p, p, m.rows, m.cols);
}

// 0 <= k < n (n is the number of positions).
inline void check_position(const char* fn, const char* arg, int k,
                           std::int64_t n) {
    if (k == NA_INTEGER)
        Rcpp::stop("%s: position '%s' is NA", fn, arg);
    if (k < 0 || k >= n)
        Rcpp::stop("%s: position '%s' = %d is outside 0..%lld", fn, arg, k,
                   static_cast<long long>(n - 1));
}

// The name of a value that is not finite, for the errors that refuse one.
inline const char* nonfinite_name(double x) {
    return std::isnan(x) ? "NaN" : (x > 0 ? "Inf" : "-Inf");
}

// A number as an error shows the value given: NA and NaN told apart, and
// 15 significant digits, so that 2.5 is not shown as 2 nor 2.0000001 as 2.
inline std::string number_text(double x) {
    if (R_IsNA(x)) return "NA";
    if (!std::isfinite(x)) return nonfinite_name(x);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

// An R value given where one number or one flag was expected, as an error
// shows it: the value of a single number or logical (NA included), a
// short string in quotes, otherwise its type and length.
inline std::string value_text(SEXP x) {
    const R_xlen_t n = Rf_xlength(x);
    if (Rf_isNull(x)) return "NULL";
    if (n == 1) {
        switch (TYPEOF(x)) {
        case REALSXP:
            return number_text(REAL(x)[0]);
        case INTSXP:
            return INTEGER(x)[0] == NA_INTEGER ? "NA"
                                               : std::to_string(INTEGER(x)[0]);
        case LGLSXP:
            return LOGICAL(x)[0] == NA_LOGICAL ? "NA"
                   : LOGICAL(x)[0]             ? "TRUE"
                                               : "FALSE";
        case STRSXP:
            if (STRING_ELT(x, 0) == NA_STRING) return "NA";
            if (std::strlen(CHAR(STRING_ELT(x, 0))) <= 40)
                return std::string("\"") + CHAR(STRING_ELT(x, 0)) + "\"";
            break;
        default:
            break;
        }
    }
    return std::string("a ") + Rf_type2char(TYPEOF(x)) + " of length " +
           std::to_string(static_cast<long long>(n));
}

// Every entry of a double object finite; the first that is not is named
// by its position in column-major order.
inline void check_finite_entries(const char* fn, const char* arg, SEXP x) {
    const double* v = REAL(x);
    for (R_xlen_t k = 0; k < XLENGTH(x); ++k)
        if (!std::isfinite(v[k]))
            Rcpp::stop("%s: '%s' must have finite entries, got %g at "
                       "position %.0f", fn, arg, v[k],
                       static_cast<double>(k + 1));
}

// One number (double or integer) in [lower, upper], lower excluded when
// open; a whole number when whole.
inline double check_number(const char* fn, const char* arg, SEXP x,
                           double lower, double upper, bool open,
                           bool whole = false) {
    double v;
    if (TYPEOF(x) == REALSXP && XLENGTH(x) == 1)
        v = REAL(x)[0];
    else if (TYPEOF(x) == INTSXP && XLENGTH(x) == 1 &&
             INTEGER(x)[0] != NA_INTEGER)
        v = INTEGER(x)[0];
    else
        Rcpp::stop("%s: '%s' must be a single number, got %s", fn, arg,
                   value_text(x).c_str());
    const bool ok = std::isfinite(v) && (open ? v > lower : v >= lower) &&
                    v <= upper && (!whole || v == std::floor(v));
    if (!ok)
        Rcpp::stop("%s: '%s' must be %s %s %g and at most %g, got %s", fn, arg,
                   whole ? "a whole number" : "a number", open ? ">" : ">=",
                   lower, upper, number_text(v).c_str());
    return v;
}

// ---- owned copies ---------------------------------------------------------

// A view of an owned dense copy (an argument converted to Eigen::MatrixXd).
inline MatView view_of_copy(const Eigen::MatrixXd& m) {
    return MatView{m.data(), static_cast<int>(m.rows()),
                   static_cast<int>(m.cols())};
}


}  // namespace mavrek

#endif
