# Cost of one sweep of the D-trace ADMM solver against the eight p x p
# products it makes, on the BLAS this R is using, measured side by side.
#
#   Rscript bench/dtrace.R   (a few minutes with the reference BLAS, far less
#                             with an optimised one)
#
# A run cannot be told how many sweeps to make, so the sweep is measured as a
# difference: a run whose tolerance makes it stop at sweep K costs setup + K
# sweeps, the last without its consensus pass (the stop comes before it); a
# run whose first sweep already passes (eps = 3) costs setup + 1 such sweep.
# Their difference is K - 1 whole sweeps. The tolerance for sweep K is placed
# between the relative changes of sweeps K and K - 1, taken from an R
# statement of the sweeps, and the stop is verified on the result.
# The eight products are timed as the sweep makes them: eight calls of the
# package's exported matmatmult (one dgemm each) on distinct preallocated
# matrices, from a small native helper compiled here (R's %*% would allocate
# a fresh result for every product).
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))

dtl <- function(a) .Call("_mavrek_callCdtl", a$Delta0, a$Delta, a$Lambda0,
                         a$G1, a$G2, a$rho, a$C1, a$C2, a$V, a$U, a$eps, a$p,
                         a$lambda)

# A D-trace problem from two samples of n = 2p: U, d from S_Y, V, e from S_X,
# C1[i, j] = 1 / (d_i e_j + 2 rho), C2 = C1^T; lambda gives a sparse estimate.
problem <- function(p, rho = 1, lambda = 0.1) {
  n <- 2 * p
  SX <- cov(matrix(rnorm(n * p), n, p))
  SY <- cov(matrix(rnorm(n * p), n, p) %*% diag(seq(1, 2, length.out = p)))
  eY <- eigen(SY, symmetric = TRUE); eX <- eigen(SX, symmetric = TRUE)
  C1 <- 1 / (outer(eY$values, eX$values) + 2 * rho)
  list(Delta0 = matrix(0, p, p), Delta = matrix(0, p, p),
       Lambda0 = matrix(0, p, p), G1 = SX, G2 = SY, rho = rho, C1 = C1,
       C2 = t(C1), V = eX$vectors, U = eY$vectors, eps = 3, p = p,
       lambda = lambda)
}

# The sweeps in R (norms summed by sum(), close enough to place a tolerance
# between two sweeps): the largest relative change of each sweep and the
# consensus estimate after each.
trajectory <- function(a, K) {
  rho <- a$rho; tau <- (a$lambda / rho) * 0.5
  Ut <- t(a$U); Vt <- t(a$V); G <- a$G1 - a$G2
  D <- D1 <- D2 <- a$Delta0; L1 <- L2 <- L3 <- a$Lambda0
  fro <- function(x) sqrt(sum(x * x))
  rmax <- numeric(K); est <- vector("list", K)
  for (k in seq_len(K)) {
    D1n <- a$U %*% ((Ut %*% (G + rho * D2 + rho * D + L3 - L1) %*% a$V) * a$C1) %*% Vt
    D2n <- a$V %*% ((Vt %*% (G + rho * D1n + rho * D + L1 - L2) %*% a$U) * a$C2) %*% Ut
    M <- (L2 / rho - L3 / rho + D1n + D2n) * 0.5
    Dn <- (M - tau) * (M > tau) + (M + tau) * (M < -tau)
    Dn[t(Dn) == 0] <- 0
    Dn <- (Dn + t(Dn)) * 0.5
    rmax[k] <- max(fro(D1 - D1n) / max(1, fro(D1), fro(D1n)),
                   fro(D2 - D2n) / max(1, fro(D2), fro(D2n)),
                   fro(D1n - D2n) / max(1, fro(D1n), fro(D2n)))
    D1 <- D1n; D2 <- D2n; D <- Dn
    L1 <- L1 + rho * (D1 - D2); L2 <- L2 + rho * (D2 - D); L3 <- L3 + rho * (D - D1)
    est[[k]] <- D
  }
  list(rmax = rmax, est = est)
}

