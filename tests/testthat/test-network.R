# The differential network as data and as a picture: edge lists, igraph
# graphs, the standardised effects beside the data-unit estimates, and the
# plots that draw them.

net_fit <- function() {
  key <- "netfit"
  if (is.null(wf_cache[[key]])) {
    set.seed(21)
    sim <- sim_diffnet(p = 10, n1 = 300, n2 = 300, nchange = 4)
    # variables in very different units: the standardised effects must
    # not see them
    u <- c(1, 1000, 0.01, 1, 50, 1, 1, 0.2, 1, 1)
    x <- rbind(sweep(sim$x1, 2, u, "*"), sweep(sim$x2, 2, u, "*"))
    colnames(x) <- paste0("gene", 1:10)
    grp <- factor(rep(c("ctrl", "case"), each = 300), levels = c("ctrl", "case"))
    fit <- dtrace(x, group = grp, nlambda = 12, progress = FALSE)
    ci <- debias(fit, entries = "all", progress = FALSE)
    wf_cache[[key]] <- list(sim = sim, u = u, x = x, fit = fit, ci = ci)
  }
  wf_cache[[key]]
}

test_that("edge lists of a fit: named, in data units and standardised", {
  nf <- net_fit()
  fit <- nf$fit
  D <- coef(fit)
  for (k in list(list("selection", NULL), list("another penalty", fit$lambda[10]))) {
    el <- as.data.frame(fit, s = k[[2]])
    Dk <- coef(fit, s = k[[2]])
    ref <- which(upper.tri(Dk) & Dk != 0, arr.ind = TRUE)
    expect_identical(nrow(el), nrow(ref), label = k[[1]])
    expect_identical(el$var1, colnames(nf$x)[el$row], label = k[[1]])
    expect_identical(el$var2, colnames(nf$x)[el$col], label = k[[1]])
    expect_true(all(el$row < el$col), label = k[[1]])
    expect_identical(el$estimate, unname(Dk[cbind(el$row, el$col)]), label = k[[1]])
    # the standardised effect is the estimate of the fit's working scale
    expect_equal(el$std.estimate, unname(el$estimate * fit$scale[el$row] * fit$scale[el$col]),
                 tolerance = 1e-14, label = k[[1]])
    expect_identical(order(-abs(el$std.estimate)), seq_len(nrow(el)), label = k[[1]])
    expect_identical(attr(el, "lambda"), attr(Dk, "lambda"), label = k[[1]])
  }
  # unit-free: the fit of the data in their own units gives the same
  # standardised effects as the fit of the unscaled data
  plain <- dtrace(nf$sim$x1, nf$sim$x2, nlambda = 12, progress = FALSE)
  expect_equal(as.data.frame(fit)$std.estimate, as.data.frame(plain)$std.estimate,
               tolerance = 1e-6)
  # a fit without standardisation reports its effects on the pooled scale too
  raw <- dtrace(nf$sim$x1, nf$sim$x2, nlambda = 12, standardize = FALSE, progress = FALSE)
  s <- sqrt((299 * diag(raw$S1) + 299 * diag(raw$S2)) / 598)
  er <- as.data.frame(raw)
  expect_equal(er$std.estimate, unname(er$estimate * s[er$row] * s[er$col]), tolerance = 1e-12)
  # positions stand for names when the variables have none; the diagonal
  # on request
  anon <- as.data.frame(dtrace(unname(nf$sim$x1), unname(nf$sim$x2), nlambda = 12, progress = FALSE))
  expect_identical(anon$var1, paste0("V", anon$row))
  anon_ci <- as.data.frame(debias(dtrace(unname(nf$sim$x1), unname(nf$sim$x2), nlambda = 12,
                                         progress = FALSE), entries = rbind(c(1, 2), c(3, 5)),
                                  progress = FALSE))
  expect_identical(names(anon_ci)[1:4], c("row", "col", "var1", "var2"))
  expect_identical(anon_ci$var2, c("V2", "V5"))
  dg <- as.data.frame(fit, diag = TRUE)
  expect_identical(sum(dg$row == dg$col), sum(diag(D) != 0))
  # summaries show the standardised effect beside the estimate
  top <- summary(fit, top = 3)$top
  expect_identical(names(top), c("row", "col", "var1", "var2", "estimate", "std.estimate"))
  expect_equal(top$std.estimate, unname(top$estimate * fit$scale[top$row] * fit$scale[top$col]))
  expect_error(as.data.frame(fit, top = 3), "unknown argument: 'top'", class = "mavrek_error")
  # data.frame() and cbind() pass stringsAsFactors to the methods of what
  # they convert: a table with a column of the truth beside it
  ci <- debias(fit, entries = rbind(c(1, 2), c(3, 5), c(2, 2)), progress = FALSE)
  both <- list(data.frame(ci[1:2, ], truth = 1:2), cbind(ci[1:2, ], truth = 1:2))
  for (b in both) {
    expect_identical(b$truth, 1:2)
    expect_identical(b$debiased, ci$debiased[1:2])
  }
  expect_identical(data.frame(fit)$row, as.data.frame(fit)$row)
  expect_error(as.data.frame(ci, top = 3), "unknown argument: 'top'", class = "mavrek_error")
})

