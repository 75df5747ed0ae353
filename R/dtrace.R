# The D-trace estimator of Delta = Theta2 - Theta1 along a decreasing
# lambda path with warm starts, and the information criterion that selects
# a lambda on it.

#' Differential network by the penalised D-trace loss
#'
#' Estimates the difference \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}
#' between the precision matrices (inverse covariance matrices) of two groups
#' of the same p variables, along a decreasing path of penalties, and selects a
#' penalty by an information criterion.
#'
#' @section The estimator:
#' With \eqn{S_1, S_2} the two sample covariance matrices, the estimate at
#' \eqn{\lambda} minimises over symmetric \eqn{\Delta}
#' \deqn{L(\Delta) + \lambda \|\Delta\|_1, \qquad
#'   L(\Delta) = \frac12 \langle \Delta, S_2 \Delta S_1 \rangle -
#'   \langle S_1 - S_2, \Delta \rangle,}{L(Delta) + lambda ||Delta||_1,
#'   L(Delta) = 1/2 <Delta, S2 Delta S1> - <S1 - S2, Delta>,}
#' where \eqn{\langle A, B\rangle = \sum_{ij} a_{ij} b_{ij}} and
#' \eqn{\|\Delta\|_1} sums the absolute values of all entries, the diagonal
#' included. The gradient of \eqn{L} vanishes at \eqn{\Delta = \Sigma_2^{-1} -
#' \Sigma_1^{-1}} when \eqn{S_k = \Sigma_k}, so no precision matrix is
#' estimated on the way (Zhang and Zou, 2014; Yuan et al., 2017).
#'
#' The compiled solver runs a three-block ADMM on two copies of the loss,
#' \eqn{f_1(\Delta_1) + f_2(\Delta_2) + \lambda_A \|\Delta\|_1}{f1(D1) + f2(D2) + lambdaA ||D||_1}
#' with \eqn{f_1(X) = \frac12\langle X, S_2 X S_1\rangle - \langle S_1 - S_2, X\rangle}
#' and \eqn{f_2} the same with \eqn{S_1} and \eqn{S_2} exchanged; both equal
#' \eqn{L} on symmetric matrices, so the solver is run with
#' \eqn{\lambda_A = 2\lambda}. Each sweep solves \eqn{S_2 X S_1 + 2\rho X = R}
#' exactly through the eigendecompositions \eqn{S_2 = U\,\mathrm{diag}(d)\,U^\top}
#' and \eqn{S_1 = V\,\mathrm{diag}(e)\,V^\top}: \eqn{X = U[(U^\top R V) \circ C_1]V^\top}
#' with \eqn{C_1[i, j] = 1/(d_i e_j + 2\rho)}, and the second subproblem with
#' \eqn{C_2 = C_1^\top}. The path runs from the largest penalty down and each
#' fit starts from the previous estimate (warm start). Both covariance
#' matrices are divided by the mean of their diagonals before solving (the
#' estimate and the penalties are mapped back), so that the ADMM parameter
#' \code{rho} works on the same scale whatever the units of the data.
#'
#' \code{lambda_max = max |S1 - S2|} (over all entries) is the smallest
#' penalty whose estimate is zero: at \eqn{\Delta = 0} the gradient of
#' \eqn{L} is \eqn{S_2 - S_1}.
#'
#' The ADMM stops when the relative changes of both copies and their
#' relative gap fall below \code{eps}, or after 10000 sweeps (a warning
#' says when an estimate is then still far from optimal).
#'
#' The default solver (\code{solver = "cd"}) minimises the same objective
#' by coordinate descent over symmetric pairs \eqn{(i, j), (j, i)}, each
#' move an exact soft-threshold step, along the whole path in one compiled
#' call. It keeps \eqn{S_2\Delta} up to date, whose columns are zero
#' wherever \eqn{\Delta} has none, so a move costs \eqn{O(p)} plus the size
#' of the support and the cost of the path follows the size of the estimate
#' rather than \eqn{p^3}. Only entries that pass a strong-rule screen are
#' visited, and at every penalty the full gradient is checked over all
#' entries; entries that violate their optimality condition are added and
#' the sweeps resume, so the screen never changes the result. Sweeps stop
#' when the largest violation of the optimality conditions falls below
#' \code{eps} times \eqn{\lambda}. Where both covariance matrices are
#' singular the loss is flat in many directions and coordinate descent can
#' crawl: a penalty that needs more than 2000 sweeps ends the coordinate
#' descent, and the rest of the path is computed by the ADMM, started from
#' the last estimate. The coordinate-descent solver polls for interrupts
#' (Ctrl-C stops it within a fraction of a second); the ADMM does so only
#' between penalties. The returned
#' \code{kkt} measures how far each estimate is from optimal: the largest
#' violation of the subgradient conditions \eqn{\nabla L(\hat\Delta)_{ij} =
#' -\lambda\,\mathrm{sign}(\hat\Delta_{ij})} (nonzero entries) and
#' \eqn{|\nabla L(\hat\Delta)_{ij}| \le \lambda} (zero entries), divided
#' by \eqn{\lambda}.
#'
#' @section Selection by an information criterion:
#' The D-trace loss is not a likelihood, so the criterion is built on its
#' estimating equation. Let \eqn{R = \nabla L(\hat\Delta_\lambda) = \frac12(S_1\hat\Delta S_2 +
#' S_2\hat\Delta S_1) - (S_1 - S_2)} and let
#' \eqn{\sigma^2_{ij} = (s^{(1)2}_{ij} + s^{(1)}_{ii}s^{(1)}_{jj})/n_1 +
#' (s^{(2)2}_{ij} + s^{(2)}_{ii}s^{(2)}_{jj})/n_2} be the Gaussian variance of
#' \eqn{(S_1 - S_2)_{ij}}. Then
#' \deqn{\mathrm{IC}(\lambda) = \sum_{i \le j} R_{ij}^2/\sigma^2_{ij} +
#'   \mathrm{df}_\lambda\,(\log N + 4\gamma\log p),}{IC(lambda) =
#'   sum_{i <= j} R_ij^2 / sigma_ij^2 + df (log N + 4 gamma log p),}
#' with \eqn{N = n_1 + n_2} and \eqn{\mathrm{df}_\lambda} the number of nonzero
#' entries of \eqn{\hat\Delta_\lambda} on and above the diagonal: a
#' standardised residual sum of squares of the estimating equation plus the
#' penalty of the extended BIC (\eqn{\gamma = 0} gives a BIC). The criterion
#' does not change when the data are rescaled. Cross-validation of the loss
#' is offered by [cv_dtrace()].
#'
#' @param x1,x2 The two groups: data matrices (or data frames of numeric
#'   columns) with observations in rows and the same p variables in columns,
#'   or, when \code{n} is given, their p x p covariance matrices.
#' @param n \code{NULL} for data matrices; otherwise the two sample sizes
#'   \code{c(n1, n2)} that go with covariance matrices \code{x1}, \code{x2}.
#' @param lambda Optional vector of penalties (positive); sorted decreasingly.
#' @param nlambda Number of penalties of the default path.
#' @param lambda.min.ratio Smallest penalty of the default path as a fraction
#'   of \code{lambda_max}; the path is evenly spaced on the log scale. By
#'   default 0.05 when both groups have more observations than variables
#'   and 0.25 otherwise: with singular covariance matrices the loss is flat
#'   in some directions, small penalties give dense estimates and the solver
#'   needs many more sweeps.
#' @param rho ADMM penalty parameter, a whole number >= 1 (the solver reads it
#'   as an integer), applied to the rescaled covariance matrices.
#' @param eps Convergence tolerance of the solver: for \code{"cd"} the
#'   largest violation of the optimality conditions relative to
#'   \eqn{\lambda}, for \code{"admm"} the relative changes.
#' @param gamma Constant of the extended-BIC penalty of the information
#'   criterion, \code{>= 0}.
#' @param progress Signal progress along the path through \pkg{progressr}
#'   (\code{FALSE}: signal nothing). It is shown only where the user has
#'   asked for it, with \code{progressr::with_progress()} or
#'   \code{progressr::handlers(global = TRUE)}, so a non-interactive
#'   session stays silent by default; see [cv_dtrace()] for an example.
#'   The coordinate-descent solver signals once, at the end of its path.
#' @param solver \code{"cd"} (coordinate descent, the default) or
#'   \code{"admm"} (the ADMM of earlier versions); both minimise the same
#'   objective.
#' @return An object of class \code{"dtrace"}: a list with \code{lambda}
#'   (decreasing), \code{path} (a list of sparse p x p matrices of class
#'   \code{"dgCMatrix"}, one estimate per penalty), \code{df}, \code{ic},
#'   \code{kkt} (one value per penalty), \code{solver}, \code{work} (the
#'   solver's work per penalty: method, sweeps, coordinate moves, full
#'   gradient passes),
#'   \code{selected} (indices of the selected penalties, here \code{ic}),
#'   \code{method} (the default selection), \code{lambda_max}, the covariance
#'   matrices \code{S1}, \code{S2}, the sample sizes \code{n1}, \code{n2}, and
#'   the settings. See [coef.dtrace()], [summary.dtrace()], [plot.dtrace()],
#'   [debias()].
#' @references
#' Zhang, T. and Zou, H. (2014). Sparse precision matrix estimation via lasso
#' penalized D-trace loss. \emph{Biometrika}, 101, 103-120.
#'
#' Yuan, H., Xi, R., Chen, C. and Deng, M. (2017). Differential network
#' analysis via lasso penalized D-trace loss. \emph{Biometrika}, 104, 755-770.
#' @seealso [cv_dtrace()] for cross-validation, [debias()] for confidence
#'   intervals, [sim_diffnet()] for example data.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 10, n1 = 200, n2 = 200)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' fit
#' round(coef(fit), 2)
#' # the same fit from covariance matrices and sample sizes
#' fit2 <- dtrace(cov(sim$x1), cov(sim$x2), n = c(200, 200), nlambda = 10)
#' all.equal(coef(fit), coef(fit2))
#' @export
dtrace <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                   lambda.min.ratio = NULL, rho = 1, eps = 1e-6,
                   gamma = 0.5, progress = TRUE, solver = c("cd", "admm")) {
  ecall <- sys.call()
  prob <- dtrace_problem(x1, x2, n, lambda, nlambda, lambda.min.ratio, rho,
                         eps, gamma, progress, solver, call = ecall)
  set <- prob$set
  step <- if (set$progress) {
    progressr::progressor(length(set$lambda), message = "D-trace path")
  }
  g <- prob$g
  icw <- if (set$solver == "cd") ic_weights(unname(g$S1), unname(g$S2), g$n1, g$n2)
  path <- fit_path(g$S1, g$S2, set$lambda, set$rho, set$eps, step,
                   solver = set$solver, icw = icw)
  dtrace_result(prob, path, match.call())
}

