# The plot method of fits of dtrace() and cv_dtrace(): heatmaps of an
# estimate, the coefficient path, the information criterion and the
# cross-validation curve.

#' Plot a D-trace fit
#'
#' \code{type = "heatmap"} (the default for [dtrace()] fits) draws an
#' estimate as an image (positive entries red, negative blue, row 1 at the
#' top) with a colour bar, beside the true difference when \code{truth} is
#' given (on the same colour scale). By default the entries are the
#' standardised effects \eqn{s_i s_j \Delta_{ij}}{s_i s_j Delta_ij} (see [network], section Effects on
#' a common scale), so that entries of variables in different units can
#' be compared, and the diagonal is drawn in grey, off the colour scale:
#' the changes of the conditional variances are often far larger than
#' those of the edges and would otherwise take the whole scale. The axes
#' carry the variables' names where they fit and otherwise the names of
#' the variables with the largest entries, as many as fit (or positions
#' when the variables have no names). \code{"network"} draws the
#' differential network: one vertex per variable with an edge (isolated
#' variables are left out), edges red where \eqn{\Delta_{ij} > 0}{Delta_ij > 0} and blue
#' where it is negative, their width proportional to the absolute
#' standardised effect; see [plot.dtrace_debias()] for the network of
#' de-biased entries. \code{"path"} draws every entry above the diagonal
#' against \eqn{\log\lambda}{log(lambda)}, with the number of nonzero
#' entries (on and above the diagonal) along the top axis as in
#' \pkg{glmnet}; \code{"ic"} the information criterion; \code{"cv"} the
#' cross-validation curve with one standard error bars (the default for
#' [cv_dtrace()] fits, as for \pkg{glmnet}'s). Vertical lines mark the
#' selected penalties.
#'
#' @param x A fit of [dtrace()] or [cv_dtrace()].
#' @param type What to draw: \code{"heatmap"}, \code{"path"}, \code{"ic"},
#'   \code{"cv"} or \code{"network"}.
#' @param s Which estimate to draw in the heatmap or network; see
#'   [coef.dtrace()].
#' @param truth Optional p x p matrix in the units of the data (for example
#'   the true difference of a simulation) drawn beside the estimate on the
#'   same colour scale (and standardised alike).
#' @param main Title (of the estimate's panel for the heatmap).
#' @param lambda Another name for \code{s}.
#' @param scale The entries of the heatmap: \code{"standardized"} (the
#'   default, \eqn{s_i s_j \Delta_{ij}}{s_i s_j Delta_ij}) or \code{"data"} (the units of the
#'   data).
#' @param diag \code{FALSE} (the default) to draw the diagonal of the
#'   heatmap in grey, off the colour scale; \code{TRUE} to draw it on the
#'   scale like the other entries.
#' @param layout For the network: a two-column matrix of the vertices'
#'   coordinates (one row per variable, or per variable drawn), or an
#'   igraph layout function (by default
#'   \code{igraph::layout_with_fr}, computed with a fixed seed so that the
#'   same network is drawn the same way, leaving the session's random
#'   numbers untouched).
#' @param ... Further graphical arguments for the plot or image (for the
#'   network, arguments of \code{igraph::plot.igraph()}, which replace the
#'   defaults; a vertex argument such as \code{vertex.color} may give one
#'   value per variable).
#' @return \code{x}, invisibly.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 12, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' plot(fit, truth = sim$Delta)
#' plot(fit, type = "path")
#' if (requireNamespace("igraph", quietly = TRUE)) plot(fit, type = "network")
#' @export
plot.dtrace <- function(x, type = c("heatmap", "path", "ic", "cv", "network"),
                        s = NULL, truth = NULL, main = NULL, lambda = NULL,
                        scale = c("standardized", "data"), diag = FALSE,
                        layout = NULL, ...) {
  ecall <- sys.call()
  type <- check_choice(type, c("heatmap", "path", "ic", "cv", "network"), "type", ecall)
  scale <- check_choice(scale, c("standardized", "data"), "scale", ecall)
  check_flag(diag, "diag", ecall)
  switch(type,
         heatmap = plot_heatmap(x, s, truth, main, lambda, ecall, scale, diag, ...),
         path = plot_path(x, main, ...),
         ic = plot_ic(x, main, ...),
         cv = plot_cv(x, main, ecall, ...),
         network = plot_fit_network(x, s, lambda, main, layout, ecall, ...))
  invisible(x)
}

