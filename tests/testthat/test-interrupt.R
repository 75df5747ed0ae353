# Ctrl-C during the long loops of the package: each case runs a call of
# many seconds in a child R session and interrupts it after about a second
# (see helper-interrupt.R). The call must stop within two seconds of the
# signal and leave a session that runs the next call; under a plan of
# background workers the workers that were computing must be stopped too,
# not left running elements nobody will collect.

# Two groups with fewer observations than variables, whose paths are slow
# to the end (singular covariance matrices, tight tolerances).
long_data <- quote({
  set.seed(1); p <- 150; n <- 120
  S1 <- cov(matrix(rnorm(n * p), n)); S2 <- cov(matrix(rnorm(n * p), n))
  x1 <- matrix(rnorm(60 * 120), 60); x2 <- matrix(rnorm(60 * 120), 60)
  # (cross-validation from x1, x2 on the covariance matrices; xl1, xl2 for
  # its route from the data, whose fits take seconds only at large p)
  xl1 <- matrix(rnorm(60 * 1500), 60); xl2 <- matrix(rnorm(60 * 1500), 60)
  small <- function() dtrace(S1[1:6, 1:6], S2[1:6, 1:6], n = c(n, n), nlambda = 6, progress = FALSE)
  ref <- small()
})

test_that("an interrupt stops each path solver and cross-validation within two seconds", {
  skip_if_sanitized()
  skip_on_os("windows")
  cases <- list(
    list("coordinate-descent path",
         quote(dtrace(S1, S2, n = c(n, n), lambda.min.ratio = 0.02, eps = 1e-10, progress = FALSE))),
    list("warm-started ADMM path",
         quote(mavrek:::call_admm_path(S1, S2, max(abs(S1 - S2)) * c(0.5, 0.2, 0.1, 0.05),
                                       TRUE, 1e-12, 100000L))),
    list("solver = \"admm\"",
         quote(dtrace(S1[1:100, 1:100], S2[1:100, 1:100], n = c(n, n), lambda.min.ratio = 0.01,
                      nlambda = 200, eps = 1e-12, solver = "admm", progress = FALSE))),
    list("cross-validation, sequential",
         quote(cv_dtrace(x1, x2, nfolds = 3, lambda.min.ratio = 0.02, nlambda = 60,
                         eps = 1e-9, progress = FALSE)), 1, FALSE),
    # on the route from the data: in the full-data path (in the calling
    # session), and a few seconds on, in the folds' paths
    list("cross-validation from the data, full data",
         quote(cv_dtrace(xl1, xl2, nfolds = 3, progress = FALSE)), 1, NULL),
    list("cross-validation from the data, folds",
         quote(cv_dtrace(xl1, xl2, nfolds = 3, progress = FALSE)), 4, NULL)
  )
  for (cs in cases) {
    # (mavrek.lowrank = FALSE keeps the covariance matrices, whose paths
    # at this size take many seconds)
    long <- if (length(cs) > 3 && isFALSE(cs[[4]])) {
      bquote({ options(mavrek.lowrank = FALSE); .(cs[[2]]) })
    } else cs[[2]]
    res <- interrupt_child(long_data, long, quote(stopifnot(identical(small()$path, ref$path))),
                           after = if (length(cs) > 2) cs[[3]] else 1)
    expect_interrupted(res, label = cs[[1]])
  }
})

test_that("an interrupted cross-validation under two multisession workers stops them and the next call runs", {
  skip_if_sanitized()
  skip_on_os("windows")
  # (on the covariance matrices: the folds' paths at this size take many
  # seconds there)
  setup <- c(deparse(long_data), "options(mavrek.lowrank = FALSE)",
             "future::plan(future::multisession, workers = 2)",
             "warm <- cv_dtrace(x1[, 1:5], x2[, 1:5], nfolds = 3, nlambda = 5, progress = FALSE)",
             "workers <- mavrek:::plan_worker_pids()")
  check <- quote({
    # the workers that computed the interrupted call: stopped, not left
    # running (a process that has exited may take a moment to go)
    t0 <- Sys.time()
    while (any(vapply(workers, mavrek:::pid_running, NA)) && Sys.time() - t0 < 3) Sys.sleep(0.05)
    list(stopped = !any(vapply(workers, mavrek:::pid_running, NA)), n = length(workers),
         same = identical(again_cv$cvm, warm$cvm))
  })
  again <- quote(again_cv <- cv_dtrace(x1[, 1:5], x2[, 1:5], foldid = warm$foldid, nlambda = 5,
                                       progress = FALSE))
  res <- interrupt_child(setup, quote(cv_dtrace(x1, x2, nfolds = 3, lambda.min.ratio = 0.02,
                                                nlambda = 60, eps = 1e-9, progress = FALSE)),
                         again, check, after = 1.5)
  expect_interrupted(res, label = "multisession cross-validation")
  expect_identical(res$checked, list(stopped = TRUE, n = 2L, same = TRUE))
  # the next call did not wait for the interrupted one's elements
  expect_lt(res$again_seconds, 15)
})

# Data for the inference loops: the precision estimates' tuning at p = 2500
# (several seconds of graphical-lasso sweeps), and a fit at p = 150 whose
# de-biasing of all entries and bootstrap maxima take many seconds once the
# precision estimates are known (computed in the setup, not timed).
inference_data <- quote({
  set.seed(2); p <- 150; n <- 300
  x1 <- matrix(rnorm(n * p), n); x2 <- matrix(rnorm(n * p), n)
  fit <- dtrace(x1, x2, progress = FALSE)
  warm <- debias(fit, entries = cbind(1, 2), nboot = 0, progress = FALSE)
  S <- cov(matrix(rnorm(200 * 2500), 200))
  small <- function() debias(fit, entries = cbind(1:3, 1:3), theta = warm, nboot = 50,
                             progress = FALSE)
  ref <- small()
})

test_that("an interrupt stops the precision tuning, the de-biasing and the bootstrap within two seconds", {
  skip_if_sanitized()
  skip_on_os("windows")
  cases <- list(
    list("graphical-lasso tuning of a precision estimate",
         quote(mavrek:::tune_glasso(S, 200, nrho = 40))),
    list("de-biasing of every entry, empirical variance",
         quote(debias(fit, entries = "all", theta = warm, nboot = 0, variance = "empirical",
                      progress = FALSE))),
    list("Welch bootstrap maxima",
         quote(debias(fit, entries = "all", theta = warm, nboot = 100000, progress = FALSE))),
    list("bootstrap-t maxima",
         quote(debias(fit, entries = "all", theta = warm, nboot = 50000, bootstrap = "t",
                      progress = FALSE)))
  )
  for (cs in cases) {
    res <- interrupt_child(inference_data, cs[[2]],
                           quote(stopifnot(identical(small()$p.value, ref$p.value))))
    expect_interrupted(res, label = cs[[1]])
  }
})

test_that("an interrupt stops the dense product of the exact inverse within two seconds", {
  skip_if_sanitized()
  skip_on_os("windows")
  setup <- quote({
    set.seed(3)
    A <- matrix(rnorm(3000 * 3000), 3000)
    small <- function() mavrek:::call_dense_product(A[1:3, 1:4], A[1:4, 1:2])
    before <- small()
  })
  res <- interrupt_child(setup, quote(mavrek:::call_dense_product(A, A)),
                         again = quote(after <- small()), check = quote(identical(before, after)))
  expect_interrupted(res, label = "denseProduct")
  expect_true(isTRUE(res$checked))
})

