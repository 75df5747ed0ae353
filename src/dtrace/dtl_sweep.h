// The ADMM sweeps of the lasso-penalised D-trace loss on plain column-major
// p x p arrays. Nothing here knows about R: the caller converts, checks and
// allocates.
#ifndef MAVREK_DTRACE_DTL_SWEEP_H
#define MAVREK_DTRACE_DTL_SWEEP_H

#include <cstddef>

namespace mavrek {
namespace dtl {

// A run ends after this many sweeps if the stopping rule never holds.
constexpr int sweep_budget = 10000;

// The fixed inputs of a run, all p x p column-major except the scalars.
struct Inputs {
    int p;
    double rho;     // ADMM penalty, an integer value >= 1
    double eps;     // stopping tolerance
    double lambda;  // lasso penalty
    const double* delta0;   // initial estimate
    const double* lambda0;  // initial value of the three multipliers
    const double* G1;
    const double* G2;       // only G1 - G2 enters
    const double* C1;       // weights of the first subproblem
    const double* C2;       // weights of the second subproblem
    const double* V;        // right factor of the first subproblem
    const double* U;        // left factor of the first subproblem
};

// Eighteen work matrices of p^2 doubles each, named by their role in the
// plain (unfused) statement of the sweep; see dtl_sweep.cpp for how the
// fused sweep uses them.
struct Work {
    double *R1, *R2, *M, *D1, *D2, *L1, *L2, *L3, *D1new, *D2new, *Dnew, *T,
        *S1, *S2, *S3, *S4, *Ut, *Vt;
};

// Runs the sweeps until the stopping rule holds or the budget is spent, and
// leaves the consensus estimate of the last completed sweep in `delta`
// (p^2 doubles, also the storage of the current iterate). `delta` may be
// in.delta0 or in.lambda0 themselves: both are read only before it is
// first written. It must not overlap any other input.
void run(const Inputs& in, const Work& w, double* delta);

// Storage for `count` doubles that stays valid for the whole run and is
// released by its owner, not here. It never returns null: a failure does
// not return at all.
using WorkAllocator = double* (*)(std::size_t count);

// The solver on checked inputs (p >= 1 with p^2 <= 2^31 - 1, rho >= 1, every
// matrix with at least p^2 doubles, `delta` clear of the matrices the sweeps
// read): takes the eighteen work matrices from `alloc`, all before anything
// is written, so that a failed allocation leaves the caller's objects as
// they were, then runs the sweeps.
void solve(const Inputs& in, double* delta, WorkAllocator alloc);

}  // namespace dtl
}  // namespace mavrek

#endif
