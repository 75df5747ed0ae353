// De-biased entries of Delta and their variances for a whole set of entries
// in one pass, with every v-hat column, row of M and contrast matrix kept
// sparse.
//
// For the entry at vec position d = i + p*j (0-based), the v-hat column is
// column d of (Theta1 (x) Theta2 + Theta2 (x) Theta1)/2. Column d of X (x) Y
// is column j of X Kronecker column i of Y (position r2 + p*r1 holds
// X[r1, j] Y[r2, i]), so as a p x p matrix
//   V = 1/2 (Theta2[, i] Theta1[, j]' + Theta1[, i] Theta2[, j]'),
// with as many nonzeros as the products of the two columns' supports.
//
// The de-biased value is Delta[i, j] - <V, grad L>. For the variance, the
// linear part of the gradient in the error E_g of group g's covariance is
// M_g vec E_g, so v' vec grad L has the term <B_g, E_g> with
//   vec(B_g) = M_g' v  =  sum over the nonzero v_d of v_d * (row d of M_g),
// a sparse p x p matrix summed from the (truncated) rows of M_g. Then
//   Gaussian:  Var<B, E> = (1/n) w' V(S) w = (1/n)(tr(B'SBS) + tr(B'SB'S)),
//   empirical: Var<B, E> = (1/n) sample variance of x_k' B x_k over the
//              observations of the group,
// both without any p^2 x p^2 object. Two ways to B:
//   - without truncation and with a symmetric Delta, B is a sum of 3 nnz(v)
//     rank-one terms whose bilinear forms are entries of p x p products
//     formed once per call (see Factored in batch.cpp): an entry costs
//     O(nnz(v)^2), independent of p;
//   - otherwise from the truncated rows of M_g, built once per call for the
//     distinct positions of all v-hat columns, from the products Delta S_g
//     and S_g Delta formed once; each entry of M is the same floating-point
//     expression as the single-entry kernels give, so the truncation keeps
//     the same entries.
#ifndef MAVREK_WORKFLOW_INFERENCE_BATCH_H
#define MAVREK_WORKFLOW_INFERENCE_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/view.h"

namespace mavrek {
namespace inference {

// The inputs of a batch. Every matrix is p x p except the data matrices,
// which are n_g x p (centred) or have no rows (no data: no empirical
// variance). Group 2's M has the factor S1 and the shift +1, group 1's the
// factor S2 and the shift -1 (the linearisation in the documentation of
// debias()); each group's variance uses its own S_g, data and n_g.
struct BatchInput {
    MatView Theta1, Theta2;
    MatView S1, S2;
    MatView Delta;
    MatView Grad;
    MatView X1, X2;  // rows == 0: no data
    double n1, n2;
    int trunc;
    int p;
};

// Outputs, each with one element per entry (scores: n1 + n2 rows per
// entry, first group first), or null when not wanted.
struct BatchOutput {
    double* debiased;
    double* var_gauss;   // se^2 under the Gaussian fourth moments
    double* var_emp;     // se^2 from the observations (null: not computed)
    double* scores;      // centred, scaled x_k' B x_k (null: not computed)
};

// rows[e], cols[e]: 0-based entry e, e < m, both in 0..p-1.
void debias_batch(const BatchInput& in, const int* rows, const int* cols,
                  int m, const BatchOutput& out);

}  // namespace inference
}  // namespace mavrek

#endif
