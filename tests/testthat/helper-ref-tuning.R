# Plain-R references for the Kronecker products with a sparse vector, the
# extended BIC scores and the v-hat columns: loops over the nonzero entries
# (NaN included, zeros of either sign skipped) in the same order and with
# the same grouping of products as the compiled code, so that results can
# be compared bit for bit. Positions are 0-based vec indices, k = r + p * c.

# 0-based positions of the entries that are not zero (NaN counts as nonzero).
nz_pos <- function(x) which(is.na(x) | x != 0) - 1

# Random p x q matrix with about `density` of its entries nonzero; the
# zeroed entries are a mix of +0 and -0.
rand_sparse <- function(p, q = p, density = 0.5) {
  m <- rand_mat(p, q)
  z <- runif(p * q) > density
  m[z] <- sample(c(0, -0), sum(z), replace = TRUE)
  m
}

# (A (x) B)^T x, or (A (x) B + B (x) A)^T x when abba.
ref_kron <- function(A, B, x, abba = FALSE) {
  p <- nrow(A); ks <- nz_pos(x)
  y <- numeric(length(x))
  for (i in seq_along(x) - 1) {
    ci <- i %/% p + 1; ri <- i %% p + 1
    s <- 0
    for (k in ks) {
      ck <- k %/% p + 1; rk <- k %% p + 1
      term <- if (abba) (A[ck, ci] * B[rk, ri] + B[ck, ci] * A[rk, ri]) * x[k + 1]
              else (A[ck, ci] * B[rk, ri]) * x[k + 1]
      s <- s + term
    }
    y[i + 1] <- s
  }
  y
}

# Sum of the logs of the eigenvalues of the symmetric matrix with the lower
# triangle of Th, added in increasing order (R's eigen() reads the lower
# triangle too); 0 for a 0 x 0 matrix.
ref_log_eigen <- function(Th) {
  if (nrow(Th) == 0) return(0)
  ev <- rev(eigen(Th, symmetric = TRUE, only.values = TRUE)$values)
  s <- 0
  for (e in ev) s <- s + log(e)
  s
}

# Whole-estimate score. LA and LB may be given (when they are known
# exactly); otherwise they come from R's eigenvalues.
ref_ebic_AB <- function(ThA, ThB, A, B, n, gamma,
                        LA = ref_log_eigen(ThA), LB = ref_log_eigen(ThB)) {
  p <- nrow(A)
  ea <- which(is.na(ThA) | ThA != 0, arr.ind = TRUE)  # column-major order
  eb <- which(is.na(ThB) | ThB != 0, arr.ind = TRUE)
  T <- 0; cnt <- 0
  for (s in seq_len(nrow(ea))) {
    r1 <- ea[s, 1] - 1; j <- ea[s, 2] - 1; a <- ThA[r1 + 1, j + 1]
    for (t in seq_len(nrow(eb))) {
      r2 <- eb[t, 1] - 1; k <- eb[t, 2] - 1; b <- ThB[r2 + 1, k + 1]
      if (r1 != j || r2 != k) cnt <- cnt + 1
      u <- j * p + k; v <- r1 * p + r2
      T <- T + (B[u %% p + 1, v %% p + 1] * A[u %/% p + 1, v %/% p + 1]) * (b * a)
    }
  }
  E <- cnt %/% 2
  ((p * LB + p * LA) - T) * (0.5 * n) * (-2) + E * log(n) + (4 * E) * gamma * log(p * p)
}

# The same score from dense p^2 x p^2 Kronecker products and determinant().
dense_ebic_AB <- function(ThA, ThB, A, B, n, gamma) {
  p <- nrow(A)
  TK <- kronecker(ThA, ThB); AK <- kronecker(A, B)
  E <- (sum(TK != 0) - sum(diag(TK) != 0)) %/% 2
  ld <- as.numeric(determinant(TK, logarithm = TRUE)$modulus)
  -2 * (n / 2) * (ld - sum(diag(AK %*% TK))) + E * log(n) + 4 * E * gamma * log(p^2)
}

# Column score: residual entries accumulated over the nonzero x_j, y_k.
ref_ebic_col <- function(x, y, A, B, col, n) {
  p <- length(x); jx <- nz_pos(x); ky <- nz_pos(y)
  S <- 0
  for (i in seq_len(p * p) - 1) {
    r <- 0
    for (j in jx) for (k in ky)
      r <- r + (B[i %% p + 1, k + 1] * A[i %/% p + 1, j + 1]) * (y[k + 1] * x[j + 1])
    if (isTRUE(i == col - 1)) r <- r - 1
    S <- S + r * r
  }
  length(jx) * length(ky) * log(n) + n * S
}

dense_ebic_col <- function(x, y, A, B, col, n) {
  p <- length(x)
  e <- numeric(p * p); if (col >= 1 && col <= p * p) e[col] <- 1
  y <- c(y, numeric(p))[seq_len(p)]
  r <- kronecker(A, B) %*% kronecker(x, y) - e
  sum(x != 0) * sum(y != 0) * log(n) + n * sum(r^2)
}

# v-hat columns: column d = idx - 1 (truncated) of ThA (x) ThB ("AB") or of
# (ThA (x) ThB + ThB (x) ThA) / 2 ("ABBA/2"); zero columns otherwise.
ref_v_hats <- function(ThA, ThB, type, idx) {
  p <- nrow(ThA)
  V <- matrix(0, nrow(ThA) * nrow(ThB), length(idx))
  pass <- function(V, i, X, Y, c1, c2, half) {
    for (r1 in nz_pos(X[, c1 + 1])) for (r2 in nz_pos(Y[, c2 + 1])) {
      row <- p * r1 + r2 + 1
      if (half) V[row, i] <- V[row, i] + (X[r1 + 1, c1 + 1] * Y[r2 + 1, c2 + 1]) * 0.5
      else V[row, i] <- X[r1 + 1, c1 + 1] * Y[r2 + 1, c2 + 1]
    }
    V
  }
  for (i in seq_along(idx)) {
    d <- trunc(idx[i] - 1); c1 <- d %/% p; c2 <- d %% p
    if (identical(type, "AB")) V <- pass(V, i, ThA, ThB, c1, c2, FALSE)
    if (identical(type, "ABBA/2")) {
      V <- pass(V, i, ThA, ThB, c1, c2, TRUE)
      V <- pass(V, i, ThB, ThA, c1, c2, TRUE)
    }
  }
  V
}
