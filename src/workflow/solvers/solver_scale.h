// The covariance matrices on the solvers' scale, formed in one pass from
// those in the data's units and the working scale. Plain column-major
// arrays; nothing here knows about R.
#ifndef MAVREK_WORKFLOW_SOLVERS_SOLVER_SCALE_H
#define MAVREK_WORKFLOW_SOLVERS_SOLVER_SCALE_H

#include "workflow/solvers/path_types.h"

namespace mavrek {
namespace path {

// With the working-scale covariances w_g,ij = S_g,ij / (scale_i scale_j)
// (as R divides by outer(scale, scale)), A_g = (X_g + X_g') / 2 with
// X_g = w_g / s, the matrices the path solvers take (exactly symmetric, as
// they require). Returns max_ij |w_1,ij - w_2,ij|, which is lambda_max of
// the path with every entry penalised. S1, S2, A1, A2: p x p.
double scale_pair(int p, const double* S1, const double* S2,
                  const double* scale, double s, double* A1, double* A2,
                  Poll& poll);

}  // namespace path
}  // namespace mavrek

#endif
