# One data set split by a group label, as the two groups of dtrace() and
# cv_dtrace(); and missing values by the convention of cor().

# The parts of a fit that come from the data (all but the call).
fit_parts <- function(f) {
  f[c("lambda", "path", "df", "ic", "kkt", "selected", "lambda_max", "S1", "S2",
      "n1", "n2", "scale", "x1", "x2", "vars")]
}

grp_data <- function() {
  sim <- wf_sim(6)
  x <- rbind(sim$x1, sim$x2)
  colnames(x) <- paste0("g", 1:6)
  n1 <- nrow(sim$x1)
  # the groups interleaved, so that a split has to pick the rows
  ord <- order(c(seq(1, by = 2, length.out = n1), seq(2, by = 2, length.out = nrow(sim$x2))))
  lab <- rep(c("healthy", "tumour"), c(n1, nrow(sim$x2)))
  list(x = x[ord, ], lab = lab[ord], x1 = x[1:n1, ], x2 = x[-(1:n1), ])
}

test_that("one data set and a group give the fit of the two groups it splits into", {
  d <- grp_data()
  ref <- dtrace(d$x1, d$x2, nlambda = 8, progress = FALSE)
  df <- data.frame(d$x, condition = d$lab)
  f_unused <- factor(d$lab, levels = c("healthy", "other", "tumour"))
  cases <- list(
    list("matrix, character labels", quote(dtrace(d$x, group = d$lab, nlambda = 8, progress = FALSE))),
    list("data frame, factor", quote(dtrace(as.data.frame(d$x), group = factor(d$lab), nlambda = 8, progress = FALSE))),
    list("data frame, a column's name", quote(dtrace(df, group = "condition", nlambda = 8, progress = FALSE))),
    list("factor with an unused level", quote(dtrace(d$x, group = f_unused, nlambda = 8, progress = FALSE))),
    list("logical labels", quote(dtrace(d$x, group = d$lab == "tumour", nlambda = 8, progress = FALSE)))
  )
  for (cs in cases) {
    fit <- eval(cs[[2]])
    expect_identical(fit_parts(fit), fit_parts(ref), label = cs[[1]])
  }
  expect_identical(dtrace(d$x, group = d$lab, nlambda = 8, progress = FALSE)$groups,
                   c("healthy", "tumour"))
  # the order of the levels is the order of the groups: reversed, Delta
  # changes sign
  rev <- dtrace(d$x, group = factor(d$lab, levels = c("tumour", "healthy")), nlambda = 8,
                progress = FALSE)
  expect_identical(fit_parts(rev), fit_parts(dtrace(d$x2, d$x1, nlambda = 8, progress = FALSE)))
  expect_output(print(rev), "groups: 1 = tumour (n1 = 250), 2 = healthy (n2 = 200); Delta = Theta[healthy] - Theta[tumour]",
                fixed = TRUE)
  # cross-validation: the same folds, given over the rows of the one data
  # set or per group, give the same curve as the two groups
  set.seed(5)
  fold <- sample(rep_len(1:3, nrow(d$x)))
  cv1 <- cv_dtrace(d$x, group = d$lab, foldid = fold, nlambda = 6, progress = FALSE)
  cv0 <- cv_dtrace(d$x1, d$x2, nlambda = 6, progress = FALSE,
                   foldid = list(fold[d$lab == "healthy"], fold[d$lab == "tumour"]))
  expect_identical(cv1$cvm, cv0$cvm)
  expect_identical(fit_parts(cv1), fit_parts(cv0))
})

