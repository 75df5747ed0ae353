# The exact inverse of the Hessian the precision estimates imply, in
# low-rank form, for the empirical variance of every entry at a cost the
# batched de-biasing can carry.
#
# In the basis Q of exact_inverse_basis() (Q' Sigma1 Q = I,
# Q' Sigma2 Q = Lambda) the column of entry (i, j) is X = Q (K * q_i q_j') Q',
# K_ab = 2 / (lambda_a + lambda_b). K is a Cauchy matrix, positive
# definite, and its eigenvalues fall off geometrically (its numerical rank
# grows like log(cond) log(1 / eps)), so K = sum_m mu_m u_m u_m' to rounding
# with a few terms, and since K * (a b') = sum_m mu_m (u_m * a)(u_m * b)',
#   X = sum_m mu_m c_mi c_mj',   c_mi = column i of C_m = Q diag(u_m) Q'.
# A column is then a sum of r outer products, and the terms x' B x of the
# empirical variance are sums of r products of the entries of X C_m and of
# A C_m (A the data times the factor of M, see lowrank_block()), so each
# entry costs O(r n) once those n x p matrices are formed, instead of the
# O(p^3) of the dense column. The terms of K kept are those above tol times
# the largest eigenvalue: the columns agree with the dense ones to about
# tol relative to their size.
lowrank_basis <- function(Th1, Th2, tol = 1e-14) {
  b <- exact_inverse_basis(Th1, Th2)
  e <- eigen(b$K, symmetric = TRUE)
  keep <- e$values > tol * e$values[1]
  list(Q = b$Q, K = b$K, U = e$vectors[, keep, drop = FALSE], mu = e$values[keep])
}

# The de-biased values of the entries (rows, cols) with the exact inverse:
# <X_d, G> for all entries at once is the (i, j) entry of Q (K * Q'GQ) Q'.
lowrank_debiased <- function(basis, D, G, rows, cols) {
  Q <- basis$Q
  corr <- tcrossprod(Q %*% (basis$K * crossprod(Q, G %*% Q)), Q)
  D[cbind(rows, cols)] - corr[cbind(rows, cols)]
}

# What the blocks of entries need from a group g with centred data X (n x p,
# working scale): XQ = X Q and AQ = X Dv S Q, where S is the other group's
# covariance and Dv the estimate of Delta in the factor of M (so that row o
# of X Dv S is (S Dv x_o)'), and the sign of the identity in M (-1 for the
# first group, +1 for the second).
lowrank_group <- function(basis, X, Dv, S, sign) {
  list(XQ = X %*% basis$Q, AQ = (X %*% Dv) %*% (S %*% basis$Q), sign = sign)
}

# The empirical variances (and scores) of a block of entries (rows, cols).
# For group g, B = sign X + (X A' + A X') / 2 with A = S Dv (vec B = M' vec X),
# so that with a_o = S Dv x_o,
#   x_o' B x_o = sign x_o' X x_o + (x_o' X a_o + a_o' X x_o) / 2
#              = sum_m mu_m [sign y_mi y_mj + (y_mi z_mj + z_mi y_mj) / 2],
# y_m = C_m x_o, z_m = C_m a_o: the rows of X C_m = XQ diag(u_m) Q' and
# A C_m = AQ diag(u_m) Q', formed for the columns the block needs only. As
# in the compiled batch, the terms are centred within the group and divided
# by sqrt(n (n - 1)), so that their squares sum to the variance over n.
lowrank_block <- function(ent, basis, g1, g2, scores = FALSE) {
  s1 <- lowrank_terms(ent, basis, g1)
  s2 <- lowrank_terms(ent, basis, g2)
  list(var_emp = colSums(s1^2) + colSums(s2^2),
       scores = if (scores) rbind(s1, s2))
}

