# Time to solution of the default 30-penalty path of dtrace(): coordinate
# descent (solver = "cd", the default, which hands the dense end of the path
# to the warm-started ADMM path), the original ADMM (solver = "admm", one
# run of callCdtl per penalty) and the warm-started ADMM path alone
# (admmPathDtl from zero over the whole path), side by side in one process
# on the same BLAS, with the relative objective gap of each against a tight
# reference and the work counts.
#
#   Rscript bench/path.R                        # the full table
#   Rscript bench/path.R --p 100,200 --reps 1   # a part of it
#
# Options: --p (sides, default 100,200,500,1000,2000), --ratio (n1 = n2 =
# ratio * p, default 0.5,2), --changes (entries of Delta above the
# diagonal, default 10,50), --admm-max-p (largest p at which the original
# ADMM's whole path is run, default 200: at p = 500 one path takes about 40
# minutes on the reference BLAS, at 1000 hours; "Inf" runs it everywhere),
# --new-max-p (the same for the ADMM path alone, default 500), --count-max-p (largest p at which the sweeps of the
# original ADMM are counted, default 200: its compiled routine does not
# report them, so they are counted by running its iteration again in R,
# which takes as long again), --sample-max-p (largest p at which the
# original ADMM, where --admm-max-p skips its whole path, is timed at
# penalties 8, 16, 24 and 30 only, each started from the default solver's
# estimate at the penalty before, as the original path starts from its own,
# and its path time estimated as their mean times the penalties it solves:
# old_s is then marked estimated in column old_est; default 500),
# --ref-admm-max-p (largest p at which the
# reference is improved by the original ADMM at eps = 1e-11, default 200;
# up to 10000 sweeps per penalty), --ref-max-p (largest p at which the
# tight reference is computed at all, default Inf: above it the gap columns
# are NA and the kkt columns are the measure of accuracy), --reps (timed repetitions, the median is
# reported; default 1), --seed.
#
# The fits are not standardised, so that the objective is the one on the
# data's scale. The reference at each penalty is the best of: the
# coordinate-descent path run with eps = 1e-10 (handing off to the ADMM
# path at the same eps where it does) and, for p <= --ref-admm-max-p, the
# original ADMM with eps = 1e-11 started from it. The gap reported for a
# path is the largest over its penalties of
#   (F(estimate) - F(reference)) / max(|F(reference)|, lambda |D_ref|_1, 1e-300),
# F the penalised objective: near lambda_max the optimal objective is close
# to zero (exactly zero at and above it), where a gap relative to it alone
# is meaningless; the penalty term of the reference is the scale of the
# objective there.
#
# Columns: cd_* the default solver (admm_pens: penalties it handed to the
# ADMM path), old_* the original ADMM (old_sweeps: its sweeps, counted
# where p <= --count-max-p), new_* the ADMM path alone at the same eps
# (1e-6; it stops on the optimality conditions, the original one on
# relative changes, so their accuracies differ: compare the kkt columns).
# new_sweeps_eq: the sweeps of the ADMM path run to the accuracy the
# original one reached (eps = old_kkt, the largest relative violation of
# the optimality conditions on its path), and sweep_ratio = old_sweeps /
# new_sweeps_eq, the saving at the same accuracy.
suppressMessages(library(mavrek))
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "graphs.R"))

sides <- bench_nums(bench_opt("p", "100,200,500,1000,2000"))
ratios <- bench_nums(bench_opt("ratio", "0.5,2"))
changes <- bench_nums(bench_opt("changes", "10,50"))
admm_max_p <- as.numeric(bench_opt("admm-max-p", "200"))
count_max_p <- as.numeric(bench_opt("count-max-p", "200"))
new_max_p <- as.numeric(bench_opt("new-max-p", "500"))
sample_max_p <- as.numeric(bench_opt("sample-max-p", "500"))
ref_admm_max_p <- as.numeric(bench_opt("ref-admm-max-p", "200"))
ref_max_p <- as.numeric(bench_opt("ref-max-p", "Inf"))
reps <- as.integer(bench_opt("reps", "1"))
seed <- as.integer(bench_opt("seed", "1"))

bench_conditions()
cat(sprintf("R %s, mavrek %s\n\n", getRversion(), utils::packageVersion("mavrek")))

# Two Gaussian groups (bench/graphs.R: a chain and 0.25-sized changes) and
# their sample covariances.
groups <- function(p, n, k) {
  g <- path_pair(p, n, k)
  list(S1 = cov(g$x1), S2 = cov(g$x2), n = n)
}

# Penalised objective, with the estimate sparse:
# <D, S2 D S1> = sum((D S2) * (S1 D)). The penalty sums |D| over all
# entries: a dense symmetric D converted to sparse form is stored as one
# triangle (its @x alone would halve the off-diagonal part).
objective <- function(S1, S2, D, lambda) {
  D <- methods::as(D, "CsparseMatrix")
  0.5 * sum(as.matrix(D %*% S2) * as.matrix(S1 %*% D)) - sum((S1 - S2) * D) +
    lambda * sum(abs(D))
}

