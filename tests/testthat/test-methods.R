# The methods as an R user of glmnet reaches for them: estimates at any
# penalty, unknown arguments refused, variable names throughout, plots and
# the printing of long results.

test_that("estimates at any penalty: the path's nearest, or an exact refit", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  lam <- fit$lambda
  mid <- sqrt(lam[4] * lam[5]) * 1.01     # nearer to lam[4] on the log scale
  sel <- fit$selected[["fdr"]]
  cases <- list(
    list("selection", list(), sel),
    list("by name", list(s = "fdr"), sel),
    list("the criterion by name", list(s = "ic"), fit$selected[["ic"]]),
    list("on the path", list(s = lam[3]), 3),
    list("alias lambda", list(lambda = lam[3]), 3),
    list("between two penalties", list(s = mid), 4),
    list("above lambda_max", list(s = 10 * lam[1]), 1),
    list("below the path", list(s = lam[10] / 10), 10)
  )
  for (case in cases) {
    D <- do.call(coef, c(list(fit), case[[2]]))
    expect_identical(attr(D, "lambda"), lam[case[[3]]], label = case[[1]])
    expect_identical(unname(D[, ]), estimate_at(fit, case[[3]]), label = case[[1]])
    expect_identical(dimnames(D), list(fit$vars, fit$vars))
  }
  # exact = TRUE refits at the penalty given, on the fit's working scale:
  # the same as a new fit at that penalty (a cold start of the same solver)
  for (s in c(mid, lam[10] / 2)) {
    ex <- coef(fit, s = s, exact = TRUE)
    new <- dtrace(sim$x1, sim$x2, lambda = s, eps = 1e-9, progress = FALSE)
    expect_identical(attr(ex, "lambda"), s)
    expect_equal(ex[, ], coef(new)[, ], tolerance = 1e-6)
  }
  # on the path, exact = TRUE needs no refit
  expect_identical(coef(fit, s = lam[2], exact = TRUE), coef(fit, s = lam[2]))
  # a cross-validated fit refits on the full data
  set.seed(3)
  cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 6, progress = FALSE)
  expect_equal(coef(cvf, s = mid, exact = TRUE)[, ], coef(new <- dtrace(sim$x1, sim$x2, lambda = mid, progress = FALSE))[, ],
               tolerance = 1e-5)
  # several penalties: an array in the order asked
  A <- coef(fit, s = c(lam[6], lam[2]))
  expect_identical(dim(A), c(6L, 6L, 2L))
  expect_identical(unname(A[, , 2]), estimate_at(fit, 2))
})

test_that("predict() gives estimates, supports and nonzero entries", {
  fit <- wf_fit(6, nlambda = 10)
  lam <- fit$lambda
  s <- c(lam[3], lam[8])
  est <- predict(fit, s = s)
  sup <- predict(fit, s = s, type = "support")
  nz <- predict(fit, s = s, type = "nonzero")
  expect_identical(unclass(est)[, , ], unclass(coef(fit, s = s))[, , ])
  expect_identical(unclass(sup)[, , ], unclass(est != 0)[, , ])
  expect_identical(length(nz), 2L)
  for (j in 1:2) {
    D <- estimate_at(fit, which(lam == s[j]))
    ref <- which(upper.tri(D, diag = TRUE) & D != 0, arr.ind = TRUE)
    expect_identical(unname(nz[[j]]), unname(ref[order(ref[, 2], ref[, 1]), , drop = FALSE]))
  }
  # the nonzero entries are what debias() takes for the support
  one <- predict(fit, s = lam[8], type = "nonzero")
  a <- debias(fit, lambda = lam[8], entries = one, progress = FALSE)
  b <- debias(fit, lambda = lam[8], entries = "support", progress = FALSE)
  expect_identical(a$se[order(a$row, a$col)], b$se[order(b$row, b$col)])
  expect_identical(rownames(one)[1], paste(fit$vars[one[1, 1]], fit$vars[one[1, 2]], sep = ":"))
})

