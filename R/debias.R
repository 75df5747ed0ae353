# De-biased entries of the D-trace estimate, their standard errors and
# confidence intervals, and the graphical-lasso precision estimates they use.

#' Confidence intervals for entries of the differential network
#'
#' One-step de-biased estimates of chosen entries of
#' \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}, with asymptotic standard errors,
#' confidence intervals and two-sided p-values for \eqn{\Delta_{ij} = 0}{Delta_ij = 0}.
#'
#' @section De-biasing:
#' Write \eqn{L}{L} for the D-trace loss of [dtrace()] and
#' \eqn{\nabla L(\Delta) = \frac12(S_1\Delta S_2 + S_2\Delta S_1) - (S_1 - S_2)}{grad L(Delta) = (S1 Delta S2 + S2 Delta S1)/2 - (S1 - S2)}
#' for its gradient. Its Hessian (on vec(Delta), column-major) is
#' \eqn{H = \frac12(S_1\otimes S_2 + S_2\otimes S_1)}{H = (S1 x S2 + S2 x S1)/2 (x: Kronecker product)}, whose inverse is
#' approximated by \eqn{\hat\Omega = \frac12(\hat\Theta_1\otimes\hat\Theta_2 +
#' \hat\Theta_2\otimes\hat\Theta_1)}{Omega.hat = (Theta1.hat x Theta2.hat + Theta2.hat x Theta1.hat)/2} from precision estimates of the two
#' groups. For the entry at vec position d (entry (i, j) has d = i + p(j - 1)),
#' with \eqn{\hat v_d}{v.hat_d} column d of \eqn{\hat\Omega}{Omega.hat},
#' \deqn{\tilde\Delta_{ij} = \hat\Delta_{ij} - \hat v_d^\top \mathrm{vec}\,\nabla L(\hat\Delta).}{Delta.tilde_ij = Delta.hat_ij - v.hat_d' vec grad L(Delta.hat).}
#'
#' @section Variance:
#' Write \eqn{S_k = \Sigma_k + E_k}{S_k = Sigma_k + E_k}. Linearising the gradient at the truth
#' (where \eqn{\Sigma_2\Delta\Sigma_1 = \Sigma_1 - \Sigma_2}{Sigma2 Delta Sigma1 = Sigma1 - Sigma2}) and using
#' \eqn{\mathrm{vec}(E\Delta\Sigma) = ((\Delta\Sigma)^\top\otimes I)\,\mathrm{vec}\,E}{vec(E Delta Sigma) = ((Delta Sigma)' x I) vec E},
#' \eqn{\mathrm{vec}(\Sigma\Delta E) = (I\otimes\Sigma\Delta)\,\mathrm{vec}\,E}{vec(Sigma Delta E) = (I x Sigma Delta) vec E}:
#' \deqn{\mathrm{vec}\,\nabla L(\Delta) \approx M_2\,\mathrm{vec}\,E_2 + M_1\,\mathrm{vec}\,E_1,}{vec grad L(Delta) ~ M2 vec E2 + M1 vec E1,}
#' \deqn{M_2 = \tfrac12\{(\Delta\Sigma_1)^\top\otimes I + I\otimes\Sigma_1\Delta\} + I,}{M2 = ((Delta Sigma1)' x I + I x Sigma1 Delta)/2 + I,}
#' \deqn{M_1 = \tfrac12\{(\Delta\Sigma_2)^\top\otimes I + I\otimes\Sigma_2\Delta\} - I,}{M1 = ((Delta Sigma2)' x I + I x Sigma2 Delta)/2 - I,}
#' so the second group's error enters with shift +1 and the first group's
#' covariance in the Kronecker factors, and vice versa. For Gaussian data
#' \eqn{\mathrm{Cov}(\mathrm{vec}\,E_k) \approx V(\Sigma_k)/n_k}{Cov(vec E_k) ~ V(Sigma_k)/n_k} with
#' \eqn{V(\Sigma)_{(r,c),(r',c')} = \Sigma_{rr'}\Sigma_{cc'} + \Sigma_{rc'}\Sigma_{cr'}}{V(Sigma)[(r,c),(r',c')] = Sigma[r,r'] Sigma[c,c'] + Sigma[r,c'] Sigma[c,r']}
#' (Isserlis). With \eqn{N = n_1 + n_2}{N = n1 + n2},
#' \deqn{W = \frac{N}{n_2} M_2 V(\Sigma_2) M_2^\top + \frac{N}{n_1} M_1 V(\Sigma_1) M_1^\top,}{W = (N/n2) M2 V(Sigma2) M2' + (N/n1) M1 V(Sigma1) M1',}
#' \deqn{\mathrm{se}(\tilde\Delta_{ij})^2 = \hat v_d^\top \hat W \hat v_d / N,}{se(Delta.tilde_ij)^2 = v.hat_d' W.hat v.hat_d / N,}
#' where \eqn{\hat W}{W.hat} plugs in \eqn{\hat\Delta}{Delta.hat} and \eqn{S_1, S_2}{S1, S2}. The
#' compiled routine evaluates \eqn{\hat v_d^\top\hat W\hat v_d}{v.hat_d' W.hat v.hat_d} from the
#' p x p factors over the nonzero pairs of \eqn{\hat v_d}{v.hat_d}, never forming a
#' \eqn{p^2 \times p^2}{p^2 x p^2} matrix. Each row of \eqn{M_k}{M_k} can be
#' truncated to its \code{trunc + 1} largest entries (by absolute value),
#' which makes the variance cheaper at large p at some cost in accuracy;
#' \code{trunc = 0} keeps every entry. The interval is
#' \eqn{\tilde\Delta_{ij} \pm z_{(1+\mathrm{level})/2}\,\mathrm{se}}{Delta.tilde_ij +/- z_((1 + level)/2) se}.
#'
#' @section Precision estimates:
#' By default \eqn{\hat\Theta_k}{Theta.hat_k} is a graphical-lasso estimate (package
#' \pkg{glasso}, diagonal not penalised) on the correlation scale of group k,
#' mapped back to the covariance scale, with the penalty chosen on a grid
#' of \code{nrho} values by the extended BIC
#' \eqn{n_k\{\mathrm{tr}(S_k\Theta) - \log\det\Theta\} + E(\log n_k + 4\gamma\log p)}{n_k (tr(S_k Theta) - log det Theta) + E (log n_k + 4 gamma log p)}
#' (E edges). Sparse estimates keep the columns \eqn{\hat v_d}{v.hat_d} sparse, which
#' is what makes the variance fast. Precision estimates of your own can be
#' given in \code{theta}.
#'
#' @param fit A fit of [dtrace()] or [cv_dtrace()].
#' @param entries Entries of \eqn{\Delta}{Delta} to make inference on: a two-column
#'   matrix of 1-based (row, column) positions or of variable names,
#'   \code{"support"} (the nonzero
#'   entries of the estimate on and above the diagonal) or \code{"all"}
#'   (every entry on and above the diagonal). The default is \code{"all"}
#'   when p <= 10 and \code{"support"} otherwise.
#' @param lambda Which estimate of the path to de-bias: \code{NULL} (the
#'   fit's selection), \code{"ic"}, \code{"cv"}, or a penalty of the path.
#' @param level Confidence level.
#' @param trunc Truncation count for the rows of \eqn{M_1, M_2}{M1, M2}: a whole
#'   number; 0 keeps all entries.
#' @param theta Optional list of two precision estimates (p x p) of the first
#'   and the second group; by default graphical-lasso estimates tuned by the
#'   extended BIC.
#' @param gamma Extended-BIC constant for tuning the precision estimates.
#' @param nrho Number of graphical-lasso penalties tried per group.
#' @param progress Show a text progress bar over the entries.
#' @return A data frame of class \code{"dtrace_debias"}, one row per entry,
#'   with columns \code{row}, \code{col} (and \code{var1}, \code{var2} when
#'   the variables are named), \code{estimate} (\eqn{\hat\Delta_{ij}}{Delta.hat_ij}),
#'   \code{debiased} (\eqn{\tilde\Delta_{ij}}{Delta.tilde_ij}), \code{se}, \code{lower},
#'   \code{upper} and \code{p.value}. Attributes \code{level}, \code{lambda},
#'   \code{trunc} and \code{theta} (the precision estimates used).
#' @references
#' Jankova, J. and van de Geer, S. (2015). Confidence intervals for
#' high-dimensional inverse covariance estimation. \emph{Electronic Journal
#' of Statistics}, 9, 1205-1229. (The de-sparsified graphical lasso: the
#' one-step correction by an approximate inverse Hessian built from
#' precision estimates, which is carried over here to the D-trace loss.)
#'
#' Yuan, H., Xi, R., Chen, C. and Deng, M. (2017). Differential network
#' analysis via lasso penalized D-trace loss. \emph{Biometrika}, 104, 755-770.
#'
#' Foygel, R. and Drton, M. (2010). Extended Bayesian information criteria
#' for Gaussian graphical models. \emph{Advances in Neural Information
#' Processing Systems 23}, 604-612. (The extended BIC that tunes the
#' graphical-lasso precision estimates.)
#' @seealso [confint.dtrace()] for the intervals as a matrix.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 8, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' ci <- debias(fit)
#' head(ci[order(ci$p.value), ])
#' # the true nonzero entries of Delta
#' which(sim$Delta != 0 & upper.tri(sim$Delta), arr.ind = TRUE)
#' @export
debias <- function(fit, entries = NULL, lambda = NULL, level = 0.95, trunc = 0,
                   theta = NULL, gamma = 0.5, nrho = 15,
                   progress = interactive()) {
  ecall <- sys.call()
  if (!inherits(fit, "dtrace")) {
    abort(sprintf("'fit' must be a fit of dtrace() or cv_dtrace(), got %s", describe(fit)), ecall)
  }
  check_scalar(level, "level", ecall, lower = 0, upper = 1, open_lower = TRUE)
  if (level >= 1) abort("'level' must be below 1", ecall)
  check_scalar(trunc, "trunc", ecall, lower = 0, upper = .Machine$integer.max,
               whole = TRUE)
  check_scalar(gamma, "gamma", ecall, lower = 0)
  check_scalar(nrho, "nrho", ecall, lower = 1, whole = TRUE)
  check_flag(progress, "progress", ecall)
  p <- fit$p
  k <- lambda_index(fit, lambda, ecall)
  D <- estimate_at(fit, k)
  S1 <- unname(fit$S1)
  S2 <- unname(fit$S2)
  if (is.null(entries)) entries <- if (p <= 10) "all" else "support"
  if (is.character(entries) && !is.matrix(entries) && length(entries) == 1L) {
    what <- entries
    if (!(length(what) == 1L && what %in% c("support", "all"))) {
      abort("'entries' must be \"support\", \"all\" or a two-column matrix of (row, column) positions", ecall)
    }
    keep <- upper.tri(D, diag = TRUE) & (if (what == "support") D != 0 else TRUE)
    entries <- which(keep, arr.ind = TRUE)
  }
  entries <- check_entries(entries, p, ecall, fit$vars)
  if (is.null(theta)) {
    theta <- list(glasso_ebic(S1, fit$n1, gamma, nrho),
                  glasso_ebic(S2, fit$n2, gamma, nrho))
  } else {
    theta <- check_theta(theta, p, ecall)
  }
  N <- fit$n1 + fit$n2
  z <- stats::qnorm((1 + level) / 2)
  pos <- (entries[, 1] - 1) + p * (entries[, 2] - 1)
  G <- as.vector(dtrace_grad(S1, S2, D))
  m <- nrow(entries)
  est <- D[entries]
  deb <- se <- numeric(m)
  bar <- if (progress && m > 1L) utils::txtProgressBar(0, m, style = 3)
  # The v-hat columns come in blocks so that a long list of entries never
  # holds p^2 x m doubles at once.
  block <- max(1L, floor(2^22 / (p * p)))
  for (b in split(seq_len(m), ceiling(seq_len(m) / block))) {
    Vh <- call_v_hats(theta[[1]], theta[[2]], pos[b] + 1)
    for (i in seq_along(b)) {
      v <- Vh[, i]
      deb[b[i]] <- est[b[i]] - sum(v * G)
      se[b[i]] <- sqrt(call_asym_var(v, S1, S2, D, fit$n1, fit$n2, trunc) / N)
      if (!is.null(bar)) utils::setTxtProgressBar(bar, b[i])
    }
  }
  if (!is.null(bar)) close(bar)
  out <- data.frame(row = entries[, 1], col = entries[, 2])
  if (!is.null(fit$vars)) {
    out$var1 <- fit$vars[entries[, 1]]
    out$var2 <- fit$vars[entries[, 2]]
  }
  out$estimate <- est
  out$debiased <- deb
  out$se <- se
  out$lower <- deb - z * se
  out$upper <- deb + z * se
  out$p.value <- 2 * stats::pnorm(-abs(deb) / se)
  structure(out, class = c("dtrace_debias", "data.frame"), level = level,
            lambda = fit$lambda[k], trunc = as.integer(trunc), theta = theta)
}

