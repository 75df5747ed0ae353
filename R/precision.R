# The precision estimates of the two groups that de-biasing builds on:
# graphical-lasso fits tuned by the extended BIC of a Gaussian graphical
# model (the compiled tuner), and the log-determinant that checks precision
# estimates given by the user.

# The budgets of the tuning (see tune_glasso()): the exact end of its grid
# is followed while every connected component it solves has at most
# `exact_max` variables, and no component of more than `block_max`
# variables is solved (its dense covariance estimate takes 8 block_max^2
# bytes); beyond exact_max the grid ends after `rises` grid points in a
# row whose criterion does not improve on the best.
tuning_budget <- list(exact_max = 5000L, block_max = 20000L, rises = 3L)

# The graphical-lasso precision estimates of the two groups, tuned side by
# side (through par_lapply(), so in parallel under a parallel plan) with
# progress reported to progressr, and kept in the fit's cache keyed by the
# tuning settings, so that later calls on the same fit reuse them. Where one
# tuning may hold more than 1 GiB (the packed correlations and the largest
# block: p above about 9500) the two run one after the other in the calling
# session, so that a parallel plan does not hold both at once.
precision_estimates <- function(fit, gamma, nrho, progress = TRUE) {
  key <- sprintf("theta:gamma=%.17g:nrho=%d", gamma, as.integer(nrho))
  cache <- fit$cache
  if (is.environment(cache) && !is.null(cache[[key]])) return(cache[[key]])
  groups <- lapply(1:2, function(g) precision_input(fit, g))
  p <- fit$p
  bytes <- 8 * (p^2 / 2 + min(p, tuning_budget$block_max)^2)
  theta <- par_lapply(groups, "precision_task", gamma = gamma, nrho = nrho,
                      seed = TRUE, inner = TRUE, total = 2L * nrho,
                      progress = progress, label = "precision estimates",
                      local = bytes > 2^30)
  if (is.environment(cache)) assign(key, theta, envir = cache)
  theta
}

# What the tuning of group g reads: its sample covariance matrix when the
# fit holds one (kept, or formed already in its cache), else its centred
# data (a fit from the data that holds no p x p matrices), from which the
# tuning forms the correlations itself. (.subset2(): fit$S1 of a fit from
# the data would form the matrix.)
precision_input <- function(fit, g) {
  name <- c("S1", "S2")[g]
  S <- .subset2(fit, name)
  if (is.null(S) && is.environment(.subset2(fit, "cache"))) S <- .subset2(fit, "cache")[[name]]
  n <- .subset2(fit, c("n1", "n2")[g])
  if (!is.null(S)) return(list(S = unname(S), n = n, group = g))
  list(X = .subset2(fit, c("x1", "x2")[g]), n = n, group = g)
}

precision_task <- function(g, gamma, nrho, step) {
  tune_glasso(g$S, g$n, gamma, nrho, tick = step, group = g$group, X = g$X)
}

