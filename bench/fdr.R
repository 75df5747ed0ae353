# False discovery control, power and coverage of the differential network
# (diffnet()) by simulation, beside the previous defaults of debias(), the
# node-wise test of DNetFinder (Liu 2017) and the best estimate of the
# path, on the same data sets.
#
#   Rscript bench/fdr.R [--reps 200] [--null-reps 300] [--workers 5]
#       [--settings all|name,name,...] [--quick 1] [--seed 20270102]
#       [--dnet 1]
#
# --quick 1 runs 20 replications (30 with Delta = 0) of every setting, to
# see that everything runs; --settings picks settings by name (see the
# table below); --dnet 0 leaves DNetFinder out.
#
# Graphs and data come from bench/graphs.R (sim_setting()): chain, hub
# (p/10 stars of 10 variables), Erdos-Renyi and scale-free blocks
# (preferential-attachment trees of 40 variables whose hubs lose half their
# edges, so that the hubs' variances and diagonal entries change); Gaussian
# or multivariate t data with 5 or 8 degrees of freedom; unequal variances
# across variables where said. Changes of "random" settings are of size
# 0.2-0.5 on the scale of unit diagonals; "strong" changes are those of at
# least 0.3 on that scale, "weak" the others.
#
# Each replication fits dtrace() with its defaults and computes, from one
# debias() of all entries:
#   new: the defaults of this version (diffnet(): variance and inverse
#        "auto", cross-fitted over 5 folds where the variance is the
#        empirical one, edges and diagonal adjusted apart, Welch-t p-values
#        with the empirical variance, for the edges of unequal groups after
#        Hall's transformation of their z-values for skewness, as in the
#        global test's margins);
#   plain: the same without cross-fitting (crossfit = FALSE: the precision
#        estimates of the whole groups de-bias their own observations, the
#        previous default);
#   old: the previous defaults (Gaussian variance, Kronecker inverse,
#        normal p-values, BH over the edges and the diagonal together);
#   DNetFinder: lassoGGM() of each group and DNetGGM() at the same q (its
#        hypotheses are differences of partial correlations, which also
#        change where a diagonal entry changes; its false discoveries are
#        counted against Delta like the others', and apart against the
#        changed partial correlations);
#   path: the estimate of the fit's path with the largest power among
#        those whose false discovery proportion is at most q (an oracle).
# Reported: mean false discovery proportion and power of the edges at
# q = 0.05 and 0.1 (power of strong and weak changes apart), coverage of
# 95% intervals of zero, nonzero and diagonal entries, and under Delta = 0
# the rejection rate of the global test at 0.05 and the probability of any
# false edge at q = 0.1.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "graphs.R"))
suppressPackageStartupMessages(library(parallel))

quick <- bench_opt("quick", "0") == "1"
reps <- as.integer(bench_opt("reps", if (quick) "20" else "200"))
null_reps <- as.integer(bench_opt("null-reps", if (quick) "30" else "300"))
workers <- as.integer(bench_opt("workers", "5"))
seed <- as.integer(bench_opt("seed", "20270102"))
use_dnet <- bench_opt("dnet", "1") == "1" && requireNamespace("DNetFinder", quietly = TRUE)
qs <- c(0.05, 0.1)

# name, graph, change, p, n1, n2, dist, df, changes, hubs losing edges,
# unequal variances
S <- function(name, graph, change, p, n1, n2, dist = "gaussian", df = 8, k = 10,
              nhubs = NULL, unequal = FALSE) {
  list(name = name, graph = graph, change = change, p = p, n1 = n1, n2 = n2, dist = dist,
       df = df, k = k, nhubs = nhubs, unequal = unequal)
}
settings <- list(
  S("chain-100/100", "chain", "random", 50, 100, 100),
  S("chain-300/300", "chain", "random", 50, 300, 300, unequal = TRUE),
  S("chain-t5", "chain", "random", 50, 300, 300, dist = "t", df = 5),
  S("chain-t8", "chain", "random", 50, 300, 300, dist = "t", df = 8),
  S("hub-300/300", "hub", "random", 50, 300, 300, k = 8),
  S("hub-t8", "hub", "random", 50, 300, 300, dist = "t", df = 8, k = 8),
  S("hubloss-400/400", "hub", "hubloss", 100, 400, 400, nhubs = 3),
  S("er-100/400", "random", "random", 50, 100, 400, unequal = TRUE),
  S("er-400/100", "random", "random", 50, 400, 100, unequal = TRUE),
  S("er-300/300", "random", "random", 50, 300, 300, unequal = TRUE),
  S("scalefree-400/400", "scalefree", "hubloss", 200, 400, 400),
  S("chain-n<p-60/60", "chain", "random", 100, 60, 60)
)
nulls <- list(
  S("null-chain-100/100", "chain", "none", 50, 100, 100),
  S("null-chain-300/300", "chain", "none", 50, 300, 300),
  S("null-er-100/400", "random", "none", 50, 100, 400, unequal = TRUE),
  S("null-er-400/100", "random", "none", 50, 400, 100, unequal = TRUE),
  S("null-hub-300/300", "hub", "none", 50, 300, 300),
  S("null-chain-t8", "chain", "none", 50, 300, 300, dist = "t", df = 8),
  S("null-chain-n<p-60/60", "chain", "none", 100, 60, 60)
)
pick <- bench_opt("settings", "all")
if (pick != "all") {
  want <- strsplit(pick, ",")[[1]]
  settings <- Filter(function(s) s$name %in% want, settings)
  nulls <- Filter(function(s) s$name %in% want, nulls)
}