test_that("a SummarizedExperiment: features in rows, group from colData, the assay chosen", {
  testthat::skip_if_not_installed("SummarizedExperiment")
  d <- grp_data()
  ref <- dtrace(d$x1, d$x2, nlambda = 8, progress = FALSE)
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = t(d$x) * 0 + 1, logexpr = t(d$x)),
    colData = data.frame(condition = d$lab, batch = 1))
  for (cs in list(list("by name", "logexpr", "condition"), list("by number", 2, d$lab))) {
    fit <- dtrace(se, group = cs[[3]], assay = cs[[2]], nlambda = 8, progress = FALSE)
    expect_identical(fit_parts(fit), fit_parts(ref), label = cs[[1]])
  }
  set.seed(5)
  fold <- sample(rep_len(1:3, nrow(d$x)))
  expect_identical(cv_dtrace(se, group = "condition", assay = "logexpr", foldid = fold,
                             nlambda = 6, progress = FALSE)$cvm,
                   cv_dtrace(d$x, group = d$lab, foldid = fold, nlambda = 6, progress = FALSE)$cvm)
  expect_refusals(list(
    list("no group", quote(dtrace(se)),
         "a SummarizedExperiment holds both groups: say which samples are which with 'group', a column of its colData or a factor over its samples (columns), e.g. dtrace(se, group = \"condition\")"),
    list("not a column", quote(dtrace(se, group = "cond")),
         "'group' = \"cond\" is not a column of colData(x1); its columns are: condition, batch"),
    list("a column with one value", quote(dtrace(se, group = "batch")),
         "'group' must have two levels (the first is group 1), got 1: \"1\""),
    list("unknown assay", quote(dtrace(se, group = "condition", assay = "tpm")),
         "'assay' must name one of the assays of 'x1' (\"counts\", \"logexpr\") or be a number from 1 to 2, got \"tpm\""),
    list("labels of the wrong length", quote(dtrace(se, group = d$lab[-1])),
         "'group' has 449 labels but the data have 450 samples (columns of the SummarizedExperiment)")
  ), class = c("mavrek_error", "error", "condition"))
})

test_that("the second argument: groups by name only, clear refusals", {
  d <- grp_data()
  three <- rep(c("a", "b", "c"), length.out = nrow(d$x))
  lab_na <- replace(d$lab, c(3, 9), NA)
  S <- cov(d$x1)
  expect_refusals(list(
    list("labels given as x2", quote(dtrace(d$x, d$lab)),
         "'x2' is a character vector of length 450, not a data matrix: a group label is given by name, dtrace(x, group = <labels>)"),
    list("a factor as x2", quote(cv_dtrace(d$x, factor(d$lab))),
         "'x2' is a factor of length 450, not a data matrix: a group label is given by name, dtrace(x, group = <labels>)"),
    list("no second group", quote(dtrace(d$x)),
         "the second group is missing: give two data matrices, dtrace(x1, x2), or one matrix and a group label, dtrace(x, group = g)"),
    list("a NULL second group", quote(cv_dtrace(d$x, NULL)),
         "the second group is missing: give two data matrices, dtrace(x1, x2), or one matrix and a group label, dtrace(x, group = g)"),
    list("both", quote(dtrace(d$x1, d$x2, group = d$lab)),
         "give either two groups 'x1' and 'x2', or one data set 'x1' split by 'group', not both"),
    list("three levels", quote(dtrace(d$x, group = three)),
         "'group' must have two levels (the first is group 1), got 3: \"a\", \"b\", \"c\""),
    list("one level", quote(dtrace(d$x, group = rep("a", nrow(d$x)))),
         "'group' must have two levels (the first is group 1), got 1: \"a\""),
    list("length", quote(dtrace(d$x, group = d$lab[1:10])),
         "'group' has 10 labels but the data have 450 observations (rows)"),
    list("missing labels", quote(dtrace(d$x, group = lab_na)),
         "'group' has 2 missing label(s) (NA): leave those observations out first, e.g. x[!is.na(group), ]"),
    list("a list", quote(dtrace(d$x, group = list(1, 2))),
         "'group' must be a factor or vector of labels, one per observation, got a list of length 2"),
    list("not a column of the frame", quote(dtrace(as.data.frame(d$x), group = "grp")),
         "'group' = \"grp\" is not a column of the data frame 'x1'; give the labels themselves or one of its columns: g1, g2, g3, g4, g5, g6"),
    list("n with group", quote(dtrace(S, group = d$lab, n = c(10, 10))),
         "'n' goes with two covariance matrices; with 'group', 'x1' holds the observations (rows) of both groups"),
    list("assay without a SummarizedExperiment", quote(dtrace(d$x, group = d$lab, assay = 1)),
         "'assay' picks an assay of a SummarizedExperiment; 'x1' is a 450 x 6 double matrix"),
    list("assay and two groups", quote(dtrace(d$x1, d$x2, assay = 1)),
         "'assay' picks an assay of a SummarizedExperiment given as 'x1' with 'group'"),
    list("a group too small", quote(dtrace(d$x, group = c("a", rep("b", nrow(d$x) - 1)))),
         "group 1 (a) needs at least 2 observations (rows), got 1"),
    list("folds of the wrong length", quote(cv_dtrace(d$x, group = d$lab, foldid = 1:3)),
         "'foldid' must give the fold of each of the 450 observations of the data (or be a list of two vectors, one per group), got 3 values")
  ), class = c("mavrek_error", "error", "condition"))
  # x2 = NULL with a group is the one data set split
  expect_identical(fit_parts(dtrace(d$x, NULL, group = d$lab, nlambda = 5, progress = FALSE)),
                   fit_parts(dtrace(d$x1, d$x2, nlambda = 5, progress = FALSE)))
  # the two calls of before are untouched: data matrices, and covariance
  # matrices with their sample sizes
  a <- dtrace(d$x1, d$x2, nlambda = 5, progress = FALSE)
  b <- dtrace(cov(d$x1), cov(d$x2), n = c(200, 250), nlambda = 5, progress = FALSE)
  expect_null(a$groups)
  expect_equal(coef(a), coef(b), tolerance = 1e-10)
})

