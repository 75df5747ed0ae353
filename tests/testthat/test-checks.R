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
    list("nlambda zero", quote(dtrace(x, sim$x2, nlambda = 0)), "'nlambda' must be a whole number from 1 to 10000 .*, got 0$"),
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
    list("level 1", quote(debias(fit, level = 1)), "'level' must be a number between 0 and 1 \\(both excluded\\), got 1$"),
    list("trunc negative", quote(debias(fit, trunc = -1)), "'trunc' must be a whole number >= 0"),
    list("theta wrong size", quote(debias(fit, theta = list(diag(4), diag(5)))), "'theta\\[\\[1\\]\\]' must be a finite numeric 5 x 5"),
    list("lambda off the path", quote(debias(fit, lambda = 1234)), "not on the path"),
    list("lambda cv without cv", quote(coef(fit, lambda = "cv")), "no cross-validation"),
    list("simulation too dense", quote(sim_diffnet(p = 3, nchange = 4)), "'nchange' must be"),
    list("eps above 1", quote(dtrace(x, sim$x2, eps = 100)), "'eps' must be a number > 0 and at most 1 .*, got 100"),
    list("n as text", quote(dtrace(S, S, n = c("10", "10"))), "'n' must hold .* got c\\(\"10\", \"10\"\\)"),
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

test_that("each refusal names the argument the user gave and shows the value given", {
  fit <- wf_fit()
  x <- wf_sim()$x1
  y <- wf_sim()$x2
  E <- matrix(rnorm(20), 10, 2)
  sc <- matrix(rnorm(30), 10, 3)
  bm <- function(n1) .Call("_mavrek_bootMaximaT", E, sc, n1)
  cases <- list(
    # confint()'s entries are its 'parm'
    list("confint, a word", quote(confint(fit, parm = "zz")),
         "'parm' must be \"support\", \"all\" or a two-column matrix of (row, column) positions or of variable names, got \"zz\""),
    list("confint, a position", quote(confint(fit, parm = cbind(1, 9))),
         "'parm' must hold whole numbers from 1 to p = 5, got 9"),
    list("confint, a vector", quote(confint(fit, parm = 1:3)), "'parm' must be a two-column matrix"),
    list("entries, fractional", quote(debias(fit, entries = cbind(1, 2.5))),
         "'entries' must hold whole numbers from 1 to p = 5, got 2.5"),
    # a number is shown as given
    list("debias, negative lambda", quote(debias(fit, lambda = -1)),
         "one positive penalty of the path, got -1"),
    list("a penalty off the path", quote(debias(fit, lambda = 0.123456789)),
         "lambda = 0.123456789 is not on the path"),
    list("a flag given a number", quote(dtrace(x, y, standardize = 2)), "'standardize' must be TRUE or FALSE, got 2"),
    list("a word given a number", quote(cv_dtrace(x, y, rule = 1)), "'rule' must be one of \"min\", \"1se\", got 1"),
    list("a whole number given a logical", quote(dtrace(x, y, nlambda = TRUE)), "got TRUE"),
    list("a range", quote(debias(fit, nboot = 2.5)), "'nboot' must be a whole number from 0 to 1e+06, got 2.5"),
    list("one penalty", quote(summary(fit, s = c(0.1, 0.2))), "'s' must be one penalty, got c(0.1, 0.2)"),
    list("theta not a list", quote(debias(fit, theta = 1)),
         "'theta' must be a list of two 5 x 5 precision estimates (first group, second group), got a double vector of length 1"),
    list("theta not finite", quote(debias(fit, theta = list(diag(5), diag(NA_real_, 5)))),
         "'theta[[2]]' must be a finite numeric 5 x 5 matrix, got 5 non-finite value(s)"),
    list("theta indefinite", quote(debias(fit, theta = list(diag(5), -diag(5)))), "its smallest eigenvalue is -1"),
    list("truth", quote(plot(fit, truth = diag(3))), "'truth' must be a 5 x 5 matrix, got a 3 x 3 double matrix"),
    list("sim base", quote(sim_diffnet(p = 5, base = -0.5)), "'base' must be a number > -0.5 and <= 0.5, got -0.5"),
    list("sim sd", quote(sim_diffnet(p = 5, sd = c(1, 2))), "'sd' must be one positive number or 5 of them (one per variable), got c(1, 2)"),
    list("foldid", quote(cv_dtrace(x, y, foldid = 1:3)), "or one vector over the 450 rows of rbind(x1, x2), got c(1, 2, 3)"),
    list("a blank name", quote(dtrace(`colnames<-`(x, c("a", "", "c", "d", "")), unname(y))),
         "column(s) 2, 5 have no name"),
    # the compiled routines' own checks show the value given, not its
    # conversion to an integer
    list("n1 fractional", quote(bm(2.5)), "'n1' must be a whole number from 1 to 9 (the rows of 'E' less one), got 2.5", "Rcpp::exception"),
    list("n1 NA", quote(bm(NA_real_)), "the rows of 'E' less one), got NA", "Rcpp::exception"),
    list("n1 large", quote(bm(1e10)), "got 10000000000", "Rcpp::exception"),
    list("n1 logical NA", quote(bm(NA)), "'n1' must be a single number, got NA", "Rcpp::exception"),
    list("n1 a word", quote(bm("a")), "'n1' must be a single number, got \"a\"", "Rcpp::exception"),
    list("path tolerance a word", quote(.Call("_mavrek_cdPathDtl", diag(2), diag(2), 0.1, TRUE, "a", 10L, NULL, 0, NULL)),
         "'tol' must be a single number, got \"a\"", "Rcpp::exception"),
    list("path sweeps nearly whole", quote(.Call("_mavrek_cdPathDtl", diag(2), diag(2), 0.1, TRUE, 1e-6, 2.0000001, NULL, 0, NULL)),
         "'max_sweeps' must be a whole number >= 1 and at most 1e+09, got 2.0000001", "Rcpp::exception"),
    list("path flag NA", quote(.Call("_mavrek_cdPathDtl", diag(2), diag(2), 0.1, NA, 1e-6, 10L, NULL, 0, NULL)),
         "'penalize_diagonal' must be TRUE or FALSE, got NA", "Rcpp::exception")
  )
  for (cs in cases) {
    e <- caught(eval(cs[[2]]))
    expect_s3_class(e, if (length(cs) > 3) cs[[4]] else "mavrek_error")
    expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = cs[[1]])
  }
  # the trunc of the batched de-biasing is read as given, not cut to an
  # integer (2.5 used to run as 2)
  f <- wf_fit()
  th <- list(diag(5), diag(5))
  args <- list(th[[1]], th[[2]], unname(f$S1), unname(f$S2), matrix(0, 5, 5), matrix(0, 5, 5),
               1L, 2L, 200, 250, 2.5, NULL, NULL, FALSE)
  e <- caught(do.call(.Call, c(list("_mavrek_debias_entries"), args)))
  expect_match(conditionMessage(e), "'trunc' must be a whole number >= 0, got 2.5", fixed = TRUE)
  args[[11]] <- 2
  expect_false(inherits(caught(do.call(.Call, c(list("_mavrek_debias_entries"), args))), "error"))
})

