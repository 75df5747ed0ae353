# Argument checks of the R functions: bad input stops in R with a classed
# error naming the argument, and the forms of input that are taken
# (matrices of the Matrix package).

test_that("bad input stops in R with a message naming the argument", {
  sim <- wf_sim()
  fit <- wf_fit()
  x <- sim$x1
  xna <- x
  xna[3, 2] <- NA
  xinf <- x
  xinf[1, 1] <- Inf
  S <- cov(x)
  Sasym <- S
  Sasym[1, 2] <- Sasym[1, 2] + 1
  Sneg <- S - diag(10, 5)
  S0 <- unname(S)
  S0[2, ] <- S0[, 2] <- 0
  cases <- list(
    list("mismatched p", quote(dtrace(x, x[, -1])), "same number of variables.*got 5 and 4"),
    list("one variable", quote(dtrace(x[, 1, drop = FALSE], x[, 1, drop = FALSE])), "at least 2 variables"),
    list("one observation", quote(dtrace(x[1, , drop = FALSE], x)), "'x1' needs at least 2 observations"),
    list("NA in data", quote(dtrace(x, xna)), "'x2' has 1 missing value\\(s\\) \\(NA\\) in 1 of its 200 observations: say how to use the observations"),
    list("Inf in data", quote(dtrace(xinf, x)), "'x1' contains 1 non-finite"),
    list("character data", quote(dtrace(matrix("a", 3, 2), x)), "'x1' must be a numeric matrix"),
    list("vector data", quote(dtrace(1:5, x)), "'x1' must be a numeric matrix"),
    list("factor column", quote(dtrace(data.frame(a = 1:3, b = factor(1:3)), x[1:3, 1:2])),
         "'x1' must have numeric columns only; column\\(s\\) b"),
    list("different names", quote(dtrace(x, `colnames<-`(x, letters[1:5]))), "name their variables differently"),
    list("equal groups", quote(dtrace(x, x)), "equal: the estimate is zero"),
    list("constant variable", quote(dtrace(x, `[<-`(sim$x2, , 4, 1))), "variable\\(s\\) V4 constant in group 2"),
    list("zero variance given", quote(dtrace(S0, S, n = c(10, 10))), "variable\\(s\\) V2 constant in group 1"),
    list("lambda zero", quote(dtrace(x, sim$x2, lambda = c(0.1, 0))), "'lambda' must be positive"),
    list("lambda negative", quote(dtrace(x, sim$x2, lambda = -1)), "'lambda' must be positive"),
    list("lambda NA", quote(dtrace(x, sim$x2, lambda = NA_real_)), "'lambda' must be a vector of positive finite"),
    list("rho fractional", quote(dtrace(x, sim$x2, rho = 2.5)), "'rho' must be a whole number >= 1"),
    list("rho zero", quote(dtrace(x, sim$x2, rho = 0)), "'rho' must be a whole number >= 1"),
    list("eps zero", quote(dtrace(x, sim$x2, eps = 0)), "'eps' must be a number > 0"),
    list("nlambda zero", quote(dtrace(x, sim$x2, nlambda = 0)), "'nlambda' must be a whole number >= 1"),
    list("ratio above 1", quote(dtrace(x, sim$x2, lambda.min.ratio = 2)), "'lambda.min.ratio' must be"),
    list("ratio 1 with a path", quote(dtrace(x, sim$x2, lambda.min.ratio = 1)), "'lambda.min.ratio' must be below 1 for a path"),
    list("progress NA", quote(dtrace(x, sim$x2, progress = NA)), "'progress' must be TRUE or FALSE"),
    list("n of length 1", quote(dtrace(S, S, n = 10)), "'n' must hold the two sample sizes"),
    list("n too small", quote(dtrace(S, S, n = c(1, 10))), "'n' must hold the two sample sizes"),
    list("covariance not square", quote(dtrace(x, x, n = c(10, 10))), "'x1' must be a square covariance"),
    list("covariance asymmetric", quote(dtrace(Sasym, S, n = c(10, 10))), "'x1' must be a symmetric"),
    list("covariances without n", quote(dtrace(S, cov(sim$x2))), "'x1' is square and symmetric: .*n = c\\(n1, n2\\)"),
    list("one covariance without n", quote(dtrace(x[1:5, ], S)), "'x2' is square and symmetric"),
    list("cv on covariances", quote(cv_dtrace(S, S)), "'x1' is square and symmetric"),
    list("duplicate names", quote(dtrace(`colnames<-`(x, c("a", "b", "a", "c", "b")), unname(sim$x2))),
         "variable name\\(s\\) a, b occur more than once"),
    list("a blank name", quote(dtrace(`colnames<-`(x, c("a", "", "c", "d", "e")), unname(sim$x2))), "must all be named"),
    list("standardize NA", quote(dtrace(x, sim$x2, standardize = NA)), "'standardize' must be TRUE or FALSE"),
    list("standardize a word", quote(dtrace(x, sim$x2, standardize = "yes")), "'standardize' must be TRUE or FALSE"),
    list("penalize.diagonal NA", quote(dtrace(x, sim$x2, penalize.diagonal = NA)), "'penalize.diagonal' must be TRUE or FALSE"),
    list("covariance not psd", quote(dtrace(S, Sneg, n = c(10, 10))), "'x2' must be positive semi-definite"),
    list("cv too few rows", quote(cv_dtrace(x[1:9, ], sim$x2, nfolds = 5)), "'x1' has 9 observations"),
    list("cv one fold", quote(cv_dtrace(x, sim$x2, nfolds = 1)), "'nfolds' must be a whole number >= 2"),
    list("debias a list", quote(debias(list())), "'fit' must be a fit of dtrace"),
    list("entries out of range", quote(debias(fit, entries = cbind(1, 6))), "whole numbers from 1 to p = 5"),
    list("entries one column", quote(debias(fit, entries = 1:3)), "two-column matrix"),
    list("entries keyword", quote(debias(fit, entries = "none")), "\"support\", \"all\""),
    list("level 1", quote(debias(fit, level = 1)), "'level' must be below 1"),
    list("trunc negative", quote(debias(fit, trunc = -1)), "'trunc' must be a whole number >= 0"),
    list("theta wrong size", quote(debias(fit, theta = list(diag(4), diag(5)))), "'theta\\[\\[1\\]\\]' must be a finite numeric 5 x 5"),
    list("lambda off the path", quote(debias(fit, lambda = 1234)), "not on the path"),
    list("lambda cv without cv", quote(coef(fit, lambda = "cv")), "no cross-validation"),
    list("simulation too dense", quote(sim_diffnet(p = 3, nchange = 4)), "'nchange' must be"),
    list("eps above 1", quote(dtrace(x, sim$x2, eps = 100)), "'eps' must be a number > 0 and at most 1 .*, got 100"),
    list("n as text", quote(dtrace(S, S, n = c("10", "10"))), "'n' must hold .* got a character vector of length 2"),
    list("free diagonal, 3 observations", quote(dtrace(x[1:3, ], sim$x2[1:3, ], penalize.diagonal = FALSE)),
         "'penalize.diagonal = FALSE' needs more observations"),
    list("free diagonal, small folds", quote(cv_dtrace(x[1:6, ], sim$x2[1:6, ], nfolds = 2, penalize.diagonal = FALSE)),
         "^fold 1 .*'penalize.diagonal = FALSE' needs more observations"),
    list("cv of covariances with n", quote(cv_dtrace(S, S, n = c(10, 10))), "cross-validation splits the observations"),
    list("cv unknown argument", quote(cv_dtrace(x, sim$x2, nlambda = 3, foo = 1)), "unknown argument: 'foo'"),
    list("cv unnamed extra", quote(cv_dtrace(x, sim$x2, 3, NULL, NULL, "min", FALSE, 7)), "unknown argument: an unnamed value"),
    list("cv rule", quote(cv_dtrace(x, sim$x2, rule = "max")), "'rule' must be one of \"min\", \"1se\", got \"max\""),
    list("fdr 0", quote(dtrace(x, sim$x2, fdr = 0)), "'fdr' must be a number between 0 and 1 .*, got 0"),
    list("fdr 1", quote(dtrace(x, sim$x2, fdr = 1)), "'fdr' must be below 1, got 1"),
    list("fdr in percent", quote(cv_dtrace(x, sim$x2, fdr = 10)), "'fdr' must be a number between 0 and 1 .*, got 10"),
    list("fdr two values", quote(dtrace(x, sim$x2, fdr = c(0.1, 0.2))), "'fdr' must be"),
    list("selection by an unknown name", quote(coef(fit, s = "bic")), "'s' must be NULL, \"fdr\", \"ic\", \"cv\""),
    list("level in percent", quote(debias(fit, level = 95)), "'level' must be a number between 0 and 1"),
    list("theta not positive definite", quote(debias(fit, theta = list(diag(5), -diag(5)))),
         "'theta\\[\\[2\\]\\]' must be positive definite"),
    list("theta singular", quote(debias(fit, theta = list(matrix(0, 5, 5), diag(5)))),
         "'theta\\[\\[1\\]\\]' must be positive definite"),
    list("empirical variance of 2 observations", quote(debias(fit2, variance = "empirical")),
         "needs at least 3 observations in each group, got 2 and 2")
  )
  fit2 <- suppressWarnings(dtrace(x[1:2, ], sim$x2[1:2, ], nlambda = 3, progress = FALSE))
  expect_refusals(cases, match = "regex", class = c("mavrek_error", "error", "condition"))
})

test_that("matrices of the Matrix package are taken as ordinary matrices", {
  sim <- wf_sim()
  fit <- wf_fit()
  # data sparse and dense, covariances as a positive definite class
  fm <- dtrace(Matrix::Matrix(sim$x1, sparse = TRUE), Matrix::Matrix(sim$x2),
               nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_identical(all_estimates(fm), all_estimates(fit))
  S1 <- cov(sim$x1)
  S2 <- cov(sim$x2)
  fc <- dtrace(Matrix::nearPD(S1)$mat, Matrix::Matrix(S2), n = c(200, 250),
               nlambda = 12, eps = 1e-9, progress = FALSE)
  expect_equal(all_estimates(fc),
               all_estimates(dtrace(S1, S2, n = c(200, 250), nlambda = 12, eps = 1e-9,
                                    progress = FALSE)), tolerance = 1e-8)
  d0 <- debias(fit, entries = "support", progress = FALSE)
  dm <- debias(fit, entries = "support", progress = FALSE,
               theta = lapply(attr(d0, "theta"), Matrix::Matrix))
  expect_equal(dm$se, d0$se, tolerance = 1e-12)
})
