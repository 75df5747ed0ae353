# Cross-validation at the users' shape: cv_dtrace() from two data matrices
# with its default settings (5 folds, the default path), at n1 = n2 = 100
# and p = 500, 1000, 2000. Every case runs in a child R process under
# /usr/bin/time -v, so that its peak resident memory is its own; one case
# at a time, on one core, sequential plan.
#
#   Rscript bench/cv.R                          # the whole table
#   Rscript bench/cv.R --p 500 --n 50,100       # a part of it
#   Rscript bench/cv.R --old-lib DIR            # beside the package in DIR
#
# Options: --p (default 500,1000,2000), --n (observations per group,
# default 100), --old-lib (a library holding another version of mavrek,
# run on the same cases), --timeout (seconds per case, default 900),
# --seed.
#
# Data: sparse_chain_pair() of bench/graphs.R (a chain graph, 10 changes).
# Columns: time_s (the whole case, data included), cv_s (cv_dtrace()),
# dtrace_s (dtrace() alone on the same data, after it), rss_mb (peak
# resident memory of the child process), route (the methods of the
# full-data path and of the folds' paths), pens (penalties of the path),
# fold_sweeps, fold_moves and fold_passes (summed over the folds' paths),
# lam_min and lam_1se (as fractions of lambda_max), na_pens (penalties
# left out of the selection), status (ok, timeout, the signal that ended
# the case, error).
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))

sides <- bench_nums(bench_opt("p", "500,1000,2000"))
ns <- bench_nums(bench_opt("n", "100"))
old_lib <- bench_opt("old-lib", "")
timeout <- as.numeric(bench_opt("timeout", "900"))
seed <- as.integer(bench_opt("seed", "31"))

bench_conditions()
cat(sprintf("R %s, mavrek %s; one case per child process, sequential plan\n\n",
            getRversion(), utils::packageVersion("mavrek")))

child <- function(p, n, lib) {
  sprintf('
    suppressPackageStartupMessages(library(mavrek%s))
    source("%s")
    set.seed(%d)
    g <- sparse_chain_pair(%d, %d, %d)
    t0 <- proc.time()[["elapsed"]]
    cv <- suppressWarnings(cv_dtrace(g$x1, g$x2, progress = FALSE))
    t1 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(dtrace(g$x1, g$x2, progress = FALSE))
    t2 <- proc.time()[["elapsed"]]
    fw <- cv$cvwork
    route <- paste(unique(cv$work$method), collapse = "+")
    if (!is.null(fw)) route <- paste0(route, "/", paste(unique(fw$method), collapse = "+"))
    sm <- function(v) if (is.null(v)) NA else sum(v, na.rm = TRUE)
    cat(sprintf("RESULT cv_s=%%.2f dtrace_s=%%.2f route=%%s pens=%%d fold_sweeps=%%.0f fold_moves=%%.0f fold_passes=%%.0f lam_min=%%.3f lam_1se=%%.3f na_pens=%%d\\n",
                t1 - t0, t2 - t1, route, length(cv$lambda), sm(fw$sweeps), sm(fw$moves),
                sm(fw$passes), cv$lambda.min / cv$lambda_max, cv$lambda.1se / cv$lambda_max,
                sum(is.na(cv$cvm))))
  ', if (nzchar(lib)) sprintf(', lib.loc = "%s"', lib) else "",
     normalizePath(file.path(bench_dir, "graphs.R")), seed, p, n, n)
}

run_case <- function(p, n, lib = "", which = "new") {
  run <- run_child(child(p, n, lib), timeout)
  res <- grep("^RESULT ", run$out, value = TRUE)
  row <- data.frame(version = which, p = p, n = n, time_s = round(run$elapsed, 1),
                    rss_mb = round(run$rss_mb), stringsAsFactors = FALSE)
  if (length(res)) {
    vals <- result_values(res[1])
    for (nm in names(vals)) row[[nm]] <- vals[[nm]]
    row$status <- "ok"
  } else {
    row$status <- child_status(run, timeout, sprintf("p = %d, n = %d (%s)", p, n, which))
  }
  row
}

rows <- list()
for (n in ns) {
  for (p in sides) {
    rows[[length(rows) + 1]] <- run_case(p, n)
    print(rows[[length(rows)]], row.names = FALSE)
    if (nzchar(old_lib)) {
      rows[[length(rows) + 1]] <- run_case(p, n, old_lib, "old")
      print(rows[[length(rows)]], row.names = FALSE)
    }
  }
}
cat("\n")
tab <- do.call(rbind, lapply(rows, function(r) {
  for (nm in setdiff(unique(unlist(lapply(rows, names))), names(r))) r[[nm]] <- NA
  r
}))
print(tab, row.names = FALSE)