test_that("methods refuse arguments they do not know or cannot use", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  cases <- list(
    list("misspelt argument", quote(coef(fit, lamda = 0.1)), "unknown argument: 'lamda'"),
    list("two unknown", quote(coef(fit, a = 1, b = 2)), "unknown arguments: 'a', 'b'"),
    list("unnamed extra", quote(coef(fit, 0.1, FALSE, NULL, 3)), "unknown argument: an unnamed value"),
    list("s and lambda", quote(coef(fit, s = 0.1, lambda = 0.2)), "as 's' or as 'lambda', not both"),
    list("negative s", quote(coef(fit, s = -1)), "'s' must be NULL, \"fdr\", \"ic\", \"cv\" or positive"),
    list("NA s", quote(predict(fit, s = NA_real_)), "'s' must be"),
    list("exact NA", quote(coef(fit, s = 0.1, exact = NA)), "'exact' must be TRUE or FALSE"),
    list("cv on an ic fit", quote(predict(fit, s = "cv")), "no cross-validation"),
    list("predict newx", quote(predict(fit, newx = sim$x1)), "unknown argument: 'newx'"),
    list("summary misspelt", quote(summary(fit, tops = 3)), "unknown argument: 'tops'"),
    list("summary two penalties", quote(summary(fit, s = fit$lambda[1:2])), "'s' must be one penalty"),
    list("print extra", quote(print(fit, digits = 3)), "unknown argument: 'digits'"),
    list("entries unknown name", quote(debias(fit, entries = rbind(c("V1", "V9")))), "not in the fit: V9"),
    list("entries names, fit unnamed", quote(debias(unnamed, entries = rbind(c("V1", "V2")))),
         "fit's variables have no names"),
    list("print top zero", quote(print(debias(fit, progress = FALSE), top = 0)), "'top' must be"),
    list("sd of the wrong length", quote(sim_diffnet(p = 4, sd = 1:3)), "'sd' must be one positive number or 4"),
    list("predict type", quote(predict(fit, type = "link")),
         "'type' must be one of \"coefficients\", \"support\", \"nonzero\", got \"link\""),
    list("plot type", quote(plot(fit, type = "bars")), "'type' must be one of \"heatmap\""),
    list("s as a word", quote(coef(fit, s = "min")), "^'s' must be NULL, \"fdr\", \"ic\", \"cv\" or one penalty of the path, got \"min\"$"),
    list("lambda as a word", quote(coef(fit, lambda = "min")), "^'lambda' must be NULL"),
    list("glmnet's lambda.min", quote(coef(fit, s = "lambda.min")), "'s' must be .* s = fit\\$lambda.min"),
    list("two s words", quote(coef(fit, s = c("ic", "cv"))), "^'s' must be NULL")
  )
  unnamed <- dtrace(unname(sim$x1), unname(sim$x2), nlambda = 3, progress = FALSE)
  expect_refusals(cases, match = "regex", class = c("mavrek_error", "error", "condition"))
  # a word may be shortened, as match.arg() allows
  expect_identical(predict(fit, type = "supp"), predict(fit, type = "support"))
})

test_that("variables are named in entries, intervals and summaries", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  pos <- rbind(c(1, 2), c(5, 3))
  nm <- rbind(c("V1", "V2"), c("V5", "V3"))
  a <- debias(fit, entries = pos, progress = FALSE)
  for (e in list(nm, as.data.frame(nm), c("V1", "V2"))) {
    b <- debias(fit, entries = e, progress = FALSE)
    expect_identical(b$se, a$se[seq_len(nrow(b))])
    expect_identical(b$var1, a$var1[seq_len(nrow(b))])
  }
  ci <- confint(fit, parm = nm, progress = FALSE)
  expect_identical(rownames(ci), c("Delta[V1,V2]", "Delta[V5,V3]"))
  expect_equal(unname(ci[, 1]), a$lower)
  unnamed <- dtrace(unname(sim$x1), unname(sim$x2), nlambda = 3, progress = FALSE)
  expect_identical(rownames(confint(unnamed, parm = pos, progress = FALSE)),
                   c("Delta[1,2]", "Delta[5,3]"))
})

test_that("the largest entries are ranked on the working scale", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  # Variable 1 in tiny units makes its entries huge in the data's units;
  # the ranking of the standardised fit does not change with the units.
  a <- c(1e-3, 1, 1, 1, 1, 1)
  fa <- dtrace(sweep(sim$x1, 2, a, "*"), sweep(sim$x2, 2, a, "*"), nlambda = 10,
               eps = 1e-9, progress = FALSE)
  k <- length(fit$lambda)
  t0 <- summary(fit, s = fit$lambda[k], top = 6)$top
  ta <- summary(fa, s = fa$lambda[k], top = 6)$top
  expect_identical(ta[, c("row", "col")], t0[, c("row", "col")])
  expect_equal(ta$estimate, t0$estimate / (a[t0$row] * a[t0$col]), tolerance = 1e-6)
})

test_that("a long debias() result prints its smallest p-values and a count", {
  fit <- wf_fit(6, nlambda = 10)
  d <- debias(fit, entries = "all", progress = FALSE)
  expect_identical(nrow(d), 21L)
  # wide enough that the table is not wrapped into blocks of columns
  op <- options(width = 250)
  on.exit(options(op))
  out <- capture.output(print(d, top = 4))
  # the variance used and why (here the default's choice) under the title
  # (groups of 200 and 250: the edges' z-values through Hall's transformation)
  expect_match(out[2], "^Variance: empirical \\(sandwich\\) variance, Student-t p-values with Welch df \\(the edges' after Hall's transformation for skewness\\): every group has more observations than variables")
  expect_match(out[3], "21 entries; the 4 of smallest p-value")
  shown <- utils::read.table(text = out[4:8], header = TRUE)
  expect_equal(shown$p.value, sort(d$p.value)[1:4], tolerance = 1e-3)
  expect_match(out[9], sprintf("17 more rows not shown \\(%d of all 21 entries with p.value < 0.05, %d with p.adj < 0.05\\)",
                               sum(d$p.value < 0.05), sum(d$p.adj < 0.05)))
  expect_match(out[10], "^Global test of Delta = 0 on the 21 entries")
  # short results print whole: title, variance, column names, 21 rows, global test
  expect_identical(length(capture.output(print(d))), 1L + 1L + 1L + 21L + 1L)
  expect_s3_class(as.data.frame(d), "data.frame")
  expect_false(inherits(as.data.frame(d), "dtrace_debias"))
})

