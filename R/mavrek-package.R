#' mavrek: differential networks by the D-trace loss, with inference
#'
#' Estimates the difference \eqn{\Delta = \Theta_2 - \Theta_1}{Delta = Theta2 - Theta1} between the
#' precision matrices of two groups of the same variables, and makes
#' inference on its entries.
#'
#' The workflow: [dtrace()] fits the lasso-penalised D-trace loss along a
#' decreasing path of penalties with warm starts and selects one by an
#' information criterion; [cv_dtrace()] selects it by cross-validation of the
#' loss instead; [debias()] (or [confint()][confint.dtrace()]) gives
#' de-biased estimates of chosen entries with standard errors and confidence
#' intervals; [sim_diffnet()] draws example data with a known difference.
#' Fits have `print()`, [summary()][summary.dtrace()],
#' [coef()][coef.dtrace()] and [plot()][plot.dtrace()] methods.
#'
#' The compiled core is reached through registered `.Call` routines named
#' `_mavrek_<function>`; see the package's README for a worked example.
#'
#' @keywords internal
#' @useDynLib mavrek, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom glasso glasso
#' @importFrom stats coef confint cov qnorm pnorm rnorm sd
#' @importFrom utils txtProgressBar setTxtProgressBar head
#' @importFrom graphics image axis box par matplot abline arrows plot
#' @importFrom grDevices hcl.colors
"_PACKAGE"
