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
# The dense products of the exact inverse: compiled (call_dense_product()),
# where on the reference BLAS Eigen's blocked product is several times
# faster than its dgemm; R's product for results beyond the routine's
# 2^28 entries.
dense_mult <- function(A, B) {
  dm <- function(M) {
    M <- as.matrix(M)
    if (!is.double(M)) storage.mode(M) <- "double"
    M
  }
  A <- dm(A)
  B <- dm(B)
  if (as.double(nrow(A)) * ncol(B) > 2^28) return(A %*% B)
  call_dense_product(A, B)
}

lowrank_basis <- function(Th1, Th2, tol = 1e-14) {
  b <- exact_inverse_basis(Th1, Th2)
  e <- cauchy_terms(b$lambda, tol)
  list(Q = b$Q, K = b$K, U = e$U, mu = e$mu, memo = new.env(parent = emptyenv()))
}

# The leading eigenpairs of the Cauchy matrix K_ab = 2 / (lambda_a +
# lambda_b), those above tol times the largest, without decomposing the
# p x p matrix. A pivoted Cholesky factorisation K = F F' + R reads the
# diagonal 1 / lambda_a and the r columns it pivots on only (O(p r^2)); it
# stops once the largest diagonal entry of the remainder R, which is
# positive semi-definite and so bounds every entry of it, is below a tenth
# of tol times the largest of K. Since K's eigenvalues fall off
# geometrically, r exceeds the number of terms kept by a few. The
# eigenpairs of F F' follow from the r x r matrix F'F = W diag(s) W':
# F F' = V diag(s) V' with V = F W diag(s)^-1/2. They are K's to within R,
# far below the terms dropped, so the terms kept are those a full
# eigendecomposition of K keeps, to rounding.
cauchy_terms <- function(lambda, tol = 1e-14) {
  p <- length(lambda)
  d <- 1 / lambda
  top <- max(d)
  F <- matrix(0, p, min(p, 32L))
  r <- 0L
  while (r < p && max(d) > 0.1 * tol * top) {
    k <- which.max(d)
    col <- 2 / (lambda + lambda[k])
    if (r) col <- col - drop(F[, seq_len(r), drop = FALSE] %*% F[k, seq_len(r)])
    r <- r + 1L
    if (r > ncol(F)) F <- cbind(F, matrix(0, p, min(p, 2L * ncol(F)) - ncol(F)))
    F[, r] <- col / sqrt(d[k])
    d <- pmax(d - F[, r]^2, 0)
    d[k] <- 0
  }
  F <- F[, seq_len(r), drop = FALSE]
  e <- eigen(crossprod(F), symmetric = TRUE)
  keep <- e$values > tol * e$values[1]
  list(U = F %*% (e$vectors[, keep, drop = FALSE] %*% diag(1 / sqrt(e$values[keep]), sum(keep))),
       mu = e$values[keep])
}

# The columns c_mj (j in J) of C_m = Q diag(u_m) Q' for every term m of the
# basis, as one p x (r |J|) matrix, term by term (column (m - 1) |J| + k is
# c_m,J[k]): Q times diag(u_m) Q[J, ]', one product of 2 p^2 r |J|
# multiply-adds. They depend on the basis and J alone: the basis's memo
# keeps the last ones, which the plug-in estimate, the de-biased values
# and the block of a call on the same entries share.
lowrank_columns <- function(basis, J) {
  memo <- basis$memo
  J <- as.integer(J)
  if (!is.null(memo) && identical(memo$J, J)) return(memo$C)
  QJ <- basis$Q[J, , drop = FALSE]
  W <- do.call(cbind, lapply(seq_along(basis$mu), function(m) t(QJ * rep(basis$U[, m], each = nrow(QJ)))))
  C <- dense_mult(basis$Q, W)
  if (!is.null(memo)) {
    memo$J <- J
    memo$C <- C
  }
  C
}

# The de-biased values of the entries (rows, cols) with the exact inverse:
# <X_d, G> for all entries at once is the (i, j) entry of Q (K * Q'GQ) Q'.
# For few entries the columns of their variables suffice: <X_d, G> =
# sum_m mu_m c_mi' G c_mj, at 4 p^2 r |J| multiply-adds (|J| the entries'
# variables) instead of the 8 p^3 of the four dense products.
lowrank_debiased <- function(basis, D, G, rows, cols) {
  Q <- basis$Q
  p <- nrow(Q)
  J <- sort(unique(c(rows, cols)))
  r <- length(basis$mu)
  if (r * length(J) >= 2 * p) {
    tQ <- t(Q)
    corr <- dense_mult(dense_mult(Q, basis$K * dense_mult(tQ, dense_mult(G, Q))), tQ)
    return(D[cbind(rows, cols)] - corr[cbind(rows, cols)])
  }
  C <- lowrank_columns(basis, J)
  GC <- dense_mult(G, C)
  ri <- match(rows, J)
  ci <- match(cols, J)
  nj <- length(J)
  corr <- numeric(length(rows))
  for (m in seq_len(r)) {
    off <- (m - 1L) * nj
    corr <- corr + basis$mu[m] * colSums(C[, off + ri, drop = FALSE] * GC[, off + ci, drop = FALSE])
  }
  D[cbind(rows, cols)] - corr
}