#' @rdname plot.dtrace
#' @export
plot.cv_dtrace <- function(x, type = c("cv", "heatmap", "path", "ic", "network"), ...) {
  type <- check_choice(type, c("cv", "heatmap", "path", "ic", "network"), "type", sys.call())
  plot.dtrace(x, type = type, ...)
}

# The estimate at `s` as an image, beside `truth` when given (on the same
# colour scale), with a colour bar of the values: standardised effects or
# data units, the diagonal on the scale or in grey apart from it.
plot_heatmap <- function(x, s, truth, main, lambda, call, scale = "standardized",
                         diag = FALSE, ...) {
  D <- coef(x, s = s, lambda = lambda)
  if (length(dim(D)) != 2L) abort("'s' must be one penalty", call)
  if (!is.null(truth)) {
    truth <- as_num_matrix(truth, "truth", call)
    if (any(dim(truth) != dim(D))) {
      abort(sprintf("'truth' must be a %d x %d matrix, got %s", x$p, x$p, describe(truth)), call)
    }
  }
  sc <- if (scale == "standardized") effect_scale(x) else rep(1, x$p)
  ss <- outer(sc, sc)
  M <- unname(D[, ]) * ss
  Tr <- if (!is.null(truth)) unname(truth) * ss
  on_scale <- if (diag) matrix(TRUE, x$p, x$p) else row(M) != col(M)
  lim <- max(abs(M[on_scale]), if (!is.null(Tr)) abs(Tr[on_scale]), 1e-12)
  if (is.null(main)) main <- sprintf("estimate, lambda = %.3g", attr(D, "lambda"))
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  npanel <- if (is.null(truth)) 1L else 2L
  graphics::layout(matrix(seq_len(npanel + 1L), 1L),
                   widths = c(rep(1, npanel), graphics::lcm(3.2)))
  vars <- x$vars
  # the names shown are those of the estimate's largest entries
  strength <- apply(abs(M) * on_scale * (row(M) != col(M)), 1, max)
  if (!is.null(Tr)) matrix_image(Tr, lim, "truth", vars, diag, strength, ...)
  matrix_image(M, lim, main, vars, diag, strength, ...)
  colour_bar(lim, if (scale == "standardized") "standardised Delta" else "Delta (data units)")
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

# A p x p matrix as an image filling its plotting region, row 1 at the
# top, on a symmetric blue-white-red scale over [-lim, lim]; the diagonal
# in grey unless `diag`. Variable names label the axes where they fit;
# otherwise the names of the variables of largest `strength`, as many as
# fit without overlapping. Large matrices are drawn as one raster, which
# has no seams between cells.
matrix_image <- function(M, lim, main, vars = NULL, diag = TRUE,
                         strength = rep(0, nrow(M)), ...) {
  p <- nrow(M)
  raster <- p > 50 && isTRUE(grDevices::dev.capabilities("rasterImage")$rasterImage %in% c("yes", "non-missing"))
  cex <- 0.8
  lab_in <- if (!is.null(vars)) {
    min(max(graphics::strwidth(vars, units = "inches", cex = cex)), 1.5)
  } else 0.3
  lines <- lab_in / graphics::par("csi") + 1
  graphics::par(mar = c(lines + 1, lines + 1, 3, 0.5))
  Z <- t(M[p:1, , drop = FALSE])
  Z[Z > lim] <- lim
  Z[Z < -lim] <- -lim
  graphics::image(seq_len(p), seq_len(p), Z, zlim = c(-lim, lim),
                  col = heat_colours(), axes = FALSE, xlab = "", ylab = "",
                  main = main, useRaster = raster, ...)
  if (!diag) {
    i <- seq_len(p)
    graphics::rect(i - 0.5, p - i + 0.5, i + 0.5, p - i + 1.5, col = "grey80",
                   border = NA)
  }
  if (!is.null(vars)) {
    shown <- fitting_labels(p, strength, cex)
    graphics::axis(1, at = shown, labels = vars[shown], las = 2, cex.axis = cex,
                   tick = length(shown) < p, tcl = -0.2, mgp = c(3, 0.3, 0))
    graphics::axis(2, at = p + 1 - shown, labels = vars[shown], las = 1, cex.axis = cex,
                   tick = length(shown) < p, tcl = -0.2, mgp = c(3, 0.3, 0))
  } else {
    at <- unique(round(seq(1, p, length.out = min(p, 6))))
    graphics::axis(1, at = at)
    graphics::axis(2, at = p + 1 - at, labels = at, las = 1)
  }
  if (!diag) {
    graphics::mtext("diagonal in grey, off the colour scale", side = 1,
                    line = lines + 0.2, cex = 0.65, col = "grey30")
  }
  graphics::box()
}

# The positions (1..p along an axis of the current plot) whose labels fit
# at `cex` without overlapping: all of them when they fit, otherwise the
# positions of largest `strength` first, each kept when it is at least a
# line of text from those kept before (positions of zero strength are not
# labelled then).
fitting_labels <- function(p, strength, cex) {
  cell <- graphics::par("pin")[2] / p
  line <- graphics::par("csi") * cex * 1.05
  if (cell >= line) return(seq_len(p))
  need <- ceiling(line / cell)
  ord <- order(-strength)
  ord <- ord[strength[ord] > 0]
  kept <- integer(0)
  for (i in ord) {
    if (!length(kept) || all(abs(kept - i) >= need)) kept <- c(kept, i)
  }
  sort(kept)
}

# The colour bar of matrix_image(): values from -lim to lim, and what they
# are.
colour_bar <- function(lim, label = "") {
  graphics::par(mar = c(4, 0.5, 3, 4.2))
  cols <- heat_colours()
  z <- seq(-lim, lim, length.out = length(cols))
  graphics::image(1, z, matrix(z, 1), col = cols, axes = FALSE, xlab = "", ylab = "")
  graphics::axis(4, las = 1, cex.axis = 0.8)
  graphics::mtext(label, side = 4, line = 3, cex = 0.75)
  graphics::box()
}

# The network of a fit's estimate at `s`: width by the absolute
# standardised effect.
plot_fit_network <- function(x, s, lambda, main, layout, call, ...) {
  need_igraph(call)
  g <- as.igraph.dtrace(x, s = s, lambda = lambda)
  lam <- igraph::graph_attr(g, "lambda")
  if (is.null(main)) main <- "Differential network"
  sub <- sprintf("estimate at lambda = %.3g", lam)
  draw_network(g, "std.estimate", "|standardised Delta|", main, sub, layout,
               x$groups, ...)
}

network_colours <- c(positive = "#B2182B", negative = "#2166AC")

# Draw an igraph network whose edges carry `sign` and the attribute
# `by` (their width is proportional to its absolute value), with a legend
# of the colours and widths. Vertices without an edge are left out;
# vertex names are written where they fit, the strongest vertices' first.
draw_network <- function(g, by, by_label, main, sub, layout = NULL, groups = NULL, ...) {
  alone <- igraph::degree(g) == 0
  if (is.matrix(layout) && nrow(layout) == length(alone)) layout <- layout[!alone, , drop = FALSE]
  g <- igraph::delete_vertices(g, which(alone))
  nv <- igraph::vcount(g)
  ne <- igraph::ecount(g)
  op <- graphics::par(mar = c(1.5, 0.5, 3, 0.5))
  on.exit(graphics::par(op))
  what <- sprintf("%s; %d edge%s among %d variables", sub, ne, if (ne == 1) "" else "s", nv)
  if (ne == 0L) {
    graphics::plot.new()
    graphics::title(main)
    graphics::text(0.5, 0.5, "no edge to draw", col = "grey30")
    graphics::mtext(what, side = 1, line = 1, cex = 0.8)
    return(invisible(NULL))
  }
  w <- abs(igraph::edge_attr(g, by))
  wmax <- max(w, 1e-300)
  width <- 0.8 + 5 * w / wmax
  col <- ifelse(igraph::edge_attr(g, "sign") > 0, network_colours[["positive"]],
                network_colours[["negative"]])
  lay <- network_layout(g, layout)
  size <- if (nv <= 25) 14 else max(2.5, 300 / nv)
  cex <- if (nv <= 25) 0.85 else if (nv <= 60) 0.7 else 0.6
  # the defaults give way to the caller's arguments of plot.igraph(); a
  # vertex argument with one value per variable keeps those of the
  # vertices drawn
  user <- list(...)
  for (a in grep("^vertex[.]", names(user), value = TRUE)) {
    if (length(user[[a]]) == length(alone)) user[[a]] <- user[[a]][!alone]
  }
  args <- utils::modifyList(list(g, layout = lay, vertex.size = size, vertex.color = "grey92",
                                 vertex.frame.color = "grey45", vertex.label = NA,
                                 edge.color = grDevices::adjustcolor(col, 0.8),
                                 edge.width = width, ylim = c(-1.4, 1), main = main),
                            user)
  do.call(igraph::plot.igraph, args)
  # (plot.igraph draws the layout rescaled to [-1, 1] in both directions,
  # and a vertex of size k has radius k / 200 of the plot's width)
  xy <- igraph::norm_coords(lay, -1, 1, -1, 1)
  network_labels(xy, igraph::V(g)$name, igraph::strength(g, weights = w), cex,
                 if (size < 8) size / 100 else 0)
  graphics::mtext(what, side = 1, line = 0.2, cex = 0.8)
  sign_lab <- if (!is.null(groups)) {
    sprintf("Delta %s 0 (precision entry higher in %s)", c(">", "<"), groups[2:1])
  } else c("Delta > 0", "Delta < 0")
  # the layout is drawn in [-1, 1]^2 and the legends below it
  graphics::legend("bottomleft", bty = "n", cex = 0.8, legend = sign_lab,
                   col = network_colours, lwd = 3, seg.len = 2.5)
  ref <- unique(signif(c(min(w), (min(w) + wmax) / 2, wmax), 2))
  graphics::legend("bottomright", bty = "n", cex = 0.8, title = by_label,
                   legend = format(ref), col = "grey30",
                   lwd = 0.8 + 5 * ref / wmax, horiz = TRUE, seg.len = 2.5)
  invisible(NULL)
}

# The vertices' names where they fit: in order of decreasing strength (the
# sum of the widths of a vertex's edges), each name is written when it
# overlaps none written before, centred on its vertex or, for small
# vertices, just above it (at `lift`).
network_labels <- function(xy, names, strength, cex, lift) {
  w <- graphics::strwidth(names, cex = cex)
  h <- graphics::strheight("Mg", cex = cex) * 1.15
  y <- xy[, 2] + if (lift > 0) lift + h / 2 else 0
  kept <- integer(0)
  for (i in order(-strength)) {
    clear <- all(abs(xy[kept, 1] - xy[i, 1]) >= (w[kept] + w[i]) / 2 |
                   abs(y[kept] - y[i]) >= h)
    if (clear) kept <- c(kept, i)
  }
  graphics::text(xy[kept, 1], y[kept], names[kept], cex = cex, col = "black")
  invisible(kept)
}

# The vertices' coordinates: given, from a layout function, or by default
# Fruchterman-Reingold drawn with a fixed seed (the same network is drawn
# the same way), leaving the session's random-number state as it was.
network_layout <- function(g, layout) {
  if (is.matrix(layout)) return(layout)
  fun <- if (is.function(layout)) layout else igraph::layout_with_fr
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else rm(".Random.seed", envir = globalenv()))
  set.seed(20240601L)
  if (identical(fun, igraph::layout_with_fr)) {
    # strong edges pull harder
    fun(g, weights = abs(igraph::E(g)$weight) / max(abs(igraph::E(g)$weight)))
  } else fun(g)
}

