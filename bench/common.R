# Helpers shared by the benchmarks. Each script starts with
#   bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
#                        if (length(f)) dirname(f) else "bench" })
#   source(file.path(bench_dir, "common.R"))
# so that it runs from any directory as `Rscript path/to/bench/NAME.R`.
suppressPackageStartupMessages(library(mavrek))

# The value of the command-line option --name (the argument after it), or
# `default` when it is absent; and a comma-separated list of numbers.
bench_opt <- function(name, default, args = commandArgs(TRUE)) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[at + 1]
}
bench_nums <- function(x) as.numeric(strsplit(x, ",")[[1]])

# .Call a registered routine by its function name.
mv <- function(name, ...) .Call(paste0("_mavrek_", name), ...)

# The dense covariance matrices of the tests (dense_V, tperm), for the
# benchmarks that time a dense form against the compiled one.
source(file.path(bench_dir, "..", "tests", "testthat", "helper-dense-cov.R"))

# Seconds per evaluation of f() over `reps` evaluations in a row: one timed
# block, for benchmarks that interleave their blocks themselves.
time_block <- function(f, reps = 1) {
  t0 <- Sys.time()
  for (i in seq_len(reps)) f()
  as.double(Sys.time() - t0, units = "secs") / reps
}

# Median seconds per call of f(): after one call to warm up, f() is repeated
# in batches long enough for the clock (at least min_batch seconds), and the
# median is taken over 7 batches (3 when a batch takes over a second).
per_call <- function(f, min_batch = 0.1) {
  f()
  reps <- 1
  repeat {
    t <- time_block(f, reps)
    if (t * reps >= min_batch) break
    reps <- reps * 4
  }
  batches <- if (t * reps > 1) 3 else 7
  median(c(t, vapply(seq_len(batches - 1), function(b) time_block(f, reps), 0)))
}

# Median elapsed seconds of `reps` runs of f() in a row, with the value of
# the last run: list(time, value).
median_run <- function(f, reps) {
  t <- numeric(reps)
  out <- NULL
  for (r in seq_len(reps)) t[r] <- time_block(function() out <<- f())
  list(time = stats::median(t), value = out)
}

# The conditions of a run, printed before its tables: the BLAS and LAPACK
# in use, the cores and the machine's load.
bench_conditions <- function() {
  load <- if (file.exists("/proc/loadavg")) readLines("/proc/loadavg") else "unknown"
  cat(sprintf("BLAS: %s; LAPACK: %s; %d cores; load average: %s\n",
              extSoftVersion()[["BLAS"]], La_library(), parallel::detectCores(), load))
}

# One case of a benchmark in a child R process of its own, under
# /usr/bin/time -v (its peak resident memory is then the case's alone) and
# `timeout`, with one BLAS/OpenMP thread: the child's output, its exit
# status, the elapsed seconds and the peak resident memory in MB.
run_child <- function(script, timeout) {
  f <- tempfile(fileext = ".R")
  writeLines(script, f)
  log <- tempfile()
  env <- "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1"
  t0 <- Sys.time()
  rc <- system(sprintf("%s timeout %d /usr/bin/time -v %s --vanilla %s > %s 2>&1",
                       env, as.integer(timeout), file.path(R.home("bin"), "Rscript"),
                       f, log))
  el <- as.double(Sys.time() - t0, units = "secs")
  out <- readLines(log)
  rss <- grep("Maximum resident set size", out, value = TRUE)
  list(out = out, rc = rc, elapsed = el,
       rss_mb = if (length(rss)) as.numeric(sub(".*: *", "", rss)) / 1024 else NA)
}

# The values of a child's line "RESULT key=value key=value ...": numbers
# where they read as numbers ("NA" too), strings otherwise.
result_values <- function(line) {
  kv <- strsplit(strsplit(trimws(sub("^RESULT ", "", line)), " ")[[1]], "=")
  vals <- stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
  lapply(vals, function(x) {
    v <- suppressWarnings(as.numeric(x))
    if (is.na(v) && x != "NA") x else v
  })
}

# Why a child that printed no result stopped: "timeout", the signal that
# ended it, or "error" (its first line of error, if any, goes to standard
# error with `what`, the case).
child_status <- function(run, timeout, what) {
  sig <- grep("Command terminated by signal", run$out, value = TRUE)
  err <- grep("Error|error|caught", run$out, value = TRUE)
  if (length(err)) message(sprintf("%s: %s", what, err[1]))
  if (run$rc == 124 || run$elapsed >= timeout) "timeout"
  else if (length(sig)) sub(".*signal ", "signal ", sig[1]) else "error"
}
