# Cross-fitted de-biasing: the fast route against dense Kronecker forms,
# the folds' precision estimates, the choice of the default and the
# arguments.

# A fixture on the working scale: centred data of two groups, their
# covariances, a dense estimate whose support holds one strong change (and
# a diagonal entry), and per fold a pair of precision estimates (the
# inverses of the covariances without the fold, thresholded).
cf_fixture <- function(p, n1, n2, K, seed) {
  set.seed(seed)
  band <- diag(p) + 0.35 * (abs(row(diag(p)) - col(diag(p))) == 1)
  x1 <- matrix(rnorm(n1 * p), n1, p)
  x2 <- matrix(rnorm(n2 * p), n2, p) %*% band
  x1 <- sweep(x1, 2, colMeans(x1))
  x2 <- sweep(x2, 2, colMeans(x2))
  D <- matrix(0, p, p)
  D[cbind(c(1, 2, p), c(2, 4, p))] <- c(0.8, -0.05, 0.3)
  D <- D + t(D) - diag(diag(D))
  th <- function(X) {
    Th <- solve(cov(X))
    Th[abs(Th) < 0.1 & row(Th) != col(Th)] <- 0
    (Th + t(Th)) / 2
  }
  folds <- lapply(seq_len(K), function(f) {
    lapply(list(x1, x2), function(X) th(X[-mavrek:::crossfit_folds(nrow(X), K)[[f]], , drop = FALSE]))
  })
  list(p = p, K = K, w = list(X1 = x1, X2 = x2, S1 = cov(x1), S2 = cov(x2), D = D),
       folds = folds)
}

