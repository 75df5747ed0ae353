// The two vector operations of a coordinate move of the path solver, on
// pairs of columns: a sum of two dot products and two scaled additions.
// They run on the widest instructions the processor offers (chosen once,
// at run time), since the build cannot assume more than the baseline
// instruction set of its architecture.
#ifndef MAVREK_KERNELS_VEC_PAIR_H
#define MAVREK_KERNELS_VEC_PAIR_H

#include <cstddef>

namespace mavrek {
namespace kern {

// a'b + c'd over n entries.
using DotPair = double (*)(const double* a, const double* b, const double* c,
                           const double* d, std::ptrdiff_t n);
// y += t x and v += t u over n entries.
using AxpyPair = void (*)(double t, const double* x, double* y,
                          const double* u, double* v, std::ptrdiff_t n);

struct VecPair {
    DotPair dot;
    AxpyPair axpy;
};

// The fastest implementation this processor runs. On x86-64 processors
// with AVX2 and FMA the sums are formed in four-wide fused multiply-adds,
// elsewhere (or with MAVREK_VECTOR_BASELINE=1 in the environment) two wide
// with Eigen; the two differ by rounding only.
VecPair vec_pair();

}  // namespace kern
}  // namespace mavrek

#endif
