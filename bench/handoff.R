# Where coordinate descent should hand the rest of the path to the
# warm-started ADMM: the default 30-penalty path of dtrace() (standardised,
# eps = 1e-6) timed with several limits on the work of one coordinate-
# descent penalty (in units of p^3 products; "none" never hands off on
# work, only on the sweep budget), side by side in one process.
#
#   Rscript bench/handoff.R                               # the full table
#   Rscript bench/handoff.R --p 100,200 --limits 10,100   # a part of it
#
# Options: --p (sides, default 100,200,300), --ratio (n1 = n2 = ratio * p,
# default 0.5,2), --changes (entries of Delta above the diagonal, default
# 10), --limits (default none,300,100,30,10), --seed.
suppressMessages(library(mavrek))
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "graphs.R"))

sides <- bench_nums(bench_opt("p", "100,200,300"))
ratios <- bench_nums(bench_opt("ratio", "0.5,2"))
changes <- bench_nums(bench_opt("changes", "10"))
limits <- strsplit(bench_opt("limits", "none,300,100,30,10"), ",")[[1]]
seed <- as.integer(bench_opt("seed", "1"))

bench_conditions()
cat("\n")

ns <- asNamespace("mavrek")

rows <- list()
for (p in sides) for (ratio in ratios) for (k in changes) {
  set.seed(seed)
  g <- path_pair(p, ratio * p, k)
  # the problem of dtrace() with its defaults
  prob <- ns$dtrace_problem(g$x1, g$x2, progress = FALSE, call = quote(dtrace()))
  lam <- prob$set$lambda
  for (lim in limits) {
    h <- if (lim == "none") 0 else as.numeric(lim)
    t0 <- proc.time()[["elapsed"]]
    f <- suppressWarnings(ns$fit_path(prob$w$S1, prob$w$S2, lam, 1L, 1e-6, handoff = h))
    secs <- proc.time()[["elapsed"]] - t0
    m <- f$work$method
    rows[[length(rows) + 1]] <- data.frame(
      p = p, n = ratio * p, limit = lim, secs = round(secs, 2),
      cd_pen = sum(m == "cd"), cd_sweeps = sum(f$work$sweeps[m == "cd"]),
      admm_pen = sum(m == "admm"), admm_sweeps = sum(f$work$sweeps[m == "admm"]),
      df_end = sum(Matrix::triu(f$path[[length(f$path)]]) != 0),
      max_kkt = signif(max(f$kkt), 2))
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
