// The R-facing boundary of the kernels: single entries of M, Kronecker
// products with a sparse vector and the dense solve. Each function takes its views (in the order the results
// depend on for error reporting), checks the shapes and positions once,
// then hands plain views to the kernels.
#include "interface/api_kernels.h"

#include <cstdint>
#include "interface/view_r.h"
#include "kernels/dense_solve.h"
#include "kernels/kron_sparse.h"
#include "kernels/m_entries.h"

namespace mavrek {

namespace {

// Views of X and Y for an M entry: Y first (it defines p), then X; both
// p x p, and i, j positions of the p^2 grid.
struct MArgs {
    MatView X, Y;
    int p;
};

MArgs m_args(const char* fn, SEXP X, SEXP Y, int i, int j) {
    MatView y = view_of(Y);
    MatView x = view_of(X);
    check_side(fn, "Y", y.rows, "p is taken from the rows of 'Y'");
    const int p = y.rows;
    check_square(fn, "Y", y, p);
    check_square(fn, "X", x, p);
    const std::int64_t n = static_cast<std::int64_t>(p) * p;
    check_position(fn, "i", i, n);
    check_position(fn, "j", j, n);
    return MArgs{x, y, p};
}

double one_sided(const char* fn, SEXP X, SEXP Y, int i, int j, double shift,
                 const std::string& type, bool left) {
    const MArgs a = m_args(fn, X, Y, i, j);
    const kern::OneSided which =
        kern::one_sided_term(type.data(), type.size(), left);
    return kern::one_sided_m(a.X, a.Y, a.p, i, j, shift, which);
}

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

double symmM_ij(SEXP X, SEXP Y, int i, int j, double shift) {
    const MArgs a = m_args("symmM_ij", X, Y, i, j);
    return kern::symm_m(a.X, a.Y, a.p, i, j, shift);
}

double s1LeftM_ij(SEXP X, SEXP Y, int i, int j, double shift,
                  std::string type) {
    return one_sided("s1LeftM_ij", X, Y, i, j, shift, type, true);
}

double s1RightM_ij(SEXP X, SEXP Y, int i, int j, double shift,
                   std::string type) {
    return one_sided("s1RightM_ij", X, Y, i, j, shift, type, false);
}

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

}  // namespace mavrek
