# The memory of dtrace(): the covariance input's checks in one working copy,
# the criterion's weights of the path from the data computed in its checks
# where their packed array does not fit, the size guard's plan, and the end
# of a dense path whose hand-off to the ADMM cannot fit.

# The previous check, in R: chol(pivot = TRUE) and the Schur complement
# formed whole.
psd_figures_ref <- function(S, tol) {
  p <- nrow(S)
  U <- suppressWarnings(chol(S, pivot = TRUE, tol = tol))
  r <- attr(U, "rank")
  if (r >= p) return(list(rank = r, worst = 0, low = 0))
  rest <- attr(U, "pivot")[(r + 1):p]
  C <- S[rest, rest, drop = FALSE] - crossprod(U[seq_len(r), (r + 1):p, drop = FALSE])
  list(rank = r, worst = max(abs(C)), low = min(diag(C)))
}

test_that("the compiled covariance check gives the figures of chol(pivot = TRUE) and the whole Schur complement", {
  set.seed(3)
  p <- 40
  X <- matrix(rnorm(60 * p), 60)
  e <- eigen(cov(X), symmetric = TRUE)
  from_values <- function(v) { S <- e$vectors %*% diag(v) %*% t(e$vectors); (S + t(S)) / 2 }
  cases <- list(
    full = cov(X),                                   # positive definite
    rank5 = cov(X[1:6, ]),                           # low rank, exactly symmetric
    single = cov(X[1:2, ]),                          # rank 1
    rounding = from_values(c(e$values[1:30], rep(0, 8), -1e-15, -1e-14)),
    indefinite = from_values(c(e$values[1:39], -0.05)),
    zero_col = { S <- cov(X); S[, 7] <- S[7, ] <- 0; S },
    one = matrix(2, 1, 1))
  for (nm in names(cases)) {
    S <- cases[[nm]]
    tol <- 1e-8 * max(diag(S)) / nrow(S)
    got <- mavrek:::call_cov_check(S, tol)
    expect_identical(got[c("rank", "worst", "low")], lapply(psd_figures_ref(S, tol), as.double),
                     label = nm)
    expect_true(got$exact, label = nm)
    expect_identical(got$asym, 0, label = nm)
    expect_identical(got$top, max(abs(S)), label = nm)
  }
  # the symmetry figures of a matrix off by roundings, and its symmetric part
  S <- cov(X)
  S[3, 5] <- S[3, 5] * (1 + 4e-16)
  S[9, 2] <- S[9, 2] * (1 - 3e-16)
  f <- mavrek:::call_cov_check(S)
  expect_false(f$exact)
  expect_identical(f$asym, max(abs(S - t(S))))
  expect_true(is.na(f$rank))
  expect_identical(mavrek:::check_cov(S, "x1", NULL), (S + t(S)) / 2)
  expect_identical(mavrek:::symmetric_part(S, block = 7L), (S + t(S)) / 2)
  # a symmetric matrix is returned as it is
  S <- cov(X)
  expect_identical(mavrek:::check_cov(S, "x1", NULL), S)
  # the routine refuses what it cannot check
  expect_error(mavrek:::call_cov_check(matrix(1, 2, 3)), "covCheck: 'S' must be a 2 x 2 matrix")
  expect_error(mavrek:::call_cov_check(matrix(c(1, NA, NA, 1), 2)), "covCheck: 'S' must be finite")
  expect_error(mavrek:::call_cov_check(diag(2), -1), "covCheck: 'tol' must be NULL or one finite number >= 0")
})

test_that("the low-rank path's weights computed in its checks equal the packed ones, bit for bit", {
  set.seed(11)
  p <- 60
  x1 <- matrix(rnorm(12 * p), 12)
  x2 <- matrix(rnorm(15 * p), 15)
  x2[, 1:3] <- x2[, 1:3] + 0.8 * x2[, 4:6]
  prob <- mavrek:::dtrace_problem(x1, x2, call = NULL, lowrank = TRUE)
  lr <- prob$lr
  expect_length(lr$icw, p * (p + 1) / 2)
  lam <- prob$set$lambda / lr$s
  packed <- mavrek:::call_lowrank_path(lr$Z1, lr$Z2, lam, 1e-6, 10, lr$icw)
  fly <- mavrek:::call_lowrank_path(lr$Z1, lr$Z2, lam, 1e-6, 10, c(12, 15))
  none <- mavrek:::call_lowrank_path(lr$Z1, lr$Z2, lam, 1e-6, 10, NULL)
  expect_identical(fly, packed)
  expect_true(all(packed$resid > 0))
  # the iterates do not depend on the weights (only the residual sums do)
  expect_identical(none[setdiff(names(none), "resid")], packed[setdiff(names(packed), "resid")])
  expect_error(mavrek:::call_lowrank_path(lr$Z1, lr$Z2, lam, 1e-6, 10, c(12, -1)),
               "'icw' as sample sizes must be two positive finite numbers, got 12 and -1")
  # dtrace() with the weights in the checks is the same fit
  lr$icw <- c(12, 15)
  a <- mavrek:::lowrank_path_fit(lr, prob$set$lambda, 1e-6)
  b <- mavrek:::lowrank_path_fit(prob$lr, prob$set$lambda, 1e-6)
  expect_identical(a, b)
})

