# Graphical-lasso paths for the precision estimates of debias(): glasso,
# glassoFast and huge on the same correlation matrix and the same grid of
# penalties (diagonal not penalised, warm starts along the grid where the
# package offers them), timed side by side, with the largest difference of
# their estimates from glasso's. One command, with the packages installed:
#   Rscript bench/precision.R            # p = 100, 200, 500
#   Rscript bench/precision.R 100 200    # chosen sides
suppressPackageStartupMessages(library(mavrek))
args <- commandArgs(trailingOnly = TRUE)
sides <- if (length(args)) as.integer(args) else c(100L, 200L, 500L)
nrho <- 15

grid_of <- function(R) {
  rmax <- max(abs(R[upper.tri(R)]))
  rmax * exp(seq(0, log(0.05), length.out = nrho))
}

path_glasso <- function(R, grid) {
  w <- wi <- NULL
  out <- vector("list", length(grid))
  for (k in seq_along(grid)) {
    gl <- if (is.null(w)) glasso::glasso(R, grid[k], penalize.diagonal = FALSE)
          else glasso::glasso(R, grid[k], penalize.diagonal = FALSE, start = "warm",
                              w.init = w, wi.init = wi)
    w <- gl$w; wi <- gl$wi; out[[k]] <- wi
  }
  out
}

path_glassofast <- function(R, grid) {
  p <- nrow(R)
  w <- wi <- NULL
  out <- vector("list", length(grid))
  for (k in seq_along(grid)) {
    rho <- matrix(grid[k], p, p); diag(rho) <- 0
    gl <- if (is.null(w)) glassoFast::glassoFast(R, rho)
          else glassoFast::glassoFast(R, rho, start = "warm", w.init = w, wi.init = wi)
    w <- gl$w; wi <- gl$wi; out[[k]] <- wi
  }
  out
}

path_huge <- function(R, grid) {
  h <- huge::huge(R, lambda = grid, method = "glasso", verbose = FALSE)
  h$icov
}

cat(sprintf("BLAS: %s\nload: %s\n", extSoftVersion()[["BLAS"]],
            paste(readLines("/proc/loadavg"), collapse = "")))
cat(sprintf("%6s %-11s %9s %9s %12s %10s\n", "p", "package", "seconds", "vs glasso",
            "max |diff|", "edges(mid)"))
for (p in sides) {
  set.seed(p)
  sim <- sim_diffnet(p = p, n1 = 2 * p, n2 = 2 * p)
  S <- cov(sim$x1)
  R <- cov2cor(S)
  grid <- grid_of(R)
  ref <- NULL
  for (pkg in c("glasso", "glassoFast", "huge")) {
    f <- switch(pkg, glasso = path_glasso, glassoFast = path_glassofast, huge = path_huge)
    t <- system.time(est <- f(R, grid))[["elapsed"]]
    if (is.null(ref)) { ref <- est; t0 <- t }
    diff <- max(vapply(seq_along(grid), function(k) max(abs(est[[k]] - ref[[k]])), 0))
    mid <- est[[ceiling(nrho / 2)]]
    cat(sprintf("%6d %-11s %9.2f %9.2f %12.2e %10d\n", p, pkg, t, t / t0, diff,
                sum(mid[upper.tri(mid)] != 0)))
  }
}
