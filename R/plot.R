# The plot method of fits of dtrace() and cv_dtrace(): heatmaps of an
# estimate, the coefficient path, the information criterion and the
# cross-validation curve.

#' Plot a D-trace fit
#'
#' \code{type = "heatmap"} draws an estimate as an image (positive entries
#' red, negative blue, row 1 at the top) with a colour bar of its values,
#' beside the true difference when \code{truth} is given (on the same
#' colour scale); the axes carry the variable names when they fit.
#' \code{"path"} draws every entry above the diagonal against
#' \eqn{\log\lambda}{log(lambda)}, with the number of nonzero entries (on and above the
#' diagonal) along the top axis as in \pkg{glmnet}; \code{"ic"} the
#' information criterion; \code{"cv"} the cross-validation curve with one
#' standard error bars. Vertical lines mark the selected penalties.
#'
#' @param x A fit of [dtrace()] or [cv_dtrace()].
#' @param type What to draw: \code{"heatmap"}, \code{"path"}, \code{"ic"} or
#'   \code{"cv"}.
#' @param s Which estimate to draw in the heatmap; see [coef.dtrace()].
#' @param truth Optional p x p matrix (for example the true difference of a
#'   simulation) drawn beside the estimate on the same colour scale.
#' @param main Title (of the estimate's panel for the heatmap).
#' @param lambda Another name for \code{s}.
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
                        s = NULL, truth = NULL, main = NULL, lambda = NULL, ...) {
  ecall <- sys.call()
  type <- check_choice(type, c("heatmap", "path", "ic", "cv"), "type", ecall)
  switch(type,
         heatmap = plot_heatmap(x, s, truth, main, lambda, ecall, ...),
         path = plot_path(x, main, ...),
         ic = plot_ic(x, main, ...),
         cv = plot_cv(x, main, ecall, ...))
  invisible(x)
}

# The estimate at `s` as an image, beside `truth` when given (on the same
# colour scale), with a colour bar of the values.
plot_heatmap <- function(x, s, truth, main, lambda, call, ...) {
  D <- coef(x, s = s, lambda = lambda)
  if (!is.null(truth)) {
    truth <- as_num_matrix(truth, "truth", call)
    if (any(dim(truth) != dim(D))) {
      abort(sprintf("'truth' must be a %d x %d matrix", x$p, x$p), call)
    }
  }
  lim <- max(abs(D), if (!is.null(truth)) abs(truth), 1e-12)
  if (is.null(main)) main <- sprintf("estimate, lambda = %.3g", attr(D, "lambda"))
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  npanel <- if (is.null(truth)) 1L else 2L
  graphics::layout(matrix(seq_len(npanel + 1L), 1L), widths = c(rep(1, npanel), graphics::lcm(3)))
  vars <- x$vars
  if (!is.null(truth)) matrix_image(truth, lim, "truth", vars, ...)
  matrix_image(D, lim, main, vars, ...)
  colour_bar(lim)
}

# Every entry above the diagonal against log(lambda), the number of
# nonzero entries along the top axis and the selected penalties marked.
plot_path <- function(x, main, ...) {
  coefs <- path_coefs(x)
  if (!nrow(coefs)) coefs <- matrix(0, 1, length(x$lambda))
  ll <- log(x$lambda)
  graphics::matplot(ll, t(coefs), type = "l", lty = 1,
                    xlab = "log(lambda)", ylab = "entries above the diagonal",
                    main = "", ...)
  graphics::title(if (is.null(main)) "D-trace path" else main, line = 2.5)
  graphics::abline(h = 0, col = "grey80")
  at <- unique(round(seq(1, length(ll), length.out = min(length(ll), 7))))
  graphics::axis(3, at = ll[at], labels = x$df[at], tick = FALSE, line = -0.5,
                 cex.axis = 0.8)
  graphics::mtext("nonzero entries", side = 3, line = 1.3, cex = 0.7)
  sel <- x$selected
  lab <- c(fdr = "selected by estimated FDR", ic = "selected by information criterion",
           cv = "selected by cross-validation")
  graphics::abline(v = log(x$lambda[sel]), lty = seq_along(sel) + 1L, col = "grey30")
  graphics::legend("topright", legend = lab[names(sel)], lty = seq_along(sel) + 1L,
                   col = "grey30", bty = "o", box.lty = 0, bg = "white", cex = 0.8)
}

