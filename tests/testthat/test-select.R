# The default selection of dtrace(): the variance of the gradient against
# its dense Kronecker form, the estimated number of false edges against a
# plain computation and against the dense reference on both routes, the
# step-up rule, the heavy-tail factors, and what print() says when
# selections cannot be trusted as they stand.

test_that("the variance of the gradient at an estimate is the diagonal of the dense W / N", {
  sim <- wf_sim()
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  D <- matrix(0, 5, 5)
  D[1, 2] <- D[2, 1] <- 0.4
  D[3, 3] <- -0.3
  D[4, 5] <- D[5, 4] <- 0.2
  Dd <- crossprod(matrix(stats::rnorm(25), 5)) / 5
  cases <- list(list("zero", matrix(0, 5, 5)), list("sparse, with a diagonal entry", D),
                list("as a sparse matrix", Matrix::Matrix(D, sparse = TRUE)),
                list("dense", Dd))
  for (case in cases) {
    Dm <- as.matrix(case[[2]])
    ref <- diag(wf_dense_W(S1, S2, Dm, 200, 250)) / 450
    expect_equal(as.vector(ref_grad_variance(S1, S2, case[[2]], 200, 250)), ref,
                 tolerance = 1e-12, info = case[[1]])
  }
})

test_that("the estimated false edges of a fit follow their formula, and the rule steps up", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  # working scale and the observations' fourth moments, written out pair by pair
  s <- fit$scale
  x1 <- scale(sim$x1, scale = FALSE) %*% diag(1 / s)
  x2 <- scale(sim$x2, scale = FALSE) %*% diag(1 / s)
  S1 <- cov(x1)
  S2 <- cov(x2)
  ratio <- matrix(1, 6, 6)
  for (i in 1:5) for (j in (i + 1):6) {
    e <- function(x) mean((x[, i] * x[, j] - mean(x[, i] * x[, j]))^2) / nrow(x)
    g <- function(S, n) (S[i, j]^2 + S[i, i] * S[j, j]) / n
    ratio[i, j] <- (e(x1) + e(x2)) / (g(S1, 200) + g(S2, 250))
  }
  up <- upper.tri(S1)
  for (k in seq_along(fit$lambda)) {
    D <- estimate_at(fit, k) * outer(s, s)
    edges <- sum(D[up] != 0)
    v0 <- ((S1^2 + outer(diag(S1), diag(S1))) / 200 + (S2^2 + outer(diag(S2), diag(S2))) / 250)[up]
    lam <- fit$lambda[k]
    at_zero <- sum(2 * pnorm(-lam / sqrt(v0 * ratio[up])))
    v <- if (edges > 0 && at_zero <= 0.5 * edges) (diag(wf_dense_W(S1, S2, D, 200, 250)) / 450)[up] else v0
    expect_equal(fit$nfalse[k], sum(2 * pnorm(-lam / sqrt(v * ratio[up]))), tolerance = 1e-8,
                 info = sprintf("penalty %d", k))
    expect_identical(fit$edges[k], as.numeric(edges))
  }
  ok <- which(fit$edges > 0 & fit$nfalse <= 0.1 * fit$edges)
  expect_identical(unname(fit$selected[["fdr"]]), if (length(ok)) max(ok) else 1L)
  expect_identical(fit$method, "fdr")
  expect_identical(attr(coef(fit), "lambda"), fit$lambda[fit$selected[["fdr"]]])
  expect_identical(attr(coef(fit, s = "fdr"), "lambda"), attr(coef(fit), "lambda"))

  rules <- list(
    list("none qualifies", c(0, 0.5, 2, 5), c(0, 1, 4, 9), 0.1, 1L),
    list("the last that qualifies", c(0, 0.01, 0.3, 3), c(0, 2, 5, 9), 0.1, 3L),
    list("steps up past a miss", c(0, 0.5, 0.2, 9), c(0, 2, 4, 10), 0.1, 3L),
    list("an empty estimate never qualifies", c(0, 0, 0), c(0, 0, 0), 0.5, 1L),
    list("a larger rate goes further", c(0, 0.5, 2, 5), c(0, 1, 4, 9), 0.5, 3L)
  )
  for (r in rules) expect_identical(fdr_select(r[[2]], r[[3]], r[[4]]), r[[5]], info = r[[1]])
})

