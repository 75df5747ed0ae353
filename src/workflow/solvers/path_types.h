// What the two path solvers (cd_path.h, admm_path.h) share: the problem,
// the settings and outputs common to both, the interrupt poll and the clock
// of work that asks it, and the two scalar rules of the lasso (the soft
// threshold and the violation of an optimality condition). Plain
// column-major arrays; nothing here knows about R.
#ifndef MAVREK_WORKFLOW_SOLVERS_PATH_TYPES_H
#define MAVREK_WORKFLOW_SOLVERS_PATH_TYPES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/poll.h"

namespace mavrek {
namespace path {

// The problem: minimise over symmetric D
//   1/2 <D, S2 D S1> - <S1 - S2, D> + lambda sum_ij w_ij |D_ij|
// with w_ij = 1 off the diagonal and w_ii = 1 or 0 (penalize_diagonal).
struct Problem {
    int p;
    const double* S1;  // p x p, symmetric, nonnegative diagonal
    const double* S2;  // p x p, symmetric, nonnegative diagonal
    bool penalize_diagonal;
    const double* icw;  // p x p weights of the residual sum, or nullptr
    // Without icw, sizes n1, n2 > 0 ask for the information criterion's
    // weights 1 / sigma2_ij, computed entry by entry from S1 and S2 (no
    // p x p array of them): sigma2_ij = (S1_ij^2 + S1_ii S1_jj) / n1 +
    // (S2_ij^2 + S2_ii S2_jj) / n2, the Gaussian variance of (S1 - S2)_ij,
    // and weight 0 where it is not positive.
    double icw_n1 = 0.0, icw_n2 = 0.0;

    // w_ij, the weight of entry (i, j) in the penalty.
    double weight(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return (i == j && !penalize_diagonal) ? 0.0 : 1.0;
    }

    // Whether the residual sum is wanted, and the weight of entry (i, j),
    // i <= j, in it.
    bool has_icw() const { return icw != nullptr || icw_n1 > 0.0; }
    double icweight(std::ptrdiff_t i, std::ptrdiff_t j) const {
        const std::ptrdiff_t n = p;
        if (icw != nullptr) return icw[i + n * j];
        const double a1 = S1[i + n * j], a2 = S2[i + n * j];
        const double s2 = (a1 * a1 + S1[i + n * i] * S1[j + n * j]) / icw_n1 +
                          (a2 * a2 + S2[i + n * i] * S2[j + n * j]) / icw_n2;
        return s2 > 0.0 ? 1.0 / s2 : 0.0;
    }
};

// The settings both solvers take; each adds its own.
struct Settings {
    double tol;       // stop at a violation of the optimality conditions
                      // below tol * lambda
    long max_sweeps;  // budget of sweeps per penalty
};

// The path as both solvers report it: the entries on and above the diagonal
// of every estimate, as one triplet table (0-based row, column, penalty
// index), and per penalty the largest violation of the optimality
// conditions relative to lambda, the residual sum sum_{i <= j} icw_ij G_ij^2
// of the gradient G (0 without icw), the sweeps, the full gradient passes
// and whether the tolerance was reached. Each solver adds its own records.
struct Output {
    std::vector<int> row, col, pen;
    std::vector<double> x;
    std::vector<double> kkt, resid, sweeps, passes;
    std::vector<int> converged;
};

// The solvers count their work in products and ask the poll after every
// poll_every of them (a few milliseconds); a product of p x p matrices is
// done in blocks of block_cols columns, with a poll after each, so that an
// interrupt is seen within about a second at any p.
constexpr double poll_every = 4e6;
constexpr std::ptrdiff_t block_cols = 128;

// Asked every few milliseconds of work whether the run must stop: the
// poll of every long compiled loop (an implementation may not throw).
using kern::Poll;

// Told once per penalty that a solver has solved (the caller's progress
// report); may throw, which abandons the run (every allocation of the run
// is owned by containers).
struct Progress {
    virtual void penalty_done() = 0;
    virtual ~Progress() = default;
};

// Thrown out of a solver's run_path() when the poll reports an interrupt
// (every allocation of the run is owned by containers, so nothing leaks).
using kern::Interrupted;

// The clock of a run: work units since the last poll and in all since
// `total` was last reset; the poll is asked once poll_every units have
// passed (or at once with `now`).
class WorkClock {
public:
    explicit WorkClock(Poll& poll) : poll_(poll) {}

    void tick(double units, bool now = false) {
        since_poll_ += units;
        total += units;
        if (now || since_poll_ >= poll_every) {
            since_poll_ = 0.0;
            if (poll_.interrupted()) throw Interrupted();
        }
    }

    double total = 0.0;  // units since the caller last set it to 0

private:
    Poll& poll_;
    double since_poll_ = 0.0;
};

inline double soft(double z, double t) {
    return z > t ? z - t : (z < -t ? z + t : 0.0);
}

// The violation of the optimality condition of one entry with gradient g,
// value x and penalty wl = lambda w_ij: |g + wl| for x > 0, |g - wl| for
// x < 0, and for x = 0 how far |g| exceeds wl. The R side's
// kkt_violation() states the same rule for estimates that come without it.
inline double violation(double g, double x, double wl) {
    if (x > 0.0) return std::fabs(g + wl);
    if (x < 0.0) return std::fabs(g - wl);
    return std::max(std::fabs(g) - wl, 0.0);
}

}  // namespace path
}  // namespace mavrek

#endif
