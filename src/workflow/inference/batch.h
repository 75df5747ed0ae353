// De-biased entries of Delta and their variances for a whole set of entries
// in one pass, with every v-hat column, row of M and contrast matrix kept
// sparse or factored.
//
// For the entry at vec position d = i + p*j (0-based), the v-hat column is
// column d of (Theta1 (x) Theta2 + Theta2 (x) Theta1)/2. Column d of X (x) Y
// is column j of X Kronecker column i of Y (position r2 + p*r1 holds
// X[r1, j] Y[r2, i]), so as a p x p matrix
//   V = 1/2 (a b' + c d'),  a = Theta2[, i], b = Theta1[, j],
//                           c = Theta1[, i], d = Theta2[, j],
// of rank two, with as many nonzeros as the products of the columns'
// supports.
//
// The de-biased value is Delta[i, j] - <V, grad L>. For the variance, the
// linear part of the gradient in the error E_g of group g's covariance is
// M_g vec E_g, so v' vec grad L has the term <B_g, E_g> with
//   vec(B_g) = M_g' v  =  sum over the nonzero v_d of v_d * (row d of M_g),
// a p x p matrix. Then
//   Gaussian:  Var<B, E> = (1/n) w' V(S) w = (1/n)(tr(B'SBS) + tr(B'SB'S)),
//   empirical: Var<B, E> = (1/n) sample variance of x_k' B x_k over the
//              observations of the group,
// both without any p^2 x p^2 object. Two ways to B:
//   - without truncation and with a symmetric Delta, in closed form: with Y
//     the factor of M_g (the other group's covariance), sigma its shift and
//     u_x = Delta Y x,
//       B = 1/2 (V Y Delta + Delta Y V) + sigma V
//         = 1/4 (a u_b' + c u_d' + u_a b' + u_c d') + sigma/2 (a b' + c d'),
//     six rank-one terms over eight vectors, so both variances come from
//     the 8 x 8 matrix of their inner products under S_g and from their
//     images X_g x (see Rank2 in batch.cpp): an entry costs the products of
//     the supports of its four columns of Theta, not their squares;
//   - otherwise from the truncated rows of M_g, built once per call for the
//     distinct positions of all v-hat columns, from the products Delta S_g
//     and S_g Delta formed once; each entry of M is the same floating-point
//     expression as the single-entry kernels give, so the truncation keeps
//     the same entries.
// The covariance matrices come either whole (S_g, with the gradient G) or
// from the centred data alone, S_g = X_g'X_g / (n_g - 1): then every form
// above is an inner product of n_g-vectors X_g x and X_g u_x, the latter
// from the n1 x n2 matrix P = X1 Delta X2' formed once (X1 u_x = P X2 x /
// (n2 - 1) for group 1, whose factor is S2; X2 u_x = P' X1 x / (n1 - 1)),
// and so are the entries of G that the de-biased value needs,
//   a'Gb = 1/2 (a'S1 Delta S2 b + a'S2 Delta S1 b) - a'S1 b + a'S2 b:
// no p x p matrix at all.
#ifndef MAVREK_WORKFLOW_INFERENCE_BATCH_H
#define MAVREK_WORKFLOW_INFERENCE_BATCH_H

#include <cstddef>
#include <cstdint>
#include <vector>
#include "kernels/nonzeros.h"
#include "kernels/poll.h"
#include "kernels/view.h"

namespace mavrek {
namespace inference {

// The inputs of a batch. Theta1, Theta2 and Delta by compressed columns
// (Delta with both triangles); Delta also dense when the caller has it
// (rows == 0 otherwise: it is formed where the rows of M need it). S1, S2
// and Grad are p x p, or all three have no rows: the covariances and the
// gradient then come from the data, which must be given, with trunc = 0, a
// symmetric Delta and finite values everywhere. The data matrices are
// n_g x p (centred) or have no rows (no data: no empirical variance).
// Group 2's M has the factor S1 and the shift +1, group 1's the factor S2
// and the shift -1 (the linearisation in the documentation of debias());
// each group's variance uses its own S_g, data and n_g.
struct BatchInput {
    const kern::SparseCols* Theta1;
    const kern::SparseCols* Theta2;
    const kern::SparseCols* Delta;
    MatView DeltaDense;
    MatView S1, S2;
    MatView Grad;
    MatView X1, X2;  // rows == 0: no data
    double n1, n2;
    int trunc;
    int p;
};

// Outputs, each with one element per entry (scores: n1 + n2 rows per
// entry, first group first), or null when not wanted; work receives the
// multiply-adds of the call.
struct BatchOutput {
    double* debiased;
    double* var_gauss;   // se^2 under the Gaussian fourth moments
    double* var_emp;     // se^2 from the observations (null: not computed)
    double* scores;      // centred, scaled x_k' B x_k (null: not computed)
    double* work;
};

// rows[e], cols[e]: 0-based entry e, e < m, both in 0..p-1. The poll is
// asked every few milliseconds of work (kern::Interrupted).
void debias_batch(const BatchInput& in, const int* rows, const int* cols,
                  int m, const BatchOutput& out, kern::Poll& poll);

}  // namespace inference
}  // namespace mavrek

#endif