test_that("cross-fitted values and scores are those of the dense inverse Hessians of the other folds", {
  for (cs in list(list(p = 4, n1 = 30, n2 = 41, K = 2, seed = 1),
                  list(p = 5, n1 = 37, n2 = 25, K = 3, seed = 2))) {
    f <- cf_fixture(cs$p, cs$n1, cs$n2, cs$K, cs$seed)
    p <- f$p
    K <- f$K
    w <- f$w
    ent <- rbind(which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE), c(3, 1))
    got <- mavrek:::crossfit_setup(w, f$folds, ent)
    sc <- mavrek:::lowrank_parts_block(ent, got$blocks$parts, scores = TRUE)
    # the plug-in in the factors M_k: the cross-fitted values of the
    # support's entries BH keeps, zero elsewhere (here the strong change)
    Dv <- got$Dv
    expect_equal(Dv, t(Dv))
    expect_true(all(Dv[w$D == 0] == 0))
    expect_true(Dv[1, 2] != 0)
    # the dense reference, fold by fold: the fold's share of the gradient
    # and the columns of the inverse Hessian of the estimates without it;
    # each observation's term x' B x with B = matrix(M_k' v), the factors
    # M_k from the whole groups' covariances and Dv
    I <- diag(p)
    M <- function(S, shift) 0.5 * (kronecker(t(Dv %*% S), I) + kronecker(I, S %*% Dv)) + shift * diag(p * p)
    M1 <- M(w$S2, -1)
    M2 <- M(w$S1, 1)
    n <- c(nrow(w$X1), nrow(w$X2))
    deb <- w$D[ent]
    share_sum <- matrix(0, p, p)
    s1 <- s2 <- NULL
    for (fo in seq_len(K)) {
      idx <- lapply(1:2, function(g) mavrek:::crossfit_folds(n[g], K)[[fo]])
      X1 <- w$X1[idx[[1]], ]
      X2 <- w$X2[idx[[2]], ]
      S1 <- crossprod(X1) / nrow(X1)
      S2 <- crossprod(X2) / nrow(X2)
      C <- nrow(X1) / (n[1] - 1) * ((S1 %*% w$D %*% w$S2 + w$S2 %*% w$D %*% S1) / 4 - S1) +
        nrow(X2) / (n[2] - 1) * ((w$S1 %*% w$D %*% S2 + S2 %*% w$D %*% w$S1) / 4 + S2)
      share_sum <- share_sum + C
      Sg1 <- solve(f$folds[[fo]][[1]])
      Sg2 <- solve(f$folds[[fo]][[2]])
      Hinv <- solve(0.5 * (kronecker(Sg1, Sg2) + kronecker(Sg2, Sg1)))
      term <- function(X, Mk, v) rowSums((X %*% matrix(crossprod(Mk, v), p)) * X)
      t1 <- t2 <- NULL
      for (e in seq_len(nrow(ent))) {
        v <- Hinv[, ent[e, 1] + p * (ent[e, 2] - 1)]
        deb[e] <- deb[e] - sum(v * C)
        t1 <- cbind(t1, term(X1, M1, v))
        t2 <- cbind(t2, term(X2, M2, v))
      }
      scl <- function(tt, nk) sweep(tt, 2, colMeans(tt)) * sqrt(nrow(tt) / (nrow(tt) - 1)) / nk
      s1 <- rbind(s1, scl(t1, n[1]))
      s2 <- rbind(s2, scl(t2, n[2]))
    }
    # the folds' shares add up to the gradient of the whole data
    expect_equal(share_sum, 0.5 * (w$S1 %*% w$D %*% w$S2 + w$S2 %*% w$D %*% w$S1) - (w$S1 - w$S2),
                 tolerance = 1e-12)
    expect_equal(got$debiased, deb, tolerance = 1e-10)
    expect_equal(sc$scores, rbind(s1, s2), tolerance = 1e-10)
    expect_equal(sc$var_emp, colSums(rbind(s1, s2)^2), tolerance = 1e-12)
    # a block of a few entries gives the same as the whole call
    part <- mavrek:::lowrank_parts_block(ent[c(2, 5), ], got$blocks$parts)
    expect_equal(part$var_emp, sc$var_emp[c(2, 5)], tolerance = 1e-14)
    # with the same estimates in every fold the de-biased values are the
    # one-step ones of the whole data, and the variances nearly so (the
    # scores centred fold by fold)
    same <- rep(f$folds[1], K)
    one <- mavrek:::crossfit_setup(w, same, ent)
    basis <- mavrek:::lowrank_basis(same[[1]][[1]], same[[1]][[2]])
    G <- 0.5 * (w$S1 %*% w$D %*% w$S2 + w$S2 %*% w$D %*% w$S1) - (w$S1 - w$S2)
    expect_equal(one$debiased, mavrek:::lowrank_debiased(basis, w$D, G, ent[, 1], ent[, 2]),
                 tolerance = 1e-12)
    g <- list(mavrek:::lowrank_group(basis, w$X1, one$Dv, w$S2, -1),
              mavrek:::lowrank_group(basis, w$X2, one$Dv, w$S1, 1))
    v1 <- mavrek:::lowrank_block(ent, basis, g[[1]], g[[2]])$var_emp
    vK <- mavrek:::lowrank_parts_block(ent, one$blocks$parts)$var_emp
    expect_lt(max(abs(vK / v1 - 1)), 0.25)
  }
})

test_that("the folds deal the observations by position and their estimates leave the fold out", {
  expect_identical(mavrek:::crossfit_folds(7, 3),
                   list(`1` = c(1L, 4L, 7L), `2` = c(2L, 5L), `3` = c(3L, 6L)))
  fit <- wf_fit()
  sim <- wf_sim()
  d <- debias(fit, crossfit = 3, nboot = 0, progress = FALSE)
  cf <- attr(d, "crossfit")
  expect_identical(cf$folds, 3L)
  expect_null(attr(d, "theta"))
  for (fo in 1:3) {
    for (g in 1:2) {
      x <- list(sim$x1, sim$x2)[[g]]
      x <- x[-mavrek:::crossfit_folds(nrow(x), 3)[[fo]], ]
      ref <- mavrek:::tune_glasso(cov(x), nrow(x))
      expect_equal(as.matrix(cf$theta[[fo]][[g]]), as.matrix(ref), tolerance = 1e-10)
    }
  }
  # the same call again, and the result given as theta: the same estimates
  # and values without tuning again
  again <- debias(fit, crossfit = 3, theta = d, nboot = 0, progress = FALSE)
  expect_identical(again$debiased, d$debiased)
  expect_identical(again$se, d$se)
  expect_output(print(d), "exact inverse Hessian cross-fitted over folds of the observations")
})

