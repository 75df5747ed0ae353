# Selection of the penalty when the changes are weak: the information
# criterion of dtrace() (extended BIC, gamma = 0.5 by default) against the
# same criterion with other constants gamma, 5-fold cross-validation of the
# loss (lambda.min and the one-standard-error rule) and stability selection,
# by simulation on several graph types.
#
#   Rscript bench/selection.R [replications] [p] [n] [B] [cores] [nlambda]
#   Rscript bench/selection.R 50 100 120 50 2 30  # the full configuration
#
# Defaults: 30 replications, p = 50, n = 60 per group (p close to n), B = 20
# subsamples for stability selection, 2 cores (parallel::mclapply), paths of
# 30 penalties.
#
# Settings (p variables, n observations per group, except "random, n2 = 2n"):
#   chain     Theta1 a chain graph (0.3 next to the diagonal), equal variances
#   hub       Theta1 has p/10 hubs, each joined to the other 9 variables of
#             its block (0.2); the changes join two of the hubs to random
#             variables; variances unequal
#   random    Theta1 an Erdos-Renyi graph (about 2 edges per variable),
#             variances unequal
#   random, n2 = 2n   the same with a second group twice as large
# Delta has 8 changes above the diagonal of size uniform on [0.2, 0.5]
# (random signs), stated on the scale of unit variances. Unequal variances
# are drawn log-uniformly on [0.02, 1.5] and applied to both groups alike,
# Sigma_k = D^1/2 Theta_k^-1 D^1/2, which leaves the support of Delta as it
# is. Every method runs on the standardised default: dtrace()'s own
# standardisation when it has one, and otherwise the data divided by the
# pooled within-group standard deviations here.
#
# Stability selection: B subsamples of half of each group, the path of the
# full data refitted on each; an edge is kept when its selection frequency
# reaches pi = 0.75 at some penalty of the region where the mean number of
# selected edges q stays below sqrt((2 pi - 1) m EV), m = p(p - 1)/2 and
# EV = 1 the bound on the expected number of false edges (Meinshausen and
# Buhlmann, 2010, J. R. Statist. Soc. B 72, 417-473).
#
# Prints, per setting and method: mean true and false positives (edges off
# the diagonal), the fraction of replications with an empty selection, power,
# the false discovery proportion (0 for an empty selection), the mean of the
# selected penalty as a fraction of lambda_max (where on the default path
# the criterion lands), and seconds per replication of the method's fits.
suppressPackageStartupMessages(library(mavrek))
args <- as.numeric(commandArgs(TRUE))
R <- if (length(args) >= 1) args[1] else 30
p <- if (length(args) >= 2) args[2] else 50
n <- if (length(args) >= 3) args[3] else 60
B <- if (length(args) >= 4) args[4] else 20
cores <- if (length(args) >= 5) args[5] else 2
nlambda <- if (length(args) >= 6) args[6] else 30
gammas <- c(0, 0.25, 0.5, 1)
nchange <- 8
pi_thr <- 0.75

# ---- graphs: theta1(), delta(), draw() of bench/graphs.R ------------------
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "graphs.R"))

settings <- list(
  list(name = "hub, unequal var", type = "hub", unequal = TRUE, n2 = 1),
  list(name = "chain, equal var", type = "chain", unequal = FALSE, n2 = 1),
  list(name = "random, unequal var", type = "random", unequal = TRUE, n2 = 1),
  list(name = "random, unequal var, n2 = 2n", type = "random", unequal = TRUE, n2 = 2)
)

# ---- standardisation -------------------------------------------------------
# dtrace() standardises by itself when it has the argument; otherwise both
# groups are divided here by the pooled within-group standard deviations.
own_std <- "standardize" %in% names(formals(dtrace))
standardise <- function(x1, x2) {
  if (own_std) return(list(x1 = x1, x2 = x2))
  c1 <- scale(x1, scale = FALSE); c2 <- scale(x2, scale = FALSE)
  s <- sqrt((colSums(c1^2) + colSums(c2^2)) / (nrow(x1) + nrow(x2) - 2))
  list(x1 = sweep(c1, 2, s, "/"), x2 = sweep(c2, 2, s, "/"))
}

edges_of <- function(D) as.matrix(D) != 0 & upper.tri(D)
# The estimate at position k of a fit's path, whatever the path's storage.
estimate_k <- function(f, k) {
  ns <- asNamespace("mavrek")
  if (exists("estimate_at", ns)) get("estimate_at", ns)(f, k) else f$path[, , k]
}

