// Every product and every sum of the code that includes this header rounds
// on its own, as the order of operations written in the source says (the
// rule "exact sums in a fixed order" of the README's maintainer section):
// no fused multiply-add, whatever the target offers. Compilers contract
// a * b + c into one instruction by default on some platforms (arm64, or
// x86-64 with -march=native), which would change the last bits of results
// whose order of summation is part of their definition. Included first by
// every kernel header (through kernels/view.h), so it covers the code that
// follows it in each translation unit: the kernels, the exact per-entry
// routines (dtrace/, variance/, tuning/) and the sums of the batched
// de-biasing and the bootstrap (workflow/inference/). The path solvers
// (workflow/solvers/) and the vector sums of their coordinate moves
// (kernels/vec_pair.*) do not include it: they are exact to their
// optimality conditions, not to an order of rounding, and vec_pair uses
// fused multiply-adds on purpose where the processor has them.
#ifndef MAVREK_KERNELS_EXACT_FP_H
#define MAVREK_KERNELS_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