test_that("debias() cross-fits by default where the groups' sizes differ and the folds' estimates are refits", {
  set.seed(21)
  sim <- sim_diffnet(p = 6, n1 = 60, n2 = 180, nchange = 2)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 10, progress = FALSE)
  def <- debias(fit, nboot = 0, progress = FALSE)
  expect_identical(attr(def, "crossfit")$folds, mavrek:::crossfit_nfolds)
  expect_identical(attr(def, "variance"), "empirical")
  plain <- debias(fit, crossfit = FALSE, nboot = 0, progress = FALSE)
  expect_null(attr(plain, "crossfit"))
  expect_length(attr(plain, "theta"), 2L)
  # estimates given, the Gaussian variance or the Kronecker form: no
  # cross-fitting unless asked for
  for (args in list(list(theta = plain), list(variance = "gaussian"), list(inverse = "kronecker"))) {
    d <- do.call(debias, c(list(fit, nboot = 0, progress = FALSE), args))
    expect_null(attr(d, "crossfit"))
  }
  net <- diffnet(fit, nboot = 0, progress = FALSE)
  expect_true(net$crossfit)
  expect_output(print(net), "cross-fitted over folds")
  # groups of nearly equal sizes (200 and 250): not by default, on request
  eq <- wf_fit()
  expect_null(attr(debias(eq, nboot = 0, progress = FALSE), "crossfit"))
  expect_identical(attr(debias(eq, crossfit = TRUE, nboot = 0, progress = FALSE), "crossfit")$folds, 5L)
  # 24 observations of 20 variables: without a fold a group has no more
  # observations than variables, the estimates are the graphical lasso's
  # unrefitted, and the default de-biases by the whole groups' estimates
  set.seed(22)
  small <- sim_diffnet(p = 20, n1 = 24, n2 = 60, nchange = 2)
  sf <- suppressWarnings(dtrace(small$x1, small$x2, nlambda = 8, progress = FALSE))
  d <- suppressWarnings(debias(sf, entries = cbind(1, 2), nboot = 0, progress = FALSE))
  expect_identical(attr(d, "variance"), "empirical")
  expect_null(attr(d, "crossfit"))
  expect_length(attr(d, "theta"), 2L)
  asked <- suppressWarnings(debias(sf, entries = cbind(1, 2), crossfit = 5, nboot = 0, progress = FALSE))
  expect_identical(attr(asked, "crossfit")$folds, 5L)
})

test_that("crossfit errors name the argument and show the value", {
  fit <- wf_fit()
  th <- attr(debias(fit, crossfit = FALSE, nboot = 0, progress = FALSE), "theta")
  cases <- list(
    list(list(crossfit = "yes"), "'crossfit' must be \"auto\", TRUE, FALSE or a number of folds from 2 to 100, got \"yes\""),
    list(list(crossfit = 1), "got 1$"),
    list(list(crossfit = NA), "got NA"),
    list(list(crossfit = TRUE, variance = "gaussian"), "crossfit = TRUE needs the exact inverse with the empirical variance, got inverse = \"kronecker\" and variance = \"gaussian\""),
    list(list(crossfit = 100), "needs at least 300 observations in each group"),
    list(list(crossfit = 2, theta = th), "crossfit = 2 tunes its own precision estimates"))
  for (cs in cases) {
    expect_error(do.call(debias, c(list(fit, nboot = 0, progress = FALSE), cs[[1]])),
                 cs[[2]], class = "mavrek_error")
  }
})
