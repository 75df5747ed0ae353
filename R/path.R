# Access to the estimates of a fit's path. Every reader of the path goes
# through these functions, so that the way the path is stored is known in
# one place only.

# The estimate at position k of the path, in the units of the data, as a
# dense p x p matrix without dimnames.
estimate_at <- function(fit, k) {
  D <- fit$path[, , k]
  if (!is.matrix(D)) D <- matrix(D, fit$p, fit$p)
  unname(D)
}

# The off-diagonal coefficient paths: one row for each entry above the
# diagonal that is nonzero at some penalty, one column per penalty.
path_coefs <- function(fit) {
  up <- which(upper.tri(diag(fit$p)))
  coefs <- matrix(fit$path, ncol = length(fit$lambda))[up, , drop = FALSE]
  coefs[rowSums(coefs != 0) > 0, , drop = FALSE]
}

# The scales the fit was computed on: the estimate in the data's units is
# the working-scale estimate divided by outer(scale, scale). All ones when
# the data were not standardised.
fit_scale <- function(fit) {
  if (is.null(fit$scale)) rep(1, fit$p) else fit$scale
}
