# The path from the data factors (n1 + n2 <= p), the path's end, the size
# guard and the check of covariance input.

# Two groups with fewer observations than variables (sim_diffnet's chain
# with a few changes); the seed fixes them.
few_obs <- function(p = 40, n1 = 12, n2 = 15, seed = 1) {
  set.seed(seed)
  sim_diffnet(p = p, n1 = n1, n2 = n2, nchange = 4, size = 0.6)
}

# The penalised objective on the solver's scale, from dense covariances.
objective <- function(A1, A2, D, lam) {
  0.5 * sum(D * (A2 %*% D %*% A1)) - sum((A1 - A2) * D) + lam * sum(abs(D))
}

fit_route <- function(lowrank, ...) {
  old <- options(mavrek.lowrank = lowrank)
  on.exit(options(old))
  dtrace(..., progress = FALSE)
}

test_that("the path from the data agrees with the path from the covariance matrices", {
  cases <- list(c(12, 15), c(15, 12), c(10, 10))
  for (nn in cases) {
    sim <- few_obs(n1 = nn[1], n2 = nn[2])
    lam <- dtrace(sim$x1, sim$x2, nlambda = 12, lambda.min.ratio = 0.6,
                  progress = FALSE)$lambda
    fd <- fit_route(FALSE, sim$x1, sim$x2, lambda = lam)
    fl <- fit_route(TRUE, sim$x1, sim$x2, lambda = lam)
    expect_identical(fl$work$method, rep("lowrank", length(lam)))
    w <- mavrek:::working_cov(fd$S1, fd$S2, fd$scale)
    s <- (mean(diag(w$S1)) + mean(diag(w$S2))) / 2
    # wherever today's path finishes (its coordinate descent, or the ADMM it
    # hands the rest to, within the tolerance)
    both <- which(fd$kkt <= 1e-5)
    expect_gte(length(both), 6)
    for (k in both) {
      Dd <- as.matrix(fd$path[[k]]) * outer(fd$scale, fd$scale)
      Dl <- as.matrix(fl$path[[k]]) * outer(fl$scale, fl$scale)
      Fd <- objective(w$S1 / s, w$S2 / s, Dd * s, lam[k] / s)
      Fl <- objective(w$S1 / s, w$S2 / s, Dl * s, lam[k] / s)
      expect_lte(abs(Fl - Fd) / max(abs(Fd), lam[k] / s * sum(abs(Dd * s)), 1e-300), 1e-8)
      # the optimality conditions on the dense form, independently of the solver
      expect_lte(mavrek:::kkt_violation(w$S1, w$S2, Dl, lam[k]), 1e-5)
    }
    expect_equal(fl$ic[both], fd$ic[both], tolerance = 1e-10)
    expect_equal(fl$df[both], fd$df[both])
    # the covariance matrices, formed when asked for, are those of the dense fit
    expect_identical(fl$S1, fd$S1)
    expect_identical(fl$S2, fd$S2)
  }
})

test_that("the one pass over the factors gives lambda_max and the criterion's weights", {
  set.seed(3)
  for (sz in list(c(5, 7), c(1, 4), c(9, 2))) {
    p <- 23
    Z1 <- matrix(rnorm(sz[1] * p), sz[1]); Z2 <- matrix(rnorm(sz[2] * p), sz[2])
    A1 <- crossprod(Z1); A2 <- crossprod(Z2)
    r <- mavrek:::call_lowrank_prepare(Z1, Z2, c(11, 13))
    expect_equal(r$lambda_max, max(abs(A1 - A2)), tolerance = 1e-13)
    W <- mavrek:::ic_weights(A1, A2, 11, 13)
    expect_equal(r$icw, W[upper.tri(W, diag = TRUE)], tolerance = 1e-12)
    expect_null(mavrek:::call_lowrank_prepare(Z1, Z2)$icw)
  }
})

test_that("the default path ends at the noise level where a group has no more observations than variables", {
  # singular: n1, n2 <= p; the end is the larger of 0.25 lambda_max and
  # 0.9 sqrt(2 log p (1/n1 + 1/n2)) (standardised scale)
  for (nn in list(c(12, 15), c(30, 45))) {
    sim <- few_obs(n1 = nn[1], n2 = nn[2])
    fit <- dtrace(sim$x1, sim$x2, progress = FALSE)
    floor <- 0.9 * sqrt(2 * log(40) * (1 / nn[1] + 1 / nn[2]))
    lo <- max(0.25 * fit$lambda_max, floor)
    if (is.null(fit$path_end)) {
      expect_equal(min(fit$lambda), lo, tolerance = 1e-12)
    } else {
      expect_gt(min(fit$lambda), lo)
    }
    expect_equal(max(fit$lambda), fit$lambda_max)
  }
  # a ratio given is kept as given
  sim <- few_obs()
  fit <- dtrace(sim$x1, sim$x2, lambda.min.ratio = 0.6, nlambda = 5, progress = FALSE)
  expect_equal(min(fit$lambda), 0.6 * fit$lambda_max, tolerance = 1e-12)
  # more observations than variables: today's end, 0.1 lambda_max
  set.seed(2)
  sim <- sim_diffnet(p = 10, n1 = 60, n2 = 70)
  fit <- dtrace(sim$x1, sim$x2, progress = FALSE)
  expect_equal(min(fit$lambda), 0.1 * fit$lambda_max, tolerance = 1e-12)
  expect_true(all(fit$work$method == "cd"))
})