# Median time of `reps` calls of f().
timed <- function(f) {
  t <- numeric(reps)
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    val <- suppressWarnings(f())
    t[r] <- proc.time()[["elapsed"]] - t0
  }
  list(val = val, secs = stats::median(t))
}

# The largest relative gap of a path (a list of estimates) at penalties
# lambda, against the reference objectives `ref` with scales `scale`.
gap_of <- function(S1, S2, path, lambda, ref, scale) {
  if (is.null(ref)) return(NA_real_)
  g <- vapply(seq_along(lambda), function(k) {
    f <- objective(S1, S2, path[[k]], lambda[k])
    (f - ref[k]) / max(abs(ref[k]), scale[k], 1e-300)
  }, 0)
  max(g)
}

ns <- asNamespace("mavrek")

# The original ADMM's iteration (callCdtl) in R, to count its sweeps: the
# same updates and stopping rule on relative changes; returns the sweeps.
old_admm_sweeps <- function(D0, A1, A2, rho, C1, C2, V, U, eps, lamA) {
  G <- A1 - A2
  D1 <- D2 <- D <- D0
  L1 <- L2 <- L3 <- matrix(0, nrow(D0), ncol(D0))
  tau <- (lamA / rho) * 0.5
  rel <- function(a, b) sqrt(sum((a - b)^2)) / max(1, sqrt(sum(a^2)), sqrt(sum(b^2)))
  for (sweep in seq_len(10000)) {
    R1 <- G + rho * D2 + rho * D + L3 - L1
    D1n <- U %*% ((crossprod(U, R1) %*% V) * C1) %*% t(V)
    R2 <- G + rho * D1n + rho * D + L1 - L2
    D2n <- V %*% ((crossprod(V, R2) %*% U) * C2) %*% t(U)
    if (rel(D1, D1n) < eps && rel(D2, D2n) < eps && rel(D1n, D2n) < eps) return(sweep)
    M <- (L2 / rho - L3 / rho + D1n + D2n) * 0.5
    M <- sign(M) * pmax(abs(M) - tau, 0)
    Mt <- t(M)
    Dn <- ((Mt != 0) * M + (M != 0) * Mt) * 0.5
    L1 <- L1 + rho * (D1n - D2n)
    L2 <- L2 + rho * (D2n - Dn)
    L3 <- L3 + rho * (Dn - D1n)
    D1 <- D1n
    D2 <- D2n
    D <- Dn
  }
  10000
}

# The sweeps of the original ADMM path of dtrace(solver = "admm") on S1, S2
# at penalties lambda (default rho = 1, eps = 1e-6): warm starts from the
# previous estimate, nothing above lambda_max.
old_path_sweeps <- function(S1, S2, lambda, eps = 1e-6, rho = 1) {
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- S1 / s
  A2 <- S2 / s
  A1 <- (A1 + t(A1)) / 2
  A2 <- (A2 + t(A2)) / 2
  e2 <- eigen(A2, symmetric = TRUE)
  e1 <- eigen(A1, symmetric = TRUE)
  C1 <- 1 / (outer(e2$values, e1$values) + 2 * rho)
  lmax <- max(abs(A1 - A2))
  D <- matrix(0, nrow(S1), ncol(S1))
  total <- 0
  for (k in seq_along(lambda)) {
    if (lambda[k] / s >= lmax) {
      D[] <- 0
      next
    }
    n <- old_admm_sweeps(D, A1, A2, rho, C1, t(C1), e1$vectors, e2$vectors, eps,
                         2 * lambda[k] / s)
    total <- total + n
    D <- ns$call_solver(D, A1, A2, rho, C1, t(C1), e1$vectors, e2$vectors, eps,
                        2 * lambda[k] / s)
  }
  total
}

# The warm-started ADMM path alone over the whole path, from zero, as
# fit_path() runs it (working scale s): list(path, kkt, sweeps).
new_admm_path <- function(S1, S2, lambda, eps = 1e-6) {
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- S1 / s
  A2 <- S2 / s
  A1 <- (A1 + t(A1)) / 2
  A2 <- (A2 + t(A2)) / 2
  r <- ns$call_admm_path(A1, A2, lambda / s, TRUE, eps, ns$admm_sweep_budget)
  p <- nrow(S1)
  path <- lapply(seq_along(lambda), function(k) {
    at <- r$k == k
    ns$sym_sparse(r$i[at], r$j[at], r$x[at] / s, p)
  })
  list(path = path, kkt = r$kkt, sweeps = sum(r$sweeps))
}

