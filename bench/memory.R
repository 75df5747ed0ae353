# The memory of dtrace() alone on its three routes: the path from the data
# at n1 + n2 <= p (low-rank), covariance matrices given with their sample
# sizes, and data with more observations than variables (the covariance
# matrices formed). Every case runs in a child R process under
# /usr/bin/time -v, so that its peak resident memory is its own; one case
# at a time, on one core; with --old-lib each case is run by both versions
# one after the other.
#
#   Rscript bench/memory.R                              # the default cases
#   Rscript bench/memory.R --cases lowrank:5000:100,cov:2000:100
#   Rscript bench/memory.R --old-lib DIR                # beside the package in DIR
#   Rscript bench/memory.R --cases lowrank:20000:100 --memory 3e9
#
# A case is route:p:n (n observations per group). --memory sets the option
# mavrek.memory (bytes) in the children: the memory the size guard takes as
# available, which decides whether the low-rank path keeps its criterion's
# weights packed. Data: the chain graphs of bench/scale.R
# (sparse_chain_pair() of bench/graphs.R, seed 1); for the covariance cases
# their cov(), the data then removed.
# Columns: time_s (dtrace() alone), rss_mb (peak resident memory of the
# child), base_mb (its resident memory just before dtrace(), the input
# included), over_mb = rss_mb - base_mb, over_pp the same in p x p
# matrices of doubles, guard_mb (the bytes the size guard counts for the
# case), packed (whether the criterion's weights were kept packed), pens,
# passes (full checks of the optimality conditions), vars (largest working
# set), same (whether lambda, the path, kkt, ic and nfalse are identical to
# the first version's run of the case).
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))

cases <- strsplit(strsplit(bench_opt("cases", "lowrank:5000:100,cov:2000:100,cov:4000:100,dense:2000:4000"),
                           ",")[[1]], ":")
old_lib <- bench_opt("old-lib", "")
memory <- bench_opt("memory", "")
bench_conditions()
cat(sprintf("R %s, mavrek %s; one case per child process, OMP/BLAS threads 1\n\n",
            getRversion(), utils::packageVersion("mavrek")))

child <- function(route, p, n, lib, out) {
  sprintf('
    suppressPackageStartupMessages(library(mavrek%s))
    source("%s")
    %s
    set.seed(1)
    g <- sparse_chain_pair(%d, %d, %d)
    x1 <- g$x1; x2 <- g$x2; rm(g)
    cov_in <- "%s" == "cov"
    if (cov_in) { S1 <- cov(x1); S2 <- cov(x2); rm(x1, x2) }
    invisible(gc())
    rss <- function() as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE))) / 1024
    base <- rss()
    # the size guard counts of the route (NA where it has no plan to give)
    a <- if (cov_in) S1 else x1
    b <- if (cov_in) S2 else x2
    lr <- !cov_in && nrow(a) + nrow(b) <= ncol(a)
    plan <- local({ old <- options(mavrek.memory = if (is.null(getOption("mavrek.memory"))) 1e15 else getOption("mavrek.memory"))
                    on.exit(options(old))
                    tryCatch(mavrek:::check_memory(a, b, if (cov_in) c(%d, %d), lr, NULL), error = function(e) NULL) })
    rm(a, b)
    t0 <- proc.time()[["elapsed"]]
    fit <- if (cov_in) dtrace(S1, S2, n = c(%d, %d), progress = FALSE) else dtrace(x1, x2, progress = FALSE)
    t1 <- proc.time()[["elapsed"]]
    w <- fit$work
    saveRDS(list(lambda = fit$lambda, path = fit$path, kkt = fit$kkt, ic = fit$ic, nfalse = fit$nfalse), "%s")
    cat(sprintf("RESULT time_s=%%.2f base_mb=%%.0f guard_mb=%%.0f packed=%%s pens=%%d passes=%%.0f vars=%%.0f\\n",
                t1 - t0, base, if (is.list(plan)) plan$need / 2^20 else NA,
                if (is.list(plan) && lr) plan$packed else NA, length(fit$lambda),
                sum(w$passes, na.rm = TRUE), if (is.null(w$vars)) NA else max(w$vars)))
  ', if (nzchar(lib)) sprintf(', lib.loc = "%s"', lib) else "",
     normalizePath(file.path(bench_dir, "graphs.R")),
     if (nzchar(memory)) sprintf("options(mavrek.memory = %s)", memory) else "",
     p, n, n, route, n, n, n, n, out)
}

run_case <- function(route, p, n, lib, which) {
  out <- tempfile(fileext = ".rds")
  run <- run_child(child(route, p, n, lib, out), timeout = 86400)
  row <- data.frame(route = route, p = p, n = n, version = which, rss_mb = round(run$rss_mb),
                    stringsAsFactors = FALSE)
  res <- grep("^RESULT ", run$out, value = TRUE)
  if (!length(res)) {
    message(sprintf("%s p = %d n = %d (%s) failed: %s", route, p, n, which,
                    paste(utils::tail(run$out, 3), collapse = " | ")))
    return(list(row = row, fit = NULL))
  }
  vals <- result_values(res[1])
  for (nm in names(vals)) row[[nm]] <- vals[[nm]]
  row$over_mb <- round(row$rss_mb - row$base_mb)
  row$over_pp <- round(row$over_mb * 2^20 / (8 * p^2), 2)
  list(row = row, fit = readRDS(out))
}

rows <- list()
for (cs in cases) {
  route <- cs[1]; p <- as.numeric(cs[2]); n <- as.numeric(cs[3])
  libs <- c(new = "", if (nzchar(old_lib)) c(old = old_lib))
  first <- NULL
  for (k in seq_along(libs)) {
    r <- run_case(route, p, n, libs[[k]], names(libs)[k])
    if (k == 1L) first <- r$fit
    r$row$same <- if (k == 1L) NA else identical(first, r$fit)
    print(r$row, row.names = FALSE)
    rows[[length(rows) + 1L]] <- r$row
  }
}
cols <- unique(unlist(lapply(rows, names)))
tab <- do.call(rbind, lapply(rows, function(r) { r[setdiff(cols, names(r))] <- NA; r[cols] }))
cat("\n")
print(tab, row.names = FALSE)
