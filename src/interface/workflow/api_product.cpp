// The R-facing boundary of the dense products: the checks that keep the
// product inside its arguments, then plain views to the kernel.
#include "interface/workflow/api_product.h"

#include <cmath>
#include <cstdint>
#include "interface/host_poll.h"
#include "interface/view_r.h"
#include "kernels/dense_product.h"

namespace mavrek {

namespace {

constexpr double max_product_entries = 268435456.0;  // 2^28 doubles, 2 GiB

// A matrix (two dimensions) of double storage with finite entries.
MatView finite_matrix(const char* fn, const char* arg, SEXP X) {
    if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X))
        Rcpp::stop("%s: '%s' must be a matrix of double storage", fn, arg);
    const MatView x = view_of(X);
    const std::int64_t n = static_cast<std::int64_t>(x.rows) * x.cols;
    for (std::int64_t k = 0; k < n; ++k)
        if (!std::isfinite(x.data[k]))
            Rcpp::stop("%s: '%s' must be finite, got %s at [%d, %d]", fn, arg,
                       nonfinite_name(x.data[k]), static_cast<int>(k % x.rows) + 1,
                       static_cast<int>(k / x.rows) + 1);
    return x;
}

}  // namespace

// A %*% B of finite double matrices (either side may be empty), the result
// of at most 2^28 entries.
SEXP denseProduct(SEXP A, SEXP B) {
    const char* fn = "denseProduct";
    const MatView a = finite_matrix(fn, "A", A);
    const MatView b = finite_matrix(fn, "B", B);
    if (b.rows != a.cols)
        Rcpp::stop("%s: 'B' must have as many rows as 'A' has columns (%d), got %d",
                   fn, a.cols, b.rows);
    // a bound on the result, whose size the inputs do not bound (an empty
    // inner side, an outer product)
    if (static_cast<double>(a.rows) * b.cols > max_product_entries)
        Rcpp::stop("%s: the product of 'A' (%d x %d) and 'B' (%d x %d) would hold "
                   "%.0f entries, more than 2^28", fn, a.rows, a.cols, b.rows, b.cols,
                   static_cast<double>(a.rows) * b.cols);
    Rcpp::NumericMatrix out(a.rows, b.cols);
    HostPoll poll;
    try {
        kern::dense_product(a, b, out.begin(), poll);
    } catch (const kern::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
    return out;
}

}  // namespace mavrek
