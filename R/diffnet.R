# The differential network at a chosen false discovery rate: every entry
# de-biased, the edges and the diagonal adjusted as two families, the
# selected edges as an edge list.

#' The differential network at a chosen false discovery rate
#'
#' De-biases every entry of \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1} on and above the
#' diagonal ([debias()] with \code{entries = "all"}), adjusts the p-values of
#' the entries off the diagonal (the edges) by Benjamini-Hochberg as one
#' family and those of the diagonal as another, and keeps the edges and
#' diagonal entries whose adjusted p-value is at most \code{fdr}.
#'
#' @section What is controlled:
#' The edges of the network are the pairs \eqn{(i, j)}{(i, j)}, \eqn{i < j}{i < j}, with
#' \eqn{\Delta_{ij} \neq 0}{Delta_ij != 0}: a change of the partial association of
#' variables i and j between the groups, on the scale of the precision
#' matrices. Benjamini and Hochberg's procedure over the
#' \eqn{p(p-1)/2}{p(p - 1)/2} edges keeps the expected proportion of false
#' edges among the edges reported at most \code{fdr}, to the extent that the
#' p-values are valid (asymptotically; see section Simulations) and
#' under the positive dependence the procedure needs (its usual use for
#' correlated tests). The diagonal entries (a change of a variable's
#' conditional variance) are a family of their own, adjusted apart: many
#' true changes on the diagonal would otherwise raise the threshold for the
#' edges. Neither family's claims are corrected for the choice of the
#' fit's penalty, which does not choose the entries here.
#'
#' @section Variance and inverse:
#' By default (\code{variance = "auto"}) the standard errors are the
#' empirical (sandwich) ones when the fit has the observations and every
#' group has more observations than variables, with p-values from
#' Student's t law with Welch's degrees of freedom, and the de-biasing uses
#' the exact inverse of the Hessian that the precision estimates imply
#' (\code{inverse = "auto"}; see [debias()], sections Variance and
#' De-biasing), cross-fitted over 5 folds of each group's observations
#' where the groups' sizes differ, so that no observation is de-biased by
#' precision estimates fitted to it (\code{crossfit = "auto"}; section
#' Cross-fitting of [debias()]); otherwise the Gaussian variance with the Kronecker
#' approximation of the inverse, and a warning when the data's fourth
#' moments do not fit the Gaussian variance. The printed network states the
#' choice.
#'
#' @section Simulations:
#' Over 200 simulated data sets per setting (bench/fdr.R; 50 variables
#' unless said; changes of size 0.2-0.5 on the scale of unit diagonals,
#' "strong" from 0.3), the mean false discovery proportion of the edges at
#' \code{fdr = 0.1} and their power, with the defaults (cross-fitted in the
#' two settings of unequal groups):
#' \tabular{lccc}{
#'   graph, observations per group, data \tab FDP \tab power \tab strong, weak \cr
#'   chain, 100 and 100, Gaussian \tab 0.083 \tab 0.17 \tab 0.25, 0.02 \cr
#'   chain, 300, unequal variances \tab 0.079 \tab 0.71 \tab 0.89, 0.38 \cr
#'   chain, 300, multivariate t, 5 df \tab 0.047 \tab 0.33 \tab 0.45, 0.08 \cr
#'   chain, 300, multivariate t, 8 df \tab 0.052 \tab 0.50 \tab 0.67, 0.16 \cr
#'   hub, 300 \tab 0.083 \tab 0.66 \tab 0.89, 0.38 \cr
#'   hub, 300, multivariate t, 8 df \tab 0.063 \tab 0.49 \tab 0.72, 0.19 \cr
#'   hub graph whose hubs lose half their edges, p = 100, 400 \tab 0.090 \tab 0.10 \tab -, 0.10 \cr
#'   Erdos-Renyi, 100 and 400, unequal variances \tab 0.085 \tab 0.38 \tab 0.53, 0.09 \cr
#'   Erdos-Renyi, 400 and 100, unequal variances \tab 0.077 \tab 0.37 \tab 0.49, 0.13 \cr
#'   Erdos-Renyi, 300, unequal variances \tab 0.069 \tab 0.73 \tab 0.89, 0.39 \cr
#'   scale-free blocks whose hubs lose half their edges, p = 200, 400 \tab 0.073 \tab 0.51 \tab 0.88, 0.39 \cr
#'   chain, p = 100, 60 and 60 \tab 0.033 \tab 0.11 \tab 0.15, 0.01
#' }
#' The intervals of zero entries covered 0.950-0.954, of nonzero ones
#' 0.938-0.966 and of the diagonal 0.926-0.950 (0.926 with fewer
#' observations than variables). With 100 against 400 observations and no
#' change at all (300 data sets each way), the global test rejected in
#' 0.030-0.040 of the data sets at level 0.05 and a false edge was
#' reported in 0.060-0.063 (without cross-fitting 0.060-0.063 and
#' 0.073-0.110), once each z-value of an edge was carried through Hall's
#' transformation for the skewness of the smaller group's terms (without
#' it: 0.057-0.083 and 0.093-0.130; see [debias()], section Variance).
#'
#' @param fit A fit of [dtrace()] or [cv_dtrace()].
#' @param fdr The false discovery rate of each family (edges, diagonal): a
#'   number in (0, 1).
#' @param lambda,level,variance,inverse,theta,gamma,nrho,nboot,bootstrap,crossfit,progress
#'   As for [debias()].
#' @return An object of class \code{"dtrace_network"}: a list with
#'   \describe{
#'     \item{\code{edges}}{a data frame of the selected edges, in increasing
#'       p-value, with columns \code{var1}, \code{var2} (variable names, or
#'       \code{V1}, \code{V2}, ... for unnamed variables), \code{row},
#'       \code{col}, \code{estimate}, \code{debiased}, \code{se},
#'       \code{lower}, \code{upper}, \code{p.value}, \code{p.adj} and, with
#'       the empirical variance, \code{df}; its first two columns make it an
#'       edge list for igraph's \code{graph_from_data_frame()} (with
#'       \code{vertices = net$vars});}
#'     \item{\code{diagonal}}{the selected diagonal entries, the same
#'       columns;}
#'     \item{\code{tests}}{the [debias()] result of all entries;}
#'     \item{\code{vars}}{the variable names;}
#'     \item{\code{fdr}, \code{level}, \code{lambda}, \code{variance},
#'       \code{variance_reason}, \code{inverse}, \code{crossfit},
#'       \code{hall}, \code{global}}{the settings, the variance used and
#'       why, whether the de-biasing was cross-fitted, whether the edges'
#'       z-values went through Hall's transformation, and the global test of
#'       \eqn{\Delta = 0}{Delta = 0}.}
#'   }
#'   \code{as.data.frame()} gives the edges (\code{what = "edges"}), the
#'   diagonal or all entries.
#' @references
#' Benjamini, Y. and Hochberg, Y. (1995). Controlling the false discovery
#' rate: a practical and powerful approach to multiple testing. \emph{Journal
#' of the Royal Statistical Society B}, 57, 289-300.
#'
#' Benjamini, Y. and Yekutieli, D. (2001). The control of the false
#' discovery rate in multiple testing under dependency. \emph{Annals of
#' Statistics}, 29, 1165-1188.
#' @seealso [debias()] for intervals of chosen entries.
#' @examples
#' set.seed(3)
#' sim <- sim_diffnet(p = 12, n1 = 300, n2 = 300, nchange = 3)
#' fit <- dtrace(sim$x1, sim$x2, nlambda = 10)
#' net <- diffnet(fit, fdr = 0.1)
#' net
#' net$edges[, c("var1", "var2", "debiased", "p.adj")]
#' # the true changes above the diagonal
#' which(sim$Delta != 0 & upper.tri(sim$Delta), arr.ind = TRUE)
#' @export
diffnet <- function(fit, fdr = 0.1, lambda = NULL, level = 0.95,
                    variance = c("auto", "gaussian", "empirical"),
                    inverse = c("auto", "kronecker", "exact"), theta = NULL,
                    gamma = 0.5, nrho = 15, nboot = 1000,
                    bootstrap = c("welch", "t", "normal"), crossfit = "auto",
                    progress = TRUE) {
  ecall <- sys.call()
  if (!inherits(fit, "dtrace")) {
    abort(sprintf("'fit' must be a fit of dtrace() or cv_dtrace(), got %s", describe(fit)), ecall)
  }
  check_scalar(fdr, "fdr", ecall, lower = 0, upper = 1, open_lower = TRUE,
               what = "a number between 0 and 1 (both excluded)")
  if (fdr >= 1) abort("'fdr' must be below 1", ecall)
  tests <- debias(fit, entries = "all", lambda = lambda, level = level,
                  theta = theta, gamma = gamma, nrho = nrho, variance = variance,
                  adjust = "BH", nboot = nboot, bootstrap = bootstrap,
                  inverse = inverse, crossfit = crossfit, progress = progress)
  vars <- if (is.null(fit$vars)) paste0("V", seq_len(fit$p)) else fit$vars
  df <- tests
  class(df) <- "data.frame"
  attributes(df)[setdiff(names(attributes(df)), c("names", "row.names", "class"))] <- NULL
  df$var1 <- vars[df$row]
  df$var2 <- vars[df$col]
  lead <- c("var1", "var2", "row", "col")
  df <- df[, c(lead, setdiff(names(df), lead)), drop = FALSE]
  on <- df$row == df$col
  pick <- function(rows) {
    out <- df[rows & !is.na(df$p.adj) & df$p.adj <= fdr, , drop = FALSE]
    out <- out[order(out$p.value), , drop = FALSE]
    rownames(out) <- NULL
    out
  }
  structure(list(edges = pick(!on), diagonal = pick(on), tests = tests,
                 vars = vars, p = fit$p, fdr = fdr, level = level,
                 lambda = attr(tests, "lambda"),
                 variance = attr(tests, "variance"),
                 variance_reason = attr(tests, "variance_reason"),
                 inverse = attr(tests, "inverse"),
                 crossfit = !is.null(attr(tests, "crossfit")),
                 hall = isTRUE(attr(tests, "hall")),
                 fourth_moments = attr(tests, "fourth_moments"),
                 global = attr(tests, "global")),
            class = "dtrace_network")
}

