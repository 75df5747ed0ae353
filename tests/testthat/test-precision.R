# The graphical-lasso precision estimates of de-biasing: the compiled tuner
# against the glassoFast tuner it replaced (helper-ref-precision.R), its
# early ends of the grid and budgets, collinear variables, the dual floor
# and the extended BIC the choice rests on.

# Centred data of n observations whose precision matrix is a chain, a hub
# or a random graph on p variables.
pr_data <- function(type, p, n, seed) {
  set.seed(seed)
  Th <- diag(p)
  if (type == "chain") Th[abs(row(Th) - col(Th)) == 1] <- 0.4
  if (type == "hub") {
    hubs <- seq(1, p, by = 10)
    for (h in hubs) Th[h, setdiff(h:min(p, h + 9), h)] <- Th[setdiff(h:min(p, h + 9), h), h] <- 0.25
  }
  if (type == "random") {
    up <- which(upper.tri(Th))
    at <- up[sample.int(length(up), p)]
    Th[at] <- sample(c(-1, 1), p, TRUE) * runif(p, 0.2, 0.4)
    Th[lower.tri(Th)] <- t(Th)[lower.tri(Th)]
    Th <- Th + diag(pmax(0, 0.2 - min(eigen(Th, TRUE, TRUE)$values)), p)
  }
  x <- matrix(rnorm(n * p), n, p) %*% chol(solve(Th))
  x - rep(colMeans(x), each = n)
}

# The compiled tuner's estimate against the reference's: the same penalty
# and graph, the estimates to glassoFast's convergence tolerance.
expect_same_tuning <- function(new, ref, label) {
  expect_equal(attr(new, "rho"), attr(ref, "rho"), tolerance = 1e-12, label = label)
  ref <- unclass(ref)
  attributes(ref) <- list(dim = dim(ref))
  dense <- as.matrix(new)
  expect_identical(dense != 0, ref != 0, label = paste(label, "(graph)"))
  expect_lt(max(abs(dense - ref)), 5e-5 * max(abs(ref)), label = paste(label, "(values)"))
}

test_that("the compiled tuner chooses the penalty and graph of the glassoFast tuner", {
  # both sides of n = p, refitted and lasso-scored graphs, gamma 0 and 0.5;
  # from the covariance matrix and from the centred data alike
  cases <- expand.grid(type = c("chain", "hub", "random"), p = c(20, 45),
                       n = c(25, 60, 200), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    x <- pr_data(cs$type, cs$p, cs$n, seed = k)
    S <- crossprod(x) / (cs$n - 1)
    for (g in c(0, 0.5)) {
      lab <- sprintf("%s, p = %d, n = %d, gamma = %g", cs$type, cs$p, cs$n, g)
      ref <- ref_tune_glasso(S, cs$n, gamma = g)
      new <- mavrek:::tune_glasso(S, cs$n, gamma = g)
      expect_same_tuning(new, ref, lab)
      expect_identical(attr(new, "grid_end") %in% c("grid", "bound"), TRUE, label = lab)
      expect_equal(attr(new, "ebic"), wf_dense_ebic(as.matrix(new), S, cs$n, g),
                   tolerance = 1e-10, label = lab)
      from_x <- mavrek:::tune_glasso(NULL, cs$n, gamma = g, X = x)
      expect_same_tuning(from_x, ref, paste(lab, "(data)"))
    }
  }
  # the precision estimates of debias() are these, one per group
  fit <- wf_fit()
  th <- attr(debias(fit, crossfit = FALSE, progress = FALSE), "theta")
  expect_identical(length(th), 2L)
  expect_s4_class(th[[1]], "dsCMatrix")
  sim <- wf_sim()
  expect_same_tuning(th[[2]], ref_tune_glasso(cov(sim$x2), 250), "debias(), group 2")
})

