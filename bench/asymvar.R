# Asymptotic variance of a contrast: the compiled routine against (a) the same
# sum over the same pairs of single-entry M V M^T routine calls, summed in R,
# and (b) the same quantity formed densely in R with kronecker().
# Paired form d = 20 (P = 40) and single-matrix form P = 30; 60 nonzero
# positions in u = v, allPairs FALSE, truncation c in {0, 5}.
# Run: Rscript bench/asymvar.R   (prints a table of medians and ratios)
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
set.seed(2024)

rand_sym <- function(p) { m <- matrix(rnorm(p * p), p); crossprod(m) / p + diag(p) }
rand_skew <- function(p) { m <- matrix(rnorm(p * p), p); (m - t(m)) / 2 }

# ---- dense forms ----------------------------------------------------------
reference <- function(m, c) {
  if (c <= 0) return(0)
  a <- sort(abs(m), decreasing = TRUE); if (length(a) <= c) 0 else a[c + 1]
}
support <- function(P, a) sort(unique(c(a %% P + (0:(P - 1)) * P, P * (a %/% P) + 0:(P - 1))))
# (M~^T u)^T V (M~^T v) for one group, M~ = M with rows truncated.
dense_group <- function(Va, Vb, X, Y, shift, u, v, c) {
  P <- nrow(Y); I <- diag(P)
  M <- 0.5 * (kronecker(t(X %*% Y), I) + kronecker(I, Y %*% X)) + shift * diag(P * P)
  if (c > 0) for (k in which(u != 0 | v != 0)) {
    r <- reference(M[k, support(P, k - 1) + 1], c)
    M[k, abs(M[k, ]) <= r * 0.9999] <- 0
  }
  a <- crossprod(M, u); b <- crossprod(M, v)
  drop(crossprod(a, dense_V(Va, Vb) %*% b))
}

# ---- one configuration ---------------------------------------------------
run <- function(paired, P, c, nnz = 60) {
  d <- if (paired) P / 2 else P
  Va1 <- rand_sym(d); Va2 <- rand_sym(d)
  Vb1 <- if (paired) rand_skew(d); Vb2 <- if (paired) rand_skew(d)
  X <- rand_sym(P) / P; Y1 <- rand_sym(P); Y2 <- rand_sym(P)
  u <- numeric(P * P); u[sample(P * P, nnz)] <- rnorm(nnz); v <- u
  nA <- 80; nB <- 120
  sfx <- if (paired) "" else "_f0pi"
  Vs1 <- if (paired) list(Va1, Vb1) else list(Va1)
  Vs2 <- if (paired) list(Va2, Vb2) else list(Va2)
  fast <- function()
    do.call(mv, c(list(paste0("symmAsymVar_fast", sfx), u, v, Y2, Y1, X), Vs1, Vs2,
                  list(nA, nB, FALSE, as.integer(c))))
  entry <- paste0("symmMVMt_ij_fast", sfx)
  ks <- which(u != 0) - 1L
  loop <- function() {
    wA <- (nA + nB) / nA; wB <- (nA + nB) / nB; acc <- 0
    for (k in ks) for (l in ks) {
      if (l < k) next
      T1 <- do.call(mv, c(list(entry), Vs1, list(X, Y1, k, l, 1, as.integer(c))))
      T2 <- do.call(mv, c(list(entry), Vs2, list(X, Y2, k, l, -1, as.integer(c))))
      w <- wA * T1 + wB * T2
      acc <- if (l == k) acc + (w * u[k + 1]) * v[l + 1] else acc + 2 * ((w * u[k + 1]) * v[l + 1])
    }
    acc
  }
  dense <- function()
    (nA + nB) / nA * dense_group(Va1, Vb1, X, Y1, 1, u, v, c) +
    (nA + nB) / nB * dense_group(Va2, Vb2, X, Y2, -1, u, v, c)

  # Terms: covariance entries evaluated, sum over pairs and groups of
  # |R(k)| |R(l)|, with the retained counts from the single M entries.
  kept <- function(Y, shift) vapply(ks, function(k) {
    m <- vapply(support(P, k), function(b) mv("symmM_ij", X, Y, k, as.integer(b), shift), 0)
    sum(abs(m) > reference(m, c) * 0.9999)
  }, 0)
  n1 <- kept(Y1, 1); n2 <- kept(Y2, -1)
  terms <- sum(outer(n1, n1)[upper.tri(diag(nnz), diag = TRUE)]) +
           sum(outer(n2, n2)[upper.tri(diag(nnz), diag = TRUE)])

  f <- fast(); l <- loop(); dn <- dense()
  tf <- per_call(fast); tl <- per_call(loop); td <- per_call(dense)
  data.frame(form = if (paired) "paired d=20" else "_f0pi", P = P, c = c,
             terms = terms,
             fast_ms = 1e3 * as.numeric(tf), loop_ms = 1e3 * as.numeric(tl),
             dense_ms = 1e3 * as.numeric(td),
             loop_x = as.numeric(tl) / as.numeric(tf),
             dense_x = as.numeric(td) / as.numeric(tf),
             ns_term = 1e9 * as.numeric(tf) / terms,
             same_as_loop = identical(f, l),
             rel_diff_dense = abs(f - dn) / abs(dn))
}

res <- rbind(run(TRUE, 40, 0), run(TRUE, 40, 5), run(FALSE, 30, 0), run(FALSE, 30, 5))
bench_conditions()
cat("medians; loop_x, dense_x = time of (a) the R sum of single-entry calls, (b) the dense\n",
    "kronecker form, over the compiled routine; ns_term = compiled time per covariance entry\n", sep = "")
print(format(res, digits = 3), row.names = FALSE)