# Graphical-lasso precision estimate of a group of n observations, from its
# sample covariance matrix S or its centred data X (S = X'X / (n - 1)). The
# lasso runs on the correlation matrix R = D^-1/2 S D^-1/2 (penalties
# comparable across variables) over a log-spaced grid from the smallest
# penalty with no edge down to 1/20 of it, with warm starts along the grid,
# one connected component of {|R_ij| > rho} at a time: the graphical lasso
# is block diagonal along them (Witten, Friedman and Simon 2011; Mazumder
# and Hastie 2012), so each grid point solves only its components of two or
# more variables. Each graph is refitted by maximum likelihood (the
# unpenalised fit with the other entries held at zero) while it has fewer
# free parameters than observations, since the lasso's shrinkage would
# otherwise stay in the de-biased estimates, and the extended BIC of a
# Gaussian graphical model,
#   n (tr(S Theta) - log det Theta) + E (log n + 4 gamma log p),
# E the edges, picks one of them.
#
# The grid is left as soon as no denser graph can reach a smaller
# criterion, by a floor of the likelihood term: that of S^-1 when n > p,
# one from the lasso's dual problem and the concavity of its optimal value
# in the penalty otherwise (the graphs grow as the penalty falls). With few
# observations that floor is weak, and the grid must go on to graphs with
# about 2 n p / (log n + 4 gamma log p) edges, whose components span nearly
# all the variables; the floors then cost factorisations of p x p blocks.
# So the exact end is followed while the components have at most
# exact_max variables; beyond, the grid ends after `rises` points in a row
# whose criterion does not improve on the best (in simulations and real
# data, 3 such points agreed with the whole grid's choice in 203 of 204
# cases), and a point with a component of more than block_max variables is
# not solved (the grid ends before it). The estimates are glassoFast's on
# the whole matrix to its convergence tolerance (the tests hold the two to
# that, and to the same selection).
#
# Returns Theta = D^-1/2 Theta_R D^-1/2 as a sparse symmetric matrix
# (package Matrix) with the attributes rho, ebic and `grid_end`: how the grid
# ended ("grid": its last point; "bound": the exact end; "rises": the end
# after `rises` points without improvement; "budget": a component beyond
# block_max), `exact_from` (the first grid point beyond exact_max, NA when
# none), `largest` (the largest component there, or at the point the grid
# stopped before for "budget", or at its last point), `visited` (the points
# visited, the last one included), `nrho` and the `budget`;
# with `details`, `grid`: the grid points visited (edges, criterion, status,
# sweeps, largest component, multiply-adds). Status: 0 scored as the lasso
# left it, 1 refitted and scored, 2 solved but left before scoring, 3 the
# previous graph again, 4 not solved (beyond block_max), 5 solved, and
# above the best by a floor of its criterion (log det Theta <= sum log
# Theta_jj) so that it is not scored (never with stop_early = FALSE).
tune_glasso <- function(S, n, gamma = 0.5, nrho = 15, refit = TRUE,
                        tick = function(...) NULL, stop_early = TRUE,
                        group = NULL, details = FALSE, X = NULL,
                        budget = tuning_budget) {
  factors <- exp(seq(0, log(0.05), length.out = nrho))
  r <- call_glasso_ebic_path(S, X, n, gamma, factors, refit, stop_early,
                             budget$exact_max, budget$block_max, budget$rises, tick)
  if (r$collinear) {
    warning(sprintf("the sample covariance matrix%s is singular or nearly so although it has more observations than variables (collinear variables); its precision estimate is the graphical lasso's without the refit, and intervals for entries of the collinear variables are not reliable",
                    if (is.null(group)) "" else sprintf(" of group %d", group)),
            call. = FALSE)
  }
  if (!r$found) {
    stop("no graphical-lasso estimate has a finite extended BIC; give precision estimates in 'theta'",
         call. = FALSE)
  }
  p <- if (is.null(S)) ncol(X) else nrow(S)
  Th <- Matrix::sparseMatrix(i = r$i, j = r$j, x = r$x, dims = c(p, p), symmetric = TRUE)
  g <- r$grid
  visited <- length(g$rho)
  end <- c("grid", "bound", "rises", "budget")[r$end + 1L]
  at <- if (end == "budget" || is.na(r$exact_from)) visited else r$exact_from
  Th <- structure(Th, rho = r$rho, ebic = r$ebic, grid_end = end,
                  exact_from = r$exact_from, largest = g$largest[at],
                  visited = visited, nrho = as.integer(nrho), budget = budget)
  if (details) attr(Th, "grid") <- as.data.frame(g)
  if (end == "budget") {
    warning(tuning_note(Th, group), call. = FALSE)
  }
  Th
}

# What a precision estimate's tuning grid did, in words, when it did not
# end by the exact rule (NULL otherwise): where it ended after `rises`
# penalties without improvement, or before a component beyond block_max.
tuning_note <- function(Th, group = NULL) {
  end <- attr(Th, "grid_end")
  budget <- attr(Th, "budget")
  if (is.null(end) || end %in% c("grid", "bound")) return(NULL)
  who <- if (is.null(group)) "the precision estimate" else sprintf("the precision estimate of group %d", group)
  nrho <- attr(Th, "nrho")
  if (end == "rises") {
    sprintf("%s: its tuning grid ended after %d penalties in a row whose extended BIC did not improve (from penalty %d of %d on, whose largest connected component of %d variables is beyond the %d up to which the grid's exact end is followed)",
            who, budget$rises, attr(Th, "exact_from"), nrho, attr(Th, "largest"), budget$exact_max)
  } else {
    sprintf("%s: its tuning grid stopped before penalty %d of %d, whose largest connected component of %d variables is beyond the %d the tuning solves; the estimate is the best of the penalties before it",
            who, attr(Th, "visited"), nrho, attr(Th, "largest"), budget$block_max)
  }
}

# log det of a symmetric matrix through its dense Cholesky factor (the
# compiled one, several times faster than chol() on the reference BLAS);
# NA when the matrix is not positive definite or not finite.
dense_logdet <- function(A) {
  d <- call_chol_pivots(A)
  if (is.null(d)) NA_real_ else 2 * sum(log(d))
}

# Whether a symmetric matrix, dense or of package Matrix, is positive
# definite: whether its Cholesky factor exists. A sparse one with at most a
# tenth of its entries stored is factored sparse (CHOLMOD signals a matrix
# that is not positive definite by a warning and a partial factor, so its
# warnings and errors mean no), a denser one dense.
positive_definite <- function(A) {
  if (inherits(A, "sparseMatrix") && Matrix::nnzero(A) <= nrow(A)^2 / 10) {
    L <- tryCatch(Matrix::Cholesky(Matrix::forceSymmetric(A), LDL = FALSE, super = FALSE),
                  warning = function(w) NULL, error = function(e) NULL)
    return(!is.null(L))
  }
  !is.na(dense_logdet(as.matrix(A)))
}