# Relative agreement of counts, with an absolute floor where both have
# underflowed towards the smallest doubles.
expect_counts <- function(got, want, info) {
  expect_lte(max(abs(got - want) / pmax(abs(want), 1e-290), na.rm = TRUE), 1e-10, label = info)
  expect_identical(is.na(got), is.na(want), label = info)
}

test_that("the count by tiles agrees with the dense reference and selects the same penalty on both routes", {
  set.seed(1)
  sim <- sim_diffnet(p = 30, n1 = 200, n2 = 250, nchange = 4, size = 0.6)
  set.seed(2)
  few <- sim_diffnet(p = 60, n1 = 15, n2 = 20, nchange = 4, size = 0.6)
  set.seed(3)
  heavy <- matrix(stats::rt(300 * 10, df = 3), 300)
  set.seed(4)
  strong <- sim_diffnet(p = 12, n1 = 5000, n2 = 5000, nchange = 3, size = 0.6)
  cases <- list(
    list("dense route, data", function() dtrace(sim$x1, sim$x2, progress = FALSE)),
    list("covariance input", function() dtrace(cov(sim$x1), cov(sim$x2), n = c(200, 250), progress = FALSE)),
    list("data units", function() dtrace(sim$x1, sim$x2, standardize = FALSE, progress = FALSE)),
    list("diagonal free", function() dtrace(sim$x1, sim$x2, penalize.diagonal = FALSE, nlambda = 12,
                                            progress = FALSE)),
    list("low-rank route", function() dtrace(few$x1, few$x2, lambda.min.ratio = 0.3, nlambda = 15,
                                             progress = FALSE)),
    list("low-rank route, groups swapped", function() dtrace(few$x2, few$x1, lambda.min.ratio = 0.3,
                                                             nlambda = 15, progress = FALSE)),
    list("heavy tails (t, 3 df)", function() dtrace(heavy[1:150, ], heavy[151:300, ], progress = FALSE)),
    list("counts far in the normal tail", function() dtrace(strong$x1, strong$x2, progress = FALSE)))
  routes <- list()
  for (cs in cases) {
    fit <- cs[[2]]()
    routes[[cs[[1]]]] <- unique(fit$work$method)
    ref <- ref_fit_false_edges(fit)
    expect_counts(fit$nfalse, ref$false, cs[[1]])
    expect_identical(fit$edges, ref$edges, label = cs[[1]])
    expect_identical(unname(fit$selected[["fdr"]]), fdr_select(ref$false, ref$edges, fit$fdr),
                     label = cs[[1]])
  }
  expect_identical(routes[["low-rank route"]], "lowrank")
  expect_false("lowrank" %in% routes[["dense route, data"]])
})

test_that("the count at an estimate agrees with the dense variance over several tiles, in both factor forms", {
  set.seed(7)
  p <- 300
  sc <- stats::runif(p, 0.5, 2)
  D <- matrix(0, p, p)
  vars <- sample(p, 30)
  for (t in 1:40) {
    ij <- sample(vars, 2)
    D[ij[1], ij[2]] <- D[ij[2], ij[1]] <- stats::rnorm(1, 0, 0.3)
  }
  D[vars[1], vars[1]] <- 0.2
  e <- which(D != 0 & row(D) <= col(D), arr.ind = TRUE)
  up <- upper.tri(D)
  count <- function(v, lam) sum(2 * stats::pnorm(-lam / sqrt(v[v > 0])))
  lam <- c(3, 1, 0.7, 0.5)
  # (group sizes against the 30 variables of the estimate: the data's
  # factors for a group with fewer observations, else those of rank 30)
  for (nn in list(c(12, 40), c(40, 12), c(50, 60), c(8, 9))) {
    x1 <- matrix(stats::rnorm(nn[1] * p), nn[1])
    x2 <- matrix(stats::rt(nn[2] * p, 5), nn[2])
    x1 <- sweep(x1, 2L, colMeans(x1))
    x2 <- sweep(x2, 2L, colMeans(x2))
    S1 <- crossprod(x1) / (nn[1] - 1)
    S2 <- crossprod(x2) / (nn[2] - 1)
    w1 <- S1 / outer(sc, sc)
    w2 <- S2 / outer(sc, sc)
    tl <- ref_tail_factor(sweep(x1, 2L, sc, "/"), sweep(x2, 2L, sc, "/"), w1, w2)
    v0 <- (((w1^2 + outer(diag(w1), diag(w1))) / nn[1] +
              (w2^2 + outer(diag(w2), diag(w2))) / nn[2]) * tl)[up]
    V <- (ref_grad_variance(w1, w2, D, nn[1], nn[2]) * tl)[up]
    for (dense in c(FALSE, TRUE)) {
      info <- sprintf("n = %d, %d, %s", nn[1], nn[2], if (dense) "covariance matrices" else "data")
      r <- call_false_edges(if (dense) S1, if (dense) S2, x1, x2, sc, nn, lam, at = c(3L, 1L),
                            e[, 1], e[, 2], D[e], rep(3L, nrow(e)))
      expect_counts(r$zero, vapply(lam, function(l) count(v0, l), 0), info)
      # the estimate of penalty 1 has no entries: the variance at zero
      expect_counts(r$at, c(count(V, lam[3]), count(v0, lam[1])), info)
    }
    # without data: no heavy-tail factors
    r <- call_false_edges(S1, S2, NULL, NULL, sc, nn, lam[2], at = 1L, e[, 1], e[, 2], D[e],
                          rep(1L, nrow(e)))
    expect_counts(r$at, count((ref_grad_variance(w1, w2, D, nn[1], nn[2]))[up], lam[2]),
                  "covariance matrices alone")
  }
})

