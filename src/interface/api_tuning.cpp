// The R-facing boundary for Kronecker products with a sparse vector, the dense solve, extended BIC scores and v-hat columns.
//
// Each function checks once that the numerical code will stay inside the
// objects it reads (shapes, positions, a side whose square fits a 32-bit
// position) and then hands plain views to the kernels.
#include "interface/api_tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>
#include "interface/view_r.h"
#include "kernels/dense_solve.h"
#include "kernels/kron_sparse.h"
#include "tuning/ebic.h"
#include "tuning/v_hats.h"

namespace mavrek {

namespace {

// (A (x) B)^T x or (A (x) B + B (x) A)^T x: A and B p x p with p = rows(A),
// x of length p^2. An empty x is the empty product, whatever A and B are.
template <void (*Kernel)(const MatView&, const MatView&, int, const double*,
                         double*)>
Eigen::VectorXd kron_product(const char* fn, SEXP A, SEXP B,
                             const Eigen::VectorXd& x) {
    const MatView a = view_of(A);
    const MatView b = view_of(B);
    Eigen::VectorXd y(x.size());
    if (x.size() == 0) return y;
    check_side(fn, "A", a.rows, "p is taken from the rows of 'A'");
    const int p = a.rows;
    check_square(fn, "A", a, p);
    check_square(fn, "B", b, p);
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    if (x.size() != n)
        Rcpp::stop("%s: 'x' must have length p^2 = %lld (p = %d, the rows of "
                   "'A'), got length %lld", fn, static_cast<long long>(n), p,
                   static_cast<long long>(x.size()));
    Kernel(a, b, p, x.data(), y.data());
    return y;
}

}  // namespace

Eigen::VectorXd kronABx(SEXP A, SEXP B, Eigen::VectorXd x) {
    return kron_product<kern::kron_ab_x>("kronABx", A, B, x);
}

Eigen::VectorXd kronABBAx(SEXP A, SEXP B, Eigen::VectorXd x) {
    return kron_product<kern::kron_abba_x>("kronABBAx", A, B, x);
}

// A^{-1} (B NULL) or the solution of A X = B. Only double storage is
// accepted, without coercion; a singular A is not detected.
SEXP solveCpp(SEXP A, SEXP B) {
    const bool inverse = Rf_isNull(B);
    if (TYPEOF(A) != REALSXP || (!inverse && TYPEOF(B) != REALSXP))
        Rcpp::stop("Non-numeric matrix detected. Please convert "
                   "integer/strings to numeric");
    const MatView a = view_of(A);
    if (a.cols != a.rows) Rcpp::stop("'A' must be square");
    if (inverse) return Rcpp::wrap(kern::inverse_lu(a));
    const MatView b = view_of(B);
    if (b.rows != a.cols) Rcpp::stop("B' must be compatible with 'A'");
    return Rcpp::wrap(kern::solve_qr(a, b));
}

double eBIC_glasso_AB_cpp(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                          Eigen::MatrixXd A, Eigen::MatrixXd B, double n,
                          double gamma) {
    const char* fn = "eBIC_glasso_AB_cpp";
    const MatView a = view_of_copy(A), b = view_of_copy(B);
    const MatView ta = view_of_copy(ThetaA), tb = view_of_copy(ThetaB);
    check_side_fits(fn, "A", a.rows);
    const int p = a.rows;
    check_square(fn, "A", a, p);
    check_square(fn, "B", b, p);
    check_square(fn, "ThetaA", ta, p);
    check_square(fn, "ThetaB", tb, p);
    return tune::ebic_kron(ta, tb, a, b, p, n, gamma);
}

// gamma is accepted for symmetry with the whole-estimate score; the column
// score has no gamma term.
double eBIC_glasso_ABcol_cpp(Eigen::VectorXd x, Eigen::VectorXd y,
                             Eigen::MatrixXd A, Eigen::MatrixXd B, int col,
                             double n, double /*gamma*/) {
    const char* fn = "eBIC_glasso_ABcol_cpp";
    check_side_fits(fn, "x", x.size());
    const int p = static_cast<int>(x.size());
    const MatView a = view_of_copy(A), b = view_of_copy(B);
    check_square(fn, "A", a, p);
    check_square(fn, "B", b, p);
    // y may have any length, but its nonzero entries address columns of B.
    for (Eigen::Index k = p; k < y.size(); ++k)
        if (y[k] != 0.0)
            Rcpp::stop("%s: 'y' has a nonzero entry at position %lld, beyond "
                       "the %d columns of 'B'", fn,
                       static_cast<long long>(k + 1), p);
    const int ny = static_cast<int>(std::min<Eigen::Index>(y.size(), p));
    return tune::ebic_kron_col(x.data(), p, y.data(), ny, a, b, col, n);
}

Eigen::MatrixXd make_v_hats(Eigen::MatrixXd ThetaA, Eigen::MatrixXd ThetaB,
                            std::string type, Eigen::VectorXd idx) {
    const char* fn = "make_v_hats";
    const MatView ta = view_of_copy(ThetaA), tb = view_of_copy(ThetaB);
    check_side_fits(fn, "ThetaA", ta.rows);
    const int p = ta.rows;
    check_square(fn, "ThetaA", ta, p);
    check_square(fn, "ThetaB", tb, p);
    if (idx.size() > INT32_MAX)
        Rcpp::stop("array dimensions cannot exceed INT_MAX");
    const int L = static_cast<int>(idx.size());
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    const tune::VHatForm form = tune::v_hat_form(type);
    // A string that names neither form reads nothing: the columns stay zero
    // whatever the positions are, so they are not checked.
    if (form == tune::VHatForm::None) return Eigen::MatrixXd::Zero(n, L);
    if (p == 0 && L > 0)
        Rcpp::stop("%s: 'ThetaA' has no rows, so 'idx' must be empty, got "
                   "length %d", fn, L);
    // d = idx - 1 truncated toward zero must be a column 0..p^2-1, that is
    // -1 < idx - 1 < p^2 (so 0.5 still selects the first column).
    std::vector<int> d(static_cast<std::size_t>(L));
    for (int i = 0; i < L; ++i) {
        const double v = idx[i] - 1.0;
        if (std::isnan(v))
            Rcpp::stop("%s: 'idx' holds NA/NaN at element %d; positions must "
                       "lie in 1..%lld", fn, i + 1, static_cast<long long>(n));
        if (!(v > -1.0 && v < static_cast<double>(n)))
            Rcpp::stop("%s: 'idx'[%d] = %g is not a position in 1..%lld", fn,
                       i + 1, idx[i], static_cast<long long>(n));
        d[static_cast<std::size_t>(i)] = static_cast<int>(v);
    }
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(n, L);
    tune::v_hats(ta, tb, p, form, d.data(), L, V.data());
    return V;
}

}  // namespace mavrek
