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
#' With \eqn{S_1, S_2}{S1, S2} the two sample covariance matrices, the estimate at
#' \eqn{\lambda}{lambda} minimises over symmetric \eqn{\Delta}{Delta}
#' \deqn{L(\Delta) + \lambda \|\Delta\|_1, \qquad
#'   L(\Delta) = \frac12 \langle \Delta, S_2 \Delta S_1 \rangle -
#'   \langle S_1 - S_2, \Delta \rangle,}{L(Delta) + lambda ||Delta||_1,
#'   L(Delta) = 1/2 <Delta, S2 Delta S1> - <S1 - S2, Delta>,}
#' where \eqn{\langle A, B\rangle = \sum_{ij} a_{ij} b_{ij}}{<A, B> = sum_ij a_ij b_ij} and
#' \eqn{\|\Delta\|_1}{||Delta||_1} sums the absolute values of all entries, the diagonal
#' included. The gradient of \eqn{L}{L} vanishes at \eqn{\Delta = \Sigma_2^{-1} -
#' \Sigma_1^{-1}}{Delta = Sigma2^-1 - Sigma1^-1} when \eqn{S_k = \Sigma_k}{S_k = Sigma_k}, so no precision matrix is
#' estimated on the way (Zhang and Zou, 2014; Yuan et al., 2017).
#'
#' The compiled solver runs a three-block ADMM on two copies of the loss,
#' \eqn{f_1(\Delta_1) + f_2(\Delta_2) + \lambda_A \|\Delta\|_1}{f1(D1) + f2(D2) + lambdaA ||D||_1}
#' with \eqn{f_1(X) = \frac12\langle X, S_2 X S_1\rangle - \langle S_1 - S_2, X\rangle}{f1(X) = <X, S2 X S1>/2 - <S1 - S2, X>}
#' and \eqn{f_2}{f2} the same with \eqn{S_1}{S1} and \eqn{S_2}{S2} exchanged; both equal
#' \eqn{L}{L} on symmetric matrices, so the solver is run with
#' \eqn{\lambda_A = 2\lambda}{lambdaA = 2 lambda}. Each sweep solves \eqn{S_2 X S_1 + 2\rho X = R}{S2 X S1 + 2 rho X = R}
#' exactly through the eigendecompositions \eqn{S_2 = U\,\mathrm{diag}(d)\,U^\top}{S2 = U diag(d) U'}
#' and \eqn{S_1 = V\,\mathrm{diag}(e)\,V^\top}{S1 = V diag(e) V'}: \eqn{X = U[(U^\top R V) \circ C_1]V^\top}{X = U ((U' R V) * C1) V' (* elementwise)}
#' with \eqn{C_1[i, j] = 1/(d_i e_j + 2\rho)}{C1[i, j] = 1/(d_i e_j + 2 rho)}, and the second subproblem with
#' \eqn{C_2 = C_1^\top}{C2 = C1'}. The path runs from the largest penalty down and each
#' fit starts from the previous estimate (warm start). Both covariance
#' matrices are divided by the mean of their diagonals before solving (the
#' estimate and the penalties are mapped back), so that the ADMM parameter
#' \code{rho} works on the same scale whatever the units of the data.
#'
#' \code{lambda_max = max |S1 - S2|} (over all entries) is the smallest
#' penalty whose estimate is zero: at \eqn{\Delta = 0}{Delta = 0} the gradient of
#' \eqn{L}{L} is \eqn{S_2 - S_1}{S2 - S1}.
#'
#' The solver stops when the relative changes of both copies and their
#' relative gap fall below \code{eps}, or after 10000 sweeps (a warning
#' says when an estimate is then still far from optimal). The compiled
#' solver does not poll for interrupts: a path cannot be stopped before its
#' current penalty is done. The returned
#' \code{kkt} measures how far each estimate is from optimal: the largest
#' violation of the subgradient conditions \eqn{\nabla L(\hat\Delta)_{ij} =
#' -\lambda\,\mathrm{sign}(\hat\Delta_{ij})}{grad L(Delta.hat)_ij = -lambda sign(Delta.hat_ij)} (nonzero entries) and
#' \eqn{|\nabla L(\hat\Delta)_{ij}| \le \lambda}{|grad L(Delta.hat)_ij| <= lambda} (zero entries), divided
#' by \eqn{\lambda}{lambda}.
#'
#' @section Selection by an information criterion:
#' The D-trace loss is not a likelihood, so the criterion is built on its
#' estimating equation. Let \eqn{R = \nabla L(\hat\Delta_\lambda) = \frac12(S_1\hat\Delta S_2 +
#' S_2\hat\Delta S_1) - (S_1 - S_2)}{R = grad L(Delta.hat_lambda) = (S1 Delta.hat S2 + S2 Delta.hat S1)/2 - (S1 - S2)} and let
#' \eqn{\sigma^2_{ij} = (s^{(1)2}_{ij} + s^{(1)}_{ii}s^{(1)}_{jj})/n_1 +
#' (s^{(2)2}_{ij} + s^{(2)}_{ii}s^{(2)}_{jj})/n_2}{sigma_ij^2 = (s1_ij^2 + s1_ii s1_jj)/n1 + (s2_ij^2 + s2_ii s2_jj)/n2} be the Gaussian variance of
#' \eqn{(S_1 - S_2)_{ij}}{(S1 - S2)_ij}. Then
#' \deqn{\mathrm{IC}(\lambda) = \sum_{i \le j} R_{ij}^2/\sigma^2_{ij} +
#'   \mathrm{df}_\lambda\,(\log N + 4\gamma\log p),}{IC(lambda) =
#'   sum over i <= j of R_ij^2 / sigma_ij^2 + df (log N + 4 gamma log p),}
#' with \eqn{N = n_1 + n_2}{N = n1 + n2} and \eqn{\mathrm{df}_\lambda}{df_lambda} the number of nonzero
#' entries of \eqn{\hat\Delta_\lambda}{Delta.hat_lambda} on and above the diagonal: a
#' standardised residual sum of squares of the estimating equation plus the
#' penalty of the extended BIC (\eqn{\gamma = 0}{gamma = 0} gives a BIC). The criterion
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
#' @param eps Convergence tolerance of the solver (relative changes).
#' @param gamma Constant of the extended-BIC penalty of the information
#'   criterion, \code{>= 0}.
#' @param progress Signal progress along the path through \pkg{progressr}
#'   (\code{FALSE}: signal nothing). It is shown only where the user has
#'   asked for it, with \code{progressr::with_progress()} or
#'   \code{progressr::handlers(global = TRUE)}, so a non-interactive
#'   session stays silent by default; see [cv_dtrace()] for an example.
#' @return An object of class \code{"dtrace"}: a list with \code{lambda}
#'   (decreasing), \code{path} (a p x p x nlambda array of estimates),
#'   \code{df}, \code{ic}, \code{kkt} (one value per penalty),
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
#'
#' Chen, J. and Chen, Z. (2008). Extended Bayesian information criteria for
#' model selection with large model spaces. \emph{Biometrika}, 95, 759-771.
#' (The extended-BIC penalty \eqn{\gamma}{gamma} of the information
#' criterion.)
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
                   gamma = 0.5, progress = TRUE) {
  ecall <- sys.call()
  prob <- dtrace_problem(x1, x2, n, lambda, nlambda, lambda.min.ratio, rho,
                         eps, gamma, progress, call = ecall)
  set <- prob$set
  step <- if (set$progress) {
    progressr::progressor(length(set$lambda), message = "D-trace path")
  }
  path <- fit_path(prob$g$S1, prob$g$S2, set$lambda, set$rho, set$eps, step)
  dtrace_result(prob, path, match.call())
}