check_theta <- function(theta, p, call) {
  if (!is.list(theta) || length(theta) != 2L) {
    abort("'theta' must be a list of two p x p precision estimates (first group, second group)", call)
  }
  lapply(1:2, function(k) {
    Th <- theta[[k]]
    if (!is.numeric(Th) || !is.matrix(Th) || any(dim(Th) != p) || !all(is.finite(Th))) {
      abort(sprintf("'theta[[%d]]' must be a finite numeric %d x %d matrix", k, p, p), call)
    }
    Th <- unname(Th)
    storage.mode(Th) <- "double"
    (Th + t(Th)) / 2
  })
}

# Graphical-lasso precision estimate of a covariance matrix S from n
# observations. The lasso runs on the correlation matrix
# R = D^-1/2 S D^-1/2 (penalties comparable across variables) over a
# log-spaced grid from the smallest penalty with no edge down to 1/20 of
# it. Each graph of the grid is refitted by maximum likelihood (the
# unpenalised fit with the other entries held at zero) while it has fewer
# free parameters than observations, since the lasso's shrinkage of the
# entries would otherwise stay in the de-biased estimates; the extended BIC
# (the criterion of a graph's maximum-likelihood fit) picks one of them.
# Theta = D^-1/2 Theta_R D^-1/2 is scored against S.
glasso_ebic <- function(S, n, gamma = 0.5, nrho = 15, refit = TRUE) {
  p <- nrow(S)
  sdv <- sqrt(diag(S))
  R <- S / outer(sdv, sdv)
  diag(R) <- 1
  rmax <- max(abs(R[upper.tri(R)]))
  grid <- if (rmax > 0) rmax * exp(seq(0, log(0.05), length.out = nrho)) else 0
  best <- NULL
  w <- wi <- NULL
  for (r in grid) {
    gl <- if (is.null(w)) {
      glasso::glasso(R, r, penalize.diagonal = FALSE)
    } else {
      glasso::glasso(R, r, penalize.diagonal = FALSE, start = "warm",
                     w.init = w, wi.init = wi)
    }
    w <- gl$w
    wi <- gl$wi
    ThR <- (wi + t(wi)) / 2
    edges <- ThR != 0 & upper.tri(ThR)
    if (refit && p + sum(edges) < n) {
      zero <- which(!edges & upper.tri(ThR), arr.ind = TRUE)
      # A zero penalty given as a matrix: the graph has fewer parameters than
      # observations, so the refit is well posed.
      ml <- glasso::glasso(R, matrix(0, p, p), zero = if (nrow(zero)) zero,
                           penalize.diagonal = FALSE)
      ThR <- (ml$wi + t(ml$wi)) / 2
      ThR[!edges & upper.tri(ThR)] <- 0
      ThR[lower.tri(ThR)] <- t(ThR)[lower.tri(ThR)]
    }
    Th <- ThR / outer(sdv, sdv)
    score <- call_ebic(Th, S, n, gamma)
    if (is.finite(score) && (is.null(best) || score < best$score)) {
      best <- list(theta = Th, score = score, rho = r)
    }
  }
  if (is.null(best)) {
    stop("no graphical-lasso estimate has a finite extended BIC; give precision estimates in 'theta'",
         call. = FALSE)
  }
  structure(best$theta, rho = best$rho, ebic = best$score)
}
