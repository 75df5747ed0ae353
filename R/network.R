# The differential network as data: edge lists of fits and de-biased
# results, igraph objects (for igraph's algorithms and for export to
# Cytoscape as GraphML), and the picture of the network.

#' Edge lists and igraph networks of a differential network
#'
#' The entries of an estimate, or of a [debias()] result, as an edge list
#' with the variables' names (\code{as.data.frame()}) or as an
#' \pkg{igraph} graph (\code{igraph::as.igraph()}), ready for igraph's
#' algorithms or for export, for example to Cytoscape as GraphML.
#'
#' @section Effects on a common scale:
#' An entry of \eqn{\Delta}{Delta} is in the units of its two variables (the
#' inverse of their product), so entries of variables measured in
#' different units, or with very different variances, cannot be compared.
#' The column \code{std.estimate} (and \code{std.debiased},
#' \code{std.lower}, \code{std.upper} of a de-biased result) gives each
#' entry on the scale of the pooled within-group standard deviations
#' \eqn{s}{s} of the variables (\code{fit$scale} of a standardised fit):
#' \deqn{\Delta^{std}_{ij} = s_i s_j \Delta_{ij},}{Delta.std_ij = s_i s_j Delta_ij,}
#' the difference of the precision matrices of the variables divided by
#' \eqn{s}{s}, the scale on which a standardised fit is computed (see the
#' section on scale of [dtrace()]). It is unit-free and has the support,
#' sign and z-values of \eqn{\Delta}{Delta}. For reading it: with the variables
#' standardised, \eqn{\Theta_{ij} = -\rho_{ij}\sqrt{\Theta_{ii}\Theta_{jj}}}{Theta_ij = -rho_ij sqrt(Theta_ii Theta_jj)} where
#' \eqn{\rho_{ij}}{rho_ij} is the partial correlation and
#' \eqn{\Theta_{ii} = 1/(1 - R^2_i)}{Theta_ii = 1/(1 - R_i^2)} (\eqn{R^2_i}{R_i^2}: the part of the variance of
#' variable i explained by the others); so, where the conditional variances
#' change little, a standardised entry of \eqn{-0.3}{-0.3} between two variables
#' that the others explain at \eqn{R^2 = 0.5}{R^2 = 0.5} is a rise of the
#' partial correlation by about 0.15 from group 1 to group 2; a positive
#' entry, a fall.
#'
#' @section Export:
#' \preformatted{
#' g <- igraph::as.igraph(debias(fit, entries = "all"), alpha = 0.05)
#' igraph::write_graph(g, "network.graphml", format = "graphml")
#' # Cytoscape: File > Import > Network from File
#' }
#' GraphML keeps the names of the vertices and every attribute of the
#' edges; \code{write.csv(as.data.frame(fit), "edges.csv")} writes the edge
#' list as a table.
#'
#' @param x A fit of [dtrace()] or [cv_dtrace()], or a result of [debias()].
#' @param s,lambda Which estimate of a fit: its selection by default; see
#'   [coef.dtrace()].
#' @param diag \code{TRUE} to list the diagonal entries of the estimate too
#'   (they are not edges).
#' @param alpha The edges of a de-biased result: its off-diagonal entries
#'   whose adjusted p-value \code{p.adj} is below \code{alpha} (1 keeps every
#'   entry tested). The adjustment is that of the entries the result
#'   holds: test all of them (\code{entries = "all"}) for a false discovery
#'   rate over the whole network.
#' @param row.names,optional Not used (the arguments of
#'   \code{as.data.frame()}).
#' @param ... Not used: an argument of another name is an error.
#' @return \code{as.data.frame()} of a fit: one row per nonzero entry above
#'   the diagonal (and on it with \code{diag = TRUE}), largest
#'   standardised effects first, with \code{row}, \code{col}, \code{var1},
#'   \code{var2} (the variables' names, or V1, V2, ... when they have
#'   none), \code{estimate} (in the units of the data) and
#'   \code{std.estimate}; attribute \code{lambda}. Of a de-biased result:
#'   its rows as a plain data frame (with \code{var1}, \code{var2} as for a
#'   fit) with the columns \code{z}
#'   (\code{debiased / se}), \code{std.debiased}, \code{std.lower} and
#'   \code{std.upper} added.
#'   \code{as.igraph()}: an undirected igraph graph with one vertex per
#'   variable (attribute \code{name}, and \code{diag}, \code{std.diag}: the
#'   diagonal of the estimate of a fit) and one edge per entry, carrying
#'   the columns of the edge list (for a de-biased result: the estimate,
#'   de-biased value, standard error, interval, p-value, adjusted p-value,
#'   z and the standardised values), \code{sign} (+1 or -1) and
#'   \code{weight} (the absolute standardised estimate for a fit, |z| for a
#'   de-biased result: igraph's algorithms read \code{weight} as a
#'   strength, its shortest paths as a length); graph attributes
#'   \code{lambda} and \code{groups}.
#' @seealso [plot.dtrace()] (\code{type = "network"}) and
#'   [plot.dtrace_debias()] for the picture.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 12, n1 = 200, n2 = 200, nchange = 4)
#' x <- rbind(sim$x1, sim$x2)
#' colnames(x) <- paste0("gene", 1:12)
#' fit <- dtrace(x, group = rep(c("control", "treated"), each = 200))
#' as.data.frame(fit)
#' ci <- debias(fit, entries = "all")
#' head(as.data.frame(ci)[order(ci$p.value), ])
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::as.igraph(ci, alpha = 0.05)
#'   print(g)
#'   file <- tempfile(fileext = ".graphml")
#'   igraph::write_graph(g, file, format = "graphml")
#' }
#' @name network
#' @export
as.data.frame.dtrace <- function(x, row.names = NULL, optional = FALSE, s = NULL,
                                 lambda = NULL, diag = FALSE, ...) {
  ecall <- sys.call()
  check_dots(frame_dots(...), ecall)
  check_flag(diag, "diag", ecall)
  D <- coef(x, s = s, lambda = lambda)
  if (length(dim(D)) != 2L) abort("'s' must be one penalty", ecall)
  sc <- effect_scale(x)
  keep <- (if (diag) upper.tri(D, diag = TRUE) else upper.tri(D)) & D != 0
  idx <- which(keep, arr.ind = TRUE)
  vars <- vertex_names(x$p, x$vars)
  out <- data.frame(row = unname(idx[, 1]), col = unname(idx[, 2]),
                    var1 = vars[idx[, 1]], var2 = vars[idx[, 2]],
                    estimate = unname(D[idx]), stringsAsFactors = FALSE)
  out$std.estimate <- out$estimate * sc[out$row] * sc[out$col]
  out <- out[order(-abs(out$std.estimate), out$col, out$row), , drop = FALSE]
  rownames(out) <- NULL
  structure(out, lambda = attr(D, "lambda"))
}