# FDP and power of a set of selected edges (logical over the entries off
# the diagonal) against the truth, power of strong and weak changes apart.
rates <- function(sel, ek) {
  t0 <- ek$kind == "nonzero"
  c(fdp = sum(sel & !t0) / max(1, sum(sel)),
    power = if (any(t0)) sum(sel & t0) / sum(t0) else NA,
    strong = if (any(ek$strength %in% "strong")) mean(sel[ek$strength %in% "strong"]) else NA,
    weak = if (any(ek$strength %in% "weak")) mean(sel[ek$strength %in% "weak"]) else NA,
    any = any(sel & !t0))
}

coverage <- function(d, ek) {
  cov <- d$lower <= ek$truth & ek$truth <= d$upper
  c(zero = mean(cov[ek$kind == "zero"]),
    nonzero = if (any(ek$kind == "nonzero")) mean(cov[ek$kind == "nonzero"]) else NA,
    diagonal = mean(cov[ek$kind == "diagonal"]))
}

one <- function(r, s) {
  sim <- sim_setting(s$graph, s$p, s$n1, s$n2, change = s$change, k = s$k,
                     nhubs = s$nhubs, dist = s$dist, df = s$df, unequal = s$unequal)
  ek <- entry_kinds(sim)
  fit <- suppressWarnings(dtrace(sim$x1, sim$x2, progress = FALSE))
  out <- list()
  t0 <- proc.time()[["elapsed"]]
  new <- suppressWarnings(debias(fit, entries = "all", progress = FALSE))
  t_new <- proc.time()[["elapsed"]] - t0
  # entries in the order of entry_kinds(): (row, col) above the diagonal
  stopifnot(identical(new$row, ek$row), identical(new$col, ek$col))
  off <- ek$kind != "diagonal"
  eo <- ek[off, ]
  for (q in qs) out[[paste0("new_", q)]] <- rates(new$p.adj[off] <= q, eo)
  out$new_cover <- coverage(new, ek)
  out$new_global <- attr(new, "global")$p.value
  out$variance <- attr(new, "variance")
  plain <- suppressWarnings(debias(fit, entries = "all", crossfit = FALSE, progress = FALSE))
  for (q in qs) out[[paste0("plain_", q)]] <- rates(plain$p.adj[off] <= q, eo)
  out$plain_cover <- coverage(plain, ek)
  out$plain_global <- attr(plain, "global")$p.value
  old <- suppressWarnings(debias(fit, entries = "all", variance = "gaussian",
                                 inverse = "kronecker", theta = new, progress = FALSE))
  old_adj <- p.adjust(2 * pnorm(-abs(old$debiased / old$se)), "BH")
  for (q in qs) out[[paste0("old_", q)]] <- rates(old_adj[off] <= q, eo)
  old$lower <- old$debiased - qnorm(0.975) * old$se
  old$upper <- old$debiased + qnorm(0.975) * old$se
  out$old_cover <- coverage(old, ek)
  out$old_global <- attr(old, "global")$p.value
  if (use_dnet) {
    b1 <- DNetFinder::lassoGGM(sim$x1)
    b2 <- DNetFinder::lassoGGM(sim$x2)
    # partial correlations that change (DNetFinder's hypotheses)
    pc <- function(Th) -Th / sqrt(outer(diag(Th), diag(Th)))
    dpc <- abs(pc(sim$Theta2) - pc(sim$Theta1))[cbind(eo$row, eo$col)] > 1e-10
    for (q in qs) {
      net <- DNetFinder::DNetGGM(sim$x1, sim$x2, b1, b2, q)
      sel <- net[cbind(eo$row, eo$col)] == 1
      out[[paste0("dnet_", q)]] <- c(rates(sel, eo),
                                     fdp_pc = sum(sel & !dpc) / max(1, sum(sel)))
    }
  }
  # the path's best estimate at each q (an oracle)
  for (q in qs) {
    best <- c(fdp = NA, power = 0, strong = NA, weak = NA, any = NA)
    for (k in seq_along(fit$lambda)) {
      E <- as.matrix(mavrek:::estimate_at(fit, k))
      rr <- rates(E[cbind(eo$row, eo$col)] != 0, eo)
      # under Delta = 0 there is no power: the path's best is then its
      # empty estimate, the first
      better <- is.na(best[["fdp"]]) || isTRUE(rr[["power"]] > best[["power"]])
      if (rr[["fdp"]] <= q && better) best <- rr
    }
    out[[paste0("path_", q)]] <- best
  }
  out$time <- t_new
  out
}

run <- function(s, R, stream) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed + stream)
  mclapply(seq_len(R), one, s = s, mc.cores = workers, mc.set.seed = TRUE)
}

