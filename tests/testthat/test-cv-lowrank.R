# Cross-validation where the groups have fewer observations than variables:
# the full data and the folds on the low-rank route, checked against the
# dense route (forced with options(mavrek.lowrank = FALSE)) and against the
# held-out loss's formula on formed covariance matrices.

cv_route <- function(lowrank, ...) {
  old <- options(mavrek.lowrank = lowrank)
  on.exit(options(old))
  cv_dtrace(..., progress = FALSE)
}

# Two groups of p variables with n[1], n[2] observations and their folds
# (3, by position).
cv_case <- function(p, n, seed = 2) {
  set.seed(seed)
  sim <- sim_diffnet(p = p, n1 = n[1], n2 = n[2], nchange = 4, size = 0.6)
  sim$folds <- list(rep_len(1:3, n[1]), rep_len(1:3, n[2]))
  sim
}

test_that("cross-validation on the low-rank route selects as the dense route does", {
  # the full data and the folds on the low-rank route (equal groups and
  # unequal both ways), and the full data dense with low-rank folds
  # (n1 + n2 > p, the training rows of each fold <= p); penalties down to
  # where every fold has a finite minimum
  cases <- list(list(p = 60, n = c(25, 28)), list(p = 60, n = c(30, 22)),
                list(p = 60, n = c(26, 26)), list(p = 30, n = c(18, 18)))
  for (cs in cases) {
    sim <- cv_case(cs$p, cs$n)
    lab <- sprintf("p = %d, n = %d, %d", cs$p, cs$n[1], cs$n[2])
    lmax <- dtrace(sim$x1, sim$x2, nlambda = 2, progress = FALSE)$lambda_max
    lam <- exp(seq(log(lmax), log(0.65 * lmax), length.out = 8))
    expect_no_warning(lr <- cv_route(NULL, sim$x1, sim$x2, foldid = sim$folds, lambda = lam))
    expect_no_warning(de <- cv_route(FALSE, sim$x1, sim$x2, foldid = sim$folds, lambda = lam))
    full_lowrank <- sum(cs$n) <= cs$p
    expect_identical(unique(lr$work$method), if (full_lowrank) "lowrank" else "cd", label = lab)
    expect_identical(unique(de$work$method), "cd")
    expect_identical(lr$lambda.min, de$lambda.min, label = lab)
    expect_identical(lr$lambda.1se, de$lambda.1se, label = lab)
    expect_identical(lr$selected, de$selected, label = lab)
    expect_gt(length(unique(lr$cvm)), 4)
    expect_equal(lr$cvm, de$cvm, tolerance = 1e-8, label = lab)
    expect_equal(lr$cvsd, de$cvsd, tolerance = 1e-8, label = lab)
    expect_equal(lr$cvloss, de$cvloss, tolerance = 1e-8, label = lab)
    expect_equal(lr$path, de$path, tolerance = 1e-5, label = lab)
  }
})

test_that("the full-data fit of cross-validation is dtrace()'s, default path included", {
  # the default path, which on the low-rank route ends before a penalty
  # without a finite minimum; the folds' penalties below their own such
  # penalty have no loss and are left out of the selection
  for (cs in list(list(p = 60, n = c(25, 28)), list(p = 60, n = c(13, 16)))) {
    sim <- cv_case(cs$p, cs$n)
    cv <- suppressWarnings(cv_route(NULL, sim$x1, sim$x2, foldid = sim$folds, nlambda = 12))
    fit <- suppressWarnings(dtrace(sim$x1, sim$x2, nlambda = 12, progress = FALSE))
    for (nm in c("lambda", "path", "ic", "kkt", "nfalse", "edges", "work", "path_end")) {
      expect_identical(cv[[nm]], fit[[nm]], label = nm)
    }
    expect_identical(cv$selected[c("fdr", "ic")], fit$selected)
    expect_identical(cv$S1, fit$S1)
    expect_identical(ncol(cv$cvloss), length(fit$lambda))
    expect_false(is.na(cv$cvm[cv$lambda == cv$lambda.min]))
  }
})