#' @rdname network
#' @export
as.data.frame.dtrace_debias <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_dots(frame_dots(...), sys.call())
  df <- x
  attributes(df) <- list(names = names(x), row.names = seq_len(nrow(x)),
                         class = "data.frame")
  sc <- attr(x, "scale")
  ss <- if (!is.null(sc)) unname(sc[df$row] * sc[df$col]) else NA_real_
  if (is.null(df$var1)) {
    # unnamed variables: named as in the edge list of a fit, after row, col
    vars <- vertex_names(if (!is.null(sc)) length(sc) else max(df$row, df$col), NULL)
    df <- data.frame(df[c("row", "col")], var1 = vars[df$row], var2 = vars[df$col],
                     df[setdiff(names(df), c("row", "col"))], stringsAsFactors = FALSE)
  }
  df$z <- df$debiased / df$se
  df$std.debiased <- df$debiased * ss
  df$std.lower <- df$lower * ss
  df$std.upper <- df$upper * ss
  df
}

# The pooled within-group standard deviations of a fit's variables, the
# scale of the standardised effects (the fit's own scale when it was
# standardised).
effect_scale <- function(fit) {
  if (isTRUE(fit$standardize) && !is.null(fit$scale)) return(unname(fit$scale))
  unname(pooled_sd(fit))
}

# The variables' names, V1, V2, ... for unnamed variables (as diffnet()
# and data.frame() name them).
vertex_names <- function(p, vars) if (!is.null(vars)) vars else paste0("V", seq_len(p))

need_igraph <- function(call) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    abort("the network needs the package igraph: install.packages(\"igraph\")", call)
  }
}