avg <- function(res, key) {
  m <- do.call(rbind, lapply(res, `[[`, key))
  if (is.null(m)) return(NULL)
  colMeans(m, na.rm = TRUE)
}

bench_conditions()
cat(sprintf("bench/fdr.R: %d replications per setting (%d with Delta = 0), seed %d, %d workers (parallel::mclapply) on a machine of %d cores%s\n",
            reps, null_reps, seed, workers, parallel::detectCores(),
            if (use_dnet) sprintf(", DNetFinder %s", utils::packageVersion("DNetFinder")) else ", without DNetFinder"))
t_all <- proc.time()[["elapsed"]]
fmt <- function(x) ifelse(is.na(x), "   -", sprintf("%.3f", x))
methods <- c("new", "plain", "old", if (use_dnet) "dnet", "path")
rows <- list()
for (i in seq_along(settings)) {
  s <- settings[[i]]
  t1 <- proc.time()[["elapsed"]]
  res <- run(s, reps, i)
  res <- Filter(function(o) is.list(o), res)
  el <- proc.time()[["elapsed"]] - t1
  vchoice <- names(sort(table(vapply(res, `[[`, "", "variance")), decreasing = TRUE))[1]
  for (mth in methods) {
    a05 <- avg(res, paste0(mth, "_0.05"))
    a10 <- avg(res, paste0(mth, "_0.1"))
    cv <- if (mth %in% c("new", "plain", "old")) avg(res, paste0(mth, "_cover")) else c(zero = NA, nonzero = NA, diagonal = NA)
    rows[[length(rows) + 1]] <- data.frame(
      setting = s$name, method = mth, FDP05 = fmt(a05[["fdp"]]), pow05 = fmt(a05[["power"]]),
      FDP10 = fmt(a10[["fdp"]]), pow10 = fmt(a10[["power"]]), strong10 = fmt(a10[["strong"]]),
      weak10 = fmt(a10[["weak"]]), cov0 = fmt(cv[["zero"]]), covnz = fmt(cv[["nonzero"]]),
      covdiag = fmt(cv[["diagonal"]]),
      FDPpc10 = if (mth == "dnet") fmt(a10[["fdp_pc"]]) else "   -")
  }
  cat(sprintf("  %s: %d replications in %.0f s (debias() of all entries %.2f s median; default variance %s)\n",
              s$name, length(res), el, median(vapply(res, `[[`, 0, "time")), vchoice))
}
alt <- do.call(rbind, rows)
nrows <- list()
for (i in seq_along(nulls)) {
  s <- nulls[[i]]
  t1 <- proc.time()[["elapsed"]]
  res <- run(s, null_reps, 100 + i)
  res <- Filter(function(o) is.list(o), res)
  el <- proc.time()[["elapsed"]] - t1
  g <- function(key) mean(vapply(res, `[[`, 0, key) <= 0.05, na.rm = TRUE)
  anyf <- function(key) mean(vapply(res, function(o) o[[key]][["any"]], 0))
  nrows[[i]] <- data.frame(setting = s$name, reps = length(res),
                           size_new = sprintf("%.3f", g("new_global")),
                           size_plain = sprintf("%.3f", g("plain_global")),
                           size_old = sprintf("%.3f", g("old_global")),
                           anyfalse10_new = sprintf("%.3f", anyf("new_0.1")),
                           anyfalse10_plain = sprintf("%.3f", anyf("plain_0.1")),
                           anyfalse10_old = sprintf("%.3f", anyf("old_0.1")),
                           anyfalse10_dnet = if (use_dnet) sprintf("%.3f", anyf("dnet_0.1")) else "-",
                           cov0_new = sprintf("%.3f", mean(vapply(res, function(o) o$new_cover[["zero"]], 0))),
                           covdiag_new = sprintf("%.3f", mean(vapply(res, function(o) o$new_cover[["diagonal"]], 0))),
                           covdiag_plain = sprintf("%.3f", mean(vapply(res, function(o) o$plain_cover[["diagonal"]], 0))),
                           covdiag_old = sprintf("%.3f", mean(vapply(res, function(o) o$old_cover[["diagonal"]], 0))))
  cat(sprintf("  %s: %d replications in %.0f s\n", s$name, length(res), el))
}
cat(sprintf("wall time %.0f s; load average at the end: %s\n", proc.time()[["elapsed"]] - t_all,
            paste(readLines("/proc/loadavg"), collapse = "")))
cat("\nEdges of the network at q = 0.05 and 0.1 (mean FDP, power; strong and weak changes at q = 0.1), coverage of 95% intervals\n")
cat("(new: diffnet() defaults; plain: the same without cross-fitting; old: the Gaussian variance and Kronecker inverse; dnet: DNetFinder; path: the path's best estimate at the FDR; FDPpc10: DNetFinder's FDP against changed partial correlations)\n")
print(alt, row.names = FALSE, right = FALSE)
if (length(nrows)) {
  cat("\nDelta = 0: rejection rate of the global test at 0.05, P(any false edge) at q = 0.1, coverage of zero and diagonal entries\n")
  print(do.call(rbind, nrows), row.names = FALSE, right = FALSE)
}
