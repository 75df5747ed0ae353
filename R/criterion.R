# The information criterion of dtrace(): a standardised residual sum of
# squares of the loss's estimating equation plus the extended-BIC penalty.

# Weights of the residual sum of the information criterion: 1 / sigma^2_ij
# on and above the diagonal where sigma^2_ij > 0, else 0, for the
# covariance matrices S1 / unit, S2 / unit (`unit` kept as an attribute).
# The weights of S1, S2 themselves are those divided by unit^2, which for
# covariances in large or small units (squares beyond double precision)
# could not be stored: the criterion takes unit = work_unit(S1, S2), a
# power of four that makes the squares safe; the residual R of a penalty
# scales as unit, so sum(w R^2) is the same with either.
ic_weights <- function(S1, S2, n1, n2, unit = 1) {
  S1 <- S1 / unit
  S2 <- S2 / unit
  sig2 <- (S1^2 + outer(diag(S1), diag(S1))) / n1 +
    (S2^2 + outer(diag(S2), diag(S2))) / n2
  keep <- upper.tri(S1, diag = TRUE) & sig2 > 0
  w <- matrix(0, nrow(S1), ncol(S1))
  w[keep] <- 1 / sig2[keep]
  attr(w, "unit") <- unit
  w
}

# The information criterion of dtrace() for every estimate of a path (a
# list of sparse matrices); `resid`, when given, holds the residual sums
# already computed by the solver.
ic_path <- function(S1, S2, n1, n2, path, gamma, resid = NULL,
                    p = nrow(S1)) {
  pen <- log(n1 + n2) + 4 * gamma * log(p)
  nl <- length(path)
  df <- vapply(path, function(D) {
    as.numeric(sum(Matrix::triu(D) != 0))
  }, 0)
  if (is.null(resid)) resid <- rep(NA_real_, nl)
  if (anyNA(resid)) {
    c0 <- work_unit(S1, S2)
    w <- ic_weights(S1, S2, n1, n2, c0)
    attr(w, "unit") <- NULL
  }
  for (k in which(is.na(resid))) {
    R <- dtrace_grad(S1 / c0, S2 / c0, as.matrix(path[[k]]) * c0)
    resid[k] <- sum(w * R^2)
  }
  list(ic = resid + df * pen, df = df)
}
