# The location and scale of the variables: the data centred, their sample
# covariance matrices, the common scale of both groups and the working
# scale the fits run on.

# The data of a group centred at its column means (no dimnames), kept with a
# fit for the empirical variance of debias(); NULL for covariance input.
centred <- function(x) {
  if (is.null(x)) return(NULL)
  x <- unname(x)
  x - rep(colMeans(x), each = nrow(x))
}

# The sample covariance matrix (divisor n - 1) of the rows of x, as
# stats::cov() gives it (to rounding), from the centred data by a symmetric
# rank-n update on the BLAS: cov() sums the products in scalar loops, which
# at the sizes of gene-expression data take longer than the path itself.
sample_cov <- function(x) {
  S <- crossprod(centred(x)) / (nrow(x) - 1)
  if (!is.null(colnames(x))) dimnames(S) <- list(colnames(x), colnames(x))
  S
}

# The common scale of both groups: the pooled within-group standard
# deviations sqrt(((n1 - 1) s1_jj + (n2 - 1) s2_jj) / (n1 + n2 - 2)). One
# scale for both groups keeps the support: with D = diag(scale), the
# working-scale difference is D Delta D.
pooled_sd <- function(g) {
  d1 <- if (!is.null(g$d1)) g$d1 else diag(g$S1)
  d2 <- if (!is.null(g$d2)) g$d2 else diag(g$S2)
  sqrt(((g$n1 - 1) * unname(d1) + (g$n2 - 1) * unname(d2)) / (g$n1 + g$n2 - 2))
}

# The covariance matrices on the working scale, S_k / outer(scale, scale).
working_cov <- function(S1, S2, scale) {
  ss <- outer(unname(scale), unname(scale))
  list(S1 = unname(S1) / ss, S2 = unname(S2) / ss)
}

# The groups of a problem on its working scale: the data and covariance
# matrices divided by the scale, for the fits of cross-validation.
working_groups <- function(prob) {
  g <- prob$g
  s <- unname(prob$scale)
  if (!is.null(g$x1)) {
    g$x1 <- sweep(g$x1, 2L, s, "/")
    g$x2 <- sweep(g$x2, 2L, s, "/")
  }
  g$S1 <- prob$w$S1
  g$S2 <- prob$w$S2
  g
}

# The scales the fit was computed on: the estimate in the data's units is
# the working-scale estimate divided by outer(scale, scale). All ones when
# the data were not standardised.
fit_scale <- function(fit) {
  if (is.null(fit$scale)) rep(1, fit$p) else fit$scale
}
