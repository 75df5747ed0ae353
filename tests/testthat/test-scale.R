# The scale of the data: data in any units within double precision fit as
# the same data in unit variance do (the graph, the selection, the
# criteria and the z-values), data beyond it are refused with an error that
# names the scale; the covariance matrices are formed exactly; and groups
# whose covariance matrices differ by rounding only are equal groups.

supports <- function(f) lapply(all_estimates(f), `!=`, 0)

test_that("data of any scale within double precision fit as the same data of unit scale", {
  sim <- wf_sim()
  for (std in c(TRUE, FALSE)) for (pd in c(TRUE, FALSE)) {
    set.seed(3)
    ref <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 12, standardize = std,
                     penalize.diagonal = pd, progress = FALSE)
    dref <- debias(ref, entries = "all", nboot = 0, progress = FALSE)
    for (c0 in c(1e150, 1e-150)) {
      lab <- sprintf("scale %g, standardize = %s, penalize.diagonal = %s", c0, std, pd)
      set.seed(3)
      f <- cv_dtrace(sim$x1 * c0, sim$x2 * c0, nfolds = 3, nlambda = 12, standardize = std,
                     penalize.diagonal = pd, progress = FALSE)
      expect_identical(supports(f), supports(ref), label = lab)
      expect_equal(lapply(all_estimates(f), `*`, c0^2), all_estimates(ref), tolerance = 1e-10,
                   label = lab)
      expect_identical(f$selected, ref$selected, label = lab)
      expect_equal(f$ic, ref$ic, tolerance = 1e-10, label = lab)
      expect_equal(f$nfalse, ref$nfalse, tolerance = 1e-10, label = lab)
      expect_equal(f$cvm, ref$cvm, tolerance = 1e-10, label = lab)
      expect_equal(f$lambda_max / ref$lambda_max, if (std) 1 else c0^2, tolerance = 1e-12,
                   label = lab)
      d <- debias(f, entries = "all", nboot = 0, progress = FALSE)
      expect_equal(d$debiased / d$se, dref$debiased / dref$se, tolerance = 1e-8, label = lab)
      # covariance matrices at 1e+-300 with their sample sizes
      fc <- dtrace(cov(sim$x1 * c0), cov(sim$x2 * c0), n = c(200, 250), nlambda = 12,
                   standardize = std, penalize.diagonal = pd, progress = FALSE)
      expect_identical(supports(fc), supports(ref), label = paste(lab, "(covariances)"))
    }
  }
})

test_that("the path from the data (the low-rank route) takes data of any scale alike", {
  old <- options(mavrek.lowrank = TRUE)
  on.exit(options(old))
  sim <- wf_sim(p = 10)
  x1 <- sim$x1[1:8, ]
  x2 <- sim$x2[1:9, ]
  for (std in c(TRUE, FALSE)) {
    ref <- dtrace(x1, x2, nlambda = 10, standardize = std, progress = FALSE)
    for (c0 in c(1e150, 1e-150)) {
      lab <- sprintf("scale %g, standardize = %s", c0, std)
      f <- dtrace(x1 * c0, x2 * c0, nlambda = 10, standardize = std, progress = FALSE)
      expect_identical(f$solver, ref$solver, label = lab)
      expect_identical(supports(f), supports(ref), label = lab)
      expect_equal(lapply(all_estimates(f), `*`, c0^2), all_estimates(ref), tolerance = 1e-8,
                   label = lab)
      expect_identical(f$selected, ref$selected, label = lab)
      expect_equal(f$nfalse, ref$nfalse, tolerance = 1e-8, label = lab)
    }
    e <- caught(dtrace(x1 * 1e200, x2 * 1e200, standardize = std, progress = FALSE))
    expect_match(conditionMessage(e), "standard deviations from about 3.1e-151 to 3.3e+150 are taken",
                 fixed = TRUE)
  }
  # groups equal up to rounding on this route too
  set.seed(2)
  e <- caught(dtrace(x1, x1[sample(8), ], progress = FALSE))
  expect_match(conditionMessage(e), "equal up to rounding", fixed = TRUE)
})

