# The whole path: the coordinate-descent solver (_mavrek_cdPathDtl) against
# the ADMM, its optimality checks, the sparse storage of the path and its
# readers, the unpenalised diagonal, and interrupts; the warm-started ADMM
# path (_mavrek_admmPathDtl) against tight references, its warm starts, the
# hand-off from coordinate descent, its refusals and interrupts.

# Two groups with a chain-graph precision matrix Theta1 and Theta2 =
# Theta1 + Delta, Delta "sparse" (a few entries) or "dense" (every entry
# small); n1, n2 observations.
path_groups <- function(p, n1, n2, kind = c("sparse", "dense"), seed = 1) {
  kind <- match.arg(kind)
  set.seed(seed)
  Theta1 <- diag(p)
  Theta1[cbind(1:(p - 1), 2:p)] <- Theta1[cbind(2:p, 1:(p - 1))] <- 0.3
  Delta <- matrix(0, p, p)
  if (kind == "sparse") {
    at <- sample(which(upper.tri(Delta)), 4)
    Delta[at] <- 0.3 * sample(c(-1, 1), 4, TRUE)
  } else {
    Delta[upper.tri(Delta)] <- rnorm(p * (p - 1) / 2, sd = 0.4 / p)
  }
  Delta <- Delta + t(Delta)
  Theta2 <- Theta1 + Delta
  draw <- function(n, Theta) {
    matrix(rnorm(n * p), n) %*% backsolve(chol(Theta), diag(p), transpose = TRUE)
  }
  list(x1 = draw(n1, Theta1), x2 = draw(n2, Theta2))
}

# The package's optimality check (a helper of the solver tests has the name).
kkt_of <- get("kkt_violation", asNamespace("mavrek"))

# Penalised objective of the D-trace loss.
path_objective <- function(S1, S2, D, lambda, penalize.diagonal = TRUE) {
  w <- matrix(1, nrow(D), ncol(D))
  if (!penalize.diagonal) diag(w) <- 0
  0.5 * sum(D * (S2 %*% D %*% S1)) - sum((S1 - S2) * D) + lambda * sum(w * abs(D))
}

# A tight ADMM estimate at one penalty, started from `D0`.
admm_reference <- function(S1, S2, lambda, D0, eps = 1e-12) {
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- S1 / s
  A2 <- S2 / s
  e2 <- eigen(A2, symmetric = TRUE)
  e1 <- eigen(A1, symmetric = TRUE)
  C1 <- 1 / (outer(e2$values, e1$values) + 2)
  call_solver(D0 * s, A1, A2, 1L, C1, t(C1), e1$vectors, e2$vectors, eps,
              2 * lambda / s) / s
}

test_that("coordinate descent and the ADMM reach the same optimum", {
  # n < p: both covariance matrices singular, the loss flat in many
  # directions; the path is stopped at half of lambda_max, below which both
  # solvers can need more than their budgets at these sizes
  cases <- expand.grid(p = c(20, 40), ratio = c(0.7, 2), kind = c("sparse", "dense"),
                       stringsAsFactors = FALSE)
  # one group's covariance singular, the other not
  cases <- rbind(cases, data.frame(p = 30, ratio = NA, kind = "sparse"))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    n1 <- if (is.na(cs$ratio)) 20 else cs$ratio * cs$p
    n2 <- if (is.na(cs$ratio)) 90 else cs$ratio * cs$p
    g <- path_groups(cs$p, n1, n2, cs$kind, seed = r)
    lab <- sprintf("p = %d, n = (%d, %d), %s", cs$p, n1, n2, cs$kind)
    fit <- dtrace(g$x1, g$x2, nlambda = 10, progress = FALSE, standardize = FALSE,
                  lambda.min.ratio = if (is.na(cs$ratio)) NULL else if (cs$ratio < 1) 0.5 else 0.05)
    expect_identical(fit$solver, "cd")
    S1 <- unname(fit$S1)
    S2 <- unname(fit$S2)
    for (k in c(4, 7, 10)) {
      D <- estimate_at(fit, k)
      lam <- fit$lambda[k]
      expect_lt(kkt_of(S1, S2, D, lam), 1e-5, label = paste(lab, k))
      expect_equal(fit$kkt[k], kkt_of(S1, S2, D, lam), tolerance = 1e-3,
                   label = paste(lab, k))
      ref <- admm_reference(S1, S2, lam, D)
      fr <- path_objective(S1, S2, ref, lam)
      gap <- (path_objective(S1, S2, D, lam) - fr) / abs(fr)
      expect_lt(gap, 1e-8, label = paste(lab, "objective gap at", k))
    }
    # the information criterion from the compiled residual sums is the one
    # computed from the stored estimates
    expect_equal(fit$ic, ic_path(S1, S2, fit$n1, fit$n2, fit$path, fit$gamma)$ic,
                 tolerance = 1e-8, label = lab)
  }
})

test_that("the solvers agree along a whole path, at a larger p", {
  skip_if_sanitized()
  g <- path_groups(80, 160, 160, "sparse", seed = 3)
  cd <- dtrace(g$x1, g$x2, nlambda = 8, lambda.min.ratio = 0.2, standardize = FALSE,
               progress = FALSE)
  ad <- dtrace(g$x1, g$x2, nlambda = 8, lambda.min.ratio = 0.2, eps = 1e-9, standardize = FALSE,
               solver = "admm", progress = FALSE)
  expect_identical(ad$solver, "admm")
  expect_identical(cd$df, ad$df)
  S1 <- unname(cd$S1)
  S2 <- unname(cd$S2)
  for (k in seq_along(cd$lambda)) {
    oc <- path_objective(S1, S2, estimate_at(cd, k), cd$lambda[k])
    oa <- path_objective(S1, S2, estimate_at(ad, k), cd$lambda[k])
    expect_lte(oc - oa, 1e-8 * abs(oa))
  }
  expect_lt(max(cd$kkt), 1e-5)
})

