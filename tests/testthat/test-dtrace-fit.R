# dtrace() as a user meets it: the path from zero down with warm starts,
# the optimality of every estimate, the scale of the variables and the
# unpenalised diagonal's lambda_max.

test_that("the path starts at zero, is warm-started and grows denser", {
  sim <- wf_sim()
  fit <- wf_fit()
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  # lambda lives on the working scale of the pooled standard deviations
  s <- sqrt((199 * diag(S1) + 249 * diag(S2)) / 448)
  expect_equal(unname(fit$scale), unname(s))
  expect_equal(fit$lambda[1], max(abs(S1 - S2) / outer(s, s)))
  expect_true(all(diff(fit$lambda) < 0))
  expect_true(all(estimate_at(fit, 1) == 0))
  expect_equal(fit$df[1], 0)
  # sparsity decreases with lambda (up to an entry's exit on the way)
  expect_true(all(diff(fit$df) >= -1))
  expect_gt(fit$df[length(fit$df)], 3)
  # every estimate is symmetric
  for (k in seq_along(fit$lambda)) {
    expect_identical(estimate_at(fit, k), t(estimate_at(fit, k)))
  }
  # a cold start at one penalty of the path finds the same estimate
  k <- 8
  cold <- dtrace(sim$x1, sim$x2, lambda = fit$lambda[k], eps = 1e-9, progress = FALSE)
  expect_equal(c(coef(cold)), c(estimate_at(fit, k)), tolerance = 1e-6)
  # covariance matrices with sample sizes give the same fit as the data
  fitS <- dtrace(S1, S2, n = c(200, 250), nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_equal(all_estimates(fitS), all_estimates(fit), tolerance = 1e-10)
  expect_equal(fitS$ic, fit$ic)
})

test_that("each estimate satisfies the subgradient conditions of the penalised loss", {
  sim <- wf_sim()
  fit <- wf_fit()
  # The conditions are checked from scratch on the stored estimates: each
  # is the minimiser of L(D) + lambda ||D||_1 on the
  # working scale S_k / outer(s, s), where the estimate is D * outer(s, s).
  raw <- dtrace(sim$x1, sim$x2, nlambda = 12, eps = 1e-9, standardize = FALSE,
                progress = FALSE)
  expect_equal(unname(raw$scale), rep(1, 5))
  for (f in list(fit, raw)) {
    ss <- outer(f$scale, f$scale)
    S1 <- cov(sim$x1) / ss
    S2 <- cov(sim$x2) / ss
    for (k in seq_along(f$lambda)) {
      D <- estimate_at(f, k) * ss
      lam <- f$lambda[k]
      G <- 0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2)
      nz <- D != 0
      expect_lt(max(abs(G[nz] + lam * sign(D[nz])), 0) / lam, 1e-6)
      expect_lt(max(abs(G[!nz]) - lam, 0) / lam, 1e-6)
    }
    expect_lt(max(f$kkt), 1e-6)
  }
  # without standardisation, rescaling the data rescales Delta and lambda
  raw10 <- dtrace(10 * sim$x1, 10 * sim$x2, nlambda = 12, eps = 1e-9,
                  standardize = FALSE, progress = FALSE)
  expect_equal(raw10$lambda, 100 * raw$lambda)
  expect_equal(all_estimates(raw10), lapply(all_estimates(raw), `/`, 100), tolerance = 1e-6)
  expect_equal(raw10$ic, raw$ic, tolerance = 1e-6)
})