test_that("a penalty without a finite minimum is found, cut short, warned about and never selected", {
  # 5 + 5 observations of 30 variables: below about 0.6-0.85 lambda_max the
  # penalised loss is unbounded below
  sim <- few_obs(p = 30, n1 = 5, n2 = 5, seed = 4)
  lmax <- dtrace(sim$x1, sim$x2, nlambda = 1, progress = FALSE)$lambda_max
  lam <- lmax * c(1, 0.95, 0.3, 0.2, 0.1)
  expect_warning(fit <- dtrace(sim$x1, sim$x2, lambda = lam, progress = FALSE),
                 "no finite minimum at [0-9]+ of 5 penalties")
  st <- fit$work$status
  expect_identical(st[1:2], c("converged", "converged"))
  expect_true(all(st[3:5] == "unbounded"))
  expect_true(all(is.na(fit$ic[3:5])))
  expect_true(fit$selected[["ic"]] <= 2)
  # found early: nowhere near a budget of thousands of sweeps
  expect_lt(max(fit$work$sweeps), 500)
  expect_true(all(fit$work$sweeps[4:5] == 0))
  # the default path stops above such penalties, without a warning
  expect_silent(fd <- dtrace(sim$x1, sim$x2, lambda.min.ratio = 0.1, progress = FALSE))
  expect_true(all(fd$work$status == "converged"))
  expect_identical(fd$path_end$status, "unbounded")
  expect_lt(length(fd$lambda), 30)
})

test_that("progress is signalled once per penalty from inside every compiled path", {
  sim <- few_obs()
  prob <- mavrek:::dtrace_problem(sim$x1, sim$x2, nlambda = 7, lambda.min.ratio = 0.5,
                                  call = NULL, lowrank = TRUE)
  ticks <- 0
  count <- function(...) ticks <<- ticks + 1
  mavrek:::lowrank_path_fit(prob$lr, prob$set$lambda, 1e-6, count)
  expect_equal(ticks, 7)
  # the dense path: coordinate descent alone, and handed to the ADMM after
  # its first penalties (a hand-off at any work)
  set.seed(3)
  s <- sim_diffnet(p = 12, n1 = 40, n2 = 50)
  S1 <- cov(s$x1); S2 <- cov(s$x2)
  lam <- max(abs(S1 - S2)) * exp(seq(0, log(0.2), length.out = 9))
  for (handoff in c(0, 1e-9)) {
    ticks <- 0
    r <- mavrek:::fit_path(S1, S2, lam, 1, 1e-6, count, handoff = handoff)
    expect_equal(ticks, 9)
    if (handoff > 0) expect_true(any(r$work$method == "admm"))
  }
})

test_that("a fit too large for the memory is refused before anything is allocated", {
  old <- options(mavrek.memory = 2^20)
  on.exit(options(old))
  set.seed(1)
  x1 <- matrix(rnorm(300 * 200), 300); x2 <- matrix(rnorm(300 * 200), 300)
  e <- expect_error(dtrace(x1, x2), class = "mavrek_error")
  expect_match(conditionMessage(e), "p = 200 variables need about [0-9.]+ MB of memory, more than the 1 MB available")
  expect_error(dtrace(cov(x1), cov(x2), n = c(300, 300)),
               "give the data matrices instead of covariance matrices", class = "mavrek_error")
  x1 <- matrix(rnorm(20 * 400), 20); x2 <- matrix(rnorm(20 * 400), 20)
  expect_error(dtrace(x1, x2), "fit fewer variables", class = "mavrek_error")
  options(mavrek.memory = 2^33)
  expect_s3_class(dtrace(x1, x2, nlambda = 3, lambda.min.ratio = 0.9, progress = FALSE), "dtrace")
  # the dense route from covariance matrices counts six p x p matrices: a
  # fit in ten of them runs, one in five is refused with the figure
  S1 <- cov(matrix(rnorm(300 * 200), 300))
  S2 <- cov(matrix(rnorm(300 * 200), 300))
  options(mavrek.memory = 10 * 8 * 200^2)
  expect_s3_class(dtrace(S1, S2, n = c(300, 300), nlambda = 3, progress = FALSE), "dtrace")
  options(mavrek.memory = 5 * 8 * 200^2)
  expect_error(dtrace(S1, S2, n = c(300, 300), nlambda = 3, progress = FALSE),
               "p = 200 variables need about 2 MB of memory, more than the 2 MB available", class = "mavrek_error")
})