# Stability selection on the penalties `lambda` of the full-data fit, whose
# numbers of edges are `edges`. Only the penalties where the full-data fit
# has at most q_max edges are refitted on the subsamples: the region of
# stability selection lies there (the mean number of edges selected on a
# half sample is rarely below that of the full data at the same penalty),
# and those sparse fits are the cheap end of the path.
stability <- function(x1, x2, lambda, edges, B) {
  p <- ncol(x1)
  m <- p * (p - 1) / 2
  q_max <- sqrt((2 * pi_thr - 1) * m * 1)
  lambda <- lambda[seq_len(max(1L, sum(edges <= q_max)))]
  freq <- array(0, c(p, p, length(lambda)))
  q <- numeric(length(lambda))
  for (b in seq_len(B)) {
    i1 <- sample(nrow(x1), floor(nrow(x1) / 2))
    i2 <- sample(nrow(x2), floor(nrow(x2) / 2))
    f <- suppressWarnings(dtrace(x1[i1, ], x2[i2, ], lambda = lambda, progress = FALSE))
    for (k in seq_along(lambda)) {
      E <- edges_of(estimate_k(f, k))
      freq[, , k] <- freq[, , k] + E
      q[k] <- q[k] + sum(E)
    }
  }
  freq <- freq / B
  q <- q / B
  region <- which(q <= q_max)
  if (!length(region)) return(matrix(FALSE, p, p))
  apply(freq[, , region, drop = FALSE], c(1, 2), max) >= pi_thr
}

one <- function(r, s) {
  set.seed(1e4 * match(s$name, vapply(settings, `[[`, "", "name")) + r)
  Th1 <- theta1(s$type, p)
  D <- delta(s$type, Th1, nchange)
  sdv <- if (s$unequal) sqrt(exp(stats::runif(p, log(0.02), log(1.5)))) else rep(1, p)
  x1 <- draw(n, Th1, sdv)
  x2 <- draw(n * s$n2, Th1 + D, sdv)
  z <- standardise(x1, x2)
  truth <- edges_of(D)
  score <- function(E, method, secs, k = NA) {
    tp <- sum(E & truth); fp <- sum(E & !truth)
    data.frame(setting = s$name, method = method, tp = tp, fp = fp,
               empty = tp + fp == 0, power = tp / sum(truth),
               fdp = if (tp + fp) fp / (tp + fp) else 0,
               lam_ratio = cvf$lambda[k] / cvf$lambda[1], secs = secs)
  }
  t_cv <- system.time(cvf <- suppressWarnings(
    cv_dtrace(z$x1, z$x2, nfolds = 5, nlambda = nlambda, progress = FALSE)))[["elapsed"]]
  # the information criterion is linear in gamma: IC = fit + df (log N + 4 gamma log p)
  ic_at <- function(g) cvf$ic + cvf$df * 4 * (g - cvf$gamma) * log(p)
  out <- lapply(gammas, function(g) {
    k <- which.min(ic_at(g))
    score(edges_of(estimate_k(cvf, k)), sprintf("IC, gamma = %g", g), NA, k)
  })
  out <- c(out, list(
    score(edges_of(estimate_k(cvf, which(cvf$lambda == cvf$lambda.min))), "CV, min", t_cv,
          which(cvf$lambda == cvf$lambda.min)),
    score(edges_of(estimate_k(cvf, which(cvf$lambda == cvf$lambda.1se))), "CV, 1se", t_cv,
          which(cvf$lambda == cvf$lambda.1se))))
  full_edges <- vapply(seq_along(cvf$lambda), function(k) sum(edges_of(estimate_k(cvf, k))), 0)
  t_st <- system.time(E <- stability(z$x1, z$x2, cvf$lambda, full_edges, B))[["elapsed"]]
  out <- c(out, list(score(E, sprintf("stability, B = %d", B), t_st)))
  do.call(rbind, out)
}

cat(sprintf("selection.R: %d replications, p = %d, n = %d per group, %d changes of size 0.2-0.5, B = %d, %d cores, %d penalties\n",
            R, p, n, nchange, B, cores, nlambda))
cat("standardisation:", if (own_std) "dtrace()'s own" else "pooled within-group sd, in this script", "\n")
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("load:", system("uptime", intern = TRUE), "\n")
start <- Sys.time()
summarise <- function(res) {
  tab <- aggregate(cbind(tp, fp, empty, power, fdp, lam_ratio, secs) ~ setting + method,
                   data = res, FUN = mean, na.action = na.pass)
  tab <- tab[order(match(tab$setting, vapply(settings, `[[`, "", "name")),
                   match(tab$method, unique(res$method))), ]
  names(tab)[names(tab) == "empty"] <- "empty_frac"
  tab
}
cat(sprintf("true edges per data set: %d; secs: seconds of the method's fits per replication\n", nchange))
res <- NULL
for (s in settings) {
  r <- do.call(rbind, parallel::mclapply(seq_len(R), one, s = s, mc.cores = cores,
                                         mc.preschedule = FALSE))
  res <- rbind(res, r)
  print(format(summarise(r), digits = 3), row.names = FALSE)
  cat("\n")
}
cat(sprintf("elapsed: %.1f min\n", as.numeric(difftime(Sys.time(), start, units = "mins"))))
out <- Sys.getenv("MAVREK_SELECTION_OUT")
if (nzchar(out)) saveRDS(res, out)
