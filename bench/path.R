# Time to solution of the default 30-penalty path of dtrace(): coordinate
# descent (solver = "cd", the default) against the ADMM (solver = "admm"),
# side by side in one process on the same BLAS, with the relative objective
# gap of each against a tight reference and the work counts.
#
#   Rscript bench/path.R                        # the full table
#   Rscript bench/path.R --p 100,200 --reps 1   # a part of it
#
# Options: --p (sides, default 100,200,500,1000,2000), --ratio (n1 = n2 =
# ratio * p, default 0.5,2), --changes (entries of Delta above the
# diagonal, default 10,50), --admm-max-p (largest p at which the ADMM path
# is run, default 500: above it one path takes hours on the reference BLAS;
# "Inf" runs it everywhere), --reps (timed repetitions, the median is
# reported; default 1), --seed.
#
# The fits are not standardised, so that the objective is the one on the
# data's scale. The reference at each penalty is the best of: the coordinate-descent
# path run with eps = 1e-10 and, for p <= 200, the ADMM with eps = 1e-11
# started from it. The gap reported for a path is the largest over its
# penalties of (F(estimate) - F(reference)) / |F(reference)|, F the
# penalised objective (0 where both are 0).
suppressMessages(library(mavrek))

args <- commandArgs(TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1]
}
num <- function(x) as.numeric(strsplit(x, ",")[[1]])
sides <- num(opt("p", "100,200,500,1000,2000"))
ratios <- num(opt("ratio", "0.5,2"))
changes <- num(opt("changes", "10,50"))
admm_max_p <- as.numeric(opt("admm-max-p", "500"))
reps <- as.integer(opt("reps", "1"))
seed <- as.integer(opt("seed", "1"))

cat("BLAS:  ", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cat("load:  ", system("uptime", intern = TRUE), "\n")
cat(sprintf("R %s, mavrek %s\n\n", getRversion(), utils::packageVersion("mavrek")))

# Two Gaussian groups: Theta1 a chain graph (partial correlation 0.3),
# Theta2 = Theta1 + Delta with `k` entries of size 0.25 above the diagonal
# (redrawn until Theta2 is positive definite).
groups <- function(p, n, k) {
  Theta1 <- diag(p)
  Theta1[cbind(1:(p - 1), 2:p)] <- Theta1[cbind(2:p, 1:(p - 1))] <- 0.3
  repeat {
    Delta <- matrix(0, p, p)
    at <- sample(which(upper.tri(Delta)), k)
    Delta[at] <- 0.25 * sample(c(-1, 1), k, TRUE)
    Delta <- Delta + t(Delta)
    Theta2 <- Theta1 + Delta
    if (min(eigen(Theta2, symmetric = TRUE, only.values = TRUE)$values) > 0.05) break
  }
  draw <- function(Theta) {
    matrix(rnorm(n * p), n) %*% backsolve(chol(Theta), diag(p), transpose = TRUE)
  }
  list(S1 = cov(draw(Theta1)), S2 = cov(draw(Theta2)), n = n)
}

# Penalised objective, with the estimate sparse:
# <D, S2 D S1> = sum((D S2) * (S1 D)).
objective <- function(S1, S2, D, lambda) {
  D <- methods::as(D, "CsparseMatrix")
  0.5 * sum(as.matrix(D %*% S2) * as.matrix(S1 %*% D)) - sum((S1 - S2) * D) +
    lambda * sum(abs(D@x))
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

gap_of <- function(fit, ref) {
  g <- vapply(seq_along(fit$lambda), function(k) {
    f <- objective(fit$S1, fit$S2, fit$path[[k]], fit$lambda[k])
    r <- ref[k]
    if (f == 0 && r == 0) 0 else (f - r) / abs(r)
  }, 0)
  max(g)
}

rows <- list()
set.seed(seed)
for (p in sides) for (ratio in ratios) for (k in changes) {
  n <- ratio * p
  g <- groups(p, n, k)
  cd <- timed(function() dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, progress = FALSE))
  fitc <- cd$val
  refit <- suppressWarnings(dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, lambda = fitc$lambda,
                                   eps = 1e-10, progress = FALSE))
  ref <- vapply(seq_along(fitc$lambda), function(j) {
    objective(g$S1, g$S2, refit$path[[j]], fitc$lambda[j])
  }, 0)
  if (p <= 200) {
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
  w <- fitc$work
  row <- data.frame(p = p, n = n, changes = k, df_end = fitc$df[length(fitc$df)],
                    cd_s = cd$secs, cd_gap = gap_of(fitc, ref),
                    cd_kkt = max(fitc$kkt),
                    sweeps = sum(w$sweeps, na.rm = TRUE),
                    moves = sum(w$moves, na.rm = TRUE),
                    passes = sum(w$passes, na.rm = TRUE),
                    admm_pens = sum(w$method == "admm"),
                    admm_s = NA, admm_gap = NA, admm_kkt = NA, speedup = NA)
  if (p <= admm_max_p) {
    ad <- timed(function() dtrace(g$S1, g$S2, n = c(n, n), standardize = FALSE, solver = "admm", progress = FALSE))
    row$admm_s <- ad$secs
    row$admm_gap <- gap_of(ad$val, ref)
    row$admm_kkt <- max(ad$val$kkt)
    row$speedup <- ad$secs / cd$secs
  }
  rows[[length(rows) + 1]] <- row
  print(row, digits = 3, row.names = FALSE)
}
tab <- do.call(rbind, rows)
cat("\nSummary (times in seconds, medians of", reps, "run(s); gaps relative; ",
    "speedup = ADMM time / CD time; admm_pens = penalties handed to the ADMM):\n")
print(tab, digits = 3, row.names = FALSE)
if (any(sides > admm_max_p)) {
  cat(sprintf("\nThe ADMM path was skipped for p > %g (--admm-max-p).\n", admm_max_p))
}
cat("load at the end:", system("uptime", intern = TRUE), "\n")
