// The D-trace loss solver as seen from R objects: conversion of its thirteen
// arguments, the checks that keep it inside them, and the exported entry.
#ifndef MAVREK_DTRACE_VOSK_DTL_H
#define MAVREK_DTRACE_VOSK_DTL_H

#include <Rinternals.h>
#include <cstddef>

// Estimates the differential matrix by the ADMM sweeps of dtl_sweep.h and
// writes it into argument 2 (in place: only when argument 2 already is a
// double vector does the caller see it). Arguments, in order: Delta0, Delta,
// Lambda0, G1, G2, rho, C1, C2, V, U, eps, p, lambda; rho and p are read
// through integer conversion, the rest as doubles. Inputs outside the
// contract are refused with an R error before anything is written.
extern "C" void vosk_dtl(SEXP Delta0, SEXP Delta, SEXP Lambda0, SEXP G1,
                         SEXP G2, SEXP rho, SEXP C1, SEXP C2, SEXP V, SEXP U,
                         SEXP eps, SEXP p, SEXP lambda);

namespace mavrek {
namespace dtl {

constexpr int n_args = 13;

// The thirteen arguments converted as vosk_dtl converts them, in a list
// (a fresh copy only where an argument has another type). May raise the
// host's conversion error.
SEXP convert_arguments(const SEXP* args);

// Checks converted arguments against the solver's contract: p >= 1 with
// p^2 <= 2^31 - 1, rho >= 1, at least p^2 elements in every matrix and one
// in every scalar, and argument 2 sharing storage with none of the matrices
// the sweeps read. Returns false, or true with a message naming the routine
// `fn` and the argument written into msg.
bool argument_fault(const char* fn, const SEXP* conv, char* msg,
                    std::size_t size);

}  // namespace dtl
}  // namespace mavrek

#endif