# The information criterion along the path, its minimum marked.
plot_ic <- function(x, main, ...) {
  graphics::plot(log(x$lambda), x$ic, type = "b", pch = 20,
                 xlab = "log(lambda)", ylab = "information criterion",
                 main = if (is.null(main)) "Information criterion" else main, ...)
  k <- x$selected[["ic"]]
  graphics::abline(v = log(x$lambda[k]), lty = 2, col = "grey30")
  graphics::points(log(x$lambda[k]), x$ic[k], pch = 19, col = "red")
  graphics::legend("top", legend = sprintf("minimum: lambda = %.3g, %d nonzero entries",
                                           x$lambda[k], as.integer(x$df[k])),
                   lty = 2, pch = 19, col = c("red"), bty = "o", box.lty = 0, bg = "white", cex = 0.8)
}

# The cross-validation curve with one-standard-error bars, lambda.min and
# lambda.1se marked.
plot_cv <- function(x, main, call, ...) {
  if (is.null(x$cvm)) abort("this fit has no cross-validation; use cv_dtrace()", call)
  # (penalties left out of the selection have no cvm: not drawn)
  lo <- x$cvm - x$cvsd
  hi <- x$cvm + x$cvsd
  graphics::plot(log(x$lambda), x$cvm, type = "b", pch = 20, col = "red",
                 ylim = range(lo, hi, na.rm = TRUE), xlab = "log(lambda)",
                 ylab = "held-out D-trace loss",
                 main = if (is.null(main)) sprintf("%d-fold cross-validation", x$nfolds) else main, ...)
  graphics::arrows(log(x$lambda), lo, log(x$lambda), hi, angle = 90,
                   code = 3, length = 0.02, col = "grey50")
  graphics::abline(v = log(c(x$lambda.min, x$lambda.1se)), lty = c(2, 3))
  graphics::legend("top", bty = "o", box.lty = 0, bg = "white", cex = 0.8,
                   legend = c("mean held-out loss", "one standard error",
                              sprintf("lambda.min = %.3g", x$lambda.min),
                              sprintf("lambda.1se = %.3g", x$lambda.1se)),
                   col = c("red", "grey50", "black", "black"),
                   pch = c(20, NA, NA, NA), lty = c(1, 1, 2, 3))
}

heat_colours <- function() grDevices::hcl.colors(65, "Blue-Red 3")

# A p x p matrix as an image with row 1 at the top and a symmetric
# blue-white-red scale on [-lim, lim]. Variable names label the axes while
# they stay legible; large matrices are drawn as one raster, which has no
# seams between cells.
matrix_image <- function(M, lim, main, vars = NULL, ...) {
  p <- nrow(M)
  raster <- p > 50 && isTRUE(grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing"))
  graphics::par(mar = c(4, 4, 3, 0.5) + if (!is.null(vars) && p <= 40) c(max(nchar(vars)) * 0.3, max(nchar(vars)) * 0.3, 0, 0) else 0)
  graphics::image(seq_len(ncol(M)), seq_len(p), t(M[p:1, , drop = FALSE]),
                  zlim = c(-lim, lim), col = heat_colours(), axes = FALSE,
                  xlab = "", ylab = "", main = main, asp = 1, useRaster = raster, ...)
  if (!is.null(vars) && p <= 40) {
    cex <- min(0.8, 16 / p)
    graphics::axis(1, at = seq_len(p), labels = vars, las = 2, cex.axis = cex, tick = FALSE, line = -0.5)
    graphics::axis(2, at = p:1, labels = vars, las = 1, cex.axis = cex, tick = FALSE, line = -0.5)
  } else {
    at <- unique(round(seq(1, p, length.out = min(p, 6))))
    graphics::axis(1, at = at)
    graphics::axis(2, at = p + 1 - at, labels = at, las = 1)
  }
  graphics::box()
}

# The colour bar of matrix_image(): values from -lim to lim.
colour_bar <- function(lim) {
  graphics::par(mar = c(4, 0.5, 3, 4))
  cols <- heat_colours()
  z <- seq(-lim, lim, length.out = length(cols))
  graphics::image(1, z, matrix(z, 1), col = cols, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1, cex.axis = 0.8)
  graphics::box()
}
