// The estimated number of false edges of the estimates of a path, the count
// behind dtrace()'s default selection, by blocks of entries: no p x p
// matrix is formed. Plain column-major arrays; nothing here knows about R.
#ifndef MAVREK_WORKFLOW_SELECTION_FALSE_EDGES_H
#define MAVREK_WORKFLOW_SELECTION_FALSE_EDGES_H

#include <vector>

// (the interrupt poll and the clock of work that asks it are those of the
// path solvers, so that every long loop of the workflow polls alike)
#include "workflow/solvers/path_types.h"

namespace mavrek {
namespace sel {

// The two groups. The working-scale covariance of group g is
//   S_g,ij / (scale_i scale_j)
// with S_g the p x p covariance matrix in the data's units (dense, when
// given), or else S_g = X_g'X_g / (n_g - 1) from the centred data X_g
// (n_g x p, the data's units). The data, when given, also give the fourth
// moments of the heavy-tail factors; without them the factors are 1.
struct Groups {
    int p = 0;
    const double* S1 = nullptr;  // p x p, or nullptr (then from X1)
    const double* S2 = nullptr;
    const double* X1 = nullptr;  // n1 x p, or nullptr
    const double* X2 = nullptr;
    int n1 = 0, n2 = 0;          // rows of X1, X2
    const double* scale = nullptr;  // p positive scales
    double m1 = 0.0, m2 = 0.0;      // sample sizes of the variances
};

// A symmetric estimate on the working scale by its entries on and above
// the diagonal (0-based rows <= columns), and its penalty.
struct Estimate {
    std::vector<int> row, col;
    std::vector<double> x;
    double lambda = 0.0;
};

// With t_ij^2 = r_ij v_ij, F(lambda) = sum_{i<j} 2 Phi(-lambda / t_ij) over
// the pairs with t_ij > 0: `zero` at every penalty of `lambda` with v_ij the
// Gaussian variance of the gradient entry at Delta = 0, and `at`, for each
// estimate of `est`, at its own penalty with v_ij the variance at that
// estimate.
struct Counts {
    std::vector<double> zero, at;
};

void false_edges(const Groups& g, const double* lambda, int nlambda,
                 const std::vector<Estimate>& est, path::Poll& poll,
                 Counts& out);

}  // namespace sel
}  // namespace mavrek

#endif