# The checked problem of a call of dtrace(): the two groups (their
# covariance matrices), the settings and the penalties of the path. Shared
# with cv_dtrace(), whose arguments in `...` are those of dtrace().
dtrace_problem <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                           lambda.min.ratio = NULL, rho = 1, eps = 1e-6,
                           gamma = 0.5, progress = TRUE,
                           solver = c("cd", "admm"), call) {
  solver <- check_solver(solver, call)
  g <- prepare_groups(x1, x2, n, call)
  if (is.null(lambda.min.ratio)) {
    lambda.min.ratio <- if (min(g$n1, g$n2) > g$p) 0.05 else 0.25
  }
  set <- check_settings(lambda, nlambda, lambda.min.ratio, rho, eps, gamma,
                        progress, call)
  lambda_max <- max(abs(g$S1 - g$S2))
  if (is.null(set$lambda)) {
    if (!(lambda_max > 0)) {
      abort("the two covariance matrices are equal: the estimate is zero for every lambda", call)
    }
    set$lambda <- default_lambda(lambda_max, set$nlambda, set$lambda.min.ratio)
  }
  set$solver <- solver
  list(g = g, set = set, lambda_max = lambda_max)
}

# The fit object of a problem of dtrace_problem() and its path, with a
# warning when the solver stopped short of the optimum.
dtrace_result <- function(prob, path, call) {
  out <- new_dtrace(prob$g, prob$set, path, prob$lambda_max, call)
  bad <- which(out$kkt > 0.01)
  if (length(bad)) {
    warning(sprintf("the solver stopped short of the optimum at %d of %d penalties (down to lambda = %.3g; largest relative violation of the optimality conditions %.2g): raise the smallest penalty ('lambda.min.ratio' or 'lambda') or try another 'rho'",
                    length(bad), length(out$lambda), min(out$lambda[bad]), max(out$kkt[bad])),
            call. = FALSE)
  }
  out
}