# The native helper: `count` rounds of eight products C_i = A_i B_i through
# matmatmult, with eight distinct p x p blocks side by side in each of A, B
# and C, so that, as in a sweep, the operands are not all in cache.
eight_products <- local({
  src <- '
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>
typedef void (*mm_fn)(const double *, const double *, const int *,
                      const int *, const int *, double *);
SEXP eight(SEXP lib, SEXP A, SEXP B, SEXP C, SEXP count) {
    void *h = dlopen(CHAR(STRING_ELT(lib, 0)), RTLD_NOW | RTLD_NOLOAD);
    mm_fn f = h ? (mm_fn)dlsym(h, "matmatmult") : NULL;
    if (h) dlclose(h);
    if (!f) error("matmatmult not found");
    int p = nrows(A), n = asInteger(count);
    R_xlen_t pp = (R_xlen_t)p * p;
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < 8; ++i)
            f(REAL(A) + i * pp, REAL(B) + i * pp, &p, &p, &p, REAL(C) + i * pp);
    return R_NilValue;
}'
  dir <- tempfile("dtrace-bench"); dir.create(dir)
  writeLines(src, file.path(dir, "eight.c"))
  owd <- setwd(dir)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "eight.c", "-ldl"),
                 stdout = TRUE, stderr = TRUE)
  setwd(owd)
  so <- file.path(dir, paste0("eight", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("cannot build the product helper:\n", paste(out, collapse = "\n"))
  sym <- getNativeSymbolInfo("eight", dyn.load(so))
  lib <- getLoadedDLLs()[["mavrek"]][["path"]]
  function(A, B, C, count) invisible(.Call(sym, lib, A, B, C, as.integer(count)))
})

bench_p <- function(p, K_wanted, rounds, reps) {
  set.seed(p)
  a <- problem(p)
  tr <- trajectory(a, K_wanted + 3)
  # the first K >= K_wanted whose change is clearly below all earlier ones
  ok <- vapply(seq_along(tr$rmax), function(k)
    k >= K_wanted && tr$rmax[k] * 1.05 < min(tr$rmax[seq_len(k - 1)]), NA)
  if (!any(ok)) stop("p = ", p, ": no sweep to stop at")
  K <- which(ok)[1]
  aK <- a; aK$Delta <- matrix(0, p, p)
  aK$eps <- sqrt(tr$rmax[K] * min(tr$rmax[seq_len(K - 1)]))
  dtl(aK)
  scale <- max(1, abs(tr$est[[K - 1]]))
  if (max(abs(aK$Delta - tr$est[[K - 1]])) > 1e-8 * scale)
    stop("p = ", p, ": the run did not stop at sweep ", K)
  a1 <- a                                   # eps = 3: the first sweep passes
  A <- matrix(rnorm(8 * p * p), p, 8 * p); B <- matrix(rnorm(8 * p * p), p, 8 * p)
  C <- matrix(0, p, 8 * p)
  tK <- t1 <- t8 <- numeric(rounds)
  # Interleaved rounds, each block of about the same length (K sweeps'
  # worth), so that a loaded machine slows all three alike.
  for (r in seq_len(rounds)) {
    tK[r] <- time_block(function() dtl(aK), reps)
    t1[r] <- time_block(function() dtl(a1), reps * K)
    t8[r] <- time_block(function() eight_products(A, B, C, reps * K)) / (reps * K)
  }
  sweep <- (median(tK) - median(t1)) / (K - 1)
  data.frame(p = p, K = K, sweep_ms = 1e3 * sweep,
             eight_dgemm_ms = 1e3 * median(t8),
             ratio = sweep / median(t8),
             # the same ratio within each round, whose three blocks ran side
             # by side: steadier on a machine shared with other work
             round_ratio = median((tK - t1) / (K - 1) / t8))
}

bench_conditions()
res <- rbind(bench_p(50, 20, rounds = 31, reps = 5),
             bench_p(200, 8, rounds = 15, reps = 1),
             bench_p(500, 4, rounds = 9, reps = 1))
print(format(res, digits = 3), row.names = FALSE)
cat("target: ratio <= 1.15 at p = 200 and 500\n")
if (file.exists("/proc/loadavg"))
  cat("load average during the run:", readLines("/proc/loadavg"), "\n")
