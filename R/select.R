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

# Gaussian variances of the entries of the gradient of the loss at a
# symmetric Delta D (dense or sparse), to first order in the errors of S1
# and S2 (n1, n2 observations). B = D S has nonzero rows only where D has,
# R: the products cost p^2 |R| instead of p^3.
grad_variance <- function(S1, S2, D, n1, n2) {
  R <- which(Matrix::colSums(D != 0) > 0)
  part <- function(S, So, c) {
    s <- diag(S)
    if (!length(R)) return(S^2 + outer(s, s))
    BR <- as.matrix(D[R, R, drop = FALSE]) %*% So[R, , drop = FALSE]
    C <- S[, R, drop = FALSE] %*% BR
    Q <- crossprod(BR, S[R, R, drop = FALSE] %*% BR)
    dC <- diag(C)
    dQ <- diag(Q)
    tC <- t(C)
    outer(s, dQ / 4 + c * dC + s) + outer(dQ / 4, s) + outer(dC, dC / 2 + c * s) +
      (C / 2 + c * S)^2 + tC^2 / 4 + (t(Q) / 2 + c * tC) * S
  }
  V <- part(S1, S2, -1) / n1 + part(S2, S1, 1) / n2
  (V + t(V)) / 2
}

# The heavy-tail factors r_ij of the variances (see above) from the centred
# data x1, x2 on the working scale; all ones without data (a fit made from
# covariance matrices) or where a ratio is not finite.
tail_factor <- function(x1, x2, S1, S2) {
  p <- nrow(S1)
  if (is.null(x1) || is.null(x2)) return(matrix(1, p, p))
  fourth <- function(x, S) {
    n <- nrow(x)
    # Var-hat(x_i x_j) = mean((x_i x_j)^2) - mean(x_i x_j)^2, with
    # mean(x_i x_j) = S_ij (n - 1) / n for centred data
    (crossprod(x^2) / n - (S * ((n - 1) / n))^2) / n
  }
  gauss <- function(S, n) (S^2 + outer(diag(S), diag(S))) / n
  r <- (fourth(x1, S1) + fourth(x2, S2)) / (gauss(S1, nrow(x1)) + gauss(S2, nrow(x2)))
  r[!is.finite(r) | r <= 0] <- 1
  r
}

# The estimated number of false edges F(lambda_k) of every estimate of a
# path (working scale: S1, S2, the path, the penalties), with the
# heavy-tail factors `tail`. The count with the variances at Delta = 0
# costs p^2 per penalty, that with the variances at the estimate p^2 |R|
# (p^3 where the estimate touches every variable), and the second is
# larger wherever the estimate has entries: so the first is kept where it
# already exceeds max(fdr, 1/2) times the edges (such a penalty cannot be
# selected, and dense penalties are all of that kind), the second taken
# elsewhere.
false_edges <- function(S1, S2, n1, n2, path, lambda, tail, fdr = 0.1) {
  up <- upper.tri(S1)
  v0 <- (((S1^2 + outer(diag(S1), diag(S1))) / n1 +
            (S2^2 + outer(diag(S2), diag(S2))) / n2) * tail)[up]
  count <- function(v, lam) sum(2 * stats::pnorm(-lam / sqrt(v[v > 0])))
  edges <- vapply(path, function(D) as.numeric(sum(Matrix::triu(D, k = 1) != 0)), 0)
  out <- numeric(length(path))
  for (k in seq_along(path)) {
    out[k] <- count(v0, lambda[k])
    if (edges[k] > 0 && out[k] <= max(fdr, 0.5) * edges[k]) {
      V <- grad_variance(S1, S2, path[[k]], n1, n2) * tail
      out[k] <- count(V[up], lambda[k])
    }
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