check_settings <- function(lambda, nlambda, lambda.min.ratio, rho, eps,
                           gamma, progress, call) {
  if (!is.null(lambda)) lambda <- check_lambda(lambda, call)
  check_scalar(nlambda, "nlambda", call, lower = 1, whole = TRUE)
  check_scalar(lambda.min.ratio, "lambda.min.ratio", call, lower = 0,
               upper = 1, open_lower = TRUE)
  check_scalar(rho, "rho", call, lower = 1, upper = .Machine$integer.max,
               whole = TRUE, what = "a whole number >= 1 (the solver reads it as an integer)")
  check_scalar(eps, "eps", call, lower = 0, open_lower = TRUE)
  check_scalar(gamma, "gamma", call, lower = 0)
  check_flag(progress, "progress", call)
  list(lambda = lambda, nlambda = as.integer(nlambda),
       lambda.min.ratio = lambda.min.ratio, rho = as.integer(rho), eps = eps,
       gamma = gamma, progress = progress)
}

default_lambda <- function(lambda_max, nlambda, ratio) {
  if (nlambda == 1L) return(lambda_max)
  exp(seq(log(lambda_max), log(lambda_max * ratio), length.out = nlambda))
}

# The path of estimates for covariance matrices S1, S2 and decreasing
# penalties `lambda`, by either solver. The covariances are divided by
# s = mean(diag(S1 + S2)) / 2: the problem with S_k / s and penalty
# lambda / s has the solution s * Delta, so the estimate is mapped back by
# dividing by s. Returns list(path, kkt, resid, work, solver): `path` a list
# of sparse p x p matrices (one per penalty, in the data's units), `kkt` the
# largest violation of the optimality conditions relative to lambda (NULL
# when the caller is to compute it), `resid` the residual sums of the
# information criterion for weights `icw` (NULL when not computed), `work`
# a table of the solver's work per penalty. `step`, when given, is called
# after each penalty (a progressr progressor).
fit_path <- function(S1, S2, lambda, rho, eps, step = NULL,
                     solver = "cd", penalize.diagonal = TRUE, icw = NULL,
                     start = NULL) {
  p <- nrow(S1)
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- unname(S1) / s
  A2 <- unname(S2) / s
  # the compiled path reads both triangles: make them equal bit for bit
  A1 <- (A1 + t(A1)) / 2
  A2 <- (A2 + t(A2)) / 2
  if (solver == "cd") {
    r <- call_cd_path(A1, A2, lambda / s, penalize.diagonal, eps,
                      cd_sweep_budget, if (!is.null(icw)) icw * s^2)
    if (!all(is.finite(r$x))) {
      stop("the solver returned non-finite values", call. = FALSE)
    }
    done <- sum(r$converged)
    at <- split(seq_along(r$k), factor(r$k, levels = seq_along(lambda)))
    path <- lapply(at[seq_len(done)], function(t) {
      sym_sparse(r$i[t], r$j[t], r$x[t] / s, p)
    })
    names(path) <- NULL
    out <- list(path = path, kkt = r$kkt[seq_len(done)],
                resid = if (!is.null(icw)) r$resid[seq_len(done)],
                work = data.frame(method = rep("cd", done),
                                  sweeps = r$sweeps[seq_len(done)],
                                  moves = r$moves[seq_len(done)],
                                  passes = r$passes[seq_len(done)],
                                  stringsAsFactors = FALSE),
                solver = "cd")
    if (!is.null(step)) step(amount = done)
    if (done == length(lambda)) return(out)
    # Coordinate descent crawls where the loss is flat along many
    # directions (both covariance matrices singular, dense estimates): the
    # rest of the path goes to the ADMM, started from the last estimate and
    # run to a tighter tolerance, since its stopping rule bounds relative
    # changes, not the optimality conditions.
    if (!isTRUE(penalize.diagonal)) {
      stop(sprintf("coordinate descent did not converge at lambda = %g within %d sweeps",
                   lambda[done + 1], cd_sweep_budget), call. = FALSE)
    }
    rest <- seq.int(done + 1, length(lambda))
    D0 <- if (done > 0) path[[done]] else NULL
    ad <- fit_path(S1, S2, lambda[rest], rho, eps / 100, step,
                   solver = "admm", start = D0)
    out$path <- c(out$path, ad$path)
    out$kkt <- c(out$kkt, rep(NA_real_, length(rest)))
    if (!is.null(out$resid)) out$resid <- c(out$resid, rep(NA_real_, length(rest)))
    out$work <- rbind(out$work, data.frame(method = "admm", sweeps = NA_real_,
                                           moves = NA_real_, passes = NA_real_))[
                                             c(seq_len(done), rep(done + 1, length(rest))), ]
    rownames(out$work) <- NULL
    return(out)
  }
  if (!isTRUE(penalize.diagonal)) {
    stop("solver = \"admm\" penalises the diagonal; use solver = \"cd\"",
         call. = FALSE)
  }
  e2 <- eigen(A2, symmetric = TRUE)
  e1 <- eigen(A1, symmetric = TRUE)
  U <- e2$vectors
  V <- e1$vectors
  C1 <- 1 / (outer(e2$values, e1$values) + 2 * rho)
  C2 <- t(C1)
  nl <- length(lambda)
  path <- vector("list", nl)
  # At and above max |S1 - S2| the estimate is exactly zero (the gradient
  # at zero is S2 - S1): no solve, and no residue of the iterations left
  # to count as an entry.
  lmax <- max(abs(A1 - A2))
  D <- if (is.null(start)) matrix(0, p, p) else as.matrix(start) * s
  for (k in seq_len(nl)) {
    if (lambda[k] / s >= lmax) {
      D <- matrix(0, p, p)
    } else {
      D <- call_solver(D, A1, A2, rho, C1, C2, V, U, eps, 2 * lambda[k] / s)
    }
    if (!all(is.finite(D))) {
      stop(sprintf("the solver returned non-finite values at lambda = %g", lambda[k]),
           call. = FALSE)
    }
    nz <- which(D != 0 & row(D) <= col(D), arr.ind = TRUE)
    path[[k]] <- sym_sparse(nz[, 1], nz[, 2], D[nz] / s, p)
    if (!is.null(step)) step()
  }
  list(path = path, kkt = NULL, resid = NULL, work = NULL, solver = "admm")
}