test_that("the size guard's plan: packed weights where they take at most half the memory, else weights in the checks, else a refusal", {
  old <- options(mavrek.memory = NULL)
  on.exit(options(old))
  p <- 20000
  x1 <- matrix(0, 20, p); x2 <- matrix(0, 20, p)
  data <- 8 * 8 * 40 * p
  packed <- 8 * p * (p + 1) / 2
  block <- 48 * 1000^2
  plan_at <- function(bytes) {
    options(mavrek.memory = bytes)
    mavrek:::check_memory(x1, x2, NULL, TRUE, NULL)
  }
  expect_identical(plan_at(4 * 2^30), list(packed = TRUE, need = data + packed + block))
  expect_identical(plan_at(2^31), list(packed = FALSE, need = data + block))
  e <- expect_error(plan_at(50 * 2^20), class = "mavrek_error")
  expect_match(conditionMessage(e), "p = 20000 variables need about 95 MB of memory, more than the 50 MB available: fit fewer variables")
  # covariance input: six p x p matrices beyond the input, refused at once
  S <- diag(3000)
  options(mavrek.memory = 6 * 8 * 3000^2 - 1)
  t0 <- proc.time()[["elapsed"]]
  e <- expect_error(dtrace(S, S, n = c(50, 50)), class = "mavrek_error")
  expect_lt(proc.time()[["elapsed"]] - t0, 2)
  expect_match(conditionMessage(e), "p = 3000 variables need about 412 MB of memory, more than the 412 MB available")
})

test_that("a dense path whose hand-off to the ADMM cannot fit ends before it", {
  old <- options(mavrek.memory = NULL)
  on.exit(options(old))
  set.seed(4)
  p <- 30
  S1 <- cov(matrix(rnorm(20 * p), 20))
  S2 <- cov(matrix(rnorm(25 * p), 25))
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A <- mavrek:::call_scaled_pair(S1, S2, rep(1, p), s)
  lam <- max(abs(S1 - S2)) * exp(seq(0, log(0.3), length.out = 6))
  run <- function(bytes, memory_end = TRUE) {
    options(mavrek.memory = bytes)
    mavrek:::fit_path_scaled(A$A1, A$A2, s, lam, 1, 1e-6, handoff = 1e-9,
                             memory_end = memory_end)
  }
  need <- 8 * 8 * p^2
  full <- run(need)
  expect_length(full$path, 6)
  expect_true(any(full$work$method == "admm"))
  cut <- run(need - 1)
  done <- length(cut$path)
  expect_true(done >= 1 && done < 6)
  expect_identical(cut$path, full$path[seq_len(done)])
  expect_identical(cut$end[c("lambda", "status", "need")],
                   list(lambda = lam[done + 1], status = "memory", need = need))
  # without memory_end (refits, cross-validation's full data) the hand-off is made
  expect_identical(run(need - 1, memory_end = FALSE), full)
  # dtrace(): a path asked for ends with a warning, the default one with its end recorded
  expect_warning(l <- mavrek:::memory_cut(cut, lam, FALSE, NULL),
                 sprintf("needs about 0 MB of memory, more than the 0 MB available: the path ends after %d of 6 penalties", done))
  expect_identical(l, lam[seq_len(done)])
  expect_silent(mavrek:::memory_cut(cut, lam, TRUE, NULL))
  none <- list(path = list(), end = cut$end)
  expect_error(mavrek:::memory_cut(none, lam, TRUE, NULL), "give larger penalties or fewer variables",
               class = "mavrek_error")
})

test_that("covariance matrices given as they are, symmetric, are never copied", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  set.seed(8)
  x1 <- matrix(rnorm(80 * 20), 80)
  x2 <- matrix(rnorm(90 * 20), 90)
  S1 <- cov(x1); S2 <- cov(x2)
  named <- function(S) { dimnames(S) <- list(paste0("v", 1:20), paste0("v", 1:20)); S }
  for (case in list(list(S1, S2), list(named(S1), named(S2)))) {
    A <- case[[1]]; B <- case[[2]]
    tracemem(A); tracemem(B)
    out <- utils::capture.output(fit <- dtrace(A, B, n = c(80, 90), nlambda = 4, progress = FALSE))
    untracemem(A); untracemem(B)
    expect_false(any(grepl("tracemem", out)), info = paste(out, collapse = "\n"))
    expect_identical(fit$S1, A)
  }
})