test_that("missing values: refused with a count by default, complete or pairwise observations on request", {
  d <- grp_data()
  x1 <- d$x1
  x2 <- d$x2
  x1[cbind(c(3, 3, 17, 40), c(1, 4, 2, 6))] <- NA
  x2[cbind(c(5, 90), c(2, 2))] <- NaN
  expect_refusals(list(
    list("default", quote(dtrace(x1, x2)),
         "'x1' has 4 missing value(s) (NA) in 3 of its 200 observations and 'x2' has 2 missing value(s) (NA) in 2 of its 250 observations: say how to use the observations, as cor() does: use = \"complete.obs\" keeps the observations with no missing value, use = \"pairwise.complete.obs\" computes each covariance from the observations where both variables are present (see ?dtrace, section Missing values)"),
    list("named groups", quote(dtrace(rbind(x1, d$x2), group = rep(c("a", "b"), c(200, 250)))),
         "group 1 (a) has 4 missing value(s) (NA) in 3 of its 200 observations: say how to use the observations, as cor() does: use = \"complete.obs\" keeps the observations with no missing value, use = \"pairwise.complete.obs\" computes each covariance from the observations where both variables are present (see ?dtrace, section Missing values)"),
    list("unknown use", quote(dtrace(x1, x2, use = "everything")),
         "'use' must be one of \"all.obs\", \"complete.obs\", \"pairwise.complete.obs\", got \"everything\""),
    list("infinite values", quote(dtrace(replace(d$x1, 1, Inf), d$x2, use = "complete.obs")),
         "'x1' contains 1 non-finite value(s) (Inf or -Inf); remove or impute them first"),
    list("cross-validation of pairwise covariances", quote(cv_dtrace(x1, x2, use = "pairwise")),
         "cross-validation splits the observations and scores each fold on its own held-out observations, which needs complete observations: use = \"complete.obs\", or dtrace(..., use = \"pairwise.complete.obs\") and its information criterion"),
    list("too few complete", quote(dtrace(replace(d$x1, cbind(1:200, 1), c(NA, 1, rep(NA, 198))), d$x2, use = "complete")),
         "use = \"complete.obs\": 'x1' has 1 observation(s) with no missing value, at least 2 are needed; use = \"pairwise.complete.obs\" uses every observed pair"),
    list("a pair never observed together", quote(dtrace(replace(d$x1, cbind(c(1:100, 101:200), rep(c(1, 2), each = 100)), NA), d$x2, use = "pairwise")),
         "use = \"pairwise.complete.obs\": in 'x1', variables g1 and g2 are both present in 0 observation(s); every pair needs at least 2")
  ), class = c("mavrek_error", "error", "condition"))
  # complete observations: the fit of the rows without a missing value
  cc <- dtrace(x1, x2, use = "complete.obs", nlambda = 8, progress = FALSE)
  ref <- dtrace(x1[complete.cases(x1), ], x2[complete.cases(x2), ], nlambda = 8, progress = FALSE)
  expect_identical(fit_parts(cc), fit_parts(ref))
  expect_identical(c(cc$n1, cc$n2), c(197, 248))
  expect_output(print(cc), "missing values: 4 and 2; complete observations kept (197 of 200 and 248 of 250)",
                fixed = TRUE)
  # the default use with complete data is any use
  expect_identical(fit_parts(dtrace(d$x1, d$x2, use = "pairwise", nlambda = 8, progress = FALSE)),
                   fit_parts(dtrace(d$x1, d$x2, nlambda = 8, progress = FALSE)))
  # pairwise: the covariances of cov(use = "pairwise.complete.obs"), the
  # smallest count of each group as its sample size, no data kept
  pw <- dtrace(x1, x2, use = "pairwise.complete.obs", nlambda = 8, progress = FALSE)
  expect_equal(pw$S1, cov(x1, use = "pairwise.complete.obs"), tolerance = 1e-12)
  expect_equal(pw$S2, cov(x2, use = "pairwise.complete.obs"), tolerance = 1e-12)
  expect_identical(c(pw$n1, pw$n2), c(198, 248))
  expect_null(pw$x1)
  expect_output(print(pw), "missing values: 4 and 2; pairwise-complete covariances from 198-200 and 248-250 observations (n1, n2: the smallest counts)",
                fixed = TRUE)
  expect_equal(coef(pw),
               coef(dtrace(pw$S1, pw$S2, n = c(198, 248), nlambda = 8, progress = FALSE)),
               tolerance = 1e-10)
  # cross-validation of the complete observations; folds given for all the
  # observations, per group or over the rows of the one data set, lose
  # those of the observations left out
  set.seed(2)
  expect_identical(cv_dtrace(x1, x2, use = "complete", nfolds = 3, nlambda = 5, progress = FALSE)$n1, 197)
  f1 <- rep_len(1:3, 200)
  f2 <- rep_len(1:3, 250)
  ref <- cv_dtrace(x1[complete.cases(x1), ], x2[complete.cases(x2), ], nlambda = 5, progress = FALSE,
                   foldid = list(f1[complete.cases(x1)], f2[complete.cases(x2)]))
  lab <- rep(c("a", "b"), c(200, 250))
  for (cv in list(cv_dtrace(x1, x2, use = "complete", foldid = list(f1, f2), nlambda = 5, progress = FALSE),
                  cv_dtrace(x1, x2, use = "complete", foldid = c(f1, f2), nlambda = 5, progress = FALSE),
                  cv_dtrace(rbind(x1, x2), group = lab, use = "complete", foldid = c(f1, f2),
                            nlambda = 5, progress = FALSE))) {
    expect_identical(cv$cvm, ref$cvm)
    expect_identical(cv$foldid, ref$foldid)
  }
  # de-biasing a pairwise fit: the Gaussian variance and the Bonferroni
  # bound; the empirical variance needs observations
  ci <- debias(pw, entries = rbind(c(1, 2), c(3, 4)), progress = FALSE)
  expect_true(all(is.finite(ci$se)))
  expect_match(attr(ci, "global")$method, "Bonferroni")
  expect_error(debias(pw, variance = "empirical", progress = FALSE),
               "variance = \"empirical\" needs complete observations: this fit was made from pairwise-complete covariances; refit with use = \"complete.obs\", or use variance = \"gaussian\"",
               fixed = TRUE, class = "mavrek_error")
})

