// R-facing functions for the D-trace solver.
#ifndef MAVREK_INTERFACE_API_DTRACE_H
#define MAVREK_INTERFACE_API_DTRACE_H

#include <RcppEigen.h>
#include <string>

namespace mavrek {

// The D-trace loss solver: hands its thirteen arguments (Delta0, Delta,
// Lambda0, G1, G2, rho, C1, C2, V, U, eps, p, lambda) to vosk_dtl, which
// writes the estimate into argument 2. Returns nothing.
void callCdtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1, SEXP G2,
              SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U, SEXP eps, SEXP p,
              SEXP lambda);

}  // namespace mavrek

#endif
