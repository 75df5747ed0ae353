# The default analysis at the users' shape: dtrace() from two data matrices,
# then debias() on the selected support, at n1 = n2 = 50 and 100 and p from
# 200 to 20,000, beside the dense regime (n = 2p) at p = 1000 and 2000.
# Every case runs in a child R process under /usr/bin/time -v, so that its
# peak resident memory is its own; one case at a time, on one core.
#
#   Rscript bench/scale.R                          # the whole table
#   Rscript bench/scale.R --p 200,1000 --n 50,100  # a part of it
#   Rscript bench/scale.R --old-lib DIR            # beside the package in DIR
#
# Options: --p (default 200,1000,2000,5000,10000,20000; "none" for none),
# --n (observations
# per group, default 50,100), --dense-p (the sides of the n = 2p rows,
# default 1000,2000; "none" for none), --debias (1: run debias() on the
# selected support, the default; 0: dtrace() alone), --nonempty (1, the
# default: a second row per case, debias() on the support of the path's
# first estimate with an edge, so that the precision estimates are tuned
# whatever the default selection; 0: none), --old-lib (a library
# holding another version of mavrek, run on the same cases), --old-max-p
# (largest p at which that version is run, default 2000), --timeout
# (seconds per case, default 900), --seed.
#
# Data: Theta1 a chain graph (partial correlation 0.3), Theta2 = Theta1 +
# Delta with 10 changes of size 0.3-0.5 above the diagonal, Gaussian, drawn
# through sparse Cholesky factors (sparse_chain_pair() of bench/graphs.R).
# Columns: time_s (the whole case: data, dtrace(), debias()),
# dtrace_s and debias_s (their shares), rss_mb (peak resident memory of the
# child process), route (the path's method), pens (penalties on the path),
# sweeps, moves and passes (summed over the path), kkt (largest relative
# violation of the optimality conditions on the path), sel (nonzero entries
# above the diagonal at the default selection, the estimate debias() is run
# on, with entries = "support"), tp (true changes among them), sel_ic (the
# same count at the information criterion's selection),
# lam_end (the last penalty as a fraction of lambda_max), status (ok, or the
# reason the case did not finish: timeout, the signal that ended it, error;
# an error's first line is printed on standard error). The rows of a case
# come from one child process: `support` says which debias() call the row
# times ("default": the default selection; "first": the path's first
# estimate with an edge, at lam_deb, a fraction of lambda_max, after the
# cached precision estimates of the default call are dropped), `ent` the
# entries de-biased, tune_pts the grid points the two precision estimates'
# tunings visited, tune_big their largest connected component (0 when no
# estimate was tuned). time_s and rss_mb are the whole child's, both rows
# included.
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))

side_opt <- bench_opt("p", "200,1000,2000,5000,10000,20000")
sides <- if (side_opt == "none") numeric(0) else bench_nums(side_opt)
ns <- bench_nums(bench_opt("n", "50,100"))
dense_opt <- bench_opt("dense-p", "1000,2000")
dense_p <- if (dense_opt == "none") numeric(0) else bench_nums(dense_opt)
do_debias <- bench_opt("debias", "1") == "1"
nonempty <- bench_opt("nonempty", "1") == "1"
old_lib <- bench_opt("old-lib", "")
old_max_p <- as.numeric(bench_opt("old-max-p", "2000"))
timeout <- as.numeric(bench_opt("timeout", "900"))
seed <- as.integer(bench_opt("seed", "1"))

bench_conditions()
cat(sprintf("R %s, mavrek %s; one case per child process, OMP/BLAS threads 1\n\n",
            getRversion(), utils::packageVersion("mavrek")))