test_that("values are shown as given in the messages", {
  cases <- list(
    list(NULL, "NULL"), list(-1, "-1"), list(2.5, "2.5"), list(2.0000001, "2.0000001"),
    list(1 / 3, "0.333333333333333"), list(1e-300, "1e-300"), list(NA, "NA"),
    list(NA_real_, "NA"), list(NaN, "NaN"), list(-Inf, "-Inf"), list(TRUE, "TRUE"),
    list(3L, "3"), list("abc", "\"abc\""),
    list(strrep("a", 60), paste0("\"", strrep("a", 37), "...\"")),
    list(c(1, NA, 3), "c(1, NA, 3)"), list(1:10, "an integer vector of length 10"),
    list(numeric(0), "an empty double vector"), list(factor("b"), "\"b\" (a factor)"),
    list(matrix(1:4, 2), "a 2 x 2 integer matrix"), list(list(1, 2), "a list of length 2"),
    list(sum, "a function"), list(data.frame(a = 1:3), "a data frame of 3 rows and 1 columns"),
    list(new.env(), "an object of class 'environment'")
  )
  for (cs in cases) {
    expect_identical(mavrek:::describe_value(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("the path's length is bounded before anything is allocated", {
  x <- wf_sim()$x1
  y <- wf_sim()$x2
  long <- exp(seq(0, -3, length.out = 10001))
  cases <- list(
    list(quote(dtrace(x, y, nlambda = 1e6)),
         "'nlambda' must be a whole number from 1 to 10000 (the longest path), got 1e+06"),
    list(quote(cv_dtrace(x, y, nlambda = 10001)), "'nlambda' must be a whole number from 1 to 10000"),
    list(quote(dtrace(x, y, lambda = long)), "'lambda' must hold at most 10000 penalties (the longest path), got 10001"),
    list(quote(dtrace(cov(x), cov(y), n = c(200, 250), lambda = rep(0.1, 1e5))),
         "'lambda' must hold at most 10000 penalties (the longest path), got 100000")
  )
  for (cs in cases) {
    e <- caught(eval(cs[[1]]))
    expect_s3_class(e, "mavrek_error")
    expect_match(conditionMessage(e), cs[[2]], fixed = TRUE)
  }
  # the longest path itself is taken
  set <- mavrek:::check_settings(long[-1], 10000, 0.5, 1, 1e-6, 0.5, FALSE, NULL)
  expect_length(set$lambda, 10000L)
  expect_identical(mavrek:::check_settings(NULL, 10000, 0.5, 1, 1e-6, 0.5, FALSE, NULL)$nlambda, 10000L)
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
  d0 <- debias(fit, entries = "support", crossfit = FALSE, progress = FALSE)
  dm <- debias(fit, entries = "support", progress = FALSE,
               theta = lapply(attr(d0, "theta"), Matrix::Matrix))
  expect_equal(dm$se, d0$se, tolerance = 1e-12)
})
