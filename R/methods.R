# Methods for fits of dtrace() and cv_dtrace(): coef, predict, print,
# summary, confint, and the print method of debias() results (plot is in
# plot.R).

# Index on the path of the estimate a method is asked for: NULL is the
# fit's own selection, "fdr" / "ic" / "cv" a selection by name, a number
# one of the penalties of the path.
lambda_index <- function(fit, lambda, call, arg = "lambda") {
  if (is.null(lambda)) return(unname(fit$selected[[fit$method]]))
  if (is.character(lambda)) {
    if (length(lambda) != 1L || !(lambda %in% c("fdr", "ic", "cv"))) {
      hint <- if (length(lambda) == 1L && lambda %in% c("lambda.min", "lambda.1se")) {
        sprintf(" (\"cv\" is the selection of cv_dtrace()'s 'rule'; the %s of a cross-validated fit is %s = fit$%s)",
                lambda, arg, lambda)
      } else ""
      abort(sprintf("'%s' must be NULL, \"fdr\", \"ic\", \"cv\" or one penalty of the path, got %s%s",
                    arg, describe_value(lambda), hint), call)
    }
    if (is.na(fit$selected[lambda])) {
      abort(if (lambda == "cv") {
        "this fit has no cross-validation; use cv_dtrace() for lambda = \"cv\""
      } else {
        sprintf("this fit has no selection \"%s\" (a fit of an earlier version of mavrek); refit it", lambda)
      }, call)
    }
    return(unname(fit$selected[[lambda]]))
  }
  if (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda <= 0) {
    abort(sprintf("'%s' must be NULL, \"fdr\", \"ic\", \"cv\" or one positive penalty of the path, got %s",
                  arg, describe_value(lambda)), call)
  }
  k <- which(abs(fit$lambda - lambda) <= 1e-8 * lambda)
  if (length(k) == 0L) {
    abort(sprintf("%s = %s is not on the path; refit with dtrace(..., lambda = %s) or pick one of fit$lambda",
                  arg, describe_value(lambda), describe_value(lambda)), call)
  }
  k[1]
}

# The penalties asked for by `s` (or its alias `lambda`) of coef() and
# predict(): NULL is the fit's selection, "fdr" / "ic" / "cv" a selection by name,
# numbers any positive penalties. Returns the positions on the path
# (nearest on the log scale) and, with exact = TRUE, the penalties that
# are not on the path and need a refit.
penalty_request <- function(fit, s, lambda, exact, call) {
  if (!is.null(s) && !is.null(lambda)) {
    abort("give the penalty as 's' or as 'lambda', not both", call)
  }
  arg <- if (is.null(s) && !is.null(lambda)) "lambda" else "s"
  if (is.null(s)) s <- lambda
  check_flag(exact, "exact", call)
  if (is.null(s) || is.character(s)) {
    k <- lambda_index(fit, s, call, arg)
    return(list(lambda = fit$lambda[k], index = k, refit = FALSE))
  }
  if (!is.numeric(s) || length(s) < 1L || any(!is.finite(s)) || any(s <= 0)) {
    abort(sprintf("'%s' must be NULL, \"fdr\", \"ic\", \"cv\" or positive penalties, got %s",
                  arg, describe_value(s)), call)
  }
  s <- as.double(s)
  on_path <- vapply(s, function(v) any(abs(fit$lambda - v) <= 1e-8 * v), NA)
  k <- vapply(s, function(v) which.min(abs(log(fit$lambda) - log(v))), 1L)
  if (exact) {
    list(lambda = ifelse(on_path, fit$lambda[k], s), index = k,
         refit = !on_path)
  } else {
    list(lambda = fit$lambda[k], index = k, refit = rep(FALSE, length(s)))
  }
}

