# Cost of debias(): per entry against p with the precision matrices given,
# the batched compiled routine beside the per-entry computation it replaces
# (a dense v-hat column from make_v_hats and the asymptotic-variance routine
# for each entry), both in one run; then whole calls: the selected support
# at p = 1000 including the tuning of the precision estimates (sequentially,
# and with the two groups' tunings on two multisession workers), and every
# entry on and above the diagonal at p = 200. One command, mavrek installed:
#   Rscript bench/debias.R                 # the full configuration
#   Rscript bench/debias.R --quick         # p = 100, 200, 500 and fewer entries
# Prints medians of 3 runs where it is cheap, the machine's load and BLAS,
# and the work counts (nonzeros of v-hat, of the rows of M, of B).
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
# the per-entry routines in the workflow's argument order (call_v_hats,
# call_asym_var), as the tests use them
source(file.path(bench_dir, "..", "tests", "testthat", "helper-per-entry.R"))
ns <- asNamespace("mavrek")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
sides <- if (quick) c(100L, 200L, 500L) else c(100L, 200L, 500L, 1000L)

cat(sprintf("BLAS: %s\nload at start: %s\n", extSoftVersion()[["BLAS"]],
            paste(readLines("/proc/loadavg"), collapse = "")))

# A problem of side p: the true precision matrices of a simulation (chain
# graph, a few changed entries) as Theta, the sample covariances, and as the
# estimate the true Delta with a nonzero diagonal, as a selected D-trace
# estimate has.
problem <- function(p, n = 2 * p) {
  set.seed(p)
  sim <- sim_diffnet(p = p, n1 = n, n2 = n, nchange = max(4, p %/% 20))
  D <- sim$Delta
  diag(D)[sample.int(p, p %/% 10)] <- 0.05
  S1 <- cov(sim$x1); S2 <- cov(sim$x2)
  list(p = p, n = n, sim = sim, D = D, S1 = S1, S2 = S2,
       Th = list(sim$Theta1, sim$Theta2), G = ns$dtrace_grad(S1, S2, D),
       x1 = scale(sim$x1, scale = FALSE), x2 = scale(sim$x2, scale = FALSE))
}

batched <- function(pr, ent, data = FALSE) {
  ns$call_debias_entries(pr$Th[[1]], pr$Th[[2]], pr$S1, pr$S2, pr$D, pr$G,
                         ent[, 1], ent[, 2], pr$n, pr$n, 0L,
                         if (data) unname(pr$x1), if (data) unname(pr$x2))
}
per_entry <- function(pr, ent) {
  p <- pr$p
  vapply(seq_len(nrow(ent)), function(e) {
    v <- call_v_hats(pr$Th[[1]], pr$Th[[2]], ent[e, 1] + p * (ent[e, 2] - 1))[, 1]
    call_asym_var(v, pr$S1, pr$S2, pr$D, pr$n, pr$n, 0L) / (2 * pr$n)
  }, 0)
}
med3 <- function(f) median(replicate(3, system.time(f())[["elapsed"]]))

cat("\nPer entry, precision matrices given (median of 3 runs). A call has a fixed cost (products of\n")
cat("p x p matrices, shared by its entries), shown for one entry; the cost per entry is the slope\n")
cat("(t(m) - t(1)) / (m - 1) over m entries. The per-entry routines have no fixed cost.\n")
cat(sprintf("%6s %8s %9s %10s %10s %10s %8s %8s %10s %9s\n", "p", "entries", "fixed s",
            "ms/entry", "+empirical", "per-entry", "ratio", "nnz(v)", "nnz(Mrow)", "max rel"))
for (p in sides) {
  pr <- problem(p)
  set.seed(1)
  up <- which(upper.tri(pr$D, diag = TRUE), arr.ind = TRUE)
  m <- if (quick) 1000 else 2000
  ent <- up[sample.int(nrow(up), m), ]
  nref <- if (p >= 500) 4 else 20
  t1 <- med3(function() batched(pr, ent[1, , drop = FALSE]))
  tb <- (med3(function() batched(pr, ent)) - t1) / (m - 1)
  t1e <- med3(function() batched(pr, ent[1, , drop = FALSE], data = TRUE))
  te <- (med3(function() batched(pr, ent, data = TRUE)) - t1e) / (m - 1)
  tr <- system.time(ref <- per_entry(pr, ent[seq_len(nref), , drop = FALSE]))[["elapsed"]] / nref
  got <- batched(pr, ent[seq_len(nref), , drop = FALSE])$var_gauss
  Vh <- call_v_hats(pr$Th[[1]], pr$Th[[2]], ent[seq_len(nref), 1] + p * (ent[seq_len(nref), 2] - 1))
  nnzv <- mean(colSums(Vh != 0))
  # nonzeros of a row of M: the nonzero rows of Delta, twice, and the shift
  nrow_m <- 2 * sum(rowSums(pr$D != 0) > 0) + 1
  cat(sprintf("%6d %8d %9.3f %10.4f %10.4f %10.2f %8.0f %8.1f %10d %9.1e\n", p, m, t1,
              1e3 * tb, 1e3 * te, 1e3 * tr, tr / max(tb, 1e-9), nnzv, nrow_m,
              max(abs(got - ref) / ref)))
}

