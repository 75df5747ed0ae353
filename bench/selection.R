# The selections of the penalty, by simulation over graph types, group
# sizes and distributions: dtrace()'s default (the densest penalty whose
# estimated false discovery rate among the edges is at most fdr = 0.1),
# the information criterion (extended BIC, gamma = 0.5), cross-validation
# (lambda.1se, the default of cv_dtrace(), and lambda.min), the network of
# Benjamini-Hochberg at q = 0.1 and 0.2 over the de-biased values of all
# off-diagonal entries (debias(fit, entries = "all")), and the path's best:
# per data set the penalty of highest power whose false discovery
# proportion is at most 0.2 (an oracle that knows the truth).
#
#   Rscript bench/selection.R [replications] [workers] [settings]
#   Rscript bench/selection.R 200 3          # the full table
#   Rscript bench/selection.R 20 3 1,5,10    # three settings
#
# Defaults: 100 replications, 2 workers (parallel::mclapply), all settings.
#
# Settings (bench/graphs.R; unequal variances across variables in every
# setting, variable j of both groups multiplied by sdv[j], sdv^2
# log-uniform on [0.02, 1.5]):
#   chain      a chain graph (0.3), 10 changes of size 0.2-0.5 at random
#   hub-loss   p/10 hubs joined to 9 variables each (0.2); every hub loses
#              half its edges (the hubs' variances change)
#   hub        the same graph, 8 changes joining two hubs to random variables
#   ER         an Erdos-Renyi graph, 10 (8 at p = 80) changes of size 0.2-0.5
#   sf-loss    scale-free blocks of 40 whose hubs lose half their edges (the
#              diagonal of the hubs and of their lost partners changes too)
#   null       Delta = 0: any edge is false (column anyfalse)
# Gaussian data unless t5 / t8 (multivariate t, the same covariance).
#
# Prints, per setting and selection: the mean numbers of true and false
# edges, the mean false discovery proportion (0 for an empty selection),
# power, power as a fraction of the path's best, the fraction of data sets
# with an empty selection, with any false edge, and with the selection at
# the last penalty of the path; then seconds per data set of the
# cross-validated fit and of the de-biasing.
suppressPackageStartupMessages(library(mavrek))
options(width = 200)
args <- commandArgs(TRUE)
R <- if (length(args) >= 1) as.integer(args[1]) else 100L
workers <- if (length(args) >= 2) as.integer(args[2]) else 2L
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "graphs.R"))

S <- function(name, graph, p, n1, n2, change = "random", k = 10, ...)
  list(name = name, gen = list(graph = graph, p = p, n1 = n1, n2 = n2,
                               change = change, k = k, unequal = TRUE, ...))
settings <- list(
  S("chain p100 100/100", "chain", 100, 100, 100),
  S("chain p100 100/400", "chain", 100, 100, 400),
  S("chain p100 400/100", "chain", 100, 400, 100),
  S("chain p100 300/300", "chain", 100, 300, 300),
  S("hub-loss p100 300/300", "hub", 100, 300, 300, "hubloss"),
  S("hub-loss p100 100/400", "hub", 100, 100, 400, "hubloss"),
  S("hub p100 400/100", "hub", 100, 400, 100, k = 8),
  S("ER p100 300/300", "er", 100, 300, 300),
  S("ER p100 100/400", "er", 100, 100, 400),
  S("sf-loss p200 400/400", "scalefree", 200, 400, 400, "hubloss"),
  S("sf-loss p200 100/400", "scalefree", 200, 100, 400, "hubloss"),
  S("sf-loss p100 400/100", "scalefree", 100, 400, 100, "hubloss"),
  S("ER p80 60/60 (n < p)", "er", 80, 60, 60, k = 8),
  S("chain p50 60/60", "chain", 50, 60, 60, k = 8),
  S("hub p50 60/60", "hub", 50, 60, 60, k = 8),
  S("chain p100 300/300 t5", "chain", 100, 300, 300, dist = "t", df = 5),
  S("sf-loss p100 300/300 t8", "scalefree", 100, 300, 300, "hubloss", dist = "t", df = 8),
  S("null chain p100 300/300", "chain", 100, 300, 300, "none"),
  S("null chain p100 300/300 t5", "chain", 100, 300, 300, "none", dist = "t", df = 5),
  S("null hub p100 100/400", "hub", 100, 100, 400, "none")
)
which_s <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else seq_along(settings)

# Edges (entries above the diagonal) of the estimate at position k.
edges_at <- function(fit, k) {
  D <- as.matrix(fit$path[[k]])
  D != 0 & upper.tri(D)
}

