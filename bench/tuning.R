# Speed of the whole-estimate extended BIC score and of the Kronecker
# product with a sparse vector, against the same quantities computed in R
# with dense kronecker() products. One command, with mavrek installed:
#   Rscript bench/tuning.R
# Prints medians (milliseconds per call) and ratios measured in one run.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))

# Symmetric p x p estimate with about `density` of its off-diagonal entries
# nonzero, made positive definite by its diagonal.
estimate <- function(p, density) {
  m <- matrix(0, p, p)
  off <- which(upper.tri(m))
  keep <- off[runif(length(off)) < density]
  m[keep] <- runif(length(keep), -1, 1)
  m <- m + t(m)
  m + diag(p) * p
}

# The same score in R: trace term and edge count from the dense p^2 x p^2
# Kronecker products; the log-determinant from the p x p factors
# (log det(ThA (x) ThB) = p log det ThA + p log det ThB), since an LU of the
# p^2 x p^2 product alone takes seconds at p = 50.
r_dense_ebic <- function(ThA, ThB, A, B, n, gamma) {
  p <- nrow(A)
  TK <- kronecker(ThA, ThB); AK <- kronecker(A, B)
  T <- sum(AK * t(TK))  # tr(AK TK)
  E <- (sum(TK != 0) - sum(diag(TK) != 0)) %/% 2
  ld <- p * (as.numeric(determinant(ThA)$modulus) + as.numeric(determinant(ThB)$modulus))
  -2 * (n / 2) * (ld - T) + E * log(n) + 4 * E * gamma * log(p^2)
}

set.seed(2024)
n <- 150; gamma <- 0.5
rows <- list()
for (p in c(50, 100, 200)) for (density in c(1, 0.1)) {
  ThA <- estimate(p, density); ThB <- estimate(p, density)
  A <- crossprod(matrix(rnorm(p * p), p)) / p; B <- crossprod(matrix(rnorm(p * p), p)) / p
  terms <- sum(ThA != 0) * sum(ThB != 0)
  t_cpp <- per_call(function() mv("eBIC_glasso_AB_cpp", ThA, ThB, A, B, n, gamma))
  t_r <- NA_real_; rel <- NA_real_
  if (p <= 50) {
    t_r <- per_call(function() r_dense_ebic(ThA, ThB, A, B, n, gamma))
    got <- mv("eBIC_glasso_AB_cpp", ThA, ThB, A, B, n, gamma)
    rel <- abs(got - r_dense_ebic(ThA, ThB, A, B, n, gamma)) / abs(got)
  }
  rows[[length(rows) + 1]] <- data.frame(
    p = p, density = density, pair_terms = terms,
    cpp_ms = t_cpp * 1e3, ns_per_term = t_cpp * 1e9 / terms,
    R_dense_ms = t_r * 1e3, R_over_cpp = t_r / t_cpp, rel_diff = rel)
}
bench_conditions()
cat("eBIC_glasso_AB_cpp (medians per call)\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

p <- 60
A <- matrix(rnorm(p * p), p); B <- matrix(rnorm(p * p), p)
rows <- list()
for (kind in c("dense", "10% nonzero")) {
  x <- rnorm(p * p)
  if (kind != "dense") x[runif(p * p) >= 0.1] <- 0
  terms <- length(x) * sum(x != 0)
  t_cpp <- per_call(function() mv("kronABx", A, B, x))
  t_r <- per_call(function() crossprod(kronecker(A, B), x))
  K <- kronecker(A, B)
  t_rk <- per_call(function() crossprod(K, x))
  stopifnot(isTRUE(all.equal(mv("kronABx", A, B, x), as.vector(crossprod(K, x)))))
  rows[[length(rows) + 1]] <- data.frame(
    x = kind, terms = terms, cpp_ms = t_cpp * 1e3, ns_per_term = t_cpp * 1e9 / terms,
    R_kron_crossprod_ms = t_r * 1e3, R_over_cpp = t_r / t_cpp,
    R_crossprod_only_ms = t_rk * 1e3, R_only_over_cpp = t_rk / t_cpp)
}
cat("\nkronABx, p = 60 (medians per call; R_crossprod_only has kronecker(A, B) prebuilt)\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
