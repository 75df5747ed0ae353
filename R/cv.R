# K-fold cross-validation of the D-trace loss along the lambda path.

#' Cross-validated D-trace path
#'
#' Fits [dtrace()] on the full data and selects the penalty by K-fold
#' cross-validation of the D-trace loss on held-out folds.
#'
#' Each group is split at random into \code{nfolds} folds of nearly equal
#' size (fold k of the first group is paired with fold k of the second).
#' For fold k the path is fitted, with the penalties of the full-data path,
#' on the covariance matrices \eqn{S_1^{(-k)}, S_2^{(-k)}}{S1(-k), S2(-k)} of the other folds,
#' and each estimate is scored on the held-out fold by the loss
#' \deqn{L_k(\Delta) = \frac12\langle \Delta, S_2^{(k)} \Delta S_1^{(k)}\rangle -
#'   \langle S_1^{(k)} - S_2^{(k)}, \Delta\rangle,}{L_k(Delta) = 1/2 <Delta,
#'   S2k Delta S1k> - <S1k - S2k, Delta>,}
#' with \eqn{S_1^{(k)}, S_2^{(k)}}{S1(k), S2(k)} the covariance matrices of the held-out
#' observations. The expected loss is smallest at the true difference, since
#' the loss is an unbiased estimate of a quadratic minimised by
#' \eqn{\Sigma_2^{-1} - \Sigma_1^{-1}}{Sigma2^-1 - Sigma1^-1}. The curve \code{cvm} is the mean of
#' the fold losses and \code{cvsd} its standard error; \code{lambda.min}
#' minimises \code{cvm} and \code{lambda.1se} is the largest penalty whose
#' \code{cvm} is within one standard error of that minimum.
#'
#' @inheritParams dtrace
#' @param x1,x2 Data matrices of the two groups (observations in rows, the
#'   same variables in columns); cross-validation needs the observations.
#' @param nfolds Number of folds, at least 2; each group needs at least
#'   \code{2 * nfolds} observations.
#' @param rule Which penalty \code{coef()} and [debias()] use by default:
#'   \code{"min"} (\code{lambda.min}) or \code{"1se"} (\code{lambda.1se}).
#' @param ... Further arguments of [dtrace()]: \code{nlambda},
#'   \code{lambda.min.ratio}, \code{rho}, \code{eps}, \code{gamma}.
#' @return An object of class \code{c("cv_dtrace", "dtrace")}: the full-data
#'   fit of [dtrace()] with the cross-validation curve \code{cvm},
#'   \code{cvsd}, the fold losses \code{cvloss} (folds x penalties),
#'   \code{lambda.min}, \code{lambda.1se}, and \code{selected} holding the
#'   indices chosen by the information criterion (\code{ic}) and by
#'   cross-validation (\code{cv}); \code{method} is \code{"cv"}.
#' @examples
#' set.seed(2)
#' sim <- sim_diffnet(p = 8, n1 = 150, n2 = 150)
#' cvfit <- cv_dtrace(sim$x1, sim$x2, nfolds = 3, nlambda = 8)
#' cvfit
#' cvfit$lambda.min
#' plot(cvfit, type = "cv")
#' @export
cv_dtrace <- function(x1, x2, nfolds = 5, lambda = NULL, rule = c("min", "1se"),
                      progress = interactive(), ...) {
  ecall <- sys.call()
  rule <- match.arg(rule)
  check_scalar(nfolds, "nfolds", ecall, lower = 2, whole = TRUE)
  check_flag(progress, "progress", ecall)
  g <- prepare_groups(x1, x2, NULL, ecall)
  for (k in 1:2) {
    nk <- c(g$n1, g$n2)[k]
    if (nk < 2 * nfolds) {
      abort(sprintf("'x%d' has %d observations: %d-fold cross-validation needs at least %d per group",
                    k, nk, nfolds, 2 * nfolds), ecall)
    }
  }
  fit <- dtrace(g$x1, g$x2, lambda = lambda, progress = FALSE, ...)
  lambda <- fit$lambda
  folds1 <- sample(rep_len(seq_len(nfolds), g$n1))
  folds2 <- sample(rep_len(seq_len(nfolds), g$n2))
  loss <- matrix(NA_real_, nfolds, length(lambda))
  bar <- if (progress) utils::txtProgressBar(0, nfolds, style = 3)
  for (k in seq_len(nfolds)) {
    tr1 <- g$x1[folds1 != k, , drop = FALSE]
    tr2 <- g$x2[folds2 != k, , drop = FALSE]
    S1k <- stats::cov(g$x1[folds1 == k, , drop = FALSE])
    S2k <- stats::cov(g$x2[folds2 == k, , drop = FALSE])
    path <- fit_path(stats::cov(tr1), stats::cov(tr2), lambda, fit$rho,
                     fit$eps)
    loss[k, ] <- vapply(seq_along(lambda), function(j) {
      dtrace_loss(S1k, S2k, path[, , j])
    }, 0)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, k)
  }
  if (!is.null(bar)) close(bar)
  cvm <- colMeans(loss)
  cvsd <- apply(loss, 2, stats::sd) / sqrt(nfolds)
  imin <- which.min(cvm)
  i1se <- min(which(cvm <= cvm[imin] + cvsd[imin]))
  fit$cvm <- cvm
  fit$cvsd <- cvsd
  fit$cvloss <- loss
  fit$nfolds <- nfolds
  fit$lambda.min <- lambda[imin]
  fit$lambda.1se <- lambda[i1se]
  fit$rule <- rule
  fit$selected <- c(fit$selected, cv = if (rule == "min") imin else i1se)
  fit$method <- "cv"
  fit$call <- match.call()
  class(fit) <- c("cv_dtrace", "dtrace")
  fit
}

# D-trace loss 1/2 <D, S2 D S1> - <S1 - S2, D>.
dtrace_loss <- function(S1, S2, D) {
  0.5 * sum(D * (S2 %*% D %*% S1)) - sum((S1 - S2) * D)
}
