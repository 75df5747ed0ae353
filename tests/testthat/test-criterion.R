# The information criterion of dtrace() against its formula.

test_that("the information criterion follows its formula", {
  sim <- wf_sim()
  fit <- wf_fit()
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  k <- 6
  D <- estimate_at(fit, k)
  G <- 0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2)
  sig2 <- (S1^2 + outer(diag(S1), diag(S1))) / 200 + (S2^2 + outer(diag(S2), diag(S2))) / 250
  up <- upper.tri(D, diag = TRUE)
  df <- sum(D[up] != 0)
  expect_equal(fit$ic[k], sum(G[up]^2 / sig2[up]) + df * (log(450) + 4 * 0.5 * log(5)))
  expect_identical(unname(fit$selected[["ic"]]), which.min(fit$ic))
})