# What the blocks of entries need from a group g with centred data X (n x p,
# working scale), for the terms x_o' B x_o of lowrank_terms(): X itself
# and the product X Dv S in factored form, where S is the other group's
# covariance and Dv the estimate of Delta in the factor of M (row o of
# X Dv S is (S Dv x_o)'): XD = X[, R] Dv[R, C] and SD = S[C, ] over the
# rows R and columns C where Dv has entries, so that X Dv S times a
# p x k matrix costs O((n + p) |C| k) rather than O(n p k); and the sign
# of the identity in M (-1 for the first group, +1 for the second). With
# `dense`, the products with Q as well, XQ = X Q and AQ = X Dv S Q: they
# cost 2 n p^2 multiply-adds once and serve every block, where the blocks'
# own columns (lowrank_columns()) would cost more in all. `memo` keeps the
# last product of X with such columns (lowrank_terms()); another group of
# the same X and basis, with another Dv, may share it.
lowrank_group <- function(basis, X, Dv, S, sign, dense = FALSE,
                          memo = new.env(parent = emptyenv())) {
  nz <- Dv != 0
  R <- which(rowSums(nz) > 0)
  C <- which(colSums(nz) > 0)
  XD <- dense_mult(X[, R, drop = FALSE], Dv[R, C, drop = FALSE])
  SD <- as.matrix(S[C, , drop = FALSE])
  g <- list(X = X, XD = XD, SD = SD, sign = sign, memo = memo)
  if (dense) {
    g$XQ <- dense_mult(X, basis$Q)
    g$AQ <- dense_mult(XD, dense_mult(SD, basis$Q))
  }
  g
}

# The empirical variances (and scores) of a block of entries (rows, cols).
# For group g, B = sign X + (X A' + A X') / 2 with A = S Dv (vec B = M' vec X),
# so that with a_o = S Dv x_o,
#   x_o' B x_o = sign x_o' X x_o + (x_o' X a_o + a_o' X x_o) / 2
#              = sum_m mu_m [sign y_mi y_mj + (y_mi z_mj + z_mi y_mj) / 2],
# y_m = C_m x_o, z_m = C_m a_o: the rows of X C_m and of X Dv S C_m, formed
# for the columns the block needs only. As in the compiled batch, the terms
# are centred within the group and divided by sqrt(n (n - 1)), so that
# their squares sum to the variance over n.
lowrank_block <- function(ent, basis, g1, g2, scores = FALSE) {
  C <- lowrank_block_columns(ent, basis, g1)
  s1 <- lowrank_terms(ent, basis, g1, C = C)
  s2 <- lowrank_terms(ent, basis, g2, C = C)
  list(var_emp = colSums(s1^2) + colSums(s2^2),
       scores = if (scores) rbind(s1, s2))
}

# The columns lowrank_terms() needs for the entries ent (NULL where the
# group carries its products with Q).
lowrank_block_columns <- function(ent, basis, g) {
  if (is.null(g$XQ)) lowrank_columns(basis, sort(unique(c(ent[, 1], ent[, 2]))))
}