test_that("the graphical-lasso grid stops early only where no denser graph can win", {
  # The rest of the grid is skipped once the edges alone put the criterion
  # above the best value (the likelihood term is bounded below by that of
  # S^-1): the choice must be the one of the whole grid, bit for bit.
  # With n <= p (S singular) the bound on the lasso's own estimates, from
  # its dual, does the same.
  set.seed(11)
  cases <- list(list(p = 30, n = 300), list(p = 60, n = 90), list(p = 20, n = 15),
                list(p = 60, n = 30))
  skipped <- 0
  for (cs in cases) {
    x <- sim_diffnet(p = cs$p, n1 = cs$n, n2 = 2)$x1
    S <- cov(x)
    full <- mavrek:::tune_glasso(S, cs$n, stop_early = FALSE)
    fitted <- 0
    steps <- 0
    early <- mavrek:::tune_glasso(S, cs$n, tick = function(amount) {
      if (missing(amount)) fitted <<- fitted + 1  # one call per graph fitted
      steps <<- steps + if (missing(amount)) 1 else amount
    })
    expect_identical(as.matrix(early), as.matrix(full))
    expect_identical(attr(early, "rho"), attr(full, "rho"))
    expect_identical(steps, 15)  # the progress bar always completes
    skipped <- skipped + (fitted < 15)
    if (cs$n <= cs$p) expect_lt(fitted, 15)
    expect_identical(attr(early, "grid_end"), if (fitted < 15) "bound" else "grid")
  }
  expect_gt(skipped, 0)
  # At larger p the edges outweigh the gain in likelihood only far down the
  # grid; here the floor from the path's shape ends it one graph (the
  # densest fitted otherwise) before the other bounds would
  skip_if_sanitized()
  set.seed(300)
  S <- cov(sim_diffnet(p = 300, n1 = 450, n2 = 450, nchange = 15)$x2)
  fitted <- 0
  early <- mavrek:::tune_glasso(S, 450, tick = function(amount) {
    if (missing(amount)) fitted <<- fitted + 1
  })
  expect_identical(as.matrix(early), as.matrix(mavrek:::tune_glasso(S, 450, stop_early = FALSE)))
  expect_identical(fitted, 10)
  expect_same_tuning(early, ref_tune_glasso(S, 450), "p = 300")
})

test_that("a graph whose criterion floor is above the best is not scored, and the choice stays that of the whole grid", {
  # With fewer observations than variables the lasso-scored graphs below
  # the empty one rise fast: a floor of the criterion from Hadamard's
  # inequality (log det Theta <= sum log Theta_jj) puts them above the best
  # without a factorisation (status 5, no criterion). The choice, its
  # criterion and the estimate must be those of the whole grid, bit for
  # bit, under the exact end and beyond its budget (the end after three
  # rises, which the unscored graphs count); at every unscored point the
  # whole grid's criterion is at least the best, and so is its floor.
  cases <- list(list(type = "chain", p = 60, n = 20), list(type = "random", p = 120, n = 30),
                list(type = "hub", p = 90, n = 45))
  budgets <- list(mavrek:::tuning_budget, list(exact_max = 8L, block_max = 200L, rises = 3L))
  above <- 0
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    x <- pr_data(cs$type, cs$p, cs$n, seed = 40 + k)
    S <- crossprod(x) / (cs$n - 1)
    full <- mavrek:::tune_glasso(S, cs$n, stop_early = FALSE, details = TRUE)
    g <- attr(full, "grid")
    expect_false(any(g$status == 5L))
    for (b in budgets) {
      lab <- sprintf("%s, p = %d, n = %d, exact_max = %d", cs$type, cs$p, cs$n, b$exact_max)
      early <- mavrek:::tune_glasso(S, cs$n, details = TRUE, budget = b)
      ge <- attr(early, "grid")
      skip <- which(ge$status == 5L)
      above <- above + length(skip)
      expect_true(all(is.na(ge$ebic[skip])), label = lab)
      expect_true(all(g$ebic[skip] >= attr(early, "ebic")), label = lab)
      if (b$exact_max == mavrek:::tuning_budget$exact_max) {
        expect_identical(as.matrix(early), as.matrix(full), label = lab)
        expect_identical(attr(early, "rho"), attr(full, "rho"), label = lab)
        expect_identical(attr(early, "ebic"), attr(full, "ebic"), label = lab)
      }
      # the scored points keep their criterion
      sc <- which(ge$status %in% c(0L, 1L))
      expect_identical(ge$ebic[sc], g$ebic[sc], label = lab)
      from_x <- mavrek:::tune_glasso(NULL, cs$n, X = x, details = TRUE, budget = b)
      expect_identical(attr(from_x, "grid")$status, ge$status, label = paste(lab, "(data)"))
    }
    # beyond the budget the rises end falls where the whole grid's
    # criteria put it
    cut <- mavrek:::tune_glasso(S, cs$n, details = TRUE, budget = budgets[[2]])
    fin <- which(is.finite(g$ebic))
    rises <- 0
    best <- 1
    last <- nrow(g)
    for (j in fin[-1]) {
      if (g$ebic[j] < g$ebic[best]) { best <- j; rises <- 0 } else rises <- rises + 1
      if (rises >= 3 && j >= attr(cut, "exact_from")) { last <- j; break }
    }
    expect_identical(attr(cut, "rho"), g$rho[best])
    expect_identical(attr(cut, "grid_end"), if (last < nrow(g)) "rises" else "grid")
    expect_identical(nrow(attr(cut, "grid")), last)
  }
  expect_gt(above, 0)
})

