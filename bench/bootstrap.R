# The bootstraps of debias()'s global test compared on the same data sets
# with Delta = 0, and why the bootstrap-t is conservative on heavy tails.
#
#   Rscript bench/bootstrap.R [--n 300] [--p 30] [--dist gaussian|t] [--df 8]
#       [--reps 300] [--nboot 1000] [--workers 2] [--seed 42]
#
# Each replication draws two groups of n observations from sim_diffnet()
# with no change (multivariate t with `df` degrees of freedom for --dist t,
# x = z sqrt((df - 2) / w) as in bench/coverage.R), fits the default path,
# and tests all entries on and above the diagonal with debias(). From the
# terms u_id of the linearised entries (the scores debias() computes for the
# bootstrap) and T = max_d |z_d|, it draws, on the same resamples or
# multipliers:
#   welch      the draws of normal, compared with the largest |z_d| carried
#              to the normal scale through Student's t law with Welch's
#              degrees of freedom (debias(bootstrap = "welch"), the default)
#   normal     T* = max_d |sum_i e_i u_id| / se_d, e_i ~ N(0, 1)
#              (debias(bootstrap = "normal"))
#   resample   T* = max_d |sum_i (w_i - 1) u_id| / se_d, w_i the counts of a
#              resample within each group, the data's standard errors
#   boot_t     the same changes divided by the resample's own standard
#              errors (debias(bootstrap = "t"))
#   bayes_t    the bootstrap-t with Bayesian-bootstrap weights (within each
#              group n_g times a flat Dirichlet draw, from normalised
#              exponentials) in place of the counts: every observation
#              keeps a positive weight in every draw (not in debias(); a
#              comparison for the heavy-tail diagnostic below)
# and reports the rejection rates at levels 0.05 and 0.10, then the
# diagnostic of the bootstrap-t: the 95% quantile of T over the data sets
# (the critical value the test should use), the medians over data sets of
# the bootstrap-t's 95% quantile over all draws and over the draws that keep
# the three observations of largest influence (sum over entries of
# u_id^2 / se_d^2), the share of that influence they carry, and the
# rejection rate with the quantile of the kept draws.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages({
  library(future)
  library(future.apply)
})
n <- as.numeric(bench_opt("n", "300"))
p <- as.numeric(bench_opt("p", "30"))
dist <- bench_opt("dist", "gaussian")
df <- as.numeric(bench_opt("df", "8"))
reps <- as.numeric(bench_opt("reps", "300"))
nboot <- as.numeric(bench_opt("nboot", "1000"))
workers <- as.numeric(bench_opt("workers", "2"))
seed <- as.numeric(bench_opt("seed", "42"))
stopifnot(dist %in% c("gaussian", "t"))

one <- function(r) {
  # the scores of the one block of all entries, caught on their way to the
  # bootstrap (the call runs in this session: one block)
  caught <- new.env()
  suppressMessages(trace("debias_block", exit = bquote(assign("r", r, envir = .(caught))),
                         where = asNamespace("mavrek"), print = FALSE))
  on.exit(suppressMessages(untrace("debias_block", where = asNamespace("mavrek"))))
  sim <- sim_diffnet(p = p, n1 = n, n2 = n, nchange = 0)
  if (dist == "t") {
    sim$x1 <- sim$x1 * sqrt((df - 2) / rchisq(n, df))
    sim$x2 <- sim$x2 * sqrt((df - 2) / rchisq(n, df))
  }
  fit <- dtrace(sim$x1, sim$x2, progress = FALSE)
  invisible(suppressWarnings(debias(fit, entries = "all", nboot = 1, progress = FALSE)))
  U <- caught$r$scores
  se <- sqrt(caught$r$var_emp)
  ok <- is.finite(se) & se > 0
  U <- U[, ok, drop = FALSE]
  se <- se[ok]
  z <- abs(caught$r$debiased[ok] / se)
  T0 <- max(z)
  N <- nrow(U)
  # the draws of the package's own compiled bootstraps: normal multipliers,
  # the resamples' counts minus one over the data's standard errors (the
  # same routine with other weights), and the bootstrap-t
  ns <- asNamespace("mavrek")
  E <- matrix(rnorm(N * nboot), N)
  T_normal <- ns$call_boot_maxima(E, U, se)
  W <- ns$resampling_weights(n, n, nboot)
  T_resample <- ns$call_boot_maxima(W - 1, U, se)
  T_t <- ns$call_boot_maxima_t(W, U, n)
  dirichlet <- function(m) { G <- matrix(stats::rexp(m * nboot), m); m * sweep(G, 2, colSums(G), "/") }
  T_bayes <- ns$call_boot_maxima_t(rbind(dirichlet(n), dirichlet(n)), U, n)
  U2 <- U^2
  infl <- rowSums(U2 / rep(se^2, each = N))
  top <- order(infl, decreasing = TRUE)[1:3]
  kept <- colSums(W[top, , drop = FALSE] > 0) == 3
  pv <- function(Ts, stat = T0) (1 + sum(Ts >= stat)) / (nboot + 1)
  T_welch <- max(ns$welch_normal_scale(z, U, n))
  c(welch = pv(T_normal, T_welch), normal = pv(T_normal), resample = pv(T_resample),
    boot_t = pv(T_t), bayes_t = pv(T_bayes),
    T = T0, q_t = unname(stats::quantile(T_t, 0.95)),
    q_t_kept = unname(stats::quantile(T_t[kept], 0.95)),
    top3_share = sum(infl[top]) / sum(infl), kept = mean(kept))
}

bench_conditions()
plan(multisession, workers = workers)
t0 <- proc.time()[["elapsed"]]
res <- do.call(rbind, future_lapply(seq_len(reps), function(r) one(r), future.seed = seed))
wall <- proc.time()[["elapsed"]] - t0
plan(sequential)

cat(sprintf("\n%d data sets with Delta = 0: p = %d, %d observations per group, %s%s; all %d entries tested, %d draws; %.0f s on %d workers\n\n",
            nrow(res), p, n, dist, if (dist == "t") sprintf(" (%g degrees of freedom)", df) else "",
            p * (p + 1) / 2, nboot, wall, workers))
rates <- sapply(c(0.05, 0.10), function(a) {
  colMeans(res[, c("welch", "normal", "resample", "boot_t", "bayes_t")] <= a)
})
colnames(rates) <- c("level 0.05", "level 0.10")
print(round(t(rates), 4))
qT <- unname(stats::quantile(res[, "T"], 0.95))
cat(sprintf("\nbootstrap-t: 95%% quantile of T over the data sets %.3f; median 95%% quantile of the draws %.3f (all), %.3f (keeping the 3 most influential observations, %.0f%% of draws)\n",
            qT, stats::median(res[, "q_t"]), stats::median(res[, "q_t_kept"]), 100 * mean(res[, "kept"])))
cat(sprintf("rejection rate at 0.05 with the quantile of all draws %.4f, of the kept draws %.4f; median share of the influence carried by the 3: %.3f (3 of %d observations)\n",
            mean(res[, "T"] > res[, "q_t"]), mean(res[, "T"] > res[, "q_t_kept"]),
            stats::median(res[, "top3_share"]), 2 * n))