test_that("data beyond double precision are refused with an error that names the scale", {
  sim <- wf_sim()
  cases <- list(
    list(1e200, "1e+200"), list(1e-200, "1e-200"), list(1e-300, "1e-300"),
    list(1e-170, "1e-170"), list(1e300, "1e+300")
  )
  for (cs in cases) for (std in c(TRUE, FALSE)) {
    lab <- sprintf("scale %g, standardize = %s", cs[[1]], std)
    e <- caught(dtrace(sim$x1 * cs[[1]], sim$x2 * cs[[1]], standardize = std, progress = FALSE))
    expect_s3_class(e, "mavrek_error")
    expect_match(conditionMessage(e), sprintf("^variable\\(s\\) V1 \\(standard deviation [0-9.]+e[+-][0-9]+\\), V2 .* of group 1: the covariance matrices and the estimate .* standard deviations from about 3.1e-151 to 3.3e\\+150 are taken; rescale the data, for example multiply it by 1e%+d",
                                              -round(log10(cs[[1]]))), label = lab)
    expect_match(conditionMessage(e), substr(cs[[2]], 3, nchar(cs[[2]])), fixed = TRUE, label = lab)
  }
  # one variable out of range is named, with its group
  x2 <- sim$x2
  x2[, 3] <- x2[, 3] * 1e-200
  e <- caught(dtrace(sim$x1, x2, progress = FALSE))
  expect_match(conditionMessage(e), "^variable\\(s\\) V3 \\(standard deviation [0-9.]+e-200\\) of group 2:")
  # covariance matrices too
  e <- caught(dtrace(cov(sim$x1) * 1e-320, cov(sim$x2), n = c(200, 250), progress = FALSE))
  expect_match(conditionMessage(e), "standard deviation [0-9.]+e-16[0-9]\\), .* of group 1")
  # without standardisation the variables' scales must be near each other;
  # standardised, the same data fit as at unit scale
  a <- c(1e100, 1, 1, 1, 1e-100)
  xa <- sweep(sim$x1, 2, a, "*")
  ya <- sweep(sim$x2, 2, a, "*")
  e <- caught(dtrace(xa, ya, standardize = FALSE, progress = FALSE))
  expect_s3_class(e, "mavrek_error")
  expect_match(conditionMessage(e), "^variable\\(s\\) V1 \\(standard deviation [0-9.]+e\\+(99|100)\\), V5 \\(standard deviation [0-9.]+e-(100|101)\\) of group 1")
  expect_match(conditionMessage(e), "with standardize = FALSE the fit works in the data's units, where the standard deviations must lie within a factor of about 1.8e+72 of the middle of their range", fixed = TRUE)
  expect_match(conditionMessage(e), "use standardize = TRUE (the default)", fixed = TRUE)
  fa <- dtrace(xa, ya, nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_identical(supports(fa), supports(wf_fit()))
})

test_that("the covariance matrices are formed exactly on data rescaled by powers of two", {
  sim <- wf_sim()
  x <- sim$x1
  direct <- crossprod(mavrek:::centred(x)) / (nrow(x) - 1)
  expect_identical(unname(mavrek:::sample_cov(x)), direct)
  expect_equal(unname(mavrek:::sample_cov(x)), unname(cov(x)), tolerance = 1e-14)
  # columns of very different scales, each rescaled exactly
  k <- c(-900, -3, 0, 5, 490)
  xk <- sweep(x, 2, 2^k, "*")
  expect_identical(unname(mavrek:::sample_cov(xk)), direct * 2^outer(k, k, "+"))
  # an estimate that the data's units cannot hold is an error, not a zero
  # or an infinity
  D <- Matrix::sparseMatrix(i = c(1, 2), j = c(1, 2), x = c(2, 1e10), dims = c(2, 2))
  e <- caught(mavrek:::to_data_units(list(D), c(1, 1e-150), NULL))
  expect_s3_class(e, "mavrek_error")
  expect_match(conditionMessage(e), "the estimate leaves double precision in the data's units: its entry [2, 2], 1e+10 on the working scale",
               fixed = TRUE)
  D@x <- c(2, 1e-300)
  expect_match(conditionMessage(caught(mavrek:::to_data_units(list(D), c(1, 1e100), NULL))),
               "entry [2, 2], 1e-300", fixed = TRUE)
})

test_that("groups whose covariance matrices differ by rounding only are equal groups", {
  sim <- wf_sim(p = 10)
  x <- sim$x1
  set.seed(7)
  y <- x[sample(nrow(x)), ]
  # the same sums in another order: equal to rounding, not bit for bit
  expect_false(identical(mavrek:::sample_cov(x), mavrek:::sample_cov(y)))
  msg <- "the two covariance matrices are equal up to rounding (the rows of one group may be those of the other in another order)"
  cases <- list(
    list("permuted rows", quote(dtrace(x, y))),
    list("without standardisation", quote(dtrace(x, y, standardize = FALSE))),
    list("a free diagonal", quote(dtrace(x, y, penalize.diagonal = FALSE))),
    list("far from the origin", quote(dtrace(x + 1e6, y + 1e6))),
    list("in large units", quote(dtrace(x * 1e140, y * 1e140))),
    list("as covariance matrices", quote(dtrace(mavrek:::sample_cov(x), mavrek:::sample_cov(y), n = c(200, 200)))),
    list("cross-validated", quote(cv_dtrace(x, y)))
  )
  for (cs in cases) {
    e <- caught(eval(cs[[2]]))
    expect_s3_class(e, "mavrek_error")
    expect_match(conditionMessage(e), msg, fixed = TRUE, label = cs[[1]])
  }
  # with penalties given, the estimate is zero at every one of them, as for
  # equal groups, also at penalties of the size of the rounding
  f <- dtrace(x, y, lambda = c(0.1, 1e-10, 1e-17), progress = FALSE)
  expect_identical(f$df, c(0, 0, 0))
  expect_identical(f$lambda_max, 0)
  # equal matrices keep their message; groups that differ in one
  # observation are not equal
  expect_match(conditionMessage(caught(dtrace(x, x))),
               "^the two covariance matrices are equal: the estimate is zero for every lambda$")
  y1 <- y
  y1[1, ] <- y1[1, ] + 1e-6
  expect_gt(max(dtrace(x, y1, nlambda = 5, progress = FALSE)$lambda), 0)
})
