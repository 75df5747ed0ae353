# Plain-R references for the entry kernels, written as loops in the same
# order of summation as the compiled code, and dense Kronecker forms for
# cross-checks. Positions are 0-based vec indices: k = r + p * c.

ref_dot_T1 <- function(X, Y, p, i, j) {
  # (XY)[j %/% p, i %/% p], summed over t in increasing order
  s <- 0
  for (t in seq_len(ncol(X))) s <- s + X[j %/% p + 1, t] * Y[t, i %/% p + 1]
  s
}
ref_dot_T2 <- function(X, Y, p, i, j) {
  s <- 0
  for (t in seq_len(nrow(X))) s <- s + Y[i %% p + 1, t] * X[t, j %% p + 1]
  s
}
ref_symmM <- function(X, Y, i, j, shift) {
  p <- nrow(Y)
  s <- 0
  if (i %% p == j %% p) s <- 0 + ref_dot_T1(X, Y, p, i, j)
  if (i %/% p == j %/% p) s <- s + ref_dot_T2(X, Y, p, i, j)
  s <- 0.5 * s
  if (i == j) s <- s + shift
  s
}
ref_oneM <- function(X, Y, i, j, shift, type, left) {
  p <- nrow(Y)
  term <- if (identical(type, "S1")) (if (left) 1 else 2) else
          if (identical(type, "S2")) (if (left) 2 else 1) else 0
  s <- 0
  if (term == 1 && i %% p == j %% p) s <- 0 + ref_dot_T1(X, Y, p, i, j)
  if (term == 2 && i %/% p == j %/% p) s <- 0 + ref_dot_T2(X, Y, p, i, j)
  if (i == j) s <- s + shift
  s
}

# Dense p^2 x p^2 forms through kronecker().
dense_symmM <- function(X, Y, shift) {
  p <- nrow(Y); I <- diag(p)
  0.5 * (kronecker(t(X %*% Y), I) + kronecker(I, Y %*% X)) + shift * diag(p * p)
}
dense_oneM <- function(X, Y, shift, type, left) {
  p <- nrow(Y); I <- diag(p)
  T1 <- kronecker(t(X %*% Y), I); T2 <- kronecker(I, Y %*% X)
  term <- if (identical(type, "S1")) (if (left) T1 else T2) else
          if (identical(type, "S2")) (if (left) T2 else T1) else 0 * T1
  term + shift * diag(p * p)
}
