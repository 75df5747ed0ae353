# The estimates of a fit's path (stored as a list of sparse matrices) as one
# dense p x p x nlambda array, with the variable names as dimnames.
path_array <- function(fit) {
  p <- fit$p
  nl <- length(fit$path)
  dn <- if (!is.null(fit$vars)) list(fit$vars, fit$vars, NULL)
  a <- array(0, c(p, p, nl), dimnames = dn)
  for (k in seq_len(nl)) a[, , k] <- as.matrix(fit$path[[k]])
  a
}