test_that("the tuning reports its progress to progressr's handlers, and a failing handler stops it", {
  # the compiled tuner calls the progressor in the caller's context: the
  # conditions it signals reach the handlers, one per grid point and group
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  fit <- wf_fit()
  fit$cache <- new.env(parent = emptyenv())
  n <- 0
  progressr::with_progress(
    withCallingHandlers(mavrek:::precision_estimates(fit, 0.5, 15, TRUE),
                        progression = function(c) n <<- n + 1),
    handlers = progressr::handler_void())
  expect_gte(n, 2 * 2)  # at least a step of each group, beside the start and the end
  bad <- function(...) stop("the progress handler failed")
  expect_error(mavrek:::tune_glasso(cov(wf_sim()$x1), 200, tick = bad),
               "the progress handler failed")
})

test_that("beyond its budget the grid ends after three points without improvement, or before a block too large", {
  # The budgets scaled down to small p: exact_max, the largest component
  # under which the exact end is followed, and block_max, the largest
  # component solved at all. The whole grid's criteria (stop_early = FALSE)
  # say where each end must fall.
  rises_end <- function(score, K) {
    best <- 1
    rises <- 0
    for (k in seq_along(score)[-1]) {
      if (!is.finite(score[k])) next
      if (score[k] < score[best]) { best <- k; rises <- 0 } else rises <- rises + 1
      if (rises >= K) return(list(best = best, last = k))
    }
    list(best = best, last = length(score))
  }
  x <- pr_data("chain", 40, 30, seed = 5)
  S <- crossprod(x) / 29
  full <- mavrek:::tune_glasso(S, 30, stop_early = FALSE, details = TRUE)
  g <- attr(full, "grid")
  big <- which(g$largest > 10)[1]
  expect_true(big > 2 && big < 14)  # the fixture crosses the budget mid-grid
  budget <- list(exact_max = 10L, block_max = 40L, rises = 3L)
  steps <- 0
  cut <- mavrek:::tune_glasso(S, 30, details = TRUE, budget = budget,
                              tick = function(amount = 1) steps <<- steps + amount)
  want <- rises_end(g$ebic, 3)
  expect_identical(steps, 15)
  expect_identical(attr(cut, "exact_from"), big)
  expect_identical(attr(cut, "grid_end"), if (want$last < 15) "rises" else "grid")
  expect_identical(nrow(attr(cut, "grid")), max(want$last, big))
  expect_equal(attr(cut, "rho"), g$rho[want$best], tolerance = 1e-14)
  # the printed result of debias() says so, group by group
  res <- structure(data.frame(row = 1, col = 1), class = c("dtrace_debias", "data.frame"),
                   level = 0.95, lambda = 0.1, theta = list(full, cut))
  out <- capture.output(print(res))
  expect_false(any(grepl("group 1", out)))
  expect_true(any(grepl(sprintf("^Precision estimates: the precision estimate of group 2: its tuning grid ended after 3 penalties in a row whose extended BIC did not improve \\(from penalty %d of 15 on", big), out)))
  # a component beyond block_max is not solved: the grid ends before it,
  # with the best point before it
  small <- list(exact_max = 10L, block_max = 10L, rises = 0L)
  expect_warning(stop <- mavrek:::tune_glasso(S, 30, details = TRUE, budget = small, group = 2),
                 sprintf("of group 2: its tuning grid stopped before penalty %d of 15, whose largest connected component of %d variables is beyond the 10 the tuning solves",
                         big, g$largest[big]), fixed = TRUE)
  gs <- attr(stop, "grid")
  expect_identical(attr(stop, "grid_end"), "budget")
  expect_identical(nrow(gs), big)
  expect_identical(gs$status[big], 4L)
  expect_identical(gs$edges[big], -1L)
  expect_identical(attr(stop, "largest"), g$largest[big])
  expect_equal(attr(stop, "ebic"), min(g$ebic[seq_len(big - 1)]), tolerance = 1e-12)
  # the rises end, when it has already been met where the exact end is
  # given up (here after one point without improvement), ends the grid at
  # that point without building its blocks
  early <- mavrek:::tune_glasso(S, 30, details = TRUE,
                                budget = list(exact_max = 10L, block_max = 40L, rises = 1L))
  ge <- attr(early, "grid")
  expect_lt(rises_end(g$ebic, 1)$last, big)
  expect_identical(nrow(ge), big)
  expect_identical(ge$status[big], 2L)
  expect_identical(ge$edges[big], -1L)
  expect_identical(attr(early, "grid_end"), "rises")
})

