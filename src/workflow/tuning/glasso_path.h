// The graphical-lasso precision estimate of one group, tuned by the
// extended BIC of a Gaussian graphical model over a grid of penalties, one
// connected component of the thresholded correlation matrix at a time. Plain
// column-major arrays; nothing here knows about R.
#ifndef MAVREK_WORKFLOW_TUNING_GLASSO_PATH_H
#define MAVREK_WORKFLOW_TUNING_GLASSO_PATH_H

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace mavrek {
namespace glp {

// The problem: the sample covariance matrix S (p x p, positive diagonal)
// of n observations, or the centred data X (n x p, no constant column) with
// S = X'X / (n - 1); the grid is rmax * factors[k], k < nrho, rmax the
// largest absolute correlation off the diagonal.
struct Problem {
    const double* S;  // p x p, or null when X is given
    const double* X;  // n x p, or null when S is given
    int p;
    double n;
    double gamma;           // extended-BIC constant
    const double* factors;  // nrho decreasing factors, the first 1
    int nrho;
    bool refit;       // refit each graph by maximum likelihood while p + E < n
    bool stop_early;  // leave the grid once no later graph can win
    double thr;       // convergence threshold, relative, as glassoFast's
    int max_sweeps;   // sweeps per grid point
    // The budgets. The exact end of the grid (a floor of the criterion of
    // every later graph above the best) is followed while every component
    // has at most exact_max variables; beyond, where its floors would need
    // factorisations of ever larger blocks, the grid ends at the `rises`-th
    // consecutive grid point whose criterion does not improve on the best
    // (0: no such end). A grid point with a component of more than
    // block_max variables (whose dense W takes 8 block_max^2 bytes) is not
    // solved: the grid ends before it.
    int exact_max;
    int block_max;
    int rises;
};

// Asked every few milliseconds of work whether the run must stop (which
// may not throw), and told of every grid point done (point()) and, when the
// grid is left early, of the points left with the one it stopped at
// (rest(k)); these two may throw, which abandons the run (every allocation
// of the run is owned by containers).
struct Progress {
    virtual bool interrupted() = 0;
    virtual void point() = 0;
    virtual void rest(int amount) = 0;
    virtual ~Progress() = default;
};

// Thrown out of tune() when the poll reports an interrupt; every
// allocation of the run is owned by containers, so nothing leaks.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Status of a grid point.
enum PointStatus : int {
    point_lasso = 0,    // scored as the lasso left it
    point_refit = 1,    // refitted and scored
    point_stopped = 2,  // solved, then the grid was left before scoring it
    point_same = 3,     // refit of the previous point's graph: not scored again
    point_budget = 4,   // a component beyond block_max: not solved
    point_above = 5     // solved; a floor of its criterion is above the best,
                        // and no bound of the grid needed its value
};

// How the grid ended.
enum GridEnd : int {
    end_grid = 0,    // its last point was reached
    end_bound = 1,   // no later graph could win (the exact end)
    end_rises = 2,   // the criterion did not improve at `rises` points in a row
    end_budget = 3   // the next point had a component beyond block_max
};

struct Result {
    bool found = false;      // some grid point has a finite criterion
    bool collinear = false;  // n > p but R singular or nearly so (refit off)
    double rho = 0.0, score = 0.0;
    int k = -1;              // grid index of the selection
    int end = end_grid;      // how the grid ended
    int exact_from = -1;     // first grid index beyond exact_max, or -1
    // the selected estimate on the covariance scale, entries on and above
    // the diagonal (0-based row, column, value), by columns
    std::vector<int> row, col;
    std::vector<double> val;
    // per grid point visited: penalty, edges, criterion (NaN when not
    // scored), status, sweeps, largest component, multiply-adds
    std::vector<double> grid_rho, grid_score, grid_work;
    std::vector<int> grid_edges, grid_status, grid_sweeps, grid_largest;
};

void tune(const Problem& pb, Progress& prog, Result& out);

}  // namespace glp
}  // namespace mavrek

#endif