# The n x m terms of one group's observations (g, lowrank_group()) for the
# entries ent, centred on their mean, divided by sqrt(n (n - 1)) and
# multiplied by `scale` (1/2 for a half of the observations in the
# cross-fitted de-biasing).
lowrank_terms <- function(ent, basis, g, scale = 1) {
  rows <- ent[, 1]
  cols <- ent[, 2]
  J <- sort(unique(c(rows, cols)))
  ri <- match(rows, J)
  ci <- match(cols, J)
  QJ <- basis$Q[J, , drop = FALSE]
  n <- nrow(g$XQ)
  s <- matrix(0, n, length(rows))
  for (m in seq_along(basis$mu)) {
    W <- t(QJ * rep(basis$U[, m], each = nrow(QJ)))   # diag(u_m) Q[J, ]'
    Y <- g$XQ %*% W
    Z <- g$AQ %*% W
    Yr <- Y[, ri, drop = FALSE]
    Yc <- Y[, ci, drop = FALSE]
    s <- s + basis$mu[m] * (g$sign * Yr * Yc +
                              0.5 * (Yr * Z[, ci, drop = FALSE] + Z[, ri, drop = FALSE] * Yc))
  }
  s <- s - rep(colMeans(s), each = n)
  s * (scale / sqrt(n * (n - 1)))
}

# What debias_work() forms once per call for the low-rank exact inverse:
# the de-biased values of the call's entries and, for the blocks, the basis
# (Q, the terms of K) and each group's products of the data with Q. The
# estimate of Delta in the factors of M is lowrank_plugin()'s.
lowrank_setup <- function(w, G, entries) {
  basis <- lowrank_basis(w$Th1, w$Th2)
  Dv <- lowrank_plugin(basis, w$D, G, w$X1, w$X2, w$S1, w$S2)
  list(debiased = lowrank_debiased(basis, w$D, G, entries[, 1], entries[, 2]),
       blocks = list(basis = basis[c("Q", "U", "mu")],
                     g1 = lowrank_group(basis, w$X1, Dv, w$S2, -1),
                     g2 = lowrank_group(basis, w$X2, Dv, w$S1, 1)))
}

# The estimate of Delta in the factors of M (the linearisation of the
# gradient) for the exact inverse. The lasso estimate is shrunk towards
# zero, and with it the terms of M that carry Delta, so that the standard
# errors of changed entries come out too small (nonzero entries covered
# 0.92-0.93 in simulation with it). The entries of the fit's support whose
# de-biased values BH selects at 0.1 (off and on the diagonal as two
# families, each of all its entries, the entries outside the support
# counted with p-value 1) enter with their de-biased values, the others as
# zero; the false entries of a noisy support then stay out.
lowrank_plugin <- function(basis, Dw, G, X1, X2, S1, S2, q = 0.1) {
  p <- nrow(Dw)
  supp <- which(upper.tri(Dw, diag = TRUE) & Dw != 0, arr.ind = TRUE)
  Dv <- matrix(0, p, p)
  if (!nrow(supp)) return(Dv)
  deb <- lowrank_debiased(basis, Dw, G, supp[, 1], supp[, 2])
  g <- list(lowrank_group(basis, X1, Dw, S2, -1), lowrank_group(basis, X2, Dw, S1, 1))
  lr <- lowrank_block(supp, basis, g[[1]], g[[2]], scores = TRUE)
  plugin_select(Dv, supp, deb, lr$var_emp, welch_df(lr$scores, nrow(X1)), q)
}

# The plug-in estimate itself: the entries `supp` of the support whose
# de-biased values `deb` (variances `v`, Welch degrees of freedom `nu`)
# BH selects at q, off and on the diagonal as two families each of all
# its entries (the others counted as not selected), in both triangles of
# Dv (zero elsewhere).
plugin_select <- function(Dv, supp, deb, v, nu, q) {
  p <- nrow(Dv)
  pv <- 2 * stats::pt(-abs(deb) / sqrt(v), nu)
  pv[!is.finite(pv)] <- 1
  on <- supp[, 1] == supp[, 2]
  keep <- logical(length(pv))
  keep[!on] <- stats::p.adjust(pv[!on], "BH", n = p * (p - 1) / 2) <= q
  keep[on] <- stats::p.adjust(pv[on], "BH", n = p) <= q
  Dv[supp[keep, , drop = FALSE]] <- deb[keep]
  Dv[supp[keep, 2:1, drop = FALSE]] <- deb[keep]
  Dv
}