# The checked problem of a call of dtrace(): the two groups (their
# covariance matrices), the settings and the penalties of the path. Shared
# with cv_dtrace(), whose arguments in `...` are those of dtrace().
dtrace_problem <- function(x1, x2, n = NULL, lambda = NULL, nlambda = 30,
                           lambda.min.ratio = NULL, rho = 1, eps = 1e-6,
                           gamma = 0.5, progress = TRUE, call) {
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
# penalties `lambda`. The covariances are divided by
# s = mean(diag(S1 + S2)) / 2: the problem with S_k / s and penalty
# lambda / s has the solution s * Delta, so the estimate is mapped back by
# dividing by s. The solver's penalty is twice the penalty of L (see the
# documentation of dtrace()). `step`, when given, is called after each
# penalty (a progressr progressor).
fit_path <- function(S1, S2, lambda, rho, eps, step = NULL) {
  p <- nrow(S1)
  s <- (mean(diag(S1)) + mean(diag(S2))) / 2
  A1 <- unname(S1) / s
  A2 <- unname(S2) / s
  e2 <- eigen(A2, symmetric = TRUE)
  e1 <- eigen(A1, symmetric = TRUE)
  U <- e2$vectors
  V <- e1$vectors
  C1 <- 1 / (outer(e2$values, e1$values) + 2 * rho)
  C2 <- t(C1)
  nl <- length(lambda)
  path <- array(0, c(p, p, nl))
  D <- matrix(0, p, p)
  for (k in seq_len(nl)) {
    D <- call_solver(D, A1, A2, rho, C1, C2, V, U, eps, 2 * lambda[k] / s)
    if (!all(is.finite(D))) {
      stop(sprintf("the solver returned non-finite values at lambda = %g", lambda[k]),
           call. = FALSE)
    }
    path[, , k] <- D / s
    if (!is.null(step)) step()
  }
  path
}

# Gradient of the D-trace loss at a symmetric Delta:
# 1/2 (S1 Delta S2 + S2 Delta S1) - (S1 - S2).
dtrace_grad <- function(S1, S2, D) {
  A <- S1 %*% D %*% S2
  0.5 * (A + t(A)) - (S1 - S2)
}

# Largest violation of the subgradient conditions, relative to lambda.
kkt_violation <- function(S1, S2, D, lambda) {
  R <- dtrace_grad(S1, S2, D)
  nz <- D != 0
  v <- c(abs(R[nz] + lambda * sign(D[nz])), pmax(abs(R[!nz]) - lambda, 0))
  max(v) / lambda
}

# The information criterion of dtrace() for every estimate of a path.
ic_path <- function(S1, S2, n1, n2, path, gamma) {
  p <- nrow(S1)
  sig2 <- (S1^2 + outer(diag(S1), diag(S1))) / n1 +
    (S2^2 + outer(diag(S2), diag(S2))) / n2
  keep <- upper.tri(S1, diag = TRUE) & sig2 > 0
  up <- upper.tri(S1, diag = TRUE)
  pen <- log(n1 + n2) + 4 * gamma * log(p)
  nl <- dim(path)[3]
  fit <- df <- numeric(nl)
  for (k in seq_len(nl)) {
    D <- path[, , k]
    R <- dtrace_grad(S1, S2, D)
    fit[k] <- sum(R[keep]^2 / sig2[keep])
    df[k] <- sum(D[up] != 0)
  }
  list(ic = fit + df * pen, df = df)
}

new_dtrace <- function(g, set, path, lambda_max, call) {
  lambda <- set$lambda
  S1 <- unname(g$S1)
  S2 <- unname(g$S2)
  kkt <- vapply(seq_along(lambda), function(k) {
    kkt_violation(S1, S2, path[, , k], lambda[k])
  }, 0)
  ic <- ic_path(S1, S2, g$n1, g$n2, path, set$gamma)
  if (!is.null(g$vars)) dimnames(path) <- list(g$vars, g$vars, NULL)
  structure(list(
    lambda = lambda, path = path, df = ic$df, ic = ic$ic, kkt = kkt,
    selected = c(ic = which.min(ic$ic)), method = "ic",
    lambda_max = lambda_max, S1 = g$S1, S2 = g$S2, n1 = g$n1, n2 = g$n2,
    p = g$p, vars = g$vars, gamma = set$gamma, rho = set$rho, eps = set$eps,
    call = call), class = "dtrace")
}
