// The covariance matrices on the solvers' scale. Every value is the one of
// the R expressions it replaces, ((S / outer(scale, scale)) / s + t(.)) / 2
// and max(abs(S1 / ss - S2 / ss)), bit for bit: the same divisions, sums
// and halvings of the same numbers (none of them a multiply-add the
// compiler could contract), without the p x p temporaries of the R forms.
#include "workflow/solvers/solver_scale.h"

#include <cmath>
#include <cstddef>

namespace mavrek {
namespace path {

double scale_pair(int p, const double* S1, const double* S2,
                  const double* scale, double s, double* A1, double* A2,
                  Poll& poll) {
    WorkClock clock(poll);
    const std::ptrdiff_t n = p;
    double diff = 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        for (std::ptrdiff_t i = 0; i <= j; ++i) {
            const std::ptrdiff_t a = i + n * j, b = j + n * i;
            const double ss_ij = scale[i] * scale[j];
            const double ss_ji = scale[j] * scale[i];
            const double w1a = S1[a] / ss_ij, w1b = S1[b] / ss_ji;
            const double w2a = S2[a] / ss_ij, w2b = S2[b] / ss_ji;
            const double da = std::fabs(w1a - w2a), db = std::fabs(w1b - w2b);
            if (!(da <= diff)) diff = da;
            if (!(db <= diff)) diff = db;
            const double x1 = ((w1a / s) + (w1b / s)) / 2.0;
            const double x2 = ((w2a / s) + (w2b / s)) / 2.0;
            A1[a] = A1[b] = x1;
            A2[a] = A2[b] = x2;
        }
        clock.tick(static_cast<double>(j + 1));
    }
    return diff;
}

}  // namespace path
}  // namespace mavrek