# The estimates (in the data's units) at the penalties of a request, as a
# p x p x m array: from the path, or refitted at the fit's scale and
# settings for penalties off the path.
estimates_at <- function(fit, req, call) {
  m <- length(req$lambda)
  out <- array(0, c(fit$p, fit$p, m))
  for (j in seq_len(m)) {
    if (!req$refit[j]) out[, , j] <- estimate_at(fit, req$index[j])
  }
  if (any(req$refit)) {
    new <- unique(sort(req$lambda[req$refit], decreasing = TRUE))
    path <- refit_path(fit, unname(fit$S1), unname(fit$S2), new, call)
    for (j in which(req$refit)) {
      out[, , j] <- estimate_at(list(path = path, p = fit$p), match(req$lambda[j], new))
    }
  }
  out
}

#' Estimates of a D-trace fit
#'
#' The estimate of \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1}, in the units of the
#' data, at any penalty: \code{coef()} gives the estimates,
#' \code{predict()} the estimates, their supports or their nonzero entries.
#'
#' Penalties are on the working scale of the fit (see the section on scale
#' in [dtrace()]), like \code{object$lambda}. A penalty that is not on the
#' path is answered, with \code{exact = FALSE}, by the estimate at the
#' nearest penalty of the path on the log scale (so a penalty beyond either
#' end of the path gets the estimate at that end); the attribute
#' \code{lambda} of the result says which penalties were used. With
#' \code{exact = TRUE} the estimator is refitted at that penalty, from the
#' covariance matrices stored in the fit with its scale and settings.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param s Penalties: \code{NULL} for the fit's selected penalty (by the
#'   estimated false discovery rate for [dtrace()], by cross-validation for
#'   [cv_dtrace()]), \code{"fdr"}, \code{"ic"} or \code{"cv"} for a
#'   selection by name (see [dtrace()], section \emph{Selection of the
#'   penalty}), or positive numbers.
#' @param exact For penalties not on the path: \code{FALSE} takes the
#'   nearest penalty of the path, \code{TRUE} refits at the penalty given.
#' @param lambda Another name for \code{s}.
#' @param type \code{"coefficients"} for the estimates, \code{"support"}
#'   for logical matrices of their nonzero entries, \code{"nonzero"} for
#'   the nonzero entries on and above the diagonal as two-column matrices
#'   of (row, column) positions, as \code{entries} of [debias()] takes them.
#' @param ... Not used: an argument of another name is an error.
#' @return \code{coef()}: for one penalty the p x p symmetric estimate, for
#'   several a p x p x m array; attribute \code{lambda} holds the penalties
#'   of the estimates. \code{predict()}: the same for \code{type =
#'   "coefficients"} and \code{"support"}; for \code{"nonzero"} a matrix of
#'   positions for one penalty and a list of them for several.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 6, n1 = 200, n2 = 200)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 8)
#' coef(fit)
#' coef(fit, s = fit$lambda[2])
#' # between two penalties of the path: the nearest one, or a refit
#' attr(coef(fit, s = 0.1), "lambda")
#' coef(fit, s = 0.1, exact = TRUE)
#' predict(fit, s = c(0.3, 0.1), type = "nonzero")
#' @export
coef.dtrace <- function(object, s = NULL, exact = FALSE, lambda = NULL, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  req <- penalty_request(object, s, lambda, exact, ecall)
  label_estimates(object, estimates_at(object, req, ecall), req$lambda)
}

