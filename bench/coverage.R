# Coverage of the de-biased confidence intervals, false discovery
# proportion of the BH-selected entries and size of the global test, by
# simulation.
#
#   Rscript bench/coverage.R [--p 30] [--n 300] [--n2 n] [--reps 200]
#       [--dist gaussian|t] [--df 8] [--variance gaussian,empirical]
#       [--nchange 6] [--null-reps reps] [--workers 2] [--nlambda 30]
#       [--graph chain|hub|random] [--unequal 0|1] [--gamma 0.5]
#       [--bootstrap welch|t|normal] [--oracle 0|1] [--inverse kronecker|exact]
#
# Two samples of n (and n2) observations; Theta1 is a chain, hub or random
# graph (bench/graphs.R) and Theta2 differs from it in `nchange` entries
# above the diagonal (size 0.5, random signs). With --unequal 1 variable j
# of both groups is multiplied by a standard deviation drawn log-uniformly
# on [sqrt(0.02), sqrt(1.5)] (Delta in the data's units is then divided by
# outer(sd, sd)); the default fit standardises. With --dist t the observations are multivariate
# t with `df` degrees of freedom and the same covariance matrices
# (x = z sqrt((df - 2) / w), z Gaussian, w chi-squared with df degrees of
# freedom). Each replication fits the path, selects a penalty by the
# information criterion and computes 95% intervals at the selected estimate
# for every entry on and above the diagonal with each variance estimate
# (the precision estimates are tuned once per replication, with the
# extended-BIC constant `gamma`, and shared; with --oracle 1 the true
# precision matrices are used instead, to tell the estimates' part in a
# coverage from the rest; --inverse exact de-biases with the exact inverse
# of the Hessian the precision estimates imply).
# Reported per variance: coverage of zero off-diagonal, nonzero
# off-diagonal and diagonal entries, the mean false discovery proportion of
# the entries whose BH-adjusted p-value is <= 0.1, and, over `null-reps`
# replications with Delta = 0, the rejection rate of the global test at
# level 0.05. Replications run through future.apply with parallel-safe
# random numbers (future.seed), on `workers` background R sessions.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "graphs.R"))
suppressPackageStartupMessages({
  library(mavrek)
  library(future)
  library(future.apply)
})
opt <- list(p = 30, n = 300, n2 = NA, reps = 200, dist = "gaussian", df = 8,
            variance = "gaussian,empirical", nchange = 6, `null-reps` = NA,
            workers = 2, nlambda = 30, graph = "chain", unequal = 0, gamma = 0.5,
            bootstrap = "welch", oracle = 0, inverse = "kronecker")
a <- commandArgs(trailingOnly = TRUE)
if (length(a) %% 2 != 0) stop("options go in pairs: --name value")
for (i in 2 * seq_len(length(a) %/% 2) - 1) {   # none with no options
  key <- sub("^--", "", a[i])
  if (!key %in% names(opt)) stop("unknown option ", a[i])
  opt[[key]] <- if (is.character(opt[[key]])) a[i + 1] else as.numeric(a[i + 1])
}
if (is.na(opt$n2)) opt$n2 <- opt$n
if (is.na(opt$`null-reps`)) opt$`null-reps` <- opt$reps
variances <- strsplit(opt$variance, ",")[[1]]

sample_of <- function(n, Theta, sdv) {
  z <- draw(n, Theta, sdv)
  if (opt$dist == "t") z <- z * sqrt((opt$df - 2) / rchisq(n, opt$df))
  z
}

one <- function(r, nchange) {
  Th1 <- theta1(opt$graph, opt$p)
  Dl <- delta(opt$graph, Th1, nchange, size = 0.5)
  sdv <- if (opt$unequal) sqrt(exp(stats::runif(opt$p, log(0.02), log(1.5)))) else rep(1, opt$p)
  x1 <- sample_of(opt$n, Th1, sdv)
  x2 <- sample_of(opt$n2, Th1 + Dl, sdv)
  Delta <- Dl / outer(sdv, sdv)
  fit <- dtrace(x1, x2, nlambda = opt$nlambda, progress = FALSE)
  up <- which(upper.tri(Delta, diag = TRUE), arr.ind = TRUE)
  truth <- Delta[up]
  kind <- ifelse(up[, 1] == up[, 2], "diagonal",
                 ifelse(truth == 0, "zero", "nonzero"))
  out <- list()
  theta <- if (opt$oracle) list(Th1 / outer(sdv, sdv), (Th1 + Dl) / outer(sdv, sdv))
  for (v in variances) {
    ci <- debias(fit, entries = up, variance = v, gamma = opt$gamma, theta = theta,
                 bootstrap = opt$bootstrap, inverse = opt$inverse, progress = FALSE)
    sel <- ci$p.adj <= 0.1
    covered <- ci$lower <= truth & truth <= ci$upper
    # the entries debias() takes by default (p > 10): the fit's support; an
    # entry's interval does not depend on the other entries of the call
    supp <- ci$estimate != 0
    sel_s <- stats::p.adjust(ci$p.value[supp], "BH") <= 0.1
    zs <- kind[supp] == "zero"
    out[[v]] <- list(cover = tapply(covered, kind, mean),
                     n = table(kind),
                     fdp = sum(sel & truth == 0) / max(1, sum(sel)),
                     nsel = sum(sel),
                     global = attr(ci, "global")$p.value,
                     supp = c(n = sum(supp), zero = sum(zs), cover = sum(covered[supp]),
                              cover_zero = sum(covered[supp][zs]),
                              fdp = sum(sel_s & truth[supp] == 0) / max(1, sum(sel_s))))
  }
  out
}