# The n x m terms of one group's observations (g, lowrank_group()) for the
# entries ent, centred on their mean, divided by sqrt(n (n - 1)) and
# multiplied by `scale` (1/2 for a half of the observations in the
# cross-fitted de-biasing). C: the columns of lowrank_columns() for the
# entries' variables, shared by the two groups (formed here if not given).
lowrank_terms <- function(ent, basis, g, scale = 1, C = NULL) {
  rows <- ent[, 1]
  cols <- ent[, 2]
  J <- sort(unique(c(rows, cols)))
  ri <- match(rows, J)
  ci <- match(cols, J)
  nj <- length(J)
  n <- nrow(g$X)
  if (is.null(g$XQ)) {
    if (is.null(C)) C <- lowrank_columns(basis, J)
    if (!is.null(g$memo) && identical(g$memo$J, as.integer(J))) {
      Yall <- g$memo$Y
    } else {
      Yall <- dense_mult(g$X, C)
      if (!is.null(g$memo)) {
        g$memo$J <- as.integer(J)
        g$memo$Y <- Yall
      }
    }
    Zall <- if (ncol(g$XD)) dense_mult(g$XD, dense_mult(g$SD, C)) else matrix(0, n, ncol(C))
  } else {
    QJ <- basis$Q[J, , drop = FALSE]
  }
  s <- matrix(0, n, length(rows))
  for (m in seq_along(basis$mu)) {
    if (is.null(g$XQ)) {
      idx <- (m - 1L) * nj + seq_len(nj)
      Y <- Yall[, idx, drop = FALSE]
      Z <- Zall[, idx, drop = FALSE]
    } else {
      W <- t(QJ * rep(basis$U[, m], each = nrow(QJ)))   # diag(u_m) Q[J, ]'
      Y <- dense_mult(g$XQ, W)
      Z <- dense_mult(g$AQ, W)
    }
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
# (Q, the terms of K) and each group's factors (lowrank_group()), with its
# products with Q where the blocks (`blocks`, index vectors into the rows
# of entries) would otherwise form more columns of their own
# (lowrank_dense()). The estimate of Delta in the factors of M is
# lowrank_plugin()'s.
lowrank_setup <- function(w, G, entries, blocks = list(seq_len(nrow(entries)))) {
  basis <- lowrank_basis(w$Th1, w$Th2)
  pl <- lowrank_plugin(basis, w$D, G, w$X1, w$X2, w$S1, w$S2)
  dense <- lowrank_dense(basis, entries, blocks, nrow(w$X1) + nrow(w$X2))
  deb <- lowrank_debiased(basis, w$D, G, entries[, 1], entries[, 2])
  # one block runs in this session and may reuse the plug-in's products
  # (the same entries when they are the support); blocks sent to workers
  # are not sent them
  one <- length(blocks) == 1L
  if (!one) rm(list = ls(basis$memo), envir = basis$memo)
  memo <- function(k) if (one && length(pl$memo)) pl$memo[[k]] else new.env(parent = emptyenv())
  list(debiased = deb,
       blocks = list(basis = basis[c("Q", "U", "mu", if (one) "memo")],
                     g1 = lowrank_group(basis, w$X1, pl$Dv, w$S2, -1, dense, memo(1)),
                     g2 = lowrank_group(basis, w$X2, pl$Dv, w$S1, 1, dense, memo(2))))
}

# Whether the blocks of entries (index vectors into the rows of entries)
# should read the groups' products with Q, XQ and AQ: those cost
# 2 p^2 multiply-adds per observation (n in all) once, a block's own
# columns (lowrank_columns()) 2 p^2 r |J| for its |J| variables, and the
# data times those columns hold n r |J| doubles, kept within the n p of the
# data.
lowrank_dense <- function(basis, entries, blocks, n) {
  nj <- vapply(blocks, function(b) length(unique(c(entries[b, 1], entries[b, 2]))), 0)
  r <- length(basis$mu)
  length(nj) > 0 && (r * sum(nj) >= n || r * max(nj) > nrow(basis$Q))
}

# The estimate of Delta in the factors of M (the linearisation of the
# gradient) for the exact inverse. The lasso estimate is shrunk towards
# zero, and with it the terms of M that carry Delta, so that the standard
# errors of changed entries come out too small (nonzero entries covered
# 0.92-0.93 in simulation with it). The entries of the fit's support whose
# de-biased values BH selects at 0.1 (off and on the diagonal as two
# families, each of all its entries, the entries outside the support
# counted with p-value 1) enter with their de-biased values, the others as
# zero; the false entries of a noisy support then stay out. Returns the
# estimate Dv and the memos of the groups' products (lowrank_group()).
lowrank_plugin <- function(basis, Dw, G, X1, X2, S1, S2, q = 0.1) {
  p <- nrow(Dw)
  supp <- which(upper.tri(Dw, diag = TRUE) & Dw != 0, arr.ind = TRUE)
  Dv <- matrix(0, p, p)
  if (!nrow(supp)) return(list(Dv = Dv, memo = list()))
  deb <- lowrank_debiased(basis, Dw, G, supp[, 1], supp[, 2])
  dense <- lowrank_dense(basis, supp, list(seq_len(nrow(supp))), nrow(X1) + nrow(X2))
  g <- list(lowrank_group(basis, X1, Dw, S2, -1, dense), lowrank_group(basis, X2, Dw, S1, 1, dense))
  lr <- lowrank_block(supp, basis, g[[1]], g[[2]], scores = TRUE)
  list(Dv = plugin_select(Dv, supp, deb, lr$var_emp, welch_df(lr$scores, nrow(X1)), q),
       memo = list(g[[1]]$memo, g[[2]]$memo))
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
