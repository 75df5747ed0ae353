# Plain-R references of the default selection's count of false edges, the
# dense p x p forms the compiled count (falseEdgeCounts) is held to: the
# Gaussian variance of the gradient at an estimate, the heavy-tail factors
# and the count at every penalty, with the same rule for where the variance
# is taken at the estimate (R/select.R).

# Gaussian variances of the entries of the gradient of the loss at a
# symmetric Delta D (dense or sparse), to first order in the errors of S1
# and S2 (n1, n2 observations), with C = S B, Q = B' S B, B = D S_other.
ref_grad_variance <- function(S1, S2, D, n1, n2) {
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

# The heavy-tail factors r_ij from the centred data x1, x2 on the working
# scale; all ones without data or where a ratio is not finite.
ref_tail_factor <- function(x1, x2, S1, S2) {
  p <- nrow(S1)
  if (is.null(x1) || is.null(x2)) return(matrix(1, p, p))
  fourth <- function(x, S) {
    n <- nrow(x)
    (crossprod(x^2) / n - (S * ((n - 1) / n))^2) / n
  }
  gauss <- function(S, n) (S^2 + outer(diag(S), diag(S))) / n
  r <- (fourth(x1, S1) + fourth(x2, S2)) / (gauss(S1, nrow(x1)) + gauss(S2, nrow(x2)))
  r[!is.finite(r) | r <= 0] <- 1
  r
}

# F(lambda_k) for every estimate of a working-scale path: the variances at
# Delta = 0, or at the estimate where it has edges and the count at zero is
# at most max(fdr, 1/2) times them.
ref_false_edges <- function(S1, S2, n1, n2, path, lambda, tail, fdr = 0.1) {
  up <- upper.tri(S1)
  v0 <- (((S1^2 + outer(diag(S1), diag(S1))) / n1 +
            (S2^2 + outer(diag(S2), diag(S2))) / n2) * tail)[up]
  count <- function(v, lam) sum(2 * stats::pnorm(-lam / sqrt(v[v > 0])))
  edges <- vapply(path, function(D) as.numeric(sum(Matrix::triu(D, k = 1) != 0)), 0)
  out <- zero <- numeric(length(path))
  for (k in seq_along(path)) {
    out[k] <- zero[k] <- count(v0, lambda[k])
    if (edges[k] > 0 && out[k] <= max(fdr, 0.5) * edges[k]) {
      V <- ref_grad_variance(S1, S2, path[[k]], n1, n2) * tail
      out[k] <- count(V[up], lambda[k])
    }
  }
  list(false = out, edges = edges, zero = zero)
}

# The reference count of a fit: its working-scale covariances, data and
# path, as the fit was computed.
ref_fit_false_edges <- function(fit) {
  s <- fit$scale
  ss <- outer(s, s)
  S1 <- unname(fit$S1) / ss
  S2 <- unname(fit$S2) / ss
  x1 <- if (!is.null(fit$x1)) sweep(fit$x1, 2L, s, "/")
  x2 <- if (!is.null(fit$x2)) sweep(fit$x2, 2L, s, "/")
  path <- lapply(fit$path, function(D) D * ss)
  ref_false_edges(S1, S2, fit$n1, fit$n2, path, fit$lambda,
                  ref_tail_factor(x1, x2, S1, S2), fit$fdr)
}
