// Coordinate descent over symmetric pairs for the lasso-penalised D-trace
// loss, along a whole path of penalties, on plain column-major arrays.
// Nothing here knows about R: the caller converts, checks and allocates the
// inputs, and turns the outputs into R objects.
#ifndef MAVREK_WORKFLOW_SOLVERS_CD_PATH_H
#define MAVREK_WORKFLOW_SOLVERS_CD_PATH_H

#include "workflow/solvers/path_types.h"

namespace mavrek {
namespace cdp {

struct Settings : path::Settings {
    double max_work;    // the path ends after a penalty whose work exceeded
                        // max_work p^3 units (products), 0 for no limit
};

// The path (path::Output), with per penalty also the coordinate moves and
// the work (products, in units of p^3). The path ends after the first
// penalty that did not reach the tolerance within the sweep budget, or
// whose work exceeded the limit (the estimate has become dense enough that
// a method with a cost independent of the support is cheaper), so the
// per-penalty vectors may be shorter than lambda.
struct Output : path::Output {
    std::vector<double> moves, work;
};

// `progress`, when not null, is told of every penalty that reached the
// tolerance (a penalty that ends the path short of it is left to the
// caller's next method).
void run_path(const path::Problem& pb, const double* lambda, int nlambda,
              const Settings& set, path::Poll& poll, Output& out,
              path::Progress* progress = nullptr);

}  // namespace cdp
}  // namespace mavrek

#endif
