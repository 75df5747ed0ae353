# The differential network at a chosen FDR, the default variance and its
# fourth-moment diagnostic, the edges adjusted apart with unequal groups.

test_that("diffnet() lists the edges BH selects among the edges alone, with names", {
  sim <- wf_sim(6)
  fit <- dtrace(sim$x1, sim$x2, nlambda = 10, progress = FALSE)
  set.seed(2)
  net <- diffnet(fit, fdr = 0.2, progress = FALSE)
  tests <- net$tests
  expect_identical(nrow(tests), 21L)
  off <- tests$row != tests$col
  # the two families: edges and diagonal, each adjusted alone
  expect_equal(tests$p.adj[off], p.adjust(tests$p.value[off], "BH"))
  expect_equal(tests$p.adj[!off], p.adjust(tests$p.value[!off], "BH"))
  expect_identical(names(net$edges)[1:4], c("var1", "var2", "row", "col"))
  expect_true(all(c("estimate", "debiased", "se", "lower", "upper", "p.value", "p.adj", "df") %in%
                    names(net$edges)))
  sel <- tests[off & tests$p.adj <= 0.2, ]
  expect_setequal(paste(net$edges$row, net$edges$col), paste(sel$row, sel$col))
  expect_false(is.unsorted(net$edges$p.value))
  expect_identical(net$edges$var1, paste0("V", net$edges$row))
  expect_true(all(net$diagonal$row == net$diagonal$col))
  expect_identical(as.data.frame(net), net$edges)
  expect_identical(nrow(as.data.frame(net, what = "all")), 21L)
  out <- capture.output(print(net))
  expect_match(out[1], sprintf("^Differential network at FDR 0.2: %d edges? of 15 pairs; %d of 6 diagonal entries change$",
                               nrow(net$edges), nrow(net$diagonal)))
  expect_match(out[3], "^Variance: empirical \\(sandwich\\) variance")
  # named variables name the edges
  x1 <- sim$x1; x2 <- sim$x2
  colnames(x1) <- colnames(x2) <- paste0("g", 1:6)
  named <- diffnet(dtrace(x1, x2, nlambda = 10, progress = FALSE), fdr = 0.5, nboot = 0,
                   progress = FALSE)
  expect_identical(named$vars, paste0("g", 1:6))
  expect_identical(named$edges$var2, paste0("g", named$edges$col))
  for (bad in list(0, 1, -1, NA, "0.1")) {
    err <- tryCatch(diffnet(fit, fdr = bad, progress = FALSE), error = function(e) e)
    expect_s3_class(err, "mavrek_error")
    expect_match(conditionMessage(err), "'fdr'")
  }
})

test_that("the default variance is the empirical one where every group has more observations than variables", {
  sim <- wf_sim(6)
  big <- dtrace(sim$x1, sim$x2, nlambda = 5, progress = FALSE)
  small <- dtrace(sim$x1[1:6, ], sim$x2[1:8, ], nlambda = 3, lambda.min.ratio = 0.5,
                  progress = FALSE)
  covs <- dtrace(cov(sim$x1), cov(sim$x2), n = c(200, 250), nlambda = 5)
  cases <- list(
    list(fit = big, variance = "auto", want = "empirical", inverse = "exact",
         says = "every group has more observations than variables \\(n1 = 200, n2 = 250, p = 6\\)"),
    list(fit = small, variance = "auto", want = "gaussian", inverse = "kronecker",
         says = "a group has no more observations than variables \\(n1 = 6, n2 = 8, p = 6\\)"),
    list(fit = covs, variance = "auto", want = "gaussian", inverse = "kronecker",
         says = "made from covariance matrices"),
    list(fit = big, variance = "gaussian", want = "gaussian", inverse = "kronecker",
         says = "Gaussian variance \\(as asked\\)")
  )
  for (cs in cases) {
    d <- suppressWarnings(debias(cs$fit, entries = "all", variance = cs$variance, nboot = 0,
                                 progress = FALSE))
    expect_identical(attr(d, "variance"), cs$want)
    expect_identical(attr(d, "inverse"), cs$inverse)
    expect_output(print(d), cs$says)
    # Welch's degrees of freedom go with the empirical variance only
    if (cs$want == "empirical") {
      # the diagonal by Welch's t law; the edges of these unequal groups by
      # it after Hall's transformation of their z-values (test-debias.R
      # holds them to it), whose intervals hold 0 exactly when p >= 0.05
      dg <- d$row == d$col
      expect_equal(d$p.value[dg], 2 * pt(-abs(d$debiased / d$se), d$df)[dg])
      expect_equal((d$upper - d$debiased)[dg], (qt(0.975, d$df) * d$se)[dg])
      expect_identical(d$lower <= 0 & 0 <= d$upper, d$p.value >= 0.05)
      expect_true(all(d$df > min(cs$fit$n1, cs$fit$n2) - 1 - 1e-9 &
                        d$df < cs$fit$n1 + cs$fit$n2 - 2 + 1e-9))
    } else {
      expect_null(d$df)
      expect_equal(d$p.value, 2 * pnorm(-abs(d$debiased / d$se)))
    }
  }
})

test_that("the Gaussian variance warns on data with heavier tails than the Gaussian", {
  p <- 15
  n <- 80
  draw <- function(seed, df) {
    set.seed(seed)
    z <- matrix(rnorm(n * p), n, p)
    if (is.finite(df)) z <- z * sqrt((df - 2) / rchisq(n, df))
    z
  }
  for (df in c(Inf, 5)) {
    fit <- dtrace(draw(1, df), draw(2, df), nlambda = 5, progress = FALSE)
    run <- function() debias(fit, entries = "all", variance = "gaussian", nboot = 0,
                             progress = FALSE)
    if (is.finite(df)) {
      expect_warning(d <- run(), "the data do not fit the Gaussian variance: the empirical \\(sandwich\\) variances of the entries are a median [0-9.]+ times the Gaussian ones")
      expect_gt(attr(d, "fourth_moments")$ratio, 1.2)
      expect_output(print(d), "the data do not fit the Gaussian variance")
    } else {
      d <- expect_silent(run())
      expect_lt(attr(d, "fourth_moments")$ratio, 1.1)
    }
  }
})

test_that("with unequal groups the edges are adjusted without the diagonal's changes", {
  # Group 2 has four times the observations and half the variables' variances
  # changed: no edge changes, 15 diagonal entries do. Adjusted with the
  # diagonal, as one family of normal p-values, the edges' BH threshold rises
  # with the diagonal's many small p-values and lets null edges through.
  p <- 30
  set.seed(1)
  x1 <- matrix(rnorm(100 * p), 100, p)
  x2 <- matrix(rnorm(400 * p), 400, p) %*% diag(rep(c(1, 0.7), length.out = p))
  fit <- dtrace(x1, x2, nlambda = 10, progress = FALSE)
  d <- debias(fit, entries = "all", nboot = 0, progress = FALSE)
  off <- d$row != d$col
  one_family <- p.adjust(2 * pnorm(-abs(d$debiased / d$se)), "BH") <= 0.1
  expect_gt(sum(one_family & off), 0)
  expect_identical(sum(d$p.adj[off] <= 0.1), 0L)
  expect_gte(sum(d$p.adj[!off] <= 0.1), 10L)
})
