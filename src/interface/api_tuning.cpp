// The R-facing boundary for extended BIC scores.
//
// Each function checks once that the numerical code will stay inside the
// objects it reads (shapes, a side whose square fits a 32-bit position) and
// then hands plain views to the scores.
#include "interface/api_tuning.h"

#include <algorithm>
#include "interface/view_r.h"
#include "tuning/ebic.h"

namespace mavrek {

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

}  // namespace mavrek
