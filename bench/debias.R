# Cost of debias(): per entry against p with the precision matrices given,
# the batched compiled routine beside the per-entry computation it replaces
# (a dense v-hat column from make_v_hats and the asymptotic-variance routine
# for each entry), both in one run; then whole calls: the selected support
# at p = 1000 including the tuning of the precision estimates, and every
# entry on and above the diagonal at p = 200. One command, mavrek installed:
#   Rscript bench/debias.R                 # the full configuration
#   Rscript bench/debias.R --quick         # p = 100, 200, 500 and fewer entries
# Prints medians of 3 runs where it is cheap, the machine's load and BLAS,
# and the work counts (nonzeros of v-hat, of the rows of M, of B).
suppressPackageStartupMessages(library(mavrek))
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
    v <- ns$call_v_hats(pr$Th[[1]], pr$Th[[2]], ent[e, 1] + p * (ent[e, 2] - 1))[, 1]
    ns$call_asym_var(v, pr$S1, pr$S2, pr$D, pr$n, pr$n, 0L) / (2 * pr$n)
  }, 0)
}
med3 <- function(f) median(replicate(3, system.time(f())[["elapsed"]]))

cat("\nPer entry, precision matrices given (ms per entry; median of 3 runs)\n")
cat(sprintf("%6s %8s %10s %10s %10s %8s %8s %10s %9s\n", "p", "entries", "batched",
            "+empirical", "per-entry", "ratio", "nnz(v)", "nnz(Mrow)", "max rel"))
for (p in sides) {
  pr <- problem(p)
  set.seed(1)
  up <- which(upper.tri(pr$D, diag = TRUE), arr.ind = TRUE)
  ent <- up[sample.int(nrow(up), if (quick) 200 else 500), ]
  nref <- if (p >= 500) 4 else 20
  tb <- med3(function() batched(pr, ent)) / nrow(ent)
  te <- med3(function() batched(pr, ent, data = TRUE)) / nrow(ent)
  tr <- system.time(ref <- per_entry(pr, ent[seq_len(nref), , drop = FALSE]))[["elapsed"]] / nref
  got <- batched(pr, ent[seq_len(nref), , drop = FALSE])$var_gauss
  Vh <- ns$call_v_hats(pr$Th[[1]], pr$Th[[2]], ent[seq_len(nref), 1] + p * (ent[seq_len(nref), 2] - 1))
  nnzv <- mean(colSums(Vh != 0))
  # nonzeros of a row of M: 2 (rows of D S) + 1 on the support set
  nrow_m <- 2 * sum(rowSums(pr$D != 0) > 0) + 1
  cat(sprintf("%6d %8d %10.3f %10.3f %10.2f %8.0f %8.1f %10d %9.1e\n", p, nrow(ent),
              1e3 * tb, 1e3 * te, 1e3 * tr, tr / tb, nnzv, nrow_m, max(abs(got - ref) / ref)))
}

cat("\nWhole calls of debias() (seconds)\n")
# The selected support at p = 1000 (p = 500 with --quick), tuning included:
# a fit from the covariance matrices at one penalty.
ps <- if (quick) 500L else 1000L
pr <- problem(ps)
lam <- 0.6 * max(abs(pr$S1 - pr$S2))
tf <- system.time(fit <- dtrace(pr$sim$x1, pr$sim$x2, lambda = lam, progress = FALSE))[["elapsed"]]
nsup <- sum(coef(fit)[upper.tri(pr$D, diag = TRUE)] != 0)
t_tune <- system.time(th <- ns$precision_estimates(fit, 0.5, 15))[["elapsed"]]
rm("theta:gamma=0.5:nrho=15", envir = fit$cache)
t_sup <- system.time(res <- debias(fit, entries = "support", progress = FALSE))[["elapsed"]]
t_sup2 <- system.time(debias(fit, entries = "support", progress = FALSE))[["elapsed"]]
cat(sprintf("p = %d, support of %d entries: first call %.1f s (tuning alone %.1f s), second call %.2f s (estimates kept in the fit); fit %.1f s\n",
            ps, nsup, t_sup, t_tune, t_sup2, tf))

# Every entry on and above the diagonal at p = 200 (p = 100 with --quick).
pa <- if (quick) 100L else 200L
pr <- problem(pa)
fit <- dtrace(pr$sim$x1, pr$sim$x2, nlambda = 10, progress = FALSE)
t_all_tune <- system.time(all <- debias(fit, entries = "all", progress = FALSE))[["elapsed"]]
t_all <- system.time(all <- debias(fit, entries = "all", progress = FALSE))[["elapsed"]]
t_all_e <- system.time(debias(fit, entries = "all", variance = "empirical", progress = FALSE))[["elapsed"]]
t_all_nb <- system.time(debias(fit, entries = "all", nboot = 0, progress = FALSE))[["elapsed"]]
cat(sprintf("p = %d, all %d entries: %.1f s with tuning, %.1f s with the estimates kept (%.1f s without the bootstrap of the global test), %.1f s empirical\n",
            pa, nrow(all), t_all_tune, t_all, t_all_nb, t_all_e))
cat(sprintf("load at end: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