test_that("penalties at or above lambda_max give the exact zero with either solver", {
  g <- path_groups(15, 60, 60, "sparse", seed = 4)
  lmax <- max(abs(cov(g$x1) - cov(g$x2)))
  for (solver in c("cd", "admm")) {
    fit <- dtrace(g$x1, g$x2, lambda = c(2 * lmax, lmax, 0.5 * lmax), solver = solver, standardize = FALSE,
                  progress = FALSE)
    expect_identical(estimate_at(fit, 1), matrix(0, 15, 15), label = solver)
    expect_identical(estimate_at(fit, 2), matrix(0, 15, 15), label = solver)
    expect_identical(fit$df[1:2], c(0, 0), label = solver)
    expect_gt(fit$df[3], 0)
  }
})

test_that("with a free diagonal, penalties from lambda_max up give the exact diagonal estimate", {
  # Coordinate descent reaches that estimate only to its tolerance, and the
  # entry whose gradient is at lambda_max is then on the edge of entering:
  # a residue of about 1e-7 stayed in it on this sample, counted as an edge
  # (df p + 1) and raised the criterion of the first penalty by its price.
  set.seed(1)
  sim <- sim_diffnet(p = 5, n1 = 200, n2 = 250, nchange = 2)
  for (std in c(FALSE, TRUE)) {
    fit <- dtrace(sim$x1, sim$x2, nlambda = 12, standardize = std,
                  penalize.diagonal = FALSE, progress = FALSE)
    up <- dtrace(sim$x1, sim$x2, lambda = fit$lambda_max * c(2, 1),
                 standardize = std, penalize.diagonal = FALSE, progress = FALSE)
    D <- estimate_at(fit, 1)
    expect_identical(D[row(D) != col(D)], rep(0, 20))
    expect_identical(fit$df[1], 5)
    expect_gt(fit$df[2], 5)
    expect_lt(max(fit$kkt[1], up$kkt), 1e-12)
    expect_identical(estimate_at(up, 1), D)
    expect_identical(estimate_at(up, 2), D)
    # the diagonal zeroes the diagonal of the gradient (data units)
    G <- dtrace_grad(fit$S1, fit$S2, D)
    expect_lt(max(abs(diag(G))), 1e-12 * max(abs(fit$S1 - fit$S2)))
    # the criterion of the first penalty is that of D, recomputed
    ic <- ic_path(fit$S1, fit$S2, 200, 250, list(D), fit$gamma)
    expect_equal(fit$ic[1], ic$ic, tolerance = 1e-8)
  }
})

test_that("an unpenalised diagonal is fitted exactly", {
  g <- path_groups(12, 50, 70, "sparse", seed = 5)
  S1 <- cov(g$x1)
  S2 <- cov(g$x2)
  lmax <- max(abs(S1 - S2))
  lam <- lmax * c(3, 0.6, 0.2)
  fit <- fit_path(S1, S2, lam, 1L, 1e-9, penalize.diagonal = FALSE)
  for (k in seq_along(lam)) {
    D <- as.matrix(fit$path[[k]])
    expect_lt(kkt_of(S1, S2, D, lam[k], penalize.diagonal = FALSE), 1e-8)
    expect_lt(fit$kkt[k], 1e-8)
    expect_true(all(diag(D) != 0))
  }
  # above every off-diagonal threshold only the diagonal d is left; its
  # gradient sum_m S2_im S1_im d_m - (S1 - S2)_ii vanishes
  D <- as.matrix(fit$path[[1]])
  expect_identical(D[upper.tri(D)], numeric(66))
  expect_equal(diag(D), solve(S1 * S2, diag(S1) - diag(S2)), tolerance = 1e-8)
  # the penalised diagonal differs
  pen <- fit_path(S1, S2, lam, 1L, 1e-9)
  expect_false(isTRUE(all.equal(as.matrix(pen$path[[3]]), as.matrix(fit$path[[3]]))))
  expect_error(fit_path(S1, S2, lam, 1L, 1e-9, solver = "admm", penalize.diagonal = FALSE),
               "penalises the diagonal")
})