one <- function(r, i) {
  s <- settings[[i]]
  set.seed(1e5 * i + r)
  sim <- do.call(sim_setting, s$gen)
  truth <- sim$Delta != 0 & upper.tri(sim$Delta)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(cv_dtrace(sim$x1, sim$x2, nfolds = 5, progress = FALSE))
  t1 <- proc.time()[["elapsed"]]
  nl <- length(fit$lambda)
  tp <- fp <- numeric(nl)
  for (k in seq_len(nl)) {
    E <- edges_at(fit, k)
    tp[k] <- sum(E & truth)
    fp[k] <- sum(E & !truth)
  }
  fdp <- ifelse(tp + fp > 0, fp / pmax(tp + fp, 1), 0)
  row <- function(method, t, f, k = NA) {
    data.frame(setting = s$name, method = method, tp = t, fp = f,
               fdp = if (t + f > 0) f / (t + f) else 0,
               power = if (sum(truth)) t / sum(truth) else NA,
               empty = t + f == 0, anyfalse = f > 0, end = !is.na(k) && k == nl,
               stringsAsFactors = FALSE)
  }
  ok <- which(fdp <= 0.2)
  kb <- ok[which.max(tp[ok])]
  ks <- c(fdr = fit$selected[["fdr"]], ic = fit$selected[["ic"]],
          cv1se = which(fit$lambda == fit$lambda.1se),
          cvmin = which(fit$lambda == fit$lambda.min))
  lab <- c(fdr = "default: FDR rule, fdr = 0.1", ic = "information criterion",
           cv1se = "CV lambda.1se (cv default)", cvmin = "CV lambda.min")
  out <- list(row("path's best (oracle)", tp[kb], fp[kb], kb))
  for (m in names(ks)) out[[m]] <- row(lab[[m]], tp[ks[[m]]], fp[ks[[m]]], ks[[m]])
  db <- suppressWarnings(debias(fit, entries = "all", nboot = 0, progress = FALSE))
  t2 <- proc.time()[["elapsed"]]
  off <- db$row != db$col
  tr <- truth[cbind(pmin(db$row[off], db$col[off]), pmax(db$row[off], db$col[off]))]
  padj <- stats::p.adjust(db$p.value[off], "BH")
  for (q in c(0.1, 0.2)) {
    sel <- !is.na(padj) & padj <= q
    out[[length(out) + 1]] <- row(sprintf("BH network, q = %g", q), sum(sel & tr), sum(sel & !tr))
  }
  res <- do.call(rbind, out)
  res$best_power <- if (sum(truth)) tp[kb] / sum(truth) else NA
  res$ntrue <- sum(truth)
  res$secs_cv <- t1 - t0
  res$secs_debias <- t2 - t1
  res
}

cat(sprintf("selection.R: %d replications per setting, %d workers (mclapply), nproc = %s\n",
            R, workers, system("nproc", intern = TRUE)))
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("load at start:", system("uptime", intern = TRUE), "\n")
cat("seeds: 1e5 * setting + replication\n\n")
start <- Sys.time()
all <- NULL
for (i in which_s) {
  t0 <- Sys.time()
  res <- do.call(rbind, parallel::mclapply(seq_len(R), one, i = i, mc.cores = workers,
                                           mc.preschedule = FALSE))
  all <- rbind(all, res)
  tab <- aggregate(cbind(tp, fp, fdp, power, empty, anyfalse, end) ~ method, data = res,
                   FUN = mean, na.action = na.pass)
  tab <- tab[match(unique(res$method), tab$method), ]
  tab$rel_power <- tab$power / mean(res$best_power[res$method == res$method[1]])
  tab$fdp <- round(tab$fdp, 3)
  first <- res$method == res$method[1]
  cat(sprintf("== %s: %.1f true edges per data set, %.1f s per data set for cv_dtrace(), %.1f s for debias(); %.1f min\n",
              settings[[i]]$name, mean(res$ntrue[first]), mean(res$secs_cv[first]),
              mean(res$secs_debias[first]), as.numeric(difftime(Sys.time(), t0, units = "mins"))))
  print(format(tab, digits = 2), row.names = FALSE)
  cat("\n")
}
cat(sprintf("elapsed: %.1f min; load at end: %s\n",
            as.numeric(difftime(Sys.time(), start, units = "mins")), system("uptime", intern = TRUE)))
out <- Sys.getenv("MAVREK_SELECTION_OUT")
if (nzchar(out)) saveRDS(all, out)