#' Plot the network of de-biased entries
#'
#' The entries of a [debias()] result whose adjusted p-value is below
#' \code{alpha} as a network: one vertex per variable with an edge, edges
#' red where the de-biased value is positive and blue where it is
#' negative, their width proportional to \eqn{|z|}{|z|}, the de-biased value over
#' its standard error. The adjustment is over the entries of the result:
#' de-bias all entries (\code{entries = "all"}) for a network whose false
#' discovery rate is controlled at \code{alpha} over all pairs.
#'
#' @param x A result of [debias()].
#' @param alpha Edges with \code{p.adj} below \code{alpha}.
#' @param main Title.
#' @param layout As for [plot.dtrace()].
#' @param ... Further arguments of \code{igraph::plot.igraph()}, which
#'   replace the defaults; a vertex argument such as \code{vertex.color}
#'   may give one value per variable.
#' @return \code{x}, invisibly.
#' @seealso [network] for the same edges as an igraph graph or a table.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 15, n1 = 200, n2 = 200, nchange = 5)
#' ci <- debias(dtrace(sim$x1, sim$x2), entries = "all")
#' if (requireNamespace("igraph", quietly = TRUE)) plot(ci, alpha = 0.1)
#' @export
plot.dtrace_debias <- function(x, alpha = 0.05, main = NULL, layout = NULL, ...) {
  ecall <- sys.call()
  need_igraph(ecall)
  g <- as.igraph.dtrace_debias(x, alpha = alpha)
  if (is.null(main)) main <- "Differential network, de-biased entries"
  sub <- sprintf("%s < %g (%s over the %d entries tested)", "adjusted p-value", alpha,
                 attr(x, "adjust"), length(unique(paste(pmin(x$row, x$col), pmax(x$row, x$col)))))
  draw_network(g, "z", "|z|", main, sub, layout, attr(x, "groups"), ...)
  invisible(x)
}

