# Methods for fits of dtrace() and cv_dtrace(): coef, print, summary, plot,
# confint, and the print method of debias() results.

# Index on the path of the estimate a method is asked for: NULL is the
# fit's own selection, "ic" / "cv" a selection by name, a number one of the
# penalties of the path.
lambda_index <- function(fit, lambda, call) {
  if (is.null(lambda)) return(unname(fit$selected[[fit$method]]))
  if (is.character(lambda)) {
    if (length(lambda) != 1L || !(lambda %in% c("ic", "cv"))) {
      abort("'lambda' must be NULL, \"ic\", \"cv\" or one penalty of the path", call)
    }
    if (is.na(fit$selected[lambda])) {
      abort("this fit has no cross-validation; use cv_dtrace() for lambda = \"cv\"", call)
    }
    return(unname(fit$selected[[lambda]]))
  }
  if (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda <= 0) {
    abort(sprintf("'lambda' must be NULL, \"ic\", \"cv\" or one positive penalty of the path, got %s",
                  describe_value(lambda)), call)
  }
  k <- which(abs(fit$lambda - lambda) <= 1e-8 * lambda)
  if (length(k) == 0L) {
    abort(sprintf("lambda = %g is not on the path; refit with dtrace(..., lambda = %g) or pick one of fit$lambda",
                  lambda, lambda), call)
  }
  k[1]
}

#' Estimates of a D-trace fit
#'
#' The estimate of \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1} at one penalty of the
#' path.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param lambda \code{NULL} for the fit's selected penalty (by the
#'   information criterion for [dtrace()], by cross-validation for
#'   [cv_dtrace()]), \code{"ic"} or \code{"cv"} for a selection by name, or
#'   one of the penalties in \code{object$lambda}.
#' @param ... Not used.
#' @return The p x p symmetric estimate, with attribute \code{lambda}.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 6, n1 = 200, n2 = 200)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 8)
#' coef(fit)
#' coef(fit, lambda = fit$lambda[2])
#' @export
coef.dtrace <- function(object, lambda = NULL, ...) {
  k <- lambda_index(object, lambda, sys.call())
  D <- estimate_at(object, k)
  if (!is.null(object$vars)) dimnames(D) <- list(object$vars, object$vars)
  structure(D, lambda = object$lambda[k])
}

#' @export
print.dtrace <- function(x, ...) {
  k <- x$selected[[x$method]]
  cat(sprintf("D-trace differential network: p = %d variables, n1 = %d, n2 = %d\n",
              x$p, as.integer(x$n1), as.integer(x$n2)))
  cat(sprintf("path of %d penalties from %.4g to %.4g (lambda_max = %.4g)\n",
              length(x$lambda), x$lambda[1], x$lambda[length(x$lambda)], x$lambda_max))
  cat(sprintf("selected by %s: lambda = %.4g, %d nonzero entries on and above the diagonal (%d off it)\n",
              if (x$method == "cv") "cross-validation" else "information criterion",
              x$lambda[k], as.integer(x$df[k]), n_edges(estimate_at(x, k))))
  invisible(x)
}

n_edges <- function(D) sum(D[upper.tri(D)] != 0)

#' Summary of a D-trace fit
#'
#' The selected penalties and the largest entries of the selected estimate.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param lambda Which estimate to list; see [coef.dtrace()].
#' @param top Number of largest entries (by absolute value, above and on the
#'   diagonal) to list.
#' @param x A \code{"summary.dtrace"} object.
#' @param ... Not used.
#' @return A list of class \code{"summary.dtrace"} with the path table
#'   (\code{lambda}, \code{df}, \code{ic}, \code{kkt}, and \code{cvm},
#'   \code{cvsd} after cross-validation), the selected indices and the
#'   \code{top} entries as a data frame.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 6, n1 = 200, n2 = 200)
#' summary(dtrace(sim$x1, sim$x2, nlambda = 8))
#' @export
summary.dtrace <- function(object, lambda = NULL, top = 10, ...) {
  k <- lambda_index(object, lambda, sys.call())
  path <- data.frame(lambda = object$lambda, df = object$df, ic = object$ic,
                     kkt = object$kkt)
  if (!is.null(object$cvm)) {
    path$cvm <- object$cvm
    path$cvsd <- object$cvsd
  }
  D <- coef(object, lambda = object$lambda[k])
  structure(list(p = object$p, n1 = object$n1, n2 = object$n2, path = path,
                 selected = object$selected, index = k,
                 top = top_entries(D, top, object$vars), call = object$call),
            class = "summary.dtrace")
}