test_that("the count of false edges refuses out-of-contract input with the argument's name", {
  set.seed(1)
  X <- matrix(stats::rnorm(12), 3)
  S <- crossprod(X)
  cf <- function(...) call_false_edges(...)
  bad <- list(
    list(quote(cf(NULL, NULL, NULL, NULL, rep(1, 4), c(3, 3), 1)), "'S1' or 'X1' must be given"),
    list(quote(cf(S, NULL, X, X, rep(1, 4), c(3, 3), 1)), "'S1' and 'S2' must be both NULL or both matrices"),
    list(quote(cf(S, S[, 1:3], X, X, rep(1, 4), c(3, 3), 1)), "'S2' must be 4 x 4 as 'S1'"),
    list(quote(cf(S[, 1:3], S[, 1:3], NULL, NULL, rep(1, 4), c(3, 3), 1)), "'S1' must be square"),
    list(quote(cf(NULL, NULL, X[1, , drop = FALSE], X, rep(1, 4), c(3, 3), 1)), "'X1' must have at least 2 rows"),
    list(quote(cf(S, S, X[, 1:3], X, rep(1, 4), c(3, 3), 1)), "'X1' must have 4 columns"),
    list(quote(cf(NULL, NULL, X, X * NaN, rep(1, 4), c(3, 3), 1)), "'X2' must have finite entries"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 3), c(3, 3), 1)), "'scale' must be a double vector of 4 values"),
    list(quote(cf(S, S, NULL, NULL, c(1, 1, 0, 1), c(3, 3), 1)), "'scale' must be positive and finite"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, -3), 1)), "'sizes' must be positive"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), numeric(0))), "'lambda' must be a double vector with at least one"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), 1, at = 2L)), "'at' must hold values from 1 to 1"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), c(2, 1), at = c(1L, 1L))), "'at' must not name a penalty twice"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), 1, at = 1L, 1L, 5L, 0.1, 1L)), "'cols' must hold values from 1 to 4"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), 1, at = 1L, 2L, 1L, 0.1, 1L)), "on or above the diagonal"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), 1, at = 1L, 1L, 2L, Inf, 1L)), "'vals' must have finite entries"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), c(2, 1), at = 1L, 1L, 2L, 0.1, 2L)), "'pens' must name penalties of 'at'"),
    list(quote(cf(S, S, NULL, NULL, rep(1, 4), c(3, 3), 1, at = 1L, 1:2, 2L, 0.1, 1L)), "'rows' must be an integer vector as long as 'vals'"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE)
})