#' @rdname network
#' @exportS3Method igraph::as.igraph
as.igraph.dtrace <- function(x, s = NULL, lambda = NULL, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  need_igraph(ecall)
  edges <- as.data.frame.dtrace(x, s = s, lambda = lambda)
  D <- coef(x, s = s, lambda = lambda)
  sc <- effect_scale(x)
  vertices <- data.frame(name = vertex_names(x$p, x$vars), diag = unname(diag(D)),
                         std.diag = unname(diag(D)) * sc^2, stringsAsFactors = FALSE)
  edges$sign <- sign(edges$estimate)
  edges$weight <- abs(edges$std.estimate)
  network_graph(edges, vertices, attr(edges, "lambda"), x$groups)
}

#' @rdname network
#' @exportS3Method igraph::as.igraph
as.igraph.dtrace_debias <- function(x, alpha = 0.05, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  need_igraph(ecall)
  edges <- debias_edges(x, alpha, ecall)
  sc <- attr(x, "scale")
  p <- if (!is.null(sc)) length(sc) else max(x$row, x$col)
  vertices <- data.frame(name = vertex_names(p, names(sc)), stringsAsFactors = FALSE)
  edges$sign <- sign(edges$debiased)
  edges$weight <- abs(edges$z)
  network_graph(edges, vertices, attr(x, "lambda"), attr(x, "groups"))
}

# The edges of a de-biased result: its off-diagonal entries with p.adj
# below alpha, each entry once (a row asked for twice, or as (j, i), is one
# edge), strongest first.
debias_edges <- function(x, alpha, call) {
  check_scalar(alpha, "alpha", call, lower = 0, upper = 1, open_lower = TRUE)
  df <- as.data.frame.dtrace_debias(x)
  sc <- attr(x, "scale")
  vars <- vertex_names(if (!is.null(sc)) length(sc) else max(df$row, df$col), names(sc))
  lo <- pmin(df$row, df$col)
  hi <- pmax(df$row, df$col)
  df$row <- lo
  df$col <- hi
  df$var1 <- vars[lo]
  df$var2 <- vars[hi]
  keep <- lo != hi & !duplicated(lo + hi * (length(vars) + 1)) &
    !is.na(df$p.adj) & (df$p.adj < alpha | alpha == 1)
  df <- df[keep, , drop = FALSE]
  df <- df[order(-abs(df$z)), , drop = FALSE]
  rownames(df) <- NULL
  df
}

# An undirected igraph graph of an edge list (columns var1, var2 and the
# edges' attributes) over the vertices given.
network_graph <- function(edges, vertices, lambda, groups) {
  e <- edges[, c("var1", "var2", setdiff(names(edges), c("var1", "var2"))), drop = FALSE]
  g <- igraph::graph_from_data_frame(e, directed = FALSE, vertices = vertices)
  g <- igraph::set_graph_attr(g, "lambda", lambda)
  if (!is.null(groups)) {
    g <- igraph::set_graph_attr(g, "groups", paste(groups, collapse = ", "))
  }
  g
}

#' @rdname network
#' @exportS3Method igraph::as.igraph
as.igraph.dtrace_network <- function(x, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  need_igraph(ecall)
  tests <- x$tests
  sc <- unname(attr(tests, "scale"))
  if (is.null(sc)) sc <- rep(NA_real_, x$p)
  edges <- x$edges
  ss <- sc[edges$row] * sc[edges$col]
  edges$z <- edges$debiased / edges$se
  edges$std.debiased <- edges$debiased * ss
  edges$std.lower <- edges$lower * ss
  edges$std.upper <- edges$upper * ss
  edges$sign <- sign(edges$debiased)
  edges$weight <- abs(edges$z)
  # the diagonal (a change of a variable's conditional variance) on the
  # vertices: its de-biased value, its p-value adjusted within the
  # diagonal's family, and whether it is among the changes reported
  on <- tests$row == tests$col
  d <- rep(NA_real_, x$p)
  padj <- rep(NA_real_, x$p)
  d[tests$row[on]] <- tests$debiased[on]
  padj[tests$row[on]] <- tests$p.adj[on]
  vertices <- data.frame(name = x$vars, diag.debiased = d, std.diag.debiased = d * sc^2,
                         diag.p.adj = padj, diag.changed = seq_len(x$p) %in% x$diagonal$row,
                         stringsAsFactors = FALSE)
  network_graph(edges, vertices, x$lambda, attr(tests, "groups"))
}
