// Coordinate descent over symmetric pairs for the lasso-penalised D-trace
// loss, along a whole path of penalties, on plain column-major arrays.
// Nothing here knows about R: the caller converts, checks and allocates the
// inputs, and turns the outputs into R objects.
#ifndef MAVREK_WORKFLOW_SOLVERS_CD_PATH_H
#define MAVREK_WORKFLOW_SOLVERS_CD_PATH_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace mavrek {
namespace cdp {

// The problem: minimise over symmetric D
//   1/2 <D, S2 D S1> - <S1 - S2, D> + lambda sum_ij w_ij |D_ij|
// with w_ij = 1 off the diagonal and w_ii = 1 or 0 (penalize_diagonal).
struct Problem {
    int p;
    const double* S1;  // p x p, symmetric, nonnegative diagonal
    const double* S2;  // p x p, symmetric, nonnegative diagonal
    bool penalize_diagonal;
    const double* icw;  // p x p weights of the residual sum, or nullptr
};

struct Settings {
    double tol;         // stop at a violation of the optimality
                        // conditions below tol * lambda
    long max_sweeps;    // budget of coordinate sweeps per penalty
    double max_work;    // the path ends after a penalty whose work exceeded
                        // max_work p^3 units (products), 0 for no limit
};

// The path solvers count their work in products and ask the poll after
// every poll_every of them (a few milliseconds); a product of p x p
// matrices is done in blocks of block_cols columns, with a poll after each,
// so that an interrupt is seen within about a second at any p.
constexpr double poll_every = 4e6;
constexpr std::ptrdiff_t block_cols = 128;

// Asked every few milliseconds of work whether the run must stop; an
// implementation may not throw.
struct Poll {
    virtual bool interrupted() = 0;
    virtual ~Poll() = default;
};

// Thrown out of run_path() when the poll reports an interrupt; every
// allocation of the run is owned by containers, so nothing leaks.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// The path: the entries on and above the diagonal of every estimate,
// as one triplet table (0-based row, column, penalty index), and per
// penalty the largest violation of the optimality conditions relative to
// lambda, the residual sum sum_{i <= j} icw_ij G_ij^2 of the gradient G
// (0 without icw), the coordinate sweeps, the coordinate moves, the full
// gradient passes, the work (products, in units of p^3) and whether the
// tolerance was reached. The path ends
// after the first penalty that did not reach the tolerance within the
// sweep budget, or whose work exceeded the limit (the estimate has become
// dense enough that a method with a cost independent of the support is
// cheaper), so the per-penalty vectors may be shorter than lambda.
struct Output {
    std::vector<int> row, col, pen;
    std::vector<double> x;
    std::vector<double> kkt, resid;
    std::vector<double> sweeps, moves, passes, work;
    std::vector<int> converged;
};

void run_path(const Problem& pb, const double* lambda, int nlambda,
              const Settings& set, Poll& poll, Output& out);

}  // namespace cdp
}  // namespace mavrek

#endif