test_that("the heavy-tail factors see pairs whose variables jump together", {
  set.seed(11)
  x <- matrix(stats::rnorm(400 * 4), 400)
  jump <- sample(400, 8)
  x[jump, 1:2] <- x[jump, 1:2] + 8 * c(1, -1)      # common jumps of variables 1 and 2
  x1 <- scale(x[1:200, ], scale = FALSE)
  x2 <- scale(x[201:400, ], scale = FALSE)
  r <- ref_tail_factor(x1, x2, cov(x1), cov(x2))
  expect_gt(r[1, 2], 3)
  expect_lt(abs(r[3, 4] - 1), 0.4)
  expect_identical(ref_tail_factor(NULL, NULL, cov(x1), cov(x2)), matrix(1, 4, 4))
  # the same data given as covariance matrices: no fourth moments, factors 1
  fd <- dtrace(x[1:200, ], x[201:400, ], nlambda = 6, progress = FALSE)
  fc <- dtrace(cov(x[1:200, ]), cov(x[201:400, ]), n = c(200, 200), nlambda = 6, progress = FALSE)
  expect_true(all(fd$nfalse >= fc$nfalse - 1e-12))
  expect_gt(max(fd$nfalse - fc$nfalse), 0)
})

test_that("print says when a selection is at the end of the path, finds nothing or disagrees", {
  set.seed(3)
  sim <- sim_diffnet(p = 12, n1 = 300, n2 = 300, nchange = 4, size = 0.6)
  short <- dtrace(sim$x1, sim$x2, nlambda = 3, lambda.min.ratio = 0.8, progress = FALSE)
  expect_identical(unname(short$selected[["fdr"]]), 3L)
  expect_output(print(short), "Note: the estimated false discovery rate <= 0.1 selects the last penalty of the path \\(\\d+ edges\\).*smaller 'lambda.min.ratio'")
  set.seed(4)
  null <- sim_diffnet(p = 12, n1 = 80, n2 = 80, nchange = 0)
  none <- dtrace(null$x1, null$x2, nlambda = 10, progress = FALSE)
  if (any(none$edges > 0) && !any(none$edges > 0 & none$nfalse <= 0.1 * none$edges)) {
    expect_output(print(none), "Note: no penalty of the path has an estimated false discovery rate of at most 0.1: the lowest")
  }
  set.seed(5)
  big <- sim_diffnet(p = 30, n1 = 300, n2 = 300, nchange = 4, size = 0.6)
  full <- dtrace(big$x1, big$x2, nlambda = 20, progress = FALSE)
  out <- capture.output(print(full))
  expect_false(any(grepl("^Note", out)))
  # the criterion moved to the dense end: the selections differ tenfold
  last <- length(full$lambda)
  expect_gte(full$edges[last], 10 * max(1, full$edges[full$selected[["fdr"]]]))
  full$selected[["ic"]] <- last
  out <- capture.output(print(full))
  expect_true(any(grepl("^Note: the information criterion selects the last penalty", out)))
  expect_true(any(grepl("^Note: the selections disagree by an order of magnitude in edges \\(estimated false discovery rate <= 0.1: \\d+; information criterion: \\d+\\)", out)))
})

test_that("cross-validation selects lambda.1se by default", {
  sim <- wf_sim()
  set.seed(5)
  cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8, progress = FALSE, fdr = 0.2)
  expect_identical(cvf$rule, "1se")
  expect_identical(cvf$lambda[cvf$selected[["cv"]]], cvf$lambda.1se)
  expect_identical(attr(coef(cvf), "lambda"), cvf$lambda.1se)
  expect_identical(cvf$fdr, 0.2)
  expect_output(print(cvf), "selected by cross-validation \\(lambda.1se\\)")
})

test_that("an interrupt stops the count of false edges within two seconds", {
  skip_if_sanitized()
  skip_on_os("windows")
  res <- interrupt_child(
    setup = quote({
      set.seed(1)
      p <- 6000
      x1 <- matrix(rnorm(100 * p), 100)
      x2 <- matrix(rnorm(100 * p), 100)
      e <- cbind(1:40, 2:41)
      small <- function() mavrek:::call_false_edges(NULL, NULL, x1[, 1:20], x2[, 1:20], rep(1, 20),
                                                     c(100, 100), c(0.5, 0.3))
      before <- small()
    }),
    long = quote(mavrek:::call_false_edges(NULL, NULL, x1, x2, rep(1, p), c(100, 100), c(0.5, 0.3),
                                           at = 2L, e[, 1], e[, 2], rep(0.1, 40), rep(2L, 40))),
    again = quote(after <- small()),
    check = quote(identical(before, after)))
  expect_interrupted(res, limit = 2, label = "falseEdgeCounts")
  expect_true(isTRUE(res$checked))
})