# Budget of coordinate sweeps per penalty of the compiled path.
cd_sweep_budget <- 2000L

# A symmetric sparse p x p matrix (both triangles stored) from its entries
# (i, j, x) on and above the diagonal.
sym_sparse <- function(i, j, x, p) {
  off <- i != j
  Matrix::sparseMatrix(i = c(i, j[off]), j = c(j, i[off]), x = c(x, x[off]),
                       dims = c(p, p))
}

# Gradient of the D-trace loss at a symmetric Delta:
# 1/2 (S1 Delta S2 + S2 Delta S1) - (S1 - S2).
dtrace_grad <- function(S1, S2, D) {
  A <- S1 %*% D %*% S2
  0.5 * (A + t(A)) - (S1 - S2)
}

# Largest violation of the subgradient conditions, relative to lambda; an
# entry with weight 0 (an unpenalised diagonal) must have a zero gradient.
kkt_violation <- function(S1, S2, D, lambda, penalize.diagonal = TRUE) {
  D <- as.matrix(D)
  R <- dtrace_grad(S1, S2, D)
  w <- matrix(lambda, nrow(D), ncol(D))
  if (!isTRUE(penalize.diagonal)) diag(w) <- 0
  nz <- D != 0
  v <- c(abs(R[nz] + w[nz] * sign(D[nz])), pmax(abs(R[!nz]) - w[!nz], 0))
  max(v) / lambda
}