test_that("an indefinite pairwise covariance matrix is projected to the nearest positive definite one", {
  # fewer observations than variables and scattered gaps: the pairwise
  # covariances of different subsets are not those of one sample
  set.seed(7)
  p <- 12
  x1 <- matrix(rnorm(20 * p), 20)
  x2 <- matrix(rnorm(20 * p), 20)
  x1[sample(length(x1), 60)] <- NA
  x2[sample(length(x2), 60)] <- NA
  expect_lt(min(eigen(cov(x1, use = "pairwise"), only.values = TRUE)$values), 0)
  msgs <- character(0)
  fit <- withCallingHandlers(
    dtrace(x1, x2, use = "pairwise", nlambda = 10, progress = FALSE),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  # one warning per group, and the fit reaches its optimum along the path
  expect_identical(length(msgs), 2L)
  for (k in 1:2) {
    expect_match(msgs[k], sprintf("use = \"pairwise.complete.obs\": the covariance matrix of 'x%d' is not positive semi-definite", k),
                 fixed = TRUE)
  }
  expect_lt(max(fit$kkt), 1e-5)
  for (S in list(fit$S1, fit$S2)) {
    C <- cov2cor(S)
    ev <- eigen(C, only.values = TRUE)$values
    expect_gte(min(ev), 0.0099 * max(ev))
  }
  # the variances are kept
  expect_equal(diag(fit$S1), diag(cov(x1, use = "pairwise")), tolerance = 1e-12)
  expect_true(all(fit$missing$projected > 0))
  expect_true(all(is.finite(fit$ic)))
})