test_that("collinear variables give a finite precision estimate and a warning", {
  # With a column repeated, or the sum of two others, the maximum-likelihood
  # refit of a graph that joins them has no finite solution (its entries ran
  # to about 1e15 and then NaN, and the tuning stopped with an error from
  # inside the criterion); the graphs are then scored unrefitted.
  set.seed(13)
  x <- sim_diffnet(p = 8, n1 = 60, n2 = 50)$x1
  dup <- x
  dup[, 2] <- dup[, 1]
  sum3 <- x
  sum3[, 3] <- sum3[, 1] + sum3[, 2]
  for (a in list(dup, sum3)) {
    expect_warning(Th <- mavrek:::tune_glasso(cov(a), 60, group = 1L),
                   "of group 1 is singular or nearly so.*collinear")
    expect_true(all(is.finite(as.matrix(Th))))
    expect_gt(min(eigen(as.matrix(Th), symmetric = TRUE, only.values = TRUE)$values), 0)
    expect_warning(ref <- ref_tune_glasso(cov(a), 60), "collinear")
    expect_same_tuning(Th, ref, "collinear")
  }
  # full rank: no warning
  expect_no_warning(mavrek:::tune_glasso(cov(x), 60))
  expect_identical(ref_ggm_ebic(matrix(NaN, 8, 8), cov(x), 60, 0.5), Inf)
})

