# Plain-R references for the covariance entries, the truncated M V M^T
# entries and the asymptotic variances: loops in the same order of summation
# as the compiled code (for exact comparison), and dense Kronecker forms (for
# comparison up to rounding). Positions are 0-based vec indices k = r + p*c.
# Builds on helper-ref-kernels.R (ref_symmM, ref_oneM, dense_symmM, dense_oneM)
# and helper-dense-cov.R (dense_V).

# ---- covariance entries -----------------------------------------------------

ref_K  <- function(P, Q, p, u, v) P[u %/% p + 1, v %/% p + 1] * Q[u %% p + 1, v %% p + 1]
ref_Kt <- function(P, Q, p, u, v) P[u %% p + 1, v %/% p + 1] * Q[u %/% p + 1, v %% p + 1]

ref_V_f0pi <- function(Va, i, j) {
  p <- nrow(Va)
  ref_Kt(Va, Va, p, i, j) + ref_K(Va, Va, p, i, j)
}

# Inner index h(k) of an outer index k of the 2p x 2p grid.
ref_h <- function(p, k) {
  p2 <- p * p
  if (k < 2 * p2) return(p2 * ((k %/% p) %% 2) + p * (k %/% (2 * p)) + k %% p)
  k1 <- k - 2 * p2
  p2 * (((k1 %/% p) + 1) %% 2) + p * (k1 %/% (2 * p)) + k1 %% p
}

ref_V <- function(Va, Vb, i, j) {
  p <- nrow(Va); p2 <- p * p
  h <- ref_h(p, i); l <- ref_h(p, j)
  K <- function(A, B) ref_K(A, B, p, u, v)
  Kt <- function(A, B) ref_Kt(A, B, p, u, v)
  if (h < p2 && l < p2) {
    u <- h; v <- l
    W <- 0.5 * ((Kt(Vb, Vb) + Kt(Va, Va)) + (K(Va, Va) + K(Vb, Vb)))
  } else if (h >= p2 && l >= p2) {
    u <- h - p2; v <- l - p2
    W <- 0.5 * ((K(Va, Va) + K(Vb, Vb)) - (Kt(Va, Va) + Kt(Vb, Vb)))
  } else {
    if (h < p2) { u <- h; v <- l - p2 } else { u <- l; v <- h - p2 }
    W <- 0.5 * ((Kt(Vb, Va) - Kt(Va, Vb)) + (K(Vb, Va) - K(Va, Vb)))
  }
  sig <- function(k, hk) if (k >= 2 * p2 && hk >= p2) -1 else 1
  sig(i, h) * sig(j, l) * W
}

# ---- truncated M V M^T entries ------------------------------------------------

ref_support <- function(P, a) sort(unique(c(a %% P + (0:(P - 1)) * P, P * (a %/% P) + 0:(P - 1))))

# (c+1)-th largest absolute value, NaN entries left out of the ordering.
ref_reference <- function(m, c) {
  if (c <= 0) return(0)
  a <- abs(m); a <- a[!is.nan(a)]
  if (length(a) <= c) 0 else sort(a, decreasing = TRUE)[c + 1]
}

# One form of the family: which M (symm / left / right with a type) and
# which covariance kernel (paired or not).
mfun <- function(form, X, Y, shift, type) {
  switch(form,
    symm  = function(a, b) ref_symmM(X, Y, a, b, shift),
    left  = function(a, b) ref_oneM(X, Y, a, b, shift, type, TRUE),
    right = function(a, b) ref_oneM(X, Y, a, b, shift, type, FALSE))
}
vfun <- function(Va, Vb) {
  if (is.null(Vb)) function(k, l) ref_V_f0pi(Va, k, l) else function(k, l) ref_V(Va, Vb, k, l)
}

ref_mvmt <- function(form, Va, Vb, X, Y, i, j, shift, c, type = "") {
  P <- if (is.null(Vb)) nrow(Va) else 2 * nrow(Va)
  if (P == 0) return(0)
  M <- mfun(form, X, Y, shift, type); V <- vfun(Va, Vb)
  Ii <- ref_support(P, i); Ij <- ref_support(P, j)
  mi <- vapply(Ii, function(b) M(i, b), 0)
  mj <- vapply(Ij, function(b) M(j, b), 0)
  ri <- ref_reference(mi, c); rj <- ref_reference(mj, c)
  keep_i <- which(!(abs(mi) <= ri * 0.9999))
  keep_j <- which(!(abs(mj) <= rj * 0.9999))
  acc <- 0
  for (s in keep_i) for (t in keep_j) acc <- acc + (mi[s] * V(Ii[s], Ij[t])) * mj[t]
  acc
}