# Weights of the residual sum of the information criterion: 1 / sigma^2_ij
# on and above the diagonal where sigma^2_ij > 0, else 0.
ic_weights <- function(S1, S2, n1, n2) {
  sig2 <- (S1^2 + outer(diag(S1), diag(S1))) / n1 +
    (S2^2 + outer(diag(S2), diag(S2))) / n2
  keep <- upper.tri(S1, diag = TRUE) & sig2 > 0
  w <- matrix(0, nrow(S1), ncol(S1))
  w[keep] <- 1 / sig2[keep]
  w
}

# The information criterion of dtrace() for every estimate of a path (a
# list of sparse matrices); `resid`, when given, holds the residual sums
# already computed by the solver.
ic_path <- function(S1, S2, n1, n2, path, gamma, resid = NULL) {
  p <- nrow(S1)
  pen <- log(n1 + n2) + 4 * gamma * log(p)
  nl <- length(path)
  df <- vapply(path, function(D) {
    as.numeric(sum(Matrix::triu(D) != 0))
  }, 0)
  if (is.null(resid)) resid <- rep(NA_real_, nl)
  if (anyNA(resid)) w <- ic_weights(S1, S2, n1, n2)
  for (k in which(is.na(resid))) {
    R <- dtrace_grad(S1, S2, as.matrix(path[[k]]))
    resid[k] <- sum(w * R^2)
  }
  list(ic = resid + df * pen, df = df)
}

new_dtrace <- function(g, set, fit, lambda_max, call) {
  lambda <- set$lambda
  S1 <- unname(g$S1)
  S2 <- unname(g$S2)
  path <- fit$path
  kkt <- fit$kkt
  if (is.null(kkt)) kkt <- rep(NA_real_, length(lambda))
  for (k in which(is.na(kkt))) kkt[k] <- kkt_violation(S1, S2, path[[k]], lambda[k])
  ic <- ic_path(S1, S2, g$n1, g$n2, path, set$gamma, fit$resid)
  if (!is.null(g$vars)) {
    path <- lapply(path, function(D) {
      dimnames(D) <- list(g$vars, g$vars)
      D
    })
  }
  structure(list(
    lambda = lambda, path = path, df = ic$df, ic = ic$ic, kkt = kkt,
    selected = c(ic = which.min(ic$ic)), method = "ic",
    lambda_max = lambda_max, S1 = g$S1, S2 = g$S2, n1 = g$n1, n2 = g$n2,
    p = g$p, vars = g$vars, gamma = set$gamma, rho = set$rho, eps = set$eps,
    solver = fit$solver, work = fit$work, call = call), class = "dtrace")
}
