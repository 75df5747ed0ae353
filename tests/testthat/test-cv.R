# Cross-validation: the held-out loss and its curve against their formulas,
# and the folds whose fits stop short of the optimum. (Its parallel work
# and fixed folds are tested in test-parallel.R.)

test_that("cross-validation follows its formula: the held-out loss of a fold recomputed", {
  sim <- wf_sim()
  set.seed(5)
  cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8, progress = FALSE)
  expect_s3_class(cvf, c("cv_dtrace", "dtrace"))
  expect_identical(dim(cvf$cvloss), c(3L, 8L))
  expect_equal(cvf$cvm, colMeans(cvf$cvloss))
  expect_identical(cvf$lambda.min, cvf$lambda[which.min(cvf$cvm)])
  expect_gte(cvf$lambda.1se, cvf$lambda.min)
  expect_identical(attr(coef(cvf), "lambda"), cvf$lambda.1se)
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