test_that("the solvers' scaled covariance matrices are those of the R expressions, bit for bit", {
  set.seed(12)
  for (p in c(1, 7, 40)) {
    X <- matrix(stats::rnorm(3 * p * p), 3 * p)
    S1 <- crossprod(X) / 7
    S2 <- crossprod(X[, rev(seq_len(p)), drop = FALSE]) / 3
    # one triangle off by rounding, as a product can leave it
    S1[upper.tri(S1)] <- S1[upper.tri(S1)] * (1 + 2^-50)
    dimnames(S1) <- list(paste0("v", seq_len(p)), paste0("v", seq_len(p)))
    for (sc in list(rep(1, p), stats::runif(p, 1e-3, 1e3))) {
      s <- stats::runif(1, 0.1, 10)
      r <- call_scaled_pair(S1, S2, sc, s)
      ss <- outer(sc, sc)
      for (k in 1:2) {
        A <- unname(list(S1, S2)[[k]]) / ss / s
        expect_identical(r[[k]], (A + t(A)) / 2, label = sprintf("A%d, p = %d", k, p))
      }
      expect_identical(r$diff, max(abs(unname(S1) / ss - S2 / ss)), label = sprintf("diff, p = %d", p))
    }
  }
  bad <- list(
    list(quote(call_scaled_pair(S1[, 1:3], S2, rep(1, 40), 1)), "'S1' must be a square matrix"),
    list(quote(call_scaled_pair(S1, S2[1:3, 1:3], rep(1, 40), 1)), "'S2' must be 40 x 40 like 'S1'"),
    list(quote(call_scaled_pair(S1, replace(S2, 5, NaN), rep(1, 40), 1)), "'S2' must have finite entries"),
    list(quote(call_scaled_pair(S1, S2, rep(1, 39), 1)), "'scale' must be a double vector of 40 values"),
    list(quote(call_scaled_pair(S1, S2, replace(rep(1, 40), 3, 0), 1)), "'scale' must be positive and finite, got 0 at position 3"),
    list(quote(call_scaled_pair(S1, S2, rep(1, 40), 0)), "'s' must be a number > 0"),
    list(quote(call_scaled_pair(S1, S2, rep(1, 40), c(1, 2))), "'s' must be a single number"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("the path from the data is the one of the working-scale matrices as R forms them", {
  # the reference: the working-scale copies, their symmetrised quotients
  # and the criterion's weights as a p x p matrix, all formed in R
  ref_path <- function(fit) {
    w <- working_cov(fit$S1, fit$S2, fit$scale)
    s <- (mean(diag(w$S1)) + mean(diag(w$S2))) / 2
    A1 <- unname(w$S1) / s
    A2 <- unname(w$S2) / s
    icw <- ic_weights(w$S1, w$S2, fit$n1, fit$n2, work_unit(w$S1, w$S2))
    r <- cd_path_fit((A1 + t(A1)) / 2, (A2 + t(A2)) / 2, s, fit$lambda, fit$rho, fit$eps, NULL,
                     fit$penalize.diagonal, icw, cd_handoff_work, FALSE)
    list(lambda_max = if (fit$penalize.diagonal) max(abs(w$S1 - w$S2)) else
           max_lambda(w$S1, w$S2, FALSE),
         path = lapply(to_data_units(r$path, fit$scale), function(D) unname(as.matrix(D))),
         ic = ic_path(w$S1, w$S2, fit$n1, fit$n2, r$path, fit$gamma, r$resid)$ic)
  }
  g <- path_groups(30, 80, 70, "sparse", seed = 41)
  named <- lapply(list(g$x1, g$x2), function(x) { colnames(x) <- paste0("g", 1:30); x * 1e3 })
  cases <- list(
    list("standardised", function() dtrace(g$x1, g$x2, nlambda = 12, progress = FALSE)),
    list("data units, named", function() dtrace(named[[1]], named[[2]], standardize = FALSE,
                                                nlambda = 12, progress = FALSE)),
    list("diagonal free", function() dtrace(g$x1, g$x2, penalize.diagonal = FALSE, nlambda = 12,
                                            progress = FALSE)),
    list("covariance input", function() dtrace(cov(named[[1]]), cov(named[[2]]), n = c(80, 70),
                                               nlambda = 12, progress = FALSE)))
  for (cs in cases) {
    fit <- cs[[2]]()
    ref <- ref_path(fit)
    expect_identical(fit$lambda_max, ref$lambda_max, label = cs[[1]])
    expect_identical(lapply(fit$path, function(D) unname(as.matrix(D))), ref$path, label = cs[[1]])
    expect_equal(fit$ic, ref$ic, tolerance = 1e-12, label = cs[[1]])
  }
})

test_that("the path is stored sparse and read back through its accessors", {
  g <- path_groups(25, 100, 100, "sparse", seed = 6)
  fit <- dtrace(g$x1, g$x2, nlambda = 8, progress = FALSE)
  expect_true(all(vapply(fit$path, inherits, NA, "dgCMatrix")))
  dense <- lapply(seq_along(fit$lambda), function(k) estimate_at(fit, k))
  expect_identical(vapply(fit$path, function(D) sum(D != 0), 0),
                   vapply(dense, function(D) sum(D != 0), 0))
  expect_identical(fit$df, vapply(dense, function(D) sum(D[upper.tri(D, TRUE)] != 0), 0))
  # the coefficient paths, against the dense array the path used to be
  arr <- array(unlist(dense), c(25, 25, 8))
  up <- which(upper.tri(diag(25)))
  ref <- matrix(arr, ncol = 8)[up, , drop = FALSE]
  ref <- ref[rowSums(ref != 0) > 0, , drop = FALSE]
  expect_identical(path_coefs(fit), ref)
  # a path stored as an array (an older fit) is still read
  old <- fit
  old$path <- arr
  expect_identical(estimate_at(old, 5), dense[[5]])
  expect_identical(path_coefs(old), ref)
  # the work of the solver is recorded per penalty
  expect_identical(names(fit$work), c("method", "sweeps", "moves", "passes", "rho"))
  expect_true(all(fit$work$passes >= 1))
  # cross-validation runs the same solver on the folds
  set.seed(2)
  cvf <- cv_dtrace(g$x1, g$x2, nfolds = 3, nlambda = 6, progress = FALSE)
  set.seed(2)
  cva <- cv_dtrace(g$x1, g$x2, nfolds = 3, nlambda = 6, solver = "admm", eps = 1e-9,
                   progress = FALSE)
  expect_identical(cva$solver, "admm")
  expect_equal(cvf$cvloss, cva$cvloss, tolerance = 1e-5)
})

test_that("bad solver settings and bad compiled-path arguments are refused", {
  g <- path_groups(5, 30, 30, "sparse", seed = 7)
  for (bad in list("glmnet", NA_character_, 1, c("admm", "cd", "x"))) {
    e <- caught(dtrace(g$x1, g$x2, solver = bad, progress = FALSE))
    expect_s3_class(e, "mavrek_error")
    expect_match(conditionMessage(e), "'solver' must be one of \"cd\", \"admm\", got ")
  }
  S <- cov(g$x1)
  T <- cov(g$x2)
  cd <- function(S1 = S, S2 = T, lambda = c(0.2, 0.1), pd = TRUE, tol = 1e-6,
                 sweeps = 100L, icw = NULL, work = 0, progress = NULL) {
    mv("cdPathDtl", S1, S2, lambda, pd, tol, sweeps, icw, work, progress)
  }
  asym <- S
  asym[1, 2] <- asym[1, 2] + 1e-3
  negd <- S
  negd[3, 3] <- -1
  cases <- list(
    list(quote(cd(S1 = S[, 1:4])), "'S1' must be a square matrix"),
    list(quote(cd(S1 = matrix(1L, 5, 5))), "'S1' must be a double matrix"),
    list(quote(cd(S2 = T[1:4, 1:4])), "'S2' must be 5 x 5 like 'S1'"),
    list(quote(cd(S2 = asym)), "'S2' must be symmetric, \\[2, 1\\] differs"),
    list(quote(cd(S1 = negd)), "'S1' must have a nonnegative diagonal"),
    list(quote(cd(S1 = replace(S, 7, NaN))), "'S1' must have finite entries"),
    list(quote(cd(lambda = numeric(0))), "'lambda' must be a double vector"),
    list(quote(cd(lambda = c(0.1, 0))), "'lambda' must be positive and finite, got 0 at position 2"),
    list(quote(cd(lambda = 1L)), "'lambda' must be a double vector"),
    list(quote(cd(pd = NA)), "'penalize_diagonal' must be TRUE or FALSE"),
    list(quote(cd(tol = 0)), "'tol' must be a number > 0"),
    list(quote(cd(tol = "a")), "'tol' must be a single number"),
    list(quote(cd(sweeps = 0L)), "'max_sweeps' must be a whole number >= 1"),
    list(quote(cd(sweeps = 2.5)), "'max_sweeps' must be a whole number"),
    list(quote(cd(icw = diag(4))), "'icw' must be NULL, a 5 x 5 double matrix or two sample sizes"),
    list(quote(cd(icw = diag(NA_real_, 5))), "'icw' must have finite entries"),
    list(quote(cd(icw = c(30, 0))), "'icw' as sample sizes must be two positive finite numbers, got 30 and 0"),
    list(quote(cd(icw = c(Inf, 30))), "'icw' as sample sizes must be two positive finite numbers"),
    list(quote(cd(icw = c(30, 30, 30))), "'icw' must be NULL, a 5 x 5 double matrix or two sample sizes"),
    list(quote(cd(work = -1)), "'max_work' must be a number >= 0"),
    list(quote(cd(work = NA_real_)), "'max_work' must be a number >= 0"),
    list(quote(cd(work = NULL)), "'max_work' must be a single number"),
    list(quote(cd(progress = 3)), "'progress' must be NULL or a function")
  )
  for (cs in cases) {
    e <- caught(eval(cs[[1]]))
    expect_s3_class(e, "Rcpp::exception")
    expect_match(conditionMessage(e), paste0("^cdPathDtl: ", cs[[2]]), label = deparse(cs[[1]]))
  }
  # a budget of one sweep is reported as not converged, not as success
  r <- cd(S1 = S, S2 = T, lambda = max(abs(S - T)) * 0.05, sweeps = 1L, tol = 1e-12)
  expect_false(r$converged)
  expect_gt(r$kkt, 1e-12)
})

test_that("an interrupt stops a long fit quickly and leaves the session usable", {
  skip_if_sanitized()
  skip_on_os("windows")
  dir <- tempfile("mavrek-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(system.file(package = "mavrek")))),
    "library(mavrek)",
    "set.seed(1); p <- 150; n <- 120",
    "S1 <- cov(matrix(rnorm(n * p), n)); S2 <- cov(matrix(rnorm(n * p), n))",
    "small <- dtrace(S1[1:6, 1:6], S2[1:6, 1:6], n = c(n, n), nlambda = 6, progress = FALSE)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
    "t0 <- proc.time()[[3]]",
    "r <- tryCatch(dtrace(S1, S2, n = c(n, n), lambda.min.ratio = 0.02, eps = 1e-10, progress = FALSE),",
    "              interrupt = function(e) 'interrupted')",
    "took <- proc.time()[[3]] - t0",
    "again <- dtrace(S1[1:6, 1:6], S2[1:6, 1:6], n = c(n, n), nlambda = 6, progress = FALSE)",
    "cat(identical(r, 'interrupted'), took, identical(again$path, small$path), '\\n')"),
    script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = out, stderr = out, wait = FALSE)
  t0 <- Sys.time()
  while (!file.exists(ready) && Sys.time() - t0 < 60) Sys.sleep(0.05)
  expect_true(file.exists(ready))
  Sys.sleep(0.3)
  pid <- as.integer(readLines(ready))
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  said <- function() grep("^(TRUE|FALSE) ", trimws(readLines(out, warn = FALSE)), value = TRUE)
  while (length(said()) == 0 && Sys.time() - sent < 120) Sys.sleep(0.05)
  res <- strsplit(c(said(), "")[1], " ")[[1]]
  expect_identical(res[1], "TRUE")      # the fit was interrupted ...
  expect_lt(as.numeric(res[2]), 5)      # ... soon after the signal (sent at about 1.3 s)
  expect_identical(res[3], "TRUE")      # and the session still fits, with the same result
})

# ---- the warm-started ADMM path (_mavrek_admmPathDtl) --------------------------

# Working-scale covariance matrices of two groups (both triangles equal bit
# for bit, diagonals about 1), as fit_path() hands them to the solvers.
working_pair <- function(g) {
  S1 <- cov(g$x1)
  S2 <- cov(g$x2)
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  list(S1 = (S1 + t(S1)) / (2 * s), S2 = (S2 + t(S2)) / (2 * s))
}

# The dense estimate k of a compiled path.
path_estimate <- function(r, k, p) {
  at <- r$k == k
  D <- matrix(0, p, p)
  D[cbind(r$i[at], r$j[at])] <- r$x[at]
  D[cbind(r$j[at], r$i[at])] <- r$x[at]
  D
}

admm_path <- function(S1, S2, lambda, pd = TRUE, tol = 1e-7, sweeps = 5000L, icw = NULL,
                      start = NULL, rho = 1, stop_short = FALSE, progress = NULL) {
  mv("admmPathDtl", S1, S2, lambda, pd, tol, sweeps, icw, start, rho, stop_short, progress)
}

# Relative objective gap of D against the reference R, on a scale that stays
# meaningful where the optimal objective is near zero (close to lambda_max).
objective_gap <- function(S1, S2, D, R, lambda, pd = TRUE) {
  fr <- path_objective(S1, S2, R, lambda, pd)
  (path_objective(S1, S2, D, lambda, pd) - fr) / max(abs(fr), lambda * sum(abs(R)), 1e-300)
}

test_that("the warm-started ADMM path reaches the optimum of tight references", {
  cases <- data.frame(p = c(20, 20, 40, 40, 30, 20, 150),
                      n1 = c(14, 60, 28, 100, 20, 60, 300),
                      n2 = c(14, 50, 28, 80, 90, 60, 300),
                      kind = c("sparse", "dense", "sparse", "dense", "sparse", "sparse", "sparse"),
                      pd = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE),
                      stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    if (cs$p > 100) skip_if_sanitized()
    w <- working_pair(path_groups(cs$p, cs$n1, cs$n2, cs$kind, seed = 20 + r))
    lab <- sprintf("p = %d, n = (%d, %d), %s, diagonal %s", cs$p, cs$n1, cs$n2, cs$kind,
                   if (cs$pd) "penalised" else "free")
    lmax <- max(abs(w$S1 - w$S2))
    low <- if (min(cs$n1, cs$n2) < cs$p) 0.5 else 0.1
    lam <- c(1.5 * lmax, lmax, lmax * exp(seq(log(0.8), log(low), length.out = 6)))
    a <- admm_path(w$S1, w$S2, lam, pd = cs$pd)
    ref <- mv("cdPathDtl", w$S1, w$S2, lam, cs$pd, 1e-10, 1e6, NULL, 0, NULL)
    expect_true(all(a$converged), label = lab)
    expect_true(all(ref$converged), label = lab)
    expect_length(a$rho, length(lam))
    for (k in seq_along(lam)) {
      D <- path_estimate(a, k, cs$p)
      R <- path_estimate(ref, k, cs$p)
      kk <- kkt_of(w$S1, w$S2, D, lam[k], cs$pd)
      expect_lt(kk, 1e-5, label = paste(lab, k))
      expect_lt(abs(a$kkt[k] - kk), 1e-6, label = paste(lab, k))
      if (k <= 2 && cs$pd) {
        # at and above lambda_max: the exact zero, with no sweep
        expect_identical(sum(a$k == k), 0L, label = paste(lab, k))
        expect_identical(a$sweeps[k], 0)
        next
      }
      expect_gte(a$sweeps[k], 2, label = paste(lab, k))
      expect_lt(abs(objective_gap(w$S1, w$S2, D, R, lam[k], cs$pd)), 1e-8,
                label = paste(lab, "gap to coordinate descent at", k))
      if (cs$p <= 20 && cs$pd && k %in% c(4, 8)) {
        # and the original ADMM run tight from the same start
        ref2 <- admm_reference(w$S1, w$S2, lam[k], R)
        expect_lt(objective_gap(w$S1, w$S2, D, ref2, lam[k]), 1e-8,
                  label = paste(lab, "gap to callCdtl at", k))
      }
    }
    # the residual sums are those of the gradient at each estimate
    icw <- abs(rand_mat(cs$p, sym = TRUE))
    ai <- admm_path(w$S1, w$S2, lam[c(3, 6)], pd = cs$pd, icw = icw)
    for (k in 1:2) {
      G <- get("dtrace_grad", asNamespace("mavrek"))(w$S1, w$S2, path_estimate(ai, k, cs$p))
      expect_equal(ai$resid[k], sum((icw * G^2)[upper.tri(G, TRUE)]), tolerance = 1e-10,
                   label = lab)
    }
    # the criterion's weights asked for by the sample sizes, computed entry
    # by entry in either solver, are those of ic_weights()
    icn <- ic_weights(w$S1, w$S2, cs$n1, cs$n2)
    attr(icn, "unit") <- NULL
    an <- admm_path(w$S1, w$S2, lam[c(3, 6)], pd = cs$pd, icw = c(cs$n1, cs$n2))
    am <- admm_path(w$S1, w$S2, lam[c(3, 6)], pd = cs$pd, icw = icn)
    expect_equal(an$resid, am$resid, tolerance = 1e-13, label = lab)
    expect_identical(an$x, am$x, label = lab)
    cn <- mv("cdPathDtl", w$S1, w$S2, lam[c(3, 6)], cs$pd, 1e-7, 5000L, c(cs$n1, cs$n2), 0, NULL)
    cm <- mv("cdPathDtl", w$S1, w$S2, lam[c(3, 6)], cs$pd, 1e-7, 5000L, icn, 0, NULL)
    expect_equal(cn$resid, cm$resid, tolerance = 1e-13, label = lab)
    expect_identical(cn$x, cm$x, label = lab)
  }
})

test_that("the ADMM path carries its state: the cold-start optimum in fewer sweeps", {
  w <- working_pair(path_groups(30, 60, 60, "dense", seed = 31))
  lmax <- max(abs(w$S1 - w$S2))
  lam <- lmax * exp(seq(log(0.9), log(0.3), length.out = 8))
  warm <- admm_path(w$S1, w$S2, lam, tol = 1e-8)
  cold <- lapply(lam, function(l) admm_path(w$S1, w$S2, l, tol = 1e-8))
  for (k in seq_along(lam)) {
    Dw <- path_estimate(warm, k, 30)
    Dc <- path_estimate(cold[[k]], 1, 30)
    expect_lt(abs(objective_gap(w$S1, w$S2, Dw, Dc, lam[k])), 1e-9)
    expect_equal(Dw, Dc, tolerance = 1e-5)
  }
  # (measured: 0.83 of the sweeps of cold starts at every penalty)
  sw_cold <- vapply(cold, function(r) r$sweeps, 0)
  expect_lt(sum(warm$sweeps), 0.9 * sum(sw_cold))
  # a start at the optimum is kept: the D-step reproduces it, and the
  # conditions already hold at the second sweep's check
  st <- path_estimate(warm, 5, 30)
  again <- admm_path(w$S1, w$S2, lam[5], tol = 1e-6, start = st)
  expect_lte(again$sweeps, 10)
  expect_equal(path_estimate(again, 1, 30), st, tolerance = 1e-6)
  # a penalty a rounding below lambda_max (computed on another scale) still
  # gives the exact zero, with the violation at zero reported
  z <- admm_path(w$S1, w$S2, c(lmax * (1 - 1e-14), lmax * (1 - 1e-3)))
  expect_identical(sum(z$k == 1), 0L)
  expect_lt(z$kkt[1], 1e-13)
  expect_gt(sum(z$k == 2), 0L)
  # a budget of one sweep: never stopped on the first sweep, reported as
  # not converged
  one <- admm_path(w$S1, w$S2, lam[3:4], tol = 1e-8, sweeps = 1L, start = st)
  expect_identical(one$converged, c(FALSE, FALSE))
  expect_identical(one$sweeps, c(1, 1))
  expect_true(all(one$kkt > 1e-8))
})

test_that("coordinate descent hands the dense end of the path to the ADMM path", {
  g <- path_groups(30, 24, 24, "dense", seed = 32)
  w <- working_pair(g)
  lmax <- max(abs(w$S1 - w$S2))
  lam <- lmax * exp(seq(log(0.9), log(0.4), length.out = 6))
  # the compiled path ends after the first penalty whose work passes the
  # limit, converged
  r <- mv("cdPathDtl", w$S1, w$S2, lam, TRUE, 1e-8, 2000L, NULL, 1e-3, NULL)
  expect_lt(length(r$kkt), length(lam))
  expect_true(all(r$converged))
  expect_gt(tail(r$work, 1), 1e-3)
  for (pd in c(TRUE, FALSE)) {
    fit <- fit_path(w$S1, w$S2, lam, 1L, 1e-8, penalize.diagonal = pd, handoff = 1e-3)
    full <- fit_path(w$S1, w$S2, lam, 1L, 1e-8, penalize.diagonal = pd, handoff = 0)
    m <- fit$work$method
    expect_identical(m[1], "cd")
    expect_true("admm" %in% m)
    expect_identical(m, sort(m, decreasing = TRUE))  # cd first, then admm
    expect_identical(full$work$method, rep("cd", 6))
    expect_false(anyNA(fit$kkt))
    expect_true(all(is.na(fit$work$rho[m == "cd"])))
    expect_true(all(fit$work$rho[m == "admm"] > 0))
    for (k in seq_along(lam)) {
      D <- as.matrix(fit$path[[k]])
      expect_lt(abs(fit$kkt[k] - kkt_of(w$S1, w$S2, D, lam[k], pd)), 1e-6)
      expect_lt(fit$kkt[k], 1e-7)
      expect_lt(abs(objective_gap(w$S1, w$S2, D, as.matrix(full$path[[k]]), lam[k], pd)),
                1e-8)
    }
  }
  # solver = "admm" is still the original ADMM, penalty by penalty
  ad <- fit_path(w$S1, w$S2, lam, 1L, 1e-8, solver = "admm")
  expect_null(ad$work)
})

test_that("bad arguments of the compiled ADMM path are refused", {
  g <- path_groups(5, 30, 30, "sparse", seed = 7)
  S <- cov(g$x1)
  T <- cov(g$x2)
  ad <- function(S1 = S, S2 = T, lambda = c(0.2, 0.1), pd = TRUE, tol = 1e-6,
                 sweeps = 100L, icw = NULL, start = NULL, rho = 1, stop_short = FALSE,
                 progress = "none") {
    mv("admmPathDtl", S1, S2, lambda, pd, tol, sweeps, icw, start, rho, stop_short,
       if (identical(progress, "none")) NULL else progress)
  }
  asym <- S
  asym[1, 2] <- asym[1, 2] + 1e-3
  cases <- list(
    list(quote(ad(S1 = S[, 1:4])), "'S1' must be a square matrix"),
    list(quote(ad(S1 = matrix(1L, 5, 5))), "'S1' must be a double matrix"),
    list(quote(ad(S2 = T[1:4, 1:4])), "'S2' must be 5 x 5 like 'S1'"),
    list(quote(ad(S2 = asym)), "'S2' must be symmetric, \\[2, 1\\] differs"),
    list(quote(ad(S1 = replace(S, 7, Inf))), "'S1' must have finite entries"),
    list(quote(ad(lambda = c(0.1, -1))), "'lambda' must be positive and finite, got -1 at position 2"),
    list(quote(ad(pd = 1)), "'penalize_diagonal' must be TRUE or FALSE"),
    list(quote(ad(tol = 2)), "'tol' must be a number > 0 and at most 1"),
    list(quote(ad(sweeps = -3L)), "'max_sweeps' must be a whole number >= 1"),
    list(quote(ad(icw = diag(5)[, 1:4])), "'icw' must be NULL, a 5 x 5 double matrix or two sample sizes"),
    list(quote(ad(icw = c(-1, 30))), "'icw' as sample sizes must be two positive finite numbers"),
    list(quote(ad(start = diag(4))), "'start' must be NULL or a 5 x 5 double matrix"),
    list(quote(ad(start = matrix(1L, 5, 5))), "'start' must be NULL or a 5 x 5 double matrix"),
    list(quote(ad(start = asym)), "'start' must be symmetric, \\[2, 1\\] differs"),
    list(quote(ad(start = diag(c(1, NaN, 1, 1, 1)))), "'start' must have finite entries, got (nan|NaN) at \\[2, 2\\]"),
    list(quote(ad(rho = 0)), "'rho' must be a number > 0"),
    list(quote(ad(rho = Inf)), "'rho' must be a number > 0"),
    list(quote(ad(rho = c(1, 2))), "'rho' must be a single number"),
    list(quote(ad(stop_short = NA)), "'stop_short' must be TRUE or FALSE"),
    list(quote(ad(stop_short = "yes")), "'stop_short' must be TRUE or FALSE"),
    list(quote(ad(progress = TRUE)), "'progress' must be NULL or a function")
  )
  for (cs in cases) {
    e <- caught(eval(cs[[1]]))
    expect_s3_class(e, "Rcpp::exception")
    expect_match(conditionMessage(e), paste0("^admmPathDtl: ", cs[[2]]), label = deparse(cs[[1]]))
  }
})

test_that("with stop_short the ADMM path ends at the first penalty that exhausts its budget", {
  # both groups with fewer observations than variables, a budget too small
  # for the denser penalties: the path is the same up to and including the
  # first penalty flagged, and stops there
  g <- path_groups(12, 8, 8, "sparse", seed = 3)
  W <- working_pair(g)
  lmax <- max(abs(W$S1 - W$S2))
  lambda <- lmax * exp(seq(log(0.9), log(0.05), length.out = 8))
  all <- admm_path(W$S1, W$S2, lambda, tol = 1e-8, sweeps = 40L)
  expect_false(all(all$converged))
  first <- which(!all$converged)[1]
  expect_lt(first, length(lambda))
  short <- admm_path(W$S1, W$S2, lambda, tol = 1e-8, sweeps = 40L, stop_short = TRUE)
  expect_identical(length(short$kkt), first)
  expect_identical(short$converged, all$converged[seq_len(first)])
  keep <- all$k <= first
  expect_identical(short[c("i", "j", "k", "x")], lapply(all[c("i", "j", "k", "x")], `[`, keep))
  expect_identical(short$kkt, all$kkt[seq_len(first)])
  # nothing flagged: the whole path either way
  full <- admm_path(W$S1, W$S2, lambda[1:2], tol = 1e-6, stop_short = TRUE)
  expect_true(all(full$converged) && length(full$kkt) == 2L)
})

test_that("an interrupt stops the ADMM path quickly and leaves the session usable", {
  skip_if_sanitized()
  skip_on_os("windows")
  dir <- tempfile("mavrek-intr-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ready <- file.path(dir, "ready")
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(system.file(package = "mavrek")))),
    "library(mavrek)",
    "ap <- function(S1, S2, lam) .Call('_mavrek_admmPathDtl', S1, S2, lam, TRUE, 1e-12, 100000L, NULL, NULL, 1, FALSE, NULL)",
    "set.seed(1); p <- 200; n <- 100",
    "S1 <- cov(matrix(rnorm(n * p), n)); S2 <- cov(matrix(rnorm(n * p), n))",
    "small <- ap(S1[1:6, 1:6], S2[1:6, 1:6], c(0.3, 0.2))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(ready)),
    "t0 <- proc.time()[[3]]",
    "r <- tryCatch(ap(S1, S2, max(abs(S1 - S2)) * c(0.5, 0.2, 0.1, 0.05)),",
    "              interrupt = function(e) 'interrupted')",
    "took <- proc.time()[[3]] - t0",
    "again <- ap(S1[1:6, 1:6], S2[1:6, 1:6], c(0.3, 0.2))",
    "cat(identical(r, 'interrupted'), took, identical(again, small), '\\n')"),
    script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = out, stderr = out, wait = FALSE)
  t0 <- Sys.time()
  while (!file.exists(ready) && Sys.time() - t0 < 60) Sys.sleep(0.05)
  expect_true(file.exists(ready))
  Sys.sleep(0.3)
  pid <- as.integer(readLines(ready))
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  said <- function() grep("^(TRUE|FALSE) ", trimws(readLines(out, warn = FALSE)), value = TRUE)
  while (length(said()) == 0 && Sys.time() - sent < 120) Sys.sleep(0.05)
  res <- strsplit(c(said(), "")[1], " ")[[1]]
  expect_identical(res[1], "TRUE")      # the path was interrupted ...
  expect_lt(as.numeric(res[2]), 5)      # ... soon after the signal (sent at about 1.3 s)
  expect_identical(res[3], "TRUE")      # and the session still solves, identically
})

