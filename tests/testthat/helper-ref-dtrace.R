# A plain-R statement of the D-trace ADMM solver, one operation at a time, to
# hold the compiled routine against; and the problem builder of the D-trace
# loss (factors and weights from two covariance matrices).

# The thirteen arguments of the solver as a named list, in order.
dtl_args <- function(Delta0, Delta, Lambda0, G1, G2, rho, C1, C2, V, U, eps,
                     p, lambda) {
  list(Delta0 = Delta0, Delta = Delta, Lambda0 = Lambda0, G1 = G1, G2 = G2,
       rho = rho, C1 = C1, C2 = C2, V = V, U = U, eps = eps, p = p,
       lambda = lambda)
}

# Call the compiled solver on an argument list; returns argument 2 afterwards
# (the caller's own object, written in place).
run_dtl <- function(a) {
  res <- do.call(mv, c(list("callCdtl"), unname(a)))
  stopifnot(is.null(res))
  a$Delta
}

# A fresh copy of x that shares no storage with it (x[1] <- x[1] forces R to
# duplicate a shared object).
fresh <- function(x) { y <- x; y[1] <- y[1]; y }

# Frobenius norm with the squares summed over the rows in order and, within a
# row, over the columns (sum() would accumulate in long double).
ref_fro <- function(X) {
  s <- 0
  for (i in seq_len(nrow(X))) for (j in seq_len(ncol(X))) s <- s + X[i, j] * X[i, j]
  sqrt(s)
}

ref_soft <- function(M, tau) {
  out <- array(0, dim(M))
  up <- which(M > tau); out[up] <- M[up] - tau
  dn <- which(M < -tau); out[dn] <- M[dn] + tau   # tested after: it wins
  out
}

# Zero each member whose mirror is zero, then average with the mirror.
ref_pair <- function(D) {
  D[which(t(D) == 0)] <- 0
  (D + t(D)) * 0.5
}

# The solver, sweep by sweep. Products go through %*%, which for these square
# matrices makes the same dgemm call as the compiled code ("blas" skips R's
# NaN pre-scan, which would otherwise switch to R's own loops). Returns the
# final Delta, the number of sweeps run and the three relative changes of
# each sweep (columns r1, r2, r3).
ref_dtl <- function(a, budget = 10000L) {
  op <- options(matprod = "blas"); on.exit(options(op))
  p <- as.integer(a$p)[1]; n <- p * p
  m <- function(x) matrix(as.double(x)[seq_len(n)], p, p)
  rho <- as.double(as.integer(a$rho)[1])
  eps <- as.double(a$eps)[1]; lambda <- as.double(a$lambda)[1]
  G1 <- m(a$G1); G2 <- m(a$G2); C1 <- m(a$C1); C2 <- m(a$C2)
  U <- m(a$U); V <- m(a$V); Ut <- t(U); Vt <- t(V)
  D <- D1 <- D2 <- m(a$Delta0)
  L1 <- L2 <- L3 <- m(a$Lambda0)
  trace <- matrix(NA_real_, budget, 3, dimnames = list(NULL, c("r1", "r2", "r3")))
  sweeps <- 0L
  while (sweeps < budget) {
    sweeps <- sweeps + 1L
    R1 <- G1 - G2 + rho * D2 + rho * D + L3 - L1
    S1 <- Ut %*% R1; S2 <- S1 %*% V; S3 <- S2 * C1; S4 <- U %*% S3
    D1n <- S4 %*% Vt
    R2 <- G1 - G2 + rho * D1n + rho * D + L1 - L2
    S1 <- Vt %*% R2; S2 <- S1 %*% U; S3 <- S2 * C2; S4 <- V %*% S3
    D2n <- S4 %*% Ut
    M <- (L2 / rho - L3 / rho + D1n + D2n) * 0.5
    Dn <- ref_pair(ref_soft(M, (lambda / rho) * 0.5))
    r <- c(ref_fro(D1 - D1n) / max(1, ref_fro(D1), ref_fro(D1n)),
           ref_fro(D2 - D2n) / max(1, ref_fro(D2), ref_fro(D2n)),
           ref_fro(D1n - D2n) / max(1, ref_fro(D1n), ref_fro(D2n)))
    trace[sweeps, ] <- r
    if (isTRUE(all(r < eps))) break
    D1 <- D1n; D2 <- D2n; D <- Dn
    L1 <- L1 + rho * (D1 - D2)
    L2 <- L2 + rho * (D2 - D)
    L3 <- L3 + rho * (D - D1)
  }
  list(Delta = D, sweeps = sweeps, trace = trace[seq_len(sweeps), , drop = FALSE])
}

# A D-trace problem from two samples: G1 = S_X, G2 = S_Y, U and d from
# S_Y = U diag(d) U^T, V and e from S_X = V diag(e) V^T, and the weights
# C1[i, j] = 1 / (d_i e_j + 2 rho), C2 = C1^T. Lambda0 = 0; Delta0 = 0, or
# a random symmetric matrix of that scale. A small scale_y makes S_Y small
# and the estimate large (norms above 1 in the stopping rule).
dtl_problem <- function(p, n = 4 * p, rho = 1, eps = 1e-8, lambda = 0.05,
                        seed = 1, scale_y = 1, start = 0) {
  set.seed(seed)
  SX <- cov(matrix(rnorm(n * p), n, p))
  SY <- cov(matrix(rnorm(n * p), n, p) %*% diag(seq(1, 2, length.out = p))) * scale_y
  eY <- eigen(SY, symmetric = TRUE); eX <- eigen(SX, symmetric = TRUE)
  C1 <- 1 / (outer(eY$values, eX$values) + 2 * as.integer(rho))
  dtl_args(Delta0 = start * rand_mat(p, sym = TRUE), Delta = matrix(0, p, p),
           Lambda0 = matrix(0, p, p), G1 = SX, G2 = SY, rho = rho, C1 = C1,
           C2 = t(C1), V = eX$vectors, U = eY$vectors, eps = eps, p = p,
           lambda = lambda)
}

# Largest violation of the optimality conditions of
#   L(D) = <D, S_Y D S_X>/2 - <S_X - S_Y, D> + (lambda/2) |D|_1
# over symmetric D, whose gradient is (S_Y D S_X + S_X D S_Y)/2 - (S_X - S_Y):
# grad + (lambda/2) sign(D) = 0 where D != 0, |grad| <= lambda/2 where D = 0.
# (Not the package's kkt_violation(S1, S2, D, lambda): this one states the
# conditions in the solver's own terms, G1 = S_X and G2 = S_Y.)
dtl_kkt_gap <- function(D, SX, SY, lambda) {
  grad <- (SY %*% D %*% SX + SX %*% D %*% SY) / 2 - (SX - SY)
  nz <- D != 0
  c(nonzero = max(0, abs(grad[nz] + lambda / 2 * sign(D[nz]))),
    zero = max(0, abs(grad[!nz]) - lambda / 2))
}
