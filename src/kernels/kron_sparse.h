// Products of a Kronecker-structured p^2 x p^2 matrix with a vector of
// length p^2, skipping the zero entries of the vector; the p^2 x p^2
// matrix is never formed.
#ifndef MAVREK_KERNELS_KRON_SPARSE_H
#define MAVREK_KERNELS_KRON_SPARSE_H

#include "kernels/view.h"

namespace mavrek {
namespace kern {

// y = (A (x) B)^T x, that is y_i = sum_k (A[k/p, i/p] * B[k%p, i%p]) * x_k
// over the nonzero x_k in increasing k. A and B are p x p (p >= 1),
// x and y have length p^2.
void kron_ab_x(const MatView& A, const MatView& B, int p, const double* x,
               double* y);

// y = (A (x) B + B (x) A)^T x, with each term
// (A[k/p, i/p] * B[k%p, i%p] + B[k/p, i/p] * A[k%p, i%p]) * x_k. No 1/2.
void kron_abba_x(const MatView& A, const MatView& B, int p, const double* x,
                 double* y);

}  // namespace kern
}  // namespace mavrek

#endif