top_entries <- function(D, top, vars) {
  idx <- which(upper.tri(D, diag = TRUE) & D != 0, arr.ind = TRUE)
  out <- data.frame(row = idx[, 1], col = idx[, 2])
  if (!is.null(vars)) {
    out$var1 <- vars[idx[, 1]]
    out$var2 <- vars[idx[, 2]]
  }
  out$estimate <- D[idx]
  out <- out[order(-abs(out$estimate)), , drop = FALSE]
  rownames(out) <- NULL
  utils::head(out, top)
}

#' @rdname summary.dtrace
#' @export
print.summary.dtrace <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("p = %d variables, n1 = %d, n2 = %d\n\n", x$p,
              as.integer(x$n1), as.integer(x$n2)))
  tab <- x$path
  mark <- character(nrow(tab))
  for (m in names(x$selected)) {
    mark[x$selected[[m]]] <- paste0(mark[x$selected[[m]]], "<", m)
  }
  tab$selected <- mark
  print(tab, digits = 4, row.names = FALSE)
  cat(sprintf("\nLargest entries of the estimate at lambda = %.4g:\n",
              x$path$lambda[x$index]))
  if (nrow(x$top)) print(x$top, digits = 4, row.names = FALSE) else cat("(the estimate is zero)\n")
  invisible(x)
}

#' Plot a D-trace fit
#'
#' \code{type = "heatmap"} draws the selected estimate as an image (positive
#' entries red, negative blue, row 1 at the top), beside the true difference
#' when \code{truth} is given; \code{"path"} draws every entry above the
#' diagonal against \eqn{\log\lambda}{log(lambda)}; \code{"ic"} the information criterion;
#' \code{"cv"} the cross-validation curve with one standard error bars.
#'
#' @param x A fit of [dtrace()] or [cv_dtrace()].
#' @param type What to draw: \code{"heatmap"}, \code{"path"}, \code{"ic"} or
#'   \code{"cv"}.
#' @param lambda Which estimate to draw in the heatmap; see [coef.dtrace()].
#' @param truth Optional p x p matrix (for example the true difference of a
#'   simulation) drawn beside the estimate on the same colour scale.
#' @param main Title (of the estimate's panel for the heatmap).
#' @param ... Further graphical arguments for the plot or image.
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 12, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' plot(fit, truth = sim$Delta)
#' plot(fit, type = "path")
#' @export
plot.dtrace <- function(x, type = c("heatmap", "path", "ic", "cv"),
                        lambda = NULL, truth = NULL, main = NULL, ...) {
  type <- match.arg(type)
  ecall <- sys.call()
  if (type == "heatmap") {
    D <- coef(x, lambda = lambda)
    if (!is.null(truth)) {
      truth <- as_num_matrix(truth, "truth", ecall)
      if (any(dim(truth) != dim(D))) {
        abort(sprintf("'truth' must be a %d x %d matrix", x$p, x$p), ecall)
      }
    }
    lim <- max(abs(D), if (!is.null(truth)) abs(truth), 1e-12)
    if (is.null(main)) main <- sprintf("estimate, lambda = %.3g", attr(D, "lambda"))
    if (!is.null(truth)) {
      op <- graphics::par(mfrow = c(1, 2))
      on.exit(graphics::par(op))
      matrix_image(truth, lim, "truth", ...)
    }
    matrix_image(D, lim, main, ...)
  } else if (type == "path") {
    coefs <- path_coefs(x)
    if (!nrow(coefs)) coefs <- matrix(0, 1, length(x$lambda))
    graphics::matplot(log(x$lambda), t(coefs), type = "l", lty = 1,
                      xlab = "log(lambda)", ylab = "entries above the diagonal",
                      main = if (is.null(main)) "D-trace path" else main, ...)
    graphics::abline(v = log(x$lambda[x$selected]), lty = 2, col = "grey40")
  } else if (type == "ic") {
    graphics::plot(log(x$lambda), x$ic, type = "b", pch = 20,
                   xlab = "log(lambda)", ylab = "information criterion",
                   main = if (is.null(main)) "Information criterion" else main, ...)
    graphics::abline(v = log(x$lambda[x$selected[["ic"]]]), lty = 2)
  } else {
    if (is.null(x$cvm)) abort("this fit has no cross-validation; use cv_dtrace()", ecall)
    lo <- x$cvm - x$cvsd
    hi <- x$cvm + x$cvsd
    graphics::plot(log(x$lambda), x$cvm, type = "b", pch = 20,
                   ylim = range(lo, hi), xlab = "log(lambda)",
                   ylab = "held-out D-trace loss",
                   main = if (is.null(main)) sprintf("%d-fold cross-validation", x$nfolds) else main, ...)
    graphics::arrows(log(x$lambda), lo, log(x$lambda), hi, angle = 90,
                     code = 3, length = 0.02, col = "grey50")
    graphics::abline(v = log(c(x$lambda.min, x$lambda.1se)), lty = c(2, 3))
  }
  invisible(x)
}

