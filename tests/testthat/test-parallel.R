# The loops on the future framework: the same results under every plan for
# the same seed, progress signalled through progressr from the workers,
# fixed folds, and the folds that cannot be used.

# The progress signalled while evaluating expr: the total of the steps
# announced and the total of the updates, from the progressr conditions
# that reach the calling session (those of workers are relayed to it).
progress_of <- function(expr) {
  # progressr signals nothing in a non-interactive session unless asked to
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  announced <- done <- 0
  value <- withCallingHandlers(expr, progression = function(c) {
    if (identical(c$type, "initiate")) announced <<- announced + c$steps
    if (identical(c$type, "update")) done <<- done + c$amount
  })
  list(value = value, announced = announced, done = done)
}

sim_cv <- wf_groups(p = 5)

# A fit whose 1035 entries (p = 45) de-biased without the bootstrap are more
# than the smallest block (1000 entries), so that its blocks go to the
# workers; its precision estimates tuned once and kept in the fit for every
# plan.
blocks_fit <- function() {
  sim <- wf_groups(p = 45, n1 = 150, n2 = 150)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 4, lambda.min.ratio = 0.5, progress = FALSE)
  debias(fit, entries = cbind(1, 1), nboot = 0, progress = FALSE)
  fit
}

# The fits whose results must not depend on the plan, run under the current
# one: random numbers drawn in the elements, a cross-validation (with its
# progress) and de-biased intervals (one block, run in the calling session,
# and two blocks, sent to the workers).
under_plan <- function(fit_blocks) {
  set.seed(11)
  draws <- mavrek:::par_lapply(1:5, function(i) stats::runif(2), progress = FALSE)
  set.seed(5)
  cv <- progress_of(cv_dtrace(sim_cv$x1, sim_cv$x2, nfolds = 3, nlambda = 6))
  ci <- debias(cv$value, entries = "all", progress = FALSE)
  blocks <- progress_of(debias(fit_blocks, entries = "all", nboot = 0))
  pids <- function(local) {
    unlist(mavrek:::par_lapply(1:2, function(i) Sys.getpid(), progress = FALSE,
                               local = local))
  }
  list(draws = draws, cv = cv, ci = ci, blocks = blocks, pid = Sys.getpid(),
       worker_pids = pids(FALSE), local_pids = pids(TRUE))
}

test_that("results are identical under sequential, multisession and cluster plans", {
  skip_if_sanitized()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  fit_blocks <- blocks_fit()
  ref <- under_plan(fit_blocks)
  expect_true(all(ref$worker_pids == ref$pid))
  # one progress step per block of entries: two blocks
  expect_identical(c(ref$blocks$announced, ref$blocks$done), c(2, 2))
  # one step per penalty of the full-data fit and of each of the 3 folds
  expect_identical(c(ref$cv$announced, ref$cv$done), c(24, 24))
  plans <- list(multisession = function() future::plan(future::multisession, workers = 2),
                cluster = function() future::plan(future::cluster, workers = 2))
  for (nm in names(plans)) {
    plans[[nm]]()
    got <- under_plan(fit_blocks)
    # the work really left the calling session
    expect_false(any(got$worker_pids == got$pid), label = nm)
    # a job run locally stays in the calling session whatever the plan
    expect_true(all(got$local_pids == got$pid), label = nm)
    expect_identical(got$draws, ref$draws, label = nm)
    for (el in c("cvm", "cvsd", "cvloss", "path", "lambda", "foldid", "selected")) {
      expect_identical(got$cv$value[[el]], ref$cv$value[[el]], label = paste(nm, el))
    }
    expect_identical(c(got$cv$announced, got$cv$done), c(24, 24), label = nm)
    expect_identical(got$ci, ref$ci, label = nm)
    expect_identical(got$blocks, ref$blocks, label = nm)
  }
})

