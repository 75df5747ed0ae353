# Coverage of the de-biased confidence intervals and support recovery of the
# selected D-trace estimate, by simulation.
#
#   Rscript bench/coverage.R [p] [n] [replications] [truncation]
#
# Two Gaussian samples of n observations each; Theta1 is a chain graph and
# Theta2 differs from it in 6 entries above the diagonal (size 0.5). Each
# replication fits the path (30 penalties), selects a penalty by the
# information criterion (and, in a quarter of the replications, by 5-fold
# cross-validation, which costs six path fits), and computes 95%
# intervals at the IC-selected estimate for every entry on and above the
# diagonal, without truncation and with the given truncation count. Runs on
# both cores with parallel::mclapply.
suppressPackageStartupMessages(library(mavrek))
args <- as.numeric(commandArgs(TRUE))
p <- if (length(args) >= 1) args[1] else 30
n <- if (length(args) >= 2) args[2] else 300
R <- if (length(args) >= 3) args[3] else 200
trunc <- if (length(args) >= 4) args[4] else 3
cores <- 2

one <- function(r) {
  set.seed(1e5 + r)
  sim <- sim_diffnet(p = p, n1 = n, n2 = n, nchange = 6, size = 0.5)
  t_fit <- system.time(fit <- dtrace(sim$x1, sim$x2, progress = FALSE))[["elapsed"]]
  # two in every eight, so that both workers of mclapply's odd/even split
  # get their share of the cross-validations
  do_cv <- r %% 8 %in% c(1, 2)
  t_cv <- if (do_cv) {
    system.time(cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 5, progress = FALSE))[["elapsed"]]
  } else NA
  up <- which(upper.tri(sim$Delta, diag = TRUE), arr.ind = TRUE)
  t_ci <- system.time(ci0 <- debias(fit, entries = up, progress = FALSE))[["elapsed"]]
  ci1 <- debias(fit, entries = up, trunc = trunc, theta = attr(ci0, "theta"),
                progress = FALSE)
  truth <- sim$Delta[up]
  kind <- ifelse(up[, 1] == up[, 2], "diagonal",
                 ifelse(truth == 0, "zero off-diagonal", "nonzero off-diagonal"))
  edges <- function(D) D != 0 & upper.tri(D)
  tru <- edges(sim$Delta)
  sel <- list(ic = edges(coef(fit)),
              cv = if (do_cv) edges(coef(cvf)) else matrix(NA, p, p))
  list(ci = data.frame(kind = kind,
                       cover0 = ci0$lower <= truth & truth <= ci0$upper,
                       cover1 = ci1$lower <= truth & truth <= ci1$upper,
                       z0 = (ci0$debiased - truth) / ci0$se, se0 = ci0$se),
       support = c(tp_ic = sum(sel$ic & tru), fp_ic = sum(sel$ic & !tru),
                   tp_cv = sum(sel$cv & tru), fp_cv = sum(sel$cv & !tru)),
       time = c(fit = t_fit, cv = t_cv, ci = t_ci, n_ci = nrow(up)))
}

t0 <- proc.time()[["elapsed"]]
res <- parallel::mclapply(seq_len(R), one, mc.cores = cores)
wall <- proc.time()[["elapsed"]] - t0
bad <- vapply(res, inherits, NA, "try-error")
if (any(bad)) stop("replications failed: ", paste(which(bad), collapse = ", "))

ci <- do.call(rbind, lapply(res, `[[`, "ci"))
sup <- do.call(rbind, lapply(res, `[[`, "support"))
tim <- do.call(rbind, lapply(res, `[[`, "time"))

cat(sprintf("D-trace coverage study: p = %d, n1 = n2 = %d, 6 differential entries of size 0.5, %d replications\n",
            p, n, R))
cat(sprintf("BLAS: %s; %d cores; wall time %.0f s\n\n", extSoftVersion()[["BLAS"]], cores, wall))
kinds <- c("zero off-diagonal", "nonzero off-diagonal", "diagonal")
tab <- data.frame(entries = kinds,
                  intervals = vapply(kinds, function(k) sum(ci$kind == k), 0),
                  coverage = vapply(kinds, function(k) mean(ci$cover0[ci$kind == k]), 0),
                  coverage_trunc = vapply(kinds, function(k) mean(ci$cover1[ci$kind == k]), 0),
                  mean_z = vapply(kinds, function(k) mean(ci$z0[ci$kind == k]), 0),
                  sd_z = vapply(kinds, function(k) stats::sd(ci$z0[ci$kind == k]), 0),
                  median_se = vapply(kinds, function(k) stats::median(ci$se0[ci$kind == k]), 0))
names(tab)[4] <- sprintf("coverage_trunc%d", trunc)
cat("Empirical coverage of nominal 95% intervals at the IC-selected estimate\n")
cat("(z = (de-biased - truth) / se; the Monte Carlo s.e. of a coverage near 0.95 over m intervals is 0.22 / sqrt(m)):\n")
print(tab, digits = 3, row.names = FALSE)
cat("\nSupport recovery of the selected estimate (edges above the diagonal; 6 true edges):\n")
cvr <- !is.na(sup[, "tp_cv"])
sup_tab <- data.frame(selection = c("information criterion", "5-fold cross-validation"),
                      replications = c(nrow(sup), sum(cvr)),
                      mean_TP = c(mean(sup[, "tp_ic"]), mean(sup[cvr, "tp_cv"])),
                      mean_FP = c(mean(sup[, "fp_ic"]), mean(sup[cvr, "fp_cv"])),
                      all_found = c(mean(sup[, "tp_ic"] == 6), mean(sup[cvr, "tp_cv"] == 6)),
                      exact = c(mean(sup[, "tp_ic"] == 6 & sup[, "fp_ic"] == 0),
                                mean(sup[cvr, "tp_cv"] == 6 & sup[cvr, "fp_cv"] == 0)))
print(sup_tab, digits = 3, row.names = FALSE)
cat("\nTime per replication (medians, seconds, one core each):\n")
print(data.frame(path_fit_30_lambdas = stats::median(tim[, "fit"]),
                 cv_5_folds = stats::median(tim[, "cv"], na.rm = TRUE),
                 intervals_all_entries = stats::median(tim[, "ci"]),
                 per_interval = stats::median(tim[, "ci"] / tim[, "n_ci"])),
      digits = 3, row.names = FALSE)
