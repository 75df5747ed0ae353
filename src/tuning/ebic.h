// Extended BIC scores of Kronecker-structured precision estimates: a whole
// estimate ThetaA (x) ThetaB of (A (x) B)^{-1}, or one column x (x) y of it.
#ifndef MAVREK_TUNING_EBIC_H
#define MAVREK_TUNING_EBIC_H

#include "kernels/view.h"

namespace mavrek {
namespace tune {

// Score of ThetaA (x) ThetaB against A (x) B, all p x p:
//   ((p*LB + p*LA) - T) * (0.5*n) * (-2) + E*ln(n) + (4E)*gamma*ln(p*p)
// with T = tr((A (x) B)(ThetaA (x) ThetaB)) over the nonzero entries of the
// estimate, E = (number of its off-diagonal nonzeros) div 2, and LA, LB the
// sums of the logs of the eigenvalues of ThetaA, ThetaB (lower triangles).
double ebic_kron(const MatView& ThetaA, const MatView& ThetaB,
                 const MatView& A, const MatView& B, int p, double n,
                 double gamma);

// Score of the column m = x (x) y against the column equation
// (A (x) B) m = e_col:
//   df*ln(n) + n * sum_i ((A x)_{i/p} (B y)_{i%p} - [i == col - 1])^2
// with df = nnz(x)*nnz(y). x has length p, A and B are p x p, and the
// nonzero positions of y (length ny) lie below p. `col` is 1-based and may
// lie outside 1..p^2, in which case no entry is reduced.
double ebic_kron_col(const double* x, int p, const double* y, int ny,
                     const MatView& A, const MatView& B, long long col,
                     double n);

}  // namespace tune
}  // namespace mavrek

#endif