test_that("the dual floor lies below the loss of every graphical-lasso estimate it covers", {
  # tr(R Theta) - log det Theta of the lasso's solution at any penalty
  # >= rho_min is at least log det W for W feasible at rho_min: checked
  # against glassoFast's solutions along a grid, with W built from each
  # point's covariance estimate; n < p, so R is singular. (The floor of
  # the reference tuner, which the compiled one computes the same way.)
  set.seed(12)
  x <- sim_diffnet(p = 40, n1 = 25, n2 = 2)$x1
  R <- cor(x)
  grid <- max(abs(R[upper.tri(R)])) * exp(seq(0, log(0.05), length.out = 8))
  fits <- lapply(grid, function(r) {
    rho <- matrix(r, 40, 40)
    diag(rho) <- 0
    glassoFast::glassoFast(R, rho, thr = 1e-10)
  })
  loss <- vapply(fits, function(g) {
    Th <- (g$wi + t(g$wi)) / 2
    sum(R * Th) - as.numeric(determinant(Th)$modulus)
  }, 0)
  for (k in seq_along(grid)) {
    # floors for the penalties from grid[k] down: feasible at the smallest
    lo <- ref_lasso_loss_floor(fits[[1]]$w, R, grid[k])
    expect_true(is.finite(lo))
    expect_true(all(loss[seq_len(k)] >= lo))
    lo_k <- ref_lasso_loss_floor(fits[[k]]$w, R, grid[length(grid)])
    expect_true(all(loss >= lo_k))
  }
  # at its own penalty the solution's covariance is feasible as it is, and
  # the floor is then close to the loss (the duality gap is rho ||Theta||_off
  # minus p, about p - tr(R Theta))
  th <- (fits[[8]]$wi + t(fits[[8]]$wi)) / 2
  gap <- loss[8] - ref_lasso_loss_floor(fits[[8]]$w, R, grid[8])
  expect_equal(gap, sum(R * th), tolerance = 1e-4)
  # With a primal point too (the solution at grid[k]: its loss and
  # ||Theta||_off), the floor from the concavity of the lasso's optimal
  # value in rho: below the loss at every penalty it covers, and, from the
  # last points of the grid, far above the floor of the dual point alone.
  # Any positive definite Theta is a primal point; a poor one (the
  # identity) still gives a valid floor.
  off <- function(th) sum(abs(th)) - sum(abs(diag(th)))
  for (k in 2:7) {
    th <- (fits[[k]]$wi + t(fits[[k]]$wi)) / 2
    lo <- ref_lasso_loss_floor(fits[[k]]$w, R, grid[8], primal = c(loss[k], off(th)))
    expect_true(all(loss[k:8] >= lo))
    if (k >= 5) expect_gt(lo, ref_lasso_loss_floor(fits[[k]]$w, R, grid[8]) + 5)
    expect_true(loss[8] >= ref_lasso_loss_floor(fits[[k]]$w, R, grid[8], primal = c(40, 0)))
  }
  # with a target, the search stops at the first bound above it
  lo1 <- ref_lasso_loss_floor(fits[[7]]$w, R, grid[8], primal = c(loss[7], off(th)), target = -Inf)
  expect_lte(lo1, ref_lasso_loss_floor(fits[[7]]$w, R, grid[8], primal = c(loss[7], off(th))))
})

test_that("the tuning score is the extended BIC of the compiled Kronecker score", {
  # The reference tuner's criterion: sparse graphs (at most 10 edges per
  # variable) are scored through a sparse Cholesky factor, denser ones
  # through the dense one: both must give the compiled score, and Inf where
  # Theta is not positive definite.
  set.seed(8)
  cases <- list(list(p = 5, cut = 0.1), list(p = 30, cut = 0.15), list(p = 30, cut = 0))
  dense <- logical(0)
  for (cs in cases) {
    S <- cov(matrix(rnorm(60 * cs$p), 60, cs$p))
    Th <- solve(S)
    Th[abs(Th) < cs$cut] <- 0
    dense <- c(dense, sum(Th[upper.tri(Th)] != 0) > 10 * cs$p)
    for (g in c(0, 0.5)) {
      expect_equal(ref_ggm_ebic(Th, S, 60, g), kronecker_ebic_identity(Th, S, 60, g),
                   tolerance = 1e-10)
    }
    expect_identical(ref_ggm_ebic(Th - diag(cs$p) * 10, S, 60, 0.5), Inf)
  }
  expect_true(any(dense) && !all(dense))  # both factorisations were used
  # the Kronecker score with identity factors is p times the usual score
  S <- cov(wf_sim()$x1)
  for (g in c(0, 0.5, 1)) {
    Tg <- solve(S)
    expect_equal(kronecker_ebic_identity(Tg, S, 200, g), wf_dense_ebic(Tg, S, 200, g))
  }
})