#' @export
print.dtrace_network <- function(x, digits = 4, top = 20, ...) {
  check_scalar(top, "top", sys.call(), lower = 1, whole = TRUE)
  p <- x$p
  ne <- nrow(x$edges)
  cat(sprintf("Differential network at FDR %g: %d edge%s of %d pairs; %d of %d diagonal entries change\n",
              x$fdr, ne, if (ne == 1) "" else "s", p * (p - 1) / 2,
              nrow(x$diagonal), p))
  cat(sprintf("Benjamini-Hochberg over the edges, and apart over the diagonal; de-biased at lambda = %.4g\n",
              x$lambda))
  cat(variance_line(x$variance, x$variance_reason, x$inverse, x$crossfit, x$hall), "\n", sep = "")
  print_fourth_moments(x$fourth_moments)
  if (ne) {
    show <- x$edges[seq_len(min(ne, top)), , drop = FALSE]
    print.data.frame(show, digits = digits, row.names = FALSE, ...)
    if (ne > top) cat(sprintf("... %d more edge%s; as.data.frame() gives them all\n", ne - top, if (ne - top == 1) "" else "s"))
  }
  gl <- x$global
  if (!is.null(gl)) {
    cat(sprintf("Global test of Delta = 0 on all %d entries: max |z| = %.3f, p = %.3g (%s)\n",
                gl$entries, gl$statistic, gl$p.value, gl$method))
  }
  invisible(x)
}

#' @export
as.data.frame.dtrace_network <- function(x, row.names = NULL, optional = FALSE,
                                         what = c("edges", "diagonal", "all"), ...) {
  what <- check_choice(what, c("edges", "diagonal", "all"), "what", sys.call())
  if (what == "all") {
    df <- x$tests
    class(df) <- "data.frame"
    return(df)
  }
  x[[what]]
}
