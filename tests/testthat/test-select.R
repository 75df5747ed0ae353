# The default selection of dtrace(): the variance of the gradient against
# its dense Kronecker form, the estimated number of false edges against a
# plain computation, the step-up rule, the heavy-tail factors, and what
# print() says when selections cannot be trusted as they stand.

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
    expect_equal(as.vector(grad_variance(S1, S2, case[[2]], 200, 250)), ref,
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

test_that("the heavy-tail factors see pairs whose variables jump together", {
  set.seed(11)
  x <- matrix(stats::rnorm(400 * 4), 400)
  jump <- sample(400, 8)
  x[jump, 1:2] <- x[jump, 1:2] + 8 * c(1, -1)      # common jumps of variables 1 and 2
  x1 <- scale(x[1:200, ], scale = FALSE)
  x2 <- scale(x[201:400, ], scale = FALSE)
  r <- tail_factor(x1, x2, cov(x1), cov(x2))
  expect_gt(r[1, 2], 3)
  expect_lt(abs(r[3, 4] - 1), 0.4)
  expect_identical(tail_factor(NULL, NULL, cov(x1), cov(x2)), matrix(1, 4, 4))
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