test_that("the compiled tuner refuses out-of-contract arguments with a named error", {
  x <- pr_data("chain", 6, 20, seed = 1)
  S <- crossprod(x) / 19
  f <- exp(seq(0, log(0.05), length.out = 5))
  call <- function(...) {
    a <- list(S, NULL, 20, 0.5, f, TRUE, TRUE, 0, 0, 3, NULL)
    mods <- list(...)
    for (k in names(mods)) a[as.integer(k)] <- list(mods[[k]])
    tryCatch({ do.call(.Call, c(list("_mavrek_glassoEbicPath"), a)); "" },
             error = function(e) conditionMessage(e))
  }
  neg <- S
  neg[2, 2] <- -1
  big <- S
  big[1, 3] <- 10
  xz <- x
  xz[, 4] <- 0
  cases <- list(
    list(list(`2` = x), "exactly one of 'S' and 'X' must be given"),
    list(list(`1` = NULL), "exactly one of 'S' and 'X' must be given"),
    list(list(`1` = 1:36), "'S' must be a matrix of double storage"),
    list(list(`1` = S[, -1]), "'S' must be a 6 x 6 matrix, got 6 x 5"),
    list(list(`1` = neg), "'S' must have a positive finite diagonal, got -1 at \\[2, 2\\]"),
    list(list(`1` = big), "'S' is not a covariance matrix: \\|S\\[1, 3\\]\\| = 10"),
    list(list(`1` = replace(S, 7, NaN)), "'S' must be finite above its diagonal, got NaN at \\[1, 2\\]"),
    list(list(`1` = NULL, `2` = x[1:19, ]), "'X' must have n = 20 rows \\(at least 2\\), got 19"),
    list(list(`1` = NULL, `2` = xz), "'X' has a column of zeros \\(column 4\\)"),
    list(list(`1` = NULL, `2` = replace(x, 3, Inf)), "'X' must be finite, got Inf at \\[3, 1\\]"),
    list(list(`3` = 1), "'n' must be a finite number > 1, got 1"),
    list(list(`4` = -0.5), "'gamma' must be a finite number >= 0, got -0.5"),
    list(list(`5` = c(1, 0.5, 0.7)), "'factors' must decrease from 1 within \\(0, 1\\], got 0.7 at 3"),
    list(list(`5` = c(0.9, 0.5)), "'factors' must decrease from 1"),
    list(list(`5` = numeric(0)), "'factors' must hold 1 to 100000 values, got 0"),
    list(list(`6` = NA), "'refit' must be TRUE or FALSE"),
    list(list(`8` = 2.5), "'exact_max' must be a whole number >= 0, got 2.5"),
    list(list(`9` = -1), "'block_max' must be a finite number >= 0, got -1"),
    list(list(`10` = "3"), "'rises' must be a single number, got an object of type character"),
    list(list(`11` = 3), "'tick' must be NULL or a function")
  )
  for (cs in cases) expect_match(do.call(call, cs[[1]]), paste0("^glassoEbicPath: ", cs[[2]]))
  expect_identical(call(), "")
  expect_identical(call(`1` = NULL, `2` = x), "")
})

test_that("the tuning stops within about a second of SIGINT and leaves the session usable", {
  skip_if_sanitized()
  # the whole grid of a tuning at p = 2500 from 100 observations takes
  # minutes; the session then tunes a small problem as before the signal
  res <- interrupt_child(
    setup = quote({
      set.seed(1)
      x <- matrix(rnorm(100 * 2500), 100)
      x <- x - rep(colMeans(x), each = 100)
      small <- cov(sim_diffnet(p = 15, n1 = 40, n2 = 40)$x1)
      before <- mavrek:::tune_glasso(small, 40)
    }),
    long = quote(mavrek:::tune_glasso(NULL, 100, X = x, stop_early = FALSE)),
    again = quote(after <- mavrek:::tune_glasso(small, 40)),
    check = quote(identical(before, after)))
  expect_interrupted(res, limit = 2, label = "tune_glasso")
  expect_true(isTRUE(res$checked))
})
