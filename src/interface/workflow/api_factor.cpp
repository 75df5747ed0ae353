// The R-facing boundary of the Cholesky pivots: the checks that keep the
// factorisation inside its argument, then a plain view to the kernel.
#include "interface/workflow/api_factor.h"

#include <cmath>
#include <cstdint>
#include "interface/view_r.h"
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

}  // namespace mavrek
