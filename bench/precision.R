# The graphical-lasso tuning of debias()'s precision estimates: the compiled
# tuner (one connected component at a time) against the glassoFast tuner it
# replaced (tests/testthat/helper-ref-precision.R), both groups of n
# observations, at the users' sizes. Each case runs in a child R process of
# its own, so that its peak resident memory (VmHWM) is its own; the methods
# alternate within each size.
#
#   Rscript bench/precision.R                       # p = 1000, 2000, 5000, n = 100
#   Rscript bench/precision.R --p 1000,2000 --data chain,real --reps 2
#   Rscript bench/precision.R --methods new,data --p 20000   # the compiled tuner only
#   Rscript bench/precision.R --packages 100,200,500         # glasso, glassoFast, huge
#
# --data chain: a chain graph (partial correlations 0.3), sparse Gaussian
# draws; real: the p most variable genes of sda's singh2002 (52 and 50
# samples; p at most 6033, n ignored). --methods: new (the compiled tuner
# from the covariance matrices), data (the compiled tuner from the centred
# data, as for a fit that keeps no p x p matrices), old (the glassoFast
# tuner). Reported per case: elapsed seconds for both groups, peak resident
# memory of the process and before the tuning (data and covariance matrices
# formed), grid points visited, sweeps and multiply-adds (compiled tuner),
# the penalty's grid index and the edges of each group, and whether the
# choice is the old tuner's (same penalty and graph).
bench_dir <- local({ f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
                     if (length(f)) dirname(f) else "bench" })
source(file.path(bench_dir, "common.R"))
args <- commandArgs(TRUE)

# n draws of a Gaussian vector whose precision matrix is a chain of p
# variables (unit diagonal, 0.3 next to it), through the sparse Cholesky
# factor of the precision matrix: x = z L^-T, Cov(x) = (L L')^-1.
chain_draws <- function(n, p) {
  Th <- Matrix::bandSparse(p, k = c(0, 1), diagonals = list(rep(1, p), rep(0.3, p - 1)),
                           symmetric = TRUE)
  ch <- Matrix::Cholesky(Th, LDL = FALSE, perm = TRUE)
  z <- matrix(stats::rnorm(n * p), p, n)
  t(as.matrix(Matrix::solve(ch, Matrix::solve(ch, z, system = "Lt"), system = "Pt")))
}

bench_groups <- function(data, p, n, seed) {
  set.seed(seed)
  if (data == "real") {
    e <- new.env()
    utils::data("singh2002", package = "sda", envir = e)
    X <- e$singh2002$x
    y <- e$singh2002$y
    keep <- order(apply(X, 2, stats::var), decreasing = TRUE)[seq_len(min(p, ncol(X)))]
    return(lapply(levels(y), function(l) unname(X[y == l, keep])))
  }
  list(chain_draws(n, p), chain_draws(n, p))
}

peak_kb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(sub("^VmHWM:\\s*([0-9]+) kB$", "\\1", grep("^VmHWM", st, value = TRUE)))
}

# ---- child: one case ---------------------------------------------------------
if (!is.na(match("--child", args))) {
  method <- bench_opt("method", "new")
  x <- bench_groups(bench_opt("data", "chain"), as.integer(bench_opt("p", 1000)),
                    as.integer(bench_opt("n", 100)), as.integer(bench_opt("seed", 1)))
  x <- lapply(x, function(a) a - rep(colMeans(a), each = nrow(a)))
  S <- if (method != "data") lapply(x, function(a) crossprod(a) / (nrow(a) - 1))
  if (method == "old") {
    suppressWarnings(library(glassoFast))
    source(file.path(bench_dir, "..", "tests", "testthat", "helper-ref-precision.R"))
  }
  gc()
  before <- peak_kb()
  t0 <- proc.time()[["elapsed"]]
  th <- lapply(1:2, function(g) {
    n <- nrow(x[[g]])
    switch(method,
           new = mavrek:::tune_glasso(S[[g]], n, details = TRUE),
           data = mavrek:::tune_glasso(NULL, n, details = TRUE, X = x[[g]]),
           old = ref_tune_glasso(S[[g]], n))
  })
  secs <- proc.time()[["elapsed"]] - t0
  grid <- lapply(th, attr, "grid")
  edges <- vapply(th, function(m) {
    m <- if (inherits(m, "Matrix")) Matrix::triu(m, 1) else m[upper.tri(m)]
    as.integer(sum(m != 0))
  }, 0L)
  graph <- lapply(th, function(m) {
    m <- if (inherits(m, "Matrix")) as.matrix(m) else unclass(m)
    which(m != 0 & upper.tri(m))
  })
  saveRDS(list(secs = secs, peak_mb = peak_kb() / 1024, before_mb = before / 1024,
               rho = vapply(th, attr, 0, "rho"), edges = edges, graph = graph,
               visited = if (!is.null(grid[[1]])) vapply(grid, nrow, 0L),
               sweeps = if (!is.null(grid[[1]])) vapply(grid, function(g) sum(g$sweeps), 0L),
               madds = if (!is.null(grid[[1]])) sum(vapply(grid, function(g) sum(g$work), 0)),
               end = vapply(th, function(m) if (is.null(attr(m, "grid_end"))) NA_character_
                                           else attr(m, "grid_end"), "")),
          bench_opt("out", ""))
  quit(save = "no")
}

