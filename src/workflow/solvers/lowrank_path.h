// The lasso-penalised D-trace path from the two groups' data, for fewer
// observations than variables: the p x p covariance matrices are never
// formed. Plain column-major arrays; nothing here knows about R.
#ifndef MAVREK_WORKFLOW_SOLVERS_LOWRANK_PATH_H
#define MAVREK_WORKFLOW_SOLVERS_LOWRANK_PATH_H

#include <cstddef>
#include <vector>

#include "workflow/solvers/path_types.h"

namespace mavrek {
namespace lrp {

// The data: A1 = Z1'Z1 and A2 = Z2'Z2 with Z1 (n1 x p) and Z2 (n2 x p) the
// centred, scaled observations of the two groups. The problem is
//   minimise over symmetric D
//   1/2 <D, A2 D A1> - <A1 - A2, D> + lambda sum_{ij} |D_ij|
// (every entry penalised).
struct Data {
    int p, n1, n2;
    const double* Z1;
    const double* Z2;
};

// lambda_max = max_ij |A1 - A2|_ij, the smallest penalty whose estimate is
// zero, and, when icw is not null, the weights of the residual sum of the
// information criterion, icw[k] = 1 / sigma2_ij for the k-th entry (i, j),
// i <= j, of the upper triangle column by column (k = i + j (j + 1) / 2),
// with sigma2_ij = (A1_ij^2 + A1_ii A1_jj) / m1 + (A2_ij^2 + A2_ii A2_jj) / m2
// (0 where sigma2_ij is 0). One pass over the entries by blocks of columns.
double prepare(const Data& d, double m1, double m2, double* icw,
               path::Poll& poll);

struct Settings {
    double tol;          // stop at a violation below tol * lambda
    double work_checks;  // the coordinate moves of one penalty may cost at
                         // most this many full checks of the conditions
    const double* icw;   // the packed weights of prepare(), or nullptr
    double icw_m1 = 0.0, icw_m2 = 0.0;  // with icw null and both positive:
                         // the sample sizes of prepare()'s weights, which
                         // each check then computes from the data as it
                         // goes (the same weights, bit for bit, without
                         // their p(p+1)/2 doubles, at the cost of a second
                         // product of the size of the gradient's per check)
    bool stop_at_failure;  // end the path at the first penalty whose budget
                           // runs out (otherwise go on with the next)
    double max_vars;       // the most variables the working set may have
                           // (its blocks take 6 |E|^2 doubles); a penalty
                           // that needs more has run out of its budget
};

// Status of a penalty.
enum Status { converged = 0, budget = 1, unbounded = 2 };

// The path as the other solvers report it (path::Output), and per penalty
// the coordinate moves, the variables of the working set and the status.
// A penalty whose budget runs out ends the path when the settings say so;
// the next penalty otherwise starts from its iterate. A penalty found to have
// no finite minimum (unbounded) is reported with the iterate at which that
// was seen, and so is every smaller one, without further work (the same
// direction of descent serves them all).
struct Output : path::Output {
    std::vector<double> moves, vars;
    std::vector<int> status;
};

void run_path(const Data& d, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, path::Progress* progress,
              Output& out);

}  // namespace lrp
}  // namespace mavrek

#endif
