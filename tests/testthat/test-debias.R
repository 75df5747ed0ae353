# debias(): de-biased values and standard errors against the dense
# construction, and the entries that get no interval.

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
  res <- debias(fit, entries = ent, theta = list(Th1, Th2), variance = "gaussian",
                progress = FALSE)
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
  swap <- debias(fit, entries = ent[, 2:1], theta = list(Th1, Th2), variance = "gaussian",
                 progress = FALSE)
  expect_equal(swap$debiased, res$debiased, tolerance = 1e-12)
  expect_equal(swap$se, res$se, tolerance = 1e-10)
  # truncating the rows of M changes the variance; a count covering a whole
  # row (2p - 1 entries) changes nothing
  full <- debias(fit, entries = ent, theta = list(Th1, Th2), trunc = 2 * p - 1,
                 variance = "gaussian", progress = FALSE)
  expect_equal(full$se, res$se, tolerance = 1e-12)
  tr <- debias(fit, entries = ent, theta = list(Th1, Th2), trunc = 1, variance = "gaussian",
               progress = FALSE)
  expect_true(all(is.finite(tr$se)) && any(abs(tr$se - res$se) > 1e-8))
})

test_that("an entry with a degenerate standard error gets no interval and no p-value", {
  z <- qnorm(0.975)
  w <- mavrek:::wald_columns(debiased = c(1, 1, 0, 1, NaN, -2),
                             se = c(0.5, 0, 0, Inf, 1, NaN), level = 0.95)
  expect_identical(w$bad, c(FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  expect_equal(c(w$lower[1], w$upper[1], w$p.value[1]),
               c(1 - 0.5 * z, 1 + 0.5 * z, 2 * pnorm(-2)))
  expect_true(all(is.na(c(w$lower[-1], w$upper[-1], w$p.value[-1]))))
  # the adjustment counts only the entries that have a p-value
  expect_equal(p.adjust(w$p.value, "bonferroni")[1], w$p.value[1])
  # with degrees of freedom, Student's t law (infinite ones: the normal law)
  wt <- mavrek:::wald_columns(c(1, 1), c(0.5, 0.5), level = 0.9, nu = c(7, Inf))
  expect_equal(wt$upper, 1 + 0.5 * c(qt(0.95, 7), qnorm(0.95)))
  expect_equal(wt$p.value, c(2 * pt(-2, 7), 2 * pnorm(-2)))
})

test_that("Hall's transformation gives the entries' p-values and intervals that invert it", {
  # the cubic and its inverse, also for coefficients near 0 and both signs
  a <- c(0.05, -0.05, 1e-9, -1e-12, 0.3)
  z <- c(-6, -2, 0.5, 3, 40)
  for (k in seq_along(a)) {
    g <- mavrek:::hall_cubic(z, a[k])
    expect_equal(mavrek:::hall_inverse(g, a[k]), z, tolerance = 1e-12)
  }
  expect_identical(mavrek:::hall_inverse(c(-2, 3), 0), c(-2, 3))
  # no coefficient: the symmetric t intervals and p-values, to the bit
  d <- c(1, -0.3, 0.2)
  se <- c(0.5, 0.2, 0.1)
  nu <- c(7, 40, Inf)
  expect_identical(mavrek:::wald_columns(d, se, 0.9, nu, skew = 0),
                   mavrek:::wald_columns(d, se, 0.9, nu))
  # with one: each end of the interval is the delta at which
  # |g((d - delta) / se)| reaches the t quantile, so the interval holds
  # 0 exactly when the p-value is above 1 - level
  sk <- c(0.04, -0.06, 0)
  w <- mavrek:::wald_columns(d, se, 0.9, nu, skew = sk)
  cq <- qt(0.95, nu)
  expect_equal(mavrek:::hall_cubic((d - w$lower) / se, sk), cq, tolerance = 1e-12)
  expect_equal(mavrek:::hall_cubic((d - w$upper) / se, sk), -cq, tolerance = 1e-12)
  expect_equal(w$p.value, 2 * pt(-abs(mavrek:::hall_cubic(d / se, sk)), nu), tolerance = 1e-14)
  expect_false(isTRUE(all.equal(w$upper[1] - d[1], d[1] - w$lower[1])))
  for (lev in c(0.5, 0.8, 0.95)) {
    wl <- mavrek:::wald_columns(d, se, lev, nu, skew = sk)
    expect_identical(wl$lower <= 0 & 0 <= wl$upper, wl$p.value >= 1 - lev)
  }
  # degenerate standard errors stay NA
  wb <- mavrek:::wald_columns(c(1, 1), c(0, NaN), 0.95, 10, skew = c(0.1, 0.1))
  expect_true(all(is.na(unlist(wb[c("lower", "upper", "p.value")]))))
})

test_that("debias() of unequal groups refers each edge's transformed z to its t law, of equal groups and the diagonal the z itself", {
  set.seed(12)
  sim <- sim_diffnet(p = 6, n1 = 120, n2 = 40, nchange = 1, size = 0.5)
  ent <- rbind(c(1, 1), c(2, 2), c(1, 2), c(3, 5))
  caught <- new.env()
  ns <- asNamespace("mavrek")
  suppressMessages(trace("debias_block", exit = bquote(assign("r", r, envir = .(caught))),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("debias_block", where = ns)))
  for (sizes in list(c(120, 40), c(40, 40))) {
    x1 <- sim$x1[seq_len(sizes[1]), ]
    x2 <- sim$x2[seq_len(sizes[2]), ]
    fit <- dtrace(x1, x2, nlambda = 6, progress = FALSE)
    d <- debias(fit, entries = ent, variance = "empirical", inverse = "exact", crossfit = FALSE,
                nboot = 20, progress = FALSE)
    U <- caught$r$scores
    a <- mavrek:::skew_coefficient(U, sizes[1])
    if (sizes[1] == sizes[2]) {
      expect_identical(a, numeric(4))
      expect_equal(d$p.value, 2 * pt(-abs(d$debiased / d$se), d$df), tolerance = 1e-12)
      expect_equal(d$upper - d$debiased, d$debiased - d$lower, tolerance = 1e-12)
    } else {
      expect_true(all(a != 0))
      z <- d$debiased / d$se
      edge <- d$row != d$col
      a[!edge] <- 0
      expect_equal(d$p.value, 2 * pt(-abs(z + a * z^2 + a^2 * z^3 / 3 + a / 2), d$df),
                   tolerance = 1e-12)
      # the edges' intervals are not symmetric, the diagonal's are
      half <- (d$upper - d$debiased) - (d$debiased - d$lower)
      expect_true(all(abs(half[edge]) > 1e-3 * d$se[edge]))
      expect_equal(half[!edge], c(0, 0), tolerance = 1e-12)
    }
  }
})

test_that("with fewer observations than variables debias() reads the data and gives the covariance route's results", {
  # n1 + n2 <= p: the blocks read the centred data, never a p x p matrix;
  # without the data (a fit of covariance matrices) the same entries go
  # through the covariance matrices and the gradient
  set.seed(17)
  sim <- sim_diffnet(p = 40, n1 = 15, n2 = 18, nchange = 3)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 8, lambda.min.ratio = 0.5, progress = FALSE)
  k <- 8
  th <- list(solve(cov(sim$x1) + diag(40)), solve(cov(sim$x2) + diag(40)))
  ent <- rbind(which(upper.tri(diag(40), diag = TRUE), arr.ind = TRUE)[c(1:30, 400:420), ],
               which(as.matrix(mavrek:::estimate_at(fit, k)) != 0, arr.ind = TRUE))
  lam <- fit$lambda[k]
  data <- debias(fit, entries = ent, lambda = lam, theta = th, variance = "gaussian",
                 nboot = 0, progress = FALSE)
  cov_fit <- fit
  cov_fit$S1 <- fit$S1  # (formed from the data by a fit that does not keep them)
  cov_fit$S2 <- fit$S2
  cov_fit$x1 <- cov_fit$x2 <- NULL
  dense <- debias(cov_fit, entries = ent, lambda = lam, theta = th, variance = "gaussian",
                  nboot = 0, progress = FALSE)
  expect_gt(sum(data$estimate != 0), 0)
  expect_equal(data$debiased, dense$debiased, tolerance = 1e-12)
  expect_equal(data$se, dense$se, tolerance = 1e-12)
  # a fit that keeps the data only (no p x p matrices): the same results,
  # the precision estimates tuned from the data too
  data_fit <- fit
  data_fit$S1 <- data_fit$S2 <- NULL
  data_fit$cache <- new.env(parent = emptyenv())
  # (with and without cross-fitting, whose estimates are tuned from the
  # data of the folds in both)
  for (cf in list(FALSE, "auto")) {
    a <- debias(fit, entries = ent, lambda = lam, crossfit = cf, progress = FALSE)
    b <- debias(data_fit, entries = ent, lambda = lam, crossfit = cf, progress = FALSE)
    expect_equal(b$debiased, a$debiased, tolerance = 1e-10)
    expect_equal(b$se, a$se, tolerance = 1e-10)
    ta <- if (isFALSE(cf)) list(attr(a, "theta")) else attr(a, "crossfit")$theta
    tb <- if (isFALSE(cf)) list(attr(b, "theta")) else attr(b, "crossfit")$theta
    expect_length(tb, length(ta))
    for (f in seq_along(ta)) {
      for (g in 1:2) expect_identical(as.matrix(tb[[f]][[g]]) != 0, as.matrix(ta[[f]][[g]]) != 0)
    }
  }
})

test_that("an empty support gives an empty result at once, without tuning, that the methods take", {
  # at lambda_max the estimate is zero: entries = "support" has nothing to
  # de-bias, and neither the groups' estimates nor (unequal groups, more
  # observations than variables, where cross-fitting is the default) the
  # folds' are tuned; entries given, or "all", still are
  set.seed(23)
  cases <- list(list(n1 = 30, n2 = 30, p = 40), list(n1 = 60, n2 = 150, p = 12))
  for (cs in cases) {
    sim <- sim_diffnet(p = cs$p, n1 = cs$n1, n2 = cs$n2, nchange = 2)
    fit <- dtrace(sim$x1, sim$x2, nlambda = 6, progress = FALSE)
    lam <- fit$lambda[1]
    expect_equal(Matrix::nnzero(coef(fit, lambda = lam)), 0)
    for (cf in list("auto", TRUE)) {
      if (isTRUE(cf) && cs$n1 < cs$p) next
      ci <- debias(fit, entries = "support", lambda = lam, crossfit = cf, progress = FALSE)
      expect_s3_class(ci, "dtrace_debias")
      expect_identical(nrow(ci), 0L)
      expect_null(attr(ci, "theta"))
      expect_null(attr(ci, "crossfit"))
      expect_null(attr(ci, "global"))
      expect_false(any(startsWith(ls(fit$cache), "theta")))
      expect_output(print(ci), "support is empty (no precision estimates were tuned)", fixed = TRUE)
      df <- expect_silent(as.data.frame(ci))
      expect_identical(nrow(df), 0L)
      expect_true(all(c("row", "col", "debiased", "se", "p.adj", "z") %in% names(df)))
      if (requireNamespace("igraph", quietly = TRUE)) {
        g <- expect_silent(igraph::as.igraph(ci))
        expect_identical(igraph::ecount(g), 0)
        grDevices::pdf(NULL)
        expect_silent(plot(ci))
        grDevices::dev.off()
      }
      # an empty result given as theta leaves the estimates to be tuned
      again <- debias(fit, entries = "support", lambda = lam, theta = ci, crossfit = cf,
                      progress = FALSE)
      expect_identical(nrow(again), 0L)
    }
    one <- debias(fit, entries = cbind(1, 2), lambda = lam, progress = FALSE)
    expect_identical(nrow(one), 1L)
    expect_true(!is.null(attr(one, "theta")) || !is.null(attr(one, "crossfit")))
    expect_true(is.finite(one$se))
    net <- diffnet(fit, lambda = lam, progress = FALSE)
    expect_identical(nrow(net$tests), as.integer(cs$p * (cs$p + 1) / 2))
    expect_output(print(net), "Differential network")
  }
})