cat("\nWhole calls of debias() (seconds)\n")
# A fit holding one estimate: the true Delta with its nonzero diagonal
# stands in for a selected D-trace estimate (a path fit at p = 1000 takes
# a minute or more here and is not what is measured), with the data and the
# sample covariances, so that debias() tunes the precision estimates itself.
# Its path is stored as dtrace() stores it, a list of sparse matrices of the
# Matrix package; building it loads that package's classes and methods
# before the clock runs, as the fit of a real session has (about 1.5 s at a
# session's first use of Matrix, which is not debias()'s work).
stand_in_fit <- function(pr) {
  p <- pr$p
  up <- which(pr$D != 0 & upper.tri(pr$D, diag = TRUE), arr.ind = TRUE)
  path <- list(ns$sym_sparse(up[, 1], up[, 2], pr$D[up], p))
  structure(list(lambda = 1, path = path, selected = c(ic = 1L),
                 method = "ic", S1 = pr$S1, S2 = pr$S2, n1 = pr$n, n2 = pr$n, p = p,
                 x1 = unname(pr$x1), x2 = unname(pr$x2),
                 cache = new.env(parent = emptyenv())), class = "dtrace")
}
ps <- if (quick) 500L else 1000L
pr <- problem(ps)
fit <- stand_in_fit(pr)
nsup <- sum(pr$D[upper.tri(pr$D, diag = TRUE)] != 0)
t_tune <- system.time(th <- ns$precision_estimates(fit, 0.5, 15, FALSE))
rm(list = ls(fit$cache), envir = fit$cache)
set.seed(3)  # the bootstrap's resamples, for the comparison below
t_sup <- system.time(res <- debias(fit, entries = "support", progress = FALSE))
t_sup2 <- system.time(debias(fit, entries = "support", progress = FALSE))
t_sup3 <- system.time(debias(fit, entries = "support", variance = "empirical", progress = FALSE))
cat(sprintf("p = %d, support of %d entries: first call %.1f s elapsed (%.1f s CPU), of which tuning %.1f s (%.1f s CPU);\n  second call %.2f s (estimates kept in the fit), empirical variance %.2f s\n",
            ps, nsup, t_sup[["elapsed"]], t_sup[["user.self"]] + t_sup[["sys.self"]],
            t_tune[["elapsed"]], t_tune[["user.self"]] + t_tune[["sys.self"]],
            t_sup2[["elapsed"]], t_sup3[["elapsed"]]))
# The same first call with the two groups' tunings side by side on two
# background R sessions, twice: on workers just started (the package and
# the namespaces the tuning uses loaded on them by a small tuning before
# the clock runs; Matrix's alone takes about a second), then again with
# the estimates cleared from the fit. A fresh R session's memory grows with
# its first large allocations, and until it has, R collects garbage often:
# the first tuning at p = 1000 in a new session spends about 1 s in the
# garbage collector against 0.5 s in a later one (gc.time()). This session
# paid that in the tuning above; the workers pay it in their first call.
if (requireNamespace("future", quietly = TRUE)) {
  future::plan(future::multisession, workers = 2)
  invisible(future.apply::future_lapply(1:2, function(i) {
    suppressPackageStartupMessages(requireNamespace("mavrek"))
    S <- stats::cov(matrix(stats::rnorm(2000), 100, 20))
    mavrek:::tune_glasso(S, 100, 0.5, 5)
    NULL
  }, future.seed = TRUE))
  t_par <- numeric(2)
  same <- logical(2)
  for (r in 1:2) {
    rm(list = ls(fit$cache), envir = fit$cache)
    set.seed(3)
    t_par[r] <- system.time(res_par <- debias(fit, entries = "support", progress = FALSE))[["elapsed"]]
    same[r] <- identical(res_par, res)
  }
  future::plan(future::sequential)
  cat(sprintf("  the call with the tuning under plan(multisession, workers = 2): %.1f s elapsed on workers just started, %.1f s on the same workers again; the same result: %s\n",
              t_par[1], t_par[2], all(same)))
}

# Every entry on and above the diagonal at p = 200 (p = 100 with --quick).
pa <- if (quick) 100L else 200L
pr <- problem(pa)
fit <- stand_in_fit(pr)
t_all_tune <- system.time(all <- debias(fit, entries = "all", progress = FALSE))[["elapsed"]]
t_all <- system.time(all <- debias(fit, entries = "all", progress = FALSE))[["elapsed"]]
t_all_e <- system.time(debias(fit, entries = "all", variance = "empirical", progress = FALSE))[["elapsed"]]
t_all_nb <- system.time(debias(fit, entries = "all", nboot = 0, progress = FALSE))[["elapsed"]]
cat(sprintf("p = %d, all %d entries: %.1f s with tuning, %.1f s with the estimates kept (%.1f s without the bootstrap of the global test), %.1f s empirical\n",
            pa, nrow(all), t_all_tune, t_all, t_all_nb, t_all_e))
cat(sprintf("load at end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