test_that("the gradient's sparse route equals the dense products", {
  # a sparse estimate touches few variables; a dense one takes the dense route
  set.seed(5)
  p <- 12
  S1 <- crossprod(matrix(rnorm(40 * p), 40)) / 40
  S2 <- crossprod(matrix(rnorm(30 * p), 30)) / 30
  grad <- get("dtrace_grad", asNamespace("mavrek"))
  for (k in c(0, 1, 3, 40)) {
    D <- matrix(0, p, p)
    at <- sample(which(upper.tri(D, diag = TRUE)), k)
    D[at] <- rnorm(k)
    D <- D + t(D) - diag(diag(D))
    ref <- 0.5 * (S1 %*% D %*% S2 + S2 %*% D %*% S1) - (S1 - S2)
    expect_equal(grad(S1, S2, D), ref, tolerance = 1e-13)
    expect_equal(grad(S1, S2, Matrix::Matrix(D, sparse = TRUE)), ref, tolerance = 1e-13)
  }
})

test_that("the wide-instruction sums of the moves give the baseline's path", {
  # Where the processor has AVX2 and FMA, the dense sums and updates of a
  # coordinate move run four wide; MAVREK_VECTOR_BASELINE=1 keeps the
  # baseline. The two differ by rounding only: the same supports and the
  # same estimates to far below the tolerance, on sides that leave every
  # remainder of the four- and eight-wide loops (the path's end is dense,
  # so the sums take the dense route). On a processor without AVX2 both
  # runs take the baseline.
  dir <- tempfile("vecpair")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (p in c(3, 37)) {
    g <- path_groups(p, 90, 80, "dense", seed = p)
    fit <- dtrace(g$x1, g$x2, lambda.min.ratio = 0.05, nlambda = 12, eps = 1e-9,
                  progress = FALSE)
    data <- file.path(dir, "data.rds")
    out <- file.path(dir, "out.rds")
    saveRDS(g, data)
    unlink(out)   # a failed child must not leave the previous side's result
    script <- file.path(dir, "child.R")
    writeLines(c(
      sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(system.file(package = "mavrek")))),
      "library(mavrek)",
      sprintf("g <- readRDS(%s)", deparse(data)),
      "fit <- dtrace(g$x1, g$x2, lambda.min.ratio = 0.05, nlambda = 12, eps = 1e-9, progress = FALSE)",
      sprintf("saveRDS(fit, %s)", deparse(out))), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
            env = "MAVREK_VECTOR_BASELINE=1", stdout = FALSE, stderr = FALSE)
    base <- readRDS(out)
    expect_identical(base$df, fit$df)
    expect_gte(fit$df[12], p)
    for (s in fit$lambda[c(4, 8, 12)]) {
      expect_equal(as.matrix(coef(fit, s = s)), as.matrix(coef(base, s = s)),
                   tolerance = 1e-10)
    }
    expect_true(max(fit$kkt, base$kkt) <= 1e-9)
  }
})