test_that("the standardised fit does not depend on the units of any variable", {
  sim <- wf_sim()
  fit <- wf_fit()
  # Each variable rescaled by its own constant (a sign flip included) in
  # both groups: same penalties, support, selection and z-values; the
  # estimates and intervals in the new units.
  a <- c(1, 1000, -0.001, 7, 1)
  x1 <- sweep(sim$x1, 2, a, "*")
  x2 <- sweep(sim$x2, 2, a, "*")
  fa <- dtrace(x1, x2, nlambda = 12, eps = 1e-9, progress = FALSE)
  aa <- outer(a, a)
  expect_equal(fa$lambda, fit$lambda)
  expect_equal(unname(fa$scale), unname(fit$scale) * abs(a))
  expect_identical(lapply(all_estimates(fa), `!=`, 0), lapply(all_estimates(fit), `!=`, 0))
  expect_equal(all_estimates(fa), lapply(all_estimates(fit), `/`, aa), tolerance = 1e-6)
  expect_identical(fa$selected, fit$selected)
  expect_equal(fa$ic, fit$ic, tolerance = 1e-8)
  d0 <- debias(fit, entries = "all", progress = FALSE)
  da <- debias(fa, entries = "all", progress = FALSE)
  sgn <- sign(aa[cbind(d0$row, d0$col)])
  expect_equal(da$debiased / da$se, sgn * d0$debiased / d0$se, tolerance = 1e-6)
  expect_equal(da$p.value, d0$p.value, tolerance = 1e-6)
  expect_equal(da$debiased, d0$debiased / aa[cbind(d0$row, d0$col)], tolerance = 1e-6)
  expect_equal(da$se, d0$se / abs(aa[cbind(d0$row, d0$col)]), tolerance = 1e-6)
  # nor on their location: means of a million (the covariance is formed from
  # centred data, not from raw sums of products, which would lose most digits)
  fs <- dtrace(sim$x1 + 1e6, sim$x2 - 1e6, nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_identical(lapply(all_estimates(fs), `!=`, 0), lapply(all_estimates(fit), `!=`, 0))
  expect_equal(all_estimates(fs), all_estimates(fit), tolerance = 1e-6)
  # without standardisation the same rescaling changes the support
  ra <- suppressWarnings(dtrace(x1, x2, nlambda = 12, standardize = FALSE, progress = FALSE))
  raw <- dtrace(sim$x1, sim$x2, nlambda = 12, standardize = FALSE, progress = FALSE)
  expect_false(identical(lapply(all_estimates(ra), `!=`, 0), lapply(all_estimates(raw), `!=`, 0)))
})

test_that("with a free diagonal, lambda_max is where the best diagonal estimate stops being optimal", {
  # At lambda_max the diagonal Delta minimising the loss satisfies the
  # optimality conditions with the diagonal unpenalised (gradient zero on
  # the diagonal, off-diagonal gradient within lambda); just below, it no
  # longer does.
  for (p in c(3, 5)) {
    s <- wf_groups(p = p, seed = p)
    S1 <- cov(s$x1)
    S2 <- cov(s$x2)
    lmax <- mavrek:::max_lambda(S1, S2, penalize.diagonal = FALSE)
    d <- solve(S1 * S2, diag(S1) - diag(S2))
    D <- diag(d, p)
    expect_lt(mavrek:::kkt_violation(S1, S2, D, lmax, penalize.diagonal = FALSE), 1e-10)
    expect_gt(mavrek:::kkt_violation(S1, S2, D, 0.99 * lmax, penalize.diagonal = FALSE), 1e-3)
    expect_gt(mavrek:::kkt_violation(S1, S2, D, lmax, penalize.diagonal = TRUE), 1e-3)
    expect_identical(mavrek:::max_lambda(S1, S2), max(abs(S1 - S2)))
  }
  # variables in very different units, fitted as they are: S1 o S2 spans
  # 20 orders of magnitude on its diagonal but is far from singular
  s <- wf_sim()
  x1 <- s$x1
  x2 <- s$x2
  x1[, 1] <- x1[, 1] * 1e5
  x2[, 1] <- x2[, 1] * 1e5
  f <- dtrace(x1, x2, nlambda = 3, standardize = FALSE, penalize.diagonal = FALSE,
              progress = FALSE)
  D <- estimate_at(f, 1)
  expect_lt(max(abs(D[row(D) != col(D)])), 1e-6 * max(abs(diag(D))))
  expect_lt(max(f$kkt), 1e-6)
})