# ---- the packages along one grid (the earlier comparison) ----------------------
path_packages <- function(sides, nrho = 15) {
  grid_of <- function(R) max(abs(R[upper.tri(R)])) * exp(seq(0, log(0.05), length.out = nrho))
  walk <- function(R, grid, fit) {
    w <- wi <- NULL
    lapply(grid, function(r) { gl <- fit(R, r, w, wi); w <<- gl$w; wi <<- gl$wi; gl$wi })
  }
  fits <- list(
    glasso = function(R, grid) walk(R, grid, function(R, r, w, wi) {
      if (is.null(w)) glasso::glasso(R, r, penalize.diagonal = FALSE)
      else glasso::glasso(R, r, penalize.diagonal = FALSE, start = "warm", w.init = w, wi.init = wi)
    }),
    glassoFast = function(R, grid) walk(R, grid, function(R, r, w, wi) {
      rho <- matrix(r, nrow(R), nrow(R))
      diag(rho) <- 0
      if (is.null(w)) glassoFast::glassoFast(R, rho)
      else glassoFast::glassoFast(R, rho, start = "warm", w.init = w, wi.init = wi)
    }),
    huge = function(R, grid) huge::huge(R, lambda = grid, method = "glasso", verbose = FALSE)$icov)
  cat(sprintf("%6s %-11s %9s %9s %12s %10s\n", "p", "package", "seconds", "vs glasso",
              "max |diff|", "edges(mid)"))
  for (p in sides) {
    set.seed(p)
    sim <- sim_diffnet(p = p, n1 = 2 * p, n2 = 2 * p)
    R <- stats::cov2cor(stats::cov(sim$x1))
    grid <- grid_of(R)
    ref <- NULL
    for (pkg in names(fits)) {
      t <- system.time(est <- fits[[pkg]](R, grid))[["elapsed"]]
      if (is.null(ref)) { ref <- est; t0 <- t }
      diff <- max(vapply(seq_along(grid), function(k) max(abs(est[[k]] - ref[[k]])), 0))
      mid <- est[[ceiling(nrho / 2)]]
      cat(sprintf("%6d %-11s %9.2f %9.2f %12.2e %10d\n", p, pkg, t, t / t0, diff,
                  sum(mid[upper.tri(mid)] != 0)))
    }
  }
}

bench_conditions()
if (!is.na(match("--packages", args))) {
  path_packages(as.integer(bench_nums(bench_opt("packages", "100,200,500"))))
  quit(save = "no")
}

sides <- as.integer(bench_nums(bench_opt("p", "1000,2000,5000")))
n <- as.integer(bench_opt("n", 100))
datas <- strsplit(bench_opt("data", "chain"), ",")[[1]]
methods <- strsplit(bench_opt("methods", "new,old"), ",")[[1]]
reps <- as.integer(bench_opt("reps", 1))
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
run_case <- function(method, data, p, seed) {
  out <- tempfile(fileext = ".rds")
  load <- readLines("/proc/loadavg")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(self), "--child", "--method", method, "--data", data,
                      "--p", p, "--n", n, "--seed", seed, "--out", shQuote(out)))
  if (status != 0 || !file.exists(out)) return(NULL)
  r <- readRDS(out)
  r$load <- strsplit(load, " ")[[1]][1]
  r
}
cat(sprintf("n = %d per group (chain data; real: singh2002's 52 and 50); both groups per case; methods alternate\n", n))
cat(sprintf("%-5s %6s %-4s %-5s %8s %8s %8s %6s %12s %7s %6s %11s %11s %5s\n",
            "data", "p", "rep", "meth", "seconds", "peak_MB", "data_MB", "load", "points",
            "sweeps", "Gmadd", "end", "edges", "same"))
for (data in datas) for (p in sides) for (r in seq_len(reps)) {
  order <- if (r %% 2 == 1) methods else rev(methods)
  res <- list()
  for (m in order) res[[m]] <- run_case(m, data, p, seed = p + r)
  ref <- res[["old"]]
  for (m in methods) {
    x <- res[[m]]
    if (is.null(x)) { cat(sprintf("%-5s %6d %-4d %-5s failed\n", data, p, r, m)); next }
    same <- if (is.null(ref) || m == "old") "" else
      if (isTRUE(all.equal(x$rho, ref$rho, tolerance = 1e-12)) && identical(x$graph, ref$graph)) "yes" else "NO"
    cat(sprintf("%-5s %6d %-4d %-5s %8.2f %8.0f %8.0f %6s %12s %7s %6s %11s %11s %5s\n",
                data, p, r, m, x$secs, x$peak_mb, x$before_mb, x$load,
                if (is.null(x$visited)) "" else paste(x$visited, collapse = ","),
                if (is.null(x$sweeps)) "" else paste(x$sweeps, collapse = ","),
                if (is.null(x$madds)) "" else sprintf("%.1f", x$madds / 1e9),
                paste(x$end, collapse = ","), paste(x$edges, collapse = ","), same))
  }
}