#' @rdname coef.dtrace
#' @export
predict.dtrace <- function(object, s = NULL, type = c("coefficients", "support", "nonzero"),
                           exact = FALSE, lambda = NULL, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  type <- check_choice(type, c("coefficients", "support", "nonzero"), "type", ecall)
  req <- penalty_request(object, s, lambda, exact, ecall)
  est <- estimates_at(object, req, ecall)
  if (type == "nonzero") {
    nz <- lapply(seq_along(req$lambda), function(j) {
      D <- est[, , j]
      idx <- which(upper.tri(D, diag = TRUE) & D != 0, arr.ind = TRUE)
      idx <- idx[order(idx[, 2], idx[, 1]), , drop = FALSE]
      storage.mode(idx) <- "integer"
      dimnames(idx) <- list(if (!is.null(object$vars) && nrow(idx))
                              paste(object$vars[idx[, 1]], object$vars[idx[, 2]], sep = ":"),
                            c("row", "col"))
      idx
    })
    if (length(nz) == 1L) return(structure(nz[[1]], lambda = req$lambda))
    names(nz) <- sprintf("lambda=%.4g", req$lambda)
    return(structure(nz, lambda = req$lambda))
  }
  out <- label_estimates(object, est, req$lambda)
  if (type == "support") {
    lam <- attr(out, "lambda")
    out <- structure(out != 0, lambda = lam)
  }
  out
}

# The estimates with the fit's variable names: a matrix for one penalty,
# an array for several; attribute lambda.
label_estimates <- function(fit, est, lambda) {
  vars <- fit$vars
  if (dim(est)[3] == 1L) {
    D <- est[, , 1]
    if (!is.matrix(D)) D <- matrix(D, fit$p, fit$p)
    if (!is.null(vars)) dimnames(D) <- list(vars, vars)
    return(structure(D, lambda = lambda))
  }
  dimnames(est) <- list(vars, vars, sprintf("lambda=%.4g", lambda))
  structure(est, lambda = lambda)
}

#' @export
print.dtrace <- function(x, ...) {
  check_dots(list(...), sys.call())
  std <- isTRUE(x$standardize)
  k <- x$selected[[x$method]]
  cat(sprintf("D-trace differential network: p = %d variables, n1 = %d, n2 = %d\n",
              x$p, as.integer(x$n1), as.integer(x$n2)))
  for (line in input_lines(x)) cat(line, "\n", sep = "")
  cat(sprintf("path of %d penalties from %.4g to %.4g (lambda_max = %.4g)%s\n",
              length(x$lambda), x$lambda[1], x$lambda[length(x$lambda)], x$lambda_max,
              if (std) " on the standardised scale" else ""))
  cat(sprintf("selected by %s: lambda = %.4g, %d nonzero entries on and above the diagonal (%d off it)%s\n",
              selection_name(x, x$method), x$lambda[k], as.integer(x$df[k]),
              n_edges(estimate_at(x, k)),
              if (x$method == "fdr" && !is.null(x$nfalse) && x$edges[k] > 0) {
                sprintf("; an estimated %.1f false edges among them", x$nfalse[k])
              } else ""))
  notes <- selection_notes(x)
  if (length(notes)) cat(paste0("Note: ", notes, "\n"), sep = "")
  invisible(x)
}

# The name of a selection in prints and plots.
selection_name <- function(x, m) {
  switch(m,
         fdr = sprintf("estimated false discovery rate <= %g", x$fdr),
         ic = "information criterion",
         cv = sprintf("cross-validation (%s)",
                      if (identical(x$rule, "min")) "lambda.min" else "lambda.1se"),
         m)
}