# The child's script: one case, a line of results per debias() call on
# standard output.
child <- function(p, n1, n2, lib, debias) {
  sprintf('
    suppressPackageStartupMessages(library(mavrek%s))
    source("%s")
    set.seed(%d)
    g <- sparse_chain_pair(%d, %d, %d)
    x1 <- g$x1; x2 <- g$x2
    t0 <- proc.time()[["elapsed"]]
    fit <- dtrace(x1, x2, progress = FALSE)
    t1 <- proc.time()[["elapsed"]]
    # the default selection (the one debias() de-biases) and that of the criterion
    edges_at <- function(k) {
      E <- Matrix::summary(fit$path[[k]])
      E[E$i < E$j, c("i", "j")]
    }
    nz <- edges_at(fit$selected[[fit$method]])
    sel_ic <- nrow(edges_at(fit$selected[["ic"]]))
    tp <- sum(paste(nz$i, nz$j) %%in%% paste(g$changes[, 1], g$changes[, 2]))
    # on the selected support at every p (the default is every entry up to
    # p = 200)
    ci <- NULL
    if (%s) ci <- debias(fit, entries = "support")
    t2 <- proc.time()[["elapsed"]]
    w <- fit$work
    route <- paste(unique(w$method), collapse = "+")
    if (is.null(w$moves)) w$moves <- NA
    tuning <- function(ci) {
      th <- attr(ci, "theta")
      if (is.null(th)) th <- unlist(attr(ci, "crossfit")$theta, recursive = FALSE)
      if (is.null(th)) return("tune_pts=0 tune_big=0")
      sprintf("tune_pts=%%d tune_big=%%d", sum(vapply(th, attr, 0L, "visited")),
              max(vapply(th, function(t) as.integer(attr(t, "largest")), 0L)))
    }
    line <- function(support, deb_s, k, ci) {
      e <- edges_at(k)
      cat(sprintf("RESULT support=%%s dtrace_s=%%.3f debias_s=%%.3f route=%%s pens=%%d sweeps=%%.0f moves=%%.0f passes=%%.0f kkt=%%.2g sel=%%d tp=%%d sel_ic=%%d lam_end=%%.3f lam_deb=%%.3f ent=%%s %%s\\n",
                  support, t1 - t0, deb_s, route, length(fit$lambda), sum(w$sweeps, na.rm = TRUE),
                  sum(w$moves, na.rm = TRUE), sum(w$passes, na.rm = TRUE), max(fit$kkt),
                  nrow(e), sum(paste(e$i, e$j) %%in%% paste(g$changes[, 1], g$changes[, 2])),
                  sel_ic, min(fit$lambda) / fit$lambda_max, fit$lambda[k] / fit$lambda_max,
                  if (is.null(ci)) "NA" else nrow(ci), if (is.null(ci)) "" else tuning(ci)))
    }
    line("default", t2 - t1, fit$selected[[fit$method]], ci)
    if (%s) {
      # the first estimate of the path with an edge, its precision estimates
      # tuned afresh (those of the default call, if any, dropped from the cache)
      k1 <- which(vapply(seq_along(fit$lambda), function(k) nrow(edges_at(k)) > 0, NA))[1]
      if (!is.na(k1)) {
        if (is.environment(fit$cache))
          rm(list = grep("^theta", ls(fit$cache), value = TRUE), envir = fit$cache)
        t3 <- proc.time()[["elapsed"]]
        ci1 <- debias(fit, entries = "support", lambda = fit$lambda[k1])
        line("first", proc.time()[["elapsed"]] - t3, k1, ci1)
      }
    }
  ', if (nzchar(lib)) sprintf(', lib.loc = "%s"', lib) else "",
     normalizePath(file.path(bench_dir, "graphs.R")), seed, p, n1, n2,
     if (debias) "TRUE" else "FALSE", if (debias && nonempty) "TRUE" else "FALSE")
}

run_case <- function(p, n1, n2, lib = "", which = "new") {
  run <- run_child(child(p, n1, n2, lib, do_debias), timeout)
  res <- grep("^RESULT ", run$out, value = TRUE)
  row <- data.frame(version = which, p = p, n1 = n1, n2 = n2, time_s = round(run$elapsed, 2),
                    rss_mb = round(run$rss_mb), stringsAsFactors = FALSE)
  if (length(res)) {
    rows <- lapply(res, function(r) {
      vals <- result_values(r)
      for (nm in names(vals)) row[[nm]] <- vals[[nm]]
      row$status <- "ok"
      row
    })
    cols <- unique(unlist(lapply(rows, names)))
    row <- do.call(rbind, lapply(rows, function(r) { r[setdiff(cols, names(r))] <- NA; r[cols] }))
  } else {
    row$status <- child_status(run, timeout, sprintf("p = %d, n = %d (%s)", p, n1, which))
  }
  row
}

cases <- rbind(if (length(sides)) expand.grid(p = sides, n = ns),
               if (length(dense_p)) data.frame(p = dense_p, n = 2 * dense_p))
rows <- list()
for (i in seq_len(nrow(cases))) {
  p <- cases$p[i]; n <- cases$n[i]
  rows[[length(rows) + 1]] <- run_case(p, n, n)
  print(rows[[length(rows)]], row.names = FALSE)
  if (nzchar(old_lib) && p <= old_max_p) {
    rows[[length(rows) + 1]] <- run_case(p, n, n, old_lib, "old")
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
cols <- unique(unlist(lapply(rows, names)))
tab <- do.call(rbind, lapply(rows, function(r) { r[setdiff(cols, names(r))] <- NA; r[cols] }))
cat("\n")
print(tab, row.names = FALSE)
if (nzchar(old_lib)) {
  both <- merge(tab[tab$version == "new", c("p", "n1", "time_s")],
                tab[tab$version == "old" & tab$status == "ok", c("p", "n1", "time_s")],
                by = c("p", "n1"), suffixes = c("_new", "_old"))
  if (nrow(both)) {
    both$speedup <- round(both$time_s_old / both$time_s_new, 1)
    cat("\nold / new time, where the old version finished:\n")
    print(both, row.names = FALSE)
  }
}