test_that("edge lists of a de-biased result: z and the standardised interval", {
  nf <- net_fit()
  ci <- nf$ci
  el <- as.data.frame(ci)
  expect_identical(class(el), "data.frame")
  expect_identical(nrow(el), nrow(ci))
  expect_identical(names(el), c(names(ci), "z", "std.debiased", "std.lower", "std.upper"))
  ss <- nf$fit$scale[el$row] * nf$fit$scale[el$col]
  expect_equal(el$z, el$debiased / el$se)
  for (col in c("debiased", "lower", "upper")) {
    expect_equal(el[[paste0("std.", col)]], unname(el[[col]] * ss), label = col)
  }
  # the standardised values do not depend on the units
  plain <- debias(dtrace(nf$sim$x1, nf$sim$x2, nlambda = 12, progress = FALSE),
                  entries = "all", progress = FALSE)
  expect_equal(as.data.frame(plain)$std.debiased, el$std.debiased, tolerance = 1e-6)
  expect_equal(as.data.frame(plain)$z, el$z, tolerance = 1e-6)
})

test_that("igraph networks carry the edges' estimates, intervals and p-values", {
  testthat::skip_if_not_installed("igraph")
  nf <- net_fit()
  fit <- nf$fit
  ci <- nf$ci
  g <- igraph::as.igraph(fit)
  el <- as.data.frame(fit)
  expect_identical(igraph::V(g)$name, colnames(nf$x))
  expect_false(igraph::is_directed(g))
  ends <- igraph::ends(g, igraph::E(g))
  expect_identical(unname(ends), unname(as.matrix(el[, c("var1", "var2")])))
  expect_identical(igraph::E(g)$estimate, el$estimate)
  expect_identical(igraph::E(g)$weight, abs(el$std.estimate))
  expect_identical(igraph::E(g)$sign, sign(el$estimate))
  expect_identical(igraph::V(g)$diag, unname(diag(coef(fit))))
  expect_identical(igraph::graph_attr(g, "groups"), "ctrl, case")
  # de-biased: the edges below alpha, each entry once, every column
  off <- ci[ci$row != ci$col, ]
  for (alpha in c(0.05, 0.5, 1)) {
    ga <- igraph::as.igraph(ci, alpha = alpha)
    keep <- if (alpha == 1) rep(TRUE, nrow(off)) else off$p.adj < alpha
    expect_equal(igraph::ecount(ga), sum(keep), label = alpha)
    expect_equal(igraph::vcount(ga), 10)
    for (a in c("estimate", "debiased", "se", "lower", "upper", "p.value", "p.adj", "z")) {
      expect_true(a %in% igraph::edge_attr_names(ga), label = a)
    }
    key <- paste(igraph::ends(ga, igraph::E(ga))[, 1], igraph::ends(ga, igraph::E(ga))[, 2])
    ref <- off[keep, ]
    m <- match(key, paste(ref$var1, ref$var2))
    expect_false(anyNA(m))
    expect_identical(igraph::E(ga)$p.adj, ref$p.adj[m])
    expect_identical(igraph::E(ga)$lower, ref$lower[m])
  }
  # an entry asked for twice, or mirrored, is one edge
  twice <- debias(fit, entries = rbind(c(1, 2), c(2, 1), c(1, 2), c(3, 3)), progress = FALSE)
  expect_equal(igraph::ecount(igraph::as.igraph(twice, alpha = 1)), 1)
  # GraphML keeps the names and the attributes
  file <- tempfile(fileext = ".graphml")
  on.exit(unlink(file))
  igraph::write_graph(igraph::as.igraph(ci, alpha = 1), file, format = "graphml")
  back <- igraph::read_graph(file, format = "graphml")
  expect_identical(igraph::V(back)$name, colnames(nf$x))
  expect_equal(igraph::E(back)$p.adj, igraph::E(igraph::as.igraph(ci, alpha = 1))$p.adj)
  expect_refusals(list(
    list("alpha out of range", quote(igraph::as.igraph(ci, alpha = 0)),
         "'alpha' must be a number > 0 and <= 1, got 0"),
    list("unknown argument", quote(igraph::as.igraph(fit, alpha = 0.1)),
         "unknown argument: 'alpha'")
  ), class = c("mavrek_error", "error", "condition"))
})