test_that("every plot draws, for small and large p, with and without names", {
  sim <- wf_sim(6)
  fit <- wf_fit(6, nlambda = 10)
  set.seed(11)
  big <- sim_diffnet(p = 60, n1 = 150, n2 = 150, nchange = 5)
  bigfit <- dtrace(big$x1, big$x2, nlambda = 5, progress = FALSE)
  set.seed(4)
  cvf <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 6, progress = FALSE)
  unnamed <- dtrace(unname(sim$x1), unname(sim$x2), nlambda = 4, progress = FALSE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 400)
  on.exit({ grDevices::dev.off(); unlink(file) })
  cases <- list(
    list(fit, "heatmap", list(truth = sim$Delta)),
    list(fit, "heatmap", list(s = fit$lambda[9])),
    list(bigfit, "heatmap", list(truth = big$Delta)),
    list(unnamed, "heatmap", list()),
    list(fit, "path", list()),
    list(cvf, "path", list()),
    list(fit, "ic", list()),
    list(cvf, "cv", list())
  )
  for (case in cases) {
    expect_invisible(do.call(plot, c(list(case[[1]], type = case[[2]]), case[[3]])))
  }
  # the heatmap leaves the graphics parameters as it found them
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
})

test_that("methods print, summarise, plot and give intervals", {
  sim <- wf_sim()
  fit <- wf_fit()
  expect_output(print(fit), "p = 5 variables, n1 = 200, n2 = 250")
  s <- summary(fit)
  expect_s3_class(s, "summary.dtrace")
  expect_identical(nrow(s$path), 12L)
  expect_output(print(s), "Largest entries")
  expect_identical(attr(coef(fit), "lambda"), fit$lambda[fit$selected[["fdr"]]])
  expect_identical(unname(coef(fit, lambda = fit$lambda[3])[, ]), estimate_at(fit, 3))
  ci <- confint(fit, parm = rbind(c(1, 2), c(2, 3)), level = 0.9, progress = FALSE)
  expect_identical(dim(ci), c(2L, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_identical(rownames(ci), c("Delta[V1,V2]", "Delta[V2,V3]"))
  d <- debias(fit, entries = "support", progress = FALSE)
  expect_output(print(d), "De-biased D-trace estimates")
  expect_true(all(d$estimate != 0))
  # a result on the support says that the fit chose its entries; one on
  # all entries or on entries given does not
  expect_output(print(d), "Entries: the support of the estimate, chosen from the same data")
  chosen <- list(all = debias(fit, entries = "all", progress = FALSE),
                 given = debias(fit, entries = rbind(c(1, 2)), progress = FALSE))
  for (how in names(chosen)) {
    expect_identical(attr(chosen[[how]], "entries"), how)
    expect_false(any(grepl("support", capture.output(print(chosen[[how]])))), label = how)
  }
  expect_identical(attr(d, "entries"), "support")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("heatmap", "path", "ic")) expect_invisible(plot(fit, type = type))
  expect_invisible(plot(fit, truth = sim$Delta))
  expect_error(plot(fit, type = "cv"), "no cross-validation")
})

test_that("the printed variance line says when the edges went through Hall's transformation", {
  # unequal groups with the empirical variance: the edges' z-values are
  # transformed for skewness, and the printed result and network say so;
  # equal groups keep Welch's t alone
  set.seed(31)
  p <- 6
  lines <- list()
  for (n2 in c(60, 180)) {
    x1 <- matrix(rnorm(60 * p), 60, p)
    x2 <- matrix(rnorm(n2 * p), n2, p)
    fit <- dtrace(x1, x2, nlambda = 6, progress = FALSE)
    d <- debias(fit, entries = "all", variance = "empirical", crossfit = FALSE,
                nboot = 50, progress = FALSE)
    net <- diffnet(fit, variance = "empirical", crossfit = FALSE, nboot = 50, progress = FALSE)
    expect_identical(attr(d, "hall"), n2 != 60)
    expect_identical(net$hall, n2 != 60)
    lines[[length(lines) + 1]] <- c(grep("^Variance:", capture.output(print(d)), value = TRUE),
                                    grep("^Variance:", capture.output(print(net)), value = TRUE))
  }
  expect_false(any(grepl("Hall", lines[[1]])))
  expect_true(all(grepl("Welch df \\(the edges' after Hall's transformation for skewness\\)", lines[[2]])))
})