# A p x p matrix as an image with row 1 at the top and a symmetric
# blue-white-red scale on [-lim, lim].
matrix_image <- function(M, lim, main, ...) {
  p <- nrow(M)
  graphics::image(seq_len(ncol(M)), seq_len(p), t(M[p:1, , drop = FALSE]),
                  zlim = c(-lim, lim), col = grDevices::hcl.colors(65, "Blue-Red 3"),
                  axes = FALSE, xlab = "", ylab = "", main = main, asp = 1, ...)
  at <- unique(round(seq(1, p, length.out = min(p, 6))))
  graphics::axis(1, at = at)
  graphics::axis(2, at = p + 1 - at, labels = at, las = 1)
  graphics::box()
}

#' Confidence intervals for a D-trace fit
#'
#' The intervals of [debias()] as the matrix that \code{confint()} methods
#' return.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param parm Entries: a two-column matrix of 1-based (row, column)
#'   positions, \code{"support"} or \code{"all"}; by default as in
#'   [debias()].
#' @param level Confidence level.
#' @param ... Further arguments of [debias()] (\code{lambda}, \code{trunc},
#'   \code{theta}, ...).
#' @return A matrix with one row per entry, named \code{"Delta[i,j]"}, and
#'   columns for the lower and upper limits.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 6, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 8)
#' confint(fit, parm = rbind(c(1, 2), c(2, 3)))
#' @export
confint.dtrace <- function(object, parm = NULL, level = 0.95, ...) {
  d <- debias(object, entries = parm, level = level, ...)
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- cbind(d$lower, d$upper)
  dimnames(ci) <- list(sprintf("Delta[%d,%d]", d$row, d$col), pct)
  ci
}

#' @export
print.dtrace_debias <- function(x, digits = 4, ...) {
  lev <- attr(x, "level")
  if (!is.null(lev)) {
    tr <- attr(x, "trunc")
    cat(sprintf("De-biased D-trace estimates at lambda = %.4g, %g%% confidence intervals%s\n",
                attr(x, "lambda"), 100 * lev,
                if (!is.null(tr) && tr > 0) sprintf(" (rows of M truncated at %d)", tr) else ""))
  }
  print.data.frame(x, digits = digits, row.names = FALSE, ...)
  invisible(x)
}