test_that("plots: heatmaps on either scale, networks, the cross-validation curve by default", {
  testthat::skip_if_not_installed("igraph")
  nf <- net_fit()
  fit <- nf$fit
  set.seed(4)
  cvf <- cv_dtrace(nf$x, group = rep(c("ctrl", "case"), each = 300), nfolds = 3,
                   nlambda = 6, progress = FALSE)
  set.seed(11)
  big <- sim_diffnet(p = 120, n1 = 150, n2 = 150, nchange = 6)
  colnames(big$x1) <- colnames(big$x2) <- sprintf("probe_%03d", 1:120)
  bigfit <- dtrace(big$x1, big$x2, nlambda = 5, progress = FALSE)
  empty <- debias(fit, entries = rbind(c(1, 3)), progress = FALSE)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 600)
  on.exit({ grDevices::dev.off(); unlink(file) })
  cases <- list(
    list("standardised heatmap", quote(plot(fit))),
    list("data units, diagonal on the scale", quote(plot(fit, scale = "data", diag = TRUE))),
    list("large p with names", quote(plot(bigfit, truth = big$Delta))),
    list("network of a fit", quote(plot(fit, type = "network"))),
    list("network at another penalty", quote(plot(fit, type = "network", s = fit$lambda[12]))),
    list("network, a layout function", quote(plot(fit, type = "network", layout = igraph::layout_in_circle))),
    list("network of de-biased entries", quote(plot(nf$ci, alpha = 0.1))),
    list("vertex colours, one per variable", quote(plot(nf$ci, alpha = 0.5, vertex.color = rainbow(10)))),
    list("a default replaced", quote(plot(fit, type = "network", edge.curved = 0.2, vertex.size = 5))),
    list("no edge", quote(plot(empty))),
    list("cross-validation by default", quote(plot(cvf))),
    list("other plots of a cross-validated fit", quote(plot(cvf, type = "heatmap"))),
    list("large network", quote(plot(bigfit, type = "network", s = bigfit$lambda[5])))
  )
  for (cs in cases) {
    expect_invisible(eval(cs[[2]]), label = cs[[1]])
    expect_identical(graphics::par("mfrow"), c(1L, 1L), label = cs[[1]])
  }
  # the layout is drawn with its own seed: the session's random numbers are
  # those it would have had
  set.seed(99)
  a <- runif(1)
  set.seed(99)
  plot(fit, type = "network")
  expect_identical(runif(1), a)
  # the labels that fit: all of them, or the strongest that do not overlap
  grDevices::png(tempfile(fileext = ".png"), width = 400, height = 400)
  graphics::plot.new()
  graphics::par(pin = c(4, 4))
  expect_identical(fitting_labels(10, rep(0, 10), 0.8), 1:10)
  lab <- fitting_labels(200, c(5, 4, rep(0, 196), 3, 0), 0.8)
  expect_identical(lab, c(1L, 199L))
  grDevices::dev.off()
  expect_refusals(list(
    list("unknown type", quote(plot(cvf, type = "network2")),
         "'type' must be one of \"cv\", \"heatmap\", \"path\", \"ic\", \"network\", got \"network2\""),
    list("unknown scale", quote(plot(fit, scale = "log")),
         "'scale' must be one of \"standardized\", \"data\", got \"log\"")
  ), class = c("mavrek_error", "error", "condition"))
})

test_that("the network at a chosen false discovery rate as an igraph graph and a picture", {
  testthat::skip_if_not_installed("igraph")
  nf <- net_fit()
  # one variable's conditional variance changes too: its diagonal entry
  x <- nf$x
  x[301:600, 3] <- x[301:600, 3] * 1.6
  fit <- dtrace(x, group = factor(rep(c("ctrl", "case"), each = 300), levels = c("ctrl", "case")),
                nlambda = 12, progress = FALSE)
  net <- diffnet(fit, fdr = 0.1, progress = FALSE)
  g <- igraph::as.igraph(net)
  expect_identical(igraph::V(g)$name, colnames(x))
  expect_equal(igraph::ecount(g), nrow(net$edges))
  key <- paste(igraph::ends(g, igraph::E(g))[, 1], igraph::ends(g, igraph::E(g))[, 2])
  expect_identical(key, paste(net$edges$var1, net$edges$var2))
  for (a in c("estimate", "debiased", "se", "lower", "upper", "p.value", "p.adj")) {
    expect_identical(igraph::edge_attr(g, a), net$edges[[a]], label = a)
  }
  expect_equal(igraph::E(g)$z, net$edges$debiased / net$edges$se)
  expect_equal(igraph::E(g)$std.debiased,
               unname(net$edges$debiased * fit$scale[net$edges$row] * fit$scale[net$edges$col]))
  # the diagonal on the vertices
  expect_true(igraph::V(g)$diag.changed[3])
  expect_identical(igraph::V(g)$diag.changed, seq_len(10) %in% net$diagonal$row)
  on <- net$tests$row == net$tests$col
  expect_identical(igraph::V(g)$diag.p.adj[net$tests$row[on]], net$tests$p.adj[on])
  expect_identical(igraph::graph_attr(g, "groups"), "ctrl, case")
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 700, height = 600)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_invisible(plot(net))
  expect_invisible(plot(net, vertex.color = "white", main = "at 10%"))
  expect_error(igraph::as.igraph(net, alpha = 0.1), "unknown argument: 'alpha'",
               class = "mavrek_error")
})