# The same entries densely: rows of M truncated, then M~ V M~^T.
dense_Mt <- function(form, X, Y, shift, c, type = "") {
  M <- switch(form, symm = dense_symmM(X, Y, shift),
              left = dense_oneM(X, Y, shift, type, TRUE),
              right = dense_oneM(X, Y, shift, type, FALSE))
  P <- nrow(Y)
  for (a in seq_len(nrow(M)) - 1) {
    r <- ref_reference(M[a + 1, ref_support(P, a) + 1], c)
    M[a + 1, abs(M[a + 1, ]) <= r * 0.9999] <- 0
  }
  M
}
dense_mvmt <- function(form, Va, Vb, X, Y, shift, c, type = "") {
  M <- dense_Mt(form, X, Y, shift, c, type)
  V <- dense_V(Va, Vb)
  M %*% V %*% t(M)
}

# ---- asymptotic variances ------------------------------------------------------

nz <- function(x) which(is.na(x) | x != 0) - 1

ref_asymvar <- function(form, u, v, Y2, Y1, X, Va1, Vb1, Va2, Vb2, nA, nB, allPairs, c) {
  wA <- (nA + nB) / nA; wB <- (nA + nB) / nB
  acc <- 0
  for (k in nz(u)) for (l in nz(v)) {
    if (!allPairs && l < k) next
    T1 <- ref_mvmt(form, Va1, Vb1, X, Y1, k, l, 1, c, "S1")
    T2 <- ref_mvmt(form, Va2, Vb2, X, Y2, k, l, -1, c, "S2")
    w <- wA * T1 + wB * T2
    if (allPairs || l == k) acc <- acc + (w * u[k + 1]) * v[l + 1]
    else acc <- acc + 2 * ((w * u[k + 1]) * v[l + 1])
  }
  acc
}

dense_asymvar <- function(form, u, v, Y2, Y1, X, Va1, Vb1, Va2, Vb2, nA, nB, allPairs, c) {
  W <- (nA + nB) / nA * dense_mvmt(form, Va1, Vb1, X, Y1, 1, c, "S1") +
       (nA + nB) / nB * dense_mvmt(form, Va2, Vb2, X, Y2, -1, c, "S2")
  if (allPairs) return(drop(u %*% W %*% v))
  C <- 2 * upper.tri(W) + diag(nrow(W))
  sum(outer(u, v) * W * C)
}

# Routine names of the family and their argument lists.
mvmt_name <- function(form, paired) {
  paste0(c(symm = "symm", left = "s1Left", right = "s1Right")[[form]],
         "MVMt_ij_fast", if (paired) "" else "_f0pi")
}
asym_name <- function(form, paired) {
  paste0(c(symm = "symm", left = "s1Left", right = "s1Right")[[form]],
         "AsymVar_fast", if (paired) "" else "_f0pi")
}
call_mvmt <- function(form, Va, Vb, X, Y, i, j, shift, c, type = "") {
  args <- c(list(Va), if (!is.null(Vb)) list(Vb), list(X, Y, as.integer(i), as.integer(j), shift),
            if (form != "symm") list(type), list(as.integer(c)))
  do.call(mv, c(list(mvmt_name(form, !is.null(Vb))), args))
}
call_asym <- function(form, u, v, Y2, Y1, X, Va1, Vb1, Va2, Vb2, nA, nB, allPairs, c) {
  args <- c(list(u, v, Y2, Y1, X, Va1), if (!is.null(Vb1)) list(Vb1), list(Va2),
            if (!is.null(Vb2)) list(Vb2), list(nA, nB, allPairs, as.integer(c)))
  do.call(mv, c(list(asym_name(form, !is.null(Vb1))), args))
}

# Inputs of one random case: d x d covariance matrices (Va symmetric, Vb
# skew), P x P factors, P = 2d (paired) or d.
rand_case <- function(d, paired) {
  P <- if (paired) 2 * d else d
  list(Va1 = rand_mat(d, sym = TRUE), Va2 = rand_mat(d, sym = TRUE),
       Vb1 = if (paired) { b <- rand_mat(d); b - t(b) },
       Vb2 = if (paired) { b <- rand_mat(d); b - t(b) },
       X = rand_mat(P), Y1 = rand_mat(P, sym = TRUE), Y2 = rand_mat(P, sym = TRUE), P = P)
}