rows <- list()
set.seed(seed)
for (p in sides) for (ratio in ratios) for (k in changes) {
  n <- ratio * p
  g <- groups(p, n, k)
  cd <- timed(function() dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, progress = FALSE))
  fitc <- cd$val
  if (p <= ref_max_p) {
    refit <- suppressWarnings(dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, lambda = fitc$lambda,
                                     eps = 1e-10, progress = FALSE))
    ref <- vapply(seq_along(fitc$lambda), function(j) {
      objective(g$S1, g$S2, refit$path[[j]], fitc$lambda[j])
    }, 0)
    if (p <= ref_admm_max_p) {
      s <- (mean(diag(g$S1)) + mean(diag(g$S2))) / 2
      A1 <- g$S1 / s
      A2 <- g$S2 / s
      e2 <- eigen(A2, symmetric = TRUE)
      e1 <- eigen(A1, symmetric = TRUE)
      C1 <- 1 / (outer(e2$values, e1$values) + 2)
      for (j in seq_along(ref)) {
        D0 <- as.matrix(refit$path[[j]]) * s
        D <- mavrek:::call_solver(D0, A1, A2, 1L, C1, t(C1), e1$vectors, e2$vectors,
                                  1e-11, 2 * fitc$lambda[j] / s) / s
        ref[j] <- min(ref[j], objective(g$S1, g$S2, D, fitc$lambda[j]))
      }
    }
    scale <- vapply(seq_along(fitc$lambda), function(j) {
      fitc$lambda[j] * sum(abs(refit$path[[j]]))
    }, 0)
  } else {
    ref <- scale <- NULL
  }
  w <- fitc$work
  row <- data.frame(p = p, n = n, changes = k, df_end = fitc$df[length(fitc$df)],
                    cd_s = cd$secs,
                    cd_gap = gap_of(g$S1, g$S2, fitc$path, fitc$lambda, ref, scale),
                    cd_kkt = max(fitc$kkt),
                    sweeps = sum(w$sweeps[w$method == "cd"]),
                    moves = sum(w$moves, na.rm = TRUE),
                    passes = sum(w$passes, na.rm = TRUE),
                    admm_pens = sum(w$method == "admm"),
                    old_s = NA, old_est = FALSE, old_gap = NA, old_kkt = NA, old_sweeps = NA,
                    new_s = NA, new_gap = NA, new_kkt = NA, new_sweeps = NA,
                    new_sweeps_eq = NA, sweep_ratio = NA, old_vs_cd = NA, old_vs_new = NA)
  if (p <= admm_max_p) {
    ad <- timed(function() dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, solver = "admm", progress = FALSE))
    row$old_s <- ad$secs
    row$old_gap <- gap_of(g$S1, g$S2, ad$val$path, fitc$lambda, ref, scale)
    row$old_kkt <- max(ad$val$kkt)
    row$old_vs_cd <- ad$secs / cd$secs
    if (p <= count_max_p) row$old_sweeps <- old_path_sweeps(g$S1, g$S2, fitc$lambda)
  } else if (p <= sample_max_p) {
    # penalties at or above lambda_max cost the original path nothing
    solved <- sum(fitc$lambda < fitc$lambda_max * (1 - 1e-12))
    at <- intersect(c(8, 16, 24, 30), seq_along(fitc$lambda)[-1])
    secs <- vapply(at, function(j) {
      system.time(suppressWarnings(mavrek:::fit_path(g$S1, g$S2, fitc$lambda[j], 1, 1e-6,
                                                     solver = "admm",
                                                     start = fitc$path[[j - 1]])))[["elapsed"]]
    }, 0)
    row$old_s <- mean(secs) * solved
    row$old_est <- TRUE
    row$old_vs_cd <- row$old_s / cd$secs
  }
  if (p <= new_max_p) {
    nw <- timed(function() new_admm_path(g$S1, g$S2, fitc$lambda))
    row$new_s <- nw$secs
    row$new_gap <- gap_of(g$S1, g$S2, nw$val$path, fitc$lambda, ref, scale)
    row$new_kkt <- max(nw$val$kkt)
    row$new_sweeps <- nw$val$sweeps
    row$old_vs_new <- row$old_s / nw$secs
    if (!is.na(row$old_sweeps)) {
      # the same accuracy: the ADMM path stopped at the largest violation
      # of the optimality conditions that the original one left
      eq <- new_admm_path(g$S1, g$S2, fitc$lambda, eps = min(row$old_kkt, 1))
      row$new_sweeps_eq <- eq$sweeps
      row$sweep_ratio <- row$old_sweeps / eq$sweeps
    }
  }
  rows[[length(rows) + 1]] <- row
  print(row, digits = 3, row.names = FALSE)
}
tab <- do.call(rbind, rows)
cat("\nSummary (times in seconds, medians of", reps, "run(s); gaps relative, see the header;",
    "old_vs_cd, old_vs_new: time ratios; sweep_ratio = old_sweeps / new_sweeps):\n")
print(tab, digits = 3, row.names = FALSE)
if (any(sides > admm_max_p)) {
  cat(sprintf("\nThe original ADMM's whole path was run for p <= %g (--admm-max-p), sampled at four penalties for p <= %g (--sample-max-p; old_est TRUE), skipped above.\n",
              admm_max_p, sample_max_p))
}
if (any(sides > new_max_p)) {
  cat(sprintf("The ADMM path alone was skipped for p > %g (--new-max-p).\n", new_max_p))
}
cat("load at the end:", system("uptime", intern = TRUE), "\n")
