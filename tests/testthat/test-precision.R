# The graphical-lasso precision estimates of de-biasing: their tuning by the
# extended BIC of a Gaussian graphical model (against the compiled
# Kronecker-structured score), the early end of the grid, collinear
# variables and the dual floor that ends the grid with n <= p.

test_that("the precision estimates are graphical-lasso fits ranked by the extended BIC", {
  sim <- wf_sim()
  fit <- wf_fit()
  S <- cov(sim$x1)
  Th <- mavrek:::tune_glasso(S, 200, gamma = 0.5)
  expect_equal(Th, t(Th))
  expect_equal(attr(Th, "ebic"), wf_dense_ebic(unclass(Th), S, 200, 0.5), ignore_attr = TRUE)
  # the Kronecker score with identity factors is p times the usual score
  for (g in c(0, 0.5, 1)) {
    Tg <- solve(S)
    expect_equal(kronecker_ebic_identity(Tg, S, 200, g), wf_dense_ebic(Tg, S, 200, g))
  }
  res <- debias(fit, progress = FALSE)
  expect_identical(nrow(res), 15L)
  th <- attr(res, "theta")
  expect_identical(length(th), 2L)
  expect_true(all(vapply(th, function(m) all(dim(m) == 5), NA)))
})

test_that("the graphical-lasso grid stops early only where no denser graph can win", {
  # The rest of the grid is skipped once the edges alone put the criterion
  # above the best value (the likelihood term is bounded below by that of
  # S^-1): the choice must be the one of the whole grid, bit for bit.
  # With n <= p (S singular) the bound on the lasso's own estimates, from
  # its dual, does the same.
  set.seed(11)
  cases <- list(list(p = 30, n = 300), list(p = 60, n = 90), list(p = 20, n = 15),
                list(p = 60, n = 30))
  skipped <- 0
  for (cs in cases) {
    x <- sim_diffnet(p = cs$p, n1 = cs$n, n2 = 2)$x1
    S <- cov(x)
    full <- mavrek:::tune_glasso(S, cs$n, stop_early = FALSE)
    fitted <- 0
    steps <- 0
    early <- mavrek:::tune_glasso(S, cs$n, tick = function(amount) {
      if (missing(amount)) fitted <<- fitted + 1  # one call per graph fitted
      steps <<- steps + if (missing(amount)) 1 else amount
    })
    expect_identical(early, full)
    expect_identical(steps, 15)  # the progress bar always completes
    skipped <- skipped + (fitted < 15)
    if (cs$n <= cs$p) expect_lt(fitted, 15)
  }
  expect_gt(skipped, 0)
  # At larger p the edges outweigh the gain in likelihood only far down the
  # grid; here the floor from the path's shape ends it one graph (the
  # densest fitted otherwise) before the other bounds would
  set.seed(300)
  S <- cov(sim_diffnet(p = 300, n1 = 450, n2 = 450, nchange = 15)$x2)
  fitted <- 0
  early <- mavrek:::tune_glasso(S, 450, tick = function(amount) {
    if (missing(amount)) fitted <<- fitted + 1
  })
  expect_identical(early, mavrek:::tune_glasso(S, 450, stop_early = FALSE))
  expect_identical(fitted, 10)
})

test_that("collinear variables give a finite precision estimate and a warning", {
  # With a column repeated, or the sum of two others, the maximum-likelihood
  # refit of a graph that joins them has no finite solution (its entries ran
  # to about 1e15 and then NaN, and the tuning stopped with an error from
  # inside the criterion); the graphs are then scored unrefitted.
  set.seed(13)
  x <- sim_diffnet(p = 8, n1 = 60, n2 = 50)$x1
  dup <- x
  dup[, 2] <- dup[, 1]
  sum3 <- x
  sum3[, 3] <- sum3[, 1] + sum3[, 2]
  for (a in list(dup, sum3)) {
    expect_warning(Th <- mavrek:::tune_glasso(cov(a), 60, group = 1L),
                   "of group 1 is singular or nearly so.*collinear")
    expect_true(all(is.finite(Th)))
    expect_gt(min(eigen(Th, symmetric = TRUE, only.values = TRUE)$values), 0)
  }
  # full rank: no warning, and the same estimate as before the check
  expect_no_warning(mavrek:::tune_glasso(cov(x), 60))
  expect_identical(mavrek:::ggm_ebic(matrix(NaN, 8, 8), cov(x), 60, 0.5), Inf)
})