plan(multisession, workers = opt$workers)
t0 <- proc.time()[["elapsed"]]
alt <- future_lapply(seq_len(opt$reps), one, nchange = opt$nchange, future.seed = 20261215)
null <- if (opt$`null-reps` > 0) {
  future_lapply(seq_len(opt$`null-reps`), one, nchange = 0, future.seed = 20261216)
}
wall <- proc.time()[["elapsed"]] - t0
plan(sequential)

cat(sprintf("p = %d, n1 = %d, n2 = %d, %s graph%s, %s data%s, %d changed entries; %d replications (%d with Delta = 0); %s; bootstrap %s; inverse %s\n",
            opt$p, opt$n, opt$n2, opt$graph, if (opt$unequal) ", unequal variances" else "", opt$dist,
            if (opt$dist == "t") sprintf(" with %g degrees of freedom", opt$df) else "",
            opt$nchange, opt$reps, opt$`null-reps`,
            if (opt$oracle) "the true precision matrices" else sprintf("tuning gamma %g", opt$gamma),
            opt$bootstrap, opt$inverse))
cat(sprintf("BLAS: %s; %d workers; wall time %.0f s; load %s\n", extSoftVersion()[["BLAS"]],
            opt$workers, wall, paste(readLines("/proc/loadavg"), collapse = "")))
kinds <- c("zero", "nonzero", "diagonal")
tab <- do.call(rbind, lapply(variances, function(v) {
  cov <- vapply(kinds, function(k) {
    num <- sum(vapply(alt, function(o) o[[v]]$cover[k] * o[[v]]$n[k], 0), na.rm = TRUE)
    den <- sum(vapply(alt, function(o) as.numeric(o[[v]]$n[k]), 0), na.rm = TRUE)
    num / den
  }, 0)
  data.frame(variance = v, cover_zero = cov[1], cover_nonzero = cov[2],
             cover_diagonal = cov[3],
             mean_FDP_BH10 = mean(vapply(alt, function(o) o[[v]]$fdp, 0)),
             mean_selected = mean(vapply(alt, function(o) o[[v]]$nsel, 0)),
             global_size_05 = if (length(null)) mean(vapply(null, function(o) o[[v]]$global <= 0.05, NA)) else NA,
             global_power_05 = mean(vapply(alt, function(o) o[[v]]$global <= 0.05, NA)))
}))
cat("Coverage of nominal 95% intervals at the IC-selected estimate (Monte Carlo s.e. of the nonzero coverage about",
    sprintf("%.3f),", sqrt(0.95 * 0.05 / (opt$reps * opt$nchange))),
    "mean FDP of the BH selection at q = 0.1, rejection rate of the global test at 0.05:\n")
print(tab, digits = 3, row.names = FALSE)
# The same intervals on the fit's support only (debias()'s default entries
# for p > 10): entries chosen by the fit from the same data.
stab <- do.call(rbind, lapply(variances, function(v) {
  s <- sapply(alt, function(o) o[[v]]$supp)
  data.frame(variance = v, support_entries = mean(s["n", ]),
             zero_off_diagonal = mean(s["zero", ]),
             cover_support = sum(s["cover", ]) / sum(s["n", ]),
             cover_zero_in_support = sum(s["cover_zero", ]) / max(1, sum(s["zero", ])),
             mean_FDP_BH10_within_support = mean(s["fdp", ]))
}))
cat("\nThe same intervals on the fit's support (debias()'s default entries for p > 10; BH within the support):\n")
print(stab, digits = 3, row.names = FALSE)