#' Plot a differential network at a chosen false discovery rate
#'
#' The edges of a [diffnet()] result: one vertex per variable with an edge,
#' edges red where the de-biased value is positive and blue where it is
#' negative, their width proportional to \eqn{|z|}{|z|}; the vertices whose
#' diagonal entry (conditional variance) changes at the same rate, adjusted
#' within the diagonal, are drawn darker.
#'
#' @param x A result of [diffnet()].
#' @param main Title.
#' @param layout As for [plot.dtrace()].
#' @param ... Further arguments of \code{igraph::plot.igraph()}, as for
#'   [plot.dtrace_debias()].
#' @return \code{x}, invisibly.
#' @seealso \code{igraph::as.igraph()} of the same result ([network]) for
#'   the graph itself, to export or analyse.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 12, n1 = 300, n2 = 300, nchange = 3)
#' net <- diffnet(dtrace(sim$x1, sim$x2, nlambda = 10), fdr = 0.1)
#' if (requireNamespace("igraph", quietly = TRUE)) plot(net)
#' @export
plot.dtrace_network <- function(x, main = NULL, layout = NULL, ...) {
  ecall <- sys.call()
  need_igraph(ecall)
  g <- as.igraph.dtrace_network(x)
  if (is.null(main)) main <- sprintf("Differential network at FDR %g", x$fdr)
  p <- x$p
  sub <- sprintf("Benjamini-Hochberg over the %d pairs; de-biased at lambda = %.3g", p * (p - 1) / 2,
                 x$lambda)
  changed <- igraph::V(g)$diag.changed
  user <- list(...)
  if (is.null(user$vertex.color) && any(changed)) {
    user$vertex.color <- ifelse(changed, "grey65", "grey92")
    sub <- paste0(sub, "; dark vertices: the diagonal entry changes")
  }
  do.call(draw_network, c(list(g, "z", "|z|", main, sub, layout, attr(x$tests, "groups")), user))
  invisible(x)
}