test_that("a fold on the low-rank route is the fold's own fit, scored by the held-out loss's formula", {
  # the fold refitted from its training covariance matrices on the working
  # scale of the full data (the slow exact route), and its loss on the
  # held-out covariance matrices
  sim <- cv_case(60, c(30, 22), seed = 4)
  folds <- sim$folds
  lmax <- dtrace(sim$x1, sim$x2, nlambda = 2, progress = FALSE)$lambda_max
  lam <- exp(seq(log(lmax), log(0.65 * lmax), length.out = 8))
  cvf <- cv_route(NULL, sim$x1, sim$x2, foldid = folds, lambda = lam)
  ss <- outer(cvf$scale, cvf$scale)
  for (k in 1:3) {
    tr1 <- sim$x1[folds[[1]] != k, ]
    tr2 <- sim$x2[folds[[2]] != k, ]
    fold <- dtrace(cov(tr1) / ss, cov(tr2) / ss, n = c(nrow(tr1), nrow(tr2)),
                   lambda = lam, standardize = FALSE, progress = FALSE)
    expect_true(all(fold$kkt <= 1e-5))
    T1 <- cov(sim$x1[folds[[1]] == k, ])
    T2 <- cov(sim$x2[folds[[2]] == k, ])
    loss <- vapply(seq_along(lam), function(j) {
      D <- estimate_at(fold, j) / ss
      0.5 * sum(D * (T2 %*% D %*% T1)) - sum((T1 - T2) * D)
    }, 0)
    expect_equal(cvf$cvloss[k, ], loss, tolerance = 1e-8, label = sprintf("fold %d", k))
  }
})

test_that("the held-out loss from the held-out rows equals the loss on their covariance matrices", {
  # the empty estimate, a diagonal one, a few entries, every entry; data
  # in ordinary and in very large units (the estimate then in very small
  # ones), whose squares would overflow
  set.seed(9)
  p <- 12
  y1 <- matrix(rnorm(7 * p), 7)
  y2 <- matrix(rnorm(5 * p), 5) * rep(seq(0.5, 2, length.out = p), each = 5)
  up <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  ests <- list(empty = mavrek:::sym_sparse(integer(), integer(), numeric(), p),
               diagonal = mavrek:::sym_sparse(1:p, 1:p, seq_len(p) / p, p))
  for (m in c(1, 5, 78)) {
    at <- up[sample.int(78, m), , drop = FALSE]
    ests[[sprintf("%d entries", m)]] <- mavrek:::sym_sparse(at[, 1], at[, 2], rnorm(m), p)
  }
  T1 <- cov(y1)
  T2 <- cov(y2)
  ref <- vapply(ests, function(D) {
    D <- as.matrix(D)
    0.5 * sum(diag(D %*% T2 %*% D %*% T1)) - sum((T1 - T2) * D)
  }, 0)
  # (the loss is the same for the data times u and the estimate over u^2)
  for (u in c(1, 2^-500, 2^500)) {
    got <- mavrek:::heldout_losses(y1 * u, y2 * u, lapply(ests, function(D) D / u^2))
    expect_equal(got, ref, tolerance = 1e-12, label = sprintf("units %g", u))
    expect_identical(got[["empty"]], 0)
  }
})

test_that("the low-rank route refuses a variable constant in a training fold and names what stopped short", {
  set.seed(6)
  sim <- sim_diffnet(p = 40, n1 = 12, n2 = 12, nchange = 4, size = 0.6)
  folds <- list(rep_len(1:3, 12), rep_len(1:3, 12))
  xc <- sim$x2
  xc[folds[[2]] != 2, 7] <- 0.5
  err <- caught(cv_dtrace(sim$x1, xc, foldid = folds, progress = FALSE))
  expect_s3_class(err, "mavrek_error")
  expect_match(conditionMessage(err), "fold 2: variable\\(s\\) V7 constant in the training data of group 2")
  # 8 training observations of 40 variables per fold: below some penalty
  # the folds' loss has no finite minimum; those penalties have no loss,
  # are named and left out of the selection (the dense route's estimates
  # there are huge iterates, scored as if they were the folds')
  w <- character()
  cv <- withCallingHandlers(
    cv_dtrace(sim$x1, sim$x2, foldid = folds, lambda = exp(seq(log(1.4), log(0.3), length.out = 6)),
              progress = FALSE),
    warning = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
  expect_match(w, "stopped short of the optimum in folds? [123, ]+", all = FALSE)
  expect_match(w, "finds no finite minimum, and the penalties it does not reach are left out of the selection",
               all = FALSE)
  gone <- colSums(is.na(cv$cvloss)) > 0
  expect_true(any(gone) && !all(gone))
  expect_true(all(is.na(cv$cvm[gone])))
  expect_false(gone[cv$lambda == cv$lambda.min])
})

test_that("the low-rank folds give the same result under a multisession plan", {
  skip_if_sanitized()
  skip_on_os("windows")
  sim <- cv_case(60, c(25, 28))
  run <- function() {
    set.seed(1)
    suppressWarnings(cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8, progress = FALSE))
  }
  ref <- run()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  par <- run()
  expect_identical(par$foldid, ref$foldid)
  expect_identical(par$cvloss, ref$cvloss)
  expect_identical(par$path, ref$path)
})