test_that("par_lapply keeps order, passes arguments and streams, and signals the steps asked for", {
  res <- progress_of(mavrek:::par_lapply(1:7, function(x, a) x + a, a = 10, steps = 3))
  expect_identical(res$value, as.list(11:17 + 0))
  expect_identical(c(res$announced, res$done), c(21, 21))
  # a function signalling its own steps
  inner <- progress_of(mavrek:::par_lapply(c(2, 5), function(x, step) {
    for (i in seq_len(x)) step()
    x
  }, inner = TRUE, total = 7))
  expect_identical(c(inner$announced, inner$done), c(7, 7))
  silent <- progress_of(mavrek:::par_lapply(1:3, identity, progress = FALSE))
  expect_identical(c(silent$announced, silent$done), c(0, 0))
  expect_identical(mavrek:::par_lapply(list(), identity), list())
  # a function of the package given by name (only the name travels to the
  # workers, which call their own copy), with and without progress
  m <- list(diag(c(4, 9)), diag(2))
  for (pr in c(TRUE, FALSE)) {
    byname <- progress_of(mavrek:::par_lapply(m, "dense_logdet", steps = 2, progress = pr))
    expect_identical(byname$value, lapply(m, mavrek:::dense_logdet))
    expect_identical(c(byname$announced, byname$done), if (pr) c(4, 4) else c(0, 0))
  }
  expect_error(mavrek:::par_lapply(1:2, "no_such_function"), "no_such_function")
  # each element has its own stream drawn from the caller's seed, whatever
  # the chunking, and the caller's stream moves on
  set.seed(3)
  a <- mavrek:::par_lapply(1:4, function(i) stats::rnorm(1), progress = FALSE)
  after <- stats::runif(1)
  set.seed(3)
  b <- mavrek:::par_lapply(1:4, function(i) stats::rnorm(1), chunk_size = 1, progress = FALSE)
  expect_identical(a, b)
  expect_identical(stats::runif(1), after)
  expect_identical(length(unique(unlist(a))), 4L)
})

test_that("fixed folds reproduce a fit and take both of glmnet-like forms", {
  set.seed(5)
  cvf <- cv_dtrace(sim_cv$x1, sim_cv$x2, nfolds = 3, nlambda = 6, progress = FALSE)
  f <- cvf$foldid
  expect_identical(lengths(f), c(200L, 250L))
  expect_true(all(table(f[[1]]) %in% c(66, 67)))
  again <- cv_dtrace(sim_cv$x1, sim_cv$x2, foldid = f, nlambda = 6)
  expect_identical(again$cvloss, cvf$cvloss)
  one <- cv_dtrace(sim_cv$x1, sim_cv$x2, foldid = c(f[[1]], f[[2]]), nlambda = 6)
  expect_identical(one$cvloss, cvf$cvloss)
  expect_identical(one$nfolds, 3L)
  # fold labels need not be drawn: contiguous blocks, 4 folds
  blocks <- list(rep(1:4, each = 50), rep(1:4, length.out = 250))
  cv4 <- cv_dtrace(sim_cv$x1, sim_cv$x2, foldid = blocks, nlambda = 6)
  expect_identical(dim(cv4$cvloss), c(4L, 6L))
  held <- sim_cv$x1[1:50, ]
  T1 <- cov(held)
  T2 <- cov(sim_cv$x2[blocks[[2]] == 1, ])
  # the folds are fitted on the working scale of the full data
  ss <- outer(cv4$scale, cv4$scale)
  fold <- dtrace(cov(sim_cv$x1[-(1:50), ]) / ss, cov(sim_cv$x2[blocks[[2]] != 1, ]) / ss,
                 n = c(150, 187), lambda = cv4$lambda, standardize = FALSE)
  loss <- vapply(1:6, function(j) {
    D <- estimate_at(fold, j) / ss
    0.5 * sum(D * (T2 %*% D %*% T1)) - sum((T1 - T2) * D)
  }, 0)
  expect_equal(cv4$cvloss[1, ], loss)
})