# What print() says when the selections of a fit cannot all be trusted as
# they stand: a selection at the last penalty of the path (the criterion
# might keep falling beyond it), an FDR rule that no penalty meets, and
# selections whose numbers of edges differ tenfold (the information
# criterion and cross-validation do not control false edges; on data with
# heavy tails the criterion's Gaussian weights make every edge look worth
# its penalty, and a noisy cross-validation curve puts the one-standard-error
# rule at the empty end).
selection_notes <- function(x) {
  sel <- x$selected
  nl <- length(x$lambda)
  edges <- vapply(sel, function(k) n_edges(estimate_at(x, k)), 0)
  notes <- character(0)
  for (m in names(sel)) {
    if (nl > 1L && sel[[m]] == nl && edges[[m]] > 0) {
      notes <- c(notes, sprintf("the %s selects the last penalty of the path (%d edges): the selection may lie beyond it; refit with a smaller 'lambda.min.ratio' (or 'lambda') before using it",
                                selection_name(x, m), as.integer(edges[[m]])))
    }
  }
  if ("fdr" %in% names(sel) && !is.null(x$nfalse) &&
      !any(x$edges > 0 & x$nfalse <= x$fdr * x$edges, na.rm = TRUE)) {
    rate <- ifelse(x$edges > 0 & !is.na(x$nfalse), x$nfalse / x$edges, Inf)
    best <- which.min(rate)
    notes <- c(notes, if (is.finite(rate[best])) {
      sprintf("no penalty of the path has an estimated false discovery rate of at most %g: the lowest, %.2g, is at lambda = %.4g with %d edge%s; no edge stands out at that rate (a larger 'fdr' trades more edges for more false ones)",
              x$fdr, rate[best], x$lambda[best], as.integer(x$edges[best]),
              if (x$edges[best] == 1) "" else "s")
    } else {
      sprintf("no estimate of the path has an edge (at an estimated false discovery rate of %g)", x$fdr)
    })
  }
  if (length(edges) > 1L && max(edges) >= 10 && max(edges) >= 10 * max(min(edges), 1)) {
    lab <- paste(sprintf("%s: %d", vapply(names(sel), function(m) selection_name(x, m), ""),
                         as.integer(edges)), collapse = "; ")
    notes <- c(notes, sprintf("the selections disagree by an order of magnitude in edges (%s); only the FDR rule estimates how many of its edges are false, while the information criterion and cross-validation keep many false ones on data with heavy tails or many weak changes: for a network use s = \"fdr\", or diffnet(fit) for edges with adjusted p-values",
                              lab))
  }
  notes
}

n_edges <- function(D) sum(D[upper.tri(D)] != 0)

#' Summary of a D-trace fit
#'
#' The path, the selected penalties and the largest entries of an estimate.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param s Which estimate to list: the fit's selection by default, or the
#'   nearest penalty of the path; see [coef.dtrace()].
#' @param top Number of largest entries (on and above the diagonal) to
#'   list. They are ranked on the working scale of the fit (for a
#'   standardised fit, \eqn{|\hat\Delta_{ij}| s_i s_j}{|Delta_ij| s_i s_j}), so
#'   that the units of the variables do not decide the ranking; the
#'   estimates are listed in the units of the data (\code{estimate}) and
#'   as standardised effects (\code{std.estimate}, see [network]).
#' @param lambda Another name for \code{s}.
#' @param x A \code{"summary.dtrace"} object.
#' @param ... Not used: an argument of another name is an error.
#' @return A list of class \code{"summary.dtrace"} with the path table
#'   (\code{lambda}, \code{df}, \code{ic}, \code{kkt}, and \code{cvm},
#'   \code{cvsd} after cross-validation), the selected indices and the
#'   \code{top} entries as a data frame.
#' @examples
#' set.seed(1)
#' sim <- sim_diffnet(p = 6, n1 = 200, n2 = 200)
#' summary(dtrace(sim$x1, sim$x2, nlambda = 8))
#' @export
summary.dtrace <- function(object, s = NULL, top = 10, lambda = NULL, ...) {
  ecall <- sys.call()
  check_dots(list(...), ecall)
  req <- penalty_request(object, s, lambda, FALSE, ecall)
  if (length(req$index) != 1L) {
    abort(sprintf("'%s' must be one penalty, got %s", if (is.null(s) && !is.null(lambda)) "lambda" else "s",
                  describe_value(if (is.null(s)) lambda else s)), ecall)
  }
  check_scalar(top, "top", ecall, lower = 0, whole = TRUE)
  k <- req$index
  path <- data.frame(lambda = object$lambda, df = object$df, ic = object$ic,
                     kkt = object$kkt)
  if (!is.null(object$nfalse)) {
    path$edges <- object$edges
    path$nfalse <- object$nfalse
  }
  if (!is.null(object$cvm)) {
    path$cvm <- object$cvm
    path$cvsd <- object$cvsd
  }
  D <- estimate_at(object, k)
  structure(list(p = object$p, n1 = object$n1, n2 = object$n2, path = path,
                 selected = object$selected, index = k,
                 top = top_entries(D, top, object$vars, fit_scale(object),
                                   effect_scale(object)),
                 call = object$call),
            class = "summary.dtrace")
}

