// Every product and every sum of the numerical code rounds on its own, as
// the order of operations written in the source says (the rule "exact sums
// in a fixed order" of the README's maintainer section): no fused
// multiply-add, whatever the target offers. Compilers contract a * b + c into one
// instruction by default on some platforms (arm64, or x86-64 with
// -march=native), which would change the last bits of results whose order
// of summation is part of their definition. Included first by every kernel
// header, so it covers the code that follows it in each translation unit.
#ifndef MAVREK_KERNELS_EXACT_FP_H
#define MAVREK_KERNELS_EXACT_FP_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