test_that("unusable folds stop with an error naming the fold or the argument", {
  x1 <- sim_cv$x1[1:30, ]
  x2 <- sim_cv$x2[1:30, ]
  f <- rep(1:3, 10)
  # variable 3 of group 2 varies only inside fold 2: constant when training
  # for fold 2, though not in the whole group
  xc <- x2
  xc[, 3] <- ifelse(f == 2, xc[, 3], 1)
  colnames(xc) <- colnames(x1) <- colnames(x2) <- paste0("g", 1:5)
  one_held <- list(f, replace(f, f == 3, 1:2))
  one_held[[2]][30] <- 3
  cases <- list(
    list("constant in a training fold", quote(cv_dtrace(x1, xc, foldid = list(f, f))),
         "fold 2: variable\\(s\\) g3 constant in the training data of group 2"),
    list("one held out", quote(cv_dtrace(x1, x2, foldid = one_held)),
         "fold 3 holds out 1 of the 30 observations of group 2"),
    list("a fold missing in a group", quote(cv_dtrace(x1, x2, foldid = list(f, c(rep(1, 28), 2, 2)))),
         "fold 3 holds out 0 of the 30 observations of group 2"),
    list("wrong length", quote(cv_dtrace(x1, x2, foldid = f)), "one vector over the 60 rows"),
    list("three vectors", quote(cv_dtrace(x1, x2, foldid = list(f, f, f))), "a list of two vectors"),
    list("fractional", quote(cv_dtrace(x1, x2, foldid = list(f / 2, f))), "folds of 'x1' must be 30 whole numbers"),
    list("NA", quote(cv_dtrace(x1, x2, foldid = list(f, replace(f, 4, NA)))), "folds of 'x2'"),
    list("one fold", quote(cv_dtrace(x1, x2, foldid = list(rep(1, 30), rep(1, 30)))), "at least 2 folds"),
    list("nfolds disagrees", quote(cv_dtrace(x1, x2, nfolds = 5, foldid = list(f, f))),
         "'nfolds' is 5 but 'foldid' numbers 3 folds"),
    list("progress NA", quote(cv_dtrace(x1, x2, progress = NA)), "'progress' must be TRUE or FALSE")
  )
  expect_refusals(cases, match = "regex", class = c("mavrek_error", "error", "condition"))
  # the same constant variable in randomly drawn folds is caught whenever
  # a training fold misses the observations where it varies
  xr <- x2
  xr[, 4] <- c(rep(0, 29), 1)
  err <- caught(cv_dtrace(x1, xr, nfolds = 3))
  expect_match(conditionMessage(err), "fold [1-3]: variable\\(s\\) g4 constant in the training data of group 2")
})

test_that("a fold's matrices are the same whether sent or formed where it is fitted", {
  # cv_tasks() sends the data when they are the smaller load and the
  # covariances otherwise: the number of workers decides, not the result
  set.seed(5)
  sm <- sim_diffnet(p = 20, n1 = 40, n2 = 50, nchange = 2)
  prob <- mavrek:::dtrace_problem(sm$x1, sm$x2, NULL, nlambda = 5,
                                  progress = FALSE, call = NULL)
  g <- mavrek:::working_groups(prob)
  folds <- mavrek:::cv_folds(3, NULL, TRUE, prob$g, NULL)
  by_data <- mavrek:::cv_tasks(g, folds, NULL, workers = 1)
  by_cov <- mavrek:::cv_tasks(g, folds, NULL, workers = 1e6)
  expect_false(is.null(by_data$data))
  expect_null(by_cov$data)
  expect_identical(lengths(by_data$tasks[-1]), rep(1L, 3))
  fits <- lapply(list(by_data, by_cov), function(w) {
    lapply(w$tasks, mavrek:::cv_task_fit, lambda = prob$set$lambda, rho = prob$set$rho,
           eps = prob$set$eps, step = NULL, data = w$data)
  })
  expect_identical(fits[[1]], fits[[2]])
  expect_identical(mavrek:::fold_covariances(by_data$data, 2L), by_cov$tasks[[3]])
  # a variable constant in a training fold is refused on both ways
  xc <- g
  xc$x2[folds$f2 != 1, 2] <- 1
  for (w in c(1, 1e6)) {
    expect_error(mavrek:::cv_tasks(xc, folds, NULL, workers = w),
                 "fold 1: variable\\(s\\) V2 constant in the training data of group 2")
  }
})

test_that("a held-out loss that is not finite is reported, never averaged in", {
  lambda <- c(1, 0.5, 0.25, 0.1)
  loss <- rbind(c(0, -1, -2, -1.5), c(0, -1.2, -2.2, -1), c(0, -0.8, -1.9, -1.2))
  ok <- mavrek:::cv_curve(loss, lambda, NULL)
  expect_identical(ok$imin, 3L)
  expect_equal(ok$cvm, colMeans(loss))
  bad <- loss
  bad[2, 3] <- NaN
  bad[3, 4] <- Inf
  expect_warning(cur <- mavrek:::cv_curve(bad, lambda, NULL),
                 "fold 2 at 1 penalty \\(lambda = 0.25\\); fold 3 at 1 penalty \\(lambda = 0.1\\)")
  expect_identical(is.na(cur$cvm), c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(cur$imin, 2L)
  expect_identical(cur$i1se, 2L)
  allbad <- loss
  allbad[1, ] <- -Inf
  expect_error(mavrek:::cv_curve(allbad, lambda, NULL), "not finite at every penalty: fold 1 at 4 penalties",
               class = "mavrek_error")
})