test_that("covariance input is checked for positive semi-definiteness", {
  set.seed(5)
  p <- 12
  X <- matrix(rnorm(30 * p), 30)
  full <- cov(X)                          # positive definite
  low <- cov(X[1:6, ])                    # rank 5
  e <- eigen(full, symmetric = TRUE)
  round_neg <- e$vectors %*% diag(c(e$values[1:9], 0, -1e-15, -1e-14)) %*% t(e$vectors)
  indef <- e$vectors %*% diag(c(e$values[1:11], -0.05)) %*% t(e$vectors)
  zero_diag <- diag(c(1, 0, 0)); zero_diag[2, 3] <- zero_diag[3, 2] <- 1
  ok <- list(full, low, round_neg, (round_neg + t(round_neg)) / 2)
  for (S in ok) expect_null(mavrek:::psd_defect((S + t(S)) / 2))
  expect_match(mavrek:::psd_defect((indef + t(indef)) / 2), "Cholesky")
  expect_match(mavrek:::psd_defect(zero_diag), "an entry of 1")
  expect_match(mavrek:::psd_defect(diag(c(1, -1))), "negative diagonal")
  expect_error(dtrace(indef, full, n = c(30, 30)), "'x1' must be positive semi-definite",
               class = "mavrek_error")
  expect_s3_class(dtrace(low, full, n = c(6, 30), nlambda = 3, lambda.min.ratio = 0.8,
                         progress = FALSE), "dtrace")
})

test_that("the low-rank routines refuse out-of-contract input with the argument's name", {
  Z <- matrix(rnorm(12), 3)
  bad <- list(
    list(quote(mavrek:::call_lowrank_prepare(Z[, 1:3], Z)), "'Z2' must have the 3 columns of 'Z1'"),
    list(quote(mavrek:::call_lowrank_prepare(Z, Z, c(1, NA))), "'sizes'"),
    list(quote(mavrek:::call_lowrank_path(Z, Z * NaN, 1, 1e-6, 10)), "'Z2' must have finite entries"),
    list(quote(mavrek:::call_lowrank_path(Z, Z, -1, 1e-6, 10)), "'lambda' must be positive"),
    list(quote(mavrek:::call_lowrank_path(Z, Z, 1, 2, 10)), "'tol'"),
    list(quote(mavrek:::call_lowrank_path(Z, Z, 1, 1e-6, 10, icw = 1:3 + 0)), "'icw'"),
    list(quote(mavrek:::call_lowrank_path(Z, Z, 1, 1e-6, 10, progress = 3)), "'progress'"),
    list(quote(mavrek:::call_lowrank_path(Z, Z, 1, 1e-6, 10, max_vars = 0)), "'max_vars'"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("a working set held to fewer variables than it needs ends the penalty as over its budget", {
  # (variables asked for by the check after the bound had been met once
  # used to stay in the set without rows in its arrays: a crash)
  lp <- mavrek:::call_lowrank_path
  overflowed <- 0
  for (s in 1:8) {
    set.seed(100 + s)
    Z1 <- matrix(stats::rnorm(30), 5)
    Z2 <- matrix(stats::rnorm(18), 3)
    Z1[sample(30, 6)] <- 0
    lam <- max(abs(crossprod(Z1) - crossprod(Z2))) * c(0.9, 0.5, 0.3, 0.2)
    free <- lp(Z1, Z2, lam, 1e-8, 50)
    for (mv in 1:5) for (st in c(TRUE, FALSE)) {
      lab <- sprintf("seed %d, at most %d variables, stop at failure %s", s, mv, st)
      r <- lp(Z1, Z2, lam, 1e-8, 50, stop_at_failure = st, max_vars = mv)
      expect_true(all(r$vars <= mv), label = lab)
      over <- which(!r$converged)
      expect_true(all(r$status[over] == 1L), label = lab)
      overflowed <- overflowed + length(over)
      # the penalties before the first one over the bound are the free path's
      first <- if (length(over)) min(over) else length(lam) + 1
      expect_identical(r$x[r$k < first], free$x[free$k < first], label = lab)
      if (st && length(over)) expect_length(r$kkt, first)
    }
  }
  expect_gt(overflowed, 0)
})