# The largest entries of D, ranked on the fit's working scale, with their
# standardised effects (on the scale `std`, see effect_scale()).
top_entries <- function(D, top, vars, scale = rep(1, nrow(D)), std = scale) {
  idx <- which(upper.tri(D, diag = TRUE) & D != 0, arr.ind = TRUE)
  out <- data.frame(row = idx[, 1], col = idx[, 2])
  if (!is.null(vars)) {
    out$var1 <- vars[idx[, 1]]
    out$var2 <- vars[idx[, 2]]
  }
  out$estimate <- D[idx]
  out$std.estimate <- D[idx] * std[idx[, 1]] * std[idx[, 2]]
  size <- abs(D[idx]) * scale[idx[, 1]] * scale[idx[, 2]]
  out <- out[order(-size), , drop = FALSE]
  rownames(out) <- NULL
  utils::head(out, top)
}

#' @rdname summary.dtrace
#' @export
print.summary.dtrace <- function(x, ...) {
  check_dots(list(...), sys.call())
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

#' Confidence intervals for a D-trace fit
#'
#' The intervals of [debias()] as the matrix that \code{confint()} methods
#' return.
#'
#' @param object A fit of [dtrace()] or [cv_dtrace()].
#' @param parm Entries: a two-column matrix of 1-based (row, column)
#'   positions or of variable names, \code{"support"} or \code{"all"}; by
#'   default as in [debias()].
#' @param level Confidence level.
#' @param ... Further arguments of [debias()] (\code{lambda}, \code{trunc},
#'   \code{theta}, ...).
#' @return A matrix with one row per entry, named \code{"Delta[i,j]"} by
#'   the variables' names (or positions when they have none), and columns
#'   for the lower and upper limits.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 6, n1 = 300, n2 = 300)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 8)
#' confint(fit, parm = rbind(c(1, 2), c(2, 3)))
#' @export
confint.dtrace <- function(object, parm = NULL, level = 0.95, ...) {
  # 'parm' is debias()'s 'entries': checked here, so that an error names the
  # argument given (the estimate does not matter for the check)
  if (!is.null(parm)) {
    check_debias_entries(parm, matrix(0, object$p, object$p), object$vars,
                         sys.call(), arg = "parm")
  }
  d <- debias(object, entries = parm, level = level, ...)
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- cbind(d$lower, d$upper)
  lab <- if (!is.null(object$vars)) {
    sprintf("Delta[%s,%s]", object$vars[d$row], object$vars[d$col])
  } else {
    sprintf("Delta[%d,%d]", d$row, d$col)
  }
  dimnames(ci) <- list(lab, pct)
  ci
}

#' Print de-biased estimates
#'
#' Long results (more than \code{top} rows) are shown by their \code{top}
#' rows of smallest p-value, followed by a count of the rows not shown;
#' \code{as.data.frame(x)} or subsetting gives every row.
#'
#' @param x A result of [debias()].
#' @param digits Significant digits.
#' @param top Number of rows shown of a long result.
#' @param ... Further arguments of \code{print.data.frame()}.
#' @return \code{x}, invisibly.
#' @export
print.dtrace_debias <- function(x, digits = 4, top = 20, ...) {
  lev <- attr(x, "level")
  if (!is.null(lev)) {
    tr <- attr(x, "trunc")
    cat(sprintf("De-biased D-trace estimates at lambda = %.4g, %g%% confidence intervals%s%s\n",
                attr(x, "lambda"), 100 * lev,
                if (!is.null(tr) && tr > 0) sprintf(" (rows of M truncated at %d)", tr) else "",
                if (identical(attr(x, "inverse"), "exact")) " (exact inverse Hessian)" else ""))
    # entries the fit chose from the same data (see ?debias, section
    # "Entries chosen by the fit")
    if (identical(attr(x, "entries"), "support") && nrow(x) == 0L) {
      cat(sprintf("Entries: none; the estimate is zero at this lambda, so its support is empty%s\n",
                  if (is.null(attr(x, "theta")) && is.null(attr(x, "crossfit")))
                    " (no precision estimates were tuned)" else ""))
    } else if (identical(attr(x, "entries"), "support")) {
      cat("Entries: the support of the estimate, chosen from the same data; not corrected for that choice (see ?debias)\n")
    }
    if (!is.null(attr(x, "variance_reason"))) {
      cat(variance_line(attr(x, "variance"), attr(x, "variance_reason"), attr(x, "inverse"),
                        !is.null(attr(x, "crossfit")), attr(x, "hall")),
          "\n", sep = "")
    }
    print_fourth_moments(attr(x, "fourth_moments"))
    # the precision estimates' tuning, where it did not end by its exact rule
    th <- attr(x, "theta")
    for (g in seq_along(th)) {
      note <- tuning_note(th[[g]], g)
      if (!is.null(note)) cat("Precision estimates: ", note, "\n", sep = "")
    }
    folds <- attr(x, "crossfit")$theta
    for (h in seq_along(folds)) {
      for (g in 1:2) {
        note <- tuning_note(folds[[h]][[g]], g)
        if (!is.null(note)) cat(sprintf("Precision estimates (without fold %d): ", h), note, "\n", sep = "")
      }
    }
  }
  check_scalar(top, "top", sys.call(), lower = 1, whole = TRUE)
  m <- nrow(x)
  df <- x
  class(df) <- "data.frame"
  if (m <= top + 5) {
    print.data.frame(df, digits = digits, row.names = FALSE, ...)
    print_global_test(x)
    return(invisible(x))
  }
  ord <- if ("p.value" %in% names(df)) order(df$p.value) else seq_len(m)
  cat(sprintf("%d entries; the %d of smallest p-value:\n", m, top))
  print.data.frame(df[ord[seq_len(top)], , drop = FALSE], digits = digits,
                   row.names = FALSE, ...)
  alpha <- if (!is.null(lev)) 1 - lev else 0.05
  more <- if ("p.value" %in% names(df)) {
    sprintf(" (%d of all %d entries with p.value < %g%s)", sum(df$p.value < alpha), m, alpha,
            if ("p.adj" %in% names(df)) sprintf(", %d with p.adj < %g", sum(df$p.adj < alpha), alpha) else "")
  } else ""
  cat(sprintf("... %d more rows not shown%s; as.data.frame() gives them all\n",
              m - top, more))
  print_global_test(x)
  invisible(x)
}

# The line of the global test of a debias() result, when it has one.
print_global_test <- function(x) {
  gl <- attr(x, "global")
  if (!is.null(gl)) {
    # a subset of the rows keeps the test of all the entries of the call;
    # rows naming an entry already named (twice, or mirrored) add none
    rows <- if (is.null(gl$rows)) gl$entries else gl$rows
    part <- if (nrow(x) != rows) {
      if (rows == gl$entries) {
        sprintf(" of the call (this table holds %d of them)", nrow(x))
      } else {
        sprintf(" of the call's %d rows (this table holds %d of them)", rows, nrow(x))
      }
    } else if (rows != gl$entries) {
      sprintf(" on %d rows (repeated or mirrored ones counted once)", rows)
    } else ""
    cat(sprintf("Global test of Delta = 0 on the %d entries%s: max |z| = %.3f, p = %.3g (%s)\n",
                gl$entries, part, gl$statistic, gl$p.value, gl$method))
  }
}
