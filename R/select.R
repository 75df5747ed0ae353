# The default selection of dtrace(): the densest penalty of the path whose
# estimated false discovery rate among the edges is at most `fdr`.
#
# An entry (i, j) with Delta_ij = 0 is in the lasso estimate at penalty
# lambda when its gradient reaches the penalty, |grad L(Delta.hat)_ij| =
# lambda (the subgradient condition). That gradient is, to first order, a
# linear form in the sampling errors E_k = S_k - Sigma_k of the two
# covariance matrices; with v_ij its variance, an entry whose true value is
# zero is in the estimate with probability about 2 Phi(-lambda / sqrt(v_ij)).
# Nearly every off-diagonal entry of a sparse difference is zero, so
#
#   F(lambda) = sum_{i < j} 2 Phi(-lambda / sqrt(v_ij))
#
# estimates the number of false edges of the estimate at lambda, and
# F(lambda) / (number of edges) its false discovery proportion. The
# selection is the smallest penalty (the most edges) at which that ratio is
# at most `fdr`, a step-up rule as Benjamini and Hochberg's along the path.
#
# The variance. At the estimate Delta, the gradient
# 1/2 (S1 Delta S2 + S2 Delta S1) - (S1 - S2) moves with the errors as
#   group 1:  1/2 (E1 B1 + B1' E1) - E1,   B1 = Delta S2,
#   group 2:  1/2 (B2' E2 + E2 B2) + E2,   B2 = Delta S1,
# so its entry (i, j) is <E_k, M> with M = e_i v_j' + 1/2 b_i e_j',
# v_j = b_j / 2 + c e_j (c = -1 for group 1, +1 for group 2; b_j column j
# of B). For Gaussian data n Var <S, M> = tr(M' S M S) + tr(M S M S), which
# with C = S B, Q = B' S B and s = diag(S) is
#   s_i (Q_jj / 4 + c C_jj + s_j) + Q_ii s_j / 4 + C_ii (C_jj / 2 + c s_j)
#   + (C_ij / 2 + c S_ij)^2 + C_ji^2 / 4 + (Q_ji / 2 + c C_ji) S_ij,
# which at Delta = 0 is the variance S_ij^2 + s_i s_j of a sample
# covariance. Changes at hubs make the gradient of the hub's row vary more
# than at Delta = 0, which is why the variance is taken at the estimate.
#
# Heavy tails. The Gaussian fourth moments understate the variance of
# sample covariances of heavy-tailed data, and with it F. With the data at
# hand, each v_ij is multiplied by the ratio of the observations' own
# fourth moments to the Gaussian ones, at Delta = 0:
#   r_ij = sum_k Var-hat(x_i x_j)_k / n_k / sum_k (S_ij^2 + s_i s_j)_k / n_k,
# pair by pair. A factor common to a variable (the mean of r_ij over j)
# would be less noisy, but the pairs that matter are those whose variables
# jump together (stock returns on the same days): only their own fourth
# moment sees that; smoothed away, random splits of such data into two
# groups of one law selected many edges, all of them false.

# The computation (falseEdgeCounts, src/workflow/selection/). The count
# at Delta = 0 is wanted at every penalty: the pairs' t_ij = sqrt(r_ij v_ij)
# are formed once, by tiles of pairs from the covariance matrices or the
# data, and F at all penalties comes from a fine binning of the 1 / t_ij.
# The variance at an estimate differs from the one at zero by terms in
# C = S B and Q = B'S B, B = D S, whose rows outside the estimate's
# variables R are zero: per tile, three products of width min(|R|, n)
# (factors of rank |R|, or of the data when the group has fewer
# observations), so that no p x p matrix is formed on either route and the
# work is O(n p^2) per pass. Of a path, the count with the variances at the
# estimate is taken where the estimate has edges and the count at zero is
# at most max(fdr, 1/2) times them (the variance at the estimate is larger
# wherever the estimate has entries, so a penalty whose count at zero
# already exceeds that cannot be selected, and dense penalties are all of
# that kind), the count at zero elsewhere.

# The estimated number of false edges F(lambda_k) of every estimate of a
# path and its edges: S1, S2 the covariance matrices in the data's units
# (NULL: from the data), x1, x2 the centred data in the data's units (NULL
# for a fit from covariance matrices: heavy-tail factors 1), `scale` the
# working scale, `path` the working-scale estimates at `lambda`, `skip`
# the penalties whose count is not wanted (no finite minimum there).
false_edges <- function(S1, S2, x1, x2, scale, n1, n2, path, lambda,
                        fdr = 0.1, skip = rep(FALSE, length(path))) {
  edges <- vapply(path, function(D) as.numeric(sum(Matrix::triu(D, k = 1) != 0)), 0)
  sizes <- c(n1, n2)
  sc <- unname(as.double(scale))
  out <- call_false_edges(S1, S2, x1, x2, sc, sizes, lambda)$zero
  at <- which(edges > 0 & out <= max(fdr, 0.5) * edges & !skip)
  if (length(at)) {
    nz <- lapply(at, function(k) {
      e <- Matrix::summary(methods::as(Matrix::triu(path[[k]]), "TsparseMatrix"))
      e[e$x != 0, , drop = FALSE]
    })
    pens <- rep(at, vapply(nz, nrow, 0L))
    nz <- do.call(rbind, nz)
    out[at] <- call_false_edges(S1, S2, x1, x2, sc, sizes, lambda, at,
                                nz$i, nz$j, nz$x, pens)$at
  }
  list(false = out, edges = edges)
}

# The penalty of the rule: the last (smallest) penalty whose estimate has
# an edge and an estimated false discovery rate of at most `fdr`; the first
# penalty when none has.
fdr_select <- function(false, edges, fdr) {
  ok <- which(edges > 0 & false <= fdr * edges)
  if (length(ok)) max(ok) else 1L
}