# Paths of the same data with an environment variable of the solver set to
# each of `values` in turn (restored afterwards).
paths_under_env <- function(var, values, g, pd, nlambda) {
  under_env(var, values, function() {
    dtrace(g$x1, g$x2, lambda.min.ratio = 0.05, nlambda = nlambda, eps = 1e-10,
           penalize.diagonal = pd, progress = FALSE)
  })
}

# Two paths reach the same optimum at penalties ks: objectives within 1e-9
# (relative), estimates within `tol`. Returns the estimates of each penalty.
expect_same_optima <- function(fits, ks, pd, tol) {
  lapply(ks, function(k) {
    lam <- fits[[1]]$lambda[k]
    D <- lapply(fits, function(f) as.matrix(coef(f, s = lam)))
    o <- vapply(D, function(d) path_objective(fits[[1]]$S1, fits[[1]]$S2, d, lam, pd), 0)
    expect_lt(abs(o[2] - o[1]), 1e-9 * abs(o[1]))
    expect_equal(D[[2]], D[[1]], tolerance = tol)
    D
  })
}

test_that("sweeps through blocks of columns reach the optimum of column-by-column sweeps", {
  # From p = 500 on the sweeps visit blocks of columns row by row
  # (MAVREK_SWEEP_BLOCK sets the width for any p). Another order of the
  # coordinates takes other iterates to the same optimum: the same supports
  # and objectives, whatever the width against p (blocks that do not divide
  # p, a single block wider than p), with the diagonal penalised or free.
  cases <- list(list(p = 37, width = 5, pd = TRUE), list(p = 37, width = 64, pd = TRUE),
                list(p = 40, width = 3, pd = FALSE))
  for (cs in cases) {
    g <- path_groups(cs$p, 90, 80, "dense", seed = cs$p)
    fits <- paths_under_env("MAVREK_SWEEP_BLOCK", c(1, cs$width), g, cs$pd, 12)
    expect_identical(fits[[2]]$df, fits[[1]]$df)
    expect_gt(fits[[2]]$df[12], 2 * cs$p)
    # A held row of the block left stale by a move would not change where
    # the path ends (the full checks catch the violations it leaves) but
    # would cost a third more sweeps or more; the orders differ by < 1 %.
    expect_lte(sum(fits[[2]]$work$sweeps), 1.1 * sum(fits[[1]]$work$sweeps))
    expect_true(max(fits[[1]]$kkt, fits[[2]]$kkt) <= 1e-10)
    # the iterates of the two orders differ (so the width was taken), not
    # where they end
    for (D in expect_same_optima(fits, c(3, 7, 12), cs$pd, 1e-6)) {
      expect_false(identical(D[[1]], D[[2]]))
    }
  }
})

test_that("the full checks' products give the same path on Eigen's kernels and on the BLAS", {
  # On the reference BLAS the products of the full checks go to Eigen's
  # kernels (MAVREK_HOST_BLAS=0 forces that, =1 the host's dgemm/dsyr2k).
  # They differ by rounding only: the checks' gradients, hence the screens
  # and the reported violations, agree to rounding, and so does the path.
  for (cs in list(list(p = 37, pd = TRUE), list(p = 70, pd = FALSE))) {
    g <- path_groups(cs$p, 90, 80, "dense", seed = cs$p + 1)
    fits <- paths_under_env("MAVREK_HOST_BLAS", c("1", "0"), g, cs$pd, 10)
    expect_identical(fits[[2]]$df, fits[[1]]$df)
    expect_gt(fits[[2]]$df[10], cs$p)
    expect_equal(fits[[2]]$kkt, fits[[1]]$kkt, tolerance = 1e-6)
    expect_true(max(fits[[1]]$kkt, fits[[2]]$kkt) <= 1e-10)
    expect_same_optima(fits, c(4, 10), cs$pd, 1e-7)
  }
})
