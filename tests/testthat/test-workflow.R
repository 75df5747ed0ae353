# The R workflow: argument checks, the D-trace path and its selection, the
# de-biased intervals against dense references, and the methods.

# every estimate of a fit's path, as dense matrices
all_estimates <- function(f) lapply(seq_along(f$lambda), function(k) estimate_at(f, k))

test_that("bad input stops in R with a message naming the argument", {
  sim <- wf_sim()
  fit <- wf_fit()
  x <- sim$x1
  xna <- x
  xna[3, 2] <- NA
  xinf <- x
  xinf[1, 1] <- Inf
  S <- cov(x)
  Sasym <- S
  Sasym[1, 2] <- Sasym[1, 2] + 1
  Sneg <- S - diag(10, 5)
  S0 <- unname(S)
  S0[2, ] <- S0[, 2] <- 0
  cases <- list(
    list("mismatched p", quote(dtrace(x, x[, -1])), "same number of variables.*got 5 and 4"),
    list("one variable", quote(dtrace(x[, 1, drop = FALSE], x[, 1, drop = FALSE])), "at least 2 variables"),
    list("one observation", quote(dtrace(x[1, , drop = FALSE], x)), "'x1' needs at least 2 observations"),
    list("NA in data", quote(dtrace(x, xna)), "'x2' contains 1 non-finite"),
    list("Inf in data", quote(dtrace(xinf, x)), "'x1' contains 1 non-finite"),
    list("character data", quote(dtrace(matrix("a", 3, 2), x)), "'x1' must be a numeric matrix"),
    list("vector data", quote(dtrace(1:5, x)), "'x1' must be a numeric matrix"),
    list("factor column", quote(dtrace(data.frame(a = 1:3, b = factor(1:3)), x[1:3, 1:2])),
         "'x1' must have numeric columns only; column\\(s\\) b"),
    list("different names", quote(dtrace(x, `colnames<-`(x, letters[1:5]))), "name their variables differently"),
    list("equal groups", quote(dtrace(x, x)), "equal: the estimate is zero"),
    list("constant variable", quote(dtrace(x, `[<-`(sim$x2, , 4, 1))), "variable\\(s\\) V4 constant in group 2"),
    list("zero variance given", quote(dtrace(S0, S, n = c(10, 10))), "variable\\(s\\) V2 constant in group 1"),
    list("lambda zero", quote(dtrace(x, sim$x2, lambda = c(0.1, 0))), "'lambda' must be positive"),
    list("lambda negative", quote(dtrace(x, sim$x2, lambda = -1)), "'lambda' must be positive"),
    list("lambda NA", quote(dtrace(x, sim$x2, lambda = NA_real_)), "'lambda' must be a vector of positive finite"),
    list("rho fractional", quote(dtrace(x, sim$x2, rho = 2.5)), "'rho' must be a whole number >= 1"),
    list("rho zero", quote(dtrace(x, sim$x2, rho = 0)), "'rho' must be a whole number >= 1"),
    list("eps zero", quote(dtrace(x, sim$x2, eps = 0)), "'eps' must be a number > 0"),
    list("nlambda zero", quote(dtrace(x, sim$x2, nlambda = 0)), "'nlambda' must be a whole number >= 1"),
    list("ratio above 1", quote(dtrace(x, sim$x2, lambda.min.ratio = 2)), "'lambda.min.ratio' must be"),
    list("ratio 1 with a path", quote(dtrace(x, sim$x2, lambda.min.ratio = 1)), "'lambda.min.ratio' must be below 1 for a path"),
    list("progress NA", quote(dtrace(x, sim$x2, progress = NA)), "'progress' must be TRUE or FALSE"),
    list("n of length 1", quote(dtrace(S, S, n = 10)), "'n' must hold the two sample sizes"),
    list("n too small", quote(dtrace(S, S, n = c(1, 10))), "'n' must hold the two sample sizes"),
    list("covariance not square", quote(dtrace(x, x, n = c(10, 10))), "'x1' must be a square covariance"),
    list("covariance asymmetric", quote(dtrace(Sasym, S, n = c(10, 10))), "'x1' must be a symmetric"),
    list("covariances without n", quote(dtrace(S, cov(sim$x2))), "'x1' is square and symmetric: .*n = c\\(n1, n2\\)"),
    list("one covariance without n", quote(dtrace(x[1:5, ], S)), "'x2' is square and symmetric"),
    list("cv on covariances", quote(cv_dtrace(S, S)), "'x1' is square and symmetric"),
    list("duplicate names", quote(dtrace(`colnames<-`(x, c("a", "b", "a", "c", "b")), unname(sim$x2))),
         "variable name\\(s\\) a, b occur more than once"),
    list("a blank name", quote(dtrace(`colnames<-`(x, c("a", "", "c", "d", "e")), unname(sim$x2))), "must all be named"),
    list("standardize NA", quote(dtrace(x, sim$x2, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list("standardize a word", quote(dtrace(x, sim$x2, standardize = "yes")), "'standardize' must be TRUE or FALSE"),
    list("penalize.diagonal NA", quote(dtrace(x, sim$x2, penalize.diagonal = NA)), "'penalize.diagonal' must be TRUE or FALSE"),
    list("covariance not psd", quote(dtrace(S, Sneg, n = c(10, 10))), "'x2' must be positive semi-definite"),
    list("cv too few rows", quote(cv_dtrace(x[1:9, ], sim$x2, nfolds = 5)), "'x1' has 9 observations"),
    list("cv one fold", quote(cv_dtrace(x, sim$x2, nfolds = 1)), "'nfolds' must be a whole number >= 2"),
    list("debias a list", quote(debias(list())), "'fit' must be a fit of dtrace"),
    list("entries out of range", quote(debias(fit, entries = cbind(1, 6))), "whole numbers from 1 to p = 5"),
    list("entries one column", quote(debias(fit, entries = 1:3)), "two-column matrix"),
    list("entries keyword", quote(debias(fit, entries = "none")), "\"support\", \"all\""),
    list("level 1", quote(debias(fit, level = 1)), "'level' must be below 1"),
    list("trunc negative", quote(debias(fit, trunc = -1)), "'trunc' must be a whole number >= 0"),
    list("theta wrong size", quote(debias(fit, theta = list(diag(4), diag(5)))), "'theta\\[\\[1\\]\\]' must be a finite numeric 5 x 5"),
    list("lambda off the path", quote(debias(fit, lambda = 1234)), "not on the path"),
    list("lambda cv without cv", quote(coef(fit, lambda = "cv")), "no cross-validation"),
    list("simulation too dense", quote(sim_diffnet(p = 3, nchange = 4)), "'nchange' must be"),
    list("eps above 1", quote(dtrace(x, sim$x2, eps = 100)), "'eps' must be a number > 0 and at most 1 .*, got 100"),
    list("n as text", quote(dtrace(S, S, n = c("10", "10"))), "'n' must hold .* got a character vector of length 2"),
    list("free diagonal, 3 observations", quote(dtrace(x[1:3, ], sim$x2[1:3, ], penalize.diagonal = FALSE)),
         "'penalize.diagonal = FALSE' needs more observations"),
    list("free diagonal, small folds", quote(cv_dtrace(x[1:6, ], sim$x2[1:6, ], nfolds = 2, penalize.diagonal = FALSE)),
         "^fold 1 .*'penalize.diagonal = FALSE' needs more observations"),
    list("cv of covariances with n", quote(cv_dtrace(S, S, n = c(10, 10))), "cross-validation splits the observations"),
    list("cv unknown argument", quote(cv_dtrace(x, sim$x2, nlambda = 3, foo = 1)), "unknown argument: 'foo'"),
    list("cv unnamed extra", quote(cv_dtrace(x, sim$x2, 3, NULL, NULL, "min", FALSE, 7)), "unknown argument: an unnamed value"),
    list("cv rule", quote(cv_dtrace(x, sim$x2, rule = "max")), "'rule' must be one of \"min\", \"1se\", got \"max\""),
    list("level in percent", quote(debias(fit, level = 95)), "'level' must be a number between 0 and 1"),
    list("theta not positive definite", quote(debias(fit, theta = list(diag(5), -diag(5)))),
         "'theta\\[\\[2\\]\\]' must be positive definite"),
    list("theta singular", quote(debias(fit, theta = list(matrix(0, 5, 5), diag(5)))),
         "'theta\\[\\[1\\]\\]' must be positive definite"),
    list("empirical variance of 2 observations", quote(debias(fit2, variance = "empirical")),
         "needs at least 3 observations in each group, got 2 and 2")
  )
  fit2 <- suppressWarnings(dtrace(x[1:2, ], sim$x2[1:2, ], nlambda = 3, progress = FALSE))
  expect_refusals(cases, match = "regex", class = c("mavrek_error", "error", "condition"))
})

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

test_that("the information criterion and cross-validation follow their formulas", {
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

  set.seed(5)
  cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8, progress = FALSE)
  expect_s3_class(cvf, c("cv_dtrace", "dtrace"))
  expect_identical(dim(cvf$cvloss), c(3L, 8L))
  expect_equal(cvf$cvm, colMeans(cvf$cvloss))
  expect_identical(cvf$lambda.min, cvf$lambda[which.min(cvf$cvm)])
  expect_gte(cvf$lambda.1se, cvf$lambda.min)
  expect_identical(attr(coef(cvf), "lambda"), cvf$lambda.min)
  expect_identical(attr(coef(cvf, lambda = "ic"), "lambda"), cvf$lambda[cvf$selected[["ic"]]])
  # the held-out loss of fold 1 is recomputed from its definition
  set.seed(5)
  f1 <- sample(rep_len(1:3, 200))
  f2 <- sample(rep_len(1:3, 250))
  # the folds are fitted on the working scale of the full data
  ss <- outer(cvf$scale, cvf$scale)
  fold <- dtrace(cov(sim$x1[f1 != 1, ]) / ss, cov(sim$x2[f2 != 1, ]) / ss,
                 n = c(10, 10), lambda = cvf$lambda, standardize = FALSE,
                 progress = FALSE)
  T1 <- cov(sim$x1[f1 == 1, ])
  T2 <- cov(sim$x2[f2 == 1, ])
  loss <- vapply(1:8, function(j) {
    D <- estimate_at(fold, j) / ss
    0.5 * sum(D * (T2 %*% D %*% T1)) - sum((T1 - T2) * D)
  }, 0)
  expect_equal(cvf$cvloss[1, ], loss)
})

test_that("de-biased estimates and standard errors match the dense construction", {
  sim <- wf_sim()
  fit <- wf_fit()
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  n1 <- 200
  n2 <- 250
  p <- 5
  D <- coef(fit)
  attr(D, "lambda") <- NULL
  Th1 <- solve(S1)
  Th2 <- solve(S2)
  ent <- which(upper.tri(D, diag = TRUE), arr.ind = TRUE)
  res <- debias(fit, entries = ent, theta = list(Th1, Th2), progress = FALSE)
  Omega <- 0.5 * (kronecker(Th1, Th2) + kronecker(Th2, Th1))
  G <- as.vector(0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2))
  W <- wf_dense_W(S1, S2, D, n1, n2)
  d <- ent[, 1] + p * (ent[, 2] - 1)
  deb <- D[ent] - drop(crossprod(Omega[, d], G))
  se <- sqrt(colSums(Omega[, d] * (W %*% Omega[, d])) / (n1 + n2))
  expect_equal(res$debiased, deb, tolerance = 1e-10)
  expect_equal(res$se, se, tolerance = 1e-10)
  expect_equal(res$lower, deb - qnorm(0.975) * se, tolerance = 1e-10)
  expect_equal(res$p.value, 2 * pnorm(-abs(deb) / se), tolerance = 1e-8)
  # (i, j) and (j, i) are the same parameter
  swap <- debias(fit, entries = ent[, 2:1], theta = list(Th1, Th2), progress = FALSE)
  expect_equal(swap$debiased, res$debiased, tolerance = 1e-12)
  expect_equal(swap$se, res$se, tolerance = 1e-10)
  # truncating the rows of M changes the variance; a count covering a whole
  # row (2p - 1 entries) changes nothing
  full <- debias(fit, entries = ent, theta = list(Th1, Th2), trunc = 2 * p - 1, progress = FALSE)
  expect_equal(full$se, res$se, tolerance = 1e-12)
  tr <- debias(fit, entries = ent, theta = list(Th1, Th2), trunc = 1, progress = FALSE)
  expect_true(all(is.finite(tr$se)) && any(abs(tr$se - res$se) > 1e-8))
})

test_that("matrices of the Matrix package are taken as ordinary matrices", {
  sim <- wf_sim()
  fit <- wf_fit()
  # data sparse and dense, covariances as a positive definite class
  fm <- dtrace(Matrix::Matrix(sim$x1, sparse = TRUE), Matrix::Matrix(sim$x2),
               nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_identical(all_estimates(fm), all_estimates(fit))
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  fc <- dtrace(Matrix::nearPD(S1)$mat, Matrix::Matrix(S2), n = c(200, 250),
               nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_equal(all_estimates(fc),
               all_estimates(dtrace(S1, S2, n = c(200, 250), nlambda = 12, eps = 1e-9,
                                    progress = FALSE)), tolerance = 1e-8)
  d0 <- debias(fit, entries = "support", progress = FALSE)
  dm <- debias(fit, entries = "support", progress = FALSE,
               theta = lapply(attr(d0, "theta"), Matrix::Matrix))
  expect_equal(dm$se, d0$se, tolerance = 1e-12)
})

test_that("the held-out loss of a sparse estimate equals its dense formula", {
  # both ways of forming <D, S2 D S1> (the quadratic form in the stored
  # entries while they are at most p, the sparse-dense products beyond),
  # the empty estimate, a diagonal one, and a dense matrix
  set.seed(9)
  p <- 12
  S1 <- crossprod(matrix(rnorm(40 * p), 40)) / 40
  S2 <- crossprod(matrix(rnorm(40 * p), 40)) / 40
  dense_loss <- function(D) 0.5 * sum(diag(D %*% S2 %*% D %*% S1)) - sum(diag((S1 - S2) %*% D))
  for (m in c(0, 1, 4, 6, 30, 78)) {
    up <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)[sample.int(78, m), , drop = FALSE]
    D <- mavrek:::sym_sparse(up[, 1], up[, 2], rnorm(m), p)
    ref <- dense_loss(as.matrix(D))
    expect_equal(mavrek:::dtrace_loss(S1, S2, D), ref, tolerance = 1e-12, label = sprintf("%d entries", m))
    expect_equal(mavrek:::dtrace_loss(S1, S2, as.matrix(D)), ref, tolerance = 1e-12)
  }
  D <- mavrek:::sym_sparse(1:p, 1:p, seq_len(p) / p, p)
  expect_equal(mavrek:::dtrace_loss(S1, S2, D), dense_loss(as.matrix(D)), tolerance = 1e-12)
})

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

test_that("methods print, summarise, plot and give intervals", {
  sim <- wf_sim()
  fit <- wf_fit()
  expect_output(print(fit), "p = 5 variables, n1 = 200, n2 = 250")
  s <- summary(fit)
  expect_s3_class(s, "summary.dtrace")
  expect_identical(nrow(s$path), 12L)
  expect_output(print(s), "Largest entries")
  expect_identical(attr(coef(fit), "lambda"), fit$lambda[fit$selected[["ic"]]])
  expect_identical(unname(coef(fit, lambda = fit$lambda[3])[, ]), estimate_at(fit, 3))
  ci <- confint(fit, parm = rbind(c(1, 2), c(2, 3)), level = 0.9, progress = FALSE)
  expect_identical(dim(ci), c(2L, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(ci), c("Delta[V1,V2]", "Delta[V2,V3]"))
  d <- debias(fit, entries = "support", progress = FALSE)
  expect_output(print(d), "De-biased D-trace estimates")
  expect_true(all(d$estimate != 0))
  # a result on the support says that the fit chose its entries; one on
  # all entries or on entries given does not
  expect_output(print(d), "Entries: the support of the estimate, chosen from the same data")
  chosen <- list(all = debias(fit, entries = "all", progress = FALSE),
                 given = debias(fit, entries = rbind(c(1, 2)), progress = FALSE))
  for (how in names(chosen)) {
    expect_identical(attr(chosen[[how]], "entries"), how)
    expect_false(any(grepl("support", capture.output(print(chosen[[how]])))), label = how)
  }
  expect_identical(attr(d, "entries"), "support")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("heatmap", "path", "ic")) expect_invisible(plot(fit, type = type))
  expect_invisible(plot(fit, truth = sim$Delta))
  expect_error(plot(fit, type = "cv"), "no cross-validation")
})

test_that("the simulated groups have the requested difference", {
  set.seed(9)
  s <- sim_diffnet(p = 12, n1 = 30, n2 = 40, nchange = 3, size = 0.4)
  expect_identical(dim(s$x1), c(30L, 12L))
  expect_identical(dim(s$x2), c(40L, 12L))
  expect_equal(s$Theta2 - s$Theta1, s$Delta)
  expect_identical(sum(s$Delta[upper.tri(s$Delta)] != 0), 3L)
  expect_true(all(abs(s$Delta[s$Delta != 0]) == 0.4))
  expect_gt(min(eigen(s$Theta2)$values), 0.1)
  # with |base| near 0.5 and many variables the chain itself has its
  # smallest eigenvalue below 0.1 (about 0.02 here): every valid base works
  for (k in c(0, 2)) {
    s <- sim_diffnet(p = 60, n1 = 3, n2 = 3, base = 0.49, nchange = k, size = 0.002)
    expect_equal(s$Theta2 - s$Theta1, s$Delta)
    expect_identical(sum(s$Delta[upper.tri(s$Delta)] != 0), as.integer(k))
    expect_gt(min(eigen(s$Theta2)$values), 0.01)
  }
})

test_that("cross-validation names the folds whose fits stopped short of the optimum", {
  # 3 training observations of 5 variables per fold: the fold's loss is
  # flat in many directions and its solver runs out of sweeps, while the
  # full data (6 observations) are fitted to the optimum
  sim <- wf_sim()
  folds <- list(rep(1:2, 3), rep(1:2, 3))
  for (solver in c("cd", "admm")) {
    w <- character()
    cv <- withCallingHandlers(
      cv_dtrace(sim$x1[1:6, ], sim$x2[1:6, ], foldid = folds, nlambda = 4,
                progress = FALSE, solver = solver),
      warning = function(cnd) {
        w <<- c(w, conditionMessage(cnd))
        invokeRestart("muffleWarning")
      })
    expect_length(w, 1L)
    expect_match(w, "stopped short of the optimum in folds? [12, ]+ \\(at [0-9, ]+ of 4 penalties", label = solver)
    if (solver == "cd") {
      # a fold's path ends where the solver exhausts its budget (it went on
      # through every denser penalty, each taking the whole budget): the
      # penalties it did not reach have no loss and are left out of the
      # selection, which is made among the others
      expect_match(w, "left out of the selection")
      gone <- colSums(is.na(cv$cvloss)) > 0
      expect_true(any(gone) && !all(gone))
      expect_true(all(is.na(cv$cvm[gone])))
      expect_equal(cv$cvm[!gone], colMeans(cv$cvloss[, !gone, drop = FALSE]))
      expect_false(gone[cv$lambda == cv$lambda.min])
      # the curve is drawn without the penalties left out
      grDevices::pdf(NULL)
      expect_no_error(plot(cv, type = "cv"))
      grDevices::dev.off()
    }
  }
})

test_that("an entry with a degenerate standard error gets no interval and no p-value", {
  z <- qnorm(0.975)
  w <- mavrek:::wald_columns(debiased = c(1, 1, 0, 1, NaN, -2),
                             se = c(0.5, 0, 0, Inf, 1, NaN), z = z)
  expect_identical(w$bad, c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  expect_equal(c(w$lower[1], w$upper[1], w$p.value[1]),
               c(1 - 0.5 * z, 1 + 0.5 * z, 2 * pnorm(-2)))
  expect_true(all(is.na(c(w$lower[-1], w$upper[-1], w$p.value[-1]))))
  # the adjustment counts only the entries that have a p-value
  expect_equal(p.adjust(w$p.value, "bonferroni")[1], w$p.value[1])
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
