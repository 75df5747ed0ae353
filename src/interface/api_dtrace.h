// R-facing functions for the D-trace solver.
#ifndef MAVREK_INTERFACE_API_DTRACE_H
#define MAVREK_INTERFACE_API_DTRACE_H

#include <RcppEigen.h>

namespace mavrek {

// The D-trace loss solver: converts and checks its thirteen arguments
// (Delta0, Delta, Lambda0, G1, G2, rho, C1, C2, V, U, eps, p, lambda) and
// writes the estimate into argument 2. Returns nothing. Refusals are R
// errors of class Rcpp::exception.
void callCdtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1, SEXP G2,
              SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U, SEXP eps, SEXP p,
              SEXP lambda);

}  // namespace mavrek

// The same solver exported under a plain C name for native code: the same
// conversion, checks and messages (naming vosk_dtl), raised with Rf_error.
// The estimate is written in place: only when argument 2 already is a double
// vector does the caller see it. rho and p are read through integer
// conversion, the rest as doubles.
extern "C" void vosk_dtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1,
                         SEXP G2, SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U,
                         SEXP eps, SEXP p, SEXP lambda);

#endif