test_that("the dual floor lies below the loss of every graphical-lasso estimate it covers", {
  # tr(R Theta) - log det Theta of the lasso's solution at any penalty
  # >= rho_min is at least log det W for W feasible at rho_min: checked
  # against glassoFast's solutions along a grid, with W built from each
  # point's covariance estimate; n < p, so R is singular.
  set.seed(12)
  x <- sim_diffnet(p = 40, n1 = 25, n2 = 2)$x1
  R <- cor(x)
  grid <- max(abs(R[upper.tri(R)])) * exp(seq(0, log(0.05), length.out = 8))
  fits <- lapply(grid, function(r) {
    rho <- matrix(r, 40, 40)
    diag(rho) <- 0
    glassoFast::glassoFast(R, rho, thr = 1e-10)
  })
  loss <- vapply(fits, function(g) {
    Th <- (g$wi + t(g$wi)) / 2
    sum(R * Th) - as.numeric(determinant(Th)$modulus)
  }, 0)
  for (k in seq_along(grid)) {
    # floors for the penalties from grid[k] down: feasible at the smallest
    lo <- mavrek:::lasso_loss_floor(fits[[1]]$w, R, grid[k])
    expect_true(is.finite(lo))
    expect_true(all(loss[seq_len(k)] >= lo))
    lo_k <- mavrek:::lasso_loss_floor(fits[[k]]$w, R, grid[length(grid)])
    expect_true(all(loss >= lo_k))
  }
  # at its own penalty the solution's covariance is feasible as it is, and
  # the floor is then close to the loss (the duality gap is rho ||Theta||_off
  # minus p, about p - tr(R Theta))
  th <- (fits[[8]]$wi + t(fits[[8]]$wi)) / 2
  gap <- loss[8] - mavrek:::lasso_loss_floor(fits[[8]]$w, R, grid[8])
  expect_equal(gap, sum(R * th), tolerance = 1e-4)
  # With a primal point too (the solution at grid[k]: its loss and
  # ||Theta||_off), the floor from the concavity of the lasso's optimal
  # value in rho: below the loss at every penalty it covers, and, from the
  # last points of the grid, far above the floor of the dual point alone.
  # Any positive definite Theta is a primal point; a poor one (the
  # identity) still gives a valid floor.
  off <- function(th) sum(abs(th)) - sum(abs(diag(th)))
  for (k in 2:7) {
    th <- (fits[[k]]$wi + t(fits[[k]]$wi)) / 2
    lo <- mavrek:::lasso_loss_floor(fits[[k]]$w, R, grid[8], primal = c(loss[k], off(th)))
    expect_true(all(loss[k:8] >= lo))
    if (k >= 5) expect_gt(lo, mavrek:::lasso_loss_floor(fits[[k]]$w, R, grid[8]) + 5)
    expect_true(loss[8] >= mavrek:::lasso_loss_floor(fits[[k]]$w, R, grid[8], primal = c(40, 0)))
  }
  # with a target, the search stops at the first bound above it
  lo1 <- mavrek:::lasso_loss_floor(fits[[7]]$w, R, grid[8], primal = c(loss[7], off(th)), target = -Inf)
  expect_lte(lo1, mavrek:::lasso_loss_floor(fits[[7]]$w, R, grid[8], primal = c(loss[7], off(th))))
})

test_that("the tuning score is the extended BIC of the compiled Kronecker score", {
  # Sparse graphs (at most 10 edges per variable) are scored through a
  # sparse Cholesky factor, denser ones through the dense one: both must
  # give the compiled score, and Inf where Theta is not positive definite.
  set.seed(8)
  cases <- list(list(p = 5, cut = 0.1), list(p = 30, cut = 0.15), list(p = 30, cut = 0))
  dense <- logical(0)
  for (cs in cases) {
    S <- cov(matrix(rnorm(60 * cs$p), 60, cs$p))
    Th <- solve(S)
    Th[abs(Th) < cs$cut] <- 0
    dense <- c(dense, sum(Th[upper.tri(Th)] != 0) > 10 * cs$p)
    for (g in c(0, 0.5)) {
      expect_equal(mavrek:::ggm_ebic(Th, S, 60, g), kronecker_ebic_identity(Th, S, 60, g),
                   tolerance = 1e-10)
    }
    expect_identical(mavrek:::ggm_ebic(Th - diag(cs$p) * 10, S, 60, 0.5), Inf)
  }
  expect_true(any(dense) && !all(dense))  # both factorisations were used
})
